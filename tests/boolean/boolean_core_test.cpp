// The Boolean core on hand-built rays: results compared with interval
// arithmetic done here, normals checked against the ray direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boolean/ray_checks.h"
#include "common/meshes.h"
#include "device/device.h"
#include "solid/rays.h"
#include "torv/torv.h"

namespace {

using booltest::combine;
using booltest::Intervals;
using booltest::rayIntervals;

using Sample = torvtest::RaySample;

// Samples of a ray of direction d covering the given intervals, with the
// outward normal along the ray (-axis on entry, +axis on exit).
std::vector<Sample> raySamples(int d, const Intervals& iv) {
    std::vector<Sample> s;
    for (auto [a, b] : iv) {
        if (d == 2) {
            s.push_back({0, 0, -a});
            s.push_back({0, 0, b});
        } else {
            s.push_back({d == 0 ? -1.f : 0.f, d == 1 ? -1.f : 0.f, a});
            s.push_back({d == 0 ? 1.f : 0.f, d == 1 ? 1.f : 0.f, b});
        }
    }
    return s;
}

// A solid of res x res rays per direction, filled ray by ray.
struct RaySolid {
    int res;
    std::vector<std::vector<Sample>> rays[3];
    explicit RaySolid(int r) : res(r) {
        for (auto& v : rays) v.resize(size_t(r) * r);
    }
    void set(int d, int k, const Intervals& iv) { rays[d][k] = raySamples(d, iv); }
    void setAll(int k, const Intervals& iv) {
        for (int d = 0; d < 3; ++d) set(d, k, iv);
    }
    torvtest::HostSolid host() const {
        return torvtest::hostFromRays(res, 1, [&](int d, size_t k) { return &rays[d][k]; });
    }
    TORVcudaSolid upload() const {
        TORVcudaSolid s{};
        torvtest::upload(host(), s);
        return s;
    }
};

void expectConsistent(const TORVcudaSolid& s, const torvtest::HostSolid& h) {
    for (int d = 0; d < 3; ++d) {
        ASSERT_EQ(h.index[d].size(), size_t(s.res) * s.res + 1);
        EXPECT_EQ(h.index[d][0], 0u);
        EXPECT_EQ(h.index[d].back(), unsigned(s.sampleNum[d])) << "d " << d;
        EXPECT_EQ(h.depth[d].size(), size_t(s.sampleNum[d]));
    }
}

struct RayCase {
    const char* name;
    short op;
    Intervals a, b, expected;
};

const RayCase kRayCases[] = {
    {"disjoint union", 0, {{1, 2}}, {{3, 4}}, {{1, 2}, {3, 4}}},
    {"interleaved union", 0, {{1, 2}, {5, 6}}, {{3, 4}, {7, 8}}, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}},
    {"touching union is one interval", 0, {{1, 2}}, {{2, 3}}, {{1, 3}}},
    {"touching union, B below", 0, {{2, 3}}, {{1, 2}}, {{1, 3}}},
    {"overlapping union", 0, {{1, 3}}, {{2, 4}}, {{1, 4}}},
    {"union of equal intervals", 0, {{1, 3}}, {{1, 3}}, {{1, 3}}},
    {"overlapping intersection", 1, {{1, 3}}, {{2, 4}}, {{2, 3}}},
    {"touching intersection is empty", 1, {{1, 2}}, {{2, 3}}, {}},
    {"nested intersection", 1, {{1, 6}}, {{2, 3}, {4, 5}}, {{2, 3}, {4, 5}}},
    {"hole punched by difference", 2, {{1, 4}}, {{2, 3}}, {{1, 2}, {3, 4}}},
    {"difference, coincident far face", 2, {{1, 3}}, {{2, 3}}, {{1, 2}}},
    {"difference, coincident near face", 2, {{1, 3}}, {{1, 2}}, {{2, 3}}},
    {"difference of equal intervals", 2, {{1, 3}}, {{1, 3}}, {}},
    {"difference, B covers A", 2, {{1, 2}}, {{0, 3}}, {}},
    {"difference, B touches from outside", 2, {{1, 2}}, {{2, 3}}, {{1, 2}}},
};

class BooleanRays : public ::testing::TestWithParam<RayCase> {};

