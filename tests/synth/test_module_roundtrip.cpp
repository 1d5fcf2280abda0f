// Every module type in the type table through a project round trip: one
// instance at its defaults and one with every controller moved away from its
// default, saved, loaded into a fresh engine and saved again. The two files
// must be identical, the controllers and chunks must come back, and the
// loaded engine must render the same finite sound with a note playing.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"
#include "tests/synth/project_test.h"

using namespace project_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// Types known not to round trip yet, with the reason.
const std::set<std::string> g_expected_failures = {};

// Types that seed their randomness (noise, random phase) per instance from
// the clock, so two engines never render the same samples.
const std::set<std::string> g_random_sound = {"Analog generator", "FFT"};

struct TypeCase {
    int slot;
    std::string name;
};

void PrintTo(const TypeCase& t, std::ostream* os) {
    *os << t.name << " (slot " << t.slot << ")";
}

std::vector<TypeCase> all_types() {
    std::vector<TypeCase> v;
    for (int s = 0; s < PSYNTH_MODULE_TYPES; s++) {
        psynth_handler h = psynth_get_module_type(s);
        if (!h) continue;
        psynth_event e{};
        e.command = PSYNTH_CMD_GET_NAME;
        const char* n = (const char*)(intptr_t)h(-1, &e, nullptr);
        v.push_back({s, n ? n : ""});
    }
    return v;
}

std::string case_name(const ::testing::TestParamInfo<TypeCase>& info) {
    std::string s;
    for (char c : info.param.name) s += std::isalnum((unsigned char)c) ? c : '_';
    return s + "_" + std::to_string(info.param.slot);
}

// The event value that moves a controller to somewhere inside its range other
// than its default, or -1 when the range holds only the default.
int moved_value(const psynth_ctl& c) {
    const int fractions[][2] = {{1, 4}, {3, 4}, {1, 2}, {0, 1}, {1, 1}, {1, 8}};
    for (const auto& f : fractions) {
        int64_t v;
        if (c.type == PSYNTH_CTL_REAL) {
            v = c.min + ((int64_t)c.max - c.min) * f[0] / f[1];
            if (v < 0) v = 0;
            if (v > 0x8000) v = 0x8000;
            if (v == c.def || v < c.min || v > c.max) continue;
        } else {
            v = (int64_t)0x8000 * f[0] / f[1];
            int64_t got = c.min + ((((int64_t)c.max - c.min) * v) >> 15);
            if (got == c.def) continue;
        }
        return (int)v;
    }
    return -1;
}

int add(corvid_engine* e, int slot, const char* name, int x) {
    int m = psynth_add_module(-1, psynth_get_module_type(slot), name, 0, x, 100, 0, e->bpm, e->speed, e->net);
    if (m >= 0) psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
    return m;
}

void move_controllers(corvid_engine* e, int m) {
    psynth_module* mod = psynth_get_module((uint32_t)m, e->net);
    for (uint32_t c = 0; mod && c < mod->ctls_num; c++) {
        int v = moved_value(mod->ctls[c]);
        if (v < 0) continue;
        psynth_event ev{};
        ev.command = PSYNTH_CMD_SET_CTL;
        ev.note.ctl = (uint16_t)c;
        ev.note.value = (uint16_t)v;
        psynth_handle_event((uint32_t)m, &ev, e->net);
        mod = psynth_get_module((uint32_t)m, e->net);  // a controller may grow the slot array
    }
    psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
}

std::vector<int32_t> ctl_values(corvid_engine* e, int m) {
    std::vector<int32_t> v;
    psynth_module* mod = psynth_get_module((uint32_t)m, e->net);
    for (uint32_t c = 0; mod && c < mod->ctls_num; c++) v.push_back(mod->ctls[c].val ? *mod->ctls[c].val : 0);
    return v;
}

struct ChunkCopy {
    uint32_t index;
    bytes data;
    int32_t flags, freq;
    bool operator==(const ChunkCopy&) const = default;
};

