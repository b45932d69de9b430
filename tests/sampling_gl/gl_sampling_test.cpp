// The OpenGL sampling path on meshes whose crossings follow from geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gl_support.h"
#include "sampling/sampling_collect.h"
#include "sampling/sampling_gl.h"
#include "solid/rays.h"

namespace {

using gltest::count;
using gltest::sample;
using torvtest::Mesh;

// The fixture adds nothing of its own. Its base class supplies the OpenGL context the tests draw
// with, and withoutContext, which one test uses to run the sampler with that context taken away.
class GLSampling : public gltest::GLContextTest {};

// Where a ray's centre lies against an interval, with a margin of m.
enum class Side { Inside, Outside, Near };
// A point within m of either bound, on either side, is Near, so callers can leave out rays whose
// hit or miss hangs on rounding. With lo = -1, hi = 1 and m = 0.001, x = 0.9995 is Near, 0.99 is
// Inside and 1.01 is Outside.
Side side(float x, float lo, float hi, float m) {
    if (x > lo + m && x < hi - m) return Side::Inside;
    if (x < lo - m || x > hi + m) return Side::Outside;
    return Side::Near;
}

TEST_F(GLSampling, AxisAlignedBoxGivesTwoSamplesPerInsideRayEnteringFirst) {
    struct Case {
        float lo[3], hi[3];
    };
    const Case cases[] = {
        {{-1, -1, -1}, {1, 1, 1}},
        {{0.2f, -0.7f, 0.1f}, {1.3f, 0.9f, 1.1f}},  // off centre, unequal sides
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "box " << c.lo[0] << "," << c.lo[1] << "," << c.lo[2]);
        const gltest::Sampled s = sample(torvtest::box(c.lo[0], c.lo[1], c.lo[2], c.hi[0], c.hi[1], c.hi[2]), 4);
        ASSERT_EQ(s.result, 1);
        const torvtest::HostSolid& h = s.solid;
        const float gw = h.gridWidth;
        // The tolerance is relative to the width of the whole cube, 4 rays times the spacing,
        // because depths run across all of it.
        const float tol = 1e-5f * 4 * gw;
        int inside = 0;
        for (int d = 0; d < 3; ++d) {
            const int ca = torv::colAxis(d), ra = torv::rowAxis(d);
            for (int row = 0; row < 4; ++row) {
                for (int col = 0; col < 4; ++col) {
                    const size_t k = size_t(torv::rayNumber(col, row, 4));
                    // The two axes across the ray decide whether it meets the box. The origin is
                    // the centre of the first ray, so whole steps of gw reach the others.
                    const Side sc = side(h.origin[ca] + col * gw, c.lo[ca], c.hi[ca], 1e-3f * gw);
                    const Side sr = side(h.origin[ra] + row * gw, c.lo[ra], c.hi[ra], 1e-3f * gw);
                    // One axis outside is enough for a miss, even when the other is Near, so this
                    // test comes before the one that skips borderline rays.
                    if (sc == Side::Outside || sr == Side::Outside) {
                        EXPECT_EQ(count(h, d, k), 0u) << "d " << d << " ray " << k;
                        continue;
                    }
                    // What remains is Inside or Near on both axes. A ray along an edge of the box
                    // may be drawn or not, so no count is expected of it.
                    if (sc != Side::Inside || sr != Side::Inside) continue;
                    ++inside;
                    ASSERT_EQ(count(h, d, k), 2u) << "d " << d << " ray " << k;
                    const unsigned s0 = h.index[d][k];
                    for (int j = 0; j < 2; ++j) {
                        const float nx = h.nx[d][s0 + j], ny = h.ny[d][s0 + j], dep = h.depth[d][s0 + j];
                        // Entering face first: outward normal against the ray.
                        float n[3] = {0, 0, 0};
                        // Along x the pair must be (-1,0,0) and then (1,0,0). A swapped pair fails
                        // here even if both depths are right.
                        n[d] = j == 0 ? -1.0f : 1.0f;
                        EXPECT_NEAR(nx, n[0], 1e-6f);
                        EXPECT_NEAR(ny, n[1], 1e-6f);
                        EXPECT_EQ(dep < 0, n[2] < 0) << "depth sign follows the normal's z";
                        // The size of a depth is the distance from the origin along d, while its
                        // sign belongs to the normal. Hence fabs before comparing with the face's
                        // plane.
                        const float plane = j == 0 ? c.lo[d] : c.hi[d];
                        EXPECT_NEAR(std::fabs(dep), plane - h.origin[d], tol);
                    }
                }
            }
        }
        // Guards against passing with nothing checked, should every ray have been skipped as
        // outside or borderline.
        EXPECT_GT(inside, 0);
    }
}

