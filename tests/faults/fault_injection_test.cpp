// Every export that allocates, run once to count its allocations and then
// once per allocation with that one failing: the call must return its
// failure value and say why, the caller's records (the record bytes and the
// contents of the arrays they point to) must be exactly as before, and every
// device byte the call took must be back. LeakSanitizer covers host blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/meshes.h"
#include "device/call_scope.h"
#include "device/device.h"
#include "device/messages.h"
#include "torv/torv.h"

#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>
#if defined(TORV_BACKEND_CPU)
#include <thrust/system/tbb/execution_policy.h>
#endif

#if defined(TORV_HAVE_GLCONTEXT)
#include "glcontext.h"
#endif

using namespace torvtest;

namespace {

// ---- what a call may not change ---------------------------------------------

struct SolidImage {
    unsigned char record[sizeof(TORVcudaSolid)];
    HostSolid contents;
};

SolidImage imageOf(const TORVcudaSolid& s) {
    SolidImage i;
    memcpy(i.record, &s, sizeof(s));
    i.contents = download(s);
    return i;
}

struct MeshImage {
    unsigned char record[sizeof(MeshRecord)];
    std::vector<unsigned> faces;
    std::vector<float> vertices, normals;
};

MeshImage imageOf(const MeshRecord& m) {
    MeshImage i;
    memcpy(i.record, &m, sizeof(m));
    if (m.faceTable) i.faces.assign(m.faceTable, m.faceTable + 3 * size_t(m.faceNum));
    if (m.vertexTable) i.vertices.assign(m.vertexTable, m.vertexTable + 3 * size_t(m.vertexNum));
    if (m.faceNormalTable) i.normals.assign(m.faceNormalTable, m.faceNormalTable + 3 * size_t(m.faceNum));
    return i;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Empty when equal, otherwise what differs.
std::string compare(const SolidImage& a, const SolidImage& b) {
    if (memcmp(a.record, b.record, sizeof(a.record)) != 0) return "the solid record changed";
    for (int d = 0; d < 3; ++d) {
        if (a.contents.index[d] != b.contents.index[d]) return "index array " + std::to_string(d) + " changed";
        if (!sameBits(a.contents.nx[d], b.contents.nx[d]) || !sameBits(a.contents.ny[d], b.contents.ny[d]) ||
            !sameBits(a.contents.depth[d], b.contents.depth[d]))
            return "sample arrays of direction " + std::to_string(d) + " changed";
    }
    return "";
}

std::string compare(const MeshImage& a, const MeshImage& b) {
    if (memcmp(a.record, b.record, sizeof(a.record)) != 0) return "the mesh record changed";
    if (a.faces != b.faces || !sameBits(a.vertices, b.vertices) || !sameBits(a.normals, b.normals))
        return "the mesh tables changed";
    return "";
}

// ---- the inputs of one run ----------------------------------------------------

// Made afresh for every run; every record the call receives lives here, also
// the empty ones it is meant to fill, so all of them are checked.
struct Inputs {
    TORVcudaSolid solid[2] = {};
    MeshRecord mesh[2] = {};
    BoundingBox box = {};
    std::string path;

    Inputs() = default;
    Inputs(const Inputs&) = delete;
    Inputs& operator=(const Inputs&) = delete;
    ~Inputs() {
        for (TORVcudaSolid& s : solid) FreeTORV(&s);
        for (MeshRecord& m : mesh) freeRecord(m);
        if (!path.empty()) remove(path.c_str());
    }
};

struct Images {
    std::vector<SolidImage> solids;
    std::vector<MeshImage> meshes;
    BoundingBox box;
};

Images imagesOf(const Inputs& in) {
    Images i;
    for (const TORVcudaSolid& s : in.solid) i.solids.push_back(imageOf(s));
    for (const MeshRecord& m : in.mesh) i.meshes.push_back(imageOf(m));
    i.box = in.box;
    return i;
}

std::string compare(const Images& a, const Images& b) {
    for (size_t k = 0; k < a.solids.size(); ++k) {
        const std::string s = compare(a.solids[k], b.solids[k]);
        if (!s.empty()) return "solid " + std::to_string(k) + ": " + s;
    }
    for (size_t k = 0; k < a.meshes.size(); ++k) {
        const std::string s = compare(a.meshes[k], b.meshes[k]);
        if (!s.empty()) return "mesh " + std::to_string(k) + ": " + s;
    }
    if (memcmp(&a.box, &b.box, sizeof(a.box)) != 0) return "the box changed";
    return "";
}

// ---- fixtures -------------------------------------------------------------------

constexpr int kRes = 16;
const BoundingBox kFitBox{0, 0, 0, 0, 0, 0};  // a point: the sampling cube is fitted to the mesh

Mesh ball() { return sphere(0.0f, 0.0f, 0.0f, 1.0f, 2); }
Mesh block() { return box(-0.3f, -0.4f, -0.2f, 1.3f, 0.9f, 1.1f); }

TORVcudaSolid sampledBall(int res = kRes) { return sampledSolid(ball(), kFitBox, res); }
// The ball in a grid with room around it for growing by a few ray spacings.
TORVcudaSolid roomyBall() { return sampledSolid(ball(), BoundingBox{-4, 4, -4, 4, -4, 4}, kRes); }

void writeTextSTL(const Mesh& m, const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "solid block\n");
    for (size_t t = 0; t < m.faces(); ++t) {
        fprintf(f, " facet normal 0 0 0\n  outer loop\n");
        for (int c = 0; c < 3; ++c) {
            const float* v = &m.v[3 * size_t(m.f[3 * t + c])];
            fprintf(f, "   vertex %.9g %.9g %.9g\n", v[0], v[1], v[2]);
        }
        fprintf(f, "  endloop\n endfacet\n");
    }
    fprintf(f, "endsolid block\n");
    fclose(f);
}

void writeWith(int (*exporter)(const char*, const MeshRecord*), const Mesh& m, const std::string& path) {
    MeshRecord r = toRecord(m);
    ASSERT_EQ(exporter(path.c_str(), &r), 1);
    freeRecord(r);
}

// ---- the calls ----------------------------------------------------------------

struct Scenario {
    std::string name;
    std::function<void(Inputs&)> prepare;
    // Calls the export; true when it returned its failure value. Calls whose
    // success and failure share a value (mallocTORV ...) always return false.
    std::function<bool(Inputs&)> failed;
    bool failureValueDiffers = true;
    bool throughOpenGL = false;  // with a headless OpenGL context current
    // What the unarmed call does to solid 0's grid, so the path is the one meant.
    enum class Grid { any, grows, stays } grid = Grid::any;
};
using Grid = Scenario::Grid;
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    auto add = [&](std::string name, std::function<void(Inputs&)> prepare, std::function<bool(Inputs&)> failed,
                   bool differs = true, Grid grid = Grid::any) {
        list.push_back({std::move(name), prepare, failed, differs, false, grid});
    };

