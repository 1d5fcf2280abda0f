// Single-module files and modules that own song engines of their own.
#include <gtest/gtest.h>

#include <cmath>

#include "synth/psynth_corvid.h"
#include "tests/common/test_util.h"
#include "tests/synth/project_test.h"

using namespace project_test;

namespace {

// The call is made for its effect while the namespace's variables are initialised, and the pointer
// is there only because a call at this level needs a variable to hold its result.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// An engine with one module whose name, position, controllers, flags and curve are all set to
// chosen values, so that a load can be checked against them. The destructor frees the engine, so a
// test may read the module only while its Source is in scope.
struct Source {
    corvid_engine* e;
    int mod;
    Source(const char* type = "Generator") {
        e = new_engine();
        mod = psynth_add_module(-1, psynth_find_module_type(type, e), "Lead", 0, 3, 4, 0, 125, 6, e->net);
        psynth_do_command((uint32_t)mod, PSYNTH_CMD_SETUP_DONE, e->net);
        // The controllers are written straight through their value pointers, after the set-up
        // command and not by controller events, so 33 is the exact number the load test looks for.
        psynth_module* m = psynth_get_module((uint32_t)mod, e->net);
        *m->ctls[0].val = 33;
        *m->ctls[1].val = 2;
        // Both flags are on so that one source can show a plain load keeping mute and a load with
        // CORVID_LOAD_MOD_CLEAR_STATE dropping both.
        m->flags |= PSYNTH_FLAG_MUTE | PSYNTH_FLAG_SOLO;
        float wave[32];
        // A square wave with a period of eight samples: 0 to 3 are -0.5, 4 to 7 are 0.5, and so
        // on.
        for (int i = 0; i < 32; i++) wave[i] = (i & 4) ? 0.5f : -0.5f;
        psynth_curve((uint32_t)mod, 0, wave, 32, 1, e->net);
    }
    ~Source() { free_engine(e); }
    bytes file() {
        sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
        EXPECT_EQ(corvid_save_module_to_fd(mod, f, 0, e, nullptr), 0);
        return take_bytes(f);
    }
};

// The default position differs from the 3, 4 of Source, so a test can tell that the caller's
// position was used. The handle is closed after a failed load too.
int load_module(const bytes& b, corvid_engine* e, uint32_t options = 0, int x = 100, int y = 200) {
    sfs_handle f = open_bytes(b);
    int rv = corvid_load_module_from_fd(-1, x, y, 1, f, options, e);
    close_bytes(f);
    return rv;
}

TEST(ModuleFile, LayoutAndLoadIntoAnotherEngine) {
    Source src;
    bytes b = src.file();
    EXPECT_EQ(memcmp(b.data(), "CSYN\0\0\0\0", 8), 0);
    auto v = blocks(b);
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(v[0].id, "VERS");
    EXPECT_EQ(v.back().id, "SEND");
    for (const Block& k : v) {
        EXPECT_NE(k.id, "SXXX");  // no position and no links in a module file
        EXPECT_NE(k.id, "SLNK");
    }
    corvid_engine* e = new_engine();
    // Takes slot 1, next to the Output in slot 0, so the loaded module has to land in slot 2 and
    // can't match the source by having the same number.
    psynth_add_module(-1, psynth_find_module_type("Generator", e), "Other", 0, 0, 0, 0, 125, 6, e->net);
    int n = load_module(b, e);
    ASSERT_EQ(n, 2);
    psynth_module* m = psynth_get_module(2, e->net);
    EXPECT_STREQ(m->name, "Lead");
    EXPECT_EQ(m->x, 100);
    EXPECT_EQ(m->y, 200);
    EXPECT_EQ(*m->ctls[0].val, 33);
    EXPECT_TRUE(m->flags & PSYNTH_FLAG_MUTE);
    float a[32], c[32];
    // Both curves are read back through the same call, so the comparison is between what the two
    // modules hold and not with the floats first passed in.
    psynth_curve((uint32_t)src.mod, 0, a, 32, 0, src.e->net);
    psynth_curve(2, 0, c, 32, 0, e->net);
    EXPECT_EQ(memcmp(a, c, sizeof(a)), 0);
    // Saved again from its new home: the same bytes.
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    ASSERT_EQ(corvid_save_module_to_fd(2, f, 0, e, nullptr), 0);
    EXPECT_EQ(take_bytes(f), b);
    // Option 2 drops mute and solo.
    n = load_module(b, e, CORVID_LOAD_MOD_CLEAR_STATE);
    ASSERT_GT(n, 0);
    EXPECT_FALSE(psynth_get_module((uint32_t)n, e->net)->flags & (PSYNTH_FLAG_MUTE | PSYNTH_FLAG_SOLO));
    free_engine(e);
}

TEST(ModuleFile, LoaderEdgeCases) {
    Source src;
    bytes good = src.file();
    // The check runs only when the load gave a slot, so the cases that expect -1 leave it null.
    struct Case {
        const char* what;
        bytes file;
        int result;  // -1, or the slot
        void (*check)(psynth_module*);
    };
    bytes unknown = good;
    {
        // The replacement is as long as the original, nine letters, so the block sizes around it
        // stay right and only the type lookup can fail. The module is named "Lead", so the search
        // can't stop at its name.
        std::string s((const char*)unknown.data(), unknown.size());
        size_t at = s.find("Generator");
        memcpy(&unknown[at], "Xenerator", 9);
    }
    Stream no_color("CSYN");
    no_color.i("VERS", 0x02010300).i("SFFF", 1).s("STYP", "Generator").e("SEND");
    Stream bad_magic("CSYN");
    // Byte 5 is one of the four zero bytes after the letters, so this file is refused although its
    // letters are right.
    bad_magic.b[5] = 1;
    bad_magic.i("SFFF", 1).e("SEND");
    Stream no_end("CSYN");
    no_end.i("SFFF", 1).s("STYP", "Generator");
    // SEND is the last block, so a cut at the end always damages it.
    bytes truncated(good.begin(), good.end() - 20);
    const Case cases[] = {
        {"unknown type", unknown, 1,
         [](psynth_module* m) {
             EXPECT_STREQ(m->name, "Unsupported");
             EXPECT_EQ(m->handler, psynth_default_handler);
             EXPECT_EQ(m->ctls_num, 0u);
         }},
        {"no colour is red", no_color.b, 1,
         [](psynth_module* m) {
             EXPECT_EQ(m->color[0], 255);
             EXPECT_EQ(m->color[1], 0);
             EXPECT_EQ(m->color[2], 0);
         }},
        {"wrong magic", bad_magic.b, -1, nullptr},
        {"ends before SEND", no_end.b, -1, nullptr},
        {"truncated", truncated, -1, nullptr},
        {"project magic", Stream().b, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corvid_engine* e = new_engine();
        int n = load_module(c.file, e);
        EXPECT_EQ(n, c.result);
        if (n < 0) {
            // A failed load must not leave a half-built module behind: the one that remains is the
            // Output.
            EXPECT_EQ(count_modules(e), 1);
        }
        if (n >= 0 && c.check) c.check(psynth_get_module((uint32_t)n, e->net));
        free_engine(e);
    }
}

TEST(ModuleFile, TwoFilesInARow) {
    Source src;
    bytes one = src.file();
    bytes two = one;
    // The first load has to stop right after its own SEND, or the second would start in the wrong
    // place. The third finds nothing left to read and gives -1.
    two.insert(two.end(), one.begin(), one.end());
    corvid_engine* e = new_engine();
    sfs_handle f = open_bytes(two);
    EXPECT_EQ(corvid_load_module_from_fd(-1, 0, 0, 0, f, 0, e), 1);
    EXPECT_EQ(corvid_load_module_from_fd(-1, 0, 0, 0, f, 0, e), 2);
    EXPECT_EQ(corvid_load_module_from_fd(-1, 0, 0, 0, f, 0, e), -1);
    close_bytes(f);
    free_engine(e);
}

// ---- inner engines ----

// An owner module with its own mutex, as modules with inner engines have.
int64_t owner_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    switch (e->command) {
        case PSYNTH_CMD_GET_NAME:
            return (int64_t)(intptr_t) "Owner";
        case PSYNTH_CMD_GET_FLAGS:
            return PSYNTH_FLAG_MUTEX;
        case PSYNTH_CMD_GET_OUTPUTS:
            return 2;
        default:
            return 0;
    }
}

// The outer engine that inner engines are attached to. The tests remove their inner engines before
// this destructor frees it.
struct Owner {
    corvid_engine* e;
    int mod;
    Owner() {
        e = new_engine();
        mod = psynth_add_module(-1, owner_handler, nullptr, 0, 0, 0, 0, 125, 6, e->net);
    }
    ~Owner() { free_engine(e); }
};

TEST(InnerEngines, CreatedWithTheOwnersRateAndFlags) {
    Owner o;
    psynth_corvid* r = psynth_corvid_new(o.e->net, o.mod, 2, CORVID_FLAG_NO_BUFFERS);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->count, 2u);
    for (uint32_t i = 0; i < 2; i++) {
        corvid_engine* in = r->engines[i];
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->net->sampling_freq, 44100);
        // Every bit of the mask must be set, while bits outside it may have either value.
        EXPECT_EQ(in->flags & 0x9F8u, 0x9F8u);
        EXPECT_EQ(in->live_notes, nullptr);
        EXPECT_EQ(in->states, nullptr);  // play states sized on demand
        EXPECT_EQ(in->ready.load(), 1);
    }
    EXPECT_NE(r->temp_left, nullptr);
    // No module has been loaded into the inner engines yet.
    EXPECT_EQ(psynth_corvid_get_module(r), nullptr);
    psynth_corvid_remove(r);
    psynth_corvid_remove(nullptr);
}

