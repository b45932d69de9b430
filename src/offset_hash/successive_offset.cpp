// Successive offsetting: a distance split into steps of at most five ray
// spacings, each step offsetting the previous step's result, so that the
// windows of every step stay small whatever the distance.
#include <cmath>
#include <cstdio>

#include "device/call_scope.h"
#include "device/progress.h"
#include "device/messages.h"
#include "offset_hash/offset_hash_call.h"
#include "solid/record_checks.h"
#include "solid/solid_grid.h"
#include "torv/torv.h"

using namespace torv;

namespace torv {

bool successiveOffsetting(TORVcudaSolid* input, TORVcudaSolid* output, float offset, int withNormal,
                          HashOffsetPhases* phases) {
    switch (planOffset("TORVSuccessiveOffsettingBySpatialHashing", input, output, offset)) {
        case OffsetPlan::kRefused: return false;
        case OffsetPlan::kEmpty: emptySolidOnGrid(*input, *output); return true;
        case OffsetPlan::kRun: break;  // from here |offset| is at most 46340 ray spacings
    }
    const bool grow = offset > 0.0f;
    const float w = input->gridWidth;
    // Room for the whole distance at once, so that no step enlarges again.
    if (grow && makeRoomToGrow(*input, offset) == GridRoom::kRefused) {
        torv::message(torv::kError, "Offsetting: the grid cannot be enlarged for the offset %g, nothing done \n", double(offset));
        return false;
    }
    const float x = std::fabs(offset);
    const float step = 5.0f * w;
    const int count = int(std::ceil(x / step));

    if (count == 0) {
        // The output gets its own arrays: sharing the input's would make
        // releasing both records release them twice.
        copySolid(*input, *output);
        return true;
    }
    TORVcudaSolid W{};
    TORVcudaSolid* current = input;
    for (int i = 1; i <= count; ++i) {
        float di = float(i) * step > x ? x - float(i - 1) * step : step;
        // Rounding can leave a last step of nothing (or less) when x is a
        // multiple of the step; it would change nothing, or turn the sign.
        if (!(di > 0.0f)) break;
        const float signedStep = grow ? di : -di;
        const bool ok = withNormal > 0 ? offsetBySpatialHashing<true>(current, output, signedStep, 1, phases)
                                       : offsetBySpatialHashing<false>(current, output, signedStep, 1, phases);
        if (!ok) {
            // The failed step left the output empty; a running result of earlier steps goes too.
            if (current == &W) FreeTORV(&W);
            return false;
        }
        if (i > 1) FreeTORV(current);
        W = *output;
        *output = TORVcudaSolid{};
        current = &W;
    }
    *output = *current;
    return true;
}

}  // namespace torv

extern "C" TORV_API bool TORVSuccessiveOffsettingBySpatialHashing(TORVcudaSolid* input, TORVcudaSolid* output,
                                                                  float offset, int withNormal) {
    return torv::guarded(
        "TORVSuccessiveOffsettingBySpatialHashing", false,
        [&] {
            return torv::inStage("offset",
                                 [&] { return successiveOffsetting(input, output, offset, withNormal, nullptr); });
        },
        input, output);
}
