// TORVOffsetting on sampled solids, against geometry computed here: the
// distance of every result sample from the input shape, and the volume the
// rays enclose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "device/device.h"
#include "offset/offset_call.h"
#include "ray_fixture.h"

using namespace torv;
using namespace offsettest;

namespace {

constexpr double kPi = 3.14159265358979323846;

TORVcudaSolid sampled(const torvtest::Mesh& m, BoundingBox box, int res) { return torvtest::sampledSolid(m, box, res); }

// Volume enclosed by the rays of direction d: span lengths times w^2.
double rayVolume(const torvtest::HostSolid& h, int d) {
    double v = 0;
    for (size_t k = 0; k + 1 < h.index[d].size(); ++k)
        for (unsigned i = h.index[d][k]; i + 1 < h.index[d][k + 1]; i += 2)
            v += std::fabs(h.depth[d][i + 1]) - std::fabs(h.depth[d][i]);
    return v * h.gridWidth * h.gridWidth;
}

// Every sample of every direction as a world point.
template <class F>
void forEachSample(const torvtest::HostSolid& h, F f) {
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k < h.res; ++k)
            for (int c = 0; c < h.res; ++c) {
                const int ray = k * h.res + c;
                for (unsigned i = h.index[d][ray]; i < h.index[d][ray + 1]; ++i) {
                    float X[3];
                    samplePosition(h.origin, h.gridWidth, d, c, k, h.depth[d][i], X);
                    f(d, X, i - h.index[d][ray]);
                }
            }
}

// Lists ascend, alternate by count, and never reach below the first ray plane.
void expectValidRays(const torvtest::HostSolid& h) {
    for (int d = 0; d < 3; ++d)
        for (size_t k = 0; k + 1 < h.index[d].size(); ++k) {
            const unsigned a = h.index[d][k], b = h.index[d][k + 1];
            ASSERT_EQ((b - a) % 2, 0u) << "d " << d << " ray " << k;
            for (unsigned i = a + 1; i < b; ++i)
                ASSERT_LE(std::fabs(h.depth[d][i - 1]), std::fabs(h.depth[d][i])) << "d " << d << " ray " << k;
        }
}

double boxDistance(const float X[3], double lo, double hi) {
    double in = 0, out = 0, inside = 1e30;
    for (int a = 0; a < 3; ++a) {
        const double e = std::max({lo - X[a], 0.0, X[a] - hi});
        out += e * e;
        inside = std::min({inside, X[a] - lo, hi - X[a]});
    }
    in = out > 0 ? std::sqrt(out) : -inside;
    return in;
}

struct Figures {
    double minDist = 1e30, maxDist = -1e30;
    size_t samples = 0;
};

TEST(TORVOffsetting, GrowingACubeGivesTheRoundedCubeAtDistanceR) {
    const float a = 1.0f, r = 0.25f;
    TORVcudaSolid src = sampled(torvtest::box(0, 0, 0, a, a, a), BoundingBox{-1, 2, -1, 2, -1, 2}, 48);
    const float w = src.gridWidth;  // 1/16
    TORVcudaSolid dst{};
    ASSERT_TRUE(TORVOffsetting(&src, &dst, r));
    EXPECT_EQ(dst.res, 48);  // 1.5 r is well inside the grid: no enlargement
    EXPECT_EQ(src.res, 48);
    const auto h = torvtest::download(dst);
    expectValidRays(h);
    Figures f;
    forEachSample(h, [&](int, const float X[3], unsigned) {
        const double e = boxDistance(X, 0, a);
        f.minDist = std::min(f.minDist, e), f.maxDist = std::max(f.maxDist, e), ++f.samples;
    });
    EXPECT_GT(f.samples, 3000u);
    // The samples nearest an edge lie half a ray spacing from it on both faces
    // (no ray runs in a face), so near edges and corners the grown surface
    // comes up to w/sqrt(2) short of r; nothing may lie beyond r.
    EXPECT_LE(f.maxDist, r + 1e-4);
    EXPECT_GE(f.minDist, r - 0.71 * w);
    // Volume between the offsets of the cube and of the cube with its edges
    // chamfered by e = w/2 (the samples' hull; Steiner's formula).
    const double e = w / 2, b = a - 2 * e;
    const double exact = a * a * a + 6 * a * a * r + 3 * kPi * a * r * r + 4.0 / 3.0 * kPi * r * r * r;
    const double hull = a * a * a - 6 * a * e * e + (6 * b * b + 12 * std::sqrt(2.0) * e * b) * r +
                        3 * kPi * b * r * r + 4.0 / 3.0 * kPi * r * r * r;
    for (int d = 0; d < 3; ++d) {
        EXPECT_GE(rayVolume(h, d), 0.99 * hull) << "direction " << d;
        EXPECT_LE(rayVolume(h, d), 1.005 * exact) << "direction " << d;
    }
    FreeTORV(&dst);
    FreeTORV(&src);
}