std::ostream& operator<<(std::ostream& o, const ChunkCopy& c) {
    uint32_t sum = 2166136261u;  // FNV-1a, so that differing contents show
    for (uint8_t x : c.data) sum = (sum ^ x) * 16777619u;
    return o << "chunk " << c.index << " (" << c.data.size() << " bytes, flags " << c.flags << ", freq "
             << c.freq << ", hash " << std::hex << sum << std::dec << ")";
}

// The first byte where two chunk lists differ, for the failure message.
std::string first_difference(const std::vector<ChunkCopy>& a, const std::vector<ChunkCopy>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        for (size_t k = 0; k < a[i].data.size() && k < b[i].data.size(); k++)
            if (a[i].data[k] != b[i].data[k])
                return "chunk " + std::to_string(a[i].index) + " byte " + std::to_string(k) + ": " +
                       std::to_string(a[i].data[k]) + " vs " + std::to_string(b[i].data[k]);
    return "";
}

// The chunks a save writes.
std::vector<ChunkCopy> saved_chunks(corvid_engine* e, int m) {
    std::vector<ChunkCopy> v;
    psynth_module* mod = psynth_get_module((uint32_t)m, e->net);
    if (!mod || !mod->chunks) return v;
    uint32_t slots = (uint32_t)(smem_get_size(mod->chunks) / sizeof(psynth_chunk*));
    for (uint32_t i = 0; i < slots; i++) {
        size_t size = 0;
        ChunkCopy c{i, {}, 0, 0};
        if (psynth_get_chunk_info((uint32_t)m, i, e->net, &size, &c.flags, &c.freq)) continue;
        if (c.flags & PSYNTH_CHUNK_FLAG_NO_SAVE) continue;
        const uint8_t* p = (const uint8_t*)psynth_get_chunk((uint32_t)m, i, e->net);
        if (!p) continue;
        c.data.assign(p, p + size);
        v.push_back(c);
    }
    return v;
}

// Plays a note on every module and renders a few blocks. Fails the test on
// any sample that is not finite; returns what the two test instances output.
std::vector<float> play(corvid_engine* e) {
    psynth_net* net = e->net;
    for (uint32_t m = 0; m < net->mods_num; m++) {
        if (!(net->mods[m].flags & PSYNTH_FLAG_EXISTS)) continue;
        psynth_event ev{};
        ev.command = PSYNTH_CMD_NOTE_ON;
        ev.id = 1;
        ev.note.pitch = 30720 - 256 * 60;
        ev.note.value = 256;
        psynth_add_event(m, &ev, net);
    }
    const int frames = 256;
    std::vector<float> heard;
    for (int b = 0; b < 6; b++) {
        psynth_render_setup(frames, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        psynth_clear_event_queues(net);
        for (uint32_t m = 0; m < net->mods_num; m++) {
            psynth_module* mod = &net->mods[m];
            if (!(mod->flags & PSYNTH_FLAG_EXISTS)) continue;
            bool keep = !strcmp(mod->name, "Defaults") || !strcmp(mod->name, "Moved");
            for (int ch = 0; ch < mod->output_channels && ch < 2; ch++) {
                const float* out = mod->out_bufs[ch];
                if (!out) continue;
                for (int i = 0; i < frames; i++)
                    if (!std::isfinite(out[i])) {
                        ADD_FAILURE() << "module " << mod->name << " channel " << ch << " block " << b
                                      << " frame " << i << ": " << out[i];
                        return heard;
                    }
                if (keep) heard.insert(heard.end(), out, out + frames);
            }
        }
    }
    return heard;
}

class ModuleRoundTrip : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ModuleRoundTrip, SaveLoadSaveIsIdentical) {
    const TypeCase& t = GetParam();
    const bool expected_to_fail = g_expected_failures.count(t.name) > 0;

    corvid_engine* e = new_engine();
    int a = add(e, t.slot, "Defaults", 100);
    int b = add(e, t.slot, "Moved", 200);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Defaults -> Moved -> Output: effects get a signal, controllers a target.
    psynth_make_link((uint32_t)b, (uint32_t)a, e->net);
    psynth_make_link(0, (uint32_t)b, e->net);
    move_controllers(e, b);
    const std::vector<int32_t> ctls[2] = {ctl_values(e, a), ctl_values(e, b)};
    // The moved instance really differs where it can.
    if (!ctls[1].empty() && ctls[0] == ctls[1]) {
        psynth_module* mb = psynth_get_module((uint32_t)b, e->net);
        bool movable = false;
        for (uint32_t c = 0; c < mb->ctls_num; c++) movable |= moved_value(mb->ctls[c]) >= 0;
        EXPECT_FALSE(movable) << "no controller of " << t.name << " moved";
    }

