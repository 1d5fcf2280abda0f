// What one pattern cell does when the song reaches it: notes, note
// commands, controllers and effects, and the per-tick work of a track
// (slides, vibrato, arpeggio, delays and retriggers). Runs on the render
// thread: queues module events, allocates nothing.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/srand.h"
#include "synth/corvid.h"

// Carries out a pattern cell and the ticks that follow it. corvid_handle_cell copies the cell into
// a cell_run, finds its track, and runs a fixed order: early effect, note, note command, velocity,
// controller, late effect, with the effect functions looked up in fx_table. Slides, vibrato and
// countdowns are only stored in the corvid_track, and corvid_track_tick acts on them later. A
// countdown that ends calls corvid_handle_cell again with CORVID_TRACK_RERUN set, which leaves the
// effect functions out. Pitch values run downwards: one note higher is 256 less.
int corvid_half_sine(int i) {
    static const struct Table {
        uint8_t v[256];
        Table() {
            for (int k = 0; k < 256; k++) {
                // Half a sine wave over 256 steps. Step 64 gives 181; step 128 gives 256, which
                // would wrap to 0 in a byte and is cut to 255.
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
    // A stored velocity is one more than half its level, so 0 can mean none: 1 gives 0, 65 gives
    // 128, 129 gives 256, and a cell without one plays at 256. A velocity_scale of 128 then halves
    // the result.
    int v = c->vel ? (c->vel - 1) * 2 : 256;
    if (e->velocity_scale != 256) v = v * e->velocity_scale / 256;
    return v;
}

static bool module_ok(int mod, psynth_net* net) {
    return mod >= 0 && psynth_get_module((uint32_t)mod, net) != nullptr;
}

static void send(psynth_net* net, int mod, int command, int id, int offset) {
    // A module number of -1 or one that no longer exists is dropped here, so callers may pass a
    // track's note module unchecked.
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
    // Caps only what is sent; the pitch stored in the track keeps its full value, so slides go on
    // from there.
    if (e->base_version < 0x01080000 && pitch > 30720) return 30720;
    return pitch;
}

void corvid_all_notes_off(int offset, corvid_engine* e) {
    psynth_net* net = e->net;
    // The list of current patterns ends at its first negative entry, and its entries are positions
    // in the order list, not pattern numbers.
    for (int k = 0; k < CORVID_MAX_STATES && e->current[k] >= 0; k++) {
        int j = e->current[k];
        if (j < e->order_count) e->pattern_info[e->order[j]].sounding = 0;
    }
    for (int s = 0; s < e->state_count; s++) {
        corvid_play_state* st = &e->states[s];
        if (!st->used) continue;
        for (int t = 0; t < CORVID_TRACKS; t++) {
            if (!(st->notes & (1u << t))) continue;
            // The same ID that place_cell builds for the track, so the note-off meets its note-on:
            // state 2, track 3 gives 131075.
            send_note(net, st->note_module[t], PSYNTH_CMD_NOTE_OFF, s * 65536 + t, offset, 0, 256, 0);
        }
        st->used = 0;
        st->notes = 0;
    }
    // A jump asked for before the stop must not move the song afterwards.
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
        // Starts 512 frames short of a full tick, adding whole ticks until the phase is not
        // negative: 1000 frames per tick give 488, and 200 give -312, -112, then 88.
        int32_t ph = fpt - 512;
        while (ph < 0) ph += fpt;
        e->tick_phase = (uint32_t)ph;
    } else {
        e->tick_phase = (uint32_t)fpt;
    }
    e->tick = e->speed - 1;
    // The value counts patterns from 1, so 0 becomes -1, no loop.
    e->loop_pattern = value - 1;
    e->next_loop_pattern = -1;
    send_all(e->net, PSYNTH_CMD_PLAY, offset, PSYNTH_FLAG_GET_PLAY);
}

static void do_set_position(int offset, int line, corvid_engine* e) {
    if (e->playing) do_stop(offset, e);
    e->tick_phase = corvid_frames_per_tick(e);
    corvid_set_position(line, e);
    // One line back and on the last tick of that line, so that the next step of the song enters
    // the wanted line from its first tick.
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
    // Both ends can come up, taking random numbers as 0 to 32767: for 2 to 5, the added part runs
    // from 0 to 32767 * 4 / 32768 = 3.
    return lo + rnd(e) * (hi - lo + 1) / 32768;
}

static int round_scaled(int64_t a, int r) {
    // Scales a by r / 32768 to the nearest whole number, with exact halves going down: 100 at r =
    // 16384 gives 50, and 1 gives 0.
    return (int)((a * r + 16383) / 32768);
}

static bool is_note_or_pitch(int note) {
    return (note >= 1 && note <= 127) || note == NOTECMD_SET_PITCH;
}

// One cell being carried out: where it plays, and what is left of it after
// a delayed re-run or an effect that acts before the note.
struct cell_run {
    int offset;
    psynth_net* net;
    corvid_engine* e;
    int pattern;  // slot, or CORVID_LIVE_PATTERN
    int track;
    bool live;
    // The live state, or the one the pattern plays in; set by place_cell together with info.
    corvid_play_state* st;
    corvid_pattern_info* info;
    corvid_pattern* pat;  // null on live tracks
    int pline;            // line inside the pattern, -1 outside it
    int id;               // event id of the track
    corvid_track* tr;
    // The track's bit in the notes and sounding masks.
    uint32_t bit;
    corvid_cell cell;
    int mod;  // the cell's module, -1 none
    // Low byte of the cell's ctl; the index into fx_table.
    int eff;
    // High byte of the cell's ctl: the controller number plus one, 0 for none.
    int ctl_byte;
    // The cell's ctl_val, which an early effect may replace before the controller gets it.
    int val;
    int pitch_val;  // value of a note given by its pitch
    // Starts as the cell's note; early effects and rerun_cell may replace it, so later steps read
    // this and not cell.note.
    int note;
    // Set on the second pass, after a countdown; effects are left out then.
    bool rerun;
    bool hold;  // a delayed cell: note and controller later
    // Asks set_velocity for a velocity of 0 in place of the cell's own.
    bool zero_velocity;
};

using cell_fn = void (*)(cell_run*);

// The module an effect acts on: the cell's, else the track's note module.
static int fx_target(const cell_run* r) {
    // May still be negative when the track has played nothing; the send helpers and module_ok drop
    // that case.
    return r->mod >= 0 ? r->mod : r->st->note_module[r->track];
}

// ---- effects that act before the note ----

static void pre_hold(cell_run* r) {
    // A note delay of 0 is not held, as fx_note_delay starts no countdown for it and the note
    // would not come. Line-delay codes are held whatever their value.
    if (r->eff != CORVID_FX_NOTE_DELAY || r->val) r->hold = true;
}

static void pre_note_chance(cell_run* r) {
    int x = rnd(r->e);
    // The value is the chance out of 32768: 0 drops the note each time, 16384 about every second
    // time.
    if (r->val > x) {
        if (r->eff == CORVID_FX_NOTE_CHANCE_VELOCITY) {
            // A random velocity up to the cell's own: 65 gives 1 to 64. Without one, the range is
            // 1 to 128.
            int x2 = rnd(r->e);
            r->cell.vel = (uint8_t)(r->cell.vel == 0 ? (x2 >> 8) + 1 : x2 * (r->cell.vel - 1) / 32768 + 1);
        }
    } else if (is_note_or_pitch(r->note)) {
        // Only the note is lost; the cell's velocity and controller still apply. Commands such as
        // a note-off are not subject to chance.
        r->note = 0;
    }
}

static void pre_random_value(cell_run* r) {
    int a = r->val < 32768 ? r->val : 32768;
    r->val = round_scaled(a, rnd(r->e));
}

// Between the value's two bytes, in the scale of the cell's controller.
static void pre_random_range(cell_run* r) {
    int lo, hi;
    byte_range(r->val, &lo, &hi);
    psynth_module* cm = r->mod >= 0 ? psynth_get_module((uint32_t)r->mod, r->net) : nullptr;
    int cn = r->ctl_byte - 1;
    // A controller of this type takes the two bytes as plain values, held within its limits. For
    // others the bytes are stretched from 0..255 to 0..32768, so 128 becomes 16448.
    if (cm && cn >= 0 && (uint32_t)cn < cm->ctls_num && cm->ctls[cn].type == PSYNTH_CTL_REAL) {
        int mn = cm->ctls[cn].min, mx = cm->ctls[cn].max;
        lo = lo < mn ? mn : (lo > mx ? mx : lo);
        hi = hi < mn ? mn : (hi > mx ? mx : hi);
    } else {
        lo = lo * 32768 / 255;
        hi = hi * 32768 / 255;
    }
    r->val = lo + round_scaled(hi - lo, rnd(r->e));
}

// The note of another cell of the pattern, transposed by this cell's note;
// this cell's controller does not apply.
static void pre_note_from(cell_run* r) {
    // A live track has no pattern to take a note from.
    if (r->live) return;
    int fl = r->pline, ft = r->track;
    int lo, hi;
    byte_range(r->val, &lo, &hi);
    switch (r->eff) {
        case CORVID_FX_NOTE_FROM_LINE:
            fl = r->val;
            break;
        case CORVID_FX_NOTE_FROM_RANDOM_LINE:
            fl = random_between(lo, hi, r->e);
            break;
        case CORVID_FX_NOTE_FROM_TRACK:
            ft = r->val;
            break;
        case CORVID_FX_NOTE_FROM_RANDOM_TRACK:
            ft = random_between(lo, hi, r->e);
            break;
        case CORVID_FX_NOTE_FROM_TRACK0_LINE:
            fl = r->val;
            ft = 0;
            break;
        case CORVID_FX_NOTE_FROM_TRACK0_RANDOM_LINE:
            fl = random_between(lo, hi, r->e);
            ft = 0;
            break;
    }
    corvid_cell* found = corvid_get_cell(r->pattern, fl, ft, r->e);
    // Counted from note 61, which means no shift. Note 73 is 12 up, or 3072; with a found note 61
    // the pitch becomes 15360 - 3072 = 12288, the same as note 73 itself.
    int transpose = (r->note >= 1 && r->note <= 127) ? (r->note - 61) * 256 : 0;
    int new_note = 0;
    if (found) {
        if (found->note >= 1 && found->note <= 127) {
            new_note = NOTECMD_SET_PITCH;
            r->pitch_val = (121 - found->note) * 256 - transpose;
        } else if (found->note == NOTECMD_SET_PITCH) {
            new_note = NOTECMD_SET_PITCH;
            r->pitch_val = (int16_t)found->ctl_val - transpose;
        } else if (found->note == NOTECMD_NOTE_OFF) {
            new_note = NOTECMD_NOTE_OFF;
        }
        // Without a module no note starts, so a cell that names none borrows the found cell's.
        if (r->mod < 0 && found->mod && module_ok(found->mod - 1, r->net)) r->mod = found->mod - 1;
    }
    // Replaces the note even when nothing was found, as this cell's own note serves only as the
    // shift and must not sound.
    r->note = new_note;
    r->ctl_byte = 0;
}

static void pre_stop(cell_run* r) {
    // note_command does the stopping, later in the same run.
    r->note = NOTECMD_STOP;
}

// ---- effects that act after the note and the controller ----

static void fx_slide(cell_run* r) {
    corvid_track* tr = r->tr;
    tr->flags |= CORVID_TRACK_SLIDE;
    // A value of 0 keeps the last speed. Otherwise each tick moves the pitch by four times the
    // value.
    if (r->val) tr->slide_speed = (uint16_t)(r->val * 4);
    if (r->eff == CORVID_FX_SLIDE_UP) {
        // Up means towards smaller pitch values, so the upper end of the range is negative.
        tr->slide_target = -30720;
    } else if (r->eff == CORVID_FX_SLIDE_DOWN) {
        tr->slide_target = r->e->base_version >= 0x01080000 ? 61440 : 30720;
    } else if (tr->flags & CORVID_TRACK_NOTE_STARTED) {
        // To a note of this line; a pitch note glides in one line.
        tr->slide_target = tr->note_pitch;
        if (r->note == NOTECMD_SET_PITCH) {
            int d = r->e->base_version < 0x01090600 ? 6 : (r->e->speed ? r->e->speed : 1);
            // Spreads the distance over the ticks of a line: from 15360 to 13824 at 6 ticks gives
            // 256 a tick. The lower bound of 1 keeps a short distance moving.
            int s = abs(tr->note_pitch - tr->pitch) / d;
            if (s < 1) s = 1;
            if (s > 65535) s = 65535;
            tr->slide_speed = (uint16_t)s;
        }
    }
}

static void fx_fine_slide(cell_run* r) {
    corvid_track* tr = r->tr;
    if (r->val) tr->slide_speed = (uint16_t)(r->val * 4);
    // Moves the pitch once, now, and sets no slide flag, so the ticks do not repeat it. The speed
    // is shared with fx_slide: a value of 0 here reuses the last one from either.
    int p = tr->pitch;
    if (r->eff == CORVID_FX_FINE_SLIDE_UP) {
        p -= tr->slide_speed;
        if (p < -30720) p = -30720;
    } else {
        p += tr->slide_speed;
        if (p > 30720) p = 30720;
    }
    tr->pitch = p;
    send_note(r->net, fx_target(r), PSYNTH_CMD_SET_PITCH, r->id, r->offset, 0, tr->velocity,
              send_pitch_value(p, r->e));
}

static void fx_vibrato(cell_run* r) {
    r->tr->flags |= CORVID_TRACK_VIBRATO;
    // Low byte is depth, high byte is speed. A value of 0 continues with the old settings, except
    // at base version 0x01070000, where it sets both to 0 and so ends the vibrato.
    if (r->val || r->e->base_version == 0x01070000) {
        r->tr->vibrato_depth = (uint8_t)(r->val & 255);
        r->tr->vibrato_speed = (uint8_t)(r->val >> 8);
    }
}

static void fx_pitch_offset(cell_run* r) {
    corvid_track* tr = r->tr;
    int np = r->eff == CORVID_FX_PITCH_OFFSET_DOWN ? tr->base_pitch - r->val : tr->base_pitch + r->val;
    // start_note has already added the offset when this cell started the note, so there is nothing
    // left to move.
    if (np == tr->note_pitch) return;
    // The offset counts from base_pitch, not from an earlier offset: with base 15360, going from
    // 256 to 512 adds only 256. Pitch and slide target move together, which keeps the rest of a
    // running slide the same length.
    int diff = np - tr->note_pitch;
    tr->note_pitch = np;
    tr->pitch += diff;
    tr->slide_target += diff;
    send_note(r->net, fx_target(r), PSYNTH_CMD_SET_PITCH, r->id, r->offset, 0, tr->velocity,
              send_pitch_value(tr->pitch, r->e));
}

static void fx_arpeggio(cell_run* r) {
    r->tr->arpeggio = (uint16_t)r->val;
}

static void fx_sample_offset(cell_run* r) {
    // The first code counts in steps of 256, so 16 becomes 4096; the second passes its value as it
    // is.
    if (r->eff == CORVID_FX_SAMPLE_OFFSET)
        send_param(r->net, fx_target(r), PSYNTH_CMD_SET_SAMPLE_OFFSET, r->id, r->offset, r->val * 256);
    else
        send_param(r->net, fx_target(r), PSYNTH_CMD_SET_SAMPLE_OFFSET2, r->id, r->offset, r->val);
}

static void fx_velocity_slide(cell_run* r) {
    int xx = r->val >> 8, yy = r->val & 255;
    if (xx) r->tr->velocity_slide = (int16_t)xx;
    // Comes second, so with both bytes set the downward slide wins. A value of 0 leaves a running
    // slide alone.
    if (yy) r->tr->velocity_slide = (int16_t)-yy;
}

static void fx_velocity_change(cell_run* r) {
    int xx = r->val >> 8, yy = r->val & 255;
    int v = r->tr->velocity;
    // Adds and caps before it subtracts: from 250, the value 0x2010 goes to 256 and then to 240.
    if (xx) v = v + xx > 256 ? 256 : v + xx;
    if (yy) v = v - yy < 0 ? 0 : v - yy;
    if (v == r->tr->velocity) return;
    r->tr->velocity = (uint16_t)v;
    send_note(r->net, fx_target(r), PSYNTH_CMD_SET_VELOCITY, r->id, r->offset, 0, v, 0);
}

static void fx_tempo(cell_run* r) {
    corvid_engine* e = r->e;
    int val = r->val, yy = val & 255;
    // One value, four ranges: 6 sets the speed, 125 the BPM, 0xF004 the first grid, 0xF104 the
    // second. The grid ranges have to be tested before the BPM, which would cut them to 16000.
    if (val < 32) {
        e->speed = (uint8_t)(val ? val : 1);
    } else if (val >= 0xF000 && val <= 0xF0FF) {
        e->tgrid = (uint8_t)(yy < 2 ? 2 : yy);
    } else if (val >= 0xF100 && val <= 0xF1FF) {
        e->tgrid2 = (uint8_t)(yy < 2 ? 2 : yy);
    } else {
        e->bpm = (uint16_t)(val > 16000 ? 16000 : val);
    }
}

static void fx_bpm(cell_run* r) {
    // Unlike fx_tempo, this reaches BPM values below 32; 0 becomes 1.
    r->e->bpm = (uint16_t)(r->val > 16000 ? 16000 : (r->val ? r->val : 1));
}

static void fx_module_bits(cell_run* r) {
    const int target = fx_target(r);
    if (!module_ok(target, r->net)) return;
    psynth_event ev{};
    ev.command =
        r->eff == CORVID_FX_SET_MODULE_BITS ? PSYNTH_CMD_SET_MODULE_BITS : PSYNTH_CMD_CLEAR_MODULE_BITS;
    ev.id = r->id;
    ev.offset = r->offset;
    // One hex digit per switch, so 0x0101 means mute and bypass. The command decides whether the
    // named bits are set or cleared.
    ev.module_bits.bits = (uint8_t)(((r->val & 1) ? PSYNTH_MODULE_BIT_MUTE : 0) |
                                    ((r->val & 0x10) ? PSYNTH_MODULE_BIT_SOLO : 0) |
                                    ((r->val & 0x100) ? PSYNTH_MODULE_BIT_BYPASS : 0));
    psynth_add_event((uint32_t)target, &ev, r->net);
}

static void fx_tuning(cell_run* r) {
    const int target = fx_target(r);
    if (!r->val || !module_ok(target, r->net)) return;
    int xx = r->val >> 8, yy = r->val & 255;
    psynth_event ev{};
    ev.command = PSYNTH_CMD_SET_TUNING;
    ev.id = r->id;
    ev.offset = r->offset;
    // The byte 128 is the middle: 128 gives 0, 192 gives 128. A byte of 0 sends -512, which no
    // other byte can give.
    ev.tuning.finetune = (int16_t)(yy ? yy * 2 - 256 : -512);
    ev.tuning.relative_note = (int16_t)(xx ? xx - 128 : -512);
    psynth_add_event((uint32_t)target, &ev, r->net);
}

// Countdowns: the track's cell runs again when they reach 0
// (corvid_track_tick).

static void fx_retrigger(cell_run* r) {
    corvid_track* tr = r->tr;
    tr->countdown = tr->retrigger_period = (uint8_t)(r->val & 31);
    if (tr->countdown) {
        // One more, because corvid_track_tick also counts down on the first tick. A period of 3
        // starts at 4 and reaches 0 on tick 3, counting ticks from 0.
        tr->countdown++;
        tr->flags |= CORVID_TRACK_RETRIGGER;
    }
}

static void fx_note_cut(cell_run* r) {
    // With a value of 0 the countdown is 1, which ends on the first tick. A leading 1, as in
    // 0x1003, silences the note by velocity instead of ending it.
    r->tr->countdown = (uint8_t)((r->val & 31) + 1);
    r->tr->flags |= (r->val & 0xF000) == 0x1000 ? CORVID_TRACK_ZERO_VEL : CORVID_TRACK_CUT;
}

static void fx_note_delay(cell_run* r) {
    corvid_track* tr = r->tr;
    tr->countdown = (uint8_t)(r->val & 31);
    // 0 starts no countdown; pre_hold lets the cell play at once when the whole value is 0.
    if (tr->countdown) {
        tr->countdown++;
        tr->flags |= CORVID_TRACK_DELAY;
    }
}

// The code itself is the countdown; the first tick turns it into ticks.
static void fx_line_delay(cell_run* r) {
    r->tr->countdown = (uint8_t)r->eff;
    r->tr->flags |= CORVID_TRACK_DELAY;
}

static void fx_jump(cell_run* r) {
    corvid_engine* e = r->e;
    if (e->flags & CORVID_FLAG_NO_JUMPS) return;
    // Targets beyond the timeline's ends stop at them.
    int64_t to;
    switch (e->jump_mode) {
        case 1:
            to = (int64_t)r->info->x + r->val;
            break;
        case 2:
            to = (int64_t)r->info->x - r->val;
            break;
        case 3:
            to = (int64_t)e->line + r->val + 1;
            break;
        case 4:
            to = (int64_t)e->line - r->val + 1;
            break;
        default:
            to = r->val;
            break;
    }
    // The sums above are 64-bit, so they cannot overflow before they are brought into the range of
    // an int.
    e->jump_line = (int)std::clamp<int64_t>(to, INT_MIN, INT_MAX);
    e->jump_pending = 1;
}

static void fx_jump_mode(cell_run* r) {
    // Kept in the engine, so it also holds for later jumps from other patterns.
    r->e->jump_mode = (uint8_t)(r->val & 255);
}

static void fx_sync_mark(cell_run* r) {
    corvid_engine* e = r->e;
    if (e->one_frame) return;
    // The host call is given only the engine, so the mark has to be in place before it.
    e->sync_mark = e->block_offset + r->offset;
    corvid_host_call(CORVID_HOST_SYNC, e);
}

static void fx_song_flags(cell_run* r) {
    static const uint32_t bits[3] = {CORVID_FLAG_PORTA_SKIP_TICK0, CORVID_FLAG_VOLSLIDE_SKIP_TICK0,
                                     CORVID_FLAG_KEEP_LIVE_TRACK};
    corvid_engine* e = r->e;
    for (int i = 0; i < 3; i++) {
        if (r->val & (0x100 << i)) e->flags |= bits[i];
        // Clearing comes after setting, so a value that names both, such as 0x0101, leaves the
        // flag off.
        if (r->val & (1 << i)) e->flags &= ~bits[i];
    }
    if (r->val & 0x800) r->net->midi_out_7bit = 1;
    if (r->val & 0x8) r->net->midi_out_7bit = 0;
}

static void fx_midi_slot(cell_run* r) {
    const int target = fx_target(r);
    if (!module_ok(target, r->net)) return;
    psynth_event ev{};
    ev.command = PSYNTH_CMD_SET_MIDI_SLOT;
    ev.id = r->id;
    ev.offset = r->offset;
    ev.midi_slot.slot = (uint8_t)(r->val >> 8);
    ev.midi_slot.slot_value = (uint8_t)(r->val & 255);
    psynth_add_event((uint32_t)target, &ev, r->net);
}

// Pattern edits (pattern tracks only).

static void fx_random_clear(cell_run* r) {
    if (r->live) return;
    // The low byte is the chance against a random 0 to 255: 255 clears each time, 0 about once in
    // 256. The high byte names the track.
    if ((r->val & 255) >= ((rnd(r->e) >> 7) & 255)) {
        corvid_cell* c = corvid_get_cell(r->pattern, r->pline, r->val >> 8, r->e);
        if (c) *c = corvid_cell{};
    }
}

static void fx_rotate_track(cell_run* r) {
    if (!r->live) corvid_rotate_track(r->pattern, r->val >> 8, 0, 0, r->val & 255, 0, r->e);
}

static void fx_rotate_loop(cell_run* r) {
    int yy = r->val & 255;
    if (r->live || yy <= 0 || yy >= r->pat->lines) return;
    // The lines left over after whole loops of yy lines: 64 lines with yy = 12 leave 4, so the
    // amount is 12 - 4 = 8. A length that divides evenly needs no turn.
    int rest = r->pat->lines % yy;
    if (rest) corvid_rotate_track(r->pattern, r->val >> 8, 0, 0, yy - rest, yy, r->e);
}

static void fx_copy_track(cell_run* r) {
    if (r->live) return;
    int xx = r->val >> 8, yy = r->val & 255;
    corvid_pattern* pat = r->pat;
    char name[8];
    // The other pattern is found by name, two capital hex digits: 10 looks for "0A".
    snprintf(name, sizeof(name), "%02X", yy);
    int other = corvid_find_pattern(name, r->e);
    corvid_pattern* op = corvid_get_pattern(other, r->e);
    if (!op || !op->cells || !pat->cells || xx >= pat->tracks || xx >= op->tracks) return;
    corvid_pattern* src = r->eff == CORVID_FX_COPY_TRACK_TO ? pat : op;
    corvid_pattern* dst = r->eff == CORVID_FX_COPY_TRACK_TO ? op : pat;
    if (src == dst) return;
    // Only lines both patterns have are copied; the rest of a longer target stays as it was.
    int n = src->lines < dst->lines ? src->lines : dst->lines;
    for (int l = 0; l < n; l++)
        dst->cells[(size_t)l * dst->alloc_tracks + xx] = src->cells[(size_t)l * src->alloc_tracks + xx];
}

// A random value between those of track 0 at lines xx and xx + 1, written
// into the field of this line's cell of track yy that line xx + 2 names.
static void fx_random_cell(cell_run* r) {
    int xx = r->val >> 8, yy = r->val & 255;
    corvid_pattern* pat = r->pat;
    corvid_engine* e = r->e;
    // Ensures that lines xx to xx + 2 of track 0 exist, as the three reads below use their cells
    // without a null check.
    if (r->live || !pat->cells || pat->lines < xx + 3 || yy >= pat->tracks) return;
    int a = corvid_get_cell(r->pattern, xx, 0, e)->ctl_val;
    int b = corvid_get_cell(r->pattern, xx + 1, 0, e)->ctl_val;
    int kind = corvid_get_cell(r->pattern, xx + 2, 0, e)->ctl_val;
    // Both ends can come up: 10 and 20 give 10 to 20, in either order.
    int v = (a < b ? a : b) + rnd(e) * (abs(a - b) + 1) / 32768;
    corvid_cell* c = corvid_get_cell(r->pattern, r->pline, yy, e);
    // Null when the current line lies outside the pattern.
    if (!c) return;
    switch (kind) {
        case 0:
            c->note = (uint8_t)(v > 127 ? 127 : v);
            break;
        case 1:
            // Velocities are stored one higher, as 0 means none, and 129 is the top. The module
            // below is stored one higher in the same way.
            c->vel = (uint8_t)(v + 1 > 129 ? 129 : v + 1);
            break;
        case 2:
            c->mod = (uint16_t)(v + 1);
            break;
        case 3:
            // Each byte is replaced on its own, so the effect code in the low byte survives a new
            // controller number.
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
}

// What each effect code does before the note (not on a delayed re-run) and
// after the note and the controller; empty slots do nothing.
struct fx_family {
    // May change the note, value or module, as these have not been used yet.
    cell_fn before;
    // Finds the note already started and the controller sent, so it can work on the track's new
    // pitch and velocity.
    cell_fn after;
};

static constexpr std::array<fx_family, 256> make_fx_table() {
    std::array<fx_family, 256> t{};
    t[CORVID_FX_SLIDE_UP] = {nullptr, fx_slide};
    t[CORVID_FX_SLIDE_DOWN] = {nullptr, fx_slide};
    t[CORVID_FX_SLIDE_TO_NOTE] = {nullptr, fx_slide};
    t[CORVID_FX_VIBRATO] = {nullptr, fx_vibrato};
    t[CORVID_FX_PITCH_OFFSET_DOWN] = {nullptr, fx_pitch_offset};
    t[CORVID_FX_PITCH_OFFSET_UP] = {nullptr, fx_pitch_offset};
    t[CORVID_FX_SAMPLE_OFFSET2] = {nullptr, fx_sample_offset};
    t[CORVID_FX_ARPEGGIO] = {nullptr, fx_arpeggio};
    t[CORVID_FX_SAMPLE_OFFSET] = {nullptr, fx_sample_offset};
    t[CORVID_FX_VELOCITY_SLIDE] = {nullptr, fx_velocity_slide};
    t[CORVID_FX_TEMPO] = {nullptr, fx_tempo};
    t[CORVID_FX_FINE_SLIDE_UP] = {nullptr, fx_fine_slide};
    t[CORVID_FX_FINE_SLIDE_DOWN] = {nullptr, fx_fine_slide};
    t[CORVID_FX_SET_MODULE_BITS] = {nullptr, fx_module_bits};
    t[CORVID_FX_CLEAR_MODULE_BITS] = {nullptr, fx_module_bits};
    t[CORVID_FX_TUNING] = {nullptr, fx_tuning};
    t[CORVID_FX_RETRIGGER] = {nullptr, fx_retrigger};
    t[CORVID_FX_VELOCITY_CHANGE] = {nullptr, fx_velocity_change};
    t[CORVID_FX_NOTE_CUT] = {nullptr, fx_note_cut};
    // Needs both halves: the first holds the note back, the second starts the countdown that
    // brings it.
    t[CORVID_FX_NOTE_DELAY] = {pre_hold, fx_note_delay};
    t[CORVID_FX_BPM] = {nullptr, fx_bpm};
    t[CORVID_FX_NOTE_CHANCE] = {pre_note_chance, nullptr};
    t[CORVID_FX_NOTE_CHANCE_VELOCITY] = {pre_note_chance, nullptr};
    t[CORVID_FX_RANDOM_VALUE] = {pre_random_value, nullptr};
    t[CORVID_FX_RANDOM_RANGE] = {pre_random_range, nullptr};
    // Relies on the codes of this family lying next to each other in the enum.
    for (int c = CORVID_FX_NOTE_FROM_LINE; c <= CORVID_FX_NOTE_FROM_TRACK0_RANDOM_LINE; c++)
        t[c] = {pre_note_from, nullptr};
    t[CORVID_FX_STOP] = {pre_stop, nullptr};
    t[CORVID_FX_JUMP] = {nullptr, fx_jump};
    t[CORVID_FX_JUMP_MODE] = {nullptr, fx_jump_mode};
    t[CORVID_FX_SYNC_MARK] = {nullptr, fx_sync_mark};
    t[CORVID_FX_SONG_FLAGS] = {nullptr, fx_song_flags};
    t[CORVID_FX_MIDI_SLOT] = {nullptr, fx_midi_slot};
    t[CORVID_FX_RANDOM_CLEAR] = {nullptr, fx_random_clear};
    t[CORVID_FX_ROTATE_TRACK] = {nullptr, fx_rotate_track};
    t[CORVID_FX_ROTATE_LOOP] = {nullptr, fx_rotate_loop};
    t[CORVID_FX_COPY_TRACK_TO] = {nullptr, fx_copy_track};
    t[CORVID_FX_COPY_TRACK_FROM] = {nullptr, fx_copy_track};
    t[CORVID_FX_RANDOM_CELL] = {nullptr, fx_random_cell};
    // CORVID_FX_LINE_DELAY itself is only the base of these codes and keeps an empty slot.
    for (int c = CORVID_FX_LINE_DELAY + 1; c <= CORVID_FX_LINE_DELAY_LAST; c++)
        t[c] = {pre_hold, fx_line_delay};
    return t;
}

static constexpr std::array<fx_family, 256> fx_table = make_fx_table();

// ---- the cell ----

// Track and play state of a cell; false when it has none. A PREV_TRACK cell
// acts on the nearest track to its left that is not one.
static bool place_cell(cell_run* r) {
    corvid_engine* e = r->e;
    int state_index;
    if (r->live) {
        r->st = &e->live_state;
        r->info = &e->live_info;
        // Stands in the upper half of the event ID, to keep live notes apart from those of pattern
        // states.
        state_index = 0xFFFF;
        if (r->track + 1 > e->live_tracks) e->live_tracks = r->track + 1;
    } else {
        r->pat = corvid_get_pattern(r->pattern, e);
        if (!r->pat || !e->states) return false;
        r->info = &e->pattern_info[r->pattern];
        state_index = r->info->state;
        // A pattern without a play state is not being played, so its cell is ignored.
        if (state_index < 0 || state_index >= e->state_count) return false;
        r->st = &e->states[state_index];
        // Outside the pattern (only after an edit) no cell of it is found.
        int64_t pl = (int64_t)e->line - r->info->x;
        r->pline = pl >= 0 && pl < r->pat->lines ? (int)pl : -1;
        if (r->cell.note == NOTECMD_PREV_TRACK) {
            int t = r->track - 1;
            // With such cells on tracks 4 and 5, both act on track 3. When the search runs off the
            // left edge, there is no track to act on and the cell is dropped.
            while (t >= 0) {
                corvid_cell* c = corvid_get_cell(r->pattern, r->pline, t, e);
                if (!c || c->note != NOTECMD_PREV_TRACK) break;
                t--;
            }
            if (t < 0) return false;
            r->track = t;
        }
    }
    // Shifted as unsigned, since 0xFFFF << 16 does not fit a signed int.
    r->id = (int)((uint32_t)state_index << 16 | (uint32_t)r->track);
    r->tr = &r->st->tracks[r->track];
    r->bit = 1u << r->track;
    return true;
}

// A delayed cell's countdown ran out: retrigger, cut, silence or play.
static void rerun_cell(cell_run* r) {
    corvid_track* tr = r->tr;
    if (tr->flags & CORVID_TRACK_RETRIGGER) {
        // Restarts without the extra one that fx_retrigger adds, because this tick has already
        // been counted. The note then plays again. A plain delay matches none of the cases and
        // plays the cell as written.
        tr->countdown = tr->retrigger_period;
    } else if (tr->flags & CORVID_TRACK_CUT) {
        // note_command turns this into a note-off for the track.
        r->note = NOTECMD_NOTE_OFF;
    } else if (tr->flags & CORVID_TRACK_ZERO_VEL) {
        r->note = 0;
        r->zero_velocity = true;
    }
}

// Pitch offsets of a cell move the note it starts; a slide to the note
// keeps it from starting (true).
static bool offset_note(int eff, int val, corvid_track* tr) {
    if (eff == CORVID_FX_PITCH_OFFSET_UP) tr->note_pitch += val;
    if (eff == CORVID_FX_PITCH_OFFSET_DOWN) tr->note_pitch -= val;
    return eff == CORVID_FX_SLIDE_TO_NOTE;
}

// The note's pitch, then its note-on unless it glides; true when it started.
static bool start_note(cell_run* r) {
    corvid_engine* e = r->e;
    corvid_track* tr = r->tr;
    psynth_module* m = psynth_get_module((uint32_t)r->mod, r->net);
    // The module's tuning is taken off because higher is smaller: note 61 is 60 * 256 = 15360, and
    // a relative_note of 12 makes it 12288, the pitch of note 73. The module was checked by the
    // caller, so it is not null here.
    int p = e->pitch_offset - (m->finetune + m->relative_note * 256);
    if (r->note == NOTECMD_SET_PITCH) {
        p += r->pitch_val;
    } else {
        p += (121 - r->note) * 256;
        if (e->base_version < 0x01080000 && p > 30720) p = 30720;
    }
    // base_pitch stays free of offsets, so that fx_pitch_offset can measure from it on later
    // lines.
    tr->base_pitch = tr->note_pitch = p;
    bool glide = false;
    if (!r->rerun) {
        glide = offset_note(r->eff, r->val, tr);
        // The PREV_TRACK cells right of this one add their offsets.
        for (int t = r->track + 1; !r->live && t < r->pat->tracks; t++) {
            corvid_cell* c = corvid_get_cell(r->pattern, r->pline, t, e);
            if (!c || c->note != NOTECMD_PREV_TRACK) break;
            if (offset_note(c->ctl & 0xFF, c->ctl_val, tr)) glide = true;
        }
    }
    // note_pitch is now the new goal while pitch still holds the old place, which is what fx_slide
    // needs to glide.
    if (glide) return false;
    const int track = r->track;
    corvid_play_state* st = r->st;
    tr->velocity = (uint16_t)cell_velocity(&r->cell, e);
    tr->pitch = tr->note_pitch;
    // A note sounding on another module has to be ended there, because the track remembers only
    // one module and is about to forget it.
    if ((st->notes & r->bit) && st->note_module[track] != r->mod)
        send_note(r->net, st->note_module[track], PSYNTH_CMD_NOTE_OFF, r->id, r->offset, 0, 256, 0);
    // The note number from 0, taken from the pitch where the cell gives no note: 15360 gives 60,
    // the same as note 61.
    int ctl = r->note == NOTECMD_SET_PITCH ? (30720 - tr->pitch) / 256 : r->note - 1;
    send_note(r->net, r->mod, PSYNTH_CMD_NOTE_ON, r->id, r->offset, ctl, tr->velocity,
              send_pitch_value(tr->pitch, e));
    st->note_module[track] = (int16_t)r->mod;
    st->notes |= r->bit;
    r->info->sounding |= r->bit;
    tr->vibrato_phase = 0;
    return true;
}

static void note_command(cell_run* r) {
    corvid_engine* e = r->e;
    psynth_net* net = r->net;
    corvid_play_state* st = r->st;
    const int offset = r->offset;
    switch (r->note) {
        case NOTECMD_NOTE_OFF:
            // Without a sounding note there is nothing to end. Afterwards note_module stays set,
            // so later effects and velocities still reach that module.
            if (st->notes & r->bit) {
                send_note(net, st->note_module[r->track], PSYNTH_CMD_NOTE_OFF, r->id, offset, 0,
                          cell_velocity(&r->cell, e), 0);
                st->notes &= ~r->bit;
                r->info->sounding &= ~r->bit;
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
            do_play(offset, r->val, r->live && r->eff == CORVID_FX_NOTE_DELAY, e);
            break;
        case NOTECMD_STOP_PATTERN_LOOP:
            e->loop_pattern = e->next_loop_pattern = -1;
            break;
        case NOTECMD_SET_POSITION:
            do_set_position(offset, r->val, e);
            break;
        case NOTECMD_SET_NEG_POSITION:
            // ctl_val is unsigned, so lines before 0 need a command of their own.
            do_set_position(offset, -r->val, e);
            break;
        case NOTECMD_PLAY_FROM_LINE:
            if (!e->playing) {
                corvid_set_position(r->val, e);
            } else {
                // The order matters: do_set_position would stop a playing song, and do_play has to
                // come last to set playing and the tick phase again.
                do_stop(offset, e);
                do_set_position(offset, r->val, e);
                do_play(offset, 0, false, e);
            }
            break;
        case NOTECMD_CLEAN_MODULE:
            send(net, r->mod >= 0 ? r->mod : st->note_module[r->track], PSYNTH_CMD_CLEAN, r->id, offset);
            break;
        default:
            break;
    }
}

// A velocity without a note-on goes to the sounding note.
static void set_velocity(cell_run* r) {
    int nm = r->st->note_module[r->track];
    corvid_track* tr = r->tr;
    if (r->zero_velocity) {
        // Stored as well as sent, so that a later velocity slide starts from silence.
        tr->velocity = 0;
        send_note(r->net, nm, PSYNTH_CMD_SET_VELOCITY, r->id, r->offset, 0, 0, 0);
    } else if (r->cell.vel && !(r->note >= 128 && r->note != NOTECMD_SET_PITCH) && nm >= 0) {
        // Reached without a note, or with one that did not start. Note commands are left out,
        // since a note-off has already used the velocity.
        tr->velocity = (uint16_t)cell_velocity(&r->cell, r->e);
        send_note(r->net, nm, PSYNTH_CMD_SET_VELOCITY, r->id, r->offset, 0, tr->velocity, 0);
    }
}

// Local to the note when the cell has one (or no module of its own).
static void set_controller(cell_run* r) {
    // ctl_byte is one higher than the controller number, hence the subtraction in both calls.
    if (r->mod >= 0)
        send_note(r->net, r->mod, r->note ? PSYNTH_CMD_SET_LOCAL_CTL : PSYNTH_CMD_SET_CTL, r->id, r->offset,
                  r->ctl_byte - 1, r->val, 0);
    else
        send_note(r->net, r->st->note_module[r->track], PSYNTH_CMD_SET_LOCAL_CTL, r->id, r->offset,
                  r->ctl_byte - 1, r->val, 0);
}

void corvid_handle_cell(int offset, const corvid_cell* cell_in, psynth_net* net, int pattern, int track,
                        corvid_engine* e) {
    if (!cell_in || !net || !e || track < 0 || track >= CORVID_TRACKS) return;
    cell_run r{};
    r.offset = offset;
    r.net = net;
    r.e = e;
    r.pattern = pattern;
    r.track = track;
    r.live = pattern == CORVID_LIVE_PATTERN;
    r.cell = *cell_in;
    // Has to come first: it may change the track, and the lines below read that track's flags.
    if (!place_cell(&r)) return;

    r.mod = r.cell.mod ? r.cell.mod - 1 : -1;
    // A cell naming a module that does not exist is treated like one that names none, so its
    // effects go to the track's note module.
    if (!module_ok(r.mod, net)) r.mod = -1;
    r.eff = r.cell.ctl & 0xFF;
    r.ctl_byte = r.cell.ctl >> 8;
    r.val = r.cell.ctl_val;
    r.pitch_val = (int16_t)r.cell.ctl_val;
    r.note = r.cell.note;
    r.rerun = (r.tr->flags & CORVID_TRACK_RERUN) != 0;
    const fx_family& fx = fx_table[(uint8_t)r.eff];

    // On a re-run the early effect must stay out, or pre_hold would hold the delayed note back
    // again.
    if (r.rerun)
        rerun_cell(&r);
    else if (fx.before)
        fx.before(&r);

    // Read after the early effects, which can remove the note or put in another.
    const bool is_note = is_note_or_pitch(r.note);
    const bool note_on = is_note && !r.hold && r.mod >= 0 && start_note(&r);
    note_command(&r);
    // A started note carried its velocity in the note-on.
    if (!note_on && !r.hold) set_velocity(&r);
    if (r.ctl_byte && !r.hold) set_controller(&r);
    // Set for held and gliding notes too, and before the late effect, because fx_slide looks at it
    // to choose its target.
    if (is_note) r.tr->flags |= CORVID_TRACK_NOTE_STARTED;
    // Left out on a re-run, or a delay would start its countdown again and again.
    if (!r.rerun && fx.after) fx.after(&r);
}

// A countdown that runs out carries the track's cell of this line out
// again (pattern tracks only). A line-delay code becomes ticks first.
static void tick_countdown(int offset, psynth_net* net, int pattern, int track, corvid_track* tr,
                           corvid_engine* e) {
    // The code counts 32nds of a line: base + 16 at speed 6 gives 16 * 6 / 32 + 1 = 4, and the
    // cell runs on tick 3. Other effects set at most 32, so the base code must not be lower than
    // that.
    if (tr->countdown > CORVID_FX_LINE_DELAY)
        tr->countdown = (uint8_t)(((tr->countdown - CORVID_FX_LINE_DELAY) * e->speed / 32) + 1);
    tr->countdown--;
    const uint16_t waiting =
        CORVID_TRACK_RETRIGGER | CORVID_TRACK_CUT | CORVID_TRACK_ZERO_VEL | CORVID_TRACK_DELAY;
    if (tr->countdown != 0 || !(tr->flags & waiting)) return;
    corvid_pattern_info* info = &e->pattern_info[pattern];
    int64_t pl = (int64_t)e->line - info->x;
    // A line outside the int range becomes -1, for which no cell is found; nothing is then run
    // again.
    corvid_cell* c = corvid_get_cell(pattern, pl >= 0 && pl <= INT_MAX ? (int)pl : -1, track, e);
    tr->flags |= CORVID_TRACK_RERUN;
    if (c) corvid_handle_cell(offset, c, net, pattern, track, e);
    // Cleared at once, so that the next cell on this track gets its effects.
    tr->flags &= ~CORVID_TRACK_RERUN;
}

// Towards the slide target, never past it; true when the pitch moved.
static bool tick_slide(corvid_track* tr) {
    // With speed 256, going from 15360 to 15000 takes two steps: 15104, then 15000, where it
    // stays.
    int p = tr->pitch;
    int target = tr->slide_target;
    if (p < target) {
        p += tr->slide_speed;
        if (p > target) p = target;
    } else if (p > target) {
        p -= tr->slide_speed;
        if (p < target) p = target;
    }
    bool moved = p != tr->pitch;
    tr->pitch = p;
    return moved;
}

// Vibrato's pitch offset for this tick; the phase moves on.
static int tick_vibrato(corvid_track* tr, corvid_engine* e) {
    // The phase counts 256 per table step. Bit 8 of the index marks the second half of the wave,
    // which is the same curve turned negative.
    int idx = tr->vibrato_phase / 256;
    int s = corvid_half_sine(idx & 255);
    if (idx & 256) s = -s;
    int spd = e->speed ? e->speed : 1;
    // Divided by the ticks per line, so a line moves the wave about equally far at each speed:
    // vibrato_speed 8 at 6 ticks adds 5461 a tick.
    tr->vibrato_phase += tr->vibrato_speed * 4096 / spd;
    // A depth of 64 swings by up to 255, almost one note each way.
    return s * tr->vibrato_depth / 64;
}

// Slide, vibrato and arpeggio; true when the pitch is to be sent (as *p,
// which the vibrato and arpeggio move without storing).
static bool tick_pitch(corvid_track* tr, corvid_engine* e, int* p) {
    bool changed = false;
    const bool skip = e->tick == 0 && (e->flags & CORVID_FLAG_PORTA_SKIP_TICK0);
    if ((tr->flags & CORVID_TRACK_SLIDE) && !skip) changed = tick_slide(tr);
    *p = tr->pitch;
    if ((tr->flags & CORVID_TRACK_VIBRATO) && tr->vibrato_depth) {
        *p += tick_vibrato(tr, e);
        changed = true;
    }
    if (tr->arpeggio) {
        // Cycles through the plain pitch, the high byte and the low byte. For 0x0407 the ticks
        // give 0, 4 and 7 notes up.
        int m = e->tick % 3;
        if (m == 1) *p -= (tr->arpeggio >> 8) * 256;
        if (m == 2) *p -= (tr->arpeggio & 255) * 256;
        tr->flags |= CORVID_TRACK_ARPEGGIO;
        changed = true;
    } else if (tr->flags & CORVID_TRACK_ARPEGGIO) {
        // The last arpeggio tick may have left the module on a raised pitch, so the plain one is
        // sent once more.
        tr->flags &= ~CORVID_TRACK_ARPEGGIO;
        changed = true;
    }
    return changed;
}

static void tick_velocity(int offset, psynth_net* net, int nm, int id, corvid_track* tr, corvid_engine* e) {
    if (!tr->velocity_slide || (e->tick == 0 && (e->flags & CORVID_FLAG_VOLSLIDE_SKIP_TICK0))) return;
    int v = tr->velocity + tr->velocity_slide;
    if (v < 0) v = 0;
    if (v > 256) v = 256;
    // CORVID_TRACK_SEND_VEL forces one event even when the level did not move, and is then used
    // up.
    if (v != tr->velocity || (tr->flags & CORVID_TRACK_SEND_VEL)) {
        tr->velocity = (uint16_t)v;
        send_note(net, nm, PSYNTH_CMD_SET_VELOCITY, id, offset, 0, v, 0);
        tr->flags &= ~CORVID_TRACK_SEND_VEL;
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
        // The state is looked up again at each tick, since a pattern may have lost it since the
        // last one.
        state_index = e->pattern_info[pattern].state;
        if (state_index < 0 || state_index >= e->state_count) return;
        st = &e->states[state_index];
    }
    corvid_track* tr = &st->tracks[track];
    const int id = (int)((uint32_t)state_index << 16 | (uint32_t)track);

    // Comes before the rest because the cell it runs may start a note on another module, and
    // note_module is read only afterwards. Live tracks have no pattern cell to run again.
    if (!live && tr->countdown) tick_countdown(offset, net, pattern, track, tr, e);
    int nm = st->note_module[track];
    // The track has played nothing yet, so slides and vibrato have nowhere to go.
    if (nm < 0) return;
    int p;
    if (tick_pitch(tr, e, &p))
        send_note(net, nm, PSYNTH_CMD_SET_PITCH, id, offset, 0, tr->velocity, send_pitch_value(p, e));
    tick_velocity(offset, net, nm, id, tr, e);
}
