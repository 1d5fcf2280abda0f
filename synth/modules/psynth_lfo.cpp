// The "LFO" module type: multiplies its input by a low-frequency waveform
// (tremolo), drives two channels with shifted or inverted waveforms for
// panning, or outputs the waveform itself. The rate has seven units, four
// of them tied to the song tempo; notes reset the phase.
#include <cstddef>
#include <cmath>

#include "base/srand.h"
#include "base/stime.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Turns a 64-bit phase counter into a gain per frame: bits 0 to 41 are the place inside a cycle,
// the bits above count cycles. Commands that affect the speed only set stale, and the next
// lfo_render has lfo_increment work out the phase step once, however many changes came before.
// Notes, cleaning and the phase controller overwrite the counter directly. A render runs its
// channels one after the other from the same saved phase and random state, so they stay in step,
// and the end phase is kept for the next block.
enum {
    LFO_CTL_VOLUME,
    LFO_CTL_TYPE,
    LFO_CTL_AMP,
    LFO_CTL_FREQ,
    LFO_CTL_WAVE,
    LFO_CTL_PHASE,
    LFO_CTL_CHANNELS,
    LFO_CTL_UNIT,
    LFO_CTL_DUTY,
    LFO_CTL_GENERATOR,
    LFO_CTL_FSCALE,
    LFO_CTL_SMOOTH,
    LFO_CTL_QUALITY,
};

// The first thirteen fields are the controller values in enum order, tied to their controllers by
// offset in lfo_ctls. The rest is running state.
struct lfo_data {
    int32_t volume;
    int32_t type;
    int32_t amp;
    int32_t freq;
    int32_t wave;
    int32_t set_phase;
    int32_t channels;
    int32_t unit;
    int32_t duty;
    int32_t generator;
    int32_t fscale;
    int32_t smooth;
    int32_t quality;
    const uint16_t* sine;
    // One cycle is 2^42. The wrap at 2^64 falls on a cycle boundary, so the waveform runs on
    // without a jump.
    uint64_t phase;
    uint64_t inc;
    uint8_t stale;
    int32_t rnd;
    int32_t rnd_prev;
    // Cycle number for which rnd was drawn; lfo_random_step compares it with the current one.
    int32_t rnd_period;
    uint32_t rnd_state;
    int32_t tick_len;
    uint8_t speed;
};

// Fits the upper limit of the Freq controller to the unit; projects below the tested version keep
// the declared 2048. It reads d->unit, so a new unit must be stored before the call.
static void lfo_freq_limits(uint32_t mn, lfo_data* d, psynth_net* net) {
    if (net->base_version < 0x1090202) return;
    const int32_t max = d->unit == 1 ? 4000 : d->unit == 2 ? 16384 : 256;
    psynth_module* m = psynth_get_module(mn, net);
    if (!m || LFO_CTL_FREQ >= m->ctls_num || m->ctls[LFO_CTL_FREQ].max == max) return;
    psynth_change_ctl_limits(mn, LFO_CTL_FREQ, m->ctls[LFO_CTL_FREQ].min, max, max, net);
    m = psynth_get_module(mn, net);
    if (m) m->change_counter++;
}

// A rate, tick length or speed of 0 gives 0 here instead of a division fault, and lfo_increment
// then raises that to 1.
static uint64_t udiv(uint64_t a, uint64_t b) {
    return b ? a / b : 0;
}

// The step is 2^42 divided by the cycle length in frames. With freq capped at 2^14, f << 42 stays
// within 2^56 and f * T * S within 2^53, so 64 bits are enough.
static void lfo_increment(lfo_data* d, psynth_net* net) {
    const uint64_t f = (uint64_t)psynth_fx_clamp(d->freq, 1, 16384);
    const uint64_t r = (uint64_t)(net->sampling_freq > 0 ? net->sampling_freq : 0);
    const uint64_t T = (uint64_t)(d->tick_len > 0 ? d->tick_len : 0), S = d->speed;
    uint64_t inc = 0;
    switch (psynth_fx_clamp(d->unit, 0, 6)) {
        // Freq counts in 1/64 Hz: 256 gives 2^44 / r, which is four cycles a second.
        case 0:
            inc = udiv(f << 36, r);
            break;
        case 1:
            inc = udiv(1000ull << 42, f * r);
            break;
        case 2:
            inc = udiv(f << 42, r);
            break;
        // tick_len is in 1/256 of a frame, hence 2^50 instead of 2^42. The cases below multiply by
        // the ticks per line and then take a whole, a half or a third of a line.
        case 3:
            inc = udiv(1ull << 50, f * T);
            break;
        case 4:
            inc = udiv(1ull << 50, f * T * S);
            break;
        case 5:
            inc = udiv(1ull << 50, f * T * S / 2);
            break;
        case 6:
            inc = udiv(1ull << 50, f * T * S / 3);
            break;
    }
    const int32_t scale = psynth_fx_clamp(d->fscale, 0, 200);
    if (scale != 100) inc = inc * (uint64_t)scale / 100;
    // A scale of 0 also ends here: the wave then creeps on so slowly that it seems to stand still.
    if (inc == 0) inc = 1;
    // Half a cycle per frame is the fastest a periodic wave can still alternate. Random waves 5
    // and 7 may go faster, since they just draw a value for each new cycle number. This test is
    // why a change of wave sets stale.
    if (d->wave != 5 && d->wave != 7 && inc > (1ull << 41)) inc = 1ull << 41;
    d->inc = inc;
}

