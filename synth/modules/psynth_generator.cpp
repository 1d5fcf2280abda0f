// The "Generator" module type: up to 16 voices of nine plain waveforms
// (triangle, saw, square, noise, a 32-point drawn wave and four sine
// shapes) with a linear attack/release envelope, per-voice panning, a duty
// cycle and phase modulation by the audio input.
#include <cstddef>
#include <cmath>
#include <cstring>

#include "base/sprofile.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// This sizes the voice array and is also the polyphony controller's maximum. Code that takes a
// count from the controller caps it here first, since a loaded value may be larger.
#define GEN_VOICES 16
// Full envelope level, 2^30. Shifted right by 15 it gives 32768, a gain of 1. One more step of up
// to the same size still fits in 32 bits, and a step below zero wraps to a value above this limit,
// which is how the end of a release is noticed.
#define GEN_ENV_MAX 0x40000000u
// Older projects: envelope lengths in whole 1024-frame steps, and the
// modulated square scaled by the amplitude twice.
#define GEN_VERSION_EXACT_ENV 0x01090600u
#define GEN_VERSION_SQUARE_FIX 0x02000005u

enum {
    GEN_CTL_VOLUME,
    GEN_CTL_WAVEFORM,
    GEN_CTL_PANNING,
    GEN_CTL_ATTACK,
    GEN_CTL_RELEASE,
    GEN_CTL_POLYPHONY,
    GEN_CTL_MODE,
    GEN_CTL_SUSTAIN,
    GEN_CTL_FM,
    GEN_CTL_DUTY,
};

// The numbers are the values of the waveform controller and the indexes of g_offset_shift, so the
// order here, the shift table and the controller's maximum of 8 must change together.
enum {
    WAVE_TRIANGLE,
    WAVE_SAW,
    WAVE_SQUARE,
    WAVE_NOISE,
    WAVE_DRAWN,
    WAVE_SIN,
    WAVE_HSIN,
    WAVE_ASIN,
    WAVE_PSIN
};

// A voice is sounding while playing is set, whether or not it has an id. An id of -1 means events
// can no longer address it, though its release may still be heard. env runs from 0 to GEN_ENV_MAX,
// held selects attack or release, and a pan of 128 is neutral.
struct gen_voice {
    uint8_t playing;
    int32_t id;
    int32_t vel;
    uint32_t phase;
    uint32_t step;
    uint32_t env;
    int32_t held;
    int32_t wave;
    int32_t pan;
};

struct gen_data {
    int32_t ctl_volume;
    int32_t ctl_wave;
    int32_t ctl_pan;
    int32_t ctl_attack;
    int32_t ctl_release;
    int32_t ctl_poly;
    int32_t ctl_mode;
    int32_t ctl_sustain;
    int32_t ctl_fm;
    int32_t ctl_duty;
    gen_voice voices[GEN_VOICES];
    // Lets note-on start again at voice 0 and lets single-voice commands return early.
    uint8_t all_idle;
    int8_t* noise;
    int8_t drawn[32];
    uint8_t drawn_changed;
    int32_t next_voice;
    uint8_t alt_saw;
    const uint32_t* freq_table;
};

// Phase shift that turns a sample offset (32768 = one period) into a phase.
static const uint8_t g_offset_shift[9] = {11, 11, 10, 0, 8, 10, 10, 11, 11};

static const float kPi = 3.14159265358979f;

// Event pitches are four times finer than the unit the frequency lookup takes, hence the division.
static uint32_t pitch_step(const gen_data* d, int32_t pitch, int rate) {
    return psynth_freq_to_step(psynth_pitch_to_freq(pitch / 4, d->freq_table), rate);
}

// Returns the first match, or null. The limit may be a raw controller value: above the array size
// it is cut, and at zero or below nothing is found.
static gen_voice* find_voice(gen_data* d, int32_t id, int limit) {
    if (limit > GEN_VOICES) limit = GEN_VOICES;
    for (int i = 0; i < limit; i++)
        if (d->voices[i].id == id) return &d->voices[i];
    return nullptr;
}

