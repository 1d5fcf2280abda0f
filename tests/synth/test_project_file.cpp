// Project files: the block stream primitives, the writer's block order, a
// rich project saved, loaded and saved again byte for byte, the loader's
// renumbering rules, and a table of hand-made, truncated and malformed
// streams that must load to a usable engine with a clear log line.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "tests/common/test_util.h"
#include "tests/synth/corvid_test.h"
#include "tests/synth/project_test.h"
#include "tests/synth/song_test.h"

using namespace project_test;
using corvid_test::render_f32;

namespace {

// Checks the project format from both ends: what the writer puts out, and what the loader makes of
// saved, hand-built and damaged input. The first tests drive the block reader and writer directly
// over in-memory files; the later ones pass whole byte vectors through save and load and then look
// at the engine. Rich supplies one well-filled project that many tests save, cut, merge or
// renumber, while Stream builds files block by block. Expected log lines are found by noting the
// log's length before a step and searching what was added after it. An engine made in a test must
// go back through free_engine.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// Writes a stream into the fuzzer's seed folder when one is named.
void seed(const char* name, const bytes& b) {
    // Without the variable this does nothing, so an ordinary run leaves no files behind. The
    // folder is not created here, and a write that fails goes unnoticed, so seeding cannot make a
    // test fail.
    const char* dir = getenv("CORVID_FUZZ_SEEDS");
    if (!dir) return;
    // The stream is a temporary, so it is flushed and closed at the end of this statement.
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write((const char*)b.data(), (std::streamsize)b.size());
}

// ---- block stream ----

TEST(BlockStream, ReaderResultsAndMessages) {
    // A case lists the reads that must succeed; the test then makes one more read, which must give
    // last_result and leave kind at -1. A last_result of 0 is a clean end of the stream and -1 a
    // block that breaks off.
    struct Case {
        const char* what;
        bytes stream;
        std::vector<int> kinds;  // kinds of the successful reads, then -1
        int last_result;
        const char* message;
    };
    // Takes ints so that ID letters, small numbers and 0xFF can stand in one list; each is cut to
    // one byte.
    auto u8 = [](std::initializer_list<int> v) {
        bytes b;
        for (int x : v) b.push_back((uint8_t)x);
        return b;
    };
    // A block is four ID letters, a four-byte size with the low byte first, then that many bytes
    // of data. So 4, 0, 0, 0 announces four bytes, and a stream with two left must report
    // "required size 4; received 2". In the unknown ID case the BPM block behind it is found only
    // if exactly the five data bytes were consumed. The size FF FF FF FF must be reported as
    // unsigned 4294967295, not as -1.
    const Case cases[] = {
        {"ends after a block", u8({'S', 'P', 'E', 'D', 4, 0, 0, 0, 6, 0, 0, 0}), {4}, 0, nullptr},
        {"ends inside the size", u8({'S', 'P', 'E', 'D', 4, 0}), {}, -1, "can't read the size of block SPED"},
        {"ends inside the data",
         u8({'S', 'P', 'E', 'D', 4, 0, 0, 0, 6, 0}),
         {},
         -1,
         "can't read the data of block SPED; required size 4; received 2"},
        {"unknown ID read whole",
         u8({'A', 'B', 'C', 'D', 5, 0, 0, 0, 1, 2, 3, 4, 5, 'B', 'P', 'M', ' ', 0, 0, 0, 0}),
         {CORVID_BLK_UNKNOWN, CORVID_BLK_BPM},
         0,
         nullptr},
        {"truncated ID is a clean end", u8({'S', 'P'}), {}, 0, nullptr},
        {"size beyond the file",
         u8({'P', 'D', 'T', 'A', 0xFF, 0xFF, 0xFF, 0xFF, 1}),
         {},
         -1,
         "required size 4294967295; received 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is shared by the whole run, so only text added after this point may count for
        // the case.
        size_t mark = log_text().size();
        sfs_handle f = open_bytes(c.stream);
        corvid_block_reader* r = corvid_block_reader_new(nullptr, f);
        int rv = 0;
        for (int k : c.kinds) {
            ASSERT_EQ(load_block(r), 0);
            EXPECT_EQ(r->kind, k);
        }
        // This is the read past the last good block. It must reset kind to -1 both at a clean end
        // and on an error, so a caller cannot take the previous block for a new one.
        rv = load_block(r);
        EXPECT_EQ(rv, c.last_result);
        EXPECT_EQ(r->kind, -1);
        // The null data pointer is required only after an error; after a clean end the test makes
        // no demand on it.
        if (rv) {
            EXPECT_EQ(r->data, nullptr);
        }
        if (c.message) {
            EXPECT_NE(log_since(mark).find(c.message), std::string::npos) << log_since(mark);
        }
        corvid_block_reader_remove(r);
        close_bytes(f);
    }
}

// The reader keeps state between blocks: value survives a block that has no data, while data does
// not. A caller that reads value after an empty block therefore sees the number of an earlier one,
// here 140 from BPM after PEND.
TEST(BlockStream, ValueAndDataReuse) {
    Stream s;
    // A Stream starts out with the file's magic, which the block reader would take for a block.
    s.b.clear();  // blocks only
    s.i("BPM ", 140).e("PEND").i("SPED", 3).i("TGRD", 7);
    sfs_handle f = open_bytes(s.b);
    corvid_block_reader* r = corvid_block_reader_new(nullptr, f);
    ASSERT_EQ(load_block(r), 0);
    EXPECT_EQ(r->value, 140);
    void* first = r->data;
    ASSERT_EQ(load_block(r), 0);  // size 0: no data, value kept
    EXPECT_EQ(r->kind, CORVID_BLK_PEND);
    EXPECT_EQ(r->data, nullptr);
    EXPECT_EQ(r->value, 140);
    ASSERT_EQ(load_block(r), 0);
    // The address is compared from SPED to TGRD, two blocks of four bytes in a row. BPM has the
    // same size, but the empty PEND after it set data to null, so its address is not part of the
    // check.
    void* kept = r->data;
    ASSERT_EQ(load_block(r), 0);  // same size: the block is reused
    EXPECT_EQ(r->data, kept);
    EXPECT_EQ(r->value, 7);
    (void)first;
    corvid_block_reader_remove(r);
    close_bytes(f);
}

// A null data pointer with a size is a request for that many zero bytes. The result must be 20
// bytes: four of ID, four of size holding 12, and 12 zeros. If the zeros were left out, the reader
// would take the following blocks for this one's data.
TEST(BlockStream, SaveBlockWithoutDataWritesZeros) {
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    corvid_block_writer* w = corvid_block_writer_new(nullptr, f);
    ASSERT_EQ(save_block(CORVID_BLK_PICO, 12, nullptr, w), 0);
    corvid_block_writer_remove(w);
    bytes b = take_bytes(f);
    bytes want = {'P', 'I', 'C', 'O', 12, 0, 0, 0};
    want.insert(want.end(), 12, 0);
    EXPECT_EQ(b, want);
}

TEST(BlockStream, IdTableAndLookup) {
    // SLnk, SLNk and SEND have close numbers and two of them differ only in the case of one
    // letter, so the lookup must compare letters exactly.
    EXPECT_EQ(corvid_block_kind("SLnk"), 64);
    EXPECT_EQ(corvid_block_kind("SEND"), 62);
    EXPECT_EQ(corvid_block_kind("SLNk"), 63);
    EXPECT_EQ(corvid_block_kind("JAMD"), 67);
    EXPECT_EQ(corvid_block_kind("BPM "), 3);
    EXPECT_EQ(corvid_block_kind("ABCD"), CORVID_BLK_UNKNOWN);
    // The round trip also shows that no ID stands in the table twice: a duplicate could give back
    // only one of its two positions, and the other would fail.
    for (int k = 0; k < CORVID_BLK_UNKNOWN; k++) EXPECT_EQ(corvid_block_kind(corvid_block_id[k]), k);
}

// ---- writer ----

TEST(ProjectWriter, FreshEngineBlocks) {
    // The order of the blocks is part of what is checked, so a new block in the writer has to be
    // added to the list here. The numbered checks further down use positions in the same list: 9
    // is NAME, 22 is SNAM, 35 is SLNK. A block inserted early moves them all.
    corvid_engine* e = new_engine();
    bytes b = save(e);
    ASSERT_GE(b.size(), 8u);
    // The magic is four letters and four zero bytes; memcmp is needed because a string comparison
    // would stop at the first zero.
    EXPECT_EQ(memcmp(b.data(), "CRVD\0\0\0\0", 8), 0);
    std::vector<std::string> want = {"VERS", "BVER", "FLGS", "SFGS", "BPM ", "SPED", "TGRD", "TGD2", "GVOL",
                                     "NAME", "MSCL", "MZOO", "MXOF", "MYOF", "LMSK", "CURL", "SELS", "LGEN",
                                     "PATN", "PATT", "PATL",
                                     // Output
                                     "SFFF", "SNAM", "SFIN", "SREL", "SXXX", "SYYY", "SZZZ", "SSCL", "SVPR",
                                     "SCOL", "SMII", "SMIC", "SMIB", "SMIP", "SLNK", "SEND"};
    auto v = blocks(b);
    EXPECT_EQ(ids(v), want);
    EXPECT_EQ(v[0].i32(), 0x02010300);
    EXPECT_EQ(v[1].i32(), 0x02010300);
    EXPECT_EQ(v[3].i32(), 9);
    // Building the string from a plain pointer relies on a zero byte inside the NAME data, so the
    // writer has to store the terminator too.
    EXPECT_EQ(std::string((const char*)v[9].data.data()), "2026-01-02 03-04");
    EXPECT_EQ(v[22].data.size(), 32u);  // SNAM is always 32 bytes
    EXPECT_EQ(v[35].data.size(), 0u);   // SLNK even without inputs
    free_engine(e);
}

TEST(ProjectWriter, PatternGapsTrimAndRenumber) {
    // Four slots are set up: 0 and 3 hold patterns of 16 channels with 4 and 8 lines, the clone of
    // 0 takes the first free slot, 1, and slot 2 stays empty. The three saves differ only in their
    // flags.
    corvid_engine* e = new_engine();
    corvid_new_pattern_at(0, 4, 16, 0, 0, 1, e);
    corvid_new_pattern_at(3, 8, 16, 32, 0, 2, e);
    corvid_get_cell(3, 2, 4, e)->note = 60;
    int clone = corvid_clone_pattern(0, 64, 0, e);
    ASSERT_EQ(clone, 1);
    e->cur_pattern = 3;

    // Cuts the block list into one list of IDs per pattern slot, closing a list at each PEND. An
    // empty slot is written as a lone PEND and so gives a list with that one ID.
    auto records = [](const bytes& b) {
        std::vector<std::vector<std::string>> out(1);
        for (const Block& k : blocks(b)) {
            // The first S block that is not a song setting belongs to the modules, which follow
            // the patterns, so the scan can end. The three named IDs come before the patterns and
            // must not end it.
            if (k.id[0] == 'S' && k.id != "SFGS" && k.id != "SELS" && k.id != "SPED") break;
            // PATN, PATT and PATL start with P but are song settings; counted in, they would land
            // in the first pattern's list.
            if (k.id[0] != 'P' || k.id == "PATN" || k.id == "PATT" || k.id == "PATL") continue;
            out.back().push_back(k.id);
            if (k.id == "PEND") out.emplace_back();
        }
        // Every PEND opens a fresh list, so after the last one an empty list is left over.
        out.pop_back();
        return out;
    };
    const std::vector<std::string> full = {"PDTA", "PCHN", "PLIN", "PYSZ", "PFLG", "PICO",
                                           "PFGC", "PBGC", "PFFF", "PXXX", "PYYY", "PEND"};
    const std::vector<std::string> clone_rec = {"PPAR", "PFFF", "PXXX", "PYYY", "PEND"};

    bytes plain = save(e);
    auto r = records(plain);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], full);
    EXPECT_EQ(r[1], clone_rec);
    // The empty slot must leave its mark in the file in a plain save, or pattern 3 would move down
    // to 2.
    EXPECT_EQ(r[2], std::vector<std::string>{"PEND"});
    EXPECT_EQ(r[3], full);

