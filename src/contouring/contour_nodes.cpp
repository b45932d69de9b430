// Node stage: the bricks are classified from the rays' spans, those where the
// surface is get their nodes stored, and every stored node is voted inside from
// the rays through it; a node inside on any family is inside.
#include <cmath>

#include "device/messages.h"
#include "contouring/contouring.h"
#include "solid/rays.h"

namespace torv {

using namespace contouring;

namespace {

// Flags the brick columns leave in the table before it holds states.
constexpr uint32_t kFlagEvent = 8;   // some ray changes state inside the brick or at its border
constexpr uint32_t kFlagAll = 16;    // on some family, every node line through the brick is inside
constexpr uint32_t kFlagSome = 32;   // on some family, some node line through the brick is inside
constexpr uint32_t kMixed = 2;       // a brick whose nodes may differ
constexpr uint32_t kBrickChunk = uint32_t(1) << 24;  // bricks examined per allocation pass

// Brick (q on the ray's axis, j on the column axis, i on the row axis) of direction d.
TORV_HD inline uint32_t brickAlong(int d, int q, int j, int i, int nb) {
    int b[3];
    b[d] = q;
    b[colAxis(d)] = j;
    b[rowAxis(d)] = i;
    return (uint32_t(b[2]) * uint32_t(nb) + uint32_t(b[1])) * uint32_t(nb) + uint32_t(b[0]);
}

}  // namespace

// One column of bricks along d, at brick (bj, bi) on the column and row axes: its node lines'
// rays are walked once. A brick where no ray changes state has, per family, one state per node
// line, and the count of inside lines tells whether the family holds it all in or all out.
struct krTORVContouring_classifyBrickColumns {
    uint32_t* table;
    int n, nb, d;
    const uint32_t* indexArray;
    const float* depth;
    int res, s;
    float gridWidth;
    // The per-column tallies: on CUDA a slice of global scratch, not 2 KB of stack.
    static constexpr size_t kScratchBytes =
        dev::scratchBytes<int>(kMaxBrickLine + 1) + dev::scratchBytes<uint32_t>((kMaxBrickLine + 31) / 32);
    dev::ThreadScratch scratch;
    TORV_HD void operator()(int column) const {
        const int bj = column % nb, bi = column / nb;
        const float L = float(s) * gridWidth;
        dev::ScratchCursor at(scratch);
        TORV_THREAD_ARRAY(int, diff, kMaxBrickLine + 1, at);
        TORV_THREAD_ARRAY(uint32_t, events, (kMaxBrickLine + 31) / 32, at);
        for (int b = 0; b <= nb; ++b) diff[b] = 0;
        for (int w = 0; w < (nb + 31) / 32; ++w) events[w] = 0;
        int lines = 0;
        for (int li = 0; li < kBrick; ++li) {
            const int i = bi * kBrick + li;
            if (i > n) break;
            for (int lj = 0; lj < kBrick; ++lj) {
                const int j = bj * kBrick + lj;
                if (j > n) break;
                ++lines;
                if (long(i) * s >= res || long(j) * s >= res) continue;  // no ray: outside on this family
                const long k = (long(i) * res + j) * s;
                const uint32_t first = indexArray[k], end = indexArray[k + 1];
                int covered = 0;  // bricks before this one are counted for the ray already
                for (uint32_t p = first; p + 1 < end; p += 2) {
                    int qlo, qhi;
                    if (!contouring::pairNodeRange(depth[p], depth[p + 1], L, n, qlo, qhi)) continue;
                    // The state changes between qlo-1 and qlo and between qhi and qhi+1.
                    const int at[4] = {qlo - 1, qlo, qhi, qhi + 1};
                    for (int e = 0; e < 4; ++e)
                        if (at[e] >= 0 && at[e] <= n) {
                            const int b = at[e] >> kBrickBits;
                            events[b >> 5] |= 1u << (b & 31);
                        }
                    // Bricks whose first node lies in qlo..qhi.
                    int bl = (qlo + kBrick - 1) >> kBrickBits;
                    const int bh = qhi >> kBrickBits;
                    if (bl < covered) bl = covered;
                    if (bl <= bh) {
                        ++diff[bl];
                        --diff[bh + 1];
                        covered = bh + 1;
                    }
                }
            }
        }
        int count = 0;
        for (int q = 0; q < nb; ++q) {
            count += diff[q];
            uint32_t flags = 0;
            if (events[q >> 5] & (1u << (q & 31))) flags |= kFlagEvent;
            if (lines > 0 && count >= lines) flags |= kFlagAll;
            if (count > 0) flags |= kFlagSome;
            // Every brick lies in one column of each family: the first family's pass sets its entry.
            uint32_t& entry = table[brickAlong(d, q, bj, bi, nb)];
            entry = d == 0 ? flags : entry | flags;
        }
    }
};

// Flags to state: inside when a family holds the whole brick in, outside when no family holds
// any of it, otherwise (or where a ray changes state) mixed.
struct krTORVContouring_brickStates {
    uint32_t* table;
    TORV_HD void operator()(int b) const {
        const uint32_t t = table[b];
        table[b] = (t & kFlagEvent) ? kMixed : (t & kFlagAll) ? kInside : (t & kFlagSome) ? kMixed : kOutside;
    }
};

// Brick row `firstRow + item` (bz * nb + by, every bx): entry item * nb + bx becomes the brick's
// number when it must be stored: it is mixed, or one of its 26 neighbours has another state; the
// marker otherwise. Some neighbour differs exactly when the 27 states do not share one value, so
// the row slides a window of three columns, each column's least and greatest state over its
// nine bricks (y and z around the row) read once.
struct krTORVContouring_markStoredBricks {
    uint32_t* marked;
    const uint32_t* table;
    int nb;
    uint32_t firstRow;
    // Least and greatest state of column x (the bricks at x in the rows around the row y, z).
    TORV_HD void column(int x, int y, int z, uint32_t& lo, uint32_t& hi) const {
        lo = 0xFFFFFFFFu;
        hi = 0;
        for (int dz = -1; dz <= 1; ++dz) {
            const int zz = z + dz;
            if (zz < 0 || zz >= nb) continue;
            for (int dy = -1; dy <= 1; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= nb) continue;
                const uint32_t t = table[(uint32_t(zz) * uint32_t(nb) + uint32_t(yy)) * uint32_t(nb) + uint32_t(x)];
                lo = t < lo ? t : lo;
                hi = t > hi ? t : hi;
            }
        }
    }
    TORV_HD void operator()(int item) const {
        const uint32_t r = firstRow + uint32_t(item);
        const int by = int(r % uint32_t(nb)), bz = int(r / uint32_t(nb));
        const uint32_t rowFirst = r * uint32_t(nb);
        uint32_t* out = marked + size_t(item) * size_t(nb);
        // The window's columns x - 1, x, x + 1 (an empty column past either end).
        uint32_t lo[3] = {0xFFFFFFFFu, 0, 0}, hi[3] = {0, 0, 0};
        column(0, by, bz, lo[1], hi[1]);
        for (int x = 0; x < nb; ++x) {
            if (x + 1 < nb) {
                column(x + 1, by, bz, lo[2], hi[2]);
            } else {
                lo[2] = 0xFFFFFFFFu;
                hi[2] = 0;
            }
            const uint32_t least = lo[0] < lo[1] ? (lo[0] < lo[2] ? lo[0] : lo[2]) : (lo[1] < lo[2] ? lo[1] : lo[2]);
            const uint32_t most = hi[0] > hi[1] ? (hi[0] > hi[2] ? hi[0] : hi[2]) : (hi[1] > hi[2] ? hi[1] : hi[2]);
            const uint32_t b = rowFirst + uint32_t(x);
            out[x] = table[b] == kMixed || least != most ? b : kKeyMarker;
            lo[0] = lo[1], hi[0] = hi[1];
            lo[1] = lo[2], hi[1] = hi[2];
        }
    }
};

