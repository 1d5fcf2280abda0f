// Compiled-code files: the writer against hand-built bytes, the reader on
// a hand-built fixture, write-read-write identity, version and signature
// checks, damaged and hostile files, and an independent Python reader.
#include <array>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/common/test_util.h"
#if __has_include("script/tur_compile.h") && __has_include("script/tur_compile.cpp")
#include "script/tur_compile.h"
// Both the header and the source must be present: the header alone would compile but leave
// tur_compile without a definition at link time. Without this macro the compiler round trip below
// is skipped and the rest of the tests still build.
#define TUR_TEST_HAVE_COMPILER 1
#endif
#include "tests/script/test_vm_asm.h"

using namespace vmtest;

namespace {

// The initializer registers the environment during static initialization, before main starts the
// tests. The pointer itself is not read afterwards, hence maybe_unused.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

typedef std::vector<uint8_t> Bytes;

// Appends the lowest byte first whatever the host's byte order, so 3 becomes 03 00 00 00. Negative
// fields are passed through a cast: (uint32_t)-1 gives FF FF FF FF.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
// Adds the characters without a terminating zero. Where the format needs a length, the caller
// writes it first, as fixture() does with 3 before "abc".
void put_str(Bytes& b, const char* s) {
    b.insert(b.end(), s, s + strlen(s));
}

// A file that can't be opened gives an empty vector, not an error, so a comparison with the
// expected bytes is what exposes it.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)b.data(), (std::streamsize)b.size());
}

// The fixture: 3 code words, two variables, fonts (8 records, one set),
// event container 5 and one INT32 container in slot 5.
Bytes fixture(uint32_t version = 0x030806FF) {
    // Byte offsets that the tests below patch: code size 16, code 20, code position 32, halt
    // address 36, variable count 40, first variable 44, screen 65, fonts 69, event container 485,
    // system containers 489, container record 513. The record has a 24-byte head and 64 bytes of
    // data, 601 bytes in total. A field added or resized here shifts the later ones, and the
    // offset sums in the tests must follow.
    Bytes b;
    put_str(b, "TUROCODE");
    put32(b, version);
    put32(b, 0);
    put32(b, 3);
    put32(b, OPCODE_HALT);
    put32(b, tur_insn_make(OPCODE_PUSH_INT_INLINE, -7));
    put32(b, OPCODE_RET);
    put32(b, 3);  // code position
    put32(b, 0);  // halt address
    put32(b, 2);  // variables
    // A variable is a type byte, four value bytes, a name length and the name. This one takes 9 +
    // 3 bytes; the next has length 0, which the reader turns into a null name, not an empty one.
    b.push_back(1);
    put32(b, 0x40490FDB);  // 3.1415927f
    put32(b, 3);
    put_str(b, "abc");
    b.push_back(0);
    put32(b, (uint32_t)-12);
    put32(b, 0);
    put32(b, (uint32_t)-1);  // screen
    for (int f = 0; f < 8; f++)
        for (int k = 0; k < 13; k++) put32(b, f == 2 ? (uint32_t)(k == 0 ? 5 : 0x10000 + k) : 0);
    put32(b, 5);  // event container
    for (int i = 0; i < 6; i++) put32(b, (uint32_t)-1);
    // The record head is slot (4 bytes), type (1), flags (4), xsize (4), ysize (4), key (3) and
    // alpha (4). The 16 x 1 INT32 elements follow directly. No record count is stored anywhere, so
    // the list runs to the end of the file.
    put32(b, 5);
    b.push_back(TUR_INT32);
    put32(b, CFLAG_INTERP);
    put32(b, 16);
    put32(b, 1);
    // The key takes three bytes, lowest first: 56 34 12 reads back as 0x123456.
    b.push_back(0x56), b.push_back(0x34), b.push_back(0x12);
    put32(b, (uint32_t)-1);
    for (int i = 0; i < 16; i++) put32(b, (uint32_t)(i * 1000));
    return b;
}

