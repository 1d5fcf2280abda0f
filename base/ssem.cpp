// Counting semaphores: named (sem_open, shared between processes) or
// unnamed; timed waits run against CLOCK_MONOTONIC.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/slog.h"
#include "base/sthread.h"
#include "base/swait.h"

// Creates, waits on and posts POSIX semaphores so that callers need not care which kind they hold.
// ssem_create must run first, as it records the kind in the fields of ssem. ssem_wait and
// ssem_post then get the handle from ssem_handle and return -1 when neither kind is set. ssem_wait
// turns its timeout into a single try, an endless wait or a wait up to a deadline.
int ssem_create(ssem* sem, const char* name, int initial_value) {
    if (!sem) return -1;
    sem->named = nullptr;
    sem->has_unnamed = 0;
    if (initial_value < 0) initial_value = 0;
    if (name) {
        // Without O_EXCL an existing semaphore of this name is opened with its current count, and
        // initial_value is ignored.
        sem_t* s = sem_open(name, O_CREAT, 0600, (unsigned)initial_value);
        if (s == SEM_FAILED) {
            int e = errno;
            slog_printf("sem_open() error %d %s\n", e, strerror(e));
            return -1;
        }
        sem->named = s;
        return 0;
    }
    if (sem_init(&sem->unnamed, 0, (unsigned)initial_value) != 0) {
        slog_printf("dispatch_semaphore_create() error\n");
        return -1;
    }
    sem->has_unnamed = 1;
    return 0;
}

int ssem_close(ssem* sem) {
    if (!sem) return -1;
    if (sem->named) {
        sem_close(sem->named);  // the name stays in the system
        sem->named = nullptr;
    }
    return 0;
}

static sem_t* ssem_handle(ssem* sem) {
    if (sem->named) return sem->named;
    if (sem->has_unnamed) return &sem->unnamed;
    return nullptr;
}

int ssem_wait(ssem* sem, int timeout) {
    if (!sem) return -1;
    sem_t* s = ssem_handle(sem);
    if (!s) return -1;
    int r;
    if (timeout > 0) swait_check("semaphore");
    if (timeout <= 0) {
        r = sem_trywait(s);
    } else if (timeout == INT_MAX) {
        while ((r = sem_wait(s)) != 0 && errno == EINTR) {
        }
    } else {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Carry whole seconds over: 900,000,000 ns plus 1500 ms is 2,400,000,000, so tv_sec grows
        // by 2 and tv_nsec becomes 400,000,000.
        int64_t ns = (int64_t)ts.tv_nsec + (int64_t)timeout * 1000000;
        ts.tv_sec += (time_t)(ns / 1000000000);
        ts.tv_nsec = (long)(ns % 1000000000);
        // The deadline is absolute, so retrying after a signal does not lengthen the wait.
        while ((r = sem_clockwait(s, CLOCK_MONOTONIC, &ts)) != 0 && errno == EINTR) {
        }
    }
    if (r == 0) return 0;
    int e = errno;
    if (e == ETIMEDOUT || e == EAGAIN) return -1;
    if (!sem->named) return -1;
    slog_printf("sem_wait() error %d %s\n", e, strerror(e));
    return -2;
}

int ssem_post(ssem* sem) {
    if (!sem) return -1;
    sem_t* s = ssem_handle(sem);
    if (!s) return -1;
    if (sem_post(s) != 0) return -1;
    return 0;
}