    // Trimming cuts unused channels on the right and leaves the lines alone. Pattern 0 has no
    // notes and keeps 1 channel: 1 * 4 lines * 8 bytes = 32. Pattern 3 has a note in channel 4 and
    // keeps 5: 5 * 8 * 8 = 320.
    bytes trimmed = save(e, CORVID_SAVE_TRIM);
    std::vector<int> pchn;
    for (const Block& k : blocks(trimmed)) {
        if (k.id == "PCHN") pchn.push_back(k.i32());
        if (k.id == "PDTA") {
            EXPECT_TRUE(k.data.size() == 1 * 4 * 8 || k.data.size() == 5 * 8 * 8);
        }
    }
    EXPECT_EQ(pchn, (std::vector<int>{1, 5}));

    // Renumbering drops the empty slot, so three records remain and pattern 3 becomes 2. The
    // current pattern was 3, and its number in PATN has to follow.
    bytes renum = save(e, CORVID_SAVE_RENUMBER);
    r = records(renum);
    ASSERT_EQ(r.size(), 3u);
    for (const Block& k : blocks(renum))
        if (k.id == "PATN") {
            EXPECT_EQ(k.i32(), 2);
        }
    free_engine(e);
}

// A selected-only save (copy and paste): the clone of an unselected pattern
// carries its parent's id, links to unselected modules become -1, the marks
// are cleared; merged back into the same project the clone finds its parent
// by that id.
TEST(ProjectWriter, SelectedOnlySaveAndPasteBack) {
    // The parent in slot 0 and module A stay unselected on purpose, so that both the clone and B
    // point at something the file does not contain. In psynth_make_link the receiver comes first:
    // B gets its input from A.
    corvid_engine* e = new_engine();
    corvid_new_pattern_at(0, 4, 2, 0, 0, 1, e);
    corvid_get_cell(0, 0, 0, e)->note = 50;
    int clone = corvid_clone_pattern(0, 16, 0, e);
    int a = psynth_add_module(-1, psynth_find_module_type("Generator", e), "A", 0, 0, 0, 0, 125, 6, e->net);
    int b = psynth_add_module(-1, psynth_find_module_type("Generator", e), "B", 0, 0, 0, 0, 125, 6, e->net);
    psynth_make_link((uint32_t)b, (uint32_t)a, e->net);
    e->pattern_info[clone].flags |= CORVID_INFO_SELECTED;
    e->net->mods[b].flags2 |= PSYNTH_FLAG2_SELECTED;
    bytes sel = save(e, CORVID_SAVE_SELECTED | CORVID_SAVE_RENUMBER);
    // Only the clone and module B, renumbered; B's input from A is gone.
    std::vector<std::string> pat;
    // PPR# carries the parent's own id and not its slot number, because the slot means nothing in
    // a file that lacks the parent.
    int pprid = 0;
    std::vector<int32_t> links;
    int names = 0;
    for (const Block& k : blocks(sel)) {
        if (k.id == "PPR#") pprid = k.i32();
        if (k.id[0] == 'P' && k.id != "PATN" && k.id != "PATT" && k.id != "PATL") pat.push_back(k.id);
        if (k.id == "SNAM") names++;
        if (k.id == "SLNK" && !k.data.empty()) links.push_back(k.i32());
    }
    EXPECT_EQ(pat, (std::vector<std::string>{"PPAR", "PPR#", "PFFF", "PXXX", "PYYY", "PEND"}));
    EXPECT_EQ(pprid, e->patterns[0]->id);
    EXPECT_EQ(names, 1);  // B only: "Output" is not selected either
    // The link to A becomes -1 instead of vanishing, so the entry keeps its place in B's input
    // list.
    EXPECT_EQ(links, (std::vector<int32_t>{-1}));
    // The marks are cleared in the live engine that was saved, not just left out of the file.
    EXPECT_FALSE(e->pattern_info[clone].flags & CORVID_INFO_SELECTED);
    EXPECT_FALSE(e->net->mods[b].flags2 & PSYNTH_FLAG2_SELECTED);

    ASSERT_EQ(load(sel, e, CORVID_LOAD_MERGE_PATTERNS | CORVID_LOAD_KEEP_MARKS), 0);
    // The paste may land in any free slot. CORVID_LOAD_KEEP_MARKS leaves the loader's mark on the
    // new patterns, and the search finds the slot by it.
    int pasted = -1;
    for (int i = 0; i < e->pattern_slots; i++)
        if (e->pattern_info[i].flags & CORVID_INFO_LOADER_MARK) pasted = i;
    ASSERT_GE(pasted, 0);
    EXPECT_EQ(e->pattern_info[pasted].parent, 0);
    // Equal pointers show that the pasted clone shares the cells of the existing pattern and did
    // not get a copy.
    EXPECT_EQ(e->patterns[pasted], e->patterns[0]);
    free_engine(e);
}

