// The song render: frame-exact line timing across rates, tempos and speeds,
// what cells and effects send to modules, user events, and the transport.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/sring.h"
#include "base/stime.h"
#include "tests/common/test_util.h"
#include "tests/synth/song_test.h"

using namespace song_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

int64_t fpt_of(int rate, int bpm) {
    return (int64_t)rate * 15360 / bpm / 24;
}
// Frame at which tick j (counted from the start of playback) falls.
int64_t tick_frame(int64_t j, int64_t fpt) {
    return (j * fpt + 255) / 256;
}

// A song of one pattern with `lines` lines and one recorder on track 0.
struct Song {
    corvid_engine* e;
    int rec;
    int pat;
    Song(int lines, int tracks = 2, int rate = 44100, uint32_t flags = 0) {
        clear_logs();
        e = new_engine(rate, flags);
        rec = add_recorder(e);
        pat = corvid_new_pattern(lines, tracks, 0, 0, 1, e);
    }
    ~Song() { free_engine(e); }
    std::vector<Rec>& log() { return g_logs[rec]; }
    void at(int line, int track, corvid_cell c) { set_cell(e, pat, line, track, c); }
    int m() const { return rec + 1; }
};

TEST(SongTiming, LinesAreFrameExact) {
    struct Case {
        int rate, bpm, speed, step;
    };
    const Case cases[] = {
        {44100, 125, 6, 1024}, {48000, 125, 6, 777},  {96000, 125, 6, 4096},
        {44100, 97, 4, 300},   {48000, 150, 3, 1},    {96000, 333, 5, 960},
        {44100, 60, 1, 2000},  {48000, 16000, 2, 64}, {96000, 1, 31, 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rate << " Hz, " << c.bpm << " BPM, speed " << c.speed << ", calls of " << c.step);
        const int lines = c.bpm == 1 ? 2 : 64;
        Song s(lines, 1, c.rate);
        s.e->bpm = (uint16_t)c.bpm;
        s.e->speed = (uint8_t)c.speed;
        s.e->autostop = 1;
        for (int l = 0; l < lines; l++) s.at(l, 0, cell(61, 0, s.m()));
        corvid_play(0, 1, -1, s.e);
        const int64_t fpt = fpt_of(c.rate, c.bpm);
        const int64_t end = tick_frame((int64_t)lines * c.speed, fpt);
        render(s.e, end + 2 * c.rate / 50, c.step);
        auto ons = only(s.log(), PSYNTH_CMD_NOTE_ON);
        ASSERT_EQ(ons.size(), (size_t)lines);
        for (int l = 0; l < lines; l++)
            ASSERT_EQ(ons[l].frame, tick_frame((int64_t)l * c.speed, fpt)) << "line " << l;
        // The song ends where the formula says: the stop comes at the start
        // of the line after the last.
        auto stops = only(s.log(), PSYNTH_CMD_STOP);
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].frame, end);
        EXPECT_EQ(s.e->playing, 0);
        if (fpt * c.speed % 256 == 0) {
            EXPECT_EQ(corvid_get_length_frames(0, 0, s.e), end);
        }
    }
}

TEST(SongTiming, DefaultsGive5292FramesPerLine) {
    Song s(64, 1);
    s.e->autostop = 1;
    corvid_play(0, 1, -1, s.e);
    render(s.e, 64 * 5292 + 2000);
    auto stops = only(s.log(), PSYNTH_CMD_STOP);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].frame, 64 * 5292);
    EXPECT_EQ(s.e->length_frames, 64 * 5292);
    // The modules heard the tempo once: 882 x 256 per tick.
    auto tempo = only(s.log(), PSYNTH_CMD_TEMPO);
    ASSERT_GE(tempo.size(), 1u);
    EXPECT_EQ(tempo[0].pitch, 882 * 256);
    EXPECT_EQ(tempo[0].ctl, 125);
    EXPECT_EQ(tempo[0].value, 6);
}

