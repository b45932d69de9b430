// The distance-field offsetting export as a call: what it leaves of the
// source, what it refuses (and that a refusal changes neither record), the
// empty result of a shrink past the whole solid, and offset 0.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "device/device.h"
#include "field_fixtures.h"

using namespace fieldtest;

namespace {

const float kZero[3] = {0.0f, 0.0f, 0.0f};

// A ball of radius 4 on 13 rays a side, spacing 1. Its longest chord is the
// one nearest the centre, 0.45 spacings off it: 2 sqrt(16 - 0.2) = 7.95.
TORVcudaSolid smallBall() {
    return hashtest::sampleShape(hashtest::sphereShape(6.2, 6.4, 6.1, 4.0), 13, 1.0f, kZero).upload();
}

// Sources far from their grid's sides (20 spacings and more), so that
// growing by 2 spacings needs no larger grid.
struct SourceRow {
    const char* name;
    bool sphere;
    double cells;
};
void PrintTo(const SourceRow& r, std::ostream* os) { *os << r.name; }
const SourceRow kSourceRows[] = {
    {"GrownBall", true, 2},
    {"ShrunkBall", true, -3},
    {"GrownBox", false, 2},
    {"ShrunkBox", false, -3},
    {"ShrunkBallByHalfASpacing", true, -0.5},
};

TORVcudaSolid centredSource(bool sphere, float w) {
    const int res = 64;
    const float origin[3] = {0.5f, -0.25f, 0.75f};
    const double m = 31.4 * w;
    const Shape s = sphere
                        ? hashtest::sphereShape(origin[0] + m, origin[1] + m + 0.3 * w, origin[2] + m - 0.2 * w, 10 * w)
                        : hashtest::boxShape(origin[0] + 21.3 * w, origin[1] + 22.6 * w, origin[2] + 20.2 * w,
                                             origin[0] + 41.9 * w, origin[1] + 39.4 * w, origin[2] + 42.7 * w);
    return hashtest::sampleShape(s, res, w, origin).upload();
}

class FieldSource : public testing::TestWithParam<SourceRow> {};

TEST_P(FieldSource, IsLeftAsItWasArrayForArray) {
    const SourceRow& row = GetParam();
    const float w = 0.03f;
    TORVcudaSolid in = centredSource(row.sphere, w), out{};
    const Released releaseIn(in), releaseOut(out);
    const Snapshot before(in);
    Said said;
    ASSERT_TRUE(offsetByField(&in, &out, float(row.cells * w), &said)) << said.text();
    before.expectUnchanged(in, row.name);
    // The result is a separate solid: releasing it leaves the source whole.
    EXPECT_GT(out.sampleNum[0] + out.sampleNum[1] + out.sampleNum[2], 0);
    FreeTORV(&out);
    before.expectUnchanged(in, row.name);
    FreeTORV(&in);
}

INSTANTIATE_TEST_SUITE_P(Sources, FieldSource, testing::ValuesIn(kSourceRows),
                         [](const testing::TestParamInfo<SourceRow>& i) { return std::string(i.param.name); });

// Refused calls: false, an error that names the export, and both records (and
// every array they hold) as they were, with nothing left allocated.
struct RefusalRow {
    const char* name;
    float offset;
    enum Source { kBall, kNone, kNoGrid, kOpenRay } source;
    enum Destination { kEmpty, kNull, kSame, kHolding } destination;
};
void PrintTo(const RefusalRow& r, std::ostream* os) { *os << r.name; }
const RefusalRow kRefusalRows[] = {
    {"NullSource", 1.0f, RefusalRow::kNone, RefusalRow::kEmpty},
    {"NullDestination", 1.0f, RefusalRow::kBall, RefusalRow::kNull},
    {"NullBoth", 1.0f, RefusalRow::kNone, RefusalRow::kNull},
    {"SourceWithoutGrid", 1.0f, RefusalRow::kNoGrid, RefusalRow::kEmpty},
    {"SameRecordGrowing", 1.0f, RefusalRow::kBall, RefusalRow::kSame},
    {"SameRecordShrinking", -1.0f, RefusalRow::kBall, RefusalRow::kSame},
    {"DestinationHoldsArraysGrowing", 1.0f, RefusalRow::kBall, RefusalRow::kHolding},
    {"DestinationHoldsArraysShrinking", -1.0f, RefusalRow::kBall, RefusalRow::kHolding},
    {"DestinationHoldsArraysShrinkingPastAll", -50.0f, RefusalRow::kBall, RefusalRow::kHolding},
    {"NaN", std::nanf(""), RefusalRow::kBall, RefusalRow::kEmpty},
    {"Infinity", INFINITY, RefusalRow::kBall, RefusalRow::kEmpty},
    {"MinusInfinity", -INFINITY, RefusalRow::kBall, RefusalRow::kEmpty},
    // 13 rays grown by 30,000 spacings on each side: 60,013 rays a side.
    {"GrowthBeyondTheLargestGrid", 30000.0f, RefusalRow::kBall, RefusalRow::kEmpty},
    {"GrowthByMoreThan46340Spacings", 1e30f, RefusalRow::kBall, RefusalRow::kEmpty},
    // A ray whose inside never ends bounds no shrink by its spans.
    {"UnboundedShrinkOfAnOpenRay", -1e9f, RefusalRow::kOpenRay, RefusalRow::kEmpty},
};

class FieldRefusal : public testing::TestWithParam<RefusalRow> {};

TEST_P(FieldRefusal, LeavesBothRecordsByteForByte) {
    const RefusalRow& row = GetParam();
    TORVcudaSolid source = row.source == RefusalRow::kBall      ? smallBall()
                           : row.source == RefusalRow::kOpenRay ? RaySolid(4, 1.0f).add(0, 1, 1, 1.5f).upload()
                                                                : TORVcudaSolid{};
    TORVcudaSolid destination =
        row.destination == RefusalRow::kHolding
            ? hashtest::sampleShape(hashtest::sphereShape(3.1, 2.9, 3.2, 2.0), 7, 0.5f, kZero).upload()
            : TORVcudaSolid{};
    const Released releaseSource(source), releaseDestination(destination);
    TORVcudaSolid* src = row.source == RefusalRow::kNone ? nullptr : &source;
    TORVcudaSolid* dst = row.destination == RefusalRow::kNull   ? nullptr
                         : row.destination == RefusalRow::kSame ? &source
                                                                : &destination;
    const Snapshot sourceBefore(source), destinationBefore(destination);
    const size_t bytes = torv::dev::deviceBytesInUse();
    Said said;
    EXPECT_FALSE(offsetByField(src, dst, row.offset, &said)) << said.text();
    EXPECT_TRUE(said.any(2)) << said.text();
    EXPECT_NE(std::string(TORVLastError()).find("TORVOffsettingByDistanceField"), std::string::npos) << TORVLastError();
    sourceBefore.expectUnchanged(source, "source");
    destinationBefore.expectUnchanged(destination, "destination");
    EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes);
    FreeTORV(&source);
    FreeTORV(&destination);
}

