// The sampling cube and the ray grid laid in it.
//
// A box is degenerate when min == max holds exactly on all three axes; the
// sampler then replaces it by a padded cube around the mesh (and the point the
// box held). Any other box is taken as the cube to sample.
#pragma once

#include "torv/torv.h"

namespace torv {

// Grows the box in place so that it holds every vertex (the box is not reset;
// a coordinate that is not a number changes nothing).
void MeshBoundingBox(const MeshRecord* mesh, BoundingBox* box);

bool isDegenerateBox(const BoundingBox& box);

// The padded cube for a degenerate box: the box grown by the mesh, centred on
// its centre, half side ext*0.55 + 2*ext/(res-1). Needs res >= 2. Returns the
// largest extent of the grown box (0 when the mesh gives it none).
float paddedCube(const MeshRecord* mesh, BoundingBox* box, int res);

// The padded cube around `bounds` at res rays per side (res >= 2): centred on
// their centre, half side L*0.55 + 2*L/(res-1) with L their largest extent,
// which goes to *extent when asked for.
BoundingBox paddedCubeAround(const BoundingBox& bounds, int res, float* extent = nullptr);

// gridWidth and origin of a solid sampled in the cube at res rays per side.
void applyGridRule(const BoundingBox& box, int res, TORVcudaSolid* solid);

// Centre of the box, on which the drawing of every direction is centred.
void boxCentre(const BoundingBox& box, float centre[3]);

}  // namespace torv
