// Container operations: one OP_ opcode between a container area and a
// number (op_cn), between two areas of equal type (op_cc), and between two
// areas with an extra number (op_ccn). Integer kernels wrap in 32 bits and
// narrow into the element; each loop is specialised per opcode and type and
// written element by element, so overlapping areas of one container see
// exactly the sequential order (the compiler vectorises only behind its own
// alias checks).
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_data.h"

// The position of each name is its container type number, so the order must follow the numeric
// values of the type constants.
const char* const g_tur_type_names[TUR_CTYPES] = {"INT8", "INT16", "INT32", "INT64", "FLOAT32", "FLOAT64"};

// A number outside the table yields "?", so callers can hand the result straight to a %s format.
const char* tur_type_name(int32_t type) {
    return type >= 0 && type < TUR_CTYPES ? g_tur_type_names[type] : "?";
}

namespace {

// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic and converted
// back: 2147483647 + 1 gives -2147483648.
inline int32_t add32(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a + (uint32_t)b);
}
inline int32_t sub32(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a - (uint32_t)b);
}
// The low 32 bits of a product are the same for signed and unsigned operands, so negative factors
// work too; 65536 * 65536 gives 0.
inline int32_t mul32(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a * (uint32_t)b);
}
// The same as function objects, so the per-type loops inline them.
const auto k_add = [](int32_t a, int32_t b) { return add32(a, b); };
const auto k_sub = [](int32_t a, int32_t b) { return sub32(a, b); };
const auto k_mul = [](int32_t a, int32_t b) { return mul32(a, b); };
// Negates modulo 2^32, so INT_MIN comes back as INT_MIN without undefined overflow.
inline int32_t neg32(int32_t a) {
    return (int32_t)(0u - (uint32_t)a);
}
// b != 0; INT_MIN / -1 stays INT_MIN instead of trapping.
inline int32_t div32(int32_t a, int32_t b) {
    return b == -1 ? neg32(a) : a / b;
}
// The mask keeps the count in 0..31, because a negative count or one of 32 and more is undefined:
// 33 shifts by 1 and -1 shifts by 31.
inline int32_t shl32(int32_t a, int32_t n) {
    return (int32_t)((uint32_t)a << (n & 31));
}
// The shift keeps the sign and rounds down, unlike division: -5 >> 1 is -3, while -5 / 2 is -2.
inline int32_t shr32(int32_t a, int32_t n) {
    return a >> (n & 31);
}
inline int32_t clampi(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// The element limits come back as int32_t so that clampi can compare them with a 32-bit result
// before it is narrowed. This holds for integer types of up to 32 bits.
template <typename T>
constexpr int32_t tmin() {
    return std::numeric_limits<T>::min();
}
template <typename T>
constexpr int32_t tmax() {
    return std::numeric_limits<T>::max();
}

// Colours: red, green and blue in the low three bytes.
inline bool rgb_is(uint32_t u, uint32_t v) {
    // The top byte of u takes no part in the test, so v must be given with a zero top byte or it
    // can't match.
    return (u & 0xFFFFFF) == v;
}
// Splits both words into three values of 0..255, combines them with fn and packs the results
// again. No carry passes between channels, and the top byte of the result is 0. With a saturating
// add, 0xF01020 and 0x200102 give 0xFF1122.
template <typename Fn>
inline uint32_t per_channel(uint32_t a, uint32_t b, Fn fn) {
    uint32_t r = 0;
    for (int k = 0; k < 24; k += 8)
        r |= ((uint32_t)fn((int32_t)((a >> k) & 255), (int32_t)((b >> k) & 255)) & 255) << k;
    return r;
}

// Nc: a colour read from the number.
uint32_t number_color(const tur_vm_cell& c) {
    // An integer number already holds the colour bits and is used as it is; only a float needs a
    // conversion by value.
    if (c.type != TUR_CELL_FLOAT) return c.u;
    float f = c.f;
    // Converting NaN, a negative value or one of 2^32 and more to uint32_t is undefined, so these
    // are settled before the cast.
    if (std::isnan(f) || f < 0) return 0;
    // The bound is exactly 2^32, which a float can hold; the next smaller float, 4294967040, still
    // fits the cast.
    if (f >= 4294967296.0f) return UINT32_MAX;
    return (uint32_t)f;
}

// The float test counts -0.0 as zero but not NaN, and a small fraction such as 0.5 is not zero
// although its integer form may be.
bool is_zero(const tur_vm_cell& c) {
    return c.type == TUR_CELL_FLOAT ? c.f == 0.0f : c.i == 0;
}

// op_cn --------------------------------------------------------------------------

struct area {
    // Start and stride count elements, not bytes, because they are added to typed pointers.
    uint64_t start;
    int32_t w, h;
    // Distance from one row to the next, which is the container width for a rectangle; a run has a
    // single row and leaves it 0.
    uint64_t stride;
    // Set for a one-dimensional stretch that ignores row borders. tur_data_op_cn uses it to skip
    // the vertical opcodes.
    bool run;
};

// Replaces each element by fn of its old value, row by row. The row offset is computed in 64 bits
// so that it can't overflow on large containers.
template <typename T, typename Fn>
inline void each(T* d, const area& ar, Fn fn) {
    for (int32_t j = 0; j < ar.h; j++) {
        T* row = d + ar.start + (uint64_t)j * ar.stride;
        for (int32_t i = 0; i < ar.w; i++) row[i] = fn(row[i]);
    }
}

// Read-only counterpart of each for the opcodes that collect a value; fn keeps its running state
// in captured variables.
template <typename T, typename Fn>
inline void each_read(const T* d, const area& ar, Fn fn) {
    for (int32_t j = 0; j < ar.h; j++) {
        const T* row = d + ar.start + (uint64_t)j * ar.stride;
        for (int32_t i = 0; i < ar.w; i++) fn(row[i]);
    }
}

// Lines of the area: rows for the H_ opcodes, columns for the V_ ones.
template <typename T, typename Fn>
void lines(T* d, const area& ar, bool vertical, Fn fn) {
    // fn receives the first element of a line, the distance to the next element and the count, so
    // one kernel serves both directions. In a container 10 wide, a row is walked with step 1 and a
    // column with step 10.
    if (!vertical) {
        for (int32_t j = 0; j < ar.h; j++) fn(d + ar.start + (uint64_t)j * ar.stride, (uint64_t)1, ar.w);
    } else {
        for (int32_t i = 0; i < ar.w; i++) fn(d + ar.start + (uint64_t)i, ar.stride, ar.h);
    }
}

// Mirrors move bit patterns, so they work on the same-sized integer type.
template <typename T>
void flip(T* d, const area& ar, bool vertical) {
    if (!vertical) {
        for (int32_t j = 0; j < ar.h; j++) {
            T* row = d + ar.start + (uint64_t)j * ar.stride;
            // Half the width, rounded down, is enough because each step settles both ends: with
            // width 5 it swaps 0 with 4 and 1 with 3, and element 2 stays. Going over the full
            // width would swap everything back.
            for (int32_t i = 0; i < ar.w / 2; i++) {
                T t = row[i];
                row[i] = row[ar.w - 1 - i];
                row[ar.w - 1 - i] = t;
            }
        }
        return;
    }
    // Swaps whole rows from the outside in; with an odd height the middle row stays in place.
    for (int32_t j = 0; j < ar.h / 2; j++) {
        T* r1 = d + ar.start + (uint64_t)j * ar.stride;
        T* r2 = d + ar.start + (uint64_t)(ar.h - 1 - j) * ar.stride;
        for (int32_t i = 0; i < ar.w; i++) {
            T t = r1[i];
            r1[i] = r2[i];
            r2[i] = t;
        }
    }
}

void cn_color(int32_t op, uint32_t* d, const area& ar, uint32_t nc) {
    // The shortcuts below compare nc once, before the loop. When one of them leaves the area
    // untouched the top byte of the elements survives too, whereas per_channel clears it.
    switch (op) {
        // The reversed subtraction, number minus element, floored at 0 in each channel: an element
        // channel of 30 and a number channel of 100 give 70.
        case OP_COLOR_SUB2:
            each(d, ar, [&](uint32_t e) {
                return per_channel(e, nc, [](int32_t a, int32_t b) { return b - a > 0 ? b - a : 0; });
            });
            break;
        case OP_COLOR_ADD:
            // Adding or subtracting black changes no channel, so the whole loop can be skipped.
            if (rgb_is(nc, 0)) break;
            each(d, ar, [&](uint32_t e) {
                return per_channel(e, nc, [](int32_t a, int32_t b) { return a + b < 255 ? a + b : 255; });
            });
            break;
        case OP_COLOR_SUB:
            if (rgb_is(nc, 0)) break;
            each(d, ar, [&](uint32_t e) {
                return per_channel(e, nc, [](int32_t a, int32_t b) { return a - b > 0 ? a - b : 0; });
            });
            break;
        case OP_COLOR_MUL:
            // White has to be singled out, because the shift by 8 divides by 256 and not by 255:
            // 255 * 255 >> 8 is 254, so multiplying by white would darken the area.
            if (rgb_is(nc, 0xFFFFFF)) break;
            if (rgb_is(nc, 0)) {
                // Clears the whole word, top byte included, as per_channel would.
                each(d, ar, [](uint32_t) { return 0u; });
                break;
            }
            each(d, ar, [&](uint32_t e) {
                return per_channel(e, nc, [](int32_t a, int32_t b) { return (a * b) >> 8; });
            });
            break;
        // No real division takes place: each channel is scaled by the inverse of the number's
        // channel. An element channel of 200 and a number channel of 55 give 200 * 200 >> 8 = 156.
        case OP_COLOR_DIV:
            if (rgb_is(nc, 0)) break;
            // A white number makes the factor 0 in each channel, so the area is cleared directly.
            // The black test above is needed for exactness, since a factor of 255 would turn 255
            // into 254.
            if (rgb_is(nc, 0xFFFFFF)) {
                each(d, ar, [](uint32_t) { return 0u; });
                break;
            }
            each(d, ar, [&](uint32_t e) {
                return per_channel(e, nc, [](int32_t a, int32_t b) { return (a * (255 - b)) >> 8; });
            });
            break;
    }
}

// These are the colour opcodes of op_cn; tur_data_op_cc keeps its own list, which lacks
// OP_COLOR_SUB2.
bool is_color_op(int32_t op) {
    return op == OP_COLOR_SUB2 || op == OP_COLOR_ADD || op == OP_COLOR_SUB || op == OP_COLOR_MUL ||
           op == OP_COLOR_DIV;
}

// Element-wise arithmetic of integer elements with an integer number (fi on
// 32-bit values) or a float number (ff in single precision, then converted).
template <typename T, typename FI, typename FF>
inline void arith(T* d, const area& ar, const tur_vm_cell& N, FI fi, FF ff) {
    if (N.type == TUR_CELL_FLOAT) {
        const float nf = N.f;
        // The element goes through a float, which holds integers exactly only up to 2^24. A 32-bit
        // element of 16777217 becomes 16777216 here even when 0.0 is added.
        each(d, ar, [&](T e) { return (T)tur_f2i(ff((float)e, nf)); });
    } else {
        const int32_t ni = N.i;
        // The 32-bit result is cut to the element width, so INT8 100 + 100 = 200 is stored as -56.
        each(d, ar, [&](T e) { return (T)fi((int32_t)e, ni); });
    }
}

template <typename T, typename FI, typename FF>
inline void sat_arith(T* d, const area& ar, const tur_vm_cell& N, FI fi, FF ff) {
    // Clamps the 32-bit result before it is narrowed, which is the difference from arith: INT8 100
    // + 100 gives 127 instead of -56, and -100 - 100 gives -128.
    if (N.type == TUR_CELL_FLOAT) {
        const float nf = N.f;
        each(d, ar, [&](T e) { return (T)clampi(tur_f2i(ff((float)e, nf)), tmin<T>(), tmax<T>()); });
    } else {
        const int32_t ni = N.i;
        each(d, ar, [&](T e) { return (T)clampi(fi((int32_t)e, ni), tmin<T>(), tmax<T>()); });
    }
}

// Comparison-driven limits: replaces e by Ni where cmp holds.
template <typename T, typename C>
inline void limit(T* d, const area& ar, const tur_vm_cell& N, C cmp) {
    // The value to store is prepared once. With a float number the comparison uses the number with
    // its fraction, while the stored value is its integer form.
    const int32_t ni = bi_int(N);
    const T nv = (T)ni;
    if (N.type == TUR_CELL_FLOAT) {
        const float nf = N.f;
        each(d, ar, [&](T e) { return cmp((float)e, nf) ? nv : e; });
    } else {
        each(d, ar, [&](T e) { return cmp((int32_t)e, ni) ? nv : e; });
    }
}

template <typename T, typename C>
inline void compare(T* d, const area& ar, const tur_vm_cell& N, C cmp) {
    // The comparison happens in the number's own type, so an element of 2 is less than 2.5; the
    // element then becomes 1 or 0.
    if (N.type == TUR_CELL_FLOAT) {
        const float nf = N.f;
        each(d, ar, [&](T e) { return (T)(cmp((float)e, nf) ? 1 : 0); });
    } else {
        const int32_t ni = N.i;
        each(d, ar, [&](T e) { return (T)(cmp((int32_t)e, ni) ? 1 : 0); });
    }
}

template <typename T>
void cn_int(int32_t op, T* d, const area& ar, const tur_vm_cell& N, tur_vm_cell* result) {
    // Integer form of the number, also when it is a float. The bitwise, shift, reversed
    // subtraction and fill opcodes use only this form.
    const int32_t ni = bi_int(N);
    const bool nfl = N.type == TUR_CELL_FLOAT;
    switch (op) {
        case OP_MIN:
        case OP_MAX: {
            // The first element seeds the search, so the area must not be empty; tur_data_op_cn
            // turns empty areas away before it gets here.
            int32_t r = d[ar.start];
            if (op == OP_MIN)
                each_read(d, ar, [&](T e) {
                    if (e < r) r = e;
                });
            else
                each_read(d, ar, [&](T e) {
                    if (e > r) r = e;
                });
            bi_set_int(*result, r);
            break;
        }
        case OP_MAXABS: {
            // The number is added before the absolute value is taken, so the result is the largest
            // |e + N| and the container stays unchanged.
            auto absv = [&](T e) {
                int32_t v = add32(e, ni);
                // A sum equal to the element type's minimum counts as its maximum. For INT32 this
                // is needed because neg32 would return INT_MIN again, a negative "absolute" value
                // that loses each comparison.
                return v == tmin<T>() ? tmax<T>() : v < 0 ? neg32(v) : v;
            };
            int32_t r = absv(d[ar.start]);
            each_read(d, ar, [&](T e) {
                int32_t v = absv(e);
                if (v > r) r = v;
            });
            bi_set_int(*result, r);
            break;
        }
        case OP_SUM: {
            uint32_t s = 0;
            // The element is sign-extended before the unsigned addition, so -1 adds 0xFFFFFFFF,
            // which lowers the wrapping sum by one.
            each_read(d, ar, [&](T e) { s += (uint32_t)(int32_t)e; });
            bi_set_int(*result, (int32_t)s);
            break;
        }
        // Against a single number both opcodes mean the same: elements above N become N.
        case OP_LIMIT_TOP:
        case OP_COPY_GREATER:
            limit(d, ar, N, [](auto a, auto b) { return a > b; });
            break;
        case OP_LIMIT_BOTTOM:
        case OP_COPY_LESS:
            limit(d, ar, N, [](auto a, auto b) { return a < b; });
            break;
        case OP_ABS:
            // The most negative value has no positive counterpart in its type, so INT8 -128
            // becomes 127 rather than turning back into -128.
            each(d, ar, [](T e) { return e == (T)tmin<T>() ? (T)tmax<T>() : e < 0 ? (T)-e : e; });
            // The number is added in a second pass over the area, after the absolute values are
            // stored: -5 with N = 3 becomes 5 and then 8.
            arith(d, ar, N, k_add, [](float a, float b) { return a + b; });
            break;
        // Operands are reversed: the new element is N minus the old one.
        case OP_SUB2:
            each(d, ar, [&](T e) { return (T)sub32(ni, e); });
            break;
        case OP_DIV2:
            if (nfl) {
                const float nf = N.f;
                // A zero element makes the quotient infinite or NaN, and tur_f2i decides which
                // integer that becomes.
                each(d, ar, [&](T e) { return (T)tur_f2i(nf / (float)e); });
            } else {
                // An integer division by zero would trap, so zero elements stay 0; div32 covers
                // elements of -1.
                each(d, ar, [&](T e) { return e == 0 ? (T)0 : (T)div32(ni, e); });
            }
            break;
        case OP_H_INTEGRAL:
        case OP_V_INTEGRAL:
            lines(d, ar, op == OP_V_INTEGRAL, [](T* p, uint64_t step, int32_t count) {
                // The running sum has the element type and wraps at each step: 1, 2, 3 becomes 1,
                // 3, 6, and INT8 100, 100 becomes 100, -56. Each line starts again from 0.
                T s = 0;
                for (int32_t i = 0; i < count; i++, p += step) *p = s = (T)add32(s, *p);
            });
            break;
        case OP_H_DERIVATIVE:
        case OP_V_DERIVATIVE:
            lines(d, ar, op == OP_V_DERIVATIVE, [](T* p, uint64_t step, int32_t count) {
                T prev = 0;
                for (int32_t i = 0; i < count; i++, p += step) {
                    // The old value is saved before it is overwritten, because the next difference
                    // needs it. 1, 3, 6 becomes 1, 2, 3, so this undoes the integral; wrapping
                    // cancels out as well, since INT8 -56 - 100 = -156 is stored as 100.
                    T old = *p;
                    *p = (T)sub32(old, prev);
                    prev = old;
                }
            });
            break;
        case OP_ADD:
            arith(d, ar, N, k_add, [](float a, float b) { return a + b; });
            break;
        case OP_SUB:
            arith(d, ar, N, k_sub, [](float a, float b) { return a - b; });
            break;
        case OP_MUL:
            arith(d, ar, N, k_mul, [](float a, float b) { return a * b; });
            break;
        case OP_SADD:
            sat_arith(d, ar, N, k_add, [](float a, float b) { return a + b; });
            break;
        case OP_SSUB:
            sat_arith(d, ar, N, k_sub, [](float a, float b) { return a - b; });
            break;
        case OP_SMUL:
            // Only the narrow types can be clamped, since a 32-bit result can't lie outside the
            // INT32 limits; INT32 therefore multiplies with wrapping.
            if (sizeof(T) < 4)
                sat_arith(d, ar, N, k_mul, [](float a, float b) { return a * b; });
            else
                arith(d, ar, N, k_mul, [](float a, float b) { return a * b; });
            break;
        // Multiplies by a fixed-point factor with 15 fraction bits: N = 16384 stands for one half,
        // so 100 becomes 1638400 >> 15 = 50.
        case OP_MUL_RSHIFT15:
            if (nfl) {
                const float nf = N.f;
                each(d, ar, [&](T e) { return (T)(tur_f2i((float)e * nf) >> 15); });
            } else {
                each(d, ar, [&](T e) { return (T)(mul32(e, ni) >> 15); });
            }
            break;
        case OP_DIV:
            if (nfl) {
                const float nf = N.f;
                each(d, ar, [&](T e) { return (T)tur_f2i((float)e / nf); });
            } else if (ni == -1) {
                // The divisor -1 has its own loop, because INT_MIN / -1 traps on common processors
                // while neg32 wraps.
                each(d, ar, [](T e) { return (T)neg32(e); });
            } else {
                // The divisor can't be 0 here: tur_data_op_cn returns earlier for an integer zero.
                each(d, ar, [&](T e) { return (T)((int32_t)e / ni); });
            }
            break;
        case OP_AND:
            each(d, ar, [&](T e) { return (T)(e & ni); });
            break;
        case OP_OR:
            each(d, ar, [&](T e) { return (T)(e | ni); });
            break;
        case OP_XOR:
            each(d, ar, [&](T e) { return (T)(e ^ ni); });
            break;
        case OP_LSHIFT:
            // Shifting happens in 32 bits and the low bits are kept: INT8 1 << 7 is stored as
            // -128, and counts of 8 to 31 leave 0 in an INT8 element.
            each(d, ar, [&](T e) { return (T)shl32(e, ni); });
            break;
        case OP_RSHIFT:
            // The element is sign-extended to 32 bits first, so a negative element stays negative:
            // INT8 -128 >> 1 is -64, and -128 >> 8 is -1.
            each(d, ar, [&](T e) { return (T)shr32(e, ni); });
            break;
        case OP_EQUAL:
            compare(d, ar, N, [](auto a, auto b) { return a == b; });
            break;
        case OP_LESS:
            compare(d, ar, N, [](auto a, auto b) { return a < b; });
            break;
        case OP_GREATER:
            compare(d, ar, N, [](auto a, auto b) { return a > b; });
            break;
        case OP_COPY: {
            const T v = (T)ni;
            each(d, ar, [&](T) { return v; });
            break;
        }
    }
}

void cn_float(int32_t op, float* d, const area& ar, const tur_vm_cell& N, tur_vm_cell* result) {
    // Both forms of the number are prepared: arithmetic and comparisons use the float, bitwise
    // opcodes and shifts the integer.
    const float nf = bi_float(N);
    const int32_t ni = bi_int(N);
    const bool nfl = N.type == TUR_CELL_FLOAT;
    switch (op) {
        case OP_MIN:
        case OP_MAX: {
            // Comparisons with NaN are false, so NaN elements are passed over, except for the
            // first one, which seeds r and then stays as the result.
            float r = d[ar.start];
            if (op == OP_MIN)
                each_read(d, ar, [&](float e) {
                    if (e < r) r = e;
                });
            else
                each_read(d, ar, [&](float e) {
                    if (e > r) r = e;
                });
            bi_set_float(*result, r);
            break;
        }
        case OP_MAXABS: {
            auto absv = [&](float e) {
                float v = e + nf;
                return v < 0 ? -v : v;
            };
            float r = absv(d[ar.start]);
            each_read(d, ar, [&](float e) {
                float v = absv(e);
                if (v > r) r = v;
            });
            bi_set_float(*result, r);
            break;
        }
        case OP_SUM: {
            // The sum is collected in single precision in row order, so its rounding depends on
            // the order of the elements.
            float s = 0.0f;
            each_read(d, ar, [&](float e) { s += e; });
            bi_set_float(*result, s);
            break;
        }
        case OP_LIMIT_TOP:
        case OP_COPY_GREATER:
            // A NaN element fails the comparison and is kept unchanged.
            each(d, ar, [&](float e) { return e > nf ? nf : e; });
            break;
        case OP_LIMIT_BOTTOM:
        case OP_COPY_LESS:
            each(d, ar, [&](float e) { return e < nf ? nf : e; });
            break;
        case OP_ABS:
            each(d, ar, [&](float e) { return (e < 0 ? -e : e) + nf; });
            break;
        case OP_SUB2:
            each(d, ar, [&](float e) { return nf - e; });
            break;
        case OP_DIV2:
            // The number's type decides about zero elements: a float number follows IEEE division
            // and gives infinity or NaN, while with an integer number a zero element stays as it
            // is.
            if (nfl)
                each(d, ar, [&](float e) { return nf / e; });
            else
                each(d, ar, [&](float e) { return e == 0.0f ? e : nf / e; });
            break;
        case OP_H_INTEGRAL:
        case OP_V_INTEGRAL:
            lines(d, ar, op == OP_V_INTEGRAL, [](float* p, uint64_t step, int32_t count) {
                float s = 0.0f;
                // The float sum rounds instead of wrapping, so a derivative taken afterwards need
                // not restore the elements exactly.
                for (int32_t i = 0; i < count; i++, p += step) *p = s = s + *p;
            });
            break;
        case OP_H_DERIVATIVE:
        case OP_V_DERIVATIVE:
            lines(d, ar, op == OP_V_DERIVATIVE, [](float* p, uint64_t step, int32_t count) {
                float prev = 0.0f;
                for (int32_t i = 0; i < count; i++, p += step) {
                    float old = *p;
                    *p = old - prev;
                    prev = old;
                }
            });
            break;
        case OP_ADD:
            each(d, ar, [&](float e) { return e + nf; });
            break;
        case OP_SUB:
            each(d, ar, [&](float e) { return e - nf; });
            break;
        // A float result has no element range to clamp to, so the saturating product is the plain
        // one.
        case OP_MUL:
        case OP_SMUL:
            each(d, ar, [&](float e) { return e * nf; });
            break;
        case OP_MUL_RSHIFT15:
            // With a float number the product is formed before the conversion and the element's
            // fraction counts; with an integer number the element is converted first and the
            // product wraps in 32 bits.
            if (nfl)
                each(d, ar, [&](float e) { return (float)(tur_f2i(e * nf) >> 15); });
            else
                each(d, ar, [&](float e) { return (float)(mul32(tur_f2i(e), ni) >> 15); });
            break;
        case OP_DIV:
            // An integer zero was turned away by tur_data_op_cn, but a float zero arrives here and
            // gives infinity or NaN.
            each(d, ar, [&](float e) { return e / nf; });
            break;
        // The bitwise opcodes and shifts work on the element's integer value, not on its bit
        // pattern, and the result is converted back. Results beyond 2^24 may be rounded.
        case OP_AND:
            each(d, ar, [&](float e) { return (float)(tur_f2i(e) & ni); });
            break;
        case OP_OR:
            each(d, ar, [&](float e) { return (float)(tur_f2i(e) | ni); });
            break;
        case OP_XOR:
            each(d, ar, [&](float e) { return (float)(tur_f2i(e) ^ ni); });
            break;
        case OP_LSHIFT:
            each(d, ar, [&](float e) { return (float)shl32(tur_f2i(e), ni); });
            break;
        case OP_RSHIFT:
            each(d, ar, [&](float e) { return (float)shr32(tur_f2i(e), ni); });
            break;
        case OP_EQUAL:
            each(d, ar, [&](float e) { return e == nf ? 1.0f : 0.0f; });
            break;
        case OP_LESS:
            each(d, ar, [&](float e) { return e < nf ? 1.0f : 0.0f; });
            break;
        case OP_GREATER:
            each(d, ar, [&](float e) { return e > nf ? 1.0f : 0.0f; });
            break;
        case OP_COPY:
            each(d, ar, [&](float) { return nf; });
            break;
    }
}

// op_cc and op_ccn ------------------------------------------------------------------

struct pair_area {
    // Element indices of the first pair. The two containers may differ in width, so each side has
    // its own start and stride while the size is shared.
    uint64_t dst_start, src_start;
    int32_t w, h;
    uint64_t dst_stride, src_stride;
};

// One axis of the clipping, in 64 bits so no sum overflows.
bool clip_axis(int64_t& d, int64_t& s, int64_t& w, int64_t dsize, int64_t ssize) {
    // A destination before the start drops the elements that would fall outside and moves the
    // source along by the same amount: d = -3, s = 0, w = 10 becomes d = 0, s = 3, w = 7.
    if (d < 0) {
        s -= d;
        w += d;
        d = 0;
    }
    // The same for the source. This step only raises d, so the d >= 0 reached above still holds.
    if (s < 0) {
        d -= s;
        w += s;
        s = 0;
    }
    // A start beyond the end makes w zero or negative here, and the final test then reports that
    // nothing is left.
    if (d + w > dsize) w = dsize - d;
    if (s + w > ssize) w = ssize - s;
    return w >= 1;
}

bool cc_area(const tur_container* dc, const tur_container* sc, int32_t dx, int32_t dy, int32_t sx, int32_t sy,
             int32_t xsize, int32_t ysize, pair_area& ar) {
    // Without any size the area is the whole destination and its offsets are dropped. The source
    // offsets still count, and clipping trims the area where the source is smaller.
    if (xsize == 0 && ysize == 0) {
        dx = dy = 0;
        xsize = dc->xsize;
        ysize = dc->ysize;
    }
    int64_t d = dx, s = sx, w = xsize;
    // Without a height the offsets index the container as one long row, so a run may cross row
    // ends and is clipped against the total size. With a height of 1 the strides have no effect
    // and are left 0.
    if (ysize == 0) {
        if (!clip_axis(d, s, w, (int64_t)dc->size, (int64_t)sc->size)) return false;
        ar = {(uint64_t)d, (uint64_t)s, (int32_t)w, 1, 0, 0};
        return true;
    }
    int64_t e = dy, t = sy, h = ysize;
    // Each axis is clipped against both containers, so the two rectangles shrink together and
    // every destination element keeps its partner.
    if (!clip_axis(d, s, w, dc->xsize, sc->xsize) || !clip_axis(e, t, h, dc->ysize, sc->ysize)) return false;
    // Turns column and row into an element index: row 2, column 3 in a container 10 wide is 23.
    ar = {(uint64_t)e * (uint64_t)dc->xsize + (uint64_t)d,
          (uint64_t)t * (uint64_t)sc->xsize + (uint64_t)s,
          (int32_t)w,
          (int32_t)h,
          (uint64_t)dc->xsize,
          (uint64_t)sc->xsize};
    return true;
}

template <typename T, typename Fn>
inline void each2(T* D, const T* S, const pair_area& ar, Fn fn) {
    for (int32_t j = 0; j < ar.h; j++) {
        T* d = D + ar.dst_start + (uint64_t)j * ar.dst_stride;
        const T* s = S + ar.src_start + (uint64_t)j * ar.src_stride;
        // fn gets the old destination value first and the source second. Within one container a
        // write may feed a later read: copying two elements of 1, 2, 3 from index 0 to index 1
        // gives 1, 1, 1.
        for (int32_t i = 0; i < ar.w; i++) d[i] = fn(d[i], s[i]);
    }
}

template <typename T>
int32_t cc_compare(const T* D, const T* S, const pair_area& ar) {
    // The first differing pair in row order decides, as in a dictionary: 5, 1 against 4, 9 gives
    // 1. For floats a pair with a NaN is neither greater nor less and counts as equal.
    for (int32_t j = 0; j < ar.h; j++) {
        const T* d = D + ar.dst_start + (uint64_t)j * ar.dst_stride;
        const T* s = S + ar.src_start + (uint64_t)j * ar.src_stride;
        for (int32_t i = 0; i < ar.w; i++) {
            if (d[i] > s[i]) return 1;
            if (d[i] < s[i]) return -1;
        }
    }
    return 0;
}

template <typename T>
void cc_exchange(T* D, T* S, const pair_area& ar) {
    for (int32_t j = 0; j < ar.h; j++) {
        T* d = D + ar.dst_start + (uint64_t)j * ar.dst_stride;
        T* s = S + ar.src_start + (uint64_t)j * ar.src_stride;
        // The swaps run in order, so overlapping areas rotate: 1, 2, 3 with destination 0, source
        // 1 and width 2 becomes 2, 3, 1.
        for (int32_t i = 0; i < ar.w; i++) {
            T t = d[i];
            d[i] = s[i];
            s[i] = t;
        }
    }
}

void cc_color(int32_t op, uint32_t* D, const uint32_t* S, const pair_area& ar) {
    // The source colour differs from element to element, so the black and white shortcuts of
    // cn_color are tested inside the loop here. They are part of the result and not only faster,
    // because the shift by 8 would lose a step of brightness.
    switch (op) {
        case OP_COLOR_ADD:
            each2(D, S, ar, [](uint32_t d, uint32_t s) {
                return rgb_is(s, 0) ? d : per_channel(d, s, [](int32_t a, int32_t b) {
                    return a + b < 255 ? a + b : 255;
                });
            });
            break;
        case OP_COLOR_SUB:
            each2(D, S, ar, [](uint32_t d, uint32_t s) {
                return rgb_is(s, 0)
                           ? d
                           : per_channel(d, s, [](int32_t a, int32_t b) { return a - b > 0 ? a - b : 0; });
            });
            break;
        case OP_COLOR_MUL:
            each2(D, S, ar, [](uint32_t d, uint32_t s) {
                return rgb_is(s, 0) ? 0u
                       : rgb_is(s, 0xFFFFFF)
                           ? d
                           : per_channel(d, s, [](int32_t a, int32_t b) { return (a * b) >> 8; });
            });
            break;
        case OP_COLOR_DIV:
            // The shortcuts are swapped compared with the multiplication, since the source acts
            // through its inverse: black keeps the destination and white clears it.
            each2(D, S, ar, [](uint32_t d, uint32_t s) {
                return rgb_is(s, 0) ? d
                       : rgb_is(s, 0xFFFFFF)
                           ? 0u
                           : per_channel(d, s, [](int32_t a, int32_t b) { return (a * (255 - b)) >> 8; });
            });
            break;
    }
}

template <typename T>
void cc_int(int32_t op, T* D, const T* S, const pair_area& ar) {
    // Shift counts pass through the unsigned twin of the element type: INT8 -1 becomes 255, which
    // the mask in shl32 or shr32 reduces to 31.
    typedef typename std::make_unsigned<T>::type U;
    switch (op) {
        case OP_ADD:
            each2(D, S, ar, [](T d, T s) { return (T)add32(d, s); });
            break;
        case OP_SUB:
            each2(D, S, ar, [](T d, T s) { return (T)sub32(d, s); });
            break;
        case OP_MUL:
            each2(D, S, ar, [](T d, T s) { return (T)mul32(d, s); });
            break;
        case OP_SADD:
            // tur_data_op_cc lets only INT8 and INT16 through, so the 32-bit sum can't wrap before
            // it is clamped: INT16 30000 + 10000 gives 32767.
            each2(D, S, ar, [](T d, T s) { return (T)clampi(add32(d, s), tmin<T>(), tmax<T>()); });
            break;
        case OP_SSUB:
            each2(D, S, ar, [](T d, T s) { return (T)clampi(sub32(d, s), tmin<T>(), tmax<T>()); });
            break;
        case OP_SMUL:
            // The largest INT16 product, -32768 * -32768, is 2^30 and fits 32 bits, so the clamp
            // sees the true value.
            each2(D, S, ar, [](T d, T s) { return (T)clampi(mul32(d, s), tmin<T>(), tmax<T>()); });
            break;
        case OP_MUL_RSHIFT15:
            each2(D, S, ar, [](T d, T s) { return (T)(mul32(d, s) >> 15); });
            break;
        case OP_DIV:
            // A zero source element gives 0 instead of trapping, and div32 covers a source of -1.
            each2(D, S, ar, [](T d, T s) { return s == 0 ? (T)0 : (T)div32(d, s); });
            break;
        case OP_AND:
            each2(D, S, ar, [](T d, T s) { return (T)(d & s); });
            break;
        case OP_OR:
            each2(D, S, ar, [](T d, T s) { return (T)(d | s); });
            break;
        case OP_XOR:
            each2(D, S, ar, [](T d, T s) { return (T)(d ^ s); });
            break;
        case OP_LSHIFT:
            each2(D, S, ar, [](T d, T s) { return (T)shl32(d, (int32_t)(U)s); });
            break;
        case OP_RSHIFT:
            each2(D, S, ar, [](T d, T s) { return (T)shr32(d, (int32_t)(U)s); });
            break;
        case OP_EQUAL:
            each2(D, S, ar, [](T d, T s) { return (T)(d == s); });
            break;
        case OP_LESS:
            each2(D, S, ar, [](T d, T s) { return (T)(d < s); });
            break;
        case OP_GREATER:
            each2(D, S, ar, [](T d, T s) { return (T)(d > s); });
            break;
        case OP_COPY:
            // Also serves FLOAT32 containers, which the caller passes in as 32-bit integers.
            each2(D, S, ar, [](T, T s) { return s; });
            break;
        case OP_COPY_LESS:
            // Copies where the destination is less than the source, so the larger value remains: 3
            // and 5 give 5. OP_COPY_GREATER leaves the smaller one.
            each2(D, S, ar, [](T d, T s) { return d < s ? s : d; });
            break;
        case OP_COPY_GREATER:
            each2(D, S, ar, [](T d, T s) { return d > s ? s : d; });
            break;
        case OP_BMUL:
            // The source acts as a mask: zero clears the destination and any other value keeps it
            // unscaled.
            each2(D, S, ar, [](T d, T s) { return s == 0 ? (T)0 : d; });
            break;
    }
}

void cc_float(int32_t op, float* D, const float* S, const pair_area& ar) {
    // Copy and exchange have no case here, because tur_data_op_cc moves floats as bit patterns; it
    // also refuses the saturating opcodes for FLOAT32.
    switch (op) {
        case OP_ADD:
            each2(D, S, ar, [](float d, float s) { return d + s; });
            break;
        case OP_SUB:
            each2(D, S, ar, [](float d, float s) { return d - s; });
            break;
        case OP_MUL:
            each2(D, S, ar, [](float d, float s) { return d * s; });
            break;
        case OP_MUL_RSHIFT15:
            // Both operands are converted to integers before the multiplication, so the product
            // wraps in 32 bits like the integer kernel.
            each2(D, S, ar, [](float d, float s) { return (float)(mul32(tur_f2i(s), tur_f2i(d)) >> 15); });
            break;
        case OP_DIV:
            // There is no zero test as in cc_int: a zero source gives infinity or NaN.
            each2(D, S, ar, [](float d, float s) { return d / s; });
            break;
        case OP_AND:
            each2(D, S, ar, [](float d, float s) { return (float)(tur_f2i(d) & tur_f2i(s)); });
            break;
        case OP_OR:
            each2(D, S, ar, [](float d, float s) { return (float)(tur_f2i(d) | tur_f2i(s)); });
            break;
        case OP_XOR:
            each2(D, S, ar, [](float d, float s) { return (float)(tur_f2i(d) ^ tur_f2i(s)); });
            break;
        case OP_LSHIFT:
            each2(D, S, ar, [](float d, float s) { return (float)shl32(tur_f2i(d), tur_f2i(s)); });
            break;
        case OP_RSHIFT:
            each2(D, S, ar, [](float d, float s) { return (float)shr32(tur_f2i(d), tur_f2i(s)); });
            break;
        case OP_EQUAL:
            each2(D, S, ar, [](float d, float s) { return d == s ? 1.0f : 0.0f; });
            break;
        case OP_LESS:
            each2(D, S, ar, [](float d, float s) { return d < s ? 1.0f : 0.0f; });
            break;
        case OP_GREATER:
            each2(D, S, ar, [](float d, float s) { return d > s ? 1.0f : 0.0f; });
            break;
        case OP_COPY_LESS:
            each2(D, S, ar, [](float d, float s) { return d < s ? s : d; });
            break;
        case OP_COPY_GREATER:
            each2(D, S, ar, [](float d, float s) { return d > s ? s : d; });
            break;
        case OP_BMUL:
            // -0.0 compares equal to zero and clears the destination too.
            each2(D, S, ar, [](float d, float s) { return s == 0.0f ? 0.0f : d; });
            break;
    }
}

// The checks both kernels share; the served opcodes are first..last.
bool cc_prepare(const char* name, int32_t op, int32_t first, int32_t last, int32_t dst, int32_t src,
                int32_t dx, int32_t dy, int32_t sx, int32_t sy, int32_t xsize, int32_t ysize, tur_vm* vm,
                tur_container*& dc, tur_container*& sc, pair_area& ar) {
    // The three output references may be used only after a true return; on some failures ar is
    // left unset.
    dc = tur_vm_get_container(dst, vm);
    sc = tur_vm_get_container(src, vm);
    if (!dc || !sc) return false;
    // Both data pointers are later cast to the destination's element type, so containers of
    // different types can't be combined.
    if (dc->type != sc->type) {
        tur_vm_logf(vm, "%s: dest.type(%s) != src.type(%s); source type must be equal to destination type\n",
                    name, tur_type_name(dc->type), tur_type_name(sc->type));
        return false;
    }
    // An area clipped to nothing fails without a log line. This comes before the opcode test, so
    // an unknown opcode is reported only for a non-empty area.
    if (!dc->data || !sc->data || !cc_area(dc, sc, dx, dy, sx, sy, xsize, ysize, ar)) return false;
    if (op < first || op > last) {
        tur_vm_logf(vm, "%s: unknown opcode %d\n", name, (int)op);
        return false;
    }
    // The kernels have no 64-bit versions, so these types are refused, also without a message.
    return dc->type != TUR_INT64 && dc->type != TUR_FLOAT64;
}

// Handlers ---------------------------------------------------------------------------

int bi_op_cn(TUR_BI_PARAMS) {
    BI_ARGS();
    // The opcode and the container number are the least that is needed.
    if (n < 2) {
        bi_set_int(res, 0);
        return 0;
    }
    // With the number left out, integer 0 stands in: OP_ABS then gives plain absolute values and
    // OP_MAXABS adds nothing.
    tur_vm_cell number;
    number.i = 0;
    number.type = TUR_CELL_INT;
    if (n >= 3) number = a[2];
    int32_t x = 0, y = 0, xs = 0, ys = 0;
    // Five arguments describe a run by start and length, seven a rectangle. Any other count leaves
    // the sizes 0, which selects the whole container.
    if (n == 5) {
        x = bi_int(a[3]);
        xs = bi_int(a[4]);
        // An explicit size below 1 must stop here, because tur_data_op_cn would read a size of 0
        // as a request for the whole container.
        if (xs < 1) return 0;
    } else if (n == 7) {
        x = bi_int(a[3]);
        y = bi_int(a[4]);
        xs = bi_int(a[5]);
        ys = bi_int(a[6]);
        if (xs < 1 || ys < 1) return 0;
    }
    // Starts as integer 0, since most opcodes leave it alone. The reducing opcodes overwrite it,
    // with a float for FLOAT32, which is why the type is copied along with the bits.
    tur_vm_cell result;
    result.i = 0;
    result.type = TUR_CELL_INT;
    tur_data_op_cn(bi_int(a[0]), bi_int(a[1]), number, x, y, xs, ys, &result, vm);
    res.u = result.u;
    res.type = result.type;
    return 0;
}

int bi_op_cc(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 3) return 0;
    int32_t dx = 0, dy = 0, sx = 0, sy = 0, xs = 0, ys = 0;
    // Six arguments describe a run with one offset per side, nine a rectangle. As in bi_op_cn,
    // sizes below 1 stop here so that 0 keeps its meaning of "whole container".
    if (n == 6) {
        dx = bi_int(a[3]);
        sx = bi_int(a[4]);
        xs = bi_int(a[5]);
        if (xs < 1) return 0;
    } else if (n == 9) {
        dx = bi_int(a[3]);
        dy = bi_int(a[4]);
        sx = bi_int(a[5]);
        sy = bi_int(a[6]);
        xs = bi_int(a[7]);
        ys = bi_int(a[8]);
        if (xs < 1 || ys < 1) return 0;
    }
    // The script gets 0 for work done and -1 for a refusal; OP_COMPARE returns its order of -1, 0
    // or 1 instead.
    bi_set_int(res, tur_data_op_cc(bi_int(a[0]), bi_int(a[1]), bi_int(a[2]), dx, dy, sx, sy, xs, ys, vm));
    return 0;
}

