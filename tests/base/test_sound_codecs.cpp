// OGG Vorbis, MP3 and FLAC through the decoder and encoder records, compared
// with the reference command-line tools on files those tools made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <ogg/ogg.h>

#include "base/formats/sound.h"
#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

typedef std::vector<uint8_t> bytes;

bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

std::string out(const std::string& cmd) {
    return ktest::command_output(cmd);
}

#define NEED(...)                       \
    for (const char* t : {__VA_ARGS__}) \
        if (!have(t)) GTEST_SKIP() << t << " missing";

std::string sb(const std::string& name) {
    return ktest::sandbox_path(name);
}

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
    std::ofstream(path, std::ios::binary).write((const char*)data.data(), (std::streamsize)data.size());
}

struct decoded {
    int rv = 0;
    sfs_sample_type type = 0;
    uint32_t rate = 0, channels = 0, frame_size = 0;
    uint64_t length = 0;
    int64_t tell_after_init = 0;
    bytes data;  // everything the decoder delivers, in chunks of `chunk` frames
    std::string log;
};

decoded decode(const std::string& path, sfs_file_format fmt, int64_t chunk = 1000, uint32_t flags = 0) {
    decoded r;
    sfs_sound_decoder d;
    memset(&d, 0, sizeof(d));
    testing::internal::CaptureStdout();
    r.rv = sfs_sound_decoder_init(nullptr, path.c_str(), 0, fmt, flags, &d);
    r.log = testing::internal::GetCapturedStdout();
    if (r.rv != 0) return r;
    r.type = d.output_type;
    r.rate = d.rate;
    r.channels = d.channels;
    r.length = d.length;
    r.frame_size = d.output_frame_size;
    r.tell_after_init = d.tell(&d);
    bytes buf((size_t)chunk * d.output_frame_size);
    for (int guard = 0; guard < 1000000; guard++) {
        int64_t n = sfs_sound_decoder_read_convert(&d, buf.data(), chunk);
        if (n <= 0) break;
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + n * d.output_frame_size);
    }
    sfs_sound_decoder_deinit(&d);
    return r;
}

// Frames of an encoder run: 16-bit stereo chirp, or the given data.
std::string encode(const std::string& name, uint32_t format, sfs_sample_type type, uint32_t ch, uint32_t rate,
                   const bytes& data, uint8_t quality = 0, int* rv_out = nullptr) {
    std::string p = sb(name);
    sfs_sound_encoder e;
    memset(&e, 0, sizeof(e));
    e.quality = quality;
    uint64_t frames = ch ? data.size() / (sfs_get_sample_size(type) * ch) : 0;
    int rv = sfs_sound_encoder_init(nullptr, p.c_str(), 0, format, type, rate, ch, frames, &e);
    if (rv_out) *rv_out = rv;
    if (rv != 0) return p;
    EXPECT_EQ(sfs_sound_encoder_write(&e, data.data(), (int64_t)frames), (int64_t)frames);
    sfs_sound_encoder_deinit(&e);
    return p;
}

bytes chirp16(uint32_t frames, uint32_t ch) {
    bytes b(frames * ch * 2);
    for (uint32_t i = 0; i < frames; i++)
        for (uint32_t c = 0; c < ch; c++) {
            double t = (double)i / 44100.0;
            int16_t v = (int16_t)(std::sin(2 * M_PI * (200 + 2000 * t + 300 * c) * t) * 12000);
            memcpy(&b[(i * ch + c) * 2], &v, 2);
        }
    return b;
}

// ---- FLAC ----

