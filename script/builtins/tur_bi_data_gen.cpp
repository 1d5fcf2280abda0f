// Signal built-ins over containers: noise and sine generators, the
// wavetable oscillator bank, the sampler with loops and interpolation, the
// two-point volume envelope and the four-corner gradient.
#include <cmath>
#include <cstring>

#include "base/smem.h"
#include "base/srand.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_data.h"
#include "synth/modules/psynth_tables.h"

namespace {

// Signed overflow is undefined in C++, so this and the next three helpers go through uint32_t,
// where the result wraps modulo 2^32. Script values can be any integer, and the fixed-point ramps
// below rely on this.
inline int32_t add32(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a + (uint32_t)b);
}
inline int32_t sub32(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a - (uint32_t)b);
}
inline int32_t mul32(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a * (uint32_t)b);
}
inline int32_t neg32(int32_t a) {
    return (int32_t)(0u - (uint32_t)a);
}
// INT32_MIN / -1 does not fit in 32 bits and can trap, so a divisor of -1 becomes a wrapping
// negation. The divisor must not be 0: callers pass a constant or a length already known to be at
// least 1.
inline int32_t div32(int32_t a, int32_t b) {
    return b == -1 ? neg32(a) : a / b;
}
inline int32_t clampi(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}
// Keeps the low 32 bits of a 64-bit value, so positions computed wide return to int32_t with the
// same wraparound as add32.
inline int32_t wrap(int64_t v) {
    return (int32_t)(uint32_t)(uint64_t)v;
}

// Stores a 32-bit integer into an integer element (its low bits).
inline void store_int(void* data, int32_t type, uint64_t i, int32_t v) {
    // There is no default case: an element type other than these three leaves the container
    // unchanged.
    switch (type) {
        case TUR_INT8:
            ((int8_t*)data)[i] = (int8_t)v;
            break;
        case TUR_INT16:
            ((int16_t*)data)[i] = (int16_t)v;
            break;
        case TUR_INT32:
            ((int32_t*)data)[i] = v;
            break;
    }
}

// Angle in 2^24 units per period, from radians (saturating, NaN 0).
int32_t fixed_angle(float radians) {
    // A half period, pi, maps to 256 * 32768 = 8388608. For example pi/2 gives 4194304, which the
    // sine loop divides by 32768 to reach table step 128, the quarter wave.
    double v = (double)radians / 3.141592653589793 * 256.0 * 32768.0;
    if (std::isnan(v)) return 0;
    // Casting a double outside the int32_t range is undefined, so both limits and NaN are settled
    // before the cast.
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (int32_t)v;
}

}  // namespace

// Fills a region with the signal chosen by op: '.' is noise, '-' a table sine and ',' a sinf sine.
// Returns 0 on success and -1 for a missing container, an empty region, an unknown op or a 64-bit
// element type. An xsize of 0 selects the whole container and an ysize of 0 a flat run of
// elements.
int32_t tur_data_generator(int32_t op, int32_t number, const tur_generator_params* p, int32_t x, int32_t y,
                           int32_t xsize, int32_t ysize, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data) return -1;
    uint64_t start;
    int64_t w, h;
    if (xsize == 0) {
        start = 0;
        w = c->xsize;
        h = c->ysize;
    } else if (ysize == 0) {
        // Flat mode treats x as an element index, so the run may cross row ends up to the
        // container size. A negative x shortens the run: x = -3 with xsize = 10 writes elements 0
        // to 6. The signal still starts at its initial phase on the first element written.
        int64_t cx = x > 0 ? x : 0;
        int64_t end = (int64_t)x + xsize;
        if (end > (int64_t)c->size) end = (int64_t)c->size;
        w = end - cx;
        h = 1;
        start = (uint64_t)cx;
        if (w < 1) return -1;
    } else {
        // The rectangle is clipped on all four sides in 64 bits, since x + xsize may exceed
        // int32_t. start is the flat index of the first visible cell, and later rows are reached
        // by adding the container width.
        int64_t cx = x > 0 ? x : 0, cy = y > 0 ? y : 0;
        int64_t ex = (int64_t)x + xsize, ey = (int64_t)y + ysize;
        if (ex > c->xsize) ex = c->xsize;
        if (ey > c->ysize) ey = c->ysize;
        w = ex - cx;
        h = ey - cy;
        if (w < 1 || h < 1) return -1;
        start = (uint64_t)cy * (uint64_t)c->xsize + (uint64_t)cx;
    }
    if (op != '.' && op != '-' && op != ',') {
        tur_vm_logf(vm, "generator: unknown opcode %d\n", (int)op);
        return -1;
    }
    int32_t t = c->type;
    if (t == TUR_INT64 || t == TUR_FLOAT64) return -1;
    // Declared outside the condition so that a hold opened for a large region lasts until the
    // function returns.
    tur_bi_long_work working;
    if ((uint64_t)w * (uint64_t)h >= TUR_BI_LONG_WORK) working.emplace(vm, c);
    const bool fl = t == TUR_FLOAT32;
    float* fd = (float*)c->data;
    const uint64_t stride = (uint64_t)c->xsize;
    const float amp = p->amplitude;
    const int32_t A = tur_f2i(amp);

    if (op == '.') {
        for (int64_t j = 0; j < h; j++) {
            uint64_t row = start + (uint64_t)j * stride;
            for (int64_t i = 0; i < w; i++) {
                // Twelve random bits minus 2048 give -2048 to 2047. Dividing by 2048 scales that
                // to the amplitude: with A = 1000, v = -2048 stores -1000 and v = 1024 stores 500.
                int32_t v = (srand_next() & 4095) - 2048;
                if (fl)
                    fd[row + i] = amp * (float)v * 0.00048828125f;
                else
                    store_int(c->data, t, row + i, mul32(A, v) / 2048);
            }
        }
        return 0;
    }
    if (op == '-') {
        // The angle advances by dx per element, and each row restarts from row_angle, which
        // advances by dy. A nonzero delta_y therefore slants the wave across the rows.
        int32_t row_angle = fixed_angle(p->phase);
        const int32_t dx = fixed_angle(p->delta_x), dy = fixed_angle(p->delta_y);
        for (int64_t j = 0; j < h; j++) {
            uint64_t row = start + (uint64_t)j * stride;
            int32_t u = row_angle;
            for (int64_t i = 0; i < w; i++) {
                // A period of 2^24 units becomes 512 steps. The table holds only the half wave, so
                // the low eight bits pick the entry and bit 256 flips the sign: k = 300 reads
                // entry 44 and negates it.
                int32_t k = u / 32768;
                int32_t e = psynth_hsin_table[k & 255];
                if (k & 256) e = -e;
                if (fl)
                    fd[row + i] = amp * (float)e * 0.00390625f;
                else
                    store_int(c->data, t, row + i, mul32(e, A) / 256);
                // Wrapping at 2^32 does no harm to the phase, because 2^32 units are exactly 256
                // periods.
                u = add32(u, dx);
            }
            row_angle = add32(row_angle, dy);
        }
        return 0;
    }
    // This variant keeps the phase in float radians and calls sinf for each element. The phase is
    // accumulated by repeated addition, not recomputed from the index, so rounding builds up over
    // long runs.
    float row_phase = p->phase;
    for (int64_t j = 0; j < h; j++) {
        uint64_t row = start + (uint64_t)j * stride;
        float a = row_phase;
        for (int64_t i = 0; i < w; i++) {
            float s = amp * sinf(a);
            if (fl)
                fd[row + i] = s;
            else
                store_int(c->data, t, row + i, tur_f2i(s));
            a = a + p->delta_x;
        }
        row_phase = row_phase + p->delta_y;
    }
    return 0;
}

