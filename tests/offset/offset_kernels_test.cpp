// The offset-shell kernels, the span merge, the collection and the grid
// boundary distance, on hand-built rays.
#include <gtest/gtest.h>

#include <cmath>

#include "offset/offset_collect.h"
#include "offset/offset_kernels.h"
#include "ray_fixture.h"

using namespace torv;
using namespace torv::offset;
using namespace offsettest;

namespace {

// ---- UnionInsertSpan -------------------------------------------------------

struct MergeCase {
    const char* what;
    std::vector<float> list;  // positions, entering ends first
    float e1, e2;
    std::vector<float> expected;
};

class UnionInsertSpanTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(UnionInsertSpanTable, DepthOnlyAndWithNormalsAgree) {
    const MergeCase& c = GetParam();
    float depth[16], nx[16], ny[16];
    // Depth only.
    int m = int(c.list.size());
    for (int i = 0; i < m; ++i) depth[i] = c.list[i];
    ASSERT_TRUE(UnionInsertSpan(depth, m, 16, c.e1, c.e2));
    EXPECT_EQ(std::vector<float>(depth, depth + m), c.expected) << c.what;
    // With normals: signed depths, and nx/ny tagged to follow their sample.
    m = int(c.list.size());
    for (int i = 0; i < m; ++i) {
        depth[i] = i % 2 ? c.list[i] : -c.list[i];
        nx[i] = 10 * c.list[i], ny[i] = -10 * c.list[i];
    }
    ASSERT_TRUE(UnionInsertSpan(depth, nx, ny, m, 16, 10 * c.e1, -10 * c.e1, -c.e1, 10 * c.e2, -10 * c.e2, c.e2));
    ASSERT_EQ(size_t(m), c.expected.size()) << c.what;
    for (int i = 0; i < m; ++i) {
        EXPECT_EQ(std::fabs(depth[i]), c.expected[i]) << c.what << " entry " << i;
        EXPECT_EQ(depth[i] < 0, i % 2 == 0) << c.what << " entry " << i << " keeps its end kind";
        EXPECT_EQ(nx[i], 10 * std::fabs(depth[i])) << c.what;
        EXPECT_EQ(ny[i], -10 * std::fabs(depth[i])) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnionInsertSpanTable,
    ::testing::Values(MergeCase{"empty list", {}, 1, 2, {1, 2}},
                      MergeCase{"inside a span", {1, 2, 4, 5}, 1.2f, 1.8f, {1, 2, 4, 5}},
                      MergeCase{"in a gap", {1, 2, 4, 5}, 2.5f, 3, {1, 2, 2.5f, 3, 4, 5}},
                      MergeCase{"covers all spans", {1, 2, 4, 5}, 0.5f, 6, {0.5f, 6}},
                      MergeCase{"gap to inside", {1, 2, 4, 5}, 0.5f, 1.5f, {0.5f, 2, 4, 5}},
                      MergeCase{"inside to gap", {1, 2, 4, 5}, 1.5f, 3, {1, 3, 4, 5}},
                      MergeCase{"bridges a gap", {1, 2, 4, 5}, 1.5f, 4.5f, {1, 5}},
                      MergeCase{"touching tie stays separate", {1, 2, 4, 5}, 2, 3, {1, 2, 2, 3, 4, 5}},
                      MergeCase{"joining tie merges", {1, 2, 4, 5}, 3, 4, {1, 2, 3, 5}},
                      MergeCase{"covers past the end", {1, 2, 4, 5}, 4.5f, 7, {1, 2, 4, 7}}));

TEST(UnionInsertSpan, RefusesToGrowPastItsCapacityAndLeavesTheListAlone) {
    float depth[4] = {1, 2, 4, 5};
    int m = 4;
    EXPECT_FALSE(UnionInsertSpan(depth, m, 4, 2.5f, 3.0f));
    EXPECT_EQ(m, 4);
    EXPECT_EQ(depth[2], 4.0f);
    EXPECT_TRUE(UnionInsertSpan(depth, m, 4, 1.5f, 4.5f));  // shrinking merges still work
    EXPECT_EQ(m, 2);
}

// ---- passes on hand-built rays ----------------------------------------------

struct Pass {
    IntervalBuffer a, b;
    explicit Pass(int res, bool normals = true, uint32_t capacity = 4096)
        : a(allocIntervalBuffer(res, capacity, normals)), b(allocIntervalBuffer(res, capacity, normals)) {}
    ~Pass() {
        freeIntervalBuffer(a);
        freeIntervalBuffer(b);
    }
};

void inRays(const TORVcudaSolid& s, int d, float r, IntervalBuffer& out, float rayEnd = 0.0f) {
    resetIntervalBuffer(out);
    const int rays = int(rayCount(s.res));
    if (out.withNormals)
        launchWithRetries(krTORVOffsetting_InRays<true>{s.sampleDepthArray[d], s.indexArray[d], nullptr, nullptr, r,
                                                        short(d), 0.0f, listsOut(out)},
                          out, [&](const auto& k) { dev::launch(k, rays); });
    else
        launchWithRetries(krTORVOffsetting_InRays<false>{s.sampleDepthArray[d], s.indexArray[d], nullptr, nullptr, r,
                                                         short(d), rayEnd, listsOut(out)},
                          out, [&](const auto& k) { dev::launch(k, rays); });
}

// Parallel pass with its own window (and, with occupied, the bits of the
// rays that hold samples); returns P.
int parallel(const TORVcudaSolid& s, int d, float r, const IntervalBuffer& in, IntervalBuffer& out,
             bool occupied = false, float rayEnd = 0.0f) {
    resetIntervalBuffer(out);
    RayOccupancy occupancy;
    if (occupied) occupancy = buildRayOccupancy(s.indexArray[d], s.res);
    std::vector<int> win = buildParallelRayWindow(r, s.gridWidth);
    const int P = int(win.size() / 2);
    int* dwin = nullptr;
    if (P > 0) {
        dwin = dev::allocArray<int>(win.size());
        dev::copyHostToDevice(dwin, win.data(), win.size() * sizeof(int));
    }
    const int rays = int(rayCount(s.res));
    if (out.withNormals)
        launchWithRetries(krTORVOffsetting_ByParallelRays<true>{s.sampleDepthArray[d], s.indexArray[d], listsIn(in),
                                                                dwin, P, occupancy, short(d), s.res, s.gridWidth, r,
                                                                0.0f, listsOut(out)},
                          out, [&](const auto& k) { dev::launchInChunks(k, 0, rays, 8192, nullptr, true); });
    else
        launchWithRetries(krTORVOffsetting_ByParallelRays<false>{s.sampleDepthArray[d], s.indexArray[d], listsIn(in),
                                                                 dwin, P, occupancy, short(d), s.res, s.gridWidth, r,
                                                                 rayEnd, listsOut(out)},
                          out, [&](const auto& k) { dev::launchInChunks(k, 0, rays, 8192, nullptr, true); });
    dev::deviceFree(dwin);
    freeRayOccupancy(occupancy);
    return P;
}

TEST(InRays, OffsetZeroGivesAnEnteringAndALeavingSampleAtEverySample) {
    for (int d = 0; d < 3; ++d) {
        RaySolid rs;
        rs.rays[d][5] = {{0, 0, -1.0f}, {0, 0, 2.5f}};
        TORVcudaSolid s = rs.upload();
        Pass p(rs.res);
        inRays(s, d, 0.0f, p.a);
        const List l = readRay(p.a, 5);
        ASSERT_EQ(l.size(), 4u) << "direction " << d;
        const float want[4] = {-1.0f, 1.0f, -2.5f, 2.5f};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(l[i].depth, want[i]);
            const float sgn = i % 2 ? 1.0f : -1.0f;  // along the ray at a leaving end
            EXPECT_EQ(l[i].nx, d == 0 ? sgn : 0.0f);
            EXPECT_EQ(l[i].ny, d == 1 ? sgn : 0.0f);
        }
        EXPECT_EQ(readRay(p.a, 4).size(), 0u);  // an empty ray writes nothing
        EXPECT_EQ(inspectPass(p.a, d).slotsNeeded, 4u);
        FreeTORV(&s);
    }
    EXPECT_TRUE(buildParallelRayWindow(0.0f, 1.0f).empty());
}

TEST(InRays, ChordsCloserThanTwoRMergeAndFartherOnesStaySeparate) {
    RaySolid rs;
    rs.rays[2][0] = {{0, 0, -1.0f}, {0, 0, 1.5f}};  // 0.5 apart, 2r = 1
    rs.rays[2][1] = {{0, 0, -1.0f}, {0, 0, 3.0f}};  // 2 apart
    TORVcudaSolid s = rs.upload();
    for (bool normals : {true, false}) {
        Pass p(rs.res, normals);
        inRays(s, 2, 0.5f, p.a);
        std::vector<float> merged = depths(readRay(p.a, 0)), apart = depths(readRay(p.a, 1));
        if (normals) {
            EXPECT_EQ(merged, (std::vector<float>{-0.5f, 2.0f}));
            EXPECT_EQ(apart, (std::vector<float>{-0.5f, 1.5f, -2.5f, 3.5f}));
        } else {
            EXPECT_EQ(merged, (std::vector<float>{0.5f, 2.0f}));
            EXPECT_EQ(apart, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
        }
    }
    FreeTORV(&s);
}

TEST(InRays, ChordBelowTheFirstRayPlaneIsClippedThere) {
    RaySolid rs;
    rs.rays[0][3] = {{-1, 0, 0.2f}, {1, 0, 0.6f}, {-1, 0, 2.0f}, {1, 0, 2.1f}};
    TORVcudaSolid s = rs.upload();
    Pass p(rs.res);
    inRays(s, 0, 0.5f, p.a);
    const List l = readRay(p.a, 3);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(std::fabs(l[0].depth), 0.0f);
    EXPECT_EQ(l[0].nx, -1.0f);  // still an entering end
    EXPECT_FLOAT_EQ(l[1].depth, 1.1f);
    EXPECT_FLOAT_EQ(std::fabs(l[2].depth), 1.5f);
    EXPECT_FLOAT_EQ(l[3].depth, 2.6f);
    FreeTORV(&s);
}

TEST(InRays, ShrinkingListsAlsoHoldTheOutsideOfTheSolid) {
    // Depth-only lists of a shrinking offset: the chords united with the
    // outside of the solid on [0, rayEnd].
    RaySolid rs;
    rs.rays[1][0] = {{0, 0, 2.0f}, {0, 0, 9.0f}};          // thick: the inside deeper than r stays open
    rs.rays[1][1] = {{0, 0, 2.0f}, {0, 0, 3.5f}};          // thinner than 2r: the whole ray is covered
    rs.rays[1][2] = {{0, 0, 0.0f}, {0, 0, 4.0f}, {0, 0, 6.0f}, {0, 0, 12.0f}};  // from the first plane, two spans
    TORVcudaSolid s = rs.upload();
    Pass p(rs.res, false);
    inRays(s, 1, 1.0f, p.a, 20.0f);
    EXPECT_EQ(depths(readRay(p.a, 0)), (std::vector<float>{0.0f, 3.0f, 8.0f, 20.0f}));
    EXPECT_EQ(depths(readRay(p.a, 1)), (std::vector<float>{0.0f, 20.0f}));
    EXPECT_EQ(depths(readRay(p.a, 2)), (std::vector<float>{0.0f, 1.0f, 3.0f, 7.0f, 11.0f, 20.0f}));
    EXPECT_TRUE(readRay(p.a, 3).empty()) << "a ray that misses the solid has nothing to lose";
    // The parallel pass leaves wholly covered and empty rays as they are and
    // still adds the chords of neighbours elsewhere: ray 0's neighbour (ray 1
    // along the column) at 1 spacing with r = 1.5 cuts chords of half length
    // 1.118; ray 3 stays empty beside ray 2.
    Pass q(rs.res, false);
    inRays(s, 1, 1.5f, q.a, 20.0f);
    parallel(s, 1, 1.5f, q.a, q.b, false, 20.0f);
    EXPECT_EQ(depths(readRay(q.b, 1)), (std::vector<float>{0.0f, 20.0f}));
    EXPECT_TRUE(readRay(q.b, 3).empty());
    const std::vector<float> ray0 = depths(readRay(q.b, 0));
    ASSERT_EQ(ray0.size(), 4u);
    EXPECT_FLOAT_EQ(ray0[1], 3.5f + std::sqrt(1.5f * 1.5f - 1.0f));
    EXPECT_FLOAT_EQ(ray0[2], 7.5f);
    FreeTORV(&s);
}

TEST(ParallelRays, RBelowTheRaySpacingHasAnEmptyWindowAndCopiesEveryList) {
    RaySolid rs;
    rs.rays[1][2] = {{0, -1, -1.0f}, {0, 1, 2.0f}};
    rs.rays[1][9] = {{0, -1, -0.5f}, {0, 1, 0.7f}};
    TORVcudaSolid s = rs.upload();
    EXPECT_EQ(windowRings(0.6f, 1.0f), 2);
    for (bool normals : {true, false}) {
        Pass p(rs.res, normals);
        inRays(s, 1, 0.6f, p.a);
        EXPECT_EQ(parallel(s, 1, 0.6f, p.a, p.b), 0);
        for (int ray = 0; ray < 16; ++ray) {
            const List in = readRay(p.a, ray), out = readRay(p.b, ray);
            ASSERT_EQ(in.size(), out.size()) << "ray " << ray;
            for (size_t i = 0; i < in.size(); ++i) {
                EXPECT_EQ(in[i].depth, out[i].depth);
                EXPECT_EQ(in[i].nx, out[i].nx);
                EXPECT_EQ(in[i].ny, out[i].ny);
            }
        }
    }
    FreeTORV(&s);
}

TEST(ParallelRays, NeighbourWithinRGivesTheBallsChordWithItsNormals) {
    RaySolid rs;
    rs.rays[2][1 * 4 + 1] = {{0, 0, -2.0f}, {0, 0, 3.0f}};  // ray (1, 1)
    TORVcudaSolid s = rs.upload();
    Pass p(rs.res);
    inRays(s, 2, 1.5f, p.a);
    parallel(s, 2, 1.5f, p.a, p.b);
    const List l = readRay(p.b, 1 * 4 + 2);  // ray (2, 1): one column beside it
    const float h = std::sqrt(1.5f * 1.5f - 1.0f);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_FLOAT_EQ(l[0].depth, -(2.0f - h));  // the two chords overlap
    EXPECT_FLOAT_EQ(l[1].depth, 3.0f + h);
    EXPECT_FLOAT_EQ(l[0].nx, 1.0f / 1.5f);  // away from the ball's centre, on x
    EXPECT_FLOAT_EQ(l[1].nx, 1.0f / 1.5f);
    EXPECT_EQ(l[0].ny, 0.0f);
    // Diagonal neighbour (2, 2): sqrt(2) < 1.5 as well, h = 0.5, so the two
    // chords [1.5, 2.5] and [2.5, 3.5] touch and stay two spans.
    const List diag = readRay(p.b, 2 * 4 + 2);
    EXPECT_EQ(depths(diag), (std::vector<float>{-1.5f, 2.5f, -2.5f, 3.5f}));
    FreeTORV(&s);
}

TEST(ParallelRays, NeighbourAtExactlyRAddsNothingAndBordersDoNotWrap) {
    RaySolid rs;
    rs.rays[0][4] = {{-1, 0, 1.0f}, {1, 0, 2.0f}};  // ray (0, 1)
    TORVcudaSolid s = rs.upload();
    for (bool normals : {true, false}) {
        Pass p(rs.res, normals);
        inRays(s, 0, 1.0f, p.a);
        parallel(s, 0, 1.0f, p.a, p.b);
        EXPECT_EQ(readRay(p.b, 5).size(), 0u);  // (1, 1): lateral distance exactly r
        EXPECT_EQ(readRay(p.b, 0).size(), 0u);  // (0, 0): likewise
        EXPECT_EQ(readRay(p.b, 4).size(), 2u);  // its own ray keeps its span
        // r = 1.5 reaches (1, 1) and the diagonals, but never (3, 0), which a
        // wrapped column (3 + 1 = column 0 of row 1) would reach.
        inRays(s, 0, 1.5f, p.a);
        parallel(s, 0, 1.5f, p.a, p.b);
        EXPECT_EQ(readRay(p.b, 5).size(), 2u);
        EXPECT_EQ(readRay(p.b, 1).size(), 4u);  // diagonal: touching chords [0.5, 1.5], [1.5, 2.5]
        EXPECT_EQ(readRay(p.b, 3).size(), 0u);
        EXPECT_EQ(readRay(p.b, 7).size(), 0u);  // (3, 1): three columns away
    }
    FreeTORV(&s);
}

// ---- limits ----------------------------------------------------------------

TEST(IntervalBufferLimits, AFullBufferRefusesBlocksAndARedoWithTheNeededSizeFits) {
    RaySolid rs;
    for (int ray = 0; ray < 16; ++ray) rs.rays[2][ray] = {{0, 0, -1.0f}, {0, 0, 2.0f}, {0, 0, -4.0f}, {0, 0, 5.0f}};
    TORVcudaSolid s = rs.upload();
    Pass p(rs.res, true, 10);  // room for one ray of 8 chord ends
    inRays(s, 2, 0.25f, p.a);
    PassReport rep = inspectPass(p.a, 2);
    EXPECT_TRUE(rep.overflowed());
    EXPECT_EQ(rep.slotsNeeded, 128u);
    EXPECT_EQ(rep.raysRefused, 15u);
    EXPECT_FALSE(growForRedo(p.a, rep, 32));  // more than allowed: refused with a message
    ASSERT_TRUE(growForRedo(p.a, rep, 1u << 20));
    EXPECT_EQ(p.a.capacity, 128u);
    inRays(s, 2, 0.25f, p.a);
    rep = inspectPass(p.a, 2);
    EXPECT_FALSE(rep.overflowed());
    for (int ray = 0; ray < 16; ++ray)
        EXPECT_EQ(depths(readRay(p.a, ray)),
                  (std::vector<float>{-0.75f, 1.25f, -1.75f, 2.25f, -3.75f, 4.25f, -4.75f, 5.25f}));
    FreeTORV(&s);
}

TEST(IntervalBufferLimits, ListsLongerThanThePerThreadArraysAreRedoneWhole) {
    RaySolid rs;
    rs.res = 2;
    List many;
    for (int i = 0; i < 300; ++i) many.push_back({0, 0, i % 2 ? float(i) : -float(i)});
    rs.rays[2][0] = many;  // 300 samples, 1 apart: 300 chords that stay apart
    rs.rays[2][1] = {{0, 0, -0.5f}, {0, 0, 0.75f}};
    TORVcudaSolid s = rs.upload();
    Pass p(rs.res);
    inRays(s, 2, 0.1f, p.a);
    PassReport rep = inspectPass(p.a, 2);
    EXPECT_EQ(rep.raysCut, 0u);
    const List l = readRay(p.a, 0);
    ASSERT_EQ(l.size(), 600u);
    EXPECT_TRUE(sortedEven(l));
    EXPECT_FLOAT_EQ(std::fabs(l.back().depth), 299.1f);
    // The parallel pass adds ray 1's two chords (half-length sqrt(r^2 - 1))
    // in the gap after the first chord of ray 0's long list.
    parallel(s, 2, 1.0f + 1e-3f, p.a, p.b);
    rep = inspectPass(p.b, 2);
    EXPECT_EQ(rep.raysCut, 0u);
    const List l2 = readRay(p.b, 0);
    EXPECT_TRUE(sortedEven(l2));
    ASSERT_EQ(l2.size(), 604u);
    const float h = std::sqrt((1.0f + 1e-3f) * (1.0f + 1e-3f) - 1.0f);
    EXPECT_NEAR(std::fabs(l2[2].depth), 0.5f - h, 1e-5f);
    EXPECT_NEAR(std::fabs(l2[5].depth), 0.75f + h, 1e-5f);
    FreeTORV(&s);
}

// ---- collection ------------------------------------------------------------

TEST(CollectResult, GathersRaysInRayOrderWithPrefixSums) {
    RaySolid rs;
    rs.rays[0][9] = {{-1, 0, 1.0f}, {1, 0, 2.0f}};
    rs.rays[0][2] = {{-1, 0, 1.0f}, {1, 0, 3.0f}, {-1, 0, 6.0f}, {1, 0, 7.0f}};
    TORVcudaSolid s = rs.upload();
    for (bool normals : {true, false}) {
        Pass p(rs.res, normals);
        inRays(s, 0, 0.75f, p.a);
        TORVcudaSolid dst{};
        mallocTORV(&dst, rs.res);
        uint32_t* scratch = dev::allocArray<uint32_t>(rayCount(rs.res) + 1);
        collectResult(p.a, dst, 0, scratch);
        dev::deviceFree(scratch);
        auto h = torvtest::download(dst);
        EXPECT_EQ(dst.sampleNum[0], 8);
        EXPECT_EQ(h.index[0][2], 0u);
        EXPECT_EQ(h.index[0][3], 6u);
        EXPECT_EQ(h.index[0][9], 6u);
        EXPECT_EQ(h.index[0][10], 8u);
        EXPECT_EQ(h.index[0][16], 8u);
        const float want[8] = {0.25f, 1.75f, 2.25f, 3.75f, 5.25f, 7.75f, 0.25f, 2.75f};
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(std::fabs(h.depth[0][i]), want[i]);
            EXPECT_EQ(h.nx[0][i], i % 2 ? 1.0f : -1.0f);  // both forms give the ray-direction normal
            EXPECT_EQ(h.ny[0][i], 0.0f);
        }
        FreeTORV(&dst);
    }
    FreeTORV(&s);
}

TEST(CollectResult, DepthOnlyZRaysGetSignedDepthsAndEmptyDirectionsNoArrays) {
    RaySolid rs;
    rs.rays[2][0] = {{0, 0, -1.0f}, {0, 0, 2.0f}};
    TORVcudaSolid s = rs.upload();
    Pass p(rs.res, false);
    inRays(s, 2, 0.0f, p.a);
    TORVcudaSolid dst{};
    mallocTORV(&dst, rs.res);
    uint32_t* scratch = dev::allocArray<uint32_t>(rayCount(rs.res) + 1);
    const size_t before = dev::deviceBytesInUse();
    collectResult(p.a, dst, 2, scratch);
    inRays(s, 0, 0.0f, p.b);  // direction 0 holds no samples
    collectResult(p.b, dst, 0, scratch);
    EXPECT_EQ(dst.sampleNum[0], 0);
    EXPECT_EQ(dev::deviceBytesInUse(), before + 3 * 4 * sizeof(float));
    dev::deviceFree(scratch);
    auto h = torvtest::download(dst);
    EXPECT_EQ(h.depth[2], (std::vector<float>{-1, 1, -2, 2}));
    for (unsigned v : h.index[0]) EXPECT_EQ(v, 0u);
    FreeTORV(&dst);
    FreeTORV(&s);
}

// ---- distance to the grid boundary ---------------------------------------

TEST(MinDistanceToGridBoundary, FacesInteriorBeyondAndEmpty) {
    RaySolid faces;  // res 4, w 1: the cube is [0, 3]^3
    faces.rays[0][1 * 4 + 1] = {{-1, 0, 0.0f}, {1, 0, 3.0f}};
    faces.rays[1][1 * 4 + 2] = {{0, -1, 1.0f}, {0, 1, 2.0f}};
    TORVcudaSolid s = faces.upload();
    EXPECT_EQ(s.MinDistanceToGridBoundary(), 0.0f);
    FreeTORV(&s);

    RaySolid inner;
    inner.w = 0.5f;  // L = 1.5
    inner.rays[2][2 * 4 + 1] = {{0, 0, -0.75f}, {0, 0, 1.0f}};  // x = 0.5, y = 1.0: nearest face 0.5 away
    inner.rays[1][2 * 4 + 2] = {{0, 0, -0.9f}, {0, 0, 1.1f}};   // nearest 0.4 (L - 1.1)
    s = inner.upload();
    EXPECT_FLOAT_EQ(s.MinDistanceToGridBoundary(), 0.4f);
    FreeTORV(&s);

    RaySolid beyond;
    beyond.rays[2][5] = {{0, 0, -1.0f}, {0, 0, 3.5f}};
    s = beyond.upload();
    EXPECT_FLOAT_EQ(s.MinDistanceToGridBoundary(), -0.5f);
    FreeTORV(&s);

    RaySolid none;
    none.w = 0.25f;
    s = none.upload();
    EXPECT_EQ(s.MinDistanceToGridBoundary(), 1.0f);  // res * w
    FreeTORV(&s);
}

}  // namespace

