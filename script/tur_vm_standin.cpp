// STAND-IN until the VM's OpenGL support and the synth bridge are
// built: the least those functions must do for a VM to start and stop.
// Replace this file when they land.
#include "base/smem.h"
#include "script/tur_vm.h"

int32_t tur_vm_gl_init(tur_vm* vm)
{
    if (vm) smutex_init(&vm->gl_list_mutex, 0);
    return 0;
}

void tur_vm_gl_deinit(tur_vm* vm)
{
    if (vm) smutex_destroy(&vm->gl_list_mutex);
}

void tur_vm_gl_transform_changed(tur_vm* vm)
{
    if (vm && vm->screen == GL_SCREEN) {
        vm->gl_current_program = nullptr;
        vm->gl_transform_serial++;
    }
}

void tur_vm_gl_release_container(tur_container* c, tur_vm* vm)
{
    (void)vm;
    if (c && c->ext) {
        smem_free(c->ext->gl);
        c->ext->gl = nullptr;
    }
}

int32_t tur_vm_gl_read_screen(void* pixels, int32_t xsize, int32_t ysize, tur_vm* vm)
{
    (void)pixels;
    (void)xsize;
    (void)ysize;
    (void)vm;
    return -1;
}

void tur_vm_cv_remove(int32_t slot, tur_vm* vm)
{
    if (vm && slot >= 0 && slot < TUR_SYNTH_SLOTS) vm->synth[slot] = nullptr;
}
