// Times the OpenGL sampling path on real meshes, with the split between
// drawing and collection.
//
//   bench_sampling_gl [--reps N] [--no-split]               every shared mesh at res 256, 512, 1024
//   bench_sampling_gl [--reps N] [--no-split] MESH.stl RES  one mesh, one JSON line (side-by-side runs)
//
// A headless context is opened first, so TORVSampling draws. Reported: the
// median wall time of the call, samples per second, the peak of device memory
// during the call, the process's peak resident set (the drawing buffers of a
// software rasteriser live there), and from one further instrumented call the
// seconds spent on setup, drawing (each pass finished) and collection, and the
// number of passes drawn.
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

#include "device/device.h"
#include "glcontext.h"
#include "sampling/sampling_box.h"
#include "sampling/sampling_gl.h"
#include "torv/torv.h"
#include "common/bench_support.h"

namespace {

using namespace torvbench;

struct Result {
    double seconds = 0;  // median wall time of TORVSampling
    long long samples = 0;
    size_t devicePeak = 0;
    int ok = 0;
    torv::GLPathTimes split;
};

Result run(const MeshRecord& mesh, int res, int reps, bool split) {
    Result r;
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        TORVcudaSolid solid{};
        BoundingBox box{0, 0, 0, 0, 0, 0};
        torv::dev::resetDevicePeak();
        const size_t base = torv::dev::deviceBytesInUse();
        const auto t0 = std::chrono::steady_clock::now();
        {
            QuietStdout quiet;
            r.ok = TORVSampling(&mesh, &solid, &box, res);
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        r.devicePeak = std::max(r.devicePeak, torv::dev::devicePeakBytes() - base);
        r.samples = (long long)solid.sampleNum[0] + solid.sampleNum[1] + solid.sampleNum[2];
        FreeTORV(&solid);
    }
    std::sort(times.begin(), times.end());
    r.seconds = times[times.size() / 2];
    if (!split) return r;

    // The split, from one call of the drawing path with its clocks on (each
    // pass is finished before its time is taken, which costs a little).
    TORVcudaSolid solid{};
    BoundingBox box{0, 0, 0, 0, 0, 0};
    torv::paddedCube(&mesh, &box, res);
    mallocTORV(&solid, res);
    torv::applyGridRule(box, res, &solid);
    {
        QuietStdout quiet;
        torv::samplingThroughOpenGL(&mesh, &solid, box, &r.split);
    }
    FreeTORV(&solid);
    return r;
}

void report(const std::string& name, const MeshRecord& mesh, int res, const Result& r, bool json) {
    const double rate = r.seconds > 0 ? r.samples / r.seconds : 0;
    const torv::GLPathTimes& s = r.split;
    if (json)
        printf("{\"mesh\": \"%s\", \"path\": \"opengl\", \"faces\": %d, \"res\": %d, \"ok\": %d, \"sampling_s\": %.4f, "
               "\"samples\": %lld, \"samples_per_s\": %.4g, \"device_peak_MB\": %.1f, \"max_rss_MB\": %.1f, "
               "\"setup_s\": %.4f, \"drawing_s\": %.4f, \"collection_s\": %.4f, \"drawings\": %d}\n",
               name.c_str(), mesh.faceNum, res, r.ok, r.seconds, r.samples, rate, r.devicePeak / 1048576.0,
               maxRssMB(), s.setup, s.drawing, s.collection, s.drawings);
    else
        printf("%-10s %6d %5d %9.4f %10lld %10.4g %8.1f %8.1f %8.4f %9.4f %9.4f %5d\n", name.c_str(), mesh.faceNum, res,
               r.seconds, r.samples, rate, r.devicePeak / 1048576.0, maxRssMB(), s.setup, s.drawing, s.collection,
               s.drawings);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 3;
    bool split = true;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--no-split"))
            split = false;
        else
            args.push_back(argv[i]);
    }
    if (!(args.empty() || args.size() == 2)) {
        fprintf(stderr, "usage: %s [--reps N] [--no-split] [MESH.stl RES]\n", argv[0]);
        return 2;
    }
    char error[512];
    if (!torvglOpen(error, sizeof error)) {
        fprintf(stderr, "no OpenGL context: %s\n", error);
        return 1;
    }

    std::vector<std::string> meshes;
    std::vector<int> resolutions;
    const bool single = args.size() == 2;
    if (single) {
        meshes.push_back(args[0]);
        resolutions.push_back(atoi(args[1].c_str()));
    } else {
        meshes = sharedMeshes();
        resolutions = {256, 512, 1024};
        printf("%-10s %6s %5s %9s %10s %10s %8s %8s %8s %9s %9s %5s\n", "mesh", "faces", "res", "wall_s", "samples",
               "samples/s", "dev_MB", "rss_MB", "setup_s", "drawing_s", "collect_s", "draws");
    }
    int status = 0;
    for (const std::string& path : meshes) {
        MeshRecord mesh{};
        int ok;
        {
            QuietStdout quiet;
            ok = ImportSTLFile(path.c_str(), &mesh);
        }
        if (!ok) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            status = 1;
            continue;
        }
        for (int res : resolutions) report(meshName(path), mesh, res, run(mesh, res, reps, split), single);
        free(mesh.faceTable);
        free(mesh.vertexTable);
        free(mesh.faceNormalTable);
    }
    torvglClose();
    return status;
}
