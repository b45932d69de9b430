// Boundary-cell stage: the cells whose corners disagree, in ascending key order,
// collected over the stored bricks (no other brick holds one).
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>
#include <cstring>

#include "device/messages.h"
#include "contouring/contouring.h"

namespace torv {

using contouring::NodeGrid;
using contouring::kBrick;
using contouring::kBrickBits;
using contouring::kFirstSlot;
using contouring::kInside;
using contouring::kOutside;

namespace {

TORV_HD inline bool isBoundaryCell(const NodeGrid& g, const int p[3]) {
    const uint8_t v = g.state(p[0], p[1], p[2]);
    for (int k = 1; k < 8; ++k)
        if (g.state(p[0] + (k & 1), p[1] + ((k >> 1) & 1), p[2] + (k >> 2)) != v) return true;
    return false;
}

}  // namespace

// The boundary cells of stored brick `slot`, found as 8 words (one per z in the brick, bit
// y*8 + x) from rows of 9 corner bits (x = 0..8 of the brick, the last from the brick beyond),
// one per y and z = 0..8. Counting pass (cells null): their number into counts[slot]. Listing
// pass: their keys, ascending, from cells[counts[slot]] on (counts then an exclusive sum). The
// words are found again rather than kept between the passes: 64 bytes a brick that the C heap
// would keep once freed.
struct krTORVContouring_constructBndCells {
    uint32_t* cells;
    uint32_t* counts;
    NodeGrid grid;

