// VM threads and events: slots on OS threads, the free-slot search with
// auto-destroy take-over, cooperative stopping (destroy and deinit), the
// 64-entry event queue and the event container.
#include <atomic>
#include <climits>
#include <thread>

#include "tests/common/test_util.h"
#include "script/tur_container.h"
#include "tests/script/test_vm_asm.h"

using namespace vmtest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

std::atomic<int> g_stop{0};
std::atomic<int> g_destroy_result{99};
std::atomic<int> g_in_block{0};

// Built-in 8: gives the test's stop flag. Built-in 9: the calling thread
// tries to destroy its own slot.
int stop_builtin(int32_t, int32_t count, uint32_t sp, tur_vm_thread* t, tur_vm*) {
    tur_vm_cell& r = t->stack[sp + count - 1];
    r.i = g_stop.load();
    r.type = TUR_CELL_INT;
    return 0;
}
std::atomic<int32_t> g_block_holds{-1};
// Built-in 10: blocks until the stop flag is up, whatever the VM wants,
// holding container g_block_holds (when set) as a long call holds what it
// works on, and writing into it once released.
int block_builtin(int32_t, int32_t, uint32_t, tur_vm_thread*, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(g_block_holds, vm);
    tur_vm_hold held(vm, c);
    g_in_block = 1;
    while (!g_stop) stime_sleep_ms(5);
    if (c) memset(c->data, 7, (size_t)c->size * 4);
    return 0;
}
int self_destroy_builtin(int32_t, int32_t, uint32_t, tur_vm_thread* t, tur_vm* vm) {
    g_destroy_result = tur_vm_destroy_thread((int32_t)t->number, INT_MAX, vm);
    return 0;
}

class Threads : public VmTest {
protected:
    uint32_t wait_addr = 0, spin_addr = 0, work_addr = 0;
    int32_t marks = -1;
    void SetUp() override {
        VmTest::SetUp();
        tur_builtin_handlers[8] = stop_builtin;
        tur_builtin_handlers[9] = self_destroy_builtin;
        tur_builtin_handlers[10] = block_builtin;
        g_stop = 0;
        Asm a;
        a.op(OPCODE_RET_INT_INLINE, 0);
        // wait(): loops until the stop flag is up, returns 5
        a.label("wait").builtin(8, 0).jump(OPCODE_JMP_IF_FALSE, "wait").op(OPCODE_RET_INT_INLINE, 5);
        // spin(): never ends by itself
        a.label("spin").jump(OPCODE_JMP, "spin");
        // work(c, i): c[i] = 1; return i * 2
        a.label("work").push_int(0).op(OPCODE_PUSH_ARG).push_int(1).op(OPCODE_PUSH_ARG).push_int(1);
        a.op(OPCODE_SAVE_TO_MEM).push_int(1).op(OPCODE_PUSH_ARG).push_int(2).op(OPCODE_MUL).op(OPCODE_RET);
        a.label("selfkill").builtin(9, 0, true).op(OPCODE_RET_INT_INLINE, 1);
        a.label("block").builtin(10, 0, true).op(OPCODE_RET_INT_INLINE, 1);
        a.load(vm);
        block_addr = a.labels["block"];
        wait_addr = a.labels["wait"];
        spin_addr = a.labels["spin"];
        work_addr = a.labels["work"];
        self_addr = a.labels["selfkill"];
        marks = tur_vm_new_container(-1, 32, 1, TUR_INT32, nullptr, vm);
        memset(vm->c[marks]->data, 0, 32 * 4);
    }
    void TearDown() override {
        g_stop = 1;
        VmTest::TearDown();
        tur_builtin_handlers[8] = nullptr;
        tur_builtin_handlers[9] = nullptr;
        tur_builtin_handlers[10] = nullptr;
    }
    uint32_t self_addr = 0, block_addr = 0;
    int32_t start(uint32_t addr, int32_t number = TUR_THREAD_ANY, tur_vm_cell* args = nullptr,
                  int32_t count = 0) {
        tur_vm_start s = {(int32_t)addr, args, count};
        return tur_vm_run(number, 1, &s, 1, vm);
    }
    void wait_finished(int32_t n) {
        for (int i = 0; i < 5000 && sthread_is_finished(&vm->threads[n]->os_thread) != 1; i++)
            stime_sleep_ms(1);
        ASSERT_EQ(sthread_is_finished(&vm->threads[n]->os_thread), 1);
    }
};

