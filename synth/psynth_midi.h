// Module MIDI: output ports of the net's MIDI client that mirror a module's
// notes and controllers, controller bindings to incoming MIDI messages, and
// the list of modules that always receive MIDI-in notes.
#pragma once
#include <cstdint>

struct psynth_net;
struct psynth_module;
struct psynth_event;

// MIDI-in message types.
enum {
    PSYNTH_MIDI_NOTE = 1,
    PSYNTH_MIDI_KEY_PRESSURE = 2,
    PSYNTH_MIDI_CTL = 3,
    PSYNTH_MIDI_NRPN = 4,
    PSYNTH_MIDI_RPN = 5,
    PSYNTH_MIDI_PROG = 6,
    PSYNTH_MIDI_CHANNEL_PRESSURE = 7,
    PSYNTH_MIDI_PITCH_BEND = 8,
};

struct psynth_midi_in_msg {
    uint8_t type;
    uint16_t param;
    uint16_t value;  // bit 15 set: 14 bits
    uint8_t channel;
};

// Binding curves (bits 16..23 of word 0).
#define PSYNTH_MIDI_CURVE_TOGGLE 5

// Bit 0 of midi_in_flags: the module always receives MIDI-in notes.
#define PSYNTH_MIDI_IN_ALWAYS 0x1
// Bit 1: its MIDI-in is off (no live notes). Bit 2: it takes live notes of
// one channel only, the one in bits 8..11.
#define PSYNTH_MIDI_IN_OFF 0x2
#define PSYNTH_MIDI_IN_ONE_CHANNEL 0x4
#define PSYNTH_MIDI_IN_CHANNEL_SHIFT 8

int psynth_open_midi_out(uint32_t mod_num, const char* device, int channel, psynth_net* net);
int psynth_set_midi_out_program(uint32_t mod_num, int bank, int program, psynth_net* net);
void psynth_midi_out_all_notes_off(uint32_t mod_num, uint32_t time, psynth_net* net);
int psynth_set_ctl_midi_in(uint32_t mod_num, uint32_t ctl_num, uint32_t word0, uint32_t word1,
                           psynth_net* net);
void psynth_handle_midi_in(const psynth_midi_in_msg* msg, int offset, psynth_net* net);
void psynth_update_flagged_list(uint32_t mod_num, psynth_net* net);
// The block's sorted events of a module with an open MIDI out become MIDI
// messages time-stamped when they will be heard (called by the render).
void psynth_midi_out_events(uint32_t mod_num, psynth_net* net);
// What module removal does for MIDI: note-offs and port close, bindings gone.
void psynth_midi_remove_module(uint32_t mod_num, psynth_net* net);
