// Cost of one mixer block with 16 playing slots against two peers doing the
// same sums: SDL_MixAudioFormat, and a plain loop (saturating 16-bit adds,
// float adds) as a compiler makes of it. Every slot copies a prepared block
// (the same copy on all sides); the mixer then adds 15 of them into the
// first.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/sound/sound.h"

namespace {

// Compares three ways of summing 16 sound blocks into one: the engine's mixer, SDL, and plain
// loops. Each benchmark builds its input with sources, which gives the same samples for the same
// frames and mode, and starts each block again from fresh copies. The engine gets its copies
// through copy_slot(), called by the mixer for a slot, while the other two copy into out and tmp
// themselves. The first benchmark argument is the frame count and the second the sample mode.
const int kSlots = 16;

struct sources {
    std::vector<std::vector<uint8_t>> data;
    // Fills 16 stereo blocks; 256 frames take 1,024 bytes in 16-bit mode and 2,048 in float. One
    // generator with a fixed seed runs on through the slots, so the blocks differ from each other
    // but repeat from run to run.
    sources(int frames, int mode) {
        int bytes = frames * 2 * (mode == KESTREL_SOUND_MODE_FLOAT32 ? 4 : 2);
        data.resize(kSlots);
        uint32_t x = 1;
        for (auto& d : data) {
            d.resize((size_t)bytes);
            for (size_t i = 0; i < d.size(); i += 2) {
                x = x * 1664525u + 1013904223u;
                // Gives -4000 to 3999; the unsigned subtraction wraps and the cast brings the sign
                // back. Sixteen such values can reach -64,000, beyond 16 bits, so saturation can
                // come into play.
                int16_t v = (int16_t)((x >> 16) % 8000 - 4000);
                if (mode == KESTREL_SOUND_MODE_FLOAT32) {
                    // The loop steps 2 bytes at a time, so a float is written on every second step
                    // and the value drawn in between is dropped.
                    if (i % 4 == 0) {
                        float f = v / 32768.0f;
                        memcpy(&d[i], &f, 4);
                    }
                } else {
                    memcpy(&d[i], &v, 2);
                }
            }
        }
    }
};

int32_t copy_slot(kestrel_sound* sound, int slot) {
    kestrel_sound_slot* s = &sound->slots[slot];
    auto* src = (std::vector<uint8_t>*)s->user_data;
    size_t frame_bytes = (size_t)sound->channels * (size_t)kestrel_sound_bytes_per_sample(sound->mode);
    // offset and frames count frames, hence the scaling to bytes. The range must lie within the
    // prepared block, and the vector behind user_data must outlive the playing slot.
    memcpy(s->out, src->data() + (size_t)s->offset * frame_bytes, (size_t)s->frames * frame_bytes);
    return 1;
}

void BM_Mixer(benchmark::State& state) {
    int frames = (int)state.range(0);
    int mode = (int)state.range(1);
    sources src(frames, mode);
    kestrel_sound sound{};
    kestrel_sound_init(&sound, nullptr, mode, 48000, 2, KESTREL_SOUND_FLAG_NO_DEVICE);
    for (int i = 0; i < kSlots; i++) {
        kestrel_sound_set_slot_callback(&sound, i, copy_slot, &src.data[i]);
        kestrel_sound_play_slot(&sound, i);
    }
    std::vector<uint8_t> out(src.data[0].size());
    // The output buffer is set by hand because this benchmark calls the mixer directly. It has the
    // size of one source block, which matches out_frames.
    sound.out_buffer = out.data();
    sound.out_frames = frames;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestrel_sound_mix_slots(&sound, 0));
        benchmark::ClobberMemory();
    }
    kestrel_sound_deinit(&sound);
}

void BM_SDLMix(benchmark::State& state) {
    int frames = (int)state.range(0);
    int mode = (int)state.range(1);
    sources src(frames, mode);
    SDL_AudioFormat fmt = mode == KESTREL_SOUND_MODE_FLOAT32 ? AUDIO_F32SYS : AUDIO_S16SYS;
    std::vector<uint8_t> out(src.data[0].size()), tmp(src.data[0].size());
    Uint32 len = (Uint32)out.size();
    for (auto _ : state) {
        memcpy(out.data(), src.data[0].data(), len);
        for (int i = 1; i < kSlots; i++) {
            // Mixing could read the source directly; the copy stands in for the one each slot
            // makes in the engine.
            memcpy(tmp.data(), src.data[i].data(), len);
            // len is in bytes, and SDL_MIX_MAXVOLUME adds the samples without scaling them down.
            SDL_MixAudioFormat(out.data(), tmp.data(), fmt, len, SDL_MIX_MAXVOLUME);
        }
        benchmark::ClobberMemory();
    }
}

// The same copies and sums written as the obvious loops; one call is one
// block (a function of its own so that callgrind counts it per block).
__attribute__((noinline)) void plain_block(uint8_t* out, uint8_t* tmp, const sources& src, size_t len,
                                           int mode) {
    memcpy(out, src.data[0].data(), len);
    for (int i = 1; i < kSlots; i++) {
        memcpy(tmp, src.data[i].data(), len);
        if (mode == KESTREL_SOUND_MODE_FLOAT32) {
            float* d = (float*)out;
            const float* t = (const float*)tmp;
            for (size_t k = 0; k < len / 4; k++) d[k] += t[k];
        } else {
            int16_t* d = (int16_t*)out;
            const int16_t* t = (const int16_t*)tmp;
            for (size_t k = 0; k < len / 2; k++) {
                // The sum is formed in int, so 30000 + 10000 gives 40000 and is cut to 32767
                // instead of wrapping. Clamping happens after each slot, so order matters: adding
                // -10000 next gives 22767, not 30000.
                int v = d[k] + t[k];
                d[k] = (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
            }
        }
    }
}

void BM_PlainLoop(benchmark::State& state) {
    int frames = (int)state.range(0);
    int mode = (int)state.range(1);
    sources src(frames, mode);
    std::vector<uint8_t> out(src.data[0].size()), tmp(src.data[0].size());
    for (auto _ : state) {
        plain_block(out.data(), tmp.data(), src, out.size(), mode);
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_PlainLoop)
    ->Args({256, KESTREL_SOUND_MODE_INT16})
    ->Args({1024, KESTREL_SOUND_MODE_INT16})
    ->Args({256, KESTREL_SOUND_MODE_FLOAT32})
    ->Args({1024, KESTREL_SOUND_MODE_FLOAT32});
BENCHMARK(BM_SDLMix)
    ->Args({256, KESTREL_SOUND_MODE_INT16})
    ->Args({1024, KESTREL_SOUND_MODE_INT16})
    ->Args({256, KESTREL_SOUND_MODE_FLOAT32})
    ->Args({1024, KESTREL_SOUND_MODE_FLOAT32});
BENCHMARK(BM_Mixer)
    ->Args({256, KESTREL_SOUND_MODE_INT16})
    ->Args({1024, KESTREL_SOUND_MODE_INT16})
    ->Args({256, KESTREL_SOUND_MODE_FLOAT32})
    ->Args({1024, KESTREL_SOUND_MODE_FLOAT32});

BENCHMARK_MAIN();
