// Keyboard and MIDI shortcuts: one table of sections of named actions, each
// with four bindings and four defaults, an index from a binding to its
// action per section, a bitmap of bound MIDI notes for the synth's render
// thread, the profile keys of changed bindings, and the shortcuts dialog.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/shash.h"
#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/sstr.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Maps key and MIDI input to numbered actions and lets a user rebind them. Setup adds sections,
// then actions, then their default bindings; shortcuts_load comes after that, as it only walks
// actions that already exist. Changes to bindings go through shortcuts_bind, which keeps slots,
// section index and note bitmap in step, while shortcuts_find reads just the index. Incoming MIDI
// bytes pass through a ring to a timer that queues them as key events, so the dialog captures
// notes like ordinary keys. The dialog edits section 0 and saves after each change.
wm_shortcuts* shortcuts_new() {
    wm_shortcuts* s = (wm_shortcuts*)smem_alloc(sizeof(wm_shortcuts));
    if (s) memset(s, 0, sizeof(*s));
    return s;
}

// An explicit table wins over the window manager's own, so a caller may pass null for s and give
// only wm. The result is null when both are missing; callers test for that themselves or leave it
// to action_at.
static wm_shortcuts* table_of(wm_shortcuts* s, window_manager* wm) {
    if (s) return s;
    return wm ? wm->shortcuts : nullptr;
}

// No counter is stored: the count comes from the size of the memory block. The array must
// therefore be resized to exactly the number of elements in use, never with spare room. The same
// holds for the actions of a section.
int shortcuts_section_count(wm_shortcuts* s) {
    return s ? (int)(smem_get_size(s->sections) / sizeof(wm_shortcut_section)) : 0;
}

int shortcuts_action_count(wm_shortcuts* s, int section) {
    if (!s || section < 0 || section >= shortcuts_section_count(s)) return 0;
    return (int)(smem_get_size(s->sections[section].actions) / sizeof(wm_shortcut_action));
}

// The table owns its arrays and the index of each section, so these go first and the table last.
// The id, name and group strings are not freed, because the table only borrows them.
void shortcuts_remove(wm_shortcuts* s, window_manager*) {
    if (!s) return;
    int n = shortcuts_section_count(s);
    for (int i = 0; i < n; i++) {
        smem_free(s->sections[i].actions);
        shash_remove(s->sections[i].index);
    }
    smem_free(s->sections);
    smem_free(s);
}

// Returns the new section's index, or -1. The id is kept as a pointer, not copied, so the string
// must outlive the table. Growing the array may move it, so a section pointer held from before the
// call must not be used after it.
int shortcuts_add_section(wm_shortcuts* s, const char* id, window_manager* wm) {
    s = table_of(s, wm);
    if (!s) return -1;
    int n = shortcuts_section_count(s);
    wm_shortcut_section* a =
        (wm_shortcut_section*)smem_resize(s->sections, (size_t)(n + 1) * sizeof(wm_shortcut_section));
    if (!a) return -1;
    // The stored pointer changes only after the resize has succeeded, so a failure returns with
    // the table still pointing at its former array.
    s->sections = a;
    memset(&a[n], 0, sizeof(a[n]));
    a[n].id = id;
    a[n].index = shash_new(0);
    return n;
}

// Returns the action's number within its section, which is the value the index stores and
// shortcuts_find hands back. Actions are only appended, so numbers stay stable. As with sections,
// the strings are borrowed and earlier pointers to actions or bindings may go stale.
int shortcuts_add_action(wm_shortcuts* s, int section, const char* name, const char* id, const char* group,
                         window_manager* wm) {
    s = table_of(s, wm);
    if (!s || section < 0 || section >= shortcuts_section_count(s)) return -1;
    wm_shortcut_section* sec = &s->sections[section];
    int n = shortcuts_action_count(s, section);
    wm_shortcut_action* a =
        (wm_shortcut_action*)smem_resize(sec->actions, (size_t)(n + 1) * sizeof(wm_shortcut_action));
    if (!a) return -1;
    sec->actions = a;
    memset(&a[n], 0, sizeof(a[n]));
    a[n].name = name;
    a[n].id = id;
    a[n].group = group;
    return n;
}

// The single range check for the functions that reach an action by number. It accepts a null
// table, so callers can pass the result of table_of straight in.
static wm_shortcut_action* action_at(wm_shortcuts* s, int section, int action) {
    if (!s || section < 0 || section >= shortcuts_section_count(s)) return nullptr;
    int n = shortcuts_action_count(s, section);
    if (n <= 0 || action < 0 || action >= n) return nullptr;
    return &s->sections[section].actions[action];
}

const char* shortcuts_action_name(wm_shortcuts* s, int section, int action, window_manager* wm) {
    wm_shortcut_action* a = action_at(table_of(s, wm), section, action);
    return a ? a->name : nullptr;
}

const char* shortcuts_action_group(wm_shortcuts* s, int section, int action, window_manager* wm) {
    wm_shortcut_action* a = action_at(table_of(s, wm), section, action);
    return a ? a->group : nullptr;
}

