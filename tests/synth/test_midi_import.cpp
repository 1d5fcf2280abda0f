// MIDI file import: small files built here (format 0 and 1, tempo and time
// signature changes, SMPTE time, running status, broken and truncated
// files) loaded through the project loader, checked cell by cell.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "synth/corvid_import_midi.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"
#include "tests/synth/project_test.h"

using namespace project_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

void vlq(bytes& b, uint32_t v) {
    uint8_t t[5];
    int n = 0;
    t[n++] = v & 0x7F;
    while (v >>= 7) t[n++] = (uint8_t)(0x80 | (v & 0x7F));
    while (n) b.push_back(t[--n]);
}

struct Track {
    bytes b;
    Track& ev(uint32_t delta, std::initializer_list<int> data) {
        vlq(b, delta);
        for (int x : data) b.push_back((uint8_t)x);
        return *this;
    }
    Track& meta(uint32_t delta, int type, const bytes& data) {
        vlq(b, delta);
        b.push_back(0xFF);
        b.push_back((uint8_t)type);
        vlq(b, (uint32_t)data.size());
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
    Track& text(uint32_t delta, int type, const std::string& s) {
        return meta(delta, type, bytes(s.begin(), s.end()));
    }
    Track& tempo(uint32_t delta, uint32_t us) {
        return meta(delta, 0x51, {(uint8_t)(us >> 16), (uint8_t)(us >> 8), (uint8_t)us});
    }
    Track& tsig(uint32_t delta, int num, int exp) {
        return meta(delta, 0x58, {(uint8_t)num, (uint8_t)exp, 24, 8});
    }
    Track& on(uint32_t delta, int note, int vel, int ch = 0) { return ev(delta, {0x90 | ch, note, vel}); }
    Track& off(uint32_t delta, int note, int ch = 0) { return ev(delta, {0x80 | ch, note, 64}); }
    Track& end(uint32_t delta = 0) { return meta(delta, 0x2F, {}); }
};

void be(bytes& b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}

bytes midi(int format, int division, const std::vector<Track>& tracks, int declared = -1) {
    bytes b = {'M', 'T', 'h', 'd'};
    be(b, 6, 4);
    be(b, (uint32_t)format, 2);
    be(b, (uint32_t)(declared >= 0 ? declared : (int)tracks.size()), 2);
    be(b, (uint32_t)division, 2);
    for (const Track& t : tracks) {
        b.insert(b.end(), {'M', 'T', 'r', 'k'});
        be(b, (uint32_t)t.b.size(), 4);
        b.insert(b.end(), t.b.begin(), t.b.end());
    }
    return b;
}

class MidiImport : public ::testing::Test {
protected:
    corvid_engine* e = nullptr;
    void SetUp() override { e = new_engine(); }
    void TearDown() override { free_engine(e); }

