// Small pieces the effect module types share: the language test of their
// help texts, the silence test of their inputs, the channel switch at render
// and the clamp of controller values that act as sizes, indexes or divisors.
#pragma once
#include <cstring>

#include "base/sprofile.h"
#include "synth/psynth.h"
#include "synth/psynth_text.h"

inline bool psynth_fx_lang_ru() {
    const char* lang = slocale_get_lang();
    return lang && strstr(lang, "ru_");
}

// The help text in the interface language.
inline int64_t psynth_fx_info(const char* en, const char* ru) {
    return (int64_t)(intptr_t)(psynth_fx_lang_ru() ? ru : en);
}

inline int64_t psynth_fx_text(const char* s) { return (int64_t)(intptr_t)s; }

// True when every input channel is known to be zero over the module's block.
inline bool psynth_fx_inputs_silent(const psynth_module* m) {
    const int end = m->offset + m->frames;
    for (int ch = 0; ch < m->input_channels && ch < 2; ch++)
        if (m->in_bufs[ch] && m->in_silent_until[ch] < end) return false;
    return true;
}

// Mono or stereo at render: outputs first, then inputs.
inline void psynth_fx_set_channels(uint32_t mod_num, int channels, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return;
    if (m->output_channels != channels) {
        psynth_set_number_of_outputs(channels, mod_num, net);
        psynth_set_number_of_inputs(channels, mod_num, net);
    }
}

// Values loaded from files or sent by scripts may lie outside a
// controller's range; anything used as a size, index or divisor goes
// through this first.
inline int32_t psynth_fx_clamp(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Pulls every registered controller variable into its range.
inline void psynth_fx_clamp_ctls(psynth_module* m) {
    if (!m || !m->ctls) return;
    for (uint32_t i = 0; i < m->ctls_num; i++) {
        psynth_ctl* c = &m->ctls[i];
        if (c->val) *c->val = psynth_fx_clamp(*c->val, c->min < c->max ? c->min : c->max,
                                              c->min < c->max ? c->max : c->min);
    }
}
