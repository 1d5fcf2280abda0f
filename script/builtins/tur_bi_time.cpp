// Time, event, thread and mutex built-ins: stopwatch timers, the calendar
// and tick clocks, sleeping, the script event queue, the quit action,
// script threads and script mutexes.
//
// Built-ins that wait (sleep, mutex_lock) wait in short steps and give up
// when their thread's running flag drops, so thread_destroy and the VM's
// shut-down can always stop a thread cooperatively.
#include <cerrno>
#include <climits>
#include <atomic>
#include <cstring>
#include <new>

#include "base/smem.h"
#include "base/stime.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_bi_objects.h"

namespace {

inline bool has(int32_t n, int32_t i) {
    return i < n;
}

int bi_start_timer(TUR_BI_PARAMS) {
    BI_ARGS();
    uint32_t t = n > 0 ? (uint32_t)bi_int(a[0]) : 0;
    if (vm->timers && t < vm->timers_num) vm->timers[t] = stime_ms();
    return 0;
}

int bi_get_timer(TUR_BI_PARAMS) {
    BI_ARGS();
    uint32_t t = n > 0 ? (uint32_t)bi_int(a[0]) : 0;
    if (vm->timers && t < vm->timers_num)
        bi_set_int(res, (int32_t)(stime_ms() - vm->timers[t]));
    else
        bi_set_int(res, 0);
    return 0;
}

int bi_calendar(TUR_BI_PARAMS) {
    BI_ARGS();
    uint32_t v = 0;
    switch (num) {
        case 258:
            v = stime_year();
            break;
        case 259:
            v = stime_month();
            break;
        case 260:
            v = stime_day();
            break;
        case 261:
            v = stime_hour();
            break;
        case 262:
            v = stime_minute();
            break;
        case 263:
            v = stime_second();
            break;
        case 264:
            v = stime_ticks();
            break;
        case 265:
            v = 50000;
            break;
    }
    bi_set_int(res, (int32_t)v);
    return 0;
}

// Sleeps ms milliseconds in steps, returning early when the thread is asked
// to stop.
void sleep_while_running(int32_t ms, tur_vm_thread* thread) {
    while (ms > 0 && thread->running) {
        int32_t step = ms < 10 ? ms : 10;
        stime_sleep_ms(step);
        ms -= step;
    }
}

int bi_sleep(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n > 0) sleep_while_running(bi_int(a[0]), thread);
    return 0;
}

int bi_get_event(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, tur_vm_pop_event(vm));
    return 0;
}

int bi_set_quit_action(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n > 0) vm->quit_action = (uint8_t)bi_int(a[0]);
    return 0;
}

int bi_thread_create(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) {
        bi_set_int(res, -1);
        return 0;
    }
    int32_t addr = bi_int(a[0]);
    if (((uint32_t)addr >> 28) != 0xA || (uint32_t)(addr & 0x0FFFFFFF) >= vm->code_size) {
        tur_vm_logf(vm, "thread_create() error: wrong thread address %d\n", (int)addr);
        bi_set_int(res, -1);
        return 0;
    }
    int32_t t = tur_vm_new_thread(TUR_THREAD_ANY, vm);
    if (t < 0) {
        bi_set_int(res, -1);
        return 0;
    }
    vm->threads[t]->flags = has(n, 2) ? (uint32_t)bi_int(a[2]) : 0;
    tur_vm_cell args[2];
    bi_set_int(args[0], t);
    args[1] = a[1];
    tur_vm_start start = {addr & 0x0FFFFFFF, args, 2};
    int32_t r = tur_vm_run(t, 1, &start, 1, vm);
    bi_set_int(res, r == t ? t : -1);
    return 0;
}

int bi_thread_destroy(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) {
        bi_set_int(res, -1);
        return 0;
    }
    int32_t timeout = n > 1 ? bi_int(a[1]) : INT_MAX;
    if (timeout == -INT_MAX) timeout = INT_MAX;
    // Without a limit, the wait ends when this thread is asked to stop (the
    // thread waited for is then asked too), so a thread that never ends by
    // itself keeps neither waiting, nor the VM's end.
    bi_set_int(res, tur_vm_destroy_thread(bi_int(a[0]), timeout, vm, thread));
    return 0;
}

// Script mutexes: the container is INT8 with the mutex record's size, as
// scripts expect; the recursive mutex itself lives in the object registry,
// with the count of locks taken on it so that a held mutex is never freed.
struct script_mutex {
    smutex m;
    std::atomic<int32_t> holds;
    // The holding thread and its lock depth (the depth is the holder's
    // alone). An unlock by any other thread is refused before it reaches
    // the system mutex.
    std::atomic<const void*> owner;
    int32_t depth;
};
const uint32_t MUTEX_BYTES = sizeof(smutex);

