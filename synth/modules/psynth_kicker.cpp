// The "Kicker" module type: a bass drum of up to four voices, each one
// oscillator (triangle, square or sine) under a linear attack/release
// envelope whose level also scales the oscillator's speed, so the pitch
// falls with the amplitude. Renders at the net's own rate.
#include <cstddef>
#include <cmath>
#include <cstring>

#include "base/sprofile.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// Turns note events into decaying drum hits. A note on claims a voice; kick_render then runs each
// playing voice within the polyphony through wave, envelope and phase into one temporary buffer
// and passes that on to be mixed. The envelope level rises while attacking is set and then falls
// by itself until it drops below zero, which frees the voice. all_idle links the two sides: a note
// on clears it, a render that finds no playing voice sets it, and while it is set, pitch,
// velocity, note-off and local controller events are ignored.
#define KICK_VOICES 4
// Full envelope level, 2^30. The room above it in 32 bits matters: an attack step cannot wrap past
// it, and a release that goes below zero wraps to a value larger than it, which is how kick_render
// detects the end.
#define KICK_ENV_MAX 0x40000000u
// Older projects: envelope lengths in whole 1024-frame steps, and a boost
// without the x64 factor between these two versions.
#define KICK_VERSION_EXACT_ENV 0x01090600u
// The first bound is inclusive and the second exclusive; projects older than the first use the x64
// factor too.
#define KICK_VERSION_BOOST_FROM 0x01070001u
#define KICK_VERSION_BOOST_TO 0x01090400u

// Same order as the entries of kick_ctls. The local controller event compares its controller
// number with these values, so a new entry must go to the same place in both.
enum {
    KICK_CTL_VOLUME,
    KICK_CTL_WAVEFORM,
    KICK_CTL_PANNING,
    KICK_CTL_ATTACK,
    KICK_CTL_RELEASE,
    KICK_CTL_BOOST,
    KICK_CTL_ACCEL,
    KICK_CTL_POLYPHONY,
    KICK_CTL_NO_CLICK,
};

// A voice can be playing with the id -1: it still sounds its release, but events can no longer
// address it.
struct kick_voice {
    uint8_t playing;
    int32_t id;
    int32_t vel;
    uint32_t phase;
    // Phase advance per frame at full level; lower levels use a proportional part of it.
    uint32_t step;
    uint32_t level;
    int32_t attacking;
    // Set until the release first comes down to the threshold, so that the level is placed exactly
    // on it just once.
    uint8_t latch;
    psynth_mix_state mix;
    int32_t wave;
    // Added to the module's panning; 128 is neutral.
    int32_t pan;
};

struct kick_data {
    int32_t ctl_volume;
    int32_t ctl_wave;
    int32_t ctl_pan;
    int32_t ctl_attack;
    int32_t ctl_release;
    int32_t ctl_boost;
    int32_t ctl_accel;
    int32_t ctl_poly;
    int32_t ctl_no_click;
    kick_voice voices[KICK_VOICES];
    uint8_t all_idle;
    int32_t next_voice;
    float smooth[2];
};

static inline int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

static int kick_poly(const kick_data* d) {
    return clampi(d->ctl_poly, 1, KICK_VOICES);
}

// Note on and note off search all the voices, so one above a lowered polyphony can still be
// released. The other events search only the voices that are being rendered.
static kick_voice* kick_find(kick_data* d, int32_t id, int limit) {
    for (int i = 0; i < limit && i < KICK_VOICES; i++)
        if (d->voices[i].id == id) return &d->voices[i];
    return nullptr;
}

static uint32_t kick_step(int32_t pitch, int rate) {
    return psynth_freq_to_step(psynth_pitch_to_freq(pitch / 4), rate);
}