TEST_F(Threads, StartWaitAndReadResults) {
    int32_t n[10];
    for (int i = 0; i < 10; i++) {
        tur_vm_cell args[2] = {ci(marks), ci(i)};
        n[i] = start(work_addr, TUR_THREAD_ANY, args, 2);
        ASSERT_GE(n[i], 0);
        ASSERT_LE(n[i], TUR_THREAD_SEARCH_LAST);
    }
    for (int i = 0; i < 10; i++) {
        wait_finished(n[i]);
        tur_vm_cell r;
        ASSERT_EQ(tur_vm_get_thread_result(n[i], vm, &r), 0);
        EXPECT_TRUE(same(r, ci(2 * i)));
        EXPECT_EQ(tur_vm_destroy_thread(n[i], INT_MAX, vm), 0);
        EXPECT_EQ(((int32_t*)vm->c[marks]->data)[i], 1);
        // A destroyed slot is empty again.
        EXPECT_EQ(tur_vm_get_thread_result(n[i], vm, &r), -1);
        EXPECT_EQ(tur_vm_destroy_thread(n[i], INT_MAX, vm), -1);
    }
}

TEST_F(Threads, TwentyNineSlotsThenNoFreeSlot) {
    // Slot 0 is the main program's; a search covers 0 to 28 only.
    for (int i = 0; i <= TUR_THREAD_SEARCH_LAST; i++) ASSERT_EQ(start(wait_addr), i);
    EXPECT_EQ(start(wait_addr), -1);
    EXPECT_NE(log_text().find("Can't create a new thread. No free slots.\n"), std::string::npos);
    // Fixed numbers are still reachable.
    EXPECT_EQ(start(wait_addr, TUR_THREAD_VIDEO), TUR_THREAD_VIDEO);
    // A slot whose OS thread still runs is not given a second one.
    EXPECT_EQ(start(wait_addr, 3), -1);
    g_stop = 1;
    for (int i = 0; i <= TUR_THREAD_SEARCH_LAST; i++) EXPECT_EQ(tur_vm_destroy_thread(i, INT_MAX, vm), 0);
    EXPECT_EQ(tur_vm_destroy_thread(TUR_THREAD_VIDEO, INT_MAX, vm), 0);
}

TEST_F(Threads, AutoDestroyThreadsGiveTheirSlotsBack) {
    g_stop = 1;  // every wait() returns at once
    for (int i = 0; i <= TUR_THREAD_SEARCH_LAST; i++) {
        int32_t n = start(wait_addr);
        ASSERT_EQ(n, i);
        wait_finished(n);
    }
    // Ended, but not flagged: no slot.
    EXPECT_EQ(start(wait_addr), -1);
    for (int i = 0; i <= TUR_THREAD_SEARCH_LAST; i++) vm->threads[i]->flags |= THREAD_FLAG_AUTO_DESTROY;
    for (int round = 0; round < 60; round++) {
        int32_t n = start(wait_addr);
        ASSERT_GE(n, 0) << round;
        vm->threads[n]->flags |= THREAD_FLAG_AUTO_DESTROY;
        wait_finished(n);
    }
}

TEST_F(Threads, NegativeTimeoutLeavesARunningThreadAlone) {
    int32_t n = start(wait_addr);
    ASSERT_GE(n, 0);
    EXPECT_EQ(tur_vm_destroy_thread(n, -30, vm), 1);
    ASSERT_NE(vm->threads[n], nullptr);
    EXPECT_EQ(vm->threads[n]->running, 1);
    g_stop = 1;
    EXPECT_EQ(tur_vm_destroy_thread(n, -2000, vm), 0);
    EXPECT_EQ(vm->threads[n], nullptr);
}

TEST_F(Threads, PositiveTimeoutHaltsAnEndlessThread) {
    int32_t n = start(spin_addr);
    ASSERT_GE(n, 0);
    EXPECT_EQ(tur_vm_destroy_thread(n, 20, vm), 1);
    EXPECT_EQ(vm->threads[n], nullptr);
}

