// The span merge: one new span [E1, E2] into a ray's sorted, alternating list.
//
// Positions are compared by |depth|, with strict comparisons: s is the first
// entry beyond E1, e the first beyond E2. A new entering end equal to an
// existing leaving end falls after it (the spans touch and stay separate); a
// new leaving end equal to an existing entering end falls after it too, so
// the spans are joined. The three fields of a sample move together.
//
// Both forms return false, leaving the list as it was, when the merge would
// make the list longer than `cap` entries (only a span in a gap adds entries).
#pragma once

#include <cmath>

#include "device/device.h"

namespace torv {
namespace offset {

// A chord end below the grid's first ray plane is clipped to it.
TORV_HD inline float chordStart(float centre, float halfLength) {
    float x = centre - halfLength;
    return x > 0.0f ? x : 0.0f;
}

// Start of the scan for e: entries before s lie at or below E1, hence at or below E2.
TORV_HD inline void spanSlots(const float* depth, int m, float a1, float a2, int& s, int& e) {
    s = 0;
    while (s < m && !(a1 < fabsf(depth[s]))) ++s;
    e = s;
    while (e < m && !(a2 < fabsf(depth[e]))) ++e;
}

// A span hint: the odd position of the span the last merge ended in. A new
// span strictly inside it leaves the list as it is, which is checked first.
TORV_HD inline bool insideHintedSpan(const float* depth, int m, int hint, float a1, float a2) {
    return hint > 0 && hint < m && !(a1 < fabsf(depth[hint - 1])) && a2 < fabsf(depth[hint]);
}

// True when a span [a1, a2] (positions) lies strictly inside one span of the
// list, so that merging it would change nothing; keeps the hint up to date.
// Lets callers skip working out the ends' normals for such spans.
TORV_HD inline bool spanIsCovered(const float* depth, int m, float a1, float a2, int& hint) {
    if (insideHintedSpan(depth, m, hint, a1, a2)) return true;
    // The first entry beyond a1, searched from the hint (the list ascends).
    int s = hint > 0 && hint <= m ? hint - 1 : 0;
    while (s > 0 && a1 < fabsf(depth[s - 1])) --s;
    while (s < m && !(a1 < fabsf(depth[s]))) ++s;
    if (!(s & 1) || !(a2 < fabsf(depth[s]))) return false;  // s odd implies s < m
    hint = s;
    return true;
}

// With normals: three parallel arrays. `hint` (start it at 0) speeds up runs
// of merges that land in the same span; it never changes the result.
TORV_HD inline bool UnionInsertSpan(float* depth, float* nx, float* ny, int& m, int cap, float e1nx, float e1ny,
                                    float e1d, float e2nx, float e2ny, float e2d, int& hint) {
    const float a1 = fabsf(e1d), a2 = fabsf(e2d);
    if (insideHintedSpan(depth, m, hint, a1, a2)) return true;
    if (m == 0) {
        if (cap < 2) return false;
        depth[0] = e1d, nx[0] = e1nx, ny[0] = e1ny;
        depth[1] = e2d, nx[1] = e2nx, ny[1] = e2ny;
        m = 2;
        hint = 1;
        return true;
    }
    int s, e;
    spanSlots(depth, m, a1, a2, s, e);
    if (s == e) {
        if (s & 1) {  // inside a span
            hint = s;
            return true;
        }
        if (m + 2 > cap) return false;
        for (int i = m - 1; i >= s; --i) {
            depth[i + 2] = depth[i], nx[i + 2] = nx[i], ny[i + 2] = ny[i];
        }
        depth[s] = e1d, nx[s] = e1nx, ny[s] = e1ny;
        depth[s + 1] = e2d, nx[s + 1] = e2nx, ny[s + 1] = e2ny;
        m += 2;
        hint = s + 1;
        return true;
    }
    // s < e: entries s..e-1 are swallowed; the kept ends of the new span go first.
    int to = s;
    if (!(s & 1)) depth[to] = e1d, nx[to] = e1nx, ny[to] = e1ny, ++to;
    if (!(e & 1)) depth[to] = e2d, nx[to] = e2nx, ny[to] = e2ny, ++to;
    for (int i = e; i < m; ++i, ++to) {
        depth[to] = depth[i], nx[to] = nx[i], ny[to] = ny[i];
    }
    m = to;
    hint = (s & 1) ? s : s + 1;
    return true;
}

TORV_HD inline bool UnionInsertSpan(float* depth, float* nx, float* ny, int& m, int cap, float e1nx, float e1ny,
                                    float e1d, float e2nx, float e2ny, float e2d) {
    int hint = 0;
    return UnionInsertSpan(depth, nx, ny, m, cap, e1nx, e1ny, e1d, e2nx, e2ny, e2d, hint);
}

// A shrinking offset keeps only the solid minus the shell, so the shell may
// as well hold everything outside the solid too: with the outside seeded into
// the lists of the rays that cross the solid, a chord outside the solid is
// covered like any other. A ray is then settled, and passed over by every
// later pass, when its list spans [0, rayEnd] (all of it outside the solid or
// within r of its surface) or is empty (the ray misses the solid, which leaves
// nothing there to remove).
TORV_HD inline bool rayIsSettled(const float* depth, int m, float rayEnd) {
    return rayEnd > 0.0f && (m == 0 || (m == 2 && fabsf(depth[0]) <= 0.0f && fabsf(depth[1]) >= rayEnd));
}

// Beyond every chord end of a shrinking offset by e: samples lie within the
// grid, chords reach e past them.
inline float shrinkingRayEnd(int res, float w, float e) { return (float(res) + 1.0f) * w + 2.0f * e; }

// Depth only: plain positions.
TORV_HD inline bool UnionInsertSpan(float* depth, int& m, int cap, float e1, float e2, int& hint) {
    const float a1 = fabsf(e1), a2 = fabsf(e2);
    if (insideHintedSpan(depth, m, hint, a1, a2)) return true;
    if (m == 0) {
        if (cap < 2) return false;
        depth[0] = e1;
        depth[1] = e2;
        m = 2;
        hint = 1;
        return true;
    }
    int s, e;
    spanSlots(depth, m, a1, a2, s, e);
    if (s == e) {
        if (s & 1) {
            hint = s;
            return true;
        }
        if (m + 2 > cap) return false;
        for (int i = m - 1; i >= s; --i) depth[i + 2] = depth[i];
        depth[s] = e1;
        depth[s + 1] = e2;
        m += 2;
        hint = s + 1;
        return true;
    }
    int to = s;
    if (!(s & 1)) depth[to++] = e1;
    if (!(e & 1)) depth[to++] = e2;
    for (int i = e; i < m; ++i, ++to) depth[to] = depth[i];
    m = to;
    hint = (s & 1) ? s : s + 1;
    return true;
}

TORV_HD inline bool UnionInsertSpan(float* depth, int& m, int cap, float e1, float e2) {
    int hint = 0;
    return UnionInsertSpan(depth, m, cap, e1, e2, hint);
}

}  // namespace offset
}  // namespace torv
