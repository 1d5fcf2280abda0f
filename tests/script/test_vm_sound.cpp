// The script's audio function through the mixer: a compiled callback writes a
// known sequence and the mixed output must carry it sample-exact at equal
// rates and resampled at others, for every script type and both device
// modes; input reaches the script; silence, clearing while the device runs
// and the allocation-free render path after warm-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound/sound.h"
#include "script/tur_vm_sound.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

using comptest::Prog;
using vmtest::ci;

// Script frame n carries v(n) on the left and -v(n) on the right (as floats
// v / 128 when fl is 1; fl 2 writes 2.0 and -2.0). With a container as data,
// input channel 0 is recorded there.
const char* kScript = R"(
result = 1
n = 0
calls = 0
fl = 0
rec = 0
hang = 0
fn cb($zero, $ud, $bufs, $frames, $time, $in, $lat) {
  calls + 1
  while hang { }
  a_zero = $zero a_ud = $ud a_bufs = $bufs a_frames = $frames a_time = $time a_in = $in a_lat = $lat
  a_right = $bufs[1]
  $l = $bufs[0]
  $r = $bufs[1]
  $il = -1
  if $in >= 0 { $il = $in[0] }
  $i = 0
  while $i < $frames {
    $v = (n * 37) % 200 - 100
    if fl == 0 { $l[$i] = $v $r[$i] = 0 - $v }
    if fl == 1 { $l[$i] = $v / 128.0 $r[$i] = (0 - $v) / 128.0 }
    if fl == 2 { $l[$i] = 2.0 $r[$i] = -2.0 }
    if $il >= 0 { $ud[rec] = $il[$i] rec + 1 }
    n + 1
    $i + 1
  }
  ret(result)
}
f = cb
)";

int v_of(int64_t n) {
    return (int)((n * 37) % 200) - 100;
}

// What a 16-bit device receives for script value v of the given type.
int to16(int type, int v) {
    switch (type) {
        case TUR_INT8:
            return v * 256;
        case TUR_FLOAT32:
            return (int)((float)v / 128.0f * 32767.0f);
        default:
            return v;
    }
}
float tofloat(int type, int v) {
    switch (type) {
        case TUR_INT8:
            return (float)v / 128.0f;
        case TUR_FLOAT32:
            return (float)v / 128.0f;
        default:
            return (float)v / 32768.0f;
    }
}

// A compiled program whose VM owns a stream without a device, mixed by hand.
struct Rig {
    Prog prog{kScript};
    kestrel_sound* s = nullptr;
    int32_t fn = -1;
    std::vector<int16_t> out16;
    std::vector<float> outf;

    Rig(int mode, int freq, int channels = 2) {
        EXPECT_TRUE(prog.run()) << prog.error();
        fn = prog.get("f").i & 0x0FFFFFFF;
        s = (kestrel_sound*)smem_alloc(sizeof(kestrel_sound));
        memset((void*)s, 0, sizeof(kestrel_sound));
        EXPECT_EQ(kestrel_sound_init(s, nullptr, mode, freq, channels, KESTREL_SOUND_FLAG_NO_DEVICE), 0);
        prog.vm->sound = s;  // taken over: the last release frees it
    }
    ~Rig() {
        tur_vm_cell none = {};
        EXPECT_EQ(tur_vm_audio_set_callback(-1, none, 0, 0, 0, 0, prog.vm), 0);
        if (prog.vm->sound) {  // never acquired
            EXPECT_EQ(prog.vm->sound_users, 0);
            kestrel_sound_deinit(prog.vm->sound);
            smem_free(prog.vm->sound);
            prog.vm->sound = nullptr;
        }
    }
    void set_var(const char* name, tur_vm_cell v) { tur_var_store(prog.vm->vars[prog.var(name)], v); }
    int32_t var(const char* name) { return prog.get(name).i; }
    int set(int rate, int type, int channels, int flags, tur_vm_cell data = ci(0)) {
        return tur_vm_audio_set_callback(fn, data, rate, type, channels, flags, prog.vm);
    }
    // One device buffer of F frames; gives the mixer's result.
    int mix(int frames) {
        void* buf;
        if (s->mode == KESTREL_SOUND_MODE_FLOAT32) {
            outf.assign((size_t)frames * (size_t)s->channels, 99.0f);
            buf = outf.data();
        } else {
            out16.assign((size_t)frames * (size_t)s->channels, 0x7777);
            buf = out16.data();
        }
        s->out_buffer = buf;
        s->out_frames = frames;
        s->out_buffer_frames = frames;
        return kestrel_sound_mix_slots(s, 0);
    }
};

