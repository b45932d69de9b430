#include "device/call_scope.h"
#include "device/progress.h"
#include "device/messages.h"
#include "solid/normal_estimate.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace torv {

uint32_t estimateNormals(TORVcudaSolid& solid) {
    const int rays = solid.res * solid.res;
    uint32_t* unfitted = dev::allocZeroed<uint32_t>(1);
    krTORVSolid_EstimateNormals k{};
    for (int f = 0; f < 3; ++f) k.index[f] = solid.indexArray[f], k.depth[f] = solid.sampleDepthArray[f];
    k.res = solid.res;
    k.w = solid.gridWidth;
    k.unfitted = unfitted;
    // Written beside the solid and swapped in at the end: every direction reads
    // the original depths of all three.
    float* fresh[3][3] = {};
    for (int d = 0; d < 3; ++d) {
        const size_t n = size_t(solid.sampleNum[d]);
        if (n == 0) continue;
        for (int a = 0; a < 3; ++a) fresh[d][a] = dev::allocArray<float>(n);
        k.d = d;
        k.outNx = fresh[d][0], k.outNy = fresh[d][1], k.outDepth = fresh[d][2];
        dev::launch(k, rays);
    }
    dev::deviceSynchronize();
    for (int d = 0; d < 3; ++d) {
        if (solid.sampleNum[d] == 0) continue;
        std::swap(solid.sampleNxArray[d], fresh[d][0]);
        std::swap(solid.sampleNyArray[d], fresh[d][1]);
        std::swap(solid.sampleDepthArray[d], fresh[d][2]);
        for (int a = 0; a < 3; ++a) dev::deviceFree(fresh[d][a]);
    }
    const uint32_t left = dev::readOne(unfitted);
    dev::deviceFree(unfitted);
    return left;
}

}  // namespace torv

using namespace torv;

static int estimateNormalsCall(TORVcudaSolid* solid) {
    if (!solid) {
        torv::message(torv::kError, "TORVEstimateNormals: no solid\n");
        return 1;
    }
    if (solid->res < 1 || !std::isfinite(solid->gridWidth) || solid->gridWidth <= 0.0f) {
        torv::message(torv::kError, "TORVEstimateNormals: the solid has no ray grid\n");
        return 1;
    }
    for (int d = 0; d < 3; ++d)
        if (solid->sampleNum[d] < 0 || !solid->indexArray[d] ||
            (solid->sampleNum[d] > 0 && (!solid->sampleNxArray[d] || !solid->sampleNyArray[d] ||
                                         !solid->sampleDepthArray[d]))) {
            torv::message(torv::kError, "TORVEstimateNormals: direction %d of the solid has no sample arrays\n", d);
            return 1;
        }
    estimateNormals(*solid);
    return 0;
}

extern "C" TORV_API int TORVEstimateNormals(TORVcudaSolid* solid) {
    return torv::guarded(
        "TORVEstimateNormals", 1, [&] { return torv::inStage("normals", [&] { return estimateNormalsCall(solid); }); },
        solid);
}
