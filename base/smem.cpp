// Memory manager: every block is one system allocation of header + size,
// linked into one list (oldest at the head) under one lock.
// Invariant: bytes_in_use == sum over the list of (size + 24).
// Blocks left to a thread that did not end (smem_leave) are out of the
// list, counted apart, and keep their memory until that thread frees them.
#include "base/smem.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/mman.h>
#include <unistd.h>

#include "base/slog.h"
#include "base/sthread.h"

// The leak checker of an AddressSanitizer build is told about left blocks
// too: they are left on purpose. It scans mapped blocks for pointers as it
// does heap blocks.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LEFT_ON_PURPOSE(p) __lsan_ignore_object(p)
#define MAPPED_SCANNED(p, n) __lsan_register_root_region((p), (n))
#define MAPPED_UNSCANNED(p, n) __lsan_unregister_root_region((p), (n))
#else
#define LEFT_ON_PURPOSE(p) ((void)(p))
#define MAPPED_SCANNED(p, n) ((void)(p), (void)(n))
#define MAPPED_UNSCANNED(p, n) ((void)(p), (void)(n))
#endif

#define HDR sizeof(smem_block)
// Larger requests fail before the system sees them: size + 24 must not wrap.
#define SMEM_MAX_SIZE ((size_t)PTRDIFF_MAX - HDR)

uint64_t smem_error_size;

// The list lock: one atomic exchange to take it and a plain store to give it
// back, half the atomic operations of a system mutex (the sections are a
// few pointer updates, or one realloc). Nothing under it calls back into
// the manager, so it need not be recursive. A waiter spins briefly, then
// sleeps in short naps, so that a holder of lower priority on the same
// core still gets to run. Constant-initialised: blocks can be made before
// the global init and by threads that outlive it.
static std::atomic<int> g_lock{0};

static inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

static void lock_slow() {
    for (int spins = 0;; spins++) {
        while (g_lock.load(std::memory_order_relaxed)) {
            if (spins < 256) {
                cpu_relax();
                spins++;
            } else {
                struct timespec nap = {0, 20000};
                nanosleep(&nap, nullptr);
            }
        }
        if (!g_lock.exchange(1, std::memory_order_acquire)) return;
    }
}

static inline void list_lock() {
    if (g_lock.exchange(1, std::memory_order_acquire)) lock_slow();
}

static inline void list_unlock() {
    g_lock.store(0, std::memory_order_release);
}

static smem_block* g_head;
static smem_block* g_tail;
static uint64_t g_in_use;
static uint64_t g_peak;
// A left block has this address in both links.
static smem_block g_left_mark;
#define LEFT (&g_left_mark)
static uint64_t g_left_bytes;
static thread_local int t_leaving;
static std::atomic<uint64_t> g_realtime_calls;

// A realtime thread must not get here; counted for the tests that prove it.
static inline void note_call() {
    if (sthread_is_realtime()) g_realtime_calls.fetch_add(1, std::memory_order_relaxed);
}

uint64_t smem_get_realtime_calls() {
    return g_realtime_calls.load(std::memory_order_relaxed);
}

static inline smem_block* hdr_of(void* block) {
    return (smem_block*)((char*)block - HDR);
}
static inline void* user_of(smem_block* b) {
    return (char*)b + HDR;
}

// Large blocks are mappings of their own, whatever the C library's
// threshold for that has become (it rises up to 32 MB after large frees,
// and below it calloc writes its zeros): a large block costs no memory
// until it is written, and its pages go back when it is freed. Whether a
// block is mapped follows from its size alone.
static inline bool is_mapped(size_t size) {
    return size >= SMEM_MAPPED_SIZE;
}

static size_t page_size() {
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return page;
}

// Length of the mapping of a block of size bytes.
static inline size_t map_length(size_t size) {
    return (size + HDR + page_size() - 1) & ~(page_size() - 1);
}

