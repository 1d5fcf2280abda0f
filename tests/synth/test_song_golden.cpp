// A small song with every effect family, played by the engine and by an
// independent model of the playback rules (tests/tools/song_model.py): the
// two must send the same commands to the same modules at the same frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/common/test_util.h"
#include "tests/synth/song_test.h"

using namespace song_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

struct C {
    int line, track, note, vel, mod, eff, ctl, val;
};

// Module fields below hold the module number + 1; A and B stand for them.
enum { A = -1, B = -2 };

struct Pat {
    int x, lines, tracks;
    const char* name;
    int mute;
    std::vector<C> cells;
};

std::vector<Pat> golden_song() {
    std::vector<Pat> p(3);
    p[0] = {0, 32, 6, nullptr, 0, {}};
    p[0].cells = {
        // Track 0: slides, vibrato, pitch offsets, sample offsets, arpeggio,
        // velocity slides, fine slides, module bits, tuning, retrigger,
        // velocity change, cut, delays, random and borrowed notes.
        {0, 0, 49, 100, A, 0x01, 0, 8},
        {1, 0, 0, 0, 0, 0x02, 0, 4},
        {2, 0, 60, 0, A, 0x03, 0, 0x10},
        {3, 0, 0, 0, 0, 0x04, 0, 0x3408},
        {4, 0, 61, 0, A, 0x05, 0, 128},
        {5, 0, 0, 0, 0, 0x06, 0, 64},
        {6, 0, 0, 0, 0, 0x07, 0, 0x1234},
        {7, 0, 0, 0, 0, 0x08, 0, 0x0304},
        {8, 0, 0, 0, 0, 0x09, 0, 0x22},
        {9, 0, 62, 60, A, 0x0A, 0, 0x0400},
        {10, 0, 0, 0, 0, 0x0A, 0, 0x0003},
        {11, 0, 0, 0, 0, 0x11, 0, 5},
        {12, 0, 0, 0, 0, 0x12, 0, 0},
        {13, 0, 0, 0, 0, 0x13, 0, 0x101},
        {14, 0, 0, 0, 0, 0x14, 0, 0x101},
        {15, 0, 0, 0, 0, 0x15, 0, 0x8C90},
        {16, 0, 65, 0, A, 0x19, 0, 2},
        {17, 0, 66, 40, A, 0x1A, 0, 0x1000},
        {18, 0, 67, 0, A, 0x1C, 0, 0x0003},
        {19, 0, 68, 0, A, 0x1D, 0, 4},
        {20, 0, 69, 0, A, 0x48, 0, 0},
        {21, 0, 70, 0, A, 0x20, 0, 16000},
        {22, 0, 71, 50, A, 0x21, 0, 30000},
        {23, 0, 0, 0, A, 0x22, 2, 20000},
        {24, 0, 0, 0, A, 0x23, 1, 0x8010},
        {25, 0, 61, 0, A, 0x24, 0, 0},
        {26, 0, 63, 0, A, 0x25, 0, 0x0502},
        {27, 0, 0, 0, 0, 0x26, 0, 1},
        {28, 0, 0, 0, A, 0x27, 0, 0x0200},
        {29, 0, 0, 0, 0, 0x28, 0, 4},
        {30, 0, 64, 0, 0, 0x29, 0, 0x0900},
        {31, 0, 128, 0, 0, 0, 0, 0},
        // Track 1: tempo and speed, controllers, the previous-track command,
        // MIDI slot, song flags, note commands, pitch notes, jumps and the
        // pattern-editing effects.
        {0, 1, 40, 0, B, 0x0F, 0, 3},
        {1, 1, 0, 0, 0, 0x0F, 0, 0x00A0},
        {2, 1, 0, 0, 0, 0x1F, 0, 200},
        {3, 1, 0, 0, 0, 0x0F, 0, 6},
        {4, 1, 45, 0, B, 0, 2, 0x4000},
        {5, 1, 0, 0, B, 0, 1, 1000},
        {6, 1, 134, 80, 0, 0x06, 0, 100},
        {7, 1, 50, 0, B, 0x35, 0, 0x0282},
        {8, 1, 0, 0, 0, 0x34, 0, 0x0100},
        {9, 1, 52, 0, B, 0x01, 0, 20},
        {10, 1, 0, 0, 0, 0x34, 0, 0x0001},
        {11, 1, 140, 0, B, 0, 0, 0},
        {12, 1, 129, 0, 0, 0, 0, 0},
        {13, 1, 133, 0, B, 0, 0, 10000},
        {14, 1, 133, 0, B, 0x03, 0, 9000},
        {15, 1, 0, 0, 0, 0x32, 0, 3},
        {16, 1, 0, 0, 0, 0x31, 0, 1},
        {20, 1, 0, 0, 0, 0x38, 0, 0x02FF},
        {22, 1, 0, 0, 0, 0x39, 0, 0x0201},
        {24, 1, 0, 0, 0, 0x3A, 0, 0x0205},
        {26, 1, 0, 0, 0, 0x3B, 0, 0x000A},
        {27, 1, 0, 0, 0, 0x3C, 0, 0x010A},
        {28, 1, 0, 0, 0, 0x3D, 0, 0x0A02},
        // Track 2: a run of previous-track cells, a fractional delay, cells
        // changed by the editing effects.
        {0, 2, 55, 0, A, 0x06, 0, 0},
        {0, 3, 134, 0, 0, 0x05, 0, 256},
        {2, 2, 57, 0, A, 0x43, 0, 0},
        {20, 2, 44, 0, A, 0, 0, 0},
        {21, 2, 33, 0, A, 0, 0, 0},
        {28, 2, 0, 0, A, 0, 0, 0},
        {5, 3, 60, 0, B, 0x1D, 0, 0},
        {1, 4, 80, 0, B, 0, 0, 0},
        {3, 4, 128, 0, 0, 0, 0, 0},
        {10, 5, 70, 30, B, 0x0A, 0, 0x0002},
    };
    p[1] = {8, 16, 2, "0A", 0, {}};
    p[1].cells = {
        {0, 0, 72, 0, B, 0x04, 0, 0x2010},
        {4, 0, 73, 0, A, 0x08, 0, 0x0407},
        {8, 0, 128, 0, 0, 0, 0, 0},
        {2, 1, 74, 0, B, 0x11, 0, 3},
    };
    p[2] = {24, 16, 1, nullptr, 1, {}};
    p[2].cells = {{0, 0, 75, 0, A, 0, 0, 0}};
    return p;
}

