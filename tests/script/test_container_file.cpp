// The container file: its exact bytes for a small container, round trips
// byte for byte (data, flags, key, properties, animation frames), the
// independent Python reader, and damaged or unusual files.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/smem.h"
#include "base/formats/detect.h"
#include "script/tur_anim.h"
#include "script/tur_container_io.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

typedef std::string bytes;

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream(path, std::ios::binary) << b;
}

bytes le(uint64_t v, int n) {
    bytes s;
    for (int i = 0; i < n; i++) s += (char)(v >> (8 * i));
    return s;
}

bytes chunk(const std::string& name, const bytes& payload) {
    return name + std::string(1, '\0') + le(payload.size(), 8) + payload;
}

struct FileTest : ::testing::Test {
    Prog p{""};
    tur_vm* vm() { return p.vm; }
    std::string path(const char* name) { return ktest::sandbox_path(name); }
    int32_t save(int32_t c, const std::string& file) {
        return tur_vm_save_container(c, file.c_str(), 0, SFS_FILE_FMT_TUROCONT, 0, vm());
    }
    int32_t load(const std::string& file) { return tur_vm_load_container(file.c_str(), 0, 0, vm()); }
};

TEST_F(FileTest, ExactBytesOfASmallContainer) {
    int32_t c = tur_vm_new_container(-1, 2, 3, TUR_INT16, nullptr, vm());
    for (int i = 0; i < 6; i++) ((int16_t*)vm()->c[c]->data)[i] = (int16_t)(i * 1000 - 2500);
    ASSERT_EQ(save(c, path("a.cont")), 0);
    bytes data((const char*)vm()->c[c]->data, 12);
    bytes want = chunk("turoCONT", "") + chunk("colorlen", "\x04") + chunk("intlen", "\x04") +
                 chunk("floatlen", "\x04") + chunk("type", "\x01") + chunk("flags", le(0, 4)) +
                 chunk("xsize", le(2, 4)) + chunk("ysize", le(3, 4)) + chunk("data", data) +
                 chunk("key color", le(0, 3)) + chunk("create", "");
    EXPECT_EQ(read_file(path("a.cont")), want);
    EXPECT_EQ(read_file(path("a.cont")).substr(0, 17), bytes("turoCONT\0\0\0\0\0\0\0\0\0", 17));
}

