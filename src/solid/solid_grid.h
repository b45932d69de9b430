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
// Grows the grid (on its lattice) to hold box, which is set to the new
// grid's extent. False, with the grid left as it was and a message, when the
// solid has no grid or the grid would need more than 46340 rays per side.
// ExpandToBoundingBox is this without the answer.
bool growGridToHold(TORVcudaSolid& solid, BoundingBox& box);
// An independent copy of a solid: same grid, its own device arrays.
void copySolid(const TORVcudaSolid& from, TORVcudaSolid& to);

}  // namespace torv
