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

namespace contouring {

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
