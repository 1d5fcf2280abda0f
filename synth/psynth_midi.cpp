// Module MIDI in and out: a module's output port sends its notes,
// controllers and cleans as MIDI stamped with the time they are heard;
// controller bindings turn incoming messages into controller events; the
// MIDI-always list names modules that hear the keyboard besides the
// selected one. A net without MIDI skips all of it.
#include <cstdio>
#include <cstring>

#include "base/shash.h"
#include "base/smem.h"
#include "base/sstr.h"
#include "base/stime.h"
#include "platform/midi/midi.h"
#include "synth/psynth.h"

// Outgoing data starts in psynth_midi_out_events, which hands a module's queued events to
// midi_out_event; that builds the bytes, and send_bytes passes them to the port. A table of 16
// note ids per module ties a note-on to the note-off that ends it. Incoming messages meet their
// bindings through text keys: psynth_set_ctl_midi_in files a controller under a key, and
// psynth_handle_midi_in builds the same key and queues a controller event for the entries it
// finds. psynth_midi_remove_module undoes all this and has to run while the module's controllers
// still exist.
static bool has_midi(psynth_net* net) {
    return net && !(net->flags & PSYNTH_NET_FLAG_NO_MIDI);
}

// Sends complete messages stamped with the time they are heard. Two
// messages built together (bank select, 14-bit controllers) go out as two
// events of the same time: a JACK MIDI event carries one message.
static void send_bytes(psynth_net* net, psynth_module* m, const uint8_t* data, uint32_t size, uint32_t time) {
    if (!net->midi_client || m->midi_out_port < 0) return;
    for (uint32_t pos = 0; pos < size;) {
        uint32_t len = size - pos;
        uint8_t st = data[pos];
        // The status byte gives the length: 0xC0 and 0xD0 messages have one data byte, the others
        // below 0xF0 have two. Six bytes starting with 0xB0 thus leave as two events of three. A
        // status of 0xF0 or above takes the whole rest of the buffer.
        if (st < 0xF0) len = ((st & 0xF0) == 0xC0 || (st & 0xF0) == 0xD0) ? 2 : 3;
        if (len > size - pos) len = size - pos;
        kestrel_midi_event ev;
        ev.time = time;
        ev.size = len;
        ev.data = (uint8_t*)data + pos;
        kestrel_midi_send_event(net->midi_client, m->midi_out_port, &ev);
        pos += len;
    }
}

int psynth_set_midi_out_program(uint32_t mod_num, int bank, int program, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return 0;
    // Stored before the port check, so a choice made while no port is open is sent when
    // psynth_open_midi_out opens one. A negative bank or program is kept too, but sends nothing.
    m->midi_out_bank = bank;
    m->midi_out_prog = program;
    if (!has_midi(net) || m->midi_out_port < 0) return 0;
    uint8_t ch = (uint8_t)(m->midi_out_ch & 15);
    uint32_t now = stime_ticks();
    // The bank goes first because a receiver applies it at the next program change. Bank 300 is
    // split into 2 for controller 0 and 44 for controller 32, since 2 * 128 + 44 = 300.
    if (bank >= 0) {
        uint8_t b[6] = {(uint8_t)(0xB0 | ch), 0,  (uint8_t)((bank >> 7) & 0x7F),
                        (uint8_t)(0xB0 | ch), 32, (uint8_t)(bank & 0x7F)};
        send_bytes(net, m, b, 6, now);
    }
    if (program >= 0) {
        uint8_t b[2] = {(uint8_t)(0xC0 | ch), (uint8_t)(program & 0x7F)};
        send_bytes(net, m, b, 2, now);
    }
    return 0;
}