// A project that uses every part of the format: song settings, patterns
// with names, colours, a clone and a gap, both generators with drawn
// waveforms, controllers, a module gap, links at non-zero positions.
struct Rich {
    // Made in the constructor and freed in the destructor. The module numbers come out as gen 1,
    // ag 3 and gen2 4, with 0 for the output and 2 left empty; several tests below spell these
    // numbers out.
    corvid_engine* e;
    int gen, ag, gen2;
    Rich() {
        e = new_engine();
        e->bpm = 141;
        e->speed = 5;
        e->tgrid = 3;
        e->song_flags = 0x13;
        e->flags |= CORVID_FLAG_ROW_MODE | CORVID_FLAG_KEEP_LIVE_TRACK;
        e->net->global_volume = 200;
        e->restart_line = 4;
        e->line = 7;
        e->row_mute[1] = 0x80000001u;
        e->jump_mode = 2;
        e->view_x = -50;
        gen = psynth_add_module(-1, psynth_find_module_type("Generator", e), "Lead", 0, 10, 20, 1, e->bpm,
                                e->speed, e->net);
        int gap = psynth_add_module(-1, psynth_find_module_type("Generator", e), nullptr, 0, 0, 0, 0, e->bpm,
                                    e->speed, e->net);
        ag = psynth_add_module(-1, psynth_find_module_type("Analog generator", e), "Pad", 0, -5, 7, 2, e->bpm,
                               e->speed, e->net);
        gen2 = psynth_add_module(-1, psynth_find_module_type("Generator", e), "Bass", 0, 0, 0, 0, e->bpm,
                                 e->speed, e->net);
        // Removed only now, after ag and gen2 have taken slots 3 and 4, so that slot 2 remains as
        // a hole between used ones.
        psynth_remove_module((uint32_t)gap, e->net);
        for (int m : {gen, ag, gen2}) psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
        psynth_make_link(0, (uint32_t)gen, e->net);
        psynth_make_link(0, (uint32_t)ag, e->net);
        // gen2 -> ag sits at position 2 of gen2's output list.
        psynth_add_link(0, (uint32_t)gen2, (int32_t)ag, 2, e->net);
        // This is the other half of the link above: a first argument of 0 adds to a module's
        // output list, 1 to its input list. Both halves are needed for the two modules to agree.
        // After it ag's inputs are [4, -1], and gen2's output list has ag at index 2 with unused
        // entries before it.
        psynth_add_link(1, (uint32_t)ag, (int32_t)gen2, -1, e->net);
        psynth_module* g = psynth_get_module((uint32_t)gen, e->net);
        *g->ctls[0].val = 201;
        *g->ctls[1].val = 3;
        g->finetune = -12;
        g->relative_note = 5;
        g->color[0] = 1;
        g->flags |= PSYNTH_FLAG_MUTE;
        psynth_module* a = psynth_get_module((uint32_t)ag, e->net);
        *a->ctls[1].val = 7;
        float wave[32];
        for (int i = 0; i < 32; i++) wave[i] = (float)std::sin(i * 0.4) * 0.9f;
        // The 1 after the length writes the curve into the module; the round trip test passes 0 in
        // its place to read it back.
        psynth_curve((uint32_t)gen, 0, wave, 32, 1, e->net);
        psynth_curve((uint32_t)ag, 0, wave, 32, 1, e->net);
        psynth_new_chunk((uint32_t)gen2, 2, 5, 0, 22050, e->net);
        memcpy(psynth_get_chunk((uint32_t)gen2, 2, e->net), "abcde", 5);
        // A chunk that must not reach the file: after loading, chunk 3 has to be absent while
        // chunk 2 is there with its five bytes.
        psynth_new_chunk((uint32_t)gen2, 3, 4, PSYNTH_CHUNK_FLAG_NO_SAVE, 0, e->net);

        corvid_new_pattern_at(0, 16, 4, 0, 0, 11, e);
        corvid_set_pattern_name(0, "Intro", e);
        corvid_new_pattern_at(2, 8, 3, 16, 1, 12, e);
        e->patterns[2]->fg_color[1] = 99;
        e->patterns[2]->flags = CORVID_PATTERN_FLAG_NO_NOTES_OFF;
        corvid_cell* c = corvid_get_cell(0, 0, 0, e);
        c->note = 60;
        c->vel = 100;
        // Cells hold the module number plus one, so gen, module 1, is stored as 2. The same shift
        // applies wherever a test compares a cell's mod with a module number.
        c->mod = (uint16_t)(gen + 1);
        c = corvid_get_cell(2, 3, 2, e);
        c->note = 64;
        c->mod = (uint16_t)(ag + 1);
        c->ctl = 0x0201;
        c->ctl_val = 0x1234;
        // Patterns 0 and 2 exist already, so the clone fills slot 1 between them and stands before
        // a full pattern in the file.
        corvid_clone_pattern(0, 32, 2, e);
        e->pattern_info[0].flags |= CORVID_INFO_MUTE;
        e->cur_pattern = 2;
        e->selected_module = ag;
        e->last_generator = gen2;
    }
    ~Rich() { free_engine(e); }
};

