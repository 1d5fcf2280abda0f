// The song's MIDI input: five ports of the net's MIDI client read during the
// render; notes play on free live tracks, every message reaches the
// controller bindings, and MIDI transport, clock and song position can drive
// the song. Also the live-note table that maps held keys to live tracks.
#include <cstring>

#include "base/smem.h"
#include "base/sprofile.h"
#include "platform/midi/midi.h"
#include "synth/corvid.h"

// Turns MIDI bytes into played notes, module messages and transport events for the song. Reading
// takes due events from the open ports and feeds their bytes to a parser that keeps its state per
// port; finished channel messages go to the net, and notes also go through the live-note table.
// That table ties a held key to a slot and the slot to a live track, so that a release finds the
// track its press used. Transport and tempo changes are not made on the spot but queued as user
// events for the render.
corvid_live_notes* corvid_live_notes_new() {
    corvid_live_notes* t = (corvid_live_notes*)smem_alloc(sizeof(corvid_live_notes));
    if (!t) return nullptr;
    memset(t, 0, sizeof(*t));
    corvid_live_notes_reset(t);
    return t;
}

// Forgets held keys without sending note-offs. The velocity scale survives the wipe, and a zero
// scale, as in a new table, becomes 128, which means unscaled.
void corvid_live_notes_reset(corvid_live_notes* t) {
    if (!t) return;
    int vs = t->velocity_scale ? t->velocity_scale : 128;
    memset(t, 0, sizeof(*t));
    // Track 0 is a real track, so "none" has to be -1 rather than the zero left by memset.
    for (auto& s : t->slots) s.track = -1;
    t->cursor = -1;
    t->velocity_scale = vs;
}

// Does nothing if input is already open. The state is attached to the engine even when the net has
// no MIDI client; the ports then stay at -1, which the reader skips.
void corvid_midi_in_open(corvid_engine* e) {
    if (!e || e->midi_in) return;
    corvid_midi_in* mi = (corvid_midi_in*)smem_alloc(sizeof(corvid_midi_in));
    if (!mi) return;
    memset(mi, 0, sizeof(*mi));
    for (int i = 0; i < CORVID_MIDI_PORTS; i++) {
        mi->ports[i] = -1;
        // 255 accepts all channels. The last port keeps this value, as the settings below cover
        // the first four.
        mi->channels[i] = 255;
        mi->last_ctl[i] = 255;
        mi->rpn[i] = mi->nrpn[i] = 0x3FFF;
        mi->data_entry[i] = -1;
    }
    mi->no_velocity = sprofile_get_int_value("midi_no_vel", -1, nullptr) != -1 ? 1 : 0;
    mi->octave_offset = sprofile_get_int_value("midi_oct_off", 0, nullptr);
    // Which port may drive the song: -1 is any port, 256 matches none, and otherwise it is a port
    // index. A setting of 2 picks port 4, and 3 picks port 0.
    int sync = sprofile_get_int_value("midi_sync", -1, nullptr);
    if (sync == -1 || sync == 1)
        mi->sync_port = -1;
    else if (sync == 0)
        mi->sync_port = 256;
    else if (sync == 2)
        mi->sync_port = 4;
    else
        mi->sync_port = sync - 3;
    e->midi_in = mi;
    kestrel_midi_client* c = e->net ? e->net->midi_client : nullptr;
    if (!c) return;
    static const char* dev_keys[4] = {"midi_kbd", "midi_kbd2", "midi_kbd3", "midi_kbd4"};
    static const char* ch_keys[4] = {"midi_kbd_ch", "midi_kbd2_ch", "midi_kbd3_ch", "midi_kbd4_ch"};
    for (int i = 0; i < 4; i++) {
        // The setting counts channels from 1: 1 to 16 become 0 to 15, and anything else, such as
        // 0, becomes 255 for all channels.
        int ch = sprofile_get_int_value(ch_keys[i], 1, nullptr) - 1;
        mi->channels[i] = (uint8_t)(ch < 0 || ch > 15 ? 255 : ch);
        const char* dev = sprofile_get_str_value(dev_keys[i], nullptr, nullptr);
        if (!dev) continue;
        char name[16] = "Keyboard1";
        name[8] = (char)('1' + i);
        mi->ports[i] = kestrel_midi_open_port(c, name, dev, KESTREL_MIDI_PORT_IN);
    }
    mi->ports[4] = kestrel_midi_open_port(c, "Corvid", KESTREL_MIDI_PUBLIC_PORT, KESTREL_MIDI_PORT_IN);
}

