// Offsetting through a distance field of the solid's spans.
#include "device/call_scope.h"
#include "device/messages.h"
#include "solid/record_checks.h"
#include "torv/torv.h"

extern "C" TORV_API bool TORVOffsettingByDistanceField(TORVcudaSolid* source, TORVcudaSolid* destination,
                                                       float offset) {
    return torv::guarded(
        "TORVOffsettingByDistanceField", false,
        [&] {
            torv::message(torv::kError, "TORVOffsettingByDistanceField: not available yet; nothing done\n");
            return false;
        },
        source, destination);
}
