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

// Triangle j of a block becomes corners 3j..3j+2 of the unindexed list (from the block's
// place in it): each corner gets its own copy of its vertex, so the order in which edge
// vertices were appended (thread timing) leaves no trace in the result. vertexTable holds the
// triangles from `first` on: a staging table (launches by chunks), or the output's own table
// at the block's place where device memory is host memory.
struct krTORVContouring_expandTriangles {
    float* vertexTable;
    const uint32_t* tris;
    const float* cellVertices;
    const float* edgeVertices;
    uint32_t c;  // vertex numbers 1..c are cell (and sheet) vertices, the rest edge vertices
    int first;
    TORV_HD void operator()(int j) const {
        const uint32_t* tri = tris + 4 * size_t(j);
        float* out = vertexTable + 9 * size_t(j - first);
        for (int i = 0; i < 3; ++i) {
            const uint32_t w = tri[i];
            const float* v = w <= c ? cellVertices + 3 * size_t(w - 1) : edgeVertices + 3 * size_t(w - c - 1);
            out[3 * i] = v[0];
            out[3 * i + 1] = v[1];
            out[3 * i + 2] = v[2];
        }
    }
};

// Corner i of the list is vertex i: entries first.. of the face table, from the staging table's start.
struct krTORVContouring_faceCorners {
    unsigned* faceTable;
    int first;
    TORV_HD void operator()(int i) const { faceTable[i - first] = unsigned(i); }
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
    const NodeRays rays = nodeRaysOf(*solid, s);
    resolveAmbiguousFaces(nodes, bc, 8, solid->res > 0 ? &rays : nullptr);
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

    const size_t T = faces.triCount[0] + faces.triCount[1] + faces.triCount[2];
    if (T > size_t(INT_MAX) / 3) {
        torv::message(torv::kError, "TORVContouring: %zu triangles do not fit a mesh record\n", T);
        faces.release();
        dev::deviceFree(cellVertices);
        return 1;
    }
    MeshTables tables;
    if (!tables.allocate(T, 3 * T, false)) {
        torv::message(torv::kError, "TORVContouring: out of host memory for %zu triangles\n", T);
        faces.release();
        dev::deviceFree(cellVertices);
        return 1;
    }
    // The output's vertices block by block, each block released once copied out, so that the
    // triangles and the growing output are not held whole together; then the face table, once
    // the vertices are gone too. Its pages are touched only as it is written. Where device
    // memory is host memory the kernels write the output's tables themselves, with no staging.
    if (T > 0) {
        const bool inPlace = dev::deviceMemoryIsHost();
        size_t largest = 0;  // triangles of the largest block
        for (int dir = 0; dir < 3; ++dir)
            for (const Faces::Block& b : faces.blocks[dir]) largest = b.count > largest ? b.count : largest;
        const size_t chunk = largest < kExpandChunk ? largest : kExpandChunk;
        float* staging = inPlace ? nullptr : dev::allocArray<float>(9 * chunk);
        size_t at = 0;          // the block's first triangle in the output
        size_t unreturned = 0;  // bytes of blocks released since memory was last handed back
        for (int dir = 0; dir < 3; ++dir) {
            for (Faces::Block& b : faces.blocks[dir]) {
                if (inPlace)
                    dev::launch(krTORVContouring_expandTriangles{tables.vertices + 9 * at, b.tris, cellVertices,
                                                                  faces.edgeVertices, V, 0},
                                int(b.count));
                for (size_t first = 0; !inPlace && first < b.count; first += chunk) {
                    const size_t end = b.count - first < chunk ? b.count : first + chunk;
                    dev::launch(krTORVContouring_expandTriangles{staging, b.tris, cellVertices, faces.edgeVertices, V,
                                                                  int(first)},
                                int(first), int(end));
                    dev::copyDeviceToHost(tables.vertices + 9 * (at + first), staging, 36 * (end - first));
                }
                at += b.count;
                dev::deviceFree(b.tris);
                b.tris = nullptr;
                unreturned += 16 * size_t(b.count);
                if (unreturned >= kReturnEvery) {
                    dev::returnFreedMemory();
                    unreturned = 0;
                }
            }
        }
        faces.release();
        dev::deviceFree(cellVertices);
        cellVertices = nullptr;
        dev::returnFreedMemory();
        if (inPlace) dev::launch(krTORVContouring_faceCorners{tables.faces, 0}, int(3 * T));
        unsigned* corners = reinterpret_cast<unsigned*>(staging);
        const size_t cornerChunk = 9 * chunk;
        for (size_t first = 0; !inPlace && first < 3 * T; first += cornerChunk) {
            const size_t end = 3 * T - first < cornerChunk ? 3 * T : first + cornerChunk;
            dev::launch(krTORVContouring_faceCorners{corners, int(first)}, int(first), int(end));
            dev::copyDeviceToHost(tables.faces + first, corners, 4 * (end - first));
        }
        dev::deviceFree(staging);
    }
    tables.moveInto(mesh, int(T), int(3 * T));
    faces.release();
    dev::deviceFree(cellVertices);
    return 0;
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
