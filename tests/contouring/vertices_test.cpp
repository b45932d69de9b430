// The symmetric 3x3 decomposition and the cell vertices on exactly sampled planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "analytic_solid.h"
#include "common/meshes.h"
#include "contouring/contouring.h"
#include "contouring/eigen3.h"
#include "device/device.h"
#include "node_grid_support.h"

namespace {

using namespace torvtest;
namespace ct = torv::contouring;
namespace dev = torv::dev;

void expectDecomposes(const float A[3][3], const char* what) {
    float l[3], V[3][3];
    ASSERT_TRUE(torv::symmetricEigen3(A, l, V)) << what;
    double scale = 1e-6;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) scale = std::max(scale, double(std::fabs(A[i][j])));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double r = 0, vv = 0;
            for (int k = 0; k < 3; ++k) {
                r += double(V[i][k]) * l[k] * V[j][k];
                vv += double(V[k][i]) * V[k][j];
            }
            EXPECT_NEAR(r, A[i][j], 2e-5 * scale) << what << " entry " << i << j;
            EXPECT_NEAR(vv, i == j ? 1.0 : 0.0, 1e-5) << what << " V";
        }
}

TEST(ContourEigen, DecomposesSymmetricMatrices) {
    const float zero[3][3] = {};
    expectDecomposes(zero, "zero");
    const float diag[3][3] = {{-2, 0, 0}, {0, 5, 0}, {0, 0, 5}};
    expectDecomposes(diag, "diagonal with a negative and a repeated entry");
    const float n[3] = {0.267f, 0.534f, 0.802f};
    float rank1[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rank1[i][j] = 7 * n[i] * n[j];
    expectDecomposes(rank1, "rank 1");
    float rank2[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rank2[i][j] = rank1[i][j] + 3 * (i == 0) * (j == 0);
    expectDecomposes(rank2, "rank 2");
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int t = 0; t < 500; ++t) {
        float A[3][3], S[3][3], T[3][3], N[3][3] = {};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) A[i][j] = u(rng);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                S[i][j] = A[i][0] * A[j][0] + A[i][1] * A[j][1] + A[i][2] * A[j][2];
                T[i][j] = A[i][j] + A[j][i];
            }
        // A vertex fit's matrix: the sum of n n^T over a cell's unit normals,
        // nearly one direction (a smooth surface: two eigenvalues near 0).
        for (int k = 0; k < 12; ++k) {
            float m[3] = {0.6f + 0.05f * u(rng), -0.48f + 0.05f * u(rng), 0.64f + 0.05f * u(rng)};
            const float len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) N[i][j] += m[i] * m[j] / (len * len);
        }
        expectDecomposes(S, "random positive semi-definite");
        expectDecomposes(T, "random symmetric");
        expectDecomposes(N, "normals of a smooth surface");
        if (HasFailure()) return;
    }
}

