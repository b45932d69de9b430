// TORVContouring: the four stages on the device, then the unindexed triangle
// list assembled on the host.
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/call_scope.h"
#include "device/progress.h"
#include "device/messages.h"
#include "contouring/contouring.h"
#include "mesh/mesh_alloc.h"

namespace torv {

// Where triangle t of the concatenated directions finds its three vertex numbers.
struct TriangleSource {
    const uint32_t* tris0;
    const uint32_t* tris1;
    const uint32_t* tris2;
    uint32_t count0, count1;  // triangles of directions 0 and 1
    const float* cellVertices;
    const float* edgeVertices;
    uint32_t c;  // vertex numbers 1..c are cell (and sheet) vertices, the rest edge vertices
    TORV_HD const uint32_t* triangle(uint32_t t) const {
        return t < count0 ? tris0 + 4 * size_t(t)
                          : (t < count0 + count1 ? tris1 + 4 * size_t(t - count0)
                                                 : tris2 + 4 * size_t(t - count0 - count1));
    }
    TORV_HD const float* vertex(uint32_t w) const {
        return w <= c ? cellVertices + 3 * size_t(w - 1) : edgeVertices + 3 * size_t(w - c - 1);
    }
};

// Triangle j becomes corners 3j..3j+2 of the unindexed list:
// each corner gets its own copy of its vertex, so the order in which edge vertices were
// appended (thread timing) leaves no trace in the result.
// The tables hold the triangles from `first` on (launches by chunks).
struct krTORVContouring_expandTriangles {
    float* vertexTable;
    unsigned* faceTable;
    TriangleSource src;
    int first;
    TORV_HD void operator()(int j) const {
        const uint32_t* tri = src.triangle(uint32_t(j));
        const size_t at = size_t(j - first);
        for (int i = 0; i < 3; ++i) {
            const float* v = src.vertex(tri[i]);
            float* out = vertexTable + 9 * at + 3 * i;
            out[0] = v[0];
            out[1] = v[1];
            out[2] = v[2];
            faceTable[3 * at + i] = unsigned(3 * size_t(j) + i);
        }
    }
};

}  // namespace torv

using namespace torv;
using namespace torv::contouring;

static int contouringCall(const TORVcudaSolid* solid, MeshRecord* mesh, int contourRes, int confineToCells) {
    if (!solid || !mesh) {
        torv::message(torv::kError, "TORVContouring: no solid or no mesh record\n");
        return 1;
    }
    if (contourRes < 1 || contourRes > TORV_MAX_CONTOUR_RES) {
        torv::message(torv::kError, "TORVContouring: contourRes %d is outside 1 to %d\n", contourRes, TORV_MAX_CONTOUR_RES);
        return 1;
    }
    // A zero-filled record is the empty solid; a grid without a usable spacing
    // would give vertices that are not numbers.
    if (solid->res < 0 || (solid->res > 0 && (!(solid->gridWidth > 0.0f) || !std::isfinite(solid->gridWidth)))) {
        torv::message(torv::kError, "TORVContouring: the solid has no ray grid (res %d, grid width %g)\n", solid->res,
                      double(solid->gridWidth));
        return 1;
    }
    const bool confine = confineToCells != 0;
    const int n = contourRes;
    const int s = rayStride(solid->res, n);

    SparseNodes nodes = buildNodeStates(*solid, n, s);
    if (!nodes.ok) return 1;
    BoundaryCells bc = findBoundaryCells(nodes);
    resolveAmbiguousFaces(nodes, bc);
    if (!bc.ok) {
        nodes.release();
        return 1;
    }
    const uint32_t c = uint32_t(bc.count);
    CellSheets sheets = findCellSheets(bc.cells, c, nodes.grid());
    // Vertex numbers (cell vertices, extra sheet vertices, up to 3c edge vertices) and markers stay within 32 bits.
    if (4 * size_t(c) + sheets.extra >= size_t(0xFFFFFFFFu)) {
        torv::message(torv::kError, "TORVContouring: %u boundary cells and %u extra sheets exceed the vertex numbers\n",
                      c, sheets.extra);
        sheets.release();
        nodes.release();
        dev::deviceFree(bc.cells);
        return 1;
    }
    const uint32_t V = c + sheets.extra;  // cell and sheet vertices
    float* cellVertices = fitCellVertices(*solid, bc.cells, c, nodes.grid(), s, confine, &sheets);
    separateCoincidentVertices(cellVertices, V, bc.cells, c, sheets, nodes.grid(), *solid, s);
    Faces faces = buildFaces(*solid, bc.cells, c, nodes, s, cellVertices, confine, 0xFFFFFFFFu, &sheets);
    sheets.release();
    nodes.release();
    dev::deviceFree(bc.cells);

    const size_t all = faces.triCount[0] + faces.triCount[1] + faces.triCount[2];
    const TriangleSource src{faces.tris[0],           faces.tris[1],      faces.tris[2],
                             uint32_t(faces.triCount[0]), uint32_t(faces.triCount[1]), cellVertices,
                             faces.edgeVertices,      V};
    if (all > size_t(INT_MAX) / 3) {
        torv::message(torv::kError, "TORVContouring: %zu triangles do not fit a mesh record\n", all);
        faces.release();
        dev::deviceFree(cellVertices);
        return 1;
    }
    const size_t T = all;  // triangles that enclose nothing were left out by the face stage
    int result = 0;
    MeshTables tables;
    if (!tables.allocate(T, 3 * T, false)) {
        torv::message(torv::kError, "TORVContouring: out of host memory for %zu triangles\n", T);
        result = 1;
    }
    if (result == 0 && T > 0) {
        // Expanded on the device chunk by chunk, each chunk copied out into its place.
        const size_t chunk = T < kExpandChunk ? T : kExpandChunk;
        float* vertexTable = dev::allocArray<float>(9 * chunk);
        unsigned* faceTable = dev::allocArray<unsigned>(3 * chunk);
        for (size_t first = 0; first < T; first += chunk) {
            const size_t end = T - first < chunk ? T : first + chunk;
            dev::launch(krTORVContouring_expandTriangles{vertexTable, faceTable, src, int(first)}, int(first),
                        int(end));
            dev::copyDeviceToHost(tables.vertices + 9 * first, vertexTable, 36 * (end - first));
            dev::copyDeviceToHost(tables.faces + 3 * first, faceTable, 12 * (end - first));
        }
        dev::deviceFree(faceTable);
        dev::deviceFree(vertexTable);
    }
    if (result == 0) tables.moveInto(mesh, int(T), int(3 * T));
    faces.release();
    dev::deviceFree(cellVertices);
    return result;
}

extern "C" TORV_API int TORVContouring(const TORVcudaSolid* solid, MeshRecord* mesh, int contourRes,
                                       int confineToCells) {
    return torv::guarded(
        "TORVContouring", 1,
        [&] {
            return torv::inStage("contouring", [&] { return contouringCall(solid, mesh, contourRes, confineToCells); });
        },
        mesh);
}
