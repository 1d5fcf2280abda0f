// The module net without rendering: module 0, adding and removing modules,
// names and slot reuse, the command protocol's defaults, controllers, links,
// event queues, data chunks and the module type table.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/sprofile.h"
#include "tests/common/test_util.h"
#include "tests/synth/synth_test.h"

using namespace synth_test;

namespace {

// Checks a psynth net through its public calls, reading the results straight from the fields of
// net->mods and net->events. NetTest cases share a fixture that opens one net per test, while
// NetInit cases open their own because the creation flags, rate or profile are what they vary. A
// module is a slot number plus a handler function; the handler is asked about its type with module
// number -1 and later receives that module's events. Tests that care about events use
// probe_handler, whose log is emptied with clear_log right before the action and read with log_of
// after it. Module numbers are predictable because adding takes the lowest free slot.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// Each test gets a fresh net, so its first added module is always number 1. TearDown also runs
// after a failed ASSERT, so the net is closed even when a test body stops early.
struct NetTest : ::testing::Test {
    psynth_net* net = nullptr;
    void SetUp() override { net = new_net(); }
    void TearDown() override { psynth_close(net); }
    // The -1 lets the net choose the slot, and the return value is that slot's number. With a null
    // name the net makes one up from the name the handler reports. 125 and 6 are the tempo's bpm
    // and speed.
    int add(psynth_handler h = gen_handler<1>, const char* name = nullptr) {
        return psynth_add_module(-1, h, name, 0, 0, 0, 0, 125, 6, net);
    }
};

TEST_F(NetTest, FreshNetHoldsOutput) {
    // mods_num counts slots, not modules: one is taken by the output and three are free.
    EXPECT_EQ(net->mods_num, 4u);
    EXPECT_EQ(net->max_buf_size, 882);
    EXPECT_EQ(net->global_volume, 80);
    EXPECT_EQ(net->fft_size, 1024);
    EXPECT_EQ(net->fft_module.load(), -1);
    psynth_module* out = &net->mods[0];
    EXPECT_STREQ(out->name, "Output");
    EXPECT_EQ(out->flags, (uint32_t)(PSYNTH_FLAG_EXISTS | PSYNTH_FLAG_OUTPUT | PSYNTH_FLAG_INITIALIZED));
    EXPECT_EQ(out->input_channels, 2);
    EXPECT_EQ(out->output_channels, 2);
    for (int ch = 0; ch < 2; ch++) {
        ASSERT_NE(out->in_bufs[ch], nullptr);
        EXPECT_EQ(smem_get_size(out->in_bufs[ch]), 882 * sizeof(float));
        // A silence marker equal to the block size means that the whole buffer is known to hold
        // silence. The output module has input buffers but no output buffers of its own, although
        // it reports two output channels.
        EXPECT_EQ(out->in_silent_until[ch], 882);
        EXPECT_EQ(out->out_bufs[ch], nullptr);
        EXPECT_NE(out->scope_bufs[ch], nullptr);
    }
    EXPECT_EQ(out->x, 512);
    EXPECT_EQ(out->y, 512);
    EXPECT_EQ(out->color[0], 255);
    EXPECT_EQ(out->midi_out_port, -1);
    EXPECT_EQ(out->midi_out_note_id[15], -1);
    for (uint32_t i = 1; i < 4; i++) EXPECT_EQ(net->mods[i].flags, 0u);
}

TEST(NetInit, FftSizeFromProfileIsClamped) {
    // The first two rows fall outside the range and land on its ends, 64 and 32768; 4096 lies
    // inside and passes through unchanged.
    struct Case {
        int value, size;
    } cases[] = {{10, 64}, {100000, 32768}, {4096, 4096}};
    sprofile_init(nullptr);
    for (auto c : cases) {
        // The value has to be in the profile before new_net, because the FFT size and its buffer
        // are fixed when the net is created.
        sprofile_set_int_value("fft", c.value, nullptr);
        psynth_net* net = new_net();
        EXPECT_EQ(net->fft_size, c.size) << c.value;
        EXPECT_EQ(smem_get_size(net->fft_buf), c.size * sizeof(float));
        psynth_close(net);
    }
    sprofile_close(nullptr);
    psynth_net* net = new_net(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL);
    // Without visuals neither the FFT buffer nor the scope buffers are allocated, so code reading
    // them has to accept null.
    EXPECT_EQ(net->fft_buf, nullptr);
    EXPECT_EQ(net->mods[0].scope_bufs[0], nullptr);
    psynth_close(net);
}

TEST(NetInit, BlockSizeFollowsRate) {
    struct Case {
        int rate, block;
    } cases[] = {{44100, 882}, {48000, 960}, {22050, 441}, {8000, 160}};
    // A block is a fiftieth of a second: 44100 / 50 = 882, 48000 / 50 = 960, 22050 / 50 = 441 and
    // 8000 / 50 = 160.
    for (auto c : cases) {
        psynth_net* net = new_net(PSYNTH_NET_FLAG_NO_MIDI, c.rate);
        EXPECT_EQ(net->max_buf_size, c.block);
        psynth_close(net);
    }
}

// Name, colour, channel counts, data size and flags all come from the handler's answers to the
// type queries, since add passes none of them. The buffers follow from the channel counts, and the
// output markers start at the full block, meaning silence.
TEST_F(NetTest, AddModuleAsksTheHandler) {
    int m = add(gen_handler<2>);
    ASSERT_EQ(m, 1);
    psynth_module* mod = &net->mods[m];
    EXPECT_TRUE(mod->flags & PSYNTH_FLAG_GENERATOR);
    EXPECT_TRUE(mod->flags & PSYNTH_FLAG_INITIALIZED);
    EXPECT_STREQ(mod->name, "TestGen2");
    EXPECT_EQ(mod->color[0], 0x10);
    EXPECT_EQ(mod->color[1], 0xff);
    EXPECT_EQ(mod->color[2], 0x80);
    EXPECT_EQ(mod->input_channels, 0);
    EXPECT_EQ(mod->output_channels, 2);
    EXPECT_NE(mod->out_bufs[1], nullptr);
    EXPECT_EQ(mod->out_silent_until[1], 882);
    EXPECT_EQ(smem_get_size(mod->data), sizeof(Data));
    EXPECT_EQ(mod->ctls_num, 5u);
    EXPECT_EQ(((Data*)mod->data)->gain, 256);  // default written at registration
    EXPECT_EQ(mod->scale, 256);
    EXPECT_EQ(mod->visualizer_pars, 0xC0101);
    // Ids grow with creation and are separate from slot numbers.
    EXPECT_GT(mod->id, net->mods[0].id);
}

TEST_F(NetTest, DefaultNamesAreMadeUnique) {
    EXPECT_STREQ(net->mods[add()].name, "TestGen");
    EXPECT_STREQ(net->mods[add()].name, "TestGen2");
    EXPECT_STREQ(net->mods[add()].name, "TestGen3");
    // The next default number is one above the highest in use, not the first gap. Digits after an
    // underscore count too, so this name lifts the highest from 3 to 5 and the next default is
    // TestGen6, leaving 4 unused.
    int named = add(gen_handler<1>, "TestGen_5");
    EXPECT_STREQ(net->mods[named].name, "TestGen_5");
    EXPECT_STREQ(net->mods[add()].name, "TestGen6");
    // Names with other tails do not count.
    add(gen_handler<1>, "TestGenX");
    EXPECT_STREQ(net->mods[add()].name, "TestGen7");
    // A type name ending in a digit gets an underscore before the number.
    int a = add(gen_handler<2>);  // "TestGen2" exists: the next is TestGen2_2
    EXPECT_STREQ(net->mods[a].name, "TestGen2_2");
}

TEST_F(NetTest, LongNamesStayWithin32Characters) {
    std::string long_name(40, 'a');
    int m = add(gen_handler<1>, long_name.c_str());
    EXPECT_EQ(strlen(net->mods[m].name), 32u);
    psynth_set_module_name((uint32_t)m, "b", net);
    EXPECT_STREQ(net->mods[m].name, "b");
    // A null name leaves the current one in place instead of clearing it.
    psynth_set_module_name((uint32_t)m, nullptr, net);
    EXPECT_STREQ(net->mods[m].name, "b");
}

TEST_F(NetTest, SlotsGrowAndAreReused) {
    // Three modules fill the four slots beside the output; the fourth finds none free and the
    // array grows by four, to 8.
    for (int i = 1; i <= 3; i++) EXPECT_EQ(add(), i);
    EXPECT_EQ(net->mods_num, 4u);
    EXPECT_EQ(add(), 4);
    EXPECT_EQ(net->mods_num, 8u);
    Data* d2 = data_of(2, net);
    // Zero flags are what marks a slot free. The array keeps its length and the other modules keep
    // their numbers.
    psynth_remove_module(2, net);
    EXPECT_EQ(net->mods[2].flags, 0u);
    EXPECT_EQ(psynth_get_module(2, net), nullptr);
    // The freed slot is the first free one again.
    EXPECT_EQ(add(probe_handler), 2);
    EXPECT_NE(data_of(2, net), nullptr);
    (void)d2;
    // Removing a free slot or a bad number does nothing.
    psynth_remove_module(6, net);
    psynth_remove_module(1000, net);
    psynth_remove_module(0, nullptr);
}

TEST_F(NetTest, AddingIntoAnOccupiedSlotClosesTheOldModule) {
    int a = add(probe_handler);
    // The chunk belongs to the old module. Finding none after the replacement shows that the new
    // module did not inherit it.
    psynth_new_chunk((uint32_t)a, 0, 64, 0, 0, net);
    EXPECT_EQ(psynth_add_module(a, gen_handler<1>, "New", 0, 0, 0, 0, 125, 6, net), a);
    EXPECT_STREQ(net->mods[a].name, "New");
    EXPECT_EQ(psynth_get_chunk((uint32_t)a, 0, net), nullptr);
    // An explicit slot number has to lie inside the present array: 50 is refused with -1 and the
    // array is not grown to reach it.
    EXPECT_EQ(psynth_add_module(50, gen_handler<1>, nullptr, 0, 0, 0, 0, 125, 6, net), -1);
    // (The environment's leak check sees the old module's blocks freed.)
}

TEST(NetInit, MidiMapUnlessNoMidi) {
    psynth_net* net = new_net(0);
    EXPECT_NE(net->ctl_midi_map, nullptr);
    psynth_close(net);
    net = new_net(PSYNTH_NET_FLAG_NO_MIDI);
    EXPECT_EQ(net->ctl_midi_map, nullptr);
    psynth_close(net);
}

TEST_F(NetTest, FindModuleIgnoresFreedSlots) {
    int a = add(gen_handler<1>, "Lead");
    add(gen_handler<1>, "Bass");
    EXPECT_EQ(psynth_find_module("Lead", net), a);
    EXPECT_EQ(psynth_find_module("Output", net), 0);
    // Removal leaves the name text in the slot, so the search has to check that the module exists
    // and not just compare names.
    psynth_remove_module((uint32_t)a, net);
    EXPECT_EQ(psynth_find_module("Lead", net), -1);
    EXPECT_EQ(psynth_find_module(nullptr, net), -1);
    EXPECT_EQ(psynth_find_module("Lead", nullptr), -1);
    // The freed slot's old name still counts for the default names.
    EXPECT_STREQ(net->mods[add(gen_handler<1>, nullptr)].name, "TestGen");
}

TEST_F(NetTest, ShrinkDropsTrailingFreeSlots) {
    // {used, free, used, free, free} -> 3 slots.
    for (int i = 0; i < 4; i++) add();
    ASSERT_EQ(net->mods_num, 8u);
    // Slots 0 to 4 were in use; this leaves 0 and 2. Shrinking cuts after the highest used slot,
    // giving 3, and keeps the free slot 1 because moving module 2 would change its number.
    for (uint32_t i : {1u, 3u, 4u}) psynth_remove_module(i, net);
    psynth_shrink_modules(net);
    EXPECT_EQ(net->mods_num, 3u);
    // {used, free, free, free} -> 1 slot.
    psynth_remove_module(2, net);
    psynth_shrink_modules(net);
    EXPECT_EQ(net->mods_num, 1u);
    psynth_shrink_modules(net);
    EXPECT_EQ(net->mods_num, 1u);
    // With no free slot left the array grows by four again, from 1 to 5. Growth is a fixed step,
    // not a doubling.
    EXPECT_EQ(add(), 1);
    EXPECT_EQ(net->mods_num, 5u);
}

TEST_F(NetTest, RemoveAllKeepsOutput) {
    for (int i = 0; i < 6; i++) add();
    psynth_remove_all_modules(net);
    EXPECT_NE(psynth_get_module(0, net), nullptr);
    for (uint32_t i = 1; i < net->mods_num; i++) EXPECT_EQ(net->mods[i].flags, 0u);
}

TEST_F(NetTest, ModuleMutexOnlyWhenFlagged) {
    int a = psynth_add_module(-1, gen_handler<1>, nullptr, PSYNTH_FLAG_MUTEX, 0, 0, 0, 125, 6, net);
    int b = add();
    EXPECT_NE(psynth_get_module_mutex((uint32_t)a, net), nullptr);
    EXPECT_EQ(psynth_get_module_mutex((uint32_t)b, net), nullptr);
    EXPECT_EQ(psynth_get_module_mutex(77, net), nullptr);
    // The mutex survives a growth of the slot array (it lives on its own).
    smutex* mx = psynth_get_module_mutex((uint32_t)a, net);
    ASSERT_EQ(smutex_lock(mx), 0);
    // Three of the four slots are taken, so eight more modules need 11 and the array grows twice,
    // to 12. The lock is held throughout, so the mutex must stay where it is.
    for (int i = 0; i < 8; i++) add();
    EXPECT_EQ(psynth_get_module_mutex((uint32_t)a, net), mx);
    EXPECT_EQ(smutex_unlock(mx), 0);
}

TEST_F(NetTest, ChannelCountsAndDroppedChannelIsSilenced) {
    int m = add(gen_handler<2>);
    psynth_module* mod = &net->mods[m];
    // Plants a sample in the second channel and sets its marker to 0, which says that signal may
    // start at the first frame. Dropping the channel has to undo both, or old sound would remain
    // in a buffer that nobody renders into any more.
    mod->out_bufs[1][5] = 0.5f;
    mod->out_silent_until[1] = 0;
    psynth_set_number_of_outputs(1, (uint32_t)m, net);
    EXPECT_EQ(psynth_get_number_of_outputs((uint32_t)m, net), 1);
    EXPECT_EQ(mod->out_bufs[1][5], 0.0f);
    EXPECT_EQ(mod->out_silent_until[1], 882);
    psynth_set_number_of_inputs(1, (uint32_t)m, net);
    EXPECT_EQ(psynth_get_number_of_inputs((uint32_t)m, net), 1);
    // An unknown module reports zero channels, so loops over its channels simply do nothing.
    EXPECT_EQ(psynth_get_number_of_inputs(99, net), 0);
    EXPECT_EQ(psynth_get_number_of_outputs(99, net), 0);
}

TEST_F(NetTest, FlagsSetAndClear) {
    int m = add();
    // The first mask is set and the second cleared. Bits in neither mask stay as they are, which
    // is why MUTE survives the next call.
    psynth_set_module_flags((uint32_t)m, PSYNTH_FLAG_MUTE | PSYNTH_FLAG_SOLO, 0, net);
    psynth_set_module_flags((uint32_t)m, 0, PSYNTH_FLAG_SOLO, net);
    EXPECT_TRUE(net->mods[m].flags & PSYNTH_FLAG_MUTE);
    EXPECT_FALSE(net->mods[m].flags & PSYNTH_FLAG_SOLO);
    psynth_set_module_flags2((uint32_t)m, 0x40000000, 0, net);
    EXPECT_EQ(net->mods[m].flags2, 0x40000000u);
}

// ---- Handler protocol

TEST_F(NetTest, TypeQueriesMatchWithAndWithoutNet) {
    int m = add(gen_handler<2>);
    // The loop relies on the query commands having consecutive numbers. A handler has to answer
    // them without using the net or the module, since they are also asked when neither exists.
    for (int cmd = PSYNTH_CMD_GET_DATA_SIZE; cmd <= PSYNTH_CMD_GET_FLAGS2; cmd++) {
        psynth_event e{};
        e.command = cmd;
        int64_t a = gen_handler<2>(-1, &e, nullptr);
        int64_t b = gen_handler<2>(-1, &e, net);
        int64_t c = gen_handler<2>(m, &e, net);
        EXPECT_EQ(a, b) << cmd;
        EXPECT_EQ(a, c) << cmd;
    }
    psynth_event e{};
    e.command = PSYNTH_CMD_GET_INPUTS;
    // The default handler claims two inputs and no flags. The bypass handler differs in calling
    // itself an effect, and it answers an unknown command with 0.
    EXPECT_EQ(psynth_default_handler(-1, &e, nullptr), 2);
    e.command = PSYNTH_CMD_GET_FLAGS;
    EXPECT_EQ(psynth_default_handler(-1, &e, nullptr), 0);
    EXPECT_EQ(psynth_bypass_handler(-1, &e, nullptr), PSYNTH_FLAG_EFFECT);
    e.command = 99;
    EXPECT_EQ(psynth_bypass_handler(-1, &e, nullptr), 0);
}

TEST_F(NetTest, ControllerAnswerDecidesWhoApplies) {
    int m = add();
    int32_t before = net->change_counter;
    uint16_t mod_before = net->mods[m].change_counter;
    // The handler answers 0 here, which leaves it to the net to store the value in the
    // controller's variable.
    set_ctl((uint32_t)m, CTL_PERIOD, 50, net);
    EXPECT_EQ(data_of(m, net)->period, 50);
    set_ctl((uint32_t)m, CTL_CTL_ANSWER, 1, net);  // from now on the handler answers 1
    // An answer of 1 means that the handler has dealt with the event, so the net does not write
    // the variable and the period stays at 50. The net's change counter still rises for all three
    // events.
    set_ctl((uint32_t)m, CTL_PERIOD, 70, net);
    EXPECT_EQ(data_of(m, net)->period, 50);
    EXPECT_EQ(net->change_counter - before, 3);
    // Only the render's event loop counts controller events on the module.
    EXPECT_EQ(net->mods[m].change_counter, mod_before);
    // The module number is checked before the event is touched, so a null event does no harm with
    // a bad number.
    EXPECT_EQ(psynth_handle_event(99, nullptr, net), 0);
}

TEST_F(NetTest, ModuleBitsTuningAndMidiSlots) {
    int m = add(), solo = add();
    psynth_module* mod = &net->mods[m];
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_MODULE_BITS;
    e.module_bits.bits = PSYNTH_MODULE_BIT_MUTE | PSYNTH_MODULE_BIT_BYPASS;
    psynth_handle_event((uint32_t)m, &e, net);
    EXPECT_TRUE(mod->flags & PSYNTH_FLAG_MUTE);
    EXPECT_TRUE(mod->flags & PSYNTH_FLAG_BYPASS);
    // The flags hold the user's setting and render_state holds what rendering acts on. Both have
    // to follow the event.
    EXPECT_TRUE(mod->render_state & PSYNTH_RT_MUTED);
    EXPECT_TRUE(mod->render_state & PSYNTH_RT_BYPASS);

    // Clearing mute while another module is solo keeps it muted for rendering.
    psynth_set_module_flags((uint32_t)solo, PSYNTH_FLAG_SOLO, 0, net);
    render(net, 64);
    // The checks below mean nothing unless solo mode is on, so the test stops here if the render
    // did not pick up the solo flag.
    ASSERT_EQ(net->solo_mode, 1);
    e.command = PSYNTH_CMD_CLEAR_MODULE_BITS;
    e.module_bits.bits = PSYNTH_MODULE_BIT_MUTE | PSYNTH_MODULE_BIT_BYPASS;
    psynth_handle_event((uint32_t)m, &e, net);
    EXPECT_FALSE(mod->flags & PSYNTH_FLAG_MUTE);
    EXPECT_TRUE(mod->render_state & PSYNTH_RT_MUTED);
    EXPECT_FALSE(mod->render_state & PSYNTH_RT_BYPASS);

    // Fine tuning below -256 means unchanged.
    uint16_t cc = mod->change_counter;
    e = psynth_event{};
    e.command = PSYNTH_CMD_SET_TUNING;
    // Finetune -300 is ignored while relative note 12 from the same event is applied. The event
    // still counts as a single change.
    e.tuning.finetune = -300;
    e.tuning.relative_note = 12;
    psynth_handle_event((uint32_t)m, &e, net);
    EXPECT_EQ(mod->finetune, 0);
    EXPECT_EQ(mod->relative_note, 12);
    // The subtraction is done in int, so the cast back to 16 bits is needed for the difference to
    // come out as 1 when the counter wraps from 65535 to 0.
    EXPECT_EQ((uint16_t)(mod->change_counter - cc), 1);
    psynth_handle_event((uint32_t)m, &e, net);  // no change: no count
    EXPECT_EQ((uint16_t)(mod->change_counter - cc), 1);

    // A controller number moves between the MIDI slots.
    e = psynth_event{};
    e.command = PSYNTH_CMD_SET_MIDI_SLOT;
    e.midi_slot.slot = 0;
    e.midi_slot.slot_value = 130;
    psynth_handle_event((uint32_t)m, &e, net);
    EXPECT_EQ(mod->midi_slots[0], 130);
    EXPECT_EQ(mod->midi_slots_on, 1);
    // Giving slot 2 the number that slot 0 holds takes it away from slot 0, so one controller
    // number never sits in two slots. A value of 0 empties a slot, and midi_slots_on returns to 0
    // once none is filled.
    e.midi_slot.slot = 2;
    psynth_handle_event((uint32_t)m, &e, net);
    EXPECT_EQ(mod->midi_slots[0], 0);
    EXPECT_EQ(mod->midi_slots[2], 130);
    e.midi_slot.slot_value = 0;
    psynth_handle_event((uint32_t)m, &e, net);
    EXPECT_EQ(mod->midi_slots_on, 0);
    e.midi_slot.slot = 3;  // no such slot
    e.midi_slot.slot_value = 7;
    psynth_handle_event((uint32_t)m, &e, net);
    EXPECT_EQ(mod->midi_slots_on, 0);
}

// Remembers the latest tempo event in a static shared by all modules of this type. Command 1000 is
// private to this test and copies the whole remembered event over the caller's, including its
// command field.
int64_t tempo_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    static psynth_event last;
    // This flag makes the net send the tempo to the module while it is being added, so the test
    // can ask for it straight away.
    if (e->command == PSYNTH_CMD_GET_FLAGS) return PSYNTH_FLAG_GET_TEMPO;
    if (e->command == PSYNTH_CMD_TEMPO) last = *e;
    if (e->command == 1000) *e = last;
    return 0;
}

