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

// With normals: three parallel arrays.
TORV_HD inline bool UnionInsertSpan(float* depth, float* nx, float* ny, int& m, int cap, float e1nx, float e1ny,
                                    float e1d, float e2nx, float e2ny, float e2d) {
    if (m == 0) {
        if (cap < 2) return false;
        depth[0] = e1d, nx[0] = e1nx, ny[0] = e1ny;
        depth[1] = e2d, nx[1] = e2nx, ny[1] = e2ny;
        m = 2;
        return true;
    }
    int s, e;
    spanSlots(depth, m, fabsf(e1d), fabsf(e2d), s, e);
    if (s == e) {
        if (s & 1) return true;  // inside a span
        if (m + 2 > cap) return false;
        for (int i = m - 1; i >= s; --i) {
            depth[i + 2] = depth[i], nx[i + 2] = nx[i], ny[i + 2] = ny[i];
        }
        depth[s] = e1d, nx[s] = e1nx, ny[s] = e1ny;
        depth[s + 1] = e2d, nx[s + 1] = e2nx, ny[s + 1] = e2ny;
        m += 2;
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
    return true;
}

// Depth only: plain positions.
TORV_HD inline bool UnionInsertSpan(float* depth, int& m, int cap, float e1, float e2) {
    if (m == 0) {
        if (cap < 2) return false;
        depth[0] = e1;
        depth[1] = e2;
        m = 2;
        return true;
    }
    int s, e;
    spanSlots(depth, m, fabsf(e1), fabsf(e2), s, e);
    if (s == e) {
        if (s & 1) return true;
        if (m + 2 > cap) return false;
        for (int i = m - 1; i >= s; --i) depth[i + 2] = depth[i];
        depth[s] = e1;
        depth[s + 1] = e2;
        m += 2;
        return true;
    }
    int to = s;
    if (!(s & 1)) depth[to++] = e1;
    if (!(e & 1)) depth[to++] = e2;
    for (int i = e; i < m; ++i, ++to) depth[to] = depth[i];
    m = to;
    return true;
}

}  // namespace offset
}  // namespace torv
