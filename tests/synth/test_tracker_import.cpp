// XM and MOD import and the XI writer, on small files made here: the XI
// file's exact bytes and the Sampler reading it back, the XM and MOD
// readers (packing, tags, periods, sample coding, refused counts), and the
// conversion (timeline along the order list with clones, jumps and breaks,
// channel groups, Samplers and their layout, cells and effects, the options
// pattern, load options). A rendered note is measured with numpy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "synth/corvid_xm.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"
#include "tests/synth/corvid_test.h"
#include "tests/synth/project_test.h"
#include "tests/synth/tracker_fixtures.h"

namespace {

using namespace project_test;
using namespace tracker_fixture;
using tracker_fixture::bytes;

// The pointer is not read. It exists so that its initializer runs before main and registers the
// environment these tests need.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new project_test::Env);

// With CORVID_FUZZ_SEEDS=<dir> the fixtures are also written there.
void seed(const std::string& name, const bytes& b) {
    // Without the variable this returns at once, so an ordinary run writes no seed files.
    const char* dir = getenv("CORVID_FUZZ_SEEDS");
    if (!dir) return;
    // The directory has to exist already, because ofstream does not create one. Binary mode keeps
    // the bytes unchanged.
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write((const char*)b.data(), (std::streamsize)b.size());
}

// Runs the reader alone, without the conversion into an engine. The result is null for a refused
// file. Otherwise the caller owns the song and frees it with corvid_xm_remove.
corvid_xm_song* read_song(const bytes& b) {
    sfs_handle f = open_bytes(b);
    corvid_xm_song* s = corvid_read_xm(f);
    close_bytes(f);
    return s;
}

// Collects what the writer puts into an initially empty memory file. An empty result therefore
// means that the writer wrote nothing, which is how the missing slot is checked.
bytes xi_bytes(int instrument, corvid_xm_song* song) {
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    xi_save_instrument_to_fd(instrument, f, song);
    return take_bytes(f);
}

// Little-endian read with no bounds check, so the tests assert the size first. The top byte is
// cast before its shift because a value of 0x80 or more, moved up 24 bits, would not fit a signed
// int.
uint32_t rd32(const bytes& b, size_t at) {
    return (uint32_t)(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24);
}
// The cast to int16_t restores the sign: the bytes F6 FF give 65526, which becomes -10.
int16_t rd16s(const bytes& b, size_t at) {
    return (int16_t)(b[at] | b[at + 1] << 8);
}

// Patterns on the timeline, sorted by x then y.
struct Placed {
    // Name, tracks and lines come from the pattern itself, while x, y and clone come from the
    // slot's entry in pattern_info. A clone therefore shows the same name and length as its source
    // but has its own slot and position.
    int slot, x, y, tracks, lines;
    bool clone;
    std::string name;
};
// Builds a fresh snapshot on each call, so one taken before a load does not show what the load
// placed. The order by x and then y makes results comparable by index, whatever slots the importer
// picked.
std::vector<Placed> timeline(corvid_engine* e) {
    std::vector<Placed> v;
    for (int i = 0; i < e->pattern_slots; i++) {
        corvid_pattern* p = corvid_get_pattern(i, e);
        // Slots may be empty, and pattern_slots counts those too.
        if (!p) continue;
        const corvid_pattern_info& in = e->pattern_info[i];
        v.push_back({i, in.x, in.y, p->tracks, p->lines, (in.flags & CORVID_INFO_CLONE) != 0,
                     p->name ? p->name : ""});
    }
    std::sort(v.begin(), v.end(),
              [](const Placed& a, const Placed& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return v;
}

// A song imported into a fresh engine.
struct Imported {
    // Owned by this object and freed in its destructor. The member is initialized before the
    // constructor body runs, so load already has an engine to fill. Pointers and cell references
    // taken from it end with this object.
    corvid_engine* e = new_engine();
    // Result of load, 0 on success. The constructor does not check it, so a test asserts it before
    // looking at the engine.
    int rv = 0;
    explicit Imported(const bytes& b, uint32_t options = 0) { rv = load(b, e, options); }
    ~Imported() { free_engine(e); }
    // Dereferences the result directly, so slot, line and track have to exist.
    const corvid_cell& cell(int slot, int line, int track) { return *corvid_get_cell(slot, line, track, e); }
    // Finds a pattern that starts exactly at this place, not one that merely covers it, and gives
    // -1 if there is none. The default y of 0 is the row of the first channel group, so the
    // options pattern at y -32 is not found by it.
    int pattern_at(int x, int y = 0) {
        for (const Placed& p : timeline(e))
            if (p.x == x && p.y == y) return p.slot;
        return -1;
    }
};

// ---- XI writer ----

TEST(XiWriter, ExactBytesAndTheSongKeepsItsSamples) {
    corvid_xm_song* song = corvid_xm_new_song();
    ASSERT_EQ(corvid_xm_new_instrument(0, "Bass", 1, song), 0);
    // The arguments are sample number, instrument number, name, size in bytes and type. Here that
    // is sample 0 of instrument 0, with 3 bytes of 8-bit data.
    ASSERT_EQ(corvid_xm_new_sample(0, 0, "low", 3, 0, song), 0);
    // The absolute values 10, 12 and 9. The file stores differences, so the last check on this
    // image expects 10, 2 and -3, the last one as byte 253.
    memcpy(song->instruments[0]->samples[0]->data, "\x0a\x0c\x09", 3);
    // A 16-bit sample of 3 frames: 100, 90, 95.
    ASSERT_EQ(corvid_xm_new_instrument(1, "Wide", 1, song), 0);
    ASSERT_EQ(corvid_xm_new_sample(0, 1, "w", 6, 0x10, song), 0);
    corvid_xm_sample* w = song->instruments[1]->samples[0];
    const int16_t pcm[3] = {100, 90, 95};
    memcpy(w->data, pcm, 6);
    // The size was given as 6 bytes. This call turns the length into 3 frames, the unit the writer
    // has to convert back to bytes for the file.
    corvid_xm_sample_to_frames(w, song);
    ASSERT_EQ(w->length, 3u);
    ASSERT_EQ(corvid_xm_new_instrument(2, "Empty", 0, song), 0);

    // 298 bytes of instrument header, 40 for the one sample header and 3 of data. The fixed
    // offsets below rely on this, so a wrong size stops the test.
    bytes a = xi_bytes(0, song);
    ASSERT_EQ(a.size(), 298u + 40 + 3);
    EXPECT_EQ(std::string(a.begin(), a.begin() + 21), "Extended Instrument: ");
    // This string constructor stops at the first zero byte, so it also checks that the 22-byte
    // name field is terminated after "Bass".
    EXPECT_EQ(std::string((const char*)a.data() + 21), "Bass");
    // The name field starts at 21 and takes 22 bytes, so 43 is the first byte after it.
    for (int i = 43; i < 64; i++) EXPECT_EQ(a[(size_t)i], 0) << i;
    EXPECT_EQ(a[64], 0x02);
    EXPECT_EQ(a[65], 0x01);
    EXPECT_EQ(a[258], 1);  // one volume point
    // The number of samples, a 16-bit value that ends the 298-byte header. The sample headers
    // start right after it.
    EXPECT_EQ(a[296] | a[297] << 8, 1);
    EXPECT_EQ(rd32(a, 298), 3u);
    EXPECT_EQ(a[298 + 12], 64);   // volume
    EXPECT_EQ(a[298 + 15], 128);  // panning
    EXPECT_EQ(std::string((const char*)a.data() + 298 + 18), "low");
    // The data is delta coded: 10, then 12 - 10 = 2, then 9 - 12 = -3, which is 253 as a byte.
    EXPECT_EQ(bytes(a.end() - 3, a.end()), (bytes{10, 2, 253}));

    bytes b = xi_bytes(1, song);
    ASSERT_EQ(b.size(), 298u + 40 + 6);
    // The file counts bytes, so the 3 frames are written as 6.
    EXPECT_EQ(rd32(b, 298), 6u);
    EXPECT_EQ(b[298 + 14], 0x10);
    // Data starts at 298 + 40 = 338. The 16-bit differences are 100, then 90 - 100 = -10, then 95
    // - 90 = 5.
    EXPECT_EQ(rd16s(b, 338), 100);
    EXPECT_EQ(rd16s(b, 340), -10);
    EXPECT_EQ(rd16s(b, 342), 5);
    // Delta coding and the change from frames to bytes must not leak into the song: its length is
    // still 3 frames and its PCM still holds absolute values.
    EXPECT_EQ(w->length, 3u);
    EXPECT_EQ(memcmp(w->data, pcm, 6), 0);

    // An instrument without samples still gets its full header, unlike a slot that holds no
    // instrument.
    EXPECT_EQ(xi_bytes(2, song).size(), 298u);
    EXPECT_TRUE(xi_bytes(3, song).empty());  // empty slot: nothing written
    // A null path has no result to compare. The test only needs the call to return.
    xi_save_instrument(0, nullptr, song);

    // By path, the same bytes; a missing slot makes no file.
    std::string path = ktest::sandbox_path("bass.xi");
    xi_save_instrument(0, path.c_str(), song);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), a);
    std::string none = ktest::sandbox_path("none.xi");
    xi_save_instrument(5, none.c_str(), song);
    struct stat st;
    // A non-zero result from stat means that the path does not exist, so not even an empty file
    // was created.
    EXPECT_NE(stat(none.c_str(), &st), 0);
    seed("bass.xi", a);
    corvid_xm_remove(song);
}

// The Sampler reads back what the writer wrote: PCM, loop and tuning.
TEST(XiWriter, SamplerLoadsTheImage) {
    corvid_xm_song* song = corvid_xm_new_song();
    ASSERT_EQ(corvid_xm_new_instrument(0, "Lead", 2, song), 0);
    // Type 0x11 combines the 16-bit flag 0x10 with the forward loop 1. The 8 bytes are 4 frames.
    ASSERT_EQ(corvid_xm_new_sample(0, 0, "a", 8, 0x11, song), 0);
    corvid_xm_sample* s = song->instruments[0]->samples[0];
    // The steps between these values overflow 16 bits on purpose. From -2000 to 32767 is 34767,
    // stored as -30769, and from 32767 to -32768 is -65535, stored as 1. Reading them back works
    // only if the sum wraps the same way.
    const int16_t pcm[4] = {1000, -2000, 32767, -32768};
    memcpy(s->data, pcm, 8);
    // Still in bytes at this point, so the loop has to be set before the conversion below. That
    // call then turns start 2 and length 4 into 1 and 2 frames.
    s->loop_start = 2;
    s->loop_length = 4;
    s->relative_note = -5;
    s->finetune = 20;
    corvid_xm_sample_to_frames(s, song);
    ASSERT_EQ(corvid_xm_new_sample(1, 0, "b", 3, 0, song), 0);
    // The 8-bit values 127, -128 and 1. The step from 127 to -128 is -255, which wraps to 1 in a
    // byte.
    memcpy(song->instruments[0]->samples[1]->data, "\x7f\x80\x01", 3);

    corvid_engine* e = new_engine();
    int mod = psynth_add_module(-1, psynth_sampler, "S", 0, 0, 0, 0, 125, 6, e->net);
    ASSERT_GT(mod, 0);
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    xi_save_instrument_to_fd(0, f, song);
    ASSERT_EQ(sampler_load(nullptr, f, (uint32_t)mod, e->net, -1), 0);
    close_bytes(f);
    // Chunk 1 is the record of the first sample and chunk 2 its data. The second sample's data is
    // in chunk 4.
    const uint8_t* rec = (const uint8_t*)psynth_get_chunk((uint32_t)mod, 1, e->net);
    const int16_t* data = (const int16_t*)psynth_get_chunk((uint32_t)mod, 2, e->net);
    ASSERT_TRUE(rec && data);
    EXPECT_EQ(rec[0] | rec[1] << 8, 4);  // frames
    EXPECT_EQ(rec[4], 1);                // loop start in frames
    EXPECT_EQ(rec[8], 2);
    // Relative note and finetune are signed bytes, so they need the cast before the comparison: -5
    // is stored as 251.
    EXPECT_EQ((int8_t)rec[16], -5);
    EXPECT_EQ((int8_t)rec[13], 20);
    // Equal PCM proves that the writer's differences and the Sampler's sums cancel out, wrapped
    // steps included.
    EXPECT_EQ(memcmp(data, pcm, 8), 0);
    const int8_t* d8 = (const int8_t*)psynth_get_chunk((uint32_t)mod, 4, e->net);
    ASSERT_TRUE(d8);
    EXPECT_EQ(d8[0], 127);
    EXPECT_EQ(d8[1], -128);
    EXPECT_EQ(d8[2], 1);
    free_engine(e);
    corvid_xm_remove(song);
}

// ---- XM reader ----

Xm small_xm() {
    // A small song that touches the main paths of the reader: cells at different places, one 8-bit
    // and one 16-bit sample, loops and tuning. The refusal tests damage copies of it, and some
    // rely on the sample data being the last thing in the built file.
    Xm x;
    // The arguments are rows and channels, and at() takes row and channel, both from 0. A cell
    // lists note, instrument, volume column, effect and parameter.
    x.patterns[0] = Pattern(8, 4);
    x.patterns[0].at(0, 0) = {49, 1, 0x30, 0x0F, 0x03};
    x.patterns[0].at(1, 3) = {97, 0, 0, 0, 0};
    x.patterns[0].at(2, 2) = {0, 0, 0, 0x0A, 0x20};
    Instrument ins{"Pluck", {}};
    Sample s8;
    s8.pcm = {0, 10, 20, 30, 236};  // 236 = -20
    s8.type = 1;
    s8.loop_start = 1;
    s8.loop_length = 3;
    s8.relative_note = 12;
    s8.finetune = -16;
    Sample s16;
    // Little-endian pairs: 0x2710 is 10000 and 0xD8F0 is -10000.
    s16.pcm = {0x10, 0x27, 0xF0, 0xD8, 0x01, 0x00};  // 10000, -10000, 1
    // 16-bit data (0x10) with a ping-pong loop (2).
    s16.type = 0x12;
    // Loop points are in bytes in the file. The reader has to give start 1 and length 2 in frames.
    s16.loop_start = 2;
    s16.loop_length = 4;
    ins.samples = {s8, s16};
    x.instruments = {ins};
    return x;
}

TEST(XmReader, HeaderCellsAndSamples) {
    Xm x = small_xm();
    x.tempo = 5;
    x.bpm = 140;
    bytes b = x.build();
    seed("small.xm", b);
    corvid_xm_song* s = read_song(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mod_flag, 0);
    // Only the first seven characters are compared, so whatever fills the rest of the name field
    // does not matter.
    EXPECT_EQ(std::string(s->name, 7), "fixture");
    EXPECT_EQ(s->channels, 4);
    EXPECT_EQ(s->tempo, 5);
    EXPECT_EQ(s->bpm, 140);
    EXPECT_EQ(s->song_length, 1);
    ASSERT_TRUE(s->patterns[0]);
    // A cell takes 8 bytes, of which the first five carry data, and rows follow each other. The
    // cell at row r and channel c starts at (r * channels + c) * 8, so row 1, channel 3 is at 56.
    const uint8_t* c = s->patterns[0]->cells;
    EXPECT_EQ(s->patterns[0]->rows, 8u);
    EXPECT_EQ(bytes(c, c + 8), (bytes{49, 1, 0x30, 0x0F, 0x03, 0, 0, 0}));
    EXPECT_EQ(c[(1 * 4 + 3) * 8], 97);
    EXPECT_EQ(bytes(c + (2 * 4 + 2) * 8, c + (2 * 4 + 2) * 8 + 5), (bytes{0, 0, 0, 0x0A, 0x20}));
    ASSERT_TRUE(s->instruments[0]);
    corvid_xm_instrument* ins = s->instruments[0];
    EXPECT_EQ(std::string(ins->name), "Pluck");
    EXPECT_EQ(ins->samples_num, 2);
    corvid_xm_sample* a = ins->samples[0];
    EXPECT_EQ(a->length, 5u);
    EXPECT_EQ(a->relative_note, 12);
    EXPECT_EQ(a->finetune, -16);
    // The samples come back as absolute values, so the reader has undone the delta coding that XM
    // files use.
    EXPECT_EQ(bytes((uint8_t*)a->data, (uint8_t*)a->data + 5), (bytes{0, 10, 20, 30, 236}));
    corvid_xm_sample* w = ins->samples[1];
    EXPECT_EQ(w->length, 3u);  // frames
    EXPECT_EQ(w->loop_start, 1u);
    EXPECT_EQ(w->loop_length, 2u);
    const int16_t* d = (const int16_t*)w->data;
    EXPECT_EQ(d[0], 10000);
    EXPECT_EQ(d[1], -10000);
    EXPECT_EQ(d[2], 1);
    corvid_xm_remove(s);
}

TEST(XmReader, RefusedAndShortenedFiles) {
    // The flag says whether the reader should give a song. The file is built only when its case
    // runs.
    struct Case {
        const char* what;
        bool read;
        std::function<bytes()> make;
    };
    // Limits are tried from both sides where possible: 128 channels load and 129 are refused.
    const std::vector<Case> cases = {
        {"song length above 256", false,
         [] {
             Xm x;
             x.song_length = 257;
             return x.build();
         }},
        {"129 channels", false,
         [] {
             // The pattern also gets 129 channels, so the file agrees with itself and only the
             // count is out of range.
             Xm x;
             x.channels = 129;
             x.patterns[0] = Pattern(1, 129);
             return x.build();
         }},
        {"header size 3", false,
         [] {
             Xm x;
             x.header_size = 3;
             return x.build();
         }},
        {"header past the end", false,
         [] {
             Xm x;
             bytes b = x.build();
             b.resize(100);
             return b;
         }},
        {"sample data breaks off", false,
         [] {
             bytes b = small_xm().build();
             // The built file ends with sample data, so this removes one sample byte. An XM is
             // refused for that, while a MOD with cut sample data loads and is filled up with
             // zeros.
             b.pop_back();
             return b;
         }},
        {"a short header (fewer fields)", true,
         [] {
             Xm x;
             x.header_size = 20;
             return x.build();
         }},
        {"128 channels", true,
         [] {
             Xm x;
             x.channels = 128;
             x.patterns[0] = Pattern(2, 128);
             return x.build();
         }},
        {"instrument list ends at an absurd size", true,
         [] {
             bytes b = small_xm().build();
             // The low byte of the instrument count. The header proper starts at 60, and its size
             // field and four 16-bit values come before this one: 60 + 4 + 8 = 72.
             b[72] = 2;  // two instruments; the second one's size is absurd
             // The second instrument starts with a size of 2 MiB. The zeros added after it leave
             // the reader some data behind that field, so the file does not simply end there.
             put32(b, 0x200000);
             b.resize(b.size() + 400, 0);
             return b;
         }},
    };
    for (const Case& c : cases) {
        // Marks the end of the log so far, so that a message from an earlier case cannot satisfy
        // the check below.
        size_t mark = log_text().size();
        bytes b = c.make();
        corvid_xm_song* s = read_song(b);
        EXPECT_EQ(s != nullptr, c.read) << c.what;
        if (!c.read) {
            EXPECT_NE(log_since(mark).find("XM"), std::string::npos) << c.what;
        }
        if (s && std::string(c.what).find("absurd") != std::string::npos) {
            // The instrument read before the bad one is kept, and the bad one's slot stays empty.
            EXPECT_TRUE(s->instruments[0]);
            EXPECT_FALSE(s->instruments[1]);
        }
        if (s && std::string(c.what).find("header size") == 0) {
            EXPECT_EQ(s->bpm, 125);
        }
        corvid_xm_remove(s);
        // Through the loader a refused file leaves the engine as it was.
        if (!c.read) {
            corvid_engine* e = new_engine();
            // A value that a new engine or the importer would not set by itself, so it reveals a
            // loader that changes the engine before it knows the file is good.
            e->bpm = 99;
            EXPECT_EQ(load(b, e), -1) << c.what;
            EXPECT_EQ(e->bpm, 99);
            free_engine(e);
        }
    }
}

TEST(XmReader, PackedDataShorterThanThePattern) {
    Xm x;
    x.patterns[0] = Pattern(4, 4);
    x.patterns[0].at(0, 0) = {49, 1, 0, 0, 0};
    x.patterns[0].at(3, 3) = {50, 1, 0, 0, 0};
    bytes b = x.build();
    // Drop the last three packed bytes: the packed size says so too, and
    // the pattern's last cell stays empty.
    const size_t at = 60 + 276;
    // The pattern header starts at 336, right after the song header. Header length (4 bytes),
    // packing type (1) and row count (2) come first, so the packed size is at offset 7 and the
    // data at 9.
    uint16_t packed = (uint16_t)(b[at + 7] | b[at + 8] << 8);
    // Rewriting the low byte is enough: 16 cells of at most 6 packed bytes are 96, so the high
    // byte is zero.
    b[at + 7] = (uint8_t)(packed - 3);
    // Removes the same three bytes from the data. Whatever follows the pattern then still begins
    // where the reduced size says it does.
    b.erase(b.begin() + (long)(at + 9 + packed - 3), b.begin() + (long)(at + 9 + packed));
    corvid_xm_song* s = read_song(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->patterns[0]->cells[0], 49);
    EXPECT_EQ(s->patterns[0]->cells[(3 * 4 + 3) * 8], 0);
    corvid_xm_remove(s);
}

// ---- MOD reader ----

TEST(ModReader, TagsSamplesAndChannels) {
    struct Case {
        std::string tag;
        int samples, channels;
    };
    for (const Case& c : std::vector<Case>{{"M.K.", 31, 4},
                                           {"", 15, 4},
                                           {"6CHN", 31, 6},
                                           {"8CHN", 31, 8},
                                           {"FLT4", 31, 4},
                                           {"OKTA", 31, 8},
                                           {"CD81", 31, 12}}) {
        // The fixture is built to match the tag, so a wrong channel count in the reader would move
        // the cells checked below.
        Mod m;
        m.tag = c.tag;
        m.channels = c.channels;
        // A MOD pattern has 64 rows whatever the channel count, stored row by row.
        m.patterns = {std::vector<ModCell>((size_t)64 * c.channels)};
        // A MOD cell lists period, instrument, effect and parameter. Period 428 has to come back
        // as note 49, and the last channel shows that the row width is right.
        m.patterns[0][(size_t)c.channels - 1] = {428, 2, 0, 0};  // last channel of row 0
        m.patterns[0][(size_t)63 * c.channels] = {214, 1, 0x0C, 0x20};
        // The first sample stays empty and the second has data, which is why the data is looked
        // for in instrument 1.
        m.samples = std::vector<ModSample>(2);
        m.samples[1].pcm = {1, 2, 3, 4};
        bytes b = m.build();
        corvid_xm_song* s = read_song(b);
        ASSERT_TRUE(s) << c.tag;
        EXPECT_EQ(s->mod_flag, 1);
        EXPECT_EQ(s->instruments_num, c.samples) << c.tag;
        EXPECT_EQ(s->channels, c.channels) << c.tag;
        const uint8_t* cells = s->patterns[0]->cells;
        EXPECT_EQ(cells[(c.channels - 1) * 8], 49) << c.tag;
        EXPECT_EQ(cells[(c.channels - 1) * 8 + 1], 2) << c.tag;
        const uint8_t* last = cells + (size_t)63 * c.channels * 8;
        // The period has become a note, and an empty volume column has been put between instrument
        // and effect. MOD cells thus have the same layout as XM cells.
        EXPECT_EQ(bytes(last, last + 5), (bytes{61, 1, 0, 0x0C, 0x20})) << c.tag;
        ASSERT_TRUE(s->instruments[1]);
        ASSERT_TRUE(s->instruments[1]->samples[0]);
        EXPECT_EQ(memcmp(s->instruments[1]->samples[0]->data, "\x01\x02\x03\x04", 4), 0) << c.tag;
        corvid_xm_remove(s);
    }
}

TEST(ModReader, PeriodsEffectsAndSampleHeaders) {
    Mod m;
    const uint16_t periods[] = {856, 428, 214, 0, 113, 1712, 4095};
    // Halving the period raises the note by 12 from 428 = 49, so 214 is 61 and 856 is 37. Other
    // periods go to the nearest note: 4095 is about 39.1 semitones below 428, giving 10. Period 0
    // means no note.
    const int notes[] = {37, 49, 61, 0, 72, 25, 10};
    for (int i = 0; i < 7; i++) m.patterns[0][(size_t)i * 4] = {periods[i], 1, 0, 0};
    m.patterns[0][1] = {0, 0, 1, 0};     // 100: no slide
    m.patterns[0][2] = {0, 0, 0x0A, 0};  // A00: no slide
    m.patterns[0][3] = {0, 0, 3, 0};     // 300 stays
    m.samples.resize(3);
    m.samples[0].pcm = std::vector<int8_t>(100, 5);
    // A 4-bit signed value: 15 means -1, which the reader scales by 16 to -16. The 7 of the second
    // sample becomes 112 in the same way.
    m.samples[0].finetune = 0x0F;
    m.samples[0].volume = 40;
    // MOD loop points count words of two bytes, so 10 and 20 become 20 and 40.
    m.samples[0].loop_start_words = 10;
    m.samples[0].loop_length_words = 20;
    m.samples[1].pcm = std::vector<int8_t>(10, 1);
    m.samples[1].finetune = 7;
    bytes b = m.build();
    // The third sample is empty, so the cut hits the second one: 6 of its 10 bytes remain.
    b.erase(b.end() - 4, b.end());  // the last sample's data ends early
    seed("small.mod", b);
    corvid_xm_song* s = read_song(b);
    ASSERT_TRUE(s);
    const uint8_t* c = s->patterns[0]->cells;
    for (int i = 0; i < 7; i++) EXPECT_EQ(c[i * 4 * 8], notes[i]) << periods[i];
    // The effect itself is cleared, not just left with parameter 0. The conversion reads A00 as a
    // repeat of the last slide, so leaving it in would start a slide that the MOD does not have.
    EXPECT_EQ(c[1 * 8 + 3], 0);
    EXPECT_EQ(c[2 * 8 + 3], 0);
    EXPECT_EQ(c[3 * 8 + 3], 3);
    corvid_xm_sample* a = s->instruments[0]->samples[0];
    EXPECT_EQ(a->length, 100u);
    EXPECT_EQ(a->type, 1);
    EXPECT_EQ(a->loop_start, 20u);
    EXPECT_EQ(a->loop_length, 40u);
    EXPECT_EQ(a->finetune, -16);
    EXPECT_EQ(a->volume, 40);
    corvid_xm_sample* z = s->instruments[1]->samples[0];
    EXPECT_EQ(z->type, 0);  // one loop word: no loop
    EXPECT_EQ(z->loop_length, 0u);
    EXPECT_EQ(z->finetune, 112);
    EXPECT_EQ(((int8_t*)z->data)[5], 1);
    EXPECT_EQ(((int8_t*)z->data)[6], 0);  // cut off: zeros
    // A sample header without data still takes an instrument slot but gives no sample.
    EXPECT_EQ(s->instruments[2]->samples_num, 0);
    corvid_xm_remove(s);
}

// A 15-sample MOD has no mark, so the reader checks what every MOD holds:
// each case below breaks one rule of an otherwise good file and is refused;
// so are random bytes and a WAV file. Loading any of them into an engine
// fails and keeps its project byte for byte.
TEST(ModReader, RefusesWhatNoModHolds) {
    // Makes a valid file for the cases to break. Finetune 15 and volume 64 are the highest values
    // allowed, so the cases with 16 and 65 go just one step past the limit.
    auto good = [] {
        Mod m;
        m.tag = "";
        m.samples.resize(2);
        m.samples[0].pcm = std::vector<int8_t>(64, 3);
        m.samples[0].finetune = 15;
        m.samples[0].volume = 64;
        return m;
    };
    bytes plain = good().build();
    // 5,000 random bytes, and a WAV of a quiet 16-bit sine.
    bytes noise(5000);
    // A fixed start value makes the same noise on each run, so the result is repeatable.
    uint32_t r = 12345;
    for (uint8_t& x : noise) x = (uint8_t)((r = r * 1103515245u + 12345u) >> 16);
    bytes wav = {'R',  'I',  'F', 'F', 0, 0, 0,  0, 'W', 'A', 'V',  'E',  'f', 'm',
                 't',  ' ',  16,  0,   0, 0, 1,  0, 1,   0,   0x44, 0xAC, 0,   0,
                 0x88, 0x58, 1,   0,   2, 0, 16, 0, 'd', 'a', 't',  'a'};
    // Size of the data in bytes: the 2000 samples of two bytes that follow.
    put32(wav, 4000);
    for (int i = 0; i < 2000; i++) put16(wav, (uint32_t)(int16_t)lround(200 * sin(i * 0.05)));
    // A case uses either change or raw. When raw is empty, change is applied to a good file and
    // must be set; when raw holds bytes they are used as they are and change stays null.
    struct Case {
        const char* what;
        std::function<void(Mod&)> change;
        bytes raw;  // instead of a built Mod
        const char* log;
    } cases[] = {
        {"song length 0", [](Mod& m) { m.order.clear(); }, {}, "a song length outside 1..128"},
        {"song length 129", [](Mod& m) { m.order.assign(129, 0); }, {}, "a song length outside 1..128"},
        {"order entry 128",
         [](Mod& m) {
             m.order = {0, 128};
         },
         {},
         "an order entry above 127"},
        {"volume 65", [](Mod& m) { m.samples[1].volume = 65; }, {}, "a volume above 64"},
        {"finetune 16", [](Mod& m) { m.samples[0].finetune = 16; }, {}, "a finetune above 15"},
        {"pattern data cut",
         [](Mod& m) {
             // The reader expects one more pattern than the highest order entry. The file holds
             // only pattern 0, and the 64 sample bytes after it are far too few for the 1024 bytes
             // of a second one.
             m.order = {0, 1};
         },
         {},
         "pattern data beyond the end of the file"},
        {"random bytes", nullptr, noise, "MOD: not a module"},
        {"a WAV file", nullptr, wav, "MOD: not a module"},
        {"shorter than a header", nullptr, bytes(plain.begin(), plain.begin() + 300),
         "the header ends early"},
    };
    corvid_engine* e = new_engine();
    int keep = psynth_add_module(-1, psynth_find_module_type("Generator", e), "Keep", 0, 0, 0, 0, e->bpm,
                                 e->speed, e->net);
    ASSERT_GT(keep, 0);
    corvid_new_pattern(16, 2, 0, 0, 1, e);
    // The reference for all cases. The engine is not rebuilt between them, so a change made by one
    // refused load would show in the comparisons that follow.
    const bytes project = save(e);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bytes b = c.raw;
        if (b.empty()) {
            Mod m = good();
            c.change(m);
            b = m.build();
        }
        size_t mark = log_text().size();
        corvid_xm_song* s = read_song(b);
        EXPECT_FALSE(s);
        if (s) corvid_xm_remove(s);
        EXPECT_NE(log_since(mark).find(c.log), std::string::npos) << log_since(mark);
        EXPECT_EQ(load(b, e), -1);
        EXPECT_TRUE(save(e) == project) << "the project changed";
    }
    free_engine(e);
    // The good file itself loads, so does one whose last sample is cut, and
    // one whose samples all claim far more data than the file holds: what
    // is missing is silence.
    corvid_xm_song* s = read_song(plain);
    EXPECT_TRUE(s);
    if (s) corvid_xm_remove(s);
    // Ten of the 64 sample bytes are missing. For a file without a tag this is still accepted,
    // since the header and patterns are complete.
    s = read_song(bytes(plain.begin(), plain.end() - 10));
    EXPECT_TRUE(s);
    if (s) corvid_xm_remove(s);
    bytes long_samples = plain;
    // The title takes 20 bytes and a sample header 30, with the length at offset 22 as a
    // big-endian count of words. Setting the high byte to 0x40 adds 0x4000 words, which is 32768
    // bytes.
    for (int i = 0; i < 15; i++) long_samples[20 + i * 30 + 22] = 0x40;  // 32 KiB each
    size_t mark = log_text().size();
    s = read_song(long_samples);
    ASSERT_TRUE(s);
    EXPECT_NE(log_since(mark).find("the sample data breaks off"), std::string::npos) << log_since(mark);
    const int8_t* d = (const int8_t*)s->instruments[0]->samples[0]->data;
    // The first sample already had 32 words, so its length becomes 0x4020 words, or 0x8000 + 64
    // bytes. Only the first 64 are in the file, and the remaining 0x8000 have to be zero.
    ASSERT_EQ(s->instruments[0]->samples[0]->length, 0x8000u + 64);
    EXPECT_EQ(std::count(d, d + 64, 3), 64);
    EXPECT_EQ(std::count(d + 64, d + 0x8000 + 64, 0), 0x8000);
    ASSERT_TRUE(s->instruments[14]->samples[0]);
    EXPECT_EQ(s->instruments[14]->samples[0]->length, 0x8000u);
    corvid_xm_remove(s);
}

