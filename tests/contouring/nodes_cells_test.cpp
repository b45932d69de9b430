// Node voting and boundary cells on hand-built solids.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "analytic_solid.h"
#include "common/meshes.h"
#include "contouring/contouring.h"
#include "dense_reference.h"
#include "device/device.h"
#include "node_grid_support.h"

namespace {

using namespace torvtest;
namespace ct = torv::contouring;
namespace dev = torv::dev;

// An empty res^3 grid with spacing 1 and origin 0; rays get samples with addRay.
HostSolid emptySolid(int res) {
    HostSolid h;
    h.res = res;
    h.gridWidth = 1.0f;
    for (int d = 0; d < 3; ++d) h.index[d].assign(size_t(res) * res + 1, 0);
    return h;
}

// Appends samples to ray (col, row) of d; rays must be added in ray-number order per direction,
// and the index becomes a prefix sum in `vote`.
void addRay(HostSolid& h, int d, int col, int row, const std::vector<float>& depths) {
    for (float t : depths) {
        h.nx[d].push_back(0.0f);
        h.ny[d].push_back(0.0f);
        h.depth[d].push_back(t);
    }
    h.index[d][size_t(row) * h.res + col + 1] = unsigned(depths.size());
}

void prefixSums(HostSolid& h) {
    for (int d = 0; d < 3; ++d)
        for (size_t k = 1; k < h.index[d].size(); ++k) h.index[d][k] += h.index[d][k - 1];
}

// The node states of the sparse stage, every node read back.
std::vector<uint8_t> vote(HostSolid h, int n) {
    prefixSums(h);
    TORVcudaSolid s{};
    upload(h, s);
    ct::SparseNodes nodes = ct::buildNodeStates(s, n, ct::rayStride(h.res, n));
    EXPECT_TRUE(nodes.ok);
    std::vector<uint8_t> out = denseStates(nodes);
    nodes.release();
    FreeTORV(&s);
    return out;
}

size_t nodeNumber(int n, int x, int y, int z) { return (size_t(z) * (n + 1) + y) * (n + 1) + x; }

// The boundary cells of the given states (every brick stored) as ascending cell numbers; the
// keys must ascend as listed.
std::vector<uint32_t> boundary(const std::vector<uint8_t>& inside, int n, size_t initialCapacity = 1 << 20,
                               size_t maxCount = ct::kMaxBoundaryCells, bool* ok = nullptr) {
    ct::SparseNodes nodes = storeAllBricks(inside, n);
    ct::BoundaryCells bc = ct::findBoundaryCells(nodes, initialCapacity, maxCount);
    std::vector<uint32_t> keys(bc.count);
    if (bc.count) dev::copyDeviceToHost(keys.data(), bc.cells, bc.count * 4);
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
    std::vector<uint32_t> out = cellNumbers(nodes, bc.cells, bc.count);
    std::sort(out.begin(), out.end());
    if (ok) *ok = bc.ok;
    dev::deviceFree(bc.cells);
    nodes.release();
    return out;
}

TEST(ContourNodes, RayStride) {
    struct Case {
        int res, n, s;
    } cases[] = {{256, 100, 3}, {256, 256, 1}, {256, 512, 1}, {256, 64, 4}, {256, 128, 2}, {255, 128, 2},
                 {10, 3, 4},    {0, 7, 1}};
    for (const Case& c : cases) EXPECT_EQ(ct::rayStride(c.res, c.n), c.s) << c.res << " / " << c.n;
}

// Direction 0, ray (col 3, row 2) is the node line y = 3, z = 2 with s = 1 and L = 1.
TEST(ContourNodes, VotingMarksClosedIntervalsOnly) {
    struct Case {
        const char* what;
        std::vector<float> depths;
        std::vector<int> inside;  // x indices inside on the line
    } cases[] = {
        {"ends on nodes are inside", {2.0f, 5.0f}, {2, 3, 4, 5}},
        {"depth signs carry no position", {-2.0f, 5.0f}, {2, 3, 4, 5}},
        {"thinner than a cell vanishes", {6.2f, 6.8f}, {}},
        {"between nodes, one node", {0.5f, 1.5f}, {1}},
        {"two intervals", {0.5f, 1.5f, 3.0f, 3.0f}, {1, 3}},
        {"an unpaired last sample opens nothing", {1.0f, 2.0f, 4.0f}, {1, 2}},
        {"beyond the grid is clamped", {6.5f, 40.0f}, {7, 8}},
    };
    for (const Case& c : cases) {
        HostSolid h = emptySolid(8);
        addRay(h, 0, 3, 2, c.depths);
        std::vector<uint8_t> in = vote(h, 8);
        std::vector<uint8_t> expected(in.size(), 0);
        for (int x : c.inside) expected[nodeNumber(8, x, 3, 2)] = 1;
        EXPECT_EQ(in, expected) << c.what;
    }
}

// Each direction writes its nodes on the axes of its own column and row.
TEST(ContourNodes, DirectionsMapRaysToTheirNodeLines) {
    const int n = 6;
    for (int d = 0; d < 3; ++d) {
        HostSolid h = emptySolid(n);
        addRay(h, d, 1, 4, {2.0f, 3.0f});  // col index j = 1, row index i = 4
        std::vector<uint8_t> in = vote(h, n);
        size_t count = 0;
        for (uint8_t v : in) count += v;
        EXPECT_EQ(count, 2u);
        for (int q = 2; q <= 3; ++q) {
            int idx[3];
            idx[d] = q;
            idx[(d + 1) % 3] = 1;
            idx[(d + 2) % 3] = 4;
            EXPECT_EQ(in[nodeNumber(n, idx[0], idx[1], idx[2])], 1) << "d " << d << " q " << q;
        }
    }
}

// res 256, n 100: s = 3, so only every third ray counts and nodes from index 86 on have none.
TEST(ContourNodes, StrideSkipsRaysAndNodesBeyondResHaveNone) {
    const int res = 256, n = 100;
    HostSolid h = emptySolid(res);
    for (int row = 0; row < res; ++row)
        for (int col = 0; col < res; ++col) addRay(h, 2, col, row, {3.0f, 6.0f});  // L = 3: z = 1 and 2
    std::vector<uint8_t> in = vote(h, n);
    size_t count = 0;
    for (uint8_t v : in) count += v;
    EXPECT_EQ(count, size_t(86) * 86 * 2);
    EXPECT_EQ(in[nodeNumber(n, 85, 85, 1)], 1);
    EXPECT_EQ(in[nodeNumber(n, 86, 0, 1)], 0);
    EXPECT_EQ(in[nodeNumber(n, 0, 86, 2)], 0);
    EXPECT_EQ(in[nodeNumber(n, 0, 0, 3)], 0);

    // Samples on rays between the consulted ones change nothing.
    HostSolid h2 = emptySolid(res);
    for (int row = 0; row < res; ++row)
        for (int col = 0; col < res; ++col)
            addRay(h2, 2, col, row, (col % 3 || row % 3) ? std::vector<float>{0.5f, 20.0f} : std::vector<float>{3.0f, 6.0f});
    EXPECT_EQ(vote(h2, n), in);
}

// The stored bricks hold the dense votes exactly, and only bricks near the surface are stored:
// a line inside on one family only (thinner than a cell), a sphere, a box on a coarse stride.
TEST(ContourNodes, SparseStatesEqualDenseVotes) {
    struct Case {
        const char* what;
        HostSolid solid;
        int n;
        double storedAtMost;  // fraction of all bricks
    };
    HostSolid line = emptySolid(48);
    addRay(line, 0, 3, 2, {0.5f, 37.5f});
    addRay(line, 1, 20, 20, {2.0f, 2.0f});
    prefixSums(line);
    HostSolid twoLines = emptySolid(48);
    addRay(twoLines, 2, 9, 9, {0.0f, 47.0f});
    addRay(twoLines, 2, 10, 9, {0.0f, 47.0f});
    prefixSums(twoLines);
    std::vector<Case> cases;
    cases.push_back({"one line of one family", line, 48, 0.2});
    cases.push_back({"two lines through a brick", twoLines, 48, 0.3});
    cases.push_back({"sphere", sampleShape(sphereShape({64, 64, 64}, 50), 128, {0, 0, 0}, 1.0), 128, 0.6});
    cases.push_back({"box, stride 3", sampleShape(boxShape({10.2, 20.5, 30.7}, {200.1, 180.4, 150.9}), 256,
                                                  {0, 0, 0}, 1.0), 100, 0.6});
    cases.push_back({"sphere reaching the grid's end", sampleShape(sphereShape({40, 40, 40}, 45), 64, {0, 0, 0}, 1.0),
                     64, 1.0});
    for (const Case& c : cases) {
        TORVcudaSolid s{};
        upload(c.solid, s);
        ct::SparseNodes nodes = ct::buildNodeStates(s, c.n, ct::rayStride(c.solid.res, c.n));
        ASSERT_TRUE(nodes.ok);
        EXPECT_EQ(denseStates(nodes), denseNodeStates(s, c.n)) << c.what;
        EXPECT_LE(nodes.bricks, c.storedAtMost * nodes.nb * nodes.nb * nodes.nb) << c.what;
        nodes.release();
        FreeTORV(&s);
    }
}

TEST(ContourCells, SingleInsideNodeMakesItsEightCells) {
    const int n = 4;
    std::vector<uint8_t> in(size_t(n + 1) * (n + 1) * (n + 1), 0);
    in[nodeNumber(n, 2, 2, 2)] = 1;
    std::vector<uint32_t> expected;
    for (int z = 1; z <= 2; ++z)
        for (int y = 1; y <= 2; ++y)
            for (int x = 1; x <= 2; ++x) expected.push_back(uint32_t((z * n + y) * n + x));
    EXPECT_EQ(boundary(in, n), expected);
}

TEST(ContourCells, NoInsideNodesNoCells) {
    const int n = 5;
    std::vector<uint8_t> in(size_t(n + 1) * (n + 1) * (n + 1), 0);
    EXPECT_TRUE(boundary(in, n).empty());
    std::vector<uint8_t> all(in.size(), 1);
    EXPECT_TRUE(boundary(all, n).empty());
}

// Cells whose corners lie in up to eight bricks: a node on a brick corner, one inside a brick.
TEST(ContourCells, CellsAcrossBrickBordersAreListed) {
    const int n = 20;
    std::vector<uint8_t> in(size_t(n + 1) * (n + 1) * (n + 1), 0);
    in[nodeNumber(n, 8, 16, 8)] = 1;
    in[nodeNumber(n, 3, 3, 3)] = 1;
    std::vector<uint32_t> expected;
    for (auto p : {std::array<int, 3>{8, 16, 8}, std::array<int, 3>{3, 3, 3}})
        for (int k = 0; k < 8; ++k)
            expected.push_back(uint32_t(((p[2] - 1 + (k >> 2)) * n + p[1] - 1 + ((k >> 1) & 1)) * n + p[0] - 1 + (k & 1)));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(boundary(in, n), expected);
}

// A checkerboard makes every cell a boundary cell: the list grows past a tiny start, or is refused.
TEST(ContourCells, ListGrowsBeyondItsCapacityOrIsRefused) {
    const int n = 16;
    std::vector<uint8_t> in(size_t(n + 1) * (n + 1) * (n + 1));
    for (int z = 0; z <= n; ++z)
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) in[nodeNumber(n, x, y, z)] = uint8_t((x + y + z) & 1);
    std::vector<uint32_t> got = boundary(in, n, 3);
    ASSERT_EQ(got.size(), size_t(n) * n * n);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);

    bool ok = true;
    testing::internal::CaptureStdout();
    std::vector<uint32_t> refused = boundary(in, n, 3, 1000, &ok);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(refused.empty());
    EXPECT_NE(out.find("boundary cells"), std::string::npos);
}

}  // namespace
