// The module data loaders the synth bridge calls: a file handle into a
// Sampler (whole instrument for sample slot -1), a MetaModule or a Vorbis
// player, and the Sampler's sample parameters. Negative results are the
// loaders' failures.
#pragma once
#include <cstdint>

struct psynth_net;

int tur_bi_cv_stand_in_sampler_load(uint32_t file, uint32_t mod_num, psynth_net* net, int sample_slot);
int32_t tur_bi_cv_stand_in_sampler_par(psynth_net* net, int mod_num, int sample, int par, int32_t value, int set);
int tur_bi_cv_stand_in_metamodule_load(uint32_t file, uint32_t mod_num, psynth_net* net);
int tur_bi_cv_stand_in_vorbis_player_load(uint32_t file, uint32_t mod_num, psynth_net* net);