TEST(ProjectFile, SaveLoadSaveIdenticalBytes) {
    Rich p;
    bytes first = save(p.e);
    seed("rich.corvid", first);
    corvid_engine* e2 = new_engine();
    ASSERT_EQ(load(first, e2), 0);
    bytes second = save(e2);
    // Comparing whole files finds any value that is lost, changed or reordered on the way, also in
    // fields that no check below names. What it cannot find is a value the writer leaves out both
    // times, hence the direct checks on the loaded engine.
    EXPECT_EQ(first, second);
    // Loaded in full: the song, the patterns and the modules with their values.
    EXPECT_EQ(e2->bpm, 141);
    EXPECT_EQ(e2->speed, 5);
    EXPECT_EQ(e2->line.load(), 7);
    // Masked to the two flags Rich sets, since the engine's other flags are not what this
    // compares.
    EXPECT_EQ(e2->flags & (CORVID_FLAG_ROW_MODE | CORVID_FLAG_KEEP_LIVE_TRACK),
              (uint32_t)(CORVID_FLAG_ROW_MODE | CORVID_FLAG_KEEP_LIVE_TRACK));
    EXPECT_EQ(e2->ready.load(), 1);
    EXPECT_STREQ(e2->patterns[0]->name, "Intro");
    EXPECT_EQ(e2->patterns[1], e2->patterns[0]);  // the clone shares its parent's cells
    EXPECT_EQ(e2->patterns[3], nullptr);
    psynth_module* g = psynth_get_module((uint32_t)p.gen, e2->net);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->name, "Lead");
    EXPECT_EQ(*g->ctls[0].val, 201);
    EXPECT_EQ(g->finetune, -12);
    EXPECT_TRUE(g->flags & PSYNTH_FLAG_MUTE);
    EXPECT_EQ(psynth_get_module(2, e2->net), nullptr);  // the gap stays free
    psynth_module* bass = psynth_get_module((uint32_t)p.gen2, e2->net);
    ASSERT_EQ(bass->output_links_num, 3);
    EXPECT_EQ(bass->output_links[2], p.ag);
    EXPECT_EQ(psynth_get_chunk((uint32_t)p.gen2, 3, e2->net), nullptr);  // not saved
    EXPECT_EQ(memcmp(psynth_get_chunk((uint32_t)p.gen2, 2, e2->net), "abcde", 5), 0);
    // A third round gives the same bytes again.
    corvid_engine* e3 = new_engine();
    // Loading the second file and saving again shows that the result has settled and does not
    // drift from round to round.
    ASSERT_EQ(load(second, e3), 0);
    EXPECT_EQ(save(e3), first);
    free_engine(e3);
    free_engine(e2);
}

TEST(ProjectFile, GeneratorChunksAndControllersRoundTrip) {
    Rich p;
    bytes file = save(p.e);
    corvid_engine* e2 = new_engine();
    ASSERT_EQ(load(file, e2), 0);
    for (int mod : {p.gen, p.ag, p.gen2}) {
        SCOPED_TRACE(mod);
        psynth_module* a = psynth_get_module((uint32_t)mod, p.e->net);
        psynth_module* b = psynth_get_module((uint32_t)mod, e2->net);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->handler, b->handler);
        ASSERT_EQ(a->ctls_num, b->ctls_num);
        for (uint32_t c = 0; c < a->ctls_num; c++) EXPECT_EQ(*a->ctls[c].val, *b->ctls[c].val) << c;
        for (uint32_t i = 0; i < 4; i++) {
            size_t sa = 0, sb = 0;
            int32_t fa = 0, fb = 0, ra = 0, rb = 0;
            int ia = psynth_get_chunk_info((uint32_t)mod, i, p.e->net, &sa, &fa, &ra);
            int ib = psynth_get_chunk_info((uint32_t)mod, i, e2->net, &sb, &fb, &rb);
            // Chunks the source lacks, or holds only for the running engine, have nothing to
            // compare. The loop looks at numbers 0 to 3, which takes in the drawn waveform's chunk
            // and both of gen2's extra ones.
            if (ia != 0 || (fa & PSYNTH_CHUNK_FLAG_NO_SAVE)) continue;
            ASSERT_EQ(ib, 0) << "chunk " << i;
            // The sizes have to match before the memcmp below, which reads sa bytes from both
            // sides.
            ASSERT_EQ(sa, sb);
            EXPECT_EQ(fa, fb);
            EXPECT_EQ(ra, rb);
            EXPECT_EQ(memcmp(psynth_get_chunk((uint32_t)mod, i, p.e->net),
                             psynth_get_chunk((uint32_t)mod, i, e2->net), sa),
                      0);
        }
        // The drawn waveform came back through the chunk.
        float wa[32], wb[32];
        psynth_curve((uint32_t)mod, 0, wa, 32, 0, p.e->net);
        psynth_curve((uint32_t)mod, 0, wb, 32, 0, e2->net);
        EXPECT_EQ(memcmp(wa, wb, sizeof(wa)), 0);
    }
    free_engine(e2);
}

TEST(ProjectFile, RenumberedSaveLoadsTheSameSong) {
    Rich p;
    bytes renum = save(p.e, CORVID_SAVE_RENUMBER);
    corvid_engine* e2 = new_engine();
    ASSERT_EQ(load(renum, e2), 0);
    // Modules 1, 3, 4 became 1, 2, 3; patterns 0, 1, 2 stay; cells follow.
    EXPECT_STREQ(psynth_get_module(2, e2->net)->name, "Pad");
    // The cell pointed at Pad, module 3, and held 4. Pad is now module 2, so the cell must hold 3.
    // The selected module and the target of Bass's third output have to move by the same map.
    EXPECT_EQ(corvid_get_cell(2, 3, 2, e2)->mod, 3);
    EXPECT_EQ(e2->selected_module, 2);
    psynth_module* bass = psynth_get_module(3, e2->net);
    ASSERT_NE(bass, nullptr);
    EXPECT_EQ(bass->output_links[2], 2);
    free_engine(e2);
}

TEST(ProjectFile, SaveReplacesTheFileWhole) {
    Rich p;
    // The old text is put there first, so a save that failed to replace it would leave a file
    // without the magic and the load below would fail.
    std::string path = ktest::sandbox_dir() + "/docs/song.corvid";
    { std::ofstream(path) << "old contents"; }
    ASSERT_EQ(corvid_save_proj(path.c_str(), 0, p.e), 0);
    corvid_engine* e2 = new_engine();
    ASSERT_EQ(corvid_load_proj(path.c_str(), 0, e2), 0);
    EXPECT_EQ(e2->bpm, 141);
    free_engine(e2);
    size_t mark = log_text().size();
    EXPECT_EQ(corvid_load_proj((path + ".missing").c_str(), 0, p.e), -1);
    EXPECT_NE(log_since(mark).find("Can't open file"), std::string::npos);
}