// Ports are closed before the state is freed, since their numbers are kept in it.
void corvid_midi_in_close(corvid_engine* e) {
    if (!e || !e->midi_in) return;
    kestrel_midi_client* c = e->net ? e->net->midi_client : nullptr;
    for (int i = 0; c && i < CORVID_MIDI_PORTS; i++)
        if (e->midi_in->ports[i] >= 0) kestrel_midi_close_port(c, e->midi_in->ports[i]);
    smem_free(e->midi_in);
    e->midi_in = nullptr;
}

// A user event the render queues for itself; dropped when its queue is full.
static void self_event(int note, int effect, int value, uint32_t time, corvid_engine* e) {
    if (e->self_event_count >= CORVID_SELF_EVENTS) return;
    corvid_user_event* ue = &e->self_events[e->self_event_count++];
    memset(ue, 0, sizeof(*ue));
    ue->cell.note = (uint8_t)note;
    ue->cell.ctl = (uint16_t)effect;
    ue->cell.ctl_val = (uint16_t)value;
    ue->time = time;
}

// The event's value field is unsigned 16-bit, so a line before zero is sent as its magnitude under
// a separate command: -5 becomes SET_NEG_POSITION with 5.
static void queue_position(int line, uint32_t time, corvid_engine* e) {
    if (line < 0)
        self_event(NOTECMD_SET_NEG_POSITION, 0, -line, time, e);
    else
        self_event(NOTECMD_SET_POSITION, 0, line, time, e);
}