class CodeFile : public VmTest {
protected:
    std::string path(const char* name) { return ktest::sandbox_path(name); }
    // Nothing of a failed load may stay in the VM.
    void expect_untouched() {
        // Called after a refused load. Some tests reuse the same VM for the next damaged file, so
        // a leftover here would also spoil the following case.
        EXPECT_EQ(vm->code, nullptr);
        EXPECT_EQ(vm->vars, nullptr);
        EXPECT_EQ(vm->event_container, -1);
        for (uint32_t i = 0; i < vm->c_num; i++) ASSERT_EQ(vm->c[i], nullptr) << i;
    }
};

TEST_F(CodeFile, ReaderTakesTheHandBuiltFixture) {
    write_file(path("fix.turocode"), fixture());
    ASSERT_EQ(tur_vm_load_code(path("fix.turocode").c_str(), "1:/prog/", vm), 0);
    EXPECT_EQ(vm->code_size, 3u);
    EXPECT_EQ(vm->code_pos, 3u);
    EXPECT_EQ(vm->code[1], tur_insn_make(OPCODE_PUSH_INT_INLINE, -7));
    ASSERT_EQ(vm->vars_num, 2u);
    EXPECT_TRUE(same(vm->vars[0], cf(3.1415927f)));
    EXPECT_STREQ(vm->var_names[0], "abc");
    EXPECT_TRUE(same(vm->vars[1], ci(-12)));
    EXPECT_EQ(vm->var_names[1], nullptr);
    EXPECT_EQ(vm->fonts[2].container, 5);
    // The first two character fields keep their full width, while the ten after them are narrowed,
    // so 0x10001 survives but 0x10003 becomes 3.
    EXPECT_EQ(vm->fonts[2].first_char, 0x10001);
    EXPECT_EQ(vm->fonts[2].char_xsize, 3);  // 0x10003 narrowed to 16 bits
    EXPECT_EQ(vm->fonts[2].grid_ysize, 12);
    EXPECT_EQ(vm->event_container, 5);
    tur_container* c = tur_vm_get_container(5, vm);
    ASSERT_NE(c, nullptr);
    // The file holds CFLAG_INTERP alone. The loader adds CFLAG_KEY, which is why the tests that
    // compare rewritten files must set or clear that flag first.
    EXPECT_EQ(c->flags, CFLAG_INTERP | CFLAG_KEY);
    EXPECT_EQ(c->key, 0x123456);
    EXPECT_EQ(tur_vm_container_get_int(5, 15, vm), 15000);
    EXPECT_STREQ(vm->base_path, "1:/prog/");
    // The system containers describe the running device.
    for (int i = 0; i < TUR_SYS_CONTAINERS; i++) {
        // Stops the test before a slot of -1 could be used as an index into the container table.
        ASSERT_GE(vm->sys_containers[i], 0);
        EXPECT_TRUE(vm->c[vm->sys_containers[i]]->flags & CFLAG_SYSTEM);
    }
    // Set by the call to tell whether the returned string is a separate block. It must be tested
    // before each free, since otherwise the pointer may not be the caller's to release.
    uint8_t mf;
    char* os = tur_vm_container_to_cstring(vm->sys_containers[TUR_SYS_OS_NAME], &mf, vm);
    EXPECT_STREQ(os, "ios");
    if (mf) smem_free(os);
    char* cur = tur_vm_container_to_cstring(vm->sys_containers[TUR_SYS_CURRENT_PATH], &mf, vm);
    char* want = sfs_make_filename(nullptr, "1:/prog/", SFS_MAKE_REAL);
    EXPECT_STREQ(cur, want);
    smem_free(want);
    if (mf) smem_free(cur);
    // It runs.
    EXPECT_TRUE(same(run_main(), ci(-7)));
}

