// Memory manager: sizes and accounting, the growth helpers, the leak report
// and failed allocations.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "base/smem.h"
#include "tests/common/heap_after_large_frees.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class Smem : public testing::Test {
protected:
    void SetUp() override { smem_global_init(); }
    void TearDown() override {
        CaptureStdout();
        smem_global_deinit();
        GetCapturedStdout();
    }
    // Runs the leak report and returns what it logged.
    static std::string deinit_log() {
        CaptureStdout();
        smem_global_deinit();
        std::string out = GetCapturedStdout();
        smem_global_init();
        return out;
    }
};

bool all_zero(const void* p, size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
        if (((const uint8_t*)p)[i]) return false;
    return true;
}

TEST_F(Smem, SizesUsageAndPeak) {
    void* z = smem_alloc(0);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(smem_get_size(z), 0u);
    EXPECT_EQ(smem_get_usage(), 24u);
    // The size is readable by anyone at pointer - 24.
    void* a = smem_alloc(100);
    EXPECT_EQ(*(const uint64_t*)((const char*)a - 24), 100u);
    EXPECT_EQ((uintptr_t)a % 8, 0u);
    EXPECT_EQ(smem_get_usage(), 24u + 124u);
    smem_free(a);
    EXPECT_EQ(smem_get_usage(), 24u);
    EXPECT_EQ(smem_get_peak(), 148u);
    smem_free(z);
    EXPECT_EQ(smem_get_usage(), 0u);
    EXPECT_EQ(smem_free(nullptr), nullptr);

    CaptureStdout();
    smem_print_usage();
    EXPECT_EQ(GetCapturedStdout(), "Max memory used: 148\n");
    void* c = smem_alloc(1000);
    CaptureStdout();
    smem_print_usage();
    EXPECT_EQ(GetCapturedStdout(), "Max memory used: 1024\nNot freed: 1024\n");
    smem_free(c);
}

TEST_F(Smem, Resize) {
    char* p = (char*)smem_alloc(16);
    memcpy(p, "0123456789abcdef", 16);
    EXPECT_EQ(smem_resize(p, 16), p);  // same size: same block
    p = (char*)smem_resize(p, 100000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "0123456789abcdef", 16), 0);
    EXPECT_EQ(smem_get_size(p), 100000u);
    EXPECT_EQ(smem_get_usage(), 100024u);
    p = (char*)smem_resize(p, 4);
    EXPECT_EQ(memcmp(p, "0123", 4), 0);
    EXPECT_EQ(smem_get_usage(), 28u);
    EXPECT_EQ(smem_get_peak(), 100024u);

    // Added bytes are zero with resize_zero, also when the block moves.
    memset(p, 0xAB, 4);
    p = (char*)smem_resize_zero(p, 5000);
    EXPECT_EQ((uint8_t)p[3], 0xAB);
    EXPECT_TRUE(all_zero(p, 4, 5000));
    smem_free(p);

    void* n = smem_resize(nullptr, 7);
    EXPECT_EQ(smem_get_size(n), 7u);
    void* nz = smem_resize_zero(nullptr, 33);
    EXPECT_TRUE(all_zero(nz, 0, 33));
    smem_free(n);
    smem_free(nz);
    EXPECT_EQ(smem_get_usage(), 0u);
}

