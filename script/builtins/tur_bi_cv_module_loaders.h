// The MetaModule's project loader the synth bridge calls with a file
// handle; negative results are the loader's failures.
#pragma once
#include <cstdint>

struct psynth_net;

int tur_bi_cv_stand_in_metamodule_load(uint32_t file, uint32_t mod_num, psynth_net* net);
