// The 64-bit biquad filter object of the Filter Pro module, usable on its
// own: up to eight stages of one of eleven designs, with a crossfade from
// the previous coefficients when they jump.
#pragma once
#include <cstdint>

struct fpro_filter;

// flags: bit 1 lets All-pass run several stages.
fpro_filter* fpro_filter_new(uint32_t flags);
void fpro_filter_remove(fpro_filter* f);
void fpro_filter_reset(fpro_filter* f);
// mode: bits 0-4 type, bits 7-10 stage count, bit 11 crossfade on every
// change. Returns 1 when the coefficients were recomputed.
int fpro_filter_set(fpro_filter* f, int xfade, uint32_t mode, int rate, double freq, double gain, double q);
void fpro_filter_process(fpro_filter* f, int ch, const float* in, float* out, int frames);