// Plays the song in the engine and in the model and compares, module by
// module, what each module received. Returns the engine's records.
void play_and_compare(const std::vector<Pat>& song, int64_t frames, const std::string& tag,
                      bool expect_busy) {
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no python3";
    clear_logs();
    corvid_engine* e = new_engine();
    e->autostop = 1;
    int a = add_recorder(e);
    int b = add_recorder(e);

    std::ostringstream js;
    js << "{\"rate\":44100,\"random_state\":" << e->random_state << ",\"autostop\":1,";
    js << "\"frames\":" << frames << ",";
    js << "\"modules\":[{\"num\":" << a << ",\"ctls\":[[1,0,32768],[0,0,1000]]},";
    js << "{\"num\":" << b << ",\"ctls\":[[1,0,32768],[0,0,1000]]}],\"patterns\":[";
    for (size_t i = 0; i < song.size(); i++) {
        const Pat& p = song[i];
        int slot = corvid_new_pattern(p.lines, p.tracks, p.x, 0, 1, e);
        ASSERT_EQ(slot, (int)i);
        if (p.name) corvid_set_pattern_name(slot, p.name, e);
        if (p.mute) corvid_set_pattern_flags(slot, 0, CORVID_INFO_MUTE, 1, e);
        js << (i ? "," : "") << "{\"x\":" << p.x << ",\"lines\":" << p.lines << ",\"tracks\":" << p.tracks
           << ",\"mute\":" << p.mute;
        if (p.name) js << ",\"name\":\"" << p.name << "\"";
        js << ",\"cells\":[";
        for (size_t k = 0; k < p.cells.size(); k++) {
            C c = p.cells[k];
            if (c.mod == A) c.mod = a + 1;
            if (c.mod == B) c.mod = b + 1;
            set_cell(e, slot, c.line, c.track, cell(c.note, c.vel, c.mod, c.eff, c.val, c.ctl));
            js << (k ? "," : "") << "[" << c.line << "," << c.track << "," << c.note << "," << c.vel << ","
               << c.mod << "," << c.eff << "," << c.ctl << "," << c.val << "]";
        }
        js << "]}";
    }
    js << "]}";
    std::string desc = ktest::sandbox_path(tag + "_song.json");
    std::ofstream(desc) << js.str();

    corvid_play(0, 1, -1, e);
    render(e, frames - 1, 1000);  // plus the frame the play command rendered

    std::string cmd = py + " " + ktest::source_dir() + "/tests/tools/song_model.py " + desc;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> model[8], engine[8];
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        long long fr;
        int mod, c, id, ctl, val, pitch;
        ASSERT_EQ(sscanf(line, "%lld %d %d %d %d %d %d", &fr, &mod, &c, &id, &ctl, &val, &pitch), 7) << line;
        char buf[160];
        snprintf(buf, sizeof(buf), "%lld %d %d %d %d %d", fr, c, id, ctl, val, pitch);
        model[mod & 7].push_back(buf);
    }
    ASSERT_EQ(pclose(f), 0);
    std::ofstream golden(ktest::sandbox_path(tag + "_events.txt"));
    for (int m : {a, b}) {
        // Delivery order inside a block is by frame; the model lists in
        // queue order, so both are put in frame order (stable).
        std::vector<Rec> recs;
        for (const Rec& r : g_logs[m])
            if (r.command != PSYNTH_CMD_TEMPO) recs.push_back(r);
        std::stable_sort(recs.begin(), recs.end(),
                         [](const Rec& x, const Rec& y) { return x.frame < y.frame; });
        for (const Rec& r : recs) {
            char buf[160];
            snprintf(buf, sizeof(buf), "%lld %d %d %d %d %d", (long long)r.frame, r.command, r.id,
                     r.ctl & 0xFFFF, r.value & 0xFFFF, r.pitch);
            engine[m].push_back(buf);
            golden << m << " " << buf << "\n";
        }
        std::vector<std::string>& mm = model[m];
        std::stable_sort(mm.begin(), mm.end(), [](const std::string& x, const std::string& y) {
            return std::stoll(x) < std::stoll(y);
        });
        size_t n = std::max(mm.size(), engine[m].size());
        int shown = 0;
        for (size_t i = 0; i < n && shown < 10; i++) {
            std::string x = i < engine[m].size() ? engine[m][i] : "-";
            std::string y = i < mm.size() ? mm[i] : "-";
            if (x != y) {
                ADD_FAILURE() << tag << ": module " << m << " event " << i << ": engine " << x << " model "
                              << y;
                shown++;
            }
        }
        if (expect_busy) {
            EXPECT_GT(engine[m].size(), 40u);
        }
    }
    if (tag == "golden") {
        // Every effect family left its mark.
        auto count = [&](int m, int c) { return only(g_logs[m], c).size(); };
        EXPECT_GT(count(a, PSYNTH_CMD_SET_PITCH), 10u);
        EXPECT_GT(count(a, PSYNTH_CMD_SET_VELOCITY), 3u);
        EXPECT_EQ(count(a, PSYNTH_CMD_SET_SAMPLE_OFFSET), 1u);
        EXPECT_EQ(count(a, PSYNTH_CMD_SET_SAMPLE_OFFSET2), 1u);
        EXPECT_EQ(count(a, PSYNTH_CMD_SET_MODULE_BITS), 1u);
        EXPECT_EQ(count(a, PSYNTH_CMD_SET_TUNING), 1u);
        EXPECT_EQ(count(b, PSYNTH_CMD_SET_MIDI_SLOT), 1u);
        EXPECT_EQ(count(b, PSYNTH_CMD_CLEAN), 1u);
        EXPECT_EQ(count(b, PSYNTH_CMD_ALL_NOTES_OFF), 1u);
        EXPECT_EQ(count(a, PSYNTH_CMD_STOP), 1u);
        EXPECT_EQ(e->playing, 0);
    }
    free_engine(e);
}

