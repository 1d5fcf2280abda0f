// Container operations and animation frames at the C++ level: the current
// frame rules, the time-driven play step, frame cloning and removal, deep
// clones, damaged zlib input and resizes that must not change anything.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/smem.h"
#include "script/tur_anim.h"
#include "script/tur_container_ops.h"
#include "tests/common/heap_after_large_frees.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

struct OpsTest : ::testing::Test {
    Prog p{""};
    tur_vm* vm() { return p.vm; }
    int32_t make(int32_t xs, int32_t ys, int32_t type) {
        int32_t n = tur_vm_new_container(-1, xs, ys, type, nullptr, vm());
        memset(vm()->c[n]->data, 0, (size_t)xs * ys * g_tur_type_size[type]);
        return n;
    }
    void prop(int32_t c, const char* name, int32_t v) { tur_vm_set_prop(c, name, 0, (uint32_t)v, vm()); }
    int32_t getp(int32_t c, const char* name) { return tur_vm_get_prop_int(c, name, vm()); }
    // An animation of n frames; frame i is filled with the value i.
    int32_t anim(uint32_t n) {
        int32_t c = make(2, 2, TUR_INT32);
        EXPECT_EQ(tur_vm_new_anim(c, TUR_HDATA_ANIM, sizeof(tur_hdata), vm()), 0);
        tur_hdata* h = tur_vm_get_hdata(c, vm());
        h->frames = (tur_anim_frame*)smem_alloc(n * sizeof(tur_anim_frame));
        memset(h->frames, 0, n * sizeof(tur_anim_frame));
        h->frame_count = n;
        for (uint32_t i = 0; i < n; i++) {
            int32_t px[4] = {(int32_t)i, (int32_t)i, (int32_t)i, (int32_t)i};
            EXPECT_EQ(tur_vm_pack_frame_data(c, i, px, TUR_INT32, 2, 2, vm()), 0);
        }
        prop(c, "frames", (int32_t)n);
        return c;
    }
    int32_t shown(int32_t c) {
        EXPECT_EQ(tur_vm_unpack_frame(c, vm()), 0);
        return ((int32_t*)vm()->c[c]->data)[3];
    }
};

TEST_F(OpsTest, CurrentFrameFollowsFrameAndRepeat) {
    int32_t c = anim(4);
    const struct {
        int32_t repeat, frame;
        uint32_t want;
    } cases[] = {{-1, 9, 1}, {0, 9, 3}, {1, 9, 3}, {2, 9, 1}, {-1, -5, 0}, {0, 2, 2}};
    for (const auto& k : cases) {
        prop(c, "repeat", k.repeat);
        prop(c, "frame", k.frame);
        EXPECT_EQ(tur_vm_current_frame(c, vm()), k.want) << k.repeat << " " << k.frame;
    }
    EXPECT_EQ(shown(c), 2);
}

TEST_F(OpsTest, PlayStep) {
    int32_t c = anim(10);
    prop(c, "fps", 10);
    prop(c, "play", 1);
    prop(c, "start_time", 1000);
    prop(c, "start_frame", 0);
    prop(c, "frame", 0);
    EXPECT_EQ(tur_vm_play_anim_at(c, 1000 + 12500, vm()), 2);
    EXPECT_EQ(tur_vm_play_anim_at(c, 1000 + 12500, vm()), -1);  // the same frame: no change
    prop(c, "repeat", 0);
    EXPECT_EQ(tur_vm_play_anim_at(c, 1000 + 75000, vm()), 9);
    EXPECT_EQ(getp(c, "play"), 0);
    EXPECT_EQ(getp(c, "frame"), 9);
    EXPECT_EQ(tur_vm_play_anim_at(c, 1000 + 90000, vm()), -1);  // stopped
    // fps 0 plays one frame a second; without "repeat" the animation plays once.
    int32_t d = anim(3);
    prop(d, "play", 1);
    prop(d, "fps", 0);
    EXPECT_EQ(tur_vm_play_anim_at(d, 50000, vm()), 1);
    EXPECT_EQ(tur_vm_play_anim_at(d, 500000, vm()), 2);
    EXPECT_EQ(getp(d, "play"), 0);
}