// 32768 is a full turn in 512 steps: 16384 / 64 = 256, and 256 << 33 is 2^41, half a cycle.
static void lfo_set_phase(lfo_data* d, int32_t value) {
    d->phase = (uint64_t)(psynth_fx_clamp(value, 0, 32768) / 64) << 33;
}

// The "Set phase" controller (0..256) as a phase; a value outside its range
// (left by a project) counts as the nearest end.
static void lfo_reset_phase(lfo_data* d) {
    lfo_set_phase(d, psynth_fx_clamp(d->set_phase, 0, 256) * 128);
}

// Draws at most one value per call, even if several cycles went by since the last one. A phase
// reset that changes the cycle number also causes a draw.
static void lfo_random_step(lfo_data* d, uint64_t p) {
    const int32_t period = (int32_t)(p >> 42);
    if (period != d->rnd_period) {
        d->rnd_prev = d->rnd;
        d->rnd = srand_next_r(&d->rnd_state) & 32767;
        d->rnd_period = period;
    }
}

static int lfo_render(uint32_t mn, lfo_data* d, psynth_net* net) {
    psynth_fx_set_channels(mn, d->channels ? 1 : 2, net);
    psynth_module* m = psynth_get_module(mn, net);
    if (d->stale) {
        d->stale = 0;
        lfo_increment(d, net);
    }
    const int off = m->offset, n = m->frames;
    const bool silent = psynth_fx_inputs_silent(m);
    const int32_t volume = psynth_fx_clamp(d->volume, 0, 512);
    // The phase still moves on by the whole block, so the LFO keeps time through silence. The
    // output buffers are left unwritten.
    if (volume == 0 || (silent && !d->generator)) {
        d->phase += (uint64_t)n * d->inc;
        return 0;
    }
    const int64_t amp = psynth_fx_clamp(d->amp, 0, 256);
    const int wave = psynth_fx_clamp(d->wave, 0, 7);
    const int quality = psynth_fx_clamp(d->quality, 0, 3);
    const bool smooth = d->smooth != 0;
    const bool old = net->base_version < 0x2010100;
    const uint64_t start = d->phase;
    // Both channels must see the same random numbers, so this state is put back before each of
    // them.
    const int32_t r0 = d->rnd, rp0 = d->rnd_prev, per0 = d->rnd_period;
    const uint32_t st0 = d->rnd_state;
    const int chans = m->output_channels < 2 ? m->output_channels : 2;
    // The limits keep the two edges of the square wave, at steps 0 and l, from falling on the same
    // step.
    const int64_t l = psynth_fx_clamp(d->duty, 1, 254);
    for (int c = 0; c < chans; c++) {
        d->rnd = r0;
        d->rnd_prev = rp0;
        d->rnd_period = per0;
        d->rnd_state = st0;
        const bool shifted = c == 1 && d->type == 1;
        float* out = m->out_bufs[c];
        if (!out) continue;
        out += off;
        const float* in = (c < m->input_channels && m->in_bufs[c]) ? m->in_bufs[c] + off : nullptr;
        uint64_t p = start;
        for (int i = 0; i < n; i++, p += d->inc) {
            const int64_t x = (int64_t)((p >> 16) & ((1ull << 26) - 1));
            float w = 1;
            switch (wave) {
                case 0:
                case 2: {
                    uint64_t shift = shifted ? (wave == 0 ? 1ull << 40 : 1ull << 41) : 0;
                    const uint64_t tp = p + (1ull << 40) + shift;
                    const int k = (int)((tp >> 33) & 511);
                    // Without the shared table (all its slots taken) every
                    // quality computes the sine.
                    if (d->sine && quality <= 1) {
                        w = (float)(((1 << 24) - amp * d->sine[k]) / 256) / 65536.0f;
                    } else if (d->sine && quality == 2) {
                        // The 15 bits below the table index blend two neighbouring entries; & 511
                        // joins the last entry to the first.
                        const int64_t g = (int64_t)((tp >> 18) & 32767);
                        const int64_t v = ((32768 - g) * d->sine[k] + g * d->sine[(k + 1) & 511]) / 32768;
                        w = (float)(65536 - (amp * v + 255) / 256) / 65536.0f;
                    } else {
                        // A quarter cycle back, where the table is read a quarter ahead, because
                        // the sine is added here and the table value subtracted. At phase 0 the
                        // sine is -1, so the gain starts at its lowest, 1 - amp / 256.
                        const uint64_t y = ((p - (1ull << 40) + shift) >> 16) & ((1ull << 26) - 1);
                        w = 1.0f +
                            (float)((std::sin(2 * M_PI * (double)y / 67108864.0) - 1) * amp * 0.5 / 256);
                    }
                    break;
                }
                case 1: {
                    // Both levels already contain the volume, so the volume step after the switch
                    // leaves wave 1 out. With amp 128 and volume 256 they are 256 and 128, gains
                    // of 1 and 0.5.
                    int64_t hi = volume, lo = (256 - amp) * volume / 256;
                    int64_t soff = 0;
                    // Older projects move the second channel by half a cycle, newer ones swap the
                    // levels. The results differ once the duty is not 128.
                    if (shifted) {
                        if (old)
                            soff = 128;
                        else
                            std::swap(hi, lo);
                    }
                    const int64_t s = (int64_t)(((p >> 34) + (uint64_t)soff) & 255);
                    int64_t v = s < l ? lo : hi;
                    // Each edge becomes a ramp over one of the 256 steps, falling in step 0 and
                    // rising in step l; fr is the place inside the step.
                    if (smooth && (s == 0 || s == l)) {
                        const int64_t fr = (int64_t)((p >> 19) & 32767);
                        v = s == 0 ? hi + (lo - hi) * fr / 32768 : lo + (hi - lo) * fr / 32768;
                    }
                    w = (float)v / 256.0f;
                    break;
                }
                case 3:
                case 4: {
                    bool saw = wave == 3;
                    int64_t o2 = 0;
                    if (shifted) {
                        if (old)
                            o2 = 1 << 25;
                        else
                            saw = !saw;
                    }
                    const int64_t q = (x + o2) & ((1 << 26) - 1);
                    int64_t L;
                    // Spreads the jump between cycles over the first 1/256 of the cycle. The
                    // rising saw starts at 0, where the last cycle ended, and at q = 2^18 meets
                    // the plain line q - 2^26 + 1 exactly.
                    if (smooth && q < (1 << 18))
                        L = saw ? -((q * ((1 << 26) - 1 - q)) >> 18)
                                : -((((1 << 18) - q) * ((1 << 26) - 1) + q * q) >> 18);
                    else
                        L = saw ? q - (1 << 26) + 1 : -q;
                    w = 1.0f + (float)(amp * L / 256) / 67108864.0f;
                    break;
                }
                case 5: {
                    lfo_random_step(d, p);
                    int64_t v = d->rnd;
                    if (smooth) {
                        const int64_t j = (int64_t)((p >> 27) & 32767);
                        if (j <= 127) v = (d->rnd_prev * (127 - j) + d->rnd * j) >> 7;
                    }
                    if (shifted) v = 32767 - v;
                    w = (float)v / 32768.0f;
                    break;
                }
                case 6: {
                    const int64_t t =
                        (int64_t)(((p >> 15) + (shifted ? 1ull << 26 : 0)) & ((1ull << 27) - 1));
                    // Folds the position into 0, 2^26, 0: the gain starts at 1 and is lowest in
                    // mid-cycle.
                    const int64_t u = t <= (1 << 26) ? t : (1 << 27) - t;
                    w = 1.0f - (float)u / 67108864.0f * (float)amp / 256.0f;
                    break;
                }
                case 7: {
                    lfo_random_step(d, p);
                    // A straight line from the previous value to the new one over the whole cycle.
                    // Its peak is 32767 * 2048, which is what the inversion below subtracts from.
                    int64_t v = ((int64_t)d->rnd_prev * ((1 << 26) - x) + (int64_t)d->rnd * x) >> 15;
                    if (shifted) v = 32767 * 2048 - v;
                    w = (float)v / 67108864.0f;
                    break;
                }
            }
            // These two waves have not used amp yet: with amp 64, a random value of 0 becomes a
            // gain of 0.75.
            if ((wave == 5 || wave == 7) && amp != 256) w = (w * (float)amp + (float)(256 - amp)) / 256.0f;
            float o = d->generator ? w : (in ? w * in[i] : 0.0f);
            if (wave != 1 && volume != 256) o *= (float)volume / 256.0f;
            out[i] = o;
        }
        if (c == chans - 1) d->phase = p;
    }
    if (chans < 1) d->phase += (uint64_t)n * d->inc;
    return 1;
}