// Equal rates without interpolation: the output is the script's samples in
// order, block after block, for each script type and both device modes.
TEST(VmSound, EqualRatesAreSampleExact) {
    for (int mode : {KESTREL_SOUND_MODE_INT16, KESTREL_SOUND_MODE_FLOAT32})
        for (int type : {TUR_INT8, TUR_INT16, TUR_INT32, TUR_FLOAT32}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " type " << type);
            Rig rig(mode, 44100);
            rig.set_var("fl", ci(type == TUR_FLOAT32 ? 1 : 0));
            ASSERT_EQ(rig.set(44100, type, 2, 0), 0);
            int64_t k = 0;
            for (int block = 0; block < 5; block++) {
                const int F = block == 3 ? 100 : 256;  // a block size change keeps the sequence
                ASSERT_EQ(rig.mix(F), 1);
                for (int i = 0; i < F; i++, k++) {
                    if (mode == KESTREL_SOUND_MODE_INT16) {
                        ASSERT_EQ(rig.out16[i * 2], to16(type, v_of(k))) << "frame " << k;
                        ASSERT_EQ(rig.out16[i * 2 + 1], to16(type, -v_of(k))) << "frame " << k;
                    } else {
                        ASSERT_EQ(rig.outf[i * 2], tofloat(type, v_of(k))) << "frame " << k;
                        ASSERT_EQ(rig.outf[i * 2 + 1], tofloat(type, -v_of(k))) << "frame " << k;
                    }
                }
            }
            EXPECT_EQ(rig.var("calls"), 5);
        }
}

// The audio function's seven arguments, in order.
TEST(VmSound, CallbackArguments) {
    Rig rig(KESTREL_SOUND_MODE_INT16, 44100);
    ASSERT_EQ(rig.set(22050, TUR_INT16, 2, 0, ci(1234)), 0);
    rig.s->out_time = 5000;
    ASSERT_EQ(rig.mix(512), 1);
    EXPECT_EQ(rig.var("a_zero"), 0);
    EXPECT_EQ(rig.var("a_ud"), 1234);
    EXPECT_EQ(rig.var("a_bufs"), rig.prog.vm->audio_out_list);
    EXPECT_EQ(rig.var("a_right"), rig.prog.vm->audio_out_ch[1]);
    EXPECT_EQ(rig.var("a_frames"), 258);
    EXPECT_EQ(rig.var("a_time"), 5000);
    EXPECT_EQ(rig.var("a_in"), -1);
    EXPECT_EQ(rig.var("a_lat"), 256);  // 512 device frames at half the rate
    ASSERT_EQ(rig.mix(512), 1);
    EXPECT_EQ(rig.var("a_frames"), 256);
    // Outside a call the output channels hold nothing.
    tur_container* c = tur_vm_get_container(rig.prog.vm->audio_out_ch[0], rig.prog.vm);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->size, 0u);
    EXPECT_EQ(c->data, nullptr);
}

