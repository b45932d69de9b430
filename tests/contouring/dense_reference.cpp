// The dense contouring path the sparse node stage replaced: (n+1)^3 node states and
// a boundary-cell scan over every cell. Kept only as the reference the sparse path's
// triangles are compared with.
#include "dense_reference.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "contouring/eigen3.h"
#include "device/device.h"
#include "device/messages.h"
#include "solid/rays.h"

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



namespace torv {
namespace dense_reference {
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
int resolveAmbiguousFaces(uint8_t* nodeInside, int n, BoundaryCells& bc, int maxRounds = 8,
                          const TORVcudaSolid* solid = nullptr, int s = 1);

// Vertex stage: 3c floats (world x, y, z per boundary cell), device memory.
float* fitCellVertices(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const uint8_t* nodeInside,
                       int n, int s, bool confineToCells);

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
}  // namespace dense_reference
}  // namespace torv

// ---- contour_nodes ----
// Node stage: every node of the contouring grid is voted inside from the rays
// through it; a node inside on any family is inside.


namespace torv {
namespace dense_reference {

// Entry t of the ray list becomes t when the node pair's ray holds samples, the marker otherwise.
struct krTORVContouring_initCompactIndexRays {
    uint32_t* rayList;
    int n;
    const uint32_t* indexArray;
    int res;
    int s;
    uint32_t marker;
    TORV_HD void operator()(int t) const {
        const int i = t / (n + 1), j = t % (n + 1);
        const int row = i * s, col = j * s;
        uint32_t out = marker;
        if (row < res && col < res) {
            const int k = row * res + col;
            if (indexArray[k + 1] != indexArray[k]) out = uint32_t(t);
        }
        rayList[t] = out;
    }
};

// One ray of the compacted list: every node in a closed entering-leaving interval becomes inside.
struct krTORVContouring_votingGridNodes {
    const uint32_t* rayList;
    int n;
    int m;
    const uint32_t* indexArray;
    int res;
    int s;
    const float* depth;
    uint8_t* nodeInside;
    float gridWidth;
    int d;
    TORV_HD void operator()(int item) const {
        const int t = int(rayList[item]);
        const int i = t / (n + 1), j = t % (n + 1);
        const int k = (i * res + j) * s;
        const uint32_t first = indexArray[k], end = indexArray[k + 1];
        if (first == end) return;
        const float L = float(s) * gridWidth;
        const int np1 = n + 1;
        // Node (q on the ray's axis, j on the column axis, i on the row axis).
        long base, step;
        if (d == 0) {
            base = (long(i) * np1 + j) * np1;
            step = 1;
        } else if (d == 1) {
            base = long(j) * np1 * np1 + i;
            step = np1;
        } else {
            base = long(i) * np1 + j;
            step = long(np1) * np1;
        }
        // Pairs only: an unpaired last sample (bad input) opens no interval.
        for (uint32_t p = first; p + 1 < end; p += 2) {
            const float lo = ceilf(fabsf(depth[p]) / L);
            const float hi = truncf(fabsf(depth[p + 1]) / L);
            if (!(lo <= hi)) continue;  // thinner than a cell, or not a number
            // Clamped to the grid so that depths beyond it (bad input) write nowhere else.
            const int qlo = lo > 0.0f ? (lo <= float(n) ? int(lo) : n + 1) : 0;
            const int qhi = hi < float(n) ? (hi >= 0.0f ? int(hi) : -1) : n;
            for (int q = qlo; q <= qhi; ++q) nodeInside[base + q * step] = 1;
        }
    }
};

// Zeroes node row r (n+1 bytes) of the node states.
struct krTORVContouring_clearNodes {
    uint8_t* nodeInside;
    int rowLength;
    TORV_HD void operator()(int r) const {
        uint8_t* row = nodeInside + size_t(r) * size_t(rowLength);
        for (int i = 0; i < rowLength; ++i) row[i] = 0;
    }
};

namespace contouring {

uint8_t* allocNodeStates(int n) {
    uint8_t* nodeInside = dev::allocArray<uint8_t>(size_t(n + 1) * size_t(n + 1) * size_t(n + 1));
    dev::launch(krTORVContouring_clearNodes{nodeInside, n + 1}, (n + 1) * (n + 1));
    return nodeInside;
}

int rayStride(int res, int n) {
    const int s = int(ceilf(float(res) / float(n)));
    return s < 1 ? 1 : s;
}

void voteNodes(const TORVcudaSolid& solid, int n, int s, uint8_t* nodeInside) {
    if (solid.res <= 0) return;
    const int pairs = (n + 1) * (n + 1);
    const uint32_t marker = uint32_t(pairs) + 100u;
    uint32_t* rayList = dev::allocArray<uint32_t>(pairs);
    uint32_t* marked = dev::allocArray<uint32_t>(pairs);
    for (int d = 0; d < 3; ++d) {
        dev::launch(krTORVContouring_initCompactIndexRays{marked, n, solid.indexArray[d], solid.res, s, marker},
                    pairs);
        const int m = int(dev::compactNotEqual(marked, pairs, rayList, marker));
        dev::launch(krTORVContouring_votingGridNodes{rayList, n, m, solid.indexArray[d], solid.res, s,
                                                     solid.sampleDepthArray[d], nodeInside, solid.gridWidth, d},
                    m);
    }
    dev::deviceFree(marked);
    dev::deviceFree(rayList);
}

}  // namespace contouring
}  // namespace dense_reference
}  // namespace torv

// ---- contour_cells ----
// Boundary-cell stage: the cells whose corners disagree, in ascending cell
// number, collected pass by pass over slabs of z-layers.


