// The synth engine bridge from scripts: the instance table, offline
// rendering of a saved song (its notes at the right pitches and lines), the
// same song through a sound slot mixed by hand, the edit lock against the
// mixer, and the small cases of each built-in as a table of scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/stime.h"
#include "platform/sound/sound.h"
#include "script/tur_container.h"
#include "script/tur_vm_cv.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "tests/common/test_util.h"
#include "tests/script/cv_song.h"
#include "tests/script/test_compile_util.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new cv_song::Env);

using comptest::Prog;

std::string song_path() {
    static std::string path;
    if (path.empty()) {
        path = ktest::sandbox_path("song.crvd");
        EXPECT_EQ(cv_song::write(path), 0);
    }
    return path;
}

// "$SONG" in a script becomes the song's path.
std::string with_song(std::string src) {
    for (size_t at; (at = src.find("$SONG")) != std::string::npos;) src.replace(at, 5, song_path());
    return src;
}

std::vector<float> left_of(const float* interleaved, size_t frames) {
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; i++) v[i] = interleaved[i * 2];
    return v;
}

// The song's two notes: A4 alone until line 8, then A5 alone until line 15,
// each far above the other pitch; the second starts at line 8.
void expect_song_notes(const std::vector<float>& x, const char* what) {
    SCOPED_TRACE(what);
    using namespace cv_song;
    const size_t second = (size_t)kSecondNoteLine * kLineFrames;
    const size_t win = 4410;
    double lo1 = tone(x, 4410, second - 8820, kLowHz), hi1 = tone(x, 4410, second - 8820, kHighHz);
    double lo2 = tone(x, second + 4410, 6 * kLineFrames - 4410, kLowHz);
    double hi2 = tone(x, second + 4410, 6 * kLineFrames - 4410, kHighHz);
    EXPECT_GT(lo1, 0.02);
    EXPECT_GT(lo1, 20 * hi1);
    EXPECT_GT(hi2, 0.02);
    EXPECT_GT(hi2, 20 * lo2);
    // Where A5 starts: the first 441-frame window after the A4 part whose
    // A5 level reaches half of its steady level.
    size_t onset = 0;
    for (size_t at = second - 2 * win; at + 441 < x.size(); at += 441) {
        if (tone(x, at, 441, kHighHz) > hi2 / 2) {
            onset = at;
            break;
        }
    }
    EXPECT_NEAR((double)onset, (double)second, 882.0);
    // After the last note-off (and the release) the song is quiet.
    size_t end = (size_t)(kEndLine + 1) * kLineFrames + 4410;
    if (end + 4410 < x.size()) {
        double rest = tone(x, end, 4410, kHighHz);
        EXPECT_LT(rest, hi2 / 20);
    }
}

TEST(CvBridge, OfflineRenderPlaysTheSavedSong) {
    Prog p(with_song(R"(
s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
loaded = cv_load(s, "$SONG")
name = cv_get_name(s)
lines = cv_get_length_lines(s)
frames = cv_get_length_frames(s)
cv_set_autostop(s, 1)
cv_play(s, 0)
status = cv_get_status(s)
buf = new(44100 * 2 * 2, 1, FLOAT32)
r = cv_render(s, buf)
ln = cv_get_current_line(s)
ln2 = cv_get_current_line2(s)
)"));
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("loaded").i, 0);
    EXPECT_EQ(p.get("s").i, 0);
    EXPECT_EQ(p.get("lines").i, 16);
    EXPECT_EQ(p.get("frames").i, 16 * cv_song::kLineFrames);
    EXPECT_EQ(p.get("status").i, 1);
    EXPECT_EQ(p.get("r").i, 1);
    uint8_t must_free = 0;
    char* name = tur_vm_container_to_cstring(p.get("name").i, &must_free, p.vm);
    EXPECT_STREQ(name, "bridge song");
    if (must_free) smem_free(name);
    // 2 s rendered at once, the song ends at 1.92 s: the position is where
    // autostop left it, and line2 is line * 32 plus the fraction.
    EXPECT_EQ(p.get("ln").i, p.get("ln2").i / 32);
    tur_container* c = tur_vm_get_container(p.get("buf").i, p.vm);
    ASSERT_NE(c, nullptr);
    expect_song_notes(left_of((const float*)c->data, 88200), "offline");
}