    add("TORVSampling", [](Inputs& in) { in.mesh[0] = toRecord(ball()); },
        [](Inputs& in) { return TORVSampling(&in.mesh[0], &in.solid[0], &in.box, kRes) == 0; });
    add("TORVSampling in a given box",
        [](Inputs& in) {
            in.mesh[0] = toRecord(block());
            in.box = BoundingBox{-2, 2, -2, 2, -2, 2};
        },
        [](Inputs& in) { return TORVSampling(&in.mesh[0], &in.solid[0], &in.box, kRes) == 0; });

    for (short op = 0; op < 4; ++op) {
        add("TORVBoolean op " + std::to_string(op),
            [](Inputs& in) {
                in.solid[0] = sampledBall();
                in.mesh[0] = toRecord(block());
            },
            [op](Inputs& in) { return TORVBoolean(&in.solid[0], &in.mesh[0], op) == 0; }, true, Grid::grows);
        add("TORVBoolean2 op " + std::to_string(op),
            [](Inputs& in) {
                in.mesh[0] = toRecord(ball());
                in.mesh[1] = toRecord(block());
            },
            [op](Inputs& in) { return TORVBoolean2(&in.mesh[0], &in.mesh[1], &in.solid[0], kRes, op) == 0; });
    }
    // The mesh well inside the solid's grid, which keeps its size.
    for (short op : {short(0), short(3)})
        add("TORVBoolean in a roomy grid op " + std::to_string(op),
            [](Inputs& in) {
                in.solid[0] = roomyBall();
                in.mesh[0] = toRecord(block());
            },
            [op](Inputs& in) { return TORVBoolean(&in.solid[0], &in.mesh[0], op) == 0; }, true, Grid::stays);

