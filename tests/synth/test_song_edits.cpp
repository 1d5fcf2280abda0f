// Patterns edited while the song plays (removed, moved: the play order
// follows and their notes end), pattern sizes past what memory or int
// indexes hold, and songs that reach the ends of the timeline: lengths
// without a map per line, positions and jumps near the int limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

#include "base/smem.h"
#include "tests/common/test_util.h"
#include "tests/synth/song_test.h"

using namespace song_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

constexpr int kLine = 5292;  // frames per line at 44,100 Hz, 125 BPM, speed 6

// Offline song with one recorder. The play command renders one frame, so
// line L starts at song frame L x kLine and `now` counts the frames so far.
struct Song {
    corvid_engine* e;
    int rec;
    int64_t now = 0;
    Song() {
        clear_logs();
        e = new_engine();
        rec = add_recorder(e);
    }
    ~Song() { free_engine(e); }
    int m() const { return rec + 1; }
    int pattern(int x, int lines, int tracks = 2) { return corvid_new_pattern(lines, tracks, x, 0, 1, e); }
    void play() {
        corvid_play(0, 1, -1, e);
        now = 1;
    }
    void run(int64_t frames) {
        render(e, frames);
        now += frames;
    }
    // Records of one command at or after a frame.
    std::vector<Rec> from(int command, int64_t frame) {
        std::vector<Rec> v;
        for (const Rec& r : only(g_logs[rec], command))
            if (r.frame >= frame) v.push_back(r);
        return v;
    }
};

TEST(PatternEdits, RemovalWhileThePatternPlays) {
    // a (x 0, 16 lines) holds a note from line 0; its clone k (x 16) plays
    // the same note from line 16 through the same play state; b (x 0, 32
    // lines) plays a note on line 8 and another on line 24 through state 1.
    struct Case {
        const char* what;
        int at_line;    // where the removal happens
        char removed;   // 'a', 'k' or 'b'
        bool note_off;  // a note of state 0 ends at the removal
        int b_line;     // the next line where b's note still starts (-1 none)
    } cases[] = {
        {"the pattern itself", 2, 'a', true, 8},
        {"its clone while the clone plays", 18, 'k', true, 24},
        {"the parent while its clone plays", 18, 'a', true, 24},
        {"a clone that has not started", 2, 'k', false, 8},
        {"the other pattern", 2, 'b', false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Song s;
        int a = s.pattern(0, 16);
        int k = corvid_clone_pattern(a, 16, 0, s.e);
        int b = s.pattern(0, 32);
        set_cell(s.e, a, 0, 0, cell(61, 0, s.m()));
        set_cell(s.e, b, 8, 1, cell(71, 0, s.m()));
        set_cell(s.e, b, 24, 1, cell(71, 0, s.m()));
        s.play();
        s.run((int64_t)c.at_line * kLine + 100 - 1);
        const int64_t at = s.now;
        int slot = c.removed == 'a' ? a : c.removed == 'k' ? k : b;
        corvid_remove_pattern(slot, s.e);
        // Two more passes over the song: the order holds no empty slot.
        s.run(70 * kLine);
        auto offs = s.from(PSYNTH_CMD_NOTE_OFF, at);
        bool off_at_once = !offs.empty() && offs[0].frame == at && offs[0].id == 0;
        EXPECT_EQ(off_at_once, c.note_off);
        auto ons = s.from(PSYNTH_CMD_NOTE_ON, at);
        if (c.b_line >= 0) {
            ASSERT_FALSE(ons.empty());
            EXPECT_EQ(ons[0].frame, (int64_t)c.b_line * kLine);
            EXPECT_EQ(ons[0].ctl, 70);
            EXPECT_EQ(ons[0].id, 65536 + 1);
        } else {
            // Only a's note is left; it plays once a pass.
            for (const Rec& r : ons) EXPECT_EQ(r.ctl, 60);
            EXPECT_FALSE(ons.empty());
        }
        EXPECT_EQ(s.e->length_lines, 32);
        EXPECT_EQ(s.e->playing, 1);
    }
}

TEST(PatternEdits, RowModeRemovalReleasesOnlyItsNotes) {
    // Rows 0 and 1 each sound a note; a in row 0 keeps its notes past its
    // end, but taken out of the song it lets them go. b's note sounds on.
    clear_logs();
    corvid_engine* e = new_engine(44100, CORVID_FLAG_ROW_MODE);
    int rec = add_recorder(e);
    int a = corvid_new_pattern(8, 2, 0, 0, 1, e);
    int b = corvid_new_pattern(8, 2, 0, 32, 1, e);
    corvid_set_pattern_flags(a, CORVID_PATTERN_FLAG_NO_NOTES_OFF, 0, 1, e);
    set_cell(e, a, 0, 0, cell(61, 0, rec + 1));
    set_cell(e, b, 0, 1, cell(71, 0, rec + 1));
    corvid_play(0, 1, -1, e);
    render(e, 2 * kLine - 1);
    corvid_remove_pattern(a, e);
    render(e, kLine);
    auto offs = only(g_logs[rec], PSYNTH_CMD_NOTE_OFF);
    ASSERT_EQ(offs.size(), 1u);
    EXPECT_EQ(offs[0].id, 0);
    EXPECT_EQ(offs[0].frame, 2 * kLine);
    free_engine(e);
}

TEST(PatternEdits, RemovalShortensTheSong) {
    Song s;
    int a = s.pattern(0, 8);
    int b = s.pattern(8, 24);
    set_cell(s.e, a, 0, 0, cell(61, 0, s.m()));
    s.play();
    s.run(2 * kLine);
    corvid_remove_pattern(b, s.e);
    EXPECT_EQ(s.e->length_lines, 8);
    // The song now ends at line 8 and starts again: a's note at line 8.
    s.run(7 * kLine);
    auto ons = s.from(PSYNTH_CMD_NOTE_ON, 0);
    ASSERT_EQ(ons.size(), 2u);
    EXPECT_EQ(ons[1].frame, 8 * kLine);
}

TEST(PatternEdits, MovingWhilePlaying) {
    // b (x 0, 4 lines) sounds a note from line 0; a (x 4) sounds one from
    // line 4, through the same play state. At line 2 b moves to x 12: its
    // note ends at once and starts again at line 12. At line 6 a moves to
    // x 16: its note ends at once and starts again there.
    Song s;
    int b = s.pattern(0, 4);
    int a = s.pattern(4, 8);
    set_cell(s.e, b, 0, 0, cell(61, 0, s.m()));
    set_cell(s.e, a, 0, 0, cell(71, 0, s.m()));
    s.play();
    s.run(2 * kLine + 50 - 1);
    const int64_t first = s.now;
    corvid_move_pattern(b, 12, 0, s.e);
    EXPECT_EQ(s.e->pattern_info[b].x, 12);
    EXPECT_EQ(s.e->length_lines, 16);
    s.run(4 * kLine);
    const int64_t second = s.now;
    corvid_move_pattern(a, 16, 0, s.e);
    EXPECT_EQ(s.e->length_lines, 24);
    s.run(12 * kLine);

    auto offs = s.from(PSYNTH_CMD_NOTE_OFF, first);
    ASSERT_GE(offs.size(), 2u);
    EXPECT_EQ(offs[0].frame, first);
    EXPECT_EQ(offs[1].frame, second);
    EXPECT_EQ(offs[1].id, 0);  // the state a's note started in
    auto ons = s.from(PSYNTH_CMD_NOTE_ON, first);
    ASSERT_EQ(ons.size(), 3u);
    const int want_ctl[] = {70, 60, 70};
    const int want_line[] = {4, 12, 16};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ons[i].ctl, want_ctl[i]) << i;
        EXPECT_EQ(ons[i].frame, (int64_t)want_line[i] * kLine) << i;
    }
}

