// The "FFT" module type: transforms its input frame by frame into the
// frequency domain, reshapes the spectrum (feedback, noise reduction, phase
// tricks, spread, shift, deformations, cut-offs, volume) and transforms it
// back, with no overlap or 2x / 4x overlap-add, optionally at a sample rate
// of its own through a pair of resamplers.
//
// Everything that allocates (buffer growth, resampler creation) happens off
// the render thread: at set-up and when a controller is set from outside the
// render. A change that reaches the render first uses what is there: the
// frame is limited to what the buffers hold, and without resamplers the
// module runs at the net's rate.
#include <cmath>

#include "base/sfft.h"
#include "base/smem.h"
#include "base/srand.h"
#include "base/sthread.h"
#include "base/stime.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// The values index ctl[] and must follow the order of the psynth_register_ctl calls in
// PSYNTH_CMD_INIT, because attribute calls and controller events pick a controller by this number.
enum {
    FFT_CTL_RATE,
    FFT_CTL_CHANNELS,
    FFT_CTL_BUFFER,
    FFT_CTL_OVERLAP,
    FFT_CTL_FEEDBACK,
    FFT_CTL_NOISE,
    FFT_CTL_PHASE_GAIN,
    FFT_CTL_ALLPASS,
    FFT_CTL_SPREAD,
    FFT_CTL_RND_PHASE,
    FFT_CTL_RND_LITE,
    FFT_CTL_SHIFT,
    FFT_CTL_DEFORM1,
    FFT_CTL_DEFORM2,
    FFT_CTL_HP,
    FFT_CTL_LP,
    FFT_CTL_VOLUME,
    FFT_CTLS
};

// fft_apply tests the first two bits. The size bit has no test of its own: a non-zero pending is
// enough to make the render call fft_apply, which works out the frame size on every call.
enum { FFT_PENDING_CHANNELS = 1, FFT_PENDING_RATE = 2, FFT_PENDING_SIZE = 4 };
// Frames run from 64 << 0 to 64 << 7, that is 64 to 8192 samples. They stay powers of two, which
// the index masks in fft_frame and fft_render depend on.
enum { FFT_MIN_SIZE = 64, FFT_MAX_BUFFER = 7 };

static const int32_t g_fft_rates[10] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};

// ctl holds what is wanted; rate, resample, size and frame_len hold what the render runs with.
// fft_apply brings the second group in line with the first.
struct fft_data {
    int32_t ctl[FFT_CTLS];
    int32_t rate;
    psynth_resampler* out_rs;  // internal rate -> net rate
    psynth_resampler* in_rs;   // net rate -> internal rate
    uint8_t resample;
    int32_t size;
    float frame_len;  // one frame in net frames
    // Next write index in ring. Both channels share it, so they have to advance by the same number
    // of samples in a render.
    int32_t pos;
    float* ring[2];
    // Overlap-add sum. Its first hop samples are played while the next hop of input is gathered.
    float* acc[2];
    // The last resynthesised frame of a channel, stored while feedback is on and added to the next
    // input frame.
    float* fb[2];
    // im and re are scratch for one frame and serve both channels in turn, so nothing may be kept
    // in them between frames.
    float* im;
    float* re;
    float* win;
    float shift_phase[2];
    // Set while ring and acc are known to be zero, so that repeated cleans can skip the memset;
    // the render drops it before it writes. fb_clean does the same for fb.
    uint8_t clean;
    uint8_t fb_clean;
    // Set once the tail after the last input has died away; the render then returns at once until
    // a signal arrives.
    uint8_t out_silent;
    int32_t silent_frames;
    uint32_t rnd;
    uint32_t pending;
};

static int32_t fft_wanted_size(const fft_data* d) {
    return FFT_MIN_SIZE << psynth_fx_clamp(d->ctl[FFT_CTL_BUFFER], 0, FFT_MAX_BUFFER);
}

static int32_t fft_wanted_rate(const fft_data* d) {
    return g_fft_rates[psynth_fx_clamp(d->ctl[FFT_CTL_RATE], 0, 9)];
}

// Floats that every one of the frame buffers holds.
static int32_t fft_capacity(const fft_data* d) {
    const float* bufs[9] = {d->ring[0], d->ring[1], d->acc[0], d->acc[1], d->fb[0],
                            d->fb[1],   d->im,      d->re,     d->win};
    size_t cap = SIZE_MAX;
    for (const float* b : bufs) {
        // A missing buffer counts as 0 floats, so the result drops to 0 until all nine exist;
        // after that the smallest one decides.
        size_t n = b ? smem_get_size(b) / sizeof(float) : 0;
        if (n < cap) cap = n;
    }
    return cap > (size_t)(FFT_MIN_SIZE << FFT_MAX_BUFFER) ? FFT_MIN_SIZE << FFT_MAX_BUFFER : (int32_t)cap;
}