// ---- conversion ----

TEST(TrackerImport, TimelineFollowsTheOrderList) {
    Xm x;
    x.channels = 2;
    x.patterns = {Pattern(32, 2), Pattern(32, 2), Pattern(8, 2)};
    x.patterns[1].at(15, 1) = {0, 0, 0, 0x0D, 0};    // D00 in row 15: 16 rows
    x.patterns[2].at(3, 0) = {0, 0, 0, 0x0D, 0x10};  // D10 does not cut
    // Positions 4 to 6 must not appear, because the jump from position 3 leaves them out. Entry 3
    // is changed to the jumping pattern further down.
    x.order = {0, 1, 0, 2, 1, 0, 0, 0, 2, 2};
    x.patterns.push_back(Pattern(4, 2));
    x.patterns[3].at(1, 0) = {0, 0, 0, 0x0B, 7};  // B07 at position 3 jumps to 7
    x.order[3] = 3;
    bytes b = x.build();
    seed("timeline.xm", b);
    Imported im(b);
    ASSERT_EQ(im.rv, 0);
    // Each x is the sum of the lengths before it: 0 + 32 = 32, + 16 = 48, + 32 = 80, + 2 = 82, +
    // 32 = 114, + 8 = 122. A pattern that returns in the order list is placed as a clone of its
    // first use.
    std::vector<Placed> t = timeline(im.e);
    // Positions 0, 1, 2, 3 (cut after row 1, jump), then 7, 8, 9.
    const struct {
        int x;
        const char* name;
        int lines;
        bool clone;
    } want[] = {
        {-1, "Options (compatibility with old tracker formats)", 64, false},
        {0, "00", 32, false},
        {32, "01", 16, false},
        {48, "00", 32, true},
        {80, "03", 2, false},
        {82, "00", 32, true},
        {114, "02", 8, false},
        {122, "02", 8, true},
    };
    // Has to stop on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(t.size(), std::size(want));
    // The options pattern shares x 0 with the song's first pattern and sorts before it because of
    // its negative y. Its x in the table is only a placeholder, so the loop starts at 1.
    EXPECT_EQ(t[0].y, -32);
    for (size_t i = 1; i < t.size(); i++) {
        EXPECT_EQ(t[i].x, want[i].x) << i;
        EXPECT_EQ(t[i].name, want[i].name) << i;
        EXPECT_EQ(t[i].lines, want[i].lines) << i;
        EXPECT_EQ(t[i].clone, want[i].clone) << i;
    }
    // The last clone starts at 122 and has 8 lines, which gives 130. The options pattern ends at
    // 64 and does not extend the song.
    EXPECT_EQ(corvid_get_length_lines(im.e), 130);
}

