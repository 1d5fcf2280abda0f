// The "DrumSynth" module type: up to eight one-shot drum voices whose sound
// the note picks: in every octave C..D# a bass drum (a rotation sine
// oscillator), E..F# a hi-hat and G..B a snare (noise, optionally through a
// state-variable filter); the octave picks one of ten recipes of each.
// Frequency and amplitude follow three linear segments. Voices run at
// 44100 Hz and are resampled to the net's rate when it differs.
#include <cmath>
#include <cstring>

#include "base/smem.h"
#include "base/sprofile.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// Size of the fixed voice array and upper limit of the polyphony controller.
#define DS_VOICES 8
#define DS_RATE 44100
// A project with exactly this version number carries the key in note.ctl instead of note.pitch.
#define DS_VERSION_KEY_IN_CTL 0x01070000u

// The values are positions in the table registered under PSYNTH_CMD_INIT, so the two must keep the
// same order; the three group pannings therefore come last.
enum {
    DS_CTL_VOLUME,
    DS_CTL_PANNING,
    DS_CTL_POLYPHONY,
    DS_CTL_BASS_VOLUME,
    DS_CTL_BASS_POWER,
    DS_CTL_BASS_TONE,
    DS_CTL_BASS_LENGTH,
    DS_CTL_HIHAT_VOLUME,
    DS_CTL_HIHAT_LENGTH,
    DS_CTL_SNARE_VOLUME,
    DS_CTL_SNARE_TONE,
    DS_CTL_SNARE_LENGTH,
    DS_CTL_BASS_PANNING,
    DS_CTL_HIHAT_PANNING,
    DS_CTL_SNARE_PANNING,
};

// Three linear segments between four breakpoints.
struct ds_segments {
    // Breakpoints of the oscillator step or filter coefficient, scaled so that 32768 stands for 1.
    int32_t freq[4];
    int32_t amp[4];
    // Frames at DS_RATE since the start of the note, meant to rise from one breakpoint to the
    // next.
    int32_t time[4];
    int32_t seg;  // -1: not started
    // Frames still to play in the current segment; ds_advance moves on when it reaches 0.
    int32_t left;
    int32_t cur_freq, cur_amp;  // value << 15
    // Added once per frame, in the same << 15 scale as the current values.
    int32_t freq_step, amp_step;
};

// A voice uses either tone_seg with x and y, or noise_seg with the filter and seed fields,
// depending on whether tone or noise is set.
struct ds_voice {
    uint8_t playing, tone, noise;
    // Index into group_pan in ds_render: 0 bass, 1 hi-hat, 2 snare.
    uint8_t pan_group;
    // Note that later commands can address, or -1 when the voice is finished or its id was used
    // again.
    int32_t id;
    int32_t level;
    // Point on a circle of radius about 32768; y is the sine that gets heard.
    int32_t x, y;
    ds_segments tone_seg;
    // mode 8 plays the noise unfiltered, 0 takes the band output of the filter and 1 the high
    // output. variant picks the noise generator, and a larger q damps the filter more.
    int32_t q, mode, variant;
    int32_t band, low;
    ds_segments noise_seg;
    uint32_t seed;
    int32_t diff_stages;
    // Last input of each difference stage, kept so that blocks join without a jump.
    float diff[4];
    psynth_mix_state mix;
    int32_t pan;
};

// Controller variables in memory order (not controller order).
struct ds_data {
    int32_t volume, panning, poly;
    int32_t bass_volume, bass_power, bass_tone, bass_length, bass_panning;
    int32_t hihat_volume, hihat_length, hihat_panning;
    int32_t snare_volume, snare_tone, snare_length, snare_panning;
    ds_voice voices[DS_VOICES];
    // Set when a render found no playing voice; ds_note_on then starts again from voice 0, and
    // commands for single voices are ignored.
    uint8_t all_idle;
    int32_t next_voice;
    psynth_resampler* resampler;
    float smooth[2];
    // Holds one voice at a time before it is mixed; scratch_frames is its size, and 0 when there
    // is no memory.
    float* scratch;
    int32_t scratch_frames;
};