TEST(SoundFlac, AgainstFlacTool) {
    NEED("sox", "flac", "metaflac");
    for (int bits : {8, 16, 24})
        for (uint32_t channels : {2u, 1u}) {
            std::string wav = sb("f.wav"), fl = sb("f.flac"), raw = sb("f.raw");
            ASSERT_EQ(run("sox -n -r 44100 -c " + std::to_string(channels) + " -b " + std::to_string(bits) +
                          " " + wav + " synth 0.5 sine 440 pinknoise gain -3"),
                      0);
            ASSERT_EQ(run("flac -s -f -b 4096 -o " + fl + " " + wav), 0);
            ASSERT_EQ(
                run("flac -s -f -d --force-raw-format --endian=little --sign=signed -o " + raw + " " + fl),
                0);
            uint64_t total = std::stoull(out("metaflac --show-total-samples " + fl));
            // Requests of 100 frames across blocks of 4,096: every frame once, in order.
            auto r = decode(fl, 5, 100);
            ASSERT_EQ(r.rv, 0) << bits;
            EXPECT_EQ(r.type, bits == 8 ? SFS_SAMPLE_INT8 : bits == 16 ? SFS_SAMPLE_INT16 : SFS_SAMPLE_INT24);
            EXPECT_EQ(r.rate, 44100u);
            EXPECT_EQ(r.channels, channels);
            EXPECT_EQ(r.length, total);
            EXPECT_EQ(r.length, 22050u);
            EXPECT_TRUE(r.data == read_file(raw)) << bits << "-bit, " << channels << " channels";
        }
}

TEST(SoundFlac, SeekAndTell) {
    NEED("sox", "flac");
    std::string wav = sb("s.wav"), fl = sb("s.flac");
    ASSERT_EQ(run("sox -n -r 44100 -c 1 -b 16 " + wav + " synth 1 sine 440 whitenoise gain -6"), 0);
    ASSERT_EQ(run("flac -s -f -b 4096 -o " + fl + " " + wav), 0);
    auto all = decode(fl, 5);
    ASSERT_EQ(all.rv, 0);
    sfs_sound_decoder d;
    memset(&d, 0, sizeof(d));
    ASSERT_EQ(sfs_sound_decoder_init(nullptr, fl.c_str(), 0, 5, 0, &d), 0);
    for (uint64_t pos : {30000ull, 5ull, 4096ull, 44099ull}) {
        ASSERT_EQ(d.seek(&d, pos), 0);
        EXPECT_EQ(d.tell(&d), (int64_t)pos);
        int16_t v[3] = {};
        int64_t n = sfs_sound_decoder_read(&d, v, 3);
        ASSERT_EQ(n, pos == 44099 ? 1 : 3);
        EXPECT_EQ(memcmp(v, &all.data[pos * 2], (size_t)n * 2), 0) << pos;
    }
    // A failed seek leaves the position where it was.
    ASSERT_EQ(d.seek(&d, 10), 0);
    int16_t v = 0;
    EXPECT_EQ(sfs_sound_decoder_read(&d, &v, 1), 1);
    EXPECT_NE(d.seek(&d, 1000000), 0);
    EXPECT_EQ(d.tell(&d), 11);
    EXPECT_EQ(sfs_sound_decoder_read(&d, &v, 1), 1);
    EXPECT_EQ(memcmp(&v, &all.data[22], 2), 0);
    sfs_sound_decoder_deinit(&d);
}

