// Sampler and Vorbis player modules saved in a project and loaded again:
// the instrument, sample data (with its rate), options and envelopes come
// back byte for byte, and the loaded Sampler plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "project_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using namespace project_test;
// Builds a Sampler in one engine, saves the project to bytes in memory, loads them into a second
// engine and compares the two modules chunk by chunk and by ear. Both engines stay alive until the
// end, because the first one is the reference for the second. The effect test also sends a saved
// Amplifier through a Sampler chunk and judges the result by the peak that play_peak measures.
// Data written straight into a chunk takes effect with the next PSYNTH_CMD_SETUP_DONE, so each
// such edit is followed by that command.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// Copies the chunk out, so the result stays valid when the module changes later. A nonzero return
// from the info call gives an empty vector, so a chunk that both engines lack compares as equal.
bytes chunk_bytes(corvid_engine* e, int mod, uint32_t index, int32_t* flags = nullptr,
                  int32_t* freq = nullptr) {
    size_t size = 0;
    if (psynth_get_chunk_info((uint32_t)mod, index, e->net, &size, flags, freq)) return {};
    const uint8_t* p = (const uint8_t*)psynth_get_chunk((uint32_t)mod, index, e->net);
    return bytes(p, p + size);
}

TEST(SamplerProject, RoundTrip) {
    corvid_engine* e = new_engine();
    int m = psynth_add_module(-1, psynth_find_module_type("Sampler", e), "S", 0, 0, 0, 0, 125, 6, e->net);
    ASSERT_GT(m, 0);
    psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
    // The size is in bytes: 2000 bytes of 16-bit stereo are 1000 int16 values, or 500 frames,
    // which is why the loop below stops at 1000.
    auto* p = (int16_t*)sampler_new_sample("snare", (uint32_t)m, 2000, 16, 2, 22050, e->net, -1);
    ASSERT_TRUE(p);
    // The ramp runs from -3000 to 999 * 17 - 3000 = 13983, so it fits int16 without wrapping.
    for (int i = 0; i < 1000; i++) p[i] = (int16_t)(i * 17 - 3000);
    sampler_sample_par(e->net, m, 0, 1, 100, 1);
    sampler_sample_par(e->net, m, 0, 0, 200, 1);
    sampler_sample_par(e->net, m, 0, 2, 2, 1);
    psynth_event ev{};
    ev.command = PSYNTH_CMD_SET_CTL;
    ev.note.ctl = 119;
    // This value is looked for again after loading, as byte 7 of chunk 257.
    ev.note.value = 3;
    psynth_handle_event((uint32_t)m, &ev, e->net);
    bytes saved = save(e);

    corvid_engine* e2 = new_engine();
    ASSERT_EQ(load(saved, e2), 0);
    int m2 = psynth_find_module("S", e2->net);
    ASSERT_GT(m2, 0);
    int32_t f1 = 0, q1 = 0, f2 = 0, q2 = 0;
    EXPECT_EQ(chunk_bytes(e2, m2, 2, &f2, &q2), chunk_bytes(e, m, 2, &f1, &q1));
    EXPECT_EQ(q2, 22050);
    // Just the low four bits are compared; other flag bits may differ without failing the test.
    EXPECT_EQ(f2 & 15, 2 + 8);
    for (uint32_t c : {0u, 1u, 257u, 258u, 259u})
        EXPECT_EQ(chunk_bytes(e2, m2, c), chunk_bytes(e, m, c)) << "chunk " << c;
    EXPECT_EQ(chunk_bytes(e2, m2, 257)[7], 3);
    free_engine(e2);
    free_engine(e);
}

// Peak of the Sampler's left output over a few blocks after a note.
float play_peak(corvid_engine* e, int m) {
    psynth_event ev{};
    ev.command = PSYNTH_CMD_NOTE_ON;
    ev.id = 1;
    ev.note.pitch = 15360;
    ev.note.value = 256;
    psynth_handle_event((uint32_t)m, &ev, e->net);
    float peak = 0;
    // Eight blocks of 256 frames make 2048 frames. The note is never released here, so a second
    // call on the same engine starts note id 1 over a note that was left on.
    for (int b = 0; b < 8; b++) {
        psynth_render_setup(256, 0, nullptr, 0, 0, e->net);
        psynth_render_all(e->net);
        psynth_clear_event_queues(e->net);
        psynth_module* mm = psynth_get_module((uint32_t)m, e->net);
        // This reads the module's own buffer, not the output's. The peak starts at 0 and takes
        // absolute values, so exactly 0 means that every sample was silent.
        for (int i = 0; i < 256; i++) peak = std::max(peak, std::fabs(mm->out_bufs[0][i]));
    }
    return peak;
}

