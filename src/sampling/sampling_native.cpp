// Sampling without OpenGL, as kernels of the device layer (both backends).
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
// Faces are binned by the pixel rows they cover, in face order: chunks of
// faces count their rows into a (row, chunk) table, its prefix sum places
// every chunk's run, and each chunk fills its runs in its own order. Rows are
// then items: a first sweep counts fragments per pixel (saturating at 255, as
// the stencil does), the shared collection turns the counts into the index
// array, and a second sweep writes fragment i of a pixel, in face order,
// straight into slot start + i. The per-ray sort then orders by |depth|.
#include "sampling/sampling_native.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "device/device.h"
#include "device/messages.h"
#include "sampling/sampling_box.h"
#include "sampling/sampling_collect.h"
#include "sampling/sampling_winding.h"
#include "solid/rays.h"

#if defined(__CUDACC__)
#define TORV_INLINE __forceinline__
#elif defined(__GNUC__)
#define TORV_INLINE inline __attribute__((always_inline))
#else
#define TORV_INLINE inline
#endif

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
TORV_HD inline T floorDiv(T a, T b) {
    T q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
template <class T>
TORV_HD inline T ceilDiv(T a, T b) {
    return -floorDiv<T>(-a, b);
}
template <class T>
TORV_HD inline T lesser(T a, T b) {
    return b < a ? b : a;  // std::min
}
template <class T>
TORV_HD inline T greater(T a, T b) {
    return a < b ? b : a;  // std::max
}

TORV_HD inline bool finite(float v) {
#if defined(__CUDA_ARCH__)
    return isfinite(v);
#else
    return std::isfinite(v);
#endif
}
TORV_HD inline long long roundToInteger(double v) {
#if defined(__CUDA_ARCH__)
    return llround(v);
#else
    return std::llround(v);
#endif
}

// Per-face flags several rows may set at once; any order gives the same bytes.
TORV_HD inline bool flagIsSet(const uint8_t* p) {
#if defined(__CUDA_ARCH__)
    return *static_cast<const volatile uint8_t*>(p) != 0;
#else
    return __atomic_load_n(p, __ATOMIC_RELAXED) != 0;
#endif
}
TORV_HD inline void setFlag(uint8_t* p) {
#if defined(__CUDA_ARCH__)
    *static_cast<volatile uint8_t*>(p) = 1;
#else
    __atomic_store_n(p, uint8_t(1), __ATOMIC_RELAXED);
#endif
}

TORV_HD inline FaceColour calPlaneColour(const float* p0, const float* p1, const float* p2) {
    const float x = p0[1] * (p1[2] - p2[2]) + p1[1] * (p2[2] - p0[2]) + p2[1] * (p0[2] - p1[2]);
    const float y = p0[2] * (p1[0] - p2[0]) + p1[2] * (p2[0] - p0[0]) + p2[2] * (p0[0] - p1[0]);
    const float z = p0[0] * (p1[1] - p2[1]) + p1[0] * (p2[1] - p0[1]) + p2[0] * (p0[1] - p1[1]);
    const float tt = sqrtf(x * x + y * y + z * z);
    if (tt < 0.00000001f) return FaceColour{0.0f, 0.0f, 0};
    return FaceColour{x / tt, y / tt, uint8_t(z / tt < 0.0f)};
}

// Columns [lo, hi] of row `row` whose centres the face covers.
template <class T>
TORV_HD inline void rowSpan(const FaceSetup& f, int row, int res, int& lo, int& hi) {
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
TORV_HD inline void narrowRowSpan(const FaceSetup& f, int row, int res, int& lo, int& hi) {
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
            int col = int(lesser(greater(floor(bound) + 1, -1.0), double(res)));
            while (col > -1 && inside(col - 1)) --col;
            while (col < res && !inside(col)) ++col;
            first = greater(first, col);
        } else {  // inside to the left
            int col = int(lesser(greater(ceil(bound) - 1, -1.0), double(res)));
            while (col < res && inside(col + 1)) ++col;
            while (col > -1 && !inside(col)) --col;
            last = lesser(last, col);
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

TORV_HD inline void span(const FaceSetup& f, int row, int res, int& lo, int& hi) {
    if (f.narrow)
        narrowRowSpan(f, row, res, lo, hi);
    else
        rowSpan<Wide>(f, row, res, lo, hi);
}

TORV_HD inline double depthAt(const FaceSetup& f, int col, int row) {
    return f.z0 + f.dzdx * ((col + 0.5) - f.refX) + f.dzdy * ((row + 0.5) - f.refY);
}

TORV_HD inline bool depthInside(double z) { return z >= 0.0 && z <= 1.0; }

// True when some centre of the row's span [lo, hi] lies within the depth range.
TORV_HD inline bool spanHasFragment(const FaceSetup& f, int row, int lo, int hi) {
    for (int col = lo; col <= hi; ++col)
        if (depthInside(depthAt(f, col, row))) return true;
    return false;
}

struct DirectionSetup {
    int res;
    int d;
    float centre[3];
    float scale;    // 2/(2h), as the orthographic matrix holds it
    float halfRes;  // viewport scale and offset
};

// Inlined into the per-vertex loop, which it dominates.
TORV_HD TORV_INLINE WindowVertex toWindow(const DirectionSetup& s, const float* p) {
    const int ca = colAxis(s.d), ra = rowAxis(s.d);
    const float ex = p[ca] - s.centre[ca];
    const float ey = p[ra] - s.centre[ra];
    const float ez = p[s.d] - s.centre[s.d];
    WindowVertex v;
    v.xf = (ex * s.scale) * s.halfRes + s.halfRes;
    v.yf = (ey * s.scale) * s.halfRes + s.halfRes;
    v.z = (ez * s.scale) * 0.5f + 0.5f;
    v.valid = finite(v.xf) && finite(v.yf) && finite(v.z);
    v.narrow = v.valid && fabsf(v.xf) < kNarrowLimit && fabsf(v.yf) < kNarrowLimit;
    const float cx = v.valid ? lesser(greater(v.xf, -kWideLimit), kWideLimit) : 0.0f;
    const float cy = v.valid ? lesser(greater(v.yf, -kWideLimit), kWideLimit) : 0.0f;
    v.x = roundToInteger(double(cx) * double(kOne));
    v.y = roundToInteger(double(cy) * double(kOne));
    return v;
}

TORV_HD inline FaceSetup setUpFace(const WindowVertex* w, const unsigned* corners, int res) {
    FaceSetup f;
    f.rowLo = 0;
    f.rowHi = -1;
    const WindowVertex* v0 = &w[corners[0]];
    const WindowVertex* v1 = &w[corners[1]];
    const WindowVertex* v2 = &w[corners[2]];
    if (!(v0->valid && v1->valid && v2->valid)) return f;
    f.narrow = v0->narrow && v1->narrow && v2->narrow;
    const Wide area = Wide(v1->x - v0->x) * Wide(v2->y - v0->y) - Wide(v2->x - v0->x) * Wide(v1->y - v0->y);
    if (area == 0) return f;  // seen edge-on after snapping: no centre is covered
    if (area < 0) {
        const WindowVertex* t = v1;
        v1 = v2;
        v2 = t;
    }
    const WindowVertex* v[3] = {v0, v1, v2};
    int64_t ymin = v0->y, ymax = v0->y;
    for (int i = 0; i < 3; ++i) {
        f.x[i] = v[i]->x;
        f.y[i] = v[i]->y;
        ymin = lesser(ymin, f.y[i]);
        ymax = greater(ymax, f.y[i]);
    }
    for (int i = 0; i < 3; ++i) {
        const int j = i == 2 ? 0 : i + 1;
        const int64_t dx = f.x[j] - f.x[i], dy = f.y[j] - f.y[i];
        f.inclusive[i] = uint8_t(dy < 0 || (dy == 0 && dx > 0));
        f.inverseA[i] = dy != 0 ? 1.0 / double(-dy) : 0.0;
    }
    // Rows are clipped to the grid before they are narrowed to int: corners up
    // to 2^42 pixels away would otherwise wrap into it.
    const int64_t lo = greater<int64_t>(ceilDiv<int64_t>(ymin - kHalf, kOne), 0);
    const int64_t hi = lesser<int64_t>(floorDiv<int64_t>(ymax - kHalf, kOne), res - 1);
    if (lo > hi) return f;
    f.rowLo = int(lo);
    f.rowHi = int(hi);

    // Depth plane through the unsnapped corners; the snapped ones stand in
    // when the unsnapped face has no area.
    double X[3], Y[3], Z[3];
    for (int i = 0; i < 3; ++i) {
        X[i] = v[i]->xf;
        Y[i] = v[i]->yf;
        Z[i] = v[i]->z;
    }
    double det = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
    if (!(fabs(det) > 0.0)) {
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

// Faces [first, end) of chunk c of `chunks` over faceNum faces.
TORV_HD inline void chunkFaces(int c, int chunks, int faceNum, int& first, int& end) {
    first = int(int64_t(faceNum) * c / chunks);
    end = int(int64_t(faceNum) * (c + 1) / chunks);
}

}  // namespace

// ---- kernels ----------------------------------------------------------------
// The row bins of a direction are a (row, chunk) table `runs` of res*chunks + 1
// words: counts, then after the prefix sum and the fill the end of every run,
// so that row r's faces are binFaces[rowEnd(r - 1) .. rowEnd(r)).

struct krTORVSampling_FaceColours {
    const float* vertices;  // centred on the box as the eye space is
    const unsigned* faces;
    float centre[3];
    FaceColour* colours;
    TORV_HD void operator()(int i) const {
        const unsigned* c = faces + 3 * size_t(i);
        float p[3][3];
        const unsigned order[3] = {c[2], c[0], c[1]};
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) p[k][a] = vertices[3 * size_t(order[k]) + a] - centre[a];
        colours[i] = calPlaneColour(p[0], p[1], p[2]);
    }
};

struct krTORVSampling_WindowVertices {
    const float* vertices;
    DirectionSetup s;
    WindowVertex* window;
    TORV_HD void operator()(int i) const { window[i] = toWindow(s, vertices + 3 * size_t(i)); }
};

struct krTORVSampling_SetUpFaces {
    const WindowVertex* window;
    const unsigned* faces;
    int res;
    FaceSetup* setups;
    TORV_HD void operator()(int i) const { setups[i] = setUpFace(window, faces + 3 * size_t(i), res); }
};

// Item: a chunk of faces; counts its faces per row into runs[row * chunks + chunk].
struct krTORVSampling_CountFaceRows {
    const FaceSetup* setups;
    int faceNum;
    int chunks;
    uint32_t* runs;
    TORV_HD void operator()(int c) const {
        int a, b;
        chunkFaces(c, chunks, faceNum, a, b);
        for (int i = a; i < b; ++i)
            for (int r = setups[i].rowLo; r <= setups[i].rowHi; ++r) ++runs[size_t(r) * chunks + c];
    }
};

// Item: a chunk of faces; lists them, in face order, from the starts of its runs.
struct krTORVSampling_BinFaceRows {
    const FaceSetup* setups;
    int faceNum;
    int chunks;
    uint32_t* runs;  // scanned; left holding the end of every run
    uint32_t* binFaces;
    TORV_HD void operator()(int c) const {
        int a, b;
        chunkFaces(c, chunks, faceNum, a, b);
        for (int i = a; i < b; ++i)
            for (int r = setups[i].rowLo; r <= setups[i].rowHi; ++r) binFaces[runs[size_t(r) * chunks + c]++] = uint32_t(i);
    }
};

TORV_HD inline uint32_t rowBegin(const uint32_t* runEnds, int chunks, int row) {
    return row == 0 ? 0u : runEnds[size_t(row) * chunks - 1];
}
TORV_HD inline uint32_t rowEnd(const uint32_t* runEnds, int chunks, int row) {
    return runEnds[size_t(row + 1) * chunks - 1];
}

// Item: a pixel row. The stencil of the count pass; faces that cover a ray
// are marked for the report of shells without samples.
struct krTORVSampling_CountFragments {
    const FaceSetup* setups;
    const uint32_t* binFaces;
    const uint32_t* runEnds;
    int chunks;
    int res;
    uint8_t* stencil;  // zeroed
    uint8_t* covered;  // per face, or null
    TORV_HD void operator()(int row) const {
        uint8_t* line = stencil + size_t(row) * res;
        const uint32_t end = rowEnd(runEnds, chunks, row);
        for (uint32_t e = rowBegin(runEnds, chunks, row); e < end; ++e) {
            const uint32_t face = binFaces[e];
            const FaceSetup& f = setups[face];
            int lo, hi;
            span(f, row, res, lo, hi);
            for (int col = lo; col <= hi; ++col)
                if (depthInside(depthAt(f, col, row)) && line[col] < 255) ++line[col];
            // Apart from the counting loop, which stays lean: most faces are
            // marked at their first row with a fragment and never looked at again.
            if (covered && lo <= hi && !flagIsSet(&covered[face]) && spanHasFragment(f, row, lo, hi))
                setFlag(&covered[face]);
        }
    }
};

// Item: a pixel row. Fragment i of a pixel, in face order, into slot start + i,
// encoded as the fragment shader writes it and decoded as the layer copy reads it.
struct krTORVSampling_WriteFragments {
    const FaceSetup* setups;
    const FaceColour* colours;
    const uint32_t* binFaces;
    const uint32_t* runEnds;
    int chunks;
    int res;
    const uint32_t* index;
    uint8_t* taken;  // per pixel: fragments written so far (the spent stencil)
    float* nx;
    float* ny;
    float* depth;
    float width;
    float gridWidth;
    TORV_HD void operator()(int row) const {
        uint8_t* layer = taken + size_t(row) * res;
        for (int col = 0; col < res; ++col) layer[col] = 0;
        const uint32_t* rowIndex = index + size_t(row) * res;
        const uint32_t end = rowEnd(runEnds, chunks, row);
        for (uint32_t e = rowBegin(runEnds, chunks, row); e < end; ++e) {
            const uint32_t face = binFaces[e];
            const FaceSetup& f = setups[face];
            const FaceColour colour = colours[face];
            int lo, hi;
            span(f, row, res, lo, hi);
            for (int col = lo; col <= hi; ++col) {
                const double z = depthAt(f, col, row);
                if (!depthInside(z)) continue;
                const uint32_t t = layer[col];
                if (t >= rowIndex[col + 1] - rowIndex[col]) continue;
                layer[col] = uint8_t(t + 1);
                const float zf = float(z);
                const float b = colour.negative ? -zf : zf;
                const float w = fabsf(b) * width - gridWidth * 0.5f;
                const uint32_t slot = rowIndex[col] + t;
                nx[slot] = colour.nx;
                ny[slot] = colour.ny;
                depth[slot] = b < 0.0f ? -w : w;
            }
        }
    }
};

// Item: a face not yet marked; marks it when it covers a ray of the direction.
struct krTORVSampling_MarkCoveredFaces {
    const WindowVertex* window;
    const unsigned* faces;
    int res;
    uint8_t* covered;
    TORV_HD void operator()(int i) const {
        if (covered[i]) return;
        const FaceSetup f = setUpFace(window, faces + 3 * size_t(i), res);
        for (int row = f.rowLo; row <= f.rowHi; ++row) {
            int lo, hi;
            span(f, row, res, lo, hi);
            if (spanHasFragment(f, row, lo, hi)) {
                covered[i] = 1;
                return;
            }
        }
    }
};

namespace {

// Small per-call blocks of device memory, released when the scope ends.
template <class T>
struct DeviceBlock {
    T* p = nullptr;
    explicit DeviceBlock(size_t count) : p(dev::allocArray<T>(std::max<size_t>(1, count))) {}
    ~DeviceBlock() { dev::deviceFree(p); }
    DeviceBlock(const DeviceBlock&) = delete;
    DeviceBlock& operator=(const DeviceBlock&) = delete;
};

// The mesh's tables in device memory, and the setup shared by the directions.
// Blocks as members: a failed second allocation still releases the first.
struct DeviceMesh {
    int vertexNum = 0;
    int faceNum = 0;
    DeviceBlock<float> vertexBlock;
    DeviceBlock<unsigned> faceBlock;
    float* vertices = nullptr;
    unsigned* faces = nullptr;
    explicit DeviceMesh(const MeshRecord* mesh)
        : vertexNum(mesh->vertexNum),
          faceNum(mesh->faceNum),
          vertexBlock(3 * size_t(std::max(1, vertexNum))),
          faceBlock(3 * size_t(std::max(1, faceNum))),
          vertices(vertexBlock.p),
          faces(faceBlock.p) {
        dev::copyHostToDevice(vertices, mesh->vertexTable, 3 * size_t(vertexNum) * sizeof(float));
        dev::copyHostToDevice(faces, mesh->faceTable, 3 * size_t(faceNum) * sizeof(unsigned));
    }
};

DirectionSetup directionSetup(const TORVcudaSolid* solid, const BoundingBox& box) {
    const int res = solid->res;
    DirectionSetup s;
    s.res = res;
    s.d = 0;
    boxCentre(box, s.centre);
    const float h = float(res) * solid->gridWidth / 2;
    s.scale = 2.0f / (h - (-h));
    s.halfRes = float(res) * 0.5f;
    return s;
}

// Face chunks of the binning. The bins do not depend on their number; both
// backends want many (the table stays below 16 MB on the CPU, 64 MB on a GPU).
int binChunks(int faceNum, int res) {
#if defined(__CUDACC__)
    const long byFaces = std::max<long>(1, faceNum / 32);
    const long byTable = std::max<long>(1, (long(1) << 24) / res);
    return int(std::min<long>(std::min<long>(byFaces, byTable), 4096));
#else
    // Enough chunks for every worker: a launch of fewer items than that runs
    // on the calling thread alone (dev::launch keeps 16 items a task).
    const long byFaces = std::max<long>(1, faceNum / 64);
    const long byTable = std::max<long>(1, (long(1) << 22) / res);
    return int(std::min<long>(std::min<long>(byFaces, byTable), 1024));
#endif
}

}  // namespace

int samplingNative(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& box) {
    const int res = solid->res;
    const int faceNum = mesh->faceNum;
    const size_t n = rayCount(res);
    const float g = solid->gridWidth;
    const float width = float(res) * g;
    DirectionSetup s = directionSetup(solid, box);

    DeviceMesh m(mesh);
    // The shaders' colour per face does not depend on the direction.
    DeviceBlock<FaceColour> colours{size_t(faceNum)};
    dev::launch(krTORVSampling_FaceColours{m.vertices, m.faces, {s.centre[0], s.centre[1], s.centre[2]}, colours.p},
                faceNum);

    const int chunks = binChunks(faceNum, res);
    DeviceBlock<WindowVertex> window{size_t(m.vertexNum)};
    DeviceBlock<FaceSetup> setups{size_t(faceNum)};
    DeviceBlock<uint32_t> runs{n / res * chunks + 1};
    DeviceBlock<uint8_t> stencil{n};
    SamplingRun* run = currentSamplingRun();
    uint8_t* hostCovered = run ? run->faceCovered : nullptr;
    DeviceBlock<uint8_t> covered{hostCovered ? size_t(faceNum) : 0};
    if (hostCovered) dev::copyHostToDevice(covered.p, hostCovered, size_t(faceNum));

    for (int d = 0; d < 3; ++d) {
        s.d = d;
        dev::launch(krTORVSampling_WindowVertices{m.vertices, s, window.p}, m.vertexNum);
        dev::launch(krTORVSampling_SetUpFaces{window.p, m.faces, res, setups.p}, faceNum);

        const size_t cells = size_t(res) * chunks;
        dev::deviceZero(runs.p, (cells + 1) * sizeof(uint32_t));
        dev::launch(krTORVSampling_CountFaceRows{setups.p, faceNum, chunks, runs.p}, chunks);
        const uint64_t binned = dev::exclusiveScanWide(runs.p, cells);
        if (binned > 0xffffffffull)
            fail(dev::kErrorInvalidValue,
                 "Error: direction %d at res %d would bin %llu face rows, more than 4294967295; nothing sampled\n", d,
                 res, (unsigned long long)binned);
        DeviceBlock<uint32_t> binFaces{size_t(binned)};
        dev::launch(krTORVSampling_BinFaceRows{setups.p, faceNum, chunks, runs.p, binFaces.p}, chunks);

        dev::deviceZero(stencil.p, n);
        dev::launch(krTORVSampling_CountFragments{setups.p, binFaces.p, runs.p, chunks, res, stencil.p,
                                                  hostCovered ? covered.p : nullptr},
                    res);

        const DirectionCounts counts = collectCounts(stencil.p, solid, d);
        if (counts.total == 0) continue;

        dev::launch(krTORVSampling_WriteFragments{setups.p, colours.p, binFaces.p, runs.p, chunks, res,
                                                  solid->indexArray[d], stencil.p, solid->sampleNxArray[d],
                                                  solid->sampleNyArray[d], solid->sampleDepthArray[d], width, g},
                    res);
        sortAndWind(solid, d);
    }
    if (hostCovered) dev::copyDeviceToHost(hostCovered, covered.p, size_t(faceNum));
    return 1;
}

void markCoveredFaces(const MeshRecord* mesh, const TORVcudaSolid* solid, const BoundingBox& box, uint8_t* hostCovered) {
    const int res = solid->res;
    DirectionSetup s = directionSetup(solid, box);
    DeviceMesh m(mesh);
    DeviceBlock<WindowVertex> window{size_t(m.vertexNum)};
    DeviceBlock<uint8_t> covered{size_t(m.faceNum)};
    dev::copyHostToDevice(covered.p, hostCovered, size_t(m.faceNum));
    for (int d = 0; d < 3; ++d) {
        s.d = d;
        dev::launch(krTORVSampling_WindowVertices{m.vertices, s, window.p}, m.vertexNum);
        dev::launch(krTORVSampling_MarkCoveredFaces{window.p, m.faces, res, covered.p}, m.faceNum);
    }
    dev::copyDeviceToHost(hostCovered, covered.p, size_t(m.faceNum));
}

}  // namespace torv