TEST(SoundFlac, MalformedStreams) {
    NEED("sox", "flac");
    std::string wav = sb("m.wav"), fl = sb("m.flac");
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 0.5 sine 440"), 0);
    ASSERT_EQ(run("flac -s -f --no-padding --no-seektable -o " + fl + " " + wav), 0);
    bytes good = read_file(fl);
    ASSERT_GT(good.size(), 200u);
    ASSERT_EQ(memcmp(good.data(), "fLaC", 4), 0);
    // STREAMINFO: bits-per-sample - 1 straddles bytes 20 and 21; the total
    // sample count is the low nibble of 21 and bytes 22..25.
    bytes bps20 = good;
    bps20[20] = (uint8_t)(bps20[20] | 1);
    bps20[21] = (uint8_t)((bps20[21] & 0x0F) | 0x30);
    bytes no_total = good;
    no_total[21] &= 0xF0;
    for (int i = 22; i < 26; i++) no_total[i] = 0;
    struct {
        const char* what;
        bytes file;
        int rv;
    } cases[] = {
        {"20 bits", bps20, -5},
        {"no total sample count", no_total, -5},
        {"not FLAC", bytes(100, 0x55), -4},
        {"empty", {}, -4},
        {"only the signature", bytes(good.begin(), good.begin() + 4), -4},
    };
    for (auto& c : cases) {
        write_file(sb("bad.flac"), c.file);
        auto r = decode(sb("bad.flac"), 5);
        EXPECT_EQ(r.rv, c.rv) << c.what;
        EXPECT_NE(r.log.find("FLAC decoder:"), std::string::npos) << c.what;
    }
    // Truncated in the middle of the audio: the reader stops at the end of
    // what is there instead of waiting for frames that never come.
    bytes cut(good.begin(), good.begin() + (long)good.size() / 2);
    write_file(sb("cut.flac"), cut);
    auto r = decode(sb("cut.flac"), 5, 100);
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(r.length, 22050u);
    EXPECT_LT(r.data.size(), 22050u * 4);
    EXPECT_GT(r.data.size(), 0u);
    auto full = decode(fl, 5);
    EXPECT_EQ(memcmp(r.data.data(), full.data.data(), r.data.size()), 0);
}

TEST(SoundFlac, Writer) {
    NEED("flac");
    for (sfs_sample_type t : {SFS_SAMPLE_INT8, SFS_SAMPLE_INT16, SFS_SAMPLE_INT24, SFS_SAMPLE_INT32}) {
        uint32_t ss = sfs_get_sample_size(t);
        bytes data(3000 * 3 * ss);
        for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)((i * 7919) >> 3);
        std::string p = encode("w.flac", 5, t, 3, 48000, data, 1);
        EXPECT_EQ(run("flac -s -t " + p), 0) << t;
        auto r = decode(p, 5, 333);
        ASSERT_EQ(r.rv, 0) << t;
        EXPECT_EQ(r.type, t);
        EXPECT_EQ(r.rate, 48000u);
        EXPECT_EQ(r.length, 3000u);
        EXPECT_TRUE(r.data == data) << "type " << t;
    }
    // float32 becomes 24-bit: 1.0 is clipped to 8,388,607, -1.5 to -8,388,608.
    float fv[6] = {1.0f, -1.5f, 0.5f, -0.25f, 0.0f, -1.0f};
    bytes fd(sizeof(fv));
    memcpy(fd.data(), fv, sizeof(fv));
    std::string p = encode("f.flac", 5, SFS_SAMPLE_FLOAT32, 2, 44100, fd, 9);
    EXPECT_EQ(run("flac -s -t " + p), 0);
    auto r = decode(p, 5, 100);
    ASSERT_EQ(r.type, SFS_SAMPLE_INT24);
    ASSERT_EQ(r.data.size(), 18u);
    auto s24 = [&](int i) {
        return (int32_t)((uint32_t)r.data[i * 3] << 8 | (uint32_t)r.data[i * 3 + 1] << 16 |
                         (uint32_t)r.data[i * 3 + 2] << 24) >>
               8;
    };
    EXPECT_EQ(s24(0), 8388607);
    EXPECT_EQ(s24(1), -8388608);
    EXPECT_EQ(s24(2), 4194304);
    EXPECT_EQ(s24(3), -2097152);
    EXPECT_EQ(s24(4), 0);
    EXPECT_EQ(s24(5), -8388608);
    // float64 asks for 64-bit samples, which the encoder refuses.
    int rv = 0;
    testing::internal::CaptureStdout();
    encode("d.flac", 5, SFS_SAMPLE_FLOAT64, 1, 44100, bytes(80), 0, &rv);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rv, -3);
    EXPECT_NE(log.find("FLAC encoder:"), std::string::npos);
    testing::internal::CaptureStdout();
    encode("c.flac", 5, SFS_SAMPLE_INT16, 0, 44100, bytes(0), 0, &rv);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rv, -3);
}

