// STAND-IN until the synth bridge is built: the least its slot removal must
// do for a VM to stop. Replace this file when it lands.
#include "script/tur_vm.h"

void tur_vm_cv_remove(int32_t slot, tur_vm* vm)
{
    if (vm && slot >= 0 && slot < TUR_SYNTH_SLOTS) vm->synth[slot] = nullptr;
}
