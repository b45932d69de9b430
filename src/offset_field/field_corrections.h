// The kernels that correct the field with the source surface: the nodes just outside the offset
// that its discs and half-spaces bring inside, and the result's crossings along each family's
// rays. Notation: distance_field.h.
#pragma once

#include <cmath>
#include <cstdint>

#include "device/device.h"
#include "offset_field/distance_field.h"
#include "offset_field/source_surface.h"
#include "solid/rays.h"

namespace torv {
namespace field {

// How far beyond r (spacings) krFieldRefineNodes looks: the nodes that the
// spans hold out at a convex edge lie within it (wider windows changed the
// shared meshes' errors by less than 0.01 spacings at p99, for about a
// quarter more time each half spacing).
constexpr float kRefineWindow = 0.5f;

// Below this cosine between a ray and the discs' distance gradient the ray
// grazes the offset surface: a crossing there stays where the field put it.
constexpr float kGrazing = 0.2f;

// Nodes the field holds just outside the offset (r^2 < D <= (r + kRefineWindow)^2)
// that lie within r of the source's discs or tangent half-spaces take the
// square of that distance: the spans reach the surface only at the
// crossings, so the field runs long where the surface bulges between the
// rays, and at a convex edge that the rays cut short a node next to the edge
// may hold more than r; a crossing moved along a ray that grazes the edge's
// offset could not put it back inside. The nearest site comes from D's
// central differences. Reads from, writes every stored node of a brick into
// into. One item per brick of the grid.
struct krFieldRefineNodes : SourceSurface {
    const int32_t* table;
    const float* from;
    float* into;
    int nb;
    float r2;
    float cap;
    dev::ThreadScratch scratch;
    static constexpr size_t kScratchBytes = kNearBytes;

    TORV_HD void operator()(int b) const {
        const long long slot = table[b];
        if (slot < 0) return;
        dev::ScratchCursor cur(scratch);
        TORV_THREAD_ARRAY(float, around, 6 * kNearCap, cur);
        const int x0 = (b % nb) * 8, y0 = (b / nb % nb) * 8, z0 = (b / nb / nb) * 8;
        const float* src = from + slot * kBrickNodes;
        float* dst = into + slot * kBrickNodes;
        for (int l = 0; l < kBrickNodes; ++l) dst[l] = src[l];
        const float r = sqrtf(r2), outer = (r + kRefineWindow) * (r + kRefineWindow);
        for (int l = 0; l < kBrickNodes; ++l) {
            const float D = src[l];
            if (!(D > r2 && D <= outer)) continue;
            const int x[3] = {x0 + (l & 7), y0 + ((l >> 3) & 7), z0 + (l >> 6)};
            if (x[0] >= res || x[1] >= res || x[2] >= res) continue;
            float g[3];
            for (int a = 0; a < 3; ++a) {
                int lo[3] = {x[0], x[1], x[2]}, hi[3] = {x[0], x[1], x[2]};
                --lo[a];
                ++hi[a];
                float vl, vh;
                const bool hasLo = bandValue(table, from, nb, res, lo, cap, vl);
                const bool hasHi = bandValue(table, from, nb, res, hi, cap, vh);
                g[a] = nodeSlope(hasLo, vl, hasHi, vh, D);
            }
            const float glen = sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            if (!(glen > 0.0f)) continue;
            const float k = sqrtf(D) / glen;
            const float p[3] = {float(x[0]), float(x[1]), float(x[2])};
            Near near{{p[0] - k * g[0], p[1] - k * g[1], p[2] - k * g[2]}, around, 0};
            gatherNear(near);
            float dist, grad[3], normal[3];
            int planes;
            if (nearestSurface(p, near, dist, grad, normal, planes) && dist < r) dst[l] = dist * dist;
        }
    }
};

// The result's crossings on the rays of family d, in two launches
// (operator()); the source's three families are its own (d) and the others'
// for the corrections.
struct krFieldCrossings : SourceSurface {
    const int32_t* table;
    const uint32_t* span;  // krFieldBrickSpans of axis d
    const float* values;     // D (after krFieldRefineNodes)
    const float* raw;        // D before it, for the gradients (values where not refined)
    const uint8_t* uniform;  // krFieldUniformBricks
    int d;
    int nb;
    float r2;
    float cap;
    bool thin;  // r below half a spacing (thinVisit)
    bool gather;               // the second launch: the result's index is summed
    uint32_t* count;           // per ray
    const unsigned int* start;  // gather: the result's index
    float* outNx;
    float* outNy;
    float* outDepth;
    float* slab;         // three floats a crossing (nx, ny, depth)
    uint32_t* slabUsed;  // crossings reserved in each part of the slab (kSlabCounters)
    uint32_t slabCap;
    uint32_t* slabAt;    // per ray: its first crossing in the slab, or kOverflow
    dev::ThreadScratch scratch;
    static constexpr uint32_t kOverflow = 0xffffffffu;
    static constexpr unsigned int kLocal = 64;  // crossings a ray keeps in scratch
    // The slab in parts, each with its own counter a cache line from the
    // next, the columns of bricks dealt to them in turn: the workers do not
    // all queue on one counter, and every part takes its share of a surface.
    static constexpr int kSlabParts = 16;
    static constexpr int kSlabCounterStride = 16;
    static constexpr int kSlabCounters = kSlabParts * kSlabCounterStride;
    static constexpr size_t kScratchBytes = 3 * dev::scratchBytes<float>(kLocal) + kNearBytes;

