// Ages of window-system events from their own time stamps (see the header).
// Differences are compared as signed 32-bit values: both clocks wrap, and
// the values compared lie within seconds of each other.
#include "platform/event_clock.h"

#define EVENT_CLOCK_WINDOW 30000

static bool before(uint32_t a, uint32_t b) {
    return (int32_t)(a - b) < 0;
}

uint32_t event_clock_age(event_clock* c, uint32_t now_ms, uint32_t stamp_ms) {
    const uint32_t d = now_ms - stamp_ms;
    if (!c->primed) {
        c->primed = 1;
        c->window_start = now_ms;
        c->least = c->least_was = d;
        return 0;
    }
    if (now_ms - c->window_start >= EVENT_CLOCK_WINDOW) {
        c->least_was = c->least;
        c->least = d;
        c->window_start = now_ms;
    } else if (before(d, c->least)) {
        c->least = d;
    }
    const uint32_t least = before(c->least_was, c->least) ? c->least_was : c->least;
    const int32_t age = (int32_t)(d - least);
    if (age <= 0) return 0;
    return age > EVENT_CLOCK_MAX_AGE ? EVENT_CLOCK_MAX_AGE : (uint32_t)age;
}