TEST(TORVOffsetting, GrowingAndShrinkingASphereGivesTheConcentricSphere) {
    const float R = 1.0f;
    for (float offset : {0.3f, -0.3f}) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        TORVcudaSolid src = sampled(torvtest::sphere(0, 0, 0, R, 5),
                                    BoundingBox{-1.6f, 1.6f, -1.6f, 1.6f, -1.6f, 1.6f}, 56);
        const float w = src.gridWidth;
        TORVcudaSolid dst{};
        ASSERT_TRUE(TORVOffsetting(&src, &dst, offset));
        EXPECT_EQ(dst.res, 56);
        const auto h = torvtest::download(dst);
        expectValidRays(h);
        Figures f;
        forEachSample(h, [&](int, const float X[3], unsigned) {
            const double e = std::sqrt(double(X[0]) * X[0] + double(X[1]) * X[1] + double(X[2]) * X[2]) - (R + offset);
            f.minDist = std::min(f.minDist, e), f.maxDist = std::max(f.maxDist, e), ++f.samples;
        });
        EXPECT_GT(f.samples, 1000u);
        // The icosphere's facets lie up to 0.0005 inside the sphere; balls
        // around samples w apart dip about w^2/(8r) between them.
        EXPECT_LE(f.maxDist, 0.1 * w);
        EXPECT_GE(f.minDist, -0.1 * w);
        const double V = 4.0 / 3.0 * kPi * std::pow(R + offset, 3);
        for (int d = 0; d < 3; ++d) EXPECT_NEAR(rayVolume(h, d), V, 0.015 * V) << "direction " << d;
        FreeTORV(&dst);
        FreeTORV(&src);
    }
}

TEST(TORVOffsetting, GrowingThenShrinkingByTheSameDistanceKeepsTheCube) {
    const float a = 1.0f, r = 0.2f;
    TORVcudaSolid src = sampled(torvtest::box(0, 0, 0, a, a, a), BoundingBox{-0.6f, 1.6f, -0.6f, 1.6f, -0.6f, 1.6f},
                                44);
    const float w = src.gridWidth;  // 0.05
    TORVcudaSolid grown{}, back{};
    ASSERT_TRUE(TORVOffsetting(&src, &grown, r));
    ASSERT_TRUE(TORVOffsetting(&grown, &back, -r));
    const auto h = torvtest::download(back);
    expectValidRays(h);
    Figures f;
    forEachSample(h, [&](int, const float X[3], unsigned) {
        const double e = boxDistance(X, 0, a);
        f.minDist = std::min(f.minDist, e), f.maxDist = std::max(f.maxDist, e), ++f.samples;
    });
    EXPECT_LE(f.maxDist, 1.0 * w);  // edges and corners come back within about a cell
    EXPECT_GE(f.minDist, -1.0 * w);
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(rayVolume(h, d), a * a * a, 0.02) << "direction " << d;
    FreeTORV(&back);
    FreeTORV(&grown);
    FreeTORV(&src);
}

