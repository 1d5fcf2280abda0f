// What the module types share: the pitch unit and its conversion to a
// waveform frequency through a one-octave table, the half-sine table, the
// default drawn waveform and the voice search of the polyphonic generators.
//
// Pitch is in 1/256 semitone, larger is lower: 15360 is C5, 0 is C10.
// A table pitch p = pitch / 4 has 768 steps per octave.
#pragma once
#include <cstdint>

// 535232 * 2^(-i/768), fraction cut off (generated at build time).
extern const uint32_t psynth_linear_freq_table[768];
// 256 * sin(i * 3.14 / 256), fraction cut off; not quite symmetric.
extern const uint8_t psynth_hsin_table[256];
// The drawn waveform a Generator or Analog generator starts with.
extern const int8_t psynth_default_drawn_waveform[32];

// Table pitch -> waveform frames per second (8363 * 64 at p = 0).
inline uint32_t psynth_pitch_to_freq(int32_t p, const uint32_t* table = psynth_linear_freq_table) {
    if (p >= 0) {
        uint32_t oct = (uint32_t)p / 768;
        // 32 octaves and more below pitch 0: nothing audible is left.
        if (oct >= 32) return 0;
        return table[(uint32_t)p % 768] >> oct;
    }
    if (p >= -7680) {
        int32_t q = p + 30720;
        return table[q % 768] << (40 - q / 768);
    }
    return table[0] << 10;
}

// A 16.16 phase step per output frame at the given rate, two low bits
// cleared unless exact is set.
inline uint32_t psynth_freq_to_step(uint32_t freq, int rate, bool exact = false) {
    if (rate <= 0) return 0;
    uint32_t step = (uint32_t)(((uint64_t)freq << 16) / (uint64_t)rate);
    return exact ? step : step & ~3u;
}

// The voice search of the polyphonic generators over voices 0..poly-1,
// starting at *next: the first voice that is not playing, else the one after
// a full round (stolen). *next ends on the taken voice.
template <typename IsPlaying>
inline int psynth_find_free_voice(int* next, int poly, IsPlaying is_playing) {
    if (poly < 1) poly = 1;
    int n = *next;
    if (n < 0 || n >= poly) n = 0;
    for (int i = 0; i < poly; i++) {
        if (!is_playing(n)) {
            *next = n;
            return n;
        }
        n++;
        if (n >= poly) n = 0;
    }
    n++;
    if (n >= poly) n = 0;
    *next = n;
    return n;
}