// A FLAC file behind a standard-stream handle: libFLAC is told that seeking
// is unsupported, and decoding still works.
TEST(SoundFlac, StandardStreamHandleCantSeek) {
    NEED("sox", "flac");
    std::string wav = sb("std.wav"), fl = sb("std.flac");
    ASSERT_EQ(run("sox -n -r 8000 -c 1 -b 16 " + wav + " synth 0.5 sine 440"), 0);
    ASSERT_EQ(run("flac -s -f -o " + fl + " " + wav), 0);
    // Fill handles 1..253, give up standard input's slot and open the file
    // there.
    std::vector<sfs_handle> fill;
    for (;;) {
        sfs_handle h = sfs_open(nullptr, wav.c_str(), "rb");
        if (h == 0) break;
        fill.push_back(h);
    }
    ASSERT_EQ(fill.size(), 253u);
    sfs_close(SFS_STDIN);
    sfs_handle f = sfs_open(nullptr, fl.c_str(), "rb");
    for (sfs_handle h : fill) sfs_close(h);
    ASSERT_EQ(f, (sfs_handle)SFS_STDIN);
    sfs_sound_decoder d;
    memset(&d, 0, sizeof(d));
    ASSERT_EQ(sfs_sound_decoder_init(nullptr, nullptr, f, 5, 0, &d), 0);
    EXPECT_EQ(d.length, 4000u);
    EXPECT_NE(d.seek(&d, 100), 0);
    std::vector<int16_t> buf(4000);
    EXPECT_EQ(sfs_sound_decoder_read(&d, buf.data(), 4000), 4000);
    sfs_sound_decoder_deinit(&d);
    sfs_close(f);
}

// Quality byte to compression level: 1..9 give 0..8, anything else 8. The
// output is deterministic, so equal levels give equal files.
TEST(SoundFlac, QualityToLevel) {
    bytes data = chirp16(20000, 2);
    auto file = [&](uint8_t q) {
        return read_file(encode("q.flac", 5, SFS_SAMPLE_INT16, 2, 44100, data, q));
    };
    bytes q9 = file(9);
    EXPECT_EQ(file(0), q9);
    EXPECT_EQ(file(12), q9);
    EXPECT_GT(file(1).size(), q9.size());
    auto r = decode(sb("q.flac"), 5);
    EXPECT_TRUE(r.data == data);
}

// ---- OGG Vorbis ----

TEST(SoundOgg, AgainstOggdec) {
    NEED("sox", "oggenc", "oggdec");
    for (int ch : {1, 2}) {
        std::string wav = sb("o.wav"), ogg = sb("o.ogg"), raw = sb("o.raw");
        ASSERT_EQ(run("sox -n -r 44100 -c " + std::to_string(ch) + " -b 16 " + wav +
                      " synth 0.7 sine 440 sine 660 gain -3"),
                  0);
        ASSERT_EQ(run("oggenc -Q -q 3 -o " + ogg + " " + wav), 0);
        ASSERT_EQ(run("oggdec -Q -R -e 0 -b 16 -s 1 -o " + raw + " " + ogg), 0);
        auto r = decode(ogg, 3, 777);
        ASSERT_EQ(r.rv, 0);
        EXPECT_EQ(r.type, SFS_SAMPLE_INT16);
        EXPECT_EQ(r.channels, (uint32_t)ch);
        EXPECT_EQ(r.rate, 44100u);
        EXPECT_EQ(r.length, 30870u);
        EXPECT_TRUE(r.data == read_file(raw)) << ch;
    }
}

