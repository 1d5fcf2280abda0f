// Standard MIDI file import: the chunk reader, a bounds-checked event
// parser, and the two-pass conversion into patterns and Analog generators
// (the first pass collects the tempo map, the second writes the song).
// No length in the file is trusted: chunk sizes, variable-length numbers,
// sysex and meta sizes are all checked against the bytes really there.
#include "synth/corvid_import_midi.h"

#include <algorithm>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/modules/psynth_modules.h"
#include "synth/psynth.h"

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint16_t be16(const uint8_t* p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}

// One track's bytes as the parser walks them.
struct cursor {
    const uint8_t* data;
    size_t size;
    size_t pos;
    uint8_t status;  // running status of channel messages; 0 none
};

struct event {
    uint32_t delta;
    uint8_t status;       // 0x80..0xFF
    uint8_t d0, d1;       // data bytes of a channel message (7 bits)
    uint8_t meta;         // type of a meta event
    const uint8_t* data;  // payload of a meta or sysex event
    uint32_t size;
};

enum { EV_END = 0, EV_OK = 1, EV_BAD = -1 };

// A variable-length number of at most four bytes; false when it runs past
// the end or does not stop.
bool read_vlq(cursor* c, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        if (c->pos >= c->size) return false;
        uint8_t b = c->data[c->pos++];
        v = v << 7 | (b & 0x7F);
        if (!(b & 0x80)) {
            *out = v;
            return true;
        }
    }
    return false;
}

// The next event of a track: EV_OK, EV_END at the end of the data, or
// EV_BAD when the bytes break off or make no sense (the track ends there).
int next_event(cursor* c, event* ev) {
    if (c->pos >= c->size) return EV_END;
    memset(ev, 0, sizeof(*ev));
    if (!read_vlq(c, &ev->delta)) return EV_BAD;
    if (c->pos >= c->size) return EV_BAD;
    uint8_t b = c->data[c->pos];
    if (b & 0x80) {
        c->pos++;
        ev->status = b;
        // Meta and sysex events leave the running status alone (files
        // written by some sequencers rely on that).
        if (b < 0xF0) c->status = b;
    } else {
        if (!c->status) return EV_BAD;  // data without any status
        ev->status = c->status;
    }
    uint8_t st = ev->status;
    if (st < 0xF0) {
        int n = (st >> 4) == 0xC || (st >> 4) == 0xD ? 1 : 2;
        if (c->size - c->pos < (size_t)n) return EV_BAD;
        ev->d0 = c->data[c->pos] & 0x7F;
        if (n == 2) ev->d1 = c->data[c->pos + 1] & 0x7F;
        c->pos += (size_t)n;
        return EV_OK;
    }
    if (st == 0xFF) {
        if (c->pos >= c->size) return EV_BAD;
        ev->meta = c->data[c->pos++];
    } else if (st != 0xF0 && st != 0xF7) {
        return EV_BAD;  // system common and real-time bytes have no place in a file
    }
    if (!read_vlq(c, &ev->size)) return EV_BAD;
    if (ev->size > c->size - c->pos) return EV_BAD;
    ev->data = c->data + c->pos;
    c->pos += ev->size;
    return EV_OK;
}

void cursor_init(cursor* c, const void* block) {
    c->data = (const uint8_t*)block;
    c->size = block ? smem_get_size(block) : 0;
    c->pos = 0;
    c->status = 0;
}

// Refuses what the conversion cannot represent: tempo 0 and time signatures
// with absurd exponents. 0 when the tracks are fine.
int check_tracks(const corvid_midi_file* m) {
    for (int t = 0; t < m->tracks; t++) {
        cursor c;
        cursor_init(&c, m->track_list[t]);
        event ev;
        while (next_event(&c, &ev) == EV_OK) {
            if (ev.status != 0xFF) continue;
            if (ev.meta == 0x51 && ev.size == 3 && (ev.data[0] | ev.data[1] | ev.data[2]) == 0) {
                slog_printf("MIDI: track %d sets tempo 0; the file is refused\n", t);
                return -1;
            }
            if (ev.meta == 0x58 && ev.size == 4 && ev.data[1] > CORVID_MIDI_MAX_TIME_SIG_EXP) {
                slog_printf("MIDI: track %d has a time signature of 1/2^%d notes; the file is refused\n", t,
                            ev.data[1]);
                return -1;
            }
        }
    }
    return 0;
}

}  // namespace

void corvid_midi_file_remove(corvid_midi_file* m) {
    if (!m) return;
    if (m->track_list)
        for (int t = 0; t < m->tracks; t++) smem_free(m->track_list[t]);
    smem_free(m->track_list);
    smem_free(m);
}

static const int MAX_TRACK_LOGS = 2 * CORVID_MIDI_MAX_TRACKS;

