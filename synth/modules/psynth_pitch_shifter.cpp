// The "Pitch shifter" module type: a two-tap delay-line shifter. The input
// runs through a circular buffer; the output reads it at a delay that drifts
// by the pitch ratio and jumps back by a grain, the two taps one half-grain
// apart crossfaded so the jump is not heard. Notes set the pitch; with the
// bypass option an unshifted setting fades over to the dry input.
#include <cstddef>
#include "base/smem.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// Shifts pitch by writing each channel into a ring and reading it back at another speed. The
// handler at the end takes the commands: INIT allocates the rings, SETUP_DONE derives the drift
// from the controls, and RENDER does the audio. Notes and control changes leave the drift alone
// and raise a flag, which the next block that is not stopped for silence acts on. The channels
// share one write position, one read offset and one fade gain. With feedback off, a long enough
// silent input stops the rendering.
enum { PS_CTL_VOLUME, PS_CTL_PITCH, PS_CTL_SCALE, PS_CTL_FEEDBACK, PS_CTL_GRAIN, PS_CTL_MODE, PS_CTL_BYPASS };

// Gains carry 15 bits more than the mix uses, so that a one-second fade still moves each frame:
// 2^30 / 44100 is 24347, while 32768 / 44100 would round to 0.
#define PS_FULL_GAIN (1 << 30)
// Once the silence count is this high, the reset at the stop has been done and later silent blocks
// return without repeating it.
#define PS_STOPPED 10000000
// Notes set the pitch through a division by the scale; far beyond any
// note the result is held here so that it stays an int.
#define PS_PITCH_LIMIT (1 << 24)

struct ps_data {
    int32_t volume;
    int32_t pitch;
    int32_t scale;
    int32_t feedback;
    int32_t grain;
    int32_t mode;
    int32_t bypass;
    const uint32_t* table;
    // A quarter of a second in frames, which is the longest grain: 11025 at 44100.
    int32_t qrate;
    int32_t min_half;
    // Must be a power of two: the render wraps positions with size - 1 as a mask, which also
    // brings negative ones back into the ring.
    int32_t size;
    float* buf[2];
    int32_t wpos;
    // Lets CLEAN skip its memset; a block that goes on to render drops it.
    uint8_t clean;
    // How far the read position has gained on the write position. It is stored unreduced, since
    // the loop wraps it into the current grain before use.
    int64_t roff;  // 15 fractional bits
    // Frames gained per output frame, in the same fixed point: 0 is unshifted, 32768 reads at
    // double speed, -16384 at half speed.
    int64_t drift;
    int32_t gain;
    int32_t gain_step;
    int32_t silence;
    uint8_t recompute;
};

// With scale 100 and pitch 610, semis is 1000 and p is 3840 - 64 = 3776. The product needs 64
// bits, as a note can leave pitch near 2^24 and 200 times that overflows an int32. The result is
// the frequency ratio less one: twice the reference gives 65536 - 32768 = 32768.
static int64_t ps_drift(const ps_data* d) {
    const int64_t semis = (int64_t)psynth_fx_clamp(d->scale, 0, 200) * ((int64_t)d->pitch - 600);
    const int64_t p = 3840 - semis * 64 / 1000;
    const int32_t tp = p < INT32_MIN / 2 ? INT32_MIN / 2 : (p > INT32_MAX / 2 ? INT32_MAX / 2 : (int32_t)p);
    const int64_t f = psynth_pitch_to_freq(tp, d->table);
    return f * 32768 / (int64_t)(d->table[0] >> 5) - 32768;
}

// Feedback keeps the effect in the path even without a shift, because the delayed taps are then
// still heard as echoes.
static int32_t ps_target(const ps_data* d) {
    if (d->bypass == 0) return PS_FULL_GAIN;
    return d->drift != 0 || d->feedback != 0 ? PS_FULL_GAIN : 0;
}

// Puts the gain straight at its end value, so that a module just set up or cleaned starts without
// a fade.
static void ps_setup(ps_data* d) {
    d->drift = ps_drift(d);
    d->recompute = 0;
    d->gain = d->bypass != 0 && d->drift == 0 && d->feedback == 0 ? 0 : PS_FULL_GAIN;
}