    // The 8 states at x = 0..7 of row (y, z) of a brick's nodes, as bits.
    TORV_HD static uint32_t rowBits(const uint8_t* row) {
        uint64_t w;
        memcpy(&w, row, 8);
        return uint32_t(((w & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);
    }

    TORV_HD void operator()(int item) const {
        const uint32_t slot = uint32_t(item);
        const uint32_t id = grid.brickIds[slot];
        const uint32_t nb = uint32_t(grid.nb), n = uint32_t(grid.n);
        const uint32_t bx = id % nb, by = (id / nb) % nb, bz = id / (nb * nb);
        const uint32_t x0 = bx << kBrickBits, y0 = by << kBrickBits, z0 = bz << kBrickBits;
        // The bricks at offsets 0 or 1 on each axis (bit 0 x, 1 y, 2 z): their table entries,
        // read only where a needed node lies (node indices up to n).
        uint32_t entry[8];
        for (int k = 0; k < 8; ++k) {
            const uint32_t dx = k & 1, dy = (k >> 1) & 1, dz = k >> 2;
            const bool needed = (x0 + (dx << kBrickBits) <= n) && (y0 + (dy << kBrickBits) <= n) &&
                                (z0 + (dz << kBrickBits) <= n);
            entry[k] = needed ? grid.table[id + dx + dy * nb + dz * nb * nb] : kOutside;
        }
        uint16_t rows[kBrick + 1][kBrick + 1];  // [z][y]
        const bool lastX = x0 + kBrick <= n;     // node x0 + 8 is needed
        for (int lz = 0; lz <= kBrick; ++lz)
            for (int ly = 0; ly <= kBrick; ++ly) {
                rows[lz][ly] = 0;
                if (z0 + uint32_t(lz) > n || y0 + uint32_t(ly) > n) continue;
                const int k = ((ly >> kBrickBits) << 1) | ((lz >> kBrickBits) << 2);
                const uint32_t local = (uint32_t(lz & (kBrick - 1)) << (2 * kBrickBits)) |
                                       (uint32_t(ly & (kBrick - 1)) << kBrickBits);
                uint32_t bits;
                const uint32_t t = entry[k];
                if (t >= kFirstSlot)
                    bits = rowBits(grid.pool + ((size_t(t - kFirstSlot) << 9) | local));
                else
                    bits = t == kInside ? 0xFFu : 0u;
                if (lastX) {
                    const uint32_t u = entry[k | 1];
                    const uint32_t v = u >= kFirstSlot ? uint32_t(grid.pool[(size_t(u - kFirstSlot) << 9) | local] != 0)
                                                       : uint32_t(u == kInside);
                    bits |= v << kBrick;
                }
                rows[lz][ly] = uint16_t(bits);
            }
        // Cells x0..x0+w-1 of each row exist (x below n).
        const uint32_t w = n - x0 < uint32_t(kBrick) ? n - x0 : uint32_t(kBrick);
        const uint32_t cellsOfRow = (1u << w) - 1u;
        uint32_t count = 0;
        uint32_t* out = cells ? cells + counts[slot] : nullptr;
        for (int lz = 0; lz < kBrick; ++lz) {
            uint64_t m = 0;
            if (z0 + uint32_t(lz) < n)
                for (int ly = 0; ly < kBrick; ++ly) {
                    if (y0 + uint32_t(ly) >= n) break;
                    const uint32_t a = rows[lz][ly], b = rows[lz][ly + 1], c = rows[lz + 1][ly], d = rows[lz + 1][ly + 1];
                    const uint32_t any = a | b | c | d, all = a & b & c & d;
                    // Cell x: corners x and x + 1 of the four rows.
                    const uint32_t bits = ((any | (any >> 1)) ^ (all & (all >> 1))) & cellsOfRow;
                    m |= uint64_t(bits) << (ly * kBrick);
                }
            if (!out) {
                count += dev::popCount64(m);
                continue;
            }
            for (; m; m &= m - 1)
                *out++ = (slot << 9) | (uint32_t(lz) << (2 * kBrickBits)) | uint32_t(dev::lowestBit64(m));
        }
        if (!out) counts[slot] = count;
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

// A list of flipped nodes, each with its entry (3 per boundary cell scanned, one per low face)
// to restore the scan's order: appended in any order, up to `capacity` written, all counted.
struct FlipList {
    uint32_t* entry;
    uint32_t* node;
    uint32_t* count;
    uint32_t capacity;
    TORV_HD void add(uint32_t e, uint32_t key) const {
        const uint32_t k = dev::atomicAddU32(count, 1u);
        if (k < capacity) entry[k] = e, node[k] = key;
    }
};

// Low faces of a boundary cell whose corner nodes alternate (two diagonal nodes inside,
// the other two outside): one vertex per cell would join the four quads around such a
// face along one edge. Face a of cell p enters (entry 3p + a) the key of one of its outside
// nodes, off the grid's border, which turns inside, in flips; a fine face enters nothing.
struct krTORVContouring_markAmbiguousFaces {
    FlipList flips;
    const uint32_t* boundaryCells;
    NodeGrid grid;
    // With rays: the corner nearest the surface turns instead, an inside one
    // entered in flipsOut and not in flips.
    FlipList flipsOut;
    contouring::NodeRays rays;
    bool byRays;
    TORV_HD void operator()(int p) const {
        const uint32_t key = boundaryCells[p];
        int cell[3];
        grid.coordinates(key, cell);
        const int n = grid.n;
        const uint32_t config = grid.config(key, cell);
        for (int a = 0; a < 3; ++a) {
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
                    flipsOut.add(3 * uint32_t(p) + uint32_t(a),
                                 grid.key(corners[pick][0], corners[pick][1], corners[pick][2]));
                    continue;
                }
                if (pick >= 0) f = corners[pick];
            }
            flips.add(3 * uint32_t(p) + uint32_t(a), grid.key(f[0], f[1], f[2]));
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

// Entry i of the sorted candidates becomes the candidate when it is a genuine cell that is in
// the list (ascending) and differs from the entry before it; the marker otherwise.
// The list as it stands: `list` without the cells `left` (ascending, all in it) and with the cells
// `joined` (ascending, none in it).
struct krTORVContouring_listedCandidates {
    uint32_t* listed;
    const uint32_t* candidates;
    const uint32_t* list;
    size_t listCount;
    const uint32_t* left;
    size_t leftCount;
    const uint32_t* joined;
    size_t joinedCount;
    uint32_t marker;
    TORV_HD static bool holds(const uint32_t* x, size_t n, uint32_t v) {
        const size_t at = countBelow(x, n, v);
        return at < n && x[at] == v;
    }
    TORV_HD void operator()(int i) const {
        const uint32_t N = candidates[i];
        uint32_t out = marker;
        if (N != marker && (i == 0 || candidates[i - 1] != N))
            if ((holds(list, listCount, N) && !holds(left, leftCount, N)) || holds(joined, joinedCount, N)) out = N;
        listed[i] = out;
    }
};

// The list without the dropped cells (a sorted part of it), merged with the added ones (sorted,
// none in the list): item i < listCount places list[i] unless it is dropped, item listCount + j
// places added[j], each after the entries of the result below it.
struct krTORVContouring_mergeCellLists {
    uint32_t* out;
    const uint32_t* list;
    size_t listCount;
    const uint32_t* dropped;
    size_t droppedCount;
    const uint32_t* added;
    size_t addedCount;
    TORV_HD void operator()(int item) const {
        const size_t i = size_t(item);
        if (i < listCount) {
            const uint32_t N = list[i];
            const size_t d = countBelow(dropped, droppedCount, N);
            if (d < droppedCount && dropped[d] == N) return;
            out[i - d + countBelow(added, addedCount, N)] = N;
        } else {
            const uint32_t N = added[i - listCount];
            out[(i - listCount) + countBelow(list, listCount, N) - countBelow(dropped, droppedCount, N)] = N;
        }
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

int resolveAmbiguousFaces(SparseNodes& nodes, BoundaryCells& bc, int maxRounds, const NodeRays* rays,
                          uint32_t flipRoom) {
    if (flipRoom < 1) flipRoom = 1;
    int rounds = 0;
    const uint32_t marker = kKeyMarker;
    // The cells whose faces may alternate: all of them at first, then only the
    // boundary cells around the nodes turned in the round before (no other
    // cell has a corner that changed).
    uint32_t* scan = bc.cells;
    size_t scanCount = bc.count;
    uint32_t* scanOwned = nullptr;
    // The rounds change a few cells of the list: it is merged once, after them. Until then the
    // list is bc.cells without the cells `left` and with the cells `joined` (both ascending, on
    // the host and as device copies).
    std::vector<uint32_t> left, joined;
    uint32_t* leftOnDevice = nullptr;
    uint32_t* joinedOnDevice = nullptr;
    size_t count = bc.count;  // the list's cells as it stands
    while (bc.ok && count > 0 && scanCount > 0 && rounds < maxRounds) {
        // Turning nodes either way could undo one another: the later rounds only turn nodes inside.
        const bool byRays = rays && 2 * rounds < maxRounds;
        // Ambiguous faces are few: lists with room for some, the pass run again with room for all
        // when they had more. The lists then in the scan's order: those turned in, then out.
        uint32_t counts[2] = {0, 0};
        uint32_t* counted = dev::allocArray<uint32_t>(2);
        uint32_t capacity = 3 * scanCount < flipRoom ? uint32_t(3 * scanCount) : flipRoom;
        uint32_t* lists = nullptr;
        for (;;) {
            lists = dev::allocArray<uint32_t>(4 * size_t(capacity));
            dev::copyHostToDevice(counted, counts, sizeof(counts));
            const FlipList in{lists, lists + capacity, counted, capacity};
            const FlipList out{lists + 2 * size_t(capacity), lists + 3 * size_t(capacity), counted + 1, capacity};
            dev::launch(krTORVContouring_markAmbiguousFaces{in, scan, nodes.grid(), out, byRays ? *rays : NodeRays{},
                                                            byRays},
                        int(scanCount));
            dev::copyDeviceToHost(counts, counted, sizeof(counts));
            if (counts[0] <= capacity && counts[1] <= capacity) break;
            dev::deviceFree(lists);
            capacity = counts[0] > counts[1] ? counts[0] : counts[1];
            counts[0] = counts[1] = 0;
        }
        dev::deviceFree(counted);
        const size_t turnedIn = counts[0], m = size_t(counts[0]) + counts[1];
        uint32_t* flips = dev::allocArray<uint32_t>(m > 0 ? m : 1);
        for (int k = 0; k < 2; ++k) {
            uint32_t* entry = lists + 2 * k * size_t(capacity);
            dev::sortByKey(entry, entry + capacity, counts[k]);
            dev::copyDeviceToDevice(flips + (k ? turnedIn : 0), entry + capacity, 4 * size_t(counts[k]));
        }
        dev::deviceFree(lists);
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
        uint32_t* kept = dev::allocArray<uint32_t>(around);
        dev::launch(krTORVContouring_keepBoundaryCandidates{kept, candidates, nodes.grid(), marker}, int(around));
        uint32_t* added = dev::allocArray<uint32_t>(around);
        const size_t addedCount = dev::compactNotEqual(kept, around, added, marker);
        // The candidates in the list leave it; the list is walked once, into the merged one.
        dev::launch(krTORVContouring_listedCandidates{kept, candidates, bc.cells, bc.count, leftOnDevice, left.size(),
                                                      joinedOnDevice, joined.size(), marker},
                    int(around));
        uint32_t* dropped = dev::allocArray<uint32_t>(around);
        const size_t droppedCount = dev::compactNotEqual(kept, around, dropped, marker);
        dev::deviceFree(kept);
        dev::deviceFree(candidates);
        // The dropped cells leave the list, then the added ones enter it (a cell in both stays).
        std::vector<uint32_t> out(droppedCount), in(addedCount), a, b;
        if (droppedCount) dev::copyDeviceToHost(out.data(), dropped, 4 * droppedCount);
        if (addedCount) dev::copyDeviceToHost(in.data(), added, 4 * addedCount);
        dev::deviceFree(dropped);
        std::set_difference(out.begin(), out.end(), joined.begin(), joined.end(), std::back_inserter(a));
        std::set_union(left.begin(), left.end(), a.begin(), a.end(), std::back_inserter(b));  // left, once out left
        a.clear();
        std::set_difference(joined.begin(), joined.end(), out.begin(), out.end(), std::back_inserter(a));
        joined.swap(a);  // joined, once out left
        a.clear();
        std::set_difference(in.begin(), in.end(), b.begin(), b.end(), std::back_inserter(a));
        std::vector<uint32_t> j;
        std::set_union(joined.begin(), joined.end(), a.begin(), a.end(), std::back_inserter(j));
        joined.swap(j);
        left.clear();
        std::set_difference(b.begin(), b.end(), in.begin(), in.end(), std::back_inserter(left));
        for (std::vector<uint32_t>* v : {&left, &joined}) {
            uint32_t*& d = v == &left ? leftOnDevice : joinedOnDevice;
            dev::deviceFree(d);
            d = v->empty() ? nullptr : dev::allocArray<uint32_t>(v->size());
            if (d) dev::copyHostToDevice(d, v->data(), 4 * v->size());
        }
        count = bc.count - left.size() + joined.size();
        dev::deviceFree(scanOwned);
        scanOwned = added;
        scan = added;
        scanCount = addedCount;
        if (count > kMaxBoundaryCells) refuse(bc, kMaxBoundaryCells);
    }
    dev::deviceFree(scanOwned);
    if (bc.ok && (!left.empty() || !joined.empty())) {
        uint32_t* merged = dev::allocArray<uint32_t>(count > 0 ? count : 1);
        dev::launch(krTORVContouring_mergeCellLists{merged, bc.cells, bc.count, leftOnDevice, left.size(),
                                                    joinedOnDevice, joined.size()},
                    int(bc.count + joined.size()));
        // Back into the list's own block while it has room: a fresh block would leave the old
        // one's pages to the C heap rather than to the next stages.
        if (bc.capacity >= count) {
            dev::copyDeviceToDevice(bc.cells, merged, count * sizeof(uint32_t));
            dev::deviceFree(merged);
        } else {
            dev::deviceFree(bc.cells);
            bc.cells = merged;
            bc.capacity = count > 0 ? count : 1;
        }
        bc.count = count;
    }
    dev::deviceFree(joinedOnDevice);
    dev::deviceFree(leftOnDevice);
    return rounds;
}

BoundaryCells findBoundaryCells(const SparseNodes& nodes, size_t initialCapacity, size_t maxCount) {
    BoundaryCells out;
    if (nodes.n < 1 || nodes.bricks == 0) return out;
    // Each stored brick counts its cells, a prefix sum places them, and the brick lists them.
    const uint32_t bricks = nodes.bricks;
    uint32_t* first = dev::allocArray<uint32_t>(size_t(bricks) + 1);
    dev::launch(krTORVContouring_constructBndCells{nullptr, first, nodes.grid()}, int(bricks));
    const uint64_t total = dev::exclusiveScanWide(first, bricks);
    if (total > maxCount) {
        dev::deviceFree(first);
        refuse(out, maxCount);
        return out;
    }
    out.count = size_t(total);
    out.capacity = out.count > initialCapacity ? out.count : (initialCapacity > 0 ? initialCapacity : 1);
    out.cells = dev::allocArray<uint32_t>(out.capacity);
    dev::launch(krTORVContouring_constructBndCells{out.cells, first, nodes.grid()}, int(bricks));
    dev::deviceFree(first);
    return out;
}

}  // namespace contouring
}  // namespace torv
