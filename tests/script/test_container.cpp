// Containers: creation and its limits, the cyclic slot table, removal,
// element access by type, text views, properties and hidden data.
#include <climits>
#include <cmath>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/script/test_vm_asm.h"

using namespace vmtest;

namespace {

// Drives a VM's container table through the C interface and compares returned slot numbers, record
// fields, log text and memory usage with expected values. A container is named by its slot number;
// the tests pass that number to the access, text, property and hidden-data calls, or reach through
// vm->c to look at the record itself. Several tests expect the first creation to give slot 0, so
// they need a VM whose table starts empty. Properties and hidden data both hang off the
// container's extension record, which is absent until one of them is created.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// Adds nothing to VmTest; the separate class gives these tests their own suite name.
class Containers : public VmTest {};

// Creation takes either a type constant or a bit depth: 32 is stored as TUR_INT32, while 6 and -1
// match no type and are refused. A zero or negative side is refused too, so no container has zero
// elements.
TEST_F(Containers, CreationChecksSizesAndTypes) {
    const struct {
        int32_t x, y, type;
        bool ok;
        int32_t stored_type;
    } cases[] = {
        {0, 1, TUR_INT8, false, 0},   {1, 0, TUR_INT8, false, 0}, {-5, 3, TUR_INT8, false, 0},
        {3, 2, 32, true, TUR_INT32},  {3, 2, 6, false, 0},        {3, 2, -1, false, 0},
        {1, 1, TUR_FLOAT64, true, 5}, {7, 3, TUR_INT16, true, 1},
    };
    for (auto c : cases) {
        int32_t n = tur_vm_new_container(-1, c.x, c.y, c.type, nullptr, vm);
        if (!c.ok) {
            EXPECT_EQ(n, -1) << c.x << " " << c.y << " " << c.type;
            continue;
        }
        ASSERT_GE(n, 0);
        tur_container* k = tur_vm_get_container(n, vm);
        EXPECT_EQ(k->type, c.stored_type);
        EXPECT_EQ(k->size, (uint64_t)c.x * c.y);
        EXPECT_EQ(k->alpha, -1);
        EXPECT_EQ(k->flags, 0);
        // The block holds exactly the elements, with no spare bytes: 3 by 2 of TUR_INT32 gives 6 *
        // 4 = 24.
        EXPECT_EQ(smem_get_size(k->data), (size_t)(c.x * c.y * g_tur_type_size[k->type]));
    }
    EXPECT_EQ(log_text(), "");  // bad sizes and types are refused quietly
}

// The expected numbers depend on the order of the calls. After 0, 1 and 2 are taken and 1 is
// freed, the next creation gets 1 and the one after passes the busy 2 and gets 3.
TEST_F(Containers, SlotsAreReusedCyclically) {
    EXPECT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), 0);
    EXPECT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), 1);
    EXPECT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), 2);
    tur_vm_remove_container(1, vm);
    EXPECT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), 1);
    EXPECT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), 3);
    // A given slot, and refusal of a taken or outside one.
    EXPECT_EQ(tur_vm_new_container(100, 2, 2, TUR_INT8, nullptr, vm), 100);
    EXPECT_EQ(tur_vm_new_container(100, 2, 2, TUR_INT8, nullptr, vm), -1);
    // c_num is one past the last slot, so it is the smallest number outside the table.
    EXPECT_EQ(tur_vm_new_container((int32_t)vm->c_num, 2, 2, TUR_INT8, nullptr, vm), -1);
    // Removing no container does nothing.
    tur_vm_remove_container(-1, vm);
    // Slot 50 lies inside the table, since slot 100 was given out above, but it is empty; INT_MAX
    // lies outside.
    tur_vm_remove_container(50, vm);
    tur_vm_remove_container(INT_MAX, vm);
}

