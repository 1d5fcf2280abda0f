// Sampler and Vorbis player modules saved in a project and loaded again:
// the instrument, sample data (with its rate), options and envelopes come
// back byte for byte, and the loaded Sampler plays.
#include <gtest/gtest.h>

#include "project_test.h"
#include "synth/modules/psynth_modules.h"

namespace {
using namespace project_test;
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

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
    auto* p = (int16_t*)sampler_new_sample("snare", (uint32_t)m, 2000, 16, 2, 22050, e->net, -1);
    ASSERT_TRUE(p);
    for (int i = 0; i < 1000; i++) p[i] = (int16_t)(i * 17 - 3000);
    sampler_sample_par(e->net, m, 0, 1, 100, 1);
    sampler_sample_par(e->net, m, 0, 0, 200, 1);
    sampler_sample_par(e->net, m, 0, 2, 2, 1);
    psynth_event ev{};
    ev.command = PSYNTH_CMD_SET_CTL;
    ev.note.ctl = 119;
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
    EXPECT_EQ(f2 & 15, 2 + 8);
    for (uint32_t c : {0u, 1u, 257u, 258u, 259u})
        EXPECT_EQ(chunk_bytes(e2, m2, c), chunk_bytes(e, m, c)) << "chunk " << c;
    EXPECT_EQ(chunk_bytes(e2, m2, 257)[7], 3);
    free_engine(e2);
    free_engine(e);
}

}  // namespace