TEST(PatternEdits, MovedPatternTakesAFreeState) {
    // a and b overlap at x 0 (states 0 and 1); c at x 8 reuses state 0.
    // Moving c onto x 2 while a plays must not share a's state.
    Song s;
    int a = s.pattern(0, 8);
    int b = s.pattern(0, 16);
    int c = s.pattern(8, 4);
    s.play();
    s.run(kLine);
    EXPECT_EQ(s.e->pattern_info[c].state, 0);
    corvid_move_pattern(c, 2, 0, s.e);
    int sc = s.e->pattern_info[c].state;
    EXPECT_NE(sc, s.e->pattern_info[a].state);
    EXPECT_NE(sc, s.e->pattern_info[b].state);
    ASSERT_EQ(s.e->order_count, 3);
    EXPECT_EQ(s.e->order[0], a);
    EXPECT_EQ(s.e->order[1], b);
    EXPECT_EQ(s.e->order[2], c);
    corvid_stop(s.e);
    corvid_move_pattern(a, 40, 8, s.e);
    EXPECT_EQ(s.e->pattern_info[a].x, 40);
    EXPECT_EQ(s.e->pattern_info[a].y, 8);
    corvid_move_pattern(99, 0, 0, s.e);  // no such slot: nothing happens
}

TEST(PatternLimits, SizesBeyondTheCellLimitAreRefused) {
    // A count of cells whose byte size wraps to 32 bytes, counts past the
    // limit, and counts whose product only overflows int.
    const struct {
        int lines, tracks;
    } cases[] = {
        {1263665316, 1824726041}, {100000, 100000}, {INT_MAX, INT_MAX}, {INT_MAX, 1}, {1, INT_MAX},
        {65536, 65536},
    };
    corvid_engine* e = new_engine();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " x " << c.tracks);
        EXPECT_EQ(corvid_new_pattern(c.lines, c.tracks, 0, 0, 1, e), -1);
        for (int i = 0; i < e->pattern_slots; i++) EXPECT_EQ(e->patterns[i], nullptr) << i;
    }
    // Growing a pattern past the limit leaves it as it was.
    int p = corvid_new_pattern(4, 4, 0, 0, 1, e);
    ASSERT_GE(p, 0);
    corvid_get_cell(p, 3, 3, e)->note = 9;
    corvid_pattern_set_number_of_channels(p, INT_MAX, e);
    EXPECT_EQ(corvid_pattern_set_number_of_lines(p, INT_MAX, 0, e), -1);
    corvid_pattern_set_number_of_channels(p, CORVID_MAX_PATTERN_CELLS / 4 + 1, e);
    EXPECT_EQ(corvid_pattern_set_number_of_lines(p, CORVID_MAX_PATTERN_CELLS / 4 + 1, 1, e), -1);
    const corvid_pattern* pat = e->patterns[p];
    EXPECT_EQ(pat->alloc_tracks, 4);
    EXPECT_EQ(pat->alloc_lines, 4);
    EXPECT_EQ(pat->tracks, 4);
    EXPECT_EQ(pat->lines, 4);
    EXPECT_EQ(corvid_get_cell(p, 3, 3, e)->note, 9);
    free_engine(e);
}

