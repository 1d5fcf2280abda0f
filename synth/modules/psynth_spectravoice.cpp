// The "SpectraVoice" module type: up to 32 voices playing one long
// wavetable that is synthesized from a spectrum of 16 harmonics (position,
// volume, width and shape each), spread over bands of bins with
// deterministic random phases and turned into samples by an FFT. Table
// rebuilds after edits run on a recalculation thread of the module; the
// render only try-locks the table and never waits.
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/sfft.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/srand.h"
#include "base/sthread.h"
#include "base/stime.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

#define SV_VOICES 32
#define SV_HARMONICS 16
// Full envelope level, 1 << 30. The render takes gain as (level >> 15) / 32768, so this value
// gives exactly 1.0, and adding one more full step still fits in 32 bits.
#define SV_ENV_MAX 0x40000000u
// Projects with a lower base version get attack and release lengths rounded down to multiples of
// 1024 frames in sv_render.
#define SV_VERSION_EXACT_ENV 0x01090600u
// Projects with a lower base version get the harmonic position from a 32-bit product that can
// wrap, see sv_build.
#define SV_VERSION_WIDE_POS 0x01090000u
// Lies outside the SV_CTLS range, so it has no slot in ctl[]; sv_set_ctl keeps its value in the
// symmetric flag instead.
#define SV_CTL_SYMMETRIC 126

// The order is binding: it indexes ctl[], matches the rows registered at init, and sv_set_ctl
// finds the chunk of volume, width and type by subtracting from the controller number.
enum {
    SV_CTL_VOLUME,
    SV_CTL_PANNING,
    SV_CTL_ATTACK,
    SV_CTL_RELEASE,
    SV_CTL_POLYPHONY,
    SV_CTL_MODE,
    SV_CTL_SUSTAIN,
    SV_CTL_RESOLUTION,
    SV_CTL_HARMONIC,
    SV_CTL_H_FREQ,
    SV_CTL_H_VOLUME,
    SV_CTL_H_WIDTH,
    SV_CTL_H_TYPE,
    SV_CTLS
};

// A note is addressed by id, and -1 means that no note owns the voice any more, though it may
// still be fading out. The table position is pos plus frac / 65536, advanced by step_int and
// step_frac per frame.
struct sv_voice {
    int32_t playing;
    int32_t id;
    int32_t vel;
    int32_t pos;
    uint32_t frac;
    int32_t step_int;
    uint32_t step_frac;
    uint32_t level;
    // 1 while the envelope rises or sustains, 0 once it falls. Clearing it is all a note-off does;
    // the render then lets the level run down and frees the voice.
    int32_t held;
    psynth_mix_state mix;
    int32_t pan;
};

// One consistent copy of the harmonics for a recalculation.
struct sv_harmonics {
    uint16_t freq[SV_HARMONICS];
    uint8_t vol[SV_HARMONICS], width[SV_HARMONICS], type[SV_HARMONICS];
};

struct sv_data {
    int32_t ctl[SV_CTLS];
    sv_data* self;
    int32_t mod_num;
    psynth_net* net;
    sv_voice voices[SV_VOICES];
    // Lets the render return at once. A render pass sets it and clears it again when it meets a
    // playing voice; a note-on clears it too.
    uint8_t all_idle;
    uint8_t* chunks[4];
    // Owned by the module and replaced as a whole by sv_recalc. Its length is a power of two,
    // because positions are wrapped with length - 1.
    int16_t* table;
    std::atomic<int32_t> table_len;  // note-on reads it without the mutex
    // Start position for the next note. It moves on by 333 samples per note, so the notes of a
    // chord do not read the table in step.
    int32_t next_start;
    int32_t next_voice;
    smutex mutex;
    sthread thread;
    std::atomic<uint8_t> stop;
    std::atomic<int32_t> change_counter;
    int32_t last_seen;
    std::atomic<uint8_t> symmetric;
    float smooth[2];
    // Set while a recalculation thread owns the job; the thread clears it
    // before its last look at the counter, a request sets it to start one.
    std::atomic<uint8_t> thread_alive;
    // What the thread reads instead of the net: the harmonics (a sequence
    // lock, so that an edit on the render thread never waits), the
    // resolution and the project version.
    std::atomic<uint32_t> harm_seq;
    std::atomic<uint32_t> harm_words[sizeof(sv_harmonics) / 4];
    std::atomic<int32_t> resolution;
    std::atomic<uint32_t> base_version;
    // One recalculation at a time (the thread's and the one at setup), each
    // reading the harmonics when it starts: the last to run reads the newest
    // and swaps last. The render never takes it.
    smutex build_mutex;
    std::atomic<uint32_t> recalcs;  // finished recalculations (thread and setup)
};

static inline int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// The thread ends after this many 100 ms naps without a change (8 s).
static std::atomic<int> g_idle_naps{80};
void psynth_spectravoice_set_idle_naps(int naps) {
    g_idle_naps.store(naps < 1 ? 1 : naps);
}

// Keeps loops over the voices inside the array whatever the controller holds.
static int sv_poly(const sv_data* d) {
    return clampi(d->ctl[SV_CTL_POLYPHONY], 1, SV_VOICES);
}

// Positions take two bytes per harmonic (16 * 2 = 32), while volume, width and type take one.
static const uint32_t kChunkSize[4] = {32, 16, 16, 16};

