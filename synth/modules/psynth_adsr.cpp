// The "ADSR" module type: one attack-decay-sustain-release envelope,
// written as a mono signal or used to scale the module's input. Notes and
// the State controller start and stop it; held notes are counted so that
// it can start on the first note and stop on the last.
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"
#include "synth/psynth_envelope.h"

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
    int32_t notes[ADSR_NOTES];
    int32_t notes_num;
    uint32_t update;
};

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
    case ADSR_CTL_VOLUME: e->volume = psynth_fx_clamp(d->volume, 0, 32768); break;
    case ADSR_CTL_ATTACK:
    case ADSR_CTL_DECAY:
    case ADSR_CTL_RELEASE:
        e->attack = psynth_fx_clamp(d->attack, 0, 10000);
        e->decay = psynth_fx_clamp(d->decay, 0, 10000);
        e->release = psynth_fx_clamp(d->release, 0, 10000);
        e->changed = 1;
        break;
    case ADSR_CTL_SUSTAIN_LEVEL: e->sustain = psynth_fx_clamp(d->sustain_level, 0, 32768); break;
    case ADSR_CTL_ACURVE: e->attack_curve = (uint8_t)psynth_fx_clamp(d->acurve, 0, 11); break;
    case ADSR_CTL_DCURVE: e->decay_curve = (uint8_t)psynth_fx_clamp(d->dcurve, 0, 11); break;
    case ADSR_CTL_RCURVE: e->release_curve = (uint8_t)psynth_fx_clamp(d->rcurve, 0, 11); break;
    case ADSR_CTL_SUSTAIN: e->sustain_mode = (uint8_t)psynth_fx_clamp(d->sustain, 0, 2); break;
    case ADSR_CTL_PEDAL: e->hold = (uint8_t)(d->pedal != 0); break;
    case ADSR_CTL_SMOOTH: e->smooth_mode = (uint8_t)psynth_fx_clamp(d->smooth, 0, 3); break;
    default: break;
    }
}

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
    if (d->notes_num <= 0) {
        d->notes[0] = id;
        d->notes_num = 1;
        counted = true;
    } else {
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
    if (d->on_note_on == 2 || (d->on_note_on == 1 && counted && d->notes_num == 1))
        adsr_start(m, d);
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
    if (d->on_note_off == 2 || (d->on_note_off == 1 && d->notes_num == 0 && !unknown))
        adsr_stop(m, d);
}

