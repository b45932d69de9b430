// Progress of long calls and their cancellation by the host.
//
// A call marks its stages with ProgressStage (a name and a number of steps);
// launches and long host loops call progressPoll with how far the current step
// has come. At most every 0.1 s the host's progress handler hears the stage
// and the fraction done; a nonzero answer cancels: progressPoll throws
// torv::Failure on the calling thread and the export's guard rolls the call
// back. Worker threads never call the handler: only the thread that made the
// call holds a stage.
#pragma once

namespace torv {

class ProgressStage {
  public:
    ProgressStage(const char* name, int steps);
    ~ProgressStage();
    ProgressStage(const ProgressStage&) = delete;
    ProgressStage& operator=(const ProgressStage&) = delete;
    // One step done; the last one reports fraction 1.
    void step();

    struct State;

  private:
    State* state_;
};

// Runs f() as one stage of a single step, reported done when f returns.
template <class F>
auto inStage(const char* name, F&& f) -> decltype(f()) {
    ProgressStage stage(name, 1);
    auto r = f();
    stage.step();
    return r;
}

// within: the fraction of the current step done (0 to 1). Throws Failure when
// the host cancels.
void progressPoll(double within = 0.0);
// The same without throwing: true when the call is cancelled (for loops that
// must leave their parallel section before unwinding).
bool progressPollNoThrow(double within);
// True when this thread is inside a call that holds a stage.
bool progressActive();
// Throws Failure when the host has cancelled the running call.
void throwIfCancelled();

}  // namespace torv
