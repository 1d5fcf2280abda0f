// The MetaModule: a project loaded into it plays through it as it plays
// alone; notes drive the inner song by play mode; its controllers, option
// numbers, user controllers and flags; notes of the inner song reach its
// receivers; its project is saved inside the parent and comes back; bad
// files keep the old project and nesting stops at a limit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"
#include "tests/synth/corvid_test.h"
#include "tests/synth/ctl_test.h"
#include "tests/synth/project_test.h"

namespace {
using namespace project_test;
using corvid_test::render_f32;
// The registration happens in the initializer, before the tests run; the pointer itself is not
// read again, hence maybe_unused.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// A cell with everything but note and module left zero. mod is the module number plus one: callers
// pass a + 1 for Generator A, and 1 reaches module 0, the Output. Both values are cut to the width
// of their field.
corvid_cell note_cell(int note, int mod) {
    corvid_cell c{};
    c.note = (uint8_t)note;
    c.mod = (uint16_t)mod;
    return c;
}

// Makes a module of a named type and finishes it with SETUP_DONE, which a MetaModule needs to
// build its chunks and user controllers. The command is skipped when the module could not be made,
// and the number is returned as it is, so callers that depend on it check it.
int add_type(corvid_engine* e, const char* type, const char* name) {
    int m =
        psynth_add_module(-1, psynth_find_module_type(type, e), name, 0, 0, 0, 0, e->bpm, e->speed, e->net);
    if (m > 0) psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
    return m;
}

// An inner project: Generators "A" (module 1, on the Output) and "B"
// (module 2), a pattern of 16 lines at line 0 whose track 0 plays A on
// lines 0 and 8; with release, a second pattern "RL" at line 64; with
// out_note, track 1 of line 4 plays a note to the Output itself.
bytes inner_project(bool release = false, bool out_note = false, int gvol = 256) {
    corvid_engine* e = new_engine();
    int a = add_type(e, "Generator", "A");
    add_type(e, "Generator", "B");
    psynth_make_link(0, (uint32_t)a, e->net);
    // The volume is saved with the project; a MetaModule that loads it shows it as controller 0,
    // which is how a test can tell a loaded volume from the default 256.
    e->net->global_volume = gvol;
    int p = corvid_new_pattern(16, 2, 0, 0, 1, e);
    *corvid_get_cell(p, 0, 0, e) = note_cell(49, a + 1);
    *corvid_get_cell(p, 8, 0, e) = note_cell(61, a + 1);
    // Module field 1 means module 0, the inner Output, so this note is for whatever the MetaModule
    // is linked to and not for an inner Generator.
    if (out_note) *corvid_get_cell(p, 4, 1, e) = note_cell(37, 1);
    if (release) {
        int r = corvid_new_pattern(8, 1, 64, 0, 2, e);
        corvid_set_pattern_name(r, "RL", e);
    }
    // The bytes stand on their own, so the engine can be freed before they are returned.
    bytes b = save(e);
    free_engine(e);
    return b;
}

// Loads project bytes through an in-memory file, with no file name. The handle is closed whether
// the load worked or not, and the loader's own result comes back: 0 for success. Module and net
// are parameters so that wrong slots and nested nets can be tried too.
int load_into(int mod, const bytes& b, psynth_net* net) {
    sfs_handle f = open_bytes(b);
    int rv = metamodule_load(nullptr, f, mod, net);
    close_bytes(f);
    return rv;
}

// A parent engine with one MetaModule on its Output at unity volume.
struct Meta {
    // Owned: made in the constructor and freed in the destructor, and with it the MetaModule and
    // its inner engine. Pointers taken from a Meta must not outlive it.
    corvid_engine* e = nullptr;
    int mod = -1;
    Meta() {
        e = new_engine();
        e->net->global_volume = 256;
        mod = add_type(e, "MetaModule", "Meta");
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_GT(mod, 0);
        // The first argument of a link is the receiver and the second the source: here the Output,
        // module 0, takes the sound of the MetaModule.
        psynth_make_link(0, (uint32_t)mod, e->net);
    }
    ~Meta() { free_engine(e); }
    psynth_net* net() { return e->net; }
    psynth_module* m() { return psynth_get_module((uint32_t)mod, e->net); }
    corvid_engine* inner() { return psynth_metamodule_engine(mod, e->net); }
    // Handles one event at once, without waiting for a render, and returns the handler's answer.
    // It fills the note fields whatever the command is; commands with other data, such as tempo
    // and sample offsets, need an event of their own. The default pitch 15360 is the one that
    // gives no arpeggiator offset.
    int64_t send(int cmd, int id = 0, int pitch = 15360, int value = 256, int ctl = 0) {
        psynth_event ev{};
        ev.command = cmd;
        ev.id = id;
        ev.note.pitch = pitch;
        ev.note.value = (uint16_t)value;
        ev.note.ctl = (uint16_t)ctl;
        return psynth_handle_event((uint32_t)mod, &ev, e->net);
    }
    // k is a controller index from 0, or one of the option numbers 119 to 126, which take the same
    // path. v is the value as an event carries it: a scaled controller takes 0 to 0x8000 over its
    // range, the others take the plain value. It is cut to 16 bits.
    int64_t ctl(int k, int v) { return send(PSYNTH_CMD_SET_CTL, 0, 0, v, k); }
    // There is no range check: k must be below ctls_num, so option numbers cannot be read this
    // way.
    int val(int k) { return *m()->ctls[k].val; }
    // The 8 option bytes in chunk 2. Looked up again at each call, so no old pointer is kept
    // across a setup or a load.
    uint8_t* options() { return (uint8_t*)psynth_get_chunk((uint32_t)mod, 2, e->net); }
    // Writes the 32-bit option word, low byte first, into bytes 4 to 7. This bypasses the module,
    // which learns of the change only when it next reads its options, so a test writes the bits
    // before the events that depend on them.
    void option_bits(uint32_t bits) {
        uint8_t* o = options();
        for (int i = 0; i < 4; i++) o[4 + i] = (uint8_t)(bits >> (8 * i));
    }
    // Renders frames through the parent; returns the left channel.
    std::vector<float> render(int frames) {
        // The engine writes interleaved stereo, left sample first, so frame i of the left channel
        // is at index 2 * i.
        std::vector<float> out((size_t)frames * 2);
        render_f32(e, out.data(), frames);
        std::vector<float> left((size_t)frames);
        for (int i = 0; i < frames; i++) left[(size_t)i] = out[(size_t)i * 2];
        return left;
    }
};

// A tick is 44100 * 2.5 / 125 = 882 frames and six of them make 5292. It holds only while the
// inner song keeps the default tempo.
const int kLine = 5292;  // frames of a line at 125 BPM, 6 ticks, 44.1 kHz

// The type is first asked with module -1 and no net, since these answers must not need an
// instance; then a real module shows what setup made.
TEST(MetaModule, IdentityAndControllers) {
    psynth_handler h = psynth_find_module_type("MetaModule", nullptr);
    // An unknown name yields the default handler and not null, so this is the test that the type
    // was found at all.
    ASSERT_NE(h, psynth_default_handler);
    EXPECT_EQ(h, psynth_get_module_type(38));
    psynth_event ev{};
    ev.command = PSYNTH_CMD_GET_COLOR;
    EXPECT_STREQ((const char*)(intptr_t)h(-1, &ev, nullptr), "#FF7800");
    ev.command = PSYNTH_CMD_GET_FLAGS;
    EXPECT_EQ(h(-1, &ev, nullptr), 0x8010);
    ev.command = PSYNTH_CMD_GET_FLAGS2;
    EXPECT_EQ(h(-1, &ev, nullptr), 0);
    ev.command = PSYNTH_CMD_GET_INPUTS;
    EXPECT_EQ(h(-1, &ev, nullptr), 2);

    Meta t;
    psynth_module* m = t.m();
    // Five fixed controllers and the three user controllers that the default options ask for.
    ASSERT_EQ(m->ctls_num, 8u);
    struct Row {
        const char* name;
        int min, max, def, type, group, normal;
    };
    const Row rows[] = {
        {"Volume", 0, 1024, 256, 0, 0, 256},         {"Input module", 1, 256, 1, 1, 1, 256},
        {"Play patterns", 0, 4, 0, 1, 1, 4},         {"BPM (Beats Per Minute)", 1, 1000, 125, 1, 1, 125},
        {"TPL (Ticks Per Line)", 1, 31, 6, 1, 1, 6},
    };
    // Both the declared default and the current value are compared, so a setup that changed a
    // controller would show.
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const psynth_ctl& c = m->ctls[i];
        EXPECT_STREQ(c.name, rows[i].name);
        EXPECT_EQ(c.min, rows[i].min);
        EXPECT_EQ(c.max, rows[i].max);
        EXPECT_EQ(c.def, rows[i].def);
        EXPECT_EQ(*c.val, rows[i].def);
        EXPECT_EQ(c.type, rows[i].type);
        EXPECT_EQ(c.group, rows[i].group);
        EXPECT_EQ(c.normal, rows[i].normal);
    }
    EXPECT_EQ(m->ctls[3].attr, 1);
    EXPECT_STREQ(m->ctls[2].label,
                 "off;on (repeat);on (no repeat);on (repeat, endless);on (no repeat, endless)");
    // Unlinked user controllers.
    for (int i = 5; i < 8; i++) {
        EXPECT_STREQ(m->ctls[i].name, "...");
        EXPECT_EQ(m->ctls[i].max, 256);
        EXPECT_EQ(m->ctls[i].group, 2);
    }
    // Chunks made at setup: 384 bytes of links, the default options.
    size_t size = 0;
    ASSERT_EQ(psynth_get_chunk_info((uint32_t)t.mod, 1, t.net(), &size, nullptr, nullptr), 0);
    // 96 links of four bytes each, one for every user controller the module can have, however many
    // are shown.
    EXPECT_EQ(size, 384u);
    ASSERT_EQ(psynth_get_chunk_info((uint32_t)t.mod, 2, t.net(), &size, nullptr, nullptr), 0);
    EXPECT_EQ(size, 8u);
    // Byte 0 is the number of user controllers shown, which gives 5 + 3 = 8 controllers above. The
    // rest of the options start cleared.
    const uint8_t want[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(t.options(), want, 8), 0);
    EXPECT_EQ(psynth_get_chunk((uint32_t)t.mod, 0, t.net()), nullptr);
}