TEST_F(OpsTest, CloneAndRemoveFrames) {
    int32_t one = anim(1);
    EXPECT_EQ(tur_vm_remove_frame(one, vm()), -1);
    EXPECT_EQ(tur_vm_clone_frame(one, vm()), 0);
    EXPECT_EQ(getp(one, "frames"), 2);
    prop(one, "frame", 1);
    EXPECT_EQ(shown(one), 0);

    int32_t c = anim(3);
    prop(c, "frame", 1);
    EXPECT_EQ(tur_vm_remove_frame(c, vm()), 0);
    EXPECT_EQ(tur_vm_anim_frame_count(c, vm()), 2u);
    EXPECT_EQ(getp(c, "frames"), 2);
    EXPECT_EQ(shown(c), 2);  // the former frame 2 took its place

    int32_t empty = make(1, 1, TUR_INT8);
    EXPECT_EQ(tur_vm_pack_frame(empty, vm()), -1);  // no animation
    EXPECT_EQ(tur_vm_pack_frame_data(c, 0, vm()->c[empty]->data, TUR_INT8, 0, 1, vm()),
              -1);  // nothing to pack
}

TEST_F(OpsTest, CloneIsDeepAndIndependent) {
    int32_t c = anim(3);
    prop(c, "x", 5);
    vm()->c[c]->key = 77;
    vm()->c[c]->flags = CFLAG_KEY | CFLAG_STATIC_DATA;
    int32_t k = tur_vm_clone_container(c, vm());
    ASSERT_GE(k, 0);
    vm()->c[c]->flags &= ~CFLAG_STATIC_DATA;
    EXPECT_EQ(vm()->c[k]->flags, CFLAG_KEY);
    EXPECT_EQ(vm()->c[k]->key, 77);
    EXPECT_EQ(vm()->c[k]->alpha, -1);
    prop(k, "x", 6);
    prop(k, "frame", 1);
    EXPECT_EQ(tur_vm_remove_frame(k, vm()), 0);
    EXPECT_EQ(getp(c, "x"), 5);
    EXPECT_EQ(tur_vm_anim_frame_count(c, vm()), 3u);
    prop(c, "frame", 1);
    EXPECT_EQ(shown(c), 1);
    prop(k, "frame", 1);
    EXPECT_EQ(shown(k), 2);
}

TEST_F(OpsTest, ZlibUnpackOfDamagedInput) {
    int32_t src = make(64, 64, TUR_INT32);
    for (int i = 0; i < 64 * 64; i++) ((int32_t*)vm()->c[src]->data)[i] = i;
    int32_t packed = tur_vm_zlib_pack(src, 9, vm());
    ASSERT_GE(packed, 0);
    tur_container* pc = vm()->c[packed];
    // Cut the stream short: what inflated stays, the rest is zeros.
    int32_t cut = tur_vm_new_container(-1, 32 + 40, 1, TUR_INT8, nullptr, vm());
    memcpy(vm()->c[cut]->data, pc->data, 72);
    int32_t u = tur_vm_zlib_unpack(cut, vm());
    ASSERT_GE(u, 0);
    EXPECT_EQ(((int32_t*)vm()->c[u]->data)[64 * 64 - 1], 0);
    // A header asking for more than any stream of that length can give.
    int32_t huge = tur_vm_new_container(-1, 40, 1, TUR_INT8, nullptr, vm());
    memcpy(vm()->c[huge]->data, pc->data, 40);
    ((uint8_t*)vm()->c[huge]->data)[3] = 0x7F;  // xsize near 2^31
    EXPECT_EQ(tur_vm_zlib_unpack(huge, vm()), -1);
    ((uint8_t*)vm()->c[huge]->data)[3] = 0;
    ((uint8_t*)vm()->c[huge]->data)[16] = 9;  // no such type
    EXPECT_EQ(tur_vm_zlib_unpack(huge, vm()), -1);
    // Garbage after a good header: the inflate error is logged and the loop stops.
    memset((uint8_t*)vm()->c[huge]->data + 32, 0xEE, 8);
    ((uint8_t*)vm()->c[huge]->data)[16] = 0;
    ((uint8_t*)vm()->c[huge]->data)[0] = 4;
    ((uint8_t*)vm()->c[huge]->data)[8] = 1;
    int32_t g = tur_vm_zlib_unpack(huge, vm());
    ASSERT_GE(g, 0);
    EXPECT_EQ(vm()->c[g]->size, 4u);
    EXPECT_NE(p.log().find("zlib inflate error"), std::string::npos);
}

