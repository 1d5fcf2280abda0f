// The "Reverb" module type: eight damped combs and four all-passes per
// channel (the classic parallel-comb, series-all-pass room), scaled by a
// room size, optionally spread from a seed, with freeze, two qualities and
// its own silence detection.
#include <cstddef>
#include <cmath>

#include "base/smem.h"
#include "base/srand.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Turns the input into a decaying room sound. The channel average of each frame feeds every comb
// in use, the combs of one side are summed, and the all-passes then work on that sum in place.
// INIT only prepares flags and the DC filter; SETUP_DONE must follow to allocate the buffers, and
// without them the render returns at once. Control changes set a flag that the next block not
// stopped for silence turns into lengths and coefficients. After five seconds without input the
// render starts scanning a comb, and once that is quiet it stops until input returns.
enum {
    RV_CTL_DRY,
    RV_CTL_WET,
    RV_CTL_FEEDBACK,
    RV_CTL_DAMP,
    RV_CTL_WIDTH,
    RV_CTL_FREEZE,
    RV_CTL_MODE,
    RV_CTL_ALLPASS,
    RV_CTL_ROOM,
    RV_CTL_SEED
};

// A delay loop with a one-pole low-pass in it: store is the filter state, damp_a weighs the
// delayed frame and damp_b the old state. The two weights add up to 1, so steady levels pass the
// filter unchanged.
struct rv_comb {
    float* buf;
    int32_t len;
    int32_t pos;
    float feedback;
    float store;
    float damp_a;
    float damp_b;
};

struct rv_allpass {
    float* buf;
    int32_t len;
    int32_t pos;
};

struct rv_data {
    int32_t dry;
    int32_t wet;
    int32_t feedback;
    int32_t damp;
    int32_t width;
    int32_t freeze;
    int32_t mode;
    int32_t allpass;
    int32_t room;
    int32_t seed;
    // Combs 0..7 make the left sum and 8..15 the right; all-passes 0..3 and 4..7 are split the
    // same way.
    rv_comb comb[16];
    // Index of the longest comb the current mode uses, the one the silence scan reads.
    int32_t longest;
    rv_allpass ap[8];
    int32_t changed;
    uint8_t clean;
    // While set, blocks without input return before doing any work, so a pending control change
    // waits as well.
    uint8_t silent;
    int32_t silence_timer;
    int32_t silence_limit;
    int32_t scan_pos;
    psynth_dc_filter dc;
    // Frames allocated per comb and all-pass buffer: enough for the largest
    // room and any seed, so a change never allocates on the render.
    int32_t comb_cap;
    int32_t ap_cap;
};

