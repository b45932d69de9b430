// Checks on the rays of a downloaded solid, shared by the Boolean suites.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/meshes.h"
#include "solid/rays.h"

namespace booltest {

using Intervals = std::vector<std::pair<float, float>>;

// Normal component along the ray's own axis.
inline float axial(const torvtest::HostSolid& h, int d, size_t s) {
    if (d == 0) return h.nx[d][s];
    if (d == 1) return h.ny[d][s];
    return torv::decodeNz(h.nx[d][s], h.ny[d][s], h.depth[d][s]);
}

// The intervals (|depth| from origin[d]) of ray k, after checking the ray's
// invariants: even count, ascending |depth|, entering samples facing against
// the ray and leaving ones along it.
inline Intervals rayIntervals(const torvtest::HostSolid& h, int d, size_t k) {
    const unsigned s0 = h.index[d][k], s1 = h.index[d][k + 1];
    Intervals out;
    EXPECT_EQ((s1 - s0) % 2, 0u) << "d " << d << " ray " << k;
    for (unsigned s = s0; s + 1 < s1; s += 2) {
        EXPECT_LT(axial(h, d, s), 0.f) << "entering normal, d " << d << " ray " << k;
        EXPECT_GT(axial(h, d, s + 1), 0.f) << "leaving normal, d " << d << " ray " << k;
        out.push_back({std::fabs(h.depth[d][s]), std::fabs(h.depth[d][s + 1])});
    }
    for (unsigned s = s0; s + 1 < s1; ++s)
        EXPECT_LT(std::fabs(h.depth[d][s]), std::fabs(h.depth[d][s + 1])) << "d " << d << " ray " << k;
    return out;
}

// a op b on a line (0 union, 1 intersection, 2 a minus b), as maximal
// intervals: membership is decided between consecutive breakpoints.
inline Intervals combine(const Intervals& a, const Intervals& b, int op) {
    auto inside = [](const Intervals& iv, double x) {
        for (auto [lo, hi] : iv)
            if (lo < x && x < hi) return true;
        return false;
    };
    std::vector<float> cuts;
    for (auto [lo, hi] : a) cuts.insert(cuts.end(), {lo, hi});
    for (auto [lo, hi] : b) cuts.insert(cuts.end(), {lo, hi});
    std::sort(cuts.begin(), cuts.end());
    Intervals out;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (!(cuts[i] < cuts[i + 1])) continue;
        const double x = 0.5 * (double(cuts[i]) + cuts[i + 1]);
        const bool inA = inside(a, x), inB = inside(b, x);
        const bool in = op == 0 ? (inA || inB) : op == 1 ? (inA && inB) : (inA && !inB);
        if (!in) continue;
        if (!out.empty() && out.back().second == cuts[i])
            out.back().second = cuts[i + 1];
        else
            out.push_back({cuts[i], cuts[i + 1]});
    }
    return out;
}

// Volume from the chords of direction d's rays: each ray stands for a
// gridWidth x gridWidth column.
inline double rayVolume(const torvtest::HostSolid& h, int d) {
    double v = 0;
    for (size_t s = 0; s + 1 < h.depth[d].size(); s += 2)
        v += std::fabs(h.depth[d][s + 1]) - std::fabs(h.depth[d][s]);
    return v * double(h.gridWidth) * h.gridWidth;
}

}  // namespace booltest