// ---- loader rules ----

TEST(ProjectLoader, HandMadeStreams) {
    // result is what load must return and may be nonzero for a file that is still partly usable.
    // check is a plain function pointer, so the lambdas given for it cannot capture anything and
    // must work from the engine alone.
    struct Case {
        const char* name;
        Stream s;
        int result;
        const char* message;  // expected in the log, or null
        void (*check)(corvid_engine*);
    };
    std::vector<Case> cases;
    cases.push_back({"magic_only", Stream(), 0, nullptr, [](corvid_engine* e) {
                         EXPECT_EQ(count_modules(e), 1);
                         EXPECT_EQ(count_patterns(e), 0);
                         EXPECT_EQ(e->base_version, 0x01070000u);
                     }});
    // 0x10000 and 0x100 are nonzero as 32-bit numbers but become 0 when cut to 16 and 8 bits. A
    // test for zero on the full number would let them through; the song must end up with 125 and
    // 6.
    cases.push_back(
        {"bpm_speed_zero", Stream().i("BPM ", 0x10000).i("SPED", 0x100), 0, nullptr, [](corvid_engine* e) {
             EXPECT_EQ(e->bpm, 125);
             EXPECT_EQ(e->speed, 6);
         }});
    {
        // The same cell is loaded under two VERS values. With 0x01090400 only the low byte of the
        // module counts, so 0x0102 becomes 0x02; with 0x02010300 the full number stays. VERS
        // stands before the pattern in both streams.
        corvid_cell c{};
        c.note = 60;
        c.mod = 0x0102;
        cases.push_back({"old_version_cuts_module", Stream().i("VERS", 0x01090400).pattern(1, 1, 0, {c}), 0,
                         nullptr,
                         [](corvid_engine* e) { EXPECT_EQ(corvid_get_cell(0, 0, 0, e)->mod, 0x02); }});
        cases.push_back({"new_version_keeps_module", Stream().i("VERS", 0x02010300).pattern(1, 1, 0, {c}), 0,
                         nullptr,
                         [](corvid_engine* e) { EXPECT_EQ(corvid_get_cell(0, 0, 0, e)->mod, 0x0102); }});
    }
    // Unlike modules, patterns close up on loading: the lone PEND is file pattern 1 and gets no
    // slot. Everything that names a pattern has to follow, so the clone's parent goes from 2 to 1
    // and the current pattern in PATN likewise.
    cases.push_back({"lone_pend_gap_renumbers",
                     Stream().i("PATN", 2).pattern(4, 1, 0).e("PEND").pattern(4, 2, 8).clone(2, 16), 0,
                     nullptr, [](corvid_engine* e) {
                         // File patterns 0, 2, 3 land in slots 0, 1, 2.
                         ASSERT_EQ(count_patterns(e), 3);
                         EXPECT_EQ(e->patterns[1]->tracks, 2);
                         EXPECT_EQ(e->pattern_info[2].parent, 1);
                         EXPECT_EQ(e->patterns[2], e->patterns[1]);
                         EXPECT_EQ(e->cur_pattern, 1);
                     }});
    cases.push_back({"clone_parent_missing", Stream().pattern(4, 1).clone(9, 4), 0,
                     "Can't find parent for pattern 1. Will be removed.",
                     [](corvid_engine* e) { EXPECT_EQ(count_patterns(e), 1); }});
    // PPAR names pattern 0, which exists, but PPR# is present and its id matches nothing. The id
    // decides: the clone is dropped and not tied to pattern 0, which might be a different pattern
    // after a paste.
    cases.push_back({"clone_parent_id_missing",
                     Stream().pattern(4, 1).i("PPAR", 0).i("PPR#", 0x7777).i("PFFF", 1).e("PEND"), 0,
                     "Can't find the parent pat. with ID 7777",
                     [](corvid_engine* e) { EXPECT_EQ(count_patterns(e), 1); }});
    // A lone SEND uses up a module number. Closing the gap as patterns do would turn B into module
    // 2 and leave links and cells that name 3 pointing at nothing.
    cases.push_back({"lone_send_keeps_numbers",
                     Stream()
                         .module(nullptr, "Output")
                         .end_module()
                         .module("Generator", "A", {})
                         .end_module()
                         .e("SEND")
                         .module("Generator", "B")
                         .end_module(),
                     0, nullptr, [](corvid_engine* e) {
                         EXPECT_STREQ(psynth_get_module(1, e->net)->name, "A");
                         EXPECT_EQ(psynth_get_module(2, e->net), nullptr);
                         EXPECT_STREQ(psynth_get_module(3, e->net)->name, "B");
                         EXPECT_EQ(e->net->mods[2].flags, 0u);
                     }});
    // Number 2 is the gap left by the lone SEND, so that input is logged and becomes -1. The list
    // keeps its length of four, so the entries after it stay in place, and 1000 is left in the
    // list as it was read.
    cases.push_back({"missing_input_dropped",
                     Stream()
                         .module(nullptr, "Output", {1})
                         .end_module()
                         .module("Generator", "A")
                         .end_module()
                         .e("SEND")
                         .module("Generator", "B", {1, 2, -1, 1000})
                         .end_module(),
                     0, "3: B: missing input module 2", [](corvid_engine* e) {
                         psynth_module* b = psynth_get_module(3, e->net);
                         ASSERT_EQ(b->input_links_num, 4);
                         EXPECT_EQ(b->input_links[0], 1);
                         EXPECT_EQ(b->input_links[1], -1);
                         EXPECT_EQ(b->input_links[3], 1000);
                         psynth_module* a = psynth_get_module(1, e->net);
                         ASSERT_GE(a->output_links_num, 1);
                         EXPECT_EQ(psynth_get_module(0, e->net)->input_links[0], 1);
                     }});
    // SLNK lists where B's inputs come from, and SLnK gives for each the index in the source's
    // output list. Position 2 makes A's list at least three long, with -1 in the two entries
    // before B.
    cases.push_back({"link_positions",
                     Stream()
                         .module(nullptr, "Output")
                         .end_module()
                         .module("Generator", "A")
                         .end_module()
                         .module("Generator", "B", {1})
                         .list("SLnK", {2})
                         .end_module(),
                     0, nullptr, [](corvid_engine* e) {
                         psynth_module* a = psynth_get_module(1, e->net);
                         ASSERT_GE(a->output_links_num, 3);
                         EXPECT_EQ(a->output_links[0], -1);
                         EXPECT_EQ(a->output_links[1], -1);
                         EXPECT_EQ(a->output_links[2], 2);
                     }});
    // A module of a type this build does not have still loads under the default handler. Its name
    // and chunk must survive, so that the slot, and whatever links to it, stays in place.
    cases.push_back({"unknown_type_keeps_name_and_chunks",
                     Stream()
                         .module(nullptr, "Output")
                         .end_module()
                         .module("No Such Synth", "Odd")
                         .i("CVAL", 5)
                         .i("CHNK", 2)
                         .i("CHNM", 1)
                         .blk("CHDT", "xyz", 3)
                         .end_module(),
                     0, "Module type \"No Such Synth\" not found", [](corvid_engine* e) {
                         psynth_module* m = psynth_get_module(1, e->net);
                         ASSERT_NE(m, nullptr);
                         EXPECT_EQ(m->handler, psynth_default_handler);
                         EXPECT_STREQ(m->name, "Odd");
                         EXPECT_EQ(memcmp(psynth_get_chunk(1, 1, e->net), "xyz", 3), 0);
                         EXPECT_EQ(m->color[0], 255);
                     }});
    // With no name option set, an empty NAME is a value like any other and replaces the engine's
    // own name.
    cases.push_back({"empty_name_replaces", Stream().s("NAME", ""), 0, nullptr,
                     [](corvid_engine* e) { EXPECT_STREQ(e->name, ""); }});
    // Malformed and hostile.
    cases.push_back({"cells_shorter_than_grid",
                     Stream()
                         .blk("PDTA", "12345678", 8)
                         .i("PCHN", 4)
                         .i("PLIN", 1000000)
                         .blk("PICO", "0123456789abcdef0123456789abcdef", 32)
                         .e("PEND")
                         .pattern(2, 1),
                     0, "8 bytes of cells for 4 channels x 1000000 lines", [](corvid_engine* e) {
                         EXPECT_EQ(count_patterns(e), 1);
                         EXPECT_EQ(e->patterns[0]->lines, 2);
                     }});
    // The size bytes give 0x7FFFFFFF and no data follows. The load returns 2, yet what was read
    // before the break counts: the tempo is 99 and the engine is ready.
    cases.push_back({"huge_block_size", Stream().i("BPM ", 99).raw("PDTA", 4).raw("\xff\xff\xff\x7f", 4), 2,
                     "can't read the data of block PDTA", [](corvid_engine* e) {
                         EXPECT_EQ(e->bpm, 99);
                         EXPECT_EQ(e->ready.load(), 1);
                     }});
    // Chunk and link numbers are used as list indices, so one huge number could ask for a list of
    // billions of entries. The chunk table must stay within 4096 slots, and the ordinary chunk 3
    // after the bad number must still be stored.
    cases.push_back({"hostile_chunk_and_link_numbers",
                     Stream()
                         .module(nullptr, "Output")
                         .end_module()
                         .module("Generator", "A", {0, 1, INT_MAX, INT_MIN})
                         .list("SLnK", {INT_MAX, -5, 7, 1 << 30})
                         .i("CHNK", INT_MAX)
                         .i("CHNM", INT_MAX - 1)
                         .blk("CHDT", "zz", 2)
                         .i("CHNM", 3)
                         .blk("CHDT", "ok", 2)
                         .i("CHFR", 0)
                         .list("CMID", {1, 2, 3})
                         .end_module(),
                     0, "chunk slots", [](corvid_engine* e) {
                         psynth_module* m = psynth_get_module(1, e->net);
                         ASSERT_NE(m, nullptr);
                         EXPECT_EQ(memcmp(psynth_get_chunk(1, 3, e->net), "ok", 2), 0);
                         EXPECT_LE(smem_get_size(m->chunks) / sizeof(void*), 4096u);
                     }});
    // Flags that describe what a module type is must come from the type and not from the file,
    // while a user's setting such as solo is taken over. The output buffer check shows that the
    // generator was set up as one that renders.
    cases.push_back({"type_flags_from_file_ignored",
                     Stream()
                         .module(nullptr, "Output")
                         .end_module()
                         .i("SFFF", (int32_t)(PSYNTH_FLAG_EXISTS | PSYNTH_FLAG_OUTPUT | PSYNTH_FLAG_MUTEX |
                                              PSYNTH_FLAG_NO_RENDER | PSYNTH_FLAG_SOLO))
                         .s("STYP", "Generator")
                         .list("SLNK", {})
                         .end_module(),
                     0, nullptr, [](corvid_engine* e) {
                         psynth_module* m = psynth_get_module(1, e->net);
                         ASSERT_NE(m, nullptr);
                         EXPECT_FALSE(m->flags &
                                      (PSYNTH_FLAG_OUTPUT | PSYNTH_FLAG_MUTEX | PSYNTH_FLAG_NO_RENDER));
                         EXPECT_TRUE(m->flags & PSYNTH_FLAG_SOLO);
                         EXPECT_NE(m->out_bufs[0], nullptr);
                     }});
    // Positions are held within 1048576 and the relative note stops at 32767, so later sums with
    // them have room before they overflow.
    cases.push_back({"extreme_positions_and_tuning",
                     Stream()
                         .i("TIME", INT_MAX)
                         .i("REPS", INT_MIN)
                         .pattern(2, 1, INT_MAX)
                         .module(nullptr, "Output")
                         .end_module()
                         .module("Generator", "A")
                         .i("SFIN", INT_MIN)
                         .i("SREL", INT_MAX)
                         .end_module(),
                     0, nullptr, [](corvid_engine* e) {
                         EXPECT_LE(e->pattern_info[0].x, 1 << 20);
                         EXPECT_EQ(psynth_get_module(1, e->net)->relative_note, 32767);
                     }});
    {
        // Output and 4096 lone SENDs use up 4097 numbers before Late arrives. Empty slots count
        // towards the limit, so the load ends with 7 although only one module was ever made.
        Stream many;
        many.module(nullptr, "Output").end_module();
        for (int i = 1; i <= 4096; i++) many.e("SEND");
        many.module("Generator", "Late").end_module();
        cases.push_back({"too_many_modules", many, 7, "More than 4096 modules in the file",
                         [](corvid_engine* e) { EXPECT_EQ(count_modules(e), 1); }});
    }
    // None of these blocks has an open pattern or module to belong to, and some are shorter than
    // their kind normally is. They must be passed over without an error, leaving just the output
    // module.
    cases.push_back({"blocks_out_of_context",
                     Stream()
                         .e("SEND")
                         .e("PEND")
                         .i("CHNM", 0)
                         .blk("CHDT", "a", 1)
                         .i("SLNk", 3)
                         .blk("PFGC", nullptr, 0)
                         .blk("SCOL", "\1", 1)
                         .i("ABCD", 1),
                     0, nullptr, [](corvid_engine* e) { EXPECT_EQ(count_modules(e), 1); }});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed((std::string(c.name) + ".corvid").c_str(), c.s.b);
        // Each case gets a fresh engine, so nothing an earlier stream left behind can satisfy a
        // check.
        corvid_engine* e = new_engine();
        size_t mark = log_text().size();
        EXPECT_EQ(load(c.s.b, e), c.result);
        std::string log = log_since(mark);
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        // Required whatever the result was: a load that stops halfway must still hand back an
        // engine that can be used.
        EXPECT_EQ(e->ready.load(), 1);
        if (c.check) c.check(e);
        free_engine(e);
    }
}