TEST_F(Containers, FullTableAndTheProfileLimit) {
    // The table size is taken from the profile during init, so the VM has to be shut down and set
    // up again for the limit of 16 to count.
    tur_vm_deinit(vm);
    sprofile_set_int_value("turo_containers_num", 16, nullptr);
    ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
    // The key can go as soon as init is done: c_num keeps its 16, and a VM set up later does not
    // pick up the small limit.
    sprofile_remove_key("turo_containers_num", nullptr);
    EXPECT_EQ(vm->c_num, 16u);
    // An assertion, because the lines below mean something only when all 16 slots are taken.
    for (int i = 0; i < 16; i++) ASSERT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), i);
    EXPECT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), -1);
    EXPECT_NE(log_text().find("Can't create a new container. All slots (16) are busy.\n"), std::string::npos);
    tur_vm_remove_container(11, vm);
    // With 15 given out last and 11 the one free slot, the search has to go on past the end of the
    // table to find it.
    EXPECT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), 11);
}

// Script threads create and remove containers at the same time.
TEST_F(Containers, ConcurrentCreationAndRemoval) {
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 4; w++) {
        // w is captured by value because the loop changes it while the thread runs; failures and
        // the fixture are shared by reference and outlive the threads through the joins below.
        workers.emplace_back([&, w] {
            std::vector<int32_t> mine;
            for (int i = 0; i < 2000; i++) {
                int32_t n = tur_vm_new_container(-1, 4, 1, TUR_INT32, nullptr, vm);
                if (n < 0) {
                    failures++;
                    continue;
                }
                // Marks the container with its owner. Since i stays below 100000, dividing by
                // 100000 gives the worker back: w = 2 and i = 57 store 200057, which yields 2.
                tur_vm_container_set(n, 0, w * 100000 + i, vm);
                mine.push_back(n);
                // One container goes for every three made. Without failures a worker removes 667
                // of its 2000 and keeps 1333, so the table needs room for 4 * 1333 = 5332 at once.
                if (i % 3 == 0) {
                    // Taking the middle entry frees slots among live ones, not just the newest.
                    // The vector does not change before the erase below, so both use the same
                    // index.
                    int32_t k = mine[mine.size() / 2];
                    // Nobody else may have been given this slot meanwhile.
                    if (tur_vm_container_get_int(k, 0, vm) / 100000 != w) failures++;
                    tur_vm_remove_container(k, vm);
                    mine.erase(mine.begin() + (long)(mine.size() / 2));
                }
            }
            // Checks the survivors as well, in case a slot was handed out twice without being
            // picked for removal.
            for (int32_t k : mine)
                if (tur_vm_container_get_int(k, 0, vm) / 100000 != w) failures++;
        });
    }
    // Has to come before failures is read, and before the vector is destroyed, since destroying a
    // joinable std::thread ends the process.
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Containers, OutOfMemoryLeavesTheSlotFree) {
    EXPECT_EQ(tur_vm_new_container(-1, INT_MAX, INT_MAX, TUR_FLOAT64, nullptr, vm), -1);
    EXPECT_NE(log_text().find("Can't create a new container. Memory allocation error.\n"), std::string::npos);
    EXPECT_EQ(tur_vm_get_container(0, vm), nullptr);
    // The failed attempt neither keeps slot 0 nor moves the search past it.
    EXPECT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), 0);
    // Element count times 8 passes 2^64: refused, never a short block.
    EXPECT_EQ(tur_vm_new_container(-1, INT_MAX, 0x40000002, TUR_INT64, nullptr, vm), -1);
    // INT_MAX * 0x40000002 * 8 is 2^64 + 25769803760. Cut to 64 bits it would ask for just under
    // 24 GiB, which an allocator might grant for a container claiming about 2^61 elements.
    EXPECT_EQ(tur_vm_get_container(1, vm), nullptr);
}

