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

// One thread per ray: merges A's and B's samples of ray k, keeps those at
// which membership changes and stores their number in counts[k]. A merged
// ray's result (at most nA + nB samples) goes to the scratch arrays at
// sA + sB, the sum of the ray's starts in the two operands: the scratch holds
// both operands' sample counts, so every ray has room for its whole result
// and the operands are only read. A ray with samples of one operand alone
// keeps them where they are (the gather takes them from there).
struct krTORVBoolean_BooleanOnRays {
    const float* aNx;
    const float* aNy;
    const float* aDepth;
    const uint32_t* aIndex;
    const float* bNx;
    const float* bNy;
    const float* bDepth;
    const uint32_t* bIndex;
    float* rNx;
    float* rNy;
    float* rDepth;
    uint32_t* counts;
    int rayNum;
    short opCode;

    TORV_HD void operator()(int k) const {
        if (k >= rayNum) return;
        const uint32_t sA = aIndex[k], nA = aIndex[k + 1] - sA;
        const uint32_t sB = bIndex[k], nB = bIndex[k + 1] - sB;
        if (nA == 0 || nB == 0) {
            uint32_t r = 0;
            if (nA == 0 && nB > 0 && opCode == 0) r = nB;
            if (nB == 0 && nA > 0 && opCode != 1) r = nA;
            counts[k] = r;
            return;
        }
        const size_t o = size_t(sA) + sB;
        const float sign = opCode == 2 ? -1.0f : 1.0f;
        uint32_t i = 0, j = 0;
        uint32_t r = 0;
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
            if (r >= 1 && fabsf(fabsf(depth) - fabsf(rDepth[o + r - 1])) < kCancelDistance) {
                --r;  // a touching pair: no zero-length interval or gap survives
                continue;
            }
            rNx[o + r] = nx;
            rNy[o + r] = ny;
            rDepth[o + r] = depth;
            ++r;
        }
        counts[k] = r;
    }
};

// One thread per ray: copies ray k's result (from the scratch for a merged
// ray, else from the one operand that has samples) to its prefix-sum offset.
struct krTORVBoolean_ResultSampleCollection {
    const float* aNx;
    const float* aNy;
    const float* aDepth;
    const uint32_t* aIndex;
    const float* bNx;
    const float* bNy;
    const float* bDepth;
    const uint32_t* bIndex;
    const float* rNx;
    const float* rNy;
    const float* rDepth;
    float* newNx;
    float* newNy;
    float* newDepth;
    const uint32_t* offsets;
    int rayNum;

    TORV_HD void operator()(int k) const {
        if (k >= rayNum) return;
        const uint32_t o = offsets[k], r = offsets[k + 1] - o;
        if (r == 0) return;
        const uint32_t sA = aIndex[k], nA = aIndex[k + 1] - sA;
        const uint32_t sB = bIndex[k], nB = bIndex[k + 1] - sB;
        const float *nx = rNx, *ny = rNy, *depth = rDepth;
        size_t from = size_t(sA) + sB;
        if (nB == 0) {
            nx = aNx, ny = aNy, depth = aDepth, from = sA;
        } else if (nA == 0) {
            nx = bNx, ny = bNy, depth = bDepth, from = sB;
        }
        for (uint32_t q = 0; q < r; ++q) {
            newNx[o + q] = nx[from + q];
            newNy[o + q] = ny[from + q];
            newDepth[o + q] = depth[from + q];
        }
    }
};

}  // namespace torv

using namespace torv;

namespace {

bool isEmpty(const TORVcudaSolid& s) {
    return int64_t(s.sampleNum[0]) + s.sampleNum[1] + s.sampleNum[2] == 0;
}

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
    for (int d = 0; d < 3; ++d) {
        // Nothing to merge and nothing to drop: the direction stays as it is.
        if (A.sampleNum[d] == 0 && B.sampleNum[d] == 0) continue;
        // The merge only reads the operands, so the caller's arrays stay as
        // they were should the call fail later.
        const size_t room = size_t(A.sampleNum[d]) + size_t(B.sampleNum[d]);
        float* rNx = dev::allocArray<float>(room);
        float* rNy = dev::allocArray<float>(room);
        float* rDepth = dev::allocArray<float>(room);
        dev::deviceZero(counts, indexBytes);
        krTORVBoolean_BooleanOnRays merge{A.sampleNxArray[d], A.sampleNyArray[d], A.sampleDepthArray[d],
                                          A.indexArray[d],    B.sampleNxArray[d], B.sampleNyArray[d],
                                          B.sampleDepthArray[d], B.indexArray[d], rNx, rNy, rDepth,
                                          counts, rayNum, opCode};
        dev::launch(merge, rayNum);
        dev::exclusiveScan(counts, size_t(rayNum) + 1);
        const uint32_t total = dev::readOne(counts + rayNum);

        const int oldNum = A.sampleNum[d];
        float* oldNx = A.sampleNxArray[d];
        float* oldNy = A.sampleNyArray[d];
        float* oldDepth = A.sampleDepthArray[d];
        if (total > 0) {
            mallocTORVSamples(&A, short(d), int(total));
            krTORVBoolean_ResultSampleCollection gather{oldNx,
                                                        oldNy,
                                                        oldDepth,
                                                        A.indexArray[d],
                                                        B.sampleNxArray[d],
                                                        B.sampleNyArray[d],
                                                        B.sampleDepthArray[d],
                                                        B.indexArray[d],
                                                        rNx,
                                                        rNy,
                                                        rDepth,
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
        dev::deviceFree(rNx);
        dev::deviceFree(rNy);
        dev::deviceFree(rDepth);
    }
    dev::deviceFree(counts);
    return true;
}