// The pointers belong to the net, so they are fetched again before the chunks are used and are not
// freed here. A null entry must be checked by the caller.
static void sv_fetch_chunks(sv_data* d) {
    for (uint32_t i = 0; i < 4; i++) {
        size_t size = 0;
        uint8_t* c = (uint8_t*)psynth_get_chunk((uint32_t)d->mod_num, i, d->net);
        if (c && psynth_get_chunk_info((uint32_t)d->mod_num, i, d->net, &size, nullptr, nullptr) == 0 &&
            size >= kChunkSize[i])
            d->chunks[i] = c;
        else
            d->chunks[i] = nullptr;  // a short chunk from a damaged file reads as empty
    }
}

// Copies the chunks into the snapshot the recalculation reads.
static_assert(sizeof(sv_harmonics) % 4 == 0, "harmonics copied in words");
// Harmonics from a missing chunk stay zero, and a zero volume makes sv_build skip the harmonic.
// Calls must not overlap: the sequence is loaded and then stored, not incremented atomically, so
// two writers could make a half-written copy look complete.
static void sv_snapshot(sv_data* d) {
    sv_fetch_chunks(d);
    sv_harmonics h{};
    for (int i = 0; i < SV_HARMONICS; i++) {
        // Low byte first: position 1098 is stored as 0x4A, 0x04.
        if (d->chunks[0]) h.freq[i] = (uint16_t)(d->chunks[0][2 * i] | (d->chunks[0][2 * i + 1] << 8));
        if (d->chunks[1]) h.vol[i] = d->chunks[1][i];
        if (d->chunks[2]) h.width[i] = d->chunks[2][i];
        if (d->chunks[3]) h.type[i] = d->chunks[3][i];
    }
    uint32_t w[sizeof(sv_harmonics) / 4];
    memcpy(w, &h, sizeof(w));
    const uint32_t seq = d->harm_seq.load(std::memory_order_relaxed);
    // An odd sequence marks the words as being rewritten; readers back off until it is even again.
    d->harm_seq.store(seq + 1, std::memory_order_relaxed);
    // Release on each word: a reader that sees one also sees the odd
    // sequence before it (no fence, which ThreadSanitizer could not follow).
    for (size_t i = 0; i < sizeof(w) / 4; i++) d->harm_words[i].store(w[i], std::memory_order_release);
    d->harm_seq.store(seq + 2, std::memory_order_release);
}

// Copies the words and keeps the copy only if the sequence was even before and unchanged after.
// Otherwise the copy could mix two edits, so the loop takes it again. The waiting is on the
// recalculation side.
static sv_harmonics sv_read_harmonics(sv_data* d) {
    uint32_t w[sizeof(sv_harmonics) / 4];
    for (;;) {
        const uint32_t s1 = d->harm_seq.load(std::memory_order_acquire);
        if (s1 & 1) {
            stime_sleep_ms(1);
            continue;
        }
        // Acquire on each word keeps the second look at the sequence after them.
        for (size_t i = 0; i < sizeof(w) / 4; i++) w[i] = d->harm_words[i].load(std::memory_order_acquire);
        if (d->harm_seq.load(std::memory_order_relaxed) == s1) break;
    }
    sv_harmonics h;
    memcpy(&h, w, sizeof(h));
    return h;
}

// Sine and cosine of q radians, not of q / 128 of a turn. The 128 angles scatter around the circle
// while the amplitude of each pair stays about 32767.
struct sv_phase_tables {
    int32_t sn[128], cs[128];
    sv_phase_tables() {
        for (int q = 0; q < 128; q++) {
            sn[q] = (int32_t)(32767.0 * sin((double)q));
            cs[q] = (int32_t)(32767.0 * cos((double)q));
        }
    }
};
static const sv_phase_tables g_phase;

// Adds amplitude a to one bin at a random phase. Bins accumulate, so overlapping harmonics sum.
// For a = 255 and q = 0, A gets 0 and B gets 32639 / 32767, about 0.996.
static inline void sv_add(float* A, float* B, int bin, int64_t a, uint32_t* r) {
    int q = srand_next_r(r) & 127;
    A[bin] += (float)(int64_t)(a * g_phase.sn[q] / 256) / 32767.0f;
    B[bin] += (float)(int64_t)(a * g_phase.cs[q] / 256) / 32767.0f;
}

