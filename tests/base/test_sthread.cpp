// Threads with a bounded wait for their end, mutexes, semaphores and the
// reader-writer lock, with the timeouts 0, finite and INT_MAX; and the
// denormal mode that every engine thread starts in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "base/sdsp.h"
#include "base/sthread.h"
#include "base/stime.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A thread body that runs until told to stop (or for a fixed time).
struct Worker {
    std::atomic<int> stop{0};
    std::atomic<int> done{0};
    int run_ms = -1;  // -1: until stop
};

void* worker_proc(void* arg) {
    auto* w = (Worker*)arg;
    uint32_t start = stime_ms();
    while (!w->stop.load()) {
        if (w->run_ms >= 0 && stime_ms() - start >= (uint32_t)w->run_ms) break;
        stime_sleep_ms(1);
    }
    w->done.store(1);
    return nullptr;
}

void wait_done(Worker& w) {
    for (int i = 0; i < 10000 && !w.done.load(); i++) stime_sleep_ms(1);
    // Give the detached thread time to leave its entry routine.
    stime_sleep_ms(20);
}

TEST(Sthread, EndsWithinTimeout) {
    sthread t;
    sthread_clear(&t);
    Worker w;
    w.run_ms = 35;
    ASSERT_EQ(sthread_create(&t, nullptr, worker_proc, &w), 0);
    EXPECT_EQ(sthread_is_empty(&t), 0);
    EXPECT_EQ(sthread_destroy(&t, 5000), 0);
    EXPECT_EQ(w.done.load(), 1);
    EXPECT_EQ(sthread_is_empty(&t), 1);
    EXPECT_EQ(sthread_is_finished(&t), 1);
    EXPECT_EQ(sthread_destroy(&t, 100), 0);  // nothing left to take back
}

TEST(Sthread, JoinForever) {
    for (int timeout : {INT_MAX, -INT_MAX}) {
        sthread t;
        sthread_clear(&t);
        Worker w;
        w.run_ms = 30;
        ASSERT_EQ(sthread_create(&t, nullptr, worker_proc, &w), 0);
        EXPECT_EQ(sthread_destroy(&t, timeout), 0);
        EXPECT_EQ(w.done.load(), 1);
        EXPECT_EQ(sthread_is_empty(&t), 1);
    }
}

TEST(Sthread, NegativeTimeoutLeavesThreadRunning) {
    sthread t;
    sthread_clear(&t);
    Worker w;
    ASSERT_EQ(sthread_create(&t, nullptr, worker_proc, &w), 0);
    EXPECT_EQ(sthread_destroy(&t, -30), 1);
    EXPECT_EQ(sthread_is_empty(&t), 0);
    EXPECT_EQ(sthread_is_finished(&t), 0);
    EXPECT_EQ(w.done.load(), 0);
    w.stop = 1;
    EXPECT_EQ(sthread_destroy(&t, INT_MAX), 0);
    EXPECT_EQ(sthread_is_finished(&t), 1);
}

// Out of time: the thread is let go (never cancelled), the record is empty
// at once and may be reused or freed while the thread still runs.
// It is counted as left running until it ends.
TEST(Sthread, OutOfTimeLetsThreadGo) {
    for (int timeout : {0, 30}) {
        const int left = sthread_left_running();
        auto* t = new sthread;
        sthread_clear(t);
        Worker w;
        ASSERT_EQ(sthread_create(t, nullptr, worker_proc, &w), 0);
        CaptureStdout();
        EXPECT_EQ(sthread_destroy(t, timeout), 1);
        EXPECT_NE(GetCapturedStdout(), "");
        EXPECT_EQ(sthread_is_empty(t), 1);
        EXPECT_EQ(sthread_left_running(), left + 1);
        delete t;  // the running thread must not touch the record any more
        EXPECT_EQ(w.done.load(), 0);
        w.stop = 1;
        wait_done(w);
        EXPECT_EQ(w.done.load(), 1);
        for (int i = 0; i < 5000 && sthread_left_running() != left; i++) stime_sleep_ms(1);
        EXPECT_EQ(sthread_left_running(), left);
    }
}

struct PipeRead {
    int fd;
    std::atomic<int> done{0};
    ssize_t result = 0;
    int error = 0;
};

void* pipe_reader(void* arg) {
    auto* r = (PipeRead*)arg;
    char c;
    r->result = read(r->fd, &c, 1);
    r->error = errno;
    r->done = 1;
    return nullptr;
}

