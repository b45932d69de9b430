// The hashing calls on sampled meshes: against the ray-test call, and after
// contouring against geometry computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/meshes.h"
#include "device/device.h"
#include "offset/offset_call.h"
#include "offset_hash/offset_hash_call.h"
#include "torv/torv.h"

using torvtest::HostSolid;
using torvtest::Mesh;

namespace {

// Samples meshes, read from shared files or generated, into ray solids and offsets them by spatial
// hashing. Two tests download the results and compare them ray by ray, with the ray-test call or
// between two settings. The others contour the result back into a mesh and measure its volume,
// vertices or distance to another mesh. Tests that read shared files are skipped when a file
// cannot be loaded. Each run samples its own input and releases both records once the result has
// been downloaded or contoured.
constexpr double kPi = 3.14159265358979323846;

// The caller chooses the number of rays and reads the resulting spacing from gridWidth, which
// turns offsets given in cells into lengths.
TORVcudaSolid sampled(const Mesh& m, int res) { return torvtest::sampledSolid(m, BoundingBox{0, 0, 0, 0, 0, 0}, res); }

// Returns false both for a file that is not there and for one that fails to import, and leaves m
// untouched in either case. The record is turned into a Mesh before it is freed.
bool readMesh(const std::string& name, Mesh& m) {
    const std::string path = torvtest::meshDir() + "/" + name + ".stl";
    if (!std::ifstream(path).good()) return false;
    MeshRecord rec{};
    if (ImportSTLFile(path.c_str(), &rec) <= 0) return false;
    m = torvtest::fromRecord(rec);
    torvtest::freeRecord(rec);
    return true;
}

Mesh contour(const TORVcudaSolid& s) { return torvtest::contouredMesh(s, 0); }

enum class Call { Ray, WithoutNormal, SuccessiveWithout, SuccessiveWith };
const char* name(Call c) {
    switch (c) {
        case Call::Ray: return "ray tests";
        case Call::WithoutNormal: return "without normal";
        case Call::SuccessiveWithout: return "successive";
        default: return "successive, normals";
    }
}
// Keeps the printed output of the calls out of the test log. GoogleTest allows one capture of
// stdout at a time, so a caller must not have its own capture open.
bool offsetBy(Call c, TORVcudaSolid* in, TORVcudaSolid* out, float x) {
    testing::internal::CaptureStdout();
    bool ok = false;
    switch (c) {
        case Call::Ray: ok = TORVOffsetting(in, out, x); break;
        case Call::WithoutNormal: ok = TORVOffsettingWithoutNormal(in, out, x, 1); break;
        case Call::SuccessiveWithout: ok = TORVSuccessiveOffsettingBySpatialHashing(in, out, x, 0); break;
        case Call::SuccessiveWith: ok = TORVSuccessiveOffsettingBySpatialHashing(in, out, x, 1); break;
    }
    testing::internal::GetCapturedStdout();
    return ok;
}

TEST(HashOffsetMeshes, SameSpansAsTheRayTestCallOnEveryRay) {
    Mesh m;
    if (!readMesh("knot1", m)) GTEST_SKIP() << "shared meshes not found";
    // -4.5: the knot's tube is thinner than 9 cells, so most shrinking rays are
    // wholly covered early and pass over the rest of their window.
    for (float cells : {2.5f, -1.5f, -4.5f}) {
        // Entry 0 holds the result of the ray tests and entry 1 that of the hashing call.
        HostSolid h[2];
        for (int k = 0; k < 2; ++k) {
            TORVcudaSolid in = sampled(m, 40), out{};
            const float x = cells * in.gridWidth;
            // The ray call with plain balls: the depth-only call has no
            // tangent discs to offset.
            torv::offset::OffsetOptions balls;
            balls.discSpacings = 0.0f;
            ASSERT_TRUE(k ? offsetBy(Call::WithoutNormal, &in, &out, x)
                          : torv::offset::offsetByRayTests(&in, &out, x, balls, nullptr));
            h[k] = torvtest::download(out);
            FreeTORV(&in);
            FreeTORV(&out);
        }
        ASSERT_EQ(h[0].res, h[1].res);
        // One ten-thousandth of the grid's side: with 40 rays that is 0.004 of a cell.
        const float tol = 1e-4f * h[0].gridWidth * h[0].res;
        for (int d = 0; d < 3; ++d) {
            ASSERT_EQ(h[0].index[d].size(), h[1].index[d].size());
            int differing = 0;
            for (size_t k = 0; k + 1 < h[0].index[d].size(); ++k) {
                // The index array holds running totals, so the samples of ray k start at entry k
                // and end before entry k + 1. Entries 7 and 9 would mean two samples, at positions
                // 7 and 8. The array is therefore one longer than the number of rays.
                const unsigned a0 = h[0].index[d][k], n0 = h[0].index[d][k + 1] - a0;
                const unsigned a1 = h[1].index[d][k], n1 = h[1].index[d][k + 1] - a1;
                bool same = n0 == n1;
                // Depths are compared by magnitude because only positions have to agree. The
                // signed depth also serves to decode normals, which the depth-only call does not
                // compute.
                for (unsigned j = 0; same && j < n0; ++j)
                    same = std::fabs(std::fabs(h[0].depth[d][a0 + j]) - std::fabs(h[1].depth[d][a1 + j])) <= tol;
                // Differing rays are all counted, but only the first three of a direction are
                // reported one by one.
                if (!same && differing++ < 3) ADD_FAILURE() << cells << " cells: d " << d << " ray " << k;
            }
            EXPECT_EQ(differing, 0) << cells << " cells, d " << d;
        }
    }
}

TEST(HashOffsetMeshes, ShrinkingShellsHoldingTheOutsideGiveTheSameSolid) {
    // The shells of shrinking offsets also hold the solid's outside, and rays
    // they cover wholly skip their windows; the solid left must be the one
    // the plain shell gives, sample for sample, normals included.
    struct Case {
        const char* mesh;
        float cells;
    };
    const Case cases[] = {{"knot1", -1.5f}, {"knot1", -4.5f}, {"cow", -3.0f}, {"fandisk", -6.0f}};
    for (const Case& c : cases) {
        Mesh m;
        if (!readMesh(c.mesh, m)) GTEST_SKIP() << "shared meshes not found";
        // Call 0 is the ray-test offset, call 1 hashing without normals and call 2 hashing with
        // normals.
        for (int call = 0; call < 3; ++call) {
            HostSolid h[2];
            for (int seeded = 0; seeded < 2; ++seeded) {
                TORVcudaSolid in = sampled(m, 64), out{};
                const float x = c.cells * in.gridWidth;
                testing::internal::CaptureStdout();
                bool ok;
                if (call == 0) {
                    torv::offset::OffsetOptions o;
                    o.seedOutside = seeded != 0;
                    ok = torv::offset::offsetByRayTests(&in, &out, x, o, nullptr);
                } else if (call == 1) {
                    // The two capacities come before the seeding flag in the argument list, so
                    // they have to be written out to reach it.
                    ok = torv::offsetBySpatialHashing<false>(&in, &out, x, 1, nullptr, 16777216u, 0x7fffffffu, seeded);
                } else {
                    ok = torv::offsetBySpatialHashing<true>(&in, &out, x, 1, nullptr, 16777216u, 0x7fffffffu, seeded);
                }
                testing::internal::GetCapturedStdout();
                ASSERT_TRUE(ok);
                h[seeded] = torvtest::download(out);
                FreeTORV(&in);
                FreeTORV(&out);
            }
            SCOPED_TRACE(std::string(c.mesh) + " " + std::to_string(c.cells) + " cells, call " + std::to_string(call));
            size_t samples = 0;
            for (int d = 0; d < 3; ++d) {
                // Equality is exact here, since seeding may save work but must not move, add or
                // drop a sample.
                EXPECT_EQ(h[0].index[d], h[1].index[d]) << "d " << d;
                EXPECT_EQ(h[0].depth[d], h[1].depth[d]) << "d " << d;
                EXPECT_EQ(h[0].nx[d], h[1].nx[d]) << "d " << d;
                EXPECT_EQ(h[0].ny[d], h[1].ny[d]) << "d " << d;
                samples += h[0].depth[d].size();
            }
            // Two empty solids would also be equal; the count over the three directions rules that
            // out.
            EXPECT_GT(samples, 200u);
        }
    }
}

TEST(HashOffsetMeshes, SuccessiveTwelveCellsMatchesOneOffsetWithinACell) {
    const Mesh torus = torvtest::torus(1.0f, 0.45f);
    Mesh result[2];
    float w = 0;
    for (int k = 0; k < 2; ++k) {
        TORVcudaSolid in = sampled(torus, 36), out{};
        w = in.gridWidth;
        // Run 0 makes the offset of 12 cells in one go and run 1 in successive steps, both on the
        // same torus and spacing.
        ASSERT_TRUE(offsetBy(k ? Call::SuccessiveWithout : Call::WithoutNormal, &in, &out, 12 * w));
        result[k] = contour(out);
        FreeTORV(&in);
        FreeTORV(&out);
    }
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(torvtest::isClosedAndOriented(result[k]));
    for (int k = 0; k < 2; ++k) {
        // Distances are taken from each mesh to the other, since a part present in only one of
        // them would go unnoticed when measuring from the other alone.
        std::vector<double> dist = torvtest::surfaceDistances(result[k], result[1 - k], w);
        EXPECT_LE(torvtest::percentile(dist, 0.99), w) << k;
        EXPECT_LE(*std::max_element(dist.begin(), dist.end()), 1.5 * w) << k;  // contouring's own corners
    }
}

TEST(HashOffsetMeshes, GrownCubeHasTheRoundedCubesVolume) {
    const double a = 1.0, r = 0.3;
    const Mesh cube = torvtest::box(0, 0, 0, float(a), float(a), float(a));
    // For a = 1 and r = 0.3 this is 1 + 1.8 + 0.848 + 0.113 = 3.761, so the volume may be off by
    // about 0.113.
    const double expect = a * a * a + 6 * a * a * r + 3 * kPi * a * r * r + 4.0 / 3.0 * kPi * r * r * r;
    for (Call c : {Call::WithoutNormal, Call::SuccessiveWithout, Call::SuccessiveWith}) {
        TORVcudaSolid in = sampled(cube, 48), out{};
        const double w = in.gridWidth;
        ASSERT_TRUE(offsetBy(c, &in, &out, float(r))) << name(c);
        const Mesh m = contour(out);
        ASSERT_TRUE(torvtest::isClosedAndOriented(m)) << name(c);
        EXPECT_NEAR(torvtest::signedVolume(m), expect, 0.03 * expect) << name(c);
        // Every vertex at distance r from the cube, within about a cell.
        double worst = 0;
        for (size_t i = 0; i < m.vertices(); ++i) {
            double out2 = 0;
            for (int k = 0; k < 3; ++k) {
                // The excess over the cube's interval on one axis, zero within it. A vertex at
                // (1.2, 1.2, 0.5) has excesses 0.2, 0.2 and 0, so its distance is 0.283 and it is
                // 0.017 off. A vertex inside the cube has distance 0 and counts as 0.3 off.
                const double x = m.v[3 * i + k], e = std::max({-x, x - a, 0.0});
                out2 += e * e;
            }
            worst = std::max(worst, std::fabs(std::sqrt(out2) - r));
        }
        // Without normals the contour fits its vertices to planes across the
        // ray axes, which on the rounded edges costs up to half a cell more.
        EXPECT_LE(worst, (c == Call::SuccessiveWith ? 1.25 : 1.75) * w) << name(c);
        FreeTORV(&in);
        FreeTORV(&out);
    }
}

TEST(HashOffsetMeshes, ShrunkSphereHasRadiusRMinusR) {
    const double R = 1.0, r = 0.35;
    const Mesh ball = torvtest::sphere(0, 0, 0, float(R), 5);
    for (Call c : {Call::WithoutNormal, Call::SuccessiveWithout, Call::SuccessiveWith}) {
        TORVcudaSolid in = sampled(ball, 48), out{};
        const double w = in.gridWidth;
        ASSERT_TRUE(offsetBy(c, &in, &out, float(-r))) << name(c);
        const Mesh m = contour(out);
        // The signed volume below has a meaning only for a closed mesh with consistent
        // orientation, so this is checked first.
        ASSERT_TRUE(torvtest::isClosedAndOriented(m)) << name(c);
        for (size_t i = 0; i < m.vertices(); ++i) {
            // The sphere is centred at the origin, so a vertex's length is its radius, which
            // should be 0.65 within one cell.
            const double l = std::sqrt(m.v[3 * i] * m.v[3 * i] + m.v[3 * i + 1] * m.v[3 * i + 1] +
                                       m.v[3 * i + 2] * m.v[3 * i + 2]);
            ASSERT_NEAR(l, R - r, w) << name(c) << " vertex " << i;
        }
        // For a radius of 0.65 this is about 1.150, which allows a deviation of about 0.035.
        const double expect = 4.0 / 3.0 * kPi * (R - r) * (R - r) * (R - r);
        EXPECT_NEAR(torvtest::signedVolume(m), expect, 0.03 * expect) << name(c);
        FreeTORV(&in);
        FreeTORV(&out);
    }
}

}  // namespace
