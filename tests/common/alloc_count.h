// Counts malloc-family calls by wrapping the system allocator, to prove that
// a render path allocates nothing once warm. Include from exactly one source
// file of a test executable. Sanitizer builds keep their own allocator, so
// there COUNT_MALLOC stays undefined and the counting checks drop out.
#pragma once
#include <atomic>
#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define COUNT_MALLOC 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
// Calls of a thread that set t_counting are counted, and so are calls for
// which g_count_if (when set) returns true, for threads the test cannot mark.
static thread_local bool t_counting;
static std::atomic<bool (*)()> g_count_if{nullptr};
static std::atomic<int> g_allocs{0};
static inline void count_alloc() {
    bool (*count_if)() = g_count_if.load(std::memory_order_relaxed);
    if (t_counting || (count_if && count_if())) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
extern "C" void* malloc(size_t n) {
    count_alloc();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    count_alloc();
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    count_alloc();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    if (p) count_alloc();
    __libc_free(p);
}
#endif