    int pattern_at(int y) {
        for (int i = 0; i < e->pattern_slots; i++)
            if (e->patterns[i] && e->pattern_info[i].y == y) return i;
        return -1;
    }
    corvid_cell cell(int slot, int line, int col) {
        corvid_cell* c = corvid_get_cell(slot, line, col, e);
        return c ? *c : corvid_cell{};
    }
    std::vector<int> modules_named(const char* name) {
        std::vector<int> v;
        for (uint32_t i = 1; i < e->net->mods_num; i++)
            if ((e->net->mods[i].flags & PSYNTH_FLAG_EXISTS) && strcmp(e->net->mods[i].name, name) == 0)
                v.push_back((int)i);
        return v;
    }
    static std::vector<int> links(const int32_t* l, int n) {
        std::vector<int> v;
        for (int i = 0; i < n; i++)
            if (l[i] >= 0) v.push_back(l[i]);
        return v;
    }
    // Notes (cell note, line, effect byte) of a pattern in line order.
    struct Note {
        int note, line, eff, mod;
    };
    std::vector<Note> notes(int slot) {
        std::vector<Note> v;
        corvid_pattern* p = corvid_get_pattern(slot, e);
        if (!p) return v;
        for (int l = 0; l < p->lines; l++)
            for (int t = 0; t < p->tracks; t++) {
                corvid_cell c = cell(slot, l, t);
                if (c.note) v.push_back({c.note, l, c.ctl & 0xFF, c.mod});
            }
        return v;
    }
};

// A tempo track and two note tracks: the "Tempo" pattern, one pattern per
// track, generators for the note tracks only, all into one Amplifier.
TEST_F(MidiImport, FormatOneBuildsPatternsAndGenerators) {
    Track tempo, lead, bass;
    tempo.text(0, 3, "Conductor").tempo(0, 500000).tsig(0, 4, 2).end();
    lead.text(0, 3, "Lead").on(0, 60, 100).off(480, 60).end();
    bass.on(240, 64, 127).off(720, 64).end();
    ASSERT_EQ(load(midi(1, 480, {tempo, lead, bass}), e), 0);

    EXPECT_EQ(e->bpm, 120);
    EXPECT_EQ(e->speed, 3);
    int tp = pattern_at(0);
    ASSERT_GE(tp, 0);
    EXPECT_STREQ(e->patterns[tp]->name, "Tempo");
    EXPECT_EQ(e->patterns[tp]->flags & 1, 1u);
    EXPECT_EQ(cell(tp, 0, 0).ctl, CORVID_FX_BPM);
    EXPECT_EQ(cell(tp, 0, 0).ctl_val, 120);
    int p0 = pattern_at(32), p1 = pattern_at(64), p2 = pattern_at(96);
    ASSERT_GE(p0, 0);
    ASSERT_GE(p1, 0);
    ASSERT_GE(p2, 0);
    EXPECT_EQ(count_patterns(e), 4);
    EXPECT_STREQ(e->patterns[p1]->name, "Lead");
    EXPECT_EQ(e->patterns[p1]->flags & 1, 1u);

    // Output, Amplifier, and the generators of tracks 1 and 2 (track 0 wrote
    // nothing: its generator is gone).
    EXPECT_EQ(count_modules(e), 4);
    std::vector<int> amp = modules_named("Amplifier");
    ASSERT_EQ(amp.size(), 1u);
    int lead_mod = psynth_find_module("Lead", e->net);
    std::vector<int> gens = modules_named("MIDI Track");
    ASSERT_GE(lead_mod, 0);
    ASSERT_EQ(gens.size(), 1u);
    int bass_mod = gens[0];
    for (int m : {lead_mod, bass_mod}) {
        psynth_module* g = psynth_get_module((uint32_t)m, e->net);
        EXPECT_EQ(g->handler, psynth_analog_generator);
        EXPECT_EQ(*g->ctls[1].val, 5);
        EXPECT_EQ(*g->ctls[3].val, 40);
        EXPECT_EQ(*g->ctls[4].val, 225);
        EXPECT_EQ(*g->ctls[5].val, 0);
        EXPECT_EQ(links(g->output_links, g->output_links_num), std::vector<int>{amp[0]});
    }
    psynth_module* lm = psynth_get_module((uint32_t)lead_mod, e->net);
    EXPECT_EQ(lm->x, -128);  // track 1: (1 mod 6) x 128 - 256
    EXPECT_EQ(lm->y, 0);
    EXPECT_EQ(lm->color[0], 0xff);
    EXPECT_EQ(lm->color[1], 0x60);
    psynth_module* out = psynth_get_module(0, e->net);
    EXPECT_EQ(links(out->input_links, out->input_links_num), std::vector<int>{amp[0]});

    // Cells: note + 1, velocity + 1 (127 as 0), module + 1, note offs.
    corvid_cell c = cell(p1, 0, 0);
    EXPECT_EQ(c.note, 61);
    EXPECT_EQ(c.vel, 101);
    EXPECT_EQ(c.mod, lead_mod + 1);
    EXPECT_EQ(cell(p1, 8, 0).note, NOTECMD_NOTE_OFF);
    EXPECT_EQ(cell(p1, 8, 0).mod, 0);
    c = cell(p2, 4, 0);
    EXPECT_EQ(c.note, 65);
    EXPECT_EQ(c.vel, 0);
    EXPECT_EQ(c.mod, bass_mod + 1);
    EXPECT_EQ(cell(p2, 16, 0).note, NOTECMD_NOTE_OFF);
}

// With 480 ticks per quarter and 8 lines per beat a line is 60 ticks; the
// rest of the way into a line becomes a delay effect in 32nds of a line.
TEST_F(MidiImport, NotePositionsAndDelays) {
    struct Case {
        uint32_t tick;
        int line, eff;
    } cases[] = {
        {0, 0, 0},   {1, 0, 0},      {60, 1, 0},     {64, 1, 0x42},
        {240, 4, 0}, {250, 4, 0x45}, {479, 7, 0x5F}, {100000, 1666, 0x55},
    };
    for (bool no_delays : {false, true}) {
        std::vector<Track> tracks;
        for (const Case& k : cases) {
            Track t;
            t.on(k.tick, 60, 100).end();
            tracks.push_back(t);
        }
        e->import_flags = no_delays ? 1 : 0;
        ASSERT_EQ(load(midi(1, 480, tracks), e), 0);
        for (size_t i = 0; i < tracks.size(); i++) {
            std::vector<Note> n = notes(pattern_at(32 + 32 * (int)i));
            ASSERT_EQ(n.size(), 1u) << cases[i].tick;
            EXPECT_EQ(n[0].line, cases[i].line) << cases[i].tick;
            EXPECT_EQ(n[0].eff, no_delays ? 0 : cases[i].eff) << cases[i].tick;
        }
    }
}

// Set tempo and time signature: BPM counts beats of the signature's unit,
// and positions follow every change.
TEST_F(MidiImport, TempoMapAndTimeSignatures) {
    Track tempo, notes_track;
    // 120 BPM in quarters; 6/8 makes it 240 in eighths; at tick 480 (two
    // eighths) the quarter slows to one second: 120 eighths per minute.
    tempo.tempo(0, 500000).tsig(0, 6, 3).tempo(480, 1000000).end();
    notes_track.on(240, 60, 100).on(720, 62, 100).end();
    ASSERT_EQ(load(midi(1, 480, {tempo, notes_track}), e), 0);
    int tp = pattern_at(0);
    EXPECT_EQ(cell(tp, 0, 0).ctl_val, 240);
    EXPECT_EQ(cell(tp, 16, 0).ctl_val, 120);
    std::vector<Note> n = notes(pattern_at(64));
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].line, 8);   // one eighth = one beat
    EXPECT_EQ(n[1].line, 32);  // two beats at 240, then two at 120
    // The song keeps the file's time: 0.5 s to tick 480, 1 s more to 960.
    EXPECT_EQ(corvid_get_length_frames(0, 16, e), 22050);
    EXPECT_EQ(corvid_get_length_frames(0, 32, e), 22050 + 44100);
}

