// A thread that waits (in mutex_lock of a held mutex, in thread_destroy of
// a thread that runs on, in sleep) after it used a container holds back no
// reclamation: a container the host removes meanwhile is freed while the
// thread still waits. The wait in mutex_lock held every retired block until
// the mutex came free. Holds keep only what they name; host readers never
// spin for a record; readers need no fence where membarrier is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/stime.h"
#include "script/tur_container.h"
#include "script/tur_vocab.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

struct WaitCase {
    const char* name;
    const char* program;  // sets `up` once its waiting thread is about to wait
};

const WaitCase kWaits[] = {
    {"mutex_lock",
     R"(rq = 0 up = 0 m = mutex_create() mutex_lock(m) data = new(64, 1, INT32)
fn waiter($id, $d) { $x = data[0] up = 1 mutex_lock(m) mutex_unlock(m) }
t = thread_create(waiter, 0)
while rq == 0 { sleep(2) }
mutex_unlock(m) thread_destroy(t, 10000)
)"},
    {"thread_destroy",
     R"(rq = 0 up = 0 data = new(64, 1, INT32)
fn spinner($id, $d) { while rq == 0 { $x = 1 } }
fn joiner($id, $d) { $x = data[0] up = 1 thread_destroy($d, 100000) }
t1 = thread_create(spinner, 0) t2 = thread_create(joiner, t1)
while rq == 0 { sleep(2) }
thread_destroy(t2, 10000) thread_destroy(t1, 10000)
)"},
    {"sleep",
     R"(rq = 0 up = 0 data = new(64, 1, INT32)
fn sleeper($id, $d) { $x = data[0] up = 1 while rq == 0 { sleep(300) } }
t = thread_create(sleeper, 0)
while rq == 0 { sleep(2) }
thread_destroy(t, 10000)
)"},
};

TEST(ReclaimWaits, AWaitingThreadHoldsNothingBack) {
    for (const WaitCase& c : kWaits) {
        SCOPED_TRACE(c.name);
        comptest::Prog p(c.program);
        ASSERT_EQ(p.rc, 0) << p.error();
        ASSERT_GE(tur_vm_run(0, 1, nullptr, 2, p.vm), 0);
        const int64_t up = p.var("up"), rq = p.var("rq");
        ASSERT_GE(up, 0);
        for (int i = 0; i < 20000 && tur_var_load(p.vm->vars[up]).i == 0; i++) stime_sleep_ms(1);
        ASSERT_EQ(tur_var_load(p.vm->vars[up]).i, 1);
        tur_reclaim& rc = p.vm->reclaim;
        const uint64_t before = rc.freed_bytes.load();
        {
            tur_vm_reading section(p.vm);
            const int32_t big = tur_vm_new_container(-1, 1 << 18, 1, TUR_INT32, nullptr, p.vm);
            ASSERT_GE(big, 0);
            tur_vm_remove_container(big, p.vm);
        }
        // The reclaimer frees it while the thread still waits (the wait
        // ends only when the program is told to end, below).
        for (int i = 0; i < 20000 && rc.freed_bytes.load() - before < (1u << 20); i++) stime_sleep_ms(1);
        EXPECT_GE(rc.freed_bytes.load() - before, 1u << 20);
        tur_vm_cell one = vmtest::ci(1);
        tur_var_store(p.vm->vars[rq], one);
        for (int i = 0; i < 20000 && p.vm->threads[0] && p.vm->threads[0]->running.load(); i++)
            stime_sleep_ms(1);
    }
}