namespace torv {
namespace dense_reference {

// Cells are examined in segments of kSegment cells along x: a first pass marks the
// segments holding a boundary cell, and only those get per-cell entries, so the
// compaction reads a few entries per boundary cell instead of one per grid cell.
constexpr int kSegment = 32;

// Whether cells x0..x1-1 of the row with node rows a (y, z), b (y+1, z), c (y, z+1),
// d (y+1, z+1) hold a cell whose corners disagree. States are 0 or 1, so the eight
// corners agree exactly when their "or" equals their "and".
TORV_HD inline bool segmentHasBoundary(const uint8_t* __restrict__ a, const uint8_t* __restrict__ b,
                                       const uint8_t* __restrict__ c, const uint8_t* __restrict__ d, int x0, int x1) {
    uint32_t differ = 0;
    for (int x = x0; x < x1; ++x) {
        const uint32_t any = uint32_t(a[x] | a[x + 1] | b[x] | b[x + 1] | c[x] | c[x + 1] | d[x] | d[x + 1]);
        const uint32_t all = uint32_t(a[x] & a[x + 1] & b[x] & b[x + 1] & c[x] & c[x + 1] & d[x] & d[x + 1]);
        differ |= any ^ all;
    }
    return differ != 0;
}

// Segment s of the pass (row s / segmentsPerRow, that is y and z, and its place in the row)
// and the node rows around it.
struct SegmentGeometry {
    const uint8_t *a, *b, *c, *d;
    int x0, x1;
    uint32_t firstCell;  // cell number of (0, y, z)
    TORV_HD SegmentGeometry(const uint8_t* nodeInside, int n, int z0, int segmentsPerRow, uint32_t s) {
        const uint32_t row = s / uint32_t(segmentsPerRow);
        const int z = z0 + int(row / uint32_t(n)), y = int(row % uint32_t(n));
        const size_t np1 = size_t(n) + 1;
        a = nodeInside + (size_t(z) * np1 + size_t(y)) * np1;
        b = a + np1;
        c = a + np1 * np1;
        d = c + np1;
        x0 = int(s % uint32_t(segmentsPerRow)) * kSegment;
        x1 = x0 + kSegment < n ? x0 + kSegment : n;
        firstCell = (uint32_t(z) * uint32_t(n) + uint32_t(y)) * uint32_t(n);
    }
};

// Entry s becomes s when segment s of the pass holds a boundary cell, the marker otherwise.
struct krTORVContouring_markBndSegments {
    uint32_t* segments;
    const uint8_t* nodeInside;
    int n;
    int z0;
    int segmentsPerRow;
    uint32_t marker;
    TORV_HD void operator()(int s) const {
        const SegmentGeometry g(nodeInside, n, z0, segmentsPerRow, uint32_t(s));
        segments[s] = segmentHasBoundary(g.a, g.b, g.c, g.d, g.x0, g.x1) ? uint32_t(s) : marker;
    }
};

// For the k-th marked segment, entries kSegment*k + i become the cell numbers of its cells whose
// corners disagree, the marker for the others (and past the row's end).
struct krTORVContouring_constructBndCells {
    uint32_t* passBuffer;
    const uint32_t* segments;
    const uint8_t* nodeInside;
    int n;
    int z0;
    int segmentsPerRow;
    uint32_t marker;
    TORV_HD void operator()(int k) const {
        const SegmentGeometry g(nodeInside, n, z0, segmentsPerRow, segments[k]);
        const uint8_t* __restrict__ a = g.a;
        const uint8_t* __restrict__ b = g.b;
        const uint8_t* __restrict__ c = g.c;
        const uint8_t* __restrict__ d = g.d;
        uint32_t* __restrict__ out = passBuffer + size_t(k) * kSegment - size_t(g.x0);
        const uint32_t empty = marker;
        for (int x = g.x0; x < g.x1; ++x) {
            const uint32_t any = uint32_t(a[x] | a[x + 1] | b[x] | b[x + 1] | c[x] | c[x + 1] | d[x] | d[x + 1]);
            const uint32_t all = uint32_t(a[x] & a[x + 1] & b[x] & b[x + 1] & c[x] & c[x + 1] & d[x] & d[x + 1]);
            out[x] = any != all ? g.firstCell + uint32_t(x) : empty;
        }
        for (int x = g.x1; x < g.x0 + kSegment; ++x) out[x] = empty;
    }
};

// Entry i of a sorted candidate list stays when it is a genuine cell, differs from the
// entry before it and is a boundary cell; otherwise it becomes the marker.
struct krTORVContouring_keepBoundaryCandidates {
    uint32_t* kept;
    const uint32_t* candidates;
    const uint8_t* nodeInside;
    int n;
    uint32_t marker;
    TORV_HD void operator()(int i) const {
        const uint32_t N = candidates[i];
        uint32_t out = marker;
        if (N != marker && (i == 0 || candidates[i - 1] != N)) {
            const uint32_t nn = uint32_t(n) * uint32_t(n);
            const size_t np1 = size_t(n) + 1;
            const uint8_t* a = nodeInside + (size_t(N / nn) * np1 + (N % nn) / uint32_t(n)) * np1 + N % uint32_t(n);
            const uint8_t* c = a + np1 * np1;
            const uint8_t v = a[0];
            if (a[1] != v || a[np1] != v || a[np1 + 1] != v || c[0] != v || c[1] != v || c[np1] != v ||
                c[np1 + 1] != v)
                out = N;
        }
        kept[i] = out;
    }
};

// The eight cells around each flipped node, as candidates (the marker where a cell would leave the grid).
struct krTORVContouring_cellsAroundNodes {
    uint32_t* candidates;
    const uint32_t* nodes;
    int n;
    uint32_t marker;
    TORV_HD void operator()(int i) const {
        const uint32_t np1 = uint32_t(n) + 1, node = nodes[i];
        const int x = int(node % np1), y = int((node / np1) % np1), z = int(node / (np1 * np1));
        for (int k = 0; k < 8; ++k) {
            const int cx = x - 1 + (k & 1), cy = y - 1 + ((k >> 1) & 1), cz = z - 1 + (k >> 2);
            const bool inGrid = cx >= 0 && cy >= 0 && cz >= 0 && cx < n && cy < n && cz < n;
            candidates[8 * size_t(i) + k] =
                inGrid ? (uint32_t(cz) * uint32_t(n) + uint32_t(cy)) * uint32_t(n) + uint32_t(cx) : marker;
        }
    }
};

// Low faces of a boundary cell whose corner nodes alternate (two diagonal nodes inside,
// the other two outside): one vertex per cell would join the four quads around such a
// face along one edge. The entry for face a becomes the number of one of its outside
// nodes, off the grid's border, which turns inside; the marker when the face is fine.
struct krTORVContouring_markAmbiguousFaces {
    uint32_t* flips;  // 3 entries per boundary cell
    const uint32_t* boundaryCells;
    const uint8_t* nodeInside;
    int n;
    uint32_t marker;
    // As the library's since: with the solid's rays, the corner nearest a sample on its rays
    // turns (an inside one is entered in flipsOut instead).
    uint32_t* flipsOut;
    const TORVcudaSolid* solid;
    int s;
    TORV_HD float surfaceDistance(long node) const {
        const long np1 = n + 1;
        const int p[3] = {int(node % np1), int((node / np1) % np1), int(node / (np1 * np1))};
        const float L = float(s) * solid->gridWidth;
        float best = 1e30f;
        for (int d = 0; d < 3; ++d) {
            const long col = long(p[(d + 1) % 3]) * s, row = long(p[(d + 2) % 3]) * s;
            if (col >= solid->res || row >= solid->res) continue;
            const long k = row * solid->res + col;
            for (uint32_t q = solid->indexArray[d][k]; q < solid->indexArray[d][k + 1]; ++q)
                best = fminf(best, fabsf(fabsf(solid->sampleDepthArray[d][q]) - float(p[d]) * L));
        }
        return best / L;
    }
    TORV_HD void operator()(int p) const {
        const uint32_t N = boundaryCells[p];
        int cell[3];
        contouring::cellCoordinates(N, n, cell);
        const long np1 = n + 1;
        const long stride[3] = {1, np1, np1 * np1};
        const long node0 = contouring::lowestNode(cell, n);
        for (int a = 0; a < 3; ++a) {
            flips[3 * size_t(p) + a] = marker;
            if (solid) flipsOut[3 * size_t(p) + a] = marker;
            const int u = (a + 1) % 3, v = (a + 2) % 3;
            const long c00 = node0, c10 = node0 + stride[u], c11 = c10 + stride[v], c01 = node0 + stride[v];
            const uint8_t s00 = nodeInside[c00], s10 = nodeInside[c10];
            if (s00 == s10 || nodeInside[c11] != s00 || nodeInside[c01] != s10) continue;
            // The outside pair: (c00, c11) or (c10, c01); take the first unless it lies on the border.
            long first = s00 ? c10 : c00, second = s00 ? c01 : c11;
            int fi[3] = {cell[0], cell[1], cell[2]};
            if (s00) fi[u] += 1;
            bool border = false;
            for (int k = 0; k < 3; ++k) border = border || fi[k] == 0 || fi[k] == n;
            if (solid) {
                const long corners[4] = {first, second, s00 ? c00 : c10, s00 ? c11 : c01};
                float best = 1e30f;
                int pick = -1;
                for (int i = 0; i < 4; ++i) {
                    const long q[3] = {corners[i] % np1, (corners[i] / np1) % np1, corners[i] / (np1 * np1)};
                    bool onBorder = false;
                    for (int k = 0; k < 3; ++k) onBorder = onBorder || q[k] == 0 || q[k] == n;
                    if (onBorder) continue;
                    const float dist = surfaceDistance(corners[i]);
                    if (dist < best) best = dist, pick = i;
                }
                if (pick >= 2) {
                    flipsOut[3 * size_t(p) + a] = uint32_t(corners[pick]);
                    continue;
                }
                if (pick >= 0) {
                    flips[3 * size_t(p) + a] = uint32_t(corners[pick]);
                    continue;
                }
            }
            flips[3 * size_t(p) + a] = uint32_t(border ? second : first);
        }
    }
};

// The number of entries of the ascending list x (n entries) below v.
TORV_HD inline size_t countBelow(const uint32_t* x, size_t n, uint32_t v) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (x[mid] < v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Entry i keeps cell list[i] unless it is one of the sorted candidates (the
// marker then).
struct krTORVContouring_dropListedCells {
    uint32_t* kept;
    const uint32_t* list;
    const uint32_t* sorted;
    size_t sortedCount;
    uint32_t marker;
    TORV_HD void operator()(int i) const {
        const uint32_t N = list[i];
        const size_t at = countBelow(sorted, sortedCount, N);
        kept[i] = at < sortedCount && sorted[at] == N ? marker : N;
    }
};

// The merge of two sorted lists with no cell in common: item i < na places
// a[i] after the entries of b below it, item na + j places b[j] after the
// entries of a below it.
struct krTORVContouring_mergeSortedCells {
    uint32_t* out;
    const uint32_t* a;
    size_t na;
    const uint32_t* b;
    size_t nb;
    TORV_HD void operator()(int item) const {
        const size_t i = size_t(item);
        if (i < na)
            out[i + countBelow(b, nb, a[i])] = a[i];
        else
            out[(i - na) + countBelow(a, na, b[i - na])] = b[i - na];
    }
};

struct krTORVContouring_setNodesInside {
    const uint32_t* nodes;
    uint8_t* nodeInside;
    size_t firstOutside;  // the later nodes of the list turn outside
    TORV_HD void operator()(int i) const { nodeInside[nodes[i]] = size_t(i) < firstOutside ? 1 : 0; }
};

namespace contouring {

int resolveAmbiguousFaces(uint8_t* nodeInside, int n, BoundaryCells& bc, int maxRounds, const TORVcudaSolid* solid,
                          int s) {
    int rounds = 0;
    const uint32_t marker = 0xFFFFFFFFu;  // above every node and cell number
    // The cells whose faces may alternate: all of them at first, then only the
    // boundary cells around the nodes turned in the round before (no other
    // cell has a corner that changed).
    uint32_t* scan = bc.cells;
    size_t scanCount = bc.count;
    uint32_t* scanOwned = nullptr;
    while (bc.ok && bc.count > 0 && scanCount > 0 && rounds < maxRounds) {
        const size_t entries = 3 * scanCount;
        const bool byRays = solid && solid->res > 0 && 2 * rounds < maxRounds;
        uint32_t* marked = dev::allocArray<uint32_t>(entries);
        uint32_t* markedOut = byRays ? dev::allocArray<uint32_t>(entries) : nullptr;
        uint32_t* flips = dev::allocArray<uint32_t>(entries);
        dev::launch(krTORVContouring_markAmbiguousFaces{marked, scan, nodeInside, n, marker, markedOut,
                                                        byRays ? solid : nullptr, s},
                    int(scanCount));
        const size_t turnedIn = dev::compactNotEqual(marked, entries, flips, marker);
        const size_t m = turnedIn + (byRays ? dev::compactNotEqual(markedOut, entries, flips + turnedIn, marker) : 0);
        dev::deviceFree(markedOut);
        dev::deviceFree(marked);
        if (m == 0) {
            dev::deviceFree(flips);
            break;
        }
        ++rounds;
        dev::launch(krTORVContouring_setNodesInside{flips, nodeInside, turnedIn}, int(m));
        // Only cells around a flipped node can change: those cells, sorted, are
        // dropped from the list and put back where their corners still disagree.
        const size_t around = 8 * m;
        uint32_t* candidates = dev::allocArray<uint32_t>(around);
        uint32_t* order = dev::allocZeroed<uint32_t>(around);
        dev::launch(krTORVContouring_cellsAroundNodes{candidates, flips, n, marker}, int(m));
        dev::deviceFree(flips);
        dev::sortByKey(candidates, order, around);
        dev::deviceFree(order);
        uint32_t* kept = dev::allocArray<uint32_t>(around + bc.count);
        dev::launch(krTORVContouring_keepBoundaryCandidates{kept, candidates, nodeInside, n, marker}, int(around));
        uint32_t* added = dev::allocArray<uint32_t>(around);
        const size_t addedCount = dev::compactNotEqual(kept, around, added, marker);
        dev::launch(krTORVContouring_dropListedCells{kept, bc.cells, candidates, around, marker}, int(bc.count));
        uint32_t* rest = dev::allocArray<uint32_t>(bc.count);
        const size_t restCount = dev::compactNotEqual(kept, bc.count, rest, marker);
        dev::deviceFree(kept);
        dev::deviceFree(candidates);
        const size_t total = restCount + addedCount;
        if (bc.capacity < total) {
            dev::deviceFree(bc.cells);
            bc.cells = dev::allocArray<uint32_t>(total);
            bc.capacity = total;
        }
        dev::launch(krTORVContouring_mergeSortedCells{bc.cells, rest, restCount, added, addedCount},
                    int(total));
        bc.count = total;
        dev::deviceFree(rest);
        dev::deviceFree(scanOwned);
        scanOwned = added;
        scan = added;
        scanCount = addedCount;
        if (bc.count > kMaxBoundaryCells) {
            torv::message(torv::kError, "TORVContouring: more than %zu boundary cells, contouring stopped\n", kMaxBoundaryCells);
            dev::deviceFree(bc.cells);
            bc = BoundaryCells{};
            bc.ok = false;
        }
    }
    dev::deviceFree(scanOwned);
    return rounds;
}

BoundaryCells findBoundaryCells(const uint8_t* nodeInside, int n, size_t initialCapacity, size_t maxCount) {
    BoundaryCells out;
    if (n < 1) return out;
    const int nn = n * n;
    const int P = kPassEntries / nn;  // at least 6 z-layers for n up to 1289
    const int segmentsPerRow = (n + kSegment - 1) / kSegment;
    const size_t passSegments = size_t(n) * size_t(P < n ? P : n) * size_t(segmentsPerRow);
    const uint32_t marker = uint32_t(nn) * uint32_t(n) + 1000u;  // above every cell and segment number
    uint32_t* marked = dev::allocArray<uint32_t>(passSegments);
    uint32_t* segments = dev::allocArray<uint32_t>(passSegments);
    uint32_t* cells = nullptr;  // per-cell entries of the marked segments, grown as needed
    uint32_t* kept = nullptr;
    size_t cellRoom = 0;
    out.capacity = initialCapacity > 0 ? initialCapacity : 1;
    out.cells = dev::allocArray<uint32_t>(out.capacity);
    for (int z0 = 0; z0 < n; z0 += P) {
        const int layers = P < n - z0 ? P : n - z0;
        const int items = n * layers * segmentsPerRow;
        dev::launch(krTORVContouring_markBndSegments{marked, nodeInside, n, z0, segmentsPerRow, marker}, items);
        const size_t ms = dev::compactNotEqual(marked, size_t(items), segments, marker);
        if (ms == 0) continue;
        if (ms * kSegment > cellRoom) {
            dev::deviceFree(cells);
            dev::deviceFree(kept);
            cellRoom = ms * kSegment;
            cells = dev::allocArray<uint32_t>(cellRoom);
            kept = dev::allocArray<uint32_t>(cellRoom);
        }
        dev::launch(krTORVContouring_constructBndCells{cells, segments, nodeInside, n, z0, segmentsPerRow, marker},
                    int(ms));
        const size_t m = dev::compactNotEqual(cells, ms * kSegment, kept, marker);
        if (out.count + m > maxCount) {
            torv::message(torv::kError, "TORVContouring: more than %zu boundary cells, contouring stopped\n", maxCount);
            dev::deviceFree(out.cells);
            out = BoundaryCells{};
            out.ok = false;
            break;
        }
        if (out.count + m > out.capacity) {
            // Grow instead of writing past the end; doubling keeps the copies linear overall.
            size_t grown = out.capacity * 2;
            if (grown < out.count + m) grown = out.count + m;
            uint32_t* bigger = dev::allocArray<uint32_t>(grown);
            dev::copyDeviceToDevice(bigger, out.cells, out.count * sizeof(uint32_t));
            dev::deviceFree(out.cells);
            out.cells = bigger;
            out.capacity = grown;
        }
        dev::copyDeviceToDevice(out.cells + out.count, kept, m * sizeof(uint32_t));
        out.count += m;
    }
    dev::deviceFree(kept);
    dev::deviceFree(cells);
    dev::deviceFree(segments);
    dev::deviceFree(marked);
    return out;
}

}  // namespace contouring
}  // namespace dense_reference
}  // namespace torv

// ---- contour_vertices ----
// Vertex stage: one vertex per boundary cell, the point that best fits the
// tangent planes of the samples in and around the cell (least squares about
// their mass point, weak directions of the fit discarded).


namespace torv {
namespace dense_reference {

// The corner at end t (0, 1) of cell edge e (as the library numbers them).
TORV_HD inline int cellEdgeCorner(int e, int t) {
    const int d = e >> 2;
    return (t << d) | ((e & 1) << ((d + 1) % 3)) | (((e >> 1) & 1) << ((d + 2) % 3));
}

struct krTORVContouring_constructVertexArray {
    const uint32_t* boundaryCells;
    uint32_t c;
    int n;
    int s;
    const uint32_t* index0;
    const float* nx0;
    const float* ny0;
    const float* depth0;
    const uint32_t* index1;
    const float* nx1;
    const float* ny1;
    const float* depth1;
    const uint32_t* index2;
    const float* nx2;
    const float* ny2;
    const float* depth2;
    float originX, originY, originZ, gridWidth;
    int res;
    float* cellVertices;
    bool confineToCells;
    const uint8_t* nodeInside;