TEST_F(GLSampling, CallWithContextCurrentDrawsAndReportsEachDirection) {
    const gltest::Sampled s = sample(torvtest::box(-1, -1, -1, 1, 1, 1), 8);
    ASSERT_EQ(s.result, 1);
    // The drawing path announces itself; the native one does not.
    EXPECT_EQ(s.output.rfind("Ready for OpenGL 2.0\n", 0), 0u) << s.output;
    size_t lines = 0;
    // Each search restarts one character past the last match, so every occurrence is counted. One
    // such line is expected for each of the three directions.
    for (size_t at = s.output.find("n_max="); at != std::string::npos; at = s.output.find("n_max=", at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << s.output;
}

// A mesh that no ray meets is a success with an empty solid, not a failure: the call returns 1 and
// the arrays hold nothing.
TEST_F(GLSampling, MeshOutsideTheCubeLeavesEveryDirectionEmpty) {
    const BoundingBox cube{0, 1, 0, 1, 0, 1};
    const gltest::Sampled s = sample(torvtest::box(2, 2, 2, 3, 3, 3), 8, cube);
    ASSERT_EQ(s.result, 1);
    for (int d = 0; d < 3; ++d) {
        // The last index entry is the total number of samples in the direction, so zero means that
        // every ray is empty.
        EXPECT_EQ(s.solid.index[d].back(), 0u);
        EXPECT_TRUE(s.solid.depth[d].empty());
    }
    size_t lines = 0;
    for (size_t at = s.output.find("n_max=0   sampleNum=0\n"); at != std::string::npos;
         at = s.output.find("n_max=0   sampleNum=0\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << s.output;
}

// Layers come in face order; the far box is listed first, yet every ray's
// samples ascend by depth, each with its own face's normal.
TEST_F(GLSampling, FacesGivenFarToNearComeOutSortedWithTheirNormals) {
    Mesh m = torvtest::box(0.2f, 0.2f, 0.6f, 0.8f, 0.8f, 0.8f);
    m.append(torvtest::box(0.2f, 0.2f, 0.1f, 0.8f, 0.8f, 0.3f));
    const BoundingBox cube{0, 1, 0, 1, -0.05f, 0.95f};
    const int res = 8;
    const gltest::Sampled s = sample(m, res, cube);
    ASSERT_EQ(s.result, 1);
    const torvtest::HostSolid& h = s.solid;
    // The planes in the order a ray along z must report them. In the mesh the pair 0.6 and 0.8
    // comes first, so samples left in face order would put 0.6 where 0.1 is expected.
    const float planes[4] = {0.1f, 0.3f, 0.6f, 0.8f};
    int through = 0;
    for (int row = 0; row < res; ++row) {
        for (int col = 0; col < res; ++col) {
            const float x = h.origin[0] + col * h.gridWidth, y = h.origin[1] + row * h.gridWidth;
            // Only rays strictly inside the footprint shared by both boxes cross all four planes;
            // the others are not checked here.
            if (!(x > 0.2f && x < 0.8f && y > 0.2f && y < 0.8f)) continue;
            ++through;
            const size_t k = size_t(torv::rayNumber(col, row, res));
            ASSERT_EQ(count(h, 2, k), 4u);
            for (int j = 0; j < 4; ++j) {
                const size_t at = h.index[2][k] + j;
                EXPECT_NEAR(std::fabs(h.depth[2][at]), planes[j] - h.origin[2], 1e-5f);
                EXPECT_EQ(h.depth[2][at] > 0, j % 2 == 1) << "entering faces face -z";
            }
        }
    }
    EXPECT_GT(through, 0);
}

// A second call finds the state the first one left and must not mind it.
TEST_F(GLSampling, SamplingTwiceGivesIdenticalArrays) {
    const Mesh m = torvtest::torus(0.7f, 0.25f, 48, 24);
    const gltest::Sampled a = sample(m, 40);
    // Passing the box of the first run gives both runs the same cube, so that the comparisons
    // below can be exact, without a tolerance.
    const gltest::Sampled b = sample(m, 40, a.box);
    ASSERT_EQ(a.result, 1);
    ASSERT_EQ(b.result, 1);
    for (int d = 0; d < 3; ++d) {
        // Two empty results would also be equal, so the first must hold samples for the comparison
        // to mean anything.
        EXPECT_FALSE(a.solid.depth[d].empty());
        EXPECT_EQ(a.solid.index[d], b.solid.index[d]);
        EXPECT_EQ(a.solid.nx[d], b.solid.nx[d]);
        EXPECT_EQ(a.solid.ny[d], b.solid.ny[d]);
        EXPECT_EQ(a.solid.depth[d], b.solid.depth[d]);
    }
}

TEST_F(GLSampling, WithoutAContextGlewFailsAndNothingIsDrawn) {
    torvtest::Mesh cube = torvtest::box(0, 0, 0, 1, 1, 1);
    MeshRecord rec = torvtest::toRecord(cube);
    TORVcudaSolid solid{};
    // The solid is prepared by hand because the drawing function is called directly here. A
    // spacing of 0.25 times 4 rays spans the unit cube passed as the box.
    mallocTORV(&solid, 4);
    solid.gridWidth = 0.25f;
    // Starts at a value the test does not accept, so the 0 expected below must come from the call
    // itself.
    int result = -1;
    std::string out;
    withoutContext([&] {
        testing::internal::CaptureStdout();
        result = torv::samplingThroughOpenGL(&rec, &solid, BoundingBox{0, 1, 0, 1, 0, 1});
        out = testing::internal::GetCapturedStdout();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.rfind("glewInit failed. Exiting...", 0), 0u) << out;
    const torvtest::HostSolid h = torvtest::download(solid);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(h.index[d].back(), 0u);
        // Besides a zero total, no sample array may have been allocated by the failed call.
        EXPECT_EQ(solid.sampleDepthArray[d], nullptr);
    }
    FreeTORV(&solid);
    torvtest::freeRecord(rec);
}

// Closed shapes with an analytic surface: every sample on it, every normal
// along its gradient, even counts, and the expected deepest rays.
TEST_F(GLSampling, SamplesLieOnAnalyticSurfacesWithTheirNormals) {
    // One closed shape with the exact surface it approximates and the error its facets may cause.
    // The name also selects the expected deepest ray at the end of the loop.
    struct Shape {
        const char* name;
        Mesh mesh;
        // Distance to the analytic surface and its outward unit normal at p.
        std::function<double(const double*, double*)> surface;
        double surfaceTol;  // in ray spacings: the facets' distance from the surface
        // Largest angle allowed between a stored normal and the analytic one, in degrees.
        double normalDeg;
    };
    const double R = 1.0, r = 0.35, Rs = 0.8;
    std::vector<Shape> shapes;
    shapes.push_back({"sphere", torvtest::sphere(0.1f, -0.2f, 0.05f, float(Rs), 4),
                      [=](const double* p, double* n) {
                          // Subtracts the centre (0.1, -0.2, 0.05) given to the mesh above; the
                          // two must be changed together.
                          const double q[3] = {p[0] - 0.1, p[1] + 0.2, p[2] - 0.05};
                          const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
                          for (int i = 0; i < 3; ++i) n[i] = q[i] / l;
                          return std::fabs(l - Rs);
                      },
                      0.05, 3.0});
    shapes.push_back({"torus", torvtest::torus(float(R), float(r), 96, 48),
                      [=](const double* p, double* n) {
                          const double rho = std::sqrt(p[0] * p[0] + p[1] * p[1]);
                          // The nearest point on the circle at the middle of the tube. For p =
                          // (0.65, 0, 0), rho is 0.65, c is (1, 0, 0) and q is (-0.35, 0, 0), so
                          // the distance is 0 and the normal points into the hole, along -x. On
                          // the z axis rho would be 0, but samples on the tube have rho of at
                          // least about 0.65.
                          const double c[3] = {p[0] / rho * R, p[1] / rho * R, 0};
                          const double q[3] = {p[0] - c[0], p[1] - c[1], p[2]};
                          const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
                          for (int i = 0; i < 3; ++i) n[i] = q[i] / l;
                          return std::fabs(l - r);
                      },
                      0.05, 6.0});
    const int res = 48;
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(sh.name);
        // Checks the test shape itself first: with a gap or a reversed face, the odd counts and
        // wrong normals below would say nothing about the sampler.
        ASSERT_TRUE(torvtest::isClosedAndOriented(torvtest::weld(sh.mesh)));
        const gltest::Sampled s = sample(sh.mesh, res);
        ASSERT_EQ(s.result, 1);
        const torvtest::HostSolid& h = s.solid;
        int far = 0, badNormal = 0, odd = 0;
        size_t samples = 0;
        for (int d = 0; d < 3; ++d) {
            for (int row = 0; row < res; ++row) {
                for (int col = 0; col < res; ++col) {
                    const size_t k = size_t(torv::rayNumber(col, row, res));
                    const unsigned m = count(h, d, k);
                    if (m % 2) ++odd;
                    for (unsigned j = 0; j < m; ++j) {
                        const size_t at = h.index[d][k] + j;
                        float pf[3];
                        torv::samplePosition(h.origin, h.gridWidth, d, col, row, h.depth[d][at], pf);
                        const double p[3] = {pf[0], pf[1], pf[2]};
                        double n[3];
                        // The facets' share scales with the spacing and 1e-4 is a fixed allowance.
                        // At a spacing of 0.05 the limit is 0.05 * 0.05 + 0.0001 = 0.0026.
                        if (sh.surface(p, n) > sh.surfaceTol * h.gridWidth + 1e-4) ++far;
                        // Only x and y of the normal are stored; z is rebuilt from them and the
                        // depth, whose sign carries the sign of z.
                        const double got[3] = {h.nx[d][at], h.ny[d][at],
                                               torv::decodeNz(h.nx[d][at], h.ny[d][at], h.depth[d][at])};
                        const double cosine = got[0] * n[0] + got[1] * n[1] + got[2] * n[2];
                        // The cosine falls as the angle grows, so anything below the limit is too
                        // far off: about 0.9986 for 3 degrees and 0.9945 for 6. A normal pointing
                        // inward gives about -1 and is counted too.
                        if (cosine < std::cos(sh.normalDeg * M_PI / 180)) ++badNormal;
                        if (j > 0) {
                            // Equal depths are allowed; only a step backwards breaks the order.
                            EXPECT_LE(std::fabs(h.depth[d][at - 1]), std::fabs(h.depth[d][at]));
                        }
                    }
                    samples += m;
                }
            }
        }
        EXPECT_GT(samples, size_t(res * res));
        EXPECT_EQ(far, 0);
        EXPECT_EQ(badNormal, 0);
        EXPECT_EQ(odd, 0);
        // A torus about z is crossed four times by rays through both tubes.
        unsigned deepest = 0;
        // Direction 0 runs along x, across the torus's axis. A ray near y = 0, z = 0 meets the
        // tube near x = -1.35, -0.65, 0.65 and 1.35, which makes four, while a sphere gives two at
        // most.
        for (size_t k = 0; k < size_t(res) * res; ++k) deepest = std::max(deepest, count(h, 0, k));
        EXPECT_EQ(deepest, std::string(sh.name) == "torus" ? 4u : 2u);
    }
}

// One to three vertices: the vertex texture is a single short row.
TEST_F(GLSampling, TinyMeshesAreDrawnFromTheirFewVertices) {
    // Must outlive every sample call in this test. The single triangle is expected to leave one
    // crossing on a ray, whereas the winding rule yields rays of paired entering and leaving
    // samples.
    const torvtest::CrossingsAsDrawn asDrawn;
    const BoundingBox cube{0, 1, 0, 1, 0, 1};
    const int res = 8;
    {
        SCOPED_TRACE("one triangle");
        Mesh tri;
        tri.v = {0.1f, 0.1f, 0.5f, 0.9f, 0.1f, 0.5f, 0.1f, 0.9f, 0.5f};
        // This order runs counter-clockwise seen from +z, which gives the +z normal and the
        // positive depths expected below.
        tri.f = {0, 1, 2};
        const gltest::Sampled s = sample(tri, res, cube);
        ASSERT_EQ(s.result, 1);
        const torvtest::HostSolid& h = s.solid;
        // Seen edge-on along x and y, the face covers no pixel centre.
        EXPECT_EQ(h.index[0].back(), 0u);
        EXPECT_EQ(h.index[1].back(), 0u);
        int hits = 0;
        for (int row = 0; row < res; ++row) {
            for (int col = 0; col < res; ++col) {
                const float x = h.origin[0] + col * h.gridWidth, y = h.origin[1] + row * h.gridWidth;
                // The legs lie on x = 0.1 and y = 0.1, and the long side joins (0.9, 0.1) to (0.1,
                // 0.9), where x + y = 1.
                const bool in = x > 0.1f && y > 0.1f && x + y < 1.0f;
                const size_t k = size_t(torv::rayNumber(col, row, res));
                ASSERT_EQ(count(h, 2, k), in ? 1u : 0u) << col << "," << row;
                if (!in) continue;
                ++hits;
                const size_t at = h.index[2][k];
                EXPECT_NEAR(h.nx[2][at], 0.0f, 1e-6f);
                EXPECT_NEAR(h.ny[2][at], 0.0f, 1e-6f);
                EXPECT_GT(h.depth[2][at], 0.0f);  // normal +z
                EXPECT_NEAR(h.depth[2][at], 0.5f - h.origin[2], 1e-5f);
            }
        }
        EXPECT_GT(hits, 10);
    }
    // With fewer than three distinct vertices every face is degenerate.
    for (int vertices = 1; vertices <= 2; ++vertices) {
        SCOPED_TRACE(testing::Message() << vertices << " vertices");
        Mesh m;
        m.v = {0.2f, 0.3f, 0.4f, 0.7f, 0.6f, 0.5f};
        m.v.resize(size_t(vertices) * 3);
        // Gives the face 0,0,0 for one vertex and 0,1,1 for two. Indices stay in range, the face
        // has no area, and the call must still succeed with no samples.
        m.f = {0, unsigned(vertices - 1), unsigned(vertices - 1)};
        const gltest::Sampled s = sample(m, res, cube);
        EXPECT_EQ(s.result, 1);
        for (int d = 0; d < 3; ++d) EXPECT_EQ(s.solid.index[d].back(), 0u);
    }
}

// Limits of the context: refused before anything is drawn or read.
TEST_F(GLSampling, TargetsBeyondTheContextAreRefused) {
    torvtest::Mesh cube = torvtest::box(0, 0, 0, 1, 1, 1);
    MeshRecord rec = torvtest::toRecord(cube);
    const BoundingBox box{0, 1, 0, 1, 0, 1};
    {
        SCOPED_TRACE("res above the largest render target");
        // No arrays: the refusal must come before the solid is touched.
        TORVcudaSolid solid{};
        solid.res = 16384 * 4;
        solid.gridWidth = 1.0f / solid.res;
        testing::internal::CaptureStdout();
        EXPECT_EQ(torv::samplingThroughOpenGL(&rec, &solid, box), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("largest target"), std::string::npos) << out;
        // No per-direction line may appear, which shows that the refusal came before any direction
        // was reported.
        EXPECT_EQ(out.find("n_max"), std::string::npos) << out;
    }
    {
        SCOPED_TRACE("more vertices than the shaders index exactly");
        // A plain copy that shares rec's arrays, so only rec is freed at the end.
        MeshRecord big = rec;
        // This is 2^24 + 1, the first whole number a 32-bit float cannot hold exactly.
        big.vertexNum = 16777217;  // never read: refused first
        big.faceNum = 0;
        TORVcudaSolid solid{};
        solid.res = 4;
        solid.gridWidth = 0.25f;
        testing::internal::CaptureStdout();
        EXPECT_EQ(torv::samplingThroughOpenGL(&big, &solid, box), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("16777217 vertices"), std::string::npos) << out;
    }
    torvtest::freeRecord(rec);
}

}  // namespace