// A null device closes the port and forgets its name. The result is -1 just for a missing module:
// a port that fails to open still gives 0 and leaves midi_out_port at -1, which the senders take
// as closed.
int psynth_open_midi_out(uint32_t mod_num, const char* device, int channel, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return -1;
    if (!has_midi(net)) return 0;
    char port_name[128];
    snprintf(port_name, sizeof(port_name), "%u %s MIDI OUT", mod_num, m->name);
    smem_free(m->midi_out_name);
    m->midi_out_name = nullptr;
    // Channel, bank and program are masked to their ranges when sent.
    if (channel < 0) channel = 0;
    if (device) {
        m->midi_out_name = smem_strdup(device);
        if (m->midi_out_port >= 0 && net->midi_client)
            kestrel_midi_close_port(net->midi_client, m->midi_out_port);
        m->midi_out_port = -1;
        m->midi_out_ch = channel & 15;
        if (net->midi_client) {
            int port = kestrel_midi_open_port(net->midi_client, port_name, device, 2);
            m->midi_out_port = port >= 0 ? port : -1;
        }
        // A fresh port knows nothing of the earlier choice, so the stored bank and program are
        // sent again. Both start at -1 in a new module, and then nothing goes out.
        psynth_set_midi_out_program(mod_num, m->midi_out_bank, m->midi_out_prog, net);
    } else {
        if (m->midi_out_port >= 0 && net->midi_client)
            kestrel_midi_close_port(net->midi_client, m->midi_out_port);
        m->midi_out_ch = channel & 15;
        m->midi_out_port = -1;
    }
    return 0;
}

// Ends the notes recorded in the table one by one, so notes that others play on the same channel
// go on. The slots are freed on the way, and a second call sends nothing.
void psynth_midi_out_all_notes_off(uint32_t mod_num, uint32_t time, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !has_midi(net) || m->midi_out_port < 0) return;
    uint8_t ch = (uint8_t)(m->midi_out_ch & 15);
    for (int i = 0; i < 16; i++) {
        if (m->midi_out_note_id[i] == -1) continue;
        m->midi_out_note_id[i] = -1;
        uint8_t b[3] = {(uint8_t)(0x80 | ch), (uint8_t)(m->midi_out_note[i] & 0x7F), 127};
        send_bytes(net, m, b, 3, time);
    }
}

