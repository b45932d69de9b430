// The hashing pass and the copy kernel on hand-built rays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "hash_fixtures.h"
#include "offset/interval_buffer.h"
#include "offset_hash/hash_offset_kernels.h"
#include "offset_hash/sample_hash.h"

using namespace hashtest;
using namespace torv;

namespace {

struct RayList {
    std::vector<float> depth, nx, ny;
};

// Runs the hashing kernel of working direction d over every ray of a solid
// whose input lists are `in` (missing rays empty), and reads the output lists.
struct HashPass {
    const RaySolid& rs;
    short d;
    float r;
    bool normals;
    uint32_t capacity = offset::kIntervalBufferCapacity;
    bool reachableOnly = false;  // the window without the cells out of reach
    bool byRows = false;         // points reached row by row of the window
    std::map<int, RayList> in;
    std::map<int, RayList> out;
    uint32_t refused = 0, cut = 0;

    void run(bool rayList = false) {
        const int res = rs.res, rays = res * res;
        TORVcudaSolid s = rs.upload();
        int total = 0;
        unsigned* table = nullptr;
        float* pos = nullptr;
        int outside = 0;
        s.BuildSampleHash(d, total, table, pos, &outside);
        std::vector<int> win = buildHashWindow(r, rs.w);
        if (reachableOnly) win = reachableHashWindow(win, r, rs.w);
        int* wdev = toDevice(win);
        // Cell offsets let rays whose window stays inside the grid skip the bounds tests.
        std::vector<int> offsets;
        int reach = 0;
        for (size_t q = 0; q < win.size(); q += 2) {
            offsets.push_back(win[q + 1] * rs.res + win[q]);
            reach = std::max({reach, std::abs(win[q]), std::abs(win[q + 1])});
        }
        int* odev = toDevice(offsets);
        const std::vector<int> spans = byRows ? windowRowSpans(win) : std::vector<int>{};
        int* sdev = spans.empty() ? nullptr : toDevice(spans);
        const int nspans = int(spans.size() / 3);
        offset::IntervalBuffer A = offset::allocIntervalBuffer(res, 4096, normals);
        offset::IntervalBuffer B = offset::allocIntervalBuffer(res, capacity, normals);
        // Input lists, packed ray by ray.
        std::vector<unsigned> start(rays + 1, 0), count(rays + 1, 0);
        std::vector<float> dep, nx, ny;
        for (auto& [ray, l] : in) {
            start[ray] = unsigned(dep.size());
            count[ray] = unsigned(l.depth.size());
            for (size_t j = 0; j < l.depth.size(); ++j) {
                dep.push_back(l.depth[j]);
                nx.push_back(normals ? l.nx[j] : 0.f);
                ny.push_back(normals ? l.ny[j] : 0.f);
            }
        }
        dev::copyHostToDevice(A.rayStart, start.data(), start.size() * 4);
        dev::copyHostToDevice(A.rayCount, count.data(), count.size() * 4);
        if (!dep.empty()) {
            dev::copyHostToDevice(A.depth, dep.data(), dep.size() * 4);
            if (normals) {
                dev::copyHostToDevice(A.nx, nx.data(), nx.size() * 4);
                dev::copyHostToDevice(A.ny, ny.data(), ny.size() * 4);
            }
        }
        std::vector<unsigned> identity(rays);
        for (int k = 0; k < rays; ++k) identity[k] = k;
        unsigned* list = toDevice(identity);
        const int Q = int(win.size() / 2);
        const HashPassArrays hash{pos, table, wdev, Q, d, res, rs.w, r, odev, reach, sdev, nspans, 0.0f,
                                  unsigned(total + outside)};
        auto hashing = [&](auto k) { offset::launchWithRetries(k, B, [&](const auto& kk) { dev::launch(kk, rays); }); };
        if (normals)
            hashing(krTORVOffsetting_BySpatialHashingSamplesOnPerpendicularRays<true>{
                hash, rayList ? list : nullptr, offset::listsIn(A), offset::listsOut(B)});
        else
            hashing(krTORVOffsetting_BySpatialHashingSamplesOnPerpendicularRays<false>{
                hash, rayList ? list : nullptr, offset::listsIn(A), offset::listsOut(B)});
        readOutput(B, rays);
        offset::freeIntervalBuffer(A);
        offset::freeIntervalBuffer(B);
        dev::deviceFree(list);
        dev::deviceFree(wdev);
        dev::deviceFree(odev);
        dev::deviceFree(sdev);
        dev::deviceFree(table);
        dev::deviceFree(pos);
        FreeTORV(&s);
    }

