// Small pieces the effect module types share: the language test of their
// help texts, the silence test of their inputs, the channel switch at render
// the clamp of controller values that act as sizes, indexes or divisors,
// the tempo-synced LFO of the filters and the Flanger, and the drawn wave
// curve of the generators.
#pragma once
#include <cstring>

#include "base/sprofile.h"
#include "base/srand.h"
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

inline int64_t psynth_fx_text(const char* s) {
    return (int64_t)(intptr_t)s;
}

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
        if (c->val)
            *c->val = psynth_fx_clamp(*c->val, c->min < c->max ? c->min : c->max,
                                      c->min < c->max ? c->max : c->min);
    }
}

// The tempo-synced LFO clock shared by Filter, Filter Pro and Flanger. The
// phase runs through 512 table positions: unit 0 adds freq per render
// period, `step` phase units a position; units 1 and 2 make a cycle of
// 512,000 (1,000 a position); unit 3 one position per tick_len phase units,
// units above it per tick_len x tpl / 8 (the unit's note length).
inline int32_t psynth_fx_lfo_advance(int32_t phase, int unit, int32_t freq, int32_t period, int32_t tick_len,
                                     int32_t tpl, int32_t step) {
    int64_t ph = phase;
    switch (unit) {
        case 0:
            ph = (ph + freq) & (step * 512 - 1);
            break;
        case 1:
            if (freq >= 1) ph = (ph + 512000 / freq) % 512000;
            break;
        case 2:
            ph = (ph + (int64_t)freq * 512) % 512000;
            break;
        case 3:
            if (freq != 0) {
                ph += ((int64_t)period * 512) / freq;
                int64_t wl = (int64_t)tick_len * 512;
                if (wl != 0) ph %= wl;
            }
            break;
        default:
            if (freq != 0) {
                ph += (((int64_t)period / 8) * 512 / freq) * (unit - 3);
                int64_t wl = ((int64_t)tick_len * tpl / 8) * 512;
                if (wl != 0) ph %= wl;
            }
            break;
    }
    return (int32_t)ph;
}

// Frames between two steps of the clock, in 1/256 frame.
inline int32_t psynth_fx_lfo_period(int unit, int rate) {
    switch (unit) {
        case 0:
            return (rate / 200) * 256;
        case 1:
        case 2:
            return (int32_t)((int64_t)rate * 256 / 1000);
        default:
            return (int32_t)((int64_t)rate * 256 / 200);
    }
}

// The table position 0..511 of a phase.
inline int32_t psynth_fx_lfo_position(int32_t phase, int unit, int32_t tick_len, int32_t tpl, int32_t step) {
    const int64_t ph = phase;
    int64_t w;
    switch (unit) {
        case 0:
            w = (ph / step) & 511;
            break;
        case 1:
        case 2:
            w = (ph / 1000) & 511;
            break;
        case 3:
            w = tick_len ? (ph / tick_len) & 511 : 0;
            break;
        default: {
            int64_t div = (int64_t)tick_len * tpl / 8;
            w = div ? (ph / div) & 511 : 0;
        }
    }
    if (w < 0) w &= 511;
    return (int32_t)w;
}

// The phase a "set phase" controller value 0..32768 stands for.
inline int32_t psynth_fx_lfo_set_phase(int64_t v, int unit, int32_t tick_len, int32_t tpl, int32_t step) {
    const int64_t s = v / 32, T = tick_len;
    switch (unit) {
        case 0:
            return (int32_t)((v / (64 / step)) & (step * 512 - 1));
        case 1:
        case 2:
            return (int32_t)(s * 500);
        case 3:
            return (int32_t)((s * T / 1024) * 512);
        default:
            return (int32_t)(((T * tpl / 8) * s / 1024) * 512);
    }
}

// The waveforms of Filter and Filter Pro at a position: half-sine table
// sine, saw up, saw down, square, and random steps (two a cycle; the step
// and its value are the caller's state).
inline int32_t psynth_fx_lfo_wave(int32_t w, int wave, const uint8_t* hsin, int32_t* rnd_step,
                                  int32_t* rnd_value) {
    switch (wave) {
        case 0:
            return w <= 255 ? hsin[w] : -(int32_t)hsin[w - 256];
        case 1:
            return w - 255;
        case 2:
            return 255 - w;
        case 3:
            return w <= 255 ? 255 : -255;
        default:
            if (w / 256 != *rnd_step) {
                *rnd_step = w / 256;
                *rnd_value = srand_next() & 511;
            }
            return *rnd_value - 255;
    }
}

// Curve 0 of the generators: their drawn 32-point wave, read or written as
// values -1..1 (offset values, 0 for all 32); the count of values.
inline int64_t psynth_fx_drawn_curve(int8_t* drawn, uint8_t* changed, const psynth_event* e, bool write) {
    if (e->id != 0 || !e->curve.data) return 0;
    int n = (e->offset == 0 || e->offset >= 32) ? 32 : e->offset;
    if (n < 0) return 0;
    float* f = e->curve.data;
    for (int i = 0; i < n; i++) {
        if (write) {
            float v = f[i] * 127.0f;
            if (!(v >= -128.0f)) v = -128.0f;  // NaN counts as the bottom
            if (v > 127.0f) v = 127.0f;
            drawn[i] = (int8_t)(int)v;
        } else {
            f[i] = (float)drawn[i] / 127.0f;
        }
    }
    if (write) *changed = 1;
    return n;
}
