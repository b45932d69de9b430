// The winding rule: meshes as users load them (overlapping, duplicated,
// inverted, nested and open shells) sample into the solid they mean.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "device/device.h"
#include "device/messages.h"
#include "device/progress.h"
#include "sampling/sampling_progress.h"
#include "sampling/sampling_support.h"
#include "sampling/winding_number.h"
#include "solid/rays.h"

namespace {

using torvtest::HostSolid;
using torvtest::Mesh;

Mesh inverted(Mesh m) {
    for (size_t i = 0; i < m.f.size(); i += 3) std::swap(m.f[i + 1], m.f[i + 2]);
    return m;
}

Mesh withoutFaces(const Mesh& m, const std::function<bool(const float* a, const float* b, const float* c)>& drop) {
    Mesh out;
    out.v = m.v;
    for (size_t i = 0; i < m.f.size(); i += 3) {
        if (!drop(&m.v[3 * m.f[i]], &m.v[3 * m.f[i + 1]], &m.v[3 * m.f[i + 2]]))
            out.f.insert(out.f.end(), {m.f[i], m.f[i + 1], m.f[i + 2]});
    }
    return out;
}

// The sphere with a crack: the faces on one side of the plane x = 0 get
// their own copies of the two vertices nearest the top, moved apart by
// `gap`, so a slit opens along the edge between them.
Mesh cracked(const Mesh& welded, float gap) {
    Mesh m = welded;
    std::vector<size_t> top;
    for (size_t v = 0; v < m.vertices(); ++v) top.push_back(v);
    std::sort(top.begin(), top.end(), [&](size_t a, size_t b) { return m.v[3 * a + 2] > m.v[3 * b + 2]; });
    // Two neighbours near the top, joined by an edge.
    size_t a = top[0], b = top[0];
    for (size_t i = 0; i < m.f.size() && b == a; i += 3)
        for (int k = 0; k < 3; ++k)
            if (m.f[i + k] == a) b = m.f[i + (k + 1) % 3];
    const unsigned a2 = unsigned(m.vertices()), b2 = a2 + 1;
    for (size_t v : {a, b})
        for (int k = 0; k < 3; ++k) m.v.push_back(m.v[3 * v + k]);
    // Faces with a centre at x > mid take the copies, moved along +x.
    const float mid = 0.5f * (m.v[3 * a] + m.v[3 * b]);
    for (size_t i = 0; i < m.f.size(); i += 3) {
        float cx = 0;
        for (int k = 0; k < 3; ++k) cx += m.v[3 * m.f[i + k]] / 3;
        if (cx <= mid) continue;
        for (int k = 0; k < 3; ++k) {
            if (m.f[i + k] == a) m.f[i + k] = a2;
            if (m.f[i + k] == b) m.f[i + k] = b2;
        }
    }
    m.v[3 * a2] += gap;
    m.v[3 * b2] += gap;
    return m;
}

// Every ray's samples ascend by depth and alternate entering and leaving,
// the first entering: the solid is a valid record.
int raysOutOfOrder(const HostSolid& h) {
    int bad = 0;
    for (int d = 0; d < 3; ++d) {
        const size_t n = size_t(h.res) * h.res;
        for (size_t k = 0; k < n; ++k) {
            const unsigned s = h.index[d][k], e = h.index[d][k + 1];
            bool ok = (e - s) % 2 == 0;
            for (unsigned j = s; ok && j < e; ++j) {
                const int f = torv::crossingFacing(d, h.nx[d][j], h.ny[d][j], h.depth[d][j]);
                const int want = (j - s) % 2 == 0 ? 1 : -1;
                if (f != want && f != 0) ok = false;
                if (j > s && std::fabs(h.depth[d][j]) < std::fabs(h.depth[d][j - 1])) ok = false;
            }
            bad += ok ? 0 : 1;
        }
    }
    return bad;
}

struct Outcome {
    HostSolid solid;
    Mesh contour;
    TORVSamplingReport report{};
    int haveReport = 0;
};

Outcome sampleAndContour(const Mesh& m, int res) {
    Outcome o;
    TORVcudaSolid s = torvtest::sampledSolid(m, BoundingBox{}, res);
    o.haveReport = TORVGetSamplingReport(&o.report);
    o.solid = torvtest::download(s);
    o.contour = torvtest::contouredMesh(s, 0);
    FreeTORV(&s);
    return o;
}

enum Expect : unsigned { kDrops = 1, kFlips = 2, kSuspects = 4, kClosing = 8 };

struct Case {
    std::string name;
    Mesh mesh;
    double volume;   // of the solid the user means
    Mesh reference;  // its surface, for distances
    unsigned expect; // which counts must be above zero (the others must be zero)
};

TEST(Winding, RealWorldShellsSampleIntoTheMeantSolid) {
    const int res = 64;
    Mesh overlap = torvtest::box(0, 0, 0, 2, 2, 2);
    overlap.append(torvtest::box(1, 1, 1, 3, 3, 3));
    Mesh twice = torvtest::box(0, 0, 0, 2, 2, 2);
    twice.append(torvtest::box(0, 0, 0, 2, 2, 2));
    Mesh nested = torvtest::box(0, 0, 0, 4, 4, 4);
    nested.append(torvtest::box(1, 1, 1, 3, 3, 3));
    Mesh cavity = torvtest::box(0, 0, 0, 4, 4, 4);
    cavity.append(inverted(torvtest::box(1, 1, 1, 3, 3, 3)));
    const Mesh box = torvtest::box(0, 0, 0, 2, 2, 2);
    const Mesh openBox = withoutFaces(box, [](const float* a, const float* b, const float* c) {
        return a[2] == 2 && b[2] == 2 && c[2] == 2;
    });
    const Mesh ball = torvtest::weld(torvtest::sphere(0, 0, 0, 1, 4));
    const double ballVolume = torvtest::signedVolume(ball);
    // A hole of the faces within 0.2 of the top.
    const Mesh holed = withoutFaces(ball, [](const float* a, const float* b, const float* c) {
        return a[2] > 0.98f && b[2] > 0.98f && c[2] > 0.98f;
    });
    ASSERT_LT(holed.faces(), ball.faces());
    // A coarser sphere, so that the slit, a ray spacing of res 64 wide, runs along a long edge.
    const Mesh coarse = torvtest::weld(torvtest::sphere(0, 0, 0, 1, 3));
    const Mesh crack = cracked(coarse, 1.2f * 2.6f / 64);

    std::vector<Case> cases = {
        {"two overlapping boxes", overlap, 8 + 8 - 1, overlap, kDrops},
        {"a box twice", twice, 8, box, kDrops},
        {"an inverted box", inverted(box), 8, box, kFlips},
        {"a box inside a box", nested, 64, torvtest::box(0, 0, 0, 4, 4, 4), kDrops},
        {"a box with an inward box inside", cavity, 64 - 8, cavity, 0},
        {"a box with one face removed", openBox, 8, box, kSuspects | kClosing},
        {"a sphere with a small hole", holed, ballVolume, ball, kSuspects | kClosing},
        {"a sphere with a crack", crack, torvtest::signedVolume(coarse), coarse, kSuspects | kClosing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = sampleAndContour(c.mesh, res);
        const double spacing = o.solid.gridWidth;
        ASSERT_EQ(o.haveReport, 1);
        EXPECT_EQ(raysOutOfOrder(o.solid), 0);
        const Mesh welded = torvtest::weld(o.contour);
        EXPECT_TRUE(torvtest::isClosedAndOriented(welded));
        const double volume = torvtest::signedVolume(welded);
        const std::vector<double> dist = torvtest::surfaceDistances(o.contour, c.reference, spacing);
        const double p99 = torvtest::percentile(dist, 0.99) / spacing, worst = torvtest::percentile(dist, 1.0) / spacing;
        const TORVSamplingReport& r = o.report;
        printf("%-34s volume %8.4f (analytic %8.4f, %+6.2f%%), distance p99 %.3f max %.3f spacings; dropped %lld, "
               "flipped %d, suspect %lld, by winding number %lld, closing %lld, empty %d\n",
               c.name.c_str(), volume, c.volume, 100 * (volume / c.volume - 1), p99, worst, r.internalCrossingsDropped,
               r.invertedShellsFlipped, r.suspectRays, r.windingNumberRays, r.closingCrossings, r.emptyShells);
        EXPECT_NEAR(volume, c.volume, 0.02 * c.volume);
        EXPECT_LT(p99, 1.0);
        EXPECT_EQ(r.internalCrossingsDropped > 0, (c.expect & kDrops) != 0);
        EXPECT_EQ(r.invertedShellsFlipped > 0, (c.expect & kFlips) != 0);
        EXPECT_EQ(r.suspectRays > 0, (c.expect & kSuspects) != 0);
        EXPECT_EQ(r.closingCrossings > 0, (c.expect & kClosing) != 0);
        EXPECT_EQ(r.emptyShells, 0);
    }
}

// A clean closed shell: the samples are those of the plain pairing, bit for bit.
TEST(Winding, CleanShellsKeepEverySampleAsDrawn) {
    const Mesh shapes[] = {torvtest::box(-1, -0.5f, -0.25f, 1, 0.5f, 0.25f), torvtest::sphere(0.1f, 0, -0.1f, 1, 4),
                           torvtest::torus(1.0f, 0.3f, 48, 24)};
    for (const Mesh& m : shapes) {
        const torvtest::Sampled wound = torvtest::sampleMesh(m, BoundingBox{}, 96);
        TORVSamplingReport r{};
        ASSERT_EQ(TORVGetSamplingReport(&r), 1);
        EXPECT_EQ(r.internalCrossingsDropped + r.suspectRays + r.invertedShellsFlipped + r.emptyShells, 0);
        torvtest::Sampled drawn;
        {
            const torvtest::CrossingsAsDrawn asDrawn;
            drawn = torvtest::sampleMesh(m, BoundingBox{}, 96);
        }
        ASSERT_EQ(wound.result, 1);
        ASSERT_EQ(drawn.result, 1);
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(wound.h.index[d], drawn.h.index[d]);
            ASSERT_EQ(wound.h.depth[d].size(), drawn.h.depth[d].size());
            for (size_t j = 0; j < wound.h.depth[d].size(); ++j) {
                ASSERT_EQ(std::memcmp(&wound.h.depth[d][j], &drawn.h.depth[d][j], 4), 0) << d << " " << j;
                ASSERT_EQ(std::memcmp(&wound.h.nx[d][j], &drawn.h.nx[d][j], 4), 0) << d << " " << j;
                ASSERT_EQ(std::memcmp(&wound.h.ny[d][j], &drawn.h.ny[d][j], 4), 0) << d << " " << j;
            }
        }
    }
}

// Rewritten rays are moved in place or into fresh arrays; either way every
// ray that kept its crossings holds them unchanged, in order.
TEST(Winding, RaysThatAreNotRewrittenKeepTheirSamples) {
    Mesh m = torvtest::sphere(0, 0, 0, 1, 4);
    m.append(torvtest::sphere(0.9f, 0.2f, 0.1f, 0.5f, 3));  // overlaps: drops only
    Mesh open = m;
    open.append(withoutFaces(torvtest::box(-1.5f, -1.5f, -1.5f, -1.2f, -1.2f, 1.5f),
                             [](const float* a, const float* b, const float* c) {
                                 return a[2] > 1.4f && b[2] > 1.4f && c[2] > 1.4f;
                             }));  // an open post: suspect rays grow
    for (const Mesh* mesh : {&m, &open}) {
        const torvtest::Sampled wound = torvtest::sampleMesh(*mesh, BoundingBox{}, 80);
        torvtest::Sampled drawn;
        {
            const torvtest::CrossingsAsDrawn asDrawn;
            drawn = torvtest::sampleMesh(*mesh, wound.box, 80);
        }
        long same = 0;
        for (int d = 0; d < 3; ++d) {
            for (size_t k = 0; k + 1 < wound.h.index[d].size(); ++k) {
                const unsigned ws = wound.h.index[d][k], we = wound.h.index[d][k + 1];
                const unsigned ds = drawn.h.index[d][k], de = drawn.h.index[d][k + 1];
                // A ray crossing the outer sphere only, far from the others, is clean.
                if (de - ds != 2) continue;
                if (we - ws != 2) continue;
                for (unsigned j = 0; j < 2; ++j) {
                    EXPECT_EQ(wound.h.depth[d][ws + j], drawn.h.depth[d][ds + j]);
                    EXPECT_EQ(wound.h.nx[d][ws + j], drawn.h.nx[d][ds + j]);
                }
                ++same;
            }
        }
        EXPECT_GT(same, 1000);
        EXPECT_EQ(raysOutOfOrder(wound.h), 0);
    }
}

TEST(Winding, ShellsThatGiveNoSampleAreReported) {
    Mesh m = torvtest::box(0, 0, 0, 2, 2, 2);
    // res 16 in the padded cube: spacing about 0.16; this box is a tenth of that and sits between ray centres.
    TORVcudaSolid probe = torvtest::sampledSolid(m, BoundingBox{}, 16);
    const float g = probe.gridWidth, o0 = probe.origin[0], o1 = probe.origin[1], o2 = probe.origin[2];
    FreeTORV(&probe);
    const float x = o0 + 4.5f * g, y = o1 + 4.5f * g, z = o2 + 4.5f * g, e = 0.1f * g;
    Mesh tiny = torvtest::box(x, y, z, x + e, y + e, z + e);
    tiny.translate(0, 0, 0);
    Mesh both = m;
    both.append(tiny);
    const BoundingBox cube{o0 - 0.5f * g, o0 + 15.5f * g, o1 - 0.5f * g, o1 + 15.5f * g, o2 - 0.5f * g, o2 + 15.5f * g};
    const torvtest::Sampled s = torvtest::sampleMesh(both, cube, 16);
    ASSERT_EQ(s.result, 1);
    TORVSamplingReport r{};
    ASSERT_EQ(TORVGetSamplingReport(&r), 1);
    EXPECT_EQ(r.emptyShells, 1);
    EXPECT_NE(s.out.find("gave no sample"), std::string::npos) << s.out;
}

TEST(Winding, ReportIsPerThreadAndRefusesNull) {
    EXPECT_EQ(TORVGetSamplingReport(nullptr), 0);
    torvtest::sampleMesh(torvtest::box(0, 0, 0, 1, 1, 1), BoundingBox{}, 16);
    TORVSamplingReport r{};
    EXPECT_EQ(TORVGetSamplingReport(&r), 1);
    int other = -1;
    std::thread([&] {
        TORVSamplingReport q{};
        other = TORVGetSamplingReport(&q);
    }).join();
    EXPECT_EQ(other, 0);
}

// The Booleans of meshes sample through the same rule.
TEST(Winding, BooleansOfMeshesInheritTheRule) {
    Mesh twice = torvtest::box(0, 0, 0, 2, 2, 2);
    twice.append(torvtest::box(0, 0, 0, 2, 2, 2));
    const Mesh other = inverted(torvtest::box(1, 0, 0, 3, 2, 2));
    MeshRecord a = torvtest::toRecord(twice), b = torvtest::toRecord(other);
    TORVcudaSolid result{};
    testing::internal::CaptureStdout();
    const int ok = TORVBoolean2(&a, &b, &result, 64, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1);
    const Mesh contour = torvtest::contouredMesh(result, 0);
    FreeTORV(&result);
    torvtest::freeRecord(a);
    torvtest::freeRecord(b);
    EXPECT_NEAR(torvtest::signedVolume(torvtest::weld(contour)), 12.0, 0.02 * 12);
}

// Volume inside a solid: every ray's stretches from entering to leaving,
// times its cross-section, averaged over the three directions.
double rayVolume(const HostSolid& h) {
    double length = 0;
    for (int d = 0; d < 3; ++d)
        for (size_t k = 0; k + 1 < h.index[d].size(); ++k)
            for (unsigned j = h.index[d][k]; j + 1 < h.index[d][k + 1]; j += 2)
                length += std::fabs(h.depth[d][j + 1]) - std::fabs(h.depth[d][j]);
    return length * h.gridWidth * h.gridWidth / 3.0;
}

// The tree's far-field expansions and coarse looks move the closing surface
// by little: open shells take the volume the winding number summed over
// every face gives them, within 0.3 %.
TEST(Winding, OpenShellsTakeTheVolumeOfTheExactWindingNumber) {
    const Mesh ball = torvtest::weld(torvtest::sphere(0, 0, 0, 1, 4));
    const Mesh box = torvtest::box(0, 0, 0, 2, 2, 2);
    struct Open {
        const char* name;
        Mesh mesh;
    };
    const Open cases[] = {
        {"box with one face removed", withoutFaces(box, [](const float* a, const float* b, const float* c) {
             return a[2] == 2 && b[2] == 2 && c[2] == 2;
         })},
        {"sphere with a wide hole", withoutFaces(ball, [](const float* a, const float* b, const float* c) {
             return a[2] > 0.7f && b[2] > 0.7f && c[2] > 0.7f;
         })},
        {"sphere with a crack", cracked(torvtest::weld(torvtest::sphere(0, 0, 0, 1, 3)), 1.2f * 2.6f / 64)},
    };
    for (const Open& c : cases) {
        SCOPED_TRACE(c.name);
        const torvtest::Sampled tree = torvtest::sampleMesh(c.mesh, BoundingBox{}, 64);
        torv::WindingTree::setExactForTesting(true);
        const torvtest::Sampled exact = torvtest::sampleMesh(c.mesh, tree.box, 64);
        torv::WindingTree::setExactForTesting(false);
        ASSERT_EQ(tree.result, 1);
        ASSERT_EQ(exact.result, 1);
        const double v = rayVolume(tree.h), ve = rayVolume(exact.h);
        printf("%-28s volume %.5f, exact winding number %.5f (%+.4f%%)\n", c.name, v, ve, 100 * (v / ve - 1));
        EXPECT_NEAR(v, ve, 0.003 * ve);
        EXPECT_EQ(raysOutOfOrder(tree.h), 0);
    }
}

// Progress of the sampling loops: the calling thread reports between pieces
// at the reporting interval, and a cancellation stops every thread soon.
struct Clocked {
    std::vector<double> at;  // seconds since start of each report
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int cancelAt = -1;       // report at which to answer "cancel"
    double firstSleep = 0;   // seconds the first report takes
};
int clockedProgress(const char*, double, void* user) {
    auto* c = static_cast<Clocked*>(user);
    c->at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - c->start).count());
    if (c->at.size() == 1 && c->firstSleep > 0) std::this_thread::sleep_for(std::chrono::duration<double>(c->firstSleep));
    return c->cancelAt >= 0 && int(c->at.size()) > c->cancelAt ? 1 : 0;
}
struct ProgressOff {
    ~ProgressOff() { TORVSetProgressHandler(nullptr, nullptr); }
};

