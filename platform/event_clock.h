// How long ago the window system received an input event, read from the
// event's own time stamp (the X server's milliseconds), so that presses a
// held-up UI thread takes late are still as far apart as the user made
// them. The server's clock and ours differ by an unknown offset: the
// smallest (now - stamp) seen is taken as an event taken at once, and the
// rest of a larger difference as how long the event waited. That smallest
// is kept over the last one to two windows of 30 s, so that clocks that
// drift apart (a remote X server) are followed.
#pragma once
#include <cstdint>

struct event_clock {
    int primed;
    uint32_t window_start;      // our ms when the current window began
    uint32_t least, least_was;  // smallest (now - stamp) in this window and in the one before
};

// An age is never more than this: a stamp from a clock that jumped back
// cannot place an event far before anything else.
#define EVENT_CLOCK_MAX_AGE 5000

// The age in ms (0 to EVENT_CLOCK_MAX_AGE) of an event stamped stamp_ms by
// the window system, taken now_ms on our clock. Both clocks may wrap.
uint32_t event_clock_age(event_clock* c, uint32_t now_ms, uint32_t stamp_ms);