// One waveform sample; m is the output channel (noise reads further on for
// channel 1), alt_saw the coarser saw of controller 152.
static inline float wave_value(const gen_data* d, int wave, uint32_t phase, int m, bool alt_saw) {
    switch (wave) {
        case WAVE_TRIANGLE: {
            // Bits 3 to 18 form a ramp of 0..65535 and bit 19 picks its direction, so a period is
            // 2^20. Phase 0 gives almost -1, phase 2^19 almost +1, and the note-on phase 2^18
            // lands next to zero.
            int32_t t = (int32_t)((phase >> 3) & 0xffff);
            return (phase & (1u << 19)) ? (float)(0x7fff - t) / 32768.0f : (float)(t - 0x7fff) / 32768.0f;
        }
        case WAVE_SAW:
            if (alt_saw) {
                // Phase bits 16 to 20 choose one of 32 levels that lie 4096 apart, while bits 5 to
                // 15 add at most 2047 within a level. The ramp therefore jumps at each level's
                // end, from 2047 to 4096 at the first.
                int32_t s = (int32_t)(((phase >> 4) & 0x1f000) | ((phase >> 5) & 0x7ff));
                return (float)(0x7fff - s) / 32768.0f;
            }
            return (float)(0x7fff - (int32_t)((phase >> 4) & 0xffff)) / 32768.0f;
        case WAVE_SQUARE:
            // The period is cut into 1024 positions, and those above the duty value are high. The
            // default 511 leaves 512 high positions, an even square; the maximum 1022 still leaves
            // one.
            return ((int32_t)((phase >> 11) & 0x3ff) > d->ctl_duty) ? 32767.0f / 32768.0f
                                                                    : -32767.0f / 32768.0f;
        case WAVE_NOISE:
            // Channel 1 starts half way through the 32768 entries, so the two sides play different
            // noise. The mask wraps the index at the table's end.
            return (float)d->noise[((uint32_t)m * 16384 + (phase >> 16)) & 0x7fff] * 256.0f / 32768.0f;
        case WAVE_DRAWN:
            // Each point lasts 2^18 phase units, so the 32 points take 2^23, four times the period
            // of the plain sine.
            return (float)d->drawn[(phase >> 18) & 31] * 256.0f / 32768.0f;
        case WAVE_SIN:
            // The added constant makes the note-on phase 0x40000 wrap to exactly 0, so a new note
            // starts at a zero crossing. The other sine shapes use their constants the same way.
            return sinf((float)((phase + 0x1c0000) & 0x1fffff) * kPi / 1048576.0f);
        case WAVE_HSIN: {
            uint32_t p = phase + 0x1c0000;
            if (p & (1u << 20)) return 0.0f;
            return sinf((float)(p & 0xfffff) * kPi / 1048576.0f);
        }
        case WAVE_ASIN:
            return sinf((float)((phase + 0xc0000) & 0xfffff) * kPi / 1048576.0f);
        case WAVE_PSIN: {
            uint32_t p = phase + 0xc0000;
            // The duty value cuts the half-sine short: at 511 its first 512 of 1024 positions
            // sound and the rest of the period is zero.
            if ((int32_t)((p >> 10) & 0x3ff) >= d->ctl_duty) return 0.0f;
            return sinf((float)(p & 0xfffff) * kPi / 1048576.0f);
        }
        default:
            return 0.0f;
    }
}

