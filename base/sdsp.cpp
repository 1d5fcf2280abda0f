// Denormal mode of engine threads: flush-to-zero (with denormals-are-zero)
// on or off per thread, from one process-wide setting.
#include "base/sdsp.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

static std::atomic<int> g_denorm_mode{-1};
// Flush-to-zero bits as they were before the first switch-on, -1 before it.
// Only the first is kept: later switch-ons (a restart, or threads that
// inherited the flushing mode) would save "on" and setting 1 could then
// never compute denormals again.
static std::atomic<int> g_saved_ftz{-1};

void sdsp_denorm_set(int mode) {
    g_denorm_mode.store(mode, std::memory_order_release);
}
int sdsp_denorm_get() {
    return g_denorm_mode.load(std::memory_order_acquire);
}

#if defined(__x86_64__) || defined(__i386__)
static const unsigned FTZ_BITS = 0x8040;  // MXCSR FTZ (bit 15) and DAZ (bit 6)
static unsigned get_ftz() {
    return _mm_getcsr() & FTZ_BITS;
}
static void set_ftz(unsigned bits) {
    _mm_setcsr((_mm_getcsr() & ~FTZ_BITS) | (bits & FTZ_BITS));
}
#elif defined(__aarch64__)
static const unsigned FTZ_BITS = 1u << 24;  // FPCR FZ
static unsigned get_ftz() {
    uint64_t r;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(r));
    return (unsigned)r & FTZ_BITS;
}
static void set_ftz(unsigned bits) {
    uint64_t r;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(r));
    r = (r & ~(uint64_t)FTZ_BITS) | (bits & FTZ_BITS);
    __asm__ __volatile__("msr fpcr, %0" : : "r"(r));
}
#else
static const unsigned FTZ_BITS = 0;
static unsigned get_ftz() {
    return 0;
}
static void set_ftz(unsigned) {}
#endif

void sdsp_denorm_apply() {
    int mode = sdsp_denorm_get();
    if (mode < 0) return;
    if (mode == 1) {
        int saved = g_saved_ftz.load(std::memory_order_relaxed);
        set_ftz(saved < 0 ? 0 : (unsigned)saved);
        return;
    }
    int none = -1;
    g_saved_ftz.compare_exchange_strong(none, (int)get_ftz(), std::memory_order_relaxed);
    set_ftz(FTZ_BITS);
}
