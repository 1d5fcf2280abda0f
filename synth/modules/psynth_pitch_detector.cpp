// The "Pitch Detector" module type: estimates the pitch of its input and
// plays it on the linked modules as note-on, pitch, velocity and note-off
// events. Four detectors: zero crossing on the net's signal, and three
// block detectors on a resampled, optionally low-passed copy: a YIN-style
// cumulative mean normalised difference, the cepstrum and a Gaussian-
// interpolated spectral peak.
//
// Buffers grow only off the render thread; when a growth fails or must
// wait, the analysis block stays at the size that every buffer holds.
#include <cmath>

#include "base/sfft.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sthread.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// INIT registers the controllers in exactly this order, and SET_CTL compares event numbers with
// these names, so a new entry needs its registration at the same place.
enum {
    PD_CTL_ALG,
    PD_CTL_THRESHOLD,
    PD_CTL_GAIN,
    PD_CTL_MICROTONES,
    PD_CTL_FINETUNE,
    PD_CTL_LP_FREQ,
    PD_CTL_LP_ROLLOFF,
    PD_CTL_RATE,
    PD_CTL_BUFFER,
    PD_CTL_OVERLAP,
    PD_CTL_SENSITIVITY,
    PD_CTL_RECORD,
    PD_CTLS
};
enum { PD_HISTORY = 16, PD_WORK = 4 };

struct pd_period {
    float period;   // analysis frames
    float quality;  // normalised difference at the period
    // Compared by unsigned subtraction, so ages stay right when the frame count wraps.
    uint32_t time;  // net frame count
};

// State kept between render calls. The zc_ fields serve the zero-crossing detector, and block,
// power, work, win and hist the block detectors; all of them share freq, found and the note fields
// that pd_detected and pd_send use.
struct pd_data {
    int32_t ctl[PD_CTLS];
    float zc_prev;
    // The part of a frame between the last crossing and the sample that followed it.
    float zc_carry;
    int32_t zc_frames;
    float zc_peak;
    int32_t zc_crossings;
    int32_t zc_longest;
    int32_t rate;  // analysis rate
    int32_t size;  // analysis block N
    // Length of one analysis block in net frames, the unit of pd_period's time.
    int32_t history_window;
    int32_t hop;
    float* block;
    int32_t fill;
    // Holds only N / 2 floats, one per lag.
    float* power;
    float* work[PD_WORK];
    float* win;
    int32_t win_kind;
    pd_period hist[PD_HISTORY];
    uint32_t hist_count;
    float lp[4][2];
    psynth_event evt;
    uint8_t silent;
    // Set once a frequency has been measured; until then a loud block plays nothing.
    uint8_t found;
    uint8_t note_on;
    int32_t disp_frames;
    int32_t range_frames;
    int32_t disp_period;
    int32_t range_period;
    int32_t note_pitch;
    int32_t disp_pitch;
    float freq;
    float disp_freq;
    float low_freq;
    float high_freq;
    int32_t velocity;
    uint32_t total;
    psynth_resampler* rs;
    // Obtained from the net at INIT and not freed at CLOSE.
    float* temp;
};

static const int32_t g_pd_rates[3] = {12000, 24000, 44100};

// ---------------------------------------------------------------- notes

static void pd_send(uint32_t mn, pd_data* d, int command, int offset, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    if (!m) return;
    d->evt = psynth_event{};
    d->evt.command = command;
    // The id depends on the module number alone, so the note-off and pitch changes carry the same
    // id as the note-on.
    d->evt.id = (int32_t)((uint32_t)mn | 0xFFFC0000u);
    d->evt.offset = offset;
    d->evt.note.value = (uint16_t)psynth_fx_clamp(d->velocity, 0, 256);
    if (command == PSYNTH_CMD_SET_VELOCITY)
        psynth_send_event_to_outputs(m, &d->evt, net);
    else
        psynth_send_note_to_outputs(m, &d->evt, net, 30720 - d->note_pitch);
}

static void pd_note_off(uint32_t mn, pd_data* d, int offset, psynth_net* net) {
    // Makes the call harmless when nothing plays, so the detectors can ask for a note-off at every
    // quiet block or cycle.
    if (!d->note_on) return;
    pd_send(mn, d, PSYNTH_CMD_NOTE_OFF, offset, net);
    d->note_on = 0;
}

