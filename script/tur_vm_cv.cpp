// The VM's synth engine instances: creation and removal, the host callback
// through which a song engine locks and pauses whoever renders it, the
// sound-slot callback that renders an online instance on the audio thread,
// offline rendering, transport, files, song information and events.
//
// Online instances are rendered by the mixer while it holds the stream's
// slot mutex; cv_lock takes that same mutex, so an edit never overlaps a
// render. Offline instances are rendered by cv_render under the instance's
// own mutex. In both cases only one thread renders an engine at a time:
// play and stop render one frame themselves only when no sound slot renders
// the engine (host code 8) or in one-thread mode, and then hold the lock
// that keeps the other renderer out.
#include "script/tur_vm_cv.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "platform/sound/sound.h"
#include "script/tur_container.h"
#include "script/tur_vm_sound.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/psynth.h"

static bool one_thread(const tur_vm_cv_slot* s) {
    return (s->flags & CV_INIT_FLAG_ONE_THREAD) != 0;
}

// The table's lock: the slots' records come and go under it, and it
// guards their use counts, removal marks, lock owners and the waits for
// loads and transport calls. g_released is told whenever one of those may
// let a waiting thread go on.
static std::mutex g_table;
static std::condition_variable g_released;
// The thread's innermost use.
static thread_local tur_vm_cv_use* t_uses = nullptr;
// Lock sections the thread is inside (of any instance): a run that ends
// with none has nothing to release.
static thread_local int32_t t_sections = 0;

static uintptr_t this_thread() {
    return (uintptr_t)pthread_self();
}

// One-thread offline instances take no lock at cv_lock: there is no lock
// owner to track then.
static bool without_lock(const tur_vm_cv_slot* s) {
    return one_thread(s) && s->sound_slot < 0;
}

// Whether the thread holds the instance already (a call inside a call).
static bool holds(const tur_vm_cv_slot* s) {
    for (tur_vm_cv_use* u = t_uses; u; u = u->outer)
        if (u->s == s) return true;
    return false;
}

// Whether a new use by this thread must wait for a load; under the table's
// lock. A thread that holds the instance or is inside its lock passes while
// the load waits: the load waits for it.
static bool load_holds_out(const tur_vm_cv_slot* r, uintptr_t me) {
    if (r->loader) return r->loader != me;
    return r->load_waiting > 0 && r->lock_owner.load(std::memory_order_relaxed) != me && !holds(r);
}

// How long a waiting use sleeps before it looks at the VM's end again.
static const auto USE_STEP = std::chrono::milliseconds(50);

tur_vm_cv_use::tur_vm_cv_use(int32_t n, tur_vm* v, bool load) : vm(v), slot(n), outer(t_uses) {
    // A use inside a call on the same slot gets what the call got: an
    // instance the call was refused (being removed, another thread's turn)
    // stays refused for the whole call.
    for (tur_vm_cv_use* u = t_uses; u; u = u->outer)
        if (u->vm == v && u->slot == n) {
            s = u->s;
            inner = true;
            t_uses = this;
            return;
        }
    if (v && (uint32_t)n < TUR_SYNTH_SLOTS) {
        const uintptr_t me = this_thread();
        std::unique_lock<std::mutex> lock(g_table);
        tur_vm_cv_slot* r = v->synth[n];
        if (r) {
            // Inside its own lock section the thread keeps the others out by
            // that lock and the structure lock; a one-thread instance takes
            // turns instead.
            bool wait_alone = load && !one_thread(r) && r->loader != me &&
                              r->lock_owner.load(std::memory_order_relaxed) != me;
            if (wait_alone) r->load_waiting++;
            // A waiting thread is counted: the record is not freed under it.
            r->waiters++;
            for (;;) {
                if (r->removing) break;
                if (wait_alone ? !r->loader && !r->lock_owner.load(std::memory_order_relaxed) && r->users == 0
                               : !load_holds_out(r, me)) {
                    r->users++;
                    s = r;
                    if (wait_alone) {
                        r->loader = me;
                        alone = true;
                    }
                    break;
                }
                if (!v->ready.load()) break;
                g_released.wait_for(lock, USE_STEP);
            }
            r->waiters--;
            if (wait_alone) r->load_waiting--;
            if (wait_alone || !s) g_released.notify_all();
        }
    }
    t_uses = this;
}

tur_vm_cv_use::~tur_vm_cv_use() {
    t_uses = outer;
    if (!s || inner) return;
    std::lock_guard<std::mutex> lock(g_table);
    s->users--;
    if (alone) s->loader = 0;
    g_released.notify_all();
}

tur_vm_cv_slot* tur_vm_cv_get(int32_t slot, tur_vm* vm) {
    for (tur_vm_cv_use* u = t_uses; u; u = u->outer)
        if (u->s && u->vm == vm && u->slot == slot) return u->s;
    return nullptr;
}

// The call gives up its use: it finds no instance.
static void drop(tur_vm_cv_use& use) {
    std::lock_guard<std::mutex> lock(g_table);
    use.s->users--;
    use.s = nullptr;
    g_released.notify_all();
}

// Lock sections are short (they hold up the mixer); one that lasts longer
// is not waited for (its thread may be waiting for this one).
static const auto TRANSPORT_WAIT = std::chrono::seconds(1);