INSTANTIATE_TEST_SUITE_P(Arguments, FieldRefusal, testing::ValuesIn(kRefusalRows),
                         [](const testing::TestParamInfo<RefusalRow>& i) { return std::string(i.param.name); });

TEST(FieldShrink, PastHalfTheLongestSpanLeavesAnEmptySolidOnTheSourcesGrid) {
    for (float x : {-4.0f, -50.0f, -1e9f, -1e30f, -FLT_MAX}) {
        SCOPED_TRACE("offset " + std::to_string(x));
        const size_t start = torv::dev::deviceBytesInUse();
        TORVcudaSolid in = smallBall(), out{};
        const Released releaseIn(in), releaseOut(out);
        const Snapshot before(in);
        Said said;
        ASSERT_TRUE(offsetByField(&in, &out, x, &said)) << said.text();
        EXPECT_TRUE(said.any(1)) << "a warning says so: " << said.text();
        EXPECT_FALSE(said.any(2)) << said.text();
        EXPECT_EQ(out.res, in.res);
        EXPECT_EQ(out.gridWidth, in.gridWidth);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(out.origin[a], in.origin[a]);
        const HostSolid h = torvtest::download(out);
        ASSERT_EQ(h.res, 13);
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(out.sampleNum[d], 0);
            EXPECT_EQ(h.index[d], std::vector<unsigned>(13 * 13 + 1, 0u)) << "d " << d;
        }
        before.expectUnchanged(in, "source");
        FreeTORV(&in);
        FreeTORV(&out);
        EXPECT_EQ(torv::dev::deviceBytesInUse(), start);
    }
}