TEST(TrackerImport, FortyChannelsMakeTwoPatternsPerPattern) {
    // A pattern holds at most 32 tracks here, so channels 0 to 31 go to the first group and 32 to
    // 39 to a second one, 32 units lower. The cells sit on both sides of that border: channel 32
    // becomes track 0 of the second group and channel 39 its track 7.
    Xm x;
    x.channels = 40;
    x.patterns = {Pattern(4, 40)};
    x.patterns[0].at(0, 0) = {49, 0, 0, 0, 0};
    x.patterns[0].at(1, 31) = {50, 0, 0, 0, 0};
    x.patterns[0].at(2, 32) = {51, 0, 0, 0, 0};
    x.patterns[0].at(3, 39) = {52, 0, 0, 0, 0};
    x.order = {0, 0};
    Imported im(x.build());
    ASSERT_EQ(im.rv, 0);
    int a = im.pattern_at(0, 0), b = im.pattern_at(0, 32);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(corvid_get_pattern(a, im.e)->tracks, 32);
    EXPECT_EQ(corvid_get_pattern(b, im.e)->tracks, 8);
    EXPECT_EQ(im.cell(a, 0, 0).note, 49);
    EXPECT_EQ(im.cell(a, 1, 31).note, 50);
    EXPECT_EQ(im.cell(b, 2, 0).note, 51);
    EXPECT_EQ(im.cell(b, 3, 7).note, 52);
    // The second position of the order list starts after the 4 rows of the first, and both groups
    // have to be placed again there.
    EXPECT_GE(im.pattern_at(4, 0), 0);
    EXPECT_GE(im.pattern_at(4, 32), 0);
}