TEST_F(NetTest, TempoParameter) {
    // The parameter is the length of a tick in 1/256 frame, rate * 2.5 / bpm: at 44100 Hz, 125 bpm
    // gives 882 * 256 = 225792 and 300 bpm gives 367.5 * 256 = 94080. Speed does not enter into
    // it, and bpm 0 yields 0 instead of a division by zero.
    struct Case {
        int bpm, speed, param;
    } cases[] = {{125, 6, 225792}, {0, 4, 0}, {300, 3, 94080}};
    for (auto c : cases) {
        int m = psynth_add_module(-1, tempo_handler, nullptr, 0, 0, 0, 0, c.bpm, c.speed, net);
        psynth_event got{};
        got.command = 1000;
        tempo_handler(m, &got, net);
        EXPECT_EQ(got.command, PSYNTH_CMD_TEMPO);
        EXPECT_EQ(got.tempo.param, c.param) << c.bpm;
        EXPECT_EQ(got.tempo.bpm, c.bpm);
        EXPECT_EQ(got.tempo.speed, c.speed);
        psynth_remove_module((uint32_t)m, net);
    }
}

TEST_F(NetTest, DirectRenderWithBusyMutexIsSilent) {
    int m = psynth_add_module(-1, probe_handler, nullptr, PSYNTH_FLAG_MUTEX, 0, 0, 0, 125, 6, net);
    set_ctl((uint32_t)m, CTL_LEVEL, 1000, net);
    // Sets the length to 100 frames, so a fully silent channel is marked with 100 below and not
    // with the block size of 882.
    psynth_render_setup(100, 0, nullptr, 0, 0, net);
    psynth_module* mod = &net->mods[m];
    mod->out_bufs[0][10] = 0.25f;  // stale signal behind a low marker
    mod->out_silent_until[0] = -3;
    clear_log((uint32_t)m, net);

    std::atomic<int> state{0};
    smutex* mx = psynth_get_module_mutex((uint32_t)m, net);
    // The mutex is held by a second thread so that it is busy for the rendering one. state is 0 at
    // first, 1 once the lock is taken and 2 when the holder may let go.
    std::thread holder([&] {
        smutex_lock(mx);
        state = 1;
        while (state != 2) std::this_thread::yield();
        smutex_unlock(mx);
    });
    while (state != 1) std::this_thread::yield();
    // The render must give up at once instead of waiting, because the holder releases the lock
    // only after state becomes 2 further down; a blocking lock would hang here. Giving up returns
    // 0, never reaches the handler, and clears the buffer so that the stale sample is not heard.
    EXPECT_EQ(psynth_do_command((uint32_t)m, PSYNTH_CMD_RENDER, net), 0);
    EXPECT_TRUE(log_of((uint32_t)m, net, PSYNTH_CMD_RENDER).empty());
    EXPECT_EQ(mod->out_bufs[0][10], 0.0f);
    EXPECT_EQ(mod->out_silent_until[0], 100);
    state = 2;
    // Joining first guarantees that the mutex is free, so the same command now reaches the
    // handler. Marker 0 then says that signal starts at the first frame.
    holder.join();

    EXPECT_EQ(psynth_do_command((uint32_t)m, PSYNTH_CMD_RENDER, net), PSYNTH_RENDER_SIGNAL);
    EXPECT_EQ(mod->out_silent_until[0], 0);
    EXPECT_FLOAT_EQ(mod->out_bufs[0][99], 1000.0f / 32768.0f);
}

