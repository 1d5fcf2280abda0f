// The "Compressor" module type: a stereo compressor with a side-chain
// input, peak and RMS detectors with one millisecond of look-ahead and a
// per-sample peak mode, under the gain law of the project's version.
#include <cstddef>
#include <cmath>

#include "base/smem.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Projects above this version use the gain-smoothing law; older ones
// smooth the level.
#define CMP_VERSION_NEW_LAW 0x01070302u
// Length of each delay ring in frames. Positions wrap with a mask of CMP_RING - 1, so this must
// stay a power of two.
#define CMP_RING 512

// Same order as the entries of cmp_ctls and the leading fields of cmp_data.
enum {
    CMP_CTL_VOLUME,
    CMP_CTL_THRESHOLD,
    CMP_CTL_SLOPE,
    CMP_CTL_ATTACK,
    CMP_CTL_RELEASE,
    CMP_CTL_MODE,
    CMP_CTL_SIDECHAIN
};

struct cmp_data {
    int32_t volume;
    int32_t threshold;
    int32_t slope;
    int32_t attack;
    int32_t release;
    int32_t mode;
    int32_t sidechain;
    uint32_t new_law;
    // step_pos and step_len count in 1/256 of a frame, so a one-millisecond step can hold a
    // fraction: at 44100 Hz step_len is 11289, about 44.1 frames.
    int32_t step_pos;
    int32_t step_len;
    float step_peak;
    float step_sum;
    int32_t step_count;
    // Holds a smoothed gain under the new law and in mode 2, but a smoothed level under the older
    // law in modes 0 and 1.
    float env;
    float gain;
    float gain_inc;
    float* ring[2];
    int32_t wpos;
    uint8_t idle;
    uint8_t changed;
    float thr;
    uint8_t zero_thr;
    float slope_f;
    float att_c;
    float rel_c;
};

static void cmp_reset(cmp_data* d) {
    d->step_pos = 0;
    for (int c = 0; c < 2; c++)
        if (d->ring[c]) memset(d->ring[c], 0, CMP_RING * sizeof(float));
    d->wpos = 0;
    d->step_peak = d->step_sum = 0;
    d->step_count = 0;
    // The rest value depends on what env holds: gain 1 (no reduction) or level 0. new_law must
    // therefore be set before a reset.
    d->env = d->new_law ? 1.0f : 0.0f;
    // With gain and increment at 0, modes 0 and 1 put out silence for the first step and then ramp
    // up from zero.
    d->gain = d->gain_inc = 0;
    d->idle = 1;
}

static void cmp_params(cmp_data* d, int rate) {
    d->thr = (float)d->threshold * 0.00390625f;
    d->zero_thr = 0;
    // Updates of env per second: one per sample in mode 2, one per millisecond step otherwise. A
    // change of mode therefore needs new coefficients.
    const float base = d->mode >= 2 ? (float)rate : 1000.0f;
    // A zero threshold is replaced by half a controller step (1/512), and zero_thr makes
    // cmp_target mute whatever lies above it. This also avoids 0/0 when the slope is 0 too.
    if (d->new_law && d->thr == 0.0f) {
        d->thr = 0.001953125f;
        d->zero_thr = 1;
    }
    d->slope_f = (float)d->slope / 100.0f;
    // Time in milliseconds to a one-pole coefficient. In step modes an attack of 1 gives exp(-1),
    // about 0.368, and a release of 300 gives about 0.9967. A time of 0 gives 0, an immediate
    // jump.
    d->att_c = d->attack > 0 ? std::exp(-1.0f / (base * (float)d->attack / 1000.0f)) : 0.0f;
    d->rel_c = d->release > 0 ? std::exp(-1.0f / (base * (float)d->release / 1000.0f)) : 0.0f;
}

// Gain that brings a level above the threshold down by the slope. With thr 0.5 and level 1, slope
// 1 gives 0.5 / (0.5 + 0.5) = 0.5, which holds the output at the threshold; slope 0 gives 1, and
// slope 2 gives 1/3.
static float cmp_target(const cmp_data* d, float level) {
    if (level <= d->thr) return 1.0f;
    if (d->zero_thr) return 0.0f;
    return d->thr / (d->thr + d->slope_f * (level - d->thr));
}

static float cmp_smooth(float env, float coef, float target) {
    return (float)((double)(env * coef) + (double)((1 - coef) * target));
}