    bytes first = save(e);
    // Taken after the save: a module may prepare its chunks for the file
    // (the Sampler mirrors its envelopes into the instrument header).
    const std::vector<ChunkCopy> chunks[2] = {saved_chunks(e, a), saved_chunks(e, b)};
    corvid_engine* e2 = new_engine();
    ASSERT_EQ(load(first, e2), 0);
    bytes second = save(e2);

    int a2 = psynth_find_module("Defaults", e2->net);
    int b2 = psynth_find_module("Moved", e2->net);
    ASSERT_GT(a2, 0);
    ASSERT_GT(b2, 0);
    bool same = first == second && ctl_values(e2, a2) == ctls[0] && ctl_values(e2, b2) == ctls[1] &&
                saved_chunks(e2, a2) == chunks[0] && saved_chunks(e2, b2) == chunks[1];
    if (expected_to_fail) {
        EXPECT_FALSE(same) << t.name << " round trips now: take it out of the expected failures";
    } else {
        EXPECT_EQ(ctl_values(e2, a2), ctls[0]) << "controllers of the default instance";
        EXPECT_EQ(ctl_values(e2, b2), ctls[1]) << "controllers of the moved instance";
        EXPECT_EQ(saved_chunks(e2, a2), chunks[0])
            << "chunks of the default instance; " << first_difference(saved_chunks(e2, a2), chunks[0]);
        EXPECT_EQ(saved_chunks(e2, b2), chunks[1])
            << "chunks of the moved instance; " << first_difference(saved_chunks(e2, b2), chunks[1]);
        EXPECT_EQ(first.size(), second.size());
        if (first != second) {
            // Name the first block that differs.
            auto x = blocks(first), y = blocks(second);
            for (size_t i = 0; i < x.size() && i < y.size(); i++)
                if (x[i].id != y[i].id || x[i].data != y[i].data) {
                    ADD_FAILURE() << "block " << i << " differs: " << x[i].id << " (" << x[i].data.size()
                                  << " bytes) vs " << y[i].id << " (" << y[i].data.size() << " bytes)";
                    break;
                }
            if (x.size() != y.size()) ADD_FAILURE() << x.size() << " blocks vs " << y.size();
        }
    }

    // The loaded engine sounds like the one that was saved.
    std::vector<float> before = play(e), after = play(e2);
    if (!g_random_sound.count(t.name)) {
        EXPECT_EQ(before.size(), after.size());
        size_t differ = 0, first_at = 0;
        for (size_t i = 0; i < before.size() && i < after.size(); i++)
            if (before[i] != after[i] && !differ++) first_at = i;
        EXPECT_EQ(differ, 0u) << "the loaded modules render differently from sample " << first_at << ": "
                              << before[first_at] << " vs " << after[first_at];
    }
    free_engine(e2);
    free_engine(e);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, ModuleRoundTrip, ::testing::ValuesIn(all_types()), case_name);

// The table above is not empty by accident.
TEST(ModuleRoundTripTable, CoversTheTypeTable) {
    auto v = all_types();
    EXPECT_GE(v.size(), 30u);
    std::set<std::string> names;
    for (const TypeCase& t : v) {
        EXPECT_FALSE(t.name.empty()) << "slot " << t.slot;
        EXPECT_TRUE(names.insert(t.name).second) << "two types named " << t.name;
    }
    for (const std::string& n : g_expected_failures) EXPECT_TRUE(names.count(n)) << n;
    for (const std::string& n : g_random_sound) EXPECT_TRUE(names.count(n)) << n;
}