// Note pitch (1/256 semitone above C0) of a frequency, with the module's
// tuning; false for a frequency that names no note.
static bool pd_note_pitch(const psynth_module* m, const pd_data* d, float f, int32_t* out) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!(f > 0.0f) || !std::isfinite(f)) return false;
    float v = 256.0f * 12.0f * log2f(f / 16.333984375f) - (float)(d->ctl[PD_CTL_FINETUNE] - 256);
    // Far outside any note: nothing to play (and no int can hold it).
    if (!(v > -1.0e6f && v < 1.0e6f)) return false;
    int32_t p = (int32_t)v;
    // Rounds to the nearest semitone: 440 Hz gives about 14596, which becomes 57 * 256 = 14592.
    // The module's own tuning is added afterwards, so it still shifts the rounded note.
    if (!d->ctl[PD_CTL_MICROTONES]) p = (p + 128) / 256 * 256;
    *out = p + m->finetune + 256 * m->relative_note;
    return true;
}

// A new detection at level (0..) and the current frequency.
static void pd_detected(uint32_t mn, pd_data* d, float level, int offset, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    int32_t pitch;
    if (!m || !pd_note_pitch(m, d, d->freq, &pitch)) return;
    // Gain 0 to 256 multiplies by 1 to 257. A level of 0.25 gives velocity 64 at gain 0 and the
    // full 256 at gain 3.
    const float vf = level * 256.0f * (float)(psynth_fx_clamp(d->ctl[PD_CTL_GAIN], 0, 256) + 1);
    const int32_t vel = !(vf < 256.0f) ? 256 : (vf > 0.0f ? (int32_t)vf : 0);
    // The old values are saved because pd_send reads the new ones from the same fields, and the
    // choice of event depends on what changed.
    const int32_t old_pitch = d->note_pitch, old_vel = d->velocity;
    d->note_pitch = pitch;
    d->velocity = vel;
    if (!d->note_on) {
        pd_send(mn, d, PSYNTH_CMD_NOTE_ON, offset, net);
        d->note_on = 1;
    } else if ((old_pitch ^ pitch) > 3) {
        // The test compares bits, not distance: 15360 to 15363 is held back, while 15363 to 15364
        // changes a higher bit and is sent.
        pd_send(mn, d, PSYNTH_CMD_SET_PITCH, offset, net);
    } else {
        // A move of the two lowest bits only is not sent; the note pitch
        // still follows it.
        if (vel != old_vel) pd_send(mn, d, PSYNTH_CMD_SET_VELOCITY, offset, net);
    }
}

// ---------------------------------------------------------------- set-up

static void pd_reset_analysis(pd_data* d) {
    d->fill = 0;
    for (auto& h : d->hist) h = pd_period{};
    d->hist_count = 0;
    d->zc_prev = d->zc_carry = d->zc_peak = 0.0f;
    d->zc_frames = d->zc_crossings = 0;
    memset(d->lp, 0, sizeof(d->lp));
    psynth_resampler_reset(d->rs);
}

// Floats per buffer that every analysis buffer holds, as a block size.
static int32_t pd_capacity(const pd_data* d) {
    size_t cap = d->block ? smem_get_size(d->block) / sizeof(float) : 0;
    // power needs half as many floats as the other buffers, so its size counts double. One missing
    // buffer brings the capacity to 0.
    const size_t pw = d->power ? smem_get_size(d->power) / sizeof(float) * 2 : 0;
    if (pw < cap) cap = pw;
    for (const float* w : d->work) {
        const size_t n = w ? smem_get_size(w) / sizeof(float) : 0;
        if (n < cap) cap = n;
    }
    const size_t wn = d->win ? smem_get_size(d->win) / sizeof(float) : 0;
    if (wn < cap) cap = wn;
    // 4096 is the largest block that the buffer controller can ask for (256 << 4).
    return cap > 4096 ? 4096 : (int32_t)cap;
}