int bi_op_ccn(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 4) return 0;
    // The number is required here and sits before the optional area, so the area arguments start
    // one place later than in bi_op_cc.
    tur_vm_cell number = a[3];
    int32_t dx = 0, dy = 0, sx = 0, sy = 0, xs = 0, ys = 0;
    if (n == 7) {
        dx = bi_int(a[4]);
        sx = bi_int(a[5]);
        xs = bi_int(a[6]);
        if (xs < 1) return 0;
    } else if (n == 10) {
        dx = bi_int(a[4]);
        dy = bi_int(a[5]);
        sx = bi_int(a[6]);
        sy = bi_int(a[7]);
        xs = bi_int(a[8]);
        ys = bi_int(a[9]);
        if (xs < 1 || ys < 1) return 0;
    }
    bi_set_int(res,
               tur_data_op_ccn(bi_int(a[0]), bi_int(a[1]), bi_int(a[2]), number, dx, dy, sx, sy, xs, ys, vm));
    return 0;
}

}  // namespace

// Works in place on one container. The result cell is written only on failure, as -1, and by
// OP_MIN, OP_MAX, OP_MAXABS and OP_SUM, so the caller has to initialise it.
void tur_data_op_cn(int32_t op, int32_t number, tur_vm_cell N, int32_t x, int32_t y, int32_t xsize,
                    int32_t ysize, tur_vm_cell* result, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data) {
        bi_set_int(*result, -1);
        return;
    }
    area ar;
    // A zero width selects the whole container, whatever x, y and ysize say.
    if (xsize == 0) {
        ar = {0, c->xsize, c->ysize, (uint64_t)c->xsize, false};
    } else if (ysize == 0) {
        // A negative start shortens the run instead of moving it: x = -2 with xsize = 5 covers the
        // elements 0 to 2. The 64-bit sums can't overflow for any 32-bit arguments.
        int64_t cx = x > 0 ? x : 0;
        int64_t w = (int64_t)xsize + (x < 0 ? x : 0);
        if (cx + w > (int64_t)c->size) w = (int64_t)c->size - cx;
        ar = {(uint64_t)cx, (int32_t)(w < 1 ? 0 : w), 1, 0, true};
    } else {
        int64_t cx = x > 0 ? x : 0, cy = y > 0 ? y : 0;
        int64_t w = (int64_t)xsize + (x < 0 ? x : 0), h = (int64_t)ysize + (y < 0 ? y : 0);
        if (cx + w > c->xsize) w = c->xsize - cx;
        if (cy + h > c->ysize) h = c->ysize - cy;
        // One empty side makes the area empty, so both become 0 before they are narrowed.
        if (w < 1 || h < 1) w = h = 0;
        ar = {(uint64_t)cy * (uint64_t)c->xsize + (uint64_t)(w < 1 ? 0 : cx), (int32_t)w, (int32_t)h,
              (uint64_t)c->xsize, false};
    }
    // The kernels rely on at least one element, because the searches read the first one as their
    // seed.
    if (ar.w < 1 || ar.h < 1) {
        bi_set_int(*result, -1);
        return;
    }
    if (op < 0 || op > OP_COPY_GREATER) {
        tur_vm_logf(vm, "op_cn: unknown opcode %d\n", (int)op);
        bi_set_int(*result, -1);
        return;
    }
    int32_t t = c->type;
    bool served = t == TUR_INT8 || t == TUR_INT16 || t == TUR_INT32 || t == TUR_FLOAT32;
    // Clamping a 32-bit sum after it has been formed only makes sense for narrower elements.
    // OP_SMUL is not refused here, as cn_int and cn_float have their own handling for the wider
    // types.
    if ((op == OP_SADD || op == OP_SSUB) && t != TUR_INT8 && t != TUR_INT16) served = false;
    // Colours need a 32-bit element; FLOAT32 qualifies because only its bits are used.
    if (is_color_op(op) && t != TUR_INT32 && t != TUR_FLOAT32) served = false;
    if (!served) {
        bi_set_int(*result, -1);
        return;
    }
    // Every V_ opcode on a run is a column of one element: nothing to do.
    if (ar.run && (op == OP_V_INTEGRAL || op == OP_V_DERIVATIVE || op == OP_V_FLIP)) return;
    // The integer kernel divides without testing, so an integer zero ends the call here with the
    // container and the result unchanged. A float zero goes on to the float division.
    if (op == OP_DIV && N.type != TUR_CELL_FLOAT && N.i == 0) return;
    // Declared outside the if so that, once emplaced, it lasts until the function returns and
    // covers the kernel call. Small areas leave it empty.
    tur_bi_long_work working;
    if ((uint64_t)ar.w * (uint64_t)ar.h >= TUR_BI_LONG_WORK) working.emplace(vm, c);
    // Colour opcodes go before the type switch because they treat the data as raw 32-bit words,
    // also in a FLOAT32 container.
    if (is_color_op(op)) {
        cn_color(op, (uint32_t*)c->data, ar, number_color(N));
        return;
    }
    if (op == OP_H_FLIP || op == OP_V_FLIP) {
        bool v = op == OP_V_FLIP;
        switch (g_tur_type_size[t]) {
            case 1:
                flip((uint8_t*)c->data, ar, v);
                break;
            case 2:
                flip((uint16_t*)c->data, ar, v);
                break;
            // Only INT32 and FLOAT32 get here, since the types with 8-byte elements were refused
            // above.
            default:
                flip((uint32_t*)c->data, ar, v);
                break;
        }
        return;
    }
    switch (t) {
        case TUR_INT8:
            cn_int(op, (int8_t*)c->data, ar, N, result);
            break;
        case TUR_INT16:
            cn_int(op, (int16_t*)c->data, ar, N, result);
            break;
        case TUR_INT32:
            cn_int(op, (int32_t*)c->data, ar, N, result);
            break;
        case TUR_FLOAT32:
            cn_float(op, (float*)c->data, ar, N, result);
            break;
    }
}

