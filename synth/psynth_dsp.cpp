// Shared signal-processing helpers: global sine and noise tables published
// by compare-and-swap, per-net temporary buffers, the DC filter, the voice
// mixer and the MIDI-in value curves.
#include <cmath>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sthread.h"
#include "synth/psynth.h"

// Builds process-wide lookup tables on first request and supplies the signal helpers that run on
// each block. A table is filled in private memory and then published by compare-and-swap, so
// readers take no lock and a thread that loses the race frees its own copy. psynth_global_init has
// to come before the first lookup, and psynth_global_deinit ends the life of every table pointer
// handed out. The DC filter and the voice mixer share nothing: their history lives in records
// passed in by the caller, one per stream or voice.
#define SINE_SLOTS 16
#define NOISE_SIZE 32768

// Each slot holds the start of a managed block; sine blocks begin with
// their 32-bit key.
static std::atomic<void*> g_sine[SINE_SLOTS];
static std::atomic<void*> g_noise;
static std::atomic<void*> g_module_table;

// Stores null without freeing, so calling it again while tables exist would lose them.
int psynth_global_init() {
    for (auto& s : g_sine) s.store(nullptr);
    g_noise.store(nullptr);
    g_module_table.store(nullptr);
    return 0;
}

int psynth_global_deinit() {
    for (auto& s : g_sine) smem_free(s.exchange(nullptr));
    smem_free(g_noise.exchange(nullptr));
    smem_free(g_module_table.exchange(nullptr));
    return 0;
}

// Hands out the slot itself, so the module type can do its own load and compare-and-swap. What it
// stores there is released by smem_free at deinit.
std::atomic<void*>* psynth_get_module_table_slot() {
    return &g_module_table;
}

// An unsigned table is shifted up by half the amplitude: amplitude 255 gives scale and offset
// 127.5, so samples start at 127, peak at 255 and bottom out at 0.
static void fill_sine(uint8_t* out, int width, int is_signed, int n, int amplitude) {
    int len = 1 << n;
    float scale = is_signed ? (float)amplitude : (float)amplitude / 2.0f;
    float offset = is_signed ? 0.0f : scale;
    for (int i = 0; i < len; i++) {
        float v = scale * sinf(2.0f * (float)M_PI * (float)i / (float)len) + offset;
        // Going through a signed integer first matters: converting a negative float straight to an
        // unsigned type is undefined, while the later integer casts wrap and keep the two's
        // complement bits.
        int32_t s = (int32_t)v;
        switch (width) {
            case 1:
                out[i] = (uint8_t)s;
                break;
            case 2: {
                uint16_t x = (uint16_t)s;
                memcpy(out + i * 2, &x, 2);
                break;
            }
            default:
                memcpy(out + i * 4, &s, 4);
                break;
        }
    }
}

void* psynth_get_sine_table(int width, int is_signed, int n, int amplitude) {
    // These limits keep the key fields apart: width - 1 fits bits 0-1, the sign is bit 2, n - 1
    // fits bits 3-7 and the amplitude starts at bit 8. Width 2, signed, n 8, amplitude 32767 gives
    // 0x7FFF3D.
    if ((width != 1 && width != 2 && width != 4) || n < 1 || n > 24) return nullptr;
    uint32_t key =
        (uint32_t)(width - 1) | (is_signed ? 4u : 0u) | ((uint32_t)(n - 1) << 3) | ((uint32_t)amplitude << 8);
    // A lost swap means another thread filled a slot, perhaps with this very key, so the whole
    // scan is repeated. Slots are not emptied before deinit, so the loop ends in a match, a won
    // slot or a full table.
    for (;;) {
        int free_slot = -1;
        for (int i = 0; i < SINE_SLOTS; i++) {
            // Acquire pairs with the release in the swap below, which makes the key and samples
            // written before publication visible here.
            void* t = g_sine[i].load(std::memory_order_acquire);
            if (!t) {
                if (free_slot < 0) free_slot = i;
                continue;
            }
            uint32_t k;
            memcpy(&k, t, 4);
            if (k == key) return (uint8_t*)t + 4;
        }
        if (free_slot < 0) {
            slog_printf("psynth_get_sine_table() error: too many tables\n");
            return nullptr;
        }
        size_t size = (size_t)width * ((size_t)1 << n) + 4;
        uint8_t* block = (uint8_t*)smem_alloc(size);
        if (!block) return nullptr;
        memcpy(block, &key, 4);
        fill_sine(block + 4, width, is_signed, n, amplitude);
        void* expected = nullptr;
        if (g_sine[free_slot].compare_exchange_strong(expected, block, std::memory_order_acq_rel))
            return block + 4;
        smem_free(block);  // another thread took the slot; look again
    }
}

