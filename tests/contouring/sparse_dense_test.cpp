// The sparse contouring path against the dense one it replaced, on the shared closed meshes.
// They make the same triangles, corner for corner, up to the two changes made for manifold
// output since: a cell the surface passes more than once has a vertex per sheet, so the
// quads at such cells differ (each differing triangle has a corner at the old or a new vertex
// of such a cell, or shares a corner with a differing triangle of its quad that has: the
// other half of a split, or a fan around a point on the edge); and a quad whose opposite
// corners met at one point is left out, where the dense path made back-to-back triangles; and
// vertices that were one point are moved apart by a few units in the last place (triangles at
// their old or new places differ). The reference's free fits are held within one cell of their
// samples' box as the library's are now (a change of vertex placement, not of node states).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "contouring/contouring.h"
#include "dense_reference.h"

namespace {

using namespace torvtest;
namespace ct = torv::contouring;
using Triangle = std::array<uint32_t, 9>;  // the corners' bit patterns
using Point = std::array<uint32_t, 3>;

std::vector<Triangle> triangles(const float* corners, size_t count) {
    std::vector<Triangle> out(count);
    for (size_t t = 0; t < count; ++t) memcpy(out[t].data(), corners + 9 * t, 36);
    std::sort(out.begin(), out.end());
    return out;
}

Triangle reversed(const Triangle& t) {
    Triangle r;
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) r[3 * k + a] = t[3 * ((3 - k) % 3) + a];  // corners 0, 2, 1
    return r;
}

// Where the manifold change moves vertices: the one-vertex fit and every sheet's fit of each
// cell with several sheets, and the old and new places of the vertices moved apart; how many
// cells have several sheets, and how many vertices were moved apart.
std::set<Point> movedVertices(const TORVcudaSolid& solid, int n, bool confine, size_t& cells, size_t& separated) {
    const int s = ct::rayStride(solid.res, n);
    ct::SparseNodes nodes = ct::buildNodeStates(solid, n, s);
    ct::BoundaryCells bc = ct::findBoundaryCells(nodes);
    const ct::NodeRays rays = ct::nodeRaysOf(solid, s);
    ct::resolveAmbiguousFaces(nodes, bc, 8, &rays);
    const uint32_t c = uint32_t(bc.count);
    ct::CellSheets sheets = ct::findCellSheets(bc.cells, c, nodes.grid());
    float* one = ct::fitCellVertices(solid, bc.cells, c, nodes.grid(), s, confine);
    float* each = ct::fitCellVertices(solid, bc.cells, c, nodes.grid(), s, confine, &sheets);
    std::vector<uint32_t> multi(sheets.multiCount);
    std::vector<float> a(3 * size_t(c)), b(3 * (size_t(c) + sheets.extra)), apart(b.size());
    if (!multi.empty()) torv::dev::copyDeviceToHost(multi.data(), sheets.multi, 4 * multi.size());
    torv::dev::copyDeviceToHost(a.data(), one, 4 * a.size());
    torv::dev::copyDeviceToHost(b.data(), each, 4 * b.size());
    ct::separateCoincidentVertices(each, c + sheets.extra, bc.cells, c, sheets, nodes.grid(), solid, s);
    torv::dev::copyDeviceToHost(apart.data(), each, 4 * apart.size());
    std::set<Point> out;
    auto add = [&](const float* v) {
        Point p;
        memcpy(p.data(), v, 12);
        out.insert(p);
    };
    for (uint32_t p : multi) {
        add(&a[3 * size_t(p)]);
        add(&b[3 * size_t(p)]);
    }
    for (size_t k = c; k < size_t(c) + sheets.extra; ++k) add(&b[3 * k]);
    for (size_t k = 0; k < size_t(c) + sheets.extra; ++k)
        if (memcmp(&b[3 * k], &apart[3 * k], 12) != 0) {
            ++separated;
            add(&b[3 * k]);
            add(&apart[3 * k]);
        }
    cells = multi.size();
    torv::dev::deviceFree(each);
    torv::dev::deviceFree(one);
    sheets.release();
    torv::dev::deviceFree(bc.cells);
    nodes.release();
    return out;
}

TEST(ContourSparse, SameTrianglesAsTheDensePathOnSharedMeshesUpToTheManifoldChange) {
    struct Case {
        int res, n;
        bool confine;
    } cases[] = {{64, 64, true}, {128, 128, false}, {128, 64, true}, {256, 256, true}, {512, 512, true}};
    int meshes = 0;
    size_t multiCells = 0;
    for (const char* name : {"bull", "cow", "fandisk", "homer", "knot1"}) {
        MeshRecord rec{};
        testing::internal::CaptureStdout();
        const int read = ImportSTLFile((meshDir() + "/" + name + ".stl").c_str(), &rec);
        testing::internal::GetCapturedStdout();
        if (!read) continue;
        ++meshes;
        for (const Case& c : cases) {
            TORVcudaSolid solid{};
            BoundingBox box{};
            testing::internal::CaptureStdout();
            TORVSampling(&rec, &solid, &box, c.res);
            testing::internal::GetCapturedStdout();
            MeshRecord out{};
            ASSERT_EQ(TORVContouring(&solid, &out, c.n, c.confine), 0);
            std::vector<float> dense;
            ASSERT_TRUE(denseContour(solid, c.n, c.confine, dense));
            size_t cells = 0, separated = 0;
            const std::set<Point> moved = movedVertices(solid, c.n, c.confine, cells, separated);
            multiCells += cells;
            const std::vector<Triangle> a = triangles(out.vertexTable, size_t(out.faceNum));
            const std::vector<Triangle> b = triangles(dense.data(), dense.size() / 9);
            std::vector<Triangle> onlySparse, onlyDense;
            std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlySparse));
            std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyDense));
            auto atMoved = [&](const Triangle& t) {
                for (int k = 0; k < 3; ++k)
                    if (moved.count(Point{t[3 * k], t[3 * k + 1], t[3 * k + 2]})) return true;
                return false;
            };
            const std::set<Triangle> denseSet(onlyDense.begin(), onlyDense.end());
            // Corners of the differing triangles at a moved vertex, one side at a time.
            auto unexplainedIn = [&](const std::vector<Triangle>& diff, bool pairsExplained) {
                std::set<Point> near;
                for (const Triangle& t : diff)
                    if (atMoved(t))
                        for (int k = 0; k < 3; ++k) near.insert(Point{t[3 * k], t[3 * k + 1], t[3 * k + 2]});
                size_t count = 0;
                for (const Triangle& t : diff) {
                    bool ok = pairsExplained && denseSet.count(reversed(t));
                    for (int k = 0; k < 3 && !ok; ++k) ok = near.count(Point{t[3 * k], t[3 * k + 1], t[3 * k + 2]}) > 0;
                    count += !ok;
                }
                return count;
            };
            const size_t unexplained = unexplainedIn(onlySparse, false) + unexplainedIn(onlyDense, true);
            const std::string what = std::string(name) + " res " + std::to_string(c.res) + " n " + std::to_string(c.n);
            EXPECT_EQ(unexplained, 0u) << what;
            // A cell has at most 12 crossing edges, each making at most 4 triangles.
            EXPECT_LE(onlySparse.size(), 48 * (cells + separated)) << what;
            if (cells + separated == 0) EXPECT_EQ(onlySparse.size(), 0u) << what;
            freeRecord(out);
            FreeTORV(&solid);
        }
        freeRecord(rec);
    }
    if (meshes == 0) GTEST_SKIP() << "no shared meshes in " << meshDir();
    EXPECT_GT(multiCells, 0u) << "no case met a cell of several sheets";
}

}  // namespace