TEST(SongGolden, EngineMatchesTheModel) {
    play_and_compare(golden_song(), 44100 * 7, "golden", true);
}

// Songs of random cells drawn from the effects the model covers. Tuning
// (0x15) is left to the fixed song: the net applies it when the block
// renders, so a note later in the same block still hears the old tuning,
// which the model does not follow.
TEST(SongGolden, RandomSongsMatchTheModel) {
    uint32_t seed = 20261214;
    auto rnd = [&](int n) {
        seed = seed * 1103515245u + 12345u;
        return (int)((seed >> 8) % (uint32_t)n);
    };
    static const int effects[] = {0,    0,    0,    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                  0x0A, 0x0F, 0x11, 0x12, 0x13, 0x14, 0x19, 0x1A, 0x1C, 0x1D, 0x1F, 0x20,
                                  0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x31, 0x32, 0x34,
                                  0x35, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x44, 0x50, 0x5F};
    static const int notes[] = {0, 0, 0, 1, 30, 61, 90, 127, 128, 129, 133, 134, 140};
    static const char* names[] = {"01", "02", "0A"};
    for (int song_no = 0; song_no < 30; song_no++) {
        std::vector<Pat> song;
        int pats = 1 + rnd(3);
        for (int i = 0; i < pats; i++) {
            Pat p{rnd(12), 4 + rnd(20), 1 + rnd(4), names[i], rnd(5) == 0, {}};
            if (i == 0) p.x = 0, p.mute = 0;
            for (int l = 0; l < p.lines; l++)
                for (int t = 0; t < p.tracks; t++) {
                    if (rnd(3) == 0) continue;
                    C c{l,
                        t,
                        notes[rnd(13)],
                        rnd(4) ? 0 : rnd(130),
                        rnd(3) == 0 ? 0 : (rnd(2) ? A : B),
                        effects[rnd(sizeof(effects) / sizeof(effects[0]))],
                        rnd(4),
                        rnd(65536)};
                    if (c.eff == 0x0F) c.val = rnd(2) ? rnd(32) : 60 + rnd(240);
                    if (c.eff == 0x1F) c.val = 60 + rnd(240);
                    if (c.eff >= 0x24 && c.eff <= 0x29) c.val = rnd(2) ? rnd(24) : rnd(24) | rnd(24) << 8;
                    if (c.eff == 0x31 || c.eff == 0x32) c.val = rnd(6);
                    if (c.note == 133) c.val = rnd(61440) - 30720;
                    if (c.eff >= 0x38 && c.eff <= 0x3D) c.val = rnd(4) << 8 | rnd(12);
                    c.val &= 0xFFFF;  // the cell's 16 bits, as both sides read them
                    p.cells.push_back(c);
                }
            song.push_back(p);
        }
        play_and_compare(song, 44100 * 3, "random" + std::to_string(song_no), false);
    }
}

}  // namespace