static int64_t kick_note_on(kick_data* d, const psynth_event* e, psynth_net* net) {
    const int poly = kick_poly(d);
    int n = 0;
    // With nothing sounding, allocation restarts at voice 0. Otherwise a voice with the same id is
    // sent into its release and loses the id, so later events reach only the new note.
    if (d->all_idle) {
        d->next_voice = 0;
    } else {
        if (kick_voice* old = kick_find(d, e->id, KICK_VOICES)) {
            old->attacking = 0;
            old->id = -1;
        }
        n = psynth_find_free_voice(&d->next_voice, poly, [d](int i) { return d->voices[i].playing != 0; });
    }
    kick_voice* v = &d->voices[n];
    const int wave = clampi(d->ctl_wave, 0, 2);
    v->playing = 1;
    v->vel = (int16_t)e->note.value;
    v->id = e->id;
    v->step = kick_step(e->note.pitch, net->sampling_freq);
    // Both starts are zero crossings of their waves.
    v->phase = d->ctl_no_click ? (wave == 2 ? 0x80000u : 0x40000u) : 0;
    v->level = 0;
    v->attacking = 1;
    v->latch = 1;
    // Tells the mixer state that this is a new note rather than a continuation of the voice's last
    // one.
    v->mix.reset = 1;
    v->wave = wave;
    v->pan = 128;
    d->all_idle = 0;
    return 1;
}

static inline float kick_wave(int wave, uint32_t phase, float square_amp) {
    switch (wave) {
        case 0: {
            // Bits 3 to 18 of the phase form a 16-bit ramp and bit 19 picks its direction: up from
            // -32767 at phase 0, then down from 32767 at phase 0x80000. The triangle thus repeats
            // every 0x100000 units, the square and sine every 0x200000.
            int32_t x = (int32_t)(phase >> 3);
            int32_t w = (phase & (1u << 19)) ? ((x & 8191) ^ 32767) - (x & 57344) : (x & 65535) - 32767;
            return (float)w / 32768.0f;
        }
        case 1:
            return ((phase & (1u << 20)) ? 0.999969482421875f : -0.999969482421875f) * square_amp;
        default:
            // The added 0x80000 is a quarter turn, so phase 0 gives the sine's peak and phase
            // 0x80000 its zero crossing.
            return sinf((float)((double)((phase + 0x80000u) & 0x1FFFFFu) / 2097152.0 * 2.0 * M_PI));
    }
}