// Brings rate, block size, hop and window in line with the controllers. It may run on the render
// thread, where it creates no resampler and grows no buffer but settles for what exists.
static void pd_configure(uint32_t mn, pd_data* d, psynth_net* net) {
    const bool rt = sthread_is_realtime() != 0;
    const int32_t want_rate = g_pd_rates[psynth_fx_clamp(d->ctl[PD_CTL_RATE], 0, 2)];
    const int32_t net_rate = net->sampling_freq > 0 ? net->sampling_freq : 1;
    if (!d->rs) {
        if (!rt) d->rs = psynth_resampler_new(net, mn, net_rate, want_rate, 0, 2);
    } else if (d->rs->dst_rate != want_rate || d->rs->src_rate != net_rate) {
        psynth_resampler_change(d->rs, net_rate, want_rate, 0, 2);
    }
    if (d->rs) psynth_resampler_input_buf(d->rs, 0);
    // Without a resampler the blocks run at the net's rate. The history
    // holds periods in analysis frames: they mean nothing at another rate.
    const int32_t old_rate = d->rate;
    d->rate = d->rs ? want_rate : net_rate;
    if (d->rate != old_rate) {
        for (auto& h : d->hist) h = pd_period{};
        d->hist_count = 0;
    }
    // Net frames per analysis frame in 16.16 fixed point; 65536 stands for equal rates.
    const int32_t ratio = d->rs ? d->rs->ratio : 65536;

    int32_t n = 256 << psynth_fx_clamp(d->ctl[PD_CTL_BUFFER], 0, 4);
    // Halving the block at the lower rates keeps its duration roughly constant. The default
    // setting 2 gives 1024 frames at 44100 Hz and 256 at 12000 Hz, both a little over 20 ms.
    if (d->rate <= 24000) n >>= 1;
    if (d->rate <= 12000) n >>= 1;
    if (pd_capacity(d) < n && !rt) {
        float** bufs[3 + PD_WORK] = {&d->block, &d->power, &d->win};
        for (int i = 0; i < PD_WORK; i++) bufs[3 + i] = &d->work[i];
        for (int i = 0; i < 3 + PD_WORK; i++) {
            const size_t bytes = sizeof(float) * (size_t)(i == 1 ? n / 2 : n);
            float* b = *bufs[i];
            if (b && smem_get_size(b) >= bytes) continue;
            float* p = (float*)smem_resize_zero(b, bytes);
            if (p) *bufs[i] = p;  // on failure the previous block stays
        }
    }
    const int32_t cap = pd_capacity(d);
    while (n > cap && n > 8) n >>= 1;
    if (n > cap) n = 0;  // no buffers: the block detectors rest
    d->history_window = (int32_t)(((int64_t)n * ratio) >> 16);
    const int32_t overlap = psynth_fx_clamp(d->ctl[PD_CTL_OVERLAP], 0, 100);
    d->hop = n * (100 - overlap) / 100;
    // With an overlap of 100 the hop would be 0, pd_blocks would keep the whole block, and the
    // next sample would be written past its end.
    if (d->hop < 8) d->hop = 8;
    const int32_t kind = d->ctl[PD_CTL_ALG] == 3 ? 2 : 1;
    // A change of overlap alone ends here, so the samples gathered so far and the window stay
    // valid.
    if (n == d->size && kind == d->win_kind) return;
    d->size = n;
    d->win_kind = kind;
    d->fill = 0;
    // Both windows divide by a value derived from n - 1.
    if (n < 2) return;
    if (kind == 1) {
        for (int32_t i = 0; i < n; i++) d->win[i] = (float)sin((double)i * M_PI / (double)(n - 1));
    } else {
        const double c = (double)(n - 1) / 2.0;
        for (int32_t i = 0; i < n; i++) {
            // The standard deviation is a quarter of the half-width, so the ends lie at t = -4 and
            // 4, where the window has dropped to exp(-8). The logarithm of a Gaussian is a
            // parabola, which the peak interpolation in pd_analyse relies on.
            const double t = ((double)i - c) / (c / 4.0);
            d->win[i] = (float)exp(-0.5 * t * t);
        }
    }
}

// ---------------------------------------------------------------- detectors

static void pd_zero_crossing(uint32_t mn, pd_data* d, const float* x, int m, int o, psynth_net* net) {
    const float threshold = (float)d->ctl[PD_CTL_THRESHOLD] / 10000.0f;
    const int32_t rate = net->sampling_freq;
    for (int k = 0; k < m; k++) {
        const float v = x[k];
        int32_t c = d->zc_frames + 1;
        // No upward crossing for 1/25 s (1764 frames at 44100 Hz) ends the note, which puts the
        // lowest detectable pitch near 25 Hz.
        if (c - 1 >= d->zc_longest) {
            c = 0;
            d->zc_crossings = 0;
            pd_note_off(mn, d, o + k, net);
        }
        const float a = fabsf(v);
        if (a > d->zc_peak) d->zc_peak = a;
        // Only upward crossings count, so a simple wave gives one per cycle. The previous sample
        // is kept across calls, so a crossing between two render buffers is found too.
        if (d->zc_prev < 0.0f && v >= 0.0f) {
            if (d->zc_peak < threshold) {
                d->zc_crossings = 0;
                pd_note_off(mn, d, o + k, net);
            } else {
                // phi is how far past the previous sample the line to v meets zero: -0.25 to 0.75
                // gives 0.25. With a carry of 0.75 and c = 100 the period is 0.25 + 0.75 + 100 - 1
                // = 100 frames, or 441 Hz at 44100 Hz.
                const float phi = d->zc_prev / (d->zc_prev - v);
                d->freq = (float)rate / (phi + d->zc_carry + (float)c - 1.0f);
                d->found = 1;
                d->zc_carry = 1.0f - phi;
                // The first crossing after a pause has no earlier one to measure from, so playing
                // waits for the second.
                if (d->zc_crossings > 0) pd_detected(mn, d, d->zc_peak, o + k, net);
                d->zc_crossings++;
            }
            c = 0;
            d->zc_peak = 0.0f;
        }
        d->zc_prev = v;
        d->zc_frames = c;
    }
}

