// Thread slots and the event queue. Threads stop cooperatively: the owner
// clears the slot's running flag (the interpreter polls it at every taken
// jump, call and return) and waits for the end; an OS thread is never
// cancelled, and a slot's record is never freed while its OS thread may
// still run. A slot's OS thread is taken back (joined) and its record freed
// only under the threads mutex, and only once the thread has finished, so
// two callers never take back one thread and nobody waits under the mutex
// for long. A thread still in a blocking system call when asked to stop has
// that call interrupted; one that even then does not end is left to finish
// its call, and no script code of it runs again.
#include <pthread.h>

#include <climits>
#include <cstring>

#include "base/smem.h"
#include "base/stime.h"
#include "script/tur_vm.h"
#include "script/tur_vm_int.h"

// At a VM's end the threads get this time to end by themselves (the main
// program handles EVT_QUIT, a save finishes), all of them together; then
// they are asked to stop.
#define END_GRACE_MS 2000
// A thread asked to stop reaches a check of its flag within this time,
// unless a call holds it; such a call is then interrupted for as long again.
#define STOP_WAIT_MS 1000
#define INTERRUPT_WAIT_MS 1000

static tur_vm_thread* thread_alloc() {
    tur_vm_thread* t = (tur_vm_thread*)smem_alloc(sizeof(tur_vm_thread));
    if (t) memset((void*)t, 0, sizeof(tur_vm_thread));
    return t;
}

static bool has_os_thread(const tur_vm_thread* t) {
    return t && t->os_thread_started && !sthread_is_empty(&t->os_thread);
}

// Joins the slot's OS thread when it has finished (at once, then); call with
// the threads mutex held. True when the record holds no running thread.
static bool take_back_if_finished(tur_vm_thread* t) {
    if (!has_os_thread(t)) return true;
    if (sthread_is_finished(&t->os_thread) != 1) return false;
    sthread_destroy(&t->os_thread, INT_MAX);
    t->os_thread_started = 0;
    return true;
}

