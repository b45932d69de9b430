// CUDA backend of the device layer: the CUDA runtime, texture objects and the
// graphics-resource interoperation calls.
#include "device/messages.h"
#include "device/device.h"
#include "device/call_scope.h"
#include "device/progress.h"

#include <GL/glew.h>
#include <cuda_gl_interop.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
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

void afterLaunch() {
    check(cudaGetLastError());
    progressPoll();
}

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
    cudaFree(p);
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
void streamDestroy(Stream s) { cudaStreamDestroy(static_cast<cudaStream_t>(s)); }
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
    check(cudaGraphicsGLRegisterImage(&img->resource, glTexture, GL_TEXTURE_2D, cudaGraphicsRegisterFlagsReadOnly));
    return img;
}

Texture2DFloat4 mapGLImage(GLImage* img) {
    check(cudaGraphicsMapResources(1, &img->resource, 0));
    cudaArray_t array = nullptr;
    check(cudaGraphicsSubResourceGetMappedArray(&array, img->resource, 0, 0));
    cudaChannelFormatDesc desc;
    check(cudaGetChannelDesc(&desc, array));
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    cudaTextureDesc td = {};
    td.addressMode[0] = td.addressMode[1] = cudaAddressModeClamp;
    td.filterMode = cudaFilterModePoint;
    td.readMode = cudaReadModeElementType;
    td.normalizedCoords = 0;
    check(cudaCreateTextureObject(&img->texture, &res, &td, nullptr));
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
    check(cudaGraphicsGLRegisterBuffer(&b->resource, glBuffer, cudaGraphicsRegisterFlagsReadOnly));
    return b;
}

const void* mapGLBuffer(GLBuffer* b) {
    check(cudaGraphicsMapResources(1, &b->resource, 0));
    void* p = nullptr;
    size_t bytes = 0;
    check(cudaGraphicsResourceGetMappedPointer(&p, &bytes, b->resource));
    return p;
}

void unmapGLBuffer(GLBuffer* b) { check(cudaGraphicsUnmapResources(1, &b->resource, 0)); }

void unregisterGLBuffer(GLBuffer* b) {
    check(cudaGraphicsUnregisterResource(b->resource));
    delete b;
}

}  // namespace dev
}  // namespace torv