TEST(SoundOgg, Writer) {
    NEED("ogginfo", "oggdec", "vorbiscomment");
    bytes data = chirp16(3000, 2);
    std::string p = encode("w.ogg", 3, SFS_SAMPLE_INT16, 2, 44100, data, 50);
    EXPECT_EQ(run("ogginfo " + p), 0);
    EXPECT_NE(out("vorbiscomment -l " + p).find("ENCODER=Kestrel"), std::string::npos);
    ASSERT_EQ(run("oggdec -Q -R -o " + sb("w.raw") + " " + p), 0);
    EXPECT_EQ(read_file(sb("w.raw")).size(), 3000u * 4);
    auto r = decode(p, 3);
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(r.length, 3000u);
    // Every sample type, mono, a few odd lengths.
    for (sfs_sample_type t = 0; t <= 5; t++) {
        uint32_t ss = sfs_get_sample_size(t);
        bytes d(1500 * ss);
        for (size_t i = 0; i < 1500; i++) {
            double v = std::sin(i * 0.05) * 0.5;
            switch (t) {
                case 0:
                    d[i] = (uint8_t)(int8_t)(v * 127);
                    break;
                case 1: {
                    int16_t s = (int16_t)(v * 32767);
                    memcpy(&d[i * 2], &s, 2);
                    break;
                }
                case 2: {
                    int32_t s = (int32_t)(v * 8388607);
                    memcpy(&d[i * 3], &s, 3);
                    break;
                }
                case 3: {
                    int32_t s = (int32_t)(v * 2147483647.0);
                    memcpy(&d[i * 4], &s, 4);
                    break;
                }
                case 4: {
                    float s = (float)v;
                    memcpy(&d[i * 4], &s, 4);
                    break;
                }
                default:
                    memcpy(&d[i * 8], &v, 8);
                    break;
            }
        }
        p = encode("t.ogg", 3, t, 1, 22050, d);
        EXPECT_EQ(run("ogginfo " + p), 0) << t;
        auto rt = decode(p, 3);
        ASSERT_EQ(rt.rv, 0);
        EXPECT_EQ(rt.length, 1500u);
        // The peak comes back near 0.5 whatever the input type.
        int peak = 0;
        for (size_t i = 0; i + 1 < rt.data.size(); i += 2)
            peak = std::max(peak, std::abs((int)(int16_t)(rt.data[i] | rt.data[i + 1] << 8)));
        EXPECT_NEAR(peak, 16384, 2500) << t;
    }
}

// Quality byte to VBR quality: percent, limited to 0.1 .. 1.0, 0 = 0.4. The
// identification header's nominal bit rate follows the quality.
TEST(SoundOgg, QualityByte) {
    bytes data = chirp16(4000, 2);
    auto nominal = [&](uint8_t q) {
        bytes f = read_file(encode("q.ogg", 3, SFS_SAMPLE_INT16, 2, 44100, data, q));
        EXPECT_GT(f.size(), 60u);
        EXPECT_EQ(memcmp(&f[29], "vorbis", 6), 0);
        return (int32_t)(f[48] | f[49] << 8 | f[50] << 16 | (uint32_t)f[51] << 24);
    };
    int32_t n10 = nominal(10), n40 = nominal(40), n100 = nominal(100);
    EXPECT_EQ(nominal(5), n10);
    EXPECT_EQ(nominal(1), n10);
    EXPECT_EQ(nominal(0), n40);
    EXPECT_EQ(nominal(250), n100);
    EXPECT_LT(n10, n40);
    EXPECT_LT(n40, n100);
}

TEST(SoundOgg, WriterReportsFailedPages) {
    // A handle that takes no bytes: the header pages can't be written.
    std::string p = sb("ro.ogg");
    write_file(p, bytes(10));
    sfs_handle f = sfs_open(nullptr, p.c_str(), "rb");
    ASSERT_NE(f, 0u);
    sfs_sound_encoder e;
    memset(&e, 0, sizeof(e));
    testing::internal::CaptureStdout();
    int rv = sfs_sound_encoder_init(nullptr, nullptr, f, 3, SFS_SAMPLE_INT16, 44100, 2, 100, &e);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rv, -3);
    EXPECT_EQ(e.initialized, 0);
    EXPECT_NE(log.find("OGG encoder: can't write a page"), std::string::npos) << log;
    sfs_close(f);
    // Bad settings.
    memset(&e, 0, sizeof(e));
    testing::internal::CaptureStdout();
    EXPECT_EQ(sfs_sound_encoder_init(nullptr, sb("z.ogg").c_str(), 0, 3, SFS_SAMPLE_INT16, 44100, 0, 100, &e),
              -2);
    testing::internal::GetCapturedStdout();
}