// Mixes a bank of oscillators into dst, overwriting what was there. Each oscillator owns one slot
// in the four INT32 containers: amplitude, position and their per-sample deltas. Amplitudes and
// positions are advanced in place, so the next call continues where this one stopped. Returns -1
// on bad containers, types or ranges.
int32_t tur_data_wavetable_generator(int32_t dst, int32_t offset, int32_t length, int32_t table, int32_t amps,
                                     int32_t amp_deltas, int32_t positions, int32_t pos_deltas, int32_t first,
                                     int32_t step, int32_t count, tur_vm* vm) {
    tur_container* d = tur_vm_get_container(dst, vm);
    tur_container* tb = tur_vm_get_container(table, vm);
    tur_container* am = tur_vm_get_container(amps, vm);
    tur_container* ad = tur_vm_get_container(amp_deltas, vm);
    tur_container* ps = tur_vm_get_container(positions, vm);
    tur_container* pd = tur_vm_get_container(pos_deltas, vm);
    if (!d || !tb || !am || !ad || !ps || !pd) return -1;
    // The sum is taken in 64 bits after offset and length are known to be non-negative and
    // positive, so it cannot wrap past the size test.
    if (length < 1 || offset < 0 || (uint64_t)offset + (uint64_t)length > d->size) return -1;
    const char* prefix = "wavetable_generator: ";
    if (am->type != TUR_INT32) {
        tur_vm_logf(vm, "%samplitude container must be of type INT32\n", prefix);
        return -1;
    }
    if (ad->type != TUR_INT32) {
        tur_vm_logf(vm, "%samplitude delta container must be of type INT32\n", prefix);
        return -1;
    }
    if (ps->type != TUR_INT32) {
        tur_vm_logf(vm, "%sposition container must be of type INT32\n", prefix);
        return -1;
    }
    if (pd->type != TUR_INT32) {
        tur_vm_logf(vm, "%sposition delta container must be of type INT32\n", prefix);
        return -1;
    }
    // Cuts an oversized count, such as the INT32_MAX default, to what the amplitude container can
    // hold. The 32-bit product may wrap and miss this test, for instance INT32_MAX * 2 gives -2;
    // the limit by states below still applies then.
    if (add32(first, mul32(count, step)) > (int64_t)am->size)
        count = step > 0 ? wrap(((int64_t)am->size - first) / step) : 0;
    // No oscillator may index past any of the four state containers.
    if (first < 0 || count < 0 || step < 1) count = 0;
    uint64_t states = am->size;
    if (ad->size < states) states = ad->size;
    if (ps->size < states) states = ps->size;
    if (pd->size < states) states = pd->size;
    if (count > 0) {
        // fit counts the indices first, first + step, ... that stay below the smallest container
        // size. With states = 10, first = 1 and step = 3 it is (10 - 1 - 1) / 3 + 1 = 3, namely
        // slots 1, 4 and 7.
        int64_t fit = (uint64_t)first < states ? ((int64_t)states - 1 - first) / step + 1 : 0;
        if (count > fit) count = (int32_t)fit;
    }
    int32_t dt = d->type;
    // Integer destinations read an INT16 table and FLOAT32 destinations a FLOAT32 table. The
    // minimum of 32768 entries matters because the mixing loops mask indices with 32767 and do no
    // other bounds check.
    if (dt == TUR_INT16 || dt == TUR_INT32) {
        if (tb->type != TUR_INT16) {
            tur_vm_logf(vm, "%swavetable container of type %s is not supported for %s destination\n", prefix,
                        tur_type_name(tb->type), tur_type_name(dt));
            return -1;
        }
        if (tb->size < 32768) {
            tur_vm_logf(vm, "%srequired size of wavetable container (type %s) is 32768\n", prefix, "INT16");
            return -1;
        }
    } else if (dt == TUR_FLOAT32) {
        if (tb->type != TUR_FLOAT32) {
            tur_vm_logf(vm, "%swavetable container of type %s is not supported for FLOAT32 destination\n",
                        prefix, tur_type_name(tb->type));
            return -1;
        }
        if (tb->size < 32768) {
            tur_vm_logf(vm, "%srequired size of wavetable container (type %s) is 32768\n", prefix, "FLOAT32");
            return -1;
        }
    } else {
        return -1;
    }
    int32_t* A = (int32_t*)am->data;
    const int32_t* AD = (const int32_t*)ad->data;
    int32_t* P = (int32_t*)ps->data;
    const int32_t* PD = (const int32_t*)pd->data;
    // With no oscillator to play, the range is filled with silence and the call still succeeds.
    if ((int64_t)step * count < 1) {
        memset((uint8_t*)d->data + (size_t)offset * (size_t)g_tur_type_size[dt], 0,
               (size_t)length * (size_t)g_tur_type_size[dt]);
        return 0;
    }
    const int64_t end = (int64_t)first + (int64_t)count * step;
    // Long work goes inside a hold, which keeps four containers: the two
    // delta containers, which are only read, are copied for it.
    tur_bi_long_work working, working4;
    int32_t* deltas = nullptr;
    int64_t dbase = 0;
    if ((uint64_t)length * (uint64_t)count >= TUR_BI_LONG_WORK) {
        const size_t span = (size_t)(end - first);
        deltas = (int32_t*)smem_alloc(span * 2 * sizeof(int32_t));
        if (!deltas) return -1;
        memcpy(deltas, AD + first, span * sizeof(int32_t));
        memcpy(deltas + span, PD + first, span * sizeof(int32_t));
        AD = deltas;
        PD = deltas + span;
        // The copies begin at slot first, so the loops subtract dbase from the slot number: with
        // first = 8, slot 8 reads copy entry 0. Without copies dbase stays 0 and the containers
        // are indexed directly.
        dbase = first;
        working.emplace(vm, d, tb, am);
        working4.emplace(vm, ps);
    }
    // Frees the delta copies on whichever return is taken. As the last of these locals to be
    // declared, it is destroyed before the holds.
    struct freed {
        int32_t* p;
        ~freed() { smem_free(p); }
    } deltas_freed{deltas};
    if (dt == TUR_FLOAT32) {
        const float* T = (const float*)tb->data;
        float* out = (float*)d->data + offset;
        for (int32_t i = 0; i < length; i++) {
            float sum = 0.0f;
            for (int64_t j = first; j < end; j += step) {
                // Amplitude and position are read before the deltas are added, so the first output
                // sample uses the stored state exactly.
                int32_t a = A[j];
                uint32_t p = (uint32_t)P[j];
                A[j] = add32(a, AD[j - dbase]);
                P[j] = add32((int32_t)p, PD[j - dbase]);
                // Positions are 16.16 fixed point: 0x00018000 is halfway between entries 1 and 2.
                // The mask on the second index makes entry 32767 blend into entry 0, keeping the
                // waveform cyclic.
                float f = (float)(p & 65535) / 65536.0f;
                float t0 = T[(p >> 16) & 32767];
                float t1 = T[((p >> 16) + 1) & 32767];
                // The upper 16 bits of the amplitude are the gain, with 32768 as unity, so the
                // factor is a / 65536 / 32768. An amplitude of 16384 << 16 gives 0.5.
                sum += (t0 * (1.0f - f) + t1 * f) * ((float)a / 65536.0f * 3.0517578125e-05f);
            }
            out[i] = sum;
        }
        return 0;
    }
    const int16_t* T = (const int16_t*)tb->data;
    for (int32_t i = 0; i < length; i++) {
        int32_t sum = 0;
        for (int64_t j = first; j < end; j += step) {
            int32_t a = A[j];
            uint32_t p = (uint32_t)P[j];
            A[j] = add32(a, AD[j - dbase]);
            P[j] = add32((int32_t)p, PD[j - dbase]);
            // The integer path takes the nearest lower table entry without interpolation. Both
            // factors fit in 16 bits, so their product fits in 32, and the shift by 15 removes the
            // gain scale: a gain of 16384 halves the entry.
            sum = add32(sum, ((a >> 16) * (int32_t)T[(p >> 16) & 32767]) >> 15);
        }
        // Limiting happens once, after all oscillators are summed, so intermediate peaks that
        // cancel out do not clip. INT32 destinations receive the sum unclamped.
        if (dt == TUR_INT16)
            ((int16_t*)d->data)[offset + i] = (int16_t)clampi(sum, -32768, 32767);
        else
            ((int32_t*)d->data)[offset + i] = sum;
    }
    return 0;
}

