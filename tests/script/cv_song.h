// A small song for the synth bridge tests: two Generator modules on the
// Output, one pattern of 16 lines at 125 BPM and 6 ticks per line (5,292
// frames a line at 44,100 Hz). Track 0 plays A4 (note 58) from line 0 to
// line 8; track 1 plays A5 (note 70) from line 8 to line 15.
#pragma once
#include <cmath>
#include <string>
#include <vector>

#include "base/smem.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/psynth.h"
#include "tests/script/test_compile_util.h"

namespace cv_song {

// The VM tests' environment with the synth's block ids, for the files whose
// programs use the synth.
class Env : public vmtest::Env {
public:
    void SetUp() override {
        vmtest::Env::SetUp();
        ASSERT_EQ(corvid_block_ids_init(), 0);
    }
    void TearDown() override {
        corvid_block_ids_deinit();
        vmtest::Env::TearDown();
    }
};

constexpr int kRate = 44100;
constexpr int kLineFrames = 5292;
constexpr int kSecondNoteLine = 8;
constexpr int kEndLine = 15;
// A4 and A5 on the Generator's default triangle, whose period is half the
// sine's: an octave above the notes (its sine C5 is 522.68 Hz).
const double kLowHz = 2.0 * 522.6849 * std::pow(2.0, -3.0 / 12.0);
const double kHighHz = kLowHz * 2.0;

// Saves the song; 0 on success.
inline int write(const std::string& path) {
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE, kRate, nullptr, nullptr,
                nullptr, nullptr, e);
    int rv = -1;
    psynth_handler gen = psynth_find_module_type("Generator", e);
    if (gen != psynth_default_handler) {
        int mods[2];
        for (int i = 0; i < 2; i++) {
            mods[i] = psynth_add_module(-1, gen, i ? "High" : "Low", 0, 128 + 128 * i, 256, 0, e->bpm,
                                        e->speed, e->net);
            psynth_do_command((uint32_t)mods[i], PSYNTH_CMD_SETUP_DONE, e->net);
            psynth_make_link(0, (uint32_t)mods[i], e->net);
        }
        e->net->global_volume = 256;
        int p = corvid_new_pattern(16, 2, 0, 0, 1, e);
        corvid_get_cell(p, 0, 0, e)->note = 58;
        corvid_get_cell(p, 0, 0, e)->mod = (uint16_t)(mods[0] + 1);
        corvid_get_cell(p, kSecondNoteLine, 0, e)->note = NOTECMD_NOTE_OFF;
        corvid_get_cell(p, kSecondNoteLine, 1, e)->note = 70;
        corvid_get_cell(p, kSecondNoteLine, 1, e)->mod = (uint16_t)(mods[1] + 1);
        corvid_get_cell(p, kEndLine, 1, e)->note = NOTECMD_NOTE_OFF;
        corvid_set_name(e, "bridge song");
        rv = corvid_save_proj(path.c_str(), 0, e);
    }
    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
    return rv;
}

// Power of one frequency over x[from, from + n) (Goertzel), per sample.
inline double tone(const std::vector<float>& x, size_t from, size_t n, double hz, int rate = kRate) {
    double w = 2.0 * M_PI * hz / rate, c = 2.0 * std::cos(w), s1 = 0, s2 = 0;
    for (size_t i = from; i < from + n && i < x.size(); i++) {
        double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    return std::sqrt(std::max(p, 0.0)) / (double)n;
}

}  // namespace cv_song
