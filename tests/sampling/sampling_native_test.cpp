// Sampling a mesh into a TORV solid, checked against the analytic shapes.
// No OpenGL context is current in this suite, so the CPU backend samples natively.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "device/device.h"
#include "sampling/sampling_collect.h"
#include "sampling/sampling_native.h"
#include "sampling/sampling_support.h"
#include "solid/rays.h"

using namespace torvtest;

namespace {

// Samples small meshes of known shape and compares the rays of the resulting solid with what
// geometry predicts. Most tests go through sampleMesh, which calls TORVSampling, keeps its printed
// output and downloads the solid; the checks then walk directions, rows and columns and read each
// ray's slice of the index, normal and depth arrays. Tests built from loose faces hold a
// CrossingsAsDrawn object, because the winding rule would otherwise act on their crossings. Others
// cover refused input, the direct native call and digests of shared meshes. The zero box below
// makes the call fit the cube to the mesh.
const BoundingBox kZeroBox{0, 0, 0, 0, 0, 0};

// World coordinates of ray (col, row) of direction d on axes colAxis, rowAxis.
void rayPoint(const HostSolid& h, int d, int col, int row, double& c, double& r) {
    // The origin is the centre of ray 0, so no half spacing is added here. The sums are done in
    // double to keep float rounding out of the inside tests.
    c = h.origin[torv::colAxis(d)] + col * double(h.gridWidth);
    r = h.origin[torv::rowAxis(d)] + row * double(h.gridWidth);
}

// Every ray: even count, ascending |depth|.
void expectEvenAndSorted(const HostSolid& h) {
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k < h.res * h.res; ++k) {
            // The index holds running totals: ray k owns the samples from index[k] up to, but not
            // including, index[k + 1].
            const unsigned a = h.index[d][k], b = h.index[d][k + 1];
            ASSERT_EQ((b - a) % 2, 0u) << "direction " << d << " ray " << k;
            // Depths are compared by magnitude because their sign holds the normal's z sign. Equal
            // neighbours are allowed.
            for (unsigned i = a + 1; i < b; ++i) ASSERT_LE(std::fabs(h.depth[d][i - 1]), std::fabs(h.depth[d][i]));
        }
}

Mesh octahedron(float cx, float cy, float cz, float r) {
    Mesh m;
    // Vertices come in opposite pairs, + before -: 0 and 1 on x, 2 and 3 on y, 4 and 5 on z. The
    // loops below rely on this order to build one face per octant.
    m.v = {cx + r, cy, cz, cx - r, cy, cz, cx, cy + r, cz, cx, cy - r, cz, cx, cy, cz + r, cx, cy, cz - r};
    for (int sx = 0; sx < 2; ++sx)
        for (int sy = 0; sy < 2; ++sy)
            for (int sz = 0; sz < 2; ++sz) {
                unsigned a = unsigned(sx), b = unsigned(2 + sy), c = unsigned(4 + sz);
                // Outward when the signs' product is positive; otherwise turn the face.
                const int sign = (sx ? -1 : 1) * (sy ? -1 : 1) * (sz ? -1 : 1);
                // For sx = 1 and sy = sz = 0 the product is -1, so the corners 1, 2, 4 are stored
                // as 1, 4, 2.
                if (sign > 0)
                    m.f.insert(m.f.end(), {a, b, c});
                else
                    m.f.insert(m.f.end(), {a, c, b});
            }
    return m;
}

}  // namespace

