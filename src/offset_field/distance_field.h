// Offsetting through a distance field: notation, brick storage and kernels.
//
// Units: ray spacings. Node (x0, x1, x2) is the point origin + w*(x0, x1, x2),
// where three rays meet, one of each family. The family-d ray (col, row) is
// the line of nodes along axis d at x[(d+1)%3] = col, x[(d+2)%3] = row
// (solid/rays.h); its samples sit at t = |depth| / w along it.
//
// S_d, the solid as family d sees it, is the union of its rays' spans.
// g_d(node) is the squared distance along axis d from the node to S_d. The
// squared distance from a node p to S_d is the least, over the nodes q of
// p's plane across axis d, of |p - q|^2 + g_d(q): two passes of the lower
// envelope of parabolas (krFieldLinePass) over the lines of the column axis
// and then the row axis give it exactly at every node. D = the least of the
// three families' fields. Growing by r: the result is S with every point at
// D <= r^2 (D is 0 inside S). Shrinking: g measures the way to the outside
// instead (0 outside S) and the result keeps the points of S at D > r^2.
//
// Between two nodes of any axis line, every site's squared distance is t^2
// plus a linear function of t (sites are points and axis-parallel lines), so
// D = t^2 + a concave piecewise linear function; taking that function linear
// between the nodes (fieldCrossing) is exact wherever one site is nearest to
// both nodes, and the lateral central differences of D are then its exact
// gradient too.
//
// The spans reach the surface only at the crossings, so D runs long between
// the rays, most at convex edges the rays cut short. Two corrections use the
// source's samples themselves (SourceSurface): nodes just outside r that lie
// within r of the samples' tangent discs or, at edges and corners, of the
// intersection of their tangent half-spaces, come inside (krFieldRefineNodes),
// and each crossing moves to where that distance is r (onDiscs).
//
// Storage: nodes in bricks of 8^3, brick (b0, b1, b2) numbered
// (b2*nb + b1)*nb + b0, node (l0, l1, l2) of a brick at l0 + 8*l1 + 64*l2.
// Only the band is stored: bricks within r + a margin of the bricks that hold
// samples, without those wholly inside S (growing) or outside it (shrinking).
// table[brick] is the brick's slot in the value array (slot*512 + local) or
// -1. Values above the cap (r + 3)^2 are held as +infinity.
//
// Line items: a pass over the lines of axis a takes one item per line, the
// 64 lines through one row of bricks consecutive (lineOfItem), so that the
// bricks a worker reads stay in its cache.
#pragma once

#include <cmath>
#include <cstdint>

#include "device/device.h"
#include "solid/rays.h"

namespace torv {
namespace field {

constexpr int kBrickNodes = 512;

// Margin of the band beyond r, in spacings: the cap's 2, the spacing between
// a sample and the nodes whose bricks it marks, and one for the sites on the
// spans' sides, which lie within a spacing of a sample of some family.
constexpr float kBandMargin = 4.0f;

TORV_HD inline float fieldInfinity() { return INFINITY; }

// Where a line's nodes lie in the bricks: node k is in brick
// brickBase + (k >> 3) * brickStep at local localBase + (k & 7) * localStep.
struct LineWalk {
    long long brickBase;
    long long brickStep;
    int localBase;
    int localStep;
};

TORV_HD inline LineWalk lineWalk(int a, int col, int row, int nb) {
    const long long stride[3] = {1, nb, (long long)nb * nb};
    const int ca = (a + 1) % 3, ra = (a + 2) % 3;
    LineWalk L;
    L.brickBase = (col >> 3) * stride[ca] + (row >> 3) * stride[ra];
    L.brickStep = stride[a];
    L.localBase = ((col & 7) << (3 * ca)) | ((row & 7) << (3 * ra));
    L.localStep = 1 << (3 * a);
    return L;
}

// Items per pass over lines: 64 per row of bricks.
TORV_HD inline long long lineItems(int nb) { return (long long)nb * nb * 64; }

// The line (col, row) of item i; false for the items past the grid's edge.
TORV_HD inline bool lineOfItem(int i, int nb, int res, int& col, int& row) {
    const int q = i >> 6, l = i & 63;
    col = (q % nb) * 8 + (l & 7);
    row = (q / nb) * 8 + (l >> 3);
    return col < res && row < res;
}

// The stored bricks' span along axis a of each column of bricks across it:
// span[column] = first | (last + 1) << 16 (0 when none), column = brow * nb + bcol
// on a's column and row axes. Lines walk only that span.
struct krFieldBrickSpans {
    const int32_t* table;
    int a;
    int nb;
    uint32_t* span;
    TORV_HD void operator()(int column) const {
        const LineWalk L = lineWalk(a, (column % nb) * 8, (column / nb) * 8, nb);
        int first = -1, last = -1;
        for (int kb = 0; kb < nb; ++kb)
            if (table[L.brickBase + kb * L.brickStep] >= 0) {
                if (first < 0) first = kb;
                last = kb;
            }
        span[column] = first < 0 ? 0u : uint32_t(first) | (uint32_t(last + 1) << 16);
    }
};

// The span of line (col, row) of axis a: bricks [first, end).
TORV_HD inline void lineSpan(const uint32_t* span, int col, int row, int nb, int& first, int& end) {
    const uint32_t s = span[(row >> 3) * nb + (col >> 3)];
    first = int(s & 0xffffu);
    end = int(s >> 16);
}

// Marks the bricks of every node within one spacing of a sample of direction d.
// One item per ray.
struct krFieldMarkSampledBricks {
    const float* depth;
    const unsigned int* index;
    int d;
    int res;
    int nb;
    float invW;
    uint8_t* mark;

