// The audio driver end to end through SDL's disk audio driver: what a slot
// produces arrives sample-exact in the output file (16-bit, float, device
// buffers larger than the mixer's), recorded input fed from a file reaches a
// slot's input, and repeated open/close, suspend and resume stay clean.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "base/smem.h"
#include "base/sprofile.h"
#include "platform/sound/sound.h"
#include "tests/common/test_util.h"

namespace {

// Runs from 1 to 20000 and wraps, with the right channel negated: k = 0 gives 1 and -1, k = 20000
// gives 1 and -1 again. It is never 0, so check_output can take a zero for silence, and swapped
// channels show up as a mismatch.
int16_t seq_value(int64_t k, int ch) {
    int v = (int)(k % 20000) + 1;
    return (int16_t)(ch ? -v : v);
}

// Shared between the audio thread, which writes it in produce, and the test thread, which polls
// the atomics. The captured vector must get its size before the slot plays; while it is empty,
// produce records nothing.
struct producer {
    std::atomic<int64_t> frames{0};
    std::atomic<int> max_call{0};
    // Recorded input (16-bit stereo frames) for the capture test.
    std::vector<int16_t> captured;
    std::atomic<int64_t> captured_frames{0};
    int64_t block_start[4096] = {};  // where each recorded block begins
    std::atomic<int> blocks{0};
    std::atomic<int> flush_to_zero{-1};  // seen on the audio thread
};

int32_t produce(kestrel_sound* sound, int slot) {
    kestrel_sound_slot* s = &sound->slots[slot];
    producer* p = (producer*)s->user_data;
    // The running frame count is the position in the sequence, so consecutive calls join without a
    // seam whatever sizes the mixer asks for.
    int64_t k0 = p->frames.load();
    for (int i = 0; i < s->frames; i++)
        for (int c = 0; c < sound->channels; c++) {
            int16_t v = seq_value(k0 + i, c);
            if (sound->mode == KESTREL_SOUND_MODE_FLOAT32)
                ((float*)s->out)[i * sound->channels + c] = v / 32768.0f;
            else
                ((int16_t*)s->out)[i * sound->channels + c] = v;
        }
    // A plain load, compare and store is enough because only the audio thread writes this maximum.
    if (s->frames > p->max_call.load()) p->max_call.store(s->frames);
#if defined(__x86_64__)
    // 0x8000 is the flush-to-zero bit of MXCSR and 0x0040 is denormals-are-zero; both must be set
    // to store 1. The register is per thread, so it has to be read here and not in the test body.
    p->flush_to_zero.store((_mm_getcsr() & 0x8040) == 0x8040 ? 1 : 0);
#endif
    if (s->in) {
        int64_t have = p->captured_frames.load();
        int n = s->frames;
        // Clamps to the room left. With space for 48000 frames and 47900 already held, a 512-frame
        // call copies 100, and later calls get n = 0 and copy nothing.
        if ((size_t)(have + n) * 2 > p->captured.size()) n = (int)(p->captured.size() / 2 - have);
        if (n > 0) {
            // Four bytes a frame holds only for 16-bit stereo, so a test that sizes the captured
            // vector has to open the stream in that format.
            memcpy(p->captured.data() + have * 2, s->in, (size_t)n * 4);
            int b = p->blocks.load();
            if (b < 4096) {
                p->block_start[b] = have;
                p->blocks.store(b + 1);
            }
            // Stored after the samples and the block start, so a test that sees the new count also
            // finds the data behind it.
            p->captured_frames.store(have + n);
        }
    }
    // Published last: once a test sees this count, the samples up to it have been written to the
    // slot's output.
    p->frames.store(k0 + s->frames);
    return 1;
}

// Polls every 2 ms and gives up after ms milliseconds. The condition is tested before the
// deadline, so one that becomes true during the last sleep still counts as success.
template <class F>
bool wait_for(F f, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A file that can't be opened gives an empty vector, which check_output turns into 0 frames and so
// fails the caller's minimum.
std::vector<char> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct DeviceTest : ::testing::Test {
    std::unique_ptr<kestrel_sound_engine> engine{new kestrel_sound_engine()};
    kestrel_sound sound{};
    producer prod;
    std::string out_path, in_path;

    // The environment has to be in place before kestrel_sound_init opens a device. The output file
    // carries the test's name, so tests don't read each other's samples.
    void SetUp() override {
        sprofile_init(nullptr);
        out_path = ktest::sandbox_path(
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".raw");
        in_path = ktest::sandbox_path("in.raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", out_path.c_str(), 1);
        setenv("SDL_DISKAUDIOFILEIN", in_path.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
    }
    // Runs before the fixture's members are destroyed, so the device is closed while prod, which
    // the callback writes to, still exists. Tests that already closed the stream just get -1 from
    // this second deinit.
    void TearDown() override {
        kestrel_sound_deinit(&sound);
        sprofile_remove_key("buffer", nullptr);
        sprofile_close(nullptr);
        unsetenv("SDL_DISKAUDIODELAY");
    }
    void play() {
        int slot = kestrel_sound_get_free_slot(&sound);
        ASSERT_GE(slot, 0);
        // Setting a callback leaves the slot stopped; rendering begins only with the play call,
        // when prod is already attached.
        kestrel_sound_set_slot_callback(&sound, slot, produce, &prod);
        kestrel_sound_play_slot(&sound, slot);
    }
    // The output file holds the slot's sequence without a gap or a changed
    // sample from its first non-silent frame on; returns the frames checked.
    int64_t check_output(int mode) {
        // Call this after the device is closed, so that the file is complete.
        std::vector<char> bytes = read_file(out_path);
        int bps = mode == KESTREL_SOUND_MODE_FLOAT32 ? 4 : 2;
        int64_t frames = (int64_t)bytes.size() / (2 * bps);
        auto sample = [&](int64_t f, int c) -> int {
            if (mode == KESTREL_SOUND_MODE_FLOAT32) {
                float v;
                memcpy(&v, bytes.data() + (f * 2 + c) * 4, 4);
                // Dividing a 16-bit value by 32768 is exact in a float, so this gives back the
                // original integer: -20000 is stored as -0.6103515625 and returns as -20000.
                return (int)std::lround(v * 32768.0f);
            }
            int16_t v;
            memcpy(&v, bytes.data() + (f * 2 + c) * 2, 2);
            return v;
        };
        // The device may write silence between its opening and the slot's start; those frames are
        // skipped, and the first non-zero left sample must be k = 0.
        int64_t start = 0;
        while (start < frames && sample(start, 0) == 0) start++;
        int64_t k = 0;
        for (; start + k < frames && k < prod.frames.load(); k++) {
            // Silence in the middle of the sequence ends the count here too. A dropout at frame
            // 30000 returns 30000, which the caller's minimum of, say, 100000 then rejects.
            if (sample(start + k, 0) == 0 && sample(start + k, 1) == 0) break;  // stopped
            if (sample(start + k, 0) != seq_value(k, 0) || sample(start + k, 1) != seq_value(k, 1)) {
                ADD_FAILURE() << "frame " << k << " differs";
                return k;
            }
        }
        return k;
    }
};

TEST_F(DeviceTest, SixteenBitOutputIsSampleExact) {
    ASSERT_EQ(kestrel_sound_init(&sound, engine.get(), KESTREL_SOUND_MODE_INT16, 48000, 2, 0), 0);
    EXPECT_STREQ(kestrel_sound_get_driver_name(&sound), "audiounit");
    EXPECT_STREQ(kestrel_sound_get_driver_info(&sound), "Audio Unit / Audiobus");
    EXPECT_EQ(sound.device_active, 1);
    EXPECT_EQ(sound.freq, 48000);
    EXPECT_EQ(engine->sound_rate, 48000);
    EXPECT_EQ(audio_session_get_sample_rate(), 48000);
    play();
    ASSERT_TRUE(wait_for([&] { return prod.frames.load() >= 100000; }));
    // Closing comes before check_output, which reads the file; the buffer and latency fields
    // checked below keep their values after it.
    EXPECT_EQ(kestrel_sound_deinit(&sound), 0);
    int64_t n = check_output(KESTREL_SOUND_MODE_INT16);
    EXPECT_GE(n, 100000);
#if defined(__x86_64__)
    EXPECT_EQ(prod.flush_to_zero.load(), 1) << "denormals flushed on the audio thread";
#endif
    EXPECT_GT(sound.out_buffer_frames, 0);
    EXPECT_EQ(sound.out_latency, sound.out_buffer_frames);
}

TEST_F(DeviceTest, FloatOutputIsSampleExact) {
    ASSERT_EQ(kestrel_sound_init(&sound, engine.get(), KESTREL_SOUND_MODE_FLOAT32, 44100, 2, 0), 0);
    EXPECT_EQ(sound.mode, KESTREL_SOUND_MODE_FLOAT32);
    play();
    ASSERT_TRUE(wait_for([&] { return prod.frames.load() >= 50000; }));
    kestrel_sound_deinit(&sound);
    EXPECT_GE(check_output(KESTREL_SOUND_MODE_FLOAT32), 50000);
}

TEST_F(DeviceTest, DeviceBufferLargerThanTheMixerIsSplit) {
    // Must be set before init for the device to be opened with it. The sequence check then covers
    // the seams between the partial calls, and max_call shows that none exceeded the mixer's
    // limit.
    sprofile_set_int_value("buffer", 16384, nullptr);
    ASSERT_EQ(kestrel_sound_init(&sound, engine.get(), KESTREL_SOUND_MODE_INT16, 48000, 2, 0), 0);
    play();
    ASSERT_TRUE(wait_for([&] { return prod.frames.load() >= 100000; }));
    kestrel_sound_deinit(&sound);
    EXPECT_LE(prod.max_call.load(), KESTREL_SOUND_MIX_FRAMES);
    EXPECT_GE(check_output(KESTREL_SOUND_MODE_INT16), 100000);
}

TEST_F(DeviceTest, SuspendKeepsSlotsAndResumePlaysOn) {
    ASSERT_EQ(kestrel_sound_init(&sound, engine.get(), KESTREL_SOUND_MODE_INT16, 48000, 2, 0), 0);
    play();
    ASSERT_TRUE(wait_for([&] { return prod.frames.load() >= 10000; }));
    EXPECT_EQ(kestrel_sound_device_stop(&sound), 0);
    EXPECT_EQ(sound.driver_data, nullptr);
    EXPECT_EQ(sound.device_active, 1);
    // Taken once the stop has returned. With the disk delay at 0 a device still running would
    // render many frames during the sleep, so an unchanged count means it is really stopped.
    int64_t before = prod.frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(prod.frames.load(), before) << "a suspended device renders nothing";
    EXPECT_EQ(kestrel_sound_device_play(&sound), 0);
    ASSERT_TRUE(wait_for([&] { return prod.frames.load() >= before + 10000; }));
    EXPECT_EQ(kestrel_sound_device_play(nullptr), -1);
}

// A resume whose device does not open leaves the stream initialised without
// a device and without a valid driver; the next resume switches back.
TEST_F(DeviceTest, FailedResumeKeepsTheStreamWithoutADevice) {
    ASSERT_EQ(kestrel_sound_init(&sound, engine.get(), KESTREL_SOUND_MODE_INT16, 48000, 2, 0), 0);
    play();
    ASSERT_TRUE(wait_for([&] { return prod.frames.load() >= 2048; }));
    EXPECT_EQ(kestrel_sound_device_stop(&sound), 0);
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    EXPECT_EQ(kestrel_sound_device_play(&sound), 1);
    // Restored before the second resume, which has to find the disk driver again.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    EXPECT_EQ(sound.initialized, 1);
    EXPECT_EQ(sound.driver_data, nullptr);
    EXPECT_STREQ(kestrel_sound_get_driver_name(&sound), "unknown");
    EXPECT_STREQ(kestrel_sound_get_driver_info(&sound), "Unknown (wrong driver number)");
    int64_t before = prod.frames.load();
    EXPECT_EQ(kestrel_sound_device_play(&sound), 0);
    EXPECT_STREQ(kestrel_sound_get_driver_name(&sound), "audiounit");
    EXPECT_TRUE(wait_for([&] { return prod.frames.load() >= before + 2048; }));
}

// Capture runs at the device's pace (no fast disk delay), so the input ring
// neither floods nor starves for long; every block a slot receives must be
// a contiguous piece of the input file, found by cross-correlation.
TEST_F(DeviceTest, CaptureReachesTheSlotInput) {
    unsetenv("SDL_DISKAUDIODELAY");
    const int src_frames = 48000 * 3;
    std::vector<int16_t> src((size_t)src_frames * 2);
    // A fixed seed gives the same noise on every run. Noise resembles itself only at lag 0, so a
    // block can match just one place in the source.
    uint32_t x = 12345;
    for (auto& v : src) {
        x = x * 1103515245u + 12345u;
        v = (int16_t)((x >> 8) & 0xFFFF);
    }
    {
        // The inner scope closes and flushes the file before the device opens it for input.
        std::ofstream f(in_path, std::ios::binary);
        f.write((const char*)src.data(), (std::streamsize)(src.size() * 2));
    }
    sprofile_set_int_value("buffer", 512, nullptr);
    // Room for 48000 frames, twice what the test waits for, allocated before the audio thread can
    // write to it.
    prod.captured.assign(48000 * 2, 0);
    ASSERT_EQ(kestrel_sound_init(&sound, engine.get(), KESTREL_SOUND_MODE_INT16, 48000, 2, 0), 0);
    play();
    kestrel_sound_input(&sound, 1);
    EXPECT_EQ(sound.in_enabled, 1);
    EXPECT_EQ(sound.in_channels, 2);
    ASSERT_TRUE(wait_for([&] { return prod.captured_frames.load() >= 24000; }));
    kestrel_sound_input(&sound, 0);
    int64_t got = prod.captured_frames.load();
    int blocks = prod.blocks.load();
    ASSERT_GE(blocks, 6);
    // Normalised cross-correlation of each of the last blocks (the final
    // one aside) against the source. Blocks, not a window across several:
    // a loaded machine may drop input between two blocks, as a device does.
    for (int b = blocks - 5; b < blocks - 1; b++) {
        int64_t from = prod.block_start[b];
        int win = (int)((b + 1 < blocks ? prod.block_start[b + 1] : got) - from);
        ASSERT_GE(win, 256) << "block " << b;
        const int16_t* w = prod.captured.data() + from * 2;
        double best = 0;
        int best_lag = -1;
        double ew = 0;
        for (int i = 0; i < win * 2; i++) ew += (double)w[i] * w[i];
        for (int lag = 0; lag + win <= src_frames; lag++) {
            double dot = 0, es = 0;
            const int16_t* s = src.data() + (size_t)lag * 2;
            // A given 16-bit value turns up about once in 65536 frames, so only a few of the
            // roughly 144000 lags need the full sum.
            if (s[0] != w[0]) continue;  // cheap pre-filter: exact data matches sample-exact
            for (int i = 0; i < win * 2; i++) {
                dot += (double)w[i] * s[i];
                es += (double)s[i] * s[i];
            }
            // Equals 1 only when the two pieces are proportional. An all-zero block gives no valid
            // quotient, the comparison below is false, and best stays 0, so the test fails.
            double c = dot / std::sqrt(ew * es);
            if (c > best) {
                best = c;
                best_lag = lag;
            }
        }
        EXPECT_GT(best, 0.999) << "block " << b << " of " << win << " frames, lag " << best_lag;
        EXPECT_GE(best_lag, 0);
    }
}

TEST_F(DeviceTest, RepeatedOpenAndCloseLeavesNothingBehind) {
    uint64_t before = smem_get_usage();
    for (int i = 0; i < 5; i++) {
        kestrel_sound s{};
        ASSERT_EQ(kestrel_sound_init(&s, engine.get(), KESTREL_SOUND_MODE_INT16, 48000, 2, 0), 0);
        producer p;
        // On a freshly opened stream slot 0 is free, so it is used without asking for one. The
        // deinit below must come before p goes out of scope.
        kestrel_sound_set_slot_callback(&s, 0, produce, &p);
        kestrel_sound_play_slot(&s, 0);
        ASSERT_TRUE(wait_for([&] { return p.frames.load() >= 2048; }));
        kestrel_sound_input(&s, 1);
        kestrel_sound_input(&s, 0);
        EXPECT_EQ(kestrel_sound_deinit(&s), 0);
        EXPECT_EQ(kestrel_sound_deinit(&s), -1);
    }
    EXPECT_EQ(smem_get_usage(), before);
    EXPECT_EQ(engine->main_sound, nullptr);
    EXPECT_EQ(kestrel_sound_stream_count(), 0);
}

// A stream asked not to mark its device active still owns that device: its
// deinit closes it, so no callback runs on a dead stream and nothing leaks.
TEST_F(DeviceTest, InactiveFlagStillClosesTheDevice) {
    uint64_t before = smem_get_usage();
    // The engine pointer may be null: the stream then opens and plays without one.
    ASSERT_EQ(
        kestrel_sound_init(&sound, nullptr, KESTREL_SOUND_MODE_INT16, 48000, 2, KESTREL_SOUND_FLAG_NO_ACTIVE),
        0);
    EXPECT_EQ(sound.device_active, 0);
    play();
    ASSERT_TRUE(wait_for([&] { return prod.frames.load() >= 4096; }));
    EXPECT_EQ(kestrel_sound_deinit(&sound), 0);
    int64_t after = prod.frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(prod.frames.load(), after);
    EXPECT_EQ(smem_get_usage(), before);
}

// The script machine opens its stream with (0, -1, -1): the profile's rate
// and the default format.
TEST_F(DeviceTest, DefaultsComeFromTheProfile) {
    sprofile_set_int_value("frequency", 22050, nullptr);
    // Mode 0 becomes 16-bit, rate -1 the profile's 22050 and channels -1 stereo.
    ASSERT_EQ(kestrel_sound_init(&sound, engine.get(), 0, -1, -1, 0), 0);
    EXPECT_EQ(sound.mode, KESTREL_SOUND_MODE_INT16);
    EXPECT_EQ(sound.channels, 2);
    EXPECT_EQ(sound.freq, 22050);
    EXPECT_EQ(engine->sound_rate, 22050);
    // TearDown removes only the "buffer" key, so this test drops its own.
    sprofile_remove_key("frequency", nullptr);
}

// Result 1 means no device opened, while -1 is for a null stream. Unlike a failed resume, a failed
// init leaves the stream uninitialised, the engine without a main stream and the stream count at
// 0.
TEST_F(DeviceTest, NoDeviceMeansResultOne) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    EXPECT_EQ(kestrel_sound_init(&sound, engine.get(), 0, 0, 0, 0), 1);
    EXPECT_EQ(sound.initialized, 0);
    EXPECT_EQ(engine->main_sound, nullptr);
    EXPECT_EQ(kestrel_sound_stream_count(), 0);
}

}  // namespace