// Slots firstSlot.. of the pool: the table points at them, their nodes take the brick's state.
struct krTORVContouring_storeBricks {
    uint32_t* table;
    const uint32_t* brickIds;
    uint8_t* pool;
    uint32_t firstSlot;
    TORV_HD void operator()(int item) const {
        const uint32_t slot = firstSlot + uint32_t(item);
        const uint32_t b = brickIds[slot];
        const uint8_t state = table[b] == kInside ? 1 : 0;
        uint8_t* nodes = pool + (size_t(slot) << 9);
        for (int k = 0; k < kBrickNodes; ++k) nodes[k] = state;
        table[b] = slot + kFirstSlot;
    }
};

// Slot `item` of the pool, right after the table was classified: the table points at it, and
// its brick's nodes are voted from the three families, each node line of the brick walking its
// ray's closed entering-leaving intervals. One item per brick, so the brick is cleared and
// voted in one place (a node inside on any family is inside).
struct krTORVContouring_votingGridNodes {
    uint32_t* table;
    const uint32_t* brickIds;
    uint8_t* pool;
    int n, nb;
    const uint32_t* index0;
    const float* depth0;
    const uint32_t* index1;
    const float* depth1;
    const uint32_t* index2;
    const float* depth2;
    int res, s;
    float gridWidth;