TEST(Sampling, AxisAlignedBoxGivesTwoSamplesPerInsideRay) {
    // Ray centres lie at 0.5, 1.5, 2.5 and 3.5, and none of these bounds coincides with one, so
    // each ray is clearly in or out. Along z, for instance, x and y each admit 1.5 and 2.5, which
    // makes four rays with samples.
    const float lo[3] = {1.2f, 0.7f, 0.6f}, hi[3] = {3.1f, 2.9f, 3.6f};
    const Sampled s = sampleMesh(box(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]), BoundingBox{0, 4, 0, 4, 0, 4}, 4);
    ASSERT_EQ(s.result, 1);
    const HostSolid& h = s.h;
    ASSERT_FLOAT_EQ(h.gridWidth, 1.0f);
    for (int d = 0; d < 3; ++d)
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col) {
                SCOPED_TRACE(testing::Message() << "d " << d << " col " << col << " row " << row);
                double c, r;
                rayPoint(h, d, col, row, c, r);
                const int ca = torv::colAxis(d), ra = torv::rowAxis(d);
                const bool inside = c > lo[ca] && c < hi[ca] && r > lo[ra] && r < hi[ra];
                ASSERT_EQ(rayCountOf(h, d, col, row), inside ? 2u : 0u);
                if (!inside) continue;
                const unsigned a = rayStart(h, d, col, row);
                // Entering through the low face (outward normal -axis d), leaving through the high one.
                EXPECT_NEAR(std::fabs(h.depth[d][a]), lo[d] - h.origin[d], 1e-5);
                // Both faces lie above the origin at 0.5, so the magnitude of the depth equals the
                // coordinate minus the origin without further sign handling.
                EXPECT_NEAR(std::fabs(h.depth[d][a + 1]), hi[d] - h.origin[d], 1e-5);
                float n0[3] = {0, 0, 0}, n1[3] = {0, 0, 0};
                n0[d] = -1;
                n1[d] = 1;
                EXPECT_NEAR(h.nx[d][a], n0[0], 1e-6);
                EXPECT_NEAR(h.ny[d][a], n0[1], 1e-6);
                EXPECT_NEAR(h.nx[d][a + 1], n1[0], 1e-6);
                EXPECT_NEAR(h.ny[d][a + 1], n1[1], 1e-6);
                // The depth sign is the normal's z sign; z = 0 is stored positive.
                EXPECT_EQ(h.depth[d][a] < 0, d == 2);
                EXPECT_GT(h.depth[d][a + 1], 0.0f);
            }
}

TEST(Sampling, MeshOutsideTheCubeGivesAnEmptySolid) {
    const Sampled s = sampleMesh(box(5, 5, 5, 6, 6, 6), BoundingBox{0, 1, 0, 1, 0, 1}, 8);
    ASSERT_EQ(s.result, 1);
    // The line is printed once per direction, hence three times. A mesh that misses the cube is a
    // valid, empty result and not a refusal.
    EXPECT_EQ(countOccurrences(s.out, "n_max=0   sampleNum=0\n"), 3) << s.out;
    for (int d = 0; d < 3; ++d) {
        EXPECT_TRUE(s.h.depth[d].empty());
        // The index array is still filled for an empty solid; its running totals simply stay 0.
        for (unsigned v : s.h.index[d]) ASSERT_EQ(v, 0u);
    }
}

TEST(Sampling, MeshWithoutFacesInAGivenCubeIsEmpty) {
    // The box has to have extent here: with a point box there would be no vertices to fit a cube
    // to, and the call refuses that.
    Mesh none;
    const Sampled s = sampleMesh(none, BoundingBox{0, 1, 0, 1, 0, 1}, 4);
    ASSERT_EQ(s.result, 1);
    EXPECT_EQ(countOccurrences(s.out, "n_max=0   sampleNum=0\n"), 3);
}

TEST(Sampling, SphereSamplesLieOnTheSphere) {
    const double R = 1.0, C[3] = {0.3, -0.2, 0.1};
    const Mesh m = sphere(float(C[0]), float(C[1]), float(C[2]), float(R), 5);
    const Sampled s = sampleMesh(m, kZeroBox, 64);
    ASSERT_EQ(s.result, 1);
    const HostSolid& h = s.h;
    expectEvenAndSorted(h);
    // The facets of a level-5 icosphere of radius 1 lie within 4e-4 of the sphere
    // and their normals within 2 degrees of radial.
    const double cosLimit = std::cos(3.0 * M_PI / 180);
    for (int d = 0; d < 3; ++d) {
        // Keeps the loops below from passing on a nearly empty solid. The cube's side is about
        // 2.33, so the spacing is about 0.036 and some 2400 rays per direction cross the unit
        // disc, with two samples each.
        ASSERT_GT(h.depth[d].size(), 1000u);
        for (int row = 0; row < h.res; ++row)
            for (int col = 0; col < h.res; ++col) {
                double c, r;
                rayPoint(h, d, col, row, c, r);
                // Squared distance of the ray from the sphere's axis parallel to d, taken in the
                // plane of the column and row axes.
                const double off2 = (c - C[torv::colAxis(d)]) * (c - C[torv::colAxis(d)]) +
                                    (r - C[torv::rowAxis(d)]) * (r - C[torv::rowAxis(d)]);
                const unsigned n = rayCountOf(h, d, col, row);
                // Rays between 0.99 and 1.01 from the axis get no fixed count, since the facets
                // only approximate the silhouette there. Their samples, if they have some, are
                // still checked for position and normal.
                if (off2 < (R - 0.01) * (R - 0.01)) ASSERT_EQ(n, 2u);
                if (off2 > (R + 0.01) * (R + 0.01)) ASSERT_EQ(n, 0u);
                for (unsigned i = rayStart(h, d, col, row), e = i + n; i < e; ++i) {
                    float p[3];
                    torv::samplePosition(h.origin, h.gridWidth, d, col, row, h.depth[d][i], p);
                    const double v[3] = {p[0] - C[0], p[1] - C[1], p[2] - C[2]};
                    const double dist = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                    ASSERT_NEAR(dist, R, 1e-3);
                    // Only x and y of the normal are stored; z is recovered from them, with its
                    // sign taken from the depth.
                    const double nz = torv::decodeNz(h.nx[d][i], h.ny[d][i], h.depth[d][i]);
                    const double dot = (h.nx[d][i] * v[0] + h.ny[d][i] * v[1] + nz * v[2]) / dist;
                    // Near the silhouette the z component is poorly conditioned; x, y are exact.
                    if (std::fabs(nz) > 0.05) ASSERT_GT(dot, cosLimit);
                }
            }
    }
}

