// The bridge between a script VM and its synth engine instances: the table
// of 8 song engines, online ones rendered by a slot of the VM's sound
// stream and offline ones rendered on request, the lock that serialises the
// script's edits with rendering, transport, files and time-stamped events.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "base/sthread.h"
#include "script/tur_vm.h"

struct corvid_engine;
struct kestrel_sound;

#define CV_INIT_FLAG_OFFLINE 1
#define CV_INIT_FLAG_ONE_THREAD 2

#define CV_TIME_MAP_SPEED 0
#define CV_TIME_MAP_FRAMECNT 1

// A container handed to the program over the engine's own storage: a
// pattern's cells or a module's link list. When an edit reallocates or
// frees that storage, the view keeps the block as its own, stale (see
// tur_vm_cv_park_views).
enum { TUR_VM_CV_VIEW_CELLS, TUR_VM_CV_VIEW_INPUTS, TUR_VM_CV_VIEW_OUTPUTS };
#define TUR_VM_CV_VIEWS_CELLS (1 << TUR_VM_CV_VIEW_CELLS)
#define TUR_VM_CV_VIEWS_INPUTS (1 << TUR_VM_CV_VIEW_INPUTS)
#define TUR_VM_CV_VIEWS_OUTPUTS (1 << TUR_VM_CV_VIEW_OUTPUTS)
#define TUR_VM_CV_VIEWS_LINKS (TUR_VM_CV_VIEWS_INPUTS | TUR_VM_CV_VIEWS_OUTPUTS)
struct tur_vm_cv_view {
    int32_t container;
    uint32_t serial;  // the container's
    int32_t kind;
    int32_t index;   // pattern or module number
    void* data;      // the storage when the view was made: the container's block
    int32_t dim[2];  // its shape then: tracks and lines, or entries and 0
    void* parked;    // during an edit: the copy the engine works on
};

struct tur_vm_cv_slot {
    tur_vm* vm;  // cleared first when the instance goes
    corvid_engine* engine;
    int32_t sound_slot;  // -1: offline
    int32_t lock_depth;
    // The thread inside cv_lock ... cv_unlock and its depth there (the
    // holder's alone): another thread's cv_unlock is refused.
    std::atomic<uintptr_t> lock_owner;
    int32_t owner_depth;
    int32_t sample_rate;
    uint8_t paused;  // offline: the engine asked for a pause
    int32_t last_frames;
    int32_t last_latency;
    uint32_t last_output_time;
    uint32_t event_time;
    uint8_t event_time_set;
    smutex mutex;  // offline only
    int32_t flags;
    // Views made so far, under views_lock: readers of one instance make
    // them side by side.
    tur_vm_cv_view* views;  // managed array; its size gives the capacity
    int32_t views_num;
    std::mutex views_lock;
    // Calls holding the instance right now, and whether it is on its way
    // out (no new call takes it then); both under the table's lock.
    int32_t users;
    uint8_t removing;
    // A load made outside the caller's cv_lock replaces what every other
    // call reads: it holds the instance alone (loader), and while it waits
    // for that (load_waiting) no new call or lock section starts. Under the
    // table's lock.
    uintptr_t loader;
    int32_t load_waiting;
    // Threads waiting for the instance in tur_vm_cv_use: its removal waits
    // until they have left.
    int32_t waiters;
    // Online: play, stop and the like wait for the audio thread, which a
    // lock section holds up; so while one of them runs (transports) no
    // other thread's lock section starts (entering: on its way in), and
    // they start only when no other thread is inside the lock. Under the
    // table's lock.
    int32_t transports;
    int32_t entering;
    // One-thread instances: the built-in calls on them take turns here, so
    // that a program breaking its promise of one thread can't edit the net
    // from two threads at once. On other online instances the transport
    // calls take turns here, inside the structure lock.
    smutex turns;
    // Other instances: a structural edit (made inside its thread's cv_lock)
    // holds this alone, the calls that read the net or the patterns hold it
    // together. Taken after the instance's lock; only the transport turn
    // and the views' lock are taken inside it.
    std::shared_mutex structure;
};