// Builds a table of 4096 << res samples from the harmonics; null when
// memory runs out.
static int16_t* sv_build(const sv_harmonics& hs, int res, bool symmetric, uint32_t version,
                         int32_t* out_len) {
    // With res from 0 to 5 this gives 4096 to 131072 samples, a power of two as the position masks
    // need.
    const int32_t L = 4096 << res;
    *out_len = L;
    float* A = (float*)smem_alloc(sizeof(float) * (size_t)L);
    float* B = (float*)smem_alloc(sizeof(float) * (size_t)L);
    int16_t* t = (int16_t*)smem_alloc(sizeof(int16_t) * (size_t)L);
    if (!A || !B || !t) {
        smem_free(A);
        smem_free(B);
        smem_free(t);
        return nullptr;
    }
    memset(A, 0, sizeof(float) * (size_t)L);
    memset(B, 0, sizeof(float) * (size_t)L);
    // One random sequence runs through all harmonics from a fixed seed, so equal input gives an
    // equal table. Changing the number of bins one harmonic covers also shifts the phases drawn
    // for the harmonics after it.
    uint32_t r = 0;
    const int half = L / 2;
    for (int h = 0; h < SV_HARMONICS; h++) {
        const int V = hs.vol[h];
        if (V == 0) continue;
        const int T = clampi(hs.type[h], 0, 18), W = hs.width[h];
        const int64_t Fh = clampi(hs.freq[h], 0, 22050);
        uint8_t curve[256];
        // Type 18 scatters single random bins under a wide window instead of drawing a band. The
        // width serves only as part of the seed here, so changing it picks another pattern rather
        // than a broader one.
        if (T == 18) {
            uint32_t s2 = (uint32_t)(h + W);
            int64_t cc = Fh * half / 22050;
            if (cc > half) cc = half;
            for (int i = 0; i < half; i++) {
                int draw = srand_next_r(&s2);
                int64_t base = 0;
                // The threshold rises with the resolution because there are more bins: at res 0
                // the values 245 to 255 pass, 11 of 256, and at res 5 only 255 does. Bins that
                // fail still call sv_add with 0 and so still draw a phase.
                if ((draw & 255) >= 245 + 2 * res) {
                    int b = srand_next_r(&s2) & 255;
                    base = b * b / 255;
                }
                // The shift scales with the table, so the window reaches half the table to both
                // sides of the centre at any resolution: at res 0 one window step covers 16 bins,
                // and 128 steps cover 2048.
                int64_t idx = ((int64_t)i - cc) >> (res + 4);
                int64_t win = (idx >= -128 && idx <= 127) ? psynth_hsin_table[128 + idx] : 0;
                int64_t a = ((base * win / 255) * V) >> 8;
                sv_add(A, B, i, a, &r);
            }
            // Fades in the lowest bins quadratically: at res 0 they are bins 0 to 63, and bin 32
            // is scaled by 0.25. The bins already hold what earlier harmonics added, so that is
            // scaled as well, while later harmonics are not.
            if (L >= 64) {
                const int n = L / 64;
                for (int i = 0; i < n; i++) {
                    float k = (float)i / (float)n;
                    A[i] *= k * k;
                    B[i] *= k * k;
                }
            }
            continue;
        }
        // Fills the amplitude curve that is stretched over the band, with index 128 at the centre
        // bin.
        switch (T) {
            case 1:
                memset(curve, 255, 256);
                break;
            case 6:
                // Builds a bell from two half-sine pieces: the middle half runs from 127 up to 254
                // and back, the outer half goes from 127 down to 0 at the band edges. Both pieces
                // meet at 127, so there is no jump.
                for (int i = 0; i < 128; i++) {
                    curve[64 + i] = (uint8_t)((psynth_hsin_table[2 * i] >> 1) + 127);
                    curve[(192 + i) & 255] = (uint8_t)((255 - psynth_hsin_table[2 * i]) >> 1);
                }
                break;
            case 7: {
                memset(curve, 0, 256);
                uint32_t s = (uint32_t)W;
                // At most eight spikes, since draws can coincide. The width is the seed, so it
                // changes the pattern along with the bandwidth. The centre peak is written
                // afterwards and overrides a spike that falls on it.
                for (int i = 0; i < 8; i++) curve[srand_next_r(&s) & 255] = 255;
                curve[126] = 128;
                curve[127] = 255;
                curve[128] = 128;
                break;
            }
            case 8:
            case 9:
            case 10:
            case 11:
            case 12:
            case 13:
            case 14:
            case 15:
            case 16:
            case 17:
                for (int i = 0; i < 256; i++) {
                    int x = i < 128 ? 2 * i : 2 * (255 - i);
                    // Type 8 keeps the plain triangle. The others raise it to about the fourth
                    // power for a narrow peak: 254 becomes 252 and then 248, but 128 becomes 64
                    // and then 16.
                    if (T >= 9) {
                        x = x * x >> 8;
                        x = x * x >> 8;
                    }
                    curve[i] = (uint8_t)x;
                }
                break;
            default:
                memcpy(curve, psynth_hsin_table, 256);
                break;
        }
        int n = 1, dw = 0;
        float g = 1.0f;
        // Some types repeat the band at multiples of the position: n is the number of copies, g
        // the volume factor from one copy to the next, and dw the width added per copy. Types not
        // listed draw a single band.
        switch (T) {
            case 2:
                n = 8;
                break;
            case 3:
                n = 8;
                dw = 2;
                break;
            case 4:
                n = 8;
                dw = 4;
                break;
            case 5:
                n = 8;
                dw = 8;
                break;
            case 10:
                n = 16;
                g = 0.8f;
                break;
            case 11:
                n = 16;
                g = 0.6f;
                break;
            case 12:
                n = 16;
                g = 0.5f;
                break;
            case 13:
                n = 16;
                g = 0.25f;
                break;
            case 14:
                n = 16;
                g = 0.8f;
                dw = 8;
                break;
            case 15:
                n = 16;
                g = 0.6f;
                dw = 9;
                break;
            case 16:
                n = 16;
                g = 0.5f;
                dw = 10;
                break;
            case 17:
                n = 16;
                g = 0.25f;
                dw = 11;
                break;
            default:
                break;
        }
        // Position in half bins, hence the division by two further down. It grows with L, so a
        // harmonic keeps its pitch when the resolution changes. Position 1098 with L = 8192 gives
        // 407, which is bin 203.
        int64_t P;
        // The 32-bit product wraps at resolution 5 for positions from 16384 up: 131072 * 22050
        // becomes negative as int32_t, and the clamp below then puts the harmonic at 0. Lower
        // resolutions stay within range.
        if (version < SV_VERSION_WIDE_POS)
            P = (int32_t)((uint32_t)L * (uint32_t)Fh) / 22050;
        else
            P = (int64_t)L * Fh / 22050;
        if (P > L - 1) P = L - 1;
        if (P < 0) P = 0;
        int64_t vol = V;
        for (int k = 0; k < n; k++) {
            int64_t pos = P;
            int width = W;
            if (k >= 1) {
                pos = P * (k + 1);
                // The factor applies to the volume of the previous copy and the fraction is
                // dropped each time: 255 with 0.8 goes to 204, 163, 130.
                vol = (int64_t)(g * (float)vol);
                width = W + k * dw;
            }
            const int64_t c = pos / 2;
            // Half the bandwidth in bins, proportional to L. At L = 8192 it is 1 + width, so width
            // 3 reaches 4 bins to each side. At least 1 is required, because istep divides by it.
            int64_t w = ((int64_t)(L / 16) * (1 + width)) / 512;
            if (w < 1) w = 1;
            // Cuts the band to the lower half of the spectrum. A copy lying wholly above it gets
            // from > to and adds nothing.
            const int64_t from = c - w < 0 ? 0 : c - w, to = c + w < half - 1 ? c + w : half - 1;
            const int64_t istep = 0x200000 / w;
            for (int64_t bin = from; bin <= to; bin++) {
                // Curve index in 14-bit fixed point, counted from the uncut band start so that a
                // band clipped at bin 0 keeps its shape. With w = 4 a bin advances 32 curve
                // points: -128 at the first, 0 at the centre, and 128 at the last, which is
                // skipped.
                int64_t idx = (-128 * 16384 + (bin - (c - w)) * istep) >> 14;
                if (idx < -128 || idx > 127) continue;
                sv_add(A, B, (int)bin, vol * curve[128 + idx] / 256, &r);
            }
        }
    }
    // Fills the upper half of the spectrum from the lower. Here bin i pairs with L - 1 - i and
    // both parts change sign.
    if (!symmetric) {
        for (int i = 0; i < half; i++) {
            A[L - 1 - i] = -A[i];
            B[L - 1 - i] = -B[i];
        }
    } else {
        // Bin i pairs with L - i, with B even and A odd. With that symmetry the transform leaves
        // the whole signal in B, the array that is read afterwards.
        for (int i = 1; i < half; i++) {
            B[L - i] = B[i];
            A[L - i] = -A[i];
        }
    }
    // Bin 0 is the constant part; clearing it keeps an offset out of the waveform.
    A[0] = B[0] = 0;
    sdsp_fft_float(0, A, B, L);
    // Scales the loudest sample to full range, so harmonic volumes matter only relative to each
    // other. An empty spectrum has a peak of 0 and yields silence instead of a division by zero.
    float top = 0;
    for (int i = 0; i < L; i++) top = fmaxf(top, fabsf(B[i]));
    for (int i = 0; i < L; i++) {
        float v = top > 0 ? B[i] / top * 32768.0f : 0.0f;
        int32_t s = (int32_t)v;
        t[i] = (int16_t)clampi(s, -32767, 32767);
    }
    smem_free(A);
    smem_free(B);
    return t;
}

