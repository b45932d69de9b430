// CUDA backend of the device layer: the CUDA runtime, texture objects and the
// graphics-resource interoperation calls.
#include "device/messages.h"
#include "device/device.h"
#include "device/call_scope.h"
#include "device/progress.h"

#include <GL/glew.h>
#include <cuda_gl_interop.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace torv {
namespace dev {

const char* errorString(int status) { return cudaGetErrorString(static_cast<cudaError_t>(status)); }

void check(int status) {
    if (status == 0) return;
    // The export's guard turns this into its failure value; the host process lives on.
    torv::fail(status, "Cuda Error: %s \n", errorString(status));
}

namespace {
bool syncAfterLaunch() {
    static const bool on = [] {
        const char* v = getenv("TORV_DEVICE_SYNC");
        return v && v[0] == '1';
    }();
    return on;
}
}  // namespace

void afterLaunch(const char* kernel, int launchStatus) {
    int status = launchStatus;
    if (status == cudaSuccess && syncAfterLaunch()) status = cudaDeviceSynchronize();
    if (status != cudaSuccess) {
        // The kernel's name first; the last error-level text stays the convention's.
        torv::message(kError, "Launch failed: %s\n", kernel);
        check(status);
    }
    progressPoll();
}

namespace detail {
namespace {
struct DeviceLimits {
    int sms = 0;
    size_t scratchBudget = 0;
};
struct ShapeKey {
    const void* kernel;
    int device;
    bool operator==(const ShapeKey& o) const { return kernel == o.kernel && device == o.device; }
};
struct ShapeKeyHash {
    size_t operator()(const ShapeKey& k) const { return std::hash<const void*>()(k.kernel) * 31u + size_t(k.device); }
};
std::mutex gShapeMutex;
std::unordered_map<ShapeKey, LaunchShape, ShapeKeyHash> gShapes;
std::unordered_map<int, DeviceLimits> gLimits;
}  // namespace

LaunchShape launchShape(const void* kernel, long long items, size_t scratchBytesPerThread) {
    int device = 0;
    check(cudaGetDevice(&device));
    LaunchShape full;
    DeviceLimits limits;
    {
        std::lock_guard<std::mutex> lock(gShapeMutex);
        auto lim = gLimits.find(device);
        if (lim == gLimits.end()) {
            cudaDeviceProp prop = {};
            check(cudaGetDeviceProperties(&prop, device));
            DeviceLimits l;
            l.sms = prop.multiProcessorCount > 0 ? prop.multiProcessorCount : 1;
            // Per-thread lists of the heavy passes: at most 1/16 of the
            // device's memory (and 256 MB) at a time.
            l.scratchBudget = std::min<size_t>(size_t(256) << 20, prop.totalGlobalMem / 16);
            lim = gLimits.emplace(device, l).first;
        }
        limits = lim->second;
        auto it = gShapes.find(ShapeKey{kernel, device});
        if (it == gShapes.end()) {
            int minGrid = 0, block = 0;
            check(cudaOccupancyMaxPotentialBlockSize(&minGrid, &block, kernel, 0, 0));
            if (block <= 0) block = 128;
            if (minGrid <= 0) minGrid = limits.sms;
            it = gShapes.emplace(ShapeKey{kernel, device}, LaunchShape{minGrid, block}).first;
        }
        full = it->second;
    }
    LaunchShape s = full;
    const long long needed = (items + s.block - 1) / s.block;
    if (needed < s.grid) s.grid = int(needed > 0 ? needed : 1);
    if (scratchBytesPerThread > 0) {
        const size_t fit = limits.scratchBudget / (scratchBytesPerThread * size_t(s.block));
        // At least one block per multiprocessor, whatever the budget says.
        const int most = int(std::max<size_t>(fit, size_t(limits.sms)));
        if (s.grid > most) s.grid = most;
    }
    return s;
}

void* scratchAlloc(size_t bytes, void* stream) {
    void* p = nullptr;
    if (!allocationMayProceed()) check(cudaErrorMemoryAllocation);
    check(cudaMallocAsync(&p, bytes ? bytes : 1, static_cast<cudaStream_t>(stream)));
    return p;
}
void scratchFree(void* p, void* stream) {
    if (p) check(cudaFreeAsync(p, static_cast<cudaStream_t>(stream)));
}
void zeroAsync(void* p, size_t bytes, void* stream) {
    if (bytes) check(cudaMemsetAsync(p, 0, bytes, static_cast<cudaStream_t>(stream)));
}

// The CUDA backend's host passes are short: they run in the calling thread.
void hostRanges(long first, long end, long, const void* body, RangeFn fn) { fn(body, first, end); }
void runInArena(void (*fn)(void*), void* context) { fn(context); }
}  // namespace detail

int chooseDevice(int major, int minor) {
    cudaDeviceProp prop = {};
    prop.major = major;
    prop.minor = minor;
    int device = 0;
    check(cudaChooseDevice(&device, &prop));
    return device;
}

DeviceProperties deviceProperties(int device) {
    cudaDeviceProp prop = {};
    check(cudaGetDeviceProperties(&prop, device));
    DeviceProperties p;
    p.major = prop.major;
    p.minor = prop.minor;
    snprintf(p.name, sizeof(p.name), "%s", prop.name);
    return p;
}

// The GL device binding of older runtimes is implicit now: selecting the
// device before any other call gives the interop context.
void setGLDevice(int device) { check(cudaSetDevice(device)); }
void simulateComputeCapability(int, int) {}
int hostThreads() { return 1; }

namespace {
std::mutex gMemMutex;
std::unordered_map<void*, size_t> gSizes;
size_t gInUse = 0, gPeak = 0;
}  // namespace

void* deviceAlloc(size_t bytes) {
    void* p = nullptr;
    if (!allocationMayProceed()) check(cudaErrorMemoryAllocation);
    check(cudaMalloc(&p, bytes ? bytes : 1));
    try {
        std::lock_guard<std::mutex> lock(gMemMutex);
        gSizes[p] = bytes;
        gInUse += bytes;
        if (gInUse > gPeak) gPeak = gInUse;
        scope::filed(p, false);
    } catch (...) {
        deviceFreeUntracked(p);
        check(cudaErrorMemoryAllocation);
    }
    return p;
}

void deviceFree(void* p) {
    if (p && scope::release(p)) deviceFreeUntracked(p);
}

void deviceFreeUntracked(void* p) {
    if (!p) return;
    // Also called while a failed call unwinds, so it reports and goes on: a
    // failing free is mostly an earlier kernel's fault surfacing here.
    const cudaError_t freed = cudaFree(p);
    if (freed != cudaSuccess) torv::message(kWarning, "Cuda Error: %s \n", errorString(freed));
    std::lock_guard<std::mutex> lock(gMemMutex);
    auto it = gSizes.find(p);
    if (it != gSizes.end()) {
        gInUse -= it->second;
        gSizes.erase(it);
    }
}

void deviceZero(void* p, size_t bytes) {
    if (bytes) check(cudaMemset(p, 0, bytes));
}
void returnFreedMemory() {}
bool deviceMemoryIsHost() { return false; }
size_t deviceBytesInUse() {
    std::lock_guard<std::mutex> lock(gMemMutex);
    return gInUse;
}
size_t devicePeakBytes() {
    std::lock_guard<std::mutex> lock(gMemMutex);
    return gPeak;
}
void resetDevicePeak() {
    std::lock_guard<std::mutex> lock(gMemMutex);
    gPeak = gInUse;
}

void copyHostToDevice(void* dst, const void* src, size_t bytes) {
    if (bytes) check(cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice));
}
void copyDeviceToHost(void* dst, const void* src, size_t bytes) {
    if (bytes) check(cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost));
}
void copyDeviceToDevice(void* dst, const void* src, size_t bytes) {
    if (bytes) check(cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToDevice));
}