// One full sine period as an 8-bit sample, looped over its whole length so the tone goes on
// without a seam. The pitch is the playback rate divided by the period: 8363 / 32 is about 261 Hz
// at note 49.
Instrument sine_instrument(const std::string& name, int period = 32) {
    Instrument ins{name, {}};
    Sample s;
    s.pcm = sine8(period);
    s.type = 1;
    s.loop_length = (uint32_t)period;
    ins.samples = {s};
    return ins;
}

TEST(TrackerImport, SamplersLayoutNamesAndLinks) {
    Xm x;
    for (int i = 0; i < 8; i++)
        x.instruments.push_back(sine_instrument(i == 1 ? "   " : "ins" + std::to_string(i)));
    x.instruments[2].samples.clear();  // no sample: no Sampler
    x.patterns[0].at(0, 0) = {49, 3, 0, 0, 0};
    x.patterns[0].at(1, 0) = {49, 4, 0, 0, 0};
    // Keeps the marks that the importer puts on what it creates. The checks on the LOADED and
    // LOADER_MARK flags depend on this option.
    Imported im(x.build(), CORVID_LOAD_KEEP_MARKS);
    ASSERT_EQ(im.rv, 0);
    psynth_net* net = im.e->net;
    int amp = psynth_find_module("Amplifier", net);
    ASSERT_GT(amp, 0);
    EXPECT_EQ(net->mods[amp].x, 512);
    EXPECT_EQ(net->mods[amp].y, 656);
    EXPECT_TRUE(net->mods[amp].flags2 & PSYNTH_FLAG2_LOADED);
    // Six Samplers fit in a row, from x -256 in steps of 128, and the next row is 144 lower. The
    // instrument without samples takes no place, so ins3 stands directly after 02. A name of only
    // spaces is replaced by the instrument's number counted from 1.
    const struct {
        const char* name;
        int instrument, x, y;
    } want[] = {
        {"ins0", 0, -256, 0}, {"02", 1, -128, 0},  {"ins3", 3, 0, 0},      {"ins4", 4, 128, 0},
        {"ins5", 5, 256, 0},  {"ins6", 6, 384, 0}, {"ins7", 7, -256, 144},
    };
    // Module numbers have to rise along the list, meaning the Samplers were created in instrument
    // order.
    int prev = -1;
    for (const auto& w : want) {
        int m = psynth_find_module(w.name, net);
        ASSERT_GT(m, 0) << w.name;
        EXPECT_GT(m, prev);
        prev = m;
        EXPECT_EQ(net->mods[m].x, w.x) << w.name;
        EXPECT_EQ(net->mods[m].y, w.y) << w.name;
        EXPECT_TRUE(net->mods[m].flags2 & PSYNTH_FLAG2_LOADED);
        // Only the first instrument's red value is really checked here. For the others both sides
        // are the same value.
        EXPECT_EQ(net->mods[m].color[0], w.instrument == 0 ? 0xff : net->mods[m].color[0]);
        bool linked = false;
        for (int k = 0; k < net->mods[amp].input_links_num; k++) linked |= net->mods[amp].input_links[k] == m;
        EXPECT_TRUE(linked) << w.name;
        EXPECT_TRUE(psynth_get_chunk((uint32_t)m, 2, net)) << w.name;  // sample data
    }
    // Compared as three bytes, because the first one is zero and would end a string comparison.
    EXPECT_EQ(memcmp(net->mods[psynth_find_module("ins7", net)].color, "\x00\xff\xa3", 3), 0);
    // Completes the signal path: the Samplers feed the Amplifier, and the Amplifier feeds module
    // 0.
    bool out_linked = false;
    for (int k = 0; k < net->mods[0].input_links_num; k++) out_linked |= net->mods[0].input_links[k] == amp;
    EXPECT_TRUE(out_linked);
    // Instrument 3 has no Sampler: its note carries module 255.
    int p = im.pattern_at(0);
    EXPECT_EQ(im.cell(p, 0, 0).mod, 255);
    // A cell stores the module number plus 1, which leaves 0 free for "no module".
    EXPECT_EQ(im.cell(p, 1, 0).mod, psynth_find_module("ins3", net) + 1);
    EXPECT_TRUE(im.e->pattern_info[p].flags & CORVID_INFO_LOADER_MARK);
}