    // Walks the samples of direction d inside the cell's window, calling f(point, sample position, ray):
    // the ray is its column and row past the window's first, 16 bits each. With grow > 0, on the
    // rays of the cells around it as well.
    template <class F>
    TORV_HD void forEachSample(int d, const int cell[3], int grow, const float lo[3], const float hi[3], F&& f) const {
        const uint32_t* index = d == 0 ? index0 : (d == 1 ? index1 : index2);
        const float* depth = d == 0 ? depth0 : (d == 1 ? depth1 : depth2);
        const int ca = colAxis(d), ra = rowAxis(d);
        const int colFirst = (cell[ca] - grow) * s, rowFirst = (cell[ra] - grow) * s, span = (1 + 2 * grow) * s;
        for (int col = colFirst < 0 ? 0 : colFirst; col <= colFirst + span; ++col) {
            if (col >= res) break;
            for (int row = rowFirst < 0 ? 0 : rowFirst; row <= rowFirst + span; ++row) {
                if (row >= res) break;
                const int k = row * res + col;
                for (uint32_t q = index[k], end = index[k + 1]; q < end; ++q) {
                    const float t = fabsf(depth[q]);
                    if (t > hi[d]) break;
                    if (t < lo[d]) continue;
                    float P[3];
                    P[d] = t;
                    P[ca] = float(col) * gridWidth;
                    P[ra] = float(row) * gridWidth;
                    f(P, q, uint32_t(col - colFirst) | (uint32_t(row - rowFirst) << 16));
                }
            }
        }
    }