// Controllers whose range a module widens at set-up from another controller
// (a unit: Delay in ms, Echo, Loop, Vibrato, LFO), at the largest value of
// the widened range, and MIDI bindings on every controller of every type,
// through engines without MIDI: a script's engine and a MetaModule's inner
// engine. Saved, loaded and saved again, the files are the same bytes and
// every value and binding is back.
struct Widening {
    int slot;
    std::string type;
    uint32_t unit_ctl;
    int32_t unit;
    std::vector<std::pair<uint32_t, int32_t>> widened;  // controller, largest value
};

// Every controller value of small real-valued controllers (units, modes)
// that widens another controller's range at set-up.
std::vector<Widening> find_widenings() {
    std::vector<Widening> found;
    corvid_engine* e = new_engine();
    for (const TypeCase& t : all_types()) {
        int m = add(e, t.slot, "probe", 0);
        if (m < 0) continue;
        const psynth_module* mod = psynth_get_module((uint32_t)m, e->net);
        std::vector<int32_t> max0;
        for (uint32_t c = 0; c < mod->ctls_num; c++) max0.push_back(mod->ctls[c].max);
        const uint32_t n = mod->ctls_num;
        psynth_remove_module((uint32_t)m, e->net);
        for (uint32_t u = 0; u < n; u++) {
            for (int32_t v = 0; v <= 16; v++) {
                int k = add(e, t.slot, "probe", 0);
                psynth_module* pm = psynth_get_module((uint32_t)k, e->net);
                const psynth_ctl& uc = pm->ctls[u];
                bool small = uc.val && uc.type == PSYNTH_CTL_REAL && uc.min >= 0 && uc.max - uc.min <= 16;
                if (!small || v < uc.min || v > uc.max) {
                    psynth_remove_module((uint32_t)k, e->net);
                    if (!small) break;
                    continue;
                }
                *uc.val = v;
                psynth_do_command((uint32_t)k, PSYNTH_CMD_SETUP_DONE, e->net);
                pm = psynth_get_module((uint32_t)k, e->net);
                Widening w{t.slot, t.name, u, v, {}};
                for (uint32_t c = 0; c < pm->ctls_num && c < max0.size(); c++)
                    if (c != u && pm->ctls[c].val && pm->ctls[c].max > max0[c])
                        w.widened.push_back({c, pm->ctls[c].max});
                if (!w.widened.empty()) found.push_back(w);
                psynth_remove_module((uint32_t)k, e->net);
            }
        }
    }
    free_engine(e);
    return found;
}

// Two binding words for controller c of module m, each field in use.
std::pair<uint32_t, uint32_t> binding(uint32_t m, uint32_t c) {
    uint32_t w0 = (1 + (c + m) % 8) | ((c % 16) << 8) | (((c + m) % 6) << 16);
    uint32_t w1 = ((c * 7 + m * 131) & 0xFFFF) | ((c % 50) << 16) | ((150 + (c + m) % 50) << 24);
    return {w0, w1};
}

struct ModuleState {
    std::string name;
    std::vector<int32_t> values;
    std::vector<std::pair<uint32_t, uint32_t>> bindings;
    bool operator==(const ModuleState&) const = default;
};

std::vector<ModuleState> states(corvid_engine* e) {
    std::vector<ModuleState> v;
    for (uint32_t m = 1; m < e->net->mods_num; m++) {
        const psynth_module* mod = &e->net->mods[m];
        if (!(mod->flags & PSYNTH_FLAG_EXISTS)) continue;
        ModuleState s{mod->name, ctl_values(e, (int)m), {}};
        for (uint32_t c = 0; c < mod->ctls_num; c++)
            s.bindings.push_back({mod->ctls[c].midi_in[0], mod->ctls[c].midi_in[1]});
        v.push_back(s);
    }
    return v;
}

