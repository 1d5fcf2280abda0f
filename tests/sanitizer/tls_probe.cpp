// Places a thread's dynamic TLS block 16 bytes into a page and runs the
// leak check while that thread lives, on demand and again at exit. The
// address sanitizer's __tls_get_addr hook takes a block at that offset for
// one with an old C library's header in front and records the two words
// before it as the block's range; the check's tracer reads that range and
// dies ("Tracer caught signal 11", "LeakSanitizer has encountered a fatal
// error"). The builds' options turn the hook off
// (cmake/sanitizer_options.cpp).
//
//   tls_probe <library>
// Exits 0 when the checks ran past the block, reported no leak for the heap
// block that only its thread-local pointer reaches, and did report one that
// no pointer reaches; non-zero otherwise (2: the block never came to the
// offset).
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxThreads = 2000;
constexpr uintptr_t kBadOffset = 16;
constexpr uintptr_t kDisguise = 0x5a5a5a5a5a5a5a5aull;

void* g_lib = nullptr;
void* (*g_touch)() = nullptr;
void (*g_hold)() = nullptr;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
enum { kRunning, kMissed, kHolding } g_state = kRunning;
uintptr_t g_disguised = 0;

// One try: a new thread's block. The thread whose block came to the offset
// keeps it, and a heap block in it, until the process ends.
void* try_thread(void*) {
    g_touch();
    void* block = nullptr;
    dlinfo(g_lib, RTLD_DI_TLS_DATA, &block);
    const bool hit = block && (uintptr_t)block % 4096 == kBadOffset;
    if (hit) g_hold();
    pthread_mutex_lock(&g_mutex);
    g_state = hit ? kHolding : kMissed;
    pthread_cond_broadcast(&g_cond);
    while (hit) pthread_cond_wait(&g_cond, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
    return nullptr;
}

// A heap block whose one pointer is disguised, made on a thread that has
// ended, so that no register or stack slot still holds it.
void* lose_block(void*) {
    g_disguised = (uintptr_t)malloc(24) ^ kDisguise;
    return nullptr;
}

bool run_thread(void* (*fn)(void*), pthread_t* t) {
    if (pthread_create(t, nullptr, fn, nullptr) == 0) return true;
    fprintf(stderr, "tls_probe: no thread\n");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tls_probe <library>\n");
        return 3;
    }
    g_lib = dlopen(argv[1], RTLD_NOW);
    if (g_lib) {
        g_touch = (void* (*)())dlsym(g_lib, "tls_block_touch");
        g_hold = (void (*)())dlsym(g_lib, "tls_block_hold");
    }
    if (!g_touch || !g_hold) {
        fprintf(stderr, "tls_probe: %s\n", dlerror());
        return 3;
    }
    // Freed blocks wait in the sanitizer's quarantine, so each new thread's
    // block lies further on in its class's chunks: a page start comes.
    int tries = 0;
    for (bool holding = false; !holding;) {
        if (++tries > kMaxThreads) {
            fprintf(stderr, "tls_probe: no block came to page offset %d in %d threads\n", (int)kBadOffset,
                    kMaxThreads);
            return 2;
        }
        pthread_t t;
        pthread_mutex_lock(&g_mutex);
        g_state = kRunning;
        pthread_mutex_unlock(&g_mutex);
        if (!run_thread(try_thread, &t)) return 3;
        pthread_mutex_lock(&g_mutex);
        while (g_state == kRunning) pthread_cond_wait(&g_cond, &g_mutex);
        holding = g_state == kHolding;
        pthread_mutex_unlock(&g_mutex);
        if (holding)
            pthread_detach(t);
        else
            pthread_join(t, nullptr);
    }
    printf("thread %d holds its TLS block at page offset %d\n", tries, (int)kBadOffset);
    fflush(stdout);
    if (__lsan_do_recoverable_leak_check() != 0) {
        fprintf(stderr, "tls_probe: the leak check reported the block that thread-local data holds\n");
        return 4;
    }
    printf("the leak check ran past it\n");
    fflush(stdout);
    // The check must still find a real leak.
    pthread_t t;
    if (!run_thread(lose_block, &t)) return 3;
    pthread_join(t, nullptr);
    printf("a block that no pointer reaches, which the check must report:\n");
    fflush(stdout);
    const int found = __lsan_do_recoverable_leak_check();
    free((void*)(g_disguised ^ kDisguise));
    if (found == 0) {
        fprintf(stderr, "tls_probe: the leak check found no leak (is leak checking off?)\n");
        return 5;
    }
    return 0;  // the check at exit meets the held block again
}
