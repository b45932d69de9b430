// The passes that build the offset shell of one direction (notation in
// interval_buffer.h): the balls of the ray's own samples, of the samples on
// parallel rays within r (the parallel-ray window) and of the samples on the
// two perpendicular families. Each pass reads one interval buffer and writes
// the other. Kernels carrying normals are <true>, depth-only ones <false>.
//
// Besides their documented parameters the kernels take the output buffer's
// capacity and its limit counters (interval_buffer.h), so that no pass writes
// past its buffer or its per-thread lists and no loss goes unreported.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "device/device.h"
#include "offset/interval_buffer.h"
#include "offset/span_merge.h"

namespace torv {
namespace offset {

// The parallel-ray window for r and w: (dx, dy) pairs, ring by ring, of the
// rays whose axes lie within r of the current one. Empty when r < w.
std::vector<int> buildParallelRayWindow(float r, float w);
// C = ceil(r / w) + 1, the ring count of the window.
int windowRings(float r, float w);
// Rays per launch of the chunked passes, from the source's sample total N.
int offsetChunkSize(long long totalSamples, float r, float w, int res);

// Sorted union of the chords [a - r, a + r] of a ray's own samples (a ascending).
// Ends at equal positions keep the order of the chords they belong to: an
// entering end goes before the leaving end of the same or a later chord.
// Writes at most kMaxRaySamples positions into out; returns the count and
// sets cut when more would have followed.
TORV_HD inline int unionOfOwnChords(const float* srcDepth, uint32_t first, uint32_t n, float r, float* out,
                                    bool& cut) {
    int c = 0, level = 0;
    uint32_t i = 0, j = 0;  // next entering end, next leaving end
    while (j < n) {
        bool entering = false;
        float pos;
        if (i < n) {
            const float ei = chordStart(fabsf(srcDepth[first + i]), r);
            const float lj = fabsf(srcDepth[first + j]) + r;
            if (ei < lj || (ei == lj && i <= j)) entering = true;
            pos = entering ? ei : lj;
        } else {
            pos = fabsf(srcDepth[first + j]) + r;
        }
        if (entering) {
            ++i;
            if (level++ == 0) {
                if (c == kMaxRaySamples) {
                    cut = true;
                    break;
                }
                out[c++] = -pos;
            }
        } else {
            ++j;
            if (--level == 0) out[c++] = pos;
        }
    }
    return c;
}

template <bool WithNormals>
struct krTORVOffsetting_InRays;

template <>
struct krTORVOffsetting_InRays<true> {
    const float* srcDepth;
    const unsigned int* srcIndex;
    float r;
    int rays;
    short d;
    float* outNx;
    float* outNy;
    float* outDepth;
    int* slotCounter;
    unsigned int* rayStart;
    unsigned int* rayCount;
    uint32_t capacity;
    uint32_t* limits;

    TORV_HD void operator()(int ray) const {
        const uint32_t first = srcIndex[ray], n = srcIndex[ray + 1] - first;
        if (n == 0) return;
        float depth[kMaxRaySamples];
        bool cut = false;
        const int c = unionOfOwnChords(srcDepth, first, n, r, depth, cut);
        // The ball's chord ends on its own axis: the normal points along the
        // ray at a leaving end and against it at an entering end.
        const float nx = d == 0 ? 1.0f : 0.0f, ny = d == 1 ? 1.0f : 0.0f;
        if (cut) dev::atomicAddU32(limits + kRaysCut, 1u);
        uint32_t base;
        if (c == 0 || !claimBlock(slotCounter, capacity, limits, uint32_t(c), base)) return;
        rayStart[ray] = base;
        rayCount[ray] = uint32_t(c);
        for (int k = 0; k < c; k += 2) {
            outNx[base + k] = -nx, outNy[base + k] = -ny, outDepth[base + k] = depth[k];
            outNx[base + k + 1] = nx, outNy[base + k + 1] = ny, outDepth[base + k + 1] = depth[k + 1];
        }
    }
};

template <>
struct krTORVOffsetting_InRays<false> {
    const float* srcDepth;
    const unsigned int* srcIndex;
    float r;
    int rays;
    short d;  // not read
    float* outDepth;
    int* slotCounter;
    unsigned int* rayStart;
    unsigned int* rayCount;
    uint32_t capacity;
    uint32_t* limits;