// Tempo events in a later track still reach the notes of earlier tracks.
TEST_F(MidiImport, TempoEventsOfAnyTrack) {
    Track a, b;
    a.on(960, 60, 100).end();
    b.tempo(480, 250000).end();  // 240 BPM from beat 1
    ASSERT_EQ(load(midi(1, 480, {a, b}), e), 0);
    int tp = pattern_at(0);
    EXPECT_EQ(cell(tp, 8, 0).ctl_val, 240);
    EXPECT_EQ(notes(pattern_at(32))[0].line, 16);
    EXPECT_EQ(corvid_get_length_frames(0, 16, e), 22050 + 11025);
}

// Two tracks of 100,000 tempo events each (2.8 MB) at the same times: the
// map is ordered once (the later track's event of a time comes last and
// sets the line), the load stays well under the memory bound, and it is
// quick (about 0.1 s; 21.6 s while the map was sorted by insertion).
TEST_F(MidiImport, LargeTempoMapsOfSeveralTracks) {
    const int n = 100000;
    auto us = [](int track, int i) { return 60000000u / (uint32_t)(track ? 200 + i % 50 : 60 + i % 100); };
    Track a, b;
    for (int i = 0; i < n; i++) {
        a.tempo(i ? 12 : 0, us(0, i));
        b.tempo(i ? 12 : 0, us(1, i));
    }
    a.end();
    b.end();
    bytes file = midi(1, 96, {a, b});  // 12 ticks a line at 8 lines per beat
    uint64_t before = smem_get_usage();
    ASSERT_EQ(load(file, e), 0);
    EXPECT_LT(smem_get_peak() - before, 64u << 20);
    int tp = pattern_at(0);
    ASSERT_GE(tp, 0);
    EXPECT_EQ(e->patterns[tp]->lines, n);
    for (int i : {0, 1, 2, 49, 50, 777, 50000, n - 1})
        EXPECT_EQ(cell(tp, i, 0).ctl_val, 60000000 / us(1, i)) << "line " << i;
}

