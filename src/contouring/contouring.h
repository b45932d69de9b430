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
//          vertex number p + 1, the e-th edge vertex is number c + e + 1.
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

#include "device/device.h"
#include "torv/torv.h"

namespace torv {
namespace contouring {

constexpr int kMaxContourRes = 4096;
constexpr int kBrickBits = 3;
constexpr int kBrick = 1 << kBrickBits;                   // nodes per brick and axis
constexpr int kBrickNodes = kBrick * kBrick * kBrick;     // 512
constexpr int kMaxBrickLine = (kMaxContourRes + kBrick) / kBrick;  // nb at the largest n
constexpr uint32_t kOutside = 0, kInside = 1, kFirstSlot = 2;
constexpr uint32_t kKeyMarker = 0xFFFFFFFFu;  // above every key, node and brick number
// Keys (slot*512 + 511) stay below the marker.
constexpr uint32_t kMaxBricks = (kKeyMarker >> 9) - 1;
constexpr size_t kInitialBoundaryCapacity = size_t(1) << 20;
// Vertex numbers (c cells, up to 3c edge vertices) and markers stay within 32 bits.
constexpr size_t kMaxBoundaryCells = (size_t(1) << 30) - 1;
constexpr uint32_t kFaceChunk = uint32_t(1) << 19;     // boundary cells per face-stage launch
constexpr size_t kExpandChunk = size_t(1) << 21;       // triangles expanded per launch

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

// Turns inside one outside node of every ambiguous cell face (corners alternating
// in and out), which one vertex per cell could only close with an edge shared by
// four triangles, then lists the boundary cells again; repeats until none is left
// or after maxRounds. Returns the rounds that changed nodes.
int resolveAmbiguousFaces(SparseNodes& nodes, BoundaryCells& bc, int maxRounds = 8);

// Vertex stage: 3c floats (world x, y, z per boundary cell), device memory.
float* fitCellVertices(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const NodeGrid& grid,
                       int s, bool confineToCells);

// Face stage: per direction a device array of tri[dir] triangles (null when 0),
// and the edge vertices (3*edgeCount floats, device, null when 0).
struct Faces {
    uint32_t* tris[3] = {nullptr, nullptr, nullptr};
    size_t triCount[3] = {0, 0, 0};
    float* edgeVertices = nullptr;
    uint32_t edgeCount = 0;
    void release();
};
Faces buildFaces(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const SparseNodes& nodes,
                 int s, const float* cellVertices, bool confineToCells, uint32_t initialEdgeCapacity = 0xFFFFFFFFu);

}  // namespace contouring
}  // namespace torv
