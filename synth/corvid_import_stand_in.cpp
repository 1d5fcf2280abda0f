// STAND-IN for the XM and MOD importer (replaced by corvid_import.cpp): no
// file is recognised, so the project loader refuses anything that is not a
// project or a MIDI file, with a logged reason.
#include "base/slog.h"
#include "synth/corvid_file.h"

void* corvid_xm_mod_read(sfs_handle) {
    slog_printf("The file is not a project or a MIDI file; XM and MOD import is not available yet\n");
    return nullptr;
}

int corvid_xm_mod_convert(void*, corvid_engine*) { return -1; }