// One recalculation: the table is swapped under the module mutex, which the
// render only tries.
static void sv_recalc(sv_data* d) {
    smutex_lock(&d->build_mutex);
    const sv_harmonics h = sv_read_harmonics(d);
    int32_t len = 0;
    int16_t* t = sv_build(h, clampi(d->resolution.load(), 0, 5), d->symmetric.load() != 0,
                          d->base_version.load(), &len);
    if (t) {
        int err = smutex_lock(&d->mutex);
        if (err != 0) {
            slog_printf("CV recalc_samples: mutex lock error %d\n", err);
            smem_free(t);
        } else {
            int16_t* old = d->table;
            d->table = t;
            d->table_len = len;
            smutex_unlock(&d->mutex);
            // The old table can be freed after the unlock, because readers use the pointer only
            // while they hold the mutex.
            smem_free(old);
            d->recalcs.fetch_add(1);
        }
    }
    smutex_unlock(&d->build_mutex);
}

// Polls the change counter, rebuilds when it moved, and ends after enough idle naps or on stop.
static void* sv_thread(void* arg) {
    sv_data* d = (sv_data*)arg;
    if (d->mod_num < 0) return nullptr;
    int naps = 0;
    while (!d->stop.load()) {
        int32_t now = d->change_counter.load();
        if (now != d->last_seen) {
            // Noted before the build, so an edit made during it leaves the counter different and
            // causes another pass. Several edits during one build are covered by a single further
            // pass.
            d->last_seen = now;
            sv_recalc(d);
            naps = 0;
            continue;
        }
        if (naps >= g_idle_naps.load()) {
            // Leaving: let go of the job first, then look once more, so that
            // a request that came meanwhile either sees us gone (and starts a
            // new thread) or is taken on here.
            d->thread_alive.store(0);
            if (d->change_counter.load() == d->last_seen || d->stop.load()) return nullptr;
            uint8_t expected = 0;
            if (!d->thread_alive.compare_exchange_strong(expected, 1)) return nullptr;  // a new thread has it
            naps = 0;
            continue;
        }
        // A 100 ms nap in slices, so that close does not wait for it.
        for (int i = 0; i < 10 && !d->stop.load() && d->change_counter.load() == d->last_seen; i++)
            stime_sleep_ms(10);
        naps++;
    }
    d->thread_alive.store(0);
    return nullptr;
}

static void sv_request_recalc(sv_data* d) {
    // Must come before the look at thread_alive. A thread that is leaving clears the flag and then
    // reads the counter, so one of the two sides notices the other.
    d->change_counter.fetch_add(1);
    uint8_t expected = 0;
    // A live thread sees the new count before it leaves.
    if (!d->thread_alive.compare_exchange_strong(expected, 1)) return;
    if (!sthread_is_empty(&d->thread)) sthread_destroy(&d->thread, INT_MAX);  // it has let go
    // If no thread could be started, the flag is cleared again so that the next request can try.
    if (d->stop.load() || sthread_create(&d->thread, d, sv_thread, d) != 0) d->thread_alive.store(0);
}