// An online instance on a stream without a device: the test is the audio
// thread and mixes blocks by hand.
struct OnlineRig {
    Prog prog;
    kestrel_sound* s = nullptr;
    explicit OnlineRig(const std::string& src) : prog(src) {
        s = (kestrel_sound*)smem_alloc(sizeof(kestrel_sound));
        memset((void*)s, 0, sizeof(kestrel_sound));
        EXPECT_EQ(kestrel_sound_init(s, nullptr, KESTREL_SOUND_MODE_FLOAT32, 44100, 2,
                                     KESTREL_SOUND_FLAG_NO_DEVICE),
                  0);
        prog.vm->sound = s;  // taken over: the last release frees it
    }
    ~OnlineRig() {
        if (prog.vm->sound && prog.vm->sound_users == 0) {
            kestrel_sound_deinit(prog.vm->sound);
            smem_free(prog.vm->sound);
            prog.vm->sound = nullptr;
        }
    }
    int mix(float* out, int frames, uint32_t time = 0) {
        s->out_time = time;
        s->out_buffer = out;
        s->out_frames = frames;
        s->out_buffer_frames = frames;
        return kestrel_sound_mix_slots(s, 0);
    }
};

TEST(CvBridge, SoundSlotRenderMatchesTheOfflineRender) {
    // Paused, play needs no audio side to take its event: both renders then
    // start from the same frame.
    const char* kPlay = R"(
cv_set_autostop(s, 1)
cv_pause(s)
cv_play(s, 0)
cv_resume(s)
)";
    OnlineRig on(with_song(
        std::string("s = cv_new(22050)\nrate = cv_get_sample_rate(s)\nloaded = cv_load(s, \"$SONG\")\n") +
        kPlay));
    ASSERT_TRUE(on.prog.run()) << on.prog.error();
    EXPECT_EQ(on.prog.get("rate").i, 44100);  // the stream's, not the one asked for
    EXPECT_EQ(on.prog.get("loaded").i, 0);
    tur_vm_cv_slot* slot = on.prog.vm->synth[on.prog.get("s").i];
    ASSERT_NE(slot, nullptr);
    EXPECT_GE(slot->sound_slot, 0);
    std::vector<float> online(88200 * 2);
    EXPECT_EQ(slot->engine->playing.load(), 1);
    for (int at = 0; at < 88200; at += 512) on.mix(&online[(size_t)at * 2], std::min(512, 88200 - at));

    Prog off(with_song(std::string("s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\ncv_load(s, \"$SONG\")\n") +
                       kPlay + "buf = new(88200 * 2, 1, FLOAT32)\nr = cv_render(s, buf)\n"));
    ASSERT_TRUE(off.run()) << off.error();
    tur_container* c = tur_vm_get_container(off.get("buf").i, off.vm);
    ASSERT_NE(c, nullptr);
    std::vector<float> a = left_of(online.data(), 88200), b = left_of((const float*)c->data, 88200);
    expect_song_notes(a, "online");
    double diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff = std::max(diff, (double)std::fabs(a[i] - b[i]));
    EXPECT_LT(diff, 1e-4);
}

TEST(CvBridge, LockHoldsTheMixerOffWithoutMakingItWait) {
    OnlineRig on("s = cv_new()\n");
    ASSERT_TRUE(on.prog.run());
    tur_vm* vm = on.prog.vm;
    int32_t s = on.prog.get("s").i;
    // Unlocked, the engine renders (silence from an empty song is written).
    corvid_engine* e = vm->synth[s]->engine;
    auto last_block_time = [e] { return e->hist_time[e->hist_slot.load()]; };
    std::vector<float> out(256 * 2, 9.0f);
    on.mix(out.data(), 256, 1111);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(last_block_time(), 1111u);

    EXPECT_EQ(tur_vm_cv_lock(s, 0, vm), 0);
    EXPECT_EQ(tur_vm_cv_lock(s, 0, vm), 0);
    EXPECT_EQ(tur_vm_cv_lock(s, 1, vm), 0);
    EXPECT_EQ(vm->synth[s]->lock_depth, 1);  // still locked
    EXPECT_TRUE(tur_vm_cv_edit_allowed(vm->synth[s], "edit"));
    // Another thread mixes: it returns with a silent block while the lock
    // is still held (a mixer that waited for the lock would return only
    // after the unlock below; the long wait only keeps such a fault from
    // hanging the test).
    std::promise<void> mixed;
    std::future<void> mixed_f = mixed.get_future();
    std::thread mixer([&] {
        on.mix(out.data(), 256, 2222);
        mixed.set_value();
    });
    bool returned_while_locked = mixed_f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(returned_while_locked) << "the mixer waited for the lock";
    EXPECT_EQ(vm->synth[s]->lock_depth, 1);
    if (!returned_while_locked) {
        tur_vm_cv_lock(s, 1, vm);
        mixer.join();
        return;
    }
    mixer.join();
    EXPECT_EQ(last_block_time(), 1111u) << "the engine rendered while locked";
    EXPECT_EQ(tur_vm_cv_lock(s, 1, vm), 0);
    EXPECT_EQ(vm->synth[s]->lock_depth, 0);
}

