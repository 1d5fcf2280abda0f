// Deferred freeing of the memory that program threads share (container
// records, their blocks and extension records, synth storage behind views):
// a change publishes its new record at once and retires the old memory,
// which is freed only once every thread that may still hold a pointer to it
// has passed a quiescent state (quiescent-state-based reclamation).
//
// Each thread that runs program code or reads containers is a participant
// with one state word: 0 while offline (it holds no pointer into container
// memory), else the epoch it last announced. The interpreter is online while
// it runs, goes offline on entry to every built-in call and comes online
// again on the call's first container lookup (tur_vm_get_container) or on
// return; it announces at built-in returns and, when the reclaimer asks,
// at taken jumps. Host threads that read containers (the frame upload, the
// drawing of the script window) do so inside a tur_vm_reading section.
//
// A built-in that waits (a pipe, a dialog, a sleep) or computes for long
// does it inside a tur_vm_hold: offline, so that it holds back nothing that
// other threads retire, but for the records and blocks of the containers it
// names (pinned), which stay until the hold ends. Every blocking primitive
// of the engine passes swait_check, where sanitizer and debug builds stop a
// thread that would wait online.
//
// A reclaim pass takes the retired list, makes every thread's earlier
// stores visible (membarrier, so readers need no fence), advances the epoch
// and frees what every online participant has passed and no hold pins.
// Passes run on a small thread of the VM every 10 ms while anything is
// retired, and on a thread that has just retired a lot. Retiring never
// waits and never frees, so the audio thread may retire. The same thread
// gives back the pages of containers' room that stayed unused.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include <time.h>

#if defined(__SANITIZE_THREAD__)
#define TUR_QS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TUR_QS_TSAN 1
#endif
#endif

// Sanitizer and debug builds check that every container lookup comes from
// a thread that holds what it finds: an online participant, or a host
// thread inside a tur_vm_reading section (or none runs program code beside
// it: the VM's start and end); that no lookup happens inside a hold; and
// that no participant waits online.
#if !defined(NDEBUG) || defined(TUR_QS_TSAN) || defined(__SANITIZE_ADDRESS__)
#define TUR_QS_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TUR_QS_CHECK 1
#endif
#endif
struct tur_vm;
struct tur_vm_thread;
struct tur_container;

// Participants: one per thread slot, the host readers' records, and one
// record that host readers share when all of theirs are taken.
#define TUR_QS_HOSTS 8
#define TUR_QS_SHARED (32 + TUR_QS_HOSTS)
#define TUR_QS_PARTS (TUR_QS_SHARED + 1)
// Pointers a participant's holds keep (two per container).
#define TUR_QS_PINS 8

struct tur_qs_part {
    std::atomic<uint64_t> state;  // 0 offline, else the epoch announced
    const std::atomic<uint64_t>* epoch;
    tur_vm* vm;
    std::atomic<uint8_t> taken;  // host readers: claimed by a section
    // Records and blocks the thread's holds keep while it is offline.
    std::atomic<const void*> pins[TUR_QS_PINS];
    uint32_t pinned;  // pins in use; the owning thread's own
    uint32_t holds;   // holds open on the owning thread
    uint8_t shared;   // the host readers' shared record
#if defined(TUR_QS_CHECK)
    // The built-in the thread is in (-1 none), and the thread's clock of
    // its processor time: a thread that works online for long inside one
    // built-in while memory waits on it is reported by name, and so is one
    // that works long in a built-in not marked as long work.
    std::atomic<int32_t> builtin;
    std::atomic<uint32_t> call;  // changes at every entry and return
    std::atomic<clockid_t> clock;
    uint64_t watch_state;  // the passes' own: what they saw, and since when
    int32_t watch_builtin;
    int64_t watch_since_ns;
    uint64_t watch_reports;
    uint32_t call_seen;  // the reclaimer thread's own: the call, since when
    uint8_t call_watched;
    int64_t call_since_ns;
    uint64_t call_reports;
    // Texts the call took from the program (their hashes), which the file
    // layer must not be handed as names by a built-in not marked as taking one.
    uint64_t texts[4];
    uint32_t texts_num;  // the owning thread's own
#endif
};

typedef void (*tur_retire_fn)(void* ptr, void* ctx);

struct tur_retired {
    tur_retired* next;
    uint64_t tag;  // the epoch its pass advanced to
    tur_retire_fn fn;
    void* ptr;
    void* ctx;
    const void* key;  // the block it frees with ptr, which a hold may pin
    size_t bytes;
    uint8_t embedded;  // part of what fn frees (a container record's own)
};