TEST_F(CodeFile, WriterProducesExactlyTheseBytes) {
    vm->code_pos = 0;
    tur_vm_emit_code(OPCODE_HALT, vm);
    tur_vm_emit_code(tur_insn_make(OPCODE_PUSH_INT_INLINE, -7), vm);
    tur_vm_emit_code(OPCODE_RET, vm);
    make_vars(2);
    vm->vars[0] = cf(3.1415927f);
    vm->var_names[0] = smem_strdup("abc");
    vm->vars[1] = ci(-12);
    vm->fonts[2] = {5, 0x10001, 0x10002, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    vm->event_container = 5;
    ASSERT_EQ(tur_vm_new_container(5, 16, 1, TUR_INT32, nullptr, vm), 5);
    vm->c[5]->flags = CFLAG_INTERP;
    // The high byte 7F must vanish: the expected file has 56 34 12, the same as for a key of
    // 0x123456.
    vm->c[5]->key = 0x7F123456;  // only the low three bytes are stored
    for (int i = 0; i < 16; i++) tur_vm_container_set(5, (uint64_t)i, i * 1000, vm);
    ASSERT_EQ(tur_vm_save_code(path("w.turocode").c_str(), vm), 0);
    // The writer stamps the engine's own version, so the expected bytes use that in place of the
    // fixture's default.
    Bytes want = fixture(TUROSCRIPT_VERSION);
    // The fixture's font fields hold 0x1000k; the VM keeps 16 bits of the last ten.
    for (int k = 3; k < 13; k++) {
        // The sum walks the layout: 20 bytes up to the code, 12 of code, 12 for position, halt
        // address and variable count, 9 + 3 and 9 for the variables, 4 for the screen, then two
        // fonts of 52 bytes. That is 173, the start of font 2. Field 3 is at 185, and clearing its
        // third byte turns 03 00 01 00 into 03 00 00 00.
        size_t at = 20 + 12 + 12 + 9 + 3 + 9 + 4 + 2 * 52 + 4 * (size_t)k;
        want[at + 2] = 0;
    }
    EXPECT_EQ(read_file(path("w.turocode")), want);
    // Loading it back and writing again: identical apart from the key flag.
    tur_vm* v2 = new tur_vm();
    ASSERT_EQ(tur_vm_init(v2, nullptr), 0);
    ASSERT_EQ(tur_vm_load_code(path("w.turocode").c_str(), "", v2), 0);
    // Loading created system containers in v2, but the expected bytes have six slots of -1. They
    // have to be removed and their numbers reset, or the second file would gain records and
    // different slot numbers.
    for (int i = 0; i < TUR_SYS_CONTAINERS; i++) {  // a fixture without system containers
        tur_vm_remove_container(v2->sys_containers[i], v2);
        v2->sys_containers[i] = -1;
    }
    v2->c[5]->flags &= ~CFLAG_KEY;
    ASSERT_EQ(tur_vm_save_code(path("w2.turocode").c_str(), v2), 0);
    EXPECT_EQ(read_file(path("w2.turocode")), want);
    tur_vm_deinit(v2);
    delete v2;
}

// A VM with one container of each type, named and unnamed variables of
// both types and system containers.
void fill_vm(tur_vm* vm) {
    Asm a;
    // Leaves 42 as the thread's result, which shows that code read back from the file still runs.
    a.push_int(41).push_int(1).op(OPCODE_ADD).op(OPCODE_RET);
    a.load(vm);
    vm->vars_num = 140;
    tur_vm_resize_vars(vm);
    // Every seventh variable gets a value: even indexes an integer, odd ones a float. Index 7
    // holds 7/3 and index 14 holds 14014. The named variables 130 and 131 are not multiples of 7,
    // so names are also stored for variables without a value set here.
    for (int i = 0; i < 140; i += 7) vm->vars[i] = (i % 2) ? cf((float)i / 3) : ci(i * 1001);
    vm->var_names[130] = smem_strdup("speed");
    vm->var_names[131] = smem_strdup(".fps");
    vm->base_path = smem_strdup("1:/prog/");
    tur_vm_make_system_containers(vm);
    tur_vm_set_info_var(vm);
    // The size, fill byte, flags and alpha depend on the type, so a record read with the wrong
    // element size or in the wrong order can't match by chance. Type 1, for example, is 4 x 2
    // elements filled with 0x42.
    for (int t = 0; t < TUR_CTYPES; t++) {
        int32_t n = tur_vm_new_container(-1, 3 + t, 2, t, nullptr, vm);
        tur_container* c = vm->c[n];
        memset(c->data, 0x21 * (t + 1), (size_t)c->size * (size_t)g_tur_type_size[t]);
        c->flags = CFLAG_KEY | (t << 4);
        c->key = 0xABCDEF;
        c->alpha = t == 2 ? 1 : -1;
    }
    vm->event_container = tur_vm_new_container(-1, 16, 1, TUR_INT32, nullptr, vm);
    memset(vm->c[vm->event_container]->data, 0, 64);
    vm->c[vm->event_container]->flags = CFLAG_KEY;
    // Makes the screen a real container, so the round trip can check both its number and that the
    // drawing target points into the loaded block.
    tur_vm_select_screen(vm->event_container, vm);
    // Loading adds the key flag to every container; have it already.
    for (uint32_t i = 0; i < vm->c_num; i++)
        if (vm->c[i]) vm->c[i]->flags |= CFLAG_KEY;
}

TEST_F(CodeFile, WriteReadWriteGivesTheSameBytes) {
    fill_vm(vm);
    ASSERT_EQ(tur_vm_save_code(path("a.turocode").c_str(), vm), 0);
    tur_vm* v2 = new tur_vm();
    ASSERT_EQ(tur_vm_init(v2, nullptr), 0);
    // The path must equal the one fill_vm set. The loader refreshes the system containers, the
    // current path among them, and another path would change their contents and so the second
    // file.
    ASSERT_EQ(tur_vm_load_code(path("a.turocode").c_str(), "1:/prog/", v2), 0);
    // System containers keep their numbers; the rest gets the key flag.
    for (int i = 0; i < TUR_SYS_CONTAINERS; i++) EXPECT_EQ(v2->sys_containers[i], vm->sys_containers[i]);
    EXPECT_EQ(v2->screen, vm->screen);
    EXPECT_EQ(tur_vm_target(v2).pixels, v2->c[v2->screen]->data);
    ASSERT_EQ(tur_vm_save_code(path("b.turocode").c_str(), v2), 0);
    Bytes a = read_file(path("a.turocode")), b = read_file(path("b.turocode"));
    EXPECT_GT(a.size(), 1000u);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(same(v2->vars[TUR_VAR_INFO], vm->vars[TUR_VAR_INFO]));
    tur_vm_cell r;
    ASSERT_EQ(tur_vm_run(0, 0, nullptr, 2, v2), 0);
    tur_vm_get_thread_result(0, v2, &r);
    EXPECT_TRUE(same(r, ci(42)));
    tur_vm_deinit(v2);
    delete v2;
}

TEST_F(CodeFile, VersionSignatureAndMissingFile) {
    write_file(path("v.turocode"), fixture(0x03080700));
    EXPECT_EQ(tur_vm_load_code(path("v.turocode").c_str(), "", vm), TUR_CODE_BAD_VERSION);
    EXPECT_NE(log_text().find("can't load turocode v3.8.7.0 in Turoscript v3.8.6.0\n"), std::string::npos);
    Bytes bad = fixture();
    bad[0] = 't';
    write_file(path("m.turocode"), bad);
    EXPECT_EQ(tur_vm_load_code(path("m.turocode").c_str(), "", vm), TUR_CODE_BAD_MAGIC);
    EXPECT_NE(log_text().find("tur_vm_load_code(): wrong signature!\n"), std::string::npos);
    // Three bytes can't hold the eight-byte signature, and that counts as a wrong signature, not
    // as a damaged file.
    write_file(path("short.turocode"), Bytes{'T', 'U', 'R'});
    EXPECT_EQ(tur_vm_load_code(path("short.turocode").c_str(), "", vm), TUR_CODE_BAD_MAGIC);
    EXPECT_EQ(tur_vm_load_code(path("none.turocode").c_str(), "", vm), TUR_CODE_CANT_OPEN);
    EXPECT_NE(log_text().find("can't open"), std::string::npos);
    expect_untouched();
    EXPECT_EQ(tur_vm_save_code("/nonexistent-folder/x.turocode", vm), 1);
    EXPECT_NE(log_text().find("Can't open /nonexistent-folder/x.turocode for writing.\n"), std::string::npos);
}

TEST_F(CodeFile, EveryTruncationIsRefusedOrLoadsWhole) {
    fill_vm(vm);
    ASSERT_EQ(tur_vm_save_code(path("t.turocode").c_str(), vm), 0);
    Bytes full = read_file(path("t.turocode"));
    tur_vm* v = new tur_vm();
    // Starts at 8 so that the signature is intact and a refusal must be TUR_CODE_CORRUPT. The
    // first 2000 bytes, with the header and variables, are cut at each length; beyond that steps
    // of 97 keep the number of loads down.
    for (size_t len = 8; len < full.size(); len += (len < 2000 ? 1 : 97)) {
        write_file(path("cut.turocode"), Bytes(full.begin(), full.begin() + (long)len));
        // The same object is initialized and torn down for each length, so a failed load must also
        // leave a VM that deinit can handle.
        ASSERT_EQ(tur_vm_init(v, nullptr), 0);
        int32_t rc = tur_vm_load_code(path("cut.turocode").c_str(), "", v);
        if (rc == 0) {
            // Only a cut between two container records is a whole file.
            EXPECT_NE(v->code, nullptr) << len;
        } else {
            EXPECT_EQ(rc, TUR_CODE_CORRUPT) << len;
            EXPECT_EQ(v->code, nullptr) << len;
            EXPECT_EQ(v->vars, nullptr) << len;
            for (uint32_t i = 0; i < v->c_num; i++) ASSERT_EQ(v->c[i], nullptr) << len;
        }
        tur_vm_deinit(v);
    }
    delete v;
}

// Stored sizes and counts that point past the file, and other lies.
TEST_F(CodeFile, HostileSizesAreRefused) {
    const size_t code_size_at = 16, vars_at = 20 + 12 + 8, name_len_at = vars_at + 4 + 5;
    // Start of the container record, counted back from the end: 64 data bytes and the 24-byte
    // head, so 601 - 88 = 513. Inside it type is at +4, xsize at +9 and ysize at +13.
    const size_t crec = fixture().size() - 64 - 24;
    struct Patch {
        const char* what;
        // Byte offset in the fixture. The value is written there lowest byte first over width
        // bytes, which is 1 for type fields and 4 for the rest. Some values sit just past a limit:
        // halt address 3 with three code words, or ysize 2, which asks for 128 data bytes where 64
        // remain. A code size of 0x40000000 words is 2^32 bytes, which would wrap to 0 in 32 bits.
        size_t at;
        uint32_t value;
        int width;
    } patches[] = {
        {"code size past the end", code_size_at, 0x40000000, 4},
        {"code size of all words", code_size_at, 0xFFFFFFFF, 4},
        {"variable count past the end", vars_at, 0x7FFFFFFF, 4},
        {"negative name length", name_len_at, 0xFFFFFFFE, 4},
        {"name past the end", name_len_at, 100000, 4},
        {"variable type 7", vars_at + 4, 7, 1},
        {"halt address outside the code", vars_at - 4, 3, 4},
        {"container type 6", crec + 4, 6, 1},
        {"container type 32", crec + 4, 32, 1},
        {"container xsize 0", crec + 9, 0, 4},
        {"container ysize -1", crec + 13, 0xFFFFFFFF, 4},
        {"container data past the end", crec + 13, 2, 4},
        {"container elements overflowing 64 bits", crec + 9, 0x7FFFFFFF, 4},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.what);
        Bytes b = fixture();
        for (int i = 0; i < p.width; i++) b[p.at + (size_t)i] = (uint8_t)(p.value >> (8 * i));
        // This case needs both sizes large. The table sets xsize, and here ysize gets the same
        // value; the product is just under 2^62 elements, and at four bytes each it leaves the
        // signed 64-bit range.
        if (std::string(p.what) == "container elements overflowing 64 bits") {
            for (int i = 0; i < 4; i++) b[crec + 13 + (size_t)i] = (uint8_t)(0x7FFFFFFF >> (8 * i));
        }
        write_file(path("h.turocode"), b);
        EXPECT_EQ(tur_vm_load_code(path("h.turocode").c_str(), "", vm), TUR_CODE_CORRUPT);
        EXPECT_NE(log_text().find("is damaged"), std::string::npos);
        expect_untouched();
    }
}