    TORV_HD void operator()(int ray) const {
        const unsigned int b = index[ray], e = index[ray + 1];
        if (b == e) return;
        const int col = ray % res, row = ray / res;
        const int ca = (d + 1) % 3, ra = (d + 2) % 3;
        int lo[3], hi[3];
        lo[ca] = (col > 0 ? col - 1 : 0) >> 3;
        hi[ca] = (col + 1 < res ? col + 1 : res - 1) >> 3;
        lo[ra] = (row > 0 ? row - 1 : 0) >> 3;
        hi[ra] = (row + 1 < res ? row + 1 : res - 1) >> 3;
        for (unsigned int j = b; j < e; ++j) {
            const float t = fabsf(depth[j]) * invW;
            if (!(t < float(res))) continue;  // beyond the grid's last node: no node of it is near
            const int k = int(t);
            lo[d] = (k > 0 ? k - 1 : 0) >> 3;
            hi[d] = (k + 1 < res ? k + 1 : res - 1) >> 3;
            for (int z = lo[2]; z <= hi[2]; ++z)
                for (int y = lo[1]; y <= hi[1]; ++y)
                    for (int x = lo[0]; x <= hi[0]; ++x) mark[((long long)z * nb + y) * nb + x] = 1;
        }
    }
};

// Lower envelope of the parabolas (x - pos)^2 + val of the finite sites of a
// line, then the line's values replaced by the envelope (above cap:
// infinity), or, given least (an array laid out as acc's values), the
// envelope written there where it is less.
// Acc: length(), step(), block(kb): the address of node 8*kb or null
// where the block is not stored; nodes of a block `step` floats apart.
// pos, val, z: scratch of the line's length (+1 for z).
template <class Acc>
TORV_HD inline void lowerEnvelopeOfLine(const Acc& acc, int firstBlock, int endBlock, float cap, int* pos, float* val,
                                        float* z, float* least = nullptr) {
    const int len = acc.length(), step = acc.step();
    int n = 0;
    for (int kb = firstBlock; kb < endBlock; ++kb) {
        const float* p = acc.block(kb);
        if (!p) continue;
        const int end = kb * 8 + 8 < len ? kb * 8 + 8 : len;
        for (int k = kb * 8; k < end; ++k, p += step) {
            const float f = *p;
            if (!(f <= cap)) continue;
            float s = 0.0f;
            while (n > 0) {
                // Where the last parabola and this one are equal.
                s = (f - val[n - 1]) / (2.0f * float(k - pos[n - 1])) + 0.5f * float(k + pos[n - 1]);
                if (s <= z[n - 1]) --n;
                else break;
            }
            z[n] = n == 0 ? -fieldInfinity() : s;
            pos[n] = k;
            val[n] = f;
            ++n;
        }
    }
    if (n == 0) return;  // no site: every stored value is infinity already
    // Farther than sqrt(cap) from every site the envelope is above cap, and
    // the node (no site) holds infinity already: only the blocks within reach.
    const int reach = int(sqrtf(cap)) + 1;
    const int fromBlock = (pos[0] - reach) / 8 > firstBlock ? (pos[0] - reach) / 8 : firstBlock;
    const int toBlock = (pos[n - 1] + reach) / 8 + 1 < endBlock ? (pos[n - 1] + reach) / 8 + 1 : endBlock;
    int e = 0;
    for (int kb = fromBlock; kb < toBlock; ++kb) {
        float* p = acc.block(kb);
        if (!p) continue;
        const int end = kb * 8 + 8 < len ? kb * 8 + 8 : len;
        for (int k = kb * 8; k < end; ++k, p += step) {
            const float x = float(k);
            while (e + 1 < n && z[e + 1] < x) ++e;
            const float dx = x - float(pos[e]);
            const float v = dx * dx + val[e];
            const float w = v <= cap ? v : fieldInfinity();
            if (!least) *p = w;
            else if (float* q = least + (p - acc.values); w < *q) *q = w;
        }
    }
}

// D at node x of the band; false where the node is off the grid, not stored or above cap.
TORV_HD inline bool bandValue(const int32_t* table, const float* values, int nb, int res, const int x[3], float cap,
                              float& v) {
    if (x[0] < 0 || x[1] < 0 || x[2] < 0 || x[0] >= res || x[1] >= res || x[2] >= res) return false;
    const long long slot = table[((long long)(x[2] >> 3) * nb + (x[1] >> 3)) * nb + (x[0] >> 3)];
    if (slot < 0) return false;
    v = values[slot * kBrickNodes + (x[0] & 7) + 8 * (x[1] & 7) + 64 * (x[2] & 7)];
    return v <= cap;
}

// dD/dx at a node with value here, from its neighbours along one axis (has: known):
// central where both are known, else one-sided (a one-sided difference of x^2 + bx + c is
// its slope +-1).
TORV_HD inline float nodeSlope(bool hasLo, float lo, bool hasHi, float hi, float here) {
    if (hasLo && hasHi) return 0.5f * (hi - lo);
    if (hasHi) return hi - here - 1.0f;
    if (hasLo) return here - lo + 1.0f;
    return 0.0f;
}

// A line of the band's bricks.
struct BrickLine {
    const int32_t* table;
    float* values;
    LineWalk L;
    int res;
    int nb;
    TORV_HD int length() const { return res; }
    TORV_HD int step() const { return L.localStep; }
    TORV_HD float* block(int kb) const {
        const long long slot = table[L.brickBase + kb * L.brickStep];
        return slot < 0 ? nullptr : values + slot * kBrickNodes + L.localBase;
    }
};

// Spread, in spacings, of the weights by which the discs nearest to a
// crossing give its normal.
constexpr float kNormalSpread = 0.1f;

// Where the weighted mean of the nearest discs' normals is at least this long
// (normals within about 20 degrees of each other), the surface counts as smooth.
constexpr float kSmoothCos = 0.94f;

// At a distance of a spacing or more, the surface counts as level only where
// the samples' normals lie within about 4 degrees of each other: elsewhere
// the tangent half-spaces around the site decide too (the wider searches
// stay for normals spread by more than kSmoothCos: edges, corners, tips).
// A faceted surface's planes meeting at an angle phi put its offset up to
// r phi^2 / 8 too far out on the discs alone (0.2 spacings at r = 25 and
// phi = 15 degrees). Closer in, that is within the discs' own error, and the
// planes of a curved surface's samples split chords that graze the offset
// (a sphere grown by 0.6 spacings).
constexpr float kLevelCos = 0.998f;

// Closer to the surface than this (spacings), the discs' normals give the
// result's normal wherever they agree with each other.
constexpr float kNearSurface = 2.0f;

// Below this cosine between a ray and the discs' distance gradient the ray
// grazes the offset surface: a crossing there stays where the field put it.
constexpr float kGrazing = 0.2f;

// The half-space intersection (nearestOnPlanes): a point counts as within
// a half-space up to kPlanesSlack beyond it (spacings); two planes whose
// normals' cross product is shorter than sqrt(kPlanesGlancing) (three with a
// smaller triple product) meet too far from the samples to stand for an
// edge; the nearest point must lie within kPlanesReach of a sample (an edge
// or corner between the rays lies up to about a spacing from the nearest
// crossing; allowed further unchecked, an edge or a face carried on past a
// corner whose other face no ray near it crosses comes out too far: a
// tilted box grown by a spacing, by 0.55 at a reach of 1.5). A corner of
// three planes may lie within kTipPlanesReach (a horn thinner than the
// rays' gaps ends further than a spacing from its last crossings), an edge
// or a face too where the samples within kTipReach leave it within their
// half-spaces.
constexpr float kPlanesSlack = 0.01f;
constexpr float kPlanesGlancing = 0.05f;
constexpr float kPlanesReach = 1.0f;
constexpr float kTipPlanesReach = 1.5f;

// How far beyond r (spacings) krFieldRefineNodes looks: the nodes that the
// spans hold out at a convex edge lie within it (wider windows changed the
// shared meshes' errors by less than 0.01 spacings at p99, for about a
// quarter more time each half spacing).
constexpr float kRefineWindow = 0.5f;

// From this distance out (spacings) the nearest site's estimate may lie
// spacings along a straight edge from the foot (SourceSurface::aroundFoot):
// the sites beside the edge then differ in distance by less than their
// spread across it. Nearer, the site lies within the search's reach of the
// foot, and a foot beyond the samples is an edge or tip the rays cut short.
constexpr float kFarSitesFrom = 4.0f;

// The longest line the passes take (the field's largest res).
constexpr int kMaxLine = 2048;

// One pass of the envelope over the lines of axis a of the band. Items of lineOfItem.
struct krFieldLinePass {
    const int32_t* table;
    const uint32_t* span;  // krFieldBrickSpans of axis a
    float* values;
    float* least;  // null: the envelope replaces values; else it goes into least where less
    int a;
    int res;
    int nb;
    float cap;
    dev::ThreadScratch scratch;
    static constexpr size_t kScratchBytes = 2 * dev::scratchBytes<float>(kMaxLine) + dev::scratchBytes<int>(kMaxLine);

