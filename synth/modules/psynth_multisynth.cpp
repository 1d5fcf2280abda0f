// The "MultiSynth" module type: a note router. Notes go on to all linked
// modules or to one chosen per note, transposed, detuned, mapped through a
// learnable pitch table, with velocity shaped by two curves and random
// amounts, an added start phase, and optional toggling of repeated notes.
#include <cstddef>
#include <cstring>

#include "base/stime.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Rewrites incoming note events and passes them to the linked modules. A note-on gets its id from
// ms_out_id, takes a slot, has velocity and pitch worked out, gets a receiver from ms_choose and
// leaves through ms_send; later events find the slot by the same id and so reach the same
// receiver. ms_free moves a finished note into a ring of 64 history entries, from which ms_change
// can restore it. Options live in chunk 1 and the curves in chunks 0, 2 and 3, which SETUP_DONE
// creates where needed. Pitch values fall as notes rise: 30720 is note 0 and each semitone takes
// 256 off.
enum {
    MS_CTL_TRANSPOSE,
    MS_CTL_RND_PITCH,
    MS_CTL_VELOCITY,
    MS_CTL_FINETUNE,
    MS_CTL_RND_PHASE,
    MS_CTL_RND_VEL,
    MS_CTL_PHASE,
    MS_CTL_CURVE2,
};
enum { MS_SLOTS = 64, MS_HISTORY = 64, MS_OVERFLOW = 64 };

struct ms_slot {
    // Id as sent to the receivers (from ms_out_id), or -1 for a free slot.
    int32_t id;
    int32_t pitch;
    int32_t in_pitch;
    // Which valid link gets the note, counted from 1; 0 means all of them.
    uint8_t receiver;
    // Value 2 marks a note brought back from the history; ms_choose does not count it as busy.
    uint8_t flags;
};

struct ms_hist {
    int32_t id;
    int32_t pitch;
    uint8_t receiver;
};

struct ms_data {
    int32_t transpose;
    int32_t rnd_pitch;
    int32_t velocity;
    int32_t finetune;
    int32_t rnd_phase;
    int32_t rnd_vel;
    int32_t phase;
    int32_t curve2;
    uint32_t rand_a;
    uint32_t rand_b;
    uint8_t* opts;
    ms_slot slots[MS_SLOTS + 1];
    // One past the highest slot in use, with free slots possible below it. It is 64 while the
    // extra last slot is taken but never counts that slot itself, so ms_find tests it apart.
    int32_t used;
    int32_t rr;
    int32_t last_rnd;
    // Bit c is set when curve c was loaded, written or, for curve 2, learned. While it is unset
    // the curve is left out of a save, and notes bypass the pitch table of curve 2.
    int32_t curve_flags;
    int32_t learned;
    ms_hist hist[MS_HISTORY];
    int32_t hist_pos;
};

// Chunk of each curve, its entry count and entry size.
static const uint32_t ms_curve_chunk[3] = {0, 2, 3};
static const int ms_curve_len[3] = {128, 257, 128};
static const int ms_curve_width[3] = {1, 1, 2};

// Advances the seed and returns 15 bits of it, 0..32767, so that (n * result) >> 15 gives 0..n-1.
static int32_t ms_rand(uint32_t* s) {
    *s = *s * 1103515245u + 12345u;
    return (int32_t)((*s >> 16) & 0x7FFF);
}

// Defaults that change nothing: 255 is full level in curve 0, curve 1 is a straight line, and
// curve 2 gives note i its own pitch, 0x4000 + 256 * i.
static void ms_curve_default(int c, uint8_t* p) {
    for (int i = 0; i < ms_curve_len[c]; i++) {
        if (c == 0) p[i] = 255;
        if (c == 1) p[i] = (uint8_t)(i < 255 ? i : 255);
        if (c == 2) {
            const uint16_t v = (uint16_t)(0x4000 + 256 * i);
            memcpy(p + i * 2, &v, 2);
        }
    }
}

static uint8_t* ms_curve(uint32_t mn, int c, psynth_net* net) {
    size_t size = 0;
    uint8_t* p = (uint8_t*)psynth_get_chunk(mn, ms_curve_chunk[c], net);
    if (!p || psynth_get_chunk_info(mn, ms_curve_chunk[c], net, &size, nullptr, nullptr) != 0 ||
        size < (size_t)(ms_curve_len[c] * ms_curve_width[c]))
        return nullptr;
    return p;
}

