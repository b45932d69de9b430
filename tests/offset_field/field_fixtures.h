// Checks for offsetting through a distance field: the call with its messages
// kept, results read back in world coordinates, and the ray conventions every
// result must keep. Sources are the closed-form spheres and boxes of the
// hashing suites, sampled exactly on the rays.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/meshes.h"
#include "offset_hash/hash_fixtures.h"
#include "solid/rays.h"
#include "torv/torv.h"

namespace fieldtest {

using hashtest::forEachRay;
using hashtest::RaySolid;
using hashtest::Shape;
using torvtest::HostSolid;
using torvtest::Mesh;

constexpr double kPi = 3.14159265358979323846;

// What the library said during one call, by level.
struct Said {
    std::vector<std::pair<int, std::string>> messages;
    bool any(int level) const {
        for (const auto& m : messages)
            if (m.first == level) return true;
        return false;
    }
    std::string text() const {
        std::string all;
        for (const auto& m : messages) all += std::to_string(m.first) + ": " + m.second;
        return all;
    }
};

inline void keepMessage(int level, const char* text, void* user) {
    static_cast<Said*>(user)->messages.emplace_back(level, text ? text : "");
}

inline bool offsetByField(TORVcudaSolid* source, TORVcudaSolid* destination, float offset, Said* said = nullptr) {
    Said ignored;
    TORVSetMessageHandler(keepMessage, said ? said : &ignored);
    const bool ok = TORVOffsettingByDistanceField(source, destination, offset);
    TORVSetMessageHandler(nullptr, nullptr);
    return ok;
}

// Releases a record when its scope ends, also when an assertion ends a test
// early (FreeTORV on a released record does nothing).
struct Released {
    TORVcudaSolid& s;
    explicit Released(TORVcudaSolid& record) : s(record) {}
    ~Released() { FreeTORV(&s); }
};

// Two shapes that do not touch, sampled on one grid: each ray's crossings of
// both, in order.
inline RaySolid united(RaySolid a, const RaySolid& b) {
    for (int d = 0; d < 3; ++d)
        for (const auto& ray : b.rays[d]) {
            auto& list = a.rays[d][ray.first];
            list.insert(list.end(), ray.second.begin(), ray.second.end());
            std::sort(list.begin(), list.end(), [](const hashtest::Sample& x, const hashtest::Sample& y) {
                return std::fabs(x.depth) < std::fabs(y.depth);
            });
        }
    return a;
}

// One sample in world coordinates, with its decoded unit normal.
struct WorldSample {
    int d, col, row;
    std::array<double, 3> p, n;
};

inline std::vector<WorldSample> worldSamples(const HostSolid& h) {
    std::vector<WorldSample> all;
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k < h.res * h.res; ++k)
            for (unsigned j = h.index[d][k]; j < h.index[d][k + 1]; ++j) {
                WorldSample s{d, k % h.res, k / h.res, {}, {}};
                float p[3];
                torv::samplePosition(h.origin, h.gridWidth, d, s.col, s.row, h.depth[d][j], p);
                const float nz = torv::decodeNz(h.nx[d][j], h.ny[d][j], h.depth[d][j]);
                s.p = {double(p[0]), double(p[1]), double(p[2])};
                s.n = {double(h.nx[d][j]), double(h.ny[d][j]), double(nz)};
                all.push_back(s);
            }
    return all;
}

inline size_t sampleCount(const HostSolid& h) { return h.depth[0].size() + h.depth[1].size() + h.depth[2].size(); }

// Rays of `to` line up with rays of `from` when both have one spacing and
// origins a whole number of spacings apart: to's index = from's index + shift.
inline bool gridShift(const HostSolid& from, const HostSolid& to, int shift[3]) {
    if (from.gridWidth != to.gridWidth || !(from.gridWidth > 0)) return false;
    for (int a = 0; a < 3; ++a) {
        const double s = (double(from.origin[a]) - double(to.origin[a])) / from.gridWidth;
        shift[a] = int(std::lround(s));
        if (std::fabs(s - shift[a]) > 1e-3) return false;
    }
    return true;
}

// The spans of ray (col, row) of direction d as world intervals along axis d;
// empty when the ray is outside the grid.
inline std::vector<std::pair<double, double>> spansOf(const HostSolid& h, int d, int col, int row) {
    std::vector<std::pair<double, double>> spans;
    if (col < 0 || row < 0 || col >= h.res || row >= h.res) return spans;
    const size_t k = size_t(row) * h.res + col;
    for (unsigned j = h.index[d][k]; j + 1 < h.index[d][k + 1]; j += 2)
        spans.emplace_back(h.origin[d] + std::fabs(h.depth[d][j]), h.origin[d] + std::fabs(h.depth[d][j + 1]));
    return spans;
}

