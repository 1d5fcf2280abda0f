// The envelope engine. level runs 0..ENV_FULL through the attack and back
// down through the decay; release_level runs ENV_FULL..0 and scales whatever
// the attack/decay part gives, so a release started mid-attack stays smooth.
#include "synth/psynth_envelope.h"

#include <cmath>
#include <cstddef>
#include <cstring>

// Shapes and renders envelopes in fixed point: positions move by a whole step per frame and are
// shifted down 15 bits to index the curves. Changes of times or rate only mark the record, and
// env_render recomputes the steps at its next call. The gate is likewise only a flag, read once
// per render call, so a release begins at a block start. Each render leaves its last value behind,
// and env_restart uses it to join a new attack to the old sound. env_init has to fill the record
// before anything else uses it.
int env_curve(int x, int curve) {
    uint32_t ux = (uint32_t)x;
    uint32_t dx = ux - 0x8000;
    // Below 0x8000 the difference wraps, but its square is still right modulo 2^32: x = 0x4000
    // gives d = 0x2000, so curve 3 returns 0x6000.
    uint32_t d = (dx * dx) >> 15;
    uint32_t s = (ux * ux) / 0x8000;
    switch (curve) {
        case 0:
            return x;
        case 1:
            return (int)s;
        case 2:
            return (int)((s * s) >> 15);
        case 3:
            return (int)(0x8000 - d);
        case 4:
            return (int)(0x8000 - ((d * d) >> 15));
        case 5: {
            const float pi = 3.14159265358979f;
            return (int)((sinf((float)x * pi / 32768.0f - pi / 2.0f) + 1.0f) * 32768.0f * 0.5f);
        }
        case 6:
            return ux > 0 ? 0x8000 : 0;
        case 7:
            // Full value is reached at x = 1024; the 64-bit product keeps a large x from wrapping.
            return (uint64_t)ux * 32 < 0x8000 ? (int)(ux * 32) : 0x8000;
        case 8:
            // Curves 8 to 11 are stairs made by dropping low bits, so here 0x7FFF still gives
            // 0x4000.
            return x & ~0x3FFF;
        case 9:
            return x & ~0x1FFF;
        case 10:
            return x & ~0xFFF;
        case 11:
            return x & ~0x7FF;
        default:
            return x;
    }
}

static void set_coefs(env* e, int rate) {
    // 100 Hz one-pole; no rate gives no smoothing memory rather than a division by zero.
    float a = rate > 0 ? (float)exp((double)(100.0f / (float)rate) * -6.283185307179586) : 0.0f;
    // The two weights add up to 1, so the smoothed volume settles on its target. At 44100 Hz they
    // are about 0.014 and 0.986.
    e->k0 = 1.0f - a;
    e->k1 = a;
}

void env_set_smooth(env* e, int sample_rate) {
    if (!e || e->sampling_freq == sample_rate) return;
    e->sampling_freq = sample_rate;
    // Steps are counted per frame, so a new rate makes them stale even when the times stay the
    // same.
    e->changed = 1;
    set_coefs(e, sample_rate);
}

void env_init(env* e, int flags, int sample_rate) {
    if (!e) return;
    // Bit 0 of flags preserves what lies from attack_curve on, such as the curves, hold and the
    // running position; the modes, rate and volume state are set again below in either case.
    if (!(flags & 1)) memset(&e->attack_curve, 0, sizeof(env) - offsetof(env, attack_curve));
    e->volume = 0x8000;
    e->attack = 100;
    e->decay = 100;
    e->sustain = 0x4000;
    e->release = 100;
    e->sustain_mode = 1;
    e->smooth_mode = 2;
    e->changed = 1;
    e->sampling_freq = sample_rate;
    set_coefs(e, sample_rate);
    e->smooth_state = 1.0f;
    e->cur_volume = 1.0f;
}

