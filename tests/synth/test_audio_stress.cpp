// The audio path under load: the sound core mixes a synth net (driven here
// as a device would, stream without device) while another thread starts,
// stops, installs and removes slots, sends MIDI and reopens a MIDI port in
// a tight loop, and the net itself sends MIDI from the render. Every output
// sample must equal a reference render of the same net, the audio thread
// must allocate nothing, and MIDI must arrive whole. The MIDI part runs
// when jackd is installed (its own server, dummy backend).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sprofile.h"
#include "base/sthread.h"
#include "platform/midi/midi.h"
#include "platform/sound/sound.h"
#include "tests/common/test_util.h"
#include "tests/synth/synth_test.h"

#include "tests/common/alloc_count.h"
#include "tests/common/child_process.h"

using namespace synth_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// MIDI sent by the net's render: note-ons whose velocity repeats the note.
kestrel_midi_client* g_client;
int g_render_port = -1;
std::atomic<int> g_render_sent{0};
std::atomic<int> g_render_tries{0};

int64_t midi_out_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command != PSYNTH_CMD_RENDER) return common(mod, e, net, "MidiOut", 0, 0, 1);
    if (!g_client || g_render_port < 0) return PSYNTH_RENDER_NOTHING;
    int n = g_render_tries.fetch_add(1) & 0x7F;
    uint8_t msg[3] = {0x90, (uint8_t)n, (uint8_t)(0x40 | (n & 0x3F))};
    kestrel_midi_event ev = {0, 3, msg};
    if (kestrel_midi_send_event(g_client, g_render_port, &ev) == 0) g_render_sent.fetch_add(1);
    return PSYNTH_RENDER_NOTHING;
}