TEST(ProjectLoader, NameOptions) {
    // The three loads build on one engine, and "Mine" has to survive the first two. KEEP_NAME
    // turns down any name from the file, KEEP_EMPTY_NAME only an empty one, so the third load does
    // replace it.
    corvid_engine* e = new_engine();
    corvid_set_name(e, "Mine");
    ASSERT_EQ(load(Stream().s("NAME", "Theirs").b, e, CORVID_LOAD_KEEP_NAME), 0);
    EXPECT_STREQ(e->name, "Mine");
    ASSERT_EQ(load(Stream().s("NAME", "").b, e, CORVID_LOAD_KEEP_EMPTY_NAME), 0);
    EXPECT_STREQ(e->name, "Mine");
    ASSERT_EQ(load(Stream().s("NAME", "Theirs").b, e, CORVID_LOAD_KEEP_EMPTY_NAME), 0);
    EXPECT_STREQ(e->name, "Theirs");
    free_engine(e);
}

// A host that makes its engine not ready and then loads into it: what the
// engine held is freed (the environment's leak check sees it).
TEST(ProjectLoader, LoadIntoAnEngineMadeNotReady) {
    // Set up by hand because the flags differ from what new_engine is used for elsewhere. The
    // default pattern gives the engine something to hold before the load; the count of 0
    // afterwards shows that it was discarded.
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(
        CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_NOT_READY | CORVID_FLAG_DEFAULT_PATTERN,
        44100, nullptr, nullptr, nullptr, nullptr, e);
    EXPECT_EQ(e->ready.load(), 0);
    ASSERT_EQ(load(Stream().i("BPM ", 90).b, e), 0);
    EXPECT_EQ(e->ready.load(), 1);
    EXPECT_EQ(e->bpm, 90);
    EXPECT_EQ(count_patterns(e), 0);
    free_engine(e);
}