corvid_midi_file* corvid_read_midi_file(sfs_handle f, int* refused) {
    int dummy = 0;
    if (!refused) refused = &dummy;
    *refused = 0;
    if (!f) return nullptr;
    uint8_t magic[4];
    sfs_rewind(f);
    size_t got = sfs_read(magic, 1, 4, f);
    sfs_rewind(f);
    if (got != 4 || memcmp(magic, "MThd", 4) != 0) return nullptr;
    *refused = 1;
    // The file's size bounds every chunk length.
    if (sfs_seek(f, 0, SEEK_END) != 0) return nullptr;
    int64_t file_size = sfs_tell(f);
    sfs_rewind(f);
    if (file_size < 0 || file_size > CORVID_MIDI_MAX_BYTES) {
        slog_printf("MIDI: the file is larger than %d bytes; refused\n", CORVID_MIDI_MAX_BYTES);
        return nullptr;
    }
    corvid_midi_file* m = (corvid_midi_file*)smem_alloc(sizeof(corvid_midi_file));
    if (!m) return nullptr;
    memset(m, 0, sizeof(*m));
    bool header = false;
    bool bad = false;
    int track_num = 0;  // running number of MTrk chunks
    int stored = 0;
    int64_t pos = 0;
    while (!bad && file_size - pos >= 8) {
        uint8_t h[8];
        if (sfs_read(h, 1, 8, f) != 8) break;
        pos += 8;
        uint32_t len = be32(h + 4);
        int64_t left = file_size - pos;
        if (memcmp(h, "MThd", 4) == 0 && !header) {
            uint8_t d[6];
            if (len < 6 || left < 6 || sfs_read(d, 1, 6, f) != 6) {
                if (len < 6)
                    slog_printf("MIDI: the header chunk is %u bytes; refused\n", len);
                else
                    slog_printf("MIDI: the header chunk breaks off; refused\n");
                bad = true;
                break;
            }
            m->format = be16(d);
            m->tracks = be16(d + 2);
            m->division = be16(d + 4);
            slog_printf("MIDI Format: %d\n", m->format);
            slog_printf("MIDI Number of tracks: %d\n", m->tracks);
            slog_printf("MIDI Time division: %x\n", m->division);
            if (m->division & 0x8000) {
                int8_t hi = (int8_t)(m->division >> 8);
                m->frames_per_second = (m->division >> 8) == 0xE3 ? 29.97f : (float)(-hi);
                m->ticks_per_frame = m->division & 0xFF;
                slog_printf("MIDI FPS: %f; Ticks per frame: %d\n", (double)m->frames_per_second,
                            (int)m->ticks_per_frame);
                if (m->ticks_per_frame == 0) {
                    slog_printf("MIDI: 0 ticks per SMPTE frame; refused\n");
                    bad = true;
                }
            } else {
                m->ticks_per_quarter = m->division;
                slog_printf("MIDI Ticks per quarter note: %d\n", m->ticks_per_quarter);
                if (m->ticks_per_quarter == 0) {
                    slog_printf("MIDI: 0 ticks per quarter note; refused\n");
                    bad = true;
                }
            }
            // Each track of a format-0 file makes sixteen generators.
            int max_tracks = m->format == 0 ? CORVID_MIDI_MAX_TRACKS / 16 : CORVID_MIDI_MAX_TRACKS;
            if (m->tracks > max_tracks) {
                slog_printf("MIDI: %d tracks (at most %d); refused\n", m->tracks, max_tracks);
                bad = true;
            }
            if (bad) break;
            if (m->tracks) {
                m->track_list = (void**)smem_alloc(sizeof(void*) * m->tracks);
                if (!m->track_list) {
                    bad = true;
                    break;
                }
                memset(m->track_list, 0, sizeof(void*) * m->tracks);
            }
            header = true;
            int64_t skip = (int64_t)len - 6;
            if (skip > left - 6) skip = left - 6;
            if (skip > 0) sfs_seek(f, skip, SEEK_CUR);
            pos += 6 + (skip > 0 ? skip : 0);
        } else if (memcmp(h, "MTrk", 4) == 0) {
            // Chunks beyond the declared tracks are skipped; a file of
            // millions of them logs only the first ones.
            if (track_num < MAX_TRACK_LOGS)
                slog_printf("MIDI Track %d; %d bytes\n", track_num, (int)len);
            else if (track_num == MAX_TRACK_LOGS)
                slog_printf("MIDI: more track chunks; not logged\n");
            track_num++;
            // A length past the end of the file keeps what is there.
            uint32_t n = (int64_t)len > left ? (uint32_t)left : len;
            if (header && stored < m->tracks) {
                void* block = smem_alloc(n ? n : 1);
                if (!block) break;  // no memory ends the reading
                size_t r = n ? sfs_read(block, 1, n, f) : 0;
                if (r != n) {
                    block = smem_resize(block, r ? r : 1);
                    n = (uint32_t)r;
                }
                if (block && n == 0) {
                    smem_free(block);
                    block = nullptr;
                }
                m->track_list[stored++] = block;
            } else {
                sfs_seek(f, n, SEEK_CUR);
            }
            pos += n;
        } else {
            int64_t n = (int64_t)len > left ? left : (int64_t)len;
            sfs_seek(f, n, SEEK_CUR);
            pos += n;
        }
    }
    if (!bad && !header) {
        slog_printf("MIDI: no header chunk; refused\n");
        bad = true;
    }
    if (!bad && check_tracks(m) != 0) bad = true;
    if (bad) {
        corvid_midi_file_remove(m);
        return nullptr;
    }
    *refused = 0;
    return m;
}

