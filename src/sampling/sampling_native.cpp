// Sampling without OpenGL, on the CPU backend.
//
// Per direction d the drawing is reproduced exactly where it matters: eye
// coordinates (column axis, row axis, ray axis) relative to the box centre,
// window x, y = (eye/h + 1) * res/2, window depth = (eye z + h) / (2h).
// Corners are snapped to 1/256 pixel and coverage is decided by exact integer
// edge functions at pixel centres (col + 0.5, row + 0.5) with a consistent
// tie rule (an edge owns the centres on it when it runs downwards, or
// rightwards when level, once the face is turned counter-clockwise), so a
// centre on an edge or vertex shared inside a closed mesh is covered once.
// Depth is interpolated on the plane of the unsnapped corners, and fragments
// outside depth 0..1 are clipped as the near and far planes clip them.
//
// Faces are binned by the pixel rows they cover, in face order, and rows are
// processed in parallel: a first sweep counts fragments per pixel (saturating
// at 255, as the stencil does), the shared collection turns the counts into
// the index array, and a second sweep writes fragment i of a pixel, in face
// order, straight into slot start + i. The per-ray sort then orders by |depth|.
#include "sampling/sampling_native.h"

#if defined(TORV_BACKEND_CPU)

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/device.h"
#include "sampling/sampling_box.h"
#include "sampling/sampling_collect.h"
#include "sampling/sampling_progress.h"
#include "sampling/sampling_winding.h"
#include "solid/rays.h"