static int64_t ps_render(uint32_t mn, ps_data* d, psynth_net* net) {
    const int channels = d->mode == 1 || d->mode == 3 ? 1 : 2;
    psynth_fx_set_channels(mn, channels, net);
    psynth_module* m = psynth_get_module(mn, net);
    if (!m || !d->buf[0] || !d->buf[1]) return 0;
    const int o = m->offset, n = m->frames;
    if (psynth_fx_inputs_silent(m)) {
        // Only silence without feedback is counted, since feedback keeps old sound going round the
        // ring after the input has ended.
        if (d->feedback == 0) {
            d->silence += n;
            if (d->silence >= d->size) {
                if (d->silence < PS_STOPPED) {
                    d->roff = 0;
                    d->clean = 1;
                    d->gain = ps_target(d);
                    d->silence = PS_STOPPED;
                }
                return 0;
            }
        }
    } else {
        d->silence = 0;
    }
    d->clean = 0;
    if (d->recompute) {
        d->drift = ps_drift(d);
        d->recompute = 0;
    }
    // At 44100 a grain of 64 gives 64 * 11025 / 256 = 2756, so h is 1378 frames. The farther tap
    // reaches 2h frames back, well inside the 32768-frame ring of that rate.
    const int32_t by_grain = (int32_t)((int64_t)psynth_fx_clamp(d->grain, 0, 256) * d->qrate / 256);
    int32_t h = (d->min_half > by_grain ? d->min_half : by_grain) / 2;
    // At low net rates both terms can be 0: one frame keeps the taps apart
    // and the crossfade's division defined.
    if (h < 1) h = 1;
    const int64_t G = (int64_t)h * 32768;
    const int32_t target = ps_target(d);
    // gain_step crosses the full range in about a second; bypass 2 does it in a quarter of that.
    const int32_t step = d->bypass == 2 ? d->gain_step * 4 : d->gain_step;
    const int32_t mask = d->size - 1;
    const bool hq = d->mode == 0 || d->mode == 1;
    const float fb = (float)psynth_fx_clamp(d->feedback, 0, 256) / 256.0f;
    const float vol = (float)d->volume / 256.0f;

    // Every channel starts from the stored state and the ends are written back after the loop;
    // storing them inside it would advance the second channel twice.
    int32_t w_end = d->wpos, g_end = d->gain;
    int64_t r_end = d->roff;
    for (int ch = 0; ch < channels && ch < m->output_channels; ch++) {
        float* buf = d->buf[ch];
        const float* in = m->in_bufs[ch] ? m->in_bufs[ch] + o : nullptr;
        float* out = m->out_bufs[ch] ? m->out_bufs[ch] + o : nullptr;
        if (!out) continue;
        int32_t w = d->wpos;
        int64_t R = d->roff;
        for (int k = 0; k < n; k++) {
            // The input must go in before the taps are read: with whole at h - 1, tap a is one
            // frame back and its interpolation reads buf[w].
            buf[w] = in ? in[k] : 0.0f;
            // The grain may have shrunk since the last block, and the drift can be negative or
            // exceed a grain, so the remainder is taken and then lifted into 0..G - 1.
            R %= G;
            if (R < 0) R += G;
            const int32_t whole = (int32_t)(R >> 15);
            // Tap a moves from h frames back to 1 as whole grows, with b always h behind it. The
            // weight x shifts towards b on the way, so when whole wraps to 0, a takes over at full
            // weight about where b was reading.
            const int32_t a = (w + whole - h) & mask;
            const int32_t b = (a - h) & mask;
            const float x = (float)(((int64_t)whole * 32768) / h);
            float v;
            if (hq) {
                const float phi = (float)(R & 32767);
                const float ta = (buf[a] * (32768.0f - phi) + buf[(a + 1) & mask] * phi) / 32768.0f;
                const float tb = (buf[b] * (32768.0f - phi) + buf[(b + 1) & mask] * phi) / 32768.0f;
                v = (ta * (32768.0f - x) + tb * x) / 32768.0f;
            } else {
                v = (buf[a] * (32768.0f - x) + buf[b] * x) / 32768.0f;
            }
            out[k] = v;
            // Added after the read and to the ring only, so feedback is first heard when a tap
            // comes round to this frame.
            if (fb != 0.0f) buf[w] += v * fb;
            R += d->drift;
            w = (w + 1) & mask;
        }
        // NaN or infinity from the input would come back with the taps.
        psynth_clear_nonfinite_ring(buf, d->size, d->wpos, n);
        // Scales the shifted sound alone; the dry input blended in below keeps its level.
        if (d->volume != 256)
            for (int k = 0; k < n; k++) out[k] *= vol;
        int32_t g = d->gain;
        // The last step is cut short to land exactly on target, so the next block can take one of
        // the plain paths. Shifting by 15 gives a wet weight of 0..32768.
        if (g != target) {
            for (int k = 0; k < n; k++) {
                const float wet = (float)(g >> 15);
                out[k] = out[k] * wet / 32768.0f + (in ? in[k] : 0.0f) * (32768.0f - wet) / 32768.0f;
                if (g < target)
                    g = target - g > step ? g + step : target;
                else if (g > target)
                    g = g - target > step ? g - step : target;
            }
        } else if (g == 0) {
            for (int k = 0; k < n; k++) out[k] = in ? in[k] : 0.0f;
        } else if (g != PS_FULL_GAIN) {
            const float wet = (float)(g >> 15);
            for (int k = 0; k < n; k++)
                out[k] = out[k] * wet / 32768.0f + (in ? in[k] : 0.0f) * (32768.0f - wet) / 32768.0f;
        }
        w_end = w;
        r_end = R;
        g_end = g;
    }
    d->wpos = w_end;
    d->roff = r_end;
    d->gain = g_end;
    return d->volume == 0 ? PSYNTH_RENDER_SILENT : PSYNTH_RENDER_SIGNAL;
}

