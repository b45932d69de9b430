#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <vector>

#include "common/meshes.h"
#include "device/call_scope.h"
#include "device/device.h"
#include "solid/rays.h"
#include "torv/torv.h"

namespace {

TEST(Lifecycle, MallocTORVGivesZeroedIndexArraysOfResSquaredPlusOne) {
    TORVcudaSolid s{};
    EXPECT_EQ(mallocTORV(&s, 4), 0);
    EXPECT_EQ(s.res, 4);
    auto h = torvtest::download(s);
    for (int d = 0; d < 3; ++d) {
        ASSERT_EQ(h.index[d].size(), 17u);
        for (unsigned v : h.index[d]) EXPECT_EQ(v, 0u);
    }
    EXPECT_EQ(FreeTORV(&s), 1);
    EXPECT_EQ(s.res, 0);
    EXPECT_EQ(FreeTORV(&s), 0);  // second release does nothing
}

TEST(Lifecycle, CleanUpSamplesOnZeroRecordAndOnSampledRecord) {
    TORVcudaSolid s{};
    EXPECT_EQ(CleanUpSamples(&s, 3), 0);
    EXPECT_EQ(s.res, 3);
    mallocTORVSamples(&s, 1, 5);
    EXPECT_EQ(s.sampleNum[1], 5);
    const size_t before = torv::dev::deviceBytesInUse();
    s.origin[0] = 2.5f;
    s.gridWidth = 0.5f;
    CleanUpSamples(&s, 3);
    EXPECT_EQ(s.sampleNum[1], 0);
    EXPECT_EQ(torv::dev::deviceBytesInUse(), before - 3 * 5 * sizeof(float));
    EXPECT_EQ(s.origin[0], 2.5f);  // grid geometry kept
    EXPECT_EQ(s.gridWidth, 0.5f);
    auto h = torvtest::download(s);
    EXPECT_EQ(h.index[2][9], 0u);
    FreeTORV(&s);
}

TEST(Lifecycle, FreeTORVLeavesPointersOfEmptyDirectionsAlone) {
    TORVcudaSolid s{};
    mallocTORV(&s, 2);
    float* marker = reinterpret_cast<float*>(0x1234);
    s.sampleNxArray[0] = marker;  // never released: sampleNum[0] is 0
    mallocTORVSamples(&s, 2, 3);
    EXPECT_EQ(FreeTORV(&s), 1);
    EXPECT_EQ(s.sampleNxArray[0], marker);
    EXPECT_EQ(s.sampleNum[2], 0);
}

TEST(Lifecycle, ZeroSamplesAllocateNoArrays) {
    // FreeTORV skips directions whose count is 0, so arrays made for them would leak.
    TORVcudaSolid s{};
    mallocTORV(&s, 2);
    s.sampleNxArray[1] = reinterpret_cast<float*>(0x1234);
    EXPECT_EQ(mallocTORVSamples(&s, 1, 0), 0);
    EXPECT_EQ(s.sampleNum[1], 0);
    EXPECT_EQ(s.sampleNxArray[1], nullptr);
    EXPECT_EQ(s.sampleNyArray[1], nullptr);
    EXPECT_EQ(s.sampleDepthArray[1], nullptr);
    FreeTORV(&s);
}

TEST(Lifecycle, ReleasingEverythingReturnsAllDeviceMemory) {
    const size_t before = torv::dev::deviceBytesInUse();
    TORVcudaSolid s{};
    mallocTORV(&s, 16);
    for (short d = 0; d < 3; ++d) mallocTORVSamples(&s, d, 100 + d);
    FreeTORV(&s);
    EXPECT_EQ(torv::dev::deviceBytesInUse(), before);
}

TEST(Lifecycle, BadResOrDirectionIsRefusedWithoutAllocating) {
    const size_t before = torv::dev::deviceBytesInUse();
    TORVcudaSolid s{};
    for (int res : {0, -3, 46341}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(mallocTORV(&s, res), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("outside 1 to 46340"), std::string::npos);
        EXPECT_EQ(s.res, 0);
    }
    testing::internal::CaptureStdout();
    mallocTORVSamples(&s, 3, 10);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.sampleNum[0] + s.sampleNum[1] + s.sampleNum[2], 0);
    EXPECT_EQ(torv::dev::deviceBytesInUse(), before);
}

TEST(Lifecycle, InitCUDAChoosesTheCpuDeviceAndRefusesOldCapabilities) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(initCUDA(2, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Current device support compute capability 2.0 \n");
    torv::dev::simulateComputeCapability(1, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(initCUDA(2, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    torv::dev::simulateComputeCapability(2, 0);
}

TEST(Conventions, DepthSignCarriesNormalZ) {
    // A direction-2 sample with depth -0.25 at (col, row) = (3, 1).
    TORVcudaSolid s{};
    s.origin[0] = 1;
    s.origin[1] = 2;
    s.origin[2] = 3;
    s.gridWidth = 0.5f;
    float p[3];
    torv::samplePosition(s.origin, s.gridWidth, 2, 3, 1, -0.25f, p);
    EXPECT_LT(torv::decodeNz(0.6f, 0.0f, -0.25f), 0.0f);
    EXPECT_FLOAT_EQ(torv::decodeNz(0.6f, 0.0f, 0.25f), 0.8f);
    EXPECT_LT(torv::decodeNz(0.0f, 0.0f, 0.0f), 0.0f);  // a stored 0 reads as negative
    EXPECT_FLOAT_EQ(p[2], 3.25f);
    EXPECT_FLOAT_EQ(p[0], 1 + 3 * 0.5f);
    EXPECT_FLOAT_EQ(p[1], 2 + 1 * 0.5f);
}

// A failing device call throws inside the library; the export returns its
// failure value, says why, and the host process lives on.
TEST(ErrorConvention, DeviceFailureBecomesTheExportsFailure) {
    EXPECT_THROW(torv::dev::check(torv::dev::kErrorMemoryAllocation), torv::Failure);
    EXPECT_STREQ(TORVLastError(), "Cuda Error: out of memory \n");

    TORVcudaSolid s{};
    torv::armAllocationFault(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CleanUpSamples(&s, 8), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    torv::armAllocationFault(0);
    EXPECT_NE(out.find("Cuda Error: out of memory"), std::string::npos) << out;
    TORVcudaSolid zero{};
    EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0) << "a failed call leaves the record as it was";
}

}  // namespace

