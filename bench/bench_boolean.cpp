// Times the Boolean of two meshes to a mesh, stage by stage: sampling both
// meshes on the common cube, the ray-by-ray core, contouring the result.
// The stages are the steps of TORVBoolean2 followed by TORVContouring.
//
//   bench_boolean [--reps N]                      the table: mesh pairs x res 256, 512, 1024 x union, difference
//   bench_boolean [--reps N] [--confine 0|1] [--out PREFIX] A.stl B.stl RES OP
//                                                 one job, one JSON line (OP 0 union .. 3 B minus A)
//   bench_boolean --shifted IN.stl OUT.stl DX DY DZ   writes a translated copy (the offset pairs)
//   bench_boolean --volume FILE.stl               signed volume of a mesh file
//
// Reported per stage: the median wall time over the repetitions (default 1;
// for side-by-side figures repeat whole processes instead); the peak of device
// memory over the job; triangles and volume of the result mesh. Contouring
// uses contourRes = res and confineToCells 1 (--confine 0 to change).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boolean/boolean.h"
#include "device/device.h"
#include "torv/torv.h"
#include "common/bench_support.h"

namespace {

using namespace torvbench;

int gConfine = 1;  // confineToCells of the contouring

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double signedVolume(const MeshRecord& m) {
    double v = 0;
    for (int f = 0; f < m.faceNum; ++f) {
        const float* a = m.vertexTable + 3 * m.faceTable[3 * f];
        const float* b = m.vertexTable + 3 * m.faceTable[3 * f + 1];
        const float* c = m.vertexTable + 3 * m.faceTable[3 * f + 2];
        v += double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
             double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
             double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0]);
    }
    return v / 6;
}

bool load(const std::string& path, MeshRecord& m) {
    m = MeshRecord{};
    QuietStdout quiet;
    return ImportSTLFile(path.c_str(), &m) > 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double sample = 0, core = 0, contour = 0, total = 0;
    long long samples = 0;
    int tris = 0;
    double volume = 0;
    size_t devicePeak = 0;
};

Figures job(const MeshRecord& a, const MeshRecord& b, int res, short op, int reps, const char* outPrefix) {
    std::vector<double> ts, tc, tm, tt;
    Figures f;
    for (int rep = 0; rep < reps; ++rep) {
        torv::dev::resetDevicePeak();
        const size_t base = torv::dev::deviceBytesInUse();
        TORVcudaSolid R{}, T{};
        MeshRecord out{};
        double t0, t1, t2, t3;
        {
            QuietStdout quiet;
            t0 = seconds();
            BoundingBox box = torv::CommonSamplingBox(a, b, res);
            const bool swap = op == 3;
            TORVSampling(swap ? &b : &a, &R, &box, res);
            TORVSampling(swap ? &a : &b, &T, &box, res);
            t1 = seconds();
            R.BooleanOperation(T, swap ? short(2) : op);
            FreeTORV(&T);
            t2 = seconds();
            TORVContouring(&R, &out, res, gConfine);
            t3 = seconds();
        }
        ts.push_back(t1 - t0);
        tc.push_back(t2 - t1);
        tm.push_back(t3 - t2);
        tt.push_back(t3 - t0);
        f.devicePeak = std::max(f.devicePeak, torv::dev::devicePeakBytes() - base);
        f.samples = (long long)R.sampleNum[0] + R.sampleNum[1] + R.sampleNum[2];
        f.tris = out.faceNum;
        f.volume = signedVolume(out);
        if (outPrefix && rep == 0) {
            QuietStdout quiet;
            ExportSTLFile((std::string(outPrefix) + ".stl").c_str(), &out);
        }
        FreeTORV(&R);
        freeMesh(out);
    }
    f.sample = median(ts);
    f.core = median(tc);
    f.contour = median(tm);
    f.total = median(tt);
    return f;
}

const char* kOpNames[] = {"union", "intersection", "a_minus_b", "b_minus_a"};