    TORV_HD void operator()(int ray) const {
        const uint32_t first = srcIndex[ray], n = srcIndex[ray + 1] - first;
        if (n == 0) return;
        float depth[kMaxRaySamples];
        bool cut = false;
        const int c = unionOfOwnChords(srcDepth, first, n, r, depth, cut);
        if (cut) dev::atomicAddU32(limits + kRaysCut, 1u);
        uint32_t base;
        if (c == 0 || !claimBlock(slotCounter, capacity, limits, uint32_t(c), base)) return;
        rayStart[ray] = base;
        rayCount[ray] = uint32_t(c);
        for (int k = 0; k < c; ++k) outDepth[base + k] = fabsf(depth[k]);
    }
};

template <bool WithNormals>
struct krTORVOffsetting_ByParallelRays;

template <>
struct krTORVOffsetting_ByParallelRays<true> {
    const float* srcDepth;
    const unsigned int* srcIndex;
    const float* inNx;
    const float* inNy;
    const float* inDepth;
    const int* inSlotCounter;  // not read
    const unsigned int* inStart;
    const unsigned int* inCount;
    const int* window;
    int P;
    short d;
    int res;
    float w;
    float r;
    int firstRay;
    int endRay;
    float* outNx;
    float* outNy;
    float* outDepth;
    int* slotCounter;
    unsigned int* rayStart;
    unsigned int* rayCount;
    uint32_t capacity;
    uint32_t* limits;

    TORV_HD void operator()(int ray) const {
        const int c = ray % res, k = ray / res;
        float depth[kMaxRaySamples], nx[kMaxRaySamples], ny[kMaxRaySamples];
        bool cut = false;
        int m = loadRayList(inNx, inNy, inDepth, inStart, inCount, ray, depth, nx, ny, cut);
        const float R = fabsf(r);
        const int a1 = (d + 1) % 3, a2 = (d + 2) % 3;
        for (int i = 0; i < P; ++i) {
            const int dx = window[2 * i], dy = window[2 * i + 1];
            const int cc = c + dx, kk = k + dy;
            if (cc < 0 || cc >= res || kk < 0 || kk >= res) continue;
            const float a = float(dx) * w, b = float(dy) * w;
            const float q = r * r - a * a - b * b;
            if (q <= 0.0f) continue;
            const int nb = kk * res + cc;
            const uint32_t s0 = srcIndex[nb], s1 = srcIndex[nb + 1];
            if (s0 == s1) continue;
            const float h = sqrtf(q);
            float n1[3], n2[3];
            n1[d] = -h / R, n1[a1] = -a / R, n1[a2] = -b / R;
            n2[d] = h / R, n2[a1] = n1[a1], n2[a2] = n1[a2];
            for (uint32_t j = s0; j < s1; ++j) {
                const float p = fabsf(srcDepth[j]);
                const float e1 = chordStart(p, h), e2 = p + h;
                if (!UnionInsertSpan(depth, nx, ny, m, kMaxRaySamples, n1[0], n1[1], n1[2] < 0.0f ? -e1 : e1, n2[0],
                                     n2[1], n2[2] < 0.0f ? -e2 : e2))
                    cut = true;
            }
        }
        storeRayList(outNx, outNy, outDepth, slotCounter, rayStart, rayCount, capacity, limits, ray, depth, nx, ny, m,
                     cut);
    }
};

template <>
struct krTORVOffsetting_ByParallelRays<false> {
    const float* srcDepth;
    const unsigned int* srcIndex;
    const float* inDepth;
    const int* inSlotCounter;  // not read
    const unsigned int* inStart;
    const unsigned int* inCount;
    const int* window;
    int P;
    short d;  // not read
    int res;
    float w;
    float r;
    int firstRay;
    int endRay;
    float* outDepth;
    int* slotCounter;
    unsigned int* rayStart;
    unsigned int* rayCount;
    uint32_t capacity;
    uint32_t* limits;

    TORV_HD void operator()(int ray) const {
        const int c = ray % res, k = ray / res;
        float depth[kMaxRaySamples];
        bool cut = false;
        int m = loadRayList(inDepth, inStart, inCount, ray, depth, cut);
        for (int i = 0; i < P; ++i) {
            const int dx = window[2 * i], dy = window[2 * i + 1];
            const int cc = c + dx, kk = k + dy;
            if (cc < 0 || cc >= res || kk < 0 || kk >= res) continue;
            const float a = float(dx) * w, b = float(dy) * w;
            const float q = r * r - a * a - b * b;
            if (q <= 0.0f) continue;
            const int nb = kk * res + cc;
            const uint32_t s0 = srcIndex[nb], s1 = srcIndex[nb + 1];
            if (s0 == s1) continue;
            const float h = sqrtf(q);
            for (uint32_t j = s0; j < s1; ++j) {
                const float p = fabsf(srcDepth[j]);
                if (!UnionInsertSpan(depth, m, kMaxRaySamples, chordStart(p, h), p + h)) cut = true;
            }
        }
        storeRayList(outDepth, slotCounter, rayStart, rayCount, capacity, limits, ray, depth, m, cut);
    }
};

// Range list entries of a per-thread list: [0, lo1, hi1, ..., res-1].
constexpr int kMaxRangeEntries = 256;

// Grid position (column or row) of a float quotient, kept in a range where
// the conversion to int is defined; positions beyond the grid are clamped to
// just outside it, which tests nothing more.
TORV_HD inline int gridPosition(float v, int res) {
    if (!(v > -2.0f)) return -2;  // also NaN
    if (v > float(res) + 2.0f) return res + 2;
    return int(v);
}

// Balls around the samples of the perpendicular family p = (d + s) % 3 (s = 1
// or 2). The perpendicular ray crossing the current ray at axial position t
// is number t*res + u (s = 1, u compared with the row) or u*res + t (s = 2,
// u compared with the column); its samples run along the current ray's
// column axis (s = 1) or row axis (s = 2). Positions t deep inside the input
// list's spans (the range list) are not tested.
struct krTORVOffsetting_ByPerpendicularRays {
    const float* srcDepth;
    const unsigned int* srcIndex;
    short s;
    const float* inNx;
    const float* inNy;
    const float* inDepth;
    const int* inSlotCounter;  // not read
    const unsigned int* inStart;
    const unsigned int* inCount;
    short d;
    int res;
    float w;
    float r;
    int firstRay;
    int endRay;
    float* outNx;
    float* outNy;
    float* outDepth;
    int* slotCounter;
    unsigned int* rayStart;
    unsigned int* rayCount;
    uint32_t capacity;
    uint32_t* limits;

