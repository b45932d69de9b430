// Sheets of surface in one cell: the table of every corner configuration, and solids whose
// surface passes one cell twice, which one vertex per cell joined at a point.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "contouring/contouring.h"
#include "device/device.h"
#include "node_grid_support.h"
#include "solid/rays.h"

namespace {

using namespace torvtest;
namespace ct = torv::contouring;

bool inside(uint32_t config, int k) { return (config >> k) & 1u; }

// The pieces the cube's surface falls into, counted from the corners alone: inside corners
// join along cube edges; outside corners also join across a face whose corners alternate
// (there the segments cut off the two inside corners, leaving the outside connected).
int regions(uint32_t config) {
    std::array<int, 8> parent;
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&](int x) {
        while (parent[x] != x) x = parent[x];
        return x;
    };
    auto join = [&](int a, int b) { parent[root(a)] = root(b); };
    for (int k = 0; k < 8; ++k)
        for (int a = 0; a < 3; ++a) {
            const int j = k ^ (1 << a);
            if (inside(config, k) == inside(config, j)) join(k, j);
            for (int b = a + 1; b < 3; ++b) {  // k and its diagonal on the face spanned by a, b
                const int g = k ^ (1 << a) ^ (1 << b);
                if (!inside(config, k) && !inside(config, g) && inside(config, j) && inside(config, k ^ (1 << b)))
                    join(k, g);
            }
        }
    int count = 0;
    for (int k = 0; k < 8; ++k) count += root(k) == k;
    return count;
}

// Disjoint loops on the cube's surface part it into one region more than there are loops, and
// each sheet meets the surface in one loop; every crossing edge lies on exactly one sheet.
TEST(ContourSheets, EveryConfigurationHasOneSheetPerLoop) {
    for (uint32_t config = 0; config < 256; ++config) {
        uint8_t sheet[12];
        const int sheets = ct::cellSheets(config, sheet);
        const int expected = config == 0 || config == 255 ? 0 : regions(config) - 1;
        EXPECT_EQ(sheets, expected) << "config " << config;
        std::vector<int> edges(size_t(sheets > 0 ? sheets : 0), 0);
        for (int e = 0; e < 12; ++e) {
            const bool crossing = inside(config, ct::edgeCorner(e, 0)) != inside(config, ct::edgeCorner(e, 1));
            EXPECT_EQ(sheet[e] != 0xFF, crossing) << "config " << config << " edge " << e;
            if (crossing && sheet[e] < sheets) ++edges[sheet[e]];
        }
        for (int k = 0; k < sheets; ++k) EXPECT_GE(edges[size_t(k)], 3) << "config " << config << " sheet " << k;
    }
    // Two opposite corners inside: two corners cut off, one sheet each.
    uint8_t sheet[12];
    EXPECT_EQ(ct::cellSheets(0x81, sheet), 2);
    EXPECT_EQ(ct::cellSheets(0xFF & ~0x81u, sheet), 2);
    // The four corners of a tetrahedron inside: four sheets.
    EXPECT_EQ(ct::cellSheets(0x69, sheet), 4);  // corners 0, 3, 5, 6
}

// Axis-aligned boxes as hand-made rays (grid-local coordinates, spacing 1).
struct Box {
    float lo[3], hi[3];
};

TORVcudaSolid boxesSolid(int res, const std::vector<Box>& boxes) {
    std::vector<std::vector<RaySample>> rays[3];
    for (int d = 0; d < 3; ++d) {
        rays[d].resize(size_t(res) * res);
        const int ca = torv::colAxis(d), ra = torv::rowAxis(d);
        for (int row = 0; row < res; ++row)
            for (int col = 0; col < res; ++col) {
                std::vector<const Box*> hit;
                for (const Box& b : boxes)
                    if (col > b.lo[ca] && col < b.hi[ca] && row > b.lo[ra] && row < b.hi[ra]) hit.push_back(&b);
                std::sort(hit.begin(), hit.end(), [&](const Box* a, const Box* b) { return a->lo[d] < b->lo[d]; });
                for (const Box* b : hit) {
                    float in[3] = {0, 0, 0}, out[3] = {0, 0, 0};
                    in[d] = -1.0f;
                    out[d] = 1.0f;
                    rays[d][size_t(row) * res + col].push_back({in[0], in[1], torv::encodeDepth(b->lo[d], in[2])});
                    rays[d][size_t(row) * res + col].push_back({out[0], out[1], torv::encodeDepth(b->hi[d], out[2])});
                }
            }
    }
    HostSolid h = hostFromRays(res, 1.0f, [&](int d, size_t ray) { return &rays[d][ray]; });
    TORVcudaSolid s{};
    upload(h, s);
    return s;
}

