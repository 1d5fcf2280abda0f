// Reader-writer spin lock with writer preference: while a writer waits no
// new reader gets in. Timed waits sleep 1 ms between tries; endless waits
// spin.
#include "base/sthread.h"
#include "base/stime.h"

#include <unistd.h>

// A lock's turn is a short wait, not one whose length someone else decides
// (stime_sleep_ms is that kind).
static void nap() {
    usleep(1000);
}

int srwlock_init(srwlock* lock) {
    if (!lock) return -1;
    lock->state.store(0);
    lock->writer_waiting.store(0);
    return 0;
}

static bool srwlock_try_read(srwlock* lock) {
    int s = lock->state.load(std::memory_order_relaxed);
    if (s == SRWLOCK_WRITER || lock->writer_waiting.load(std::memory_order_acquire)) return false;
    return lock->state.compare_exchange_strong(s, s + 1, std::memory_order_acquire);
}

static bool srwlock_try_write(srwlock* lock) {
    int expected = 0;
    return lock->state.compare_exchange_strong(expected, SRWLOCK_WRITER, std::memory_order_acquire);
}

// Tick budget of a timed wait; the tick difference is 32-bit, so longer
// waits are capped at one wrap (~23.9 hours).
static uint32_t srwlock_limit(int timeout) {
    uint64_t t = (uint64_t)timeout * (STIME_TICKS_PER_SECOND / 1000);
    return t > UINT32_MAX ? UINT32_MAX : (uint32_t)t;
}

int srwlock_read_lock(srwlock* lock, int timeout) {
    if (!lock) return -1;
    if (srwlock_try_read(lock)) return 0;
    if (timeout <= 0) return -1;
    if (timeout == INT_MAX) {
        while (!srwlock_try_read(lock)) {
        }
        return 0;
    }
    uint32_t start = stime_ticks();
    uint32_t limit = srwlock_limit(timeout);
    while (stime_ticks() - start < limit) {
        nap();
        if (srwlock_try_read(lock)) return 0;
    }
    return -1;
}

int srwlock_read_unlock(srwlock* lock) {
    if (!lock) return -1;
    lock->state.fetch_sub(1, std::memory_order_release);
    return 0;
}

int srwlock_write_lock(srwlock* lock, int timeout) {
    if (!lock) return -1;
    if (srwlock_try_write(lock)) {
        lock->writer_waiting.store(0, std::memory_order_release);
        return 0;
    }
    if (timeout <= 0) {
        lock->writer_waiting.store(0, std::memory_order_release);
        return -1;
    }
    lock->writer_waiting.store(1, std::memory_order_release);
    if (timeout == INT_MAX) {
        while (!srwlock_try_write(lock)) lock->writer_waiting.store(1, std::memory_order_release);
        lock->writer_waiting.store(0, std::memory_order_release);
        return 0;
    }
    uint32_t start = stime_ticks();
    uint32_t limit = srwlock_limit(timeout);
    while (stime_ticks() - start < limit) {
        nap();
        if (srwlock_try_write(lock)) {
            lock->writer_waiting.store(0, std::memory_order_release);
            return 0;
        }
        lock->writer_waiting.store(1, std::memory_order_release);
    }
    lock->writer_waiting.store(0, std::memory_order_release);
    return -1;
}

int srwlock_write_unlock(srwlock* lock) {
    if (!lock) return -1;
    lock->state.store(0, std::memory_order_release);
    return 0;
}
