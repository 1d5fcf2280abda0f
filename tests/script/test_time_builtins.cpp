// Time, event and thread built-ins where a program alone can't show it:
// events injected from the host side reach the script's get_event, and
// thread_create fails cleanly once every script slot is taken.
#include <gtest/gtest.h>

#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

TEST(TimeBuiltins, InjectedEventsAreTakenOldestFirstThenTheQueueIsEmpty) {
    Prog p("a = get_event() b = get_event() c = get_event()");
    ASSERT_EQ(p.rc, 0) << p.error();
    ASSERT_EQ(tur_vm_send_event(EVT_MOUSEBUTTONDOWN, 0, 10, 20, 1, 0, 0, p.vm), 0);
    ASSERT_EQ(tur_vm_send_event(EVT_MOUSEBUTTONUP, 0, 11, 21, 1, 0, 0, p.vm), 0);
    ASSERT_TRUE(p.run());
    EXPECT_EQ(p.get("a").i, 1);
    EXPECT_EQ(p.get("b").i, 1);
    EXPECT_EQ(p.get("c").i, 0);
}

TEST(TimeBuiltins, ThreadCreateFailsWhenAllSlotsAreTaken) {
    Prog p(
        "fn wait_go($id, $d) { while release == 0 { sleep(1) } } release = 0 made = 0 failed = 0 "
        "t = new(40, 1, INT32) clean(t, -1) i = 0 "
        "while i < 30 { n = thread_create(wait_go, i) t[i] = n if n >= 0 { made + 1 } else { failed + 1 } i "
        "+ 1 } "
        "release = 1 bad = 0 i = 0 "
        "while i < 30 { if t[i] >= 0 { if thread_destroy(t[i]) != 0 { bad + 1 } } i + 1 }");
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("made").i, 28);  // slots 1 to 28; slot 0 runs the main program
    EXPECT_EQ(p.get("failed").i, 2);
    EXPECT_EQ(p.get("bad").i, 0);
    EXPECT_NE(p.log().find("No free slots"), std::string::npos);
}

TEST(TimeBuiltins, SleepEndsWhenItsThreadIsAskedToStop) {
    // A thread asleep for a minute still ends within the destroy's grace.
    Prog p(
        "fn sleeper($id, $d) { going = 1 sleep(60000) } going = 0 t = thread_create(sleeper, 0) "
        "while going == 0 { sleep(1) } r = thread_destroy(t, 0)");
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("r").i, 1);
    EXPECT_EQ(p.log().find("not responding"), std::string::npos) << p.log();
}

}  // namespace
