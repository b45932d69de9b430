// Boundary-cell stage: the cells whose corners disagree, in ascending cell
// number, collected pass by pass over slabs of z-layers.
#include <cstdio>

#include "device/messages.h"
#include "contouring/contouring.h"

namespace torv {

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
    TORV_HD void operator()(int p) const {
        const uint32_t N = boundaryCells[p];
        int cell[3];
        contouring::cellCoordinates(N, n, cell);
        const long np1 = n + 1;
        const long stride[3] = {1, np1, np1 * np1};
        const long node0 = contouring::lowestNode(cell, n);
        for (int a = 0; a < 3; ++a) {
            flips[3 * size_t(p) + a] = marker;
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
    TORV_HD void operator()(int i) const { nodeInside[nodes[i]] = 1; }
};

namespace contouring {

int resolveAmbiguousFaces(uint8_t* nodeInside, int n, BoundaryCells& bc, int maxRounds) {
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
        uint32_t* marked = dev::allocArray<uint32_t>(entries);
        uint32_t* flips = dev::allocArray<uint32_t>(entries);
        dev::launch(krTORVContouring_markAmbiguousFaces{marked, scan, nodeInside, n, marker}, int(scanCount));
        const size_t m = dev::compactNotEqual(marked, entries, flips, marker);
        dev::deviceFree(marked);
        if (m == 0) {
            dev::deviceFree(flips);
            break;
        }
        ++rounds;
        dev::launch(krTORVContouring_setNodesInside{flips, nodeInside}, int(m));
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
}  // namespace torv