TEST(ProjectLoader, NotAProjectLeavesTheEngineAlone) {
    Rich p;
    bytes before = save(p.e);
    size_t mark = log_text().size();
    // These bytes are the start of a Standard MIDI File whose header promises six bytes that never
    // come. The loader gets as far as recognising the format, and must refuse before it touches
    // the project in the engine.
    EXPECT_EQ(load({'M', 'T', 'h', 'd', 0, 0, 0, 6}, p.e), -1);
    EXPECT_NE(log_since(mark).find("header chunk breaks off; refused"), std::string::npos);
    EXPECT_EQ(save(p.e), before);
}

TEST(ProjectLoader, MergeKeepsTheMergedFilesVersionRules) {
    // A new file merged into a project with modules: its cells keep the full
    // module numbers (then follow the module map), the project settings stay.
    corvid_cell c{};
    c.note = 60;
    c.mod = 0x0102;
    Stream file;
    // The tempo of 60 is there to be ignored: in a merge the engine's 141 has to stay.
    file.i("VERS", 0x02010300).i("BPM ", 60).pattern(1, 1, 0, {c});
    Rich p;
    int before = count_patterns(p.e);
    ASSERT_EQ(load(file.b, p.e, CORVID_LOAD_MERGE_PATTERNS), 0);
    EXPECT_EQ(p.e->bpm, 141);
    EXPECT_EQ(count_patterns(p.e), before + 1);
    int slot = 3;  // first free slot after 0, 1, 2
    ASSERT_NE(p.e->patterns[slot], nullptr);
    EXPECT_EQ(p.e->patterns[slot]->cells[0].mod, 0x0102);
    // An old file merged cuts them, as its own rules say.
    Stream old;
    old.i("VERS", 0x01090400).pattern(1, 1, 0, {c});
    ASSERT_EQ(load(old.b, p.e, CORVID_LOAD_MERGE_PATTERNS), 0);
    EXPECT_EQ(p.e->patterns[4]->cells[0].mod, 0x02);
}

TEST(ProjectLoader, MergeModulesRenumbersCellsAndLinks) {
    Rich src;
    bytes file = save(src.e);
    corvid_engine* e = new_engine();
    // Occupies slot 1, so the file's modules cannot keep their numbers and the loader has to build
    // a real map.
    int own =
        psynth_add_module(-1, psynth_find_module_type("Generator", e), "Own", 0, 0, 0, 0, 125, 6, e->net);
    ASSERT_EQ(own, 1);
    ASSERT_EQ(load(file, e, CORVID_LOAD_MERGE_MODULES | CORVID_LOAD_MERGE_PATTERNS), 0);
    // File modules 1, 3, 4 land in 2, 3, 4; the cell naming module 3 (Pad)
    // now names slot 3 (file 3 -> slot 3), the one naming 1 names 2.
    EXPECT_STREQ(psynth_get_module(1, e->net)->name, "Own");
    EXPECT_STREQ(psynth_get_module(2, e->net)->name, "Lead");
    EXPECT_STREQ(psynth_get_module(3, e->net)->name, "Pad");
    EXPECT_STREQ(psynth_get_module(4, e->net)->name, "Bass");
    // In the file this cell holds 2 for module 1, Lead. Lead lands in slot 2, so the cell must
    // hold 3.
    EXPECT_EQ(corvid_get_cell(0, 0, 0, e)->mod, 3);
    psynth_module* bass = psynth_get_module(4, e->net);
    ASSERT_EQ(bass->output_links_num, 3);
    EXPECT_EQ(bass->output_links[2], 3);
    free_engine(e);
}

TEST(ProjectLoader, EveryTruncationLoadsToAUsableEngine) {
    Rich p;
    bytes file = save(p.e);
    // One engine takes all the cuts in turn, so each load also has to clear away whatever the
    // previous broken one left.
    corvid_engine* e = new_engine();
    slog_set_switches(1, 1);  // thousands of expected error lines
    // Every length is tried up to 600 bytes, then every seventh, which keeps the number of loads
    // down while the cuts still fall at varying places inside blocks.
    for (size_t n = 0; n <= file.size(); n += (n < 600 ? 1 : 7)) {
        bytes cut(file.begin(), file.begin() + (long)n);
        int rv = load(cut, e);
        // Under 8 bytes the magic is incomplete and the data is no project. From there on a cut at
        // a block border or inside an ID reads as a clean end, 0, and one inside a size or the
        // data gives 2.
        if (n < 8) {
            EXPECT_EQ(rv, -1) << n;
            continue;
        }
        EXPECT_TRUE(rv == 0 || rv == 2) << n;
        EXPECT_EQ(e->ready.load(), 1);
        ASSERT_NE(e->net, nullptr);
        ASSERT_NE(psynth_get_module(0, e->net), nullptr) << n;
        // What arrived saves again.
        int sr = 1;
        // sr starts at 1, so the check passes only if the save reports success itself.
        save(e, 0, &sr);
        EXPECT_EQ(sr, 0) << n;
    }
    slog_set_switches(1, 0);
    free_engine(e);
}

