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

using HashingWithNormals = torv::krTORVOffsetting_BySpatialHashingSamplesOnPerpendicularRays<true>;
using HashingDepthOnly = torv::krTORVOffsetting_BySpatialHashingSamplesOnPerpendicularRays<false>;

// Both asserts name T through #T, so a failed build says which record moved. The last assert has
// no semicolon because the line using the macro supplies it. T must not contain a bare comma,
// which the preprocessor would take as the end of the argument.
#define TORV_LAYOUT(T, size, align)                                  \
    static_assert(sizeof(T) == size, "size of " #T " changed");      \
    static_assert(alignof(T) == align, "alignment of " #T " changed")
#define TORV_OFFSET(T, member, at) static_assert(offsetof(T, member) == at, "offset of " #T "::" #member " changed")

// Small records come before the kernels that have room for them, so when a nested size changes,
// the first error is normally at the record that caused it rather than at a kernel further down.
TORV_LAYOUT(torv::dev::Float4, 16, 4);
// Checking the first and last members fixes both ends: w at 12 plus 4 bytes gives the size of 16.
// The alignment of 4 matters too, since raising it to 16 could insert padding into any record that
// holds one.
TORV_OFFSET(torv::dev::Float4, x, 0);
TORV_OFFSET(torv::dev::Float4, w, 12);
// Two 8-byte slots and two 4-byte ones, 8 + 8 + 4 + 4 = 24, leave no padding. Widening width or
// height would therefore change the size as well as the offsets.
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
// Four 8-byte slots are followed by six 4-byte ones: 4 * 8 + 6 * 4 = 56. The count of small
// members is even, so the record ends on a multiple of 8; a seventh would take the size to 64, not
// 60.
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
// From nx to depth is 16 bytes, twice the step between the later members. What lies at offset 8
// has no check of its own and is held only by its neighbours, so swapping members within that gap
// would go unnoticed here.
TORV_LAYOUT(torv::offset::ListsIn, 40, 8);
TORV_OFFSET(torv::offset::ListsIn, nx, 0);
TORV_OFFSET(torv::offset::ListsIn, depth, 16);
TORV_OFFSET(torv::offset::ListsIn, start, 24);
TORV_OFFSET(torv::offset::ListsIn, count, 32);
// The steps of 16 bytes after nx and after slotCounter also cover bytes that no check names. The
// total of 64 reappears in the kernels below as the distance from out to the next member.
TORV_LAYOUT(torv::offset::ListsOut, 64, 8);
TORV_OFFSET(torv::offset::ListsOut, nx, 0);
TORV_OFFSET(torv::offset::ListsOut, depth, 16);
TORV_OFFSET(torv::offset::ListsOut, slotCounter, 24);
TORV_OFFSET(torv::offset::ListsOut, count, 40);
TORV_OFFSET(torv::offset::ListsOut, capacity, 48);
TORV_OFFSET(torv::offset::ListsOut, limits, 56);
// Only the start, retry and cap are fixed; the 32 bytes between retry and cap are checked as a
// block, not member by member.
TORV_LAYOUT(torv::offset::RayWork, 48, 8);
TORV_OFFSET(torv::offset::RayWork, queue, 0);
TORV_OFFSET(torv::offset::RayWork, retry, 8);
TORV_OFFSET(torv::offset::RayWork, cap, 40);
// This record mixes 4-byte and 8-byte steps. Q and d share the 8 bytes at 24, and rowSpanCount and
// rayEnd share those at 72, which puts points on a multiple of 8 at 80 without padding. Separating
// either pair can move everything behind it.
TORV_LAYOUT(torv::HashPassArrays, 88, 8);
TORV_OFFSET(torv::HashPassArrays, positions, 0);
TORV_OFFSET(torv::HashPassArrays, Q, 24);
TORV_OFFSET(torv::HashPassArrays, d, 28);
TORV_OFFSET(torv::HashPassArrays, res, 32);
TORV_OFFSET(torv::HashPassArrays, r, 40);
TORV_OFFSET(torv::HashPassArrays, cellOffsets, 48);
TORV_OFFSET(torv::HashPassArrays, reach, 56);
TORV_OFFSET(torv::HashPassArrays, rowSpanCount, 72);
TORV_OFFSET(torv::HashPassArrays, rayEnd, 76);
TORV_OFFSET(torv::HashPassArrays, points, 80);
// The parts add up: out at 48 plus the 64 bytes of ListsOut gives discs at 112, and work at 136
// plus the 48 bytes of RayWork gives the size of 184. A change to either nested record has to be
// carried through these sums.
TORV_LAYOUT(torv::offset::krTORVOffsetting_InRays<true>, 184, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, srcNx, 16);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, r, 32);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, d, 36);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, rayEnd, 40);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, out, 48);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, discs, 112);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<true>, work, 136);
// The false variant has the same numbers as the true one, so the template flag must not add, drop
// or move a member. Each instantiation is a separate type and needs its own checks.
TORV_LAYOUT(torv::offset::krTORVOffsetting_InRays<false>, 184, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, srcNx, 16);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, r, 32);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, d, 36);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, rayEnd, 40);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, out, 48);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, discs, 112);
TORV_OFFSET(torv::offset::krTORVOffsetting_InRays<false>, work, 136);
// Nested sizes again explain the steps: in 16 + 40 = 56, occupancy 72 + 16 = 88, out 112 + 64 =
// 176, work 200 + 48 = 248, and scratch 248 + 16 = 264.
TORV_LAYOUT(torv::offset::krTORVOffsetting_ByParallelRays<true>, 264, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, in, 16);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, window, 56);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, P, 64);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, occupancy, 72);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, d, 88);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, r, 100);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, rayEnd, 104);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, out, 112);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, discs, 176);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, work, 200);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<true>, scratch, 248);
TORV_LAYOUT(torv::offset::krTORVOffsetting_ByParallelRays<false>, 264, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, in, 16);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, window, 56);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, P, 64);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, occupancy, 72);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, d, 88);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, r, 100);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, rayEnd, 104);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, out, 112);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, discs, 176);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, work, 200);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByParallelRays<false>, scratch, 248);
// Here the map takes 56 bytes, from 152 to 208, so a member added to PerpendicularSampleMap moves
// discs, work and scratch and enlarges the kernel.
TORV_LAYOUT(torv::offset::krTORVOffsetting_ByPerpendicularRays, 296, 8);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, srcDepth, 0);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, s, 16);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, in, 24);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, d, 64);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, r, 76);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, rayEnd, 80);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, out, 88);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, map, 152);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, discs, 208);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, work, 232);
TORV_OFFSET(torv::offset::krTORVOffsetting_ByPerpendicularRays, scratch, 280);
// The 88 bytes of HashPassArrays come first, so growth there shifts every later offset: rayList
// follows at 88, and the record closes with work at 200 + 48 = 248.
TORV_LAYOUT(HashingWithNormals, 248, 8);
TORV_OFFSET(HashingWithNormals, hash, 0);
TORV_OFFSET(HashingWithNormals, rayList, 88);
TORV_OFFSET(HashingWithNormals, in, 96);
TORV_OFFSET(HashingWithNormals, out, 136);
TORV_OFFSET(HashingWithNormals, work, 200);
TORV_LAYOUT(HashingDepthOnly, 248, 8);
TORV_OFFSET(HashingDepthOnly, hash, 0);
TORV_OFFSET(HashingDepthOnly, rayList, 88);
TORV_OFFSET(HashingDepthOnly, in, 96);
TORV_OFFSET(HashingDepthOnly, out, 136);
TORV_OFFSET(HashingDepthOnly, work, 200);

#undef TORV_LAYOUT
#undef TORV_OFFSET

}  // namespace torvlayout
