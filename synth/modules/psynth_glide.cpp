// The "Glide" module type: passes notes on to the linked modules and moves
// each note's pitch smoothly from the previous note to its own through a
// stream of set-pitch events (per voice, or as one legato voice), with
// transposition and a frequency ratio.
#include <cstddef>
#include <cmath>

#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// The numbers by which events name a controller; gl_ctls lists its entries in the same order.
enum {
    GL_CTL_RESPONSE,
    GL_CTL_RATE,
    GL_CTL_RESET_FIRST,
    GL_CTL_POLY,
    GL_CTL_PITCH,
    GL_CTL_PITCH_SCALE,
    GL_CTL_RESET,
    GL_CTL_OCTAVE,
    GL_CTL_MUL,
    GL_CTL_DIV,
};
// GL_MONO is the index of one extra slot behind the ordinary voices. The active mask has 32 bits,
// one per ordinary voice, so raising GL_VOICES would need a wider mask.
enum { GL_VOICES = 32, GL_MONO = 32 };

// A state of 1 means held, a value between 0 and 1 released but still gliding, and 0 at rest. cur
// is the pitch on its way to target. In the legato slot, mirror is the index of the voice being
// followed, or -1. serial grows with each note-on and tells which held note is newest.
struct gl_voice {
    float state;
    int32_t id;
    int32_t vel;
    int32_t target;
    float cur;
    int32_t mirror;
    int32_t serial;
};

struct gl_data {
    int32_t response;
    int32_t rate;
    int32_t reset_first;
    int32_t poly;
    int32_t pitch;
    int32_t pitch_scale;
    int32_t reset;
    int32_t octave;
    int32_t mul;
    int32_t div;
    int32_t step_pos;
    gl_voice v[GL_VOICES + 1];
    // One bit per held voice. A released voice loses its bit at once, although its glide may run
    // on.
    uint32_t active;
    int32_t search;
    int32_t last;
    int32_t counter;
};

// With last at -1 the next note starts at its own pitch instead of gliding from an old one. No
// events are sent, so callers that must silence the receivers do that themselves.
static void gl_reset_voices(gl_data* d) {
    for (auto& v : d->v) {
        v.state = 0;
        v.id = -1;
        v.mirror = -1;
    }
    d->active = 0;
    d->last = -1;
}

// Smaller numbers are higher pitches, 3072 to the octave. The defaults 600 and 10 cancel out and
// leave t unchanged. A pitch of 700 at scale 100 subtracts 100 x 256 x 100 / 1000 = 2560, and one
// more octave subtracts 3072.
static int32_t gl_effective(const gl_data* d, int32_t t) {
    const int32_t pitch = psynth_fx_clamp(d->pitch, 0, 1200);
    const int32_t scale = psynth_fx_clamp(d->pitch_scale, 1, 200);
    const int32_t oct = psynth_fx_clamp(d->octave, 0, 20);
    int32_t e = t - (int32_t)(((int64_t)pitch * 256 - 153600) * scale / 1000) - oct * 3072 + 30720;
    const int32_t mul = psynth_fx_clamp(d->mul, 1, 256);
    const int32_t div = psynth_fx_clamp(d->div, 1, 256);
    // The ratio is applied to a frequency and turned back into a pitch: 3/2 lowers the number by
    // about 1797. A ratio of 1/1 skips this and keeps the exact integer. The clamps to at least 1
    // prevent a division by zero and the logarithm of zero.
    if (mul > 1 || div > 1) {
        float f = std::exp2((float)(30720 - e) / 3072.0f) * 16.333984f * (float)mul;
        if (div >= 2) f /= (float)div;
        e = (int32_t)(30720.0f - std::log2(f / 16.333984f) * 3072.0f);
    }
    return e;
}

// Mixes the module index into the note id, so notes from several modules are unlikely to collide
// at a shared receiver. Within one module different ids stay different. Note-on and the later
// events must pass the same index or they will not match: index 1 with id 5 gives 134221861.
static uint32_t gl_out_id(uint32_t m, int32_t id) {
    return ((m << ((m & 3) + 26)) | ((m & 15) << 12)) ^ (m * 32 + (uint32_t)id);
}

static void gl_send(psynth_module* m, int command, int32_t id, int32_t offset, int32_t vel, int32_t pitch,
                    psynth_net* net) {
    psynth_event e{};
    e.command = command;
    e.id = id;
    e.offset = offset;
    e.note.value = (uint16_t)psynth_fx_clamp(vel, 0, 0xFFFF);
    e.note.pitch = pitch;
    psynth_send_note_to_outputs(m, &e, net, pitch);
}

