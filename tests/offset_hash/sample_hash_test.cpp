// The spatial hash of perpendicular samples and the workload estimate read from it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "hash_fixtures.h"
#include "offset_hash/sample_hash.h"

using namespace hashtest;
using torv::dev::deviceFree;

namespace {

struct Hash {
    int total = -1, outside = -1;
    std::vector<unsigned> table;
    std::vector<float> pos;
};

Hash buildHash(const TORVcudaSolid& s, short d) {
    Hash h;
    unsigned* table = nullptr;
    float* pos = nullptr;
    s.BuildSampleHash(d, h.total, table, pos, &h.outside);
    h.table = toHost(table, size_t(s.res) * s.res + 1);
    // Back to three coordinates a point, (x, y, z).
    const size_t n = size_t(h.total) + size_t(h.outside);
    const std::vector<float> flat = toHost(pos, 3 * n);
    h.pos.resize(3 * size_t(h.total));
    for (int i = 0; i < h.total; ++i) {
        h.pos[3 * i + d] = flat[i];
        h.pos[3 * i + (d + 1) % 3] = flat[n + 2 * i];
        h.pos[3 * i + (d + 2) % 3] = flat[n + 2 * i + 1];
    }
    deviceFree(table);
    deviceFree(pos);
    return h;
}

// The ray of direction d nearest to a point, found by rounding: the hash's cell.
int nearestRay(const float P[3], int d, int res, float w) {
    int a = int(std::lround(P[(d + 1) % 3] / w)), b = int(std::lround(P[(d + 2) % 3] / w));
    return b * res + a;
}

TEST(SampleHash, NoPerpendicularSamplesLeavesAnAllZeroTable) {
    RaySolid rs(4, 0.5f);
    rs.add(2, 1, 1, 0.7f).add(2, 1, 1, -1.2f);  // only the working direction holds samples
    TORVcudaSolid s = rs.upload();
    Hash h = buildHash(s, 2);
    EXPECT_EQ(h.total, 0);
    EXPECT_EQ(h.outside, 0);
    for (unsigned v : h.table) EXPECT_EQ(v, 0u);
    FreeTORV(&s);
}

TEST(SampleHash, AllSamplesInOneCell) {
    // Working direction 0 (column axis y, row axis z). Direction-1 rays have
    // column z and row x; direction-2 rays have column x and row y.
    const int res = 5;
    const float w = 1.0f;
    RaySolid rs(res, w);
    rs.add(1, 3, 0, 2.2f).add(1, 3, 0, -1.9f);  // z = 3, y = 2.2 and 1.9: cell (2, 3)
    rs.add(2, 4, 2, 3.1f);                       // x = 4, y = 2, z = 3.1: cell (2, 3)
    TORVcudaSolid s = rs.upload();
    Hash h = buildHash(s, 0);
    ASSERT_EQ(h.total, 3);
    const unsigned k = 3 * res + 2;
    for (unsigned m = 0; m <= unsigned(res * res); ++m) EXPECT_EQ(h.table[m], m <= k ? 0u : 3u) << "cell " << m;
    FreeTORV(&s);
}

TEST(SampleHash, TableAndPositionsMatchNearestRaysOfAScatteredSolid) {
    const int res = 9;
    const float w = 0.25f;
    RaySolid rs(res, w);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> ray(0, res - 1);
    std::uniform_real_distribution<float> depth(0.1f, (res - 1.4f) * w);
    for (int d = 0; d < 3; ++d)
        for (int i = 0; i < 60; ++i) rs.add(d, ray(rng), ray(rng) % 6, depth(rng) * (i % 2 ? 1.f : -1.f));
    TORVcudaSolid s = rs.upload();
    const torvtest::HostSolid hs = rs.host();
    for (short d = 0; d < 3; ++d) {
        Hash h = buildHash(s, d);
        ASSERT_EQ(h.total, 120);
        EXPECT_EQ(h.outside, 0);
        // Expected points per cell, in the order the two families are numbered.
        std::vector<std::vector<std::array<float, 3>>> cells(res * res);
        for (int f : {(d + 1) % 3, (d + 2) % 3})
            for (int k = 0; k < res * res; ++k)
                for (unsigned j = hs.index[f][k]; j < hs.index[f][k + 1]; ++j) {
                    float P[3];
                    P[f] = std::fabs(hs.depth[f][j]);
                    P[(f + 1) % 3] = (k % res) * w;
                    P[(f + 2) % 3] = (k / res) * w;
                    cells[nearestRay(P, d, res, w)].push_back({P[0], P[1], P[2]});
                }
        unsigned start = 0;
        for (int k = 0; k < res * res; ++k) {
            ASSERT_EQ(h.table[k], start) << "d " << d << " cell " << k;
            for (size_t e = 0; e < cells[k].size(); ++e)
                for (int a = 0; a < 3; ++a) EXPECT_EQ(h.pos[3 * (start + e) + a], cells[k][e][a]);
            start += unsigned(cells[k].size());
        }
        EXPECT_EQ(h.table[res * res], 120u);  // also every cell after the last occupied one
    }
    FreeTORV(&s);
}

TEST(SampleHash, FirstPerpendicularFamilyComesFirstWithinACell) {
    // Working direction 2: family 0 (column y, row z) first, then family 1 (column z, row x).
    const int res = 4;
    RaySolid rs(res, 1.0f);
    rs.add(1, 2, 1, 2.1f);   // family 1 added first: x = 1, y = 2.1, z = 2
    rs.add(0, 2, 2, 0.9f);   // family 0: x = 0.9, y = 2, z = 2
    TORVcudaSolid s = rs.upload();
    Hash h = buildHash(s, 2);
    ASSERT_EQ(h.total, 2);
    const unsigned k = 2 * res + 1;
    EXPECT_EQ(h.table[k], 0u);
    EXPECT_EQ(h.table[k + 1], 2u);
    EXPECT_FLOAT_EQ(h.pos[0], 0.9f);  // the family-0 point
    EXPECT_FLOAT_EQ(h.pos[3], 1.0f);  // then the family-1 point
    EXPECT_FLOAT_EQ(h.pos[4], 2.1f);
    FreeTORV(&s);
}

TEST(SampleHash, PointsOutsideTheGridAreCountedAndNotFiled) {
    const int res = 4;
    RaySolid rs(res, 1.0f);
    rs.add(1, 1, 1, 1.2f);          // inside: working direction 0, y = 1.2, z = 1
    rs.add(1, 2, 2, 3.6f);          // y = 3.6 lies beyond the last cell (3.5)
    rs.add(2, 0, 0, -1e9f);         // z far beyond the grid
    rs.add(2, 1, 3, NAN);           // no position at all
    TORVcudaSolid s = rs.upload();
    Hash h = buildHash(s, 0);
    EXPECT_EQ(h.total, 1);
    EXPECT_EQ(h.outside, 3);
    for (int m = 0; m <= res * res; ++m) EXPECT_EQ(h.table[m], m <= 1 * res + 1 ? 0u : 1u) << m;
    FreeTORV(&s);
}

// ---- workload -------------------------------------------------------------

struct Workload {
    std::vector<unsigned> rays;
    int first = -1;
};

Workload estimate(const std::vector<unsigned>& table, int res, const std::vector<int>& window) {
    unsigned* t = toDevice(table);
    int* wdev = toDevice(window);
    Workload r;
    unsigned* sorted = nullptr;
    torv::EstimateRayWorkload(t, wdev, int(window.size() / 2), res, sorted, &r.first);
    r.rays = toHost(sorted, size_t(res) * res);
    deviceFree(sorted);
    deviceFree(t);
    deviceFree(wdev);
    return r;
}

std::vector<unsigned> tableOfCounts(const std::vector<unsigned>& counts) {
    std::vector<unsigned> t(counts.size() + 1, 0);
    for (size_t k = 0; k < counts.size(); ++k) t[k + 1] = t[k] + counts[k];
    return t;
}

TEST(RayWorkload, FirstNonzeroPosition) {
    const std::vector<int> own = {0, 0};
    struct Case {
        const char* name;
        int res;
        std::vector<unsigned> counts;
        int first;
    } cases[] = {
        {"no hashed samples", 4, std::vector<unsigned>(16, 0), 16},
        {"every ray has work", 3, {1, 2, 1, 1, 1, 3, 1, 1, 1}, 0},
        {"res 1", 1, {5}, 0},
        {"three idle rays", 2, {0, 4, 0, 0}, 3},
    };
    for (const Case& c : cases) {
        Workload wl = estimate(tableOfCounts(c.counts), c.res, own);
        EXPECT_EQ(wl.first, c.first) << c.name;
    }
}

TEST(RayWorkload, IdleRaysFirstThenTheRestEachInRayOrder) {
    // Window of the 3x3 block: each ray's work is the sum over its block.
    const int res = 6;
    std::vector<int> window = torv::buildHashWindow(0.0f, 1.0f);
    ASSERT_EQ(window.size(), 18u);
    std::vector<unsigned> counts(res * res, 0);
    counts[2 * res + 2] = 3;
    counts[0] = 1;
    counts[res * res - 1] = 2;
    Workload wl = estimate(tableOfCounts(counts), res, window);
    std::vector<unsigned> work(res * res, 0);
    for (int k = 0; k < res * res; ++k)
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
                int c = k % res + dc, r = k / res + dr;
                if (c >= 0 && c < res && r >= 0 && r < res) work[k] += counts[r * res + c];
            }
    std::vector<unsigned> expect;
    for (int k = 0; k < res * res; ++k)
        if (work[k] == 0) expect.push_back(k);
    const int zeros = int(expect.size());
    for (int k = 0; k < res * res; ++k)
        if (work[k] != 0) expect.push_back(k);
    EXPECT_EQ(wl.rays, expect);
    EXPECT_EQ(wl.first, zeros);
}

