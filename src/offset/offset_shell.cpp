// The offset shell of a solid, direction by direction, in four passes that
// alternate between two interval buffers, A and B: own ray into A, parallel
// rays A into B, first perpendicular family B into A, second A into B; then B
// is collected into the destination. A pass that overflows its buffer is
// redone with one large enough.
#include "offset/offset_call.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "offset/offset_collect.h"
#include "offset/offset_kernels.h"
#include "solid/rays.h"

namespace torv {
namespace offset {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs `pass` into `out` until it fits; false when it never can.
template <class Pass>
bool runPass(Pass pass, IntervalBuffer& out, int d, const OffsetOptions& options, OffsetStats* stats, int slot,
             Clock::time_point t0) {
    // A grown buffer with headroom, so that the later passes and directions,
    // which hold at least as many spans, seldom redo.
    int redone = 0;
    PassReport rep;
    const bool ok = runPassUntilItFits(out, d, options.maxCapacity, true, redone, pass, &rep);
    if (stats) {
        stats->redone += redone;
        if (ok) stats->samples[d][slot] = rep.slotsNeeded, stats->seconds[d][slot] = since(t0);
    }
    return ok;
}

}  // namespace

bool buildOffsetShell(const TORVcudaSolid& src, TORVcudaSolid& dst, float r, const OffsetOptions& options,
                      OffsetStats* stats, float rayEnd) {
    const int res = src.res;
    const float w = src.gridWidth;
    const int rays = int(rayCount(res));

    const bool normals = src.sampleNxArray[0] && src.sampleNxArray[1] && src.sampleNxArray[2];
    // The gaps between the balls shrink with r: so do the discs, and offset
    // 0 keeps the solid.
    const float rho = normals ? options.discSpacings * std::min(w, std::fabs(r)) : 0.0f;
    auto discsOf = [&](int p) { return SampleDiscs{src.sampleNxArray[p], src.sampleNyArray[p], rho}; };
    std::vector<int> window = buildParallelRayWindow(r + rho, w);
    const int P = int(window.size() / 2);
    int* dwindow = nullptr;
    if (P > 0) {
        dwindow = dev::allocArray<int>(window.size());
        dev::copyHostToDevice(dwindow, window.data(), window.size() * sizeof(int));
    }

    dst.gridWidth = w;
    mallocTORV(&dst, res);
    for (int a = 0; a < 3; ++a) dst.origin[a] = src.origin[a];

    const long long N = (long long)src.sampleNum[0] + src.sampleNum[1] + src.sampleNum[2];
    const int chunk = offsetChunkSize(N, r, w, res);
    if (stats) stats->chunk = chunk;

    uint32_t* scratch = dev::allocArray<uint32_t>(rayCount(res) + 1);
    IntervalBuffer A = allocIntervalBuffer(res, options.capacity, true);
    IntervalBuffer B = allocIntervalBuffer(res, options.capacity, true);
    PerpendicularSampleMap map = allocPerpendicularSampleMap(res, w, r + rho);

    bool ok = true;
    for (int d = 0; d < 3 && ok; ++d) {
        dev::Stream S = dev::streamCreate();
        dev::deviceSynchronize();
        auto t0 = Clock::now();
        ok = runPass(
            [&] {
                launchWithRetries(krTORVOffsetting_InRays<true>{src.sampleDepthArray[d], src.indexArray[d],
                                                                src.sampleNxArray[d], src.sampleNyArray[d], r,
                                                                short(d), rayEnd, listsOut(A), discsOf(d)},
                                  A, [&](const auto& k) { dev::launch(k, rays); });
            },
            A, d, options, stats, 0, t0);
        t0 = Clock::now();
        RayOccupancy occupancy = buildRayOccupancy(src.indexArray[d], res);
        ok = ok && runPass(
                       [&] {
                           launchWithRetries(krTORVOffsetting_ByParallelRays<true>{src.sampleDepthArray[d],
                                                                                src.indexArray[d], listsIn(A), dwindow,
                                                                                P, occupancy, short(d), res, w, r,
                                                                                rayEnd, listsOut(B), discsOf(d)},
                                             B, [&](const auto& k) { dev::launchInChunks(k, 0, rays, chunk, S, true); });
                       },
                       B, d, options, stats, 1, t0);
        freeRayOccupancy(occupancy);
        for (int s = 1; s <= 2 && ok; ++s) {
            const int p = (d + s) % 3;
            IntervalBuffer& in = s == 1 ? B : A;
            IntervalBuffer& out = s == 1 ? A : B;
            t0 = Clock::now();
            fillPerpendicularSampleMap(map, src.sampleDepthArray[p], src.indexArray[p], short(s));
            ok = runPass(
                [&] {
                    launchWithRetries(krTORVOffsetting_ByPerpendicularRays{src.sampleDepthArray[p], src.indexArray[p],
                                                                        short(s), listsIn(in), short(d), res, w, r,
                                                                        rayEnd, listsOut(out), map, discsOf(p)},
                                      out, [&](const auto& k) { dev::launchInChunks(k, 0, rays, chunk, S, true); });
                },
                out, d, options, stats, 1 + s, t0);
        }
        if (ok) {
            dev::deviceSynchronize();
            t0 = Clock::now();
            collectResult(B, dst, d, scratch);
            if (stats) stats->seconds[d][4] = since(t0), stats->samples[d][4] = uint32_t(dst.sampleNum[d]);
        }
        dev::streamDestroy(S);
    }

    freeIntervalBuffer(A);
    freeIntervalBuffer(B);
    freePerpendicularSampleMap(map);
    dev::deviceFree(scratch);
    dev::deviceFree(dwindow);
    if (!ok) FreeTORV(&dst);
    return ok;
}

}  // namespace offset
}  // namespace torv
