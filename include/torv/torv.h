/* TORVDLL: solid modelling on three families of axis-aligned rays.
 *
 * A TORV solid is the set of crossings of a solid's boundary with three
 * families of parallel rays (one per axis) on one cubic grid of res x res
 * rays per family. Direction d has column axis (d+1)%3 and row axis (d+2)%3;
 * ray (col,row) is number row*res+col. A sample stores the normal's world x
 * and y and a depth whose magnitude is the distance from origin[d] along the
 * ray and whose sign is the sign of the normal's z.
 *
 * Every record is owned by the caller. Solid records own their device arrays
 * (release with FreeTORV); mesh arrays created by the library come from malloc
 * and are released by the caller with free.
 *
 * Rules every export keeps:
 * - A NULL record pointer is refused: the export returns its failure value
 *   and says why (TORVLastError).
 * - A solid record given as an output (the solid of TORVSampling, the result
 *   of TORVBoolean2, the destination of the offsetting calls, the record
 *   of mallocTORV) must be empty: zero-filled, or released with FreeTORV. One
 *   that holds arrays (res or a sampleNum not 0) is refused and left as it
 *   was, arrays and all. mallocTORVSamples is the one exception: it gives the
 *   direction new arrays and leaves the old ones to the caller to release.
 * - A mesh record given as an output is overwritten: free its tables first.
 *   (The library cannot tell freed pointers from live ones.)
 * - On any failure the caller's records are as they were before the call. */
#ifndef TORV_TORV_H
#define TORV_TORV_H

#include <stddef.h>

#include "torv/torv_version.h"
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#  if defined(TORV_BUILDING_LIBRARY)
#    define TORV_API __declspec(dllexport)
#  else
#    define TORV_API __declspec(dllimport)
#  endif
#else
#  define TORV_API __attribute__((visibility("default")))
#endif

/* The largest contourRes TORVContouring accepts. */
#define TORV_MAX_CONTOUR_RES 4096

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BoundingBox {
    float xmin, xmax, ymin, ymax, zmin, zmax;
} BoundingBox;

typedef struct MeshRecord {
    unsigned int* faceTable;   /* faceNum triples of 0-based vertex indices */
    float* vertexTable;        /* vertexNum triples x, y, z */
    float* faceNormalTable;    /* faceNum triples, or NULL */
    int faceNum;
    int vertexNum;
} MeshRecord;

typedef struct TORVcudaSolid {
    unsigned int* indexArray[3];   /* device: res*res+1 exclusive prefix sums */
    float* sampleNxArray[3];       /* device: sampleNum[d] normal x */
    float* sampleNyArray[3];       /* device: sampleNum[d] normal y */
    float* sampleDepthArray[3];    /* device: sampleNum[d] signed depth */
    float origin[3];               /* world position of the first ray centre */
    float gridWidth;               /* ray spacing, same on every axis */
    int res;                       /* rays per side; 0 = no arrays */
    int sampleNum[3];              /* samples per direction; 0 = no arrays */
#if defined(__cplusplus) && defined(TORV_BUILDING_LIBRARY)
    /* Member operations of the library; they do not change the layout. */
    void SwapSolid(TORVcudaSolid& other);
    void ExpandToBoundingBox(BoundingBox& box);
    bool BooleanOperation(TORVcudaSolid& B, short opCode);
    float MinDistanceToGridBoundary();
    /* total: points filed; outside (optional): points whose cell lies outside the grid, not filed;
     * hashedPositions: the axial coordinates of all total + outside points, then their lateral pairs. */
    void BuildSampleHash(short d, int& total, unsigned int*& cellStart, float*& hashedPositions,
                         int* outside = nullptr) const;
    /* false when a pass needs more samples than a buffer can hold (output left empty) */
    bool OffsettingBySpatialHashing(TORVcudaSolid* output, float offset, int balanceWorkload);
#endif
} TORVcudaSolid;

/* Messages: every text of the library goes to the handler, or to standard
 * output while none is set. Levels: 0 information, 1 warning, 2 error. The
 * handler is process-wide and may be called from any thread that is inside a
 * library call; NULL restores standard output. */
typedef void (*TORVMessageHandler)(int level, const char* text, void* user);
TORV_API void TORVSetMessageHandler(TORVMessageHandler handler, void* user);
/* The text of the calling thread's last failure ("" when none yet). */
TORV_API const char* TORVLastError(void);
/* Progress: long calls (sampling, Booleans, offsetting, normal estimation,
 * contouring) call the handler on the calling thread at least every 0.25 s of
 * work with the stage name and the fraction of it done (0 to 1). A nonzero
 * return cancels the call: it returns its failure value soon after, with its
 * records as they were. Process-wide; NULL switches it off. */
