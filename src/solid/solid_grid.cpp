// Exchange of two solid records and enlargement of a solid's ray grid.
//
// Enlarging never moves a sample: each old ray (col, row) of direction d
// becomes ray (col + s[colAxis], row + s[rowAxis]) of the new grid, where s is
// the low-side growth per axis, and depths of a direction whose own axis grew
// on the low side gain s[d]*gridWidth in magnitude.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "device/messages.h"
#include "solid/solid_grid.h"

#include "device/device.h"
#include "solid/rays.h"
#include "torv/torv.h"

namespace torv {

struct krTORVcudaSolid_fillNewIndexBySampleNumber {
    uint32_t* newCounts;
    const uint32_t* oldIndex;
    int oldRes;
    int newRes;
    int colShift;
    int rowShift;
    TORV_HD void operator()(int k) const {
        const int row = k / oldRes + rowShift;
        const int col = k % oldRes + colShift;
        newCounts[size_t(row) * newRes + col] = oldIndex[k + 1] - oldIndex[k];
    }
};

struct krTORVcudaSolid_depthSampleAdd {
    float* depth;
    float offset;
    uint32_t n;
    TORV_HD void operator()(int item) const {
        const uint32_t k = uint32_t(item);
        if (k >= n) return;
        const float v = depth[k];
        depth[k] = v > 0.0f ? v + offset : v - offset;
    }
};

namespace {

// The box that makeRoomToGrow enlarges the grid to: the grid's cube grown by r.
BoundingBox grownCube(const TORVcudaSolid& s, float r) {
    const float w = s.gridWidth;
    const float* o = s.origin;
    const float side = float(s.res) * w;
    return BoundingBox{(o[0] - 0.5f * w) - r, (side + o[0]) + r, (o[1] - 0.5f * w) - r,
                       (side + o[1]) + r,     (o[2] - 0.5f * w) - r, (side + o[2]) + r};
}

// Cells the grid gains per axis to hold the box, in double so that a box far
// beyond any usable grid gives a number instead of overflowing the counts.
// low[a]: cells added below; the result is the largest total over the axes.
double gridGrowthToHold(const TORVcudaSolid& s, const BoundingBox& box, double low[3]) {
    const float g = s.gridWidth;
    const float lo[3] = {box.xmin - 2 * g, box.ymin - 2 * g, box.zmin - 2 * g};
    const float hi[3] = {box.xmax + 2 * g, box.ymax + 2 * g, box.zmax + 2 * g};
    double grow = 0;
    for (int a = 0; a < 3; ++a) {
        const float m = s.origin[a] - g * 0.5f;
        const float M = m + s.res * g;
        low[a] = m > lo[a] ? std::trunc(double((m - lo[a]) / g)) + 1 : 0.0;
        const double high = hi[a] > M ? std::trunc(double((hi[a] - M) / g) + 0.5) : 0.0;
        const double total = low[a] + high;
        if (!(total <= grow)) grow = std::isnan(total) ? INFINITY : total;
    }
    return grow;
}

}  // namespace

double raysPerSideToGrow(TORVcudaSolid& s, float r) {
    if (!(1.5 * double(r) > double(s.MinDistanceToGridBoundary()))) return s.res;
    double low[3];
    return double(s.res) + gridGrowthToHold(s, grownCube(s, r), low);
}

GridRoom makeRoomToGrow(TORVcudaSolid& s, float r) {
    if (!(1.5 * double(r) > double(s.MinDistanceToGridBoundary()))) return GridRoom::kEnough;
    BoundingBox box = grownCube(s, r);
    return growGridToHold(s, box) ? GridRoom::kEnlarged : GridRoom::kRefused;
}

void copySolid(const TORVcudaSolid& from, TORVcudaSolid& to) {
    to = TORVcudaSolid{};
    for (int a = 0; a < 3; ++a) to.origin[a] = from.origin[a];
    to.gridWidth = from.gridWidth;
    if (from.res == 0) return;
    mallocTORV(&to, from.res);
    const size_t words = rayCount(from.res) + 1;
    for (int d = 0; d < 3; ++d) {
        dev::copyDeviceToDevice(to.indexArray[d], from.indexArray[d], words * sizeof(unsigned int));
        const int n = from.sampleNum[d];
        if (n == 0) continue;
        mallocTORVSamples(&to, short(d), n);
        dev::copyDeviceToDevice(to.sampleNxArray[d], from.sampleNxArray[d], size_t(n) * sizeof(float));
        dev::copyDeviceToDevice(to.sampleNyArray[d], from.sampleNyArray[d], size_t(n) * sizeof(float));
        dev::copyDeviceToDevice(to.sampleDepthArray[d], from.sampleDepthArray[d], size_t(n) * sizeof(float));
    }
}

}  // namespace torv

