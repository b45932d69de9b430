// Faces around crossing edges, on a hand-set grid: n = 4, spacing 1, origin 0,
// one inside node (2, 2, 2) and the eight cells around it, with chosen vertices.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <vector>

#include "common/meshes.h"
#include "contouring/contouring.h"
#include "device/device.h"
#include "node_grid_support.h"

namespace {

using namespace torvtest;
namespace ct = torv::contouring;
namespace dev = torv::dev;

constexpr int kN = 4;
using Cell = std::array<int, 3>;
using Tri = std::array<uint32_t, 3>;
using P3 = std::array<float, 3>;

uint32_t cellNumber(Cell c) { return uint32_t((c[2] * kN + c[1]) * kN + c[0]); }

struct Grid {
    std::vector<uint8_t> inside = std::vector<uint8_t>(size_t(kN + 1) * (kN + 1) * (kN + 1), 0);
    std::map<uint32_t, P3> vertex;  // boundary cells by number, with their vertices
    void setInside(int x, int y, int z) { inside[(size_t(z) * (kN + 1) + y) * (kN + 1) + x] = 1; }
    // The eight cells around node (2, 2, 2), vertices at their centres.
    static Grid aroundOneNode() {
        Grid g;
        g.setInside(2, 2, 2);
        for (int z = 1; z <= 2; ++z)
            for (int y = 1; y <= 2; ++y)
                for (int x = 1; x <= 2; ++x) g.vertex[cellNumber({x, y, z})] = {x + 0.5f, y + 0.5f, z + 0.5f};
        return g;
    }
    uint32_t vertexNumber(Cell c) const {
        return uint32_t(std::distance(vertex.begin(), vertex.find(cellNumber(c)))) + 1;
    }
};

struct Result {
    std::array<std::vector<Tri>, 3> tris;
    std::vector<P3> pool;  // vertex w at pool[w - 1]
    uint32_t c = 0;
    Mesh mesh() const {  // unindexed, as the contouring call expands it
        Mesh m;
        for (auto& list : tris)
            for (const Tri& t : list)
                for (uint32_t w : t) {
                    m.f.push_back(unsigned(m.vertices()));
                    m.v.insert(m.v.end(), pool[w - 1].begin(), pool[w - 1].end());
                }
        return m;
    }
};

Result faces(const Grid& g, bool confine, uint32_t edgeCapacity = 0xFFFFFFFFu) {
    std::vector<uint32_t> cells;
    std::vector<float> verts;
    for (auto& [num, p] : g.vertex) {
        cells.push_back(num);
        verts.insert(verts.end(), p.begin(), p.end());
    }
    const uint32_t c = uint32_t(cells.size());
    ct::SparseNodes nodes = storeAllBricks(g.inside, kN);
    for (uint32_t& k : cells) k = keyOf(nodes, int(k % kN), int(k / kN % kN), int(k / (kN * kN)));
    uint32_t* list = dev::allocArray<uint32_t>(c);
    dev::copyHostToDevice(list, cells.data(), 4 * c);
    float* v = dev::allocArray<float>(verts.size());
    dev::copyHostToDevice(v, verts.data(), 4 * verts.size());
    TORVcudaSolid solid{};
    solid.gridWidth = 1.0f;
    ct::Faces f = ct::buildFaces(solid, list, c, nodes, 1, v, confine, edgeCapacity);
    Result r;
    r.c = c;
    for (int d = 0; d < 3; ++d) {
        std::vector<uint32_t> raw(4 * f.triCount[d]);
        f.copyTriangles(d, raw.data());
        EXPECT_EQ(f.blocks[d].empty(), f.triCount[d] == 0);
        for (size_t k = 0; k < f.triCount[d]; ++k) {
            EXPECT_EQ(raw[4 * k + 3], 0u);
            r.tris[d].push_back({raw[4 * k], raw[4 * k + 1], raw[4 * k + 2]});
        }
    }
    for (size_t i = 0; i < c; ++i) r.pool.push_back({verts[3 * i], verts[3 * i + 1], verts[3 * i + 2]});
    std::vector<float> edge(3 * f.edgeCount);
    if (f.edgeCount) dev::copyDeviceToHost(edge.data(), f.edgeVertices, 4 * edge.size());
    for (size_t i = 0; i < f.edgeCount; ++i) r.pool.push_back({edge[3 * i], edge[3 * i + 1], edge[3 * i + 2]});
    f.release();
    dev::deviceFree(v);
    dev::deviceFree(list);
    nodes.release();
    return r;
}

bool has(const Tri& t, uint32_t w) { return std::find(t.begin(), t.end(), w) != t.end(); }

TEST(ContourFaces, EqualNodeStatesGiveNoFaces) {
    Grid g = Grid::aroundOneNode();
    std::fill(g.inside.begin(), g.inside.end(), 0);
    Result r = faces(g, true);
    for (int d = 0; d < 3; ++d) EXPECT_TRUE(r.tris[d].empty());
    EXPECT_EQ(r.pool.size(), r.c);
}

// Six square quads around the node: a closed cube of side 1 facing away from the node.
TEST(ContourFaces, CubeAroundANodeIsClosedAndFacesOutward) {
    for (bool confine : {false, true}) {
        Result r = faces(Grid::aroundOneNode(), confine);
        EXPECT_EQ(r.pool.size(), r.c) << "no edge vertices";
        for (int d = 0; d < 3; ++d) ASSERT_EQ(r.tris[d].size(), 4u);
        Mesh m = r.mesh();
        EXPECT_TRUE(isClosedAndOriented(m));
        EXPECT_NEAR(signedVolume(m), 1.0, 1e-6);
        for (size_t k = 0; k < m.faces(); ++k) {
            const float* a = &m.v[9 * k];
            double e1[3], e2[3], cen[3];
            for (int i = 0; i < 3; ++i) {
                e1[i] = a[3 + i] - a[i];
                e2[i] = a[6 + i] - a[i];
                cen[i] = (a[i] + a[3 + i] + a[6 + i]) / 3 - 2.0;
            }
            double nrm[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            EXPECT_GT(nrm[0] * cen[0] + nrm[1] * cen[1] + nrm[2] * cen[2], 0.0) << "triangle " << k;
        }
    }
}

// Without the corner tests a square splits along q1-q3: the emitting cell (q0) is in one triangle only.
TEST(ContourFaces, EqualDiagonalsSplitAlongQ1Q3) {
    Grid g = Grid::aroundOneNode();
    Result r = faces(g, false);
    // Per direction, the two emitting cells in list order: the one below the node, then the node's own.
    for (int d = 0; d < 3; ++d) {
        Cell below{2, 2, 2};
        below[d] = 1;
        const uint32_t q0[2] = {g.vertexNumber(below), g.vertexNumber({2, 2, 2})};
        for (int k = 0; k < 2; ++k) {
            const Tri& t1 = r.tris[d][2 * k];
            const Tri& t2 = r.tris[d][2 * k + 1];
            EXPECT_TRUE(has(t1, q0[k])) << d;
            EXPECT_FALSE(has(t2, q0[k])) << d;
        }
    }
}

// The quad of the z-edge from node (2, 2, 1) up to the inside node is made of the z = 1 cells
// A (1,1,1), B (2,1,1), C (2,2,1), D (1,2,1); their vertices are moved as each case says.
struct Lift {
    const char* what;
    P3 a, b, cc, d;
};

Result liftedQuad(const Lift& l, bool confine, uint32_t edgeCapacity = 0xFFFFFFFFu) {
    Grid g = Grid::aroundOneNode();
    g.vertex[cellNumber({1, 1, 1})] = l.a;
    g.vertex[cellNumber({2, 1, 1})] = l.b;
    g.vertex[cellNumber({2, 2, 1})] = l.cc;
    g.vertex[cellNumber({1, 2, 1})] = l.d;
    return faces(g, confine, edgeCapacity);
}

// A and C pressed onto the edge they share, at one point (as two cells' fits of a thin part
// can be, seen on a CAD mesh at 1024): the quad encloses nothing, and either split or a fan of
// it made a pair of back-to-back triangles, whose edges four triangles use. It is left out.
// (On this grid of eight cells A's and C's other quads are too close for the rest to be
// manifold once A and C are one point; on the CAD mesh it was: see the round-trip tool.)
TEST(ContourFaces, QuadWithOppositeCornersAtOnePointIsLeftOut) {
    const Lift l{"A and C on the edge", {2.0f, 2.0f, 1.5f}, {2.5f, 1.5f, 1.5f}, {2.0f, 2.0f, 1.5f}, {1.5f, 2.5f, 1.5f}};
    Grid g = Grid::aroundOneNode();
    const uint32_t A = g.vertexNumber({1, 1, 1}), C = g.vertexNumber({2, 2, 1});
    for (bool confine : {false, true}) {
        Result r = liftedQuad(l, confine);
        ASSERT_EQ(r.tris[2].size(), 2u) << "only the quad above the node, confine " << confine;
        EXPECT_EQ(r.pool.size(), r.c) << "no fan, confine " << confine;
        for (const Tri& t : r.tris[2]) EXPECT_FALSE(has(t, A) || has(t, C)) << "confine " << confine;
    }
}

// A lifted high above its neighbours while the edge passes close to C: only A's corner
// triangle fails to separate the edge's nodes, so the split runs through A and C.
TEST(ContourFaces, OneFailingCornerSplitsThroughIt) {
    const Lift l{"A lifted", {1.1f, 1.1f, 2.5f}, {2.1f, 1.1f, 1.5f}, {2.1f, 2.1f, 1.5f}, {1.1f, 2.1f, 1.5f}};
    Grid g = Grid::aroundOneNode();
    const uint32_t A = g.vertexNumber({1, 1, 1}), C = g.vertexNumber({2, 2, 1});
    Result r = liftedQuad(l, true);
    ASSERT_EQ(r.tris[2].size(), 4u);
    EXPECT_EQ(r.pool.size(), r.c);
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(has(r.tris[2][k], A));
        EXPECT_TRUE(has(r.tris[2][k], C));
    }
    // Without the tests the shorter diagonal B-D is taken.
    Result plain = liftedQuad(l, false);
    EXPECT_FALSE(has(plain.tris[2][0], A) && has(plain.tris[2][1], A));
}

// A and C lifted together: the corner triangles at B and D fail, and the quad becomes a fan
// around the point of the edge nearest to the quad's centroid, clamped to the edge.
TEST(ContourFaces, TwoFailingCornersMakeAFanOnTheEdge) {
    struct Case {
        float h;
        float gz;  // expected height of the fan's centre on the edge x = 2, y = 2, z in [1, 2]
    } cases[] = {{0.8f, 1.9f}, {2.0f, 2.0f}};
    for (const Case& k : cases) {
        const Lift l{"A and C lifted", {1.5f, 1.5f, 1.5f + k.h}, {2.5f, 1.5f, 1.5f}, {2.5f, 2.5f, 1.5f + k.h},
                     {1.5f, 2.5f, 1.5f}};
        for (uint32_t capacity : {0xFFFFFFFFu, 0u}) {
            // The lifted vertices fold quads of the x and y edges too; look at the z edge's fan.
            Result r = liftedQuad(l, true, capacity);
            ASSERT_EQ(r.tris[2].size(), 6u) << "capacity " << capacity;
            const uint32_t g = r.tris[2][0][0];
            ASSERT_GT(g, r.c);
            ASSERT_LE(g, r.pool.size());
            for (int t = 0; t < 4; ++t) EXPECT_EQ(r.tris[2][t][0], g);
            const P3 G = r.pool[g - 1];
            EXPECT_FLOAT_EQ(G[0], 2.0f);
            EXPECT_FLOAT_EQ(G[1], 2.0f);
            EXPECT_NEAR(G[2], k.gz, 1e-6);
        }
    }
}

// Edges whose quads are incomplete are skipped instead of searched for ever or read out of bounds.
TEST(ContourFaces, MissingQuadCellsSkipTheQuad) {
    Grid g = Grid::aroundOneNode();
    g.vertex.erase(cellNumber({1, 1, 1}));  // three quads need it
    Result r = faces(g, true);
    EXPECT_EQ(r.tris[0].size() + r.tris[1].size() + r.tris[2].size(), 6u);

    Grid low;  // an inside node on the grid's low x face: its cells would have x = -1
    low.setInside(0, 2, 2);
    for (int z = 1; z <= 2; ++z)
        for (int y = 1; y <= 2; ++y) low.vertex[cellNumber({0, y, z})] = {0.5f, y + 0.5f, z + 0.5f};
    Result rl = faces(low, false);
    EXPECT_EQ(rl.tris[0].size(), 2u);  // only the edge to (1, 2, 2) has all four cells
    EXPECT_TRUE(rl.tris[1].empty());
    EXPECT_TRUE(rl.tris[2].empty());
}

// Grids of many ambiguous faces: seven hundred apart, one round's worth; and random nodes, whose
// turned nodes make new ambiguous faces round after round. A round's lists given room for one
// or seven, fewer than its faces, run the pass again with room for all: the nodes turned and
// the list patched are those of lists that held them all from the start, and the list is the
// one a fresh listing finds.
TEST(ContourFaces, ManyAmbiguousFacesTurnTheSameNodesWhateverTheListsFirstHold) {
    const int n = 40;
    std::vector<uint8_t> apart(size_t(n + 1) * (n + 1) * (n + 1), 0), random(apart.size(), 0);
    int pairs = 0;
    for (int z = 2; z + 2 < n; z += 4)
        for (int y = 2; y + 2 < n; y += 4)
            for (int x = 2; x + 2 < n; x += 4) {
                const int a = pairs++ % 3;  // the face's normal axis
                int q[3] = {x, y, z};
                q[(a + 1) % 3] += 1;
                q[(a + 2) % 3] += 1;
                apart[(size_t(z) * (n + 1) + y) * (n + 1) + x] = 1;
                apart[(size_t(q[2]) * (n + 1) + q[1]) * (n + 1) + q[0]] = 1;
            }
    ASSERT_GT(pairs, 700);
    uint32_t bits = 12345u;
    for (uint8_t& v : random) {
        bits = bits * 1664525u + 1013904223u;
        v = (bits >> 28) < 6 ? 1 : 0;  // inside with odds 6 in 16
    }
    for (const std::vector<uint8_t>* in : {&apart, &random}) {
        SCOPED_TRACE(in == &apart ? "pairs apart" : "random nodes");
        std::vector<uint8_t> states[3];
        std::vector<uint32_t> lists[3];
        int rounds[3];
        const uint32_t rooms[3] = {ct::kFlipListRoom, 1, 7};
        for (int k = 0; k < 3; ++k) {
            ct::SparseNodes nodes = storeAllBricks(*in, n);
            ct::BoundaryCells bc = ct::findBoundaryCells(nodes);
            rounds[k] = ct::resolveAmbiguousFaces(nodes, bc, 8, nullptr, rooms[k]);
            states[k] = denseStates(nodes);
            lists[k] = cellNumbers(nodes, bc.cells, bc.count);
            ct::BoundaryCells fresh = ct::findBoundaryCells(nodes);
            EXPECT_EQ(lists[k], cellNumbers(nodes, fresh.cells, fresh.count)) << "room " << rooms[k];
            dev::deviceFree(fresh.cells);
            dev::deviceFree(bc.cells);
            nodes.release();
        }
        EXPECT_GE(rounds[0], in == &apart ? 1 : 3);  // the random nodes need rounds after the first
        size_t turned = 0;
        for (size_t i = 0; i < in->size(); ++i) turned += states[0][i] != (*in)[i];
        if (in == &apart) EXPECT_GE(turned, size_t(pairs));  // a node of every pair's face at least
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ(rounds[k], rounds[0]) << "room " << rooms[k];
            EXPECT_EQ(states[k], states[0]) << "room " << rooms[k];
            EXPECT_EQ(lists[k], lists[0]) << "room " << rooms[k];
        }
    }
}

