// JACK's clock against the host's, and where an outgoing MIDI event lands
// inside a JACK process cycle. Kept free of JACK types so that the
// placement can be checked without a server.
#pragma once
#include <cstdint>

// Frame within the cycle that starts at host time `cycle_ns` (nframes long,
// `rate` frames per second) for an event stamped `time` in stime ticks,
// given the tick count `now` read at host time `now_ns`. Stamp 0, stamps
// before the cycle and stamps more than 2 s off give 0 (at once); -1 means
// the stamp falls in a later cycle.
int jack_midi_out_frame(uint32_t time, uint32_t now, uint64_t now_ns, uint64_t cycle_ns, int rate,
                        uint32_t nframes);

// Host time (CLOCK_MONOTONIC, ns) of the start of a process cycle that JACK
// puts at `jack_usecs` (its own clock): never later than now.
uint64_t jack_cycle_start_ns(uint64_t jack_usecs);