TEST_F(OpsTest, ResizeCornerCases) {
    int32_t c = make(4, 1, TUR_INT16);
    void* before = vm()->c[c]->data;
    EXPECT_EQ(tur_vm_resize_container(c, 4, 1, TUR_INT16, RESIZE_INTERP2, vm()), 0);
    EXPECT_EQ(vm()->c[c]->data, before);  // nothing to do, whatever the flags
    EXPECT_EQ(tur_vm_resize_container(c, 2, 1, -1, RESIZE_COLOR_INTERP2, vm()), 0);
    EXPECT_NE(p.log().find("container must be of PIXEL type"), std::string::npos);
    EXPECT_EQ(vm()->c[c]->size, 2u);
    EXPECT_EQ(tur_vm_resize_container(9999, 1, 1, 0, 0, vm()), 0);  // no container
    EXPECT_EQ(tur_vm_resize_container(c, 1, 1, 6, 0, vm()), 2);
    // A block owned elsewhere is never reallocated or freed.
    static int32_t outside[8];
    int32_t s = tur_vm_new_container(-1, 8, 1, TUR_INT32, outside, vm());
    vm()->c[s]->flags |= CFLAG_STATIC_DATA;
    EXPECT_EQ(tur_vm_resize_container(s, 4, 1, -1, 0, vm()), 0);
    EXPECT_EQ(vm()->c[s]->data, (void*)outside);
    // Reshaping within its bytes is fine; more bytes would be claimed than
    // the block may hold.
    EXPECT_EQ(tur_vm_resize_container(s, 2, 2, -1, 0, vm()), 0);
    EXPECT_EQ(tur_vm_resize_container(s, 9, 1, -1, 0, vm()), 1);
    EXPECT_EQ(tur_vm_resize_container(s, 4, 1, TUR_INT64, 0, vm()), 1);
    EXPECT_EQ(vm()->c[s]->size, 4u);
    EXPECT_EQ(vm()->c[s]->type, TUR_INT32);
    EXPECT_EQ(tur_vm_convert_container_type(s, TUR_INT8, vm()), 0);
    EXPECT_EQ(vm()->c[s]->data, (void*)outside);
    EXPECT_EQ(tur_vm_convert_container_type(s, TUR_FLOAT64, vm()), 1);  // would need a larger block
    EXPECT_EQ(tur_vm_rotate_container(s, 1, vm()), 0);
    EXPECT_EQ(vm()->c[s]->data, (void*)outside);
    tur_vm_remove_container(s, vm());
}

// Every pair of INT8, INT16, INT32 and FLOAT32, each value read back as
// the rules give it: integers cut to the narrower type (two's complement),
// floats toward zero and saturated at the INT32 range first, NaN as 0.
TEST_F(OpsTest, ConvertTypeFollowsTheRulesForEveryPair) {
    const double nan = std::nan("");
    const double ints[] = {0,     1,      -1,    127,   -128,       255,
                           32767, -32768, 65535, 70000, 2147483647, -2147483647 - 1.0};
    const double floats[] = {0.0,          0.9, -0.9, 300.7, -300.7, 40000.5,
                             2147483520.0, 3e9, -3e9, 1e30,  -1e30,  nan};
    const int32_t types[] = {TUR_INT8, TUR_INT16, TUR_INT32, TUR_FLOAT32};
    auto stored = [](int32_t type, double v) -> double {  // v as written into a container of the type
        switch (type) {
            case TUR_INT8:
                return (int8_t)(int64_t)v;
            case TUR_INT16:
                return (int16_t)(int64_t)v;
            case TUR_INT32:
                return (int32_t)(int64_t)v;
            default:
                return (float)v;
        }
    };
    auto want = [](int32_t from, int32_t to, double v) -> double {
        if (to == TUR_FLOAT32) return (float)v;
        int64_t w = (int64_t)v;
        if (from == TUR_FLOAT32)
            w = std::isnan(v)        ? 0
                : v >= 2147483648.0  ? INT32_MAX
                : v <= -2147483648.0 ? INT32_MIN
                                     : (int64_t)v;
        return to == TUR_INT8 ? (double)(int8_t)w : to == TUR_INT16 ? (double)(int16_t)w : (double)(int32_t)w;
    };
    auto read = [&](int32_t c, uint32_t i) -> double {
        const tur_container* k = vm()->c[c];
        switch (k->type) {
            case TUR_INT8:
                return ((int8_t*)k->data)[i];
            case TUR_INT16:
                return ((int16_t*)k->data)[i];
            case TUR_INT32:
                return ((int32_t*)k->data)[i];
            default:
                return ((float*)k->data)[i];
        }
    };
    for (int32_t from : types) {
        const double* values = from == TUR_FLOAT32 ? floats : ints;
        const uint32_t n = 12;
        for (int32_t to : types) {
            if (to == from) continue;
            int32_t c = make((int32_t)n, 1, from);
            for (uint32_t i = 0; i < n; i++) {
                void* d = vm()->c[c]->data;
                const double v = stored(from, values[i]);
                if (from == TUR_INT8) ((int8_t*)d)[i] = (int8_t)v;
                if (from == TUR_INT16) ((int16_t*)d)[i] = (int16_t)v;
                if (from == TUR_INT32) ((int32_t*)d)[i] = (int32_t)v;
                if (from == TUR_FLOAT32) ((float*)d)[i] = (float)v;
            }
            ASSERT_EQ(tur_vm_convert_container_type(c, to, vm()), 0);
            ASSERT_EQ(vm()->c[c]->type, to);
            for (uint32_t i = 0; i < n; i++)
                EXPECT_EQ(read(c, i), want(from, to, stored(from, values[i])))
                    << "type " << from << " to " << to << ", value " << values[i];
            tur_vm_remove_container(c, vm());
        }
    }
}