typedef int (*TORVProgressHandler)(const char* stage, double fraction, void* user);
TORV_API void TORVSetProgressHandler(TORVProgressHandler handler, void* user);
/* "MAJOR.MINOR.PATCH" of the loaded library. */
TORV_API const char* TORVVersion(void);

/* Device and solid lifecycle */
TORV_API int initCUDA(int major, int minor);
TORV_API int mallocTORV(TORVcudaSolid* solid, int res);
TORV_API int mallocTORVSamples(TORVcudaSolid* solid, short direction, int count);
TORV_API int FreeTORV(TORVcudaSolid* solid);
TORV_API int CleanUpSamples(TORVcudaSolid* solid, int res);

/* Mesh files and transforms. Readers take regular files only. Writers
 * replace a file only with a complete one: they write ".NAME.PID.part" in the
 * folder of NAME (the file a link names), then rename it over NAME; a refused
 * mesh or a failed write leaves NAME as it was and removes the temporary. A
 * host that ends on a signal may remove that name itself. */
TORV_API int ImportSTLFile(const char* fileName, MeshRecord* mesh);
TORV_API int ExportSTLFile(const char* fileName, const MeshRecord* mesh);
TORV_API int ImportOBJFile(const char* fileName, MeshRecord* mesh);
TORV_API int ExportOBJFile(const char* fileName, const MeshRecord* mesh);
TORV_API void Rotation(MeshRecord* mesh, const float axis[3], float angle);
TORV_API void Translation(MeshRecord* mesh, float dx, float dy, float dz);

/* Sampling. box is in and out. All zeros asks for the cube that fits the
 * mesh: its bounds padded by 5% of its largest extent and two ray spacings.
 * Any other single point (min == max on all three axes) is a point the cube
 * must also hold. Any other box is the cube itself (finite, min <= max, with
 * an x extent). Refused, with a message: res outside 1 to 46340 (2 for a point
 * box), a face naming a vertex the mesh lacks, a vertex that is NaN or
 * infinite (the face is named), and a cube reaching beyond +-1e18 or whose ray
 * spacing is below 1e-18 or finer than its coordinates resolve. On return the
 * box holds the cube sampled. */
TORV_API int TORVSampling(const MeshRecord* mesh, TORVcudaSolid* solid, BoundingBox* box, int res);

/* What the last sampling on the calling thread did to make the mesh a solid.
 * Crossings are kept where a ray's winding count (+1 entering, -1 leaving)
 * changes between zero and above; rays whose count goes below zero or does
 * not return to zero (open or inverted meshes) are decided by the mesh's
 * generalized winding number instead. */
typedef struct TORVSamplingReport {
    long long internalCrossingsDropped; /* crossings inside the solid (overlaps, duplicates) */
    long long suspectRays;              /* rays whose count went below zero or did not return to zero */
    long long windingNumberRays;        /* suspect rays whose crossings the winding number changed */
    long long closingCrossings;         /* crossings placed where the winding number passes 0.5 */
    int invertedShellsFlipped;          /* inside-out shells sampled as their outward twins */
    int emptyShells;                    /* shells that produced no sample at all (raise res) */
} TORVSamplingReport;
/* Fills *report with the calling thread's last sampling (TORVSampling, or the
 * samplings inside TORVBoolean and TORVBoolean2): 1 when filled, 0 when there
 * is none yet or report is NULL. */
TORV_API int TORVGetSamplingReport(TORVSamplingReport* report);

/* Boolean operations: 0 union, 1 intersection, 2 first minus second, 3 second minus first.
 * The meshes must be samplable as TORVSampling asks; TORVBoolean2 takes res
 * from 2 to 46340 and an empty result record. */
TORV_API int TORVBoolean(TORVcudaSolid* solid, const MeshRecord* mesh, short opCode);
TORV_API int TORVBoolean2(const MeshRecord* meshA, const MeshRecord* meshB, TORVcudaSolid* result, int res,
                          short opCode);
/* solid op other, in place; other is left as it was. Both grids must have one
 * ray spacing with origins a whole number of spacings apart (a solid and its
 * offset, or two solids sampled in one box): the smaller grid is enlarged to
 * hold both. Returns 1 when done, 0 (solid unchanged) otherwise. */
TORV_API int TORVBooleanSolids(TORVcudaSolid* solid, TORVcudaSolid* other, short opCode);