// A device that takes no bytes (ENOSPC on every flush): each writer reports
// the failure, either at init or with fewer frames than it was handed.
TEST(SoundWriters, FullDevice) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const int64_t frames = 44100;
    std::vector<int16_t> pcm((size_t)frames * 2);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)((i * 7919) & 0x7FFF);
    for (uint32_t fmt : {0u, 1u, 3u, 5u}) {
        sfs_sound_encoder e;
        memset(&e, 0, sizeof(e));
        testing::internal::CaptureStdout();
        int rv = sfs_sound_encoder_init(nullptr, "/dev/full", 0, fmt, SFS_SAMPLE_INT16, 44100, 2,
                                        (uint64_t)frames, &e);
        int64_t wrote = rv == 0 ? sfs_sound_encoder_write(&e, pcm.data(), frames) : 0;
        sfs_sound_encoder_deinit(&e);
        testing::internal::GetCapturedStdout();
        EXPECT_NE(rv, -1) << "format " << fmt << ": /dev/full can't be opened";
        EXPECT_TRUE(rv != 0 || wrote < frames) << "format " << fmt << ": init " << rv << ", wrote " << wrote;
    }
}

// An OGG written by our own encoder (1 s of two tones).
bytes encoded_ogg(const std::string& name, uint32_t channels) {
    std::vector<int16_t> pcm((size_t)44100 * channels);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] =
            (int16_t)(9000 * std::sin((double)(i / channels) * 0.06) + 4000 * std::sin((double)i * 0.31));
    sfs_sound_encoder e;
    memset(&e, 0, sizeof(e));
    testing::internal::CaptureStdout();
    EXPECT_EQ(sfs_sound_encoder_init(nullptr, sb(name).c_str(), 0, SFS_SENC_OGG, SFS_SAMPLE_INT16, 44100,
                                     channels, 44100, &e),
              0);
    sfs_sound_encoder_write(&e, pcm.data(), 44100);
    sfs_sound_encoder_deinit(&e);
    testing::internal::GetCapturedStdout();
    return read_file(sb(name));
}

// Seeks land on the same frames a straight decode gives.
TEST(SoundOgg, SeekAndTell) {
    bytes file = encoded_ogg("seek.ogg", 2);
    auto whole = decode(sb("seek.ogg"), 3);
    ASSERT_EQ(whole.rv, 0);
    sfs_sound_decoder d;
    memset(&d, 0, sizeof(d));
    testing::internal::CaptureStdout();
    ASSERT_EQ(sfs_sound_decoder_init(nullptr, sb("seek.ogg").c_str(), 0, 3, 0, &d), 0);
    testing::internal::GetCapturedStdout();
    for (uint64_t pos : {30000ull, 7ull, 44000ull, 0ull, 22050ull}) {
        ASSERT_EQ(d.seek(&d, pos), 0);
        EXPECT_EQ((uint64_t)d.tell(&d), pos);
        int16_t buf[64 * 2];
        ASSERT_EQ(sfs_sound_decoder_read(&d, buf, 64), 64);
        EXPECT_EQ(memcmp(buf, whole.data.data() + pos * 4, sizeof(buf)), 0) << pos;
    }
    sfs_sound_decoder_deinit(&d);
}

