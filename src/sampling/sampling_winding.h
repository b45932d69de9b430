// The winding rule of sampling: which of a ray's crossings bound the solid.
//
// Each crossing's facing is the sign of its normal along the ray direction d
// (entering when the normal points against d). Walking a ray's crossings in
// depth order with a winding count (+1 entering, -1 leaving), the solid is
// where the count is above zero; only the crossings where that inside state
// changes are kept, so overlapping parts unite, duplicates count once and an
// inward-facing shell inside an outward one stays a cavity. A ray whose count
// goes below zero or does not come back to zero is suspect (an open or
// inverted mesh); it is decided by the generalized winding number of the mesh
// (winding_number.h) instead.
//
// Ray status, as the per-ray walk returns it: kRayClean (every crossing kept,
// the pairing of in and out as drawn), kRayDrops (internal crossings to
// drop), kRayUnbalanced (count ends away from zero),
// kRayBelowZero (below zero over a ray spacing or more, or at the end).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "device/device.h"
#include "torv/torv.h"

namespace torv {

enum : uint32_t { kRayClean = 0, kRayDrops = 1, kRayUnbalanced = 2, kRayBelowZero = 3 };

// Winding change of a crossing of direction d: +1 entering, -1 leaving, 0
// when its normal has no component along d (then it takes the side that
// toggles the inside state, as pairing would).
TORV_HD inline int crossingFacing(int d, float nx, float ny, float depth) {
    if (d == 2) return depth > 0.0f ? -1 : 1;  // a stored 0 reads as negative
    const float c = d == 0 ? nx : ny;
    return c > 0.0f ? -1 : (c < 0.0f ? 1 : 0);
}

// Walks m sorted crossings. keep (optional) receives 1 for a crossing that
// changes the inside state. Returns the ray status; *kept the number kept.
// A count below zero over a stretch of at least `spacing` is kRayBelowZero
// (an inside-out part); a briefer dip that comes back to zero, as where a
// surface folds through itself by less than a ray spacing, is left to the
// count rule (its crossings are dropped like any other internal ones).
TORV_HD inline uint32_t windRay(int d, const float* nx, const float* ny, const float* depth, int m, uint32_t* kept,
                                uint8_t* keep, float spacing) {
    int count = 0;
    bool longBelow = false;
    float belowFrom = 0.0f;
    uint32_t k = 0;
    for (int i = 0; i < m; ++i) {
        int f = crossingFacing(d, nx[i], ny[i], depth[i]);
        if (f == 0) f = count > 0 ? -1 : 1;
        const bool before = count > 0;
        const int was = count;
        count += f;
        const float t = fabsf(depth[i]);
        if (count < 0 && was >= 0) belowFrom = t;
        if (count >= 0 && was < 0 && t - belowFrom >= spacing) longBelow = true;
        const bool change = before != (count > 0);
        if (keep) keep[i] = uint8_t(change);
        k += change ? 1u : 0u;
    }
    *kept = k;
    if (longBelow || count < 0) return kRayBelowZero;
    if (count != 0) return kRayUnbalanced;
    return k == uint32_t(m) ? kRayClean : kRayDrops;
}

// The per-call state of a sampling: set by the sampling call for the two
// drawing paths, which report each direction's worst ray status into it.
struct SamplingRun {
    bool windingRule = true;         // false: the plain pairing of crossings as drawn
    uint32_t status[3] = {0, 0, 0};  // worst ray status per direction
    std::vector<uint32_t> bad[3];    // rays that are not clean, ascending
    uint8_t* faceCovered = nullptr;  // host, per face: covers some ray (native path marks it)
};
SamplingRun* currentSamplingRun();
void setCurrentSamplingRun(SamplingRun* run);

// Test seam: sample with the plain pairing of crossings (no winding rule) on
// the calling thread while set.
void setWindingRuleForTesting(bool on);
bool windingRuleForTesting();

// Sorts every ray of direction d by |depth| and, with the winding rule on,
// records the direction's worst ray status in the current run.
void sortAndWind(TORVcudaSolid* solid, int d);

// After the three directions: applies the winding rule to every direction
// whose rays are not all clean, deciding suspect rays by the winding number
// of `mesh` (the mesh as sampled, after any shell flips). Adds to *report.
void resolveWinding(const MeshRecord& mesh, TORVcudaSolid* solid, const SamplingRun& run,
                    TORVSamplingReport* report);

// Orientation of the shells (connected components, vertices welded by
// position): a mesh inside out as a whole (negative signed volume) is turned
// outward, and so is every inward-facing shell that no outward material
// encloses (an enclosed one is a cavity and stays). Returns the number of
// shells flipped; when above zero, *corrected holds the turned copy (host
// blocks from hostAlloc, released with freeCorrected).
int orientShells(const MeshRecord& mesh, MeshRecord* corrected);
void freeCorrected(MeshRecord* corrected);
double signedVolume(const MeshRecord& mesh);

// Shells of which no face covers any ray (needs run.faceCovered).
int countEmptyShells(const MeshRecord& mesh, const uint8_t* faceCovered);

// The calling thread's report of its last sampling.
void storeSamplingReport(const TORVSamplingReport* report);  // NULL clears it

}  // namespace torv
