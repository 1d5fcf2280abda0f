// The song engine record, patterns on the timeline (order, play states,
// clones, resizing, rotation), the time map and the module text table.
#include <gtest/gtest.h>

#include <cstring>

#include "base/sprofile.h"
#include "base/stime.h"
#include "tests/common/test_util.h"
#include "tests/synth/song_test.h"

using namespace song_test;

namespace {

// Checks the song engine through its C interface: a fresh engine's fields and host lock calls, the
// sorting of patterns and their play states, edits to cells, the tempo map, and the module texts
// in two languages. Most tests make an engine, place patterns, call one operation and read the
// engine's fields or cells directly. Adding patterns by hand is followed by corvid_sort_patterns
// where a test reads the order or the states. The text test needs no engine but changes the global
// language, which it puts back at the end.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

// The two vectors grow together: entry i of each belongs to the same host call.
struct HostLog {
    std::vector<int> codes;
    std::vector<corvid_engine*> engines;
};

// The user pointer is the HostLog given to corvid_init. The engine calls back during corvid_close
// too, so the log must outlive the close.
int host_cb(int code, void* user, corvid_engine* e) {
    HostLog* h = (HostLog*)user;
    h->codes.push_back(code);
    h->engines.push_back(e);
    return 0;
}

TEST(SongEngine, FreshEngineDefaultsAndHostLock) {
    HostLog h;
    // The engine lives in raw memory from smem_alloc, so the teardown has three steps in a fixed
    // order: corvid_close, an explicit destructor call, then smem_free.
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI, 44100, nullptr, nullptr, host_cb, &h, e);
    EXPECT_EQ(e->bpm, 125);
    EXPECT_EQ(e->speed, 6);
    EXPECT_EQ(e->tgrid, 4);
    EXPECT_EQ(e->tgrid2, 4);
    EXPECT_EQ(e->song_flags, 9u);
    EXPECT_EQ(e->base_version, 0x02010300u);
    EXPECT_EQ(e->state_count, 64);
    EXPECT_EQ(e->order_count, 0);
    EXPECT_EQ(e->length_lines, 0);
    EXPECT_EQ(e->ready, 1);
    EXPECT_EQ(e->last_generator, -1);
    EXPECT_EQ(e->loop_pattern, -1);
    char expect[64];
    // Year and month are compared with the clock; for the rest of the time stamp the length of 16
    // characters is enough.
    snprintf(expect, sizeof(expect), "%d-%02d-", (int)stime_year(), (int)stime_month());
    EXPECT_EQ(strncmp(e->name, expect, strlen(expect)), 0) << e->name;
    EXPECT_EQ(strlen(e->name), strlen("2025-09-29 20-50"));
    ASSERT_EQ(h.codes.size(), 2u);
    EXPECT_EQ(h.codes[0], CORVID_HOST_LOCK);
    EXPECT_EQ(h.codes[1], CORVID_HOST_UNLOCK);
    // The lock taken during init comes with a null engine, while the one at close below carries e.
    // A host callback has to accept both.
    EXPECT_EQ(h.engines[0], nullptr);

    corvid_set_name(e, "");
    ASSERT_NE(e->name, nullptr);
    EXPECT_STREQ(e->name, "");

    h.codes.clear();
    h.engines.clear();
    corvid_close(e);
    ASSERT_EQ(h.codes.size(), 2u);
    EXPECT_EQ(h.engines[0], e);
    EXPECT_EQ(e->ready, 0);
    // A second close of a closed engine frees nothing twice.
    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
}

TEST(SongEngine, DefaultPatternAndNotReady) {
    corvid_engine* e = new_engine(44100, CORVID_FLAG_DEFAULT_PATTERN);
    corvid_pattern* p = corvid_get_pattern(0, e);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lines, 32);
    EXPECT_EQ(p->tracks, 4);
    EXPECT_EQ(e->pattern_info[0].x, 0);
    // The length is already set without a call to corvid_sort_patterns in the test.
    EXPECT_EQ(e->length_lines, 32);
    free_engine(e);

    e = new_engine(44100, CORVID_FLAG_NOT_READY);
    EXPECT_EQ(e->ready, 0);
    // Apart from the frame count the request stays zeroed. The same request gives 0 while ready is
    // 0 and 1 once ready is set by hand.
    corvid_render_request rq{};
    rq.frames = 10;
    EXPECT_EQ(corvid_render(&rq, e), 0);
    e->ready = 1;
    EXPECT_EQ(corvid_render(&rq, e), 1);
    free_engine(e);
}