static void midi_out_event(psynth_module* m, uint32_t mod_num, const psynth_event* e, psynth_net* net) {
    // Turns the frame offset into ticks of 1/50000 s: 441 frames at 44100 Hz are 500 ticks after
    // out_time. The product is taken in 64 bits because 32 would overflow for large offsets, and a
    // zero rate divides by 1.
    const uint32_t time = net->out_time + (uint32_t)((int64_t)e->offset * 50000 /
                                                     (net->sampling_freq ? net->sampling_freq : 1));
    // Muting holds back cleans, new notes and controllers. Note-offs still pass, or a note begun
    // before the mute would hang in the receiver.
    const bool muted = m->render_state & PSYNTH_RT_MUTED;
    const uint8_t ch = (uint8_t)(m->midi_out_ch & 15);
    switch (e->command) {
        case PSYNTH_CMD_CLEAN:
            if (muted) break;
            psynth_midi_out_all_notes_off(mod_num, time, net);
            {
                // Controller 120 is All Sound Off: it also cuts release tails, which the note-offs
                // before it leave ringing.
                uint8_t b[3] = {(uint8_t)(0xB0 | ch), 120, 0};
                send_bytes(net, m, b, 3, time);
            }
            break;
        case PSYNTH_CMD_NOTE_ON: {
            // A slot that already holds this id is preferred over a free one, so an id never
            // occupies two slots. With all 16 taken by other ids the note is dropped, and its
            // later note-off finds no match and sends nothing.
            int slot = -1;
            for (int i = 0; i < 16; i++)
                if (m->midi_out_note_id[i] == e->id) {
                    slot = i;
                    break;
                }
            if (slot < 0)
                for (int i = 0; i < 16; i++)
                    if (m->midi_out_note_id[i] == -1) {
                        slot = i;
                        break;
                    }
            if (slot < 0) break;
            // The id is still sounding, perhaps at another pitch, so its old note ends first. This
            // comes before the mute test so that a retrigger on a muted module still stops the old
            // note.
            if (m->midi_out_note_id[slot] != -1) {
                uint8_t b[3] = {(uint8_t)(0x80 | ch), (uint8_t)(m->midi_out_note[slot] & 0x7F), 127};
                send_bytes(net, m, b, 3, time);
                m->midi_out_note_id[slot] = -1;
            }
            if (muted) break;
            int pitch = e->note.pitch;
            // Pitch values run downwards, 256 to a semitone, with note 0 at 30720: a pitch of
            // 15360 gives (30720 - 15360) / 256 = 60.
            int n = pitch > 30720 ? (30975 - pitch) / 256 : (30720 - pitch) / 256;
            // The note number is kept with the id because the note-off is built from this table,
            // not from the pitch of the event that ends the note.
            m->midi_out_note_id[slot] = e->id;
            m->midi_out_note[slot] = (uint8_t)n;
            // Halving brings the value to seven bits: 200 becomes 100. A value of 256 becomes 128,
            // one too many, and the test of bit 7 turns it into 127.
            int vel = e->note.value / 2;
            if (vel & 0x80) vel = 127;
            uint8_t b[3] = {(uint8_t)(0x90 | ch), (uint8_t)(n & 0x7F), (uint8_t)vel};
            send_bytes(net, m, b, 3, time);
            break;
        }
        case PSYNTH_CMD_NOTE_OFF:
            for (int i = 0; i < 16; i++) {
                if (m->midi_out_note_id[i] != e->id) continue;
                m->midi_out_note_id[i] = -1;
                uint8_t b[3] = {(uint8_t)(0x80 | ch), (uint8_t)(m->midi_out_note[i] & 0x7F), 127};
                send_bytes(net, m, b, 3, time);
                break;
            }
            break;
        case PSYNTH_CMD_ALL_NOTES_OFF:
            psynth_midi_out_all_notes_off(mod_num, time, net);
            break;
        case PSYNTH_CMD_SET_CTL:
        case PSYNTH_CMD_SET_LOCAL_CTL: {
            if (muted) break;
            uint32_t c = e->note.ctl;
            // Controller numbers below 127 are not sent. From there on the MIDI controller is the
            // number minus 127, so 128 goes out as controller 1.
            if (c < 127) break;
            uint32_t v = e->note.value;
            // Full scale is 0x8000, which would give 0x4000 in 14 bits and 128 in seven, each one
            // above its range; hence the two caps.
            uint32_t t = v >> 1 < 0x3FFF ? v >> 1 : 0x3FFF;
            uint32_t v8 = v >> 8 < 127 ? v >> 8 : 127;
            // The three slots route one controller each to program change, channel pressure and
            // pitch bend. They hold the controller number plus one, so a slot of 0 matches
            // nothing.
            if (m->midi_slots_on) {
                if (c + 1 == m->midi_slots[0]) {
                    uint8_t b[2] = {(uint8_t)(0xC0 | ch), (uint8_t)v8};
                    send_bytes(net, m, b, 2, time);
                    break;
                }
                if (c + 1 == m->midi_slots[1]) {
                    uint8_t b[2] = {(uint8_t)(0xD0 | ch), (uint8_t)v8};
                    send_bytes(net, m, b, 2, time);
                    break;
                }
                if (c + 1 == m->midi_slots[2]) {
                    // Pitch bend carries its low seven bits first. A value of 0x4000 makes t
                    // 0x2000, sent as 0 and 64, which is the centre.
                    uint8_t b[3] = {(uint8_t)(0xE0 | ch), (uint8_t)(t & 0x7F), (uint8_t)(t >> 7)};
                    send_bytes(net, m, b, 3, time);
                    break;
                }
            }
            uint32_t n = c - 127;
            // Only controllers 0 to 31 have a partner for the low bits, 32 numbers higher. A value
            // of 0x1234 makes t 2330, sent as 18 on n and 26 on n + 32; the high part goes first
            // because receivers may reset the low part when it arrives.
            if (n > 31 || net->midi_out_7bit) {
                uint8_t b[3] = {(uint8_t)(0xB0 | ch), (uint8_t)(n & 0x7F),
                                (uint8_t)(v >= 0x8000 ? 127 : v >> 8)};
                send_bytes(net, m, b, 3, time);
            } else {
                uint8_t b[6] = {(uint8_t)(0xB0 | ch), (uint8_t)n,        (uint8_t)(t >> 7),
                                (uint8_t)(0xB0 | ch), (uint8_t)(n + 32), (uint8_t)(t & 0x7F)};
                send_bytes(net, m, b, 6, time);
            }
            break;
        }
        default:
            break;
    }
}