int8_t* psynth_get_noise_table() {
    void* t = g_noise.load(std::memory_order_acquire);
    if (t) return (int8_t*)t;
    int8_t* table = (int8_t*)smem_alloc(NOISE_SIZE);
    if (!table) return nullptr;
    uint32_t s = 12345;
    for (int i = 0; i < NOISE_SIZE; i++) {
        // The state must stay 32 bits wide, as the sequence relies on wrapping. The first entry
        // takes bits 16-23 of the new state, 220, which reads as -36.
        s = s * 1103515245u + 12345u;
        table[i] = (int8_t)(uint8_t)((s >> 16) & 0x7FFF);
    }
    void* expected = nullptr;
    if (g_noise.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) return table;
    smem_free(table);
    // The failed exchange has loaded the winner's pointer into expected, so both threads return
    // the same table.
    return (int8_t*)expected;
}

float* psynth_get_temp_buf(uint32_t mod_num, psynth_net* net, int index) {
    if (index < 0 || index > 1 || !psynth_get_module(mod_num, net) || !net->contexts) return nullptr;
    // A reference, so that a buffer allocated on retry is stored in the net. The module number
    // only has to be valid: each module gets the same two buffers.
    float*& b = net->contexts[0].temp_bufs[index];
    // Made with the net; one that failed then is retried only off the render.
    if (!b && net->max_buf_size > 0 && !sthread_is_realtime())
        b = (float*)smem_alloc(sizeof(float) * (size_t)net->max_buf_size);
    return b;
}

bool psynth_nonfinite(const float* p, int n) {
    // An exponent of all ones means infinity or NaN in IEEE 754. Results are gathered without an
    // early exit, which keeps the loop free of branches.
    uint32_t bad = 0;
    for (int i = 0; i < n; i++) {
        uint32_t b;
        memcpy(&b, p + i, 4);
        bad |= (b & 0x7F800000u) == 0x7F800000u;
    }
    return bad != 0;
}

