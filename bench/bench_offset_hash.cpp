// The offsetting calls side by side on the shared meshes.
//
//   bench_offset_hash [--res 256,512] [--cells 3,10,25] [--calls ray,hash,succ,succn,field] [--reps N]
//                     [--mesh NAME ...] [--no-accuracy] [--confine] [--peer PATH]
//   bench_offset_hash --once MESH.stl RES CELLS CALL [--no-accuracy] [--cold]
//                     one sampled, offset and contoured solid, for whole-process comparisons: one JSON
//                     line with the stage times, peak memory and the distance error (p99, max, signed mean).
//                     It is timed after an untimed round trip of the same mesh (sampling and
//                     contouring), as the peer times its offset after building and meshing the mesh's
//                     level set; --cold times the process's first job instead
//   bench_offset_hash --error MESH.stl RES CELLS OFFSET.stl
//                     the distance error of an offset mesh made by another program at our spacing
//   TORV_BENCH_DIAG=N with --once: where the N worst points of the contoured offset sit, and the
//                     samples, corner votes and input coverage around each (on standard error)
//   TORV_BENCH_STAGES=1 with --once: the offset's stage times (the phase columns below, on
//                     standard error)
//   TORV_BENCH_SAMPLES=1 with --once: the same error of the offset's samples themselves, before
//                     contouring (on standard error)
//
// Calls: ray = TORVOffsetting, hash = TORVOffsettingWithoutNormal (workload
// balanced), succ / succn = TORVSuccessiveOffsettingBySpatialHashing without /
// with normals; hash+est / succ+est: hash / succ followed by
// TORVEstimateNormals (its time counted in the collection column); field =
// TORVOffsettingByDistanceField (its own normals, no estimation; its phase
// columns stay 0, its time is the whole call). Each
// configuration grows and shrinks by CELLS ray spacings. --confine contours
// with vertices kept in their cells.
// Reported per run: wall time of the call (median of reps), its phases (hash
// calls: enlargement, own-ray and parallel passes, hash build, workload,
// hashing pass, collection, Boolean; successive calls sum their steps; the
// ray-test call its own-ray, parallel, perpendicular ("pass") and collection
// passes, the rest of its time being enlargement and Boolean; the field call
// its enlargement, the band's bricks ("hash"), each family's distances along
// its rays ("inray"), the passes across ("pass"), the nodes corrected by the
// source's discs and planes ("work") and the result's crossings ("coll")), peak
// device memory, the time to contour the result (at its own res), and the
// distance error of that contoured surface against the input mesh,
// |distance - r| in ray spacings (mean, 99th percentile). With --peer, the
// wide-band offset of the peer program at the same spacing runs reps times
// after each configuration in the same process run (the median is shown).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/device.h"
#include "contouring/contouring.h"
#include "offset/offset_call.h"
#include "offset_field/offset_field_call.h"
#include "offset_hash/offset_hash_call.h"
#include "torv/torv.h"
#include "common/bench_support.h"
#include "common/mesh_distance.h"

using namespace torv;

namespace {

using namespace torvbench;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The library's progress lines are kept out of the table.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t a = 0;
    while (a <= s.size()) {
        size_t b = s.find(',', a);
        if (b == std::string::npos) b = s.size();
        if (b > a) out.push_back(s.substr(a, b - a));
        a = b + 1;
    }
    return out;
}

struct Accuracy {
    double mean = -1, p99 = -1, max = -1;
    double signedMean = 0;  // mean of (distance - r) / w: below 0 when the offset falls short
    size_t points = 0;
};

// What an offset by cells is measured against: the whole mesh for a grown
// solid (a face inside the solid lies farther from an outside point than the
// boundary does), its boundary alone (boundaryOf) for a shrunk one.
struct MeasuredFaces {
    BoundarySurface boundary;
    MeshRecord shell;
    FaceGrid grid;
    MeasuredFaces(const MeshRecord& mesh, double w, double cells)
        : boundary(cells < 0 ? boundaryOf(mesh, w / 4) : BoundarySurface()),
          shell(cells < 0 ? boundary.view() : mesh),
          grid(shell, std::max(w * 4, 1e-9)) {}
    MeasuredFaces(const MeasuredFaces&) = delete;  // shell and grid point into boundary
    MeasuredFaces& operator=(const MeasuredFaces&) = delete;
};

