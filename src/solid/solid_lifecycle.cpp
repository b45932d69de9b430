// Device start-up and the allocation and release of a solid's device arrays.
#include <cstdio>

#include "device/messages.h"
#include "device/call_scope.h"
#include "device/device.h"
#include "solid/rays.h"
#include "solid/record_checks.h"
#include "torv/torv.h"

using namespace torv;

extern "C" {

TORV_API const char* TORVVersion(void) { return TORV_VERSION_STRING; }

// Returns 1 only after a device of compute capability 2.0 or higher has been chosen and set. A
// lower major number returns 0 before setGLDevice runs, so no device is set in that case.
static int initDevice(int major, int minor) {
    int device = dev::chooseDevice(major, minor);
    dev::DeviceProperties p = dev::deviceProperties(device);
    if (p.major < 2) return 0;
    torv::message(torv::kInfo, "Current device support compute capability 2.0 \n");
    dev::setGLDevice(device);
    return 1;
}

// Gives an empty record its grid: res and one zeroed index array per direction, with no sample
// arrays. Success and refusal both return 0, so a caller learns the outcome from res or the
// message. Spacing and origin are left for the caller to set.
static int allocSolid(TORVcudaSolid* solid, int res) {
    if (solid == nullptr) {
        torv::message(torv::kError, "mallocTORV: no solid record given, nothing allocated\n");
        return 0;
    }
    // res*res+1 must fit 32-bit signed arithmetic, and res 0 would leave
    // arrays that the record says it does not hold.
    if (res < 1 || res > 46340) {
        torv::message(torv::kError, "mallocTORV: res %d is outside 1 to 46340, nothing allocated\n", res);
        return 0;
    }
    // Arrays held now would be lost with their pointers.
    if (!recordIsEmpty(*solid)) {
        refuseNonEmptyOutput("mallocTORV", "solid", *solid);
        return 0;
    }
    // freeSolid takes res 0 to mean that nothing is held, so from here on the record counts as
    // holding index arrays.
    solid->res = res;
    // The extra entry closes the last ray and equals the direction's sample total. At the largest
    // res, 46340 * 46340 + 1 = 2147395601 still fits a signed 32-bit integer, while 46341 squared
    // does not.
    const size_t n = rayCount(res) + 1;
    for (int d = 0; d < 3; ++d) solid->indexArray[d] = dev::allocArray<unsigned int>(n);
    // Equal neighbouring entries mean a ray without samples, so a zeroed index is a valid empty
    // grid.
    for (int d = 0; d < 3; ++d) dev::deviceZero(solid->indexArray[d], n * sizeof(unsigned int));
    return 0;
}

// Expects a direction that holds no sample arrays, because the three pointers are overwritten
// without a release. The new arrays are not filled here.
static int allocSamples(TORVcudaSolid* solid, short direction, int count) {
    if (solid == nullptr) {
        torv::message(torv::kError, "mallocTORVSamples: no solid record given, nothing allocated\n");
        return 0;
    }
    if (direction < 0 || direction > 2 || count < 0) {
        torv::message(torv::kError, "mallocTORVSamples: direction %d or count %d is invalid, nothing allocated\n", direction, count);
        return 0;
    }
    // freeSolid decides by this count whether a direction has sample arrays to release, so count
    // and pointers must change together.
    solid->sampleNum[direction] = count;
    if (count == 0) {
        // A direction without samples holds no arrays (FreeTORV skips it), so
        // nothing may be allocated for it.
        solid->sampleNxArray[direction] = nullptr;
        solid->sampleNyArray[direction] = nullptr;
        solid->sampleDepthArray[direction] = nullptr;
        return 0;
    }
    const size_t bytes = size_t(count) * sizeof(float);
    solid->sampleNxArray[direction] = static_cast<float*>(dev::deviceAlloc(bytes));
    solid->sampleNyArray[direction] = static_cast<float*>(dev::deviceAlloc(bytes));
    solid->sampleDepthArray[direction] = static_cast<float*>(dev::deviceAlloc(bytes));
    return 0;
}

// Returns 1 when arrays were released and 0 when there was nothing to release. Spacing and origin
// keep their values.
static int freeSolid(TORVcudaSolid* solid) {
    if (solid == nullptr) {
        torv::message(torv::kError, "FreeTORV: no solid record given, nothing released\n");
        return 0;
    }
    // This makes a second release of the same record harmless: the first one set res to 0.
    if (solid->res == 0) return 0;
    for (int d = 0; d < 3; ++d) {
        if (solid->sampleNum[d] != 0) {
            dev::deviceFree(solid->sampleNxArray[d]);
            dev::deviceFree(solid->sampleNyArray[d]);
            dev::deviceFree(solid->sampleDepthArray[d]);
            solid->sampleNum[d] = 0;
        }
    }
    // Index arrays exist for all three directions even where there are no samples, so they are
    // released outside the sampleNum test.
    for (int d = 0; d < 3; ++d) dev::deviceFree(solid->indexArray[d]);
    solid->res = 0;
    return 1;
}

static int cleanUpSamples(TORVcudaSolid* solid, int res) {
    if (solid == nullptr) {
        torv::message(torv::kError, "CleanUpSamples: no solid record given, nothing done\n");
        return 0;
    }
    // Refused before anything is released, so a refusal leaves the solid as it was.
    if (res < 1 || res > 46340) {
        torv::message(torv::kError, "CleanUpSamples: res %d is outside 1 to 46340, nothing done\n", res);
        return 0;
    }
    // The result is ignored on purpose: a solid that held nothing gives 0 here and can still
    // receive a new grid.
    freeSolid(solid);
    return allocSolid(solid, res);
}

TORV_API int initCUDA(int major, int minor) {
    return torv::guarded("initCUDA", 0, [&] { return initDevice(major, minor); });
}
TORV_API int mallocTORV(TORVcudaSolid* solid, int res) {
    return torv::guardedOnThrow("mallocTORV", 0, [&] { return allocSolid(solid, res); }, solid);
}
TORV_API int mallocTORVSamples(TORVcudaSolid* solid, short direction, int count) {
    return torv::guardedOnThrow("mallocTORVSamples", 0, [&] { return allocSamples(solid, direction, count); }, solid);
}
TORV_API int FreeTORV(TORVcudaSolid* solid) {
    return torv::guardedOnThrow("FreeTORV", 0, [&] { return freeSolid(solid); }, solid);
}
TORV_API int CleanUpSamples(TORVcudaSolid* solid, int res) {
    return torv::guardedOnThrow("CleanUpSamples", 0, [&] { return cleanUpSamples(solid, res); }, solid);
}

}  // extern "C"

#if defined(_WIN32)
#include <windows.h>
// Per-thread attach and detach notifications are of no use to the library.
BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    return TRUE;
}
#endif