// A tempo track of 100,000 events and 300 tracks each with a note at the
// start and their end after the last tempo event: every track's events walk
// the whole tempo map, so the walks after the first take each entry's point
// from the first (0.3 s; 1.2 s while every walk went entry by entry, and a
// 1.4 MB file of 1,000 such tracks and 200,000 tempo events took 6.7 s, now
// 1.0 s).
TEST_F(MidiImport, ManyTracksOverALongTempoMap) {
    const int n = 100000, tracks = 300;
    std::vector<Track> t(1 + tracks);
    for (int i = 0; i < n; i++) t[0].tempo(i ? 12 : 0, 60000000u / (uint32_t)(60 + i % 100));
    t[0].end();
    for (int k = 1; k <= tracks; k++) t[(size_t)k].on(0, 40 + k % 60, 100).end(12 * n);
    bytes file = midi(1, 96, t);
    uint64_t before = smem_get_usage();
    ASSERT_EQ(load(file, e), 0);
    EXPECT_LT(smem_get_peak() - before, 64u << 20);
    int tp = pattern_at(0);
    ASSERT_GE(tp, 0);
    EXPECT_EQ(e->patterns[tp]->lines, n);
    for (int i : {1, 99, 4321, n - 1}) EXPECT_EQ(cell(tp, i, 0).ctl_val, 60 + i % 100) << "line " << i;
    for (int k : {1, 150, tracks}) {
        std::vector<Note> got = notes(pattern_at(32 + 32 * k));
        ASSERT_EQ(got.size(), 1u) << k;
        EXPECT_EQ(got[0].note, 41 + k % 60);
    }
}

TEST_F(MidiImport, OverlappingNotesUseColumnsAndVelocities) {
    Track t;
    t.on(0, 60, 127).on(60, 67, 64).off(60, 67).off(60, 60).end();
    ASSERT_EQ(load(midi(1, 480, {t}), e), 0);
    int p = pattern_at(32);
    EXPECT_EQ(cell(p, 0, 0).note, 61);
    EXPECT_EQ(cell(p, 0, 0).vel, 0);
    EXPECT_EQ(cell(p, 1, 1).note, 68);
    EXPECT_EQ(cell(p, 1, 1).vel, 65);
    EXPECT_EQ(cell(p, 2, 1).note, NOTECMD_NOTE_OFF);  // the second note's off clears column 1
    EXPECT_EQ(cell(p, 2, 0).note, 0);
    EXPECT_EQ(cell(p, 3, 0).note, NOTECMD_NOTE_OFF);
    EXPECT_EQ(e->patterns[p]->tracks, 2);
}

