// Boolean results contoured back into meshes: closed, outward, and of the
// analytic volume.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "torv/torv.h"

namespace {

struct Record {
    MeshRecord r;
    explicit Record(const torvtest::Mesh& m) : r(torvtest::toRecord(m)) {}
    ~Record() { torvtest::freeRecord(r); }
};

torvtest::Mesh contour(const TORVcudaSolid& s) { return torvtest::contouredMesh(s, 1); }

// Edge-connected parts of a welded mesh.
std::vector<torvtest::Mesh> components(const torvtest::Mesh& mesh) {
    const torvtest::Mesh m = torvtest::weld(mesh);
    std::vector<unsigned> parent(m.vertices());
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](unsigned x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (size_t i = 0; i < m.f.size(); i += 3)
        for (int c = 1; c < 3; ++c) parent[find(m.f[i + c])] = find(m.f[i]);
    std::vector<int> part(m.vertices(), -1);
    std::vector<torvtest::Mesh> parts;
    for (size_t i = 0; i < m.f.size(); i += 3) {
        const unsigned root = find(m.f[i]);
        if (part[root] < 0) {
            part[root] = int(parts.size());
            parts.push_back(torvtest::Mesh{m.v, {}});
        }
        auto& f = parts[part[root]].f;
        f.insert(f.end(), {m.f[i], m.f[i + 1], m.f[i + 2]});
    }
    return parts;
}

struct CubeCase {
    const char* name;
    short op;
    double volume;
};

// [0,1]^3 and [0.5,1.5]^3 overlap in [0.5,1]^3 of volume 0.125.
const CubeCase kCubeCases[] = {
    {"union", 0, 1.875},
    {"intersection", 1, 0.125},
    {"a_minus_b", 2, 0.875},
    {"b_minus_a", 3, 0.875},
};

class Boolean2Cubes : public ::testing::TestWithParam<CubeCase> {};

TEST_P(Boolean2Cubes, ContourIsClosedOutwardAndOfTheAnalyticVolume) {
    const CubeCase& c = GetParam();
    Record a(torvtest::box(0, 0, 0, 1, 1, 1)), b(torvtest::box(0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f));
    TORVcudaSolid R{};
    ASSERT_EQ(TORVBoolean2(&a.r, &b.r, &R, 101, c.op), 1);
    const torvtest::Mesh m = contour(R);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    EXPECT_EQ(components(m).size(), 1u);
    // Box faces come back as planes; one face moved by a ray spacing would
    // change the smallest of these volumes by over 3%.
    EXPECT_NEAR(torvtest::signedVolume(m), c.volume, 0.005 * c.volume);
    FreeTORV(&R);
}

INSTANTIATE_TEST_SUITE_P(Cases, Boolean2Cubes, ::testing::ValuesIn(kCubeCases),
                         [](const ::testing::TestParamInfo<CubeCase>& i) { return std::string(i.param.name); });

TEST(BooleanMesh, MeshMinusSolidOnTheGrownGrid) {
    Record s(torvtest::box(0, 0, 0, 1, 1, 1)), m(torvtest::box(0.5f, 0.2f, 0.3f, 2.5f, 0.8f, 0.7f));
    TORVcudaSolid S{};
    BoundingBox box{};
    TORVSampling(&s.r, &S, &box, 40);
    ASSERT_EQ(TORVBoolean(&S, &m.r, 3), 1);
    const torvtest::Mesh out = contour(S);
    EXPECT_TRUE(torvtest::isClosedAndOriented(out));
    const double want = 1.5 * 0.6 * 0.4;  // [1, 2.5] x [0.2, 0.8] x [0.3, 0.7]
    EXPECT_NEAR(torvtest::signedVolume(out), want, 0.005 * want);
    FreeTORV(&S);
}

TEST(BooleanMesh, IntersectionWithDisjointMeshContoursToNothing) {
    Record s(torvtest::sphere(0, 0, 0, 1)), m(torvtest::box(3, 3, 3, 4, 4, 4));
    TORVcudaSolid S{};
    BoundingBox box{};
    TORVSampling(&s.r, &S, &box, 32);
    TORVBoolean(&S, &m.r, 1);
    EXPECT_EQ(contour(S).faces(), 0u);
    FreeTORV(&S);
}

// A hollow ball: the outer sphere outward, the inner one facing the hole.
TEST(BooleanMesh, SphereMinusConcentricSphereIsAClosedShell) {
    const float R1 = 1.0f, R2 = 0.5f;
    Record outer(torvtest::sphere(0, 0, 0, R1)), inner(torvtest::sphere(0, 0, 0, R2));
    TORVcudaSolid S{};
    ASSERT_EQ(TORVBoolean2(&outer.r, &inner.r, &S, 96, 2), 1);
    const torvtest::Mesh m = contour(S);
    EXPECT_TRUE(torvtest::isClosedAndOriented(m));
    const auto parts = components(m);
    ASSERT_EQ(parts.size(), 2u);
    const double pi = std::acos(-1.0);
    const double vOuter = 4.0 / 3.0 * pi * R1 * R1 * R1, vInner = 4.0 / 3.0 * pi * R2 * R2 * R2;
    double v0 = torvtest::signedVolume(parts[0]), v1 = torvtest::signedVolume(parts[1]);
    if (v0 < v1) std::swap(v0, v1);
    // The tessellated spheres fall short of the round ones by about 0.2%.
    EXPECT_NEAR(v0, vOuter, 0.01 * vOuter);
    EXPECT_NEAR(v1, -vInner, 0.01 * vInner);
    EXPECT_NEAR(torvtest::signedVolume(m), vOuter - vInner, 0.01 * (vOuter - vInner));
    FreeTORV(&S);
}

}  // namespace
