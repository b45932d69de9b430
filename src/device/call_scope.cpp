// Call scopes: which blocks a call allocated, which caller blocks it released,
// and the caller records to put back when it fails.
#include "device/call_scope.h"

#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device/device.h"

namespace torv {

struct CallScope::Impl {
    Impl* outer = nullptr;
    std::unordered_map<void*, bool> allocated;  // block -> host block
    std::vector<void*> deferred;                // caller blocks released by the call
    struct Snapshot {
        void* record;
        std::vector<unsigned char> bytes;
    };
    std::vector<Snapshot> snapshots;
};

namespace {
thread_local CallScope::Impl* tInnermost = nullptr;
thread_local long tFailAt = 0;
thread_local long tSeen = 0;

void releaseNow(void* p, bool host) {
    if (host)
        free(p);
    else
        dev::deviceFreeUntracked(p);
}
}  // namespace

void armAllocationFault(long n) {
    tFailAt = n;
    tSeen = 0;
}
long allocationsSeen() { return tSeen; }
bool allocationMayProceed() {
    ++tSeen;
    if (tFailAt > 0 && tSeen == tFailAt) return false;
    return true;
}

namespace scope {
void filed(void* p, bool host) {
    if (p && tInnermost) tInnermost->allocated.emplace(p, host);
}
bool release(void* p) {
    CallScope::Impl* s = tInnermost;
    if (!p || !s) return true;
    auto it = s->allocated.find(p);
    if (it != s->allocated.end()) {
        s->allocated.erase(it);
        return true;
    }
    try {
        s->deferred.push_back(p);
    } catch (...) {
        // No room to remember it: the block stays allocated rather than be
        // lost to a rollback.
    }
    return false;
}
bool inCall() { return tInnermost != nullptr; }

bool ownedByCall(const void* p) {
    if (!tInnermost) return true;
    for (CallScope::Impl* s = tInnermost; s; s = s->outer)
        if (s->allocated.count(const_cast<void*>(p))) return true;
    return false;
}

OutsideCall::OutsideCall() : saved_(tInnermost) { tInnermost = nullptr; }
OutsideCall::~OutsideCall() { tInnermost = static_cast<CallScope::Impl*>(saved_); }
}  // namespace scope

void* hostAlloc(size_t bytes) {
    // Said here, so that no caller that only checks for null fails silently.
    auto refused = [bytes]() -> void* {
        message(kError, "out of memory: %zu bytes of host memory could not be allocated\n", bytes);
        return nullptr;
    };
    if (!allocationMayProceed()) return refused();
    void* p = malloc(bytes ? bytes : 1);
    if (!p) return refused();
    try {
        scope::filed(p, true);
    } catch (...) {
        free(p);
        return refused();
    }
    return p;
}

void hostFree(void* p) {
    if (!p) return;
    CallScope::Impl* s = tInnermost;
    if (s) {
        auto it = s->allocated.find(p);
        if (it != s->allocated.end()) s->allocated.erase(it);
    }
    // Caller-owned host blocks are never released by a call; this is the call's own.
    free(p);
}

CallScope::CallScope(const char* exportName) : name_(exportName), impl_(new Impl) {
    impl_->outer = tInnermost;
    tInnermost = impl_;
}

void CallScope::keep(void* record, size_t bytes) {
    Impl::Snapshot s;
    s.record = record;
    s.bytes.assign(static_cast<unsigned char*>(record), static_cast<unsigned char*>(record) + bytes);
    impl_->snapshots.push_back(std::move(s));
}

// Room for the hand-over to the outer call is made here, where a failure is
// still the call's failure: the destructor must not allocate.
void CallScope::commit() {
    if (Impl* outer = impl_->outer) {
        outer->allocated.reserve(outer->allocated.size() + impl_->allocated.size());
        outer->deferred.reserve(outer->deferred.size() + impl_->deferred.size());
    }
    committed_ = true;
}

CallScope::~CallScope() {
    Impl* s = impl_;
    tInnermost = s->outer;
    Impl* outer = s->outer;
    if (committed_) {
        // The call's blocks now belong to the records it filled (or to the outer call).
        if (outer) {
            while (!s->allocated.empty()) outer->allocated.insert(s->allocated.extract(s->allocated.begin()));
            for (void* p : s->deferred) {
                auto it = outer->allocated.find(p);
                if (it != outer->allocated.end()) {
                    outer->allocated.erase(it);
                    dev::deviceFreeUntracked(p);
                } else {
                    outer->deferred.push_back(p);
                }
            }
        } else {
            for (void* p : s->deferred) dev::deviceFreeUntracked(p);
        }
    } else {
        for (auto& a : s->allocated) releaseNow(a.first, a.second);
        for (auto it = s->snapshots.rbegin(); it != s->snapshots.rend(); ++it)
            memcpy(it->record, it->bytes.data(), it->bytes.size());
    }
    delete s;
}

}  // namespace torv