// For curve commands the event's offset carries the number of items and is returned as the number
// handled. Reads fill item i with id * 10 + i, so curve 3 has 32 at index 2; writes are accepted
// without storing anything.
int64_t curve_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command == PSYNTH_CMD_READ_CURVE || e->command == PSYNTH_CMD_WRITE_CURVE) {
        for (int i = 0; i < e->offset; i++)
            if (e->command == PSYNTH_CMD_READ_CURVE) e->curve.data[i] = (float)(e->id * 10 + i);
        return e->offset;
    }
    return 0;
}

TEST_F(NetTest, Curves) {
    int m = psynth_add_module(-1, curve_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    float buf[4] = {};
    EXPECT_EQ(psynth_curve((uint32_t)m, 3, buf, 4, 0, net), 4);
    EXPECT_EQ(buf[2], 32.0f);
    // Sampled after the read, so the difference of one belongs to the write alone.
    int32_t cc = net->change_counter;
    EXPECT_EQ(psynth_curve((uint32_t)m, 3, buf, 4, 1, net), 4);
    EXPECT_EQ(net->change_counter, cc + 1);
    EXPECT_EQ(psynth_curve((uint32_t)m, 3, nullptr, 4, 0, net), 0);
}

// ---- Controllers

TEST_F(NetTest, ControllerValueMapping) {
    int m = add(probe_handler);
    int32_t var = 0;
    // Type 0 maps 0..0x8000 onto min..max: 0x4000 in 0..256 gives 128, and 0xFFFF is held to the
    // top. An empty range such as 10..10 gives its single value. Type 1 takes the value as it is
    // and clamps it to the range, so 20 becomes 10 and 0 becomes 1 in 1..10. The last row shows
    // that input above 0x8000 is cut to 0x8000 even when the range is wider.
    struct Case {
        int type, min, max, value, expect;
    } cases[] = {
        {0, 0, 256, 0x4000, 128}, {0, 0, 256, 0xFFFF, 256},
        {0, 0, 256, 0, 0},        {0, -100, 100, 0x8000, 100},
        {0, -100, 100, 0, -100},  {0, 10, 10, 0x8000, 10},
        {1, 1, 10, 20, 10},       {1, 1, 10, 0, 1},
        {1, -5, 5, 3, 3},         {1, 0, 0x10000, 0x9000, 0x8000},
    };
    for (auto c : cases) {
        // Forgets the controllers registered so far, so the new one always gets index 0.
        net->mods[m].ctls_num = 0;
        int idx =
            psynth_register_ctl((uint32_t)m, "x", "", c.min, c.max, c.min, (uint8_t)c.type, &var, -1, 0, net);
        ASSERT_EQ(idx, 0);
        psynth_event e{};
        e.command = PSYNTH_CMD_SET_CTL;
        e.note.ctl = 0;
        e.note.value = (uint16_t)c.value;
        // Called directly, so the handler has no say and only the mapping is tested.
        psynth_apply_ctl_value(&net->mods[m], &e);
        EXPECT_EQ(var, c.expect) << c.type << " " << c.min << ".." << c.max << " <- " << c.value;
    }
    // Controller numbers past the count and modules without a variable are ignored.
    psynth_event e{};
    e.note.ctl = 5;
    e.note.value = 0x8000;
    psynth_apply_ctl_value(&net->mods[m], &e);
    psynth_apply_ctl_value(nullptr, &e);
}

TEST_F(NetTest, ControllerToNormal) {
    int m = add(probe_handler);
    psynth_module* mod = &net->mods[m];
    mod->ctls_num = 0;
    // These can stay uninitialised because registration writes each controller's default into its
    // variable.
    int32_t v0, v1, v2;
    psynth_register_ctl((uint32_t)m, "a", "", 0, 3, 0, 0, &v0, -1, 0, net);
    psynth_register_ctl((uint32_t)m, "b", "", 0, 256, 128, 0, &v1, -1, 0, net);
    psynth_register_ctl((uint32_t)m, "c", "", 1, 10, 1, 1, &v2, -1, 0, net);
    int32_t v3;
    psynth_register_ctl((uint32_t)m, "d", "", 0, 1000000, 0, 0, &v3, -1, 0, net);
    // The offset makes controller 1 show -128..128 for a stored 0..256. Without flag 1 the value
    // is taken as shown, so 0 becomes 128 and maps to 0x4000; with flag 1 the offset is not
    // applied, so 128 gives the same result.
    psynth_set_ctl_show_offset((uint32_t)m, 1, -128, net);
    // Type 0 results are rounded up: 1 of 3 gives 32768 / 3 = 10922.67, hence 10923. With flag 1 a
    // type 1 value counts from the minimum, so 5 in 1..10 becomes 6. Numbers with no registered
    // controller use fixed scales: 50 passes the value through, 130 doubles it, and 200 multiplies
    // by 256, with 1000 * 256 held to 0x8000.
    struct Case {
        uint32_t ctl;
        int value;
        uint32_t flags;
        int expect;
    } cases[] = {
        {0, 1, 0, 10923},       {0, 3, 0, 0x8000},
        {1, 0, 0, 0x4000},      {1, 128, 1, 0x4000},
        {2, 5, 0, 5},           {2, 5, 1, 6},
        {130, 100, 0, 200},     {200, 100, 0, 25600},
        {200, 1000, 0, 0x8000}, {50, 77, 0, 77},
        {0, -1, 1, 0x8000},     {3, 500000, 0, 16384},  // a wide range does not wrap the product
    };
    for (auto c : cases)
        EXPECT_EQ(psynth_ctl_to_normal((uint32_t)m, c.ctl, c.value, c.flags, net), c.expect)
            << c.ctl << " " << c.value;
    EXPECT_EQ(psynth_ctl_to_normal(77, 0, 1, 0, net), -1);
}

TEST_F(NetTest, ControllerRegistrationLimits) {
    int m = add(probe_handler);
    psynth_module* mod = &net->mods[m];
    int32_t var = 600;
    // A normal value of -1 stands for the controller's maximum, here 512. The 600 already in the
    // variable is replaced by the default, 0.
    int idx = psynth_register_ctl((uint32_t)m, "n", "", 0, 512, 0, 0, &var, -1, 0, net);
    EXPECT_EQ(mod->ctls[idx].normal, 512);
    EXPECT_EQ(var, 0);
    idx = psynth_register_ctl((uint32_t)m, "w", "", 0, 512, 0, 0, &var, 600, 0, net);
    EXPECT_EQ(mod->ctls[idx].normal, 600);  // stored all the same, with a warning
    EXPECT_EQ(mod->ctls[idx].midi_in[1], 0xFF000000u);

    var = 150;
    // -1 leaves a limit or the normal value unchanged. New limits apply to the present value at
    // once: 150 drops to the new maximum 100, and below 3 rises to the new minimum 5.
    psynth_change_ctl_limits((uint32_t)m, (uint32_t)idx, -1, 100, -1, net);
    EXPECT_EQ(var, 100);
    EXPECT_EQ(mod->ctls[idx].min, 0);
    EXPECT_EQ(mod->ctls[idx].max, 100);
    var = 3;
    psynth_change_ctl_limits((uint32_t)m, (uint32_t)idx, 5, -1, 50, net);
    EXPECT_EQ(var, 5);
    EXPECT_EQ(mod->ctls[idx].normal, 50);

    // Past 127 the count stays and the last descriptor is reused.
    int32_t vars[140];
    // Seven controllers exist already, five from the handler and two from above. So i = 119 takes
    // index 126 and fills the count of 127; every later call returns 127, and descriptor 126 keeps
    // its variable.
    for (int i = 0; i < 140; i++) {
        int r = psynth_register_ctl((uint32_t)m, "x", "", 0, 10, i % 10, 1, &vars[i], -1, 0, net);
        EXPECT_EQ(r, (int)(7 + i < 127 ? 7 + i : 127));
    }
    EXPECT_EQ(mod->ctls_num, 127u);
    EXPECT_EQ(mod->ctls[126].val, &vars[119]);
    psynth_set_number_of_ctls((uint32_t)m, 300, net);
    EXPECT_EQ(mod->ctls_num, 127u);
    psynth_set_number_of_ctls((uint32_t)m, 3, net);
    EXPECT_EQ(mod->ctls_num, 3u);
    EXPECT_EQ(psynth_register_ctl(55, "x", "", 0, 1, 0, 0, &var, -1, 0, net), -1);
}

TEST_F(NetTest, ReservedStorageGrowsOnlyWhenNeeded) {
    int m = add(probe_handler);
    psynth_module* mod = &net->mods[m];
    // Reserving allocates room for 20 descriptors but leaves the count at the five registered
    // ones.
    psynth_reserve_ctls((uint32_t)m, 20, net);
    EXPECT_EQ(smem_get_size(mod->ctls), 20 * sizeof(psynth_ctl));
    EXPECT_EQ(mod->ctls_num, 5u);
    psynth_ctl* before = mod->ctls;
    int32_t v;
    // Five plus fifteen fill the reserved 20 exactly, so the array must not move. The next
    // registration finds no room and grows it by one descriptor.
    for (int i = 0; i < 15; i++) psynth_register_ctl((uint32_t)m, "x", "", 0, 1, 0, 0, &v, -1, 0, net);
    EXPECT_EQ(mod->ctls, before);
    EXPECT_EQ(smem_get_size(mod->ctls), 20 * sizeof(psynth_ctl));
    psynth_register_ctl((uint32_t)m, "x", "", 0, 1, 0, 0, &v, -1, 0, net);
    EXPECT_EQ(smem_get_size(mod->ctls), 21 * sizeof(psynth_ctl));
}

// ---- Links

TEST_F(NetTest, MakeLinkToggles) {
    int a = add(), b = add(gain_handler);
    // The receiver comes first and the source second. The link is recorded on both sides, in b's
    // inputs and a's outputs. The first link allocates two entries, the unused one holding -1.
    psynth_make_link((uint32_t)b, (uint32_t)a, net);
    psynth_module* mb = &net->mods[b];
    psynth_module* ma = &net->mods[a];
    ASSERT_EQ(mb->input_links_num, 2);
    EXPECT_EQ(mb->input_links[0], a);
    EXPECT_EQ(mb->input_links[1], -1);
    EXPECT_EQ(ma->output_links[0], b);
    // The same call again removes the link. Entries are set to -1 and the list keeps its length,
    // so the other links keep their positions.
    psynth_make_link((uint32_t)b, (uint32_t)a, net);
    EXPECT_EQ(mb->input_links_num, 2);
    EXPECT_EQ(mb->input_links[0], -1);
    EXPECT_EQ(ma->output_links[0], -1);
    // The freed entry is reused.
    int c = add();
    psynth_make_link((uint32_t)b, (uint32_t)c, net);
    EXPECT_EQ(mb->input_links[0], c);
}

TEST_F(NetTest, AddLinkPositions) {
    int a = add(gain_handler), b = add(), c = add();
    // The first argument picks the list, 1 for inputs and 0 for outputs. A position past the end
    // lengthens the list and fills the gap with -1, so readers have to skip empty entries.
    psynth_add_link(1, (uint32_t)a, b, 5, net);
    psynth_module* ma = &net->mods[a];
    ASSERT_EQ(ma->input_links_num, 6);
    for (int i = 0; i < 6; i++) EXPECT_EQ(ma->input_links[i], i == 5 ? b : -1);
    psynth_add_link(1, (uint32_t)a, c, 7, net);
    ASSERT_EQ(ma->input_links_num, 9);
    EXPECT_EQ(ma->input_links[7], c);
    EXPECT_EQ(ma->input_links[8], -1);
    // Already in the list: nothing changes.
    psynth_add_link(1, (uint32_t)a, c, 0, net);
    EXPECT_EQ(ma->input_links[0], -1);
    // A full list appends after its last entry.
    int d = add();
    // Position -1 leaves the choice of entry to the net. Two links fill the first pair of entries,
    // and the third lengthens the list to 4 and lands at index 2.
    psynth_add_link(0, (uint32_t)d, a, -1, net);
    psynth_add_link(0, (uint32_t)d, b, -1, net);
    psynth_add_link(0, (uint32_t)d, c, -1, net);
    psynth_module* md = &net->mods[d];
    EXPECT_EQ(md->output_links_num, 4);
    EXPECT_EQ(md->output_links[2], c);
    // Bad numbers and absurd positions are ignored.
    EXPECT_EQ(psynth_add_link(1, 99, b, -1, net), 0);
    // Sizing a list for this position would overflow, so the call returns 0 before anything is
    // allocated and the list pointer stays null.
    EXPECT_EQ(psynth_add_link(1, (uint32_t)d, b, 0x7FFFFFFF, net), 0);
    EXPECT_EQ(net->mods[d].input_links, nullptr);
    EXPECT_EQ(psynth_add_link(1, (uint32_t)a, 99, -1, net), 0);
}

TEST_F(NetTest, RemoveLinkBothWaysSendsFourNotices) {
    int a = add(probe_handler), b = add(probe_handler);
    psynth_make_link((uint32_t)b, (uint32_t)a, net);
    // The link back from b to a is built with one call per list, inputs of a and then outputs of
    // b.
    psynth_add_link(1, (uint32_t)a, b, -1, net);
    psynth_add_link(0, (uint32_t)b, a, -1, net);
    clear_log((uint32_t)a, net);
    clear_log((uint32_t)b, net);
    // One call cuts both directions, so each module loses an input and an output and hears of
    // both. The result tells whether there was anything to cut.
    EXPECT_EQ(psynth_remove_link((uint32_t)a, (uint32_t)b, net), 1);
    EXPECT_EQ(log_of((uint32_t)a, net, PSYNTH_CMD_INPUT_LINKS_CHANGED).size(), 1u);
    EXPECT_EQ(log_of((uint32_t)a, net, PSYNTH_CMD_OUTPUT_LINKS_CHANGED).size(), 1u);
    EXPECT_EQ(log_of((uint32_t)b, net, PSYNTH_CMD_INPUT_LINKS_CHANGED).size(), 1u);
    EXPECT_EQ(log_of((uint32_t)b, net, PSYNTH_CMD_OUTPUT_LINKS_CHANGED).size(), 1u);
    EXPECT_EQ(psynth_remove_link((uint32_t)a, (uint32_t)b, net), 0);
}

TEST_F(NetTest, RemovingAModuleUnlinksItsPartners) {
    int src = add(probe_handler), mid = add(probe_handler), dst = add(probe_handler);
    // Builds the chain src to mid to dst, so mid has a partner on each side.
    psynth_make_link((uint32_t)mid, (uint32_t)src, net);
    psynth_make_link((uint32_t)dst, (uint32_t)mid, net);
    clear_log((uint32_t)src, net);
    clear_log((uint32_t)dst, net);
    Data* dmid = data_of(mid, net);
    psynth_remove_module((uint32_t)mid, net);
    (void)dmid;
    EXPECT_EQ(net->mods[src].output_links[0], -1);
    EXPECT_EQ(net->mods[dst].input_links[0], -1);
    EXPECT_EQ(log_of((uint32_t)src, net, PSYNTH_CMD_OUTPUT_LINKS_CHANGED).size(), 1u);
    EXPECT_EQ(log_of((uint32_t)dst, net, PSYNTH_CMD_INPUT_LINKS_CHANGED).size(), 1u);
    // A partner is told only about the list that changed: src lost an output, so it gets no notice
    // about its inputs.
    EXPECT_TRUE(log_of((uint32_t)src, net, PSYNTH_CMD_INPUT_LINKS_CHANGED).empty());
}

// ---- Event queues

TEST_F(NetTest, EventQueuesGrowAndClear) {
    int a = add(probe_handler), b = add(probe_handler);
    // Odd i goes to a and even i to b, with offset i and value i + 1, so a lost or mixed-up copy
    // can be recognised later.
    for (int i = 0; i < 300; i++) queue_ctl((uint32_t)(i % 2 ? a : b), CTL_PERIOD, i + 1, i, net);
    EXPECT_EQ(net->events_num, 300);
    EXPECT_EQ(smem_get_size(net->events), 512 * sizeof(psynth_event));
    // The net holds the event copies in one array and each module holds only indexes into it, so
    // the indexes stay valid when the shared array is moved to grow.
    EXPECT_EQ(net->mods[a].events_num, 150u);
    EXPECT_EQ(smem_get_size(net->mods[a].events), 256 * sizeof(int32_t));
    // Every queued copy is intact.
    for (uint32_t i = 0; i < net->mods[a].events_num; i++) {
        const psynth_event& e = net->events[net->mods[a].events[i]];
        EXPECT_EQ(e.offset, (int)(2 * i + 1));
        EXPECT_EQ(e.note.value, 2 * i + 2);
    }
    psynth_clear_event_queues(net);
    EXPECT_EQ(net->events_num, 0);
    EXPECT_EQ(net->mods[a].events_num, 0u);
    EXPECT_EQ(net->mods[b].events_num, 0u);
    // Events for bad or free modules are dropped.
    psynth_event e{};
    psynth_add_event(99, &e, net);
    // Slots 1 and 2 are taken, so 3 is inside the array but free.
    psynth_add_event(3, &e, net);
    EXPECT_EQ(net->events_num, 0);
}

TEST_F(NetTest, NotesToOutputsAreTransposedPerReceiver) {
    int ctl = add(probe_handler), r1 = add(probe_handler), r2 = add(probe_handler);
    int free_slot = add(probe_handler);
    psynth_make_link((uint32_t)r1, (uint32_t)ctl, net);
    psynth_make_link((uint32_t)r2, (uint32_t)ctl, net);
    // Linking this module and then removing it leaves an empty entry among the outputs, which
    // sending has to skip: two events are queued, not three.
    psynth_make_link((uint32_t)free_slot, (uint32_t)ctl, net);
    psynth_remove_module((uint32_t)free_slot, net);
    net->mods[r2].relative_note = 12;
    net->mods[r2].finetune = 10;
    psynth_event e{};
    e.command = PSYNTH_CMD_NOTE_ON;
    // Pitch falls as notes rise, in steps of 256 per semitone, so transposing up subtracts. This
    // note is 15360; r2 takes off 12 * 256 = 3072 and a finetune of 10, and receives 12278.
    e.note.pitch = 30720 - 256 * 60;
    psynth_send_note_to_outputs(&net->mods[ctl], &e, net, e.note.pitch);
    ASSERT_EQ(net->events_num, 2);
    EXPECT_EQ(net->events[net->mods[r1].events[0]].note.pitch, 30720 - 256 * 60);
    EXPECT_EQ(net->events[net->mods[r2].events[0]].note.pitch, 30720 - 256 * 60 - 3072 - 10);
    psynth_send_event_to_outputs(&net->mods[ctl], &e, net);
    EXPECT_EQ(net->events_num, 4);
}

// ---- Data chunks

TEST_F(NetTest, ChunksLiveAndDieWithTheirModule) {
    int m = add(probe_handler);
    // The chunk array is lengthened to reach index 9 and the nine entries before it stay null. The
    // new block is zero-filled.
    psynth_new_chunk((uint32_t)m, 9, 100, 1, 44100, net);
    psynth_module* mod = &net->mods[m];
    ASSERT_NE(mod->chunks, nullptr);
    EXPECT_EQ(smem_get_size(mod->chunks) / sizeof(void*), 10u);
    for (int i = 0; i < 9; i++) EXPECT_EQ(psynth_get_chunk((uint32_t)m, (uint32_t)i, net), nullptr);
    uint8_t* d = (uint8_t*)psynth_get_chunk((uint32_t)m, 9, net);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[99], 0);
    size_t size = 0;
    int32_t flags = 0, freq = 0;
    EXPECT_EQ(psynth_get_chunk_info((uint32_t)m, 9, net, &size, &flags, &freq), 0);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(freq, 44100);
    // A failed lookup returns 1 and must leave the caller's variables alone, which the odd value 7
    // shows. The three result pointers may also be null.
    size = 7;
    EXPECT_EQ(psynth_get_chunk_info((uint32_t)m, 3, net, &size, &flags, &freq), 1);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(psynth_get_chunk_info((uint32_t)m, 300, net, nullptr, nullptr, nullptr), 1);

    // A small chunk array starts with 4 entries.
    int m2 = add(probe_handler);
    psynth_new_chunk((uint32_t)m2, 0, 8, 0, 0, net);
    EXPECT_EQ(smem_get_size(net->mods[m2].chunks) / sizeof(void*), 4u);

    uint64_t used = smem_get_usage();
    psynth_remove_module((uint32_t)m, net);
    EXPECT_LT(smem_get_usage(), used);
}