TEST(Sampling, TorusHasFourCrossingsThroughTheHole) {
    const double R = 1.0, r = 0.3;
    const Sampled s = sampleMesh(torus(float(R), float(r), 96, 48), kZeroBox, 48);
    ASSERT_EQ(s.result, 1);
    const HostSolid& h = s.h;
    expectEvenAndSorted(h);
    const double margin = 0.02;  // facet chord error plus a safety factor
    int fours = 0;
    for (int d = 0; d < 2; ++d)  // rays along x and y cross the tube twice near the centre
        for (int row = 0; row < h.res; ++row)
            for (int col = 0; col < h.res; ++col) {
                double c, rr;
                rayPoint(h, d, col, row, c, rr);
                // Direction 0: column axis y, row axis z. Direction 1: column axis z, row axis x.
                const double z = d == 0 ? rr : c, other = d == 0 ? c : rr;
                // At |z| = r the ray grazes the top or bottom of the tube, where the facets decide
                // whether it is hit.
                if (std::fabs(std::fabs(z) - r) < margin) continue;
                unsigned expected = 0;
                if (std::fabs(z) < r) {
                    // At height z the torus is cut in a ring from R - a to R + a. For z = 0, a is
                    // 0.3: a ray less than 0.7 from the centre passes through the ring on both
                    // sides of the hole and crosses four times, one between 0.7 and 1.3 crosses
                    // twice, one further out misses.
                    const double a = std::sqrt(r * r - z * z);
                    const double t = std::fabs(other);
                    if (std::fabs(t - (R - a)) < margin || std::fabs(t - (R + a)) < margin) continue;
                    expected = t < R - a ? 4 : (t < R + a ? 2 : 0);
                }
                ASSERT_EQ(rayCountOf(h, d, col, row), expected) << d << " " << col << " " << row;
                fours += expected == 4;
            }
    // Makes sure the four-crossing case was really met and not skipped by the margins.
    EXPECT_GT(fours, 20);
}

TEST(Sampling, SameMeshTwiceGivesIdenticalArrays) {
    const Mesh m = torus(1.0f, 0.4f, 48, 24);
    const Sampled a = sampleMesh(m, kZeroBox, 40);
    const Sampled b = sampleMesh(m, kZeroBox, 40);
    ASSERT_EQ(a.result, 1);
    ASSERT_EQ(b.result, 1);
    // The vectors are compared for exact equality, with no tolerance, so the order of the samples
    // and their rounding have to be the same in both runs.
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(a.h.index[d], b.h.index[d]);
        EXPECT_EQ(a.h.nx[d], b.h.nx[d]);
        EXPECT_EQ(a.h.ny[d], b.h.ny[d]);
        EXPECT_EQ(a.h.depth[d], b.h.depth[d]);
    }
}

