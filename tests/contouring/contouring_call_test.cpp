// The contouring call on exactly sampled analytic shapes: closed, outward,
// close to the shape, deterministic, and the solid left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "analytic_solid.h"
#include "common/meshes.h"
#include "contouring/contouring.h"
#include "device/call_scope.h"
#include "device/device.h"

namespace {

using namespace torvtest;

// `result` starts at -1 and `mesh` is filled only when the call returns 0. The caller releases
// `record` with `freeRecord`, after a refused call too.
struct Contoured {
    int result = -1;
    MeshRecord record{};
    Mesh mesh;
};

Contoured contour(const TORVcudaSolid& s, int n, int confine) {
    Contoured c;
    c.result = TORVContouring(&s, &c.record, n, confine);
    if (c.result == 0) c.mesh = fromRecord(c.record);
    return c;
}

// The output is unindexed: each triangle has its own three corners, so triangle 2 must name
// vertices 6, 7 and 8. The ASSERT leaves only this helper; the calling test goes on.
void expectRecordShape(const MeshRecord& r) {
    EXPECT_EQ(r.vertexNum, 3 * r.faceNum);
    EXPECT_EQ(r.faceNormalTable, nullptr);
    for (int i = 0; i < 3 * r.faceNum; ++i) ASSERT_EQ(r.faceTable[i], unsigned(i));
}

// Unsigned distance to an axis-aligned box's surface.
double boxDistance(Vec3d lo, Vec3d hi, Vec3d p) {
    // `out2` sums the squared overshoot on the axes where p lies beyond the box, and `in` keeps
    // the smallest depth below a face. For a box from -1 to 1 on each axis, (2, 2, 0) gives
    // sqrt(2) and (0.9, 0, 0) gives 0.1; a point on a face gives 0.
    double out2 = 0, in = 1e300;
    for (int a = 0; a < 3; ++a) {
        const double c = (lo[a] + hi[a]) / 2, h = (hi[a] - lo[a]) / 2, d = std::fabs(p[a] - c) - h;
        out2 += d > 0 ? d * d : 0;
        in = std::min(in, -d);
    }
    return out2 > 0 ? std::sqrt(out2) : in;
}

// Round trips: closed and outward after welding, volume and two-sided distance against the shape:
// exact distances from the output's corners and centroids to the shape, mesh distances back.
TEST(ContourCall, AnalyticShapesComeBackClosedAndClose) {
    const double kPi = 3.14159265358979323846;
    // The box measures 2.00 by 1.03 by 0.98, the factors of its volume in the table below.
    const Vec3d c{0.1, -0.2, 0.3}, lo{-1.03, -0.51, -0.27}, hi{0.97, 0.52, 0.71};
    const auto toSphere = [c](Vec3d p) {
        return std::fabs(std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) +
                                   (p[2] - c[2]) * (p[2] - c[2])) - 1.0);
    };
    const auto toBox = [lo, hi](Vec3d p) { return boxDistance(lo, hi, p); };
    struct Case {
        const char* what;
        Shape shape;
        std::function<double(Vec3d)> distance;
        Mesh reference;  // the surface, as a fine mesh
        double volume;
        Vec3d lo, hi;  // the sampled region
        int res, n;
        double volumeTolerance;
    } cases[] = {
        {"sphere", sphereShape(c, 1.0), toSphere, sphere(0.1f, -0.2f, 0.3f, 1.0f, 4), 4.0 / 3.0 * kPi,
         {-0.9, -1.2, -0.7}, {1.1, 0.8, 1.3}, 64, 64, 0.01},
        {"sphere, two rays a cell", sphereShape(c, 1.0), toSphere, sphere(0.1f, -0.2f, 0.3f, 1.0f, 4),
         4.0 / 3.0 * kPi, {-0.9, -1.2, -0.7}, {1.1, 0.8, 1.3}, 64, 32, 0.02},
        {"box", boxShape(lo, hi), toBox, box(-1.03f, -0.51f, -0.27f, 0.97f, 0.52f, 0.71f), 2.0 * 1.03 * 0.98,
         {-1.07, -0.55, -0.3}, {1.0, 0.56, 0.75}, 48, 48, 0.01},
        // x faces on node planes: cells on both sides fit the same corner points, and the
        // triangles between such twins have no area and are left out.
        {"box on node planes", boxShape(lo, hi), toBox, box(-1.03f, -0.51f, -0.27f, 0.97f, 0.52f, 0.71f),
         2.0 * 1.03 * 0.98, lo, hi, 48, 48, 0.01},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        HostSolid h = sampleShapeInBox(k.shape, k.res, k.lo, k.hi);
        TORVcudaSolid s{};
        upload(h, s);
        for (int confine : {0, 1}) {
            SCOPED_TRACE(confine ? "confined" : "free");
            Contoured out = contour(s, k.n, confine);
            ASSERT_EQ(out.result, 0);
            expectRecordShape(out.record);
            const Mesh& m = out.mesh;
            // Guards the ratio and percentiles below from being judged on an almost empty mesh.
            ASSERT_GT(m.faces(), 100u);
            EXPECT_TRUE(isClosedAndOriented(m));
            const double vol = signedVolume(m);
            // The sign of the volume shows the orientation: triangles wound inward would make it
            // negative.
            EXPECT_GT(vol, 0);
            // The tolerance is relative: 0.01 on the sphere's 4.189 allows about 0.042.
            EXPECT_NEAR(vol / k.volume, 1.0, k.volumeTolerance);
            std::vector<double> d = surfaceDistances(k.reference, m, h.gridWidth);
            // Distances from the output to the exact shape join the same list, four per triangle,
            // so one percentile covers both directions. The centroid catches a triangle that cuts
            // across the shape although its corners lie on it.
            for (size_t f = 0; f < m.faces(); ++f) {
                Vec3d cen{0, 0, 0};
                for (int j = 0; j < 3; ++j) {
                    const float* p = &m.v[3 * m.f[3 * f + j]];
                    d.push_back(k.distance({p[0], p[1], p[2]}));
                    for (int a = 0; a < 3; ++a) cen[a] += p[a] / 3.0;
                }
                d.push_back(k.distance(cen));
            }
            const double g = h.gridWidth;
            // The key carries shape and mode because gtest keeps only the last value recorded
            // under a repeated key.
            RecordProperty(std::string(k.what) + (confine ? " confined" : " free"),
                           "volume ratio " + std::to_string(vol / k.volume) + " p99/g " +
                               std::to_string(percentile(d, 0.99) / g) + " max/g " +
                               std::to_string(percentile(d, 1.0) / g));
            // The bounds are in ray spacings, not cells: with 64 rays and 32 cells a cell is two
            // spacings wide, so the limit of 2.0 is one cell there.
            EXPECT_LE(percentile(d, 0.99), 0.75 * g);
            EXPECT_LE(percentile(d, 1.0), 2.0 * g);
            freeRecord(out.record);
        }
        FreeTORV(&s);
    }
}

