// The "Echo" module type: a stereo feedback echo of up to four seconds
// with a shorter right channel and a one-pole filter in the loop.
#include <cstddef>
#include <cmath>

#include "base/smem.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// From this version the Delay range follows the unit.
#define ECHO_VERSION_RANGES 0x01090202u

// Control changes and tempo events mark bits in a pending mask, and echo_apply later turns them
// into a ring length and filter coefficients, at setup or at the start of a render. Each render
// reads the ring at the shared position, filters and scales that sample, writes the feedback back
// in its place and adds the new input at the same spot or, on the right channel, further ahead.
// INIT has to come first because it sets the length limit, and SETUP_DONE allocates the buffers
// before sound arrives. CLOSE frees them.
enum {
    ECHO_CTL_DRY,
    ECHO_CTL_WET,
    ECHO_CTL_FEEDBACK,
    ECHO_CTL_DELAY,
    ECHO_CTL_ROFF_ON,
    ECHO_CTL_UNIT,
    ECHO_CTL_ROFF,
    ECHO_CTL_FILTER,
    ECHO_CTL_FFREQ,
};

// The nine leading fields are filled through the offsets in echo_ctls. INIT does not touch buf,
// buf_size or fs, so the block has to arrive zero filled.
struct echo_data {
    int32_t dry;
    int32_t wet;
    int32_t feedback;
    int32_t delay;
    int32_t roff_on;
    int32_t unit;
    int32_t roff;
    int32_t filter;
    int32_t ffreq;
    int32_t max_len;
    // Allocated frames per channel. len is the part in use as the ring and must not exceed it.
    int32_t buf_size;
    int32_t len;
    float* buf[2];
    int32_t wpos;
    // Set while the buffers hold nothing but zeros, which lets CLEAN skip the memset.
    uint8_t clean;
    // Set until the first audible input. After that the echo keeps rendering through silent input
    // until CLEAN.
    uint8_t silent;
    int32_t tick_len;
    int32_t tpl;
    float fa, fb;
    float fs[2];
    // Pending work for echo_apply: bit 1 is the length and buffers, bit 2 the filter coefficients.
    uint32_t update;
};

// Projects older than the version constant keep the 0..256 range from the table. The comparison
// with the current maximum keeps the change counter still when nothing changes.
static void echo_adjust_range(uint32_t mn, echo_data* d, psynth_net* net) {
    if (net->base_version < ECHO_VERSION_RANGES) return;
    psynth_module* m = psynth_get_module(mn, net);
    int32_t max = d->unit == 1 ? 4000 : d->unit == 2 ? 8192 : 256;
    if (m && m->ctls_num > ECHO_CTL_DELAY && m->ctls[ECHO_CTL_DELAY].max != max) {
        psynth_change_ctl_limits(mn, ECHO_CTL_DELAY, -1, max, max, net);
        m->ctl_change_counter++;
    }
}

// Delay length in frames for the unit and tempo; 64-bit products.
static int64_t echo_length(const echo_data* d, int rate) {
    const int64_t R = rate, T = d->tick_len, D = d->delay;
    const int u = psynth_fx_clamp(d->unit, 0, 6);
    switch (u) {
        case 0:
            return R * D / 256;
        case 1:
            return R * D / 1000;
        case 2:
            // Delay is a frequency here: 2 at a rate of 48000 gives 24000 frames. Zero would
            // divide by zero, so it counts as one second.
            return D ? R / D : R;
        case 3:
            return T * D / 256;
        default:
            // Units 4, 5 and 6 divide a line of tpl ticks by 1, 2 and 3. With T = 245760, tpl = 6
            // and D = 1 the line is 5760 frames, so unit 5 gives 2880 and unit 6 gives 1920.
            return (T * d->tpl * D / 256) / (u - 3);
    }
}

