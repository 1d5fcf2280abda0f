// Makes the system allocator fail on request, to show what a module does
// when its memory cannot grow. Include from exactly one source file of a
// test executable. Sanitizer builds keep their own allocator: there
// FAIL_MALLOC stays undefined and the tests that need it skip.
#pragma once
#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define FAIL_MALLOC 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
// Requests of this thread of at least t_fail_from bytes fail (0: none
// do), after the first t_fail_skip of them went through.
static thread_local size_t t_fail_from;
static thread_local int t_fail_skip;
static inline bool fail_now(size_t n) {
    if (!t_fail_from || n < t_fail_from) return false;
    if (t_fail_skip > 0) {
        t_fail_skip--;
        return false;
    }
    return true;
}
extern "C" void* malloc(size_t n) {
    return fail_now(n) ? nullptr : __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    return fail_now(a * b) ? nullptr : __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    return fail_now(n) ? nullptr : __libc_realloc(p, n);
}
#endif