// The instance behind a slot number, held for the guard's life: its removal
// waits until every call that holds it has ended, so no script thread can
// free it under another. s is null for a bad or free slot, an instance
// being removed, or one the call was refused. Every call on an instance
// holds one; the built-ins of an instance hold it for their whole run, and
// their own uses of the slot get the call's. A use `alone` (a load outside the
// thread's own cv_lock, on an instance that is not one-thread) waits until
// no other call holds the instance and no other thread is inside its lock,
// and keeps both out while it lasts. The waits end, finding no instance,
// when it is removed or the VM ends.
struct tur_vm_cv_use {
    tur_vm_cv_slot* s = nullptr;
    tur_vm* vm;
    int32_t slot;
    tur_vm_cv_use* outer;  // the thread's use before this one
    bool alone = false;
    bool inner = false;  // inside a use of the same slot: counts nothing
    tur_vm_cv_use(int32_t slot, tur_vm* vm, bool alone = false);
    ~tur_vm_cv_use();
    tur_vm_cv_use(const tur_vm_cv_use&) = delete;
    tur_vm_cv_use& operator=(const tur_vm_cv_use&) = delete;
};

// The record of a slot that the calling thread holds through a
// tur_vm_cv_use, or null (a bad or free slot, or one not held).
tur_vm_cv_slot* tur_vm_cv_get(int32_t slot, tur_vm* vm);

// What a built-in does with its instance, beyond holding it: cv_lock and
// cv_unlock; render and transport; calls that read the net, the patterns
// or the engine's fields and queues; structural edits; saves, which take
// their locks themselves (tur_vm_cv_save); loads, which replace or grow the
// net and take the instance's lock themselves. Locks are taken in one
// order: the instance's lock, then the structure lock. So a load inside
// the caller's own lock holds the structure lock alone, and one outside it
// holds the instance alone instead (tur_vm_cv_use): holding the structure
// lock, it would wait for the instance's lock that a reader inside its own
// lock section holds. Offline, render and transport take the instance's
// lock themselves; online, transport reads the patterns and then waits for
// the audio thread, so it holds the structure lock shared once no other
// thread is inside the instance's lock, and keeps new lock sections out
// until it ends (an edit inside one would wait for it while holding up the
// audio thread it waits for).
enum {
    TUR_VM_CV_LOCKING,
    TUR_VM_CV_TRANSPORT,
    TUR_VM_CV_READ,
    TUR_VM_CV_EDIT,
    TUR_VM_CV_SAVE,
    TUR_VM_CV_LOAD
};

// A built-in's hold on the instance named by its first parameter: the use;
// on a one-thread instance its turn, on another the structure lock as the
// kind of call asks. An offline one-thread instance waits for the turn; an
// online one may be inside another thread's cv_lock, which the wait could
// never see end, so there the call finds no instance instead (with a log
// line). cv_lock and cv_unlock of an online one take no turn.
struct tur_vm_cv_call {
    tur_vm_cv_use use;
    bool turn = false;
    bool transport = false;
    int held = 0;  // 1 structure shared, 2 alone
    tur_vm_cv_call(int32_t slot, tur_vm* vm, int kind);
    ~tur_vm_cv_call();
    tur_vm_cv_call(const tur_vm_cv_call&) = delete;
    tur_vm_cv_call& operator=(const tur_vm_cv_call&) = delete;
};

// Installs the synth's retire hook (at every VM's start; once is enough).
void tur_vm_cv_install_hooks();
int32_t tur_vm_cv_new(int32_t sample_rate, int32_t flags, tur_vm* vm);
// tur_vm_cv_remove is declared in tur_vm.h: it refuses (-1, with a log line)
// while another thread is inside the instance's lock, or while another
// thread's call still holds the instance after a wait.

// Edits of the net and the pattern list are allowed only inside
// cv_lock ... cv_unlock (or in one-thread mode); otherwise prints why and
// gives 0. `name` is the refusing operation.
int tur_vm_cv_edit_allowed(tur_vm_cv_slot* s, const char* name);

