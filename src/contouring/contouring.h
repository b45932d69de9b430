// Contouring: a TORV solid back to a closed, outward-oriented triangle mesh by
// a dual method on a coarse cubic grid.
//
// Notation used throughout src/contouring:
//   n      contourRes, cells per axis; s = rayStride = max(1, ceil(res / n));
//          L = cellSize = s * gridWidth.
//   node   (x, y, z), 0..n per axis, at world origin + index*L; inside or outside.
//   cell   (x, y, z), 0..n-1 per axis, the cube between node (x, y, z) and node
//          (x+1, y+1, z+1); a boundary cell is one whose eight corners disagree.
//   brick  8^3 nodes, (x>>3, y>>3, z>>3); nb = ceil((n+1)/8) bricks per axis, brick
//          number id = (bz*nb + by)*nb + bx. The brick table holds per brick kOutside
//          or kInside when all its nodes share that state and nothing is stored for it,
//          or slot + kFirstSlot when its nodes are stored: 512 bytes at pool[slot*512],
//          node (lx, ly, lz) of the brick at local index (lz*8 + ly)*8 + lx.
//          Every boundary cell's eight corners lie in stored bricks.
//   key    slot*512 + local index: names a stored node, and the cell whose lowest
//          corner that node is. Keys ascend by slot, then z, y, x within the brick.
//   rays   direction d has column axis (d+1)%3 and row axis (d+2)%3: a node with
//          index j on the column axis and i on the row axis lies on the ray
//          col = j*s, row = i*s of d when both are below res.
//   c      the boundary cells by key, strictly ascending; the cell at position p owns
//          vertex number p + 1 for its sheet 0.
//   corner k of a cell lies at offset (k & 1, (k >> 1) & 1, k >> 2); the cell's config has
//          bit k set when that corner is inside.
//   edge e of a cell (0..11) runs along axis d = e >> 2 from the corner at offset e & 1 on
//          colAxis(d) and (e >> 1) & 1 on rowAxis(d).
//   sheet  a piece of surface in one cell: its crossing edges, joined where a cell face's
//          segment of surface links them (on a face whose corners alternate, the segments
//          cut off its inside corners). A cell with more than one sheet ("multi", listed by
//          position, ascending) gives sheet k > 0 vertex number c + extraFirst[j] + k, j its
//          place in the list; x = all such extra vertices. The e-th edge vertex is number
//          c + x + e + 1.
//   dir    the axis of a crossing edge (an edge whose end nodes disagree); the
//          cell (x, y, z) handles the edge from its node (x, y, z) along dir.
//   tri    four words: three vertex numbers in outward (counter-clockwise) order
//          and a 0.
// Empty slots of a work buffer hold a marker above every genuine entry and are
// removed by a stable compaction (dev::compactNotEqual).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/device.h"
#include "torv/torv.h"