// A hold keeps the container it names, and only that: while a thread holds
// one container (a long copy, a write to a pipe), another container removed
// meanwhile is freed, the held one is not, and goes once the hold ends.
TEST(ReclaimHolds, AHoldKeepsWhatItNamesAndNothingElse) {
    comptest::Prog p("");
    tur_vm* vm = p.vm;
    tur_reclaim& rc = vm->reclaim;
    const int32_t held = tur_vm_new_container(-1, 1 << 18, 1, TUR_INT32, nullptr, vm);
    ASSERT_GE(held, 0);
    std::atomic<int> step{0};
    std::thread holder([&] {
        tur_vm_reading section(vm);
        tur_container* c = tur_vm_get_container(held, vm);
        tur_vm_hold hold(vm, c);
        step = 1;
        while (step.load() != 2) stime_sleep_ms(1);
        // Still the block it found, whatever happened to the container.
        ((int32_t*)c->data)[(1 << 18) - 1] = 7;
        step = 3;
    });
    while (step.load() != 1) stime_sleep_ms(1);
    const uint64_t before = rc.freed_bytes.load();
    {
        tur_vm_reading section(vm);
        tur_vm_remove_container(held, vm);
        const int32_t other = tur_vm_new_container(-1, 1 << 18, 1, TUR_INT32, nullptr, vm);
        ASSERT_GE(other, 0);
        tur_vm_remove_container(other, vm);
    }
    for (int i = 0; i < 20000 && rc.freed_bytes.load() - before < (1u << 20); i++) tur_reclaim_pass(vm, true);
    // The other one's megabyte went; the held one's did not.
    EXPECT_GE(rc.freed_bytes.load() - before, 1u << 20);
    EXPECT_LT(rc.freed_bytes.load() - before, 2u << 20);
    step = 2;
    holder.join();
    EXPECT_EQ(step.load(), 3);
    for (int i = 0; i < 20000 && rc.freed_bytes.load() - before < (2u << 20); i++) tur_reclaim_pass(vm, true);
    EXPECT_GE(rc.freed_bytes.load() - before, 2u << 20);
}

// More host threads read at once than there are records for them: the
// others share one, none waits for a record to come free (they once spun
// until one did, so twelve readers waiting for each other never ended).
TEST(ReclaimHolds, MoreReadersThanRecords) {
    comptest::Prog p("");
    tur_vm* vm = p.vm;
    const int32_t c = tur_vm_new_container(-1, 16, 1, TUR_INT32, nullptr, vm);
    ASSERT_GE(c, 0);
    const int kReaders = TUR_QS_HOSTS + 4;
    std::atomic<int> inside{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++)
        readers.emplace_back([&] {
            tur_vm_reading section(vm);
            EXPECT_NE(tur_vm_get_container(c, vm), nullptr);
            inside++;
            while (inside.load() < kReaders) std::this_thread::yield();
        });
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(inside.load(), kReaders);
    // All records are free again and the shared one offline.
    for (int i = TUR_THREADS; i < TUR_QS_PARTS; i++) EXPECT_EQ(vm->reclaim.parts[i].state.load(), 0u) << i;
    for (int i = TUR_THREADS; i < TUR_QS_SHARED; i++) EXPECT_EQ(vm->reclaim.parts[i].taken.load(), 0) << i;

    // A section inside another VM's section gives the outer one back.
    comptest::Prog q("");
    {
        tur_vm_reading outer(vm);
        tur_qs_part* mine = t_tur_qs;
        {
            tur_vm_reading inner(q.vm);
            EXPECT_NE(t_tur_qs, mine);
        }
        EXPECT_EQ(t_tur_qs, mine);
    }
    EXPECT_EQ(t_tur_qs, nullptr);
}

// Readers come online with a plain store where the kernel can make the
// reclaimer's pass a barrier on every thread (membarrier): no fence of
// their own on every built-in call.
TEST(ReclaimHolds, ReadersNeedNoFenceWhereTheKernelHasMembarrier) {
#if defined(TUR_QS_TSAN)
    GTEST_SKIP() << "ThreadSanitizer builds order readers with their own stores";
#else
    comptest::Prog p("");
    const long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) GTEST_SKIP() << "no membarrier here";
    EXPECT_FALSE(g_tur_qs_fence.load());
#endif
}

