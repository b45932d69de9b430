// The Boolean exports on boxes: every ray of the result compared with the
// intervals the analytic boxes cut from it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "boolean/boolean.h"
#include "boolean/ray_checks.h"
#include "common/meshes.h"
#include "device/device.h"
#include "solid/rays.h"
#include "torv/torv.h"

namespace {

using booltest::combine;
using booltest::Intervals;
using booltest::rayIntervals;

// An axis-aligned box that serves both as mesh input and as the analytic reference. chord needs lo
// below hi on every axis.
struct Box3 {
    float lo[3], hi[3];
    torvtest::Mesh mesh() const { return torvtest::box(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]); }
};

// Owns a mesh record for the length of a scope, so it is released even when an ASSERT leaves the
// test early.
struct Record {
    MeshRecord r;
    explicit Record(const torvtest::Mesh& m) : r(torvtest::toRecord(m)) {}
    ~Record() { torvtest::freeRecord(r); }
};

// The chord a box cuts from ray (col, row) of direction d, in depth units;
// false when the ray misses it. `grazes` is set when the ray runs within a
// hair of one of the box's side faces, where the sampled answer is a tie.
bool chord(const Box3& b, const torvtest::HostSolid& h, int d, int col, int row, float& t0, float& t1, bool& grazes) {
    const int c = torv::colAxis(d), r = torv::rowAxis(d);
    // The origin is the position of ray (0, 0), half a spacing inside the grid's edge, so ray
    // positions are whole spacings from it.
    const double u = h.origin[c] + double(col) * h.gridWidth, v = h.origin[r] + double(row) * h.gridWidth;
    const double hair = 1e-3 * h.gridWidth;
    // The test is against the whole plane of a face, so a ray can count as grazing even where it
    // passes beside the box. The flag is only ever set here, so the caller must clear it for each
    // ray and can collect it over both boxes.
    for (double f : {b.lo[c] - u, b.hi[c] - u})
        if (std::fabs(f) < hair) grazes = true;
    for (double f : {b.lo[r] - v, b.hi[r] - v})
        if (std::fabs(f) < hair) grazes = true;
    if (!(b.lo[c] < u && u < b.hi[c] && b.lo[r] < v && v < b.hi[r])) return false;
    // Depths count from the origin along the ray, not from the grid's edge. With a spacing of 0.05
    // and a grid starting at -0.5, the origin is -0.475, and a face at 0 has depth 0.475.
    t0 = b.lo[d] - h.origin[d];
    t1 = b.hi[d] - h.origin[d];
    return true;
}

// Checks every ray of the solid against (first op second) of two boxes,
// op 3 meaning second minus first.
void expectBoxResult(const TORVcudaSolid& s, const Box3& first, const Box3& second, int op) {
    // Works from a host copy of the solid and derives ray positions from that copy's own origin
    // and spacing, so it also serves grids that have grown. An ASSERT failing in here ends this
    // function but not the test that called it.
    auto h = torvtest::download(s);
    ASSERT_GT(h.res, 0);
    int checked = 0;
    for (int d = 0; d < 3; ++d) {
        // The closing index entry must agree with the record's count before single rays are read
        // through the index.
        ASSERT_EQ(h.index[d].back(), unsigned(s.sampleNum[d]));
        for (int row = 0; row < h.res; ++row)
            for (int col = 0; col < h.res; ++col) {
                bool grazes = false;
                Intervals a, b;
                float t0, t1;
                if (chord(first, h, d, col, row, t0, t1, grazes)) a.push_back({t0, t1});
                if (chord(second, h, d, col, row, t0, t1, grazes)) b.push_back({t0, t1});
                if (grazes) continue;
                // For a ray through both kUnit and kShifted, the boxes cover 0 to 1 and 0.5 to 1.5
                // in world units. Code 0 then gives 0 to 1.5, code 1 gives 0.5 to 1, code 2 gives
                // 0 to 0.5, and code 3, computed with the operands exchanged, gives 1 to 1.5.
                const Intervals want = op == 3 ? combine(b, a, 2) : combine(a, b, op);
                // Rays are numbered row by row, with the column running fastest.
                const Intervals got = rayIntervals(h, d, size_t(row) * h.res + col);
                // Must stop on a mismatch, because the loop below indexes want by the size of got.
                ASSERT_EQ(got.size(), want.size()) << "op " << op << " d " << d << " ray " << col << "," << row;
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_NEAR(got[i].first, want[i].first, 1e-4) << "d " << d << " ray " << col << "," << row;
                    EXPECT_NEAR(got[i].second, want[i].second, 1e-4) << "d " << d << " ray " << col << "," << row;
                }
                ++checked;
            }
    }
    // Keeps the skipping of grazing rays from hollowing out the check. At res 101 there are 30603
    // rays, and more than 27542 of them must have been compared.
    EXPECT_GT(checked, 3 * h.res * h.res * 9 / 10);  // few rays graze a face
}

