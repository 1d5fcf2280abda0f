// The "ADSR" module type: one attack-decay-sustain-release envelope,
// written as a mono signal or used to scale the module's input. Notes and
// the State controller start and stop it; held notes are counted so that
// it can start on the first note and stop on the last.
#include <cstddef>
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"
#include "synth/psynth_envelope.h"

// Turns note, controller and render events into calls on one env_state, which makes the signal.
// The envelope's own parameters reach it only through adsr_apply, which copies them range-limited
// from adsr_data; the other controllers are read from adsr_data where they are needed. Note events
// pass through a table of held ids that decides whether adsr_start or adsr_stop runs, and those
// two write the State field back. Rendering puts the envelope into output 0 and, when Mode is not
// 0, uses that buffer as the gain for the inputs. A new channel count is only marked in update and
// carried out at setup or at the next active render.
enum {
    ADSR_CTL_VOLUME,
    ADSR_CTL_ATTACK,
    ADSR_CTL_DECAY,
    ADSR_CTL_SUSTAIN_LEVEL,
    ADSR_CTL_RELEASE,
    ADSR_CTL_ACURVE,
    ADSR_CTL_DCURVE,
    ADSR_CTL_RCURVE,
    ADSR_CTL_SUSTAIN,
    ADSR_CTL_PEDAL,
    ADSR_CTL_STATE,
    ADSR_CTL_ON_NOTE_ON,
    ADSR_CTL_ON_NOTE_OFF,
    ADSR_CTL_MODE,
    ADSR_CTL_SMOOTH,
};
enum { ADSR_NOTES = 16 };

struct adsr_data {
    int32_t volume;
    int32_t attack;
    int32_t decay;
    int32_t sustain_level;
    int32_t release;
    int32_t acurve;
    int32_t dcurve;
    int32_t rcurve;
    int32_t sustain;
    int32_t pedal;
    int32_t state;
    int32_t on_note_on;
    int32_t on_note_off;
    int32_t mode;
    int32_t smooth;
    env_state env;
    // Ids of the held notes, with -1 in a free slot. notes_num counts the used slots, so a slot
    // and the counter have to change together.
    int32_t notes[ADSR_NOTES];
    int32_t notes_num;
    // Bit 0 asks for adsr_channels to run; no other bit is tested.
    uint32_t update;
};

// Only mode 2 is stereo; modes 0 and 1 use one channel. Inputs and outputs get the same count, and
// the request bit is cleared even when the count was already right.
static void adsr_channels(uint32_t mn, adsr_data* d, psynth_net* net) {
    const int want = d->mode == 2 ? 2 : 1;
    psynth_module* m = psynth_get_module(mn, net);
    if (m && m->output_channels != want) {
        psynth_set_number_of_inputs(want, mn, net);
        psynth_set_number_of_outputs(want, mn, net);
    }
    d->update = 0;
}

// Controller values into the envelope, each pulled into its range first.
static void adsr_apply(adsr_data* d, int k) {
    env_state* e = &d->env;
    switch (k) {
        case ADSR_CTL_VOLUME:
            e->volume = psynth_fx_clamp(d->volume, 0, 32768);
            break;
        case ADSR_CTL_ATTACK:
        case ADSR_CTL_DECAY:
        case ADSR_CTL_RELEASE:
            // A change of one time rewrites the three of them and raises changed once, so the
            // envelope sees a consistent set.
            e->attack = psynth_fx_clamp(d->attack, 0, 10000);
            e->decay = psynth_fx_clamp(d->decay, 0, 10000);
            e->release = psynth_fx_clamp(d->release, 0, 10000);
            e->changed = 1;
            break;
        case ADSR_CTL_SUSTAIN_LEVEL:
            e->sustain = psynth_fx_clamp(d->sustain_level, 0, 32768);
            break;
        case ADSR_CTL_ACURVE:
            e->attack_curve = (uint8_t)psynth_fx_clamp(d->acurve, 0, 11);
            break;
        case ADSR_CTL_DCURVE:
            e->decay_curve = (uint8_t)psynth_fx_clamp(d->dcurve, 0, 11);
            break;
        case ADSR_CTL_RCURVE:
            e->release_curve = (uint8_t)psynth_fx_clamp(d->rcurve, 0, 11);
            break;
        case ADSR_CTL_SUSTAIN:
            e->sustain_mode = (uint8_t)psynth_fx_clamp(d->sustain, 0, 2);
            break;
        case ADSR_CTL_PEDAL:
            e->hold = (uint8_t)(d->pedal != 0);
            break;
        case ADSR_CTL_SMOOTH:
            e->smooth_mode = (uint8_t)psynth_fx_clamp(d->smooth, 0, 3);
            break;
        // State, the two note modes and Mode have no copy in the envelope and end up here during
        // the setup loop.
        default:
            break;
    }
}

