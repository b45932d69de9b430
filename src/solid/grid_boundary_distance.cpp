// Smallest distance from any sample of a solid to the faces of its grid cube
// [0, L]^3, L = (res-1)*w, in the grid frame.
// Growing asks for it (solid_grid.cpp) before it enlarges the grid.
#include <cmath>

#include "device/device.h"
#include "solid/rays.h"

namespace torv {

// The ray number of every sample of one direction.
struct krTORVcudaSolid_fillSampleBasedIndexArray {
    const unsigned int* index;
    int res;
    unsigned int* map;

    TORV_HD void operator()(int ray) const {
        for (uint32_t i = index[ray]; i < index[ray + 1]; ++i) map[i] = uint32_t(ray);
    }
};

struct krDistanceToBoundBoxBnd {
    const float* depth;
    const unsigned int* map;
    int res;
    float w;
    float* out;

    TORV_HD void operator()(int i) const {
        const float L = float(res - 1) * w;
        const uint32_t ray = map[i];
        const float y = float(ray / uint32_t(res)) * w;
        const float x = float(ray % uint32_t(res)) * w;
        const float z = fabsf(depth[i]);
        float v = z;
        if (L - z < v) v = L - z;
        if (x < v) v = x;
        if (L - x < v) v = L - x;
        if (y < v) v = y;
        if (L - y < v) v = L - y;
        out[i] = v;
    }
};

}  // namespace torv

float TORVcudaSolid::MinDistanceToGridBoundary() {
    using namespace torv;
    const float whole = float(res) * gridWidth;
    float m = whole;
    for (int d = 0; d < 3; ++d) {
        const int n = sampleNum[d];
        if (n <= 0) continue;  // contributes res*w
        unsigned int* map = dev::allocArray<unsigned int>(size_t(n));
        dev::launch(krTORVcudaSolid_fillSampleBasedIndexArray{indexArray[d], res, map}, int(rayCount(res)));
        float* dist = dev::allocZeroed<float>(size_t(n));
        dev::launch(krDistanceToBoundBoxBnd{sampleDepthArray[d], map, res, gridWidth, dist}, n);
        const float v = dev::minReduce(dist, size_t(n), whole);
        if (m > v) m = v;
        dev::deviceFree(map);
        dev::deviceFree(dist);
    }
    return m;
}