const Box3 kUnit = {{0, 0, 0}, {1, 1, 1}};
const Box3 kShifted = {{0.5f, 0.5f, 0.5f}, {1.5f, 1.5f, 1.5f}};

// Both meshes together span 0 to 1.5 on each axis, so the centre is 0.75. The half side is 0.55 *
// 1.5 plus two steps of 1.5 / 100, which is 0.855 and gives -0.105 to 1.605.
TEST(CommonSamplingBox, IsThePaddedCubeAroundBothMeshes) {
    Record a(kUnit.mesh()), b(kShifted.mesh());
    const BoundingBox box = torv::CommonSamplingBox(a.r, b.r, 101);
    for (float v : {box.xmin, box.ymin, box.zmin}) EXPECT_NEAR(v, -0.105f, 1e-6);
    for (float v : {box.xmax, box.ymax, box.zmax}) EXPECT_NEAR(v, 1.605f, 1e-6);
    // The largest extent may lie on any axis; the cube is centred per axis.
    Record c(torvtest::box(0, 0, 0, 1, 3, 2)), e(torvtest::box(-1, 0, 0, 0, 1, 1));
    const BoundingBox tall = torv::CommonSamplingBox(c.r, e.r, 11);
    // Half the cube's side: the largest extent is 3, on y, and res 11 makes ten steps of 0.3, so h
    // is 0.6 + 1.65 = 2.25. The centres are 0, 1.5 and 1, hence y starts at -0.75 and z ends at
    // 3.25.
    const float h = 3 / 10.f * 2 + 3 * 0.55f;
    EXPECT_NEAR(tall.xmin, 0 - h, 1e-5);
    EXPECT_NEAR(tall.xmax, 0 + h, 1e-5);
    EXPECT_NEAR(tall.ymin, 1.5f - h, 1e-5);
    EXPECT_NEAR(tall.zmax, 1 + h, 1e-5);
}

struct PairCase {
    const char* name;
    Box3 a, b;
    short op;
};

// Beyond the four codes on overlapping boxes, these rows cover shared faces and separation. The
// touching boxes meet at x = 1, so their union is a single interval along x and their intersection
// is empty. In the coincident case both boxes end at x = 1, and an x ray through both keeps only 0
// to 0.4.
const PairCase kPairCases[] = {
    {"union", kUnit, kShifted, 0},
    {"intersection", kUnit, kShifted, 1},
    {"a_minus_b", kUnit, kShifted, 2},
    {"b_minus_a", kUnit, kShifted, 3},
    {"touching_union", kUnit, {{1, 0, 0}, {1.7f, 1, 1}}, 0},
    {"touching_intersection", kUnit, {{1, 0, 0}, {1.7f, 1, 1}}, 1},
    {"coincident_face_difference", kUnit, {{0.4f, 0.4f, 0.4f}, {1, 1.3f, 1.3f}}, 2},
    {"disjoint_intersection", kUnit, {{1.2f, 0, 0}, {1.7f, 1, 1}}, 1},
};

class Boolean2Boxes : public ::testing::TestWithParam<PairCase> {};

TEST_P(Boolean2Boxes, EveryRayHoldsTheAnalyticResult) {
    const PairCase& c = GetParam();
    Record a(c.a.mesh()), b(c.b.mesh());
    // Has to start empty, since TORVBoolean2 refuses a result record that holds arrays.
    TORVcudaSolid R{};
    // Taken before the call, so that after FreeTORV any array left over from the operation shows
    // as a difference.
    const size_t before = torv::dev::deviceBytesInUse();
    EXPECT_EQ(TORVBoolean2(&a.r, &b.r, &R, 101, c.op), 1);
    // Both operands on the common cube's grid.
    const BoundingBox box = torv::CommonSamplingBox(a.r, b.r, 101);
    EXPECT_EQ(R.res, 101);
    // The cube's side is divided by res, not by res - 1, because each ray sits in the middle of
    // its cell: 1.71 / 101 is about 0.0169.
    EXPECT_FLOAT_EQ(R.gridWidth, (box.xmax - box.xmin) / 101);
    EXPECT_FLOAT_EQ(R.origin[1], box.ymin + R.gridWidth / 2);
    expectBoxResult(R, c.a, c.b, c.op);
    FreeTORV(&R);
    EXPECT_EQ(torv::dev::deviceBytesInUse(), before);  // the temporary solid is gone
}