// The first index of the largest value in y[from..to].
static int32_t pd_first_max(const float* y, int32_t from, int32_t to) {
    int32_t best = from;
    for (int32_t i = from + 1; i <= to; i++)
        if (y[i] > y[best]) best = i;
    return best;
}

// Parabolic refinement of a lag on y (lag - 1 at least 1, lag + 1 at most
// the last index).
static float pd_parabolic(const float* y, int32_t lag, int32_t last) {
    // At the edges of the range a missing neighbour is replaced by the nearest allowed lag.
    const int32_t l = lag - 1 < 1 ? 1 : lag - 1, r = lag + 1 > last ? lag : lag + 1;
    // Works for minima and maxima alike. Neighbours 0.3 and 0.2 around 0.1 give den = -0.6 and a
    // shift of -0.1 / -0.6, about 0.17 towards the lower right side. A flat curve has no vertex
    // and returns the lag unrefined.
    const float den = 2.0f * (2.0f * y[lag] - y[r] - y[l]);
    if (den == 0.0f || !std::isfinite(den)) return (float)lag;
    const float f = (float)lag + (y[r] - y[l]) / den;
    return std::isfinite(f) ? f : (float)lag;
}

// Analyses the full block at minimum lag L; returns the new period in
// analysis frames (0: no estimate) and, for the spectral peak, sets the
// frequency itself. time: the net frame of the block's last sample.
static float pd_analyse(pd_data* d, int32_t L, uint32_t time, bool* have_freq) {
    const int32_t N = d->size, W = N / 2;
    const int alg = psynth_fx_clamp(d->ctl[PD_CTL_ALG], 0, 3);
    const float* x = d->block;
    float* re = d->work[0];
    float* im = d->work[1];
    *have_freq = false;
    if (alg == 1) {
        // Running power of the W-frame window at every lag, and the
        // correlation of the block with its first half by FFT.
        float* p = d->power;
        float* re2 = d->work[2];
        float* im2 = d->work[3];
        float p0 = 0.0f;
        for (int32_t j = 0; j < W; j++) p0 += x[j] * x[j];
        p[0] = p0;
        // The window slides by one frame: the oldest square leaves and the next one enters, so
        // each lag costs a constant amount of work.
        for (int32_t t = 1; t < W; t++) p[t] = p[t - 1] - x[t - 1] * x[t - 1] + x[t - 1 + W] * x[t - 1 + W];
        for (int32_t k = 0; k < N; k++) {
            re[k] = x[k];
            im[k] = 0.0f;
            // Convolving with the reversed first half is a correlation, and lag t ends up at index
            // t + W - 1. The circular wrap only disturbs indices below W - 1, so the lags read
            // later are unaffected.
            re2[k] = k < W ? x[W - 1 - k] : 0.0f;
            im2[k] = 0.0f;
        }
        sdsp_fft_float(0, im, re, N);
        sdsp_fft_float(0, im2, re2, N);
        for (int32_t k = 0; k < N; k++) {
            const float a = re[k], b = im[k], c = re2[k], e = im2[k];
            re[k] = a * c - b * e;
            im[k] = a * e + b * c;
        }
        sdsp_fft_float(1, im, re, N);
        // y = the cumulative mean normalised difference, in work[2].
        float* y = re2;
        y[0] = 1.0f;
        float sum = 0.0f;
        for (int32_t t = 1; t < W; t++) {
            // The sum of squared differences expands to both powers minus twice the correlation,
            // which avoids a loop over W samples for every lag.
            const float dt = p0 + p[t] - 2.0f * re[t + W - 1];
            sum += dt;
            // Each difference is divided by the mean of all differences up to its lag, so a
            // periodic signal dips towards 0 at its period whatever its loudness.
            y[t] = sum != 0.0f ? dt * (float)t / sum : 1.0f;
        }
        const float limit = (float)psynth_fx_clamp(d->ctl[PD_CTL_SENSITIVITY], 0, 100) / 100.0f;
        int32_t lag = W;
        // Takes the first dip below the limit and follows it to its bottom, instead of the deepest
        // dip overall, which may lie at a multiple of the period.
        for (int32_t t = L; t < W; t++) {
            if (y[t] < limit) {
                while (t + 1 < W && y[t + 1] < y[t]) t++;
                lag = t;
                break;
            }
        }
        // lag is still W when no dip was found. A dip at L itself is refused, since its true
        // bottom may lie below the search range.
        if (!(lag > L && lag < W)) return 0.0f;
        const float period = pd_parabolic(y, lag, W - 1);
        pd_period& e = d->hist[d->hist_count % PD_HISTORY];
        e = {period, y[lag], time};
        d->hist_count++;
        // The best of the recent estimates: the smallest difference wins.
        const float reach = 0.51f * (float)d->history_window;
        float best_q = 0.0f, best_p = 0.0f;
        for (uint32_t i = 0; i < PD_HISTORY && i < d->hist_count; i++) {
            const pd_period& h = d->hist[(d->hist_count - 1 - i) % PD_HISTORY];
            // The walk goes from newest to oldest, so the first entry that is too old ends it.
            if (h.period == 0.0f || (float)(uint32_t)(time - h.time) > reach) break;
            if (i == 0 || h.quality < best_q) {
                best_q = h.quality;
                best_p = h.period;
            }
        }
        return best_p;
    }
    if (alg == 2) {
        for (int32_t k = 0; k < N; k++) {
            re[k] = x[k] * d->win[k];
            im[k] = 0.0f;
        }
        sdsp_fft_float(0, im, re, N);
        for (int32_t k = 0; k <= W; k++) {
            // Adding 1 keeps the logarithm finite for empty bins and never negative.
            re[k] = logf(sqrtf(re[k] * re[k] + im[k] * im[k]) + 1.0f);
            im[k] = 0.0f;
        }
        for (int32_t k = 1; k < W; k++) {
            // Mirroring the log spectrum makes it symmetric, so its inverse transform is real and
            // re holds the cepstrum, indexed by lag in analysis frames.
            re[N - k] = re[k];
            im[N - k] = 0.0f;
        }
        sdsp_fft_float(1, im, re, N);
        if (L > W - 1) return 0.0f;
        const int32_t lag = pd_first_max(re, L, W - 1);
        if (!(lag > L && lag < W)) return 0.0f;
        return pd_parabolic(re, lag, W - 1);
    }
    // Spectral peak with Gaussian interpolation.
    for (int32_t k = 0; k < N; k++) {
        re[k] = x[k] * d->win[k];
        im[k] = 0.0f;
    }
    sdsp_fft_float(0, im, re, N);
    float* M = d->work[2];
    for (int32_t k = 0; k <= W; k++) M[k] = sqrtf(re[k] * re[k] + im[k] * im[k]);
    M[0] *= 0.5f;
    M[W] *= 0.5f;
    if (N < 6) return 0.0f;
    // The search leaves out bin 0 and the top bins, so both neighbours of the peak exist in M.
    const int32_t last = (W - 1 > 2 ? W - 1 : 2) - 1;
    const int32_t b = pd_first_max(M, 1, last);
    if (b == 0) return 0.0f;
    float delta = 0.0f;
    const float l = M[b - 1], c = M[b], r = M[b + 1];
    if (l > 0.0f && c > 0.0f && r > 0.0f) {
        const float den = 2.0f * logf(c * c / (l * r));
        // Fits a Gaussian through three bins. Magnitudes 1, 4, 4 give ln 4 / (2 ln 4) = 0.5,
        // halfway between the two equal bins.
        const float dl = logf(r / l) / den;
        if (den != 0.0f && std::isfinite(dl)) delta = dl;
    }
    // W bins span half the analysis rate: bin 10 of a 256-frame block at 12000 Hz is 10 / 128 *
    // 6000 = 468.75 Hz.
    d->freq = ((float)b + delta) / (float)W * (float)(d->rate / 2);
    *have_freq = true;
    return 0.0f;
}

