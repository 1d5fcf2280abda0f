// Shortcuts and the Audio page against a JACK server the test starts (dummy
// backend): a note from a JACK MIDI sequencer reaches the window manager as a
// key event that finds its bound action, and JACK shows up as a driver with
// its playback ports, to which the sender's output connects.
#include <chrono>
#include <memory>
#include <string>

#include "base/smem.h"
#include "platform/sound/sound.h"
#include "platform/sound/sound_unit.h"
#include "tests/common/child_process.h"
#include "tests/common/test_util.h"
#include "tests/wm/wm_test_env.h"

namespace {

// The sound core's lists and MIDI input as the engine main installs them.
void midi_packets(void*, const kestrel_midi_packet* packets, int count) {
    for (int i = 0; i < count; i++) shortcuts_midi_keys_feed(packets[i].data, packets[i].size);
}
int token;
int midi_in(int on) {
    if (!on) return audiobus_remove_midi_in_callback(midi_packets, &token) ? 0 : -1;
    return audiobus_add_midi_in_callback(midi_packets, &token) == 0 ? 0 : -1;
}
const prefs_platform g_platform = {nullptr, kestrel_sound_get_default_driver, kestrel_sound_get_drivers,
                                   kestrel_sound_get_devices, midi_in};

const bool g_own_shm = ktest::own_shm(__FILE__);
std::unique_ptr<ktest::child> g_jackd;

class JackEnv : public ::testing::Environment {
public:
    void SetUp() override { g_jackd = ktest::start_jackd("kprefs_"); }
    void TearDown() override { g_jackd.reset(); }
};
const ::testing::Environment* g_env = ktest::add_environment(__FILE__, new JackEnv);

class PrefsJack : public wmtest::Env {
protected:
    wm_window* root = nullptr;
    void SetUp() override {
        if (!g_jackd) GTEST_SKIP() << "no jackd";
        Env::SetUp();
        ASSERT_EQ(audiobus_init(nullptr), 0);
        prefs_set_platform(&g_platform);
        opt("maxfps", 0);  // every loop step is a frame
        ASSERT_EQ(start(320, 240), 0);
        root = wm_window_new("root", 0, 0, 320, 240, 0, nullptr, wm_null_handler, wm);
        wm_window_show(root);
        wm_regions_recalc(wm);
        wm_set_focus(root, wm);
    }
    void TearDown() override {
        if (!g_jackd) return;
        Env::TearDown();
        prefs_set_platform(nullptr);
        audiobus_deinit();
    }
    void step() {
        wm_event e;
        do wm_dispatch_next_event(&e, wm);
        while (wm->queue.events_count > 0);
        wmtest::advance_ms(5);
        wm_loop_step(wm);
        usleep(2000);
    }
};

TEST_F(PrefsJack, MidiNoteFiresItsShortcut) {
    wm_shortcuts* s = wm->shortcuts;
    shortcuts_add_section(s, "main", wm);
    int play = shortcuts_add_action(s, 0, "Play", "play", "Transport", wm);
    int stop_ = shortcuts_add_action(s, 0, "Stop", "stop", "Transport", wm);
    shortcuts_bind(s, 0, KEY_MIDI_NOTE, 0, 60, 0, play, 0, SHORTCUT_BIND_REPLACE, wm);
    shortcuts_bind(s, 0, KEY_MIDI_NOTE, 0, 61, 0, stop_, 0, SHORTCUT_BIND_REPLACE, wm);
    static int fired[2];
    fired[0] = fired[1] = 0;
    wmtest::g_hook = [](wm_event* ev, window_manager* w) {
        if (ev->type != WM_EVT_BUTTONDOWN || ev->key < KEY_MIDI_NOTE || ev->key > KEY_MIDI_PROG) return 0;
        uint32_t par1 = (uint32_t)(uint16_t)ev->x | ((uint32_t)(uint16_t)ev->y << 16);
        int a = shortcuts_find(nullptr, 0, ev->key, ev->flags, par1, 0, w);
        if (a >= 0 && a < 2) fired[a]++;
        return 1;
    };
    ASSERT_EQ(shortcuts_midi_keys_attach(wm), 0);
    std::string prog = program_invocation_short_name;
    // The sequencer plays its note every 100 ms: one lost in a cycle that a
    // starved server missed comes again.
    ktest::child seq({"jack_midiseq", "kprefsseq", "4800", "0", "60", "1000"});
    ASSERT_TRUE(ktest::jack_connect_ports("kprefsseq:out", prog + ":MIDI Input"))
        << ktest::run(ktest::kJackLimit + "jack_lsp -c 2>/dev/null");
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ktest::kJackWaitMs);
    while (fired[0] < 2 && std::chrono::steady_clock::now() < until) step();
    EXPECT_GE(fired[0], 2) << "note 60 on the first channel fires Play";
    EXPECT_EQ(fired[1], 0);
    EXPECT_EQ(shortcuts_midi_bound(nullptr, 60, 0, wm), 1);
    shortcuts_midi_keys_detach(wm);
    // What the timer queued before the detach is still delivered; nothing
    // may come after it.
    wm_event e;
    while (wm->queue.events_count > 0) wm_dispatch_next_event(&e, wm);
    int before = fired[0];
    for (int i = 0; i < 100; i++) step();
    EXPECT_EQ(fired[0], before) << "detached: no more key events";
}

TEST_F(PrefsJack, JackDriverAndPorts) {
    char** ids = nullptr;
    char** infos = nullptr;
    int n = kestrel_sound_get_drivers(&ids, &infos);
    bool jack = false;
    for (int i = 0; i < n; i++) {
        jack |= strcmp(ids[i], "jack") == 0;
        smem_free(ids[i]);
        smem_free(infos[i]);
    }
    smem_free(ids);
    smem_free(infos);
    EXPECT_TRUE(jack);
    n = kestrel_sound_get_devices("jack", 0, &ids, &infos);
    ASSERT_GE(n, 2);
    EXPECT_STREQ(ids[0], "system:playback_1");
    EXPECT_STREQ(infos[0], "JACK: system:playback_1");
    for (int i = 0; i < n; i++) {
        smem_free(ids[i]);
        smem_free(infos[i]);
    }
    smem_free(ids);
    smem_free(infos);
    EXPECT_EQ(kestrel_sound_get_devices("jack", 1, &ids, &infos), 0);
    std::string prog = program_invocation_short_name;
    ASSERT_EQ(interapp_host_connect_output("system:playback_1"), 0);
    std::string links = ktest::run(ktest::kJackLimit + "jack_lsp -c 2>/dev/null");
    EXPECT_NE(links.find(prog + ":Output\n   system:playback_1"), std::string::npos) << links;
    EXPECT_NE(links.find(prog + ":Output 2\n   system:playback_2"), std::string::npos) << links;
    EXPECT_EQ(interapp_host_connect_output("system:no_such_port"), -1);
}

}  // namespace