// Creates a missing or short curve chunk with its default.
static uint8_t* ms_make_curve(uint32_t mn, int c, psynth_net* net) {
    uint8_t* p = ms_curve(mn, c, net);
    if (p) return p;
    const size_t size = (size_t)(ms_curve_len[c] * ms_curve_width[c]);
    p = (uint8_t*)psynth_resize_chunk(mn, ms_curve_chunk[c], size, nullptr, 0, net);
    if (p) ms_curve_default(c, p);
    return p;
}

static uint16_t ms_pt(const uint8_t* t, int i) {
    uint16_t v;
    memcpy(&v, t + i * 2, 2);
    return v;
}

// Chunk 1 holds four one-byte options and then the flag word of ms_bits; null when it has fewer
// than these 8 bytes.
static uint8_t* ms_opts(uint32_t mn, psynth_net* net) {
    size_t size = 0;
    uint8_t* p = (uint8_t*)psynth_get_chunk(mn, 1, net);
    if (!p || psynth_get_chunk_info(mn, 1, net, &size, nullptr, nullptr) != 0 || size < 8) return nullptr;
    return p;
}

// Flag 1 ends a repeated note first, 2 and 4 round the pitch, 8 learns, 32 takes the played pitch
// out of the result, and bits 6 to 9 hold the receiver mode. Without options the result is 0.
static uint32_t ms_bits(const uint8_t* o) {
    uint32_t b = 0;
    if (o) memcpy(&b, o + 4, 4);
    return b;
}

static void ms_set_bits(uint8_t* o, uint32_t b) {
    if (o) memcpy(o + 4, &b, 4);
}

// The same id always gives the same result, so later events meet their note; the module number is
// mixed in to tell the notes of several MultiSynths apart. For module 1, id 5 becomes 37 ^
// 0x08001000 = 0x08001025.
static uint32_t ms_out_id(uint32_t m, int32_t id) {
    return ((uint32_t)id + 32 * m) ^ ((m << ((m & 3) + 26)) | ((m & 15) << 12));
}

static int ms_links(const psynth_module* m) {
    int d = 0;
    for (int32_t i = 0; m->output_links && i < m->output_links_num; i++)
        if (m->output_links[i] >= 0) d++;
    return d;
}

// The n-th valid link, from 0; negative entries are skipped just as in ms_links. Links {5, -1, 9}
// count as 2, and n = 1 gives 9.
static int32_t ms_link(const psynth_module* m, int n) {
    for (int32_t i = 0; m->output_links && i < m->output_links_num; i++)
        if (m->output_links[i] >= 0 && n-- == 0) return m->output_links[i];
    return -1;
}

// Sends e to the receiver (0: every valid link); with_pitch corrects the
// pitch by each receiver's tuning.
static void ms_send(uint32_t mn, int receiver, psynth_event* e, bool with_pitch, int32_t pitch,
                    psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    if (!m) return;
    const int d = ms_links(m);
    for (int i = 0; i < d; i++) {
        if (receiver > 0 && i != receiver - 1) continue;
        m = psynth_get_module(mn, net);
        const int32_t dst = ms_link(m, i);
        psynth_module* r = dst >= 0 ? psynth_get_module((uint32_t)dst, net) : nullptr;
        if (!r) continue;
        if (with_pitch) {
            int32_t p = pitch - (r->finetune + 256 * r->relative_note);
            if (p > 30719 && net->base_version < 0x01080000) p = 30720;
            e->note.pitch = p;
        }
        psynth_add_event((uint32_t)dst, e, net);
    }
}

static void ms_free(ms_data* d, int s) {
    ms_slot& sl = d->slots[s];
    // If the newest entry already has this id it is updated in place, so one repeated note does
    // not push the others out of the history.
    const int newest = (d->hist_pos + MS_HISTORY - 1) % MS_HISTORY;
    if (d->hist[newest].id == sl.id) {
        d->hist[newest] = {sl.id, sl.pitch, sl.receiver};
    } else {
        d->hist[d->hist_pos] = {sl.id, sl.pitch, sl.receiver};
        d->hist_pos = (d->hist_pos + 1) % MS_HISTORY;
    }
    sl.id = -1;
    sl.flags = 0;
    // Drops free slots at the top of the range: with 0, 1 and 2 taken, freeing 1 leaves used at 3,
    // and freeing 2 then brings it to 1. A taken overflow slot holds used at 64, which ms_find
    // relies on.
    while (d->used > 0 && d->slots[d->used - 1].id == -1 &&
           (d->used < MS_SLOTS || d->slots[MS_OVERFLOW].id == -1))
        d->used--;
}