// Table samples per output frame as 16.16 fixed point. Pitch 15360 gives 16726 samples per second,
// which at 44100 Hz is 24856, or about 0.38 of a sample per frame. A rate of 0 or less gives a
// standing position.
static uint32_t sv_step(int32_t pitch, int rate) {
    if (rate <= 0) return 0;
    return (uint32_t)(((uint64_t)psynth_pitch_to_freq(pitch / 4) << 16) / (uint64_t)rate);
}

static void sv_set_step(sv_voice* v, int32_t pitch, int rate) {
    uint32_t s = sv_step(pitch, rate);
    v->step_int = (int32_t)(s >> 16);
    v->step_frac = s & 0xfffc;
}

// Modes 1 and 3 are the mono ones, and the render follows the resulting channel count.
static void sv_set_outputs(uint32_t mn, sv_data* d, psynth_net* net) {
    int mode = d->ctl[SV_CTL_MODE];
    psynth_set_number_of_outputs((mode == 1 || mode == 3) ? 1 : 2, mn, net);
}

// Shows the selected harmonic in the four harmonic controllers. Values are clamped because chunk
// contents may lie outside the controller ranges; a missing chunk leaves its controller as it was.
static void sv_load_harmonic(uint32_t mn, sv_data* d, psynth_net* net) {
    sv_fetch_chunks(d);
    const int h = clampi(d->ctl[SV_CTL_HARMONIC], 0, SV_HARMONICS - 1);
    // The host reads these while the render loads them.
    if (d->chunks[0])
        psynth_ctl_store(&d->ctl[SV_CTL_H_FREQ],
                         clampi(d->chunks[0][2 * h] | (d->chunks[0][2 * h + 1] << 8), 0, 22050));
    if (d->chunks[1]) psynth_ctl_store(&d->ctl[SV_CTL_H_VOLUME], d->chunks[1][h]);
    if (d->chunks[2]) psynth_ctl_store(&d->ctl[SV_CTL_H_WIDTH], d->chunks[2][h]);
    if (d->chunks[3]) psynth_ctl_store(&d->ctl[SV_CTL_H_TYPE], clampi(d->chunks[3][h], 0, 18));
    if (psynth_module* m = psynth_get_module(mn, net)) m->change_counter.fetch_add(1);
}

// Mode and harmonic selection store their value themselves and return 1, because the follow-up
// call reads it back from ctl[]. The other cases return 0 and leave the storing to the net.
static int64_t sv_set_ctl(uint32_t mn, sv_data* d, psynth_event* e, psynth_net* net) {
    const int c = e->note.ctl;
    const int v = e->note.value;
    psynth_module* m = psynth_get_module(mn, net);
    switch (c) {
        case SV_CTL_MODE:
            psynth_apply_ctl_value(m, e);
            sv_set_outputs(mn, d, net);
            return 1;
        case SV_CTL_HARMONIC:
            psynth_ctl_store(&d->ctl[SV_CTL_HARMONIC], v > 15 ? 15 : v);
            sv_load_harmonic(mn, d, net);
            return 1;
        case SV_CTL_H_FREQ:
        case SV_CTL_H_VOLUME:
        case SV_CTL_H_WIDTH:
        case SV_CTL_H_TYPE:
        case SV_CTL_RESOLUTION: {
            sv_fetch_chunks(d);
            const int h = clampi(d->ctl[SV_CTL_HARMONIC], 0, SV_HARMONICS - 1);
            if (c == SV_CTL_H_FREQ && d->chunks[0]) {
                // Stored as the net will store the controller (clamped to 22050).
                int f = v > 22050 ? 22050 : v;
                d->chunks[0][2 * h] = (uint8_t)(f & 255);
                d->chunks[0][2 * h + 1] = (uint8_t)(f >> 8);
            } else if (c >= SV_CTL_H_VOLUME && c <= SV_CTL_H_TYPE && d->chunks[c - SV_CTL_H_VOLUME + 1]) {
                uint8_t b = (uint8_t)(v & 255);
                if (c == SV_CTL_H_TYPE && b > 18) b = 18;
                // Volume, width and type map to chunks 1, 2 and 3.
                d->chunks[c - SV_CTL_H_VOLUME + 1][h] = b;
            } else if (c == SV_CTL_RESOLUTION) {
                // The recalculation reads this copy, not ctl[], which does not hold the new value
                // yet at this point.
                d->resolution.store(clampi(v, 0, 5));
            }
            // The snapshot has to precede the request, so that a thread woken by the new count
            // finds the edited harmonics.
            sv_snapshot(d);
            sv_request_recalc(d);
            return 0;
        }
        case SV_CTL_SYMMETRIC:
            d->symmetric.store(v != 0);
            sv_snapshot(d);
            sv_request_recalc(d);
            return 0;
        default:
            return 0;
    }
}