// Removing the container that is the current screen must also reset the drawing target, or its
// pixel pointer would refer to a released block.
TEST_F(Containers, RemovalClearsTheScreenAndLogsOnlyWhenAsked) {
    int32_t a = tur_vm_new_container(-1, 4, 4, TUR_INT32, nullptr, vm);
    int32_t b = tur_vm_new_container(-1, 4, 1, TUR_INT8, nullptr, vm);
    tur_vm_select_screen(a, vm);
    EXPECT_EQ(vm->screen, a);
    EXPECT_EQ(tur_vm_target(vm).xsize, 4);
    tur_vm_remove_container(a, vm);
    EXPECT_EQ(vm->screen, -1);
    EXPECT_EQ(tur_vm_target(vm).pixels, nullptr);
    EXPECT_EQ(log_text(), "");
    vm->c_debug = 1;
    // A system container is removed without a log line even while c_debug is on.
    vm->c[b]->flags |= CFLAG_SYSTEM;
    tur_vm_remove_container(b, vm);
    EXPECT_EQ(log_text(), "");
    int32_t c = tur_vm_new_container(-1, 3, 2, TUR_INT16, nullptr, vm);
    tur_vm_remove_container(c, vm);
    // The logged size counts elements, not bytes: 3 * 2 = 6, although each TUR_INT16 element takes
    // two bytes.
    EXPECT_NE(log_text().find("Container removed: " + std::to_string(c) + "; size:6; type:1;\n"),
              std::string::npos);
}

TEST_F(Containers, AdoptedAndStaticData) {
    static int32_t outside[4] = {1, 2, 3, 4};
    int32_t s = tur_vm_new_container(-1, 4, 1, TUR_INT32, outside, vm);
    // Has to be set before the removal, because the array does not come from smem_alloc. Creation
    // itself takes the pointer as it is, flagged or not.
    vm->c[s]->flags |= CFLAG_STATIC_DATA;
    EXPECT_EQ(tur_vm_container_get_int(s, 3, vm), 4);
    tur_vm_remove_container(s, vm);  // must not free the static block
    void* block = smem_alloc(8);
    // The container takes over the block without copying it, so the test must not free it as well.
    int32_t m = tur_vm_new_container(-1, 2, 1, TUR_INT32, block, vm);
    EXPECT_EQ(vm->c[m]->data, block);  // freed with the container
}

TEST_F(Containers, ElementAccessByType) {
    int32_t i8 = tur_vm_new_container(-1, 2, 1, TUR_INT8, nullptr, vm);
    int32_t i16 = tur_vm_new_container(-1, 2, 1, TUR_INT16, nullptr, vm);
    int32_t f32 = tur_vm_new_container(-1, 2, 1, TUR_FLOAT32, nullptr, vm);
    int32_t i64 = tur_vm_new_container(-1, 2, 1, TUR_INT64, nullptr, vm);
    int32_t f64 = tur_vm_new_container(-1, 2, 1, TUR_FLOAT64, nullptr, vm);
    // The 64-bit checks below expect zeros, so the test writes them itself and does not count on
    // what a new container holds.
    memset(vm->c[i64]->data, 0, 16);
    memset(vm->c[f64]->data, 0, 16);
    // Storing keeps the low bits that fit the element: 0xFF becomes -1 in 8 bits, and 0x18000
    // below becomes 0x8000, which is -32768 in 16 bits.
    tur_vm_container_set(i8, 0, 0xFF, vm);
    EXPECT_EQ(tur_vm_container_get_int(i8, 0, vm), -1);
    EXPECT_EQ(tur_vm_container_get_float(i8, 0, vm), -1.0f);
    tur_vm_container_set(i16, 1, 0x18000, vm);
    EXPECT_EQ(tur_vm_container_get_int(i16, 1, vm), -32768);
    ((float*)vm->c[f32]->data)[0] = -2.7f;
    // Reading a float as an integer cuts toward zero, so -2.7 gives -2 and not -3.
    EXPECT_EQ(tur_vm_container_get_int(f32, 0, vm), -2);
    ((float*)vm->c[f32]->data)[1] = NAN;
    // A plain C++ cast of NaN to an integer is undefined; the getter has to give 0.
    EXPECT_EQ(tur_vm_container_get_int(f32, 1, vm), 0);
    tur_vm_container_set(f32, 1, 7, vm);
    EXPECT_EQ(tur_vm_container_get_float(f32, 1, vm), 7.0f);
    // The setter leaves 64-bit elements alone: the 5 is not stored and the zeros written above
    // stay.
    tur_vm_container_set(i64, 0, 5, vm);
    tur_vm_container_set(f64, 0, 5, vm);
    EXPECT_EQ(((int64_t*)vm->c[i64]->data)[0], 0);
    EXPECT_EQ(((double*)vm->c[f64]->data)[0], 0.0);
    EXPECT_EQ(tur_vm_container_get_int(i64, 0, vm), 0);
    EXPECT_EQ(tur_vm_container_get_float(f64, 0, vm), 0.0f);
    // Outside positions and missing containers.
    tur_vm_container_set(i8, 2, 9, vm);
    EXPECT_EQ(tur_vm_container_get_int(i8, 2, vm), 0);
    // The largest position is what -1 becomes when converted to uint64_t; it must fail the range
    // check and not wrap round to a valid address.
    EXPECT_EQ(tur_vm_container_get_int(i8, UINT64_MAX, vm), 0);
    EXPECT_EQ(tur_vm_container_get_int(-1, 0, vm), 0);
    EXPECT_EQ(tur_vm_container_get_float(12345, 0, vm), 0.0f);
    // Nothing to compare here: the call only has to return without touching memory.
    tur_vm_container_set(-7, 0, 1, vm);
}

