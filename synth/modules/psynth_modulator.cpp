// The "Modulator" module type: combines its input links instead of summing
// them: the first is the carrier, the others modulate its amplitude (or are
// combined arithmetically) or drive a variable delay through which the
// carrier passes (phase modes).
#include <cstddef>
#include <cmath>

#include "base/smem.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Older projects: a 15-bit delay fraction in the phase modes.
#define MOD_VERSION_FINE_PHASE 0x02010100u
// Modules with this flag (controller senders) are not audio for the
// arithmetic types.
#define MOD_SKIP_FLAG 0x40000u

// Positions of the entries in mod_ctls; the order must match, since a set-control event is
// compared with MOD_CTL_MAX_DELAY by number.
enum { MOD_CTL_VOLUME, MOD_CTL_TYPE, MOD_CTL_CHANNELS, MOD_CTL_MAX_DELAY };
// These numbers are the values of the type control, so reordering them changes what a stored value
// selects. Zero must stay a type that does not use the rings, because the clean command tests for
// it.
enum {
    MT_MUL,
    MT_PHASE,
    MT_PHASE_ABS,
    MT_ADD,
    MT_SUB,
    MT_MIN,
    MT_MAX,
    MT_AND,
    MT_XOR,
    MT_MIN_ABS,
    MT_MAX_ABS
};

struct mod_data {
    int32_t volume;
    int32_t type;
    int32_t channels;
    int32_t max_delay;
    // Longest delay in frames that a full-depth modulator can reach.
    int32_t span;
    // Frames per ring: zero before the first allocation, then a power of two, so positions can be
    // wrapped with a mask.
    int32_t ring_len;
    float* ring[2];
    // Nonzero while both rings are known to hold only zeros, which spares a repeated memset.
    uint8_t clean;
    // Write position, not reduced to the ring length; the mask is applied at each access.
    int32_t wpos;
    // Frames rendered since the input last had sound; at ring_len or more the delay tail counts as
    // finished.
    int32_t silent;
    int32_t changed;
};

// Turns the max_delay choice into a span and grows the rings when needed. At 48000 Hz, choice 0
// gives 1920 frames, a ring of 2048 and a span of 1919. Rings never shrink here, so going back to
// a shorter delay keeps the larger memory and its contents.
static void mod_recompute(mod_data* d, psynth_net* net) {
    const int r = psynth_rate(net);
    int64_t dl;
    switch (psynth_fx_clamp(d->max_delay, 0, 9)) {
        case 0:
            dl = r / 25;
            break;
        case 1:
            dl = (int64_t)(r * 0.08);
            break;
        case 2:
            dl = (int64_t)(r * 0.2);
            break;
        case 3:
            dl = (int64_t)(r * 0.5);
            break;
        case 4:
            dl = r;
            break;
        case 5:
            dl = (int64_t)r * 2;
            break;
        case 6:
            dl = (int64_t)r * 4;
            break;
        case 7:
            dl = (int64_t)r * 8;
            break;
        case 8:
            dl = (int64_t)r * 16;
            break;
        default:
            dl = (int64_t)r * 32;
            break;
    }
    if (dl < 1) dl = 1;
    // The four extra frames leave room for the interpolation, which reads one frame beyond the
    // whole delay.
    int64_t need = 1;
    while (need < dl + 4) need <<= 1;
    if (need > d->ring_len) {
        float* a = (float*)smem_resize(d->ring[0], (size_t)need * sizeof(float));
        if (a) d->ring[0] = a;
        float* b = a ? (float*)smem_resize(d->ring[1], (size_t)need * sizeof(float)) : nullptr;
        if (b) d->ring[1] = b;
        if (a && b) {
            d->ring_len = (int32_t)need;
            memset(d->ring[0], 0, (size_t)need * sizeof(float));
            memset(d->ring[1], 0, (size_t)need * sizeof(float));
            d->clean = 1;
            d->wpos = 0;
            d->silent = d->ring_len;
        } else if (a) {
            // Out of memory: both rings stay at the old length.
            d->ring[0] = (float*)smem_resize(d->ring[0], (size_t)d->ring_len * sizeof(float));
        }
    }
    // The span never reaches past the ring (out of memory keeps it short).
    d->span = (int32_t)(dl - 1 < d->ring_len - 4 ? dl - 1 : d->ring_len - 4);
    // With no ring at all, ring_len - 4 is negative, so the span falls back to zero.
    if (d->span < 0) d->span = 0;
    d->changed = 0;
}

// Truncates a sample to 16 bits for the bitwise types, saturating at both ends: 1.0 becomes 32767.
// The negated comparison also catches NaN, which becomes -32768 and never reaches the integer
// cast.
static inline int16_t mod_i16(float x) {
    float v = x * 32768.0f;
    if (!(v > -32768.0f)) return -32768;
    if (v > 32767.0f) return 32767;
    return (int16_t)(int32_t)v;
}