// |distance to the input surface - r| of the points, in ray spacings w.
Accuracy accuracyOf(const std::vector<V3>& pts, const FaceGrid& grid, double r, double w) {
    std::vector<double> err(pts.size());
#pragma omp parallel for schedule(dynamic, 256)
    for (long i = 0; i < long(pts.size()); ++i) err[i] = (grid.distance(pts[i]) - r) / w;
    Accuracy a;
    a.points = err.size();
    if (err.empty()) return a;
    // TORV_BENCH_WORST=N lists the N points of largest error (signed), to find where they sit.
    if (const char* worst = getenv("TORV_BENCH_WORST")) {
        std::vector<size_t> order(err.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        const size_t n = std::min(order.size(), size_t(atoi(worst)));
        std::partial_sort(order.begin(), order.begin() + n, order.end(),
                          [&](size_t i, size_t j) { return std::fabs(err[i]) > std::fabs(err[j]); });
        for (size_t k = 0; k < n; ++k)
            fprintf(stderr, "worst %+.3f at %.4f %.4f %.4f\n", err[order[k]], pts[order[k]].x, pts[order[k]].y,
                    pts[order[k]].z);
    }
    double sum = 0, sumSigned = 0;
    for (double& e : err) sumSigned += e, e = std::fabs(e), sum += e;
    a.mean = sum / err.size();
    a.signedMean = sumSigned / err.size();
    std::sort(err.begin(), err.end());
    a.p99 = err[std::min(err.size() - 1, size_t(0.99 * err.size()))];
    a.max = err.back();
    return a;
}

// |distance to the input surface - r|, in ray spacings w, of the contoured
// offset surface: its vertices and face centroids (a subsample of them).
Accuracy accuracy(const MeshRecord& out, const FaceGrid& grid, double r, double w) {
    std::vector<V3> pts;
    const size_t total = size_t(out.vertexNum) + size_t(out.faceNum);
    const size_t stride = std::max<size_t>(1, total / 200000);
    for (size_t i = 0; i < size_t(out.vertexNum); i += stride)
        pts.push_back({out.vertexTable[3 * i], out.vertexTable[3 * i + 1], out.vertexTable[3 * i + 2]});
    for (size_t f = 0; f < size_t(out.faceNum); f += stride) {
        V3 c{0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const float* v = out.vertexTable + 3 * size_t(out.faceTable[3 * f + k]);
            c.x += v[0] / 3.0, c.y += v[1] / 3.0, c.z += v[2] / 3.0;
        }
        pts.push_back(c);
    }
    return accuracyOf(pts, grid, r, w);
}


// TORV_BENCH_DIAG=N: where the N worst points of the contoured offset sit and
// what lies near them, to tell a wrong offset sample from a contouring fault.
// Per point: its error, whether it is a vertex or a face centroid (then its
// corners' errors), its grid position and distance to the grid's faces, its
// foot on the input mesh; the offset's samples within 1.5 spacings (their own
// distance error, and the worst agreement of their normal with the true
// gradient at them); the input's samples nearest the foot (a foot far from
// every sample lies on a feature the sampling did not see).
struct SampleView {
    std::vector<unsigned> index[3];
    std::vector<float> nx[3], ny[3], depth[3];
    float origin[3], w;
    int res;
    explicit SampleView(const TORVcudaSolid& s) : w(s.gridWidth), res(s.res) {
        for (int d = 0; d < 3; ++d) {
            origin[d] = s.origin[d];
            index[d].resize(size_t(res) * res + 1);
            dev::copyDeviceToHost(index[d].data(), s.indexArray[d], index[d].size() * sizeof(unsigned));
            const size_t n = size_t(s.sampleNum[d]);
            nx[d].resize(n), ny[d].resize(n), depth[d].resize(n);
            if (!n) continue;
            dev::copyDeviceToHost(nx[d].data(), s.sampleNxArray[d], n * sizeof(float));
            dev::copyDeviceToHost(ny[d].data(), s.sampleNyArray[d], n * sizeof(float));
            dev::copyDeviceToHost(depth[d].data(), s.sampleDepthArray[d], n * sizeof(float));
        }
    }
    // Sample q of family d's ray (col, row), in world units.
    V3 point(int d, int col, int row, unsigned q) const {
        double P[3];
        P[d] = origin[d] + std::fabs(depth[d][q]);
        P[(d + 1) % 3] = origin[(d + 1) % 3] + col * double(w);
        P[(d + 2) % 3] = origin[(d + 2) % 3] + row * double(w);
        return V3{P[0], P[1], P[2]};
    }
    // Calls f(d, q, world point, normal) for the samples within rad of p.
    template <class F>
    void near(V3 p, double rad, F f) const {
        const double pc[3] = {p.x, p.y, p.z};
        for (int d = 0; d < 3; ++d) {
            const int ca = (d + 1) % 3, ra = (d + 2) % 3;
            const int c0 = std::max(0, int(std::floor((pc[ca] - origin[ca] - rad) / w)));
            const int c1 = std::min(res - 1, int(std::ceil((pc[ca] - origin[ca] + rad) / w)));
            const int r0 = std::max(0, int(std::floor((pc[ra] - origin[ra] - rad) / w)));
            const int r1 = std::min(res - 1, int(std::ceil((pc[ra] - origin[ra] + rad) / w)));
            for (int row = r0; row <= r1; ++row)
                for (int col = c0; col <= c1; ++col) {
                    const size_t k = size_t(row) * res + col;
                    for (unsigned q = index[d][k]; q < index[d][k + 1]; ++q) {
                        const V3 X = point(d, col, row, q);
                        const V3 e = sub(X, p);
                        if (dot(e, e) > rad * rad) continue;
                        const float a = nx[d][q], b = ny[d][q];
                        const float c2 = 1.0f - a * a - b * b;
                        const double cz = (c2 > 0 ? std::sqrt(c2) : 0.0) * (std::signbit(depth[d][q]) ? -1 : 1);
                        f(d, q, X, V3{a, b, cz}, col, row);
                    }
                }
        }
    }
};

void diagnose(const MeshRecord& out, const FaceGrid& grid, const TORVcudaSolid& source, const TORVcudaSolid& result,
              double cells, int n) {
    const double w = result.gridWidth, r = std::fabs(cells) * w, sign = cells < 0 ? -1.0 : 1.0;
    const SampleView res(result), src(source);
    struct Pt {
        V3 p;
        double err;
        long face;  // below 0: vertex -1 - face
    };
    auto vtx = [&](size_t i) {
        return V3{out.vertexTable[3 * i], out.vertexTable[3 * i + 1], out.vertexTable[3 * i + 2]};
    };
    std::vector<Pt> pts;
    std::vector<int> uses(size_t(out.vertexNum), 0);
    for (size_t f = 0; f < 3 * size_t(out.faceNum); ++f) ++uses[out.faceTable[f]];
    for (size_t i = 0; i < size_t(out.vertexNum); ++i) pts.push_back({vtx(i), 0, -1 - long(i)});
    for (size_t f = 0; f < size_t(out.faceNum); ++f) {
        V3 c{0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const V3 v = vtx(out.faceTable[3 * f + k]);
            c.x += v.x / 3, c.y += v.y / 3, c.z += v.z / 3;
        }
        pts.push_back({c, 0, long(f)});
    }
#pragma omp parallel for schedule(dynamic, 256)
    for (long i = 0; i < long(pts.size()); ++i) pts[i].err = (grid.distance(pts[i].p) - r) / w;
    std::vector<size_t> order(pts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const size_t m = std::min(order.size(), size_t(n));
    std::partial_sort(order.begin(), order.begin() + m, order.end(),
                      [&](size_t i, size_t j) { return std::fabs(pts[i].err) > std::fabs(pts[j].err); });
    for (size_t k = 0; k < m; ++k) {
        const Pt& pt = pts[order[k]];
        V3 foot;
        unsigned face = 0;
        grid.closest(pt.p, &foot, &face);
        const double g[3] = {(pt.p.x - result.origin[0]) / w, (pt.p.y - result.origin[1]) / w,
                             (pt.p.z - result.origin[2]) / w};
        double edge = 1e30;
        for (int a = 0; a < 3; ++a) edge = std::min({edge, g[a], result.res - 1 - g[a]});
        fprintf(stderr, "#%zu err %+.3f %s at grid %.2f %.2f %.2f (%.1f from the grid's faces)", k, pt.err,
                pt.face < 0 ? "vertex" : "centroid", g[0], g[1], g[2], edge);
        if (pt.face < 0) fprintf(stderr, " in %d faces", uses[size_t(-1 - pt.face)]);
        if (pt.face >= 0) {
            fprintf(stderr, " corners");
            for (int c = 0; c < 3; ++c) {
                const V3 v = vtx(out.faceTable[3 * pt.face + c]);
                fprintf(stderr, " %+.2f", (grid.distance(v) - r) / w);
            }
        }
        const V3 fg{(foot.x - result.origin[0]) / w, (foot.y - result.origin[1]) / w, (foot.z - result.origin[2]) / w};
        fprintf(stderr, "\n   foot %.2f %.2f %.2f (face %u)", fg.x, fg.y, fg.z, face);
        double srcNear = 1e30;
        src.near(foot, 3 * w, [&](int, unsigned, V3 X, V3, int, int) {
            const V3 e = sub(X, foot);
            srcNear = std::min(srcNear, std::sqrt(dot(e, e)) / w);
        });
        fprintf(stderr, "; nearest input sample %.2f spacings from it\n", srcNear);
        // The input's rays through the worst point: their sample counts (an odd count is a
        // sampling fault) and depths.
        for (int d = 0; d < 3; ++d) {
            const int ca = (d + 1) % 3, ra = (d + 2) % 3;
            const long col = std::lround((pt.p.x * (ca == 0) + pt.p.y * (ca == 1) + pt.p.z * (ca == 2) - src.origin[ca]) / w);
            const long row = std::lround((pt.p.x * (ra == 0) + pt.p.y * (ra == 1) + pt.p.z * (ra == 2) - src.origin[ra]) / w);
            if (col < 0 || row < 0 || col >= src.res || row >= src.res) continue;
            const size_t k = size_t(row) * src.res + col;
            const unsigned a = src.index[d][k], b = src.index[d][k + 1];
            fprintf(stderr, "   input d%d ray %ld,%ld: %u samples", d, col, row, b - a);
            for (unsigned q = a; q < b && q < a + 8; ++q) fprintf(stderr, " %.2f", std::fabs(src.depth[d][q]) / w);
            const unsigned ra0 = res.index[d][k], rb0 = res.index[d][k + 1];
            fprintf(stderr, "; offset: %u samples", rb0 - ra0);
            for (unsigned q = ra0; q < rb0 && q < ra0 + 8; ++q) fprintf(stderr, " %.2f", std::fabs(res.depth[d][q]) / w);
            fprintf(stderr, "\n");
        }
        // The offset's samples near the point.
        int count = 0;
        double lo = 1e30, hi = -1e30, worstDot = 2;
        std::string list;
        res.near(pt.p, 1.5 * w, [&](int d, unsigned, V3 X, V3 nrm, int col, int row) {
            V3 f;
            const double dist = grid.closest(X, &f, nullptr);
            const double e = (dist - r) / w;
            V3 gr = sub(X, f);
            const double len = std::sqrt(dot(gr, gr));
            const double dt = len > 0 ? sign * dot(gr, nrm) / len : 1;
            lo = std::min(lo, e), hi = std::max(hi, e), worstDot = std::min(worstDot, dt);
            if (count++ < 12) {
                char b[160];
                snprintf(b, sizeof(b), "     d%d ray %d,%d at %.2f: err %+.2f, n.grad %+.2f, n %+.2f %+.2f %+.2f\n", d,
                         col, row, (d == 0 ? X.x : d == 1 ? X.y : X.z) / w - result.origin[d] / w, e, dt, nrm.x,
                         nrm.y, nrm.z);
                list += b;
            }
        });
        fprintf(stderr, "   %d offset samples within 1.5: err %+.2f .. %+.2f, worst n.grad %+.2f\n%s", count, lo, hi,
                worstDot, list.c_str());
        if (pt.face < 0) {
            // The corners of the vertex's cell, as each family votes them (1 inside), and the
            // samples of the ray through each corner within 2 spacings of it.
            const int cell[3] = {int(std::floor(g[0])), int(std::floor(g[1])), int(std::floor(g[2]))};
            uint32_t config = 0;
            for (int k = 0; k < 8; ++k) {
                const int nd[3] = {cell[0] + (k & 1), cell[1] + ((k >> 1) & 1), cell[2] + (k >> 2)};
                fprintf(stderr, "     corner %d %d %d:", nd[0], nd[1], nd[2]);
                for (int d = 0; d < 3; ++d) {
                    const int ca = (d + 1) % 3, ra = (d + 2) % 3;
                    if (nd[ca] < 0 || nd[ra] < 0 || nd[ca] >= res.res || nd[ra] >= res.res) continue;
                    const size_t ray = size_t(nd[ra]) * res.res + nd[ca];
                    int in = 0;
                    std::string near;
                    for (unsigned q = res.index[d][ray]; q < res.index[d][ray + 1]; ++q) {
                        const double t = std::fabs(res.depth[d][q]) / w;
                        if (std::fabs(t - nd[d]) < 2) {
                            char b[32];
                            snprintf(b, sizeof(b), " %.2f", t);
                            near += b;
                        }
                        if ((q - res.index[d][ray]) % 2 == 0 && q + 1 < res.index[d][ray + 1] &&
                            std::ceil(std::fabs(res.depth[d][q]) / w) <= nd[d] &&
                            nd[d] <= std::trunc(std::fabs(res.depth[d][q + 1]) / w))
                            in = 1;
                    }
                    if (in) config |= 1u << k;
                    fprintf(stderr, "  d%d %d [%s ]", d, in, near.c_str());
                }
                fprintf(stderr, "\n");
            }
            uint8_t sheet[12];
            fprintf(stderr, "     voted config %02x: %d sheets\n", config, contouring::cellSheets(config, sheet));
        }
    }
}

// ---- the calls ------------------------------------------------------------

struct Run {
    double seconds = 0;
    HashOffsetPhases phases;
    size_t peak = 0;
    long long samplesOut = 0;
    bool ok = false;
    std::string error;  // the library's reason when the call failed
};

const char* const kCalls[] = {"ray", "hash", "succ", "succn", "hash+est", "succ+est", "field"};

bool knownCall(const std::string& call) {
    for (const char* c : kCalls)
        if (call == c) return true;
    return false;
}

// A text for a JSON string: quotes, backslashes and control characters escaped.
std::string jsonText(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20) out += ' ';
        else out += c;
    }
    return out;
}

