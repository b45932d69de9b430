// Times TORVSampling on real meshes.
//
//   bench_sampling [--gl] [--reps N]              every shared mesh at res 256, 512, 1024, 2048
//   bench_sampling [--gl] [--reps N] MESH.stl RES one mesh, one JSON line (for side-by-side runs)
//
// Without --gl no OpenGL context is current, so the CPU backend samples
// natively; --gl opens a headless context first and samples through OpenGL.
// Reported: the median wall time of the call, samples per second, the peak of
// device memory during the call and the process's peak resident set.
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
#include "torv/torv.h"
#include "common/bench_support.h"
#ifdef TORV_HAVE_GLCONTEXT
#include "glcontext.h"
#endif

namespace {

using namespace torvbench;

struct Result {
    double seconds = 0;  // median
    long long samples = 0;
    size_t devicePeak = 0;
    int ok = 0;
};

Result run(const MeshRecord& mesh, int res, int reps) {
    Result r;
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        TORVcudaSolid solid{};
        BoundingBox box{0, 0, 0, 0, 0, 0};
        torv::dev::resetDevicePeak();
        const size_t base = torv::dev::deviceBytesInUse();
        int ok;
        const auto t0 = std::chrono::steady_clock::now();
        {
            QuietStdout quiet;
            ok = TORVSampling(&mesh, &solid, &box, res);
        }
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
        r.devicePeak = std::max(r.devicePeak, torv::dev::devicePeakBytes() - base);
        r.samples = (long long)solid.sampleNum[0] + solid.sampleNum[1] + solid.sampleNum[2];
        r.ok = ok;
        FreeTORV(&solid);
    }
    std::sort(times.begin(), times.end());
    r.seconds = times[times.size() / 2];
    return r;
}

void report(const char* name, const MeshRecord& mesh, int res, const Result& r, bool json, bool gl) {
    const double rate = r.seconds > 0 ? r.samples / r.seconds : 0;
    if (json)
        printf("{\"mesh\": \"%s\", \"path\": \"%s\", \"faces\": %d, \"res\": %d, \"ok\": %d, \"sampling_s\": %.4f, "
               "\"samples\": %lld, \"samples_per_s\": %.4g, \"device_peak_MB\": %.1f, \"max_rss_MB\": %.1f}\n",
               name, gl ? "opengl" : "native", mesh.faceNum, res, r.ok, r.seconds, r.samples, rate,
               r.devicePeak / 1048576.0, maxRssMB());
    else
        printf("%-12s %-7s %7d %5d %10.4f %12lld %12.4g %10.1f %10.1f\n", name, gl ? "opengl" : "native", mesh.faceNum,
               res, r.seconds, r.samples, rate, r.devicePeak / 1048576.0, maxRssMB());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool gl = false;
    int reps = 3;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--gl"))
            gl = true;
        else if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::max(1, atoi(argv[++i]));
        else
            args.push_back(argv[i]);
    }
    if (gl) {
#ifdef TORV_HAVE_GLCONTEXT
        char error[256];
        if (!torvglOpen(error, sizeof error)) {
            fprintf(stderr, "no OpenGL context: %s\n", error);
            return 1;
        }
#else
        fprintf(stderr, "built without the headless context tool\n");
        return 1;
#endif
    }

    std::vector<std::string> meshes;
    std::vector<int> resolutions;
    const bool single = args.size() == 2;
    if (single) {
        meshes.push_back(args[0]);
        resolutions.push_back(atoi(args[1].c_str()));
    } else if (args.empty()) {
        meshes = sharedMeshes();
        resolutions = {256, 512, 1024, 2048};
        printf("%-12s %-7s %7s %5s %10s %12s %12s %10s %10s\n", "mesh", "path", "faces", "res", "wall_s", "samples",
               "samples/s", "dev_MB", "rss_MB");
    } else {
        fprintf(stderr, "usage: %s [--gl] [--reps N] [MESH.stl RES]\n", argv[0]);
        return 2;
    }

    for (const std::string& path : meshes) {
        MeshRecord mesh{};
        if (!ImportSTLFile(path.c_str(), &mesh)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        for (int res : resolutions) report(meshName(path).c_str(), mesh, res, run(mesh, res, reps), single, gl);
        free(mesh.faceTable);
        free(mesh.vertexTable);
        free(mesh.faceNormalTable);
    }
#ifdef TORV_HAVE_GLCONTEXT
    if (gl) torvglClose();
#endif
    return 0;
}
