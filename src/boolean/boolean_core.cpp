// The ray-by-ray Boolean core: A.BooleanOperation(B, code) replaces A by
// A op B, direction by direction (notation in boolean.h).
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "device/call_scope.h"
#include "device/messages.h"
#include "boolean/boolean.h"
#include "device/device.h"
#include "solid/rays.h"
#include "torv/torv.h"

namespace torv {

namespace {

TORV_HD inline bool insideResult(bool inA, bool inB, short opCode) {
    if (opCode == 0) return inA || inB;
    if (opCode == 1) return inA && inB;
    return inA && !inB;
}

}  // namespace

// One thread per ray: merges A's and B's samples of ray `item`, keeps those at
// which membership changes, writes them back (A's segment first, then B's) and
// stores their number in counts[item]. A ray whose result would not fit the
// per-thread store keeps A's samples unchanged and is counted in *overflowRays.
struct krTORVBoolean_BooleanOnRays {
    float* aNx;
    float* aNy;
    float* aDepth;
    const uint32_t* aIndex;
    float* bNx;
    float* bNy;
    float* bDepth;
    const uint32_t* bIndex;
    uint32_t* counts;
    int rayNum;
    short opCode;
    uint32_t* overflowRays;
    dev::ThreadScratch scratch;  // set by the launch
    static constexpr size_t kScratchBytes = 3 * dev::scratchBytes<float>(kMaxResultSamples);

    TORV_HD void operator()(int k) const {
        if (k >= rayNum) return;
        const uint32_t sA = aIndex[k], nA = aIndex[k + 1] - sA;
        const uint32_t sB = bIndex[k], nB = bIndex[k + 1] - sB;
        // A lone ray already sits where the write-back would put it: A's
        // samples in A's segment, or (union, nA = 0) B's samples in B's.
        if (nA == 0 || nB == 0) {
            uint32_t r = 0;
            if (nA == 0 && nB > 0 && opCode == 0) r = nB;
            if (nB == 0 && nA > 0 && opCode != 1) r = nA;
            counts[k] = r;
            return;
        }
        dev::ScratchCursor at(scratch);
        TORV_THREAD_ARRAY(float, rNx, kMaxResultSamples, at);
        TORV_THREAD_ARRAY(float, rNy, kMaxResultSamples, at);
        TORV_THREAD_ARRAY(float, rDepth, kMaxResultSamples, at);
        const float sign = opCode == 2 ? -1.0f : 1.0f;
        uint32_t i = 0, j = 0;
        int r = 0;
        bool inA = false, inB = false, last = false;
        while (i < nA || j < nB) {
            float nx, ny, depth;
            if (j >= nB || (i < nA && fabsf(aDepth[sA + i]) < fabsf(bDepth[sB + j]))) {
                nx = aNx[sA + i];
                ny = aNy[sA + i];
                depth = aDepth[sA + i];
                inA = !inA;
                ++i;
            } else {
                // In a difference B's boundary bounds the result from the
                // other side: its normal turns, the z sign travelling with depth.
                nx = sign * bNx[sB + j];
                ny = sign * bNy[sB + j];
                depth = sign * bDepth[sB + j];
                inB = !inB;
                ++j;
            }
            const bool now = insideResult(inA, inB, opCode);
            if (now == last) continue;
            last = now;
            if (r >= 1 && fabsf(fabsf(depth) - fabsf(rDepth[r - 1])) < kCancelDistance) {
                --r;  // a touching pair: no zero-length interval or gap survives
                continue;
            }
            if (r == kMaxResultSamples) {
                dev::atomicAddU32(overflowRays, 1u);
                counts[k] = nA;
                return;
            }
            rNx[r] = nx;
            rNy[r] = ny;
            rDepth[r] = depth;
            ++r;
        }
        const uint32_t inAFirst = uint32_t(r) < nA ? uint32_t(r) : nA;
        for (uint32_t q = 0; q < inAFirst; ++q) {
            aNx[sA + q] = rNx[q];
            aNy[sA + q] = rNy[q];
            aDepth[sA + q] = rDepth[q];
        }
        for (uint32_t q = nA; q < uint32_t(r); ++q) {
            bNx[sB + q - nA] = rNx[q];
            bNy[sB + q - nA] = rNy[q];
            bDepth[sB + q - nA] = rDepth[q];
        }
        counts[k] = uint32_t(r);
    }
};

// One thread per ray: gathers ray `item`'s result (A's segment, then the part
// parked in B's) into the new arrays at its prefix-sum offset.
struct krTORVBoolean_ResultSampleCollection {
    const float* aNx;
    const float* aNy;
    const float* aDepth;
    const uint32_t* aIndex;
    const float* bNx;
    const float* bNy;
    const float* bDepth;
    const uint32_t* bIndex;
    float* newNx;
    float* newNy;
    float* newDepth;
    const uint32_t* offsets;
    int rayNum;

    TORV_HD void operator()(int k) const {
        if (k >= rayNum) return;
        const uint32_t sA = aIndex[k], nA = aIndex[k + 1] - sA;
        const uint32_t o = offsets[k], r = offsets[k + 1] - o;
        if (r == 0) return;
        const uint32_t fromA = r < nA ? r : nA;
        for (uint32_t q = 0; q < fromA; ++q) {
            newNx[o + q] = aNx[sA + q];
            newNy[o + q] = aNy[sA + q];
            newDepth[o + q] = aDepth[sA + q];
        }
        const uint32_t sB = bIndex[k];
        for (uint32_t q = fromA; q < r; ++q) {
            newNx[o + q] = bNx[sB + q - nA];
            newNy[o + q] = bNy[sB + q - nA];
            newDepth[o + q] = bDepth[sB + q - nA];
        }
    }
};

}  // namespace torv