static int ms_find(const ms_data* d, int32_t id) {
    for (int i = 0; i < d->used && i < MS_SLOTS; i++)
        if (d->slots[i].id == id) return i;
    if (d->used >= MS_SLOTS && d->slots[MS_OVERFLOW].id == id) return MS_OVERFLOW;
    return -1;
}

static int ms_take(ms_data* d) {
    for (int i = 0; i < MS_SLOTS; i++)
        if (d->slots[i].id == -1) return i;
    return MS_OVERFLOW;
}

static int32_t ms_pitch(const ms_data* d, const psynth_module* m, int32_t in_pitch, bool fixed,
                        psynth_net* net) {
    const int32_t fin = psynth_fx_clamp(d->finetune, 0, 512);
    const int32_t tr = psynth_fx_clamp(d->transpose, 0, 256);
    // The neutral settings, Finetune 256 and Transpose 128, add up to 0x8100, so the pitch passes
    // unchanged; a fixed note gives 0xBD00 - 0x8100 = 15360, note 60. Transpose 140 lowers the
    // value by 3072, an octave up.
    const int32_t base = fixed ? 0xBD00 : in_pitch + 0x8100;
    int32_t g = base - (fin + 256 * tr);
    if (net->base_version == 0x01070000) g -= m->finetune;
    return g;
}

static int32_t ms_rnd_pitch(ms_data* d, int32_t g) {
    const int32_t rp = psynth_fx_clamp(d->rnd_pitch, 0, 4096);
    // The draw becomes -4096..4095 before scaling, so a setting of 256 shifts by up to about a
    // semitone either way. At 0 no random number is used up.
    if (rp) g += ((ms_rand(&d->rand_a) & 0x1FFF) - 4096) * rp / 4096;
    return g;
}

static int ms_note_num(int32_t g) {
    int32_t k = g > 30720 ? (30975 - g) >> 8 : (30720 - g) >> 8;
    return psynth_fx_clamp(k, 0, 127);
}

static int32_t ms_velocity(uint32_t mn, ms_data* d, int32_t vel, int32_t g, psynth_net* net) {
    const int k = ms_note_num(g);
    int64_t u = (int64_t)vel * psynth_fx_clamp(d->velocity, 0, 256) / 256;
    const int64_t rv = psynth_fx_clamp(d->rnd_vel, 0, 32768);
    // Random only lowers the velocity. With rv = 16384 and a draw of 16384 the factor is 32768 -
    // 8192 = 24576, and 256 becomes 192.
    if (rv) u = ((32768 - ((rv * ms_rand(&d->rand_a)) >> 15)) * u) >> 15;
    const uint8_t* c0 = ms_curve(mn, 0, net);
    if (c0 && c0[k] != 255) u = u * c0[k] / 255;
    const int64_t c = psynth_fx_clamp(d->curve2, 0, 256);
    const uint8_t* c1 = ms_curve(mn, 1, net);
    if (c && c1) {
        // Velocities above 256 reach here (incoming up to 65535): the curve
        // has 257 entries.
        const int64_t w = (256 - c) * u + c * c1[u < 0 ? 0 : (u > 256 ? 256 : u)];
        // Full level in the 8-bit curve is 255, and 255 * 256 = 65280 is brought up to 256, so the
        // default curve keeps velocity 256.
        u = w > 65279 ? 256 : w >> 8;
    }
    return (int32_t)(u < 0 ? 0 : u);
}

