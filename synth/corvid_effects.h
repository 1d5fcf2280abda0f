// Song effects: the low byte of a pattern cell's controller-and-effect
// word. value is the cell's 16-bit value, xx its high byte and yy its low
// byte. Codes not named here do nothing, so stored songs may carry them.
#pragma once
#include <cstdint>

enum corvid_effect : uint8_t {
    CORVID_FX_NONE = 0x00,
    CORVID_FX_SLIDE_UP = 0x01,           // slide speed value x 4 (0 keeps it)
    CORVID_FX_SLIDE_DOWN = 0x02,         // likewise
    CORVID_FX_SLIDE_TO_NOTE = 0x03,      // glide to the cell's note instead of playing it
    CORVID_FX_VIBRATO = 0x04,            // xx speed, yy depth
    CORVID_FX_PITCH_OFFSET_DOWN = 0x05,  // value in 1/256 semitone
    CORVID_FX_PITCH_OFFSET_UP = 0x06,
    CORVID_FX_SAMPLE_OFFSET2 = 0x07,  // value as it is
    CORVID_FX_ARPEGGIO = 0x08,        // xx, yy semitones below on ticks 1 and 2 of 3
    CORVID_FX_SAMPLE_OFFSET = 0x09,   // value x 256
    CORVID_FX_VELOCITY_SLIDE = 0x0A,  // xx up or yy down every tick
    CORVID_FX_TEMPO = 0x0F,           // speed below 32, time grid 0xF0yy / 0xF1yy, else BPM
    CORVID_FX_FINE_SLIDE_UP = 0x11,   // once, by the slide speed
    CORVID_FX_FINE_SLIDE_DOWN = 0x12,
    CORVID_FX_SET_MODULE_BITS = 0x13,  // value bits 0, 4, 8: mute, solo, bypass
    CORVID_FX_CLEAR_MODULE_BITS = 0x14,
    CORVID_FX_TUNING = 0x15,           // xx relative note + 128, yy finetune / 2 + 128
    CORVID_FX_RETRIGGER = 0x19,        // every yy ticks
    CORVID_FX_VELOCITY_CHANGE = 0x1A,  // once: xx up, yy down
    CORVID_FX_NOTE_CUT = 0x1C,         // after yy ticks; 0x1yy zeroes the velocity instead
    CORVID_FX_NOTE_DELAY = 0x1D,       // yy ticks
    CORVID_FX_BPM = 0x1F,
    CORVID_FX_NOTE_CHANCE = 0x20,           // the note plays with probability value / 32768
    CORVID_FX_NOTE_CHANCE_VELOCITY = 0x21,  // likewise, at a random velocity
    CORVID_FX_RANDOM_VALUE = 0x22,          // the value becomes 0..value
    CORVID_FX_RANDOM_RANGE = 0x23,          // the value falls between its two bytes
    // The note of another cell of the pattern.
    CORVID_FX_NOTE_FROM_LINE = 0x24,
    CORVID_FX_NOTE_FROM_RANDOM_LINE = 0x25,
    CORVID_FX_NOTE_FROM_TRACK = 0x26,
    CORVID_FX_NOTE_FROM_RANDOM_TRACK = 0x27,
    CORVID_FX_NOTE_FROM_TRACK0_LINE = 0x28,
    CORVID_FX_NOTE_FROM_TRACK0_RANDOM_LINE = 0x29,
    CORVID_FX_STOP = 0x30,
    CORVID_FX_JUMP = 0x31,       // at the next line, as the jump mode reads the value
    CORVID_FX_JUMP_MODE = 0x32,  // yy
    CORVID_FX_SYNC_MARK = 0x33,
    CORVID_FX_SONG_FLAGS = 0x34,  // bits 8..11 set, bits 0..3 clear
    CORVID_FX_MIDI_SLOT = 0x35,   // slot xx, value yy
    // Pattern edits; xx names a track.
    CORVID_FX_RANDOM_CLEAR = 0x38,     // clears this line's cell of track xx, probability (yy + 1) / 256
    CORVID_FX_ROTATE_TRACK = 0x39,     // yy lines down
    CORVID_FX_ROTATE_LOOP = 0x3A,      // a yy-line loop carried on across the pattern's end
    CORVID_FX_COPY_TRACK_TO = 0x3B,    // into the pattern named by yy in hexadecimal
    CORVID_FX_COPY_TRACK_FROM = 0x3C,  // from that pattern
    CORVID_FX_RANDOM_CELL = 0x3D,      // a random field into this line's cell of track yy
    // LINE_DELAY + n (n 1..31): the cell waits n 32nds of a line.
    CORVID_FX_LINE_DELAY = 0x40,
    CORVID_FX_LINE_DELAY_LAST = 0x5F,
};
