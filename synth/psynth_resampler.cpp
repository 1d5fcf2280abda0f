// The resampler: linear interpolation in 16.16 fixed point over input
// buffers borrowed from the net. Invariant between blocks: pos is the read
// position relative to a buffer whose first two frames are hist, so a block
// continues exactly where the previous one stopped.
#include "synth/psynth_resampler.h"

#include <cstring>

#include "base/smem.h"
#include "base/sthread.h"
#include "synth/psynth.h"

static int kind_of(const psynth_resampler* r) {
    return r->mode & 3;
}

static int32_t rest_pos(const psynth_resampler* r) {
    return kind_of(r) == PSYNTH_RESAMPLER_HALF_STEP ? 0x10000 : 0x20000;
}

// A window buffer that holds the whole window (one may be short when the
// rate changed on the render thread, which does not allocate).
static bool window_fits(const psynth_resampler* r, const float* w) {
    return w && smem_get_size(w) >= sizeof(float) * (size_t)r->window;
}

static void zero_windows(psynth_resampler* r) {
    if (r->clean) return;
    for (float* w : r->window_bufs)
        if (window_fits(r, w)) memset(w, 0, sizeof(float) * (size_t)r->window);
}

// Frames of new input that fit behind the history and the window in the
// borrowed buffers of this kind (the smaller of the two channels).
static int64_t input_room(const psynth_resampler* r) {
    if (!r->net || !r->net->contexts) return 0;
    int idx = kind_of(r) == PSYNTH_RESAMPLER_WINDOWED ? 2 : 0;
    float* const* bufs = r->net->contexts[0].resampler_bufs + idx;
    size_t cap = 0;
    for (int c = 0; c < 2; c++) {
        if (!bufs[c]) continue;
        size_t n = smem_get_size(bufs[c]) / sizeof(float);
        if (cap == 0 || n < cap) cap = n;
    }
    // The interpolation reads one frame past the last new one, and the
    // windowed kind may start up to window - 1 frames in.
    int64_t room = (int64_t)cap - 2 - r->window;
    return room < 0 ? 0 : room;
}

void psynth_resampler_reset(psynth_resampler* r) {
    if (!r) return;
    r->state = PSYNTH_RESAMPLER_IDLE;
    r->pos = rest_pos(r);
    memset(r->hist, 0, sizeof(r->hist));
    r->silent_in = 0;
    if (kind_of(r) == PSYNTH_RESAMPLER_WINDOWED) {
        r->carry = 0;
        zero_windows(r);
    }
}

int psynth_resampler_change(psynth_resampler* r, int src_rate, int dst_rate, int ratio, int mode) {
    if (!r) return -1;
    r->mode = mode;
    r->src_rate = src_rate;
    r->dst_rate = dst_rate;
    if (ratio == 0) ratio = dst_rate ? (int32_t)((int64_t)src_rate * 65536 / dst_rate) : 0;
    r->ratio = ratio;
    r->in_buf_size = 0;
    r->hist_len = 2;
    if (kind_of(r) == PSYNTH_RESAMPLER_WINDOWED) {
        int32_t w = ratio / 32768 + 2;
        if (w < 2) w = 2;  // a negative ratio must not give a negative window
        r->window = w;
        r->hist_len = ratio / 32768 + 4;
        for (float*& b : r->window_bufs) {
            if (b && smem_get_size(b) >= sizeof(float) * (size_t)w) continue;
            // On the render thread a short window stays as it is and is
            // left out by the process (see window_fits).
            if (sthread_is_realtime()) continue;
            smem_free(b);
            // A fresh block holds garbage whatever clean says.
            b = (float*)smem_alloc(sizeof(float) * (size_t)w);
            if (b) memset(b, 0, sizeof(float) * (size_t)w);
        }
    } else {
        r->window = 0;
    }
    psynth_resampler_reset(r);
    // The borrowed buffers are sized now, so that the render never has to.
    psynth_resampler_input_buf(r, 0);
    psynth_resampler_input_buf(r, 1);
    return 0;
}

psynth_resampler* psynth_resampler_new(psynth_net* net, uint32_t mod_num, int src_rate, int dst_rate,
                                       int ratio, int mode) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return nullptr;
    psynth_resampler* r = (psynth_resampler*)smem_alloc(sizeof(psynth_resampler));
    if (!r) return nullptr;
    memset(r, 0, sizeof(*r));
    r->net = net;
    r->mod = m;
    psynth_resampler_change(r, src_rate, dst_rate, ratio, mode);
    return r;
}

void psynth_resampler_remove(psynth_resampler* r) {
    if (!r) return;
    for (float* b : r->window_bufs) smem_free(b);
    smem_free(r);
}

float* psynth_resampler_input_buf(psynth_resampler* r, int channel) {
    if (!r || channel < 0 || channel > 1 || !r->net || !r->net->contexts) return nullptr;
    psynth_net* net = r->net;
    int idx = channel + (kind_of(r) == PSYNTH_RESAMPLER_WINDOWED ? 2 : 0);
    int64_t frames = 0;
    if (net->sampling_freq > 0) {
        int64_t t = (int64_t)net->max_buf_size * r->ratio * r->dst_rate / net->sampling_freq;
        frames = t >> 16;  // arithmetic shift: rounds toward minus infinity
    }
    frames += 4 + r->window + 4;
    if (frames < 8) frames = 8;
    if (frames > 0x7FFFFFF) return nullptr;  // no sane rate pair asks this much
    r->in_buf_size = (int32_t)frames;
    float*& b = net->contexts[0].resampler_bufs[idx];
    size_t bytes = sizeof(float) * (size_t)frames;
    // The render keeps what it has; input_size answers what fits in it.
    if ((!b || smem_get_size(b) < bytes) && !sthread_is_realtime()) {
        // Contents need not survive: history is kept in the resampler.
        smem_free(b);
        b = (float*)smem_alloc(bytes);
        if (b) memset(b, 0, bytes);
    }
    return b;
}