TEST(TORVOffsetting, GrowingCloseToTheGridBoundaryEnlargesTheGridFirst) {
    const float a = 1.0f, r = 0.2f;
    TORVcudaSolid src = sampled(torvtest::box(0, 0, 0, a, a, a), BoundingBox{-0.1f, 1.1f, -0.1f, 1.1f, -0.1f, 1.1f},
                                24);
    const int res0 = src.res;
    const float w = src.gridWidth;
    ASSERT_LT(src.MinDistanceToGridBoundary(), 1.5f * r);
    TORVcudaSolid dst{};
    ASSERT_TRUE(TORVOffsetting(&src, &dst, r));
    EXPECT_GT(src.res, res0);
    EXPECT_EQ(dst.res, src.res);
    EXPECT_EQ(dst.gridWidth, w);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dst.origin[i], src.origin[i]);
        EXPECT_LT(dst.origin[i], -0.1f - r);  // the grid reaches past the grown solid
    }
    const auto h = torvtest::download(dst);
    const double V = a * a * a + 6 * a * a * r + 3 * kPi * a * r * r + 4.0 / 3.0 * kPi * r * r * r;
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(rayVolume(h, d), V, 0.02 * V) << "direction " << d;
    FreeTORV(&dst);
    FreeTORV(&src);
}

TEST(TORVOffsetting, OffsetZeroReturnsTheSameSolid) {
    TORVcudaSolid src = sampled(torvtest::sphere(0, 0, 0, 1, 3), BoundingBox{-1.5f, 1.5f, -1.5f, 1.5f, -1.5f, 1.5f},
                                24);
    const auto before = torvtest::download(src);
    TORVcudaSolid dst{};
    ASSERT_TRUE(TORVOffsetting(&src, &dst, 0.0f));
    const auto h = torvtest::download(dst);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(h.index[d], before.index[d]);
        ASSERT_EQ(h.depth[d].size(), before.depth[d].size());
        for (size_t i = 0; i < h.depth[d].size(); ++i)
            EXPECT_EQ(std::fabs(h.depth[d][i]), std::fabs(before.depth[d][i]));
    }
    FreeTORV(&dst);
    FreeTORV(&src);
}

// A box [0, 4.5]^3 in the grid frame touches the grid's low faces: its
// entering samples lie at axial position 0, where the balls' chords reach
// below the grid. Shrinking it by 1.2 leaves exactly [1.2, 3.3]^3.
TEST(TORVOffsetting, ShrinkingASolidOnTheLowGridFacesKeepsListsValidAndExact) {
    RaySolid rs;
    rs.res = 12;
    rs.w = 1.0f;
    const float top = 4.5f;
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k <= 4; ++k)
            for (int c = 0; c <= 4; ++c) {
                const float nxE = d == 0 ? -1.0f : 0.0f, nyE = d == 1 ? -1.0f : 0.0f;
                rs.rays[d][k * 12 + c] = {{nxE, nyE, d == 2 ? -0.0f : 0.0f}, {-nxE, -nyE, top}};
            }
    const size_t baseline = dev::deviceBytesInUse();
    TORVcudaSolid src = rs.upload();
    TORVcudaSolid dst{};
    ASSERT_TRUE(TORVOffsetting(&src, &dst, -1.2f));
    const auto h = torvtest::download(dst);
    expectValidRays(h);
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k < 12; ++k)
            for (int c = 0; c < 12; ++c) {
                const int ray = k * 12 + c;
                const unsigned a = h.index[d][ray], n = h.index[d][ray + 1] - a;
                const bool inside = c >= 2 && c <= 3 && k >= 2 && k <= 3;
                ASSERT_EQ(n, inside ? 2u : 0u) << "d " << d << " ray " << c << "," << k;
                if (!inside) continue;
                EXPECT_FLOAT_EQ(std::fabs(h.depth[d][a]), 1.2f);
                EXPECT_FLOAT_EQ(std::fabs(h.depth[d][a + 1]), 3.3f);
            }
    // The source record now holds the shell's record on the same grid; both
    // release everything.
    EXPECT_EQ(src.res, 12);
    EXPECT_GT(src.sampleNum[0] + src.sampleNum[1] + src.sampleNum[2], 0);
    EXPECT_EQ(FreeTORV(&src), 1);
    EXPECT_EQ(FreeTORV(&dst), 1);
    EXPECT_EQ(dev::deviceBytesInUse(), baseline);
}