// Collects m analysis frames into overlapping blocks and turns each full block into note events.
// o, n and piece_at are in net frames: the render offset, the render length and where this piece
// began within it.
static void pd_blocks(uint32_t mn, pd_data* d, const float* x, int m, int o, int n, int32_t ratio,
                      int piece_at, psynth_net* net) {
    const int32_t N = d->size;
    if (N < 8 || !d->block) return;
    const int alg = psynth_fx_clamp(d->ctl[PD_CTL_ALG], 0, 3);
    int32_t H = alg == 1 ? 2000 : 1000;
    if (net->base_version >= 0x2010200 && d->ctl[PD_CTL_LP_FREQ] == 0 && d->rate >= 44100) H *= 2;
    // H is the highest frequency searched for, so L is the shortest period: 12000 / 2000 = 6
    // frames. The spectral detector does not use it.
    int32_t L = d->rate / H;
    if (L < 2) L = 2;
    const float threshold = (float)d->ctl[PD_CTL_THRESHOLD] / 10000.0f;
    for (int k = 0; k < m; k++) {
        d->block[d->fill++] = x[k];
        if (d->fill < N) continue;
        const float* b = d->block;
        const int32_t W = N / 2;
        float level;
        if (alg == 1) {
            float s2 = 0.0f, s1 = 0.0f;
            // Every second sample is enough for a level, hence N / 4 as the divisor here and W in
            // the other branch.
            for (int32_t i = W; i < N; i += 2) s2 += b[i] * b[i];
            for (int32_t i = 0; i < W; i++) s1 += b[i] * b[i];
            level = (sqrtf(s2 / (float)(N / 4)) + sqrtf(s1 / (float)W)) / 2.0f;
        } else {
            float s = 0.0f;
            for (int32_t i = 0; i < N; i += 2) s += b[i] * b[i];
            level = sqrtf(s / (float)W);
        }
        // Maps the frame that completed the block back to net time: k = 100 at a ratio of 3.675 is
        // net frame 367 of the piece. The clamp keeps the event inside the current render range.
        int64_t off = (((int64_t)k * ratio) >> 16) + piece_at;
        if (off > n - 1) off = n - 1;
        if (off < 0) off = 0;
        // Near silence with no note playing skips the transforms.
        if (level > 1.0f / 65536.0f || d->note_on) {
            bool have_freq = false;
            // pd_render has already added n to total, so n is taken off again to get the time of
            // this frame.
            const float period = pd_analyse(d, L, d->total + (uint32_t)off - (uint32_t)n, &have_freq);
            if (!have_freq && period != 0.0f) {
                d->freq = (float)d->rate / period;
                have_freq = true;
            }
            // found is not cleared by a block without an estimate, so a loud block that fails the
            // analysis holds the note at the last frequency.
            if (have_freq && std::isfinite(d->freq)) d->found = 1;
        }
        if (level < threshold)
            pd_note_off(mn, d, o + (int)off, net);
        else if (d->found)
            pd_detected(mn, d, level, o + (int)off, net);
        const int32_t keep = N - d->hop > 0 ? N - d->hop : 0;
        // The newest samples move to the front and become the start of the next block; the regions
        // can overlap, hence memmove.
        memmove(d->block, d->block + (N - keep), sizeof(float) * (size_t)keep);
        d->fill = keep;
    }
}

