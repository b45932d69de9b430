/*
 * Manages the device memory of an interval buffer and works out, after a pass over the rays, what
 * must run again. A new buffer starts with its counters at zero; after a pass, inspectPass waits
 * for the device and reads back what was counted. If slots ran out, growForRedo enlarges the value
 * arrays for a whole new pass. Otherwise retryQueuedRays takes the rays queued as cut and prepares
 * longer lists for them alone.
 */
#include "device/messages.h"
#include "offset/interval_buffer.h"

#include <cstdio>

#include "solid/rays.h"

namespace torv {
namespace offset {

// Overwrites the pointers without freeing them, so growIntervalBuffer frees the old arrays first.
// b.withNormals must already be set, as it decides whether nx and ny get memory.
static void allocValues(IntervalBuffer& b, uint32_t capacity) {
    b.capacity = capacity;
    b.depth = dev::allocArray<float>(capacity);
    if (b.withNormals) {
        b.nx = dev::allocArray<float>(capacity);
        b.ny = dev::allocArray<float>(capacity);
    } else {
        b.nx = b.ny = nullptr;
    }
}

IntervalBuffer allocIntervalBuffer(int res, uint32_t capacity, bool withNormals) {
    IntervalBuffer b;
    b.rays = rayCount(res);
    b.withNormals = withNormals;
    b.rayStart = dev::allocArray<uint32_t>(b.rays + 1);
    b.rayCount = dev::allocArray<uint32_t>(b.rays + 1);
    b.slotCounter = dev::allocArray<int>(1);
    b.limits = dev::allocArray<uint32_t>(2);
    b.queue = dev::allocArray<uint32_t>(b.rays);
    allocValues(b, capacity);
    resetIntervalBuffer(b);
    return b;
}

// The queue is not cleared: its entries are read only up to the kRaysCut count, which is zeroed
// here.
void resetIntervalBuffer(IntervalBuffer& b) {
    dev::deviceZero(b.rayStart, (b.rays + 1) * sizeof(uint32_t));
    dev::deviceZero(b.rayCount, (b.rays + 1) * sizeof(uint32_t));
    dev::deviceZero(b.slotCounter, sizeof(int));
    dev::deviceZero(b.limits, 2 * sizeof(uint32_t));
}

// Old values are discarded, not copied, and the counters are not reset.
void growIntervalBuffer(IntervalBuffer& b, uint32_t capacity) {
    dev::deviceFree(b.nx);
    dev::deviceFree(b.ny);
    dev::deviceFree(b.depth);
    allocValues(b, capacity);
}

void freeIntervalBuffer(IntervalBuffer& b) {
    dev::deviceFree(b.rayStart);
    dev::deviceFree(b.rayCount);
    dev::deviceFree(b.slotCounter);
    dev::deviceFree(b.limits);
    dev::deviceFree(b.queue);
    dev::deviceFree(b.nx);
    dev::deviceFree(b.ny);
    dev::deviceFree(b.depth);
    b = IntervalBuffer{};
}

PassReport inspectPass(const IntervalBuffer& b, int d) {
    dev::deviceSynchronize();
    PassReport rep;
    rep.slotsNeeded = uint32_t(dev::readOne(b.slotCounter));
    uint32_t limits[2];
    dev::copyDeviceToHost(limits, b.limits, sizeof(limits));
    rep.raysRefused = limits[kRaysRefused];
    rep.raysCut = limits[kRaysCut];
    (void)d;
    return rep;
}

bool growForRedo(IntervalBuffer& b, const PassReport& rep, uint32_t maxCapacity) {
    // A counter that wrapped reads no larger than the capacity although rays
    // were refused; a redo could not tell how much room it needs.
    if (rep.slotsNeeded <= b.capacity || rep.slotsNeeded > maxCapacity) {
        torv::message(torv::kError, "Offsetting needs more than %u samples in one pass; the offset was not computed \n", maxCapacity);
        return false;
    }
    // With capacity 1000, maxCapacity 4000 and 1500 slots needed, the buffer grows to exactly
    // 1500.
    growIntervalBuffer(b, rep.slotsNeeded);
    return true;
}

void releaseRetry(RayWork& work, const uint32_t* retry) {
    dev::deviceFree(const_cast<uint32_t*>(retry));
    dev::deviceFree(work.depth);
    dev::deviceFree(work.nx);
    dev::deviceFree(work.ny);
    work.depth = work.nx = work.ny = nullptr;
    work.retry = nullptr;
}

// Entries of one retry round's work arrays (each of depth, nx, ny).
constexpr size_t kRetryWorkEntries = size_t(1) << 22;
// No list can be longer: the grid's rays and chords are bounded long before.
constexpr uint32_t kLongestList = 1u << 26;

void retryQueuedRays(IntervalBuffer& out, uint32_t& cap, uint32_t& queued, const uint32_t*& retry, RayWork& work,
                     uint32_t& batch) {
    dev::deviceSynchronize();
    uint32_t limits[2];
    dev::copyDeviceToHost(limits, out.limits, sizeof(limits));
    releaseRetry(work, retry);
    retry = nullptr;
    queued = limits[kRaysCut];
    // A pass with refused blocks is redone whole with a larger buffer.
    if (queued == 0 || limits[kRaysRefused] != 0) {
        queued = 0;
        return;
    }
    // From below 256 the lengths go 256, 1024, 4096 and so on. The largest accepted is 67108864,
    // and four times that still fits in 32 bits, so the check below sees the true value.
    cap = cap < 256 ? 256 : cap * 4;
    if (cap > kLongestList)
        torv::fail(dev::kErrorInvalidValue, "Offsetting: a ray's offset list would need more than %u entries; the offset was not computed \n",
                   kLongestList);
    // The rays are copied out of the queue because its count is zeroed below for the next round.
    uint32_t* list = dev::allocArray<uint32_t>(queued);
    dev::copyDeviceToDevice(list, out.queue, size_t(queued) * sizeof(uint32_t));
    retry = list;
    const uint32_t zero = 0;
    dev::copyHostToDevice(out.limits + kRaysCut, &zero, sizeof(zero));
    const size_t fit = kRetryWorkEntries / cap;
    // At cap 1024 a batch takes 4096 rays, or fewer if fewer are queued. When a single list
    // exceeds kRetryWorkEntries, fit is 0 and the batch is still one ray.
    batch = uint32_t(fit < 1 ? 1 : fit < queued ? fit : queued);
    const size_t entries = size_t(batch) * cap;
    work.cap = cap;
    work.depth = dev::allocArray<float>(entries);
    if (out.withNormals) {
        work.nx = dev::allocArray<float>(entries);
        work.ny = dev::allocArray<float>(entries);
    }
}

}  // namespace offset
}  // namespace torv
