// Growing a container in small steps costs the same per step however long
// it is already: resize(c, i + 1, 1) and strcat(c, "ab") repeated n times
// ask the allocator for bytes in proportion to n, not for a block of the
// whole size at every step. Measured in bytes, never in time: at two
// lengths 4x apart the bytes grow at most 8x (a copy of everything at each
// step makes it 16x).
#include <cstdio>
#include <string>

#include "script/tur_container.h"
#include "tests/common/alloc_bytes.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

struct Growth {
    const char* name;
    const char* program;  // N steps; the container grown is `c`
    int64_t bytes_per_step;
};

const Growth kGrowths[] = {
    {"resize by one element", "c = new(1, 1, INT8) i = 0 while i < N { resize(c, i + 1, 1) i + 1 }\n", 1},
    {"strcat of two bytes", "c = new(1, 1, INT8) c[0] = 0 i = 0 while i < N { strcat(c, \"ab\") i + 1 }\n",
     2},
};

// Bytes the program's thread asked for in n steps.
uint64_t bytes_for(const Growth& g, int n) {
    std::string src = "N = " + std::to_string(n) + "\n" + g.program;
    Prog p(src);
    EXPECT_EQ(p.rc, 0) << p.error();
    const uint64_t before = g_bytes_asked.load();
    t_counting_bytes = true;
    const bool ran = p.run();
    t_counting_bytes = false;
    const uint64_t bytes = g_bytes_asked.load() - before;
    EXPECT_TRUE(ran);
    tur_vm_cell c = p.get("c");
    const tur_container* k = tur_vm_get_container(c.i, p.vm);
    EXPECT_TRUE(k && (int64_t)k->size == g.bytes_per_step * n) << (k ? (int64_t)k->size : -1);
    return bytes;
}

TEST(ContainerGrowth, SmallStepsCostTheSameEachWhateverTheLength) {
    const int kShort = 5000, kLong = 4 * kShort;
    for (const Growth& g : kGrowths) {
        SCOPED_TRACE(g.name);
        const uint64_t a = bytes_for(g, kShort), b = bytes_for(g, kLong);
        std::printf("%s: %d steps %llu bytes, %d steps %llu bytes (%.1fx)\n", g.name, kShort,
                    (unsigned long long)a, kLong, (unsigned long long)b, a ? (double)b / (double)a : 0.0);
        ASSERT_GT(a, 0u) << "nothing counted";
        EXPECT_LE(b, 8 * a);
    }
}

}  // namespace