    // Two solids: on one grid (the ball and its core), and on two grids (the
    // ball and its grown offset, whose larger grid the ball's must grow to).
    for (short op = 0; op < 4; ++op) {
        const float w = 2.4f / kRes;
        add("TORVBooleanSolids on two grids op " + std::to_string(op),
            [w](Inputs& in) {
                in.solid[0] = sampledBall();
                TORVcudaSolid source = sampledBall();
                ASSERT_TRUE(TORVOffsetting(&source, &in.solid[1], 1.5f * w));
                FreeTORV(&source);
            },
            [op](Inputs& in) { return TORVBooleanSolids(&in.solid[0], &in.solid[1], op) == 0; }, true, Grid::grows);
        add("TORVBooleanSolids on one grid op " + std::to_string(op),
            [w](Inputs& in) {
                in.solid[0] = sampledBall();
                TORVcudaSolid source = sampledBall();
                ASSERT_TRUE(TORVOffsetting(&source, &in.solid[1], -1.5f * w));
                FreeTORV(&source);
            },
            [op](Inputs& in) { return TORVBooleanSolids(&in.solid[0], &in.solid[1], op) == 0; }, true, Grid::stays);
    }

    // Offsets in ray spacings of the ball's fitted grid (about 0.19): growing
    // enlarges that grid first; the roomy grid (spacing 0.5) has room. The
    // successive offsets of the fitted grid take two steps.
    const float w = 2.4f / kRes;
    struct Offset {
        float x;
        bool roomy;
    };
    for (Offset o : {Offset{1.5f * w, false}, Offset{0.75f, true}, Offset{-1.5f * w, false}}) {
        const std::string by = std::string(o.roomy ? " in a roomy grid" : "") + " by " + std::to_string(o.x);
        const Grid grid = o.roomy || o.x < 0 ? Grid::stays : Grid::grows;
        const auto prepare = [o](Inputs& in) { in.solid[0] = o.roomy ? roomyBall() : sampledBall(); };
        const float x = o.x;
        add("TORVOffsetting" + by, prepare, [x](Inputs& in) { return !TORVOffsetting(&in.solid[0], &in.solid[1], x); },
            true, grid);
        for (int balance = 0; balance < 2; ++balance)
            add("TORVOffsettingWithoutNormal balance " + std::to_string(balance) + by, prepare,
                [x, balance](Inputs& in) { return !TORVOffsettingWithoutNormal(&in.solid[0], &in.solid[1], x, balance); },
                true, grid);
        add("TORVOffsettingByDistanceField" + by, prepare,
            [x](Inputs& in) { return !TORVOffsettingByDistanceField(&in.solid[0], &in.solid[1], x); }, true, grid);
    }
    // The distance field below half a spacing (its short spans kept by their
    // ends), with room in the fitted grid for so little.
    for (float x : {0.3f * w, -0.3f * w})
        add("TORVOffsettingByDistanceField by " + std::to_string(x), [](Inputs& in) { in.solid[0] = sampledBall(); },
            [x](Inputs& in) { return !TORVOffsettingByDistanceField(&in.solid[0], &in.solid[1], x); }, true,
            Grid::stays);
    for (Offset o : {Offset{7.0f * w, false}, Offset{-6.0f * w, false}, Offset{0.0f, false}, Offset{1.6f, true}})
        for (int normals = 0; normals < (o.roomy ? 1 : 2); ++normals) {
            const float x = o.x;
            add("TORVSuccessiveOffsettingBySpatialHashing normals " + std::to_string(normals) +
                    (o.roomy ? " in a roomy grid" : "") + " by " + std::to_string(x),
                [o](Inputs& in) { in.solid[0] = o.roomy ? roomyBall() : sampledBall(); },
                [x, normals](Inputs& in) {
                    return !TORVSuccessiveOffsettingBySpatialHashing(&in.solid[0], &in.solid[1], x, normals);
                },
                true, o.x > 0 && !o.roomy ? Grid::grows : Grid::stays);
        }

