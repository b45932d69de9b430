// Collection of one direction's samples (the steps between the drawings).
//
// Notation: d is the direction, n = res*res rays, pixel (col, row) is ray
// row*res + col. The count pass leaves a stencil byte per ray (crossings,
// saturated at 255); layer i (1-based) holds at every pixel the i-th face in
// face order that covers the pixel centre, encoded as (nx, ny, +-window depth).
#pragma once

#include <cmath>
#include <cstdint>

#include "device/device.h"
#include "torv/torv.h"

namespace torv {

struct DirectionCounts {
    uint32_t nMax = 0;   // largest count on any ray
    uint32_t total = 0;  // samples of the direction
};

// From the stencil bytes (device memory, n bytes): the index array of d becomes
// the exclusive prefix sum of the counts, "n_max=%d   sampleNum=%d\n" is printed,
// and when total > 0 the direction's sample arrays are created.
DirectionCounts collectCounts(const uint8_t* deviceStencil, TORVcudaSolid* solid, int d);

// Copies layer `layer` (1-based) from the colour texture into the slots
// start + layer - 1 of every ray that has at least `layer` crossings.
void copyLayer(TORVcudaSolid* solid, int d, int layer, const dev::Texture2DFloat4& colour);

// The per-ray order by |depth|. Its order among equal depths is the one of
// the exchange sort below (for i < j, swap when |z[i]| > |z[j]|), which every
// path and test relies on. That order is not the stable one: in a pass, the
// element at i moves on to the next strictly smaller one, over its equals.
// For a group of equal keys, in the order of their first positions, with the
// strictly smaller elements between them counted, it comes out as: start
// with the group's first element; before each further one, and once after the
// last, rotate the group so far left by the number of smaller elements passed
// since; append. Long rays get that order from a stable merge sort of indices
// and this rule per group (O(m log m) without ties); short ones keep the
// exchange sort itself.
constexpr int kMaxRaySort = 256;    // a ray holds at most 255 crossings (the stencil saturates)
constexpr int kShortRaySort = 16;   // up to here the exchange sort is the cheaper
// Bytes of per-thread working storage sortRayByDepth takes (two index lists).
constexpr size_t kRaySortWorkBytes = 2 * kMaxRaySort;

TORV_HD inline void swapSample(float* x, float* y, float* z, int i, int j) {
    float t = x[i];
    x[i] = x[j];
    x[j] = t;
    t = y[i];
    y[i] = y[j];
    y[j] = t;
    t = z[i];
    z[i] = z[j];
    z[j] = t;
}

TORV_HD inline void exchangeSortByDepth(float* x, float* y, float* z, int m) {
    for (int i = 0; i < m - 1; ++i)
        for (int j = i + 1; j < m; ++j)
            if (fabsf(z[i]) > fabsf(z[j])) swapSample(x, y, z, i, j);
}

TORV_HD inline int popcount64(uint64_t v) {
#if defined(__CUDA_ARCH__)
    return __popcll(v);
#else
    return __builtin_popcountll(v);
#endif
}

// Set bits of a 256-bit map strictly between a and b (a < b).
TORV_HD inline int bitsBetween(const uint64_t* map, int a, int b) {
    int c = 0;
    for (int w = (a + 1) >> 6; w <= (b - 1) >> 6 && w < 4; ++w) {
        uint64_t v = map[w];
        const int lo = w * 64, hi = lo + 63;
        if (a + 1 > lo) v &= ~uint64_t(0) << (a + 1 - lo);
        if (b - 1 < hi) v &= ~uint64_t(0) >> (hi - (b - 1));
        c += popcount64(v);
    }
    return c;
}

// Orders one ray's m samples by |depth| where they lie. work: kRaySortWorkBytes
// of per-thread storage (only touched for rays longer than kShortRaySort).
TORV_HD inline void sortRayByDepth(float* x, float* y, float* z, int m, uint8_t* work) {
    if (m < 2) return;
    bool sorted = true, ordered = true;  // ordered: no NaN key
    for (int i = 0; i + 1 < m; ++i) {
        sorted = sorted && !(fabsf(z[i]) > fabsf(z[i + 1]));
        ordered = ordered && z[i] == z[i];
    }
    ordered = ordered && z[m - 1] == z[m - 1];
    if (sorted) return;  // the exchange sort swaps nothing then
    if (m <= kShortRaySort || m > kMaxRaySort || !ordered || work == nullptr) {
        exchangeSortByDepth(x, y, z, m);
        return;
    }
    uint8_t* perm = work;
    uint8_t* tmp = work + kMaxRaySort;
    // Stable: insertion-sorted runs of 8, then bottom-up merges.
    constexpr int kRun = 8;
    for (int i = 0; i < m; ++i) perm[i] = uint8_t(i);
    for (int r = 0; r < m; r += kRun) {
        const int e = r + kRun < m ? r + kRun : m;
        for (int i = r + 1; i < e; ++i) {
            const uint8_t v = perm[i];
            const float k = fabsf(z[v]);
            int j = i;
            while (j > r && fabsf(z[perm[j - 1]]) > k) {
                perm[j] = perm[j - 1];
                --j;
            }
            perm[j] = v;
        }
    }
    uint8_t* from = perm;
    uint8_t* to = tmp;
    for (int w = kRun; w < m; w *= 2) {
        for (int a = 0; a < m; a += 2 * w) {
            const int mid = a + w < m ? a + w : m, e = a + 2 * w < m ? a + 2 * w : m;
            int i = a, j = mid, o = a;
            while (i < mid && j < e) to[o++] = fabsf(z[from[j]]) < fabsf(z[from[i]]) ? from[j++] : from[i++];
            while (i < mid) to[o++] = from[i++];
            while (j < e) to[o++] = from[j++];
        }
        uint8_t* t = from;
        from = to;
        to = t;
    }
    // Groups of equal keys into the exchange sort's order; `to` is free now
    // and holds a group while it is rotated.
    uint64_t smaller[4] = {0, 0, 0, 0};  // positions of the keys below the current group
    for (int g = 0; g < m;) {
        const float k = fabsf(z[from[g]]);
        int h = g + 1;
        while (h < m && fabsf(z[from[h]]) == k) ++h;
        if (h - g > 1) {
            // Circular list to[(head + i) % kMaxRaySort], i < len.
            int head = 0, len = 0, prev = -1;
            for (int q = g; q <= h; ++q) {
                const int p = q < h ? int(from[q]) : m;
                if (len > 0) {
                    int s = bitsBetween(smaller, prev, p) % len;
                    for (; s > 0; --s) {  // rotate left by one
                        to[(head + len) % kMaxRaySort] = to[head];
                        head = (head + 1) % kMaxRaySort;
                    }
                }
                if (q < h) {
                    to[(head + len) % kMaxRaySort] = uint8_t(p);
                    ++len;
                    prev = p;
                }
            }
            for (int i = 0; i < len; ++i) from[g + i] = to[(head + i) % kMaxRaySort];
        }
        for (int q = g; q < h; ++q) smaller[from[q] >> 6] |= uint64_t(1) << (from[q] & 63);
        g = h;
    }
    // Sample from[i] to place i, one cycle at a time.
    uint64_t done[4] = {0, 0, 0, 0};
    for (int i = 0; i < m; ++i) {
        if ((done[i >> 6] >> (i & 63)) & 1) continue;
        const float sx = x[i], sy = y[i], sz = z[i];
        int j = i;
        while (true) {
            done[j >> 6] |= uint64_t(1) << (j & 63);
            const int f = from[j];
            if (f == i) break;
            x[j] = x[f];
            y[j] = y[f];
            z[j] = z[f];
            j = f;
        }
        x[j] = sx;
        y[j] = sy;
        z[j] = sz;
    }
}

// sortRayByDepth with its work lists taken from a kernel's per-thread
// scratch (the kernel declares kScratchBytes = kRaySortScratchBytes).
constexpr size_t kRaySortScratchBytes = dev::scratchBytes<uint8_t>(kRaySortWorkBytes);
TORV_HD inline void sortRayInScratch(const dev::ThreadScratch& scratch, float* x, float* y, float* z, int m) {
    dev::ScratchCursor at(scratch);
    TORV_THREAD_ARRAY(uint8_t, work, kRaySortWorkBytes, at);
    sortRayByDepth(x, y, z, m, work);
}

// Orders every ray's samples of direction d by |depth| (sortRayByDepth per
// ray); waits until done.
void sortSamples(TORVcudaSolid* solid, int d);

// The OpenGL path, from the GLEW checks to the release of the GL objects:
// draws the three directions and collects them with the steps above.
// Returns 1 when sampled, 0 when GLEW, OpenGL 2.0 or the shaders failed.
int samplingThroughOpenGL(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& box);

// True when an OpenGL context is current on the calling thread.
bool openGLContextIsCurrent();

}  // namespace torv
