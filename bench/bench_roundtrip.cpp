// Round trip mesh -> solid -> mesh (TORVSampling at RES, TORVContouring at N, by default N = RES),
// as one whole process, for side-by-side runs against another program, and the output's checks.
//
//   bench_roundtrip MESH.stl RES [N]            one round trip; one JSON line: times, triangles,
//                                               peak resident set
//   bench_roundtrip --check MESH.stl RES [N]    the same, and the output mesh checked: edges used
//                                               by more than two faces and vertices whose faces are
//                                               not one fan (welded by position), and how far the
//                                               farthest vertex lies outside the solid's own
//                                               bounding box (the box of its samples), in ray spacings
//   bench_roundtrip --check                     the checks on every shared mesh at 256, 512, 1024
//   --unconfined                                vertices free to leave their cells (confineToCells 0)
//   --opengl                                    sampling through a headless OpenGL context
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bench_support.h"
#include "solid/rays.h"
#include "torv/torv.h"
#ifdef TORV_HAVE_GLCONTEXT
#include "glcontext/glcontext.h"
#endif
#ifdef TORV_HAVE_TEST_COMMON
#include "common/meshes.h"
#endif

namespace {

using namespace torvbench;
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Checks {
    size_t nonManifoldEdges = 0, nonManifoldVertices = 0, farVertices = 0;
    double farthest = 0;  // ray spacings outside the samples' box (0 when inside)
    bool closed = false;
};

#ifdef TORV_HAVE_TEST_COMMON
Checks check(const TORVcudaSolid& solid, const MeshRecord& out) {
    Checks c;
    const torvtest::HostSolid h = torvtest::download(solid);
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int d = 0; d < 3; ++d)
        for (int row = 0; row < h.res; ++row)
            for (int col = 0; col < h.res; ++col) {
                const size_t k = size_t(row) * h.res + col;
                for (unsigned q = h.index[d][k]; q < h.index[d][k + 1]; ++q) {
                    float P[3];
                    torv::samplePosition(h.origin, h.gridWidth, d, col, row, h.depth[d][q], P);
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], P[a]);
                        hi[a] = std::max(hi[a], P[a]);
                    }
                }
            }
    for (int v = 0; v < 3 * out.faceNum; ++v) {
        const float* p = out.vertexTable + 3 * size_t(v);
        double d2 = 0;
        for (int a = 0; a < 3; ++a) {
            const double e = p[a] < lo[a] ? lo[a] - p[a] : (p[a] > hi[a] ? p[a] - hi[a] : 0.0);
            d2 += e * e;
        }
        const double d = std::sqrt(d2) / h.gridWidth;
        c.farthest = std::max(c.farthest, d);
        if (d > 1.0) ++c.farVertices;
    }
    const torvtest::Mesh m = torvtest::fromRecord(out);
    const torvtest::NonManifold nm = torvtest::nonManifold(m);
    c.nonManifoldEdges = nm.edges;
    c.nonManifoldVertices = nm.vertices;
    c.closed = torvtest::isClosedAndOriented(m);
    return c;
}
#endif

int roundTrip(const std::string& path, int res, int n, bool checks, bool confine) {
    MeshRecord mesh{};
    {
        QuietStdout quiet;
        if (!ImportSTLFile(path.c_str(), &mesh)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
    }
    TORVcudaSolid solid{};
    BoundingBox box{0, 0, 0, 0, 0, 0};
    auto t0 = Clock::now();
    int failed;
    {
        QuietStdout quiet;
        failed = TORVSampling(&mesh, &solid, &box, res) == 0;
    }
    const double sampling = since(t0);
    MeshRecord out{};
    t0 = Clock::now();
    if (!failed) failed = TORVContouring(&solid, &out, n, confine ? 1 : 0) != 0;
    const double contouring = since(t0);
    if (failed) {
        fprintf(stderr, "%s res %d n %d: the round trip failed\n", path.c_str(), res, n);
        FreeTORV(&solid);
        freeMesh(mesh);
        return 1;
    }
    printf("{\"mesh\": \"%s\", \"res\": %d, \"contourRes\": %d, \"sampling_s\": %.4f, \"contouring_s\": %.4f, "
           "\"roundtrip_s\": %.4f, \"out_tris\": %d, \"max_rss_MB\": %.1f, \"confine\": %d",
           meshName(path).c_str(), res, n, sampling, contouring, sampling + contouring, out.faceNum, maxRssMB(), int(confine));
    if (checks) {
#ifdef TORV_HAVE_TEST_COMMON
        const Checks c = check(solid, out);
        printf(", \"closed\": %d, \"nonmanifold_edges\": %zu, \"nonmanifold_vertices\": %zu, "
               "\"vertices_beyond_1_spacing\": %zu, \"farthest_outside_spacings\": %.3f",
               int(c.closed), c.nonManifoldEdges, c.nonManifoldVertices, c.farVertices, c.farthest);
#else
        printf(", \"checks\": \"built without the test fixtures\"");
#endif
    }
    printf("}\n");
    fflush(stdout);
    freeMesh(out);
    FreeTORV(&solid);
    freeMesh(mesh);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool checks = false, confine = true;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--check"))
            checks = true;
        else if (!strcmp(argv[i], "--opengl")) {
#ifdef TORV_HAVE_GLCONTEXT
            char error[256];
            if (!torvglOpen(error, sizeof error)) {
                fprintf(stderr, "no OpenGL context: %s\n", error);
                return 1;
            }
#else
            fprintf(stderr, "built without tools/glcontext\n");
            return 1;
#endif
        } else if (!strcmp(argv[i], "--unconfined"))
            confine = false;
        else
            args.push_back(argv[i]);
    }
    if (args.empty() && checks) {
        int status = 0;
        for (const std::string& path : sharedMeshes())
            for (int res : {256, 512, 1024}) status |= roundTrip(path, res, res, true, confine);
        return status;
    }
    if (args.size() != 2 && args.size() != 3) {
        fprintf(stderr, "usage: %s [--check] [--unconfined] MESH.stl RES [N] | --check [--unconfined]\n", argv[0]);
        return 2;
    }
    const int res = atoi(args[1].c_str());
    return roundTrip(args[0], res, args.size() == 3 ? atoi(args[2].c_str()) : res, checks, confine);
}