using namespace torv;

void TORVcudaSolid::SwapSolid(TORVcudaSolid& other) {
    TORVcudaSolid t;
    memcpy(&t, this, sizeof(TORVcudaSolid));
    memcpy(this, &other, sizeof(TORVcudaSolid));
    memcpy(&other, &t, sizeof(TORVcudaSolid));
}

void TORVcudaSolid::ExpandToBoundingBox(BoundingBox& box) { torv::growGridToHold(*this, box); }

bool torv::growGridToHold(TORVcudaSolid& solid, BoundingBox& box) {
    const float g = solid.gridWidth;
    const int R = solid.res;
    auto& origin = solid.origin;
    auto& indexArray = solid.indexArray;
    auto& sampleDepthArray = solid.sampleDepthArray;
    if (R <= 0 || !(g > 0.0f)) {
        torv::message(torv::kError, "ExpandToBoundingBox: the solid has no ray grid, nothing done\n");
        return false;
    }
    float* lo[3] = {&box.xmin, &box.ymin, &box.zmin};
    float* hi[3] = {&box.xmax, &box.ymax, &box.zmax};
    double low[3];
    const double R2wide = double(R) + gridGrowthToHold(solid, box, low);
    if (!(R2wide <= 46340.0)) {
        torv::message(torv::kError, "ExpandToBoundingBox: the box needs %.0f rays per side, more than 46340; grid left "
                      "unchanged\n", R2wide < 1e15 ? R2wide : 1e15);
        return false;
    }
    int s[3];
    float m[3];
    for (int a = 0; a < 3; ++a) {
        s[a] = int(low[a]);
        m[a] = origin[a] - g * 0.5f;
    }
    const int R2 = int(R2wide);
    const size_t n2 = rayCount(R2) + 1;
    uint32_t* counts = dev::allocArray<uint32_t>(n2);
    for (int d = 0; d < 3; ++d) {
        dev::deviceZero(counts, n2 * sizeof(uint32_t));
        krTORVcudaSolid_fillNewIndexBySampleNumber k{counts, indexArray[d], R, R2, s[colAxis(d)], s[rowAxis(d)]};
        dev::launch(k, int(rayCount(R)));
        dev::exclusiveScan(counts, n2);
        dev::deviceFree(indexArray[d]);
        indexArray[d] = dev::allocArray<unsigned int>(n2);
        dev::copyDeviceToDevice(indexArray[d], counts, n2 * sizeof(uint32_t));
    }
    dev::deviceFree(counts);
    for (int a = 0; a < 3; ++a) origin[a] = float(double(m[a] - s[a] * g) + double(g * 0.5f));
    solid.res = R2;
    for (int d = 0; d < 3; ++d) {
        if (s[d] == 0) continue;
        const uint32_t total = dev::readOne(indexArray[d] + rayCount(R2));
        if (total == 0) continue;
        // Shifted in a fresh array: the caller's depths stay intact should the call fail later.
        float* shifted = dev::allocArray<float>(total);
        dev::copyDeviceToDevice(shifted, sampleDepthArray[d], size_t(total) * sizeof(float));
        dev::launch(krTORVcudaSolid_depthSampleAdd{shifted, s[d] * g, total}, int(total));
        dev::deviceFree(sampleDepthArray[d]);
        sampleDepthArray[d] = shifted;
    }
    for (int a = 0; a < 3; ++a) {
        *lo[a] = float(double(origin[a]) - double(g * 0.5f));
        *hi[a] = *lo[a] + R2 * g;
    }
    return true;
}
