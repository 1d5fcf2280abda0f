// The "FM" module type: up to 16 voices of a two-operator phase-modulation
// synthesizer (carrier and modulator sines on one shared table), each
// operator under an ADSR envelope precomputed into a table. Voices run at
// 44100 Hz and are resampled to the net's rate when it differs.
#include <cmath>
#include <cstring>

#include "base/smem.h"
#include "base/sprofile.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// Turns note events into voice state and renders that state on demand. Note-on picks a voice and
// sets its step, key and positions; the render first rebuilds the envelope tables if a controller
// has changed, then runs each playing voice into one scratch buffer and mixes it with volume and
// panning. A voice ends itself when its carrier envelope runs out, after which its slot is free.
// The voices share the tables, the sine and the scratch buffer, so they are rendered one after
// another.
#define FM_VOICES 16
#define FM_RATE 44100
#define FM_ENV_LEN 1550
#define FM_FULL (1 << 30)
// The note number of a few early projects came in the controller field.
#define FM_VERSION_KEY_IN_CTL 0x01070000u
// Up to this version the modulator stops at its release end instead of
// running one step further to the zero after it.
#define FM_VERSION_OLD_MOD_LIMIT 0x01070400u

// Indexes both fm_data::ctl and the registration table in INIT, whose rows must stay in this
// order.
enum {
    FM_CTL_C_VOLUME,
    FM_CTL_M_VOLUME,
    FM_CTL_PANNING,
    FM_CTL_C_RATIO,
    FM_CTL_M_RATIO,
    FM_CTL_M_SELF,
    FM_CTL_C_ATTACK,
    FM_CTL_C_DECAY,
    FM_CTL_C_SUSTAIN,
    FM_CTL_C_RELEASE,
    FM_CTL_M_ATTACK,
    FM_CTL_M_DECAY,
    FM_CTL_M_SUSTAIN,
    FM_CTL_M_RELEASE,
    FM_CTL_M_SCALING,
    FM_CTL_POLYPHONY,
    FM_CTL_MODE,
    FM_CTLS
};

// One sounding note. playing stays set through the release, while gate drops at note-off; id is -1
// when no event should reach the voice. Envelope positions count frames, 256 to a table entry.
struct fm_voice {
    int32_t playing;
    int32_t id;
    int32_t vel;
    uint32_t c_phase;
    uint32_t m_phase;
    int32_t c_pos;
    int32_t m_pos;
    int32_t step;
    int32_t gate;
    int32_t key;
    psynth_mix_state mix;
};

struct fm_data {
    int32_t ctl[FM_CTLS];
    fm_voice voices[FM_VOICES];
    uint8_t all_idle;
    int32_t next_voice;
    const uint32_t* freq_table;
    const int16_t* sine;
    uint16_t* c_env;
    uint16_t* m_env;
    // Index of the last release entry in each table; the entry after it is zero.
    int32_t c_end;
    int32_t m_end;
    uint8_t env_changed;
    // Weights of a one-pole smoother, new value first, handed to the mixer.
    float smooth[2];
    psynth_resampler* resampler;
    float* scratch;  // one voice at the internal rate
    int32_t scratch_frames;
};

static inline int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

static inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

static int fm_poly(const fm_data* d) {
    return clampi(d->ctl[FM_CTL_POLYPHONY], 1, FM_VOICES);
}

// Returns the first voice with this id within limit, or null. Callers pass either the polyphony or
// the full voice count, depending on whether voices beyond a lowered polyphony must be reached.
static fm_voice* fm_find(fm_data* d, int32_t id, int limit) {
    for (int i = 0; i < limit && i < FM_VOICES; i++)
        if (d->voices[i].id == id) return &d->voices[i];
    return nullptr;
}