static int adsr_render(uint32_t mn, adsr_data* d, psynth_net* net) {
    if (!d->env.active) return 0;
    if (d->update & 1) adsr_channels(mn, d, net);
    psynth_module* m = psynth_get_module(mn, net);
    if (m->output_channels < 1 || !m->out_bufs[0]) return 0;
    const int off = m->offset, n = m->frames;
    const int r = env_render(&d->env, m->out_bufs[0] + off, n, nullptr);
    if (d->mode != 0 && r != 0) {
        const float* envb = m->out_bufs[0] + off;
        for (int ch = (m->output_channels < 2 ? m->output_channels : 2) - 1; ch >= 0; ch--) {
            float* out = m->out_bufs[ch] + off;
            const float* in = ch < m->input_channels ? m->in_bufs[ch] : nullptr;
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

int64_t psynth_adsr(int32_t mod_num, psynth_event* e, psynth_net* net) {
    switch (e->command) {
    case PSYNTH_CMD_GET_DATA_SIZE: return sizeof(adsr_data);
    case PSYNTH_CMD_GET_NAME: return psynth_fx_text("ADSR");
    case PSYNTH_CMD_GET_INFO:
        return psynth_fx_info("ADSR envelope generator. Use Sound2Ctl to convert the envelope signal "
                              "into control commands (controllers automation).",
                              "Генератор огибающей ADSR. Используйте Sound2Ctl для преобразования "
                              "сигнала огибающей в управляющие команды (автоматизация контроллеров).");
    case PSYNTH_CMD_GET_COLOR: return psynth_fx_text("#FF7F95");
    case PSYNTH_CMD_GET_INPUTS:
    case PSYNTH_CMD_GET_OUTPUTS: return 2;
    case PSYNTH_CMD_GET_FLAGS: return 0x18;
    default: break;
    }
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    adsr_data* d = m ? (adsr_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    env_state* env = &d->env;
    switch (e->command) {
    case PSYNTH_CMD_INIT:
        env_init(env, 1, net->sampling_freq);
        psynth_reserve_ctls(mn, 15, net);
        psynth_register_ctl(mn, psynth_text(80), "", 0, 32768, 32768, 0, &d->volume, -1, 0, net);
        psynth_register_ctl(mn, psynth_text(87), psynth_text(63), 0, 10000, 100, 0, &d->attack, -1, 1,
                            net);
        psynth_set_ctl_attr(mn, ADSR_CTL_ATTACK, 2, net);
        psynth_register_ctl(mn, psynth_text(88), psynth_text(63), 0, 10000, 100, 0, &d->decay, -1, 1,
                            net);
        psynth_set_ctl_attr(mn, ADSR_CTL_DECAY, 2, net);
        psynth_register_ctl(mn, psynth_text(94), "", 0, 32768, 16384, 0, &d->sustain_level, -1, 1, net);
        psynth_register_ctl(mn, psynth_text(89), psynth_text(63), 0, 10000, 100, 0, &d->release, -1, 1,
                            net);
        psynth_set_ctl_attr(mn, ADSR_CTL_RELEASE, 2, net);
        psynth_register_ctl(mn, psynth_text(433), psynth_text(41), 0, 11, 0, 1, &d->acurve, -1, 2, net);
        psynth_register_ctl(mn, psynth_text(434), psynth_text(41), 0, 11, 0, 1, &d->dcurve, -1, 2, net);
        psynth_register_ctl(mn, psynth_text(435), psynth_text(41), 0, 11, 0, 1, &d->rcurve, -1, 2, net);
        psynth_register_ctl(mn, psynth_text(92), psynth_text(46), 0, 2, 1, 1, &d->sustain, -1, 3, net);
        psynth_register_ctl(mn, psynth_text(93), psynth_text(0), 0, 1, 0, 1, &d->pedal, -1, 3, net);
        psynth_register_ctl(mn, psynth_text(436), psynth_text(40), 0, 1, 0, 1, &d->state, -1, 4, net);
        psynth_register_ctl(mn, psynth_text(437), psynth_text(43), 0, 2, 1, 1, &d->on_note_on, -1, 5,
                            net);
        psynth_register_ctl(mn, psynth_text(438), psynth_text(44), 0, 2, 1, 1, &d->on_note_off, -1, 5,
                            net);
        psynth_register_ctl(mn, psynth_text(91), psynth_text(42), 0, 2, 0, 1, &d->mode, -1, 5, net);
        psynth_register_ctl(mn, psynth_text(439), psynth_text(45), 0, 3, 2, 1, &d->smooth, -1, 5, net);
        for (int32_t& id : d->notes) id = -1;
        d->update = 0xFFFFFFFFu;
        return 1;
    case PSYNTH_CMD_SETUP_DONE:
        if (d->update & 1) adsr_channels(mn, d, net);
        d->update = 0;
        for (int k = 0; k <= ADSR_CTL_SMOOTH; k++) adsr_apply(d, k);
        env->gate = d->state != 0;
        env->stage = 0;
        env->active = 0;
        env->fade_out = 0;
        env->smooth_state = env->cur_volume = (float)env->volume / 32768.0f;
        if (d->state) {
            env->gate = 1;
            env_restart(env);
            m->change_counter++;
        }
        return 1;
    case PSYNTH_CMD_CLEAN:
        env->stage = 0;
        env->active = 0;
        env->fade_out = 0;
        env->smooth_state = env->cur_volume = (float)env->volume / 32768.0f;
        for (int32_t& id : d->notes) id = -1;
        d->notes_num = 0;
        return 1;
    case PSYNTH_CMD_RENDER: return adsr_render(mn, d, net);
    case PSYNTH_CMD_NOTE_ON:
        adsr_note_on(m, d, e->id);
        return 1;
    case PSYNTH_CMD_NOTE_OFF:
        adsr_note_off(m, d, e->id);
        return 1;
    case PSYNTH_CMD_ALL_NOTES_OFF:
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
                if (st && !env->active) env_restart(env);
            } else if (!st) {
                env_stop(env);
            } else {
                env->gate = 1;
                env_restart(env);
            }
        } else if (k == ADSR_CTL_MODE) {
            d->update |= 1;
        } else {
            adsr_apply(d, k);
        }
        return 1;
    }
    case PSYNTH_CMD_CLEAR_MODULE_BITS:
        d->update |= 1;
        return 0;
    case PSYNTH_CMD_CLOSE: return 1;
    default: return 0;
    }
}