// The entries stand in the order of the PS_CTL_ values, which the handler compares with note.ctl;
// keep the two in step.
static const psynth_ctl_decl ps_ctls[] = {
    {.name = 80, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(ps_data, volume)},
    {.name = 273,
     .label = 70,
     .min = 0,
     .max = 1200,
     .def = 600,
     .normal = 600,
     .show_offset = -600,
     .field = offsetof(ps_data, pitch)},
    {.name = 274,
     .label_str = "%",
     .min = 0,
     .max = 200,
     .def = 100,
     .normal = 100,
     .field = offsetof(ps_data, scale)},
    {.name = 138, .min = 0, .max = 256, .def = 0, .normal = 0, .field = offsetof(ps_data, feedback)},
    {.name = 277, .min = 0, .max = 256, .def = 64, .field = offsetof(ps_data, grain)},
    {.name = 91,
     .label_str = "HQ;HQmono;LQ;LQmono",
     .min = 0,
     .max = 3,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(ps_data, mode)},
    {.name = 278,
     .label = 50,
     .min = 0,
     .max = 2,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .normal = 0,
     .group = 1,
     .field = offsetof(ps_data, bypass)},
};

static const psynth_module_type ps_type = {
    .name = "Pitch shifter",
    .info =
        "Pitch shifter is a module for changing the pitch of any sound in real time.\n"
        "Semitone = 10. Octave = 120.",
    .info_ru =
        "Pitch shifter - модуль для изменения тональности любого звука в реальном времени.\n"
        "Полутон = 10. Октава = 120.",
    .color = "#FFD800",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .flags2 = 4,
    .data_size = sizeof(ps_data),
    PSYNTH_CTLS(ps_ctls),
};

// Type queries are answered before the module lookup, so they work without a valid module number.
int64_t psynth_pitch_shifter(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&ps_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    ps_data* d = m ? (ps_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            d->table = psynth_linear_freq_table;
            const int32_t rate = net->sampling_freq > 0 ? net->sampling_freq : 1;
            d->qrate = rate / 4;
            d->min_half = rate / 5512;
            int32_t size = 4;
            while (size < 2 * d->qrate && size < (1 << 28)) size <<= 1;
            d->size = size;
            for (float*& b : d->buf) b = (float*)smem_resize_zero(nullptr, sizeof(float) * (size_t)size);
            d->wpos = 0;
            d->clean = 1;
            d->roff = 0;
            d->drift = 0;
            d->gain_step = PS_FULL_GAIN / rate;
            d->silence = size;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            ps_setup(d);
            return 1;
        case PSYNTH_CMD_CLEAN:
            ps_setup(d);
            d->wpos = 0;
            d->roff = 0;
            if (!d->clean) {
                for (float* b : d->buf)
                    if (b) memset(b, 0, sizeof(float) * (size_t)d->size);
                d->clean = 1;
            }
            // Already past the limit, so with feedback off the next silent block returns at once.
            d->silence = d->size + 1;
            return 1;
        case PSYNTH_CMD_RENDER:
            return ps_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
        case PSYNTH_CMD_SET_PITCH: {
            // Dividing by the scale cancels the multiplication in ps_drift, so a note gives nearly
            // the same shift at any scale in range above 0. A note pitch of 15104 at scale 100
            // gives 256 * 1000 / 100 / 256 + 600 = 610. The floor of 1 avoids a division by zero.
            const int64_t scale = d->scale > 1 ? d->scale : 1;
            int64_t p = (15360 - (int64_t)e->note.pitch) * 1000 / scale / 256 + 600;
            if (p > PS_PITCH_LIMIT) p = PS_PITCH_LIMIT;
            if (p < -PS_PITCH_LIMIT) p = -PS_PITCH_LIMIT;
            if (p != d->pitch) {
                d->pitch = (int32_t)p;
                d->recompute = 1;
            }
            return 1;
        }
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            // The drift is derived later, in the render, from the pitch and scale that the data
            // then holds.
            if (e->note.ctl == PS_CTL_PITCH || e->note.ctl == PS_CTL_SCALE) d->recompute = 1;
            return 0;
        case PSYNTH_CMD_CLOSE:
            for (float*& b : d->buf) b = (float*)smem_free(b);
            return 1;
        default:
            return 0;
    }
}