// Notes struck again and again without note offs: the 32 columns fill,
// then a note takes over its own earlier column, or the oldest one.
TEST_F(MidiImport, NotesWithoutNoteOffsReuseColumns) {
    Track t;
    for (int i = 0; i < 40; i++) t.on(i ? 60 : 0, 60, 100);
    t.on(60, 72, 100).on(60, 60, 100).off(60, 60).off(0, 60).end();
    ASSERT_EQ(load(midi(1, 480, {t}), e), 0);
    int p = pattern_at(32);
    EXPECT_EQ(e->patterns[p]->tracks, 32);
    EXPECT_EQ(notes(p).size(), 42u + 2u);
    EXPECT_EQ(cell(p, 31, 31).note, 61);
    EXPECT_EQ(cell(p, 32, 0).note, 61);  // strike 33: the oldest column of the same note
    EXPECT_EQ(cell(p, 39, 7).note, 61);
    EXPECT_EQ(cell(p, 40, 8).note, 73);  // a new note: the oldest column
    EXPECT_EQ(cell(p, 41, 9).note, 61);
    EXPECT_EQ(cell(p, 42, 0).note, NOTECMD_NOTE_OFF);  // offs go to the first columns holding the note
    EXPECT_EQ(cell(p, 42, 1).note, NOTECMD_NOTE_OFF);
}

// A note that starts and stops on one line: the off goes to the next line.
TEST_F(MidiImport, NoteOffOnTheNoteLineMovesDown) {
    Track t;
    t.on(0, 60, 100).off(10, 60).on(50, 62, 100).ev(0, {0x90, 62, 0}).end();
    ASSERT_EQ(load(midi(1, 480, {t}), e), 0);
    int p = pattern_at(32);
    EXPECT_EQ(cell(p, 0, 0).note, 61);
    EXPECT_EQ(cell(p, 1, 0).note, 63);  // the new note reuses column 0 over the off
    EXPECT_EQ(cell(p, 2, 0).note, NOTECMD_NOTE_OFF);
}

TEST_F(MidiImport, ControllersProgramsAndFreeColumns) {
    Track t;
    t.on(0, 60, 100)
        .ev(0, {0xB0, 0, 1})
        .ev(0, {0xB0, 32, 2})
        .ev(0, {0xC0, 5})  // bank 130, program 5
        .off(60, 60)
        .ev(0, {0xB0, 7, 100})  // line 1: column 0 holds the note off
        .end();
    ASSERT_EQ(load(midi(1, 480, {t}), e), 0);
    int p = pattern_at(32);
    std::vector<int> g = modules_named("MIDI Track");
    ASSERT_EQ(g.size(), 1u);
    psynth_module* m = psynth_get_module((uint32_t)g[0], e->net);
    EXPECT_EQ(m->midi_out_bank, 130);
    EXPECT_EQ(m->midi_out_prog, 5);
    // The bank changes at line 0 go beside the held note.
    EXPECT_EQ(cell(p, 0, 0).note, 61);
    EXPECT_EQ(cell(p, 0, 1).ctl, 0x80 << 8);
    EXPECT_EQ(cell(p, 0, 2).ctl, (0x80 + 32) << 8);
    EXPECT_EQ(cell(p, 0, 2).ctl_val, 2 * 256);
    EXPECT_EQ(cell(p, 0, 2).mod, g[0] + 1);
    // Line 1: the note off in column 0 stays; the volume change takes column 1.
    EXPECT_EQ(cell(p, 1, 0).note, NOTECMD_NOTE_OFF);
    corvid_cell c = cell(p, 1, 1);
    EXPECT_EQ(c.mod, g[0] + 1);
    EXPECT_EQ(c.ctl, (0x80 + 7) << 8);
    EXPECT_EQ(c.ctl_val, 100 * 256);
}

