// Boundary-cell stage: the cells whose corners disagree, in ascending cell
// number, collected pass by pass over slabs of z-layers.
#include <cstdio>

#include "contouring/contouring.h"

namespace torv {

// Entry t of the pass becomes its cell number when the cell's corners disagree, the marker otherwise.
struct krTORVContouring_constructBndCells {
    uint32_t* passBuffer;
    const uint8_t* nodeInside;
    int n;
    int z0;
    int layers;
    uint32_t marker;
    TORV_HD void operator()(int t) const {
        const int nn = n * n;
        const int z = z0 + t / nn, y = (t % nn) / n, x = t % n;
        const long np1 = n + 1;
        const uint8_t* a = nodeInside + (long(z) * np1 + y) * np1 + x;  // node (x, y, z)
        const uint8_t* b = a + np1 * np1;                                // z + 1
        const uint8_t v = a[0];
        const bool boundary = a[1] != v || a[np1] != v || a[np1 + 1] != v || b[0] != v || b[1] != v ||
                              b[np1] != v || b[np1 + 1] != v;
        passBuffer[t] = boundary ? uint32_t(z0) * uint32_t(nn) + uint32_t(t) : marker;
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
        const uint32_t nn = uint32_t(n) * uint32_t(n);
        const int cell[3] = {int(N % uint32_t(n)), int((N % nn) / uint32_t(n)), int(N / nn)};
        const long np1 = n + 1;
        const long stride[3] = {1, np1, np1 * np1};
        const long node0 = (long(cell[2]) * np1 + cell[1]) * np1 + cell[0];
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

struct krTORVContouring_setNodesInside {
    const uint32_t* nodes;
    uint8_t* nodeInside;
    TORV_HD void operator()(int i) const { nodeInside[nodes[i]] = 1; }
};

namespace contouring {

int resolveAmbiguousFaces(uint8_t* nodeInside, int n, BoundaryCells& bc, int maxRounds) {
    int rounds = 0;
    while (bc.ok && bc.count > 0 && rounds < maxRounds) {
        const size_t entries = 3 * bc.count;
        const uint32_t marker = 0xFFFFFFFFu;  // above every node number
        uint32_t* marked = dev::allocArray<uint32_t>(entries);
        uint32_t* flips = dev::allocArray<uint32_t>(entries);
        dev::launch(krTORVContouring_markAmbiguousFaces{marked, bc.cells, nodeInside, n, marker}, int(bc.count));
        const size_t m = dev::compactNotEqual(marked, entries, flips, marker);
        if (m > 0) dev::launch(krTORVContouring_setNodesInside{flips, nodeInside}, int(m));
        dev::deviceFree(flips);
        dev::deviceFree(marked);
        if (m == 0) break;
        ++rounds;
        dev::deviceFree(bc.cells);
        bc = findBoundaryCells(nodeInside, n, bc.capacity);
    }
    return rounds;
}

BoundaryCells findBoundaryCells(const uint8_t* nodeInside, int n, size_t initialCapacity, size_t maxCount) {
    BoundaryCells out;
    if (n < 1) return out;
    const int nn = n * n;
    const int P = kPassEntries / nn;  // at least 6 z-layers for n up to 1289
    const size_t passSize = size_t(nn) * size_t(P < n ? P : n);
    const uint32_t marker = uint32_t(nn) * uint32_t(n) + 1000u;
    uint32_t* marked = dev::allocArray<uint32_t>(passSize);
    uint32_t* kept = dev::allocArray<uint32_t>(passSize);
    out.capacity = initialCapacity > 0 ? initialCapacity : 1;
    out.cells = dev::allocArray<uint32_t>(out.capacity);
    for (int z0 = 0; z0 < n; z0 += P) {
        const int layers = P < n - z0 ? P : n - z0;
        const int items = nn * layers;
        dev::launch(krTORVContouring_constructBndCells{marked, nodeInside, n, z0, layers, marker}, items);
        const size_t m = dev::compactNotEqual(marked, size_t(items), kept, marker);
        if (m == 0) continue;
        if (out.count + m > maxCount) {
            printf("TORVContouring: more than %zu boundary cells, contouring stopped\n", maxCount);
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
    dev::deviceFree(marked);
    return out;
}

}  // namespace contouring
}  // namespace torv
