#include "device/messages.h"
#include "offset/interval_buffer.h"

#include <cstdio>

#include "solid/rays.h"

namespace torv {
namespace offset {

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
    allocValues(b, capacity);
    resetIntervalBuffer(b);
    return b;
}

void resetIntervalBuffer(IntervalBuffer& b) {
    dev::deviceZero(b.rayStart, (b.rays + 1) * sizeof(uint32_t));
    dev::deviceZero(b.rayCount, (b.rays + 1) * sizeof(uint32_t));
    dev::deviceZero(b.slotCounter, sizeof(int));
    dev::deviceZero(b.limits, 2 * sizeof(uint32_t));
}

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
    // An overflowing pass is redone, and the redo reports its own cuts.
    if (rep.raysCut != 0 && rep.raysRefused == 0)
        torv::message(torv::kWarning, "Warning: %u rays of direction %d outgrew %d samples in an offsetting pass; the spans beyond were "
               "dropped \n",
               rep.raysCut, d, kMaxRaySamples);
    return rep;
}

bool growForRedo(IntervalBuffer& b, const PassReport& rep, uint32_t maxCapacity) {
    // A counter that wrapped reads no larger than the capacity although rays
    // were refused; a redo could not tell how much room it needs.
    if (rep.slotsNeeded <= b.capacity || rep.slotsNeeded > maxCapacity) {
        torv::message(torv::kError, "Offsetting needs more than %u samples in one pass; the offset was not computed \n", maxCapacity);
        return false;
    }
    growIntervalBuffer(b, rep.slotsNeeded);
    return true;
}

}  // namespace offset
}  // namespace torv