void* cudaStreamOf(Stream s) { return s; }
Stream streamCreate() {
    cudaStream_t s;
    check(cudaStreamCreate(&s));
    return s;
}
void streamSynchronize(Stream s) { check(cudaStreamSynchronize(static_cast<cudaStream_t>(s))); }
void streamDestroy(Stream s) {
    if (s) check(cudaStreamDestroy(static_cast<cudaStream_t>(s)));
}
Event eventCreate() {
    cudaEvent_t e;
    check(cudaEventCreate(&e));
    return e;
}
void eventRecord(Event e, Stream s) { check(cudaEventRecord(static_cast<cudaEvent_t>(e), static_cast<cudaStream_t>(s))); }
void eventSynchronize(Event e) { check(cudaEventSynchronize(static_cast<cudaEvent_t>(e))); }
void eventDestroy(Event e) { check(cudaEventDestroy(static_cast<cudaEvent_t>(e))); }
void deviceSynchronize() { check(cudaDeviceSynchronize()); }

struct GLImage {
    cudaGraphicsResource_t resource;
    cudaTextureObject_t texture;
    int width, height;
};
struct GLBuffer {
    cudaGraphicsResource_t resource;
};

GLImage* registerGLImage(unsigned int glTexture, int width, int height) {
    GLImage* img = new GLImage{nullptr, 0, width, height};
    const cudaError_t e =
        cudaGraphicsGLRegisterImage(&img->resource, glTexture, GL_TEXTURE_2D, cudaGraphicsRegisterFlagsReadOnly);
    if (e != cudaSuccess) delete img;
    check(e);
    return img;
}