// Two inside nodes diagonal on one cell face: left alone, the eight quads around the face's edges
// meet along edges used four times; resolved, one outside node of the face turns inside.
TEST(ContourFaces, AmbiguousFaceIsResolvedToAClosedSurface) {
    const int n = 6;
    for (int a = 0; a < 3; ++a) {
        std::vector<uint8_t> in(size_t(n + 1) * (n + 1) * (n + 1), 0);
        int p[3] = {2, 2, 2}, q[3] = {2, 2, 2};
        q[(a + 1) % 3] = 3;
        q[(a + 2) % 3] = 3;
        in[(size_t(p[2]) * (n + 1) + p[1]) * (n + 1) + p[0]] = 1;
        in[(size_t(q[2]) * (n + 1) + q[1]) * (n + 1) + q[0]] = 1;
        for (bool resolve : {false, true}) {
            ct::SparseNodes nodes = storeAllBricks(in, n);
            ct::BoundaryCells bc = ct::findBoundaryCells(nodes);
            if (resolve) EXPECT_EQ(ct::resolveAmbiguousFaces(nodes, bc), 1);
            std::vector<uint32_t> cells = cellNumbers(nodes, bc.cells, bc.count);
            if (resolve) {  // the list patched around the turned node equals one listed afresh
                ct::BoundaryCells fresh = ct::findBoundaryCells(nodes);
                EXPECT_EQ(cells, cellNumbers(nodes, fresh.cells, fresh.count));
                dev::deviceFree(fresh.cells);
            }
            std::vector<float> centres;
            for (uint32_t c : cells)
                for (uint32_t k : {c % n, (c / n) % n, c / (n * n)}) centres.push_back(k + 0.5f);
            float* v = dev::allocArray<float>(centres.size());
            dev::copyHostToDevice(v, centres.data(), 4 * centres.size());
            TORVcudaSolid solid{};
            solid.gridWidth = 1.0f;
            ct::Faces f = ct::buildFaces(solid, bc.cells, uint32_t(bc.count), nodes, 1, v, false);
            Mesh m;
            for (int d = 0; d < 3; ++d) {
                std::vector<uint32_t> raw(4 * f.triCount[d]);
                f.copyTriangles(d, raw.data());
                for (size_t k = 0; k < raw.size(); ++k)
                    if (k % 4 != 3) {
                        m.f.push_back(unsigned(m.vertices()));
                        m.v.insert(m.v.end(), centres.begin() + 3 * (raw[k] - 1), centres.begin() + 3 * raw[k]);
                    }
            }
            EXPECT_EQ(isClosedAndOriented(m), resolve) << "axis " << a;
            if (resolve) EXPECT_GT(signedVolume(m), 0.0);
            f.release();
            dev::deviceFree(v);
            dev::deviceFree(bc.cells);
            nodes.release();
        }
    }
}

}  // namespace