bool psynth_nonfinite(const double* p, int n) {
    uint64_t bad = 0;
    for (int i = 0; i < n; i++) {
        uint64_t b;
        memcpy(&b, p + i, 8);
        bad |= (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
    }
    return bad != 0;
}

int psynth_clear_nonfinite(float* p, int n) {
    // The read-only scan comes first, so a buffer of finite values is not written at all.
    if (!p || n <= 0 || !psynth_nonfinite(p, n)) return 0;
    int k = 0;
    for (int i = 0; i < n; i++)
        if (!std::isfinite(p[i])) {
            p[i] = 0.0f;
            k++;
        }
    return k;
}

int psynth_clear_nonfinite_ring(float* ring, int size, int pos, int count) {
    if (!ring || size <= 0 || count <= 0) return 0;
    // No value is visited twice, however large count is. With size 100, pos 90 and count 30, the
    // first part covers 90..99 and the second 0..19.
    if (count > size) count = size;
    pos %= size;
    // The remainder keeps the sign of pos, so -5 in a ring of 100 becomes 95.
    if (pos < 0) pos += size;
    const int first = count < size - pos ? count : size - pos;
    return psynth_clear_nonfinite(ring + pos, first) + psynth_clear_nonfinite(ring, count - first);
}

void psynth_dc_filter_init(psynth_dc_filter* f, int sample_rate) {
    if (!f) return;
    memset(f, 0, sizeof(*f));
    // 31.4159 is 2 pi times 5, which puts the corner near 5 Hz; at 44100 Hz the coefficient is
    // about 0.99929.
    f->coef = sample_rate > 0 ? 1.0f - (float)(31.41592653589793 / sample_rate) : 1.0f;
    f->silence_limit = sample_rate;
    // Starting at the limit makes a filter that has had no input yet report silence at once
    // instead of writing a tail.
    f->silent_frames[0] = f->silent_frames[1] = sample_rate;
}

void psynth_dc_filter_reset(psynth_dc_filter* f) {
    if (!f) return;
    for (int c = 0; c < 2; c++) {
        f->x_prev[c] = f->y_prev[c] = 0.0f;
        f->silent_frames[c] = f->silence_limit;
    }
}

// Computes y = x - previous x + coef * previous y. Each input sample is read before its output is
// written, so in and out may be the same buffer. A null input stands for zeros and lets the tail
// ring out.
int psynth_dc_filter_process(psynth_dc_filter* f, int channel, const float* in, float* out, int frames) {
    if (!f || channel < 0 || channel > 1 || !out) return 1;
    float coef = f->coef, xp = f->x_prev[channel], yp = f->y_prev[channel];
    if (in) {
        f->silent_frames[channel] = 0;
        for (int i = 0; i < frames; i++) {
            float x = in[i];
            float y = x - xp + coef * yp;
            out[i] = y;
            xp = x;
            yp = y;
        }
    } else {
        // The count moves by whole blocks: with a limit of 44100 and blocks of 512, 87 blocks of
        // tail are written and the next call returns 1 with out untouched.
        if (f->silent_frames[channel] >= f->silence_limit) return 1;
        f->silent_frames[channel] += frames;
        for (int i = 0; i < frames; i++) {
            float y = coef * yp - xp;
            out[i] = y;
            xp = 0.0f;
            yp = y;
        }
        xp = 0.0f;
    }
    // Checking the final state is enough, because a non-finite y feeds into each later one up to
    // the end of the block.
    if (!std::isfinite(yp) || !std::isfinite(xp)) {
        xp = yp = 0.0f;
        psynth_clear_nonfinite(out, frames);
    }
    f->x_prev[channel] = xp;
    f->y_prev[channel] = yp;
    return 0;
}

// One step of the 0..0x8000 volume scale; a smaller gain difference counts as arrived.
static const float kGainEpsilon = 1.0f / 32768.0f;
static const int kMixChunk = 64;

int psynth_mix_voice(int prev_result, float** out, int channels, int offset, int frames, const float* src0,
                     const float* src1, int src_frames, int64_t vol_pan, psynth_mix_state* st,
                     const float* coef, int sample_rate) {
    bool add = prev_result & 1;
    int32_t vol = (int32_t)(uint32_t)((uint64_t)vol_pan & 0xFFFFFFFFu);
    int32_t pan = (int32_t)((uint64_t)vol_pan >> 32);
    if (!st) return (vol != 0 || add) ? 1 : 2;
    if (!out || channels <= 0 || !src0) {
        // With the gain history at zero, the next call ramps up from silence if smoothing
        // coefficients are given.
        memset(st, 0, sizeof(*st));
        return (vol != 0 || add) ? 1 : 2;
    }
    if (channels > 2) channels = 2;
    if (src_frames > frames) src_frames = frames;
    if (src_frames < 0) src_frames = 0;

    int64_t gain[2];
    if (pan == 0x8000) {
        gain[0] = gain[1] = vol;
    } else if (pan > 0x8000) {
        // Panning only lowers the far side. Pan 0xC000 at volume 0x8000 gives 0x4000 on the left
        // and 0x8000 on the right.
        gain[0] = (int64_t)(0x10000 - (pan < 0x10000 ? pan : 0x10000)) * vol >> 15;
        gain[1] = vol;
    } else {
        gain[1] = (int64_t)(pan > 0 ? pan : 0) * vol >> 15;
        gain[0] = vol;
    }
    // Without coefficients, 1 and 0 make the gain reach its target on the first sample.
    float k0 = coef ? coef[0] : 1.0f, k1 = coef ? coef[1] : 0.0f;
    // Gives 1024 at 44100 Hz, a crossfade of 32 samples, and 512 at 88200 Hz, so the duration
    // holds across rates.
    int fade_step = sample_rate > 0 ? 45158400 / sample_rate : 1024;
    if (fade_step < 1) fade_step = 1;
    if (st->reset) st->fade = 0;
    if (st->declick) st->fade = 0x8000;
    // Both channels start from the same weight and consume it at the same pace, so either one's
    // end value can be kept.
    int fade_start = st->fade, fade_end = st->fade;
    bool ramped = false;

    for (int c = 0; c < channels; c++) {
        float g = (float)gain[c] / 32768.0f;
        if (st->reset) st->smooth[c][0] = st->smooth[c][1] = g;
        if (st->declick) st->fade_from[c] = st->last[c];
        const float* src = c == 0 ? src0 : (src1 ? src1 : src0);
        float* dst = out[c];
        if (!dst) continue;
        dst += offset;
        float m = st->smooth[c][0], cur = st->smooth[c][1];
        int fade = fade_start;
        int pos = 0;
        float tmp[kMixChunk];
        // Works in chunks while the gain moves or a crossfade runs; the remainder takes the
        // cheaper constant-gain path below.
        while (pos < src_frames && (fabsf(cur - g) > kGainEpsilon || fade > 0)) {
            int len = src_frames - pos < kMixChunk ? src_frames - pos : kMixChunk;
            const float* s = src + pos;
            if (fabsf(cur - g) > kGainEpsilon) {
                for (int i = 0; i < len; i++) {
                    // Two one-pole stages in a row, so the gain also starts moving gently: with
                    // coefficients 0.1 and 0.9, going from 0 to 1 gives 0.01, then 0.028.
                    m = g * k0 + m * k1;
                    cur = m * k0 + cur * k1;
                    tmp[i] = s[i] * cur;
                }
                ramped = true;
            } else if (g == 1.0f) {
                memcpy(tmp, s, (size_t)len * sizeof(float));
            } else if (g == 0.0f) {
                memset(tmp, 0, (size_t)len * sizeof(float));
            } else {
                for (int i = 0; i < len; i++) tmp[i] = s[i] * g;
            }
            for (int i = 0; i < len && fade > 0; i++) {
                // Fades from a held sample value, not from a continuing old signal; the first
                // sample after a declick is entirely the old value.
                tmp[i] =
                    st->fade_from[c] * (float)fade / 32768.0f + tmp[i] * (float)(32768 - fade) / 32768.0f;
                fade -= fade_step;
                if (fade < 0) fade = 0;
            }
            if (add)
                for (int i = 0; i < len; i++) dst[pos + i] += tmp[i];
            else
                memcpy(dst + pos, tmp, (size_t)len * sizeof(float));
            // Keeps this voice's own sample, not the sum in dst, since a later declick must fade
            // out this voice alone.
            st->last[c] = tmp[len - 1];
            pos += len;
        }
        if (pos < src_frames) {
            const float* s = src + pos;
            float* d = dst + pos;
            int len = src_frames - pos;
            if (add) {
                if (g == 1.0f)
                    for (int i = 0; i < len; i++) d[i] += s[i];
                else if (g != 0.0f)
                    for (int i = 0; i < len; i++) d[i] += s[i] * g;
            } else {
                if (g == 1.0f)
                    memcpy(d, s, (size_t)len * sizeof(float));
                else if (g == 0.0f)
                    memset(d, 0, (size_t)len * sizeof(float));
                else
                    for (int i = 0; i < len; i++) d[i] = s[i] * g;
            }
            st->last[c] = s[len - 1] * g;
        }
        // The first voice has to define the whole block, because later voices add to what is
        // there.
        if (!add && src_frames < frames)
            memset(dst + src_frames, 0, (size_t)(frames - src_frames) * sizeof(float));
        st->smooth[c][0] = m;
        st->smooth[c][1] = cur;
        fade_end = fade;
    }
    st->fade = fade_end;
    st->reset = 0;
    st->declick = 0;
    // A volume of 0 still counts as signal while the gain is ramping down or when earlier voices
    // are in the buffer.
    return (vol != 0 || add || ramped) ? 1 : 2;
}

// Input is not clamped. For 0x4000 the curves 1 to 4 give 0x6000, 0x2000, 0x4000 and 0x8000.
int psynth_midi_curve(int value, int curve) {
    int64_t x = value;
    switch (curve) {
        case 1:
            return (int)(0x8000 - (((0x8000 - x) * (0x8000 - x)) >> 15));
        case 2:
            return (int)((x * x) >> 15);
        case 3:
            return (int)((sin((double)x * M_PI / 32768.0 - M_PI / 2) + 1.0) * 0.5 * 32768.0);
        case 4:
            return x < 0x4000 ? 0 : 0x8000;
        default:
            return value;
    }
}
