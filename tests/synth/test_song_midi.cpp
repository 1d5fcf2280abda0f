// The song's MIDI: clock and transport messages driving the song, live
// notes on live tracks, controller bindings, and, through a JACK server the
// test starts itself (dummy backend, its own server name), live notes from
// a MIDI port reaching their module and module MIDI out reaching
// jack_midi_dump with its bytes and time stamps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/sprofile.h"
#include "base/stime.h"
#include "platform/midi/midi.h"
#include "tests/common/child_process.h"
#include "tests/common/test_util.h"
#include "tests/synth/song_test.h"

using namespace song_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

corvid_engine* midi_engine(int rate = 44100) {
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE, rate, nullptr, nullptr, nullptr, nullptr, e);
    return e;
}

TEST(SongMidi, TwentyFourClocksAreFourLines) {
    for (int bpm : {60, 125, 300}) {
        clear_logs();
        corvid_engine* e = midi_engine();
        ASSERT_NE(e->midi_in, nullptr);
        e->bpm = (uint16_t)bpm;
        e->song_flags |= CORVID_SONG_FLAG_SYNC_CLOCK;
        corvid_new_pattern(64, 1, 0, 0, 1, e);
        corvid_play(0, 1, -1, e);
        ASSERT_EQ(e->line, 0);
        uint8_t clocks[24];
        memset(clocks, 0xF8, sizeof(clocks));
        corvid_midi_in_bytes(4, clocks, 24, 0, 0, e);
        EXPECT_EQ(e->midi_clock_run, 1);
        render(e, 2048);
        EXPECT_EQ(e->line, 4) << bpm;
        EXPECT_EQ(e->tick, 0);
        // Without clocks the song waits, whatever time passes.
        render(e, 44100);
        EXPECT_EQ(e->line, 4) << bpm;
        corvid_midi_in_bytes(4, clocks, 6, 0, 0, e);
        render(e, 100);
        EXPECT_EQ(e->line, 5);
        free_engine(e);
    }
}

TEST(SongMidi, ClockIgnoredWithoutItsSongFlag) {
    corvid_engine* e = midi_engine();
    corvid_new_pattern(64, 1, 0, 0, 1, e);
    corvid_play(0, 1, -1, e);
    uint8_t clocks[24];
    memset(clocks, 0xF8, sizeof(clocks));
    corvid_midi_in_bytes(4, clocks, 24, 0, 0, e);
    EXPECT_EQ(e->midi_clock_run, 0);
    render(e, 5292 * 2);
    EXPECT_EQ(e->line, 2);  // the song's own tempo
    free_engine(e);
}

TEST(SongMidi, StartContinueStopAndSongPosition) {
    corvid_engine* e = midi_engine();
    e->song_flags |= CORVID_SONG_FLAG_SYNC_SPP;
    corvid_new_pattern(64, 1, 0, 0, 1, e);
    e->line = 9;
    uint8_t start = 0xFA, stop = 0xFC;
    corvid_midi_in_bytes(4, &start, 1, stime_ticks(), 0, e);
    render(e, 10);
    EXPECT_EQ(e->playing, 1);
    EXPECT_EQ(e->line, 0);
    corvid_midi_in_bytes(4, &stop, 1, stime_ticks(), 0, e);
    render(e, 10);
    EXPECT_EQ(e->playing, 0);
    // Song position 8 (sixteenths) at speed 6 is line 8.
    uint8_t spp[3] = {0xF2, 8, 0};
    corvid_midi_in_bytes(4, spp, 3, stime_ticks(), 0, e);
    render(e, 10);
    EXPECT_EQ(e->line, 8);
    free_engine(e);
}

