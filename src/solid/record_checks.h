// Entry checks the exports share: records handed in as outputs, solids handed
// in as inputs, and the bounds of an offset on a solid's grid.
#pragma once

#include "torv/torv.h"

namespace torv {

// A record that holds no arrays: zero-filled, or released by FreeTORV.
bool recordIsEmpty(const TORVcudaSolid& s);
// The error message that refuses a non-empty record given as `role` of `caller`.
void refuseNonEmptyOutput(const char* caller, const char* role, const TORVcudaSolid& s);

// res within 1 to 46340, a finite positive gridWidth, a finite origin, index
// arrays, and sample arrays for every direction that counts samples.
bool solidHasGrid(const TORVcudaSolid& s);

// Longest span (entering to leaving sample) over the rays of all three
// directions: 0 without samples, infinity when some ray holds an odd number of
// samples (its inside never ends).
float longestSpan(const TORVcudaSolid& s);

enum class OffsetPlan { kRun, kEmpty, kRefused };

// Entry of the three offsetting exports. kRefused (with an error message): a
// missing record, one record given twice, a source without a grid, a
// destination that holds arrays, an offset that is not finite, a growth whose
// grid would need more than 46340 rays per side, or a distance of more than
// 46340 ray spacings. kEmpty (with a warning): a shrink by more than half the
// longest span, which leaves no point of any ray inside. kRun otherwise, and
// then r / gridWidth is at most 46340, so windows and step counts fit an int.
OffsetPlan planOffset(const char* caller, TORVcudaSolid* source, TORVcudaSolid* destination, float offset);

// The result of a shrink past the whole solid: the source's grid, no samples.
void emptySolidOnGrid(const TORVcudaSolid& source, TORVcudaSolid& destination);

}  // namespace torv