TEST(Winding, LongSamplingLoopsReportAndStopWhenCancelled) {
    ProgressOff off;
    Clocked log;
    log.cancelAt = 3;  // about 0.3 s in
    TORVSetProgressHandler(&clockedProgress, &log);
    std::atomic<long> ran{0};
    const long items = 40000;  // 2 ms each: 80 s of work on one thread
    bool threw = false;
    double stopped = 0;
    try {
        torv::ProgressStage stage("sampling", 1);
        torv::parallelPieces(0, items, 1, [&](long a, long b) {
            for (long i = a; i < b; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ran.fetch_add(1);
            }
        });
    } catch (const torv::Failure&) {
        threw = true;
        stopped = std::chrono::duration<double>(std::chrono::steady_clock::now() - log.start).count();
    }
    EXPECT_TRUE(threw);
    EXPECT_LT(ran.load(), items);
    ASSERT_GT(log.at.size(), size_t(log.cancelAt));
    for (size_t i = 1; i < log.at.size(); ++i) EXPECT_LE(log.at[i] - log.at[i - 1], 0.25) << i;
    EXPECT_LE(stopped - log.at.back(), 0.5);
}

// A cancelled sampling of an open mesh fails and leaves the caller's records as they were.
TEST(Winding, CancelledSamplingFailsAndKeepsTheRecord) {
    ProgressOff off;
    const Mesh ball = torvtest::weld(torvtest::sphere(0, 0, 0, 1, 4));
    const Mesh holed = withoutFaces(ball, [](const float* a, const float* b, const float* c) {
        return a[2] > 0.9f && b[2] > 0.9f && c[2] > 0.9f;
    });
    MeshRecord rec = torvtest::toRecord(holed);
    TORVcudaSolid s{};
    s.res = 7;  // whatever the caller had there
    TORVcudaSolid before;
    memcpy(&before, &s, sizeof s);
    BoundingBox box{};
    const BoundingBox boxBefore = box;
    const size_t bytesBefore = torv::dev::deviceBytesInUse();
    Clocked log;
    log.firstSleep = 0.15;  // the next look after the start reports, and cancels
    log.cancelAt = 1;
    TORVSetProgressHandler(&clockedProgress, &log);
    testing::internal::CaptureStdout();
    const int ok = TORVSampling(&rec, &s, &box, 48);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 0);
    EXPECT_GE(log.at.size(), 2u);
    EXPECT_NE(std::string(TORVLastError()).find("cancelled"), std::string::npos) << TORVLastError();
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
    EXPECT_EQ(memcmp(&box, &boxBefore, sizeof box), 0);
    EXPECT_EQ(torv::dev::deviceBytesInUse(), bytesBefore);
    // Without the handler the same call succeeds.
    TORVSetProgressHandler(nullptr, nullptr);
    const torvtest::Sampled again = torvtest::sampleMesh(holed, BoundingBox{}, 48);
    EXPECT_EQ(again.result, 1);
    torvtest::freeRecord(rec);
}

}  // namespace