static int64_t sv_note_on(sv_data* d, const psynth_event* e, psynth_net* net) {
    int n = 0;
    if (d->all_idle) {
        d->next_voice = 0;
    } else {
        // A voice still holding this id is released and loses it. It fades out on its own, and
        // later events for the id reach the new voice.
        for (sv_voice& v : d->voices)
            if (v.id == e->id) {
                v.held = 0;
                v.id = -1;
                break;
            }
        // Takes a voice that is not playing, or steals one when all within the polyphony are busy.
        n = psynth_find_free_voice(&d->next_voice, sv_poly(d),
                                   [d](int i) { return d->voices[i].playing != 0; });
    }
    sv_voice* v = &d->voices[n];
    v->mix.reset = 1;
    if (v->playing && d->ctl[SV_CTL_ATTACK] != 0) v->mix.declick = 1;
    v->playing = 1;
    sv_set_step(v, e->note.pitch, net->sampling_freq);
    const int32_t tl = d->table_len.load(std::memory_order_relaxed);
    const int32_t len = tl > 0 ? tl : 1;
    // Works as a wrap because the length is a power of two. Without a table the length counts as 1
    // and the start is 0. The render masks again, so a table swapped in meanwhile does no harm to
    // the position.
    v->pos = d->next_start & (len - 1);
    v->frac = 0;
    d->next_start += 333;
    v->id = e->id;
    v->vel = (int16_t)e->note.value;
    v->level = 0;
    v->held = 1;
    v->pan = 128;
    d->all_idle = 0;
    return 1;
}

// Modes 2 and 3 take the sample as it is, mode 4 fits a cubic through four neighbours, and the
// rest interpolate linearly. Indices are masked, so reads wrap around the table ends.
static inline int32_t sv_read(const int16_t* s, int32_t mask, int32_t i, uint32_t fr, int mode) {
    if (mode == 2 || mode == 3) return s[i & mask];
    if (mode == 4) {
        int64_t ym1 = s[(i - 1) & mask], y0 = s[i & mask], y1 = s[(i + 1) & mask], y2 = s[(i + 2) & mask];
        // The fraction becomes 13 bits here, 0 to 8191, matching the shifts by 13. At t = 0 the
        // result is y0, and it approaches y1 as t nears 8192.
        int64_t t = fr >> 3;
        int64_t a1 = (y1 - ym1) / 2;
        int64_t a2 = ym1 + 2 * y1 - y2 / 2 - (5 * y0) / 2;
        int64_t a3 = (3 * (y0 - y1) + y2 - ym1) / 2;
        return (int32_t)(y0 + ((t * (a1 + ((t * (a2 + ((t * a3) >> 13))) >> 13))) >> 13));
    }
    int32_t f = (int32_t)(fr >> 1);
    // The weights add up to 32767, which keeps the sum within 32 bits. The result can fall just
    // short of the sample: 1000 at f = 0 reads as 999.
    return ((0x7fff - f) * s[i & mask] + f * s[(i + 1) & mask]) >> 15;
}

static int64_t sv_render(uint32_t mn, sv_data* d, psynth_net* net) {
    if (d->all_idle) return 0;
    // While a table is being swapped or copied the block is skipped: nothing is mixed and the
    // voices keep their positions.
    if (smutex_trylock(&d->mutex) != 0) return 0;
    psynth_module* m = psynth_get_module(mn, net);
    const int frames = m->frames, offset = m->offset, rate = net->sampling_freq;
    const int outs = m->output_channels < 2 ? 1 : 2;
    const int mode = clampi(d->ctl[SV_CTL_MODE], 0, 4);
    float* buf[2] = {psynth_get_temp_buf(mn, net, 0), psynth_get_temp_buf(mn, net, 1)};
    d->all_idle = 1;
    // 256 controller units are one second: at 48000 Hz a value of 256 is 48000 frames and 1 is
    // 187.
    int32_t a = (int32_t)((int64_t)clampi(d->ctl[SV_CTL_ATTACK], 0, 512) * rate / 256);
    int32_t r = (int32_t)((int64_t)clampi(d->ctl[SV_CTL_RELEASE], 0, 512) * rate / 256);
    // Rounding down makes 48000 frames 47104, and anything below 1024 becomes 0, an immediate
    // change.
    if (net->base_version < SV_VERSION_EXACT_ENV) {
        a &= ~1023;
        r &= ~1023;
    }
    const uint32_t astep = a > 0 ? SV_ENV_MAX / (uint32_t)a : SV_ENV_MAX;
    const uint32_t rstep = r > 0 ? SV_ENV_MAX / (uint32_t)r : SV_ENV_MAX;
    const bool envelope = d->ctl[SV_CTL_ATTACK] != 0 || d->ctl[SV_CTL_RELEASE] != 0;
    const bool sustain = d->ctl[SV_CTL_SUSTAIN] != 0;
    int result = 0;
    const bool ok = buf[0] && buf[1] && frames > 0 && frames <= net->max_buf_size;
    for (int vi = 0; vi < sv_poly(d) && ok; vi++) {
        sv_voice* v = &d->voices[vi];
        if (!v->playing) continue;
        d->all_idle = 0;
        // With attack and release both zero there is no fade to play, so a voice that is released
        // or does not sustain ends before producing a frame.
        if (!envelope && !(v->held && sustain)) {
            v->playing = 0;
            v->id = -1;
            continue;
        }
        // The voice stays playing and starts to sound once a table exists.
        if (!d->table || d->table_len <= 0) continue;
        const int16_t* s = d->table;
        const int32_t mask = d->table_len - 1, half = d->table_len / 2;
        // The table may have become shorter since the last block, so the stored position is
        // wrapped again.
        int32_t pos = v->pos & mask;
        uint32_t frac = v->frac;
        uint32_t level = v->level;
        int32_t held = v->held;
        int produced = frames;
        for (int j = 0; j < frames; j++) {
            float o0 = (float)sv_read(s, mask, pos, frac, mode) / 32768.0f;
            // The right channel reads half a table ahead, which gives a different signal from the
            // same table.
            float o1 = outs > 1 ? (float)sv_read(s, mask, pos + half, frac, mode) / 32768.0f : 0.0f;
            frac += v->step_frac;
            if (frac > 0xffff) {
                pos++;
                frac &= 0xffff;
            }
            pos = (pos + v->step_int) & mask;
            bool end = false;
            if (!held) {
                float g = (float)(level >> 15) / 32768.0f;
                o0 *= g;
                o1 *= g;
                // Ends the voice on this frame. The subtraction after it may wrap, which does not
                // matter because the level is reset to 0 on leaving the loop.
                if (level < rstep) end = true;
                level -= rstep;
            } else if (!(level == SV_ENV_MAX && sustain)) {
                float g = (float)(level >> 15) / 32768.0f;
                o0 *= g;
                o1 *= g;
                // Without sustain the note turns to release by itself as soon as the attack
                // reaches the top.
                if (level + astep > 0x3fffffffu && !sustain) {
                    level = SV_ENV_MAX;
                    held = 0;
                } else {
                    level = level + astep > SV_ENV_MAX ? SV_ENV_MAX : level + astep;
                }
            }
            buf[0][j] = o0;
            buf[1][j] = o1;
            if (end) {
                v->playing = 0;
                v->id = -1;
                level = 0;
                // The buffers hold valid samples only up to here; the count passed on keeps the
                // mixer from taking the rest of the block.
                produced = j + 1;
                break;
            }
        }
        v->pos = pos;
        v->frac = frac;
        v->level = level;
        v->held = held;
        int64_t vol = (int64_t)v->vel * clampi(d->ctl[SV_CTL_VOLUME], 0, 256) / 2;
        // Both centred (128 and 128) give 0x8000. With the voice centred, the controller runs from
        // 0 at one end to 0x10000 at the other. Volume and pan then travel in one 64-bit value,
        // pan in the upper half.
        int64_t pan = (int64_t)(clampi(d->ctl[SV_CTL_PANNING], 0, 256) + v->pan) * 256 - 0x8000;
        result = psynth_render_internal_rate(result, m->out_bufs, outs, offset, frames, buf[0],
                                             outs > 1 ? buf[1] : nullptr, produced,
                                             (vol & 0xFFFFFFFF) | (pan << 32), &v->mix, d->smooth, rate);
    }
    // Reached on every path after the lock, since the voice loop leaves a voice with continue and
    // not with return.
    smutex_unlock(&d->mutex);
    return result;
}

