// STAND-IN for the MIDI file importer (replaced by corvid_import_midi.cpp):
// no file is recognised as MIDI, so such a file goes on to the XM and MOD
// reader, which reads it as a MOD file.
#include "synth/corvid_file.h"

void* corvid_midi_file_read(sfs_handle) { return nullptr; }

int corvid_midi_file_convert(void*, corvid_engine*) { return -1; }