TEST(Patterns, OrderAndPlayStates) {
    corvid_engine* e = new_engine();
    int a = corvid_new_pattern(16, 4, 8, 0, 1, e);   // x 8
    int b = corvid_new_pattern(16, 4, 0, 32, 2, e);  // x 0, 16 lines
    int c = corvid_new_pattern(8, 4, 0, 64, 3, e);   // x 0, 8 lines
    // Sorting goes by x, and at equal x the shorter pattern comes first, so c precedes b although
    // b was made earlier. Each pattern then takes the lowest state free at its start: c gets 0, b
    // gets 1, and a at x 8 gets 0 again because c ended there.
    corvid_sort_patterns(e);
    ASSERT_EQ(e->order_count, 3);
    EXPECT_EQ(e->order[0], c);
    EXPECT_EQ(e->order[1], b);
    EXPECT_EQ(e->order[2], a);
    EXPECT_EQ(e->pattern_info[c].state, 0);
    EXPECT_EQ(e->pattern_info[b].state, 1);
    EXPECT_EQ(e->pattern_info[a].state, 0);
    EXPECT_EQ(e->length_lines, 24);
    EXPECT_EQ(corvid_count_overlaps(e), 2);

    e->line = 9;
    corvid_select_patterns(0, e);
    EXPECT_EQ(e->current[0], 1);  // b
    EXPECT_EQ(e->current[1], 2);  // a
    EXPECT_EQ(e->current[2], -1);
    EXPECT_EQ(e->order_cursor, 2);
    free_engine(e);
}

TEST(Patterns, RowModeStates) {
    corvid_engine* e = new_engine(44100, CORVID_FLAG_ROW_MODE);
    int a = corvid_new_pattern(4, 1, 0, 40, 1, e);
    int b = corvid_new_pattern(4, 1, 0, -100, 1, e);
    int c = corvid_new_pattern(4, 1, 0, 100000, 1, e);
    corvid_sort_patterns(e);
    // In row mode the state follows from y, with 32 units to a row: 40 / 32 = 1. Rows outside the
    // range are clamped, so -100 gives 0 and 100000 gives 63, the last of the 64 states.
    EXPECT_EQ(e->pattern_info[a].state, 1);
    EXPECT_EQ(e->pattern_info[b].state, 0);
    EXPECT_EQ(e->pattern_info[c].state, 63);
    free_engine(e);
}

TEST(Patterns, ClonesRemovalAndNames) {
    corvid_engine* e = new_engine();
    int a = corvid_new_pattern(8, 2, 0, 0, 1, e);
    // Muted before cloning, so that the clone's flags below show the mute being copied along with
    // the clone mark.
    corvid_set_pattern_flags(a, 0, CORVID_INFO_MUTE, 1, e);
    int k1 = corvid_clone_pattern(a, 8, 0, e);
    int k2 = corvid_clone_pattern(k1, 16, 0, e);  // a clone of a clone shares a
    EXPECT_EQ(e->patterns[k1], e->patterns[a]);
    EXPECT_EQ(e->pattern_info[k2].parent, a);
    EXPECT_EQ(e->pattern_info[k1].flags, (uint32_t)(CORVID_INFO_CLONE | CORVID_INFO_MUTE));
    corvid_set_pattern_name(k1, "0A", e);
    // Clones share one pattern record, so a name given through k1 is also a's name, and the search
    // answers with a's slot.
    EXPECT_EQ(corvid_find_pattern("0A", e), a);
    EXPECT_EQ(corvid_find_pattern(nullptr, e), -1);

    corvid_remove_pattern(k2, e);  // a clone: the pattern stays
    EXPECT_EQ(e->patterns[k2], nullptr);
    EXPECT_NE(e->patterns[a], nullptr);
    corvid_remove_pattern(a, e);  // the pattern: its clones go too
    EXPECT_EQ(e->patterns[k1], nullptr);
    // All three slots are empty by now, so the lowest one is handed out next.
    EXPECT_EQ(corvid_get_free_pattern_slot(e), 0);

    // A slot past the 16 of the first growth.
    for (int i = 0; i < 17; i++) corvid_new_pattern(1, 1, i, 0, 1, e);
    EXPECT_EQ(e->pattern_slots, 32);
    free_engine(e);
}

