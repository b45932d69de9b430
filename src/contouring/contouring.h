// Contouring: a TORV solid back to a closed, outward-oriented triangle mesh by
// a dual method on a coarse cubic grid.
//
// Notation used throughout src/contouring:
//   n      contourRes, cells per axis; s = rayStride = max(1, ceil(res / n));
//          L = cellSize = s * gridWidth.
//   node   (x, y, z), 0..n per axis, number (z*(n+1) + y)*(n+1) + x, at world
//          origin + index*L; nodeInside holds one byte per node (1 inside).
//   cell   (x, y, z), 0..n-1 per axis, number (z*n + y)*n + x, the cube between
//          node (x, y, z) and node (x+1, y+1, z+1); a boundary cell is one whose
//          eight corners disagree.
//   rays   direction d has column axis (d+1)%3 and row axis (d+2)%3: a node with
//          index j on the column axis and i on the row axis lies on the ray
//          col = j*s, row = i*s of d when both are below res.
//   c      the boundary cells, strictly ascending; the cell at position p owns
//          vertex number p + 1, the e-th edge vertex is number c + e + 1.
//   dir    the axis of a crossing edge (an edge whose end nodes disagree); the
//          cell (x, y, z) handles the edge from its node (x, y, z) along dir.
//   tri    four words: three vertex numbers in outward (counter-clockwise) order
//          and a 0.
// Empty slots of a work buffer hold a marker above every genuine entry and are
// removed by a stable compaction (dev::compactNotEqual).
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device.h"
#include "torv/torv.h"

namespace torv {
namespace contouring {

constexpr int kMaxContourRes = 1289;  // (n+1)^3 and cell numbers stay 32-bit signed
constexpr int kPassEntries = 10485760;  // cells examined per boundary-cell pass
constexpr size_t kInitialBoundaryCapacity = size_t(1) << 20;
// Vertex numbers (c cells, up to 3c edge vertices) and markers stay within 32 bits.
constexpr size_t kMaxBoundaryCells = (size_t(1) << 30) - 1;
constexpr uint32_t kFaceChunk = uint32_t(1) << 19;     // boundary cells per face-stage launch
constexpr size_t kExpandChunk = size_t(1) << 21;       // triangles expanded per launch

// Cell number N as (x, y, z).
TORV_HD inline void cellCoordinates(uint32_t N, int n, int cell[3]) {
    const uint32_t nn = uint32_t(n) * uint32_t(n);
    cell[0] = int(N % uint32_t(n));
    cell[1] = int((N % nn) / uint32_t(n));
    cell[2] = int(N / nn);
}
// Number of the cell's node (x, y, z), its lowest corner.
TORV_HD inline long lowestNode(const int cell[3], int n) {
    const long np1 = n + 1;
    return (long(cell[2]) * np1 + cell[1]) * np1 + cell[0];
}

// max(1, ceil(float(res) / float(n))) with the float quotient.
int rayStride(int res, int n);

// (n+1)^3 node states, all outside (zeroed row by row on the device).
uint8_t* allocNodeStates(int n);

// Node stage: votes directions 0, 1, 2 into nodeInside, (n+1)^3 zeroed device bytes.
void voteNodes(const TORVcudaSolid& solid, int n, int s, uint8_t* nodeInside);

// Boundary-cell stage. cells is device memory with room for `capacity` entries,
// released with dev::deviceFree; count is c. The list grows as needed; ok is
// false (with a message printed, nothing held) when c would pass maxCount.
struct BoundaryCells {
    uint32_t* cells = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool ok = true;
};
BoundaryCells findBoundaryCells(const uint8_t* nodeInside, int n,
                                size_t initialCapacity = kInitialBoundaryCapacity,
                                size_t maxCount = kMaxBoundaryCells);

// Turns inside one outside node of every ambiguous cell face (corners alternating
// in and out), which one vertex per cell could only close with an edge shared by
// four triangles, then lists the boundary cells again; repeats until none is left
// or after maxRounds. Returns the rounds that changed nodes.
int resolveAmbiguousFaces(uint8_t* nodeInside, int n, BoundaryCells& bc, int maxRounds = 8);

// Vertex stage: 3c floats (world x, y, z per boundary cell), device memory.
float* fitCellVertices(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, int n, int s,
                       bool confineToCells);

// Face stage: per direction a device array of tri[dir] triangles (null when 0),
// and the edge vertices (3*edgeCount floats, device, null when 0).
struct Faces {
    uint32_t* tris[3] = {nullptr, nullptr, nullptr};
    size_t triCount[3] = {0, 0, 0};
    float* edgeVertices = nullptr;
    uint32_t edgeCount = 0;
    void release();
};
Faces buildFaces(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const uint8_t* nodeInside,
                 int n, int s, const float* cellVertices, bool confineToCells,
                 uint32_t initialEdgeCapacity = 0xFFFFFFFFu);

}  // namespace contouring
}  // namespace torv