// Ignores par1 and par2: a binding without key and modifiers counts as unset whatever its
// parameters hold.
static bool empty(const wm_shortcut& b) {
    return b.key == 0 && b.mods == 0;
}
// All four fields must agree. The same MIDI key code with another channel or number in par1 is a
// different binding.
static bool same(const wm_shortcut& a, const wm_shortcut& b) {
    return a.key == b.key && a.mods == b.mods && a.par1 == b.par1 && a.par2 == b.par2;
}

// Returns a pointer into the table, or null for an unset slot. Writing through it would bypass the
// index and the note bitmap, so changes belong in shortcuts_bind. The pointer is good only until
// actions are added to the section.
wm_shortcut* shortcuts_get_binding(wm_shortcuts* s, int section, int action, int slot, window_manager* wm) {
    if (slot < 0 || slot > 3) return nullptr;
    wm_shortcut_action* a = action_at(table_of(s, wm), section, action);
    if (!a || empty(a->bindings[slot])) return nullptr;
    return &a->bindings[slot];
}

// The binding's text form in the index.
static void binding_text(const wm_shortcut& b, char* out, size_t size) {
    // Two forms share one index. With parameters, the four fields are separated by spaces; without
    // them, two digits of modifiers are followed directly by the key. The spaces keep the forms
    // from ever colliding. Modifiers 0x13 and key 0x41 start with "13", then the key in hex.
    if (b.par1 || b.par2) {
        snprintf(out, size, "%x %x %x %x", b.key, b.mods, b.par1, b.par2);
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    out[0] = hex[(b.mods >> 4) & 15];
    out[1] = hex[b.mods & 15];
    sstr_int_to_hex(b.key, out + 2);
}

// Sets or clears one note in the bitmap; bindings of other kinds are ignored. Each channel takes
// four words of 32 notes. Channel 2, note 60 gives word 2 * 4 + 1 = 9 and bit 60 - 32 = 28. The
// load and the store are separate steps, so only one thread may change bindings at a time.
static void note_bit(wm_shortcuts* s, const wm_shortcut& b, bool on) {
    if (b.key != KEY_MIDI_NOTE) return;
    uint32_t ch = (b.par1 >> 16) & 15;
    uint32_t note = b.par1 & 0xFFFF;
    uint32_t word = ch * 4 + ((note >> 5) & 3);
    uint32_t bit = 1u << (note & 31);
    // One 32-bit word per store: the render thread reads words without a lock.
    uint32_t v = __atomic_load_n(&s->midi_notes[word], __ATOMIC_RELAXED);
    __atomic_store_n(&s->midi_notes[word], on ? (v | bit) : (v & ~bit), __ATOMIC_RELAXED);
}

// Puts a binding in one slot and makes the action its owner in the index. Several actions may hold
// the same binding in their slots, but the index names one owner, the last to bind it. REPLACE and
// RESTORE first release what the slot held; without either, the old index entry is left alone.
// Returns 0, or -1 on a bad position or a failed index insert.
int shortcuts_bind(wm_shortcuts* s, int section, uint32_t key, uint32_t mods, uint32_t par1, uint32_t par2,
                   int action, int slot, uint32_t flags, window_manager* wm) {
    s = table_of(s, wm);
    if (slot < 0 || slot > 3) return -1;
    // action_at also rejects a null table, which is why s can be dereferenced right after this
    // check.
    wm_shortcut_action* A = action_at(s, section, action);
    if (!A) return -1;
    wm_shortcut_section* S = &s->sections[section];
    int count = shortcuts_action_count(s, section);
    char text[64];
    wm_shortcut old = A->bindings[slot];
    if (flags & (SHORTCUT_BIND_REPLACE | SHORTCUT_BIND_RESTORE)) {
        binding_text(old, text, sizeof(text));
        shash_entry* e = shash_lookup(text, -1, 0, 0, 0, nullptr, S->index);
        // Only the current owner may release the entry. If action 3 has since taken a key from
        // action 5, rebinding 5 must leave the entry pointing at 3.
        if (e && e->value == action) {
            // The entry stays in the index with -1, which shortcuts_find reports as not bound. A
            // later bind of the same text reuses it.
            e->value = -1;
            note_bit(s, old, false);
            // Hands the freed binding to another action that still lists it in a slot, so a key
            // taken over earlier goes back to its former holder. The break below leaves only the
            // slot loop, so with several holders the one with the highest number ends up as owner.
            if ((flags & SHORTCUT_BIND_REATTACH) && old.key != 0) {
                for (int i = 0; i < count; i++) {
                    if (i == action) continue;
                    wm_shortcut_action* o = &S->actions[i];
                    for (int j = 0; j < 4; j++) {
                        if (!same(o->bindings[j], old)) continue;
                        e->value = i;
                        // The release above cleared the note's bit, so it has to be set again for
                        // the new owner.
                        note_bit(s, old, true);
                        if (!(s->flags & SHORTCUTS_QUIET))
                            slog_printf("Key %x;%x is now attached to action \"%s\"\n", old.key, old.mods,
                                        o->name ? o->name : "");
                        break;
                    }
                }
            }
        }
    }
    wm_shortcut nb;
    if (flags & SHORTCUT_BIND_RESTORE) {
        // The key, modifiers and parameters passed in are ignored here; the action's own default
        // for this slot is used.
        nb = A->defaults[slot];
    } else {
        nb.key = key;
        // Event flags can carry more than modifiers. shortcuts_find applies the same mask, and
        // without it on both sides the texts would not match.
        nb.mods = (uint16_t)(mods & EVT_FLAG_MODS);
        nb.par1 = par1;
        nb.par2 = par2;
    }
    A->bindings[slot] = nb;
    if (flags & SHORTCUT_BIND_DEFAULT) A->defaults[slot] = nb;
    // An all-zero binding clears the slot. It is already stored at this point, but must not enter
    // the index, where every cleared slot would compete for one entry.
    if (nb.key == 0 && nb.mods == 0 && nb.par1 == 0 && nb.par2 == 0) return 0;
    binding_text(nb, text, sizeof(text));
    int created = 0;
    shash_entry* e = shash_lookup(text, -1, 1, 0, -1, &created, S->index);
    if (!e) return -1;
    // An existing entry with another owner means the key changes hands. The other action keeps the
    // binding in its slot, which is what lets a later REATTACH find it. The check against count
    // guards the name lookup below.
    if (!created && e->value >= 0 && e->value != action && e->value < count &&
        !(s->flags & SHORTCUTS_QUIET)) {
        const char* other = S->actions[e->value].name;
        slog_printf("Key %x;%x is now attached to action \"%s\" and detached from action \"%s\"\n", nb.key,
                    nb.mods, A->name ? A->name : "", other ? other : "");
    }
    e->value = action;
    note_bit(s, nb, true);
    return 0;
}

int shortcuts_bind_key(wm_shortcuts* s, int section, uint32_t key, uint32_t mods, int action, int slot,
                       uint32_t flags, window_manager* wm) {
    return shortcuts_bind(s, section, key, mods, 0, 0, action, slot, flags, wm);
}

// Returns the action number or -1. The lookup builds its text with binding_text, as shortcuts_bind
// does, so par1 and par2 must be given exactly as they were bound.
int shortcuts_find(wm_shortcuts* s, int section, uint32_t key, uint32_t mods, uint32_t par1, uint32_t par2,
                   window_manager* wm) {
    s = table_of(s, wm);
    if (!s || section < 0 || section >= shortcuts_section_count(s)) return -1;
    wm_shortcut b = {key, (uint16_t)(mods & EVT_FLAG_MODS), par1, par2};
    if (b.key == 0 && b.mods == 0) return -1;
    char text[64];
    binding_text(b, text, sizeof(text));
    shash_entry* e = shash_lookup(text, -1, 0, 0, 0, nullptr, s->sections[section].index);
    return e && e->value >= 0 ? (int)e->value : -1;
}

// Takes no lock and reads a single word, so it suits the render thread. Channel 15, note 127 is
// the upper end: word 15 * 4 + 3 = 63, bit 31. Out-of-range input gives 0 before the array is
// touched.
int shortcuts_midi_bound(wm_shortcuts* s, int note, int channel, window_manager* wm) {
    s = table_of(s, wm);
    if (!s || note < 0 || note > 127 || channel < 0 || channel > 15) return 0;
    uint32_t w = __atomic_load_n(&s->midi_notes[channel * 4 + (note >> 5)], __ATOMIC_RELAXED);
    return (w >> (note & 31)) & 1;
}

// The profile key joins section id and action id. Saving and loading both build it here, so
// changing an id orphans the values already saved under it.
static void key_name_of(const wm_shortcut_section& sec, const wm_shortcut_action& a, char* out, size_t size) {
    snprintf(out, size, "%s_%s", sec.id ? sec.id : "", a.id ? a.id : "");
}

// Writes only slots that differ from their defaults. A cleared slot with a non-empty default is a
// difference too: slot 1 is saved as "1 0 0 ", and loading that clears it again. An action back at
// its defaults loses its profile key, so a stale value cannot return on the next load.
int shortcuts_save(wm_shortcuts* s, sprofile* profile, window_manager* wm) {
    s = table_of(s, wm);
    if (!s) return -1;
    int sections = shortcuts_section_count(s);
    for (int i = 0; i < sections; i++) {
        wm_shortcut_section& sec = s->sections[i];
        int n = shortcuts_action_count(s, i);
        for (int k = 0; k < n; k++) {
            wm_shortcut_action& a = sec.actions[k];
            char key[256];
            key_name_of(sec, a, key, sizeof(key));
            char value[4 * 64] = "";
            size_t len = 0;
            for (int slot = 0; slot < 4; slot++) {
                const wm_shortcut& b = a.bindings[slot];
                if (same(b, a.defaults[slot])) continue;
                // The slot number is printed in hex like the rest. Slot 2 with parameters is 102,
                // written as "66", and the loader reads it back as hex to get 102.
                if (b.par1 == 0 && b.par2 == 0)
                    len +=
                        (size_t)snprintf(value + len, sizeof(value) - len, "%x %x %x ", slot, b.key, b.mods);
                else
                    len += (size_t)snprintf(value + len, sizeof(value) - len, "%x %x %x %x %x ", 100 + slot,
                                            b.key, b.mods, b.par1, b.par2);
            }
            if (len)
                sprofile_set_str_value(key, value, profile);
            else
                sprofile_remove_key(key, profile);
        }
    }
    sprofile_save(profile);
    return 0;
}

// Returns the number of actions that had a profile value, not the number of bindings. Defaults
// must be bound beforehand: slots absent from the value keep what they have, and REPLACE below
// needs the old binding in place to release it.
int shortcuts_load(wm_shortcuts* s, int section, sprofile* profile, window_manager* wm) {
    s = table_of(s, wm);
    if (!s || section < 0 || section >= shortcuts_section_count(s)) return 0;
    wm_shortcut_section& sec = s->sections[section];
    int n = shortcuts_action_count(s, section);
    int found = 0;
    for (int k = 0; k < n; k++) {
        char key[256];
        key_name_of(sec, sec.actions[k], key, sizeof(key));
        const char* v = sprofile_get_str_value(key, nullptr, profile);
        if (!v) continue;
        found++;
        // Entries: slot key mods, or 100 + slot key mods par1 par2 (hex).
        const char* p = v;
        for (;;) {
            unsigned long f[5] = {0, 0, 0, 0, 0};
            int used = 0;
            // The %n position is not counted in sscanf's result, so three means all three fields
            // were read. A malformed entry or the end of the text stops this action only; entries
            // before it stay bound.
            if (sscanf(p, "%lx %lx %lx%n", &f[0], &f[1], &f[2], &used) < 3) break;
            p += used;
            if (f[0] >= 100) {
                int more = 0;
                if (sscanf(p, "%lx %lx%n", &f[3], &f[4], &more) < 2) break;
                p += more;
            }
            int slot = (int)(f[0] >= 100 ? f[0] - 100 : f[0]);
            if (slot < 0 || slot > 3) {
                slog_printf("Shortcuts: bad slot %d in %s\n", slot, key);
                break;
            }
            shortcuts_bind(s, section, (uint32_t)f[1], (uint32_t)f[2], (uint32_t)f[3], (uint32_t)f[4], k,
                           slot, SHORTCUT_BIND_REPLACE | SHORTCUT_BIND_REATTACH, wm);
        }
    }
    return found;
}

// Returns static text, or null for a code without a name, such as 127. Letters are shown in upper
// case: 'a' is 97, and 97 - 32 is 'A'. The tables follow the code ranges, so 130 picks fkeys[2],
// "F3". A change to the key codes must be matched here.
const char* shortcuts_key_name(uint32_t key) {
    static char chars[128][2];
    static bool built = false;
    if (!built) {
        for (int i = 0; i < 128; i++) {
            chars[i][0] = (char)(i >= 'a' && i <= 'z' ? i - 32 : i);
            chars[i][1] = 0;
        }
        built = true;
    }
    static const char* const fkeys[] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                        "F7", "F8", "F9", "F10", "F11", "F12"};
    static const char* const more[] = {"Up",   "Down", "Left",   "Right",    "Insert",  "Delete",
                                       "Home", "End",  "PageUp", "PageDown", "CapsLock"};
    static const char* const mods[] = {"Shift", "Ctrl", "Alt", "Menu", "Cmd", "Fn"};
    switch (key) {
        case 8:
            return "Backspace";
        case 9:
            return "Tab";
        case 13:
            return "Enter";
        case 27:
            return "Escape";
        case 32:
            return "Space";
    }
    if (key >= 33 && key <= 126) return chars[key];
    if (key >= 128 && key <= 139) return fkeys[key - 128];
    if (key >= 140 && key <= 150) return more[key - 140];
    if (key >= 151 && key <= 155) return "MIDI: ";
    if (key >= 156 && key <= 161) return mods[key - 156];
    return nullptr;
}