    void readOutput(const offset::IntervalBuffer& B, int rays) {
        std::vector<unsigned> st = toHost(B.rayStart, rays + 1), ct = toHost(B.rayCount, rays + 1);
        std::vector<uint32_t> lim = toHost(B.limits, 2);
        refused = lim[offset::kRaysRefused];
        cut = lim[offset::kRaysCut];
        const uint32_t used = uint32_t(dev::readOne(B.slotCounter));
        const size_t n = std::min(used, B.capacity);
        std::vector<float> dep = toHost(B.depth, n), nx, ny;
        if (normals) nx = toHost(B.nx, n), ny = toHost(B.ny, n);
        out.clear();
        for (int k = 0; k < rays; ++k) {
            if (ct[k] == 0) continue;
            ASSERT_LE(st[k] + ct[k], n);
            RayList& l = out[k];
            for (unsigned j = st[k]; j < st[k] + ct[k]; ++j) {
                l.depth.push_back(dep[j]);
                if (normals) l.nx.push_back(nx[j]), l.ny.push_back(ny[j]);
            }
        }
    }
};

TEST(HashingKernel, SampleAtExactlyROfTheRayAddsNothing) {
    // Working direction 2 (rays along z at (x, y)); the point (3, 3, 3) lies
    // exactly r = 2 from the rays at (3, 1) and (3, 5).
    RaySolid rs(6, 1.0f);
    rs.add(0, 3, 3, 3.0f);  // direction 0: column y = 3, row z = 3, x = 3
    for (bool normals : {false, true}) {
        HashPass p{rs, 2, 2.0f, normals};
        p.run();
        EXPECT_EQ(p.out.count(1 * 6 + 3), 0u) << "ray (3, 1) lies exactly 2 away";
        EXPECT_EQ(p.out.count(5 * 6 + 3), 0u) << "ray (3, 5) lies exactly 2 away";
        ASSERT_EQ(p.out.count(3 * 6 + 3), 1u);  // the ray through the sample
        EXPECT_FLOAT_EQ(std::fabs(p.out[3 * 6 + 3].depth[0]), 1.0f);
        EXPECT_FLOAT_EQ(std::fabs(p.out[3 * 6 + 3].depth[1]), 5.0f);
    }
}

TEST(HashingKernel, EmptyRayWithOneSampleInRangeGetsTheChord) {
    // Working direction 0 (column y, row z). A direction-1 sample at
    // x = 4, y = 2.5, z = 3 (its ray: column z = 3, row x = 4).
    RaySolid rs(8, 1.0f);
    rs.add(1, 3, 4, 2.5f);
    HashPass p{rs, 0, 1.5f, false};
    p.run();
    // Ray (col y = 2, row z = 3): lateral offsets 0.5 and 0, h = sqrt(2.25 - 0.25).
    const int ray = 3 * 8 + 2;
    ASSERT_EQ(p.out.count(ray), 1u);
    const float h = std::sqrt(2.0f);
    ASSERT_EQ(p.out[ray].depth.size(), 2u);
    EXPECT_FLOAT_EQ(p.out[ray].depth[0], 4.0f - h);
    EXPECT_FLOAT_EQ(p.out[ray].depth[1], 4.0f + h);
    // Rays with nothing in reach and nothing on input write nothing.
    EXPECT_EQ(p.out.count(0), 0u);
    EXPECT_EQ(p.refused + p.cut, 0u);
}

TEST(HashingKernel, ChordsMergeWithTheInputList) {
    RaySolid rs(8, 1.0f);
    rs.add(1, 3, 4, 2.5f);  // chord [4 - sqrt 2, 4 + sqrt 2] on ray (2, 3) of direction 0
    HashPass p{rs, 0, 1.5f, false};
    const int ray = 3 * 8 + 2;
    p.in[ray].depth = {1.0f, 3.0f, 5.0f, 6.0f};  // the chord joins both spans
    p.run();
    ASSERT_EQ(p.out[ray].depth.size(), 2u);
    EXPECT_FLOAT_EQ(p.out[ray].depth[0], 1.0f);
    EXPECT_FLOAT_EQ(p.out[ray].depth[1], 6.0f);
    // The ray list form gives the same lists.
    auto plain = p.out;
    p.run(true);
    ASSERT_EQ(p.out.size(), plain.size());
    for (auto& [k, l] : plain) EXPECT_EQ(p.out[k].depth, l.depth) << k;
}

TEST(HashingKernel, DepthSignsCarryTheBallNormalsZ) {
    // Working direction z: entering ends negative, leaving ends positive.
    {
        RaySolid rs(8, 1.0f);
        rs.add(0, 3, 4, 2.5f);  // direction 0: y = 3, z = 4, x = 2.5
        HashPass p{rs, 2, 1.5f, true};
        p.run();
        ASSERT_FALSE(p.out.empty());
        for (auto& [k, l] : p.out) {
            ASSERT_EQ(l.depth.size(), 2u);
            EXPECT_LT(l.depth[0], 0.0f) << k;
            EXPECT_GT(l.depth[1], 0.0f) << k;
            // Unit normals: nz from the stored sign and |(nx, ny)|.
            for (int j = 0; j < 2; ++j) EXPECT_LE(l.nx[j] * l.nx[j] + l.ny[j] * l.ny[j], 1.0f + 1e-5f);
        }
    }
    // Working direction x (column y, row z) and y (column z, row x): both ends
    // share a sign, negative when the hashed point lies above the ray along z.
    struct Case {
        short d;
        int family, col, row;
        float depth;
        float pointZ;
    } cases[] = {
        {0, 1, 4, 3, 2.5f, 4.0f},  // family 1 ray: column z = 4, row x = 3, y = 2.5
        {1, 0, 3, 4, 2.5f, 4.0f},  // family 0 ray: column y = 3, row z = 4, x = 2.5
    };
    for (const Case& c : cases) {
        RaySolid rs(8, 1.0f);
        rs.add(c.family, c.col, c.row, c.depth);
        HashPass p{rs, c.d, 1.5f, true};
        p.run();
        ASSERT_FALSE(p.out.empty());
        const int zAxisOfRay = c.d == 0 ? 1 : 0;  // z is the row axis for d = 0, the column axis for d = 1
        for (auto& [k, l] : p.out) {
            const float rayZ = float(zAxisOfRay == 1 ? k / 8 : k % 8);
            ASSERT_EQ(l.depth.size(), 2u);
            if (c.pointZ > rayZ) {
                EXPECT_LT(l.depth[0], 0.0f) << "d " << c.d << " ray " << k;
                EXPECT_LT(l.depth[1], 0.0f) << "d " << c.d << " ray " << k;
            } else {
                EXPECT_GE(l.depth[0], 0.0f) << "d " << c.d << " ray " << k;
                EXPECT_GE(l.depth[1], 0.0f) << "d " << c.d << " ray " << k;
            }
        }
    }
}

TEST(HashingKernel, ListsLongerThanThePerThreadArraysAreRedoneWhole) {
    // 140 points along one ray's axis, spaced so that their chords stay apart:
    // 280 ends, more than a per-thread list holds.
    const int res = 320;
    RaySolid rs(res, 1.0f);
    for (int i = 0; i < 140; ++i) rs.add(1, 2 * i + 5, 4, 3.0f);  // direction 1: z = 2i+5, x = 4, y = 3
    HashPass p{rs, 2, 0.6f, false};  // rays of z through (x, y) = (4, 3)
    p.run();
    const int ray = 3 * res + 4;
    ASSERT_EQ(p.out.count(ray), 1u);
    ASSERT_EQ(p.out[ray].depth.size(), 280u);
    EXPECT_EQ(p.cut, 0u);
    const float h = std::sqrt(0.6f * 0.6f);  // the points lie on the ray's axis
    EXPECT_NEAR(p.out[ray].depth.front(), 5.0f - h, 1e-5f);
    EXPECT_NEAR(p.out[ray].depth.back(), 2 * 139 + 5.0f + h, 1e-4f);
    for (size_t j = 1; j < p.out[ray].depth.size(); ++j) EXPECT_LT(p.out[ray].depth[j - 1], p.out[ray].depth[j]);
}

TEST(HashingKernel, BlocksThatDoNotFitAreRefusedNotWritten) {
    RaySolid rs(8, 1.0f);
    rs.add(1, 3, 4, 2.5f);  // reaches several rays of direction 0
    HashPass p{rs, 0, 1.5f, false};
    p.capacity = 3;  // room for one chord only
    p.run();
    EXPECT_EQ(p.out.size(), 1u);
    EXPECT_GE(p.refused, 1u);
}

TEST(CopyKernel, CopiesListsAndGivesEmptyRaysTheCounterAsStart) {
    const int res = 3, rays = 9;
    offset::IntervalBuffer in = offset::allocIntervalBuffer(res, 64, true);
    offset::IntervalBuffer out = offset::allocIntervalBuffer(res, 64, true);
    std::vector<unsigned> start(rays + 1, 0), count(rays + 1, 0);
    start[4] = 0, count[4] = 2;
    std::vector<float> dep = {-1.0f, 2.0f}, nx = {0.1f, 0.2f}, ny = {0.3f, 0.4f};
    dev::copyHostToDevice(in.rayStart, start.data(), start.size() * 4);
    dev::copyHostToDevice(in.rayCount, count.data(), count.size() * 4);
    dev::copyHostToDevice(in.depth, dep.data(), 8);
    dev::copyHostToDevice(in.nx, nx.data(), 8);
    dev::copyHostToDevice(in.ny, ny.data(), 8);
    dev::writeOne(out.slotCounter, 5);  // slots already handed out
    std::vector<unsigned> order = {4, 7};
    unsigned* list = toDevice(order);
    dev::launch(krTORVOffsetting_OnlyCopyAsNotEffectedBySamplesOnPerpendicularRays<true>{
                    list, offset::listsIn(in), offset::listsOut(out)},
                0, 1);
    dev::launch(krTORVOffsetting_OnlyCopyAsNotEffectedBySamplesOnPerpendicularRays<true>{
                    list, offset::listsIn(in), offset::listsOut(out)},
                1, 2);
    std::vector<unsigned> os = toHost(out.rayStart, rays + 1), oc = toHost(out.rayCount, rays + 1);
    EXPECT_EQ(os[4], 5u);
    EXPECT_EQ(oc[4], 2u);
    EXPECT_EQ(os[7], 7u);  // empty ray: count 0, start at the counter
    EXPECT_EQ(oc[7], 0u);
    std::vector<float> d = toHost(out.depth, 7), x = toHost(out.nx, 7), y = toHost(out.ny, 7);
    EXPECT_EQ(d[5], -1.0f);
    EXPECT_EQ(d[6], 2.0f);
    EXPECT_EQ(x[6], 0.2f);
    EXPECT_EQ(y[5], 0.3f);
    dev::deviceFree(list);
    offset::freeIntervalBuffer(in);
    offset::freeIntervalBuffer(out);
}

}  // namespace

