// Offsetting by spatial hashing: notation, the sample hash and the workload estimate.
//
// The notation of src/offset holds (interval_buffer.h: d, a1, a2, lists,
// spans, the passes, rayEnd); the distance is e here, e / w in ray spacings.
// A direction runs three passes: own-ray and parallel-ray chords as in the
// ray-test call, then the hashing pass (hash_offset_kernels.h), which takes
// the chords of the hashed perpendicular samples through the hash window.
//
// Working direction d: the rays of family d are being offset; a1 = (d+1)%3 is
// their column axis and a2 = (d+2)%3 their row axis. The perpendicular
// families a1 and a2 are hashed: each of their samples becomes a point P in
// grid-local coordinates (measured from the solid's origin, P[axis of its own
// ray] = |depth|, the two other coordinates its ray's column and row times w)
// and is filed under the cell (a, b) = trunc((P[a1] + w/2) / w),
// trunc((P[a2] + w/2) / w), key b*res + a: the ray of family d nearest to it.
//
// Cell start table: res*res + 1 words; the points of cell k are hashed
// points table[k] .. table[k+1]-1, table[res*res] is the number of points
// hashed. Hashed positions, n points (those outside the grid last): first
// the n axial coordinates P[d], then n pairs (P[a1], P[a2]); most points
// are passed over on their axial coordinate alone, which then fills whole
// cache lines. A point whose cell falls outside the grid gets
// the key kOutsideKey, sorts behind every genuine key and is left out of the
// table: it is counted, never filed under a wrong cell.
//
// Hash window: (column offset, row offset) pairs, ring by ring from (0, 0),
// covering every cell whose points can lie within the offset distance of a
// ray's axis: Q pairs (dc, dr). The workload of a ray is the number of
// points in the cells of its window. The ray list puts the F rays without
// any first, which bypass the hashing kernel (the copy kernel takes them),
// then the others; both in ray order, so that rays hashed one after the
// other share most of their windows' cells (and their cache lines).
#pragma once

#include <cstdint>
#include <vector>

#include "device/device.h"
#include "solid/rays.h"

namespace torv {

constexpr uint32_t kOutsideKey = 0xFFFFFFFFu;

// One item is one ray of the hashed direction r = flag ? (d+1)%3 : (d+2)%3.
struct krTORVOffsetting_fillingHashingTableKeyAndData {
    const float* depth;
    const unsigned int* index;
    bool flag;
    short d;
    int res;
    float w;
    int entryOffset;
    unsigned int* key;
    unsigned int* value;
    float* positions;  // unsorted, three floats per entry
    uint32_t* outside;  // number of points whose cell lies outside the grid

    // Cell coordinate of a grid-local position; false when it lies outside 0..res-1.
    TORV_HD static bool cellOf(float p, float w, int res, int& cell) {
        const float q = (p - w * -0.5f) / w;
        // Truncation toward zero keeps (-1, 0) in cell 0; NaN fails both tests.
        if (!(q > -1.0f) || !(q < float(res))) return false;
        cell = int(q);
        return true;
    }

    TORV_HD void operator()(int i) const {
        const int r = flag ? (d + 1) % 3 : (d + 2) % 3;
        const int a1 = (d + 1) % 3, a2 = (d + 2) % 3;
        float P[3];
        P[(r + 1) % 3] = float(i % res) * w;
        P[(r + 2) % 3] = float(i / res) * w;
        uint32_t lost = 0;
        for (unsigned int k = index[i]; k < index[i + 1]; ++k) {
            P[r] = fabsf(depth[k]);
            const unsigned int j = k + unsigned(entryOffset);
            positions[3 * size_t(j)] = P[0];
            positions[3 * size_t(j) + 1] = P[1];
            positions[3 * size_t(j) + 2] = P[2];
            value[j] = j;
            int a, b;
            if (cellOf(P[a1], w, res, a) && cellOf(P[a2], w, res, b)) {
                key[j] = unsigned(b) * unsigned(res) + unsigned(a);
            } else {
                key[j] = kOutsideKey;
                ++lost;
            }
        }
        if (lost != 0) dev::atomicAddU32(outside, lost);
    }
};

// One item is one sorted entry; the first entry of each run of equal keys
// writes its cell's start and the starts of the empty cells behind it.
struct krTORVOffsetting_fillingHashingIndexTable {
    int total;
    const unsigned int* key;
    unsigned int* table;
    int rayNum;