// Shells of a welded mesh: faces joined through shared corners.
int shells(const Mesh& mesh) {
    const Mesh m = weld(mesh);
    std::vector<size_t> parent(m.vertices());
    std::iota(parent.begin(), parent.end(), size_t(0));
    auto root = [&](size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (size_t i = 0; i < m.f.size(); i += 3) {
        parent[root(m.f[i])] = root(m.f[i + 1]);
        parent[root(m.f[i + 1])] = root(m.f[i + 2]);
    }
    int count = 0;
    for (size_t v = 0; v < m.vertices(); ++v) count += root(v) == v;
    return count;
}

// Two boxes whose corners nearly touch across the cell (4, 4, 4): its lowest corner lies in
// one box, its highest in the other, so the surface passes the cell twice. One vertex per cell
// pinched the two boxes together at one point.
TEST(ContourSheets, BoxesNearlyTouchingAtACornerStayApart) {
    const std::vector<Box> boxes = {{{1.5f, 1.5f, 1.5f}, {4.5f, 4.5f, 4.5f}}, {{4.7f, 4.7f, 4.7f}, {7.5f, 7.5f, 7.5f}}};
    const double volume = 27.0 + 2.8 * 2.8 * 2.8;
    for (int confine : {0, 1}) {
        TORVcudaSolid solid = boxesSolid(10, boxes);
        const Mesh m = contouredMesh(solid, confine);
        EXPECT_TRUE(isClosedAndOriented(m)) << "confine " << confine;
        const NonManifold nm = nonManifold(m);
        EXPECT_EQ(nm.edges, 0u) << "confine " << confine;
        EXPECT_EQ(nm.vertices, 0u) << "confine " << confine;
        EXPECT_EQ(shells(m), 2) << "confine " << confine;
        EXPECT_NEAR(signedVolume(m), volume, 0.1 * volume) << "confine " << confine;
        FreeTORV(&solid);
    }
}

// Three cells' vertices at one point (on the edge the cells share): after the pass they are
// three points, the first where it was, each other one a few units in the last place toward
// its own cell's centre, so still in its cell.
TEST(ContourSheets, VerticesAtOnePointAreMovedApartWithinTheirCells) {
    constexpr int n = 4;
    ct::SparseNodes nodes = storeAllBricks(std::vector<uint8_t>(size_t(n + 1) * (n + 1) * (n + 1), 0), n);
    const int cells[3][3] = {{1, 1, 1}, {2, 1, 1}, {2, 2, 1}};
    std::vector<uint32_t> keys;
    for (auto& c : cells) keys.push_back(keyOf(nodes, c[0], c[1], c[2]));
    const float P[3] = {2.0f, 2.0f, 1.5f};
    std::vector<float> v;
    for (int k = 0; k < 3; ++k) v.insert(v.end(), P, P + 3);
    v.insert(v.end(), {1.5f, 1.5f, 1.5f});  // a fourth vertex elsewhere, of cell 0 as well
    keys.push_back(keys[0]);
    uint32_t* list = torv::dev::allocArray<uint32_t>(keys.size());
    float* dv = torv::dev::allocArray<float>(v.size());
    torv::dev::copyHostToDevice(list, keys.data(), 4 * keys.size());
    torv::dev::copyHostToDevice(dv, v.data(), 4 * v.size());
    TORVcudaSolid solid{};
    solid.gridWidth = 1.0f;
    ct::separateCoincidentVertices(dv, 4, list, 4, ct::CellSheets{}, nodes.grid(), solid, 1);
    std::vector<float> out(v.size());
    torv::dev::copyDeviceToHost(out.data(), dv, 4 * out.size());
    std::set<std::array<float, 3>> points;
    for (int k = 0; k < 4; ++k) points.insert({out[3 * k], out[3 * k + 1], out[3 * k + 2]});
    EXPECT_EQ(points.size(), 4u);
    int unmoved = 0;
    for (int k = 0; k < 3; ++k) {
        bool same = true;
        for (int a = 0; a < 3; ++a) {
            const float x = out[3 * k + a];
            same = same && x == P[a];
            EXPECT_NEAR(x, P[a], 1e-6) << "vertex " << k;
            EXPECT_GE(x, float(cells[k][a])) << "vertex " << k << " axis " << a;
            EXPECT_LE(x, float(cells[k][a] + 1)) << "vertex " << k << " axis " << a;
        }
        unmoved += same;
    }
    EXPECT_EQ(unmoved, 1);
    EXPECT_EQ(out[9], 1.5f);
    torv::dev::deviceFree(dv);
    torv::dev::deviceFree(list);
    nodes.release();
}

// What the separation of coincident vertices promises, done the plain way on the host (unit
// cells from the origin): each round, every vertex that is the same point as r vertices before
// it moves r units in the last place toward its cell's centre on each axis; rounds until none
// is, four at most.
std::vector<float> separatedOnTheHost(std::vector<float> v, const std::vector<std::array<int, 3>>& cells) {
    const size_t count = cells.size();
    for (int round = 0; round < 4; ++round) {
        std::map<std::array<float, 3>, uint32_t> seen;
        std::vector<uint32_t> rank(count);
        bool any = false;
        for (size_t i = 0; i < count; ++i) {
            rank[i] = seen[{v[3 * i] + 0.0f, v[3 * i + 1] + 0.0f, v[3 * i + 2] + 0.0f}]++;
            any = any || rank[i] > 0;
        }
        if (!any) break;
        for (size_t i = 0; i < count; ++i)
            for (int a = 0; a < 3; ++a) {
                float& x = v[3 * i + a];
                const float toward = x < float(cells[i][a]) + 0.5f ? INFINITY : -INFINITY;
                for (uint32_t k = 0; k < rank[i]; ++k) x = std::nextafter(x, toward);
            }
    }
    return v;
}

// The library's separation of the same vertices (cell i's vertex i; cells may repeat).
std::vector<float> separatedOnTheDevice(const std::vector<float>& v, const std::vector<std::array<int, 3>>& cells,
                                        int n) {
    ct::SparseNodes nodes = storeAllBricks(std::vector<uint8_t>(size_t(n + 1) * (n + 1) * (n + 1), 0), n);
    const size_t count = cells.size();
    std::vector<uint32_t> keys(count);
    for (size_t i = 0; i < count; ++i) keys[i] = keyOf(nodes, cells[i][0], cells[i][1], cells[i][2]);
    uint32_t* list = torv::dev::allocArray<uint32_t>(count);
    float* dv = torv::dev::allocArray<float>(3 * count);
    torv::dev::copyHostToDevice(list, keys.data(), 4 * count);
    torv::dev::copyHostToDevice(dv, v.data(), 12 * count);
    TORVcudaSolid solid{};
    solid.gridWidth = 1.0f;
    ct::separateCoincidentVertices(dv, uint32_t(count), list, uint32_t(count), ct::CellSheets{}, nodes.grid(), solid, 1);
    std::vector<float> out(3 * count);
    torv::dev::copyDeviceToHost(out.data(), dv, 12 * count);
    torv::dev::deviceFree(dv);
    torv::dev::deviceFree(list);
    nodes.release();
    return out;
}

// The separation's result: the host's, all points distinct, each vertex a few units in the last
// place from where it was and, when it started in its cell, still in it.
void expectSeparated(const std::vector<float>& start, const std::vector<std::array<int, 3>>& cells, int n) {
    const std::vector<float> out = separatedOnTheDevice(start, cells, n);
    EXPECT_EQ(out, separatedOnTheHost(start, cells));
    std::set<std::array<float, 3>> points;
    for (size_t i = 0; i < cells.size(); ++i) {
        points.insert({out[3 * i], out[3 * i + 1], out[3 * i + 2]});
        bool inCell = true;
        for (int a = 0; a < 3; ++a)
            inCell = inCell && start[3 * i + a] >= float(cells[i][a]) && start[3 * i + a] <= float(cells[i][a] + 1);
        for (int a = 0; a < 3; ++a) {
            ASSERT_NEAR(out[3 * i + a], start[3 * i + a], 1e-5) << "vertex " << i;
            if (!inCell) continue;
            ASSERT_GE(out[3 * i + a], float(cells[i][a])) << "vertex " << i;
            ASSERT_LE(out[3 * i + a], float(cells[i][a] + 1)) << "vertex " << i;
        }
    }
    EXPECT_EQ(points.size(), cells.size());
}

// A vertex moved off a coincident one may land on another vertex, and that one (or the moved
// one) must move again. Cells (1, 1, 1) and (2, 1, 1) meet at P on their shared face; the
// second's vertex moves one unit in the last place toward its centre, onto Q. There it meets: a
// lone vertex, after or before it in the list; the first of another pair at Q, whose second
// moves off; or, at the corner C of cells (1, 1, 1) and (2, 2, 2), a vertex moved onto C from
// the other side, the moved one then landing where the first pair's first is.
TEST(ContourSheets, AVertexMovedOntoAnotherIsMovedAgain) {
    constexpr int n = 4;
    const float P[3] = {2.0f, 2.0f, 1.5f};
    const float Q[3] = {std::nextafter(2.0f, 3.0f), std::nextafter(2.0f, 1.0f), std::nextafter(1.5f, 1.0f)};
    const float below = std::nextafter(2.0f, 1.0f), above = std::nextafter(2.0f, 3.0f);
    const float C1[3] = {below, below, below}, C2[3] = {above, above, above};
    struct Vertex {
        std::array<int, 3> cell;
        const float* at;
    };
    const Vertex a{{1, 1, 1}, P}, b{{2, 1, 1}, P}, q{{2, 1, 1}, Q};
    const Vertex c1{{1, 1, 1}, C1}, c1Moving{{2, 2, 2}, C1}, c2{{2, 2, 2}, C2}, c2Moving{{1, 1, 1}, C2};
    const std::vector<std::vector<Vertex>> cases = {{a, b, q}, {q, a, b}, {a, b, q, q}, {c1, c1Moving, c2, c2Moving}};
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        std::vector<std::array<int, 3>> cells;
        std::vector<float> v;
        for (const Vertex& w : cases[k]) {
            cells.push_back(w.cell);
            v.insert(v.end(), w.at, w.at + 3);
        }
        expectSeparated(v, cells, n);
    }
}