// Waits until no other thread is inside or on its way into the instance's
// lock, and counts an online transport call in; false when the instance
// goes or the VM ends meanwhile. The thread's own lock section is its own
// business: the audio thread waits for it as long as it lasts. After
// TRANSPORT_WAIT the call goes on anyway: it then holds up an edit in that
// section until the audio thread takes its command or its own wait ends.
static bool transport_begin(tur_vm_cv_slot* s, tur_vm* vm) {
    const uintptr_t me = this_thread();
    const auto until = std::chrono::steady_clock::now() + TRANSPORT_WAIT;
    std::unique_lock<std::mutex> lock(g_table);
    for (;;) {
        uintptr_t owner = s->lock_owner.load(std::memory_order_relaxed);
        if (s->removing) return false;
        if ((!owner || owner == me) && (!s->entering || owner == me)) break;
        if (!vm->ready.load()) return false;
        if (std::chrono::steady_clock::now() >= until) break;
        g_released.wait_for(lock, USE_STEP);
    }
    s->transports++;
    return true;
}

tur_vm_cv_call::tur_vm_cv_call(int32_t slot, tur_vm* vm, int kind) : use(slot, vm, kind == TUR_VM_CV_LOAD) {
    tur_vm_cv_slot* s = use.s;
    if (!s) return;
    if (!one_thread(s)) {
        if (kind == TUR_VM_CV_TRANSPORT && s->sound_slot >= 0 && !transport_begin(s, vm)) {
            drop(use);
            return;
        }
        transport = kind == TUR_VM_CV_TRANSPORT && s->sound_slot >= 0;
        if (kind == TUR_VM_CV_READ || transport) {
            s->structure.lock_shared();
            held = 1;
            // A stop renders a frame on the caller's thread (with the mixer
            // kept off the slot): two of them would render it together.
            if (transport) {
                smutex_lock(&s->turns);
                turn = true;
            }
        } else if (kind == TUR_VM_CV_EDIT || (kind == TUR_VM_CV_LOAD && !use.alone)) {
            s->structure.lock();
            held = 2;
        }
        return;
    }
    bool online = s->sound_slot >= 0;
    if (online && kind == TUR_VM_CV_LOCKING) return;
    if (!online) {
        smutex_lock(&s->turns);
        turn = true;
        return;
    }
    if (smutex_trylock(&s->turns) == 0) {
        turn = true;
        return;
    }
    tur_vm_logf(vm, "cv: instance %d was made for one thread and another thread is using it\n", (int)slot);
    drop(use);
}

tur_vm_cv_call::~tur_vm_cv_call() {
    if (turn) smutex_unlock(&use.s->turns);
    if (held == 1) use.s->structure.unlock_shared();
    if (held == 2) use.s->structure.unlock();
    if (transport) {
        std::lock_guard<std::mutex> lock(g_table);
        use.s->transports--;
        g_released.notify_all();
    }
}

// How many of the instance's uses are the calling thread's own.
static int32_t own_uses(const tur_vm_cv_slot* s) {
    int32_t k = 0;
    for (tur_vm_cv_use* u = t_uses; u; u = u->outer) k += u->s == s && !u->inner;
    return k;
}

static void free_engine(corvid_engine* e) {
    if (!e) return;
    e->~corvid_engine();
    smem_free(e);
}

// Storage the engine replaces may still be read by program threads (views,
// saves): it is retired with the VM's containers.
static bool retire_storage(void* block, corvid_engine* e) {
    if (e->host_callback != tur_vm_cv_engine_callback) return false;
    tur_vm_cv_slot* s = (tur_vm_cv_slot*)e->host_user;
    tur_vm* vm = s ? s->vm : nullptr;
    if (!vm) return false;
    tur_retire_block(vm, block);
    return true;
}

static const corvid_retire_hook k_retire_hook = {retire_storage};

void tur_vm_cv_install_hooks() {
    corvid_set_retire_hook(&k_retire_hook);
}

int tur_vm_cv_engine_callback(int code, void* user, corvid_engine* engine) {
    (void)engine;
    tur_vm_cv_slot* s = (tur_vm_cv_slot*)user;
    // corvid_init calls codes 0 and 1 before the record is filled in.
    if (!s || !s->vm || !s->engine) return 0;
    bool online = s->sound_slot >= 0;
    // Only an online instance holds the stream: another thread may start
    // or end it meanwhile.
    kestrel_sound* snd = online ? s->vm->sound : nullptr;
    bool lockless = one_thread(s);
    switch (code) {
        // The depth changes only while the lock is held.
        case CORVID_HOST_LOCK:
            if (online)
                kestrel_sound_lock(snd);
            else if (!lockless)
                smutex_lock(&s->mutex);
            s->lock_depth++;
            return 0;
        case CORVID_HOST_UNLOCK:
            s->lock_depth--;
            if (online)
                kestrel_sound_unlock(snd);
            else if (!lockless)
                smutex_unlock(&s->mutex);
            return 0;
        case CORVID_HOST_PAUSE:
            if (online) {
                kestrel_sound_stop_slot(snd, s->sound_slot);
            } else if (!s->paused) {
                if (!lockless) smutex_lock(&s->mutex);
                s->paused = 1;
                if (!lockless) smutex_unlock(&s->mutex);
            }
            return 0;
        case CORVID_HOST_RESUME:
            if (online) {
                kestrel_sound_play_slot(snd, s->sound_slot);
            } else if (s->paused) {
                if (!lockless) smutex_lock(&s->mutex);
                s->paused = 0;
                if (!lockless) smutex_unlock(&s->mutex);
            }
            return 0;
        case CORVID_HOST_SYNC_RESUME:
            if (online) kestrel_sound_set_slot_sync(snd, s->sound_slot, 1);
            return 0;
        case CORVID_HOST_SYNC_START:
            if (online) kestrel_sound_set_sync_start(snd, s->sound_slot, s->engine->sync_mark.load());
            return 0;
        case CORVID_HOST_INPUT_ON:
        case CORVID_HOST_INPUT_OFF:
            if (online) kestrel_sound_input_request(snd, code == CORVID_HOST_INPUT_ON ? 1 : -1);
            return 0;
        case CORVID_HOST_IS_STOPPED:
            // An offline instance is rendered only when the script asks, so
            // nobody would take a play or stop event while the caller waits:
            // the engine carries transport changes out at once.
            if (online) return kestrel_sound_slot_stopped(snd, s->sound_slot);
            return 1;
        default:
            return 0;
    }
}