TEST(Patterns, ResizeKeepsAndRescalesCells) {
    corvid_engine* e = new_engine();
    int a = corvid_new_pattern(16, 2, 0, 0, 1, e);
    for (int l = 0; l < 16; l++) set_cell(e, a, l, 1, cell(l + 1, 0, 0));
    ASSERT_EQ(corvid_pattern_set_number_of_lines(a, 32, 1, e), 0);
    for (int l = 0; l < 32; l++) EXPECT_EQ(corvid_get_cell(a, l, 1, e)->note, l % 2 ? 0 : l / 2 + 1) << l;
    ASSERT_EQ(corvid_pattern_set_number_of_lines(a, 16, 1, e), 0);
    for (int l = 0; l < 16; l++) EXPECT_EQ(corvid_get_cell(a, l, 1, e)->note, l + 1);
    ASSERT_EQ(corvid_pattern_set_number_of_lines(a, 24, 1, e), 0);  // factor 1: no move
    for (int l = 0; l < 16; l++) EXPECT_EQ(corvid_get_cell(a, l, 1, e)->note, l + 1);
    EXPECT_EQ(corvid_get_cell(a, 20, 1, e)->note, 0);

    // Wider rows keep each line's cells in place.
    corvid_pattern_set_number_of_channels(a, 5, e);
    EXPECT_EQ(corvid_get_pattern(a, e)->alloc_tracks, 5);
    for (int l = 0; l < 16; l++) {
        EXPECT_EQ(corvid_get_cell(a, l, 1, e)->note, l + 1);
        EXPECT_EQ(corvid_get_cell(a, l, 4, e)->note, 0);
    }
    corvid_pattern_set_number_of_channels(a, 1, e);  // hidden, not lost
    // A track beyond the visible count gives null even though its cells are still allocated, so
    // callers must check the pointer before they use it.
    EXPECT_EQ(corvid_get_cell(a, 3, 1, e), nullptr);
    corvid_pattern_set_number_of_channels(a, 2, e);
    EXPECT_EQ(corvid_get_cell(a, 3, 1, e)->note, 4);
    free_engine(e);
}

TEST(Patterns, TrackRotation) {
    corvid_engine* e = new_engine();
    int a = corvid_new_pattern(16, 1, 0, 0, 1, e);
    // Each rotation changes the cells in place, so the track is refilled before the next one to
    // start again from notes 1 to 16.
    auto fill = [&] {
        for (int l = 0; l < 16; l++) set_cell(e, a, l, 0, cell(l + 1, 0, 0));
    };
    auto notes = [&] {
        std::vector<int> v;
        for (int l = 0; l < 16; l++) v.push_back(corvid_get_cell(a, l, 0, e)->note);
        return v;
    };
    fill();
    ASSERT_EQ(corvid_rotate_track(a, 0, 0, 0, 20, 0, e), 0);
    std::vector<int> by20 = notes();
    fill();
    corvid_rotate_track(a, 0, 0, 0, 4, 0, e);
    EXPECT_EQ(notes(), by20);
    EXPECT_EQ(by20[4], 1);
    EXPECT_EQ(by20[0], 13);
    fill();
    corvid_rotate_track(a, 0, 0, 0, -1, 0, e);
    EXPECT_EQ(notes()[15], 1);
    EXPECT_EQ(notes()[0], 2);
    EXPECT_EQ(corvid_rotate_track(a, 1, 0, 0, 1, 0, e), -1);  // no such track
    // A shift of 0 is refused with -1, but a full turn of 16 lines counts as a success.
    EXPECT_EQ(corvid_rotate_track(a, 0, 0, 0, 0, 0, e), -1);
    EXPECT_EQ(corvid_rotate_track(a, 0, 0, 0, 16, 0, e), 0);
    free_engine(e);
}

TEST(Patterns, IconRowsAreMirrored) {
    uint16_t icon[16];
    for (uint32_t seed : {1u, 77u, 12345u, 99999u}) {
        // Bit i of a row must equal bit 15 - i. With a low byte of 0x01, for example, the high
        // byte has to be 0x80 and the row 0x8001.
        corvid_make_pattern_icon(icon, seed);
        for (uint16_t row : icon) {
            uint8_t lo = row & 255, hi = row >> 8;
            uint8_t rev = 0;
            for (int i = 0; i < 8; i++)
                if (lo & (1 << i)) rev |= (uint8_t)(1 << (7 - i));
            EXPECT_EQ(hi, rev);
        }
    }
}