// Renders one channel of one voice into out[0..frames) from the voice's
// state; returns true when the voice ended.
static bool render_channel(gen_data* d, gen_voice* v, float* out, const float* in, int frames, int m, int amp,
                           bool envelope, uint32_t attack_step, uint32_t release_step, int32_t fm_depth,
                           bool old_square) {
    // The waveform comes from the voice, not the controller, because a local controller event may
    // have changed it for this note alone.
    const int wave = v->wave;
    const bool alt_saw = d->alt_saw && d->ctl_fm == 0;
    const float gain = (float)amp / 256.0f;
    const bool sustain = d->ctl_sustain != 0;
    uint32_t phase = v->phase;
    uint32_t env = v->env;
    int32_t held = v->held;
    bool ended = false;
    for (int i = 0; i < frames; i++) {
        float s = wave_value(d, wave, phase, m, alt_saw);
        if (fm_depth && old_square && wave == WAVE_SQUARE) s *= gain;
        // Voices are added into the buffer, which the caller has cleared. An envelope of
        // 0x20000000 becomes 16384 / 32768, half the level.
        out[i] += s * gain * (float)(env >> 15) / 32768.0f;
        // The phase may overflow freely: 2^32 is a whole multiple of each waveform's period, so
        // the wrap makes no jump.
        phase += v->step;
        if (fm_depth) {
            float x = in ? in[i] : 0.0f;
            float a = fabsf(x);
            // NaN input moves nothing.
            int32_t ai = a < 1.0f ? (int32_t)(a * 32768.0f) : (a >= 1.0f ? 32767 : 0);
            // The shift works on the magnitude and the sign is put back afterwards, so equal
            // positive and negative inputs move the phase equally far. An input of 0.5 gives
            // 16384, which moves it by a quarter of fm_depth.
            int32_t dp = (int32_t)(((int64_t)fm_depth * ai) >> 16);
            phase += (uint32_t)(x < 0 ? -dp : dp);
        }
        if (!envelope) continue;
        if (held) {
            env += attack_step;
            if (env >= GEN_ENV_MAX) {
                env = GEN_ENV_MAX;
                // Without sustain the release begins on the frame after the peak, even if the key
                // is still down.
                if (!sustain) held = 0;
            }
        } else {
            env -= release_step;
            // Going below zero wraps the unsigned level to a huge number: 100 minus 1000 becomes
            // 2^32 - 900. A level of exactly 0 is not yet the end; the next frame finishes the
            // voice. The rest of the buffer is left as it was.
            if (env > GEN_ENV_MAX) {
                ended = true;
                break;
            }
        }
    }
    v->phase = phase;
    v->env = env;
    v->held = held;
    return ended;
}

