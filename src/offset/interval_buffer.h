// Offsetting: notation and the interval buffer.
//
// Notation used throughout src/offset (and src/offset_hash):
//   d      the working direction, whose rays are being offset; a1 = (d+1)%3 is
//          its column axis, a2 = (d+2)%3 its row axis. Ray (c, k), number
//          k*res + c, lies at lateral coordinates (c*w, k*w) from the origin,
//          w = gridWidth; a sample lies on it at axial position |depth|.
//   p, s   a perpendicular family p = (d + s) % 3, s = 1 or 2.
//   list   a ray's positions, ascending: even ones entering ends, odd ones
//          leaving ends; each pair bounds a span (inside the result).
//   r      the offset distance, r >= 0 (growing unites the shell with the
//          solid, shrinking subtracts it); r / w is the distance in ray
//          spacings. A sample's ball reaches the parallel rays within
//          C = ceil(r / w) + 1 rings (windowRings) and the perpendicular rays
//          within K = ceil(r / w) rows (PerpendicularSampleMap).
//   shell  the union over all samples of the chords [p-h, p+h] that balls of
//          radius r cut from the rays. With the samples' normals (the ray-test
//          call) each sample stands for a small disc of radius rho in its
//          tangent plane instead (SampleDiscs, offset_kernels.h): its chord
//          ends reach a little farther where the normal is oblique to them.
//          Chord ends are never below the axial position 0: an end that would
//          be is clipped there, which keeps every list sorted and alternating.
//   passes own ray into A, parallel rays A into B, then (ray tests) the two
//          perpendicular families B into A and A into B, or (hashing) the
//          hashed perpendicular samples B into A; the last buffer is collected
//          into the result's arrays (offset_collect.h).
//   rayEnd above 0 when shrinking: every list also holds the solid's outside on
//          [0, rayEnd], beyond any chord end, so that a list already covered
//          there is settled (rayIsSettled) and the later passes skip it.
//
// Interval buffer: the output of one pass for one direction. Rays claim a
// block of consecutive slots with one atomic addition on the slot counter;
// blocks lie in claim order, ray start/count tell where each ray's block is.
// A pass never writes past the value arrays: a ray whose block would not fit
// writes nothing and is counted in limits[kRaysRefused] (the slot counter then
// tells how many slots the pass needed, so the host can redo it with a larger
// buffer). A ray's list may grow to any length: one that outgrows the
// per-thread arrays is redone with a longer list in global memory (RayWork).
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device.h"

