/* Headless OpenGL through EGL. First the device platform (a GPU driver's
 * display without any window system; an NVIDIA device first, since the CUDA
 * backend shares its buffers), then Mesa's surfaceless platform (no window
 * system, no device files needed), then the default display. The context is a
 * compatibility-profile desktop OpenGL one, current with no surface, so the
 * fixed-function state and display lists the sampler uses are available. */
#include "glcontext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <stdio.h>
#include <string.h>

static EGLDisplay gDisplay = EGL_NO_DISPLAY;
static EGLContext gContext = EGL_NO_CONTEXT;

static int fail(char* error, int errorSize, const char* what, EGLint code) {
    if (error && errorSize > 0) {
        if (code != EGL_SUCCESS)
            snprintf(error, (size_t)errorSize, "%s (EGL error 0x%04x)", what, (unsigned)code);
        else
            snprintf(error, (size_t)errorSize, "%s", what);
    }
    return 0;
}

static int hasExtension(const char* list, const char* name) {
    size_t n = strlen(name);
    const char* p = list;
    while (p && (p = strstr(p, name)) != NULL) {
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return 1;
        p += n;
    }
    return 0;
}

/* A context on an initialised display, made current; on failure the display
 * is terminated and the reason is in error. */
static int openContext(EGLDisplay display, char* error, int errorSize) {
    const char* ext = eglQueryString(display, EGL_EXTENSIONS);
    if (!ext || !hasExtension(ext, "EGL_KHR_surfaceless_context")) {
        eglTerminate(display);
        return fail(error, errorSize, "the EGL display cannot make a context current without a surface "
                    "(EGL_KHR_surfaceless_context missing)", EGL_SUCCESS);
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        EGLint code = eglGetError();
        eglTerminate(display);
        return fail(error, errorSize, "the EGL display offers no desktop OpenGL", code);
    }

    const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = NULL;
    EGLint configs = 0;
    if (!eglChooseConfig(display, configAttribs, &config, 1, &configs) || configs < 1) {
        /* Some displays expose no configs yet accept a context without one. */
        config = NULL;
        if (!hasExtension(ext, "EGL_KHR_no_config_context")) {
            EGLint code = eglGetError();
            eglTerminate(display);
            return fail(error, errorSize, "no EGL configuration renders desktop OpenGL", code);
        }
    }

    const EGLint contextAttribs[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                     EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT) {
        EGLint code = eglGetError();
        eglTerminate(display);
        return fail(error, errorSize, "cannot create a compatibility-profile OpenGL context", code);
    }
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        EGLint code = eglGetError();
        eglDestroyContext(display, context);
        eglTerminate(display);
        return fail(error, errorSize, "cannot make the OpenGL context current without a surface", code);
    }
    gDisplay = display;
    gContext = context;
    return 1;
}

static int initialised(EGLDisplay d) {
    EGLint major = 0, minor = 0;
    return d != EGL_NO_DISPLAY && eglInitialize(d, &major, &minor);
}

/* The device platform's GPUs, NVIDIA ones first. Mesa's software device is
 * left to the surfaceless platform, which reaches the same renderer. */
static int openOnDevice(char* error, int errorSize) {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!client || !hasExtension(client, "EGL_EXT_platform_device") ||
        !(hasExtension(client, "EGL_EXT_device_enumeration") || hasExtension(client, "EGL_EXT_device_base")))
        return 0;
    PFNEGLQUERYDEVICESEXTPROC queryDevices = (PFNEGLQUERYDEVICESEXTPROC)eglGetProcAddress("eglQueryDevicesEXT");
    PFNEGLQUERYDEVICESTRINGEXTPROC queryDeviceString =
        (PFNEGLQUERYDEVICESTRINGEXTPROC)eglGetProcAddress("eglQueryDeviceStringEXT");
    PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (!queryDevices || !queryDeviceString || !getPlatformDisplay) return 0;
    enum { kMaxDevices = 16 };
    EGLDeviceEXT devices[kMaxDevices];
    EGLint count = 0;
    if (!queryDevices(kMaxDevices, devices, &count) || count <= 0) return 0;
    if (count > kMaxDevices) count = kMaxDevices;
    /* Pass 0 takes the NVIDIA devices, pass 1 the other hardware ones. */
    for (int pass = 0; pass < 2; ++pass) {
        for (EGLint i = 0; i < count; ++i) {
            const char* ext = queryDeviceString(devices[i], EGL_EXTENSIONS);
            if (ext && hasExtension(ext, "EGL_MESA_device_software")) continue;
            const int nvidia = ext && hasExtension(ext, "EGL_NV_device_cuda");
            if (nvidia != (pass == 0)) continue;
            EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], NULL);
            if (!initialised(d)) continue;
            if (openContext(d, error, errorSize)) return 1;
        }
    }
    return 0;
}

static EGLDisplay openFallbackDisplay(void) {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (client && hasExtension(client, "EGL_MESA_platform_surfaceless")) {
        PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay =
            (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
        if (getPlatformDisplay) {
            EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
            if (initialised(d)) return d;
        }
    }
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (initialised(d)) return d;
    return EGL_NO_DISPLAY;
}

int torvglOpen(char* error, int errorSize) {
    if (error && errorSize > 0) error[0] = '\0';
    if (gContext != EGL_NO_CONTEXT) {
        if (eglMakeCurrent(gDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, gContext)) return 1;
        return fail(error, errorSize, "cannot make the OpenGL context current again", eglGetError());
    }
    /* The display outlives a close (see torvglClose): a context on it again. */
    if (gDisplay != EGL_NO_DISPLAY) {
        EGLDisplay d = gDisplay;
        gDisplay = EGL_NO_DISPLAY;
        return openContext(d, error, errorSize);
    }
    if (openOnDevice(error, errorSize)) return 1;
    EGLDisplay d = openFallbackDisplay();
    if (d == EGL_NO_DISPLAY)
        return fail(error, errorSize, "no EGL display: neither a GPU of the device platform, the surfaceless "
                    "platform nor the default display could be initialised (is Mesa's EGL installed?)", eglGetError());
    return openContext(d, error, errorSize);
}

/* The display stays initialised: terminating it would unload the driver, a
 * later open would load it again, and what the driver keeps for the life of
 * the process would then be reported as leaks of an unknown module. */
void torvglClose(void) {
    if (gDisplay == EGL_NO_DISPLAY) return;
    eglMakeCurrent(gDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (gContext != EGL_NO_CONTEXT) eglDestroyContext(gDisplay, gContext);
    eglReleaseThread();
    gContext = EGL_NO_CONTEXT;
}