// Every case on ray 3 of all three directions of a res-2 solid, so that each
// direction's normal and depth sign convention is exercised; ray 0 holds a
// fixed pair of intervals that must come out as the operation says.
TEST_P(BooleanRays, MatchesIntervalArithmeticOnEveryDirection) {
    const RayCase& c = GetParam();
    const Intervals a0 = {{1, 5}}, b0 = {{3, 7}};
    RaySolid ha(2), hb(2);
    ha.setAll(3, c.a);
    hb.setAll(3, c.b);
    ha.setAll(0, a0);
    hb.setAll(0, b0);
    TORVcudaSolid A = ha.upload(), B = hb.upload();
    EXPECT_TRUE(A.BooleanOperation(B, c.op));
    auto h = torvtest::download(A);
    expectConsistent(A, h);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(rayIntervals(h, d, 3), c.expected) << c.name << ", d " << d;
        EXPECT_EQ(rayIntervals(h, d, 0), combine(a0, b0, c.op)) << c.name << ", d " << d;
        EXPECT_TRUE(rayIntervals(h, d, 1).empty());
    }
    FreeTORV(&A);
    FreeTORV(&B);
}

INSTANTIATE_TEST_SUITE_P(Cases, BooleanRays, ::testing::ValuesIn(kRayCases),
                         [](const ::testing::TestParamInfo<RayCase>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// Random interval sets on integer breakpoints, so that touching and
// coincident faces are frequent, against interval arithmetic.
TEST(BooleanCore, RandomRaysMatchReferenceForEveryCode) {
    const int res = 6, span = 24;
    std::mt19937 rng(7);
    auto randomIntervals = [&]() {
        Intervals iv;
        int x = int(rng() % 4);
        while (true) {
            int lo = x + int(rng() % 3), hi = lo + 1 + int(rng() % 4);
            if (hi > span) break;
            iv.push_back({float(lo), float(hi)});
            x = hi + int(rng() % 2);  // 0: the next interval touches this one
            if (rng() % 5 == 0) break;
        }
        // Touching intervals within one operand are merged, as a solid's ray is.
        Intervals merged;
        for (auto p : iv) {
            if (!merged.empty() && merged.back().second == p.first)
                merged.back().second = p.second;
            else
                merged.push_back(p);
        }
        return merged;
    };
    for (short op = 0; op < 3; ++op) {
        RaySolid ha(res), hb(res);
        std::vector<Intervals> ia[3], ib[3];
        for (int d = 0; d < 3; ++d) {
            ia[d].resize(res * res);
            ib[d].resize(res * res);
            for (int k = 0; k < res * res; ++k) {
                if (rng() % 6) ia[d][k] = randomIntervals();
                if (rng() % 6) ib[d][k] = randomIntervals();
                ha.set(d, k, ia[d][k]);
                hb.set(d, k, ib[d][k]);
            }
        }
        TORVcudaSolid A = ha.upload(), B = hb.upload();
        A.BooleanOperation(B, op);
        auto h = torvtest::download(A);
        expectConsistent(A, h);
        for (int d = 0; d < 3; ++d)
            for (int k = 0; k < res * res; ++k)
                ASSERT_EQ(rayIntervals(h, d, k), combine(ia[d][k], ib[d][k], op))
                    << "op " << op << " d " << d << " ray " << k;
        FreeTORV(&A);
        FreeTORV(&B);
    }
}

TEST(BooleanCore, DifferenceSamplesFromBCarryNegatedNormalAndDepthSign) {
    // B's normals are tilted so that every component's sign shows; per
    // direction they face against the ray on entry and along it on exit.
    const Sample bIn[3] = {{-0.6f, -0.48f, -2.f}, {0.6f, -0.48f, -2.f}, {0.6f, -0.48f, -2.f}};
    const Sample bOut[3] = {{0.36f, 0.8f, 3.f}, {-0.36f, 0.8f, 3.f}, {-0.36f, 0.8f, 3.f}};
    RaySolid ha(1), hb(1);
    ha.setAll(0, {{1, 4}});
    for (int d = 0; d < 3; ++d) hb.rays[d][0] = {bIn[d], bOut[d]};
    TORVcudaSolid A = ha.upload(), B = hb.upload();
    A.BooleanOperation(B, 2);
    auto h = torvtest::download(A);
    expectConsistent(A, h);
    for (int d = 0; d < 3; ++d) {
        // Orientation of the result, independent of how it was obtained.
        EXPECT_EQ(rayIntervals(h, d, 0), (Intervals{{1, 2}, {3, 4}}));
        ASSERT_EQ(h.depth[d].size(), 4u);
        EXPECT_EQ(h.nx[d][1], -bIn[d].nx);
        EXPECT_EQ(h.ny[d][1], -bIn[d].ny);
        EXPECT_EQ(h.depth[d][1], -bIn[d].depth);
        EXPECT_EQ(h.nx[d][2], -bOut[d].nx);
        EXPECT_EQ(h.ny[d][2], -bOut[d].ny);
        EXPECT_EQ(h.depth[d][2], -bOut[d].depth);
    }
    FreeTORV(&A);
    FreeTORV(&B);
}

// On equal depths B's sample is taken first: entering together, B's sample
// changes the membership and is kept; leaving together, A's is.
TEST(BooleanCore, EqualDepthsTakeBFirst) {
    RaySolid ha(1), hb(1);
    ha.rays[2][0] = {{0.6f, 0, -1.f}, {0.6f, 0, 3.f}};
    hb.rays[2][0] = {{0, 0.6f, -1.f}, {0, 0.6f, 3.f}};
    TORVcudaSolid A = ha.upload(), B = hb.upload();
    A.BooleanOperation(B, 0);
    auto h = torvtest::download(A);
    ASSERT_EQ(h.depth[2].size(), 2u);
    EXPECT_EQ(h.ny[2][0], 0.6f);  // B's entering sample
    EXPECT_EQ(h.nx[2][1], 0.6f);  // A's leaving sample
    FreeTORV(&A);
    FreeTORV(&B);
}

TEST(BooleanCore, SamplesWithinCancelDistanceCancelAndFartherOnesDoNot) {
    RaySolid ha(2), hb(2);
    ha.setAll(0, {{1, 2}});
    hb.setAll(0, {{2.000005f, 3}});  // 5e-6 apart: a touching pair
    ha.setAll(1, {{1, 2}});
    hb.setAll(1, {{2.0001f, 3}});  // 1e-4 apart: a real gap
    TORVcudaSolid A = ha.upload(), B = hb.upload();
    A.BooleanOperation(B, 0);
    auto h = torvtest::download(A);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(rayIntervals(h, d, 0), (Intervals{{1, 3}}));
        EXPECT_EQ(rayIntervals(h, d, 1).size(), 2u);
    }
    FreeTORV(&A);
    FreeTORV(&B);
}

// A has 2 samples on the ray and the union 4: the result outgrows A's part
// of the ray; B's record and samples are only read.
TEST(BooleanCore, ResultLongerThanEitherOperandLeavesBAsItWas) {
    RaySolid ha(2), hb(2);
    ha.set(0, 2, {{3, 4}});
    hb.set(0, 1, {{8, 9}});  // shifts B's part of ray 2 away from position 0
    hb.set(0, 2, {{1, 2}});
    TORVcudaSolid A = ha.upload(), B = hb.upload();
    const TORVcudaSolid oldB = B;
    const auto beforeB = torvtest::download(B);
    A.BooleanOperation(B, 0);
    auto h = torvtest::download(A);
    EXPECT_EQ(rayIntervals(h, 0, 2), (Intervals{{1, 2}, {3, 4}}));
    EXPECT_EQ(rayIntervals(h, 0, 1), (Intervals{{8, 9}}));
    EXPECT_EQ(h.index[0].back(), 6u);
    EXPECT_EQ(0, memcmp(&B, &oldB, sizeof B));
    const auto afterB = torvtest::download(B);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(afterB.index[d], beforeB.index[d]);
        EXPECT_EQ(afterB.depth[d], beforeB.depth[d]);
    }
    FreeTORV(&A);
    FreeTORV(&B);
}