// Renders one block straight from the linked modules' output buffers. Returns 0 when there is
// nothing to output, 2 when zero volume has scaled the block to zeros, and otherwise 1.
static int mod_render(uint32_t mn, mod_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    if (d->changed) mod_recompute(d, net);
    psynth_fx_set_channels(mn, d->channels ? 1 : 2, net);
    // Fetched again so that the counts and buffers used below reflect the channel change.
    m = psynth_get_module(mn, net);
    const int off = m->offset, n = m->frames, end = off + n;
    bool input = false;
    for (int c = 0; c < m->input_channels && c < 2; c++)
        if (m->in_silent_until[c] < end) input = true;
    const int type = psynth_fx_clamp(d->type, 0, 10);
    const bool phase = type == MT_PHASE || type == MT_PHASE_ABS;
    // Phase types must keep running after the input goes quiet, because delayed sound is still in
    // the ring. They also run at zero volume, so the ring keeps receiving the carrier; the
    // arithmetic types have no memory and can stop at once.
    if (phase) {
        if (input)
            d->silent = 0;
        else if (d->silent >= d->ring_len) {
            d->wpos += n;
            return 0;
        } else
            d->silent += n;
    } else if (!input || d->volume == 0) {
        return 0;
    }
    d->clean = 0;
    const int chans = m->output_channels < 2 ? m->output_channels : 2;
    float* out[2] = {m->out_bufs[0] ? m->out_bufs[0] + off : nullptr,
                     chans > 1 && m->out_bufs[1] ? m->out_bufs[1] + off : nullptr};
    // In the phase types the carrier is held only as pointers into its source's buffers, leaving
    // the output buffers free to accumulate the modulators.
    const float* carrier[2] = {nullptr, nullptr};
    int taken = 0;
    for (int li = 0; li < m->input_links_num; li++) {
        const int32_t src = m->input_links ? m->input_links[li] : -1;
        if (src < 0 || (uint32_t)src >= net->mods_num) continue;
        psynth_module* s = psynth_get_module((uint32_t)src, net);
        if (!s || s->output_channels < 1 || !s->out_bufs[0]) continue;
        if (!phase && (s->flags & MOD_SKIP_FLAG)) continue;
        const float* sp[2];
        for (int k = 0; k < 2; k++) {
            // A source with fewer channels repeats its last one, so a mono module feeds both
            // sides.
            int sc = k < s->output_channels ? k : s->output_channels - 1;
            if (sc > 1 || !s->out_bufs[sc]) sc = 0;
            sp[k] = s->out_bufs[sc] + off;
        }
        if (phase && taken == 0) {
            carrier[0] = sp[0];
            carrier[1] = sp[1];
            taken++;
            continue;
        }
        // The first signal to reach the output is copied, not combined, so old buffer contents do
        // not matter. For arithmetic types that is the carrier; for phase types it is the first
        // modulator, to which later ones are added.
        const bool first = phase ? taken == 1 : taken == 0;
        for (int k = 0; k < chans; k++) {
            float* o = out[k];
            const float* x = sp[k];
            if (!o) continue;
            if (first || phase) {
                if (first)
                    memcpy(o, x, (size_t)n * sizeof(float));
                else
                    for (int i = 0; i < n; i++) o[i] += x[i];
                continue;
            }
            // Links are folded in from left to right, so three inputs under MT_SUB give a - b - c.
            switch (type) {
                case MT_MUL:
                    for (int i = 0; i < n; i++) o[i] *= x[i];
                    break;
                case MT_ADD:
                    for (int i = 0; i < n; i++) o[i] += x[i];
                    break;
                case MT_SUB:
                    for (int i = 0; i < n; i++) o[i] -= x[i];
                    break;
                case MT_MIN:
                    for (int i = 0; i < n; i++)
                        if (x[i] < o[i]) o[i] = x[i];
                    break;
                case MT_MAX:
                    for (int i = 0; i < n; i++)
                        if (x[i] > o[i]) o[i] = x[i];
                    break;
                case MT_AND:
                    // Works on the 16-bit patterns: 0.75 and 0.5 are 24576 and 16384, so AND gives
                    // 0.5 and the XOR below gives 0.25.
                    for (int i = 0; i < n; i++) o[i] = (float)(mod_i16(o[i]) & mod_i16(x[i])) / 32768.0f;
                    break;
                case MT_XOR:
                    for (int i = 0; i < n; i++) o[i] = (float)(mod_i16(o[i]) ^ mod_i16(x[i])) / 32768.0f;
                    break;
                case MT_MIN_ABS:
                    // Magnitudes are compared but the signed sample is kept: -0.5 against 0.2
                    // yields 0.2.
                    for (int i = 0; i < n; i++)
                        if (std::fabs(o[i]) > std::fabs(x[i])) o[i] = x[i];
                    break;
                default:
                    for (int i = 0; i < n; i++)
                        if (std::fabs(x[i]) > std::fabs(o[i])) o[i] = x[i];
                    break;
            }
        }
        taken++;
    }
    if (taken == 0) return 0;
    if (phase) {
        // A carrier without modulators passes through undelayed.
        if (taken == 1) {
            for (int k = 0; k < chans; k++)
                if (out[k]) memcpy(out[k], carrier[k], (size_t)n * sizeof(float));
        } else if (d->ring[0] && d->ring[1] && d->ring_len > 0) {
            const uint32_t mask = (uint32_t)d->ring_len - 1;
            const bool fine = net->base_version >= MOD_VERSION_FINE_PHASE;
            const int64_t S = fine ? 16777216 : 32768;
            const int shift = fine ? 24 : 15;
            for (int k = 0; k < chans; k++) {
                float* o = out[k];
                float* R = d->ring[k];
                if (!o) continue;
                // Each channel starts from the same wpos, which advances only once both are done,
                // keeping the rings aligned.
                uint32_t p = (uint32_t)d->wpos;
                for (int i = 0; i < n; i++) {
                    // Stored before the read, so a delay of zero returns the current carrier
                    // sample.
                    R[p & mask] = carrier[k][i];
                    float mval = o[i];
                    float depth;
                    if (type == MT_PHASE) {
                        // Maps -1..1 to 0..1, so a silent modulator sits at half the span; in the
                        // absolute type silence means no delay.
                        depth = (mval + 1.0f) * 0.5f;
                        if (!(depth > 0)) depth = 0;
                        if (depth > 1) depth = 1;
                    } else {
                        depth = std::fabs(mval);
                        if (!(depth < 1)) depth = 1;
                    }
                    // Fixed-point delay, in 64 bits because the product exceeds 32. With a span of
                    // 1919, depth 0.5 and the 24-bit fraction, the delay is 959.5: D is 959 and f
                    // is 0.5, blending the samples 959 and 960 frames back.
                    const int64_t t = (int64_t)(depth * (float)S) * d->span;
                    const uint32_t D = (uint32_t)(t >> shift);
                    const float f = (float)(t & (S - 1)) / (float)S;
                    // The unsigned subtraction may wrap below zero; masking still finds the right
                    // slot because the ring length is a power of two. This overwrites the
                    // modulator value already read into mval.
                    o[i] = R[(p - D) & mask] * (1 - f) + R[(p - D - 1) & mask] * f;
                    p++;
                }
            }
            d->wpos += n;
        }
    }
    // 256 is unity gain, so the control's maximum of 512 doubles the signal.
    if (d->volume != 256) {
        const float v = (float)d->volume / 256.0f;
        for (int k = 0; k < chans; k++)
            if (out[k])
                for (int i = 0; i < n; i++) out[k][i] *= v;
    }
    return d->volume == 0 ? 2 : 1;
}