// One sine cycle is 2^22 phase units: 4096 table entries with 10 fraction bits. A table frequency
// of 28160 gives 41847, cut to 41844. Clearing the two low bits keeps the step even, so that ratio
// 0 halves it exactly.
static int32_t fm_step(const fm_data* d, int32_t pitch) {
    uint32_t f = psynth_pitch_to_freq(pitch / 4, d->freq_table);
    return (int32_t)((((uint64_t)f << 16) / FM_RATE) & ~(uint64_t)3);
}

// One attack/decay/release table; peak and sustain in 2^30 units.
static int32_t fm_build_env(uint16_t* t, int a, int dcy, int r, int64_t peak, int64_t sustain) {
    a = clampi(a, 0, 512);
    dcy = clampi(dcy, 0, 512);
    r = clampi(r, 0, 512);
    int64_t as = peak / (a > 1 ? a : 1);
    for (int i = 0; i <= a; i++) t[i] = (uint16_t)((i * as) >> 15);
    int64_t ds = (sustain - peak) / (dcy > 1 ? dcy : 1);
    for (int i = 0; i <= dcy; i++) t[a + i] = (uint16_t)((peak + i * ds) >> 15);
    int64_t rs = -sustain / (r > 1 ? r : 1);
    for (int i = 0; i <= r; i++) t[a + dcy + i] = (uint16_t)((sustain + i * rs) >> 15);
    // Two zeros end the table, giving interpolation a neighbour and the modulator a zero to rest
    // on. The highest index is 3 * 512 + 2 = 1538, inside FM_ENV_LEN.
    t[a + dcy + r + 1] = 0;
    t[a + dcy + r + 2] = 0;
    return a + dcy + r;
}

static void fm_build_envs(fm_data* d) {
    const int32_t* c = d->ctl;
    int64_t cs = (int64_t)clampi(c[FM_CTL_C_SUSTAIN], 0, 256) << 22;
    d->c_end =
        fm_build_env(d->c_env, c[FM_CTL_C_ATTACK], c[FM_CTL_C_DECAY], c[FM_CTL_C_RELEASE], FM_FULL, cs);
    // The modulator volume is built into its table, and its sustain is a share of that volume: 48
    // and 128 give a sustain of 24. The carrier table peaks at full scale instead, because its
    // volume is applied at the mix.
    int64_t mv = clampi(c[FM_CTL_M_VOLUME], 0, 256);
    int64_t ms = mv * clampi(c[FM_CTL_M_SUSTAIN], 0, 256) / 256;
    d->m_end = fm_build_env(d->m_env, c[FM_CTL_M_ATTACK], c[FM_CTL_M_DECAY], c[FM_CTL_M_RELEASE], mv << 22,
                            ms << 22);
    d->env_changed = 0;
}

// Reads the table at pos / 256. High quality blends with the next entry, low quality takes the
// entry as it is, which makes steps of 256 frames.
static inline int32_t fm_env_at(const uint16_t* t, int32_t pos, bool hq) {
    int32_t i = pos >> 8;
    // Positions kept from longer tables stay inside the block.
    if (i > FM_ENV_LEN - 2) i = FM_ENV_LEN - 2;
    if (i < 0) i = 0;
    if (!hq) return t[i];
    int32_t f = pos & 255;
    return (f * t[i + 1] + (256 - f) * t[i]) >> 8;
}