#if defined(TUR_QS_CHECK)
// Checked builds stop a thread that would wait while it holds containers
// (a built-in that forgot to let go before blocking), and a lookup inside
// a hold.
TEST(ReclaimHoldsDeathTest, AWaitOnlineIsStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    comptest::Prog p("");
    tur_vm* vm = p.vm;
    const int32_t c = tur_vm_new_container(-1, 16, 1, TUR_INT32, nullptr, vm);
    EXPECT_DEATH(
        {
            tur_vm_reading section(vm);
            tur_vm_get_container(c, vm);
            stime_sleep_ms(1);
        },
        "a thread waits \\(sleep\\) while it holds container memory");
    EXPECT_DEATH(
        {
            tur_vm_reading section(vm);
            tur_container* k = tur_vm_get_container(c, vm);
            tur_vm_hold hold(vm, k);
            tur_vm_get_container(c, vm);
        },
        "container lookup inside a hold");
    // Let go first, and the same wait is fine.
    {
        tur_vm_reading section(vm);
        tur_container* k = tur_vm_get_container(c, vm);
        tur_vm_hold hold(vm, k);
        stime_sleep_ms(1);
    }
}

// A built-in that works online for long while memory waits on its thread
// (one that forgot its hold) is stopped by name: a test finds it, not a
// user watching the memory grow.
TEST(ReclaimHoldsDeathTest, LongWorkOnlineIsNamed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int32_t fft = -1;
    for (int32_t i = 0; i < TUR_BUILTIN_NAMES; i++)
        if (strcmp(tur_builtin_names[i], "fft") == 0) fft = i;
    ASSERT_GE(fft, 0);
    EXPECT_DEATH(
        {
            comptest::Prog p("");
            tur_vm* vm = p.vm;
            tur_qs_slot slot(vm, 5);
            tur_qs_enter_builtin(t_tur_qs, fft);
            // Retired while this thread is online inside the built-in.
            tur_vm_remove_container(tur_vm_new_container(-1, 16, 1, TUR_INT32, nullptr, vm), vm);
            const uint64_t start = stime_ns();
            volatile uint64_t work = 0;
            while (stime_ns() - start < 60000000000ull) work = work + 1;
        },
        "a thread works online in fft\\(\\) for");
}
#endif

