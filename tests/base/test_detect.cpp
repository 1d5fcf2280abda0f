// File-type detection: byte signatures, files made by real tools, names that
// lie, and the MIME, extension and kind tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/formats/detect.h"
#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"

namespace {

// The variable exists so that its initializer registers the environment during static
// initialization, before the tests run; nothing reads it afterwards.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

typedef std::vector<uint8_t> bytes;

// Takes the length from the array type, so zeros inside a literal are kept, and drops the
// terminator: B("ID") has N = 3 and gives 2 bytes.
template <size_t N>
bytes B(const char (&s)[N]) {
    return bytes(s, s + N - 1);
}
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes zeros(size_t n) {
    return bytes(n, 0);
}
// Overwrites bytes at pos without a terminator, growing the data only when the text runs past its
// end. On 1100 zeros, "M.K." at 1080 changes bytes 1080 to 1083 and leaves the size alone.
bytes at(bytes a, size_t pos, const char* s) {
    if (a.size() < pos + strlen(s)) a.resize(pos + strlen(s));
    memcpy(a.data() + pos, s, strlen(s));
    return a;
}

// Detection through a memory file, which must come back rewound.
sfs_file_format detect_bytes(const bytes& data) {
    // The extra byte keeps the allocation from being empty when there is no data; it isn't part of
    // the size given to the file.
    void* block = smem_alloc(data.size() + 1);
    if (!data.empty()) memcpy(block, data.data(), data.size());
    sfs_handle f = sfs_open_in_memory(nullptr, block, data.size());
    if (data.empty()) {
        // A size of 0 means the whole block: use a real empty file instead.
        sfs_close(f);
        smem_free(block);
        std::string p = ktest::sandbox_path("empty.bin");
        std::ofstream(p, std::ios::binary).close();
        return sfs_get_file_format(p.c_str(), 0);
    }
    // Moves away from the start first, so the position check below proves that detection rewinds
    // the handle.
    sfs_seek(f, 3, SEEK_SET);
    sfs_file_format fmt = sfs_get_file_format(nullptr, f);
    // A caller can go on to load from the same handle without seeking.
    EXPECT_EQ(sfs_tell(f), 0);
    sfs_close(f);
    smem_free(block);
    return fmt;
}

// Pairs near misses with real signatures: a RIFF file of another type, a GIF version that doesn't
// exist, a project tag without its zeros, and a MOD tag four bytes too late. Format 0 means not
// recognized. The cases with leading zeros fix how far the MP3 search goes: 2047 zeros are
// skipped, 2048 are too many.
TEST(Detect, Signatures) {
    struct {
        const char* what;
        bytes data;
        sfs_file_format fmt;
    } cases[] = {
        {"empty", {}, 0},
        {"ID only", B("ID"), 0},
        {"WAV", cat(B("RIFF\x24\0\0\0WAVEfmt "), zeros(8)), 1},
        {"WebP is RIFF but not ours", cat(B("RIFF\x24\0\0\0WEBPVP8 "), zeros(8)), 0},
        {"AVI", cat(B("RIFF\x24\0\0\0AVI LIST"), zeros(8)), 14},
        {"AIFF", cat(B("FORM\0\0\0\x20"), B("AIFFCOMM")), 2},
        {"AIFC", cat(B("FORM\0\0\0\x20"), B("AIFCFVER")), 2},
        {"OGG", cat(B("OggS"), zeros(20)), 3},
        {"MP3 with ID3", cat(B("ID3\x03"), zeros(20)), 4},
        {"MP3 frame FF FB", {0xFF, 0xFB, 0x90, 0x64, 0, 0}, 4},
        {"MP3 frame FF FA", {0xFF, 0xFA, 0x90, 0x64, 0, 0}, 4},
        {"FLAC", cat(B("fLaC"), zeros(20)), 5},
        {"MIDI", cat(B("MThd"), zeros(10)), 6},
        {"project", cat(B("CRVD"), zeros(8)), 7},
        {"project without zeros", B("CRVD\1\0\0\0"), 0},
        {"module", cat(B("CSYN"), zeros(8)), 8},
        {"XM", B("Extended Module: test"), 9},
        {"MOD tag at 1080", at(zeros(1100), 1080, "M.K."), 10},
        {"MOD tag 8CHN after text", at(at(zeros(1100), 0, "song name"), 1080, "8CHN"), 10},
        {"MOD tag at 1084", at(zeros(1100), 1084, "M.K."), 0},
        {"JPEG FF D8 FF", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, 11},
        {"JPEG if.", B("if.xyz"), 11},
        {"JPEG IFF.", B("IFF.xyz"), 11},
        {"PNG", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}, 12},
        {"GIF89a", B("GIF89a\1\0"), 13},
        {"GIF87a", B("GIF87a\1\0"), 13},
        {"GIF other", B("GIF88a\1\0"), 0},
        {"ZIP local header", cat(B("PK\x03\x04"), zeros(20)), 16},
        {"ZIP empty archive", cat(B("PK\x05\x06"), zeros(18)), 16},
        {"ZIP spanned", cat(B("PK\x07\x08"), zeros(18)), 16},
        {"container", B("turoCONTxxxx"), 17},
        {"MP3 behind 100 zeros", cat(zeros(100), cat(B("ID3\x03"), zeros(20))), 4},
        {"MP3 frame behind 2047 zeros", cat(zeros(2047), {0xFF, 0xFB, 0x90, 0}), 4},
        {"MP3 behind 2048 zeros", cat(zeros(2048), cat(B("ID3\x03"), zeros(20))), 0},
        {"zeros only", zeros(500), 0},
        {"text", B("Hello, world"), 0},
    };
    for (auto& c : cases) EXPECT_EQ(detect_bytes(c.data), c.fmt) << c.what;
}

