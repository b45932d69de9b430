// TORVContouring: the four stages on the device, then the unindexed triangle
// list assembled on the host.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "contouring/contouring.h"
#include "mesh/mesh_alloc.h"

using namespace torv;
using namespace torv::contouring;

extern "C" TORV_API int TORVContouring(const TORVcudaSolid* solid, MeshRecord* mesh, int contourRes,
                                       int confineToCells) {
    if (!solid || !mesh) {
        printf("TORVContouring: no solid or no mesh record\n");
        return 1;
    }
    if (contourRes < 1 || contourRes > kMaxContourRes) {
        printf("TORVContouring: contourRes %d is outside 1 to %d\n", contourRes, kMaxContourRes);
        return 1;
    }
    const bool confine = confineToCells != 0;
    const int n = contourRes;
    const int s = rayStride(solid->res, n);
    const size_t nodes = size_t(n + 1) * size_t(n + 1) * size_t(n + 1);

    uint8_t* nodeInside = dev::allocZeroed<uint8_t>(nodes);
    voteNodes(*solid, n, s, nodeInside);
    BoundaryCells bc = findBoundaryCells(nodeInside, n);
    resolveAmbiguousFaces(nodeInside, n, bc);
    if (!bc.ok) {
        dev::deviceFree(nodeInside);
        return 1;
    }
    const uint32_t c = uint32_t(bc.count);
    float* cellVertices = fitCellVertices(*solid, bc.cells, c, n, s, confine);
    Faces faces = buildFaces(*solid, bc.cells, c, nodeInside, n, s, cellVertices, confine);
    dev::deviceFree(nodeInside);
    dev::deviceFree(bc.cells);

    const size_t T = faces.triCount[0] + faces.triCount[1] + faces.triCount[2];
    const size_t E = faces.edgeCount;
    int result = 0;
    MeshTables tables;
    float* pool = nullptr;
    uint32_t* tris = nullptr;
    if (3 * T > size_t(INT_MAX)) {
        printf("TORVContouring: %zu triangles do not fit a mesh record\n", T);
        result = 1;
    } else {
        pool = static_cast<float*>(malloc((size_t(c) + E) * 12 + 1));
        tris = static_cast<uint32_t*>(malloc(16 * T + 1));
        if (!pool || !tris || !tables.allocate(T, 3 * T, false)) {
            printf("TORVContouring: out of host memory for %zu triangles\n", T);
            result = 1;
        }
    }
    if (result == 0) {
        dev::copyDeviceToHost(pool, cellVertices, 12 * size_t(c));
        if (E > 0) dev::copyDeviceToHost(pool + 3 * size_t(c), faces.edgeVertices, 12 * E);
        size_t at = 0;
        for (int d = 0; d < 3; ++d) {
            if (faces.triCount[d] > 0) dev::copyDeviceToHost(tris + 4 * at, faces.tris[d], 16 * faces.triCount[d]);
            at += faces.triCount[d];
        }
        // Each corner gets its own copy of the vertex, so the intermediate numbering
        // (edge vertices are numbered in the order threads appended them) leaves no trace.
        for (size_t k = 0; k < T; ++k) {
            for (int j = 0; j < 3; ++j) {
                const float* v = pool + 3 * size_t(tris[4 * k + j] - 1);
                float* out = tables.vertices + 9 * k + 3 * j;
                out[0] = v[0];
                out[1] = v[1];
                out[2] = v[2];
                tables.faces[3 * k + j] = unsigned(3 * k + j);
            }
        }
        tables.moveInto(mesh, int(T), int(3 * T));
    }
    free(pool);
    free(tris);
    faces.release();
    dev::deviceFree(cellVertices);
    return result;
}