TEST_F(CodeFile, RecordsForBadOrTakenSlotsAreSkipped) {
    Bytes b = fixture();
    Bytes rec(b.end() - 64 - 24, b.end());
    // Same slot again, then a slot beyond the table, then slot 9.
    b.insert(b.end(), rec.begin(), rec.end());
    Bytes far = rec;
    // Slot 0x7FFFFFFF is positive but far outside the table. The loader has to step over its 64
    // data bytes as well, or the record for slot 9 behind it would be read from the wrong place.
    far[0] = 0xFF, far[1] = 0xFF, far[2] = 0xFF, far[3] = 0x7F;
    b.insert(b.end(), far.begin(), far.end());
    Bytes nine = rec;
    nine[0] = 9;
    nine[5] = CFLAG_STATIC_DATA;  // the loaded block is the VM's own all the same
    b.insert(b.end(), nine.begin(), nine.end());
    b.push_back(0xEE);  // trailing bytes shorter than a slot number end the list
    write_file(path("s.turocode"), b);
    ASSERT_EQ(tur_vm_load_code(path("s.turocode").c_str(), "", vm), 0);
    int n = 0;
    for (uint32_t i = 0; i < vm->c_num; i++)
        if (vm->c[i] && !(vm->c[i]->flags & CFLAG_SYSTEM)) n++;
    // Slots 5 and 9. The repeated slot 5 and the far slot add nothing, and neither makes the load
    // fail.
    EXPECT_EQ(n, 2);
    ASSERT_NE(tur_vm_get_container(9, vm), nullptr);
    EXPECT_EQ(vm->c[9]->flags & CFLAG_STATIC_DATA, 0);
    EXPECT_EQ(tur_vm_container_get_int(9, 3, vm), 3000);
}

