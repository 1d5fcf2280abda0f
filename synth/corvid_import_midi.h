// Standard MIDI files: the reader that splits a file into its tracks, and
// the conversion into a song (a "Tempo" pattern, one pattern per track, one
// Analog generator per track or per channel feeding an Amplifier).
#pragma once
#include <cstdint>

#include "base/sfs.h"

struct corvid_engine;

// Files that declare more tracks than this are refused: each track becomes
// a module and a pattern (sixteen modules in a format-0 file, so there the
// limit is a sixteenth of this).
#define CORVID_MIDI_MAX_TRACKS 1024
// Files larger than this are refused (the reader holds every track in memory).
#define CORVID_MIDI_MAX_BYTES (64 << 20)
// Time-signature exponents above this (1/128 notes) are refused.
#define CORVID_MIDI_MAX_TIME_SIG_EXP 7

struct corvid_midi_file {
    uint16_t format;
    uint16_t tracks;
    uint16_t division;
    uint16_t ticks_per_quarter;  // division with bit 15 clear
    float frames_per_second;     // SMPTE division (bit 15 set)
    uint32_t ticks_per_frame;
    void** track_list;  // `tracks` entries: the track's managed data block, or null
};

// Reads the chunks of a MIDI file. Null when the file does not start with
// "MThd" (*refused = 0), or when it does but cannot be imported: a broken
// header, a zero time division, tempo 0, an absurd time signature, too many
// tracks or bytes, no memory (*refused = 1, with the reason logged).
corvid_midi_file* corvid_read_midi_file(sfs_handle file, int* refused = nullptr);
void corvid_midi_file_remove(corvid_midi_file* midi);
// Fills the engine from the file (the project loader has prepared it for a
// replacing or merging load with these options) and frees the record.
// Returns 0: the project holds what could be converted.
int corvid_midi_file_to_song(corvid_midi_file* midi, uint32_t options, corvid_engine* engine);