// Mixes the playing voices into the output buffers and frees those that finish. The envelope steps
// and modulation depth are worked out per block, so controller changes take effect at the next
// one.
static int64_t gen_render(uint32_t mod_num, gen_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    const int outs = d->ctl_mode == 1 ? 1 : 2;
    if (m->output_channels != outs) psynth_set_number_of_outputs(outs, mod_num, net);
    // Assumed true until a playing voice is met. A voice that ends in this block has already
    // cleared the flag, so it turns true one render later.
    d->all_idle = 1;
    if (d->ctl_poly < 1) return PSYNTH_RENDER_NOTHING;
    const int from = m->offset, frames = m->frames;
    const int rate = net->sampling_freq;
    bool touched[2] = {false, false};
    bool audible = false;
    bool first = true;
    uint32_t attack_step = 0, release_step = 0;
    bool envelope = true;
    int32_t fm_depth = 0;
    const bool old_square = net->base_version < GEN_VERSION_SQUARE_FIX;
    if (d->ctl_fm) {
        uint32_t s100 = psynth_freq_to_step(d->freq_table[100], rate);
        // A modulation setting of 256 gives 256 x 32 / 65536, an eighth of the step of table entry
        // 100. The depth does not depend on the note's own pitch.
        fm_depth = (int32_t)(((int64_t)s100 * d->ctl_fm * 32) >> 16);
    }
    const float* in = m->in_bufs[0] ? m->in_bufs[0] + from : nullptr;
    int poly = d->ctl_poly > GEN_VOICES ? GEN_VOICES : d->ctl_poly;
    for (int vi = 0; vi < poly; vi++) {
        gen_voice* v = &d->voices[vi];
        if (!v->playing) continue;
        d->all_idle = 0;
        if (first) {
            first = false;
            // A setting of 256 lasts one second. At 44100 Hz a setting of 128 gives 22050 frames,
            // which the older rounding below cuts to 21504.
            int32_t a = (int32_t)((int64_t)d->ctl_attack * rate / 256);
            int32_t r = (int32_t)((int64_t)d->ctl_release * rate / 256);
            if (net->base_version < GEN_VERSION_EXACT_ENV) {
                a &= ~1023;
                r &= ~1023;
            }
            // A length of zero covers the full range in one frame, which also keeps the division
            // from seeing a zero.
            attack_step = a > 0 ? GEN_ENV_MAX / (uint32_t)a : GEN_ENV_MAX;
            release_step = r > 0 ? GEN_ENV_MAX / (uint32_t)r : GEN_ENV_MAX;
            envelope = d->ctl_attack != 0 || d->ctl_release != 0;
        }
        // Both channels must start from the same state to stay in phase, so it is restored before
        // each. What the last channel leaves is kept for the next block.
        const uint32_t phase0 = v->phase, env0 = v->env;
        const int32_t held0 = v->held;
        bool ended = false;
        int vol = d->ctl_volume * v->vel >> 8;
        // Two neutral pans of 128 give 128, where both sides get the full volume. Moving away from
        // the centre lowers just the opposite side: 192 halves the left one, 64 the right one.
        int p = d->ctl_pan + v->pan - 128;
        int pc = p < 0 ? 0 : (p > 256 ? 256 : p);
        int amps[2];
        if (p > 127) {
            amps[0] = (256 - pc) * vol >> 7;
            amps[1] = vol;
        } else {
            amps[0] = vol;
            amps[1] = vol * pc >> 7;
        }
        for (int ch = 0; ch < outs; ch++) {
            v->phase = phase0;
            v->env = env0;
            v->held = held0;
            // With attack and release both zero there is no fade: a voice that is released, or has
            // no sustain, ends here before it adds a sample.
            if (!envelope && !(d->ctl_sustain && held0)) {
                ended = true;
                break;
            }
            if (amps[ch]) audible = true;
            float* out = m->out_bufs[ch];
            if (!out) continue;
            // The first voice on a channel clears the buffer, since later ones add to it. Frames
            // before the silence mark are already zero and are skipped: with a block of 0..255 and
            // a mark of 100, frames 100 to 255 are cleared.
            if (!touched[ch]) {
                touched[ch] = true;
                int mk = m->out_silent_until[ch];
                int z0 = mk > from ? mk : from;
                if (z0 < from + frames) memset(out + z0, 0, sizeof(float) * (size_t)(from + frames - z0));
            }
            ended = render_channel(d, v, out + from, in, frames, ch, amps[ch], envelope, attack_step,
                                   release_step, fm_depth, old_square);
        }
        if (ended) {
            v->playing = 0;
            v->id = -1;
        }
    }
    if (!touched[0] && !touched[1]) return PSYNTH_RENDER_NOTHING;
    // Buffers that were written while all the gains were zero are reported as silent.
    return audible ? PSYNTH_RENDER_SIGNAL : PSYNTH_RENDER_SILENT;
}

static int64_t gen_note_on(gen_data* d, const psynth_event* e, psynth_net* net) {
    int poly = d->ctl_poly < 1 ? 1 : (d->ctl_poly > GEN_VOICES ? GEN_VOICES : d->ctl_poly);
    if (d->all_idle) {
        d->next_voice = 0;
    } else {
        // A repeated id sends the old voice into its release and takes the id away, so later
        // events reach the new voice alone. The whole array is searched because polyphony may have
        // been lowered since.
        if (gen_voice* old = find_voice(d, e->id, GEN_VOICES)) {
            old->held = 0;
            old->id = -1;
        }
    }
    // Busy is judged by playing and not by id, because a voice in release may have lost its id and
    // still be sounding.
    int n = d->all_idle ? 0 : psynth_find_free_voice(&d->next_voice, poly, [d](int i) {
        return d->voices[i].playing != 0;
    });
    gen_voice* v = &d->voices[n];
    v->playing = 1;
    v->phase = 0x40000;
    v->step = pitch_step(d, e->note.pitch, net->sampling_freq);
    v->id = e->id;
    v->vel = (int16_t)e->note.value;
    // Without an attack the level must start at the top: when the release is zero too, rendering
    // does not move the envelope and a level of 0 would stay silent.
    v->env = d->ctl_attack == 0 ? GEN_ENV_MAX : 0;
    v->held = 1;
    // Copied per note, so turning the waveform controller affects later notes. The duty cycle and
    // drawn wave are read live and change sounding notes too.
    v->wave = d->ctl_wave;
    v->pan = 128;
    d->all_idle = 0;
    return 1;
}

