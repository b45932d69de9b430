// The device layer: every GPU-runtime service the library uses.
//
// Kernels are structs with `TORV_HD void operator()(int item) const`, the body
// of one grid-stride iteration. `launch` runs items first..end-1: on CUDA as a
// grid shaped by the device and the kernel's occupancy on the given stream, on
// the CPU backend in contiguous chunks over all cores (TBB work stealing).
// Results must not depend on which thread takes which item, nor on the grid.
//
// "Device memory" is what the backend's allocator returns (host memory on the
// CPU backend); every copy still goes through this layer so both backends
// behave the same. Checked calls follow the library's error convention: the
// text "Cuda Error: %s \n" goes out as an error message and torv::Failure is
// thrown, which the export's guard turns into its failure value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__CUDACC__)
#define TORV_HD __host__ __device__
// A device function that several call sites of one kernel share as a call
// instead of a copy each (whose registers and stack would add up).
#define TORV_SHARED_CALL __noinline__
#else
#define TORV_HD
#define TORV_SHARED_CALL
#endif

namespace torv {
namespace dev {

// Words of launchBlockMax's result.
constexpr int kBlocks = 32;

// ---- statuses and the error convention -------------------------------------
enum Status : int {
    kSuccess = 0,
    kErrorInvalidValue = 1,
    kErrorMemoryAllocation = 2,
    kErrorInvalidResourceHandle = 400,
    kErrorNotMapped = 208,
    kErrorUnknown = 999,
    kErrorCancelled = 10000,  // the host's progress handler asked to stop
};
const char* errorString(int status);
// Emits "Cuda Error: %s \n" and throws torv::Failure when the status is non-zero.
void check(int status);

// ---- device choice ---------------------------------------------------------
struct DeviceProperties {
    int major = 0;
    int minor = 0;
    char name[64] = {0};
};
int chooseDevice(int major, int minor);        // device closest to the capability
DeviceProperties deviceProperties(int device);  // checked
void setGLDevice(int device);                   // checked; binds the device for GL interop
// Test seam: make the CPU device report another compute capability (no-op on CUDA).
void simulateComputeCapability(int major, int minor);

// ---- memory ----------------------------------------------------------------
void* deviceAlloc(size_t bytes);  // checked; never returns null
// Null is fine. Inside an export, a block from before the call is released
// only when the call succeeds (see call_scope.h).
void deviceFree(void* p);
void deviceFreeUntracked(void* p);  // releases at once, whatever the call's fate
void deviceZero(void* p, size_t bytes);
// Hands the memory of freed blocks back to the system now. The CPU backend's
// heap keeps freed blocks below the size it maps on its own for reuse; a stage
// that frees its inputs while it fills fresh memory (an output table) calls
// this so the two are not held together. Nothing to do on CUDA.
void returnFreedMemory();
// True when device memory is host memory (the CPU backend): host code may then read and
// write it in place, and kernels may write host memory, so a result need not be staged and
// copied out. False on CUDA.
bool deviceMemoryIsHost();
template <class T>
inline T* allocArray(size_t count) {
    return static_cast<T*>(deviceAlloc(count * sizeof(T)));
}
template <class T>
inline T* allocZeroed(size_t count) {
    T* p = allocArray<T>(count);
    deviceZero(p, count * sizeof(T));
    return p;
}
void copyHostToDevice(void* dst, const void* src, size_t bytes);
void copyDeviceToHost(void* dst, const void* src, size_t bytes);
void copyDeviceToDevice(void* dst, const void* src, size_t bytes);
template <class T>
inline T readOne(const T* deviceElement) {
    T v;
    copyDeviceToHost(&v, deviceElement, sizeof(T));
    return v;
}
template <class T>
inline void writeOne(T* deviceElement, const T& v) {
    copyHostToDevice(deviceElement, &v, sizeof(T));
}
// Device bytes allocated now and at most since the last reset (benchmarks).
size_t deviceBytesInUse();
size_t devicePeakBytes();
void resetDevicePeak();

// ---- streams and events ----------------------------------------------------
using Stream = void*;  // null is the default stream
Stream streamCreate();
void streamSynchronize(Stream s);
void streamDestroy(Stream s);
using Event = void*;
Event eventCreate();
void eventRecord(Event e, Stream s = nullptr);
void eventSynchronize(Event e);
void eventDestroy(Event e);
void deviceSynchronize();

// ---- atomics inside kernels ------------------------------------------------
TORV_HD inline uint32_t atomicAddU32(uint32_t* address, uint32_t value) {
#if defined(__CUDA_ARCH__)
    return ::atomicAdd(reinterpret_cast<unsigned int*>(address), value);
#else
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
#endif
}

// Stores value at address when it holds compare; returns what it held before.
TORV_HD inline uint32_t atomicCasU32(uint32_t* address, uint32_t compare, uint32_t value) {
#if defined(__CUDA_ARCH__)
    return ::atomicCAS(reinterpret_cast<unsigned int*>(address), compare, value);
#else
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;
#endif
}

// ---- bit counts inside kernels ----------------------------------------------
TORV_HD inline int popCount64(uint64_t x) {
#if defined(__CUDA_ARCH__)
    return __popcll(x);
#else
    return __builtin_popcountll(x);
#endif
}
// The position of the lowest set bit of a non-zero word.
TORV_HD inline int lowestBit64(uint64_t x) {
#if defined(__CUDA_ARCH__)
    return __ffsll((long long)x) - 1;
#else
    return __builtin_ctzll(x);
#endif
}

// ---- textures --------------------------------------------------------------
struct Float4 {
    float x, y, z, w;
};
// A 2D texture of four floats, unnormalised integer coordinates, clamp addressing.
// The same members under every compiler: host code built without nvcc may hand
// one to a kernel (tests/device/layout_test checks the layout).
struct Texture2DFloat4 {
    unsigned long long handle = 0;  // CUDA: the cudaTextureObject_t; unused on the CPU backend
    const float* texels = nullptr;  // CPU backend: width*height*4 floats, row-major
    int width = 0;
    int height = 0;
    TORV_HD Float4 fetch(int x, int y) const {
#if defined(__CUDA_ARCH__)
        float4 v = tex2D<float4>(static_cast<cudaTextureObject_t>(handle), x + 0.5f, y + 0.5f);
        return Float4{v.x, v.y, v.z, v.w};
#else
        x = x < 0 ? 0 : (x >= width ? width - 1 : x);
        y = y < 0 ? 0 : (y >= height ? height - 1 : y);
        const float* t = texels + (static_cast<size_t>(y) * width + x) * 4;
        return Float4{t[0], t[1], t[2], t[3]};
#endif
    }
};

// ---- OpenGL interoperation -------------------------------------------------
// A GL colour texture (GL_TEXTURE_2D, RGBA32F) registered read-only; while
// mapped it is readable through a Texture2DFloat4.
struct GLImage;
GLImage* registerGLImage(unsigned int glTexture, int width, int height);
Texture2DFloat4 mapGLImage(GLImage* image);
void unmapGLImage(GLImage* image);
void unregisterGLImage(GLImage* image);
// A GL buffer object (the pixel-pack buffer); while mapped it is readable
// through a device pointer to its bytes.
struct GLBuffer;
GLBuffer* registerGLBuffer(unsigned int glBuffer, size_t bytes);
const void* mapGLBuffer(GLBuffer* buffer);
void unmapGLBuffer(GLBuffer* buffer);
void unregisterGLBuffer(GLBuffer* buffer);

// ---- parallel primitives (Thrust on raw device pointers) -------------------
void exclusiveScan(uint32_t* data, size_t n);                   // in place, initial 0
// In place over data[0..n), the total into data[n] (n + 1 words); returns the
// total summed in 64 bits, so that a sum past 32 bits can be refused.
uint64_t exclusiveScanWide(uint32_t* data, size_t n);
size_t countAtLeast(const uint32_t* data, size_t n, uint32_t v);  // entries >= v
void sortByKey(uint32_t* keys, uint32_t* values, size_t n);      // stable, ascending keys
float minReduce(const float* data, size_t n, float init);
void fill(float* data, size_t n, float value);
void fillU32(uint32_t* data, size_t n, uint32_t value);
// Stable copy of the entries that differ from marker; returns how many were kept.
size_t compactNotEqual(const uint32_t* in, size_t n, uint32_t* out, uint32_t marker);

// ---- per-thread working storage of kernels ---------------------------------
// A kernel whose items need lists of more than a few words (a ray's spans)
// declares `static constexpr size_t kScratchBytes` (an upper bound of what
// one item takes, each array rounded up to 16 bytes) and a member
// `dev::ThreadScratch scratch`, and takes its arrays with
//   dev::ScratchCursor at(scratch);
//   TORV_THREAD_ARRAY(float, depth, kMaxRaySamples, at);
// On the CPU backend that is a stack array as before. On CUDA it is the
// thread's slice of one global block that launch() allocates for the grid
// (stream-ordered) and releases after it, so that no kernel keeps kilobytes
// of stack per thread.
struct ThreadScratch {
    char* base = nullptr;
    unsigned long long bytesPerThread = 0;
};
class ScratchCursor {
  public:
#if defined(__CUDA_ARCH__)
    __device__ explicit ScratchCursor(const ThreadScratch& s)
        : at_(s.base + (size_t(blockIdx.x) * blockDim.x + threadIdx.x) * s.bytesPerThread) {}
    template <class T>
    __device__ T* take(size_t count) {
        T* p = reinterpret_cast<T*>(at_);
        at_ += (count * sizeof(T) + 15) & ~size_t(15);
        return p;
    }