#if defined(TUR_QS_CHECK)
// A long text is measured inside a hold on its container: another thread
// that retires memory meanwhile is not held back. With the watch cut to a
// twentieth of a second (reading 8 MB online takes longer, a container's
// removal far less), a measurement that read its text online would be
// stopped while the other thread's memory waits.
TEST(ReclaimHoldsDeathTest, ALongTextIsMeasuredHoldingNothingBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_tur_qs_watch_ns = 50000000;
            comptest::Prog p(R"(rq = 0 churned = 0
t = new(8388608, 1, INT8) clean(t, 65)
fn churn($id, $d) { while rq == 0 { $c = new(256, 1, INT8) remove($c) churned + 1 } }
th = thread_create(churn, 0)
while churned == 0 { sleep(1) }
i = 0 while i < 4 { w = get_text_xsize(t) h = get_text_ysize(t) r = get_text_xysize(t) i + 1 }
rq = 1 thread_destroy(th, 10000)
)");
            const bool ran = p.rc == 0 && p.run();
            std::fflush(nullptr);
            _exit(ran ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// Each mark of the built-in table says what a built-in may do; the checked
// builds stop one that does it without the mark: a built-in taken out of
// its mark here is stopped by name, where the table's own entry runs.
struct MarkCase {
    const char* builtin;
    uint8_t mark;         // taken away in the child
    const char* program;  // does what the mark allows
    const char* stop;     // the line it ends with
};

const MarkCase kMarks[] = {
    {"sleep", TUR_BIT_WAITS, "sleep(1)", "sleep\\(\\) waits \\(sleep\\) but is not marked as waiting"},
    // A stream on a FIFO may block: even asking where it is takes its turn,
    // which another thread blocked in a read may have.
    {"ftell", TUR_BIT_WAITS, "f = fopen(\"@FIFO\", \"rb+\") r = ftell(f) fclose(f)",
     "ftell\\(\\) waits \\(stream turn\\) but is not marked as waiting"},
    // The folder's name goes to the file layer as the program wrote it,
    // without tur_vm_make_full_path.
    {"new_flist", TUR_BIT_NAMES, "l = new_flist(\"@DIR\")",
     "new_flist\\(\\) takes a file name but is not marked as one"},
    // Packing works inside a hold, with nothing held back; the mark is
    // still what lets it work long.
    {"zlib_pack", TUR_BIT_LONG,
     "c = new(4194304, 1, INT32) generator(OP_RAND, c, 0, 1000000) p = zlib_pack(c, Z_BEST_COMPRESSION)",
     "zlib_pack\\(\\) works for .* but is not marked as long work"},
};

TEST(BuiltinMarksDeathTest, ABuiltInThatLacksItsMarkIsStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = ktest::sandbox_path("marks");
    std::filesystem::create_directories(dir);
    const bool strict = g_tur_qs_strict_marks.exchange(true);
    // A death test's child runs this again: each process feeds its own.
    // A FIFO opened for reading and writing at once needs no other end. A
    // death test's child runs this again: each process has its own.
    const std::string fifo_dir = ktest::sandbox_path("marks_fifo");
    std::filesystem::create_directories(fifo_dir);
    const std::string fifo = fifo_dir + "/fifo" + std::to_string(getpid());
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const MarkCase& c : kMarks) {
        SCOPED_TRACE(c.builtin);
        int32_t b = -1;
        for (int32_t i = 0; i < TUR_BUILTIN_NAMES; i++)
            if (strcmp(tur_builtin_names[i], c.builtin) == 0) b = i;
        ASSERT_GE(b, 0);
        ASSERT_TRUE(tur_builtin_traits[b] & c.mark) << "the table marks it";
        std::string src = c.program;
        if (src.find("@DIR") != std::string::npos) src.replace(src.find("@DIR"), 4, dir);
        if (src.find("@FIFO") != std::string::npos) src.replace(src.find("@FIFO"), 5, fifo);
        // With its mark it runs to its end.
        {
            comptest::Prog p(src);
            ASSERT_EQ(p.rc, 0) << p.error();
            EXPECT_TRUE(p.run()) << p.log();
        }
        EXPECT_DEATH(
            {
                // A tenth of a second of work is long enough to show.
                g_tur_qs_watch_ns = 100000000;
                tur_builtin_traits[b] &= (uint8_t)~c.mark;
                comptest::Prog p(src);
                p.run();
            },
            c.stop);
    }
    g_tur_qs_strict_marks = strict;
}

// Outside the strict check a missing mark is the table's fault, not the
// program's: the program goes on, and the line is logged once.
TEST(BuiltinMarks, AMissingMarkIsLoggedOnceAndTheProgramGoesOn) {
    ASSERT_FALSE(g_tur_qs_strict_marks.load());
    int32_t b = -1;
    for (int32_t i = 0; i < TUR_BUILTIN_NAMES; i++)
        if (strcmp(tur_builtin_names[i], "sleep") == 0) b = i;
    ASSERT_GE(b, 0);
    const uint8_t kept = tur_builtin_traits[b];
    tur_builtin_traits[b] &= (uint8_t)~TUR_BIT_WAITS;
    testing::internal::CaptureStdout();
    bool ran;
    {
        comptest::Prog p("i = 0 while i < 3 { sleep(1) i + 1 } done = 1");
        ran = p.rc == 0 && p.run() && p.get("done").i == 1;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    tur_builtin_traits[b] = kept;
    EXPECT_TRUE(ran);
    const std::string line = "sleep() waits (sleep) but is not marked as waiting";
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "logged more than once\n" << out;
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// A record the VM keeps for reuse is poisoned: a stale pointer's read is
// reported, not answered with whatever container took the record next.
TEST(ReclaimHoldsDeathTest, AStaleRecordIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            comptest::Prog p("");
            tur_vm* vm = p.vm;
            const int32_t c = tur_vm_new_container(-1, 16, 1, TUR_INT32, nullptr, vm);
            tur_container* stale;
            {
                tur_vm_reading section(vm);
                stale = tur_vm_get_container(c, vm);
            }
            tur_vm_remove_container(c, vm);
            tur_reclaim_pass(vm, true);
            tur_reclaim_pass(vm, true);
            volatile int32_t type = stale->type;
            (void)type;
        },
        "use-after-poison");
}
#endif

}  // namespace