// MIDI as key events ------------------------------------------------------------

// Messages from the inter-app MIDI receiver (a JACK thread that must not
// wait) go through a lock-free ring; a timer on the engine thread queues
// them as key events: note on / off as KEY_MIDI_NOTE down / up, a control
// change or a program change as a press and release of KEY_MIDI_CC or
// KEY_MIDI_PROG, with the number in x and the channel in y.
#define MIDI_KEYS_RING 256u
// write and read run freely and are reduced modulo the ring size only when indexing. Their
// unsigned difference is the fill level and survives wrap-around because 256 divides 2^32. The
// feeding side stores only write; the timer stores read. users and timer are plain fields, so
// attach and detach belong on one thread.
static struct {
    std::atomic<uint32_t> write{0}, read{0};
    std::atomic<uint32_t> ring[MIDI_KEYS_RING];
    int users;
    int timer = -1;
} g_midi_keys;

// An entry: bit 0 release, bits 1-3 the key code - KEY_MIDI_NOTE, bits 4-7
// the channel, bits 8-15 the number.
static void midi_keys_put(uint32_t entry) {
    uint32_t w = g_midi_keys.write.load(std::memory_order_relaxed);
    if (w - g_midi_keys.read.load(std::memory_order_acquire) >= MIDI_KEYS_RING) return;  // full: dropped
    g_midi_keys.ring[w % MIDI_KEYS_RING].store(entry, std::memory_order_relaxed);
    g_midi_keys.write.store(w + 1, std::memory_order_release);
}