TEST(MetaModule, OptionNumbersSetOptionsAndNoVariable) {
    struct Case {
        int ctl, value;
        int byte;       // options byte checked
        uint32_t want;  // its value (for byte 4: the 32-bit option word)
    };
    // Numbers 119 to 123 each set one bit of the option word and 124 to 126 a byte of their own. A
    // nonzero value counts as on: 120 with 5 sets just 0x08. 124 works the other way round: 0
    // writes 1, and 7 writes 0.
    const Case cases[] = {
        {119, 1, 4, 0x10}, {120, 5, 4, 0x08}, {121, 1, 4, 0x04}, {122, 1, 4, 0x02},
        {123, 1, 4, 0x01}, {122, 0, 4, 0x00}, {124, 0, 3, 1},    {124, 7, 3, 0},
        {125, 1, 2, 1},    {126, 1, 1, 1},    {126, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ctl) + "=" + std::to_string(c.value));
        // A new module for each case, so a bit left by one row cannot satisfy the next.
        Meta t;
        EXPECT_EQ(t.ctl(c.ctl, c.value), 1);
        const uint8_t* o = t.options();
        // For byte 4 the whole word is put together, so a stray bit in bytes 5 to 7 would fail the
        // case too.
        uint32_t got = c.byte == 4 ? (uint32_t)(o[4] | o[5] << 8 | o[6] << 16 | o[7] << 24) : o[c.byte];
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(t.val(4), 6);  // no variable written
    }
    // Type bits replace each other.
    Meta t;
    // 122 sets 0x02, then 123 sets 0x01 and has to clear 0x02; without that the byte would read 3.
    t.ctl(122, 1);
    t.ctl(123, 1);
    EXPECT_EQ(t.options()[4], 1);
}