// ---- perpendicular rays ----------------------------------------------------

namespace {

void perpendicular(const TORVcudaSolid& src, int d, int s, float r, const IntervalBuffer& in, IntervalBuffer& out) {
    resetIntervalBuffer(out);
    const int p = (d + s) % 3;
    PerpendicularSampleMap map =
        buildPerpendicularSampleMap(src.sampleDepthArray[p], src.indexArray[p], short(s), src.res, src.gridWidth, r);
    launchWithRetries(krTORVOffsetting_ByPerpendicularRays{src.sampleDepthArray[p], src.indexArray[p], short(s),
                                                           listsIn(in), short(d), src.res, src.gridWidth, r, 0.0f,
                                                           listsOut(out), map},
                      out, [&](const auto& k) { dev::launchInChunks(k, 0, int(rayCount(src.res)), 8192, nullptr, true); });
    freePerpendicularSampleMap(map);
}

// Direction 0 rays (along x) at (y, z) = (c, k); family 1 (along y) ray t*res + u
// crosses them at x = t with z = u; family 2 (along z) ray u*res + t at x = t, y = u.
TEST(PerpendicularRays, BallAroundAPerpendicularSampleGivesItsChordAndNormals) {
    RaySolid rs;
    rs.res = 6;
    rs.rays[1][3 * 6 + 1] = {{0, -1, -2.5f}, {0, 1, 4.0f}};  // t = 3, z = 1: samples at y = 2.5, 4
    rs.rays[2][2 * 6 + 4] = {{0, 0, -1.0f}, {0, 0, 4.5f}};   // t = 4, y = 2: samples at z = 1, 4.5
    TORVcudaSolid s = rs.upload();
    Pass p(rs.res);
    const int ray = 1 * 6 + 2;  // c = 2 (y), k = 1 (z)
    {
        perpendicular(s, 0, 1, 1.0f, p.a, p.b);  // empty input: only the ball at (3, 2.5, 1)
        const List l = readRay(p.b, ray);
        const float h = std::sqrt(1.0f - 0.25f);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_FLOAT_EQ(std::fabs(l[0].depth), 3.0f - h);
        EXPECT_FLOAT_EQ(std::fabs(l[1].depth), 3.0f + h);
        EXPECT_FLOAT_EQ(l[0].nx, -h);  // r = 1: the normal is the offset from the centre
        EXPECT_FLOAT_EQ(l[1].nx, h);
        EXPECT_FLOAT_EQ(l[0].ny, -0.5f);  // the ray lies 0.5 below the centre in y
        EXPECT_EQ(readRay(p.b, 1 * 6 + 4).size(), 2u);  // y = 4: exactly the same ball, a = 0
        EXPECT_EQ(readRay(p.b, 1 * 6 + 1).size(), 0u);  // y = 1: 1.5 away
    }
    {
        perpendicular(s, 0, 2, 1.0f, p.a, p.b);  // the ball at (4, 2, 1) is on the ray itself
        const List l = readRay(p.b, ray);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_FLOAT_EQ(std::fabs(l[0].depth), 3.0f);
        EXPECT_FLOAT_EQ(std::fabs(l[1].depth), 5.0f);
        EXPECT_FLOAT_EQ(l[0].nx, -1.0f);
        EXPECT_EQ(readRay(p.b, 2 * 6 + 2).size(), 0u);  // z = 2: exactly r from the ball at z = 1
    }
    FreeTORV(&s);
}

TEST(PerpendicularRays, ZeroOffsetCopiesTheListsAndBordersDoNotWrap) {
    RaySolid rs;
    rs.res = 5;
    rs.rays[0][7] = {{-1, 0, -1.0f}, {1, 0, 3.0f}};
    // Family 1 ray (t = 1, u = 4): z = 4, two samples at y = 0. A current ray of
    // row 0 would see it as u = -1 at t = 2 if rows wrapped.
    rs.rays[1][1 * 5 + 4] = {{0, -1, -0.0f}, {0, 1, 0.5f}};
    TORVcudaSolid s = rs.upload();
    Pass p(rs.res);
    inRays(s, 0, 0.0f, p.a);
    perpendicular(s, 0, 1, 0.0f, p.a, p.b);
    EXPECT_EQ(depths(readRay(p.b, 7)), (std::vector<float>{-1, 1, -3, 3}));
    for (int ray = 0; ray < 25; ++ray)
        if (ray != 7) EXPECT_EQ(readRay(p.b, ray).size(), 0u);
    resetIntervalBuffer(p.a);
    perpendicular(s, 0, 1, 1.5f, p.a, p.b);
    for (int c = 0; c < 5; ++c) EXPECT_EQ(readRay(p.b, c).size(), 0u) << "row 0, column " << c;
    EXPECT_EQ(readRay(p.b, 3 * 5 + 0).size(), 2u);  // z = 3 is within reach of z = 4
    FreeTORV(&s);
}

TEST(PerpendicularRays, ChordsNearTheFirstPlaneAreClippedAndListsStaySorted) {
    RaySolid rs;
    rs.res = 4;
    rs.w = 0.5f;
    rs.rays[2][0 * 4 + 0] = {{0, 0, -0.25f}, {0, 0, 1.0f}};  // family 2 ray at x = 0, y = 0
    rs.rays[2][1 * 4 + 1] = {{0, 0, -0.25f}, {0, 0, 1.0f}};  // x = 0.5, y = 0.5
    TORVcudaSolid s = rs.upload();
    Pass p(rs.res);
    perpendicular(s, 0, 2, 0.8f, p.a, p.b);  // d = 0: crossings at x = t * 0.5
    bool any = false;
    for (int ray = 0; ray < 16; ++ray) {
        const List l = readRay(p.b, ray);
        EXPECT_TRUE(sortedEven(l)) << "ray " << ray;
        for (size_t i = 0; i < l.size(); i += 2) EXPECT_LT(std::fabs(l[i].depth), std::fabs(l[i + 1].depth));
        if (!l.empty() && l[0].depth == 0.0f) any = true;
    }
    EXPECT_TRUE(any);  // the chord around x = 0 starts at the plane
    FreeTORV(&s);
}

}  // namespace

