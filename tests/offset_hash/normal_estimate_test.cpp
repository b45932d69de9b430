// Normals fitted to the sample positions, checked against shapes whose normals
// are known in closed form, and the contoured offsets they are meant for.
#include <gtest/gtest.h>

#include <cmath>

#include "hash_fixtures.h"
#include "solid/normal_estimate.h"

using namespace hashtest;
using torvtest::HostSolid;

namespace {

const float kOrigin[3] = {0.0f, 0.0f, 0.0f};

// The exact solid with every normal wiped and every depth stored positive, so
// that only the positions can inform the estimate.
TORVcudaSolid positionsOnly(const RaySolid& exact) {
    HostSolid h = exact.host();
    for (int d = 0; d < 3; ++d)
        for (size_t k = 0; k < h.depth[d].size(); ++k) h.nx[d][k] = h.ny[d][k] = 0, h.depth[d][k] = std::fabs(h.depth[d][k]);
    TORVcudaSolid s{};
    torvtest::upload(h, s);
    return s;
}

std::array<double, 3> normalOf(const HostSolid& h, int d, size_t k) {
    return {h.nx[d][k], h.ny[d][k], torv::decodeNz(h.nx[d][k], h.ny[d][k], h.depth[d][k])};
}

TEST(NormalEstimate, FittedNormalsMatchTheShapes) {
    struct Case {
        const char* what;
        Shape shape;
        double minCos;  // worst agreement with the exact normal over samples away from edges
    };
    const Case cases[] = {
        {"sphere", sphereShape(8.3, 7.6, 8.1, 6.2), 0.995},
        {"box", boxShape(2.4, 3.3, 2.7, 12.6, 11.5, 13.2), 0.99999},
    };
    for (const Case& c : cases) {
        const RaySolid exact = sampleShape(c.shape, 17, 1.0f, kOrigin);
        const HostSolid want = exact.host();
        TORVcudaSolid s = positionsOnly(exact);
        EXPECT_EQ(torv::estimateNormals(s), 0u) << c.what << ": every sample has neighbours";
        const HostSolid got = torvtest::download(s);
        double worst = 1, worstAll = 1;
        for (int d = 0; d < 3; ++d) {
            ASSERT_EQ(got.index[d], want.index[d]) << c.what;
            const auto pts = samplePoints(got, d);
            for (size_t k = 0; k < want.depth[d].size(); ++k) {
                ASSERT_EQ(std::fabs(got.depth[d][k]), std::fabs(want.depth[d][k])) << c.what << ": depths keep their size";
                const auto a = normalOf(got, d, k), b = normalOf(want, d, k);
                EXPECT_NEAR(a[0] * a[0] + a[1] * a[1] + a[2] * a[2], 1.0, 1e-4) << c.what;
                const double cosine = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
                worstAll = std::min(worstAll, cosine);
                // On the box, samples within the fitting radius of another face see both.
                bool nearEdge = false;
                if (!c.shape.isSphere)
                    for (int ax = 0; ax < 3; ++ax)
                        if (ax != d && std::min(pts[k][ax] - c.shape.lo[ax], c.shape.hi[ax] - pts[k][ax]) <
                                           torv::kNormalFitRadius + 0.01)
                            nearEdge = true;
                if (!nearEdge) worst = std::min(worst, cosine);
            }
        }
        EXPECT_GT(worst, c.minCos) << c.what;
        EXPECT_GT(worstAll, 0.5) << c.what << ": every normal faces out, edges included";
        FreeTORV(&s);
    }
}

TEST(NormalEstimate, ALoneSampleKeepsItsRayDirection) {
    // One ray of direction x with an entering and a leaving sample far apart:
    // no sample has the three neighbours a plane needs.
    RaySolid lone(8, 1.0f);
    lone.add(0, 3, 4, 1.5f).add(0, 3, 4, 6.0f);
    TORVcudaSolid s = lone.upload();
    EXPECT_EQ(torv::estimateNormals(s), 2u);
    const HostSolid h = torvtest::download(s);
    ASSERT_EQ(h.nx[0].size(), 2u);
    EXPECT_EQ(h.nx[0][0], -1.0f);
    EXPECT_EQ(h.nx[0][1], 1.0f);
    EXPECT_EQ(h.ny[0][0], 0.0f);
    EXPECT_EQ(std::fabs(h.depth[0][0]), 1.5f);
    EXPECT_EQ(std::fabs(h.depth[0][1]), 6.0f);
    FreeTORV(&s);
}

TEST(NormalEstimate, BadRecordsAreRefusedAndEmptyOnesLeftAlone) {
    EXPECT_EQ(TORVEstimateNormals(nullptr), 1);
    TORVcudaSolid none{};
    EXPECT_EQ(TORVEstimateNormals(&none), 1) << "no grid";
    TORVcudaSolid empty{};
    ASSERT_EQ(mallocTORV(&empty, 6), 0);
    empty.gridWidth = 0.5f;
    const size_t base = torv::dev::deviceBytesInUse();
    EXPECT_EQ(TORVEstimateNormals(&empty), 0);
    EXPECT_EQ(torv::dev::deviceBytesInUse(), base);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(empty.sampleNum[d], 0);
    empty.gridWidth = NAN;
    EXPECT_EQ(TORVEstimateNormals(&empty), 1) << "no usable spacing";
    FreeTORV(&empty);
}

TEST(NormalEstimate, ContoursOfOffsetsWithoutNormalsLieOnTheOffsetSurface) {
    // A sphere grown and shrunk without normals: every sample's normal is its
    // ray direction, and the contour vertices fitted to those stray from the
    // offset sphere by most of a cell. With fitted normals they lie on it.
    const double R = 7.3, c[3] = {11.4, 10.8, 11.1};
    const Shape ball = sphereShape(c[0], c[1], c[2], R);
    for (double r : {2.7, -2.2}) {
        const size_t base = torv::dev::deviceBytesInUse();
        TORVcudaSolid in = sampleShape(ball, 23, 1.0f, kOrigin).upload(), out{};
        ASSERT_TRUE(TORVOffsettingWithoutNormal(&in, &out, float(r), 1));
        auto worstError = [&](const TORVcudaSolid& s) {
            const torvtest::Mesh m = torvtest::contouredMesh(s, 0);
            EXPECT_TRUE(torvtest::isClosedAndOriented(torvtest::weld(m))) << "r " << r;
            double worst = 0;
            for (size_t v = 0; v < m.vertices(); ++v) {
                const double dx = m.v[3 * v] - c[0], dy = m.v[3 * v + 1] - c[1], dz = m.v[3 * v + 2] - c[2];
                worst = std::max(worst, std::fabs(std::sqrt(dx * dx + dy * dy + dz * dz) - (R + r)));
            }
            return worst;
        };
        const double before = worstError(out);
        ASSERT_EQ(TORVEstimateNormals(&out), 0);
        const double after = worstError(out);
        EXPECT_LT(after, 0.3) << "r " << r;
        EXPECT_LT(after, 0.6 * before) << "r " << r;
        FreeTORV(&out);
        FreeTORV(&in);
        EXPECT_EQ(torv::dev::deviceBytesInUse(), base) << "the swapped-in arrays belong to the record";
    }
}

}  // namespace
