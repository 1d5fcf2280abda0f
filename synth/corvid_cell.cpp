// What one pattern cell does when the song reaches it: notes, note
// commands, controllers and effects, and the per-tick work of a track
// (slides, vibrato, arpeggio, delays and retriggers). Runs on the render
// thread: queues module events, allocates nothing.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/srand.h"
#include "synth/corvid.h"

int corvid_half_sine(int i) {
    static const struct Table {
        uint8_t v[256];
        Table() {
            for (int k = 0; k < 256; k++) {
                int s = (int)(256.0 * sin(M_PI * k / 256.0));
                v[k] = (uint8_t)(s > 255 ? 255 : s);
            }
        }
    } table;
    return table.v[i & 255];
}

static int rnd(corvid_engine* e) {
    return srand_next_r(&e->random_state);
}

static int cell_velocity(const corvid_cell* c, corvid_engine* e) {
    int v = c->vel ? (c->vel - 1) * 2 : 256;
    if (e->velocity_scale != 256) v = v * e->velocity_scale / 256;
    return v;
}

static bool module_ok(int mod, psynth_net* net) {
    return mod >= 0 && psynth_get_module((uint32_t)mod, net) != nullptr;
}

static void send(psynth_net* net, int mod, int command, int id, int offset) {
    if (!module_ok(mod, net)) return;
    psynth_event ev{};
    ev.command = command;
    ev.id = id;
    ev.offset = offset;
    psynth_add_event((uint32_t)mod, &ev, net);
}

static void send_note(psynth_net* net, int mod, int command, int id, int offset, int ctl, int value,
                      int pitch) {
    if (!module_ok(mod, net)) return;
    psynth_event ev{};
    ev.command = command;
    ev.id = id;
    ev.offset = offset;
    ev.note.ctl = (uint16_t)ctl;
    ev.note.value = (uint16_t)value;
    ev.note.pitch = pitch;
    psynth_add_event((uint32_t)mod, &ev, net);
}

static void send_param(psynth_net* net, int mod, int command, int id, int offset, int param) {
    if (!module_ok(mod, net)) return;
    psynth_event ev{};
    ev.command = command;
    ev.id = id;
    ev.offset = offset;
    ev.sample_offset.param = param;
    psynth_add_event((uint32_t)mod, &ev, net);
}

// The same command to every used module (with the given flags, when any).
static void send_all(psynth_net* net, int command, int offset, uint32_t need_flags) {
    for (uint32_t i = 0; i < net->mods_num; i++) {
        psynth_module* m = &net->mods[i];
        if (!(m->flags & PSYNTH_FLAG_EXISTS)) continue;
        if (need_flags && !(m->flags & need_flags)) continue;
        send(net, (int)i, command, 0, offset);
    }
}

static int send_pitch_value(int pitch, corvid_engine* e) {
    if (e->base_version < 0x01080000 && pitch > 30720) return 30720;
    return pitch;
}

void corvid_all_notes_off(int offset, corvid_engine* e) {
    psynth_net* net = e->net;
    for (int k = 0; k < CORVID_MAX_STATES && e->current[k] >= 0; k++) {
        int j = e->current[k];
        if (j < e->order_count) e->pattern_info[e->order[j]].sounding = 0;
    }
    for (int s = 0; s < e->state_count; s++) {
        corvid_play_state* st = &e->states[s];
        if (!st->used) continue;
        for (int t = 0; t < CORVID_TRACKS; t++) {
            if (!(st->notes & (1u << t))) continue;
            send_note(net, st->note_module[t], PSYNTH_CMD_NOTE_OFF, s * 65536 + t, offset, 0, 256, 0);
        }
        st->used = 0;
        st->notes = 0;
    }
    e->jump_pending = 0;
}

static void do_stop(int offset, corvid_engine* e) {
    corvid_all_notes_off(offset, e);
    e->playing = 0;
    e->loop_pattern = e->next_loop_pattern = -1;
    send_all(e->net, PSYNTH_CMD_STOP, offset, PSYNTH_FLAG_GET_STOP);
}