// The voice carrying an outgoing id, also one whose glide has ended (a
// set-pitch wakes it); free voices carry no id.
static int gl_find(const gl_data* d, int32_t id) {
    // Free voices hold -1, so without this test such an id would match one of them.
    if (id == -1) return -1;
    for (int i = 0; i < GL_VOICES; i++)
        if (d->v[i].id == id) return i;
    return -1;
}

// Picks a voice, decides where its glide starts and announces the note at that starting pitch;
// gl_step then sends the movement. In legato mode a note played over a held one just redirects the
// sounding note.
static void gl_note_on(psynth_module* m, gl_data* d, const psynth_event* e, psynth_net* net) {
    const int32_t id = (int32_t)gl_out_id((uint32_t)(m - net->mods), e->id);
    bool reused = false;
    for (int i = 0; i < GL_VOICES; i++)
        if (d->v[i].id == id) {
            d->v[i].state = 0;
            d->v[i].id = -1;
            d->active &= ~(1u << i);
            reused = true;
        }
    // The search starts at the voice chosen last and takes one at rest, then a released one. If
    // all are held, it takes the voice just before the start: with a start of 5, voice 4.
    int s = psynth_fx_clamp(d->search, 0, GL_VOICES - 1), chosen = -1;
    for (int i = 0; i < GL_VOICES && chosen < 0; i++) {
        const int k = (s + i) % GL_VOICES;
        if (d->v[k].state == 0) chosen = k;
    }
    for (int i = 0; i < GL_VOICES && chosen < 0; i++) {
        const int k = (s + i) % GL_VOICES;
        if (d->v[k].state < 1) chosen = k;
    }
    if (chosen < 0) chosen = (s + GL_VOICES - 1) % GL_VOICES;
    d->search = chosen;
    gl_voice& v = d->v[chosen];
    v.state = 1;
    v.id = id;
    v.serial = d->counter++;
    v.vel = e->note.value;
    // The limit of 2^24 keeps the pitch exact as a float and leaves room for the integer
    // arithmetic in gl_effective.
    v.target = psynth_fx_clamp(e->note.pitch, -(1 << 24), 1 << 24);
    v.mirror = -1;
    const bool mono = d->poly == 0;
    // There is no glide after a reset, for the first note of a phrase when that is asked for, or
    // at full response, where one step would cover the distance anyway. Otherwise the start is the
    // previous note's current pitch, even in mid-glide.
    if (d->last < 0 || (d->reset_first && d->active == 0) || d->response >= 1000)
        v.cur = (float)gl_effective(d, v.target);
    else
        v.cur = mono ? d->v[GL_MONO].cur : d->v[psynth_fx_clamp(d->last, 0, GL_MONO)].cur;
    d->last = chosen;
    // Must be read before the new voice's bit is set, or each note would seem to overlap another.
    const bool held = d->active != 0;
    if (mono) {
        gl_voice& mv = d->v[GL_MONO];
        if (held) {
            mv.vel = v.vel;
            mv.target = v.target;
            mv.mirror = chosen;
        } else {
            // The legato note keeps the id of the key that began it. If A starts it, B takes over,
            // A is released and B is struck again, the receivers still hold A's id, which has to
            // be ended before B's note starts.
            if (reused && id != mv.id && mv.id != -1)
                gl_send(m, PSYNTH_CMD_NOTE_OFF, mv.id, e->offset, mv.vel, (int32_t)mv.cur, net);
            mv = v;
            // Set after the copy, which brought over the -1 of the new voice.
            mv.mirror = chosen;
        }
    }
    d->active |= 1u << chosen;
    // Muting suppresses the event but not the bookkeeping above, so the voice is still recorded as
    // held.
    if ((mono && held) || (m->render_state & PSYNTH_RT_MUTED)) return;
    gl_send(m, PSYNTH_CMD_NOTE_ON, id, e->offset, v.vel, (int32_t)v.cur, net);
}

static int64_t gl_note_off(psynth_module* m, gl_data* d, const psynth_event* e, psynth_net* net) {
    if (!d->active) return 0;
    const int32_t id = (int32_t)gl_out_id((uint32_t)(m - net->mods), e->id);
    int k = -1;
    for (int i = 0; i < GL_VOICES; i++)
        if ((d->active & (1u << i)) && d->v[i].id == id) k = i;
    if (k < 0) return 1;
    // Just under 1 marks the voice as released while letting its glide continue; gl_step shrinks
    // the value to 0.
    d->v[k].state = 0.999f;
    d->active &= ~(1u << k);
    if (d->poly == 0) {
        gl_voice& mv = d->v[GL_MONO];
        if (mv.mirror == k) {
            // Releasing the followed key while others are down glides to the most recently started
            // of them: with A and B held, letting go of B returns to A. Releasing a key that is
            // not followed sends nothing.
            if (d->active) {
                int best = -1;
                for (int i = 0; i < GL_VOICES; i++)
                    if ((d->active & (1u << i)) && (best < 0 || d->v[i].serial > d->v[best].serial)) best = i;
                mv.vel = d->v[best].vel;
                mv.target = d->v[best].target;
                mv.mirror = best;
            } else {
                if (mv.state >= 1) mv.state = 0.999f;
                // Sent under the id that opened the legato note, which may differ from the key
                // just released.
                gl_send(m, PSYNTH_CMD_NOTE_OFF, mv.id, e->offset, mv.vel, (int32_t)mv.cur, net);
            }
        }
    } else {
        gl_send(m, PSYNTH_CMD_NOTE_OFF, id, e->offset, e->note.value, (int32_t)d->v[k].cur, net);
    }
    return 1;
}

