// The song's length and its time map: BPM and speed per line read from the
// tempo effects of the cells, and the frame position of each line, without
// rendering. Totals are 64-bit: a 32-bit count of 1/256 frames overflows
// after about three minutes. The length in frames walks only the lines that
// change the tempo, so a pattern far out on the timeline costs nothing.
#include <algorithm>
#include <climits>
#include <cstring>

#include "base/smem.h"
#include "synth/corvid.h"

int corvid_get_length_lines(corvid_engine* e) {
    if (!e) return 0;
    int64_t len = 0;
    for (int i = 0; i < e->pattern_slots; i++) {
        corvid_pattern* p = e->patterns[i];
        if (!p) continue;
        len = std::max(len, (int64_t)e->pattern_info[i].x + p->lines);
    }
    return (int)std::min<int64_t>(len, INT_MAX);
}

// total + fpl x lines, held at the largest count rather than overflow (an
// engine at a huge rate and 1 BPM over billions of lines).
static int64_t add_frames(int64_t total, int64_t fpl, int64_t lines) {
    int64_t add;
    if (__builtin_mul_overflow(fpl, lines, &add) || __builtin_add_overflow(total, add, &total))
        return INT64_MAX;
    return total;
}

// Whether a slot's cells count for the tempo: it has them, is not muted,
// and is solo when any pattern is.
static bool tempo_source(int slot, bool solo, corvid_engine* e) {
    corvid_pattern* p = e->patterns[slot];
    if (!p || !p->cells) return false;
    uint32_t f = e->pattern_info[slot].flags;
    return !(f & CORVID_INFO_MUTE) && !(solo && !(f & CORVID_INFO_SOLO));
}

static bool any_solo(corvid_engine* e) {
    for (int i = 0; i < e->pattern_slots; i++)
        if (e->patterns[i] && (e->pattern_info[i].flags & CORVID_INFO_SOLO)) return true;
    return false;
}

// What a tempo cell sets: speed (1..31), BPM (1..16000) or nothing (0 in
// both).
static void tempo_of(const corvid_cell* c, int* bpm, int* speed) {
    int eff = c->ctl & 0xFF;
    int v = c->ctl_val;
    *bpm = *speed = 0;
    if (eff == CORVID_FX_TEMPO && v < 32) {
        *speed = v ? v : 1;
    } else if (eff == CORVID_FX_TEMPO && v >= 0xF000 && v <= 0xF1FF) {
        // time grid: no tempo change
    } else if (eff == CORVID_FX_TEMPO || eff == CORVID_FX_BPM) {
        *bpm = v < 1 ? 1 : (v > 16000 ? 16000 : v);
    }
}

int64_t corvid_get_time_map(corvid_time_map_entry* map, int* frame_map, int first_line, int count,
                            corvid_engine* e) {
    if (!e || !map || count < 1) return 0;
    memset(map, 0, sizeof(corvid_time_map_entry) * (size_t)count);
    map[0].bpm = e->bpm;
    map[0].speed = e->speed;
    const bool solo = any_solo(e);
    for (int i = 0; i < e->pattern_slots; i++) {
        if (!tempo_source(i, solo, e)) continue;
        corvid_pattern* p = e->patterns[i];
        int x = e->pattern_info[i].x;
        for (int l = 0; l < p->lines; l++) {
            int64_t line = (int64_t)x + l;
            if (line < first_line || line >= (int64_t)first_line + count) continue;
            corvid_time_map_entry* m = &map[line - first_line];
            for (int t = 0; t < p->tracks; t++) {
                int bpm, speed;
                tempo_of(&p->cells[(size_t)l * (size_t)p->alloc_tracks + (size_t)t], &bpm, &speed);
                if (speed) m->speed = (uint8_t)speed;
                if (bpm) m->bpm = (uint16_t)bpm;
            }
        }
    }
    const int rate = e->net ? e->net->sampling_freq : e->sample_rate;
    int bpm = 0, speed = 0;
    int64_t fpl = 0;
    int64_t total = 0;
    for (int i = 0; i < count; i++) {
        corvid_time_map_entry* m = &map[i];
        if (m->bpm || m->speed) {
            if (m->bpm) bpm = m->bpm;
            if (m->speed) speed = m->speed;
            fpl = bpm ? ((int64_t)rate * 15360 / bpm / 24) * speed : 0;
        }
        m->bpm = (uint16_t)bpm;
        m->speed = (uint8_t)speed;
        m->zero = 0;
        if (frame_map) frame_map[i] = (int)(total / 256);
        total = add_frames(total, fpl, 1);
    }
    return total / 256;
}

