// STAND-IN for the MetaModule's project loader (metamodule_load in
// synth/modules/psynth_modules.h). Until that module type is built no module
// can have its type name, so the bridge never reaches this; once it lands,
// call the real loader from tur_bi_cv_modules.cpp and delete this file.
#include <cstdint>

#include "script/builtins/tur_bi_cv_module_loaders.h"

int tur_bi_cv_stand_in_metamodule_load(uint32_t, uint32_t, psynth_net*) { return -1; }
