// Offsetting with the perpendicular families reached through the spatial
// hash: own-ray and parallel-ray chords as in the ray-test offsetting, then
// the hashing pass, collection, and the union (grow) or difference (shrink)
// with the input. TORVOffsettingWithoutNormal carries depths alone;
// OffsettingBySpatialHashing, the step of successive offsetting, carries the
// balls' normals.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "device/call_scope.h"
#include "device/progress.h"
#include "device/messages.h"
#include "device/device.h"
#include "device/stage_clock.h"
#include "offset/interval_buffer.h"
#include "offset/offset_collect.h"
#include "offset/offset_kernels.h"
#include "offset_hash/hash_offset_kernels.h"
#include "offset_hash/offset_hash_call.h"
#include "offset_hash/sample_hash.h"
#include "solid/rays.h"
#include "solid/record_checks.h"
#include "solid/solid_grid.h"
#include "torv/torv.h"

namespace torv {

namespace {

constexpr int kLaunchRays = 81920;  // ten grid-stride steps of the 8192 threads

template <class T>
T* deviceCopyOf(const std::vector<T>& v) {
    if (v.empty()) return nullptr;
    T* p = dev::allocArray<T>(v.size());
    dev::copyHostToDevice(p, v.data(), v.size() * sizeof(T));
    return p;
}

// What the passes of every direction share: the windows (device copies),
// the two interval buffers and the launch size.
struct HashJob {
    TORVcudaSolid& input;
    float e;       // the offset distance
    float rayEnd;  // above 0: every list also holds the outside on [0, rayEnd]
    int res;
    float w;
    int rays;
    int chunk;
    bool balance;  // hash only the rays whose window holds points (the others are copied)
    uint32_t maxCapacity;
    int* parallelWindow;  // P pairs (buildParallelRayWindow)
    int P;
    int* hashWindow;  // Q pairs (reachableHashWindow)
    int Q;
    int* cellOffsets;  // per hash window pair, dr*res + dc
    int reach;         // the largest |dc| and |dr| of the hash window
    int* rowSpans;     // the hash window's rows as runs of cells; null when they are not
    int rowSpanCount;
    offset::IntervalBuffer A, B;
    HashOffsetPhases& ph;
};

// Fills the job's windows for distance e on the input's grid.
void buildWindows(HashJob& job) {
    const float e = job.e, w = job.w;
    const std::vector<int> parallelWindow = offset::buildParallelRayWindow(e, w);
    job.P = int(parallelWindow.size() / 2);
    job.parallelWindow = deviceCopyOf(parallelWindow);
    // The hash window without its outer cells, which hold no point within e:
    // the same shell with fewer cells to visit (and more rays left to the copy).
    const std::vector<int> hashWindow = reachableHashWindow(buildHashWindow(e, w), e, w);
    job.Q = int(hashWindow.size() / 2);
    job.hashWindow = deviceCopyOf(hashWindow);
    std::vector<int> cellOffsets(static_cast<size_t>(job.Q));
    job.reach = 0;
    for (int s = 0; s < job.Q; ++s) {
        const int dc = hashWindow[2 * s], dr = hashWindow[2 * s + 1];
        cellOffsets[s] = dr * job.res + dc;
        job.reach = std::max({job.reach, std::abs(dc), std::abs(dr)});
    }
    job.cellOffsets = deviceCopyOf(cellOffsets);
    // Row by row when every row of the window is one run of cells.
    const std::vector<int> rowSpans = windowRowSpans(hashWindow);
    job.rowSpanCount = int(rowSpans.size() / 3);
    job.rowSpans = job.rowSpanCount > 0 ? deviceCopyOf(rowSpans) : nullptr;
}

void releaseJob(HashJob& job) {
    offset::freeIntervalBuffer(job.A);
    offset::freeIntervalBuffer(job.B);
    dev::deviceFree(job.parallelWindow);
    dev::deviceFree(job.hashWindow);
    dev::deviceFree(job.cellOffsets);
    dev::deviceFree(job.rowSpans);
}

// Runs one pass into `out` and redoes it with a larger buffer while some
// ray's block did not fit. False when no buffer can hold the pass.
template <class Launch>
bool runPass(HashJob& job, offset::IntervalBuffer& out, int d, Launch&& launchAll) {
    return offset::runPassUntilItFits(out, d, job.maxCapacity, false, job.ph.redone, launchAll);
}

// Own-ray chords into A.
template <bool Normals>
bool ownRayPass(HashJob& job, short d) {
    const TORVcudaSolid& in = job.input;
    const auto t0 = StageClock::now();
    const bool ok = runPass(job, job.A, d, [&] {
        offset::launchWithRetries(
            offset::krTORVOffsetting_InRays<Normals>{in.sampleDepthArray[d], in.indexArray[d],
                                                     Normals ? in.sampleNxArray[d] : nullptr,
                                                     Normals ? in.sampleNyArray[d] : nullptr, job.e, d, job.rayEnd,
                                                     offset::listsOut(job.A)},
            job.A, [&](const auto& k) { dev::launch(k, job.rays); });
    });
    job.ph.inRays += secondsSince(t0);
    return ok;
}

// Parallel-ray chords, A into B.
template <bool Normals>
bool parallelRayPass(HashJob& job, short d) {
    const TORVcudaSolid& in = job.input;
    const auto t0 = StageClock::now();
    offset::RayOccupancy occupancy = offset::buildRayOccupancy(in.indexArray[d], job.res);
    const bool ok = runPass(job, job.B, d, [&] {
        offset::launchWithRetries(
            offset::krTORVOffsetting_ByParallelRays<Normals>{in.sampleDepthArray[d], in.indexArray[d],
                                                             offset::listsIn(job.A), job.parallelWindow, job.P,
                                                             occupancy, d, job.res, job.w, job.e, job.rayEnd,
                                                             offset::listsOut(job.B)},
            job.B, [&](const auto& k) { dev::launchInChunks(k, 0, job.rays, job.chunk); });
    });
    offset::freeRayOccupancy(occupancy);
    job.ph.parallel += secondsSince(t0);
    return ok;
}

// Perpendicular chords through the hash of families (d+1)%3 and (d+2)%3, B
// into A. With the workload balanced, the rays without points in their
// windows (the first F of the ray list) are copied, the rest hashed in ray order.
template <bool Normals>
bool hashingPass(HashJob& job, short d) {
    auto t0 = StageClock::now();
    int total = 0, outside = 0;
    unsigned int* table = nullptr;
    float* positions = nullptr;
    job.input.BuildSampleHash(d, total, table, positions, &outside);
    job.ph.outside += uint32_t(outside);
    job.ph.hashBuild += secondsSince(t0);

    t0 = StageClock::now();
    unsigned int* rayList = nullptr;
    int F = 0;
    if (job.balance) EstimateRayWorkload(table, job.hashWindow, job.Q, job.res, rayList, &F);
    job.ph.workload += secondsSince(t0);

    t0 = StageClock::now();
    const HashPassArrays hash{positions, table,           job.hashWindow, job.Q,        d,
                              job.res,   job.w,           job.e,          job.cellOffsets, job.reach,
                              job.rowSpans, job.rowSpanCount, job.rayEnd, unsigned(total + outside)};
    dev::Stream S = dev::streamCreate();
    const bool ok = runPass(job, job.A, d, [&] {
        if (rayList)
            dev::launch(krTORVOffsetting_OnlyCopyAsNotEffectedBySamplesOnPerpendicularRays<Normals>{
                            rayList, offset::listsIn(job.B), offset::listsOut(job.A)},
                        0, F);
        offset::launchWithRetries(
            krTORVOffsetting_BySpatialHashingSamplesOnPerpendicularRays<Normals>{
                hash, rayList, offset::listsIn(job.B), offset::listsOut(job.A)},
            job.A, [&](const auto& k) { dev::launchInChunks(k, rayList ? F : 0, job.rays, job.chunk, S, true); });
    });
    dev::streamDestroy(S);
    dev::deviceFree(rayList);
    dev::deviceFree(table);
    dev::deviceFree(positions);
    job.ph.hashing += secondsSince(t0);
    return ok;
}

// The three passes of direction d, then A into the output's arrays.
template <bool Normals>
bool offsetDirection(HashJob& job, short d, TORVcudaSolid& output, uint32_t* scratch) {
    if (!ownRayPass<Normals>(job, d) || !parallelRayPass<Normals>(job, d) || !hashingPass<Normals>(job, d))
        return false;
    const auto t0 = StageClock::now();
    offset::collectResult(job.A, output, d, scratch);
    job.ph.collection += secondsSince(t0);
    return true;
}

// The refusals before any work, and the grid's enlargement for growing.
bool checkAndMakeRoom(TORVcudaSolid* input, TORVcudaSolid* output, float offsetValue) {
    if (!input || !output || input->res < 1 || !(input->gridWidth > 0.0f) || !std::isfinite(offsetValue)) {
        torv::message(torv::kError, "Offsetting: needs a solid with a ray grid and a finite offset; nothing done \n");
        return false;
    }
    const bool grow = !(offsetValue < 0.0f);
    const float e = std::fabs(offsetValue);
    // The windows' half-sizes and the chunk size are ints of e / w.
    if (!(double(e) / double(input->gridWidth) <= 46340.0)) {
        torv::message(torv::kError, "Offsetting: the offset %g is more than 46340 ray spacings; nothing done \n", double(offsetValue));
        return false;
    }
    if (grow && makeRoomToGrow(*input, e) == GridRoom::kRefused) {
        torv::message(torv::kError, "Offsetting: the grid cannot be enlarged for the offset %g, nothing done \n", double(offsetValue));
        return false;
    }
    return true;
}

}  // namespace

int normalStepChunk(const TORVcudaSolid& input, float e) {
    const int res = input.res;
    const long long rays = (long long)res * res;
    const int N = int(std::ceil(e / input.gridWidth + 1.415f));
    const long long total = (long long)input.sampleNum[0] + input.sampleNum[1] + input.sampleNum[2];
    // The product can pass 32 bits on large solids; it only sets the launch count.
    const long long t1 = total * (2LL * N + 1) / (3LL * res);
    const int t2 = int(float(t1) * 0.001f + 0.5f);
    const int t3 = (2 * t2 + 1) / 2;
    if (t3 == 0) return int(rays);
    const int C = int(std::ceil(float(rays) / float(t3) * (1.0f / 8192.0f))) * 8192;
    return C == 0 ? int(rays) : C;
}

template <bool Normals>
bool offsetBySpatialHashing(TORVcudaSolid* input, TORVcudaSolid* output, float offsetValue, int balanceWorkload,
                            HashOffsetPhases* phases, uint32_t initialCapacity, uint32_t maxCapacity,
                            bool seedOutside) {
    HashOffsetPhases local;
    HashOffsetPhases& ph = phases ? *phases : local;
    auto t0 = StageClock::now();
    if (!checkAndMakeRoom(input, output, offsetValue)) return false;
    ph.enlarge += secondsSince(t0);

    const bool grow = !(offsetValue < 0.0f);
    const float e = std::fabs(offsetValue);
    const int res = input->res;
    const float w = input->gridWidth;
    // Shrinking: the lists also hold the outside of the solid up to beyond
    // any chord end, which the difference below ignores (rayIsSettled).
    const float rayEnd = grow || !seedOutside ? 0.0f : offset::shrinkingRayEnd(res, w, e);
    HashJob job{*input, e, rayEnd, res, w, res * res, Normals ? normalStepChunk(*input, e) : kLaunchRays,
                balanceWorkload > 0, maxCapacity, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, {}, {}, ph};
    buildWindows(job);

    output->gridWidth = w;
    mallocTORV(output, res);
    for (int a = 0; a < 3; ++a) output->origin[a] = input->origin[a];
    uint32_t* scratch = dev::allocArray<uint32_t>(size_t(job.rays) + 1);
    job.A = offset::allocIntervalBuffer(res, initialCapacity, Normals);
    job.B = offset::allocIntervalBuffer(res, initialCapacity, Normals);

    bool ok = true;
    for (short d = 0; d < 3 && ok; ++d) ok = offsetDirection<Normals>(job, d, *output, scratch);

    releaseJob(job);
    dev::deviceFree(scratch);
    if (ph.outside != 0)
        torv::message(torv::kWarning, "Warning: %u samples lie outside the ray grid and were left out of the offset \n", ph.outside);
    if (!ok) {
        FreeTORV(output);
        *output = TORVcudaSolid{};
        return false;
    }

    t0 = StageClock::now();
    if (grow) {
        output->BooleanOperation(*input, 0);
    } else {
        input->BooleanOperation(*output, 2);
        input->SwapSolid(*output);
    }
    ph.boolean += secondsSince(t0);
    return true;
}

template bool offsetBySpatialHashing<false>(TORVcudaSolid*, TORVcudaSolid*, float, int, HashOffsetPhases*, uint32_t,
                                            uint32_t, bool);
template bool offsetBySpatialHashing<true>(TORVcudaSolid*, TORVcudaSolid*, float, int, HashOffsetPhases*, uint32_t,
                                           uint32_t, bool);

}  // namespace torv

using namespace torv;

bool TORVcudaSolid::OffsettingBySpatialHashing(TORVcudaSolid* output, float offset, int balanceWorkload) {
    return offsetBySpatialHashing<true>(this, output, offset, balanceWorkload);
}

extern "C" TORV_API bool TORVOffsettingWithoutNormal(TORVcudaSolid* input, TORVcudaSolid* output, float offset,
                                                     int balanceWorkload) {
    return torv::guarded(
        "TORVOffsettingWithoutNormal", false,
        [&] {
            return torv::inStage("offset", [&] {
                switch (planOffset("TORVOffsettingWithoutNormal", input, output, offset)) {
                    case OffsetPlan::kRefused: return false;
                    case OffsetPlan::kEmpty: emptySolidOnGrid(*input, *output); return true;
                    case OffsetPlan::kRun: break;
                }
                return offsetBySpatialHashing<false>(input, output, offset, balanceWorkload);
            });
        },
        input, output);
}