    // D at node k of line (col, row) of axis a; false where it is not stored or not finite.
    TORV_HD bool valueAt(int a, int col, int row, int k, float& v) const {
        int x[3];
        x[a] = k;
        x[(a + 1) % 3] = col;
        x[(a + 2) % 3] = row;
        return bandValue(table, raw, nb, res, x, cap, v);
    }

    // dD/dx across the ray at node k, along the ray's column (side 0) or row (side 1) axis.
    TORV_HD float lateralSlope(int col, int row, int k, int side, float here) const {
        float lo, hi;
        const bool hasLo = side == 0 ? valueAt(d, col - 1, row, k, lo) : valueAt(d, col, row - 1, k, lo);
        const bool hasHi = side == 0 ? valueAt(d, col + 1, row, k, hi) : valueAt(d, col, row + 1, k, hi);
        return nodeSlope(hasLo, lo, hasHi, hi, here);
    }

    // The crossing at t along the ray moved to where the distance to the
    // nearest tangent disc of the source's samples, rather than to the
    // samples and spans, is r: the discs stand for the surface between the
    // rays, which samples alone leave short at bulges and tips. Only ever
    // towards more of the offset (the spans' sides stay sites), by less than
    // a spacing past the interval [lo, lo + 1] (onto a corner's ball, up to
    // kCornerPast). entering: the ray enters the result there. g is dD/dx
    // there (2 (p - q) for the nearest site q); where a disc lies within half
    // a spacing of r, g becomes that disc's distance gradient: the source's
    // own normal at the foot, where the field's differences mix the sites on
    // either side of it.
    TORV_HD float onDiscs(int col, int row, float t, int lo, bool entering, float before, float g[3],
                          float* around) const {
        const float r = sqrtf(r2);
        float p[3];
        p[d] = t;
        p[(d + 1) % 3] = float(col);
        p[(d + 2) % 3] = float(row);
        const float glen = sqrtf(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        if (!(glen > 0.0f)) return t;
        // The nearest site, along the gradient at r (|g| is 2r only where one site is nearest).
        const float k = r / glen;
        Near near{{p[0] - k * g[0], p[1] - k * g[1], p[2] - k * g[2]}, around, 0};
        gatherNear(near);
        float dist, grad[3], normal[3];
        int planes;
        // The field's crossing lies within about half a spacing of the
        // discs' offset, a spacing or so of an edge's or tip's that the rays cut short.
        if (!nearestSurface(p, near, dist, grad, normal, planes) || !(fabsf(dist - r) <= (planes ? kTipPlanesReach : 0.5f)))
            return t;
        const float along = grad[d];
        for (int a = 0; a < 3; ++a) g[a] = normal[a];
        if (entering && !thin && t - before < kGapCheck) {
            // A short gap before: where the surface puts its middle inside
            // the result, the gap is the field's (the spans end short of an
            // edge or a corner there, and the rays that graze its offset do
            // not move): back onto the crossing before it, which emit drops
            // with this one.
            // (p, grad and normal serve again: only dist and along are read below.)
            float dm;
            int pm;
            p[d] = 0.5f * (t + before);
            const bool closes =
                nearestSurface(p, near, dm, grad, normal, pm) && (grow ? dm < r - kGapMargin : dm > r + kGapMargin);
            p[d] = t;
            if (closes) return before;
        }
        // Within a spacing of the surface the spans' sides lie as close as
        // the discs: there the discs decide both ways.
        if (!(dist < r) && r >= 1.0f) return t;
        if ((planes & kAtCorner) && !thin) {
            // Nearest to a corner (at p - dist grad) the distance along the
            // ray is to one point: the crossing in closed form, on a ray
            // that grazes its ball too (where the field's pair of crossings
            // sits at the foot, far inside the ball's chord).
            const float ax = dist * along, lateral2 = dist * dist - ax * ax;
            if (lateral2 < r2) {
                const float s = sqrtf(r2 - lateral2);
                return movedWithin(p[d] - ax + (entering == grow ? -s : s), lo, kCornerPast);
            }
        }
        // A ray that grazes the discs' offset stays where the field put it;
        // within a spacing of the source the move is less sure (the discs
        // there are a fraction of the distance apart), so more rays count.
        if (fabsf(along) < (r < 1.0f ? 1.5f * kGrazing : kGrazing)) return t;
        float moved = t + (r - dist) / along;
        // Towards more of the offset the move may pass a node: the field is
        // the distance to the spans, which runs long where the surface
        // bulges between the rays (a convex edge), so a node it holds
        // outside may lie within r of the discs. emit drops the pairs that
        // the moves bring past each other. thinVisit's pieces stay within
        // their interval.
        const float reach = !thin && dist < r ? kPastNode : 0.0f;
        if (reach > 0.0f && (moved < float(lo) || moved > float(lo + 1))) {
            // Past the node the straight step may overshoot around a rounded
            // edge: one more step from there.
            p[d] = moved;
            float dist2;
            int planes2;
            if (nearestSurface(p, near, dist2, grad, normal, planes2) && fabsf(grad[d]) >= kGrazing)
                moved += (r - dist2) / grad[d];
        }
        return movedWithin(moved, lo, reach);
    }

    // A crossing moved to t, kept within reach of its node interval [lo, lo + 1] and never
    // past the grid's first or last node (a depth below 0 would turn the normal's sign).
    TORV_HD float movedWithin(float t, int lo, float reach) const {
        if (t < float(lo) - reach) t = float(lo) - reach;
        if (t > float(lo + 1) + reach) t = float(lo + 1) + reach;
        if (t < 0.0f) t = 0.0f;
        if (t > float(res - 1)) t = float(res - 1);
        return t;
    }

    // The node before, and where the crossings go (the first `limit` of them).
    struct Walk {
        int col, row;
        unsigned int n;
        bool inside;
        float D;
        bool stored;
        float* nx;
        float* ny;
        float* depth;
        unsigned int limit;
        float last, beforeLast;  // the last two crossings written (-infinity: none)
        float* around;           // onDiscs' gathered samples (6 * kNearCap floats)
    };

    // How far past its node interval a disc may move a crossing, and a
    // corner's ball (spacings).
    static constexpr float kPastNode = 0.999f;
    static constexpr float kCornerPast = 2.0f;
    // Gaps up to this long (spacings) between a ray's crossings are checked against the surface.
    static constexpr float kGapCheck = 2.0f;
    static constexpr float kGapMargin = 0.1f;

    TORV_HD void emit(Walk& w, float t, bool entering, const float g[3]) const {
        if (w.n > 0 && !(t > w.last)) {
            // Moved past the crossing before it: the span (or gap) between them is gone.
            --w.n;
            w.last = w.beforeLast;
            w.beforeLast = -fieldInfinity();
            return;
        }
        w.beforeLast = w.last;
        w.last = t;
        if (w.n < w.limit) {
            float nrm[3] = {g[0], g[1], g[2]};
            float len = sqrtf(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
            if (!(len > 1e-12f)) {
                nrm[0] = nrm[1] = nrm[2] = 0.0f;
                nrm[d] = entering ? -1.0f : 1.0f;
                len = 1.0f;
            }
            const float s = grow ? 1.0f / len : -1.0f / len;  // shrinking: D grows inwards
            for (float& c : nrm) c *= s;
            // Entering normals point against the ray, leaving ones along it
            // (the order says which, the sign of a z ray's depth too): a
            // grazing ray's estimate may have the wrong sign or none.
            const float least = 0.02f;
            const float a = nrm[d];
            if (entering ? a > -least : a < least) {
                const float lat2 = 1.0f - a * a;
                const float want = entering ? -least : least;
                const float scale = lat2 > 1e-12f ? sqrtf((1.0f - want * want) / lat2) : 0.0f;
                for (float& c : nrm) c *= scale;
                nrm[d] = want;
                if (scale == 0.0f) nrm[d] = entering ? -1.0f : 1.0f;
            }
            w.nx[w.n] = nrm[0];
            w.ny[w.n] = nrm[1];
            w.depth[w.n] = encodeDepth(t * width, nrm[2]);
        }
        ++w.n;
    }

    // The field's crossing between nodes k - 1 (w) and k (value D): t in
    // node units and dD/dx there (g), by the interpolations above and the discs.
    TORV_HD float crossingBetween(const Walk& w, int k, float D, bool stored, float g[3]) const {
        g[0] = g[1] = g[2] = 0.0f;
        float u = 0.0f;
        if (w.stored || stored) {
            const float D0 = w.D <= cap ? w.D : cap, D1 = D <= cap ? D : cap;
            float slope;
            u = fieldCrossing(D0, D1, r2, slope);
            const bool own = w.D <= cap && D <= cap && ownCrossing(w.col, w.row, k, D0, D1, u, slope);
            // The gradient from the field before krFieldRefineNodes: a
            // refined node beside others would turn it.
            float R0 = D0, R1 = D1, v;
            if (raw != values) {
                if (valueAt(d, w.col, w.row, k - 1, v)) R0 = v;
                if (valueAt(d, w.col, w.row, k, v)) R1 = v;
                if (!own) slope = R1 - R0 - 1.0f + 2.0f * u;
            }
            const int ca = (d + 1) % 3, ra = (d + 2) % 3;
            g[d] = slope;
            g[ca] = (1.0f - u) * lateralSlope(w.col, w.row, k - 1, 0, R0) + u * lateralSlope(w.col, w.row, k, 0, R1);
            g[ra] = (1.0f - u) * lateralSlope(w.col, w.row, k - 1, 1, R0) + u * lateralSlope(w.col, w.row, k, 1, R1);
        }
        float t = float(k - 1) + u;
        const bool entering = grow ? D <= r2 : D > r2;  // node k inside the result
        if (disc > 0.0f && (w.stored || stored))
            t = onDiscs(w.col, w.row, t, k - 1, entering, w.n > 0 ? w.last : -fieldInfinity(), g, w.around);
        return t;
    }

    // Node k with value D (stored or not) after node k - 1.
    TORV_HD void visit(Walk& w, int k, float D, bool stored) const {
        const bool inside = grow ? D <= r2 : D > r2;
        if (k == 0) {
            if (inside) {
                const float g[3] = {0.0f, 0.0f, 0.0f};
                emit(w, 0.0f, true, g);
            }
        } else if (inside != w.inside) {
            float g[3];
            const float t = crossingBetween(w, k, D, stored, g);
            emit(w, t, inside, g);
        }
        w.inside = inside;
        w.D = D;
        w.stored = stored;
    }

    // A piece of the region within r of the sites on [k - 1, k], with where
    // its ends' normals come from: one of the source's samples (ownNormal),
    // the field's crossing (kFieldNormal) or none (kNoNormal). Indices, not
    // normals, keep the pieces off the stack under the crossing's search.
    struct Piece {
        float from, to;
        unsigned int nFrom, nTo;
    };
    static constexpr int kThinPieces = 16;
    static constexpr unsigned int kNoNormal = 0xffffffffu, kFieldNormal = 0xfffffffeu;

    // Offsets below half a spacing, node k after node k - 1 (w): the ray's own
    // spans (growing; its gaps shrinking) may lie wholly between two nodes and
    // reach neither once offset. The region within r of the sites on
    // [k - 1, k] is then the field's (up to its crossing) joined with each of
    // those pieces moved out by r at both ends, with the source's normals
    // there; its boundaries are the result's crossings, in order (the
    // result's inside is that region growing, its complement shrinking).
    // j: the ray's first sample beyond node k - 1 - r or before it.
    TORV_HD void thinVisit(Walk& w, unsigned int& j, unsigned int b, unsigned int e, int k, float D, bool stored) const {
        if (k == 0) {
            visit(w, k, D, stored);
            return;
        }
        const bool inside = grow ? D <= r2 : D > r2;
        const bool before = w.inside == grow, after = inside == grow;  // in the region at k - 1, at k
        const float lo = float(k - 1), hi = float(k), invW = 1.0f / width, r = sqrtf(r2);
        const float sign = grow ? 1.0f : -1.0f;  // emit turns a shrink's normals
        Piece piece[kThinPieces];
        int n = 0;
        float g[3] = {0.0f, 0.0f, 0.0f};  // the field's crossing's normal
        if (before || after) {
            Piece& f = piece[n++];
            f = Piece{lo, hi, kNoNormal, kNoNormal};
            if (before != after) {
                const float t = crossingBetween(w, k, D, stored, g);
                if (before) f.to = t, f.nTo = kFieldNormal;
                else f.from = t, f.nFrom = kFieldNormal;
            }
        }
        auto normalOf = [&](unsigned int from, float nrm[3]) {
            if (from == kFieldNormal)
                for (int a = 0; a < 3; ++a) nrm[a] = g[a];
            else
                ownNormal(from, sign, nrm);  // 0 for kNoNormal, past every sample
        };
        // The ray's own region (its spans growing, its gaps shrinking) near the interval.
        passSamples(j, e, lo - r);
        bool in = (((j - b) & 1u) != 0) == grow;
        float start = -fieldInfinity();
        unsigned int startAt = e;
        for (unsigned int m = j;; ++m) {
            const bool last = m >= e || fabsf(depthOf[d][m]) * invW >= hi + r;
            if (last) {
                if (in && n < kThinPieces) piece[n++] = Piece{start - r > lo ? start - r : lo, hi, startAt, kNoNormal};
                break;
            }
            const float s = fabsf(depthOf[d][m]) * invW;
            if (!in) {
                start = s;
                startAt = m;
            } else if (n < kThinPieces) {
                piece[n++] = Piece{start - r > lo ? start - r : lo, s + r < hi ? s + r : hi, startAt, m};
            }
            in = !in;
        }
        // Joined in order of their starts (few, nearly sorted already).
        for (int x = 1; x < n; ++x)
            for (int y = x; y > 0 && piece[y].from < piece[y - 1].from; --y) {
                const Piece t = piece[y];
                piece[y] = piece[y - 1];
                piece[y - 1] = t;
            }
        int x = 0;
        while (x < n) {
            Piece cur = piece[x++];
            while (x < n && piece[x].from <= cur.to) {
                if (piece[x].to > cur.to) {
                    cur.to = piece[x].to;
                    cur.nTo = piece[x].nTo;
                }
                ++x;
            }
            // A piece at an end of the interval continues the side that node
            // is on; the field's crossing may sit there too (a disc put it at the node).
            float nrm[3];
            if (cur.from > lo || !before) {
                normalOf(cur.nFrom, nrm);
                emit(w, cur.from, grow, nrm);
            }
            if (cur.to < hi || !after) {
                normalOf(cur.nTo, nrm);
                emit(w, cur.to, !grow, nrm);
            }
        }
        w.inside = inside;
        w.D = D;
        w.stored = stored;
    }

    // j past the ray's own samples at or before t (node units): the walks'
    // cursor, which only moves on.
    TORV_HD void passSamples(unsigned int& j, unsigned int e, float t) const {
        const float invW = 1.0f / width;
        while (j < e && fabsf(depthOf[d][j]) * invW <= t) ++j;
    }

    // The source's normal at its sample m of this ray, turned for emit (0 when m is past the ray).
    TORV_HD void ownNormal(unsigned int m, float sign, float n[3]) const {
        n[0] = n[1] = n[2] = 0.0f;
        if (m >= indexOf[d][res * res]) return;
        const float nx = nxOf[d][m], ny = nyOf[d][m];
        n[0] = sign * nx;
        n[1] = sign * ny;
        n[2] = sign * decodeNz(nx, ny, depthOf[d][m]);
    }

    // The ray's own spans as sites: the squared distance from node k to them
    // along the ray (growing; to the gaps between them shrinking), 0 on
    // their side. A binary search among the ray's samples.
    TORV_HD float ownDistance2(int ray, float t) const {
        const unsigned int b = indexOf[d][ray], e = indexOf[d][ray + 1];
        const unsigned int lo = firstSampleBeyond(depthOf[d], b, e, t * width);
        const bool inside = ((lo - b) & 1u) != 0;
        if (inside == grow) return 0.0f;
        float best = fieldInfinity();
        if (lo > b) best = t - fabsf(depthOf[d][lo - 1]) / width;
        if (lo < e) {
            const float ahead = fabsf(depthOf[d][lo]) / width - t;
            if (!(best <= ahead)) best = ahead;
        }
        return best * best;
    }

    // Where D at both nodes is the distance to the ray's own spans (growing;
    // to its gaps shrinking), the crossing is the own span's end moved by r,
    // exactly: the straight interpolation between the nodes would put it up
    // to 2/3 of a spacing too far out where two span ends compete across the
    // interval (two faces across a gap). False otherwise.
    TORV_HD bool ownCrossing(int col, int row, int k, float D0, float D1, float& u, float& slope) const {
        const int ray = row * res + col;
        const float O0 = ownDistance2(ray, float(k - 1)), O1 = ownDistance2(ray, float(k));
        const float tol = 1e-4f * (1.0f + r2);
        if (!(fabsf(O0 - D0) <= tol && fabsf(O1 - D1) <= tol)) return false;
        const bool leaving = D0 <= r2;  // the crossing leaves the region within r of the sites
        const float r = sqrtf(r2);
        const unsigned int b = indexOf[d][ray], e = indexOf[d][ray + 1];
        unsigned int j = firstSampleBeyond(depthOf[d], b, e, (float(k - 1) - r) * width, true);
        bool found = false;
        for (; j < e; ++j) {
            const float s = fabsf(depthOf[d][j]) / width;
            if (s > float(k) + r) break;
            // The region leaves after the solid's ends growing (its gaps'
            // ends, the solid's starts, shrinking) and enters before the others.
            const bool entering = ((j - b) & 1u) == 0;
            if (leaving ? entering == grow : entering != grow) continue;
            const float t = leaving ? s + r : s - r;
            if (!(t >= float(k - 1) && t <= float(k))) continue;
            // Leaving, the first such end; entering, the last (the one whose
            // side node k is on: shorter spans before it are thinVisit's).
            u = t - float(k - 1);
            slope = leaving ? 2.0f * r : -2.0f * r;
            found = true;
            if (leaving) break;
        }
        return found;
    }

    // The crossings of ray (col, row), the first `limit` of them into nx, ny,
    // depth; returns how many there are.
    TORV_HD unsigned int walkRay(int col, int row, float* nx, float* ny, float* depth, unsigned int limit,
                                 float* around) const {
        const int ray = row * res + col;
        const unsigned int b = indexOf[d][ray], e = indexOf[d][ray + 1];
        const float invW = 1.0f / width;
        const LineWalk L = lineWalk(d, col, row, nb);
        Walk walk{col, row, 0u, false, 0.0f, false, nx, ny, depth, limit, -fieldInfinity(), -fieldInfinity(), around};
        unsigned int j = b;  // first source sample beyond the node
        int first, end;
        lineSpan(span, col, row, nb, first, end);
        // Bricks before the span and after it are not stored: the first of
        // each stretch stands for it.
        if (first > 0) first = first - 1;
        if (end < nb) end = end + 1;
        if (first > 0) {
            passSamples(j, e, 0.0f);
            const bool inside = ((j - b) & 1u) != 0;
            visit(walk, 0, inside == grow ? 0.0f : fieldInfinity(), false);
        }
        for (int kb = first; kb < end; ++kb) {
            const long long slot = table[L.brickBase + kb * L.brickStep];
            const int k0 = kb * 8;
            if (slot < 0) {
                // Beyond the band, on one side of the source throughout the brick.
                passSamples(j, e, float(k0));
                const bool inside = ((j - b) & 1u) != 0;
                visit(walk, k0, inside == grow ? 0.0f : fieldInfinity(), false);
                continue;
            }
            const float* p = values + slot * kBrickNodes + L.localBase;
            const int end = k0 + 8 < res ? k0 + 8 : res;
            // The common case, no crossing, in registers: the kernel's fields
            // would be reloaded after every store otherwise.
            const bool up = grow;
            const float level = r2;
            const int step = L.localStep;
            if (!thin && uniform[slot] != 0) {
                // One side throughout: a crossing can only come before the brick's first node.
                const float D = *p;
                if (!(k0 > 0 && walk.stored && (up ? D <= level : D > level) == walk.inside)) visit(walk, k0, D, true);
                walk.D = p[(end - 1 - k0) * step];
                continue;
            }
            if (thin) {
                for (int k = k0; k < end; ++k, p += step) thinVisit(walk, j, b, e, k, *p, true);
                continue;
            }
            for (int k = k0; k < end; ++k, p += step) {
                const float D = *p;
                if (k > 0 && walk.stored && (up ? D <= level : D > level) == walk.inside) continue;
                if (k > k0) walk.D = p[-step];
                visit(walk, k, D, true);
            }
            walk.D = p[-step];
        }
        if (walk.inside) {
            // Still inside at the last node: the source's own end beyond it, if any.
            float t = float(res - 1);
            passSamples(j, e, t);
            if (j < e) t = fabsf(depthOf[d][j]) * invW;
            const float g[3] = {0.0f, 0.0f, 0.0f};
            emit(walk, t, false, g);
        }
        return walk.n;
    }

    // First launch: every ray's crossings into the slab, through scratch, and
    // its count. Second launch (gather, once the index is summed):
    // each ray's crossings from the slab into the result, or walked again
    // where they did not fit (more than kLocal, or the slab full).
    TORV_HD void operator()(int i) const {
        int col, row;
        if (!lineOfItem(i, nb, res, col, row)) return;
        const int ray = row * res + col;
        dev::ScratchCursor cur(scratch);
        TORV_THREAD_ARRAY(float, around, 6 * kNearCap, cur);
        if (gather) {
            const unsigned int at = start[ray], n = start[ray + 1] - at;
            if (n == 0) return;
            const uint32_t from = slabAt[ray];
            if (from == kOverflow) {
                walkRay(col, row, outNx + at, outNy + at, outDepth + at, n, around);
                return;
            }
            for (unsigned int m = 0; m < n; ++m) {
                const float* c = slab + 3 * size_t(from + m);
                outNx[at + m] = c[0];
                outNy[at + m] = c[1];
                outDepth[at + m] = c[2];
            }
            return;
        }
        TORV_THREAD_ARRAY(float, nx, kLocal, cur);
        TORV_THREAD_ARRAY(float, ny, kLocal, cur);
        TORV_THREAD_ARRAY(float, depth, kLocal, cur);
        const unsigned int n = walkRay(col, row, nx, ny, depth, kLocal, around);
        count[ray] = n;
        if (n == 0) return;
        uint32_t at = kOverflow;
        if (n <= kLocal) {
            const uint32_t part = uint32_t(i >> 6) % kSlabParts, room = slabCap / kSlabParts;
            const uint32_t base = dev::atomicAddU32(slabUsed + part * kSlabCounterStride, n);
            if (base <= room && n <= room - base) {
                at = part * room + base;
                for (unsigned int m = 0; m < n; ++m) {
                    float* c = slab + 3 * size_t(at + m);
                    c[0] = nx[m];
                    c[1] = ny[m];
                    c[2] = depth[m];
                }
            }
        }
        slabAt[ray] = at;
    }
};

}  // namespace field
}  // namespace torv