static inline int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}
// 32-bit wrap-around arithmetic: an unstable filter wraps instead of
// overflowing into undefined behaviour.
static inline int32_t wmul(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a * (uint32_t)b);
}
static inline int32_t wadd(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a + (uint32_t)b);
}

static int ds_poly(const ds_data* d) {
    return clampi(d->poly, 1, DS_VOICES);
}

// Looks among the first limit voices. Commands pass the current polyphony, while ds_note_on passes
// DS_VOICES to reach voices left over from a higher setting.
static ds_voice* ds_find(ds_data* d, int32_t id, int limit) {
    for (int i = 0; i < limit && i < DS_VOICES; i++)
        if (d->voices[i].id == id) return &d->voices[i];
    return nullptr;
}

// Puts the sound state back to its start but leaves id, level, pan, mix and seed, which the
// callers set or carry on.
static void ds_reset_voice(ds_voice* v) {
    v->playing = v->tone = v->noise = 0;
    // Starting at (32768, 0) makes the sine begin at zero and at full radius.
    v->x = 32768;
    v->y = 0;
    v->tone_seg.seg = v->noise_seg.seg = -1;
    v->q = 10000;
    v->mode = 0;
    v->variant = 0;
    v->band = v->low = 0;
    v->diff_stages = 0;
    for (float& s : v->diff) s = 0;
}

static void set4(int32_t* dst, int32_t a, int32_t b, int32_t c, int32_t e) {
    dst[0] = a;
    dst[1] = b;
    dst[2] = c;
    dst[3] = e;
}

// Fills the breakpoints for octave g; key n, from 0 to 3, stretches them and also shapes the last
// recipe. A frequency value c turns the oscillator by about c / 32768 radians per frame, so 650 is
// near 139 Hz.
static void ds_bass(ds_data* d, ds_segments* s, int g, int n) {
    // Squaring gives finer steps at the low end: tone 64 becomes 16, 128 becomes 64 and 256 stays
    // 256.
    const int32_t T = clampi(d->bass_tone, 0, 256) * clampi(d->bass_tone, 0, 256) >> 8;
    const int32_t BP = clampi(d->bass_power, 0, 256);
    const int32_t len = clampi(d->bass_length, 0, 256);
    // Length 128 leaves a time as it is, 64 halves it and 256 doubles it.
    auto L = [len](int32_t x) { return len * x / 128; };
    // Runs from 16384 at power 0 to 32768 at power 256, so the middle of the drum doesn't vanish
    // at low power.
    const int32_t a_mid = 16384 + (BP / 2) * 128;
    switch (g) {
        case 0:
        case 1:
        case 2:
        case 3: {
            static const int32_t f0[4] = {10000, 0, 5000, 32768};
            // With the default tone of 64 the pitch moves from f0 to 650 within 8 frames for the
            // punch at the start, then falls slowly to 0.
            set4(s->freq, f0[g], 400 + (T * 4000 >> 8), 0, 0);
            set4(s->amp, 32768, BP * 128, 0, 0);
            // The added 8, 9 and 10 keep the times rising even at length 0, where the L terms
            // vanish.
            set4(s->time, 0, 8, L(6000) + 9, L(6000) + 10);
            break;
        }
        case 4:
            set4(s->freq, 32768, 200 + (T * 4000 >> 8), 100 + (T * 2000 >> 8), 0);
            set4(s->amp, 32768, a_mid, BP * 128, 0);
            set4(s->time, 0, 8, L(6000) + 9, 2 * L(6000) + 10);
            break;
        case 5:
            set4(s->freq, 32768, 200 + (T * 4000 >> 8), 90 + (T * 2000 >> 8), 400 + (T * 15000 >> 8));
            set4(s->amp, 32768, a_mid, BP * 128, 0);
            set4(s->time, 0, 8, L(6000) + 9, L(6000) + L(3000) + 10);
            break;
        case 6:
            set4(s->freq, 32768, 200 + (T * 4000 >> 8), 80 + (T * 2000 >> 8), 0);
            set4(s->amp, 0, a_mid, BP * 128, 0);
            set4(s->time, 0, 8, L(6000) + 9, 2 * L(6000) + 10);
            break;
        case 7:
        case 8:
            set4(s->freq, 32768, 400 + (T * 8000 >> 8), 200 + (T * 2000 >> 8), 0);
            if (g == 7)
                set4(s->amp, 32768, a_mid, BP * 128, 0);
            else
                set4(s->amp, 32768, ((BP / 2) * 20768 + 2658304) / 256, BP * 10768 / 256, 0);
            set4(s->time, 0, 8, L(6000) + 9, 2 * L(6000) + 10);
            break;
        default:
            // The second pitch is the first divided by n + 2, so C falls to a half and D# to a
            // fifth.
            set4(s->freq, T * 128 + 20, (T * 128 + 20) / (n + 2), 0, 0);
            set4(s->amp, 32768, BP * (32788 / (n + 2)) / 256, 0, 0);
            set4(s->time, 0, L(10000) + 8, 2 * L(10000) + 9, 2 * L(10000) + 10);
            break;
    }
    static const int32_t grow[4] = {0, 50, 200, 400};
    // The first time is left at 0 and the others move together, so the opening sweep grows: where
    // it lasts 8 frames on C it lasts 58, 208 and 408 on C#, D and D#.
    for (int i = 1; i < 4; i++) s->time[i] += grow[n];
}

