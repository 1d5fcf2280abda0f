// A real GLES 2 context for the script's OpenGL tests: Mesa's surfaceless
// EGL (no display, no window) and a window manager platform of one 64x64
// screen whose calls do nothing.
#pragma once
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include "tests/common/egl_end.h"
#include "wm/wm.h"

namespace gl_test {

inline int pf_lock(window_manager*) {
    return 0;
}
inline void pf_unlock(window_manager*) {}
inline void pf_present(window_manager*) {}
inline void pf_hook(window_manager*) {}
inline int pf_geometry(window_manager*, wm_gl_geometry* g) {
    *g = {64, 64, 0, 0, 64, 64, 160, 1, 1, 0};
    return 0;
}
inline void pf_handled(window_manager*, int32_t) {}
inline const wm_gl_platform g_platform = {pf_lock,     pf_unlock,  pf_present, pf_hook,
                                          pf_geometry, pf_handled, nullptr};

// Makes a GLES 2 context current on a surfaceless display. Returns null on
// success, or why the test must be skipped; close with egl_close either way.
inline const char* egl_open(EGLDisplay* dpy, EGLContext* ctx) {
    auto get_display = (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (get_display) *dpy = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major, minor, n = 0;
    if (*dpy == EGL_NO_DISPLAY || !eglInitialize(*dpy, &major, &minor)) return "no surfaceless EGL";
    EGLint attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig cfg;
    eglChooseConfig(*dpy, attrs, &cfg, 1, &n);
    eglBindAPI(EGL_OPENGL_ES_API);
    EGLint ca[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    *ctx = eglCreateContext(*dpy, n ? cfg : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, ca);
    if (*ctx == EGL_NO_CONTEXT || !eglMakeCurrent(*dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, *ctx))
        return "no GLES 2 context";
    return nullptr;
}

inline void egl_close(EGLDisplay dpy, EGLContext ctx) {
    if (ctx != EGL_NO_CONTEXT) {
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(dpy, ctx);
    }
    ktest::egl_end(dpy);
}

}  // namespace gl_test