TEST(SongTiming, SongEndContinuesAtRestartLine) {
    Song s(4, 1);
    s.e->restart_line = 2;
    for (int l = 0; l < 4; l++) s.at(l, 0, cell(10 + l, 0, s.m()));
    corvid_play(0, 1, -1, s.e);
    render(s.e, 5292 * 8);
    std::vector<int> notes;
    for (auto& r : only(s.log(), PSYNTH_CMD_NOTE_ON)) notes.push_back(r.ctl + 1);
    notes.resize(8);
    std::vector<int> want = {10, 11, 12, 13, 12, 13, 12, 13};
    EXPECT_EQ(notes, want);
    EXPECT_EQ(s.e->playing, 1);
}

TEST(SongCells, NotesPitchesAndControllers) {
    Song s(8, 3);
    s.at(0, 0, cell(61, 0, s.m()));
    s.at(1, 0, cell(1, 65, s.m()));
    s.at(2, 0, cell(61, 0, s.m(), CORVID_FX_PITCH_OFFSET_UP, 256));
    s.at(3, 1, cell(0, 0, s.m(), 0, 0x4000, 4));                   // controller 3, no note
    s.at(4, 1, cell(30, 0, s.m(), 0, 0x4000, 4));                  // with a note
    s.at(5, 0, cell(NOTECMD_PREV_TRACK, 0, s.m(), 0, 0x4000, 4));  // track 0: nothing
    s.at(6, 0, cell(NOTECMD_NOTE_OFF, 0, 0));
    corvid_play(0, 1, -1, s.e);
    render(s.e, 5292 * 7 + 10);
    auto ons = only(s.log(), PSYNTH_CMD_NOTE_ON);
    ASSERT_EQ(ons.size(), 4u);
    EXPECT_EQ(ons[0].pitch, 15360);
    EXPECT_EQ(ons[0].ctl, 60);
    EXPECT_EQ(ons[0].value, 256);
    EXPECT_EQ(ons[1].pitch, 30720);
    EXPECT_EQ(ons[1].value, 128);
    EXPECT_EQ(ons[2].pitch, 15360 + 256);  // one semitone lower
    EXPECT_EQ(ons[3].id, 1);               // state 0, track 1
    auto set = only(s.log(), PSYNTH_CMD_SET_CTL);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].ctl, 3);
    EXPECT_EQ(set[0].value, 0x4000);
    EXPECT_EQ(set[0].frame, 3 * 5292);
    auto local = only(s.log(), PSYNTH_CMD_SET_LOCAL_CTL);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].frame, 4 * 5292);
    auto offs = only(s.log(), PSYNTH_CMD_NOTE_OFF);
    ASSERT_EQ(offs.size(), 1u);
    EXPECT_EQ(offs[0].frame, 6 * 5292);
}

TEST(SongCells, TempoAndGridEffects) {
    struct Case {
        int value;
        int speed, bpm, tgrid;
    };
    const Case cases[] = {
        {6, 6, 125, 4}, {0, 1, 125, 4}, {0x00A0, 6, 160, 4}, {20000, 6, 16000, 4}, {0xF003, 6, 125, 3},
    };
    for (const Case& c : cases) {
        Song s(4, 1);
        s.at(0, 0, cell(0, 0, 0, CORVID_FX_TEMPO, c.value));
        corvid_play(0, 1, -1, s.e);
        EXPECT_EQ(s.e->speed, c.speed) << c.value;
        EXPECT_EQ(s.e->bpm, c.bpm) << c.value;
        EXPECT_EQ(s.e->tgrid, c.tgrid) << c.value;
    }
}

TEST(SongCells, FineSlidesKeepTheirOwnLimit) {
    // A slide down may take the pitch past 30,720 (down to 61,440); a fine
    // slide up from there is limited only at -30,720, a fine slide down
    // only at 30,720.
    Song s(4, 1);
    s.at(0, 0, cell(1, 0, s.m(), CORVID_FX_SLIDE_DOWN, 0x1000));
    s.at(1, 0, cell(0, 0, 0, CORVID_FX_FINE_SLIDE_UP, 100));
    s.at(2, 0, cell(0, 0, 0, CORVID_FX_FINE_SLIDE_DOWN, 1));
    corvid_play(0, 1, -1, s.e);
    render(s.e, 5292 * 3);
    auto pitches = only(s.log(), PSYNTH_CMD_SET_PITCH);
    std::vector<int> at_lines;
    for (auto& r : pitches)
        if (r.frame == 5292 || r.frame == 2 * 5292) at_lines.push_back(r.pitch);
    ASSERT_GE(at_lines.size(), 2u);
    EXPECT_EQ(at_lines[0], 61440 - 400);
    EXPECT_EQ(at_lines.back(), 30720);
}

