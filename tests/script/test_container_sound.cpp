// Sound files into containers and back, where files and headers disagree:
// a 52-byte WAV declaring 65,535 float channels reserves no gigabytes; WAV
// and AIFF files with chunks after their sound data load exactly the frames
// soxi counts (Python's test sounds from a Debian package, fetched with
// apt-get download + dpkg-deb -x into the build folder, never committed);
// saves the WAV header can't describe are refused; float saves carry the
// header sox reads without a warning.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/formats/detect.h"
#include "base/smem.h"
#include "script/tur_container_io.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}
bool have(const char* tool) {
    return run(std::string("command -v ") + tool) == 0;
}
std::string out(const std::string& cmd) {
    return ktest::command_output(cmd);
}

struct ContainerSound : ::testing::Test {
    Prog p{""};
    tur_vm* vm() { return p.vm; }
    std::string path(const std::string& name) { return ktest::sandbox_path(name); }
    int32_t load(const std::string& file) { return tur_vm_load_container(file.c_str(), 0, 0, vm()); }
    tur_container* c(int32_t n) { return tur_vm_get_container(n, vm()); }
};

void write_bytes(const std::string& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
}

// First in this file, while the memory peak is still the start's.
TEST_F(ContainerSound, HeaderOfManyChannelsReservesLittle) {
    // RIFF, a float "fmt " of 65,535 channels, 8 bytes of data: 52 bytes.
    std::vector<uint8_t> f = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A',  'V',  'E',  'f',
                              'm', 't', ' ', 16,  0,  0, 0, 3, 0,   0xFF, 0xFF, 0x44, 0xAC,
                              0,   0,   0,   0,   0,  0, 0, 0, 32,  0,    'd',  'a',  't',
                              'a', 8,   0,   0,   0,  1, 2, 3, 4,   5,    6,    7,    8};
    ASSERT_EQ(f.size(), 52u);
    std::string wav = path("wide.wav");
    write_bytes(wav, f);
    const uint64_t peak = smem_get_peak(), used = smem_get_usage();
    int32_t n = load(wav);
    ASSERT_GE(n, 0);
    EXPECT_EQ(tur_vm_get_prop_int(n, "file_format", vm()), 0) << "no frames: the file's bytes";
    EXPECT_EQ(c(n)->size, 52u);
    const uint64_t limit = std::max(peak, used + (64u << 20));
    EXPECT_LE(smem_get_peak(), limit) << "peak " << (smem_get_peak() >> 20) << " MiB";
}

std::string python_sounds() {
    for (const char* pkg : {"libpython3.11-testsuite", "libpython3.13-testsuite"}) {
        std::string x = ktest::deb_fixtures(std::string("debpysounds_") + pkg, pkg, 120);
        if (!x.empty()) return x;
    }
    return "";
}

// Python's test sounds: "ID3 " after the AIFF sound data (38, 25, 77 and 19
// frames of tag bytes), "LIST" before the WAV data.
TEST_F(ContainerSound, ChunksAfterTheDataAreNoFrames) {
    if (!have("sox") || !have("soxi")) GTEST_SKIP() << "sox missing";
    std::string x = python_sounds();
    if (x.empty()) GTEST_SKIP() << "packages can't be fetched";
    std::string list =
        out("cd " + x +
            " && find . -path '*audiodata/pluck-pcm*' \\( -name '*.aiff' -o -name '*.wav' \\) | sort");
    int checked = 0;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t nl = list.find('\n', pos);
        std::string rel = list.substr(pos, nl - pos);
        pos = nl == std::string::npos ? list.size() : nl + 1;
        if (rel.empty()) continue;
        SCOPED_TRACE(rel);
        std::string f = x + "/" + rel;
        int32_t n = load(f);
        ASSERT_GE(n, 0);
        const int ch = tur_vm_get_prop_int(n, "channels", vm());
        ASSERT_EQ(std::to_string(ch) + "\n", out("soxi -c '" + f + "'"));
        EXPECT_EQ(std::to_string(c(n)->size / (uint64_t)ch) + "\n", out("soxi -s '" + f + "'"));
        bool is_float = c(n)->type == TUR_FLOAT32;
        std::string raw = out("sox '" + f + "' -t raw " +
                              (is_float                  ? std::string("-e floating-point -b 32")
                               : c(n)->type == TUR_INT16 ? std::string("-e signed -b 16")
                                                         : std::string("-e signed -b 8")) +
                              " -");
        const size_t bytes = c(n)->size * (size_t)g_tur_type_size[c(n)->type];
        ASSERT_EQ(raw.size(), bytes);
        if (is_float) {
            size_t bad = 0;
            for (size_t i = 0; i < c(n)->size; i++)
                if (std::fabs(((const float*)c(n)->data)[i] - ((const float*)raw.data())[i]) > 1e-6f) bad++;
            EXPECT_EQ(bad, 0u);
        } else {
            EXPECT_EQ(memcmp(raw.data(), c(n)->data, bytes), 0);
        }
        tur_vm_remove_container(n, vm());
        checked++;
    }
    EXPECT_GE(checked, 8);
}

// A WAV header holds 16-bit channel counts and block sizes and 32-bit sizes:
// 70,000 channels are refused (-1, a log line, no file), where they used to
// be written as 4,464. A float save reads back and sox reads it quietly.
TEST_F(ContainerSound, WavSavesTheHeaderCanHold) {
    int32_t n = tur_vm_new_container(-1, 70000 * 2, 1, TUR_INT16, nullptr, vm());
    ASSERT_GE(n, 0);
    tur_vm_set_prop(n, "channels", 0, 70000, vm());
    std::string wav = path("wide_save.wav");
    remove(wav.c_str());
    EXPECT_EQ(tur_vm_save_container(n, wav.c_str(), 0, SFS_FILE_FMT_WAVE, 0, vm()), -1);
    EXPECT_NE(access(wav.c_str(), F_OK), 0) << "a file was left";

    int32_t fl = tur_vm_new_container(-1, 2000, 1, TUR_FLOAT32, nullptr, vm());
    ASSERT_GE(fl, 0);
    float* s = (float*)c(fl)->data;
    for (int i = 0; i < 2000; i++) s[i] = 0.5f * std::sin((float)i * 0.05f);
    tur_vm_set_prop(fl, "channels", 0, 2, vm());
    tur_vm_set_prop(fl, "sample_rate", 0, 22050, vm());
    std::string fw = path("float.wav");
    ASSERT_EQ(tur_vm_save_container(fl, fw.c_str(), 0, SFS_FILE_FMT_WAVE, 0, vm()), 0);
    if (have("sox")) {
        EXPECT_EQ(out("sox '" + fw + "' -t raw /dev/null 2>&1"), "");
        EXPECT_EQ(out("soxi -s '" + fw + "'"), "1000\n");
    }
    int32_t back = load(fw);
    ASSERT_GE(back, 0);
    ASSERT_EQ(c(back)->size, 2000u);
    EXPECT_EQ(memcmp(c(back)->data, s, 8000), 0);
}

}  // namespace
