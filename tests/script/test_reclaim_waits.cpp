// A thread that waits (in mutex_lock of a held mutex, in thread_destroy of
// a thread that runs on, in sleep) after it used a container holds back no
// reclamation: a container the host removes meanwhile is freed while the
// thread still waits. The wait in mutex_lock held every retired block until
// the mutex came free.
#include <gtest/gtest.h>

#include "base/stime.h"
#include "script/tur_container.h"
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

}  // namespace