TEST(MetaModule, FlagsFollowInputModulePlayModeAndOptions) {
    struct Case {
        const char* name;
        int input;  // inner module number: 1 Generator, 3 Amplifier, 9 none
        int play;
        uint32_t bits;
        uint32_t want;  // of generator, effect, tempo
    };
    // The forcing bits go both ways: 1 adds the generator flag to a plain effect, and 2 takes it
    // away although patterns are playing. With no input module and nothing playing, neither flag
    // is set.
    const Case cases[] = {
        // The Generator takes an input too: both flags.
        {"generator input", 1, 0, 0, PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT},
        {"effect input", 3, 0, 0, PSYNTH_FLAG_EFFECT},
        {"no input", 9, 0, 0, 0},
        {"playing patterns", 3, 1, 0, PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT},
        {"forced generator", 3, 0, 1, PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT},
        {"forced effect", 3, 1, 2, PSYNTH_FLAG_EFFECT},
        {"tempo", 9, 0, 4, PSYNTH_FLAG_GET_TEMPO},
    };
    bytes proj;
    {
        corvid_engine* e = new_engine();
        // The order of these calls fixes the numbers used in the cases: G is 1, H is 2 and Amp is
        // 3, after the Output at 0. Nothing is linked, as only the type of the input module
        // matters here.
        add_type(e, "Generator", "G");
        add_type(e, "Generator", "H");
        add_type(e, "Amplifier", "Amp");
        proj = save(e);
        free_engine(e);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        // The bits go in before the two controller events, so the flags worked out by those events
        // already take them into account.
        t.option_bits(c.bits);
        t.ctl(1, c.input);
        t.ctl(2, c.play);
        const uint32_t mask = PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO;
        // Only these three flags vary with the case; the mutex flag must stay set in every one and
        // is checked apart.
        EXPECT_EQ(t.m()->flags & mask, c.want);
        EXPECT_TRUE(t.m()->flags & PSYNTH_FLAG_MUTEX);
    }
}

TEST(MetaModule, PlaysAsTheInnerProjectAlone) {
    // The parent restarts the inner song with a note; the same two user
    // events start the project alone. Same blocks, same samples.
    const bytes proj = inner_project(false, false, 200);
    Meta t;
    ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
    EXPECT_EQ(t.val(0), 200);  // the project's own volume
    t.ctl(2, 1);
    t.ctl(1, 200);  // no input module: the note only starts the song
    psynth_event on{};
    on.command = PSYNTH_CMD_NOTE_ON;
    on.note.pitch = 15360;
    on.note.value = 256;
    // Queued on the parent, so the note is taken up inside the render and starts the song there.
    corvid_add_module_event((uint32_t)t.mod, &on, t.e);
    const int frames = kLine * 12 + 123;
    std::vector<float> through = t.render(frames);

    corvid_engine* alone = new_engine();
    ASSERT_EQ(load(proj, alone), 0);
    corvid_user_event ue{};
    ue.cell.note = NOTECMD_SET_POSITION;
    corvid_send_event(&ue, alone);
    ue.cell.note = NOTECMD_PLAY;
    ue.cell.ctl = CORVID_FX_NOTE_DELAY;
    corvid_send_event(&ue, alone);
    std::vector<float> out((size_t)frames * 2);
    render_f32(alone, out.data(), frames);
    free_engine(alone);

    size_t differ = 0, first = 0;
    float peak = 0;
    for (int i = 0; i < frames; i++) {
        // The peak guards against two silent renders, which would also be equal.
        peak = std::max(peak, std::fabs(through[(size_t)i]));
        // Counts the differing frames and keeps the first: the post-increment runs only on a
        // mismatch and is zero just once. Mismatches at 5 and 9 leave differ at 2 and first at 5.
        if (through[(size_t)i] != out[(size_t)i * 2] && !differ++) first = (size_t)i;
    }
    EXPECT_GT(peak, 0.01f);
    EXPECT_EQ(differ, 0u) << "first at " << first;
}