using namespace torv;

namespace {

bool isEmpty(const TORVcudaSolid& s) {
    return int64_t(s.sampleNum[0]) + s.sampleNum[1] + s.sampleNum[2] == 0;
}

// One operand's sample arrays of a direction as the merge may write them:
// its own arrays where the running call made them, otherwise copies that go
// when the direction is done.
struct WorkingArrays {
    float* nx;
    float* ny;
    float* depth;
    bool copied[3] = {false, false, false};
    WorkingArrays(const TORVcudaSolid& s, int d)
        : nx(s.sampleNxArray[d]), ny(s.sampleNyArray[d]), depth(s.sampleDepthArray[d]) {
        const size_t n = size_t(s.sampleNum[d]);
        if (n == 0) return;
        float** arrays[3] = {&nx, &ny, &depth};
        for (int a = 0; a < 3; ++a) {
            if (scope::ownedByCall(*arrays[a])) continue;
            float* copy = dev::allocArray<float>(n);
            dev::copyDeviceToDevice(copy, *arrays[a], n * sizeof(float));
            *arrays[a] = copy;
            copied[a] = true;
        }
    }
    ~WorkingArrays() {
        if (copied[0]) dev::deviceFree(nx);
        if (copied[1]) dev::deviceFree(ny);
        if (copied[2]) dev::deviceFree(depth);
    }
    WorkingArrays(const WorkingArrays&) = delete;
    WorkingArrays& operator=(const WorkingArrays&) = delete;
};

void emptyKeepingGrid(TORVcudaSolid& s) {
    const int res = s.res;
    FreeTORV(&s);
    mallocTORV(&s, res);
}

}  // namespace

bool TORVcudaSolid::BooleanOperation(TORVcudaSolid& B, short opCode) {
    if (opCode < 0 || opCode > 2) {
        torv::message(torv::kError, "BooleanOperation: operation code %d is not 0, 1 or 2; nothing done\n", opCode);
        return false;
    }
    TORVcudaSolid& A = *this;
    const bool emptyA = isEmpty(A), emptyB = isEmpty(B);
    if (emptyA) {
        if (opCode == 0) A.SwapSolid(B);
        if (opCode == 1) emptyKeepingGrid(A);
        return true;
    }
    if (emptyB) {
        if (opCode == 1) emptyKeepingGrid(A);
        return true;
    }

    const int rayNum = int(rayCount(A.res));
    const size_t indexBytes = (size_t(rayNum) + 1) * sizeof(uint32_t);
    uint32_t* counts = dev::allocArray<uint32_t>(size_t(rayNum) + 1);
    uint32_t* overflow = dev::allocArray<uint32_t>(1);
    for (int d = 0; d < 3; ++d) {
        // Nothing to merge and nothing to drop: the direction stays as it is.
        if (A.sampleNum[d] == 0 && B.sampleNum[d] == 0) continue;
        // The merge writes into both operands' segments. Arrays of the
        // caller's records are merged in working copies, so that a call
        // failing later still finds them as they were.
        WorkingArrays a(A, d), b(B, d);
        dev::deviceZero(counts, indexBytes);
        dev::deviceZero(overflow, sizeof(uint32_t));
        krTORVBoolean_BooleanOnRays merge{a.nx,     a.ny,   a.depth, A.indexArray[d], b.nx,     b.ny,
                                          b.depth,  B.indexArray[d], counts, rayNum, opCode, overflow};
        dev::launch(merge, rayNum);
        dev::exclusiveScan(counts, size_t(rayNum) + 1);
        const uint32_t total = dev::readOne(counts + rayNum);
        const uint32_t longRays = dev::readOne(overflow);
        if (longRays != 0)
            torv::message(torv::kWarning, "BooleanOperation: %u rays of direction %d would hold more than %d samples; "
                   "they keep the first operand's samples\n",
                   longRays, d, kMaxResultSamples);

        const int oldNum = A.sampleNum[d];
        float* oldNx = A.sampleNxArray[d];
        float* oldNy = A.sampleNyArray[d];
        float* oldDepth = A.sampleDepthArray[d];
        if (total > 0) {
            mallocTORVSamples(&A, short(d), int(total));
            krTORVBoolean_ResultSampleCollection gather{a.nx,
                                                        a.ny,
                                                        a.depth,
                                                        A.indexArray[d],
                                                        b.nx,
                                                        b.ny,
                                                        b.depth,
                                                        B.indexArray[d],
                                                        A.sampleNxArray[d],
                                                        A.sampleNyArray[d],
                                                        A.sampleDepthArray[d],
                                                        counts,
                                                        rayNum};
            dev::launch(gather, rayNum);
        } else {
            A.sampleNum[d] = 0;  // an empty direction holds no sample arrays
        }
        if (scope::ownedByCall(A.indexArray[d])) {
            dev::copyDeviceToDevice(A.indexArray[d], counts, indexBytes);
        } else {
            uint32_t* index = dev::allocArray<uint32_t>(size_t(rayNum) + 1);
            dev::copyDeviceToDevice(index, counts, indexBytes);
            dev::deviceFree(A.indexArray[d]);
            A.indexArray[d] = index;
        }
        if (oldNum != 0) {
            dev::deviceFree(oldNx);
            dev::deviceFree(oldNy);
            dev::deviceFree(oldDepth);
        }
    }
    dev::deviceFree(overflow);
    dev::deviceFree(counts);
    return true;
}