// Every sample of `inner` lies inside a span of `outer` on the same world ray,
// at least `margin` from both of its ends. Returns the samples that do not.
inline size_t samplesOutside(const HostSolid& inner, const HostSolid& outer, double margin, const char* what) {
    int shift[3];
    if (!gridShift(inner, outer, shift)) {
        ADD_FAILURE() << what << ": the two grids do not line up";
        return sampleCount(inner);
    }
    size_t bad = 0;
    for (const WorldSample& s : worldSamples(inner)) {
        const int c = s.col + shift[torv::colAxis(s.d)], r = s.row + shift[torv::rowAxis(s.d)];
        bool inside = false;
        for (const auto& span : spansOf(outer, s.d, c, r))
            inside = inside || (s.p[s.d] >= span.first + margin && s.p[s.d] <= span.second - margin);
        if (!inside && bad++ < 3)
            ADD_FAILURE() << what << ": sample of direction " << s.d << " ray (" << s.col << ", " << s.row << ") at "
                          << s.p[0] << " " << s.p[1] << " " << s.p[2] << " is not " << margin
                          << " inside the other solid";
    }
    return bad;
}

// The two solids have the same crossings in world coordinates (rays of either
// grid that the other lacks must be empty), within tol world units; normals
// too when withNormals.
inline void expectSameWorldSolid(const HostSolid& a, const HostSolid& b, double tol, bool withNormals,
                                 const char* what) {
    int shift[3];
    ASSERT_TRUE(gridShift(a, b, shift)) << what << ": the two grids do not line up";
    int differing = 0;
    auto check = [&](const HostSolid& x, const HostSolid& y, const int* sh, bool compare) {
        for (int d = 0; d < 3; ++d)
            for (int row = 0; row < x.res; ++row)
                for (int col = 0; col < x.res; ++col) {
                    const size_t k = size_t(row) * x.res + col;
                    const unsigned n = x.index[d][k + 1] - x.index[d][k];
                    const int c = col + sh[torv::colAxis(d)], r = row + sh[torv::rowAxis(d)];
                    const bool inY = c >= 0 && r >= 0 && c < y.res && r < y.res;
                    if (!inY) {
                        if (n && differing++ < 3)
                            ADD_FAILURE() << what << ": d " << d << " ray (" << col << ", " << row << ") has " << n
                                          << " samples, and no counterpart";
                        continue;
                    }
                    if (!compare) continue;
                    const size_t ky = size_t(r) * y.res + c;
                    const unsigned ny = y.index[d][ky + 1] - y.index[d][ky];
                    bool same = n == ny;
                    for (unsigned j = 0; same && j < n; ++j) {
                        const unsigned jx = x.index[d][k] + j, jy = y.index[d][ky] + j;
                        const double tx = x.origin[d] + std::fabs(x.depth[d][jx]);
                        const double ty = y.origin[d] + std::fabs(y.depth[d][jy]);
                        same = std::fabs(tx - ty) <= tol && (x.depth[d][jx] > 0) == (y.depth[d][jy] > 0);
                        if (withNormals)
                            same = same && std::fabs(x.nx[d][jx] - y.nx[d][jy]) <= 1e-4f &&
                                   std::fabs(x.ny[d][jx] - y.ny[d][jy]) <= 1e-4f;
                    }
                    if (!same && differing++ < 3)
                        ADD_FAILURE() << what << ": d " << d << " ray (" << col << ", " << row << ") differs (" << n
                                      << " against " << ny << " samples)";
                }
    };
    check(a, b, shift, true);
    const int back[3] = {-shift[0], -shift[1], -shift[2]};
    check(b, a, back, false);
    EXPECT_EQ(differing, 0) << what;
}

// Each ray: depths ascending, an even count, entering and leaving alternating
// from entering, normals of unit length, entering normals against the ray's
// direction and leaving ones along it. An x or y normal within `grazing` of
// perpendicular to its ray may carry either sign of its ray component.
inline void expectRaysWellFormed(const HostSolid& h, const char* what, double grazing = 0.02) {
    int bad = 0;
    auto fault = [&](int d, size_t k, const char* why) {
        if (bad++ < 3) ADD_FAILURE() << what << ": d " << d << " ray " << k << ": " << why;
    };
    for (int d = 0; d < 3; ++d) {
        ASSERT_EQ(h.index[d].size(), size_t(h.res) * h.res + 1) << what;
        ASSERT_EQ(h.index[d].front(), 0u) << what;
        ASSERT_EQ(h.index[d].back(), h.depth[d].size()) << what;
        for (size_t k = 0; k + 1 < h.index[d].size(); ++k) {
            const unsigned a = h.index[d][k], e = h.index[d][k + 1];
            if (e < a) {
                fault(d, k, "index decreases");
                continue;
            }
            if ((e - a) % 2) fault(d, k, "odd number of samples");
            for (unsigned j = a; j < e; ++j) {
                const float nx = h.nx[d][j], ny = h.ny[d][j], depth = h.depth[d][j];
                if (!std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(depth)) {
                    fault(d, k, "a value is not finite");
                    continue;
                }
                if (j > a && std::fabs(depth) < std::fabs(h.depth[d][j - 1])) fault(d, k, "depths descend");
                if (double(nx) * nx + double(ny) * ny > 1.0 + 1e-4) fault(d, k, "normal longer than 1");
                const double n[3] = {nx, ny, torv::decodeNz(nx, ny, depth)};
                const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                if (std::fabs(len - 1.0) > 1e-3) fault(d, k, "normal not of unit length");
                // A z sample's depth sign is its normal's z: there it is exact.
                const bool entering = (j - a) % 2 == 0;
                const double slack = d == 2 ? 0.0 : grazing;
                if (entering ? n[d] > slack : n[d] < -slack)
                    fault(d, k, entering ? "entering normal along the ray" : "leaving normal against the ray");
            }
        }
    }
    EXPECT_EQ(bad, 0) << what;
}