int32_t tur_vm_cv_render_callback(kestrel_sound* sound, int slot) {
    if (!sound || (uint32_t)slot >= KESTREL_SOUND_SLOTS) return 0;
    kestrel_sound_slot* ss = &sound->slots[slot];
    corvid_engine* e = (corvid_engine*)__atomic_load_n(&ss->user_data, __ATOMIC_ACQUIRE);
    if (!e || !e->ready.load()) return 0;
    corvid_render_request rq{};
    rq.out_type = sound->mode == KESTREL_SOUND_MODE_FLOAT32 ? 2 : 1;
    rq.out_buffer = ss->out;
    rq.frames = ss->frames;
    rq.out_channels = sound->channels;
    rq.in_latency = sound->out_buffer_frames;
    rq.out_latency = sound->out_latency;
    rq.out_time = ss->out_time;
    int r = corvid_render(&rq, e);
    if (r == 0) return 0;
    return (rq.silent & 1) ? 2 : r;
}

static void new_error(int code) {
    slog_printf("tur_vm_cv_new() error %d\n", code);
}

// A free slot number, or -1; call with the table's lock held.
static int32_t free_slot(tur_vm* vm) {
    for (int32_t i = 0; i < TUR_SYNTH_SLOTS; i++)
        if (!vm->synth[i]) return i;
    return -1;
}

// A zeroed slot record with its locks made, and its end.
static tur_vm_cv_slot* slot_alloc() {
    tur_vm_cv_slot* s = (tur_vm_cv_slot*)smem_alloc(sizeof(tur_vm_cv_slot));
    if (!s) return nullptr;
    memset((void*)s, 0, sizeof(*s));
    new (&s->structure) std::shared_mutex();
    new (&s->views_lock) std::mutex();
    s->sound_slot = -1;
    return s;
}

static void slot_free(tur_vm_cv_slot* s) {
    s->views_lock.~mutex();
    s->structure.~shared_mutex();
    smem_free(s);
}

int32_t tur_vm_cv_new(int32_t sample_rate, int32_t flags, tur_vm* vm) {
    if (!vm) return -1;
    {
        std::lock_guard<std::mutex> lock(g_table);
        if (free_slot(vm) < 0) {
            new_error(1);
            return -1;
        }
    }
    tur_vm_cv_slot* s = slot_alloc();
    if (!s) {
        new_error(2);
        return -1;
    }
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    if (!e) {
        new_error(3);
        slot_free(s);
        return -1;
    }
    bool offline = (flags & CV_INIT_FLAG_OFFLINE) != 0;
    if (offline) {
        smutex_init(&s->mutex, 0);
        // A rate of 0 would divide by zero in the engine: take the device's.
        if (sample_rate <= 0) sample_rate = tur_vm_audio_sample_rate(1, vm);
    } else {
        if (tur_vm_sound_acquire(vm) != 0) {
            new_error(4);
            smem_free(e);
            slot_free(s);
            return -1;
        }
        sample_rate = kestrel_sound_get_rate(vm->sound);
    }
    smutex_init(&s->turns, 0);
    s->flags = flags;
    s->sample_rate = sample_rate;
    uint32_t eflags = CORVID_FLAG_NO_MIDI | CORVID_FLAG_BIG_EVENT_RING;
    if (flags & CV_INIT_FLAG_ONE_THREAD) eflags |= CORVID_FLAG_OFFLINE;
    corvid_init(eflags, sample_rate, nullptr, offline ? nullptr : vm->sound, tur_vm_cv_engine_callback, s, e);
    if (!offline) {
        int ss = kestrel_sound_take_slot(vm->sound, tur_vm_cv_render_callback, e);
        if (ss < 0) {
            new_error(5);
            tur_vm_sound_release(vm);
            corvid_close(e);
            free_engine(e);
            smutex_destroy(&s->turns);
            slot_free(s);
            return -1;
        }
        s->sound_slot = ss;
    }
    s->vm = vm;
    s->engine = e;
    int32_t slot;
    {
        // Another thread may have taken the last free slot meanwhile.
        std::lock_guard<std::mutex> lock(g_table);
        slot = free_slot(vm);
        if (slot >= 0) vm->synth[slot] = s;
    }
    if (slot < 0) {
        new_error(1);
        s->vm = nullptr;
        if (!offline) {
            kestrel_sound_lock(vm->sound);
            kestrel_sound_remove_slot_callback(vm->sound, s->sound_slot);
            kestrel_sound_unlock(vm->sound);
            tur_vm_sound_release(vm);
        }
        corvid_close(e);
        free_engine(e);
        if (offline) smutex_destroy(&s->mutex);
        smutex_destroy(&s->turns);
        slot_free(s);
        return -1;
    }
    if (!offline) kestrel_sound_play_slot(vm->sound, s->sound_slot);
    return slot;
}

// How long a removal waits for other threads' calls on the instance.
static const auto REMOVE_WAIT = std::chrono::seconds(3);

