// Threads, mutexes, semaphores and reader-writer locks over POSIX.
// Every timeout is in milliseconds: 0 tries once, INT_MAX waits for ever.
#pragma once
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <climits>
#include <cstdint>

typedef void* (*sthread_proc)(void* arg);

// Flag of sthread_create: the procedure receives the sthread record itself
// (and reads its owner and arg fields) instead of the argument.
#define STHREAD_FLAG_PASS_RECORD 1

struct sthread_ctl;

// A thread record owned by its caller. It goes empty -> running -> finished
// -> empty, and must not move while it holds a thread. Stopping is
// cooperative: the owner asks its procedure to end (a flag of its own
// record) and then calls sthread_destroy, which never cancels a thread:
// a thread that is not done in time is detached and left to finish, and
// the record is empty (free to reuse or release) at once.
struct sthread {
    pthread_t th;
    pthread_attr_t attr;
    void* owner;
    void* arg;
    sthread_proc proc;  // null: the record holds no thread
    std::atomic<uint8_t> finished;
    uint32_t flags;
    sthread_ctl* ctl;  // shared with the running thread; may outlive the record
};

// 0, or 1 when no thread was started (the record then holds none).
int sthread_create(sthread* thread, void* owner, sthread_proc proc, void* arg, uint32_t flags = 0);
void sthread_entry(sthread_ctl* ctl);
// 0: the thread ended and was taken back (or there was none); 1: timeout 0
// or a positive timeout ran out (thread let go, record empty), or a
// negative timeout ran out (thread and record left as they are); 2: null
// record or failed join. INT_MAX or -INT_MAX waits for ever.
int sthread_destroy(sthread* thread, int timeout);
int sthread_clear(sthread* thread);
int sthread_is_empty(const sthread* thread);
int sthread_is_finished(const sthread* thread);
// Threads that sthread_destroy let go and that have not ended yet: memory
// and objects they may still use must not be freed under them.
int sthread_left_running();
// Makes a system call the thread is blocked in (a read of a pipe, an open
// of a FIFO, a sleep) return with EINTR; a thread not in such a call goes
// on untouched, so callers ask again while they wait. 0 when the signal was
// sent; -1 when the record holds no running thread.
int sthread_interrupt(sthread* thread);

// Marks the calling thread as one that must neither wait nor allocate (the
// audio callback and the synth render). Returns the previous mark so that
// marked sections can nest: prev = sthread_set_realtime(1) ...
// sthread_set_realtime(prev).
int sthread_set_realtime(int on);
int sthread_is_realtime();

// Mutex: recursive system mutex, or (flag bit 0) a non-recursive spin lock.
#define SMUTEX_FLAG_SPIN 1u
#define SMUTEX_FLAG_INITIALIZED 0x80000000u

struct smutex {
    uint32_t flags;
    std::atomic<int> spin;
    pthread_mutex_t mutex;
};

int smutex_init(smutex* mutex, uint32_t flags);
int smutex_destroy(smutex* mutex);
int smutex_lock(smutex* mutex);
int smutex_trylock(smutex* mutex);
int smutex_unlock(smutex* mutex);

// Counting semaphore: named (shared between processes) or unnamed.
struct ssem {
    sem_t* named;
    sem_t unnamed;
    uint8_t has_unnamed;
};

int ssem_create(ssem* sem, const char* name, int initial_value);
int ssem_close(ssem* sem);
int ssem_wait(ssem* sem, int timeout);
int ssem_post(ssem* sem);

// Reader-writer spin lock with writer preference.
#define SRWLOCK_WRITER 0x8000

struct srwlock {
    std::atomic<int> state;           // readers holding it, or SRWLOCK_WRITER
    std::atomic<int> writer_waiting;  // 1 while a writer waits
};

int srwlock_init(srwlock* lock);
int srwlock_read_lock(srwlock* lock, int timeout);
int srwlock_read_unlock(srwlock* lock);
int srwlock_write_lock(srwlock* lock, int timeout);
int srwlock_write_unlock(srwlock* lock);