TEST_F(FileTest, RoundTripsByteForByteAndThePythonReaderAgrees) {
    int32_t c = tur_vm_new_container(-1, 3, 2, TUR_INT32, nullptr, vm());
    for (int i = 0; i < 6; i++) ((int32_t*)vm()->c[c]->data)[i] = 0x010203 * i;
    vm()->c[c]->flags = CFLAG_KEY | CFLAG_INTERP | CFLAG_STATIC_DATA | CFLAG_GL_FRAMEBUFFER;
    vm()->c[c]->key = 0x00ABCDEF;
    float fps = 12.5f;
    uint32_t bits;
    memcpy(&bits, &fps, 4);
    tur_vm_set_prop(c, "fps", 1, bits, vm());
    tur_vm_set_prop(c, "frames", 0, 2, vm());
    tur_vm_set_prop(c, "gone", 0, 9, vm());
    tur_vm_find_prop(c, "gone", vm())->type = TUR_SYM_REMOVED;
    ASSERT_EQ(tur_vm_new_anim(c, TUR_HDATA_ANIM, sizeof(tur_hdata), vm()), 0);
    tur_hdata* h = tur_vm_get_hdata(c, vm());
    h->frames = (tur_anim_frame*)smem_alloc(2 * sizeof(tur_anim_frame));
    memset(h->frames, 0, 2 * sizeof(tur_anim_frame));
    h->frame_count = 2;
    int32_t px[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(tur_vm_pack_frame_data(c, 0, px, TUR_INT32, 3, 2, vm()), 0);
    ASSERT_EQ(tur_vm_pack_frame_data(c, 1, px, TUR_INT16, 2, 1, vm()), 0);
    size_t p0 = smem_get_size(h->frames[0].packed), p1 = smem_get_size(h->frames[1].packed);
    EXPECT_EQ(tur_vm_hdata_size(c, vm()), 5 + 25 + p0 + 25 + p1);
    // The memory-describing flags of this program are not carried over.
    vm()->c[c]->flags &= ~CFLAG_STATIC_DATA;

    ASSERT_EQ(save(c, path("r1.cont")), 0);
    int32_t d = load(path("r1.cont"));
    ASSERT_GE(d, 0);
    EXPECT_EQ(tur_vm_get_prop_int(d, "file_format", vm()), 17);
    EXPECT_EQ(vm()->c[d]->flags, CFLAG_KEY | CFLAG_INTERP);
    EXPECT_EQ(vm()->c[d]->key, 0x00ABCDEF);
    EXPECT_EQ(tur_vm_anim_frame_count(d, vm()), 2u);
    // Saving what was loaded gives the same bytes, save for the property the loader adds.
    tur_vm_find_prop(d, "file_format", vm())->type = TUR_SYM_REMOVED;
    vm()->c[c]->flags &= ~CFLAG_GL_FRAMEBUFFER;
    ASSERT_EQ(save(c, path("r0.cont")), 0);
    ASSERT_EQ(save(d, path("r2.cont")), 0);
    EXPECT_EQ(read_file(path("r0.cont")), read_file(path("r2.cont")));
    EXPECT_EQ(read_file(path("r0.cont")).find("Pgone"), std::string::npos);

    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no python3";
    std::string out = path("r0.txt");
    std::string cmd =
        py + " " + ktest::source_dir() + "/tests/tools/turocont_read.py " + path("r0.cont") + " > " + out;
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(out);
    std::string got = read_file(out);
    for (const char* line : {"type 2\n", "flags 8193\n", "xsize 3\n", "ysize 2\n", "key 11259375\n",
                             "prop fps float 12.500000\n", "prop frames int 2\n", "hdata kind 0 frames 2\n",
                             "frame 0 type 2 3x2 packed", "frame 1 type 1 2x1 packed"})
        EXPECT_NE(got.find(line), std::string::npos) << line << "\n" << got;
    EXPECT_NE(got.find("data 24 "), std::string::npos) << got;
}

TEST_F(FileTest, ReaderRules) {
    auto head = [](int type, int xs, int ys) {
        return chunk("turoCONT", "") + chunk("type", bytes(1, (char)type)) + chunk("xsize", le(xs, 4)) +
               chunk("ysize", le(ys, 4));
    };
    // An unknown chunk before "create" is skipped; a property before it too.
    write_file(path("u.cont"), head(0, 2, 1) + chunk("whatever", "0123456789") +
                                   chunk("Pearly", bytes("\0\1\0\0\0", 5)) + chunk("data", "xy") +
                                   chunk("create", "") + chunk("Plate", bytes("\0\7\0\0\0", 5)));
    int32_t u = load(path("u.cont"));
    ASSERT_GE(u, 0);
    EXPECT_EQ(bytes((const char*)vm()->c[u]->data, 2), "xy");
    EXPECT_EQ(tur_vm_find_prop(u, "early", vm()), nullptr);
    EXPECT_EQ(tur_vm_get_prop_int(u, "late", vm()), 7);
    // A file that ends after "ysize": no container, so the bytes come back raw.
    bytes cut = head(0, 2, 1);
    write_file(path("cut.cont"), cut);
    int32_t r = load(path("cut.cont"));
    ASSERT_GE(r, 0);
    EXPECT_EQ(tur_vm_get_prop_int(r, "file_format", vm()), 0);
    EXPECT_EQ(vm()->c[r]->size, cut.size());
    // floatlen 8: an 8-byte float property becomes a 32-bit float.
    double dv = 2.25;
    bytes d8((const char*)&dv, 8);
    write_file(path("f8.cont"), head(2, 1, 1) + chunk("floatlen", "\x08") + chunk("create", "") +
                                    chunk("Pv", bytes("\1", 1) + d8));
    int32_t f8 = load(path("f8.cont"));
    ASSERT_GE(f8, 0);
    tur_symbol* s = tur_vm_find_prop(f8, "v", vm());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, TUR_SYM_FLOAT);
    EXPECT_EQ(s->val.f, 2.25f);
    // A data chunk shorter than the sizes need never backs the container:
    // the file comes back as raw bytes. Without a data chunk the container
    // holds zeros, unless the sizes ask for more than a small file may.
    write_file(path("short.cont"), head(2, 4, 1) + chunk("data", "abcd") + chunk("create", ""));
    int32_t sh = load(path("short.cont"));
    EXPECT_EQ(tur_vm_get_prop_int(sh, "file_format", vm()), 0);
    write_file(path("nodata.cont"), head(2, 4, 1) + chunk("create", ""));
    int32_t nd = load(path("nodata.cont"));
    ASSERT_GE(nd, 0);
    EXPECT_EQ(tur_vm_get_prop_int(nd, "file_format", vm()), 17);
    EXPECT_EQ(((int32_t*)vm()->c[nd]->data)[3], 0);
    write_file(path("huge.cont"), head(2, 1 << 20, 1 << 20) + chunk("create", ""));
    EXPECT_EQ(tur_vm_get_prop_int(load(path("huge.cont")), "file_format", vm()), 0);
    // A data chunk that claims more than the file holds, and frames the file
    // can't hold: reading stops, what was made stays.
    write_file(path("big.cont"), head(0, 4, 1) + "data" + bytes(1, '\0') + le(1ull << 40, 8) + "abcd");
    int32_t big = load(path("big.cont"));
    EXPECT_EQ(tur_vm_get_prop_int(big, "file_format", vm()), 0);
    bytes frames = bytes(1, '\0') + le(1000000, 4);
    write_file(path("fr.cont"), head(0, 1, 1) + chunk("create", "") + chunk("hdata", frames));
    int32_t fr = load(path("fr.cont"));
    ASSERT_GE(fr, 0);
    EXPECT_EQ(tur_vm_get_prop_int(fr, "file_format", vm()), 17);
    EXPECT_EQ(tur_vm_anim_frame_count(fr, vm()), 0u);
    bytes bad_frame = bytes(1, '\0') + le(1, 4) + bytes(1, '\x09') + le(1, 8) + le(1, 8) + le(0, 8);
    write_file(path("bf.cont"), head(0, 1, 1) + chunk("create", "") + chunk("hdata", bad_frame));
    int32_t bf = load(path("bf.cont"));
    ASSERT_GE(bf, 0);
    EXPECT_EQ(tur_vm_anim_frame_count(bf, vm()), 0u);  // type 9 is refused
}

