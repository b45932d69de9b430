// Smaller meshes: shared vertices for indexed formats, and decimation of a
// contoured mesh (meshoptimizer) that keeps it closed.
#pragma once

#include "mesh_checks.h"
#include "torv/torv.h"

namespace torvcli {

// One vertex per distinct position (exactly equal coordinates), faces renumbered.
OwnedMesh weldVertices(const MeshRecord& m);

struct SimplifyResult {
    bool available = true;          // false when built without meshoptimizer
    long long trianglesBefore = 0, trianglesAfter = 0;
    double error = 0;               // the decimation's largest deviation, in model units
    bool keptClosed = true;         // false when every attempt opened the mesh (then it is unchanged)
    int attempts = 0;
};

// Decimates a welded copy of m towards ratio (0 to 1] of its triangles,
// deviating at most maxError (model units; 0 for no limit). A result that is
// not closed and consistently oriented is retried with half the reduction,
// up to four times; failing that the mesh is left as it was.
SimplifyResult simplifyMesh(OwnedMesh& m, double ratio, double maxError);

}  // namespace torvcli