// Half the device rate: every script frame twice without interpolation, the
// midpoint between neighbours with it; across block boundaries.
TEST(VmSound, HalfRateResampling) {
    for (int interp : {0, AUDIO_FLAG_INTERP2}) {
        SCOPED_TRACE(interp);
        Rig rig(KESTREL_SOUND_MODE_INT16, 44100);
        ASSERT_EQ(rig.set(22050, TUR_INT16, 2, interp), 0);
        int64_t k = 0;
        for (int block = 0; block < 4; block++) {
            ASSERT_EQ(rig.mix(512), 1);
            for (int i = 0; i < 512; i++, k++) {
                int a = v_of(k / 2), b = v_of(k / 2 + 1);
                double want = (!interp || k % 2 == 0) ? a : (a + b) / 2.0;
                ASSERT_NEAR(rig.out16[i * 2], want, interp ? 1 : 0) << "frame " << k;
            }
        }
    }
}

// A rate that does not divide: device frame k reads script frame
// (k * D) >> 14 with D = 48000 * 16384 / 44100, across blocks; float output.
TEST(VmSound, FractionalRateFollowsTheFixedPointStep) {
    Rig rig(KESTREL_SOUND_MODE_FLOAT32, 44100);
    ASSERT_EQ(rig.set(48000, TUR_INT16, 2, 0), 0);
    const uint64_t D = 48000ull * 16384 / 44100;
    int64_t k = 0;
    for (int block = 0; block < 6; block++) {
        ASSERT_EQ(rig.mix(300), 1);
        for (int i = 0; i < 300; i++, k++)
            ASSERT_EQ(rig.outf[i * 2], v_of((int64_t)(((uint64_t)k * D) >> 14)) / 32768.0f) << "frame " << k;
    }
}

// A mono function fills both output channels; FLOAT32 2.0 is limited on
// 16-bit output.
TEST(VmSound, MonoAndLimits) {
    {
        Rig rig(KESTREL_SOUND_MODE_INT16, 44100);
        ASSERT_EQ(rig.set(44100, TUR_INT16, 1, 0), 0);
        ASSERT_EQ(rig.mix(64), 1);
        EXPECT_EQ(rig.var("a_right"), -1);
        for (int i = 0; i < 64; i++) {
            ASSERT_EQ(rig.out16[i * 2], v_of(i));
            ASSERT_EQ(rig.out16[i * 2 + 1], v_of(i));
        }
    }
    for (int interp : {0, AUDIO_FLAG_INTERP2}) {
        Rig rig(KESTREL_SOUND_MODE_INT16, 44100);
        rig.set_var("fl", ci(2));
        ASSERT_EQ(rig.set(44100, TUR_FLOAT32, 2, interp), 0);
        ASSERT_EQ(rig.mix(32), 1);
        for (int i = 0; i < 32; i++) {
            ASSERT_EQ(rig.out16[i * 2], 32767);
            ASSERT_EQ(rig.out16[i * 2 + 1], -32767);
        }
    }
}

// A function returning 0 leaves the block silent, and time goes on: the next
// block continues where the silent one would have ended.
TEST(VmSound, ZeroResultIsSilentAndTimeAdvances) {
    Rig rig(KESTREL_SOUND_MODE_INT16, 44100);
    ASSERT_EQ(rig.set(44100, TUR_INT16, 2, 0), 0);
    ASSERT_EQ(rig.mix(128), 1);
    rig.set_var("result", ci(0));
    EXPECT_EQ(rig.mix(128), 0);
    for (int16_t v : rig.out16) ASSERT_EQ(v, 0);
    rig.set_var("result", ci(1));
    ASSERT_EQ(rig.mix(128), 1);
    for (int i = 0; i < 128; i++) ASSERT_EQ(rig.out16[i * 2], v_of(256 + i)) << i;
}