void env_set_params(env* e, int attack, int decay, int release) {
    if (!e) return;
    if (e->attack == attack && e->decay == decay && e->release == release) return;
    e->attack = attack;
    e->decay = decay;
    e->release = release;
    e->changed = 1;
}

// The attack position (in 0..0x8000) whose curve value is p.
static int32_t attack_inverse(int32_t p, int curve) {
    // Below zero the roots have no value; start from the bottom.
    int32_t pp = p < 0 ? 0 : p;
    switch (curve) {
        case 1:
            return (int32_t)floor(sqrt((double)pp * 32768.0));
        case 2:
            // Curve 2 is x^4 / 2^45, hence the fourth root of p * 2^45.
            return (int32_t)floor(sqrt(sqrt((double)pp * 35184372088832.0)));
        case 3:
            return (int32_t)floor(32768.0 - sqrt(1073741824.0 - (double)p * 32768.0));
        case 4:
            return (int32_t)floor(32768.0 - sqrt(sqrt((32768.0 - (double)p) * 35184372088832.0)));
        case 5: {
            const float pi = 3.14159265358979f;
            return (int32_t)((asinf((float)pp / 16384.0f - 1.0f) + pi / 2.0f) * 32768.0f / pi);
        }
        case 6:
            return p != 0 ? 1 : 0;
        case 7:
            return p / 32;
        // Many positions share one stair value; rounding down picks the first of them.
        case 8:
            return p & ~0x3FFF;
        case 9:
            return p & ~0x1FFF;
        case 10:
            return p & ~0xFFF;
        case 11:
            return p & ~0x7FF;
        default:
            return p;
    }
}

void env_restart(env* e) {
    if (!e) return;
    e->level = 0;
    e->fade_out = 0;
    // After silence there is no old sound to join, so the volume jumps to its target instead of
    // gliding.
    if (e->last_out == 0.0f) {
        e->smooth_state = e->cur_volume = (float)e->volume / 32768.0f;
    } else {
        float lf = e->last_out * 32768.0f;
        // Clamping to 16 bits keeps p * 32768 inside an int32 and below ENV_FULL.
        int32_t p = lf >= 32767.0f ? 32767 : lf <= -32768.0f ? -32768 : (int32_t)lf;
        // Mode 1 starts from zero and lets the old value fade on top. Mode 2 starts the attack
        // where its curve has the old value: 0.25 on the linear curve gives a level of ENV_FULL /
        // 4.
        if (e->smooth_mode == 1)
            e->fade_out = p * 32768;
        else if (e->smooth_mode == 2)
            e->level = attack_inverse(p, e->attack_curve) * 32768;
    }
    e->release_level = ENV_FULL;
    e->stage = 0;
    if (e->attack == 0) {
        e->level = ENV_FULL;
        e->stage = ENV_STAGE_DECAY;
    }
    e->active = 1;
}

void env_start(env* e) {
    if (!e) return;
    env_restart(e);
    e->gate = 1;
}

void env_stop(env* e) {
    if (e) e->gate = 0;
}

void env_reset(env* e) {
    if (!e) return;
    e->stage = 0;
    e->active = 0;
    e->fade_out = 0;
    // Makes the next start count as one from silence.
    e->last_out = 0.0f;
    e->smooth_state = e->cur_volume = (float)e->volume / 32768.0f;
}

// 100 ms at 44100 Hz is 4410 frames and a step of 243478. A time of 0 covers the full range in one
// step, and the minimum of 1 keeps long segments moving.
static int32_t step_for(int rate, int ms) {
    int64_t f = (int64_t)rate * ms / 1000;
    if (f < 1) f = 1;
    int64_t step = (int64_t)ENV_FULL / f;
    return step < 1 ? 1 : (int32_t)step;
}