TEST_F(Containers, TextViews) {
    int32_t t = tur_vm_new_string_container("abc", vm);
    ASSERT_GE(t, 0);
    EXPECT_EQ(vm->c[t]->xsize, 3);
    EXPECT_EQ(vm->c[t]->type, TUR_INT8);
    // The text fills all three bytes and no zero follows it, so the length is bounded by the
    // container's end.
    EXPECT_EQ(tur_vm_container_strlen(t, 0, vm), 3u);
    EXPECT_EQ(tur_vm_container_strlen(t, 3, vm), 0u);
    // Starts as neither 0 nor 1, so the check below shows that the call wrote it.
    uint8_t must_free = 9;
    char* s = tur_vm_container_to_cstring(t, &must_free, vm);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    // Data without a zero byte cannot serve as a C string in place, so the caller gets a
    // terminated copy and has to free it.
    EXPECT_EQ(must_free, 1);
    smem_free(s);

    int32_t z = tur_vm_new_container(-1, 5, 1, TUR_INT8, nullptr, vm);
    memcpy(vm->c[z]->data, "abc\0x", 5);
    // Counting starts at the given offset and stops at a zero byte or the end: from 1 it sees
    // "bc", from 4 just the "x" after the zero.
    EXPECT_EQ(tur_vm_container_strlen(z, 1, vm), 2u);
    EXPECT_EQ(tur_vm_container_strlen(z, 4, vm), 1u);
    s = tur_vm_container_to_cstring(z, &must_free, vm);
    // A zero inside the data lets the call return the container's own block. The caller must not
    // free it, and it lasts no longer than the data.
    EXPECT_EQ(s, vm->c[z]->data);
    EXPECT_EQ(must_free, 0);
    // A wider type counts its bytes.
    int32_t w = tur_vm_new_container(-1, 1, 1, TUR_INT32, nullptr, vm);
    memcpy(vm->c[w]->data, "wxyz", 4);
    EXPECT_EQ(tur_vm_container_strlen(w, 0, vm), 4u);

    // Empty text would need a container of zero elements, which creation refuses.
    EXPECT_EQ(tur_vm_new_string_container("", vm), -1);
    EXPECT_EQ(tur_vm_new_string_container(nullptr, vm), -1);
    EXPECT_EQ(tur_vm_container_to_cstring(-1, &must_free, vm), nullptr);
    EXPECT_EQ(must_free, 0);
    EXPECT_EQ(tur_vm_container_strlen(-1, 0, vm), 0u);
}

// Gives the raw bits of a float, as tur_vm_set_prop takes integer and float values through the
// same 32-bit parameter. memcpy avoids breaking the aliasing rules.
uint32_t float_bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