// Recorded input reaches the script, nearest-sample resampled to its frame
// count and converted to its type.
TEST(VmSound, InputReachesTheScript) {
    struct Case {
        int in_mode, type;
    };
    for (Case cs : {Case{KESTREL_SOUND_MODE_INT16, TUR_INT16}, Case{KESTREL_SOUND_MODE_INT16, TUR_FLOAT32},
                    Case{KESTREL_SOUND_MODE_INT16, TUR_INT8}, Case{KESTREL_SOUND_MODE_FLOAT32, TUR_INT16},
                    Case{KESTREL_SOUND_MODE_FLOAT32, TUR_INT32}}) {
        SCOPED_TRACE(testing::Message() << "in mode " << cs.in_mode << " type " << cs.type);
        Rig rig(KESTREL_SOUND_MODE_INT16, 44100);
        const int F = 200;
        std::vector<int16_t> in16((size_t)F * 2);
        std::vector<float> inf((size_t)F * 2);
        for (int i = 0; i < F; i++) {
            in16[i * 2] = (int16_t)(i * 300 - 30000);
            in16[i * 2 + 1] = 7;
            inf[i * 2] = (float)i / 100.0f - 1.5f;  // -1.5 .. 0.49: limits included
            inf[i * 2 + 1] = 0.0f;
        }
        rig.s->in_mode = cs.in_mode;
        rig.s->in_channels = 2;
        rig.s->in_enabled = 1;
        rig.s->in_buffer = cs.in_mode == KESTREL_SOUND_MODE_FLOAT32 ? (void*)inf.data() : (void*)in16.data();
        int32_t rec = tur_vm_new_container(-1, 4 * F, 1, cs.type == TUR_FLOAT32 ? TUR_FLOAT32 : TUR_INT32,
                                           nullptr, rig.prog.vm);
        ASSERT_GE(rec, 0);
        rig.prog.vm->audio_input = 1;
        ASSERT_EQ(rig.set(44100, cs.type, 2, 0, ci(rec)), 0);
        ASSERT_EQ(rig.mix(F), 1);
        ASSERT_EQ(rig.var("a_in"), rig.prog.vm->audio_in_list);
        ASSERT_EQ(rig.mix(F), 1);
        ASSERT_EQ(rig.var("rec"), 2 * F + 2);
        // First call F + 2 frames from F: nearest sample with a 15-bit step;
        // then F from F, one to one.
        uint32_t step = (uint32_t)((uint64_t)F * 32768 / (F + 2));
        for (int j = 0; j < 2 * F + 2; j++) {
            int src = j < F + 2 ? (int)(((uint64_t)j * step) >> 15) : j - (F + 2);
            double want;
            if (cs.in_mode == KESTREL_SOUND_MODE_INT16) {
                int s16 = in16[src * 2];
                want = cs.type == TUR_FLOAT32 ? s16 / 32768.0 : cs.type == TUR_INT8 ? (s16 >> 8) : s16;
            } else {
                double x = std::trunc((double)inf[src * 2] * 32768.0);
                want = std::max(-32767.0, std::min(32767.0, x));
            }
            if (cs.type == TUR_FLOAT32)
                ASSERT_FLOAT_EQ(tur_vm_container_get_float(rec, (uint64_t)j, rig.prog.vm), (float)want) << j;
            else
                ASSERT_EQ(tur_vm_container_get_int(rec, (uint64_t)j, rig.prog.vm), (int)want) << j;
        }
        // Without the VM's input request the function gets no input.
        rig.prog.vm->audio_input = 0;
        ASSERT_EQ(rig.mix(F), 1);
        EXPECT_EQ(rig.var("a_in"), -1);
        tur_vm_remove_container(rec, rig.prog.vm);
    }
}