TEST(MetaModule, PlayModesAndHeldNotes) {
    // The project with the RL pattern serves every mode below; only the endless mode with its
    // option bits jumps there.
    const bytes proj = inner_project(true);
    {
        SCOPED_TRACE("repeat: each new note restarts, the last release stops");
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        t.ctl(1, 200);
        t.ctl(2, 1);
        t.send(PSYNTH_CMD_NOTE_ON, 1);
        t.render(kLine * 3);
        corvid_engine* in = t.inner();
        EXPECT_TRUE(in->playing);
        EXPECT_EQ(in->autostop, 0);
        EXPECT_GE(in->line, 2);
        t.send(PSYNTH_CMD_NOTE_ON, 2);
        t.render(kLine / 2);
        EXPECT_EQ(in->line, 0);
        // Note 2 is still held, so releasing note 1 must not stop the song; the release of the
        // last held note does.
        t.send(PSYNTH_CMD_NOTE_OFF, 1);
        t.render(64);
        EXPECT_TRUE(in->playing);
        t.send(PSYNTH_CMD_NOTE_OFF, 2);
        t.render(64);
        EXPECT_FALSE(in->playing);
    }
    {
        SCOPED_TRACE("no repeat sets autostop");
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        // Autostop follows the controller at once, without a render: set by 2, cleared by 3, which
        // repeats.
        t.ctl(2, 2);
        EXPECT_EQ(t.inner()->autostop, 1);
        t.ctl(2, 3);
        EXPECT_EQ(t.inner()->autostop, 0);
    }
    {
        SCOPED_TRACE("endless with release pattern: jump to RL");
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        t.ctl(1, 200);
        t.ctl(2, 3);
        t.option_bits(0x10 | 0x08);
        t.send(PSYNTH_CMD_NOTE_ON, 1);
        t.render(kLine * 2);
        t.send(PSYNTH_CMD_NOTE_OFF, 1);
        t.render(kLine / 2);
        corvid_engine* in = t.inner();
        EXPECT_TRUE(in->playing);
        EXPECT_EQ(in->line, 64);
        // The release raises this flag on the inner engine. The next note has to clear it at once,
        // before any render, or the restarted song would still run with it.
        EXPECT_TRUE(in->flags & CORVID_FLAG_NO_JUMPS);
        t.send(PSYNTH_CMD_NOTE_ON, 3);
        EXPECT_FALSE(in->flags & CORVID_FLAG_NO_JUMPS);
    }
    {
        SCOPED_TRACE("endless without release: plays on");
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        t.ctl(1, 200);
        t.ctl(2, 4);
        t.send(PSYNTH_CMD_NOTE_ON, 1);
        t.render(kLine * 2);
        t.send(PSYNTH_CMD_NOTE_OFF, 1);
        t.render(kLine);
        EXPECT_TRUE(t.inner()->playing);
        EXPECT_GE(t.inner()->line, 2);
        EXPECT_LT(t.inner()->line, 64);
        // Leaving the endless mode with no note held stops the song.
        t.ctl(2, 1);
        t.render(64);
        EXPECT_FALSE(t.inner()->playing);
    }
    {
        SCOPED_TRACE("a seventeenth held note restarts nothing");
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        t.ctl(1, 200);
        t.ctl(2, 1);
        // Sixteen held notes take every slot; their ids only have to differ from one another.
        for (int i = 0; i < 16; i++) t.send(PSYNTH_CMD_NOTE_ON, 100 + i);
        t.render(kLine * 2 - 1000);
        int line = t.inner()->line;
        EXPECT_GE(line, 1);
        t.send(PSYNTH_CMD_NOTE_ON, 999);
        t.render(64);
        EXPECT_EQ(t.inner()->line, line);
        // An unknown release changes nothing; all notes off stops.
        t.send(PSYNTH_CMD_NOTE_OFF, 999);
        t.render(64);
        EXPECT_TRUE(t.inner()->playing);
        // Stops the song and empties the slots, though none of the sixteen notes was released by
        // its id.
        t.send(PSYNTH_CMD_ALL_NOTES_OFF);
        t.render(64);
        EXPECT_FALSE(t.inner()->playing);
        // The slots are free again: a note restarts.
        t.send(PSYNTH_CMD_NOTE_ON, 1);
        t.render(64);
        EXPECT_TRUE(t.inner()->playing);
        EXPECT_EQ(t.inner()->line, 0);
        // CLEAN stops a song that a held note keeps going, with no note off sent.
        t.send(PSYNTH_CMD_CLEAN);
        t.render(64);
        EXPECT_FALSE(t.inner()->playing);
    }
}

TEST(MetaModule, ArpeggiatorVelocityAndSampleOffsets) {
    struct Case {
        const char* name;
        int arp, vel;
        int pitch, velocity;
        int want_offset, want_scale;
    };
    // The offset is the pitch minus 15360 when the arpeggiator is on, with either sign, and 0
    // otherwise. The velocity becomes the scale only with its own option; otherwise the scale
    // stays at 256. The plain row sends both and must change neither.
    const Case cases[] = {
        {"plain", 0, 0, 15360 + 768, 100, 0, 256},
        {"arpeggiator", 1, 0, 15360 + 768, 100, 768, 256},
        {"arpeggiator down", 1, 0, 15360 - 512, 100, -512, 256},
        {"velocity", 0, 1, 15360, 100, 0, 100},
    };
    const bytes proj = inner_project();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        t.ctl(2, 1);
        t.ctl(126, c.arp);
        t.ctl(125, c.vel);
        t.send(PSYNTH_CMD_NOTE_ON, 1, c.pitch, c.velocity);
        EXPECT_EQ(t.inner()->pitch_offset, c.want_offset);
        EXPECT_EQ(t.inner()->velocity_scale, c.want_scale);
        // The held note moves by 256: an offset of 768 becomes 1024 with the arpeggiator on and
        // stays 0 without it.
        t.send(PSYNTH_CMD_SET_PITCH, 1, c.pitch + 256, c.velocity);
        EXPECT_EQ(t.inner()->pitch_offset, c.arp ? c.want_offset + 256 : 0);
        t.send(PSYNTH_CMD_SET_VELOCITY, 1, 0, 50);
        EXPECT_EQ(t.inner()->velocity_scale, c.vel ? 50 : 256);
    }
    // Sample offsets jump in the song: 0x0300 >> 8 = line 3; half the song.
    const struct {
        int cmd, param, line;
    } jumps[] = {{PSYNTH_CMD_SET_SAMPLE_OFFSET, 0x0300, 3}, {PSYNTH_CMD_SET_SAMPLE_OFFSET2, 0x4000, 8}};
    for (const auto& j : jumps) {
        SCOPED_TRACE(j.cmd);
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        t.ctl(1, 200);
        t.ctl(2, 1);
        psynth_event ev{};
        ev.command = j.cmd;
        // The parameter has a field of its own in the event, so send() is not used here.
        ev.sample_offset.param = j.param;
        psynth_handle_event((uint32_t)t.mod, &ev, t.net());
        t.render(64);
        // The song was not playing before: the offset alone starts it, without a note.
        EXPECT_TRUE(t.inner()->playing);
        EXPECT_EQ(t.inner()->line, j.line);
    }
}

