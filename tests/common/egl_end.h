// Ends a test's EGL display so that Mesa's threads (llvmpipe's rasterizer
// and compute pools, the shader cache's writer) are joined before the
// process exits. LeakSanitizer's exit check stops every thread of the
// process to scan it; with the driver's threads still parked there, the
// check was seen to die ("Tracer caught signal 11") on a loaded machine.
// The driver library stays loaded: unloaded, its globals would no longer
// hold the blocks it keeps for the process's life, and those would show up
// as leaks of an unknown module.
#pragma once
#include <EGL/egl.h>
#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace ktest {

inline void egl_keep_driver_loaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const char* name = info->dlpi_name;
            if (name && strstr(name, "_dri.so")) dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

inline void egl_end(EGLDisplay dpy) {
    if (dpy == EGL_NO_DISPLAY) return;
    egl_keep_driver_loaded();
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglTerminate(dpy);
    eglReleaseThread();
}

}  // namespace ktest
