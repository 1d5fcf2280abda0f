// Data-processing kernels behind the script's container built-ins: OP_
// operations, signal generators, the sampler, envelopes, gradients, filter
// objects and convolution. The built-in handlers read the parameter cells
// and call these; they run on the calling script thread and lock nothing
// but the VM log.
#pragma once
#include <cstdint>

#include "script/tur_vm.h"

// OP_ opcodes shared by op_cn, op_cc and op_ccn.
enum {
    OP_MIN = 0,
    OP_MAX,
    OP_MAXABS,
    OP_SUM,
    OP_LIMIT_TOP,
    OP_LIMIT_BOTTOM,
    OP_ABS,
    OP_SUB2,
    OP_COLOR_SUB2,
    OP_DIV2,
    OP_H_INTEGRAL,
    OP_V_INTEGRAL,
    OP_H_DERIVATIVE,
    OP_V_DERIVATIVE,
    OP_H_FLIP,
    OP_V_FLIP,
    OP_ADD,
    OP_SADD,
    OP_COLOR_ADD,
    OP_SUB,
    OP_SSUB,
    OP_COLOR_SUB,
    OP_MUL,
    OP_SMUL,
    OP_MUL_RSHIFT15,
    OP_COLOR_MUL,
    OP_DIV,
    OP_COLOR_DIV,
    OP_AND,
    OP_OR,
    OP_XOR,
    OP_LSHIFT,
    OP_RSHIFT,
    OP_EQUAL,
    OP_LESS,
    OP_GREATER,
    OP_COPY,
    OP_COPY_LESS,
    OP_COPY_GREATER,
    OP_BMUL,
    OP_EXCHANGE,
    OP_COMPARE,
    OP_MUL_DIV,
    OP_MUL_RSHIFT,
};

extern const char* const g_tur_type_names[TUR_CTYPES];
// The type's name, "?" for a number outside the table.
const char* tur_type_name(int32_t type);

// xsize 0: the whole container; ysize 0 with xsize != 0: a run of xsize
// elements from element x; otherwise the rectangle. The result cell holds
// integer 0 on entry; the kernel writes it for a reduction or a failure.
void tur_data_op_cn(int32_t opcode, int32_t number, tur_vm_cell n, int32_t x, int32_t y, int32_t xsize,
                    int32_t ysize, tur_vm_cell* result, tur_vm* vm);
// 0 done, -1 failure; OP_COMPARE answers -1, 0 or 1.
int32_t tur_data_op_cc(int32_t opcode, int32_t dst, int32_t src, int32_t dx, int32_t dy, int32_t sx,
                       int32_t sy, int32_t xsize, int32_t ysize, tur_vm* vm);
int32_t tur_data_op_ccn(int32_t opcode, int32_t dst, int32_t src, tur_vm_cell n, int32_t dx, int32_t dy,
                        int32_t sx, int32_t sy, int32_t xsize, int32_t ysize, tur_vm* vm);

struct tur_generator_params {
    float phase;
    float amplitude;
    float delta_x;
    float delta_y;
};
int32_t tur_data_generator(int32_t opcode, int32_t number, const tur_generator_params* p, int32_t x,
                           int32_t y, int32_t xsize, int32_t ysize, tur_vm* vm);
int32_t tur_data_wavetable_generator(int32_t dst, int32_t offset, int32_t length, int32_t table, int32_t amps,
                                     int32_t amp_deltas, int32_t positions, int32_t pos_deltas, int32_t first,
                                     int32_t step, int32_t count, tur_vm* vm);
// 0 done, 1 refused.
int32_t tur_data_sampler(int32_t info, tur_vm* vm);
int32_t tur_data_envelope2p(int32_t number, int32_t vol1, int32_t vol2, int32_t offset, int32_t size,
                            tur_vm_cell dc1, tur_vm_cell dc2, tur_vm* vm);

// Filter objects: scripts hold a small handle container; the record lives
// in a side table.
int32_t tur_filter_new(tur_vm* vm);
void tur_filter_remove(int32_t filter, tur_vm* vm);
int32_t tur_filter_init(int32_t filter, int32_t a, int32_t b, int32_t rshift, tur_vm* vm);
void tur_filter_reset(int32_t filter, tur_vm* vm);
int32_t tur_filter_apply(int32_t filter, int32_t output, int32_t input, int32_t offset, int32_t size,
                         tur_vm* vm);

#define CONV_FILTER_COLOR 1
#define CONV_FILTER_BORDER_EXTEND 0
#define CONV_FILTER_BORDER_SKIP 16
#define CONV_FILTER_UNSIGNED 256

struct tur_conv_filter_params {
    int32_t dst, src, kernel;
    int32_t dst_x, dst_y, src_x, src_y;
    int32_t width, height;
    int32_t xstep, ystep;
    int32_t kernel_cx, kernel_cy;
    tur_vm_cell divisor;
    int32_t shift;
    tur_vm_cell offset;
    int32_t flags;
};
int32_t tur_data_conv_filter(tur_vm* vm, tur_conv_filter_params* p);