TEST(TimeMap, LengthsAndTempoCells) {
    corvid_engine* e = new_engine();
    EXPECT_EQ(corvid_get_length_frames(0, 0, e), 0);
    int a = corvid_new_pattern(16, 2, 0, 0, 1, e);
    corvid_sort_patterns(e);
    int frame_map[16];
    corvid_time_map_entry map[16];
    EXPECT_EQ(corvid_get_time_map(map, frame_map, 0, 16, e), 16 * 5292);
    EXPECT_EQ(frame_map[3], 15876);
    EXPECT_EQ(corvid_get_length_frames(0, 0, e), 84672);

    set_cell(e, a, 4, 0, cell(0, 0, 0, CORVID_FX_BPM, 0));          // BPM 1
    set_cell(e, a, 8, 1, cell(0, 0, 0, CORVID_FX_BPM, 20000));      // BPM 16000
    set_cell(e, a, 10, 0, cell(0, 0, 0, CORVID_FX_TEMPO, 3));       // speed 3
    set_cell(e, a, 12, 0, cell(0, 0, 0, CORVID_FX_TEMPO, 0xF003));  // time grid only
    corvid_get_time_map(map, nullptr, 0, 16, e);
    EXPECT_EQ(map[3].bpm, 125);
    EXPECT_EQ(map[4].bpm, 1);
    EXPECT_EQ(map[7].bpm, 1);
    EXPECT_EQ(map[8].bpm, 16000);
    EXPECT_EQ(map[10].speed, 3);
    EXPECT_EQ(map[12].speed, 3);
    EXPECT_EQ(map[12].bpm, 16000);

    // A tempo cell of a muted pattern does not count; with a solo pattern
    // only solo patterns count.
    int b = corvid_new_pattern(16, 1, 0, 0, 1, e);
    set_cell(e, b, 2, 0, cell(0, 0, 0, CORVID_FX_BPM, 200));
    corvid_set_pattern_flags(b, 0, CORVID_INFO_MUTE, 1, e);
    corvid_get_time_map(map, nullptr, 0, 16, e);
    EXPECT_EQ(map[2].bpm, 125);
    corvid_set_pattern_flags(b, 0, CORVID_INFO_MUTE, 0, e);
    corvid_set_pattern_flags(b, 0, CORVID_INFO_SOLO, 1, e);
    corvid_get_time_map(map, nullptr, 0, 16, e);
    EXPECT_EQ(map[2].bpm, 200);
    EXPECT_EQ(map[4].bpm, 200);  // pattern a no longer counts
    free_engine(e);
}

TEST(TimeMap, LongSongsNeedSixtyFourBits) {
    // Ten minutes at 96 kHz: more 1/256 frames than 32 bits hold.
    corvid_engine* e = new_engine(96000);
    corvid_new_pattern(30000, 1, 0, 0, 1, e);  // 30000 lines of 0.048 s
    int64_t frames = corvid_get_length_frames(0, 0, e);
    // Frames per tick in 1/256 units: 96000 * 15360 / 125 / 24 = 491520, which is 1920 frames. Six
    // ticks a line over 30000 lines make 345600000 frames, or about 88 billion units, so the sum
    // has to be kept in 64 bits before the division by 256.
    int64_t fpt = (int64_t)96000 * 15360 / 125 / 24;
    EXPECT_EQ(frames, fpt * 6 * 30000 / 256);
    EXPECT_GT(frames, (int64_t)INT32_MAX / 256);
    free_engine(e);
}

TEST(ModuleTexts, EnglishAndRussian) {
    EXPECT_STREQ(psynth_text(0), "off;on");
    EXPECT_STREQ(psynth_text(491), "Adjust to specified length (without resampling)");
    // Index 491 is the last entry; an index past either end gives null instead of reading outside
    // the table.
    EXPECT_EQ(psynth_text(492), nullptr);
    EXPECT_EQ(psynth_text(-1), nullptr);
    int words = 0;
    for (int i = 0; i < PSYNTH_TEXT_COUNT; i++) {
        const char* en = psynth_text_lang(i, 0);
        ASSERT_NE(en, nullptr) << i;
        EXPECT_GT(strlen(en), 0u) << i;
        const char* ru = psynth_text_lang(i, 1);
        // The one entry without a Russian text. The direct lookup reports null here, while
        // psynth_text further down still returns a string for it when Russian is active.
        if (i == 483) {
            EXPECT_EQ(ru, nullptr);
            continue;
        }
        ASSERT_NE(ru, nullptr) << i;
        // Where the English holds a word of three letters or more, the
        // Russian text differs.
        bool word = false;
        // The run of letters restarts at any other character. In "off;on" the three letters of
        // "off" are enough, while "on" alone would not count.
        for (int k = 0, run = 0; en[k]; k++) {
            bool letter = (en[k] >= 'a' && en[k] <= 'z') || (en[k] >= 'A' && en[k] <= 'Z');
            run = letter ? run + 1 : 0;
            if (run >= 3) word = true;
        }
        if (word) {
            words++;
            EXPECT_STRNE(en, ru) << i;
        }
    }
    // Guards the loop itself: if few entries qualified as words, the comparison above would prove
    // little.
    EXPECT_GT(words, 400);

    // The language must be in place before slocale_global_init, which picks it up. The checks that
    // follow don't stop the test when they fail, so the reset below is still reached and later
    // tests in the same program get English texts.
    strcpy(kestrel_system_lang, "ru_RU");
    slocale_global_init();
    EXPECT_STREQ(psynth_text(0), "выкл;вкл");
    EXPECT_STREQ(psynth_text(483), "WAV\nFLAC\nOGG (Vorbis)");
    EXPECT_STREQ(psynth_text(80), "Громкость");
    slocale_global_deinit();
    kestrel_system_lang[0] = 0;
    EXPECT_STREQ(psynth_text(0), "off;on");
}

}  // namespace