void shortcuts_midi_keys_feed(const uint8_t* d, uint32_t n) {
    {
        for (uint32_t i = 0; d && i < n;) {
            uint8_t st = d[i];
            // A data byte without a status byte before it is skipped, which also steps over the
            // contents of system messages, since those are given length 1 below.
            if (st < 0x80) {
                i++;
                continue;
            }
            uint32_t ch = st & 15, type = st & 0xF0;
            uint32_t len = (type == 0xC0 || type == 0xD0) ? 2 : (type == 0xF0 ? 1 : 3);
            // A message cut off at the end of the buffer is dropped; nothing is carried over to
            // the next call.
            if (i + len > n) break;
            uint32_t num = len > 1 ? d[i + 1] & 127 : 0;
            uint32_t base = (ch << 4) | (num << 8);
            // A note on with velocity 0 is a release in MIDI, so it falls through to the next
            // branch. Reading d[i + 2] is within bounds because this type has length 3, checked
            // above.
            if (type == 0x90 && d[i + 2] > 0) {
                midi_keys_put(base | (0u << 1));
            } else if (type == 0x80 || type == 0x90) {
                midi_keys_put(base | (0u << 1) | 1);
            } else if (type == 0xB0 || type == 0xC0) {
                // Controllers and programs have no release of their own, so both events are queued
                // at once. The controller's value is not looked at: any change counts as a press.
                uint32_t code = type == 0xB0 ? KEY_MIDI_CC - KEY_MIDI_NOTE : KEY_MIDI_PROG - KEY_MIDI_NOTE;
                midi_keys_put(base | (code << 1));
                midi_keys_put(base | (code << 1) | 1);
            }
            i += len;
        }
    }
}

