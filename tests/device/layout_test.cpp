// The records' layout as kernels see it: on a device its compiler lays them
// out, and it must agree with the host code that fills them.
#include <gtest/gtest.h>

#include <vector>

#include "device/device.h"
#include "device/layout_checks.h"

using namespace torv;

namespace {

// Sets the length of the wanted list, the device buffer and the host copy. Raise it together with
// both lists of figures: a slot filled in neither is zero on both sides and would compare equal.
constexpr int kFigures = 8;

// The sizeof and offsetof values are constants worked out by whichever compiler builds this body,
// so running it as a kernel reports that compiler's view of the records.
struct krReportLayout {
    unsigned long long* out;
    // The index is ignored, as one run fills all eight slots.
    TORV_HD void operator()(int) const {
        out[0] = sizeof(dev::Texture2DFloat4);
        out[1] = offsetof(dev::Texture2DFloat4, texels);
        out[2] = offsetof(dev::Texture2DFloat4, height);
        out[3] = sizeof(offset::krTORVOffsetting_ByPerpendicularRays);
        out[4] = offsetof(offset::krTORVOffsetting_ByPerpendicularRays, map);
        // As the last member checked, at 280, scratch shows a shift anywhere before it.
        out[5] = offsetof(offset::krTORVOffsetting_ByPerpendicularRays, scratch);
        out[6] = sizeof(torvlayout::HashingWithNormals);
        out[7] = offsetof(torvlayout::HashingWithNormals, work);
    }
};

}  // namespace

TEST(Layout, KernelsSeeTheHostsLayout) {
    // The order must match the slots written by krReportLayout, since figures are compared by
    // index.
    const unsigned long long want[kFigures] = {sizeof(dev::Texture2DFloat4),
                                               offsetof(dev::Texture2DFloat4, texels),
                                               offsetof(dev::Texture2DFloat4, height),
                                               sizeof(offset::krTORVOffsetting_ByPerpendicularRays),
                                               offsetof(offset::krTORVOffsetting_ByPerpendicularRays, map),
                                               offsetof(offset::krTORVOffsetting_ByPerpendicularRays, scratch),
                                               sizeof(torvlayout::HashingWithNormals),
                                               offsetof(torvlayout::HashingWithNormals, work)};
    // Zeroed memory exposes a kernel that wrote nothing, because no wanted figure is 0.
    auto* out = dev::allocZeroed<unsigned long long>(kFigures);
    dev::launch(krReportLayout{out}, 1);
    std::vector<unsigned long long> got(kFigures);
    dev::copyDeviceToHost(got.data(), out, sizeof(unsigned long long) * kFigures);
    dev::deviceFree(out);
    // EXPECT rather than ASSERT lets one run list every differing figure.
    for (int i = 0; i < kFigures; ++i) EXPECT_EQ(got[size_t(i)], want[i]) << "figure " << i;
}