INSTANTIATE_TEST_SUITE_P(Cases, Boolean2Boxes, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& i) { return std::string(i.param.name); });

// A solid sampled from a box, and a mesh box that reaches beyond the solid's
// grid so that the grid must grow.
class BooleanSolidWithMesh : public ::testing::TestWithParam<short> {
protected:
    const Box3 solidBox = kUnit;
    // Its far end at x = 2.5 lies well outside a grid sampled around the unit box, while y and z
    // stay within the solid.
    const Box3 meshBox = {{0.5f, 0.2f, 0.3f}, {2.5f, 0.8f, 0.7f}};
};

TEST_P(BooleanSolidWithMesh, ResultOnTheGrownGrid) {
    const short op = GetParam();
    Record s(solidBox.mesh()), m(meshBox.mesh());
    TORVcudaSolid S{};
    BoundingBox box{};
    ASSERT_EQ(TORVSampling(&s.r, &S, &box, 40), 1);
    // Spacing and res are saved now because TORVBoolean changes the same record in place.
    const float g = S.gridWidth;
    const int oldRes = S.res;
    EXPECT_EQ(TORVBoolean(&S, &m.r, op), 1);
    EXPECT_GT(S.res, oldRes);
    // The grown grid holds the mesh with two ray spacings to spare.
    const float gridMin = S.origin[0] - g / 2, gridMax = gridMin + S.res * g;
    EXPECT_LE(gridMin, meshBox.lo[0] - 2 * g);
    EXPECT_GE(gridMax, meshBox.hi[0] + 2 * g);
    // Growth may add rays but must not rescale, or the samples already held would no longer lie on
    // the grid's rays.
    EXPECT_NEAR(S.gridWidth, g, 1e-6 * g);
    expectBoxResult(S, solidBox, meshBox, op);
    FreeTORV(&S);
}

INSTANTIATE_TEST_SUITE_P(Codes, BooleanSolidWithMesh, ::testing::Values(short(0), short(1), short(2), short(3)));

// An empty result still has to be a well-formed solid: the grid grows to take in the mesh, the
// sample counts are 0, and each index array has res * res + 1 zero entries.
TEST(BooleanSolidWithMesh, IntersectionWithDisjointMeshLeavesNoSamples) {
    Record s(kUnit.mesh()), m(torvtest::box(3, 3, 3, 4, 4, 4));
    TORVcudaSolid S{};
    BoundingBox box{};
    TORVSampling(&s.r, &S, &box, 30);
    const int oldRes = S.res;
    EXPECT_EQ(TORVBoolean(&S, &m.r, 1), 1);
    EXPECT_GT(S.res, oldRes);
    auto h = torvtest::download(S);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(S.sampleNum[d], 0);
        ASSERT_EQ(h.index[d].size(), size_t(S.res) * S.res + 1);
        for (unsigned v : h.index[d]) ASSERT_EQ(v, 0u);
    }
    FreeTORV(&S);
}

TEST(BooleanSolidWithMesh, UnionOfGridWithoutSamplesIsTheMeshSampledOnTheGrownGrid) {
    Record m(kShifted.mesh());
    TORVcudaSolid S{};
    mallocTORV(&S, 20);
    // mallocTORV sets only res and the index arrays, so the placement is given by hand. With 20
    // rays of 0.05 and the first at 0.025, the grid spans 0 to 1, and the mesh reaching 1.5 forces
    // it to grow.
    S.gridWidth = 0.05f;
    S.origin[0] = S.origin[1] = S.origin[2] = 0.025f;
    EXPECT_EQ(TORVBoolean(&S, &m.r, 0), 1);
    // The same mesh sampled on the grown grid's cube directly.
    TORVcudaSolid direct{};
    // Rebuilds the grown grid's cube from its first ray and res. Sampling it with the same res
    // puts both solids on the same rays, so they can be compared index by index.
    BoundingBox box{S.origin[0] - S.gridWidth / 2, 0, S.origin[1] - S.gridWidth / 2, 0,
                    S.origin[2] - S.gridWidth / 2, 0};
    box.xmax = box.xmin + S.res * S.gridWidth;
    box.ymax = box.ymin + S.res * S.gridWidth;
    box.zmax = box.zmin + S.res * S.gridWidth;
    TORVSampling(&m.r, &direct, &box, S.res);
    auto hs = torvtest::download(S), hd = torvtest::download(direct);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(hs.index[d], hd.index[d]) << "d " << d;
        ASSERT_EQ(hs.depth[d].size(), hd.depth[d].size());
        for (size_t i = 0; i < hs.depth[d].size(); ++i) {
            // Depths may differ by rounding, but the normals below must match exactly, as must the
            // indexes above.
            EXPECT_NEAR(hs.depth[d][i], hd.depth[d][i], 1e-5);
            EXPECT_EQ(hs.nx[d][i], hd.nx[d][i]);
            EXPECT_EQ(hs.ny[d][i], hd.ny[d][i]);
        }
    }
    // The mesh box stands in for both operands, since the union of a box with itself is that box.
    expectBoxResult(S, kShifted, kShifted, 0);
    FreeTORV(&S);
    FreeTORV(&direct);
}

