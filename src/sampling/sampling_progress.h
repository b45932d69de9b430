// Host loops of sampling that report progress and stop when the host cancels.
//
// The sampling call is one stage; its loops report within a window of it
// (setProgressWindow, per calling thread), each loop from the window's start
// to its end. Items run in pieces of `grain`; between pieces the calling
// thread reports and looks for a cancellation, and every thread stops taking
// pieces once the call is cancelled. A cancelled loop throws Failure after
// its parallel section, and the call's guard rolls the call back.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>

#include "device/device.h"
#include "device/progress.h"

namespace torv {

struct ProgressWindow {
    double lo = 0.0, hi = 1.0;
};
ProgressWindow& samplingProgressWindow();  // of the calling thread
inline void setProgressWindow(double lo, double hi) {
    samplingProgressWindow().lo = lo;
    samplingProgressWindow().hi = hi;
}

// One piece, kept out of line: the body compiles as on its own, whatever the loop around it.
template <class F>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void runPiece(F& body, long a, long b) {
    body(a, b);
}

// body(i0, i1) for items [first, end), in ranges of at most `grain` items.
template <class F>
void parallelPieces(long first, long end, long grain, F&& body) {
    if (end <= first) return;
    grain = std::max(1L, grain);
    const long n = end - first;
    const bool reporting = progressActive();
    const ProgressWindow window = samplingProgressWindow();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    auto pieces = [&](long a, long b) {
        const bool onCaller = reporting && std::this_thread::get_id() == caller;
        for (long p = a; p < b; p += grain) {
            if (stop.load(std::memory_order_relaxed)) return;
            const long q = std::min(b, p + grain);
            runPiece(body, p, q);
            const long all = done.fetch_add(q - p, std::memory_order_relaxed) + (q - p);
            if (onCaller && progressPollNoThrow(window.lo + (window.hi - window.lo) * double(all) / double(n)))
                stop.store(true);
        }
    };
    // The CPU backend's one parallel layer (its task arena and thread count).
    if (n > grain)
        dev::hostParallelFor(first, end, grain, pieces);
    else
        pieces(first, end);
    if (stop.load()) throwIfCancelled();
}

}  // namespace torv