// A read of a pipe nobody writes to returns EINTR once interrupted; asked
// before the thread is in the call, the signal changes nothing, so the
// interrupt is repeated until the call returns. A thread taken back has
// nothing to interrupt.
TEST(Sthread, InterruptEndsABlockingCall) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    PipeRead r;
    r.fd = fds[0];
    sthread t;
    sthread_clear(&t);
    ASSERT_EQ(sthread_create(&t, nullptr, pipe_reader, &r), 0);
    for (int i = 0; i < 1000 && !r.done; i++) {
        sthread_interrupt(&t);
        stime_sleep_ms(10);
    }
    EXPECT_EQ(r.done.load(), 1);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, EINTR);
    EXPECT_EQ(sthread_destroy(&t, INT_MAX), 0);
    EXPECT_EQ(sthread_interrupt(&t), -1);
    EXPECT_EQ(sthread_interrupt(nullptr), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(Sthread, NullAndEmptyRecords) {
    EXPECT_EQ(sthread_destroy(nullptr, 100), 2);
    EXPECT_EQ(sthread_clear(nullptr), -1);
    EXPECT_EQ(sthread_is_empty(nullptr), -1);
    EXPECT_EQ(sthread_is_finished(nullptr), -1);
    sthread t;
    sthread_clear(&t);
    EXPECT_EQ(sthread_destroy(&t, 0), 0);
    EXPECT_EQ(sthread_destroy(&t, INT_MAX), 0);
    EXPECT_EQ(sthread_create(&t, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(sthread_is_empty(&t), 1);
}

struct Seen {
    void* owner;
    void* arg;
};

void* record_proc(void* p) {
    auto* t = (sthread*)p;
    auto* seen = (Seen*)t->arg;
    seen->owner = t->owner;
    seen->arg = t->arg;
    return nullptr;
}

TEST(Sthread, ProcedureCanReceiveRecord) {
    sthread t;
    sthread_clear(&t);
    Seen seen{};
    int owner;
    ASSERT_EQ(sthread_create(&t, &owner, record_proc, &seen, STHREAD_FLAG_PASS_RECORD), 0);
    EXPECT_EQ(sthread_destroy(&t, INT_MAX), 0);
    EXPECT_EQ(seen.owner, &owner);
    EXPECT_EQ(seen.arg, &seen);
}

// Denormal mode of new engine threads, by setting.
struct DenormResult {
    float product;
};

void* denorm_proc(void* arg) {
    volatile float tiny = 1e-39f;  // a denormal float
    volatile float one = 1.0f;
    ((DenormResult*)arg)->product = tiny * one;
    return nullptr;
}

float denorm_in_thread() {
    sthread t;
    sthread_clear(&t);
    DenormResult r{-1.0f};
    EXPECT_EQ(sthread_create(&t, nullptr, denorm_proc, &r), 0);
    EXPECT_EQ(sthread_destroy(&t, INT_MAX), 0);
    return r.product;
}

TEST(Sdsp, DenormalModeOfEngineThreads) {
    EXPECT_EQ(sdsp_denorm_get(), -1);
    EXPECT_NE(denorm_in_thread(), 0.0f);  // default: left as the platform has it
    sdsp_denorm_set(0);
    EXPECT_EQ(denorm_in_thread(), 0.0f);  // flushed
    sdsp_denorm_set(2);
    EXPECT_EQ(denorm_in_thread(), 0.0f);
    sdsp_denorm_set(1);
    EXPECT_NE(denorm_in_thread(), 0.0f);  // computed
    // The engine thread itself: flush on, then back to the saved bit.
    sdsp_denorm_set(0);
    sdsp_denorm_apply();
    DenormResult r{};
    denorm_proc(&r);
    EXPECT_EQ(r.product, 0.0f);
    sdsp_denorm_set(1);
    sdsp_denorm_apply();
    denorm_proc(&r);
    EXPECT_NE(r.product, 0.0f);
    // Switched on twice (as by a restart), setting 1 still computes them.
    sdsp_denorm_set(0);
    sdsp_denorm_apply();
    sdsp_denorm_apply();
    EXPECT_EQ(denorm_in_thread(), 0.0f);
    sdsp_denorm_set(1);
    sdsp_denorm_apply();
    denorm_proc(&r);
    EXPECT_NE(r.product, 0.0f);
    EXPECT_NE(denorm_in_thread(), 0.0f);
    sdsp_denorm_set(-1);
}

// Mutexes.
TEST(Smutex, InitDestroyAndNull) {
    EXPECT_EQ(smutex_init(nullptr, 0), -1);
    EXPECT_EQ(smutex_lock(nullptr), -1);
    EXPECT_EQ(smutex_trylock(nullptr), -1);
    EXPECT_EQ(smutex_unlock(nullptr), -1);
    EXPECT_EQ(smutex_destroy(nullptr), -1);
    for (uint32_t flags : {0u, SMUTEX_FLAG_SPIN}) {
        smutex m;
        ASSERT_EQ(smutex_init(&m, flags), 0);
        EXPECT_TRUE(m.flags & SMUTEX_FLAG_INITIALIZED);
        EXPECT_EQ(smutex_destroy(&m), 0);
        EXPECT_EQ(smutex_destroy(&m), -1);
    }
}

TEST(Smutex, RecursiveAndSpinTrylock) {
    smutex rec, spin;
    smutex_init(&rec, 0);
    smutex_init(&spin, SMUTEX_FLAG_SPIN);
    EXPECT_EQ(smutex_lock(&rec), 0);
    EXPECT_EQ(smutex_lock(&rec), 0);  // its owner may take it again
    EXPECT_EQ(smutex_trylock(&rec), 0);
    EXPECT_EQ(smutex_lock(&spin), 0);
    int other_rec = -1, other_spin = -1;
    std::thread([&] {
        other_rec = smutex_trylock(&rec);
        other_spin = smutex_trylock(&spin);
    }).join();
    EXPECT_EQ(other_rec, EBUSY);
    EXPECT_EQ(other_spin, 1);
    EXPECT_EQ(smutex_trylock(&spin), 1);  // not recursive
    smutex_unlock(&spin);
    smutex_unlock(&rec);
    smutex_unlock(&rec);
    std::thread([&] { other_rec = smutex_trylock(&rec); }).join();
    EXPECT_EQ(other_rec, EBUSY);  // still held once
    smutex_unlock(&rec);
    std::thread([&] {
        other_rec = smutex_trylock(&rec);
        if (other_rec == 0) smutex_unlock(&rec);
        other_spin = smutex_trylock(&spin);
        if (other_spin == 0) smutex_unlock(&spin);
    }).join();
    EXPECT_EQ(other_rec, 0);
    EXPECT_EQ(other_spin, 0);
    smutex_destroy(&rec);
    smutex_destroy(&spin);
}

TEST(Smutex, MutualExclusion) {
    for (uint32_t flags : {0u, SMUTEX_FLAG_SPIN}) {
        smutex m;
        smutex_init(&m, flags);
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; i++) {
                    smutex_lock(&m);
                    counter = counter + 1;
                    smutex_unlock(&m);
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(counter, 80000) << "flags " << flags;
        smutex_destroy(&m);
    }
}

// Semaphores, named and unnamed.
class Ssem : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        name = "/kestrel_test_" + std::to_string(getpid());
        sem_unlink(name.c_str());
        ASSERT_EQ(ssem_create(&sem, GetParam() ? name.c_str() : nullptr, 0), 0);
    }
    void TearDown() override {
        ssem_close(&sem);
        sem_unlink(name.c_str());
    }
    std::string name;
    ssem sem;
};

TEST_P(Ssem, Timeouts) {
    EXPECT_EQ(ssem_wait(&sem, 0), -1);
    uint32_t t0 = stime_ms();
    EXPECT_EQ(ssem_wait(&sem, 60), -1);
    EXPECT_GE(stime_ms() - t0, 59u);  // no early return
    EXPECT_EQ(ssem_post(&sem), 0);
    EXPECT_EQ(ssem_post(&sem), 0);
    EXPECT_EQ(ssem_wait(&sem, 0), 0);
    EXPECT_EQ(ssem_wait(&sem, 60), 0);
    EXPECT_EQ(ssem_wait(&sem, 0), -1);
    // A post from another thread ends a finite and an endless wait.
    for (int timeout : {10000, INT_MAX}) {
        std::thread poster([&] {
            stime_sleep_ms(30);
            ssem_post(&sem);
        });
        EXPECT_EQ(ssem_wait(&sem, timeout), 0);
        poster.join();
    }
}

INSTANTIATE_TEST_SUITE_P(NamedAndUnnamed, Ssem, testing::Bool());

TEST(SsemErrors, CreateFailureAndNamedSharing) {
    ssem s;
    CaptureStdout();
    EXPECT_EQ(ssem_create(&s, "/no/such/dir", 0), -1);
    EXPECT_EQ(GetCapturedStdout().rfind("sem_open() error ", 0), 0u);
    EXPECT_EQ(ssem_wait(&s, 0), -1);  // holds nothing
    EXPECT_EQ(ssem_post(&s), -1);
    EXPECT_EQ(ssem_wait(nullptr, 0), -1);
    EXPECT_EQ(ssem_post(nullptr), -1);

    // Two opens of one name share the count; the initial value counts only
    // at creation.
    std::string name = "/kestrel_test_share_" + std::to_string(getpid());
    sem_unlink(name.c_str());
    ssem a, b;
    ASSERT_EQ(ssem_create(&a, name.c_str(), 1), 0);
    ASSERT_EQ(ssem_create(&b, name.c_str(), 5), 0);
    EXPECT_EQ(ssem_wait(&b, 0), 0);
    EXPECT_EQ(ssem_wait(&a, 0), -1);
    ssem_post(&a);
    EXPECT_EQ(ssem_wait(&b, 100), 0);
    ssem_close(&a);
    ssem_close(&b);
    EXPECT_EQ(a.named, nullptr);
    sem_unlink(name.c_str());
}

// Reader-writer lock.
TEST(Srwlock, ReadersShareWritersExclude) {
    srwlock l;
    srwlock_init(&l);
    EXPECT_EQ(srwlock_read_lock(&l, 0), 0);
    EXPECT_EQ(srwlock_read_lock(&l, INT_MAX), 0);
    EXPECT_EQ(l.state.load(), 2);
    // A writer with timeout 0 fails and leaves writer_waiting clear.
    EXPECT_EQ(srwlock_write_lock(&l, 0), -1);
    EXPECT_EQ(l.writer_waiting.load(), 0);
    // A timed writer gives up and clears writer_waiting.
    uint32_t t0 = stime_ms();
    EXPECT_EQ(srwlock_write_lock(&l, 50), -1);
    EXPECT_GE(stime_ms() - t0, 49u);
    EXPECT_EQ(l.writer_waiting.load(), 0);
    srwlock_read_unlock(&l);
    srwlock_read_unlock(&l);
    EXPECT_EQ(l.state.load(), 0);
    EXPECT_EQ(srwlock_write_lock(&l, 0), 0);
    EXPECT_EQ(l.state.load(), SRWLOCK_WRITER);
    EXPECT_EQ(srwlock_read_lock(&l, 0), -1);
    EXPECT_EQ(srwlock_read_lock(&l, 30), -1);
    EXPECT_EQ(srwlock_write_lock(&l, 0), -1);
    srwlock_write_unlock(&l);
    EXPECT_EQ(l.state.load(), 0);
    EXPECT_EQ(srwlock_read_lock(nullptr, 0), -1);
    EXPECT_EQ(srwlock_write_lock(nullptr, 0), -1);
}

TEST(Srwlock, WaitingWriterKeepsNewReadersOut) {
    for (int writer_timeout : {10000, INT_MAX}) {
        srwlock l;
        srwlock_init(&l);
        ASSERT_EQ(srwlock_read_lock(&l, 0), 0);
        std::atomic<int> got{-2};
        std::thread writer([&] { got = srwlock_write_lock(&l, writer_timeout); });
        while (!l.writer_waiting.load()) stime_sleep_ms(1);
        // The lock is only read-held, yet a new reader is refused.
        EXPECT_EQ(srwlock_read_lock(&l, 0), -1);
        EXPECT_EQ(srwlock_read_lock(&l, 20), -1);
        srwlock_read_unlock(&l);
        writer.join();
        EXPECT_EQ(got.load(), 0);
        EXPECT_EQ(l.writer_waiting.load(), 0);
        EXPECT_EQ(l.state.load(), SRWLOCK_WRITER);
        std::thread reader([&] { got = srwlock_read_lock(&l, INT_MAX); });
        stime_sleep_ms(10);
        srwlock_write_unlock(&l);
        reader.join();
        EXPECT_EQ(got.load(), 0);
        EXPECT_EQ(l.state.load(), 1);
    }
}

TEST(Srwlock, Stress) {
    srwlock l;
    srwlock_init(&l);
    long value = 0;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                if ((i + t) % 4 == 0) {
                    ASSERT_EQ(srwlock_write_lock(&l, INT_MAX), 0);
                    long v = value;
                    value = v + 1;
                    srwlock_write_unlock(&l);
                } else if (srwlock_read_lock(&l, 1000) == 0) {
                    if (l.state.load() == SRWLOCK_WRITER) bad++;
                    srwlock_read_unlock(&l);
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(value, 3000);
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
