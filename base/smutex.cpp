// Engine mutex: a recursive system mutex or a spin lock for very short
// sections (a spinning waiter never sleeps or yields).
#include "base/sthread.h"

int smutex_init(smutex* mutex, uint32_t flags) {
    if (!mutex) return -1;
    // INITIALIZED stays clear until setup has succeeded, so after a failed pthread_mutex_init
    // smutex_destroy returns -1 without touching the system mutex.
    mutex->flags = flags & ~SMUTEX_FLAG_INITIALIZED;
    if (flags & SMUTEX_FLAG_SPIN) {
        mutex->spin.store(0, std::memory_order_relaxed);
    } else {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // The owner may lock again and must unlock as often; a spin mutex has no owner, so locking
        // it twice in one thread never returns.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        int err = pthread_mutex_init(&mutex->mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        if (err) return err;
    }
    mutex->flags |= SMUTEX_FLAG_INITIALIZED;
    return 0;
}

int smutex_destroy(smutex* mutex) {
    if (!mutex) return -1;
    if (!(mutex->flags & SMUTEX_FLAG_INITIALIZED)) return -1;
    mutex->flags &= ~SMUTEX_FLAG_INITIALIZED;
    if (mutex->flags & SMUTEX_FLAG_SPIN) return 0;
    return pthread_mutex_destroy(&mutex->mutex);
}

int smutex_lock(smutex* mutex) {
    if (!mutex) return -1;
    if (mutex->flags & SMUTEX_FLAG_SPIN) {
        for (;;) {
            // Set anew each round, because a failed exchange overwrites it with the value found.
            int expected = 0;
            if (mutex->spin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return 0;
            // Waiting only reads, which spares the cache line the writes of repeated exchanges.
            while (mutex->spin.load(std::memory_order_relaxed)) {
            }
        }
    }
    return pthread_mutex_lock(&mutex->mutex);
}

int smutex_trylock(smutex* mutex) {
    if (!mutex) return -1;
    if (mutex->flags & SMUTEX_FLAG_SPIN) {
        int expected = 0;
        // A held spin mutex gives 1, a system one EBUSY: test for nonzero.
        return mutex->spin.compare_exchange_strong(expected, 1, std::memory_order_acquire) ? 0 : 1;
    }
    return pthread_mutex_trylock(&mutex->mutex);
}

int smutex_unlock(smutex* mutex) {
    if (!mutex) return -1;
    if (mutex->flags & SMUTEX_FLAG_SPIN) {
        // Release pairs with the acquire in lock and trylock, so the next holder sees this
        // section's writes.
        mutex->spin.store(0, std::memory_order_release);
        return 0;
    }
    return pthread_mutex_unlock(&mutex->mutex);
}