int32_t tur_vm_cv_remove(int32_t slot, tur_vm* vm) {
    if (!vm || (uint32_t)slot >= TUR_SYNTH_SLOTS) return -1;
    // At the VM's end every thread has stopped (or was given up on): the
    // instance goes whatever they left.
    const bool ending = !vm->ready.load();
    const uintptr_t me = this_thread();
    tur_vm_cv_slot* s;
    int32_t own_depth = 0;
    {
        std::unique_lock<std::mutex> lock(g_table);
        s = vm->synth[slot];
        if (!s || s->removing) return -1;
        uintptr_t owner = s->lock_owner.load(std::memory_order_relaxed);
        if (owner && owner != me && !ending) {
            lock.unlock();
            // Its lock is that thread's to release; freeing the instance
            // would pull the engine (and an offline instance's mutex) from
            // under it.
            tur_vm_logf(vm, "cv_remove() error: instance %d is locked by another thread\n", (int)slot);
            return -1;
        }
        // From here no new call takes the instance and no thread enters its lock.
        s->removing = 1;
        if (owner == me) {
            own_depth = s->owner_depth;
            s->owner_depth = 0;
            s->lock_owner.store(0, std::memory_order_relaxed);
            t_sections -= own_depth;
        }
    }
    // The caller's own lock sections end here; threads waiting in cv_lock
    // then get the lock, see the mark and give up.
    corvid_engine* e = s->engine;
    for (int32_t d = own_depth; d > 0; d--) tur_vm_cv_engine_callback(CORVID_HOST_UNLOCK, s, e);
    {
        std::unique_lock<std::mutex> lock(g_table);
        int32_t mine = own_uses(s);
        // Threads waiting to take the instance see the mark and leave.
        g_released.notify_all();
        bool idle = g_released.wait_for(lock, REMOVE_WAIT, [&] { return s->users <= mine && !s->waiters; });
        if (!idle && !ending) {
            s->removing = 0;
            lock.unlock();
            tur_vm_logf(vm, "cv_remove() error: instance %d is still in use by another thread\n", (int)slot);
            return -1;
        }
        // They leave within a step of their wait however long the others' calls last.
        g_released.wait(lock, [&] { return !s->waiters; });
    }
    if (s->sound_slot >= 0) {
        // The mixer renders under the stream's lock: once the callback is
        // gone under it, no render of this engine is left running.
        kestrel_sound_lock(vm->sound);
        kestrel_sound_remove_slot_callback(vm->sound, s->sound_slot);
        kestrel_sound_unlock(vm->sound);
    }
    // Lock sections nobody can end any more (a one-thread instance's, or a
    // thread's that never stopped at the VM's end): an online one holds the
    // mixer of every instance.
    for (int32_t d = s->lock_depth; d > 0; d--) tur_vm_cv_engine_callback(CORVID_HOST_UNLOCK, s, e);
    s->lock_depth = 0;
    if (s->sound_slot >= 0) {
        tur_vm_sound_release(vm);
        s->sound_slot = -1;
    }
    tur_vm_cv_check_views(s, 1);
    s->vm = nullptr;
    // Every removal comes here, by a slot number and with no container in
    // hand: modules with threads of their own (SpectraVoice, a recording
    // Sampler) wait for them as they close, which must hold nothing back.
    tur_vm_quiescent(vm);
    corvid_close(s->engine);
    free_engine(s->engine);
    if (s->flags & CV_INIT_FLAG_OFFLINE) smutex_destroy(&s->mutex);
    smutex_destroy(&s->turns);
    {
        std::lock_guard<std::mutex> lock(g_table);
        vm->synth[slot] = nullptr;
    }
    slot_free(s);
    return 0;
}

void tur_vm_cv_thread_done(tur_vm* vm) {
    if (!vm || t_sections <= 0) return;
    const uintptr_t me = this_thread();
    for (int32_t i = 0; i < TUR_SYNTH_SLOTS && t_sections > 0; i++) {
        tur_vm_cv_use use(i, vm);
        tur_vm_cv_slot* s = use.s;
        if (!s || without_lock(s)) continue;
        int32_t depth = 0;
        {
            std::lock_guard<std::mutex> lock(g_table);
            if (s->lock_owner.load(std::memory_order_relaxed) == me) {
                depth = s->owner_depth;
                s->owner_depth = 0;
                s->lock_owner.store(0, std::memory_order_relaxed);
                t_sections -= depth;
                g_released.notify_all();
            }
        }
        if (depth > 0)
            tur_vm_logf(vm, "cv_lock(): instance %d was still locked when the thread ended; unlocked\n",
                        (int)i);
        for (; depth > 0; depth--) tur_vm_cv_engine_callback(CORVID_HOST_UNLOCK, s, s->engine);
    }
}

// Views ---------------------------------------------------------------------
//
// The program reads and writes the engine's storage through a view without
// any lock, as it writes cells with cv_set_pattern_event: the render may
// read a cell while it changes, and sees the change on its next pass. The
// storage itself is replaced or freed only by the structural edits (under
// cv_lock, so never during a render) and by loading. Element reads and
// writes of INT32 containers take no hold, so the block a view shows must
// never be freed while the view can be read: before such an edit the
// engine is given a copy of each block a view shows (parked), and after it
// the block takes back what the edit wrote, or, when the edit replaced or
// freed the copy, the view keeps its block as its own, stale (it shows the
// storage as it was; the program fetches a new view). The copies and the
// change of owner hold the view's container as a change, so calls that
// hold it (cell reads and writes through the view among them) are ordered
// with them. The list of views has a lock of its own, taken last: the
// calls that make views only read the net, so several threads make them at
// once.