TEST(RayWorkload, BorderRaysCountFewerCells) {
    // One sample in every cell: a ray's work is the number of its window cells
    // inside the grid, summed cell by cell or run by run along the rows.
    const int res = 5;
    std::vector<int> window = torv::buildHashWindow(0.0f, 1.0f);
    std::vector<int> spans = torv::windowRowSpans(window);
    ASSERT_EQ(spans.size(), 9u);
    std::vector<unsigned> table = tableOfCounts(std::vector<unsigned>(res * res, 1));
    unsigned* t = toDevice(table);
    int* wdev = toDevice(window);
    int* sdev = toDevice(spans);
    unsigned* work = torv::dev::allocArray<unsigned>(res * res);
    for (bool byRows : {false, true}) {
        torv::dev::launch(torv::krTORVOffsetting_EstimateWorkLoadingByValidSamplesOnPerpendicularRays{
                              t, wdev, int(window.size() / 2), res, work,
                              byRows ? sdev : nullptr, byRows ? 3 : 0},
                          res * res);
        std::vector<unsigned> h = toHost(work, res * res);
        EXPECT_EQ(h[0], 4u) << byRows;              // corner
        EXPECT_EQ(h[2], 6u) << byRows;              // edge
        EXPECT_EQ(h[2 * res + 2], 9u) << byRows;    // interior
        EXPECT_EQ(h[res * res - 1], 4u) << byRows;  // far corner
    }
    deviceFree(t);
    deviceFree(wdev);
    deviceFree(sdev);
    deviceFree(work);
}