TEST(TrackerImport, CellsAndEffects) {
    // Earlier rows only set up what the importer remembers for a channel, such as the last
    // instrument, volume or slide. The expected cell lists note, velocity, module, effect and
    // effect value, and a velocity of 0 means none is set.
    struct Case {
        const char* what;
        std::vector<Cell> cells;  // rows of channel 0; the last one is checked
        corvid_cell want;
        bool mod_song = false;
    };
    const uint16_t M = 3;  // the first Sampler (module 2, after the Amplifier) + 1
    // Volume v becomes velocity 2v + 1: C20 is 32 and gives 65, a volume column of 0x30 is also
    // 32, and 64 gives 129. Slide amounts are multiplied by 4, so A42 gives 0x10 and 0x08. EA3
    // stores its whole parameter A3 in the slide memory, so the A00 after it gives 10 * 4 = 0x28
    // and 3 * 4 = 0x0C. Arpeggio 37 has its two notes swapped between XM and MOD.
    const std::vector<Case> cases = {
        {"note, instrument, no volume", {{49, 1, 0, 0, 0}}, {49, 0, M, 0, 0}},
        {"C20 on the same cell", {{49, 1, 0, 0x0C, 0x20}}, {49, 65, M, 0, 0}},
        {"C50 is clamped to 64", {{0, 0, 0, 0x0C, 0x50}}, {0, 129, 0, 0, 0}},
        {"volume column 0x30", {{50, 1, 0x30, 0, 0}}, {50, 65, M, 0, 0}},
        {"note takes the last instrument and volume",
         {{49, 1, 0x20, 0, 0}, {51, 0, 0, 0, 0}},
         {51, 33, M, 0, 0}},
        {"note off", {{97, 0, 0, 0, 0}}, {128, 0, 0, 0, 0}},
        {"A00 repeats A42",
         {{0, 0, 0, 0x0A, 0x42}, {0, 0, 0, 0x0A, 0}},
         {0, 0, 0, CORVID_FX_VELOCITY_SLIDE, 0x1008}},
        {"EA3 is slide memory",
         {{0, 0, 0, 0x0E, 0xA3}, {0, 0, 0, 0x0A, 0}},
         {0, 0, 0, CORVID_FX_VELOCITY_SLIDE, 0x280C}},
        {"EC3 cuts the note", {{49, 1, 0, 0x0E, 0xC3}}, {49, 0, M, CORVID_FX_NOTE_CUT, 0x1003}},
        {"ED2 delays", {{0, 0, 0, 0x0E, 0xD2}}, {0, 0, 0, CORVID_FX_NOTE_DELAY, 2}},
        {"E14 fine slide", {{0, 0, 0, 0x0E, 0x14}}, {0, 0, 0, CORVID_FX_FINE_SLIDE_UP, 16}},
        {"E93 retrigger", {{0, 0, 0, 0x0E, 0x93}}, {0, 0, 0, CORVID_FX_RETRIGGER, 3}},
        {"XM arpeggio 037", {{0, 0, 0, 0, 0x37}}, {0, 0, 0, CORVID_FX_ARPEGGIO, 0x0703}},
        {"MOD arpeggio 037", {{0, 0, 0, 0, 0x37}}, {0, 0, 0, CORVID_FX_ARPEGGIO, 0x0307}, true},
        {"portamento up", {{0, 0, 0, 1, 0x10}}, {0, 0, 0, CORVID_FX_SLIDE_UP, 0x40}},
        {"vibrato", {{0, 0, 0, 4, 0x35}}, {0, 0, 0, CORVID_FX_VIBRATO, 0x0305}},
        {"8xx without a module before", {{0, 0, 0, 8, 0x80}}, {0, 0, 0, 0, 0}},
        {"8xx after an instrument, no note",
         {{49, 1, 0, 0, 0}, {0, 1, 0, 8, 0x80}},
         {0, 129, 0, 0x0200, 0x4000}},
        {"9xx without a note in an XM", {{0, 0, 0, 9, 0x10}}, {0, 0, 0, 0, 0}},
        {"9xx with a note", {{49, 1, 0, 9, 0x10}}, {49, 0, M, CORVID_FX_SAMPLE_OFFSET, 0x10}},
        {"9xx without a note in a MOD", {{0, 0, 0, 9, 0x10}}, {0, 0, 0, CORVID_FX_SAMPLE_OFFSET, 0x10}, true},
        {"F7D tempo", {{0, 0, 0, 0x0F, 0x7D}}, {0, 0, 0, CORVID_FX_TEMPO, 0x7D}},
        {"5xx is dropped", {{0, 0, 0, 5, 0x11}}, {0, 0, 0, 0, 0}},
        {"instrument past 128", {{49, 200, 0, 0, 0}}, {49, 0, 255, 0, 0}},
    };
    for (const Case& c : cases) {
        bytes b;
        if (!c.mod_song) {
            Xm x;
            x.channels = 1;
            // The pattern is exactly as long as the case, so its last row is the one checked.
            x.patterns = {Pattern((int)c.cells.size(), 1)};
            for (size_t r = 0; r < c.cells.size(); r++) x.patterns[0].at((int)r, 0) = c.cells[r];
            x.instruments = {sine_instrument("one")};
            b = x.build();
        } else {
            // Period 0 is written whatever the case's note, and the volume column is left out, so
            // MOD cases can only describe instruments and effects.
            Mod m;
            for (size_t r = 0; r < c.cells.size(); r++)
                m.patterns[0][r * 4] = {0, c.cells[r].ins, c.cells[r].eff, c.cells[r].par};
            b = m.build();
        }
        Imported im(b);
        ASSERT_EQ(im.rv, 0) << c.what;
        // A MOD pattern has 64 rows, but the row checked is still the last one filled by the case.
        const corvid_cell& got = im.cell(im.pattern_at(0), (int)c.cells.size() - 1, 0);
        EXPECT_EQ(got.note, c.want.note) << c.what;
        EXPECT_EQ(got.vel, c.want.vel) << c.what;
        EXPECT_EQ(got.mod, c.want.mod) << c.what;
        EXPECT_EQ(got.ctl, c.want.ctl) << c.what;
        EXPECT_EQ(got.ctl_val, c.want.ctl_val) << c.what;
    }
}

