// The "Vocal filter" module type: up to five parallel band-passes at the
// formants of a vowel, gliding between five chosen vowel slots, for four
// voice types.
#include <cstddef>
#include <cmath>
#include <cstdio>

#include "base/srand.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Passes the input through parallel band-pass filters and adds up their outputs. Controller events
// only mark the settings as changed; the next rendered block then has vf_recompute blend two
// neighbouring vowel slots into new coefficients before vf_render filters with them. Coefficients
// and filter history sit side by side in vf_formant, and a recompute leaves the history alone, so
// a vowel can glide while sound is passing. PSYNTH_CMD_INIT must come first, because it registers
// the slot controllers, sets the table pointers and requests the first recompute.
enum {
    VF_CTL_VOLUME,
    VF_CTL_WIDTH,
    VF_CTL_INTENSITY,
    VF_CTL_FORMANTS,
    VF_CTL_VOWEL,
    VF_CTL_VOICE,
    VF_CTL_CHANNELS,
    VF_CTL_RND_FREQ,
    VF_CTL_RND_SEED,
    VF_CTL_SLOT1
};

// One band-pass for one channel. x1, x2 and y1, y2 are its last two inputs and outputs. The
// coefficients are already divided by the leading one, and the middle input coefficient is left
// out because it is zero in this kind of band-pass.
struct vf_formant {
    // Gain with 256 as 1. It reaches 512 at full volume, and 0 makes vf_render skip the filter.
    int32_t level;
    float x1, x2, y1, y2;
    float b0, b2, a1, a2;
};

struct vf_data {
    int32_t volume;
    int32_t width;
    int32_t intensity;
    int32_t formants;
    int32_t vowel;
    int32_t voice;
    int32_t channels;
    int32_t rnd_freq;
    int32_t rnd_seed;
    // The vowel, 0 to 4, held by each of the five slots that the vowel position moves across.
    int32_t slot[5];
    // Indexed by formant * 2 + channel.
    vf_formant f[10];
    const uint16_t* tables[4];
    int32_t silent;
    // Frames to go on filtering after the input falls silent, so that the resonances can die away.
    int32_t tail;
    // Bit 0 asks for a recompute at the next rendered block.
    int32_t changed;
};

// Per voice type and vowel: F1-F5, B1-B5, L1-L5.
static const uint16_t g_formants[4][5][15] = {
    {{800, 1150, 2900, 3900, 4950, 80, 90, 120, 130, 140, 256, 128, 6, 25, 0},
     {350, 2000, 2800, 3600, 4950, 60, 100, 120, 150, 200, 256, 25, 45, 2, 0},
     {270, 2140, 2950, 3900, 4950, 60, 90, 100, 120, 120, 256, 64, 12, 12, 1},
     {450, 800, 2830, 3800, 4950, 70, 80, 100, 130, 135, 256, 72, 20, 20, 0},
     {325, 700, 2700, 3800, 4950, 50, 60, 170, 180, 200, 256, 40, 4, 2, 0}},
    {{800, 1150, 2800, 3500, 4950, 80, 90, 120, 130, 140, 256, 161, 25, 4, 0},
     {400, 1600, 2700, 3300, 4950, 60, 80, 120, 150, 200, 256, 16, 8, 4, 0},
     {350, 1700, 2700, 3700, 4950, 50, 100, 120, 150, 200, 256, 25, 8, 4, 0},
     {450, 800, 2830, 3500, 4950, 70, 80, 100, 130, 135, 256, 90, 40, 10, 0},
     {325, 700, 2530, 3500, 4950, 50, 60, 170, 180, 200, 256, 64, 8, 2, 0}},
    {{650, 1080, 2650, 2900, 3250, 80, 90, 120, 130, 140, 256, 128, 114, 101, 20},
     {400, 1700, 2600, 3200, 3580, 70, 80, 100, 120, 120, 256, 51, 64, 51, 25},
     {290, 1870, 2800, 3250, 3540, 40, 90, 100, 120, 120, 256, 45, 32, 25, 8},
     {400, 800, 2600, 2800, 3000, 40, 80, 100, 120, 120, 256, 80, 64, 64, 12},
     {350, 600, 2700, 2900, 3300, 40, 60, 100, 120, 120, 256, 25, 36, 51, 12}},
    {{600, 1040, 2250, 2450, 2750, 60, 70, 110, 120, 130, 256, 114, 90, 90, 25},
     {400, 1620, 2400, 2800, 3100, 40, 80, 100, 120, 120, 256, 64, 90, 64, 32},
     {250, 1750, 2600, 3050, 3340, 60, 90, 100, 120, 120, 256, 8, 40, 20, 10},
     {400, 750, 2400, 2600, 2900, 40, 80, 100, 120, 120, 256, 72, 22, 25, 2},
     {350, 600, 2400, 2675, 2950, 40, 80, 100, 120, 120, 256, 25, 6, 10, 4}},
};

// Names of the vowel-slot controllers, shared by every Vocal filter.
static char g_slot_names[5][32];

