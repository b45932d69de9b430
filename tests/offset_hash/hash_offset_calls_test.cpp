// The offsetting calls by spatial hashing on solids sampled in closed form.
#include <gtest/gtest.h>

#include <cmath>

#include "hash_fixtures.h"
#include "offset_hash/offset_hash_call.h"
#include "solid/rays.h"

using namespace hashtest;
using torvtest::HostSolid;

namespace {

// Samples boxes and spheres given in closed form on a grid of rays, uploads them, runs the hashing
// offset calls and checks the downloaded results. These are held against exact geometry, against a
// second run with other settings, or against the same offset made step by step. A growing call can
// enlarge the grid of its input record too, so runs that are compared start from newly sampled
// inputs. Results are downloaded before their records are released, and several tests note the
// device byte count first to see that it returns to that value.
const float kOrigin[3] = {0.0f, 0.0f, 0.0f};

// Compares exactly, with no tolerance, so it suits cases where two routes must give the same
// samples in the same order. A differing res ends the comparison at once, because the arrays would
// then belong to different grids.
void expectSameSolid(const HostSolid& a, const HostSolid& b, const char* what) {
    ASSERT_EQ(a.res, b.res) << what;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(a.origin[k], b.origin[k]) << what;
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(a.index[d], b.index[d]) << what << " d " << d;
        EXPECT_EQ(a.depth[d], b.depth[d]) << what << " d " << d;
        EXPECT_EQ(a.nx[d], b.nx[d]) << what << " d " << d;
        EXPECT_EQ(a.ny[d], b.ny[d]) << what << " d " << d;
    }
}

// The three ways to offset by spatial hashing.
enum class Call { WithoutNormal, SuccessiveWithout, SuccessiveWith };
const Call kCalls[] = {Call::WithoutNormal, Call::SuccessiveWithout, Call::SuccessiveWith};
const char* name(Call c) {
    return c == Call::WithoutNormal ? "without normal" : c == Call::SuccessiveWithout ? "successive" : "successive, normals";
}
// The trailing 1 of the first call turns workload balancing on, while the last argument of the
// successive call selects whether normals are computed.
bool offsetBy(Call c, TORVcudaSolid* in, TORVcudaSolid* out, float x) {
    switch (c) {
        case Call::WithoutNormal: return TORVOffsettingWithoutNormal(in, out, x, 1);
        case Call::SuccessiveWithout: return TORVSuccessiveOffsettingBySpatialHashing(in, out, x, 0);
        default: return TORVSuccessiveOffsettingBySpatialHashing(in, out, x, 1);
    }
}

TEST(HashOffsetCall, BalancingTheWorkloadChangesNothing) {
    // The sphere spans 2.1 to 10.5 along x, within rays 0 to 13, and shrinking it by 1.7 still
    // leaves a radius of 2.5, so there are samples to compare for each offset.
    const Shape sh = sphereShape(6.3, 7.1, 6.7, 4.2);
    for (bool normals : {false, true})
        for (float x : {2.6f, -1.7f, 0.0f}) {
            HostSolid res[2];
            // Run 0 is unbalanced and run 1 balanced. Sharing one input would let the first run's
            // enlargement of the grid reach the second.
            for (int balance = 0; balance < 2; ++balance) {
                TORVcudaSolid in = sampleShape(sh, 14, 1.0f, kOrigin).upload(), out{};
                const bool ok = normals ? torv::offsetBySpatialHashing<true>(&in, &out, x, balance)
                                        : TORVOffsettingWithoutNormal(&in, &out, x, balance);
                ASSERT_TRUE(ok);
                res[balance] = torvtest::download(out);
                FreeTORV(&in);
                FreeTORV(&out);
            }
            expectSameSolid(res[0], res[1], normals ? "with normals" : "without normals");
        }
}