    add("TORVEstimateNormals", [](Inputs& in) { in.solid[0] = sampledBall(); },
        [](Inputs& in) { return TORVEstimateNormals(&in.solid[0]) != 0; });
    for (int confine = 0; confine < 2; ++confine)
        add("TORVContouring confine " + std::to_string(confine), [](Inputs& in) { in.solid[0] = sampledBall(); },
            [confine](Inputs& in) { return TORVContouring(&in.solid[0], &in.mesh[0], kRes, confine) != 0; });
    add("TORVContouring at another res", [](Inputs& in) { in.solid[0] = sampledBall(); },
        [](Inputs& in) { return TORVContouring(&in.solid[0], &in.mesh[0], 11, 0) != 0; });

    add("mallocTORV", [](Inputs&) {}, [](Inputs& in) { return mallocTORV(&in.solid[0], kRes) != 0; }, false);
    add("mallocTORVSamples",
        [](Inputs& in) { ASSERT_EQ(mallocTORV(&in.solid[0], kRes), 0); },
        [](Inputs& in) { return mallocTORVSamples(&in.solid[0], 1, 100) != 0; }, false);
    add("CleanUpSamples", [](Inputs& in) { in.solid[0] = sampledBall(); },
        [](Inputs& in) { return CleanUpSamples(&in.solid[0], 12) != 0; }, false);

    add("ImportSTLFile binary",
        [](Inputs& in) {
            in.path = tempPath("faults_binary.stl");
            writeWith(ExportSTLFile, block(), in.path);
        },
        [](Inputs& in) { return ImportSTLFile(in.path.c_str(), &in.mesh[0]) == 0; });
    add("ImportSTLFile text",
        [](Inputs& in) {
            in.path = tempPath("faults_text.stl");
            writeTextSTL(block(), in.path);
        },
        [](Inputs& in) { return ImportSTLFile(in.path.c_str(), &in.mesh[0]) == 0; });
    add("ImportOBJFile",
        [](Inputs& in) {
            in.path = tempPath("faults.obj");
            writeWith(ExportOBJFile, block(), in.path);
        },
        [](Inputs& in) { return ImportOBJFile(in.path.c_str(), &in.mesh[0]) == 0; });
    add("ExportSTLFile",
        [](Inputs& in) {
            in.path = tempPath("faults_out.stl");
            in.mesh[0] = toRecord(block());
        },
        [](Inputs& in) { return ExportSTLFile(in.path.c_str(), &in.mesh[0]) == 0; });
    add("ExportOBJFile",
        [](Inputs& in) {
            in.path = tempPath("faults_out.obj");
            in.mesh[0] = toRecord(block());
        },
        [](Inputs& in) { return ExportOBJFile(in.path.c_str(), &in.mesh[0]) == 0; });

    // Through OpenGL the sampling reads textures into host arrays and registers GL objects.
    for (short op : {short(1), short(3)})
        list.push_back({"TORVBoolean through OpenGL op " + std::to_string(op),
                        [](Inputs& in) {
                            in.solid[0] = sampledBall(12);
                            in.mesh[0] = toRecord(block());
                        },
                        [op](Inputs& in) { return TORVBoolean(&in.solid[0], &in.mesh[0], op) == 0; }, true, true});
    list.push_back({"TORVSampling through OpenGL", [](Inputs& in) { in.mesh[0] = toRecord(ball()); },
                    [](Inputs& in) { return TORVSampling(&in.mesh[0], &in.solid[0], &in.box, 12) == 0; }, true,
                    true});
    return list;
}

// ---- the driver -----------------------------------------------------------------

void quiet(int, const char*, void*) {}