TEST_F(Threads, AThreadCannotDestroyItself) {
    int32_t n = start(self_addr);
    ASSERT_GE(n, 0);
    wait_finished(n);
    EXPECT_EQ(g_destroy_result.load(), -1);
    EXPECT_NE(log_text().find("can't destroy itself"), std::string::npos);
    EXPECT_EQ(tur_vm_destroy_thread(n, INT_MAX, vm), 0);
}

// Threads that do not end within deinit's grace are halted through their
// running flag, all of them, and each is named.
TEST_F(Threads, DeinitHaltsThreadsThatDoNotEnd) {
    int32_t a = start(spin_addr, 0), b = start(spin_addr);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tur_vm_deinit(vm), 0);
    std::string out = testing::internal::GetCapturedStdout();
    for (int32_t n : {a, b}) {
        std::string line =
            "Thread " + std::to_string(n) + " is not responding. Forcibly removed (via halt).\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    ASSERT_EQ(tur_vm_init(vm, nullptr), 0);  // for TearDown
}

// A thread held inside a built-in that an interrupt does not end (this one
// sleeps again) is never cancelled: deinit lets it go on in its call, with
// everything of the VM left to it (deinit gives 1), the container the call
// holds included, without waiting for that hold; the thread, once
// released, writes and ends on memory that is still there (ASan would
// tell), and nothing stays counted (the environment's check at the end).
TEST_F(Threads, DeinitLeavesAThreadStuckInABuiltIn) {
    g_in_block = 0;
    g_block_holds = marks;
    ASSERT_GE(start(block_addr, 0), 0);
    // On a loaded machine the thread may not have reached the built-in yet.
    for (int i = 0; i < 400 && !g_in_block; i++) stime_sleep_ms(5);
    ASSERT_EQ(g_in_block.load(), 1);
    const int left = sthread_left_running();
    testing::internal::CaptureStdout();
    EXPECT_EQ(tur_vm_deinit(vm), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Thread 0 is not responding. It is left in its current call.\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("in use by another thread"), std::string::npos) << out;
    EXPECT_EQ(sthread_left_running(), left + 1);
    g_stop = 1;
    for (int i = 0; i < 10000 && sthread_left_running() != left; i++) stime_sleep_ms(1);
    EXPECT_EQ(sthread_left_running(), left);
    g_block_holds = -1;
    ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
}

// Memory a removal retires goes while the threads run: one in a loop that
// calls nothing (asked by the reclaimer, it announces at its next jump) and
// one blocked in a call that looked up no container (offline) hold nothing
// back; a record found by a call stays until that call returns.
TEST_F(Threads, RetiredMemoryGoesWhileThreadsRunOrBlock) {
    g_in_block = 0;
    g_block_holds = -1;
    const int32_t spinner = start(spin_addr);
    ASSERT_GE(spinner, 0);
    ASSERT_GE(start(block_addr), 0);
    for (int i = 0; i < 10000 && !g_in_block; i++) stime_sleep_ms(1);
    ASSERT_EQ(g_in_block.load(), 1);
    tur_reclaim& rc = vm->reclaim;
    const uint64_t before = rc.freed_bytes.load();
    const int32_t c = tur_vm_new_container(-1, 1 << 20, 1, TUR_INT8, nullptr, vm);
    ASSERT_GE(c, 0);
    tur_vm_remove_container(c, vm);
    for (int i = 0; i < 20000 && rc.freed_bytes.load() - before < (1u << 20); i++) stime_sleep_ms(1);
    EXPECT_GE(rc.freed_bytes.load() - before, 1u << 20);

    // A call that holds a record: the block stays while it blocks, and the
    // records of later changes go past it once it returns.
    g_stop = 0;
    g_in_block = 0;
    const int32_t held = tur_vm_new_container(-1, 64, 1, TUR_INT32, nullptr, vm);
    g_block_holds = held;
    const int32_t blocker = start(block_addr);
    ASSERT_GE(blocker, 0);
    for (int i = 0; i < 10000 && !g_in_block; i++) stime_sleep_ms(1);
    ASSERT_EQ(g_in_block.load(), 1);
    tur_vm_remove_container(held, vm);
    tur_reclaim_pass(vm, true);
    tur_reclaim_pass(vm, true);
    g_stop = 1;  // it writes into the block it found: still there
    wait_finished(blocker);
    uint64_t waiting = 1;
    for (int i = 0; i < 20000 && (waiting = tur_reclaim_pass(vm, true)) != 0; i++) stime_sleep_ms(1);
    EXPECT_EQ(waiting, 0u);
    g_block_holds = -1;
    (void)spinner;
}