// The checks come first and leave both containers untouched on -1. After that copy, exchange and
// compare take their own paths, and the remaining opcodes go to the kernel for the element type.
int32_t tur_data_op_cc(int32_t op, int32_t dst, int32_t src, int32_t dx, int32_t dy, int32_t sx, int32_t sy,
                       int32_t xsize, int32_t ysize, tur_vm* vm) {
    tur_container *dc, *sc;
    pair_area ar;
    if (!cc_prepare("op_cc", op, OP_ADD, OP_COMPARE, dst, src, dx, dy, sx, sy, xsize, ysize, vm, dc, sc, ar))
        return -1;
    int32_t t = dc->type;
    // OP_SMUL is limited to the narrow types here, unlike in tur_data_op_cn, because cc_int clamps
    // without a special case for INT32.
    if ((op == OP_SADD || op == OP_SSUB || op == OP_SMUL) && t != TUR_INT8 && t != TUR_INT16) return -1;
    bool color = op == OP_COLOR_ADD || op == OP_COLOR_SUB || op == OP_COLOR_MUL || op == OP_COLOR_DIV;
    if (color && t != TUR_INT32 && t != TUR_FLOAT32) return -1;
    tur_bi_long_work working;
    // The product is formed in 64 bits, as width times height could overflow 32; both containers
    // are handed over because both take part.
    if ((uint64_t)ar.w * (uint64_t)ar.h >= TUR_BI_LONG_WORK) working.emplace(vm, dc, sc);
    if (color) {
        cc_color(op, (uint32_t*)dc->data, (const uint32_t*)sc->data, ar);
        return 0;
    }
    int esize = g_tur_type_size[t];
    // Moving floats as integers keeps each bit pattern, NaN included. An exchange writes to the
    // source container as well, so its data is passed without const.
    if (op == OP_EXCHANGE || op == OP_COPY) {
        // Bit patterns, so FLOAT32 moves through the same-sized integers.
        switch (esize) {
            case 1:
                if (op == OP_COPY)
                    cc_int(op, (int8_t*)dc->data, (const int8_t*)sc->data, ar);
                else
                    cc_exchange((int8_t*)dc->data, (int8_t*)sc->data, ar);
                break;
            case 2:
                if (op == OP_COPY)
                    cc_int(op, (int16_t*)dc->data, (const int16_t*)sc->data, ar);
                else
                    cc_exchange((int16_t*)dc->data, (int16_t*)sc->data, ar);
                break;
            default:
                if (op == OP_COPY)
                    cc_int(op, (int32_t*)dc->data, (const int32_t*)sc->data, ar);
                else
                    cc_exchange((int32_t*)dc->data, (int32_t*)sc->data, ar);
                break;
        }
        return 0;
    }
    if (op == OP_COMPARE) {
        switch (t) {
            case TUR_INT8:
                return cc_compare((const int8_t*)dc->data, (const int8_t*)sc->data, ar);
            case TUR_INT16:
                return cc_compare((const int16_t*)dc->data, (const int16_t*)sc->data, ar);
            case TUR_INT32:
                return cc_compare((const int32_t*)dc->data, (const int32_t*)sc->data, ar);
            // FLOAT32 is the only type left here, and it needs real float comparisons because its
            // bit patterns don't order like integers when negative.
            default:
                return cc_compare((const float*)dc->data, (const float*)sc->data, ar);
        }
    }
    switch (t) {
        case TUR_INT8:
            cc_int(op, (int8_t*)dc->data, (const int8_t*)sc->data, ar);
            break;
        case TUR_INT16:
            cc_int(op, (int16_t*)dc->data, (const int16_t*)sc->data, ar);
            break;
        case TUR_INT32:
            cc_int(op, (int32_t*)dc->data, (const int32_t*)sc->data, ar);
            break;
        case TUR_FLOAT32:
            cc_float(op, (float*)dc->data, (const float*)sc->data, ar);
            break;
    }
    return 0;
}