int psynth_resampler_input_size(psynth_resampler* r, int n, int out_frames) {
    if (!r) return 0;
    const int64_t ratio = r->ratio;
    const int64_t room = input_room(r);
    if (out_frames > 0) {
        int64_t w = out_frames;
        // The largest w whose input (w * ratio - ratio + pos) >> 16 fits.
        if (ratio > 0) {
            int64_t most = (((room + 1) << 16) + ratio - r->pos - 1) / ratio;
            if (most < w) w = most < 0 ? 0 : most;
        }
        int64_t in = w > 0 ? (w * ratio - ratio + r->pos) >> 16 : 0;
        if (in > room || in < 0) w = in = 0;
        r->want_in = n > room ? (int32_t)room : n;
        r->out_frames = (int32_t)w;
        r->step_total = w * ratio;
        r->in_frames = (int32_t)in;
        return r->in_frames;
    }
    if (n < 0) n = 0;
    if (n > room) n = (int)room;
    r->in_frames = n;
    int64_t last = ((int64_t)n << 16) + 0xFFFF;
    // A ratio of 0 or below cannot advance: no output rather than a division by zero.
    if (last < r->pos || ratio <= 0)
        r->out_frames = 0;
    else
        r->out_frames = (int32_t)((last - r->pos) / ratio + 1);
    r->step_total = (int64_t)r->out_frames * ratio;
    return n;
}

int psynth_resampler_process(psynth_resampler* r, int in_result, float** in, float** out, int channels,
                             int out_offset) {
    if (!r) return 0;
    bool signal = in_result == PSYNTH_RENDER_SIGNAL || in_result == PSYNTH_RENDER_CHECK;
    int result = 0;
    if (signal) {
        r->state = PSYNTH_RESAMPLER_RUNNING;
    } else if (r->state == PSYNTH_RESAMPLER_IDLE) {
        return 0;
    }
    if (channels > 2) channels = 2;
    if (r->state != PSYNTH_RESAMPLER_STOPPED) {
        // The source wrote nothing: its new input is silence. Cleared where the
        // caller writes, before the window keeps any of it, so stale frames of
        // the shared buffers never reach the output.
        int new_in = kind_of(r) == PSYNTH_RESAMPLER_WINDOWED ? r->want_in : r->in_frames;
        if (in_result == PSYNTH_RENDER_NOTHING && new_in >= 1 && in)
            for (int j = 0; j < channels; j++)
                if (in[j]) memset(in[j] + 2 + r->window, 0, sizeof(float) * (size_t)new_in);
        int g = 0;
        if (kind_of(r) == PSYNTH_RESAMPLER_WINDOWED) {
            r->clean = 0;
            size_t wb = sizeof(float) * (size_t)r->window;
            for (int j = 0; j < channels; j++) {
                float* w = r->window_bufs[j];
                float* b = in ? in[j] : nullptr;
                if (!window_fits(r, w) || !b) continue;
                memcpy(b + 2, w, wb);
                memcpy(w, b + 2 + r->want_in, wb);
            }
            g = r->carry < 0 ? 0 : r->carry;
            if (g > r->window - 1) g = r->window - 1;
            r->carry = g + r->in_frames - r->want_in;
        }
        const int64_t ratio = r->ratio;
        for (int j = 0; j < channels; j++) {
            if (!in || !in[j]) continue;
            float* q = in[j] + g;
            q[0] = r->hist[j][0];
            q[1] = r->hist[j][1];
            float* o = out ? out[j] : nullptr;
            if (o && r->out_frames > 0) {
                o += out_offset;
                int64_t p = r->pos;
                for (int i = 0; i < r->out_frames; i++, p += ratio) {
                    int64_t n = p >> 16;
                    float f = (float)(p & 0xFFFF);
                    o[i] = (q[n] * (65535.0f - f) + q[n + 1] * f) * (1.0f / 65536.0f);
                }
            }
            if (r->in_frames > 0) {
                r->hist[j][0] = q[r->in_frames];
                r->hist[j][1] = q[r->in_frames + 1];
            }
        }
        result = 1;
    }
    r->pos = (int32_t)((int64_t)r->pos + r->step_total - ((int64_t)r->in_frames << 16));
    r->silent_in = 0;
    if (!signal) {
        r->silent_in = r->in_frames;
        if (r->in_frames >= r->hist_len) {
            r->clean = 1;
            if (r->mode & PSYNTH_RESAMPLER_STOP_ON_SILENCE) {
                r->state = PSYNTH_RESAMPLER_STOPPED;
            } else {
                r->state = PSYNTH_RESAMPLER_IDLE;
                r->pos = rest_pos(r);
                memset(r->hist, 0, sizeof(r->hist));
                r->silent_in = 0;
                if (kind_of(r) == PSYNTH_RESAMPLER_WINDOWED) r->carry = 0;
            }
        }
    }
    return result;
}