// The differing values and bindings, at most a few of them.
void expect_states(const std::vector<ModuleState>& got, const std::vector<ModuleState>& want) {
    ASSERT_EQ(got.size(), want.size());
    int shown = 0;
    for (size_t i = 0; i < got.size() && shown < 12; i++) {
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].values.size(), want[i].values.size()) << want[i].name << " controller count";
        EXPECT_EQ(got[i].bindings.size(), want[i].bindings.size()) << want[i].name << " binding count";
        for (size_t c = 0; c < want[i].values.size() && c < got[i].values.size(); c++)
            if (got[i].values[c] != want[i].values[c] && shown++ < 12)
                ADD_FAILURE() << want[i].name << " controller " << c << ": " << got[i].values[c] << ", want "
                              << want[i].values[c];
        for (size_t c = 0; c < want[i].bindings.size() && c < got[i].bindings.size(); c++)
            if (got[i].bindings[c] != want[i].bindings[c] && shown++ < 12)
                ADD_FAILURE() << want[i].name << " controller " << c << " binding " << std::hex
                              << got[i].bindings[c].first << "/" << got[i].bindings[c].second << ", want "
                              << want[i].bindings[c].first << "/" << want[i].bindings[c].second;
    }
    EXPECT_EQ(shown, 0);
}

// A controller set to exactly v through a controller event, as a user sets it.
void set_exact(corvid_engine* e, int m, uint32_t c, int32_t v) {
    const psynth_ctl& k = psynth_get_module((uint32_t)m, e->net)->ctls[c];
    int64_t ev = v;
    if (k.type != PSYNTH_CTL_REAL) {
        const int64_t span = (int64_t)k.max - k.min;
        ev = span > 0 ? (((int64_t)v - k.min) * 0x8000 + span - 1) / span : 0;
    }
    ASSERT_LE(ev, 0x8000);
    psynth_event x{};
    x.command = PSYNTH_CMD_SET_CTL;
    x.note.ctl = (uint16_t)c;
    x.note.value = (uint16_t)ev;
    psynth_handle_event((uint32_t)m, &x, e->net);
    ASSERT_EQ(*psynth_get_module((uint32_t)m, e->net)->ctls[c].val, v);
}