// A plain resize keeps room to grow in small steps (a block of its own for
// every step would copy the whole container each time), and gives memory
// back when it shrinks far.
TEST_F(OpsTest, ResizeGrowsInStepsAndShrinksBack) {
    int32_t c = make(1, 1, TUR_INT32);
    int blocks = 0;
    void* last = vm()->c[c]->data;
    for (int32_t i = 2; i <= 100000; i++) {
        ASSERT_EQ(tur_vm_resize_container(c, i, 1, -1, 0, vm()), 0);
        tur_container* r = vm()->c[c];
        ASSERT_EQ(r->size, (uint64_t)i);
        if (r->data != last) blocks++;
        last = r->data;
        ((int32_t*)r->data)[i - 1] = i;
    }
    // Half as much again each time: about 30 blocks for 100,000 steps.
    EXPECT_LE(blocks, 40);
    const int32_t* d = (const int32_t*)vm()->c[c]->data;
    for (int32_t i = 2; i <= 100000; i++) ASSERT_EQ(d[i - 1], i);
    // Rows of the same length grow the same way.
    int32_t rows = make(16, 1, TUR_INT8);
    blocks = 0;
    last = vm()->c[rows]->data;
    for (int32_t y = 2; y <= 4096; y++) {
        ASSERT_EQ(tur_vm_resize_container(rows, 16, y, -1, 0, vm()), 0);
        if (vm()->c[rows]->data != last) blocks++;
        last = vm()->c[rows]->data;
    }
    EXPECT_LE(blocks, 20);

    // 16 MB cut to one element: the block goes, a small one takes its place
    // (and the memory is the manager's to give back).
    int32_t big = make(4 << 20, 1, TUR_INT32);
    const uint64_t used = smem_get_usage();
    ASSERT_EQ(tur_vm_resize_container(big, 1, 1, -1, 0, vm()), 0);
    tur_reclaim_pass(vm(), true);
    tur_reclaim_pass(vm(), true);
    EXPECT_LT(smem_get_size(vm()->c[big]->data), 4096u);
    EXPECT_LT(smem_get_usage() + (15u << 20), used);
    // A small shrink keeps the block: a container going back and forth
    // between two sizes keeps one.
    int32_t k = make(4000, 1, TUR_INT32);
    ASSERT_EQ(tur_vm_resize_container(k, 1000, 1, -1, 0, vm()), 0);
    void* kept = vm()->c[k]->data;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(tur_vm_resize_container(k, 4000, 1, -1, 0, vm()), 0);
        ASSERT_EQ(tur_vm_resize_container(k, 1000, 1, -1, 0, vm()), 0);
    }
    EXPECT_EQ(vm()->c[k]->data, kept);
}