// Cells that a size change or a removal replaces go to the host's retire
// hook, not back to the allocator: a reader outside the engine's lock (a
// view, a save on another thread) may still hold them. The cells keep
// their places in the new block. Engines the hook does not know free at once.
std::vector<void*> g_retired;
corvid_engine* g_hooked;
bool retire_for_test(void* block, corvid_engine* e) {
    if (e != g_hooked) return false;
    g_retired.push_back(block);
    return true;
}
const corvid_retire_hook kTestHook = {retire_for_test};

TEST(PatternEdits, ReplacedCellsGoToTheRetireHook) {
    corvid_engine* e = new_engine();
    g_hooked = e;
    g_retired.clear();
    corvid_set_retire_hook(&kTestHook);
    int p = corvid_new_pattern(4, 4, 0, 0, 1, e);
    ASSERT_GE(p, 0);
    corvid_get_cell(p, 3, 3, e)->note = 9;
    const struct {
        const char* what;
        void (*edit)(int p, corvid_engine* e);
    } edits[] = {
        {"more lines", [](int p, corvid_engine* e) { corvid_pattern_set_number_of_lines(p, 64, 0, e); }},
        {"more tracks", [](int p, corvid_engine* e) { corvid_pattern_set_number_of_channels(p, 16, e); }},
    };
    for (const auto& c : edits) {
        SCOPED_TRACE(c.what);
        void* before = e->patterns[p]->cells;
        const size_t n = g_retired.size();
        c.edit(p, e);
        ASSERT_EQ(g_retired.size(), n + 1);
        EXPECT_EQ(g_retired.back(), before);
        EXPECT_NE((void*)e->patterns[p]->cells, before);
        EXPECT_EQ(corvid_get_cell(p, 3, 3, e)->note, 9);
        EXPECT_EQ(corvid_get_cell(p, 2, 3, e)->note, 0);
    }
    void* last = e->patterns[p]->cells;
    corvid_remove_pattern(p, e);
    ASSERT_EQ(g_retired.size(), 3u);
    EXPECT_EQ(g_retired.back(), last);
    corvid_set_retire_hook(nullptr);
    for (void* b : g_retired) smem_free(b);
    free_engine(e);
}

TEST(PatternLimits, FarPatternLengthNeedsNoMapPerLine) {
    // Two billion lines away: the length comes from the tempo changes, not
    // from a 4-byte entry per line (eight gigabytes).
    Song s;
    int p = s.pattern(2000000000, 16, 1);
    set_cell(s.e, p, 8, 0, cell(0, 0, 0, CORVID_FX_BPM, 250));  // twice the tempo from there on
    EXPECT_EQ(corvid_get_length_lines(s.e), 2000000016);
    const uint64_t peak = smem_get_peak(), use = smem_get_usage();
    int64_t frames = corvid_get_length_frames(0, 0, s.e);
    EXPECT_EQ(frames, (2000000008LL * kLine * 256 + 8LL * (kLine / 2) * 256) / 256);
    EXPECT_LE(smem_get_peak(), std::max(peak, use + (1u << 20)));
    EXPECT_EQ(corvid_get_length_frames(2000000004, 8, s.e), 4LL * kLine + 4LL * (kLine / 2));
    s.play();
    EXPECT_EQ(s.e->length_frames, frames);
    s.run(kLine);
    EXPECT_EQ(s.e->line, 1);
}

