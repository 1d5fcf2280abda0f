// The "Vibrato" module type: reads its input from a 40 ms line at a
// position swept by a sine LFO, with linear interpolation.
#include <cstddef>
#include <cmath>

#include "base/smem.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// From this version the Freq range follows the unit.
#define VIB_VERSION_RANGES 0x01090202u
// From this version notes, set-up and clean set the LFO phase.
#define VIB_VERSION_PHASE 0x01090300u

// These positions must match the rows of vib_ctls: VIB_CTL_FREQ also indexes m->ctls, and incoming
// events are compared with VIB_CTL_PHASE and VIB_CTL_UNIT.
enum {
    VIB_CTL_VOLUME,
    VIB_CTL_AMP,
    VIB_CTL_FREQ,
    VIB_CTL_CHANNELS,
    VIB_CTL_PHASE,
    VIB_CTL_UNIT,
    VIB_CTL_EXP
};

struct vib_data {
    int32_t volume;
    int32_t amp;
    int32_t freq;
    int32_t channels;
    int32_t set_phase;
    int32_t unit;
    int32_t exp_amp;
    // Length of each ring in frames, a 25th of a second: 1764 at a rate of 44100.
    int32_t size;
    float* buf[2];
    int32_t wpos;
    // 1 while both rings hold only zeros, which lets PSYNTH_CMD_CLEAN skip the memset.
    uint8_t clean;
    // LFO position, where 2^26 is one full cycle. The 32-bit counter may wrap freely, because 2^32
    // is a whole number of cycles.
    uint32_t phase;
    // Frames of silent input seen in a row. Once it reaches size, the rings hold nothing audible
    // and rendering can stop.
    int32_t silence;
    int32_t tick_len;
    int32_t tpl;
};

// Sets the upper limit of the Freq controller for the chosen unit. It does nothing when the limit
// already fits, so ctl_change_counter moves only on a real change, and nothing for projects older
// than VIB_VERSION_RANGES.
static void vib_adjust_range(uint32_t mn, vib_data* d, psynth_net* net) {
    if (net->base_version < VIB_VERSION_RANGES) return;
    psynth_module* m = psynth_get_module(mn, net);
    int32_t max = d->unit == 1 ? 4000 : d->unit == 2 ? 16384 : 2048;
    if (m && m->ctls_num > VIB_CTL_FREQ && m->ctls[VIB_CTL_FREQ].max != max) {
        psynth_change_ctl_limits(mn, VIB_CTL_FREQ, -1, max, max, net);
        m->ctl_change_counter++;
    }
}

// Sends the module its own controller event, so the conversion to a phase is written only once, in
// the event handler. A set_phase of 128 becomes 16384 here and 2^25 there, which is half a cycle;
// 256 becomes 2^26, a full cycle and thus the same as 0.
static void vib_set_phase(uint32_t mn, vib_data* d, psynth_net* net) {
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_CTL;
    e.note.ctl = VIB_CTL_PHASE;
    e.note.value = (uint16_t)(d->set_phase * 128);
    psynth_vibrato((int32_t)mn, &e, net);
}

// Returns how far the phase moves per frame, with 2^26 as one cycle. A zero divisor gives 0, so
// the LFO stands still instead of dividing by zero, for example while the tick length is still
// zero.
static uint32_t vib_step(const vib_data* d, int rate) {
    const uint64_t f = (uint64_t)(d->freq > 0 ? d->freq : 0), R = (uint64_t)rate;
    const uint64_t T = (uint64_t)(d->tick_len > 0 ? d->tick_len : 0);
    const int u = psynth_fx_clamp(d->unit, 0, 6);
    uint64_t div;
    switch (u) {
        case 0:
            // Freq counts 64ths of a hertz: 256 at a rate of 44100 gives a step of 6087, about 4
            // cycles per second.
            return R ? (uint32_t)((f << 20) / R) : 0;
        case 1:
            // Freq is the length of a cycle in milliseconds.
            div = f * R;
            return div ? (uint32_t)((1000ull << 26) / div) : 0;
        case 2:
            // Freq is in whole hertz.
            return R ? (uint32_t)((f << 26) / R) : 0;
        case 3:
            // One cycle lasts f * tick_len / 256 frames, that is, f ticks.
            div = (uint32_t)(f * T);
            return div ? (uint32_t)((1ull << 34) / div) : 0;
        default:
            // The cycle lasts f times tpl ticks, divided by 1, 2 or 3 for units 4, 5 and 6.
            div = f * T * (uint64_t)(d->tpl > 0 ? d->tpl : 0) / (uint64_t)(u - 3);
            return div ? (uint32_t)((1ull << 34) / div) : 0;
    }
}