// Renders one voice into out[0..frames); returns the frames it produced.
static int fm_voice_render(fm_data* d, fm_voice* v, float* out, int frames, bool hq, psynth_net* net) {
    const int32_t* c = d->ctl;
    const int16_t* S = d->sine;
    // The extra 256 lets the modulator move on from its last release entry to the zero behind it.
    // Older projects stop before that and keep their sound.
    const int32_t m_limit =
        net->base_version <= FM_VERSION_OLD_MOD_LIMIT ? d->m_end * 256 : d->m_end * 256 + 256;
    const int s = clampi(c[FM_CTL_M_SCALING], 0, 4);
    int32_t u = 0;
    // Key scaling weakens the modulation of higher notes. u is 128 for key 0, and each level of s
    // multiplies once more by (128 - key) / 128: key 64 with s = 2 gives 32, a quarter of the
    // modulation.
    if (s > 0) {
        u = 128 - v->key;
        for (int i = 1; i < s; i++) u = (128 - v->key) * u / 128;
    }
    const int c_ratio = clampi(c[FM_CTL_C_RATIO], 0, 16), m_ratio = clampi(c[FM_CTL_M_RATIO], 0, 16);
    // Ratio 0 stands for one half, an octave below ratio 1.
    const uint32_t c_inc = c_ratio > 0 ? (uint32_t)c_ratio * (uint32_t)v->step : (uint32_t)v->step / 2;
    const uint32_t m_inc = m_ratio > 0 ? (uint32_t)m_ratio * (uint32_t)v->step : (uint32_t)v->step / 2;
    const int32_t k = clampi(c[FM_CTL_M_SELF], 0, 256);
    // Where a held note rests, the end of its decay. It is taken from the controllers and c_stop
    // from the table, so the tables must be rebuilt before this runs, as fm_render does.
    const int32_t c_hold = (clampi(c[FM_CTL_C_ATTACK], 0, 512) + clampi(c[FM_CTL_C_DECAY], 0, 512)) * 256;
    const int32_t m_hold = (clampi(c[FM_CTL_M_ATTACK], 0, 512) + clampi(c[FM_CTL_M_DECAY], 0, 512)) * 256;
    const int32_t c_stop = d->c_end * 256;
    uint32_t oc = v->c_phase, om = v->m_phase;
    int32_t pc = v->c_pos, pm = v->m_pos;
    int produced = frames;
    for (int j = 0; j < frames; j++) {
        int32_t em = fm_env_at(d->m_env, pm, hq);
        if (s > 0) em = em * u / 128;
        int32_t mi = (int32_t)(om >> 10);
        // Self-modulation reads the sine at the modulator's own position and shifts that position
        // by the result, up to about eight cycles at 256.
        if (k > 0) mi += k * S[mi & 4095] / 256;
        // The deviation is in sine table entries. A modulator volume of 48 peaks at 6144 entries,
        // one and a half cycles of the carrier. The mask with 4095 also folds negative sums into
        // the table.
        int32_t dev = em * S[mi & 4095] / 32768;
        float ec = (float)fm_env_at(d->c_env, pc, hq);
        out[j] = ec * (float)S[(dev + (int32_t)(oc >> 10)) & 4095] * (1.0f / 32768.0f) * (1.0f / 32768.0f);
        oc += c_inc;
        om += m_inc;
        // While the gate is open both positions climb to the hold point and wait there; a position
        // beyond it, after the envelope was shortened, is pulled back.
        if (v->gate) {
            pc = pc < c_hold ? pc + 1 : c_hold;
            pm = pm < m_hold ? pm + 1 : m_hold;
        } else {
            // Releasing does not jump to the release segment: the position simply runs on, through
            // what is left of attack and decay. Only the carrier decides when the voice ends; the
            // modulator just stops at its limit.
            if (pc + 1 >= c_stop) {
                v->playing = 0;
                v->id = -1;
                produced = j;
                break;
            }
            pc++;
            pm = pm + 1 < m_limit ? pm + 1 : m_limit;
        }
    }
    v->c_phase = oc;
    v->m_phase = om;
    v->c_pos = pc;
    v->m_pos = pm;
    return produced;
}