// sampler ----------------------------------------------------------------------------

namespace {

// Slot layout of the INT32 container that drives the sampler. Scripts fill it by index, so the
// order must not change. The offset slots and the flags are also outputs, rewritten after each
// block.
enum {
    SMP_DEST = 0,
    SMP_DEST_OFF,
    SMP_DEST_LEN,
    SMP_SRC,
    SMP_SRC_OFF_H,
    SMP_SRC_OFF_L,
    SMP_SRC_SIZE,
    SMP_LOOP,
    SMP_LOOP_LEN,
    SMP_VOL1,
    SMP_VOL2,
    SMP_DELTA,
    SMP_FLAGS,
    SMP_INFO_SIZE
};
// The low three bits are compared as one number, not tested bit by bit: 1 and 2 select
// interpolation, and other values, 3 included, play without it.
#define SMP_FLAG_INTERP_MASK 7
#define SMP_FLAG_INTERP2 1
#define SMP_FLAG_INTERP4 2
#define SMP_FLAG_PINGPONG 8
#define SMP_FLAG_REVERSE 16
// Set by the sampler itself once four-point interpolation has read past the loop end. It survives
// between calls through the flags slot.
#define SMP_FLAG_WRAPPED 32

// Reads one source sample of either class; an index outside the source
// (only reachable through odd loop settings) reads the nearest end.
struct sample_reader {
    const void* data;
    int32_t type;
    int64_t size;
    // Needs size of at least 1 to return a valid index; the sampling loop does not start on an
    // empty source.
    int64_t fix(int64_t i) const { return i < 0 ? 0 : i >= size ? size - 1 : i; }
    int32_t i32(int64_t i) const {
        i = fix(i);
        switch (type) {
            case TUR_INT8:
                return ((const int8_t*)data)[i];
            case TUR_INT16:
                return ((const int16_t*)data)[i];
            case TUR_INT32:
                return ((const int32_t*)data)[i];
            case TUR_INT64:
                return (int32_t)((const int64_t*)data)[i];
            case TUR_FLOAT32:
                return tur_f2i(((const float*)data)[i]);
            default:
                return tur_f2i((float)((const double*)data)[i]);
        }
    }
    float f32(int64_t i) const {
        i = fix(i);
        switch (type) {
            case TUR_FLOAT32:
                return ((const float*)data)[i];
            case TUR_FLOAT64:
                return (float)((const double*)data)[i];
            default:
                return (float)i32(i);
        }
    }
};

}  // namespace