struct tur_reclaim {
    std::atomic<uint64_t> epoch;
    tur_qs_part parts[TUR_QS_PARTS];
    std::atomic<tur_retired*> incoming;  // lock-free pushes
    std::atomic<uint64_t> incoming_bytes;
    // Under pass_mutex: what passes took, oldest first, and what holds kept
    // once every participant had passed it.
    std::mutex pass_mutex;
    tur_retired* pending;
    tur_retired* pending_tail;
    uint64_t pending_bytes;
    tur_retired* held;
    uint64_t held_bytes;
    // Host readers sharing the last record (under its mutex).
    std::mutex shared_mutex;
    uint32_t shared_readers;
    // Counters for tests and benchmarks.
    std::atomic<uint64_t> freed_bytes;
    std::atomic<uint64_t> passes;
    std::thread* thread;
    // Run by the thread between passes while containers' room waits to be
    // given back (tur_vm_room_pass); false once none waits.
    bool (*room_pass)(tur_vm* vm);
    std::atomic<uint32_t> wake;
    std::atomic<uint8_t> stop;
    // Set once the VM's threads have stopped: retiring frees at once.
    std::atomic<uint8_t> direct;
    // The reclaimer's naps between looks at the calls (checked builds).
    std::mutex nap_mutex;
    std::condition_variable nap;
    // Runs of program code going on (threads, callbacks): a lookup outside
    // a participant is checked against it (TUR_QS_CHECK).
    std::atomic<uint32_t> runs;
};

// Set up and tear down a VM's reclamation. At the end everything retired is
// freed, unless threads were left in their calls (then it is left to them).
void tur_reclaim_init(tur_vm* vm);
void tur_reclaim_start_thread(tur_vm* vm);
// Ends the reclaimer thread: from then on a removal frees at once (no
// thread reads any more) and the rest waits for deinit.
void tur_reclaim_stop(tur_vm* vm);
void tur_reclaim_deinit(tur_vm* vm, bool left);

// Retires memory: fn(ptr, ctx) runs once no participant can still use it
// and no hold pins ptr or key. bytes counts towards the amount that makes a
// retiring thread run a pass itself. Never waits; safe on the audio thread.
void tur_retire(tur_vm* vm, tur_retire_fn fn, void* ptr, void* ctx, size_t bytes, const void* key = nullptr);
// The same with a list entry that is part of the memory retired, so that
// retiring allocates nothing (container records carry one).
void tur_retire_in(tur_vm* vm, tur_retired* entry, tur_retire_fn fn, void* ptr, void* ctx, size_t bytes,
                   const void* key);
// A managed block (smem_free).
void tur_retire_block(tur_vm* vm, void* block);
// Wakes the reclaimer thread: it has work besides what is retired (room
// to give back). Never waits.
void tur_reclaim_wake(tur_vm* vm);
// One reclaim pass; wait: take the pass lock even when another pass holds
// it. Gives the bytes still waiting.
uint64_t tur_reclaim_pass(tur_vm* vm, bool wait);

// The calling thread's participant (null on threads that are none).
extern thread_local tur_qs_part* t_tur_qs;