static void ds_hihat(ds_data* d, ds_segments* s, int g) {
    const int32_t len = clampi(d->hihat_length, 0, 256);
    auto L = [len](int32_t x) { return len * x / 128; };
    // Hi-hats play unfiltered noise, so this value is stepped along but doesn't shape the sound.
    set4(s->freq, 22000, 22000, 22000, 0);
    switch (g) {
        case 0:
            // The level climbs for the whole length and drops within one frame, like a drum played
            // backwards.
            set4(s->amp, 0, 32878, 0, 0);
            set4(s->time, 0, L(5000) + 1, L(5000) + 2, L(5000) + 3);
            break;
        case 1:
            set4(s->amp, 32768, 32878, 1000, 0);
            set4(s->time, 0, L(5000) + 1, L(5000) + 2, L(5000) + 5003);
            break;
        case 2:
            // The level falls to 0, jumps up within one frame and falls again, which makes two
            // hits.
            set4(s->amp, 32768, 0, 32878, 0);
            set4(s->time, 0, L(1000) + 1, L(1000) + 2, 2 * L(1000) + 3);
            break;
        case 3:
            set4(s->amp, 32768, 8192, 0, 0);
            set4(s->time, 0, L(3000) + 1, L(3000) + L(50000) + 2, L(3000) + L(50000) + 3);
            break;
        case 4:
            set4(s->amp, 32768, 16384, 0, 0);
            set4(s->time, 0, L(5000) + 1, L(5000) + L(30000) + 2, L(5000) + L(30000) + 3);
            break;
        case 5:
            set4(s->amp, 0, 32768, 0, 0);
            set4(s->time, 0, L(2000) + 1, 2 * L(2000) + 2, 2 * L(2000) + 3);
            break;
        case 6:
            set4(s->amp, 0, 10959, 32768, 0);
            set4(s->time, 0, L(30000) + 1, L(30000) + L(60000) + 2, L(30000) + L(60000) + L(2000) + 3);
            break;
        default: {
            static const int32_t a2[3] = {32768, 10922, 5461};
            // g is at least 7 here and at most 9, because ds_note_on limits the key to 119; the
            // index relies on that.
            set4(s->amp, 32768, 0, a2[g - 7], 0);
            set4(s->time, 0, L(2000) + 1, 2 * L(2000) + 2, 3 * L(2000) + 3);
            break;
        }
    }
}

