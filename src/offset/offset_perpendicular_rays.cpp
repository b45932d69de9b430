// Host side of the perpendicular-ray pass: the map of where the
// perpendicular family's samples lie.
#include <algorithm>
#include <cmath>

#include "offset/offset_kernels.h"
#include "solid/rays.h"

namespace torv {
namespace offset {

PerpendicularSampleMap allocPerpendicularSampleMap(int res, float w, float r) {
    PerpendicularSampleMap map;
    map.res = res;
    map.words = (res + 63) / 64;
    map.K = int(std::ceil(std::fabs(r) / w));
    // Bins about a quarter of r wide (at least three ray spacings: narrower
    // ones cost more to build than they save), so that the bins within reach
    // of a ray hold little beyond it, and few enough that the map's two
    // tables and the scratch of the window sweep stay within 96 MB (up to
    // about res 9000; beyond, the fewest bins, three, take 9*res*res/8 bytes
    // in all). Levels up to the widest run of bins a ray can reach
    // (reachBins: about 2r wide).
    const double kMaxBytes = 96.0 * 1048576.0;
    int cells = std::max(3, int(std::ceil(std::fabs(r) / w / 4.0f)));
    auto levelsFor = [&](int c) {
        const double reach = 2.0 * (std::fabs(r) * 1.0001 + 1e-3 * (w + std::fabs(r))) / (double(c) * w) + 2.0;
        int L = 1;
        while (L < 8 && double(2 << (L - 1)) <= reach) ++L;
        return L;
    };
    auto bytes = [&](int c, int levels) { return 3.0 * res * (res / c + 2) * map.words * 8.0 * levels; };
    while (cells < res && bytes(cells, levelsFor(cells)) > kMaxBytes) cells *= 2;
    map.levels = levelsFor(cells);
    if (bytes(cells, map.levels) > kMaxBytes) map.levels = 1;
    map.binWidth = float(cells) * w;
    map.bins = res / cells + 2;
    map.size = size_t(map.levels) * res * map.bins * map.words;
    map.bits = dev::allocArray<uint64_t>(map.size);
    map.window = dev::allocArray<uint64_t>(map.size);
    map.scratch = dev::allocArray<uint64_t>(map.size);
    return map;
}

void fillPerpendicularSampleMap(PerpendicularSampleMap& map, const float* srcDepth, const unsigned int* srcIndex,
                                short s) {
    const int res = map.res;
    // Level 0 only: the marking pass builds the levels above it.
    dev::deviceZero(map.bits, size_t(map.bins) * res * map.words * sizeof(uint64_t));
    dev::launch(krTORVOffsetting_MarkPerpendicularSamples{srcDepth, srcIndex, s, res, map}, res * map.words);
    for (int L = 1; L < map.levels; ++L) dev::launch(krTORVOffsetting_LevelPerpendicularSamples{map, L}, map.bins);
    dev::launch(krTORVOffsetting_WindowPerpendicularSamples{map}, map.levels * map.bins);
    dev::deviceSynchronize();
}

PerpendicularSampleMap buildPerpendicularSampleMap(const float* srcDepth, const unsigned int* srcIndex, short s,
                                                   int res, float w, float r) {
    PerpendicularSampleMap map = allocPerpendicularSampleMap(res, w, r);
    fillPerpendicularSampleMap(map, srcDepth, srcIndex, s);
    return map;
}

void freePerpendicularSampleMap(PerpendicularSampleMap& map) {
    dev::deviceFree(map.bits);
    dev::deviceFree(map.window);
    dev::deviceFree(map.scratch);
    map = PerpendicularSampleMap{};
}

}  // namespace offset
}  // namespace torv
