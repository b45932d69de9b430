// Times TORVOffsetting on the shared meshes, and the whole offsetting job.
//
//   bench_offset [--reps N] [--res R] [--cells C] [MESH.stl ...]
//                                                  every shared mesh at res 256 and 512 by +3, +10 and -3 ray
//                                                  spacings: seconds per pass (summed over directions, then per
//                                                  direction), rest of the call (boundary distance, enlargement,
//                                                  Boolean), samples in and out, peak device memory, and the
//                                                  contoured surface's distance error (mean, 99th percentile)
//   bench_offset --job MESH.stl RES CELLS [OUT]    sampling + offset + contouring, one JSON line (side-by-side
//                                                  runs against another pipeline); OUT.stl gets the mesh
//
// Sampling is native (no OpenGL context is current). The distance error is
// measured from the contoured offset surface's vertices to the input mesh,
// minus |offset|, in ray spacings.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "offset/offset_call.h"
#include "torv/torv.h"
#include "common/bench_support.h"
#include "common/mesh_distance.h"

namespace {

using namespace torvbench;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct ErrorFigures {
    double mean = 0, p99 = 0, max = 0;
    size_t points = 0;
};

// |distance(vertex, input) - r| / w over the contoured mesh's vertices.
ErrorFigures distanceError(const MeshRecord& input, const MeshRecord& offsetMesh, double r, double w) {
    FaceGrid grid(input, std::max(r, 4 * w), 64);
    const int n = offsetMesh.vertexNum;
    std::vector<double> err(static_cast<size_t>(n));
#pragma omp parallel for schedule(dynamic, 256)
    for (int i = 0; i < n; ++i) {
        const V3 p{offsetMesh.vertexTable[3 * i], offsetMesh.vertexTable[3 * i + 1], offsetMesh.vertexTable[3 * i + 2]};
        err[size_t(i)] = std::fabs(grid.distance(p) - r) / w;
    }
    ErrorFigures f;
    f.points = err.size();
    if (err.empty()) return f;
    double s = 0;
    for (double e : err) s += e;
    f.mean = s / err.size();
    std::sort(err.begin(), err.end());
    f.p99 = err[std::min(err.size() - 1, size_t(0.99 * err.size()))];
    f.max = err.back();
    return f;
}

// ---- the table ---------------------------------------------------------------

const char* kPassNames[5] = {"in-ray", "parallel", "perp-1", "perp-2", "collect"};

void table(const std::vector<std::string>& meshes, int reps, const std::vector<int>& resolutions,
           const std::vector<float>& offsets) {
    printf("%-8s %4s %5s %8s %8s %8s %8s %8s %8s %7s %11s %11s %8s %8s %6s %6s %6s\n", "mesh", "res", "cells",
           "in-ray_s", "par_s", "perp1_s", "perp2_s", "coll_s", "rest_s", "call_s", "samples_in", "samples_out",
           "dev_MB", "rss_MB", "err_mn", "err_99", "redo");
    for (const std::string& path : meshes) {
        MeshRecord mesh{};
        if (!ImportSTLFile(path.c_str(), &mesh)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            continue;
        }
        for (int res : resolutions)
            for (float cells : offsets) {
                std::vector<double> calls;
                torv::offset::OffsetStats best;
                double bestCall = 1e30;
                long long in = 0, out = 0;
                size_t devPeak = 0;
                ErrorFigures err;
                for (int rep = 0; rep < reps; ++rep) {
                    TORVcudaSolid src{}, dst{};
                    BoundingBox box{0, 0, 0, 0, 0, 0};
                    {
                        QuietStdout q;
                        TORVSampling(&mesh, &src, &box, res);
                    }
                    const float w = src.gridWidth;
                    in = (long long)src.sampleNum[0] + src.sampleNum[1] + src.sampleNum[2];
                    torv::offset::OffsetStats st;
                    torv::dev::resetDevicePeak();
                    const size_t base = torv::dev::deviceBytesInUse();
                    const auto t0 = Clock::now();
                    torv::offset::offsetByRayTests(&src, &dst, cells * w, torv::offset::OffsetOptions{}, &st);
                    const double call = since(t0);
                    devPeak = std::max(devPeak, torv::dev::devicePeakBytes() - base);
                    out = (long long)dst.sampleNum[0] + dst.sampleNum[1] + dst.sampleNum[2];
                    if (call < bestCall) bestCall = call, best = st;
                    if (rep == 0) {
                        MeshRecord contour{};
                        {
                            QuietStdout q;
                            TORVContouring(&dst, &contour, dst.res, 0);
                        }
                        err = distanceError(mesh, contour, std::fabs(cells) * w, w);
                        freeMesh(contour);
                    }
                    FreeTORV(&dst);
                    FreeTORV(&src);
                }
                double pass[5] = {0, 0, 0, 0, 0};
                for (int d = 0; d < 3; ++d)
                    for (int p = 0; p < 5; ++p) pass[p] += best.seconds[d][p];
                const double shell = pass[0] + pass[1] + pass[2] + pass[3] + pass[4];
                printf("%-8s %4d %+5.0f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %7.3f %11lld %11lld %8.1f %8.1f %6.3f %6.3f "
                       "%6d\n",
                       meshName(path).c_str(), res, cells, pass[0], pass[1], pass[2], pass[3], pass[4],
                       std::max(0.0, bestCall - shell), bestCall, in, out,
                       devPeak / 1048576.0, maxRssMB(), err.mean, err.p99, best.redone);
                printf("         per direction (x, y, z):");
                for (int p = 0; p < 4; ++p)
                    printf(" %s %.3f/%.3f/%.3f", kPassNames[p], best.seconds[0][p], best.seconds[1][p],
                           best.seconds[2][p]);
                printf("\n");
                fflush(stdout);
            }
        freeMesh(mesh);
    }
}

// ---- the whole job -----------------------------------------------------------

int job(const std::string& path, int res, float cells, const char* out) {
    MeshRecord mesh{};
    if (!ImportSTLFile(path.c_str(), &mesh)) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    TORVcudaSolid src{}, dst{};
    BoundingBox box{0, 0, 0, 0, 0, 0};
    MeshRecord contour{};
    double ts, to, tc;
    bool ok;
    {
        QuietStdout q;
        auto t0 = Clock::now();
        TORVSampling(&mesh, &src, &box, res);
        ts = since(t0);
        t0 = Clock::now();
        ok = TORVOffsetting(&src, &dst, cells * src.gridWidth);
        to = since(t0);
        t0 = Clock::now();
        TORVContouring(&dst, &contour, dst.res, 0);
        tc = since(t0);
    }
    printf("{\"mesh\": \"%s\", \"res\": %d, \"offset_cells\": %g, \"ok\": %d, \"sampling_s\": %.4f, \"offset_s\": %.4f, "
           "\"contouring_s\": %.4f, \"total_s\": %.4f, \"triangles\": %d, \"max_rss_MB\": %.1f}\n",
           meshName(path).c_str(), res, cells, int(ok), ts, to, tc, ts + to + tc, contour.faceNum, maxRssMB());
    if (out) ExportSTLFile((std::string(out) + ".stl").c_str(), &contour);
    freeMesh(contour);
    FreeTORV(&dst);
    FreeTORV(&src);
    freeMesh(mesh);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 3;
    std::vector<std::string> args;
    std::vector<int> resolutions = {256, 512};
    std::vector<float> offsets = {3.0f, 10.0f, -3.0f};
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--res") && i + 1 < argc)
            resolutions = {atoi(argv[++i])};
        else if (!strcmp(argv[i], "--cells") && i + 1 < argc)
            offsets = {float(atof(argv[++i]))};
        else
            args.push_back(argv[i]);
    }
    if (!args.empty() && args[0] == "--job") {
        if (args.size() < 4) {
            fprintf(stderr, "usage: %s --job MESH.stl RES CELLS [OUT]\n", argv[0]);
            return 2;
        }
        return job(args[1], atoi(args[2].c_str()), float(atof(args[3].c_str())),
                   args.size() > 4 ? args[4].c_str() : nullptr);
    }
    std::vector<std::string> meshes;
    if (!args.empty()) {
        meshes = args;
    } else {
        meshes = sharedMeshes();
    }
    table(meshes, reps, resolutions, offsets);
    return 0;
}
