// The decoder and encoder records with the uncompressed formats: WAV, AIFF,
// AIFF-C and raw; sample conversions; malformed headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/formats/sound.h"
#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"

namespace {

// Nothing in this code reads the pointer. It exists so that its initializer runs during static
// initialization and registers the environment ahead of the tests, hence the maybe_unused mark.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

typedef std::vector<uint8_t> bytes;

// Only the low 16 bits are written and higher ones are dropped, so a field too narrow for its
// value wraps. The tests also pass negative samples through a cast: -1000 becomes 0xFC18 and is
// stored as 18 FC.
void le16(bytes& b, uint32_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void le32(bytes& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
void be16(bytes& b, uint32_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
// The high half goes first, the reverse of le32: 0x00000004 is stored as 00 00 00 04.
void be32(bytes& b, uint32_t v) {
    be16(b, v >> 16);
    be16(b, v & 0xFFFF);
}
// The length comes from strlen, so copying stops at the first zero byte and no terminator is
// added. Chunk ids therefore take exactly their four characters.
void str(bytes& b, const char* s) {
    b.insert(b.end(), s, s + strlen(s));
}
void raw(bytes& b, const bytes& d) {
    b.insert(b.end(), d.begin(), d.end());
}

// The size field holds the body's own length and leaves out the pad byte that keeps the next chunk
// on an even offset. A 3-byte body is stored with size 3 but takes 4 + 4 + 3 + 1 = 12 bytes.
void chunk(bytes& b, const char* id, const bytes& body) {
    str(b, id);
    le32(b, (uint32_t)body.size());
    raw(b, body);
    if (body.size() & 1) b.push_back(0);
}

// The base body is 16 bytes, and extra appends zero bytes after it; extra = 2 gives an 18-byte
// body whose extension size reads as 0. Nothing is checked, so the tests can describe impossible
// formats. Derived fields wrap: 65,535 channels of 32 bits make a block of 262,140 bytes, which
// the 16-bit field stores as 65,532.
bytes fmt_body(uint32_t tag, uint32_t ch, uint32_t rate, uint32_t bits, size_t extra = 0) {
    bytes b;
    le16(b, tag);
    le16(b, ch);
    le32(b, rate);
    le32(b, rate * ch * bits / 8);
    le16(b, ch * bits / 8);
    le16(b, bits);
    b.resize(b.size() + extra, 0);
    return b;
}

// Chunks are written in the order given, with none required, so a test can leave out, repeat or
// reorder them. The RIFF size covers "WAVE" and the chunks, pad bytes included, but not the 8
// bytes of "RIFF" and the size itself.
bytes wav_file(const std::vector<std::pair<const char*, bytes>>& chunks) {
    bytes body;
    str(body, "WAVE");
    for (auto& c : chunks) chunk(body, c.first, c.second);
    bytes f;
    str(f, "RIFF");
    le32(f, (uint32_t)body.size());
    raw(f, body);
    return f;
}

// The fixed part is 36 bytes with the loop count at offset 28. Each loop then adds a 24-byte
// record with type, start and end at its offsets 4, 8 and 12. All the records are equal. The end
// is the last frame played, so 10 to 109 means 100 frames.
bytes smpl_body(uint32_t loops, uint32_t type, uint32_t start, uint32_t end) {
    bytes b;
    for (int i = 0; i < 7; i++) le32(b, 0);
    le32(b, loops);
    le32(b, 0);
    for (uint32_t i = 0; i < loops; i++) {
        le32(b, 0);
        le32(b, type);
        le32(b, start);
        le32(b, end);
        le32(b, 0);
        le32(b, 0);
    }
    return b;
}

// The stream is a temporary, so it is flushed and closed at the end of that statement, before the
// path is handed to a reader. An older file of the same name is truncated.
std::string write_file(const std::string& name, const bytes& data) {
    std::string p = ktest::sandbox_path(name);
    std::ofstream(p, std::ios::binary).write((const char*)data.data(), (std::streamsize)data.size());
    return p;
}

// A file that can't be opened gives an empty vector rather than an error, so callers notice it
// through their size or content checks.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A snapshot of the decoder's public fields, taken so that tests can look at them after the
// decoder has been closed. When init fails only rv and log are filled in, and the rest keeps these
// zeros.
struct decoded {
    int rv = 0;
    sfs_sample_type type = 0;
    uint32_t rate = 0, channels = 0;
    uint64_t length = 0;
    uint8_t loop_type = 0;
    uint64_t loop_start = 0, loop_length = 0;
    bytes data;
    std::string log;
};

// Decodes a whole file (name given: the decoder opens it).
decoded decode(const std::string& path, sfs_file_format format, uint32_t flags) {
    decoded r;
    sfs_sound_decoder d;
    // The struct has to be zeroed before init, because init looks at its state: on a decoder that
    // is already initialized it returns 0 and changes nothing, as the Framework test shows.
    memset(&d, 0, sizeof(d));
    // The decoder's messages go to stdout. Capturing stops right after init, before any early
    // return, so each call leaves the capture closed for the next one.
    testing::internal::CaptureStdout();
    r.rv = sfs_sound_decoder_init(nullptr, path.c_str(), 0, format, flags, &d);
    r.log = testing::internal::GetCapturedStdout();
    // A refused file must leave the decoder uninitialized, which is why this path returns without
    // a deinit.
    if (r.rv != 0) {
        EXPECT_EQ(d.initialized, 0);
        return r;
    }
    r.type = d.output_type;
    r.rate = d.rate;
    r.channels = d.channels;
    r.length = d.length;
    r.loop_type = d.loop_type;
    r.loop_start = d.loop_start;
    r.loop_length = d.loop_length;
    // Sized by the output frame, not the one in the file, since a conversion flag can change the
    // width: a float64 mono frame is 8 bytes in the file and 4 once converted. The single read
    // below must then deliver every frame init announced.
    r.data.resize(d.length * d.output_frame_size);
    EXPECT_EQ(sfs_sound_decoder_read(&d, r.data.data(), (int64_t)d.length), (int64_t)d.length);
    sfs_sound_decoder_deinit(&d);
    return r;
}

// Each call overwrites the same sandbox file, so the result has to be complete before the next
// call; decode copies everything out. Format 1 is WAV, and the AIFF tests pass 2.
decoded decode_bytes(const bytes& file, sfs_file_format format = 1, uint32_t flags = 0) {
    return decode(write_file("in.snd", file), format, flags);
}

// Reinterprets the bytes in the host's byte order. Copying with memcpy avoids alignment and
// aliasing trouble, and leftover bytes too few for a whole T are dropped by the division.
template <typename T>
std::vector<T> as(const bytes& b) {
    std::vector<T> v(b.size() / sizeof(T));
    memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}

TEST(SoundPcm, WavSampleTypes) {
    {
        auto r = decode_bytes(wav_file({{"fmt ", fmt_body(1, 1, 8000, 8)}, {"data", {0x00, 0x80, 0xFF}}}));
        ASSERT_EQ(r.rv, 0);
        EXPECT_EQ(r.type, SFS_SAMPLE_INT8);
        EXPECT_EQ(r.length, 3u);
        EXPECT_EQ(r.rate, 8000u);
        // WAV stores 8-bit samples unsigned with 0x80 as silence, while the decoder delivers them
        // signed. Each sample moves down by 128: 0x00 becomes -128, 0x80 becomes 0 and 0xFF
        // becomes 127.
        EXPECT_EQ(as<int8_t>(r.data), (std::vector<int8_t>{-128, 0, 127}));
    }
    {
        bytes d;
        le16(d, 0x8000);
        le16(d, 0x7FFF);
        le16(d, 1);
        le16(d, 0xFFFF);
        // Four samples in two channels make two frames, because lengths are counted in frames. All
        // the conversion flags are set here, yet 16-bit data has to stay 16-bit.
        auto r = decode_bytes(wav_file({{"fmt ", fmt_body(1, 2, 48000, 16)}, {"data", d}}), 1, 7);
        ASSERT_EQ(r.rv, 0);
        EXPECT_EQ(r.type, SFS_SAMPLE_INT16);
        EXPECT_EQ(r.channels, 2u);
        EXPECT_EQ(r.length, 2u);
        EXPECT_EQ(as<int16_t>(r.data), (std::vector<int16_t>{-32768, 32767, 1, -1}));
    }
    {
        // Packed little-endian samples: 00 00 80 is -8388608 and FF FF 7F is 8388607. Dividing by
        // 8388608, which is 2 to the 23rd, is exact in a float, so the checks below can ask for
        // equality instead of a tolerance.
        bytes d = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
        auto r = decode_bytes(wav_file({{"fmt ", fmt_body(1, 1, 44100, 24)}, {"data", d}}), 1, 7);
        ASSERT_EQ(r.rv, 0);
        EXPECT_EQ(r.type, SFS_SAMPLE_FLOAT32);
        auto f = as<float>(r.data);
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(f[0], -1.0f);
        EXPECT_EQ(f[1], 8388607.0f / 8388608.0f);
        EXPECT_EQ(f[2], 0.0f);
        EXPECT_EQ(f[3], -1.0f / 8388608.0f);
        // Without the flag the packed bytes come through unchanged.
        auto r2 = decode_bytes(wav_file({{"fmt ", fmt_body(1, 1, 44100, 24)}, {"data", d}}), 1, 0);
        EXPECT_EQ(r2.type, SFS_SAMPLE_INT24);
        EXPECT_EQ(r2.data, d);
    }
    {
        bytes d;
        le32(d, 1u << 30);
        le32(d, 0x80000000u);
        // Flag 2 alone turns 32-bit integers into floats by dividing by 2 to the 31st: 1 << 30
        // gives 0.5 and 0x80000000 gives -1. Flags 5 lack that bit, so the second decode must
        // return the integers as stored.
        auto r = decode_bytes(wav_file({{"fmt ", fmt_body(1, 1, 44100, 32)}, {"data", d}}), 1, 2);
        EXPECT_EQ(r.type, SFS_SAMPLE_FLOAT32);
        EXPECT_EQ(as<float>(r.data), (std::vector<float>{0.5f, -1.0f}));
        auto r2 = decode_bytes(wav_file({{"fmt ", fmt_body(1, 1, 44100, 32)}, {"data", d}}), 1, 5);
        EXPECT_EQ(r2.type, SFS_SAMPLE_INT32);
        EXPECT_EQ(as<int32_t>(r2.data), (std::vector<int32_t>{1 << 30, INT32_MIN}));
    }
    {
        bytes d(8);
        float v[2] = {0.25f, -0.75f};
        memcpy(d.data(), v, 8);
        // Format tag 3 marks float data. It already has the type the conversions aim for, so even
        // with all the flags set the values pass through.
        auto r = decode_bytes(wav_file({{"fmt ", fmt_body(3, 2, 44100, 32)}, {"data", d}}), 1, 7);
        EXPECT_EQ(r.type, SFS_SAMPLE_FLOAT32);
        EXPECT_EQ(as<float>(r.data), (std::vector<float>{0.25f, -0.75f}));
    }
}

// Float64 read in calls of growing size: the conversion buffer grows once per
// larger call and stays until deinit.
TEST(SoundPcm, Float64GrowingReads) {
    std::vector<double> src(100);
    for (size_t i = 0; i < src.size(); i++) src[i] = std::sin((double)i * 0.1) * 0.9;
    bytes d(src.size() * 8);
    memcpy(d.data(), src.data(), d.size());
    std::string p = write_file("f64.wav", wav_file({{"fmt ", fmt_body(3, 1, 44100, 64)}, {"data", d}}));
    sfs_sound_decoder dec;
    memset(&dec, 0, sizeof(dec));
    ASSERT_EQ(sfs_sound_decoder_init(nullptr, p.c_str(), 0, 1, SFS_SDEC_CONVERT_FLOAT64_TO_FLOAT32, &dec), 0);
    EXPECT_EQ(dec.native_type, SFS_SAMPLE_FLOAT64);
    EXPECT_EQ(dec.output_type, SFS_SAMPLE_FLOAT32);
    EXPECT_EQ(dec.output_frame_size, 4u);
    std::vector<float> out;
    // The sizes add up to the 100 source samples. The repeated 10 checks that an equal request
    // leaves the buffer as it is.
    size_t sizes[] = {4, 10, 10, 26, 50};
    size_t last = 0;
    for (size_t n : sizes) {
        std::vector<float> buf(n);
        ASSERT_EQ(sfs_sound_decoder_read(&dec, buf.data(), (int64_t)n), (int64_t)n);
        out.insert(out.end(), buf.begin(), buf.end());
        size_t cap = smem_get_size(dec.conv_buf);
        // The buffer holds samples in the file's width, 8 bytes each, not the 4 of the output.
        // Over the five calls its size must be 32, 80, 80, 208 and 400.
        EXPECT_EQ(cap, std::max(last, n * 8));
        last = cap;
    }
    // The expected value is a plain cast from double, so the conversion must round exactly as the
    // cast does.
    for (size_t i = 0; i < src.size(); i++) EXPECT_EQ(out[i], (float)src[i]);
    sfs_sound_decoder_deinit(&dec);
    EXPECT_EQ(dec.conv_buf, nullptr);
    // Without the flag the doubles come through.
    memset(&dec, 0, sizeof(dec));
    // Flags 3 lack the float64 conversion. The struct was cleared again first, so this init starts
    // from a fresh decoder.
    ASSERT_EQ(sfs_sound_decoder_init(nullptr, p.c_str(), 0, 1, 3, &dec), 0);
    EXPECT_EQ(dec.output_type, SFS_SAMPLE_FLOAT64);
    sfs_sound_decoder_deinit(&dec);
}

TEST(SoundPcm, WavHeaderVariants) {
    bytes d;
    le16(d, 1000);
    le16(d, (uint16_t)-1000);
    // An 18-byte "fmt " (extension size 0).
    auto r = decode_bytes(wav_file({{"fmt ", fmt_body(1, 1, 22050, 16, 2)}, {"data", d}}));
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(r.rate, 22050u);
    EXPECT_EQ(as<int16_t>(r.data), (std::vector<int16_t>{1000, -1000}));
    // WAVE_FORMAT_EXTENSIBLE with the PCM and the float sub-formats.
    auto ext = [](uint32_t sub, uint32_t bits) {
        bytes b = fmt_body(0xFFFE, 1, 44100, bits);
        le16(b, 22);
        le16(b, bits);
        le32(b, 4);
        le16(b, sub);
        str(b, "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71");
        b.resize(40);
        return b;
    };
    r = decode_bytes(wav_file({{"fmt ", ext(1, 16)}, {"data", d}}));
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(r.type, SFS_SAMPLE_INT16);
    EXPECT_EQ(as<int16_t>(r.data), (std::vector<int16_t>{1000, -1000}));
    bytes fd(4);
    float one = 0.5f;
    memcpy(fd.data(), &one, 4);
    r = decode_bytes(wav_file({{"fmt ", ext(3, 32)}, {"data", fd}}));
    EXPECT_EQ(r.type, SFS_SAMPLE_FLOAT32);
    // No "fmt " before "data": 16-bit mono at 44,100 Hz.
    r = decode_bytes(wav_file({{"data", d}}));
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(r.rate, 44100u);
    EXPECT_EQ(r.channels, 1u);
    EXPECT_EQ(r.type, SFS_SAMPLE_INT16);
    EXPECT_EQ(r.length, 2u);
    // Unknown chunks before the data are skipped, odd sizes padded.
    r = decode_bytes(
        wav_file({{"LIST", {1, 2, 3}}, {"fmt ", fmt_body(1, 1, 44100, 16)}, {"junk", {9}}, {"data", d}}));
    // The two unknown chunks have bodies of 3 and 1 bytes. A reader that skipped just the stated
    // size would land on the pad byte, one short of the next id, and miss both "fmt " and "data".
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(as<int16_t>(r.data), (std::vector<int16_t>{1000, -1000}));
}

TEST(SoundPcm, WavLoops) {
    bytes d(200, 0x80);
    // The decoder turns the inclusive end into a length, end - start + 1: 10 to 109 gives 100, and
    // 0 to 0 gives 1. File types 0 and 1 come out as loop types 1 and 2, leaving 0 for no loop. A
    // loop that ends before it starts is dropped with a message, but the sound still decodes.
    struct {
        const char* what;
        bytes smpl;
        uint8_t type;
        uint64_t start, length;
        const char* log;
    } cases[] = {
        {"forward", smpl_body(1, 0, 10, 109), 1, 10, 100, ""},
        {"alternating gives ping-pong", smpl_body(1, 1, 0, 0), 2, 0, 1, ""},
        {"no loops", smpl_body(0, 0, 0, 0), 0, 0, 0, ""},
        {"two loops: the first counts", smpl_body(2, 0, 5, 6), 1, 5, 2, ""},
        {"start after end", smpl_body(1, 0, 50, 10), 0, 0, 0,
         "WAV decoder: loop end 10 before loop start 50"},
    };
    for (auto& c : cases) {
        // The "smpl" chunk after "data" is still found.
        auto r = decode_bytes(wav_file({{"fmt ", fmt_body(1, 1, 44100, 8)}, {"data", d}, {"smpl", c.smpl}}));
        ASSERT_EQ(r.rv, 0) << c.what;
        EXPECT_EQ(r.loop_type, c.type) << c.what;
        EXPECT_EQ(r.loop_start, c.start) << c.what;
        EXPECT_EQ(r.loop_length, c.length) << c.what;
        // An empty expected text is found in any string, so rows with "" put no condition on the
        // log.
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.what << ": " << r.log;
        EXPECT_EQ(r.length, 200u);
    }
}

TEST(SoundPcm, WavRefused) {
    bytes d(8, 0);
    // A bare 36-byte "smpl" body that claims 0xFFFFFFFF loops and holds no record. Init has to
    // come back with an error instead of acting on the count.
    bytes huge_smpl;
    for (int i = 0; i < 7; i++) le32(huge_smpl, 0);
    le32(huge_smpl, 0xFFFFFFFFu);
    le32(huge_smpl, 0);
    // The last chunk is appended by hand because chunk() would write the true size. This one
    // announces 2,147,483,647 bytes and is followed by 8.
    bytes big_data = wav_file({{"fmt ", fmt_body(1, 1, 44100, 16)}});
    str(big_data, "data");
    le32(big_data, 0x7FFFFFFF);
    raw(big_data, d);
    // Each kind of refusal has its own return code, so a row also shows which check stopped the
    // file. The 64-bit integer row differs from a valid float64 file only in the format tag, 1
    // instead of 3. The extensible row has 16 + 4 = 20 format bytes, the size quoted in its
    // message.
    struct {
        const char* what;
        bytes file;
        int rv;
        const char* log;
    } cases[] = {
        {"empty", {}, -1, ""},
        {"only the RIFF header", wav_file({}), -1, ""},
        {"12-bit", wav_file({{"fmt ", fmt_body(1, 1, 44100, 12)}, {"data", d}}), -2,
         "WAV decoder: 12-bit sample width is not supported\n"},
        {"ADPCM", wav_file({{"fmt ", fmt_body(2, 1, 44100, 16)}, {"data", d}}), -3,
         "WAV decoder: wrong compression format 2. Only uncompressed PCM files supported\n"},
        {"extensible of another size", wav_file({{"fmt ", fmt_body(0xFFFE, 1, 44100, 16, 4)}, {"data", d}}),
         -3, "WAV decoder: unsupported SubFormat size 20\n"},
        {"data larger than the file", big_data, -4,
         "WAV decoder: incorrect 'data' chunk (2147483647 bytes)\n"},
        {"64-bit integers", wav_file({{"fmt ", fmt_body(1, 1, 44100, 64)}, {"data", d}}), -5, ""},
        {"0 channels", wav_file({{"fmt ", fmt_body(1, 0, 44100, 16)}, {"data", d}}), -6,
         "WAV decoder: 0 channels are not supported\n"},
        {"no data", wav_file({{"fmt ", fmt_body(1, 1, 44100, 16)}}), -1, ""},
        {"4 billion loops", wav_file({{"smpl", huge_smpl}}), -1, ""},
        {"fmt of size 0", wav_file({{"fmt ", {}}}), -2, ""},
    };
    for (auto& c : cases) {
        // decode also checks that the decoder is left uninitialized for every one of these files.
        auto r = decode_bytes(c.file);
        EXPECT_EQ(r.rv, c.rv) << c.what;
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.what << ": " << r.log;
    }
}

TEST(SoundPcm, WavSeekTell) {
    bytes d;
    // A hundred samples in two channels make 50 frames, and each sample is three times its index,
    // so a value tells where it was read from.
    for (int i = 0; i < 100; i++) le16(d, (uint32_t)(i * 3));
    std::string p = write_file("seek.wav", wav_file({{"fmt ", fmt_body(1, 2, 44100, 16)}, {"data", d}}));
    sfs_sound_decoder dec;
    memset(&dec, 0, sizeof(dec));
    ASSERT_EQ(sfs_sound_decoder_init(nullptr, p.c_str(), 0, 1, 0, &dec), 0);
    EXPECT_EQ(dec.tell(&dec), 0);
    // Positions are in frames. Frame 30 begins at sample 60, so the read below must give 60 * 3 =
    // 180 and 61 * 3 = 183 and leave the position at 31.
    EXPECT_EQ(dec.seek(&dec, 30), 0);
    EXPECT_EQ(dec.tell(&dec), 30);
    int16_t fr[2];
    EXPECT_EQ(sfs_sound_decoder_read(&dec, fr, 1), 1);
    EXPECT_EQ(fr[0], 180);
    EXPECT_EQ(fr[1], 183);
    EXPECT_EQ(dec.tell(&dec), 31);
    sfs_sound_decoder_deinit(&dec);
}

// The AIFF counterpart of wav_file, with every size and count big-endian. comp is used only for
// AIFF-C, and form replaces the form type alone, leaving the chunks as aifc chose them. bits must
// be at least 8, since the frame count divides by whole bytes per sample.
bytes aiff_file(bool aifc, const char* comp, uint32_t ch, uint32_t bits, const uint8_t rate80[10],
                const bytes& data, const char* form = nullptr) {
    bytes comm;
    be16(comm, ch);
    // With ch = 0 the division uses 1, so a header with no channels can still be built for the
    // refusal test. Normally 4 bytes of 16-bit mono give 2 frames.
    be32(comm, (uint32_t)(data.size() / (bits / 8) / (ch ? ch : 1)));
    be16(comm, bits);
    comm.insert(comm.end(), rate80, rate80 + 10);
    if (aifc) {
        str(comm, comp);
        // The compression name is a counted string: one length byte and three characters. Together
        // they take 4 bytes, which keeps the chunk even.
        comm.push_back(3);
        str(comm, "abc");
    }
    bytes body;
    str(body, form ? form : aifc ? "AIFC" : "AIFF");
    auto ck = [&](const char* id, const bytes& b) {
        str(body, id);
        be32(body, (uint32_t)b.size());
        raw(body, b);
        if (b.size() & 1) body.push_back(0);
    };
    if (aifc) ck("FVER", {0xA2, 0x80, 0x51, 0x40});
    ck("COMM", comm);
    // Sample data in "SSND" starts after 8 bytes of offset and block size, both zero here. The
    // chunk size includes them.
    bytes ssnd(8, 0);
    raw(ssnd, data);
    ck("SSND", ssnd);
    bytes f;
    str(f, "FORM");
    be32(f, (uint32_t)body.size());
    raw(f, body);
    return f;
}

// Sample rates in the 80-bit extended float form that the "COMM" chunk uses. The second has a
// fractional part, and the decoder is expected to report it as 22050, not 22051.
const uint8_t R44100[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
const uint8_t R22050_5[10] = {0x40, 0x0D, 0xAC, 0x45, 0, 0, 0, 0, 0, 0};

TEST(SoundPcm, Aiff) {
    // The same bytes serve both byte orders. Read big-endian they are 0x1234 and 0xFEDC, and as
    // "sowt" they are 0x3412 and 0xDCFE, so a missing swap and a needless one both show.
    bytes be = {0x12, 0x34, 0xFE, 0xDC};
    auto r = decode_bytes(aiff_file(false, "", 1, 16, R44100, be), 2);
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(r.rate, 44100u);
    EXPECT_EQ(as<int16_t>(r.data), (std::vector<int16_t>{0x1234, (int16_t)0xFEDC}));
    r = decode_bytes(aiff_file(false, "", 1, 16, R22050_5, be), 2);
    EXPECT_EQ(r.rate, 22050u);
    // "sowt" is little-endian already: no swapping.
    r = decode_bytes(aiff_file(true, "sowt", 2, 16, R44100, be), 2);
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(as<int16_t>(r.data), (std::vector<int16_t>{0x3412, (int16_t)0xDCFE}));
    // 24-bit big-endian to float, 8-bit signed as it is.
    r = decode_bytes(aiff_file(true, "NONE", 1, 24, R44100, {0x80, 0, 0, 0x40, 0, 0}), 2, 7);
    EXPECT_EQ(as<float>(r.data), (std::vector<float>{-1.0f, 0.5f}));
    // AIFF stores 8-bit samples signed, so 0x80 stays -128 here, while the same byte in a WAV file
    // comes out as 0.
    r = decode_bytes(aiff_file(false, "", 1, 8, R44100, {0x80, 0x00, 0x7F}), 2);
    EXPECT_EQ(as<int8_t>(r.data), (std::vector<int8_t>{-128, 0, 127}));
    // Big-endian float32 and float64.
    r = decode_bytes(aiff_file(true, "fl32", 1, 32, R44100, {0x3F, 0x00, 0x00, 0x00}), 2);
    EXPECT_EQ(r.type, SFS_SAMPLE_FLOAT32);
    EXPECT_EQ(as<float>(r.data), (std::vector<float>{0.5f}));
    // The eight bytes must be reversed as one unit and then narrowed to float; flag 4 asks for the
    // narrowing.
    r = decode_bytes(aiff_file(true, "fl64", 1, 64, R44100, {0xBF, 0xE0, 0, 0, 0, 0, 0, 0}), 2, 4);
    EXPECT_EQ(as<float>(r.data), (std::vector<float>{-0.5f}));
}

// Reads end where the sound data ends: chunks after it ("LIST", "ID3 ") give
// no frames however many are asked for, and a data chunk that promises more
// than the file holds gives the frames that are there.
TEST(SoundPcm, ReadsEndWithTheSoundData) {
    bytes frames3 = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};  // 3 stereo 16-bit frames
    bytes list(90, 'L');
    // 25 frames promised, 3 there (a chunk before makes the file larger
    // than the promise, which alone is refused).
    bytes truncated = wav_file({{"fmt ", fmt_body(1, 2, 44100, 16)}, {"junk", bytes(200, 0)}});
    str(truncated, "data");
    le32(truncated, 100);
    raw(truncated, frames3);
    // 65,535 float channels and 8 bytes of data: no whole frame.
    bytes wide = wav_file({{"fmt ", fmt_body(3, 0xFFFF, 44100, 32)}, {"data", bytes(8, 0)}});
    bytes odd = {1, 2, 3};  // 3 mono 8-bit frames and a pad byte before the next chunk
    // Appends a chunk to a finished AIFF file and rewrites the big-endian form size at bytes 4 to
    // 7 as the file size less 8. The 0xEE filler occurs in none of the expected data, so frames
    // read from it would stand out. No pad byte is added, so n has to be even if anything is to
    // follow.
    auto with_chunk_after = [](bytes f, const char* id, size_t n) {
        str(f, id);
        be32(f, (uint32_t)n);
        f.resize(f.size() + n, 0xEE);
        uint32_t form = (uint32_t)f.size() - 8;
        f[4] = (uint8_t)(form >> 24), f[5] = (uint8_t)(form >> 16), f[6] = (uint8_t)(form >> 8),
        f[7] = (uint8_t)form;
        return f;
    };
    // data is what the decoder delivers, not what the file holds. The 8-bit WAV bytes 1, 2, 3
    // become 0x81, 0x82, 0x83, while the same bytes from AIFF stay as they are. The 16-bit AIFF
    // samples come out with their bytes swapped, equal to frames3.
    struct {
        const char* what;
        bytes file;
        sfs_file_format format;
        uint64_t frames;
        bytes data;  // as delivered
        const char* log;
    } cases[] = {
        {"WAV, LIST after data",
         wav_file({{"fmt ", fmt_body(1, 2, 44100, 16)}, {"data", frames3}, {"LIST", list}}), 1, 3, frames3,
         ""},
        {"WAV, odd data, pad and LIST",
         wav_file({{"fmt ", fmt_body(1, 1, 8000, 8)}, {"data", odd}, {"LIST", list}}),
         1,
         3,
         {0x81, 0x82, 0x83},
         ""},
        {"WAV, data past the end", truncated, 1, 3, frames3,
         "WAV decoder: 'data' chunk (100 bytes) ends after the file; 12 bytes read\n"},
        {"WAV, 65535 float channels",
         wide,
         1,
         0,
         {},
         "WAV decoder: 'data' chunk (8 bytes) holds no whole frame of 65535 channels\n"},
        {"AIFF, ID3 after SSND",
         with_chunk_after(aiff_file(false, "", 2, 16, R44100, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}), "ID3 ",
                          146),
         2, 3, frames3, ""},
        {"AIFF, 8-bit, ID3 after SSND",
         with_chunk_after(aiff_file(false, "", 1, 8, R44100, odd), "ID3 ", 146), 2, 3, odd, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = write_file("after.snd", c.file);
        sfs_sound_decoder d;
        memset(&d, 0, sizeof(d));
        testing::internal::CaptureStdout();
        int rv = sfs_sound_decoder_init(nullptr, p.c_str(), 0, c.format, 0, &d);
        std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rv, 0);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(d.length, c.frames);
        bytes got(4096, 0);
        // Asks for far more frames than there are. The return value must be the number delivered,
        // which shows that reading stopped at the end of the sound and not at the end of the file.
        int64_t n = sfs_sound_decoder_read(&d, got.data(), 100);
        EXPECT_EQ(n, (int64_t)c.frames);
        got.resize((size_t)n * d.output_frame_size);
        EXPECT_EQ(got, c.data);
        // After a seek back, the same frames again and no more.
        if (c.frames) {
            // From frame 1 there are frames - 1 left, so a 3-frame sound gives 2 more. The sound
            // without frames has no frame 1 to seek to and is skipped.
            EXPECT_EQ(d.seek(&d, 1), 0);
            EXPECT_EQ(sfs_sound_decoder_read(&d, got.data(), 100), (int64_t)c.frames - 1);
        }
        sfs_sound_decoder_deinit(&d);
    }
}

// Long runs of every swapped width (vector loops and their tails): each
// sample comes out as its bytes reversed.
TEST(SoundPcm, AiffSwapsEverySampleWidth) {
    struct width {
        bool aifc;
        const char* comp;
        uint32_t bits;
    };
    const width widths[] = {
        {false, "", 16}, {false, "", 24}, {false, "", 32}, {true, "fl32", 32}, {true, "fl64", 64}};
    for (const width& w : widths)
        for (uint32_t channels : {1u, 3u}) {
            // With 1001 samples per channel the total is odd for both channel counts, 1001 and
            // 3003, so a loop that takes samples in even-sized groups has a remainder to handle.
            const size_t ss = w.bits / 8, samples = 1001 * channels;
            bytes be(samples * ss), want(be.size());
            // A fixed generator seeded from the width and channel count: each combination gets its
            // own bytes, and a failure repeats on the next run.
            uint32_t seed = w.bits * 7 + channels;
            for (auto& b : be) b = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16);
            // Byte k of a sample must come from byte ss - 1 - k of the input, so a 24-bit a b c
            // becomes c b a. Comparing raw bytes also keeps random float patterns that are NaN
            // from counting as unequal.
            for (size_t i = 0; i < samples; i++)
                for (size_t k = 0; k < ss; k++) want[i * ss + k] = be[i * ss + ss - 1 - k];
            auto r = decode_bytes(aiff_file(w.aifc, w.comp, channels, w.bits, R44100, be), 2);
            ASSERT_EQ(r.rv, 0) << w.bits;
            EXPECT_EQ(r.data, want) << w.bits << " bits " << w.comp << ", " << channels << " channels";
        }
}

TEST(SoundPcm, AiffRefused) {
    bytes d(8, 0);
    // A form with its type and no chunks at all: the size of 4 covers just "AIFF".
    bytes form4;
    str(form4, "FORM");
    be32(form4, 4);
    str(form4, "AIFF");
    struct {
        const char* what;
        bytes file;
        int rv;
        const char* log;
    } cases[] = {
        {"ima4", aiff_file(true, "ima4", 1, 16, R44100, d), -3,
         "AIFF decoder: wrong compression format ima4. Only uncompressed PCM files supported\n"},
        {"form type", aiff_file(false, "", 1, 16, R44100, d, "8SVX"), -2,
         "AIFF decoder: unknown format id: 8SVX\n"},
        {"12-bit", aiff_file(false, "", 1, 12, R44100, d), -4,
         "AIFF decoder: 12-bit sample width is not supported\n"},
        {"64-bit integers", aiff_file(false, "", 1, 64, R44100, d), -5, ""},
        {"0 channels", aiff_file(false, "", 0, 16, R44100, d), -6,
         "AIFF decoder: unusable format (0 channels"},
        {"FORM size 4", form4, -1, ""},
    };
    for (auto& c : cases) {
        auto r = decode_bytes(c.file, 2);
        EXPECT_EQ(r.rv, c.rv) << c.what;
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.what << ": " << r.log;
    }
    // An SSND chunk that claims more than the file holds.
    bytes f = aiff_file(false, "", 1, 16, R44100, d);
    // The file ends with the "SSND" body, 8 header bytes and 8 of data, so its size field starts
    // 16 + 4 = 20 bytes before the end. Setting the high byte turns the size 0x00000010 into
    // 0x7F000010.
    f[f.size() - 16 - 4 + 0] = 0x7F;  // SSND size, high byte
    auto r = decode_bytes(f, 2);
    EXPECT_EQ(r.rv, -7);
    EXPECT_NE(r.log.find("AIFF decoder: incorrect 'SSND' chunk"), std::string::npos) << r.log;
}

TEST(SoundPcm, Framework) {
    std::string p = write_file("fw.wav", wav_file({{"fmt ", fmt_body(1, 1, 44100, 16)}, {"data", bytes(4)}}));
    sfs_sound_decoder d;
    // A format number the decoder doesn't know gives -100, and both the handle and the initialized
    // flag must read 0 afterwards.
    for (sfs_file_format bad : {0u, 6u}) {
        memset(&d, 0, sizeof(d));
        EXPECT_EQ(sfs_sound_decoder_init(nullptr, p.c_str(), 0, bad, 0, &d), -100);
        EXPECT_EQ(d.initialized, 0);
        EXPECT_EQ(d.f, 0u);
    }
    // The file it opened was closed: the next open takes the first slot.
    sfs_handle probe = sfs_open(nullptr, p.c_str(), "rb");
    EXPECT_EQ(probe, 1u);
    sfs_close(probe);
    memset(&d, 0, sizeof(d));
    // Neither a name nor a handle was given, so there is nothing to read. The next call reuses the
    // struct without clearing it, relying on a failed init to leave it uninitialized.
    EXPECT_EQ(sfs_sound_decoder_init(nullptr, nullptr, 0, 1, 0, &d), -1);
    EXPECT_EQ(sfs_sound_decoder_init(nullptr, ktest::sandbox_path("missing.wav").c_str(), 0, 1, 0, &d), -1);
    // Twice: the second call changes nothing.
    ASSERT_EQ(sfs_sound_decoder_init(nullptr, p.c_str(), 0, 1, 0, &d), 0);
    sfs_handle first = d.f;
    // The call asks for format 2, but the decoder is already open, so it reports success and keeps
    // its handle and format 1.
    EXPECT_EQ(sfs_sound_decoder_init(nullptr, p.c_str(), 0, 2, 0, &d), 0);
    EXPECT_EQ(d.f, first);
    EXPECT_EQ(d.format, 1u);
    EXPECT_EQ(d.owns_file, 1);
    sfs_sound_decoder_deinit(&d);
    // A second deinit must be harmless, and reads on a closed decoder return 0 frames instead of
    // failing.
    sfs_sound_decoder_deinit(&d);
    int16_t buf[4];
    EXPECT_EQ(sfs_sound_decoder_read(&d, buf, 2), 0);
    EXPECT_EQ(sfs_sound_decoder_read_convert(&d, buf, 2), 0);
    sfs_sound_decoder_deinit(nullptr);
    EXPECT_EQ(sfs_sound_decoder_read(nullptr, buf, 1), 0);
    // A caller's handle stays open and is read from the format's position.
    sfs_handle f = sfs_open(nullptr, p.c_str(), "rb");
    memset(&d, 0, sizeof(d));
    ASSERT_EQ(sfs_sound_decoder_init(nullptr, nullptr, f, 1, 0, &d), 0);
    EXPECT_EQ(d.owns_file, 0);
    sfs_sound_decoder_deinit(&d);
    // The seek succeeds only if the handle is still open, which proves that deinit left the
    // caller's file alone. The caller then closes it.
    EXPECT_EQ(sfs_seek(f, 0, SEEK_SET), 0);
    sfs_close(f);

    sfs_sound_encoder e;
    // The encoder refuses these numbers with -100. Its set of formats differs from the decoder's:
    // 0, refused above, is the raw writer here.
    for (uint32_t bad : {2u, 4u, 6u}) {
        memset(&e, 0, sizeof(e));
        EXPECT_EQ(
            sfs_sound_encoder_init(nullptr, ktest::sandbox_path("x.out").c_str(), 0, bad, 1, 44100, 1, 0, &e),
            -100);
        EXPECT_EQ(e.initialized, 0);
    }
    memset(&e, 0, sizeof(e));
    EXPECT_EQ(sfs_sound_encoder_init(nullptr, nullptr, 0, 1, 1, 44100, 1, 0, &e), -1);
    // After a failed init a write accepts no frames, and deinit may still be called.
    EXPECT_EQ(sfs_sound_encoder_write(&e, buf, 1), 0);
    sfs_sound_encoder_deinit(&e);
    sfs_sound_encoder_deinit(nullptr);
}

// Returns the finished file's bytes. The loop has no parameter in init; it travels in the struct's
// fields, which must be set after the memset and before init. The frame count is announced to init
// and then written in one call. The file is read back only after deinit, when the encoder is done
// with it.
bytes encode(uint32_t format, sfs_sample_type type, uint32_t ch, const void* data, uint64_t frames,
             uint8_t loop_type = 0, uint64_t loop_start = 0, uint64_t loop_length = 0) {
    std::string p = ktest::sandbox_path("enc.out");
    sfs_sound_encoder e;
    memset(&e, 0, sizeof(e));
    e.loop_type = loop_type;
    e.loop_start = loop_start;
    e.loop_length = loop_length;
    EXPECT_EQ(sfs_sound_encoder_init(nullptr, p.c_str(), 0, format, type, 44100, ch, frames, &e), 0);
    EXPECT_EQ(sfs_sound_encoder_write(&e, data, (int64_t)frames), (int64_t)frames);
    sfs_sound_encoder_deinit(&e);
    return read_file(p);
}

TEST(SoundPcm, WavWriter) {
    const int8_t s8[3] = {-128, 0, 127};  // read-only data: the writer must not touch it
    bytes f = encode(1, SFS_SAMPLE_INT8, 1, s8, 3);
    // A 44-byte header, 3 samples and a pad byte. The data size at offset 40 is 3, without the
    // pad, and the RIFF size is 36 + 3 = 39.
    ASSERT_EQ(f.size(), 44u + 3 + 1);
    EXPECT_EQ(f[4], 39);
    EXPECT_EQ(f[40], 3);
    // Signed input is stored unsigned, the reverse of decoding: -128, 0 and 127 become 0x00, 0x80
    // and 0xFF. The last byte is the padding.
    EXPECT_EQ(f[44], 0x00);
    EXPECT_EQ(f[45], 0x80);
    EXPECT_EQ(f[46], 0xFF);
    EXPECT_EQ(f[47], 0x00);
    // Raw: samples exactly as given.
    f = encode(0, SFS_SAMPLE_INT8, 1, s8, 3);
    EXPECT_EQ(f, (bytes{0x80, 0x00, 0x7F}));
    // Loops: written as start and end, read back as start and length.
    int16_t s16[400] = {};
    for (uint8_t lt : {1, 2}) {
        f = encode(1, SFS_SAMPLE_INT16, 2, s16, 200, lt, 10, 100);
        // The loop adds a "smpl" chunk of 8 + 36 + 24 = 68 bytes between the format and the data,
        // so the header grows from 44 to 112 bytes. The data is 200 frames of 4 bytes.
        ASSERT_EQ(f.size(), 112u + 800);
        EXPECT_EQ(f[4] | f[5] << 8, 104 + 800);
        EXPECT_EQ(f[36], 's');
        // The "smpl" body starts at offset 44. Offset 52 holds the length of one sample in
        // nanoseconds, 22675 at 44,100 Hz. The loop record starts at 80, with type, start and
        // inclusive end at 84, 88 and 92; the end is 10 + 100 - 1 = 109.
        EXPECT_EQ(f[52] | f[53] << 8 | f[54] << 16, 1000000000 / 44100);
        EXPECT_EQ(f[84], lt == 2 ? 1 : 0);
        EXPECT_EQ(f[88], 10);
        EXPECT_EQ(f[92], 109);
        auto r = decode_bytes(f);
        ASSERT_EQ(r.rv, 0);
        EXPECT_EQ(r.loop_type, lt);
        EXPECT_EQ(r.loop_start, 10u);
        EXPECT_EQ(r.loop_length, 100u);
        EXPECT_EQ(r.length, 200u);
    }
    // A loop of length 0 is not written.
    f = encode(1, SFS_SAMPLE_INT16, 2, s16, 200, 1, 10, 0);
    EXPECT_EQ(f.size(), 44u + 800);
}

// Asks the shell whether it can find the tool, so that tests which need an outside program can be
// left out where it is missing.
bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Returns the status from system, 0 on success. The redirection is appended to the text, so it
// covers the last command in cmd; callers pass a single one.
int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Float data gets the header WAV asks for beyond PCM: an 18-byte format with
// an empty extension and a "fact" chunk with the frame count. Old float files
// (16-byte format, no "fact") still read.
TEST(SoundPcm, WavWriterFloatHeader) {
    float s[6] = {0.5f, -0.5f, 0.25f, -0.25f, 0.75f, -0.75f};
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "with a loop" : "without a loop");
        bytes f =
            loop ? encode(1, SFS_SAMPLE_FLOAT32, 2, s, 3, 1, 0, 2) : encode(1, SFS_SAMPLE_FLOAT32, 2, s, 3);
        // The parts are 12 bytes of RIFF header, 8 + 18 for the format, 8 + 4 for "fact" and 8 for
        // the data chunk's id and size, 58 in all. A loop adds the 68 bytes of "smpl". The data is
        // 3 frames of 8 bytes.
        const size_t head = loop ? 126 : 58;
        ASSERT_EQ(f.size(), head + 24);
        auto u32 = [&](size_t at) {
            return (uint32_t)(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | f[at + 3] << 24);
        };
        EXPECT_EQ(u32(4), f.size() - 8);
        EXPECT_EQ(std::string(f.begin() + 12, f.begin() + 16), "fmt ");
        EXPECT_EQ(u32(16), 18u);
        EXPECT_EQ(f[20] | f[21] << 8, 3);
        EXPECT_EQ(f[36] | f[37] << 8, 0) << "extension size";
        EXPECT_EQ(std::string(f.begin() + 38, f.begin() + 42), "fact");
        EXPECT_EQ(u32(42), 4u);
        EXPECT_EQ(u32(46), 3u) << "frames";
        EXPECT_EQ(std::string(f.begin() + (long)head - 8, f.begin() + (long)head - 4), "data");
        EXPECT_EQ(u32(head - 4), 24u);
        auto r = decode_bytes(f);
        ASSERT_EQ(r.rv, 0);
        EXPECT_EQ(as<float>(r.data), std::vector<float>(s, s + 6));
        EXPECT_EQ(r.loop_length, loop ? 2u : 0u);
        // An outside check where sox is installed: it converts the file, and any warning it prints
        // about the header makes the output non-empty. Without sox this step is left out and the
        // rest still runs.
        if (have("sox")) {
            std::string p = write_file("float.wav", f);
            std::string err = ktest::command_output("sox '" + p + "' -t raw /dev/null 2>&1");
            EXPECT_EQ(err, "") << "sox says: " << err;
        }
    }
    bytes old_float =
        wav_file({{"fmt ", fmt_body(3, 2, 44100, 32)}, {"data", bytes((uint8_t*)s, (uint8_t*)s + 24)}});
    auto r = decode_bytes(old_float);
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(as<float>(r.data), std::vector<float>(s, s + 6));
}

