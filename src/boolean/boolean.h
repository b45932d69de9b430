// Boolean operations on TORV solids.
//
// Notation: A is the solid whose member is called and which receives the
// result, B the second operand, on the same ray grid. Codes: 0 union (A or B),
// 1 intersection (A and B), 2 difference (A minus B); the exports also take
// 3 (B minus A) and reduce it to 2 by exchanging the operands. On ray k of
// direction d, A's samples are sA .. sA+nA-1 (sA = A.indexArray[d][k]) and
// likewise sB, nB for B. A ray's merged result (at most nA + nB samples)
// is written to scratch arrays at sA + sB, then gathered into exact arrays
// through per-ray counts and a prefix sum; no ray's result is cut short.
// The operands are only read (B is released by the caller).
#pragma once

#include "device/device.h"
#include "torv/torv.h"

namespace torv {

// Samples closer than this in |depth| cancel when the membership changes twice.
constexpr float kCancelDistance = 1e-5f;

// A cube holding both meshes: centre of their joint bounding box, half side
// (L / (res-1)) * 2 + L * 0.55 with L their largest extent.
BoundingBox CommonSamplingBox(const MeshRecord& a, const MeshRecord& b, int res);

}  // namespace torv
