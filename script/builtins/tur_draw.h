// Software rasterisers of the drawing built-ins (lines, rectangles, flat
// and textured triangles, container images) and the transformation
// arithmetic they share. Coordinates given here are screen pixels with the
// origin in the top-left corner; triangle coordinates and depths are 12-bit
// fixed point, texel coordinates 15-bit fixed point.
#pragma once
#include <cstdint>

#include "script/tur_vm.h"

// (s * t + d * (256 - t)) >> 8 per channel, top byte 0.
inline uint32_t tur_blend(uint32_t d, uint32_t s, uint32_t t) {
    uint32_t rb = (((s & 0xFF00FF) * t + (d & 0xFF00FF) * (256 - t)) >> 8) & 0xFF00FF;
    uint32_t g = (((s & 0xFF00) * t + (d & 0xFF00) * (256 - t)) >> 8) & 0xFF00;
    return rb | g;
}

void tur_mat4_mul(float* result, const float* a, const float* b);
void tur_vm_transform_point(float* point, const float* matrix);
inline float* tur_vm_matrix(tur_vm* vm) {
    return vm->matrix[vm->matrix_depth & 15];
}

// The z-buffer container's data when it is an INT32 container covering the
// screen (else px is null), as found for the call.
struct tur_vm_zbuf {
    int32_t* px = nullptr;
    tur_container* c = nullptr;
    tur_vm_zbuf(tur_vm* vm, int64_t xsize, int64_t ysize);
};

void tur_draw_line_clipped(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color, tur_vm* vm);
void tur_draw_line3d_clipped(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1,
                             uint32_t color, int32_t* zbuf, tur_vm* vm);
void tur_draw_fill_rect(int32_t x, int32_t y, int32_t xsize, int32_t ysize, uint32_t color, tur_vm* vm);
void tur_draw_rect_outline(int32_t x, int32_t y, int32_t xsize, int32_t ysize, uint32_t color, tur_vm* vm);
// Vertices: x, y, z in 12-bit fixed point.
void tur_draw_triangle(const int32_t* v1, const int32_t* v2, const int32_t* v3, uint32_t color, tur_vm* vm);
void tur_draw_triangle_zbuf(const int32_t* v1, const int32_t* v2, const int32_t* v3, uint32_t color,
                            tur_vm* vm);
// Vertices: x, y, z (pixels), tx, ty (texels).
void tur_draw_triangle_textured(const float* v1, const float* v2, const float* v3, int32_t texture,
                                uint32_t color, tur_vm* vm);
void tur_draw_container(int32_t container, int32_t src_x, int32_t src_y, int32_t src_xsize, int32_t src_ysize,
                        uint32_t color, tur_vm* vm, float x, float y, float xsize, float ysize);

// Text layout and drawing with the VM's fonts. The text lies in the
// container `from` (held while it is read).
void tur_draw_text(const char* text, int64_t length, int32_t flags, uint32_t color, int32_t max_xsize,
                   int32_t* out_xsize, int32_t* out_ysize, int measure_only, float x, float y, tur_vm* vm,
                   const tur_container* from);
