// Collection of one direction's samples: counts to index array, layers to
// slots, per-ray order by |depth|. Shared by the OpenGL and the native paths.
#include "device/call_scope.h"
#include "device/messages.h"
#include "sampling/sampling_collect.h"

#include <cstdio>
#include <cstdlib>

#include "solid/rays.h"

namespace torv {

// Widens each stencil byte into the index array and yields it for the block maxima.
struct krTORVSampling_CopyIndexAndFindMax {
    const uint8_t* stencil;
    uint32_t* index;
    uint32_t* blockMaxima;  // filled by the block reduction of the launch
    int n;
    TORV_HD uint32_t operator()(int k) const {
        const uint32_t v = stencil[k];
        index[k] = v;
        return v;
    }
};

struct krTORVSampling_CopySamples {
    float* nx;
    float* ny;
    float* depth;
    int layer;
    int n;
    float width;
    float gridWidth;
    int res;
    const uint32_t* index;
    dev::Texture2DFloat4 colour;
    TORV_HD void operator()(int k) const {
        const uint32_t start = index[k];
        const int count = int(index[k + 1] - start);
        if (count < layer) return;
        const int col = k % res, row = k / res;
        const dev::Float4 c = colour.fetch(col, row);
        const float t = fabsf(c.z) * width - gridWidth * 0.5f;
        const uint32_t s = start + uint32_t(layer - 1);
        nx[s] = c.x;
        ny[s] = c.y;
        depth[s] = c.z < 0.0f ? -t : t;
    }
};

struct krTORVSampling_SortSamples {
    float* nx;
    float* ny;
    float* depth;
    int n;
    const uint32_t* index;
    dev::ThreadScratch scratch;  // set by the launch
    static constexpr size_t kScratchBytes = kRaySortScratchBytes;
    TORV_HD void operator()(int k) const {
        const uint32_t start = index[k];
        const int m = int(index[k + 1] - start);
        if (m < 1) return;
        // Sorted in place in the ray's own slots; the work lists hold indices only.
        sortRayInScratch(scratch, nx + start, ny + start, depth + start, m);
    }
};

DirectionCounts collectCounts(const uint8_t* deviceStencil, TORVcudaSolid* solid, int d) {
    const int n = int(rayCount(solid->res));
    uint32_t* index = solid->indexArray[d];

    uint32_t* blockMaxima = dev::allocArray<uint32_t>(dev::kBlocks);
    dev::launchBlockMax(krTORVSampling_CopyIndexAndFindMax{deviceStencil, index, blockMaxima, n}, n, blockMaxima);
    uint32_t maxima[dev::kBlocks];
    dev::copyDeviceToHost(maxima, blockMaxima, sizeof(maxima));
    dev::deviceFree(blockMaxima);
    DirectionCounts c;
    for (uint32_t m : maxima)
        if (m > c.nMax) c.nMax = m;

    // The prefix sum on the device; the total is summed wide so that one beyond
    // the 32-bit sample counters is refused rather than wrapped.
    const long saturated = long(dev::countAtLeast(index, size_t(n), 255u));
    const uint64_t running = dev::exclusiveScanWide(index, size_t(n));
    const bool tooMany = running > 0x7fffffffull;
    if (tooMany) dev::deviceZero(index, (size_t(n) + 1) * sizeof(uint32_t));

    torv::message(torv::kInfo, "n_max=%d   sampleNum=%d\n", int(c.nMax), tooMany ? 0 : int(running));
    if (saturated > 0)
        torv::message(torv::kWarning, "Warning: %ld rays of direction %d reach 255 crossings; crossings after the 255th in face order "
               "are dropped\n",
               saturated, d);
    if (tooMany) {
        torv::message(torv::kError, "Error: direction %d would hold %llu samples, more than 2147483647; the direction is left empty\n", d,
               (unsigned long long)running);
        c.nMax = 0;
        return c;
    }
    c.total = uint32_t(running);
    if (c.total > 0) mallocTORVSamples(solid, short(d), int(c.total));
    return c;
}

void copyLayer(TORVcudaSolid* solid, int d, int layer, const dev::Texture2DFloat4& colour) {
    const int res = solid->res;
    const float width = float(res) * solid->gridWidth;
    krTORVSampling_CopySamples k{solid->sampleNxArray[d], solid->sampleNyArray[d], solid->sampleDepthArray[d], layer,
                                 int(rayCount(res)), width, solid->gridWidth, res, solid->indexArray[d], colour};
    dev::launch(k, k.n);
}

void sortSamples(TORVcudaSolid* solid, int d) {
    const int n = int(rayCount(solid->res));
    dev::Event before = dev::eventCreate();
    dev::Event after = dev::eventCreate();
    dev::eventRecord(before);
    dev::eventSynchronize(before);
    dev::launch(krTORVSampling_SortSamples{solid->sampleNxArray[d], solid->sampleNyArray[d], solid->sampleDepthArray[d],
                                           n, solid->indexArray[d]},
                n);
    dev::eventRecord(after);
    dev::eventSynchronize(after);
    dev::eventDestroy(before);
    dev::eventDestroy(after);
}

}  // namespace torv
