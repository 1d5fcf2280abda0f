// Attack-decay-sustain-release envelope with shaped segments, a release that
// scales the running envelope, optional repetition, click-free retriggering
// and a smoothed output volume. Plain record, no heap parts; modules embed
// one per envelope and set volume, sustain, curves and modes directly.
#pragma once
#include <cstdint>

#define ENV_STAGE_DECAY 1
#define ENV_STAGE_RELEASE 2

#define ENV_FULL 0x40000000

struct env {
    int32_t volume;        // 0x8000 = unity
    int32_t attack;        // ms
    int32_t decay;         // ms
    int32_t sustain;       // 0..0x8000
    int32_t release;       // ms
    uint8_t attack_curve;  // 0..11, see env_curve
    uint8_t decay_curve;
    uint8_t release_curve;
    uint8_t sustain_mode;  // 0 off, 1 hold while gated, 2 repeat
    uint8_t hold;          // acts as an open gate
    uint8_t smooth_mode;   // 0 off, 1 fade the old output, 2 continue from it; non-zero smooths volume
    uint8_t changed;       // steps must be recomputed
    int32_t sampling_freq;
    int32_t attack_step;
    int32_t decay_step;
    int32_t release_step;
    int32_t level;          // attack/decay position 0..ENV_FULL
    int32_t release_level;  // ENV_FULL..0
    int32_t fade_out;       // previous output still fading out, x 2^15
    float last_out;         // before volume; 0 when the envelope ended inside the block
    float k0, k1;           // one-pole volume smoothing: 1 - a, a
    float smooth_state;
    float cur_volume;
    int32_t stage;  // ENV_STAGE_* bits
    uint8_t gate;
    uint8_t active;
};
typedef env env_state;

void env_init(env* e, int flags, int sample_rate);
void env_set_smooth(env* e, int sample_rate);
void env_set_params(env* e, int attack, int decay, int release);
void env_start(env* e);
void env_restart(env* e);
void env_stop(env* e);
void env_reset(env* e);
// Writes frames values into buf; *out_frames (may be null) gets the count
// written before the envelope ended. 0 inactive (buf untouched), 1 sound,
// 2 silence (volume 0).
int env_render(env* e, float* buf, int frames, int* out_frames);
// Shaped value of x in 0..0x8000.
int env_curve(int x, int curve);