// Format 0: one generator per channel, the unused ones removed; meta events
// go to channel 16's generator (index 15).
TEST_F(MidiImport, FormatZeroKeepsTheChannelsInUse) {
    Track t;
    t.text(0, 4, "Piano")
        .on(0, 60, 100, 0)
        .on(0, 36, 100, 9)
        .off(480, 60, 0)
        .off(0, 36, 9)
        .on(96, 50, 90, 15)
        .end();
    ASSERT_EQ(load(midi(0, 96, {t}), e), 0);
    EXPECT_EQ(count_modules(e), 5);  // Output, Amplifier, channels 1, 10 and 16
    int piano = psynth_find_module("Piano", e->net);
    ASSERT_GE(piano, 0);
    std::vector<Note> n = notes(pattern_at(32));
    ASSERT_EQ(n.size(), 5u);
    EXPECT_NE(n[0].mod, n[1].mod);
    EXPECT_EQ(n[4].note, 51);
    EXPECT_EQ(n[4].mod, piano + 1);
    EXPECT_EQ(psynth_get_module((uint32_t)piano, e->net)->midi_out_ch, 15);
    psynth_module* first = psynth_get_module((uint32_t)n[0].mod - 1, e->net);
    psynth_module* drums = psynth_get_module((uint32_t)n[1].mod - 1, e->net);
    ASSERT_TRUE(first && drums);
    EXPECT_EQ(first->midi_out_ch, 0);
    EXPECT_EQ(drums->midi_out_ch, 9);
    EXPECT_EQ(drums->x, (9 % 6) * 128 - 256);
    EXPECT_EQ(drums->y, 144);
}

TEST_F(MidiImport, RunningStatusAcrossEventsAndMeta) {
    Track t;
    t.ev(0, {0x90, 60, 100}).ev(60, {62, 100}).text(0, 1, "x").ev(60, {64, 100}).ev(60, {60, 0}).end();
    ASSERT_EQ(load(midi(1, 480, {t}), e), 0);
    std::vector<Note> n = notes(pattern_at(32));
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(n[1].note, 63);
    EXPECT_EQ(n[2].note, 65);
    EXPECT_EQ(n[2].line, 2);
    EXPECT_EQ(n[3].note, NOTECMD_NOTE_OFF);
}