static int64_t kick_render(uint32_t mod_num, kick_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    const int frames = m->frames, offset = m->offset;
    const int rate = net->sampling_freq;
    float* buf = psynth_get_temp_buf(mod_num, net, 0);
    // Assumed idle until a playing voice turns up. A voice that ends during this block still
    // leaves the flag at 0; the next render sets it.
    d->all_idle = 1;
    int result = PSYNTH_RENDER_NOTHING;
    if (!buf || frames <= 0 || frames > net->max_buf_size) return result;
    bool first = true;
    uint32_t attack_step = KICK_ENV_MAX, release_step = KICK_ENV_MAX, threshold = 0, boost = 0;
    for (int vi = 0; vi < kick_poly(d); vi++) {
        kick_voice* v = &d->voices[vi];
        if (!v->playing) continue;
        d->all_idle = 0;
        // These values depend only on the controllers and the net, so the first playing voice
        // computes them for the rest.
        if (first) {
            first = false;
            // 256 means one second. A release of 32 at 44100 Hz gives 5512 frames, or 5120 after
            // the rounding for older projects. A length of 0 makes the step cover the full range
            // in one frame.
            int32_t a = (int32_t)((int64_t)rate * clampi(d->ctl_attack, 0, 512) / 256);
            int32_t r = (int32_t)((int64_t)rate * clampi(d->ctl_release, 0, 512) / 256);
            if (net->base_version < KICK_VERSION_EXACT_ENV) {
                a &= ~1023;
                r &= ~1023;
            }
            attack_step = a > 0 ? KICK_ENV_MAX / (uint32_t)a : KICK_ENV_MAX;
            release_step = r > 0 ? KICK_ENV_MAX / (uint32_t)r : KICK_ENV_MAX;
            // The level at which the release slows down. An acceleration of 256 puts it at
            // 768/1024 of full level, 1024 at zero.
            threshold = (uint32_t)(1024 - clampi(d->ctl_accel, 0, 1024)) << 20;
            uint32_t b = (uint32_t)clampi(d->ctl_boost, 0, 1024);
            bool old =
                net->base_version >= KICK_VERSION_BOOST_FROM && net->base_version < KICK_VERSION_BOOST_TO;
            boost = old ? b : b * 64;
        }
        // Volume 256 and velocity 256 give 1.0. kick_wave applies this to the square only.
        const float square_amp = (float)(d->ctl_volume * v->vel / 2) / 32768.0f;
        uint32_t phase = v->phase, level = v->level;
        int32_t attacking = v->attacking;
        uint8_t latch = v->latch;
        int produced = frames;
        for (int i = 0; i < frames; i++) {
            float w = kick_wave(v->wave, phase, square_amp);
            // Boost lifts the amplitude, while level >> 11 pulls it to zero at the end so that no
            // step remains. With a boost of 65536 the amplitude stays full until the level falls
            // below an eighth of its maximum, then drops linearly.
            uint32_t amp = boost + (level >> 14);
            if ((level >> 11) < amp) amp = level >> 11;
            if (amp > 65536) amp = 65536;
            buf[i] = w * (float)amp / 65536.0f;
            // 64-bit so that notes far above pitch 0 do not wrap the product.
            phase += (uint32_t)(((uint64_t)(level >> 20) * v->step) >> 10);
            if (attacking) {
                level += attack_step;
                if (level >= KICK_ENV_MAX) {
                    level = KICK_ENV_MAX;
                    attacking = 0;
                }
            } else {
                // Above the threshold the level loses two steps per frame, below it one. If either
                // subtraction passes zero, the unsigned result lands far above KICK_ENV_MAX, even
                // with the largest step.
                uint32_t dl = level - release_step;
                if (dl > threshold) {
                    level = dl - release_step;
                } else {
                    level = latch ? threshold : dl;
                    latch = 0;
                }
                if (level > KICK_ENV_MAX) {
                    level = 0;
                    v->playing = 0;
                    // Only this many frames of buf were written for this voice; the rest may hold
                    // older data.
                    produced = i + 1;
                    break;
                }
            }
        }
        v->phase = phase;
        v->level = level;
        v->attacking = attacking;
        v->latch = latch;
        // A finished voice gives up its id, so late events for the note do not find it.
        if (!v->playing) v->id = -1;
        int64_t vol = (int64_t)(d->ctl_volume * v->vel / 2);
        int64_t pan = (int64_t)((d->ctl_pan + v->pan) * 256 - 32768);
        // Volume goes in the low 32 bits and panning in the high ones; the mask keeps a negative
        // volume out of the panning half. Both pannings at 128 give 256 * 256 - 32768 = 32768, the
        // middle of the controller's range.
        int64_t vol_pan = (vol & 0xFFFFFFFF) | (pan << 32);
        result =
            psynth_render_internal_rate(result, m->out_bufs, m->output_channels < 2 ? 1 : 2, offset, frames,
                                        buf, nullptr, produced, vol_pan, &v->mix, d->smooth, rate);
    }
    return result;
}

static const psynth_ctl_decl kick_ctls[] = {
    {.name = 80, .min = 0, .max = 256, .def = 256, .field = offsetof(kick_data, ctl_volume)},
    {.name = 84,
     .label = 18,
     .min = 0,
     .max = 2,
     .def = 2,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(kick_data, ctl_wave)},
    {.name = 85,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .show_offset = -128,
     .field = offsetof(kick_data, ctl_pan)},
    {.name = 87,
     .label = 73,
     .min = 0,
     .max = 512,
     .def = 0,
     .group = 1,
     .field = offsetof(kick_data, ctl_attack)},
    {.name = 89,
     .label = 73,
     .min = 0,
     .max = 512,
     .def = 32,
     .group = 1,
     .field = offsetof(kick_data, ctl_release)},
    {.name = 221, .min = 0, .max = 1024, .def = 0, .group = 1, .field = offsetof(kick_data, ctl_boost)},
    {.name = 222,
     .min = 0,
     .max = 1024,
     .def = 256,
     .normal = 256,
     .group = 1,
     .field = offsetof(kick_data, ctl_accel)},
    {.name = 90,
     .label = 58,
     .min = 1,
     .max = KICK_VOICES,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(kick_data, ctl_poly)},
    {.name = 223,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(kick_data, ctl_no_click)},
};

