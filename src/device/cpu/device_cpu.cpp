// CPU backend of the device layer: device memory is host memory, launches run
// on all cores. One parallel layer, TBB: launches, fills and copies, the host
// passes' loops (hostParallelFor) and Thrust's primitives all run as work
// stealing in the library's own task arena, whose size is the thread count
// (OMP_NUM_THREADS, the variable hosts already set for a thread count).
#include "device/messages.h"
#include "device/device.h"
#include "device/call_scope.h"
#include "device/progress.h"

#include <GL/glew.h>
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace torv {
namespace dev {

// ---- the parallel layer ------------------------------------------------------
namespace {
int configuredThreads() {
    static const int n = [] {
        const int all = std::max(1, tbb::info::default_concurrency());
        const char* v = getenv("OMP_NUM_THREADS");
        if (!v) return all;
        char* end = nullptr;
        const long k = strtol(v, &end, 10);  // "4" or the first of a list "4,2"
        if (end == v || k <= 0) return all;
        return int(std::min<long>(k, 4L * all));
    }();
    return n;
}
tbb::task_arena& arena() {
    static tbb::task_arena a(configuredThreads());
    return a;
}
template <class F>
void inArena(const F& f) {
    arena().execute(f);
}
// launchBlockMax's grouping here: word (i % 8192) / 256 for item i, as 32
// blocks of 256 threads would group the items.
constexpr int kThreadsPerBlock = 256;
constexpr int kGridStride = kBlocks * kThreadsPerBlock;
}  // namespace

namespace detail {
void runInArena(void (*fn)(void*), void* context) {
    inArena([&] { fn(context); });
}
void hostRanges(long first, long end, long grain, const void* body, RangeFn fn) {
    if (configuredThreads() <= 1 || end - first <= grain) {
        fn(body, first, end);
        return;
    }
    inArena([&] {
        tbb::parallel_for(tbb::blocked_range<long>(first, end, size_t(std::max(1L, grain))),
                          [&](const tbb::blocked_range<long>& r) { fn(body, r.begin(), r.end()); });
    });
}
}  // namespace detail

const char* errorString(int status) {
    switch (status) {
        case kSuccess: return "no error";
        case kErrorInvalidValue: return "invalid argument";
        case kErrorMemoryAllocation: return "out of memory";
        case kErrorInvalidResourceHandle: return "invalid resource handle";
        case kErrorNotMapped: return "resource not mapped";
        case kErrorCancelled: return "cancelled";
        default: return "unknown error";
    }
}

void check(int status) {
    if (status == kSuccess) return;
    // The export's guard turns this into its failure value; the host process lives on.
    torv::fail(status, "Cuda Error: %s \n", errorString(status));
}

// ---- device choice ---------------------------------------------------------
namespace {
int gSimMajor = 2, gSimMinor = 0;
}
void simulateComputeCapability(int major, int minor) {
    gSimMajor = major;
    gSimMinor = minor;
}
int chooseDevice(int, int) { return 0; }
DeviceProperties deviceProperties(int device) {
    check(device == 0 ? kSuccess : kErrorInvalidValue);
    DeviceProperties p;
    p.major = gSimMajor;
    p.minor = gSimMinor;
    snprintf(p.name, sizeof(p.name), "CPU (%d threads)", hostThreads());
    return p;
}
void setGLDevice(int device) { check(device == 0 ? kSuccess : kErrorInvalidValue); }
int hostThreads() { return configuredThreads(); }

// ---- memory ----------------------------------------------------------------
// Each block carries its size in a 64-byte header, which keeps the payload
// aligned for vector loads and lets the layer account for peak use.
namespace {
constexpr size_t kHeader = 64;
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeFrom = size_t(8) << 20;
std::atomic<size_t> gInUse{0};
std::atomic<size_t> gPeak{0};
}  // namespace

void* deviceAlloc(size_t bytes) {
    if (bytes > (size_t(1) << 46) || !allocationMayProceed()) check(kErrorMemoryAllocation);
    void* raw = nullptr;
    // Large blocks on huge pages: first touches of fresh memory (node grids of hundreds of MB)
    // otherwise cost one page fault per 4 KiB.
    const bool huge = bytes >= kHugeFrom;
    if (posix_memalign(&raw, huge ? kHugePage : kHeader, bytes + kHeader) != 0 || raw == nullptr)
        check(kErrorMemoryAllocation);
    if (huge) madvise(raw, bytes + kHeader, MADV_HUGEPAGE);  // advice only: failure changes nothing
    *static_cast<size_t*>(raw) = bytes;
    size_t now = gInUse.fetch_add(bytes) + bytes;
    size_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
    void* p = static_cast<char*>(raw) + kHeader;
    try {
        scope::filed(p, false);
    } catch (...) {
        deviceFreeUntracked(p);
        check(kErrorMemoryAllocation);
    }
    return p;
}

void deviceFree(void* p) {
    if (p && scope::release(p)) deviceFreeUntracked(p);
}

void deviceFreeUntracked(void* p) {
    if (!p) return;
    char* raw = static_cast<char*>(p) - kHeader;
    gInUse.fetch_sub(*reinterpret_cast<size_t*>(raw));
    free(raw);
}

namespace {
// Fills and copies of more than a few pages in pieces across the workers: one
// thread alone leaves most of the memory bandwidth, and the page faults of a
// fresh block (a mesh table of the output: about 4 us a page), to a single core.
constexpr size_t kParallelBytes = size_t(512) << 10;
constexpr size_t kPieceBytes = size_t(256) << 10;

template <class Piece>
void inPieces(size_t bytes, Piece piece) {
    const size_t pieces = (bytes + kPieceBytes - 1) / kPieceBytes;
    inArena([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces, 1), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i < r.end(); ++i) {
                const size_t at = i * kPieceBytes;
                piece(at, std::min(kPieceBytes, bytes - at));
            }
        });
    });
}
}  // namespace