// The order must follow the LFO_CTL_ enum, because psynth_lfo and lfo_freq_limits use those
// numbers as indexes.
static const psynth_ctl_decl lfo_ctls[] = {
    {.name = 80, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(lfo_data, volume)},
    {.name = 119,
     .label = 19,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(lfo_data, type)},
    {.name = 170, .min = 0, .max = 256, .def = 256, .group = 1, .field = offsetof(lfo_data, amp)},
    {.name = 102, .min = 1, .max = 2048, .def = 256, .group = 1, .field = offsetof(lfo_data, freq)},
    {.name = 84,
     .label = 20,
     .min = 0,
     .max = 7,
     .def = 2,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(lfo_data, wave)},
    {.name = 224, .min = 0, .max = 256, .def = 0, .group = 1, .field = offsetof(lfo_data, set_phase)},
    {.name = 98,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(lfo_data, channels)},
    {.name = 225,
     .label = 21,
     .min = 0,
     .max = 6,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(lfo_data, unit)},
    {.name = 96,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .group = 1,
     .field = offsetof(lfo_data, duty)},
    {.name = 430,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(lfo_data, generator)},
    {.name = 275,
     .label_str = "%",
     .min = 0,
     .max = 200,
     .def = 100,
     .normal = 100,
     .group = 1,
     .field = offsetof(lfo_data, fscale)},
    {.name = 439,
     .label = 22,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(lfo_data, smooth)},
    {.name = 474,
     .label = 53,
     .min = 0,
     .max = 3,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(lfo_data, quality)},
};

