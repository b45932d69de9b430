// Parallel primitives on raw device pointers, through Thrust on the backend's
// device system (CUDA, or TBB on the CPU backend: its work stealing keeps the
// sorts and scans quick when other processes hold the cores, where spinning
// OpenMP teams lose most of their time).
#include "device/device.h"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "device/messages.h"

#include <thrust/copy.h>
#include <thrust/count.h>
#include <thrust/transform_reduce.h>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>

#if defined(__CUDACC__)
#include <thrust/system/cuda/error.h>
#include <thrust/system_error.h>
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
struct AtLeast {
    uint32_t v;
    TORV_HD bool operator()(uint32_t x) const { return x >= v; }
};
struct Widen {
    TORV_HD uint64_t operator()(uint32_t x) const { return x; }
};

// Runs a primitive. CUDA: Thrust reports a failing CUDA call by throwing; it
// becomes the library's failure with the convention's text, like every other
// device status. CPU: inside the backend's task arena, so that Thrust's TBB
// loops use the backend's threads and no others.
template <class F>
auto onDevice(F f) -> decltype(f()) {
#if defined(__CUDACC__)
    try {
        return f();
    } catch (const thrust::system_error& e) {
        check(e.code().value() != 0 ? e.code().value() : int(kErrorUnknown));
    } catch (const std::bad_alloc&) {
        check(kErrorMemoryAllocation);
    }
    throw Failure(kErrorUnknown);  // not reached: check threw
#else
    using R = decltype(f());
    if constexpr (std::is_void<R>::value) {
        detail::runInArena([](void* c) { (*static_cast<F*>(c))(); }, &f);
    } else {
        R r{};
        auto g = [&] { r = f(); };
        detail::runInArena([](void* c) { (*static_cast<decltype(g)*>(c))(); }, &g);
        return r;
    }
#endif
}
}  // namespace

#if defined(__CUDACC__)
void exclusiveScan(uint32_t* data, size_t n) {
    if (n == 0) return;
    onDevice([&] { thrust::exclusive_scan(TORV_POLICY, data, data + n, data, uint32_t(0)); });
}

uint64_t exclusiveScanWide(uint32_t* data, size_t n) {
    const uint64_t total =
        n == 0 ? 0 : onDevice([&] { return thrust::transform_reduce(TORV_POLICY, data, data + n, Widen{}, uint64_t(0),
                                                                      thrust::plus<uint64_t>()); });
    exclusiveScan(data, n);
    writeOne(data + n, uint32_t(total));
    return total;
}
#else
namespace {
// In place over data[0..n), the 32-bit sums wrapping as Thrust's do; returns the total in 64
// bits. Two passes over blocks of the workers (sums, then each block from its offset), one
// pass in the calling thread for a list too short to share.
uint64_t scanInPlace(uint32_t* data, size_t n) {
    constexpr size_t kBlock = size_t(1) << 16;
    auto scanBlock = [data](size_t first, size_t end, uint64_t at) {
        for (size_t i = first; i < end; ++i) {
            const uint32_t v = data[i];
            data[i] = uint32_t(at);
            at += v;
        }
        return at;
    };
    const size_t blocks = (n + kBlock - 1) / kBlock;
    if (blocks <= 1 || hostThreads() <= 1) return scanBlock(0, n, 0);
    std::vector<uint64_t> offset(blocks + 1, 0);
    onDevice([&] {
        tbb::parallel_for(size_t(0), blocks, [&](size_t b) {
            uint64_t sum = 0;
            for (size_t i = b * kBlock, e = std::min(n, (b + 1) * kBlock); i < e; ++i) sum += data[i];
            offset[b + 1] = sum;
        });
        for (size_t b = 0; b < blocks; ++b) offset[b + 1] += offset[b];
        tbb::parallel_for(size_t(0), blocks,
                          [&](size_t b) { scanBlock(b * kBlock, std::min(n, (b + 1) * kBlock), offset[b]); });
    });
    return offset[blocks];
}
}  // namespace

void exclusiveScan(uint32_t* data, size_t n) {
    if (n == 0) return;
    scanInPlace(data, n);
}

uint64_t exclusiveScanWide(uint32_t* data, size_t n) {
    const uint64_t total = n == 0 ? 0 : scanInPlace(data, n);
    writeOne(data + n, uint32_t(total));
    return total;
}
#endif

size_t countAtLeast(const uint32_t* data, size_t n, uint32_t v) {
    if (n == 0) return 0;
    return size_t(onDevice([&] { return thrust::count_if(TORV_POLICY, data, data + n, AtLeast{v}); }));
}