static int32_t ms_out_pitch(uint32_t mn, ms_data* d, const psynth_module* m, int32_t g, int32_t in_pitch,
                            psynth_net* net) {
    const uint8_t* o = ms_opts(mn, net);
    const uint32_t bits = ms_bits(o);
    // From this version on the fixed note replaces the pitch just here, so velocity, slot and
    // receiver still follow the played note. Older projects get it in ms_note_on and ms_change,
    // ahead of all that.
    if (o && o[0] && net->base_version >= 0x01090000)
        g = ms_rnd_pitch(d, ms_pitch(d, m, in_pitch, true, net));
    int32_t out;
    const uint8_t* t = ms_curve(mn, 2, net);
    if ((d->curve_flags & 4) && t) {
        // Distance from note 0 in 1/256 semitones. The extra 128 with flag 2 makes r >> 8 round to
        // the nearest note instead of down.
        const int32_t r = ((bits & 2) ? 30848 : 30720) - g;
        const int32_t n = r >> 8;
        int32_t e;
        // Nearest entry by value: walks up and then down from the note's own place, counting on an
        // ascending table. The <= carries it across runs of equal entries, such as ms_learn makes.
        if (bits & 4) {
            const int32_t target = r + 0x4000;
            int best = psynth_fx_clamp(n, 0, 127);
            auto dist = [&](int i) {
                const int32_t x = ms_pt(t, i) - target;
                return x < 0 ? -x : x;
            };
            while (best < 127 && dist(best + 1) <= dist(best)) best++;
            while (best > 0 && dist(best - 1) <= dist(best)) best--;
            e = ms_pt(t, best);
        } else if (n >= 0 && n < 127) {
            e = ms_pt(t, n);
            // Interpolates between neighbours. With the default table, g = 15232 gives r = 15488,
            // n = 60, e = 31872 and out = 47104 - 31872 = 15232 again.
            if (!(bits & 2)) e = ((256 - (r & 255)) * ms_pt(t, n) + (r & 255) * ms_pt(t, n + 1)) >> 8;
        } else {
            e = r < 0 ? ms_pt(t, 0) : ms_pt(t, 127);
        }
        out = 0xB800 - e;
    } else if (bits & 6) {
        // Without a table, rounds to the nearest whole note: g = 15300 gives 81084 / 256 = 316 and
        // 96256 - 80896 = 15360.
        out = 96256 - ((96384 - g) / 256) * 256;
    } else {
        out = g;
    }
    // Takes the played pitch back out around note 60 (15360): with neutral settings and no table,
    // each note comes out at 15360.
    if (bits & 32) out += 15360 - in_pitch;
    return out;
}

// Gives 0 for all links or a number from 1 for one of them. Modes 1 to 6 also give 0 when there is
// no valid link, which keeps the divisions by n from meeting zero.
static int ms_choose(const psynth_module* m, ms_data* d, int slot, int k) {
    const uint8_t* o = ms_opts((uint32_t)(m - m->net->mods), m->net);
    const uint32_t mode = (ms_bits(o) >> 6) & 15;
    const int n = ms_links(m);
    if (n == 0 || mode == 0) return mode >= 7 ? d->slots[slot].receiver : 0;
    switch (mode) {
        case 1:
            return k % n + 1;
        case 2:
            return slot % n + 1;
        // Round robin: starts at rr and skips receivers that still hold a note, for one lap at
        // most; when all are busy the next in turn is used anyway. The slot being filled is left
        // out, as its receiver is not chosen yet.
        case 3: {
            for (int tries = 0; tries < n; tries++) {
                if (d->rr >= n || d->rr < 0) d->rr = 0;
                const int r = d->rr++ + 1;
                bool busy = false;
                for (int i = 0; i < d->used && i <= MS_OVERFLOW; i++)
                    if (i != slot && d->slots[i].id != -1 && !(d->slots[i].flags & 2) &&
                        d->slots[i].receiver == r)
                        busy = true;
                if (!busy) return r;
            }
            if (d->rr >= n || d->rr < 0) d->rr = 0;
            return d->rr++ + 1;
        }
        case 4:
            return ((n * ms_rand(&d->rand_b)) >> 15) + 1;
        case 5:
            return ms_rand(&d->rand_b) % n + 1;
        // Random without repeating the last pick. With two links that would merely alternate, and
        // with one the loop would never end, so repeats are allowed there.
        case 6: {
            int e = (n * ms_rand(&d->rand_b)) >> 15;
            while (n > 2 && e == d->last_rnd) e = (n * ms_rand(&d->rand_b)) >> 15;
            d->last_rnd = e;
            return e + 1;
        }
        default:
            return d->slots[slot].receiver;
    }
}