Texture2DFloat4 mapGLImage(GLImage* img) {
    check(cudaGraphicsMapResources(1, &img->resource, 0));
    cudaArray_t array = nullptr;
    cudaChannelFormatDesc desc;
    cudaError_t e = cudaGraphicsSubResourceGetMappedArray(&array, img->resource, 0, 0);
    if (e == cudaSuccess) e = cudaGetChannelDesc(&desc, array);
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    cudaTextureDesc td = {};
    td.addressMode[0] = td.addressMode[1] = cudaAddressModeClamp;
    td.filterMode = cudaFilterModePoint;
    td.readMode = cudaReadModeElementType;
    td.normalizedCoords = 0;
    if (e == cudaSuccess) e = cudaCreateTextureObject(&img->texture, &res, &td, nullptr);
    if (e != cudaSuccess) {
        // Left mapped, the resource could not be unregistered.
        cudaGraphicsUnmapResources(1, &img->resource, 0);
        check(e);
    }
    Texture2DFloat4 t;
    t.handle = img->texture;
    t.width = img->width;
    t.height = img->height;
    return t;
}

void unmapGLImage(GLImage* img) {
    // Texture objects are not stream-ordered: the layer copy launched through
    // this one may still be reading, and must finish before the object goes.
    check(cudaStreamSynchronize(0));
    check(cudaDestroyTextureObject(img->texture));
    img->texture = 0;
    check(cudaGraphicsUnmapResources(1, &img->resource, 0));
}

void unregisterGLImage(GLImage* img) {
    check(cudaGraphicsUnregisterResource(img->resource));
    delete img;
}

GLBuffer* registerGLBuffer(unsigned int glBuffer, size_t) {
    GLBuffer* b = new GLBuffer{nullptr};
    const cudaError_t e = cudaGraphicsGLRegisterBuffer(&b->resource, glBuffer, cudaGraphicsRegisterFlagsReadOnly);
    if (e != cudaSuccess) delete b;
    check(e);
    return b;
}

const void* mapGLBuffer(GLBuffer* b) {
    check(cudaGraphicsMapResources(1, &b->resource, 0));
    void* p = nullptr;
    size_t bytes = 0;
    const cudaError_t e = cudaGraphicsResourceGetMappedPointer(&p, &bytes, b->resource);
    if (e != cudaSuccess) cudaGraphicsUnmapResources(1, &b->resource, 0);
    check(e);
    return p;
}

void unmapGLBuffer(GLBuffer* b) { check(cudaGraphicsUnmapResources(1, &b->resource, 0)); }

void unregisterGLBuffer(GLBuffer* b) {
    check(cudaGraphicsUnregisterResource(b->resource));
    delete b;
}

}  // namespace dev
}  // namespace torv