TEST_F(Containers, Properties) {
    int32_t c = tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm);
    EXPECT_EQ(tur_vm_get_prop_int(c, "fps", vm), 0);
    EXPECT_EQ(tur_vm_find_prop(c, "fps", vm), nullptr);
    EXPECT_EQ(vm->c[c]->ext, nullptr);  // reading creates nothing

    // Each step sets one property and checks what reading it gives.
    const struct {
        const char* name;
        int is_float;
        // Read according to is_float: float bits when it is 1, otherwise an integer, so -7 travels
        // as 0xFFFFFFF9. On reading, floats are cut toward zero, 3e9 is held at INT32_MAX and NaN
        // gives 0.
        uint32_t value;
        int32_t type;    // entry type afterwards
        int32_t as_int;  // tur_vm_get_prop_int afterwards
    } steps[] = {
        {"fps", 0, 25, TUR_SYM_INT, 25},
        {"fps", 1, float_bits(2.9f), TUR_SYM_FLOAT, 2},  // int then float: one entry, float
        {"neg", 1, float_bits(-2.9f), TUR_SYM_FLOAT, -2},
        {"big", 1, float_bits(3e9f), TUR_SYM_FLOAT, INT32_MAX},
        {"nan", 1, float_bits(NAN), TUR_SYM_FLOAT, 0},
        {"Fps", 0, (uint32_t)-7, TUR_SYM_INT, -7},  // names are case-sensitive
        {"fps", 0, 30, TUR_SYM_INT, 30},            // float back to int
    };
    for (const auto& st : steps) {
        tur_symbol* s = tur_vm_set_prop(c, st.name, st.is_float, st.value, vm);
        ASSERT_NE(s, nullptr) << st.name;
        EXPECT_EQ(s, tur_vm_find_prop(c, st.name, vm));
        EXPECT_EQ(s->type, st.type) << st.name;
        EXPECT_EQ(tur_vm_get_prop_int(c, st.name, vm), st.as_int) << st.name;
    }
    EXPECT_EQ(tur_ext(vm->c[c])->props.bucket_count, 53);
    size_t n = 0;
    tur_symtab_item* items = tur_symtab_to_array(&tur_ext(vm->c[c])->props, &n);
    // Seven steps but five names: fps, neg, big, nan and Fps. Setting fps three times reuses its
    // entry.
    EXPECT_EQ(n, 5u);  // one entry per name
    // The array belongs to the caller; the table's entries stay in place.
    smem_free(items);

    // A removed property keeps its value, is not listed, and comes back when set.
    tur_vm_set_prop(c, "sample_rate", 0, 44100, vm);
    // Removal is just a change of type on the entry. The table now holds six entries, and the
    // listing below skips this one.
    tur_vm_find_prop(c, "sample_rate", vm)->type = TUR_SYM_REMOVED;
    EXPECT_NE(tur_vm_find_prop(c, "sample_rate", vm), nullptr);
    EXPECT_EQ(tur_vm_get_prop_int(c, "sample_rate", vm), 44100);
    items = tur_symtab_to_array(&tur_ext(vm->c[c])->props, &n);
    EXPECT_EQ(n, 5u);
    smem_free(items);
    tur_vm_set_prop(c, "sample_rate", 0, 48000, vm);
    EXPECT_EQ(tur_vm_find_prop(c, "sample_rate", vm)->type, TUR_SYM_INT);
    EXPECT_EQ(tur_vm_get_prop_int(c, "sample_rate", vm), 48000);

    // No container, no name.
    EXPECT_EQ(tur_vm_set_prop(-1, "x", 0, 1, vm), nullptr);
    EXPECT_EQ(tur_vm_set_prop(c, nullptr, 0, 1, vm), nullptr);
    EXPECT_EQ(tur_vm_find_prop(c, nullptr, vm), nullptr);
    EXPECT_EQ(tur_vm_get_prop_int(12345, "fps", vm), 0);
    // Removing the container frees the table (the leak report checks it).
    tur_vm_remove_container(c, vm);
}