static void ms_learn(uint32_t mn, ms_data* d, int32_t p, psynth_net* net) {
    uint8_t* t = ms_make_curve(mn, 2, net);
    if (!t) return;
    // Place within the octave, 0..3071 (12 * 256). The caller passes on pitches of 30720 at most,
    // so it is not negative.
    const int32_t c = (30720 - p) % 3072;
    auto put = [&](int i, int32_t v) {
        const uint16_t x = (uint16_t)v;
        memcpy(t + i * 2, &x, 2);
    };
    // The first learned note fills the whole table, so each key plays that note in its own octave.
    if (d->learned == 0) {
        for (int o = 0; o < 10; o++)
            for (int i = 0; i < 12; i++) put(12 * o + i, 0x4000 + 3072 * o + c);
        for (int i = 120; i < 128; i++) put(i, 0x4000 + 30720 + c);
    } else {
        // A later note claims keys upwards from its own until an entry is high enough, or
        // downwards while entries are higher, within the octave. After notes 0 and 4, learning
        // note 2 changes keys 2 and 3 and stops at 4, so the entries stay in ascending order.
        for (int o = 0; o <= 10; o++) {
            const int n = 12 * o + (c >> 8);
            if (n > 127) continue;
            const int32_t v = 0x4000 + 3072 * o + c;
            if (ms_pt(t, n) < v) {
                for (int i = n; i <= 12 * o + 11 && i <= 127 && ms_pt(t, i) < v; i++) put(i, v);
            } else if (ms_pt(t, n) > v) {
                for (int i = n; i >= 12 * o && ms_pt(t, i) > v; i--) put(i, v);
            }
        }
    }
    d->learned++;
    d->curve_flags |= 4;
}

static void ms_note_on(uint32_t mn, ms_data* d, const psynth_event* ev, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    uint8_t* o = ms_opts(mn, net);
    const uint32_t bits = ms_bits(o);
    if ((bits & 8) && ev->note.pitch <= 30720) {
        ms_learn(mn, d, ev->note.pitch, net);
        return;
    }
    psynth_event e = *ev;
    e.id = (int32_t)ms_out_id(mn, ev->id);
    const uint32_t mode = (bits >> 6) & 15;
    int s = ms_find(d, e.id);
    if (s >= 0) {
        // The id is already sounding. Modes 0 and 2 pick the same receiver again, so there the old
        // note is ended just on flag 1; in other modes the new note may go elsewhere and leave the
        // old one hanging.
        if ((bits & 1) || (mode != 0 && mode != 2)) {
            psynth_event off{};
            off.command = PSYNTH_CMD_NOTE_OFF;
            off.id = e.id;
            off.offset = e.offset;
            off.note.value = 256;
            ms_send(mn, d->slots[s].receiver, &off, false, 0, net);
        }
    } else {
        s = ms_take(d);
    }
    const bool fixed_old = o && o[0] && net->base_version < 0x01090000;
    int32_t g = ms_rnd_pitch(d, ms_pitch(d, m, ev->note.pitch, fixed_old, net));
    const int32_t vel = ms_velocity(mn, d, ev->note.value, g, net);
    e.note.value = (uint16_t)vel;
    // Toggle option: a held note with the same g is ended instead of started again. The slot from
    // ms_take has not been written yet, so returning here leaves nothing behind.
    if (o && o[3] && d->used > 0) {
        for (int i = 0; i < d->used && i <= MS_OVERFLOW; i++) {
            if (d->slots[i].id == -1 || d->slots[i].pitch != g) continue;
            psynth_event off = e;
            off.command = PSYNTH_CMD_NOTE_OFF;
            off.id = d->slots[i].id;
            const int rcv = d->slots[i].receiver;
            const int32_t op = ms_out_pitch(mn, d, m, g, ev->note.pitch, net);
            ms_free(d, i);
            if (!(o[1] && vel == 0)) ms_send(mn, rcv, &off, true, op, net);
            return;
        }
    }
    ms_slot& sl = d->slots[s];
    sl.id = e.id;
    sl.pitch = g;
    sl.in_pitch = ev->note.pitch;
    sl.flags = 0;
    sl.receiver = (uint8_t)ms_choose(m, d, s, ms_note_num(g));
    const int top = s == MS_OVERFLOW ? MS_SLOTS : s + 1;
    if (d->used < top) d->used = top;
    const int32_t op = ms_out_pitch(mn, d, m, g, ev->note.pitch, net);
    o = ms_opts(mn, net);
    // The slot stays taken although nothing is sent, so later events of this note still find their
    // receiver.
    if (o && o[1] && vel == 0) return;
    ms_send(mn, sl.receiver, &e, true, op, net);
    const int32_t rph = psynth_fx_clamp(d->rnd_phase, 0, 32768), ph = psynth_fx_clamp(d->phase, 0, 32768);
    // Sent after the note-on because it addresses the note by its id. Phase 8192 and random phase
    // 16384 with a draw of 16384 give 8192 + 8192 = 16384.
    if (rph || ph) {
        psynth_event p{};
        p.command = PSYNTH_CMD_SET_SAMPLE_OFFSET2;
        p.id = e.id;
        p.offset = e.offset;
        p.sample_offset.param = ph + (int32_t)((int64_t)rph * ms_rand(&d->rand_a) / 32768);
        ms_send(mn, d->slots[s].receiver, &p, false, 0, net);
    }
}