TEST(TrackerImport, SongSettingsOptionsPatternAndLoadOptions) {
    Xm x;
    x.name = "Tune";
    // Zero for tempo and BPM is not a usable setting, so the import has to fall back to speed 6
    // and 125 BPM.
    x.tempo = 0;
    x.bpm = 0;
    x.instruments = {sine_instrument("a"), sine_instrument("b")};
    x.patterns[0].at(0, 0) = {49, 2, 0, 0, 0};
    bytes b = x.build();
    {
        Imported im(b);
        ASSERT_EQ(im.rv, 0);
        EXPECT_STREQ(im.e->name, "Tune");
        EXPECT_EQ(im.e->bpm, 125);
        EXPECT_EQ(im.e->speed, 6);
        EXPECT_TRUE(im.e->flags & CORVID_FLAG_ROW_MODE);
        int p = im.pattern_at(0);
        EXPECT_EQ(corvid_get_pattern(p, im.e)->flags & 3u, 3u);
        EXPECT_EQ(im.e->base_version, CORVID_FILE_VERSION);
        int o = corvid_find_pattern("Options (compatibility with old tracker formats)", im.e);
        ASSERT_GE(o, 0);
        EXPECT_EQ(im.e->pattern_info[o].x, 0);
        EXPECT_EQ(im.e->pattern_info[o].y, -32);
        EXPECT_EQ(corvid_get_pattern(o, im.e)->lines, 64);
        EXPECT_EQ(im.cell(o, 0, 0).ctl, CORVID_FX_SONG_FLAGS);
        EXPECT_EQ(im.cell(o, 0, 0).ctl_val, 0x0100);
        EXPECT_EQ(im.cell(o, 1, 0).ctl_val, 0x0200);
        // This import did not ask to keep the marks, so the importer has removed its own again.
        EXPECT_FALSE(im.e->pattern_info[o].flags & CORVID_INFO_LOADER_MARK);
        // Playing the options pattern switches the old tracker rules on.
        corvid_play(0, 1, -1, im.e);
        float out[2 * 256];
        // 256 frames are only the beginning of the first line, which lasts 6 * 2.5 / 125 = 0.12 s
        // or 5292 frames. The flag therefore has to be set as soon as playback starts.
        corvid_test::render_f32(im.e, out, 256);
        EXPECT_TRUE(im.e->flags & CORVID_FLAG_PORTA_SKIP_TICK0);
        corvid_stop(im.e);
    }
    {
        Imported im(b, CORVID_LOAD_KEEP_NAME);
        // The name the engine had before the load stays, and "Tune" from the file is not taken
        // over.
        EXPECT_STREQ(im.e->name, "2026-01-02 03-04");
    }
    {
        // Patterns only, into a project: instrument i plays module i.
        corvid_engine* e = new_engine();
        corvid_set_name(e, "kept");
        ASSERT_EQ(load(b, e, CORVID_LOAD_MERGE_PATTERNS), 0);
        EXPECT_STREQ(e->name, "kept");
        // A negative number means not found: merging patterns creates no Samplers.
        EXPECT_LT(psynth_find_module("a", e->net), 0);
        // The pattern is looked up by its name instead of by a position, so the test does not
        // depend on where a merge places it.
        int p = -1;
        for (int i = 0; i < e->pattern_slots; i++)
            if (corvid_get_pattern(i, e) && corvid_get_pattern(i, e)->name &&
                std::string(corvid_get_pattern(i, e)->name) == "00")
                p = i;
        ASSERT_GE(p, 0);
        // The note uses instrument 2, which becomes module 2 and is stored as 2 + 1.
        EXPECT_EQ(corvid_get_cell(p, 0, 0, e)->mod, 3);
        free_engine(e);
    }
}