// Renders one block of a voice described by the info container and stores the new playback state
// back into it. Returns 1 when a container or the destination offset is unusable and 0 otherwise,
// including for an empty block, which leaves the state as it was.
int32_t tur_data_sampler(int32_t info_number, tur_vm* vm) {
    tur_container* ic = tur_vm_get_container(info_number, vm);
    if (!ic || ic->type != TUR_INT32 || ic->size < SMP_INFO_SIZE) return 1;
    int32_t* info = (int32_t*)ic->data;
    tur_container* dc = tur_vm_get_container(info[SMP_DEST], vm);
    tur_container* sc = tur_vm_get_container(info[SMP_SRC], vm);
    if (!dc || !sc) return 1;
    const int32_t off = info[SMP_DEST_OFF];
    if (off < 0 || (uint64_t)off >= dc->size) return 1;
    int64_t len = info[SMP_DEST_LEN];
    // A block that is too long is shortened to the destination's end rather than refused. The
    // volume ramp is then spread over the shortened length.
    if (len > (int64_t)dc->size - off) len = (int64_t)dc->size - off;
    if (len < 1) return 0;

    const int64_t count = (int64_t)sc->size;
    // The script may restrict playback to the front part of the source; a value outside 1 to count
    // means all of it.
    const int64_t size = info[SMP_SRC_SIZE] >= 1 && info[SMP_SRC_SIZE] <= count ? info[SMP_SRC_SIZE] : count;
    const int64_t L0 = info[SMP_LOOP], N = info[SMP_LOOP_LEN];
    const int64_t E = L0 + N < size ? L0 + N : size;
    const int32_t vol1 = info[SMP_VOL1], vol2 = info[SMP_VOL2];
    // The integer ramp works on volumes divided by 32, so the low five bits carry no weight and
    // are ignored when testing for unity. If both ends are at unity, scaling is skipped
    // altogether.
    const bool scale = !((vol1 & ~31) == 32768 && (vol2 & ~31) == 32768);
    const bool fsrc = sc->type == TUR_FLOAT32 || sc->type == TUR_FLOAT64;
    // The integer gain carries ten extra fraction bits. Going from volume 0 to 32768 over 256
    // samples, dV is 1024 * 1024 / 256 = 4096, so V / 1024 runs 0, 4, 8 up to 1020. The end volume
    // would be reached on the sample after the block, where a following block can take over.
    int32_t V = mul32(vol1 / 32, 1024);
    const int32_t dV = div32(mul32(sub32(vol2 / 32, vol1 / 32), 1024), (int32_t)len);
    float v = (float)vol1 / 32768.0f;
    const float dv = ((float)vol2 / 32768.0f - (float)vol1 / 32768.0f) / (float)len;

    int32_t pos = info[SMP_SRC_OFF_H], frac = info[SMP_SRC_OFF_L];
    int32_t flags = info[SMP_FLAGS];
    // The 16.16 delta is split so that the fraction is non-negative even for a negative speed:
    // -32768, half a sample backwards, becomes -1 and 32768 / 65536.
    const int32_t step_i = info[SMP_DELTA] >> 16, step_f = info[SMP_DELTA] & 65535;
    const int interp = flags & SMP_FLAG_INTERP_MASK;
    const bool pingpong = (flags & SMP_FLAG_PINGPONG) != 0;
    sample_reader src = {sc->data, sc->type, size};
    const int32_t dt = dc->type;
    tur_bi_long_work working;
    if ((uint64_t)len >= TUR_BI_LONG_WORK) working.emplace(vm, ic, dc, sc);
    int64_t i = off;
    const int64_t end = off + len;

    // Casting to unsigned turns a negative position into a huge one, so one comparison catches
    // leaving the source at either end.
    for (; i < end && (uint64_t)(uint32_t)pos < (uint64_t)size; i++) {
        const int64_t P = pos;
        int32_t si = 0;
        float sf = 0.0f;
        if (interp == SMP_FLAG_INTERP2) {
            // Picks the right-hand neighbour. At the last sample of an unlooped source it repeats
            // that sample; at the loop end it is the loop start, or P itself in ping-pong mode,
            // where playback turns around.
            int64_t next = P + 1;
            if (N == 0) {
                if (next > size - 1) next = size - 1;
            } else if (next >= E) {
                next = pingpong ? P : L0;
            }
            // The fraction drops to 15 bits so that a 16-bit sample times its weight fits in
            // int32_t. The weights add up to 32767, which also keeps the sum of both products in
            // range.
            int32_t w = frac >> 1;
            if (fsrc)
                sf = src.f32(P) * (float)(32767 - w) / 32768.0f + src.f32(next) * (float)w / 32768.0f;
            else
                si = add32(mul32(src.i32(P), sub32(32767, w)), mul32(src.i32(next), w)) >> 15;
        } else if (interp == SMP_FLAG_INTERP4) {
            int64_t a = P - 1, b = P + 1, c = P + 2;
            if (N == 0) {
                if (b > size - 1) b = size - 1;
                if (c > size - 1) c = size - 1;
            } else if (!pingpong) {
                // Before the first wrap, the sample left of the loop start is the one that really
                // precedes it; afterwards it is the loop's last sample. With L0 = 100 and N = 50,
                // P = 149 reads b = 100 and c = 101, and P = 100 once wrapped reads a = 149.
                if ((flags & SMP_FLAG_WRAPPED) && P <= L0) a = E - 1;
                if (b >= E) b -= N;
                if (c >= E) {
                    c -= N;
                    flags |= SMP_FLAG_WRAPPED;
                    if (c > size - 1) c = size - 1;
                }
            } else {
                // Ping-pong neighbours are mirrored at the loop end with the last sample repeated.
                // With E = 150, P = 149 gives b = 149 and c = 148.
                if ((flags & SMP_FLAG_WRAPPED) && P <= L0) a = L0;
                if (b >= E) b = 2 * E - 2 - P;
                if (c >= E) {
                    c = 2 * E - 1 - c;
                    flags |= SMP_FLAG_WRAPPED;
                    if (c > size - 1) c = size - 1;
                }
                if (c < 0) c = 0;
            }
            if (a < 0) a = 0;
            // A cubic through four samples, computed in float even for integer sources. It yields
            // y0 at t = 0 and y1 at t = 1, and the outer samples only shape the slopes, so
            // consecutive segments join smoothly.
            float ym1 = src.f32(a), y0 = src.f32(P), y1 = src.f32(b), y2 = src.f32(c);
            float t = (float)frac / 65536.0f;
            float A = (3.0f * (y0 - y1) - ym1 + y2) * 0.5f;
            float B = 2.0f * y1 + ym1 - (5.0f * y0 + y2) * 0.5f;
            float C = (y1 - ym1) * 0.5f;
            sf = ((A * t + B) * t + C) * t + y0;
            si = tur_f2i(sf);
        } else {
            if (fsrc)
                sf = src.f32(P);
            else
                si = src.i32(P);
        }
        if (scale) {
            if (fsrc) {
                sf = v * sf;
                v += dv;
            } else {
                // V / 1024 is a gain with 1024 as unity: volume 16384 gives 512, and a sample of
                // 1000 becomes 500.
                si = div32(mul32(si, V / 1024), 1024);
                V = add32(V, dV);
            }
        }
        if (dt == TUR_FLOAT32)
            ((float*)dc->data)[i] = fsrc ? sf : (float)si;
        else if (dt != TUR_INT64 && dt != TUR_FLOAT64)
            store_int(dc->data, dt, (uint64_t)i, fsrc ? tur_f2i(sf) : si);

        // Advance.
        int64_t p = pos, f = frac;
        if (!(flags & SMP_FLAG_REVERSE)) {
            p += step_i;
            f += step_f;
            if (f > 65535) {
                p += 1;
                f -= 65536;
            }
        } else {
            p -= step_i;
            f -= step_f;
            if (f < 0) {
                p -= 1;
                f += 65536;
            }
        }
        p = wrap(p);
        // Loop.
        if (N != 0) {
            // Only a forward position past the end or a reversed one before the start is folded
            // back, so playback can run through an intro before it enters the loop.
            if (p >= E && !(flags & SMP_FLAG_REVERSE)) {
                if (!pingpong) {
                    // The modulo handles steps longer than the loop: with L0 = 100 and N = 50,
                    // position 203 becomes 103.
                    p = L0 + (p - L0) % N;
                } else {
                    // q counts the loop lengths passed. An even count leaves the direction
                    // forward; an odd one reflects the position at E and reverses. With L0 = 100,
                    // N = 50 and E = 150, position 153.25 gives p = 146 and f = 49152, which is
                    // 300 - 153.25 = 146.75.
                    int64_t q = (p - L0) / N;
                    if (q % 2 == 0) {
                        p -= q * N;
                    } else {
                        flags |= SMP_FLAG_REVERSE;
                        int64_t cc = f > 0 ? 1 : 0;
                        f = cc * 65536 - f;
                        p = L0 + E + q * N - p - cc;
                        // Reflecting a position of exactly E gives E again, one past the loop's
                        // last sample, so it is moved to the largest fraction below E.
                        if (p == E && p > 0) {
                            p = E - 1;
                            f = 65535;
                        }
                    }
                }
            } else if (p < L0 && (flags & SMP_FLAG_REVERSE)) {
                if (!pingpong) {
                    // Adds just enough whole loops to reach the range again: with L0 = 100 and N =
                    // 50, position 97 becomes 147 and 50 becomes 100.
                    p += N * ((L0 - p - 1) / N + 1);
                } else {
                    // The mirror image at the loop start: e is the whole distance below L0. With
                    // L0 = 100, 97.25 gives e = 2 and f = 49152, so playback turns forward at
                    // 102.75. An odd q means it has bounced off the far end too and stays
                    // reversed.
                    int64_t cc = f > 0 ? 1 : 0;
                    int64_t e = L0 - p - cc;
                    f = cc * 65536 - f;
                    int64_t q = e / N;
                    if (q % 2 == 0) {
                        flags &= ~SMP_FLAG_REVERSE;
                        p = L0 + e - q * N;
                    } else {
                        int64_t c2 = f > 0 ? 1 : 0;
                        f = c2 * 65536 - f;
                        p = E + q * N - e - c2;
                    }
                }
            }
        }
        pos = wrap(p);
        frac = wrap(f);
    }
    // When the source ran out early, the rest of the block is zeroed so that no old data is heard.
    if (i < end && dt != TUR_INT64 && dt != TUR_FLOAT64) {
        int es = g_tur_type_size[dt];
        memset((uint8_t*)dc->data + (size_t)i * (size_t)es, 0, (size_t)(end - i) * (size_t)es);
    }
    // Saving position, fraction and flags lets the next call continue seamlessly, mid-loop or
    // reversed. The volume slots are not updated, so an unchanged info container repeats the same
    // ramp.
    info[SMP_SRC_OFF_H] = pos;
    info[SMP_SRC_OFF_L] = frac;
    info[SMP_FLAGS] = flags;
    return 0;
}

