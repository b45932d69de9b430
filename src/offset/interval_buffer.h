// Offsetting: notation and the interval buffer.
//
// Notation. d is the working direction, its rays lie at lateral coordinates
// (c*w, k*w) (column c along axis (d+1)%3, row k along (d+2)%3) relative to
// the origin, w = gridWidth; a sample lies at axial position |depth|. A ray's
// list holds positions ascending; even positions are entering ends, odd ones
// leaving ends, each pair bounds a span. The offset shell is the union over
// all samples of the chords [p-h, p+h] that balls of radius r cut from the
// rays. Chord ends are never below the axial position 0: an end that would be
// is clipped there, which keeps every list sorted and alternating.
//
// Interval buffer: the output of one pass for one direction. Rays claim a
// block of consecutive slots with one atomic addition on the slot counter;
// blocks lie in claim order, ray start/count tell where each ray's block is.
// A pass never writes past the value arrays: a ray whose block would not fit
// writes nothing and is counted in limits[kRaysRefused] (the slot counter then
// tells how many slots the pass needed, so the host can redo it with a larger
// buffer). A ray's list holds at most kMaxRaySamples entries; a span that does
// not fit is dropped and the ray counted in limits[kRaysCut].
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device.h"

namespace torv {
namespace offset {

constexpr uint32_t kIntervalBufferCapacity = 16777216u;  // samples per buffer
constexpr int kMaxRaySamples = 256;                        // entries of a per-thread list
constexpr int kRaysRefused = 0;                            // limits[]: blocks that did not fit
constexpr int kRaysCut = 1;                                // limits[]: lists that outgrew 256

// Host view of one interval buffer (device arrays). nx and ny are null in the
// depth-only form.
struct IntervalBuffer {
    uint32_t* rayStart = nullptr;  // rays + 1 entries
    uint32_t* rayCount = nullptr;  // rays + 1 entries; the last one stays 0
    int* slotCounter = nullptr;    // one word
    uint32_t* limits = nullptr;    // two words: kRaysRefused, kRaysCut
    float* nx = nullptr;
    float* ny = nullptr;
    float* depth = nullptr;
    uint32_t capacity = 0;  // slots in each value array
    size_t rays = 0;        // res*res
    bool withNormals = true;
};

// Allocates ray arrays for res*res rays and value arrays of `capacity` slots
// (three with normals, depth alone without), and zeroes the buffer.
IntervalBuffer allocIntervalBuffer(int res, uint32_t capacity, bool withNormals);
// Zeroes ray start, ray count, the slot counter and the limit counters; the
// value arrays are left as they are.
void resetIntervalBuffer(IntervalBuffer& b);
// Replaces the value arrays by ones of `capacity` slots (old contents dropped).
void growIntervalBuffer(IntervalBuffer& b, uint32_t capacity);
void freeIntervalBuffer(IntervalBuffer& b);

// What a finished pass left in its output buffer.
struct PassReport {
    uint32_t slotsNeeded = 0;  // the slot counter after the pass
    uint32_t raysRefused = 0;  // rays whose block did not fit: the pass must be redone
    uint32_t raysCut = 0;      // rays whose list outgrew kMaxRaySamples
    bool overflowed() const { return raysRefused != 0; }
};
// Reads the counters of b (waits for the device); prints the per-pass warning
// about rays cut at kMaxRaySamples once when there are any (and the pass fitted).
PassReport inspectPass(const IntervalBuffer& b, int d);

// After a pass that overflowed: grows b to the slots the pass needed so that a
// redo fits. Returns false (with a message) when that many slots cannot be
// held: more than maxCapacity, or a slot counter that wrapped.
bool growForRedo(IntervalBuffer& b, const PassReport& rep, uint32_t maxCapacity);

// Runs `pass` into `out` (reset first) until no ray's block is refused,
// growing the value arrays between tries to the slots the pass needed, plus an
// eighth with `headroom`. Counts the redos in `redone`; the report of the try
// that fitted goes to *fitted. False when no buffer of at most maxCapacity
// slots can hold the pass.
template <class Pass>
bool runPassUntilItFits(IntervalBuffer& out, int d, uint32_t maxCapacity, bool headroom, int& redone, Pass&& pass,
                        PassReport* fitted = nullptr) {
    for (;;) {
        resetIntervalBuffer(out);
        pass();
        const PassReport rep = inspectPass(out, d);
        if (!rep.overflowed()) {
            if (fitted) *fitted = rep;
            return true;
        }
        PassReport want = rep;
        if (headroom && rep.slotsNeeded > out.capacity && rep.slotsNeeded <= maxCapacity) {
            const uint64_t room = uint64_t(rep.slotsNeeded) + rep.slotsNeeded / 8;
            want.slotsNeeded = uint32_t(room < maxCapacity ? room : maxCapacity);
        }
        if (!growForRedo(out, want, maxCapacity)) return false;
        ++redone;
    }
}

// ---- inside kernels --------------------------------------------------------

// Claims c slots (c >= 1) for one ray's block. Returns false, having written
// nothing and counted the ray, when the block would not fit the capacity.
TORV_HD inline bool claimBlock(int* slotCounter, uint32_t capacity, uint32_t* limits, uint32_t c, uint32_t& base) {
    base = dev::atomicAddU32(reinterpret_cast<uint32_t*>(slotCounter), c);
    if (base > capacity || capacity - base < c) {
        dev::atomicAddU32(limits + kRaysRefused, 1u);
        return false;
    }
    return true;
}

// Loads ray `ray`'s list from an input buffer into per-thread arrays of
// kMaxRaySamples entries; a longer list (which no pass writes) is cut to the
// limit at an even length and the ray counted. Returns the entry count.
TORV_HD inline int loadRayList(const float* inNx, const float* inNy, const float* inDepth, const uint32_t* inStart,
                               const uint32_t* inCount, int ray, float* depth, float* nx, float* ny, bool& cut) {
    uint32_t n = inCount[ray];
    if (n > uint32_t(kMaxRaySamples)) n = kMaxRaySamples, cut = true;
    const uint32_t s = inStart[ray];
    for (uint32_t i = 0; i < n; ++i) depth[i] = inDepth[s + i], nx[i] = inNx[s + i], ny[i] = inNy[s + i];
    return int(n);
}
TORV_HD inline int loadRayList(const float* inDepth, const uint32_t* inStart, const uint32_t* inCount, int ray,
                               float* depth, bool& cut) {
    uint32_t n = inCount[ray];
    if (n > uint32_t(kMaxRaySamples)) n = kMaxRaySamples, cut = true;
    const uint32_t s = inStart[ray];
    for (uint32_t i = 0; i < n; ++i) depth[i] = inDepth[s + i];
    return int(n);
}

// Stores a finished list of m entries into an output buffer (nothing when m
// is 0) and counts the ray when its list was cut.
TORV_HD inline void storeRayList(float* outNx, float* outNy, float* outDepth, int* slotCounter, uint32_t* outStart,
                                 uint32_t* outCount, uint32_t capacity, uint32_t* limits, int ray, const float* depth,
                                 const float* nx, const float* ny, int m, bool cut) {
    if (cut) dev::atomicAddU32(limits + kRaysCut, 1u);
    if (m <= 0) return;
    uint32_t base;
    if (!claimBlock(slotCounter, capacity, limits, uint32_t(m), base)) return;
    outStart[ray] = base;
    outCount[ray] = uint32_t(m);
    for (int i = 0; i < m; ++i) outDepth[base + i] = depth[i], outNx[base + i] = nx[i], outNy[base + i] = ny[i];
}
TORV_HD inline void storeRayList(float* outDepth, int* slotCounter, uint32_t* outStart, uint32_t* outCount,
                                 uint32_t capacity, uint32_t* limits, int ray, const float* depth, int m, bool cut) {
    if (cut) dev::atomicAddU32(limits + kRaysCut, 1u);
    if (m <= 0) return;
    uint32_t base;
    if (!claimBlock(slotCounter, capacity, limits, uint32_t(m), base)) return;
    outStart[ray] = base;
    outCount[ray] = uint32_t(m);
    for (int i = 0; i < m; ++i) outDepth[base + i] = depth[i];
}

}  // namespace offset
}  // namespace torv