// The entries follow the order of the GEN_CTL_ numbers, by which incoming events name a
// controller. Each field offset points into gen_data.
static const psynth_ctl_decl gen_ctls[] = {
    {.name = 80, .min = 0, .max = 256, .def = 128, .field = offsetof(gen_data, ctl_volume)},
    {.name = 84,
     .label = 3,
     .min = 0,
     .max = 8,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(gen_data, ctl_wave)},
    {.name = 85,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .show_offset = -128,
     .field = offsetof(gen_data, ctl_pan)},
    {.name = 87,
     .label = 73,
     .min = 0,
     .max = 512,
     .def = 0,
     .group = 1,
     .field = offsetof(gen_data, ctl_attack)},
    {.name = 89,
     .label = 73,
     .min = 0,
     .max = 512,
     .def = 0,
     .group = 1,
     .field = offsetof(gen_data, ctl_release)},
    {.name = 90,
     .label = 58,
     .min = 1,
     .max = GEN_VOICES,
     .def = 8,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(gen_data, ctl_poly)},
    {.name = 91,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(gen_data, ctl_mode)},
    {.name = 92,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(gen_data, ctl_sustain)},
    {.name = 95, .min = 0, .max = 256, .def = 0, .group = 2, .field = offsetof(gen_data, ctl_fm)},
    {.name = 96,
     .min = 0,
     .max = 1022,
     .def = 511,
     .normal = 511,
     .group = 2,
     .field = offsetof(gen_data, ctl_duty)},
};

static const psynth_module_type gen_type = {
    .name = "Generator",
    .info =
        "Generator of periodic signal waveforms with the volume "
        "envelope.\nLocal controllers: Waveform, Panning",
    .info_ru =
        "Генератор периодических колебаний с огибающей "
        "громкости.\nЛокальные контроллеры: Форма волны, Панорама",
    .color = "#05FF00",
    .inputs = 1,
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(gen_data),
    PSYNTH_CTLS(gen_ctls),
};