static void ms_change(uint32_t mn, ms_data* d, const psynth_event* ev, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_event e = *ev;
    e.id = (int32_t)ms_out_id(mn, ev->id);
    int s = ms_find(d, e.id);
    // An event for a note without a slot, such as one already released. The history, searched from
    // the newest entry back, gives its last pitch and receiver; without a match the event goes to
    // all links.
    if (s < 0) {
        s = ms_take(d);
        ms_slot& sl = d->slots[s];
        sl.id = e.id;
        sl.flags = 0;
        sl.receiver = 0;
        sl.in_pitch = ev->note.pitch;
        sl.pitch = ms_pitch(d, m, ev->note.pitch, false, net);
        for (int i = 0; i < MS_HISTORY; i++) {
            const ms_hist& h = d->hist[(d->hist_pos + MS_HISTORY - 1 - i) % MS_HISTORY];
            if (h.id == e.id) {
                sl.pitch = h.pitch;
                sl.receiver = h.receiver;
                sl.flags = 2;
                break;
            }
        }
        const int top = s == MS_OVERFLOW ? MS_SLOTS : s + 1;
        if (d->used < top) d->used = top;
    }
    ms_slot& sl = d->slots[s];
    if (ev->command == PSYNTH_CMD_SET_PITCH) {
        const uint8_t* o = ms_opts(mn, net);
        sl.pitch =
            ms_rnd_pitch(d, ms_pitch(d, m, ev->note.pitch, o && o[0] && net->base_version < 0x01090000, net));
        sl.in_pitch = ev->note.pitch;
    }
    e.note.value = (uint16_t)ms_velocity(mn, d, ev->note.value, sl.pitch, net);
    const int32_t op = ms_out_pitch(mn, d, m, sl.pitch, sl.in_pitch, net);
    ms_send(mn, sl.receiver, &e, true, op, net);
}

static int64_t ms_curve_io(uint32_t mn, ms_data* d, psynth_event* e, bool write, psynth_net* net) {
    const int c = e->id;
    if (c < 0 || c > 2 || !e->curve.data) return 0;
    uint8_t* p = ms_make_curve(mn, c, net);
    if (!p) return 0;
    int n = e->offset;
    // The event's offset carries the number of entries; out of range means the whole curve. A
    // shorter write leaves the remaining entries as they were.
    if (n <= 0 || n >= ms_curve_len[c]) n = ms_curve_len[c];
    const float scale = c == 2 ? 65535.0f : 255.0f;
    for (int i = 0; i < n; i++) {
        if (write) {
            float v = e->curve.data[i] * scale;
            if (!(v > 0)) v = 0;
            if (v > scale) v = scale;
            if (c == 2) {
                const uint16_t x = (uint16_t)v;
                memcpy(p + i * 2, &x, 2);
            } else {
                p[i] = (uint8_t)v;
            }
        } else {
            e->curve.data[i] = (float)(c == 2 ? ms_pt(p, i) : p[i]) / scale;
        }
    }
    // Marks the curve as changed, so that it is saved and, for curve 2, used for pitch. Reading
    // creates a missing curve but does not mark it.
    if (write) d->curve_flags |= 1 << c;
    return n;
}

static int64_t ms_option(uint32_t mn, ms_data* d, const psynth_event* e, psynth_net* net) {
    const int k = e->note.ctl;
    const int v = e->note.value;
    uint8_t* o = ms_opts(mn, net);
    if (k < 111 || k > 126 || k == 118) return 0;
    if (!o) return 1;
    uint32_t b = ms_bits(o);
    if (k <= 116) {
        // One mode at a time: controller 116 selects mode 1 and 111 selects mode 6, while value 0
        // goes back to mode 0, all links.
        b &= ~(15u << 6);
        if (v) b |= (uint32_t)(117 - k) << 6;
    } else if (k == 117) {
        b = v ? b | 32 : b & ~32u;
    } else if (k == 119) {
        b = v ? b | 8 : b & ~8u;
        // Makes the next learned note start a fresh table.
        d->learned = 0;
    } else if (k == 120 || k == 121) {
        b &= ~6u;
        if (v) b |= k == 120 ? 4 : 2;
    } else if (k == 122) {
        b = v ? b | 1 : b & ~1u;
    } else if (k == 123) {
        o[3] = v != 0;
    } else if (k == 124) {
        o[2] = (uint8_t)(v % 3);
    } else if (k == 125) {
        o[1] = v != 0;
    } else {
        o[0] = v != 0;
    }
    ms_set_bits(o, b);
    return 1;
}

