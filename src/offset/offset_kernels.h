// The passes that build the offset shell of one direction (notation in
// interval_buffer.h): the balls of the ray's own samples, of the samples on
// parallel rays within r (the parallel-ray window) and of the samples on the
// two perpendicular families. Each pass reads one interval buffer (ListsIn)
// and writes the other (ListsOut, with its capacity and limit counters, so
// that no pass writes past its buffer or its per-thread lists and no loss
// goes unreported). Kernels take the normal choice as a template argument:
// <true> carries normals, <false> depths alone.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "device/device.h"
#include "offset/interval_buffer.h"
#include "offset/span_merge.h"
#include "solid/rays.h"

namespace torv {
namespace offset {

// The parallel-ray window for r and w: (dx, dy) pairs, ring by ring, of the
// rays whose axes lie within r of the current one. Empty when r < w.
std::vector<int> buildParallelRayWindow(float r, float w);
// C = ceil(r / w) + 1, the ring count of the window.
int windowRings(float r, float w);
// Rays per launch of the chunked passes, from the source's sample total N.
int offsetChunkSize(long long totalSamples, float r, float w, int res);

// A sample stands for the patch of surface around it (its disc of radius rho
// in the tangent plane), not for its point alone: the balls around the points
// fall short between rays wherever the surface turns, most on the caps of
// thin tips, and the more so the larger r. The ball around the disc reaches
// r + rho * sin(angle to the normal) in each direction; each chord end takes
// that reach in its own direction. rho is 0 (plain balls) without normals.
struct SampleDiscs {
    const float* nx = nullptr;
    const float* ny = nullptr;
    float rho = 0.0f;
};

// The unit normal of sample j: x and y stored, the sign of z in the depth's.
TORV_HD inline void sampleNormal(const SampleDiscs& s, const float* depth, uint32_t j, float n[3]) {
    n[0] = s.nx[j], n[1] = s.ny[j], n[2] = decodeNz(n[0], n[1], depth[j]);
}

// The plain ball's chord on a ray whose axis passes at squared distance lat2
// from the sample: half-length h (0 when it misses) and the distance len of
// its ends from the sample; the same for every sample of a neighbour ray.
struct BallChord {
    float lat2, h, len;
};
TORV_HD inline BallChord ballChord(float R, float lat2) {
    const float q = R * R - lat2;
    const float h = q > 0.0f ? sqrtf(q) : 0.0f;
    return BallChord{lat2, h, q > 0.0f ? R : sqrtf(lat2)};
}

// Half-lengths of the chord of a disc's ball (radius R, disc rho) on that
// ray; ln is the lateral offset's component along the normal, nd the
// normal's along the ray. hIn and hOut are the reaches behind and ahead of
// the sample's foot, RIn and ROut the ends' distances from the sample; false
// when the ray misses.
TORV_HD inline bool discChord(float R, float rho, const BallChord& b, float ln, float nd, float& hIn, float& hOut,
                              float& RIn, float& ROut) {
    float reach[2], Re[2];
    for (int e = 0; e < 2; ++e) {
        const float c = b.len > 0.0f ? (ln + (e ? b.h : -b.h) * nd) / b.len : nd;
        const float s2 = 1.0f - c * c;
        Re[e] = R + rho * (s2 > 0.0f ? sqrtf(s2) : 0.0f);
        reach[e] = Re[e] * Re[e] - b.lat2;
    }
    if (!(reach[0] > 0.0f) && !(reach[1] > 0.0f)) return false;
    hIn = reach[0] > 0.0f ? sqrtf(reach[0]) : 0.0f;
    hOut = reach[1] > 0.0f ? sqrtf(reach[1]) : 0.0f;
    RIn = Re[0], ROut = Re[1];
    return true;
}

// Sorted union of the chords [a - r, a + r] of a ray's own samples (a ascending).
// Ends at equal positions keep the order of the chords they belong to: an
// entering end goes before the leaving end of the same or a later chord.
// Writes at most cap positions into out; returns the count and sets cut
// when more would have followed.
TORV_HD inline int unionOfOwnChords(const float* srcDepth, uint32_t first, uint32_t n, float r, float* out, int cap,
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
                if (c + 2 > cap) {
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

// The spans outside the solid on a ray with n samples (n even) from first:
// [0, a0], [a1, a2], ..., [a(n-1), rayEnd], each non-empty one passed to
// f(fromSample, toSample, from, to), with -1 for an end at the grid's ends.
template <class F>
TORV_HD inline void forEachOutsideSpan(const float* srcDepth, uint32_t first, uint32_t n, float rayEnd, F f) {
    float from = 0.0f;
    long long fromSample = -1;
    for (uint32_t i = 0; i <= n; i += 2) {
        const long long toSample = i < n ? (long long)(first + i) : -1;
        const float to = i < n ? fabsf(srcDepth[first + i]) : rayEnd;
        if (to > from) f(fromSample, toSample, from, to);
        if (i + 1 < n) fromSample = first + i + 1, from = fabsf(srcDepth[first + i + 1]);
    }
}

// The chords of a ray's own samples (and, shrinking, the solid's outside on
// the ray) into its list: the first pass of a direction.
template <bool Normals>
struct krTORVOffsetting_InRays {
    const float* srcDepth;
    const unsigned int* srcIndex;
    // Read with Normals when rayEnd is above 0: the outside's ends at the
    // solid's samples take their normals, turned inside out.
    const float* srcNx;
    const float* srcNy;
    float r;
    short d;
    // Above 0 (shrinking): the outside of the solid on [0, rayEnd] joins every
    // list (rayIsSettled), beyond the last chord end of any pass.
    float rayEnd;
    ListsOut out;
    SampleDiscs discs;  // with Normals; rho 0: plain balls
    RayWork work;

    TORV_HD void operator()(int item) const {
        float ldepth[kLocalRaySamples], llnx[Normals ? kLocalRaySamples : 1], llny[Normals ? kLocalRaySamples : 1];
        const RayListSlot L = rayListFor(work, item, item, ldepth, Normals ? llnx : nullptr, Normals ? llny : nullptr);
        const int ray = L.ray;
        float* depth = L.depth;
        const uint32_t first = srcIndex[ray], n = srcIndex[ray + 1] - first;
        if (n == 0) return;
        bool cut = false;
        int c = unionOfOwnChords(srcDepth, first, n, r, depth, L.cap, cut);
        if constexpr (Normals) {
            float* lnx = L.nx;
            float* lny = L.ny;
            const bool outside = rayEnd > 0.0f && n % 2 == 0;
            // The ball's chord ends on its own axis: the normal points along the
            // ray at a leaving end and against it at an entering end.
            const float nx = d == 0 ? 1.0f : 0.0f, ny = d == 1 ? 1.0f : 0.0f;
            for (int k = 0; k < c; k += 2) lnx[k] = -nx, lny[k] = -ny, lnx[k + 1] = nx, lny[k + 1] = ny;
            // A disc reaches farther along its own ray the more its normal
            // turns away from it.
            if (discs.rho > 0.0f) {
                int hint = 0;
                const BallChord own = ballChord(r, 0.0f);
                for (uint32_t j = first; j < first + n && !cut; ++j) {
                    float sn[3], hIn, hOut, RIn, ROut;
                    sampleNormal(discs, srcDepth, j, sn);
                    discChord(r, discs.rho, own, 0.0f, sn[d], hIn, hOut, RIn, ROut);
                    const float p = fabsf(srcDepth[j]);
                    if (!UnionInsertSpan(depth, lnx, lny, c, L.cap, -nx, -ny, -chordStart(p, hIn), nx, ny, p + hOut,
                                         hint))
                        cut = true;
                }
            }
            if (outside)
                forEachOutsideSpan(srcDepth, first, n, rayEnd, [&](long long fi, long long ti, float from, float to) {
                    // An end at a sample takes its normal inside out (the depth's
                    // sign with it); the grid's ends face along the axis.
                    const float fnx = fi < 0 ? -nx : -srcNx[fi], fny = fi < 0 ? -ny : -srcNy[fi];
                    const float fd = fi < 0 ? (d == 2 ? -0.0f : 0.0f) : (srcDepth[fi] > 0.0f ? -from : from);
                    const float tnx = ti < 0 ? nx : -srcNx[ti], tny = ti < 0 ? ny : -srcNy[ti];
                    const float td = ti < 0 ? to : (srcDepth[ti] > 0.0f ? -to : to);
                    if (!cut && !UnionInsertSpan(depth, lnx, lny, c, L.cap, fnx, fny, fd, tnx, tny, td)) cut = true;
                });
        } else {
            if (rayEnd > 0.0f && n % 2 == 0)
                forEachOutsideSpan(srcDepth, first, n, rayEnd, [&](long long, long long, float from, float to) {
                    if (!cut && !UnionInsertSpan(depth, c, L.cap, -from, to)) cut = true;
                });
            for (int k = 0; k < c; ++k) depth[k] = fabsf(depth[k]);
        }
        storeRayList<Normals>(out, work, L, c, cut);
    }
};

// Bit dy + C (C = windowRings) is set when row k + dy of the source holds a
// sample within C columns of c; pairs of the window in other rows find only
// empty rays. All bits are set when the window is too tall for the mask.
TORV_HD inline uint64_t windowRowsWithSamples(const unsigned int* srcIndex, int res, int c, int k, float r, float w) {
    const int C = int(ceilf(r / w)) + 1;
    if (!(2 * C + 1 <= 64)) return ~uint64_t(0);
    const int c0 = c - C < 0 ? 0 : c - C, c1 = c + C > res - 1 ? res - 1 : c + C;
    uint64_t rows = 0;
    for (int dy = -C; dy <= C; ++dy) {
        const int kk = k + dy;
        if (kk < 0 || kk >= res) continue;
        if (srcIndex[kk * res + c1 + 1] != srcIndex[kk * res + c0]) rows |= uint64_t(1) << (dy + C);
    }
    return rows;
}

// True when the pair's row is known to hold no sample near the ray.
TORV_HD inline bool skipWindowPair(uint64_t rows, int C, int dx, int dy) {
    return 2 * C + 1 <= 64 && dx >= -C && dx <= C && dy >= -C && dy <= C && !((rows >> (dy + C)) & 1);
}

// The rays of the working direction that hold samples, as bits: word
// k*words + c/64 has bit c%64 set when ray (c, k) holds one. With it the
// parallel pass tells an empty neighbour by one bit instead of two loads.
struct RayOccupancy {
    uint64_t* bits = nullptr;
    int words = 0;  // per row: ceil(res / 64)
};

// One item per (row, word).
struct krTORVOffsetting_MarkOccupiedRays {
    const unsigned int* srcIndex;
    int res;
    RayOccupancy occupancy;

    TORV_HD void operator()(int item) const {
        const int k = item / occupancy.words, wi = item % occupancy.words;
        const int end = (wi + 1) * 64 < res ? (wi + 1) * 64 : res;
        uint64_t v = 0;
        for (int c = wi * 64; c < end; ++c)
            if (srcIndex[k * res + c + 1] != srcIndex[k * res + c]) v |= uint64_t(1) << (c - wi * 64);
        occupancy.bits[item] = v;
    }
};

// Bit dx + C set when ray (c + dx, kk) holds samples, for |dx| <= C and
// 2C + 1 <= 64; rays beyond the grid give 0.
TORV_HD inline uint64_t occupiedAround(const RayOccupancy& o, int res, int kk, int c, int C) {
    if (kk < 0 || kk >= res) return 0;
    const uint64_t* row = o.bits + size_t(kk) * o.words;
    int lo = c - C, shift = 0;
    if (lo < 0) shift = -lo, lo = 0;
    const int w0 = lo >> 6, b = lo & 63;
    uint64_t v = w0 < o.words ? row[w0] >> b : 0;
    if (b && w0 + 1 < o.words) v |= row[w0 + 1] << (64 - b);
    v <<= shift;
    const int n = 2 * C + 1;
    return n >= 64 ? v : v & ((uint64_t(1) << n) - 1);
}

// The rows of the parallel-ray window that hold samples near the ray (as
// windowRowsWithSamples). With the occupancy (and 2C + 1 <= 64) also, per row
// dy, the bits of its occupied rays in around[dy + C], and occupied is set.
TORV_HD inline uint64_t windowRows(const RayOccupancy& occupancy, const unsigned int* srcIndex, int P, int res, int c,
                                   int k, float r, float w, int C, uint64_t* around, bool& occupied) {
    occupied = occupancy.bits && 2 * C + 1 <= 64 && P > 0;
    if (!occupied) return P > 0 ? windowRowsWithSamples(srcIndex, res, c, k, r, w) : 0;
    uint64_t rows = 0;
    for (int dy = -C; dy <= C; ++dy)
        if ((around[dy + C] = occupiedAround(occupancy, res, k + dy, c, C))) rows |= uint64_t(1) << (dy + C);
    return rows;
}

// The occupancy of a direction's rays; release with freeRayOccupancy.
RayOccupancy buildRayOccupancy(const unsigned int* srcIndex, int res);
void freeRayOccupancy(RayOccupancy& o);

// The chords of the samples on the parallel rays within r (the window's
// pairs, ring by ring), merged into the lists the in-ray pass left.
template <bool Normals>
struct krTORVOffsetting_ByParallelRays {
    const float* srcDepth;
    const unsigned int* srcIndex;
    ListsIn in;
    const int* window;  // P (dx, dy) pairs (buildParallelRayWindow)
    int P;
    RayOccupancy occupancy;  // none: neighbours are tested by their index entries
    short d;
    int res;
    float w;
    float r;
    float rayEnd;  // above 0: the lists hold the outside (rayIsSettled)
    ListsOut out;
    // With Normals; rho 0: plain balls. Otherwise the window (host side) is built for r + rho.
    SampleDiscs discs;
    RayWork work;
    dev::ThreadScratch scratch;  // set by the launch
    static constexpr size_t kScratchBytes = dev::scratchBytes<uint64_t>(64);

    TORV_HD void operator()(int item) const {
        float ldepth[kLocalRaySamples], lnx[Normals ? kLocalRaySamples : 1], lny[Normals ? kLocalRaySamples : 1];
        const RayListSlot L = rayListFor(work, item, item, ldepth, Normals ? lnx : nullptr, Normals ? lny : nullptr);
        const int ray = L.ray;
        float* depth = L.depth;
        float* nx = L.nx;
        float* ny = L.ny;
        const int c = ray % res, k = ray / res;
        dev::ScratchCursor at(scratch);
        TORV_THREAD_ARRAY(uint64_t, around, 64, at);
        int m;
        bool cut = !loadRayList<Normals>(in, L, m);
        const float R = fabsf(r);
        const float reach = Normals ? r + discs.rho : r;  // of any disc's ball
        const int a1 = (d + 1) % 3, a2 = (d + 2) % 3;
        const int C = int(ceilf(reach / w)) + 1;
        bool occupied;
        const uint64_t rows = windowRows(occupancy, srcIndex, P, res, c, k, reach, w, C, around, occupied);
        int hints[4] = {0, 0, 0, 0}, wholeHint = 0;
        // The window's pairs lie within C rings (buildParallelRayWindow), so
        // a ray with no sample in any row near it gains nothing.
        const int pairs = cut || (rows == 0 && 2 * C + 1 <= 64) || rayIsSettled(depth, m, rayEnd) ? 0 : P;
        for (int i = 0; i < pairs && !cut; ++i) {
            const int dx = window[2 * i], dy = window[2 * i + 1];
            if (occupied) {
                if (!((around[dy + C] >> (dx + C)) & 1)) continue;  // empty, or beyond the grid
            } else if (skipWindowPair(rows, C, dx, dy)) {
                continue;
            }
            const int cc = c + dx, kk = k + dy;
            if (cc < 0 || cc >= res || kk < 0 || kk >= res) continue;
            const int nb = kk * res + cc;
            const uint32_t s0 = srcIndex[nb], s1 = srcIndex[nb + 1];
            if (s0 == s1) continue;
            const float a = float(dx) * w, b = float(dy) * w;
            const float q = reach * reach - a * a - b * b;
            if (q <= 0.0f) continue;
            const float h = sqrtf(q);  // no chord of this neighbour is longer
            // Every chord of the neighbour lies within the chord span of its
            // first and last samples: when that lies inside one span, none
            // changes the list.
            if (s1 - s0 > 1 && spanIsCovered(depth, m, chordStart(fabsf(srcDepth[s0]), h),
                                             fabsf(srcDepth[s1 - 1]) + h, wholeHint))
                continue;
            if constexpr (!Normals) {
                for (uint32_t j = s0; j < s1 && !cut; ++j) {
                    const float p = fabsf(srcDepth[j]);
                    int& hint = hints[j - s0 < 3 ? j - s0 : 3];
                    if (!UnionInsertSpan(depth, m, L.cap, chordStart(p, h), p + h, hint)) cut = true;
                }
                if (rayIsSettled(depth, m, rayEnd)) break;
                continue;
            }
            const BallChord ball = ballChord(R, a * a + b * b);
            float n1[3], n2[3];
            bool normals = false;  // worked out for the first chord that changes the list
            for (uint32_t j = s0; j < s1 && !cut; ++j) {
                const float p = fabsf(srcDepth[j]);
                const float e1 = chordStart(p, h), e2 = p + h;
                // One hint per sample rank: entering and leaving samples of
                // neighbours land near different spans of the list.
                int& hint = hints[j - s0 < 3 ? j - s0 : 3];
                if (spanIsCovered(depth, m, e1, e2, hint)) continue;
                if (discs.rho > 0.0f) {
                    float sn[3], hIn, hOut, R1, R2;
                    sampleNormal(discs, srcDepth, j, sn);
                    if (!discChord(R, discs.rho, ball, -a * sn[a1] - b * sn[a2], sn[d], hIn, hOut, R1, R2)) continue;
                    const float f1 = chordStart(p, hIn), f2 = p + hOut;
                    if (spanIsCovered(depth, m, f1, f2, hint)) continue;
                    n1[d] = -hIn / R1, n1[a1] = -a / R1, n1[a2] = -b / R1;
                    n2[d] = hOut / R2, n2[a1] = -a / R2, n2[a2] = -b / R2;
                    if (!UnionInsertSpan(depth, nx, ny, m, L.cap, n1[0], n1[1], n1[2] < 0.0f ? -f1 : f1, n2[0], n2[1],
                                         n2[2] < 0.0f ? -f2 : f2, hint))
                        cut = true;
                    normals = true;
                    continue;
                }
                if (!normals) {
                    n1[d] = -h / R, n1[a1] = -a / R, n1[a2] = -b / R;
                    n2[d] = h / R, n2[a1] = n1[a1], n2[a2] = n1[a2];
                    normals = true;
                }
                if (!UnionInsertSpan(depth, nx, ny, m, L.cap, n1[0], n1[1], n1[2] < 0.0f ? -e1 : e1, n2[0], n2[1],
                                     n2[2] < 0.0f ? -e2 : e2, hint))
                    cut = true;
            }
            if (normals && rayIsSettled(depth, m, rayEnd)) break;
        }
        storeRayList<Normals>(out, work, L, m, cut);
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

// Where the samples of a perpendicular family lie, as bits: for the
// perpendicular rays (t, u) of one pass (ray number t*res + u when s = 1,
// u*res + t when s = 2) and bins of binWidth along the
// samples' own axis, word ((L*bins + bin)*res + u)*words + t/64 of `bits` has
// bit t%64 set when ray (t, u) holds a sample in bins bin .. bin + 2^L - 1
// (level L of `levels`, so that any run of bins is two lookups). `window`
// has the same layout and holds, at row u, the bits of every row within K =
// ceil(r / w) of u (a few more near row 0). The perpendicular pass reads it to
// visit only the crossing positions t where some sample can lie within r;
// every other position adds no chord, so the result is the same.
struct PerpendicularSampleMap {
    uint64_t* bits = nullptr;
    uint64_t* window = nullptr;
    uint64_t* scratch = nullptr;  // the window sweep's suffix ORs
    size_t size = 0;              // words of each table
    int bins = 0;
    int words = 0;  // per (u, bin): ceil(res / 64)
    int levels = 1;
    int res = 0;
    int K = 0;
    float binWidth = 0;

    TORV_HD size_t at(int L, int u, int bin, int wi) const {
        return ((size_t(L) * bins + bin) * res + u) * words + wi;
    }
    // The positions of word wi with a sample in bins b0..b1 of row u (of the
    // rows around u with fromWindow).
    TORV_HD uint64_t rangeBits(int u, int wi, int b0, int b1, bool fromWindow = false) const {
        if (b1 < b0) return 0;
        const uint64_t* table = fromWindow ? window : bits;
        const int span = b1 - b0 + 1;
        int L = 0;
        while (L + 1 < levels && (2 << L) <= span) ++L;
        const int step = 1 << L;
        uint64_t near = 0;
        for (int b = b0; b + step <= b1 + 1; b += step) near |= table[at(L, u, b, wi)];
        return near | table[at(L, u, b1 - step + 1, wi)];
    }
};

TORV_HD inline int sampleBin(float e, float binWidth, int bins) {
    const float b = e / binWidth;
    if (!(b > 0.0f)) return 0;  // also NaN
    if (b >= float(bins - 1)) return bins - 1;
    return int(b);
}

// One item per (u, word): sets the level-0 bits of the 64 rays t of that
// word; no two items share a word, so no atomics are needed. Level 0 starts
// zeroed.
struct krTORVOffsetting_MarkPerpendicularSamples {
    const float* srcDepth;
    const unsigned int* srcIndex;
    short s;
    int res;
    PerpendicularSampleMap map;

    TORV_HD void operator()(int item) const {
        const int u = item / map.words, wi = item % map.words;
        const int tEnd = (wi + 1) * 64 < res ? (wi + 1) * 64 : res;
        for (int t = wi * 64; t < tEnd; ++t) {
            const int pr = s == 1 ? t * res + u : u * res + t;
            for (uint32_t j = srcIndex[pr]; j < srcIndex[pr + 1]; ++j) {
                const int bin = sampleBin(fabsf(srcDepth[j]), map.binWidth, map.bins);
                map.bits[map.at(0, u, bin, wi)] |= uint64_t(1) << (t - wi * 64);
            }
        }
    }
};

// Level L of the map from level L - 1, one item per bin: bin b's words for
// every row are those of bins b and b + 2^(L-1) ORed, in one contiguous run.
struct krTORVOffsetting_LevelPerpendicularSamples {
    PerpendicularSampleMap map;
    int L;

    TORV_HD void operator()(int b) const {
        const size_t n = size_t(map.res) * map.words;
        const int half = 1 << (L - 1);
        uint64_t* out = map.bits + map.at(L, 0, b, 0);
        const uint64_t* lo = map.bits + map.at(L - 1, 0, b, 0);
        if (b + half < map.bins) {
            const uint64_t* hi = map.bits + map.at(L - 1, 0, b + half, 0);
            for (size_t i = 0; i < n; ++i) out[i] = lo[i] | hi[i];
        } else {
            for (size_t i = 0; i < n; ++i) out[i] = lo[i];
        }
    }
};

// One item per (level, bin): the OR over the rows within K of each row, from
// the OR over blocks of W = 2K + 1 rows: a suffix OR within each block into
// the scratch table, a prefix OR within each block into the window table,
// then window(c) = suffix(c - K) | prefix(c + K), in place (c + K >= c is
// still a prefix when row c is written). Every row costs the same whatever K
// is. A window clipped at row 0 takes all of block 0: a superset, which
// visits a few more positions and changes nothing.
struct krTORVOffsetting_WindowPerpendicularSamples {
    PerpendicularSampleMap map;

    TORV_HD void operator()(int item) const {
        const int bin = item % map.bins, L = item / map.bins;
        const int res = map.res, K = map.K, words = map.words;
        const long long W = 2LL * K + 1;
        const uint64_t* bits = map.bits + map.at(L, 0, bin, 0);
        uint64_t* suffix = map.scratch + map.at(L, 0, bin, 0);
        uint64_t* window = map.window + map.at(L, 0, bin, 0);
        for (int u = res - 1; u >= 0; --u) {
            const bool blockEnd = u == res - 1 || (u + 1) % W == 0;
            for (int wi = 0; wi < words; ++wi) {
                const size_t i = size_t(u) * words + wi;
                suffix[i] = blockEnd ? bits[i] : bits[i] | suffix[i + words];
            }
        }
        for (int u = 0; u < res; ++u) {
            const bool blockStart = u % W == 0;
            for (int wi = 0; wi < words; ++wi) {
                const size_t i = size_t(u) * words + wi;
                window[i] = blockStart ? bits[i] : bits[i] | window[i - words];
            }
        }
        for (int c = 0; c < res; ++c) {
            const int lo = c - K < 0 ? 0 : c - K;
            const int hi = c + (long long)K > res - 1 ? res - 1 : c + K;
            for (int wi = 0; wi < words; ++wi)
                window[size_t(c) * words + wi] = suffix[size_t(lo) * words + wi] | window[size_t(hi) * words + wi];
        }
    }
};

// Balls around the samples of the perpendicular family p = (d + s) % 3 (s = 1
// or 2). The perpendicular ray crossing the current ray at axial position t
// is number t*res + u (s = 1, u compared with the row) or u*res + t (s = 2,
// u compared with the column); its samples run along the current ray's
// column axis (s = 1) or row axis (s = 2). Positions t deep inside the input
// list's spans (the range list) are not tested, nor positions where the
// sample map shows no sample within reach.
struct krTORVOffsetting_ByPerpendicularRays {
    const float* srcDepth;  // family p's samples
    const unsigned int* srcIndex;
    short s;
    ListsIn in;
    short d;
    int res;
    float w;
    float r;
    float rayEnd;  // above 0: the lists hold the outside (rayIsSettled)
    ListsOut out;
    PerpendicularSampleMap map;
    SampleDiscs discs;  // of family p's samples; rho 0: plain balls
    RayWork work;
    dev::ThreadScratch scratch;  // set by the launch

    static constexpr int kMaxWindowRays = 129;
    static constexpr size_t kScratchBytes = dev::scratchBytes<int>(kMaxRangeEntries) +
                                            2 * dev::scratchBytes<int>(kMaxWindowRays) +
                                            dev::scratchBytes<uint64_t>(kMaxWindowRays) + dev::scratchBytes<uint64_t>(64);

    TORV_HD void reachBins(int u, int centre, float along, float r2, int& b0, int& b1) const {
        const float g = float(centre - u) * w;
        const float room = r2 - g * g;
        if (!(room > 0.0f)) {
            b0 = 1, b1 = 0;
            return;
        }
        const float rho = sqrtf(room) * 1.0001f + 1e-3f * (w + fabsf(r));
        b0 = sampleBin(along - rho, map.binWidth, map.bins);
        b1 = sampleBin(along + rho, map.binWidth, map.bins);
    }

    TORV_HD uint64_t nearBits(int u, int wi, int centre, float along, float r2, bool cached, const int* ub0,
                              const int* ub1, int u0) const {
        int b0, b1;
        if (cached)
            b0 = ub0[u - u0], b1 = ub1[u - u0];
        else
            reachBins(u, centre, along, r2, b0, b1);
        return map.rangeBits(u, wi, b0, b1);
    }

    // How far position x lies inside its span of the list (taken a little
    // short, so that a chord centred at x and shorter than it lies strictly
    // inside the span whatever the rounding); 0 when x is in no span.
    TORV_HD static float roomInSpan(const float* depth, int m, float x) {
        int i = 0;
        while (i < m && !(x < fabsf(depth[i]))) ++i;
        if (!(i & 1) || i >= m) return 0.0f;
        const float lo = x - fabsf(depth[i - 1]), hi = fabsf(depth[i]) - x;
        return (lo < hi ? lo : hi) * 0.99999f;
    }

    // Merges the chord of half-length h centred at tw; a and g are the
    // current ray's offsets from the ball's centre along the samples' axis
    // and along u. The normals are worked out only for a chord that changes
    // the list.
    // R1 and R2: the ends' distances from the sample.
    TORV_HD void merge(float h1, float h2, float R1, float R2, float a, float g, float tw, float* depth, float* nx,
                       float* ny, int& m, int cap, bool& cut, int& hint) const {
        const float e1 = chordStart(tw, h1), e2 = tw + h2;
        if (spanIsCovered(depth, m, e1, e2, hint)) return;
        const bool first = s == 1;
        float n1[3], n2[3];
        n1[d] = -h1 / R1, n2[d] = h2 / R2;
        n1[(d + 1) % 3] = (first ? a : g) / R1, n2[(d + 1) % 3] = (first ? a : g) / R2;
        n1[(d + 2) % 3] = (first ? g : a) / R1, n2[(d + 2) % 3] = (first ? g : a) / R2;
        if (!UnionInsertSpan(depth, nx, ny, m, cap, n1[0], n1[1], n1[2] < 0.0f ? -e1 : e1, n2[0], n2[1],
                             n2[2] < 0.0f ? -e2 : e2, hint))
            cut = true;
    }

    // The chords on the current ray (at position t) of the samples of
    // perpendicular ray (t, u); room is kept up to date after every merge.
    TORV_HD void visitRow(int u, int t, float tw, int centre, float along, float r2, float* depth, float* nx,
                          float* ny, int& m, int cap, bool& cut, int& hint, float& room) const {
        const float g = float(centre - u) * w;
        if (!(r2 - g * g > room * room)) return;  // even a sample level with the ray adds nothing
        const int pr = s == 1 ? t * res + u : u * res + t;
        const uint32_t s0 = srcIndex[pr], s1 = srcIndex[pr + 1];
        for (uint32_t j = s0; j < s1 && !cut; ++j) {
            const float a = along - fabsf(srcDepth[j]);
            const float q = (r2 - a * a) - g * g;
            if (q <= 0.0f) {
                if (a < 0.0f) break;  // samples ascend: every later one lies farther
                continue;
            }
            if (q < room * room) continue;
            if (discs.rho > 0.0f) {
                // q was taken for the widest disc's ball: the sample's own
                // reach is worked out from its normal.
                float sn[3], hIn, hOut, RIn, ROut, lat[3];
                sampleNormal(discs, srcDepth, j, sn);
                lat[d] = 0.0f, lat[(d + 1) % 3] = s == 1 ? a : g, lat[(d + 2) % 3] = s == 1 ? g : a;
                const float R = fabsf(r);
                if (discChord(R, discs.rho, ballChord(R, a * a + g * g),
                              lat[0] * sn[0] + lat[1] * sn[1] + lat[2] * sn[2], sn[d], hIn, hOut, RIn, ROut))
                    merge(hIn, hOut, RIn, ROut, a, g, tw, depth, nx, ny, m, cap, cut, hint);
            } else {
                const float h = sqrtf(q);
                merge(h, h, fabsf(r), fabsf(r), a, g, tw, depth, nx, ny, m, cap, cut, hint);
            }
            room = roomInSpan(depth, m, tw);
        }
    }

    TORV_HD void operator()(int item) const {
        float ldepth[kLocalRaySamples], lnx[kLocalRaySamples], lny[kLocalRaySamples];
        const RayListSlot L = rayListFor(work, item, item, ldepth, lnx, lny);
        const int ray = L.ray, cap = L.cap;
        float* depth = L.depth;
        float* nx = L.nx;
        float* ny = L.ny;
        // Every bound below is taken for the widest disc's ball.
        const float R = fabsf(r) + discs.rho, r2 = R * R;
        const int K = int(ceilf(R / w));
        const int c = ray % res, k = ray / res;
        const bool first = s == 1;
        dev::ScratchCursor at(scratch);
        TORV_THREAD_ARRAY(int, T, kMaxRangeEntries, at);
        TORV_THREAD_ARRAY(int, ub0, kMaxWindowRays, at);
        TORV_THREAD_ARRAY(int, ub1, kMaxWindowRays, at);
        TORV_THREAD_ARRAY(uint64_t, um, kMaxWindowRays, at);
        // Per position of a word, the rows u - u0 with a sample in reach.
        TORV_THREAD_ARRAY(uint64_t, rowsAt, 64, at);
        int m;
        bool cut = !loadRayList<true>(in, L, m);
        if (cut || rayIsSettled(depth, m, rayEnd)) {
            storeRayList<true>(out, work, L, m, cut);
            return;
        }

        // Range list, from the input list before any merge of this pass. A
        // span that finds the list full is simply tested throughout.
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
        const float Rb = sqrtf(r2);  // no chord's half-length exceeds it
        int hint = 0;
        // Bins within reach per u: a sample of ray (t, u) gives a chord only
        // when |along - e| < sqrt(r2 - g*g) (taken a little wide).
        const bool cached = u1 - u0 < kMaxWindowRays;
        const bool transposed = u1 - u0 < 64;
        if (cached)
            for (int u = u0; u <= u1; ++u) reachBins(u, centre, along, r2, ub0[u - u0], ub1[u - u0]);
        int cb0, cb1;  // the bins within reach of the nearest row, widest of all
        reachBins(centre, centre, along, r2, cb0, cb1);
        for (int iv = 0; iv < n && !cut; iv += 2) {
            const int t0 = T[iv] < 0 ? 0 : T[iv];
            const int t1 = T[iv + 1] > res - 1 ? res - 1 : T[iv + 1];
            if (t0 > t1) continue;
            for (int wi = t0 / 64; wi <= t1 / 64; ++wi) {
                // The positions of this word with a sample near any row of
                // the window (a superset); most words have none.
                uint64_t coarse = map.rangeBits(centre, wi, cb0, cb1, true);
                if (wi == t0 / 64) coarse &= ~uint64_t(0) << (t0 % 64);
                if (wi == t1 / 64 && t1 % 64 != 63) coarse &= (uint64_t(1) << (t1 % 64 + 1)) - 1;
                if (!coarse) continue;
                // Per u, the 64 positions of this word with a sample in reach.
                uint64_t mask = 0;
                for (int u = u0; u <= u1; ++u) {
                    const uint64_t near = nearBits(u, wi, centre, along, r2, cached, ub0, ub1, u0);
                    if (cached) um[u - u0] = near;
                    mask |= near;
                }
                mask &= coarse;
                if (!mask) continue;
                if (transposed) {
                    for (uint64_t b = mask; b; b &= b - 1) rowsAt[dev::lowestBit64(b)] = 0;
                    for (int u = u0; u <= u1; ++u)
                        for (uint64_t b = um[u - u0] & mask; b; b &= b - 1)
                            rowsAt[dev::lowestBit64(b)] |= uint64_t(1) << (u - u0);
                }
                while (mask && !cut) {
                    const int t = wi * 64 + dev::lowestBit64(mask);
                    mask &= mask - 1;
                    const float tw = float(t) * w;
                    // Every chord centred at t and shorter than the room
                    // around t in its span lies strictly inside that span and
                    // changes nothing; the longest is Rb.
                    float room = roomInSpan(depth, m, tw);
                    if (Rb < room) continue;
                    const int tb = t % 64;
                    if (!transposed) {
                        for (int u = u0; u <= u1; ++u) {
                            const uint64_t near =
                                cached ? um[u - u0] : nearBits(u, wi, centre, along, r2, cached, ub0, ub1, u0);
                            if ((near >> tb) & 1) visitRow(u, t, tw, centre, along, r2, depth, nx, ny, m, cap, cut, hint, room);
                        }
                        continue;
                    }
                    // Rows in ascending order, as the plain loop takes them:
                    // ends at equal positions keep the same normals.
                    for (uint64_t rows = rowsAt[tb]; rows; rows &= rows - 1) {
                        const int u = u0 + dev::lowestBit64(rows);
                        visitRow(u, t, tw, centre, along, r2, depth, nx, ny, m, cap, cut, hint, room);
                    }
                }
            }
        }
        storeRayList<true>(out, work, L, m, cut);
    }
};

// A sample map for passes over res*res rays with r and w, to be filled by
// each pass (the sizes depend on res, w and r alone).
PerpendicularSampleMap allocPerpendicularSampleMap(int res, float w, float r);
// Fills it from family p's rays as the pass with s reads them.
void fillPerpendicularSampleMap(PerpendicularSampleMap& map, const float* srcDepth, const unsigned int* srcIndex,
                                short s);
// Allocates and fills the sample map of family p's rays as the pass with s
// reads them; release with freePerpendicularSampleMap.
PerpendicularSampleMap buildPerpendicularSampleMap(const float* srcDepth, const unsigned int* srcIndex, short s,
                                                   int res, float w, float r);
void freePerpendicularSampleMap(PerpendicularSampleMap& map);

}  // namespace offset
}  // namespace torv