// Handles the entries present when write was read; later ones wait for the next tick. read is
// published after the loop, so the producer cannot overwrite an entry before it has been turned
// into an event.
static void midi_keys_timer(void*, wm_timer*, window_manager* wm) {
    uint32_t r = g_midi_keys.read.load(std::memory_order_relaxed);
    uint32_t w = g_midi_keys.write.load(std::memory_order_acquire);
    for (; r != w; r++) {
        uint32_t e = g_midi_keys.ring[r % MIDI_KEYS_RING].load(std::memory_order_relaxed);
        int type = (e & 1) ? WM_EVT_BUTTONUP : WM_EVT_BUTTONDOWN;
        int key = KEY_MIDI_NOTE + (int)((e >> 1) & 7);
        wm_push_event(nullptr, type, 0, (int)((e >> 8) & 255), (int)((e >> 4) & 15), key, 0, 1024, wm);
    }
    g_midi_keys.read.store(r, std::memory_order_release);
}

// Counts its users; only the first one starts the timer and opens the input. A missing input is
// logged but still returns 0 and keeps the count, so each successful attach needs its detach.
int shortcuts_midi_keys_attach(window_manager* wm) {
    if (!wm) return -1;
    if (g_midi_keys.users++ > 0) return 0;
    // Discards what was left in the ring from an earlier use, so old notes do not arrive as fresh
    // key presses. This happens before the timer and the input start.
    g_midi_keys.read.store(g_midi_keys.write.load());
    g_midi_keys.timer = wm_timer_add(midi_keys_timer, nullptr, 0, wm);
    const prefs_platform* p = prefs_get_platform();
    if (!p || !p->midi_in || p->midi_in(1) != 0) slog_printf("Shortcuts: no MIDI input\n");
    return 0;
}

// The last user closes the input first, then removes the timer that empties the ring. Extra calls
// with no users left do nothing.
void shortcuts_midi_keys_detach(window_manager* wm) {
    if (g_midi_keys.users <= 0 || --g_midi_keys.users > 0) return;
    const prefs_platform* p = prefs_get_platform();
    if (p && p->midi_in) p->midi_in(0);
    if (g_midi_keys.timer >= 0) wm_timer_remove(g_midi_keys.timer, wm);
    g_midi_keys.timer = -1;
}

// The dialog ------------------------------------------------------------------

struct shortcuts_dialog_data {
    wm_window* win;
    wm_window* list;
    wm_window* slot_buttons[4];
    wm_window* clear_buttons[4];
    // Lives in the dialog's data, not on the stack, so the text outlasts the refresh that writes
    // it.
    char captions[4][128];
    wm_window* reset_button;
    wm_window* close_button;
    // Action number in section 0, or -1 when the selected row is a heading or nothing is selected.
    int32_t action;
    uint8_t capturing;
    int32_t slot;
    // Non-modifier keys pressed and not yet released during a capture; the capture ends when the
    // last one goes up.
    int32_t keys_held;
    uint32_t key, mods;
    // For MIDI key events, x is the note, controller or program number and y the channel.
    int32_t x, y;
    uint32_t scancode;
};

static shortcuts_dialog_data* sdlg_of(wm_window* win) {
    return (shortcuts_dialog_data*)wm_widget_data(win, shortcuts_dialog_handler,
                                                  sizeof(shortcuts_dialog_data));
}

static wm_color capture_color(window_manager* wm) {
    return wm_color_mix(wm->theme.button_color, 166, wm->theme.selection_color, 90);
}

