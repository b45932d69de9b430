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

namespace {

using namespace torvbench;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- unsigned distance from points to a triangle mesh (uniform grid of faces) ----

struct Vec {
    double x, y, z;
};
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Closest point on triangle abc to p (Ericson's region tests).
double pointTriangleDistance(Vec p, Vec a, Vec b, Vec c) {
    const Vec ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    Vec q;
    if (d1 <= 0 && d2 <= 0) {
        q = a;
    } else {
        const Vec bp = p - b;
        const double d3 = dot(ab, bp), d4 = dot(ac, bp);
        const Vec cp = p - c;
        const double d5 = dot(ab, cp), d6 = dot(ac, cp);
        const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
        if (d3 >= 0 && d4 <= d3)
            q = b;
        else if (vc <= 0 && d1 >= 0 && d3 <= 0)
            q = a + (d1 / (d1 - d3)) * ab;
        else if (d6 >= 0 && d5 <= d6)
            q = c;
        else if (vb <= 0 && d2 >= 0 && d6 <= 0)
            q = a + (d2 / (d2 - d6)) * ac;
        else if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
            q = b + ((d4 - d3) / ((d4 - d3) + (d5 - d6))) * (c - b);
        else {
            const double den = 1.0 / (va + vb + vc);
            q = a + (vb * den) * ab + (vc * den) * ac;
        }
    }
    const Vec d = p - q;
    return std::sqrt(dot(d, d));
}

struct FaceGrid {
    const MeshRecord* mesh;
    double lo[3], cell;
    int n;
    std::vector<std::vector<int>> cells;

    FaceGrid(const MeshRecord& m, double spacing) : mesh(&m) {
        double hi[3];
        for (int a = 0; a < 3; ++a) lo[a] = 1e30, hi[a] = -1e30;
        for (int i = 0; i < m.vertexNum; ++i)
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], double(m.vertexTable[3 * i + a])),
                                        hi[a] = std::max(hi[a], double(m.vertexTable[3 * i + a]));
        double ext = 0;
        for (int a = 0; a < 3; ++a) ext = std::max(ext, hi[a] - lo[a]);
        cell = std::max(spacing, ext / 64);
        n = int(ext / cell) + 1;
        cells.resize(size_t(n) * n * n);
        for (int f = 0; f < m.faceNum; ++f) {
            int b0[3], b1[3];
            for (int a = 0; a < 3; ++a) {
                double mn = 1e30, mx = -1e30;
                for (int k = 0; k < 3; ++k) {
                    const double v = m.vertexTable[3 * m.faceTable[3 * f + k] + a];
                    mn = std::min(mn, v), mx = std::max(mx, v);
                }
                b0[a] = clampCell((mn - lo[a]) / cell), b1[a] = clampCell((mx - lo[a]) / cell);
            }
            for (int z = b0[2]; z <= b1[2]; ++z)
                for (int y = b0[1]; y <= b1[1]; ++y)
                    for (int x = b0[0]; x <= b1[0]; ++x) cells[(size_t(z) * n + y) * n + x].push_back(f);
        }
    }
    int clampCell(double v) const { return std::max(0, std::min(n - 1, int(std::floor(v)))); }
    Vec vertex(unsigned i) const {
        return {mesh->vertexTable[3 * i], mesh->vertexTable[3 * i + 1], mesh->vertexTable[3 * i + 2]};
    }
    // Shells of cells around p until the best distance cannot improve.
    double distance(Vec p) const {
        const int c[3] = {clampCell((p.x - lo[0]) / cell), clampCell((p.y - lo[1]) / cell),
                          clampCell((p.z - lo[2]) / cell)};
        double best = 1e30;
        for (int ring = 0; ring < n; ++ring) {
            if (best < (ring - 1) * cell) break;
            for (int z = c[2] - ring; z <= c[2] + ring; ++z)
                for (int y = c[1] - ring; y <= c[1] + ring; ++y)
                    for (int x = c[0] - ring; x <= c[0] + ring; ++x) {
                        if (std::max({std::abs(x - c[0]), std::abs(y - c[1]), std::abs(z - c[2])}) != ring) continue;
                        if (x < 0 || y < 0 || z < 0 || x >= n || y >= n || z >= n) continue;
                        for (int f : cells[(size_t(z) * n + y) * n + x]) {
                            const unsigned* t = mesh->faceTable + 3 * f;
                            best = std::min(best, pointTriangleDistance(p, vertex(t[0]), vertex(t[1]), vertex(t[2])));
                        }
                    }
        }
        return best;
    }
};

struct ErrorFigures {
    double mean = 0, p99 = 0, max = 0;
    size_t points = 0;
};

// |distance(vertex, input) - r| / w over the contoured mesh's vertices.
ErrorFigures distanceError(const MeshRecord& input, const MeshRecord& offsetMesh, double r, double w) {
    FaceGrid grid(input, std::max(r, 4 * w));
    const int n = offsetMesh.vertexNum;
    std::vector<double> err(static_cast<size_t>(n));
#pragma omp parallel for schedule(dynamic, 256)
    for (int i = 0; i < n; ++i) {
        const Vec p{offsetMesh.vertexTable[3 * i], offsetMesh.vertexTable[3 * i + 1], offsetMesh.vertexTable[3 * i + 2]};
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
