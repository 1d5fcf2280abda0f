// Handlers of the module types, for the module type table.
#pragma once
#include "synth/psynth.h"

int64_t psynth_analog_generator(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_generator(int32_t mod_num, psynth_event* evt, psynth_net* net);