TEST(TORVOffsetting, BadArgumentsAreRefusedWithAMessage) {
    TORVcudaSolid empty{}, dst{};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(TORVOffsetting(&empty, &dst, 1.0f));
    EXPECT_FALSE(TORVOffsetting(nullptr, &dst, 1.0f));
    RaySolid rs;
    TORVcudaSolid src = rs.upload();
    EXPECT_FALSE(TORVOffsetting(&src, &src, 1.0f));
    EXPECT_FALSE(TORVOffsetting(&src, &dst, std::nanf("")));
    EXPECT_FALSE(TORVOffsetting(&src, &dst, INFINITY));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TORVOffsetting: "), std::string::npos);
    EXPECT_EQ(dst.res, 0);
    FreeTORV(&src);
}

}  // namespace

// ---- contoured results -----------------------------------------------------

namespace {

torvtest::Mesh contoured(const TORVcudaSolid& s) { return torvtest::weld(torvtest::contouredMesh(s, 0)); }

TEST(TORVOffsettingContoured, GrownCubeIsAClosedMeshAtDistanceRWithTheRoundedCubesVolume) {
    const float a = 1.0f, r = 0.25f;
    TORVcudaSolid src = sampled(torvtest::box(0, 0, 0, a, a, a), BoundingBox{-1, 2, -1, 2, -1, 2}, 48);
    const float w = src.gridWidth;
    TORVcudaSolid dst{};
    ASSERT_TRUE(TORVOffsetting(&src, &dst, r));
    const torvtest::Mesh m = contoured(dst);
    ASSERT_GT(m.faces(), 1000u);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    double lo = 1e30, hi = -1e30;
    for (size_t i = 0; i < m.vertices(); ++i) {
        const double e = boxDistance(&m.v[3 * i], 0, a);
        lo = std::min(lo, e), hi = std::max(hi, e);
    }
    EXPECT_GE(lo, r - w);
    EXPECT_LE(hi, r + w);
    const double V = a * a * a + 6 * a * a * r + 3 * kPi * a * r * r + 4.0 / 3.0 * kPi * r * r * r;
    EXPECT_NEAR(torvtest::signedVolume(m), V, 0.04 * V);
    FreeTORV(&dst);
    FreeTORV(&src);
}

TEST(TORVOffsettingContoured, ShrunkSphereIsTheSphereOfRadiusRMinusOffset) {
    const float R = 1.0f, r = 0.3f;
    TORVcudaSolid src = sampled(torvtest::sphere(0, 0, 0, R, 5), BoundingBox{-1.3f, 1.3f, -1.3f, 1.3f, -1.3f, 1.3f},
                                52);
    const float w = src.gridWidth;
    TORVcudaSolid dst{};
    ASSERT_TRUE(TORVOffsetting(&src, &dst, -r));
    const torvtest::Mesh m = contoured(dst);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    for (size_t i = 0; i < m.vertices(); ++i) {
        const double x = m.v[3 * i], y = m.v[3 * i + 1], z = m.v[3 * i + 2];
        ASSERT_NEAR(std::sqrt(x * x + y * y + z * z), R - r, 0.5 * w) << "vertex " << i;
    }
    EXPECT_NEAR(torvtest::signedVolume(m), 4.0 / 3.0 * kPi * std::pow(R - r, 3), 0.03 * 4.0 / 3.0 * kPi * 0.343);
    FreeTORV(&dst);
    FreeTORV(&src);
}

TEST(TORVOffsettingContoured, GrowingThenShrinkingKeepsTheCubesEdgesAndCorners) {
    const float a = 1.0f, r = 0.2f;
    TORVcudaSolid src = sampled(torvtest::box(0, 0, 0, a, a, a), BoundingBox{-0.6f, 1.6f, -0.6f, 1.6f, -0.6f, 1.6f},
                                44);
    const float w = src.gridWidth;
    TORVcudaSolid grown{}, back{};
    ASSERT_TRUE(TORVOffsetting(&src, &grown, r));
    ASSERT_TRUE(TORVOffsetting(&grown, &back, -r));
    const torvtest::Mesh m = contoured(back);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    for (size_t i = 0; i < m.vertices(); ++i) ASSERT_LE(std::fabs(boxDistance(&m.v[3 * i], 0, a)), w) << i;
    // A corner rounded by r would keep its nearest vertex about 0.73 r = 3 w away.
    for (int corner = 0; corner < 8; ++corner) {
        const float C[3] = {corner & 1 ? a : 0.0f, corner & 2 ? a : 0.0f, corner & 4 ? a : 0.0f};
        double best = 1e30;
        for (size_t i = 0; i < m.vertices(); ++i) {
            double d2 = 0;
            for (int k = 0; k < 3; ++k) d2 += (m.v[3 * i + k] - C[k]) * (m.v[3 * i + k] - C[k]);
            best = std::min(best, std::sqrt(d2));
        }
        EXPECT_LE(best, 1.5 * w) << "corner " << corner;
    }
    EXPECT_NEAR(torvtest::signedVolume(m), a * a * a, 0.03);
    FreeTORV(&back);
    FreeTORV(&grown);
    FreeTORV(&src);
}

}  // namespace