TEST(PatternLimits, LengthEqualsTheSumOfTheMap) {
    // Random songs of overlapping, muted and solo patterns with tempo cells:
    // the length of any range is what the time map of that range adds up.
    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int song = 0; song < 40; song++) {
        SCOPED_TRACE(song);
        corvid_engine* e = new_engine(pick(0, 1) ? 44100 : 48000);
        e->bpm = (uint16_t)pick(60, 200);
        e->speed = (uint8_t)pick(1, 8);
        int patterns = pick(1, 5);
        for (int i = 0; i < patterns; i++) {
            int lines = pick(1, 24), tracks = pick(1, 3);
            int p = corvid_new_pattern(lines, tracks, pick(-8, 40), 0, 1, e);
            if (pick(0, 5) == 0) corvid_set_pattern_flags(p, 0, CORVID_INFO_MUTE, 1, e);
            if (pick(0, 7) == 0) corvid_set_pattern_flags(p, 0, CORVID_INFO_SOLO, 1, e);
            for (int n = pick(0, 6); n > 0; n--) {
                static const int values[] = {0, 1, 3, 31, 32, 0xF003, 0xF1FF, 90, 20000};
                int eff = pick(0, 1) ? 0x0F : 0x1F;
                set_cell(e, p, pick(0, lines - 1), pick(0, tracks - 1),
                         cell(0, 0, 0, eff, values[pick(0, 8)]));
            }
        }
        int end = corvid_get_length_lines(e);
        for (int first : {-9, 0, 5}) {
            for (int count : {0, 1, 17, 64}) {
                int n = count ? count : end - first;
                int64_t want = 0;
                if (n > 0) {
                    std::vector<corvid_time_map_entry> map((size_t)n);
                    want = corvid_get_time_map(map.data(), nullptr, first, n, e);
                }
                EXPECT_EQ(corvid_get_length_frames(first, count, e), want) << first << " " << count;
            }
        }
        free_engine(e);
    }
}

TEST(PatternLimits, PositionsAndJumpsAtTheEndsOfTheTimeline) {
    // Patterns at the last and first lines an int holds, play from either
    // end, and jumps that would land past them: the song ends (and starts
    // over) instead of overflowing.
    Song s;
    int hi = s.pattern(INT_MAX - 8, 16, 1);
    int lo = s.pattern(INT_MIN, 16, 1);
    set_cell(s.e, hi, 0, 0, cell(61, 0, s.m()));
    EXPECT_EQ(corvid_get_length_lines(s.e), INT_MAX);
    corvid_sort_patterns(s.e);
    EXPECT_EQ(s.e->length_lines, INT_MAX);
    EXPECT_EQ(corvid_get_length_frames(INT_MAX - 16, 0, s.e), 16LL * kLine);
    EXPECT_EQ(corvid_get_length_frames(INT_MIN, 0, s.e), 4294967295LL * kLine);

    corvid_play(INT_MAX - 10, 1, -1, s.e);
    s.run(12 * kLine);
    EXPECT_EQ(s.from(PSYNTH_CMD_NOTE_ON, 0).size(), 1u);
    EXPECT_GE(s.e->line, 0);  // ended at INT_MAX and went on at line 0
    EXPECT_LT(s.e->line, 4);

    // Jumps by 65,535 lines: modes 1 and 3 from the last pattern run past
    // the song end; modes 2 and 4 from the first one land on INT_MIN.
    const struct {
        int mode, slot, start;
        bool ends;
    } jumps[] = {{1, hi, INT_MAX - 9, true},
                 {3, hi, INT_MAX - 9, true},
                 {2, lo, INT_MIN, false},
                 {4, lo, INT_MIN, false}};
    for (const auto& j : jumps) {
        SCOPED_TRACE(j.mode);
        s.e->jump_mode = (uint8_t)j.mode;
        set_cell(s.e, j.slot, 2, 0, cell(0, 0, 0, CORVID_FX_JUMP, 0xFFFF));
        corvid_play(j.start, 1, -1, s.e);
        s.run(6 * kLine);
        EXPECT_TRUE(s.e->playing);
        if (j.ends)
            EXPECT_LT(s.e->line, 6);
        else
            EXPECT_LT(s.e->line, INT_MIN + 4);
        set_cell(s.e, j.slot, 2, 0, cell(0, 0, 0));
    }
    corvid_stop(s.e);
}

}  // namespace