TEST(MetaModule, NotesReachTheInputModuleWithItsTuning) {
    const bytes proj = inner_project();
    for (uint32_t version : {PSYNTH_BASE_VERSION, 0x01080000u}) {
        SCOPED_TRACE(version);
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        t.net()->base_version = version;
        corvid_engine* in = t.inner();
        // A recorder placed inside the inner net logs the events that reach it, so the forwarded
        // pitch can be read exactly and need not be judged from sound.
        int rec = psynth_add_module(-1, ctl_test::recorder, "Rec", 0, 0, 0, 0, 125, 6, in->net);
        ASSERT_GT(rec, 0);
        // With a relative note of 1, worth 256, the expected pitch is 20000 - 10 - 256 = 19734
        // from base version 0x01090000 on. Older projects get 20000 unchanged. The version is read
        // from the parent net.
        psynth_get_module((uint32_t)rec, in->net)->finetune = 10;
        psynth_get_module((uint32_t)rec, in->net)->relative_note = 1;
        t.ctl(1, rec);
        t.send(PSYNTH_CMD_NOTE_ON, 7, 20000, 200);
        t.send(PSYNTH_CMD_NOTE_OFF, 7);
        t.ctl(1, 200);  // gone: nothing forwarded
        t.send(PSYNTH_CMD_NOTE_ON, 8, 20000, 200);
        // Gives anything still queued a chance to arrive before the log is counted; the note sent
        // after the input module was changed must not be in it.
        t.render(64);
        auto* d = (ctl_test::RecData*)psynth_get_module((uint32_t)rec, in->net)->data;
        ASSERT_EQ(d->num, 2);
        EXPECT_EQ(d->log[0].command, PSYNTH_CMD_NOTE_ON);
        EXPECT_EQ(d->log[0].id, 7);
        EXPECT_EQ(d->log[0].value, 200);
        EXPECT_EQ(d->log[0].pitch, version >= 0x01090000u ? 20000 - 10 - 256 : 20000);
        EXPECT_EQ(d->log[1].command, PSYNTH_CMD_NOTE_OFF);
        EXPECT_FALSE(in->playing);  // play patterns off
    }
}

TEST(MetaModule, InnerOutputNotesReachTheReceivers) {
    // Track 1 of line 4 plays a note to the inner Output; two receivers of
    // different finetune get it with a remapped id and the block offset.
    for (int event_output_off = 0; event_output_off < 2; event_output_off++) {
        SCOPED_TRACE(event_output_off);
        Meta t;
        ASSERT_EQ(load_into(t.mod, inner_project(false, true), t.net()), 0);
        t.ctl(1, 200);
        t.ctl(2, 1);
        // 124 with value 0 turns the event output off. The inner note must still be played, and
        // only the receivers must miss it.
        if (event_output_off) t.ctl(124, 0);
        int rec[2];
        for (int i = 0; i < 2; i++) {
            rec[i] = psynth_add_module(-1, ctl_test::recorder, nullptr, 0, 0, 0, 0, 125, 6, t.net());
            psynth_get_module((uint32_t)rec[i], t.net())->finetune = i * 100;
            // Here the recorder is the receiver and the MetaModule the source. The finetunes 0 and
            // 100 show that the pitch is worked out for each receiver apart.
            psynth_make_link((uint32_t)rec[i], (uint32_t)t.mod, t.net());
        }
        // Start the song 100 frames into a block, 4 lines before the note.
        psynth_event on{};
        on.command = PSYNTH_CMD_NOTE_ON;
        on.note.pitch = 15360;
        on.note.value = 256;
        on.offset = 100;
        // Queued and not handled at once, so that the offset of 100 frames inside the block
        // counts.
        psynth_add_event((uint32_t)t.mod, &on, t.net());
        auto* d0 = (ctl_test::RecData*)psynth_get_module((uint32_t)rec[0], t.net())->data;
        auto* d1 = (ctl_test::RecData*)psynth_get_module((uint32_t)rec[1], t.net())->data;
        std::vector<ctl_test::Rec> got0, got1;
        psynth_net* net = t.net();
        psynth_net* inet = t.inner()->net;
        int32_t inner_id = -1, inner_pitch = 0;
        // The note is due 102 + 4 * 5292 = 21270 frames after the start, in the 25th block of 882,
        // so 40 blocks leave room. The loop ends as soon as a receiver has something.
        for (int b = 0; b < 40 && got0.empty(); b++) {
            psynth_render_setup(882, 0, nullptr, 0, 0, net);
            psynth_render_all(net);
            // Module 0 is the inner Output. Its queue holds indexes into the event array of the
            // net and is read right after the render, while this block's events are still there,
            // to learn the id and pitch the song itself used.
            psynth_module* o = &inet->mods[0];
            for (uint32_t i = 0; i < o->events_num; i++) {
                const psynth_event& ev = inet->events[o->events[i]];
                if (ev.command == PSYNTH_CMD_NOTE_ON) {
                    inner_id = ev.id;
                    inner_pitch = ev.note.pitch;
                }
            }
            // The blocks are driven by hand here, so the queues have to be cleared by hand;
            // otherwise the start note would be met again in the next block.
            psynth_clear_event_queues(net);
            for (int i = 0; i < d0->num; i++) got0.push_back(d0->log[i]);
            for (int i = 0; i < d1->num; i++) got1.push_back(d1->log[i]);
            // The logs were copied out just above; resetting the counts keeps an event from being
            // collected twice.
            d0->num = d1->num = 0;
            // The inner note was played in this block and no receiver got it: with the event
            // output off this is the normal end of the loop.
            if (inner_id >= 0 && got0.empty()) break;
        }
        if (event_output_off) {
            EXPECT_GE(inner_id, 0) << "the inner note was played";
            EXPECT_TRUE(got0.empty());
            continue;
        }
        ASSERT_EQ(got0.size(), 1u);
        ASSERT_EQ(got1.size(), 1u);
        const uint32_t m = (uint32_t)t.mod;
        // The id is mixed with the module number, so notes from different MetaModules do not share
        // ids at a receiver. For m = 1 and inner id 0: 32 ^ 0x08001000 = 0x08001020, plus
        // 0x14B0000 gives 0x094B1020. The arithmetic is unsigned, so overflow wraps.
        const int32_t want_id =
            (int32_t)((((uint32_t)inner_id + (m << 5)) ^ ((m << ((m & 3) + 26)) | ((m & 15) << 12))) +
                      0x14B0000u);
        EXPECT_EQ(got0[0].command, PSYNTH_CMD_NOTE_ON);
        EXPECT_EQ(got0[0].id, want_id);
        EXPECT_EQ(got0[0].pitch, inner_pitch);
        // The second receiver has finetune 100, which is taken off the pitch; the first has 0 and
        // gets it unchanged.
        EXPECT_EQ(got1[0].pitch, inner_pitch - 100);
        // Four lines after the start, which came 100 frames into a block
        // and 2 frames later (the delayed play).
        EXPECT_EQ(got0[0].offset, (100 + 2 + 4 * kLine) % 882);
    }
}

