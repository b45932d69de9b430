// Exchange of solid records and enlargement of the ray grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/meshes.h"
#include "device/device.h"
#include "solid/solid_grid.h"

using namespace torvtest;

namespace {

// A solid of resolution R, spacing g, origin o, whose ray k of direction d
// holds (k % 3) samples with depths (d+1)*0.1*(j+1), alternating sign.
HostSolid patterned(int R, float g, float o) {
    HostSolid h;
    h.res = R;
    h.gridWidth = g;
    h.origin[0] = h.origin[1] = h.origin[2] = o;
    for (int d = 0; d < 3; ++d) {
        h.index[d].assign(size_t(R) * R + 1, 0);
        for (int k = 0; k < R * R; ++k) {
            const int m = k % 3;
            h.index[d][k + 1] = h.index[d][k] + m;
            for (int j = 0; j < m; ++j) {
                h.nx[d].push_back(0.01f * k);
                h.ny[d].push_back(0.5f);
                h.depth[d].push_back((j % 2 ? 1.f : -1.f) * (d + 1) * 0.1f * (j + 1));
            }
        }
    }
    return h;
}

unsigned raySamples(const HostSolid& h, int d, int col, int row) {
    const size_t k = size_t(row) * h.res + col;
    return h.index[d][k + 1] - h.index[d][k];
}

}  // namespace

TEST(SolidGrid, SwapTwiceRestoresBoth) {
    TORVcudaSolid a{}, b{};
    upload(patterned(3, 1, 0.5f), a);
    mallocTORV(&b, 5);
    b.gridWidth = 2;
    TORVcudaSolid a0, b0;
    memcpy(&a0, &a, sizeof a);
    memcpy(&b0, &b, sizeof b);
    a.SwapSolid(b);
    EXPECT_EQ(memcmp(&a, &b0, sizeof a), 0);
    EXPECT_EQ(memcmp(&b, &a0, sizeof b), 0);
    a.SwapSolid(b);
    EXPECT_EQ(memcmp(&a, &a0, sizeof a), 0);
    EXPECT_EQ(memcmp(&b, &b0, sizeof b), 0);
    FreeTORV(&a);
    FreeTORV(&b);
}

TEST(SolidGrid, GrowsOnBothSides) {
    const HostSolid before = patterned(10, 1, 0.5f);
    TORVcudaSolid s{};
    upload(before, s);
    BoundingBox box{0, 10, 0, 10, 0, 10};
    s.ExpandToBoundingBox(box);
    EXPECT_EQ(s.res, 15);
    for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(s.origin[a], -2.5f);
    EXPECT_FLOAT_EQ(s.gridWidth, 1.0f);
    const float lo[3] = {box.xmin, box.ymin, box.zmin}, hi[3] = {box.xmax, box.ymax, box.zmax};
    for (int a = 0; a < 3; ++a) {
        EXPECT_FLOAT_EQ(lo[a], -3.0f);
        EXPECT_FLOAT_EQ(hi[a], 12.0f);
    }
    const HostSolid after = download(s);
    for (int d = 0; d < 3; ++d) {
        SCOPED_TRACE(d);
        ASSERT_EQ(after.depth[d].size(), before.depth[d].size());
        // Samples stay at their positions; magnitudes grow by s[d]*g = 3, signs stay.
        for (size_t i = 0; i < before.depth[d].size(); ++i) {
            EXPECT_FLOAT_EQ(std::fabs(after.depth[d][i]), std::fabs(before.depth[d][i]) + 3.0f);
            EXPECT_EQ(std::signbit(after.depth[d][i]), std::signbit(before.depth[d][i]));
            EXPECT_EQ(after.nx[d][i], before.nx[d][i]);
        }
        // Old ray (col, row) is new ray (col + 3, row + 3); every other ray is empty.
        for (int row = 0; row < 15; ++row)
            for (int col = 0; col < 15; ++col) {
                const bool old = col >= 3 && col < 13 && row >= 3 && row < 13;
                const unsigned expected = old ? raySamples(before, d, col - 3, row - 3) : 0;
                ASSERT_EQ(raySamples(after, d, col, row), expected) << col << "," << row;
            }
        EXPECT_EQ(after.index[d].back(), unsigned(before.depth[d].size()));
    }
    FreeTORV(&s);
}

TEST(SolidGrid, GrowsOnTheHighSideOnly) {
    const HostSolid before = patterned(10, 1, 0.5f);
    TORVcudaSolid s{};
    upload(before, s);
    // After the 2-cell margin x reaches 10 + 1.4 = 11.4: 1.4 cells beyond the grid, rounded to 1.
    BoundingBox box{2, 9.4f, 3, 7, 3, 7};
    s.ExpandToBoundingBox(box);
    EXPECT_EQ(s.res, 11);
    for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(s.origin[a], 0.5f);
    EXPECT_FLOAT_EQ(box.xmin, 0.0f);
    EXPECT_FLOAT_EQ(box.xmax, 11.0f);
    const HostSolid after = download(s);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(after.depth[d], before.depth[d]);
        for (int row = 0; row < 11; ++row)
            for (int col = 0; col < 11; ++col) {
                const unsigned expected = (col < 10 && row < 10) ? raySamples(before, d, col, row) : 0;
                ASSERT_EQ(raySamples(after, d, col, row), expected);
            }
    }
    FreeTORV(&s);
}

