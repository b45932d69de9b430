// Booleans and offsetting on tiny closed meshes decoded from the input
// (native sampling, no OpenGL context), with the result's invariants checked
// and every byte released.
//
// Input: res byte (8 to 23), operation byte, distance byte, then two closed
// star-shaped icosahedra. Operation byte: bits 0-1 the Boolean code; bit 2
// samples the first mesh and combines the solid with the second (TORVBoolean)
// instead of sampling both on a common grid (TORVBoolean2); bits 3-4 the
// offset that follows (none, rays, hash, successive), bit 7 with an offset
// taking the distance field instead; bit 5 workload balancing (hash) or
// normals (successive); bit 6 shrinks instead of growing. The distance is
// byte/64 grid widths.
#include <cstdlib>

#include <cstdio>
#include <cstdlib>

#include "device/device.h"
#include "fuzz_file.h"
#include "fuzz_meshes.h"

using namespace torvfuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TORV_FUZZ_CHECK(freopen("/dev/null", "w", stdout));
    setenv("OMP_NUM_THREADS", "1", 1);  // the library reads its thread count at its first call
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const int res = 8 + in.byte() % 16;
    const uint8_t op = in.byte();
    const uint8_t distanceByte = in.byte();
    Soup a, b;
    icosahedron(in, a);
    icosahedron(in, b);
    MeshRecord ma = record(a), mb = record(b);
    const short code = short(op & 3);

    const size_t before = torv::dev::deviceBytesInUse();
    TORVcudaSolid solid{};
    if (op & 4) {
        BoundingBox box{};
        TORV_FUZZ_CHECK(TORVSampling(&ma, &solid, &box, res) == 1);
        TORV_FUZZ_CHECK(TORVBoolean(&solid, &mb, code) == 1);
    } else {
        TORV_FUZZ_CHECK(TORVBoolean2(&ma, &mb, &solid, res, code) == 1);
    }
    checkSolid(solid, 0, true, 256);

    const int method = (op >> 3) & 3;
    if (method != 0) {
        const float r = float(distanceByte) / 64.0f * solid.gridWidth;
        const float offset = (op & 64) ? -r : r;
        const int flag = (op & 32) ? 1 : 0;
        TORVcudaSolid result{};
        bool done = false;
        if (op & 128) done = TORVOffsettingByDistanceField(&solid, &result, offset);
        else if (method == 1) done = TORVOffsetting(&solid, &result, offset);
        else if (method == 2) done = TORVOffsettingWithoutNormal(&solid, &result, offset, flag);
        else if (method == 3) done = TORVSuccessiveOffsettingBySpatialHashing(&solid, &result, offset, flag);
        TORV_FUZZ_CHECK(done);
        const bool shared = result.res != 0 && result.indexArray[0] == solid.indexArray[0];
        checkSolid(result, 0, true, 256);
        // A successive offset by 0 leaves the result sharing the source's arrays.
        if (!shared) FreeTORV(&result);
    }
    FreeTORV(&solid);
    TORV_FUZZ_CHECK(torv::dev::deviceBytesInUse() == before);
    return 0;
}