// Thousands of vertices, in groups of one to six at a point of a cell, the groups' members
// spread over the list: enough for the pass to run on many threads.
TEST(ContourSheets, GroupsOfCoincidentVerticesAcrossALongListEndDistinct) {
    constexpr int n = 16;
    std::vector<std::array<int, 3>> cellOf;
    std::vector<float> v;
    for (int g = 0; g < 1200; ++g) {
        const int cell = (g * 37) % (n * n * n);
        const std::array<int, 3> p{cell % n, (cell / n) % n, cell / (n * n)};
        // On a face, an edge or inside the cell, as fits pressed there lie.
        const float at[3] = {float(p[0]) + (g % 3 == 0 ? 1.0f : 0.25f), float(p[1]) + (g % 2 == 0 ? 0.0f : 0.5f),
                             float(p[2]) + 0.75f};
        for (int k = 0; k < 1 + g % 6; ++k) {
            cellOf.push_back(p);
            v.insert(v.end(), at, at + 3);
        }
    }
    // Each group's members spread over the list (a fixed shuffle).
    const size_t count = cellOf.size();
    std::vector<size_t> perm(count);
    std::iota(perm.begin(), perm.end(), size_t(0));
    for (size_t i = count - 1; i > 0; --i) std::swap(perm[i], perm[(i * 2654435761u) % (i + 1)]);
    std::vector<std::array<int, 3>> cells(count);
    std::vector<float> start(3 * count);
    for (size_t i = 0; i < count; ++i) {
        cells[i] = cellOf[perm[i]];
        for (int a = 0; a < 3; ++a) start[3 * i + a] = v[3 * perm[i] + a];
    }
    expectSeparated(start, cells, n);
}