// Type queries are answered first because they need no module. The first switch handles commands
// for the whole module; single-voice commands fall through to the second. A module without data
// gets 0.
int64_t psynth_generator(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&gen_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    gen_data* d = m ? (gen_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            m = psynth_get_module(mn, net);
            d = (gen_data*)m->data;
            for (gen_voice& v : d->voices) {
                v = gen_voice{};
                // Zero could be a real note id, so clearing the voice is not enough to mark it as
                // free.
                v.id = -1;
            }
            d->all_idle = 1;
            d->noise = psynth_get_noise_table();
            memcpy(d->drawn, psynth_default_drawn_waveform, sizeof(d->drawn));
            d->drawn_changed = 0;
            d->next_voice = 0;
            d->alt_saw = 0;
            d->freq_table = psynth_linear_freq_table;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE: {
            size_t size = 0;
            int8_t* c = (int8_t*)psynth_get_chunk(mn, 0, net);
            if (c && psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) == 0) {
                // A short chunk (damaged file) fills what it holds.
                memcpy(d->drawn, c, size < 32 ? size : 32);
                // Marks the loaded wave as changed so that the next save writes it out again. An
                // untouched default wave is not saved.
                d->drawn_changed = 1;
            }
            return 1;
        }
        case PSYNTH_CMD_BEFORE_SAVE: {
            if (!d->drawn_changed) return 1;
            size_t size = 0;
            int8_t* c = (int8_t*)psynth_get_chunk(mn, 0, net);
            // An existing chunk is reused if it holds all 32 points; a missing or shorter one is
            // replaced before the copy.
            if (!c || psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) != 0 || size < 32) {
                psynth_new_chunk(mn, 0, 32, 0, 44100, net);
                c = (int8_t*)psynth_get_chunk(mn, 0, net);
            }
            if (c) memcpy(c, d->drawn, 32);
            return 1;
        }
        // Cuts the voices at once, unlike the all-notes-off command, which lets their releases
        // play out.
        case PSYNTH_CMD_CLEAN:
            for (gen_voice& v : d->voices) {
                v.playing = 0;
                v.id = -1;
            }
            d->all_idle = 1;
            return 1;
        case PSYNTH_CMD_RENDER:
            if (!d->noise) return 0;
            return gen_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            return gen_note_on(d, e, net);
        case PSYNTH_CMD_ALL_NOTES_OFF:
            for (gen_voice& v : d->voices) {
                v.held = 0;
                v.id = -1;
            }
            return 1;
        case PSYNTH_CMD_CLOSE:
            d->noise = nullptr;
            return 1;
        case PSYNTH_CMD_READ_CURVE:
            return psynth_fx_drawn_curve(d->drawn, &d->drawn_changed, e, false);
        case PSYNTH_CMD_WRITE_CURVE:
            return psynth_fx_drawn_curve(d->drawn, &d->drawn_changed, e, true);
        case PSYNTH_CMD_SET_CTL:
            // Any value sent to this controller switches the coarser saw on, and it stays on until
            // the module is initialised again.
            if (e->note.ctl == 152) d->alt_saw = 1;
            return 0;
        default:
            break;
    }
    // Commands for one voice: nothing to address while every voice is idle.
    switch (e->command) {
        case PSYNTH_CMD_SET_PITCH:
        case PSYNTH_CMD_SET_VELOCITY:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET2:
        case PSYNTH_CMD_NOTE_OFF:
        case PSYNTH_CMD_SET_LOCAL_CTL:
            if (d->all_idle) return 0;
            break;
        default:
            return 0;
    }
    const int poly = d->ctl_poly;
    switch (e->command) {
        case PSYNTH_CMD_SET_PITCH:
            if (gen_voice* v = find_voice(d, e->id, poly)) {
                v->step = pitch_step(d, e->note.pitch, net->sampling_freq);
                v->vel = (int16_t)e->note.value;
            }
            return 1;
        case PSYNTH_CMD_SET_VELOCITY:
            if (gen_voice* v = find_voice(d, e->id, poly)) v->vel = (int16_t)e->note.value;
            return 1;
        case PSYNTH_CMD_SET_SAMPLE_OFFSET:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET2:
            // Each matching voice uses the shift of its own waveform. For the sine, an offset of
            // 16384 becomes 2^30 >> 10 = 2^20, half its period.
            for (gen_voice& v : d->voices) {
                if (v.id != e->id) continue;
                int shift = (v.wave >= 0 && v.wave <= 8) ? g_offset_shift[v.wave] : 0;
                v.phase = ((uint32_t)e->sample_offset.param << 16) >> shift;
            }
            return 1;
        case PSYNTH_CMD_NOTE_OFF:
            // The id is kept, so pitch and velocity events can still reach the note during its
            // release.
            if (gen_voice* v = find_voice(d, e->id, GEN_VOICES)) v->held = 0;
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL: {
            gen_voice* v = find_voice(d, e->id, poly);
            if (!v) return 0;
            if (e->note.ctl == GEN_CTL_PANNING) {
                // Scales 0..32768 to 0..256; 16384 becomes the neutral 128.
                v->pan = e->note.value >> 7;
                return 1;
            }
            if (e->note.ctl == GEN_CTL_WAVEFORM) {
                v->wave = e->note.value > 8 ? 8 : e->note.value;
                return 1;
            }
            return 0;
        }
        default:
            return 0;
    }
}