// Both the listed brands and unlisted ones must give format 15.
TEST(Detect, Mp4Brands) {
    // Builds the start of an MP4 file: a four-byte size, the "ftyp" tag at offset 4 and the brand
    // at offset 8, then zeros.
    auto ftyp = [](const char* brand) {
        bytes b = {0, 0, 0, 0x20};
        b = cat(b, B("ftyp"));
        // Copies exactly four characters, so the brand's terminator doesn't end up in the data.
        b.insert(b.end(), brand, brand + 4);
        return cat(b, zeros(16));
    };
    for (const char* brand : {"isom", "mp42", "3gp5", "3gp4", "MSNV"})
        EXPECT_EQ(detect_bytes(ftyp(brand)), 15u) << brand;
    // Any other brand is MP4 only when nothing else matches.
    EXPECT_EQ(detect_bytes(ftyp("M4A ")), 15u);
    EXPECT_EQ(detect_bytes(ftyp("qt  ")), 15u);
}

// The three lookups differ in how they answer for a format they have no entry for: the MIME type
// falls back to a general one, the extension is null and the kind is -1.
TEST(Detect, Tables) {
    EXPECT_STREQ(sfs_get_mime_type(0), "application/octet-stream");
    EXPECT_STREQ(sfs_get_mime_type(17), "application/octet-stream");
    // A number far outside the table must be caught instead of used as an index.
    EXPECT_STREQ(sfs_get_mime_type(1000), "application/octet-stream");
    EXPECT_EQ(sfs_get_file_extension(0), nullptr);
    EXPECT_EQ(sfs_get_file_extension(17), nullptr);
    EXPECT_EQ(sfs_get_format_kind(0), -1);
    EXPECT_EQ(sfs_get_format_kind(16), -1);
    EXPECT_EQ(sfs_get_format_kind(17), -1);
    struct {
        sfs_file_format fmt;
        const char* mime;
        const char* ext;
        int kind;
    } rows[] = {
        {1, "audio/vnd.wave", "wav", 2},  {2, "audio/x-aiff", "aiff", 2},
        {3, "audio/ogg", "ogg", 2},       {4, "audio/mpeg", "mp3", 2},
        {5, "audio/flac", "flac", 2},     {6, "audio/midi", "mid", 2},
        {7, "audio/corvid", "corvid", 2}, {8, "audio/corvidmodule", "corvidsynth", 2},
        {9, "audio/xm", "xm", 2},         {10, "audio/mod", "mod", 2},
        {11, "image/jpeg", "jpg", 1},     {12, "image/png", "png", 1},
        {13, "image/gif", "gif", 1},      {14, "video/avi", "avi", 5},
        {15, "video/mp4", "mp4", 5},      {16, "application/zip", "zip", -1},
    };
    // ZIP is the row where a format has a MIME type and an extension but still no kind.
    for (auto& r : rows) {
        EXPECT_STREQ(sfs_get_mime_type(r.fmt), r.mime);
        EXPECT_STREQ(sfs_get_file_extension(r.fmt), r.ext);
        EXPECT_EQ(sfs_get_format_kind(r.fmt), r.kind);
    }
}