#if defined(TUR_QS_CHECK)
// Logs the lookup and aborts when the calling thread may not hold it.
void tur_qs_check_reader(tur_vm* vm);
// Logs the line with the calling thread's stack and aborts.
[[noreturn]] void tur_qs_stop(const char* what);
// Processor time a thread may spend online inside one built-in while
// retired memory waits on it, or in one call of a built-in not marked as
// long work, before a checked build stops the program (1 s; tests that
// show the stop may shorten it).
extern std::atomic<int64_t> g_tur_qs_watch_ns;
// The built-in the calling thread's participant is in, for the
// dispatcher: gives the one it was in before (calls nest).
inline int32_t tur_qs_enter_builtin(tur_qs_part* p, int32_t num) {
    if (!p) return -1;
    p->texts_num = 0;
    const int32_t was = p->builtin.exchange(num, std::memory_order_relaxed);
    p->call.store(p->call.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return was;
}
inline void tur_qs_leave_builtin(tur_qs_part* p, int32_t was) {
    if (!p) return;
    p->builtin.store(was, std::memory_order_relaxed);
    p->call.store(p->call.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
// What the built-in table's marks allow (a name, a wait, long work in one
// call) is checked where it happens. A built-in that does it without the
// mark is stopped only while the marks are checked strictly (the table's
// tests, or KESTREL_STRICT_MARKS=1 at the VM's start); otherwise the
// missing mark is logged once per built-in and kind, and the program goes
// on: a table found incomplete is the engine's fault, not the program's.
enum { TUR_MARK_NAME = 0, TUR_MARK_WAITS = 1, TUR_MARK_LONG = 2 };
extern std::atomic<bool> g_tur_qs_strict_marks;
// A built-in that lacks the mark `kind` for what it does (line: what).
void tur_qs_missing_mark(int32_t builtin, int kind, const char* line);
// A text the calling thread's built-in took from the program.
void tur_qs_note_text(const char* text);
// The file layer's check of each name it is handed (sfs_set_name_hook).
void tur_qs_name_check(const char* name);
#endif

// Set once at the first VM's start when membarrier is not to be had: readers
// then order their coming online with a fence of their own.
extern std::atomic<bool> g_tur_qs_fence;

// Called, when set, on a thread of the VM that has just gone offline for a
// hold or at a quiescent point: tests stop a built-in there while another
// thread removes or replaces the containers it works on. The engine sets
// none.
typedef void (*tur_qs_pause_fn)(tur_vm* vm);
extern std::atomic<tur_qs_pause_fn> g_tur_qs_pause;

// Online, or a quiescent state announced: the thread holds no pointer it
// found before this point.
inline void tur_qs_announce(tur_qs_part* p) {
    const uint64_t e = p->epoch->load(std::memory_order_acquire);
#if defined(TUR_QS_TSAN)
    p->state.store(e, std::memory_order_seq_cst);
#else
    p->state.store(e, std::memory_order_release);
    if (g_tur_qs_fence.load(std::memory_order_relaxed)) std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}
inline void tur_qs_offline(tur_qs_part* p) {
    p->state.store(0, std::memory_order_release);
}
// Comes online on the first container lookup after going offline (the
// thread's own participant, whichever VM the lookup is in).
inline void tur_qs_lookup() {
    tur_qs_part* p = t_tur_qs;
    if (__builtin_expect(p && p->state.load(std::memory_order_relaxed) == 0, 0)) tur_qs_announce(p);
}

// A built-in's wait or long computation. Until the hold ends the thread is
// offline: it holds back nothing that other threads retire, except the
// records and blocks of the containers given, which stay as they were
// found. Inside, only those are used; anything else, and those too once
// the hold has ended, is looked up again (a lookup inside a hold is a fault
// that checked builds report). Holds nest.
struct tur_vm_hold {
    tur_qs_part* part = nullptr;
    uint32_t first = 0;
    explicit tur_vm_hold(tur_vm* vm, const tur_container* a = nullptr, const tur_container* b = nullptr,
                         const tur_container* c = nullptr);
    ~tur_vm_hold();
    tur_vm_hold(const tur_vm_hold&) = delete;
    tur_vm_hold& operator=(const tur_vm_hold&) = delete;
};

// The calling thread holds no container pointer from here until its next
// lookup (a built-in that has copied what it needs).
void tur_vm_quiescent(tur_vm* vm);

// Lookups whose findings are copied out before the scope ends (an engine
// object's stub, say): the thread is left as it was, offline if it was, so
// a wait that follows holds nothing for them.
struct tur_vm_peek {
    tur_qs_part* part = nullptr;
    explicit tur_vm_peek(tur_vm* vm) {
        tur_qs_part* p = t_tur_qs;
        if (vm && p && p->vm == vm && !p->shared && p->state.load(std::memory_order_relaxed) == 0) part = p;
    }
    ~tur_vm_peek() {
        if (part) tur_qs_offline(part);
    }
    tur_vm_peek(const tur_vm_peek&) = delete;
    tur_vm_peek& operator=(const tur_vm_peek&) = delete;
};

// The participant of a thread slot while the interpreter runs it on this
// thread: online from the start, offline at the end; the thread's previous
// participant (a host reader that runs a callback) is restored.
struct tur_qs_slot {
    tur_qs_part* part;
    tur_qs_part* prev;
    uint64_t prev_state;
    tur_qs_slot(tur_vm* vm, uint32_t slot);
    ~tur_qs_slot();
    tur_qs_slot(const tur_qs_slot&) = delete;
    tur_qs_slot& operator=(const tur_qs_slot&) = delete;
};

// A host thread's reading of containers: the memory it finds stays until
// the section ends. Sections nest (the inner one is a no-op); the thread's
// participant before the section (another VM's) is restored at its end.
struct tur_vm_reading {
    tur_qs_part* part = nullptr;
    tur_qs_part* prev = nullptr;
    explicit tur_vm_reading(tur_vm* vm) {
        // A program thread of the VM, or a section already open: nothing to do.
        if (vm && !(t_tur_qs && t_tur_qs->vm == vm)) enter(vm);
    }
    ~tur_vm_reading() {
        if (part) leave();
    }
    tur_vm_reading(const tur_vm_reading&) = delete;
    tur_vm_reading& operator=(const tur_vm_reading&) = delete;

private:
    void enter(tur_vm* vm);
    void leave();
};

// The slow path of the interpreter's poll of its running flag: false when
// the thread must stop; else it announces (the reclaimer asked for it).
bool tur_qs_poll(tur_vm_thread* t);
#define TUR_RUN_ANNOUNCE 2  // running flag bit: announce at the next poll