// Ticks (within line 0) at which the recorder heard the command.
std::vector<int> ticks_of(Song& s, int command) {
    std::vector<int> v;
    int64_t fpt = fpt_of(44100, 125);
    for (auto& r : only(s.log(), command))
        for (int t = 0; t < 12; t++)
            if (r.frame == tick_frame(t, fpt)) v.push_back(t);
    return v;
}

TEST(SongCells, RetriggerDelayAndCut) {
    {
        Song s(2, 1);
        s.at(0, 0, cell(61, 0, s.m(), CORVID_FX_RETRIGGER, 3));
        corvid_play(0, 1, -1, s.e);
        render(s.e, 5292);
        EXPECT_EQ(ticks_of(s, PSYNTH_CMD_NOTE_ON), (std::vector<int>{0, 3}));
    }
    for (auto [value, effect, tick] :
         {std::tuple{2, +CORVID_FX_NOTE_DELAY, 2}, std::tuple{0, CORVID_FX_LINE_DELAY + 16, 3}}) {
        Song s(2, 1);
        s.at(0, 0, cell(61, 0, s.m(), effect, value));
        corvid_play(0, 1, -1, s.e);
        render(s.e, 5292);
        EXPECT_EQ(ticks_of(s, PSYNTH_CMD_NOTE_ON), (std::vector<int>{tick})) << effect;
    }
    {
        Song s(2, 1);
        s.at(0, 0, cell(61, 0, s.m(), CORVID_FX_NOTE_CUT, 0x1002));
        corvid_play(0, 1, -1, s.e);
        render(s.e, 5292);
        EXPECT_EQ(ticks_of(s, PSYNTH_CMD_SET_VELOCITY), (std::vector<int>{2}));
        EXPECT_EQ(only(s.log(), PSYNTH_CMD_SET_VELOCITY)[0].value, 0);
        EXPECT_TRUE(only(s.log(), PSYNTH_CMD_NOTE_OFF).empty());
    }
    {
        Song s(2, 1);
        s.at(0, 0, cell(61, 0, s.m(), CORVID_FX_NOTE_CUT, 0x0004));
        corvid_play(0, 1, -1, s.e);
        render(s.e, 5292);
        EXPECT_EQ(ticks_of(s, PSYNTH_CMD_NOTE_OFF), (std::vector<int>{4}));
    }
}

TEST(SongCells, Jumps) {
    // Mode 3 with value 0 on line 10 goes on at line 11; mode 1 with value 4
    // goes to the pattern's fifth line.
    for (auto [mode, value, next] : {std::tuple{3, 0, 11}, std::tuple{1, 4, 4}}) {
        Song s(16, 2);
        for (int l = 0; l < 16; l++) s.at(l, 0, cell(l + 1, 0, s.m()));
        s.at(0, 1, cell(0, 0, 0, CORVID_FX_JUMP_MODE, mode));
        s.at(10, 1, cell(0, 0, 0, CORVID_FX_JUMP, value));
        corvid_play(0, 1, -1, s.e);
        render(s.e, 5292 * 12);
        auto ons = only(s.log(), PSYNTH_CMD_NOTE_ON);
        ASSERT_GE(ons.size(), 12u);
        EXPECT_EQ(ons[11].ctl + 1, next + 1) << mode;
    }
    // Jumps are off under the engine flag.
    Song s(16, 2, 44100, CORVID_FLAG_NO_JUMPS);
    for (int l = 0; l < 16; l++) s.at(l, 0, cell(l + 1, 0, s.m()));
    s.at(2, 1, cell(0, 0, 0, CORVID_FX_JUMP, 9));
    corvid_play(0, 1, -1, s.e);
    render(s.e, 5292 * 4);
    EXPECT_EQ(only(s.log(), PSYNTH_CMD_NOTE_ON)[3].ctl, 3);
}