// "Ctrl+Shift+A", "1:CC7": cut short at size - 1 characters.
static void binding_caption(const wm_shortcut& b, char* out, size_t size) {
    static const char* const names[] = {"Ctrl", "Alt", "Shift", "Mode", "Cmd"};
    static const uint32_t bits[] = {EVT_FLAG_CTRL, EVT_FLAG_ALT, EVT_FLAG_SHIFT, EVT_FLAG_MODE, EVT_FLAG_CMD};
    if (!size) return;
    out[0] = 0;
    size_t len = 0;
    // Appends while there is room; len stops at size - 1 once the text is cut.
    auto add = [&](int n) { len = n < 0 ? len : std::min(size - 1, len + (size_t)n); };
    bool any = false;
    for (int i = 0; i < 5; i++) {
        if (!(b.mods & bits[i])) continue;
        add(snprintf(out + len, size - len, "%s%s", any ? "+" : "", names[i]));
        any = true;
    }
    if (any) add(snprintf(out + len, size - len, "+"));
    const char* name = shortcuts_key_name(b.key);
    if (name)
        add(snprintf(out + len, size - len, "%s", name));
    else
        add(snprintf(out + len, size - len, "%u", b.key));
    if (b.key >= KEY_MIDI_NOTE && b.key <= KEY_MIDI_PROG) {
        static const char* const fmt[] = {"%d:Note%d", "%d:CC%d", "%d:NRPN%d", "%d:RPN%d", "%d:Prog%d"};
        // Channels count from 0 in par1 and from 1 on screen. Note 60 on channel 2 has par1
        // 0x2003C and shows as "3:Note60".
        add(snprintf(out + len, size - len, fmt[b.key - KEY_MIDI_NOTE], (int)(b.par1 >> 16) + 1,
                     (int)(b.par1 & 0xFFFF)));
    }
}

// Recomputes the action from the selected row, then the four slot texts. Callbacks that change a
// binding, the selection or the capture state end here, which also wipes the capture prompt and
// color.
static void sdlg_refresh(shortcuts_dialog_data* d, window_manager* wm) {
    for (int j = 0; j < 4; j++) {
        button_set_text(d->slot_buttons[j], "...");
        if (d->slot_buttons[j]) d->slot_buttons[j]->color = wm->theme.button_color;
    }
    slist* items = list_get_items(d->list);
    d->action = -1;
    if (items && items->selected >= 0 && items->selected < (int)slist_get_count(items)) {
        int r = items->selected;
        if (slist_get_attr(r, items) != 1) {
            int headings = 0;
            // Headings take up rows but are not actions, so those up to the selected row are
            // subtracted. With rows "A:", action 0, action 1, "B:", action 2, selecting row 4
            // counts two headings and gives action 2.
            for (int i = 0; i <= r; i++) headings += slist_get_attr(i, items) == 1;
            d->action = r - headings;
        }
    }
    if (d->action >= 0) {
        for (int j = 0; j < 4; j++) {
            wm_shortcut* b = shortcuts_get_binding(wm->shortcuts, 0, d->action, j, wm);
            if (!b) continue;
            binding_caption(*b, d->captions[j], sizeof(d->captions[j]));
            button_set_text(d->slot_buttons[j], d->captions[j]);
            if (d->slot_buttons[j]) d->slot_buttons[j]->color = wm->theme.button_color;
        }
    }
    for (int j = 0; j < 4; j++)
        if (d->slot_buttons[j]) wm_window_draw(d->slot_buttons[j], wm);
}

// Starts a capture for the clicked slot; a click on any slot button during a capture cancels it
// instead.
static int sdlg_slot_button(void* user_data, wm_window* win, window_manager* wm) {
    shortcuts_dialog_data* d = sdlg_of((wm_window*)user_data);
    if (!d) return 0;
    if (d->capturing) {
        d->capturing = 0;
        sdlg_refresh(d, wm);
        return 0;
    }
    int slot = -1;
    for (int j = 0; j < 4; j++)
        if (d->slot_buttons[j] == win) slot = j;
    if (slot < 0) return 0;
    d->capturing = 1;
    d->keys_held = 0;
    d->key = d->mods = 0;
    d->x = d->y = 0;
    d->scancode = 0;
    d->slot = slot;
    // Keys are captured by the dialog's own handler, so the focus has to move from the button to
    // the dialog window.
    wm_set_focus(d->win, wm);
    button_set_text(win, wm_ui_string(125));
    win->color = capture_color(wm);
    wm_window_draw(win, wm);
    return 0;
}

static int sdlg_clear_button(void* user_data, wm_window* win, window_manager* wm) {
    shortcuts_dialog_data* d = sdlg_of((wm_window*)user_data);
    if (!d) return 0;
    d->capturing = 0;
    int slot = -1;
    for (int j = 0; j < 4; j++)
        if (d->clear_buttons[j] == win) slot = j;
    if (d->action >= 0 && slot >= 0) {
        // Binding an empty key clears the slot, and the flags return the freed key to another
        // action that still lists it.
        shortcuts_bind_key(wm->shortcuts, 0, 0, 0, d->action, slot,
                           SHORTCUT_BIND_REPLACE | SHORTCUT_BIND_REATTACH, wm);
        shortcuts_save(wm->shortcuts, nullptr, wm);
    }
    sdlg_refresh(d, wm);
    return 0;
}