// Shifts a table frequency by a pseudo-random amount. The seed is built from the vowel, the
// formant, the seed controller and the voice, so the same settings give the same shift on each
// call and no generator state needs to be kept.
static int32_t vf_random_freq(int32_t f, int vowel, int i, const vf_data* d) {
    if (d->rnd_freq == 0) return f;
    uint32_t s = (uint32_t)(vowel * 15 + i + (d->rnd_seed + d->voice) * 32768);
    int32_t nr = srand_next_r(&s);
    // A draw of 24576 with rnd_freq 1024 shifts by 8192 * 1024 / 4096 = 2048 Hz.
    f += (nr - 16384) * d->rnd_freq / 4096;
    // Values beyond a limit are mirrored back rather than clamped, so different draws do not pile
    // up on the limit: 60 becomes 140, and 8100 becomes 7900.
    if (f < 100) f = 200 - f;
    if (f > 8000) f = 16000 - f;
    return f;
}

static void vf_recompute(vf_data* d, int rate) {
    // The controller goes up to 256, but 256 would make s equal to 4 and read a sixth slot through
    // s + 1. At 255 the pair is slots 3 and 4.
    const int32_t pos = psynth_fx_clamp(d->vowel, 0, 255);
    const int s = pos / 64;
    // Weight of the second slot out of 256. Position 80 gives s = 1 and w = 64: three quarters of
    // slot 1 and one quarter of slot 2.
    const int32_t w = (pos * 4) % 256;
    const int va = psynth_fx_clamp(d->slot[s], 0, 4), vb = psynth_fx_clamp(d->slot[s + 1], 0, 4);
    const uint16_t* tab = d->tables[psynth_fx_clamp(d->voice, 0, 3)];
    // Each vowel takes 15 table values: frequencies from 0, bandwidths from 5 and levels from 10.
    const uint16_t* A = tab + va * 15;
    const uint16_t* B = tab + vb * 15;
    const int nf = psynth_fx_clamp(d->formants, 1, 5);
    for (int i = 0; i < nf; i++) {
        // The shift is applied to each vowel before blending, so the frequency still glides evenly
        // between two shifted vowels.
        const int32_t fa = vf_random_freq(A[i], va, i, d);
        const int32_t fb = vf_random_freq(B[i], vb, i, d);
        int32_t freq = (fa * (256 - w) + fb * w) / 256;
        // Formants above half the rate would alias into a wrong band.
        if (freq > rate / 2 - 1) freq = rate / 2 - 1;
        if (freq < 1) freq = 1;
        const int32_t bw = (A[5 + i] * (256 - w) + B[5 + i] * w) >> 8;
        // The intensity is added to the table level and the sum is capped, so raising it lifts the
        // weak formants towards the strong ones; at 256 they all have the same level.
        int32_t level = d->intensity + ((A[10 + i] * (256 - w) + B[10 + i] * w) >> 8);
        if (level > 256) level = 256;
        level = level * d->volume / 256;
        const float om = (float)(((double)((float)freq / (float)rate)) * 6.283185307179586);
        // A width setting of 128 keeps the bandwidth from the table. The lower limit of 1 keeps
        // the division for alpha away from zero.
        int32_t width = d->width * bw / 128;
        if (width > rate / 2) width = rate / 2;
        if (width < 1) width = 1;
        // The usual band-pass form, sin(om) / 2Q with Q as frequency over bandwidth. It gives a
        // gain of 1 at the centre, so level alone sets the loudness.
        const float alpha = std::sin(om) / (2.0f * (float)freq / (float)width);
        // Both channels get coefficients even when only one is rendered.
        for (int c = 0; c < 2; c++) {
            vf_formant& r = d->f[i * 2 + c];
            r.level = level;
            r.b0 = alpha / (1 + alpha);
            r.b2 = -alpha / (1 + alpha);
            r.a1 = -2 * std::cos(om) / (1 + alpha);
            r.a2 = (1 - alpha) / (1 + alpha);
        }
    }
}