int env_render(env* e, float* buf, int frames, int* out_frames) {
    if (out_frames) *out_frames = 0;
    if (!e || !e->active) return 0;
    if (!buf || frames < 0) frames = 0;
    if (e->changed) {
        e->changed = 0;
        e->attack_step = step_for(e->sampling_freq, e->attack);
        e->decay_step = step_for(e->sampling_freq, e->decay);
        e->release_step = step_for(e->sampling_freq, e->release);
    }
    if (!e->gate && !e->hold) e->stage |= ENV_STAGE_RELEASE;

    int written = frames;
    for (int i = 0; i < frames; i++) {
        if (e->stage & ENV_STAGE_RELEASE) {
            e->release_level -= e->release_step;
            if (e->release_level < 0) {
                e->release_level = 0;
                e->last_out = 0.0f;
                e->stage = 0;
                e->active = 0;
                // Repeat mode restarts within the block, so this same frame already belongs to the
                // new attack. last_out was cleared above, which makes it start from zero.
                if (e->sustain_mode == 2 && (e->gate || e->hold)) {
                    env_restart(e);
                } else {
                    e->smooth_state = e->cur_volume = (float)e->volume / 32768.0f;
                    written = i;
                    break;
                }
            }
        }
        if (e->stage & ENV_STAGE_DECAY) {
            e->level -= e->decay_step;
            if (e->level <= 0) {
                e->level = 0;
                // Without sustain the release follows the decay even while the gate is open; in
                // mode 1 the level rests at 0, which is the sustain value.
                if (e->sustain_mode != 1) e->stage |= ENV_STAGE_RELEASE;
            }
        } else {
            // level < ENV_FULL and step <= ENV_FULL: the sum stays below 2^31.
            e->level += e->attack_step;
            if (e->level >= ENV_FULL) {
                e->level = ENV_FULL;
                e->stage |= ENV_STAGE_DECAY;
            }
        }
        // The curve is that of the stage the position is in after this step.
        int32_t v;
        if (e->stage & ENV_STAGE_DECAY) {
            v = env_curve(e->level >> 15, e->decay_curve);
            // Maps the curve onto sustain..0x8000: sustain 0x4000 and v = 0x4000 give 0x6000.
            v = e->sustain + (int32_t)(((int64_t)(0x8000 - e->sustain) * v) >> 15);
        } else {
            v = env_curve(e->level >> 15, e->attack_curve);
        }
        int32_t rl = env_curve(e->release_level >> 15, e->release_curve);
        buf[i] = (float)rl * (float)v * (1.0f / 1073741824.0f);
    }

    if (e->fade_out > 0) {
        // Twice the attack speed, so even a full old value is gone halfway through the attack. An
        // attack step can be 2^30, and doubling that needs 64 bits.
        int64_t dec = 2 * (int64_t)e->attack_step;
        for (int i = 0; i < written; i++) {
            int64_t f = e->fade_out - dec;
            if (f < 0) {
                e->fade_out = 0;
                break;
            }
            e->fade_out = (int32_t)f;
            buf[i] += (float)(e->fade_out >> 15) / 32768.0f;
        }
    }

    // Has to be read before the volume is applied, because env_restart compares it with curve
    // values.
    e->last_out = written == frames && frames > 0 && e->active ? buf[frames - 1] : 0.0f;

    int result = 1;
    float target = (float)e->volume / 32768.0f;
    if (e->smooth_mode && fabsf(e->cur_volume - target) > 1.0f / 32768.0f) {
        float m = e->smooth_state, c = e->cur_volume;
        for (int i = 0; i < written; i++) {
            m = target * e->k0 + m * e->k1;
            c = m * e->k0 + c * e->k1;
            buf[i] *= c;
        }
        e->smooth_state = m;
        e->cur_volume = c;
    } else if (e->volume == 0) {
        if (written > 0) memset(buf, 0, sizeof(float) * (size_t)written);
        // Reported only once the glide to zero is over; until then the block still holds sound.
        result = 2;
    } else if (e->volume != 0x8000) {
        for (int i = 0; i < written; i++) buf[i] *= target;
    }
    if (frames > written) memset(buf + written, 0, sizeof(float) * (size_t)(frames - written));
    if (out_frames) *out_frames = written;
    return result;
}
