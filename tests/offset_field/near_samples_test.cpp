// The source samples a search around a point takes: those within a spacing
// of it on every axis, the same whichever way rounding falls where the point
// lies exactly a spacing from a ray (the nearest site's estimate lands there
// whenever it is a span, and the samples then came and went with the last
// bit of the field's values).
#include <gtest/gtest.h>

#include <vector>

#include "offset_field/source_surface.h"

namespace {

using torv::field::SourceSurface;

constexpr int kRes = 8;

// One sample at distance `t` on each x ray (col = y, row = z) with y and z in
// 3..5, normal +z; the other families hold none.
struct NineRays {
    std::vector<float> depth, nx, ny;
    std::vector<unsigned> index[3];
    SourceSurface surface{};

    explicit NineRays(float t) {
        for (auto& ix : index) ix.assign(kRes * kRes + 1, 0u);
        for (int ray = 0; ray < kRes * kRes; ++ray) {
            const int y = ray % kRes, z = ray / kRes;
            if (y >= 3 && y <= 5 && z >= 3 && z <= 5) {
                depth.push_back(t);
                nx.push_back(0.0f);
                ny.push_back(0.0f);
            }
            index[0][ray + 1] = unsigned(depth.size());
        }
        for (int f = 0; f < 3; ++f) {
            surface.depthOf[f] = depth.data();
            surface.nxOf[f] = nx.data();
            surface.nyOf[f] = ny.data();
            surface.indexOf[f] = index[f].data();
        }
        surface.disc = 0.2f;
        surface.res = kRes;
        surface.width = 1.0f;
        surface.grow = true;
    }

    int visited(float x, float y, float z) const {
        const float q[3] = {x, y, z};
        int n = 0;
        surface.forEachNearSample(q, torv::field::kNearReach, [&](const float*, const float*) { ++n; });
        return n;
    }
};

struct NearRow {
    const char* name;
    float q[3];
    int samples;
};
void PrintTo(const NearRow& r, std::ostream* os) { *os << r.name; }

constexpr float kBelow = 4.0f - 1e-6f, kAbove = 4.0f + 1e-6f;
const NearRow kNearRows[] = {
    // On the middle ray: its neighbours a spacing away on both sides count, however q rounds.
    {"OnARay", {3.3f, 4.0f, 4.0f}, 9},
    {"JustBelowARay", {3.3f, kBelow, kBelow}, 9},
    {"JustAboveARay", {3.3f, kAbove, kAbove}, 9},
    {"AboveAndBelow", {3.3f, kAbove, kBelow}, 9},
    // Between the rays: the two on each side.
    {"BetweenRays", {3.3f, 4.5f, 4.5f}, 4},
    // Along the ray too: a sample a spacing ahead or behind counts.
    {"ASpacingBehind", {2.3f, 4.0f, 4.0f}, 9},
    {"ASpacingAhead", {4.3f, 4.0f, 4.0f}, 9},
    {"FartherAlong", {4.35f, 4.0f, 4.0f}, 0},
    // Beside the block of rays: only the rows within a spacing.
    {"BesideTheLastRow", {3.3f, 5.95f, 4.0f}, 3},
    {"BesideTheCorner", {3.3f, 5.95f, 5.95f}, 1},
    {"PastTheLastRow", {3.3f, 6.05f, 4.0f}, 0},
};

class NearSamples : public testing::TestWithParam<NearRow> {};

TEST_P(NearSamples, WithinASpacingOnEveryAxis) {
    const NearRow& row = GetParam();
    const NineRays rays(3.3f);
    EXPECT_EQ(rays.visited(row.q[0], row.q[1], row.q[2]), row.samples);
}

INSTANTIATE_TEST_SUITE_P(Points, NearSamples, testing::ValuesIn(kNearRows),
                         [](const testing::TestParamInfo<NearRow>& i) { return std::string(i.param.name); });

}  // namespace