TEST(FieldShrink, JustWithinHalfTheLongestSpanLeavesTheCore) {
    // 3.5 < 7.95 / 2: a ball of radius 0.5 around (6.2, 6.4, 6.1) is left,
    // and it holds the node (6, 6, 6).
    TORVcudaSolid in = smallBall(), out{};
    const Released releaseIn(in), releaseOut(out);
    Said said;
    ASSERT_TRUE(offsetByField(&in, &out, -3.5f, &said)) << said.text();
    EXPECT_FALSE(said.any(1)) << said.text();
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, "core");
    EXPECT_GT(sampleCount(h), 0u);
    for (const WorldSample& s : worldSamples(h)) {
        const double r = std::sqrt((s.p[0] - 6.2) * (s.p[0] - 6.2) + (s.p[1] - 6.4) * (s.p[1] - 6.4) +
                                   (s.p[2] - 6.1) * (s.p[2] - 6.1));
        EXPECT_LE(r, 0.5 + 0.3) << "d " << s.d << " ray (" << s.col << ", " << s.row << ")";
    }
    FreeTORV(&in);
    FreeTORV(&out);
}

// Offset 0: the same crossings, on every ray, as the source's.
struct ZeroRow {
    const char* name;
    int shape;  // 0 ball, 1 box, 2 two balls apart
};
void PrintTo(const ZeroRow& r, std::ostream* os) { *os << r.name; }
const ZeroRow kZeroRows[] = {{"Ball", 0}, {"Box", 1}, {"TwoBalls", 2}};

class FieldZero : public testing::TestWithParam<ZeroRow> {};

TEST_P(FieldZero, ReproducesTheSolid) {
    const int res = 40;
    const float w = 0.05f, origin[3] = {-0.3f, 0.2f, 0.45f};
    const double o[3] = {origin[0], origin[1], origin[2]};
    RaySolid rs(res, w);
    switch (GetParam().shape) {
        case 0:
            rs = hashtest::sampleShape(hashtest::sphereShape(o[0] + 19.3 * w, o[1] + 20.1 * w, o[2] + 18.7 * w, 11 * w),
                                       res, w, origin);
            break;
        case 1:
            rs = hashtest::sampleShape(hashtest::boxShape(o[0] + 8.4 * w, o[1] + 10.2 * w, o[2] + 12.7 * w,
                                                          o[0] + 30.6 * w, o[1] + 27.5 * w, o[2] + 24.1 * w),
                                       res, w, origin);
            break;
        default:
            rs = united(
                hashtest::sampleShape(hashtest::sphereShape(o[0] + 10.2 * w, o[1] + 19.6 * w, o[2] + 20.3 * w, 7 * w),
                                      res, w, origin),
                hashtest::sampleShape(hashtest::sphereShape(o[0] + 28.9 * w, o[1] + 20.4 * w, o[2] + 19.5 * w, 7 * w),
                                      res, w, origin));
    }
    TORVcudaSolid in = rs.upload(), out{};
    const Released releaseIn(in), releaseOut(out);
    const HostSolid source = torvtest::download(in);
    Said said;
    ASSERT_TRUE(offsetByField(&in, &out, 0.0f, &said)) << said.text();
    const HostSolid h = torvtest::download(out);
    expectRaysWellFormed(h, GetParam().name);
    expectSameWorldSolid(source, h, 1e-4 * w, false, GetParam().name);
    FreeTORV(&in);
    FreeTORV(&out);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FieldZero, testing::ValuesIn(kZeroRows),
                         [](const testing::TestParamInfo<ZeroRow>& i) { return std::string(i.param.name); });

TEST(FieldCall, BothRecordsReleaseCleanlyAfterGrowingAndShrinking) {
    const size_t before = torv::dev::deviceBytesInUse();
    for (float x : {3.0f, -2.0f, 12.0f, -0.4f}) {
        TORVcudaSolid in = smallBall(), out{};
        const Released releaseIn(in), releaseOut(out);
        ASSERT_TRUE(offsetByField(&in, &out, x)) << x;
        FreeTORV(&in);
        FreeTORV(&out);
        EXPECT_EQ(torv::dev::deviceBytesInUse(), before) << x;
    }
}

}  // namespace
