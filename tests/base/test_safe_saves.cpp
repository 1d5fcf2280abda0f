// Saves by name that fail leave the old file as it was: the sound encoder,
// the JPEG writer and the file copy all write beside the target and rename
// only a complete file over it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/formats/jpeg.h"
#include "base/formats/sound.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string old_file(const char* name) {
    std::string p = ktest::sandbox_path(name);
    std::ofstream(p, std::ios::binary) << "the old contents";
    return p;
}

size_t files_in_sandbox() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(ktest::sandbox_dir())) n += e.is_regular_file();
    return n;
}

TEST(SafeSaves, SoundEncoderRefusedKeepsTheOldFile) {
    std::string p = old_file("a.wav");
    size_t before = files_in_sandbox();
    sfs_sound_encoder e = {};
    // Format 2 has no encoder: init fails after the file was opened.
    EXPECT_NE(sfs_sound_encoder_init(nullptr, p.c_str(), 0, 2, SFS_SAMPLE_INT16, 44100, 1, 10, &e), 0);
    EXPECT_EQ(read_file(p), "the old contents");
    EXPECT_EQ(files_in_sandbox(), before);  // no temporary file left behind
    // A complete save replaces it.
    sfs_sound_encoder w = {};
    ASSERT_EQ(sfs_sound_encoder_init(nullptr, p.c_str(), 0, SFS_SENC_WAVE, SFS_SAMPLE_INT16, 8000, 1, 4, &w),
              0);
    int16_t s[4] = {1, 2, 3, 4};
    EXPECT_EQ(sfs_sound_encoder_write(&w, s, 4), 4);
    sfs_sound_encoder_deinit(&w);
    EXPECT_EQ(read_file(p).substr(0, 4), "RIFF");
}

TEST(SafeSaves, JpegWriterErrorKeepsTheOldFile) {
    std::string p = old_file("a.jpg");
    uint32_t px[4] = {0, 0, 0, 0};
    jpeg_image img = {px, JPEG_FMT_PACKED, 2, 2};
    jpeg_save_params bad = {0, 3, 0};  // quality 0 is refused
    EXPECT_NE(jpeg_save(nullptr, p.c_str(), 0, &img, &bad), 0);
    EXPECT_EQ(read_file(p), "the old contents");
    jpeg_save_params good = {80, 3, 0};
    EXPECT_EQ(jpeg_save(nullptr, p.c_str(), 0, &img, &good), 0);
    EXPECT_EQ(read_file(p).substr(0, 2), "\xFF\xD8");
}

TEST(SafeSaves, FailedCopyKeepsTheOldFile) {
    std::string p = old_file("target.txt");
    // A folder opens for reading but gives a read error.
    std::string dir = ktest::sandbox_path("folder");
    std::filesystem::create_directories(dir);
    EXPECT_EQ(sfs_copy_file(p.c_str(), dir.c_str()), -1);
    EXPECT_EQ(read_file(p), "the old contents");
    std::string src = ktest::sandbox_path("src.txt");
    std::ofstream(src) << "new";
    EXPECT_EQ(sfs_copy_file(p.c_str(), src.c_str()), 0);
    EXPECT_EQ(read_file(p), "new");
}

}  // namespace

namespace {

TEST(SafeSaves, DevicesAreWrittenInPlaceNeverReplaced) {
    struct stat st;
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
    sfs_handle f = sfs_open_for_replace(nullptr, "/dev/full");
    ASSERT_NE(f, 0u);
    char big[100000] = {};
    EXPECT_LT(sfs_write(big, 1, sizeof(big), f), sizeof(big));  // the full device refuses the bytes
    sfs_close_replace(f, 1);
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // still the device
}

}  // namespace