// Faces linked through shared (welded) vertices.
inline int components(const Mesh& m) {
    const Mesh w = torvtest::weld(m);
    std::vector<unsigned> parent(w.vertices());
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](unsigned x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (size_t f = 0; f < w.faces(); ++f)
        for (int c = 1; c < 3; ++c) parent[find(w.f[3 * f + c])] = find(w.f[3 * f]);
    std::vector<char> seen(w.vertices(), 0);
    int n = 0;
    for (unsigned v : w.f) {
        const unsigned r = find(v);
        if (!seen[r]) seen[r] = 1, ++n;
    }
    return n;
}

// Span volume the rays of h's grid would hold for the convex solid f <= 0
// (f convex along every line): each ray's chord found by search, times w^2.
// Unlike the continuous volume it carries the grid's own quantisation, so it
// compares with span volumes at any shape's placement.
template <class F>
double chordVolume(const HostSolid& h, int d, const F& f) {
    const double w = h.gridWidth, lo = h.origin[d] - h.res * w, hi = h.origin[d] + 2.0 * h.res * w;
    double total = 0;
    for (int row = 0; row < h.res; ++row)
        for (int col = 0; col < h.res; ++col) {
            double p[3];
            p[torv::colAxis(d)] = h.origin[torv::colAxis(d)] + col * w;
            p[torv::rowAxis(d)] = h.origin[torv::rowAxis(d)] + row * w;
            auto at = [&](double t) {
                p[d] = t;
                return f(p);
            };
            double a = lo, b = hi;  // golden-section search for the minimum
            const double g = 0.6180339887498949;
            for (int i = 0; i < 120; ++i) {
                const double m1 = b - g * (b - a), m2 = a + g * (b - a);
                if (at(m1) < at(m2))
                    b = m2;
                else
                    a = m1;
            }
            const double tMin = 0.5 * (a + b);
            if (at(tMin) > 0) continue;
            double ends[2];
            for (int side = 0; side < 2; ++side) {
                double in = tMin, out = side ? hi : lo;
                for (int i = 0; i < 80; ++i) {
                    const double m = 0.5 * (in + out);
                    (at(m) <= 0 ? in : out) = m;
                }
                ends[side] = in;
            }
            total += ends[1] - ends[0];
        }
    return total * w * w;
}

inline double angleDegrees(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double c = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (la * lb);
    return std::acos(std::max(-1.0, std::min(1.0, c))) * 180.0 / kPi;
}

// Every array of a solid and the record's own bytes, to compare after a call.
struct Snapshot {
    TORVcudaSolid record;
    HostSolid arrays;
    explicit Snapshot(const TORVcudaSolid& s) : record(s), arrays(torvtest::download(s)) {}
    void expectUnchanged(const TORVcudaSolid& s, const char* what) const {
        EXPECT_EQ(std::memcmp(&s, &record, sizeof record), 0) << what << ": record changed";
        if (std::memcmp(&s, &record, sizeof record) != 0) return;
        const HostSolid now = torvtest::download(s);
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(now.index[d], arrays.index[d]) << what << ": index " << d;
            EXPECT_EQ(now.depth[d], arrays.depth[d]) << what << ": depth " << d;
            EXPECT_EQ(now.nx[d], arrays.nx[d]) << what << ": nx " << d;
            EXPECT_EQ(now.ny[d], arrays.ny[d]) << what << ": ny " << d;
        }
    }
};

// The result contoured as it is (its normals come from the call): closed and
// oriented, every vertex within tol (world units) of the surface whose distance
// `off` gives, its volume within volumeTol (relative) of `volume`.
template <class Off>
void expectContour(const TORVcudaSolid& s, const Off& off, double tol, double volume, double volumeTol) {
    const Mesh m = torvtest::contouredMesh(s, 0);
    ASSERT_GT(m.faces(), 0u);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    double worst = 0;
    for (size_t i = 0; i < m.vertices(); ++i) {
        const double p[3] = {m.v[3 * i], m.v[3 * i + 1], m.v[3 * i + 2]};
        worst = std::max(worst, off(p));
    }
    EXPECT_LE(worst, tol) << "contoured vertices off the offset surface (world units)";
    EXPECT_NEAR(torvtest::signedVolume(m), volume, volumeTol * volume);
}

}  // namespace fieldtest
