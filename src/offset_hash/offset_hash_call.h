// The offsetting step by spatial hashing, shared by TORVOffsettingWithoutNormal
// (depths alone, 81,920-ray launches) and OffsettingBySpatialHashing (normals
// carried, launches sized from the sample count).
// Notation: sample_hash.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "solid/solid_grid.h"
#include "torv/torv.h"

namespace torv {

// Wall-clock seconds of each phase, summed over the three directions, for benchmarks.
struct HashOffsetPhases {
    double enlarge = 0;     // boundary distance and grid enlargement
    double inRays = 0;      // own-ray chords
    double parallel = 0;    // parallel-ray chords
    double hashBuild = 0;   // spatial hash of the perpendicular samples
    double workload = 0;    // workload estimate and sort
    double hashing = 0;     // copy and hashing passes
    double collection = 0;  // shell into the output solid
    double boolean = 0;     // union or difference with the input
    int redone = 0;         // passes redone with a larger buffer
    uint32_t outside = 0;   // hashed samples whose cell lay outside the grid
};

// Offsets input by `offset` into output (an empty record) as the two calls
// do. Returns false, with a message, when a pass needs more samples than an
// interval buffer can hold; output is then left empty and input valid.
// initialCapacity: slots of each interval buffer before any redo;
// maxCapacity: the most slots a redo may ask for (tests pass small ones to
// make the passes overflow). seedOutside: shrinking shells also hold the
// solid's outside (the same result, faster); tests turn it off to compare.
template <bool Normals>
bool offsetBySpatialHashing(TORVcudaSolid* input, TORVcudaSolid* output, float offset, int balanceWorkload,
                            HashOffsetPhases* phases = nullptr, uint32_t initialCapacity = 16777216u,
                            uint32_t maxCapacity = 0x7fffffffu, bool seedOutside = true);

// Successive offsetting with its steps' phases summed into `phases` (may be null).
bool successiveOffsetting(TORVcudaSolid* input, TORVcudaSolid* output, float offset, int withNormal,
                          HashOffsetPhases* phases);

// Launch size of the chunked passes of the step with normals.
int normalStepChunk(const TORVcudaSolid& input, float e);

}  // namespace torv