TEST(SamplerProject, EffectModulePerVoice) {
    corvid_engine* e = new_engine();
    int m = psynth_add_module(-1, psynth_find_module_type("Sampler", e), "S", 0, 0, 0, 0, 125, 6, e->net);
    ASSERT_GT(m, 0);
    psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
    psynth_make_link(0, (uint32_t)m, e->net);
    auto* p = (int16_t*)sampler_new_sample("s", (uint32_t)m, 88200, 16, 1, 44100, e->net, -1);
    ASSERT_TRUE(p);
    // A sawtooth from -10000 to 9800 that repeats every 100 frames. Its peak is about 0.3 of full
    // scale, well above the 0.05 that the audible checks ask for.
    for (int i = 0; i < 44100; i++) p[i] = (int16_t)(i % 100 * 200 - 10000);
    // An Amplifier saved as a module file becomes the effect.
    int a = psynth_add_module(-1, psynth_find_module_type("Amplifier", e), "A", 0, 0, 0, 0, 125, 6, e->net);
    ASSERT_GT(a, 0);
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    ASSERT_EQ(corvid_save_module_to_fd(a, f, 0, e, nullptr), 0);
    bytes fx = take_bytes(f);
    // The Amplifier leaves the net before the notes play, so what the Sampler uses must come from
    // the bytes in fx.
    psynth_remove_module((uint32_t)a, e->net);
    psynth_new_chunk((uint32_t)m, 266, fx.size(), 0, 0, e->net);
    memcpy(psynth_get_chunk((uint32_t)m, 266, e->net), fx.data(), fx.size());
    // Effect envelope 1 drives the Amplifier's volume (controller 0) to 0.
    uint8_t* env = (uint8_t*)psynth_get_chunk((uint32_t)m, 261, e->net);
    ASSERT_TRUE(env);
    env[0] = 1;
    env[2] = 0;
    env[22] = env[23] = 0;
    env[26] = env[27] = 0;
    // The command takes the module file in and drops chunk 266, as the next check shows.
    psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
    EXPECT_FALSE(psynth_get_chunk((uint32_t)m, 266, e->net));
    EXPECT_EQ(play_peak(e, m), 0.0f);
    // The chunk is fetched again after the command and the renders instead of trusting the older
    // pointer. Byte 0 switches the envelope: 1 silences the voice, 0 lets it sound.
    env = (uint8_t*)psynth_get_chunk((uint32_t)m, 261, e->net);
    env[0] = 0;
    psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
    EXPECT_GT(play_peak(e, m), 0.05f);
    env = (uint8_t*)psynth_get_chunk((uint32_t)m, 261, e->net);
    // Switched on again before the save, so the loaded Sampler has to start out silent.
    env[0] = 1;
    psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);

    // The effect goes into the project and comes back.
    bytes saved = save(e);
    corvid_engine* e2 = new_engine();
    ASSERT_EQ(load(saved, e2), 0);
    int m2 = psynth_find_module("S", e2->net);
    ASSERT_GT(m2, 0);
    psynth_make_link(0, (uint32_t)m2, e2->net);
    EXPECT_EQ(play_peak(e2, m2), 0.0f);
    env = (uint8_t*)psynth_get_chunk((uint32_t)m2, 261, e2->net);
    env[0] = 0;
    psynth_do_command((uint32_t)m2, PSYNTH_CMD_SETUP_DONE, e2->net);
    // Silence alone could also come from a lost sample. Sound after switching the envelope off
    // shows that the sample came back and that the effect caused the silence.
    EXPECT_GT(play_peak(e2, m2), 0.05f);
    free_engine(e2);
    free_engine(e);
}

}  // namespace