static void echo_apply(echo_data* d, psynth_net* net) {
    const int rate = psynth_rate(net);
    if (d->update & 1) {
        int64_t len = echo_length(d, rate);
        // Very short settings round down to 0, but the render takes positions modulo the length,
        // so it must be at least 1.
        if (len < 1) len = 1;
        if (len > d->max_len) len = d->max_len;
        d->len = (int32_t)len;
        if (d->buf_size < d->len) {
            // The whole four seconds at once, so that a later change never
            // allocates on the render.
            int32_t size = d->buf_size;
            while (size < d->max_len) size += rate;
            for (int c = 0; c < 2; c++) {
                float* b = (float*)smem_resize_zero(d->buf[c], (size_t)size * sizeof(float));
                // Returning here leaves the update bits and buf_size as they were, so the next
                // apply tries the allocation again.
                if (!b) return;
                d->buf[c] = b;
            }
            d->buf_size = size;
        }
        // A shortened ring can leave the position past its end. The render subtracts the length
        // just once when it places q, which relies on wpos < len.
        if (d->wpos >= d->len) d->wpos = 0;
    }
    if (d->update & 2) {
        if (d->filter == 1 || d->filter == 2) {
            float ratio = (float)d->ffreq / (float)rate;
            // One-pole low-pass with unity gain at DC, since fa + fb = 1. For 2000 Hz at 48000 fb
            // is about 0.770 and fa about 0.230.
            d->fb = (float)std::exp(-2.0 * M_PI * (double)ratio);
            d->fa = 1.0f - d->fb;
        } else {
            d->fa = d->fb = 0.0f;
        }
    }
    d->update = 0;
}

static int echo_render(uint32_t mn, echo_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    const bool present = !psynth_fx_inputs_silent(m);
    if (present) d->silent = 0;
    // Nothing has sounded since the last CLEAN, so there is no echo to play. Pending updates
    // simply wait.
    if (!present && d->silent) return 0;
    if (d->update) echo_apply(d, net);
    if (!d->buf[0] || !d->buf[1] || d->len < 1) return 0;
    d->clean = 0;
    const int off = m->offset, n = m->frames;
    const int32_t L = d->len;
    // The right offset is a fraction of the ring: L = 48000 and roff = 16384 give 24000. The
    // modulo turns the full 32768 into 0, which keeps o below L.
    const int32_t o = d->roff_on ? (int32_t)((int64_t)L * d->roff / 32768) % L : 0;
    const float g = (float)d->wet / 256.0f, k = (float)d->feedback / 256.0f;
    const float a = d->fa, b = d->fb;
    const int filter = d->filter;
    const float dry = (float)d->dry / 256.0f;
    for (int c = 0; c < 2; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out) continue;
        out += off;
        if (in) in += off;
        float* B = d->buf[c];
        float s = d->fs[c];
        // Input written offs frames ahead of the read position is heard after offs frames, then
        // repeats every L. With offs 0 the first echo comes after the whole L.
        const int32_t offs = c ? o : 0;
        int32_t p = d->wpos;
        int32_t q = p + offs;
        if (q >= L) q -= L;
        for (int i = 0; i < n; i++) {
            float u = B[p];
            if (filter == 1) {
                s = u * a + s * b;
                u = s;
            } else if (filter == 2) {
                s = u * a + s * b;
                // High-pass is the sample minus its low-passed part.
                u = u - s;
            }
            float y = g * u;
            // This store must precede the input being added: with no offset q equals p, and
            // storing afterwards would wipe out the new input. At feedback 128 successive echoes
            // have 1, 0.5 and 0.25 of the wet level.
            B[p] = k * u;
            if (in && (filter || present)) B[q] += in[i];
            if (present && in) {
                if (d->dry == 256)
                    y += in[i];
                else if (d->dry > 0)
                    y += in[i] * dry;
            }
            out[i] = y;
            if (++p >= L) p = 0;
            if (++q >= L) q = 0;
        }
        // NaN or infinity from the input would come back every period.
        if (!std::isfinite(s)) s = 0.0f;
        psynth_clear_nonfinite_ring(B, L, d->wpos, n);
        // The offset input went into a second stretch of the ring, which needs its own check.
        if (offs) psynth_clear_nonfinite_ring(B, L, d->wpos + offs, n);
        d->fs[c] = s;
    }
    // Moved once after both channels, so that they start from the same position. The modulo copes
    // with blocks longer than the ring.
    d->wpos = (int32_t)(((int64_t)d->wpos + n) % L);
    return 1;
}

