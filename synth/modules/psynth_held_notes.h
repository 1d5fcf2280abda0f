// The held notes of a controller module (Pitch2Ctl, Velocity2Ctl): up to 16,
// each with one value (its pitch or velocity), so that releasing the newest
// hands the output back to the note held before it.
#pragma once
#include <cstdint>

enum { PSYNTH_HELD_SLOTS = 16 };

// How a new note looks for a free slot, starting where the last one went.
// The two ways differ once every slot is held (the note then replaces a
// different one) or a held note has the id -1; each module keeps its own
// so that songs play as they always did.
enum psynth_held_search {
    PSYNTH_HELD_FREE_ID,   // the first slot whose id is -1, all 16 tried
    PSYNTH_HELD_FREE_BIT,  // the first slot not held, 15 tried
};

struct psynth_held_note {
    int32_t id;
    int32_t value;
    int32_t serial;
};

struct psynth_held_notes {
    psynth_held_note notes[PSYNTH_HELD_SLOTS];
    uint32_t held;    // a bit per slot
    int32_t search;   // where the next note starts looking
    int32_t counter;  // the next note's serial
    int32_t cur;      // the slot whose value is sent
};

void psynth_held_clear(psynth_held_notes* h);
// The slot of a held note, or -1.
int psynth_held_find(const psynth_held_notes* h, int32_t id);
// Holds a note and makes it the current one; a note of the same id held
// already is released first.
void psynth_held_on(psynth_held_notes* h, int32_t id, int32_t value, psynth_held_search how);
// Releases a note; true when the output must be sent again: the last note
// went, or the newest of those left became the current one.
bool psynth_held_off(psynth_held_notes* h, int32_t id);
// The current note's value (meaningful while a note is held).
inline int32_t psynth_held_value(const psynth_held_notes* h) {
    return h->notes[h->cur & (PSYNTH_HELD_SLOTS - 1)].value;
}