// No name and no handle, a name without a file, and a handle that was never opened all give 0, the
// same answer as for unknown content.
TEST(Detect, NoFile) {
    EXPECT_EQ(sfs_get_file_format(nullptr, 0), 0u);
    EXPECT_EQ(sfs_get_file_format(ktest::sandbox_path("missing.wav").c_str(), 0), 0u);
    EXPECT_EQ(sfs_get_file_format(nullptr, 77), 0u);
}

// Asks the shell whether the tool can be found. The name goes into the command unquoted, so pass
// plain tool names.
bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Returns the status from system(), which is 0 when the command succeeded. The tool's output is
// dropped, so a failing test has to print the command itself.
int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// A small corpus made by the real tools; each file named after a format it is
// not, so only the content can decide.
TEST(Detect, CorpusFromTools) {
    // A missing tool skips the whole test, because the samples below are made with these programs.
    for (const char* t : {"sox", "oggenc", "lame", "flac", "python3"})
        if (!have(t)) GTEST_SKIP() << t << " missing";
    std::string d = ktest::sandbox_path("corpus");
    ASSERT_EQ(run("mkdir -p " + d), 0);
    std::string wav = d + "/tone.wav";
    // The tone is the source for all the audio samples, so it has to exist before the loop runs.
    ASSERT_EQ(run("sox -n -r 44100 -c 1 -b 16 " + wav + " synth 0.3 sine 440"), 0);
    struct {
        std::string cmd;
        std::string file;
        sfs_file_format fmt;
    } items[] = {
        {"cp " + wav + " " + d + "/a.bin", "a.bin", 1},
        {"sox " + wav + " -t aiff " + d + "/b.bin", "b.bin", 2},
        {"sox " + wav + " -t aifc " + d + "/c.bin", "c.bin", 2},
        {"oggenc -Q -o " + d + "/d.bin " + wav, "d.bin", 3},
        {"lame --silent " + wav + " " + d + "/e.bin", "e.bin", 4},
        {"lame --silent -t " + wav + " " + d + "/e2.bin", "e2.bin", 4},
        {"lame --silent --id3v2-only --tt Title " + wav + " " + d + "/e3.bin", "e3.bin", 4},
        {"flac -s -f -o " + d + "/f.bin " + wav, "f.bin", 5},
        {"/usr/bin/convert -size 8x8 gradient:red-blue jpg:" + d + "/g.bin", "g.bin", 11},
        {"/usr/bin/convert -size 8x8 gradient:red-blue png:" + d + "/h.bin", "h.bin", 12},
        {"/usr/bin/convert -size 8x8 gradient:red-blue gif:" + d + "/i.bin", "i.bin", 13},
        {"python3 -c \"import zipfile; z=zipfile.ZipFile('" + d +
             "/j.bin','w'); z.writestr('x.txt','hi'); z.close()\"",
         "j.bin", 16},
    };
    for (auto& it : items) {
        // ImageMagick is optional: without it the three image samples are passed over and the
        // others are still checked.
        if (it.cmd.find("/usr/bin/convert") == 0 && access("/usr/bin/convert", X_OK) != 0) continue;
        ASSERT_EQ(run(it.cmd), 0) << it.cmd;
        std::string p = d + "/" + it.file;
        // Each sample is named .bin, so a correct result can't come from the extension.
        EXPECT_EQ(sfs_get_file_format(p.c_str(), 0), it.fmt) << it.cmd;
    }
}

// An XM module saved under a MOD name is still an XM.
TEST(Detect, NameThatLies) {
    std::string p = ktest::sandbox_path("song.mod");
    // The text and padding make 1227 bytes, enough to hold a MOD tag at offset 1080.
    bytes xm = cat(B("Extended Module: lying name"), zeros(1200));
    // The file now carries both signatures, so expecting 9 checks that the XM text is tested
    // before the MOD tag.
    memcpy(xm.data() + 1080, "M.K.", 4);
    std::ofstream(p, std::ios::binary).write((const char*)xm.data(), (std::streamsize)xm.size());
    EXPECT_EQ(sfs_get_file_format(p.c_str(), 0), 9u);
    sfs_handle f = sfs_open(nullptr, p.c_str(), "rb");
    ASSERT_NE(f, 0u);
    // Starts from position 100 to show that an open file is examined from its beginning and then
    // left there.
    sfs_seek(f, 100, SEEK_SET);
    EXPECT_EQ(sfs_get_file_format(nullptr, f), 9u);
    EXPECT_EQ(sfs_tell(f), 0);
    sfs_close(f);
}

}  // namespace
