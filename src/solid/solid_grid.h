// Enlargement of a solid's ray grid before it grows (the member operations
// SwapSolid and ExpandToBoundingBox are declared with the record).
#pragma once

#include "torv/torv.h"

namespace torv {

enum class GridRoom { kEnough, kEnlarged, kRefused };

// Makes room for growing the solid by r: when 1.5 r exceeds the samples'
// distance to the grid boundary, the grid is enlarged to hold its cube
// grown by r on every side. kRefused when that enlargement was refused.
GridRoom makeRoomToGrow(TORVcudaSolid& solid, float r);

// Rays per side the grid has after makeRoomToGrow(solid, r) would succeed:
// its res when there is room already. In double, so any r gives a number
// (infinity when r is not finite).
double raysPerSideToGrow(TORVcudaSolid& solid, float r);
// An independent copy of a solid: same grid, its own device arrays.
void copySolid(const TORVcudaSolid& from, TORVcudaSolid& to);

}  // namespace torv