namespace {

// Sorted union of closed intervals, touching ones kept apart as the merge does.
std::vector<float> unionOf(std::vector<std::pair<float, float>> iv) {
    std::sort(iv.begin(), iv.end());
    std::vector<float> out;
    for (auto& [a, b] : iv) {
        if (!out.empty() && a < out.back()) {
            out.back() = std::max(out.back(), b);
        } else {
            out.push_back(a);
            out.push_back(b);
        }
    }
    return out;
}

TEST(HashingKernel, ListsAreTheUnionOfInputSpansAndChordsOfPointsInReach) {
    // Scattered perpendicular samples and input spans; every ray's output
    // against the union computed directly from all points.
    const int res = 12;
    const float w = 0.5f, r = 1.3f;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.05f, (res - 1) * w - 0.05f);
    std::uniform_int_distribution<int> ray(0, res - 1);
    for (short d = 0; d < 3; ++d) {
        RaySolid rs(res, w);
        for (int i = 0; i < 90; ++i) rs.add((d + 1 + i % 2) % 3, ray(rng), ray(rng), u(rng));
        HashPass p{rs, d, r, false};
        for (int k = 0; k < res * res; k += 3) {  // input spans on every third ray
            float a = u(rng), b = u(rng);
            p.in[k].depth = {std::min(a, b), std::max(a, b)};
        }
        p.run(true);
        const auto whole = p.out;
        p.reachableOnly = true;  // leaving out the cells out of reach changes nothing
        p.run(false);
        ASSERT_EQ(p.out.size(), whole.size());
        for (auto& [k, l] : whole) ASSERT_EQ(p.out[k].depth, l.depth) << "d " << d << " ray " << k;
        p.byRows = true;  // nor does reaching the points row by row
        p.run(false);
        ASSERT_EQ(p.out.size(), whole.size());
        for (auto& [k, l] : whole) ASSERT_EQ(p.out[k].depth, l.depth) << "rows, d " << d << " ray " << k;
        const torvtest::HostSolid h = rs.host();
        for (int k = 0; k < res * res; ++k) {
            std::vector<std::pair<float, float>> iv;
            if (p.in.count(k)) iv.push_back({p.in[k].depth[0], p.in[k].depth[1]});
            const float x1 = float(k % res) * w, x2 = float(k / res) * w;
            for (int f : {(d + 1) % 3, (d + 2) % 3})
                for (int q = 0; q < res * res; ++q)
                    for (unsigned j = h.index[f][q]; j < h.index[f][q + 1]; ++j) {
                        float P[3];
                        P[f] = std::fabs(h.depth[f][j]);
                        P[(f + 1) % 3] = float(q % res) * w;
                        P[(f + 2) % 3] = float(q / res) * w;
                        const float d1 = P[(d + 1) % 3] - x1, d2 = P[(d + 2) % 3] - x2;
                        const float s = (r * r - d1 * d1) - d2 * d2;
                        if (s <= 0) continue;
                        const float hh = std::sqrt(s);
                        iv.push_back({std::max(P[d] - hh, 0.0f), P[d] + hh});
                    }
            const std::vector<float> expect = unionOf(iv);
            const std::vector<float> got = p.out.count(k) ? p.out[k].depth : std::vector<float>{};
            ASSERT_EQ(got, expect) << "d " << d << " ray " << k;
        }
    }
}

}  // namespace