// A tilted box has sharp edges and corners across cells: the confined fit folds quads into fans there.
std::vector<Plane> tiltedBox() {
    // u, v and w are perpendicular unit vectors: u turns by a in the xy plane, v tilts out of it
    // by b, and w is their cross product.
    const double a = 0.4, b = 0.3;
    const Vec3d u{std::cos(a), std::sin(a), 0}, v{-std::sin(a) * std::cos(b), std::cos(a) * std::cos(b), std::sin(b)};
    const Vec3d w{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    std::vector<Plane> p;
    // Two opposite planes per axis, each 0.6 from the origin, make a cube of edge 1.2. Its corners
    // lie 0.6 * sqrt(3), about 1.04, from the origin, so it fits the sampled region of 1.1 at
    // whatever tilt.
    for (const Vec3d& e : {u, v, w}) {
        p.push_back({e, 0.6});
        p.push_back({{-e[0], -e[1], -e[2]}, 0.6});
    }
    return p;
}

// Two blocks with a slanted gap between them about a cell wide: cells across the gap hold
// samples of both walls, whose planes face opposite ways; a vertex fitted to both lands in the
// gap's middle, half its width off the surface. Every vertex near the walls (away from the
// blocks' outer edges) lies on one. The free fit: the confined output puts some vertices on
// cell edges, as far off here before as now.
TEST(ContourCall, VerticesAcrossANarrowGapLieOnItsWalls) {
    const Vec3d a{1 / std::sqrt(2.12), 0.35 / std::sqrt(2.12), 1 / std::sqrt(2.12)};  // the gap's normal
    struct Case {
        const char* what;
        double width;  // in spacings
    } cases[] = {{"0.8 spacings", 0.8}, {"1.1 spacings", 1.1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const double half = k.width * (1.5 / 43) / 2;
        auto block = [&](double sign) {
            return std::vector<Plane>{{{-sign * a[0], -sign * a[1], -sign * a[2]}, -half},
                                      {{sign * a[0], sign * a[1], sign * a[2]}, 0.45},
                                      {{0, 1, 0}, 0.45},
                                      {{0, -1, 0}, 0.45},
                                      {{a[2], 0, -a[0]}, 0.45},
                                      {{-a[2], 0, a[0]}, 0.45}};
        };
        const std::vector<Plane> lower = block(-1), upper = block(1);
        const Shape pa = convex(lower), pb = convex(upper);
        const Shape both = [&](int d, double cu, double cv, std::vector<Crossing>& out) {
            std::vector<Crossing> c;
            pa(d, cu, cv, c);
            pb(d, cu, cv, c);
            std::sort(c.begin(), c.end(), [](const Crossing& x, const Crossing& y) { return x.w < y.w; });
            out.insert(out.end(), c.begin(), c.end());
        };
        const double g = 1.5 / 43;  // the spacing sampleShapeInBox gives 48 rays over the box
        HostSolid h = sampleShapeInBox(both, 48, {-0.75, -0.75, -0.75}, {0.75, 0.75, 0.75});
        ASSERT_NEAR(h.gridWidth, g, 1e-6);
        TORVcudaSolid s{};
        upload(h, s);
        Contoured out = contour(s, 48, 0);
        ASSERT_EQ(out.result, 0);
        EXPECT_TRUE(isClosedAndOriented(out.mesh));
        size_t nearWalls = 0;
        double worst = 0;
        for (size_t i = 0; i < out.mesh.v.size() / 3; ++i) {
            const Vec3d p{out.mesh.v[3 * i], out.mesh.v[3 * i + 1], out.mesh.v[3 * i + 2]};
            const double across = a[0] * p[0] + a[1] * p[1] + a[2] * p[2];
            const double along = a[2] * p[0] - a[0] * p[2];
            if (std::fabs(across) > half + 2 * g || std::fabs(p[1]) > 0.3 || std::fabs(along) > 0.3) continue;
            ++nearWalls;
            const double d = std::min(std::fabs(convexDistance(lower, p)), std::fabs(convexDistance(upper, p)));
            worst = std::max(worst, d / g);
        }
        EXPECT_GT(nearWalls, 500u);
        EXPECT_LE(worst, 0.1) << "spacings off the walls";  // 0.40 and 0.47 before
        freeRecord(out.record);
        FreeTORV(&s);
    }
}

TEST(ContourCall, SolidUnchangedAndTwiceIdentical) {
    HostSolid h = sampleShapeInBox(convex(tiltedBox()), 64, {-1.1, -1.1, -1.1}, {1.1, 1.1, 1.1});
    TORVcudaSolid s{};
    upload(h, s);
    TORVcudaSolid record;
    // A byte copy, so that the `memcmp` at the end can compare the whole struct. It holds the same
    // device pointers as `s` and must not be freed as well.
    memcpy(&record, &s, sizeof(s));
    for (int confine : {0, 1}) {
        SCOPED_TRACE(confine);
        Contoured a = contour(s, 64, confine), b = contour(s, 64, confine);
        ASSERT_EQ(a.result, 0);
        ASSERT_EQ(b.result, 0);
        // The byte counts below come from `a` alone, so unequal face counts must stop the test
        // before `b` is read too far.
        ASSERT_EQ(a.record.faceNum, b.record.faceNum);
        // 36 bytes are three corners of three floats, and the 12 below are three indices.
        // Comparing bytes means that thread timing may leave no trace, not even in the order of
        // triangles.
        EXPECT_EQ(memcmp(a.record.vertexTable, b.record.vertexTable, 36 * size_t(a.record.faceNum)), 0);
        EXPECT_EQ(memcmp(a.record.faceTable, b.record.faceTable, 12 * size_t(a.record.faceNum)), 0);
        EXPECT_TRUE(isClosedAndOriented(a.mesh));
        freeRecord(a.record);
        freeRecord(b.record);
    }
    EXPECT_EQ(memcmp(&record, &s, sizeof(s)), 0);
    // The struct comparison covers only pointers and plain fields; the samples they point to are
    // read back and compared here.
    HostSolid after = download(s);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(after.index[d], h.index[d]);
        EXPECT_EQ(memcmp(after.nx[d].data(), h.nx[d].data(), 4 * h.nx[d].size()), 0);
        EXPECT_EQ(memcmp(after.ny[d].data(), h.ny[d].data(), 4 * h.ny[d].size()), 0);
        EXPECT_EQ(memcmp(after.depth[d].data(), h.depth[d].data(), 4 * h.depth[d].size()), 0);
    }
    FreeTORV(&s);
}

TEST(ContourCall, EmptySolidGivesEmptyMesh) {
    TORVcudaSolid s{};
    mallocTORV(&s, 16);
    // The spacing must be positive here, since a gridded solid with zero spacing is refused with 1
    // instead of giving an empty mesh.
    s.gridWidth = 0.1f;
    // From a single cell to more cells than rays: by the stride rule in dense_reference.cpp, 16,
    // 2, 1 and 1 rays per cell.
    for (int n : {1, 8, 16, 40}) {
        Contoured c = contour(s, n, 1);
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.record.faceNum, 0);
        EXPECT_EQ(c.record.vertexNum, 0);
        freeRecord(c.record);
    }
    FreeTORV(&s);
    TORVcudaSolid none{};  // never gridded
    // No spacing was set either, yet 0 is expected: a solid without a grid counts as empty, not as
    // badly spaced.
    Contoured c = contour(none, 8, 0);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.record.faceNum, 0);
    freeRecord(c.record);
}

