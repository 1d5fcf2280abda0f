// The C library's heap as a long-running program leaves it: a large block
// it freed raised glibc's mmap threshold to its top (32 MB), so blocks
// below that come from the heap, where written memory freed before waits
// (calloc writes its zeros over it: every page becomes resident). The
// sanitizers' malloc is their own: nothing to do there.
#pragma once
#include <cstdlib>
#include <cstring>

namespace ktest {

// Written for real: the compiler may not drop a block only freed after.
inline void touch_for_real(void* p, size_t n) {
    memset(p, 1, n);
    asm volatile("" : : "r"(p) : "memory");
}

inline void leave_heap_as_after_large_frees() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const size_t mb = 1 << 20;
    // Freed, a mapped block just under the top raises the threshold to its size.
    if (void* big = malloc(32 * mb - 64 * 1024)) {
        touch_for_real(big, 32 * mb - 64 * 1024);
        free(big);
    }
    void* parts[4];
    for (void*& p : parts)
        if ((p = malloc(30 * mb))) touch_for_real(p, 30 * mb);
    // Kept (reachable, no leak): past the parts, it keeps them in the heap
    // as written free memory when they are freed.
    static void* s_guard = malloc(256 * 1024);
    (void)s_guard;
    for (void* p : parts) free(p);
#endif
}

}  // namespace ktest