void deviceZero(void* p, size_t bytes) {
    if (bytes == 0) return;
    check(p ? kSuccess : kErrorInvalidValue);
    char* c = static_cast<char*>(p);
    if (bytes < kParallelBytes || hostThreads() <= 1) {
        memset(p, 0, bytes);
        return;
    }
    inPieces(bytes, [&](size_t at, size_t n) { memset(c + at, 0, n); });
}

void returnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

bool deviceMemoryIsHost() { return true; }

size_t deviceBytesInUse() { return gInUse.load(); }
size_t devicePeakBytes() { return gPeak.load(); }
void resetDevicePeak() { gPeak.store(gInUse.load()); }

static void copyBytes(void* dst, const void* src, size_t bytes) {
    if (bytes == 0) return;
    check(dst && src ? kSuccess : kErrorInvalidValue);
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    const bool apart = d + bytes <= s || s + bytes <= d;
    if (bytes < kParallelBytes || !apart || hostThreads() <= 1) {
        memmove(dst, src, bytes);
        return;
    }
    inPieces(bytes, [&](size_t at, size_t n) { memcpy(d + at, s + at, n); });
}
void copyHostToDevice(void* dst, const void* src, size_t bytes) { copyBytes(dst, src, bytes); }
void copyDeviceToHost(void* dst, const void* src, size_t bytes) { copyBytes(dst, src, bytes); }
void copyDeviceToDevice(void* dst, const void* src, size_t bytes) { copyBytes(dst, src, bytes); }

// ---- streams and events: launches complete before they return --------------
namespace {
char gStreamToken;
char gEventToken;
}  // namespace
Stream streamCreate() { return &gStreamToken; }
void streamSynchronize(Stream) {}
void streamDestroy(Stream) {}
Event eventCreate() { return &gEventToken; }
void eventRecord(Event e, Stream) { check(e ? kSuccess : kErrorInvalidResourceHandle); }
void eventSynchronize(Event e) { check(e ? kSuccess : kErrorInvalidResourceHandle); }
void eventDestroy(Event) {}
void deviceSynchronize() {}

// ---- launches --------------------------------------------------------------
namespace detail {
void parallelFor(int first, int end, const void* kernel, ChunkFn fn) {
    const long n = long(end) - first;
    const int threads = hostThreads();
    // Pieces of a chunk: between them every thread looks for a cancellation,
    // and the calling thread reports progress, so a long pass stops soon.
    constexpr long kPiece = 256;
    const bool reporting = progressActive();
    if (threads <= 1 || n < 64) {
        for (long a = first; a < end; a += kPiece) {
            fn(kernel, int(a), int(std::min<long>(end, a + kPiece)));
            if (reporting) progressPoll(double(a + kPiece - first) / double(n));
        }
        return;
    }
    // Chunks small enough to balance uneven per-item work, large enough to
    // walk memory in order.
    const long chunk = std::max(16L, std::min(4096L, n / (long(threads) * 16)));
    const long chunks = (n + chunk - 1) / chunk;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> stop{false};
    std::atomic<long> itemsDone{0};
    // Work stealing: on a busy machine no launch waits for a worker that has not woken up.
    inArena([&] {
    tbb::parallel_for(tbb::blocked_range<long>(0, chunks, 1), [&](const tbb::blocked_range<long>& r) {
        const bool onCaller = reporting && std::this_thread::get_id() == caller;
        for (long c = r.begin(); c < r.end(); ++c) {
            const long a = first + c * chunk;
            const long b = std::min<long>(end, first + (c + 1) * chunk);
            for (long p = a; p < b; p += kPiece) {
                if (stop.load(std::memory_order_relaxed)) return;
                const long q = std::min(b, p + kPiece);
                fn(kernel, int(p), int(q));
                const long done = itemsDone.fetch_add(q - p, std::memory_order_relaxed) + (q - p);
                if (onCaller && progressPollNoThrow(double(done) / double(n))) stop.store(true);
            }
        }
    }, tbb::simple_partitioner());
    });
    if (stop.load()) throwIfCancelled();
}

void blockMaxima(int n, const void* kernel, ValueFn fn, uint32_t* hostMaxima) {
    std::atomic<uint32_t> maxima[kBlocks];
    for (auto& m : maxima) m.store(0);
    if (n > 0) {
        const long chunk = kThreadsPerBlock;  // a run of one block's threads
        const long chunks = (long(n) + chunk - 1) / chunk;
        inArena([&] {
        tbb::parallel_for(tbb::blocked_range<long>(0, chunks, 64), [&](const tbb::blocked_range<long>& r) {
            for (long c = r.begin(); c < r.end(); ++c) {
                uint32_t m = 0;
                const int a = int(c * chunk), b = int(std::min<long>(n, (c + 1) * chunk));
                for (int i = a; i < b; ++i) m = std::max(m, fn(kernel, i));
                std::atomic<uint32_t>& slot = maxima[(a % kGridStride) / kThreadsPerBlock];
                uint32_t cur = slot.load();
                while (m > cur && !slot.compare_exchange_weak(cur, m)) {
                }
            }
        });
        });
    }
    for (int b = 0; b < kBlocks; ++b) hostMaxima[b] = maxima[b].load();
}
}  // namespace detail