// The reciprocal on a scale where 65536 is 1.0: a ratio of 131072 gives 32768. A null resampler or
// a ratio that is not positive gives 0.
static int32_t fft_inverse_ratio(const psynth_resampler* r) {
    return r && r->ratio > 0 ? (int32_t)(((int64_t)1 << 32) / r->ratio) : 0;
}

// The allocating half of a change: buffers for the wanted frame size and the
// resamplers for the wanted rate. Never on the render thread.
static void fft_prepare(uint32_t mn, fft_data* d, psynth_net* net) {
    if (sthread_is_realtime()) return;
    const int32_t n = fft_wanted_size(d);
    // Buffers grow but are not shrunk here, so going back to a smaller frame costs no allocation
    // and leaves the larger blocks in place.
    if (fft_capacity(d) < n) {
        float** bufs[9] = {&d->ring[0], &d->ring[1], &d->acc[0], &d->acc[1], &d->fb[0],
                           &d->fb[1],   &d->im,      &d->re,     &d->win};
        for (float** b : bufs) {
            if (*b && smem_get_size(*b) >= sizeof(float) * (size_t)n) continue;
            // On failure the old block stays; the frame then stays within it.
            float* p = (float*)smem_resize_zero(*b, sizeof(float) * (size_t)n);
            if (p) *b = p;
        }
    }
    const int32_t rate = fft_wanted_rate(d);
    // At the net's own rate no resampler is needed. Existing ones are kept, ready for a later
    // change of rate.
    if (rate != net->sampling_freq) {
        if (!d->out_rs)
            d->out_rs = psynth_resampler_new(net, mn, rate, net->sampling_freq, 0, 16);
        else if (d->out_rs->src_rate != rate || d->out_rs->dst_rate != net->sampling_freq)
            psynth_resampler_change(d->out_rs, rate, net->sampling_freq, 0, 16);
        if (d->out_rs) {
            // The input side is built from the reciprocal of the output side's ratio, so the two
            // conversions cancel and the internal frame count does not drift. This is why out_rs
            // has to be set first.
            const int32_t inv = fft_inverse_ratio(d->out_rs);
            if (!d->in_rs)
                d->in_rs = psynth_resampler_new(net, mn, net->sampling_freq, rate, inv, 17);
            else if (d->in_rs->dst_rate != rate || d->in_rs->ratio != inv)
                psynth_resampler_change(d->in_rs, net->sampling_freq, rate, inv, 17);
        }
    }
}

// Applies the pending changes without allocating.
static void fft_apply(uint32_t mn, fft_data* d, psynth_net* net) {
    if (d->pending & FFT_PENDING_CHANNELS) {
        const int ch = d->ctl[FFT_CTL_CHANNELS] == 1 ? 2 : 1;
        psynth_module* m = psynth_get_module(mn, net);
        if (m && m->input_channels != ch) psynth_set_number_of_inputs(ch, mn, net);
        // Looked up again, so that the check on the outputs sees the module as it is after the
        // change of inputs.
        m = psynth_get_module(mn, net);
        if (m && m->output_channels != ch) psynth_set_number_of_outputs(ch, mn, net);
    }
    if (d->pending & FFT_PENDING_RATE) {
        d->rate = fft_wanted_rate(d);
        // With either resampler missing the module falls back to the net's rate; d->rate keeps the
        // wanted value, but resample = 0 makes the rest of the code ignore it.
        if (d->rate == net->sampling_freq || !d->out_rs || !d->in_rs) {
            d->resample = 0;
        } else {
            d->resample = 1;
            // The rates can still differ here when the controller was changed on the render
            // thread, where fft_prepare returns without doing anything.
            if (d->out_rs->src_rate != d->rate || d->out_rs->dst_rate != net->sampling_freq)
                psynth_resampler_change(d->out_rs, d->rate, net->sampling_freq, 0, 16);
            const int32_t inv = fft_inverse_ratio(d->out_rs);
            if (d->in_rs->src_rate != net->sampling_freq || d->in_rs->dst_rate != d->rate ||
                d->in_rs->ratio != inv)
                psynth_resampler_change(d->in_rs, net->sampling_freq, d->rate, inv, 17);
            for (int c = 0; c < 2; c++) {
                psynth_resampler_input_buf(d->out_rs, c);
                psynth_resampler_input_buf(d->in_rs, c);
            }
        }
    }
    // The frame follows the rate too (its length in net frames).
    int32_t n = fft_wanted_size(d);
    // Halving keeps the frame a power of two: with 4096 wanted and room for 1024 floats, n goes
    // 4096, 2048, 1024. Below 64 floats n stops at 64, still exceeds cap and becomes 0.
    const int32_t cap = fft_capacity(d);
    while (n > cap && n > FFT_MIN_SIZE) n >>= 1;
    if (n > cap) n = 0;  // no buffers at all: the module passes nothing
    // The old position may lie beyond a smaller frame, so it restarts at 0, and the window has to
    // be computed again for the new length.
    if (n != d->size) {
        d->size = n;
        d->pos = 0;
        if (n) sdsp_window(d->win, n, 3);
    }
    // For example, 1024 samples at 22050 in a net at 44100 last 2048 net frames. The tail count in
    // fft_render is kept in net frames and is compared with this.
    d->frame_len =
        d->resample && d->rate > 0 ? (float)n * (float)net->sampling_freq / (float)d->rate : (float)n;
    d->pending = 0;
}