Run runCall(const std::string& call, const TORVcudaSolid& source, float x, TORVcudaSolid& result) {
    Run r;
    TORVcudaSolid in{};
    copySolid(source, in);
    result = TORVcudaSolid{};
    dev::resetDevicePeak();
    const size_t base = dev::deviceBytesInUse();
    auto t0 = Clock::now();
    {
        QuietStdout quiet;
        if (call == "ray") {
            offset::OffsetStats st;
            r.ok = offset::offsetByRayTests(&in, &result, x, offset::OffsetOptions{}, &st);
            // Its passes: own ray, parallel rays, the two perpendicular families, collection.
            for (int d = 0; d < 3; ++d) {
                r.phases.inRays += st.seconds[d][0];
                r.phases.parallel += st.seconds[d][1];
                r.phases.hashing += st.seconds[d][2] + st.seconds[d][3];
                r.phases.collection += st.seconds[d][4];
            }
            r.phases.redone = st.redone;
        }
        else if (call == "hash")
            r.ok = offsetBySpatialHashing<false>(&in, &result, x, 1, &r.phases);
        else if (call == "succ")
            r.ok = successiveOffsetting(&in, &result, x, 0, &r.phases);
        else if (call == "succn")
            r.ok = successiveOffsetting(&in, &result, x, 1, &r.phases);
        else if (call == "field") {
            field::FieldStats st;
            r.ok = field::offsetByDistanceField(&in, &result, x, &st);
            r.phases.enlarge = st.enlarge;
            r.phases.hashBuild = st.band;
            r.phases.inRays = st.seeds;
            r.phases.hashing = st.passes;
            r.phases.workload = st.refine;
            r.phases.collection = st.crossings;
        }
        else if (call == "hash+est" || call == "succ+est") {
            r.ok = call == "hash+est" ? offsetBySpatialHashing<false>(&in, &result, x, 1, &r.phases)
                                      : successiveOffsetting(&in, &result, x, 0, &r.phases);
            auto t1 = Clock::now();
            if (r.ok) r.ok = TORVEstimateNormals(&result) == 0;
            r.phases.collection += since(t1);
        }
        if (!r.ok) {
            r.error = TORVLastError();
            while (!r.error.empty() && (r.error.back() == '\n' || r.error.back() == ' ')) r.error.pop_back();
        }
    }
    r.seconds = since(t0);
    r.peak = dev::devicePeakBytes() - base;
    r.samplesOut = (long long)result.sampleNum[0] + result.sampleNum[1] + result.sampleNum[2];
    FreeTORV(&in);
    return r;
}