namespace {

// Import limits: lines of one pattern, and cells of all patterns together
// (a few bytes of MIDI can ask for any length).
// 2^18 lines are 4.5 hours at 120 BPM and 8 lines per beat; 2^22 cells
// (32 MiB) hold a long orchestral file several times over.
const int MAX_LINES = 1 << 18;
const int64_t MAX_CELLS = (int64_t)1 << 22;
// Positions and tick spans are held below these, far past the last line,
// so that no sum or product of them overflows.
const int64_t MAX_POS = (int64_t)1 << 50;
const int64_t MAX_SPAN = (int64_t)1 << 40;
const int COLUMNS = 32;

struct tempo_entry {
    int64_t time;  // ticks
    uint16_t bpm;
    uint16_t unit;  // beat unit: 4 = quarter notes
};

struct made_module {
    int mod;
    bool used;
};

struct converter {
    corvid_engine* e;
    psynth_net* net;
    corvid_midi_file* mf;
    uint32_t options;
    bool modules;   // modules are created (not a pattern-only merge)
    bool patterns;  // patterns are written
    bool format0;
    int lpb;       // lines per beat
    int line_len;  // position units per line
    tempo_entry* tmap;
    int tmap_num;
    int tempo_pattern;
    int amp;  // -1 until made
    made_module* made;
    int made_num;
    int64_t cells;  // cells of all patterns made so far
    bool limit_logged;
    int meta_logged;  // meta event lines logged so far
    // Every track walks the tempo map up to its events (below). The walks
    // after the first over an entry only repeat it: they take the entry's
    // point from here, and the tempo cells they would rewrite get their
    // final values at the end of the conversion (the last walk's).
    int64_t* tpos;  // position and remainder just after each entry
    int64_t* trem;
    int* tend;     // the last entry on the same line as each entry
    int tvalid;    // entries 1 .. tvalid - 1 have their point here
    int twritten;  // the highest entry a walk has written
    int* walked;   // per track: the last entry its walk reached
    int walked_num;
};

struct held_note {
    int16_t note;  // -1: the column is free
    uint8_t ch;
    uint32_t order;  // when the note started
};

struct track_state {
    int track;
    int pattern;
    int64_t pos;    // beats in 17.15 fixed point
    int64_t ticks;  // tick count at the last event
    int64_t point;  // ticks already turned into position
    int64_t rem;    // remainder of that conversion
    int cursor;     // tempo map entry in force
    int unit;       // beat unit of the conversion (follows the tempo map)
    int meta_unit;  // beat unit of this track's own time signatures
    uint32_t us_per_quarter;
    int bank, program;
    held_note held[COLUMNS];
    uint32_t notes_started;
    bool written;
    int target[16];  // module of each channel (format 0), or [0] for the track
    int made_idx[16];
};

int clamp_bpm(int64_t v) {
    return v < 1 ? 1 : (v > 16000 ? 16000 : (int)v);
}

void append_tempo(converter* c, int64_t time, int bpm, int unit) {
    int n = c->tmap_num;
    if (!c->tmap || (size_t)(n + 1) * sizeof(tempo_entry) > smem_get_size(c->tmap)) {
        tempo_entry* t = (tempo_entry*)smem_resize(c->tmap, sizeof(tempo_entry) * (size_t)(n + 256));
        if (!t) return;  // the entry is dropped
        c->tmap = t;
    }
    c->tmap[n].time = time;
    c->tmap[n].bpm = (uint16_t)bpm;
    c->tmap[n].unit = (uint16_t)unit;
    c->tmap_num = n + 1;
}

// Tempo events of several tracks meet in one map ordered by time (stable,
// so that equal times keep the order of the tracks).
void sort_tempo_map(converter* c) {
    if (c->tmap_num < 2) return;
    std::stable_sort(c->tmap, c->tmap + c->tmap_num,
                     [](const tempo_entry& a, const tempo_entry& b) { return a.time < b.time; });
}

void log_limit(converter* c, int line) {
    if (c->limit_logged) return;
    c->limit_logged = true;
    slog_printf("MIDI: the song is too long; events from line %d on are left out\n", line);
}

// The cell (line, column) of a pattern, lengthening and widening it as
// needed; null past the import's limits or without memory.
corvid_cell* cell_for_write(converter* c, int slot, int line, int col) {
    corvid_pattern* p = corvid_get_pattern(slot, c->e);
    if (!p || line < 0 || col < 0 || col >= COLUMNS) return nullptr;
    if (line >= MAX_LINES) {
        log_limit(c, line);
        return nullptr;
    }
    int lines = p->lines > line ? p->lines : line + 1;
    int tracks = p->tracks > col ? p->tracks : col + 1;
    int64_t add = (int64_t)lines * tracks - (int64_t)p->lines * p->tracks;
    if (add > 0 && c->cells + add > MAX_CELLS) {
        log_limit(c, line);
        return nullptr;
    }
    if (tracks > p->tracks) {
        // Widening moves every line: room for twice the columns at once.
        if (tracks > p->alloc_tracks) {
            int room = p->alloc_tracks * 2;
            if (room < tracks) room = tracks;
            if (room > COLUMNS) room = COLUMNS;
            corvid_pattern_set_number_of_channels(slot, room, c->e);
        }
        corvid_pattern_set_number_of_channels(slot, tracks, c->e);
        if (p->tracks != tracks) return nullptr;
    }
    if (lines > p->lines) {
        // Room grows by doubling, so a long track is not copied line by line.
        if (lines > p->alloc_lines) {
            int room = p->alloc_lines * 2;
            if (room < lines) room = lines;
            if (room > MAX_LINES) room = MAX_LINES;
            if (corvid_pattern_set_number_of_lines(slot, room, 0, c->e) != 0) return nullptr;
        }
        corvid_pattern_set_number_of_lines(slot, lines, 0, c->e);
    }
    c->cells += add > 0 ? add : 0;
    return corvid_get_cell(slot, line, col, c->e);
}

// Lines per beat and the line of a position.
int line_of(const converter* c, int64_t pos) {
    int64_t l = (pos * c->lpb) >> 15;
    return l > MAX_LINES ? MAX_LINES : (int)l;
}

// The delay effect byte of an event inside its line (0: none).
int delay_effect(const converter* c, int64_t pos) {
    if (c->e->import_flags & 1) return 0;
    int64_t r = (pos % 32768) % c->line_len;
    if (32 * r < c->line_len) return 0;
    int64_t d = 32 * r / c->line_len;
    return CORVID_FX_LINE_DELAY + (int)(d > 31 ? 31 : d);
}

void write_tempo(converter* c, int64_t pos, int bpm) {
    if (c->tempo_pattern < 0) return;
    corvid_cell* cell = cell_for_write(c, c->tempo_pattern, line_of(c, pos), 0);
    if (!cell) return;
    cell->note = 0;
    cell->vel = 0;
    cell->mod = 0;
    cell->ctl = CORVID_FX_BPM;
    cell->ctl_val = (uint16_t)bpm;
}

// Ticks into position units: beats of the current unit, with the remainder
// kept, computed exactly (ticks per beat need not be a whole number).
void add_ticks(const converter* c, track_state* ts, int64_t ticks) {
    if (ticks <= 0 || ts->pos >= MAX_POS) return;
    if (ticks > MAX_SPAN) ticks = MAX_SPAN;
    int64_t den = (int64_t)c->mf->ticks_per_quarter * 4;
    int64_t num = ticks * 32768 * ts->unit + ts->rem;
    ts->pos += num / den;
    ts->rem = num % den;
    if (ts->pos > MAX_POS) ts->pos = MAX_POS;
}

void advance(converter* c, track_state* ts, uint32_t delta) {
    int64_t now = ts->ticks + delta;
    corvid_midi_file* m = c->mf;
    if (m->division & 0x8000) {
        float per_tick = (float)(c->e->bpm * 32768 / 60) / (m->frames_per_second * (float)m->ticks_per_frame);
        float add = (float)delta * per_tick;
        ts->pos += add > (float)MAX_POS ? MAX_POS : (int64_t)add;
        if (ts->pos > MAX_POS) ts->pos = MAX_POS;
    } else {
        while (ts->cursor + 1 < c->tmap_num && c->tmap[ts->cursor + 1].time <= now) {
            const int known = c->twritten < c->tvalid - 1 ? c->twritten : c->tvalid - 1;
            if (ts->cursor + 1 <= known) {
                // Walked before: to the last such entry due at once.
                int lo = ts->cursor + 1, hi = known;
                while (lo < hi) {
                    const int mid = lo + (hi - lo + 1) / 2;
                    if (c->tmap[mid].time <= now)
                        lo = mid;
                    else
                        hi = mid - 1;
                }
                ts->pos = c->tpos[lo];
                ts->rem = c->trem[lo];
                ts->point = c->tmap[lo].time;
                ts->unit = c->tmap[lo].unit;
                ts->cursor = lo;
                continue;
            }
            const tempo_entry& en = c->tmap[ts->cursor + 1];
            add_ticks(c, ts, en.time - ts->point);
            if (en.time > ts->point) ts->point = en.time;
            ts->unit = en.unit;
            write_tempo(c, ts->pos, en.bpm);
            ts->cursor++;
            if (ts->cursor > c->twritten) c->twritten = ts->cursor;
        }
        add_ticks(c, ts, now - ts->point);
        ts->point = now;
    }
    ts->ticks = now;
}

// The point just after each tempo entry, as every walk reaches it: the
// sum of ticks times unit is exact, so the point does not depend on where
// a track's events split the spans, until a span too long to add in one
// step (past any line anyway) is cut; from there on walks go entry by
// entry. Without memory, all of them do.
void tempo_points(converter* c) {
    c->tvalid = 0;
    if ((c->mf->division & 0x8000) || c->tmap_num < 2) return;
    c->tpos = (int64_t*)smem_alloc(sizeof(int64_t) * (size_t)c->tmap_num);
    c->trem = (int64_t*)smem_alloc(sizeof(int64_t) * (size_t)c->tmap_num);
    if (!c->tpos || !c->trem) return;
    track_state ts;
    memset(&ts, 0, sizeof(ts));
    ts.unit = 4;
    int i = 1;
    for (; i < c->tmap_num; i++) {
        const tempo_entry& en = c->tmap[i];
        const int64_t ticks = en.time - ts.point;
        if (ticks > MAX_SPAN && ts.pos < MAX_POS) break;
        add_ticks(c, &ts, ticks);
        if (en.time > ts.point) ts.point = en.time;
        ts.unit = en.unit;
        c->tpos[i] = ts.pos;
        c->trem[i] = ts.rem;
    }
    // Lines are groups of entries (the map is in time order).
    c->tend = (int*)smem_alloc(sizeof(int) * (size_t)i);
    if (!c->tend) return;
    c->tend[i - 1] = i - 1;
    for (int k = i - 2; k >= 1; k--)
        c->tend[k] = line_of(c, c->tpos[k]) == line_of(c, c->tpos[k + 1]) ? c->tend[k + 1] : k;
    c->tvalid = i;
}

// The tempo cells as the walks left them: a line of several entries holds
// the last of them that the last walk reaching the line passed (every walk
// writes each entry it passes; a line of one entry always holds that one).
void tempo_final_cells(converter* c) {
    if (c->tempo_pattern < 0 || !c->walked || !c->tend || c->tvalid < 2) return;
    corvid_pattern* p = corvid_get_pattern(c->tempo_pattern, c->e);
    if (!p) return;
    const int last = c->twritten < c->tvalid - 1 ? c->twritten : c->tvalid - 1;
    int done = 0;  // entries whose lines are final
    for (int t = c->walked_num - 1; t >= 0; t--) {
        const int k = c->walked[t] < last ? c->walked[t] : last;
        int i = done + 1;
        if (i > 1 && i <= k && c->tend[i - 1] >= i) i = c->tend[i - 1] + 1;  // a line done already
        for (; i <= k; i = c->tend[i] + 1) {
            const int j = c->tend[i] < last ? c->tend[i] : last;
            const int line = line_of(c, c->tpos[i]);
            if (j > i && line < p->lines && line < MAX_LINES) {
                corvid_cell* cell = corvid_get_cell(c->tempo_pattern, line, 0, c->e);
                if (cell) cell->ctl_val = c->tmap[j < k ? j : k].bpm;
            }
        }
        if (k > done) done = k;
    }
}

void mark_used(converter* c, track_state* ts, int ch) {
    ts->written = true;
    int i = ts->made_idx[c->format0 ? ch : 0];
    if (i >= 0 && i < c->made_num) c->made[i].used = true;
}

// A cell holds a note off for its column; one that already holds a note
// (1..127) pushes it to the following line.
corvid_cell* note_off_cell(converter* c, int slot, int line, int col) {
    for (; line < MAX_LINES; line++) {
        corvid_cell* cell = cell_for_write(c, slot, line, col);
        if (!cell) return nullptr;
        if (!(cell->note >= 1 && cell->note <= 127)) return cell;
    }
    log_limit(c, line);
    return nullptr;
}

void note_on(converter* c, track_state* ts, int target, int ch, int note, int vel) {
    if (!c->patterns) {
        mark_used(c, ts, ch);
        return;
    }
    if (target < 0) return;
    int line = line_of(c, ts->pos);
    int col = -1;
    for (int k = 0; k < COLUMNS; k++) {
        corvid_cell* cell = corvid_get_cell(ts->pattern, line, k, c->e);
        if ((!cell || cell->mod == 0) && ts->held[k].note < 0) {
            col = k;
            break;
        }
    }
    if (col < 0) {
        // All 32 columns hold notes (files that strike notes again without
        // note offs): the note takes over the column of its own earlier
        // strike, or else the column of the oldest note, instead of being lost.
        for (int pass = 0; pass < 2 && col < 0; pass++)
            for (int k = 0; k < COLUMNS; k++) {
                corvid_cell* cell = corvid_get_cell(ts->pattern, line, k, c->e);
                if (cell && cell->mod) continue;
                if (pass == 0 && !(ts->held[k].note == note && ts->held[k].ch == ch)) continue;
                if (col < 0 || ts->held[k].order < ts->held[col].order) col = k;
            }
        if (col < 0) return;  // 32 notes start on this line already
    }
    int value = note + 1;
    corvid_cell* cell = value == NOTECMD_NOTE_OFF ? note_off_cell(c, ts->pattern, line, col)
                                                  : cell_for_write(c, ts->pattern, line, col);
    if (!cell) return;
    ts->held[col].note = (int16_t)note;
    ts->held[col].ch = (uint8_t)ch;
    ts->held[col].order = ts->notes_started++;
    cell->note = (uint8_t)value;
    cell->vel = (uint8_t)(vel == 127 ? 0 : vel + 1);
    cell->mod = (uint16_t)(target + 1);
    cell->ctl = (uint16_t)delay_effect(c, ts->pos);
    cell->ctl_val = 0;
    mark_used(c, ts, ch);
}

void note_off(converter* c, track_state* ts, int ch, int note) {
    if (!c->patterns) return;
    int col = -1;
    for (int k = 0; k < COLUMNS; k++)
        if (ts->held[k].note == note && ts->held[k].ch == ch) {
            col = k;
            break;
        }
    if (col < 0) return;
    ts->held[col].note = -1;
    corvid_cell* cell = note_off_cell(c, ts->pattern, line_of(c, ts->pos), col);
    if (!cell) return;
    cell->note = NOTECMD_NOTE_OFF;
    cell->vel = 0;
    cell->mod = 0;
    cell->ctl = (uint16_t)delay_effect(c, ts->pos);
    cell->ctl_val = 0;
    mark_used(c, ts, ch);
}

void control_change(converter* c, track_state* ts, int target, int ch, int ctl, int value) {
    if (!c->patterns) {
        mark_used(c, ts, ch);
        return;
    }
    if (target < 0) return;
    int line = line_of(c, ts->pos);
    for (int k = 0; k < COLUMNS; k++) {
        if (ts->held[k].note >= 0) continue;
        corvid_cell* cell = corvid_get_cell(ts->pattern, line, k, c->e);
        // A note off in the cell keeps the column: writing over it would
        // leave the note sounding.
        if (cell && (cell->mod || cell->ctl || cell->ctl_val || cell->note)) continue;
        cell = cell_for_write(c, ts->pattern, line, k);
        if (!cell) return;
        cell->note = 0;
        cell->vel = 0;
        cell->mod = (uint16_t)(target + 1);
        cell->ctl = (uint16_t)(((0x80 + ctl) << 8) | delay_effect(c, ts->pos));
        cell->ctl_val = (uint16_t)(value * 256);
        mark_used(c, ts, ch);
        return;
    }
}

int new_pattern(converter* c, int y, uint32_t seed) {
    int slot = corvid_new_pattern(32, 1, 0, y, seed, c->e);
    if (slot < 0) {
        slog_printf("MIDI: Can't create a new pattern\n");
        return -1;
    }
    c->cells += 32;
    if (c->options & CORVID_LOAD_KEEP_MARKS)
        corvid_set_pattern_flags(slot, 0, CORVID_INFO_LOADER_MARK, 1, c->e);
    return slot;
}

void mark_module(converter* c, int mod) {
    if (c->options & CORVID_LOAD_KEEP_MARKS)
        psynth_set_module_flags2((uint32_t)mod, PSYNTH_FLAG2_LOADED, 0, c->net);
}

void set_ctl_var(psynth_module* m, uint32_t n, int32_t v) {
    if (n < m->ctls_num && m->ctls[n].val) *m->ctls[n].val = v;
}

// The generator of channel k (format 0) or of the whole track.
int make_generator(converter* c, int n) {
    if (c->amp < 0) {
        int amp = psynth_add_module(-1, psynth_amplifier, "Amplifier", 0, 512, 656, 0, c->e->bpm, c->e->speed,
                                    c->net);
        if (amp < 0) {
            slog_printf("MIDI: Can't create a module\n");
            return -1;
        }
        c->amp = amp;
        mark_module(c, amp);
        psynth_do_command((uint32_t)amp, PSYNTH_CMD_SETUP_DONE, c->net);
        psynth_make_link(0, (uint32_t)amp, c->net);
    }
    int mod = psynth_add_module(-1, psynth_analog_generator, "MIDI Track", 0, (n % 6) * 128 - 256,
                                (n / 6) * 144, 0, c->e->bpm, c->e->speed, c->net);
    if (mod < 0) {
        slog_printf("MIDI: Can't create a module\n");
        return -1;
    }
    mark_module(c, mod);
    psynth_module* m = psynth_get_module((uint32_t)mod, c->net);
    memcpy(m->color, corvid_import_colors[n % 32], 3);
    set_ctl_var(m, 1, 5);    // waveform
    set_ctl_var(m, 3, 40);   // attack
    set_ctl_var(m, 4, 225);  // release
    set_ctl_var(m, 5, 0);    // sustain off
    psynth_do_command((uint32_t)mod, PSYNTH_CMD_SETUP_DONE, c->net);
    psynth_make_link((uint32_t)c->amp, (uint32_t)mod, c->net);
    return mod;
}

void add_made(converter* c, track_state* ts, int k, int mod) {
    ts->made_idx[k] = -1;
    if (mod < 0) return;
    made_module* a = (made_module*)smem_resize(c->made, sizeof(made_module) * (size_t)(c->made_num + 1));
    if (!a) return;
    c->made = a;
    a[c->made_num].mod = mod;
    a[c->made_num].used = false;
    ts->made_idx[k] = c->made_num++;
}

// Meta texts, without trailing spaces, as a terminated string (null without memory).
char* meta_text(const event& ev) {
    size_t n = ev.size;
    while (n > 0 && ev.data[n - 1] == ' ') n--;
    char* s = (char*)smem_alloc(n + 1);
    if (!s) return nullptr;
    if (n) memcpy(s, ev.data, n);
    s[n] = 0;
    return s;
}

// Meta events are logged one line each up to a bound: a file of a million
// tempo events would otherwise spend seconds writing the log.
const int MAX_META_LOGS = 2000;

bool meta_log(converter* c) {
    if (c->meta_logged > MAX_META_LOGS) return false;
    if (++c->meta_logged <= MAX_META_LOGS) return true;
    slog_printf("MIDI: more than %d meta events; the rest are not logged\n", MAX_META_LOGS);
    return false;
}

void meta_event(converter* c, track_state* ts, const event& ev, int pass) {
    int target = ts->target[c->format0 ? 15 : 0];
    psynth_module* tm = c->modules && target >= 0 ? psynth_get_module((uint32_t)target, c->net) : nullptr;
    uint8_t t = ev.meta;
    if (t >= 1 && t <= 7) {
        if (pass != 2) return;
        char* text = meta_text(ev);
        if (!text) return;
        switch (t) {
            case 1:
                if (meta_log(c)) slog_printf("MIDI Meta Event: Text Event: %s\n", text);
                break;
            case 2:
                if (meta_log(c)) slog_printf("MIDI Meta Event: Copyright Notice: %s\n", text);
                if (!(c->options & CORVID_LOAD_KEEP_NAME)) corvid_set_name(c->e, text);
                break;
            case 3:
                if (meta_log(c)) slog_printf("MIDI Meta Event: Track Name: %s\n", text);
                if (tm) psynth_set_module_name((uint32_t)target, text, c->net);
                if (c->patterns && ts->pattern >= 0) {
                    corvid_set_pattern_name(ts->pattern, text, c->e);
                    corvid_set_pattern_flags(ts->pattern, 1, 0, 1, c->e);
                }
                break;
            case 4:
                if (meta_log(c)) slog_printf("MIDI Meta Event: Instrument Name: %s\n", text);
                if (tm) psynth_set_module_name((uint32_t)target, text, c->net);
                break;
            case 5:
                if (meta_log(c)) slog_printf("MIDI Meta Event: Lyrics: %s\n", text);
                break;
            case 6:
                if (meta_log(c)) slog_printf("MIDI Meta Event: Marker: %s\n", text);
                break;
            default:
                if (meta_log(c)) slog_printf("MIDI Meta Event: Cue Point: %s\n", text);
                break;
        }
        smem_free(text);
    } else if (t == 0x20 && ev.size == 1) {
        // A channel beyond 15 would make a wrong status byte on MIDI out.
        if (pass == 2 && tm) tm->midi_out_ch = ev.data[0] & 15;
    } else if (t == 0x51 && ev.size == 3) {
        uint32_t us = (uint32_t)ev.data[0] << 16 | ev.data[1] << 8 | ev.data[2];
        if (!us) return;  // refused by the reader; kept out here too
        ts->us_per_quarter = us;
        if (pass == 1) {
            int bpm = clamp_bpm((int64_t)ts->meta_unit * 15000000 / us);
            append_tempo(c, ts->ticks, bpm, ts->meta_unit);
            if (meta_log(c)) slog_printf("MIDI Meta Event: Set Tempo %d. BPM %d\n", (int)us, bpm);
        }
    } else if (t == 0x58 && ev.size == 4) {
        int d = ev.data[1];
        if (d > CORVID_MIDI_MAX_TIME_SIG_EXP) return;
        ts->meta_unit = 1 << d;
        if (pass == 1) {
            int bpm = clamp_bpm(((int64_t)15000000 << d) / ts->us_per_quarter);
            append_tempo(c, ts->ticks, bpm, ts->meta_unit);
            if (meta_log(c))
                slog_printf(
                    "MIDI Meta Event: Time Signature %d / %d; Metronome %d; Number of 32nd per quarter "
                    "note: %d. BPM %d\n",
                    ev.data[0], ts->meta_unit, ev.data[2], ev.data[3], bpm);
        }
    }
}

void convert_track(converter* c, int t, int pass) {
    corvid_midi_file* m = c->mf;
    slog_printf("Track %d decoding...\n", t);
    track_state ts;
    memset(&ts, 0, sizeof(ts));
    ts.track = t;
    ts.pattern = -1;
    ts.unit = 4;
    ts.meta_unit = 4;
    ts.us_per_quarter = 500000;
    for (auto& h : ts.held) h.note = -1;
    for (int k = 0; k < 16; k++) ts.target[k] = ts.made_idx[k] = -1;
    if (pass == 2) {
        int kn = c->format0 ? 16 : 1;
        for (int k = 0; k < kn; k++) {
            int mod;
            if (c->modules) {
                mod = make_generator(c, t + k);
                add_made(c, &ts, k, mod);
            } else {
                mod = c->format0 ? k + 1 : t + 1;
            }
            ts.target[k] = mod;
        }
        if (!c->format0)
            for (int k = 1; k < 16; k++) ts.target[k] = ts.target[0];
        if (c->patterns) {
            ts.pattern = new_pattern(c, 32 + 32 * t, (uint32_t)t + 8);
            if (ts.pattern < 0) {
                c->patterns = false;  // the conversion ends
                return;
            }
        }
    }
    cursor cur;
    cursor_init(&cur, m->track_list[t]);
    event ev;
    int rv;
    while ((rv = next_event(&cur, &ev)) == EV_OK) {
        if (pass == 1) {
            ts.ticks += ev.delta;
        } else if (ev.delta) {
            advance(c, &ts, ev.delta);
        }
        uint8_t st = ev.status;
        if (st >= 0xF0) {
            if (st == 0xFF) meta_event(c, &ts, ev, pass);
            continue;
        }
        if (pass != 2) continue;
        int ch = st & 15;
        int target = ts.target[ch];
        psynth_module* tm = c->modules && target >= 0 ? psynth_get_module((uint32_t)target, c->net) : nullptr;
        if (tm) tm->midi_out_ch = ch;
        switch (st >> 4) {
            case 0x8:
                note_off(c, &ts, ch, ev.d0);
                break;
            case 0x9:
                if (ev.d1)
                    note_on(c, &ts, target, ch, ev.d0, ev.d1);
                else
                    note_off(c, &ts, ch, ev.d0);
                break;
            case 0xB:
                if (ev.d0 == 0) ts.bank = (ts.bank & 0x7F) | ev.d1 << 7;
                if (ev.d0 == 32) ts.bank = (ts.bank & ~0x7F) | ev.d1;
                if (tm) psynth_set_midi_out_program((uint32_t)target, ts.bank, ts.program, c->net);
                control_change(c, &ts, target, ch, ev.d0, ev.d1);
                break;
            case 0xC:
                ts.program = ev.d0;
                if (tm) psynth_set_midi_out_program((uint32_t)target, ts.bank, ts.program, c->net);
                break;
            default:
                break;  // aftertouch, channel pressure, pitch bend
        }
    }
    if (rv == EV_BAD && pass == 1)
        slog_printf("MIDI: track %d breaks off at byte %d; the rest is left out\n", t, (int)cur.pos);
    if (pass == 2 && c->walked && t < c->mf->tracks) {
        c->walked[t] = ts.cursor;
        if (t + 1 > c->walked_num) c->walked_num = t + 1;
    }
    if (pass == 2 && !c->format0 && c->modules && !ts.written) {
        int i = ts.made_idx[0];
        if (i >= 0) {
            psynth_remove_module((uint32_t)c->made[i].mod, c->net);
            c->made[i].mod = -1;
        }
    }
}

}  // namespace

