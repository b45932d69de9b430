// The guard around every export: a failure anywhere inside a call (a refusal,
// a device status, an allocation, a cancellation) leaves the caller's records
// as they were and releases everything the call allocated.
//
// While a call runs, the device layer and hostAlloc file every block they hand
// out with the innermost CallScope of the calling thread. A block allocated
// before the call (one of the caller's arrays) that the call releases is only
// released when the outermost call succeeds, so a failure can put the
// caller's records back byte for byte. Nested exports (a Boolean sampling its
// meshes) open nested scopes: an inner success hands its blocks to the outer.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "device/device.h"
#include "device/messages.h"

namespace torv {

// Host blocks that belong to the call until it succeeds (mesh tables handed to
// the caller, large host buffers). Counted by the fault-injection seam.
void* hostAlloc(size_t bytes);
void hostFree(void* p);

// Fault-injection seam (tests): the n-th allocation of the calling thread from
// now on, counting device blocks and hostAlloc blocks from 1, fails as if
// memory were exhausted; 0 switches it off. allocationsSeen() counts the
// allocations since the last armAllocationFault call.
void armAllocationFault(long n);
long allocationsSeen();
// Called by every allocator before it allocates: false when this one must fail.
bool allocationMayProceed();

namespace scope {
// Allocators report their blocks; release() says whether a block may go now.
void filed(void* p, bool host);
bool release(void* p);
// True while the calling thread is inside an export.
bool inCall();
// True when p may be written in place: the running call (or a call it is
// nested in) allocated it, or no call is running. False for the caller's blocks.
bool ownedByCall(const void* p);
// Runs the host's own code (a handler) outside the current call: exports it
// makes are calls of their own, and no failure of theirs unwinds through it.
class OutsideCall {
  public:
    OutsideCall();
    ~OutsideCall();
    OutsideCall(const OutsideCall&) = delete;
    OutsideCall& operator=(const OutsideCall&) = delete;

  private:
    void* saved_;
};
}  // namespace scope

class CallScope {
  public:
    explicit CallScope(const char* exportName);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // Snapshots a caller record (a solid, a mesh record, a box) to restore on failure.
    void keep(void* record, size_t bytes);
    void commit();
    const char* name() const { return name_; }

    struct Impl;

  private:
    const char* name_;
    Impl* impl_;
    bool committed_ = false;
};

inline void keepRecords(CallScope&) {}
template <class T, class... Rest>
void keepRecords(CallScope& s, T* record, Rest... rest) {
    if (record) s.keep(const_cast<void*>(static_cast<const void*>(record)), sizeof(T));
    keepRecords(s, rest...);
}

// Runs body() as the export `name`: a result equal to failValue, or any
// exception, rolls the call back and returns failValue. An export called from
// inside another one (a Boolean sampling its mesh, an offset allocating its
// result) passes a thrown failure on, after its own rollback, to the outer
// call: a nested mallocTORV returns 0 whether it failed or not, so its caller
// could not tell otherwise.
enum class Rollback { onFailValue, onExceptionOnly };
template <class R, class Body, class... Records>
R guardedAs(Rollback when, const char* name, R failValue, Body&& body, Records*... records) {
    const bool nested = scope::inCall();
    int status = dev::kErrorUnknown;
    try {
        CallScope s(name);
        keepRecords(s, records...);
        R r = body();
        if (when == Rollback::onExceptionOnly || !(r == failValue)) s.commit();
        return r;
    } catch (const Failure&) {
        // Its text has gone out already.
        if (nested) throw;
        return failValue;
    } catch (const std::bad_alloc&) {
        message(kError, "%s: out of memory\n", name);
        status = dev::kErrorMemoryAllocation;
    } catch (const std::exception& e) {
        message(kError, "%s: %s\n", name, e.what());
    } catch (...) {
        message(kError, "%s: internal error\n", name);
    }
    if (nested) throw Failure(status);
    return failValue;
}
template <class R, class Body, class... Records>
R guarded(const char* name, R failValue, Body&& body, Records*... records) {
    return guardedAs(Rollback::onFailValue, name, failValue, static_cast<Body&&>(body), records...);
}
// For exports whose success and failure share a value (mallocTORV returns 0
// either way): only an exception rolls the call back.
template <class R, class Body, class... Records>
R guardedOnThrow(const char* name, R failValue, Body&& body, Records*... records) {
    return guardedAs(Rollback::onExceptionOnly, name, failValue, static_cast<Body&&>(body), records...);
}

}  // namespace torv
