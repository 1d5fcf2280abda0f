// Records the largest single request made to the system allocator, so a
// test can bound what libraries reserve behind the memory manager's back
// (libpng, giflib and libjpeg call malloc themselves). Include from exactly
// one source file of a test executable. Sanitizer builds keep their own
// allocator: there LARGEST_MALLOC stays undefined and the checks drop out.
#pragma once
#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define LARGEST_MALLOC 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
// Requests of threads that set t_watching; the test clears the figure.
static thread_local bool t_watching;
static thread_local size_t t_largest;
static inline void note_request(size_t n) {
    if (t_watching && n > t_largest) t_largest = n;
}
extern "C" void* malloc(size_t n) {
    note_request(n);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    note_request(a * b);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    note_request(n);
    return __libc_realloc(p, n);
}
#endif
