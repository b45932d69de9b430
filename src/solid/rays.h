// Ray and sample conventions shared by every subsystem.
//
// Direction d: rays parallel to axis d; column axis (d+1)%3, row axis (d+2)%3;
// ray (col, row) is number row*res + col and passes through the point whose
// column-axis coordinate is origin[colAxis] + col*gridWidth (likewise for rows).
// A sample stores the normal's world x and y, and a depth whose magnitude t is
// the distance from origin[d] along the ray and whose sign is the sign of the
// normal's z (a stored 0 reads as negative). Samples of a ray ascend by |depth|
// and alternate entering and leaving, the first one entering.
#pragma once

#include <cmath>
#include <cstdint>

#include "device/device.h"
#include "torv/torv.h"

namespace torv {

TORV_HD inline int colAxis(int d) { return (d + 1) % 3; }
TORV_HD inline int rowAxis(int d) { return (d + 2) % 3; }
TORV_HD inline int rayNumber(int col, int row, int res) { return row * res + col; }

// nz of a stored sample, from the unit normal's x and y and the depth sign.
TORV_HD inline float decodeNz(float nx, float ny, float depth) {
    float s = 1.0f - nx * nx - ny * ny;
    float nz = sqrtf(s > 0.0f ? s : 0.0f);
    return depth > 0.0f ? nz : -nz;
}

// Depth with the sign of the normal's z.
TORV_HD inline float encodeDepth(float t, float nz) { return nz < 0.0f ? -t : t; }

// World position of a sample of ray (col, row) of direction d.
TORV_HD inline void samplePosition(const float origin[3], float gridWidth, int d, int col, int row, float depth,
                                   float out[3]) {
    out[d] = origin[d] + fabsf(depth);
    out[colAxis(d)] = origin[colAxis(d)] + col * gridWidth;
    out[rowAxis(d)] = origin[rowAxis(d)] + row * gridWidth;
}

inline size_t rayCount(int res) { return size_t(res) * size_t(res); }

}  // namespace torv
