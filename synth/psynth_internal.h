// Helpers shared by the net's own source files; not for module types.
#pragma once
#include "synth/psynth.h"

// Zeroes buf[from..to) (from clamped at 0; nothing when to <= from).
void psynth_zero(float* buf, int from, int to);
// Makes the first output_channels outputs silent for frames 0..n.
void psynth_silence_outputs(psynth_module* m, int n);
// The net's default for a delivered event, given the handler's answer:
// counters, controller values, module bits, tuning and MIDI slots.
void psynth_apply_event_defaults(uint32_t mod_num, const psynth_event* evt, int64_t answer, psynth_net* net);
// Writes the block into the scope rings and the spectrum capture.
void psynth_monitor_block(int frames, psynth_net* net);
