// Handlers of the module types, for the module type table.
#pragma once
#include "synth/psynth.h"

int64_t psynth_analog_generator(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_generator(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_amplifier(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_dc_blocker(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_distortion(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_eq(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_delay(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_echo(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_smooth(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_flanger(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_vibrato(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_filter(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_filter_pro(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_reverb(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_compressor(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_loop(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_waveshaper(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_vocal_filter(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_modulator(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_feedback(int32_t mod_num, psynth_event* evt, psynth_net* net);