    // Node line `line` (column lj = line % 8, row li = line / 8 in the brick) of the brick at
    // brick coordinates b along d.
    TORV_HD void voteLine(uint8_t* nodes, const int b[3], int d, int line) const {
        const uint32_t* indexArray = d == 0 ? index0 : (d == 1 ? index1 : index2);
        const float* depth = d == 0 ? depth0 : (d == 1 ? depth1 : depth2);
        const int ca = colAxis(d), ra = rowAxis(d);
        const int lj = line & (kBrick - 1), li = line >> kBrickBits;
        const int j = b[ca] * kBrick + lj, i = b[ra] * kBrick + li;
        if (j > n || i > n || long(i) * s >= res || long(j) * s >= res) return;
        const long k = (long(i) * res + j) * s;
        const uint32_t first = indexArray[k], end = indexArray[k + 1];
        if (first + 1 >= end) return;
        const float L = float(s) * gridWidth;
        const int q0 = b[d] * kBrick;
        const int q1 = q0 + kBrick - 1 < n ? q0 + kBrick - 1 : n;
        // The first pair leaving at or after node q0 (samples ascend by |depth|).
        uint32_t lo = 0, hi = (end - first) / 2;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (fabsf(depth[first + 2 * mid + 1]) / L < float(q0))
                lo = mid + 1;
            else
                hi = mid;
        }
        int step[3] = {0, 0, 0};
        step[d] = 1;
        int at[3];
        at[d] = 0;
        at[ca] = lj;
        at[ra] = li;
        const uint32_t base = NodeGrid::local(at[0], at[1], at[2]);
        const uint32_t stride = NodeGrid::local(step[0], step[1], step[2]);
        // Pairs only: an unpaired last sample (bad input) opens no interval.
        for (uint32_t p = first + 2 * lo; p + 1 < end; p += 2) {
            int qlo, qhi;
            if (!contouring::pairNodeRange(depth[p], depth[p + 1], L, n, qlo, qhi)) continue;
            if (qlo > q1) break;
            if (qlo < q0) qlo = q0;
            if (qhi > q1) qhi = q1;
            for (int q = qlo; q <= qhi; ++q) nodes[base + uint32_t(q - q0) * stride] = 1;
        }
    }

    TORV_HD void operator()(int item) const {
        const uint32_t slot = uint32_t(item);
        const uint32_t id = brickIds[slot];
        table[id] = slot + kFirstSlot;
        int b[3];
        b[0] = int(id % uint32_t(nb));
        b[1] = int((id / uint32_t(nb)) % uint32_t(nb));
        b[2] = int(id / (uint32_t(nb) * uint32_t(nb)));
        uint8_t* nodes = pool + (size_t(slot) << 9);
        for (int k = 0; k < kBrickNodes; ++k) nodes[k] = 0;
        for (int d = 0; d < 3; ++d)
            for (int line = 0; line < kBrick * kBrick; ++line) voteLine(nodes, b, d, line);
    }
};