// Broken tracks keep what came before the break; the file still loads.
TEST_F(MidiImport, BrokenAndTruncatedTracks) {
    struct Case {
        const char* what;
        bytes tail;
        const char* log;
    } cases[] = {
        {"data without a status", {0x00, 0x3C, 0x64}, "track 1 breaks off"},
        {"variable-length number that never ends", {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "track 1 breaks off"},
        {"note cut short", {0x00, 0x91, 0x3C}, "track 1 breaks off"},
        {"sysex longer than the track", {0x00, 0xF0, 0x8F, 0x7F, 0x01}, "track 1 breaks off"},
        {"meta longer than the track", {0x00, 0xFF, 0x01, 0x40, 'a'}, "track 1 breaks off"},
        {"system real-time byte", {0x00, 0xF8}, "track 1 breaks off"},
    };
    for (const Case& k : cases) {
        Track first, broken;
        first.on(0, 60, 100).end();
        bool at_start = strstr(k.what, "status") != nullptr;  // nothing before the break
        if (!at_start) broken.on(0, 72, 100);
        broken.b.insert(broken.b.end(), k.tail.begin(), k.tail.end());
        size_t mark = log_text().size();
        ASSERT_EQ(load(midi(1, 480, {first, broken}), e), 0) << k.what;
        EXPECT_NE(log_since(mark).find(k.log), std::string::npos) << k.what;
        EXPECT_EQ(notes(pattern_at(32)).size(), 1u) << k.what;
        EXPECT_EQ(notes(pattern_at(64)).size(), at_start ? 0u : 1u) << k.what;
    }
    // The file ends inside the second track (its length says more): the
    // notes that are there load.
    Track a, b;
    a.on(0, 60, 100).end();
    b.on(0, 62, 100).on(60, 64, 100).end();
    bytes f = midi(1, 480, {a, b});
    f.resize(f.size() - 4);
    ASSERT_EQ(load(f, e), 0);
    EXPECT_EQ(notes(pattern_at(64)).size(), 2u);
    // More tracks declared than stored: the missing ones get an empty pattern.
    ASSERT_EQ(load(midi(1, 480, {a}, 3), e), 0);
    EXPECT_EQ(count_patterns(e), 4);
    EXPECT_EQ(count_modules(e), 3);
    // Chunks of other kinds are skipped; tracks past the declared count too.
    bytes g = midi(1, 480, {a, b}, 1);
    bytes junk = {'J', 'U', 'N', 'K', 0, 0, 0, 2, 1, 2};
    g.insert(g.begin() + 14, junk.begin(), junk.end());
    ASSERT_EQ(load(g, e), 0);
    EXPECT_EQ(count_patterns(e), 2);
    EXPECT_EQ(notes(pattern_at(32)).size(), 1u);
}

// SMPTE time: 25 frames of 40 ticks are a second, two beats at 120 BPM.
TEST_F(MidiImport, SmpteDivision) {
    Track t;
    t.on(500, 60, 100).on(250, 62, 100).end();
    ASSERT_EQ(load(midi(1, (0x100 - 25) << 8 | 40, {t}), e), 0);
    std::vector<Note> n = notes(pattern_at(32));
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].line, 8);
    EXPECT_EQ(n[1].line, 12);
    sfs_handle f = open_bytes(midi(1, 0xE300 | 10, {t}));
    corvid_midi_file* m = corvid_read_midi_file(f);
    close_bytes(f);
    ASSERT_NE(m, nullptr);
    EXPECT_FLOAT_EQ(m->frames_per_second, 29.97f);
    EXPECT_EQ(m->ticks_per_frame, 10u);
    corvid_midi_file_remove(m);
}

// Files that start as MIDI but cannot be imported fail before the engine
// is touched (and are not taken for a tracker module).
TEST_F(MidiImport, RefusedFilesLeaveTheEngineAlone) {
    Track ok, zero_tempo, big_exp;
    ok.on(0, 60, 100).end();
    zero_tempo.tempo(0, 0).end();
    big_exp.tsig(0, 4, 200).end();
    bytes short_header = {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 1, 0, 1};
    struct Case {
        const char* what;
        bytes file;
        const char* log;
    } cases[] = {
        {"zero ticks per quarter", midi(1, 0, {ok}), "0 ticks per quarter"},
        {"zero ticks per SMPTE frame", midi(1, 0xE700, {ok}), "0 ticks per SMPTE frame"},
        {"tempo 0", midi(1, 480, {ok, zero_tempo}), "sets tempo 0"},
        {"time signature 4/2^200", midi(1, 480, {big_exp}), "time signature of 1/2^200"},
        {"header of 4 bytes", short_header, "header chunk is 4 bytes"},
        {"too many tracks", midi(1, 480, {ok}, CORVID_MIDI_MAX_TRACKS + 1), "1025 tracks (at most 1024)"},
        {"too many format-0 tracks", midi(0, 480, {ok}, CORVID_MIDI_MAX_TRACKS / 16 + 1),
         "65 tracks (at most 64)"},
    };
    int marker = corvid_new_pattern(4, 1, 0, 500, 0, e);
    corvid_set_name(e, "kept");
    for (const Case& k : cases) {
        size_t mark = log_text().size();
        EXPECT_EQ(load(k.file, e), -1) << k.what;
        EXPECT_NE(log_since(mark).find(k.log), std::string::npos) << k.what << ": " << log_since(mark);
        EXPECT_EQ(log_since(mark).find("XM"), std::string::npos) << k.what;
        EXPECT_NE(corvid_get_pattern(marker, e), nullptr);
        EXPECT_STREQ(e->name, "kept");
    }
}

