// Boundary-cell stage: the cells whose corners disagree, in ascending key order,
// collected over the stored bricks (no other brick holds one) pass by pass.
#include <cstdio>

#include "device/messages.h"
#include "contouring/contouring.h"

namespace torv {

using contouring::NodeGrid;

namespace {

constexpr uint32_t kRowChunk = uint32_t(1) << 21;  // cell rows (8 cells along x) examined per pass

// Row r of the stored bricks: 8 cells along x of brick slot r / 64 at local y, z from r % 64.
struct CellRow {
    int x0, x1, y, z;  // cells x0..x1-1 of the row (y, z); none when x0 >= x1
    TORV_HD CellRow(const NodeGrid& g, uint32_t r) {
        int p[3];
        g.coordinates(r << 3, p);
        x0 = p[0];
        y = p[1];
        z = p[2];
        x1 = x0 + contouring::kBrick < g.n ? x0 + contouring::kBrick : g.n;
        if (y >= g.n || z >= g.n) x1 = x0;
    }
};

// Bit k set when cell x0 + k of the row has corners that disagree.
TORV_HD inline uint32_t rowBoundaryBits(const NodeGrid& g, const CellRow& row) {
    if (row.x0 >= row.x1) return 0;
    uint8_t a[contouring::kBrick + 1], b[contouring::kBrick + 1], c[contouring::kBrick + 1],
        d[contouring::kBrick + 1];
    for (int x = row.x0; x <= row.x1; ++x) {
        const int k = x - row.x0;
        a[k] = g.state(x, row.y, row.z);
        b[k] = g.state(x, row.y + 1, row.z);
        c[k] = g.state(x, row.y, row.z + 1);
        d[k] = g.state(x, row.y + 1, row.z + 1);
    }
    uint32_t bits = 0;
    for (int k = 0; k < row.x1 - row.x0; ++k) {
        const uint32_t any = uint32_t(a[k] | a[k + 1] | b[k] | b[k + 1] | c[k] | c[k + 1] | d[k] | d[k + 1]);
        const uint32_t all = uint32_t(a[k] & a[k + 1] & b[k] & b[k + 1] & c[k] & c[k + 1] & d[k] & d[k + 1]);
        bits |= (any ^ all) << k;
    }
    return bits;
}

TORV_HD inline bool isBoundaryCell(const NodeGrid& g, const int p[3]) {
    const uint8_t v = g.state(p[0], p[1], p[2]);
    for (int k = 1; k < 8; ++k)
        if (g.state(p[0] + (k & 1), p[1] + ((k >> 1) & 1), p[2] + (k >> 2)) != v) return true;
    return false;
}

}  // namespace

// Entry i becomes row first + i when that row holds a boundary cell, the marker otherwise.
struct krTORVContouring_markBndRows {
    uint32_t* rows;
    NodeGrid grid;
    uint32_t first;
    TORV_HD void operator()(int i) const {
        const uint32_t r = first + uint32_t(i);
        rows[i] = rowBoundaryBits(grid, CellRow(grid, r)) ? r : contouring::kKeyMarker;
    }
};

// For the k-th marked row, entries 8k + i become the keys of its boundary cells, the marker
// for the others.
struct krTORVContouring_constructBndCells {
    uint32_t* passBuffer;
    const uint32_t* rows;
    NodeGrid grid;
    TORV_HD void operator()(int k) const {
        const uint32_t r = rows[k];
        const uint32_t bits = rowBoundaryBits(grid, CellRow(grid, r));
        uint32_t* out = passBuffer + size_t(k) * contouring::kBrick;
        for (int x = 0; x < contouring::kBrick; ++x)
            out[x] = (bits >> x) & 1u ? (r << 3) | uint32_t(x) : contouring::kKeyMarker;
    }
};

// Entry i of a sorted candidate list stays when it is a genuine cell, differs from the
// entry before it and is a boundary cell; otherwise it becomes the marker.
struct krTORVContouring_keepBoundaryCandidates {
    uint32_t* kept;
    const uint32_t* candidates;
    NodeGrid grid;
    uint32_t marker;
    TORV_HD void operator()(int i) const {
        const uint32_t N = candidates[i];
        uint32_t out = marker;
        if (N != marker && (i == 0 || candidates[i - 1] != N)) {
            int p[3];
            grid.coordinates(N, p);
            if (isBoundaryCell(grid, p)) out = N;
        }
        kept[i] = out;
    }
};

// The eight cells around each flipped node, as candidates (the marker where a cell would leave the grid).
struct krTORVContouring_cellsAroundNodes {
    uint32_t* candidates;
    const uint32_t* nodes;
    NodeGrid grid;
    uint32_t marker;
    TORV_HD void operator()(int i) const {
        int p[3];
        grid.coordinates(nodes[i], p);
        const int n = grid.n;
        for (int k = 0; k < 8; ++k) {
            const int cx = p[0] - 1 + (k & 1), cy = p[1] - 1 + ((k >> 1) & 1), cz = p[2] - 1 + (k >> 2);
            const bool inGrid = cx >= 0 && cy >= 0 && cz >= 0 && cx < n && cy < n && cz < n;
            candidates[8 * size_t(i) + k] = inGrid ? grid.key(cx, cy, cz) : marker;
        }
    }
};

// The bricks holding the nodes next to each flipped node (the corners of the cells around it),
// where one is not stored yet; the marker for the others.
struct krTORVContouring_bricksAroundNodes {
    uint32_t* bricks;
    const uint32_t* nodes;
    NodeGrid grid;
    uint32_t marker;
    TORV_HD void operator()(int i) const {
        int p[3];
        grid.coordinates(nodes[i], p);
        const int n = grid.n;
        for (int k = 0; k < 8; ++k) {
            int q[3] = {p[0] + ((k & 1) ? 1 : -1), p[1] + ((k & 2) ? 1 : -1), p[2] + ((k & 4) ? 1 : -1)};
            for (int a = 0; a < 3; ++a) q[a] = q[a] < 0 ? 0 : (q[a] > n ? n : q[a]);
            const uint32_t b = grid.brickOf(q[0], q[1], q[2]);
            bricks[8 * size_t(i) + k] = grid.table[b] < contouring::kFirstSlot ? b : marker;
        }
    }
};

// Entry i of a sorted list becomes the marker when it repeats the entry before it.
struct krTORVContouring_dropRepeats {
    uint32_t* out;
    const uint32_t* sorted;
    TORV_HD void operator()(int i) const {
        out[i] = i > 0 && sorted[i - 1] == sorted[i] ? contouring::kKeyMarker : sorted[i];
    }
};

// Low faces of a boundary cell whose corner nodes alternate (two diagonal nodes inside,
// the other two outside): one vertex per cell would join the four quads around such a
// face along one edge. The entry for face a becomes the key of one of its outside
// nodes, off the grid's border, which turns inside; the marker when the face is fine.
struct krTORVContouring_markAmbiguousFaces {
    uint32_t* flips;  // 3 entries per boundary cell
    const uint32_t* boundaryCells;
    NodeGrid grid;
    uint32_t marker;
    // With rays: the corner nearest the surface turns instead, an inside one
    // entered in flipsOut (3 entries per boundary cell) and not in flips.
    uint32_t* flipsOut;
    contouring::NodeRays rays;
    bool byRays;
    TORV_HD void operator()(int p) const {
        const uint32_t key = boundaryCells[p];
        int cell[3];
        grid.coordinates(key, cell);
        const int n = grid.n;
        const uint32_t config = grid.config(key, cell);
        for (int a = 0; a < 3; ++a) {
            flips[3 * size_t(p) + a] = marker;
            if (byRays) flipsOut[3 * size_t(p) + a] = marker;
            const int u = (a + 1) % 3, v = (a + 2) % 3;
            // The face's corners 00, 10 (one step along u), 01 (along v) and 11.
            const uint32_t s00 = config & 1u, s10 = (config >> (1 << u)) & 1u;
            if (s00 == s10 || ((config >> ((1 << u) | (1 << v))) & 1u) != s00 || ((config >> (1 << v)) & 1u) != s10)
                continue;
            int c10[3] = {cell[0], cell[1], cell[2]}, c01[3] = {cell[0], cell[1], cell[2]};
            c10[u] += 1;
            c01[v] += 1;
            int c11[3] = {c10[0], c10[1], c10[2]};
            c11[v] += 1;
            // The outside pair: (c00, c11) or (c10, c01); take the first unless it lies on the border.
            const int* first = s00 ? c10 : cell;
            const int* second = s00 ? c01 : c11;
            bool border = false;
            for (int k = 0; k < 3; ++k) border = border || first[k] == 0 || first[k] == n;
            const int* f = border ? second : first;
            if (byRays) {
                // The four corners, outside ones first (they win a tie); none on the border.
                const int* corners[4] = {first, second, s00 ? cell : c10, s00 ? c11 : c01};
                float best = 1e30f;
                int pick = -1;
                for (int i = 0; i < 4; ++i) {
                    bool onBorder = false;
                    for (int k = 0; k < 3; ++k) onBorder = onBorder || corners[i][k] == 0 || corners[i][k] == n;
                    if (onBorder) continue;
                    const float dist = rays.distance(corners[i]);
                    if (dist < best) best = dist, pick = i;
                }
                if (pick >= 2) {
                    flipsOut[3 * size_t(p) + a] = grid.key(corners[pick][0], corners[pick][1], corners[pick][2]);
                    continue;
                }
                if (pick >= 0) f = corners[pick];
            }
            flips[3 * size_t(p) + a] = grid.key(f[0], f[1], f[2]);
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

// Nodes [0, firstOutside) of the list turn inside, the rest outside.
struct krTORVContouring_setNodesInside {
    const uint32_t* nodes;
    uint8_t* pool;
    size_t firstOutside;
    TORV_HD void operator()(int i) const { pool[nodes[i]] = size_t(i) < firstOutside ? 1 : 0; }
};

namespace contouring {

namespace {

// Stores the bricks next to the flipped nodes that are not stored yet, so that every
// corner of a cell around a flipped node can be read and written by key.
bool storeBricksAround(SparseNodes& nodes, const uint32_t* flips, size_t m) {
    const size_t entries = 8 * m;
    uint32_t* marked = dev::allocArray<uint32_t>(entries);
    uint32_t* ids = dev::allocArray<uint32_t>(entries);
    dev::launch(krTORVContouring_bricksAroundNodes{marked, flips, nodes.grid(), kKeyMarker}, int(m));
    const size_t k = dev::compactNotEqual(marked, entries, ids, kKeyMarker);
    bool ok = true;
    if (k > 0) {
        uint32_t* order = dev::allocZeroed<uint32_t>(k);
        dev::sortByKey(ids, order, k);
        dev::deviceFree(order);
        dev::launch(krTORVContouring_dropRepeats{marked, ids}, int(k));
        const size_t distinct = dev::compactNotEqual(marked, k, ids, kKeyMarker);
        ok = storeBricks(nodes, ids, uint32_t(distinct));
    }
    dev::deviceFree(ids);
    dev::deviceFree(marked);
    return ok;
}

void refuse(BoundaryCells& bc, size_t limit) {
    torv::message(torv::kError, "TORVContouring: more than %zu boundary cells, contouring stopped\n", limit);
    dev::deviceFree(bc.cells);
    bc = BoundaryCells{};
    bc.ok = false;
}

}  // namespace

int resolveAmbiguousFaces(SparseNodes& nodes, BoundaryCells& bc, int maxRounds, const NodeRays* rays) {
    int rounds = 0;
    const uint32_t marker = kKeyMarker;
    // The cells whose faces may alternate: all of them at first, then only the
    // boundary cells around the nodes turned in the round before (no other
    // cell has a corner that changed).
    uint32_t* scan = bc.cells;
    size_t scanCount = bc.count;
    uint32_t* scanOwned = nullptr;
    while (bc.ok && bc.count > 0 && scanCount > 0 && rounds < maxRounds) {
        const size_t entries = 3 * scanCount;
        // Turning nodes either way could undo one another: the later rounds only turn nodes inside.
        const bool byRays = rays && 2 * rounds < maxRounds;
        uint32_t* marked = dev::allocArray<uint32_t>(entries);
        uint32_t* markedOut = byRays ? dev::allocArray<uint32_t>(entries) : nullptr;
        uint32_t* flips = dev::allocArray<uint32_t>(entries);
        dev::launch(krTORVContouring_markAmbiguousFaces{marked, scan, nodes.grid(), marker, markedOut,
                                                        byRays ? *rays : NodeRays{}, byRays},
                    int(scanCount));
        // A face enters one node in one of the two lists: both fit in `entries`.
        const size_t turnedIn = dev::compactNotEqual(marked, entries, flips, marker);
        const size_t m = turnedIn + (byRays ? dev::compactNotEqual(markedOut, entries, flips + turnedIn, marker) : 0);
        dev::deviceFree(markedOut);
        dev::deviceFree(marked);
        if (m == 0) {
            dev::deviceFree(flips);
            break;
        }
        ++rounds;
        if (!storeBricksAround(nodes, flips, m)) {
            dev::deviceFree(flips);
            dev::deviceFree(bc.cells);
            bc = BoundaryCells{};
            bc.ok = false;
            break;
        }
        dev::launch(krTORVContouring_setNodesInside{flips, nodes.pool, turnedIn}, int(m));
        // Only cells around a flipped node can change: those cells, sorted, are
        // dropped from the list and put back where their corners still disagree.
        const size_t around = 8 * m;
        uint32_t* candidates = dev::allocArray<uint32_t>(around);
        uint32_t* order = dev::allocZeroed<uint32_t>(around);
        dev::launch(krTORVContouring_cellsAroundNodes{candidates, flips, nodes.grid(), marker}, int(m));
        dev::deviceFree(flips);
        dev::sortByKey(candidates, order, around);
        dev::deviceFree(order);
        uint32_t* kept = dev::allocArray<uint32_t>(around + bc.count);
        dev::launch(krTORVContouring_keepBoundaryCandidates{kept, candidates, nodes.grid(), marker}, int(around));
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
        if (bc.count > kMaxBoundaryCells) refuse(bc, kMaxBoundaryCells);
    }
    dev::deviceFree(scanOwned);
    return rounds;
}

BoundaryCells findBoundaryCells(const SparseNodes& nodes, size_t initialCapacity, size_t maxCount) {
    BoundaryCells out;
    if (nodes.n < 1 || nodes.bricks == 0) return out;
    const NodeGrid grid = nodes.grid();
    const size_t allRows = size_t(nodes.bricks) * 64;
    const uint32_t chunk = allRows < kRowChunk ? uint32_t(allRows) : kRowChunk;
    uint32_t* marked = dev::allocArray<uint32_t>(chunk);
    uint32_t* rows = dev::allocArray<uint32_t>(chunk);
    uint32_t* cells = nullptr;  // per-cell entries of the marked rows, grown as needed
    uint32_t* kept = nullptr;
    size_t cellRoom = 0;
    out.capacity = initialCapacity > 0 ? initialCapacity : 1;
    out.cells = dev::allocArray<uint32_t>(out.capacity);
    for (size_t first = 0; first < allRows; first += chunk) {
        const size_t items = allRows - first < chunk ? allRows - first : chunk;
        dev::launch(krTORVContouring_markBndRows{marked, grid, uint32_t(first)}, int(items));
        const size_t ms = dev::compactNotEqual(marked, items, rows, kKeyMarker);
        if (ms == 0) continue;
        if (ms * kBrick > cellRoom) {
            dev::deviceFree(cells);
            dev::deviceFree(kept);
            cellRoom = ms * kBrick;
            cells = dev::allocArray<uint32_t>(cellRoom);
            kept = dev::allocArray<uint32_t>(cellRoom);
        }
        dev::launch(krTORVContouring_constructBndCells{cells, rows, grid}, int(ms));
        const size_t m = dev::compactNotEqual(cells, ms * kBrick, kept, kKeyMarker);
        if (out.count + m > maxCount) {
            refuse(out, maxCount);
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
    dev::deviceFree(rows);
    dev::deviceFree(marked);
    return out;
}

}  // namespace contouring
}  // namespace torv
