// The sampling cube and the ray grid laid in it.
//
// An all-zero box asks for the cube that fits the mesh: a padded cube around
// the mesh's own bounds. Any other degenerate box (min == max exactly on all
// three axes, a single point) is grown by the mesh first, so the padded cube
// also holds that point. Any other box is taken as the cube to sample.
#pragma once

#include "torv/torv.h"

namespace torv {

// The box that holds nothing: growing it by a mesh gives the mesh's bounds.
BoundingBox emptyBox();

// Grows the box in place so that it holds every vertex (the box is not reset;
// a coordinate that is not a number changes nothing).
void MeshBoundingBox(const MeshRecord* mesh, BoundingBox* box);

bool isDegenerateBox(const BoundingBox& box);
bool isZeroBox(const BoundingBox& box);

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

// Largest coordinate magnitude of a cube the library samples in, and smallest
// ray spacing: every length and squared length the passes work with stays a
// finite, normal float.
constexpr float kLargestCoordinate = 1e18f;
constexpr float kSmallestSpacing = 1e-18f;

// False, with a message from `caller`, when the mesh cannot be sampled: counts
// below 0, missing tables, faces naming vertices the mesh does not have, or a
// coordinate that is NaN or infinite (the face using it is named).
bool meshCanBeSampled(const MeshRecord* mesh, const char* caller);

// False, with a message from `caller`, when the cube cannot carry a grid of
// res rays per side: a bound that is not a finite number, min above max, no x
// extent, a coordinate beyond kLargestCoordinate, or a ray spacing below
// kSmallestSpacing or finer than the float resolution at the cube's coordinates.
bool cubeCanCarryGrid(const BoundingBox& cube, int res, const char* caller);

}  // namespace torv
