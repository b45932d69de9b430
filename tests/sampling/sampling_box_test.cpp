// The sampling cube and the grid laid in it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/meshes.h"
#include "sampling/sampling_box.h"
#include "solid/rays.h"

using namespace torvtest;

namespace {

// Pins down how a requested box and a mesh become the cube that is sampled, and where the grid of
// rays lies in it. TORVSampling reads the box, writes the cube back into it, and sets the solid's
// spacing to side / res with the origin half a spacing inside the minimum corner. The steps behind
// this are also called on their own. The last test samples boxes of extreme position or size,
// counts the crossings ray by ray and contours the solid back into a mesh.
struct BoxCase {
    const char* name;
    BoundingBox in;
    int res;
    BoundingBox expected;  // the cube sampled
};

// The unit cube from (10, 10, 10) to (11, 11, 11).
Mesh unitCubeAtTen() { return box(10, 10, 10, 11, 11, 11); }

// With tol 0 the bounds must match exactly, since EXPECT_NEAR accepts a difference equal to the
// tolerance.
void expectBox(const BoundingBox& b, const BoundingBox& e, float tol) {
    EXPECT_NEAR(b.xmin, e.xmin, tol);
    EXPECT_NEAR(b.xmax, e.xmax, tol);
    EXPECT_NEAR(b.ymin, e.ymin, tol);
    EXPECT_NEAR(b.ymax, e.ymax, tol);
    EXPECT_NEAR(b.zmin, e.zmin, tol);
    EXPECT_NEAR(b.zmax, e.zmax, tol);
}

}  // namespace

TEST(SamplingBox, CubeRuleOnTheExamples) {
    // A point box elsewhere is grown by the mesh: (0,0,1) gives 0..11, 0..11,
    // 1..11, ext 11, centre (5.5, 5.5, 6), w = 11*0.55 + 2*11/(res-1).
    const double wPoint = 11 * 0.55 + 2.0 * 11 / 100;
    // With res 101, wPoint is 6.05 + 0.22 = 6.27, so that cube runs from -0.77 to 11.77 on x and
    // y. A box with extent on one axis is no point box and is kept as given.
    const BoxCase cases[] = {
        // All zeros fits the mesh alone: ext 1, centre 10.5, w = 0.55 + 2/100.
        {"zero box", {0, 0, 0, 0, 0, 0}, 101, {9.93f, 11.07f, 9.93f, 11.07f, 9.93f, 11.07f}},
        {"point box outside", {0, 0, 0, 0, 1, 1}, 101,
         {float(5.5 - wPoint), float(5.5 + wPoint), float(5.5 - wPoint), float(5.5 + wPoint), float(6 - wPoint),
          float(6 + wPoint)}},
        {"point box inside", {10.5f, 10.5f, 10.5f, 10.5f, 10.5f, 10.5f}, 101, {9.93f, 11.07f, 9.93f, 11.07f, 9.93f, 11.07f}},
        {"given cube", {-1, 3, 2, 6, 0, 4}, 16, {-1, 3, 2, 6, 0, 4}},
        {"degenerate on two axes only", {0, 2, 5, 5, 7, 7}, 8, {0, 2, 5, 5, 7, 7}},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh m = unitCubeAtTen();
        MeshRecord r = toRecord(m);
        // A copy, because the call writes the cube into the box it is given.
        BoundingBox b = c.in;
        TORVcudaSolid s{};
        testing::internal::CaptureStdout();
        ASSERT_EQ(TORVSampling(&r, &s, &b, c.res), 1);
        testing::internal::GetCapturedStdout();
        expectBox(b, c.expected, 2e-6f);
        // The x side alone sets the spacing, also for the box flat on y and z: 2 / 8 = 0.25, so
        // its y origin is 5.125.
        const float g = (c.expected.xmax - c.expected.xmin) / c.res;
        EXPECT_NEAR(s.gridWidth, g, 1e-6f);
        EXPECT_NEAR(s.origin[0], c.expected.xmin + g / 2, 2e-6f);
        EXPECT_NEAR(s.origin[1], c.expected.ymin + g / 2, 2e-6f);
        EXPECT_NEAR(s.origin[2], c.expected.zmin + g / 2, 2e-6f);
        EXPECT_EQ(s.res, c.res);
        FreeTORV(&s);
        freeRecord(r);
    }
}

