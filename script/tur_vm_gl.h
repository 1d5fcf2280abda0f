// The VM's OpenGL support: default programs, program binding with matrix
// upload on change, containers made into textures, render targets and
// shader programs, and deletion deferred to the GL thread.
#pragma once
#include <cstdint>

#include "script/tur_vm.h"

#define TUR_GL_CHANGED 1       // the container's data must be uploaded again
#define TUR_GL_FORCED_ALPHA 2  // RGBA texture of data without alpha: top bytes set to 255

// A container's OpenGL objects.
struct tur_vm_gl_obj {
    uint32_t flags;
    int32_t texture_xsize, texture_ysize;
    uint32_t texture;
    uint32_t format;
    uint32_t depth_texture;
    uint32_t framebuffer;
    wm_gl_program* program;
};

// Uniform and attribute slots of the VM's programs.
enum {
    TUR_GL_U_WM_TRANSFORM = 0,
    TUR_GL_U_TURO_TRANSFORM = 1,
    TUR_GL_U_COLOR = 3,
    TUR_GL_U_TEXTURE = 4,
    TUR_GL_A_POSITION = 0,
    TUR_GL_A_COLOR = 1,
    TUR_GL_A_TEX_COORD = 2,
};

// Default programs by their script constants (GL_SHADER_SOLID -1 is 0).
enum {
    TUR_GL_SHADER_SOLID = 0,
    TUR_GL_SHADER_GRAD,
    TUR_GL_SHADER_TEX_ALPHA_SOLID,
    TUR_GL_SHADER_TEX_ALPHA_GRAD,
    TUR_GL_SHADER_TEX_RGB_SOLID,
    TUR_GL_SHADER_TEX_RGB_GRAD,
};

// 1 while the VM's window manager draws through OpenGL with the VM's
// programs made.
int tur_vm_gl_active(tur_vm* vm);
void tur_vm_gl_flush_deleted(tur_vm* vm);
void tur_vm_gl_use_program(wm_gl_program* program, tur_vm* vm);
tur_vm_gl_obj* tur_vm_gl_get_object(int32_t container, tur_vm* vm);
void tur_vm_gl_scan_uniforms(int32_t container, uint32_t program_name, const char* text, tur_vm* vm);
void tur_vm_gl_queue_delete(tur_vm* vm, uint32_t texture_name);
void tur_vm_gl_mark_changed(int32_t container, tur_vm* vm);