namespace {

template <typename T>
void ccn_int(int32_t op, T* D, const T* S, const pair_area& ar, const tur_vm_cell& N) {
    const int32_t ni = bi_int(N);
    if (op == OP_MUL_RSHIFT) {
        // The product wraps to 32 bits before the shift: INT16 1000 * 300 >> 8 is 300000 >> 8 =
        // 1171.
        each2(D, S, ar, [&](T d, T s) { return (T)shr32(mul32(d, s), ni); });
    } else if (N.type == TUR_CELL_FLOAT) {
        // A float divisor such as 0.5 stays a float here; its integer form could be 0 and must not
        // reach div32. The product itself is still a wrapping 32-bit integer.
        const float nf = N.f;
        each2(D, S, ar, [&](T d, T s) { return (T)tur_f2i((float)mul32(d, s) / nf); });
    } else {
        // The caller has already ruled out zero. The intermediate product keeps 32 bits, so INT16
        // 1000 * 300 / 400 gives 750 although 300000 doesn't fit the element.
        each2(D, S, ar, [&](T d, T s) { return (T)div32(mul32(d, s), ni); });
    }
}

}  // namespace

// Combines destination and source with a number as multiply-then-divide or multiply-then-shift and
// stores into the destination. Returns -1 if the checks fail, otherwise 0.
int32_t tur_data_op_ccn(int32_t op, int32_t dst, int32_t src, tur_vm_cell N, int32_t dx, int32_t dy,
                        int32_t sx, int32_t sy, int32_t xsize, int32_t ysize, tur_vm* vm) {
    tur_container *dc, *sc;
    pair_area ar;
    if (!cc_prepare("op_ccn", op, OP_MUL_DIV, OP_MUL_RSHIFT, dst, src, dx, dy, sx, sy, xsize, ysize, vm, dc,
                    sc, ar))
        return -1;
    // Division by zero leaves the destination as it is and still counts as done. The test follows
    // cc_prepare, so bad containers or areas are reported as -1 even with a zero number.
    if (op == OP_MUL_DIV && is_zero(N)) return 0;
    tur_bi_long_work working;
    if ((uint64_t)ar.w * (uint64_t)ar.h >= TUR_BI_LONG_WORK) working.emplace(vm, dc, sc);
    switch (dc->type) {
        case TUR_INT8:
            ccn_int(op, (int8_t*)dc->data, (const int8_t*)sc->data, ar, N);
            break;
        case TUR_INT16:
            ccn_int(op, (int16_t*)dc->data, (const int16_t*)sc->data, ar, N);
            break;
        case TUR_INT32:
            ccn_int(op, (int32_t*)dc->data, (const int32_t*)sc->data, ar, N);
            break;
        case TUR_FLOAT32: {
            const float nf = bi_float(N);
            const int32_t ni = bi_int(N);
            // Here the product is a float and doesn't wrap. The shift variant converts the
            // finished product to an integer, shifts it and converts it back.
            if (op == OP_MUL_DIV)
                each2((float*)dc->data, (const float*)sc->data, ar,
                      [&](float d, float s) { return (d * s) / nf; });
            else
                each2((float*)dc->data, (const float*)sc->data, ar,
                      [&](float d, float s) { return (float)shr32(tur_f2i(d * s), ni); });
            break;
        }
    }
    return 0;
}

// The handlers are local to this source, so the table is how the interpreter reaches them. The
// slot numbers are fixed positions, and the table must have at least 310 entries.
void tur_bi_register_data_ops(tur_builtin_fn* t) {
    t[307] = bi_op_cn;
    t[308] = bi_op_cc;
    t[309] = bi_op_ccn;
}
