// TORVContouring: the four stages on the device, then the unindexed triangle
// list assembled on the host.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "contouring/contouring.h"
#include "mesh/mesh_alloc.h"

namespace torv {

// Triangle k of the concatenated directions becomes corners 3k..3k+2 of the unindexed list:
// each corner gets its own copy of its vertex, so the order in which edge vertices were
// appended (thread timing) leaves no trace in the result.
struct krTORVContouring_expandTriangles {
    float* vertexTable;
    unsigned* faceTable;
    const uint32_t* tris0;
    const uint32_t* tris1;
    const uint32_t* tris2;
    uint32_t count0, count1;  // triangles of directions 0 and 1
    const float* cellVertices;
    const float* edgeVertices;
    uint32_t c;
    TORV_HD void operator()(int k) const {
        const uint32_t t = uint32_t(k);
        const uint32_t* tri = t < count0 ? tris0 + 4 * size_t(t)
                                         : (t < count0 + count1 ? tris1 + 4 * size_t(t - count0)
                                                                : tris2 + 4 * size_t(t - count0 - count1));
        for (int j = 0; j < 3; ++j) {
            const uint32_t w = tri[j];
            const float* v = w <= c ? cellVertices + 3 * size_t(w - 1) : edgeVertices + 3 * size_t(w - c - 1);
            float* out = vertexTable + 9 * size_t(k) + 3 * j;
            out[0] = v[0];
            out[1] = v[1];
            out[2] = v[2];
            faceTable[3 * size_t(k) + j] = unsigned(3 * size_t(k) + j);
        }
    }
};

}  // namespace torv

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

    uint8_t* nodeInside = allocNodeStates(n);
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
    int result = 0;
    MeshTables tables;
    if (3 * T > size_t(INT_MAX)) {
        printf("TORVContouring: %zu triangles do not fit a mesh record\n", T);
        result = 1;
    } else if (!tables.allocate(T, 3 * T, false)) {
        printf("TORVContouring: out of host memory for %zu triangles\n", T);
        result = 1;
    }
    if (result == 0 && T > 0) {
        // Expanded on the device, then copied out in two pieces.
        float* vertexTable = dev::allocArray<float>(9 * T);
        unsigned* faceTable = dev::allocArray<unsigned>(3 * T);
        dev::launch(krTORVContouring_expandTriangles{vertexTable, faceTable, faces.tris[0], faces.tris[1],
                                                     faces.tris[2], uint32_t(faces.triCount[0]),
                                                     uint32_t(faces.triCount[1]), cellVertices, faces.edgeVertices, c},
                    int(T));
        dev::copyDeviceToHost(tables.vertices, vertexTable, 36 * T);
        dev::copyDeviceToHost(tables.faces, faceTable, 12 * T);
        dev::deviceFree(faceTable);
        dev::deviceFree(vertexTable);
    }
    if (result == 0) tables.moveInto(mesh, int(T), int(3 * T));
    faces.release();
    dev::deviceFree(cellVertices);
    return result;
}