TEST(Sampling, LayersAreSortedWithTheirOwnNormals) {
    // Three open squares bound no solid, and the test needs all three crossings kept with their
    // own normals.
    const torvtest::CrossingsAsDrawn asDrawn;
    // Three squares across the cube at z = 0.7, 0.2, 0.5 in face order, facing -z, -z, +z.
    struct Square {
        float z;
        bool up;
    };
    const Square squares[] = {{0.7f, false}, {0.2f, false}, {0.5f, true}};
    Mesh m;
    for (const Square& q : squares) {
        Mesh one;
        // The square reaches half a unit past the cube, so its outline stays clear of the rays.
        // Its diagonal x = y does run through the ray centres with col == row, and those must also
        // count the square once.
        one.v = {-0.5f, -0.5f, q.z, 1.5f, -0.5f, q.z, 1.5f, 1.5f, q.z, -0.5f, 1.5f, q.z};
        one.f = q.up ? std::vector<unsigned>{0, 1, 2, 0, 2, 3} : std::vector<unsigned>{0, 2, 1, 0, 3, 2};
        m.append(one);
    }
    const Sampled s = sampleMesh(m, BoundingBox{0, 1, 0, 1, 0, 1}, 4);
    ASSERT_EQ(s.result, 1);
    const HostSolid& h = s.h;
    for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(h.index[2][k + 1] - h.index[2][k], 3u);
        const unsigned a = h.index[2][k];
        // Sorting by depth has to carry each normal along: face order 0.7 down, 0.2 down, 0.5 up
        // becomes 0.2 down, 0.5 up, 0.7 down.
        const float expectedZ[3] = {0.2f, 0.5f, 0.7f};
        const bool expectedUp[3] = {false, true, false};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(std::fabs(h.depth[2][a + i]), expectedZ[i] - h.origin[2], 1e-6);
            EXPECT_EQ(h.depth[2][a + i] > 0, expectedUp[i]);
            EXPECT_FLOAT_EQ(h.nx[2][a + i], 0.0f);
            EXPECT_FLOAT_EQ(h.ny[2][a + i], 0.0f);
        }
    }
}