TEST(InnerEngines, FillRenderAndAddress) {
    Owner o;
    psynth_corvid* r = psynth_corvid_new(o.e->net, o.mod, 1, CORVID_FLAG_NO_BUFFERS);
    ASSERT_NE(r, nullptr);
    psynth_handler gen = psynth_find_module_type("Generator", o.e);
    ASSERT_EQ(psynth_corvid_load_module(gen, nullptr, 0, 3, r), 0);
    psynth_net* inner = r->engines[0]->net;
    // The Output and the three copies.
    EXPECT_EQ(count_modules(r->engines[0]), 4);
    ASSERT_NE(psynth_corvid_get_module(r), nullptr);
    EXPECT_STREQ(psynth_corvid_get_module(r)->name, "Generator");

    // Module 0 reaches every module up to the first free slot.
    psynth_remove_module(3, inner);
    psynth_event ev{};
    ev.command = PSYNTH_CMD_NOTE_ON;
    ev.note.pitch = 30720 - 256 * 60;
    ev.note.value = 256;
    psynth_corvid_handle_event(0, &ev, r);
    // No module is in slot 7, so the event is ignored and the result is 0.
    EXPECT_EQ(psynth_corvid_handle_event(7, &ev, r), 0);

    // Rendered in place over the caller's buffers.
    std::vector<float> left(300, 0.25f), right(300, 0.25f);
    float* bufs[2] = {left.data(), right.data()};
    // Offset 10 and length 256 cover samples 10 to 265 of the 300, which leaves a margin on both
    // sides for the checks below.
    psynth_corvid_render(1, bufs, 2, 10, 256, r);
    double energy = 0;
    for (int i = 10; i < 266; i++) energy += std::fabs(left[i]);
    EXPECT_GT(energy, 1.0);
    EXPECT_EQ(left[5], 0.25f);                    // before the offset: untouched
    EXPECT_EQ(left[280], 0.25f);                  // after the piece: untouched
    psynth_corvid_render(9, bufs, 2, 0, 256, r);  // no such module: nothing
    // Passes by returning: a null buffer list must not be read.
    psynth_corvid_render(1, nullptr, 2, 0, 256, r);

    // Saved with the module-file header and read back into 32 copies, all
    // from the same file position.
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    EXPECT_EQ(psynth_corvid_save_module(f, r), 0);
    EXPECT_EQ(psynth_corvid_save_module(0, r), -999);
    // The save left the position at the end of the file, and the load reads from where the handle
    // stands.
    sfs_rewind(f);
    ASSERT_EQ(psynth_corvid_load_module(nullptr, nullptr, f, 32, r), 0);
    close_bytes(f);
    // The Output and 32 copies: the two modules left from before were replaced, not added to.
    EXPECT_EQ(count_modules(r->engines[0]), 33);
    for (uint32_t m = 1; m <= 32; m++) EXPECT_EQ(psynth_get_module(m, inner)->handler, gen);
    psynth_corvid_remove(r);
    EXPECT_EQ(psynth_corvid_load_module(gen, nullptr, 0, 1, nullptr), 1);
}