static inline void fft_polar_set(float* re, float* im, int k, float mag, float ph) {
    re[k] = mag * cosf(ph);
    im[k] = mag * sinf(ph);
}

// Multiplies bin k by c + i*s. Both parts are read first, because the new im needs the old re.
static inline void fft_rotate(float* re, float* im, int k, float c, float s) {
    const float r = re[k], i = im[k];
    re[k] = r * c - i * s;
    im[k] = r * s + i * c;
}

// One frame of channel ch; the ring position p is a multiple of the hop.
static void fft_frame(fft_data* d, int ch, int32_t p, int32_t hop, int overlap) {
    const int32_t N = d->size, B = N / 2, mask = N - 1;
    float* re = d->re;
    float* im = d->im;
    const float* ring = d->ring[ch];
    // The slot about to be overwritten holds the oldest sample, so reading from p onwards puts the
    // ring in time order.
    for (int32_t k = 0; k < N; k++) re[k] = ring[(p + k) & mask];
    // NaN or infinity from the input would spread over the frame, the
    // overlap and the feedback.
    psynth_clear_nonfinite(re, N);
    // At 4x the window is applied here and again before the overlap-add; at 2x it is applied only
    // at the end.
    if (overlap == 2)
        for (int32_t k = 0; k < N; k++) re[k] *= d->win[k];
    const int32_t feedback = d->ctl[FFT_CTL_FEEDBACK];
    if (feedback != 0) {
        const float f = (float)feedback / 32768.0f;
        for (int32_t k = 0; k < N; k++) re[k] += f * d->fb[ch][k];
        // fb is written further down, so the next clean has to wipe it.
        d->fb_clean = 0;
    }
    for (int32_t k = 0; k < N; k++) im[k] = 0.0f;
    // The input is real, so bin N - k is the conjugate of bin k. The steps below edit bins 0 to B
    // and leave the upper half alone until it is rebuilt just before the inverse transform.
    sdsp_fft_float(0, im, re, N);

    bool changed = false;
    const int32_t top = (B > 2 ? B : 2) - 1;  // bins 1 .. top
    const float two_pi = 6.2831853f;

    if (d->ctl[FFT_CTL_SPREAD] != 0) {
        // The reach of the spread in bins: at full scale a frame of 1024 gives 64. Below one bin
        // nothing happens, so a frame of 64, with a reach of at most 4, needs a value of 8192 or
        // more.
        const float a = (float)d->ctl[FFT_CTL_SPREAD] / 32768.0f * (float)(N / 16);
        if (a >= 1.0f && B >= 2) {
            for (int32_t k = 1; k <= top; k++) {
                const int r = srand_next_r(&d->rnd);
                // r is centred on 16384. With a = 64, r = 24576 gives an offset of +32 bins, and
                // the clamps keep the source within 1 to B - 1.
                int32_t q = k + (int32_t)(a / 16384.0f * (float)(r - 16384));
                if (q < 1) q = 1;
                if (q >= B) q = B - 1;
                // The source is read from the mirror half, which still holds the untouched
                // spectrum, so bins already replaced in this loop are not picked up and no copy is
                // needed. It also means this step has to come first: run later, it would discard
                // the edits made to bins 1 to top.
                re[k] = re[N - q];
                im[k] = -im[N - q];
            }
            changed = true;
        }
    }
    if (d->ctl[FFT_CTL_NOISE] != 0) {
        // The threshold scales with the frame: 16384 with B = 512 gives a magnitude of 256.
        // Comparing squares saves a root per bin.
        const float t = (float)d->ctl[FFT_CTL_NOISE] / 32768.0f * (float)B;
        const float t2 = t * t;
        for (int32_t k = 0; k <= B; k++)
            if (re[k] * re[k] + im[k] * im[k] < t2) re[k] = im[k] = 0.0f;
        changed = true;
    }
    const int32_t g = d->ctl[FFT_CTL_PHASE_GAIN];
    // Phase gain 0 leaves the bare magnitude on the real axis, which needs no trigonometry; 16384
    // is unity and is skipped. Between them, 8192 turns a phase of 90 degrees into 45.
    if (g == 0) {
        for (int32_t k = 1; k <= top && k < N; k++) {
            re[k] = sqrtf(re[k] * re[k] + im[k] * im[k]);
            im[k] = 0.0f;
        }
        changed = true;
    } else if (g != 16384) {
        const float gf = (float)g / 16384.0f;
        for (int32_t k = 1; k <= top && k < N; k++)
            fft_polar_set(re, im, k, sqrtf(re[k] * re[k] + im[k] * im[k]), atan2f(im[k], re[k]) * gf);
        changed = true;
    }
    if (d->ctl[FFT_CTL_ALLPASS] != 0) {
        // One angle for the whole spectrum, a full turn at 32768 and a quarter turn at 8192.
        // Magnitudes do not change.
        const float th = (float)d->ctl[FFT_CTL_ALLPASS] / 32768.0f * two_pi;
        const float c = cosf(th), s = sinf(th);
        for (int32_t k = 1; k <= top && k < N; k++) fft_rotate(re, im, k, c, s);
        changed = true;
    }
    if (d->ctl[FFT_CTL_RND_PHASE] != 0) {
        // 0.0001917476 is pi / 16384, so at full scale r - 16384 maps to plus or minus pi. A new
        // angle is drawn for each bin.
        const float w = (float)d->ctl[FFT_CTL_RND_PHASE] * 0.0001917476f / 32768.0f;
        for (int32_t k = 1; k <= top && k < N; k++) {
            const int r = srand_next_r(&d->rnd);
            fft_polar_set(re, im, k, sqrtf(re[k] * re[k] + im[k] * im[k]),
                          atan2f(im[k], re[k]) + w * (float)(r - 16384));
        }
        changed = true;
    }
    if (d->ctl[FFT_CTL_RND_LITE] != 0) {
        // The light variant draws one angle per frame and turns all the bins by it, which saves
        // the per-bin root, arctangent and sine of the step above.
        const int r = srand_next_r(&d->rnd);
        const float th = (float)r / 32768.0f * (float)d->ctl[FFT_CTL_RND_LITE] / 32768.0f * two_pi;
        const float c = cosf(th), s = sinf(th);
        for (int32_t k = 1; k <= top && k < N; k++) fft_rotate(re, im, k, c, s);
        changed = true;
    }
    if (d->ctl[FFT_CTL_SHIFT] != 4096) {
        // 4096 is no shift, and the ends of the range move by B bins down or up. With B = 512, a
        // value of 4104 gives s = 4096 and a shift of one bin, while 4100 gives 2048 and does
        // nothing.
        const int32_t s = (d->ctl[FFT_CTL_SHIFT] - 4096) * B;
        if (s >= 4096 || s <= -4096) {
            const int32_t sh = s / 4096;
            float& phase = d->shift_phase[ch];
            const float c = cosf(phase), sn = sinf(phase);
            if (sh < 0) {
                // Bin B occurs once in the spectrum, but the bins it moves into occur twice after
                // mirroring, so half its value keeps its level.
                re[B] *= 0.5f;
                if (sh <= -B) {
                    for (int32_t k = 1; k <= B; k++) re[k] = im[k] = 0.0f;
                } else {
                    // Moving down copies in ascending order, moving up in descending order, so
                    // that a source bin is read before it is overwritten.
                    for (int32_t k = 1; k <= B + sh; k++) {
                        re[k] = re[k - sh];
                        im[k] = im[k - sh];
                        fft_rotate(re, im, k, c, sn);
                    }
                    for (int32_t k = B + sh + 1; k <= B; k++) re[k] = im[k] = 0.0f;
                }
            } else {
                re[0] *= 0.5f;
                if (sh >= B) {
                    for (int32_t k = 1; k <= B; k++) re[k] = im[k] = 0.0f;
                } else {
                    for (int32_t k = B; k >= sh + 1; k--) {
                        re[k] = re[k - sh];
                        im[k] = im[k - sh];
                        fft_rotate(re, im, k, c, sn);
                    }
                    for (int32_t k = 1; k <= sh; k++) re[k] = im[k] = 0.0f;
                }
            }
            // A shift by sh bins also has to advance the phase by sh turns times hop / N from one
            // frame to the next, or successive frames would not join. At 2x a shift of one bin
            // adds pi per frame. fmodf keeps the sum small enough for float precision.
            phase = fmodf(phase + (float)sh / (float)(1 << overlap) * 2.0f * 3.1415927f, two_pi);
            changed = true;
        }
    }
    if (d->ctl[FFT_CTL_DEFORM1] != 0) {
        const float w = (float)d->ctl[FFT_CTL_DEFORM1] / 32768.0f;
        // The phase is multiplied by the bin number, so at full scale bin 1 keeps its phase and
        // bin 10 gets ten times its own. Magnitudes stay.
        for (int32_t k = 1; k <= B; k++)
            fft_polar_set(re, im, k, sqrtf(re[k] * re[k] + im[k] * im[k]),
                          atan2f(im[k], re[k]) * (float)k * w);
        changed = true;
    }
    if (d->ctl[FFT_CTL_DEFORM2] != 0) {
        // c runs from 1 down to 0.1. At the far end bins are raised 10000 times, limited to a
        // magnitude of B with their phase kept, then lowered by sqrt(0.1), about 0.32, which
        // levels loud and quiet bins.
        const float c = 1.0f - 0.9f * (float)d->ctl[FFT_CTL_DEFORM2] / 32768.0f;
        const float up = 1.0f / (c * c * c * c), down = sqrtf(c);
        for (int32_t k = 1; k <= B; k++) {
            float r = re[k] * up, i = im[k] * up;
            const float mag = sqrtf(r * r + i * i);
            if (mag > (float)B) {
                const float f = (float)B / mag;
                r *= f;
                i *= f;
            }
            re[k] = r * down;
            im[k] = i * down;
        }
        changed = true;
    }
    const int32_t hp = d->ctl[FFT_CTL_HP], lp = d->ctl[FFT_CTL_LP];
    if (hp != 0 || lp != 32768) {
        const int32_t l = (int32_t)((int64_t)B * lp / 32768), h = (int32_t)((int64_t)B * hp / 32768);
        // Crossed cut-offs remove the band between them instead of the outside. With B = 512, lp =
        // 8192 and hp = 16384 clear bins 128 to 256; swapped, they leave bins 129 to 255.
        if (l < h) {
            for (int32_t k = l; k <= h && k <= B; k++) re[k] = im[k] = 0.0f;
        } else {
            // While hp amounts to less than one bin, h is 0 and the loop would still clear bin 0,
            // so it is skipped.
            if ((int64_t)B * hp >= 32768)
                for (int32_t k = 0; k <= h && k <= B; k++) re[k] = im[k] = 0.0f;
            for (int32_t k = l < 0 ? 0 : l; k <= B; k++) re[k] = im[k] = 0.0f;
        }
        changed = true;
    }
    const int32_t vol = d->ctl[FFT_CTL_VOLUME];
    if (vol != 32768) {
        // Applied before the inverse transform, so the volume also acts on what the feedback
        // carries over.
        const float u = (float)vol / 32768.0f;
        for (int32_t k = 0; k <= B; k++) {
            re[k] *= u;
            im[k] *= u;
        }
        changed = true;
    }
    // The inverse transform needs the conjugate upper half to give a real signal. An unedited
    // spectrum still has it.
    if (changed && N > 3)
        for (int32_t k = 1; k < B; k++) {
            re[N - k] = re[k];
            im[N - k] = -im[k];
        }
    sdsp_fft_float(1, im, re, N);
    // Stored before the output window and before overlapping, so the feedback carries the frame
    // itself and not the mix in acc.
    if (feedback != 0)
        for (int32_t k = 0; k < N; k++) d->fb[ch][k] = re[k];
    float* acc = d->acc[ch];
    if (overlap) {
        // At 4x the window has acted twice and four frames overlap; the factor of 2/3 lowers their
        // sum.
        const float f = overlap == 2 ? 0.6666667f : 1.0f;
        for (int32_t k = 0; k < N; k++) re[k] *= d->win[k] * f;
        const int32_t keep = N - hop;
        // The sum slides down by one hop as the new frame is added. Reading ahead of the write
        // index makes this work in place. The last hop samples have no earlier frame to add to, so
        // they are set.
        for (int32_t k = 0; k < keep; k++) acc[k] = acc[k + hop] + re[k];
        for (int32_t k = keep; k < N; k++) acc[k] = re[k];
    } else {
        for (int32_t k = 0; k < N; k++) acc[k] = re[k];
    }
}

