// Times TORVSampling on real meshes.
//
//   bench_sampling [--gl] [--reps N]              every shared mesh at res 256, 512, 1024, 2048
//   bench_sampling [--gl] [--reps N] MESH.stl RES one mesh, one JSON line (for side-by-side runs)
//   --holes N   first cuts N holes into each mesh (the faces within 3 % of its size of
//               N of its vertices), so that the open-mesh path is timed
//   --exact-winding  suspect rays decided by the winding number summed over every
//               face (no tree): slow, the reference for the volume
//
// Without --gl no OpenGL context is current, so the CPU backend samples
// natively; --gl opens a headless context first and samples through OpenGL.
// Reported: the median wall time of the call, samples per second, the peak of
// device memory during the call and the process's peak resident set.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "sampling/winding_number.h"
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
    double volume = 0;
    TORVSamplingReport report{};
};

// Volume inside the solid: every ray's stretches from an entering to the next
// leaving crossing, times the ray's cross-section, averaged over the directions.
double solidVolume(const TORVcudaSolid& s) {
    const size_t n = size_t(s.res) * size_t(s.res);
    double sum = 0;
    for (int d = 0; d < 3; ++d) {
        if (s.sampleNum[d] <= 0) continue;
        std::vector<uint32_t> index(n + 1);
        std::vector<float> depth(size_t(s.sampleNum[d]));
        torv::dev::copyDeviceToHost(index.data(), s.indexArray[d], (n + 1) * sizeof(uint32_t));
        torv::dev::copyDeviceToHost(depth.data(), s.sampleDepthArray[d], depth.size() * sizeof(float));
        double length = 0;
        for (size_t k = 0; k < n; ++k)
            for (uint32_t j = index[k]; j + 1 < index[k + 1]; j += 2) length += std::fabs(depth[j + 1]) - std::fabs(depth[j]);
        sum += length;
    }
    return sum * double(s.gridWidth) * s.gridWidth / 3.0;
}

// Removes the faces with a corner within `radius` of any of `holes` vertices spread over the table.
void cutHoles(MeshRecord& mesh, int holes) {
    if (holes <= 0 || mesh.faceNum == 0) return;
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (int v = 0; v < mesh.vertexNum; ++v)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], mesh.vertexTable[3 * v + a]);
            hi[a] = std::max(hi[a], mesh.vertexTable[3 * v + a]);
        }
    const float size = std::max(hi[0] - lo[0], std::max(hi[1] - lo[1], hi[2] - lo[2]));
    const float r2 = (0.03f * size) * (0.03f * size);
    std::vector<const float*> centres;
    for (int h = 0; h < holes; ++h) centres.push_back(mesh.vertexTable + 3 * size_t((long(mesh.vertexNum) * h) / holes));
    int kept = 0;
    for (int f = 0; f < mesh.faceNum; ++f) {
        bool cut = false;
        for (int k = 0; k < 3 && !cut; ++k) {
            const float* p = mesh.vertexTable + 3 * size_t(mesh.faceTable[3 * f + k]);
            for (const float* c : centres) {
                const float dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
                if (dx * dx + dy * dy + dz * dz < r2) cut = true;
            }
        }
        if (cut) continue;
        for (int k = 0; k < 3; ++k) mesh.faceTable[3 * kept + k] = mesh.faceTable[3 * f + k];
        ++kept;
    }
    mesh.faceNum = kept;
}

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
        TORVGetSamplingReport(&r.report);
        // Once, after the last timed call: reading the solid back reshapes the heap the calls reuse.
        if (ok && i == reps - 1) r.volume = solidVolume(solid);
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
               "\"samples\": %lld, \"samples_per_s\": %.4g, \"device_peak_MB\": %.1f, \"max_rss_MB\": %.1f, "
               "\"dropped\": %lld, \"suspect_rays\": %lld, \"by_winding_number\": %lld, \"closing\": %lld, "
               "\"flipped\": %d, \"empty_shells\": %d, \"volume\": %.9g}\n",
               name, gl ? "opengl" : "native", mesh.faceNum, res, r.ok, r.seconds, r.samples, rate,
               r.devicePeak / 1048576.0, maxRssMB(), r.report.internalCrossingsDropped, r.report.suspectRays,
               r.report.windingNumberRays, r.report.closingCrossings, r.report.invertedShellsFlipped,
               r.report.emptyShells, r.volume);
    else
        printf("%-12s %-7s %7d %5d %10.4f %12lld %12.4g %10.1f %10.1f\n", name, gl ? "opengl" : "native", mesh.faceNum,
               res, r.seconds, r.samples, rate, r.devicePeak / 1048576.0, maxRssMB());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool gl = false;
    int reps = 3, holes = 0;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--gl"))
            gl = true;
        else if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--exact-winding"))
            torv::WindingTree::setExactForTesting(true);
        else if (!strcmp(argv[i], "--holes") && i + 1 < argc)
            holes = std::max(0, atoi(argv[++i]));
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
        fprintf(stderr, "usage: %s [--gl] [--reps N] [--holes N] [--exact-winding] [MESH.stl RES]\n", argv[0]);
        return 2;
    }

    for (const std::string& path : meshes) {
        MeshRecord mesh{};
        if (!ImportSTLFile(path.c_str(), &mesh)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        cutHoles(mesh, holes);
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