// Handles one complete channel message; m must have three readable bytes, with the unused ones
// zero. The net gets the message first, then notes go on to the live tracks.
static void channel_message(int port, const uint8_t* m, int len, int offset, uint32_t time,
                            corvid_engine* e) {
    corvid_midi_in* mi = e->midi_in;
    psynth_net* net = e->net;
    const int status = m[0] & 0xF0;
    const int ch = m[0] & 15;
    psynth_midi_in_msg msg{};
    msg.channel = (uint8_t)ch;
    int ctl_number = 255;
    switch (status) {
        case 0x80:
        case 0x90: {
            int note = m[1] & 0x7F, vel = m[2] & 0x7F;
            msg.type = PSYNTH_MIDI_NOTE;
            msg.param = (uint16_t)note;
            // A note-on with velocity 0 is a release, as MIDI defines it, and is reported with
            // value 0 like a note-off.
            msg.value = status == 0x90 && vel ? (uint16_t)(mi->no_velocity ? 127 : vel) : 0;
            psynth_handle_midi_in(&msg, offset, net);
            // The octave offset affects the live tracks but not the message above: with an offset
            // of -1, key 60 plays as 48 while the net still sees 60.
            int n = note + 12 * mi->octave_offset;
            corvid_live_note le{};
            le.time = time;
            if (status == 0x80 || vel == 0) {
                le.note = (uint32_t)n;
                le.flags = (uint32_t)ch << 10 | 0x60;
                // Released with module 0, which skips the module filters in corvid_live_event, so
                // the key is let go even if last_generator has changed since the press.
                corvid_live_event(offset, &le, 0, e);
                le.flags |= CORVID_LIVE_EXTRA;
                for (uint32_t i = 0; i < net->midi_in_mods_num; i++) {
                    int mm = net->midi_in_mods[i];
                    // last_generator is left out because the call before the loop has already
                    // served it; otherwise its note would start twice.
                    if (mm > 0 && mm != e->last_generator) corvid_live_event(offset, &le, mm, e);
                }
            } else if (n >= 0 && n <= 127) {
                le.note = (uint32_t)n;
                // Stretches 0..127 to 0..128 so that full velocity is exactly full scale: 127
                // gives 128, 64 stays 64.
                le.velocity = (uint8_t)(mi->no_velocity ? 128 : vel * 33027 / 32768);
                le.flags = (uint32_t)ch << 10 | 0x61;
                corvid_live_event(offset, &le, e->last_generator, e);
                le.flags |= CORVID_LIVE_EXTRA;
                for (uint32_t i = 0; i < net->midi_in_mods_num; i++) {
                    int mm = net->midi_in_mods[i];
                    if (mm > 0 && mm != e->last_generator) corvid_live_event(offset, &le, mm, e);
                }
            }
            break;
        }
        case 0xA0:
            msg.type = PSYNTH_MIDI_KEY_PRESSURE;
            msg.param = m[1];
            msg.value = m[2];
            psynth_handle_midi_in(&msg, offset, net);
            break;
        case 0xC0:
            msg.type = PSYNTH_MIDI_PROG;
            msg.param = m[1];
            psynth_handle_midi_in(&msg, offset, net);
            break;
        case 0xD0:
            msg.type = PSYNTH_MIDI_CHANNEL_PRESSURE;
            msg.param = m[1];
            psynth_handle_midi_in(&msg, offset, net);
            break;
        case 0xE0:
            msg.type = PSYNTH_MIDI_PITCH_BEND;
            // Joins the two 7-bit halves and sets the top bit: the centre position, bytes 0 and
            // 64, is 0x2000 and is sent as 0xA000.
            msg.param = (uint16_t)((m[1] + m[2] * 128) ^ 0x8000);
            psynth_handle_midi_in(&msg, offset, net);
            break;
        case 0xB0: {
            int cc = m[1], v = m[2];
            // Parameter numbers count only when their controllers arrive back to back on the port,
            // so the previous controller decides what this one means.
            int prev = mi->last_ctl[port];
            ctl_number = cc;
            if (cc == 99) {
                mi->nrpn[port] = (uint16_t)(v * 128);
            } else if (cc == 98) {
                mi->nrpn[port] = prev == 99 ? (uint16_t)(mi->nrpn[port] + v) : 0x3FFF;
            } else if (cc == 101) {
                mi->rpn[port] = (uint16_t)(v * 128);
            } else if (cc == 100) {
                // The low half is accepted directly after the high half; otherwise the number
                // becomes 0x3FFF, meaning none. Controllers 101 and 100 with values 0 and 1 select
                // parameter 1, while 127 and 127 add up to 0x3FFF and so deselect.
                mi->rpn[port] = prev == 101 ? (uint16_t)(mi->rpn[port] + v) : 0x3FFF;
            }
            // Data entry right after a valid selection is sent as a parameter change. In other
            // cases controller 6 goes out as an ordinary controller.
            if (cc == 6 && prev == 100 && mi->rpn[port] != 0x3FFF) {
                msg.type = PSYNTH_MIDI_RPN;
                msg.param = mi->rpn[port];
            } else if (cc == 6 && prev == 98 && mi->nrpn[port] != 0x3FFF) {
                msg.type = PSYNTH_MIDI_NRPN;
                msg.param = mi->nrpn[port];
            } else {
                msg.type = PSYNTH_MIDI_CTL;
                msg.param = (uint16_t)cc;
            }
            if (cc == 6) mi->data_entry[port] = (int16_t)v;
            msg.value = (uint16_t)v;
            psynth_handle_midi_in(&msg, offset, net);
            break;
        }
    }
    // Messages other than controllers store 255 here, so a note between the steps breaks a
    // parameter sequence.
    mi->last_ctl[port] = (uint8_t)ctl_number;
}

