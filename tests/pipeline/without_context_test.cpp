// The exports from sampling upwards, end to end, with no OpenGL context on the thread.
#include <gtest/gtest.h>

#include <cmath>

#include "common/meshes.h"
#include "sampling/sampling_collect.h"
#include "solid/rays.h"

using namespace torvtest;

namespace {

// Samples of the z ray nearest to (x, y).
std::vector<float> zRayNear(const HostSolid& h, double x, double y) {
    const int col = int(std::lround((x - h.origin[0]) / h.gridWidth));
    const int row = int(std::lround((y - h.origin[1]) / h.gridWidth));
    const size_t k = size_t(row) * h.res + col;
    return std::vector<float>(h.depth[2].begin() + h.index[2][k], h.depth[2].begin() + h.index[2][k + 1]);
}

}  // namespace

TEST(WithoutContext, SampleCombineOffsetAndContour) {
    ASSERT_FALSE(torv::openGLContextIsCurrent());
    const Mesh a = box(0, 0, 0, 2, 2, 2), b = box(1, 1, 1, 3, 3, 3);
    MeshRecord ra = toRecord(a), rb = toRecord(b);
    TORVcudaSolid united{}, grown{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(TORVBoolean2(&ra, &rb, &united, 64, 0), 1);
    ASSERT_TRUE(TORVOffsetting(&united, &grown, 0.25f));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Ready for OpenGL"), std::string::npos) << out;

    // A z ray through A alone, and one through both boxes.
    const HostSolid u = download(united), g = download(grown);
    const double zU = u.origin[2], zG = g.origin[2];
    const std::vector<float> uA = zRayNear(u, 0.5, 0.5), uAB = zRayNear(u, 1.5, 1.5);
    ASSERT_EQ(uA.size(), 2u);
    EXPECT_NEAR(std::fabs(uA[0]) + zU, 0.0, 1e-4);
    EXPECT_NEAR(std::fabs(uA[1]) + zU, 2.0, 1e-4);
    ASSERT_EQ(uAB.size(), 2u);
    EXPECT_NEAR(std::fabs(uAB[0]) + zU, 0.0, 1e-4);
    EXPECT_NEAR(std::fabs(uAB[1]) + zU, 3.0, 1e-4);
    const std::vector<float> gA = zRayNear(g, 0.5, 0.5);
    ASSERT_EQ(gA.size(), 2u);
    EXPECT_NEAR(std::fabs(gA[0]) + zG, -0.25, 0.01);
    EXPECT_NEAR(std::fabs(gA[1]) + zG, 2.25, 0.01);

    // Contoured back: a closed, outward mesh enclosing the grown union.
    MeshRecord contour{};
    testing::internal::CaptureStdout();
    const int contoured = TORVContouring(&grown, &contour, grown.res, 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(contoured, 0);
    const Mesh m = fromRecord(contour);
    EXPECT_TRUE(isClosedAndOriented(weld(m)));
    // Each grown cube holds 8 + 6*4r + 3*pi*2r^2 + 4/3*pi*r^3; the two overlap in
    // at least the grown unit cube and at most the box [1-r, 2+r]^3.
    const double r = 0.25, pi = 3.14159265358979;
    const double grownCube = 8 + 24 * r + 6 * pi * r * r + 4.0 / 3 * pi * r * r * r;
    const double grownUnit = 1 + 6 * r + 3 * pi * r * r + 4.0 / 3 * pi * r * r * r;
    const double lower = 2 * grownCube - std::pow(1 + 2 * r, 3), upper = 2 * grownCube - grownUnit;
    const double volume = signedVolume(m), slack = 0.01 * lower;
    EXPECT_GT(volume, lower - slack);
    EXPECT_LT(volume, upper + slack);
    freeRecord(contour);

    FreeTORV(&united);
    FreeTORV(&grown);
    freeRecord(ra);
    freeRecord(rb);
}
