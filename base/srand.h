// Pseudo-random numbers: the classic 15-bit linear congruential generator
// (one global state, not locked) and xoshiro256** on a caller's state.
#pragma once
#include <cstdint>

struct srand_xoshiro256 {
    uint64_t s[4];
};

void srand_seed(uint32_t seed);
// 0 to 32767.
int srand_next();
int srand_next_r(uint32_t* state);

// State = the first four outputs of SplitMix64 started at seed.
void srand_xoshiro256_seed(srand_xoshiro256* state, uint64_t seed);
uint64_t srand_xoshiro256_next(srand_xoshiro256* state);