// Rebuilds a 32-bit float from five data bytes, which can carry 7 bits apiece: 4 bits from the
// first and 7 from the others. The bytes 04 17 40 00 00 give 0x42F00000, which is 120.0.
static float sysex_float(const uint8_t* d) {
    uint32_t bits = ((uint32_t)(d[0] & 0x0F) << 28) | ((uint32_t)(d[1] & 0x7F) << 21) |
                    ((uint32_t)(d[2] & 0x7F) << 14) | ((uint32_t)(d[3] & 0x7F) << 7) |
                    (uint32_t)(d[4] & 0x7F);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// Parses a chunk of a port's byte stream. Status and collected data live in the port's state, so a
// message may be split over several calls.
void corvid_midi_in_bytes(int port, const uint8_t* data, uint32_t size, uint32_t time, int offset,
                          corvid_engine* e) {
    if (!e || !e->midi_in || port < 0 || port >= CORVID_MIDI_PORTS || !data) return;
    corvid_midi_in* mi = e->midi_in;
    const bool sync = mi->sync_port < 0 || mi->sync_port == port;
    const uint32_t sf = e->song_flags;
    for (uint32_t i = 0; i < size; i++) {
        uint8_t b = data[i];
        if (b >= 0xF8) {
            // Real-time bytes may sit anywhere, even inside other messages.
            if (!sync) continue;
            if ((b == 0xFA || b == 0xFB) && (sf & CORVID_SONG_FLAG_SYNC_TRANSPORT)) {
                if (sf & CORVID_SONG_FLAG_SYNC_CLOCK) e->midi_clock_run = 1;
                queue_position(b == 0xFA ? 0 : (int)e->line, time, e);
                self_event(NOTECMD_PLAY, 0, 0, time, e);
            } else if (b == 0xFC && (sf & CORVID_SONG_FLAG_SYNC_TRANSPORT)) {
                e->midi_clock_run = 0;
                self_event(NOTECMD_STOP, 0, 0, time, e);
            } else if (b == 0xF8 && (sf & CORVID_SONG_FLAG_SYNC_CLOCK)) {
                e->midi_clock_run = 1;
                e->midi_clock_count++;
            }
            continue;
        }
        if (b & 0x80) {
            if (b == 0xF7 && mi->status[port] == 0xF0) {
                // End of a system-exclusive message.
                const uint8_t* d = mi->msg[port];
                // Two marker bytes, a command and a five-byte float make exactly 8. Longer
                // messages are cut at 12 stored bytes, so they can't pass this test.
                if (mi->msg_len[port] == 8 && d[0] == 0x6E && d[1] == 0x6D) {
                    int cmd = d[2];
                    float f = sysex_float(d + 3);
                    if ((cmd == 1 || cmd == 2) && (sf & CORVID_SONG_FLAG_SYSEX_TRANSPORT)) {
                        queue_position(cmd == 1 ? 0 : (int)e->line, time, e);
                        self_event(NOTECMD_PLAY, 0, 0, time, e);
                    }
                    if (cmd <= 2 && f != 0.0f && (sf & CORVID_SONG_FLAG_SYSEX_TEMPO))
                        self_event(0, CORVID_FX_BPM, (int)f, time, e);
                    if (cmd == 3 && (sf & CORVID_SONG_FLAG_SYSEX_TRANSPORT))
                        self_event(NOTECMD_STOP, 0, 0, time, e);
                    if (cmd == 4 && (sf & CORVID_SONG_FLAG_SYSEX_POSITION)) {
                        int spd = e->speed ? e->speed : 1;
                        self_event(NOTECMD_PLAY_FROM_LINE, 0, (int)(f * 24 / spd), time, e);
                    }
                }
                mi->status[port] = 0;
                mi->msg_len[port] = 0;
                continue;
            }
            // A new status byte drops a half-collected message.
            mi->status[port] = b;
            mi->msg_len[port] = 0;
            continue;
        }
        uint8_t st = mi->status[port];
        // Data bytes with no status in force are skipped, for instance after a finished
        // system-exclusive message.
        if (!st) continue;
        if (st < 0xF0 && mi->channels[port] != 255 && mi->channels[port] != (st & 15)) continue;
        if (mi->msg_len[port] < 12) mi->msg[port][mi->msg_len[port]++] = b;
        int need;
        if (st == 0xF0) continue;
        if (st == 0xF2)
            need = 2;
        else if (st >= 0xF0)
            need = 0;
        else if ((st & 0xF0) == 0xC0 || (st & 0xF0) == 0xD0)
            need = 1;
        else
            need = 2;
        if (need == 0 || mi->msg_len[port] < need) continue;
        if (st == 0xF2) {
            if (sync && (sf & CORVID_SONG_FLAG_SYNC_SPP)) {
                int spd = e->speed ? e->speed : 1;
                int beats16 = mi->msg[port][0] + mi->msg[port][1] * 128;
                self_event(NOTECMD_PLAY_FROM_LINE, 0, beats16 * 6 / spd, time, e);
            }
            mi->status[port] = 0;
        } else {
            uint8_t m[3] = {st, mi->msg[port][0], need > 1 ? mi->msg[port][1] : (uint8_t)0};
            channel_message(port, m, need + 1, offset, time, e);
        }
        // The status stays in force for channel messages, which gives running status: 90 3C 64 3E
        // 64 plays two notes.
        mi->msg_len[port] = 0;
    }
}

// Handles the events that are due and leaves later ones queued. An early event holds back its own
// port but not the others, and the search restarts from the highest port after each one handled.
void corvid_midi_in_read(int offset, uint32_t time, uint32_t latency, corvid_engine* e) {
    if (!e || !e->midi_in || !e->net || !e->net->midi_client) return;
    kestrel_midi_client* c = e->net->midi_client;
    corvid_midi_in* mi = e->midi_in;
    for (;;) {
        int port = -1;
        kestrel_midi_event* ev = nullptr;
        for (int p = CORVID_MIDI_PORTS - 1; p >= 0; p--) {
            if (mi->ports[p] < 0) continue;
            kestrel_midi_event* x = kestrel_midi_get_event(c, mi->ports[p]);
            if (!x) continue;
            // The signed difference keeps the comparison right when the tick counter wraps. Time 0
            // means the event is due at once.
            if (x->time == 0 || (int32_t)(time - latency - x->time) >= 0) {
                port = p;
                ev = x;
                break;
            }
        }
        if (port < 0) break;
        corvid_midi_in_bytes(port, ev->data, ev->size, ev->time, offset, e);
        // Advances the queue after the bytes have been used, since ev still refers to the event
        // until then.
        kestrel_midi_next_event(c, mi->ports[port]);
    }
}

// Finds the slot of a held key, or for a press a free one; -1 means no match or a full table. A
// press doesn't mark the slot, so the caller must fill it in. A release clears the active mark but
// leaves the track, which the caller needs for the note-off.
int corvid_find_live_note(const corvid_live_note* ev, int release, corvid_live_notes* t) {
    if (!ev || !t) return -1;
    if (t->slots_used == 0) {
        if (release) return -1;
        t->slots_used = 1;
        return 0;
    }
    const uint32_t kind = (ev->flags >> 8) & 3;
    for (int i = 0; i < t->slots_used; i++) {
        corvid_live_slot* s = &t->slots[i];
        if (!s->active) continue;
        // Compares bits 5 to 14, which include the kind and the channel. The on/off bit lies
        // outside the mask, so a release can match its press.
        if (((s->flags ^ ev->flags) & 0x7FE0) != 0) continue;
        // Kind 0 is told apart by note number; other kinds match without it, as the pitch may
        // change while the note is held.
        if (kind == 0 && s->note != ev->note) continue;
        if ((ev->flags & CORVID_LIVE_EXTRA) && s->mod != ev->mod) continue;
        if (release) {
            s->active = 0;
            // slots_used is one past the highest active slot, not a count: with slots 0 and 3
            // held, releasing 3 gives 1, but releasing 0 leaves 4.
            int used = 0;
            for (int k = 0; k < CORVID_LIVE_SLOTS; k++)
                if (t->slots[k].active) used = k + 1;
            t->slots_used = used;
        }
        return i;
    }
    if (release) return -1;
    for (int i = 0; i < CORVID_LIVE_SLOTS; i++) {
        if (t->slots[i].active) continue;
        if (i + 1 > t->slots_used) t->slots_used = i + 1;
        return i;
    }
    return -1;
}

// Takes the next free track after the cursor, wrapping round, so successive notes move through the
// tracks. With the cursor at -1 the search starts at track 0. It doesn't mark the track as busy,
// and returns -1 when all are.
int corvid_alloc_live_track(corvid_engine* e) {
    if (!e || !e->live_notes) return -1;
    int cur = e->live_notes->cursor;
    for (int k = 1; k <= CORVID_TRACKS; k++) {
        int t = ((cur + k) % CORVID_TRACKS + CORVID_TRACKS) % CORVID_TRACKS;
        if (!(e->live_state.notes & (1u << t))) {
            e->live_notes->cursor = t;
            return t;
        }
    }
    return -1;
}

static void live_note_off(int offset, int track, corvid_engine* e) {
    corvid_cell c{};
    c.note = NOTECMD_NOTE_OFF;
    corvid_handle_cell(offset, &c, e->net, CORVID_LIVE_PATTERN, track, e);
}

void corvid_live_event(int offset, const corvid_live_note* event, int mod, corvid_engine* e) {
    if (!e || !event || !e->live_notes || !e->net) return;
    corvid_live_notes* t = e->live_notes;
    corvid_live_note ev = *event;
    if (mod > 0) {
        psynth_module* m = psynth_get_module((uint32_t)mod, e->net);
        if (!m) return;
        const uint32_t f = m->midi_in_flags;
        // A module without the ALWAYS flag hears MIDI just while it is last_generator.
        if (!(f & PSYNTH_MIDI_IN_ALWAYS) && mod != e->last_generator) return;
        if (f & PSYNTH_MIDI_IN_OFF) return;
        const uint32_t channel = (ev.flags >> 10) & 31;
        if ((f & PSYNTH_MIDI_IN_ONE_CHANNEL) && ((f >> PSYNTH_MIDI_IN_CHANNEL_SHIFT) & 15) != channel) return;
        ev.mod = (uint16_t)mod;
    }
    const bool on = ev.flags & CORVID_LIVE_NOTE_ON;
    // Unless the engine keeps its live track, a release sends the next search back to track 0.
    if (!(e->flags & CORVID_FLAG_KEEP_LIVE_TRACK) && !on) t->cursor = -1;
    const uint32_t kind = (ev.flags >> 8) & 3;
    if (!on) {
        int s = corvid_find_live_note(&ev, 1, t);
        if (s >= 0 && t->slots[s].track >= 0) live_note_off(offset, t->slots[s].track, e);
        return;
    }
    int s = corvid_find_live_note(&ev, 0, t);
    if (s < 0) return;
    corvid_live_slot* slot = &t->slots[s];
    int effect = 0;
    int track = -1;
    // A held note of kind 1 stays on its track and slides to the new pitch instead of starting
    // again.
    if (kind == 1 && slot->active && slot->track >= 0) {
        track = slot->track;
        effect = CORVID_FX_SLIDE_TO_NOTE;
    } else {
        // A repeated press ends the old note before a new track is taken, unless the event asks to
        // keep it sounding.
        if (slot->active && !(ev.flags & CORVID_LIVE_KEEP) && slot->track >= 0)
            live_note_off(offset, slot->track, e);
        track = corvid_alloc_live_track(e);
    }
    // The slot is filled even when no track was free, so the later release finds it and, with
    // track -1, sends no note-off.
    slot->note = ev.note;
    slot->mod = ev.mod;
    slot->flags = ev.flags;
    slot->track = (int8_t)track;
    slot->active = 1;
    if (track < 0) return;
    // Scales and caps at 128: scale 64 with velocity 128 gives 64. The cell holds it plus one, so
    // 65.
    int vel = t->velocity_scale * ev.velocity / 128;
    if (vel > 128) vel = 128;
    corvid_track* tr = &e->live_state.tracks[track];
    // Clears what an earlier note left on the track, apart from the arpeggio flag.
    tr->flags &= CORVID_TRACK_ARPEGGIO;
    tr->velocity_slide = 0;
    tr->arpeggio = 0;
    corvid_cell c{};
    c.vel = (uint8_t)(vel + 1);
    c.mod = (uint16_t)(ev.mod + 1);
    if (kind == 0) {
        c.note = (uint8_t)(ev.note + 1);
    } else {
        // Other kinds carry a pitch rather than a key number, so it goes in the 16-bit controller
        // value and the note field holds a command.
        c.note = NOTECMD_SET_PITCH;
        c.ctl = (uint16_t)effect;
        c.ctl_val = (uint16_t)ev.note;
    }
    corvid_handle_cell(offset, &c, e->net, CORVID_LIVE_PATTERN, track, e);
}
