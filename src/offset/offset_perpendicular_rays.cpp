// Host side of the perpendicular-ray pass: the map of where the
// perpendicular family's samples lie.
#include <algorithm>
#include <cmath>

#include "offset/offset_kernels.h"
#include "solid/rays.h"

namespace torv {
namespace offset {

PerpendicularSampleMap buildPerpendicularSampleMap(const float* srcDepth, const unsigned int* srcIndex, short s,
                                                   int res, float w, float r) {
    PerpendicularSampleMap map;
    map.words = (res + 63) / 64;
    // Bins about a quarter of r wide, so that the bins within reach of a ray
    // hold little beyond it, and few enough that the map stays within 64 MB
    // (up to res 16384; beyond, two bins take res*res/4 bytes).
    int cells = std::max(1, int(std::ceil(std::fabs(r) / w / 4.0f)));
    while (cells < res && double(res) * (res / cells + 2) * map.words * 8.0 > 64.0 * 1048576.0) cells *= 2;
    map.binWidth = float(cells) * w;
    map.bins = res / cells + 2;
    const size_t n = size_t(res) * map.bins * map.words;
    map.bits = dev::allocZeroed<uint64_t>(n);
    dev::launch(krTORVOffsetting_MarkPerpendicularSamples{srcDepth, srcIndex, s, res, map}, res * map.words);
    return map;
}

void freePerpendicularSampleMap(PerpendicularSampleMap& map) {
    dev::deviceFree(map.bits);
    map = PerpendicularSampleMap{};
}

}  // namespace offset
}  // namespace torv