// A sound the header's fields can't describe is refused with a log line and
// nothing is put in place: 70,000 channels, a block of more than 65,535
// bytes, 4 GiB of data. The raw writer has no header to fill.
TEST(SoundPcm, WavWriterRefusesWhatTheFormatCannotHold) {
    // The rows sit at or beyond the field limits: 16,384 channels of 4 bytes make a block of
    // 65,536, one more than 16 bits hold, and 2 to the 30th frames of 4 bytes make 4,294,967,296,
    // one more than 32 bits hold. Init gets the frame count up front, so it can refuse before any
    // sample is written.
    struct {
        sfs_sample_type type;
        uint32_t channels;
        uint64_t frames;
        int rv;
        const char* log;
    } cases[] = {
        {SFS_SAMPLE_INT16, 70000, 1, -2, "WAV encoder: 70000 channels of 2 bytes don't fit a WAV file\n"},
        {SFS_SAMPLE_FLOAT32, 16384, 1, -2, "WAV encoder: 16384 channels of 4 bytes don't fit a WAV file\n"},
        {SFS_SAMPLE_INT16, 2, 1u << 30, -3, "WAV encoder: 4294967296 bytes of sound at 44100 Hz don't fit"},
    };
    for (auto& c : cases) {
        std::string p = ktest::sandbox_path("refused.wav");
        // A file left from an earlier row or run would spoil the check below that none was
        // created.
        remove(p.c_str());
        sfs_sound_encoder e;
        memset(&e, 0, sizeof(e));
        testing::internal::CaptureStdout();
        int rv = sfs_sound_encoder_init(nullptr, p.c_str(), 0, SFS_SENC_WAVE, c.type, 44100, c.channels,
                                        c.frames, &e);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rv, c.rv) << c.channels;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(e.initialized, 0);
        EXPECT_NE(access(p.c_str(), F_OK), 0) << "a file was left";
    }
    // The largest a header holds: 32,767 16-bit channels.
    std::vector<int16_t> frame(32767, 7);
    bytes f = encode(1, SFS_SAMPLE_INT16, 32767, frame.data(), 1);
    EXPECT_EQ(f.size(), 44u + 65534);
    EXPECT_EQ(f[32] | f[33] << 8, 65534);
    f = encode(0, SFS_SAMPLE_INT16, 70000, std::vector<int16_t>(70000, 1).data(), 1);
    EXPECT_EQ(f.size(), 140000u);
}