// A free entry has id -1, so zeroed memory would read as slots holding id 0.
static void ms_clear(ms_data* d) {
    for (auto& s : d->slots) s = {-1, 0, 0, 0, 0};
    for (auto& h : d->hist) h = {-1, 0, 0};
    d->used = 0;
}

static const psynth_ctl_decl ms_ctls[] = {
    {.name = 120,
     .min = 0,
     .max = 256,
     .def = 128,
     .type = PSYNTH_CTL_REAL,
     .normal = 128,
     .show_offset = -128,
     .field = offsetof(ms_data, transpose)},
    {.name = 266, .min = 0, .max = 4096, .def = 0, .group = 1, .field = offsetof(ms_data, rnd_pitch)},
    {.name = 267, .min = 0, .max = 256, .def = 256, .field = offsetof(ms_data, velocity)},
    {.name = 268,
     .min = 0,
     .max = 512,
     .def = 256,
     .normal = 256,
     .show_offset = -256,
     .field = offsetof(ms_data, finetune)},
    {.name = 269, .min = 0, .max = 32768, .def = 0, .group = 1, .field = offsetof(ms_data, rnd_phase)},
    {.name = 271, .min = 0, .max = 32768, .def = 0, .group = 1, .field = offsetof(ms_data, rnd_vel)},
    {.name = 272, .min = 0, .max = 32768, .def = 0, .field = offsetof(ms_data, phase)},
    {.name = 265, .min = 0, .max = 256, .def = 256, .field = offsetof(ms_data, curve2)},
};

static const psynth_module_type ms_type = {
    .name = "MultiSynth",
    .info =
        "MultiSynth sends the incoming events (note, pitch, phase, velocity) to any number of "
        "connected modules (receivers). It can also modify incoming events.\nVelocity formula: "
        "out=curve2(in*vel*random*curve1(pitch))",
    .info_ru =
        "MultiSynth принятые звуковые сообщения (нота, высота тона, фаза, динамика) пересылает "
        "всем подключенным на его выход модулям-приемникам.\nФормула динамики: "
        "out=curve2(in*vel*random*curve1(pitch))",
    .color = "#DEFF00",
    .flags = 0x1020008,
    .flags2 = 7,
    .data_size = sizeof(ms_data),
    PSYNTH_CTLS(ms_ctls),
};