static void do_play(int offset, int value, bool delayed, corvid_engine* e) {
    int32_t fpt = (int32_t)corvid_frames_per_tick(e);
    e->playing = 1;
    if (delayed) {
        int32_t ph = fpt - 512;
        while (ph < 0) ph += fpt;
        e->tick_phase = (uint32_t)ph;
    } else {
        e->tick_phase = (uint32_t)fpt;
    }
    e->tick = e->speed - 1;
    e->loop_pattern = value - 1;
    e->next_loop_pattern = -1;
    send_all(e->net, PSYNTH_CMD_PLAY, offset, PSYNTH_FLAG_GET_PLAY);
}

static void do_set_position(int offset, int line, corvid_engine* e) {
    if (e->playing) do_stop(offset, e);
    e->tick_phase = corvid_frames_per_tick(e);
    corvid_set_position(line, e);
    e->line -= 1;
    e->tick = e->speed - 1;
    e->jump_pending = 0;
}

// Two bytes of a value as an ordered range [lo, hi].
static void byte_range(int value, int* lo, int* hi) {
    int a = value & 255, b = (value >> 8) & 255;
    *lo = a < b ? a : b;
    *hi = a < b ? b : a;
}

static int random_between(int lo, int hi, corvid_engine* e) {
    return lo + rnd(e) * (hi - lo + 1) / 32768;
}

static int round_scaled(int64_t a, int r) {
    return (int)((a * r + 16383) / 32768);
}