int corvid_midi_file_to_song(corvid_midi_file* m, uint32_t options, corvid_engine* e) {
    if (!m) return 0;
    if (!e || !e->net) {
        corvid_midi_file_remove(m);
        return 0;
    }
    converter c;
    memset(&c, 0, sizeof(c));
    c.e = e;
    c.net = e->net;
    c.mf = m;
    c.options = options;
    bool merge = (options & (CORVID_LOAD_MERGE_MODULES | CORVID_LOAD_MERGE_PATTERNS)) != 0;
    c.modules = !merge || (options & CORVID_LOAD_MERGE_MODULES);
    c.patterns = !merge || (options & CORVID_LOAD_MERGE_PATTERNS);
    c.format0 = m->format == 0;
    c.amp = -1;
    c.tempo_pattern = -1;
    if (!merge) {
        e->bpm = 120;
        e->speed = e->import_speed;
    }
    int speed = e->speed ? e->speed : 6;
    c.lpb = 4 * (6 / speed);
    if (c.lpb < 1) c.lpb = 1;  // speeds above 6
    c.line_len = 32768 / c.lpb;

    bool go = true;
    if (c.patterns) {
        c.tempo_pattern = new_pattern(&c, 0, 1);
        if (c.tempo_pattern < 0) {
            go = false;
        } else {
            corvid_set_pattern_name(c.tempo_pattern, "Tempo", e);
            corvid_set_pattern_flags(c.tempo_pattern, 1, 0, 1, e);
        }
    }
    append_tempo(&c, 0, 120, 4);
    if (!c.tmap) go = false;  // no memory for the tempo map
    if (go && m->tracks && !m->track_list) go = false;
    for (int pass = 1; go && pass <= 2; pass++) {
        bool had_patterns = c.patterns;
        for (int t = 0; t < m->tracks; t++) {
            convert_track(&c, t, pass);
            if (had_patterns && !c.patterns) break;  // a pattern could not be made
        }
        if (had_patterns && !c.patterns) break;
        if (pass == 1) {
            sort_tempo_map(&c);
            tempo_points(&c);
            if (m->tracks) c.walked = (int*)smem_alloc(sizeof(int) * m->tracks);
        }
    }
    tempo_final_cells(&c);
    if (c.format0 && c.modules) {
        for (int i = 0; i < c.made_num; i++)
            if (c.made[i].mod >= 0 && !c.made[i].used) psynth_remove_module((uint32_t)c.made[i].mod, c.net);
    }
    smem_free(c.tmap);
    smem_free(c.tpos);
    smem_free(c.trem);
    smem_free(c.tend);
    smem_free(c.walked);
    smem_free(c.made);
    corvid_midi_file_remove(m);
    return 0;
}

// The project loader's hooks.
void* corvid_midi_file_read(sfs_handle file, int* refused) {
    return corvid_read_midi_file(file, refused);
}

int corvid_midi_file_convert(void* song, uint32_t options, corvid_engine* engine) {
    return corvid_midi_file_to_song((corvid_midi_file*)song, options, engine);
}