TEST(SongCells, CopyTrackToNamedPattern) {
    Song s(4, 2);
    int other = corvid_new_pattern(4, 2, 100, 0, 2, s.e);
    corvid_set_pattern_name(other, "0A", s.e);
    s.at(1, 1, cell(77, 0, 0));
    s.at(0, 0, cell(0, 0, 0, CORVID_FX_COPY_TRACK_TO, 0x010A));
    corvid_play(0, 1, -1, s.e);
    EXPECT_EQ(corvid_get_cell(other, 1, 1, s.e)->note, 77);
}

// Codes without an effect play a cell as if it had none: the same commands
// at the same frames, the same song settings and the same cells.
TEST(SongCells, CodesWithoutAnEffectDoNothing) {
    auto play = [](int effect) {
        Song s(4, 2);
        s.at(0, 0, cell(61, 40, s.m(), effect, 0x0203, 2));
        s.at(1, 0, cell(0, 50, 0, effect, 0x0203));
        s.at(1, 1, cell(NOTECMD_PREV_TRACK, 0, 0, effect, 0x0203));
        s.at(2, 0, cell(NOTECMD_NOTE_OFF, 0, 0, effect, 0x0203));
        corvid_play(0, 1, -1, s.e);
        render(s.e, 5292 * 4);
        std::ostringstream out;
        for (const Rec& r : s.log())
            out << r.frame << ' ' << r.command << ' ' << r.id << ' ' << r.ctl << ' ' << r.value << ' '
                << r.pitch << '\n';
        const corvid_engine* e = s.e;
        out << e->bpm << ' ' << +e->speed << ' ' << +e->tgrid << ' ' << +e->tgrid2 << ' ' << e->flags << ' '
            << +e->jump_mode << ' ' << e->line << '\n';
        for (int l = 0; l < 4; l++)
            for (int t = 0; t < 2; t++) {
                const corvid_cell* c = corvid_get_cell(s.pat, l, t, s.e);
                out << +c->note << ' ' << +c->vel << ' ' << c->mod << ' ' << (c->ctl >> 8) << ' '
                    << c->ctl_val << '\n';
            }
        return out.str();
    };
    const std::string plain = play(0);
    EXPECT_NE(play(CORVID_FX_NOTE_DELAY), plain);  // the comparison sees an effect
    std::vector<int> inert = {0x0B, 0x0C, 0x0D, 0x0E, 0x10, 0x16, 0x17, 0x18, 0x1B, 0x1E, 0x2A,
                              0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x36, 0x37, 0x3E, 0x3F, 0x40};
    for (int c = CORVID_FX_LINE_DELAY_LAST + 1; c < 256; c++) inert.push_back(c);
    for (int c : inert) EXPECT_EQ(play(c), plain) << "effect " << c;
}

TEST(SongEvents, UserEventsAreTimed) {
    Song s(4, 1);
    uint32_t t0 = 1000000;
    corvid_user_event ue{};
    ue.cell = cell(50, 0, s.m());
    ue.track = 3;
    ue.time = t0 + 5000;  // 100 ms after the first frame
    corvid_send_event(&ue, s.e);
    ue.track = 40;  // dropped
    corvid_send_event(&ue, s.e);
    std::vector<int16_t> buf(20000);
    corvid_render_request rq{};
    rq.out_type = 1;
    rq.out_buffer = buf.data();
    rq.out_channels = 2;
    rq.frames = 10000;
    rq.out_time = t0;
    corvid_render(&rq, s.e);
    auto ons = only(s.log(), PSYNTH_CMD_NOTE_ON);
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0].id, (int)0xFFFF0003);
    // Chunks end at tick boundaries (882 frames): the first chunk whose start
    // is at or past 4410 frames is the one at 4410 itself.
    EXPECT_EQ(ons[0].frame, 4410);
    EXPECT_EQ(s.e->live_tracks, 4);
}