static int64_t fft_render(uint32_t mn, fft_data* d, psynth_net* net) {
    // Pending changes come before the module is looked up and its sizes are read, since they can
    // alter the channel count, the rate and the frame.
    if (d->pending) fft_apply(mn, d, net);
    psynth_module* m = psynth_get_module(mn, net);
    if (!m || d->size == 0) return 0;
    const int o = m->offset, n = m->frames;
    const bool silent = psynth_fx_inputs_silent(m);
    if (silent && d->out_silent) return 0;
    if (!silent) {
        d->out_silent = 0;
        d->silent_frames = 0;
    }
    int channels = m->output_channels < m->input_channels ? m->output_channels : m->input_channels;
    if (channels > 2) channels = 2;
    if (channels < 1) return 0;

    float* src[2] = {nullptr, nullptr};
    float* dst[2] = {nullptr, nullptr};
    int frames = n;
    if (d->resample) {
        // The sizes are worked out backwards: n net frames of output decide how many internal
        // frames are needed, and those decide how much input in_rs takes.
        psynth_resampler_input_size(d->out_rs, 0, n);
        frames = d->out_rs->in_frames;
        psynth_resampler_input_size(d->in_rs, n, frames);
        float* rin[2] = {psynth_resampler_input_buf(d->in_rs, 0), psynth_resampler_input_buf(d->in_rs, 1)};
        // in_rs writes straight into the input buffer of out_rs, and the frames are processed
        // there in place between the two conversions.
        float* rout[2] = {psynth_resampler_input_buf(d->out_rs, 0), psynth_resampler_input_buf(d->out_rs, 1)};
        const int given = d->in_rs->want_in;
        for (int ch = 0; ch < channels; ch++) {
            if (!rin[ch] || !rout[ch]) return 0;
            float* to = rin[ch] + 2 + d->in_rs->window;
            const float* from = m->in_bufs[ch];
            for (int i = 0; i < given; i++) to[i] = from ? from[o + i] : 0.0f;
        }
        const int wrote = psynth_resampler_process(
            d->in_rs, silent ? PSYNTH_RENDER_NOTHING : PSYNTH_RENDER_SIGNAL, rin, rout, channels, 2);
        const int made = wrote ? d->in_rs->out_frames : 0;
        for (int ch = 0; ch < channels; ch++) {
            for (int i = made; i < frames; i++) rout[ch][2 + i] = 0.0f;
            src[ch] = dst[ch] = rout[ch] + 2;
        }
    } else {
        for (int ch = 0; ch < channels; ch++) {
            if (!m->in_bufs[ch] || !m->out_bufs[ch]) return 0;
            src[ch] = m->in_bufs[ch] + o;
            dst[ch] = m->out_bufs[ch] + o;
        }
    }

    d->clean = 0;
    const int overlap = psynth_fx_clamp(d->ctl[FFT_CTL_OVERLAP], 0, 2);
    const int32_t N = d->size, hop = N >> overlap;
    int32_t p = d->pos;
    for (int ch = 0; ch < channels; ch++) {
        // Each channel starts from the same position; d->pos moves on only after the loop, once
        // both have run.
        p = d->pos;
        float* ring = d->ring[ch];
        const float* acc = d->acc[ch];
        const float* in = src[ch];
        float* out = dst[ch];
        for (int j = 0; j < frames; j++) {
            // The input has to be stored before the output is written, because with resampling in
            // and out are the same buffer.
            ring[p] = in[j];
            // The sum starts with the oldest samples of the last frame, so the output lags the
            // input by one frame of N samples.
            out[j] = acc[p & (hop - 1)];
            p++;
            if ((p & (hop - 1)) == 0) {
                // N is a multiple of hop, so the wrap can occur only at a hop boundary; it comes
                // first because fft_frame expects p below N.
                if (p >= N) p = 0;
                fft_frame(d, ch, p, hop, overlap);
            }
        }
    }
    d->pos = p;

    int64_t result = PSYNTH_RENDER_SIGNAL;
    if (d->resample) {
        float* rout[2] = {src[0] ? src[0] - 2 : nullptr, src[1] ? src[1] - 2 : nullptr};
        result = psynth_resampler_process(d->out_rs, PSYNTH_RENDER_SIGNAL, rout, m->out_bufs, channels, o);
        // A rate changed on the render keeps the borrowed buffers it found:
        // what they could not carry this block is silence, not stale data.
        const int made = d->out_rs->out_frames < 0 ? 0 : d->out_rs->out_frames;
        if (result && made < n)
            for (int ch = 0; ch < channels; ch++)
                if (m->out_bufs[ch])
                    memset(m->out_bufs[ch] + o + made, 0, sizeof(float) * (size_t)(n - made));
    }

    if (silent) {
        bool tail;
        if (d->ctl[FFT_CTL_FEEDBACK] == 0) {
            // Without feedback the tail is bounded, so two frame lengths are played out and then
            // it ends. With feedback it can last far longer, so the output itself is measured,
            // against 2^-20.
            tail = 2.0f * d->frame_len > (float)d->silent_frames;
            if (tail) d->silent_frames += n;
        } else {
            tail = false;
            for (int ch = 0; ch < channels && !tail; ch++)
                for (int i = 0; i < n; i++)
                    if (fabsf(m->out_bufs[ch][o + i]) > 9.536743e-7f) {
                        tail = true;
                        break;
                    }
        }
        if (!tail) {
            d->out_silent = 1;
            d->silent_frames = 0;
            psynth_resampler_reset(d->out_rs);
            psynth_resampler_reset(d->in_rs);
        }
    }
    return result;
}

