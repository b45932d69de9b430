// The bounds every offsetting export puts on its arguments: one record given
// twice, a growth beyond the largest grid, a shrink past the whole solid, and
// distances that are not numbers or not representable in ray spacings.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hash_fixtures.h"
#include "solid/rays.h"
#include "torv/torv.h"

using namespace hashtest;
using torvtest::HostSolid;

namespace {

const float kOrigin[3] = {0.0f, 0.0f, 0.0f};

enum class Method { Rays, Hash, Successive, SuccessiveWithNormals };
const Method kMethods[] = {Method::Rays, Method::Hash, Method::Successive, Method::SuccessiveWithNormals};
const char* exportOf(Method m) {
    return m == Method::Rays ? "TORVOffsetting" : m == Method::Hash ? "TORVOffsettingWithoutNormal"
                                                                      : "TORVSuccessiveOffsettingBySpatialHashing";
}
bool offsetBy(Method m, TORVcudaSolid* in, TORVcudaSolid* out, float x) {
    switch (m) {
        case Method::Rays: return TORVOffsetting(in, out, x);
        case Method::Hash: return TORVOffsettingWithoutNormal(in, out, x, 1);
        case Method::Successive: return TORVSuccessiveOffsettingBySpatialHashing(in, out, x, 0);
        default: return TORVSuccessiveOffsettingBySpatialHashing(in, out, x, 1);
    }
}

void expectSameSolid(const HostSolid& a, const HostSolid& b) {
    ASSERT_EQ(a.res, b.res);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(a.index[d], b.index[d]) << "d " << d;
        EXPECT_EQ(a.depth[d], b.depth[d]) << "d " << d;
    }
}

// A ball of radius 4 on 13 rays a side, spacing 1. Its longest chord is the
// one nearest the centre, 0.45 spacings off it: 2 sqrt(16 - 0.2) = 7.95.
TORVcudaSolid ball() { return sampleShape(sphereShape(6.2, 6.4, 6.1, 4.0), 13, 1.0f, kOrigin).upload(); }

TEST(OffsetBounds, AShrinkPastTheWholeSolidIsEmptyAtOnce) {
    // Shrinking by more than half the longest chord leaves no inside point on
    // any ray; -1e30 used to come back unchanged and -1e9 to run for minutes.
    for (Method m : kMethods)
        for (float x : {-4.0f, -50.0f, -1e9f, -1e30f, -FLT_MAX}) {
            SCOPED_TRACE(std::string(exportOf(m)) + " by " + std::to_string(x));
            TORVcudaSolid in = ball(), out{};
            const HostSolid source = torvtest::download(in);
            const size_t bytes = torv::dev::deviceBytesInUse();
            testing::internal::CaptureStdout();
            const bool ok = offsetBy(m, &in, &out, x);
            const std::string said = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << said;
            EXPECT_NE(said.find("removes the whole solid (its longest span is 7.9"), std::string::npos) << said;
            EXPECT_EQ(out.res, 13);
            EXPECT_EQ(out.gridWidth, 1.0f);
            EXPECT_EQ(memcmp(out.origin, in.origin, sizeof out.origin), 0);
            const HostSolid result = torvtest::download(out);
            for (int d = 0; d < 3; ++d) {
                EXPECT_EQ(out.sampleNum[d], 0);
                for (unsigned v : result.index[d]) ASSERT_EQ(v, 0u);
            }
            // Only the result's index arrays were made; the source is untouched.
            EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes + 3 * (13 * 13 + 1) * sizeof(unsigned));
            expectSameSolid(torvtest::download(in), source);
            FreeTORV(&in);
            FreeTORV(&out);
        }
}

TEST(OffsetBounds, AShrinkWithinTheSolidStillRuns) {
    // 3.5 < 7.95 / 2: the ball of radius 0.5 that is left still crosses the
    // ray nearest the centre.
    for (Method m : kMethods) {
        SCOPED_TRACE(exportOf(m));
        TORVcudaSolid in = ball(), out{};
        testing::internal::CaptureStdout();
        const bool ok = offsetBy(m, &in, &out, -3.5f);
        const std::string said = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << said;
        EXPECT_EQ(said.find("removes the whole solid"), std::string::npos) << said;
        EXPECT_GT(out.sampleNum[0] + out.sampleNum[1] + out.sampleNum[2], 0);
        FreeTORV(&in);
        FreeTORV(&out);
    }
}

TEST(OffsetBounds, ArgumentsBeyondTheGridAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        float offset;
        const char* said;
        bool sameRecord = false;
        bool unpairedSample = false;  // the source: one ray with a lone sample
    };
    const Case cases[] = {
        {"source as destination", 1.0f, "must be two distinct records", true},
        {"source as destination, shrinking", -1.0f, "must be two distinct records", true},
        {"NaN", std::nanf(""), "not a finite number"},
        {"infinity", INFINITY, "not a finite number"},
        {"minus infinity", -INFINITY, "not a finite number"},
        // 13 rays grown by 30,000 spacings on each side: 60,018 rays a side.
        {"growth beyond the largest grid", 30000.0f, "needs a grid of 600"},
        {"growth by 1e30", 1e30f, "more than 46340"},
        // A ray whose inside never ends gives no bound from its chords.
        {"unbounded shrink of an open ray", -1e9f, "more than 46340 ray spacings", false, true},
    };
    for (Method m : kMethods)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(exportOf(m)) + ": " + c.name);
            TORVcudaSolid in = c.unpairedSample ? RaySolid(4, 1.0f).add(0, 1, 1, 1.5f).upload() : ball(), out{};
            TORVcudaSolid* dst = c.sameRecord ? &in : &out;
            const TORVcudaSolid record = in;
            const HostSolid source = torvtest::download(in);
            const size_t bytes = torv::dev::deviceBytesInUse();
            testing::internal::CaptureStdout();
            const bool ok = offsetBy(m, &in, dst, c.offset);
            const std::string said = testing::internal::GetCapturedStdout();
            EXPECT_FALSE(ok);
            EXPECT_NE(said.find(std::string(exportOf(m)) + ": "), std::string::npos) << said;
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_EQ(memcmp(&in, &record, sizeof record), 0);
            expectSameSolid(torvtest::download(in), source);
            EXPECT_EQ(out.res, 0);
            EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes);
            FreeTORV(&in);
        }
}

}  // namespace