    TORV_HD void operator()(int i) const {
        int col, row;
        if (!lineOfItem(i, nb, res, col, row)) return;
        int first, end;
        lineSpan(span, col, row, nb, first, end);
        if (first == end) return;
        BrickLine line{table, values, lineWalk(a, col, row, nb), res, nb};
        dev::ScratchCursor at(scratch);
        TORV_THREAD_ARRAY(int, pos, kMaxLine, at);
        TORV_THREAD_ARRAY(float, val, kMaxLine, at);
        TORV_THREAD_ARRAY(float, z, kMaxLine, at);
        lowerEnvelopeOfLine(line, first, end, cap, pos, val, z, least);
    }
};

// The bricks' gap to the nearest sampled brick, squared, in spacings
// between their nearest nodes: sum over the axes of max(0, 8|db| - 7)^2,
// separable, so one pass per axis of a dense n^3 grid of bricks (n <= kMaxLine)
// takes the least over the bricks within `window` along it. One item per
// line (i = row * n + col).
struct krBrickGapPass {
    float* values;
    int a;
    int n;
    int window;
    dev::ThreadScratch scratch;
    static constexpr size_t kScratchBytes = dev::scratchBytes<float>(kMaxLine);

    TORV_HD static float gap2(int db) {
        const int g = 8 * (db < 0 ? -db : db) - 7;
        return g > 0 ? float(g) * float(g) : 0.0f;
    }