// The gate is set before the restart, as in the other places that start the envelope. State
// changes here without a controller event, so change_counter is raised too.
static void adsr_start(psynth_module* m, adsr_data* d) {
    d->env.gate = 1;
    env_restart(&d->env);
    d->state = 1;
    m->change_counter++;
}

static void adsr_stop(psynth_module* m, adsr_data* d) {
    env_stop(&d->env);
    d->state = 0;
    m->change_counter++;
}

static void adsr_note_on(psynth_module* m, adsr_data* d, int32_t id) {
    bool counted = false;
    // With no note held, slot 0 is known to be free and is taken without a search.
    if (d->notes_num <= 0) {
        d->notes[0] = id;
        d->notes_num = 1;
        counted = true;
    } else {
        // An id that is already held counts as known but does not raise notes_num, so one note off
        // is enough to release it.
        for (int i = 0; i < ADSR_NOTES; i++)
            if (d->notes[i] == id) counted = true;
        if (!counted)
            for (int i = 0; i < ADSR_NOTES; i++)
                if (d->notes[i] == -1) {
                    d->notes[i] = id;
                    d->notes_num++;
                    counted = true;
                    break;
                }
    }
    // With on_note_on 1, note A makes the count 1 and starts the envelope, and note B makes it 2
    // and leaves it running. A repeat of A while it is the only held note starts it again. A 17th
    // id finds no slot and stays uncounted. With 2, each note on starts it.
    if (d->on_note_on == 2 || (d->on_note_on == 1 && counted && d->notes_num == 1)) adsr_start(m, d);
}

static void adsr_note_off(psynth_module* m, adsr_data* d, int32_t id) {
    bool unknown = false;
    if (d->notes_num > 0) {
        unknown = true;
        for (int i = 0; i < ADSR_NOTES; i++)
            if (d->notes[i] == id) {
                d->notes[i] = -1;
                d->notes_num--;
                unknown = false;
                break;
            }
    }
    // With on_note_off 1 and notes A and B held, the end of A leaves a count of 1 and the envelope
    // goes on; the end of B brings it to 0 and stops it. A note off while nothing is counted also
    // stops it, which covers an envelope started from the State controller.
    if (d->on_note_off == 2 || (d->on_note_off == 1 && d->notes_num == 0 && !unknown)) adsr_stop(m, d);
}

static int adsr_render(uint32_t mn, adsr_data* d, psynth_net* net) {
    // While the envelope is inactive the outputs are left unwritten and a pending channel change
    // keeps waiting.
    if (!d->env.active) return 0;
    if (d->update & 1) adsr_channels(mn, d, net);
    // Fetched after adsr_channels, because the channel count read below may just have changed.
    psynth_module* m = psynth_get_module(mn, net);
    if (m->output_channels < 1 || !m->out_bufs[0]) return 0;
    const int off = m->offset, n = m->frames;
    const int r = env_render(&d->env, m->out_bufs[0] + off, n, nullptr);
    if (d->mode != 0 && r != 0) {
        const float* envb = m->out_bufs[0] + off;
        // Counts down because output 0 holds the envelope: channel 1 has to be multiplied first,
        // and channel 0 then overwrites the envelope with its own product.
        for (int ch = (m->output_channels < 2 ? m->output_channels : 2) - 1; ch >= 0; ch--) {
            float* out = m->out_bufs[ch] + off;
            const float* in = ch < m->input_channels ? m->in_bufs[ch] : nullptr;
            // A channel without an input is cleared, so in output 0 the bare envelope isn't heard
            // in these modes.
            if (!in) {
                for (int i = 0; i < n; i++) out[i] = 0;
                continue;
            }
            in += off;
            for (int i = 0; i < n; i++) out[i] = in[i] * envb[i];
        }
    }
    return r;
}