// Streams that crash vorbisfile are refused before it opens them: a crafted
// file whose pages of two streams overlap (ov_pcm_seek runs libogg into a
// negative-size memmove), and one code length changed in the setup header
// (the decoder refuses the codebook once, then divides by zero). The file
// the second comes from still decodes.
TEST(SoundOgg, CrashingStreamsRefused) {
    bytes good = encoded_ogg("good.ogg", 2);
    ASSERT_EQ(decode(sb("good.ogg"), 3).rv, 0);
    // Page 1 holds the comment and the setup header; the setup header's
    // first codebook has its first code length at bit 74 of its body.
    ASSERT_GT(good.size(), 200u);
    const size_t page1 = 27 + good[26] + good[27];
    const uint8_t* seg = &good[page1 + 27];
    size_t comment = 0;
    for (int i = 0; i < good[page1 + 26]; i++) {
        comment += seg[i];
        if (seg[i] < 255) break;
    }
    const size_t body = page1 + 27 + good[page1 + 26];
    bytes bad = good;
    ASSERT_EQ(bad[body + comment], 5);
    bad[body + comment + 16] ^= 4;
    ogg_page og;
    og.header = &bad[page1];
    og.header_len = 27 + bad[page1 + 26];
    og.body = &bad[body];
    og.body_len = 0;
    for (int i = 0; i < bad[page1 + 26]; i++) og.body_len += seg[i];
    ogg_page_checksum_set(&og);
    write_file(sb("badbook.ogg"), bad);

    const std::string crafted = ktest::source_dir() + "/tests/base/data/ogg_seek_crash.ogg";
    for (const std::string& path : {crafted, sb("badbook.ogg")}) {
        auto r = decode(path, 3);
        EXPECT_EQ(r.rv, -2) << path;
        EXPECT_NE(r.log.find("OGG decoder: the stream is refused"), std::string::npos) << r.log;
    }
}

TEST(SoundOgg, Refused) {
    write_file(sb("bad.ogg"), bytes(300, 0x4F));
    auto r = decode(sb("bad.ogg"), 3);
    EXPECT_EQ(r.rv, -2);
    EXPECT_NE(r.log.find("OGG decoder:"), std::string::npos);
}

// ---- MP3 ----

TEST(SoundMp3, AgainstMpg123) {
    NEED("sox", "lame", "mpg123");
    std::string wav = sb("m.wav"), mp3 = sb("m.mp3"), raw = sb("m.raw");
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 1 sine 440 sine 554 gain -3"), 0);
    ASSERT_EQ(run("lame --silent -b 128 " + wav + " " + mp3), 0);
    // The command-line tool skips the information frame; the reader decodes
    // it (1,152 frames) and skips S = delay + 1,152, then 528 more frames.
    ASSERT_EQ(run("mpg123 -q --no-gapless -e s16 -O " + raw + " " + mp3), 0);
    bytes ref = read_file(raw);
    auto r = decode(mp3, 4, 1000);
    ASSERT_EQ(r.rv, 0) << r.log;
    EXPECT_EQ(r.type, SFS_SAMPLE_INT16);
    EXPECT_EQ(r.rate, 44100u);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.tell_after_init, 528);
    const size_t delay = 576;  // lame's encoder delay, in its LAME tag
    size_t skip = (delay + 528) * 4;
    ASSERT_GT(ref.size(), skip);
    ASSERT_EQ(r.data.size() + skip, ref.size());
    EXPECT_TRUE(memcmp(r.data.data(), ref.data() + skip, r.data.size()) == 0);
    // Length: the decoded stream (with the information frame) minus S and P;
    // the padding comes out as total - 44,100 - delay.
    uint64_t total = ref.size() / 4 + 1152;
    uint64_t padding = total - 1152 - delay - 44100;
    EXPECT_EQ(r.length, total - (delay + 1152) - padding);
    EXPECT_EQ(r.length, 44100u);
}