// Library texts stay off the test log for the length of a test.
struct QuietLibrary {
    QuietLibrary() { TORVSetMessageHandler(quiet, nullptr); }
    ~QuietLibrary() {
        torv::armAllocationFault(0);
        TORVSetMessageHandler(nullptr, nullptr);
    }
};

std::string testName(const ::testing::TestParamInfo<Scenario>& info) {
    std::string n;
    for (char c : info.param.name) n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n + "_" + std::to_string(info.index);
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {};

// Fails each allocation of the call in turn.
TEST_P(FaultInjection, EachAllocationFailsCleanly) {
    const Scenario& sc = GetParam();
    QuietLibrary quietly;
#if defined(TORV_HAVE_GLCONTEXT)
    char error[512] = {0};
    if (sc.throughOpenGL && !torvglOpen(error, sizeof(error))) GTEST_SKIP() << "no headless OpenGL context: " << error;
    struct Closer {
        bool open;
        ~Closer() {
            if (open) torvglClose();
        }
    } closer{sc.throughOpenGL};
#else
    if (sc.throughOpenGL) GTEST_SKIP() << "built without the headless OpenGL context";
#endif
    long count = 0;
    {
        Inputs in;
        sc.prepare(in);
        ASSERT_FALSE(HasFatalFailure());
        torv::armAllocationFault(0);
        const bool failed = sc.failed(in);
        count = torv::allocationsSeen();
        ASSERT_FALSE(failed) << "the call fails without a fault";
        if (sc.grid == Grid::grows) EXPECT_GT(in.solid[0].res, kRes) << "the grid did not grow";
        if (sc.grid == Grid::stays) EXPECT_EQ(in.solid[0].res, kRes) << "the grid grew";
    }
    for (long n = 1; n <= count; ++n) {
        Inputs in;
        sc.prepare(in);
        const Images before = imagesOf(in);
        const size_t bytes = torv::dev::deviceBytesInUse();
        torv::setLastError("");
        torv::armAllocationFault(n);
        const bool failed = sc.failed(in);
        const long seen = torv::allocationsSeen();
        torv::armAllocationFault(0);
        if (sc.failureValueDiffers) EXPECT_TRUE(failed) << "allocation " << n << " of " << count << " failed";
        EXPECT_GE(seen, n) << "allocation " << n << " was never made";
        EXPECT_STRNE(TORVLastError(), "") << "allocation " << n << ": no error text";
        EXPECT_EQ(compare(before, imagesOf(in)), "") << "allocation " << n << " of " << count;
        EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes) << "allocation " << n << ": device bytes left";
    }
    RecordProperty("failing_allocations", int(count));
    printf("[ faults   ] %s: %ld failing allocations\n", sc.name.c_str(), count);
}

INSTANTIATE_TEST_SUITE_P(Exports, FaultInjection, ::testing::ValuesIn(scenarios()), testName);

#if defined(TORV_BACKEND_CPU)
// Out of memory inside a parallel primitive is no Failure of the library's
// own: the work-stealing workers hand it to the calling thread, and the guard
// turns it into the failure value with the records as they were.
TEST(FaultGuard, OutOfMemoryInsideAParallelPrimitiveIsCaught) {
    QuietLibrary quietly;
    Inputs in;
    in.solid[0] = sampledBall();
    const Images before = imagesOf(in);
    const size_t bytes = torv::dev::deviceBytesInUse();
    torv::setLastError("");
    const int r = torv::guarded(
        "TestCall", 0,
        [&]() -> int {
            float* scratch = torv::dev::allocArray<float>(1 << 16);
            in.solid[0].res = 3;
            thrust::for_each(thrust::tbb::par, thrust::counting_iterator<int>(0),
                             thrust::counting_iterator<int>(1 << 16), [scratch](int i) {
                                 if (i == 40000) throw std::bad_alloc();
                                 scratch[i] = 1.0f;
                             });
            return 1;
        },
        &in.solid[0]);
    EXPECT_EQ(r, 0);
    EXPECT_STRNE(TORVLastError(), "");
    EXPECT_EQ(compare(before, imagesOf(in)), "");
    EXPECT_EQ(torv::dev::deviceBytesInUse(), bytes);
}
#endif

}  // namespace