namespace contouring {

int rayStride(int res, int n) {
    const int s = int(ceilf(float(res) / float(n)));
    return s < 1 ? 1 : s;
}

void SparseNodes::release() {
    dev::deviceFree(table);
    dev::deviceFree(brickIds);
    dev::deviceFree(pool);
    table = nullptr;
    brickIds = nullptr;
    pool = nullptr;
    bricks = 0;
}

bool storeBricks(SparseNodes& nodes, const uint32_t* ids, uint32_t count) {
    if (count == 0) return true;
    if (size_t(nodes.bricks) + count > kMaxBricks) {
        torv::message(torv::kError, "TORVContouring: more than %u bricks of surface, contouring stopped\n",
                      kMaxBricks);
        return false;
    }
    const uint32_t total = nodes.bricks + count;
    uint32_t* brickIds = dev::allocArray<uint32_t>(total);
    uint8_t* pool = dev::allocArray<uint8_t>(size_t(total) << 9);
    if (nodes.bricks > 0) {
        dev::copyDeviceToDevice(brickIds, nodes.brickIds, size_t(nodes.bricks) * sizeof(uint32_t));
        dev::copyDeviceToDevice(pool, nodes.pool, size_t(nodes.bricks) << 9);
    }
    dev::copyDeviceToDevice(brickIds + nodes.bricks, ids, size_t(count) * sizeof(uint32_t));
    dev::launch(krTORVContouring_storeBricks{nodes.table, brickIds, pool, nodes.bricks}, int(count));
    dev::deviceFree(nodes.brickIds);
    dev::deviceFree(nodes.pool);
    nodes.brickIds = brickIds;
    nodes.pool = pool;
    nodes.bricks = total;
    return true;
}

SparseNodes buildNodeStates(const TORVcudaSolid& solid, int n, int s) {
    SparseNodes out;
    out.n = n;
    out.nb = (n + kBrick) >> kBrickBits;
    const int nb = out.nb;
    const size_t all = size_t(nb) * size_t(nb) * size_t(nb);
    if (solid.res <= 0) {
        out.table = dev::allocZeroed<uint32_t>(all);  // no rays: every brick outside
        return out;
    }
    out.table = dev::allocArray<uint32_t>(all);
    for (int d = 0; d < 3; ++d)
        dev::launch(krTORVContouring_classifyBrickColumns{out.table, n, nb, d, solid.indexArray[d],
                                                          solid.sampleDepthArray[d], solid.res, s, solid.gridWidth},
                    nb * nb);
    dev::launch(krTORVContouring_brickStates{out.table}, int(all));

    // The bricks to store, ascending, pass by pass; the table keeps states until all are known.
    // Whole rows of bricks per pass.
    const size_t rows = size_t(nb) * size_t(nb);
    const size_t rowsPerPass = kBrickChunk / uint32_t(nb) < rows ? kBrickChunk / uint32_t(nb) : rows;
    const size_t chunk = rowsPerPass * size_t(nb);
    uint32_t* marked = dev::allocArray<uint32_t>(chunk);
    uint32_t* found = dev::allocArray<uint32_t>(chunk);
    uint32_t* ids = nullptr;
    size_t count = 0, room = 0;
    for (size_t firstRow = 0; firstRow < rows; firstRow += rowsPerPass) {
        const size_t passRows = rows - firstRow < rowsPerPass ? rows - firstRow : rowsPerPass;
        const size_t items = passRows * size_t(nb);
        dev::launch(krTORVContouring_markStoredBricks{marked, out.table, nb, uint32_t(firstRow)}, int(passRows));
        const size_t m = dev::compactNotEqual(marked, items, found, kKeyMarker);
        if (m == 0) continue;
        if (count + m > room) {
            size_t grown = room * 2 > count + m ? room * 2 : count + m;
            uint32_t* bigger = dev::allocArray<uint32_t>(grown);
            if (count > 0) dev::copyDeviceToDevice(bigger, ids, count * sizeof(uint32_t));
            dev::deviceFree(ids);
            ids = bigger;
            room = grown;
        }
        dev::copyDeviceToDevice(ids + count, found, m * sizeof(uint32_t));
        count += m;
    }
    dev::deviceFree(found);
    dev::deviceFree(marked);
    if (count > kMaxBricks) {
        torv::message(torv::kError, "TORVContouring: more than %u bricks of surface, contouring stopped\n",
                      kMaxBricks);
        dev::deviceFree(ids);
        out.release();
        out.ok = false;
        return out;
    }
    if (count == 0) {
        dev::deviceFree(ids);
        return out;
    }
    // Stored bricks start outside; the rays vote their inside nodes.
    out.brickIds = dev::allocArray<uint32_t>(count);
    dev::copyDeviceToDevice(out.brickIds, ids, count * sizeof(uint32_t));
    dev::deviceFree(ids);
    out.pool = dev::allocArray<uint8_t>(count << 9);
    out.bricks = uint32_t(count);
    dev::launch(krTORVContouring_votingGridNodes{out.table, out.brickIds, out.pool, n, nb, solid.indexArray[0],
                                                  solid.sampleDepthArray[0], solid.indexArray[1],
                                                  solid.sampleDepthArray[1], solid.indexArray[2],
                                                  solid.sampleDepthArray[2], solid.res, s, solid.gridWidth},
                int(count));
    return out;
}

}  // namespace contouring
}  // namespace torv
