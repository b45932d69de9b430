// Offsetting through a distance field of the solid's spans (notation:
// distance_field.h): the band's bricks, the three families' fields, and the
// result's crossings where the field meets the offset distance.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "device/call_scope.h"
#include "device/device.h"
#include "device/stage_clock.h"
#include "device/messages.h"
#include "device/progress.h"
#include "offset_field/distance_field.h"
#include "offset_field/field_corrections.h"
#include "offset_field/offset_field_call.h"
#include "offset_hash/offset_hash_call.h"
#include "solid/rays.h"
#include "solid/record_checks.h"
#include "solid/solid_grid.h"
#include "torv/torv.h"

namespace torv {
namespace field {

namespace {

static_assert(kMaxLine >= kLargestFieldRes, "a line of the largest grid fits the passes' scratch");

// The stored bricks of a grid of nb bricks a side. The table covers the whole brick grid, while
// the field arrays hold only the stored bricks, kBrickNodes values for each. There is no
// destructor: whoever calls buildBand must hand the result to releaseBand.
struct Band {
    int res = 0;
    int nb = 0;
    int32_t* table = nullptr;  // nb^3
    uint32_t* span[3] = {};    // krFieldBrickSpans of each axis, nb^2
    long long bricks = 0;
};

// Frees the table and the three span arrays and clears the pointers; res, nb and bricks keep their
// values, so a released band must not be read as a built one.
void releaseBand(Band& band) {
    dev::deviceFree(band.table);
    band.table = nullptr;
    for (uint32_t*& s : band.span) {
        dev::deviceFree(s);
        s = nullptr;
    }
}

// Bricks within r + margin of the sampled bricks, on the solid's side of the surface.
void buildBand(const TORVcudaSolid& s, float r, bool grow, Band& band) {
    // Rounded up, so a partly filled last brick still counts: res 256 gives nb = 32, res 257 gives
    // 33.
    const int res = s.res, nb = (res + 7) / 8;
    const long long bricks = (long long)nb * nb * nb;
    band.res = res;
    band.nb = nb;
    uint8_t* mark = dev::allocZeroed<uint8_t>(size_t(bricks));
    const float invW = 1.0f / s.gridWidth;
    for (int d = 0; d < 3; ++d)
        if (s.sampleNum[d] > 0)
            dev::launch(krFieldMarkSampledBricks{s.sampleDepthArray[d], s.indexArray[d], d, res, nb, invW, mark},
                        int(rayCount(res)));

    // Each brick's gap to the nearest sampled brick; the band reaches r + kBandMargin.
    float* gap2 = dev::allocArray<float>(size_t(bricks));
    // Marked bricks seed the gap array, and the passes below then work on it in place.
    dev::launch(krFieldBrickSeeds{mark, gap2}, int(bricks));
    const float reach = r + kBandMargin;
    // The reach in whole bricks, rounded up and held to the grid's side: a reach of 10 spacings
    // gives ceil(17 / 8) = 3 bricks.
    const int window = std::min(nb, int(std::ceil((reach + 7.0f) / 8.0f)));
    // One pass along each axis, one launch item for each line of bricks. All three must be done
    // before the band is chosen, since the gap is complete only after the last axis.
    for (int a = 0; a < 3; ++a) dev::launch(krBrickGapPass{gap2, a, nb, window, {}}, nb * nb);
    // Flags, then in place their exclusive sum: each stored brick's slot.
    uint32_t* slot = dev::allocArray<uint32_t>(size_t(bricks) + 1);
    // The reach goes in squared, to be held against the squared gaps. The solid's samples go along
    // as well because the gap alone does not tell the inside from the outside, and grow says which
    // side to keep.
    dev::launch(krFieldBandBricks{mark,
                                  gap2,
                                  reach * reach,
                                  {s.sampleDepthArray[0], s.sampleDepthArray[1], s.sampleDepthArray[2]},
                                  {s.indexArray[0], s.indexArray[1], s.indexArray[2]},
                                  res,
                                  nb,
                                  s.gridWidth,
                                  grow,
                                  slot},
                int(bricks));
    dev::deviceFree(gap2);
    dev::deviceFree(mark);
    // The sum turns flags into slots: flags 0, 1, 1 become 0, 0, 1 with a total of 2. The total is
    // the number of stored bricks, which sizes the field arrays.
    band.bricks = (long long)dev::exclusiveScanWide(slot, size_t(bricks));
    band.table = dev::allocArray<int32_t>(size_t(bricks));
    dev::launch(krFieldBrickTable{slot, band.table}, int(bricks));
    dev::deviceFree(slot);
    for (int a = 0; a < 3; ++a) {
        band.span[a] = dev::allocArray<uint32_t>(size_t(nb) * nb);
        // The spans are read off the finished table, so this has to follow krFieldBrickTable.
        dev::launch(krFieldBrickSpans{band.table, a, nb, band.span[a]}, nb * nb);
    }
}

// D on the band's nodes: the least of the three families' fields, each its
// seeds g_d and two passes across. A pass along axis a (P_a) is a (min, +)
// convolution along a: it distributes over min, and passes along different
// axes commute, so min(P2 P1 g0, P0 P2 g1, P1 P0 g2) is taken as
// min(P2 min(P1 g0, P0 g1), P1 P0 g2), five passes instead of six. spare:
// the second field's array, for refineNodes.
float* buildField(const TORVcudaSolid& s, const Band& band, float cap, bool grow, FieldStats& st, float*& spare) {
    const size_t n = size_t(band.bricks) * kBrickNodes;
    const long long items = lineItems(band.nb);
    float* D = dev::allocArray<float>(n);
    float* W = dev::allocArray<float>(n);
    const float invW = 1.0f / s.gridWidth;
    auto seeds = [&](int d, float* into) {
        const auto t0 = StageClock::now();
        dev::launch(krFieldSeeds{s.sampleDepthArray[d], s.indexArray[d], band.table, band.span[d], into, d, band.res,
                                 band.nb, invW, cap, grow},
                    int(items));
        st.seeds += secondsSince(t0);
    };
    // P_a on values, or with least given, into least where less.
    auto pass = [&](int a, float* values, float* least) {
        const auto t0 = StageClock::now();
        dev::launch(krFieldLinePass{band.table, band.span[a], values, least, a, band.res, band.nb, cap, {}},
                    int(items));
        st.passes += secondsSince(t0);
    };
    seeds(0, D);
    pass(1, D, nullptr);
    seeds(1, W);
    pass(0, W, D);
    pass(2, D, nullptr);
    progressPoll(2 / 3.0);
    seeds(2, W);
    pass(0, W, nullptr);
    pass(1, W, D);
    progressPoll(1.0);
    spare = W;
    return D;
}

// The source s as the corrections see it.
SourceSurface sourceSurfaceOf(const TORVcudaSolid& s, float r, float disc, bool grow) {
    return SourceSurface{{s.sampleDepthArray[0], s.sampleDepthArray[1], s.sampleDepthArray[2]},
                         {s.sampleNxArray[0], s.sampleNxArray[1], s.sampleNxArray[2]},
                         {s.sampleNyArray[0], s.sampleNyArray[1], s.sampleNyArray[2]},
                         {s.indexArray[0], s.indexArray[1], s.indexArray[2]},
                         disc,
                         r >= 1.0f ? kLevelCos : kSmoothCos,
                         r >= kFarSitesFrom,
                         r >= kFarEdgesFrom,
                         s.res,
                         s.gridWidth,
                         grow};
}

// krFieldRefineNodes from D into refined (D stays for the crossings' gradients).
void refineNodes(const TORVcudaSolid& s, const Band& band, const float* D, float* refined, float r, float cap,
                 float disc, bool grow) {
    const long long bricks = (long long)band.nb * band.nb * band.nb;
    dev::launch(krFieldRefineNodes{sourceSurfaceOf(s, r, disc, grow),
                                   band.table,
                                   D,
                                   refined,
                                   band.nb,
                                   r * r,
                                   cap,
                                   {}},
                int(bricks));
}

// The result's rays from the field: counts, their prefix sum, the samples.
// D: the field the node states come from; raw: the one the gradients do.
void collectCrossings(const TORVcudaSolid& s, const Band& band, const float* D, const float* raw, float r, float cap,
                      bool grow, float disc, uint32_t slabCapacity, TORVcudaSolid& out) {
    const int res = band.res;
    const size_t words = rayCount(res) + 1;
    const long long items = lineItems(band.nb);
    const long long bricks = (long long)band.nb * band.nb * band.nb;
    uint8_t* uniform = dev::allocArray<uint8_t>(size_t(band.bricks) + 1);
    dev::launch(krFieldUniformBricks{band.table, D, res, band.nb, r * r, grow, uniform}, int(bricks));
    // The slab holds each ray's crossings from the walk until the index is
    // summed: room for a few times the source's samples (a ray that does not
    // fit is walked again instead).
    const uint64_t sourceSamples = uint64_t(s.sampleNum[0]) + s.sampleNum[1] + s.sampleNum[2];
    const uint32_t slabCap =
        slabCapacity > 0 ? slabCapacity : uint32_t(std::min<uint64_t>(4 * sourceSamples + 65536, uint64_t(1) << 28));
    float* slab = dev::allocArray<float>(3 * size_t(slabCap));
    uint32_t* slabUsed = dev::allocArray<uint32_t>(krFieldCrossings::kSlabCounters);
    uint32_t* slabAt = dev::allocArray<uint32_t>(rayCount(res));
    for (int d = 0; d < 3; ++d) {
        krFieldCrossings k{sourceSurfaceOf(s, r, disc, grow),
                           band.table,
                           band.span[d],
                           D,
                           raw,
                           uniform,
                           d,
                           band.nb,
                           r * r,
                           cap,
                           r < 0.5f,
                           false,
                           out.indexArray[d],
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           slab,
                           slabUsed,
                           slabCap,
                           slabAt,
                           {}};
        dev::deviceZero(out.indexArray[d], words * sizeof(uint32_t));
        dev::deviceZero(slabUsed, krFieldCrossings::kSlabCounters * sizeof(uint32_t));
        dev::launch(k, int(items));
        const uint64_t total = dev::exclusiveScanWide(out.indexArray[d], words - 1);
        if (total > uint64_t(0x7fffffff))
            fail(1, "TORVOffsettingByDistanceField: direction %d of the result would hold %llu samples, more than a "
                    "solid holds; nothing done\n",
                 d, (unsigned long long)total);
        if (total == 0) continue;
        mallocTORVSamples(&out, short(d), int(total));
        k.gather = true;
        k.start = out.indexArray[d];
        k.outNx = out.sampleNxArray[d];
        k.outNy = out.sampleNyArray[d];
        k.outDepth = out.sampleDepthArray[d];
        dev::launch(k, int(items));
    }
    dev::deviceSynchronize();
    dev::deviceFree(slabAt);
    dev::deviceFree(slabUsed);
    dev::deviceFree(slab);
    dev::deviceFree(uniform);
}

// Grids past the brick table's size and bands past kLargestFieldBytes go
// through the spatial hash with normals; the source record stays as it was.
bool offsetThroughHash(TORVcudaSolid* source, TORVcudaSolid* destination, float offset) {
    if (offset >= 0.0f) return offsetBySpatialHashing<true>(source, destination, offset, 1);
    TORVcudaSolid copy;
    // A shrink runs on a copy, so whatever the hash does to its source lands there; the copy is
    // freed whether or not the call succeeds.
    copySolid(*source, copy);
    const bool ok = offsetBySpatialHashing<true>(&copy, destination, offset, 1);
    FreeTORV(&copy);
    return ok;
}

}  // namespace

bool offsetByDistanceField(TORVcudaSolid* source, TORVcudaSolid* destination, float offset, FieldStats* stats,
                           float disc, uint32_t slabCap) {
    FieldStats local;
    FieldStats& st = stats ? *stats : local;
    switch (planOffset("TORVOffsettingByDistanceField", source, destination, offset)) {
        case OffsetPlan::kRefused: return false;
        case OffsetPlan::kEmpty: emptySolidOnGrid(*source, *destination); return true;
        case OffsetPlan::kRun: break;
    }
    const bool grow = offset >= 0.0f;
    const float w = source->gridWidth;
    const float r = std::fabs(offset) / w;  // in spacings
    auto t0 = StageClock::now();
    if (grow && makeRoomToGrow(*source, std::fabs(offset)) == GridRoom::kRefused) {
        message(kError, "TORVOffsettingByDistanceField: the grid cannot be enlarged for the offset %g; nothing done\n",
                double(offset));
        return false;
    }
    st.enlarge += secondsSince(t0);
    if (offset == 0.0f) {
        copySolid(*source, *destination);
        return true;
    }
    if (source->res > kLargestFieldRes) return offsetThroughHash(source, destination, offset);

    t0 = StageClock::now();
    Band band;
    buildBand(*source, r, grow, band);
    st.band += secondsSince(t0);
    if (double(band.bricks) * kBrickNodes * 2 * sizeof(float) > kLargestFieldBytes) {
        // A band this thick (a large distance on a fine grid) would take more
        // memory than the hash's passes.
        releaseBand(band);
        return offsetThroughHash(source, destination, offset);
    }
    progressPoll(0.0);

    // The field is kept to r + 2: the crossings' and the refinement's differences read nodes
    // within a spacing and a half of r (r + 3 gave the same output on the shared meshes, for
    // 1 to 4 % more time in the offset).
    const float cap = (r + 2.0f) * (r + 2.0f);
    float* spare = nullptr;
    float* D = buildField(*source, band, cap, grow, st, spare);
    float* refined = nullptr;
    if (r >= 0.5f && disc > 0.0f) {
        t0 = StageClock::now();
        refineNodes(*source, band, D, spare, r, cap, disc, grow);
        refined = spare;
        st.refine += secondsSince(t0);
    } else {
        dev::deviceFree(spare);
    }

    t0 = StageClock::now();
    TORVcudaSolid out{};
    emptySolidOnGrid(*source, out);
    collectCrossings(*source, band, refined ? refined : D, D, r, cap, grow, disc, slabCap, out);
    dev::deviceFree(refined);
    dev::deviceFree(D);
    releaseBand(band);
    *destination = out;
    st.crossings += secondsSince(t0);
    return true;
}

}  // namespace field
}  // namespace torv

// Passes no stats, so the stage times go into a local record and are dropped.
extern "C" TORV_API bool TORVOffsettingByDistanceField(TORVcudaSolid* source, TORVcudaSolid* destination,
                                                       float offset) {
    return torv::guarded(
        "TORVOffsettingByDistanceField", false,
        [&] {
            return torv::inStage("offset", [&] {
                return torv::field::offsetByDistanceField(source, destination, offset, nullptr);
            });
        },
        source, destination);
}
