// The "Feedback" module type: a pair of them carries sound backwards
// around a loop of links. The one without a Feedback input records into a
// ring; the one fed by it plays what was recorded one net buffer earlier.
#include <cstddef>
#include "base/smem.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Each instance picks its role anew at every render: if one of its input links comes from another
// Feedback module it plays that partner's ring, otherwise it records its own input. Before a
// render the write position is latched as block_start, and the player reads one max_buf_size
// behind that mark. The result therefore does not depend on which of the two renders first, or on
// the buffer being rendered in several pieces. The player reads its partner's data directly, while
// the recorder produces no output of its own.
enum { FB_CTL_VOLUME, FB_CTL_CHANNELS };

struct fb_data {
    int32_t volume;
    int32_t channels;
    // Two channels of ring_len samples laid end to end, so channel k starts at k * ring_len.
    float* ring;
    int32_t ring_len;
    int32_t wpos;
    int32_t block_start;
    // Set while the ring is all zeros. Silent input then needs no writing, and CLEAN has nothing
    // to erase.
    uint8_t idle;
};

static int fb_render(uint32_t mn, fb_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    psynth_module* pm = nullptr;
    for (int i = 0; m->input_links && i < m->input_links_num; i++) {
        int32_t src = m->input_links[i];
        if (src < 0 || (uint32_t)src >= net->mods_num) continue;
        psynth_module* s = psynth_get_module((uint32_t)src, net);
        // The handler comparison is what makes the cast of s->data to fb_data valid. A link to
        // itself does not count as a partner.
        if (s && s->handler == psynth_feedback && s != m && s->data) {
            pm = s;
            break;
        }
    }
    int64_t vol = d->volume;
    int want = d->channels ? 1 : 2;
    const fb_data* p = pm ? (const fb_data*)pm->data : nullptr;
    const int partner_outs = pm ? pm->output_channels : 0;
    if (p) {
        // Both volumes apply, with 10000 as unity: 5000 and 5000 give 2500, a gain of 0.25.
        vol = (int64_t)d->volume * p->volume / 10000;
        // Stereo needs both ends set to stereo; one mono end makes the output mono.
        want = (d->channels == 0 && p->channels == 0) ? 2 : 1;
    }
    psynth_fx_set_channels(mn, want, net);
    m = psynth_get_module(mn, net);
    const int off = m->offset, n = m->frames;
    if (p) {
        int c = partner_outs < m->output_channels ? partner_outs : m->output_channels;
        if (c > 2) c = 2;
        if (c < 1 || vol == 0 || !p->ring || p->ring_len < 1) return 0;
        const int32_t L = p->ring_len;
        int64_t start = ((int64_t)p->block_start + off - net->max_buf_size) % L;
        // The remainder keeps the sign in C++, so a start before the ring's beginning is negative.
        // With block_start and off 0, a buffer of 960 and a ring of 2048, -960 becomes 1088.
        if (start < 0) start += L;
        for (int k = 0; k < c; k++) {
            float* out = m->out_bufs[k];
            if (!out) continue;
            out += off;
            const float* R = p->ring + (size_t)k * (size_t)L;
            int32_t r = (int32_t)start;
            if (vol == 10000)
                for (int i = 0; i < n; i++) {
                    out[i] = R[r];
                    if (++r >= L) r = 0;
                }
            else {
                const float g = (float)vol / 10000.0f;
                for (int i = 0; i < n; i++) {
                    out[i] = R[r] * g;
                    if (++r >= L) r = 0;
                }
            }
        }
        return 3;
    }
    if (!d->ring || d->ring_len < 1) return 0;
    const int32_t L = d->ring_len;
    for (int k = 0; k < m->input_channels && k < 2; k++) {
        // The piece counts as sound if the channel's silence ends before the piece does.
        const bool sound = m->in_silent_until[k] < off + n;
        if (sound) d->idle = 0;
        if (!sound && d->idle) continue;
        const float* in = m->in_bufs[k];
        float* R = d->ring + (size_t)k * (size_t)L;
        int32_t w = d->wpos;
        for (int i = 0; i < n; i++) {
            // Once the ring has held sound, silence must be written as zeros, or the old samples
            // would play again after a full turn.
            R[w] = (in && sound) ? in[off + i] : 0.0f;
            if (++w >= L) w = 0;
        }
    }
    // Advances even when no channel was written, so that the partner's read position keeps moving
    // with time.
    d->wpos = (int32_t)(((int64_t)d->wpos + n) % L);
    return 0;
}

// Two modules at the default volume multiply to 1000 * 1000 / 10000 = 100, a gain of 0.01.
static const psynth_ctl_decl fb_ctls[] = {
    {.name = 80, .min = 0, .max = 10000, .def = 1000, .field = offsetof(fb_data, volume)},
    {.name = 98,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(fb_data, channels)},
};

static const psynth_module_type fb_type = {
    .name = "Feedback",
    .info =
        "Feedback.\nGenerally the feedback is not allowed in Corvid - you can't create an "
        "endless loop between the modules. But you can do it by placing two Feedback modules "
        "inside of the loop (see examples).\nInternal Feedback delay = 20 ms",
    .info_ru =
        "Feedback - модуль обратной связи.\nCorvid запрещает подключение модулей в "
        "бесконечную петлю (выход идет на вход), но это можно сделать, если пропустить петлю "
        "через два последовательных модуля Feedback (см.примеры).\nЗадержка внутри Feedback = "
        "20 мс",
    .color = "#FF0000",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_BEFORE_RENDER | PSYNTH_FLAG_FEEDBACK,
    .data_size = sizeof(fb_data),
    PSYNTH_CTLS(fb_ctls),
};

int64_t psynth_feedback(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&fb_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    fb_data* d = m ? (fb_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            m = psynth_get_module(mn, net);
            d = (fb_data*)m->data;
            int32_t len = 1;
            while (len < 2 * net->max_buf_size) len <<= 1;
            d->ring_len = len;
            d->ring = (float*)smem_resize_zero(nullptr, (size_t)len * 2 * sizeof(float));
            d->wpos = d->block_start = 0;
            d->idle = 1;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            return 0;
        case PSYNTH_CMD_CLEAN:
            // The write position can stay where it is, because every sample is zero afterwards.
            // The ring is null if its allocation failed.
            if (!d->idle && d->ring) {
                memset(d->ring, 0, (size_t)d->ring_len * 2 * sizeof(float));
                d->idle = 1;
            }
            return 1;
        case PSYNTH_CMD_BEFORE_RENDER:
            // Must run before either module renders in this buffer, because recording moves wpos
            // on while the player still needs the old value.
            d->block_start = d->wpos;
            return 1;
        case PSYNTH_CMD_RENDER:
            return fb_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            d->ring = (float*)smem_free(d->ring);
            return 1;
        default:
            return 0;
    }
}