    TORV_HD void operator()(int i) const {
        const int col = i % n, row = i / n;
        const long long stride[3] = {1, n, (long long)n * n};
        const int ca = (a + 1) % 3, ra = (a + 2) % 3;
        float* line = values + col * stride[ca] + row * stride[ra];
        const long long step = stride[a];
        dev::ScratchCursor at(scratch);
        TORV_THREAD_ARRAY(float, in, kMaxLine, at);
        bool any = false;
        for (int k = 0; k < n; ++k) {
            in[k] = line[k * step];
            any = any || in[k] < fieldInfinity();
        }
        if (!any) return;
        for (int k = 0; k < n; ++k) {
            float best = in[k];
            const int lo = k - window < 0 ? 0 : k - window, hi = k + window < n ? k + window : n - 1;
            for (int m = lo; m <= hi; ++m) {
                const float v = gap2(m - k) + in[m];
                if (v < best) best = v;
            }
            line[k * step] = best;
        }
    }
};

// Seeds of the brick-level distance: 0 on bricks with samples, infinity elsewhere.
struct krFieldBrickSeeds {
    const uint8_t* mark;
    float* values;
    TORV_HD void operator()(int b) const { values[b] = mark[b] ? 0.0f : fieldInfinity(); }
};

// The first of a ray's samples b..e-1 (ascending |depth|) beyond distance x
// along it (world units); orAt: at or beyond.
TORV_HD inline unsigned int firstSampleBeyond(const float* depth, unsigned int b, unsigned int e, float x,
                                              bool orAt = false) {
    while (b < e) {
        const unsigned int m = b + (e - b) / 2;
        if (orAt ? fabsf(depth[m]) < x : fabsf(depth[m]) <= x) b = m + 1;
        else e = m;
    }
    return b;
}

// Inside S as family d sees it at distance t (world units) along a ray with samples b..e-1
// (the parity of the samples at or before t).
TORV_HD inline bool insideAlongRay(const float* depth, unsigned int b, unsigned int e, float t) {
    return ((firstSampleBeyond(depth, b, e, t) - b) & 1u) != 0;
}

// Which bricks the band stores: within reach (squared, krBrickGapPass) of a sampled brick, and not wholly on the far side of the
// surface (inside S when growing, outside when shrinking). A brick without
// samples is on one side throughout; the rays of its first node tell which
// (two families of three agreeing, so that a family without samples does not
// decide). flag[b] = 1 for a stored brick.
struct krFieldBandBricks {
    const uint8_t* mark;
    const float* brickGap2;
    float reach2;
    const float* depth[3];
    const unsigned int* index[3];
    int res;
    int nb;
    float w;
    bool grow;
    uint32_t* flag;

    TORV_HD void operator()(int b) const {
        uint32_t keep = 0;
        if (mark[b]) keep = 1;
        else if (brickGap2[b] <= reach2) {
            const int x[3] = {(b % nb) * 8, (b / nb % nb) * 8, (b / nb / nb) * 8};
            int votes = 0;
            for (int d = 0; d < 3; ++d) {
                const int ray = x[(d + 2) % 3] * res + x[(d + 1) % 3];
                votes += insideAlongRay(depth[d], index[d][ray], index[d][ray + 1], float(x[d]) * w) ? 1 : 0;
            }
            keep = (votes >= 2) == grow ? 0u : 1u;
        }
        flag[b] = keep;
    }
};

// table[b] = its slot or -1 (a brick is stored where the sum steps).
struct krFieldBrickTable {
    const uint32_t* slot;  // the flags' exclusive sum, bricks + 1 words
    int32_t* table;
    TORV_HD void operator()(int b) const { table[b] = slot[b + 1] > slot[b] ? int32_t(slot[b]) : -1; }
};

// g_d on the stored nodes of the family-d rays: 0 on the solid's side
// (inside S growing, outside S shrinking), else the squared distance along
// the ray to the nearest span end (infinity above cap or without one).
struct krFieldSeeds {
    const float* depth;
    const unsigned int* index;
    const int32_t* table;
    const uint32_t* span;  // krFieldBrickSpans of axis d
    float* values;
    int d;
    int res;
    int nb;
    float invW;
    float cap;
    bool grow;