int32_t tur_vm_new_thread(int32_t number, tur_vm* vm) {
    if (!vm) return -1;
    smutex_lock(&vm->threads_mutex);
    if (vm->threads_ending) {
        smutex_unlock(&vm->threads_mutex);
        return -1;
    }
    int32_t slot = -1;
    if (number >= 0 && number < TUR_THREADS) {
        slot = number;
    } else {
        for (int32_t i = 0; i <= TUR_THREAD_SEARCH_LAST; i++) {
            tur_vm_thread* t = vm->threads[i];
            if (!t) {
                slot = i;
                break;
            }
            // A finished thread that destroys itself when done: its slot
            // is taken over (a thread still on its way out is passed by).
            if (!t->running && (t->flags & THREAD_FLAG_AUTO_DESTROY) && has_os_thread(t) &&
                take_back_if_finished(t)) {
                smem_free(t);
                vm->threads[i] = nullptr;
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            smutex_unlock(&vm->threads_mutex);
            tur_vm_logf(vm, "Can't create a new thread. No free slots.\n");
            return -1;
        }
    }
    if (!vm->threads[slot]) {
        vm->threads[slot] = thread_alloc();
        if (!vm->threads[slot]) {
            smutex_unlock(&vm->threads_mutex);
            tur_vm_logf(vm, "Can't create a new thread. Memory allocation error.\n");
            return -1;
        }
    }
    tur_vm_thread* t = vm->threads[slot];
    t->number = (uint32_t)slot;
    t->vm = vm;
    t->gen = ++vm->threads_gen;
    t->running = 1;
    smutex_unlock(&vm->threads_mutex);
    return slot;
}

int32_t tur_vm_start_os_thread(tur_vm_thread* t, tur_vm* vm) {
    smutex_lock(&vm->threads_mutex);
    int32_t r = -1;
    if (!vm->threads_ending) {
        t->os_thread_started = 1;
        r = sthread_create(&t->os_thread, vm, tur_vm_thread_entry, t) == 0 ? 0 : -1;
        if (r != 0) t->os_thread_started = 0;
    }
    if (r != 0) t->running = 0;
    smutex_unlock(&vm->threads_mutex);
    return r;
}

// Waits up to ms (for ever when negative) for the slot's thread `gen` to
// end, interrupting a blocking call it is in when asked, and no longer once
// the waiting caller (when given) is asked to stop; the one that sees it
// finished takes it back and frees the slot. 0 when it ended (taken back
// here or by another caller), 1 when it still runs.
static int32_t wait_for_end(int32_t number, uint32_t gen, int32_t ms, bool interrupt,
                            const tur_vm_thread* caller, tur_vm* vm) {
    const uint32_t t0 = stime_ms();
    for (;;) {
        smutex_lock(&vm->threads_mutex);
        tur_vm_thread* t = vm->threads[number];
        bool ended = !t || t->gen != gen || !has_os_thread(t);
        if (!ended && take_back_if_finished(t)) {
            smem_free(t);
            vm->threads[number] = nullptr;
            ended = true;
        }
        if (!ended && interrupt) sthread_interrupt(&t->os_thread);
        smutex_unlock(&vm->threads_mutex);
        if (ended) return 0;
        if (ms >= 0 && stime_ms() - t0 >= (uint32_t)ms) return 1;
        if (caller && !caller->running) return 1;
        // A script thread waiting here holds no container pointer.
        if (caller) tur_vm_quiescent(vm);
        stime_sleep_ms(10);
    }
}

int32_t tur_vm_destroy_thread(int32_t number, int32_t timeout_ms, tur_vm* vm, const tur_vm_thread* caller) {
    if (!vm || number < 0 || number >= TUR_THREADS) return -1;
    smutex_lock(&vm->threads_mutex);
    tur_vm_thread* t = vm->threads[number];
    bool ok = has_os_thread(t);
    bool self = ok && pthread_equal(pthread_self(), t->os_thread.th);
    uint32_t gen = ok ? t->gen : 0;
    smutex_unlock(&vm->threads_mutex);
    if (!ok) return -1;
    if (self) {
        tur_vm_logf(vm, "tur_vm_destroy_thread(): thread %d can't destroy itself.\n", number);
        return -1;
    }
    if (timeout_ms == INT_MAX || timeout_ms == -INT_MAX) {
        // Without a limit, unless the caller is asked to stop: a thread
        // that never ends by itself would otherwise hold both.
        if (wait_for_end(number, gen, -1, false, caller, vm) == 0) return 0;
    } else {
        int32_t ms = timeout_ms < 0 ? -timeout_ms : timeout_ms;
        if (wait_for_end(number, gen, ms, false, nullptr, vm) == 0) return 0;
        if (timeout_ms < 0) return 1;  // still running: the slot stays for a later destroy
    }
    // Out of time: the thread is asked to stop after its current instruction
    // (for good: its flag never rises again), and a blocking call it is in
    // is interrupted.
    smutex_lock(&vm->threads_mutex);
    t = vm->threads[number];
    if (t && t->gen == gen) t->running = 0;
    smutex_unlock(&vm->threads_mutex);
    if (wait_for_end(number, gen, STOP_WAIT_MS, false, nullptr, vm) != 0 &&
        wait_for_end(number, gen, INTERRUPT_WAIT_MS, true, nullptr, vm) != 0)
        tur_vm_logf(vm, "Thread %d is not responding. It stops after its current call.\n", number);
    return 1;
}

int32_t tur_vm_get_thread_result(int32_t number, tur_vm* vm, tur_vm_cell* result) {
    int32_t r = -1;
    tur_vm_cell c = {};
    if (vm && number >= 0 && number < TUR_THREADS) {
        // A callback slot is read by the thread that just ran it and is
        // never destroyed under it: no lock on the audio path.
        bool callback = number >= TUR_THREAD_VIDEO;
        if (!callback) smutex_lock(&vm->threads_mutex);
        tur_vm_thread* t = vm->threads[number];
        if (t && t->sp < TUR_STACK_SIZE) {
            c = t->stack[t->sp];
            r = 0;
        }
        if (!callback) smutex_unlock(&vm->threads_mutex);
    }
    if (result) *result = c;
    return r;
}

void* tur_vm_thread_entry(void* arg) {
    tur_vm_thread* t = (tur_vm_thread*)arg;
    // The slot was taken and its running flag raised before this thread
    // started; a deinit that cleared it meanwhile is respected.
    if (t && t->vm) {
        {
            tur_qs_slot online(t->vm, t->number);
            tur_vm_execute(t, t->vm);
        }
        tur_vm_thread_done(t, t->vm);
    }
    return nullptr;
}

void tur_vm_thread_done(tur_vm_thread* t, tur_vm* vm) {
    tur_vm_cv_thread_done(vm);
    tur_bi_mutex_thread_done(t, vm);
}

// How a pass over the slots treats the threads still running.
enum { STOP_WAIT = 0, STOP_ASK = 1, STOP_INTERRUPT = 2 };

// One pass over the slots: takes back the threads that finished (logging
// those that ended only once asked), and asks the others to stop or also
// interrupts their blocking calls, as `how` says. The number still running.
static int stop_pass(int how, bool asked[TUR_THREADS], tur_vm* vm) {
    int running = 0;
    smutex_lock(&vm->threads_mutex);
    for (int i = 0; i < TUR_THREADS; i++) {
        tur_vm_thread* t = vm->threads[i];
        if (take_back_if_finished(t)) {
            if (asked[i]) tur_vm_logf(vm, "Thread %d is not responding. Forcibly removed (via halt).\n", i);
            asked[i] = false;
            continue;
        }
        if (how >= STOP_ASK) {
            t->running = 0;
            asked[i] = true;
        }
        if (how == STOP_INTERRUPT) sthread_interrupt(&t->os_thread);
        running++;
    }
    smutex_unlock(&vm->threads_mutex);
    return running;
}

static int stop_wait(int32_t ms, int how, bool asked[TUR_THREADS], tur_vm* vm) {
    const uint32_t t0 = stime_ms();
    for (;;) {
        int running = stop_pass(how, asked, vm);
        if (!running || stime_ms() - t0 >= (uint32_t)ms) return running;
        stime_sleep_ms(5);
    }
}

int tur_vm_threads_stop_all(tur_vm* vm) {
    if (!(vm->threads_mutex.flags & SMUTEX_FLAG_INITIALIZED)) return 0;
    // No thread starts from now on. All threads get one grace time together
    // to end by themselves, then all are asked to stop at once, and one
    // wait follows, with one deadline, for all of them.
    smutex_lock(&vm->threads_mutex);
    vm->threads_ending = 1;
    smutex_unlock(&vm->threads_mutex);
    bool asked[TUR_THREADS] = {};
    if (stop_wait(END_GRACE_MS, STOP_WAIT, asked, vm) == 0 ||
        stop_wait(STOP_WAIT_MS, STOP_ASK, asked, vm) == 0 ||
        stop_wait(INTERRUPT_WAIT_MS, STOP_INTERRUPT, asked, vm) == 0)
        return 0;
    // Threads held in a call that even an interrupt did not end: each is
    // let go to finish it, and all it may still use is left to it.
    int left = 0;
    smutex_lock(&vm->threads_mutex);
    for (int i = 0; i < TUR_THREADS; i++) {
        tur_vm_thread* t = vm->threads[i];
        if (take_back_if_finished(t)) continue;
        tur_vm_logf(vm, "Thread %d is not responding. It is left in its current call.\n", i);
        sthread_destroy(&t->os_thread, 0);
        t->os_thread_started = 0;
        left++;
    }
    smutex_unlock(&vm->threads_mutex);
    return left;
}

void tur_vm_threads_free_all(tur_vm* vm, bool left) {
    if (!(vm->threads_mutex.flags & SMUTEX_FLAG_INITIALIZED)) return;
    for (int i = 0; i < TUR_THREADS; i++) {
        smutex_lock(&vm->threads_mutex);
        smem_free(vm->threads[i]);
        if (!left) vm->threads[i] = nullptr;
        smutex_unlock(&vm->threads_mutex);
    }
    if (!left) smutex_destroy(&vm->threads_mutex);
}

// Events -------------------------------------------------------------------

int32_t tur_vm_send_event(int type, int flags, int x, int y, int key, int scancode, int pressure,
                          tur_vm* vm) {
    if (!vm) return 2;
    smutex_lock(&vm->event_mutex);
    if (vm->events_num >= TUR_EVENTS) {
        smutex_unlock(&vm->event_mutex);
        return 1;
    }
    tur_vm_event* e = &vm->events[(vm->events_first + vm->events_num) & (TUR_EVENTS - 1)];
    int ps = vm->pixel_size.load(std::memory_order_relaxed);
    e->type = (uint16_t)type;
    e->time = stime_ms();
    e->flags = (uint16_t)(flags & 255);
    e->x = (int16_t)(ps ? x / ps : 0);
    e->y = (int16_t)(ps ? y / ps : 0);
    e->key = (uint16_t)key;
    e->scancode = (uint16_t)scancode;
    e->pressure = (uint16_t)pressure;
    vm->events_num++;
    smutex_unlock(&vm->event_mutex);
    return 0;
}

int32_t tur_vm_send_simple_event(int type, int flags, tur_vm* vm) {
    return tur_vm_send_event(type, flags, 0, 0, 0, 0, 0, vm);
}

int32_t tur_vm_pop_event(tur_vm* vm) {
    if (!vm || vm->events_num == 0) return 0;
    smutex_lock(&vm->event_mutex);
    if (vm->events_num == 0) {
        smutex_unlock(&vm->event_mutex);
        return 0;
    }
    const tur_vm_event* e = &vm->events[vm->events_first];
    tur_container* c = tur_vm_get_container(vm->event_container, vm);
    if (c && c->type == TUR_INT32 && c->size > 15 && c->data) {
        int32_t* d = (int32_t*)c->data;
        d[EVT_TYPE] = e->type;
        d[EVT_FLAGS] = e->flags;
        d[EVT_TIME] = (int32_t)e->time;
        d[EVT_X] = e->x;
        d[EVT_Y] = e->y;
        d[EVT_KEY] = e->key;
        d[EVT_SCANCODE] = e->scancode;
        d[EVT_PRESSURE] = e->pressure;
    }
    vm->events_first = (vm->events_first + 1) & (TUR_EVENTS - 1);
    vm->events_num--;
    smutex_unlock(&vm->event_mutex);
    return 1;
}