int64_t psynth_multisynth(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&ms_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    ms_data* d = m ? (ms_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    const bool muted = (m->render_state & PSYNTH_RT_MUTED) != 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            const uint32_t t = (uint32_t)stime_ms();
            d->rand_a = t + 33 * mn;
            d->rand_b = t + 72 * mn;
            ms_clear(d);
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE: {
            // Comes first because ms_opts gives null below 8 bytes, and the flag change in the
            // loop would then be lost.
            d->opts = (uint8_t*)psynth_resize_chunk(mn, 1, 8, nullptr, 0, net);
            for (int c = 0; c < 3; c++) {
                // Tested before the default is created, since afterwards a loaded curve and a
                // default could not be told apart. A curve that has to be created also turns
                // learning off.
                if (ms_curve(mn, c, net)) {
                    d->curve_flags |= 1 << c;
                } else {
                    ms_make_curve(mn, c, net);
                    d->curve_flags &= ~(1 << c);
                    uint8_t* o = ms_opts(mn, net);
                    ms_set_bits(o, ms_bits(o) & ~8u);
                }
            }
            d->opts = ms_opts(mn, net);
            return 1;
        }
        case PSYNTH_CMD_BEFORE_SAVE:
        // Unmarked curves carry NO_SAVE for the time of the save; the second event takes the flag
        // off again.
        case PSYNTH_CMD_AFTER_SAVE:
            for (int c = 0; c < 3; c++) {
                int32_t flags = 0, freq = 0;
                if (!psynth_get_chunk(mn, ms_curve_chunk[c], net) ||
                    psynth_get_chunk_info(mn, ms_curve_chunk[c], net, nullptr, &flags, &freq) != 0)
                    continue;
                if (e->command == PSYNTH_CMD_AFTER_SAVE)
                    flags &= ~PSYNTH_CHUNK_FLAG_NO_SAVE;
                else if (!(d->curve_flags & (1 << c)))
                    flags |= PSYNTH_CHUNK_FLAG_NO_SAVE;
                psynth_set_chunk_info(mn, ms_curve_chunk[c], flags, freq, net);
            }
            return 1;
        case PSYNTH_CMD_CLEAN:
            ms_clear(d);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
        case PSYNTH_CMD_SET_PITCH:
        case PSYNTH_CMD_SET_VELOCITY: {
            if (muted) return 0;
            // Pitches far outside the audible range (scripts) must not overflow
            // the transposition arithmetic.
            psynth_event c = *e;
            c.note.pitch = psynth_fx_clamp(c.note.pitch, -(1 << 24), 1 << 24);
            if (e->command == PSYNTH_CMD_NOTE_ON)
                ms_note_on(mn, d, &c, net);
            else
                ms_change(mn, d, &c, net);
            return 1;
        }
        case PSYNTH_CMD_SET_SAMPLE_OFFSET:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET2: {
            if (muted) return 0;
            psynth_event o = *e;
            o.id = (int32_t)ms_out_id(mn, e->id);
            if (e->command == PSYNTH_CMD_SET_SAMPLE_OFFSET2) {
                const int64_t v = (int64_t)psynth_fx_clamp(d->phase, 0, 32768) + e->sample_offset.param;
                o.sample_offset.param = (int32_t)(v > 32768 ? 32768 : v);
            }
            // With a receiver mode set, the offset goes just to where the note was sent, and is
            // dropped for an unknown note.
            if (((ms_bits(ms_opts(mn, net)) >> 6) & 15) != 0) {
                const int s = ms_find(d, o.id);
                if (s >= 0) ms_send(mn, d->slots[s].receiver, &o, false, 0, net);
            } else {
                psynth_send_event_to_outputs(m, &o, net);
            }
            return 1;
        }
        case PSYNTH_CMD_NOTE_OFF: {
            if (muted) return 0;
            const uint8_t* op = ms_opts(mn, net);
            // With toggling on, releases are ignored; the next note-on of the same pitch ends the
            // note.
            if (op && op[3]) return 1;
            psynth_event o = *e;
            o.id = (int32_t)ms_out_id(mn, e->id);
            const int s = ms_find(d, o.id);
            if (s < 0) {
                ms_send(mn, 0, &o, false, 0, net);
            } else {
                const int r = d->slots[s].receiver;
                ms_free(d, s);
                ms_send(mn, r, &o, false, 0, net);
            }
            return 1;
        }
        case PSYNTH_CMD_ALL_NOTES_OFF:
            if (muted) return 0;
            // Runs over all slots rather than up to used, since ms_free lowers used on the way.
            // The notes enter the history, so later changes can still find their receiver.
            for (int i = 0; i <= MS_OVERFLOW; i++)
                if (d->slots[i].id != -1) ms_free(d, i);
            d->used = 0;
            return 1;
        case PSYNTH_CMD_RENDER_NOTICE:
            for (int i = 0; i < d->used && i <= MS_OVERFLOW; i++) {
                if (d->slots[i].id == -1) continue;
                psynth_event o{};
                o.command = PSYNTH_CMD_NOTE_OFF;
                o.id = d->slots[i].id;
                o.note.value = 256;
                psynth_send_event_to_outputs(m, &o, net);
                ms_free(d, i);
            }
            if (d->slots[MS_OVERFLOW].id != -1) ms_free(d, MS_OVERFLOW);
            d->used = 0;
            return 0;
        case PSYNTH_CMD_SET_CTL:
        case PSYNTH_CMD_SET_LOCAL_CTL:
            return ms_option(mn, d, e, net);
        case PSYNTH_CMD_READ_CURVE:
            return ms_curve_io(mn, d, e, false, net);
        case PSYNTH_CMD_WRITE_CURVE:
            return ms_curve_io(mn, d, e, true, net);
        case PSYNTH_CMD_CLOSE:
            d->opts = nullptr;
            return 1;
        default:
            return 0;
    }
}
