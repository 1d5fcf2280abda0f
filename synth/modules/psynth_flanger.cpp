// The "Flanger" module type: a short interpolated delay (up to 1/64 s)
// swept by an LFO, with feedback and a slew-limited delay change.
#include <cstddef>
#include "base/smem.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// From this version notes, set-up and clean set the LFO phase.
#define FL_VERSION_PHASE 0x01090300u

// The numbers match the row order of fl_ctls: the ninth row there is set_phase, and
// FL_CTL_SET_PHASE is 8. The handler compares incoming controller numbers with them, so a new row
// needs its entry at the same place here.
enum {
    FL_CTL_DRY,
    FL_CTL_WET,
    FL_CTL_FEEDBACK,
    FL_CTL_DELAY,
    FL_CTL_RESPONSE,
    FL_CTL_LFO_FREQ,
    FL_CTL_LFO_AMP,
    FL_CTL_LFO_WAVE,
    FL_CTL_SET_PHASE,
    FL_CTL_UNIT
};

struct fl_data {
    int32_t dry;
    int32_t wet;
    int32_t feedback;
    int32_t delay;
    int32_t response;
    int32_t lfo_freq;
    int32_t lfo_amp;
    int32_t lfo_wave;
    int32_t set_phase;
    int32_t unit;
    int32_t size;
    float* buf[2];
    // Next ring slot to write, 0 to size - 1, shared by both channels.
    int32_t wpos;
    // Set while the ring holds zeros, so a repeated CLEAN can skip the memset; the render drops it
    // before writing.
    uint8_t clean;
    // Time since the last LFO tick, 256 per frame, the scale of the period P.
    int32_t acc;
    // Current delay in controller units shifted left by 19. The top value, 1000 << 19 = 524288000,
    // still fits 32 bits.
    int32_t smooth;
    int32_t phase;
    const uint8_t* hsin;
    uint8_t silent;
    int32_t tick_len;
    int32_t tpl;
};

// Sends the stored phase setting through the module's own handler, so notes, set-up and CLEAN use
// the same conversion as a controller change. The factor 128 turns 0..256 into the event range
// 0..32768.
static void fl_set_phase(uint32_t mn, fl_data* d, psynth_net* net) {
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_CTL;
    e.note.ctl = FL_CTL_SET_PHASE;
    e.note.value = (uint16_t)(d->set_phase * 128);
    psynth_flanger((int32_t)mn, &e, net);
}

static int32_t fl_period(const fl_data* d, int rate) {
    return psynth_fx_lfo_period(d->unit, rate);
}

// One control tick of the LFO.
static void fl_lfo_tick(fl_data* d, int32_t P) {
    d->phase = psynth_fx_lfo_advance(d->phase, d->unit, d->lfo_freq, P, d->tick_len, d->tpl, 8);
}

// Gives the sweep as about -256..255. Wave 1 plays the table once upwards and once negated, over
// positions 0..511; the other wave spreads a single table pass over the cycle and recentres it, so
// a byte of 128 gives 0.
static int32_t fl_lfo_value(const fl_data* d) {
    const int32_t w = psynth_fx_lfo_position(d->phase, d->unit, d->tick_len, d->tpl, 8);
    if (d->lfo_wave == 1) return w <= 255 ? d->hsin[w] : -(int32_t)d->hsin[w - 256];
    return (int32_t)d->hsin[w / 2] * 2 - 256;
}

