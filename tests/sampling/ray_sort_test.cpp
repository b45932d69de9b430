// The per-ray depth sort: the long-ray path (stable merge of indices, then
// equal depths put in the exchange sort's order) must give exactly the
// exchange sort's order, which every path relies on, ties included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sampling/sampling_collect.h"

namespace {

struct Ray {
    std::vector<float> x, y, z;
};

// Depths from small integer keys, with the sign and the normals telling the copies apart.
Ray rayOf(const std::vector<int>& keys) {
    Ray r;
    for (size_t i = 0; i < keys.size(); ++i) {
        r.z.push_back((i % 3 == 1 ? -1.0f : 1.0f) * float(keys[i]) * 0.125f);
        r.x.push_back(float(i));
        r.y.push_back(-float(i));
    }
    return r;
}

void expectSameOrder(const Ray& in, const std::string& name) {
    Ray want = in, got = in;
    const int m = int(in.z.size());
    torv::exchangeSortByDepth(want.x.data(), want.y.data(), want.z.data(), m);
    uint8_t work[torv::kRaySortWorkBytes];
    torv::sortRayByDepth(got.x.data(), got.y.data(), got.z.data(), m, work);
    ASSERT_EQ(std::memcmp(want.z.data(), got.z.data(), size_t(m) * 4), 0) << name;
    ASSERT_EQ(std::memcmp(want.x.data(), got.x.data(), size_t(m) * 4), 0) << name;
    ASSERT_EQ(std::memcmp(want.y.data(), got.y.data(), size_t(m) * 4), 0) << name;
}

std::vector<int> repeat(std::vector<int> pattern, int m) {
    std::vector<int> keys;
    for (int i = 0; i < m; ++i) keys.push_back(pattern[size_t(i) % pattern.size()]);
    return keys;
}

TEST(RaySort, LongRaysTakeTheExchangeSortsOrderAmongEqualDepths) {
    struct Case {
        std::string name;
        std::vector<int> keys;
    };
    std::vector<int> descending, ascending, pairsBelow;
    for (int i = 0; i < 40; ++i) descending.push_back(40 - i);
    for (int i = 0; i < 40; ++i) ascending.push_back(i);
    for (int i = 0; i < 40; ++i) pairsBelow.push_back(i % 2 ? 1 : 5);  // equal keys, each behind a smaller one
    const Case cases[] = {
        {"all equal", std::vector<int>(33, 7)},
        {"descending", descending},
        {"ascending", ascending},
        {"two keys alternating", repeat({2, 1}, 17)},
        {"ties behind smaller keys", pairsBelow},
        {"three levels", repeat({3, 3, 1, 2, 2, 1, 3}, 35)},
        {"equal pair before one smaller", repeat({2, 2, 1}, 18)},
        {"longest ray", repeat({4, 1, 4, 2, 4, 3, 0}, 255)},
        {"just past the short path", repeat({5, 5, 4, 5, 3}, torv::kShortRaySort + 1)},
        {"signed zeros", repeat({0, 1, 0}, 21)},
    };
    for (const Case& c : cases) expectSameOrder(rayOf(c.keys), c.name);
}

TEST(RaySort, RandomRaysWithManyTiesMatchTheExchangeSort) {
    std::mt19937 rng(12345);
    for (int t = 0; t < 3000; ++t) {
        const int m = 2 + int(rng() % 254);
        const int levels = 1 + int(rng() % 12);
        std::vector<int> keys(static_cast<size_t>(m));
        for (int& k : keys) k = int(rng() % unsigned(levels));
        expectSameOrder(rayOf(keys), "random " + std::to_string(t));
    }
}

// The order among equal depths is not the stable one: a smaller depth behind
// two equal ones takes the first of them along.
TEST(RaySort, TieOrderIsNotTheStableOne) {
    std::vector<int> keys = repeat({2, 2, 1}, 30);
    Ray got = rayOf(keys);
    uint8_t work[torv::kRaySortWorkBytes];
    torv::sortRayByDepth(got.x.data(), got.y.data(), got.z.data(), int(keys.size()), work);
    std::vector<int> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[size_t(a)] < keys[size_t(b)]; });
    bool differs = false;
    for (size_t i = 0; i < order.size(); ++i) differs = differs || got.x[i] != float(order[i]);
    EXPECT_TRUE(differs);
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(std::fabs(got.z[i - 1]), std::fabs(got.z[i]));
}

}  // namespace