TEST_F(Threads, DeinitWaitsForThreadsThatEnd) {
    for (int i = 0; i < 5; i++) ASSERT_GE(start(wait_addr), 0);
    // The threads end once deinit has begun to wait for them (no thread
    // starts from then on), not after a sleep: one that a loaded machine
    // stretched let them go late in the grace, and one that ended before
    // deinit began proved nothing.
    std::thread release([this] {
        for (int i = 0; i < 60000; i++) {
            smutex_lock(&vm->threads_mutex);
            const bool waiting = vm->threads_ending != 0;
            smutex_unlock(&vm->threads_mutex);
            if (waiting) break;
            stime_sleep_ms(1);
        }
        g_stop = 1;
    });
    // Threads that end by themselves are waited for, not given up on: no
    // "not responding" (an elapsed time would tell the same on an idle
    // machine only).
    testing::internal::CaptureStdout();
    tur_vm_deinit(vm);
    std::string out = testing::internal::GetCapturedStdout();
    release.join();
    EXPECT_EQ(out.find("not responding"), std::string::npos) << out;
    ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
}

// The audio callback's slot is reused without the threads mutex: a call
// completes while another thread holds it (a thread start waiting for an
// old thread, a deinit waiting for threads to end).
TEST_F(Threads, CallbackSlotsDoNotWaitForTheThreadsMutex) {
    tur_vm_cell args[2] = {ci(marks), ci(31)};
    tur_vm_start s = {(int32_t)work_addr, args, 2};
    ASSERT_EQ(tur_vm_run(TUR_THREAD_AUDIO, 0, &s, 1, vm), TUR_THREAD_AUDIO);  // first use makes the slot
    std::atomic<int> held{0}, done{0};
    std::thread holder([&] {
        smutex_lock(&vm->threads_mutex);
        held = 1;
        for (int i = 0; i < 5000 && !done; i++) stime_sleep_ms(1);
        held = 2;
        smutex_unlock(&vm->threads_mutex);
    });
    while (held == 0) stime_sleep_ms(1);
    args[1] = ci(21);
    EXPECT_EQ(tur_vm_run(TUR_THREAD_AUDIO, 0, &s, 1, vm), TUR_THREAD_AUDIO);
    tur_vm_cell r;
    EXPECT_EQ(tur_vm_get_thread_result(TUR_THREAD_AUDIO, vm, &r), 0);
    EXPECT_EQ(held.load(), 1);  // the mutex was still held throughout
    done = 1;
    holder.join();
    EXPECT_TRUE(same(r, ci(42)));
    EXPECT_EQ(((int32_t*)vm->c[marks]->data)[21], 1);
}

class Events : public VmTest {
protected:
    int32_t evc = -1;
    void SetUp() override {
        VmTest::SetUp();
        evc = tur_vm_new_container(-1, 16, 1, TUR_INT32, nullptr, vm);
        memset(vm->c[evc]->data, 0, 64);
        vm->event_container = evc;
    }
    int32_t ev(int i) { return ((int32_t*)vm->c[evc]->data)[i]; }
};