// The storage a view stands for as it is now, with its shape; false when
// the pattern or module, or its list, is gone.
static bool view_storage(const tur_vm_cv_slot* s, int32_t kind, int32_t index, void** data, int32_t dim[2]) {
    corvid_engine* e = s->engine;
    if (!e) return false;
    if (kind == TUR_VM_CV_VIEW_CELLS) {
        if (!e->patterns || (uint32_t)index >= (uint32_t)e->pattern_slots) return false;
        corvid_pattern* p = e->patterns[index];
        if (!p || !p->cells || p->alloc_tracks <= 0 || p->alloc_lines <= 0 || p->alloc_tracks > INT32_MAX / 8)
            return false;
        *data = p->cells;
        dim[0] = p->alloc_tracks;
        dim[1] = p->alloc_lines;
        return true;
    }
    psynth_module* m = psynth_get_module((uint32_t)index, e->net);
    if (!m) return false;
    bool in = kind == TUR_VM_CV_VIEW_INPUTS;
    int32_t* list = in ? m->input_links : m->output_links;
    int32_t num = in ? m->input_links_num : m->output_links_num;
    if (!list || num <= 0) return false;
    *data = list;
    dim[0] = num;
    dim[1] = 0;
    return true;
}

// Whether the engine's storage for the view is `block` with the view's shape.
static bool storage_is(const tur_vm_cv_slot* s, const tur_vm_cv_view& v, const void* block) {
    void* data = nullptr;
    int32_t dim[2] = {0, 0};
    return view_storage(s, v.kind, v.index, &data, dim) && data == block && dim[0] == v.dim[0] &&
           dim[1] == v.dim[1];
}

// Points the engine at another block of the same size for the view's
// storage; the render is kept out meanwhile.
static void set_storage(tur_vm_cv_slot* s, const tur_vm_cv_view& v, void* block) {
    corvid_engine* e = s->engine;
    if (v.kind == TUR_VM_CV_VIEW_CELLS) {
        e->patterns[v.index]->cells = (corvid_cell*)block;
        return;
    }
    psynth_module* m = psynth_get_module((uint32_t)v.index, e->net);
    if (v.kind == TUR_VM_CV_VIEW_INPUTS)
        m->input_links = (int32_t*)block;
    else
        m->output_links = (int32_t*)block;
}

// The view's container while it still is the one made for it (the program
// may have removed it and the number gone to another container).
static tur_container* view_container(const tur_vm_cv_view& v, tur_container* c) {
    return c && c->view && c->serial == v.serial && c->data == v.data && (c->flags & CFLAG_STATIC_DATA)
               ? c
               : nullptr;
}

static bool live(const tur_vm_cv_view& v, tur_vm* vm) {
    return view_container(v, tur_vm_get_container(v.container, vm)) != nullptr;
}

// The views of one block (views made of one storage, through a pattern or
// its clones, show the same block). Program threads may read and write the
// block through a view while the engine copies it: element values that
// race so are the program's; the block itself stays until no view's record
// points to it and no thread can still use such a record (it is retired).
struct view_group {
    void* block;
    std::vector<tur_vm_cv_view*> views;  // live ones
    void* parked = nullptr;
    // A view whose pattern or module has the block, or the parked copy, as
    // its storage in the engine now.
    const tur_vm_cv_view* on_block = nullptr;
    const tur_vm_cv_view* on_copy = nullptr;
    view_group(tur_vm_cv_slot* s, int32_t first) : block(s->views[first].data) {
        for (int32_t i = first; i < s->views_num; i++) {
            tur_vm_cv_view& v = s->views[i];
            if (v.data != block) continue;
            if (v.parked) parked = v.parked;
            if (live(v, s->vm)) views.push_back(&v);
        }
        for (int32_t i = first; i < s->views_num; i++) {
            const tur_vm_cv_view& v = s->views[i];
            if (v.data != block) continue;
            if (!on_block && storage_is(s, v, block)) on_block = &v;
            if (parked && !on_copy && storage_is(s, v, parked)) on_copy = &v;
        }
    }
};

// Whether an earlier view shows the same block (its group came first).
static bool seen(const tur_vm_cv_slot* s, int32_t i) {
    for (int32_t j = 0; j < i; j++)
        if (s->views[j].data == s->views[i].data) return true;
    return false;
}

// The engine leaves the view's block: the container keeps it as its own
// (stale), or becomes an empty container of its own (another view of the
// block keeps it, or the block may be gone). True when it took the block:
// the program may have removed it since it was found live.
static bool leave_block(const tur_vm_cv_view& v, bool keeps, tur_vm* vm) {
    bool took = false, emptied = false;
    int32_t r =
        tur_vm_change_container(v.container, vm, [&](const tur_container* c, tur_container* now) -> int32_t {
            took = emptied = false;
            if (!view_container(v, (tur_container*)c)) return -1;
            now->flags &= ~CFLAG_STATIC_DATA;
            took = keeps;
            emptied = !keeps;
            if (keeps) return 0;
            now->size = 0;
            now->xsize = 0;
            now->ysize = 0;
            now->data = nullptr;
            return 0;
        });
    if (r != 0) took = emptied = false;  // removed by the program meanwhile
    if (emptied) {
        if (vm->screen == v.container) tur_vm_select_screen(v.container, vm);
        if (tur_container* c = tur_vm_get_container(v.container, vm)) tur_vm_gl_release_container(c, vm);
    }
    return took;
}

// Bytes of b that differ from a are written into a: a reader of a word that
// did not change never meets a write.
static void take_changes(void* a, const void* b, size_t bytes) {
    // Cells the program writes through a view meanwhile race with this by
    // the program's doing (see tur_element_copy).
    tur_element_copy values;
    uint8_t* d = (uint8_t*)a;
    const uint8_t* p = (const uint8_t*)b;
    for (size_t i = 0; i < bytes; i++)
        if (d[i] != p[i]) d[i] = p[i];
}