TEST(ContourEigen, ReportsNotANumber) {
    const float nan = std::nanf("");
    const float A[3][3] = {{1, nan, 0}, {nan, 1, 2}, {0, 2, 1}};
    const float B[3][3] = {{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    float l[3], V[3][3];
    EXPECT_FALSE(torv::symmetricEigen3(A, l, V));
    EXPECT_FALSE(torv::symmetricEigen3(B, l, V));
}

// planesStep against the truncated pseudo-inverse found here in double precision: samples on
// planes through one point X, their normals within a cone (one direction kept: the step is
// the top eigenvector's share of X - m, the eigenvector by power iteration) or on two planes
// at an edge (two kept: X - m's share in their span).
struct StepRow {
    const char* name;
    double spreadDegrees;  // the cone's half angle; below 0: two planes 60 degrees apart
};

TEST(ContourEigen, PlanesStepIsTheTruncatedPseudoInverse) {
    constexpr double kPiD = 3.14159265358979323846;
    const StepRow rows[] = {{"OnePlane", 0}, {"Cone3", 3}, {"Cone8", 8}, {"Cone12", 12}, {"Edge", -1}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const StepRow& row : rows) {
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(std::string(row.name) + " trial " + std::to_string(trial));
            double axis[3] = {u(rng), u(rng), u(rng)}, side[3] = {u(rng), u(rng), u(rng)};
            auto unit = [](double* v) {
                const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                for (int a = 0; a < 3; ++a) v[a] /= l;
            };
            unit(axis);
            const double along = side[0] * axis[0] + side[1] * axis[1] + side[2] * axis[2];
            for (int a = 0; a < 3; ++a) side[a] -= along * axis[a];
            unit(side);
            const double X[3] = {u(rng), u(rng), u(rng)}, m[3] = {u(rng), u(rng), u(rng)};
            float A[3][3] = {}, r[3] = {}, ns[3] = {};
            double Ad[3][3] = {};
            std::vector<std::array<double, 3>> normals;
            for (int i = 0; i < 16; ++i) {
                std::array<double, 3> n;
                if (row.spreadDegrees < 0) {
                    const double t = (i % 2 ? 30.0 : -30.0) * kPiD / 180;
                    for (int a = 0; a < 3; ++a) n[a] = std::cos(t) * axis[a] + std::sin(t) * side[a];
                } else {
                    double q[3] = {u(rng), u(rng), u(rng)};
                    const double t = row.spreadDegrees * kPiD / 180 * std::fabs(u(rng));
                    const double qa = q[0] * axis[0] + q[1] * axis[1] + q[2] * axis[2];
                    for (int a = 0; a < 3; ++a) q[a] -= qa * axis[a];
                    unit(q);
                    for (int a = 0; a < 3; ++a) n[a] = std::cos(t) * axis[a] + std::sin(t) * q[a];
                }
                normals.push_back(n);
                // b = n . (P - m) for a sample P on the plane through X.
                const double b = n[0] * (X[0] - m[0]) + n[1] * (X[1] - m[1]) + n[2] * (X[2] - m[2]);
                for (int a = 0; a < 3; ++a) {
                    r[a] += float(b * n[a]);
                    ns[a] += float(n[a]);
                    for (int c = 0; c < 3; ++c) {
                        A[a][c] += float(n[a] * n[c]);
                        Ad[a][c] += n[a] * n[c];
                    }
                }
            }
            float w[3];
            ASSERT_TRUE(torv::planesStep(A, r, ns, w));
            double want[3];
            const double e[3] = {X[0] - m[0], X[1] - m[1], X[2] - m[2]};
            if (row.spreadDegrees < 0) {
                // The span of the two normals: X - m less its share along their cross product.
                const auto& a = normals[0];
                const auto& b = normals[1];
                double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
                unit(c);
                const double ec = e[0] * c[0] + e[1] * c[1] + e[2] * c[2];
                for (int k = 0; k < 3; ++k) want[k] = e[k] - ec * c[k];
            } else {
                double v[3] = {axis[0], axis[1], axis[2]};
                for (int it = 0; it < 200; ++it) {
                    double nv[3];
                    for (int k = 0; k < 3; ++k) nv[k] = Ad[k][0] * v[0] + Ad[k][1] * v[1] + Ad[k][2] * v[2];
                    unit(nv);
                    std::copy(nv, nv + 3, v);
                }
                // r = A e (every plane passes through X), so v (v . r) / lambda = v (v . e).
                const double ve = v[0] * e[0] + v[1] * e[1] + v[2] * e[2];
                for (int k = 0; k < 3; ++k) want[k] = ve * v[k];
            }
            double scale = 0;
            for (int k = 0; k < 3; ++k) scale = std::max(scale, std::fabs(e[k]));
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(w[k], want[k], 2e-3 * scale) << "component " << k;
        }
    }
}

// 64 rays of spacing 0.25 from the origin, n = 16: s = 4 and cells of side 1, so
// cell (x, y, z) is the unit cube at (x, y, z) and gathers 25 rays per family.
constexpr int kRes = 64, kN = 16;

struct Fitted {
    std::vector<Vec3d> v;
};

std::vector<Vec3d> fit(const Shape& shape, const std::vector<std::array<int, 3>>& cells, bool confine) {
    HostSolid h = sampleShape(shape, kRes, {0, 0, 0}, 0.25);
    TORVcudaSolid s{};
    upload(h, s);
    // Only the cells' coordinates matter here: every brick stored, all nodes outside.
    ct::SparseNodes nodes = storeAllBricks(std::vector<uint8_t>(size_t(kN + 1) * (kN + 1) * (kN + 1), 0), kN);
    std::vector<uint32_t> numbers;
    for (auto& c : cells) numbers.push_back(keyOf(nodes, c[0], c[1], c[2]));
    uint32_t* list = dev::allocArray<uint32_t>(numbers.size());
    dev::copyHostToDevice(list, numbers.data(), numbers.size() * 4);
    float* v = ct::fitCellVertices(s, list, uint32_t(numbers.size()), nodes.grid(), 4, confine);
    std::vector<float> host(3 * numbers.size());
    dev::copyDeviceToHost(host.data(), v, host.size() * 4);
    dev::deviceFree(v);
    dev::deviceFree(list);
    nodes.release();
    FreeTORV(&s);
    std::vector<Vec3d> out;
    for (size_t i = 0; i < numbers.size(); ++i) out.push_back({host[3 * i], host[3 * i + 1], host[3 * i + 2]});
    return out;
}

double planeDistance(const Plane& p, Vec3d v) {
    double l = std::sqrt(p.n[0] * p.n[0] + p.n[1] * p.n[1] + p.n[2] * p.n[2]);
    return (p.n[0] * v[0] + p.n[1] * v[1] + p.n[2] * v[2] - p.offset) / l;
}

Plane through(Vec3d n, Vec3d c) { return {n, n[0] * c[0] + n[1] * c[1] + n[2] * c[2]}; }

// The sample box keeps the shapes closed, far from the cells under test.
std::vector<Plane> withBox(std::vector<Plane> planes) {
    for (int a = 0; a < 3; ++a) {
        Vec3d e{0, 0, 0};
        e[a] = 1;
        planes.push_back({e, 14.6});
        e[a] = -1;
        planes.push_back({e, -1.4});
    }
    return planes;
}

TEST(ContourVertices, OnePlaneVertexLiesOnThePlane) {
    const Plane p = through({1, 2, 3}, {8.3, 8.1, 7.9});
    std::vector<std::array<int, 3>> cells;
    for (int z = 6; z <= 10; ++z)
        for (int y = 6; y <= 10; ++y)
            for (int x = 6; x <= 10; ++x) {
                // Cells the plane cuts.
                bool below = false, above = false;
                for (int k = 0; k < 8; ++k) {
                    double d = planeDistance(p, {double(x + (k & 1)), double(y + (k >> 1 & 1)), double(z + (k >> 2))});
                    (d < 0 ? below : above) = true;
                }
                if (below && above) cells.push_back({x, y, z});
            }
    ASSERT_GT(cells.size(), 10u);
    for (bool confine : {false, true}) {
        std::vector<Vec3d> v = fit(convex(withBox({p})), cells, confine);
        for (size_t i = 0; i < cells.size(); ++i) EXPECT_NEAR(planeDistance(p, v[i]), 0.0, 1e-4) << i;
    }
}

TEST(ContourVertices, TwoPlanesVertexLiesOnTheEdgeLine) {
    const Vec3d c{8.4, 8.6, 8.5};
    const Plane p1 = through({1, 0.3, 0}, c), p2 = through({-0.2, 1, 0.1}, c);
    std::vector<Vec3d> v = fit(convex(withBox({p1, p2})), {{8, 8, 8}}, false);
    EXPECT_NEAR(planeDistance(p1, v[0]), 0.0, 1e-3);
    EXPECT_NEAR(planeDistance(p2, v[0]), 0.0, 1e-3);
}

TEST(ContourVertices, ThreePlanesVertexIsTheCorner) {
    const Vec3d c{8.4, 8.6, 8.5};
    const auto shape = convex(withBox({through({1, 0.2, 0.1}, c), through({0.1, 1, -0.2}, c), through({-0.2, 0.1, 1}, c)}));
    for (bool confine : {false, true}) {
        std::vector<Vec3d> v = fit(shape, {{8, 8, 8}}, confine);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(v[0][a], c[a], 1e-3) << "axis " << a << " confine " << confine;
    }
}

// Mean of the samples the cell's windows take (eps = 0.001 ray spacings beyond each face).
Vec3d massPoint(const HostSolid& h, std::array<int, 3> cell, int s) {
    Vec3d sum{0, 0, 0};
    int count = 0;
    const double eps = h.gridWidth * 0.001;
    for (int d = 0; d < 3; ++d) {
        const int ca = (d + 1) % 3, ra = (d + 2) % 3;
        for (int col = cell[ca] * s; col <= (cell[ca] + 1) * s && col < h.res; ++col)
            for (int row = cell[ra] * s; row <= (cell[ra] + 1) * s && row < h.res; ++row)
                for (unsigned q = h.index[d][row * h.res + col]; q < h.index[d][row * h.res + col + 1]; ++q) {
                    double t = std::fabs(h.depth[d][q]);
                    if (t < cell[d] * s * h.gridWidth - eps || t > (cell[d] + 1) * s * h.gridWidth + eps) continue;
                    Vec3d p;
                    p[d] = t;
                    p[ca] = col * h.gridWidth;
                    p[ra] = row * h.gridWidth;
                    for (int a = 0; a < 3; ++a) sum[a] += p[a];
                    ++count;
                }
    }
    return {sum[0] / count, sum[1] / count, sum[2] / count};
}

// A corner 0.3 beyond the upper x face of cell (7, 8, 8), its three faces leaning back across the cell.
TEST(ContourVertices, CornerBeyondTheCellIsPulledBackToItsFace) {
    const Vec3d c{8.3, 8.5, 8.5};
    const std::vector<Plane> planes = withBox(
        {through({0.45, 1, 0}, c), through({0.45, -0.5, 0.866}, c), through({0.45, -0.5, -0.866}, c)});
    const auto shape = convex(planes);
    std::vector<Vec3d> free = fit(shape, {{7, 8, 8}}, false);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(free[0][a], c[a], 2e-3) << "axis " << a;

    std::vector<Vec3d> held = fit(shape, {{7, 8, 8}}, true);
    const Vec3d v = held[0];
    EXPECT_NEAR(v[0], 8.0, 1e-5);
    for (int a = 1; a < 3; ++a) {
        EXPECT_GE(v[a], 8.0);
        EXPECT_LE(v[a], 9.0);
    }
    // On the way from the mass point to the corner.
    const Vec3d m = massPoint(sampleShape(shape, kRes, {0, 0, 0}, 0.25), {7, 8, 8}, 4);
    Vec3d a{v[0] - m[0], v[1] - m[1], v[2] - m[2]}, b{c[0] - m[0], c[1] - m[1], c[2] - m[2]};
    Vec3d x{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    EXPECT_NEAR(std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]), 0.0, 1e-3);
    EXPECT_GT(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], 0.0);
}