// Two planes that cross cell (4, 4, 4) a cell apart at 36 degrees (just enough for the fit to
// keep both directions) meet at x = 5 + 1/tan 36 = 6.38, beyond every sample of the cell: a
// free fit is held within one cell of its samples' box (x <= 6), so no vertex runs off the part.
TEST(ContourSheets, FreeFitStaysWithinACellOfItsSamples) {
    constexpr int res = 10;
    const float t = 36.0f * 3.14159265f / 180.0f;
    const std::vector<RaySample> a = {{0.0f, 0.0f, torv::encodeDepth(4.0f, -1.0f)}, {0.0f, 0.0f, 9.0f}};
    const std::vector<RaySample> b = {{-std::sin(t), 0.0f, torv::encodeDepth(5.0f, -std::cos(t))}, {0.0f, 0.0f, 9.0f}};
    HostSolid h = hostFromRays(res, 1.0f, [&](int d, size_t ray) -> const std::vector<RaySample>* {
        if (d != 2) return nullptr;
        if (ray == size_t(4 * res + 4)) return &a;  // column x = 4, row y = 4
        if (ray == size_t(4 * res + 5)) return &b;  // x = 5
        return nullptr;
    });
    TORVcudaSolid solid{};
    upload(h, solid);
    ct::SparseNodes nodes = storeAllBricks(std::vector<uint8_t>(size_t(res + 1) * (res + 1) * (res + 1), 0), res);
    const uint32_t key = keyOf(nodes, 4, 4, 4);
    uint32_t* list = torv::dev::allocArray<uint32_t>(1);
    torv::dev::copyHostToDevice(list, &key, 4);
    float* v = ct::fitCellVertices(solid, list, 1, nodes.grid(), 1, false);
    float p[3];
    torv::dev::copyDeviceToHost(p, v, 12);
    EXPECT_LE(p[0], 6.0f + 1e-4f);
    EXPECT_GT(p[0], 5.5f) << "toward where the planes meet";
    EXPECT_GE(p[2], 3.0f);
    EXPECT_LE(p[2], 6.0f);
    torv::dev::deviceFree(v);
    torv::dev::deviceFree(list);
    nodes.release();
    FreeTORV(&solid);
}

}  // namespace