TEST_F(Smem, Grow) {
    uint8_t* p = (uint8_t*)smem_grow(nullptr, 10, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(smem_get_size(p), 10u);  // no reserve for a new block
    EXPECT_TRUE(all_zero(p, 0, 10));
    memset(p, 0x55, 10);
    EXPECT_EQ(smem_grow(p, 10, 100), p);
    p = (uint8_t*)smem_grow(p, 11, 100);
    EXPECT_EQ(smem_get_size(p), 111u);
    EXPECT_EQ(p[9], 0x55);
    EXPECT_TRUE(all_zero(p, 10, 111));
    smem_free(p);
}

TEST_F(Smem, WriteAt) {
    char* p = (char*)smem_write_at(nullptr, 4, 10, "abc", 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(smem_get_size(p), 7u);
    EXPECT_TRUE(all_zero(p, 0, 4));
    EXPECT_EQ(memcmp(p + 4, "abc", 3), 0);
    EXPECT_EQ(smem_write_at(p, 0, 0, nullptr, 3), p);
    EXPECT_EQ(smem_write_at(p, 0, 0, "x", 0), p);
    // Overlapping source inside the block itself.
    p = (char*)smem_write_at(p, 5, 10, p + 4, 3);
    EXPECT_EQ(smem_get_size(p), 18u);
    EXPECT_EQ(memcmp(p + 4, "aabc", 4), 0);
    smem_free(p);
}

TEST_F(Smem, Strings) {
    EXPECT_EQ(smem_strdup(nullptr), nullptr);
    char* s = smem_strdup("hello");
    EXPECT_EQ(smem_get_size(s), 6u);
    EXPECT_STREQ(s, "hello");

    // "hello" in 6 bytes + "xyz": 5 + 3 + 64 bytes.
    s = smem_strcat(s, "xyz");
    EXPECT_EQ(smem_get_size(s), 72u);
    EXPECT_STREQ(s, "helloxyz");
    char* before = s;
    s = smem_strcat(s, "!");
    EXPECT_EQ(s, before);
    EXPECT_EQ(smem_get_size(s), 72u);
    EXPECT_STREQ(s, "helloxyz!");
    EXPECT_EQ(smem_strcat(s, ""), s);
    EXPECT_EQ(smem_strcat(s, nullptr), s);
    smem_free(s);

    char* one = smem_strcat(nullptr, "q");
    EXPECT_EQ(smem_get_size(one), 2u);
    EXPECT_STREQ(one, "q");
    smem_free(one);

    // A block without a terminator is taken as full, never read past.
    char* raw = (char*)smem_alloc(4);
    memcpy(raw, "abcd", 4);
    raw = smem_strcat(raw, "e");
    EXPECT_STREQ(raw, "abcde");
    smem_free(raw);

    char* c = (char*)smem_clone(nullptr);
    EXPECT_EQ(c, nullptr);
    char* src = smem_strdup("clone me");
    c = (char*)smem_clone(src);
    EXPECT_NE(c, src);
    EXPECT_EQ(smem_get_size(c), 9u);
    EXPECT_STREQ(c, "clone me");
    smem_free(c);
    smem_free(src);
    EXPECT_EQ(smem_get_usage(), 0u);
}

TEST_F(Smem, PtrArray) {
    void** a = nullptr;
    static int marker;
    EXPECT_EQ(smem_ptr_array_set(&a, &marker, 0, 5), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(smem_get_size(a), 48u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(a[i], nullptr);
    EXPECT_EQ(a[5], &marker);
    EXPECT_EQ(smem_ptr_array_set(&a, "name", 1, 6), 0);
    EXPECT_EQ(smem_get_size(a), 56u + 512u);
    EXPECT_STREQ((const char*)a[6], "name");
    EXPECT_EQ(smem_get_size(a[6]), 5u);  // a managed copy
    void** same = a;
    EXPECT_EQ(smem_ptr_array_set(&a, nullptr, 0, 70), 0);  // fits the reserve
    EXPECT_EQ(a, same);
    smem_free(a[6]);
    smem_free(a);

    // A growth that cannot succeed: result 3 and no array.
    void** b = nullptr;
    smem_ptr_array_set(&b, nullptr, 0, 0);
    CaptureStdout();
    EXPECT_EQ(smem_ptr_array_set(&b, nullptr, 0, SIZE_MAX / 8), 3);
    GetCapturedStdout();
    EXPECT_EQ(b, nullptr);
}

TEST_F(Smem, FailedAllocation) {
    // Sizes where size + 24 would wrap must fail, not hand out a tiny block.
    const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 10, (size_t)PTRDIFF_MAX};
    for (size_t size : sizes) {
        smem_error_size = 0;
        CaptureStdout();
        EXPECT_EQ(smem_alloc(size), nullptr);
        EXPECT_EQ(GetCapturedStdout(), "MEM ALLOC ERROR " + std::to_string(size) + "\n");
        EXPECT_EQ(smem_error_size, size);
    }
    // Only the first failure is kept until someone takes it.
    smem_error_size = 0;
    CaptureStdout();
    smem_alloc(SIZE_MAX - 1);
    smem_alloc(SIZE_MAX - 2);
    GetCapturedStdout();
    EXPECT_EQ(smem_error_size, SIZE_MAX - 1);
    smem_error_size = 0;

    // A failed resize keeps the old block, logs nothing, records nothing.
    char* p = smem_strdup("keep");
    CaptureStdout();
    EXPECT_EQ(smem_resize(p, SIZE_MAX - 4), nullptr);
    EXPECT_EQ(smem_grow(p, 10, SIZE_MAX - 4), nullptr);
    EXPECT_EQ(smem_write_at(p, SIZE_MAX - 2, 0, "abc", 3), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(smem_error_size, 0u);
    EXPECT_STREQ(p, "keep");
    EXPECT_EQ(smem_get_usage(), 29u);
    smem_free(p);
    EXPECT_EQ(smem_get_usage(), 0u);
}

TEST_F(Smem, LeakReportAndListOrder) {
    EXPECT_EQ(deinit_log(), "");

    // Free the head, a middle block, the tail: the rest stays in order and
    // the list stays sound in both directions for later appends.
    void* b[6];
    for (int i = 0; i < 6; i++) b[i] = smem_alloc(i + 1);
    smem_free(b[0]);
    smem_free(b[3]);
    smem_free(b[5]);
    void* late = smem_alloc(7);
    b[2] = smem_resize(b[2], 100000);  // moves, keeps its place
    smem_free(late);
    void* last = smem_alloc(8);
    EXPECT_EQ(deinit_log(), "MEMORY CLEANUP: 2, 100000, 5, 8\n");
    (void)last;

    // The only block, freed, leaves an empty list.
    void* only = smem_alloc(3);
    smem_free(only);
    EXPECT_EQ(deinit_log(), "");

    // At most 64 sizes, then "...".
    std::string want = "MEMORY CLEANUP: ";
    for (int i = 0; i < 70; i++) {
        smem_alloc(i);
        if (i < 64) want += (i ? ", " : "") + std::to_string(i);
    }
    want += "...\n";
    EXPECT_EQ(deinit_log(), want);
    EXPECT_EQ(smem_get_usage(), 0u);
}

TEST_F(Smem, Detach) {
    size_t header = 0;
    EXPECT_EQ(smem_detach(nullptr, &header), nullptr);
    EXPECT_EQ(header, 0u);
    char* p = smem_strdup("mine now");
    void* raw = smem_detach(p, &header);
    EXPECT_EQ(header, 24u);
    EXPECT_EQ((char*)raw + header, p);
    EXPECT_EQ(smem_get_usage(), 0u);
    EXPECT_EQ(deinit_log(), "");  // no longer reported
    EXPECT_STREQ(p, "mine now");
    free(raw);
}

// Blocks left to a thread that never ended: still usable, out of the use
// count and the leak report, and freed or resized later on their own
// (ASan reports a block freed twice or written after its free).
TEST_F(Smem, LeftBlocksStayUsableOutsideTheReport) {
    char* a = smem_strdup("left by hand");
    char* b = smem_strdup("left by a teardown");
    char* kept = smem_strdup("freed as usual");
    smem_leave(a);
    smem_leave(a);  // once is enough
    int prev = smem_set_leaving(1);
    EXPECT_EQ(prev, 0);
    smem_free(b);
    EXPECT_EQ(smem_set_leaving(prev), 1);
    smem_free(kept);
    EXPECT_EQ(smem_get_usage(), 0u);
    EXPECT_STREQ(a, "left by hand");
    EXPECT_STREQ(b, "left by a teardown");
    b = (char*)smem_resize(b, 4096);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "left by a teardown");
    CaptureStdout();
    smem_print_usage();
    std::string report = GetCapturedStdout();
    EXPECT_NE(report.find("Left to threads that did not end: "), std::string::npos) << report;
    EXPECT_EQ(report.find("Not freed"), std::string::npos) << report;
    EXPECT_EQ(deinit_log(), "");
    smem_free(a);
    smem_free(b);
    EXPECT_EQ(smem_get_usage(), 0u);
}

// Bytes of a range that are in memory (mincore, page by page).
size_t resident(const void* p, size_t bytes) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const uintptr_t a = (uintptr_t)p & ~(uintptr_t)(page - 1);
    const size_t n = ((uintptr_t)p + bytes - a + page - 1) / page;
    std::vector<unsigned char> v(n);
    EXPECT_EQ(mincore((void*)a, n * page, v.data()), 0);
    size_t count = 0;
    for (unsigned char b : v) count += b & 1;
    return count * page;
}

// Large blocks are pages of their own: fresh (no memory until written)
// whatever the C library's heap went through before, whose mmap threshold
// rises after large frees. Resized within that size or across it, they
// keep their bytes, place and count, and are detached, left and reported
// like any other block.
TEST_F(Smem, LargeBlocksAreFreshPagesAndBehaveAsAnyOther) {
    const size_t mb = 1 << 20;
    ktest::leave_heap_as_after_large_frees();
    for (size_t n : {2 * mb, 10 * mb, 30 * mb}) {
        SCOPED_TRACE(n);
        void* z = smem_alloc_zero(n);
        ASSERT_NE(z, nullptr);
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer's calloc writes every byte it hands out
        EXPECT_LT(resident(z, n), mb);
#endif
        EXPECT_TRUE(all_zero(z, n - 4096, n));
        EXPECT_EQ(smem_get_usage(), n + 24);
        smem_free(z);
    }

    void* first = smem_alloc(1);
    // Sizes in turn: across the large size up and down, and within it.
    const size_t sizes[] = {100, 3 * mb, 5 * mb, 2 * mb + 7, 4 * mb, 100, 40 * mb, 64};
    uint8_t* p = (uint8_t*)smem_alloc_zero(sizes[0]);
    memset(p, 0x5A, sizes[0]);
    size_t had = sizes[0];
    for (size_t k = 1; k < sizeof(sizes) / sizeof(sizes[0]); k++) {
        SCOPED_TRACE(sizes[k]);
        p = (uint8_t*)smem_resize_zero(p, sizes[k]);
        ASSERT_NE(p, nullptr);
        const size_t kept = had < sizes[k] ? had : sizes[k];
        EXPECT_EQ(p[0], 0x5A);
        EXPECT_EQ(p[kept - 1], 0x5A);
        EXPECT_TRUE(all_zero(p, kept, sizes[k]));
        EXPECT_EQ(smem_get_usage(), 25 + sizes[k] + 24);
        memset(p, 0x5A, sizes[k]);  // (the next shrink's tail is no longer zeros)
        had = sizes[k];
    }
    void* last = smem_alloc(3);
    p = (uint8_t*)smem_resize(p, 6 * mb);
    EXPECT_EQ(deinit_log(), "MEMORY CLEANUP: 1, " + std::to_string(6 * mb) + ", 3\n");
    (void)first;
    (void)last;

    // Detached, a large block is a system allocation the caller frees.
    char* d = (char*)smem_alloc(3 * mb);
    strcpy(d + 3 * mb - 9, "the end");
    size_t header = 0;
    char* raw = (char*)smem_detach(d, &header);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(header, 24u);
    EXPECT_EQ(*(uint64_t*)raw, 3 * mb);
    EXPECT_STREQ(raw + header + 3 * mb - 9, "the end");
    EXPECT_EQ(smem_get_usage(), 0u);
    free(raw);

    // Left, it stays usable and out of the report; freed later on its own.
    char* l = (char*)smem_alloc(4 * mb);
    strcpy(l, "left");
    smem_leave(l);
    l = (char*)smem_resize(l, 8 * mb);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l, "left");
    EXPECT_EQ(deinit_log(), "");
    smem_free(l);
    EXPECT_EQ(smem_get_usage(), 0u);
}

struct Managed : smem_base {
    int values[10];
};

TEST_F(Smem, BaseClassUsesManager) {
    Managed* m = new Managed;
    EXPECT_EQ(smem_get_size(m), sizeof(Managed));
    EXPECT_EQ(smem_get_usage(), sizeof(Managed) + 24);
    delete m;
    EXPECT_EQ(smem_get_usage(), 0u);
}

TEST_F(Smem, ManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            std::vector<void*> mine;
            for (int i = 0; i < 2000; i++) {
                mine.push_back(smem_alloc((size_t)(i % 97) + t));
                if (i % 3 == 0) mine.back() = smem_resize(mine.back(), 300);
                if (i % 5 == 0) {
                    smem_free(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (void* p : mine) smem_free(p);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(smem_get_usage(), 0u);
    EXPECT_EQ(deinit_log(), "");
}

}  // namespace