void corvid_handle_cell(int offset, const corvid_cell* cell_in, psynth_net* net, int pattern, int track,
                        corvid_engine* e) {
    if (!cell_in || !net || !e || track < 0 || track >= CORVID_TRACKS) return;
    corvid_cell cell = *cell_in;
    const bool live = pattern == CORVID_LIVE_PATTERN;
    corvid_play_state* st;
    corvid_pattern_info* info;
    corvid_pattern* pat = nullptr;
    int state_index;
    int pline = 0;  // line inside the pattern
    if (live) {
        st = &e->live_state;
        info = &e->live_info;
        state_index = 0xFFFF;
        if (track + 1 > e->live_tracks) e->live_tracks = track + 1;
    } else {
        pat = corvid_get_pattern(pattern, e);
        if (!pat || !e->states) return;
        info = &e->pattern_info[pattern];
        state_index = info->state;
        if (state_index < 0 || state_index >= e->state_count) return;
        st = &e->states[state_index];
        // Outside the pattern (only after an edit) no cell of it is found.
        int64_t pl = (int64_t)e->line - info->x;
        pline = pl >= 0 && pl < pat->lines ? (int)pl : -1;
        if (cell.note == NOTECMD_PREV_TRACK) {
            int t = track - 1;
            while (t >= 0) {
                corvid_cell* c = corvid_get_cell(pattern, pline, t, e);
                if (!c || c->note != NOTECMD_PREV_TRACK) break;
                t--;
            }
            if (t < 0) return;
            track = t;
        }
    }
    const int id = (int)((uint32_t)state_index << 16 | (uint32_t)track);
    corvid_track* tr = &st->tracks[track];
    const uint32_t bit = 1u << track;

    int mod = cell.mod ? cell.mod - 1 : -1;
    if (!module_ok(mod, net)) mod = -1;
    int eff = cell.ctl & 0xFF;
    int ctl_byte = cell.ctl >> 8;
    int val = cell.ctl_val;
    int pitch_val = (int16_t)cell.ctl_val;  // value of a note given by its pitch
    int note = cell.note;
    const bool rerun = (tr->flags & CORVID_TRACK_RERUN) != 0;
    bool hold_note_ctl = false;  // a delayed cell: note and controller later
    bool zero_velocity = false;

    if (rerun) {
        if (tr->flags & CORVID_TRACK_RETRIGGER) {
            tr->countdown = tr->retrigger_period;
        } else if (tr->flags & CORVID_TRACK_CUT) {
            note = NOTECMD_NOTE_OFF;
        } else if (tr->flags & CORVID_TRACK_ZERO_VEL) {
            note = 0;
            zero_velocity = true;
        }
    } else {
        if ((eff == 0x1D && val) || (eff >= 0x41 && eff <= 0x5F)) {
            hold_note_ctl = true;
        } else if (eff == 0x20 || eff == 0x21) {
            int r = rnd(e);
            if (val > r) {
                if (eff == 0x21) {
                    int r2 = rnd(e);
                    cell.vel = (uint8_t)(cell.vel == 0 ? (r2 >> 8) + 1 : r2 * (cell.vel - 1) / 32768 + 1);
                }
            } else if ((note >= 1 && note <= 127) || note == NOTECMD_SET_PITCH) {
                note = 0;
            }
        } else if (eff == 0x22) {
            int a = val < 32768 ? val : 32768;
            val = round_scaled(a, rnd(e));
        } else if (eff == 0x23) {
            int lo, hi;
            byte_range(val, &lo, &hi);
            psynth_module* cm = mod >= 0 ? psynth_get_module((uint32_t)mod, net) : nullptr;
            int cn = ctl_byte - 1;
            if (cm && cn >= 0 && (uint32_t)cn < cm->ctls_num && cm->ctls[cn].type == PSYNTH_CTL_REAL) {
                int mn = cm->ctls[cn].min, mx = cm->ctls[cn].max;
                lo = lo < mn ? mn : (lo > mx ? mx : lo);
                hi = hi < mn ? mn : (hi > mx ? mx : hi);
            } else {
                lo = lo * 32768 / 255;
                hi = hi * 32768 / 255;
            }
            val = lo + round_scaled(hi - lo, rnd(e));
        } else if (eff >= 0x24 && eff <= 0x29 && !live) {
            int fl = pline, ft = track;
            int lo, hi;
            byte_range(val, &lo, &hi);
            switch (eff) {
                case 0x24:
                    fl = val;
                    break;
                case 0x25:
                    fl = random_between(lo, hi, e);
                    break;
                case 0x26:
                    ft = val;
                    break;
                case 0x27:
                    ft = random_between(lo, hi, e);
                    break;
                case 0x28:
                    fl = val;
                    ft = 0;
                    break;
                case 0x29:
                    fl = random_between(lo, hi, e);
                    ft = 0;
                    break;
            }
            corvid_cell* found = corvid_get_cell(pattern, fl, ft, e);
            int transpose = (note >= 1 && note <= 127) ? (note - 61) * 256 : 0;
            int new_note = 0;
            if (found) {
                if (found->note >= 1 && found->note <= 127) {
                    new_note = NOTECMD_SET_PITCH;
                    pitch_val = (121 - found->note) * 256 - transpose;
                } else if (found->note == NOTECMD_SET_PITCH) {
                    new_note = NOTECMD_SET_PITCH;
                    pitch_val = (int16_t)found->ctl_val - transpose;
                } else if (found->note == NOTECMD_NOTE_OFF) {
                    new_note = NOTECMD_NOTE_OFF;
                }
                if (mod < 0 && found->mod && module_ok(found->mod - 1, net)) mod = found->mod - 1;
            }
            note = new_note;
            ctl_byte = 0;
        } else if (eff == 0x30) {
            note = NOTECMD_STOP;
        }
    }

    const bool is_note = (note >= 1 && note <= 127) || note == NOTECMD_SET_PITCH;
    bool note_on = false;
    if (is_note && !hold_note_ctl && mod >= 0) {
        psynth_module* m = psynth_get_module((uint32_t)mod, net);
        int p = e->pitch_offset - (m->finetune + m->relative_note * 256);
        if (note == NOTECMD_SET_PITCH) {
            p += pitch_val;
        } else {
            int np = (121 - note) * 256;
            p += np;
            if (e->base_version < 0x01080000 && p > 30720) p = 30720;
        }
        tr->base_pitch = tr->note_pitch = p;
        bool suppress = false;
        if (!rerun) {
            if (eff == 0x06) tr->note_pitch = p + val;
            if (eff == 0x05) tr->note_pitch = p - val;
            if (eff == 0x03) suppress = true;
            if (!live) {
                for (int t = track + 1; t < pat->tracks; t++) {
                    corvid_cell* c = corvid_get_cell(pattern, pline, t, e);
                    if (!c || c->note != NOTECMD_PREV_TRACK) break;
                    int ce = c->ctl & 0xFF;
                    if (ce == 0x06) tr->note_pitch += c->ctl_val;
                    if (ce == 0x05) tr->note_pitch -= c->ctl_val;
                    if (ce == 0x03) suppress = true;
                }
            }
        }
        if (!suppress) {
            tr->velocity = (uint16_t)cell_velocity(&cell, e);
            tr->pitch = tr->note_pitch;
            if ((st->notes & bit) && st->note_module[track] != mod)
                send_note(net, st->note_module[track], PSYNTH_CMD_NOTE_OFF, id, offset, 0, 256, 0);
            int ctl = note == NOTECMD_SET_PITCH ? (30720 - tr->pitch) / 256 : note - 1;
            send_note(net, mod, PSYNTH_CMD_NOTE_ON, id, offset, ctl, tr->velocity,
                      send_pitch_value(tr->pitch, e));
            st->note_module[track] = (int16_t)mod;
            st->notes |= bit;
            info->sounding |= bit;
            tr->vibrato_phase = 0;
            note_on = true;
        }
    }

    switch (note) {
        case NOTECMD_NOTE_OFF:
            if (st->notes & bit) {
                send_note(net, st->note_module[track], PSYNTH_CMD_NOTE_OFF, id, offset, 0,
                          cell_velocity(&cell, e), 0);
                st->notes &= ~bit;
                info->sounding &= ~bit;
            }
            break;
        case NOTECMD_ALL_NOTES_OFF:
            send_all(net, PSYNTH_CMD_ALL_NOTES_OFF, offset, 0);
            break;
        case NOTECMD_CLEAN_SYNTHS:
            send_all(net, PSYNTH_CMD_CLEAN, offset, 0);
            corvid_live_notes_reset(e->live_notes);
            corvid_init_play_state(&e->live_state);
            e->live_state.used = 0;
            e->live_info.sounding = 0;
            e->live_tracks = 0;
            break;
        case NOTECMD_STOP:
            do_stop(offset, e);
            break;
        case NOTECMD_PLAY:
            do_play(offset, val, live && eff == 0x1D, e);
            break;
        case NOTECMD_STOP_PATTERN_LOOP:
            e->loop_pattern = e->next_loop_pattern = -1;
            break;
        case NOTECMD_SET_POSITION:
            do_set_position(offset, val, e);
            break;
        case NOTECMD_SET_NEG_POSITION:
            do_set_position(offset, -val, e);
            break;
        case NOTECMD_PLAY_FROM_LINE:
            if (!e->playing) {
                corvid_set_position(val, e);
            } else {
                do_stop(offset, e);
                do_set_position(offset, val, e);
                do_play(offset, 0, false, e);
            }
            break;
        case NOTECMD_CLEAN_MODULE:
            send(net, mod >= 0 ? mod : st->note_module[track], PSYNTH_CMD_CLEAN, id, offset);
            break;
        default:
            break;
    }

    // Velocity without a note-on.
    if (!note_on && !hold_note_ctl) {
        int nm = st->note_module[track];
        if (zero_velocity) {
            tr->velocity = 0;
            send_note(net, nm, PSYNTH_CMD_SET_VELOCITY, id, offset, 0, 0, 0);
        } else if (cell.vel && !(note >= 128 && note != NOTECMD_SET_PITCH) && nm >= 0) {
            tr->velocity = (uint16_t)cell_velocity(&cell, e);
            send_note(net, nm, PSYNTH_CMD_SET_VELOCITY, id, offset, 0, tr->velocity, 0);
        }
    }

    if (ctl_byte && !hold_note_ctl) {
        if (mod >= 0)
            send_note(net, mod, note ? PSYNTH_CMD_SET_LOCAL_CTL : PSYNTH_CMD_SET_CTL, id, offset,
                      ctl_byte - 1, val, 0);
        else
            send_note(net, st->note_module[track], PSYNTH_CMD_SET_LOCAL_CTL, id, offset, ctl_byte - 1, val,
                      0);
    }

    if (is_note) tr->flags |= CORVID_TRACK_NOTE_STARTED;

    if (rerun || !eff) return;
    const int target = mod >= 0 ? mod : st->note_module[track];
    const int xx = val >> 8, yy = val & 255;
    if (eff >= 0x41 && eff <= 0x5F) {
        tr->countdown = (uint8_t)eff;
        tr->flags |= CORVID_TRACK_DELAY;
        return;
    }
    switch (eff) {
        case 0x01:
        case 0x02:
            tr->flags |= CORVID_TRACK_SLIDE;
            tr->slide_target = eff == 0x01 ? -30720 : (e->base_version >= 0x01080000 ? 61440 : 30720);
            if (val) tr->slide_speed = (uint16_t)(val * 4);
            break;
        case 0x03:
            tr->flags |= CORVID_TRACK_SLIDE;
            if (val) tr->slide_speed = (uint16_t)(val * 4);
            if (tr->flags & CORVID_TRACK_NOTE_STARTED) {
                tr->slide_target = tr->note_pitch;
                if (note == NOTECMD_SET_PITCH) {
                    int d = e->base_version < 0x01090600 ? 6 : (e->speed ? e->speed : 1);
                    int s = abs(tr->note_pitch - tr->pitch) / d;
                    if (s < 1) s = 1;
                    if (s > 65535) s = 65535;
                    tr->slide_speed = (uint16_t)s;
                }
            }
            break;
        case 0x04:
            tr->flags |= CORVID_TRACK_VIBRATO;
            if (val || e->base_version == 0x01070000) {
                tr->vibrato_depth = (uint8_t)yy;
                tr->vibrato_speed = (uint8_t)xx;
            }
            break;
        case 0x05:
        case 0x06: {
            int np = eff == 0x05 ? tr->base_pitch - val : tr->base_pitch + val;
            if (np != tr->note_pitch) {
                int diff = np - tr->note_pitch;
                tr->note_pitch = np;
                tr->pitch += diff;
                tr->slide_target += diff;
                send_note(net, target, PSYNTH_CMD_SET_PITCH, id, offset, 0, tr->velocity,
                          send_pitch_value(tr->pitch, e));
            }
            break;
        }
        case 0x07:
            send_param(net, target, PSYNTH_CMD_SET_SAMPLE_OFFSET2, id, offset, val);
            break;
        case 0x08:
            tr->arpeggio = (uint16_t)val;
            break;
        case 0x09:
            send_param(net, target, PSYNTH_CMD_SET_SAMPLE_OFFSET, id, offset, val * 256);
            break;
        case 0x0A:
            if (xx) tr->velocity_slide = (int16_t)xx;
            if (yy) tr->velocity_slide = (int16_t)-yy;
            break;
        case 0x0F:
            if (val < 32) {
                e->speed = (uint8_t)(val ? val : 1);
            } else if (val >= 0xF000 && val <= 0xF0FF) {
                e->tgrid = (uint8_t)(yy < 2 ? 2 : yy);
            } else if (val >= 0xF100 && val <= 0xF1FF) {
                e->tgrid2 = (uint8_t)(yy < 2 ? 2 : yy);
            } else {
                e->bpm = (uint16_t)(val > 16000 ? 16000 : val);
            }
            break;
        case 0x11:
        case 0x12: {
            if (val) tr->slide_speed = (uint16_t)(val * 4);
            int p = tr->pitch;
            if (eff == 0x11) {
                p -= tr->slide_speed;
                if (p < -30720) p = -30720;
            } else {
                p += tr->slide_speed;
                if (p > 30720) p = 30720;
            }
            tr->pitch = p;
            send_note(net, target, PSYNTH_CMD_SET_PITCH, id, offset, 0, tr->velocity, send_pitch_value(p, e));
            break;
        }
        case 0x13:
        case 0x14: {
            if (!module_ok(target, net)) break;
            psynth_event ev{};
            ev.command = eff == 0x13 ? PSYNTH_CMD_SET_MODULE_BITS : PSYNTH_CMD_CLEAR_MODULE_BITS;
            ev.id = id;
            ev.offset = offset;
            ev.module_bits.bits = (uint8_t)(((val & 1) ? PSYNTH_MODULE_BIT_MUTE : 0) |
                                            ((val & 0x10) ? PSYNTH_MODULE_BIT_SOLO : 0) |
                                            ((val & 0x100) ? PSYNTH_MODULE_BIT_BYPASS : 0));
            psynth_add_event((uint32_t)target, &ev, net);
            break;
        }
        case 0x15: {
            if (!val || !module_ok(target, net)) break;
            psynth_event ev{};
            ev.command = PSYNTH_CMD_SET_TUNING;
            ev.id = id;
            ev.offset = offset;
            ev.tuning.finetune = (int16_t)(yy ? yy * 2 - 256 : -512);
            ev.tuning.relative_note = (int16_t)(xx ? xx - 128 : -512);
            psynth_add_event((uint32_t)target, &ev, net);
            break;
        }
        case 0x19:
            tr->countdown = tr->retrigger_period = (uint8_t)(yy & 31);
            if (tr->countdown) {
                tr->countdown++;
                tr->flags |= CORVID_TRACK_RETRIGGER;
            }
            break;
        case 0x1A: {
            int v = tr->velocity;
            if (xx) v = v + xx > 256 ? 256 : v + xx;
            if (yy) v = v - yy < 0 ? 0 : v - yy;
            if (v != tr->velocity) {
                tr->velocity = (uint16_t)v;
                send_note(net, target, PSYNTH_CMD_SET_VELOCITY, id, offset, 0, v, 0);
            }
            break;
        }
        case 0x1C:
            tr->countdown = (uint8_t)((yy & 31) + 1);
            tr->flags |= (val & 0xF000) == 0x1000 ? CORVID_TRACK_ZERO_VEL : CORVID_TRACK_CUT;
            break;
        case 0x1D:
            tr->countdown = (uint8_t)(yy & 31);
            if (tr->countdown) {
                tr->countdown++;
                tr->flags |= CORVID_TRACK_DELAY;
            }
            break;
        case 0x1F:
            e->bpm = (uint16_t)(val > 16000 ? 16000 : (val ? val : 1));
            break;
        case 0x31: {
            if (e->flags & CORVID_FLAG_NO_JUMPS) break;
            // Targets beyond the timeline's ends stop at them.
            int64_t to;
            switch (e->jump_mode) {
                case 1:
                    to = (int64_t)info->x + val;
                    break;
                case 2:
                    to = (int64_t)info->x - val;
                    break;
                case 3:
                    to = (int64_t)e->line + val + 1;
                    break;
                case 4:
                    to = (int64_t)e->line - val + 1;
                    break;
                default:
                    to = val;
                    break;
            }
            e->jump_line = (int)std::clamp<int64_t>(to, INT_MIN, INT_MAX);
            e->jump_pending = 1;
            break;
        }
        case 0x32:
            e->jump_mode = (uint8_t)yy;
            break;
        case 0x33:
            if (e->flags & CORVID_FLAG_ONE_FRAME) break;
            e->sync_mark = e->block_offset + offset;
            corvid_host_call(CORVID_HOST_SYNC, e);
            break;
        case 0x34: {
            static const uint32_t bits[3] = {CORVID_FLAG_PORTA_SKIP_TICK0, CORVID_FLAG_VOLSLIDE_SKIP_TICK0,
                                             CORVID_FLAG_KEEP_LIVE_TRACK};
            for (int i = 0; i < 3; i++) {
                if (val & (0x100 << i)) e->flags |= bits[i];
                if (val & (1 << i)) e->flags &= ~bits[i];
            }
            if (val & 0x800) net->midi_out_7bit = 1;
            if (val & 0x8) net->midi_out_7bit = 0;
            break;
        }
        case 0x35: {
            if (!module_ok(target, net)) break;
            psynth_event ev{};
            ev.command = PSYNTH_CMD_SET_MIDI_SLOT;
            ev.id = id;
            ev.offset = offset;
            ev.midi_slot.slot = (uint8_t)xx;
            ev.midi_slot.slot_value = (uint8_t)yy;
            psynth_add_event((uint32_t)target, &ev, net);
            break;
        }
        case 0x38:
            if (live) break;
            if (yy >= ((rnd(e) >> 7) & 255)) {
                corvid_cell* c = corvid_get_cell(pattern, pline, xx, e);
                if (c) *c = corvid_cell{};
            }
            break;
        case 0x39:
            if (!live) corvid_rotate_track(pattern, xx, 0, 0, yy, 0, e);
            break;
        case 0x3A:
            if (!live && yy > 0 && yy < pat->lines) {
                int r = pat->lines % yy;
                if (r) corvid_rotate_track(pattern, xx, 0, 0, yy - r, yy, e);
            }
            break;
        case 0x3B:
        case 0x3C: {
            if (live) break;
            char name[8];
            snprintf(name, sizeof(name), "%02X", yy);
            int other = corvid_find_pattern(name, e);
            corvid_pattern* op = corvid_get_pattern(other, e);
            if (!op || !op->cells || !pat->cells || xx >= pat->tracks || xx >= op->tracks) break;
            corvid_pattern* src = eff == 0x3B ? pat : op;
            corvid_pattern* dst = eff == 0x3B ? op : pat;
            if (src == dst) break;
            int n = src->lines < dst->lines ? src->lines : dst->lines;
            for (int l = 0; l < n; l++)
                dst->cells[(size_t)l * dst->alloc_tracks + xx] = src->cells[(size_t)l * src->alloc_tracks + xx];
            break;
        }
        case 0x3D: {
            if (live || !pat->cells || pat->lines < xx + 3 || yy >= pat->tracks) break;
            int a = corvid_get_cell(pattern, xx, 0, e)->ctl_val;
            int b = corvid_get_cell(pattern, xx + 1, 0, e)->ctl_val;
            int kind = corvid_get_cell(pattern, xx + 2, 0, e)->ctl_val;
            int v = (a < b ? a : b) + rnd(e) * (abs(a - b) + 1) / 32768;
            corvid_cell* c = corvid_get_cell(pattern, pline, yy, e);
            if (!c) break;
            switch (kind) {
                case 0:
                    c->note = (uint8_t)(v > 127 ? 127 : v);
                    break;
                case 1:
                    c->vel = (uint8_t)(v + 1 > 129 ? 129 : v + 1);
                    break;
                case 2:
                    c->mod = (uint16_t)(v + 1);
                    break;
                case 3:
                    c->ctl = (uint16_t)((c->ctl & 0xFF) | ((v & 255) << 8));
                    break;
                case 4:
                    c->ctl = (uint16_t)((c->ctl & 0xFF00) | (v & 255));
                    break;
                case 5:
                    c->ctl_val = (uint16_t)((c->ctl_val & 0xFF) | ((v & 255) << 8));
                    break;
                case 6:
                    c->ctl_val = (uint16_t)((c->ctl_val & 0xFF00) | (v & 255));
                    break;
                case 7:
                    c->ctl_val = (uint16_t)v;
                    break;
            }
            break;
        }
        default:
            break;
    }
}