TEST(SongMidi, SyncPortAndSysexTempo) {
    struct Case {
        int setting;
        int followed;  // port whose Start is followed, -1 all, 256 none
    };
    for (Case c : {Case{3, 0}, Case{2, 4}, Case{0, 256}, Case{-1, -1}}) {
        sprofile_init(nullptr);
        sprofile_set_int_value("midi_sync", c.setting, nullptr);
        corvid_engine* e = midi_engine();
        sprofile_close(nullptr);
        EXPECT_EQ(e->midi_in->sync_port, c.followed == -1 ? -1 : c.followed) << c.setting;
        corvid_new_pattern(16, 1, 0, 0, 1, e);
        for (int port = 0; port < 5; port++) {
            uint8_t start = 0xFA;
            corvid_midi_in_bytes(port, &start, 1, stime_ticks(), 0, e);
            render(e, 10);
            bool follows = c.followed == -1 || c.followed == port;
            EXPECT_EQ(e->playing, follows ? 1 : 0) << c.setting << " port " << port;
            corvid_stop(e);
        }
        free_engine(e);
    }
    // The sync message: 0x6E 0x6D, a command, and a float in five 7-bit
    // bytes. Command 0 with 140.0 and the tempo flag sets 140 BPM.
    corvid_engine* e = midi_engine();
    e->song_flags |= CORVID_SONG_FLAG_SYSEX_TEMPO;
    float f = 140.0f;
    uint32_t b;
    memcpy(&b, &f, 4);
    uint8_t msg[10] = {0xF0,
                       0x6E,
                       0x6D,
                       0,
                       (uint8_t)(b >> 28),
                       (uint8_t)((b >> 21) & 0x7F),
                       (uint8_t)((b >> 14) & 0x7F),
                       (uint8_t)((b >> 7) & 0x7F),
                       (uint8_t)(b & 0x7F),
                       0xF7};
    corvid_midi_in_bytes(4, msg, 10, stime_ticks(), 0, e);
    render(e, 10);
    EXPECT_EQ(e->bpm, 140);
    free_engine(e);
}

TEST(SongMidi, LiveNotesTakeFreeTracks) {
    clear_logs();
    corvid_engine* e = midi_engine();
    int rec = add_recorder(e);
    e->last_generator = rec;
    corvid_live_note n{};
    n.note = 60;
    n.velocity = 100;
    n.flags = CORVID_LIVE_NOTE_ON | CORVID_LIVE_SRC_MIDI;
    corvid_live_event(0, &n, rec, e);
    EXPECT_EQ(e->live_state.notes, 1u);
    // The same note again: the first track is released, the next one plays.
    corvid_live_event(0, &n, rec, e);
    EXPECT_EQ(e->live_state.notes, 2u);
    // In the recorder's queue: the first note, its note-off, the second
    // note on another track.
    std::vector<psynth_event> ons, offs;
    psynth_module* m = psynth_get_module((uint32_t)rec, e->net);
    for (uint32_t i = 0; i < m->events_num; i++) {
        const psynth_event& ev = e->net->events[m->events[i]];
        if (ev.command == PSYNTH_CMD_NOTE_ON) ons.push_back(ev);
        if (ev.command == PSYNTH_CMD_NOTE_OFF) offs.push_back(ev);
    }
    ASSERT_EQ(ons.size(), 2u);
    ASSERT_EQ(offs.size(), 1u);
    EXPECT_EQ(offs[0].id, ons[0].id);
    EXPECT_NE(ons[1].id, ons[0].id);
    int notes = 2;
    for (int k = 1; notes < 40; k++, notes++) {
        n.note = 60 + k;
        corvid_live_event(0, &n, rec, e);
    }
    EXPECT_EQ(e->live_state.notes, 0xFFFFFFFFu);  // 32 tracks sound
    EXPECT_EQ(e->live_notes->slots_used, 39);     // the extra notes still hold slots
    // A release finds its slot and frees its track.
    n.note = 61;
    n.flags = CORVID_LIVE_SRC_MIDI;
    corvid_live_event(0, &n, rec, e);
    EXPECT_NE(e->live_state.notes, 0xFFFFFFFFu);
    // A module that neither is the keyboard's nor listens always is ignored.
    int other = add_recorder(e);
    n.flags = CORVID_LIVE_NOTE_ON | CORVID_LIVE_SRC_MIDI;
    uint32_t before = e->live_state.notes;
    corvid_live_event(0, &n, other, e);
    EXPECT_EQ(e->live_state.notes, before);
    free_engine(e);
}