TEST_F(NetTest, ChunkReplacementResizeAndFlags) {
    int m = add(probe_handler);
    psynth_new_chunk((uint32_t)m, 0, 16, 0x01, 0, net);
    uint64_t used = smem_get_usage();
    void* block = smem_alloc(32);
    psynth_chunk c{block, 0x20, 8000};
    psynth_insert_chunk((uint32_t)m, 0, &c, net);  // the old 16-byte block is freed
    EXPECT_EQ(psynth_get_chunk((uint32_t)m, 0, net), block);
    // The 24s cancel out, so usage rises by 16: the 32-byte block was allocated after the first
    // reading and the old 16 bytes are gone. Inserting hands the block over to the module.
    EXPECT_EQ(smem_get_usage(), used + 32 + 24 - 16 - 24);

    uint8_t created = 9;
    // Without the shrink argument a smaller request keeps the same 32-byte block, so the returned
    // size may exceed the one asked for. Passing 1 forces the exact size.
    void* same = psynth_resize_chunk((uint32_t)m, 0, 8, &created, 0, net);
    EXPECT_EQ(same, block);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(smem_get_size(same), 32u);
    void* shrunk = psynth_resize_chunk((uint32_t)m, 0, 8, &created, 1, net);
    EXPECT_EQ(smem_get_size(shrunk), 8u);
    // Growing may move the block, so the returned pointer replaces any kept one. The added bytes
    // are zeroed, and the created output may be null.
    void* grown = psynth_resize_chunk((uint32_t)m, 0, 64, nullptr, 0, net);
    EXPECT_EQ(smem_get_size(grown), 64u);
    EXPECT_EQ(((uint8_t*)grown)[63], 0);
    // Resizing a missing chunk makes one with zero flags and frequency and reports it through
    // created.
    void* fresh = psynth_resize_chunk((uint32_t)m, 5, 10, &created, 0, net);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(created, 1);
    int32_t flags = -1, freq = -1;
    psynth_get_chunk_info((uint32_t)m, 5, net, nullptr, &flags, &freq);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(freq, 0);

    // Unlike resizing, this never creates a chunk; a missing one gives null.
    EXPECT_EQ(psynth_realloc_chunk((uint32_t)m, 6, 10, net), nullptr);
    void* r = psynth_realloc_chunk((uint32_t)m, 5, 20, net);
    EXPECT_EQ(smem_get_size(r), 20u);
    EXPECT_EQ(((uint8_t*)r)[19], 0);

    psynth_set_chunk_info((uint32_t)m, 0, 0x01, 22050, net);
    // Sets 0x20 and clears 0x01, leaving the frequency as it was.
    psynth_set_chunk_flags((uint32_t)m, 0, 0x20, 0x01, net);
    psynth_get_chunk_info((uint32_t)m, 0, net, nullptr, &flags, &freq);
    EXPECT_EQ(flags, 0x20);
    EXPECT_EQ(freq, 22050);
    // The same calls with the net before the values.
    psynth_set_chunk_info((uint32_t)m, 0, net, 0x04, 11025);
    psynth_set_chunk_flags((uint32_t)m, 0, net, 0x02, 0x04);
    psynth_get_chunk_info((uint32_t)m, 0, net, nullptr, &flags, &freq);
    EXPECT_EQ(flags, 0x02);
    EXPECT_EQ(freq, 11025);

    void* nb = smem_alloc(4);
    psynth_set_chunk_data((uint32_t)m, 0, nb, net);
    EXPECT_EQ(psynth_get_chunk((uint32_t)m, 0, net), nb);
    void* keep = smem_alloc(4);
    psynth_set_chunk_data((uint32_t)m, 7, keep, net);  // no chunk: the caller keeps it
    EXPECT_EQ(psynth_get_chunk((uint32_t)m, 7, net), nullptr);
    smem_free(keep);
    psynth_remove_chunk((uint32_t)m, 0, net);
    EXPECT_EQ(psynth_get_chunk((uint32_t)m, 0, net), nullptr);
    // Removing a chunk that is already gone does nothing.
    psynth_remove_chunk((uint32_t)m, 0, net);
}