std::string meshPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return std::string(TORV_MESH_DIR) + "/" + name + ".stl";
}

bool sampleMesh(const std::string& path, int res, MeshRecord& mesh, TORVcudaSolid& solid, double& seconds) {
    mesh = MeshRecord{};
    if (ImportSTLFile(path.c_str(), &mesh) <= 0 || mesh.faceNum == 0) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    solid = TORVcudaSolid{};
    BoundingBox box{0, 0, 0, 0, 0, 0};
    auto t0 = Clock::now();
    QuietStdout quiet;
    const bool ok = TORVSampling(&mesh, &solid, &box, res) == 1;
    seconds = since(t0);
    return ok;
}

// The peer's wide-band offset at the same spacing: its own stage figures,
// the run with the median total of `reps` runs.
std::string runPeer(const std::string& peer, const std::string& mesh, int res, double cells, int reps) {
    if (peer.empty()) return "";
    std::vector<std::pair<double, double>> runs;  // band, mesh
    for (int k = 0; k < reps; ++k) {
        char cmd[2048];
        snprintf(cmd, sizeof(cmd), "%s %s %d %g 2>/dev/null", peer.c_str(), mesh.c_str(), res, cells);
        FILE* p = popen(cmd, "r");
        if (!p) return "";
        std::string out;
        char buf[4096];
        while (fgets(buf, sizeof(buf), p)) out += buf;
        pclose(p);
        auto field = [&](const char* key) {
            size_t at = out.find(std::string("\"") + key + "\": ");
            return at == std::string::npos ? -1.0 : atof(out.c_str() + at + strlen(key) + 4);
        };
        const double band = field("offset_band_build_s"), meshS = field("offset_mesh_s");
        if (band < 0) return "";
        runs.push_back({band, meshS});
    }
    std::sort(runs.begin(), runs.end(),
              [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
                  return a.first + a.second < b.first + b.second;
              });
    const auto& m = runs[runs.size() / 2];
    char buf[256];
    snprintf(buf, sizeof(buf), "peer wide-band offset %.3f s (band %.3f + mesh %.3f)", m.first + m.second, m.first,
             m.second);
    return buf;
}

