// The Boolean exports: a solid with a mesh (TORVBoolean), two meshes
// (TORVBoolean2) and two solids (TORVBooleanSolids). The mesh operands are
// sampled onto the result's grid and combined by the core; a solid operand is
// copied (the core consumes its second operand) and both grids are brought to
// one. Code 3 (second minus first) exchanges the operands' roles and runs the
// core's difference.
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "device/call_scope.h"
#include "device/progress.h"
#include "device/messages.h"
#include "boolean/boolean.h"
#include "sampling/sampling_box.h"
#include "sampling/sampling_call.h"
#include "solid/record_checks.h"
#include "solid/solid_grid.h"
#include "torv/torv.h"

namespace torv {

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

static int booleanCall(TORVcudaSolid* solid, const MeshRecord* mesh, short opCode) {
    if (opCode < 0 || opCode > 3) {
        torv::message(torv::kError, "TORVBoolean: operation code %d is not 0, 1, 2 or 3; nothing done\n", opCode);
        return 0;
    }
    if (solid == nullptr || mesh == nullptr) {
        torv::message(torv::kError, "TORVBoolean: no solid or no mesh given; nothing done\n");
        return 0;
    }
    if (!solidHasGrid(*solid)) {
        torv::message(torv::kError, "TORVBoolean: the solid has no ray grid; nothing done\n");
        return 0;
    }
    // Before the grid grows for it: a corner at infinity would ask for a grid
    // without end, and a NaN corner is no point at all.
    if (!meshCanBeSampled(mesh, "TORVBoolean")) return 0;
    TORVcudaSolid T{};
    BoundingBox box = emptyBox();
    MeshBoundingBox(mesh, &box);
    // A grid that could not grow would clip the mesh: refuse instead.
    if (!growGridToHold(*solid, box)) {
        torv::message(torv::kError, "TORVBoolean: the solid's grid cannot grow to hold the mesh; nothing done\n");
        return 0;
    }
    const int r = solid->res;
    short code = opCode;
    // A refused mesh fails the call; the guard puts the solid back as it was.
    if (opCode == 3) {
        solid->SwapSolid(T);
        if (!sampleMesh(mesh, solid, &box, r)) return 0;
        code = 2;
    } else {
        if (!sampleMesh(mesh, &T, &box, r)) return 0;
    }
    if (!solid->BooleanOperation(T, code)) return 0;
    solid->gridWidth = (box.xmax - box.xmin) / float(solid->res);
    FreeTORV(&T);
    return 1;
}

static int boolean2Call(const MeshRecord* meshA, const MeshRecord* meshB, TORVcudaSolid* result, int res,
                        short opCode) {
    if (opCode < 0 || opCode > 3) {
        torv::message(torv::kError, "TORVBoolean2: operation code %d is not 0, 1, 2 or 3; nothing done\n", opCode);
        return 0;
    }
    if (res < 2 || res > 46340) {
        torv::message(torv::kError, "TORVBoolean2: res %d is outside 2 to 46340; nothing done\n", res);
        return 0;
    }
    if (meshA == nullptr || meshB == nullptr || result == nullptr) {
        torv::message(torv::kError, "TORVBoolean2: a mesh or the result solid is missing; nothing done\n");
        return 0;
    }
    if (!recordIsEmpty(*result)) {
        refuseNonEmptyOutput("TORVBoolean2", "result", *result);
        return 0;
    }
    if (!meshCanBeSampled(meshA, "TORVBoolean2") || !meshCanBeSampled(meshB, "TORVBoolean2")) return 0;
    BoundingBox box = CommonSamplingBox(*meshA, *meshB, res);
    // Without a vertex between them (or all in one point) the meshes give the
    // cube no size, and the grid would have no finite ray spacing.
    if (!(box.xmax - box.xmin > 0.0f)) {
        torv::message(torv::kError, "TORVBoolean2: the meshes have no extent to lay a grid on; nothing done\n");
        return 0;
    }
    if (!cubeCanCarryGrid(box, res, "TORVBoolean2")) return 0;
    TORVcudaSolid T{};
    short code = opCode;
    const MeshRecord* first = opCode == 3 ? meshB : meshA;
    const MeshRecord* second = opCode == 3 ? meshA : meshB;
    if (opCode == 3) code = 2;
    if (!sampleMesh(first, result, &box, res) || !sampleMesh(second, &T, &box, res)) return 0;
    if (!result->BooleanOperation(T, code)) return 0;
    FreeTORV(&T);
    return 1;
}

// Both grids have one spacing and rays on one lattice: a grid can then be
// enlarged to the other's extent without moving a sample.
static bool sameLattice(const TORVcudaSolid& a, const TORVcudaSolid& b) {
    const double g = a.gridWidth;
    if (!(std::fabs(double(b.gridWidth) - g) <= 1e-5 * g)) return false;
    for (int k = 0; k < 3; ++k) {
        const double steps = (double(b.origin[k]) - double(a.origin[k])) / g;
        if (!(std::fabs(steps - std::round(steps)) <= 1e-3)) return false;
    }
    return true;
}

static bool sameGrid(const TORVcudaSolid& a, const TORVcudaSolid& b) {
    if (a.res != b.res) return false;
    for (int k = 0; k < 3; ++k)
        if (!(std::fabs(double(b.origin[k]) - double(a.origin[k])) <= 1e-3 * double(a.gridWidth))) return false;
    return true;
}

static BoundingBox gridExtent(const TORVcudaSolid& s) {
    const float g = s.gridWidth, side = float(s.res) * g;
    const float lo[3] = {s.origin[0] - 0.5f * g, s.origin[1] - 0.5f * g, s.origin[2] - 0.5f * g};
    return BoundingBox{lo[0], lo[0] + side, lo[1], lo[1] + side, lo[2], lo[2] + side};
}

static BoundingBox joined(const BoundingBox& a, const BoundingBox& b) {
    return BoundingBox{std::fmin(a.xmin, b.xmin), std::fmax(a.xmax, b.xmax), std::fmin(a.ymin, b.ymin),
                       std::fmax(a.ymax, b.ymax), std::fmin(a.zmin, b.zmin), std::fmax(a.zmax, b.zmax)};
}

static int booleanSolidsCall(TORVcudaSolid* solid, TORVcudaSolid* other, short opCode) {
    if (opCode < 0 || opCode > 3) {
        torv::message(torv::kError, "TORVBooleanSolids: operation code %d is not 0, 1, 2 or 3; nothing done\n", opCode);
        return 0;
    }
    if (solid == nullptr || other == nullptr) {
        torv::message(torv::kError, "TORVBooleanSolids: a solid is missing; nothing done\n");
        return 0;
    }
    if (solid->res <= 0 || !(solid->gridWidth > 0.0f) || other->res <= 0 || !(other->gridWidth > 0.0f)) {
        torv::message(torv::kError, "TORVBooleanSolids: a solid has no ray grid; nothing done\n");
        return 0;
    }
    if (!sameLattice(*solid, *other)) {
        torv::message(torv::kError,
                      "TORVBooleanSolids: the solids' rays lie on different lattices (ray spacing %g and %g, or "
                      "origins not a whole number of spacings apart); nothing done\n",
                      double(solid->gridWidth), double(other->gridWidth));
        return 0;
    }
    // The core consumes its second operand: it gets a copy, and the caller's stays as it was.
    TORVcudaSolid T{};
    copySolid(*other, T);
    // Each grid grows to the joint extent on its own lattice. The box is
    // drawn a quarter spacing inside that extent, so that the enlargement's
    // whole-ray roundings fall far from ties and agree for both grids.
    for (int round = 0; round < 2 && !sameGrid(*solid, T); ++round) {
        BoundingBox both = joined(gridExtent(*solid), gridExtent(T));
        const float q = 0.25f * solid->gridWidth;
        both = BoundingBox{both.xmin + q, both.xmax - q, both.ymin + q, both.ymax - q, both.zmin + q, both.zmax - q};
        BoundingBox forSolid = both, forCopy = both;
        if (!growGridToHold(*solid, forSolid) || !growGridToHold(T, forCopy)) break;
    }
    if (!sameGrid(*solid, T)) {
        torv::message(torv::kError, "TORVBooleanSolids: the two grids cannot be brought to one; nothing done\n");
        return 0;
    }
    for (int k = 0; k < 3; ++k) T.origin[k] = solid->origin[k];
    T.gridWidth = solid->gridWidth;
    short code = opCode;
    if (opCode == 3) {
        solid->SwapSolid(T);
        code = 2;
    }
    if (!solid->BooleanOperation(T, code)) return 0;
    FreeTORV(&T);
    return 1;
}

TORV_API int TORVBoolean(TORVcudaSolid* solid, const MeshRecord* mesh, short opCode) {
    return torv::guarded(
        "TORVBoolean", 0, [&] { return torv::inStage("boolean", [&] { return booleanCall(solid, mesh, opCode); }); },
        solid);
}

TORV_API int TORVBoolean2(const MeshRecord* meshA, const MeshRecord* meshB, TORVcudaSolid* result, int res,
                          short opCode) {
    return torv::guarded(
        "TORVBoolean2", 0,
        [&] { return torv::inStage("boolean", [&] { return boolean2Call(meshA, meshB, result, res, opCode); }); },
        result);
}

TORV_API int TORVBooleanSolids(TORVcudaSolid* solid, TORVcudaSolid* other, short opCode) {
    return torv::guarded(
        "TORVBooleanSolids", 0,
        [&] { return torv::inStage("boolean", [&] { return booleanSolidsCall(solid, other, opCode); }); }, solid,
        other);
}

}  // extern "C"
