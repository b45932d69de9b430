// Parallel primitives on raw device pointers, through Thrust on the backend's
// device system (CUDA, or OpenMP on the CPU backend).
#include "device/device.h"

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
#include <thrust/system/omp/execution_policy.h>
#define TORV_POLICY thrust::omp::par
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
    // Small ranges: waking a thread team costs more than the copy, above all on a busy machine.
    if (n < (size_t(1) << 15)) {
        size_t k = 0;
        for (size_t i = 0; i < n; ++i)
            if (in[i] != marker) out[k++] = in[i];
        return k;
    }
#endif
    uint32_t* end = thrust::copy_if(TORV_POLICY, in, in + n, out, NotEqualTo{marker});
    return size_t(end - out);
}

}  // namespace dev
}  // namespace torv
