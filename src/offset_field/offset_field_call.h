// The offsetting call through a distance field, with its figures.
// Notation: distance_field.h.
#pragma once

#include <cstdint>

#include "torv/torv.h"

namespace torv {
namespace field {

// Above this res the brick table (4 bytes a brick of 512 nodes, over the whole
// grid) would pass 64 MiB: the spatial hash takes those grids.
constexpr int kLargestFieldRes = 2048;

// The most the two fields of the band may take: beyond, the spatial hash.
constexpr double kLargestFieldBytes = 3.0 * 1024 * 1024 * 1024;

// Wall-clock seconds of the stages, for benchmarks.
struct FieldStats {
    double enlarge = 0;    // boundary distance and grid enlargement
    double band = 0;       // sampled bricks and the band's table
    double seeds = 0;      // each family's distances along its rays
    double passes = 0;     // the passes across and the least of the families
    double refine = 0;     // the nodes corrected by the source's discs and planes
    double crossings = 0;  // the result's rays
};

// Radius, in spacings, of the tangent disc each source sample stands for
// where a result crossing's nearest site is that sample (its normal read from
// the source): the discs stand for the surface between the rays, which the
// spans alone leave short at bulges and tips.
constexpr float kDiscSpacings = 0.2f;

// TORVOffsettingByDistanceField with its figures (stats may be null), disc
// radius and the crossings the slab holds before the result's index is summed
// (0: a few times the source's samples; tests pass small ones so that rays
// take the walk again).
bool offsetByDistanceField(TORVcudaSolid* source, TORVcudaSolid* destination, float offset, FieldStats* stats,
                           float disc = kDiscSpacings, uint32_t slabCap = 0);

}  // namespace field
}  // namespace torv
