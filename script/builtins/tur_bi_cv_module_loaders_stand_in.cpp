// STAND-IN for the data loaders of the Sampler, MetaModule and Vorbis
// player modules (sampler_load, sampler_sample_par, metamodule_load and
// vorbis_player_load in synth/modules/psynth_modules.h). Until those module
// types are built no module can have their type names, so the bridge never
// reaches these; once they land, call the real loaders from
// tur_bi_cv_modules.cpp and delete this file.
#include <cstdint>

#include "script/builtins/tur_bi_cv_module_loaders.h"

int tur_bi_cv_stand_in_sampler_load(uint32_t, uint32_t, psynth_net*, int) { return -1; }
int32_t tur_bi_cv_stand_in_sampler_par(psynth_net*, int, int, int, int32_t, int) { return 0; }
int tur_bi_cv_stand_in_metamodule_load(uint32_t, uint32_t, psynth_net*) { return -1; }
int tur_bi_cv_stand_in_vorbis_player_load(uint32_t, uint32_t, psynth_net*) { return -1; }