// One tempo cell in the range: its line counted from the first, and the
// order in which the map would have written it (slots, then lines, then
// tracks), so that later cells of a line win as there.
struct tempo_change {
    int64_t line;
    int64_t seq;
    int32_t bpm;
    int32_t speed;
};

int64_t corvid_get_length_frames(int first_line, int count, corvid_engine* e) {
    if (!e) return 0;
    // The same sum as the time map of these lines, without the map: the
    // frames per line change only where a tempo cell is.
    const int64_t n = count ? (int64_t)count : (int64_t)corvid_get_length_lines(e) - first_line;
    if (n <= 0) return 0;
    const bool solo = any_solo(e);
    const int64_t first = first_line, last = first + n;
    size_t changes = 0;
    for (int pass = 0; pass < 2; pass++) {
        tempo_change* list = nullptr;
        if (pass == 1 && changes) {
            list = (tempo_change*)smem_alloc(sizeof(tempo_change) * changes);
            if (!list) return 0;
        }
        size_t k = 0;
        for (int i = 0; i < e->pattern_slots; i++) {
            if (!tempo_source(i, solo, e)) continue;
            corvid_pattern* p = e->patterns[i];
            const int64_t x = e->pattern_info[i].x;
            const int64_t from = std::max<int64_t>(0, first - x), to = std::min<int64_t>(p->lines, last - x);
            for (int64_t l = from; l < to; l++) {
                for (int t = 0; t < p->tracks; t++) {
                    int bpm, speed;
                    tempo_of(&p->cells[(size_t)l * (size_t)p->alloc_tracks + (size_t)t], &bpm, &speed);
                    if (!bpm && !speed) continue;
                    if (list) list[k] = tempo_change{x + l - first, (int64_t)k, bpm, speed};
                    k++;
                }
            }
        }
        if (pass == 0) {
            changes = k;
            continue;
        }
        std::sort(list, list + changes, [](const tempo_change& a, const tempo_change& b) {
            return a.line != b.line ? a.line < b.line : a.seq < b.seq;
        });
        // The walk of the map: line 0 starts from the engine's tempo.
        const int rate = e->net ? e->net->sampling_freq : e->sample_rate;
        int bpm = 0, speed = 0;
        int64_t fpl = 0, total = 0, at = 0;
        size_t c = 0;
        while (at < n) {
            int line_bpm = 0, line_speed = 0;
            if (at == 0) {
                line_bpm = e->bpm;
                line_speed = e->speed;
            }
            for (; c < changes && list[c].line == at; c++) {
                if (list[c].bpm) line_bpm = list[c].bpm;
                if (list[c].speed) line_speed = list[c].speed;
            }
            if (line_bpm || line_speed) {
                if (line_bpm) bpm = line_bpm;
                if (line_speed) speed = line_speed;
                fpl = bpm ? ((int64_t)rate * 15360 / bpm / 24) * speed : 0;
            }
            // Up to the next line that changes something.
            int64_t next = c < changes ? list[c].line : n;
            total = add_frames(total, fpl, next - at);
            at = next;
        }
        smem_free(list);
        return total / 256;
    }
    return 0;
}