// ---- no spans lost -----------------------------------------------------------

// A ray of x that runs inside the grown face's offset, at a height H just
// below r above a flat face, meets the ball of every face sample under it in
// a short chord of its own (the balls of the next row of samples miss it):
// one span per sampled column, far more than a per-thread list holds. Every
// one must come back, from both calls that grow by balls of radius r.
TEST(OffsettingKeepsEverySpan, ARaySkimmingAFlatFaceHasOneSpanPerColumnBelowIt) {
    const torvtest::Mesh cube = torvtest::box(-1, -1, -1, 1, 1, 1);
    const int res = 200;
    const char* calls[] = {"rays", "hash"};
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        TORVcudaSolid src = sampled(cube, BoundingBox{0, 0, 0, 0, 0, 0}, res), dst{};
        const torvtest::HostSolid h = torvtest::download(src);
        const float w = h.gridWidth;
        const int mid = res / 2;
        // The top face along the z ray through the middle; the x rays of row
        // k0 (z = k0*w) lie H above it.
        const int zray = mid * res + mid;
        ASSERT_GT(h.index[2][zray + 1], h.index[2][zray]);
        const float face = std::fabs(h.depth[2][h.index[2][zray + 1] - 1]);
        const int k0 = int(std::ceil(face / w)) + 3;
        const float H = float(k0) * w - face, r = H + 0.02f * w;
        // Plain balls for the rays call too: the samples' tangent discs would
        // fill the gaps between the columns, as the face's true offset does.
        offset::OffsetOptions balls;
        balls.discSpacings = 0.0f;
        const bool ok = std::string(call) == "rays" ? offset::offsetByRayTests(&src, &dst, r, balls, nullptr)
                                                    : TORVOffsettingWithoutNormal(&src, &dst, r, 1) != 0;
        ASSERT_TRUE(ok);
        ASSERT_EQ(dst.res, res);  // no enlargement: the columns keep their numbers
        const torvtest::HostSolid g = torvtest::download(dst);
        expectValidRays(g);
        std::vector<float> list;
        const int xray = k0 * res + mid;  // direction 0: column y = mid, row z = k0
        for (unsigned i = g.index[0][xray]; i < g.index[0][xray + 1]; ++i) list.push_back(std::fabs(g.depth[0][i]));
        auto inside = [&](float x) {
            const size_t i = size_t(std::upper_bound(list.begin(), list.end(), x) - list.begin());
            return i % 2 == 1;
        };
        // Columns x = c*w of the z rays in row y = mid that cross the face,
        // well inside the face's edges.
        int first = -1, last = -1;
        for (int c = 0; c < res; ++c)
            if (h.index[2][mid * res + c + 1] > h.index[2][mid * res + c]) last = c, first = first < 0 ? c : first;
        ASSERT_GT(last - first, 150);
        int spans = 0;
        for (int c = first + 8; c < last - 8; ++c) {
            EXPECT_TRUE(inside(float(c) * w)) << "column " << c;
            EXPECT_FALSE(inside((float(c) + 0.5f) * w)) << "between columns " << c << " and " << c + 1;
            ++spans;
        }
        EXPECT_GE(list.size(), size_t(2 * spans));
        EXPECT_GT(list.size(), 256u);
        FreeTORV(&dst);
        FreeTORV(&src);
    }
}