namespace {

constexpr int kPlainCap = 1 << 16;  // the plain passes' lists

// The perpendicular pass as written out plainly: every tested position, every
// perpendicular ray beside it, every sample, each chord merged as it comes.
List plainPerpendicular(const torvtest::HostSolid& h, int d, int s, float r, const List& input, int ray) {
    const int res = h.res, p = (d + s) % 3;
    const float w = h.gridWidth, R = std::fabs(r), r2 = R * R;
    const int K = int(std::ceil(R / w)), c = ray % res, k = ray / res;
    std::vector<float> depthV(kPlainCap), nxV(kPlainCap), nyV(kPlainCap);
    float *depth = depthV.data(), *nx = nxV.data(), *ny = nyV.data();
    int m = int(input.size());
    for (int i = 0; i < m; ++i) depth[i] = input[i].depth, nx[i] = input[i].nx, ny[i] = input[i].ny;
    std::vector<int> T = {0};
    for (int i = 0; i + 1 < m; i += 2) {
        const int lo = int(std::ceil((std::fabs(depth[i]) + R) / w)) + 1;
        const int hi = int(std::floor((std::fabs(depth[i + 1]) - R) / w)) - 1;
        if (hi > lo) T.push_back(lo), T.push_back(hi);
    }
    T.push_back(res - 1);
    for (size_t iv = 0; iv + 1 < T.size(); iv += 2)
        for (int t = T[iv]; t <= std::min(T[iv + 1], res - 1); ++t)
            for (int u = (s == 1 ? k : c) - K; u <= (s == 1 ? k : c) + K; ++u) {
                if (u < 0 || u >= res) continue;
                const int pr = s == 1 ? t * res + u : u * res + t;
                const float g = float((s == 1 ? k : c) - u) * w;
                for (unsigned j = h.index[p][pr]; j < h.index[p][pr + 1]; ++j) {
                    const float a = float(s == 1 ? c : k) * w - std::fabs(h.depth[p][j]);
                    const float q = (r2 - a * a) - g * g;
                    if (q <= 0.0f) continue;
                    const float hh = std::sqrt(q);
                    float n1[3], n2[3];
                    n1[d] = -hh / R, n2[d] = hh / R;
                    n1[(d + 1) % 3] = n2[(d + 1) % 3] = (s == 1 ? a : g) / R;
                    n1[(d + 2) % 3] = n2[(d + 2) % 3] = (s == 1 ? g : a) / R;
                    const float e1 = std::max(float(t) * w - hh, 0.0f), e2 = float(t) * w + hh;
                    UnionInsertSpan(depth, nx, ny, m, kPlainCap, n1[0], n1[1], n1[2] < 0 ? -e1 : e1, n2[0], n2[1],
                                    n2[2] < 0 ? -e2 : e2);
                }
            }
    List out(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) out[size_t(i)] = {nx[i], ny[i], depth[i]};
    return out;
}

// The parallel pass as written out plainly: every window pair, every sample,
// each chord merged as it comes with its normals.
List plainParallel(const torvtest::HostSolid& h, int d, float r, const std::vector<int>& win, const List& input,
                   int ray) {
    const int res = h.res, c = ray % res, k = ray / res;
    const float w = h.gridWidth, R = std::fabs(r);
    std::vector<float> depthV(kPlainCap), nxV(kPlainCap), nyV(kPlainCap);
    float *depth = depthV.data(), *nx = nxV.data(), *ny = nyV.data();
    int m = int(input.size());
    for (int i = 0; i < m; ++i) depth[i] = input[i].depth, nx[i] = input[i].nx, ny[i] = input[i].ny;
    for (size_t i = 0; i + 1 < win.size(); i += 2) {
        const int dx = win[i], dy = win[i + 1];
        if (c + dx < 0 || c + dx >= res || k + dy < 0 || k + dy >= res) continue;
        const float a = float(dx) * w, b = float(dy) * w, q = r * r - a * a - b * b;
        if (q <= 0.0f) continue;
        const float hh = std::sqrt(q);
        float n1[3], n2[3];
        n1[d] = -hh / R, n1[(d + 1) % 3] = -a / R, n1[(d + 2) % 3] = -b / R;
        n2[d] = hh / R, n2[(d + 1) % 3] = n1[(d + 1) % 3], n2[(d + 2) % 3] = n1[(d + 2) % 3];
        const int nb = (k + dy) * res + c + dx;
        for (unsigned j = h.index[d][nb]; j < h.index[d][nb + 1]; ++j) {
            const float p = std::fabs(h.depth[d][j]);
            const float e1 = std::max(p - hh, 0.0f), e2 = p + hh;
            UnionInsertSpan(depth, nx, ny, m, kPlainCap, n1[0], n1[1], n1[2] < 0 ? -e1 : e1, n2[0], n2[1],
                            n2[2] < 0 ? -e2 : e2);
        }
    }
    List out(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) out[size_t(i)] = {nx[i], ny[i], depth[i]};
    return out;
}

// The passes skip rows, positions and chords that cannot change a list: they
// give the plain passes' lists, sample for sample.
TEST(ParallelAndPerpendicularRays, SkippingGivesThePlainPassesListsExactly) {
    torvtest::Mesh mesh = torvtest::torus(0.6f, 0.25f, 48, 24);
    mesh.append(torvtest::sphere(0.5f, 0.3f, 0.2f, 0.35f, 3));
    mesh.append(torvtest::box(-1.05f, -1.05f, -1.05f, -0.5f, -0.4f, -0.7f));  // flat faces: equal chords
    MeshRecord rec = torvtest::toRecord(mesh);
    TORVcudaSolid s{};
    BoundingBox box{-1.2f, 1.2f, -1.2f, 1.2f, -1.2f, 1.2f};
    testing::internal::CaptureStdout();
    ASSERT_EQ(TORVSampling(&rec, &s, &box, 40), 1);
    testing::internal::GetCapturedStdout();
    torvtest::freeRecord(rec);
    const torvtest::HostSolid h = torvtest::download(s);
    for (float cells : {0.7f, 2.3f, 6.0f, 9.5f}) {
        const float r = cells * s.gridWidth;
        Pass p(s.res, true, 1u << 20), plain(s.res, false, 1u << 20);
        for (int d = 0; d < 3; ++d)
            for (int side = 1; side <= 2; ++side) {
                inRays(s, d, r, p.a);
                // Neighbours told empty by their index entries (side 1) or by the occupancy bits (side 2).
                parallel(s, d, r, p.a, p.b, side == 2);
                {
                    inRays(s, d, r, plain.a);
                    parallel(s, d, r, plain.a, plain.b, side == 2);
                    const std::vector<int> win = buildParallelRayWindow(r, s.gridWidth);
                    for (int ray = 0; ray < s.res * s.res; ++ray) {
                        const List x = readRay(p.b, ray), y = plainParallel(h, d, r, win, readRay(p.a, ray), ray);
                        const List z = readRay(plain.b, ray);
                        ASSERT_EQ(x.size(), y.size()) << "parallel, r " << cells << " d " << d << " ray " << ray;
                        ASSERT_EQ(z.size(), y.size()) << "depth only, r " << cells << " d " << d << " ray " << ray;
                        for (size_t i = 0; i < x.size(); ++i) {
                            ASSERT_EQ(x[i].depth, y[i].depth) << "parallel, r " << cells << " d " << d;
                            ASSERT_EQ(x[i].nx, y[i].nx) << "parallel, r " << cells << " d " << d;
                            ASSERT_EQ(x[i].ny, y[i].ny) << "parallel, r " << cells << " d " << d;
                            ASSERT_EQ(z[i].depth, std::fabs(y[i].depth)) << "depth only, r " << cells << " d " << d;
                        }
                    }
                }
                perpendicular(s, d, side, r, p.b, p.a);
                int rays = 0;
                for (int ray = 0; ray < s.res * s.res; ++ray) {
                    const List x = readRay(p.a, ray), y = plainPerpendicular(h, d, side, r, readRay(p.b, ray), ray);
                    ASSERT_EQ(x.size(), y.size()) << "r " << cells << " d " << d << " s " << side << " ray " << ray;
                    for (size_t i = 0; i < x.size(); ++i) {
                        ASSERT_EQ(x[i].depth, y[i].depth) << "r " << cells << " d " << d << " ray " << ray;
                        ASSERT_EQ(x[i].nx, y[i].nx) << "r " << cells << " d " << d << " ray " << ray;
                        ASSERT_EQ(x[i].ny, y[i].ny) << "r " << cells << " d " << d << " ray " << ray;
                    }
                    rays += !x.empty();
                }
                EXPECT_GT(rays, 100);
            }
    }
    FreeTORV(&s);
}

}  // namespace