// Bytes a growth adds read as zeros, whatever the block held there: values
// the container had before it shrank, within the block it kept, and with
// its room given back to the system. Through a text built-in too.
TEST_F(OpsTest, RegrownBytesReadAsZeros) {
    const struct {
        int32_t full, cut, type;
    } cases[] = {
        {100, 10, TUR_INT8},            // a few bytes
        {4000, 1000, TUR_INT32},        // a shrink that keeps its block
        {1 << 20, 1 << 16, TUR_INT32},  // its room's pages given back
        {1 << 20, (1 << 20) - 1, TUR_INT8},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.cut);
        int32_t c = make(k.full, 1, k.type);
        tur_vm_clean_container(c, 0, 120, 0, -1, vm());
        void* block = vm()->c[c]->data;
        ASSERT_EQ(tur_vm_resize_container(c, k.cut, 1, -1, 0, vm()), 0);
        ASSERT_EQ(tur_vm_resize_container(c, k.full, 1, -1, 0, vm()), 0);
        EXPECT_EQ(vm()->c[c]->data, block) << "the block was kept";
        uint64_t kept = 0, zeros = 0;
        for (int32_t i = 0; i < k.full; i++) {
            const int32_t v = tur_vm_container_get_int(c, (uint64_t)i, vm());
            (i < k.cut ? kept : zeros) += v == (i < k.cut ? 120 : 0);
        }
        EXPECT_EQ(kept, (uint64_t)k.cut);
        EXPECT_EQ(zeros, (uint64_t)(k.full - k.cut));
        tur_vm_remove_container(c, vm());
    }
    // Rows that grow in number keep their block too.
    int32_t r = make(16, 64, TUR_INT8);
    tur_vm_clean_container(r, 0, 7, 0, -1, vm());
    ASSERT_EQ(tur_vm_resize_container(r, 16, 2, -1, 0, vm()), 0);
    ASSERT_EQ(tur_vm_resize_container(r, 16, 64, -1, 0, vm()), 0);
    EXPECT_EQ(tur_vm_container_get_int(r, 16 * 2 - 1, vm()), 7);
    EXPECT_EQ(tur_vm_container_get_int(r, 16 * 2, vm()), 0);
    EXPECT_EQ(tur_vm_container_get_int(r, 16 * 64 - 1, vm()), 0);

    // A text cut short and written past its end shows only what was written.
    Prog t(R"(t = new(64, 1, INT8) clean(t, 88) resize(t, 1, 1) sprintf2(t, 0, 1, "ab")
n = strlen(t) a = t[2] b = t[63])");
    ASSERT_EQ(t.rc, 0) << t.error();
    ASSERT_TRUE(t.run());
    EXPECT_EQ(t.get("n").i, 2);
    EXPECT_EQ(t.get("a").i, 0);
    EXPECT_EQ(t.get("b").i, 0);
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