TEST(SoundPcm, WavRoundTripAllTypes) {
    for (sfs_sample_type t = 0; t <= 5; t++) {
        uint32_t ss = sfs_get_sample_size(t);
        bytes data(ss * 2 * 50);
        // Since 37 is odd, the pattern runs through all 256 byte values before repeating, so a
        // lost or misplaced byte changes the result.
        for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 37 + 11);
        // Float types get ordinary numbers in place of the byte pattern. The test relies on the
        // two float types having the highest type numbers, and so does the check of the format tag
        // below: 3 for floats, 1 for integers.
        if (t >= SFS_SAMPLE_FLOAT32)
            for (size_t i = 0; i < 100; i++) {
                if (t == SFS_SAMPLE_FLOAT32) {
                    float v = (float)i / 100.0f - 0.5f;
                    memcpy(&data[i * 4], &v, 4);
                } else {
                    double v = (double)i / 77.0 - 0.5;
                    memcpy(&data[i * 8], &v, 8);
                }
            }
        bytes f = encode(1, t, 2, data.data(), 50);
        EXPECT_EQ(f[20], t >= SFS_SAMPLE_FLOAT32 ? 3 : 1);
        auto r = decode_bytes(f, 1, 0);
        ASSERT_EQ(r.rv, 0) << t;
        EXPECT_EQ(r.type, t);
        EXPECT_EQ(r.data, data) << "type " << t;
    }
}