TEST(SolidGrid, RaysFollowTheLowSideGrowthOfTheirOwnAxes) {
    // Growth on the low side of y only: direction 0 (column axis y) shifts
    // columns, direction 1 (along y) keeps its rays and gains depth,
    // direction 2 (row axis y) shifts rows.
    const HostSolid before = patterned(6, 1, 0.5f);
    TORVcudaSolid s{};
    upload(before, s);
    BoundingBox box{2, 4, -1.5f, 4, 2, 4};  // y minimum -3.5 after the margin: 4 cells plus one
    s.ExpandToBoundingBox(box);
    const int sy = 4;
    ASSERT_EQ(s.res, 6 + sy);
    EXPECT_FLOAT_EQ(s.origin[1], 0.5f - sy);
    EXPECT_FLOAT_EQ(s.origin[0], 0.5f);
    const HostSolid after = download(s);
    for (int row = 0; row < 6; ++row)
        for (int col = 0; col < 6; ++col) {
            EXPECT_EQ(raySamples(after, 0, col + sy, row), raySamples(before, 0, col, row));
            EXPECT_EQ(raySamples(after, 1, col, row), raySamples(before, 1, col, row));
            EXPECT_EQ(raySamples(after, 2, col, row + sy), raySamples(before, 2, col, row));
        }
    for (size_t i = 0; i < before.depth[1].size(); ++i)
        EXPECT_FLOAT_EQ(std::fabs(after.depth[1][i]), std::fabs(before.depth[1][i]) + sy);
    EXPECT_EQ(after.depth[0], before.depth[0]);
    EXPECT_EQ(after.depth[2], before.depth[2]);
    FreeTORV(&s);
}

TEST(SolidGrid, StoredZeroDepthBecomesNegativeOffset) {
    HostSolid h;
    h.res = 1;
    h.gridWidth = 1;
    h.origin[0] = h.origin[1] = h.origin[2] = 0.5f;
    for (int d = 0; d < 3; ++d) {
        h.index[d] = {0, 2};
        h.nx[d] = {0, 0};
        h.ny[d] = {0, 0};
        h.depth[d] = {0.0f, 0.25f};
    }
    TORVcudaSolid s{};
    upload(h, s);
    BoundingBox box{-1, 1, -1, 1, -1, 1};  // grows every axis on the low side
    s.ExpandToBoundingBox(box);
    const HostSolid after = download(s);
    const float off = 0.5f - s.origin[0];
    ASSERT_GT(off, 0.0f);
    EXPECT_FLOAT_EQ(after.depth[0][0], -off);
    EXPECT_FLOAT_EQ(after.depth[0][1], 0.25f + off);
    FreeTORV(&s);
}

TEST(SolidGrid, RefusesGrowthItCannotHold) {
    struct Case {
        const char* name;
        bool gridded;
        BoundingBox box;
        const char* message;
    };
    const Case cases[] = {
        {"no grid", false, BoundingBox{0, 1, 0, 1, 0, 1}, "no ray grid"},
        {"beyond 46340 rays", true, BoundingBox{-1e6f, 10, 0, 10, 0, 10}, "46340"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TORVcudaSolid s{};
        if (c.gridded) upload(patterned(10, 1, 0.5f), s);
        TORVcudaSolid before;
        memcpy(&before, &s, sizeof s);
        BoundingBox box = c.box;
        testing::internal::CaptureStdout();
        s.ExpandToBoundingBox(box);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
        FreeTORV(&s);
    }
}

// Growing by r needs the grid to reach r beyond its cube once 1.5 r passes the
// samples' distance to the grid boundary (4 here: one ray of samples at grid
// depths 4 and 5 in the middle of a 10-ray grid whose cube is [0, 10]^3).
TEST(SolidGrid, RoomToGrowEnlargesToTheCubeGrownByROrRefuses) {
    struct Case {
        const char* name;
        float r;
        torv::GridRoom room;
    };
    const Case cases[] = {
        {"1.5 r inside the grid", 2.0f, torv::GridRoom::kEnough},
        {"1.5 r past the boundary", 3.0f, torv::GridRoom::kEnlarged},
        {"beyond 46340 rays", 1e6f, torv::GridRoom::kRefused},
    };
    const std::vector<RaySample> ray = {{0, 0, -4.0f}, {0, 0, 5.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostSolid h = hostFromRays(10, 1.0f, [&](int d, size_t k) { return d == 2 && k == 55 ? &ray : nullptr; });
        h.origin[0] = h.origin[1] = h.origin[2] = 0.5f;
        TORVcudaSolid s{};
        upload(h, s);
        ASSERT_FLOAT_EQ(s.MinDistanceToGridBoundary(), 4.0f);
        testing::internal::CaptureStdout();
        EXPECT_EQ(torv::makeRoomToGrow(s, c.r), c.room);
        testing::internal::GetCapturedStdout();
        if (c.room == torv::GridRoom::kEnlarged) {
            EXPECT_GT(s.res, 10);
            for (int a = 0; a < 3; ++a) {
                const float lo = s.origin[a] - 0.5f * s.gridWidth;
                EXPECT_LE(lo, 0.0f - c.r);
                EXPECT_GE(lo + s.res * s.gridWidth, 10.0f + c.r);
            }
        } else {
            EXPECT_EQ(s.res, 10);
            EXPECT_EQ(s.origin[0], 0.5f);
        }
        // The samples stay where they were in the world.
        const HostSolid after = download(s);
        ASSERT_EQ(after.depth[2].size(), 2u);
        EXPECT_FLOAT_EQ(s.origin[2] + std::fabs(after.depth[2][0]), 4.5f);
        EXPECT_FLOAT_EQ(s.origin[2] + std::fabs(after.depth[2][1]), 5.5f);
        FreeTORV(&s);
    }
}