static void ds_snare(ds_data* d, ds_segments* s, int g) {
    const int32_t len = clampi(d->snare_length, 0, 256);
    auto L = [len](int32_t x) { return len * x / 128; };
    const uint32_t S = (uint32_t)(clampi(d->snare_tone, 0, 256) * clampi(d->snare_tone, 0, 256)) >> 8;
    // Filter coefficient from the squared tone: at 128, S is 64 and U is 5500 + 100 = 5600. The
    // added 100 keeps the filter slightly open at tone 0.
    const int32_t U = (int32_t)(((S * 22000) >> 8) + 100);
    const int32_t U2 = (int32_t)(((S * 11000) >> 8) + 100);
    switch (g) {
        case 0:
            set4(s->freq, U, U, U, U);
            set4(s->amp, 32768, 32768, 5000, 0);
            set4(s->time, 0, L(8000) + 1, L(8000) + 2, L(8000) + L(30000) + 3);
            break;
        case 1:
            set4(s->freq, U, 0, 0, 0);
            set4(s->amp, 32768, 0, 0, 0);
            set4(s->time, 0, L(10000) + 1, L(10000) + 2, L(10000) + 3);
            break;
        case 2:
            set4(s->freq, U, 100, U2, 0);
            // Two hits: the first dies out, then a quieter one swells to 20000 and fades.
            set4(s->amp, 32768, 0, 20000, 0);
            set4(s->time, 0, L(5000) + 1, L(5000) + L(12000) + 2, L(5000) + L(12000) + L(15000) + 3);
            break;
        case 3:
            set4(s->freq, U, 100, U2, 0);
            set4(s->amp, 32768, 0, 20000, 0);
            set4(s->time, 0, L(5000) + 1, 2 * L(5000) + 2, 3 * L(5000) + 3);
            break;
        case 4:
        case 5:
            if (g == 4)
                set4(s->freq, U, U >> 1, U >> 2, 1);
            else
                set4(s->freq, U, U, U, U);
            set4(s->amp, 32768, 16384, 8192, 0);
            set4(s->time, 0, L(10000) + 1, 2 * L(10000) + 2, 2 * L(10000) + L(15000) + 3);
            break;
        case 6:
            set4(s->freq, U, U, U, U);
            set4(s->amp, 32768, 5000, 2000, 0);
            set4(s->time, 0, L(5000) + 1, L(5000) + L(10000) + 2, L(5000) + L(10000) + L(20000) + 3);
            break;
        case 7:
            set4(s->freq, 1, U, 0, 0);
            set4(s->amp, 0, 32768, 0, 0);
            set4(s->time, 0, L(5000) + 1, 2 * L(5000) + 2, 2 * L(5000) + 3);
            break;
        default:
            set4(s->freq, U, 0, U, 0);
            if (g == 8)
                set4(s->amp, 32768, 0, 32768, 0);
            else
                set4(s->amp, 32768, 32768, 32768, 32768);
            set4(s->time, 0, L(2000) + 1, L(2000) + 2, 2 * L(2000) + 3);
            break;
    }
}

