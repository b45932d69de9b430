// Parallel primitives on raw device pointers, through Thrust on the backend's
// device system (CUDA, or TBB on the CPU backend: its work stealing keeps the
// sorts and scans quick when other processes hold the cores, where spinning
// OpenMP teams lose most of their time).
#include "device/device.h"

#include <algorithm>

#include <thrust/copy.h>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>

#if defined(__CUDACC__)
#define TORV_POLICY thrust::device
#else
#include <thrust/system/tbb/execution_policy.h>
#include <tbb/parallel_for.h>

#include <vector>
#define TORV_POLICY thrust::tbb::par
#endif

namespace torv {
namespace dev {

namespace {
struct NotEqualTo {
    uint32_t marker;
    TORV_HD bool operator()(uint32_t v) const { return v != marker; }
};
}  // namespace

void exclusiveScan(uint32_t* data, size_t n) {
    if (n == 0) return;
    thrust::exclusive_scan(TORV_POLICY, data, data + n, data, uint32_t(0));
}

void sortByKey(uint32_t* keys, uint32_t* values, size_t n) {
    if (n < 2) return;
    thrust::stable_sort_by_key(TORV_POLICY, keys, keys + n, values);
}

float minReduce(const float* data, size_t n, float init) {
    if (n == 0) return init;
    return thrust::reduce(TORV_POLICY, data, data + n, init, thrust::minimum<float>());
}

void fill(float* data, size_t n, float value) {
    if (n == 0) return;
    thrust::fill(TORV_POLICY, data, data + n, value);
}

void fillU32(uint32_t* data, size_t n, uint32_t value) {
    if (n == 0) return;
    thrust::fill(TORV_POLICY, data, data + n, value);
}

size_t compactNotEqual(const uint32_t* in, size_t n, uint32_t* out, uint32_t marker) {
    if (n == 0) return 0;
#if !defined(__CUDACC__)
    // Count per block, then copy per block at the block's offset: stable, and on work-stealing
    // threads, so that no step waits for a worker that a busy machine has not woken up.
    constexpr size_t kBlock = size_t(1) << 16;
    const size_t blocks = (n + kBlock - 1) / kBlock;
    if (blocks == 1) {
        size_t k = 0;
        for (size_t i = 0; i < n; ++i)
            if (in[i] != marker) out[k++] = in[i];
        return k;
    }
    std::vector<size_t> offset(blocks + 1, 0);
    tbb::parallel_for(size_t(0), blocks, [&](size_t b) {
        size_t k = 0;
        for (size_t i = b * kBlock, e = std::min(n, (b + 1) * kBlock); i < e; ++i) k += in[i] != marker;
        offset[b + 1] = k;
    });
    for (size_t b = 0; b < blocks; ++b) offset[b + 1] += offset[b];
    tbb::parallel_for(size_t(0), blocks, [&](size_t b) {
        const size_t k = offset[b + 1] - offset[b];
        if (k == 0) return;
        uint32_t* to = out + offset[b];
        size_t j = 0;
        for (size_t i = b * kBlock; j < k; ++i)
            if (in[i] != marker) to[j++] = in[i];
    });
    return offset[blocks];
#endif
    uint32_t* end = thrust::copy_if(TORV_POLICY, in, in + n, out, NotEqualTo{marker});
    return size_t(end - out);
}

}  // namespace dev
}  // namespace torv
