/*
 * Packs one direction's finished lists into the solid: ray counts are scanned into offsets, which
 * become the index array and size the sample arrays before a kernel gathers each block.
 */
#include "offset/offset_collect.h"

#include "solid/rays.h"

namespace torv {
namespace offset {

void collectResult(const IntervalBuffer& F, TORVcudaSolid& dst, int d, uint32_t* scratch) {
    const int rays = int(F.rays);
    const size_t words = F.rays + 1;
    dev::deviceZero(scratch, words * sizeof(uint32_t));
    dev::copyDeviceToDevice(scratch, F.rayCount, words * sizeof(uint32_t));
    // The extra last count is 0, so the exclusive scan leaves the total there: counts 2, 0, 4, 0
    // become 0, 2, 2, 6.
    dev::exclusiveScan(scratch, words);
    const uint32_t total = dev::readOne(scratch + F.rays);
    // Copied before the empty check, so an empty direction still gets a valid all-zero index; the
    // gather below also reads its offsets from it.
    dev::copyDeviceToDevice(dst.indexArray[d], scratch, words * sizeof(uint32_t));
    // An empty direction keeps no sample arrays: FreeTORV releases by the
    // counter, so arrays made for 0 samples would never be released.
    if (total == 0) {
        dst.sampleNum[d] = 0;
        return;
    }
    mallocTORVSamples(&dst, short(d), int(total));
    if (F.withNormals)
        dev::launch(krTORVOffsetting_CollectResult<true>{listsIn(F), dst.sampleNxArray[d], dst.sampleNyArray[d],
                                                         dst.sampleDepthArray[d], dst.indexArray[d], d},
                    rays);
    else
        dev::launch(krTORVOffsetting_CollectResult<false>{listsIn(F), dst.sampleNxArray[d], dst.sampleNyArray[d],
                                                          dst.sampleDepthArray[d], dst.indexArray[d], d},
                    rays);
    // Waits for the gather, which still reads F, so the caller can reset or free that buffer on
    // return.
    dev::deviceSynchronize();
}

}  // namespace offset
}  // namespace torv