namespace torv {
namespace offset {

constexpr uint32_t kIntervalBufferCapacity = 16777216u;  // samples per buffer
constexpr int kLocalRaySamples = 32;                       // entries of a per-thread list
constexpr int kRaysRefused = 0;                            // limits[]: blocks that did not fit
constexpr int kRaysCut = 1;                                // limits[]: rays queued for a retry

// Host view of one interval buffer (device arrays). nx and ny are null in the
// depth-only form.
struct IntervalBuffer {
    uint32_t* rayStart = nullptr;  // rays + 1 entries
    uint32_t* rayCount = nullptr;  // rays + 1 entries; the last one stays 0
    int* slotCounter = nullptr;    // one word
    uint32_t* limits = nullptr;    // two words: kRaysRefused, kRaysCut
    uint32_t* queue = nullptr;     // rays entries: rays queued for a retry (RayWork)
    float* nx = nullptr;
    float* ny = nullptr;
    float* depth = nullptr;
    uint32_t capacity = 0;  // slots in each value array
    size_t rays = 0;        // res*res
    bool withNormals = true;
};

// What a kernel sees of the interval buffer it reads (ListsIn) and of the
// one it writes (ListsOut, with the capacity and the limit counters); nx and
// ny are null in the depth-only form.
struct ListsIn {
    const float* nx;
    const float* ny;
    const float* depth;
    const uint32_t* start;
    const uint32_t* count;
};
struct ListsOut {
    float* nx;
    float* ny;
    float* depth;
    int* slotCounter;
    uint32_t* start;
    uint32_t* count;
    uint32_t capacity;
    uint32_t* limits;
};
inline ListsIn listsIn(const IntervalBuffer& b) { return ListsIn{b.nx, b.ny, b.depth, b.rayStart, b.rayCount}; }
inline ListsOut listsOut(const IntervalBuffer& b) {
    return ListsOut{b.nx, b.ny, b.depth, b.slotCounter, b.rayStart, b.rayCount, b.capacity, b.limits};
}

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
    uint32_t raysCut = 0;      // rays still queued for a retry (0 after launchWithRetries)
    bool overflowed() const { return raysRefused != 0; }
};
// Reads the counters of b (waits for the device).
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

// Where a kernel keeps a ray's list while it merges chords into it. A pass
// first runs over all its items with lists in per-thread arrays of
// kLocalRaySamples entries; a ray whose list outgrows them (or whose input
// list is already longer) writes nothing and is queued: its number goes to
// queue[n], n counted in limits[kRaysCut]. The host then runs the kernel
// again over the queued rays alone (retry set), item i working on ray
// retry[i] with a list of cap entries at i*cap of global arrays, larger each
// time, until no ray is queued (launchWithRetries). So no span is ever lost.
struct RayWork {
    uint32_t* queue = nullptr;         // rays entries: the rays to redo
    const uint32_t* retry = nullptr;   // null in the first run
    float* depth = nullptr;            // retry lists: cap entries per item
    float* nx = nullptr;
    float* ny = nullptr;
    uint32_t cap = 0;
};

// One ray's working list: its storage and capacity.
struct RayListSlot {
    int ray;
    float* depth;
    float* nx;
    float* ny;
    int cap;
};

// The list for launch item `item`, whose ray is `ray` in the first run; the
// per-thread arrays serve the first run.
TORV_HD inline RayListSlot rayListFor(const RayWork& w, int item, int ray, float* depth, float* nx, float* ny) {
    if (!w.retry) return RayListSlot{ray, depth, nx, ny, kLocalRaySamples};
    const size_t o = size_t(item) * w.cap;
    return RayListSlot{int(w.retry[item]), w.depth + o, w.nx ? w.nx + o : nullptr, w.ny ? w.ny + o : nullptr,
                       int(w.cap)};
}

// Queues a ray whose list did not fit for the next retry.
TORV_HD inline void queueRay(const RayWork& w, uint32_t* limits, int ray) {
    const uint32_t at = dev::atomicAddU32(limits + kRaysCut, 1u);
    if (w.queue) w.queue[at] = uint32_t(ray);
}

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

// Loads ray L.ray's list from the input lists into L. False when it is
// longer than L holds (the caller then queues the ray); m is the entry count.
template <bool Normals>
TORV_HD inline bool loadRayList(const ListsIn& in, const RayListSlot& L, int& m) {
    const uint32_t n = in.count[L.ray];
    m = 0;
    if (n > uint32_t(L.cap)) return false;
    const uint32_t s = in.start[L.ray];
    for (uint32_t i = 0; i < n; ++i) {
        L.depth[i] = in.depth[s + i];
        if constexpr (Normals) L.nx[i] = in.nx[s + i], L.ny[i] = in.ny[s + i];
    }
    m = int(n);
    return true;
}

// Stores a finished list of m entries into the output lists (nothing when m
// is 0); a list that did not fit (cut) is not stored but queued.
template <bool Normals>
TORV_HD inline void storeRayList(const ListsOut& out, const RayWork& work, const RayListSlot& L, int m, bool cut) {
    if (cut) return queueRay(work, out.limits, L.ray);
    if (m <= 0) return;
    uint32_t base;
    if (!claimBlock(out.slotCounter, out.capacity, out.limits, uint32_t(m), base)) return;
    out.start[L.ray] = base;
    out.count[L.ray] = uint32_t(m);
    for (int i = 0; i < m; ++i) {
        out.depth[base + i] = L.depth[i];
        if constexpr (Normals) out.nx[base + i] = L.nx[i], out.ny[base + i] = L.ny[i];
    }
}

// ---- on the host -------------------------------------------------------------

// Runs a pass kernel k (which has a RayWork member `work`) into `out`: first
// through `first(k)` (a launch over all its items, chunked or not), then over
// the rays it queued, with lists four times as long each round, until none is
// queued. A list that would need more than 2^26 entries (which no grid the
// calls accept can make) fails the call (torv::fail).
void retryQueuedRays(IntervalBuffer& out, uint32_t& cap, uint32_t& queued, const uint32_t*& retry, RayWork& work,
                     uint32_t& batch);
void releaseRetry(RayWork& work, const uint32_t* retry);

template <class K, class First>
void launchWithRetries(K k, IntervalBuffer& out, First first) {
    k.work = RayWork{};
    k.work.queue = out.queue;
    first(k);
    uint32_t cap = kLocalRaySamples, queued = 0, batch = 0;
    const uint32_t* retry = nullptr;
    // Each round redoes the queued rays in batches that fit one work area.
    for (;;) {
        retryQueuedRays(out, cap, queued, retry, k.work, batch);
        if (!queued) break;
        for (uint32_t at = 0; at < queued; at += batch) {
            const uint32_t n = queued - at < batch ? queued - at : batch;
            k.work.retry = retry + at;
            dev::launch(k, 0, int(n));
            dev::deviceSynchronize();
        }
    }
}

}  // namespace offset
}  // namespace torv