TEST_F(FileTest, FailedSaveLeavesTheOldFile) {
    std::string f = path("keep.cont");
    write_file(f, "old contents");
    int32_t c = tur_vm_new_container(-1, 2, 1, TUR_INT16, nullptr, vm());
    // A PNG needs 4-byte pixels: the save fails, and the old file stays whole.
    EXPECT_EQ(tur_vm_save_container(c, f.c_str(), 0, SFS_FILE_FMT_PNG, 0, vm()), -1);
    EXPECT_EQ(read_file(f), "old contents");
    EXPECT_EQ(tur_vm_save_container(c, f.c_str(), 0, SFS_FILE_FMT_AIFF, 0, vm()), -1);
    EXPECT_EQ(read_file(f), "old contents");
    EXPECT_EQ(tur_vm_save_container(c, path("none.aiff").c_str(), 0, SFS_FILE_FMT_AIFF, 0, vm()), -1);
    EXPECT_FALSE(std::ifstream(path("none.aiff")).good());
    // A full disk: the save fails and reports it.
    if (FILE* full = fopen("/dev/full", "wb")) {
        fclose(full);
        sfs_handle h = sfs_open(nullptr, "/dev/full", "wb");
        ASSERT_NE(h, 0u);
        int32_t big = tur_vm_new_container(-1, 1 << 16, 1, TUR_INT32, nullptr, vm());
        EXPECT_EQ(tur_vm_save_container(big, nullptr, h, SFS_FILE_FMT_UNKNOWN, 0, vm()), -1);
        sfs_close(h);
    }
}

}  // namespace