// ---- distance of the contoured offset to the analytic offset surface --------

namespace {

double unitSphereDistance(const float X[3]) {
    return std::sqrt(double(X[0]) * X[0] + double(X[1]) * X[1] + double(X[2]) * X[2]) - 1;
}

// Signed distance to a capped cylinder along z (radius a, |z| <= h) on the z axis.
double cylinderDistance(const float X[3], double a, double h) {
    const double rho = std::hypot(double(X[0]), double(X[1])) - a, dz = std::fabs(double(X[2])) - h;
    const double out = std::hypot(std::max(rho, 0.0), std::max(dz, 0.0));
    return out > 0 ? out : std::max(rho, dz);
}

struct AnalyticCase {
    const char* name;
    torvtest::Mesh mesh;
    float half;   // the sampling box is [-half, half]^3
    float cells;  // offset in ray spacings
    double (*distance)(const float X[3]);  // signed, below 0 inside
    bool curved;  // plain balls fall short here
};

struct ErrorFigures {
    double p99 = 0, max = 0, signedMean = 0;
};

// |distance - d| over the vertices of the contoured offset, in spacings.
ErrorFigures offsetErrors(const AnalyticCase& c, float discSpacings) {
    const int res = 64;
    TORVcudaSolid src = sampled(c.mesh, BoundingBox{-c.half, c.half, -c.half, c.half, -c.half, c.half}, res), dst{};
    const double w = src.gridWidth, r = c.cells * w;
    offset::OffsetOptions options;
    options.discSpacings = discSpacings;
    ErrorFigures f;
    EXPECT_TRUE(offset::offsetByRayTests(&src, &dst, float(r), options, nullptr));
    const torvtest::Mesh m = contoured(dst);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    std::vector<double> err;
    for (size_t i = 0; i < m.vertices(); ++i) {
        const double e = (c.distance(&m.v[3 * i]) - r) / w;
        f.signedMean += e;
        err.push_back(std::fabs(e));
    }
    if (!err.empty()) {
        f.signedMean /= double(err.size());
        f.p99 = torvtest::percentile(err, 0.99);
        f.max = *std::max_element(err.begin(), err.end());
    }
    FreeTORV(&dst);
    FreeTORV(&src);
    return f;
}

}  // namespace

// Balls around the sample points fall short between the rays where the
// surface turns (the offset of a sphere is too small, the more so the larger
// the offset); the samples' tangent discs fill those gaps.
TEST(TORVOffsettingAccuracy, TangentDiscsKeepTheOffsetOfCurvedAndThinShapesUnbiased) {
    const float w = 3.2f / 64;
    const AnalyticCase cases[] = {
        {"sphere +3", torvtest::sphere(0, 0, 0, 1, 5), 1.6f, 3,
         unitSphereDistance, true},
        {"sphere +8", torvtest::sphere(0, 0, 0, 1, 5), 1.6f, 8,
         unitSphereDistance, true},
        {"sphere -6", torvtest::sphere(0, 0, 0, 1, 5), 1.6f, -6,
         unitSphereDistance, true},
        {"box off the ray planes +6", torvtest::box(-0.48f, -0.48f, -0.48f, 0.48f, 0.48f, 0.48f), 1.6f, 6,
         [](const float X[3]) { return boxDistance(X, -0.48, 0.48); }, false},
        {"box off the ray planes -4", torvtest::box(-0.48f, -0.48f, -0.48f, 0.48f, 0.48f, 0.48f), 1.6f, -4,
         [](const float X[3]) { return boxDistance(X, -0.48, 0.48); }, false},
        {"thin cylinder +6", torvtest::cylinder(0, 0, -0.6f, 0.6f, 0.8f * w, 24), 1.6f, 6,
         [](const float X[3]) { return cylinderDistance(X, 0.8 * 3.2 / 64, 0.6); }, true},  // thinner than a spacing
    };
    for (const AnalyticCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrorFigures balls = offsetErrors(c, 0.0f), discs = offsetErrors(c, 0.2f);
        EXPECT_LE(discs.p99, 0.25);
        EXPECT_LE(discs.max, 0.5);
        // Past a box's edges the discs overshoot by up to their radius.
        EXPECT_LE(std::fabs(discs.signedMean), 0.08);
        if (c.curved) EXPECT_LT(std::fabs(discs.signedMean), std::fabs(balls.signedMean));
    }
}