// The output module of input link k (from 1), or null.
static psynth_module* cmp_link(psynth_module* m, int k, psynth_net* net) {
    // Link numbers start at 1, so a sidechain value of 0 ends here and means no side-chain.
    if (k < 1 || k > m->input_links_num || !m->input_links) return nullptr;
    int32_t src = m->input_links[k - 1];
    if (src < 0 || (uint32_t)src >= net->mods_num) return nullptr;
    psynth_module* s = psynth_get_module((uint32_t)src, net);
    if (!s || s->output_channels < 1 || !s->out_bufs[0]) return nullptr;
    return s;
}

// NaN or infinity from an input (or the side-chain) would stay in the level
// follower for good and in the delay ring for a moment: both are cleared.
static void cmp_guard(cmp_data* d, float* const* out, int n, int32_t w0, bool ring) {
    const float st[5] = {d->env, d->gain, d->gain_inc, d->step_peak, d->step_sum};
    // The output is scanned only when the state has gone bad, which keeps the usual block cheap.
    if (psynth_nonfinite(st, 5)) {
        d->env = d->new_law ? 1.0f : 0.0f;
        d->gain = d->gain_inc = 0;
        d->step_peak = d->step_sum = 0;
        for (int c = 0; c < 2; c++) psynth_clear_nonfinite(out[c], n);
    }
    if (ring)
        for (int c = 0; c < 2; c++) psynth_clear_nonfinite_ring(d->ring[c], CMP_RING, w0, n);
}