static const psynth_module_type lfo_type = {
    .name = "LFO",
    .info =
        "LFO-based amplitude modulator. LFO = Low Frequency Oscillation.\nThe "
        "incoming notes (Note ON) reset the LFO phase to \"Set phase\" value.",
    .info_ru =
        "Амплитудная модуляция встроенным генератором низкой частоты.\nВходящие "
        "ноты сбрасывают фазу LFO в значение контроллера \"Установ.фазу\".",
    .color = "#E47FFF",
    .inputs = 2,
    .outputs = 2,
    .flags = 0x410,
    .flags2 = 4,
    .data_size = sizeof(lfo_data),
    PSYNTH_CTLS(lfo_ctls),
};

int64_t psynth_lfo(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&lfo_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    lfo_data* d = m ? (lfo_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            d->phase = 0;
            d->rnd = d->rnd_prev = d->rnd_period = 0;
            // Module number, id, clock and a shared random value are mixed so that LFOs created
            // together do not run the same sequence.
            d->rnd_state =
                (uint32_t)(mn * 49157u + (uint32_t)stime_ns() + (uint32_t)srand_next() + m->id * 3079u);
            d->sine = (const uint16_t*)psynth_get_sine_table(2, 0, 9, 65535);
            d->stale = 1;
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            lfo_freq_limits(mn, d, net);
            if (net->base_version >= 0x1090300) lfo_reset_phase(d);
            return 1;
        case PSYNTH_CMD_CLEAN:
            d->phase = 0;
            if (net->base_version >= 0x1090300) lfo_reset_phase(d);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
            lfo_reset_phase(d);
            return 1;
        case PSYNTH_CMD_TEMPO:
            d->tick_len = e->tempo.param;
            d->speed = (uint8_t)e->tempo.speed;
            d->stale = 1;
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            switch (e->note.ctl) {
                // The step is worked out in the next render, from whatever the fields hold by
                // then. Controllers not listed here need no mark, as lfo_render reads them anew
                // for each block.
                case LFO_CTL_FREQ:
                case LFO_CTL_WAVE:
                case LFO_CTL_FSCALE:
                    d->stale = 1;
                    return 0;
                case LFO_CTL_PHASE:
                    lfo_set_phase(d, e->note.value);
                    return 0;
                case LFO_CTL_UNIT:
                    // Stored here already, because lfo_freq_limits picks the limit by d->unit.
                    d->unit = e->note.value < 6 ? e->note.value : 6;
                    lfo_freq_limits(mn, d, net);
                    d->stale = 1;
                    return 1;
                default:
                    return 0;
            }
        case PSYNTH_CMD_RENDER:
            return lfo_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
