// The song's length and its time map: BPM and speed per line read from the
// tempo effects of the cells, and the frame position of each line, without
// rendering. Totals are 64-bit: a 32-bit count of 1/256 frames overflows
// after about three minutes.
#include <cstring>

#include "base/smem.h"
#include "synth/corvid.h"

int corvid_get_length_lines(corvid_engine* e) {
    if (!e) return 0;
    int len = 0;
    for (int i = 0; i < e->pattern_slots; i++) {
        corvid_pattern* p = e->patterns[i];
        if (!p) continue;
        int end = e->pattern_info[i].x + p->lines;
        if (end > len) len = end;
    }
    return len;
}

int64_t corvid_get_time_map(corvid_time_map_entry* map, int* frame_map, int first_line, int count,
                            corvid_engine* e) {
    if (!e || !map || count < 1) return 0;
    memset(map, 0, sizeof(corvid_time_map_entry) * (size_t)count);
    map[0].bpm = e->bpm;
    map[0].speed = e->speed;
    bool solo = false;
    for (int i = 0; i < e->pattern_slots; i++)
        if (e->patterns[i] && (e->pattern_info[i].flags & CORVID_INFO_SOLO)) solo = true;
    for (int i = 0; i < e->pattern_slots; i++) {
        corvid_pattern* p = e->patterns[i];
        if (!p || !p->cells) continue;
        uint32_t f = e->pattern_info[i].flags;
        if ((f & CORVID_INFO_MUTE) || (solo && !(f & CORVID_INFO_SOLO))) continue;
        int x = e->pattern_info[i].x;
        for (int l = 0; l < p->lines; l++) {
            int64_t line = (int64_t)x + l;
            if (line < first_line || line >= (int64_t)first_line + count) continue;
            corvid_time_map_entry* m = &map[line - first_line];
            for (int t = 0; t < p->tracks; t++) {
                const corvid_cell* c = &p->cells[l * p->alloc_tracks + t];
                int eff = c->ctl & 0xFF;
                int v = c->ctl_val;
                if (eff == 0x0F && v < 32) {
                    m->speed = (uint8_t)(v ? v : 1);
                } else if (eff == 0x0F && v >= 0xF000 && v <= 0xF1FF) {
                    // time grid: no tempo change
                } else if (eff == 0x0F || eff == 0x1F) {
                    m->bpm = (uint16_t)(v < 1 ? 1 : (v > 16000 ? 16000 : v));
                }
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
        total += fpl;
    }
    return total / 256;
}

int64_t corvid_get_length_frames(int first_line, int count, corvid_engine* e) {
    if (!e) return 0;
    if (count == 0) count = corvid_get_length_lines(e) - first_line;
    if (count <= 0) return 0;
    corvid_time_map_entry* map =
        (corvid_time_map_entry*)smem_alloc(sizeof(corvid_time_map_entry) * (size_t)count);
    if (!map) return 0;
    int64_t r = corvid_get_time_map(map, nullptr, first_line, count, e);
    smem_free(map);
    return r;
}
