// Mesh to solid to mesh: sampled with TORVSampling, contoured back, and
// compared with the input mesh itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "contouring/contouring.h"

namespace {

using namespace torvtest;

// The defaults describe a failure: when contouring gives no faces, closed stays false and the
// volume ratio 0, and expectClose rejects both.
struct Figures {
    bool closed = false;
    double volumeRatio = 0, p99 = 0, max = 0;  // distances in ray spacings
    size_t faces = 0;
};

// Samples at res rays per axis, contours at n cells per axis, then measures the result against the
// input. The record, the solid and the output are each freed as soon as the next stage has its own
// data, so gridWidth is read before the solid goes.
Figures roundTrip(const Mesh& input, int res, int n, int confine) {
    Figures f;
    MeshRecord in = toRecord(input);
    TORVcudaSolid solid{};
    BoundingBox box{};
    testing::internal::CaptureStdout();
    const int sampled = TORVSampling(&in, &solid, &box, res);
    testing::internal::GetCapturedStdout();
    freeRecord(in);
    EXPECT_EQ(sampled, 1);
    MeshRecord out{};
    EXPECT_EQ(TORVContouring(&solid, &out, n, confine), 0);
    const double g = solid.gridWidth;
    FreeTORV(&solid);
    // The contoured triangles come unindexed, each with its own three corners. Without welding
    // equal corners no two triangles would share an edge, and the closedness check could not pass.
    const Mesh m = weld(fromRecord(out));
    freeRecord(out);
    f.faces = m.faces();
    if (m.faces() == 0) return f;
    f.closed = isClosedAndOriented(m);
    f.volumeRatio = signedVolume(m) / signedVolume(input);
    // Distances from the result to the input miss a part of the input that was lost; distances
    // back from the input miss a stray piece of the result. Pooling both lists lets the
    // percentiles see either.
    std::vector<double> d = surfaceDistances(m, input, g);
    std::vector<double> back = surfaceDistances(input, m, g);
    d.insert(d.end(), back.begin(), back.end());
    f.p99 = percentile(d, 0.99) / g;
    f.max = percentile(d, 1.0) / g;
    return f;
}

// Records the figures before checking them, so a passing run leaves them in the report too. The
// distance bounds count ray spacings, not cells: with res 96 and n 48 a cell is two spacings wide,
// so the p99 bound of 0.75 is 0.375 of a cell.
void expectClose(const std::string& what, const Figures& f, double volumeTolerance) {
    testing::Test::RecordProperty(what, "faces " + std::to_string(f.faces) + " volume ratio " + std::to_string(f.volumeRatio) +
                             " p99/g " + std::to_string(f.p99) + " max/g " + std::to_string(f.max));
    EXPECT_TRUE(f.closed) << what;
    EXPECT_NEAR(f.volumeRatio, 1.0, volumeTolerance) << what;
    EXPECT_LE(f.p99, 0.75) << what;
    EXPECT_LE(f.max, 2.0) << what;
}

TEST(ContourRoundTrip, GeneratedShapes) {
    struct Case {
        const char* what;
        Mesh mesh;
        int res, n;
        double volumeTolerance;
    } cases[] = {
        {"torus", torus(1.0f, 0.35f, 96, 48), 96, 96, 0.02},
        {"torus, two rays a cell", torus(1.0f, 0.35f, 96, 48), 96, 48, 0.04},
        {"box", box(-0.61f, -0.33f, -0.2f, 0.58f, 0.37f, 0.41f), 64, 64, 0.02},
        {"sphere", sphere(0.2f, 0.1f, -0.3f, 0.8f, 4), 64, 64, 0.02},
        {"cylinder", cylinder(0.1f, 0.0f, -0.7f, 0.6f, 0.45f, 64), 64, 64, 0.02},
    };
    for (const Case& k : cases)
        for (int confine : {0, 1})
            expectClose(std::string(k.what) + (confine ? " confined" : " free"), roundTrip(k.mesh, k.res, k.n, confine),
                        k.volumeTolerance);
}

// The real meshes: the CAD part at res 256 with the 1% volume bound, the others coarser.
TEST(ContourRoundTrip, SharedMeshes) {
    // Here res also serves as n, one ray per cell, and each mesh runs confined only.
    struct Case {
        const char* name;
        int res;
        double volumeTolerance;
    } cases[] = {{"fandisk", 256, 0.01}, {"bull", 128, 0.02}, {"cow", 128, 0.02}, {"homer", 128, 0.02},
                 {"knot1", 128, 0.02}};
    int found = 0;
    for (const Case& k : cases) {
        MeshRecord rec{};
        testing::internal::CaptureStdout();
        const int ok = ImportSTLFile((meshDir() + "/" + k.name + ".stl").c_str(), &rec);
        testing::internal::GetCapturedStdout();
        // A mesh that cannot be read is passed over; the test is skipped only when none was found.
        if (!ok) continue;
        ++found;
        const Mesh mesh = weld(fromRecord(rec));
        freeRecord(rec);
        expectClose(k.name, roundTrip(mesh, k.res, k.res, 1), k.volumeTolerance);
    }
    if (found == 0) GTEST_SKIP() << "no shared meshes in " << meshDir();
}

// A shared mesh sampled at res (false, nothing held, when it cannot be read).
bool sampledSharedMesh(const std::string& name, int res, TORVcudaSolid& solid) {
    MeshRecord rec{};
    testing::internal::CaptureStdout();
    const int ok = ImportSTLFile((meshDir() + "/" + name + ".stl").c_str(), &rec);
    BoundingBox box{};
    // Sampling is tried only after a successful import, so a false return leaves solid as the
    // caller set it. After true the caller must call FreeTORV.
    if (ok) TORVSampling(&rec, &solid, &box, res);
    testing::internal::GetCapturedStdout();
    if (ok) freeRecord(rec);
    return ok;
}

// Edge vertices are appended in whatever order the threads reach them; the result must not show it.
TEST(ContourRoundTrip, FansComeOutTheSameEveryTime) {
    TORVcudaSolid solid{};
    if (!sampledSharedMesh("bull", 128, solid)) GTEST_SKIP() << "no shared meshes in " << meshDir();
    // Kept to show at the end that four contouring calls left the solid's samples bit for bit as
    // they were.
    const HostSolid before = download(solid);
    {  // the case needs fans, or it tests nothing
        namespace ct = torv::contouring;
        // Runs the stages by hand to reach edgeCount, which the public call does not report.
        // Resolving changes both the states and the cell list, so it comes before the fit; the
        // fitted vertices and the faces must then use that same list, in the same order.
        ct::SparseNodes in = ct::buildNodeStates(solid, 128, 1);
        ct::BoundaryCells bc = ct::findBoundaryCells(in);
        ct::resolveAmbiguousFaces(in, bc);
        float* v = ct::fitCellVertices(solid, bc.cells, uint32_t(bc.count), in.grid(), 1, true);
        ct::Faces f = ct::buildFaces(solid, bc.cells, uint32_t(bc.count), in, 1, v, true);
        // With a single edge vertex there would be no append order to vary, so several are
        // required.
        EXPECT_GT(f.edgeCount, 3u);
        f.release();
        torv::dev::deviceFree(v);
        torv::dev::deviceFree(bc.cells);
        in.release();
    }
    MeshRecord first{};
    ASSERT_EQ(TORVContouring(&solid, &first, 128, 1), 0);
    for (int k = 0; k < 3; ++k) {
        MeshRecord again{};
        ASSERT_EQ(TORVContouring(&solid, &again, 128, 1), 0);
        ASSERT_EQ(again.faceNum, first.faceNum);
        // Compares bytes, not values within a tolerance: 36 is nine floats per triangle and 12 its
        // three indices, so a mere change of triangle order fails as well.
        EXPECT_EQ(memcmp(again.vertexTable, first.vertexTable, 36 * size_t(first.faceNum)), 0);
        EXPECT_EQ(memcmp(again.faceTable, first.faceTable, 12 * size_t(first.faceNum)), 0);
        freeRecord(again);
    }
    freeRecord(first);
    const HostSolid after = download(solid);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(after.index[d], before.index[d]);
        EXPECT_EQ(memcmp(after.depth[d].data(), before.depth[d].data(), 4 * before.depth[d].size()), 0);
        EXPECT_EQ(memcmp(after.nx[d].data(), before.nx[d].data(), 4 * before.nx[d].size()), 0);
        EXPECT_EQ(memcmp(after.ny[d].data(), before.ny[d].data(), 4 * before.ny[d].size()), 0);
    }
    FreeTORV(&solid);
}


