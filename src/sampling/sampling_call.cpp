// TORVSampling: the sampling cube, the ray grid, then the three directions,
// natively on the CPU backend when no OpenGL context is current, through
// OpenGL otherwise.
#include <cmath>
#include <cstdio>

#include "device/call_scope.h"
#include "device/messages.h"
#include "sampling/sampling_box.h"
#include "sampling/sampling_collect.h"
#include "sampling/sampling_native.h"
#include "solid/record_checks.h"
#include "torv/torv.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <EGL/egl.h>
#include <dlfcn.h>
#endif

namespace torv {

bool openGLContextIsCurrent() {
#if defined(_WIN32)
    return wglGetCurrentContext() != nullptr;
#else
    // The current context is kept per client API; only a desktop OpenGL one
    // can draw the sampling passes.
    const EGLenum api = eglQueryAPI();
    if (api != EGL_OPENGL_API) eglBindAPI(EGL_OPENGL_API);
    const bool egl = eglGetCurrentContext() != EGL_NO_CONTEXT;
    if (api != EGL_OPENGL_API && api != EGL_NONE) eglBindAPI(api);
    if (egl) return true;
    // A GLX context counts when the process has GLX loaded at all.
    using GetContext = void* (*)();
    if (auto glx = reinterpret_cast<GetContext>(dlsym(RTLD_DEFAULT, "glXGetCurrentContext"))) return glx() != nullptr;
    return false;
#endif
}

}  // namespace torv

using namespace torv;

static int samplingCall(const MeshRecord* mesh, TORVcudaSolid* solid, BoundingBox* box, int res) {
    if (mesh == nullptr || solid == nullptr || box == nullptr) {
        torv::message(torv::kError, "TORVSampling: mesh, solid or box is missing, nothing sampled\n");
        return 0;
    }
    if (res < 1 || res > 46340) {
        torv::message(torv::kError, "TORVSampling: res %d is outside 1 to 46340, nothing sampled\n", res);
        return 0;
    }
    if (!recordIsEmpty(*solid)) {
        refuseNonEmptyOutput("TORVSampling", "solid", *solid);
        return 0;
    }
    if (!meshCanBeSampled(mesh, "TORVSampling")) return 0;

    BoundingBox cube = *box;
    if (isDegenerateBox(cube)) {
        if (res < 2) {
            torv::message(torv::kError, "TORVSampling: res %d is below 2, too few to pad a cube around the mesh; nothing sampled\n", res);
            return 0;
        }
        // All zeros asks for the cube that fits the mesh; any other point is
        // one the caller wants inside the cube as well.
        if (isZeroBox(cube)) cube = emptyBox();
        const float ext = paddedCube(mesh, &cube, res);
        if (!(ext > 0.0f)) {
            if (mesh->vertexNum == 0 && isZeroBox(*box))
                torv::message(torv::kError, "TORVSampling: the mesh has no vertices: no cube can be made around it; nothing "
                              "sampled\n");
            else
                torv::message(torv::kError, "TORVSampling: the %s a single point: no cube can be made around it; nothing "
                              "sampled\n", isZeroBox(*box) ? "mesh's vertices are" : "box's point and the mesh's vertices are");
            return 0;
        }
    }
    if (!cubeCanCarryGrid(cube, res, "TORVSampling")) return 0;
    *box = cube;

    mallocTORV(solid, res);
    applyGridRule(cube, res, solid);

#if defined(TORV_BACKEND_CPU)
    if (!openGLContextIsCurrent()) return samplingNative(mesh, solid, cube);
#endif
    return samplingThroughOpenGL(mesh, solid, cube);
}

extern "C" TORV_API int TORVSampling(const MeshRecord* mesh, TORVcudaSolid* solid, BoundingBox* box, int res) {
    return torv::guarded("TORVSampling", 0, [&] { return samplingCall(mesh, solid, box, res); }, solid, box);
}
