// Sums the bytes that marked threads ask of the system allocator, to tell
// work that grows with the data from work that grows with its square
// without a clock. Include from exactly one source file of a test
// executable. The plain build wraps malloc, calloc and realloc; sanitizer
// builds keep their own allocator, whose allocation hook counts instead.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// Requests of threads that set t_counting_bytes.
static thread_local bool t_counting_bytes;
static std::atomic<uint64_t> g_bytes_asked{0};
static inline void count_bytes(size_t n) {
    if (t_counting_bytes) g_bytes_asked.fetch_add(n, std::memory_order_relaxed);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
extern "C" void* malloc(size_t n) {
    count_bytes(n);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    count_bytes(a * b);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    count_bytes(n);
    return __libc_realloc(p, n);
}
#else
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
static void bytes_malloc_hook(const volatile void*, size_t n) {
    count_bytes(n);
}
static void bytes_free_hook(const volatile void*) {}
[[maybe_unused]] static const int g_bytes_hooked =
    __sanitizer_install_malloc_and_free_hooks(bytes_malloc_hook, bytes_free_hook);
#endif