    TORV_HD void operator()(int i) const {
        int col, row;
        if (!lineOfItem(i, nb, res, col, row)) return;
        int first, last;
        lineSpan(span, col, row, nb, first, last);
        if (first == last) return;
        const BrickLine line{table, values, lineWalk(d, col, row, nb), res, nb};
        const int ray = row * res + col;
        const unsigned int b = index[ray], e = index[ray + 1];
        unsigned int j = b;  // first sample beyond the node
        for (int kb = first; kb < last; ++kb) {
            float* p = line.block(kb);
            if (!p) continue;
            const int end = kb * 8 + 8 < res ? kb * 8 + 8 : res;
            for (int k = kb * 8; k < end; ++k, p += line.step()) {
                const float t = float(k);
                while (j < e && fabsf(depth[j]) * invW <= t) ++j;
                const bool inside = ((j - b) & 1u) != 0;
                float g = 0.0f;
                if (inside != grow) {
                    g = fieldInfinity();
                    if (j > b) {
                        const float s = t - fabsf(depth[j - 1]) * invW;
                        g = s * s;
                    }
                    if (j < e) {
                        const float s = fabsf(depth[j]) * invW - t;
                        if (s * s < g) g = s * s;
                    }
                    if (!(g <= cap)) g = fieldInfinity();
                }
                *p = g;
            }
        }
    }
};

// Whether the result holds every node of a stored brick (1), none (2) or
// some (0), per slot; the crossing walks pass over the first two with two
// reads. Only the brick's nodes inside the grid count (the others are never
// written). One item per brick of the grid.
struct krFieldUniformBricks {
    const int32_t* table;
    const float* values;
    int res;
    int nb;
    float r2;
    bool grow;
    uint8_t* uniform;
    TORV_HD void operator()(int b) const {
        const long long slot = table[b];
        if (slot < 0) return;
        const int x0 = (b % nb) * 8, y0 = (b / nb % nb) * 8, z0 = (b / nb / nb) * 8;
        const int nx = res - x0 < 8 ? res - x0 : 8, ny = res - y0 < 8 ? res - y0 : 8, nz = res - z0 < 8 ? res - z0 : 8;
        const float* v = values + slot * kBrickNodes;
        bool anyIn = false, anyOut = false;
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const float D = v[x + 8 * y + 64 * z];
                    const bool in = grow ? D <= r2 : D > r2;
                    anyIn = anyIn || in;
                    anyOut = anyOut || !in;
                }
        uniform[slot] = anyIn && anyOut ? 0 : (anyIn ? 1 : 2);
    }
};

// Where D = r2 between two nodes whose values are D0 and D1 (one on each
// side): u in [0, 1] from the first node, and dD/du there.
TORV_HD inline float fieldCrossing(float D0, float D1, float r2, float& slope) {
    // D(u) = D0 + (D1 - D0 - 1) u + u^2
    const float b = D1 - D0 - 1.0f;
    const float c = D0 - r2;
    float disc = b * b - 4.0f * c;
    if (disc < 0.0f) disc = 0.0f;
    const float q = sqrtf(disc);
    float u = D0 < D1 ? 0.5f * (q - b) : 0.5f * (-b - q);
    if (!(u > 0.0f)) u = 0.0f;
    if (u > 1.0f) u = 1.0f;
    slope = b + 2.0f * u;
    return u;
}

// How far past a spacing the searches around a point still take samples:
// the nearest site's estimate often lies exactly a spacing from the rays
// beside it (the sites lie on rays), where rounding would take their samples
// in or leave them out at random (a change of a ten-thousandth in the field
// moved a crossing by a fifth of a spacing).
constexpr float kNearSlack = 1e-3f;
constexpr float kNearReach = 1.0f + kNearSlack;

// Around the tip of a spike thinner than the rays' gaps only a ray or two
// crosses within a spacing of the nearest site, too few planes to meet at
// the tip: with fewer samples than this there, the half-spaces are sought
// among those within kTipReach (the last crossings on a tip's faces may lie
// a few spacings apart).
constexpr int kFewNear = 6;
constexpr float kTipReach = 3.0f + kNearSlack;

// The source as the crossings' corrections see it: its samples' tangent
// discs and, at edges and corners, the intersection of their tangent
// half-spaces (of the solid growing, of its complement shrinking).
struct SourceSurface {
    const float* depthOf[3];  // the source's three families
    const float* nxOf[3];
    const float* nyOf[3];
    const unsigned int* indexOf[3];
    float disc;  // radius of each sample's tangent disc, in spacings (0: points)
    float levelCos;  // nearestDisc's kLevel: kLevelCos, or kSmoothCos within a spacing of the surface
    bool farSites;   // r >= kFarSitesFrom: aroundFoot decides where the planes meet beyond the samples
    int res;
    float width;
    bool grow;

    // Each source sample within reach of q (node units, on all three axes):
    // visit(s, n), its point (node units) and normal.
    template <class Visit>
    TORV_HD void forEachNearSample(const float q[3], float reach, Visit visit) const {
        for (int f = 0; f < 3; ++f) {
            const int fc = (f + 1) % 3, fr = (f + 2) % 3;
            const int c0 = int(ceilf(q[fc] - reach)), c1 = int(floorf(q[fc] + reach));
            const int r0 = int(ceilf(q[fr] - reach)), r1 = int(floorf(q[fr] + reach));
            const float* depth = depthOf[f];
            const float lowest = (q[f] - reach) * width, highest = q[f] + reach;
            for (int r = r0 < 0 ? 0 : r0; r <= r1 && r < res; ++r)
                for (int c = c0 < 0 ? 0 : c0; c <= c1 && c < res; ++c) {
                    const int ray = r * res + c;
                    const unsigned int e = indexOf[f][ray + 1];
                    for (unsigned int j = firstSampleBeyond(depth, indexOf[f][ray], e, lowest, true); j < e; ++j) {
                        const float t = fabsf(depth[j]) / width;
                        if (t > highest) break;
                        const float nx = nxOf[f][j], ny = nyOf[f][j];
                        const float n[3] = {nx, ny, decodeNz(nx, ny, depth[j])};
                        float at[3];
                        at[f] = t;
                        at[fc] = float(c);
                        at[fr] = float(r);
                        visit(at, n);
                    }
                }
        }
    }

    // The samples around one point, gathered once for the several searches
    // there (discs, then the half-spaces' rounds, a second step): point and
    // normal, 6 floats each, in forEachNearSample's order; past kNearCap the
    // searches walk the rays again.
    static constexpr int kNearCap = 32;
    static constexpr size_t kNearBytes = dev::scratchBytes<float>(6 * kNearCap);
    struct Near {
        float q[3];
        float* data;  // 6 * kNearCap floats
        int count;    // all there are
        float reach = kNearReach;
    };
    TORV_HD void gatherNear(Near& near) const {
        near.count = 0;
        forEachNearSample(near.q, near.reach, [&](const float at[3], const float n[3]) {
            if (near.count < kNearCap) {
                float* e = near.data + 6 * near.count;
                for (int a = 0; a < 3; ++a) {
                    e[a] = at[a];
                    e[3 + a] = n[a];
                }
            }
            ++near.count;
        });
    }
    // The samples within kTipReach instead (once).
    TORV_HD void widen(Near& near) const {
        if (near.reach >= kTipReach) return;
        near.reach = kTipReach;
        gatherNear(near);
    }
    template <class Visit>
    TORV_HD void forEachNear(const Near& near, Visit visit) const {
        if (near.count > kNearCap) {
            forEachNearSample(near.q, near.reach, visit);
            return;
        }
        for (int i = 0; i < near.count; ++i) visit(near.data + 6 * i, near.data + 6 * i + 3);
    }