// The state-variable low-pass in (roll-off + 1) stages, in place.
static void pd_lowpass(pd_data* d, float* x, int m, int32_t rate) {
    // The filter diverges once k reaches 1 (a cut-off of rate / 6): below
    // 44100 Hz the controller's 4000 Hz could get there, so the cut-off
    // stays at rate / 8 at most.
    int32_t f = psynth_fx_clamp(d->ctl[PD_CTL_LP_FREQ], 0, 4000);
    if (f > rate / 8) f = rate / 8;
    const float k = 2.0f * sinf((float)f * 3.14159265f / (float)rate);
    const int stages = psynth_fx_clamp(d->ctl[PD_CTL_LP_ROLLOFF], 0, 3) + 1;
    for (int s = 0; s < stages; s++) {
        // Each stage has its own state, carried over between calls, and filters the output of the
        // stage before it.
        float s0 = d->lp[s][0], s1 = d->lp[s][1];
        for (int i = 0; i < m; i++) {
            const float y = s1 + k * s0;
            s0 = s0 + k * (x[i] - y - 1.5f * s0);
            s1 = y;
            x[i] = y;
        }
        d->lp[s][0] = s0;
        d->lp[s][1] = s1;
    }
}

static void pd_render(uint32_t mn, pd_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    if (!m || (m->render_state & PSYNTH_RT_MUTED)) return;
    const int o = m->offset, n = m->frames;
    // Time advances even when the input is silent, so old period estimates keep ageing.
    d->total += (uint32_t)n;
    d->disp_frames += n;
    d->range_frames += n;
    if (!m->in_bufs[0] || m->in_silent_until[0] >= o + n) {
        // The note-off and the reset happen once on entering silence, not on every silent buffer.
        if (!d->silent) {
            pd_note_off(mn, d, o, net);
            pd_reset_analysis(d);
            d->silent = 1;
            d->found = 0;
        }
        return;
    }
    d->silent = 0;
    const float* in = m->in_bufs[0] + o;
    const int alg = psynth_fx_clamp(d->ctl[PD_CTL_ALG], 0, 3);
    const bool filter = d->ctl[PD_CTL_LP_FREQ] != 0;
    const int32_t rate = net->sampling_freq;
    if (alg == 0 || !d->rs || d->rate == rate) {
        const float* x = in;
        if (filter && d->temp) {
            // The filter works in place, so it runs on a copy and leaves the input buffer
            // untouched.
            memcpy(d->temp, in, sizeof(float) * (size_t)n);
            pd_lowpass(d, d->temp, n, rate);
            x = d->temp;
        }
        if (alg == 0)
            pd_zero_crossing(mn, d, x, n, o, net);
        else
            pd_blocks(mn, d, x, n, o, n, 65536, 0, net);
    } else {
        // Pieces whose output fits the net's temporary buffer.
        float* rin = psynth_resampler_input_buf(d->rs, 0);
        if (!rin || !d->temp) return;
        // The most input frames whose resampled output still fits in temp, less a margin of four
        // frames.
        int most = (int)((int64_t)(net->max_buf_size - 4) * rate / d->rate);
        if (most < 1) most = 1;
        float* rout[1] = {d->temp};
        float* rbuf[1] = {rin};
        for (int at = 0; at < n;) {
            int want = n - at < most ? n - at : most;
            const int got = psynth_resampler_input_size(d->rs, want, 0);
            // Without progress the loop would never end.
            if (got <= 0) break;
            memcpy(rin + 2, in + at, sizeof(float) * (size_t)got);
            // Filtering comes before the rate drops, so what it removes cannot fold back as false
            // low frequencies. It starts behind the first two floats, so only the newly copied
            // samples are filtered.
            if (filter) pd_lowpass(d, rin + 2, got, rate);
            int made = d->rs->out_frames;
            if (made > net->max_buf_size) made = 0;  // never past the buffer
            if (made > 0 && psynth_resampler_process(d->rs, PSYNTH_RENDER_SIGNAL, rbuf, rout, 1, 0))
                pd_blocks(mn, d, d->temp, made, o, n, d->rs->ratio, at, net);
            at += got;
        }
    }
    if (d->note_on) {
        if (d->freq < d->low_freq) d->low_freq = d->freq;
        if (d->freq > d->high_freq) d->high_freq = d->freq;
        // The frequency range restarts every second, while the note shown is checked up to 20
        // times a second. change_counter moves only when the note differs or the range restarts.
        const bool reset = d->range_frames >= d->range_period;
        if (d->disp_frames >= d->disp_period || reset) {
            d->disp_frames = 0;
            if (reset) {
                d->range_frames = 0;
                d->low_freq = d->high_freq = d->freq;
            }
            if (d->note_pitch != d->disp_pitch || reset) {
                d->disp_pitch = d->note_pitch;
                d->disp_freq = d->freq;
                m->change_counter++;
            }
        }
    }
}