// The written header equals the one Python's wave module writes.
TEST(SoundPcm, WavHeaderLikePythonWave) {
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no python3";
    int16_t s[6] = {1, -1, 300, -300, 32767, -32768};
    bytes ours = encode(1, SFS_SAMPLE_INT16, 2, s, 3);
    std::string p = ktest::sandbox_path("py.wav");
    // The hex text is the array s in little-endian form, for example 2c01 for 300 and d4fe for
    // -300. Changing one means changing the other, because the whole files are compared, not just
    // the headers.
    std::string cmd = py + " -c \"import wave; w=wave.open('" + p +
                      "','wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100); "
                      "w.writeframes(bytes.fromhex('0100ffff2c01d4feff7f0080')); w.close()\"";
    ASSERT_EQ(run(cmd), 0);
    EXPECT_EQ(ours, read_file(p));
}

// Decoding matches sox on files sox made, in every PCM layout it writes.
TEST(SoundPcm, AgainstSox) {
    if (!have("sox")) GTEST_SKIP() << "sox missing";
    std::string src = ktest::sandbox_path("src.wav");
    // A quarter of a second at 32,000 Hz gives the 8000 frames expected below. The 24-bit source
    // is converted by sox to each layout in the table.
    ASSERT_EQ(run("sox -n -r 32000 -c 2 -b 24 " + src + " synth 0.25 sine 300 sine 1234 gain -1"), 0);
    struct {
        const char* out;  // sox output options
        sfs_file_format fmt;
        const char* raw;  // sox options for the expected raw samples
        sfs_sample_type type;
    } cases[] = {
        {"-b 8 -e unsigned -t wav", 1, "-e signed -b 8", SFS_SAMPLE_INT8},
        {"-b 16 -t wav", 1, "-e signed -b 16", SFS_SAMPLE_INT16},
        {"-b 24 -t wav", 1, "-e signed -b 24", SFS_SAMPLE_INT24},
        {"-b 32 -t wav", 1, "-e signed -b 32", SFS_SAMPLE_INT32},
        {"-e float -b 32 -t wav", 1, "-e float -b 32", SFS_SAMPLE_FLOAT32},
        {"-e float -b 64 -t wav", 1, "-e float -b 64", SFS_SAMPLE_FLOAT64},
        {"-b 8 -t aiff", 2, "-e signed -b 8", SFS_SAMPLE_INT8},
        {"-b 16 -t aiff", 2, "-e signed -b 16", SFS_SAMPLE_INT16},
        {"-b 24 -t aiff", 2, "-e signed -b 24", SFS_SAMPLE_INT24},
        {"-b 32 -t aiff", 2, "-e signed -b 32", SFS_SAMPLE_INT32},
        {"-b 16 -t aifc", 2, "-e signed -b 16", SFS_SAMPLE_INT16},
        {"-e float -b 32 -t aifc", 2, "-e float -b 32", SFS_SAMPLE_FLOAT32},
        {"-e float -b 64 -t aifc", 2, "-e float -b 64", SFS_SAMPLE_FLOAT64},
    };
    for (auto& c : cases) {
        std::string file = ktest::sandbox_path("sox.snd");
        std::string rawf = ktest::sandbox_path("sox.raw");
        ASSERT_EQ(run(std::string("sox ") + src + " " + c.out + " " + file), 0) << c.out;
        // The expected samples are taken by sox from the very file under test, not from the
        // source, so whatever rounding happened while making that file is in both results. The -L
        // option asks for little-endian output, the order the decoder delivers.
        ASSERT_EQ(run("sox " + file + " -t raw " + c.raw + " -L " + rawf), 0) << c.raw;
        auto r = decode(file, c.fmt, 0);
        ASSERT_EQ(r.rv, 0) << c.out;
        EXPECT_EQ(r.type, c.type) << c.out;
        EXPECT_EQ(r.rate, 32000u) << c.out;
        EXPECT_EQ(r.channels, 2u) << c.out;
        EXPECT_EQ(r.length, 8000u) << c.out;
        // EXPECT_TRUE on the comparison keeps a mismatch from printing the contents of both
        // buffers; the options of the failing row are shown instead.
        EXPECT_TRUE(r.data == read_file(rawf)) << c.out;
    }
}

}  // namespace