static void gl_all_off(psynth_module* m, gl_data* d, const psynth_event* e, psynth_net* net) {
    psynth_event o{};
    o.command = PSYNTH_CMD_ALL_NOTES_OFF;
    o.offset = e ? e->offset : 0;
    psynth_send_event_to_outputs(m, &o, net);
}

static void gl_step(psynth_module* m, gl_data* d, int32_t offset, psynth_net* net) {
    const bool mono = d->poly == 0;
    const int first = mono ? GL_MONO : 0, last = mono ? GL_MONO : GL_VOICES - 1;
    // The share of the remaining distance covered per step. At 500 a glide from 1000 to 2000
    // passes 1500, 1750 and 1875.
    const float c = (float)psynth_fx_clamp(d->response, 1, 1000) / 1000.0f;
    for (int i = first; i <= last; i++) {
        gl_voice& v = d->v[i];
        if (v.state == 0) continue;
        if (v.state < 1) {
            // The release fades at the same rate as the glide. At a response of 500, 0.999 falls
            // below 0.01 on the seventh step, and the voice is skipped from the next one on.
            v.state *= 1 - c;
            if (v.state < 0.01f) v.state = 0;
        }
        const int32_t before = (int32_t)v.cur;
        // The target is recalculated at each step, so turning a pitch, octave or ratio controller
        // bends notes that are already gliding.
        v.cur = std::fmaf(v.cur, 1 - c, (float)gl_effective(d, v.target) * c);
        const int32_t after = (int32_t)v.cur;
        // Receivers hear of whole-unit changes alone; smaller movements add up in cur until they
        // cross a unit.
        if (after != before) gl_send(m, PSYNTH_CMD_SET_PITCH, v.id, offset, v.vel, after, net);
    }
}

static void gl_render(uint32_t mn, gl_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    if (m->render_state & PSYNTH_RT_MUTED) {
        for (int i = 0; i <= GL_MONO; i++) {
            const int bit = i == GL_MONO ? 0 : i;
            if (!(d->active & (1u << bit))) continue;
            psynth_event e{};
            e.command = PSYNTH_CMD_NOTE_OFF;
            e.id = d->v[i].id;
            e.offset = m->offset;
            e.note.value = 256;
            psynth_send_event_to_outputs(m, &e, net);
            if (d->v[i].state >= 1) d->v[i].state = 0.999f;
        }
        // With the mask empty, later muted blocks send no more note-offs unless a new note
        // arrives.
        d->active = 0;
        return;
    }
    const int32_t sr = psynth_fx_clamp(d->rate, 1, 32768);
    // The distance between steps in 1/256 frame: at 44100 Hz and a rate of 150 it is 75264, which
    // is 294 frames.
    int32_t step = (int32_t)((int64_t)net->sampling_freq * 256 / sr);
    if (step < 1) step = 1;
    // Raising the rate shortens the step, which can leave the old position beyond it.
    if (d->step_pos < 0 || d->step_pos >= step) d->step_pos = 0;
    int pos = 0;
    while (pos < m->frames) {
        // Rounds up to whole frames and stops at the block's end. The excess is carried over
        // below, so fractional steps keep their average rate: a step of 300 is reached after 2
        // frames, or 512, and leaves 212.
        int piece = (step - d->step_pos + 255) / 256;
        if (piece > m->frames - pos) piece = m->frames - pos;
        if (piece < 1) piece = 1;
        pos += piece;
        d->step_pos += piece * 256;
        if (d->step_pos >= step) {
            d->step_pos %= step;
            // The event falls on the last frame of the piece, which is still inside this block.
            gl_step(m, d, m->offset + pos - 1, net);
        }
    }
}