TEST(HashOffsetCall, GrownCubeIsTheRoundedCube) {
    // Cube of side a, its faces just outside rays so that samples reach its
    // edges, grown by r = 2.6 cells: the result lies at distance r from the
    // cube and its volume is a^3 + 6a^2 r + 3 pi a r^2 + 4/3 pi r^3. (Rays
    // almost r from a face would only meet the balls of its samples in short
    // disjoint chords; with this r no ray lies there.)
    const double lo = 2.999, hi = 11.001, a = hi - lo, r = 2.6;
    const Shape cube = boxShape(lo, lo, lo, hi, hi, hi);
    // With a = 8.002 and r = 2.6 the four terms are about 512.4, 998.9, 509.8 and 73.6, together
    // about 2094.7.
    const double expect = a * a * a + 6 * a * a * r + 3 * M_PI * a * r * r + 4.0 / 3.0 * M_PI * r * r * r;
    // The same solid seen by the rays: exact chord lengths of the rounded cube.
    auto raySampledVolume = [&](const HostSolid& h, int d) {
        // The first of the two axes across the rays varies fastest in k. For d = 2 they are x and
        // y, so k % res counts along x and k / res along y.
        const int a1 = (d + 1) % 3, a2 = (d + 2) % 3;
        double v = 0;
        for (int k = 0; k < h.res * h.res; ++k) {
            const double p1 = h.origin[a1] + (k % h.res) * double(h.gridWidth);
            const double p2 = h.origin[a2] + (k / h.res) * double(h.gridWidth);
            // How far the ray lies outside the cube's interval on each axis, zero when it is
            // within. Together they give the distance from the ray to the cube, measured across
            // the ray.
            const double e1 = std::max({lo - p1, p1 - hi, 0.0}), e2 = std::max({lo - p2, p2 - hi, 0.0});
            const double l2 = e1 * e1 + e2 * e2;
            // The chord is the cube's side plus a cap at both ends. A ray 1.999 beyond one face
            // has l2 = 3.996, so each cap is sqrt(6.76 - 3.996) = 1.66 and the chord about 11.33.
            if (l2 < r * r) v += a + 2 * std::sqrt(r * r - l2);
        }
        return v * h.gridWidth * h.gridWidth;
    };
    for (Call c : kCalls) {
        TORVcudaSolid in = sampleShape(cube, 18, 1.0f, kOrigin).upload(), out{};
        ASSERT_TRUE(offsetBy(c, &in, &out, float(r))) << name(c);
        HostSolid h = torvtest::download(out);
        // The cube starts about 3 cells from the low side of the grid, less than 1.5 r = 3.9, so
        // 18 rays cannot be enough.
        EXPECT_GT(h.res, 18) << name(c) << ": 1.5 r beyond the boundary distance enlarges the grid";
        EXPECT_EQ(h.res, in.res) << name(c);
        for (int d = 0; d < 3; ++d) {
            // The tight bound compares sums over the same rays, so only the shape of the result
            // matters. The looser bound below also has to absorb the error of summing over rays
            // one cell apart.
            EXPECT_NEAR(rayVolume(h, d), raySampledVolume(h, d), 0.003 * expect) << name(c) << " d " << d;
            EXPECT_NEAR(rayVolume(h, d), expect, 0.03 * expect) << name(c) << " d " << d;
            for (auto& p : samplePoints(h, d)) {
                const double q[3] = {p[0], p[1], p[2]};
                // Over a face, balls centred one cell apart leave dips where the nearest centre is
                // half a cell diagonal away: 2.6 - sqrt(6.76 - 0.5) = 0.098, just within the
                // bound.
                ASSERT_NEAR(cube.distance(q), r, 0.1) << name(c) << " d " << d;
            }
        }
        FreeTORV(&in);
        FreeTORV(&out);
    }
}

TEST(HashOffsetCall, ShrunkSphereHasRadiusRMinusR) {
    const double R = 9.0, r = 3.5;
    const Shape ball = sphereShape(12.2, 11.7, 12.4, R);
    for (Call c : kCalls) {
        TORVcudaSolid in = sampleShape(ball, 25, 1.0f, kOrigin).upload(), out{};
        ASSERT_TRUE(offsetBy(c, &in, &out, float(-r))) << name(c);
        HostSolid h = torvtest::download(out);
        EXPECT_EQ(h.res, 25) << name(c) << ": shrinking never enlarges";
        const Shape inner = sphereShape(12.2, 11.7, 12.4, R - r);
        for (int d = 0; d < 3; ++d) {
            auto pts = samplePoints(h, d);
            // Without a minimum count an empty result would pass, as the loop below would have
            // nothing to check.
            EXPECT_GT(pts.size(), 100u);
            for (auto& p : pts) {
                const double q[3] = {p[0], p[1], p[2]};
                ASSERT_NEAR(inner.distance(q), 0.0, 0.25) << name(c) << " d " << d;
            }
        }
        FreeTORV(&in);
        FreeTORV(&out);
    }
}

