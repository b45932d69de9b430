// The offsetting call by ray tests, with its internal knobs and figures.
// Notation: interval_buffer.h.
#pragma once

#include <cstdint>

#include "offset/interval_buffer.h"
#include "torv/torv.h"

namespace torv {
namespace offset {

struct OffsetOptions {
    uint32_t capacity = kIntervalBufferCapacity;  // slots per interval buffer at the start
    uint32_t maxCapacity = 0x7fffffffu;           // most slots one pass may need (sampleNum is 32-bit)
    bool seedOutside = true;  // shrinking shells also hold the solid's outside (same result, faster)
    // Radius, in ray spacings, of the tangent disc each sample with a normal
    // stands for (offset_kernels.h, SampleDiscs); 0 offsets the points alone.
    // Larger discs fill more of the gaps between rays but overshoot past
    // convex edges and tight bends (by up to the disc's radius): 0.2 keeps
    // the signed error of the shared meshes within +-0.03 spacings.
    float discSpacings = 0.2f;
};

// Figures of one call, for benchmarks: seconds per pass (in-ray, parallel,
// first and second perpendicular, collection) and direction, and the slots
// each pass filled.
struct OffsetStats {
    double seconds[3][5] = {};
    uint32_t samples[3][5] = {};
    int redone = 0;  // passes redone with a larger buffer
    int chunk = 0;
    bool enlarged = false;
};

// Builds the offset shell of `source` by r into `destination` (an empty
// record, which gets source's grid). Returns false, with a message and the
// destination released, when a pass needs more than options.maxCapacity slots.
// rayEnd above 0: every list also holds the source's outside on [0, rayEnd].
bool buildOffsetShell(const TORVcudaSolid& source, TORVcudaSolid& destination, float r, const OffsetOptions& options,
                      OffsetStats* stats, float rayEnd = 0.0f);

// TORVOffsetting with explicit options.
bool offsetByRayTests(TORVcudaSolid* source, TORVcudaSolid* destination, float offset, const OffsetOptions& options,
                      OffsetStats* stats);

}  // namespace offset
}  // namespace torv