void free_mutex(void* object, tur_vm*) {
    script_mutex* sm = (script_mutex*)object;
    // mutex_destroy() frees only a free mutex; at the VM's end a program may
    // have left one locked, by a thread that has ended with it. A locked
    // mutex must not be destroyed (nor unlocked by another thread): it holds
    // nothing of the system's, so its memory is only freed.
    if (sm->holds.load() == 0) smutex_destroy(&sm->m);
    sm->~script_mutex();
    smem_free(sm);
}

bool mutex_held(void* object) {
    return ((script_mutex*)object)->holds.load() != 0;
}

// Script mutex locks the OS thread holds: a run that ends with none has
// nothing to release.
thread_local int32_t t_mutex_locks = 0;

void taken(script_mutex* sm, const void* thread) {
    if (sm->depth++ == 0) sm->owner.store(thread, std::memory_order_relaxed);
    sm->holds++;
    t_mutex_locks++;
}

// Drops every lock the thread holds on the mutex.
void release_all(void* object, void* thread) {
    script_mutex* sm = (script_mutex*)object;
    while (sm->owner.load(std::memory_order_relaxed) == thread && sm->depth > 0) {
        if (--sm->depth == 0) sm->owner.store(nullptr, std::memory_order_relaxed);
        sm->holds--;
        t_mutex_locks--;
        smutex_unlock(&sm->m);
    }
}

int bi_mutex_create(TUR_BI_PARAMS) {
    BI_ARGS();
    void* mem = smem_alloc(sizeof(script_mutex));
    if (mem) memset(mem, 0, sizeof(script_mutex));
    script_mutex* sm = mem ? new (mem) script_mutex() : nullptr;
    if (!sm || smutex_init(&sm->m, 0) != 0) {
        if (sm) sm->~script_mutex();
        smem_free(mem);
        bi_set_int(res, -1);
        return 0;
    }
    int32_t number = tur_obj_new(TUR_OBJ_MUTEX, MUTEX_BYTES, sm, free_mutex, vm, mutex_held);
    if (number < 0) free_mutex(sm, vm);
    bi_set_int(res, number);
    return 0;
}

int bi_mutex_op(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t number = n > 0 ? bi_int(a[0]) : -1;
    // The use keeps the mutex alive while this call waits on or works with it.
    tur_obj_use use(TUR_OBJ_MUTEX, n > 0 ? number : -1, MUTEX_BYTES, vm);
    script_mutex* sm = (script_mutex*)use.object;
    int32_t r = 0;
    if (sm) {
        switch (num) {
            case 272:
                // Another thread waiting on it, or any thread holding it (this
                // one included): freeing it would pull it from under them.
                if (tur_obj_drop(TUR_OBJ_MUTEX, number, vm, &use, mutex_held) != 0) {
                    tur_vm_logf(vm, "mutex_destroy() error: mutex %d is locked or waited on\n", (int)number);
                    r = -1;
                    break;
                }
                free_mutex(sm, vm);
                break;
            case 273: {
                // Waits in steps so that a thread asked to stop is not held here.
                tur_vm_hold waiting(vm);
                while ((r = smutex_trylock(&sm->m)) != 0 && thread->running) stime_sleep_ms(1);
                if (r == 0) taken(sm, thread);
                break;
            }
            case 274:
                r = smutex_trylock(&sm->m);
                if (r == 0) taken(sm, thread);
                break;
            case 275:
                if (sm->owner.load(std::memory_order_relaxed) != thread) {
                    r = EPERM;  // what the system mutex answers, without asking it
                    break;
                }
                if (--sm->depth == 0) sm->owner.store(nullptr, std::memory_order_relaxed);
                sm->holds--;
                t_mutex_locks--;
                r = smutex_unlock(&sm->m);
                break;
        }
    }
    bi_set_int(res, r);
    return 0;
}

}  // namespace

void tur_bi_mutex_thread_done(tur_vm_thread* t, tur_vm* vm) {
    if (t_mutex_locks <= 0 || !vm) return;
    tur_obj_each(TUR_OBJ_MUTEX, vm, release_all, t);
}

void tur_bi_register_time(tur_builtin_fn* t) {
    t[256] = bi_start_timer;
    t[257] = bi_get_timer;
    for (int i = 258; i <= 265; i++) t[i] = bi_calendar;
    t[266] = bi_sleep;
    t[267] = bi_get_event;
    t[268] = bi_set_quit_action;
    t[269] = bi_thread_create;
    t[270] = bi_thread_destroy;
    t[271] = bi_mutex_create;
    for (int i = 272; i <= 275; i++) t[i] = bi_mutex_op;
}