TEST(HashOffsetCall, WithNormalsEverySampleCarriesTheNormalOfItsBall) {
    // Every sample of the grown solid ends a chord of a ball of radius r
    // around a source sample: stepping back r along its normal lands on the
    // source sphere. Without normals the samples point along their rays.
    const double c[3] = {7.4, 7.9, 7.2}, R = 3.6, r = 2.5;
    const Shape ball = sphereShape(c[0], c[1], c[2], R);
    for (int withNormal : {1, 0}) {
        TORVcudaSolid in = sampleShape(ball, 16, 1.0f, kOrigin).upload(), out{};
        ASSERT_TRUE(TORVSuccessiveOffsettingBySpatialHashing(&in, &out, float(r), withNormal));
        HostSolid h = torvtest::download(out);
        for (int d = 0; d < 3; ++d) {
            auto pts = samplePoints(h, d);
            // The loop reads points, depths and normals with one index j, which holds only if
            // there is one point for each stored depth.
            ASSERT_EQ(pts.size(), h.depth[d].size());
            for (size_t j = 0; j < pts.size(); ++j) {
                const float nx = h.nx[d][j], ny = h.ny[d][j], dep = h.depth[d][j];
                // Only two components of a normal are stored; the third is recovered from them and
                // the sample's depth.
                const double n[3] = {nx, ny, torv::decodeNz(nx, ny, dep)};
                if (withNormal) {
                    double q[3];
                    for (int k = 0; k < 3; ++k) q[k] = pts[j][k] - r * n[k];
                    ASSERT_NEAR(ball.distance(q), 0.0, 0.01) << "d " << d << " sample " << j;
                } else {
                    // Exact equality is meant here: the component along the ray is 1 or -1 and the
                    // other two are zero.
                    for (int k = 0; k < 3; ++k) ASSERT_EQ(std::fabs(n[k]), k == d ? 1.0 : 0.0) << d;
                }
            }
        }
        FreeTORV(&in);
        FreeTORV(&out);
    }
}

TEST(SuccessiveOffsetting, StepsAreFiveCellsAndTheRemainder) {
    const float w = 0.5f;
    // In cells the cases are 12 = 5 + 5 + 2, a shrink of 4 that fits in one step, and 10 = 5 + 5,
    // which must not end in an extra step of zero. As w is 0.5, these lengths are exact in float.
    struct Case {
        float x;
        std::vector<float> steps;
    } cases[] = {{12 * w, {5 * w, 5 * w, 2 * w}}, {-4 * w, {-4 * w}}, {10 * w, {5 * w, 5 * w}}};
    const Shape ball = sphereShape(5.3, 5.6, 5.1, 3.3);
    for (const Case& c : cases)
        for (int withNormal : {0, 1}) {
            // The call, against the steps made one by one on the enlarged input.
            TORVcudaSolid in = sampleShape(ball, 22, w, kOrigin).upload(), out{};
            ASSERT_TRUE(TORVSuccessiveOffsettingBySpatialHashing(&in, &out, c.x, withNormal));
            HostSolid got = torvtest::download(out);
            FreeTORV(&in);
            FreeTORV(&out);

            TORVcudaSolid cur = sampleShape(ball, 22, w, kOrigin).upload();
            if (c.x > 0) {
                // The grid is enlarged once for the whole offset, before the first step. For x = 6
                // the box runs from -6.25 to 17 on each axis. A different box could change res or
                // origin and fail the exact comparison.
                BoundingBox box{-0.5f * w - c.x, 22 * w + c.x, -0.5f * w - c.x, 22 * w + c.x, -0.5f * w - c.x,
                                22 * w + c.x};
                cur.ExpandToBoundingBox(box);
            }
            for (float s : c.steps) {
                TORVcudaSolid next{};
                ASSERT_TRUE(withNormal ? cur.OffsettingBySpatialHashing(&next, s, 1)
                                       : TORVOffsettingWithoutNormal(&cur, &next, s, 1));
                // The old solid is released once the step has read it. The assignment then hands
                // the arrays of next to cur, so next is not released itself.
                FreeTORV(&cur);
                cur = next;
            }
            expectSameSolid(got, torvtest::download(cur), withNormal ? "with normals" : "without normals");
            FreeTORV(&cur);
        }
}

TEST(SuccessiveOffsetting, ZeroOffsetGivesAnIndependentCopy) {
    const size_t before = torv::dev::deviceBytesInUse();
    TORVcudaSolid in = sampleShape(sphereShape(4.2, 4.4, 4.1, 2.5), 10, 1.0f, kOrigin).upload(), out{};
    const HostSolid h = torvtest::download(in);
    ASSERT_TRUE(TORVSuccessiveOffsettingBySpatialHashing(&in, &out, 0.0f, 1));
    for (int d = 0; d < 3; ++d) {
        // Differing pointers show that the arrays are not shared. The comparison after the input's
        // release then shows that the copy does not depend on them.
        EXPECT_NE(out.indexArray[d], in.indexArray[d]);
        EXPECT_NE(out.sampleDepthArray[d], in.sampleDepthArray[d]);
    }
    expectSameSolid(torvtest::download(out), h, "copy");
    EXPECT_EQ(FreeTORV(&in), 1);
    expectSameSolid(torvtest::download(out), h, "copy after the input was released");
    EXPECT_EQ(FreeTORV(&out), 1);
    EXPECT_EQ(torv::dev::deviceBytesInUse(), before);
}

