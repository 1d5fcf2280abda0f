// Linear congruential and xoshiro256** generators.
#include "base/srand.h"

#include <atomic>

// The only shared state of the text and number utilities; threads that need
// their own sequence use srand_next_r or a xoshiro state. Any thread may
// draw from it: each draw is one atomic step, so two never get the same one.
static std::atomic<uint32_t> g_srand_state{1};

void srand_seed(uint32_t seed) {
    g_srand_state.store(seed, std::memory_order_relaxed);
}

int srand_next_r(uint32_t* state) {
    if (!state) return 0;
    *state = *state * 1103515245u + 12345u;
    return (int)((*state >> 16) & 0x7FFF);
}

int srand_next() {
    uint32_t now = g_srand_state.load(std::memory_order_relaxed), next;
    do {
        next = now;
        srand_next_r(&next);
    } while (!g_srand_state.compare_exchange_weak(now, next, std::memory_order_relaxed));
    return (int)((next >> 16) & 0x7FFF);
}

static uint64_t splitmix64(uint64_t* x) {
    uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void srand_xoshiro256_seed(srand_xoshiro256* state, uint64_t seed) {
    if (!state) return;
    for (int i = 0; i < 4; i++) state->s[i] = splitmix64(&seed);
}

static inline uint64_t rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

uint64_t srand_xoshiro256_next(srand_xoshiro256* state) {
    if (!state) return 0;
    uint64_t* s = state->s;
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}