void psynth_midi_out_events(uint32_t mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !has_midi(net) || m->midi_out_port < 0 || !net->midi_client) return;
    for (uint32_t i = 0; i < m->events_num; i++) {
        m = &net->mods[mod_num];
        // The module's list holds indexes into the net's shared event array, in the order in which
        // they are to be sent.
        psynth_event e = net->events[m->events[i]];
        midi_out_event(m, mod_num, &e, net);
    }
}

// The binding map's key: channel, type and (types 1..6) the parameter.
static void binding_key(char* key, uint32_t channel, uint32_t type, uint32_t param) {
    static const char hex[] = "0123456789ABCDEF";
    key[0] = hex[channel & 15];
    key[1] = (char)('0' + (type % 10));
    key[2] = 0;
    // For types 7 and 8 the message's param carries the value itself, so it must stay out of the
    // key or each value would need its own binding. Channel 2, type 3 gives "23" followed by the
    // parameter in hex.
    if (type >= 1 && type <= 6) sstr_int_to_hex(param, key + 2);
}

static void unbind(psynth_net* net, uint32_t w0, uint32_t w1, uint32_t entry_value) {
    char key[24];
    binding_key(key, (w0 >> 8) & 255, w0 & 255, w1 & 0xFFFF);
    shash_entry* he = shash_lookup(key, -1, 0, 0, 0, nullptr, net->ctl_midi_map);
    if (!he || !he->value) return;
    int32_t* arr = (int32_t*)(intptr_t)he->value;
    size_t n = smem_get_size(arr) / sizeof(int32_t);
    // The place is marked -1 and the array keeps its size. Readers skip such gaps, and the next
    // binding under this key fills the first one.
    for (size_t i = 0; i < n; i++)
        if (arr[i] == (int32_t)entry_value) arr[i] = -1;
}

// Word 0 packs the message type (bits 0..7, 0 for unbound), the channel (8..15) and the curve
// (16..23). Word 1 packs the parameter (0..15) and the ends of the output range (16..23 and
// 24..31) in 200ths of the full scale.
int psynth_set_ctl_midi_in(uint32_t mod_num, uint32_t ctl_num, uint32_t word0, uint32_t word1,
                           psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || ctl_num >= m->ctls_num) return -1;
    if (!has_midi(net) || !net->ctl_midi_map) return 0;
    psynth_ctl* c = &m->ctls[ctl_num];
    const uint32_t entry = mod_num | ctl_num << 16;
    // The old words form the key under which the entry was filed, so it has to be taken out before
    // they are overwritten; afterwards it could not be found and would keep firing.
    if (c->midi_in[0] & 255) unbind(net, c->midi_in[0], c->midi_in[1], entry);
    c->midi_in[0] = word0;
    c->midi_in[1] = word1;
    if (word0 & 255) {
        char key[24];
        binding_key(key, (word0 >> 8) & 255, word0 & 255, word1 & 0xFFFF);
        int created = 0;
        shash_entry* he = shash_lookup(key, -1, 1, 0, 0, &created, net->ctl_midi_map);
        if (!he) return 0;
        int32_t* arr = (int32_t*)(intptr_t)he->value;
        size_t n = smem_get_size(arr) / sizeof(int32_t);
        size_t i = 0;
        while (i < n && arr[i] != -1) i++;
        if (i == n) {
            int32_t* na = (int32_t*)smem_resize(arr, sizeof(int32_t) * (n + 1));
            if (!na) return 0;
            arr = na;
            // Growing may move the array, so the map gets the new address. If growing fails, the
            // old array stays in place with its other bindings.
            he->value = (int64_t)(intptr_t)arr;
        }
        arr[i] = (int32_t)entry;
        m->visual_state.fetch_or(PSYNTH_VS_MIDI_IN_BOUND);
        return 0;
    }
    // The module's bound mark stays while any other controller still has a binding.
    bool any = false;
    for (uint32_t i = 0; i < m->ctls_num; i++)
        if (m->ctls[i].midi_in[0] & 255) any = true;
    if (!any) m->visual_state.fetch_and((uint8_t)~PSYNTH_VS_MIDI_IN_BOUND);
    return 0;
}

