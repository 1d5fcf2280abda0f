// The "WaveShaper" module type: maps every sample through a drawn transfer
// curve of 256 points (kept in chunk 0), symmetric or over the full range,
// interpolated or not, with dry/wet mix and an optional DC blocker.
#include <cstddef>
#include <cmath>

#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Older projects stop after a second of silence whatever the curve.
#define WS_VERSION_CONST_TAIL 0x02010200u
#define WS_POINTS 256

enum { WS_CTL_IN_VOL, WS_CTL_MIX, WS_CTL_OUT_VOL, WS_CTL_SYMMETRIC, WS_CTL_MODE, WS_CTL_DC };

struct ws_data {
    int32_t in_vol;
    int32_t mix;
    int32_t out_vol;
    int32_t symmetric;
    int32_t mode;
    int32_t dc_on;
    // Points into chunk 0 and is not a copy. ws_render compares it with the chunk on each call and
    // adopts a replacement; while it is null nothing is rendered.
    uint16_t* curve;
    psynth_dc_filter dc;
    // Frames of silent input counted so far, held at tail, which is one second at the net's rate.
    int32_t silent;
    int32_t tail;
};

// Chunk 0 as 256 points: created as the straight line when missing, a short
// one (damaged file) padded with the line; a longer one keeps its extra
// bytes untouched.
static uint16_t* ws_take_curve(uint32_t mn, psynth_net* net) {
    size_t size = 0;
    uint16_t* c = (uint16_t*)psynth_get_chunk(mn, 0, net);
    // Without a known size the chunk counts as empty, so all 256 points are rewritten with the
    // line.
    if (c && psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) != 0) size = 0;
    if (c && size >= WS_POINTS * 2) return c;
    if (!c) {
        psynth_new_chunk(mn, 0, WS_POINTS * 2, 0, 0, net);
        c = (uint16_t*)psynth_get_chunk(mn, 0, net);
        size = 0;
    } else {
        // size still holds the old byte count, so the loop below fills just the missing points:
        // with 100 bytes, points 0 to 49 stay and point 50 becomes 12800.
        c = (uint16_t*)psynth_resize_chunk(mn, 0, WS_POINTS * 2, nullptr, 0, net);
    }
    if (!c) return nullptr;
    for (size_t i = size / 2; i < WS_POINTS; i++) c[i] = (uint16_t)(i * 256);
    return c;
}

// Modes 0 and 1 interpolate between two points, the others pick one. Symmetric curves are indexed
// by the sample's magnitude and get its sign back; otherwise -1..1 spans the table, with zero at
// point 128. Indexes are not checked against the table size, so p must hold 256 points.
static inline float ws_shape(const uint16_t* p, int mode, bool sym, float x) {
    if (x != x) x = 0;  // a NaN must not reach the index casts
    if (mode == 0 || mode == 1) {
        if (sym) {
            // Nudges an exact zero above zero, so that silence takes the positive side of the sign
            // test below and gives p[0], not -p[0]. On samples of ordinary level the addition is
            // lost in rounding.
            if (p[0] != 0) x = x + 4.3198680309969317e-19f;
            // The limit times 256 is just under 255, so k is at most 254 and p[k + 1] stays inside
            // the table. On the straight line -0.25 gives a = 64, y = 16384 and a result of -0.25.
            float e = std::min(std::max(x, -0.996063232421875f), 0.996063232421875f) * 256.0f;
            float a = std::fabs(e);
            int k = (int)a;
            float f = a - (float)k;
            float y = (float)p[k] * (1 - f) + f * (float)p[k + 1];
            return e > 0 ? y * (1.0f / 65536.0f) : -y * (1.0f / 65536.0f);
        }
        // Same guard for the full range: e stays below 255. A zero sample gives e = 128, the
        // middle point.
        float e = std::min(std::max(x + 1.0f, 0.0f), 1.992156982421875f) * 128.0f;
        int k = (int)e;
        float f = e - (float)k;
        float y = (float)p[k] * (1 - f) + f * (float)p[k + 1];
        return (y - 32768.0f) * (1.0f / 32768.0f);
    }
    // Beyond the int range the cast would be undefined: clamp first.
    float xc = std::min(std::max(x, -2.0f), 2.0f);
    int32_t e = (int32_t)(xc * 32768.0f);
    if (sym) {
        // Full scale is handled apart because 32768 / 128 would be index 256, one past the table;
        // 32767 / 128 is still 255.
        if (e > 32767) return (float)(p[255] >> 1) * (1.0f / 32768.0f);
        if (e <= -32768) return -(float)(p[255] / 2) * (1.0f / 32768.0f);
        if (e > 0) return (float)(p[e / 128] >> 1) * (1.0f / 32768.0f);
        return -(float)(p[(-e) >> 7] / 2) * (1.0f / 32768.0f);
    }
    // For example, e = 0 gives index 128 and e = -32768 gives 0.
    int idx = e > 32767 ? 255 : (e < -32768 ? 0 : (e + 32768) >> 8);
    return ((float)p[idx] - 32768.0f) * (1.0f / 32768.0f);
}