TEST(CvBridge, PlayAndStopDoNotWaitWhereNobodyRenders) {
    // Offline instances and one-thread ones carry the transport change out
    // on the caller's thread at once; a one-thread online instance keeps the
    // mixer out meanwhile. Nothing mixes here: an instance that waited for
    // a render instead would still report the old status afterwards.
    OnlineRig on(
        "a = cv_new(0, CV_INIT_FLAG_ONE_THREAD)\nb = cv_new(0, CV_INIT_FLAG_OFFLINE)\n"
        "c = cv_new(0, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)\n"
        "cv_play(a) cv_play(b) cv_play(c)\nplaying = cv_get_status(a) + cv_get_status(b) + cv_get_status(c)\n"
        "cv_stop(a) cv_stop(b) cv_stop(c)\n"
        "stopped = cv_get_status(a) + cv_get_status(b) + cv_get_status(c)\n");
    ASSERT_TRUE(on.prog.run()) << on.prog.error();
    EXPECT_EQ(on.prog.get("playing").i, 3);
    EXPECT_EQ(on.prog.get("stopped").i, 0);
    EXPECT_EQ(on.prog.vm->synth[on.prog.get("a").i]->lock_depth, 0);
}

TEST(CvBridge, ScriptDrivesAnInstanceWhileTheAudioThreadRenders) {
    // A thread mixes as a device would while the script loads, plays,
    // locks, sends notes, rewinds and stops: nothing hangs (play and stop
    // wait for that thread), and the sanitizer builds see no race.
    OnlineRig on(with_song(R"(
s = cv_new()
loaded = cv_load(s, "$SONG")
cv_play(s, 0)
playing = cv_get_status(s)
$i = 0
while $i < 200 {
  cv_send_event(s, 1, 70, 128, 2)
  cv_lock(s)
  cv_unlock(s)
  cv_send_event(s, 1, NOTECMD_NOTE_OFF)
  $i + 1
}
cv_rewind(s, 4)
cv_volume(s, 100)
cv_stop(s)
stopped = cv_get_status(s)
cv_stop(s)
)"));
    std::atomic<bool> run{true};
    std::atomic<int> blocks{0};
    std::thread mixer([&] {
        std::vector<float> out(256 * 2);
        while (run.load()) {
            on.mix(out.data(), 256, stime_ticks());
            blocks++;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    bool ok = on.prog.run();
    run = false;
    mixer.join();
    ASSERT_TRUE(ok) << on.prog.error();
    EXPECT_EQ(on.prog.get("loaded").i, 0);
    EXPECT_EQ(on.prog.get("playing").i, 1);
    EXPECT_EQ(on.prog.get("stopped").i, 0);
    EXPECT_GT(blocks.load(), 0);
    // The mixer has stopped: the instance (and with it the stream) may go.
    tur_vm_cv_remove(on.prog.get("s").i, on.prog.vm);
    EXPECT_EQ(on.prog.vm->sound, nullptr);
}

TEST(CvBridge, HostCallbackCodes) {
    // What the engine's requests do to the sound slot of an online instance
    // and to the paused flag of an offline one; code 8 answers whether
    // nobody renders the engine.
    OnlineRig on("on = cv_new()\noff = cv_new(0, CV_INIT_FLAG_OFFLINE)\n");
    ASSERT_TRUE(on.prog.run());
    tur_vm_cv_slot* a = on.prog.vm->synth[on.prog.get("on").i];
    tur_vm_cv_slot* b = on.prog.vm->synth[on.prog.get("off").i];
    kestrel_sound_slot* ss = &on.s->slots[a->sound_slot];
    auto call = [](tur_vm_cv_slot* s, int code) { return tur_vm_cv_engine_callback(code, s, s->engine); };
    EXPECT_EQ(ss->stopped.load(), 0);
    EXPECT_EQ(call(a, CORVID_HOST_IS_STOPPED), 0);
    call(a, CORVID_HOST_PAUSE);
    EXPECT_EQ(ss->stopped.load(), 1);
    EXPECT_EQ(call(a, CORVID_HOST_IS_STOPPED), 1);
    call(a, CORVID_HOST_SYNC_RESUME);
    EXPECT_EQ(ss->sync.load(), 1);
    EXPECT_EQ(call(a, CORVID_HOST_IS_STOPPED), 0);  // waits for the synchronised start
    kestrel_sound_set_slot_sync(on.s, a->sound_slot, 0);
    call(a, CORVID_HOST_RESUME);
    EXPECT_EQ(ss->stopped.load(), 0);
    call(a, CORVID_HOST_INPUT_ON);
    EXPECT_EQ(on.s->in_requests, 1);
    call(a, CORVID_HOST_INPUT_OFF);
    EXPECT_EQ(on.s->in_requests, 0);

    EXPECT_EQ(call(b, CORVID_HOST_IS_STOPPED), 1);  // rendered only on request
    call(b, CORVID_HOST_PAUSE);
    EXPECT_EQ(b->paused, 1);
    call(b, CORVID_HOST_RESUME);
    EXPECT_EQ(b->paused, 0);
    for (int code : {CORVID_HOST_SYNC_RESUME, CORVID_HOST_SYNC_START, CORVID_HOST_INPUT_ON})
        EXPECT_EQ(call(b, code), 0);
    // A record being removed (no VM) answers nothing and touches nothing.
    tur_vm* vm = a->vm;
    a->vm = nullptr;
    call(a, CORVID_HOST_PAUSE);
    EXPECT_EQ(ss->stopped.load(), 0);
    a->vm = vm;
}

TEST(CvBridge, EditsOutsideTheLockAreRefused) {
    OnlineRig on(
        "a = cv_new()\nb = cv_new(0, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)\n"
        "c = cv_new(0, CV_INIT_FLAG_OFFLINE)\n");
    ASSERT_TRUE(on.prog.run());
    tur_vm* vm = on.prog.vm;
    tur_vm_cv_slot* a = vm->synth[on.prog.get("a").i];
    tur_vm_cv_slot* b = vm->synth[on.prog.get("b").i];
    tur_vm_cv_slot* c = vm->synth[on.prog.get("c").i];
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tur_vm_cv_edit_allowed(a, "tur_vm_cv_new_module"));
    EXPECT_FALSE(tur_vm_cv_edit_allowed(c, "tur_vm_cv_new_pat"));
    EXPECT_TRUE(tur_vm_cv_edit_allowed(b, "tur_vm_cv_new_module"));  // one thread: no lock needed
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("tur_vm_cv_new_module error: use it within { cv_lock() ... cv_unlock() } block only!\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("tur_vm_cv_new_pat error: use it"), std::string::npos) << out;
    for (tur_vm_cv_slot* s : {a, c}) {
        int32_t n = s == a ? on.prog.get("a").i : on.prog.get("c").i;
        tur_vm_cv_lock(n, 0, vm);
        EXPECT_TRUE(tur_vm_cv_edit_allowed(s, "x"));
        // Only the holder unlocks: another thread's unlock is refused and
        // the lock, and the edits it allows, stay the holder's.
        int32_t other = 0;
        std::thread([&] { other = tur_vm_cv_lock(n, 1, vm); }).join();
        EXPECT_EQ(other, -1);
        EXPECT_TRUE(tur_vm_cv_edit_allowed(s, "x"));
        EXPECT_EQ(tur_vm_cv_lock(n, 1, vm), 0);
        EXPECT_FALSE(tur_vm_cv_edit_allowed(s, "x"));
    }
}

TEST(CvBridge, NinthInstanceIsRefusedAndRemovalFreesTheSlots) {
    testing::internal::CaptureStdout();
    Prog p(
        "i = 0\nwhile i < 9 { last = cv_new(48000, CV_INIT_FLAG_OFFLINE) i + 1 }\n"
        "rm = cv_remove(3)\nagain = cv_new(0, CV_INIT_FLAG_OFFLINE)\nrm_bad = cv_remove(3 + 5)\n"
        "rm_free = cv_remove(-1)\n");
    ASSERT_TRUE(p.run()) << p.error();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.get("last").i, -1);
    EXPECT_NE(out.find("tur_vm_cv_new() error 1\n"), std::string::npos) << out;
    EXPECT_EQ(p.get("rm").i, 0);
    EXPECT_EQ(p.get("again").i, 3);
    EXPECT_EQ(p.get("rm_bad").i, -1);
    EXPECT_EQ(p.get("rm_free").i, -1);
    EXPECT_EQ(p.vm->synth[3]->sample_rate, 44100);  // rate 0: the device's
    EXPECT_EQ(p.vm->synth[0]->sample_rate, 48000);
    // The VM's end removes the other seven; the environment checks that
    // nothing stays allocated.
}

// Each script sets r; `want` is its value. Slot 0 is an offline instance.
TEST(CvBridge, BuiltinCases) {
    const struct {
        const char* name;
        const char* src;
        int32_t want;
    } cases[] = {
        {"offline rate", "r = cv_get_sample_rate(s)", 44100},
        {"bad slot rate", "r = cv_get_sample_rate(8)", -1},
        {"int16 all frames", "b = new(1024, 1, INT16) r = cv_render(s, b)", 2},
        {"float32 all frames", "b = new(1024, 1, FLOAT32) r = cv_render(s, b)", 2},
        {"no output", "r = cv_render(s, -1)", 0},
        {"bad slot render", "b = new(16, 1, INT16) r = cv_render(7, b)", 0},
        {"zero input channels",
         "b = new(16, 1, INT16) i = new(16, 1, INT16) r = cv_render(s, b, -1, 0, 0, i, 0)", 0},
        {"paused renders zeros",
         "cv_pause(s) b = new(64, 1, INT16) clean(b, 123) r = cv_render(s, b) + b[63]", 2},
        {"resumed", "cv_pause(s) cv_resume(s) r = cv_render(s, new(64, 1, INT16))", 2},
        {"load bad slot", "r = cv_load(9, \"$SONG\")", -1001},
        {"load missing", "r = cv_load(s, \"/nonexistent/x.crvd\")", -1},
        {"load one param", "r = cv_load(s)", -1},
        {"fload closed handle", "r = cv_fload(s, 0)", -1},
        {"fload open file",
         "f = fopen(\"$SONG\", \"rb\") r = cv_fload(s, f) + cv_get_length_lines(s) fclose(f)", 16},
        {"save and load back",
         "cv_set_name(s, \"kept\") r = cv_save(s, \"$SONG.copy\") t = cv_new(0, CV_INIT_FLAG_OFFLINE) "
         "r = r + cv_load(t, \"$SONG.copy\") n = cv_get_name(t) r = r + strcmp(n, \"kept\")",
         0},
        {"save bad slot", "r = cv_save(8, \"x\")", -1001},
        {"time map zero lines", "m = new(4, 1, INT32) r = cv_get_time_map(s, 0, 0, m, CV_TIME_MAP_SPEED)",
         -1},
        {"time map too small", "m = new(3, 1, INT32) r = cv_get_time_map(s, 0, 4, m, CV_TIME_MAP_SPEED)", -1},
        {"time map four args", "m = new(4, 1, INT32) r = cv_get_time_map(s, 0, 4, m)", -1},
        {"time map speed", "m = new(4, 1, INT32) cv_get_time_map(s, 0, 4, m, CV_TIME_MAP_SPEED) r = m[3]",
         125 | (6 << 16)},
        {"time map frames",
         "cv_load(s, \"$SONG\") m = new(4, 1, INT32) cv_get_time_map(s, 0, 4, m, CV_TIME_MAP_FRAMECNT) r = "
         "m[2]",
         2 * cv_song::kLineFrames},
        {"volume read", "r = cv_volume(s)", 80},
        {"volume set", "r = cv_volume(s, 256) * 1000 + cv_volume(s)", 80 * 1000 + 256},
        {"volume bad slot", "r = cv_volume(9)", -1},
        {"stop while stopped", "r = cv_stop(s) + cv_get_status(s)", 0},
        {"play and stop", "cv_play(s) a = cv_get_status(s) cv_stop(s) r = a * 10 + cv_get_status(s)", 10},
        {"rewind", "cv_load(s, \"$SONG\") cv_rewind(s, 5) r = cv_get_status(s) * 100 + 3", 3},
        {"rewind one param", "r = cv_rewind(s)", -1},
        {"autostop", "a = cv_get_autostop(s) cv_set_autostop(s, 7) r = a * 10 + cv_get_autostop(s)", 1},
        {"autostop one param", "r = cv_set_autostop(s)", -1},
        {"autostop bad slot", "r = cv_get_autostop(9)", 0},
        {"status bad slot", "r = cv_get_status(9)", -1},
        {"event t one param", "r = cv_set_event_t(s)", -1},
        {"event t", "r = cv_set_event_t(s, 1, 1234)", 0},
        {"send event two params", "r = cv_send_event(s, 0)", -1},
        {"send event", "r = cv_send_event(s, 0, 60, 128, 1)", 0},
        {"send event bad slot", "r = cv_send_event(9, 0, 60)", -1},
        {"bpm tpl", "r = cv_get_bpm(s) * 1000 + cv_get_tpl(s)", 125006},
        {"bpm bad slot", "r = cv_get_bpm(9) + cv_get_tpl(9)", 0},
        {"base version", "r = cv_get_base_version(s) == CV_VERSION", 1},
        {"length of a new song", "r = cv_get_length_lines(s) + cv_get_length_frames(9)", 0},
        {"name bad slot", "r = cv_get_name(9)", -1},
        {"set name one param", "r = cv_set_name(s)", -1},
        {"signal level channel 5", "r = cv_get_current_signal_level(s, 5)", 0},
        {"current line bad slot", "r = cv_get_current_line(9)", 0},
        {"lock bad slot", "r = cv_lock(9) + cv_unlock(9)", -2},
        {"lock and unlock", "r = cv_lock(s) + cv_unlock(s)", 0},
        {"pause bad slot", "r = cv_pause(9) + cv_resume(9) + cv_sync_resume(9)", -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prog p(with_song(std::string("s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\n") + c.src + "\n"));
        ASSERT_TRUE(p.run()) << p.error();
        EXPECT_EQ(p.get("r").i, c.want);
    }
}

TEST(CvBridge, RenderFrameCounts) {
    // Frames -1 fill the container; a smaller count renders that many; the
    // instance remembers the count, the latency and the output time.
    const struct {
        const char* src;
        int32_t frames;
    } cases[] = {
        {"b = new(1024, 1, INT16) cv_render(s, b)", 512},
        {"b = new(1024, 1, FLOAT32) cv_render(s, b, -1)", 512},
        {"b = new(1024, 1, INT16) cv_render(s, b, 100)", 100},
        {"b = new(1024, 1, INT16) cv_render(s, b, 5000)", 512},
        {"b = new(1024, 1, INT8) cv_render(s, b)", 256},
        {"b = new(1024, 1, FLOAT64) cv_render(s, b, -1, 64, 777)", 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        Prog p(std::string("s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\n") + c.src + "\n");
        ASSERT_TRUE(p.run()) << p.error();
        EXPECT_EQ(p.vm->synth[0]->last_frames, c.frames);
    }
    Prog p("s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\ncv_render(s, new(64, 1, INT16), -1, 64, 777)\n");
    ASSERT_TRUE(p.run());
    EXPECT_EQ(p.vm->synth[0]->last_latency, 64);
    EXPECT_EQ(p.vm->synth[0]->last_output_time, 777u);
}

TEST(CvBridge, CurrentLineOfTheLastOfflineBlock) {
    // 42 blocks of 1,024 frames stamped back to back: the last one is heard
    // from frame 43,008, line 8.13 of 5,292-frame lines.
    Prog p(with_song(R"(
s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
cv_load(s, "$SONG")
cv_play(s, 0)
blk = new(2048, 1, FLOAT32)
$i = 0
while $i < 43 { cv_render(s, blk, -1, 0, 1000 + $i * 1161) $i + 1 }
ln = cv_get_current_line(s)
ln2 = cv_get_current_line2(s)
lvl = cv_get_current_signal_level(s, 0)
lvl2 = cv_get_current_signal_level(s, 2)
)"));
    ASSERT_TRUE(p.run()) << p.error();
    // The history keeps a step every 1/64 s (4.2 units of 1/32 line here).
    EXPECT_NEAR(p.get("ln2").i, 43008 * 32 / cv_song::kLineFrames, 5);
    EXPECT_EQ(p.get("ln").i, p.get("ln2").i / 32);
    EXPECT_EQ(p.get("lvl2").i, p.get("ln2").i);
    EXPECT_GT(p.get("lvl").i, 0);  // A4 still sounds
}

TEST(CvBridge, TimeStampedEventsPlayAtTheirTime) {
    // A note stamped 0.5 s after the block's output time sounds from there,
    // not from the start of the block; the fixed stamp of cv_set_event_t
    // stays until it is switched off.
    Prog p(with_song(R"(
s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
cv_load(s, "$SONG")
t0 = 1000000
cv_set_event_t(s, 1, t0 + 25000)
cv_send_event(s, 0, 70, 128, 2)
buf = new(44100 * 2, 1, FLOAT32)
r = cv_render(s, buf, -1, 0, t0)
)"));
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.vm->synth[0]->event_time, 1025000u);
    tur_container* c = tur_vm_get_container(p.get("buf").i, p.vm);
    ASSERT_NE(c, nullptr);
    std::vector<float> x = left_of((const float*)c->data, 44100);
    EXPECT_LT(cv_song::tone(x, 0, 20000, cv_song::kHighHz), 1e-4);
    EXPECT_GT(cv_song::tone(x, 24000, 20000, cv_song::kHighHz), 0.02);
    size_t first = 0;
    while (first < x.size() && std::fabs(x[first]) < 1e-3f) first++;
    // Events apply at tick boundaries (882 frames).
    EXPECT_GE(first, 22050u);
    EXPECT_LT(first, 22050u + 900u);
}

TEST(CvBridge, RemovingThePlayingPatternEndsItsNotes) {
    // The song's pattern goes at line 4 while A4 sounds: the song goes on
    // (length 0, so it stays at line 0) and A4 is released at once.
    Prog p(with_song(R"(
s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
cv_load(s, "$SONG")
cv_play(s, 0)
a = new(22050 * 2, 1, FLOAT32)
cv_render(s, a)
cv_lock(s)
r = cv_remove_pattern(s, 0)
cv_unlock(s)
b = new(22050 * 2, 1, FLOAT32)
cv_render(s, b)
lines = cv_get_length_lines(s)
status = cv_get_status(s)
)"));
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("r").i, 0);
    EXPECT_EQ(p.get("lines").i, 0);
    EXPECT_EQ(p.get("status").i, 1);
    auto left = [&](const char* name) {
        tur_container* c = tur_vm_get_container(p.get(name).i, p.vm);
        return c ? left_of((const float*)c->data, 22050) : std::vector<float>();
    };
    std::vector<float> a = left("a"), b = left("b");
    double before = cv_song::tone(a, 11025, 11025, cv_song::kLowHz);
    EXPECT_GT(before, 0.02);
    EXPECT_LT(cv_song::tone(b, 4410, 17640, cv_song::kLowHz), before / 100);
}

TEST(CvBridge, RemovingThePlayingPatternWhileTheAudioThreadRenders) {
    // The same on an online instance that a second thread mixes: the script
    // waits for line 2, removes the pattern, and waits until the song is
    // back at its start. Afterwards nothing of A4 sounds any more.
    OnlineRig on(with_song(R"(
s = cv_new()
cv_load(s, "$SONG")
cv_play(s, 0)
$n = 0
while cv_get_current_line(s) < 2 && $n < 20000 { sleep(1) $n + 1 }
cv_lock(s)
r = cv_remove_pattern(s, 0)
cv_unlock(s)
$n = 0
while cv_get_current_line(s) > 0 && $n < 20000 { sleep(1) $n + 1 }
back = cv_get_current_line(s)
)"));
    std::atomic<bool> run{true};
    std::thread mixer([&] {
        std::vector<float> out(256 * 2);
        while (run.load()) {
            on.mix(out.data(), 256, stime_ticks());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    bool ok = on.prog.run();
    run = false;
    mixer.join();
    ASSERT_TRUE(ok) << on.prog.error();
    EXPECT_EQ(on.prog.get("r").i, 0);
    EXPECT_EQ(on.prog.get("back").i, 0);
    std::vector<float> tail(8820 * 2);
    for (int at = 0; at < 8820; at += 441) on.mix(&tail[(size_t)at * 2], 441, stime_ticks());
    std::vector<float> x = left_of(tail.data(), 8820);
    EXPECT_LT(cv_song::tone(x, 4410, 4410, cv_song::kLowHz), 1e-4);
}

TEST(CvBridge, OneThreadEditsKeepTheMixerOut) {
    // A one-thread online instance needs no cv_lock for its edits, but the
    // mixer renders it on its own thread: each edit keeps the mixer out
    // while it changes the net and the patterns.
    OnlineRig on(with_song(R"(
s = cv_new(0, CV_INIT_FLAG_ONE_THREAD)
cv_load(s, "$SONG")
cv_play(s, 0)
$i = 0
while $i < 300 {
  m = cv_new_module(s, "Generator")
  cv_connect_module(s, m, 0)
  q = cv_new_pattern(s, -1, $i % 8, 0, 2, 4)
  cv_set_pattern_event(s, q, 0, 0, 60, 129, m + 1)
  cv_set_pattern_xy(s, q, $i % 5, 0)
  cv_set_pattern_size(s, q, 4, 8)
  cv_pattern_mute(s, q, $i % 2)
  cv_set_pattern_name(s, q, "x")
  cv_remove_pattern(s, q)
  cv_disconnect_module(s, m, 0)
  cv_remove_module(s, m)
  $i + 1
}
modules = cv_get_number_of_modules(s)
)"));
    std::atomic<bool> run{true};
    std::atomic<int> blocks{0};
    std::thread mixer([&] {
        std::vector<float> out(256 * 2);
        while (run.load()) {
            on.mix(out.data(), 256, stime_ticks());
            blocks++;
        }
    });
    while (blocks.load() == 0) std::this_thread::yield();  // the mixer runs before the edits start
    bool ok = on.prog.run();
    run = false;
    mixer.join();
    ASSERT_TRUE(ok) << on.prog.error();
    EXPECT_EQ(on.prog.vm->synth[on.prog.get("s").i]->lock_depth, 0);
    // The mixer was never left locked out.
    std::vector<float> out(256 * 2, 9.0f);
    corvid_engine* e = on.prog.vm->synth[on.prog.get("s").i]->engine;
    on.mix(out.data(), 256, 4242);
    EXPECT_EQ(e->hist_time[e->hist_slot.load()], 4242u);
}

TEST(CvBridge, RemovingALockedInstanceReleasesTheLock) {
    // a is removed inside cv_lock ... (twice): b, on the same stream, goes on
    // sounding; an offline instance removed while locked goes quietly too.
    OnlineRig on(with_song(R"(
a = cv_new()
b = cv_new()
cv_load(b, "$SONG")
cv_pause(b)
cv_play(b, 0)
cv_resume(b)
c = cv_new(0, CV_INIT_FLAG_OFFLINE)
cv_lock(c)
cv_lock(a)
cv_lock(a)
ra = cv_remove(a)
rc = cv_remove(c)
again = cv_new()
)"));
    ASSERT_TRUE(on.prog.run()) << on.prog.error();
    EXPECT_EQ(on.prog.get("ra").i, 0);
    EXPECT_EQ(on.prog.get("rc").i, 0);
    EXPECT_GE(on.prog.get("again").i, 0);
    // Mixed on another thread, as the device would: the script's thread
    // could take a lock it holds itself.
    std::vector<float> out(4410 * 2);
    std::thread mixer([&] {
        for (int at = 0; at < 4410; at += 441) on.mix(&out[(size_t)at * 2], 441, stime_ticks());
    });
    mixer.join();
    std::vector<float> x = left_of(out.data(), 4410);
    EXPECT_GT(cv_song::tone(x, 0, 4410, cv_song::kLowHz), 0.02);
}

TEST(CvBridge, HostileArgumentsAreHarmless) {
    // Edge values for the instance, transport, render, time map, event and
    // pattern built-ins: each script runs to its end (the sanitizer builds
    // see no fault) and sets r to what it checks.
    const struct {
        const char* name;
        const char* src;
        int32_t want;
    } cases[] = {
        {"latency at the int limits",
         "cv_play(s, 0) b = new(512, 1, INT16) r = cv_render(s, b, -1, 2147483647) + cv_render(s, b, -1, "
         "-2147483648)",
         2},
        {"play from either end",
         "cv_play(s, -2147483648) cv_render(s, new(4096, 1, FLOAT32)) cv_play(s, 2147483647) "
         "cv_render(s, new(4096, 1, FLOAT32)) cv_rewind(s, -2147483648) r = cv_get_status(s)",
         1},
        {"time map at either end",
         "m = new(4, 1, INT32) r = cv_get_time_map(s, 2147483647, 4, m, 1) + cv_get_time_map(s, -2147483648, "
         "4, m, 0)",
         0},
        {"volume at the int limit",
         "cv_volume(s, 2147483647) cv_play(s, 0) r = cv_render(s, new(8192, 1, INT16))", 1},
        {"event fields at their widths",
         "cv_send_event(s, 255, 255, 255, 65535, 65535, 65535) cv_send_event(s, 31, NOTECMD_PLAY, 0, 0, 0, "
         "65535) "
         "cv_send_event(s, 0, NOTECMD_SET_NEG_POSITION, 0, 0, 0, 65535) cv_send_event(s, 0, "
         "NOTECMD_CLEAN_MODULE, 0, 65535) "
         "cv_set_event_t(s, 1, -1) cv_send_event(s, 1, 60, 129, 1) r = cv_render(s, new(8192, 1, INT16)) > 0",
         1},
        {"patterns at the timeline's corners",
         "cv_lock(s) p = cv_new_pattern(s, -1, -2147483648, -2147483648, 1, 1) q = cv_new_pattern(s, p, "
         "2147483647, 2147483647) "
         "cv_set_pattern_xy(s, 0, 2147483647, -2147483648) cv_unlock(s) cv_play(s, 2147483640) "
         "cv_render(s, new(44100, 1, INT16)) r = cv_get_length_lines(s) == 2147483647",
         1},
        {"sizes at the int limits",
         "cv_lock(s) p = cv_new_pattern(s, -1, 0, 0, 1, 1) cv_set_pattern_size(s, p, 2147483647, -1) "
         "cv_set_pattern_size(s, p, -5, 2147483647) r = cv_get_pattern_tracks(s, p) * 10 + "
         "cv_get_pattern_lines(s, p) "
         "cv_unlock(s)",
         11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prog p(with_song(std::string("s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\ncv_load(s, \"$SONG\")\n") +
                         c.src + "\n"));
        ASSERT_TRUE(p.run()) << p.error();
        EXPECT_EQ(p.get("r").i, c.want);
    }
    // Instances at sample rates far from any device's: they render quietly
    // or not at all, without a fault.
    for (const char* rate : {"1", "7", "3000000"}) {
        SCOPED_TRACE(rate);
        Prog p(std::string("s = cv_new(") + rate +
               ", CV_INIT_FLAG_OFFLINE)\ncv_lock(s)\n"
               "g = cv_new_module(s, \"Generator\")\ncv_connect_module(s, g, 0)\np = cv_new_pattern(s, -1, "
               "0, 0, 1, 4)\n"
               "cv_unlock(s)\ncv_set_pattern_event(s, p, 0, 0, 60, 129, g + 1)\ncv_play(s, 0)\n"
               "r = cv_render(s, new(2048, 1, FLOAT32)) >= 0\n");
        ASSERT_TRUE(p.run()) << p.error();
        EXPECT_EQ(p.get("r").i, 1);
    }
}

}  // namespace
