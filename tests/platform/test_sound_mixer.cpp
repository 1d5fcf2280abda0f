// Mixer of the sound core, driven by hand on streams without a device:
// direct writing, saturation, silence marks and the engine's silence count,
// synchronised starts, busy streams, slot bookkeeping, and a numpy model of
// many buffers with mixed slot results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/sprofile.h"
#include "base/smem.h"
#include "platform/sound/sound.h"
#include "tests/common/test_util.h"

namespace {

// A slot's signal: value at absolute frame f and channel c, and what it returns.
struct slot_sig {
    int32_t result = 1;
    int16_t constant = 0;  // non-zero: a constant instead of the ramp
    int seed = 1;
    int calls = 0;
    std::vector<int> offsets;  // offset of every call
    int64_t* frame_base = nullptr;
};

int16_t ramp_value(int seed, int64_t frame, int ch) {
    return (int16_t)(((frame * 37 + seed * 1000 + ch * 7) % 2001) - 1000);
}

int32_t slot_cb(kestrel_sound* sound, int slot) {
    kestrel_sound_slot* s = &sound->slots[slot];
    slot_sig* sig = (slot_sig*)s->user_data;
    sig->calls++;
    sig->offsets.push_back(s->offset);
    int64_t base = sig->frame_base ? *sig->frame_base : 0;
    for (int i = 0; i < s->frames; i++)
        for (int c = 0; c < sound->channels; c++) {
            int16_t v = sig->constant ? sig->constant : ramp_value(sig->seed, base + s->offset + i, c);
            if (sound->mode == KESTREL_SOUND_MODE_FLOAT32)
                ((float*)s->out)[i * sound->channels + c] = v / 32768.0f;
            else
                ((int16_t*)s->out)[i * sound->channels + c] = v;
        }
    return sig->result;
}

struct MixerTest : ::testing::Test {
    std::unique_ptr<kestrel_sound_engine> engine{new kestrel_sound_engine()};
    kestrel_sound sound{};
    std::vector<int16_t> out;
    int64_t frame_base = 0;