// The net: a stereo saw into Output whose gain moves with events queued on
// the audio thread every block, and the MIDI sender.
struct stress_net {
    psynth_net* net;
    int gen;
    int block = 0;
    explicit stress_net(bool midi) {
        net = new_net(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, 44100);
        gen = psynth_add_module(-1, gen_handler<2>, nullptr, 0, 0, 0, 0, 125, 6, net);
        int fx = psynth_add_module(-1, gain_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
        psynth_make_link((uint32_t)fx, (uint32_t)gen, net);
        psynth_make_link(0, (uint32_t)fx, net);
        set_ctl((uint32_t)gen, CTL_LEVEL, 20000, net);
        set_ctl((uint32_t)gen, CTL_PERIOD, 97, net);
        if (midi) psynth_add_module(-1, midi_out_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
        net->global_volume = 256;
        fx_mod = fx;
    }
    ~stress_net() { psynth_close(net); }
    int fx_mod;
    // One block of `frames` interleaved stereo floats.
    void render(float* out, int frames) {
        for (int i = 0; i < 4; i++)
            queue_ctl((uint32_t)fx_mod, CTL_GAIN, 64 + (block * 7 + i * 31) % 192, i * frames / 4, net);
        psynth_render_setup(frames, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        psynth_clear_event_queues(net);
        const psynth_module* o = &net->mods[0];
        for (int i = 0; i < frames; i++) {
            out[2 * i] = o->in_bufs[0][i];
            out[2 * i + 1] = o->in_bufs[1][i];
        }
        block++;
    }
};

int32_t synth_slot(kestrel_sound* sound, int slot) {
    kestrel_sound_slot* s = &sound->slots[slot];
    ((stress_net*)s->user_data)->render((float*)s->out, s->frames);
    return 1;
}

// The other slots write silence: written-but-silent or nothing at all.
int32_t quiet_slot(kestrel_sound* sound, int slot) {
    kestrel_sound_slot* s = &sound->slots[slot];
    float* out = (float*)s->out;
    for (int i = 0; i < s->frames * 2; i++) out[i] = 0.0f;
    return slot % 2 ? 2 : 0;
}

// 1 when a received message is one that was sent, whole.
bool well_formed(const kestrel_midi_event* e) {
    if (!e || e->size != 3) return false;
    const uint8_t* d = e->data;
    if (d[0] == 0x90) return d[2] == (0x40 | (d[1] & 0x3F));
    if (d[0] == 0x80) return d[2] == (d[1] & 0x3F);
    return false;
}

const bool g_own_shm = ktest::own_shm(__FILE__);

TEST(AudioStress, SlotAndMidiTrafficNeverCostTheMixASample) {
    const int frames = 128;
    const int max_blocks = 40000;
    const auto run_for = std::chrono::milliseconds(3000);
    std::unique_ptr<ktest::child> jack = ktest::start_jackd("kstress_");
    sprofile_init(nullptr);
    sprofile_set_str_value("mididriver", "jack", nullptr);

    kestrel_midi_client client{};
    int spare_port = -1, in_port = -1;
    bool midi = jack && kestrel_midi_client_open(&client, nullptr, nullptr, "kstress", 0) == 0;
    if (midi) {
        g_client = &client;
        g_render_port = kestrel_midi_open_port(&client, "stress out", KESTREL_MIDI_PUBLIC_PORT, 0);
        spare_port = kestrel_midi_open_port(&client, "spare out", KESTREL_MIDI_PUBLIC_PORT, 0);
        char** list = nullptr;
        int n = kestrel_midi_get_devices(&client, &list, KESTREL_MIDI_DEVICES_IN);
        std::string src;
        for (int i = 0; i < n; i++) {
            std::string name = list[i];
            if (name.size() > 11 && name.compare(name.size() - 11, 11, ":stress out") == 0) src = name;
            smem_free(list[i]);
        }
        smem_free(list);
        in_port = kestrel_midi_open_port(&client, "stress in", src.c_str(), KESTREL_MIDI_PORT_IN);
        ASSERT_GE(g_render_port, 0);
        ASSERT_GE(in_port, 0);
        ASSERT_FALSE(client.ports[in_port]->flags & KESTREL_MIDI_PORT_NOT_CONNECTED) << src;
    } else {
        printf("MIDI part skipped: no jackd\n");
    }

    stress_net live(midi);
    kestrel_sound sound{};
    ASSERT_EQ(kestrel_sound_init(&sound, nullptr, KESTREL_SOUND_MODE_FLOAT32, 44100, 2,
                                 KESTREL_SOUND_FLAG_NO_DEVICE),
              0);
    kestrel_sound_set_slot_callback(&sound, 0, synth_slot, &live);
    kestrel_sound_play_slot(&sound, 0);

    std::vector<float> captured((size_t)max_blocks * frames * 2);
    std::vector<float> out((size_t)frames * 2);
    std::vector<int64_t> mix_ns((size_t)max_blocks);
    std::atomic<bool> done{false};
    std::atomic<int> ops{0}, busy_mixes{0}, midi_sent{0}, received{0}, bad{0}, reopens{0};
    int blocks = 0;
    uint64_t rt_calls = smem_get_realtime_calls();

    std::thread audio([&] {
        auto end = std::chrono::steady_clock::now() + run_for;
        // A loaded machine slows the other thread down: past the run time,
        // blocks go on at a slower pace until it has done its share of
        // operations and the first event came round through JACK; the limit
        // only ends a hung run.
        auto limit = end + std::chrono::seconds(60 * ktest::kHangLimitScale);
#ifdef COUNT_MALLOC
        t_counting = true;
#endif
        // The capture bounds only what is compared: mixing goes on past it
        // until the other thread has done its share.
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            bool overtime = now >= end;
            if (now >= limit || (overtime && ops.load() > 1000 && (!midi || received.load() > 0))) break;
            sound.out_buffer = out.data();
            sound.out_frames = frames;
            auto t0 = std::chrono::steady_clock::now();
            kestrel_sound_mix_slots(&sound, 0);
            auto t1 = std::chrono::steady_clock::now();
            if (sound.slot_count.load() > 1) busy_mixes.fetch_add(1, std::memory_order_relaxed);
            if (blocks < max_blocks) {
                mix_ns[(size_t)blocks] =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
                std::copy(out.begin(), out.end(), captured.begin() + (ptrdiff_t)blocks * frames * 2);
            }
            blocks++;
            // Room for the other thread, as a device's period would leave.
            std::this_thread::sleep_for(std::chrono::microseconds(overtime ? 1000 : 20));
        }
#ifdef COUNT_MALLOC
        t_counting = false;
#endif
        done = true;
    });
    // What the other thread is doing and since when: a run cut short by the
    // limit says where it was held.
    std::atomic<int> doing{-1};
    std::atomic<int64_t> doing_since{0};
    auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::thread stress([&] {
        uint32_t x = 12345;
        auto next_reopen = std::chrono::steady_clock::now();
        while (!done) {
            x = x * 1103515245u + 12345u;
            int slot = 1 + (int)((x >> 16) % 15);
            doing_since = now_ms();
            doing = (int)((x >> 8) % 7);
            switch ((x >> 8) % 7) {
                case 0:
                    kestrel_sound_set_slot_callback(&sound, slot, quiet_slot, nullptr);
                    kestrel_sound_play_slot(&sound, slot);
                    break;
                case 1:
                    kestrel_sound_stop_slot(&sound, slot);
                    break;
                case 2:
                    kestrel_sound_play_slot(&sound, slot);
                    break;
                case 3:
                    kestrel_sound_remove_slot_callback(&sound, slot);
                    break;
                case 4:
                case 5:
                    if (midi) {
                        uint8_t n = (uint8_t)((x >> 4) & 0x7F);
                        uint8_t msg[3] = {0x80, n, (uint8_t)(n & 0x3F)};
                        kestrel_midi_event ev = {0, 3, msg};
                        int port = (x & 0x100) ? g_render_port : spare_port;
                        if (kestrel_midi_send_event(&client, port, &ev) == 0 && port == g_render_port)
                            midi_sent.fetch_add(1);
                    }
                    break;
                case 6:
                    // Driver calls that wait on the JACK server, under the client
                    // mutex, while the render keeps sending to the spare port.
                    // Spaced out: each waits for the server's answers, and a
                    // starved server would leave the other operations no time.
                    if (midi && std::chrono::steady_clock::now() >= next_reopen) {
                        device_midi_reopen_port(&client, spare_port);
                        reopens.fetch_add(1);
                        next_reopen = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                    }
                    break;
            }
            doing = -1;
            ops.fetch_add(1, std::memory_order_relaxed);
            // Tight, but leaves the core to others on a loaded machine (a
            // starved jackd drops its clients). A short sleep, as the mix's
            // own pace: a thread that only yields waits behind every busy
            // process on its core and does a few operations a second.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::thread reader([&] {
        while (midi && !done) {
            kestrel_midi_event* e = kestrel_midi_get_event(&client, in_port);
            if (!e) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (!well_formed(e)) bad.fetch_add(1);
            received.fetch_add(1);
            kestrel_midi_next_event(&client, in_port);
        }
    });
    audio.join();
    const int held_in = doing.load();
    const int64_t held_ms = held_in < 0 ? 0 : now_ms() - doing_since.load();
    stress.join();
    reader.join();

#ifdef COUNT_MALLOC
    EXPECT_EQ(g_allocs.load(), 0) << "allocations on the audio thread";
#endif
    EXPECT_EQ(smem_get_realtime_calls(), rt_calls) << "memory-manager calls on the audio thread";
    EXPECT_EQ(live.net->events_lost.load(), 0u);
    EXPECT_GT(ops.load(), 1000) << "at the end the other thread was in operation " << held_in << " for "
                                << held_ms << " ms (6 is a port reopen), after " << reopens.load()
                                << " reopens; server's log:\n"
                                << (jack ? ktest::jackd_log_text() : std::string());
    EXPECT_GT(busy_mixes.load(), 0) << "no mix saw another slot";
    ASSERT_GT(blocks, 100);
    const int kept = std::min(blocks, max_blocks);

    // The same net rendered alone gives the same samples, block for block.
    g_client = nullptr;
    stress_net ref(midi);
    std::vector<float> expect((size_t)frames * 2);
    for (int b = 0; b < kept; b++) {
        ref.render(expect.data(), frames);
        const float* got = captured.data() + (size_t)b * frames * 2;
        for (int i = 0; i < frames * 2; i++)
            ASSERT_EQ(got[i], expect[(size_t)i]) << "block " << b << " sample " << i;
    }

    std::vector<int64_t> sorted(mix_ns.begin(), mix_ns.begin() + kept);
    std::sort(sorted.begin(), sorted.end());
    printf("%d blocks of %d frames, %d slot/MIDI operations, %d port reopens\n", blocks, frames, ops.load(),
           reopens.load());
    printf("mix time: median %.1f us, 99.9%% %.1f us, longest %.1f us (block of %.0f us)\n",
           (double)sorted[sorted.size() / 2] / 1000.0, (double)sorted[sorted.size() * 999 / 1000] / 1000.0,
           (double)sorted.back() / 1000.0, frames * 1e6 / 44100.0);
    if (midi) {
        printf("MIDI: %d sent from the render, %d from the other thread, %d received whole\n",
               g_render_sent.load(), midi_sent.load(), received.load());
        EXPECT_GT(g_render_sent.load(), 0);
        EXPECT_GT(received.load(), 0) << "server's log:\n" << ktest::jackd_log_text();
        EXPECT_EQ(bad.load(), 0) << "messages arrived torn";
        EXPECT_GT(reopens.load(), 0);
    }

    for (int i = 0; i < KESTREL_SOUND_SLOTS; i++) kestrel_sound_remove_slot_callback(&sound, i);
    kestrel_sound_deinit(&sound);
    g_client = nullptr;
    g_render_port = -1;
    if (midi) kestrel_midi_client_close(&client);
    sprofile_close(nullptr);
}

}  // namespace
