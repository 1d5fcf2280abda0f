// Changes of one container from two threads at once: no write made
// through another thread's newer record is lost; a built-in that grows a
// text writes into the record its resize made, never into another
// container that took the number between.
#include <gtest/gtest.h>

#include <thread>

#include "script/tur_container_ops.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

// Two threads resize one container within its block: one grows it a step
// at a time and marks each new element through the record it made, the
// other grows it to the whole block again and again, zeroing the bytes it
// adds (the block held other values before). Every mark stays: a resize
// writes into the room of a block only while no other resize can publish a
// record on it, and only from a record that is still the container's (a
// grow once cleared the grown bytes before its compare-and-swap, over
// another grow's marks).
TEST(ContainerRaces, TwoGrowsKeepEveryWrite) {
    comptest::Prog p("");
    tur_vm* vm = p.vm;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        int32_t c = tur_vm_new_container(-1, 4096, 1, TUR_INT32, nullptr, vm);
        ASSERT_GE(c, 0);
        tur_vm_clean_container(c, 0, 0x5a5a5a5a, 0, -1, vm);
        // A block of 4096 elements showing 1024: every size below is shared.
        ASSERT_EQ(tur_vm_resize_container(c, 1024, 1, -1, 0, vm), 0);
        std::atomic<bool> stop{false};
        std::thread grower([&] {
            while (!stop.load()) {
                tur_vm_reading section(vm);
                tur_vm_resize_container(c, 4096, 1, -1, 0, vm);
            }
        });
        for (int32_t k = 1024; k < 4096; k++) {
            tur_vm_reading section(vm);
            tur_container* made = nullptr;
            ASSERT_EQ(tur_vm_resize_container(c, k + 1, 1, -1, 0, vm, &made), 0);
            ASSERT_NE(made, nullptr);
            ASSERT_GE(made->size, (uint64_t)k + 1);
            ((int32_t*)made->data)[k] = k + 1;
        }
        stop = true;
        grower.join();
        ASSERT_EQ(tur_vm_resize_container(c, 4096, 1, -1, 0, vm), 0);
        const int32_t* d = (const int32_t*)vm->c[c]->data;
        int lost = 0;
        for (int32_t k = 1024; k < 4096; k++) lost += d[k] != k + 1;
        EXPECT_EQ(lost, 0);
        tur_vm_remove_container(c, vm);
    }
}

// sprintf2 past the end of a text grows it; another thread meanwhile
// removes the text and makes a one-byte one, which takes the same number.
// The filler and the output go into the grown record (they once went into
// whatever the number named after the resize: a heap overflow).
TEST(ContainerRaces, Sprintf2GrowsItsOwnText) {
    comptest::Prog p(R"(t = new(1, 1, INT8) rq = 0 swaps = 0 done = 0
fn swapper($id, $d) { while rq == 0 { remove(t) t = new(1, 1, INT8) swaps + 1 } }
th = thread_create(swapper, 0)
while swaps == 0 { sleep(1) }
i = 0 while i < 20000 { sprintf2(t, 1000, 0, "%d", i) i + 1 }
rq = 1 thread_destroy(th, 10000)
done = 1
)");
    ASSERT_EQ(p.rc, 0) << p.error();
    ASSERT_TRUE(p.run());
    EXPECT_EQ(p.get("done").i, 1);
    EXPECT_GT(p.get("swaps").i, 0);
}

}  // namespace