// Splits the block at LFO ticks. Inside a piece the target delay t is constant, and smooth moves
// towards it frame by frame while the ring is read and written.
static int fl_render(uint32_t mn, fl_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    const bool present = !psynth_fx_inputs_silent(m);
    if (present) d->silent = 0;
    // Until a signal has arrived there is nothing in the ring to play. Once silent is cleared it
    // stays so until CLEAN, which lets the feedback tail sound after the input stops.
    if (!present && d->silent) return 0;
    if (!d->buf[0] || !d->buf[1] || !d->hsin) return 0;
    d->clean = 0;
    const int rate = psynth_rate(net);
    const int32_t P = fl_period(d, rate) > 0 ? fl_period(d, rate) : 256;
    int32_t D = d->delay;
    const int32_t A = d->lfo_amp;
    // These two limits keep the sweep c - A to c + A within 8..1000. With delay 8 and amplitude
    // 256 the centre becomes 264; with delay 900 it becomes 744. The read point thus stays behind
    // the write point and less than one ring away.
    if (D - A < 8) D = A + 8;
    const int32_t c = A + D <= 1000 ? D : 1000 - A;
    // Largest delay change per frame in the scale of smooth, divided by the rate so that the glide
    // takes the same time at any rate: about 1024 controller units a second per step of response.
    // A response of 0 holds the delay still.
    const int32_t k = d->response * (int32_t)((1u << 27) / (uint32_t)rate) * 4;
    const int32_t N = d->size;
    const float dry = (float)d->dry / 256.0f, wet = (float)d->wet / 256.0f, fb = (float)d->feedback / 256.0f;
    int r = m->frames;
    int pos = m->offset;
    const int32_t w0 = d->wpos;
    while (r > 0) {
        // Frames until acc reaches P, rounded up. With P = 1000 and acc = 300 the division gives 2
        // and the differing low bytes make it 3; acc then becomes 1068, the tick runs and 68
        // carries over.
        int32_t kk = (P - d->acc) / 256;
        if ((P & 255) != (d->acc & 255)) kk++;
        int len = kk < r ? kk : r;
        // A period that has shrunk below acc can make kk negative, which would move the positions
        // backwards.
        if (len < 0) len = 0;
        const int32_t t = c + fl_lfo_value(d) * A / 256;
        int32_t wp = d->wpos;
        int32_t sm = d->smooth;
        for (int ch = 0; ch < 2; ch++) {
            float* out = m->out_bufs[ch];
            const float* in = m->in_bufs[ch];
            float* B = d->buf[ch];
            // Both channels start from the same position and delay and take the same steps, so the
            // values left by the second loop are right for both and are stored once afterwards.
            wp = d->wpos;
            sm = d->smooth;
            for (int i = 0; i < len; i++) {
                // The delay in frames is N * t / 1024, with 15 fraction bits. For N = 689 and t =
                // 200, e is 4409600: 134 whole frames and f = 18688, so the read lies 57% of the
                // way to the older neighbour rp1.
                int32_t e = N * (sm >> 14);
                int32_t rp = wp - e / 32768;
                int32_t f = e & 32767;
                rp %= N;
                if (rp < 0) rp += N;
                int32_t rp1 = rp - 1 < 0 ? N - 1 : rp - 1;
                float s = (B[rp] * (float)(32768 - f) + B[rp1] * (float)f) / 32768.0f;
                float y;
                if (present && in) {
                    float x = in[pos + i];
                    y = dry * x + wet * s;
                    B[wp] = x + fb * s;
                } else {
                    y = wet * s;
                    B[wp] = fb * s;
                }
                if (out) out[pos + i] = y;
                // Compared in whole controller units. If the next step would pass the target,
                // smooth lands on it, which prevents hunting around t.
                if (t < (sm >> 19)) {
                    if (((sm - k) >> 19) < t)
                        sm = t << 19;
                    else
                        sm -= k;
                } else if ((sm >> 19) < t) {
                    if (t < ((sm + k) >> 19))
                        sm = t << 19;
                    else
                        sm += k;
                }
                if (++wp >= N) wp = 0;
            }
        }
        d->wpos = wp;
        d->smooth = sm;
        d->acc += len * 256;
        if (d->acc >= P) {
            fl_lfo_tick(d, P);
            d->acc %= P;
        }
        r -= len;
        pos += len;
        if (len == 0 && kk <= 0) {
            // A period below one frame: tick once and go on.
            fl_lfo_tick(d, P);
            d->acc = 0;
        }
    }
    // NaN or infinity from the input would circulate in the feedback.
    for (int ch = 0; ch < 2; ch++) psynth_clear_nonfinite_ring(d->buf[ch], N, w0, m->frames);
    return 1;
}