static void fft_clean(fft_data* d) {
    psynth_resampler_reset(d->out_rs);
    psynth_resampler_reset(d->in_rs);
    d->shift_phase[0] = d->shift_phase[1] = 0.0f;
    for (int ch = 0; ch < 2; ch++) {
        if (!d->clean) {
            // The whole block is wiped and not just the current frame, so a larger frame chosen
            // later does not find old samples.
            if (d->ring[ch]) memset(d->ring[ch], 0, smem_get_size(d->ring[ch]));
            if (d->acc[ch]) memset(d->acc[ch], 0, smem_get_size(d->acc[ch]));
        }
        if (!d->fb_clean && d->fb[ch]) memset(d->fb[ch], 0, smem_get_size(d->fb[ch]));
    }
    d->clean = d->fb_clean = d->out_silent = 1;
    d->silent_frames = 0;
    d->pos = 0;
}

int32_t psynth_fft_frame_size(int32_t mod_num, psynth_net* net) {
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    // The handler is checked before the cast, since the data of another module type has a
    // different layout.
    return m && m->handler == psynth_fft && m->data ? ((fft_data*)m->data)->size : 0;
}

static const psynth_module_type fft_type = {
    .name = "FFT",
    .info = "FFT-based frequency transformator",
    .info_ru = "Преобразователь частот на базе алгоритма FFT",
    .color = "#006BFF",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(fft_data),
};