TEST(SongMidi, LiveNotesHonourTheModulesMidiInSwitches) {
    // The keyboard's module takes a live note unless its MIDI-in is off or
    // it listens to another channel; "always" does not override "off".
    const uint32_t ch5 = PSYNTH_MIDI_IN_ONE_CHANNEL | (5u << PSYNTH_MIDI_IN_CHANNEL_SHIFT);
    struct Case {
        uint32_t flags;
        uint32_t channel;
        bool plays;
    } cases[] = {
        {0, 5, true},
        {PSYNTH_MIDI_IN_OFF, 0, false},
        {PSYNTH_MIDI_IN_ALWAYS | PSYNTH_MIDI_IN_OFF, 0, false},
        {ch5, 5, true},
        {ch5, 4, false},
        {ch5 | PSYNTH_MIDI_IN_ALWAYS, 15, false},
    };
    for (const Case& c : cases) {
        corvid_engine* e = midi_engine();
        int rec = add_recorder(e);
        e->last_generator = rec;
        e->net->mods[rec].midi_in_flags = c.flags;
        corvid_live_note n{};
        n.note = 60;
        n.velocity = 100;
        n.flags = CORVID_LIVE_NOTE_ON | CORVID_LIVE_SRC_MIDI | c.channel << 10;
        corvid_live_event(0, &n, rec, e);
        EXPECT_EQ(e->live_state.notes != 0, c.plays) << "flags " << c.flags << " channel " << c.channel;
        free_engine(e);
    }
}

TEST(ModuleMidiIn, ControllerBindingsAndToggle) {
    psynth_net* net = synth_test::new_net(0);
    int m = psynth_add_module(-1, synth_test::probe_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    // A scaled controller to bind: the probe's "Gain" is real-valued, so
    // give it a scaled one of its own.
    int32_t knob = 0;
    int k = psynth_register_ctl((uint32_t)m, "Knob", "", 0, 32768, 0, 0, &knob, -1, 0, net);
    ASSERT_EQ(psynth_set_ctl_midi_in((uint32_t)m, (uint32_t)k, 3, 7 | 0u << 16 | 200u << 24, net), 0);
    EXPECT_TRUE(net->mods[m].visual_state & PSYNTH_VS_MIDI_IN_BOUND);
    auto send_cc = [&](int value) {
        psynth_midi_in_msg msg{};
        msg.type = PSYNTH_MIDI_CTL;
        msg.param = 7;
        msg.value = (uint16_t)value;
        psynth_render_setup(100, 0, nullptr, 0, 0, net);
        psynth_handle_midi_in(&msg, 0, net);
        psynth_render_all(net);
        psynth_clear_event_queues(net);
    };
    send_cc(127);
    auto sets = synth_test::log_of((uint32_t)m, net, PSYNTH_CMD_SET_CTL);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].value, 0x8000);
    EXPECT_EQ(knob, 32768);
    send_cc(64);
    sets = synth_test::log_of((uint32_t)m, net, PSYNTH_CMD_SET_CTL);
    EXPECT_EQ(sets.back().value, 16513);
    // Another channel does not match.
    psynth_midi_in_msg other{};
    other.type = PSYNTH_MIDI_CTL;
    other.param = 7;
    other.value = 1;
    other.channel = 3;
    psynth_handle_midi_in(&other, 0, net);
    EXPECT_EQ(net->events_num, 0);

    // Toggle: a controller at its minimum goes to the maximum, then back;
    // a low value does nothing.
    knob = 0;
    psynth_set_ctl_midi_in((uint32_t)m, (uint32_t)k, 3 | 5u << 16, 7 | 0u << 16 | 200u << 24, net);
    send_cc(127);
    EXPECT_EQ(knob, 32768);
    send_cc(127);
    EXPECT_EQ(knob, 0);
    send_cc(10);
    EXPECT_EQ(knob, 0);
    // Unbinding clears the mark.
    psynth_set_ctl_midi_in((uint32_t)m, (uint32_t)k, 0, 0xFF000000u, net);
    EXPECT_FALSE(net->mods[m].visual_state & PSYNTH_VS_MIDI_IN_BOUND);
    send_cc(127);
    EXPECT_EQ(knob, 0);
    psynth_close(net);
}