// A copy of a block the engine works on instead of it; null when out of memory.
static void* copy_block(const void* block) {
    size_t bytes = smem_get_size(block);
    void* copy = smem_alloc(bytes);
    tur_element_copy values;
    if (copy) memcpy(copy, block, bytes);
    return copy;
}

void tur_vm_cv_park_views(tur_vm_cv_slot* s, int kinds, int32_t index) {
    if (!s || !s->vm) return;
    // What the views' containers are found to be is used here only: the
    // thread leaves as it came (the edit that follows may wait for a
    // module's own thread).
    tur_vm_peek peek(s->vm);
    std::lock_guard<std::mutex> lock(s->views_lock);
    // The blocks of the one pattern or module the edit names (its clones'
    // views show the same block).
    void* targets[3] = {nullptr, nullptr, nullptr};
    int32_t dim[2];
    for (int k = 0; k < 3 && index >= 0; k++)
        if (kinds & (1 << k)) view_storage(s, k, index, &targets[k], dim);
    for (int32_t i = 0; i < s->views_num; i++) {
        const tur_vm_cv_view& v = s->views[i];
        if (seen(s, i) || !(kinds & (1 << v.kind)) || (index >= 0 && v.data != targets[v.kind])) continue;
        view_group g(s, i);
        // Views the program has removed leave the block to the engine.
        if (g.parked || g.views.empty() || !g.on_block) continue;
        void* copy = copy_block(g.block);
        if (!copy) continue;
        set_storage(s, *g.on_block, copy);
        for (int32_t j = i; j < s->views_num; j++)
            if (s->views[j].data == g.block) s->views[j].parked = copy;
    }
}

void tur_vm_cv_check_views(tur_vm_cv_slot* s, int all) {
    if (!s || !s->vm) return;
    // As in parking: a removal, a load or a module's removal goes on to
    // close modules that wait for threads of their own.
    tur_vm_peek peek(s->vm);
    std::lock_guard<std::mutex> lock(s->views_lock);
    if (!s->views) return;
    tur_vm* vm = s->vm;
    // Each block once, with all its views; the kept ones are marked.
    std::vector<uint8_t> keep((size_t)s->views_num, 0);
    for (int32_t i = 0; i < s->views_num; i++) {
        if (seen(s, i)) continue;
        view_group g(s, i);
        if (g.views.empty() && !g.parked) continue;  // removed by the program; nothing parked
        if (!all && !g.views.empty() && (g.on_copy || (!g.parked && g.on_block))) {
            if (g.on_copy) {
                // The block survived the edit: it takes back what the edit wrote.
                take_changes(g.block, g.parked, smem_get_size(g.block));
                set_storage(s, *g.on_copy, g.block);
                smem_free(g.parked);
            }
            for (tur_vm_cv_view* k : g.views) {
                k->parked = nullptr;
                keep[(size_t)(k - s->views)] = 1;
            }
            continue;
        }
        // The engine leaves the block (or left it): replaced or freed by the
        // edit, or the views go with the instance or before a project load.
        // A block the engine still works on is swapped for a copy first.
        bool ours = g.parked != nullptr;
        if (g.on_block) {
            void* copy = copy_block(g.block);
            if (copy) set_storage(s, *g.on_block, copy);
            ours = copy != nullptr;
        }
        // A block neither parked nor the engine's may have been freed: its
        // views let go of it. Otherwise the first view still there keeps it;
        // with none left it is freed here.
        bool taken = !ours;
        for (tur_vm_cv_view* v : g.views) taken = leave_block(*v, !taken, vm) || taken;
        // Records of the views that showed it may still be in use.
        if (!taken) tur_retire_block(vm, g.block);
    }
    int32_t kept = 0;
    for (int32_t i = 0; i < s->views_num; i++)
        if (keep[(size_t)i]) s->views[kept++] = s->views[i];
    s->views_num = kept;
    if (kept == 0) {
        smem_free(s->views);
        s->views = nullptr;
        s->views_num = 0;
    }
}

int32_t tur_vm_cv_new_view(tur_vm_cv_slot* s, int32_t kind, int32_t index, tur_vm* vm) {
    if (!s || !vm) return -1;
    void* data = nullptr;
    int32_t dim[2] = {0, 0};
    if (!view_storage(s, kind, index, &data, dim)) return -1;
    // The view is handed out by number.
    tur_vm_peek peek(vm);
    std::lock_guard<std::mutex> lock(s->views_lock);
    // Entries of views the program has removed go first (not while their
    // block is parked: the edit's end still needs them).
    int32_t kept = 0;
    for (int32_t i = 0; i < s->views_num; i++)
        if (s->views[i].parked || live(s->views[i], vm)) s->views[kept++] = s->views[i];
    s->views_num = kept;
    size_t cap = s->views ? smem_get_size(s->views) / sizeof(tur_vm_cv_view) : 0;
    if ((size_t)s->views_num >= cap) {
        size_t grown = cap ? cap * 2 : 4;
        tur_vm_cv_view* a = (tur_vm_cv_view*)smem_resize(s->views, grown * sizeof(tur_vm_cv_view));
        if (!a) return -1;
        s->views = a;
    }
    // Not the container's block: removing the container leaves it alone.
    int32_t r = kind == TUR_VM_CV_VIEW_CELLS
                    ? tur_vm_new_container(-1, dim[0] * 8, dim[1], TUR_INT8, data, vm, CFLAG_STATIC_DATA, 1)
                    : tur_vm_new_container(-1, dim[0], 1, TUR_INT32, data, vm, CFLAG_STATIC_DATA, 1);
    tur_container* c = tur_vm_get_container(r, vm);
    if (!c) return -1;
    tur_vm_cv_view& v = s->views[s->views_num++];
    memset(&v, 0, sizeof(v));
    v.container = r;
    v.serial = c->serial;
    v.kind = kind;
    v.index = index;
    v.data = data;
    v.dim[0] = dim[0];
    v.dim[1] = dim[1];
    return r;
}