TEST(MetaModule, UserControllersShowAndSetInnerControllers) {
    Meta t;
    ASSERT_EQ(load_into(t.mod, inner_project(), t.net()), 0);
    corvid_engine* in = t.inner();
    const psynth_ctl& inner = psynth_get_module(2, in->net)->ctls[1];
    // Link 0: inner module 2, controller 1, named "@3Name"; link 1: inner
    // module 1, controller 0, with no name chunk; link 2: a module that
    // does not exist.
    uint8_t* links = (uint8_t*)psynth_get_chunk((uint32_t)t.mod, 1, t.net());
    // A link word has the inner module in its low 16 bits and the controller in its high 16: 2 | 1
    // << 16 is controller 1 of module 2, and plain 1 is controller 0 of module 1.
    const uint32_t words[3] = {2 | (1u << 16), 1, 77};
    memcpy(links, words, sizeof(words));
    psynth_new_chunk((uint32_t)t.mod, 8, 7, 0, 0, t.net());
    // The name of user controller n is in chunk 8 + n. The 7 bytes are six characters and the
    // ending zero.
    memcpy(psynth_get_chunk((uint32_t)t.mod, 8, t.net()), "@3Name", 7);
    // A name chunk without its end is read up to its size.
    psynth_new_chunk((uint32_t)t.mod, 10, 4, 0, 0, t.net());
    memcpy(psynth_get_chunk((uint32_t)t.mod, 10, t.net()), "@zAB", 4);
    // Links and names were written straight into the chunks; the module takes them up only at
    // setup, so it is run again.
    psynth_do_command((uint32_t)t.mod, PSYNTH_CMD_SETUP_DONE, t.net());

    psynth_module* m = t.m();
    // User controllers start at index 5, after the fixed ones. The reference is taken after the
    // setup that rebuilds them.
    const psynth_ctl& u0 = m->ctls[5];
    EXPECT_STREQ(u0.name, "Name");
    // The digit after @ is hexadecimal and becomes the group; both characters are cut from the
    // shown name. Without a name chunk the inner controller's name is used, in group 2.
    EXPECT_EQ(u0.group, 3);
    EXPECT_EQ(u0.min, inner.min);
    EXPECT_EQ(u0.max, inner.max);
    EXPECT_EQ(u0.def, inner.def);
    EXPECT_EQ(u0.type, inner.type);
    EXPECT_EQ(u0.normal, inner.normal);
    EXPECT_EQ(*u0.val, *inner.val);
    EXPECT_STREQ(u0.label, inner.label);
    EXPECT_STREQ(m->ctls[6].name, psynth_get_module(1, in->net)->ctls[0].name);
    EXPECT_EQ(m->ctls[6].group, 2);
    EXPECT_STREQ(m->ctls[7].name, "@zAB");  // not a hexadecimal digit
    EXPECT_EQ(m->ctls[7].max, 256);

    // Setting user controller 0 sets the inner controller at the next render.
    int target = inner.max;
    // A scaled controller takes 0x8000 for its maximum, any other type the value itself; both must
    // end at the same inner value.
    int event_value = inner.type == PSYNTH_CTL_SCALED ? 0x8000 : target;
    t.ctl(5, event_value);
    t.render(64);
    EXPECT_EQ(*psynth_get_module(2, in->net)->ctls[1].val, target);
    // An unlinked one reaches nothing.
    EXPECT_EQ(t.ctl(8, 100), 0);
}

TEST(MetaModule, TempoAndControllerEdges) {
    Meta t;
    ASSERT_EQ(load_into(t.mod, inner_project(), t.net()), 0);
    corvid_engine* in = t.inner();
    t.ctl(3, 140);
    t.ctl(4, 0x103);  // the low 8 bits count
    EXPECT_EQ(in->bpm, 140);
    EXPECT_EQ(in->speed, 3);
    // 0 is below the minimum of 1: the event is refused and the inner tempo stays as it was.
    EXPECT_EQ(t.ctl(3, 0), 0);
    EXPECT_EQ(in->bpm, 140);
    // The inner song's own tempo shows in the controllers at the render.
    in->bpm = 90;
    in->speed = 4;
    t.render(64);
    EXPECT_EQ(t.val(3), 90);
    EXPECT_EQ(t.val(4), 4);
    // Tempo from the parent: at once and on tempo events.
    t.e->bpm = 133;
    t.e->speed = 5;
    // Option 121 makes the inner song follow the parent; it copies 133 at once, with no render and
    // no tempo event.
    t.ctl(121, 1);
    EXPECT_EQ(in->bpm, 133);
    EXPECT_EQ(t.val(3), 133);
    psynth_event ev{};
    ev.command = PSYNTH_CMD_TEMPO;
    ev.tempo.bpm = 150;
    ev.tempo.speed = 3;
    psynth_handle_event((uint32_t)t.mod, &ev, t.net());
    // The values come from the event: the parent engine itself still has 133 and 5.
    EXPECT_EQ(in->bpm, 150);
    EXPECT_EQ(in->speed, 3);
    EXPECT_EQ(t.val(4), 3);
    // Options byte 0 sets the controller count at setup (96 at most).
    for (auto [shown, want] : {std::pair{10, 15}, std::pair{200, 101}}) {
        // 10 user controllers make 5 + 10 = 15 in all; 200 is cut to 96, which makes 101.
        t.options()[0] = (uint8_t)shown;
        psynth_do_command((uint32_t)t.mod, PSYNTH_CMD_SETUP_DONE, t.net());
        EXPECT_EQ(t.m()->ctls_num, (uint32_t)want);
    }
}

