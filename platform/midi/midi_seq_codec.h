// The ALSA sequencer driver's translation between raw MIDI bytes and
// sequencer events, seen through plain fields so it can be checked without
// a sequencer device.
#pragma once
#include <cstdint>

struct midi_seq_fields {
    int type;  // the sequencer's event type number
    int channel;
    int param;          // note or controller number
    int value;          // velocity, controller value, program, bend (-8192..8191), position
    uint32_t ext_size;  // bytes of a system-exclusive message
};

// Encodes raw bytes (several messages, running status allowed) into
// sequencer events; returns how many (at most max). Bytes that form no
// complete message are skipped.
int midi_seq_encode(const uint8_t* data, uint32_t size, midi_seq_fields* out, int max);
// Encodes and decodes again; the number of raw bytes written to out.
int midi_seq_roundtrip(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t out_size);