enum class Outcome { kTakesB, kZeroed, kUnchanged };

struct EmptyCase {
    const char* name;
    short op;
    bool emptyA, emptyB;
    Outcome outcome;
};

const EmptyCase kEmptyCases[] = {
    {"union_empty_A", 0, true, false, Outcome::kTakesB},
    {"union_empty_B", 0, false, true, Outcome::kUnchanged},
    {"union_both_empty", 0, true, true, Outcome::kTakesB},
    {"intersection_empty_A", 1, true, false, Outcome::kZeroed},
    {"intersection_empty_B", 1, false, true, Outcome::kZeroed},
    {"difference_empty_A", 2, true, false, Outcome::kUnchanged},
    {"difference_empty_B", 2, false, true, Outcome::kUnchanged},
};

class BooleanEmptiness : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(BooleanEmptiness, ShortcutsTouchNoSampleArrays) {
    const EmptyCase& c = GetParam();
    RaySolid ha(3), hb(3);
    if (!c.emptyA) ha.setAll(4, {{1, 2}});
    if (!c.emptyB) {
        hb.setAll(4, {{1.5f, 3}});
        hb.set(1, 0, {{5, 6}});
    }
    TORVcudaSolid A = ha.upload(), B = hb.upload();
    A.origin[0] = 0.25f;
    A.gridWidth = 0.5f;
    const TORVcudaSolid oldA = A, oldB = B;
    const auto before = torvtest::download(A);
    EXPECT_TRUE(A.BooleanOperation(B, c.op));
    switch (c.outcome) {
        case Outcome::kTakesB:
            // An exchange of records: B's very arrays, no kernel, no copy.
            EXPECT_EQ(0, memcmp(&A, &oldB, sizeof A));
            EXPECT_EQ(0, memcmp(&B, &oldA, sizeof B));
            break;
        case Outcome::kZeroed: {
            EXPECT_EQ(A.res, 3);
            EXPECT_EQ(A.origin[0], 0.25f);
            EXPECT_EQ(A.gridWidth, 0.5f);
            auto h = torvtest::download(A);
            for (int d = 0; d < 3; ++d) {
                EXPECT_EQ(A.sampleNum[d], 0);
                for (unsigned v : h.index[d]) EXPECT_EQ(v, 0u);
            }
            EXPECT_EQ(0, memcmp(&B, &oldB, sizeof B));
            break;
        }
        case Outcome::kUnchanged: {
            EXPECT_EQ(0, memcmp(&A, &oldA, sizeof A));
            auto h = torvtest::download(A);
            for (int d = 0; d < 3; ++d) {
                EXPECT_EQ(h.index[d], before.index[d]);
                EXPECT_EQ(h.depth[d], before.depth[d]);
            }
            break;
        }
    }
    FreeTORV(&A);
    FreeTORV(&B);
}