// Renders at 44100 Hz either straight into the module's outputs or into the resampler's input
// buffers, which psynth_resampler_process then converts to the net's rate.
static int64_t fm_render(uint32_t mod_num, fm_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    const int mode = clampi(d->ctl[FM_CTL_MODE], 0, 3);
    const int outs = (mode == 1 || mode == 3) ? 1 : 2;
    // Set before the output buffers are picked up below, so the channel count and the buffers
    // agree.
    if (m->output_channels != outs) psynth_set_number_of_outputs(outs, mod_num, net);
    if (d->env_changed) fm_build_envs(d);
    float* in_bufs[2] = {nullptr, nullptr};
    float* dst[2] = {nullptr, nullptr};
    int frames = m->frames, offset = m->offset;
    if (d->resampler) {
        for (int ch = 0; ch < outs; ch++) {
            in_bufs[ch] = psynth_resampler_input_buf(d->resampler, ch);
            // Voices are written from the third frame of the resampler input; the first two are
            // left alone here.
            dst[ch] = in_bufs[ch] ? in_bufs[ch] + 2 : nullptr;
        }
        frames = psynth_resampler_input_size(d->resampler, 0, m->frames);
        offset = 0;
    } else {
        for (int ch = 0; ch < outs; ch++) dst[ch] = m->out_bufs[ch];
    }
    // Assumed idle until a playing voice is met. A voice that ends during this block still counts
    // as busy until the next render.
    d->all_idle = 1;
    int result = PSYNTH_RENDER_NOTHING;
    // Nothing that fits: stay silent rather than write past a buffer.
    if (frames > d->scratch_frames || !d->scratch || !dst[0] || (outs > 1 && !dst[1])) frames = 0;
    const bool hq = mode < 2;
    for (int vi = 0; vi < fm_poly(d) && frames > 0; vi++) {
        fm_voice* v = &d->voices[vi];
        if (!v->playing) continue;
        d->all_idle = 0;
        int produced = fm_voice_render(d, v, d->scratch, frames, hq, net);
        // Controller 256 with velocity 256 gives 32768, full level. The volume travels in the low
        // half of one 64-bit word and the panning in the high half, so the mask keeps a sign from
        // spilling into the panning.
        int64_t vol = (int64_t)(clampi(d->ctl[FM_CTL_C_VOLUME], 0, 256) * v->vel / 2);
        int64_t pan = (int64_t)clampi(d->ctl[FM_CTL_PANNING], 0, 256) * 256;
        result = psynth_render_internal_rate(result, dst, outs, offset, frames, d->scratch, nullptr, produced,
                                             (vol & 0xFFFFFFFF) | (pan << 32), &v->mix, d->smooth, FM_RATE);
    }
    if (d->resampler)
        return psynth_resampler_process(d->resampler, result, in_bufs, m->out_bufs, outs, m->offset);
    return result;
}

// Starts a voice, restarting the search at slot 0 when nothing sounds. Otherwise an earlier voice
// with the same id is released and loses the id, so it can ring out while later events reach the
// new one.
static int64_t fm_note_on(fm_data* d, const psynth_event* e, psynth_net* net) {
    int n = 0;
    if (d->all_idle) {
        d->next_voice = 0;
    } else {
        if (fm_voice* old = fm_find(d, e->id, FM_VOICES)) {
            old->gate = 0;
            old->id = -1;
        }
        n = psynth_find_free_voice(&d->next_voice, fm_poly(d),
                                   [d](int i) { return d->voices[i].playing != 0; });
    }
    fm_voice* v = &d->voices[n];
    v->mix.reset = 1;
    // A stolen voice is cut off in mid-sound and gets a declick, except with attack 0, where a
    // hard start is wanted by the setting.
    if (v->playing && d->ctl[FM_CTL_C_ATTACK] != 0) v->mix.declick = 1;
    v->playing = 1;
    v->step = fm_step(d, e->note.pitch);
    v->c_pos = v->m_pos = 0;
    v->c_phase = v->m_phase = 0;
    v->id = e->id;
    v->vel = (int16_t)e->note.value;
    v->gate = 1;
    if (net->base_version == FM_VERSION_KEY_IN_CTL)
        v->key = clampi((int16_t)e->note.ctl, 0, 119);  // bounds the key scaling products
    else
        v->key = (int32_t)clamp64((30720 - (int64_t)e->note.pitch) / 256, 0, 119);
    d->all_idle = 0;
    return 1;
}

