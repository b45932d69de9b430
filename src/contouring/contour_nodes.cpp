// Node stage: every node of the contouring grid is voted inside from the rays
// through it; a node inside on any family is inside.
#include <cmath>

#include "contouring/contouring.h"

namespace torv {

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
}  // namespace torv
