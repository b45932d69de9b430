// Host side of the in-ray and parallel-ray passes: the parallel-ray window
// and the chunk size of the chunked passes.
#include <cmath>
#include <algorithm>
#include <cstdlib>

#include "offset/offset_kernels.h"
#include "solid/rays.h"

namespace torv {
namespace offset {

int windowRings(float r, float w) { return int(ceilf(r / w)) + 1; }

// Pairs run outward ring by ring from k = 1, so near rays come first and (0, 0), the ray itself,
// is left out.
std::vector<int> buildParallelRayWindow(float r, float w) {
    const int C = windowRings(r, w);
    std::vector<int> pairs;
    pairs.reserve(size_t(2 * C + 1) * size_t(2 * C + 1) * 2);
    for (int k = 1; k <= C; ++k)
        for (int dy = -k; dy <= k; ++dy)
            for (int dx = -k; dx <= k; ++dx) {
                if (std::max(std::abs(dx), std::abs(dy)) != k) continue;
                // Trims the square rings to a disc: at r = 2w, (1, 1) stays as 2 <= 4, while (2,
                // 1) goes as 5 > 4.
                if (float(dx * dx + dy * dy) * w * w <= r * r) {
                    pairs.push_back(dx);
                    pairs.push_back(dy);
                }
            }
    return pairs;
}

RayOccupancy buildRayOccupancy(const unsigned int* srcIndex, int res) {
    RayOccupancy o;
    if (res < 1) return o;
    o.words = (res + 63) / 64;
    o.bits = dev::allocArray<uint64_t>(size_t(res) * o.words);
    // The kernel takes o by value, so words and bits must be set before this launch.
    dev::launch(krTORVOffsetting_MarkOccupiedRays{srcIndex, res, o}, res * o.words);
    dev::deviceSynchronize();
    return o;
}

void freeRayOccupancy(RayOccupancy& o) {
    dev::deviceFree(o.bits);
    o = RayOccupancy{};
}

int offsetChunkSize(long long totalSamples, float r, float w, int res) {
    const long long C = windowRings(r, w);
    const long long Q = totalSamples * (2 * C + 1) / (3LL * res);
    // K is odd and at least 1, so the division below holds even without samples; Q = 2600 gives K
    // = 7.
    const int K = 2 * int(float(Q) * 0.001f + 0.5f) + 1;
    const float rays = float(rayCount(res));
    const long long chunk = (long long)ceilf(rays / float(K) * (1.0f / 8192.0f)) * 8192LL;
    // The upper cap is the largest multiple of 8192 that fits an int.
    return chunk < 8192 ? 8192 : (chunk > 0x7fffffffLL ? 0x7fffe000 : int(chunk));
}

}  // namespace offset
}  // namespace torv