#if defined(__CUDACC__)
void sortByKey(uint32_t* keys, uint32_t* values, size_t n) {
    if (n < 2) return;
    onDevice([&] { thrust::stable_sort_by_key(TORV_POLICY, keys, keys + n, values); });
}
#else
namespace {
// Stable least-significant-digit radix sort by 8-bit digits across the
// workers: each chunk of the input counts its digits, the counts give every
// chunk its place per digit, and each chunk scatters in order. A digit that
// all keys share is passed over.
void radixSortByKey(uint32_t* keys, uint32_t* values, size_t n) {
    constexpr int kDigits = 256;
    // Chunks of a few thousand keys: a sort of a hundred thousand still spreads over the workers.
    const size_t chunks = std::min<size_t>(256, std::max<size_t>(1, n / 4096));
    const size_t per = (n + chunks - 1) / chunks;
    // Scratch without a fill: every word is written before it is read.
    std::unique_ptr<uint32_t[]> k2(new uint32_t[n]), v2(new uint32_t[n]);
    std::vector<size_t> count(chunks * kDigits);
    uint32_t *srcK = keys, *srcV = values, *dstK = k2.get(), *dstV = v2.get();
    for (int shift = 0; shift < 32; shift += 8) {
        std::fill(count.begin(), count.end(), 0);
        tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
            size_t* h = count.data() + c * kDigits;
            const size_t end = std::min(n, (c + 1) * per);
            for (size_t i = c * per; i < end; ++i) ++h[(srcK[i] >> shift) & 0xFF];
        });
        size_t total[kDigits] = {};
        for (size_t c = 0; c < chunks; ++c)
            for (int d = 0; d < kDigits; ++d) total[d] += count[c * kDigits + d];
        bool shared = false;
        for (int d = 0; d < kDigits; ++d) shared = shared || total[d] == n;
        if (shared) continue;
        // Chunk c's first slot for digit d: all smaller digits, then digit d
        // of the chunks before c.
        size_t at = 0;
        for (int d = 0; d < kDigits; ++d)
            for (size_t c = 0; c < chunks; ++c) {
                const size_t k = count[c * kDigits + d];
                count[c * kDigits + d] = at;
                at += k;
            }
        tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
            size_t* slot = count.data() + c * kDigits;
            const size_t end = std::min(n, (c + 1) * per);
            for (size_t i = c * per; i < end; ++i) {
                const size_t j = slot[(srcK[i] >> shift) & 0xFF]++;
                dstK[j] = srcK[i];
                dstV[j] = srcV[i];
            }
        });
        std::swap(srcK, dstK);
        std::swap(srcV, dstV);
    }
    if (srcK != keys) {
        std::copy(srcK, srcK + n, keys);
        std::copy(srcV, srcV + n, values);
    }
}
}  // namespace

void sortByKey(uint32_t* keys, uint32_t* values, size_t n) {
    if (n < 2) return;
    if (n < 4096) {
        // A short list in the calling thread: spreading it costs more than sorting it.
        std::vector<std::pair<uint32_t, uint32_t>> pairs(n);
        for (size_t i = 0; i < n; ++i) pairs[i] = {keys[i], values[i]};
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const std::pair<uint32_t, uint32_t>& a, const std::pair<uint32_t, uint32_t>& b) {
                             return a.first < b.first;
                         });
        for (size_t i = 0; i < n; ++i) keys[i] = pairs[i].first, values[i] = pairs[i].second;
        return;
    }
    if (n < 65536) {
        onDevice([&] { thrust::stable_sort_by_key(TORV_POLICY, keys, keys + n, values); });
        return;
    }
    onDevice([&] { radixSortByKey(keys, values, n); });
}
#endif

float minReduce(const float* data, size_t n, float init) {
    if (n == 0) return init;
    return onDevice([&] { return thrust::reduce(TORV_POLICY, data, data + n, init, thrust::minimum<float>()); });
}

void fill(float* data, size_t n, float value) {
    if (n == 0) return;
    onDevice([&] { thrust::fill(TORV_POLICY, data, data + n, value); });
}

void fillU32(uint32_t* data, size_t n, uint32_t value) {
    if (n == 0) return;
    onDevice([&] { thrust::fill(TORV_POLICY, data, data + n, value); });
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
    return onDevice([&] {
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
    });
#endif
    uint32_t* end = onDevice([&] { return thrust::copy_if(TORV_POLICY, in, in + n, out, NotEqualTo{marker}); });
    return size_t(end - out);
}

}  // namespace dev
}  // namespace torv