    // A cached sample's position, from its ray (column and row past the window's first, 16 bits
    // each, as forEachSample gives it for the same grow): the same floats as forEachSample computes.
    TORV_HD void cachedSample(int d, const int cell[3], int grow, uint32_t ray, uint32_t q, float P[3]) const {
        const float* depth = d == 0 ? depth0 : (d == 1 ? depth1 : depth2);
        const int ca = colAxis(d), ra = rowAxis(d);
        P[d] = fabsf(depth[q]);
        P[ca] = float((cell[ca] - grow) * s + int(ray & 0xFFFFu)) * gridWidth;
        P[ra] = float((cell[ra] - grow) * s + int(ray >> 16)) * gridWidth;
    }

    TORV_HD void operator()(int p) const {
        const uint32_t N = boundaryCells[p];
        int cell[3];
        contouring::cellCoordinates(N, n, cell);
        const float eps = float(double(gridWidth) * 0.001);
        float lo[3], hi[3];  // the sample window, grid-local
        double centre[3];
        const double half = double(s) * (double(gridWidth) * 0.5);
        for (int a = 0; a < 3; ++a) centre[a] = double(float(double(s) * (double(gridWidth) * (cell[a] + 0.5))));

        // Mass point. The first kCache samples are kept for the second pass, which then
        // need not walk the rays again (same samples, same order): each as its number,
        // direction and ray, 9 bytes where its position would take 12 more (kernel stack).
        constexpr int kCache = 64;
        const int cacheable = 5 * s < 65536 ? kCache : 0;  // the widest window, grow 2
        uint32_t cachedQ[kCache];
        uint32_t cachedRay[kCache];
        uint8_t cachedD[kCache];
        int count = 0, grow = 0;
        float sum[3] = {0.0f, 0.0f, 0.0f};
        float sampleLo[3] = {INFINITY, INFINITY, INFINITY}, sampleHi[3] = {-INFINITY, -INFINITY, -INFINITY};
        // As the library's fit since: the planes of the samples facing against the way the cell's
        // crossing edges face (more than 120 degrees apart) are left out, unless every one does.
        const size_t np1 = size_t(n) + 1;
        uint32_t config = 0;
        for (int k = 0; k < 8; ++k)
            config |= uint32_t(nodeInside[(size_t(cell[2] + (k >> 2)) * np1 + size_t(cell[1] + ((k >> 1) & 1))) * np1 +
                                          size_t(cell[0] + (k & 1))] != 0)
                      << k;
        float facing[3] = {0.0f, 0.0f, 0.0f};
        for (int e = 0; e < 12; ++e) {
            const uint32_t low = (config >> cellEdgeCorner(e, 0)) & 1u;
            if (low != ((config >> cellEdgeCorner(e, 1)) & 1u)) facing[e >> 2] += low ? 1.0f : -1.0f;
        }
        const float facingLength = sqrtf(facing[0] * facing[0] + facing[1] * facing[1] + facing[2] * facing[2]);
        if (facingLength > 0.0f)
            for (float& f : facing) f /= facingLength;
        bool strict = true;
        auto keeps = [&](int d, uint32_t q) {
            if (!strict) return true;
            const float* nxs = d == 0 ? nx0 : (d == 1 ? nx1 : nx2);
            const float* nys = d == 0 ? ny0 : (d == 1 ? ny1 : ny2);
            const float* depth = d == 0 ? depth0 : (d == 1 ? depth1 : depth2);
            const float nz = decodeNz(nxs[q], nys[q], depth[q]);
            return !(facing[0] * nxs[q] + facing[1] * nys[q] + facing[2] * nz < -0.5f);
        };
        // As the library's fit since: a cell without samples of its own fits those around it.
        for (; grow < 2 && count == 0; ++grow) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = float((cell[a] - grow) * s) * gridWidth - eps;
                hi[a] = float((cell[a] + 1 + grow) * s) * gridWidth + eps;
            }
            for (int d = 0; d < 3; ++d)
                forEachSample(d, cell, grow, lo, hi, [&](const float P[3], uint32_t q, uint32_t ray) {
                    for (int a = 0; a < 3; ++a) {
                        sampleLo[a] = fminf(sampleLo[a], P[a]);
                        sampleHi[a] = fmaxf(sampleHi[a], P[a]);
                    }
                    sum[0] += P[0];
                    sum[1] += P[1];
                    sum[2] += P[2];
                    if (count < cacheable) {
                        cachedQ[count] = q;
                        cachedRay[count] = ray;
                        cachedD[count] = uint8_t(d);
                    }
                    ++count;
                });
        }
        --grow;
        float point[3];
        if (count == 0) {
            for (int a = 0; a < 3; ++a) point[a] = float(centre[a]);
        } else {
            const float m[3] = {sum[0] / float(count), sum[1] / float(count), sum[2] / float(count)};
            for (int a = 0; a < 3; ++a) point[a] = m[a];
            // Least squares over the tangent planes, relative to m.
            float xx, xy, xz, yy, yz, zz, r[3], ns[3];
            int planes = 0;
            auto add = [&](int d, const float P[3], uint32_t q) {
                if (!keeps(d, q)) return;
                ++planes;
                const float* nxs = d == 0 ? nx0 : (d == 1 ? nx1 : nx2);
                const float* nys = d == 0 ? ny0 : (d == 1 ? ny1 : ny2);
                const float* depth = d == 0 ? depth0 : (d == 1 ? depth1 : depth2);
                const float nx = nxs[q], ny = nys[q];
                const float nz = decodeNz(nx, ny, depth[q]);
                const float b = nx * (P[0] - m[0]) + ny * (P[1] - m[1]) + nz * (P[2] - m[2]);
                xx += nx * nx;
                xy += nx * ny;
                xz += nx * nz;
                yy += ny * ny;
                yz += ny * nz;
                zz += nz * nz;
                r[0] += b * nx;
                r[1] += b * ny;
                r[2] += b * nz;
                ns[0] += nx;
                ns[1] += ny;
                ns[2] += nz;
            };
            for (int round = 0; round < 2 && planes == 0; ++round) {
                strict = round == 0;
                xx = xy = xz = yy = yz = zz = 0.0f;
                for (int a = 0; a < 3; ++a) r[a] = ns[a] = 0.0f;
                if (count <= cacheable) {
                    for (int i = 0; i < count; ++i) {
                        float P[3];
                        cachedSample(cachedD[i], cell, grow, cachedRay[i], cachedQ[i], P);
                        add(cachedD[i], P, cachedQ[i]);
                    }
                } else {
                    for (int d = 0; d < 3; ++d)
                        forEachSample(d, cell, grow, lo, hi, [&](const float P[3], uint32_t q, uint32_t) { add(d, P, q); });
                }
            }
            const float A[3][3] = {{xx, xy, xz}, {xy, yy, yz}, {xz, yz, zz}};
            float w[3];
            if (planesStep(A, r, ns, w)) {
                float f = 1.0f;
                if (confineToCells) {
                    // Shorten the step so the point stays within the exact cell faces.
                    for (int a = 0; a < 3; ++a) {
                        if (!(fabsf(w[a]) > 1e-5f)) continue;
                        const double face = centre[a] + half;
                        if (double(m[a] + f * w[a]) > face) f = float((face - m[a]) / w[a]);
                    }
                    for (int a = 0; a < 3; ++a) {
                        if (!(fabsf(w[a]) > 1e-5f)) continue;
                        const double face = centre[a] - half;
                        if (double(m[a] + f * w[a]) < face) f = float((face - m[a]) / w[a]);
                    }
                }
                for (int a = 0; a < 3; ++a) point[a] = m[a] + f * w[a];
                // As the library's fit since: a free fit within one cell of its samples' box.
                if (!confineToCells)
                    for (int a = 0; a < 3; ++a)
                        point[a] = fminf(fmaxf(point[a], sampleLo[a] - float(s) * gridWidth),
                                         sampleHi[a] + float(s) * gridWidth);
            }
        }
        if (confineToCells && grow > 0)
            for (int a = 0; a < 3; ++a)
                point[a] = float(fmin(fmax(double(point[a]), centre[a] - half), centre[a] + half));
        cellVertices[3 * p] = point[0] + originX;
        cellVertices[3 * p + 1] = point[1] + originY;
        cellVertices[3 * p + 2] = point[2] + originZ;
    }
};

namespace contouring {

float* fitCellVertices(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const uint8_t* nodeInside,
                       int n, int s, bool confineToCells) {
    float* vertices = dev::allocArray<float>(3 * size_t(c) + 1);
    const TORVcudaSolid& o = solid;
    dev::launch(krTORVContouring_constructVertexArray{
                    boundaryCells, c, n, s, o.indexArray[0], o.sampleNxArray[0], o.sampleNyArray[0],
                    o.sampleDepthArray[0], o.indexArray[1], o.sampleNxArray[1], o.sampleNyArray[1],
                    o.sampleDepthArray[1], o.indexArray[2], o.sampleNxArray[2], o.sampleNyArray[2],
                    o.sampleDepthArray[2], o.origin[0], o.origin[1], o.origin[2], o.gridWidth, o.res, vertices,
                    confineToCells, nodeInside},
                int(c));
    return vertices;
}

}  // namespace contouring
}  // namespace dense_reference
}  // namespace torv