void psynth_handle_midi_in(const psynth_midi_in_msg* msg, int offset, psynth_net* net) {
    if (!msg || !has_midi(net) || !net->ctl_midi_map) return;
    char key[24];
    binding_key(key, msg->channel, msg->type, msg->param);
    shash_entry* he = shash_lookup(key, -1, 0, 0, 0, nullptr, net->ctl_midi_map);
    if (!he || !he->value) return;
    const int32_t* arr = (const int32_t*)(intptr_t)he->value;
    size_t n = smem_get_size(arr) / sizeof(int32_t);
    for (size_t i = 0; i < n; i++) {
        if (arr[i] == -1) continue;
        uint32_t mod_num = (uint32_t)arr[i] & 0xFFFF;
        uint32_t ctl_num = (uint32_t)arr[i] >> 16;
        psynth_module* m = psynth_get_module(mod_num, net);
        // An entry whose module or controller is gone is passed over, and the rest still get their
        // event.
        if (!m || ctl_num >= m->ctls_num) continue;
        psynth_ctl* c = &m->ctls[ctl_num];
        uint32_t v;
        switch (msg->type) {
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
                v = msg->value;
                break;
            case 7:
            case 8:
                v = msg->param;
                break;
            // A program change has no value, its number being part of the key, so a match counts
            // as full scale.
            case 6:
                v = 127;
                break;
            default:
                v = 0;
                break;
        }
        // Both widths are scaled to 0..0x8000. Seven bits: 127 gives 32768 and 64 gives 16513.
        // With bit 15 set, the mask drops that mark and 0x3FFF gives 32768.
        int64_t x =
            (v & 0x8000) ? (int64_t)((v << 15) & 0x1FFF8000) / 0x3FFF : (int64_t)((v << 15) & 0x3F8000) / 127;
        uint32_t curve = (c->midi_in[0] >> 16) & 255;
        const int64_t bmin = (c->midi_in[1] >> 16) & 255, bmax = (c->midi_in[1] >> 24) & 255;
        if (curve >= 1 && curve <= 3) {
            x = psynth_midi_curve((int)x, (int)curve);
        } else if (curve == 4) {
            // A switch at half scale: a 7-bit 64 (16513) gives full, 63 (16255) gives zero.
            x = x >= 0x4000 ? 0x8000 : 0;
        } else if (curve == PSYNTH_MIDI_CURVE_TOGGLE) {
            // Once per render count, the toggle states of the whole module are taken from the real
            // values: on unless the controller sits at its range minimum. Further messages in the
            // same render flip the stored state instead, because the events queued here may not
            // have changed the values yet.
            if (m->midi_in_stamp != net->render_counter) {
                m->midi_in_stamp = net->render_counter;
                for (uint32_t k = 0; k < m->ctls_num; k++) {
                    psynth_ctl* ck = &m->ctls[k];
                    if (!ck->val) continue;
                    int64_t kmin = (ck->midi_in[1] >> 16) & 255;
                    int64_t at_min = ck->min + (int64_t)(ck->max - ck->min) * kmin / 200;
                    ck->midi_toggle = *ck->val != at_min ? 1 : 0;
                }
            }
            // The lower half, such as the release of a button, must not flip the state back.
            if (x < 0x4000) continue;
            if (c->midi_toggle) {
                c->midi_toggle = 0;
                x = 0;
            } else {
                c->midi_toggle = 1;
                x = 0x8000;
            }
        }
        // Maps x onto the bound range. With ends 50 and 150, x = 0 gives 8192, 16384 gives 16384
        // and 32768 gives 24576. An upper end below the lower one reverses the direction.
        int64_t o = ((bmax - bmin) * x + bmin * 32768) / 200;
        // This type takes its value in the controller's own units: a range of 1 to 9 with o =
        // 16384 gives 1 + 4 = 5. Others get the scaled value.
        if (c->type == PSYNTH_CTL_REAL) o = c->min + (((int64_t)(c->max - c->min) * o) >> 15);
        psynth_event ev{};
        ev.command = PSYNTH_CMD_SET_CTL;
        ev.offset = offset;
        ev.note.ctl = (uint16_t)ctl_num;
        ev.note.value = (uint16_t)o;
        psynth_add_event(mod_num, &ev, net);
        m = &net->mods[mod_num];
        m->visual_state.fetch_or(PSYNTH_VS_MIDI_IN_ACTIVITY);
    }
}