// Lengths in frames at 44100 Hz and room 16. The right side uses the same eight plus 23 frames,
// which makes the two channels differ.
static const int32_t g_comb_tuning[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
static const int32_t g_ap_tuning[8] = {556, 441, 341, 225, 579, 464, 364, 248};
// With a seed, an all-pass length is a draw modulo g_ap_mod plus g_ap_add. The first stage thus
// gets 278..833, and the right side's stages start 23 frames higher.
static const int32_t g_ap_mod[8] = {556, 441, 341, 225, 556, 441, 341, 225};
static const int32_t g_ap_add[8] = {278, 220, 170, 112, 301, 243, 193, 135};

// Room size times the rate factor, with 11 fractional bits. Room 16 at 44100 gives 32768, and 1116
// * 32768 >> 11 is 17856, which over 16 is 1116 again. Room 0 counts as 1.
static int64_t rv_k(int32_t room, int rate) {
    const int64_t F = rate == 44100 ? 2048 : (int64_t)rate * 2048 / 44100;
    return (int64_t)(room > 1 ? room : 1) * F;
}

// Modes 1 and 3 drop the right half, modes 2 and 3 every odd comb, so 16, 8, 8 or 4 combs run.
// rv_ap_used thins the all-passes by the same pattern.
static bool rv_comb_used(int mode, int i) {
    switch (mode) {
        case 0:
            return true;
        case 1:
            return i < 8;
        case 2:
            return (i & 1) == 0;
        default:
            return i < 8 && (i & 1) == 0;
    }
}

static bool rv_ap_used(int mode, int i) {
    switch (mode) {
        case 0:
            return true;
        case 1:
            return i < 4;
        case 2:
            return (i & 1) == 0;
        default:
            return i < 4 && (i & 1) == 0;
    }
}

static void rv_lengths(rv_data* d, int rate) {
    const int64_t k = rv_k(psynth_fx_clamp(d->room, 0, 128), rate);
    // Restarting from the seed on each call gives the same room every time. Lengths are drawn for
    // all combs and all-passes whatever the mode, so switching modes does not alter them; a
    // changed order of draws would alter every seeded room.
    uint32_t state = (uint32_t)(d->seed > 0 ? d->seed : 0);
    bool changed = false;
    for (int i = 0; i < 16; i++) {
        int32_t t = g_comb_tuning[i & 7];
        // A draw spreads the length from half the tuned value to just under one and a half times
        // it: 558..1673 for 1116.
        if (d->seed > 0) t = srand_next_r(&state) % t + t / 2;
        int32_t len = (int32_t)(((k * (t + (i >= 8 ? 23 : 0))) >> 11) / 16);
        if (len < 1) len = 1;
        if (len > d->comb_cap) len = d->comb_cap;
        if (len != d->comb[i].len) changed = true;
        d->comb[i].len = len;
        // A shorter loop would otherwise leave the position beyond its end. The buffer contents
        // stay, so the tail goes on through a change.
        if (d->comb[i].pos >= len) d->comb[i].pos = 0;
    }
    for (int i = 0; i < 8; i++) {
        int32_t t = g_ap_tuning[i];
        if (d->seed > 0) t = srand_next_r(&state) % g_ap_mod[i] + g_ap_add[i];
        int32_t len = (int32_t)(((k * t) >> 11) / 16);
        if (len < 1) len = 1;
        if (len > d->ap_cap) len = d->ap_cap;
        d->ap[i].len = len;
        if (d->ap[i].pos >= len) d->ap[i].pos = 0;
    }
    const int mode = psynth_fx_clamp(d->mode, 0, 3);
    int32_t longest = -1, best = -1;
    for (int i = 0; i < 16; i++)
        if (rv_comb_used(mode, i) && d->comb[i].len > best) best = d->comb[i].len, longest = i;
    if (longest < 0) longest = 0;
    if (longest != d->longest) changed = true;
    d->longest = longest;
    // The quiet part already scanned says nothing about a comb of another length, so the wait
    // starts over. All-pass lengths do not count here, because the scan reads a comb.
    if (changed) d->silence_timer = d->scan_pos = 0;
}

static void rv_params(rv_data* d, int rate) {
    float a, fb;
    if (!d->freeze) {
        // The cutoff falls from 32896 Hz at damp 0 to 128 Hz at damp 256. The weight is rounded
        // down to 1/256 steps: damp 128 at 44100 gives 16512 Hz and 179 / 256.
        const double cut = (double)((256 - d->damp) * 128 + 128);
        const double r = 1.0 / rate;
        a = (float)(std::floor(256.0 * r / (r + 1.0 / (2 * M_PI * cut))) / 256.0);
        // Runs from 179 / 256 to 250 / 256, always below 1, so the tail dies away even at the top
        // setting.
        fb = (float)(d->feedback * 71 / 256 + 179) / 256.0f;
    } else {
        // No damping and no loss: what is in the combs circulates unchanged, while new input is
        // still added to it.
        a = 1.0f;
        fb = 1.0f;
    }
    for (rv_comb& c : d->comb) {
        c.damp_a = a;
        c.damp_b = 1.0f - a;
        c.feedback = fb;
    }
    rv_lengths(d, rate);
}

static void rv_clear(rv_data* d) {
    if (d->clean) return;
    for (rv_comb& c : d->comb) {
        // The whole allocation is cleared, not just len, since a larger room would later read the
        // part beyond it.
        if (c.buf) memset(c.buf, 0, (size_t)d->comb_cap * sizeof(float));
        c.store = 0;
        c.pos = 0;
    }
    for (rv_allpass& a : d->ap) {
        if (a.buf) memset(a.buf, 0, (size_t)d->ap_cap * sizeof(float));
        a.pos = 0;
    }
    d->clean = 1;
}

static int rv_render(uint32_t mn, rv_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    const int mode = psynth_fx_clamp(d->mode, 0, 3);
    const bool stereo = mode == 0 || mode == 2;
    psynth_fx_set_channels(mn, stereo ? 2 : 1, net);
    m = psynth_get_module(mn, net);
    const int off = m->offset, n = m->frames;
    const int rate = psynth_rate(net);
    for (int i = 0; i < 16; i++)
        if (!d->comb[i].buf) return 0;
    for (int i = 0; i < 8; i++)
        if (!d->ap[i].buf) return 0;
    const bool present = !psynth_fx_inputs_silent(m);
    if (present) {
        d->silent = 0;
        d->silence_timer = 0;
        d->scan_pos = 0;
    } else {
        if (d->silent) return 0;
        // A frozen tail does not decay, so it is never timed or scanned.
        if (!d->freeze) {
            if (d->silence_timer >= d->silence_limit) {
                const rv_comb& c = d->comb[d->longest];
                // The scan is spread over blocks at half a block's frames each, which keeps its
                // cost per block small. The threshold is 2^-20; a louder frame restarts the
                // five-second wait, and scan_pos keeps its place for the next try.
                int todo = n / 2 > 1 ? n / 2 : 1;
                while (todo-- > 0 && d->scan_pos < c.len) {
                    if (std::fabs(c.buf[d->scan_pos]) > 9.5367431640625e-7f) {
                        d->silence_timer = 0;
                        break;
                    }
                    d->scan_pos++;
                }
                if (d->scan_pos >= c.len) {
                    d->silent = 1;
                    return 0;
                }
            }
            d->silence_timer += n;
        }
    }
    if (d->changed) {
        rv_params(d, rate);
        d->changed = 0;
    }
    const int chans = stereo ? 2 : 1;
    float* out[2] = {m->out_bufs[0] ? m->out_bufs[0] + off : nullptr,
                     chans > 1 && m->out_bufs[1] ? m->out_bufs[1] + off : nullptr};
    const float* in[2] = {m->in_bufs[0] ? m->in_bufs[0] + off : nullptr,
                          chans > 1 && m->in_bufs[1] ? m->in_bufs[1] + off : nullptr};
    if (!out[0] || (chans > 1 && !out[1])) return 0;
    // The output buffers double as scratch: they take the DC-filtered input, and the loop below
    // reads each frame from them before overwriting it with the reverb.
    for (int c = 0; c < chans; c++)
        if (psynth_dc_filter_process(&d->dc, c, present ? in[c] : nullptr, out[c], n))
            memset(out[c], 0, (size_t)n * sizeof(float));
    d->clean = 0;
    const int ap_kind = psynth_fx_clamp(d->allpass, 0, 2);
    float o = (float)d->wet / 256.0f;
    // The LQ modes sum four combs per side instead of eight, so the level is doubled to make up
    // for it.
    if (mode >= 2) o *= 2;
    if (ap_kind != 1) o *= 4;
    for (int i = 0; i < n; i++) {
        const float x = chans > 1 ? (out[0][i] + out[1][i]) * 0.5f : out[0][i];
        float sum[2] = {0, 0};
        for (int ci = 0; ci < 16; ci++) {
            if (!rv_comb_used(mode, ci)) continue;
            rv_comb& c = d->comb[ci];
            // The sum takes the delayed frame as it was stored; damping and feedback act only on
            // what goes back into the loop.
            const float dl = c.buf[c.pos];
            c.store = dl * c.damp_a + c.store * c.damp_b;
            c.buf[c.pos] = c.store * c.feedback + x;
            if (++c.pos >= c.len) c.pos = 0;
            sum[ci >> 3] += dl;
        }
        if (ap_kind != 0) {
            for (int ai = 0; ai < 8; ai++) {
                if (!rv_ap_used(mode, ai)) continue;
                rv_allpass& a = d->ap[ai];
                // A reference, so each stage takes the previous stage's output and the four of a
                // side run in series.
                float& v = sum[ai >> 2];
                const float dl = a.buf[a.pos];
                if (ap_kind == 1) {
                    // Subtracting the plain input gives a gain of 1 for steady levels but up to
                    // 5/3 at other frequencies. The other kind subtracts half of the stored value,
                    // which keeps the gain at 1 for all frequencies.
                    a.buf[a.pos] = dl * 0.5f + v;
                    v = dl - v;
                } else {
                    const float w = dl * 0.5f + v;
                    a.buf[a.pos] = w;
                    v = dl - w * 0.5f;
                }
                if (++a.pos >= a.len) a.pos = 0;
            }
        }
        out[0][i] = sum[0] * 0.0625f * o;
        if (chans > 1) out[1][i] = sum[1] * 0.0625f * o;
    }
    // The dry part is the unfiltered input, read after out has been overwritten, so in and out
    // must be separate buffers.
    if (present && d->dry > 0) {
        for (int c = 0; c < chans; c++) {
            if (!in[c]) continue;
            if (d->dry == 256)
                for (int i = 0; i < n; i++) out[c][i] += in[c][i];
            else
                for (int i = 0; i < n; i++) out[c][i] += in[c][i] * (float)d->dry / 256.0f;
        }
    }
    // Width 0 mixes both sides half and half into mono, and 128 gives 0.75 and 0.25. At 256 the
    // weights would be 1 and 0, so the step is skipped. The dry signal is already in and is
    // narrowed too.
    if (chans > 1 && d->width < 256) {
        const float mw = (float)(d->width / 2 + 128) / 256.0f;
        const float lw = (float)(128 - d->width / 2) / 256.0f;
        for (int i = 0; i < n; i++) {
            const float L = out[0][i], R = out[1][i];
            out[0][i] = L * mw + R * lw;
            out[1][i] = R * mw + L * lw;
        }
    }
    return 1;
}

// Default room 16 reproduces the tuned lengths at 44100. The feedback default, 256, is the longest
// decay short of freeze.
static const psynth_ctl_decl rev_ctls[] = {
    {.name = 136, .min = 0, .max = 256, .def = 256, .field = offsetof(rv_data, dry)},
    {.name = 137, .min = 0, .max = 256, .def = 40, .field = offsetof(rv_data, wet)},
    {.name = 138, .min = 0, .max = 256, .def = 256, .group = 1, .field = offsetof(rv_data, feedback)},
    {.name = 279, .min = 0, .max = 256, .def = 128, .group = 1, .field = offsetof(rv_data, damp)},
    {.name = 134, .min = 0, .max = 256, .def = 256, .group = 1, .field = offsetof(rv_data, width)},
    {.name = 280,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(rv_data, freeze)},
    {.name = 91,
     .label_str = "HQ;HQmono;LQ;LQmono",
     .min = 0,
     .max = 3,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(rv_data, mode)},
    {.name = 281,
     .label = 57,
     .min = 0,
     .max = 2,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(rv_data, allpass)},
    {.name = 282, .min = 0, .max = 128, .def = 16, .group = 2, .field = offsetof(rv_data, room)},
    {.name = 283,
     .min = 0,
     .max = 32768,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(rv_data, seed)},
};

static const psynth_module_type rev_type = {
    .name = "Reverb",
    .info =
        "Reverberation effect - echo with numerous reflections to make the sound more "
        "natural.",
    .info_ru =
        "Ревербератор - эффект эха с многократными отражениями звука в большом помещении. "
        "Придает ощущение глубины пространства.",
    .color = "#FFD37F",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(rv_data),
    PSYNTH_CTLS(rev_ctls),
};

int64_t psynth_reverb(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&rev_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    rv_data* d = m ? (rv_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    const int rate = net ? psynth_rate(net) : 44100;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            m = psynth_get_module(mn, net);
            d = (rv_data*)m->data;
            psynth_dc_filter_init(&d->dc, rate);
            d->changed = 1;
            d->clean = d->silent = 1;
            d->longest = 0;
            d->silence_limit = 5 * rate;
            return 1;
        case PSYNTH_CMD_SETUP_DONE: {
            psynth_fx_clamp_ctls(m);
            const int64_t k = rv_k(128, rate);
            // The longest seeded comb bounds the size: at 44100 this is 2448 * 128 / 16 + 128 =
            // 19712 frames. The capacities must be set before rv_params runs, because rv_lengths
            // limits every length to them.
            d->comb_cap = (int32_t)(((k * (1617 + 1617 / 2 + 23)) >> 11) / 16) + 128;
            d->ap_cap = (int32_t)(((k * (555 + 301)) >> 11) / 16) + 128;
            for (rv_comb& c : d->comb) {
                // Buffers that exist are kept, so a repeated setup does not leak them.
                if (!c.buf) c.buf = (float*)smem_resize_zero(nullptr, (size_t)d->comb_cap * sizeof(float));
                c.pos = 0;
                c.store = 0;
            }
            for (rv_allpass& a : d->ap) {
                if (!a.buf) a.buf = (float*)smem_resize_zero(nullptr, (size_t)d->ap_cap * sizeof(float));
                a.pos = 0;
            }
            rv_params(d, rate);
            d->changed = 0;
            // INIT left the flag set, and with it rv_clear would return without touching the
            // buffers.
            d->clean = 0;
            rv_clear(d);
            return 1;
        }
        case PSYNTH_CMD_CLEAN:
            rv_clear(d);
            psynth_dc_filter_reset(&d->dc);
            d->silent = 1;
            d->silence_timer = d->scan_pos = 0;
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            // Any control raises the flag, even dry or wet. That is harmless to the silence timer,
            // which restarts only if a comb length or the longest comb changes.
            d->changed = 1;
            return 0;
        case PSYNTH_CMD_RENDER:
            return rv_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            for (rv_comb& c : d->comb) c.buf = (float*)smem_free(c.buf);
            for (rv_allpass& a : d->ap) a.buf = (float*)smem_free(a.buf);
            return 1;
        default:
            return 0;
    }
}