// Picks a voice, finds the recipe from the key and fills the segments; nothing is heard until
// ds_render runs the voice.
static int64_t ds_note_on(ds_data* d, const psynth_event* e, psynth_net* net) {
    int vn = 0;
    if (d->all_idle) {
        d->next_voice = 0;
    } else {
        // A repeated id lets the old drum ring out on its own.
        if (ds_voice* old = ds_find(d, e->id, DS_VOICES)) old->id = -1;
        vn = psynth_find_free_voice(&d->next_voice, ds_poly(d),
                                    [d](int i) { return d->voices[i].playing != 0; });
    }
    ds_voice* v = &d->voices[vn];
    ds_reset_voice(v);
    v->playing = 1;
    // Carries on from the voice's earlier noise, so repeated hits differ; the two highest snare
    // keys overwrite this below.
    v->seed *= 328753u;
    v->id = e->id;
    const int32_t vel = (int16_t)e->note.value;
    v->pan = 128;
    v->mix.reset = 1;
    // Pitch falls by 256 per semitone, so 30720 is key 0 and 15360 is key 60, which gives octave 5
    // and note C.
    int64_t k64 = net->base_version == DS_VERSION_KEY_IN_CTL ? (int16_t)e->note.ctl
                                                             : (30720 - (int64_t)e->note.pitch) / 256;
    // The limit of 119 keeps the octave within the ten recipes, on which their table lookups
    // depend.
    const int k = (int)(k64 < 0 ? 0 : (k64 > 119 ? 119 : k64));
    const int g = k / 12, n = k % 12;
    if (n <= 3) {
        v->level = vel * d->bass_volume / 256;
        v->tone = 1;
        v->pan_group = 0;
        ds_bass(d, &v->tone_seg, g, n);
    } else if (n <= 6) {
        v->level = vel * d->hihat_volume / 256;
        v->noise = 1;
        v->pan_group = 1;
        v->q = 20000;
        ds_hihat(d, &v->noise_seg, g);
        v->mode = 8;
        ds_segments* s = &v->noise_seg;
        // One difference stage thins out the low end for E; F and F# use two and sound sharper.
        if (n == 4) {
            v->diff_stages = 1;
        } else {
            v->diff_stages = 2;
            if (n == 6) {
                // F# is F at a quarter of the length. The unequal additions keep the times apart:
                // 2501, 2502 and 2503 become 626, 629 and 633.
                s->time[1] = s->time[1] / 4 + 1;
                s->time[2] = s->time[2] / 4 + 4;
                s->time[3] = s->time[3] / 4 + 8;
            }
        }
    } else {
        v->level = vel * d->snare_volume / 256;
        v->noise = 1;
        v->pan_group = 2;
        // Octaves have an even number of keys, so this depends on the note alone: G and A take the
        // band output and G# the high output.
        v->mode = (k & 1) ? 0 : 1;
        v->q = n == 9 ? 40000 : 20000;
        if (n >= 10) {
            v->mode = 0;
            v->variant = 1;
            // A fixed seed makes each hit of A# or B start with the same noise, unlike the other
            // snare keys.
            v->seed = n == 10 ? 0 : 1;
        }
        ds_snare(d, &v->noise_seg, g);
    }
    d->all_idle = 0;
    return 1;
}

// Moves to the next segment when the current one is used up; false after
// the last one.
static inline bool ds_advance(ds_segments* s) {
    while (s->left <= 0) {
        // seg begins at -1, so the first step leads to segment 0, where the current values are
        // loaded.
        s->seg++;
        if (s->seg >= 3) return false;
        int32_t n = s->time[s->seg + 1] - s->time[s->seg];
        if (s->seg == 0) {
            s->cur_freq = s->freq[0] << 15;
            s->cur_amp = s->amp[0] << 15;
        }
        if (n <= 0) {  // an empty segment is passed over
            s->left = 0;
            continue;
        }
        // The division cuts off less than one unit per frame, so the error over a segment stays
        // below n in the << 15 scale. Values run on across breakpoints instead of being set anew.
        s->freq_step = (int32_t)((((int64_t)s->freq[s->seg + 1] - s->freq[s->seg]) << 15) / n);
        s->amp_step = (int32_t)((((int64_t)s->amp[s->seg + 1] - s->amp[s->seg]) << 15) / n);
        s->left = n;
    }
    return true;
}

