// Sound files from Debian packages (fetched once into the build folder with
// apt-get download + dpkg-deb -x, never committed) decoded sample-exact
// against sox and oggdec. Skipped when the packages can't be fetched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "base/formats/detect.h"
#include "base/formats/sound.h"
#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"

namespace {

// The initialiser runs before main(), so the environment is registered in time for the tests;
// nothing reads the variable afterwards.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

typedef std::vector<uint8_t> bytes;

// Gives back the raw status of system(), so callers only compare it with 0.
int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

std::string out(const std::string& cmd) {
    return ktest::command_output(cmd);
}

// Binary mode keeps the bytes exact. A file that can't be opened gives an empty vector, which then
// fails the comparison with decoded data.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The unpacked packages, or "" when they can't be had.
std::string fixtures() {
    return ktest::deb_fixtures("debfixtures", "puredata-doc sound-theme-freedesktop alsa-utils", 60);
}

// What one decode gave. When rv isn't 0 the other fields keep their zeros.
struct result {
    int rv = 0;
    uint32_t rate = 0, channels = 0;
    uint64_t length = 0;
    sfs_sample_type type = 0;
    bytes data;
};

result decode(const std::string& path, sfs_file_format fmt) {
    result r;
    sfs_sound_decoder d;
    memset(&d, 0, sizeof(d));
    r.rv = sfs_sound_decoder_init(nullptr, path.c_str(), 0, fmt, 0, &d);
    // A failed init leaves without the deinit call; only an opened decoder is closed.
    if (r.rv) return r;
    r.rate = d.rate;
    r.channels = d.channels;
    r.length = d.length;
    r.type = d.output_type;
    r.data.resize(d.length * d.output_frame_size);
    // The read returns a count of frames, so it is scaled to bytes: 500 frames of 4 bytes leave
    // 2000. A short read shrinks the buffer, so the missing tail shows up as a size difference
    // instead of as zeros.
    r.data.resize((size_t)sfs_sound_decoder_read(&d, r.data.data(), (int64_t)d.length) * d.output_frame_size);
    sfs_sound_decoder_deinit(&d);
    return r;
}

TEST(SoundRealFiles, DebianPackages) {
    if (run("command -v sox && command -v oggdec && command -v soxi") != 0) GTEST_SKIP() << "tools missing";
    std::string x = fixtures();
    if (x.empty()) GTEST_SKIP() << "packages can't be fetched";
    std::string list = out("cd " + x + " && find . -name '*.wav' -o -name '*.aiff' -o -name '*.oga' | sort");
    int checked = 0;
    size_t pos = 0;
    while (pos < list.size()) {
        // Without a final newline, nl is npos: substr stops at the end of the list and pos is set
        // to its size, which ends the loop.
        size_t nl = list.find('\n', pos);
        std::string rel = list.substr(pos, nl - pos);
        pos = nl == std::string::npos ? list.size() : nl + 1;
        if (rel.empty()) continue;
        std::string p = x + "/" + rel;
        sfs_file_format fmt = sfs_get_file_format(p.c_str(), 0);
        bool ogg = rel.size() > 4 && rel.substr(rel.size() - 4) == ".oga";
        // The format is expected to be 1 for .wav, 2 for .aiff and 3 for .oga.
        EXPECT_EQ(fmt, ogg ? 3u : rel.find(".aiff") != std::string::npos ? 2u : 1u) << rel;
        result r = decode(p, fmt);
        ASSERT_EQ(r.rv, 0) << rel;
        std::string raw = ktest::sandbox_path("ref.raw");
        if (ogg) {
            // Raw signed 16-bit output without a header, so the file can be compared byte for byte
            // with the decoder's buffer.
            ASSERT_EQ(run("oggdec -Q -R -e 0 -b 16 -s 1 -o " + raw + " '" + p + "'"), 0) << rel;
        } else {
            // The width follows the decoder's own output type, so sox writes samples of the same
            // size; a type not named here counts as 32 bits.
            int bits = r.type == SFS_SAMPLE_INT8    ? 8
                       : r.type == SFS_SAMPLE_INT16 ? 16
                       : r.type == SFS_SAMPLE_INT24 ? 24
                                                    : 32;
            ASSERT_EQ(run("sox '" + p + "' -t raw -e signed -b " + std::to_string(bits) + " -L " + raw), 0)
                << rel;
        }
        // Both sides count frames, not single samples of each channel. The number parser stops at
        // the newline that soxi prints.
        EXPECT_EQ(r.length, std::stoull(out("soxi -s '" + p + "'"))) << rel;
        EXPECT_EQ(r.rate, (uint32_t)std::stoul(out("soxi -r '" + p + "'"))) << rel;
        EXPECT_EQ(r.channels, (uint32_t)std::stoul(out("soxi -c '" + p + "'"))) << rel;
        EXPECT_TRUE(r.data == read_file(raw)) << rel;
        checked++;
    }
    // An empty or short list would otherwise pass without having compared much.
    EXPECT_GT(checked, 40);
}

// Python's test sounds: AIFF files with an "ID3 " chunk after the sound data
// and WAV files with a "LIST" chunk before it, in 8, 16, 24 and 32 bits.
// Read with a request far beyond their length, each gives exactly the frames
// soxi counts, sample for sample as sox decodes them.
std::string python_sounds() {
    // Each package unpacks under a folder name of its own; the first one that can be had is used.
    for (const char* pkg : {"libpython3.11-testsuite", "libpython3.13-testsuite"}) {
        std::string x = ktest::deb_fixtures(std::string("debfixtures_") + pkg, pkg, 120);
        if (!x.empty()) return x;
    }
    return "";
}

TEST(SoundRealFiles, ChunksAfterTheSoundData) {
    if (run("command -v sox && command -v soxi") != 0) GTEST_SKIP() << "sox missing";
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
        // Adds the file name to failures until this turn of the loop ends.
        SCOPED_TRACE(rel);
        std::string p = x + "/" + rel;
        sfs_file_format fmt = sfs_get_file_format(p.c_str(), 0);
        sfs_sound_decoder d;
        memset(&d, 0, sizeof(d));
        ASSERT_EQ(sfs_sound_decoder_init(nullptr, p.c_str(), 0, fmt, 0, &d), 0);
        const uint64_t want = std::stoull(out("soxi -s '" + p + "'"));
        EXPECT_EQ(d.length, want);
        // Room for 1000 frames more than expected: a decoder that took the trailing chunk for
        // sound could return too many frames without writing past the buffer.
        bytes data((want + 1000) * d.output_frame_size);
        int64_t got = sfs_sound_decoder_read(&d, data.data(), (int64_t)want + 1000);
        EXPECT_EQ(got, (int64_t)want);
        // A negative result becomes an empty buffer instead of a huge size.
        data.resize((size_t)(got > 0 ? got : 0) * d.output_frame_size);
        int bits = d.output_type == SFS_SAMPLE_INT8    ? 8
                   : d.output_type == SFS_SAMPLE_INT16 ? 16
                   : d.output_type == SFS_SAMPLE_INT24 ? 24
                                                       : 32;
        // Closed only after the output type and frame size have been used above.
        sfs_sound_decoder_deinit(&d);
        std::string raw = ktest::sandbox_path("py.raw");
        ASSERT_EQ(run("sox '" + p + "' -t raw -e signed -b " + std::to_string(bits) + " -L " + raw), 0);
        EXPECT_TRUE(data == read_file(raw));
        checked++;
    }
    EXPECT_GE(checked, 8);
}

}  // namespace