// The top face of a slab lies just above cell (8, 8, 8): within eps it is gathered, beyond it not.
// Confined: a plane the cell's own window sees stays where it is; one just
// beyond it is fitted from the cells around and put back onto the cell's face.
TEST(ContourVertices, SampleWindowReachesEpsBeyondTheFaces) {
    const double eps = 0.25 * 0.001;
    struct Case {
        double beyond;
        double z;  // expected vertex z
    } cases[] = {{0.5 * eps, 9.0 + 0.5 * eps}, {2 * eps, 9.0}, {-0.5, 8.5}};
    for (const Case& k : cases) {
        const auto shape = boxShape({1.4, 1.4, 1.4}, {14.6, 14.6, 9.0 + k.beyond});
        std::vector<Vec3d> v = fit(shape, {{8, 8, 8}}, true);
        EXPECT_NEAR(v[0][2], k.z, 1e-5) << k.beyond;
        EXPECT_NEAR(v[0][0], 8.5, 1e-5) << k.beyond;
        EXPECT_NEAR(v[0][1], 8.5, 1e-5) << k.beyond;
    }
}

// A boundary cell need not hold a sample (a node turned inside to settle an
// ambiguous face, families voting a node differently): its vertex is fitted
// to the surface in the cells around it, not left at its centre, which can lie
// more than a cell from that surface.
TEST(ContourVertices, CellWithoutSamplesFitsTheSurfaceInTheCellsAroundIt) {
    struct Case {
        Vec3d hi;  // the box's upper corner
        Vec3d expected;
    } cases[] = {
        {{14.6, 14.6, 9.3}, {8.5, 8.5, 9.3}},  // a plane 0.3 above the cell
        {{7.8, 14.6, 7.6}, {7.8, 8.5, 7.6}},   // an edge beyond two of its faces
        {{7.9, 7.7, 7.6}, {7.9, 7.7, 7.6}},    // a corner below all three
    };
    for (const Case& k : cases) {
        const auto shape = boxShape({1.4, 1.4, 1.4}, k.hi);
        const std::vector<Vec3d> v = fit(shape, {{8, 8, 8}}, false);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(v[0][a], k.expected[a], 1e-4) << a;
    }
}

// ... when the cells around it hold none either.
TEST(ContourVertices, CellWithoutSamplesGetsItsCentre) {
    const auto shape = sphereShape({4, 4, 4}, 2);
    std::vector<Vec3d> v = fit(shape, {{12, 13, 11}, {15, 15, 15}}, true);
    EXPECT_NEAR(v[0][0], 12.5, 1e-6);
    EXPECT_NEAR(v[0][1], 13.5, 1e-6);
    EXPECT_NEAR(v[0][2], 11.5, 1e-6);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(v[1][a], 15.5, 1e-6);  // the far cell gathers from fewer rays
}

}  // namespace