TEST(MetaModule, ProjectSavedInsideTheParentComesBack) {
    const bytes proj = inner_project(true);
    Meta t;
    ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
    t.ctl(2, 3);
    t.ctl(126, 1);
    uint8_t* links = (uint8_t*)psynth_get_chunk((uint32_t)t.mod, 1, t.net());
    // Bytes 0 and 2 of the first link: module 2, controller 1, as the word is stored low byte
    // first.
    links[0] = 2;
    links[2] = 1;
    psynth_new_chunk((uint32_t)t.mod, 8, 5, 0, 0, t.net());
    memcpy(psynth_get_chunk((uint32_t)t.mod, 8, t.net()), "@5Lo", 5);
    psynth_do_command((uint32_t)t.mod, PSYNTH_CMD_SETUP_DONE, t.net());

    const bytes first = save(t.e);
    EXPECT_EQ(psynth_get_chunk((uint32_t)t.mod, 0, t.net()), nullptr) << "removed after the save";
    // The inner project is packed into the parent's file, so the file must be larger than that
    // project alone.
    EXPECT_GT(first.size(), proj.size());

    corvid_engine* e2 = new_engine();
    ASSERT_EQ(load(first, e2), 0);
    // Found by name, so the test does not depend on the number the module gets in the loaded
    // project.
    int m2 = psynth_find_module("Meta", e2->net);
    ASSERT_GT(m2, 0);
    EXPECT_EQ(psynth_get_chunk((uint32_t)m2, 0, e2->net), nullptr) << "removed after loading";
    corvid_engine* in2 = psynth_metamodule_engine(m2, e2->net);
    ASSERT_NE(in2, nullptr);
    // The Output and the Generators A and B.
    EXPECT_EQ(count_modules(in2), 3);
    EXPECT_EQ(count_patterns(in2), 2);
    EXPECT_GE(corvid_find_pattern("RL", in2), 0);
    psynth_module* mm2 = psynth_get_module((uint32_t)m2, e2->net);
    EXPECT_STREQ(mm2->ctls[5].name, "Lo");
    EXPECT_EQ(mm2->ctls[5].group, 5);
    EXPECT_EQ(*mm2->ctls[2].val, 3);
    // Saved again: the same bytes, the inner project included.
    const bytes second = save(e2);
    // Compared with == inside EXPECT_TRUE so that a failure prints the two sizes and not both
    // files in full.
    EXPECT_TRUE(first == second) << first.size() << " vs " << second.size();

    // And it plays: a note starts the inner song.
    psynth_event on{};
    on.command = PSYNTH_CMD_NOTE_ON;
    on.note.pitch = 15360;
    on.note.value = 256;
    psynth_handle_event((uint32_t)m2, &on, e2->net);
    e2->net->global_volume = 256;
    std::vector<float> out(4096 * 2);
    render_f32(e2, out.data(), 4096);
    float peak = 0;
    for (float x : out) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.01f);
    free_engine(e2);
}

TEST(MetaModule, FailedLoadsKeepTheProject) {
    Meta t;
    ASSERT_EQ(load_into(t.mod, inner_project(), t.net()), 0);
    // Kept as a pointer: a failed load must leave this very engine in place, not an equal copy.
    corvid_engine* before = t.inner();
    const bytes good = save(before);
    bytes cut = good;
    cut.resize(cut.size() / 2);
    bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'j', 'e', 'c', 't'};
    struct Case {
        const char* name;
        int mod;
        const bytes* data;
    };
    // A real module of another type, so the load has to check the type and not just that the
    // module exists.
    int gen = add_type(t.e, "Generator", "G");
    const Case cases[] = {
        {"negative module", -1, &good}, {"free slot", 60, &good},     {"not a MetaModule", gen, &good},
        {"garbage", t.mod, &garbage},   {"cut in half", t.mod, &cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(load_into(c.mod, *c.data, t.net()), 0);
        // Checked after each case, as the module stays in use: a load that damaged the project
        // would otherwise show only in a later one.
        EXPECT_EQ(t.inner(), before);
        EXPECT_EQ(count_modules(t.inner()), 3);
    }
    // Neither a file name nor a handle, then a name that cannot be opened.
    EXPECT_EQ(metamodule_load(nullptr, 0, t.mod, t.net()), -1);
    EXPECT_EQ(metamodule_load("/nonexistent/x.crvd", 0, t.mod, t.net()), -1);
    EXPECT_EQ(count_modules(t.inner()), 3);
}

TEST(MetaModule, NestingStopsAtTheLimit) {
    // Each MetaModule made inside the previous one's engine.
    Meta t;
    // net and mod walk down together: each always names a MetaModule and the net it lives in.
    psynth_net* net = t.net();
    int mod = t.mod;
    int levels = 0;
    // The log length before the descent, so that the message looked for below must come from this
    // test.
    size_t mark = log_text().size();
    for (int i = 0; i < 20; i++) {
        corvid_engine* in = psynth_metamodule_engine(mod, net);
        // No engine means that this MetaModule was refused one. The modules themselves can still
        // be made, so the ninth exists without an engine, and the loop ends with net and mod
        // naming it. The bound of 20 keeps a missing limit from running on.
        if (!in) break;
        levels++;
        net = in->net;
        mod = add_type(in, "MetaModule", "Deeper");
        ASSERT_GT(mod, 0);
        psynth_make_link(0, (uint32_t)mod, net);
    }
    EXPECT_EQ(levels, 8);
    EXPECT_NE(log_since(mark).find("the limit is 8"), std::string::npos);
    // The innermost refuses loads; the chain saves, loads and renders.
    EXPECT_EQ(load_into(mod, inner_project(), net), -1);
    const bytes saved = save(t.e);
    corvid_engine* e2 = new_engine();
    ASSERT_EQ(load(saved, e2), 0);
    EXPECT_TRUE(save(e2) == saved);
    std::vector<float> out(2048 * 2);
    EXPECT_EQ(render_f32(e2, out.data(), 2048), 1);
    free_engine(e2);
}