TEST(SongEvents, PlayEventStartsInTheSameCall) {
    // A play command due 100 ms into a render call starts the song at the
    // chunk where it was taken: line 0 sounds at frame 4410 of that call.
    Song s(4, 1);
    s.at(0, 0, cell(61, 0, s.m()));
    corvid_set_position(0, s.e);
    s.e->line = -1;  // the first tick moves to line 0, as the transport does
    const uint32_t t0 = 3000000;
    corvid_user_event ue{};
    ue.cell.note = NOTECMD_PLAY;
    ue.time = t0 + 5000;
    corvid_send_event(&ue, s.e);
    std::vector<int16_t> buf(20000);
    corvid_render_request rq{};
    rq.out_type = 1;
    rq.out_buffer = buf.data();
    rq.out_channels = 2;
    rq.frames = 10000;
    rq.out_time = t0;
    corvid_render(&rq, s.e);
    auto ons = only(s.log(), PSYNTH_CMD_NOTE_ON);
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0].frame, 4410);
    EXPECT_EQ(only(s.log(), PSYNTH_CMD_PLAY)[0].frame, 4410);
    // The request describes the last sub-block rendered.
    EXPECT_EQ(rq.frames, 10000 - 11 * 882);
    EXPECT_EQ(rq.out_buffer, (void*)(buf.data() + 11 * 882 * 2));
}

TEST(SongEvents, MutedOutputLeavesTheBufferAlone) {
    Song s(4, 1);
    synth_test::set_ctl((uint32_t)s.rec, 0, 16384, s.e->net);
    std::vector<int16_t> buf(200, 7);
    corvid_render_request rq{};
    rq.out_type = 1;
    rq.out_buffer = buf.data();
    rq.out_channels = 2;
    rq.frames = 100;
    corvid_render(&rq, s.e);
    EXPECT_EQ(rq.silent, 0);
    EXPECT_EQ(buf[0], (int16_t)(0.5f * 80 / 256 * 32768));
    psynth_set_module_flags(0, PSYNTH_FLAG_MUTE, 0, s.e->net);
    std::fill(buf.begin(), buf.end(), 7);
    rq.out_buffer = buf.data();
    rq.frames = 100;
    corvid_render(&rq, s.e);
    EXPECT_EQ(rq.silent, 1);
    EXPECT_EQ(buf[0], 7);
    // Without a buffer the song still moves and modules still run.
    corvid_play(0, 1, -1, s.e);
    rq.out_buffer = nullptr;
    rq.frames = 5292 * 2;
    corvid_render(&rq, s.e);
    EXPECT_EQ(s.e->line, 2);
}

TEST(SongEvents, MuteSoloAndRowMute) {
    // Three one-track patterns at line 0, each with its own note.
    auto run = [](uint32_t flags, auto setup) {
        clear_logs();
        corvid_engine* e = new_engine(44100, flags);
        int rec = add_recorder(e);
        for (int i = 0; i < 3; i++) {
            int p = corvid_new_pattern(4, 1, 0, i * 32, 1, e);
            set_cell(e, p, 0, 0, cell(20 + i, 0, rec + 1));
        }
        setup(e);
        corvid_update_solo(e);
        corvid_play(0, 1, -1, e);
        std::vector<int> notes;
        for (auto& r : only(g_logs[rec], PSYNTH_CMD_NOTE_ON)) notes.push_back(r.ctl + 1);
        free_engine(e);
        return notes;
    };
    EXPECT_EQ(run(0, [](corvid_engine*) {}), (std::vector<int>{20, 21, 22}));
    EXPECT_EQ(run(0, [](corvid_engine* e) { corvid_set_pattern_flags(1, 0, CORVID_INFO_MUTE, 1, e); }),
              (std::vector<int>{20, 22}));
    EXPECT_EQ(run(0, [](corvid_engine* e) { corvid_set_pattern_flags(2, 0, CORVID_INFO_SOLO, 1, e); }),
              (std::vector<int>{22}));
    EXPECT_EQ(run(CORVID_FLAG_ROW_MODE, [](corvid_engine* e) { e->row_mute[0] = 1u << 1; }),
              (std::vector<int>{20, 22}));
}

