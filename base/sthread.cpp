// Engine threads: a record with a bounded wait for its end.
//
// A thread that does not end in time is never cancelled (cancelling a
// thread that may hold an engine mutex leaves it locked and is undefined in
// C++). It is detached instead and left to finish on its own; the record is
// emptied at once. For that, the state the running thread touches after its
// procedure returns lives in a small control block of its own (from the
// system allocator: it may outlive the memory manager's run), and whichever
// side lets go of it last frees it. Threads left so are counted until they
// end. A thread blocked in a system call can be interrupted instead: a
// signal whose handler does nothing, installed without SA_RESTART, makes
// the call return with EINTR.
#include "base/sthread.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/sdsp.h"
#include "base/slog.h"
#include "base/stime.h"
#include "base/swait.h"

enum { CTL_RUNNING = 0, CTL_FINISHED = 1, CTL_ABANDONED = 2 };

// Threads let go by sthread_destroy that have not ended yet.
static std::atomic<int> g_left_running{0};

struct sthread_ctl {
    std::atomic<int> state;
    sthread* record;  // valid while state is CTL_RUNNING or CTL_FINISHED
    sthread_proc proc;
    void* arg;
};

static void* sthread_start(void* p) {
    sthread_entry((sthread_ctl*)p);
    return nullptr;
}

void sthread_entry(sthread_ctl* ctl) {
    sdsp_denorm_apply();
    ctl->proc(ctl->arg);
    int expected = CTL_RUNNING;
    if (ctl->state.compare_exchange_strong(expected, CTL_FINISHED, std::memory_order_acq_rel)) {
        // The owner has not let go: it will join us, so the record lives on
        // until this thread has exited.
        ctl->record->finished.store(1, std::memory_order_release);
    } else {
        // Abandoned by sthread_destroy: the record may be gone.
        free(ctl);
        g_left_running.fetch_sub(1, std::memory_order_acq_rel);
    }
}

int sthread_create(sthread* thread, void* owner, sthread_proc proc, void* arg, uint32_t flags) {
    if (!thread) return 1;
    thread->owner = owner;
    thread->arg = arg;
    thread->flags = flags;
    thread->proc = nullptr;
    thread->ctl = nullptr;
    thread->finished.store(0);
    if (!proc) return 1;
    auto* ctl = (sthread_ctl*)malloc(sizeof(sthread_ctl));
    if (!ctl) {
        slog_printf("pthread_create error %d\n", ENOMEM);
        return 1;
    }
    new (&ctl->state) std::atomic<int>(CTL_RUNNING);
    ctl->record = thread;
    ctl->proc = proc;
    ctl->arg = (flags & STHREAD_FLAG_PASS_RECORD) ? (void*)thread : arg;
    pthread_attr_init(&thread->attr);
    thread->proc = proc;
    thread->ctl = ctl;
    int err = pthread_create(&thread->th, &thread->attr, sthread_start, ctl);
    if (err) {
        slog_printf("pthread_create error %d\n", err);
        pthread_attr_destroy(&thread->attr);
        thread->proc = nullptr;
        thread->ctl = nullptr;
        free(ctl);
        return 1;
    }
    return 0;
}

// Joins the thread and takes the record back; 0, or the join's error.
static int sthread_take_back(sthread* thread) {
    int err = pthread_join(thread->th, nullptr);
    if (err) {
        slog_printf("pthread_join() error %d\n", err);
        return err;
    }
    pthread_attr_destroy(&thread->attr);
    free(thread->ctl);
    thread->ctl = nullptr;
    thread->proc = nullptr;
    return 0;
}

static int sthread_ctl_finished(const sthread* thread) {
    return thread->ctl && thread->ctl->state.load(std::memory_order_acquire) == CTL_FINISHED;
}

int sthread_destroy(sthread* thread, int timeout) {
    if (!thread) return 2;
    if (!thread->proc) return 0;
    if (timeout == INT_MAX || timeout == -INT_MAX) {
        // A thread that has finished is joined at once: no wait.
        if (!sthread_ctl_finished(thread)) swait_check("thread end");
        return sthread_take_back(thread) ? 2 : 0;
    }
    if (timeout != 0) {
        int t = timeout < 0 ? -timeout : timeout;
        int steps = t / 10 + (t % 10 ? 1 : 0);
        for (int i = 0; i < steps; i++) {
            if (sthread_ctl_finished(thread)) {
                if (sthread_take_back(thread)) {
                    // The join failed; take the record back anyway.
                    pthread_attr_destroy(&thread->attr);
                    free(thread->ctl);
                    thread->ctl = nullptr;
                    thread->proc = nullptr;
                }
                return 0;
            }
            stime_sleep_ms(10);
        }
        if (timeout < 0) return 1;
    }
    // Out of time (or no time given): let the thread go instead of
    // cancelling it.
    int expected = CTL_RUNNING;
    // Counted before the thread can see the mark and count itself out.
    g_left_running.fetch_add(1, std::memory_order_acq_rel);
    if (thread->ctl->state.compare_exchange_strong(expected, CTL_ABANDONED, std::memory_order_acq_rel)) {
        pthread_detach(thread->th);
        slog_printf("sthread_destroy(): the thread did not end in time and was left running\n");
    } else {
        g_left_running.fetch_sub(1, std::memory_order_acq_rel);
        pthread_join(thread->th, nullptr);  // it has just finished
        free(thread->ctl);
    }
    pthread_attr_destroy(&thread->attr);
    thread->ctl = nullptr;
    thread->proc = nullptr;
    return 1;
}

int sthread_clear(sthread* thread) {
    if (!thread) return -1;
    memset((void*)thread, 0, sizeof(*thread));
    return 0;
}

int sthread_is_empty(const sthread* thread) {
    if (!thread) return -1;
    return thread->proc ? 0 : 1;
}

int sthread_is_finished(const sthread* thread) {
    if (!thread) return -1;
    return thread->finished.load(std::memory_order_acquire);
}

int sthread_left_running() {
    return g_left_running.load(std::memory_order_acquire);
}

// A real-time signal nothing else in the process uses.
#define INTERRUPT_SIGNAL (SIGRTMAX - 2)

static void on_interrupt(int) {}

static pthread_once_t g_interrupt_once = PTHREAD_ONCE_INIT;

static void install_interrupt() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
    sigaction(INTERRUPT_SIGNAL, &sa, nullptr);
}

int sthread_interrupt(sthread* thread) {
    // Only a thread that has not been taken back or let go: its id is valid
    // until then, even after it finished.
    if (!thread || !thread->proc || !thread->ctl) return -1;
    if (thread->ctl->state.load(std::memory_order_acquire) != CTL_RUNNING) return -1;
    pthread_once(&g_interrupt_once, install_interrupt);
    return pthread_kill(thread->th, INTERRUPT_SIGNAL) == 0 ? 0 : -1;
}

static thread_local int t_realtime;

int sthread_set_realtime(int on) {
    int prev = t_realtime;
    t_realtime = on ? 1 : 0;
    return prev;
}

int sthread_is_realtime() {
    return t_realtime;
}