    // The least distance from p (node units) to the tangent discs of the
    // source samples within a spacing of q; false when there is none.
    // grad: that distance's gradient at p. normal: the result's
    // normal there, from the discs nearest to p (weights exp(-(distance -
    // least) / kNormalSpread)): their own normals, turned towards p, where
    // those agree with each other (a smooth surface, whose offset's normal is
    // its own at the foot), else the directions from the discs to p (an edge
    // or a tip, where the offset surface turns around it). smooth: which of
    // the two. agree: how closely all the samples' normals agree,
    // unweighted: kLevel within levelCos (a face, or a surface curved
    // little over a spacing), kNearlyLevel within kSmoothCos (a faceted or
    // curved surface), else 0 (an edge, a corner, a tip).
    static constexpr int kLevel = 2, kNearlyLevel = 1;
    TORV_HD TORV_SHARED_CALL bool nearestDisc(const float p[3], const Near& near, float& dist, float grad[3],
                                              float normal[3], bool& smooth, int& agree) const {
        bool found = false;
        float rim[3] = {0.0f, 0.0f, 0.0f}, own[3] = {0.0f, 0.0f, 0.0f}, total = 0.0f;
        float all[3] = {0.0f, 0.0f, 0.0f};
        int count = 0;
        forEachNear(near, [&](const float at[3], const float n[3]) {
            for (int a = 0; a < 3; ++a) all[a] += n[a];
            ++count;
            float v[3] = {p[0] - at[0], p[1] - at[1], p[2] - at[2]};
            const float h = v[0] * n[0] + v[1] * n[1] + v[2] * n[2];
            const float l3[3] = {v[0] - h * n[0], v[1] - h * n[1], v[2] - h * n[2]};
            const float l = sqrtf(l3[0] * l3[0] + l3[1] * l3[1] + l3[2] * l3[2]);
            // The distance's gradient: the disc's normal where the
            // foot is inside it, towards its rim beyond.
            const float sg = h < 0.0f ? -1.0f : 1.0f;
            float dd, gr[3];
            if (l <= disc) {
                dd = fabsf(h);
                for (int a = 0; a < 3; ++a) gr[a] = sg * n[a];
            } else {
                dd = sqrtf(h * h + (l - disc) * (l - disc));
                if (!(dd > 0.0f)) return;
                for (int a = 0; a < 3; ++a) gr[a] = (h * n[a] + (l - disc) / l * l3[a]) / dd;
            }
            float keep = 1.0f, wgt = 1.0f;
            if (!found || dd < dist) {
                keep = found ? expf((dd - dist) / kNormalSpread) : 0.0f;
                dist = dd;
                for (int a = 0; a < 3; ++a) grad[a] = gr[a];
                found = true;
            } else {
                wgt = expf((dist - dd) / kNormalSpread);
            }
            for (int a = 0; a < 3; ++a) {
                rim[a] = rim[a] * keep + wgt * gr[a];
                own[a] = own[a] * keep + wgt * sg * n[a];
            }
            total = total * keep + wgt;
        });
        if (!found) return false;
        const float lr = sqrtf(rim[0] * rim[0] + rim[1] * rim[1] + rim[2] * rim[2]);
        const float lo = sqrtf(own[0] * own[0] + own[1] * own[1] + own[2] * own[2]);
        if (!(lr > 0.0f)) return false;
        // Away from the surface, a foot between the discs tilts their
        // directions little: there they must agree with the normals too.
        const bool rimsAgree = (rim[0] * own[0] + rim[1] * own[1] + rim[2] * own[2]) > kSmoothCos * lr * lo;
        smooth = lo > kSmoothCos * total && (rimsAgree || dist < kNearSurface);
        const float spread = all[0] * all[0] + all[1] * all[1] + all[2] * all[2], n2 = float(count) * float(count);
        agree = spread > levelCos * levelCos * n2 ? kLevel : spread > kSmoothCos * kSmoothCos * n2 ? kNearlyLevel : 0;
        for (int a = 0; a < 3; ++a) normal[a] = smooth ? own[a] / lo : rim[a] / lr;
        return true;
    }