  private:
    char* at_;
#else
    explicit ScratchCursor(const ThreadScratch&) {}
#endif
};
// Bytes one TORV_THREAD_ARRAY of count T's takes of kScratchBytes.
template <class T>
constexpr size_t scratchBytes(size_t count) {
    return (count * sizeof(T) + 15) & ~size_t(15);
}
#if defined(__CUDA_ARCH__)
#define TORV_THREAD_ARRAY(T, name, count, cursor) T* const name = (cursor).template take<T>(count)
#else
#define TORV_THREAD_ARRAY(T, name, count, cursor) \
    T name[count];                                \
    (void)(cursor)
#endif

template <class K, class = void>
struct ScratchOf {
    static constexpr size_t bytes = 0;
};
template <class K>
struct ScratchOf<K, std::void_t<decltype(K::kScratchBytes)>> {
    static constexpr size_t bytes = K::kScratchBytes;
};

// ---- kernel launches -------------------------------------------------------
namespace detail {
using ChunkFn = void (*)(const void* kernel, int first, int end);
void parallelFor(int first, int end, const void* kernel, ChunkFn fn);
template <class K>
void runChunk(const void* kernel, int first, int end) {
    const K& k = *static_cast<const K*>(kernel);
    for (int i = first; i < end; ++i) k(i);
}
// kBlocks maxima of value(item) for item in [0, n): each word the maximum of
// one group of items; the groups cover every item.
using ValueFn = uint32_t (*)(const void* kernel, int item);
void blockMaxima(int n, const void* kernel, ValueFn fn, uint32_t* hostMaxima);
template <class K>
uint32_t valueOf(const void* kernel, int item) {
    return (*static_cast<const K*>(kernel))(item);
}

#if defined(__CUDACC__)
struct LaunchShape {
    int grid;
    int block;
};
// The block size of the kernel's best occupancy on the current device and a
// grid of as many blocks as the device holds at once (both cached per kernel
// and device), cut to what `items` need and, with per-thread scratch, to the
// threads whose scratch fits the layer's budget.
LaunchShape launchShape(const void* kernelFunction, long long items, size_t scratchBytesPerThread);
// Stream-ordered blocks of per-thread scratch; checked.
void* scratchAlloc(size_t bytes, void* cudaStream);
void scratchFree(void* p, void* cudaStream);
void zeroAsync(void* p, size_t bytes, void* cudaStream);
#endif
}  // namespace detail

#if defined(__CUDACC__)
// The loop counters are 64-bit: a range that ends within one stride of INT_MAX
// (a direction of 2^31 - 1 samples) would otherwise step past it and wrap.
template <class K>
__global__ void gridStrideKernel(K k, int first, int end) {
    for (long long i = first + (long long)blockIdx.x * blockDim.x + threadIdx.x; i < end;
         i += (long long)blockDim.x * gridDim.x)
        k(int(i));
}
// Each warp reduces its threads' maxima with shuffles and its first lane
// folds the result into word blockIdx.x % kBlocks: right for any block size
// and grid.
template <class K>
__global__ void blockMaxKernel(K k, int n, uint32_t* maxima) {
    uint32_t m = 0;
    for (long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x; i < n; i += (long long)blockDim.x * gridDim.x) {
        uint32_t v = k(int(i));
        if (v > m) m = v;
    }
    for (int o = 16; o > 0; o >>= 1) {
        const uint32_t other = __shfl_down_sync(0xffffffffu, m, o);
        if (other > m) m = other;
    }
    if ((threadIdx.x & 31) == 0 && m > 0) atomicMax(reinterpret_cast<unsigned int*>(maxima + blockIdx.x % kBlocks), m);
}
void* cudaStreamOf(Stream s);
// Checks the launch's status (naming the kernel when it failed) and gives the
// host's progress handler its turn. With TORV_DEVICE_SYNC=1 in the environment
// it also waits for the kernel, so that a fault inside it names it.
void afterLaunch(const char* kernel, int launchStatus);
#endif

// Runs k(item) for every item in [first, end).
template <class K>
void launch(const K& k, int first, int end, Stream stream = nullptr) {
    if (end <= first) return;
#if defined(__CUDACC__)
    constexpr size_t scratch = ScratchOf<K>::bytes;
    void* cs = cudaStreamOf(stream);
    const detail::LaunchShape shape =
        detail::launchShape(reinterpret_cast<const void*>(&gridStrideKernel<K>), (long long)end - first, scratch);
    if constexpr (scratch > 0) {
        K withScratch = k;
        withScratch.scratch.bytesPerThread = scratch;
        withScratch.scratch.base =
            static_cast<char*>(detail::scratchAlloc(size_t(shape.grid) * shape.block * scratch, cs));
        gridStrideKernel<K><<<shape.grid, shape.block, 0, static_cast<cudaStream_t>(cs)>>>(withScratch, first, end);
        const int launched = int(cudaGetLastError());
        // Stream-ordered: the block goes once the kernel is done with it.
        detail::scratchFree(withScratch.scratch.base, cs);
        afterLaunch(__PRETTY_FUNCTION__, launched);
    } else {
        gridStrideKernel<K><<<shape.grid, shape.block, 0, static_cast<cudaStream_t>(cs)>>>(k, first, end);
        afterLaunch(__PRETTY_FUNCTION__, int(cudaGetLastError()));
    }
#else
    (void)stream;
    detail::parallelFor(first, end, &k, &detail::runChunk<K>);
#endif
}
template <class K>
void launch(const K& k, int n, Stream stream = nullptr) {
    launch(k, 0, n, stream);
}

// Runs k over [first, end) as launches of at most `chunk` items on the
// stream, waiting for it after each one with waitEach: long passes then
// reach the host (its progress handler, a watchdog) between chunks.
template <class K>
void launchInChunks(const K& k, int first, int end, int chunk, Stream stream = nullptr, bool waitEach = false) {
    if (chunk < 1) chunk = end - first;
    for (long long f = first; f < end; f += chunk) {
        const int e = end - f > chunk ? int(f + chunk) : end;
        launch(k, int(f), e, stream);
        if (waitEach) streamSynchronize(stream);
    }
}

// Runs `uint32_t k(item)` for every item in [0, n) and writes kBlocks maxima
// (device memory, kBlocks words): each the maximum over a group of the items,
// so that the largest word is the largest value (0 when n is 0). How items
// are grouped is the backend's (and the grid's) affair.
template <class K>
void launchBlockMax(const K& k, int n, uint32_t* deviceMaxima) {
#if defined(__CUDACC__)
    detail::zeroAsync(deviceMaxima, kBlocks * sizeof(uint32_t), nullptr);
    if (n > 0) {
        const detail::LaunchShape shape =
            detail::launchShape(reinterpret_cast<const void*>(&blockMaxKernel<K>), n, 0);
        blockMaxKernel<K><<<shape.grid, shape.block>>>(k, n, deviceMaxima);
        afterLaunch(__PRETTY_FUNCTION__, int(cudaGetLastError()));
    }
#else
    uint32_t host[kBlocks];
    detail::blockMaxima(n, &k, &detail::valueOf<K>, host);
    copyHostToDevice(deviceMaxima, host, sizeof(host));
#endif
}

// Runs body(begin, end) over pieces of [first, end) on the CPU backend's
// workers (the one parallel layer of the backend: loops of host passes go
// through it too); on CUDA in the calling thread. grain: the smallest piece.
template <class Body>
void hostParallelFor(long first, long end, long grain, const Body& body);

// Number of worker threads of the CPU backend (1 on CUDA, for sizing host work):
// all cores, or OMP_NUM_THREADS when that is a positive number.
int hostThreads();

namespace detail {
using RangeFn = void (*)(const void* body, long begin, long end);
void hostRanges(long first, long end, long grain, const void* body, RangeFn fn);
// CPU backend: runs fn(context) inside the backend's task arena.
void runInArena(void (*fn)(void*), void* context);
template <class Body>
void runRange(const void* body, long begin, long end) {
    (*static_cast<const Body*>(body))(begin, end);
}
}  // namespace detail
template <class Body>
void hostParallelFor(long first, long end, long grain, const Body& body) {
    if (end <= first) return;
    detail::hostRanges(first, end, grain, &body, &detail::runRange<Body>);
}

}  // namespace dev
}  // namespace torv