TEST(InnerEngines, CreateAndRemoveLeaveNothingBehind) {
    Owner o;
    // Taken once the owner exists, so its engine is part of the baseline and only the inner
    // engines can change the figure.
    uint64_t before = smem_get_usage();
    psynth_handler gen = psynth_find_module_type("Analog generator", o.e);
    for (int round = 0; round < 20; round++) {
        // The engine count goes 1, 2, 3 while the flag alternates, so all six combinations come up
        // every six rounds: round 0 is one engine without the flag, round 1 two engines with it.
        psynth_corvid* r =
            psynth_corvid_new(o.e->net, o.mod, 1 + round % 3, round & 1 ? CORVID_FLAG_NO_BUFFERS : 0);
        ASSERT_NE(r, nullptr);
        psynth_corvid_load_module(gen, nullptr, 0, 2, r);
        std::vector<float> l(256), rr(256);
        float* bufs[2] = {l.data(), rr.data()};
        // Rendering comes before the removal so that memory obtained only while playing is covered
        // as well.
        psynth_corvid_render(1, bufs, 2, 0, 256, r);
        psynth_corvid_remove(r);
        // Checked in each round, so a failure names the first combination that kept memory.
        EXPECT_EQ(smem_get_usage(), before) << round;
    }
}

}  // namespace