    // The least distance from p (node units) to the intersection of the
    // tangent half-spaces of the source samples within a spacing of q (of
    // the solid growing, of its complement shrinking): near a convex edge or
    // corner, which lies between the rays, the planes meet where the surface
    // does, while the discs end short of it. The nearest point is p's
    // projection onto that intersection, where one plane (a face), two (an
    // edge) or three (a corner) are active. 0 where p is within every
    // half-space, the active planes meet at a glancing angle (far from the
    // samples: a thin fin's sides) or the nearest point lies more than
    // kTipPlanesReach from every sample; else kOnPlanes, with kAtCorner at a
    // corner of three, kFar beyond kPlanesReach, kSupported where every
    // sample around lies within the active half-spaces (the surface is
    // convex there). dir: the unit direction from that point to p.
    // cornersOnly: only a corner counts (around a tip the two sides of a thin
    // chord face each other, and a third plane meets them at it). beyond
    // (optional): where the nearest point lies beyond kTipPlanesReach,
    // kBeyond instead of 0, with that point there.
    static constexpr int kOnPlanes = 1, kAtCorner = 2, kFar = 4, kSupported = 8, kBeyond = 16;
    TORV_HD TORV_SHARED_CALL int nearestOnPlanes(const float p[3], const Near& near, float& dist, float dir[3],
                                                 bool cornersOnly, float* beyond = nullptr) const {
        const float side = grow ? 1.0f : -1.0f;
        // The plane (outward normal m, offset c) beyond which x lies furthest: h = m.x - c; reach2:
        // the squared distance from x to the nearest sample.
        auto furthest = [&](const float x[3], float m[3], float& c, float& reach2) {
            float best = -fieldInfinity();
            reach2 = fieldInfinity();
            forEachNear(near, [&](const float at[3], const float n[3]) {
                const float mm[3] = {side * n[0], side * n[1], side * n[2]};
                const float cc = mm[0] * at[0] + mm[1] * at[1] + mm[2] * at[2];
                const float h = mm[0] * x[0] + mm[1] * x[1] + mm[2] * x[2] - cc;
                const float v[3] = {x[0] - at[0], x[1] - at[1], x[2] - at[2]};
                const float l2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
                if (l2 < reach2) reach2 = l2;
                if (h > best) {
                    best = h;
                    for (int a = 0; a < 3; ++a) m[a] = mm[a];
                    c = cc;
                }
            });
            return best;
        };
        auto dot = [](const float* u, const float* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
        auto cross = [](const float* u, const float* v, float* w) {
            w[0] = u[1] * v[2] - u[2] * v[1];
            w[1] = u[2] * v[0] - u[0] * v[2];
            w[2] = u[0] * v[1] - u[1] * v[0];
        };
        // The projection of p onto the half-spaces' intersection by the dual
        // active-set method: from p, the plane x lies furthest beyond joins
        // the active planes (at most three), each step keeping x on those
        // and their multipliers u non-negative (a plane whose multiplier
        // would turn negative leaves instead).
        float M[3][3], C[3], U[3];
        int k = 0;
        float x[3] = {p[0], p[1], p[2]}, reach2 = fieldInfinity();
        bool settled = false;  // x within every half-space, reach2 from there
        for (int round = 0; round < 8; ++round) {
            float mj[3], cj;
            const float h = furthest(x, mj, cj, reach2);
            settled = !(h > (round == 0 ? 0.0f : kPlanesSlack));
            if (settled) break;
            float uj = 0.0f;
            for (int step = 0; step < 4; ++step) {
                // r: mj's coordinates on the active normals; z: its part across them.
                float r[3] = {0.0f, 0.0f, 0.0f}, z[3] = {mj[0], mj[1], mj[2]};
                if (k == 1) {
                    r[0] = dot(M[0], mj);
                } else if (k == 2) {
                    const float g = dot(M[0], M[1]), det = 1.0f - g * g;
                    const float b0 = dot(M[0], mj), b1 = dot(M[1], mj);
                    if (det > 1e-6f) {
                        r[0] = (b0 - g * b1) / det;
                        r[1] = (b1 - g * b0) / det;
                    }
                } else if (k == 3) {
                    float c12[3], c20[3], c01[3];
                    cross(M[1], M[2], c12);
                    cross(M[2], M[0], c20);
                    cross(M[0], M[1], c01);
                    const float vol = dot(M[0], c12);
                    if (fabsf(vol) > 1e-6f) {
                        r[0] = dot(mj, c12) / vol;
                        r[1] = dot(mj, c20) / vol;
                        r[2] = dot(mj, c01) / vol;
                    }
                }
                for (int i = 0; i < k; ++i)
                    for (int a = 0; a < 3; ++a) z[a] -= r[i] * M[i][a];
                const float z2 = k < 3 ? dot(z, z) : 0.0f;
                const float violation = dot(mj, x) - cj;
                const float full = z2 > 1e-6f ? violation / z2 : fieldInfinity();
                float partial = fieldInfinity();
                int leaving = -1;
                for (int i = 0; i < k; ++i)
                    if (r[i] > 1e-6f && U[i] / r[i] < partial) {
                        partial = U[i] / r[i];
                        leaving = i;
                    }
                const float t = full < partial ? full : partial;
                if (!(t < fieldInfinity())) return 0;  // no point within them all
                for (int a = 0; a < 3; ++a) x[a] -= t * z[a];
                for (int i = 0; i < k; ++i) U[i] -= t * r[i];
                uj += t;
                if (full <= partial) {
                    for (int a = 0; a < 3; ++a) M[k][a] = mj[a];
                    C[k] = cj;
                    U[k] = uj;
                    ++k;
                    break;
                }
                for (int i = leaving; i + 1 < k; ++i) {
                    for (int a = 0; a < 3; ++a) M[i][a] = M[i + 1][a];
                    C[i] = C[i + 1];
                    U[i] = U[i + 1];
                }
                --k;
            }
        }
        if (k == 0) return 0;
        // The planes meet at a glancing angle far from the samples (a thin fin's sides).
        if (k == 2) {
            const float g = dot(M[0], M[1]);
            if (!(1.0f - g * g > kPlanesGlancing)) return 0;
        } else if (k == 3) {
            float c12[3];
            cross(M[1], M[2], c12);
            if (!(fabsf(dot(M[0], c12)) > kPlanesGlancing)) return 0;
        }
        if (cornersOnly && k < 3) return 0;
        if (!settled) {
            float m4[3], c4;
            furthest(x, m4, c4, reach2);
        }
        if (!(reach2 <= kTipPlanesReach * kTipPlanesReach)) {
            if (!beyond) return 0;
            for (int a = 0; a < 3; ++a) beyond[a] = x[a];
            return kBeyond;
        }
        bool supported = true;
        forEachNear(near, [&](const float at[3], const float*) {
            for (int i = 0; i < k; ++i)
                if (dot(M[i], at) - C[i] > kPlanesSlack) supported = false;
        });
        const float v[3] = {p[0] - x[0], p[1] - x[1], p[2] - x[2]};
        dist = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (!(dist > 0.0f)) return 0;
        for (int a = 0; a < 3; ++a) dir[a] = v[a] / dist;
        return kOnPlanes | (k == 3 ? kAtCorner : 0) | (supported ? kSupported : 0) |
               (reach2 > kPlanesReach * kPlanesReach ? kFar : 0);
    }

    // Whether p - dist dir lies within every tangent half-space of the samples near.
    TORV_HD TORV_SHARED_CALL bool withinAll(const float p[3], float dist, const float dir[3], const Near& near) const {
        const float side = grow ? 1.0f : -1.0f;
        bool inside = true;
        forEachNear(near, [&](const float at[3], const float n[3]) {
            float h = 0.0f;
            for (int a = 0; a < 3; ++a) h += n[a] * (p[a] - dist * dir[a] - at[a]);
            h *= side;
            if (h > kPlanesSlack) inside = false;
        });
        return inside;
    }

    // Far from a straight edge the nearest site is ill-defined along it (the
    // sites near the edge lie at nearly one distance): its estimate can lie
    // spacings along the edge from the foot, where the planes around it
    // still meet on the edge, beyond reach of their samples. The samples
    // around that point (foot, which may be grad) then decide, where their
    // own planes meet within their reach (around a tip's apex, which lies
    // beyond its last crossings, they do not): true, the distance and its
    // gradient from those planes, near holding their samples. Otherwise
    // false, near gathered around its site again and the discs' distance
    // there in dist, grad and normal. smooth, agree, onPlanes: scratch.
    TORV_HD bool aroundFoot(const float p[3], Near& near, const float foot[3], float& dist, float grad[3],
                            float normal[3], int& planes, bool& smooth, int& agree, float& onPlanes) const {
        const float site[3] = {near.q[0], near.q[1], near.q[2]};
        const float reach = near.reach;
        for (int a = 0; a < 3; ++a) near.q[a] = foot[a];
        near.reach = kNearReach;
        gatherNear(near);
        if (near.count > 0 && nearestDisc(p, near, dist, grad, normal, smooth, agree)) {
            const int on = nearestOnPlanes(p, near, onPlanes, normal, false);
            if (on != 0 && !(on & kFar) && (onPlanes < dist || (on & kSupported))) {
                float off2 = 0.0f;  // from the point sought around, near.q now
                for (int a = 0; a < 3; ++a) {
                    const float e = p[a] - onPlanes * normal[a] - near.q[a];
                    off2 += e * e;
                }
                if (off2 <= kPlanesReach * kPlanesReach) {
                    planes = on;
                    dist = onPlanes;
                    for (int a = 0; a < 3; ++a) grad[a] = normal[a];
                    return true;
                }
            }
        }
        for (int a = 0; a < 3; ++a) near.q[a] = site[a];
        near.reach = reach;
        gatherNear(near);
        nearestDisc(p, near, dist, grad, normal, smooth, agree);
        return false;
    }

    // nearestDisc, or where the samples' normals are not level (an edge, a
    // corner; a faceted surface, nearly level, whose planes are sought
    // around the site only), the distance to the tangent half-spaces'
    // intersection: where it lies nearer, or where every sample around lies within the
    // half-spaces that meet there (the surface is convex there, and the
    // discs' rims that stick out past the edge do not count). planes: 0
    // where the discs gave it, else nearestOnPlanes's flags.
    TORV_HD TORV_SHARED_CALL bool nearestSurface(const float p[3], Near& near, float& dist, float grad[3],
                                                 float normal[3], int& planes) const {
        bool smooth = true;
        int agree = kLevel;
        planes = 0;
        // The site's estimate from the field's differences may miss the
        // samples where sites on either side of a node are nearest (a tip
        // seen from afar).
        if (near.count == 0) widen(near);
        if (!nearestDisc(p, near, dist, grad, normal, smooth, agree)) return false;
        float onPlanes, dir[3];
        if (smooth && agree == kLevel) return true;
        const bool nearlyLevel = smooth && agree == kNearlyLevel;
        // grad holds the point beyond the samples for aroundFoot (which sets it again).
        int on = nearestOnPlanes(p, near, onPlanes, dir, false, farSites && !nearlyLevel ? grad : nullptr);
        if (nearlyLevel) {
            // A faceted or gently curved surface: its planes around the site
            // meet on its edges there; the wider searches below are for the
            // edges, corners and tips that the rays cut short.
            if (on & kFar) on = 0;
        } else {
            if ((on & (kFar | kBeyond)) && farSites) {
                if (!(on & kBeyond))
                    for (int a = 0; a < 3; ++a) grad[a] = p[a] - onPlanes * dir[a];
                float scratch;
                if (aroundFoot(p, near, grad, dist, grad, normal, planes, smooth, agree, scratch)) return true;
            }
            if (on & kBeyond) on = 0;
            bool found = on != 0, retry = !found && near.count < kFewNear;
            if (found && (on & (kAtCorner | kFar)) == kFar) {
                // An edge or a face further than a spacing from the samples
                // stands only where those further around leave it within their
                // half-spaces: a face that no ray near it crosses cuts it off.
                widen(near);
                found = withinAll(p, onPlanes, dir, near);
                retry = !found;
                if (!found) on = 0;
            }
            if (retry) {
                // The wider list serves the searches after this one at the same point too.
                widen(near);
                on = nearestOnPlanes(p, near, onPlanes, dir, true);
            }
        }
        if (on != 0 && (onPlanes < dist || (on & kSupported))) {
            planes = on;
            dist = onPlanes;
            for (int a = 0; a < 3; ++a) grad[a] = normal[a] = dir[a];
        }
        return true;
    }

};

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