// ---- contour_faces ----
// Face stage: every crossing edge becomes the quad of the four cells around
// it, oriented out of the solid and emitted as two triangles, or as a fan of
// four around a new vertex on the edge when the quad folds over the edge.

namespace torv {
namespace dense_reference {

namespace {

// Position of key in cells[lo, hi) (ascending), or -1 when it is not there.
TORV_HD inline long findCell(const uint32_t* cells, uint32_t lo, uint32_t hi, uint32_t key) {
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t v = cells[mid];
        if (v == key) return long(mid);
        if (v < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

struct Vec3 {
    float x, y, z;
};
TORV_HD inline Vec3 sub(Vec3 a, Vec3 b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
TORV_HD inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
TORV_HD inline Vec3 cross(Vec3 a, Vec3 b) {
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
TORV_HD inline float dist2(Vec3 a, Vec3 b) {
    Vec3 d = sub(a, b);
    return dot(d, d);
}

}  // namespace

struct krTORVContouring_constructFaceArray {
    const uint32_t* boundaryCells;
    uint32_t c;
    const uint8_t* nodeInside;
    int n;
    int s;
    int dir;
    uint32_t* faceSlots;
    uint32_t marker;
    const float* cellVertices;
    float originX, originY, originZ, gridWidth;
    float* edgeVertices;
    uint32_t* edgeVertexCount;
    bool confineToCells;
    uint32_t edgeCapacity;  // vertices edgeVertices has room for; later appends are counted, not written
    uint32_t slotBase;      // faceSlots holds the slots of cells slotBase onwards (launches by chunks)

    TORV_HD Vec3 vertex(uint32_t w) const {
        const float* v = cellVertices + 3 * size_t(w - 1);
        return Vec3{v[0], v[1], v[2]};
    }

    TORV_HD void operator()(int p) const {
        uint32_t* slot = faceSlots + 16 * size_t(uint32_t(p) - slotBase);
        for (int k = 0; k < 16; ++k) slot[k] = marker;
        const uint32_t N = boundaryCells[p];
        int cell[3];
        contouring::cellCoordinates(N, n, cell);
        const long np1 = n + 1;
        const long stride[3] = {1, np1, np1 * np1};
        const long node0 = contouring::lowestNode(cell, n);
        const uint8_t in0 = nodeInside[node0], in1 = nodeInside[node0 + stride[dir]];
        if (in0 == in1) return;

        // The quad q0..q3, counter-clockwise seen from the outside node.
        const int a = colAxis(dir), b = rowAxis(dir);
        int step[4][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        if (in0) {
            step[1][a] = -1;
            step[2][a] = -1;
            step[2][b] = -1;
            step[3][b] = -1;
        } else {
            step[1][b] = -1;
            step[2][a] = -1;
            step[2][b] = -1;
            step[3][a] = -1;
        }
        uint32_t q[4];
        q[0] = uint32_t(p) + 1;
        for (int k = 1; k < 4; ++k) {
            const int x = cell[0] + step[k][0], y = cell[1] + step[k][1], z = cell[2] + step[k][2];
            if (x < 0 || y < 0 || z < 0) return;  // the edge lies on a low grid face: no quad
            // The list ascends strictly, so a key below N lies at most N - key places before p.
            const uint32_t key = (uint32_t(z) * uint32_t(n) + uint32_t(y)) * uint32_t(n) + uint32_t(x);
            const uint32_t back = N - key;
            const long pos = findCell(boundaryCells, uint32_t(p) > back ? uint32_t(p) - back : 0u, uint32_t(p), key);
            if (pos < 0) return;
            q[k] = uint32_t(pos) + 1;
        }
        const Vec3 Q[4] = {vertex(q[0]), vertex(q[1]), vertex(q[2]), vertex(q[3])};
        const float cellSize = float(s) * gridWidth;
        const Vec3 P0{originX + float(cell[0]) * cellSize, originY + float(cell[1]) * cellSize,
                      originZ + float(cell[2]) * cellSize};
        Vec3 P1 = P0;
        if (dir == 0) P1.x = originX + float(cell[0] + 1) * cellSize;
        if (dir == 1) P1.y = originY + float(cell[1] + 1) * cellSize;
        if (dir == 2) P1.z = originZ + float(cell[2] + 1) * cellSize;
        const Vec3 Pin = in0 ? P0 : P1, Pout = in0 ? P1 : P0;

        int failing = 0, failed = 0;
        if (confineToCells) {
            for (int i = 0; i < 4; ++i) {
                const Vec3 Qi = Q[i], Qp = Q[(i + 3) & 3], Qn = Q[(i + 1) & 3];
                const float dOut = dot(sub(Qi, Pout), cross(sub(Qp, Pout), sub(Qn, Pout)));
                const float dIn = dot(sub(Qi, Pin), cross(sub(Qp, Pin), sub(Qn, Pin)));
                if (!(dOut >= 0.0f && dIn <= 0.0f)) {
                    ++failing;
                    failed = i;
                }
            }
        }

        uint32_t tri[4][3];
        int count;
        if (failing == 0) {
            count = 2;
            if (dist2(Q[0], Q[2]) < dist2(Q[1], Q[3])) {
                tri[0][0] = q[0], tri[0][1] = q[1], tri[0][2] = q[2];
                tri[1][0] = q[0], tri[1][1] = q[2], tri[1][2] = q[3];
            } else {
                tri[0][0] = q[0], tri[0][1] = q[1], tri[0][2] = q[3];
                tri[1][0] = q[1], tri[1][1] = q[2], tri[1][2] = q[3];
            }
        } else if (failing == 1) {
            count = 2;
            const int i = failed;
            tri[0][0] = q[i], tri[0][1] = q[(i + 1) & 3], tri[0][2] = q[(i + 2) & 3];
            tri[1][0] = q[i], tri[1][1] = q[(i + 2) & 3], tri[1][2] = q[(i + 3) & 3];
        } else {
            // Fan around the point of the crossing edge nearest to the quad's centroid.
            count = 4;
            Vec3 M{0.0f, 0.0f, 0.0f};
            for (int k = 0; k < 4; ++k) {
                M.x += Q[k].x;
                M.y += Q[k].y;
                M.z += Q[k].z;
            }
            M.x *= 0.25f;
            M.y *= 0.25f;
            M.z *= 0.25f;
            const float sign = in0 ? 1.0f : -1.0f;  // u points from Pin toward Pout
            const float m = dir == 0 ? M.x - Pin.x : (dir == 1 ? M.y - Pin.y : M.z - Pin.z);
            float t = m * sign;
            if (t < 0.0f) t = 0.0f;
            if (t > cellSize) t = cellSize;
            Vec3 G = Pin;
            if (dir == 0) G.x = Pin.x + t * sign;
            if (dir == 1) G.y = Pin.y + t * sign;
            if (dir == 2) G.z = Pin.z + t * sign;
            const uint32_t e = dev::atomicAddU32(edgeVertexCount, 1u);
            if (e < edgeCapacity) {
                edgeVertices[3 * size_t(e)] = G.x;
                edgeVertices[3 * size_t(e) + 1] = G.y;
                edgeVertices[3 * size_t(e) + 2] = G.z;
            }
            const uint32_t g = c + e + 1;
            for (int k = 0; k < 4; ++k) {
                tri[k][0] = g;
                tri[k][1] = q[k];
                tri[k][2] = q[(k + 1) & 3];
            }
        }
        for (int k = 0; k < count; ++k) {
            slot[4 * k] = tri[k][0];
            slot[4 * k + 1] = tri[k][1];
            slot[4 * k + 2] = tri[k][2];
            slot[4 * k + 3] = 0;
        }
    }
};

namespace contouring {

void Faces::release() {
    for (int d = 0; d < 3; ++d) {
        dev::deviceFree(tris[d]);
        tris[d] = nullptr;
        triCount[d] = 0;
    }
    dev::deviceFree(edgeVertices);
    edgeVertices = nullptr;
    edgeCount = 0;
}

Faces buildFaces(const TORVcudaSolid& solid, const uint32_t* boundaryCells, uint32_t c, const uint8_t* nodeInside,
                 int n, int s, const float* cellVertices, bool confineToCells, uint32_t initialEdgeCapacity) {
    Faces out;
    if (c == 0) return out;
    // Above every vertex number: c cell vertices and at most 3c edge vertices (one per cell and direction).
    const uint32_t marker = 0xFFFFFFFFu;
    uint32_t capacity = initialEdgeCapacity == 0xFFFFFFFFu ? c : initialEdgeCapacity;
    float* edgeVertices = dev::allocArray<float>(3 * size_t(capacity) + 1);
    uint32_t* edgeCount = dev::allocZeroed<uint32_t>(1);
    // The cells go through the kernel in chunks, so the slots need not be held for all c at once.
    const uint32_t chunk = c < kFaceChunk ? c : kFaceChunk;
    uint32_t* faceSlots = dev::allocArray<uint32_t>(16 * size_t(chunk));
    uint32_t* packed = dev::allocArray<uint32_t>(16 * size_t(chunk));
    uint32_t before = 0;
    for (int dir = 0; dir < 3; ++dir) {
        uint32_t* tris = nullptr;  // this direction's triangles so far, grown by doubling
        size_t count = 0, room = 0;
        for (uint32_t first = 0; first < c; first += chunk) {
            const uint32_t end = c - first < chunk ? c : first + chunk;
            for (;;) {
                dev::launch(krTORVContouring_constructFaceArray{boundaryCells, c, nodeInside, n, s, dir, faceSlots,
                                                                marker, cellVertices, solid.origin[0], solid.origin[1],
                                                                solid.origin[2], solid.gridWidth, edgeVertices,
                                                                edgeCount, confineToCells, capacity, first},
                            int(first), int(end));
                const uint32_t after = dev::readOne(edgeCount);
                if (after <= capacity) {
                    before = after;
                    break;
                }
                // Not all edge vertices of this chunk fitted: grow, forget the chunk's, run it again.
                float* bigger = dev::allocArray<float>(3 * size_t(after) + 1);
                if (before > 0) dev::copyDeviceToDevice(bigger, edgeVertices, 3 * size_t(before) * sizeof(float));
                dev::deviceFree(edgeVertices);
                edgeVertices = bigger;
                capacity = after;
                dev::writeOne(edgeCount, before);
            }
            const size_t kept = dev::compactNotEqual(faceSlots, 16 * size_t(end - first), packed, marker) / 4;
            if (kept == 0) continue;
            if (count + kept > room) {
                size_t grown = room * 2 > count + kept ? room * 2 : count + kept;
                uint32_t* bigger = dev::allocArray<uint32_t>(4 * grown);
                if (count > 0) dev::copyDeviceToDevice(bigger, tris, 16 * count);
                dev::deviceFree(tris);
                tris = bigger;
                room = grown;
            }
            dev::copyDeviceToDevice(tris + 4 * count, packed, 16 * kept);
            count += kept;
        }
        out.triCount[dir] = count;
        if (count > 0 && count == room) {
            out.tris[dir] = tris;
        } else if (count > 0) {
            out.tris[dir] = dev::allocArray<uint32_t>(4 * count);
            dev::copyDeviceToDevice(out.tris[dir], tris, 16 * count);
            dev::deviceFree(tris);
        }
    }
    dev::deviceFree(packed);
    dev::deviceFree(faceSlots);
    dev::deviceFree(edgeCount);
    out.edgeCount = before;
    if (before > 0) {
        out.edgeVertices = edgeVertices;
    } else {
        dev::deviceFree(edgeVertices);
    }
    return out;
}

}  // namespace contouring
}  // namespace dense_reference
}  // namespace torv

// ---- contour_call ----
namespace torv {
namespace dense_reference {

// Where triangle t of the concatenated directions finds its three vertex numbers.
struct TriangleSource {
    const uint32_t* tris0;
    const uint32_t* tris1;
    const uint32_t* tris2;
    uint32_t count0, count1;  // triangles of directions 0 and 1
    const float* cellVertices;
    const float* edgeVertices;
    uint32_t c;
    TORV_HD const uint32_t* triangle(uint32_t t) const {
        return t < count0 ? tris0 + 4 * size_t(t)
                          : (t < count0 + count1 ? tris1 + 4 * size_t(t - count0)
                                                 : tris2 + 4 * size_t(t - count0 - count1));
    }
    TORV_HD const float* vertex(uint32_t w) const {
        return w <= c ? cellVertices + 3 * size_t(w - 1) : edgeVertices + 3 * size_t(w - c - 1);
    }
};

// Entry t becomes t unless two corners of triangle t are the same point (two cells whose fits
// met exactly, as at a sharp corner on a shared cell face): such a triangle encloses nothing,
// and without it the surface stays closed once identical corners are merged.
struct krTORVContouring_keepProperTriangles {
    uint32_t* kept;
    TriangleSource src;
    uint32_t marker;
    TORV_HD void operator()(int k) const {
        const uint32_t* tri = src.triangle(uint32_t(k));
        const float* a = src.vertex(tri[0]);
        const float* b = src.vertex(tri[1]);
        const float* c = src.vertex(tri[2]);
        const bool ab = a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
        const bool bc = b[0] == c[0] && b[1] == c[1] && b[2] == c[2];
        const bool ca = c[0] == a[0] && c[1] == a[1] && c[2] == a[2];
        kept[k] = ab || bc || ca ? marker : uint32_t(k);
    }
};

// Kept triangle j (triangle t = kept[j]) becomes corners 3j..3j+2 of the unindexed list:
// each corner gets its own copy of its vertex, so the order in which edge vertices were
// appended (thread timing) leaves no trace in the result.
// The tables hold the triangles from `first` on (launches by chunks).
struct krTORVContouring_expandTriangles {
    float* vertexTable;
    unsigned* faceTable;
    const uint32_t* kept;
    TriangleSource src;
    int first;
    TORV_HD void operator()(int j) const {
        const uint32_t* tri = src.triangle(kept[j]);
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

}  // namespace dense_reference
}  // namespace torv


namespace torvtest {

bool denseContour(const TORVcudaSolid& solid, int n, bool confine, std::vector<float>& corners) {
    using namespace torv::dense_reference;
    using namespace torv::dense_reference::contouring;
    namespace dev = torv::dev;
    corners.clear();
    if (n < 1 || n > kMaxContourRes) return false;
    const int s = rayStride(solid.res, n);
    uint8_t* nodeInside = allocNodeStates(n);
    voteNodes(solid, n, s, nodeInside);
    BoundaryCells bc = findBoundaryCells(nodeInside, n);
    resolveAmbiguousFaces(nodeInside, n, bc, 8, &solid, s);
    if (!bc.ok) {
        dev::deviceFree(nodeInside);
        return false;
    }
    const uint32_t c = uint32_t(bc.count);
    float* cellVertices = fitCellVertices(solid, bc.cells, c, nodeInside, n, s, confine);
    Faces faces = buildFaces(solid, bc.cells, c, nodeInside, n, s, cellVertices, confine);
    dev::deviceFree(nodeInside);
    dev::deviceFree(bc.cells);
    const size_t all = faces.triCount[0] + faces.triCount[1] + faces.triCount[2];
    const TriangleSource src{faces.tris[0], faces.tris[1], faces.tris[2], uint32_t(faces.triCount[0]),
                             uint32_t(faces.triCount[1]), cellVertices, faces.edgeVertices, c};
    uint32_t* kept = dev::allocArray<uint32_t>(2 * all + 1);
    dev::launch(krTORVContouring_keepProperTriangles{kept + all, src, 0xFFFFFFFFu}, int(all));
    const size_t T = dev::compactNotEqual(kept + all, all, kept, 0xFFFFFFFFu);
    if (T > 0) {
        float* vertexTable = dev::allocArray<float>(9 * T);
        unsigned* faceTable = dev::allocArray<unsigned>(3 * T);
        dev::launch(krTORVContouring_expandTriangles{vertexTable, faceTable, kept, src, 0}, 0, int(T));
        corners.resize(9 * T);
        dev::copyDeviceToHost(corners.data(), vertexTable, 36 * T);
        dev::deviceFree(faceTable);
        dev::deviceFree(vertexTable);
    }
    dev::deviceFree(kept);
    faces.release();
    dev::deviceFree(cellVertices);
    return true;
}

}  // namespace torvtest

namespace torvtest {

std::vector<uint8_t> denseNodeStates(const TORVcudaSolid& solid, int n) {
    namespace dr = torv::dense_reference::contouring;
    const size_t nodes = size_t(n + 1) * (n + 1) * (n + 1);
    uint8_t* inside = dr::allocNodeStates(n);
    dr::voteNodes(solid, n, dr::rayStride(solid.res, n), inside);
    std::vector<uint8_t> out(nodes);
    torv::dev::copyDeviceToHost(out.data(), inside, nodes);
    torv::dev::deviceFree(inside);
    return out;
}

}  // namespace torvtest