namespace torv {
namespace {

constexpr int kSubpixelBits = 8;
constexpr int64_t kOne = int64_t(1) << kSubpixelBits;
constexpr int64_t kHalf = kOne / 2;
// Window coordinates below this keep every edge-function product in 64 bits.
constexpr float kNarrowLimit = float(1 << 20);
// Beyond this a float window coordinate has no sub-pixel meaning left; such
// corners are held at the limit (products still fit 128 bits).
constexpr float kWideLimit = float(int64_t(1) << 42);

using Wide = __int128;

// Below this many items a loop runs on the calling thread.
constexpr long kParallelItems = 4096;

// Items [first, end) in ranges of about `grain`, on all cores. Work stealing
// keeps a loop going when some cores are busy with other processes: nothing
// waits for a worker that has not woken up. Between ranges the calling thread
// reports progress, and a cancelled call stops.
template <class F>
void parallelRanges(long first, long end, long grain, F&& body) {
    parallelPieces(first, end, grain, body);
}

// One corner in window coordinates for the current direction.
struct WindowVertex {
    int64_t x, y;    // snapped, 1/256 pixel
    float xf, yf;    // unsnapped
    float z;         // window depth
    uint8_t narrow;  // |x|, |y| below kNarrowLimit
    uint8_t valid;   // finite
};

// One face set up for the current direction.
struct FaceSetup {
    int64_t x[3], y[3];  // snapped corners, counter-clockwise
    double refX, refY, z0, dzdx, dzdy;  // depth plane: z0 at (refX, refY)
    int rowLo, rowHi;    // rows whose centres the face may cover; none when rowLo > rowHi
    double inverseA[3];  // 1 / (y[i] - y[i+1]), 0 for a level edge
    uint8_t inclusive[3];  // edge i (corner i to i+1) owns the centres on it
    uint8_t narrow;
};

// Colour the fragment shader writes for a face: the plane normal of the
// corners (i2, i0, i1) about the box centre, zero when degenerate.
struct FaceColour {
    float nx, ny;
    uint8_t negative;  // normal z < 0: the depth is written negated
};

template <class T>
inline T floorDiv(T a, T b) {
    T q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
template <class T>
inline T ceilDiv(T a, T b) {
    return -floorDiv<T>(-a, b);
}

FaceColour calPlaneColour(const float* p0, const float* p1, const float* p2) {
    const float x = p0[1] * (p1[2] - p2[2]) + p1[1] * (p2[2] - p0[2]) + p2[1] * (p0[2] - p1[2]);
    const float y = p0[2] * (p1[0] - p2[0]) + p1[2] * (p2[0] - p0[0]) + p2[2] * (p0[0] - p1[0]);
    const float z = p0[0] * (p1[1] - p2[1]) + p1[0] * (p2[1] - p0[1]) + p2[0] * (p0[1] - p1[1]);
    const float tt = sqrtf(x * x + y * y + z * z);
    if (tt < 0.00000001f) return FaceColour{0.0f, 0.0f, 0};
    return FaceColour{x / tt, y / tt, uint8_t(z / tt < 0.0f)};
}

// Columns [lo, hi] of row `row` whose centres the face covers.
template <class T>
inline void rowSpan(const FaceSetup& f, int row, int res, int& lo, int& hi) {
    const T py = T(row) * kOne + kHalf;
    T first = 0, last = T(res) - 1;
    for (int i = 0; i < 3; ++i) {
        const int j = i == 2 ? 0 : i + 1;
        // E(px) = (xj - xi)(py - yi) - (yj - yi)(px - xi) = a*px + b, inside when E + bias > 0.
        const T a = T(f.y[i]) - T(f.y[j]);
        const T c = (T(f.x[j]) - T(f.x[i])) * (py - T(f.y[i])) + (T(f.y[j]) - T(f.y[i])) * T(f.x[i]) +
                    T(f.inclusive[i]);
        if (a > 0) {
            const T pxMin = floorDiv<T>(-c, a) + 1;
            const T col = ceilDiv<T>(pxMin - kHalf, kOne);
            if (col > first) first = col;
        } else if (a < 0) {
            const T pxMax = ceilDiv<T>(c, -a) - 1;
            const T col = floorDiv<T>(pxMax - kHalf, kOne);
            if (col < last) last = col;
        } else if (c <= 0) {
            lo = 0;
            hi = -1;
            return;
        }
        if (first > last) {
            lo = 0;
            hi = -1;
            return;
        }
    }
    lo = int(first);
    hi = int(last);
}

// The same span without divisions, for corners in 64-bit range: each bound
// is estimated in double and then settled by the exact edge function, which
// is monotone along the row.
inline void narrowRowSpan(const FaceSetup& f, int row, int res, int& lo, int& hi) {
    const int64_t py = int64_t(row) * kOne + kHalf;
    int first = 0, last = res - 1;
    for (int i = 0; i < 3; ++i) {
        const int j = i == 2 ? 0 : i + 1;
        const int64_t a = f.y[i] - f.y[j];
        const int64_t c = (f.x[j] - f.x[i]) * (py - f.y[i]) + (f.y[j] - f.y[i]) * f.x[i] + f.inclusive[i];
        auto inside = [a, c](int col) { return a * (int64_t(col) * kOne + kHalf) + c > 0; };
        if (a == 0) {
            if (c <= 0) {
                lo = 0;
                hi = -1;
                return;
            }
            continue;
        }
        // Column (possibly fractional) whose centre lies on the edge.
        const double bound = (-double(c) * f.inverseA[i] - double(kHalf)) / double(kOne);
        if (a > 0) {  // inside to the right of the bound
            int col = int(std::min(std::max(std::floor(bound) + 1, -1.0), double(res)));
            while (col > -1 && inside(col - 1)) --col;
            while (col < res && !inside(col)) ++col;
            first = std::max(first, col);
        } else {  // inside to the left
            int col = int(std::min(std::max(std::ceil(bound) - 1, -1.0), double(res)));
            while (col < res && inside(col + 1)) ++col;
            while (col > -1 && !inside(col)) --col;
            last = std::min(last, col);
        }
        if (first > last) {
            lo = 0;
            hi = -1;
            return;
        }
    }
    lo = first;
    hi = last;
}

inline void span(const FaceSetup& f, int row, int res, int& lo, int& hi) {
    if (f.narrow)
        narrowRowSpan(f, row, res, lo, hi);
    else
        rowSpan<Wide>(f, row, res, lo, hi);
}

inline double depthAt(const FaceSetup& f, int col, int row) {
    return f.z0 + f.dzdx * ((col + 0.5) - f.refX) + f.dzdy * ((row + 0.5) - f.refY);
}

inline bool depthInside(double z) { return z >= 0.0 && z <= 1.0; }

struct DirectionSetup {
    int res;
    int d;
    float centre[3];
    float scale;    // 2/(2h), as the orthographic matrix holds it
    float halfRes;  // viewport scale and offset
};

// Inlined into the per-vertex loops, which it dominates.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline WindowVertex toWindow(const DirectionSetup& s, const float* p) {
    const int ca = colAxis(s.d), ra = rowAxis(s.d);
    const float ex = p[ca] - s.centre[ca];
    const float ey = p[ra] - s.centre[ra];
    const float ez = p[s.d] - s.centre[s.d];
    WindowVertex v;
    v.xf = (ex * s.scale) * s.halfRes + s.halfRes;
    v.yf = (ey * s.scale) * s.halfRes + s.halfRes;
    v.z = (ez * s.scale) * 0.5f + 0.5f;
    v.valid = std::isfinite(v.xf) && std::isfinite(v.yf) && std::isfinite(v.z);
    v.narrow = v.valid && std::fabs(v.xf) < kNarrowLimit && std::fabs(v.yf) < kNarrowLimit;
    const float cx = v.valid ? std::min(std::max(v.xf, -kWideLimit), kWideLimit) : 0.0f;
    const float cy = v.valid ? std::min(std::max(v.yf, -kWideLimit), kWideLimit) : 0.0f;
    v.x = std::llround(double(cx) * double(kOne));
    v.y = std::llround(double(cy) * double(kOne));
    return v;
}

FaceSetup setUpFace(const WindowVertex* w, const unsigned* corners, int res) {
    FaceSetup f;
    f.rowLo = 0;
    f.rowHi = -1;
    const WindowVertex* v[3] = {&w[corners[0]], &w[corners[1]], &w[corners[2]]};
    if (!(v[0]->valid && v[1]->valid && v[2]->valid)) return f;
    f.narrow = v[0]->narrow && v[1]->narrow && v[2]->narrow;
    const Wide area = Wide(v[1]->x - v[0]->x) * Wide(v[2]->y - v[0]->y) -
                      Wide(v[2]->x - v[0]->x) * Wide(v[1]->y - v[0]->y);
    if (area == 0) return f;  // seen edge-on after snapping: no centre is covered
    if (area < 0) std::swap(v[1], v[2]);
    int64_t ymin = v[0]->y, ymax = v[0]->y;
    for (int i = 0; i < 3; ++i) {
        f.x[i] = v[i]->x;
        f.y[i] = v[i]->y;
        ymin = std::min(ymin, f.y[i]);
        ymax = std::max(ymax, f.y[i]);
    }
    for (int i = 0; i < 3; ++i) {
        const int j = i == 2 ? 0 : i + 1;
        const int64_t dx = f.x[j] - f.x[i], dy = f.y[j] - f.y[i];
        f.inclusive[i] = uint8_t(dy < 0 || (dy == 0 && dx > 0));
        f.inverseA[i] = dy != 0 ? 1.0 / double(-dy) : 0.0;
    }
    const int64_t lo = ceilDiv<int64_t>(ymin - kHalf, kOne), hi = floorDiv<int64_t>(ymax - kHalf, kOne);
    f.rowLo = int(std::max<int64_t>(lo, 0));
    f.rowHi = int(std::min<int64_t>(hi, res - 1));
    if (f.rowLo > f.rowHi) return f;

    // Depth plane through the unsnapped corners; the snapped ones stand in
    // when the unsnapped face has no area.
    double X[3], Y[3], Z[3];
    for (int i = 0; i < 3; ++i) {
        X[i] = v[i]->xf;
        Y[i] = v[i]->yf;
        Z[i] = v[i]->z;
    }
    double det = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
    if (!(std::fabs(det) > 0.0)) {
        for (int i = 0; i < 3; ++i) {
            X[i] = double(f.x[i]) / double(kOne);
            Y[i] = double(f.y[i]) / double(kOne);
        }
        det = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
    }
    f.refX = X[0];
    f.refY = Y[0];
    f.z0 = Z[0];
    f.dzdx = ((Z[1] - Z[0]) * (Y[2] - Y[0]) - (Z[2] - Z[0]) * (Y[1] - Y[0])) / det;
    f.dzdy = ((X[1] - X[0]) * (Z[2] - Z[0]) - (X[2] - X[0]) * (Z[1] - Z[0])) / det;
    return f;
}

// Faces per pixel row, each row's list in face order: chunks of faces count
// their rows, a prefix over (row, chunk) places every chunk's run, and each
// chunk fills its runs in its own order.
struct RowBins {
    std::vector<size_t> start;  // res + 1
    std::vector<uint32_t> faces;
};

void binFaces(const std::vector<FaceSetup>& setups, int res, int chunks, RowBins& bins) {
    const long faceNum = long(setups.size());
    std::vector<size_t> runs(size_t(chunks) * res, 0);
    parallelRanges(0, chunks, 1, [&](long c0, long c1) {
        for (long c = c0; c < c1; ++c) {
            size_t* mine = &runs[size_t(c) * res];
            const long a = faceNum * c / chunks, b = faceNum * (c + 1) / chunks;
            for (long i = a; i < b; ++i)
                for (int r = setups[i].rowLo; r <= setups[i].rowHi; ++r) ++mine[r];
        }
    });
    bins.start.assign(size_t(res) + 1, 0);
    size_t running = 0;
    for (int r = 0; r < res; ++r) {
        bins.start[r] = running;
        for (int c = 0; c < chunks; ++c) {
            const size_t count = runs[size_t(c) * res + r];
            runs[size_t(c) * res + r] = running;
            running += count;
        }
    }
    bins.start[res] = running;
    bins.faces.resize(running);
    parallelRanges(0, chunks, 1, [&](long c0, long c1) {
        for (long c = c0; c < c1; ++c) {
            size_t* next = &runs[size_t(c) * res];
            const long a = faceNum * c / chunks, b = faceNum * (c + 1) / chunks;
            for (long i = a; i < b; ++i)
                for (int r = setups[i].rowLo; r <= setups[i].rowHi; ++r) bins.faces[next[r]++] = uint32_t(i);
        }
    });
}

}  // namespace

int samplingNative(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& box) {
    const int res = solid->res;
    const long faceNum = mesh->faceNum;
    const long vertexNum = mesh->vertexNum;
    const size_t n = rayCount(res);
    const float g = solid->gridWidth;
    const float h = float(res) * g / 2;
    const float width = float(res) * g;

    DirectionSetup s;
    s.res = res;
    boxCentre(box, s.centre);
    s.scale = 2.0f / (h - (-h));
    s.halfRes = float(res) * 0.5f;

    // The shaders' colour per face does not depend on the direction.
    std::vector<FaceColour> colours(static_cast<size_t>(faceNum));
    parallelRanges(0, faceNum, kParallelItems, [&](long i0, long i1) {
        for (long i = i0; i < i1; ++i) {
            const unsigned* c = mesh->faceTable + 3 * i;
            float p[3][3];
            const unsigned order[3] = {c[2], c[0], c[1]};
            for (int k = 0; k < 3; ++k)
                for (int a = 0; a < 3; ++a) p[k][a] = mesh->vertexTable[3 * size_t(order[k]) + a] - s.centre[a];
            colours[i] = calPlaneColour(p[0], p[1], p[2]);
        }
    });

    // A fixed number of face chunks, so that the binning does not depend on the machine.
    const int chunks = int(std::min<long>(64, std::max<long>(1, faceNum / kParallelItems)));
    std::vector<WindowVertex> window(static_cast<size_t>(vertexNum));
    std::vector<FaceSetup> setups(static_cast<size_t>(faceNum));
    RowBins bins;
    uint8_t* stencil = dev::allocArray<uint8_t>(n);
    SamplingRun* run = currentSamplingRun();
    uint8_t* covered = run ? run->faceCovered : nullptr;

    for (int d = 0; d < 3; ++d) {
        s.d = d;
        // The drawing takes the first half of the call's progress, a sixth per direction.
        setProgressWindow(d / 6.0, (d + 1) / 6.0);
        parallelRanges(0, vertexNum, kParallelItems, [&](long i0, long i1) {
            for (long i = i0; i < i1; ++i) window[i] = toWindow(s, mesh->vertexTable + 3 * i);
        });
        parallelRanges(0, faceNum, kParallelItems, [&](long i0, long i1) {
            for (long i = i0; i < i1; ++i) setups[i] = setUpFace(window.data(), mesh->faceTable + 3 * i, res);
        });
        binFaces(setups, res, chunks, bins);
        // Rows per task: enough face rows and pixels in each to outweigh the hand-over.
        const size_t perRow = (bins.faces.size() + n / 16) / size_t(res) + 1;
        const long rowGrain = long(std::max<size_t>(1, size_t(kParallelItems) / perRow));

        // Counting sweep: the stencil of the count pass. Faces that cover a ray
        // are marked for the report of shells without samples.
        dev::deviceZero(stencil, n);
        parallelRanges(0, res, rowGrain, [&](long r0, long r1) {
            for (int row = int(r0); row < int(r1); ++row) {
                uint8_t* line = stencil + size_t(row) * res;
                for (size_t e = bins.start[row]; e < bins.start[row + 1]; ++e) {
                    const uint32_t face = bins.faces[e];
                    const FaceSetup& f = setups[face];
                    int lo, hi;
                    span(f, row, res, lo, hi);
                    for (int col = lo; col <= hi; ++col)
                        if (depthInside(depthAt(f, col, row)) && line[col] < 255) ++line[col];
                    // Apart from the counting loop, which stays lean: most faces are
                    // marked at their first row with a fragment and never looked at again.
                    if (covered && lo <= hi && !__atomic_load_n(&covered[face], __ATOMIC_RELAXED)) {
                        for (int col = lo; col <= hi; ++col)
                            if (depthInside(depthAt(f, col, row))) {
                                __atomic_store_n(&covered[face], uint8_t(1), __ATOMIC_RELAXED);
                                break;
                            }
                    }
                }
            }
        });

        const DirectionCounts counts = collectCounts(stencil, solid, d);
        if (counts.total == 0) continue;

        // Layer sweep: fragment i of a pixel, in face order, into slot start + i.
        const uint32_t* index = solid->indexArray[d];
        float* nx = solid->sampleNxArray[d];
        float* ny = solid->sampleNyArray[d];
        float* depth = solid->sampleDepthArray[d];
        parallelRanges(0, res, rowGrain, [&](long r0, long r1) {
            std::vector<uint8_t> layer(static_cast<size_t>(res));
            for (int row = int(r0); row < int(r1); ++row) {
                std::memset(layer.data(), 0, size_t(res));
                const uint32_t* rowIndex = index + size_t(row) * res;
                for (size_t e = bins.start[row]; e < bins.start[row + 1]; ++e) {
                    const uint32_t face = bins.faces[e];
                    const FaceSetup& f = setups[face];
                    const FaceColour& colour = colours[face];
                    int lo, hi;
                    span(f, row, res, lo, hi);
                    for (int col = lo; col <= hi; ++col) {
                        const double z = depthAt(f, col, row);
                        if (!depthInside(z)) continue;
                        const uint32_t taken = layer[col];
                        if (taken >= rowIndex[col + 1] - rowIndex[col]) continue;
                        layer[col] = uint8_t(taken + 1);
                        // Encoded as the fragment shader writes it and decoded as the layer copy reads it.
                        const float zf = float(z);
                        const float b = colour.negative ? -zf : zf;
                        const float t = fabsf(b) * width - g * 0.5f;
                        const uint32_t slot = rowIndex[col] + taken;
                        nx[slot] = colour.nx;
                        ny[slot] = colour.ny;
                        depth[slot] = b < 0.0f ? -t : t;
                    }
                }
            }
        });
        sortAndWind(solid, d);
    }
    dev::deviceFree(stencil);
    return 1;
}

void markCoveredFaces(const MeshRecord* mesh, const TORVcudaSolid* solid, const BoundingBox& box, uint8_t* covered) {
    const int res = solid->res;
    DirectionSetup s;
    s.res = res;
    boxCentre(box, s.centre);
    const float h = float(res) * solid->gridWidth / 2;
    s.scale = 2.0f / (h - (-h));
    s.halfRes = float(res) * 0.5f;
    std::vector<WindowVertex> window(static_cast<size_t>(mesh->vertexNum));
    for (int d = 0; d < 3; ++d) {
        s.d = d;
        parallelRanges(0, mesh->vertexNum, kParallelItems, [&](long i0, long i1) {
            for (long i = i0; i < i1; ++i) window[i] = toWindow(s, mesh->vertexTable + 3 * i);
        });
        parallelRanges(0, mesh->faceNum, kParallelItems, [&](long i0, long i1) {
            for (long i = i0; i < i1; ++i) {
                if (covered[i]) continue;
                const FaceSetup f = setUpFace(window.data(), mesh->faceTable + 3 * i, res);
                for (int row = f.rowLo; row <= f.rowHi && !covered[i]; ++row) {
                    int lo, hi;
                    span(f, row, res, lo, hi);
                    for (int col = lo; col <= hi; ++col)
                        if (depthInside(depthAt(f, col, row))) {
                            covered[i] = 1;
                            break;
                        }
                }
            }
        });
    }
}

}  // namespace torv

#endif  // TORV_BACKEND_CPU