// A mesh without vertices is an empty operand: the grid stays, union and
// difference keep the solid's samples, intersection drops them.
TEST(BooleanSolidWithMesh, MeshWithoutVerticesIsAnEmptyOperand) {
    Record s(kUnit.mesh());
    MeshRecord none{};
    for (short op : {short(0), short(1), short(2), short(3)}) {
        // Sampled anew for each code, because the call overwrites its solid operand.
        TORVcudaSolid S{};
        BoundingBox box{};
        TORVSampling(&s.r, &S, &box, 24);
        const auto before = torvtest::download(S);
        EXPECT_EQ(TORVBoolean(&S, &none, op), 1);
        EXPECT_EQ(S.res, 24);
        auto h = torvtest::download(S);
        for (int d = 0; d < 3; ++d) {
            // Code 3 is the mesh minus the solid, so an empty mesh leaves nothing there, just as
            // in an intersection.
            if (op == 0 || op == 2) {
                EXPECT_EQ(h.index[d], before.index[d]) << "op " << op;
                EXPECT_EQ(h.depth[d], before.depth[d]) << "op " << op;
            } else {
                EXPECT_EQ(S.sampleNum[d], 0) << "op " << op;
            }
        }
        FreeTORV(&S);
    }
}

enum class Operand { kBox, kNoVertices, kNaNCorner, kInfCorner, kHuge, kFar };

// The shifted box, or what goes wrong with it.
torvtest::Mesh operand(Operand o) {
    torvtest::Mesh m = kShifted.mesh();
    switch (o) {
        case Operand::kBox: break;
        case Operand::kNoVertices: return torvtest::Mesh{};
        // Index 1 is the y coordinate of the first vertex. One bad coordinate is enough to make a
        // face unusable.
        case Operand::kNaNCorner: m.v[1] = std::nanf(""); break;  // a corner of face 0
        case Operand::kInfCorner: m.v[1] = INFINITY; break;
        case Operand::kHuge:
            // The largest coordinate becomes 1.5e37, still a finite float, so a check for finite
            // corners alone would let this mesh pass.
            for (float& x : m.v) x *= 1e37f;
            break;
        case Operand::kFar:  // finite, but some 1e6 spacings of a res 10 grid away
            // The step of 3 moves only the x coordinates, so the box keeps its size and shape.
            for (size_t i = 0; i < m.v.size(); i += 3) m.v[i] += 2e5f;
            break;
    }
    return m;
}

// Two solids: kUnit on one grid, kShifted on a grid of the same spacing whose
// origin lies whole ray spacings away and whose side differs, so that the
// first grid must grow to hold both.
struct SolidPair {
    TORVcudaSolid S{}, O{};
    // Only EXPECT can be used here, because ASSERT needs a plain return, which googletest does not
    // support in a constructor. The mesh records last only as long as the constructor; the solids
    // live on until the destructor.
    SolidPair(int otherRes, float otherLow, float otherSpacing) {
        Record a(kUnit.mesh()), b(kShifted.mesh());
        BoundingBox boxA{-0.5f, 1.5f, -0.5f, 1.5f, -0.5f, 1.5f};  // 40 rays of 0.05
        // For 50 rays of 0.05 from -0.3 the far edge is 2.2. The low edge is 0.2 above the first
        // grid's -0.5, which is four whole spacings, so both grids share one lattice.
        const float hiB = otherLow + otherRes * otherSpacing;
        BoundingBox boxB{otherLow, hiB, otherLow, hiB, otherLow, hiB};
        EXPECT_EQ(TORVSampling(&a.r, &S, &boxA, 40), 1);
        EXPECT_EQ(TORVSampling(&b.r, &O, &boxB, otherRes), 1);
    }
    ~SolidPair() {
        FreeTORV(&S);
        FreeTORV(&O);
    }
};

