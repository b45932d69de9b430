// Offsetting with the perpendicular families reached through the spatial
// hash: own-ray and parallel-ray chords as in the ray-test offsetting, then
// the hashing pass, collection, and the union (grow) or difference (shrink)
// with the input. TORVOffsettingWithoutNormal carries depths alone;
// OffsettingBySpatialHashing, the step of successive offsetting, carries the
// balls' normals.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "device/call_scope.h"
#include "device/progress.h"
#include "device/messages.h"
#include "device/device.h"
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
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class T>
T* deviceCopyOf(const std::vector<T>& v) {
    if (v.empty()) return nullptr;
    T* p = dev::allocArray<T>(v.size());
    dev::copyHostToDevice(p, v.data(), v.size() * sizeof(T));
    return p;
}

// Runs one pass into `out` and redoes it with a larger buffer while some
// ray's block did not fit. False when no buffer can hold the pass.
template <class Launch>
bool runPass(offset::IntervalBuffer& out, int d, int& redone, uint32_t maxCapacity, Launch&& launchAll) {
    return offset::runPassUntilItFits(out, d, maxCapacity, false, redone, launchAll);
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
    if (!input || !output || input->res < 1 || !(input->gridWidth > 0.0f) || !std::isfinite(offsetValue)) {
        torv::message(torv::kError, "Offsetting: needs a solid with a ray grid and a finite offset; nothing done \n");
        return false;
    }
    auto t0 = Clock::now();

    const bool grow = !(offsetValue < 0.0f);
    const float e = std::fabs(offsetValue);
    const float w = input->gridWidth;
    // The windows' half-sizes and the chunk size are ints of e / w.
    if (!(double(e) / double(w) <= 46340.0)) {
        torv::message(torv::kError, "Offsetting: the offset %g is more than 46340 ray spacings; nothing done \n", double(offsetValue));
        return false;
    }
    if (grow && makeRoomToGrow(*input, e) == GridRoom::kRefused) {
        torv::message(torv::kError, "Offsetting: the grid cannot be enlarged for the offset %g, nothing done \n", double(offsetValue));
        return false;
    }
    const int res = input->res;
    const int rays = res * res;
    ph.enlarge += since(t0);

    const std::vector<int> parallelWindow = offset::buildParallelRayWindow(e, w);
    const int P = int(parallelWindow.size() / 2);
    int* parallelDev = deviceCopyOf(parallelWindow);
    // The hash window without its outer cells, which hold no point within e:
    // the same shell with fewer cells to visit (and more rays left to the copy).
    const std::vector<int> hashWindow = reachableHashWindow(buildHashWindow(e, w), e, w);
    const int Q = int(hashWindow.size() / 2);
    int* hashDev = deviceCopyOf(hashWindow);
    std::vector<int> cellOffsets(static_cast<size_t>(Q));
    int reach = 0;
    for (int s = 0; s < Q; ++s) {
        const int dc = hashWindow[2 * s], dr = hashWindow[2 * s + 1];
        cellOffsets[s] = dr * res + dc;
        reach = std::max({reach, std::abs(dc), std::abs(dr)});
    }
    int* cellOffDev = deviceCopyOf(cellOffsets);
    // Row by row when every row of the window is one run of cells.
    const std::vector<int> rowSpans = windowRowSpans(hashWindow);
    const int rowSpanCount = int(rowSpans.size() / 3);
    int* rowSpanDev = rowSpanCount > 0 ? deviceCopyOf(rowSpans) : nullptr;

    output->gridWidth = w;
    mallocTORV(output, res);
    for (int a = 0; a < 3; ++a) output->origin[a] = input->origin[a];
    const int chunk = Normals ? normalStepChunk(*input, e) : kLaunchRays;
    // Shrinking: the lists also hold the outside of the solid up to beyond
    // any chord end, which the difference below ignores (rayIsSettled).
    const float rayEnd = grow || !seedOutside ? 0.0f : offset::shrinkingRayEnd(res, w, e);

    uint32_t* T = dev::allocArray<uint32_t>(size_t(rays) + 1);
    offset::IntervalBuffer A = offset::allocIntervalBuffer(res, initialCapacity, Normals);
    offset::IntervalBuffer B = offset::allocIntervalBuffer(res, initialCapacity, Normals);

    bool ok = true;
    for (short d = 0; d < 3 && ok; ++d) {
        // Own-ray chords into A.
        t0 = Clock::now();
        ok = runPass(A, d, ph.redone, maxCapacity, [&] {
            offset::launchWithRetries(
                offset::krTORVOffsetting_InRays<Normals>{input->sampleDepthArray[d], input->indexArray[d],
                                                         Normals ? input->sampleNxArray[d] : nullptr,
                                                         Normals ? input->sampleNyArray[d] : nullptr, e, d, rayEnd,
                                                         offset::listsOut(A)},
                A, [&](const auto& k) { dev::launch(k, rays); });
        });
        ph.inRays += since(t0);
        if (!ok) break;

        // Parallel-ray chords, A into B.
        t0 = Clock::now();
        offset::RayOccupancy occupancy = offset::buildRayOccupancy(input->indexArray[d], res);
        ok = runPass(B, d, ph.redone, maxCapacity, [&] {
            offset::launchWithRetries(
                offset::krTORVOffsetting_ByParallelRays<Normals>{input->sampleDepthArray[d], input->indexArray[d],
                                                                 offset::listsIn(A), parallelDev, P, occupancy, d, res,
                                                                 w, e, rayEnd, offset::listsOut(B)},
                B, [&](const auto& k) { dev::launchInChunks(k, 0, rays, chunk); });
        });
        offset::freeRayOccupancy(occupancy);
        ph.parallel += since(t0);
        if (!ok) break;

        t0 = Clock::now();
        int total = 0, outside = 0;
        unsigned int* table = nullptr;
        float* positions = nullptr;
        input->BuildSampleHash(d, total, table, positions, &outside);
        ph.outside += uint32_t(outside);
        ph.hashBuild += since(t0);

        t0 = Clock::now();
        const bool balance = balanceWorkload > 0;
        unsigned int* rayList = nullptr;
        int F = 0;
        if (balance) EstimateRayWorkload(table, hashDev, Q, res, rayList, &F);
        ph.workload += since(t0);

        // Perpendicular chords through the hash, B into A.
        t0 = Clock::now();
        dev::Stream S = dev::streamCreate();
        const HashPassArrays hash{positions, table, hashDev, Q, d, res, w, e, cellOffDev, reach, rowSpanDev,
                                  rowSpanCount, rayEnd};
        ok = runPass(A, d, ph.redone, maxCapacity, [&] {
            if (balance)
                dev::launch(krTORVOffsetting_OnlyCopyAsNotEffectedBySamplesOnPerpendicularRays<Normals>{
                                rayList, offset::listsIn(B), offset::listsOut(A)},
                            0, F);
            offset::launchWithRetries(
                krTORVOffsetting_BySpatialHashingSamplesOnPerpendicularRays<Normals>{
                    hash, balance ? rayList : nullptr, offset::listsIn(B), offset::listsOut(A)},
                A, [&](const auto& k) { dev::launchInChunks(k, balance ? F : 0, rays, chunk, S, true); });
        });
        dev::streamDestroy(S);
        dev::deviceFree(rayList);
        ph.hashing += since(t0);

        if (ok) {
            t0 = Clock::now();
            offset::collectResult(A, *output, d, T);
            ph.collection += since(t0);
        }
        dev::deviceFree(table);
        dev::deviceFree(positions);
    }

    offset::freeIntervalBuffer(A);
    offset::freeIntervalBuffer(B);
    dev::deviceFree(T);
    dev::deviceFree(parallelDev);
    dev::deviceFree(hashDev);
    dev::deviceFree(cellOffDev);
    dev::deviceFree(rowSpanDev);
    if (ph.outside != 0)
        torv::message(torv::kWarning, "Warning: %u samples lie outside the ray grid and were left out of the offset \n", ph.outside);
    if (!ok) {
        FreeTORV(output);
        *output = TORVcudaSolid{};
        return false;
    }

    t0 = Clock::now();
    if (grow) {
        output->BooleanOperation(*input, 0);
    } else {
        input->BooleanOperation(*output, 2);
        input->SwapSolid(*output);
    }
    ph.boolean += since(t0);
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
