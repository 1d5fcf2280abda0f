// The address sanitizer's options built into every program of a sanitizer
// build (CMakeLists.txt links this file into each executable), so that they
// hold however the program is started: by CTest, a test's child, a script,
// or by hand. ASAN_OPTIONS from the environment is read after these and
// only overrides the keys it names.
//
// intercept_tls_get_addr=0: the runtime's __tls_get_addr hook takes a
// thread's dynamically loaded TLS block that starts 16 bytes into a page
// for one with an old C library's header in front, and records the two
// words before it as the block's range. The leak check's tracer reads that
// range and dies at exit ("Tracer caught signal 11"), at random in the
// programs that load a GL driver. Leak checking still finds pointers held
// in those blocks: the loader allocates them, and the check scans what the
// loader allocated. tests/sanitizer/tls_probe.cpp shows the fault.
//
// A program adds options of its own by defining
// kestrel_asan_program_options() (it must not define
// __asan_default_options itself: the link would fail on two of them).
#include <cstddef>

namespace {

constexpr const char kBuildOptions[] = "intercept_tls_get_addr=0";

}  // namespace

extern "C" __attribute__((weak)) const char* kestrel_asan_program_options() {
    return "";
}

// Called while the runtime starts, before its shadow memory and heap are
// there: not instrumented, and the joined options go into a fixed buffer.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char* __asan_default_options() {
    static char options[1024];
    const char* extra = kestrel_asan_program_options();
    size_t n = 0;
    for (const char* p = kBuildOptions; *p && n + 1 < sizeof options; p++) options[n++] = *p;
    if (extra && *extra && n + 1 < sizeof options) options[n++] = ':';
    for (const char* p = extra ? extra : ""; *p && n + 1 < sizeof options; p++) options[n++] = *p;
    options[n] = '\0';
    return options;
}