// Multiplies a range by a linear volume ramp and adds a linear offset ramp from dc1 to dc2, in
// place. Volume 32768 is unity. Returns -1 for a missing container or a range that is empty or
// ends past the container.
int32_t tur_data_envelope2p(int32_t number, int32_t vol1, int32_t vol2, int32_t offset, int32_t size,
                            tur_vm_cell dc1, tur_vm_cell dc2, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data) return -1;
    int64_t count = (int64_t)c->size;
    // A size of 0 or less stands for the container's element count, not for the rest after offset,
    // so combining it with a positive offset fails the range test below.
    int64_t sz = size <= 0 ? count : size;
    int64_t end = (int64_t)offset + sz;
    if (end < 1 || end > count) return -1;
    int64_t first = offset < 0 ? 0 : offset;
    // The part cut off on the left still counts for the ramps. With offset = -100 and size = 200,
    // elements 0 to 99 are processed and the ramps start at their midpoint.
    int64_t skip = offset < 0 ? -(int64_t)offset : 0;
    int32_t t = c->type;
    tur_bi_long_work working;
    if ((uint64_t)(end - first) >= TUR_BI_LONG_WORK) working.emplace(vm, c);
    if (t == TUR_FLOAT32 || t == TUR_FLOAT64) {
        float v = (float)vol1 / 32768.0f;
        float dv = ((float)vol2 / 32768.0f - v) / (float)sz;
        float o = bi_float(dc1);
        float d_o = (bi_float(dc2) - bi_float(dc1)) / (float)sz;
        if (skip) {
            v += dv * (float)skip;
            o += d_o * (float)skip;
        }
        if (t == TUR_FLOAT64) return 0;
        float* d = (float*)c->data;
        for (int64_t i = first; i < end; i++) {
            d[i] = d[i] * v + o;
            v += dv;
            o += d_o;
        }
        return 0;
    }
    const int32_t i1 = bi_int(dc1), i2 = bi_int(dc2);
    // Ten extra fraction bits keep slow ramps from stalling: from 0 to 32768 over 1024 samples dV
    // is 32768, so the volume V / 1024 rises by 32 per sample.
    int32_t V = mul32(vol1, 1024);
    int32_t dV = div32(mul32(sub32(vol2, vol1), 1024), (int32_t)sz);
    int32_t O = mul32(i1, 1024);
    int32_t dO = div32(mul32(sub32(i2, i1), 1024), (int32_t)sz);
    if (skip) {
        V = add32(V, mul32(dV, (int32_t)skip));
        O = add32(O, mul32(dO, (int32_t)skip));
    }
    // Clamping is enabled only when a volume exceeds unity or a nonzero volume is combined with a
    // nonzero offset at the same end. Otherwise store_int keeps just the low bits of the result.
    const bool sat = vol1 > 32768 || (vol1 != 0 && i1 != 0) || vol2 > 32768 || (vol2 != 0 && i2 != 0);
    for (int64_t i = first; i < end; i++) {
        int32_t x;
        switch (t) {
            case TUR_INT8:
                x = ((int8_t*)c->data)[i];
                break;
            case TUR_INT16:
                x = ((int16_t*)c->data)[i];
                break;
            case TUR_INT32:
                x = ((int32_t*)c->data)[i];
                break;
            default:
                return 0;
        }
        int32_t y = add32(mul32(x, V / 1024) / 32768, O / 1024);
        if (sat && t == TUR_INT8) y = clampi(y, -128, 127);
        if (sat && t == TUR_INT16) y = clampi(y, -32768, 32767);
        store_int(c->data, t, (uint64_t)i, y);
        V = add32(V, dV);
        O = add32(O, dO);
    }
    return 0;
}

