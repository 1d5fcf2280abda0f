// STAND-IN for the MIDI, XM and MOD importers (replaced by corvid_import.cpp):
// no file is recognised, so the project loader refuses anything that is not
// a project, with a logged reason.
#include "base/slog.h"
#include "synth/corvid_file.h"

void* corvid_midi_file_read(sfs_handle) { return nullptr; }

void* corvid_xm_mod_read(sfs_handle) {
    slog_printf("The file is not a project; MIDI, XM and MOD import is not available yet\n");
    return nullptr;
}

int corvid_midi_file_convert(void*, corvid_engine*) { return -1; }
int corvid_xm_mod_convert(void*, corvid_engine*) { return -1; }