TEST_F(Events, QueueOf64KeepsOrderAndRefusesThe65th) {
    for (int i = 0; i < TUR_EVENTS; i++)
        ASSERT_EQ(tur_vm_send_event(EVT_BUTTONDOWN, 0, 0, 0, 'a' + i % 26, i, 0, vm), 0);
    EXPECT_EQ(tur_vm_send_simple_event(EVT_QUIT, 0, vm), 1);
    for (int i = 0; i < TUR_EVENTS; i++) {
        ASSERT_EQ(tur_vm_pop_event(vm), 1);
        EXPECT_EQ(ev(EVT_TYPE), EVT_BUTTONDOWN);
        EXPECT_EQ(ev(EVT_SCANCODE), i);
    }
    EXPECT_EQ(tur_vm_pop_event(vm), 0);
    // The ring wraps.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 40; i++) ASSERT_EQ(tur_vm_send_simple_event(EVT_QUIT, i, vm), 0);
        for (int i = 0; i < 40; i++) {
            ASSERT_EQ(tur_vm_pop_event(vm), 1);
            EXPECT_EQ(ev(EVT_FLAGS), i);
        }
    }
    EXPECT_EQ(tur_vm_send_event(1, 0, 0, 0, 0, 0, 0, nullptr), 2);
}

TEST_F(Events, FieldsPixelSizeAndFlags) {
    vm->pixel_size = 2;
    uint32_t before = stime_ms();
    tur_vm_send_event(EVT_MOUSEBUTTONDOWN, 0x1FF, 100, 50, 0x1234, 3, 1024, vm);
    tur_vm_send_event(EVT_MOUSEMOVE, 1, -101, -3, 0, 0, 0, vm);
    vm->pixel_size = 0;
    tur_vm_send_event(EVT_MOUSEMOVE, 0, 100, 100, 0, 0, 0, vm);
    ASSERT_EQ(tur_vm_pop_event(vm), 1);
    EXPECT_EQ(ev(EVT_TYPE), EVT_MOUSEBUTTONDOWN);
    EXPECT_EQ(ev(EVT_FLAGS), 0xFF);
    EXPECT_EQ(ev(EVT_X), 50);
    EXPECT_EQ(ev(EVT_Y), 25);
    EXPECT_EQ(ev(EVT_KEY), 0x1234);
    EXPECT_EQ(ev(EVT_SCANCODE), 3);
    EXPECT_EQ(ev(EVT_PRESSURE), 1024);
    EXPECT_LE((uint32_t)ev(EVT_TIME) - before, 1000u);
    EXPECT_EQ(ev(8), 0);  // only the first eight elements are written
    ASSERT_EQ(tur_vm_pop_event(vm), 1);
    EXPECT_EQ(ev(EVT_X), -50);
    EXPECT_EQ(ev(EVT_Y), -1);
    EXPECT_EQ(ev(EVT_FLAGS), 1);
    ASSERT_EQ(tur_vm_pop_event(vm), 1);
    EXPECT_EQ(ev(EVT_X), 0);
}

TEST_F(Events, UnsuitableEventContainerDropsTheEvent) {
    int32_t small = tur_vm_new_container(-1, 15, 1, TUR_INT32, nullptr, vm);
    int32_t bytes = tur_vm_new_container(-1, 64, 1, TUR_INT8, nullptr, vm);
    memset(vm->c[small]->data, 0x55, 60);
    memset(vm->c[bytes]->data, 0x55, 64);
    const int32_t targets[] = {small, bytes, -1, 99999};
    for (int32_t t : targets) {
        vm->event_container = t;
        tur_vm_send_simple_event(EVT_QUIT, 1, vm);
        EXPECT_EQ(tur_vm_pop_event(vm), 1);
        EXPECT_EQ(vm->events_num, 0);
    }
    EXPECT_EQ(((uint8_t*)vm->c[small]->data)[0], 0x55);
    EXPECT_EQ(((uint8_t*)vm->c[bytes]->data)[0], 0x55);
}

// One producer (the engine thread's role) and one consumer thread.
TEST_F(Events, ProducerAndConsumerOnTwoThreads) {
    const int total = 20000;
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        int last = -1;
        while (taken < total) {
            if (tur_vm_pop_event(vm)) {
                int v = ((int32_t*)vm->c[evc]->data)[EVT_KEY];
                EXPECT_EQ(v, (last + 1) & 0xFFFF);
                last = v;
                taken++;
            }
        }
    });
    for (int i = 0; i < total;) {
        if (tur_vm_send_event(EVT_BUTTONDOWN, 0, 0, 0, i & 0xFFFF, 0, 0, vm) == 0) i++;
    }
    consumer.join();
    EXPECT_EQ(taken.load(), total);
}

}  // namespace