// A file may name a system container as its screen: the screen is taken
// after the refresh has given that container its new size and block.
TEST_F(CodeFile, AScreenThatIsASystemContainerFollowsItsRefresh) {
    Bytes b = fixture();
    // Works backwards from the record: six system slots of 4 bytes start at 489, and before them
    // lie the event container (4), eight fonts of 52 bytes and the screen (4), which puts the
    // screen at 65.
    const size_t crec = b.size() - 64 - 24, sys_at = crec - 24, screen_at = sys_at - 4 - 8 * 52 - 4;
    for (size_t at : {screen_at, sys_at + 3 * 4}) {  // screen and OS_NAME: slot 5
        b[at] = 5;
        b[at + 1] = b[at + 2] = b[at + 3] = 0;
    }
    write_file(path("scr.turocode"), b);
    ASSERT_EQ(tur_vm_load_code(path("scr.turocode").c_str(), "", vm), 0);
    tur_container* c = tur_vm_get_container(5, vm);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(vm->sys_containers[TUR_SYS_OS_NAME], 5);
    EXPECT_EQ(c->xsize, 3);  // "ios"
    EXPECT_EQ(vm->screen, 5);
    // The file gave slot 5 a width of 16. A target taken before the refresh would still have that
    // width and the old block, so both the pointer and the sizes are compared.
    tur_vm_target t(vm);
    EXPECT_EQ(t.pixels, c->data);
    EXPECT_EQ(t.xsize, 3);
    EXPECT_EQ(t.ysize, 1);
}