// A new allocation for a block of size bytes (header not set); zero: its
// bytes must read as zeros (a mapping's always do).
static smem_block* raw_alloc(size_t size, bool zero) {
    if (size > SMEM_MAX_SIZE) return nullptr;
    if (!is_mapped(size)) return (smem_block*)(zero ? calloc(1, size + HDR) : malloc(size + HDR));
    void* p = mmap(nullptr, map_length(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    MAPPED_SCANNED(p, map_length(size));
    return (smem_block*)p;
}

// Gives a block's allocation back; size: the block's size.
static void raw_free(smem_block* b, size_t size) {
    if (!is_mapped(size)) {
        free(b);
        return;
    }
    MAPPED_UNSCANNED(b, map_length(size));
    munmap(b, map_length(size));
}

static void alloc_failed(size_t size) {
    slog_printf("MEM ALLOC ERROR %zu\n", size);
    // Only the first failure since the last look is kept.
    uint64_t expected = 0;
    __atomic_compare_exchange_n(&smem_error_size, &expected, (uint64_t)size, false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
}

static void link_tail(smem_block* b) {
    b->next = nullptr;
    b->prev = g_tail;
    if (g_tail)
        g_tail->next = b;
    else
        g_head = b;
    g_tail = b;
    g_in_use += b->size + HDR;
    if (g_in_use > g_peak) g_peak = g_in_use;
}

static void unlink(smem_block* b) {
    g_in_use -= b->size + HDR;
    if (b->prev)
        b->prev->next = b->next;
    else
        g_head = b->next;
    if (b->next)
        b->next->prev = b->prev;
    else
        g_tail = b->prev;
}

int smem_global_init() {
    // The list is empty here after the previous run's deinit. Blocks made
    // before the first init stay listed: forgetting them would corrupt the
    // list when they are freed later.
    list_lock();
    g_peak = g_in_use;
    smem_error_size = 0;
    list_unlock();
    return 0;
}

int smem_global_deinit() {
    if (sthread_left_running() > 0) {
        // A thread that never ended may still use any of them.
        list_lock();
        uint64_t in_use = g_in_use;
        list_unlock();
        if (in_use) slog_printf("Kept for threads left running: %zu\n", (size_t)in_use);
        return 0;
    }
    // Take the whole list out under the mutex, then report and free without
    // it: the log may allocate, and its own lock must never wait on ours.
    list_lock();
    smem_block* b = g_head;
    g_head = g_tail = nullptr;
    uint64_t in_use = g_in_use;
    g_in_use = 0;
    list_unlock();
    if (b) {
        // One line: "MEMORY CLEANUP: " and up to 64 sizes, then "...".
        char line[16 + 64 * 22 + 8];
        int n = snprintf(line, sizeof(line), "MEMORY CLEANUP: ");
        int count = 0;
        for (smem_block* p = b; p; p = p->next, count++) {
            if (count == 64) {
                n += snprintf(line + n, sizeof(line) - n, "...");
                break;
            }
            n += snprintf(line + n, sizeof(line) - n, count ? ", %zu" : "%zu", (size_t)p->size);
        }
        slog_printf("%s\n", line);
    }
    while (b) {
        smem_block* next = b->next;
        in_use -= b->size + HDR;
        raw_free(b, b->size);
        b = next;
    }
    if (in_use) slog_printf("Leaked memory: %zu\n", (size_t)in_use);
    return 0;
}

void smem_print_usage() {
    list_lock();
    uint64_t peak = g_peak, in_use = g_in_use, left = g_left_bytes;
    list_unlock();
    slog_printf("Max memory used: %zu\n", (size_t)peak);
    if (left) slog_printf("Left to threads that did not end: %zu\n", (size_t)left);
    if (!in_use) return;
    if (sthread_left_running() > 0)
        slog_printf("In use with threads left running: %zu\n", (size_t)in_use);
    else
        slog_printf("Not freed: %zu\n", (size_t)in_use);
}

uint64_t smem_get_usage() {
    list_lock();
    uint64_t v = g_in_use;
    list_unlock();
    return v;
}

uint64_t smem_get_peak() {
    list_lock();
    uint64_t v = g_peak;
    list_unlock();
    return v;
}

void* smem_alloc(size_t size) {
    note_call();
    smem_block* b = raw_alloc(size, false);
    if (!b) {
        alloc_failed(size);
        return nullptr;
    }
    b->size = size;
    list_lock();
    link_tail(b);
    list_unlock();
    return user_of(b);
}

void* smem_alloc_zero(size_t size) {
    note_call();
    smem_block* b = raw_alloc(size, true);
    if (!b) {
        alloc_failed(size);
        return nullptr;
    }
    b->size = size;
    list_lock();
    link_tail(b);
    list_unlock();
    return user_of(b);
}

void smem_zero_range(void* block, size_t from, size_t to) {
    const size_t size = smem_get_size(block);
    if (to > size) to = size;
    if (from >= to) return;
    char* p = (char*)block;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t a = ((uintptr_t)(p + from) + page - 1) & ~(page - 1);
    const uintptr_t b = (uintptr_t)(p + to) & ~(page - 1);
    // Below a few pages a plain fill is cheaper than the call.
    if (b > a && b - a >= 4 * page && madvise((void*)a, b - a, MADV_DONTNEED) == 0) {
        memset(p + from, 0, (size_t)((char*)a - (p + from)));
        memset((char*)b, 0, (size_t)((p + to) - (char*)b));
        return;
    }
    memset(p + from, 0, to - from);
}

void* smem_free(void* block) {
    if (!block) return nullptr;
    if (t_leaving) {
        smem_leave(block);
        return nullptr;
    }
    note_call();
    smem_block* b = hdr_of(block);
    list_lock();
    if (b->prev == LEFT)
        g_left_bytes -= b->size + HDR;
    else
        unlink(b);
    list_unlock();
    raw_free(b, b->size);
    return nullptr;
}

void smem_leave(void* block) {
    if (!block) return;
    smem_block* b = hdr_of(block);
    list_lock();
    if (b->prev != LEFT) {
        unlink(b);
        b->prev = b->next = LEFT;
        g_left_bytes += b->size + HDR;
    }
    list_unlock();
    if (!is_mapped(b->size)) LEFT_ON_PURPOSE(b);
}

int smem_set_leaving(int on) {
    int prev = t_leaving;
    t_leaving = on ? 1 : 0;
    return prev;
}

void* smem_detach(void* block, size_t* header_size) {
    if (!block) return nullptr;
    smem_block* b = hdr_of(block);
    // Its taker frees it with free(): a mapped block goes over into an
    // allocation of the C library first (none when that fails: the block
    // stays the caller's).
    smem_block* out = b;
    if (is_mapped(b->size)) {
        out = (smem_block*)malloc(b->size + HDR);
        if (!out) return nullptr;
        memcpy(user_of(out), block, b->size);
        out->size = b->size;
    }
    list_lock();
    if (b->prev == LEFT)
        g_left_bytes -= b->size + HDR;
    else
        unlink(b);
    list_unlock();
    if (out != b) raw_free(b, b->size);
    if (header_size) *header_size = HDR;
    return out;
}

// A block's allocation resized from old to size bytes, its bytes kept up to
// the smaller size; null on failure (the old one intact).
static smem_block* raw_resize(smem_block* b, size_t old, size_t size) {
    if (!is_mapped(old) && !is_mapped(size)) return (smem_block*)realloc(b, size + HDR);
    if (is_mapped(old) && is_mapped(size)) {
        const size_t from = map_length(old), to = map_length(size);
        if (from == to) return b;
        MAPPED_UNSCANNED(b, from);
        void* p = mremap(b, from, to, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) {
            MAPPED_SCANNED(b, from);
            return nullptr;
        }
        MAPPED_SCANNED(p, to);
        return (smem_block*)p;
    }
    // Across the large size: an allocation of the other kind (the copy is
    // under a megabyte).
    smem_block* nb = raw_alloc(size, false);
    if (!nb) return nullptr;
    memcpy(nb, b, HDR + (old < size ? old : size));
    raw_free(b, old);
    return nb;
}

// Resizes in place in the list; null (old block intact) on failure.
static void* resize_block(void* block, size_t size) {
    smem_block* b = hdr_of(block);
    if (b->size == size) return block;
    if (size > SMEM_MAX_SIZE) return nullptr;
    note_call();
    list_lock();
    uint64_t old = b->size;
    smem_block* nb = raw_resize(b, (size_t)old, size);
    if (!nb) {
        list_unlock();
        return nullptr;
    }
    if (nb->prev == LEFT) {
        nb->size = size;
        g_left_bytes = g_left_bytes - old + size;
        list_unlock();
        return user_of(nb);
    }
    if (nb != b) {
        if (nb->prev)
            nb->prev->next = nb;
        else
            g_head = nb;
        if (nb->next)
            nb->next->prev = nb;
        else
            g_tail = nb;
    }
    nb->size = size;
    g_in_use = g_in_use - old + size;
    if (g_in_use > g_peak) g_peak = g_in_use;
    list_unlock();
    return user_of(nb);
}

void* smem_resize(void* block, size_t size) {
    if (!block) return smem_alloc(size);
    return resize_block(block, size);
}

void* smem_resize_zero(void* block, size_t size) {
    if (!block) {
        void* p = smem_alloc(size);
        if (p) memset(p, 0, size);
        return p;
    }
    size_t old = smem_get_size(block);
    void* p = resize_block(block, size);
    if (!p || size <= old) return p;
    // A mapping's pages past the old one's are fresh: only the rest of the
    // old last page may hold bytes of an earlier, larger size.
    size_t end = size;
    if (is_mapped(size)) end = is_mapped(old) ? std::min(size, map_length(old) - HDR) : old;
    if (end > old) memset((char*)p + old, 0, end - old);
    return p;
}

void* smem_grow(void* block, size_t min_size, size_t reserve) {
    if (!block) return smem_resize_zero(nullptr, min_size);
    if (smem_get_size(block) >= min_size) return block;
    if (reserve > SMEM_MAX_SIZE - min_size || min_size > SMEM_MAX_SIZE) return nullptr;
    return smem_resize_zero(block, min_size + reserve);
}

void* smem_clone(void* block) {
    if (!block) return nullptr;
    size_t size = smem_get_size(block);
    void* p = smem_alloc(size);
    if (p) memcpy(p, block, size);
    return p;
}

void* smem_write_at(void* block, size_t offset, size_t reserve, const void* data, size_t length) {
    if (!data || !length) return block;
    if (offset > SMEM_MAX_SIZE || length > SMEM_MAX_SIZE - offset) return nullptr;
    // The source may lie inside the block itself, which may move on growth:
    // then copy from the same place in the moved block.
    const char* src = (const char*)data;
    size_t size = smem_get_size(block);
    bool inside = block && src >= (const char*)block && src < (const char*)block + size;
    size_t src_off = inside ? (size_t)(src - (const char*)block) : 0;
    void* p = smem_grow(block, offset + length, reserve);
    if (!p) return nullptr;
    memmove((char*)p + offset, inside ? (const char*)p + src_off : src, length);
    return p;
}

int smem_ptr_array_set(void*** array, const void* item, int copy, size_t index) {
    if (!array) return 3;
    if (index >= SMEM_MAX_SIZE / sizeof(void*)) {
        *array = nullptr;
        return 3;
    }
    void** a = (void**)smem_grow(*array, (index + 1) * sizeof(void*), 512);
    *array = a;
    if (!a) return 3;
    a[index] = copy ? (void*)smem_strdup((const char*)item) : (void*)item;
    return 0;
}

char* smem_strdup(const char* string) {
    if (!string) return nullptr;
    size_t n = strlen(string) + 1;
    char* p = (char*)smem_alloc(n);
    if (p) memcpy(p, string, n);
    return p;
}

char* smem_strcat(char* string_block, const char* string) {
    if (!string || !string[0]) return string_block;
    if (!string_block) return smem_strdup(string);
    size_t size = smem_get_size(string_block);
    size_t a = strnlen(string_block, size);  // a block without terminator counts as full
    size_t b = strlen(string);
    if (a + b + 1 > size) {
        string_block = (char*)resize_block(string_block, a + b + 64);
        if (!string_block) return nullptr;
    }
    memcpy(string_block + a, string, b + 1);
    return string_block;
}