    TORV_HD void operator()(int ray) const {
        const float R = fabsf(r), r2 = R * R;
        const int K = int(ceilf(R / w));
        const int c = ray % res, k = ray / res;
        const bool first = s == 1;
        const int a1 = (d + 1) % 3, a2 = (d + 2) % 3;
        float depth[kMaxRaySamples], nx[kMaxRaySamples], ny[kMaxRaySamples];
        bool cut = false;
        int m = loadRayList(inNx, inNy, inDepth, inStart, inCount, ray, depth, nx, ny, cut);

        // Range list, from the input list before any merge of this pass. A
        // span that finds the list full is simply tested throughout.
        int T[kMaxRangeEntries];
        T[0] = 0;
        int n = 1;
        for (int i = 0; i + 1 < m; i += 2) {
            const int lo = gridPosition(ceilf((fabsf(depth[i]) + R) / w), res) + 1;
            const int hi = gridPosition(floorf((fabsf(depth[i + 1]) - R) / w), res) - 1;
            if (hi > lo && n + 2 < kMaxRangeEntries) T[n] = lo, T[n + 1] = hi, n += 2;
        }
        T[n] = res - 1;

        const int centre = first ? k : c;
        const int u0 = centre - K < 0 ? 0 : centre - K;
        const int u1 = centre + K > res - 1 ? res - 1 : centre + K;
        const float along = float(first ? c : k) * w;  // current ray on the samples' axis
        for (int iv = 0; iv < n; iv += 2) {
            const int t0 = T[iv] < 0 ? 0 : T[iv];
            const int t1 = T[iv + 1] > res - 1 ? res - 1 : T[iv + 1];
            for (int t = t0; t <= t1; ++t) {
                // s = 1: the perpendicular rays of one t are consecutive ray
                // numbers, so one prefix-sum difference tells whether any of
                // them holds a sample.
                if (first && srcIndex[t * res + u1 + 1] == srcIndex[t * res + u0]) continue;
                const float tw = float(t) * w;
                for (int u = u0; u <= u1; ++u) {
                    const int pr = first ? t * res + u : u * res + t;
                    const uint32_t s0 = srcIndex[pr], s1 = srcIndex[pr + 1];
                    if (s0 == s1) continue;
                    const float g = float(centre - u) * w;
                    for (uint32_t j = s0; j < s1; ++j) {
                        const float a = along - fabsf(srcDepth[j]);
                        const float q = (r2 - a * a) - g * g;
                        if (q <= 0.0f) continue;
                        const float h = sqrtf(q);
                        float n1[3], n2[3];
                        n1[d] = -h / R, n2[d] = h / R;
                        n1[a1] = n2[a1] = (first ? a : g) / R;
                        n1[a2] = n2[a2] = (first ? g : a) / R;
                        const float e1 = chordStart(tw, h), e2 = tw + h;
                        if (!UnionInsertSpan(depth, nx, ny, m, kMaxRaySamples, n1[0], n1[1], n1[2] < 0.0f ? -e1 : e1,
                                             n2[0], n2[1], n2[2] < 0.0f ? -e2 : e2))
                            cut = true;
                    }
                }
            }
        }
        storeRayList(outNx, outNy, outDepth, slotCounter, rayStart, rayCount, capacity, limits, ray, depth, nx, ny, m,
                     cut);
    }
};

// Launches a kernel over rays [first, end) of a pass in chunks on stream s,
// waiting for the stream after every chunk. The kernel's firstRay/endRay
// members name the chunk.
template <class K>
void launchInChunks(K k, int rays, int chunk, dev::Stream s) {
    for (int first = 0; first < rays; first += chunk) {
        const int end = rays - first > chunk ? first + chunk : rays;
        k.firstRay = first;
        k.endRay = end;
        dev::launch(k, first, end, s);
        dev::streamSynchronize(s);
    }
}

}  // namespace offset
}  // namespace torv