// An ID3 tag of 1,000 bytes before the same stream: S is unchanged, the tag
// is skipped.
TEST(SoundMp3, Id3AndNoInfoFrame) {
    NEED("sox", "lame");
    std::string wav = sb("i.wav"), mp3 = sb("i.mp3"), plain = sb("p.mp3");
    ASSERT_EQ(run("sox -n -r 44100 -c 1 -b 16 " + wav + " synth 0.5 sine 300"), 0);
    ASSERT_EQ(run("lame --silent -b 64 " + wav + " " + mp3), 0);
    bytes m = read_file(mp3);
    bytes tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x07, 0x5E};  // 990 = 7 * 128 + 94
    tagged.resize(1000, 0);
    tagged.insert(tagged.end(), m.begin(), m.end());
    write_file(sb("t.mp3"), tagged);
    auto a = decode(mp3, 4);
    auto b = decode(sb("t.mp3"), 4);
    ASSERT_EQ(a.rv, 0);
    ASSERT_EQ(b.rv, 0);
    EXPECT_EQ(a.length, 22050u);
    EXPECT_EQ(b.length, a.length);
    EXPECT_TRUE(a.data == b.data);
    // Without an information frame (lame -t): S = 0 and P = 0, the first 528
    // frames are dropped and tell reports 528.
    ASSERT_EQ(run("lame --silent -t -b 64 " + wav + " " + plain), 0);
    auto c = decode(plain, 4);
    ASSERT_EQ(c.rv, 0);
    EXPECT_EQ(c.tell_after_init, 528);
    EXPECT_EQ(c.length % 1152, 0u);
    EXPECT_EQ(c.data.size() / 2, c.length - 528);
}

TEST(SoundMp3, SeekTell) {
    NEED("sox", "lame");
    std::string wav = sb("s.wav"), mp3 = sb("s.mp3");
    ASSERT_EQ(run("sox -n -r 44100 -c 1 -b 16 " + wav + " synth 1 sine 300 whitenoise gain -9"), 0);
    ASSERT_EQ(run("lame --silent -b 96 " + wav + " " + mp3), 0);
    auto all = decode(mp3, 4);
    ASSERT_EQ(all.rv, 0);
    sfs_sound_decoder d;
    memset(&d, 0, sizeof(d));
    ASSERT_EQ(sfs_sound_decoder_init(nullptr, mp3.c_str(), 0, 4, 0, &d), 0);
    for (uint64_t pos : {20000ull, 1000ull, 0ull}) {
        ASSERT_EQ(d.seek(&d, pos), 0);
        EXPECT_EQ(d.tell(&d), (int64_t)pos + 528);
        int16_t v[64];
        ASSERT_EQ(sfs_sound_decoder_read(&d, v, 64), 64);
        // The same samples, give or take the last bit: after a seek the
        // library's synthesis starts from fresh state, and about one noise
        // input in a hundred rounds a sample the other way (seen: 1 step).
        // A seek to the wrong place differs by far more on this signal.
        int16_t want[64];
        memcpy(want, &all.data[pos * 2], sizeof(want));
        int most = 0;
        for (int k = 0; k < 64; k++) most = std::max(most, abs(v[k] - want[k]));
        EXPECT_LE(most, 1) << pos;
    }
    sfs_sound_decoder_deinit(&d);
}

// A first frame that announces "Info" with every optional field but ends
// inside them: nothing is read past what the file holds.
TEST(SoundMp3, TruncatedInfoFrame) {
    bytes f = {0xFF, 0xFB, 0x90, 0x64};  // 128 kbit/s, 44,100 Hz
    f.resize(36, 0);
    const char* info = "Info\0\0\0\x0F";
    f.insert(f.end(), info, info + 8);
    f.resize(60, 0xAA);
    write_file(sb("trunc.mp3"), f);
    auto r = decode(sb("trunc.mp3"), 4);
    EXPECT_TRUE(r.rv == 0 || r.rv == -2);
    if (r.rv == 0) {
        EXPECT_EQ(r.length, 0u);
    }
    for (size_t n : {3, 10, 15, 40, 44}) {
        write_file(sb("trunc.mp3"), bytes(f.begin(), f.begin() + (long)n));
        auto q = decode(sb("trunc.mp3"), 4);
        EXPECT_TRUE(q.rv == 0 || q.rv == -2) << n;
    }
    write_file(sb("junk.mp3"), bytes(5000, 0x11));
    auto j = decode(sb("junk.mp3"), 4);
    EXPECT_EQ(j.rv, -2);
    EXPECT_NE(j.log.find("MP3 decoder:"), std::string::npos);
}

}  // namespace