// ---- Module type table

const char* g_type_queries[8];
int g_type_query_count;
// Each N is a separate function with its own address, so a lookup result shows which entry was
// chosen. Numbers 0 and 3 report the same name to test duplicates, and 2 reports none. Queries are
// recorded only up to the size of the log.
template <int N>
int64_t named_type(int32_t mod, psynth_event* e, psynth_net* net) {
    static const char* names[] = {"Reverb", "Echo", nullptr, "Reverb"};
    if (e->command == PSYNTH_CMD_GET_NAME) {
        if (g_type_query_count < 8) g_type_queries[g_type_query_count++] = names[N];
        // A type lookup has no module to refer to, so the number has to be -1.
        EXPECT_EQ(mod, -1);
        return (int64_t)(intptr_t)names[N];
    }
    return 0;
}

TEST(ModuleTypes, LookupByName) {
    const psynth_handler table[] = {nullptr, named_type<1>, named_type<0>, nullptr, named_type<3>};
    g_type_query_count = 0;
    EXPECT_EQ(psynth_find_module_type_in(table, 5, "Reverb", nullptr), (psynth_handler)named_type<0>);
    // The two queries are to Echo and the first Reverb; the second Reverb at the end is not
    // reached.
    EXPECT_EQ(g_type_query_count, 2);  // empty slots are never asked, the first match wins
    EXPECT_EQ(psynth_find_module_type_in(table, 5, "Echo", nullptr), (psynth_handler)named_type<1>);
    // An unknown name gives the default handler and not null, so the result can be called at once.
    // The comparison is case-sensitive, which is why "reverb" below fails as well.
    EXPECT_EQ(psynth_find_module_type_in(table, 5, "Flanger", nullptr),
              (psynth_handler)psynth_default_handler);
    EXPECT_EQ(psynth_find_module_type_in(table, 5, "reverb", nullptr),
              (psynth_handler)psynth_default_handler);
    const psynth_handler with_null[] = {named_type<1>, named_type<2>};
    // A null search name matches the handler that reports a null name, so neither side may be
    // compared as a string before the null check.
    EXPECT_EQ(psynth_find_module_type_in(with_null, 2, nullptr, nullptr), (psynth_handler)named_type<2>);
    // The built-in table: absent types fall back to the default handler.
    EXPECT_EQ(psynth_find_module_type("No such type", nullptr), (psynth_handler)psynth_default_handler);
    EXPECT_EQ(psynth_find_module_type("Reverb", nullptr), psynth_get_module_type(27));
    // Reading a slot directly gives null for an empty one, unlike the lookup by name, so callers
    // have to test the result.
    for (int slot : {0, 11, 32}) EXPECT_EQ(psynth_get_module_type(slot), nullptr);
    EXPECT_EQ(psynth_get_module_type(45), nullptr);
}

}  // namespace