// Fills out[0..frames) with the voice; false when it ended in this block.
static bool ds_voice_render(ds_voice* v, float* out, int frames) {
    int j = 0;
    bool alive = true;
    if (v->tone) {
        ds_segments* s = &v->tone_seg;
        int32_t x = v->x, y = v->y;
        for (; j < frames; j++) {
            if (!ds_advance(s)) {
                alive = false;
                break;
            }
            int32_t c = s->cur_freq >> 15;
            // y is turned with the x just updated. With the old x the circle would widen at each
            // step and the drum would grow louder by itself.
            x = wadd(x, -(wmul(y, c) >> 15));
            y = wadd(y, wmul(x, c) >> 15);
            out[j] = (float)(wmul(y, s->cur_amp >> 15) >> 15) / 32768.0f;
            s->cur_freq = wadd(s->cur_freq, s->freq_step);
            s->cur_amp = wadd(s->cur_amp, s->amp_step);
            s->left--;
        }
        v->x = x;
        v->y = y;
    } else {
        ds_segments* s = &v->noise_seg;
        uint32_t seed = v->seed;
        int32_t band = v->band, low = v->low;
        const int32_t q = v->q;
        for (; j < frames; j++) {
            if (!ds_advance(s)) {
                alive = false;
                break;
            }
            uint32_t r;
            uint32_t sx = seed * 1103515245u;
            if (v->variant == 0) {
                seed = sx + 12345u;
                // The upper bits are taken because the low bits of such a generator repeat
                // quickly. The other variant uses the low 15 bits, whose pattern returns after at
                // most 32768 frames.
                r = seed >> 16;
            } else {
                seed = sx + 12u;
                r = seed;
            }
            int32_t N = (int32_t)(r & 32767) * 2 - 32768;
            if (v->mode == 8) {
                out[j] = (float)(wmul(N, s->cur_amp >> 16) >> 14) / 32768.0f;
            } else {
                int32_t c = s->cur_freq >> 15;
                int32_t X = N >> 1;
                // The order matters: low takes the old band, high needs the new low, and band then
                // takes that high.
                low = wadd(low, wmul(c, band) >> 15);
                int32_t high = wadd(X, -wadd(low, wmul(band, q) >> 15));
                band = wadd(band, wmul(high, c) >> 15);
                int32_t Y = v->mode == 0 ? band : high;
                // The filter got half the noise to leave headroom, so this scale doubles it again:
                // 16384 at amplitude 32768 comes out as 32768 before the division.
                out[j] = (float)(wmul(Y, (s->cur_amp >> 15) & -2) >> 14) / 32768.0f;
            }
            s->cur_freq = wadd(s->cur_freq, s->freq_step);
            s->cur_amp = wadd(s->cur_amp, s->amp_step);
            s->left--;
        }
        v->seed = seed;
        v->band = band;
        v->low = low;
    }
    // The mixer takes the whole block even from a voice that ended, and the difference stages
    // still have to run over the final step to zero.
    if (j < frames) memset(out + j, 0, sizeof(float) * (size_t)(frames - j));
    for (int st = 0; st < v->diff_stages && st < 2; st++) {
        float prev = v->diff[st];
        for (int i = 0; i < frames; i++) {
            float xin = out[i];
            // Half the step from one sample to the next removes steady levels and keeps fast
            // changes: an input of 1, 1 after 0 gives 0.5, 0. The input is saved first because the
            // buffer is overwritten in place.
            out[i] = (xin - prev) * 0.5f;
            prev = xin;
        }
        v->diff[st] = prev;
    }
    return alive;
}