static const psynth_ctl_decl gl_ctls[] = {
    {.name = 140, .min = 0, .max = 1000, .def = 500, .field = offsetof(gl_data, response)},
    {.name = 318,
     .label = 61,
     .min = 1,
     .max = 32768,
     .def = 150,
     .normal = 150,
     .attr = 2,
     .field = offsetof(gl_data, rate)},
    {.name = 418,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(gl_data, reset_first)},
    {.name = 90,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(gl_data, poly)},
    {.name = 273,
     .label = 70,
     .min = 0,
     .max = 1200,
     .def = 600,
     .normal = 600,
     .group = 1,
     .show_offset = -600,
     .field = offsetof(gl_data, pitch)},
    {.name = 274,
     .label_str = "%",
     .min = 0,
     .max = 200,
     .def = 100,
     .normal = 100,
     .group = 1,
     .field = offsetof(gl_data, pitch_scale)},
    {.name = 419,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(gl_data, reset)},
    {.name = 488,
     .min = 0,
     .max = 20,
     .def = 10,
     .type = PSYNTH_CTL_REAL,
     .normal = 10,
     .group = 1,
     .show_offset = -10,
     .field = offsetof(gl_data, octave)},
    {.name = 456,
     .min = 1,
     .max = 256,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .normal = 1,
     .group = 1,
     .attr = 2,
     .field = offsetof(gl_data, mul)},
    {.name = 457,
     .min = 1,
     .max = 256,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .normal = 1,
     .group = 1,
     .attr = 2,
     .field = offsetof(gl_data, div)},
};

// No audio inputs or outputs are declared, since the module works on events alone.
static const psynth_module_type gl_type = {
    .name = "Glide",
    .info =
        "Glide is similar to the MultiSynth (which sends the input events to the connected "
        "output modules), but it also adds the commands of smooth transition between the notes.",
    .info_ru =
        "Glide принимает на вход ноты, а на выходе выдает команды плавного перехода между этими "
        "нотами. К выходу нужно подключать, например, модули-генераторы.",
    .color = "#4EFF00",
    .flags = 0x60008,
    .flags2 = 2,
    .data_size = sizeof(gl_data),
    PSYNTH_CTLS(gl_ctls),
};

int64_t psynth_glide(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&gl_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    gl_data* d = m ? (gl_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            d->step_pos = 0;
            gl_reset_voices(d);
            // gl_reset_voices leaves the serial numbers alone, so they are cleared here along with
            // the counter they come from.
            for (auto& v : d->v) v.serial = 0;
            d->search = 0;
            d->counter = 0;
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
        case PSYNTH_CMD_CLOSE:
            return 1;
        case PSYNTH_CMD_CLEAN:
            gl_reset_voices(d);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
            gl_note_on(m, d, e, net);
            return 1;
        case PSYNTH_CMD_SET_PITCH:
        case PSYNTH_CMD_SET_VELOCITY: {
            const int32_t id = (int32_t)gl_out_id(mn, e->id);
            const int k = gl_find(d, id);
            if (k < 0) return 1;
            gl_voice& v = d->v[k];
            gl_voice& mv = d->v[GL_MONO];
            const bool mirrored = d->poly == 0 && mv.mirror == k;
            v.vel = e->note.value;
            if (mirrored) mv.vel = v.vel;
            // A pitch event is not passed on: it moves the target, and gl_step sends the way
            // there. A velocity event is forwarded at once.
            if (e->command == PSYNTH_CMD_SET_PITCH) {
                v.target = psynth_fx_clamp(e->note.pitch, -(1 << 24), 1 << 24);
                // Wakes a released or resting voice for a further glide without marking it as held
                // again.
                if (v.state < 1) v.state = 0.999f;
                if (mirrored) {
                    mv.target = v.target;
                    if (mv.state < 1) mv.state = 0.999f;
                }
            } else {
                psynth_event o = *e;
                // While the legato slot follows this voice, the receivers know the note by the
                // slot's id.
                o.id = mirrored ? mv.id : id;
                psynth_send_event_to_outputs(m, &o, net);
            }
            return 1;
        }
        case PSYNTH_CMD_NOTE_OFF:
            return gl_note_off(m, d, e, net);
        case PSYNTH_CMD_ALL_NOTES_OFF:
            for (auto& v : d->v)
                if (v.state >= 1) v.state = 0.999f;
            d->active = 0;
            gl_all_off(m, d, e, net);
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            // The two modes keep the sounding notes in different slots, so a switch silences the
            // receivers and forgets the voices.
            if (e->note.ctl == GL_CTL_POLY) {
                gl_all_off(m, d, e, net);
                gl_reset_voices(d);
                return 0;
            }
            if (e->note.ctl == GL_CTL_RESET) {
                // Works as a push button: the value returns to 0 as soon as it has acted.
                d->reset = 0;
                gl_all_off(m, d, e, net);
                gl_reset_voices(d);
                return 1;
            }
            return 0;
        case PSYNTH_CMD_RENDER:
            gl_render(mn, d, net);
            return 0;
        default:
            return 0;
    }
}