// Copyright notice: the project's name without trailing spaces, unless the
// load keeps the name.
TEST_F(MidiImport, CopyrightNamesTheProject) {
    Track t;
    t.text(0, 2, "(c) Someone  ").on(0, 60, 100).end();
    bytes f = midi(1, 480, {t});
    ASSERT_EQ(load(f, e), 0);
    EXPECT_STREQ(e->name, "(c) Someone");
    corvid_set_name(e, "mine");
    ASSERT_EQ(load(f, e, CORVID_LOAD_KEEP_NAME), 0);
    EXPECT_STREQ(e->name, "mine");
}

// Merging patterns only: the cells name fixed module numbers (track + 1);
// merging modules only adds the generators that play.
TEST_F(MidiImport, MergeModes) {
    Track a, b;
    a.tempo(0, 500000).end();
    b.on(0, 60, 100).end();
    bytes f = midi(1, 480, {a, b});
    ASSERT_EQ(load(f, e, CORVID_LOAD_MERGE_PATTERNS), 0);
    EXPECT_EQ(count_modules(e), 1);
    std::vector<Note> n = notes(pattern_at(64));
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].mod, 1 + 1 + 1);  // track 1 -> module 2
    int patterns = count_patterns(e);
    ASSERT_EQ(load(f, e, CORVID_LOAD_MERGE_MODULES), 0);
    EXPECT_EQ(count_patterns(e), patterns);
    EXPECT_EQ(modules_named("MIDI Track").size(), 1u);
    EXPECT_EQ(modules_named("Amplifier").size(), 1u);
    // Marks of a load with 0x40 stay on what arrived.
    ASSERT_EQ(load(f, e, CORVID_LOAD_KEEP_MARKS), 0);
    EXPECT_TRUE(e->pattern_info[pattern_at(0)].flags & CORVID_INFO_LOADER_MARK);
    EXPECT_TRUE(psynth_get_module((uint32_t)modules_named("MIDI Track")[0], e->net)->flags2 &
                PSYNTH_FLAG2_LOADED);
}

// Speeds above 6 would make zero lines per beat: one line per beat instead.
TEST_F(MidiImport, SlowImportSpeed) {
    Track t;
    t.on(960, 60, 100).end();
    e->import_speed = 8;
    ASSERT_EQ(load(midi(1, 480, {t}), e), 0);
    EXPECT_EQ(e->speed, 8);
    std::vector<Note> n = notes(pattern_at(32));
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].line, 2);
}

// A huge delta asks for a pattern far longer than any song: the events out
// there are left out, with one message, and the load ends quickly.
TEST_F(MidiImport, FarAwayEventsAreLeftOut) {
    Track t;
    t.on(0, 60, 100).on(0x0FFFFFFF, 62, 100).on(0x0FFFFFFF, 64, 100).end();
    size_t mark = log_text().size();
    ASSERT_EQ(load(midi(1, 1, {t}), e), 0);
    EXPECT_EQ(notes(pattern_at(32)).size(), 1u);
    std::string log = log_since(mark);
    size_t at = log.find("too long");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find("too long", at + 1), std::string::npos);
    // Forty thousand of the longest deltas in 1/128 notes: positions far
    // past any line stay where they are instead of running over.
    Track sig, far;
    sig.tsig(0, 4, 7).end();
    for (int i = 0; i < 40000; i++) far.text(0x0FFFFFFF, 1, "");
    far.on(0, 60, 100).end();
    ASSERT_EQ(load(midi(1, 1, {sig, far}), e), 0);
    EXPECT_EQ(notes(pattern_at(64)).size(), 0u);
}

}  // namespace