// Every controller of both generators at the ends of int32 in a file: the
// loader clamps them into range and the song renders finite sound.
TEST(ProjectLoader, ControllersAtExtremesRenderFinite) {
    // Odd controllers get the value and even ones its complement, and ~INT_MIN is INT_MAX. The
    // first two rounds together thus drive each controller to both ends; -1 and 0 swap places in
    // the same way.
    for (int32_t extreme : {INT_MIN, INT_MAX, -1, 0}) {
        SCOPED_TRACE(extreme);
        Stream s;
        corvid_cell cells[8] = {};
        // Fills the first of two lines with notes 40, 52, 64 and 76. The module field comes out as
        // 2, 3, 2, 3, which is modules 1 and 2 by turns, so both generators play.
        for (int t = 0; t < 4; t++) {
            cells[t].note = (uint8_t)(40 + t * 12);
            cells[t].vel = 129;
            cells[t].mod = (uint16_t)(1 + (t & 1) + 1);
        }
        s.i("BPM ", 999).i("GVOL", 256).pattern(2, 4, 0, std::vector<corvid_cell>(cells, cells + 8));
        s.module(nullptr, "Output", {1, 2}).end_module();
        for (const char* type : {"Generator", "Analog generator"}) {
            s.module(type, type);
            for (int c = 0; c < 130; c++) s.i("CVAL", (c & 1) ? extreme : ~extreme);
            s.i("CHNK", 2).i("CHNM", 0).blk("CHDT", "\x80\x7f", 2).i("CHFR", 0);
            s.i("CHNM", 1).blk("CHDT", "\xff", 1);
            s.end_module();
        }
        seed((std::string("extremes_") + std::to_string(extreme) + ".corvid").c_str(), s.b);
        corvid_engine* e = new_engine();
        ASSERT_EQ(load(s.b, e), 0);
        for (uint32_t m = 1; m <= 2; m++) {
            psynth_module* mod = psynth_get_module(m, e->net);
            ASSERT_NE(mod, nullptr);
            for (uint32_t c = 0; c < mod->ctls_num; c++) {
                // A controller without a value pointer has nothing to read.
                if (!mod->ctls[c].val) continue;
                // The bounds are sorted first, so a controller whose min is above its max is
                // checked as well.
                int lo = std::min(mod->ctls[c].min, mod->ctls[c].max);
                int hi = std::max(mod->ctls[c].min, mod->ctls[c].max);
                EXPECT_GE(*mod->ctls[c].val, lo);
                EXPECT_LE(*mod->ctls[c].val, hi);
            }
        }
        corvid_play(0, 1, -1, e);
        std::vector<float> out(2 * 512);
        bool finite = true;
        float peak = 0;
        for (int block = 0; block < 40 && finite; block++) {
            render_f32(e, out.data(), 512, true);
            for (float v : out) {
                if (!std::isfinite(v)) finite = false;
                // A NaN compares false here and leaves peak as it was; the finite flag above is
                // what catches it.
                peak = std::max(peak, std::fabs(v));
            }
        }
        EXPECT_TRUE(finite);
        // Volumes at their top (controller 0 gets ~INT_MIN): the notes sound.
        if (extreme == INT_MIN) {
            EXPECT_GT(peak, 0.01f);
        }
        free_engine(e);
    }
}

// A line whose cell jumps back to that same line (found by fuzzing loaded
// projects): the render keeps its pace instead of running ticks forever.
TEST(ProjectLoader, LineJumpingToItselfDoesNotStallTheRender) {
    for (int note : {NOTECMD_PLAY_FROM_LINE, NOTECMD_SET_POSITION}) {
        SCOPED_TRACE(note);
        corvid_cell c[2] = {};
        c[0].note = (uint8_t)note;
        c[1].note = 60;
        c[1].vel = 100;
        c[1].mod = 2;
        Stream s;
        s.pattern(1, 2, 0, {c[0], c[1]})
            .module(nullptr, "Output", {1})
            .end_module()
            .module("Generator", "G")
            .end_module();
        corvid_engine* e = new_engine();
        ASSERT_EQ(load(s.b, e), 0);
        corvid_play(0, 1, -1, e);
        std::vector<float> out(2 * 4410);
        for (int block = 0; block < 10; block++) render_f32(e, out.data(), 4410, true);
        EXPECT_LE(e->line.load(), 1);
        free_engine(e);
    }
}

// The same at a fast tempo: each block of the net (882 frames) runs its
// ticks and at most 64 extra ticks for jumps, not thousands.
TEST(ProjectLoader, SelfJumpsAtFastTempoAreBoundedPerRender) {
    corvid_engine* e = new_engine();
    // At speed 1 each line lasts one tick, so every jump leads straight to another jump.
    e->bpm = 999;
    e->speed = 1;
    int rec = song_test::add_recorder(e);
    int p = corvid_new_pattern(1, 2, 0, 0, 1, e);
    corvid_get_cell(p, 0, 0, e)->note = NOTECMD_PLAY_FROM_LINE;
    *corvid_get_cell(p, 0, 1, e) = song_test::cell(60, 100, rec + 1);
    // Emptied right before playing, so that the count below covers this one render.
    song_test::clear_logs();
    corvid_play(0, 1, -1, e);
    song_test::render(e, 4410, 4410);
    // 4410 frames hold 40 ticks of 110 frames at 999 BPM, speed 1.
    size_t ons = song_test::only(song_test::g_logs[rec & 7], PSYNTH_CMD_NOTE_ON).size();
    EXPECT_GE(ons, 40u);
    // 4410 frames are 5 net blocks of 882, with up to 64 extra ticks in each. The upper bound is
    // 40 + 320 + 2 = 362, the 2 being slack at the edges; the lower bound shows that the limit
    // does not swallow ordinary ticks.
    EXPECT_LE(ons, 40u + 5 * 64u + 2u);
    free_engine(e);
}

// Reads the file with a separate script, so a mistake that the engine's writer and loader share,
// and that a round trip cannot show, still comes to light. Without python3 the test is skipped.
TEST(ProjectTools, IndependentReaderListsBlocksInOrder) {
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no python3";
    Rich p;
    std::string path = ktest::sandbox_dir() + "/docs/rich.corvid";
    bytes b = save(p.e);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script opens it.
    std::ofstream(path, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
    std::string cmd = py + " " + ktest::source_dir() + "/tests/tools/corvid_blocks.py --check " + path;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    // The output was read to its end first; closing the pipe then waits for the script and gives
    // its exit status, where 0 means that --check found nothing to complain about.
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << out;
    // Its decoding of cells and links agrees with what the engine holds.
    EXPECT_NE(out.find("pattern 0: 16 lines x 4 channels \"Intro\""), std::string::npos) << out;
    // The script prints real module numbers: the cell holds 2 and is shown as module 1.
    EXPECT_NE(out.find("cell 0 line 0 channel 0: note 60 vel 100 module 1 "), std::string::npos) << out;
    EXPECT_NE(out.find("cell 2 line 3 channel 2: note 64 vel 0 module 3 ctl 0x0201 val 0x1234"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("pattern 1: clone of 0"), std::string::npos) << out;
    EXPECT_NE(out.find("module 4 \"Bass\" Generator inputs [] "), std::string::npos) << out;
    // The positions stand beside the inputs: Bass, module 4, feeds Pad from index 2 of its output
    // list, and the unused second input has -1 in both lists.
    EXPECT_NE(out.find("module 3 \"Pad\" Analog generator inputs [4, -1] positions [2, -1]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("module 0 \"Output\" - inputs [1, 3]"), std::string::npos) << out;
    EXPECT_NE(out.find("order ok"), std::string::npos) << out;
}

}  // namespace