static int ws_render(uint32_t mn, ws_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    const int mode = psynth_fx_clamp(d->mode, 0, 3);
    psynth_fx_set_channels(mn, (mode == 1 || mode == 3) ? 1 : 2, net);
    m = psynth_get_module(mn, net);
    // The chunk may have been replaced (a load) since set-up.
    if ((uint16_t*)psynth_get_chunk(mn, 0, net) != d->curve) {
        size_t size = 0;
        uint16_t* c = (uint16_t*)psynth_get_chunk(mn, 0, net);
        // The size is checked because ws_shape relies on all 256 points being there.
        if (c && psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) == 0 && size >= WS_POINTS * 2)
            d->curve = c;
        else
            d->curve = nullptr;
    }
    const uint16_t* p = d->curve;
    if (!p) return 0;
    const int off = m->offset, n = m->frames;
    const bool sym = d->symmetric != 0;
    if (!psynth_fx_inputs_silent(m)) {
        d->silent = 0;
    } else {
        d->silent += n;
        // Holding the count at tail keeps it from overflowing during long silence.
        if (d->silent >= d->tail) {
            d->silent = d->tail;
            // Tests the point that a zero sample lands on. If it is not neutral, the curve turns
            // silence into a constant level, and rendering has to go on unless the DC blocker is
            // on or the project is old.
            const bool quiet_curve = sym ? p[0] == 0 : p[128] == 32768;
            if (net->base_version < WS_VERSION_CONST_TAIL || d->dc_on || quiet_curve) return 0;
        }
    }
    const int chans = m->output_channels < 2 ? m->output_channels : 2;
    if (chans < 1) return 1;
    for (int c = 0; c < chans; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out) continue;
        out += off;
        if (!in) {
            // A missing input is still run through the curve as zeros, since the curve may give
            // them a level.
            memset(out, 0, (size_t)n * sizeof(float));
            in = out;
        } else {
            in += off;
        }
        // With an input buffer present, the gain goes to out and in stays untouched, so the dry
        // part of the mix is taken before in_vol.
        const float* src = in;
        if (d->in_vol != 256) {
            const float v = (float)d->in_vol * 0.00390625f;
            for (int i = 0; i < n; i++) out[i] = in[i] * v;
            src = out;
        }
        for (int i = 0; i < n; i++) out[i] = ws_shape(p, mode, sym, src[i]);
        if (d->mix != 256) {
            // A mix of 64 gives 0.75 dry and 0.25 wet.
            const float dry = (float)(256 - d->mix) * 0.00390625f, wet = (float)d->mix * 0.00390625f;
            for (int i = 0; i < n; i++) out[i] = in[i] * dry + out[i] * wet;
        }
        if (d->out_vol != 256) {
            const float v = (float)d->out_vol * 0.00390625f;
            for (int i = 0; i < n; i++) out[i] *= v;
        }
        // Runs last, after mix and output volume, with the channel number selecting the filter's
        // state.
        if (d->dc_on) psynth_dc_filter_process(&d->dc, c, out, out, n);
    }
    return 1;
}