namespace {

// gradient: fills a rectangle from four corner values.
int32_t gradient(tur_container* c, const tur_vm_cell* v, int32_t x, int32_t y, int32_t xsize, int32_t ysize,
                 int32_t xstep, int32_t ystep, tur_vm* vm) {
    // A rectangle lying wholly outside the container is refused; one that overlaps is clipped
    // below.
    if ((int64_t)x + xsize < 0 || (int64_t)y + ysize < 0 || x >= c->xsize || y >= c->ysize || xsize <= 0 ||
        ysize <= 0)
        return -1;
    // With steps above 1 only every xstep-th column and ystep-th row is written, and the cells
    // between keep their contents.
    if (xstep < 2) xstep = 1;
    if (ystep < 2) ystep = 1;
    const int64_t x0 = x > 0 ? x : 0, y0 = y > 0 ? y : 0;
    const int64_t x1 = (int64_t)x + xsize < c->xsize ? (int64_t)x + xsize : c->xsize;
    const int64_t y1 = (int64_t)y + ysize < c->ysize ? (int64_t)y + ysize : c->ysize;
    const int32_t t = c->type;
    const uint64_t stride = (uint64_t)c->xsize;
    tur_bi_long_work working;
    if ((uint64_t)((x1 - x0 + xstep - 1) / xstep) * (uint64_t)((y1 - y0 + ystep - 1) / ystep) >=
        TUR_BI_LONG_WORK)
        working.emplace(vm, c);
    if (t == TUR_INT8 || t == TUR_INT16 || t == TUR_INT32) {
        const int32_t v1 = bi_int(v[0]), v2 = bi_int(v[1]), v3 = bi_int(v[2]), v4 = bi_int(v[3]);
        // Weights advance in 2^30 units per rectangle width or height and are shifted down to 15
        // bits for blending. With xsize = 4, column 2 has weight 16384, so corners 0 and 100 give
        // 50. The last column has weight 3/4: the right corner value belongs to the column just
        // past the rectangle.
        const int32_t Q = (1 << 30) / xsize, R = (1 << 30) / ysize;
        // The corners belong to the unclipped rectangle, so rows hidden above the container still
        // advance the weight. The same is done for columns hidden on the left.
        int32_t r = y < 0 ? mul32(neg32(y), R) : 0;
        for (int64_t row = y0; row < y1; row += ystep, r = add32(r, mul32(ystep, R))) {
            int32_t tt = r >> 15;
            // Each row first blends down the two sides, v1 to v3 on the left and v2 to v4 on the
            // right; the inner loop then blends between those two values.
            int32_t left = add32(mul32(v1, 32768 - tt), mul32(v3, tt)) >> 15;
            int32_t right = add32(mul32(v2, 32768 - tt), mul32(v4, tt)) >> 15;
            int32_t cpos = x < 0 ? mul32(neg32(x), Q) : 0;
            for (int64_t col = x0; col < x1; col += xstep, cpos = add32(cpos, mul32(xstep, Q))) {
                int32_t u = cpos >> 15;
                store_int(c->data, t, (uint64_t)row * stride + (uint64_t)col,
                          add32(mul32(right, u), mul32(32768 - u, left)) >> 15);
            }
        }
        return 0;
    }
    if (t != TUR_FLOAT32) return 0;
    const float v1 = bi_float(v[0]), v2 = bi_float(v[1]), v3 = bi_float(v[2]), v4 = bi_float(v[3]);
    const float sx = (1.0f / (float)xsize) * (float)xstep, sy = (1.0f / (float)ysize) * (float)ystep;
    // The negation is done in 64 bits because -INT32_MIN does not fit in int32_t.
    float ty = y < 0 ? (1.0f / (float)ysize) * (float)-(int64_t)y : 0.0f;
    float* d = (float*)c->data;
    for (int64_t row = y0; row < y1; row += ystep, ty += sy) {
        float left = v1 * (1.0f - ty) + v3 * ty;
        float right = v2 * (1.0f - ty) + v4 * ty;
        float tx = x < 0 ? (1.0f / (float)xsize) * (float)-(int64_t)x : 0.0f;
        for (int64_t col = x0; col < x1; col += xstep, tx += sx)
            d[(uint64_t)row * stride + (uint64_t)col] = left * (1.0f - tx) + right * tx;
    }
    return 0;
}

// The region is read only with exactly 8 arguments (flat range) or 10 (rectangle); other counts
// fill the whole container. Parameters not passed keep the initial values of p.
int bi_generator(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    tur_generator_params p = {0.0f, 1.0f, 0.0f, 0.0f};
    if (n > 2) p.phase = bi_float(a[2]);
    if (n > 3) p.amplitude = bi_float(a[3]);
    if (n > 4) p.delta_x = bi_float(a[4]);
    if (n > 5) p.delta_y = bi_float(a[5]);
    int32_t x = 0, y = 0, xs = 0, ys = 0;
    if (n == 8) {
        x = bi_int(a[6]);
        xs = bi_int(a[7]);
        // Must be caught here, since an xsize of 0 would make tur_data_generator fill the whole
        // container. The call then returns without setting a result.
        if (xs < 1) return 0;
    } else if (n == 10) {
        x = bi_int(a[6]);
        y = bi_int(a[7]);
        xs = bi_int(a[8]);
        ys = bi_int(a[9]);
        if (xs < 1 || ys < 1) return 0;
    }
    bi_set_int(res, tur_data_generator(bi_int(a[0]), bi_int(a[1]), &p, x, y, xs, ys, vm));
    return 0;
}

int bi_wavetable_generator(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 8) return 0;
    int32_t v[11];
    for (int i = 0; i < 11; i++) v[i] = i < n ? bi_int(a[i]) : 0;
    // Without the oscillator range: every oscillator of the amplitude container.
    if (n < 9) v[8] = 0;
    if (n < 10) v[9] = 1;
    // A deliberately oversized count that tur_data_wavetable_generator cuts down to the
    // oscillators available.
    if (n < 11) v[10] = INT32_MAX;
    bi_set_int(res, tur_data_wavetable_generator(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                                                 v[10], vm));
    return 0;
}