TEST(ModuleMidiIn, AlwaysList) {
    psynth_net* net = synth_test::new_net(0);
    for (int i = 0; i < 5; i++)
        psynth_add_module(-1, synth_test::probe_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    net->mods[3].midi_in_flags = PSYNTH_MIDI_IN_ALWAYS;
    net->mods[5].midi_in_flags = PSYNTH_MIDI_IN_ALWAYS;
    psynth_update_flagged_list(3, net);
    psynth_update_flagged_list(5, net);
    ASSERT_NE(net->midi_in_mods, nullptr);
    EXPECT_EQ(net->midi_in_mods[0], 3);
    EXPECT_EQ(net->midi_in_mods[1], 5);
    EXPECT_EQ(net->midi_in_mods[2], 0);
    EXPECT_EQ(net->midi_in_mods_num, 2u);
    net->mods[3].midi_in_flags = 0;
    psynth_update_flagged_list(3, net);
    EXPECT_EQ(net->midi_in_mods[0], 0);
    EXPECT_EQ(net->midi_in_mods[1], 5);
    EXPECT_EQ(net->midi_in_mods_num, 2u);
    psynth_remove_module(5, net);  // removal takes it off the list
    EXPECT_EQ(net->midi_in_mods_num, 0u);
    psynth_close(net);
}

// --- JACK ---------------------------------------------------------------

using ktest::child;
using ktest::has_port;
using ktest::have_program;
using ktest::run;
using ktest::wait_for;

std::string file_text(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const bool g_own_shm = ktest::own_shm(__FILE__);

struct SongJack : ::testing::Test {
    std::unique_ptr<child> jackd;
    corvid_engine* e = nullptr;
    void SetUp() override {
        if (!have_program("jackd") || !have_program("jack_lsp") || !have_program("jack_midi_dump"))
            GTEST_SKIP() << "no jackd";
        jackd = ktest::start_jackd("ksong_");
        if (!jackd) GTEST_SKIP() << "jackd did not start";
        sprofile_init(nullptr);
        sprofile_set_str_value("mididriver", "jack", nullptr);
        clear_logs();
        e = midi_engine();
        ASSERT_NE(e->net->midi_client, nullptr) << "server's log:\n" << ktest::jackd_log_text();
    }
    void TearDown() override {
        if (e) free_engine(e);
        if (jackd) sprofile_close(nullptr);
    }
    // Renders in 10 ms calls stamped on a real-time line that starts 300 ms
    // ahead, for `ms` milliseconds. Paced, the calls keep to a fixed
    // schedule (no drift when one is late), and the lead lets a loaded
    // machine fall behind without stamping anything in the past. Unpaced,
    // every call is made at once: all stamps lie 0.3 to 0.3 + ms / 1000 s
    // ahead, where the MIDI output places each at its own frame however
    // late this thread runs.
    void render_real_time(int ms, uint32_t* start = nullptr, bool paced = true) {
        std::vector<int16_t> buf(441 * 2);
        uint32_t t0 = stime_ticks() + STIME_TICKS_PER_SECOND * 3 / 10;
        if (start) *start = t0;
        auto due = std::chrono::steady_clock::now();
        for (int i = 0; i < ms / 10; i++) {
            corvid_render_request rq{};
            rq.out_type = 1;
            rq.out_buffer = buf.data();
            rq.out_channels = 2;
            rq.frames = 441;
            rq.out_time = t0 + (uint32_t)i * 500;
            corvid_render(&rq, e);
            due += std::chrono::milliseconds(10);
            if (paced) std::this_thread::sleep_until(due);
        }
    }
};

TEST_F(SongJack, LiveNotesFromAMidiPort) {
    int rec = add_recorder(e);
    e->last_generator = rec;
    ASSERT_GE(e->midi_in->ports[4], 0);
    ASSERT_TRUE(wait_for([] { return has_port("Corvid:Corvid"); })) << run(ktest::kJackLimit + "jack_lsp");
    // The sequencer plays its note every 100 ms: one lost in a missed cycle comes again.
    child seq({"jack_midiseq", "ksongseq", "4800", "0", "64", "2000"});
    ASSERT_TRUE(ktest::jack_connect_ports("ksongseq:out", "Corvid:Corvid"));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ktest::kJackWaitMs);
    while (only(g_logs[rec], PSYNTH_CMD_NOTE_OFF).empty() && std::chrono::steady_clock::now() < until)
        render_real_time(50);
    auto ons = only(g_logs[rec], PSYNTH_CMD_NOTE_ON);
    ASSERT_FALSE(ons.empty());
    EXPECT_EQ(ons[0].ctl, 64);                      // the MIDI note reaches the module as note 64
    EXPECT_EQ((uint32_t)ons[0].id >> 16, 0xFFFFu);  // on a live track
    EXPECT_FALSE(only(g_logs[rec], PSYNTH_CMD_NOTE_OFF).empty());
}

TEST_F(SongJack, ModuleMidiOutReachesMidiDump) {
    std::string dump_out = ktest::sandbox_path("song_dump.txt");
    child dump({"jack_midi_dump", "-a", "ksongdump"}, dump_out);
    ASSERT_TRUE(wait_for([] { return has_port("ksongdump:input"); }));
    ASSERT_TRUE(ktest::wait_active("ksongdump:input", true));
    int rec = add_recorder(e);
    psynth_set_module_name((uint32_t)rec, "Rec", e->net);
    // Bank 130 and program 7, stored before the port exists, go out when
    // it opens: bank select MSB 1, LSB 2, program change 7.
    psynth_set_midi_out_program((uint32_t)rec, 130, 7, e->net);
    ASSERT_EQ(psynth_open_midi_out((uint32_t)rec, "ksongdump:input", 0x23, e->net), 0);
    ASSERT_GE(e->net->mods[rec].midi_out_port, 0);
    EXPECT_TRUE(wait_for([&] { return has_port("Corvid:" + std::to_string(rec) + " Rec MIDI OUT"); }))
        << run(ktest::kJackLimit + "jack_lsp");
    ASSERT_TRUE(wait_for([] {
        return run(ktest::kJackLimit + "jack_lsp -c ksongdump:input 2>/dev/null").find("\n   ") !=
               std::string::npos;
    }));
    int p = corvid_new_pattern(8, 2, 0, 0, 1, e);
    set_cell(e, p, 0, 0, cell(61, 0, rec + 1));    // 93 3c 7f
    set_cell(e, p, 1, 0, cell(62, 101, rec + 1));  // off, 93 3d 64
    // CC 3 in 14 bits: b3 03 40, b3 23 00 (two events: one message each)
    set_cell(e, p, 2, 1, cell(0, 0, rec + 1, 0, 0x4000, 131));
    set_cell(e, p, 3, 1, cell(0, 0, rec + 1, 0, 0x8000, 201));  // CC 73: b3 49 7f
    set_cell(e, p, 4, 0, cell(NOTECMD_NOTE_OFF, 0, 0));         // 83 3d 7f
    set_cell(e, p, 5, 0, cell(71, 0, rec + 1));                 // 93 46 7f, then all off
    auto text = [&] { return file_text(dump_out); };
    // Bytes in the order given from `from` on, at frames that never go back:
    // "" when so, else what went wrong.
    auto in_order = [&](size_t from, std::initializer_list<const char*> bytes) -> std::string {
        std::string t = text();
        size_t at = from;
        long last_frame = -1;
        for (const char* b : bytes) {
            size_t found = t.find(b, at);
            if (found == std::string::npos) return std::string(b) + " missing or out of order\n" + t;
            size_t line_start = t.rfind('\n', found);
            line_start = line_start == std::string::npos ? 0 : line_start + 1;
            long frame = strtol(t.c_str() + line_start, nullptr, 10);
            if (frame < last_frame) return std::string(b) + " at an earlier frame\n" + t;
            last_frame = frame;
            at = found + strlen(b);
        }
        return "";
    };
    // A cycle the server missed loses them: they are sent again (as a
    // change of program with the port open sends them) until they arrive.
    auto program_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ktest::kJackWaitMs);
    size_t program_from = 0;
    for (int attempt = 0;; attempt++) {
        int missed = ktest::jack_missed_cycles();
        if (wait_for([&] { return text().find("c3 07", program_from) != std::string::npos; }, 1000)) break;
        if (std::chrono::steady_clock::now() > program_until) {
            ADD_FAILURE() << "bank and program never arrived\n" << text();
            break;
        }
        printf("attempt %d: no program change, server's missed cycles %d: sending again\n", attempt + 1,
               ktest::jack_missed_cycles() - missed);
        program_from = text().size();
        psynth_set_midi_out_program((uint32_t)rec, 130, 7, e->net);
    }
    EXPECT_EQ(in_order(program_from, {"b3 00 01", "b3 20 02", "c3 07"}), "");
    // The song plays until every line's bytes arrive in the order of the
    // lines, at frames that never go back. The frame distances follow the
    // server's cycles, which run late on a loaded machine, so they are not
    // checked here; placement by stamp is checked in the platform's tests.
    // A loaded machine can also make a client miss a cycle, whose MIDI is
    // then lost: the song is played again until one play arrives whole. A
    // wrong or misplaced byte never does, and ends in the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ktest::kJackWaitMs * 2);
    for (int attempt = 0;; attempt++) {
        size_t from = text().size();
        int missed = ktest::jack_missed_cycles();
        // Nobody else renders the engine: play (and, from the second
        // attempt on, the stop before it) is carried out at once by a
        // one-frame render stamped now, before the stamps ahead below.
        corvid_play(0, 1, -1, e);
        uint32_t t0 = 0;
        render_real_time(700, &t0, false);
        // What removal sends for the notes still sounding (removal itself
        // closes the port at once, and the platform drops what the port has
        // not written yet, so the call is made here with the port open), at
        // the end of the rendered time line.
        psynth_midi_out_all_notes_off((uint32_t)rec, t0 + STIME_TICKS_PER_SECOND * 7 / 10, e->net);
        wait_for([&] { return text().find("83 46 7f", from) != std::string::npos; }, 10000);
        std::string fault = in_order(from, {"93 3c 7f", "83 3c 7f", "93 3d 64", "b3 03 40", "b3 23 00",
                                            "b3 49 7f", "83 3d 7f", "93 46 7f", "83 46 7f"});
        if (fault.empty()) break;
        int now_missed = ktest::jack_missed_cycles();
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "attempt " << attempt + 1 << ", server's missed cycles " << now_missed - missed
                          << ": " << fault;
            break;
        }
        printf("attempt %d lost bytes in %d missed cycles: playing again\n", attempt + 1,
               now_missed - missed);
    }
}

}  // namespace
