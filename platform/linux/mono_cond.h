// Condition variables whose timed waits count on the monotonic clock, so
// that a change of the wall clock neither ends a deadline early nor
// stretches it.
#pragma once
#include <pthread.h>
#include <time.h>

inline void mono_cond_init(pthread_cond_t* cond) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &ca);
    pthread_condattr_destroy(&ca);
}
