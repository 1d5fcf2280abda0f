// libjack prints its own messages to stderr, including several lines on
// every start without a JACK server. Our callers log their own failures, so
// libjack's texts are dropped.
#pragma once
#include <jack/jack.h>

static inline void jack_quiet_message(const char*) {}

static inline void jack_quiet_install() {
    jack_set_error_function(jack_quiet_message);
    jack_set_info_function(jack_quiet_message);
}
