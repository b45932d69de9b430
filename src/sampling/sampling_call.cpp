// TORVSampling: the sampling cube, the ray grid, then the three directions,
// natively (kernels of either backend) when no OpenGL context is current,
// through OpenGL otherwise.
#include <cmath>
#include <cstdio>
#include <vector>

#include "device/call_scope.h"
#include "device/progress.h"
#include "device/messages.h"
#include "sampling/sampling_box.h"
#include "sampling/sampling_call.h"
#include "solid/rays.h"
#include "sampling/sampling_collect.h"
#include "sampling/sampling_native.h"
#include "sampling/sampling_progress.h"
#include "sampling/sampling_winding.h"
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

namespace {

int drawDirections(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& cube) {
    if (!openGLContextIsCurrent()) return samplingNative(mesh, solid, cube);
    return samplingThroughOpenGL(mesh, solid, cube);
}

// Empties a solid of this call for a second drawing.
void clearSamples(TORVcudaSolid* solid) {
    for (int d = 0; d < 3; ++d) {
        if (solid->sampleNum[d] != 0) {
            dev::deviceFree(solid->sampleNxArray[d]);
            dev::deviceFree(solid->sampleNyArray[d]);
            dev::deviceFree(solid->sampleDepthArray[d]);
        }
        solid->sampleNxArray[d] = solid->sampleNyArray[d] = solid->sampleDepthArray[d] = nullptr;
        solid->sampleNum[d] = 0;
        dev::deviceZero(solid->indexArray[d], (rayCount(solid->res) + 1) * sizeof(uint32_t));
    }
}

struct RunScope {
    explicit RunScope(SamplingRun* run) { setCurrentSamplingRun(run); }
    ~RunScope() { setCurrentSamplingRun(nullptr); }
};

struct CorrectedMesh {
    MeshRecord r{};
    ~CorrectedMesh() { freeCorrected(&r); }
};

// The drawing under the winding rule: shells turned outward where the mesh
// is inside out, internal crossings dropped, suspect rays decided by the
// winding number, and what was done reported.
int windingSampling(const MeshRecord* mesh, TORVcudaSolid* solid, const BoundingBox& cube) {
    storeSamplingReport(nullptr);
    setProgressWindow(0.0, 0.5);
    TORVSamplingReport report{};
    SamplingRun run;
    run.windingRule = windingRuleForTesting();
    if (!run.windingRule) {
        RunScope scope(&run);
        return drawDirections(mesh, solid, cube);
    }
    const bool native = !openGLContextIsCurrent();
    std::vector<uint8_t> covered(size_t(mesh->faceNum), 0);
    run.faceCovered = native ? covered.data() : nullptr;
    CorrectedMesh corrected;
    const MeshRecord* sampled = mesh;
    bool oriented = false;
    if (signedVolume(*mesh) < 0.0) {
        report.invertedShellsFlipped = orientShells(*mesh, &corrected.r);
        if (report.invertedShellsFlipped > 0) sampled = &corrected.r;
        oriented = true;
    }
    {
        RunScope scope(&run);
        if (!drawDirections(sampled, solid, cube)) return 0;
    }
    const bool belowZero = run.status[0] == kRayBelowZero || run.status[1] == kRayBelowZero || run.status[2] == kRayBelowZero;
    if (belowZero && !oriented) {
        // Counts below zero: some shell may be inside out on its own.
        report.invertedShellsFlipped = orientShells(*mesh, &corrected.r);
        if (report.invertedShellsFlipped > 0) {
            sampled = &corrected.r;
            clearSamples(solid);
            std::fill(covered.begin(), covered.end(), uint8_t(0));
            run.status[0] = run.status[1] = run.status[2] = 0;
            RunScope scope(&run);
            if (!drawDirections(sampled, solid, cube)) return 0;
        }
    }
    resolveWinding(*sampled, solid, run, &report);

    if (!native && mesh->faceNum > 0) markCoveredFaces(sampled, solid, cube, covered.data());
    report.emptyShells = mesh->faceNum > 0 ? countEmptyShells(*sampled, covered.data()) : 0;

    if (report.invertedShellsFlipped > 0)
        torv::message(torv::kWarning, "Warning: %d inside-out shell%s sampled as %s outward twin%s\n",
                      report.invertedShellsFlipped, report.invertedShellsFlipped == 1 ? "" : "s",
                      report.invertedShellsFlipped == 1 ? "its" : "their", report.invertedShellsFlipped == 1 ? "" : "s");
    if (report.emptyShells > 0)
        torv::message(torv::kWarning, "Warning: %d shell%s of the mesh gave no sample at res %d (smaller or thinner than "
                      "the ray spacing %g); raise the resolution to keep %s\n",
                      report.emptyShells, report.emptyShells == 1 ? "" : "s", solid->res, double(solid->gridWidth),
                      report.emptyShells == 1 ? "it" : "them");
    if (report.internalCrossingsDropped > 0 || report.suspectRays > 0)
        torv::message(torv::kInfo, "winding rule: %lld internal crossings dropped, %lld suspect rays, %lld decided by the "
                      "winding number, %lld closing crossings placed\n",
                      report.internalCrossingsDropped, report.suspectRays, report.windingNumberRays,
                      report.closingCrossings);
    storeSamplingReport(&report);
    return 1;
}

}  // namespace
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
    return windingSampling(mesh, solid, cube);
}

int torv::sampleMesh(const MeshRecord* mesh, TORVcudaSolid* solid, BoundingBox* box, int res) {
    return torv::inStage("sampling", [&] { return samplingCall(mesh, solid, box, res); });
}

extern "C" TORV_API int TORVSampling(const MeshRecord* mesh, TORVcudaSolid* solid, BoundingBox* box, int res) {
    return torv::guarded(
        "TORVSampling", 0, [&] { return torv::sampleMesh(mesh, solid, box, res); }, solid, box);
}