static int cmp_render(uint32_t mn, cmp_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    const int off = m->offset, n = m->frames, end = off + n;
    // Only cmp_reset sets idle again. Once sound has arrived, blocks keep being rendered through
    // silence, so the delayed audio comes out and the release can finish.
    if (m->in_silent_until[0] < end || m->in_silent_until[1] < end)
        d->idle = 0;
    else if (d->idle)
        return 0;
    if (!d->ring[0] || !d->ring[1] || !m->in_bufs[0] || !m->in_bufs[1] || !m->out_bufs[0] || !m->out_bufs[1])
        return 0;
    const int rate = psynth_rate(net);
    // Controller events only set this flag; several changes before a block cost one recalculation.
    if (d->changed) {
        cmp_params(d, rate);
        d->changed = 0;
    }
    // Own input mixing, the side-chain link left out.
    float* in[2] = {m->in_bufs[0] + off, m->in_bufs[1] + off};
    bool have_input = false;
    for (int k = 1; k <= m->input_links_num; k++) {
        // The side-chain steers the gain but must not be heard, so its link stays out of the mix.
        if (k == d->sidechain) continue;
        psynth_module* s = cmp_link(m, k, net);
        if (!s) continue;
        for (int c = 0; c < 2; c++) {
            // A source with one channel feeds both sides.
            const int sc = s->output_channels > 1 && s->out_bufs[1] ? c : 0;
            const bool clean = s->out_silent_until[sc] >= end;
            const float* src = s->out_bufs[sc] + off;
            // The first usable link overwrites what the buffer held before, and later links add to
            // it. A silent source is never read: it zeroes the buffer or is skipped.
            if (!have_input) {
                if (clean)
                    memset(in[c], 0, (size_t)n * sizeof(float));
                else
                    memcpy(in[c], src, (size_t)n * sizeof(float));
            } else if (!clean) {
                for (int i = 0; i < n; i++) in[c][i] += src[i];
            }
        }
        have_input = true;
    }
    // Without a usable side-chain the detector listens to the mixed input itself.
    const float* det[2] = {in[0], in[1]};
    bool side = false;
    if (psynth_module* s = cmp_link(m, d->sidechain, net)) {
        side = true;
        det[0] = s->out_bufs[0] + off;
        det[1] = (s->output_channels > 1 && s->out_bufs[1] ? s->out_bufs[1] : s->out_bufs[0]) + off;
    }
    float* out[2] = {m->out_bufs[0] + off, m->out_bufs[1] + off};
    const int mode = psynth_fx_clamp(d->mode, 0, 2);
    if (mode == 2) {
        // No link wrote to the input buffers, so their old contents must be cleared before they
        // are read below.
        if (!have_input) {
            memset(in[0], 0, (size_t)n * sizeof(float));
            memset(in[1], 0, (size_t)n * sizeof(float));
        }
        for (int i = 0; i < n; i++) {
            // The louder channel sets one gain for both, which keeps the stereo balance.
            const float level = std::max(std::fabs(det[0][i]), std::fabs(det[1][i]));
            const float t = cmp_target(d, level);
            // env is a gain here: a rising target means recovery and takes the release time, a
            // falling one takes the attack time.
            const float coef = t > d->env ? d->rel_c : d->att_c;
            d->env = cmp_smooth(d->env, coef, t);
            out[0][i] = in[0][i] * d->env;
            out[1][i] = in[1][i] * d->env;
        }
        if (d->volume != 256) {
            const float v = (float)d->volume / 256.0f;
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < n; i++) out[c][i] *= v;
        }
        cmp_guard(d, out, n, 0, false);
        return d->volume == 0 ? 2 : 1;
    }
    if (n == 0) return 1;
    const int32_t ring_start = d->wpos;
    const bool rms = mode == 1;
    // Look-ahead in frames, 44 at 44100 Hz, capped so that it fits the ring.
    const int32_t lag = rate / 1000 < CMP_RING ? rate / 1000 : CMP_RING - 1;
    const int32_t steps = d->step_len / 256 > 0 ? d->step_len / 256 : 1;
    int done = 0;
    while (done < n) {
        int32_t left = d->step_len - d->step_pos;
        // Rounds up to whole frames. With step_len 11289 the first step takes 45 frames (11520
        // units) and carries 231 over; the next has 11058 left and takes 44. The average stays at
        // 44.1.
        int len = (int)((left + 255) / 256);
        if (len > n - done) len = n - done;
        if (len < 1) len = 1;
        const int32_t w0 = d->wpos;
        auto analyse = [&](float x) {
            if (rms)
                d->step_sum += x * x;
            else
                d->step_peak = std::max(d->step_peak, std::fabs(x));
        };
        int32_t w = w0;
        // The ring must still advance with zeros so that older audio plays out, and a side-chain
        // is still measured. Without one these frames count as zero level.
        if (!have_input) {
            for (int i = 0; i < len; i++) {
                d->ring[0][w] = d->ring[1][w] = 0;
                w = (w + 1) & (CMP_RING - 1);
            }
            if (side)
                for (int i = 0; i < len; i++) analyse(det[0][done + i]), analyse(det[1][done + i]);
        } else if (side) {
            for (int i = 0; i < len; i++) analyse(det[0][done + i]), analyse(det[1][done + i]);
            for (int i = 0; i < len; i++) {
                d->ring[0][w] = in[0][done + i];
                d->ring[1][w] = in[1][done + i];
                w = (w + 1) & (CMP_RING - 1);
            }
        } else {
            for (int i = 0; i < len; i++) {
                analyse(in[0][done + i]);
                analyse(in[1][done + i]);
                d->ring[0][w] = in[0][done + i];
                d->ring[1][w] = in[1][done + i];
                w = (w + 1) & (CMP_RING - 1);
            }
        }
        d->wpos = w;
        float g = d->gain;
        for (int c = 0; c < 2; c++) {
            // Reading starts lag frames behind this chunk's first write, and the mask wraps
            // negative positions: (0 - 44) & 511 is 468. A 45-frame chunk with a lag of 44 ends on
            // a frame it has just written, so the ring must be filled before this loop.
            int32_t r = (w0 - lag) & (CMP_RING - 1);
            // Both channels run the same ramp, so each starts from the stored gain, which is
            // updated only after the loop.
            g = d->gain;
            for (int i = 0; i < len; i++) {
                out[c][done + i] = g * d->ring[c][r];
                r = (r + 1) & (CMP_RING - 1);
                g += d->gain_inc;
            }
        }
        d->gain = g;
        d->step_pos += len * 256;
        d->step_count += len * 2;
        if (d->step_pos >= d->step_len) {
            // Both channels go into one sum, hence step_count grows by two per frame.
            float level = rms ? (d->step_count > 0 ? std::sqrt(d->step_sum / (float)d->step_count) : 0.0f)
                              : d->step_peak;
            d->step_peak = d->step_sum = 0;
            float fin;
            if (d->new_law) {
                const float t = cmp_target(d, level);
                const float coef = t > d->env ? d->rel_c : d->att_c;
                d->env = cmp_smooth(d->env, coef, t);
                fin = d->env;
            } else {
                // The comparison is the reverse of the new law's: env is a level here, so rising
                // means attack.
                const float coef = level > d->env ? d->att_c : d->rel_c;
                d->env = cmp_smooth(d->env, coef, level);
                // The gain falls in a straight line with the level: with thr 0.5 and slope 1, an
                // env of 1 gives 0.5 and an env of 2 gives -0.5, which is raised to 0 below to
                // avoid inverting the signal.
                fin = d->env <= d->thr ? 1.0f : 1.0f - d->slope_f * (d->env - d->thr);
            }
            // Volume is part of the ramp's goal, so a change of volume glides over a step as well.
            if (d->volume != 256) fin = fin * (float)d->volume * 0.00390625f;
            if (fin < 0) fin = 0;
            // The new gain is reached during the next step, while the delay plays the audio it was
            // measured from. From 1 to 0.5 over 44 frames is about -0.01136 per frame.
            d->gain_inc = (fin - d->gain) / (float)steps;
            // A negligible ramp is dropped and the gain set exactly, so it comes to rest on its
            // goal.
            if (std::fabs(d->gain_inc) <= 9.536743e-7f) {
                d->gain_inc = 0;
                d->gain = fin;
            }
            d->step_count = 0;
            // Subtracting instead of zeroing keeps the fraction of a frame for the next step.
            d->step_pos -= d->step_len;
        }
        done += len;
    }
    // wpos has moved on by now, so the saved ring_start marks where this block's writes began.
    cmp_guard(d, out, n, ring_start, true);
    return 1;
}

