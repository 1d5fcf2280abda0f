// Thread slots and the event queue. Threads stop cooperatively: the owner
// clears the slot's running flag (the interpreter polls it at every taken
// jump, call and return) and joins with a timeout; an OS thread is never cancelled,
// and a slot's record is never freed while its OS thread may still run.
#include <pthread.h>

#include <climits>
#include <cstring>

#include "base/smem.h"
#include "base/stime.h"
#include "script/tur_vm.h"
#include "script/tur_vm_int.h"

static tur_vm_thread* thread_alloc() {
    tur_vm_thread* t = (tur_vm_thread*)smem_alloc(sizeof(tur_vm_thread));
    if (t) memset((void*)t, 0, sizeof(tur_vm_thread));
    return t;
}

int32_t tur_vm_new_thread(int32_t number, tur_vm* vm) {
    if (!vm) return -1;
    smutex_lock(&vm->threads_mutex);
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
            if (!t->running && (t->flags & THREAD_FLAG_AUTO_DESTROY) && t->os_thread_started) {
                // The thread has halted; wait for its OS thread to return.
                if (sthread_destroy(&t->os_thread, -200) == 0) {
                    smem_free(t);
                    vm->threads[i] = nullptr;
                    slot = i;
                    break;
                }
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
    t->running = 1;
    smutex_unlock(&vm->threads_mutex);
    return slot;
}

static void thread_free_slot(int32_t number, tur_vm* vm) {
    smutex_lock(&vm->threads_mutex);
    smem_free(vm->threads[number]);
    vm->threads[number] = nullptr;
    smutex_unlock(&vm->threads_mutex);
}

int32_t tur_vm_destroy_thread(int32_t number, int32_t timeout_ms, tur_vm* vm) {
    if (!vm || number < 0 || number >= TUR_THREADS) return -1;
    smutex_lock(&vm->threads_mutex);
    tur_vm_thread* t = vm->threads[number];
    bool ok = t && t->os_thread_started && !sthread_is_empty(&t->os_thread);
    bool self = ok && pthread_equal(pthread_self(), t->os_thread.th);
    smutex_unlock(&vm->threads_mutex);
    if (!ok) return -1;
    if (self) {
        tur_vm_logf(vm, "tur_vm_destroy_thread(): thread %d can't destroy itself.\n", number);
        return -1;
    }
    int r;
    if (timeout_ms == INT_MAX) {
        r = sthread_destroy(&t->os_thread, INT_MAX);
    } else if (timeout_ms < 0) {
        r = sthread_destroy(&t->os_thread, timeout_ms);
        if (r == 1) return 1;  // still running: the slot stays for a later destroy
    } else {
        r = timeout_ms
                ? sthread_destroy(&t->os_thread, -timeout_ms)
                : (sthread_is_finished(&t->os_thread) == 1 ? sthread_destroy(&t->os_thread, INT_MAX) : 1);
        if (r != 0) {
            // Ask the interpreter to stop after its current instruction.
            t->running = 0;
            if (sthread_destroy(&t->os_thread, -1000) != 0) {
                tur_vm_logf(vm, "Thread %d is not responding. It stops after its current call.\n", number);
                return 1;
            }
            r = 1;
        }
    }
    if (r == 2) return 2;
    t->os_thread_started = 0;
    thread_free_slot(number, vm);
    return r;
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
        tur_vm_execute(t, t->vm);
        tur_vm_thread_done(t, t->vm);
    }
    return nullptr;
}

void tur_vm_thread_done(tur_vm_thread* t, tur_vm* vm) {
    tur_vm_cv_thread_done(vm);
    tur_bi_mutex_thread_done(t, vm);
}

void tur_vm_threads_stop_all(tur_vm* vm) {
    if (!(vm->threads_mutex.flags & SMUTEX_FLAG_INITIALIZED)) return;
    for (int i = 0; i < TUR_THREADS; i++) {
        smutex_lock(&vm->threads_mutex);
        tur_vm_thread* t = vm->threads[i];
        if (!t || !t->os_thread_started || sthread_is_empty(&t->os_thread)) {
            smutex_unlock(&vm->threads_mutex);
            continue;
        }
        int waited = 0;
        for (;;) {
            if (sthread_destroy(&t->os_thread, -25) == 0) break;
            smutex_unlock(&vm->threads_mutex);
            stime_sleep_ms(10);
            smutex_lock(&vm->threads_mutex);
            waited += 25;
            if (waited >= 2000) {
                t->running = 0;
                if (sthread_destroy(&t->os_thread, -100) == 0) {
                    tur_vm_logf(vm, "Thread %d is not responding. Forcibly removed (via halt).\n", i);
                } else {
                    // Stuck inside a built-in call: wait for it to return
                    // rather than free the stack under its feet.
                    tur_vm_logf(vm, "Thread %d is not responding. Waiting for its current call to end.\n", i);
                    smutex_unlock(&vm->threads_mutex);
                    sthread_destroy(&t->os_thread, INT_MAX);
                    smutex_lock(&vm->threads_mutex);
                }
                break;
            }
        }
        t->os_thread_started = 0;
        smutex_unlock(&vm->threads_mutex);
    }
}

void tur_vm_threads_free_all(tur_vm* vm) {
    if (!(vm->threads_mutex.flags & SMUTEX_FLAG_INITIALIZED)) return;
    for (int i = 0; i < TUR_THREADS; i++) {
        smutex_lock(&vm->threads_mutex);
        smem_free(vm->threads[i]);
        vm->threads[i] = nullptr;
        smutex_unlock(&vm->threads_mutex);
    }
    smutex_destroy(&vm->threads_mutex);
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
