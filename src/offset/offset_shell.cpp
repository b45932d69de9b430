// The offset shell of a solid, direction by direction, in four passes that
// alternate between two interval buffers, A and B: own ray into A, parallel
// rays A into B, first perpendicular family B into A, second A into B; then B
// is collected into the destination. A pass that overflows its buffer is
// redone with one large enough.
#include "offset/offset_call.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "device/stage_clock.h"
#include "offset/offset_collect.h"
#include "offset/offset_kernels.h"
#include "solid/rays.h"

namespace torv {
namespace offset {

namespace {

// What the passes of every direction share.
struct ShellJob {
    const TORVcudaSolid& src;
    float r;       // the offset distance
    float rho;     // the radius of the samples' discs (0: plain balls)
    float rayEnd;  // above 0: every list also holds the outside on [0, rayEnd]
    int res;
    float w;
    int rays;
    int chunk;    // rays per launch of the chunked passes
    int* window;  // device: the parallel-ray window for r + rho, P pairs
    int P;
    IntervalBuffer A, B;
    PerpendicularSampleMap map;
    const OffsetOptions& options;
    OffsetStats* stats;

    SampleDiscs discsOf(int p) const { return SampleDiscs{src.sampleNxArray[p], src.sampleNyArray[p], rho}; }
};

// Runs `pass` into `out` until it fits; false when it never can. The figures
// go to slot `slot` of the job's stats.
template <class Pass>
bool runPass(ShellJob& job, Pass pass, IntervalBuffer& out, int d, int slot, StageClock::time_point t0) {
    // A grown buffer with headroom, so that the later passes and directions,
    // which hold at least as many spans, seldom redo.
    int redone = 0;
    PassReport rep;
    const bool ok = runPassUntilItFits(out, d, job.options.maxCapacity, true, redone, pass, &rep);
    if (job.stats) {
        job.stats->redone += redone;
        if (ok) job.stats->samples[d][slot] = rep.slotsNeeded, job.stats->seconds[d][slot] = secondsSince(t0);
    }
    return ok;
}

// The chords of each ray's own samples into A.
bool ownRayPass(ShellJob& job, int d) {
    const TORVcudaSolid& src = job.src;
    const auto t0 = StageClock::now();
    return runPass(
        job,
        [&] {
            launchWithRetries(krTORVOffsetting_InRays<true>{src.sampleDepthArray[d], src.indexArray[d],
                                                            src.sampleNxArray[d], src.sampleNyArray[d], job.r,
                                                            short(d), job.rayEnd, listsOut(job.A), job.discsOf(d)},
                              job.A, [&](const auto& k) { dev::launch(k, job.rays); });
        },
        job.A, d, 0, t0);
}

// The chords of the samples on parallel rays within reach, A into B.
bool parallelRayPass(ShellJob& job, int d, dev::Stream S) {
    const TORVcudaSolid& src = job.src;
    const auto t0 = StageClock::now();
    RayOccupancy occupancy = buildRayOccupancy(src.indexArray[d], job.res);
    const bool ok = runPass(
        job,
        [&] {
            launchWithRetries(krTORVOffsetting_ByParallelRays<true>{src.sampleDepthArray[d], src.indexArray[d],
                                                                    listsIn(job.A), job.window, job.P, occupancy,
                                                                    short(d), job.res, job.w, job.r, job.rayEnd,
                                                                    listsOut(job.B), job.discsOf(d)},
                              job.B, [&](const auto& k) { dev::launchInChunks(k, 0, job.rays, job.chunk, S, true); });
        },
        job.B, d, 1, t0);
    freeRayOccupancy(occupancy);
    return ok;
}

// The chords of the samples of perpendicular family p = (d + s) % 3: B into
// A for s = 1, A into B for s = 2.
bool perpendicularRayPass(ShellJob& job, int d, int s, dev::Stream S) {
    const TORVcudaSolid& src = job.src;
    const int p = (d + s) % 3;
    IntervalBuffer& in = s == 1 ? job.B : job.A;
    IntervalBuffer& out = s == 1 ? job.A : job.B;
    const auto t0 = StageClock::now();
    fillPerpendicularSampleMap(job.map, src.sampleDepthArray[p], src.indexArray[p], short(s));
    return runPass(
        job,
        [&] {
            launchWithRetries(krTORVOffsetting_ByPerpendicularRays{src.sampleDepthArray[p], src.indexArray[p],
                                                                   short(s), listsIn(in), short(d), job.res, job.w,
                                                                   job.r, job.rayEnd, listsOut(out), job.map,
                                                                   job.discsOf(p)},
                              out, [&](const auto& k) { dev::launchInChunks(k, 0, job.rays, job.chunk, S, true); });
        },
        out, d, 1 + s, t0);
}

// The four passes of direction d, then B into the destination's arrays.
bool offsetDirection(ShellJob& job, int d, TORVcudaSolid& dst, uint32_t* scratch) {
    dev::Stream S = dev::streamCreate();
    dev::deviceSynchronize();
    bool ok = ownRayPass(job, d) && parallelRayPass(job, d, S);
    for (int s = 1; s <= 2 && ok; ++s) ok = perpendicularRayPass(job, d, s, S);
    if (ok) {
        dev::deviceSynchronize();
        const auto t0 = StageClock::now();
        collectResult(job.B, dst, d, scratch);
        if (job.stats) job.stats->seconds[d][4] = secondsSince(t0), job.stats->samples[d][4] = uint32_t(dst.sampleNum[d]);
    }
    dev::streamDestroy(S);
    return ok;
}

}  // namespace

bool buildOffsetShell(const TORVcudaSolid& src, TORVcudaSolid& dst, float r, const OffsetOptions& options,
                      OffsetStats* stats, float rayEnd) {
    const int res = src.res;
    const float w = src.gridWidth;
    const bool normals = src.sampleNxArray[0] && src.sampleNxArray[1] && src.sampleNxArray[2];
    // The gaps between the balls shrink with r: so do the discs, and offset
    // 0 keeps the solid.
    const float rho = normals ? options.discSpacings * std::min(w, std::fabs(r)) : 0.0f;
    const std::vector<int> window = buildParallelRayWindow(r + rho, w);
    const long long N = (long long)src.sampleNum[0] + src.sampleNum[1] + src.sampleNum[2];
    ShellJob job{src, r, rho, rayEnd, res, w, int(rayCount(res)), offsetChunkSize(N, r, w, res), nullptr,
                 int(window.size() / 2), {}, {}, {}, options, stats};
    if (stats) stats->chunk = job.chunk;
    if (job.P > 0) {
        job.window = dev::allocArray<int>(window.size());
        dev::copyHostToDevice(job.window, window.data(), window.size() * sizeof(int));
    }

    dst.gridWidth = w;
    mallocTORV(&dst, res);
    for (int a = 0; a < 3; ++a) dst.origin[a] = src.origin[a];

    uint32_t* scratch = dev::allocArray<uint32_t>(rayCount(res) + 1);
    job.A = allocIntervalBuffer(res, options.capacity, true);
    job.B = allocIntervalBuffer(res, options.capacity, true);
    job.map = allocPerpendicularSampleMap(res, w, r + rho);

    bool ok = true;
    for (int d = 0; d < 3 && ok; ++d) ok = offsetDirection(job, d, dst, scratch);

    freeIntervalBuffer(job.A);
    freeIntervalBuffer(job.B);
    freePerpendicularSampleMap(job.map);
    dev::deviceFree(scratch);
    dev::deviceFree(job.window);
    if (!ok) FreeTORV(&dst);
    return ok;
}

}  // namespace offset
}  // namespace torv