int tur_vm_cv_edit_allowed(tur_vm_cv_slot* s, const char* name) {
    if (!s) return 0;
    // The lock must be this thread's: another thread's lock keeps the render
    // out, not that thread's own edits.
    if (one_thread(s) || s->lock_owner.load(std::memory_order_relaxed) == this_thread()) return 1;
    printf("%s error: use it within { cv_lock() ... cv_unlock() } block only!\n", name);
    fflush(stdout);
    return 0;
}

tur_vm_cv_edit::tur_vm_cv_edit(tur_vm_cv_slot* slot, const char* name, int views, int32_t index) : s(slot) {
    ok = s && tur_vm_cv_edit_allowed(s, name);
    locked = ok && one_thread(s) && s->sound_slot >= 0 && s->vm && s->vm->sound;
    if (locked) kestrel_sound_lock(s->vm->sound);
    if (ok && views) tur_vm_cv_park_views(s, views, index);
}

tur_vm_cv_edit::~tur_vm_cv_edit() {
    if (ok) tur_vm_cv_check_views(s);
    if (locked) kestrel_sound_unlock(s->vm->sound);
}

int32_t tur_vm_cv_lock(int32_t slot, int unlock, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return -1;
    // The callback is called directly: a load inside another thread's lock
    // section rewrites the engine's copy of it.
    corvid_engine* e = s->engine;
    if (!e) return 0;
    if (without_lock(s)) {
        tur_vm_cv_engine_callback(unlock ? CORVID_HOST_UNLOCK : CORVID_HOST_LOCK, s, e);
        // Nobody renders now: event queues that ran full on the render may grow.
        if (!unlock && s->lock_depth > 0) psynth_grow_event_queues(e->net);
        return 0;
    }
    const uintptr_t me = this_thread();
    if (unlock) {
        {
            // An unlock that is not the holder's would leave the holder's
            // lock taken and the depth that allows edits wrong.
            std::lock_guard<std::mutex> lock(g_table);
            if (s->lock_owner.load(std::memory_order_relaxed) != me) {
                tur_vm_logf(vm, "cv_unlock() error: instance %d is not locked by this thread\n", (int)slot);
                return -1;
            }
            // Loads and online transport calls may wait for the section's end.
            if (--s->owner_depth == 0) {
                s->lock_owner.store(0, std::memory_order_relaxed);
                g_released.notify_all();
            }
        }
        t_sections--;
        tur_vm_cv_engine_callback(CORVID_HOST_UNLOCK, s, e);
        return 0;
    }
    bool first = false;
    if (s->sound_slot >= 0) {
        // A new section waits for the online transport calls of others.
        std::unique_lock<std::mutex> lock(g_table);
        first = s->lock_owner.load(std::memory_order_relaxed) != me;
        while (first && s->transports > 0 && !s->removing && vm->ready.load())
            g_released.wait_for(lock, USE_STEP);
        if (first) s->entering++;
    }
    tur_vm_cv_engine_callback(CORVID_HOST_LOCK, s, e);
    bool taken = false;
    {
        // Owner and removal mark change together: a removal either sees
        // this thread inside the lock, or this thread sees the removal.
        std::lock_guard<std::mutex> lock(g_table);
        if (first) {
            s->entering--;
            g_released.notify_all();
        }
        if (!s->removing) {
            if (s->owner_depth++ == 0) s->lock_owner.store(me, std::memory_order_relaxed);
            t_sections++;
            taken = true;
        }
    }
    if (!taken) {
        tur_vm_cv_engine_callback(CORVID_HOST_UNLOCK, s, e);
        tur_vm_logf(vm, "cv_lock() error: instance %d was removed\n", (int)slot);
        return -1;
    }
    if (s->lock_depth > 0) psynth_grow_event_queues(e->net);
    return 0;
}

int32_t tur_vm_cv_render(int32_t slot, int32_t out_type, void* out, int32_t frames, int32_t latency,
                         uint32_t out_time, int32_t in_type, const void* in, int32_t in_channels,
                         tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s || !s->engine) return 0;
    if (s->sound_slot >= 0) {
        // The audio thread renders this engine already; a second renderer
        // would race it.
        tur_vm_log(
            "cv_render(): the instance plays through the sound stream; create it with "
            "CV_INIT_FLAG_OFFLINE\n",
            vm);
        return 0;
    }
    if (frames < 0) frames = 0;
    corvid_render_request rq{};
    rq.out_type = out_type;
    rq.out_buffer = out;
    rq.frames = frames;
    rq.out_channels = 2;
    rq.in_latency = latency;
    rq.out_latency = latency;
    rq.out_time = out_time;
    if (in && in_channels > 0) {
        rq.in_type = in_type;
        rq.in_buffer = in;
        rq.in_channels = in_channels;
    }
    bool lockless = one_thread(s);
    if (!lockless) smutex_lock(&s->mutex);
    int32_t r;
    if (s->paused || !s->engine->ready.load()) {
        if (out) memset(out, 0, (size_t)frames * 2 * (out_type == 2 ? 4 : 2));
        r = 2;
    } else {
        psynth_grow_event_queues(s->engine->net);
        int cr = corvid_render(&rq, s->engine);
        r = cr == 0 ? 0 : ((rq.silent & 1) ? 2 : 1);
    }
    s->last_frames = frames;
    s->last_latency = latency;
    s->last_output_time = out_time;
    if (!lockless) smutex_unlock(&s->mutex);
    return r;
}