// One structural edit: allowed as by tur_vm_cv_edit_allowed (a null slot is
// refused quietly). An online one-thread instance needs no cv_lock, yet the
// mixer renders it on the audio thread: the edit keeps the mixer out itself
// while it lasts. The views of the storage it may replace (views, the
// TUR_VM_CV_VIEWS_* kinds, of pattern or module `index` or of all) are
// parked for it.
struct tur_vm_cv_edit {
    tur_vm_cv_slot* s;
    bool ok;
    bool locked;
    tur_vm_cv_edit(tur_vm_cv_slot* slot, const char* name, int views, int32_t index = -1);
    ~tur_vm_cv_edit();
    tur_vm_cv_edit(const tur_vm_cv_edit&) = delete;
    tur_vm_cv_edit& operator=(const tur_vm_cv_edit&) = delete;
    explicit operator bool() const { return ok; }
};

// A new container over a pattern's cells (TUR_VM_CV_VIEW_CELLS) or a
// module's input or output link list; its number, or -1.
int32_t tur_vm_cv_new_view(tur_vm_cv_slot* s, int32_t kind, int32_t index, tur_vm* vm);
// Before an edit or load that may reallocate or free storage that views of
// the given kinds (TUR_VM_CV_VIEWS_*) show, of one pattern or module or
// (index -1) of all: the engine works on a copy of each such block
// meanwhile. Called with the render kept out.
void tur_vm_cv_park_views(tur_vm_cv_slot* s, int kinds, int32_t index = -1);
// After it: a block whose copy the engine still uses takes back what the
// edit wrote and is the engine's again; otherwise its first view keeps it
// as its own, stale (other views of it become empty). With `all`, every
// view goes so (the instance is removed, or its song is about to be
// replaced by a project). Called with the render kept out.
void tur_vm_cv_check_views(tur_vm_cv_slot* s, int all = 0);

// cv_lock and cv_unlock: -1 for a bad slot, an unlock by a thread that does
// not hold the lock, or a lock whose instance was removed while it waited.
int32_t tur_vm_cv_lock(int32_t slot, int unlock, tur_vm* vm);
// Renders one block offline; 0 failure, 1 sound, 2 silence.
int32_t tur_vm_cv_render(int32_t slot, int32_t out_type, void* out, int32_t frames, int32_t latency,
                         uint32_t out_time, int32_t in_type, const void* in, int32_t in_channels, tur_vm* vm);
int32_t tur_vm_cv_load(int32_t slot, uint32_t file, tur_vm* vm);
// A save is a reader of the net, but the modules write their save data
// first: it holds the structure lock alone. What the render changes it
// copies inside a lock section of its own that ends before the writing, so
// the audio thread is held up for the copy alone.
int32_t tur_vm_cv_save(int32_t slot, uint32_t file, tur_vm* vm);
int32_t tur_vm_cv_play(int32_t slot, int32_t line, int set_line, tur_vm* vm);
int32_t tur_vm_cv_stop(int32_t slot, tur_vm* vm);
int32_t tur_vm_cv_rewind(int32_t slot, int32_t line, tur_vm* vm);
// Host codes 2, 3, 4 sent straight to the engine's callback.
int32_t tur_vm_cv_host(int32_t slot, int code, tur_vm* vm);
int32_t tur_vm_cv_volume(int32_t slot, int32_t volume, tur_vm* vm);
int32_t tur_vm_cv_set_event_t(int32_t slot, int set, uint32_t time, tur_vm* vm);
int32_t tur_vm_cv_send_event(int32_t slot, int32_t track, int32_t note, int32_t vel, int32_t mod, int32_t ctl,
                             int32_t ctl_val, tur_vm* vm);
// The time stamp of the next event of an instance.
uint32_t tur_vm_cv_event_time(tur_vm_cv_slot* s);
// Selector 0/1 signal level, 2 line in 1/32 lines.
int32_t tur_vm_cv_current_line(int32_t slot, int selector, tur_vm* vm);
int32_t tur_vm_cv_get_time_map(int32_t slot, int32_t start_line, int32_t lines, void* dest,
                               uint64_t dest_bytes, int32_t flags, tur_vm* vm);

int tur_vm_cv_engine_callback(int code, void* user, corvid_engine* engine);
int32_t tur_vm_cv_render_callback(kestrel_sound* sound, int slot);
