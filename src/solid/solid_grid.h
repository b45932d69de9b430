// A solid's ray grid: exchanging two records, the samples' distance to the
// grid boundary, and enlarging the grid before the solid grows.
#pragma once

#include "torv/torv.h"

namespace torv {

// Exchanges the two records (and so the arrays they own).
void SwapSolid(TORVcudaSolid& a, TORVcudaSolid& b);

// Enlarges the grid (same ray spacing, samples kept) to cover the box grown by
// two ray spacings, and sets the box to the new grid's cube. A grid that would
// need more than 46340 rays per side is left unchanged, with an error message.
void ExpandToBoundingBox(TORVcudaSolid& solid, BoundingBox& box);

// Smallest distance from any sample to the faces of the grid cube, in the
// grid frame (res * gridWidth for a solid without samples).
float MinDistanceToGridBoundary(const TORVcudaSolid& solid);

enum class GridRoom { kEnough, kEnlarged, kRefused };

// Makes room for growing the solid by r: when 1.5 r exceeds the samples'
// distance to the grid boundary, the grid is enlarged to hold its cube
// grown by r on every side. kRefused when that enlargement was refused.
GridRoom makeRoomToGrow(TORVcudaSolid& solid, float r);

}  // namespace torv
