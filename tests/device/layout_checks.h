// Sizes and offsets of the records that cross between host code and kernels:
// the texture record and the kernels' parameter structs. Included by a suite
// that nvcc builds in the CUDA build and by an object that the host compiler
// builds in every build, so both compilers are held to the same layout
// (x86-64, LP64).
#pragma once

#include <cstddef>

#include "offset/offset_kernels.h"
#include "offset_hash/hash_offset_kernels.h"

namespace torvlayout {

using HashingWithNormalsListed = torv::krTORVOffsetting_BySpatialHashingSamplesOnPerpendicularRays<true, true>;
using HashingDepthOnly = torv::krTORVOffsetting_BySpatialHashingSamplesOnPerpendicularRays<false, false>;

#define TORV_LAYOUT(T, size, align)                                  \
    static_assert(sizeof(T) == size, "size of " #T " changed");      \
    static_assert(alignof(T) == align, "alignment of " #T " changed")
#define TORV_OFFSET(T, member, at) static_assert(offsetof(T, member) == at, "offset of " #T "::" #member " changed")

TORV_LAYOUT(torv::dev::Float4, 16, 4);
TORV_OFFSET(torv::dev::Float4, x, 0);
TORV_OFFSET(torv::dev::Float4, w, 12);
TORV_LAYOUT(torv::dev::Texture2DFloat4, 24, 8);
TORV_OFFSET(torv::dev::Texture2DFloat4, handle, 0);
TORV_OFFSET(torv::dev::Texture2DFloat4, texels, 8);
TORV_OFFSET(torv::dev::Texture2DFloat4, width, 16);
TORV_OFFSET(torv::dev::Texture2DFloat4, height, 20);
TORV_LAYOUT(torv::dev::ThreadScratch, 16, 8);
TORV_OFFSET(torv::dev::ThreadScratch, base, 0);
TORV_OFFSET(torv::dev::ThreadScratch, bytesPerThread, 8);
TORV_LAYOUT(torv::offset::RayOccupancy, 16, 8);
TORV_OFFSET(torv::offset::RayOccupancy, bits, 0);
TORV_OFFSET(torv::offset::RayOccupancy, words, 8);
TORV_LAYOUT(torv::offset::PerpendicularSampleMap, 56, 8);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, bits, 0);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, window, 8);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, scratch, 16);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, size, 24);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, bins, 32);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, words, 36);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, levels, 40);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, res, 44);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, K, 48);
TORV_OFFSET(torv::offset::PerpendicularSampleMap, binWidth, 52);
TORV_LAYOUT(torv::HashPassArrays, 232, 8);
TORV_OFFSET(torv::HashPassArrays, positions, 0);
TORV_OFFSET(torv::HashPassArrays, d, 72);
TORV_OFFSET(torv::HashPassArrays, res, 76);
TORV_OFFSET(torv::HashPassArrays, outNx, 88);
TORV_OFFSET(torv::HashPassArrays, capacity, 136);
TORV_OFFSET(torv::HashPassArrays, limits, 144);
TORV_OFFSET(torv::HashPassArrays, rowSpanCount, 176);
TORV_OFFSET(torv::HashPassArrays, rayEnd, 180);
TORV_LAYOUT(torv::offset::krTORVOffsetting_InRays<true>, 192, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, discs, 168);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, d, 24);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, outNx, 32);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, capacity, 80);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, rayEnd, 96);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, srcNy, 112);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, work, 120);
TORV_LAYOUT(torv::offset::krTORVOffsetting_InRays<false>, 136, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, outDepth, 32);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, rayEnd, 80);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, work, 88);
TORV_LAYOUT(torv::offset::krTORVOffsetting_ByParallelRays<true>, 272, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, discs, 248);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, P, 72);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, d, 76);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, outNx, 96);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, occupancy, 160);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, rayEnd, 176);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, scratch, 184);
TORV_LAYOUT(torv::offset::krTORVOffsetting_ByParallelRays<false>, 216, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, P, 56);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, outDepth, 80);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, occupancy, 128);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, rayEnd, 144);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, scratch, 152);
TORV_LAYOUT(torv::offset::krTORVOffsetting_ByPerpendicularRays, 304, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, discs, 280);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, s, 16);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, inNx, 24);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, d, 72);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, outNx, 88);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, capacity, 136);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, map, 152);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, rayEnd, 208);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, scratch, 216);
TORV_LAYOUT(HashingWithNormalsListed, 256, 8);
TORV_OFFSET(HashingWithNormalsListed, positions, 0);
TORV_OFFSET(HashingWithNormalsListed, rayList, 32);
TORV_OFFSET(HashingWithNormalsListed, F, 40);
TORV_OFFSET(HashingWithNormalsListed, d, 96);
TORV_OFFSET(HashingWithNormalsListed, outNx, 112);
TORV_OFFSET(HashingWithNormalsListed, rowSpanCount, 200);
TORV_OFFSET(HashingWithNormalsListed, rayEnd, 204);
TORV_OFFSET(HashingWithNormalsListed, work, 208);
TORV_LAYOUT(HashingDepthOnly, 208, 8);
TORV_OFFSET(HashingDepthOnly, positions, 0);
TORV_OFFSET(HashingDepthOnly, inDepth, 32);
TORV_OFFSET(HashingDepthOnly, d, 64);
TORV_OFFSET(HashingDepthOnly, outDepth, 80);
TORV_OFFSET(HashingDepthOnly, rayEnd, 156);
TORV_OFFSET(HashingDepthOnly, work, 160);

#undef TORV_LAYOUT
#undef TORV_OFFSET

}  // namespace torvlayout