// A compiled program survives the file: same bytes when written again and
// the same result when run.
TEST_F(CodeFile, CompiledProgramRoundTrip) {
#ifndef TUR_TEST_HAVE_COMPILER
    GTEST_SKIP() << "no compiler in this build yet";
#else
    const char* src = "fn twice($a) { ret($a * 2) }\nt = \"text\"\nx = twice(21) + t[1]\n";
    // twice(21) gives 42 and t[1] is the letter e, so x ends as 42 + 101 = 143.
    ASSERT_EQ(tur_compile(src, (int32_t)strlen(src), "rt.turo", "1:/", vm), 0) << log_text();
    for (uint32_t i = 0; i < vm->c_num; i++)  // loading adds it
        if (vm->c[i]) vm->c[i]->flags |= CFLAG_KEY;
    // Both VMs are saved before they run, since running assigns t and x and the two files are
    // meant to hold the program's starting state.
    ASSERT_EQ(tur_vm_save_code(path("rt.turocode").c_str(), vm), 0);
    ASSERT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0);
    tur_vm* v2 = new tur_vm();
    ASSERT_EQ(tur_vm_init(v2, nullptr), 0);
    ASSERT_EQ(tur_vm_load_code(path("rt.turocode").c_str(), "1:/", v2), 0);
    ASSERT_EQ(tur_vm_save_code(path("rt2.turocode").c_str(), v2), 0);
    ASSERT_EQ(tur_vm_run(0, 0, nullptr, 2, v2), 0);
    EXPECT_TRUE(same(v2->vars['x'], ci(42 + 'e')));
    EXPECT_TRUE(same(v2->vars['x'], vm->vars['x']));
    EXPECT_EQ(read_file(path("rt.turocode")), read_file(path("rt2.turocode")));
    tur_vm_deinit(v2);
    delete v2;
