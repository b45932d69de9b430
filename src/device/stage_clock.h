// Wall-clock seconds of a call's stages, for the figures benchmarks read.
#pragma once

#include <chrono>

namespace torv {

using StageClock = std::chrono::steady_clock;
inline double secondsSince(StageClock::time_point t0) {
    return std::chrono::duration<double>(StageClock::now() - t0).count();
}

}  // namespace torv