// What the Output hears over 0.4 s with a note on the module "src".
std::vector<float> output(corvid_engine* e) {
    psynth_net* net = e->net;
    psynth_event on{};
    on.command = PSYNTH_CMD_NOTE_ON;
    on.id = 1;
    on.note.pitch = 30720 - 256 * 60;
    on.note.value = 256;
    psynth_add_event((uint32_t)psynth_find_module("src", net), &on, net);
    std::vector<float> heard;
    for (int b = 0; b < 70; b++) {
        psynth_render_setup(256, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        psynth_clear_event_queues(net);
        for (int ch = 0; ch < 2; ch++)
            if (net->mods[0].in_bufs[ch])
                heard.insert(heard.end(), net->mods[0].in_bufs[ch], net->mods[0].in_bufs[ch] + 256);
    }
    return heard;
}

TEST(ModuleRoundTripTable, WidenedRangesAndBindingsWithoutMidi) {
    const std::vector<Widening> widenings = find_widenings();
    std::set<std::string> widening_types;
    for (const Widening& w : widenings) widening_types.insert(w.type);
    // The types known to widen: each must be found, or the probe above is broken.
    for (const char* t : {"Delay", "Echo", "Loop", "Vibrato", "LFO"})
        EXPECT_TRUE(widening_types.count(t)) << t;

    corvid_engine* e = new_engine();
    for (const Widening& w : widenings) {
        std::string name =
            w.type.substr(0, 16) + " " + std::to_string(w.unit_ctl) + "=" + std::to_string(w.unit);
        int m = add(e, w.slot, name.c_str(), 0);
        ASSERT_GT(m, 0);
        psynth_module* mod = psynth_get_module((uint32_t)m, e->net);
        *mod->ctls[w.unit_ctl].val = w.unit;
        psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
        mod = psynth_get_module((uint32_t)m, e->net);
        for (auto [c, max] : w.widened) {
            ASSERT_EQ(mod->ctls[c].max, max) << name;
            set_exact(e, m, c, max);
        }
    }
    // The values of the report: Delay 500 ms, Echo 3500 ms, Vibrato 11999 Hz,
    // Loop 5000 ms (each cut to the range before set-up by the old loader).
    struct {
        const char* type;
        uint32_t unit_ctl;
        int32_t unit;
        uint32_t ctl;
        int32_t value;
    } reported[] = {{"Delay", 8, 1, 2, 500},
                    {"Echo", 5, 1, 3, 3500},
                    {"Vibrato", 5, 2, 2, 11999},
                    {"Loop", 5, 5, 1, 5000}};
    for (auto& r : reported) {
        int m = psynth_add_module(-1, psynth_find_module_type(r.type, e),
                                  (std::string(r.type) + " reported").c_str(), 0, 0, 0, 0, e->bpm, e->speed,
                                  e->net);
        ASSERT_GT(m, 0);
        psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
        set_exact(e, m, r.unit_ctl, r.unit);
        set_exact(e, m, r.ctl, r.value);
    }
    // A Generator feeds every one of them, and they feed the Output.
    int src = psynth_add_module(-1, psynth_find_module_type("Generator", e), "src", 0, 0, 0, 0, e->bpm,
                                e->speed, e->net);
    ASSERT_GT(src, 0);
    psynth_do_command((uint32_t)src, PSYNTH_CMD_SETUP_DONE, e->net);
    for (uint32_t m = 1; m < e->net->mods_num; m++)
        if ((int)m != src && (e->net->mods[m].flags & PSYNTH_FLAG_EXISTS)) {
            psynth_make_link(m, (uint32_t)src, e->net);
            psynth_make_link(0, m, e->net);
        }
    // One instance of every type at its defaults, for the bindings.
    for (const TypeCase& t : all_types()) ASSERT_GT(add(e, t.slot, t.name.c_str(), 0), 0) << t.name;
    for (uint32_t m = 1; m < e->net->mods_num; m++) {
        psynth_module* mod = &e->net->mods[m];
        if (!(mod->flags & PSYNTH_FLAG_EXISTS)) continue;
        for (uint32_t c = 0; c < mod->ctls_num; c++) {
            // The engine has no MIDI: the binding is set as a file would hold it.
            auto [w0, w1] = binding(m, c);
            mod->ctls[c].midi_in[0] = w0;
            mod->ctls[c].midi_in[1] = w1;
        }
    }
    const std::vector<ModuleState> want = states(e);
    const bytes first = save(e);

    // A script's engine: no MIDI.
    corvid_engine* e2 = new_engine();
    ASSERT_EQ(load(first, e2), 0);
    expect_states(states(e2), want);
    const bytes second = save(e2);
    EXPECT_TRUE(first == second) << first.size() << " vs " << second.size() << " bytes";
    // The modules play with the values they got back (a Delay of 4 s, not
    // of 256 ms).
    std::vector<float> heard = output(e), heard2 = output(e2);
    ASSERT_EQ(heard.size(), heard2.size());
    size_t differ = 0;
    for (size_t i = 0; i < heard.size(); i++) differ += heard[i] != heard2[i];
    EXPECT_EQ(differ, 0u) << "of " << heard.size() << " samples";
    free_engine(e2);

    // A MetaModule's inner engine, itself saved and loaded inside a project.
    corvid_engine* outer = new_engine();
    int mm = psynth_add_module(-1, psynth_find_module_type("MetaModule", outer), "Meta", 0, 0, 0, 0,
                               outer->bpm, outer->speed, outer->net);
    ASSERT_GT(mm, 0);
    psynth_do_command((uint32_t)mm, PSYNTH_CMD_SETUP_DONE, outer->net);
    sfs_handle f = open_bytes(first);
    ASSERT_EQ(metamodule_load(nullptr, f, mm, outer->net), 0);
    close_bytes(f);
    corvid_engine* inner = psynth_metamodule_engine(mm, outer->net);
    ASSERT_NE(inner, nullptr);
    expect_states(states(inner), want);
    const bytes inner_first = save(inner);
    const bytes outer_first = save(outer);
    corvid_engine* outer2 = new_engine();
    ASSERT_EQ(load(outer_first, outer2), 0);
    int mm2 = psynth_find_module("Meta", outer2->net);
    ASSERT_GT(mm2, 0);
    corvid_engine* inner2 = psynth_metamodule_engine(mm2, outer2->net);
    ASSERT_NE(inner2, nullptr);
    expect_states(states(inner2), want);
    EXPECT_TRUE(save(inner2) == inner_first);
    EXPECT_TRUE(save(outer2) == outer_first);
    free_engine(outer2);
    free_engine(outer);
    free_engine(e);
}

}  // namespace