    void open(int mode = KESTREL_SOUND_MODE_INT16, int channels = 2) {
        sprofile_init(nullptr);
        ASSERT_EQ(
            kestrel_sound_init(&sound, engine.get(), mode, 48000, channels, KESTREL_SOUND_FLAG_NO_DEVICE), 0);
        ASSERT_EQ(engine->main_sound, &sound);
        EXPECT_EQ(engine->sound_rate, 48000);
    }
    void TearDown() override {
        kestrel_sound_deinit(&sound);
        EXPECT_EQ(engine->main_sound, nullptr);
        sprofile_close(nullptr);
    }
    // One device buffer of `frames` frames (int16 view of the bytes).
    int mix(int frames, uint32_t flags = 0) {
        int bps = kestrel_sound_bytes_per_sample(sound.mode);
        out.assign((size_t)frames * sound.channels * bps / 2, 0x5555);
        sound.out_buffer = out.data();
        sound.out_frames = frames;
        sound.out_time = 1000;
        int r = kestrel_sound_mix_slots(&sound, flags);
        frame_base += frames;
        return r;
    }
    int add(slot_sig* sig, bool play = true) {
        int slot = kestrel_sound_get_free_slot(&sound);
        sig->frame_base = &frame_base;
        kestrel_sound_set_slot_callback(&sound, slot, slot_cb, sig);
        if (play) kestrel_sound_play_slot(&sound, slot);
        return slot;
    }
};

TEST_F(MixerTest, OneSlotWritesStraightIntoTheOutput) {
    open();
    slot_sig a;
    add(&a);
    engine->silent_frames = 77;
    EXPECT_EQ(mix(256), 1);
    EXPECT_EQ(engine->silent_frames, 0u);
    for (int i = 0; i < 256; i++)
        for (int c = 0; c < 2; c++) ASSERT_EQ(out[i * 2 + c], ramp_value(1, i, c));
    EXPECT_EQ(a.calls, 1);
}

TEST_F(MixerTest, SixteenBitSumsSaturate) {
    open();
    struct {
        int16_t a, b, want;
    } cases[] = {
        {30000, 30000, 32767},
        {-30000, -30000, -32768},
        {30000, -30000, 0},
        {100, 23, 123},
    };
    for (auto& k : cases) {
        slot_sig a, b;
        a.constant = k.a;
        b.constant = k.b;
        int sa = add(&a), sb = add(&b);
        // 13 frames: the 8-sample loop and the scalar tail; 37: the
        // 32-sample loop, the 8-sample loop and the tail.
        for (int frames : {13, 37}) {
            EXPECT_EQ(mix(frames), 1);
            for (int i = 0; i < frames * 2; i++) ASSERT_EQ(out[i], k.want) << k.a << " + " << k.b;
        }
        kestrel_sound_remove_slot_callback(&sound, sa);
        kestrel_sound_remove_slot_callback(&sound, sb);
    }
}

TEST_F(MixerTest, FloatSumsAreUnbounded) {
    open(KESTREL_SOUND_MODE_FLOAT32);
    slot_sig a, b;
    a.constant = b.constant = 30000;
    add(&a);
    add(&b);
    // 64 frames: whole 16-sample steps; 13: a step, then the tail.
    for (int frames : {64, 13}) {
        EXPECT_EQ(mix(frames), 1);
        const float* f = (const float*)out.data();
        for (int i = 0; i < frames * 2; i++) ASSERT_FLOAT_EQ(f[i], 60000 / 32768.0f);
    }
}

TEST_F(MixerTest, SilenceMarksAndTheEngineSilenceCount) {
    open();
    slot_sig zero, quiet, loud;
    zero.result = 0;
    quiet.result = 2;
    quiet.constant = 5;
    int sz = add(&zero);
    engine->silent_frames = 10;
    // Nothing written: output cleared, silent, the count grows.
    EXPECT_EQ(mix(128), 0);
    for (int16_t v : out) ASSERT_EQ(v, 0);
    EXPECT_EQ(engine->silent_frames, 138u);
    // Written but silent: mixed, result 0, still counted silent.
    int sq = add(&quiet);
    EXPECT_EQ(mix(128), 0);
    for (int16_t v : out) ASSERT_EQ(v, 5);
    EXPECT_EQ(engine->silent_frames, 266u);
    // Input in use: silence is not counted.
    int16_t in[256 * 2] = {};
    sound.in_enabled = 1;
    sound.in_buffer = in;
    EXPECT_EQ(mix(128), 0);
    EXPECT_EQ(engine->silent_frames, 266u);
    sound.in_enabled = 0;
    sound.in_buffer = nullptr;
    int sl = add(&loud);
    EXPECT_EQ(mix(128), 1);
    EXPECT_EQ(engine->silent_frames, 0u);
    (void)sz, (void)sq, (void)sl;
}

TEST_F(MixerTest, SlotAfterANonWriterStillWritesDirectly) {
    open();
    slot_sig zero, a;
    zero.result = 0;
    add(&zero);
    add(&a);
    EXPECT_EQ(mix(100), 1);
    // Direct writing gives one call with offset 0 covering the whole buffer.
    ASSERT_EQ(a.offsets.size(), 1u);
    for (int i = 0; i < 200; i++) ASSERT_EQ(out[i], ramp_value(1, i / 2, i % 2));
}

TEST_F(MixerTest, BuffersLargerThanTheMixBufferGoInChunks) {
    open();
    slot_sig a, b;
    a.constant = 1000;
    add(&a);
    add(&b);  // the second slot is chunked
    EXPECT_EQ(mix(20000), 1);
    EXPECT_EQ(b.offsets, (std::vector<int>{0, 8192, 16384}));
    for (int i = 0; i < 20000; i++) ASSERT_EQ(out[i * 2 + 1], (int16_t)(1000 + ramp_value(1, i, 1))) << i;
}

TEST_F(MixerTest, SynchronisedStart) {
    open();
    // Slot 0, at offset 0 of a 64-frame buffer, names frame 100 of the next one.
    slot_sig lead;
    lead.constant = 1;
    int sl = add(&lead);
    slot_sig follower;
    follower.constant = 300;
    int sf = add(&follower, false);
    kestrel_sound_set_slot_sync(&sound, sf, 1);
    EXPECT_EQ(kestrel_sound_slot_stopped(&sound, sf), 0) << "waiting counts as running";
    kestrel_sound_set_sync_start(&sound, sl, 64 + 100);
    EXPECT_EQ(sound.sync_start, 165);
    EXPECT_EQ(mix(64), 1);
    for (int i = 0; i < 128; i++) ASSERT_EQ(out[i], 1);
    EXPECT_EQ(sound.sync_start, 101);
    EXPECT_EQ(follower.calls, 0);
    EXPECT_EQ(mix(128), 1);
    for (int i = 0; i < 128; i++) ASSERT_EQ(out[i * 2], i < 100 ? 1 : 301) << i;
    EXPECT_EQ(follower.offsets, (std::vector<int>{100}));
    EXPECT_EQ(kestrel_sound_slot_stopped(&sound, sf), 0);
    EXPECT_EQ(sound.slots[sf].sync.load(), 0);
}

TEST_F(MixerTest, SyncStartOneStartsAtFrameZero) {
    open();
    slot_sig f;
    f.constant = 9;
    int s = add(&f, false);
    kestrel_sound_set_slot_sync(&sound, s, 1);
    sound.sync_start = 1;
    EXPECT_EQ(mix(32), 1);
    for (int16_t v : out) ASSERT_EQ(v, 9);
    EXPECT_EQ(f.offsets, (std::vector<int>{0}));
    EXPECT_EQ(sound.sync_start, 0);
    // Started for good: the next buffer renders it directly.
    EXPECT_EQ(mix(32), 1);
    EXPECT_EQ(f.calls, 2);
}

// A chunked slot names the start frame from inside its second chunk: the
// frame counts from that chunk's offset, and the follower starts on it in
// the same buffer.
TEST_F(MixerTest, StartFrameNamedInsideALaterChunk) {
    open();
    slot_sig direct;
    direct.constant = 1;
    add(&direct);
    auto lead_cb = [](kestrel_sound* s, int slot) -> int32_t {
        kestrel_sound_slot* sl = &s->slots[slot];
        if (sl->offset == 8192) kestrel_sound_set_sync_start(s, slot, 100);
        for (int i = 0; i < sl->frames * s->channels; i++) ((int16_t*)sl->out)[i] = 2;
        return 1;
    };
    int lead = kestrel_sound_get_free_slot(&sound);
    kestrel_sound_set_slot_callback(&sound, lead, lead_cb, nullptr);
    kestrel_sound_play_slot(&sound, lead);
    slot_sig follower;
    follower.constant = 300;
    int sf = add(&follower, false);
    kestrel_sound_set_slot_sync(&sound, sf, 1);
    EXPECT_EQ(mix(10000), 1);
    EXPECT_EQ(follower.offsets, (std::vector<int>{8292}));
    for (int i = 0; i < 10000; i++) ASSERT_EQ(out[i * 2], i < 8292 ? 3 : 303) << i;
    EXPECT_EQ(sound.sync_start, 0);
    EXPECT_EQ(kestrel_sound_slot_stopped(&sound, sf), 0);
}

TEST_F(MixerTest, SlotBookkeeping) {
    open();
    EXPECT_EQ(kestrel_sound_get_free_slot(nullptr), -1);
    slot_sig a, b;
    int sa = add(&a, false);
    EXPECT_EQ(kestrel_sound_slot_stopped(&sound, sa), 1) << "a new callback stays stopped";
    EXPECT_EQ(mix(16), 0);
    EXPECT_EQ(a.calls, 0);
    int sb = add(&b);
    EXPECT_EQ(sound.slot_count, 2);
    kestrel_sound_remove_slot_callback(&sound, sb);
    EXPECT_EQ(sound.slot_count, 2) << "recounted only by the next play";
    EXPECT_EQ(mix(16), 0);
    kestrel_sound_play_slot(&sound, sa);
    EXPECT_EQ(sound.slot_count, 1);
    for (int i = 1; i < KESTREL_SOUND_SLOTS; i++) kestrel_sound_set_slot_callback(&sound, i, slot_cb, &b);
    EXPECT_EQ(kestrel_sound_get_free_slot(&sound), -1);
    // Bad slots and null streams are ignored.
    kestrel_sound_play_slot(&sound, 16);
    kestrel_sound_play_slot(nullptr, 0);
    kestrel_sound_set_slot_callback(&sound, -1, slot_cb, &b);
    EXPECT_EQ(kestrel_sound_slot_stopped(&sound, 99), 0);
    for (int i = 1; i < KESTREL_SOUND_SLOTS; i++) kestrel_sound_remove_slot_callback(&sound, i);
}

// A slot held inside its callback until the test lets it go.
struct held_slot {
    std::atomic<int> inside{0}, release{0}, calls{0};
    int stop_self = -1;  // slot that the callback stops from inside, or -1
};
int32_t held_cb(kestrel_sound* sound, int slot) {
    held_slot* h = (held_slot*)sound->slots[slot].user_data;
    h->calls++;
    if (h->stop_self >= 0) {
        kestrel_sound_stop_slot(sound, h->stop_self);  // the audio thread never waits
        return 0;
    }
    h->inside = 1;
    for (int i = 0; i < 5000 && !h->release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->inside = 0;
    return 0;
}

// Starting and stopping slots takes no lock the mixer needs: a buffer mixed
// while another thread stops a slot still carries the other slots. A stop
// returns only once the mixer has left that slot's callback, so its caller
// may free what the callback reads.
TEST_F(MixerTest, StopWaitsForTheCallbackButNeverSilencesTheMix) {
    open();
    slot_sig a;
    a.constant = 4;
    add(&a);
    held_slot h;
    int hs = kestrel_sound_get_free_slot(&sound);
    kestrel_sound_set_slot_callback(&sound, hs, held_cb, &h);
    kestrel_sound_play_slot(&sound, hs);
    std::thread mixer([&] { mix(64); });
    while (!h.inside) std::this_thread::yield();
    // The stop notes whether the callback was still inside when it
    // returned; the callback is held a while (however long a loaded machine
    // makes it) before it is let go.
    std::atomic<int> stopped{0}, inside_at_return{-1};
    std::thread stopper([&] {
        kestrel_sound_stop_slot(&sound, hs);
        inside_at_return = h.inside.load();
        stopped = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h.release = 1;
    stopper.join();
    mixer.join();
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_EQ(inside_at_return.load(), 0) << "stop returned while the callback ran";
    for (int16_t v : out) ASSERT_EQ(v, 4);
    // Starts and stops of another slot from other threads while mixing.
    held_slot b;
    b.release = 1;  // writes nothing
    int sb = kestrel_sound_get_free_slot(&sound);
    kestrel_sound_set_slot_callback(&sound, sb, held_cb, &b);
    std::atomic<int> quit{0};
    std::thread toggler([&] {
        while (!quit) {
            kestrel_sound_play_slot(&sound, sb);
            kestrel_sound_stop_slot(&sound, sb);
        }
    });
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(mix(16), 1);
        for (int16_t v : out) ASSERT_EQ(v, 4) << "buffer " << i;
    }
    quit = 1;
    toggler.join();
    // A callback stopping its own slot returns at once.
    held_slot self;
    int ss = kestrel_sound_get_free_slot(&sound);
    self.stop_self = ss;
    kestrel_sound_set_slot_callback(&sound, ss, held_cb, &self);
    kestrel_sound_play_slot(&sound, ss);
    EXPECT_EQ(mix(16), 1);
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_EQ(kestrel_sound_slot_stopped(&sound, ss), 1);
}

TEST_F(MixerTest, BusyStreamGivesSilenceWithoutWaiting) {
    open();
    slot_sig a;
    a.constant = 4;
    add(&a);
    std::atomic<int> held{0}, release{0};
    std::thread t([&] {
        kestrel_sound_lock(&sound);
        held = 1;
        while (!release) std::this_thread::yield();
        kestrel_sound_unlock(&sound);
    });
    while (!held) std::this_thread::yield();
    EXPECT_EQ(mix(64), 0);
    for (int16_t v : out) ASSERT_EQ(v, 0);
    EXPECT_EQ(a.calls, 0);
    release = 1;
    t.join();
    EXPECT_EQ(mix(64), 1);
}

TEST_F(MixerTest, InputCountsNeverGoNegative) {
    open();
    kestrel_sound_input(&sound, 0);
    EXPECT_EQ(sound.in_enabled, 0);
    kestrel_sound_input(&sound, 1);
    kestrel_sound_input(&sound, 1);
    kestrel_sound_input(&sound, 0);
    EXPECT_EQ(sound.in_enabled, 1);
    kestrel_sound_input_request(&sound, 1);
    kestrel_sound_input_request(&sound, -1);
    kestrel_sound_input_request(&sound, -1);
    EXPECT_EQ(sound.in_requests, 0);
    kestrel_sound_input_request(&sound, 1);
    EXPECT_EQ(sound.in_requests, 1);
}

TEST_F(MixerTest, ChunkedSlotsSeeTheirInputAndTime) {
    open();
    std::vector<int16_t> in(300 * 2);
    for (size_t i = 0; i < in.size(); i++) in[i] = (int16_t)i;
    sound.in_enabled = 1;
    sound.in_buffer = in.data();
    struct probe {
        std::vector<void*> ins;
        std::vector<uint32_t> times;
    } pr;
    auto cb = [](kestrel_sound* s, int slot) -> int32_t {
        probe* p = (probe*)s->slots[slot].user_data;
        p->ins.push_back(s->slots[slot].in);
        p->times.push_back(s->slots[slot].out_time);
        memset(s->slots[slot].out, 0, (size_t)s->slots[slot].frames * 4);
        return 1;
    };
    slot_sig first;
    add(&first);
    int s = kestrel_sound_get_free_slot(&sound);
    kestrel_sound_set_slot_callback(&sound, s, cb, &pr);
    kestrel_sound_set_slot_sync(&sound, s, 1);
    sound.sync_start = 201;  // frame 200
    EXPECT_EQ(mix(300), 1);
    ASSERT_EQ(pr.ins.size(), 1u);
    EXPECT_EQ(pr.ins[0], (void*)(in.data() + 400));
    EXPECT_EQ(pr.times[0], 1000u + 200u * 50000u / 48000u);
}

TEST_F(MixerTest, DriverNamesAndLists) {
    EXPECT_STREQ(kestrel_sound_get_driver_name(nullptr), "");
    EXPECT_STREQ(kestrel_sound_get_driver_info(&sound), "");
    open();
    EXPECT_STREQ(kestrel_sound_get_driver_name(&sound), "unknown");
    EXPECT_STREQ(kestrel_sound_get_driver_info(&sound), "Unknown (user-defined)");
    EXPECT_STREQ(kestrel_sound_get_default_driver(), "audiounit");
    // The system's drivers, as the preferences list them; the disk driver
    // names its one device.
    auto list = [](int n, char** ids, char** infos) {
        std::vector<std::pair<std::string, std::string>> v;
        for (int i = 0; i < n; i++) {
            v.push_back({ids[i], infos[i]});
            smem_free(ids[i]);
            smem_free(infos[i]);
        }
        smem_free(ids);
        smem_free(infos);
        return v;
    };
    char** ids = (char**)1;
    char** infos = (char**)1;
    int n = kestrel_sound_get_drivers(&ids, &infos);
    auto drivers = list(n, ids, infos);
    EXPECT_NE(std::find(drivers.begin(), drivers.end(),
                        std::make_pair(std::string("sdl:disk"), std::string("SDL: disk"))),
              drivers.end());
    n = kestrel_sound_get_devices("sdl:disk", 0, &ids, &infos);
    auto devices = list(n, ids, infos);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].first, "System audio output device");
    EXPECT_EQ(kestrel_sound_get_devices("sdl:no-such-driver", 0, &ids, &infos), 0);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(kestrel_sound_init(nullptr, nullptr, 0, 0, 0, 0), -1);
    EXPECT_EQ(kestrel_sound_init(&sound, nullptr, 0, 0, 0, 0), 0) << "already initialised";
}

// Many buffers of random sizes, slots returning 0, 1 or 2, a synchronised
// start, in both modes, checked against a numpy model of the same mixing.
TEST_F(MixerTest, MatchesNumpyModel) {
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no system python with numpy";
    for (int mode : {KESTREL_SOUND_MODE_INT16, KESTREL_SOUND_MODE_FLOAT32}) {
        kestrel_sound_deinit(&sound);
        frame_base = 0;
        open(mode);
        const int nslots = 5;
        slot_sig sig[nslots];
        int results[nslots] = {1, 0, 2, 1, 1};
        for (int i = 0; i < nslots; i++) {
            sig[i].seed = i + 1;
            sig[i].result = results[i];
            if (i == 3) sig[i].constant = 31000;  // drives int16 sums into saturation
            add(&sig[i], i != 4);
        }
        kestrel_sound_set_slot_sync(&sound, 4, 1);
        sound.sync_start = 700 + 1;
        std::vector<int> sizes = {256, 300, 17, 512, 8200, 64};
        std::string dir = ktest::sandbox_path("model");
        std::string cmd = "mkdir -p " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ofstream outs(dir + "/out.bin", std::ios::binary);
        std::ofstream meta(dir + "/meta.txt");
        for (int n : sizes) {
            int r = mix(n);
            outs.write((const char*)out.data(), (std::streamsize)(out.size() * 2));
            meta << n << " " << r << "\n";
        }
        outs.close();
        meta.close();
        std::ofstream script(dir + "/model.py");
        script << R"PY(
import numpy as np, sys
mode = int(sys.argv[1]); d = sys.argv[2]
meta = [tuple(map(int, l.split())) for l in open(d + '/meta.txt')]
sizes = [m[0] for m in meta]
total = sum(sizes)
f = np.arange(total, dtype=np.int64)
def ramp(seed):
    return np.stack([((f * 37 + seed * 1000 + c * 7) % 2001) - 1000 for c in range(2)], axis=1)
sig = [ramp(1), ramp(2), ramp(3), np.full((total, 2), 31000, np.int64), ramp(5)]
results = [1, 0, 2, 1, 1]
active = [np.ones(total, bool) for _ in range(5)]
active[4] = f >= 700
if mode == 1:
    acc = np.zeros((total, 2), np.int64)
    # Slot 0 writes directly, the others saturate as they are added in order.
    for i in range(5):
        if results[i] == 0: continue
        s = np.where(active[i][:, None], sig[i], 0)
        acc = np.clip(acc + s, -32768, 32767)
    want = acc.astype('<i2')
    got = np.fromfile(d + '/out.bin', '<i2').reshape(-1, 2)
    ok = np.array_equal(want, got)
else:
    acc = np.zeros((total, 2), np.float32)
    for i in range(5):
        if results[i] == 0: continue
        s = np.where(active[i][:, None], (sig[i] / 32768.0).astype(np.float32), np.float32(0))
        acc = (acc + s).astype(np.float32)
    got = np.fromfile(d + '/out.bin', '<f4').reshape(-1, 2)
    ok = np.array_equal(acc, got)
pos = 0
for n, r in meta:
    if r != 1: ok = False
if not ok:
    print('mismatch'); sys.exit(1)
print('ok')
)PY";
        script.close();
        std::string run = py + " " + dir + "/model.py " + std::to_string(mode) + " " + dir;
        EXPECT_EQ(system(run.c_str()), 0) << "mode " << mode;
        EXPECT_EQ(sig[4].offsets.front(), 700 - 256 - 300 - 17)
            << "the synchronised slot starts on its frame";
    }
}

}  // namespace