int once(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "--once MESH.stl RES CELLS CALL [--no-accuracy]\n");
        return 2;
    }
    // The distance check is not part of the job: keep it out of timed runs.
    bool withAccuracy = true, cold = false;
    for (int i = 6; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-accuracy") withAccuracy = false;
        else if (a == "--cold") cold = true;
        else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    const std::string path = argv[2];
    const int res = atoi(argv[3]);
    const double cells = atof(argv[4]);
    const std::string call = argv[5];
    if (!knownCall(call)) {
        fprintf(stderr, "unknown call %s\n", call.c_str());
        return 2;
    }
    if (!cold) {
        // The worker threads started and the allocator's heap grown, as in a program
        // that has done some work already.
        MeshRecord first, back{};
        TORVcudaSolid sampled;
        double unused = 0;
        if (!sampleMesh(path, res, first, sampled, unused)) return 1;
        {
            QuietStdout quiet;
            TORVContouring(&sampled, &back, sampled.res, 0);
        }
        freeMesh(back);
        FreeTORV(&sampled);
        freeMesh(first);
    }
    MeshRecord mesh;
    TORVcudaSolid solid;
    double ts = 0;
    if (!sampleMesh(path, res, mesh, solid, ts)) return 1;
    TORVcudaSolid result{};
    Run r = runCall(call, solid, float(cells * solid.gridWidth), result);
    if (getenv("TORV_BENCH_STAGES")) {
        const auto& p = r.phases;
        fprintf(stderr, "offset stages (s): enlarge %.4f, band/hash %.4f, in-ray %.4f, passes %.4f, work %.4f, "
                        "collection %.4f\n",
                p.enlarge, p.hashBuild, p.inRays, p.hashing, p.workload, p.collection);
    }
    double tc = 0;
    int faces = -1;
    Accuracy acc;
    {
        MeshRecord out{};
        auto t0 = Clock::now();
        {
            QuietStdout quiet;
            if (TORVContouring(&result, &out, result.res, 0) == 0) faces = out.faceNum;
        }
        tc = since(t0);
        if (withAccuracy && faces > 0) {
            const double w = solid.gridWidth;
            const MeasuredFaces measured(mesh, w, cells);
            const FaceGrid& grid = measured.grid;
            acc = accuracy(out, grid, std::fabs(cells) * w, w);
            if (const char* diag = getenv("TORV_BENCH_DIAG")) diagnose(out, grid, solid, result, cells, atoi(diag));
            if (getenv("TORV_BENCH_SAMPLES")) {
                // The offset's own samples, before contouring: tells the offset's error from the contour's.
                const SampleView v(result);
                std::vector<V3> pts;
                for (int d = 0; d < 3; ++d)
                    for (size_t ray = 0; ray + 1 < v.index[d].size(); ++ray)
                        for (unsigned j = v.index[d][ray]; j < v.index[d][ray + 1]; ++j)
                            pts.push_back(v.point(d, int(ray % size_t(v.res)), int(ray / size_t(v.res)), j));
                const Accuracy sa = accuracyOf(pts, grid, std::fabs(cells) * w, w);
                fprintf(stderr, "offset samples: %zu, p99 %.3f, max %.3f, signed mean %+.4f (ray spacings)\n",
                        sa.points, sa.p99, sa.max, sa.signedMean);
            }
        }
        freeMesh(out);
    }
    printf("{\"mesh\": \"%s\", \"res\": %d, \"cells\": %g, \"call\": \"%s\", \"sampling_s\": %.4f, \"offset_s\": %.4f, "
           "\"contouring_s\": %.4f, \"total_s\": %.4f, \"faces\": %d, \"ok\": %d, \"device_peak_MB\": %.1f, "
           "\"max_rss_MB\": %.1f, \"err_p99\": %.3f, \"err_max\": %.3f, \"err_signed_mean\": %.4f%s}\n",
           path.c_str(), res, cells, call.c_str(), ts, r.seconds, tc, ts + r.seconds + tc, faces, int(r.ok),
           r.peak / 1048576.0, maxRssMB(), acc.p99, acc.max, acc.signedMean,
           r.ok ? "" : (", \"error\": \"" + jsonText(r.error) + "\"").c_str());
    FreeTORV(&result);
    FreeTORV(&solid);
    freeMesh(mesh);
    return 0;
}