// Imports on two threads at once each give their Samplers their own
// instrument: the XI image goes through memory, not a shared file.
TEST(TrackerImport, ParallelImportsKeepTheirInstruments) {
    bytes files[2];
    for (int k = 0; k < 2; k++) {
        Xm x;
        for (int i = 0; i < 6; i++) {
            // A char plus a std::string gives a string such as "i0". The periods are 16 to 26 in
            // the first file and 24 to 34 in the second. A few lengths occur in both, but the
            // relative notes, 0 to 5 against 10 to 15, do not, so a mixed-up instrument is always
            // noticed.
            x.instruments.push_back(sine_instrument('i' + std::to_string(i), 16 + 8 * k + 2 * i));
            x.instruments.back().samples[0].relative_note = (int8_t)(k * 10 + i);
        }
        files[k] = x.build();
    }
    // One counter for each thread. They write different elements, so no lock is needed, and the
    // values are read only after both threads have been joined.
    std::vector<int> bad(2, 0);
    auto worker = [&](int k) {
        for (int round = 0; round < 20; round++) {
            corvid_engine* e = new_engine();
            if (load(files[k], e) != 0) bad[(size_t)k]++;
            for (int i = 0; i < 6; i++) {
                int m = psynth_find_module(('i' + std::to_string(i)).c_str(), e->net);
                const uint8_t* rec =
                    m > 0 ? (const uint8_t*)psynth_get_chunk((uint32_t)m, 1, e->net) : nullptr;
                // The lengths stay below 256, so the low byte of the frame count is enough.
                if (!rec || rec[0] != 16 + 8 * k + 2 * i || (int8_t)rec[16] != k * 10 + i) bad[(size_t)k]++;
            }
            free_engine(e);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(bad[0], 0);
    EXPECT_EQ(bad[1], 0);
}

// A note rendered by the imported Sampler sounds at the pitch the file
// asks for: XM note 49 (C-4) plays a sample at 8363 Hz, relative note and
// finetune shift it. Measured with numpy on the rendered sound.
TEST(TrackerImport, RenderedNotesAtTheirFrequency) {
    std::string py = ktest::system_python();
    if (py.empty() || system((py + " -c 'import numpy' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "numpy missing";
    struct Case {
        int note, relative_note, finetune;
    };
    // Expected are about 261.3, 522.7, 195.8, 269.0 and 515.2 Hz. The last case is 24 semitones
    // up, 12 down and a quarter semitone down, so 11.75 in total.
    const std::vector<Case> cases = {{49, 0, 0}, {61, 0, 0}, {37, 7, 0}, {49, 0, 64}, {73, -12, -32}};
    std::string files;
    for (size_t k = 0; k < cases.size(); k++) {
        const Case& c = cases[k];
        Xm x;
        x.channels = 1;
        x.bpm = 125;
        x.patterns = {Pattern(32, 1)};
        x.patterns[0].at(0, 0) = {(uint8_t)c.note, 1, 0, 0, 0};
        x.instruments = {sine_instrument("s", 32)};
        x.instruments[0].samples[0].relative_note = (int8_t)c.relative_note;
        x.instruments[0].samples[0].finetune = (int8_t)c.finetune;
        Imported im(x.build());
        ASSERT_EQ(im.rv, 0);
        corvid_play(0, 1, -1, im.e);
        // One second of sound, rendered in blocks of 1024 frames. The last block has only the
        // remaining 68.
        const int frames = 44100;
        std::vector<float> out((size_t)frames * 2);
        for (int pos = 0; pos < frames; pos += 1024)
            corvid_test::render_f32(im.e, out.data() + pos * 2, std::min(1024, frames - pos));
        corvid_stop(im.e);
        std::string raw = ktest::sandbox_path("note" + std::to_string(k) + ".f32");
        FILE* f = fopen(raw.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(out.data(), 4, out.size(), f);
        fclose(f);
        // The quotes keep a path with spaces together as one argument for the shell.
        files += " '" + raw + "'";
    }
    // Hann window, zero padding, a parabola through the peak.
    std::string cmd = py +
                      " -c \"import sys, numpy as n\n"
                      "for a in sys.argv[1:]:\n"
                      "  d=n.fromfile(a,dtype=n.float32)[0::2][4410:]; w=d*n.hanning(len(d))\n"
                      "  s=n.abs(n.fft.rfft(w,8*len(d))); k=int(s.argmax()); a,b,c=s[k-1],s[k],s[k+1]\n"
                      "  print((k+0.5*(a-c)/(a-2*b+c))*44100/(8*len(d)))\n\"" +
                      files;
    // The script takes the left channel and drops the first 4410 frames, so the start of the note
    // does not disturb the result. Padding the remaining 39690 frames eightfold gives steps of
    // about 0.14 Hz before the parabola refines the peak. It prints one number for each file, in
    // the order of the cases.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    for (const Case& c : cases) {
        double hz = 0;
        // Fails if the script printed fewer numbers than there are cases, for example because it
        // broke off with an error.
        ASSERT_EQ(fscanf(p, "%lf", &hz), 1);
        const double want =
            8363.0 / 32 * pow(2.0, (c.note - 49 + c.relative_note + c.finetune / 128.0) / 12.0);
        // The tolerance of 0.2 percent is about 3.5 cents, far less than the smallest shift
        // tested, a quarter of a semitone.
        EXPECT_NEAR(hz / want, 1.0, 0.002) << "note " << c.note << " rel " << c.relative_note << " fine "
                                           << c.finetune << ": " << hz << " Hz, want " << want;
    }
    pclose(p);
}

// The render tool plays a tracker module given as a song: the WAV holds the
// song's length plus the tool's one second after it, and the note sounds.
TEST(TrackerImport, RenderToolPlaysModules) {
    if (!ktest::tools_built()) GTEST_SKIP() << "built without the tools (KESTREL_TOOLS=OFF)";
    std::string tool = ktest::built_program("tools/corvid_render/corvid_render");
    KTEST_NEED_BUILT(tool);
    Xm x;
    x.channels = 1;
    x.bpm = 150;
    x.patterns = {Pattern(16, 1)};
    x.patterns[0].at(0, 0) = {49, 1, 0, 0, 0};
    x.instruments = {sine_instrument("s")};
    Mod m;
    m.patterns[0][0] = {428, 1, 0, 0};
    m.samples = {ModSample{}};
    m.samples[0].pcm.assign(64, 0);
    // Two full periods of 32 in the 64 samples, so the loop over all 32 words joins without a
    // jump.
    for (int i = 0; i < 64; i++) m.samples[0].pcm[(size_t)i] = (int8_t)lround(90 * sin(2 * M_PI * i / 32));
    m.samples[0].loop_length_words = 32;
    // Lines * 6 ticks * 2.5 / BPM gives the seconds: 6.4 for the XM and 7.68 for the MOD. The
    // extra second of the tool is added in the check.
    const struct {
        const char* name;
        bytes data;
        double seconds;
    } files[] = {
        // 16 rows, but the 64-line options pattern sets the song's length.
        {"tune.xm", x.build(), 64 * 6 * 2.5 / 150},
        {"tune.mod", m.build(), 64 * 6 * 2.5 / 125},
    };
    for (const auto& f : files) {
        std::string path = ktest::sandbox_path(f.name),
                    wav = ktest::sandbox_path(std::string(f.name) + ".wav");
        std::ofstream(path, std::ios::binary)
            .write((const char*)f.data.data(), (std::streamsize)f.data.size());
        std::string cmd = "'" + tool + "' --song '" + path + "' -o '" + wav + "' >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << f.name;
        std::ifstream in(wav, std::ios::binary);
        bytes w((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Also keeps the subtraction below from wrapping around, since the size is unsigned.
        ASSERT_GT(w.size(), 44u);
        // After the 44-byte header a frame is two 32-bit floats, which is 8 bytes.
        const size_t frames = (w.size() - 44) / 8;
        EXPECT_NEAR((double)frames / 44100, f.seconds + 1.0, 1.0 / 44100 * 2) << f.name;
        const float* s = (const float*)(w.data() + 44);
        double peak = 0;
        for (size_t i = 0; i < frames * 2; i++) peak = std::max(peak, (double)fabs(s[i]));
        // The right length alone would also fit a silent file, so the samples have to show that
        // the note was played.
        EXPECT_GT(peak, 0.01) << f.name;
    }
}

}  // namespace