// A change's new record starts as a new one does, whichever freed record it
// reuses: a field the change does not set holds no other container's value.
TEST_F(Containers, AReusedRecordStartsFresh) {
    int32_t c = tur_vm_new_container(-1, 4, 4, TUR_INT32, nullptr, vm);
    tur_container* used = tur_vm_record_alloc(vm);
    ASSERT_NE(used, nullptr);
    // Fills the record with a recognisable byte before freeing it, so leftovers show up if the
    // next allocation hands the same record out again.
    memset((void*)used, 0xAB, sizeof(*used));
    tur_vm_record_free(used, vm);
    tur_container* now = nullptr;
    tur_container* old = tur_container_begin_change(c, vm, &now);
    ASSERT_NE(old, nullptr);
    ASSERT_NE(now, nullptr);
    const unsigned char zeros[sizeof(tur_retired)] = {};
    // Compares all bytes of the field, padding included, so begin_change has to clear it whole.
    EXPECT_EQ(memcmp(&now->retired, zeros, sizeof(zeros)), 0);
    EXPECT_EQ(now->size, 16u);
    // Old and new record share one data block until the change replaces it.
    EXPECT_EQ(now->data, old->data);
    EXPECT_EQ(now->alpha, -1);
    // Ends the change without putting the new record in place; both records from begin_change are
    // handed over.
    tur_container_drop_change(old, now);
}

TEST_F(Containers, HiddenData) {
    int32_t c = tur_vm_new_container(-1, 4, 4, TUR_INT32, nullptr, vm);
    EXPECT_EQ(tur_vm_get_hdata(c, vm), nullptr);
    tur_vm_remove_hdata(c, vm);  // nothing there: nothing happens
    EXPECT_EQ(tur_vm_new_anim(-1, TUR_HDATA_ANIM, 16, vm), -1);
    EXPECT_EQ(tur_vm_get_hdata(-1, vm), nullptr);

    // Taken before the first animation, while the container has no extension record yet, so the
    // later difference includes that record.
    uint64_t before = smem_get_usage();
    ASSERT_EQ(tur_vm_new_anim(c, TUR_HDATA_ANIM, 16, vm), 0);
    tur_hdata* h = tur_vm_get_hdata(c, vm);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->kind, TUR_HDATA_ANIM);
    EXPECT_EQ(h->frame_count, 0u);
    EXPECT_EQ(h->frames, nullptr);
    EXPECT_EQ(tur_ext(vm->c[c])->props.buckets, nullptr);  // no property table yet

    // Three packed frames: removal frees the blocks, the array and the record.
    h->frames = (tur_anim_frame*)smem_alloc(3 * sizeof(tur_anim_frame));
    // Only packed is filled in below; the other fields must be zero, because removal would
    // otherwise work with stray values.
    memset(h->frames, 0, 3 * sizeof(tur_anim_frame));
    h->frame_count = 3;
    for (int i = 0; i < 3; i++) h->frames[i].packed = smem_alloc(10 + i);
    tur_vm_remove_hdata(c, vm);
    EXPECT_EQ(tur_vm_get_hdata(c, vm), nullptr);
    EXPECT_NE(vm->c[c]->ext, nullptr);  // the extension record stays
    // Only the extension record is left of what the animation allocated.
    tur_reclaim_pass(vm, true);  // no thread reads: what was retired goes at once
    // Usage counts a header for each block, so one remaining allocation costs its own size plus
    // sizeof(smem_block).
    EXPECT_EQ(smem_get_usage() - before, sizeof(tur_container_ext) + sizeof(smem_block));

    // An animation left in place goes with the container.
    ASSERT_EQ(tur_vm_new_anim(c, TUR_HDATA_ANIM, 16, vm), 0);
    // Fetched again because the earlier record was released by tur_vm_remove_hdata.
    h = tur_vm_get_hdata(c, vm);
    h->frames = (tur_anim_frame*)smem_alloc(sizeof(tur_anim_frame));
    memset(h->frames, 0, sizeof(tur_anim_frame));
    h->frame_count = 1;
    h->frames[0].packed = smem_alloc(8);
    tur_vm_remove_container(c, vm);
}

}  // namespace
