// The default drawn waveform; the frequency and half-sine tables are
// generated at build time (synth/gen/psynth_gen_tables.cpp).
#include "synth/modules/psynth_tables.h"

const int8_t psynth_default_drawn_waveform[32] = {
    0,   -100, -90, 0,   90, -119, -20, 45, 2,   -20,  111, -23, 2,  -98, 60, 32,
    100, 50,   0,   -50, 65, 98,   50,  32, -90, -120, 100, 90,  59, 21,  0,  54,
};