TEST(Sampling, RaysThroughSharedEdgesAndVerticesCountOnce) {
    // Grid spacing 1 with ray centres at k + 0.5: the cube's edges and
    // diagonals and the octahedron's apexes and edges lie on ray centres.
    struct Case {
        const char* name;
        Mesh mesh;
        // Distance of the ray from the shape's axis in the L-infinity (cube)
        // or L1 (octahedron) sense; inside when below `reach`.
        bool l1;
        double reach;
    };
    const Case cases[] = {
        {"cube", box(1.5f, 1.5f, 1.5f, 5.5f, 5.5f, 5.5f), false, 2.0},
        {"octahedron", octahedron(4.5f, 4.5f, 4.5f, 3.0f), true, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sampled s = sampleMesh(c.mesh, BoundingBox{0, 9, 0, 9, 0, 9}, 9);
        ASSERT_EQ(s.result, 1);
        const HostSolid& h = s.h;
        ASSERT_FLOAT_EQ(h.gridWidth, 1.0f);
        // The octahedron is centred at 4.5 with radius 3, the cube at 3.5 with half side 2, both
        // the same on all three axes, so one centre serves each direction.
        const double centre = c.l1 ? 4.5 : 3.5;
        int strictlyInside = 0;
        for (int d = 0; d < 3; ++d)
            for (int row = 0; row < 9; ++row)
                for (int col = 0; col < 9; ++col) {
                    double x, y;
                    rayPoint(h, d, col, row, x, y);
                    const double dx = std::fabs(x - centre), dy = std::fabs(y - centre);
                    const double dist = c.l1 ? dx + dy : std::max(dx, dy);
                    const unsigned n = rayCountOf(h, d, col, row);
                    // Distances come in whole steps of the spacing; the small slack puts rays
                    // exactly at the reach into the silhouette branch.
                    if (dist < c.reach - 1e-9) {
                        ASSERT_EQ(n, 2u) << d << " " << col << " " << row;
                        ++strictlyInside;
                    } else {
                        // On the silhouette both or neither of the two sheets count.
                        ASSERT_TRUE(n == 0 || n == 2) << d << " " << col << " " << row << " " << n;
                    }
                }
        // The cube has 3 x 3 inside rays per direction, 27 in all, and the octahedron 13 per
        // direction, 39 in all, so both pass the 24.
        EXPECT_GT(strictlyInside, 3 * 8);
    }
}

TEST(Sampling, MoreThan255CrossingsKeepTheFirstInFaceOrder) {
    const torvtest::CrossingsAsDrawn asDrawn;
    // 300 slabs, the highest first in face order; every z ray crosses 600 faces.
    const int slabs = 300;
    // The lowest slab starts at 0.95 - 299 * 0.003 - 0.0015 = 0.0515, so the whole stack lies
    // within the cube and clipping removes none of it.
    const double pitch = 0.003, thick = 0.0015, top = 0.95;
    Mesh m;
    std::vector<double> faceOrderZ;  // z of the covering faces in face order
    for (int i = 0; i < slabs; ++i) {
        // Computed in double and narrowed to float on use, so the expected heights below match the
        // vertices the mesh really holds.
        const double z1 = top - i * pitch, z0 = z1 - thick;
        m.append(box(0.05f, 0.05f, float(z0), 0.95f, 0.95f, float(z1)));
        faceOrderZ.push_back(float(z0));  // box(): the z0 pair of faces comes first
        faceOrderZ.push_back(float(z1));
    }
    const Sampled s = sampleMesh(m, BoundingBox{0, 1, 0, 1, 0, 1}, 4);
    ASSERT_EQ(s.result, 1);
    // A ray holds at most 255 crossings, and all 16 z rays are full: 16 * 255 = 4080.
    EXPECT_NE(s.out.find("n_max=255   sampleNum=4080\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("Warning: 16 rays of direction 2 reach 255 crossings"), std::string::npos) << s.out;
    // The x and y rays stay far from the limit: at a given height they meet one slab at most, that
    // is two faces.
    EXPECT_EQ(countOccurrences(s.out, "Warning:"), 1);
    // Which crossings survive is decided by face order, before sorting. The first 255 are both
    // faces of slabs 0 to 126 and the z0 face of slab 127; these are then sorted by height to
    // match the stored order.
    std::vector<double> kept(faceOrderZ.begin(), faceOrderZ.begin() + 255);
    std::sort(kept.begin(), kept.end());
    const HostSolid& h = s.h;
    for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(h.index[2][k + 1] - h.index[2][k], 255u);
        for (int i = 0; i < 255; ++i)
            ASSERT_NEAR(std::fabs(h.depth[2][h.index[2][k] + i]), kept[i] - h.origin[2], 2e-6) << k << " " << i;
    }
}

TEST(Sampling, RefusesWhatCannotBeSampled) {
    const Mesh good = box(0, 0, 0, 1, 1, 1);
    MeshRecord r = toRecord(good);
    // The cube has vertices 0 to 7, so index 8 is the first one out of range.
    unsigned badFaces[3] = {0, 1, 8};
    // The cube with one vertex moved, and with one vertex more that no face uses.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Changes the x of face 0's first corner on a copy of the vertices, so a face is certain to
    // use the altered vertex.
    auto moved = [&](float x) {
        std::vector<float> v(good.v);
        v[3 * good.f[0]] = x;
        return v;
    };
    std::vector<float> nanCorner = moved(nan), infCorner = moved(-inf), farCorner = moved(1e38f);
    std::vector<float> nanSpare(good.v);
    nanSpare.insert(nanSpare.end(), {0.5f, nan, 0.5f});
    std::vector<float> huge(good.v);
    for (float& x : huge) x *= 1e37f;
    // The record borrows the vector's storage and the cube's face table and owns neither. That is
    // why the altered vertex lists are named variables that outlive the cases.
    auto with = [&](std::vector<float>& v) {
        return MeshRecord{r.faceTable, v.data(), nullptr, r.faceNum, int(v.size() / 3)};
    };
    struct Case {
        const char* name;
        MeshRecord mesh;
        BoundingBox box;
        int res;
        const char* message;
    };
    // Some numbers sit just past a limit: 46341 squared is 2147488281, more than a 32-bit int
    // holds. Near 1e7 floats are 1 apart, while a side of 2 over 256 rays asks for a spacing of
    // about 0.008; 1e-17 over 64 gives about 1.6e-19.
    const Case cases[] = {
        {"res 0", r, kZeroBox, 0, "res 0"},
        {"res too large", r, BoundingBox{0, 1, 0, 1, 0, 1}, 46341, "res 46341"},
        {"res 1 with a point box", r, kZeroBox, 1, "res 1"},
        {"face beyond the vertices", MeshRecord{badFaces, r.vertexTable, nullptr, 1, 8}, kZeroBox, 8, "vertex 8"},
        {"no vertex table", MeshRecord{r.faceTable, nullptr, nullptr, 12, 8}, kZeroBox, 8, "no vertex table"},
        {"point box and no vertices", MeshRecord{nullptr, nullptr, nullptr, 0, 0}, kZeroBox, 8, "no cube"},
        {"point box at every vertex", MeshRecord{nullptr, r.vertexTable, nullptr, 0, 1}, kZeroBox, 8, "no cube"},
        {"NaN corner", with(nanCorner), kZeroBox, 8, "face 0 has a corner (vertex 0) at (nan"},
        {"NaN corner in a given cube", with(nanCorner), BoundingBox{-1, 2, -1, 2, -1, 2}, 8, "face 0 has a corner"},
        {"infinite corner", with(infCorner), kZeroBox, 8, "not a finite point"},
        {"NaN vertex of no face", with(nanSpare), kZeroBox, 8, "vertex 8, used by no face"},
        {"one corner at 1e38", with(farCorner), kZeroBox, 64, "beyond the 1e+18"},
        {"extent near 1e38", with(huge), kZeroBox, 16, "beyond the 1e+18"},
        {"box with a NaN bound", r, BoundingBox{nan, 1, 0, 1, 0, 1}, 8, "not a finite number"},
        {"infinite box", r, BoundingBox{-inf, inf, -inf, inf, -inf, inf}, 8, "not a finite number"},
        {"inverted box", r, BoundingBox{2, -1, 2, -1, 2, -1}, 8, "x minimum 2 above its maximum -1"},
        {"box inverted on z only", r, BoundingBox{-1, 2, -1, 2, 2, -1}, 8, "z minimum 2 above"},
        {"box without x extent", r, BoundingBox{0, 0, 0, 1, 0, 1}, 8, "no x extent"},
        {"spacing below what the coordinates resolve", r, BoundingBox{1e7f, 1e7f + 2, 1e7f, 1e7f + 2, 1e7f, 1e7f + 2},
         256, "finer than"},
        {"spacing below 1e-18", r, BoundingBox{0, 1e-17f, 0, 1e-17f, 0, 1e-17f}, 64, "finer than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TORVcudaSolid s{};
        BoundingBox b = c.box;
        // Taken before the call to show that a refusal leaves no device memory allocated.
        const size_t before = torv::dev::deviceBytesInUse();
        testing::internal::CaptureStdout();
        const int result = TORVSampling(&c.mesh, &s, &b, c.res);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The n_max line belongs to a completed direction, so its absence shows that nothing was
        // sampled before the refusal.
        EXPECT_EQ(out.find("n_max"), std::string::npos);
        EXPECT_EQ(s.res, 0);
        EXPECT_EQ(torv::dev::deviceBytesInUse(), before);
        // A bytewise comparison, because a box with a NaN bound would not compare equal to itself
        // as floats.
        EXPECT_EQ(memcmp(&b, &c.box, sizeof b), 0);
    }
    freeRecord(r);
}

TEST(Sampling, NativePathCanBeCalledDirectly) {
    // The comparison with the drawing calls the native path by name.
    const Mesh m = sphere(0, 0, 0, 1, 3);
    MeshRecord r = toRecord(m);
    BoundingBox b{-1.5f, 1.5f, -1.5f, 1.5f, -1.5f, 1.5f};
    TORVcudaSolid direct{};
    // Unlike TORVSampling, which takes an empty solid, the native path expects the arrays
    // allocated and the grid set by the caller. Here the spacing is 3 / 16 = 0.1875 and the origin
    // -1.5 + 0.09375 = -1.40625 on each axis, as TORVSampling derives them from the same box.
    mallocTORV(&direct, 16);
    direct.gridWidth = 3.0f / 16;
    for (int a = 0; a < 3; ++a) direct.origin[a] = -1.5f + direct.gridWidth / 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(torv::samplingNative(&r, &direct, b), 1);
    TORVcudaSolid viaCall{};
    EXPECT_EQ(TORVSampling(&r, &viaCall, &b, 16), 1);
    testing::internal::GetCapturedStdout();
    const HostSolid x = download(direct), y = download(viaCall);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(x.index[d], y.index[d]);
        EXPECT_EQ(x.depth[d], y.depth[d]);
    }
    FreeTORV(&direct);
    FreeTORV(&viaCall);
    freeRecord(r);
}

TEST(Sampling, TheCubeClipsFacesAlongTheRay) {
    // The clipped box leaves a single crossing on a z ray, an odd count that is kept only as
    // drawn.
    const torvtest::CrossingsAsDrawn asDrawn;
    // The box reaches below the cube: its bottom is cut off, so z rays meet only the top.
    const Sampled s = sampleMesh(box(0.2f, 0.2f, -1.0f, 0.8f, 0.8f, 0.5f), BoundingBox{0, 1, 0, 1, 0, 1}, 8);
    ASSERT_EQ(s.result, 1);
    const HostSolid& h = s.h;
    for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 8; ++col) {
            double x, y;
            rayPoint(h, 2, col, row, x, y);
            // Centres are 0.125 apart starting at 0.0625, so those from 0.3125 to 0.6875 fall
            // inside: 4 on each axis. The neighbours 0.1875 and 0.8125 are just outside.
            const bool over = x > 0.2 && x < 0.8 && y > 0.2 && y < 0.8;
            ASSERT_EQ(rayCountOf(h, 2, col, row), over ? 1u : 0u);
            // Without an absolute value the check also covers the sign: the top faces +z, so its
            // depth must be positive, 0.5 - 0.0625 = 0.4375.
            if (over) EXPECT_NEAR(h.depth[2][rayStart(h, 2, col, row)], 0.5 - h.origin[2], 1e-6);
        }
}

TEST(Sampling, FarCornersKeepExactEdges) {
    const torvtest::CrossingsAsDrawn asDrawn;
    // One triangle whose corners lie 2^17 cube widths away (beyond 2^20 pixels):
    // its edge x = y + 9/64 crosses the cube between ray centres.
    const float far = 131072.0f, shift = 0.140625f;
    Mesh m;
    m.v = {-far + shift, -far, 0.5f, far + shift, far, 0.5f, -far, far, 0.5f};
    m.f = {0, 1, 2};
    const Sampled s = sampleMesh(m, BoundingBox{0, 1, 0, 1, 0, 1}, 10);
    ASSERT_EQ(s.result, 1);
    const HostSolid& h = s.h;
    for (int row = 0; row < 10; ++row)
        for (int col = 0; col < 10; ++col) {
            // Centres are 0.1 apart and the face covers x - y < 0.140625. A column one ahead of
            // its row gives 0.1 and is covered; two ahead gives 0.2 and is not.
            const unsigned expected = col - row <= 1 ? 1u : 0u;
            ASSERT_EQ(rayCountOf(h, 2, col, row), expected) << col << " " << row;
            if (expected) EXPECT_NEAR(h.depth[2][rayStart(h, 2, col, row)], 0.5 - h.origin[2], 1e-6);
        }
}

TEST(Sampling, FacesFarAboveOrBelowTheRowsAddNothing) {
    // Triangles whose rows (seen along x, rows along z) lie 2^31 to 2^32
    // pixels beyond the grid, on either side: their row range must not wrap
    // into the grid when it is narrowed to an int.
    for (const float z : {3e8f, 4e8f, -3e8f, -4e8f}) {
        SCOPED_TRACE(testing::Message() << "z " << z);
        Mesh m;
        // The extra 1000 gives the triangle height when seen along x, well above the float step of
        // 32 at this size, so it spans a range of rows.
        m.v = {0.2f, 0.2f, z, 0.8f, 0.2f, z + 1000.0f, 0.5f, 0.8f, z};
        m.f = {0, 1, 2};
        const Sampled s = sampleMesh(m, BoundingBox{0, 1, 0, 1, 0, 1}, 10);
        ASSERT_EQ(s.result, 1);
        EXPECT_EQ(countOccurrences(s.out, "n_max=0   sampleNum=0\n"), 3) << s.out;
    }
}

TEST(Sampling, FacesWithoutAreaOrWithoutNumbersAddNothing) {
    const torvtest::CrossingsAsDrawn asDrawn;
    Mesh m = box(0.2f, 0.2f, 0.2f, 3.8f, 3.8f, 3.8f);
    // Read before the insertion, so it is the index of the first vertex added.
    const unsigned base = unsigned(m.vertices());
    // Seen along any axis this line runs through ray centres such as (1.5, 1.5), so a rasteriser
    // that counted bare edges would add crossings there.
    m.v.insert(m.v.end(), {1, 1, 1, 2, 2, 2, 3, 3, 3});
    m.f.insert(m.f.end(), {base, base + 1, base + 2,       // three corners on one line
                           base + 1, base + 1, base + 1});  // one point
    const Sampled s = sampleMesh(m, BoundingBox{0, 4, 0, 4, 0, 4}, 4);
    ASSERT_EQ(s.result, 1);
    // All 16 rays of a direction pass through the box, whose sides run from 0.2 to 3.8 around
    // centres 0.5 to 3.5. A third crossing could come only from the two added faces.
    for (int d = 0; d < 3; ++d)
        for (int k = 0; k < 16; ++k) ASSERT_EQ(s.h.index[d][k + 1] - s.h.index[d][k], 2u);
}

TEST(Sampling, FaceTooSmallForAPlaneNormalIsStoredPositive) {
    const torvtest::CrossingsAsDrawn asDrawn;
    // A square of side 3e-5 facing -z: its plane normal (9e-10 long) is below the cut-off,
    // so the samples carry a zero normal and a positive depth.
    const float e = 1e-5f;
    Mesh m;
    m.v = {-e, -e, e / 2, 2 * e, -e, e / 2, 2 * e, 2 * e, e / 2, -e, 2 * e, e / 2};
    m.f = {0, 2, 1, 0, 3, 2};
    const Sampled s = sampleMesh(m, BoundingBox{0, e, 0, e, 0, e}, 4);
    ASSERT_EQ(s.result, 1);
    // One sample per ray: dropping the normal must not drop the crossing.
    ASSERT_EQ(s.h.depth[2].size(), 16u);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(s.h.nx[2][i], 0.0f);
        EXPECT_EQ(s.h.ny[2][i], 0.0f);
        // The signed depth is compared. A face turned to -z would normally store a negative depth,
        // so this fails if the sign were still taken from the face: 5e-6 - 1.25e-6 = 3.75e-6.
        EXPECT_NEAR(s.h.depth[2][i], e / 2 - s.h.origin[2], 1e-9);
    }
}