// ---- OpenGL interoperation -------------------------------------------------
// Mapping reads the colour texture into a host array and maps the pack buffer.
// The array lives as long as the registration: a layer is mapped per drawing,
// and a fresh array each time would fault in every page again.
struct GLImage {
    GLuint texture;
    int width, height;
    float* texels;
    bool mapped;
};
struct GLBuffer {
    GLuint buffer;
    size_t bytes;
    bool mapped;
};

GLImage* registerGLImage(unsigned int glTexture, int width, int height) {
    check(glTexture != 0 && width > 0 && height > 0 ? kSuccess : kErrorInvalidValue);
    // Host blocks of the call: a call failing before it unregisters leaves nothing behind.
    GLImage* img = static_cast<GLImage*>(hostAlloc(sizeof(GLImage)));
    check(img ? kSuccess : kErrorMemoryAllocation);
    *img = GLImage{glTexture, width, height, nullptr, false};
    return img;
}

Texture2DFloat4 mapGLImage(GLImage* img) {
    check(img && !img->mapped ? kSuccess : kErrorInvalidResourceHandle);
    if (!img->texels) img->texels = static_cast<float*>(hostAlloc(size_t(img->width) * img->height * 4 * sizeof(float)));
    check(img->texels ? kSuccess : kErrorMemoryAllocation);
    GLint previousPack = 0, previousTexture = 0, previousAlignment = 4;
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &previousPack);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previousTexture);
    glGetIntegerv(GL_PACK_ALIGNMENT, &previousAlignment);
    // A bound pack buffer would receive the pixels instead of our array.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, img->texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, img->texels);
    glPixelStorei(GL_PACK_ALIGNMENT, previousAlignment);
    glBindTexture(GL_TEXTURE_2D, GLuint(previousTexture));
    glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(previousPack));
    img->mapped = true;
    Texture2DFloat4 t;
    t.texels = img->texels;
    t.width = img->width;
    t.height = img->height;
    return t;
}

void unmapGLImage(GLImage* img) {
    check(img && img->mapped ? kSuccess : kErrorNotMapped);
    img->mapped = false;
}

void unregisterGLImage(GLImage* img) {
    check(img ? kSuccess : kErrorInvalidResourceHandle);
    hostFree(img->texels);
    hostFree(img);
}

GLBuffer* registerGLBuffer(unsigned int glBuffer, size_t bytes) {
    check(glBuffer != 0 ? kSuccess : kErrorInvalidValue);
    GLBuffer* b = static_cast<GLBuffer*>(hostAlloc(sizeof(GLBuffer)));
    check(b ? kSuccess : kErrorMemoryAllocation);
    *b = GLBuffer{glBuffer, bytes, false};
    return b;
}

const void* mapGLBuffer(GLBuffer* b) {
    check(b && !b->mapped ? kSuccess : kErrorInvalidResourceHandle);
    GLint previous = 0;
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &previous);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, b->buffer);
    const void* p = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(previous));
    check(p ? kSuccess : kErrorUnknown);
    b->mapped = true;
    return p;
}

void unmapGLBuffer(GLBuffer* b) {
    check(b && b->mapped ? kSuccess : kErrorNotMapped);
    GLint previous = 0;
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &previous);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, b->buffer);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(previous));
    b->mapped = false;
}

void unregisterGLBuffer(GLBuffer* b) {
    check(b ? kSuccess : kErrorInvalidResourceHandle);
    if (b->mapped) unmapGLBuffer(b);
    hostFree(b);
}

}  // namespace dev
}  // namespace torv
