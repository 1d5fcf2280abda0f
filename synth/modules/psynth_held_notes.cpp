// Held-note tracking shared by Pitch2Ctl and Velocity2Ctl.
#include "synth/modules/psynth_held_notes.h"

// Tracks held notes with a bit mask over fixed slots. psynth_held_on stamps each note with a
// rising serial and makes it current; psynth_held_off scans the notes left for the highest serial.
// psynth_held_clear must run first, because the search by id relies on empty slots having the id
// -1.
void psynth_held_clear(psynth_held_notes* h) {
    for (auto& n : h->notes) n = {-1, 0, 0};
    h->held = 0;
    h->search = 0;
    h->counter = 0;
    h->cur = 0;
}

int psynth_held_find(const psynth_held_notes* h, int32_t id) {
    for (int i = 0; i < PSYNTH_HELD_SLOTS; i++)
        if ((h->held & (1u << i)) && h->notes[i].id == id) return i;
    return -1;
}

static bool slot_taken(const psynth_held_notes* h, int s, psynth_held_search how) {
    return how == PSYNTH_HELD_FREE_ID ? h->notes[s].id != -1 : (h->held & (1u << s)) != 0;
}

void psynth_held_on(psynth_held_notes* h, int32_t id, int32_t value, psynth_held_search how) {
    if (h->held) {
        const int old = psynth_held_find(h, id);
        if (old >= 0) {
            h->notes[old].id = -1;
            h->held &= ~(1u << old);
        }
    }
    int s = 0;
    if (h->held) {
        // Starting at slot 3 with every slot held, 16 steps come back to 3 and 15 steps stop at 2,
        // so this count decides which note is replaced.
        const int tries = how == PSYNTH_HELD_FREE_ID ? PSYNTH_HELD_SLOTS : PSYNTH_HELD_SLOTS - 1;
        s = h->search & (PSYNTH_HELD_SLOTS - 1);
        for (int i = 0; i < tries && slot_taken(h, s, how); i++) s = (s + 1) & (PSYNTH_HELD_SLOTS - 1);
    }
    h->search = s;
    h->notes[s] = {id, value, h->counter++};
    h->held |= 1u << s;
    h->cur = s;
}

bool psynth_held_off(psynth_held_notes* h, int32_t id) {
    const int s = psynth_held_find(h, id);
    if (s < 0) return false;
    h->notes[s].id = -1;
    h->held &= ~(1u << s);
    if (!h->held) return true;
    int best = -1;
    for (int i = 0; i < PSYNTH_HELD_SLOTS; i++)
        if ((h->held & (1u << i)) && (best < 0 || h->notes[i].serial >= h->notes[best].serial)) best = i;
    // An older note went while the current one is still held, so the output keeps its value.
    if (best == h->cur) return false;
    h->cur = best;
    return true;
}