// Rounds after the first look only at the cells around the nodes turned
// before; the patched list must still be the one a fresh listing finds.
TEST(ContourRoundTrip, PatchedBoundaryListsMatchAFreshListingOnRealMeshes) {
    namespace ct = torv::contouring;
    // Counts the meshes on which at least one node was turned, not the nodes.
    int patched = 0;
    for (const char* name : {"cow", "homer", "knot1"}) {
        TORVcudaSolid solid{};
        if (!sampledSharedMesh(name, 128, solid)) GTEST_SKIP() << "no shared meshes in " << meshDir();
        ct::SparseNodes in = ct::buildNodeStates(solid, 128, 1);
        ct::BoundaryCells bc = ct::findBoundaryCells(in);
        patched += ct::resolveAmbiguousFaces(in, bc) > 0;
        ct::BoundaryCells fresh = ct::findBoundaryCells(in);
        // Each list is sized by its own count, so a missing or extra cell shows as unequal
        // vectors, and a cell listed out of order does too.
        std::vector<uint32_t> a(bc.count), b(fresh.count);
        torv::dev::copyDeviceToHost(a.data(), bc.cells, 4 * a.size());
        torv::dev::copyDeviceToHost(b.data(), fresh.cells, 4 * b.size());
        EXPECT_EQ(a, b) << name;
        torv::dev::deviceFree(fresh.cells);
        torv::dev::deviceFree(bc.cells);
        in.release();
        FreeTORV(&solid);
    }
    EXPECT_GT(patched, 0) << "no mesh needed a patch: the case tests nothing";
}
}  // namespace
