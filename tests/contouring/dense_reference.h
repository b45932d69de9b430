// The dense contouring path, (n+1)^3 node states, as the reference for the sparse one.
#pragma once

#include <cstdint>
#include <vector>

#include "torv/torv.h"

namespace torvtest {

// The triangles the dense path makes from solid at n cells per axis, nine floats each (three
// corners), in its order; false when it refuses n or runs out of boundary-cell room.
bool denseContour(const TORVcudaSolid& solid, int n, bool confine, std::vector<float>& corners);

// The dense node states, (n+1)^3 bytes in node order.
std::vector<uint8_t> denseNodeStates(const TORVcudaSolid& solid, int n);

}  // namespace torvtest