// Once the buffers have their size, rendering allocates nothing more.
TEST(VmSound, NoAllocationAfterWarmUp) {
    Rig rig(KESTREL_SOUND_MODE_FLOAT32, 44100);
    rig.s->in_enabled = 1;
    std::vector<int16_t> in(512 * 2, 5);
    rig.s->in_buffer = in.data();
    rig.s->in_mode = KESTREL_SOUND_MODE_INT16;
    rig.prog.vm->audio_input = 1;
    ASSERT_EQ(rig.set(32000, TUR_FLOAT32, 2, AUDIO_FLAG_INTERP2, ci(-1)), 0);
    for (int i = 0; i < 4; i++) ASSERT_EQ(rig.mix(512), 1);
    // What the warm-up retired (the first records, smaller buffers) is gone
    // after a pass: no thread reads now.
    tur_reclaim_pass(rig.prog.vm, true);
    uint64_t usage = smem_get_usage();
    const uint64_t calls = smem_get_realtime_calls();
    void* bufs[4] = {rig.prog.vm->audio_out_buf[0], rig.prog.vm->audio_out_buf[1],
                     rig.prog.vm->audio_in_buf[0], rig.prog.vm->audio_in_buf[1]};
    for (int i = 0; i < 200; i++) ASSERT_EQ(rig.mix(512), 1);
    // Nothing allocated, retired or freed by the render meanwhile.
    EXPECT_EQ(smem_get_realtime_calls(), calls);
    tur_reclaim_pass(rig.prog.vm, true);
    EXPECT_EQ(smem_get_usage(), usage);
    EXPECT_EQ(rig.prog.vm->audio_out_buf[0], bufs[0]);
    EXPECT_EQ(rig.prog.vm->audio_out_buf[1], bufs[1]);
    EXPECT_EQ(rig.prog.vm->audio_in_buf[0], bufs[2]);
    EXPECT_EQ(rig.prog.vm->audio_in_buf[1], bufs[3]);
}

// Rates: the callback's before and after setting; the device's from the
// profile without a stream. (The rig's stream has its first user in the
// callback: a rate asked holds the stream as a user meanwhile, and the
// last user to leave ends it.)
TEST(VmSound, SampleRates) {
    Prog prog(kScript);
    ASSERT_TRUE(prog.run());
    EXPECT_EQ(tur_vm_audio_sample_rate(0, prog.vm), 0);
    EXPECT_EQ(tur_vm_audio_sample_rate(1, prog.vm), 44100);
    EXPECT_EQ(tur_vm_audio_sample_rate(1, nullptr), 0);
    Rig rig(KESTREL_SOUND_MODE_INT16, 48000);
    ASSERT_EQ(rig.set(0, TUR_INT16, 2, 0), 0);  // 0: the device's rate
    EXPECT_EQ(tur_vm_audio_sample_rate(1, rig.prog.vm), 48000);
    EXPECT_EQ(tur_vm_audio_sample_rate(0, rig.prog.vm), 48000);
    ASSERT_EQ(rig.set(11025, TUR_INT16, 2, 0), 0);  // replaces the function's set-up
    EXPECT_EQ(tur_vm_audio_sample_rate(0, rig.prog.vm), 11025);
    EXPECT_EQ(rig.prog.vm->sound_users, 1);
}

// Wrong arguments are refused with a logged error and change nothing.
TEST(VmSound, BadArgumentsAreRefused) {
    Rig rig(KESTREL_SOUND_MODE_INT16, 44100);
    tur_vm_cell none = {};
    EXPECT_EQ(tur_vm_audio_set_callback(rig.fn, none, 44100, TUR_INT16, 3, 0, rig.prog.vm), -1);
    EXPECT_EQ(tur_vm_audio_set_callback(rig.fn, none, 44100, 9, 2, 0, rig.prog.vm), -1);
    EXPECT_EQ(tur_vm_audio_set_callback(rig.fn, none, -5, TUR_INT16, 2, 0, rig.prog.vm), -1);
    EXPECT_EQ(tur_vm_audio_set_callback(0x0FFFFFF, none, 44100, TUR_INT16, 2, 0, rig.prog.vm), -1);
    EXPECT_EQ(tur_vm_audio_set_callback(rig.fn, none, 44100, TUR_INT16, 2, 0, nullptr), -1);
    EXPECT_EQ(rig.prog.vm->audio_callback, -1);
    EXPECT_EQ(rig.prog.vm->sound_users, 0);
    EXPECT_NE(rig.prog.log().find("set_audio_callback() error"), std::string::npos);
    EXPECT_EQ(rig.mix(64), 0);
    // 64-bit types are accepted and play silence.
    ASSERT_EQ(rig.set(44100, TUR_INT64, 2, 0), 0);
    rig.mix(64);
    for (int16_t v : rig.out16) ASSERT_EQ(v, 0);
}