// The rows follow the ADSR_CTL_ order, since the handler compares the event's controller number
// with that enum. A new controller needs its row and its enum value at the same position.
static const psynth_ctl_decl adsr_ctls[] = {
    {.name = 80, .min = 0, .max = 32768, .def = 32768, .field = offsetof(adsr_data, volume)},
    {.name = 87,
     .label = 63,
     .min = 0,
     .max = 10000,
     .def = 100,
     .group = 1,
     .attr = 2,
     .field = offsetof(adsr_data, attack)},
    {.name = 88,
     .label = 63,
     .min = 0,
     .max = 10000,
     .def = 100,
     .group = 1,
     .attr = 2,
     .field = offsetof(adsr_data, decay)},
    {.name = 94,
     .min = 0,
     .max = 32768,
     .def = 16384,
     .group = 1,
     .field = offsetof(adsr_data, sustain_level)},
    {.name = 89,
     .label = 63,
     .min = 0,
     .max = 10000,
     .def = 100,
     .group = 1,
     .attr = 2,
     .field = offsetof(adsr_data, release)},
    {.name = 433,
     .label = 41,
     .min = 0,
     .max = 11,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(adsr_data, acurve)},
    {.name = 434,
     .label = 41,
     .min = 0,
     .max = 11,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(adsr_data, dcurve)},
    {.name = 435,
     .label = 41,
     .min = 0,
     .max = 11,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(adsr_data, rcurve)},
    {.name = 92,
     .label = 46,
     .min = 0,
     .max = 2,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(adsr_data, sustain)},
    {.name = 93,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(adsr_data, pedal)},
    {.name = 436,
     .label = 40,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 4,
     .field = offsetof(adsr_data, state)},
    {.name = 437,
     .label = 43,
     .min = 0,
     .max = 2,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 5,
     .field = offsetof(adsr_data, on_note_on)},
    {.name = 438,
     .label = 44,
     .min = 0,
     .max = 2,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 5,
     .field = offsetof(adsr_data, on_note_off)},
    {.name = 91,
     .label = 42,
     .min = 0,
     .max = 2,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 5,
     .field = offsetof(adsr_data, mode)},
    {.name = 439,
     .label = 45,
     .min = 0,
     .max = 3,
     .def = 2,
     .type = PSYNTH_CTL_REAL,
     .group = 5,
     .field = offsetof(adsr_data, smooth)},
};

static const psynth_module_type adsr_type = {
    .name = "ADSR",
    .info =
        "ADSR envelope generator. Use Sound2Ctl to convert the envelope signal "
        "into control commands (controllers automation).",
    .info_ru =
        "Генератор огибающей ADSR. Используйте Sound2Ctl для преобразования "
        "сигнала огибающей в управляющие команды (автоматизация контроллеров).",
    .color = "#FF7F95",
    .inputs = 2,
    .outputs = 2,
    .flags = 0x18,
    .data_size = sizeof(adsr_data),
    PSYNTH_CTLS(adsr_ctls),
};

int64_t psynth_adsr(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&adsr_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    adsr_data* d = m ? (adsr_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    env_state* env = &d->env;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            env_init(env, 1, net->sampling_freq);
            for (int32_t& id : d->notes) id = -1;
            // Sets bit 0 among the others, so the setup event fixes the channel count.
            d->update = 0xFFFFFFFFu;
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            if (d->update & 1) adsr_channels(mn, d, net);
            d->update = 0;
            // Copies the loaded controller values into the envelope. This has to come before the
            // volume state is set below, which reads env->volume.
            for (int k = 0; k <= ADSR_CTL_SMOOTH; k++) adsr_apply(d, k);
            env->gate = d->state != 0;
            env->stage = 0;
            env->active = 0;
            env->fade_out = 0;
            // The smoothed volume starts at its target, 16384 giving 0.5, so there is no glide
            // from an old value at the first note.
            env->smooth_state = env->cur_volume = (float)env->volume / 32768.0f;
            // A State value that was on at setup starts the envelope without a note.
            if (d->state) {
                env->gate = 1;
                env_restart(env);
                m->change_counter++;
            }
            return 1;
        // Silences the envelope and forgets the held notes, but leaves State and the gate as they
        // are.
        case PSYNTH_CMD_CLEAN:
            env->stage = 0;
            env->active = 0;
            env->fade_out = 0;
            env->smooth_state = env->cur_volume = (float)env->volume / 32768.0f;
            for (int32_t& id : d->notes) id = -1;
            d->notes_num = 0;
            return 1;
        case PSYNTH_CMD_RENDER:
            return adsr_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            adsr_note_on(m, d, e->id);
            return 1;
        case PSYNTH_CMD_NOTE_OFF:
            adsr_note_off(m, d, e->id);
            return 1;
        case PSYNTH_CMD_ALL_NOTES_OFF:
            // With on_note_off 0 this event is ignored and the held notes stay counted.
            if (d->on_note_off != 0) {
                adsr_stop(m, d);
                for (int32_t& id : d->notes) id = -1;
                d->notes_num = 0;
            }
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL: {
            psynth_apply_ctl_value(m, e);
            const int k = e->note.ctl;
            if (k == ADSR_CTL_STATE) {
                const int st = d->state != 0;
                if (st == (env->gate != 0)) {
                    // The gate can be on while the envelope is inactive, for example after the
                    // clean event. Writing State 1 then restarts it, while the same write during a
                    // running envelope changes nothing.
                    if (st && !env->active) env_restart(env);
                } else if (!st) {
                    env_stop(env);
                } else {
                    env->gate = 1;
                    env_restart(env);
                }
            } else if (k == ADSR_CTL_MODE) {
                // The channel count isn't changed here; the next render with an active envelope
                // does it.
                d->update |= 1;
            } else {
                adsr_apply(d, k);
            }
            return 1;
        }
        case PSYNTH_CMD_CLEAR_MODULE_BITS:
            d->update |= 1;
            return 0;
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