TEST(SamplingBox, PointBoxGridWidth) {
    Mesh m = unitCubeAtTen();
    MeshRecord r = toRecord(m);
    BoundingBox b{10.5f, 10.5f, 10.5f, 10.5f, 10.5f, 10.5f};
    ASSERT_GT(torv::paddedCube(&r, &b, 101), 0.99f);
    // Floats near 10 lie about 1e-6 apart, so the tolerance is about one step.
    EXPECT_NEAR(b.xmax - b.xmin, 1.14f, 1e-6f);
    TORVcudaSolid s{};
    torv::applyGridRule(b, 101, &s);
    EXPECT_NEAR(s.gridWidth, 1.14f / 101, 1e-7f);
    freeRecord(r);
}

TEST(SamplingBox, MeshBoundingBoxGrowsWithoutReset) {
    Mesh m;
    // Growing from the zero box, y keeps its minimum 0 although the smallest y is 2. The NaN x of
    // the third vertex is passed over while its y of 9 still counts.
    m.v = {1, 2, 3, -1, 5, 0, std::numeric_limits<float>::quiet_NaN(), 9, 1};
    MeshRecord r = toRecord(m);
    BoundingBox b{0, 0, 0, 0, 0, 0};
    torv::MeshBoundingBox(&r, &b);
    expectBox(b, BoundingBox{-1, 1, 0, 9, 0, 3}, 0);
    freeRecord(r);

    // Without vertices the box must come back as it was.
    MeshRecord empty{};
    BoundingBox keep{1, 2, 3, 4, 5, 6};
    torv::MeshBoundingBox(&empty, &keep);
    expectBox(keep, BoundingBox{1, 2, 3, 4, 5, 6}, 0);
}

TEST(SamplingBox, ZeroBoxFitsTheMeshWhereverAndHoweverLargeItIs) {
    // The spacing follows from the mesh's own extent L: the cube's side is
    // 1.1 L + 4 L / (res - 1), whatever the distance from the origin.
    struct Case {
        const char* name;
        float lo[3];
        float side;
        int res;
    };
    // In the first case the side is 11 + 40 / 63, about 11.635, and the spacing about 0.182.
    const Case cases[] = {
        {"far below the origin", {0, 0, -1000}, 10, 64},
        {"side 1e17", {1e17f, -3e17f, 0}, 1e17f, 16},
        {"side 1e-6 near the origin", {1e-6f, 2e-6f, 0}, 1e-6f, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float hi[3] = {c.lo[0] + c.side, c.lo[1] + c.side, c.lo[2] + c.side};
        const Mesh m = box(c.lo[0], c.lo[1], c.lo[2], hi[0], hi[1], hi[2]);
        TORVcudaSolid s = sampledSolid(m, BoundingBox{}, c.res);
        const double L = c.side;
        EXPECT_NEAR(s.gridWidth, (1.1 * L + 4 * L / (c.res - 1)) / c.res, 1e-5 * s.gridWidth);
        const HostSolid h = download(s);
        for (int d = 0; d < 3; ++d) {
            const int ca = torv::colAxis(d), ra = torv::rowAxis(d);
            for (int row = 0; row < h.res; ++row)
                for (int col = 0; col < h.res; ++col) {
                    const double u = double(h.origin[ca]) + col * double(h.gridWidth);
                    const double v = double(h.origin[ra]) + row * double(h.gridWidth);
                    const bool through = c.lo[ca] < u && u < hi[ca] && c.lo[ra] < v && v < hi[ra];
                    const size_t k = size_t(row) * h.res + col;
                    const unsigned n = h.index[d][k + 1] - h.index[d][k];
                    ASSERT_EQ(n, through ? 2u : 0u) << "d " << d << " ray " << col << "," << row;
                    if (!through) continue;
                    // Depth is measured from the origin along d and its sign carries the normal's
                    // z sign, hence the absolute value.
                    EXPECT_NEAR(h.origin[d] + std::fabs(h.depth[d][h.index[d][k]]), c.lo[d], 1e-5 * L);
                    EXPECT_NEAR(h.origin[d] + std::fabs(h.depth[d][h.index[d][k] + 1]), hi[d], 1e-5 * L);
                }
        }
        // Contoured back, the large cube keeps finite corners on its faces.
        const Mesh back = contouredMesh(s, 0);
        ASSERT_GT(back.faces(), 0u);
        for (size_t i = 0; i < back.v.size(); ++i) {
            // At side 1e17 a product of three lengths is about 1e51, beyond the range of a float.
            ASSERT_TRUE(std::isfinite(back.v[i]));
            EXPECT_GE(back.v[i], c.lo[i % 3] - 2 * h.gridWidth);
            EXPECT_LE(back.v[i], hi[i % 3] + 2 * h.gridWidth);
        }
        FreeTORV(&s);
    }
}
