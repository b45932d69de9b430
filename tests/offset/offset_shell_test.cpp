// The offset shell as a whole: all four passes of every direction and the
// collection, against balls computed here.
#include <gtest/gtest.h>

#include <cmath>

#include "offset/offset_call.h"
#include "ray_fixture.h"

using namespace torv;
using namespace torv::offset;
using namespace offsettest;

namespace {

// The shell of one sample point P (grid frame) is the ball of radius r: a ray
// holds two samples exactly when it passes closer than r to P, at the two
// sphere crossings (the lower one clipped at the first ray plane), with the
// sphere's normals.
void expectBall(const torvtest::HostSolid& h, const float P[3], float r, float tol) {
    int rays = 0;
    for (int d = 0; d < 3; ++d) {
        const int a1 = (d + 1) % 3, a2 = (d + 2) % 3;
        for (int k = 0; k < h.res; ++k)
            for (int c = 0; c < h.res; ++c) {
                const int ray = k * h.res + c;
                const unsigned s0 = h.index[d][ray], n = h.index[d][ray + 1] - s0;
                const double l1 = c * h.gridWidth - P[a1], l2 = k * h.gridWidth - P[a2];
                const double q = double(r) * r - l1 * l1 - l2 * l2;
                if (q <= 1e-4) {
                    if (q < -1e-4) EXPECT_EQ(n, 0u) << "d " << d << " ray " << c << "," << k;
                    continue;
                }
                ++rays;
                ASSERT_EQ(n, 2u) << "d " << d << " ray " << c << "," << k;
                const double hh = std::sqrt(q);
                const double ends[2] = {std::max(0.0, P[d] - hh), P[d] + hh};
                for (int e = 0; e < 2; ++e) {
                    const float nx = h.nx[d][s0 + e], ny = h.ny[d][s0 + e], dep = h.depth[d][s0 + e];
                    EXPECT_NEAR(std::fabs(dep), ends[e], tol) << "d " << d << " ray " << c << "," << k;
                    if (ends[e] == 0.0) continue;  // clipped: not on the sphere
                    double X[3];
                    X[d] = ends[e], X[a1] = c * h.gridWidth, X[a2] = k * h.gridWidth;
                    const float nz = decodeNz(nx, ny, dep);
                    const double want[3] = {(X[0] - P[0]) / r, (X[1] - P[1]) / r, (X[2] - P[2]) / r};
                    EXPECT_NEAR(nx, want[0], 1e-4) << "d " << d << " ray " << c << "," << k << " end " << e;
                    EXPECT_NEAR(ny, want[1], 1e-4) << "d " << d << " ray " << c << "," << k << " end " << e;
                    if (std::fabs(want[2]) > 1e-3) EXPECT_NEAR(nz, want[2], 1e-3) << "d " << d;
                }
            }
    }
    EXPECT_GT(rays, 0);
}

RaySolid onePoint(int res, float w, int c, int k, float z) {
    RaySolid rs;
    rs.res = res;
    rs.w = w;
    rs.rays[2][k * res + c] = {{0, 0, z}};
    return rs;
}

TEST(OffsetShell, OfOnePointIsTheBallAroundIt) {
    struct Case {
        float w, r, z;
    } cases[] = {{1.0f, 3.3f, 8.0f}, {0.5f, 1.7f, 4.0f}, {1.0f, 0.6f, 5.0f}, {1.0f, 3.3f, 1.0f}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(testing::Message() << "w " << cs.w << " r " << cs.r << " z " << cs.z);
        RaySolid rs = onePoint(16, cs.w, 7, 9, cs.z);
        TORVcudaSolid src = rs.upload();
        TORVcudaSolid dst{};
        OffsetStats stats;
        ASSERT_TRUE(buildOffsetShell(src, dst, cs.r, OffsetOptions{}, &stats));
        EXPECT_EQ(dst.res, 16);
        EXPECT_EQ(dst.gridWidth, cs.w);
        const float P[3] = {7 * cs.w, 9 * cs.w, cs.z};
        expectBall(torvtest::download(dst), P, cs.r, 1e-4f);
        FreeTORV(&dst);
        FreeTORV(&src);
    }
}

TEST(OffsetShell, PassesThatOverflowTheirBufferAreRedoneAndGiveTheSameShell) {
    RaySolid rs = onePoint(12, 1.0f, 5, 6, 6.0f);
    rs.rays[0][3 * 12 + 4] = {{-1, 0, -2.0f}, {1, 0, 9.0f}};
    TORVcudaSolid src = rs.upload();
    TORVcudaSolid big{}, small{};
    ASSERT_TRUE(buildOffsetShell(src, big, 2.5f, OffsetOptions{}, nullptr));
    OffsetOptions tiny;
    tiny.capacity = 16;
    OffsetStats stats;
    ASSERT_TRUE(buildOffsetShell(src, small, 2.5f, tiny, &stats));
    EXPECT_GT(stats.redone, 0);
    const auto a = torvtest::download(big), b = torvtest::download(small);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(a.index[d], b.index[d]);
        EXPECT_EQ(a.depth[d], b.depth[d]);
        EXPECT_EQ(a.nx[d], b.nx[d]);
        EXPECT_EQ(a.ny[d], b.ny[d]);
    }
    FreeTORV(&big);
    FreeTORV(&small);

    // A pass that may not grow that far stops the call: the destination is
    // released and the source is as it was.
    const auto before = torvtest::download(src);
    OffsetOptions capped = tiny;
    capped.maxCapacity = 40;
    TORVcudaSolid failed{};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(buildOffsetShell(src, failed, 2.5f, capped, nullptr));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("more than 40 samples"), std::string::npos);
    EXPECT_EQ(failed.res, 0);
    EXPECT_EQ(FreeTORV(&failed), 0);
    const auto after = torvtest::download(src);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(before.depth[d], after.depth[d]);
    FreeTORV(&src);
}

}  // namespace