// Renders each playing voice into scratch and mixes it into the output, or into the input of the
// resampler when the net doesn't run at DS_RATE.
static int64_t ds_render(uint32_t mod_num, ds_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    float* in_bufs[2] = {nullptr, nullptr};
    float* dst[2] = {nullptr, nullptr};
    int frames = m->frames, offset = m->offset;
    const int outs = m->output_channels < 2 ? 1 : 2;
    if (d->resampler) {
        for (int ch = 0; ch < outs; ch++) {
            in_bufs[ch] = psynth_resampler_input_buf(d->resampler, ch);
            dst[ch] = in_bufs[ch] ? in_bufs[ch] + 2 : nullptr;
        }
        // With a resampler the block length is counted at 44100 Hz, and m->offset is applied only
        // when the result goes to the output.
        frames = psynth_resampler_input_size(d->resampler, 0, m->frames);
        offset = 0;
    } else {
        for (int ch = 0; ch < outs; ch++) dst[ch] = m->out_bufs[ch];
    }
    d->all_idle = 1;
    int result = PSYNTH_RENDER_NOTHING;
    // Without buffers, or with a block larger than scratch, the voices are left out rather than
    // written past the end.
    if (frames > d->scratch_frames || !d->scratch || !dst[0] || (outs > 1 && !dst[1])) frames = 0;
    const int32_t group_pan[3] = {d->bass_panning, d->hihat_panning, d->snare_panning};
    for (int vi = 0; vi < ds_poly(d) && frames > 0; vi++) {
        ds_voice* v = &d->voices[vi];
        if (!v->playing) continue;
        d->all_idle = 0;
        // A voice that ends here is still mixed for this block; its id is given up only
        // afterwards.
        if (!ds_voice_render(v, d->scratch, frames)) v->playing = 0;
        int64_t vol = (int64_t)v->level * d->volume / 2;
        // Three positions centred on 128 are added, so with everything in the middle the sum is
        // 128 and pan becomes 32768.
        int64_t pan = (int64_t)(d->panning + v->pan - 128 + group_pan[v->pan_group % 3] - 128) * 256;
        // Volume goes in the low and pan in the high 32 bits. The result of one voice is handed to
        // the next, beginning with PSYNTH_RENDER_NOTHING.
        result = psynth_render_internal_rate(result, dst, outs, offset, frames, d->scratch, nullptr, frames,
                                             (vol & 0xFFFFFFFF) | (pan << 32), &v->mix, d->smooth, DS_RATE);
        if (!v->playing) v->id = -1;
    }
    if (d->resampler)
        return psynth_resampler_process(d->resampler, result, in_bufs, m->out_bufs, outs, m->offset);
    return result;
}

static const psynth_module_type ds_type = {
    .name = "DrumSynth",
    .info =
        "Drum synthesizer with variety of predefined sounds.\nDistribution of sounds:\n"
        " * C, C#, D, D# - bass drum;\n * E, F, F# - hi-hat;\n * G, G#, A, A#, B - snare "
        "drum.\nSounds better at a sample rate of 44100Hz.\nLocal controllers: Panning",
    .info_ru =
        "Синтезатор ударных инструментов. Имеет встроенный набор звуков, сгруппированных "
        "по нотам:\n * C, C#, D, D# - бочка (bass);\n * E, F, F# - хай-хэт (hi-hat);\n"
        " * G, G#, A, A#, B - малый барабан (snare).\nЗвучит лучше на частоте "
        "дискретизации 44100Гц.\nЛокальные контроллеры: Панорама",
    .color = "#00CBFF",
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR,
    .data_size = sizeof(ds_data),
};

