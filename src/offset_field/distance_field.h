// Offsetting through a distance field: notation, brick storage and the field's kernels.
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
// source's samples themselves (SourceSurface, source_surface.h): nodes just
// outside r that lie within r of the samples' tangent discs or, at edges and
// corners, of the intersection of their tangent half-spaces, come inside
// (krFieldRefineNodes), and each crossing moves to where that distance is r
// (krFieldCrossings::onDiscs; both kernels in field_corrections.h).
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

}  // namespace field
}  // namespace torv