TEST(HashOffsetCall, PassesThatOverflowTheirBufferAreRedone) {
    const Shape ball = sphereShape(6.3, 7.1, 6.7, 4.2);
    for (bool normals : {false, true})
        for (float x : {2.2f, -1.6f}) {
            HostSolid res[2];
            int redone = 0;
            for (int small = 0; small < 2; ++small) {
                TORVcudaSolid in = sampleShape(ball, 14, 1.0f, kOrigin).upload(), out{};
                torv::HashOffsetPhases ph;
                // The small starting capacity of 64 forces passes to overflow and be repeated,
                // while the large one serves as the reference.
                const uint32_t cap = small ? 64u : 16777216u;
                const bool ok = normals ? torv::offsetBySpatialHashing<true>(&in, &out, x, 1, &ph, cap)
                                        : torv::offsetBySpatialHashing<false>(&in, &out, x, 1, &ph, cap);
                ASSERT_TRUE(ok);
                res[small] = torvtest::download(out);
                if (small) redone = ph.redone;
                FreeTORV(&in);
                FreeTORV(&out);
            }
            EXPECT_GT(redone, 0);
            expectSameSolid(res[0], res[1], "redone with larger buffers");
        }
}

TEST(HashOffsetCall, APassNoBufferCanHoldStopsTheCallCleanly) {
    const size_t before = torv::dev::deviceBytesInUse();
    const Shape ball = sphereShape(6.3, 7.1, 6.7, 4.2);
    for (bool normals : {false, true}) {
        TORVcudaSolid in = sampleShape(ball, 14, 1.0f, kOrigin).upload(), out{};
        const HostSolid source = torvtest::download(in);
        testing::internal::CaptureStdout();
        // The buffers start at 16 and may not grow past 64, too little for this solid, so
        // repeating a pass cannot help and the call has to give up.
        const bool ok = normals ? torv::offsetBySpatialHashing<true>(&in, &out, -1.5f, 1, nullptr, 16, 64)
                                : torv::offsetBySpatialHashing<false>(&in, &out, -1.5f, 1, nullptr, 16, 64);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok);
        EXPECT_NE(said.find("the offset was not computed"), std::string::npos) << said;
        EXPECT_EQ(out.res, 0);                                           // left empty
        expectSameSolid(torvtest::download(in), source, "input kept");  // shrinking never enlarges
        // Releasing a record that holds nothing returns 0, while releasing one with arrays returns
        // 1, as for the input below.
        EXPECT_EQ(FreeTORV(&out), 0);
        EXPECT_EQ(FreeTORV(&in), 1);
    }
    EXPECT_EQ(torv::dev::deviceBytesInUse(), before);
}

TEST(HashOffsetCall, BothRecordsReleaseCleanlyAfterGrowingAndShrinking) {
    const size_t before = torv::dev::deviceBytesInUse();
    for (Call c : kCalls)
        for (float x : {3.0f, -2.0f, 12.0f}) {
            TORVcudaSolid in = sampleShape(sphereShape(6.2, 6.4, 6.1, 4.0), 13, 1.0f, kOrigin).upload(), out{};
            ASSERT_TRUE(offsetBy(c, &in, &out, x));
            FreeTORV(&in);
            FreeTORV(&out);
            EXPECT_EQ(torv::dev::deviceBytesInUse(), before) << name(c) << " " << x;
        }
}

// Growth applies on both sides, so 4 + 2 * 30,000 = 60,004 rays would be needed. The square of
// 46,340 is 2,147,395,600, which still fits a signed 32-bit int; that of 46,341 does not.
TEST(HashOffsetCall, AGrowthBeyondTheLargestGridIsRefused) {
    // Growing 4 rays by 30,000 spacings would need more than 46,340 rays a side.
    for (Call c : kCalls) {
        TORVcudaSolid in = sampleShape(sphereShape(1.6, 1.4, 1.5, 1.2), 4, 1.0f, kOrigin).upload(), out{};
        testing::internal::CaptureStdout();
        EXPECT_FALSE(offsetBy(c, &in, &out, 30000.0f)) << name(c);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("rays per side, more than 46340"), std::string::npos) << name(c) << said;
        EXPECT_EQ(out.res, 0) << name(c);
        // The refusal has to come before the input is enlarged, so the caller keeps the solid as
        // it was.
        EXPECT_EQ(in.res, 4) << name(c);
        FreeTORV(&in);
    }
}

TEST(HashOffsetCall, RecordsWithoutAGridAreRefused) {
    // Neither record was given a solid, so there is nothing to release at the end.
    TORVcudaSolid in{}, out{};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(TORVOffsettingWithoutNormal(&in, &out, 1.0f, 1));
    EXPECT_FALSE(TORVSuccessiveOffsettingBySpatialHashing(&in, &out, 1.0f, 1));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("nothing done"), std::string::npos);
    EXPECT_EQ(out.res, 0);
}

}  // namespace
