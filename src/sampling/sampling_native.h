// Sampling without OpenGL (kernels of either backend): each face is scan-converted once per
// direction with the drawing's rules, so counts, layers and samples are those
// of the OpenGL passes.
#pragma once

#include <cstdint>

#include "torv/torv.h"

namespace torv {

// Samples the three directions into a solid whose res, gridWidth, origin and
// zeroed index arrays are already set for the cube `box`. Prints the
// collection lines of each direction; returns 1.
int samplingNative(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& box);

// Sets covered[f] for every face f that covers a ray of some direction, by the
// rules of the drawing (for the drawing path, which cannot tell).
void markCoveredFaces(const MeshRecord* mesh, const TORVcudaSolid* solid, const BoundingBox& box, uint8_t* covered);

}  // namespace torv
