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

// One item per ray: copies the ray's block of the final buffer to its place
// in direction d's arrays (index: the prefix sum of the ray counts).
// Depth-only buffers give every sample the normal of its ray direction.
template <bool Normals>
struct krTORVOffsetting_CollectResult {
    ListsIn in;
    float* nx;
    float* ny;
    float* depth;
    const unsigned int* index;
    int d;

    TORV_HD void operator()(int ray) const {
        const uint32_t c = in.count[ray];
        if constexpr (Normals) {
            if (c == 0) return;
            const uint32_t s = in.start[ray], o = index[ray];
            for (uint32_t i = 0; i < c; ++i)
                nx[o + i] = in.nx[s + i], ny[o + i] = in.ny[s + i], depth[o + i] = in.depth[s + i];
        } else {
            if (c == 0 || d < 0 || d > 2) return;
            const uint32_t s = in.start[ray], o = index[ray];
            const float ax = d == 0 ? 1.0f : 0.0f, ay = d == 1 ? 1.0f : 0.0f;
            for (uint32_t j = 0; j + 1 < c; j += 2) {
                const float x0 = in.depth[s + j], x1 = in.depth[s + j + 1];
                nx[o + j] = -ax, ny[o + j] = -ay, depth[o + j] = d == 2 ? -x0 : x0;
                nx[o + j + 1] = ax, ny[o + j + 1] = ay, depth[o + j + 1] = x1;
            }
        }
    }
};

// Collects direction d of the destination from the final buffer F: the
// destination's index arrays exist (mallocTORV with F's res); `scratch` holds
// res*res + 1 words. Either form, as F carries normals or not.
void collectResult(const IntervalBuffer& F, TORVcudaSolid& destination, int d, uint32_t* scratch);

}  // namespace offset
}  // namespace torv