static int vib_render(uint32_t mn, vib_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    psynth_fx_set_channels(mn, d->channels ? 1 : 2, net);
    // Fetched again after the channel count is set, so that the buffers and counts read below are
    // the current ones.
    m = psynth_get_module(mn, net);
    const int off = m->offset, n = m->frames;
    const int rate = psynth_rate(net);
    const uint32_t c = vib_step(d, rate);
    const int32_t N = d->size;
    if (!psynth_fx_inputs_silent(m))
        d->silence = 0;
    else if (d->silence >= N) {
        // The LFO keeps running through silence, so its position does not depend on when the input
        // paused.
        d->phase += (uint32_t)n * c;
        return 0;
    } else
        d->silence += n;
    // Covers buffers that could not be allocated. Interpolation also needs at least two frames.
    if (!d->buf[0] || !d->buf[1] || N < 2) return 0;
    d->clean = 0;
    const int64_t A = d->amp;
    // With 1764 frames and an amp of 16, the linear form gives a depth of 110 frames and the
    // exponential one 6.
    int32_t depth = d->exp_amp ? (int32_t)(N * A * A / 65536) : (int32_t)(N * A / 256);
    // Small amps round down to 0 in the exponential form; a depth of 1 keeps some vibrato as long
    // as amp is not zero.
    if (d->exp_amp && A > 0 && depth < 1) depth = 1;
    // At full depth k is N - 1, so the farthest read is the oldest frame still in the ring and not
    // the one just written.
    const float k = (float)(depth > 1 ? depth - 1 : depth);
    const float vol = (float)d->volume / 256.0f;
    int32_t z = d->wpos;
    for (int ch = 0; ch < m->output_channels && ch < 2; ch++) {
        float* out = m->out_bufs[ch];
        const float* in = m->in_bufs[ch];
        if (!out) continue;
        out += off;
        if (in) in += off;
        float* B = d->buf[ch];
        // Each channel starts from the same write position and phase, so left and right are swept
        // together. The shared values are moved on only after the loop.
        z = d->wpos;
        uint32_t p = d->phase;
        for (int i = 0; i < n; i++) {
            // Written before the read below, because the sweep can come down to a delay of zero,
            // which reads this very frame.
            B[z] = in ? in[i] : 0.0f;
            float sn = std::sin(2.0f * (float)M_PI * (float)(p & ((1u << 26) - 1)) / 67108864.0f);
            // The sine is shifted to 0..1, so the delay runs from 0 to k frames and phase 0 stands
            // in the middle of the sweep.
            float q = (float)z - k * (sn + 1.0f) / 2.0f;
            if (q < 0) q += (float)N;
            // Adding N to a tiny negative value can round up to exactly N, so the upper bound is
            // checked after the wrap as well.
            if (q >= (float)N) q -= (float)N;
            int32_t ii = (int32_t)q;
            if (ii >= N) ii = N - 1;
            if (ii < 0) ii = 0;
            float a = q - (float)ii;
            // The neighbour of the last frame in the ring is frame 0.
            int32_t i2 = ii + 1 >= N ? 0 : ii + 1;
            out[i] = vol * (B[ii] * (1.0f - a) + B[i2] * a);
            if (++z >= N) z = 0;
            p += c;
        }
        // NaN or infinity from the input would come back a delay later.
        psynth_clear_nonfinite_ring(B, N, d->wpos, n);
    }
    d->wpos = z;
    d->phase += (uint32_t)n * c;
    return d->volume == 0 ? 2 : 1;
}

