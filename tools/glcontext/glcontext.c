/* Headless OpenGL through EGL: Mesa's surfaceless platform when it is there
 * (no window system, no device files needed), else the default display. The
 * context is a compatibility-profile desktop OpenGL one, current with no
 * surface, so the fixed-function state and display lists the sampler uses
 * are available. */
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

static EGLDisplay openDisplay(void) {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (client && hasExtension(client, "EGL_MESA_platform_surfaceless")) {
        PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay =
            (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
        if (getPlatformDisplay) {
            EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
            if (d != EGL_NO_DISPLAY) {
                EGLint major = 0, minor = 0;
                if (eglInitialize(d, &major, &minor)) return d;
            }
        }
    }
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (d != EGL_NO_DISPLAY) {
        EGLint major = 0, minor = 0;
        if (eglInitialize(d, &major, &minor)) return d;
    }
    return EGL_NO_DISPLAY;
}

int torvglOpen(char* error, int errorSize) {
    if (error && errorSize > 0) error[0] = '\0';
    if (gContext != EGL_NO_CONTEXT) {
        if (eglMakeCurrent(gDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, gContext)) return 1;
        return fail(error, errorSize, "cannot make the OpenGL context current again", eglGetError());
    }
    /* The display outlives a close (see torvglClose). */
    if (gDisplay == EGL_NO_DISPLAY) gDisplay = openDisplay();
    if (gDisplay == EGL_NO_DISPLAY)
        return fail(error, errorSize, "no EGL display: neither the surfaceless platform nor the default display "
                    "could be initialised (is Mesa's EGL installed?)", eglGetError());

    const char* ext = eglQueryString(gDisplay, EGL_EXTENSIONS);
    if (!ext || !hasExtension(ext, "EGL_KHR_surfaceless_context")) {
        eglTerminate(gDisplay);
        gDisplay = EGL_NO_DISPLAY;
        return fail(error, errorSize, "the EGL display cannot make a context current without a surface "
                    "(EGL_KHR_surfaceless_context missing)", EGL_SUCCESS);
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        EGLint code = eglGetError();
        eglTerminate(gDisplay);
        gDisplay = EGL_NO_DISPLAY;
        return fail(error, errorSize, "the EGL display offers no desktop OpenGL", code);
    }

    const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = NULL;
    EGLint configs = 0;
    if (!eglChooseConfig(gDisplay, configAttribs, &config, 1, &configs) || configs < 1) {
        /* Some displays expose no configs yet accept a context without one. */
        config = NULL;
        if (!hasExtension(ext, "EGL_KHR_no_config_context")) {
            EGLint code = eglGetError();
            eglTerminate(gDisplay);
            gDisplay = EGL_NO_DISPLAY;
            return fail(error, errorSize, "no EGL configuration renders desktop OpenGL", code);
        }
    }

    const EGLint contextAttribs[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                     EGL_NONE};
    gContext = eglCreateContext(gDisplay, config, EGL_NO_CONTEXT, contextAttribs);
    if (gContext == EGL_NO_CONTEXT) {
        EGLint code = eglGetError();
        eglTerminate(gDisplay);
        gDisplay = EGL_NO_DISPLAY;
        return fail(error, errorSize, "cannot create a compatibility-profile OpenGL context", code);
    }
    if (!eglMakeCurrent(gDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, gContext)) {
        EGLint code = eglGetError();
        eglDestroyContext(gDisplay, gContext);
        eglTerminate(gDisplay);
        gContext = EGL_NO_CONTEXT;
        gDisplay = EGL_NO_DISPLAY;
        return fail(error, errorSize, "cannot make the OpenGL context current without a surface", code);
    }
    return 1;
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