// Copies curve 0 between the caller's floats, 0..1, and the chunk's 16-bit points; returns the
// number of values handled, or 0 on failure.
static int64_t ws_curve(uint32_t mn, ws_data* d, psynth_event* e, bool write, psynth_net* net) {
    if (e->id != 0) return 0;
    uint16_t* p = (uint16_t*)psynth_get_chunk(mn, 0, net);
    size_t size = 0;
    if (p && psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) != 0) size = 0;
    float* a = e->curve.data;
    if (!p || !a || size < WS_POINTS * 2) return 0;
    int len = e->offset;
    // A length of zero, below zero or above 256 means the whole curve, so the caller's array must
    // then hold 256 values.
    if (len <= 0 || len > WS_POINTS) len = WS_POINTS;
    for (int j = 0; j < len; j++) {
        if (write) {
            float v = a[j] * 65535.0f;
            // Written as a negation so that a NaN also becomes 0 before the cast.
            if (!(v > 0)) v = 0;
            if (v > 65535) v = 65535;
            p[j] = (uint16_t)v;
        } else {
            a[j] = (float)p[j] / 65535.0f;
        }
    }
    d->curve = p;
    return len;
}

// Controllers are registered in table order, so moving an entry renumbers it. For both volumes 256
// is unity and 512 doubles the signal.
static const psynth_ctl_decl ws_ctls[] = {
    {.name = 413, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(ws_data, in_vol)},
    {.name = 151, .min = 0, .max = 256, .def = 256, .field = offsetof(ws_data, mix)},
    {.name = 414, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(ws_data, out_vol)},
    {.name = 415,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(ws_data, symmetric)},
    {.name = 91,
     .label_str = "HQ;HQmono;LQ;LQmono",
     .min = 0,
     .max = 3,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(ws_data, mode)},
    {.name = 416,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(ws_data, dc_on)},
};

static const psynth_module_type ws_type = {
    .name = "WaveShaper",
    .info =
        "WaveShaper is an audio effect that changes an audio signal by mapping an input "
        "signal to the output signal by applying the user-defined curve",
    .info_ru =
        "WaveShaper позволяет изменять форму исходного сигнала, используя график "
        "зависимости выхода (ось Y) от входа (ось X).",
    .color = "#006BFF",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(ws_data),
    PSYNTH_CTLS(ws_ctls),
};

int64_t psynth_waveshaper(int32_t mod_num, psynth_event* e, psynth_net* net) {
    // Comes before the module lookup because type queries may arrive with module number -1 and no
    // net.
    if (psynth_is_type_query(e)) return psynth_type_answer(&ws_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    ws_data* d = m ? (ws_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            m = psynth_get_module(mn, net);
            d = (ws_data*)m->data;
            const int rate = psynth_rate(net);
            psynth_dc_filter_init(&d->dc, rate);
            // Starts as if a full tail of silence had passed, so a new module with silent input
            // and a neutral curve renders nothing at once.
            d->silent = d->tail = rate;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            d->curve = ws_take_curve(mn, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            psynth_dc_filter_reset(&d->dc);
            d->silent = d->tail;
            return 1;
        case PSYNTH_CMD_RENDER:
            return ws_render(mn, d, net);
        case PSYNTH_CMD_READ_CURVE:
            return ws_curve(mn, d, e, false, net);
        case PSYNTH_CMD_WRITE_CURVE:
            return ws_curve(mn, d, e, true, net);
        case PSYNTH_CMD_CLOSE:
            // Drops the pointer without freeing, as the chunk's memory is not this module's own
            // allocation.
            d->curve = nullptr;
            return 1;
        default:
            return 0;
    }
}