static const psynth_ctl_decl cmp_ctls[] = {
    {.name = 80, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(cmp_data, volume)},
    {.name = 174,
     .min = 0,
     .max = 512,
     .def = 256,
     .normal = 256,
     .group = 1,
     .field = offsetof(cmp_data, threshold)},
    {.name = 175,
     .label_str = "%",
     .min = 0,
     .max = 200,
     .def = 100,
     .normal = 100,
     .group = 1,
     .field = offsetof(cmp_data, slope)},
    {.name = 87,
     .label = 63,
     .min = 0,
     .max = 500,
     .def = 1,
     .group = 1,
     .field = offsetof(cmp_data, attack)},
    {.name = 89,
     .label = 63,
     .min = 1,
     .max = 1000,
     .def = 300,
     .group = 1,
     .field = offsetof(cmp_data, release)},
    {.name = 91,
     .label = 38,
     .min = 0,
     .max = 2,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(cmp_data, mode)},
    {.name = 172,
     .min = 0,
     .max = 32,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(cmp_data, sidechain)},
};

static const psynth_module_type cmp_type = {
    .name = "Compressor",
    .info =
        "Dynamic range compressor with side-chain.\nThreshold 256 = 0 dB.\n"
        "\xD0\xA1ompression algorithm is slightly different since Corvid 1.7.3.3.",
    .info_ru =
        "Компрессор аудиосигнала с боковой цепью (сайдчейн).\nThreshold 256 = 0 dB.\n"
        "Алгоритм компрессора немного отличается, если базовая версия Corvid больше 1.7.3.3.",
    .color = "#FF3000",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_OWN_INPUTS,
    .data_size = sizeof(cmp_data),
    PSYNTH_CTLS(cmp_ctls),
};

int64_t psynth_compressor(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&cmp_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    cmp_data* d = m ? (cmp_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            m = psynth_get_module(mn, net);
            d = (cmp_data*)m->data;
            const int rate = psynth_rate(net);
            // The law is chosen once here; a later change of base_version has no effect on this
            // module.
            d->new_law = net->base_version > CMP_VERSION_NEW_LAW;
            d->step_len = (int32_t)((int64_t)rate * 256 / 1000);
            // At least one whole frame per step, for rates below 1000 Hz.
            if (d->step_len < 256) d->step_len = 256;
            for (int c = 0; c < 2; c++)
                d->ring[c] = (float*)smem_resize_zero(nullptr, CMP_RING * sizeof(float));
            // Comes after new_law and the rings are set, as the reset uses both.
            cmp_reset(d);
            d->changed = 1;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            return 0;
        case PSYNTH_CMD_CLEAN:
            cmp_reset(d);
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            d->changed = 1;
            return 0;
        case PSYNTH_CMD_RENDER:
            return cmp_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            // The module owns both rings. They are allocated at INIT and released here.
            for (int c = 0; c < 2; c++) d->ring[c] = (float*)smem_free(d->ring[c]);
            return 1;
        default:
            return 0;
    }
}
