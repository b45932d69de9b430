// The native rasteriser against the OpenGL drawing: same counts, depths and
// normals ray by ray, except where a ray's centre grazes a face edge, which
// the two may assign to either neighbour (OpenGL snaps vertices to a sub-pixel
// grid first).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gl_support.h"
#include "solid/rays.h"

namespace {

using gltest::count;
using torvtest::HostSolid;
using torvtest::Mesh;

// How close to a projected face edge (in ray spacings) a ray counts as grazing.
constexpr double kEdgeBand = 0.01;

// Rays of direction d whose centre lies within band of an edge of a face.
std::vector<char> raysNearEdges(const Mesh& m, const HostSolid& h, int d, double band) {
    const int res = h.res;
    std::vector<char> near(size_t(res) * res, 0);
    const int ca = torv::colAxis(d), ra = torv::rowAxis(d);
    auto uv = [&](unsigned vi, double& u, double& v) {
        u = (double(m.v[3 * vi + ca]) - h.origin[ca]) / h.gridWidth;
        v = (double(m.v[3 * vi + ra]) - h.origin[ra]) / h.gridWidth;
    };
    for (size_t f = 0; f < m.faces(); ++f) {
        for (int e = 0; e < 3; ++e) {
            double u0, v0, u1, v1;
            uv(m.f[3 * f + e], u0, v0);
            uv(m.f[3 * f + (e + 1) % 3], u1, v1);
            const int c0 = std::max(0, int(std::floor(std::min(u0, u1) - band)));
            const int c1 = std::min(res - 1, int(std::ceil(std::max(u0, u1) + band)));
            const int r0 = std::max(0, int(std::floor(std::min(v0, v1) - band)));
            const int r1 = std::min(res - 1, int(std::ceil(std::max(v0, v1) + band)));
            const double du = u1 - u0, dv = v1 - v0, len2 = du * du + dv * dv;
            for (int row = r0; row <= r1; ++row) {
                for (int col = c0; col <= c1; ++col) {
                    double t = len2 > 0 ? ((col - u0) * du + (row - v0) * dv) / len2 : 0;
                    t = std::min(1.0, std::max(0.0, t));
                    const double x = u0 + t * du - col, y = v0 + t * dv - row;
                    if (band > 0 && x * x + y * y <= band * band) near[size_t(row) * res + col] = 1;
                }
            }
        }
    }
    return near;
}

struct Agreement {
    long hitRays = 0;         // rays with a crossing in either solid
    long grazingDiffer = 0;   // count differs on a ray near an edge
    long countDiffer = 0;     // count differs elsewhere: a fault
    long oddCounts = 0;       // odd count on a closed mesh: a fault
    long sampleDiffer = 0;    // depth or normal apart on a ray with equal counts
    std::string firstFault;
};

void note(Agreement& a, const std::string& what) {
    if (a.firstFault.empty()) a.firstFault = what;
}

Agreement compare(const Mesh& mesh, const HostSolid& gl, const HostSolid& nat, bool closed,
                  double band = kEdgeBand) {
    Agreement a;
    const int res = gl.res;
    const double width = double(res) * gl.gridWidth;
    const double normalTol = 1e-5;
    // Both paths place the ray a few float roundings of the cube's width off
    // its exact centre; on a face nearly parallel to the ray that offset moves
    // the crossing by the face's slope times as much.
    auto depthTolerance = [&](int d, float nx, float ny, float depth) {
        const double n[3] = {nx, ny, torv::decodeNz(nx, ny, depth)};
        const double along = std::fabs(n[d]);
        const double slope = along > 1e-6 ? std::sqrt(std::max(0.0, 1.0 - along * along)) / along : 1e6;
        return 1e-5 * width + 2e-7 * width * slope;
    };
    for (int d = 0; d < 3; ++d) {
        const std::vector<char> near = raysNearEdges(mesh, gl, d, band);
        for (size_t k = 0; k < size_t(res) * res; ++k) {
            const unsigned mg = count(gl, d, k), mn = count(nat, d, k);
            if (mg == 0 && mn == 0) continue;
            ++a.hitRays;
            char where[96];
            snprintf(where, sizeof(where), "d %d ray (%zu,%zu): GL %u native %u", d, k % res, k / res, mg, mn);
            if (mg != mn) {
                if (near[k]) {
                    ++a.grazingDiffer;
                    if (closed && (mg % 2 || mn % 2)) {
                        ++a.oddCounts;
                        note(a, std::string("odd count near an edge, ") + where);
                    }
                } else {
                    ++a.countDiffer;
                    note(a, std::string("count differs, ") + where);
                }
                continue;
            }
            if (closed && mg % 2) {
                ++a.oddCounts;
                note(a, std::string("odd count, ") + where);
            }
            if (near[k]) continue;  // which neighbour face it met may differ
            // Pair samples of equal |depth|; ties within the tolerance may be
            // ordered differently by the two sorts.
            const unsigned g0 = gl.index[d][k], n0 = nat.index[d][k];
            std::vector<char> used(mn, 0);
            for (unsigned i = 0; i < mg; ++i) {
                const float gd = gl.depth[d][g0 + i], gx = gl.nx[d][g0 + i], gy = gl.ny[d][g0 + i];
                bool found = false;
                for (unsigned j = (i > 3 ? i - 3 : 0); j < std::min(mn, i + 4) && !found; ++j) {
                    if (used[j]) continue;
                    const float nd = nat.depth[d][n0 + j], nx = nat.nx[d][n0 + j], ny = nat.ny[d][n0 + j];
                    if (std::fabs(std::fabs(gd) - std::fabs(nd)) > depthTolerance(d, gx, gy, gd)) continue;
                    if (std::fabs(gx - nx) > normalTol || std::fabs(gy - ny) > normalTol) continue;
                    // The sign carries the normal's z; it is free only when that is ~0.
                    const float gz = torv::decodeNz(gx, gy, gd), nz = torv::decodeNz(nx, ny, nd);
                    if (std::fabs(gz - nz) > normalTol) continue;
                    used[j] = 1;
                    found = true;
                }
                if (!found) {
                    ++a.sampleDiffer;
                    char what[256];
                    snprintf(what, sizeof(what), "sample %u differs, %s: GL depth %.7g n (%.7g, %.7g)", i, where, gd,
                             gx, gy);
                    note(a, what);
                }
            }
        }
    }
    return a;
}

class NativeVsGL : public gltest::GLContextTest {
protected:
    // Samples with OpenGL in the cube (padded when zero), then natively in the
    // same cube; a band of 0 asks every ray to agree.
    // Returns the GL solid.
    HostSolid check(const std::string& name, const Mesh& mesh, int res, BoundingBox cube = BoundingBox{},
                    double band = kEdgeBand) {
        SCOPED_TRACE(name + " at res " + std::to_string(res));
        const bool closed = torvtest::isClosedAndOriented(torvtest::weld(mesh));
        const gltest::Sampled gl = gltest::sample(mesh, res, cube);
        EXPECT_EQ(gl.result, 1) << gl.output;
        EXPECT_EQ(gl.output.rfind("Ready for OpenGL 2.0\n", 0), 0u) << "the drawing path must have run";
        gltest::Sampled nat;
        withoutContext([&] { nat = gltest::sample(mesh, res, gl.box); });
        EXPECT_EQ(nat.result, 1) << nat.output;
        EXPECT_EQ(nat.output.find("Ready for OpenGL"), std::string::npos) << "the native path must have run";
        for (int i = 0; i < 3; ++i) EXPECT_EQ(nat.solid.origin[i], gl.solid.origin[i]);
        EXPECT_EQ(nat.solid.gridWidth, gl.solid.gridWidth);
        if (gl.result != 1 || nat.result != 1) return gl.solid;

        const Agreement a = compare(mesh, gl.solid, nat.solid, closed, band);
        printf("%-10s res %4d: %ld rays hit, %ld grazing rays differ in count\n", name.c_str(), res, a.hitRays,
               a.grazingDiffer);
        EXPECT_GT(a.hitRays, 0);
        EXPECT_EQ(a.countDiffer, 0) << a.firstFault;
        EXPECT_EQ(a.oddCounts, 0) << a.firstFault;
        EXPECT_EQ(a.sampleDiffer, 0) << a.firstFault;
        // Grazing rays are a sliver of the hit ones, or the band hides faults.
        EXPECT_LE(a.grazingDiffer, a.hitRays / 200 + 2);
        return gl.solid;
    }
};

Mesh rotated(Mesh m, double ax, double ay) {
    for (size_t i = 0; i < m.v.size(); i += 3) {
        double x = m.v[i], y = m.v[i + 1], z = m.v[i + 2];
        double y1 = y * std::cos(ax) - z * std::sin(ax), z1 = y * std::sin(ax) + z * std::cos(ax);
        double x2 = x * std::cos(ay) + z1 * std::sin(ay), z2 = -x * std::sin(ay) + z1 * std::cos(ay);
        m.v[i] = float(x2);
        m.v[i + 1] = float(y1);
        m.v[i + 2] = float(z2);
    }
    return m;
}

TEST_F(NativeVsGL, GeneratedShapesAgree) {
    Mesh pair = torvtest::box(-1, -1, -1, 0.3f, 0.3f, 0.3f);
    pair.append(torvtest::box(-0.2f, -0.4f, -0.1f, 1, 0.8f, 1.1f));  // overlapping: rays cross four faces
    Mesh twice = torvtest::box(-1, -0.7f, -0.4f, 0.8f, 0.6f, 0.9f);
    twice.append(Mesh(twice));
    Mesh inverted = rotated(torvtest::box(-1, -0.6f, -0.3f, 1, 0.6f, 0.3f), 0.4, 0.7);
    for (size_t i = 0; i < inverted.f.size(); i += 3) std::swap(inverted.f[i + 1], inverted.f[i + 2]);
    Mesh open;
    {
        const Mesh ball = rotated(torvtest::weld(torvtest::sphere(0, 0, 0, 1, 3)), 0.3, 0.2);
        open.v = ball.v;
        for (size_t i = 0; i < ball.f.size(); i += 3)
            if (!(ball.v[3 * ball.f[i] + 2] > 0.8f && ball.v[3 * ball.f[i + 1] + 2] > 0.8f && ball.v[3 * ball.f[i + 2] + 2] > 0.8f))
                open.f.insert(open.f.end(), {ball.f[i], ball.f[i + 1], ball.f[i + 2]});
    }
    struct Case {
        const char* name;
        Mesh mesh;
        int res;
    };
    const Case cases[] = {
        {"box", torvtest::box(-1, -0.5f, -0.25f, 1, 0.5f, 0.25f), 64},
        {"tilted box", rotated(torvtest::box(-1, -0.6f, -0.3f, 1, 0.6f, 0.3f), 0.4, 0.7), 128},
        {"box pair", pair, 96},
        {"sphere", torvtest::sphere(0.1f, 0, -0.1f, 1.0f, 4), 128},
        {"torus", rotated(torvtest::torus(1.0f, 0.3f, 64, 32), 0.3, 0.2), 256},
        {"cylinder", torvtest::cylinder(0, 0, -1, 1, 0.6f, 40), 64},
        // Under the winding rule: dropped duplicates, a turned shell, and suspect
        // rays decided by the winding number all come out the same on both paths.
        {"box twice", twice, 48},
        {"inverted", inverted, 48},
        {"open box", open, 64},
    };
    for (const Case& c : cases) check(c.name, c.mesh, c.res);
}

// Faces whose edges and corners lie exactly on ray centres: both fill rules
// must take each shared edge once, so every ray agrees and counts stay even.
TEST_F(NativeVsGL, EdgesThroughRayCentresAreTakenOnce) {
    const BoundingBox cube{0, 1, 0, 1, 0, 1};
    // Ray centres of res 8 sit at (i + 0.5) / 8.
    const HostSolid box =
        check("box on ray centres", torvtest::box(2.5f / 8, 1.5f / 8, 3.5f / 8, 5.5f / 8, 6.5f / 8, 7.5f / 8), 8, cube, 0);
    // The box spans 3, 5 and 4 ray spacings in x, y, z; a fill rule that
    // takes one of each pair of opposite boundary edges hits that many rays.
    const int span[3] = {3, 5, 4};
    for (int d = 0; d < 3; ++d) {
        int two = 0, other = 0;
        for (size_t k = 0; k < 64; ++k) {
            const unsigned m = count(box, d, k);
            two += m == 2;
            other += m != 0 && m != 2;
        }
        EXPECT_EQ(two, span[torv::colAxis(d)] * span[torv::rowAxis(d)]) << "d " << d;
        EXPECT_EQ(other, 0) << "d " << d;
    }
    Mesh pyramid;  // apex and base corners on ray centres, slanted faces meeting on them
    pyramid.v = {1.5f / 8, 1.5f / 8, 1.5f / 8, 6.5f / 8, 1.5f / 8, 1.5f / 8, 6.5f / 8, 6.5f / 8, 1.5f / 8,
                 1.5f / 8, 6.5f / 8, 1.5f / 8, 4.5f / 8, 4.5f / 8, 6.5f / 8};
    pyramid.f = {0, 2, 1, 0, 3, 2, 0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};
    check("pyramid on ray centres", pyramid, 8, cube, 0);
}

TEST_F(NativeVsGL, SharedMeshesAgree) {
    const char* names[] = {"bull", "cow", "fandisk", "homer", "knot1"};
    int found = 0;
    for (int i = 0; i < 5; ++i) {
        const std::string path = torvtest::meshDir() + "/" + names[i] + ".stl";
        MeshRecord rec{};
        testing::internal::CaptureStdout();
        const int ok = ImportSTLFile(path.c_str(), &rec);
        testing::internal::GetCapturedStdout();
        if (!ok) continue;
        ++found;
        const Mesh mesh = torvtest::fromRecord(rec);
        torvtest::freeRecord(rec);
        // One of them at the finest resolution, the rest coarser to stay quick.
        check(names[i], mesh, i == 2 ? 512 : (i % 2 ? 128 : 256));
    }
    if (found == 0) GTEST_SKIP() << "no shared meshes in " << torvtest::meshDir();
}

// A stack of 300 thin slabs: rays along z meet 600 faces, the stencil stops
// counting at 255 and both paths keep the first 255 faces in face order.
TEST_F(NativeVsGL, SaturatedRaysKeepTheFirst255FacesInFaceOrder) {
    const torvtest::CrossingsAsDrawn asDrawn;
    const int slabs = 300;
    const float pitch = 0.8f / 300, thickness = 0.3f / 300;
    Mesh stack;
    for (int i = 0; i < slabs; ++i)
        stack.append(torvtest::box(0.1f, 0.1f, i * pitch, 0.9f, 0.9f, i * pitch + thickness));
    const BoundingBox cube{0, 1, 0, 1, -0.1f, 0.9f};
    const int res = 8;
    const gltest::Sampled gl = gltest::sample(stack, res, cube);
    ASSERT_EQ(gl.result, 1);
    const HostSolid& h = gl.solid;
    int through = 0;
    for (int row = 0; row < res; ++row) {
        for (int col = 0; col < res; ++col) {
            const float x = h.origin[0] + col * h.gridWidth, y = h.origin[1] + row * h.gridWidth;
            const size_t k = size_t(torv::rayNumber(col, row, res));
            if (!(x > 0.1f && x < 0.9f && y > 0.1f && y < 0.9f)) {
                EXPECT_EQ(count(h, 2, k), 0u);
                continue;
            }
            ++through;
            ASSERT_EQ(count(h, 2, k), 255u);
            // Per slab the bottom (-z) comes before the top (+z) in face
            // order, so the first 255 are slabs 0..126 and the bottom of 127.
            for (unsigned j = 0; j < 255; ++j) {
                const size_t at = h.index[2][k] + j;
                const bool top = j % 2 == 1;
                const float z = int(j / 2) * pitch + (top ? thickness : 0.0f);
                EXPECT_NEAR(std::fabs(h.depth[2][at]), z - h.origin[2], 1e-5f) << "sample " << j;
                EXPECT_EQ(h.depth[2][at] > 0, top) << "sample " << j;
            }
        }
    }
    EXPECT_GT(through, 0);

    gltest::Sampled nat;
    withoutContext([&] { nat = gltest::sample(stack, res, cube); });
    ASSERT_EQ(nat.result, 1);
    // Saturated rays hold an odd 255: no evenness to ask for.
    const Agreement a = compare(stack, gl.solid, nat.solid, false);
    EXPECT_EQ(a.countDiffer, 0) << a.firstFault;
    EXPECT_EQ(a.sampleDiffer, 0) << a.firstFault;
}

}  // namespace
