// Result collection: the final interval buffer of one direction, whose rays
// lie in claim order, becomes that direction's arrays of a solid in ray order
// (prefix sum of the ray counts, then a gather).
#pragma once

#include <cstdint>

#include "device/device.h"
#include "offset/interval_buffer.h"
#include "torv/torv.h"

namespace torv {
namespace offset {

template <bool WithNormals>
struct krTORVOffsetting_CollectResult;

template <>
struct krTORVOffsetting_CollectResult<true> {
    const float* inNx;
    const float* inNy;
    const float* inDepth;
    const unsigned int* inStart;
    const unsigned int* inCount;
    float* nx;
    float* ny;
    float* depth;
    const unsigned int* index;
    int rays;

    TORV_HD void operator()(int ray) const {
        const uint32_t c = inCount[ray];
        if (c == 0) return;
        const uint32_t s = inStart[ray], o = index[ray];
        for (uint32_t i = 0; i < c; ++i) nx[o + i] = inNx[s + i], ny[o + i] = inNy[s + i], depth[o + i] = inDepth[s + i];
    }
};

// Depth-only buffers: every sample gets the normal of its ray direction.
template <>
struct krTORVOffsetting_CollectResult<false> {
    const float* inDepth;
    const unsigned int* inStart;
    const unsigned int* inCount;
    float* nx;
    float* ny;
    float* depth;
    const unsigned int* index;
    int rays;
    int d;

    TORV_HD void operator()(int ray) const {
        const uint32_t c = inCount[ray];
        if (c == 0 || d < 0 || d > 2) return;
        const uint32_t s = inStart[ray], o = index[ray];
        const float ax = d == 0 ? 1.0f : 0.0f, ay = d == 1 ? 1.0f : 0.0f;
        for (uint32_t j = 0; j + 1 < c; j += 2) {
            const float x0 = inDepth[s + j], x1 = inDepth[s + j + 1];
            nx[o + j] = -ax, ny[o + j] = -ay, depth[o + j] = d == 2 ? -x0 : x0;
            nx[o + j + 1] = ax, ny[o + j + 1] = ay, depth[o + j + 1] = x1;
        }
    }
};

// Collects direction d of the destination from the final buffer F: the
// destination's index arrays exist (mallocTORV with F's res); `scratch` holds
// res*res + 1 words. Either form, as F carries normals or not.
void collectResult(const IntervalBuffer& F, TORVcudaSolid& destination, int d, uint32_t* scratch);

}  // namespace offset
}  // namespace torv