    TORV_HD void operator()(int i) const {
        const unsigned int k = key[i];
        if (k >= unsigned(rayNum)) return;  // points outside the grid are not filed
        if (i > 0 && key[i - 1] == k) return;
        table[k] = unsigned(i);
        int e = i;
        while (e + 1 < total && key[e + 1] == k) ++e;
        unsigned int next;
        if (e + 1 == total || key[e + 1] >= unsigned(rayNum)) {
            table[rayNum] = unsigned(e + 1);
            next = unsigned(rayNum);
        } else {
            next = key[e + 1];
        }
        for (unsigned int m = k + 1; m < next; ++m) table[m] = unsigned(e + 1);
    }
};

// One item is one sorted entry: gathers its point into key order, axial
// coordinate and lateral pair apart (n points).
struct krTORVOffsetting_fillingHashingSortedData {
    const unsigned int* value;
    const float* unsortedPositions;
    float* hashedPositions;
    short d;
    int n;

    TORV_HD void operator()(int i) const {
        const float* p = unsortedPositions + 3 * size_t(value[i]);
        hashedPositions[i] = p[d];
        hashedPositions[size_t(n) + 2 * size_t(i)] = p[(d + 1) % 3];
        hashedPositions[size_t(n) + 2 * size_t(i) + 1] = p[(d + 2) % 3];
    }
};

// One item is one ray of the working direction: the number of hashed points
// in the cells of its window.
//
// When the window's cells form one run of columns in every row (rowSpans,
// triples (row offset, first column offset, last column offset), rows of
// them), a run's count is one difference of the cumulative table; otherwise
// (rowSpans null) the cells are summed pair by pair. Both give the same sums.
struct krTORVOffsetting_EstimateWorkLoadingByValidSamplesOnPerpendicularRays {
    const unsigned int* table;
    const int* window;
    int Q;
    int res;
    unsigned int* workload;
    const int* rowSpans;
    int rows;

    TORV_HD void operator()(int i) const {
        const int col = i % res, row = i / res;
        unsigned int sum = 0;
        if (rowSpans) {
            for (int s = 0; s < rows; ++s) {
                const int r = row + rowSpans[3 * s];
                if (r < 0 || r >= res) continue;
                int c0 = col + rowSpans[3 * s + 1], c1 = col + rowSpans[3 * s + 2];
                if (c0 < 0) c0 = 0;
                if (c1 >= res) c1 = res - 1;
                if (c0 > c1) continue;
                sum += table[r * res + c1 + 1] - table[r * res + c0];
            }
        } else {
            for (int s = 0; s < Q; ++s) {
                const int c = col + window[2 * s];
                if (c < 0 || c >= res) continue;
                const int r = row + window[2 * s + 1];
                if (r < 0 || r >= res) continue;
                const int k = r * res + c;
                sum += table[k + 1] - table[k];
            }
        }
        workload[i] = sum;
    }
};

// One item is one ray: its number when its workload is zero (idle) or not
// (!idle), as asked, otherwise kOutsideKey; compacted into the ray list.
struct krTORVOffsetting_TagRaysByWork {
    const unsigned int* workload;
    bool idle;
    unsigned int* tag;

    TORV_HD void operator()(int i) const { tag[i] = (workload[i] == 0) == idle ? unsigned(i) : kOutsideKey; }
};

// The pairs of a hash window, in order, whose cells can hold a point closer
// than e to the ray: a cell's points lie within half a cell of its own ray.
// The hashing pass gives the same lists with it as with the whole window.
std::vector<int> reachableHashWindow(const std::vector<int>& pairs, float e, float w);

// Row runs of a window given as pairs; empty when some row's cells are not one run.
std::vector<int> windowRowSpans(const std::vector<int>& pairs);

// The hash window for offset distance e and ray spacing w: Q pairs, (0, 0) first.
std::vector<int> buildHashWindow(float e, float w);

// Ray list of the working direction (device, res*res words, released by the
// caller): the rays without work, then the rest, each part in ray order; and
// the list position of the first ray with work (F), from the cell start
// table and the hash window (Q pairs).
void EstimateRayWorkload(const unsigned int* cellStart, const int* window, int Q, int res, unsigned int*& sortedRays,
                         int* firstNonzero);

}  // namespace torv