static const psynth_module_type sv_type = {
    .name = "SpectraVoice",
    .info =
        "SpectraVoice synthesizes sound with a complex spectrum. The spectrum is a graph where "
        "the X-axis is the frequency and the Y-axis is the amplitude (loudness). You can place "
        "16 harmonics on this graph, specifying the position, amplitude, shape and width for "
        "each.\nLocal controllers: Panning",
    .info_ru =
        "SpectraVoice синтезирует звук со сложным спектром. Спектр - это график, где по оси "
        "X отложена частота, а по оси Y - амплитуда (громкость). На этот график можно "
        "поместить 16 гармоник, задав для каждой положение, амплитуду, форму и ширину.\n"
        "Локальные контроллеры: Панорама",
    .color = "#FF00E8",
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR,
    .flags2 = PSYNTH_FLAG2_RENDER_CHUNKS,
    .data_size = sizeof(sv_data),
};

int64_t psynth_spectravoice(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&sv_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    sv_data* d = m ? (sv_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            psynth_reserve_ctls(mn, SV_CTLS, net);
            struct {
                int text;
                const char* label;
                int min, max, def, type, group, normal;
            } t[SV_CTLS] = {
                {80, "", 0, 256, 128, 0, 0, -1},
                {85, "", 0, 256, 128, 0, 0, 128},
                {87, psynth_text(73), 0, 512, 1, 0, 1, -1},
                {89, psynth_text(73), 0, 512, 512, 0, 1, -1},
                {90, psynth_text(58), 1, SV_VOICES, 8, 1, 1, -1},
                {91, "HQ;HQmono;LQ;LQmono;HQspline", 0, 4, 4, 1, 1, -1},
                {92, psynth_text(0), 0, 1, 1, 1, 1, -1},
                {396, "", 0, 5, 1, 1, 2, -5},
                {397, "", 0, 15, 0, 1, 3, -1},
                {398, psynth_text(61), 0, 22050, 1098, 1, 3, 1098},
                {399, "", 0, 255, 255, 1, 3, -1},
                {400, "", 0, 255, 3, 1, 3, -1},
                {401, psynth_text(28), 0, 18, 0, 1, 3, -1},
            };
            // The row index is the controller number, and each controller is bound to its own slot
            // in ctl[], so rows must stay in enum order.
            for (int i = 0; i < SV_CTLS; i++)
                psynth_register_ctl(mn, psynth_text(t[i].text), t[i].label, t[i].min, t[i].max, t[i].def,
                                    (uint8_t)t[i].type, &d->ctl[i], t[i].normal, (uint8_t)t[i].group, net);
            psynth_set_ctl_show_offset(mn, SV_CTL_PANNING, -128, net);
            m = psynth_get_module(mn, net);
            d = (sv_data*)m->data;
            d->self = d;
            d->mod_num = mod_num;
            d->net = net;
            for (sv_voice& v : d->voices) {
                v = sv_voice{};
                v.id = -1;
                v.pan = 128;
            }
            d->all_idle = 1;
            d->table = nullptr;
            d->table_len = 0;
            d->next_start = 0;
            d->next_voice = 0;
            for (uint32_t i = 0; i < 4; i++) psynth_new_chunk(mn, i, kChunkSize[i], 0, 0, net);
            sv_fetch_chunks(d);
            // Writes the controller defaults into harmonic 0, the one selected at first, so that
            // chunks and controllers agree from the start.
            if (d->chunks[0]) {
                d->chunks[0][0] = (uint8_t)(d->ctl[SV_CTL_H_FREQ] & 255);
                d->chunks[0][1] = (uint8_t)(d->ctl[SV_CTL_H_FREQ] >> 8);
            }
            if (d->chunks[1]) d->chunks[1][0] = (uint8_t)d->ctl[SV_CTL_H_VOLUME];
            if (d->chunks[2]) d->chunks[2][0] = (uint8_t)d->ctl[SV_CTL_H_WIDTH];
            if (d->chunks[3]) d->chunks[3][0] = (uint8_t)d->ctl[SV_CTL_H_TYPE];
            const int rate = psynth_rate(net);
            // Coefficients of a one-pole smoother at 100 Hz, adding up to 1. At 48000 Hz c is
            // about 0.987, and the new input gets about 0.013.
            float c = (float)exp(-2.0 * M_PI * 100.0 / rate);
            d->smooth[0] = 1.0f - c;
            d->smooth[1] = c;
            psynth_get_temp_buf(mn, net, 0);
            psynth_get_temp_buf(mn, net, 1);
            smutex_init(&d->mutex, 0);
            smutex_init(&d->build_mutex, 0);
            memset((void*)&d->thread, 0, sizeof(d->thread));
            d->stop.store(0);
            d->change_counter.store(0);
            d->last_seen = 0;
            d->thread_alive.store(0);
            d->symmetric.store(0);
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            // The recalculation thread may be running (started by edits before
            // the setup): it reads these, and sv_recalc waits for its turn.
            d->base_version.store(net->base_version);
            d->resolution.store(clampi(d->ctl[SV_CTL_RESOLUTION], 0, 5));
            sv_snapshot(d);
            // Runs on the calling thread, so unless the build or the lock fails, the table is in
            // place when setup returns.
            sv_recalc(d);
            sv_set_outputs(mn, d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            for (sv_voice& v : d->voices) {
                v.playing = 0;
                v.id = -1;
            }
            d->all_idle = 1;
            return 1;
        case PSYNTH_CMD_CLOSE:
            // The order matters: the thread must be told to stop and have ended before the mutexes
            // and the table it uses go away.
            d->stop.store(1);
            sthread_destroy(&d->thread, INT_MAX);
            smutex_destroy(&d->mutex);
            smutex_destroy(&d->build_mutex);
            d->table = (int16_t*)smem_free(d->table);
            d->table_len = 0;
            return 1;
        case PSYNTH_CMD_SET_CTL:
            return sv_set_ctl(mn, d, e, net);
        case PSYNTH_CMD_RENDER:
            return sv_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            return sv_note_on(d, e, net);
        case PSYNTH_CMD_ALL_NOTES_OFF:
            // Dropping the ids as well means that later pitch or velocity events cannot reach the
            // fading voices.
            for (sv_voice& v : d->voices) {
                v.held = 0;
                v.id = -1;
            }
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
            if (!d->all_idle && e->note.ctl == SV_CTL_PANNING)
                for (int i = 0; i < sv_poly(d); i++)
                    if (d->voices[i].id == e->id) {
                        // Brings the 0 to 0x8000 controller range to 0 to 256, with 0x4000 at the
                        // centre, 128. If no voice has the id, the event changes the module's own
                        // controller instead.
                        d->voices[i].pan = e->note.value >> 7;
                        return 1;
                    }
            return sv_set_ctl(mn, d, e, net);
        case PSYNTH_CMD_SET_PITCH:
        case PSYNTH_CMD_SET_VELOCITY:
        case PSYNTH_CMD_NOTE_OFF:
            if (d->all_idle) return 0;
            break;
        default:
            return 0;
    }
    const int poly = sv_poly(d);
    // Note-off looks through all voices, since the polyphony may have been lowered after the note
    // began and the voice would otherwise stay held.
    for (int i = 0; i < (e->command == PSYNTH_CMD_NOTE_OFF ? SV_VOICES : poly); i++) {
        sv_voice* v = &d->voices[i];
        if (v->id != e->id) continue;
        if (e->command == PSYNTH_CMD_SET_PITCH) {
            sv_set_step(v, e->note.pitch, net->sampling_freq);
            // A pitch event carries a velocity too.
            v->vel = (int16_t)e->note.value;
        } else if (e->command == PSYNTH_CMD_SET_VELOCITY) {
            v->vel = (int16_t)e->note.value;
        } else {
            v->held = 0;
        }
        break;
    }
    return 1;
}

// Counts completed swaps, so a caller can tell that a requested rebuild has taken effect. A failed
// build does not count.
uint32_t psynth_spectravoice_recalcs(int32_t mod_num, psynth_net* net) {
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    if (!m || !m->data) return 0;
    return ((sv_data*)m->data)->recalcs.load();
}

// Returns the full table length even when max is smaller and less was copied; with a null out it
// just reports the length. It waits for the mutex, and a render that runs meanwhile skips its
// block.
int32_t psynth_spectravoice_copy_table(int32_t mod_num, psynth_net* net, int16_t* out, int32_t max) {
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    if (!m || !m->data) return 0;
    sv_data* d = (sv_data*)m->data;
    // Under the mutex: the recalculation thread may be swapping the table.
    smutex_lock(&d->mutex);
    int32_t len = d->table ? d->table_len.load() : 0;
    if (out && len > 0) memcpy(out, d->table, sizeof(int16_t) * (size_t)(len < max ? len : max));
    smutex_unlock(&d->mutex);
    return len;
}