// The order must match the ECHO_CTL_ enum, which indexes m->ctls and is compared with event
// control numbers. The Delay maximum here is just the starting one.
static const psynth_ctl_decl echo_ctls[] = {
    {.name = 136, .min = 0, .max = 256, .def = 256, .field = offsetof(echo_data, dry)},
    {.name = 137, .min = 0, .max = 256, .def = 40, .field = offsetof(echo_data, wet)},
    {.name = 138, .min = 0, .max = 256, .def = 128, .group = 1, .field = offsetof(echo_data, feedback)},
    {.name = 141, .min = 0, .max = 256, .def = 256, .group = 1, .field = offsetof(echo_data, delay)},
    {.name = 146,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(echo_data, roff_on)},
    {.name = 144,
     .label = 10,
     .min = 0,
     .max = 6,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(echo_data, unit)},
    {.name = 146,
     .label = 74,
     .min = 0,
     .max = 32768,
     .def = 16384,
     .group = 1,
     .field = offsetof(echo_data, roff)},
    {.name = 111,
     .label = 11,
     .min = 0,
     .max = 2,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(echo_data, filter)},
    {.name = 112,
     .label = 61,
     .min = 0,
     .max = 22000,
     .def = 2000,
     .group = 1,
     .attr = 2,
     .field = offsetof(echo_data, ffreq)},
};

static const psynth_module_type echo_type = {
    .name = "Echo",
    .info = "Echo.\nMax delay length = 4 seconds.",
    .info_ru = "Стерео эхо.\nМаксимальная длина задержки = 4 секунды.",
    .color = "#FFA37F",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO,
    .data_size = sizeof(echo_data),
    PSYNTH_CTLS(echo_ctls),
};

// Type queries are answered before the module lookup, so they need no instance. Other commands
// return 0 if the module has no data.
int64_t psynth_echo(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&echo_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    echo_data* d = m ? (echo_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            const int rate = psynth_rate(net);
            d->max_len = 4 * rate;
            d->wpos = 0;
            d->clean = d->silent = 1;
            d->update = ~0u;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            // The range first: a loaded Delay of 4000 ms is valid only after it.
            d->unit = psynth_fx_clamp(d->unit, 0, 6);
            echo_adjust_range(mn, d, net);
            psynth_fx_clamp_ctls(m);
            // Allocates here so that the first audible render finds the buffers ready.
            echo_apply(d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            if (!d->clean) {
                for (int c = 0; c < 2; c++)
                    if (d->buf[c]) memset(d->buf[c], 0, (size_t)d->buf_size * sizeof(float));
                d->fs[0] = d->fs[1] = 0.0f;
                d->clean = 1;
            }
            d->wpos = 0;
            d->silent = 1;
            return 1;
        case PSYNTH_CMD_RENDER:
            return echo_render(mn, d, net);
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            switch (e->note.ctl) {
                case ECHO_CTL_FILTER:
                case ECHO_CTL_FFREQ:
                    d->update |= 2;
                    return 0;
                case ECHO_CTL_DELAY:
                    d->update |= 1;
                    return 0;
                case ECHO_CTL_UNIT:
                    // Stored here because echo_adjust_range reads d->unit straight away. The other
                    // controls return 0 without storing anything.
                    d->unit = e->note.value < 6 ? e->note.value : 6;
                    echo_adjust_range(mn, d, net);
                    d->update |= 1;
                    return 1;
                default:
                    return 0;
            }
        case PSYNTH_CMD_TEMPO:
            d->tick_len = e->tempo.param;
            d->tpl = e->tempo.speed & 0xff;
            // Units below 3 do not use the tempo. The values are kept anyway, for a later switch
            // of unit.
            if (d->unit >= 3) d->update |= 1;
            return 1;
        case PSYNTH_CMD_CLOSE:
            for (int c = 0; c < 2; c++) d->buf[c] = (float*)smem_free(d->buf[c]);
            return 1;
        default:
            return 0;
    }
}