// Two balls along a diagonal, 1.2 to 2.4 ray spacings apart: their offsets
// meet in a neck with a narrow gap around it. Cell faces across the gap have
// alternating corners, and settling them by turning a node of the gap inside
// joined its two sides (triangles across the gap, their centroids 0.6 to 0.75
// spacings off the offset surface).
TEST(TORVOffsettingAccuracy, ANarrowGapBetweenTwoOffsetsIsNotBridged) {
    struct Case {
        float gap, radius, cells;
    } cases[] = {{0.06f, 0.8f, 1.5f}, {0.09f, 0.8f, 1.0f}, {0.12f, 0.5f, 1.0f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "gap " << k.gap << " radius " << k.radius << " cells " << k.cells);
        const double c = (k.radius + k.gap / 2) / std::sqrt(3.0);
        const double centres[2][3] = {{-c, -c, -c}, {c, 0.9 * c, 1.1 * c}};
        torvtest::Mesh two = torvtest::sphere(float(centres[0][0]), float(centres[0][1]), float(centres[0][2]), k.radius, 5);
        two.append(torvtest::sphere(float(centres[1][0]), float(centres[1][1]), float(centres[1][2]), k.radius, 5));
        // Outside both balls, the distance to the nearer one's surface.
        auto distance = [&](const double X[3]) {
            double best = 1e30;
            for (const auto& o : centres)
                best = std::min(best, std::sqrt((X[0] - o[0]) * (X[0] - o[0]) + (X[1] - o[1]) * (X[1] - o[1]) +
                                                (X[2] - o[2]) * (X[2] - o[2])) - k.radius);
            return best;
        };
        TORVcudaSolid src = sampled(two, BoundingBox{-1.6f, 1.6f, -1.6f, 1.6f, -1.6f, 1.6f}, 64), dst{};
        const double w = src.gridWidth, r = k.cells * w;
        ASSERT_TRUE(offset::offsetByRayTests(&src, &dst, float(r), offset::OffsetOptions{}, nullptr));
        const torvtest::Mesh m = contoured(dst);
        EXPECT_TRUE(torvtest::isClosedAndOriented(m));
        double worstVertex = 0, worstCentroid = 0;
        for (size_t i = 0; i < m.vertices(); ++i) {
            const double X[3] = {m.v[3 * i], m.v[3 * i + 1], m.v[3 * i + 2]};
            worstVertex = std::max(worstVertex, std::fabs(distance(X) - r) / w);
        }
        for (size_t f = 0; f < m.faces(); ++f) {
            double X[3] = {0, 0, 0};
            for (int j = 0; j < 3; ++j)
                for (int a = 0; a < 3; ++a) X[a] += m.v[3 * size_t(m.f[3 * f + j]) + a] / 3.0;
            worstCentroid = std::max(worstCentroid, std::fabs(distance(X) - r) / w);
        }
        EXPECT_LE(worstVertex, 0.5);
        EXPECT_LE(worstCentroid, 0.5);
        FreeTORV(&dst);
        FreeTORV(&src);
    }
}