int64_t psynth_drumsynth(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&ds_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    ds_data* d = m ? (ds_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            psynth_reserve_ctls(mn, 15, net);
            struct {
                int text, min, max, def, type, group, normal;
                int32_t* val;
            } t[15] = {
                {80, 0, 512, 256, 0, 0, 256, &d->volume},
                {85, 0, 256, 128, 0, 0, 128, &d->panning},
                {90, 1, DS_VOICES, 4, 1, 0, -1, &d->poly},
                {179, 0, 512, 200, 0, 1, 256, &d->bass_volume},
                {180, 0, 256, 256, 0, 1, 256, &d->bass_power},
                {181, 0, 256, 64, 0, 1, 256, &d->bass_tone},
                {182, 0, 256, 64, 0, 1, 256, &d->bass_length},
                {184, 0, 512, 256, 0, 2, 256, &d->hihat_volume},
                {185, 0, 256, 64, 0, 2, 256, &d->hihat_length},
                {187, 0, 512, 256, 0, 3, 256, &d->snare_volume},
                {188, 0, 256, 128, 0, 3, 256, &d->snare_tone},
                {189, 0, 256, 64, 0, 3, 256, &d->snare_length},
                {183, 0, 256, 128, 0, 1, 128, &d->bass_panning},
                {186, 0, 256, 128, 0, 2, 128, &d->hihat_panning},
                {190, 0, 256, 128, 0, 3, 128, &d->snare_panning},
            };
            // Only the polyphony entry, number 2, gets a unit text.
            for (int i = 0; i < 15; i++)
                psynth_register_ctl(mn, psynth_text(t[i].text), i == 2 ? psynth_text(58) : "", t[i].min,
                                    t[i].max, t[i].def, (uint8_t)t[i].type, t[i].val, t[i].normal,
                                    (uint8_t)t[i].group, net);
            // Stored values of 0 to 256 are shown as -128 to 128, with 0 in the middle.
            for (int c : {DS_CTL_PANNING, DS_CTL_BASS_PANNING, DS_CTL_HIHAT_PANNING, DS_CTL_SNARE_PANNING})
                psynth_set_ctl_show_offset(mn, (uint32_t)c, -128, net);
            m = psynth_get_module(mn, net);
            d = (ds_data*)m->data;
            for (ds_voice& v : d->voices) {
                v = ds_voice{};
                ds_reset_voice(&v);
                v.id = -1;
                v.seed = 0;
                v.pan = 128;
            }
            d->all_idle = 1;
            d->next_voice = 0;
            // One-pole smoothing at 100 Hz: a is about 0.986, and the two weights add up to 1, so
            // a steady value passes unchanged.
            float a = expf(-2.0f * 3.14159265358979f * 100.0f / 44100.0f);
            d->smooth[0] = 1.0f - a;
            d->smooth[1] = a;
            psynth_get_temp_buf(mn, net, 0);
            int frames = net->max_buf_size;
            if (net->sampling_freq != DS_RATE && net->sampling_freq > 0) {
                d->resampler = psynth_resampler_new(net, mn, DS_RATE, net->sampling_freq, 0, 0);
                for (int ch = 0; ch < 2; ch++) psynth_resampler_input_buf(d->resampler, ch);
                // scratch must hold the larger of the two block sizes, since ds_render fills it
                // with resampler frames when the rates differ.
                if (d->resampler && d->resampler->in_buf_size > frames) frames = d->resampler->in_buf_size;
            }
            d->scratch = frames > 0 ? (float*)smem_alloc(sizeof(float) * (size_t)frames) : nullptr;
            d->scratch_frames = d->scratch ? frames : 0;
            return 1;
        }
        case PSYNTH_CMD_CLEAN:
            for (ds_voice& v : d->voices) {
                // The seed is carried across the reset, so the noise after a clean doesn't repeat
                // the noise before it.
                uint32_t seed = v.seed * 328753u;
                ds_reset_voice(&v);
                v.seed = seed;
                v.id = -1;
            }
            d->all_idle = 1;
            if (d->resampler) psynth_resampler_reset(d->resampler);
            return 1;
        case PSYNTH_CMD_RENDER:
            return ds_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            return ds_note_on(d, e, net);
        case PSYNTH_CMD_CLOSE:
            smem_free(d->scratch);
            d->scratch = nullptr;
            d->scratch_frames = 0;
            if (d->resampler) psynth_resampler_remove(d->resampler);
            d->resampler = nullptr;
            return 1;
        case PSYNTH_CMD_SET_VELOCITY:
            if (d->all_idle) return 0;
            if (ds_voice* v = ds_find(d, e->id, ds_poly(d))) v->level = (int16_t)e->note.value;
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL: {
            if (d->all_idle || e->note.ctl != DS_CTL_PANNING) return 0;
            ds_voice* v = ds_find(d, e->id, ds_poly(d));
            if (!v) return 0;
            // The value range of 0 to 32768 becomes 0 to 256, so 16384 is the middle at 128.
            v->pan = e->note.value >> 7;
            return 1;
        }
        // Note-off has no case of its own and ends up here: a drum plays until its segments run
        // out.
        default:
            return 0;
    }
}