static const psynth_ctl_decl vib_ctls[] = {
    {.name = 80, .min = 0, .max = 256, .def = 256, .field = offsetof(vib_data, volume)},
    {.name = 170, .min = 0, .max = 256, .def = 16, .field = offsetof(vib_data, amp)},
    {.name = 102, .min = 1, .max = 2048, .def = 256, .field = offsetof(vib_data, freq)},
    {.name = 98,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(vib_data, channels)},
    {.name = 224, .min = 0, .max = 256, .def = 0, .field = offsetof(vib_data, set_phase)},
    {.name = 225,
     .label = 21,
     .min = 0,
     .max = 6,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(vib_data, unit)},
    {.name = 198,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(vib_data, exp_amp)},
};

static const psynth_module_type vib_type = {
    .name = "Vibrato",
    .info =
        "Vibrato is a musical effect consisting of a regular, pulsating change of pitch.\n"
        "The incoming notes (Note ON) reset the LFO phase to \"Set phase\" value.",
    .info_ru =
        "Vibrato - модуль периодического изменения высоты тона входящего сигнала.\n"
        "Входящие ноты сбрасывают фазу LFO в значение контроллера \"Установ.фазу\".",
    .color = "#7FFFC4",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO,
    .flags2 = 4,
    .data_size = sizeof(vib_data),
    PSYNTH_CTLS(vib_ctls),
};

int64_t psynth_vibrato(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&vib_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    vib_data* d = m ? (vib_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            const int rate = psynth_rate(net);
            // At least two frames, whatever the rate, because vib_render refuses a shorter ring.
            d->size = rate / 25 > 2 ? rate / 25 : 2;
            for (int c = 0; c < 2; c++)
                d->buf[c] = (float*)smem_resize_zero(nullptr, (size_t)d->size * sizeof(float));
            d->wpos = 0;
            d->clean = 1;
            d->phase = 0;
            // Starts as if the silence had already lasted a full ring, so nothing is rendered
            // until sound arrives.
            d->silence = d->size;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            // The order matters: the unit decides the limit of Freq, the clamp then applies that
            // limit, and the phase is taken from the clamped controllers.
            d->unit = psynth_fx_clamp(d->unit, 0, 6);
            vib_adjust_range(mn, d, net);
            psynth_fx_clamp_ctls(m);
            if (net->base_version >= VIB_VERSION_PHASE) vib_set_phase(mn, d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            if (!d->clean) {
                for (int c = 0; c < 2; c++)
                    if (d->buf[c]) memset(d->buf[c], 0, (size_t)d->size * sizeof(float));
                d->clean = 1;
            }
            d->wpos = 0;
            d->silence = d->size;
            if (net->base_version >= VIB_VERSION_PHASE) vib_set_phase(mn, d, net);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
            vib_set_phase(mn, d, net);
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            if (e->note.ctl == VIB_CTL_PHASE) {
                // Steps of 64 in the value become 512 positions per cycle: 16384 / 64 = 256, and
                // 256 * 131072 = 2^25.
                d->phase = (uint32_t)(e->note.value / 64) * 131072u;
                return 0;
            }
            if (e->note.ctl == VIB_CTL_UNIT) {
                // Stored before the range is adjusted, since vib_adjust_range reads d->unit.
                d->unit = e->note.value < 6 ? e->note.value : 6;
                vib_adjust_range(mn, d, net);
                return 1;
            }
            return 0;
        case PSYNTH_CMD_RENDER:
            return vib_render(mn, d, net);
        case PSYNTH_CMD_TEMPO:
            d->tick_len = e->tempo.param;
            // Only the low eight bits of the speed are used.
            d->tpl = e->tempo.speed & 0xff;
            return 1;
        case PSYNTH_CMD_CLOSE:
            for (int c = 0; c < 2; c++) d->buf[c] = (float*)smem_free(d->buf[c]);
            return 1;
        default:
            return 0;
    }
}