// Brings the list in line with the module's flag, so callers change the flag first. The module is
// taken out before it may be added, which prevents duplicates.
void psynth_update_flagged_list(uint32_t mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !has_midi(net)) return;
    size_t cap = smem_get_size(net->midi_in_mods) / sizeof(int32_t);
    for (size_t i = 0; i < cap; i++)
        if (net->midi_in_mods[i] == (int32_t)mod_num) net->midi_in_mods[i] = 0;
    // Zero marks a free place in the list, so module 0 can't be a member.
    if ((m->midi_in_flags & PSYNTH_MIDI_IN_ALWAYS) && mod_num != 0) {
        size_t i = 0;
        while (i < cap && net->midi_in_mods[i] != 0) i++;
        if (i == cap) {
            size_t ncap = net->midi_in_mods ? cap + 4 : 4;
            int32_t* a = (int32_t*)smem_resize(net->midi_in_mods, sizeof(int32_t) * ncap);
            if (a) {
                // New places must read as free. If the array can't grow, the old list stays and
                // this module is left out.
                memset(a + cap, 0, sizeof(int32_t) * (ncap - cap));
                net->midi_in_mods = a;
                cap = ncap;
            }
        }
        if (i < cap) net->midi_in_mods[i] = (int32_t)mod_num;
    }
    // The count reaches to the last used place, gaps included: 5, 0, 7, 0 gives 3, so a reader has
    // to skip zeros.
    uint32_t num = 0;
    for (size_t i = 0; i < cap; i++)
        if (net->midi_in_mods[i] != 0) num = (uint32_t)i + 1;
    net->midi_in_mods_num = num;
    if (num == 0) {
        smem_free(net->midi_in_mods);
        net->midi_in_mods = nullptr;
    }
}

void psynth_midi_remove_module(uint32_t mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !has_midi(net)) return;
    if (m->midi_out_port >= 0) {
        // The note-offs need the port, so they go out before it is closed.
        psynth_midi_out_all_notes_off(mod_num, stime_ticks(), net);
        if (net->midi_client) kestrel_midi_close_port(net->midi_client, m->midi_out_port);
    }
    m->midi_out_port = -1;
    for (uint32_t i = 0; i < m->ctls_num; i++)
        if (m->ctls[i].midi_in[0] & 255) psynth_set_ctl_midi_in(mod_num, i, 0, 0xFF000000u, net);
    if (m->midi_in_flags & PSYNTH_MIDI_IN_ALWAYS) {
        // Cleared first: the update reads this flag and would otherwise put the module back in the
        // list.
        m->midi_in_flags &= ~PSYNTH_MIDI_IN_ALWAYS;
        psynth_update_flagged_list(mod_num, net);
    }
}