static int sdlg_reset_button(void* user_data, wm_window*, window_manager* wm) {
    shortcuts_dialog_data* d = sdlg_of((wm_window*)user_data);
    if (!d) return 0;
    d->capturing = 0;
    if (d->action >= 0) {
        for (int j = 0; j < 4; j++)
            shortcuts_bind(wm->shortcuts, 0, 0, 0, 0, 0, d->action, j,
                           SHORTCUT_BIND_RESTORE | SHORTCUT_BIND_REATTACH, wm);
        shortcuts_save(wm->shortcuts, nullptr, wm);
    }
    sdlg_refresh(d, wm);
    return 0;
}

// Touches the dialog data before removing the window and not afterwards, since the data belongs to
// the window. Runs from the close request event rather than straight from a control.
static void sdlg_close(shortcuts_dialog_data* d, window_manager* wm) {
    d->capturing = 0;
    wm_window* dec = wm->prefs.shortcuts_dialog_window;
    if (dec)
        wm_window_remove(dec, wm);
    else
        wm_window_remove(d->win, wm);
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
}

// Controls close through the queue: they are still inside their own handler.
static int sdlg_close_button(void* user_data, wm_window*, window_manager* wm) {
    shortcuts_dialog_data* d = sdlg_of((wm_window*)user_data);
    if (d) {
        d->capturing = 0;
        wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
    }
    return 0;
}

static int sdlg_list_action(void* user_data, wm_window* list, window_manager* wm) {
    shortcuts_dialog_data* d = sdlg_of((wm_window*)user_data);
    if (!d) return 0;
    if (list_get_action(list) == 6) return sdlg_close_button(user_data, list, wm);
    d->capturing = 0;
    sdlg_refresh(d, wm);
    return 0;
}

static void sdlg_build(wm_window* win, shortcuts_dialog_data* d, window_manager* wm) {
    memset(d, 0, sizeof(*d));
    d->win = win;
    // Zero is a valid action number, so the cleared data needs an explicit "none".
    d->action = -1;
    int sp = wm->metrics.spacing;
    int lh = wm_font_height(win->font, wm) + 2;
    wm_window* l = wm_window_new(wm_ui_string(121), sp, sp, 1, lh, win->color, win, label_handler, wm);
    if (l) wm_window_set_controllers(l, 2, WCTL_PERCENT, 100);
    l = wm_window_new(wm_ui_string(122), 0, sp, 1, lh, win->color, win, label_handler, wm);
    if (l) {
        wm_window_set_controllers(l, 0, WCTL_PERCENT, 50);
        wm_window_set_controllers(l, 2, WCTL_PERCENT, 100);
    }
    int top = 2 * sp + lh;
    d->list = wm_window_new("", sp, top, 1, 1, wm->theme.list_background, win, list_handler, wm);
    if (d->list) {
        wm_window_set_controllers(d->list, 2, WCTL_PERCENT, 50, WCTL_SUB, sp);
        wm_window_set_controllers(d->list, 3, WCTL_PERCENT, 100, WCTL_SUB, wm->metrics.button_ysize + sp);
        wm_window_set_action(d->list, sdlg_list_action, win, wm);
        slist* items = list_get_items(d->list);
        const char* prev = nullptr;
        int n = shortcuts_action_count(wm->shortcuts, 0);
        for (int i = 0; items && i < n; i++) {
            const char* g = shortcuts_action_group(wm->shortcuts, 0, i, wm);
            // A heading is added whenever the group differs from the previous action's, so actions
            // of one group should be added next to each other or the heading repeats. sdlg_refresh
            // relies on this layout: attribute 1 for headings, and one row per action in table
            // order.
            if (g && (!prev || strcmp(g, prev) != 0)) {
                char head[256];
                snprintf(head, sizeof(head), "%s:", g);
                slist_add_item(head, 1, items);
            }
            prev = g;
            const char* name = shortcuts_action_name(wm->shortcuts, 0, i, wm);
            slist_add_item(name ? name : "", 0, items);
        }
        list_select(d->list, 0, 0);
    }
    int cs = wm->metrics.control_size;
    // Rows 0 to 3 hold a slot button with its clear button; row 4 is the reset button alone. A
    // button that could not be created leaves a null pointer, which the other functions check
    // before drawing it.
    for (int k = 0; k < 5; k++) {
        int y = top + k * (cs + sp);
        wm->args.next_button_options = BUTTON_FLAG_NO_FRAME;
        const char* text = k < 4 ? wm_ui_string(123) : wm_ui_string(124);
        wm_window* b = wm_window_new(text, 0, y, 1, cs, wm->theme.button_color, win, button_handler, wm);
        if (!b) continue;
        button_set_text(b, text);
        wm_window_set_controllers(b, 0, WCTL_PERCENT, 50);
        if (k == 4) {
            wm_window_set_controllers(b, 2, WCTL_PERCENT, 100, WCTL_SUB, sp);
            wm_window_set_action(b, sdlg_reset_button, win, wm);
            d->reset_button = b;
            break;
        }
        // The slot button ends sp + cs before the right edge, exactly where the clear button
        // starts; that one ends at sp, which makes it cs wide.
        wm_window_set_controllers(b, 2, WCTL_PERCENT, 100, WCTL_SUB, sp + cs);
        wm_window_set_action(b, sdlg_slot_button, win, wm);
        d->slot_buttons[k] = b;
        wm->args.next_button_options = BUTTON_FLAG_NO_FRAME;
        wm_window* x = wm_window_new("x", 0, y, 1, cs, wm->theme.button_color, win, button_handler, wm);
        if (!x) continue;
        button_set_text(x, "x");
        button_data* bd = (button_data*)wm_widget_data(x, button_handler, sizeof(button_data));
        if (bd) bd->text_color = wm->theme.color2;
        wm_window_set_controllers(x, 0, WCTL_PERCENT, 100, WCTL_SUB, sp + cs);
        wm_window_set_controllers(x, 2, WCTL_PERCENT, 100, WCTL_SUB, sp);
        wm_window_set_action(x, sdlg_clear_button, win, wm);
        d->clear_buttons[k] = x;
    }
    sdlg_refresh(d, wm);
    int bw = button_xsize(wm_ui_string(10), win->font, 0, wm);
    wm_window* c = wm_window_new(wm_ui_string(10), sp, 0, bw, wm->metrics.button_ysize,
                                 wm->theme.button_color, win, button_handler, wm);
    if (c) {
        button_set_text(c, wm_ui_string(10));
        wm_window_set_controllers(c, 1, WCTL_PERCENT, 100, WCTL_SUB, wm->metrics.button_ysize + sp);
        wm_window_set_controllers(c, 3, WCTL_PERCENT, 100, WCTL_SUB, sp);
        wm_window_set_action(c, sdlg_close_button, win, wm);
        d->close_button = c;
    }
}

