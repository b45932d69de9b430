// TORVOffsetting: grow (union with the offset shell) or shrink (difference
// and swap) a solid by r, enlarging the grid first when growing needs room.
#include <cmath>
#include <cstdio>

#include "device/call_scope.h"
#include "device/progress.h"
#include "device/messages.h"
#include "offset/offset_call.h"
#include "offset/span_merge.h"
#include "solid/rays.h"
#include "solid/record_checks.h"
#include "solid/solid_grid.h"

namespace torv {
namespace offset {

bool offsetByRayTests(TORVcudaSolid* source, TORVcudaSolid* destination, float offset, const OffsetOptions& options,
                      OffsetStats* stats) {
    switch (planOffset("TORVOffsetting", source, destination, offset)) {
        case OffsetPlan::kRefused: return false;
        case OffsetPlan::kEmpty: emptySolidOnGrid(*source, *destination); return true;
        case OffsetPlan::kRun: break;
    }
    const bool grow = offset >= 0.0f;
    const float r = fabsf(offset);
    const float w = source->gridWidth;

    if (grow) {
        const GridRoom room = makeRoomToGrow(*source, r);
        if (room == GridRoom::kRefused) {
            torv::message(torv::kError, "TORVOffsetting: the grid cannot be enlarged for the offset %g, nothing done \n", double(offset));
            return false;
        }
        if (stats && room == GridRoom::kEnlarged) stats->enlarged = true;
    }

    // Shrinking keeps only the source minus the shell: its outside may join the shell.
    const float rayEnd = grow || !options.seedOutside ? 0.0f : shrinkingRayEnd(source->res, w, r);
    if (!buildOffsetShell(*source, *destination, r, options, stats, rayEnd)) return false;

    if (grow) {
        destination->BooleanOperation(*source, 0);
    } else {
        source->BooleanOperation(*destination, 2);
        source->SwapSolid(*destination);
    }
    return true;
}

}  // namespace offset
}  // namespace torv

extern "C" TORV_API bool TORVOffsetting(TORVcudaSolid* source, TORVcudaSolid* destination, float offset) {
    return torv::guarded(
        "TORVOffsetting", false,
        [&] {
            return torv::inStage("offset", [&] {
                return torv::offset::offsetByRayTests(source, destination, offset, torv::offset::OffsetOptions{},
                                                      nullptr);
            });
        },
        source, destination);
}
