// Entry checks the exports share.
#include "solid/record_checks.h"

#include <cmath>
#include <cstring>

#include "device/device.h"
#include "device/messages.h"
#include "solid/rays.h"
#include "solid/solid_grid.h"

namespace torv {

namespace {

constexpr int kLargestRes = 46340;

// Non-negative floats order as their bit patterns, so the block maxima of the
// patterns give the longest span.
TORV_HD inline uint32_t bitsOf(float v) {
    uint32_t u;
    memcpy(&u, &v, sizeof u);
    return u;
}

struct krTORVcudaSolid_longestSpanOfRay {
    const unsigned int* index;
    const float* depth;
    TORV_HD uint32_t operator()(int k) const {
        const unsigned int first = index[k], end = index[k + 1];
        if (end < first || ((end - first) & 1u)) return 0x7f800000u;  // infinity
        float longest = 0.0f;
        for (unsigned int s = first; s < end; s += 2) {
            const float span = fabsf(depth[s + 1]) - fabsf(depth[s]);
            if (span > longest) longest = span;
        }
        return bitsOf(longest);
    }
};

}  // namespace

bool recordIsEmpty(const TORVcudaSolid& s) {
    return s.res == 0 && s.sampleNum[0] == 0 && s.sampleNum[1] == 0 && s.sampleNum[2] == 0;
}

void refuseNonEmptyOutput(const char* caller, const char* role, const TORVcudaSolid& s) {
    message(kError,
            "%s: the %s record holds arrays (res %d, sampleNum %d %d %d); pass a zero-filled record or one released "
            "with FreeTORV; nothing done\n",
            caller, role, s.res, s.sampleNum[0], s.sampleNum[1], s.sampleNum[2]);
}

bool solidHasGrid(const TORVcudaSolid& s) {
    if (s.res < 1 || s.res > kLargestRes || !(s.gridWidth > 0.0f) || !std::isfinite(s.gridWidth)) return false;
    for (int d = 0; d < 3; ++d) {
        if (!std::isfinite(s.origin[d]) || s.indexArray[d] == nullptr || s.sampleNum[d] < 0) return false;
        if (s.sampleNum[d] > 0 &&
            (s.sampleNxArray[d] == nullptr || s.sampleNyArray[d] == nullptr || s.sampleDepthArray[d] == nullptr))
            return false;
    }
    return true;
}

float longestSpan(const TORVcudaSolid& s) {
    const int rays = int(rayCount(s.res));
    uint32_t* maxima = dev::allocArray<uint32_t>(dev::kBlocks);
    uint32_t host[dev::kBlocks];
    float longest = 0.0f;
    for (int d = 0; d < 3; ++d) {
        if (s.sampleNum[d] == 0) continue;
        dev::launchBlockMax(krTORVcudaSolid_longestSpanOfRay{s.indexArray[d], s.sampleDepthArray[d]}, rays, maxima);
        dev::copyDeviceToHost(host, maxima, sizeof host);
        for (uint32_t bits : host) {
            float v;
            memcpy(&v, &bits, sizeof v);
            if (v > longest) longest = v;
        }
    }
    dev::deviceFree(maxima);
    return longest;
}

OffsetPlan planOffset(const char* caller, TORVcudaSolid* source, TORVcudaSolid* destination, float offset) {
    if (!source || !destination) {
        message(kError, "%s: the source or the destination record is missing; nothing done\n", caller);
        return OffsetPlan::kRefused;
    }
    if (source == destination) {
        message(kError, "%s: the source and the destination must be two distinct records; nothing done\n", caller);
        return OffsetPlan::kRefused;
    }
    if (!solidHasGrid(*source)) {
        message(kError, "%s: the source solid has no ray grid; nothing done\n", caller);
        return OffsetPlan::kRefused;
    }
    for (int d = 0; d < 3; ++d) {
        // The passes walk the samples by the index; an index that ends
        // elsewhere would take them past the arrays.
        if (dev::readOne(source->indexArray[d] + rayCount(source->res)) != uint32_t(source->sampleNum[d])) {
            message(kError, "%s: the source's index of direction %d does not end at its %d samples; nothing done\n",
                    caller, d, source->sampleNum[d]);
            return OffsetPlan::kRefused;
        }
    }
    if (!recordIsEmpty(*destination)) {
        refuseNonEmptyOutput(caller, "destination", *destination);
        return OffsetPlan::kRefused;
    }
    if (!std::isfinite(offset)) {
        message(kError, "%s: the offset is not a finite number; nothing done\n", caller);
        return OffsetPlan::kRefused;
    }
    const double r = std::fabs(double(offset));
    if (offset < 0.0f) {
        // Every inside point of a ray lies within half its span of one of the
        // span's own ends, so a larger shrink removes every point.
        const double longest = longestSpan(*source);
        if (r > 0.5 * longest) {
            message(kWarning, "%s: shrinking by %g removes the whole solid (its longest span is %g); the result is empty\n",
                    caller, r, longest);
            return OffsetPlan::kEmpty;
        }
    } else {
        const double need = raysPerSideToGrow(*source, float(r));
        if (!(need <= kLargestRes)) {
            message(kError, "%s: growing by %g needs a grid of %.0f rays per side, more than %d; nothing done\n", caller,
                    r, need < 1e15 ? need : 1e15, kLargestRes);
            return OffsetPlan::kRefused;
        }
    }
    if (!(r / double(source->gridWidth) <= kLargestRes)) {
        message(kError, "%s: the offset %g is more than %d ray spacings; nothing done\n", caller, r, kLargestRes);
        return OffsetPlan::kRefused;
    }
    return OffsetPlan::kRun;
}

void emptySolidOnGrid(const TORVcudaSolid& source, TORVcudaSolid& destination) {
    mallocTORV(&destination, source.res);
    destination.gridWidth = source.gridWidth;
    for (int a = 0; a < 3; ++a) destination.origin[a] = source.origin[a];
}

}  // namespace torv