// A grid whose spacing is not a positive number gives no mesh at all.
TEST(ContourCall, GridWithoutUsableSpacingIsRefused) {
    HostSolid h = sampleShapeInBox(sphereShape({0, 0, 0}, 1), 16, {-1, -1, -1}, {1, 1, 1});
    // NaN needs its own case because every ordered comparison with it is false, so a plain `g <=
    // 0` test would let it through.
    for (float g : {0.0f, -0.1f, std::nanf(""), INFINITY}) {
        TORVcudaSolid s{};
        upload(h, s);
        // Changed only after the upload, so the samples are valid and the spacing alone causes the
        // refusal.
        s.gridWidth = g;
        Contoured c = contour(s, 16, 0);
        EXPECT_EQ(c.result, 1) << g;
        EXPECT_EQ(c.record.faceTable, nullptr) << g;
        freeRecord(c.record);
        FreeTORV(&s);
    }
}

TEST(ContourCall, ContourResOutsideItsRangeIsRefused) {
    HostSolid h = sampleShapeInBox(sphereShape({0, 0, 0}, 1), 16, {-1, -1, -1}, {1, 1, 1});
    TORVcudaSolid s{};
    upload(h, s);
    // Both sides of the range are tried. For 1 << 30 a node count of (n+1)^3 would not fit even 64
    // bits, so the refusal has to come before sizes are worked out.
    for (int n : {0, -3, TORV_MAX_CONTOUR_RES + 1, 1 << 30}) {
        MeshRecord m{};
        // A nonzero mark, so that clearing the record shows up as well as filling it.
        m.faceNum = 77;
        // The peak restarts from the current use, so the comparison below also notices a block
        // that was taken and released again within the call.
        torv::dev::resetDevicePeak();
        const size_t before = torv::dev::deviceBytesInUse();
        testing::internal::CaptureStdout();
        const int r = TORVContouring(&s, &m, n, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(r, 0) << n;
        EXPECT_NE(out.find("contourRes"), std::string::npos) << n;
        EXPECT_EQ(m.faceNum, 77) << "record untouched";
        EXPECT_EQ(torv::dev::devicePeakBytes(), before) << "nothing allocated";
    }
    testing::internal::CaptureStdout();
    EXPECT_NE(TORVContouring(nullptr, nullptr, 8, 0), 0);
    // The capture must be ended even though its text is not needed, because gtest allows one
    // stdout capture at a time.
    testing::internal::GetCapturedStdout();
    FreeTORV(&s);
}

// Whichever allocation of the call fails, the call reports it, the record keeps what it held
// and every block the call took is released.
TEST(ContourCall, EveryFailingAllocationLeavesTheRecordAndNothingHeld) {
    HostSolid h = sampleShapeInBox(sphereShape({0, 0, 0}, 1), 24, {-1, -1, -1}, {1, 1, 1});
    TORVcudaSolid s{};
    upload(h, s);
    MeshRecord probe{};
    // Armed with 0 no allocation fails, and this successful run counts how many the call makes.
    torv::armAllocationFault(0);
    ASSERT_EQ(TORVContouring(&s, &probe, 24, 1), 0);
    const long allocations = torv::allocationsSeen();
    freeRecord(probe);
    // Without a plausible count the loop below could run few times or not at all and still pass.
    ASSERT_GT(allocations, 5);
    // Solid, resolution and confinement match the counted run, so each k hits a different
    // allocation of the same sequence, from the first to the last.
    for (long k = 1; k <= allocations; ++k) {
        MeshRecord m{};
        m.faceNum = 77;
        const size_t before = torv::dev::deviceBytesInUse();
        torv::armAllocationFault(k);
        testing::internal::CaptureStdout();
        const int r = TORVContouring(&s, &m, 24, 1);
        testing::internal::GetCapturedStdout();
        // Disarmed before the checks, so that the fault cannot reach anything outside the call
        // under test.
        torv::armAllocationFault(0);
        EXPECT_NE(r, 0) << "allocation " << k;
        EXPECT_EQ(m.faceNum, 77) << "allocation " << k;
        // The uploaded solid is part of both figures, so equality means that the failed call kept
        // no block of its own.
        EXPECT_EQ(torv::dev::deviceBytesInUse(), before) << "allocation " << k;
    }
    FreeTORV(&s);
}

}  // namespace