TEST(MetaModule, ControllerExtremesRenderFinite) {
    // Every controller at its minimum, then its maximum, with notes and the
    // input fed; nothing may go wrong (run under the sanitizers too).
    const bytes proj = inner_project(true, true);
    for (int high = 0; high < 2; high++) {
        SCOPED_TRACE(high);
        Meta t;
        ASSERT_EQ(load_into(t.mod, proj, t.net()), 0);
        // An effect as the input module, fed by a Generator of the parent.
        int amp = add_type(t.inner(), "Amplifier", "Amp");
        psynth_make_link(0, (uint32_t)amp, t.inner()->net);
        int g = add_type(t.e, "Generator", "Src");
        psynth_make_link((uint32_t)t.mod, (uint32_t)g, t.net());
        psynth_event gn{};
        gn.command = PSYNTH_CMD_NOTE_ON;
        gn.note.pitch = 15360;
        gn.note.value = 256;
        psynth_handle_event((uint32_t)g, &gn, t.net());
        // The largest count, so the loop below goes through 5 + 96 = 101 controllers. It takes
        // effect at the setup that follows.
        t.options()[0] = 96;
        t.option_bits(0x1F);
        psynth_do_command((uint32_t)t.mod, PSYNTH_CMD_SETUP_DONE, t.net());
        psynth_module* m = t.m();
        for (uint32_t k = 0; k < m->ctls_num; k++) {
            // The module is looked up again for each controller, as setting one may change the
            // module while the loop runs.
            const psynth_ctl& c = t.m()->ctls[k];
            int v = c.type == PSYNTH_CTL_SCALED ? (high ? 0x8000 : 0) : (high ? c.max : c.min);
            t.ctl((int)k, v);
        }
        // The option numbers lie outside the controller list, so the loop above does not reach
        // them.
        for (int k = 119; k <= 126; k++) t.ctl(k, high ? 0xFFFF : 0);
        for (int i = 0; i < 20; i++)
            t.send(PSYNTH_CMD_NOTE_ON, i, high ? 0x7FFFFFFF : -0x7FFFFFFF, high ? 0xFFFF : 0);
        std::vector<float> out = t.render(kLine * 3);
        for (int i = 0; i < 20; i++) t.send(PSYNTH_CMD_NOTE_OFF, i);
        std::vector<float> tail = t.render(kLine);
        // The frames after the releases are joined on, so one check covers both the held notes and
        // their end.
        out.insert(out.end(), tail.begin(), tail.end());
        // ASSERT stops at the first bad sample; one bad value tends to spread, and thousands of
        // failures would hide where it began.
        for (size_t i = 0; i < out.size(); i++) ASSERT_TRUE(std::isfinite(out[i])) << i;
    }
}

TEST(MetaModule, InputFeedsAnInnerEffect) {
    // The inner Amplifier (the input module, nothing linked into it) gets
    // the MetaModule's input; with its own input link it does not.
    for (int linked = 0; linked < 2; linked++) {
        SCOPED_TRACE(linked);
        Meta t;
        // No project is loaded: a new MetaModule already has an inner engine with an Output.
        corvid_engine* in = t.inner();
        int amp = add_type(in, "Amplifier", "Amp");
        psynth_make_link(0, (uint32_t)amp, in->net);
        if (linked) {
            // Quiet has no input and so sends silence, but its link alone makes Amp a module that
            // is already fed. The parent's sound must then stay out, and the result is exactly
            // zero.
            int quiet = add_type(in, "Amplifier", "Quiet");
            psynth_make_link((uint32_t)amp, (uint32_t)quiet, in->net);
        }
        t.ctl(1, amp);
        // Set by the controller event at once; Amp takes sound, so the MetaModule counts as an
        // effect.
        EXPECT_TRUE(t.m()->flags & PSYNTH_FLAG_EFFECT);
        int g = add_type(t.e, "Generator", "Src");
        psynth_make_link((uint32_t)t.mod, (uint32_t)g, t.net());
        psynth_event gn{};
        gn.command = PSYNTH_CMD_NOTE_ON;
        gn.note.pitch = 15360;
        gn.note.value = 256;
        psynth_handle_event((uint32_t)g, &gn, t.net());
        std::vector<float> through = t.render(4096);
        float peak = 0;
        for (float x : through) peak = std::max(peak, std::fabs(x));
        if (linked) {
            EXPECT_EQ(peak, 0.0f);
            continue;
        }
        EXPECT_GT(peak, 0.01f);
        // The same Generator alone on an Output: the Amplifier at its
        // defaults passes the sound unchanged.
        corvid_engine* e2 = new_engine();
        e2->net->global_volume = 256;
        int g2 = add_type(e2, "Generator", "Src");
        psynth_make_link(0, (uint32_t)g2, e2->net);
        // The same event as in the parent, handled before the render in both engines, so the two
        // Generators start at the same frame.
        psynth_handle_event((uint32_t)g2, &gn, e2->net);
        std::vector<float> out(4096 * 2);
        render_f32(e2, out.data(), 4096);
        free_engine(e2);
        size_t differ = 0;
        // Exact equality and no tolerance: the way through the MetaModule must not change a single
        // sample. Only the left channel is compared.
        for (size_t i = 0; i < through.size(); i++) differ += through[i] != out[i * 2];
        EXPECT_EQ(differ, 0u);
    }
}

}  // namespace
