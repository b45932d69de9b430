// Round trip mesh -> solid -> mesh: TORVSampling then TORVContouring, per stage.
//
//   bench_contouring [--reps N]                       every shared mesh, res 256, 512, 1024, n = res and res/2
//   bench_contouring [--reps N] [--out PREFIX] [--no-stages] MESH.stl RES [N]
//                                                     one JSON line (for side-by-side runs); with --out the
//                                                     contoured mesh is written to PREFIX_roundtrip.stl;
//                                                     --no-stages skips the stage split (whole-process timing)
//   bench_contouring --distance INPUT.stl OUTPUT.stl RES
//                                                     how close OUTPUT is to INPUT, in ray spacings of the
//                                                     padded sampling cube at RES (any program's output)
//
// Times are medians of the repetitions, wall clock. Contouring is also split into
// its stages (node voting, boundary cells, cell vertices, faces, host assembly) by
// running them one by one; device peak is the largest device-memory use above the
// sampled solid during contouring, rss the process's peak resident set.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contouring/contouring.h"
#include "device/device.h"
#include "torv/torv.h"
#include "common/bench_support.h"
#ifdef TORV_HAVE_TEST_COMMON
#include "common/meshes.h"
#endif

namespace {

using namespace torvbench;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
    double sampling = 0, contouring = 0;
    double nodes = 0, cells = 0, vertices = 0, faces = 0, assembly = 0;  // stage split, seconds
    long long triangles = 0, boundaryCells = 0, edgeVertices = 0;
    size_t devicePeak = 0;
    float gridWidth = 0;
};

// The stages of TORVContouring one by one, timed; the mesh it makes is not assembled.
void stageSplit(const TORVcudaSolid& solid, int n, Figures& f, std::vector<double>* t) {
    namespace ct = torv::contouring;
    auto t0 = Clock::now();
    const int s = ct::rayStride(solid.res, n);
    ct::SparseNodes inside = ct::buildNodeStates(solid, n, s);
    t[0].push_back(since(t0));
    t0 = Clock::now();
    ct::BoundaryCells bc = ct::findBoundaryCells(inside);
    ct::resolveAmbiguousFaces(inside, bc);
    t[1].push_back(since(t0));
    t0 = Clock::now();
    ct::CellSheets sheets = ct::findCellSheets(bc.cells, uint32_t(bc.count), inside.grid());
    float* v = ct::fitCellVertices(solid, bc.cells, uint32_t(bc.count), inside.grid(), s, true, &sheets);
    ct::separateCoincidentVertices(v, uint32_t(bc.count) + sheets.extra, bc.cells, uint32_t(bc.count), sheets,
                                   inside.grid(), solid, s);
    t[2].push_back(since(t0));
    t0 = Clock::now();
    ct::Faces faces = ct::buildFaces(solid, bc.cells, uint32_t(bc.count), inside, s, v, true, 0xFFFFFFFFu, &sheets);
    sheets.release();
    t[3].push_back(since(t0));
    f.boundaryCells = (long long)bc.count;
    f.edgeVertices = faces.edgeCount;
    faces.release();
    torv::dev::deviceFree(v);
    torv::dev::deviceFree(bc.cells);
    inside.release();
}

Figures run(const MeshRecord& mesh, int res, int n, int reps, const char* outPath, bool stages) {
    Figures f;
    std::vector<double> ts, tc, stage[4];
    for (int i = 0; i < reps; ++i) {
        TORVcudaSolid solid{};
        BoundingBox box{0, 0, 0, 0, 0, 0};
        auto t0 = Clock::now();
        {
            QuietStdout quiet;
            TORVSampling(&mesh, &solid, &box, res);
        }
        ts.push_back(since(t0));
        f.gridWidth = solid.gridWidth;
        torv::dev::resetDevicePeak();
        const size_t base = torv::dev::deviceBytesInUse();
        MeshRecord out{};
        t0 = Clock::now();
        TORVContouring(&solid, &out, n, 1);
        tc.push_back(since(t0));
        f.devicePeak = std::max(f.devicePeak, torv::dev::devicePeakBytes() - base);
        f.triangles = out.faceNum;
        if (outPath && i == 0) ExportSTLFile(outPath, &out);
        free(out.faceTable);
        free(out.vertexTable);
        free(out.faceNormalTable);
        if (stages) stageSplit(solid, n, f, stage);
        FreeTORV(&solid);
    }
    f.sampling = median(ts);
    f.contouring = median(tc);
    f.nodes = median(stage[0]);
    f.cells = median(stage[1]);
    f.vertices = median(stage[2]);
    f.faces = median(stage[3]);
    if (stages) f.assembly = std::max(0.0, f.contouring - f.nodes - f.cells - f.vertices - f.faces);
    return f;
}

bool load(const std::string& path, MeshRecord& m) {
    QuietStdout quiet;
    return ImportSTLFile(path.c_str(), &m) != 0;
}

