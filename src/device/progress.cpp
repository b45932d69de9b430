// Progress reports and cancellation for the calling thread's running call.
#include "device/progress.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "device/call_scope.h"
#include "device/device.h"
#include "device/handler_slot.h"
#include "device/messages.h"
#include "torv/torv.h"

namespace torv {

namespace {
HandlerSlot<TORVProgressHandler>& progressSlot() {
    static HandlerSlot<TORVProgressHandler>* slot = new HandlerSlot<TORVProgressHandler>();
    return *slot;
}

using Clock = std::chrono::steady_clock;
constexpr double kInterval = 0.1;  // seconds between reports
}  // namespace

struct ProgressStage::State {
    const char* name;
    int steps;
    int done = 0;
    double reported = 0;
    Clock::time_point last;
    bool cancelled = false;
    State* outer = nullptr;
};

namespace {
thread_local ProgressStage::State* tStage = nullptr;

// Returns true when the host asks to cancel.
bool report(ProgressStage::State* s, double fraction) {
    s->last = Clock::now();
    if (fraction < s->reported) fraction = s->reported;  // never backwards
    if (fraction > 1.0) fraction = 1.0;
    s->reported = fraction;
    const auto* h = progressSlot().get();
    if (!h) return false;
    int answer = 0;
    {
        // The host's code runs outside the call: exports it makes are calls of their own.
        scope::OutsideCall host;
        ProgressStage::State* saved = tStage;
        tStage = nullptr;
        answer = h->fn(s->name, fraction, h->user);
        tStage = saved;
    }
    if (answer != 0) {
        // Every enclosing stage of the call is cancelled with it.
        for (ProgressStage::State* o = s; o; o = o->outer) o->cancelled = true;
    }
    return s->cancelled;
}

[[noreturn]] void cancelled(const ProgressStage::State* s) {
    fail(dev::kErrorCancelled, "%s: cancelled by the host\n", s->name);
}
}  // namespace

ProgressStage::ProgressStage(const char* name, int steps) : state_(new State) {
    state_->name = name;
    state_->steps = steps > 0 ? steps : 1;
    state_->outer = tStage;
    if (state_->outer && state_->outer->cancelled) state_->cancelled = true;
    tStage = state_;
    if (report(state_, 0.0) || state_->cancelled) {
        // A constructor that throws runs no destructor: unlink the stage here.
        tStage = state_->outer;
        delete state_;
        state_ = nullptr;
        fail(dev::kErrorCancelled, "%s: cancelled by the host\n", name);
    }
}

ProgressStage::~ProgressStage() {
    if (!state_) return;
    tStage = state_->outer;
    delete state_;
}

void ProgressStage::step() {
    State* s = state_;
    ++s->done;
    if (s->done >= s->steps || Clock::now() - s->last >= std::chrono::duration<double>(kInterval)) {
        if (report(s, double(s->done) / s->steps)) cancelled(s);
    }
}

bool progressPollNoThrow(double within) {
    ProgressStage::State* s = tStage;
    if (!s) return false;
    if (s->cancelled) return true;
    if (Clock::now() - s->last < std::chrono::duration<double>(kInterval)) return false;
    if (within < 0) within = 0;
    if (within > 1) within = 1;
    return report(s, (s->done + within) / s->steps);
}

void progressPoll(double within) {
    if (progressPollNoThrow(within)) cancelled(tStage);
}

bool progressActive() { return tStage != nullptr; }

void throwIfCancelled() {
    if (tStage && tStage->cancelled) cancelled(tStage);
}

}  // namespace torv

extern "C" TORV_API void TORVSetProgressHandler(TORVProgressHandler handler, void* user) {
    torv::progressSlot().set(handler, user);
}