class BooleanOfSolids : public ::testing::TestWithParam<short> {};

TEST_P(BooleanOfSolids, ResultOnTheJointGridAndTheOtherUnchanged) {
    const short op = GetParam();
    // The first pass needs no growth and must keep res 40. In the second the joint grid has to
    // reach from -0.5 to 2.2, which takes at least 54 rays of 0.05.
    for (const bool sameGrid : {true, false}) {
        SolidPair p(sameGrid ? 40 : 50, sameGrid ? -0.5f : -0.3f, 0.05f);
        // A copy of the record alone, with the same array pointers. The memcmp below shows that no
        // pointer or field was exchanged, while the downloaded copy shows that the array contents
        // stayed the same.
        const TORVcudaSolid otherRecord = p.O;
        const torvtest::HostSolid otherBefore = torvtest::download(p.O);
        EXPECT_EQ(TORVBooleanSolids(&p.S, &p.O, op), 1) << "op " << op;
        // kShifted reaches 1.5 and its grid to 2.2: the joint grid holds it.
        EXPECT_GE(p.S.origin[0] - p.S.gridWidth / 2 + p.S.res * p.S.gridWidth, sameGrid ? 1.5f : 2.2f);
        if (sameGrid) EXPECT_EQ(p.S.res, 40);
        EXPECT_NEAR(p.S.gridWidth, 0.05f, 1e-6f);
        expectBoxResult(p.S, kUnit, kShifted, op);
        EXPECT_EQ(0, memcmp(&p.O, &otherRecord, sizeof otherRecord));
        const torvtest::HostSolid otherAfter = torvtest::download(p.O);
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(otherAfter.index[d], otherBefore.index[d]);
            EXPECT_EQ(otherAfter.depth[d], otherBefore.depth[d]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, BooleanOfSolids, ::testing::Values(short(0), short(1), short(2), short(3)));

// The same record is passed as both operands, so the operation must cope with writing its result
// into the solid it also reads as the other one. The union has to finish unchanged for the
// difference after it to start from a full solid.
TEST(BooleanOfSolids, ASolidWithItselfIsItsOwnUnionAndHasAnEmptyDifference) {
    SolidPair p(40, -0.5f, 0.05f);
    const std::vector<unsigned> before = torvtest::download(p.S).index[2];
    EXPECT_EQ(TORVBooleanSolids(&p.S, &p.S, 0), 1);
    EXPECT_EQ(torvtest::download(p.S).index[2], before);
    EXPECT_EQ(TORVBooleanSolids(&p.S, &p.S, 2), 1);
    EXPECT_EQ(p.S.sampleNum[0] + p.S.sampleNum[1] + p.S.sampleNum[2], 0);
}

TEST(BooleanOfSolids, GridsOnDifferentLatticesAreRefusedAndNothingChanges) {
    struct Case {
        const char* name;
        int res;
        float low, spacing;
        short op;
    };
    // Each row departs from a valid pair in one respect. The second one starts at -0.475, which is
    // 0.025 from the first grid's edge and so half a spacing off its lattice.
    const Case cases[] = {
        {"another spacing", 40, -0.5f, 0.06f, 0},
        {"origin half a spacing off", 40, -0.475f, 0.05f, 1},
        {"operation code 4", 40, -0.5f, 0.05f, 4},
        {"operation code -1", 40, -0.5f, 0.05f, -1},
    };
    for (const Case& c : cases) {
        SolidPair p(c.res, c.low, c.spacing);
        const TORVcudaSolid before = p.S, otherBefore = p.O;
        const size_t bytes = torv::dev::deviceBytesInUse();
        // Capturing starts after both solids are built, so the text tested is that of the refused
        // call alone.
        testing::internal::CaptureStdout();
        EXPECT_EQ(TORVBooleanSolids(&p.S, &p.O, c.op), 0) << c.name;
        EXPECT_NE(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(0, memcmp(&p.S, &before, sizeof before)) << c.name;
        EXPECT_EQ(0, memcmp(&p.O, &otherBefore, sizeof before)) << c.name;
        EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes) << c.name;
    }
    // The other operand may also have no grid or be null. Both must give 0, and their messages are
    // captured only to keep them out of the test log.
    TORVcudaSolid none{};
    SolidPair p(40, -0.5f, 0.05f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TORVBooleanSolids(&p.S, &none, 0), 0);
    EXPECT_EQ(TORVBooleanSolids(&p.S, nullptr, 0), 0);
    testing::internal::GetCapturedStdout();
}

// One refused call and a piece of the message it must print. Both exports share the table, and
// twoMeshes decides how res is read.
struct Refusal {
    const char* name;
    bool twoMeshes;  // TORVBoolean2, else TORVBoolean
    short op;
    int res;         // TORVBoolean2: the resolution; TORVBoolean: 0 for a solid without a grid
    Operand second;  // the mesh operand (both for TORVBoolean2 without vertices)
    const char* said;
    bool resultHoldsArrays = false;  // TORVBoolean2 into a gridded record
};

// The res rows sit on the edges of the accepted range: 1 is too small for TORVBoolean2 and 46341
// is one above the limit. Texts that begin with an export's name also check that the message names
// the function the user called.
const Refusal kRefusals[] = {
    {"boolean_code_minus_1", false, -1, 10, Operand::kBox, "code -1"},
    {"boolean_code_4", false, 4, 10, Operand::kBox, "code 4"},
    {"boolean_no_grid", false, 0, 0, Operand::kBox, "no ray grid"},
    {"boolean_nan_corner", false, 0, 10, Operand::kNaNCorner, "TORVBoolean: face 0 has a corner"},
    {"boolean_infinite_corner", false, 1, 10, Operand::kInfCorner, "has a corner (vertex"},
    {"boolean_huge_mesh", false, 0, 10, Operand::kHuge, "TORVBoolean: "},
    {"boolean_mesh_beyond_any_grid", false, 0, 10, Operand::kFar, "TORVBoolean: the solid's grid cannot grow"},
    {"boolean2_code_minus_1", true, -1, 10, Operand::kBox, "code -1"},
    {"boolean2_code_4", true, 4, 10, Operand::kBox, "code 4"},
    {"boolean2_res_1", true, 0, 1, Operand::kBox, "res 1"},
    {"boolean2_res_0", true, 2, 0, Operand::kBox, "res 0"},
    {"boolean2_res_negative", true, 1, -7, Operand::kBox, "res -7"},
    {"boolean2_res_46341", true, 0, 46341, Operand::kBox, "TORVBoolean2: res 46341"},
    {"boolean2_meshes_without_vertices", true, 0, 16, Operand::kNoVertices, "no extent"},
    {"boolean2_nan_corner", true, 0, 16, Operand::kNaNCorner, "TORVBoolean2: face 0 has a corner"},
    {"boolean2_infinite_corner", true, 3, 16, Operand::kInfCorner, "TORVBoolean2: face 0 has a corner"},
    {"boolean2_huge_mesh", true, 0, 16, Operand::kHuge, "beyond the 1e+18"},
    {"boolean2_result_holds_arrays", true, 0, 16, Operand::kBox, "the result record holds arrays", true},
};

class BooleanRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(BooleanRefusals, GiveZeroAndAMessageAndChangeNothing) {
    const Refusal& c = GetParam();
    const bool none = c.second == Operand::kNoVertices;
    // The first mesh is emptied as well in the case without vertices, because a single mesh with
    // vertices would already give the common cube an extent.
    Record a(none ? torvtest::Mesh{} : kUnit.mesh()), b(operand(c.second));
    TORVcudaSolid S{};
    // Only TORVBoolean starts from a sampled solid. With res 0 the record stays empty, which is
    // the case of a solid without a grid.
    if (!c.twoMeshes && c.res > 0) {
        BoundingBox box{};
        TORVSampling(&a.r, &S, &box, c.res);
    }
    if (c.resultHoldsArrays) mallocTORV(&S, 4);
    // Record and byte count are taken after the set-up, so the comparison covers only what the
    // refused call did.
    const TORVcudaSolid before = S;
    const size_t bytes = torv::dev::deviceBytesInUse();
    testing::internal::CaptureStdout();
    const int result = c.twoMeshes ? TORVBoolean2(&a.r, &b.r, &S, c.res, c.op) : TORVBoolean(&S, &b.r, c.op);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(0, memcmp(&S, &before, sizeof S));
    EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes);
    // Harmless in the rows where S never got a grid, since FreeTORV returns at once when res is 0.
    FreeTORV(&S);
}

INSTANTIATE_TEST_SUITE_P(Cases, BooleanRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

}  // namespace