#if defined(TORV_BACKEND_CPU)
// The records of real meshes, byte for byte, as the CPU rasteriser gave them
// before it became kernels of the device layer; closed, and open (every 97th
// face gone, so that the winding rule works). A deliberate change to the
// rasteriser's rules or to the collection renews the digests.
static uint64_t fnv(uint64_t h, const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        // The FNV-1a order, xor before multiply; the product wraps modulo 2^64. Since h goes in
        // and comes out, several blocks can be chained into one digest.
        h ^= c[i];
        h *= 1099511628211ull;
    }
    return h;
}

TEST(Sampling, SharedMeshRecordsKeepTheirBytes) {
    struct Case {
        const char* mesh;
        int holed;
        int res;
        uint64_t digest;
    };
    const Case cases[] = {
        {"bull", 0, 64, 0xafa4cbafabb42a5full},     {"bull", 0, 300, 0x6b07f4ad0c24d907ull},
        {"bull", 1, 64, 0x3dd147a064b6db4bull},     {"bull", 1, 300, 0x87ce993a123881f8ull},
        {"fandisk", 0, 64, 0xe14e02a81b2b9982ull},  {"fandisk", 0, 300, 0x3b9a07b966eda713ull},
        {"fandisk", 1, 64, 0x669264cde593bd64ull},  {"fandisk", 1, 300, 0xf287a6aa1827e902ull},
        {"knot1", 0, 64, 0x80aec824bb823df5ull},    {"knot1", 0, 300, 0xc622677e1139a80bull},
        {"knot1", 1, 64, 0x19e971c27f76c553ull},    {"knot1", 1, 300, 0xc103aef5133d5c24ull},
    };
    int found = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mesh) + (c.holed ? " with holes" : "") + " at res " + std::to_string(c.res));
        MeshRecord m{};
        testing::internal::CaptureStdout();
        const int imported = ImportSTLFile((meshDir() + "/" + c.mesh + ".stl").c_str(), &m);
        testing::internal::GetCapturedStdout();
        // A mesh that cannot be imported is passed over. The test is marked skipped only when none
        // was found.
        if (!imported) continue;
        ++found;
        std::vector<unsigned> faces;
        // In the holed cases faces 5, 102, 199 and so on are left out.
        for (int f = 0; f < m.faceNum; ++f)
            if (!c.holed || f % 97 != 5) faces.insert(faces.end(), m.faceTable + 3 * f, m.faceTable + 3 * f + 3);
        // A shallow copy: v shares the vertex table with m but takes its faces from the local
        // vector. So m is the record to free, and faces must outlive the sampling.
        MeshRecord v = m;
        v.faceTable = faces.data();
        v.faceNum = int(faces.size() / 3);
        TORVcudaSolid s{};
        BoundingBox box = kZeroBox;
        testing::internal::CaptureStdout();
        EXPECT_EQ(TORVSampling(&v, &s, &box, c.res), 1);
        testing::internal::GetCapturedStdout();
        TORVSamplingReport report{};
        // Read straight after the call, before another sampling can replace the report.
        TORVGetSamplingReport(&report);
        const HostSolid h = download(s);
        uint64_t digest = 1469598103934665603ull;
        // The box now holds the fitted cube, so the digest covers the fitting too. The order of
        // the blocks is part of the digest: moving one changes the value even with equal data.
        digest = fnv(digest, &box, sizeof box);
        digest = fnv(digest, s.origin, sizeof s.origin);
        digest = fnv(digest, &s.gridWidth, sizeof s.gridWidth);
        for (int d = 0; d < 3; ++d) {
            digest = fnv(digest, h.index[d].data(), h.index[d].size() * sizeof(unsigned));
            digest = fnv(digest, h.nx[d].data(), h.nx[d].size() * sizeof(float));
            digest = fnv(digest, h.ny[d].data(), h.ny[d].size() * sizeof(float));
            digest = fnv(digest, h.depth[d].data(), h.depth[d].size() * sizeof(float));
        }
        // The whole struct is hashed, so a change to its layout changes the digests as well.
        digest = fnv(digest, &report, sizeof report);
        // On a mismatch the new digest is printed in hex, in the form the table above uses.
        EXPECT_EQ(digest, c.digest) << std::hex << "0x" << digest;
        FreeTORV(&s);
        freeRecord(m);
    }
    if (found == 0) GTEST_SKIP() << "no shared meshes in " << meshDir();
}
#endif