#endif
}

TEST_F(CodeFile, PythonReaderAgrees) {
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no python3";
    fill_vm(vm);
    std::string file = path("p.turocode");
    ASSERT_EQ(tur_vm_save_code(file.c_str(), vm), 0);
    std::string cmd = py + " " + ktest::source_dir() + "/tests/tools/turocode_read.py --summary " + file;
    // The loop below reads to the end of the output before pclose, so the child can't block on a
    // full pipe, and pclose then gives its exit status.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, got);
    ASSERT_EQ(pclose(p), 0) << out;

    std::ostringstream want;
    char line[512];
    snprintf(line, sizeof(line), "version %08x\ncode_size %u\ncode_pos %u\nvars %u\n", TUROSCRIPT_VERSION,
             vm->code_size, vm->code_pos, (unsigned)vm->vars_num);
    want << line;
    for (uint64_t i = 0; i < vm->vars_num; i++) {
        snprintf(line, sizeof(line), "var %u %u %08x %s\n", (unsigned)i, vm->vars[i].type, vm->vars[i].u,
                 vm->var_names[i] ? vm->var_names[i] : "-");
        want << line;
    }
    want << "screen " << vm->screen << "\nevent_container " << vm->event_container << "\nsystem";
    for (int i = 0; i < TUR_SYS_CONTAINERS; i++) want << " " << vm->sys_containers[i];
    // The number of containers is printed before the records but known only after the walk, so the
    // record lines are collected separately and appended last.
    std::ostringstream recs;
    int count = 0;
    for (uint32_t i = 0; i < vm->c_num; i++) {
        const tur_container* c = vm->c[i];
        if (!c) continue;
        count++;
        size_t bytes = (size_t)c->size * (size_t)g_tur_type_size[c->type];
        // A byte sum modulo 2^32 stands in for the contents, so the two sides compare data without
        // printing it. The zeroed event container gives 00000000.
        uint32_t sum = 0;
        for (size_t k = 0; k < bytes; k++) sum += ((uint8_t*)c->data)[k];
        // flags, key and alpha are atomics and can't go through variable arguments, hence the
        // explicit loads.
        snprintf(line, sizeof(line), "container %u %d %d %d %d %06x %d %u %08x\n", i, c->type,
                 c->flags.load(), c->xsize, c->ysize, (unsigned)c->key.load() & 0xFFFFFF, c->alpha.load(),
                 (unsigned)bytes, sum);
        recs << line;
    }
    want << "\ncontainers " << count << "\n" << recs.str();
    EXPECT_EQ(out, want.str());
}

}  // namespace