/* Offsetting: positive grows, negative shrinks. source and destination are
 * two distinct records; the destination must be empty. Refused, with a
 * message and the records unchanged: an offset that is not finite, a growth
 * whose grid would need more than 46340 rays per side (the message gives the
 * res it would need), a distance of more than 46340 ray spacings. A shrink by
 * more than half the solid's longest span (along any ray) leaves nothing: the
 * destination gets the source's grid without samples at once, the source is
 * left as it was, and a warning says so. After a shrink that ran, the source
 * record holds what the call left there (release it as usual). */
TORV_API bool TORVOffsetting(TORVcudaSolid* source, TORVcudaSolid* destination, float offset);
TORV_API bool TORVOffsettingWithoutNormal(TORVcudaSolid* input, TORVcudaSolid* output, float offset,
                                          int balanceWorkload);
TORV_API bool TORVSuccessiveOffsettingBySpatialHashing(TORVcudaSolid* input, TORVcudaSolid* output, float offset,
                                                       int withNormal);

/* Offsetting through a distance field: grows (offset >= 0) or shrinks by
 * |offset|, in world units. The result's boundary is where the distance to the
 * source's solid (the spans of its three families) equals |offset|; its normals
 * come from that distance's gradient, so the source's normals are not read and
 * the result contours without TORVEstimateNormals. Its cost grows with the
 * offset surface's area times the distance. Refusals, and the empty result of
 * a shrink past the longest span, as for TORVOffsetting. Unlike the three calls
 * above it leaves the source solid as it was: growing may enlarge the source's
 * grid in place (every sample keeps its position), and a shrink does not touch
 * the source record. */
TORV_API bool TORVOffsettingByDistanceField(TORVcudaSolid* source, TORVcudaSolid* destination, float offset);

/* Replaces every sample's normal by the plane fitted through its neighbouring
 * crossings (within 1.5 ray spacings, all three families); depths keep their
 * magnitudes. Meant for the results of the offsetting calls without normals,
 * whose samples carry only their ray direction: contour those after this for
 * vertices on the surface rather than on a staircase. Returns 0 when done. */
TORV_API int TORVEstimateNormals(TORVcudaSolid* solid);

/* Contouring: returns 0 when the mesh was written. contourRes (cells per side of the
 * contouring grid) is 1 to TORV_MAX_CONTOUR_RES. */
TORV_API int TORVContouring(const TORVcudaSolid* solid, MeshRecord* mesh, int contourRes, int confineToCells);

#ifdef __cplusplus
} /* extern "C" */
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(sizeof(BoundingBox) == 24, "BoundingBox is 24 bytes");
static_assert(offsetof(BoundingBox, xmax) == 4 && offsetof(BoundingBox, zmax) == 20, "BoundingBox layout");
static_assert(sizeof(MeshRecord) == 32, "MeshRecord is 32 bytes");
static_assert(offsetof(MeshRecord, vertexTable) == 8 && offsetof(MeshRecord, faceNormalTable) == 16 &&
                  offsetof(MeshRecord, faceNum) == 24 && offsetof(MeshRecord, vertexNum) == 28,
              "MeshRecord layout");
static_assert(sizeof(TORVcudaSolid) == 128, "TORVcudaSolid is 128 bytes");
static_assert(offsetof(TORVcudaSolid, sampleNxArray) == 24 && offsetof(TORVcudaSolid, sampleNyArray) == 48 &&
                  offsetof(TORVcudaSolid, sampleDepthArray) == 72 && offsetof(TORVcudaSolid, origin) == 96 &&
                  offsetof(TORVcudaSolid, gridWidth) == 108 && offsetof(TORVcudaSolid, res) == 112 &&
                  offsetof(TORVcudaSolid, sampleNum) == 116,
              "TORVcudaSolid layout");
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(TORVcudaSolid) == 128, "TORVcudaSolid is 128 bytes");
_Static_assert(sizeof(MeshRecord) == 32, "MeshRecord is 32 bytes");
_Static_assert(sizeof(BoundingBox) == 24, "BoundingBox is 24 bytes");
#else
/* Without C11 or C++11 static assertions: an array of negative size stops the build on a wrong layout. */
typedef char TORVcudaSolidIs128Bytes[sizeof(TORVcudaSolid) == 128 ? 1 : -1];
typedef char MeshRecordIs32Bytes[sizeof(MeshRecord) == 32 ? 1 : -1];
typedef char BoundingBoxIs24Bytes[sizeof(BoundingBox) == 24 ? 1 : -1];
#endif

#endif /* TORV_TORV_H */