// The distance error of an offset mesh made elsewhere (at the spacing of our
// sampling cube at res), as --once measures ours.
int errorOf(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "--error MESH.stl RES CELLS OFFSET.stl\n");
        return 2;
    }
    MeshRecord mesh, out{};
    TORVcudaSolid solid;
    double ts = 0;
    const int res = atoi(argv[3]);
    const double cells = atof(argv[4]);
    if (!sampleMesh(argv[2], res, mesh, solid, ts)) return 1;
    if (ImportSTLFile(argv[5], &out) <= 0 || out.faceNum == 0) {
        fprintf(stderr, "cannot read %s\n", argv[5]);
        return 1;
    }
    const double w = solid.gridWidth;
    const MeasuredFaces measured(mesh, w, cells);
    const Accuracy acc = accuracy(out, measured.grid, std::fabs(cells) * w, w);
    printf("{\"mesh\": \"%s\", \"res\": %d, \"cells\": %g, \"w\": %g, \"faces\": %d, \"err_p99\": %.3f, "
           "\"err_max\": %.3f, \"err_signed_mean\": %.4f}\n",
           argv[2], res, cells, w, out.faceNum, acc.p99, acc.max, acc.signedMean);
    freeMesh(out);
    FreeTORV(&solid);
    freeMesh(mesh);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--once") return once(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--error") return errorOf(argc, argv);
    std::vector<int> resList = {256, 512};
    std::vector<double> cellList = {3, 10, 25};
    std::vector<std::string> calls = {"ray", "hash", "succ", "succn", "field"};
    std::vector<std::string> meshes;
    std::string peer;
    bool withAccuracy = true;
    int confine = 0;
    int reps = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--res") {
            resList.clear();
            for (auto& s : split(next())) resList.push_back(atoi(s.c_str()));
        } else if (a == "--cells") {
            cellList.clear();
            for (auto& s : split(next())) cellList.push_back(atof(s.c_str()));
        } else if (a == "--calls") {
            calls = split(next());
        } else if (a == "--mesh") {
            meshes.push_back(next());
        } else if (a == "--reps") {
            reps = std::max(1, atoi(next().c_str()));
        } else if (a == "--peer") {
            peer = next();
        } else if (a == "--no-accuracy") {
            withAccuracy = false;
        } else if (a == "--confine") {
            confine = 1;
        } else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    for (const std::string& call : calls)
        if (!knownCall(call)) {
            fprintf(stderr, "unknown call %s\n", call.c_str());
            return 2;
        }
    if (meshes.empty()) meshes = {"bull", "cow", "fandisk", "homer", "knot1"};

    printf("%-8s %4s %6s %-5s %8s %8s %8s | %6s %6s %6s %6s %6s %6s %6s %6s | %8s %9s | %6s %6s %6s %7s\n", "mesh", "res",
           "cells", "call", "time_s", "sampl_s", "cont_s", "enlrg", "inray", "paral", "hash", "work", "pass", "coll",
           "bool", "peak_MB", "samples", "e_mean", "e_p99", "e_max", "e_sign");
    for (const std::string& name : meshes) {
        const std::string path = meshPath(name);
        for (int res : resList) {
            MeshRecord mesh;
            TORVcudaSolid solid;
            double ts = 0;
            if (!sampleMesh(path, res, mesh, solid, ts)) continue;
            const double w = solid.gridWidth;
            // The boundary of a shrunk solid takes seconds: only where the error is measured.
            const std::unique_ptr<MeasuredFaces> grown(withAccuracy ? new MeasuredFaces(mesh, w, 1) : nullptr),
                shrunk(withAccuracy ? new MeasuredFaces(mesh, w, -1) : nullptr);
            for (double cells : cellList)
                for (int sign : {1, -1}) {
                    const float x = float(sign * cells * w);
                    for (const std::string& call : calls) {
                        std::vector<Run> runs;
                        TORVcudaSolid result{};
                        for (int k = 0; k < reps; ++k) {
                            if (k) FreeTORV(&result);
                            runs.push_back(runCall(call, solid, x, result));
                        }
                        std::sort(runs.begin(), runs.end(),
                                  [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
                        const Run& r = runs[runs.size() / 2];
                        // The offset surface as a mesh, as a caller would take it.
                        Accuracy acc;
                        double tc = 0;
                        if (r.ok) {
                            MeshRecord out{};
                            auto t0 = Clock::now();
                            {
                                QuietStdout quiet;
                                TORVContouring(&result, &out, result.res, confine);
                            }
                            tc = since(t0);
                            if (withAccuracy) acc = accuracy(out, (sign > 0 ? grown : shrunk)->grid, cells * w, w);
                            freeMesh(out);
                        }
                        const HashOffsetPhases& p = r.phases;
                        printf("%-8s %4d %+6g %-5s %8.3f %8.3f %8.3f | %6.3f %6.3f %6.3f %6.3f %6.3f %6.3f %6.3f "
                               "%6.3f | %8.1f %9lld | %6.3f %6.3f %6.3f %+7.4f%s\n",
                               name.c_str(), res, sign * cells, call.c_str(), r.seconds, ts, tc, p.enlarge, p.inRays,
                               p.parallel, p.hashBuild, p.workload, p.hashing, p.collection, p.boolean,
                               r.peak / 1048576.0, r.samplesOut, acc.mean, acc.p99, acc.max, acc.signedMean,
                               r.ok ? "" : ("  FAILED: " + r.error).c_str());
                        fflush(stdout);
                        FreeTORV(&result);
                    }
                    const std::string pr = runPeer(peer, path, res, sign * cells, reps);
                    if (!pr.empty()) printf("%-8s %4d %+6g %s\n", name.c_str(), res, sign * cells, pr.c_str());
                }
            FreeTORV(&solid);
            freeMesh(mesh);
        }
    }
    return 0;
}