namespace torv {
namespace contouring {

constexpr int kBrickBits = 3;
constexpr int kBrick = 1 << kBrickBits;                   // nodes per brick and axis
constexpr int kBrickNodes = kBrick * kBrick * kBrick;     // 512
constexpr int kMaxBrickLine = (TORV_MAX_CONTOUR_RES + kBrick) / kBrick;  // nb at the largest n
constexpr uint32_t kOutside = 0, kInside = 1, kFirstSlot = 2;
constexpr uint32_t kKeyMarker = 0xFFFFFFFFu;  // above every key, node and brick number
// Keys (slot*512 + 511) stay below the marker.
constexpr uint32_t kMaxBricks = (kKeyMarker >> 9) - 1;
constexpr size_t kInitialBoundaryCapacity = size_t(1) << 20;
// Vertex numbers (c cells, up to 3c edge vertices) and markers stay within 32 bits.
constexpr size_t kMaxBoundaryCells = (size_t(1) << 30) - 1;
constexpr uint32_t kFlipListRoom = uint32_t(1) << 14;  // turned nodes a round of resolveAmbiguousFaces first holds
constexpr uint32_t kFaceChunk = uint32_t(1) << 18;     // boundary cells per face-stage launch (slots: 64 bytes each)
constexpr size_t kExpandChunk = size_t(1) << 18;       // triangles expanded per launch (staging: 36 bytes each)
constexpr size_t kReturnEvery = size_t(8) << 20;      // bytes of released triangle blocks between returns

// max(1, ceil(float(res) / float(n))) with the float quotient.
int rayStride(int res, int n);

// The nodes a ray's sample pair (depths a, b) votes inside: qlo..qhi on the ray, clamped to the
// grid; false when none (thinner than a cell, beyond the grid, or not a number).
TORV_HD inline bool pairNodeRange(float a, float b, float L, int n, int& qlo, int& qhi) {
    const float lo = ceilf(fabsf(a) / L);
    const float hi = truncf(fabsf(b) / L);
    if (!(lo <= hi)) return false;
    // Clamped to the grid so that depths beyond it (bad input) write nowhere else.
    qlo = lo > 0.0f ? (lo <= float(n) ? int(lo) : n + 1) : 0;
    qhi = hi < float(n) ? (hi >= 0.0f ? int(hi) : -1) : n;
    return qlo <= qhi;
}

// The corner at end t (0, 1) of cell edge e.
TORV_HD inline int edgeCorner(int e, int t) {
    const int d = e >> 2;
    return (t << d) | ((e & 1) << ((d + 1) % 3)) | (((e >> 1) & 1) << ((d + 2) % 3));
}

// The sheets of a cell config: sheet[e] for every crossing edge e (0xFF for the others),
// numbered in the order of their lowest edge; returns how many (0 to 4).
TORV_HD inline int cellSheets(uint32_t config, uint8_t sheet[12]) {
    uint8_t parent[12];
    uint32_t crossing = 0;
    for (int e = 0; e < 12; ++e) {
        parent[e] = uint8_t(e);
        crossing |= (((config >> edgeCorner(e, 0)) ^ (config >> edgeCorner(e, 1))) & 1u) << e;
    }
    auto root = [&](int x) {
        while (parent[x] != x) x = parent[x];
        return x;
    };
    auto unite = [&](int a, int b) {
        const int ra = root(a), rb = root(b);
        if (ra < rb)
            parent[rb] = uint8_t(ra);
        else if (rb < ra)
            parent[ra] = uint8_t(rb);
    };
    for (int f = 0; f < 3; ++f)
        for (int side = 0; side < 2; ++side) {
            // The face's four edges: along u = the other two axes, at side on f and 0 or 1 on w.
            int edges[4], count = 0, crossed[4];
            for (int i = 0; i < 2; ++i) {
                const int u = (f + 1 + i) % 3;
                for (int t = 0; t < 2; ++t) {
                    const int onCol = (u + 1) % 3 == f ? side : t, onRow = (u + 1) % 3 == f ? t : side;
                    const int e = (u << 2) | onCol | (onRow << 1);
                    edges[2 * i + t] = e;
                    if ((crossing >> e) & 1u) crossed[count++] = e;
                }
            }
            if (count == 2) {
                unite(crossed[0], crossed[1]);
            } else if (count == 4) {
                // Alternating corners: each inside corner is cut off by the segment joining its two edges.
                for (int i = 0; i < 2; ++i)
                    for (int t = 0; t < 2; ++t) {
                        const int k = edgeCorner(edges[2 * i + t], 0);
                        if (!((config >> k) & 1u)) continue;
                        // The face edge along the other axis that also starts or ends at corner k.
                        for (int j = 0; j < 2; ++j) {
                            const int g = edges[2 * (1 - i) + j];
                            if (edgeCorner(g, 0) == k || edgeCorner(g, 1) == k) unite(edges[2 * i + t], g);
                        }
                    }
                for (int i = 0; i < 2; ++i)
                    for (int t = 0; t < 2; ++t) {
                        const int k = edgeCorner(edges[2 * i + t], 1);
                        if (!((config >> k) & 1u)) continue;
                        for (int j = 0; j < 2; ++j) {
                            const int g = edges[2 * (1 - i) + j];
                            if (edgeCorner(g, 0) == k || edgeCorner(g, 1) == k) unite(edges[2 * i + t], g);
                        }
                    }
            }
        }
    int sheets = 0;
    uint8_t label[12];
    for (int e = 0; e < 12; ++e) {
        sheet[e] = 0xFF;
        if (!((crossing >> e) & 1u)) continue;
        const int r = root(e);
        if (r == e) label[e] = uint8_t(sheets++);
        sheet[e] = label[r];
    }
    return sheets;
}

// The node states as kernels read them.
struct NodeGrid {
    const uint32_t* table;
    const uint32_t* brickIds;  // slot -> brick number
    uint8_t* pool;
    int n, nb;