TEST(SongEvents, HistoryOfPositions) {
    Song s(64, 1);
    corvid_play(0, 1, -1, s.e);
    const uint32_t t0 = 2000000;
    std::vector<int16_t> buf(44100 * 2);
    corvid_render_request rq{};
    rq.out_type = 1;
    rq.out_buffer = buf.data();
    rq.out_channels = 2;
    rq.frames = 44100;
    rq.out_time = t0;
    corvid_render(&rq, s.e);
    // Half a second in: line 4 (5,292 frames a line), in 1/32 line.
    int pos = corvid_get_current_line(2, t0 + 25000, s.e);
    EXPECT_GE(pos, 4 * 32);
    EXPECT_LT(pos, 5 * 32);
    EXPECT_LE(corvid_get_current_line(2, t0 + 5000, s.e), pos);
    EXPECT_EQ(corvid_get_current_line(7, t0 + 5000, s.e), 0);
    // A time before every call: the first entry of slot 0.
    EXPECT_EQ(corvid_get_current_line(2, 10, s.e), s.e->hist_position[0][0]);
}

TEST(SongEvents, HistoryReadWhileTheAudioThreadRenders) {
    // One thread renders blocks of 1/20 s as an audio thread does; another
    // asks for the line in the middle of the last finished block while the
    // next one is being rendered into the history. Every answer must be that
    // block's line (a block is 13 units of 1/32 line; an entry 4).
    Song s(64, 1);
    corvid_play(0, 1, -1, s.e);
    const uint32_t t0 = 2000000;
    const int frames = 2205, blocks = 120;
    std::atomic<int> done{0}, seen{0};
    std::thread audio([&] {
        std::vector<int16_t> buf((size_t)frames * 2);
        for (int b = 0; b < blocks; b++) {
            corvid_render_request rq{};
            rq.out_type = 1;
            rq.out_buffer = buf.data();
            rq.out_channels = 2;
            rq.frames = frames;
            rq.out_time = t0 + (uint32_t)b * 2500;
            corvid_render(&rq, s.e);
            done.store(b + 1, std::memory_order_release);
            done.notify_all();
            // The next block overlaps the reader's look at this one.
            for (int v = seen.load(); v < b + 1; v = seen.load()) seen.wait(v);
        }
    });
    for (int b = 0; b < blocks;) {
        done.wait(b);
        b = done.load(std::memory_order_acquire);
        seen.store(b);
        seen.notify_all();
        const int pos = corvid_get_current_line(2, t0 + (uint32_t)(b - 1) * 2500 + 1250, s.e);
        const int want = (int)((int64_t)((b - 1) * frames + frames / 2) * 32 / 5292);
        EXPECT_NEAR(pos, want, 8) << "block " << b - 1;
    }
    audio.join();
}

TEST(SongEvents, PlaysARealModule) {
    // The song drives a module type of the table: a note of the Generator
    // makes sound; without it the output stays silent.
    corvid_engine* e = new_engine();
    psynth_handler gen = psynth_find_module_type("Generator", e);
    if (gen == psynth_default_handler) GTEST_SKIP() << "no Generator module type";
    int m = psynth_add_module(-1, gen, nullptr, 0, 0, 0, 0, e->bpm, e->speed, e->net);
    psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
    psynth_make_link(0, (uint32_t)m, e->net);
    int p = corvid_new_pattern(8, 1, 0, 0, 1, e);
    std::vector<float> buf(4410 * 2);
    corvid_render_request rq{};
    rq.out_type = 2;
    rq.out_buffer = buf.data();
    rq.out_channels = 2;
    rq.frames = 4410;
    corvid_render(&rq, e);
    EXPECT_EQ(rq.silent, 1);
    set_cell(e, p, 0, 0, cell(61, 0, m + 1));
    corvid_play(0, 1, -1, e);
    rq.out_buffer = buf.data();
    rq.frames = 4410;
    corvid_render(&rq, e);
    EXPECT_EQ(rq.silent, 0);
    float peak = 0;
    for (float v : buf) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f);
    free_engine(e);
}

int g_idle_answer = 1;
int idle_host(int code, void*, corvid_engine*) {
    return code == CORVID_HOST_IDLE_QUERY ? g_idle_answer : 0;
}

corvid_engine* host_engine() {
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL, 44100, nullptr, nullptr, idle_host, nullptr, e);
    return e;
}

