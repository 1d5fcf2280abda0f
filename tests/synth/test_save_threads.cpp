// A song saved on one thread while another renders it and applies
// controller changes, as a script saves a playing instance while the audio
// thread takes the controller events of another script thread: each save
// holds one moment between two renders, so a batch of changes is in it
// whole or not at all, in the controller values and in SpectraVoice's
// harmonic chunk alike. Meant to run clean under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"
#include "tests/synth/corvid_test.h"
#include "tests/synth/project_test.h"

using namespace project_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

using corvid_test::g_host;
using corvid_test::host_cb;
using corvid_test::render_f32;

enum { VOLUME = 0, PANNING = 1, HARMONIC = 8, H_VOLUME = 10 };

void set_ctl(uint32_t mod, int ctl, int value, psynth_net* net) {
    psynth_event ev{};
    ev.command = PSYNTH_CMD_SET_CTL;
    ev.note.ctl = (uint16_t)ctl;
    ev.note.value = (uint16_t)value;
    psynth_handle_event(mod, &ev, net);
}

// What a save holds of the SpectraVoice: its controller values and its
// harmonic volumes (chunk 1).
struct Saved {
    std::vector<int32_t> ctls;
    bytes volumes;
};

Saved saved_voice(const bytes& file) {
    Saved s;
    bool in_voice = false;
    int32_t chunk = -1;
    for (const Block& b : blocks(file)) {
        if (b.id == "STYP") in_voice = std::string((const char*)b.data.data()) == "SpectraVoice";
        if (!in_voice) continue;
        if (b.id == "CVAL") s.ctls.push_back(b.i32());
        if (b.id == "CHNM") chunk = b.i32();
        if (b.id == "CHDT" && chunk == 1) s.volumes = b.data;
        if (b.id == "SEND") break;
    }
    return s;
}

TEST(SaveThreads, SaveHoldsWholeControllerBatches) {
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL, 44100, nullptr, nullptr, host_cb, nullptr, e);
    psynth_net* net = e->net;
    int v = psynth_add_module(-1, psynth_find_module_type("SpectraVoice", e), nullptr, 0, 0, 0, 0, e->bpm,
                              e->speed, net);
    ASSERT_GT(v, 0);
    psynth_do_command((uint32_t)v, PSYNTH_CMD_SETUP_DONE, net);
    psynth_make_link(0, (uint32_t)v, net);

    // Batch k sets every harmonic's volume, the volume and the panning to
    // k, one render each, as the render applies a block's events.
    std::atomic<bool> stop{false};
    std::atomic<int> batches{0};
    std::thread renderer([&] {
        std::vector<float> out(64 * 2);
        for (int k = 1; !stop; k = k % 255 + 1) {
            std::lock_guard<std::recursive_mutex> lock(g_host);
            for (int h = 0; h < 16; h++) {
                set_ctl((uint32_t)v, HARMONIC, h, net);
                set_ctl((uint32_t)v, H_VOLUME, k, net);
            }
            set_ctl((uint32_t)v, VOLUME, k * 128, net);  // scaled: 0..256 from 0..32768
            set_ctl((uint32_t)v, PANNING, k * 128, net);
            render_f32(e, out.data(), 64);
            batches++;
        }
    });
    while (batches.load() < 10) std::this_thread::yield();

    int torn = 0, seen = 0;
    for (int i = 0; i < 300; i++) {
        Saved s = saved_voice(save(e));
        ASSERT_GT(s.ctls.size(), (size_t)H_VOLUME);
        ASSERT_EQ(s.volumes.size(), 16u);
        int k = s.ctls[H_VOLUME];
        bool whole = s.ctls[VOLUME] == k && s.ctls[PANNING] == k && s.ctls[HARMONIC] == 15;
        for (uint8_t b : s.volumes) whole = whole && b == k;
        torn += !whole;
        seen += k != 0;
    }
    stop = true;
    renderer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(seen, 300);

    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
}

}  // namespace