    TORV_HD uint32_t brickOf(int x, int y, int z) const {
        return (uint32_t(z >> kBrickBits) * uint32_t(nb) + uint32_t(y >> kBrickBits)) * uint32_t(nb) +
               uint32_t(x >> kBrickBits);
    }
    TORV_HD static uint32_t local(int x, int y, int z) {
        return (uint32_t(z & (kBrick - 1)) << (2 * kBrickBits)) | (uint32_t(y & (kBrick - 1)) << kBrickBits) |
               uint32_t(x & (kBrick - 1));
    }
    TORV_HD uint8_t state(int x, int y, int z) const {
        const uint32_t t = table[brickOf(x, y, z)];
        if (t < kFirstSlot) return uint8_t(t);
        return pool[(size_t(t - kFirstSlot) << 9) | local(x, y, z)];
    }
    // The state of the node one step along axis a from the stored node `key` at p: read in its
    // brick when the step stays inside it.
    TORV_HD uint8_t stateNext(uint32_t key, const int p[3], int a) const {
        if (((key >> (kBrickBits * a)) & (kBrick - 1)) != kBrick - 1) return pool[key + (1u << (kBrickBits * a))];
        int q[3] = {p[0], p[1], p[2]};
        ++q[a];
        return state(q[0], q[1], q[2]);
    }
    // The config of the cell `key` at p (bit k: corner k inside), its corners read in its brick
    // when they all lie in it.
    TORV_HD uint32_t config(uint32_t key, const int p[3]) const {
        const uint32_t l = key & (kBrickNodes - 1), last = kBrick - 1;
        if ((l & last) != last && ((l >> kBrickBits) & last) != last && (l >> (2 * kBrickBits)) != last) {
            const uint8_t* b = pool + key;
            constexpr uint32_t y = kBrick, z = kBrick * kBrick;
            return uint32_t(b[0] != 0) | (uint32_t(b[1] != 0) << 1) | (uint32_t(b[y] != 0) << 2) |
                   (uint32_t(b[y + 1] != 0) << 3) | (uint32_t(b[z] != 0) << 4) | (uint32_t(b[z + 1] != 0) << 5) |
                   (uint32_t(b[z + y] != 0) << 6) | (uint32_t(b[z + y + 1] != 0) << 7);
        }
        uint32_t c = 0;
        for (int k = 0; k < 8; ++k)
            c |= uint32_t(state(p[0] + (k & 1), p[1] + ((k >> 1) & 1), p[2] + (k >> 2)) != 0) << k;
        return c;
    }
    // The key of node or cell (x, y, z); the marker when its brick is not stored.
    TORV_HD uint32_t key(int x, int y, int z) const {
        const uint32_t t = table[brickOf(x, y, z)];
        return t < kFirstSlot ? kKeyMarker : ((t - kFirstSlot) << 9) | local(x, y, z);
    }
    TORV_HD void coordinates(uint32_t key, int p[3]) const {
        const uint32_t id = brickIds[key >> 9];
        const uint32_t bx = id % uint32_t(nb), by = (id / uint32_t(nb)) % uint32_t(nb),
                       bz = id / (uint32_t(nb) * uint32_t(nb));
        p[0] = int(bx << kBrickBits) + int(key & (kBrick - 1));
        p[1] = int(by << kBrickBits) + int((key >> kBrickBits) & (kBrick - 1));
        p[2] = int(bz << kBrickBits) + int((key >> (2 * kBrickBits)) & (kBrick - 1));
    }
};

// Node stage result. table has nb^3 entries, brickIds and the pool room for `capacity`
// stored bricks, `bricks` of them in use. ok is false (a message sent, nothing held) when
// the stored bricks would pass kMaxBricks.
struct SparseNodes {
    int n = 0, nb = 0;
    uint32_t* table = nullptr;
    uint32_t* brickIds = nullptr;
    uint8_t* pool = nullptr;
    uint32_t bricks = 0;
    bool ok = true;
    NodeGrid grid() const { return NodeGrid{table, brickIds, pool, n, nb}; }
    void release();
};

// Node stage: classifies the bricks from the rays' spans, stores those where the surface is
// (a brick that is not uniform, or one next to a brick of another state), and votes the stored
// nodes from directions 0, 1, 2: a node inside on any family is inside.
SparseNodes buildNodeStates(const TORVcudaSolid& solid, int n, int s);

// Stores the listed bricks (ascending, distinct, none stored yet) with their uniform state.
// False (a message sent, nodes unchanged) when that would pass kMaxBricks.
bool storeBricks(SparseNodes& nodes, const uint32_t* ids, uint32_t count);

// Boundary-cell stage. cells is device memory with room for `capacity` keys, released with
// dev::deviceFree; count is c. The list grows as needed; ok is false (with a message sent,
// nothing held) when c would pass maxCount.
struct BoundaryCells {
    uint32_t* cells = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool ok = true;
};
BoundaryCells findBoundaryCells(const SparseNodes& nodes, size_t initialCapacity = kInitialBoundaryCapacity,
                                size_t maxCount = kMaxBoundaryCells);

// The rays a node lies on, to tell how far it is from the surface.
struct NodeRays {
    const uint32_t* index[3] = {nullptr, nullptr, nullptr};
    const float* depth[3] = {nullptr, nullptr, nullptr};
    int res = 0, s = 1;
    float L = 0.0f;  // cell size
    // The distance along its rays from node p to the nearest sample on them, in cells; a
    // large value when they hold none.
    TORV_HD float distance(const int p[3]) const {
        float best = 1e30f;
        for (int d = 0; d < 3; ++d) {
            const int ca = (d + 1) % 3, ra = (d + 2) % 3;
            const long col = long(p[ca]) * s, row = long(p[ra]) * s;
            if (col >= res || row >= res) continue;
            const long k = row * res + col;
            const float t = float(p[d]) * L;
            for (uint32_t q = index[d][k]; q < index[d][k + 1]; ++q) {
                const float e = fabsf(fabsf(depth[d][q]) - t);
                if (e < best) best = e;
            }
        }
        return best / L;
    }
};

// The rays of a solid for contouring with stride s (none when it has no grid: res 0).
inline NodeRays nodeRaysOf(const TORVcudaSolid& solid, int s) {
    NodeRays rays;
    for (int d = 0; d < 3; ++d) rays.index[d] = solid.indexArray[d], rays.depth[d] = solid.sampleDepthArray[d];
    rays.res = solid.res, rays.s = s, rays.L = float(s) * solid.gridWidth;
    return rays;
}

// Turns one node of every ambiguous cell face (corners alternating in and out),
// which one vertex per cell could only close with an edge shared by four
// triangles, then lists the boundary cells again; repeats until none is left or
// after maxRounds. Returns the rounds that changed nodes. Without rays (or after
// half the rounds) an outside node turns inside; with them, the corner nearest a
// sample on its rays turns, inside or out: the one whose state the surface
// nearly agrees with. Turning a node away from the surface would join the two
// sides of a narrow gap (or cut a thin wall) a cell wide, and every vertex
// fitted around it would lie in between.
// flipRoom: the turned nodes a round's lists first have room for (more run the round's pass again).
int resolveAmbiguousFaces(SparseNodes& nodes, BoundaryCells& bc, int maxRounds = 8, const NodeRays* rays = nullptr,
                          uint32_t flipRoom = kFlipListRoom);

// The sheets of the boundary cells. map[p]: 2 bits per edge e (bits 2e, 2e+1) with the sheet of
// crossing edge e, and the number of sheets from bit 24 on. multi: the positions of the cells
// with more than one sheet (multiCount), extraFirst: per such cell the extra vertices before
// its own (an exclusive sum), extra in all. Device memory; release() frees it.
struct CellSheets {
    uint32_t* map = nullptr;
    uint32_t* multi = nullptr;
    uint32_t* extraFirst = nullptr;
    uint32_t multiCount = 0, extra = 0;
    void release();
};
CellSheets findCellSheets(const uint32_t* boundaryCells, uint32_t c, const NodeGrid& grid);

// The vertex number of the sheet of cell p (position) that holds its crossing edge e.
TORV_HD inline uint32_t sheetVertex(const CellSheets& sh, uint32_t c, uint32_t p, int e) {
    if (!sh.map) return p + 1;
    const uint32_t k = (sh.map[p] >> (2 * e)) & 3u;
    if (k == 0) return p + 1;
    uint32_t lo = 0, hi = sh.multiCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (sh.multi[mid] < p)
            lo = mid + 1;
        else
            hi = mid;
    }
    return c + sh.extraFirst[lo] + k;
}

// Vertex stage: 3(c + x) floats (world x, y, z per vertex number - 1), device memory. Without
// sheets (or a null map) one vertex per cell from all its samples; with them, a cell of several
// sheets fits each sheet to the samples nearest its crossing edges.
float* fitCellVertices(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const NodeGrid& grid,
                       int s, bool confineToCells, const CellSheets* sheets = nullptr);

// Moves each of the `count` vertices (x, y, z, device memory) that is the same point as one
// before it by a few units in the last place toward its cell's centre, so that no two output
// vertices are one point and the triangles, joined by their corners' positions, meet as the
// cells do.
void separateCoincidentVertices(float* vertices, uint32_t count, const uint32_t* boundaryCells, uint32_t c,
                                const CellSheets& sheets, const NodeGrid& grid, const TORVcudaSolid& solid, int s);

// Face stage: per direction the triangles in cell order, held in blocks (one per launch of
// cells that kept any, device memory, exactly as large as its triangles), so that the
// assembly of the output can release each block once it has been expanded; and the edge
// vertices (3*edgeCount floats, device, null when 0).
struct Faces {
    struct Block {
        uint32_t* tris;
        uint32_t count;
    };
    std::vector<Block> blocks[3];
    size_t triCount[3] = {0, 0, 0};
    float* edgeVertices = nullptr;
    uint32_t edgeCount = 0;
    // The triangles of direction dir, 4*triCount[dir] words, into host memory.
    void copyTriangles(int dir, uint32_t* host) const;
    void release();
};
// With sheets, each quad corner is the vertex of the sheet that holds the crossing edge.
Faces buildFaces(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const SparseNodes& nodes,
                 int s, const float* cellVertices, bool confineToCells, uint32_t initialEdgeCapacity = 0xFFFFFFFFu,
                 const CellSheets* sheets = nullptr);

}  // namespace contouring
}  // namespace torv
