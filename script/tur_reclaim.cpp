// Deferred freeing of shared container memory: participants, the retired
// list, reclaim passes and the VM's reclaimer thread.
#include "script/tur_reclaim.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#endif

#if defined(TUR_QS_CHECK)
#if defined(__SANITIZE_ADDRESS__) || defined(TUR_QS_TSAN)
#include <sanitizer/common_interface_defs.h>
#else
#include <execinfo.h>
#endif
#endif

#include "base/slog.h"
#include "base/smem.h"
#include "base/swait.h"
#include "script/tur_vm.h"
#include "script/tur_vocab.h"

thread_local tur_qs_part* t_tur_qs = nullptr;
std::atomic<bool> g_tur_qs_fence{false};
std::atomic<tur_qs_pause_fn> g_tur_qs_pause{nullptr};
#if defined(TUR_QS_CHECK)
std::atomic<int64_t> g_tur_qs_watch_ns{1000000000LL};
std::atomic<bool> g_tur_qs_strict_marks{false};
#endif

namespace {

// A retiring thread runs a pass itself past this many bytes waiting, so a
// fast resizer keeps its memory bounded between the reclaimer's passes.
const uint64_t INLINE_PASS_BYTES = 64 * 1024;
const int PASS_PERIOD_MS = 10;
// Containers' room is looked at this often while some waits.
const int64_t ROOM_PERIOD_NS = 50 * 1000000LL;
#if defined(TUR_QS_CHECK)
const int CALL_WATCH_MS = 50;
#endif
const uint64_t YIELD_BYTES = 16 * 1024 * 1024;

#if defined(TUR_QS_TSAN)
const bool kTsan = true;
#else
const bool kTsan = false;
#endif

// Registered once per process: a pass then makes every running thread pass
// a full barrier, so readers coming online need none of their own.
std::atomic<int> g_membarrier{-1};  // -1 not tried, 0 unavailable, 1 registered

bool membarrier_ready() {
    int s = g_membarrier.load(std::memory_order_acquire);
    if (s >= 0) return s == 1;
#if defined(__linux__) && defined(SYS_membarrier)
    s = (!kTsan && syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) ? 1 : 0;
#else
    s = 0;
#endif
    g_membarrier.store(s, std::memory_order_release);
    if (s != 1) g_tur_qs_fence.store(true, std::memory_order_relaxed);
    return s == 1;
}

void barrier_all() {
#if defined(__linux__) && defined(SYS_membarrier)
    if (g_membarrier.load(std::memory_order_relaxed) == 1) {
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        return;
    }
#endif
#if defined(TUR_QS_TSAN)
    // ThreadSanitizer models no fences (and warns of them): a sequentially
    // consistent read-modify-write, as the participants' stores are there.
    static std::atomic<uint32_t> word{0};
    word.fetch_add(1, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

void free_block(void* p, void*) {
    smem_free(p);
}

void free_list(tur_retired* r) {
    while (r) {
        tur_retired* next = r->next;
        const bool own = !r->embedded;  // (an embedded entry goes with fn)
        r->fn(r->ptr, r->ctx);
        if (own) smem_free(r);
        r = next;
    }
}

// Leaves the list's memory to threads that were left in their calls.
void leave_list(tur_retired* r) {
    while (r) {
        tur_retired* next = r->next;
        if (!r->embedded) smem_leave(r);
        r = next;
    }
}

// Asks the threads behind the epoch to announce at their next poll (a
// slot's record is freed only under the threads mutex).
void ask_laggards(tur_vm* vm, uint64_t lagging) {
    smutex_lock(&vm->threads_mutex);
    for (uint32_t i = 0; i < TUR_THREADS; i++) {
        if (!(lagging & (1ull << i))) continue;
        tur_vm_thread* t = vm->threads[i];
        if (!t) continue;
        uint8_t r = t->running.load(std::memory_order_relaxed);
        while ((r & 1) && !(r & TUR_RUN_ANNOUNCE) &&
               !t->running.compare_exchange_weak(r, r | TUR_RUN_ANNOUNCE, std::memory_order_relaxed)) {
        }
    }
    smutex_unlock(&vm->threads_mutex);
}

int64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

#if defined(TUR_QS_CHECK)
void watch_calls(tur_reclaim& rc);
#endif

void reclaimer_loop(tur_vm* vm) {
    tur_reclaim& rc = vm->reclaim;
    int64_t room_looked = 0;
    for (;;) {
        uint32_t w = rc.wake.load(std::memory_order_acquire);
        if (rc.stop.load(std::memory_order_acquire)) return;
        uint64_t waiting = tur_reclaim_pass(vm, true);
        if (rc.stop.load(std::memory_order_acquire)) return;
        // (Outside the pass: giving room back is a change, which retires.)
        bool room = rc.room_pass && vm->room_pending.load(std::memory_order_acquire) != 0;
        if (room && mono_ns() - room_looked >= ROOM_PERIOD_NS) {
            room = rc.room_pass(vm);
            room_looked = mono_ns();
        }
#if defined(TUR_QS_CHECK)
        // Checked builds look at the built-ins' calls whether or not
        // anything is retired.
        watch_calls(rc);
        if (!waiting && !room && !rc.incoming.load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> lock(rc.nap_mutex);
            rc.nap.wait_for(lock, std::chrono::milliseconds(CALL_WATCH_MS), [&] {
                return rc.stop.load(std::memory_order_acquire) ||
                       rc.wake.load(std::memory_order_acquire) != w;
            });
            continue;
        }
#else
        if (!waiting && !room && !rc.incoming.load(std::memory_order_acquire)) {
            rc.wake.wait(w, std::memory_order_acquire);  // asleep until something is retired or room waits
            continue;
        }
#endif
        struct timespec ts = {0, PASS_PERIOD_MS * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

#if defined(TUR_QS_CHECK)
// Where a checked build stopped: the stack that broke the rule.
[[noreturn]] void stop_here(const char* what) {
    slog_printf("%s\n", what);
    fflush(stdout);
    fprintf(stderr, "%s\n", what);
#if defined(__SANITIZE_ADDRESS__) || defined(TUR_QS_TSAN)
    __sanitizer_print_stack_trace();
#else
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
#endif
    abort();
}
#endif

#if defined(TUR_QS_CHECK)
#if defined(TUR_QS_TSAN)
// ThreadSanitizer's reports, counted as each one ends. A report takes the
// reporting thread's own time (it restores and symbolizes stacks), which
// is not the built-in's work: the watches do not count it.
uint64_t g_reports = 0;
}  // namespace
extern "C" __attribute__((no_sanitize_thread)) void __tsan_on_report(const void*) {
    __atomic_fetch_add(&g_reports, 1, __ATOMIC_RELAXED);
}
namespace {
__attribute__((no_sanitize_thread)) uint64_t sanitizer_reports() {
    return __atomic_load_n(&g_reports, __ATOMIC_RELAXED);
}
void* nothing(void*) {
    return nullptr;
}
#else
uint64_t sanitizer_reports() {
    return 0;
}
#endif

// Whether a sanitizer report ended since *seen (which it updates): then
// the time measured includes the report's, and the watch starts anew.
bool reported_since(uint64_t* seen) {
#if defined(TUR_QS_TSAN)
    // A report holds ThreadSanitizer's thread registry from its start to
    // its end, and a new thread's start waits for that: one in progress
    // now has ended, and been counted, once this thread has come and gone.
    pthread_t t;
    if (pthread_create(&t, nullptr, nothing, nullptr) != 0) return true;
    pthread_join(t, nullptr);
#endif
    const uint64_t now = sanitizer_reports();
#if defined(TUR_QS_TSAN)
    // After its reports ThreadSanitizer goes on handling every access of
    // the races it reported (on the racing threads, unreported), time no
    // hook tells apart: once it has reported, its reports are the answer.
    *seen = now;
    return now != 0;
#else
    const bool changed = now != *seen;
    *seen = now;
    return changed;
#endif
}

int64_t clock_ns(clockid_t clock) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return -1;
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A program thread that stays online inside one built-in, and works there
// (its own processor time, so a loaded machine does not count), while
// retired memory waits on it: the built-in misses a hold around its work.
// Under the pass lock; e is the epoch the pass advanced to.
void watch(tur_reclaim& rc, uint64_t e) {
    for (int i = 0; i < TUR_THREADS; i++) {
        tur_qs_part& p = rc.parts[i];
        const uint64_t s = p.state.load(std::memory_order_acquire);
        const int32_t b = p.builtin.load(std::memory_order_relaxed);
        if (!s || s >= e || b < 0) {
            p.watch_state = 0;
            continue;
        }
        const int64_t now = clock_ns(p.clock.load(std::memory_order_relaxed));
        if (now < 0) continue;
        if (p.watch_state != s || p.watch_builtin != b) {
            p.watch_state = s;
            p.watch_builtin = b;
            p.watch_since_ns = now;
            p.watch_reports = sanitizer_reports();
            continue;
        }
        if (now - p.watch_since_ns < g_tur_qs_watch_ns.load(std::memory_order_relaxed)) continue;
        if (reported_since(&p.watch_reports)) {
            p.watch_since_ns = now;
            continue;
        }
        char line[200];
        snprintf(line, sizeof(line),
                 "a thread works online in %s() for %.1f s while retired container memory waits on it",
                 b < TUR_BUILTIN_NAMES ? tur_builtin_names[b] : "?", (double)(now - p.watch_since_ns) / 1e9);
        stop_here(line);
    }
}

// A program thread that works (its own processor time) for long inside one
// call of a built-in not marked as long work: the mark is missing, and
// with it the hold or quiescent points such work needs. The reclaimer
// thread's own, whether or not memory waits.
void watch_calls(tur_reclaim& rc) {
    for (int i = 0; i < TUR_THREADS; i++) {
        tur_qs_part& p = rc.parts[i];
        const uint32_t call = p.call.load(std::memory_order_acquire);
        const int32_t b = p.builtin.load(std::memory_order_relaxed);
        if (b < 0 || b >= TUR_BUILTINS || (tur_builtin_traits[b] & TUR_BIT_LONG) ||
            p.call.load(std::memory_order_acquire) != call) {
            p.call_watched = 0;
            continue;
        }
        const int64_t now = clock_ns(p.clock.load(std::memory_order_relaxed));
        if (now < 0) continue;
        if (p.call_watched == 2 && p.call_seen == call) continue;  // said for this call
        if (!p.call_watched || p.call_seen != call) {
            p.call_watched = 1;
            p.call_seen = call;
            p.call_since_ns = now;
            p.call_reports = sanitizer_reports();
            continue;
        }
        if (now - p.call_since_ns < g_tur_qs_watch_ns.load(std::memory_order_relaxed)) continue;
        if (reported_since(&p.call_reports)) {
            p.call_since_ns = now;
            continue;
        }
        char line[200];
        snprintf(line, sizeof(line), "%s() works for %.1f s but is not marked as long work",
                 b < TUR_BUILTIN_NAMES ? tur_builtin_names[b] : "?", (double)(now - p.call_since_ns) / 1e9);
        p.call_watched = 2;
        tur_qs_missing_mark(b, TUR_MARK_LONG, line);
    }
}

// Texts the file layer is handed as names: one a built-in took from the
// program must have come through a built-in marked as taking names.
uint64_t text_hash(const char* s, size_t len) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < len; i++) h = (h ^ (uint8_t)s[i]) * 1099511628211ull;
    return h ^ len;
}
const size_t TEXT_NAME_MAX = 4096;

}  // namespace

void tur_qs_name_check(const char* name) {
    const tur_qs_part* p = t_tur_qs;
    if (!p || !p->texts_num || !name) return;
    const int32_t b = p->builtin.load(std::memory_order_relaxed);
    if (b < 0 || b >= TUR_BUILTINS || (tur_builtin_traits[b] & TUR_BIT_NAMES)) return;
    const size_t len = strnlen(name, TEXT_NAME_MAX + 1);
    if (len > TEXT_NAME_MAX) return;
    const uint64_t h = text_hash(name, len);
    const uint32_t n = p->texts_num < 4 ? p->texts_num : 4;
    for (uint32_t i = 0; i < n; i++) {
        if (p->texts[i] != h) continue;
        char line[160];
        snprintf(line, sizeof(line), "%s() takes a file name but is not marked as one",
                 b < TUR_BUILTIN_NAMES ? tur_builtin_names[b] : "?");
        tur_qs_missing_mark(b, TUR_MARK_NAME, line);
        return;
    }
}

void tur_qs_missing_mark(int32_t builtin, int kind, const char* line) {
    if (g_tur_qs_strict_marks.load(std::memory_order_relaxed)) stop_here(line);
    static std::atomic<uint8_t> said[TUR_BUILTINS];
    if (builtin < 0 || builtin >= TUR_BUILTINS) return;
    const uint8_t bit = (uint8_t)(1u << kind);
    if (said[builtin].fetch_or(bit, std::memory_order_relaxed) & bit) return;
    slog_printf("%s (the built-in table lacks the mark)\n", line);
}

namespace {
#endif

// Every blocking primitive passes here (swait.h): a participant that would
// wait online holds back everything retired meanwhile, by every thread.
void wait_check(const char* what) {
    const tur_qs_part* p = t_tur_qs;
#if defined(TUR_QS_CHECK)
    // A built-in that waits is marked as waiting (a log line's console
    // copy is any built-in's, and is put off while anything is held).
    if (p && strcmp(what, "log") != 0) {
        const int32_t b = p->builtin.load(std::memory_order_relaxed);
        if (b >= 0 && b < TUR_BUILTINS && !(tur_builtin_traits[b] & TUR_BIT_WAITS)) {
            char line[160];
            snprintf(line, sizeof(line), "%s() waits (%s) but is not marked as waiting",
                     b < TUR_BUILTIN_NAMES ? tur_builtin_names[b] : "?", what);
            tur_qs_missing_mark(b, TUR_MARK_WAITS, line);
        }
    }
#endif
    if (!p || p->state.load(std::memory_order_relaxed) == 0) return;
#if defined(TUR_QS_CHECK)
    char line[160];
    snprintf(line, sizeof(line), "a thread waits (%s) while it holds container memory", what);
    stop_here(line);
#else
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) slog_printf("a thread waits (%s) while it holds container memory\n", what);
#endif
}

// Whether the calling thread holds container memory that others retire:
// then a wait it can put off (a log line's console copy) is put off.
int holding() {
    const tur_qs_part* p = t_tur_qs;
    return p && p->state.load(std::memory_order_relaxed) != 0;
}

// The record host readers share when theirs are all taken: it stays online
// while any of them reads, whatever one of them does.
bool is_shared(const tur_qs_part* p) {
    return p->shared != 0;
}

// Whether a hold pins the item (under pass_mutex; pins gathered once a pass).
bool pinned(const tur_retired* r, const void* const* pins, int count) {
    for (int i = 0; i < count; i++)
        if (pins[i] == r->ptr || (r->key && pins[i] == r->key)) return true;
    return false;
}

}  // namespace

void tur_reclaim_init(tur_vm* vm) {
    tur_reclaim* rc = new (&vm->reclaim) tur_reclaim();
    rc->epoch.store(1, std::memory_order_relaxed);
    rc->pending = rc->pending_tail = nullptr;
    rc->pending_bytes = 0;
    rc->held = nullptr;
    rc->held_bytes = 0;
    rc->shared_readers = 0;
    rc->thread = nullptr;
    for (int i = 0; i < TUR_QS_PARTS; i++) {
        tur_qs_part& p = rc->parts[i];
        p.state.store(0, std::memory_order_relaxed);
        p.epoch = &rc->epoch;
        p.vm = vm;
        p.taken.store(0, std::memory_order_relaxed);
        for (auto& pin : p.pins) pin.store(nullptr, std::memory_order_relaxed);
        p.pinned = 0;
        p.holds = 0;
        p.shared = i == TUR_QS_SHARED;
#if defined(TUR_QS_CHECK)
        p.builtin.store(-1, std::memory_order_relaxed);
        p.call.store(0, std::memory_order_relaxed);
        p.clock.store(0, std::memory_order_relaxed);
        p.watch_state = 0;
        p.watch_builtin = -1;
        p.watch_since_ns = 0;
        p.watch_reports = 0;
        p.call_seen = 0;
        p.call_watched = 0;
        p.call_since_ns = 0;
        p.call_reports = 0;
        p.texts_num = 0;
#endif
    }
#if defined(TUR_QS_CHECK)
    if (const char* strict = getenv("KESTREL_STRICT_MARKS"))
        if (strict[0] == '1') g_tur_qs_strict_marks.store(true, std::memory_order_relaxed);
#endif
    membarrier_ready();
    swait_set_hook(wait_check);
    swait_set_holding_hook(holding);
}

void tur_reclaim_start_thread(tur_vm* vm) {
    tur_reclaim& rc = vm->reclaim;
    if (rc.thread) return;
    rc.thread = new (std::nothrow) std::thread(reclaimer_loop, vm);
}

void tur_reclaim_stop(tur_vm* vm) {
    tur_reclaim& rc = vm->reclaim;
    rc.direct.store(1, std::memory_order_release);
    if (!rc.thread) return;
    rc.stop.store(1, std::memory_order_release);
    rc.wake.fetch_add(1, std::memory_order_release);
    rc.wake.notify_all();
    {
        std::lock_guard<std::mutex> lock(rc.nap_mutex);
        rc.nap.notify_all();
    }
    rc.thread->join();
    delete rc.thread;
    rc.thread = nullptr;
}

void tur_reclaim_deinit(tur_vm* vm, bool left) {
    tur_reclaim& rc = vm->reclaim;
    tur_reclaim_stop(vm);
    tur_retired* in = rc.incoming.exchange(nullptr, std::memory_order_acquire);
    for (tur_retired* list : {rc.pending, rc.held, in}) {
        if (left)
            leave_list(list);
        else
            free_list(list);
    }
    rc.pending = rc.pending_tail = rc.held = nullptr;
    rc.pending_bytes = rc.held_bytes = 0;
}

void tur_retire_in(tur_vm* vm, tur_retired* r, tur_retire_fn fn, void* ptr, void* ctx, size_t bytes,
                   const void* key) {
    r->tag = 0;
    r->fn = fn;
    r->ptr = ptr;
    r->ctx = ctx;
    r->key = key;
    r->bytes = bytes;
    tur_reclaim& rc = vm->reclaim;
    tur_retired* head = rc.incoming.load(std::memory_order_relaxed);
    do {
        r->next = head;
    } while (
        !rc.incoming.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
    uint64_t waiting = rc.incoming_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (!head) {
        rc.wake.fetch_add(1, std::memory_order_release);
        rc.wake.notify_one();
    }
    // The audio thread never frees; any other thread that retired a lot
    // frees what it can now.
    if (waiting >= INLINE_PASS_BYTES && !sthread_is_realtime() && t_tur_qs != &rc.parts[TUR_THREAD_AUDIO]) {
        // Far behind: the readers it asked to announce get the processor
        // (a yield, not a wait for any of them).
        if (tur_reclaim_pass(vm, false) >= YIELD_BYTES) sched_yield();
    }
}

void tur_retire(tur_vm* vm, tur_retire_fn fn, void* ptr, void* ctx, size_t bytes, const void* key) {
    if (!ptr) return;
    if (vm->reclaim.direct.load(std::memory_order_acquire)) {
        fn(ptr, ctx);
        return;
    }
    tur_retired* r = (tur_retired*)smem_alloc(sizeof(tur_retired));
    if (!r) {
        // Out of memory for the list: leaking is safe, freeing is not.
        smem_leave(ptr);
        return;
    }
    r->embedded = 0;
    tur_retire_in(vm, r, fn, ptr, ctx, bytes, key);
}

void tur_reclaim_wake(tur_vm* vm) {
    tur_reclaim& rc = vm->reclaim;
    rc.wake.fetch_add(1, std::memory_order_release);
    rc.wake.notify_one();
}

void tur_retire_block(tur_vm* vm, void* block) {
    if (block) tur_retire(vm, free_block, block, nullptr, smem_get_size(block));
}

uint64_t tur_reclaim_pass(tur_vm* vm, bool wait) {
    tur_reclaim& rc = vm->reclaim;
    std::unique_lock<std::mutex> lock(rc.pass_mutex, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return rc.incoming_bytes.load(std::memory_order_relaxed);
    tur_retired* batch = rc.incoming.exchange(nullptr, std::memory_order_acquire);
    if (!batch && !rc.pending && !rc.held) return 0;
    uint64_t batch_bytes = 0;
    if (batch) {
        // The unlinks before these retirements are seen by every thread
        // that comes online from here on; a thread online now shows it.
        barrier_all();
        for (tur_retired* r = batch; r; r = r->next) batch_bytes += r->bytes;
        rc.incoming_bytes.fetch_sub(batch_bytes, std::memory_order_relaxed);
    }
    const uint64_t e = rc.epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (batch) {
        // Oldest first: the pushes came newest first.
        tur_retired* rev = nullptr;
        tur_retired* last = batch;
        while (batch) {
            tur_retired* next = batch->next;
            batch->tag = e;
            batch->next = rev;
            rev = batch;
            batch = next;
        }
        if (rc.pending_tail)
            rc.pending_tail->next = rev;
        else
            rc.pending = rev;
        rc.pending_tail = last;
        rc.pending_bytes += batch_bytes;
    }
    uint64_t low = UINT64_MAX, lagging = 0;
    for (int i = 0; i < TUR_QS_PARTS; i++) {
        uint64_t s = rc.parts[i].state.load(std::memory_order_acquire);
        if (!s) continue;
        if (s < e && i < TUR_THREADS) lagging |= 1ull << i;
        if (s < low) low = s;
    }
#if defined(TUR_QS_CHECK)
    if (rc.pending) watch(rc, e);
#endif
    // The pins of the holds, read after the states: a thread seen offline
    // has set its pins before it went offline.
    const void* pins[TUR_QS_PARTS * TUR_QS_PINS];
    int npins = 0;
    for (int i = 0; i < TUR_QS_PARTS; i++)
        for (const auto& pin : rc.parts[i].pins)
            if (const void* v = pin.load(std::memory_order_acquire)) pins[npins++] = v;
    tur_retired* done = nullptr;
    tur_retired** tail = &done;
    // What holds kept: every participant has passed it, only pins count.
    for (tur_retired** h = &rc.held; *h;) {
        tur_retired* r = *h;
        if (npins && pinned(r, pins, npins)) {
            h = &r->next;
            continue;
        }
        *h = r->next;
        rc.held_bytes -= r->bytes;
        *tail = r;
        tail = &r->next;
    }
    while (rc.pending && rc.pending->tag <= low) {
        tur_retired* r = rc.pending;
        rc.pending = r->next;
        rc.pending_bytes -= r->bytes;
        if (npins && pinned(r, pins, npins)) {
            r->next = rc.held;
            rc.held = r;
            rc.held_bytes += r->bytes;
            continue;
        }
        *tail = r;
        tail = &r->next;
    }
    *tail = nullptr;
    if (!rc.pending) rc.pending_tail = nullptr;
    const uint64_t waiting = rc.pending_bytes + rc.held_bytes + (rc.pending || rc.held ? 1 : 0);
    // Only the pending wait for threads to announce; the held, for holds.
    const bool behind = rc.pending != nullptr;
    rc.passes.fetch_add(1, std::memory_order_relaxed);
    // Freed under the lock: a pass that waited for another finds what that
    // one freed gone.
    uint64_t freed = 0;
    for (tur_retired* r = done; r; r = r->next) freed += r->bytes;
    free_list(done);
    if (freed) rc.freed_bytes.fetch_add(freed, std::memory_order_relaxed);
    lock.unlock();
    if (lagging && behind) ask_laggards(vm, lagging);
    return waiting;
}

void tur_vm_quiescent(tur_vm* vm) {
    tur_qs_part* p = t_tur_qs;
    if (p && p->vm == vm && !is_shared(p)) {
        tur_qs_offline(p);
        if (tur_qs_pause_fn pause = g_tur_qs_pause.load(std::memory_order_relaxed)) pause(vm);
    }
    slog_flush_deferred();
}

#if defined(TUR_QS_CHECK)
void tur_qs_stop(const char* what) {
    stop_here(what);
}

void tur_qs_note_text(const char* text) {
    tur_qs_part* p = t_tur_qs;
    if (!p || !text || p->builtin.load(std::memory_order_relaxed) < 0) return;
    const size_t len = strnlen(text, TEXT_NAME_MAX + 1);
    if (len > TEXT_NAME_MAX) return;
    p->texts[p->texts_num++ % 4] = text_hash(text, len);
}

void tur_qs_check_reader(tur_vm* vm) {
    const tur_qs_part* p = t_tur_qs;
    if (p && p->vm == vm && p->holds) stop_here("container lookup inside a hold");
    if (p && p->vm == vm && p->state.load(std::memory_order_relaxed) != 0) return;
    const tur_reclaim& rc = vm->reclaim;
    if (rc.direct.load(std::memory_order_acquire) || rc.runs.load(std::memory_order_acquire) == 0) return;
    stop_here("container lookup outside a reading section while program code runs");
}
#endif

tur_vm_hold::tur_vm_hold(tur_vm* vm, const tur_container* a, const tur_container* b, const tur_container* c) {
    tur_qs_part* p = t_tur_qs;
    if (!vm || !p || p->vm != vm || is_shared(p)) return;
    part = p;
    first = p->pinned;
    for (const tur_container* k : {a, b, c}) {
        if (!k) continue;
        if (p->pinned + 2 > TUR_QS_PINS) {
            // More than the record can keep: the thread stays online, as
            // before holds (checked builds stop it where it would wait).
            p->holds++;
            return;
        }
        p->pins[p->pinned++].store(k, std::memory_order_relaxed);
        p->pins[p->pinned++].store(k->data, std::memory_order_relaxed);
    }
    p->holds++;
    // After the pins: a pass that sees the thread offline sees them.
    tur_qs_offline(p);
    // The log lines it put off go out first, in their order.
    slog_flush_deferred();
    if (tur_qs_pause_fn pause = g_tur_qs_pause.load(std::memory_order_relaxed)) pause(vm);
}

tur_vm_hold::~tur_vm_hold() {
    if (!part) return;
    for (uint32_t i = first; i < part->pinned; i++) part->pins[i].store(nullptr, std::memory_order_release);
    part->pinned = first;
    part->holds--;
}

tur_qs_slot::tur_qs_slot(tur_vm* vm, uint32_t slot) {
    part = slot < TUR_THREADS ? &vm->reclaim.parts[slot] : nullptr;
    prev = t_tur_qs;
    prev_state = 0;
    if (!part) return;
#if defined(TUR_QS_CHECK)
    vm->reclaim.runs.fetch_add(1, std::memory_order_acq_rel);
#endif
    // A run from a thread that already reads (a host section, another slot,
    // or this slot's own render around its callback): what that reader
    // found is not used across the run, which goes offline at its calls.
    if (prev && !is_shared(prev)) {
        prev_state = prev->state.load(std::memory_order_relaxed);
        if (prev != part) tur_qs_offline(prev);
    }
    t_tur_qs = part;
#if defined(TUR_QS_CHECK)
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0)
        part->clock.store(clock, std::memory_order_relaxed);
#endif
    tur_qs_announce(part);
}

tur_qs_slot::~tur_qs_slot() {
    if (!part) return;
#if defined(TUR_QS_CHECK)
    part->vm->reclaim.runs.fetch_sub(1, std::memory_order_acq_rel);
#endif
    if (prev != part) tur_qs_offline(part);
    t_tur_qs = prev;
    slog_flush_deferred();
    if (!prev || is_shared(prev)) return;
    if (prev_state)
        tur_qs_announce(prev);
    else
        tur_qs_offline(prev);
}

void tur_vm_reading::enter(tur_vm* vm) {
    // Retiring frees at once: no thread reads beside this one.
    if (vm->reclaim.direct.load(std::memory_order_acquire)) return;
    tur_reclaim& rc = vm->reclaim;
    prev = t_tur_qs;
    for (int i = TUR_THREADS; i < TUR_QS_SHARED && !part; i++) {
        uint8_t free_ = 0;
        if (rc.parts[i].taken.compare_exchange_strong(free_, 1, std::memory_order_acquire))
            part = &rc.parts[i];
    }
    if (part) {
        t_tur_qs = part;
        tur_qs_announce(part);
        return;
    }
    // Every record is taken: the section shares the last one, online from
    // the first sharer's start to the last one's end (never a spin).
    part = &rc.parts[TUR_QS_SHARED];
    {
        std::lock_guard<std::mutex> lock(rc.shared_mutex);
        if (rc.shared_readers++ == 0) tur_qs_announce(part);
    }
    t_tur_qs = part;
}

void tur_vm_reading::leave() {
    tur_reclaim& rc = part->vm->reclaim;
    t_tur_qs = prev;
    if (part == &rc.parts[TUR_QS_SHARED]) {
        {
            std::lock_guard<std::mutex> lock(rc.shared_mutex);
            if (--rc.shared_readers == 0) tur_qs_offline(part);
        }
        slog_flush_deferred();
        return;
    }
    tur_qs_offline(part);
    part->taken.store(0, std::memory_order_release);
    slog_flush_deferred();
}

bool tur_qs_poll(tur_vm_thread* t) {
    uint8_t r = t->running.load(std::memory_order_relaxed);
    if (!(r & 1)) return false;
    if (r & TUR_RUN_ANNOUNCE) {
        t->running.fetch_and((uint8_t)~TUR_RUN_ANNOUNCE, std::memory_order_relaxed);
        tur_qs_part* p = t_tur_qs;
        if (p && t_slog_deferred) {
            tur_qs_offline(p);
            slog_flush_deferred();
        }
        if (p) tur_qs_announce(p);
    }
    return true;
}