// Plain controllers arrive scaled from 0..32768, while PSYNTH_CTL_REAL ones carry the value
// itself. The minimum delay of 8 is the same floor the render keeps for the sweep.
static const psynth_ctl_decl fl_ctls[] = {
    {.name = 136, .min = 0, .max = 256, .def = 256, .field = offsetof(fl_data, dry)},
    {.name = 137, .min = 0, .max = 256, .def = 128, .field = offsetof(fl_data, wet)},
    {.name = 138, .min = 0, .max = 256, .def = 128, .group = 1, .field = offsetof(fl_data, feedback)},
    {.name = 141, .min = 8, .max = 1000, .def = 200, .group = 1, .field = offsetof(fl_data, delay)},
    {.name = 140, .min = 0, .max = 256, .def = 2, .group = 1, .field = offsetof(fl_data, response)},
    {.name = 192, .min = 0, .max = 512, .def = 8, .group = 2, .field = offsetof(fl_data, lfo_freq)},
    {.name = 193, .min = 0, .max = 256, .def = 32, .group = 2, .field = offsetof(fl_data, lfo_amp)},
    {.name = 194,
     .label_str = "hsin;sin",
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(fl_data, lfo_wave)},
    {.name = 195, .min = 0, .max = 256, .def = 0, .group = 2, .field = offsetof(fl_data, set_phase)},
    {.name = 196,
     .label = 17,
     .min = 0,
     .max = 6,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(fl_data, unit)},
};

static const psynth_module_type fl_type = {
    .name = "Flanger",
    .info =
        "Flanger.\nMax delay is 1/64 second.\nUse lower \"response\" values for smooth change "
        "of the Flanger parameters.\nThe incoming notes (Note ON) reset the LFO phase to "
        "\"Set LFO phase\" value.",
    .info_ru =
        "Фланжер.\nМаксимальная длина задержки = 1/64 секунды.\nВходящие ноты сбрасывают "
        "фазу LFO в значение контроллера \"Установ.фазу LFO\".",
    .color = "#9C7FFF",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO,
    .flags2 = 4,
    .data_size = sizeof(fl_data),
    PSYNTH_CTLS(fl_ctls),
};

int64_t psynth_flanger(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&fl_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    fl_data* d = m ? (fl_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            const int rate = psynth_rate(net);
            // A 64th of a second, 689 frames at 44100 Hz. Interpolation needs two neighbouring
            // slots, hence the minimum of 2.
            d->size = rate / 64 > 2 ? rate / 64 : 2;
            for (int c = 0; c < 2; c++)
                d->buf[c] = (float*)smem_resize_zero(nullptr, (size_t)d->size * sizeof(float));
            d->wpos = 0;
            d->clean = 1;
            d->acc = 0;
            d->smooth = d->delay << 19;
            d->phase = 0;
            d->hsin = psynth_hsin_table;
            d->silent = 1;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            if (net->base_version >= FL_VERSION_PHASE) fl_set_phase(mn, d, net);
            // Jumps straight to the set delay, so the first block does not glide there from the
            // value INIT saw.
            d->smooth = d->delay << 19;
            return 1;
        case PSYNTH_CMD_RESET_SMOOTHING:
            psynth_fx_clamp_ctls(m);
            d->smooth = d->delay << 19;
            return 1;
        case PSYNTH_CMD_CLEAN:
            if (!d->clean) {
                for (int c = 0; c < 2; c++)
                    if (d->buf[c]) memset(d->buf[c], 0, (size_t)d->size * sizeof(float));
                d->clean = 1;
            }
            // The phase starts at 0 and is then replaced by the phase setting for newer projects;
            // swapping the two steps would lose that setting.
            d->wpos = 0;
            d->acc = 0;
            d->phase = 0;
            d->silent = 1;
            if (net->base_version >= FL_VERSION_PHASE) fl_set_phase(mn, d, net);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
            // Notes set the phase whatever the project's base version is.
            fl_set_phase(mn, d, net);
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            if (e->note.ctl == FL_CTL_SET_PHASE) {
                // Uses the value in the event, since the field may still hold the old setting at
                // this point. Returning 0 leaves the storing to the caller.
                d->phase = psynth_fx_lfo_set_phase(e->note.value, d->unit, d->tick_len, d->tpl, 8);
            }
            return 0;
        case PSYNTH_CMD_RENDER:
            return fl_render(mn, d, net);
        case PSYNTH_CMD_TEMPO:
            d->tick_len = e->tempo.param;
            d->tpl = e->tempo.speed & 0xff;
            return 1;
        case PSYNTH_CMD_CLOSE:
            for (int c = 0; c < 2; c++) d->buf[c] = (float*)smem_free(d->buf[c]);
            return 1;
        default:
            return 0;
    }
}