TEST(Transport, StartLinesAndPatternLoops) {
    g_idle_answer = 1;
    corvid_engine* e = host_engine();
    for (int i = 0; i < 4; i++) corvid_new_pattern(64, 1, i * 64, 0, 1, e);
    e->line = 12;
    corvid_play(0, 0, -1, e);
    EXPECT_EQ(e->playing, 1);
    EXPECT_EQ(e->line, 12);
    EXPECT_EQ(corvid_stop(e), 0);
    EXPECT_EQ(e->playing, 0);
    corvid_play(0, 1, -1, e);
    EXPECT_EQ(e->line, 0);
    corvid_stop(e);

    corvid_play(0, 0, 3, e);
    EXPECT_EQ(e->loop_pattern, 3);
    EXPECT_EQ(e->line, 192);
    render(e, 5292 * 64 + 100);
    EXPECT_EQ(e->line, 192);   // looped back to the pattern start
    corvid_play(0, 0, -1, e);  // ends the loop; the song goes on past it
    render(e, 10);
    EXPECT_EQ(e->loop_pattern, -1);
    corvid_stop(e);
    free_engine(e);
}

TEST(Transport, PlayAndStopGiveUpAfterAFifthOfASecondWithTheCommandQueued) {
    // Nobody renders the engine yet (the audio side is held up): play and
    // stop wait about 0.2 s (9,999 ticks) for the render, then return with
    // the command still queued, and the next render carries it out.
    g_idle_answer = 0;
    corvid_engine* e = host_engine();
    corvid_new_pattern(16, 1, 0, 0, 1, e);
    for (int playing : {1, 0}) {
        SCOPED_TRACE(playing ? "play" : "stop");
        const uint32_t t0 = stime_ticks();
        if (playing)
            corvid_play(0, 1, -1, e);
        else
            EXPECT_EQ(corvid_stop(e), 0);
        const uint32_t waited = stime_ticks() - t0;
        EXPECT_GE(waited, 9999u) << "gave up before its time";
        EXPECT_LT(waited, 5u * STIME_TICKS_PER_SECOND) << "waited seconds for a render";
        EXPECT_EQ(e->playing, !playing);
        EXPECT_GT(sring_avail(e->events), 0u);
        render(e, 1);
        EXPECT_EQ(e->playing, playing);
    }
    g_idle_answer = 1;
    free_engine(e);
}

TEST(Transport, StopWhenStoppedCleansEveryModule) {
    Song s(4, 1);
    int second = add_recorder(s.e);
    EXPECT_EQ(corvid_stop(s.e), 1);
    EXPECT_EQ(only(g_logs[s.rec], PSYNTH_CMD_CLEAN).size(), 1u);
    EXPECT_EQ(only(g_logs[second], PSYNTH_CMD_CLEAN).size(), 1u);
}

TEST(Transport, FullEventQueuesGrowAtTheCleanUp) {
    // 96 tracks start notes on one module on the same line, and each takes
    // a controller too: more events than a module's queue holds at first.
    Song s(4, 32);
    for (int k = 0; k < 2; k++) corvid_new_pattern(4, 32, 0, 64 * (k + 1), 1, s.e);
    for (int p = 0; p < 3; p++)
        for (int t = 0; t < 32; t++) set_cell(s.e, p, 0, t, cell(30 + t, 0, s.m(), 0, 0x100, 2));
    corvid_play(0, 1, -1, s.e);
    EXPECT_GT(s.e->net->events_lost.load(), 0u);  // lost, not allocated, while rendering
    EXPECT_EQ(corvid_stop(s.e), 0);
    EXPECT_EQ(corvid_stop(s.e), 1);  // the clean-up holds the render off and grows them
    uint32_t lost = s.e->net->events_lost.load();
    clear_logs();
    corvid_play(0, 1, -1, s.e);
    EXPECT_EQ(s.e->net->events_lost.load(), lost);
    EXPECT_EQ(only(s.log(), PSYNTH_CMD_NOTE_ON).size(), 96u);
}

TEST(Transport, PlayFromLine) {
    Song s(32, 1);
    corvid_play_from_line(5, -1, s.e);  // stopped: only moves
    EXPECT_EQ(s.e->playing, 0);
    EXPECT_EQ(s.e->line, 5);
    corvid_play(0, 0, -1, s.e);
    render(s.e, 10);
    corvid_play_from_line(20, -1, s.e);
    EXPECT_EQ(s.e->playing, 1);
    EXPECT_EQ(s.e->line, 20);
}

}  // namespace