int shortcuts_dialog_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    // Answered before the data lookup, because the data block cannot be relied on while its size
    // is still being asked for.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(shortcuts_dialog_data);
    shortcuts_dialog_data* d = sdlg_of(win);
    if (!d) {
        slog_printf("ERROR: Event to window (%s) without data\n", win && win->name ? win->name : "");
        return 0;
    }
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            sdlg_build(win, d, wm);
            shortcuts_midi_keys_attach(wm);  // MIDI events can be captured
            return 1;
        case WM_EVT_BEFORECLOSE:
            // Balances the attach made after creation. Clearing the window pointer below is what
            // allows shortcuts_dialog_open to open the dialog again.
            shortcuts_midi_keys_detach(wm);
            wm->prefs.shortcuts_dialog_window = nullptr;
            dialog_stack_pop(win);
            return 1;
        case WM_EVT_CLOSEREQUEST:
            sdlg_close(d, wm);
            return 1;
        case WM_EVT_BUTTONDOWN:
            if (d->capturing) {
                // Modifier keys alone do not form a binding; their state arrives in the flags of
                // the other keys. With several keys pressed, the last one wins while modifiers add
                // up. Escape is captured like any other key here and closes the dialog only
                // outside a capture.
                if (evt->key < KEY_SHIFT || evt->key > KEY_FN) {
                    d->key = evt->key;
                    d->mods |= evt->flags;
                    d->x = evt->x;
                    d->y = evt->y;
                    d->scancode = evt->scancode;
                    d->keys_held++;
                }
                return 1;
            }
            if (evt->key == KEY_ESCAPE) wm_send_event(win, WM_EVT_CLOSEREQUEST, wm);
            return 1;
        case WM_EVT_BUTTONUP:
            if (d->capturing && (evt->key < KEY_SHIFT || evt->key > KEY_FN)) {
                d->mods |= evt->flags;
                // held is the count before this release, so 1 means the last key went up. Pressing
                // A, then B, and releasing both binds B on the second release.
                int held = d->keys_held--;
                if (held <= 1) {
                    d->capturing = 0;
                    uint32_t par1 = 0;
                    if (d->key >= KEY_MIDI_NOTE && d->key <= KEY_MIDI_PROG)
                        par1 = (uint32_t)(uint16_t)d->x | ((uint32_t)(uint16_t)d->y << 16);
                    if (d->action >= 0) {
                        shortcuts_bind(wm->shortcuts, 0, d->key, d->mods, par1, 0, d->action, d->slot,
                                       SHORTCUT_BIND_REPLACE | SHORTCUT_BIND_REATTACH, wm);
                        shortcuts_save(wm->shortcuts, nullptr, wm);
                    }
                    sdlg_refresh(d, wm);
                }
            }
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEBUTTONUP:
        case WM_EVT_MOUSEMOVE:
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}

// Only one dialog exists at a time; while the pointer is set, further calls do nothing.
void shortcuts_dialog_open(window_manager* wm) {
    if (!wm || wm->prefs.shortcuts_dialog_window) return;
    wm->prefs.shortcuts_dialog_window =
        prefs_dialog_window_open(wm_ui_string(92), shortcuts_dialog_handler, nullptr, wm);
}