int32_t tur_vm_cv_load(int32_t slot, uint32_t file, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return -1001;
    if (!file) return -1;
    // The song is replaced: every view goes first, keeping its block, with
    // the render kept out while the engine takes copies.
    corvid_host_call(CORVID_HOST_LOCK, s->engine);
    tur_vm_cv_check_views(s, 1);
    corvid_host_call(CORVID_HOST_UNLOCK, s->engine);
    return corvid_load_proj_from_fd(file, 0, s->engine);
}

int32_t tur_vm_cv_save(int32_t slot, uint32_t file, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return -1001;
    if (!file) return -1;
    // A one-thread instance holds its turn: the writer copies under the
    // engine's lock itself.
    if (one_thread(s)) return corvid_save_proj_to_fd(file, 0, s->engine);
    // The locks in their order: the instance's lock, then the structure
    // lock; the section ends once the copy is made.
    if (tur_vm_cv_lock(slot, 0, vm) != 0) return -1001;
    s->structure.lock();
    corvid_save_copy* copy = corvid_save_copy_take(s->engine);
    tur_vm_cv_lock(slot, 1, vm);
    int32_t r = copy ? corvid_save_proj_to_fd(file, 0, s->engine, copy) : 1;
    s->structure.unlock();
    corvid_save_copy_free(copy);
    return r;
}

// Play and stop render a frame on the caller's thread when nobody else
// renders the engine (host code 8) or in one-thread mode. That render must
// not overlap another: an offline instance holds its mutex for it, and an
// online one in one-thread mode keeps the mixer out with the slot mutex
// (the mixer then skips a block rather than wait).
struct transport_guard {
    tur_vm_cv_slot* s;
    int held;  // 1 instance mutex, 2 sound stream
    explicit transport_guard(tur_vm_cv_slot* slot) : s(slot) {
        held = s->sound_slot < 0 ? (one_thread(s) ? 0 : 1) : (one_thread(s) ? 2 : 0);
        if (held == 1) smutex_lock(&s->mutex);
        if (held == 2) kestrel_sound_lock(s->vm->sound);
    }
    ~transport_guard() {
        if (held == 1) smutex_unlock(&s->mutex);
        if (held == 2) kestrel_sound_unlock(s->vm->sound);
    }
    transport_guard(const transport_guard&) = delete;
    transport_guard& operator=(const transport_guard&) = delete;
};

int32_t tur_vm_cv_play(int32_t slot, int32_t line, int set_line, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return -1;
    transport_guard g(s);
    corvid_play(line, set_line, -1, s->engine);
    return 0;
}

int32_t tur_vm_cv_stop(int32_t slot, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return -1;
    transport_guard g(s);
    corvid_stop(s->engine);
    return 0;
}

int32_t tur_vm_cv_rewind(int32_t slot, int32_t line, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return -1;
    transport_guard g(s);
    corvid_play_from_line(line, -1, s->engine);
    return 0;
}

int32_t tur_vm_cv_host(int32_t slot, int code, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return -1;
    corvid_host_call(code, s->engine);
    return 0;
}

int32_t tur_vm_cv_volume(int32_t slot, int32_t volume, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s || !s->engine->net) return -1;
    // The audio thread reads the volume at every block.
    if (volume >= 0) return s->engine->net->global_volume.exchange(volume);
    return s->engine->net->global_volume.load();
}

int32_t tur_vm_cv_set_event_t(int32_t slot, int set, uint32_t time, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return -1;
    s->event_time_set = set ? 1 : 0;
    s->event_time = time;
    return 0;
}

uint32_t tur_vm_cv_event_time(tur_vm_cv_slot* s) {
    return s->event_time_set ? s->event_time : stime_ticks();
}

int32_t tur_vm_cv_send_event(int32_t slot, int32_t track, int32_t note, int32_t vel, int32_t mod, int32_t ctl,
                             int32_t ctl_val, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return -1;
    corvid_user_event ue{};
    ue.cell.note = (uint8_t)note;
    ue.cell.vel = (uint8_t)vel;
    ue.cell.mod = (uint16_t)mod;
    ue.cell.ctl = (uint16_t)ctl;
    ue.cell.ctl_val = (uint16_t)ctl_val;
    ue.track = (uint8_t)track;
    ue.time = tur_vm_cv_event_time(s);
    corvid_send_event(&ue, s->engine);
    return 0;
}

int32_t tur_vm_cv_current_line(int32_t slot, int selector, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s) return 0;
    uint32_t moment = stime_ticks();
    if (s->sound_slot < 0 && s->last_latency == 0 && s->last_frames > 0) moment = s->last_output_time;
    return corvid_get_current_line(selector, moment, s->engine);
}

int32_t tur_vm_cv_get_time_map(int32_t slot, int32_t start_line, int32_t lines, void* dest,
                               uint64_t dest_bytes, int32_t flags, tur_vm* vm) {
    tur_vm_cv_use use(slot, vm);
    tur_vm_cv_slot* s = use.s;
    if (!s || !dest || lines <= 0 || dest_bytes < (uint64_t)lines * 4) return -1;
    corvid_time_map_entry* map =
        (corvid_time_map_entry*)smem_alloc((size_t)lines * sizeof(corvid_time_map_entry));
    if (!map) return -1;
    int mode = flags & 3;
    corvid_get_time_map(map, mode == CV_TIME_MAP_FRAMECNT ? (int*)dest : nullptr, start_line, lines,
                        s->engine);
    if (mode == CV_TIME_MAP_SPEED) {
        uint32_t* d = (uint32_t*)dest;
        for (int32_t i = 0; i < lines; i++) d[i] = (uint32_t)map[i].bpm | ((uint32_t)map[i].speed << 16);
    }
    smem_free(map);
    return 0;
}