INSTANTIATE_TEST_SUITE_P(Cases, BooleanEmptiness, ::testing::ValuesIn(kEmptyCases),
                         [](const ::testing::TestParamInfo<EmptyCase>& i) { return std::string(i.param.name); });

// A direction that loses all its samples keeps no sample arrays and a zeroed index.
TEST(BooleanCore, DirectionEmptiedByIntersectionHoldsNoSamples) {
    RaySolid ha(2), hb(2);
    ha.setAll(0, {{1, 2}});
    hb.set(0, 1, {{1, 2}});
    hb.set(2, 0, {{1.5f, 3}});
    TORVcudaSolid A = ha.upload(), B = hb.upload();
    const size_t before = torv::dev::deviceBytesInUse();
    A.BooleanOperation(B, 1);
    EXPECT_EQ(A.sampleNum[0], 0);
    EXPECT_EQ(A.sampleNum[1], 0);
    EXPECT_EQ(A.sampleNum[2], 2);
    auto h = torvtest::download(A);
    for (unsigned v : h.index[0]) EXPECT_EQ(v, 0u);
    EXPECT_EQ(rayIntervals(h, 2, 0), (Intervals{{1.5f, 2}}));
    // A's old arrays are released: 2 samples of directions 0 and 1, none added.
    EXPECT_EQ(torv::dev::deviceBytesInUse(), before - 2 * 2 * 3 * sizeof(float));
    FreeTORV(&A);
    FreeTORV(&B);
}

// Long rays (combs of hundreds of intervals, results of up to 1200 samples)
// come out whole for every code, without a word: no ray is cut short.
TEST(BooleanCore, LongRaysComeOutWholeForEveryCode) {
    auto comb = [](int n, float phase, float width) {
        Intervals iv;
        for (int i = 0; i < n; ++i) iv.push_back({4.f * i + phase, 4.f * i + phase + width});
        return iv;
    };
    for (short op = 0; op <= 2; ++op) {
        RaySolid ha(2), hb(2);
        ha.set(0, 0, comb(300, 0, 1));  // disjoint: a union of 1200 samples
        hb.set(0, 0, comb(300, 2, 1));
        ha.set(1, 1, comb(200, 0, 2));  // overlapping: 800 samples of intersection
        hb.set(1, 1, comb(200, 1, 2));
        ha.set(2, 0, comb(150, 0, 1));  // A alone
        hb.set(2, 1, {{1, 2}});
        ha.set(2, 3, comb(100, 0, 3));
        hb.set(2, 3, comb(130, 1, 1));  // B reaches beyond A
        TORVcudaSolid A = ha.upload(), B = hb.upload();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(A.BooleanOperation(B, op));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "op " << op;
        auto h = torvtest::download(A);
        expectConsistent(A, h);
        const auto hA = ha.host(), hB = hb.host();
        for (auto [d, k] : {std::pair{0, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 3}})
            EXPECT_EQ(rayIntervals(h, d, k), combine(rayIntervals(hA, d, k), rayIntervals(hB, d, k), op))
                << "op " << op << " d " << d << " ray " << k;
        FreeTORV(&A);
        FreeTORV(&B);
    }
}

TEST(BooleanCore, CodeOutsideCoreRangeIsRefused) {
    RaySolid ha(1), hb(1);
    ha.setAll(0, {{1, 2}});
    hb.setAll(0, {{3, 4}});
    TORVcudaSolid A = ha.upload(), B = hb.upload();
    const TORVcudaSolid oldA = A;
    for (short op : {short(-1), short(3), short(7)}) {
        EXPECT_FALSE(A.BooleanOperation(B, op));
        EXPECT_EQ(0, memcmp(&A, &oldA, sizeof A));
    }
    FreeTORV(&A);
    FreeTORV(&B);
}

}  // namespace