int distance(const std::string& inputPath, const std::string& outputPath, int res) {
#ifdef TORV_HAVE_TEST_COMMON
    MeshRecord a{}, b{};
    if (!load(inputPath, a) || !load(outputPath, b)) {
        fprintf(stderr, "cannot read the meshes\n");
        return 1;
    }
    TORVcudaSolid solid{};
    BoundingBox box{0, 0, 0, 0, 0, 0};
    {
        QuietStdout quiet;
        TORVSampling(&a, &solid, &box, res);  // for the ray spacing of the padded cube
    }
    const double g = solid.gridWidth;
    FreeTORV(&solid);
    const torvtest::Mesh in = torvtest::weld(torvtest::fromRecord(a)), out = torvtest::weld(torvtest::fromRecord(b));
    std::vector<double> d = torvtest::surfaceDistances(out, in, g), back = torvtest::surfaceDistances(in, out, g);
    d.insert(d.end(), back.begin(), back.end());
    printf("{\"input\": \"%s\", \"output\": \"%s\", \"res\": %d, \"ray_spacing\": %g, \"triangles\": %zu, "
           "\"closed\": %d, \"volume_ratio\": %.6f, \"p50\": %.4f, \"p99\": %.4f, \"max\": %.4f}\n",
           meshName(inputPath).c_str(), outputPath.c_str(), res, g, out.faces(), int(torvtest::isClosedAndOriented(out)),
           torvtest::signedVolume(out) / torvtest::signedVolume(in), torvtest::percentile(d, 0.5) / g,
           torvtest::percentile(d, 0.99) / g, torvtest::percentile(d, 1.0) / g);
    return 0;
#else
    (void)inputPath, (void)outputPath, (void)res;
    fprintf(stderr, "built without the test fixtures (mesh distances)\n");
    return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 3;
    const char* outPrefix = nullptr;
    std::vector<std::string> args;
    bool distanceMode = false, stages = true;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--out") && i + 1 < argc)
            outPrefix = argv[++i];
        else if (!strcmp(argv[i], "--no-stages"))
            stages = false;
        else if (!strcmp(argv[i], "--distance"))
            distanceMode = true;
        else
            args.push_back(argv[i]);
    }
    if (distanceMode) {
        if (args.size() != 3) {
            fprintf(stderr, "usage: %s --distance INPUT.stl OUTPUT.stl RES\n", argv[0]);
            return 2;
        }
        return distance(args[0], args[1], atoi(args[2].c_str()));
    }

    const bool single = args.size() == 2 || args.size() == 3;
    std::vector<std::string> meshes;
    std::vector<int> resolutions;
    if (single) {
        meshes.push_back(args[0]);
        resolutions.push_back(atoi(args[1].c_str()));
    } else if (args.empty()) {
        meshes = sharedMeshes();
        resolutions = {256, 512, 1024};
        printf("%-9s %5s %5s %8s %8s | %7s %7s %7s %7s %7s | %9s %9s %8s %8s\n", "mesh", "res", "n", "sample_s",
               "contour_s", "nodes", "cells", "verts", "faces", "host", "bnd_cells", "triangles", "dev_MB", "rss_MB");
    } else {
        fprintf(stderr, "usage: %s [--reps N] [--out PREFIX] [MESH.stl RES [N]] | --distance IN.stl OUT.stl RES\n",
                argv[0]);
        return 2;
    }
    for (const std::string& path : meshes) {
        MeshRecord mesh{};
        if (!load(path, mesh)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        for (int res : resolutions) {
            std::vector<int> ns;
            if (single)
                ns.push_back(args.size() == 3 ? atoi(args[2].c_str()) : res);
            else
                ns = {res, res / 2};
            for (int n : ns) {
                std::string out = outPrefix ? std::string(outPrefix) + "_roundtrip.stl" : std::string();
                const Figures f = run(mesh, res, n, reps, outPrefix ? out.c_str() : nullptr, stages);
                const std::string name = meshName(path);
                if (single)
                    printf("{\"mesh\": \"%s\", \"faces\": %d, \"res\": %d, \"contourRes\": %d, \"ray_spacing\": %g, "
                           "\"sampling_s\": %.4f, \"contouring_s\": %.4f, \"roundtrip_s\": %.4f, \"nodes_s\": %.4f, "
                           "\"cells_s\": %.4f, \"vertices_s\": %.4f, \"faces_s\": %.4f, \"host_s\": %.4f, "
                           "\"boundary_cells\": %lld, \"edge_vertices\": %lld, \"out_tris\": %lld, "
                           "\"device_peak_MB\": %.1f, \"max_rss_MB\": %.1f}\n",
                           name.c_str(), mesh.faceNum, res, n, f.gridWidth, f.sampling, f.contouring,
                           f.sampling + f.contouring, f.nodes, f.cells, f.vertices, f.faces, f.assembly,
                           f.boundaryCells, f.edgeVertices, f.triangles, f.devicePeak / 1048576.0, maxRssMB());
                else
                    printf("%-9s %5d %5d %8.3f %8.3f | %7.3f %7.3f %7.3f %7.3f %7.3f | %9lld %9lld %8.1f %8.1f\n",
                           name.c_str(), res, n, f.sampling, f.contouring, f.nodes, f.cells, f.vertices, f.faces,
                           f.assembly, f.boundaryCells, f.triangles, f.devicePeak / 1048576.0, maxRssMB());
                fflush(stdout);
            }
        }
        free(mesh.faceTable);
        free(mesh.vertexTable);
        free(mesh.faceNormalTable);
    }
    return 0;
}
