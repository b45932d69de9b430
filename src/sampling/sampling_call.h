// Sampling from inside another call of the library (the Booleans sample
// their mesh operands): TORVSampling's work without the export's guard, so
// that the calling export's own rollback covers it.
#pragma once

#include "torv/torv.h"

namespace torv {

// Samples mesh into the empty solid on box (a degenerate box asks for the
// padded cube around the mesh, written back) at res rays per side, as
// TORVSampling does. Returns 1 when done, 0 with an error message otherwise.
int sampleMesh(const MeshRecord* mesh, TORVcudaSolid* solid, BoundingBox* box, int res);

}  // namespace torv
