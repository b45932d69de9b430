// The hashing pass: every ray of the working direction d takes the chords
// that the balls of radius r around the hashed points of its window's cells
// cut from it, merged into the list that the in-ray and parallel passes left
// in the input interval buffer. Rays without hashed points in their window
// (the first F positions of the ray list, sample_hash.h) take the copy
// kernel instead. Both carry normals (three value arrays) or depths alone as
// their template argument says; the hashing kernel runs over every ray, or
// over the later positions of the ray list.
//
// Limits as in every offsetting pass: a ray whose block does not fit the
// output buffer writes nothing and is counted as refused (the host redoes the
// pass with a larger buffer); a ray whose list outgrows its per-thread arrays
// is queued and redone with a longer one (offset::RayWork).
#pragma once

#include <cmath>
#include <cstdint>

#include "device/device.h"
#include "offset/interval_buffer.h"
#include "offset/span_merge.h"

namespace torv {

// The hashed points and the window over them, on the grid of the working
// direction d (res rays per side, spacing w), for the distance r.
struct HashPassArrays {
    const float* positions;     // axial coordinates, then lateral pairs, in cell order (sample_hash.h)
    const unsigned int* table;  // cell start table
    const int* window;          // Q (dc, dr) pairs
    int Q;
    short d;
    int res;
    float w;
    float r;
    const int* cellOffsets;  // per window pair, dr*res + dc; null: none
    int reach;               // the largest |dc| and |dr| of the window
    const int* rowSpans;     // (dr, first dc, last dc) per window row; null: cell by cell
    int rowSpanCount;
    float rayEnd;            // above 0: the lists hold the outside of a shrinking solid (rayIsSettled)
    unsigned int points;     // hashed points, those outside the grid included: where the lateral pairs start
};

// First list position whose end lies beyond a (the lists ascend by |depth|).
TORV_HD inline int firstBeyond(const float* depth, int m, float a) {
    int lo = 0, hi = m;
    while (lo < hi) {
        const int mid = (lo + hi) >> 1;
        if (a < fabsf(depth[mid]))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Merges the chords of the window's hashed points into one ray's list. The
// working direction is a template argument so that the axis lookups of every
// point are fixed offsets.
template <bool Normals, int D>
TORV_HD inline void mergeWindowChords(const HashPassArrays& a, int c, int k, float* depth, float* nx, float* ny,
                                      int& m, int cap, bool& cut) {
    constexpr int A1 = (D + 1) % 3, A2 = (D + 2) % 3;
    const int res = a.res;
    const float x1 = float(c) * a.w, x2 = float(k) * a.w;
    const float R = fabsf(a.r), R2 = R * R;
    // Centres between deepLo and deepHi lie more than r inside a span that
    // held a chord: every chord around them is covered, now and after any
    // later merge (merges only add cover), so they are passed over at the
    // cost of one load. The margin covers the rounding of the chord ends.
    // Two such ranges are kept, the latest two spans that held chords: a ray
    // that enters and leaves the solid meets points near both of its ends.
    float deepLo = 1.0f, deepHi = 0.0f, olderLo = 1.0f, olderHi = 0.0f;  // the latest range, the one before
    // The ends of the span that held the last chord, while the list is
    // unchanged since; with no such span, bounds that no chord passes.
    float hitLo = INFINITY, hitHi = 0.0f;
    auto visit = [&](unsigned int j) {
        const float z = a.positions[j];
        if ((z >= deepLo && z <= deepHi) || (z >= olderLo && z <= olderHi)) return;
        const float* p = a.positions + size_t(a.points) + 2 * size_t(j);
        const float d1 = p[0] - x1, d2 = p[1] - x2;
        const float q = (R2 - d1 * d1) - d2 * d2;
        const float h = sqrtf(q > 0.0f ? q : 0.0f);
        const float e1 = offset::chordStart(z, h), e2 = z + h;
        // A ball that misses the ray (or only touches it) adds nothing, nor a
        // chord inside one span: with wide offsets most chords are, often
        // inside the span that held the previous one. The two tests are
        // combined into one branch, which is rarely taken the other way.
        // Otherwise bisection tells.
        if ((q <= 0.0f) | (!(e1 < hitLo) & (e2 < hitHi))) return;
        const int sPos = firstBeyond(depth, m, e1);
        if ((sPos & 1) && e2 < fabsf(depth[sPos])) {
            const float lo = fabsf(depth[sPos - 1]), hi = fabsf(depth[sPos]);
            hitLo = lo, hitHi = hi;
            const float margin = 1e-5f * (hi + 2.0f * R);
            const float nLo = lo + R + margin, nHi = hi - R - margin;
            if (nLo != deepLo || nHi != deepHi) {
                olderLo = deepLo, olderHi = deepHi;
                deepLo = nLo, deepHi = nHi;
            }
            return;
        }
        hitLo = INFINITY, hitHi = 0.0f;
        bool ok;
        if constexpr (Normals) {
            float n1[3], n2[3];
            n1[D] = -h / R;
            n1[A1] = -d1 / R;
            n1[A2] = -d2 / R;
            n2[0] = n1[0];
            n2[1] = n1[1];
            n2[2] = n1[2];
            n2[D] = h / R;
            ok = offset::UnionInsertSpan(depth, nx, ny, m, cap, n1[0], n1[1], n1[2] < 0.0f ? -e1 : e1, n2[0],
                                         n2[1], n2[2] < 0.0f ? -e2 : e2);
        } else {
            ok = offset::UnionInsertSpan(depth, m, cap, e1, e2);
        }
        cut |= !ok;
    };
    if (offset::rayIsSettled(depth, m, a.rayEnd)) return;
    // Rows of the window: the cells of one row are consecutive keys, so
    // their points are one run of the hash.
    if (a.rowSpans) {
        for (int s = 0; s < a.rowSpanCount; ++s) {
            if (offset::rayIsSettled(depth, m, a.rayEnd)) return;
            const int rr = k + a.rowSpans[3 * s];
            if (unsigned(rr) >= unsigned(res)) continue;
            const int c0 = c + a.rowSpans[3 * s + 1] < 0 ? 0 : c + a.rowSpans[3 * s + 1];
            const int c1 = c + a.rowSpans[3 * s + 2] > res - 1 ? res - 1 : c + a.rowSpans[3 * s + 2];
            if (c0 > c1) continue;
            const unsigned int end = a.table[rr * res + c1 + 1];
            for (unsigned int j = a.table[rr * res + c0]; j < end && !cut; ++j) visit(j);
        }
        return;
    }
    // A ray whose whole window lies inside the grid reaches its cells by
    // their offsets alone.
    const bool inside = a.cellOffsets && c >= a.reach && k >= a.reach && c < res - a.reach && k < res - a.reach;
    const int own = k * res + c;
    for (int s = 0; s < a.Q; ++s) {
        int cell;
        if (inside) {
            cell = own + a.cellOffsets[s];
        } else {
            const int cc = c + a.window[2 * s], rr = k + a.window[2 * s + 1];
            if ((unsigned(cc) >= unsigned(res)) | (unsigned(rr) >= unsigned(res))) continue;  // outside the grid
            cell = rr * res + cc;
        }
        const unsigned int end = a.table[cell + 1];
        for (unsigned int j = a.table[cell]; j < end && !cut; ++j) visit(j);
    }
}

// The hashing pass over rays (rayList null: item i is ray i) or over the
// positions of the ray list (EstimateRayWorkload).
template <bool Normals>
struct krTORVOffsetting_BySpatialHashingSamplesOnPerpendicularRays {
    HashPassArrays hash;
    const unsigned int* rayList;
    offset::ListsIn in;
    offset::ListsOut out;
    offset::RayWork work;

    // Launch item `item` works on ray `ray` in the pass's first run (the
    // queued ray in a retry).
    TORV_HD void operator()(int item) const {
        constexpr int kCap = offset::kLocalRaySamples;
        float ldepth[kCap];
        float lnx[Normals ? kCap : 1];
        float lny[Normals ? kCap : 1];
        const int first = work.retry ? 0 : rayList ? int(rayList[item]) : item;
        const offset::RayListSlot L = offset::rayListFor(work, item, first, ldepth, Normals ? lnx : nullptr,
                                                         Normals ? lny : nullptr);
        const int ray = L.ray;
        const int c = ray % hash.res, k = ray / hash.res;
        int m;
        bool cut = !offset::loadRayList<Normals>(in, L, m);
        if (cut)
            ;
        else if (hash.d == 0)
            mergeWindowChords<Normals, 0>(hash, c, k, L.depth, L.nx, L.ny, m, L.cap, cut);
        else if (hash.d == 1)
            mergeWindowChords<Normals, 1>(hash, c, k, L.depth, L.nx, L.ny, m, L.cap, cut);
        else
            mergeWindowChords<Normals, 2>(hash, c, k, L.depth, L.nx, L.ny, m, L.cap, cut);
        offset::storeRayList<Normals>(out, work, L, m, cut);
    }
};

// The rays of the first F positions of the sorted ray list, which have no
// hashed point in their window: their lists are copied as they are.
template <bool Normals>
struct krTORVOffsetting_OnlyCopyAsNotEffectedBySamplesOnPerpendicularRays {
    const unsigned int* rayList;
    offset::ListsIn in;
    offset::ListsOut out;

    TORV_HD void operator()(int item) const {
        const int ray = int(rayList[item]);
        const uint32_t n = in.count[ray];
        if (n == 0) {
            // An empty ray still takes its place in the claim order.
            out.start[ray] = dev::atomicAddU32(reinterpret_cast<uint32_t*>(out.slotCounter), 0u);
            out.count[ray] = 0;
            return;
        }
        uint32_t base;
        if (!offset::claimBlock(out.slotCounter, out.capacity, out.limits, n, base)) return;
        out.start[ray] = base;
        out.count[ray] = n;
        const uint32_t s0 = in.start[ray];
        for (uint32_t j = 0; j < n; ++j) out.depth[base + j] = in.depth[s0 + j];
        if constexpr (Normals)
            for (uint32_t j = 0; j < n; ++j) {
                out.nx[base + j] = in.nx[s0 + j];
                out.ny[base + j] = in.ny[s0 + j];
            }
    }
};

}  // namespace torv