void printJson(const std::string& a, const std::string& b, int res, short op, const Figures& f) {
    const double g = 2.0 * (0.55 + 2.0 / (res - 1)) / res;  // spacing for a unit largest extent
    printf("{\"a\": \"%s\", \"b\": \"%s\", \"res\": %d, \"op\": \"%s\", \"spacing_unit_ext\": %.6g, "
           "\"sample_both_s\": %.4f, \"core_s\": %.4f, \"contour_s\": %.4f, \"total_s\": %.4f, "
           "\"samples\": %lld, \"tris\": %d, \"volume\": %.6f, \"device_peak_MB\": %.1f, \"rss_MB\": %.1f}\n",
           a.c_str(), b.c_str(), res, kOpNames[op], g, f.sample, f.core, f.contour, f.total, f.samples, f.tris,
           f.volume, f.devicePeak / 1048576.0, maxRssMB());
    fflush(stdout);
}

std::string baseName(const std::string& p) {
    const size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

int shifted(const char* in, const char* out, float dx, float dy, float dz) {
    MeshRecord m;
    if (!load(in, m)) {
        fprintf(stderr, "cannot read %s\n", in);
        return 1;
    }
    Translation(&m, dx, dy, dz);
    int ok;
    {
        QuietStdout quiet;
        ok = ExportSTLFile(out, &m);
    }
    freeMesh(m);
    return ok > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 1;
    const char* outPrefix = nullptr;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--confine") && i + 1 < argc)
            gConfine = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--out") && i + 1 < argc)
            outPrefix = argv[++i];
        else
            args.push_back(argv[i]);
    }
    if (args.size() == 6 && args[0] == "--shifted")
        return shifted(args[1].c_str(), args[2].c_str(), float(atof(args[3].c_str())), float(atof(args[4].c_str())),
                       float(atof(args[5].c_str())));
    if (args.size() == 2 && args[0] == "--volume") {
        MeshRecord m;
        if (!load(args[1], m)) return 1;
        printf("{\"file\": \"%s\", \"tris\": %d, \"volume\": %.6f}\n", args[1].c_str(), m.faceNum, signedVolume(m));
        freeMesh(m);
        return 0;
    }
    if (args.size() == 4) {
        MeshRecord a, b;
        const int res = atoi(args[2].c_str());
        const int op = atoi(args[3].c_str());
        if (!load(args[0], a) || !load(args[1], b) || res < 2 || op < 0 || op > 3) {
            fprintf(stderr, "usage: bench_boolean [--reps N] [--out PREFIX] A.stl B.stl RES OP\n");
            return 2;
        }
        printJson(baseName(args[0]), baseName(args[1]), res, short(op), job(a, b, res, short(op), reps, outPrefix));
        freeMesh(a);
        freeMesh(b);
        return 0;
    }
    if (!args.empty()) {
        fprintf(stderr, "usage: see the head of bench_boolean.cpp\n");
        return 2;
    }
    // The table. Offset copies are shifted along short axes so that the
    // largest extent of the pair, and with it the ray spacing, stays that of
    // one mesh; the different pairs share their largest extent as well.
    const std::string dir = TORV_MESH_DIR;
    struct Pair {
        const char *a, *b;
        float dx, dy, dz;
    };
    const Pair pairs[] = {{"knot1", "knot1", 0, 0, 0.2f},
                          {"bull", "bull", 0, 0.15f, 0.15f},
                          {"bull", "cow", 0, 0, 0},
                          {"homer", "knot1", 0, 0, 0}};
    for (const Pair& p : pairs) {
        MeshRecord a, b;
        if (!load(dir + "/" + p.a + ".stl", a) || !load(dir + "/" + p.b + ".stl", b)) {
            fprintf(stderr, "shared meshes not found in %s\n", dir.c_str());
            return 1;
        }
        Translation(&b, p.dx, p.dy, p.dz);
        std::string bName = p.b;
        if (p.dx != 0 || p.dy != 0 || p.dz != 0) bName += "_shifted";
        for (int res : {256, 512, 1024})
            for (short op : {short(0), short(2)}) printJson(p.a, bName, res, op, job(a, b, res, op, reps, nullptr));
        freeMesh(a);
        freeMesh(b);
    }
    return 0;
}