int32_t psynth_pitch_detector_block_size(int32_t mod_num, psynth_net* net) {
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    // The handler is compared before the cast, so another module type gives 0 instead of having
    // its data misread.
    return m && m->handler == psynth_pitch_detector && m->data ? ((pd_data*)m->data)->size : 0;
}

static const psynth_module_type pd_type = {
    .name = "Pitch Detector",
    .info =
        "Pitch Detector tries to detect the pitch of the incoming audio signal. The frequency and "
        "note will be displayed. Notes will be sent to the module output - synths connected to the "
        "Pitch Detector output will play in unison with the original sound.",
    .info_ru =
        "Pitch Detector пытается определить высоту тона входящего звука. На экране показываются "
        "частота и нота. Ноты отправляются на выход модуля - синтезаторы, подключенные к выходу "
        "Pitch Detector, будут играть в унисон с исходным звуком.",
    .color = "#FFC000",
    .inputs = 1,
    .flags = 0x860010,
    .flags2 = 3,
    .data_size = sizeof(pd_data),
};

int64_t psynth_pitch_detector(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&pd_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    pd_data* d = m ? (pd_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    int32_t* c = d->ctl;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            // Registration passes the addresses of the ctl entries, so the rest of the code reads
            // current settings straight from d->ctl.
            psynth_reserve_ctls(mn, PD_CTLS, net);
            psynth_register_ctl(mn, psynth_text(388), psynth_text(49), 0, 3, 1, 1, &c[PD_CTL_ALG], 1, 0, net);
            psynth_register_ctl(mn, psynth_text(174), "", 0, 10000, 80, 0, &c[PD_CTL_THRESHOLD], -1, 0, net);
            psynth_set_ctl_attr(mn, PD_CTL_THRESHOLD, 2, net);
            psynth_register_ctl(mn, psynth_text(122), "", 0, 256, 0, 0, &c[PD_CTL_GAIN], 0, 0, net);
            psynth_set_ctl_attr(mn, PD_CTL_GAIN, 2, net);
            psynth_register_ctl(mn, psynth_text(445), psynth_text(0), 0, 1, 1, 1, &c[PD_CTL_MICROTONES], -1,
                                0, net);
            psynth_register_ctl(mn, psynth_text(446), "", 0, 512, 256, 0, &c[PD_CTL_FINETUNE], 256, 0, net);
            psynth_set_ctl_show_offset(mn, PD_CTL_FINETUNE, -256, net);
            psynth_register_ctl(mn, psynth_text(447), psynth_text(61), 0, 4000, 1000, 0, &c[PD_CTL_LP_FREQ],
                                1000, 1, net);
            psynth_set_ctl_attr(mn, PD_CTL_LP_FREQ, 2, net);
            psynth_register_ctl(mn, psynth_text(448), psynth_text(14), 0, 3, 0, 1, &c[PD_CTL_LP_ROLLOFF], -1,
                                1, net);
            psynth_register_ctl(mn, psynth_text(449), "12000;24000;44100", 0, 2, 0, 1, &c[PD_CTL_RATE], 0, 2,
                                net);
            psynth_register_ctl(mn, psynth_text(450), "5;10;21;42;85", 0, 4, 2, 1, &c[PD_CTL_BUFFER], 2, 2,
                                net);
            psynth_register_ctl(mn, psynth_text(451), "%", 0, 100, 50, 0, &c[PD_CTL_OVERLAP], 50, 2, net);
            psynth_register_ctl(mn, psynth_text(452), "", 0, 100, 10, 0, &c[PD_CTL_SENSITIVITY], 10, 2, net);
            psynth_register_ctl(mn, psynth_text(394), psynth_text(0), 0, 1, 0, 1, &c[PD_CTL_RECORD], -1, 3,
                                net);
            d->evt = psynth_event{};
            d->zc_longest = net->sampling_freq / 25;
            d->disp_period = net->sampling_freq / 20;
            d->range_period = net->sampling_freq;
            // Starting values that the first detected frequency replaces at both ends.
            d->low_freq = 1000000.0f;
            d->high_freq = 0.0f;
            d->silent = 1;
            d->temp = psynth_get_temp_buf(mn, net, 0);
            if (net->sampling_freq < 44100) slog_printf("Pitch Detector: WRONG SAMPLING RATE!\n");
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            pd_configure(mn, d, net);
            return 1;
        case PSYNTH_CMD_SET_CTL:
        case PSYNTH_CMD_SET_LOCAL_CTL:
            psynth_apply_ctl_value(m, e);
            // Only these controllers affect derived state; the others are read afresh while
            // rendering. The value is stored first because pd_configure reads it from d->ctl.
            if (e->note.ctl == PD_CTL_ALG || e->note.ctl == PD_CTL_RATE || e->note.ctl == PD_CTL_BUFFER ||
                e->note.ctl == PD_CTL_OVERLAP)
                pd_configure(mn, d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            pd_reset_analysis(d);
            d->found = d->note_on = 0;
            // The frame count may restart only because pd_reset_analysis has just dropped the
            // period times measured against it.
            d->total = 0;
            d->silent = 1;
            return 1;
        case PSYNTH_CMD_RENDER:
            pd_render(mn, d, net);
            return 0;
        case PSYNTH_CMD_ALL_NOTES_OFF:
        case PSYNTH_CMD_STOP:
            pd_note_off(mn, d, e->offset, net);
            // The module is looked up again after the event has gone out, before its change
            // counter is touched.
            m = psynth_get_module(mn, net);
            if (m) m->change_counter++;
            return 1;
        case PSYNTH_CMD_RENDER_NOTICE:
            pd_note_off(mn, d, e->offset, net);
            return 1;
        case PSYNTH_CMD_CLOSE:
            d->block = (float*)smem_free(d->block);
            d->power = (float*)smem_free(d->power);
            for (float*& w : d->work) w = (float*)smem_free(w);
            d->win = (float*)smem_free(d->win);
            psynth_resampler_remove(d->rs);
            d->rs = nullptr;
            return 1;
        default:
            return 0;
    }
}