int64_t psynth_fft(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&fft_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    fft_data* d = m ? (fft_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            int32_t* c = d->ctl;
            psynth_reserve_ctls(mn, FFT_CTLS, net);
            // The numbers are minimum, maximum and default: the defaults select 44100, a frame of
            // 1024 and 2x overlap.
            psynth_register_ctl(mn, psynth_text(318),
                                "8000;11025;16000;22050;32000;44100;48000;88200;96000;192000", 0, 9, 5, 1,
                                &c[FFT_CTL_RATE], -1, 0, net);
            psynth_register_ctl(mn, psynth_text(98), psynth_text(2), 0, 1, 0, 1, &c[FFT_CTL_CHANNELS], -1, 0,
                                net);
            psynth_register_ctl(mn, psynth_text(462), "64;128;256;512;1024;2048;4096;8192", 0, 7, 4, 1,
                                &c[FFT_CTL_BUFFER], -1, 0, net);
            psynth_register_ctl(mn, psynth_text(466), "0;2x;4x", 0, 2, 1, 1, &c[FFT_CTL_OVERLAP], -1, 0, net);
            psynth_register_ctl(mn, psynth_text(138), "", 0, 32768, 0, 0, &c[FFT_CTL_FEEDBACK], -1, 0, net);
            psynth_register_ctl(mn, psynth_text(467), "", 0, 32768, 0, 0, &c[FFT_CTL_NOISE], -1, 1, net);
            psynth_set_ctl_attr(mn, FFT_CTL_NOISE, 2, net);
            psynth_register_ctl(mn, psynth_text(468), "", 0, 32768, 16384, 1, &c[FFT_CTL_PHASE_GAIN], 16384,
                                1, net);
            psynth_register_ctl(mn, psynth_text(281), "", 0, 32768, 0, 0, &c[FFT_CTL_ALLPASS], -1, 1, net);
            psynth_register_ctl(mn, psynth_text(469), "", 0, 32768, 0, 0, &c[FFT_CTL_SPREAD], -1, 2, net);
            psynth_set_ctl_attr(mn, FFT_CTL_SPREAD, 2, net);
            psynth_register_ctl(mn, psynth_text(269), "", 0, 32768, 0, 0, &c[FFT_CTL_RND_PHASE], -1, 2, net);
            psynth_set_ctl_attr(mn, FFT_CTL_RND_PHASE, 2, net);
            psynth_register_ctl(mn, psynth_text(270), "", 0, 32768, 0, 0, &c[FFT_CTL_RND_LITE], -1, 2, net);
            psynth_set_ctl_attr(mn, FFT_CTL_RND_LITE, 2, net);
            psynth_register_ctl(mn, psynth_text(470), "", 0, 8192, 4096, 0, &c[FFT_CTL_SHIFT], 4096, 3, net);
            // The stored range is 0 to 8192 with 4096 as the centre; the offset makes it read as
            // -4096 to 4096.
            psynth_set_ctl_show_offset(mn, FFT_CTL_SHIFT, -4096, net);
            psynth_register_ctl(mn, "Deform1", "", 0, 32768, 0, 0, &c[FFT_CTL_DEFORM1], -1, 3, net);
            psynth_register_ctl(mn, "Deform2", "", 0, 32768, 0, 0, &c[FFT_CTL_DEFORM2], -1, 3, net);
            psynth_register_ctl(mn, psynth_text(472), "", 0, 32768, 0, 0, &c[FFT_CTL_HP], -1, 3, net);
            psynth_set_ctl_attr(mn, FFT_CTL_HP, 2, net);
            psynth_register_ctl(mn, psynth_text(471), "", 0, 32768, 32768, 0, &c[FFT_CTL_LP], -1, 3, net);
            psynth_set_ctl_attr(mn, FFT_CTL_LP, 2, net);
            psynth_register_ctl(mn, psynth_text(80), "", 0, 32768, 32768, 0, &c[FFT_CTL_VOLUME], -1, 4, net);
            d->pending = ~0u;
            d->clean = d->fb_clean = d->out_silent = 1;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            // Values are clamped first, then memory is prepared, then applied, since fft_apply
            // works with whatever buffers and resamplers it finds.
            psynth_fx_clamp_ctls(m);
            d->pending = ~0u;
            fft_prepare(mn, d, net);
            fft_apply(mn, d, net);
            d->rnd = (uint32_t)mod_num * 371u + (uint32_t)stime_ns() + (uint32_t)srand_next() +
                     (uint32_t)m->id * 3079u;
            return 1;
        case PSYNTH_CMD_CLEAN:
            fft_clean(d);
            return 1;
        case PSYNTH_CMD_SET_CTL:
        case PSYNTH_CMD_SET_LOCAL_CTL:
            switch (e->note.ctl) {
                case FFT_CTL_RATE:
                    d->pending |= FFT_PENDING_RATE;
                    break;
                case FFT_CTL_CHANNELS:
                    d->pending |= FFT_PENDING_CHANNELS;
                    break;
                case FFT_CTL_BUFFER:
                    d->pending |= FFT_PENDING_SIZE;
                    break;
                // The other controllers are read afresh by the render, so they need no flag.
                default:
                    return 0;
            }
            // Off the render the new value's memory is made ready now, so the
            // render that applies it needs none.
            if (!sthread_is_realtime()) {
                // The value has to be stored first, because fft_prepare reads it from ctl.
                psynth_apply_ctl_value(m, e);
                fft_prepare(mn, d, net);
            }
            return 0;
        case PSYNTH_CMD_CLEAR_MODULE_BITS:
            d->pending |= FFT_PENDING_CHANNELS;
            return 0;
        case PSYNTH_CMD_RENDER:
            return fft_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            psynth_resampler_remove(d->out_rs);
            psynth_resampler_remove(d->in_rs);
            d->out_rs = d->in_rs = nullptr;
            for (int ch = 0; ch < 2; ch++) {
                d->ring[ch] = (float*)smem_free(d->ring[ch]);
                d->acc[ch] = (float*)smem_free(d->acc[ch]);
                d->fb[ch] = (float*)smem_free(d->fb[ch]);
            }
            d->im = (float*)smem_free(d->im);
            d->re = (float*)smem_free(d->re);
            d->win = (float*)smem_free(d->win);
            return 1;
        default:
            return 0;
    }
}