void corvid_track_tick(int offset, psynth_net* net, int pattern, int track, corvid_engine* e) {
    if (!net || !e || track < 0 || track >= CORVID_TRACKS) return;
    const bool live = pattern == CORVID_LIVE_PATTERN;
    corvid_play_state* st;
    int state_index;
    if (live) {
        st = &e->live_state;
        state_index = 0xFFFF;
    } else {
        if (!corvid_get_pattern(pattern, e)) return;
        state_index = e->pattern_info[pattern].state;
        if (state_index < 0 || state_index >= e->state_count) return;
        st = &e->states[state_index];
    }
    corvid_track* tr = &st->tracks[track];
    const int id = (int)((uint32_t)state_index << 16 | (uint32_t)track);

    if (!live && tr->countdown) {
        if (tr->countdown > 64) {
            tr->countdown = (uint8_t)(((tr->countdown - 64) * e->speed / 32) + 1);
        }
        tr->countdown--;
        if (tr->countdown == 0 && (tr->flags & 0x78)) {
            corvid_pattern_info* info = &e->pattern_info[pattern];
            int64_t pl = (int64_t)e->line - info->x;
            corvid_cell* c = corvid_get_cell(pattern, pl >= 0 && pl <= INT_MAX ? (int)pl : -1, track, e);
            tr->flags |= CORVID_TRACK_RERUN;
            if (c) corvid_handle_cell(offset, c, net, pattern, track, e);
            tr->flags &= ~CORVID_TRACK_RERUN;
        }
    }
    int nm = st->note_module[track];
    if (nm < 0) return;

    int p = tr->pitch;
    bool changed = false;
    bool skip0 = e->tick == 0;
    if ((tr->flags & CORVID_TRACK_SLIDE) && !(skip0 && (e->flags & CORVID_FLAG_PORTA_SKIP_TICK0))) {
        int target = tr->slide_target;
        if (p < target) {
            p += tr->slide_speed;
            if (p > target) p = target;
        } else if (p > target) {
            p -= tr->slide_speed;
            if (p < target) p = target;
        }
        if (p != tr->pitch) changed = true;
        tr->pitch = p;
    }
    if ((tr->flags & CORVID_TRACK_VIBRATO) && tr->vibrato_depth) {
        int idx = tr->vibrato_phase / 256;
        int s = corvid_half_sine(idx & 255);
        if (idx & 256) s = -s;
        p += s * tr->vibrato_depth / 64;
        int spd = e->speed ? e->speed : 1;
        tr->vibrato_phase += tr->vibrato_speed * 4096 / spd;
        changed = true;
    }
    if (tr->arpeggio) {
        int m = e->tick % 3;
        if (m == 1) p -= (tr->arpeggio >> 8) * 256;
        if (m == 2) p -= (tr->arpeggio & 255) * 256;
        tr->flags |= CORVID_TRACK_ARPEGGIO;
        changed = true;
    } else if (tr->flags & CORVID_TRACK_ARPEGGIO) {
        tr->flags &= ~CORVID_TRACK_ARPEGGIO;
        changed = true;
    }
    if (changed)
        send_note(net, nm, PSYNTH_CMD_SET_PITCH, id, offset, 0, tr->velocity, send_pitch_value(p, e));
    if (tr->velocity_slide && !(skip0 && (e->flags & CORVID_FLAG_VOLSLIDE_SKIP_TICK0))) {
        int v = tr->velocity + tr->velocity_slide;
        if (v < 0) v = 0;
        if (v > 256) v = 256;
        if (v != tr->velocity || (tr->flags & CORVID_TRACK_SEND_VEL)) {
            tr->velocity = (uint16_t)v;
            send_note(net, nm, PSYNTH_CMD_SET_VELOCITY, id, offset, 0, v, 0);
            tr->flags &= ~CORVID_TRACK_SEND_VEL;
        }
    }
}