static const psynth_module_type kick_type = {
    .name = "Kicker",
    .info = "Bass drum synthesizer.\nLocal controllers: Waveform, Panning",
    .info_ru =
        "Генератор барабана \"бочка\".\nЛокальные контроллеры: "
        "Форма волны, Панорама",
    .color = "#009BFF",
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR,
    .data_size = sizeof(kick_data),
    PSYNTH_CTLS(kick_ctls),
};

// The first switch finishes whatever works without a sounding voice. Events aimed at a running
// note fall through to the second switch, unless all voices are idle.
int64_t psynth_kicker(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&kick_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    kick_data* d = m ? (kick_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            m = psynth_get_module(mn, net);
            d = (kick_data*)m->data;
            // Ids must start at -1, since a zeroed voice would match a note whose id is 0.
            for (kick_voice& v : d->voices) {
                v = kick_voice{};
                v.id = -1;
                v.pan = 128;
            }
            d->all_idle = 1;
            d->next_voice = 0;
            int rate = psynth_rate(net);
            // One-pole smoothing coefficients for 100 Hz. The two add up to 1, so a steady value
            // passes unchanged; at 44100 Hz, a is about 0.986.
            float a = (float)exp(-2.0 * M_PI * 100.0 / rate);
            d->smooth[0] = 1.0f - a;
            d->smooth[1] = a;
            psynth_get_temp_buf(mn, net, 0);
            return 1;
        }
        // Silences the voices at once, without a release, unlike ALL_NOTES_OFF below, which lets
        // them fade.
        case PSYNTH_CMD_CLEAN:
            for (kick_voice& v : d->voices) {
                v.playing = 0;
                v.id = -1;
            }
            d->all_idle = 1;
            return 1;
        case PSYNTH_CMD_RENDER:
            return kick_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            return kick_note_on(d, e, net);
        case PSYNTH_CMD_ALL_NOTES_OFF:
            for (kick_voice& v : d->voices) {
                v.attacking = 0;
                v.id = -1;
            }
            return 1;
        case PSYNTH_CMD_CLOSE:
            return 1;
        case PSYNTH_CMD_SET_PITCH:
        case PSYNTH_CMD_SET_VELOCITY:
        case PSYNTH_CMD_NOTE_OFF:
        case PSYNTH_CMD_SET_LOCAL_CTL:
            if (d->all_idle) return 0;
            break;
        default:
            return 0;
    }
    switch (e->command) {
        case PSYNTH_CMD_SET_PITCH:
            if (kick_voice* v = kick_find(d, e->id, kick_poly(d))) {
                // Phase and envelope carry on, so the pitch bends without restarting the hit.
                v->step = kick_step(e->note.pitch, net->sampling_freq);
                v->vel = (int16_t)e->note.value;
            }
            return 1;
        case PSYNTH_CMD_SET_VELOCITY:
            if (kick_voice* v = kick_find(d, e->id, kick_poly(d))) v->vel = (int16_t)e->note.value;
            return 1;
        // Only cuts the attack short; a voice already in its release is unaffected. The id stays,
        // so the fading note can still be changed.
        case PSYNTH_CMD_NOTE_OFF:
            if (kick_voice* v = kick_find(d, e->id, KICK_VOICES)) v->attacking = 0;
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL: {
            kick_voice* v = kick_find(d, e->id, kick_poly(d));
            if (!v) return 0;
            if (e->note.ctl == KICK_CTL_PANNING) {
                // Scales the 16-bit event value to panning units: 0x4000 becomes 128, the neutral
                // position, and 0x8000 becomes 256.
                v->pan = (e->note.value >> 7) & 511;
                return 1;
            }
            if (e->note.ctl == KICK_CTL_WAVEFORM) {
                // The waveform number is taken unscaled, and values above 2 select the sine. It
                // lasts until the voice's next note on, which reloads the module's setting.
                v->wave = e->note.value > 2 ? 2 : e->note.value;
                return 1;
            }
            return 0;
        }
        default:
            return 0;
    }
}
