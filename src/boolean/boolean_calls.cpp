// The two Boolean exports: a solid with a mesh (TORVBoolean) and two meshes
// (TORVBoolean2). The mesh operands are sampled onto the result's grid and
// combined by the core; code 3 (second minus first) exchanges the operands'
// roles and runs the core's difference.
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "boolean/boolean.h"
#include "sampling/sampling_box.h"
#include "torv/torv.h"

namespace torv {

namespace {

BoundingBox emptyBox() { return BoundingBox{FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX}; }

}  // namespace

BoundingBox CommonSamplingBox(const MeshRecord& a, const MeshRecord& b, int res) {
    BoundingBox ba = emptyBox(), bb = emptyBox();
    MeshBoundingBox(&a, &ba);
    MeshBoundingBox(&b, &bb);
    const float lo[3] = {ba.xmin < bb.xmin ? ba.xmin : bb.xmin, ba.ymin < bb.ymin ? ba.ymin : bb.ymin,
                         ba.zmin < bb.zmin ? ba.zmin : bb.zmin};
    const float hi[3] = {ba.xmax > bb.xmax ? ba.xmax : bb.xmax, ba.ymax > bb.ymax ? ba.ymax : bb.ymax,
                         ba.zmax > bb.zmax ? ba.zmax : bb.zmax};
    return paddedCubeAround(BoundingBox{lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]}, res);
}

}  // namespace torv

using namespace torv;

extern "C" {

TORV_API int TORVBoolean(TORVcudaSolid* solid, const MeshRecord* mesh, short opCode) {
    if (opCode < 0 || opCode > 3) {
        printf("TORVBoolean: operation code %d is not 0, 1, 2 or 3; nothing done\n", opCode);
        return 0;
    }
    if (solid == nullptr || mesh == nullptr) {
        printf("TORVBoolean: no solid or no mesh given; nothing done\n");
        return 0;
    }
    if (solid->res <= 0 || !(solid->gridWidth > 0.0f)) {
        printf("TORVBoolean: the solid has no ray grid; nothing done\n");
        return 0;
    }
    TORVcudaSolid T{};
    BoundingBox box = emptyBox();
    MeshBoundingBox(mesh, &box);
    solid->ExpandToBoundingBox(box);
    const int r = solid->res;
    short code = opCode;
    if (opCode == 3) {
        solid->SwapSolid(T);
        TORVSampling(mesh, solid, &box, r);
        code = 2;
    } else {
        TORVSampling(mesh, &T, &box, r);
    }
    solid->BooleanOperation(T, code);
    solid->gridWidth = (box.xmax - box.xmin) / float(solid->res);
    FreeTORV(&T);
    return 1;
}

TORV_API int TORVBoolean2(const MeshRecord* meshA, const MeshRecord* meshB, TORVcudaSolid* result, int res,
                          short opCode) {
    if (opCode < 0 || opCode > 3) {
        printf("TORVBoolean2: operation code %d is not 0, 1, 2 or 3; nothing done\n", opCode);
        return 0;
    }
    if (res < 2) {
        printf("TORVBoolean2: res %d is below 2; nothing done\n", res);
        return 0;
    }
    if (meshA == nullptr || meshB == nullptr || result == nullptr) {
        printf("TORVBoolean2: a mesh or the result solid is missing; nothing done\n");
        return 0;
    }
    BoundingBox box = CommonSamplingBox(*meshA, *meshB, res);
    // Without a vertex between them (or all in one point) the meshes give the
    // cube no size, and the grid would have no finite ray spacing.
    if (!(box.xmax - box.xmin > 0.0f) || !std::isfinite(box.xmax - box.xmin)) {
        printf("TORVBoolean2: the meshes have no extent to lay a grid on; nothing done\n");
        return 0;
    }
    TORVcudaSolid T{};
    short code = opCode;
    if (opCode == 3) {
        TORVSampling(meshB, result, &box, res);
        TORVSampling(meshA, &T, &box, res);
        code = 2;
    } else {
        TORVSampling(meshA, result, &box, res);
        TORVSampling(meshB, &T, &box, res);
    }
    result->BooleanOperation(T, code);
    FreeTORV(&T);
    return 1;
}

}  // extern "C"