// The ranges mirror the code: type spans the eleven MT_ values and max_delay the ten cases in
// mod_recompute. Extending either means changing both places and the matching clamp.
static const psynth_ctl_decl mod_ctls[] = {
    {.name = 80, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(mod_data, volume)},
    {.name = 229,
     .label = 23,
     .min = 0,
     .max = 10,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(mod_data, type)},
    {.name = 98,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(mod_data, channels)},
    {.name = 478,
     .label = 54,
     .min = 0,
     .max = 9,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(mod_data, max_delay)},
};

static const psynth_module_type mod_type = {
    .name = "Modulator",
    .info = "Amplitude or Phase modulator.\nFirst input = Carrier. Other inputs = Modulators.",
    .info_ru =
        "Модуль амплитудной или фазовой модуляции.\nПервый подключенный на вход сигнал "
        "считается несущим (Carrier). Все последующие подключенные на вход - модулирующие "
        "(Modulator), которые влияют на громкость или частоту первого.",
    .color = "#FF7FD1",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_OWN_INPUTS,
    .data_size = sizeof(mod_data),
    PSYNTH_CTLS(mod_ctls),
};

// Type queries are answered before the module lookup, so they need no valid module number. Other
// commands return 0 when there is no module data.
int64_t psynth_modulator(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&mod_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    mod_data* d = m ? (mod_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            // Forces the first mod_recompute. Nothing else is set here, so the ring pointers and
            // ring_len must already be zero.
            d->changed = -1;
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            if (d->changed) mod_recompute(d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            // Marks the tail as finished, so phase rendering stays idle until input arrives.
            d->silent = d->ring_len;
            if (d->type != 0 && !d->clean && d->ring[0] && d->ring[1]) {
                memset(d->ring[0], 0, (size_t)d->ring_len * sizeof(float));
                memset(d->ring[1], 0, (size_t)d->ring_len * sizeof(float));
                d->clean = 1;
            }
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            // Only flagged here; the rings are resized at the next render or setup, which reads
            // the value from max_delay.
            if (e->note.ctl == MOD_CTL_MAX_DELAY) d->changed |= 1;
            return 0;
        case PSYNTH_CMD_RENDER:
            return mod_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            // The rings are the only memory allocated by this module's own code.
            for (int c = 0; c < 2; c++) d->ring[c] = (float*)smem_free(d->ring[c]);
            return 1;
        default:
            return 0;
    }
}