int bi_sampler(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    int32_t info = bi_int(a[0]);
    // The unsigned comparison also rejects negative numbers. These calls leave the result unset,
    // while a number in range that fails later yields 1.
    if ((uint32_t)info >= vm->c_num) return 0;
    bi_set_int(res, tur_data_sampler(info, vm));
    return 0;
}

int bi_envelope2p(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 3) return 0;
    tur_vm_cell zero;
    zero.i = 0;
    zero.type = TUR_CELL_INT;
    // Omitted arguments mean offset 0, the whole container, and zero cells for both offset ramp
    // ends, which leaves a pure volume ramp.
    bi_set_int(res,
               tur_data_envelope2p(bi_int(a[0]), bi_int(a[1]), bi_int(a[2]), n > 3 ? bi_int(a[3]) : 0,
                                   n > 4 ? bi_int(a[4]) : -1, n > 5 ? a[5] : zero, n > 6 ? a[6] : zero, vm));
    return 0;
}

int bi_gradient(TUR_BI_PARAMS) {
    BI_ARGS();
    // Too few arguments and a missing container share one path, and both report -1.
    tur_container* c = n >= 5 ? tur_vm_get_container(bi_int(a[0]), vm) : nullptr;
    if (!c || !c->data) {
        bi_set_int(res, -1);
        return 0;
    }
    int32_t x = n > 5 ? bi_int(a[5]) : 0;
    int32_t y = n > 6 ? bi_int(a[6]) : 0;
    int32_t xs = n > 7 ? bi_int(a[7]) : c->xsize;
    int32_t ys = n > 8 ? bi_int(a[8]) : c->ysize;
    int32_t xstep = n > 9 ? bi_int(a[9]) : 1;
    int32_t ystep = n > 10 ? bi_int(a[10]) : 1;
    tur_vm_cell corners[4] = {a[1], a[2], a[3], a[4]};
    bi_set_int(res, gradient(c, corners, x, y, xs, ys, xstep, ystep, vm));
    return 0;
}

}  // namespace

// The indices are the built-ins' fixed numbers in the shared table, so t must have at least 315
// entries.
void tur_bi_register_data_gen(tur_builtin_fn* t) {
    t[310] = bi_generator;
    t[311] = bi_wavetable_generator;
    t[312] = bi_sampler;
    t[313] = bi_envelope2p;
    t[314] = bi_gradient;
}
