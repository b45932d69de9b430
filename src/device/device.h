// The device layer: every GPU-runtime service the library uses.
//
// Kernels are structs with `TORV_HD void operator()(int item) const`, the body
// of one grid-stride iteration. `launch` runs items first..end-1: on CUDA as 32
// blocks of 256 threads (stride 8192) on the given stream, on the CPU backend
// in contiguous chunks over all cores with dynamic scheduling. Results must
// not depend on which thread takes which item.
//
// "Device memory" is what the backend's allocator returns (host memory on the
// CPU backend); every copy still goes through this layer so both backends
// behave the same. Checked calls follow the library's error convention: the
// text "Cuda Error: %s \n" goes out as an error message and torv::Failure is
// thrown, which the export's guard turns into its failure value.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#define TORV_HD __host__ __device__
#define TORV_DEVICE_CODE 1
#else
#define TORV_HD
#endif

namespace torv {
namespace dev {

constexpr int kBlocks = 32;
constexpr int kThreadsPerBlock = 256;
constexpr int kGridStride = kBlocks * kThreadsPerBlock;  // 8192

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

// ---- textures --------------------------------------------------------------
struct Float4 {
    float x, y, z, w;
};
// A 2D texture of four floats, unnormalised integer coordinates, clamp addressing.
struct Texture2DFloat4 {
#if defined(__CUDACC__)
    unsigned long long handle = 0;  // cudaTextureObject_t
#endif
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
void sortByKey(uint32_t* keys, uint32_t* values, size_t n);      // stable, ascending keys
float minReduce(const float* data, size_t n, float init);
void fill(float* data, size_t n, float value);
void fillU32(uint32_t* data, size_t n, uint32_t value);
// Stable copy of the entries that differ from marker; returns how many were kept.
size_t compactNotEqual(const uint32_t* in, size_t n, uint32_t* out, uint32_t marker);

// ---- kernel launches -------------------------------------------------------
namespace detail {
using ChunkFn = void (*)(const void* kernel, int first, int end);
void parallelFor(int first, int end, const void* kernel, ChunkFn fn);
template <class K>
void runChunk(const void* kernel, int first, int end) {
    const K& k = *static_cast<const K*>(kernel);
    for (int i = first; i < end; ++i) k(i);
}
// 32 block maxima of value(item) for item in [0, n), grouped as the CUDA grid-stride
// loop groups them: item i belongs to block (i % 8192) / 256.
using ValueFn = uint32_t (*)(const void* kernel, int item);
void blockMaxima(int n, const void* kernel, ValueFn fn, uint32_t* hostMaxima);
template <class K>
uint32_t valueOf(const void* kernel, int item) {
    return (*static_cast<const K*>(kernel))(item);
}
}  // namespace detail

#if defined(__CUDACC__)
// The loop counters are 64-bit: a range that ends within one stride of INT_MAX
// (a direction of 2^31 - 1 samples) would otherwise step past it and wrap.
template <class K>
__global__ void gridStrideKernel(K k, int first, int end) {
    for (long long i = first + blockIdx.x * blockDim.x + threadIdx.x; i < end; i += blockDim.x * gridDim.x)
        k(int(i));
}
template <class K>
__global__ void blockMaxKernel(K k, int n, uint32_t* maxima) {
    __shared__ uint32_t sm[kThreadsPerBlock];
    uint32_t m = 0;
    for (long long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
        uint32_t v = k(int(i));
        if (v > m) m = v;
    }
    sm[threadIdx.x] = m;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (threadIdx.x < s && !(sm[threadIdx.x] > sm[threadIdx.x + s])) sm[threadIdx.x] = sm[threadIdx.x + s];
        __syncthreads();
    }
    if (threadIdx.x == 0) maxima[blockIdx.x] = sm[0];
}
void* cudaStreamOf(Stream s);
// Checks the launch and gives the host's progress handler its turn.
void afterLaunch();
#endif

// Runs k(item) for every item in [first, end).
template <class K>
void launch(const K& k, int first, int end, Stream stream = nullptr) {
    if (end <= first) return;
#if defined(__CUDACC__)
    gridStrideKernel<K><<<kBlocks, kThreadsPerBlock, 0, static_cast<cudaStream_t>(cudaStreamOf(stream))>>>(k, first,
                                                                                                          end);
    afterLaunch();
#else
    (void)stream;
    detail::parallelFor(first, end, &k, &detail::runChunk<K>);
#endif
}
template <class K>
void launch(const K& k, int n, Stream stream = nullptr) {
    launch(k, 0, n, stream);
}

// Runs `uint32_t k(item)` for every item in [0, n) and writes the 32 block
// maxima (device memory, 32 words), as one block-shared reduction per block.
template <class K>
void launchBlockMax(const K& k, int n, uint32_t* deviceMaxima) {
#if defined(__CUDACC__)
    blockMaxKernel<K><<<kBlocks, kThreadsPerBlock>>>(k, n, deviceMaxima);
#else
    uint32_t host[kBlocks];
    detail::blockMaxima(n, &k, &detail::valueOf<K>, host);
    copyHostToDevice(deviceMaxima, host, sizeof(host));
#endif
}

// Number of worker threads of the CPU backend (1 on CUDA, for sizing host work).
int hostThreads();

}  // namespace dev
}  // namespace torv