TEST(RayWorkload, RowRunsOnlyForWindowsWithoutGaps) {
    EXPECT_EQ(torv::windowRowSpans({0, 0, 1, 0, -1, 0, 0, 1}), (std::vector<int>{0, -1, 1, 1, 0, 0}));
    EXPECT_TRUE(torv::windowRowSpans({0, 0, 2, 0}).empty());
    EXPECT_TRUE(torv::windowRowSpans({0, 0, 0, 0}).empty());
    // Every hash window is a disc of cells: one run per row.
    for (float e : {0.0f, 0.7f, 3.0f, 11.5f}) EXPECT_FALSE(torv::windowRowSpans(torv::buildHashWindow(e, 1.0f)).empty());
}

TEST(HashWindow, CoversEveryCellThatCanHoldAPointInReach) {
    struct Case {
        float e, w;
    } cases[] = {{0.0f, 1.0f}, {0.3f, 0.1f}, {2.5f, 0.5f}, {5.0f, 1.0f}};
    for (const Case& c : cases) {
        std::vector<int> win = torv::buildHashWindow(c.e, c.w);
        ASSERT_GE(win.size(), 2u);
        EXPECT_EQ(win[0], 0);
        EXPECT_EQ(win[1], 0);
        // A point within e of the ray lies in a cell whose centre is within e + w/sqrt(2) of it.
        const int N = int(std::ceil(c.e / c.w)) + 2;
        for (int k = -N; k <= N; ++k)
            for (int l = -N; l <= N; ++l) {
                bool inside = false;
                for (size_t p = 0; p < win.size(); p += 2) inside |= win[p] == l && win[p + 1] == k;
                double centre = std::hypot(double(l), double(k)) * c.w;
                if (centre <= c.e + c.w * std::sqrt(0.5)) EXPECT_TRUE(inside) << c.e << " " << l << "," << k;
            }
    }
}

}  // namespace