// Page faults the calling thread took so far.
long thread_faults() {
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// Room never written costs no memory: a new container's block, and the
// room a growth keeps beyond the size, are fresh pages whatever the C
// library's heap went through before (its mmap threshold rises to 32 MB
// after large frees, and below it calloc writes its zeros).
TEST_F(OpsTest, RoomBeyondTheSizeCostsNoMemory) {
    ktest::leave_heap_as_after_large_frees();
    for (const int32_t mb : {10, 30, 200}) {
        SCOPED_TRACE(mb);
        int32_t fresh = tur_vm_new_container(-1, mb << 20, 1, TUR_INT8, nullptr, vm());
        ASSERT_GE(fresh, 0);
        int32_t c = make(mb << 20, 1, TUR_INT8);  // (make fills it)
        ASSERT_EQ(tur_vm_resize_container(c, (mb << 20) + 1, 1, -1, 0, vm()), 0);
        const tur_container* g = vm()->c[c];
        ASSERT_GT(smem_get_size(g->data), (size_t)(mb << 20) + (size_t)(mb << 18)) << "room to grow into";
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer's calloc writes every byte it hands out
        EXPECT_LT((double)resident(g->data, smem_get_size(g->data)), 1.15 * (double)(mb << 20));
        EXPECT_LT(resident(vm()->c[fresh]->data, (size_t)mb << 20), (size_t)1 << 20);
#endif
        EXPECT_EQ(tur_vm_container_get_int(c, (uint64_t)(mb << 20), vm()), 0);
        EXPECT_EQ(tur_vm_container_get_int(fresh, (uint64_t)(mb << 20) - 1, vm()), 0);
        tur_vm_remove_container(c, vm());
        tur_vm_remove_container(fresh, vm());
        tur_reclaim_pass(vm(), true);
    }
}

// A work buffer that swings between sizes, written whole after each swing,
// faults about as often as the same fills without the swing: the room a
// shrink leaves is kept while the buffer goes on changing (when each shrink
// gave those pages back, each fill took all of them again: 3,840 faults a
// turn). What grows back still reads as zeros.
TEST_F(OpsTest, ASwingingBufferKeepsItsPages) {
    const int32_t big = 4000000, small = 250000;
    auto faults_of = [&](bool swing) {
        int32_t c = make(big, 1, TUR_INT32);
        tur_vm_clean_container(c, 0, 1, 0, -1, vm());
        const long before = thread_faults();
        for (int i = 0; i < 20; i++) {
            if (swing) {
                EXPECT_EQ(tur_vm_resize_container(c, small, 1, -1, 0, vm()), 0);
                EXPECT_EQ(tur_vm_resize_container(c, big, 1, -1, 0, vm()), 0);
                EXPECT_EQ(tur_vm_container_get_int(c, small - 1, vm()), i ? i - 1 : 1);
                EXPECT_EQ(tur_vm_container_get_int(c, small, vm()), 0);
                EXPECT_EQ(tur_vm_container_get_int(c, big - 1, vm()), 0);
            }
            tur_vm_clean_container(c, 0, (uint32_t)i, 0, -1, vm());
        }
        const long faults = thread_faults() - before;
        tur_vm_remove_container(c, vm());
        tur_reclaim_pass(vm(), true);
        return faults;
    };
    const long plain = faults_of(false), swung = faults_of(true);
    const long turn = (long)(big - small) * 4 / sysconf(_SC_PAGESIZE);
    // (A few turns' worth spare: a turn that waited long for the processor
    // may see its room given back.)
    EXPECT_LT(swung, plain + 4 * turn) << "without the swing " << plain;
}

// A container that shrinks and then stays small gives the memory of its
// room back, without any further call of the program.
TEST_F(OpsTest, AContainerThatStaysSmallGivesItsMemoryBack) {
    int32_t c = make(64 << 20, 1, TUR_INT8);
    tur_vm_clean_container(c, 0, 5, 0, -1, vm());
    ASSERT_EQ(tur_vm_resize_container(c, 1 << 20, 1, -1, 0, vm()), 0);
    // (The reclaimer changes the container meanwhile: its record is read
    // as a host thread reads it.)
    auto record = [&](auto&& use) {
        tur_vm_reading section(vm());
        return use(tur_vm_get_container(c, vm()));
    };
    void* block = record([](const tur_container* r) { return r->data; });
    ASSERT_GT(smem_get_size(block), (size_t)60 << 20) << "the block was kept";
    size_t now = resident(block, smem_get_size(block));
    // Up to a minute: the reclaimer gives it back after a second or so.
    for (int i = 0; i < 60000 && now > ((size_t)2 << 20); i++) {
        usleep(1000);
        now = resident(block, smem_get_size(block));
    }
    EXPECT_LE(now, (size_t)2 << 20);
    EXPECT_EQ(record([](const tur_container* r) { return r->data; }), block);
    EXPECT_EQ(tur_vm_container_get_int(c, (1 << 20) - 1, vm()), 5);
    ASSERT_EQ(tur_vm_resize_container(c, 64 << 20, 1, -1, 0, vm()), 0);
    EXPECT_EQ(tur_vm_container_get_int(c, 1 << 20, vm()), 0);
    EXPECT_EQ(tur_vm_container_get_int(c, (64 << 20) - 1, vm()), 0);
    // Taken again, the room given back waits twice as long the next time.
    EXPECT_EQ(record([](const tur_container* r) { return tur_ext(r)->room_doublings.load(); }), 1);
    tur_vm_remove_container(c, vm());
}

// A buffer that changes size across a quarter of its block keeps it: the
// cycle costs what one within the quarter does (no new block each time).
TEST_F(OpsTest, ABufferChangingSizeKeepsItsBlock) {
    for (int32_t low : {16383, 16384}) {
        SCOPED_TRACE(low);
        int32_t c = make(65536, 1, TUR_INT32);
        void* block = vm()->c[c]->data;
        for (int i = 0; i < 50; i++) {
            ASSERT_EQ(tur_vm_resize_container(c, low, 1, -1, 0, vm()), 0);
            ((int32_t*)vm()->c[c]->data)[low - 1] = i;
            ASSERT_EQ(tur_vm_resize_container(c, 16385, 1, -1, 0, vm()), 0);
            ASSERT_EQ(tur_vm_resize_container(c, 65536, 1, -1, 0, vm()), 0);
            ASSERT_EQ(vm()->c[c]->data, block) << i;
            ASSERT_EQ(tur_vm_container_get_int(c, (uint64_t)low - 1, vm()), i);
            ASSERT_EQ(tur_vm_container_get_int(c, (uint64_t)low, vm()), 0);
        }
        tur_vm_remove_container(c, vm());
    }
}

}  // namespace