// Returns 1 when at least one formant was rendered and 0 when the outputs were not written.
static int vf_render(uint32_t mn, vf_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    psynth_fx_set_channels(mn, d->channels ? 1 : 2, net);
    m = psynth_get_module(mn, net);
    const int off = m->offset, n = m->frames;
    if (!psynth_fx_inputs_silent(m))
        d->silent = 0;
    else if (d->silent >= d->tail)
        return 0;
    else
        d->silent += n;
    const int rate = psynth_rate(net);
    // Comes after the return for silence, so a change made during silence stays marked until there
    // is sound to filter.
    if (d->changed & 1) vf_recompute(d, rate);
    const int chans = m->output_channels < 2 ? m->output_channels : 2;
    const int nf = psynth_fx_clamp(d->formants, 1, 5);
    if (chans < 1) return 0;
    // With no frames to fill, it only reports whether a formant would be audible. The changed mark
    // is kept for the next real block.
    if (n == 0) {
        for (int c = 0; c < chans; c++)
            for (int i = 0; i < nf; i++)
                if (d->f[i * 2 + c].level) return 1;
        return 0;
    }
    bool ran = false;
    for (int c = 0; c < chans; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out || !in) continue;
        out += off;
        in += off;
        // The first audible formant overwrites the output and later ones add to it. The input must
        // therefore not share the output's buffer, since later formants still read it.
        bool first = true, reset = false;
        for (int i = 0; i < nf; i++) {
            vf_formant& r = d->f[i * 2 + c];
            if (!r.level) continue;
            const float g = (float)r.level / 256.0f;
            float x1 = r.x1, x2 = r.x2, y1 = r.y1, y2 = r.y2;
            for (int k = 0; k < n; k++) {
                const float x = in[k];
                // There is no term for x1 because its coefficient is zero.
                const float y = r.b0 * x + r.b2 * x2 - r.a1 * y1 - r.a2 * y2;
                // The older value has to be moved before the newer one replaces it.
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
                if (first)
                    out[k] = y * g;
                else
                    out[k] += y * g;
            }
            // NaN or infinity in the input would stay in the state for good.
            if (!std::isfinite(x1 + x2 + y1 + y2)) {
                x1 = x2 = y1 = y2 = 0;
                reset = true;
            }
            r.x1 = x1;
            r.x2 = x2;
            r.y1 = y1;
            r.y2 = y2;
            first = false;
            ran = true;
        }
        // Done once after the last formant, because the bad values have been summed into the
        // output by then.
        if (reset) psynth_clear_nonfinite(out, n);
    }
    d->changed = 0;
    return ran ? 1 : 0;
}

// Only the nine fixed controllers are listed; the five vowel slots follow them and are registered
// in PSYNTH_CMD_INIT.
static const psynth_ctl_decl vf_ctls[] = {
    {.name = 80, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(vf_data, volume)},
    {.name = 403,
     .label = 61,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .field = offsetof(vf_data, width)},
    {.name = 404, .min = 0, .max = 256, .def = 128, .normal = 128, .field = offsetof(vf_data, intensity)},
    {.name = 405,
     .min = 1,
     .max = 5,
     .def = 5,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(vf_data, formants)},
    {.name = 406, .min = 0, .max = 256, .def = 0, .group = 1, .field = offsetof(vf_data, vowel)},
    {.name = 408,
     .label = 30,
     .min = 0,
     .max = 3,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(vf_data, voice)},
    {.name = 98,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(vf_data, channels)},
    {.name = 409, .min = 0, .max = 1024, .def = 0, .group = 3, .field = offsetof(vf_data, rnd_freq)},
    {.name = 283, .min = 0, .max = 32768, .def = 0, .group = 3, .field = offsetof(vf_data, rnd_seed)},
};

static const psynth_module_type vf_type = {
    .name = "Vocal filter",
    .info = "Formant filter - designed to simulate the human vocal tract",
    .info_ru = "Формантный фильтр. Придает любому звуку окраску человеческого голоса",
    .color = "#FFC2BB",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(vf_data),
    PSYNTH_CTLS(vf_ctls),
};

int64_t psynth_vocal_filter(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&vf_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    vf_data* d = m ? (vf_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            const char* vowel = psynth_text(407);
            // The shared names are rebuilt only when the first letter of the word differs from the
            // one stored, as on first use or after a change of language.
            if (vowel && vowel[0] != g_slot_names[0][0])
                for (int i = 0; i < 5; i++) snprintf(g_slot_names[i], 32, "%s%d", vowel, i + 1);
            // Nine fixed controllers and five slots.
            psynth_reserve_ctls(mn, 14, net);
            // Slot i starts with vowel i, so the untouched vowel controller already moves through
            // five different vowels.
            for (int i = 0; i < 5; i++)
                psynth_register_ctl(mn, g_slot_names[i], psynth_text(29), 0, 4, i, 1, &d->slot[i], -1, 1,
                                    net);
            m = psynth_get_module(mn, net);
            d = (vf_data*)m->data;
            memset(d->f, 0, sizeof(d->f));
            for (int v = 0; v < 4; v++) d->tables[v] = &g_formants[v][0][0];
            // Sets all bits, including the one that vf_render tests, so the first rendered block
            // computes the coefficients.
            d->changed = -1;
            const int rate = psynth_rate(net);
            // Four seconds of tail. Starting with the count at its end means that nothing is
            // rendered before the first sound arrives.
            d->silent = d->tail = rate * 4;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            return 0;
        case PSYNTH_CMD_CLEAN:
            // Only the history is cleared. The coefficients stay valid, so no recompute is needed.
            for (vf_formant& r : d->f) r.x1 = r.x2 = r.y1 = r.y2 = 0;
            d->silent = d->tail;
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            // The work waits for the next block, so many changes between two blocks cost a single
            // recompute.
            d->changed |= 1;
            return 0;
        case PSYNTH_CMD_RENDER:
            return vf_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