// Has no controller table; INIT registers the controllers itself from local rows.
static const psynth_module_type fm_type = {
    .name = "FM",
    .info =
        "Frequency Modulation (FM) Synthesizer.\nEach voice of polyphony includes two operators "
        "with ADSR envelopes:\n1) C (carrier) - base sine;\n2) M (modulator) - sine wave that "
        "changes the frequency of the first operator.\nSounds better at a sample rate of 44100Hz",
    .info_ru =
        "Синтезатор на основе алгоритма частотной модуляции (FM).\nКаждый голос полифонии "
        "состоит из двух операторов с ADSR-огибающими:\n1) Н (Несущий сигнал) - базовая "
        "синусоида;\n2) М (Модулирующий сигнал) - синусоида, меняющая частоту первого "
        "оператора.\nЗвучит лучше на частоте дискретизации 44100Гц.",
    .color = "#00E3FF",
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR,
    .data_size = sizeof(fm_data),
};

int64_t psynth_fm(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&fm_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    fm_data* d = m ? (fm_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            psynth_reserve_ctls(mn, FM_CTLS, net);
            struct {
                int text, label, min, max, def, type, normal, group;
            } t[FM_CTLS] = {
                {200, -1, 0, 256, 128, 0, -1, 0}, {206, -1, 0, 256, 48, 0, -1, 0},
                {85, -1, 0, 256, 128, 0, 128, 0}, {201, -1, 0, 16, 1, 0, -1, 0},
                {207, -1, 0, 16, 1, 0, -1, 0},    {212, -1, 0, 256, 0, 0, -1, 0},
                {202, -1, 0, 512, 32, 0, -1, 1},  {203, -1, 0, 512, 32, 0, -1, 1},
                {204, -1, 0, 256, 128, 0, -1, 1}, {205, -1, 0, 512, 64, 0, -1, 1},
                {208, -1, 0, 512, 32, 0, -1, 2},  {209, -1, 0, 512, 32, 0, -1, 2},
                {210, -1, 0, 256, 128, 0, -1, 2}, {211, -1, 0, 512, 64, 0, -1, 2},
                {213, -1, 0, 4, 0, 0, -1, 2},     {90, 58, 1, FM_VOICES, 4, 1, -1, 3},
                {91, -2, 0, 3, 1, 1, -1, 3},
            };
            // Label -1 means none and -2 the list of quality modes; other values are text numbers.
            for (int i = 0; i < FM_CTLS; i++) {
                const char* label = t[i].label >= 0 ? psynth_text(t[i].label)
                                                    : (t[i].label == -2 ? "HQ;HQmono;LQ;LQmono" : "");
                psynth_register_ctl(mn, psynth_text(t[i].text), label, t[i].min, t[i].max, t[i].def,
                                    (uint8_t)t[i].type, &d->ctl[i], t[i].normal, (uint8_t)t[i].group, net);
            }
            psynth_set_ctl_show_offset(mn, FM_CTL_PANNING, -128, net);
            m = psynth_get_module(mn, net);
            d = (fm_data*)m->data;
            for (fm_voice& v : d->voices) {
                v = fm_voice{};
                // An id of -1 keeps an unused voice from matching an event with id 0.
                v.id = -1;
            }
            d->all_idle = 1;
            d->next_voice = 0;
            d->freq_table = psynth_linear_freq_table;
            psynth_get_temp_buf(mn, net, 0);
            int frames = net->max_buf_size;
            if (net->sampling_freq != FM_RATE && net->sampling_freq > 0) {
                d->resampler = psynth_resampler_new(net, mn, FM_RATE, net->sampling_freq, 0, 0);
                for (int ch = 0; ch < 2; ch++) psynth_resampler_input_buf(d->resampler, ch);
                // The scratch buffer holds one voice at the internal rate, so it must fit the
                // larger of the net block and the resampler input. If it cannot be allocated,
                // scratch_frames is 0 and no voice is rendered.
                if (d->resampler && d->resampler->in_buf_size > frames) frames = d->resampler->in_buf_size;
            }
            d->scratch = frames > 0 ? (float*)smem_alloc(sizeof(float) * (size_t)frames) : nullptr;
            d->scratch_frames = d->scratch ? frames : 0;
            d->c_env = (uint16_t*)smem_alloc(FM_ENV_LEN * sizeof(uint16_t));
            d->m_env = (uint16_t*)smem_alloc(FM_ENV_LEN * sizeof(uint16_t));
            if (d->c_env) memset(d->c_env, 0, FM_ENV_LEN * sizeof(uint16_t));
            if (d->m_env) memset(d->m_env, 0, FM_ENV_LEN * sizeof(uint16_t));
            d->c_end = d->m_end = 0;
            d->env_changed = 1;
            d->sine = (const int16_t*)psynth_get_sine_table(2, 1, 12, 32767);
            // A 100 Hz one-pole filter at the internal rate: a is about 0.986, so each frame moves
            // about 1.4% of the way to the target.
            float a = expf(-2.0f * 3.14159265358979f * 100.0f / 44100.0f);
            d->smooth[0] = 1.0f - a;
            d->smooth[1] = a;
            return 1;
        }
        case PSYNTH_CMD_CLEAN:
            for (fm_voice& v : d->voices) {
                v.playing = 0;
                v.id = -1;
            }
            d->all_idle = 1;
            if (d->resampler) psynth_resampler_reset(d->resampler);
            return 1;
        case PSYNTH_CMD_RENDER:
            if (!d->c_env || !d->m_env || !d->sine) return 0;
            return fm_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            return fm_note_on(d, e, net);
        // Voices go into release and drop their ids; CLEAN, by contrast, stops them at once.
        case PSYNTH_CMD_ALL_NOTES_OFF:
            for (fm_voice& v : d->voices) {
                v.gate = 0;
                v.id = -1;
            }
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            // Only marks the tables. The render rebuilds them once, however many controllers
            // changed, and by then the new value has been stored by the caller, which the 0 leaves
            // to it.
            d->env_changed = 1;
            return 0;
        case PSYNTH_CMD_CLOSE:
            smem_free(d->c_env);
            smem_free(d->m_env);
            smem_free(d->scratch);
            d->c_env = d->m_env = nullptr;
            d->scratch = nullptr;
            d->scratch_frames = 0;
            if (d->resampler) psynth_resampler_remove(d->resampler);
            d->resampler = nullptr;
            return 1;
        case PSYNTH_CMD_SET_PITCH:
        case PSYNTH_CMD_SET_VELOCITY:
        case PSYNTH_CMD_NOTE_OFF:
            // With no voice sounding there is nothing to address; otherwise the second switch
            // handles the event.
            if (d->all_idle) return 0;
            break;
        default:
            return 0;
    }
    switch (e->command) {
        case PSYNTH_CMD_SET_PITCH:
            if (fm_voice* v = fm_find(d, e->id, fm_poly(d))) {
                // Only the step and velocity change; the phases run on, so a slide has no jump in
                // the wave.
                v->step = fm_step(d, e->note.pitch);
                v->vel = (int16_t)e->note.value;
            }
            return 1;
        case PSYNTH_CMD_SET_VELOCITY:
            if (fm_voice* v = fm_find(d, e->id, fm_poly(d))) v->vel = (int16_t)e->note.value;
            return 1;
        case PSYNTH_CMD_NOTE_OFF:
            // Searches the full array, so a note held in a slot beyond a lowered polyphony is
            // released too.
            if (fm_voice* v = fm_find(d, e->id, FM_VOICES)) v->gate = 0;
            return 1;
        default:
            return 0;
    }
}