// The real device: the VM makes its stream with the profile's defaults,
// the function runs on the audio thread, and clearing it while the device
// runs removes the slot before the stream goes; repeated set and clear stay
// clean. The VM's deinit clears a function still set.
TEST(VmSound, ClearWhileTheDeviceRuns) {
    std::string out = ktest::sandbox_path("vm_sound.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    int streams = kestrel_sound_stream_count();
    {
        Prog prog(kScript);
        ASSERT_TRUE(prog.run());
        int32_t fn = prog.get("f").i & 0x0FFFFFFF;
        tur_vm_cell none = {};
        for (int round = 0; round < 5; round++) {
            int calls = prog.get("calls").i;
            ASSERT_EQ(tur_vm_audio_set_callback(fn, none, 22050, TUR_INT16, 2, AUDIO_FLAG_INTERP2, prog.vm),
                      0);
            ASSERT_NE(prog.vm->sound, nullptr);
            EXPECT_EQ(kestrel_sound_stream_count(), streams + 1);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (prog.get("calls").i < calls + 3 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_GE(prog.get("calls").i, calls + 3);
            if (round == 4) break;  // the deinit clears this one
            ASSERT_EQ(tur_vm_audio_set_callback(-1, none, 0, 0, 0, 0, prog.vm), 0);
            EXPECT_EQ(prog.vm->sound, nullptr);
            EXPECT_EQ(kestrel_sound_stream_count(), streams);
            int after = prog.get("calls").i;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(prog.get("calls").i, after);
        }
    }
    EXPECT_EQ(kestrel_sound_stream_count(), streams);
    unsetenv("SDL_DISKAUDIODELAY");
}

// A function that never returns holds the audio thread; clearing it stops
// the function instead of waiting for ever.
TEST(VmSound, ClearingStopsAFunctionThatNeverReturns) {
    Rig rig(KESTREL_SOUND_MODE_INT16, 44100);
    rig.set_var("hang", ci(1));
    ASSERT_EQ(rig.set(44100, TUR_INT16, 2, 0), 0);
    std::thread audio([&] { rig.mix(64); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rig.var("calls") < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rig.var("calls"), 1);
    tur_vm_cell none = {};
    EXPECT_EQ(tur_vm_audio_set_callback(-1, none, 0, 0, 0, 0, rig.prog.vm), 0);
    audio.join();
    EXPECT_EQ(rig.prog.vm->sound, nullptr);
}

// A device that does not open: the audio options are dropped from the
// profile, the function is not set and nothing is left behind.
TEST(VmSound, StreamThatCannotStart) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    sprofile_set_int_value("frequency", 12345, nullptr);
    sprofile_set_str_value("audiodevice", "nowhere", nullptr);
    {
        Prog prog(kScript);
        ASSERT_TRUE(prog.run());
        tur_vm_cell none = {};
        EXPECT_EQ(tur_vm_sound_acquire(prog.vm), -2);
        EXPECT_EQ(tur_vm_audio_set_callback(prog.get("f").i & 0x0FFFFFFF, none, 0, TUR_INT16, 2, 0, prog.vm),
                  -1);
        EXPECT_EQ(prog.vm->sound, nullptr);
        EXPECT_EQ(prog.vm->sound_users, 0);
        EXPECT_EQ(prog.vm->audio_callback, -1);
        EXPECT_EQ(tur_vm_audio_sample_rate(0, prog.vm), 0);
    }
    EXPECT_EQ(sprofile_get_int_value("frequency", -1, nullptr), -1);
    EXPECT_STREQ(sprofile_get_str_value("audiodevice", "gone", nullptr), "gone");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

}  // namespace
