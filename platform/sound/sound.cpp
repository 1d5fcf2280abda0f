// Sound core: stream set-up, the 16 render slots and the mixer. The mixer
// runs on the audio thread: it never waits, allocates, logs or touches files.
#include "platform/sound/sound.h"
#include "platform/sound/sound_unit.h"

#include <sched.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Serialises stream start, stop and device changes across the process.
static smutex g_sound_mutex;
static std::atomic<int> g_sound_mutex_ready{0};
static std::atomic<int> g_stream_count{0};

int kestrel_sound_global_init() {
    if (g_sound_mutex_ready.load()) return 0;
    smutex_init(&g_sound_mutex, 0);
    g_sound_mutex_ready.store(1);
    return 0;
}

int kestrel_sound_global_deinit() {
    if (!g_sound_mutex_ready.exchange(0)) return 0;
    smutex_destroy(&g_sound_mutex);
    return 0;
}

int kestrel_sound_stream_count() {
    return g_stream_count.load();
}

// Streams may start before the engine's global init in tests and tools.
static void sound_lock() {
    if (!g_sound_mutex_ready.load()) kestrel_sound_global_init();
    smutex_lock(&g_sound_mutex);
}
static void sound_unlock() {
    smutex_unlock(&g_sound_mutex);
}

int kestrel_sound_bytes_per_sample(int mode) {
    static const int sizes[4] = {0, 2, 4, 0};
    return (mode >= 0 && mode < 4) ? sizes[mode] : 0;
}

void kestrel_sound_flush_denormals() {
#if defined(__SSE__) || defined(__x86_64__)
    unsigned csr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(csr));
    if ((csr & 0x8040) != 0x8040) {
        csr |= 0x8040;  // FTZ and DAZ
        __asm__ __volatile__("ldmxcsr %0" : : "m"(csr));
    }
#elif defined(__aarch64__)
    uint64_t r;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(r));
    if (!(r & (1u << 24))) {
        r |= 1u << 24;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(r));
    }
#endif
}

int kestrel_sound_init(kestrel_sound* sound, kestrel_sound_engine* engine, int mode, int freq, int channels,
                       uint32_t flags) {
    if (!sound) return -1;
    if (sound->initialized) return 0;
    sound_lock();
    memset((char*)sound + sizeof(sound->engine), 0, sizeof(kestrel_sound) - sizeof(sound->engine));
    sound->mode = mode;
    sound->in_mode = mode;
    sound->channels = channels;
    sound->in_channels = channels;
    sound->flags = flags;
    sound->freq = freq;
    sound->engine = engine;
    for (auto& s : sound->slots) s.stopped.store(1);
    const char* drv = sprofile_get_str_value("audiodriver", "", nullptr);
    if (drv && strcmp(drv, KESTREL_SOUND_DRIVER_NAME) == 0) sound->driver = 0;
    smutex_init(&sound->slot_mutex, 0);
    if (flags & KESTREL_SOUND_FLAG_NO_DEVICE) {
        if (sound->mode == 0) sound->mode = sound->in_mode = KESTREL_SOUND_MODE_INT16;
        if (sound->freq <= 0) sound->freq = sprofile_get_int_value("frequency", 44100, nullptr);
        if (sound->channels <= 0) sound->channels = sound->in_channels = 2;
    } else {
        if (device_sound_init(sound)) {
            smutex_destroy(&sound->slot_mutex);
            sound_unlock();
            return 1;
        }
        if (!(flags & KESTREL_SOUND_FLAG_NO_ACTIVE)) sound->device_active = 1;
    }
    int bytes = kestrel_sound_bytes_per_sample(sound->mode) * sound->channels;
    sound->mix_buffer_frames = KESTREL_SOUND_MIX_FRAMES;
    // Aligned so that the vector adds never straddle cache lines, with a
    // page to spare for the mixer's placement (see mix_scratch).
    size_t mix_bytes = (size_t)KESTREL_SOUND_MIX_FRAMES * (size_t)(bytes > 0 ? bytes : 1) + 4096;
    sound->mix_buffer_block = smem_alloc(mix_bytes + 64);
    if (sound->mix_buffer_block) {
        memset(sound->mix_buffer_block, 0, mix_bytes + 64);
        sound->mix_buffer = (void*)(((uintptr_t)sound->mix_buffer_block + 63) & ~(uintptr_t)63);
    }
    if (engine && !engine->main_sound) {
        // Other streams' mixers compare with it meanwhile.
        std::atomic_ref<kestrel_sound*>(engine->main_sound).store(sound, std::memory_order_relaxed);
        // Read by the engine thread's pause loop: stored atomically.
        std::atomic_ref<int32_t>(engine->sound_rate).store(sound->freq, std::memory_order_relaxed);
    }
    __atomic_store_n(&sound->initialized, (uint8_t)1, __ATOMIC_RELEASE);  // the device may already call in
    g_stream_count.fetch_add(1);
    sound_unlock();
    return 0;
}

// Closes the device of a stream; the caller holds the sound mutex.
static void sound_device_close(kestrel_sound* sound) {
    if (sound->driver == 0) device_sound_deinit_au(sound);
    slog_printf("Disabling audio session...\n");
    if (audiobus_off() && g_stream_count.load() == 1) audio_session_deinit();
    smem_free(sound->driver_data);
    sound->driver_data = nullptr;
    slog_printf("device_sound_deinit() ok\n");
}

int kestrel_sound_deinit(kestrel_sound* sound) {
    if (!sound || !sound->initialized) return -1;
    slog_printf("SOUND: kestrel_sound_deinit() begin\n");
    sound_lock();
    if (!(sound->flags & KESTREL_SOUND_FLAG_NO_DEVICE) && sound->device_active) {
        sound_device_close(sound);
        sound->device_active = 0;
    } else if (!(sound->flags & KESTREL_SOUND_FLAG_NO_DEVICE) && sound->driver_data) {
        // A stream opened without device_active still owns its device.
        sound_device_close(sound);
    }
    sound_unlock();
    // The device's thread has stopped; a mixer pass or a kestrel_sound_lock
    // holder elsewhere still ends before the buffer and the mutex go. Not
    // under the sound mutex: a holder of the slot lock may be waiting for
    // that one (an input switch inside a lock section).
    smutex_lock(&sound->slot_mutex);
    smem_free(sound->mix_buffer_block);
    sound->mix_buffer_block = nullptr;
    sound->mix_buffer = nullptr;
    smutex_unlock(&sound->slot_mutex);
    smutex_destroy(&sound->slot_mutex);
    sound_lock();
    if (sound->engine && sound->engine->main_sound == sound)
        std::atomic_ref<kestrel_sound*>(sound->engine->main_sound).store(nullptr, std::memory_order_relaxed);
    slog_printf("SOUND: kestrel_sound_deinit() end\n");
    sound->initialized = 0;
    g_stream_count.fetch_sub(1);
    sound_unlock();
    return 0;
}

// Both with the streams' lock held.
static void device_stop_locked(kestrel_sound* sound) {
    if (sound->device_active && !(sound->flags & KESTREL_SOUND_FLAG_NO_DEVICE) && sound->driver_data)
        sound_device_close(sound);
}
static int device_play_locked(kestrel_sound* sound) {
    if (sound->device_active && !(sound->flags & KESTREL_SOUND_FLAG_NO_DEVICE))
        return device_sound_init(sound) ? 1 : 0;
    return 0;
}

int kestrel_sound_device_stop(kestrel_sound* sound) {
    if (!sound || !sound->initialized) return -1;
    sound_lock();
    device_stop_locked(sound);
    sound_unlock();
    return 0;
}

int kestrel_sound_device_play(kestrel_sound* sound) {
    if (!sound || !sound->initialized) return -1;
    sound_lock();
    int rv = device_play_locked(sound);
    sound_unlock();
    return rv;
}

int kestrel_sound_main_device(kestrel_sound_engine* engine, int play) {
    if (!engine) return -1;
    // Any thread may start or end the main stream: it is looked up under
    // the lock that its start and end take.
    sound_lock();
    kestrel_sound* s = engine->main_sound;
    int rv = -1;
    if (s && s->initialized) {
        rv = 0;
        if (play)
            rv = device_play_locked(s);
        else
            device_stop_locked(s);
    }
    sound_unlock();
    return rv;
}

void kestrel_sound_input(kestrel_sound* sound, int on) {
    if (!sound || !sound->initialized) return;
    if (on) {
        sound->in_enabled++;
    } else {
        if (sound->in_enabled <= 0) {
            slog_printf("kestrel_sound_input(): input is not enabled\n");
            return;
        }
        sound->in_enabled--;
    }
    if (sound->flags & KESTREL_SOUND_FLAG_NO_DEVICE) return;
    sound_lock();
    if ((sound->in_enabled == 0 || (on && sound->in_enabled == 1)) && sound->driver_data)
        device_sound_restart(sound);
    sound_unlock();
}

int32_t kestrel_sound_get_rate(kestrel_sound* sound) {
    if (!sound) return 0;
    if (sthread_is_realtime()) return sound->freq;
    sound_lock();
    int32_t rate = sound->freq;
    sound_unlock();
    return rate;
}

void kestrel_sound_input_request(kestrel_sound* sound, int on) {
    if (!sound || !sound->initialized) return;
    if (on > 0)
        sound->in_requests++;
    else if (sound->in_requests > 0)
        sound->in_requests--;
}

const char* kestrel_sound_get_driver_name(kestrel_sound* sound) {
    if (!sound || !sound->initialized) return "";
    if ((sound->flags & KESTREL_SOUND_FLAG_NO_DEVICE) || sound->driver != 0) return "unknown";
    return KESTREL_SOUND_DRIVER_NAME;
}

const char* kestrel_sound_get_driver_info(kestrel_sound* sound) {
    if (!sound || !sound->initialized) return "";
    if (sound->flags & KESTREL_SOUND_FLAG_NO_DEVICE) return "Unknown (user-defined)";
    if (sound->driver != 0) return "Unknown (wrong driver number)";
    return "Audio Unit / Audiobus";
}

const char* kestrel_sound_get_default_driver() {
    return KESTREL_SOUND_DRIVER_NAME;
}

// The system's drivers ("sdl:<name>"), and "jack" while a JACK server runs:
// then the sound also goes out through the inter-app sender, connected to
// the chosen JACK playback port.
int kestrel_sound_get_drivers(char*** ids, char*** infos) {
    if (ids) *ids = nullptr;
    if (infos) *infos = nullptr;
    if (!ids || !infos) return 0;
    int n = audio_unit_driver_list(ids, infos);
    char** pids = nullptr;
    char** pinfos = nullptr;
    int ports = interapp_host_port_list(0, &pids, &pinfos);
    for (int i = 0; i < ports; i++) {
        smem_free(pids[i]);
        smem_free(pinfos[i]);
    }
    smem_free(pids);
    smem_free(pinfos);
    if (ports > 0) n = audio_unit_list_add(ids, infos, n, "jack", "JACK (through the inter-app output)");
    return n;
}

int kestrel_sound_get_devices(const char* driver, int input, char*** ids, char*** infos) {
    if (ids) *ids = nullptr;
    if (infos) *infos = nullptr;
    if (!ids || !infos) return 0;
    if (driver && strcmp(driver, "jack") == 0) return input ? 0 : interapp_host_port_list(0, ids, infos);
    return audio_unit_device_list(driver, input, ids, infos);
}

// Slot operations.

static bool slot_ok(kestrel_sound* sound, int slot) {
    return sound && sound->initialized && slot >= 0 && slot < KESTREL_SOUND_SLOTS;
}

// After a slot was stopped: waits until a buffer being mixed has ended, so
// that the caller may free what the callback reads. The audio thread (a
// callback stopping a slot) never waits; nor does a stream whose creator
// drives the mixer itself without slot locking.
static void slot_wait_idle(kestrel_sound* sound) {
    if ((sound->flags & KESTREL_SOUND_FLAG_NO_SLOT_LOCK) || sthread_is_realtime()) return;
    uint32_t cycle = sound->mix_cycle.load();
    if (cycle & 1)
        while (sound->mix_cycle.load() == cycle) sched_yield();
}

// Taking and giving back slots happen under this lock, so that no slot is
// handed to two users. The mixer never takes it: it reads the callbacks
// atomically, and skips a stopped slot.
static std::mutex g_slot_owners;

static kestrel_sound_callback slot_callback(kestrel_sound_slot* s) {
    return __atomic_load_n(&s->callback, __ATOMIC_ACQUIRE);
}

// With the owners' lock held; the slot is stopped.
static void set_owner(kestrel_sound_slot* s, kestrel_sound_callback callback, void* user_data) {
    __atomic_store_n(&s->user_data, user_data, __ATOMIC_RELEASE);
    __atomic_store_n(&s->callback, callback, __ATOMIC_RELEASE);
}

int kestrel_sound_get_free_slot(kestrel_sound* sound) {
    if (!sound || !sound->initialized) return -1;
    std::lock_guard<std::mutex> lock(g_slot_owners);
    for (int i = 0; i < KESTREL_SOUND_SLOTS; i++)
        if (!slot_callback(&sound->slots[i])) return i;
    return -1;
}

int kestrel_sound_take_slot(kestrel_sound* sound, kestrel_sound_callback callback, void* user_data) {
    if (!sound || !sound->initialized || !callback) return -1;
    std::lock_guard<std::mutex> lock(g_slot_owners);
    for (int i = 0; i < KESTREL_SOUND_SLOTS; i++) {
        kestrel_sound_slot* s = &sound->slots[i];
        // A free slot is stopped (its last owner stopped it): the mixer
        // leaves it alone until it is played.
        if (slot_callback(s)) continue;
        set_owner(s, callback, user_data);
        return i;
    }
    return -1;
}

// Slot starts and stops are atomic state changes the mixer reads; they take
// no lock, so the mixer never loses a buffer to them.
void kestrel_sound_play_slot(kestrel_sound* sound, int slot) {
    if (!slot_ok(sound, slot)) return;
    kestrel_sound_slot* s = &sound->slots[slot];
    if (!slot_callback(s) || s->stopped.load() != 1) return;
    s->stopped.store(0);
    // Recount until no other play changed the count in between, so a stale
    // count never overwrites a newer one.
    int32_t old = sound->slot_count.load();
    for (;;) {
        int32_t count = 0;
        for (int i = 0; i < KESTREL_SOUND_SLOTS; i++)
            if (__atomic_load_n(&sound->slots[i].callback, __ATOMIC_ACQUIRE)) count = i + 1;
        if (sound->slot_count.compare_exchange_weak(old, count)) break;
    }
}

void kestrel_sound_stop_slot(kestrel_sound* sound, int slot) {
    if (!slot_ok(sound, slot)) return;
    kestrel_sound_slot* s = &sound->slots[slot];
    if (!slot_callback(s)) return;
    s->stopped.store(1);
    // Even when it was stopped already: a stop racing this one may not have
    // seen the mixer leave yet.
    slot_wait_idle(sound);
}

void kestrel_sound_set_slot_callback(kestrel_sound* sound, int slot, kestrel_sound_callback callback,
                                     void* user_data) {
    if (!slot_ok(sound, slot)) return;
    kestrel_sound_stop_slot(sound, slot);
    std::lock_guard<std::mutex> lock(g_slot_owners);
    set_owner(&sound->slots[slot], callback, user_data);
}

void kestrel_sound_remove_slot_callback(kestrel_sound* sound, int slot) {
    if (!slot_ok(sound, slot)) return;
    kestrel_sound_stop_slot(sound, slot);
    std::lock_guard<std::mutex> lock(g_slot_owners);
    set_owner(&sound->slots[slot], nullptr, nullptr);
}

int kestrel_sound_slot_stopped(kestrel_sound* sound, int slot) {
    if (!slot_ok(sound, slot)) return 0;
    kestrel_sound_slot* s = &sound->slots[slot];
    if (s->sync.load()) return 0;
    return s->stopped.load();
}

void kestrel_sound_set_sync_start(kestrel_sound* sound, int slot, int delta) {
    if (!slot_ok(sound, slot)) return;
    sound->sync_start = sound->slots[slot].offset + delta + 1;
}

void kestrel_sound_set_slot_sync(kestrel_sound* sound, int slot, int value) {
    if (!slot_ok(sound, slot)) return;
    sound->slots[slot].sync.store((uint8_t)value);
}

void kestrel_sound_lock(kestrel_sound* sound) {
    if (sound && sound->initialized) smutex_lock(&sound->slot_mutex);
}

void kestrel_sound_unlock(kestrel_sound* sound) {
    if (sound && sound->initialized) smutex_unlock(&sound->slot_mutex);
}

// Mixer.

static void mix_add_float(float* dst, const float* src, int samples) {
    int i = 0;
#if defined(__SSE2__)
    // Four vectors a step: a quarter of the loop overhead of the plain loop.
    for (; i + 16 <= samples; i += 16) {
        __m128 a0 = _mm_add_ps(_mm_loadu_ps(dst + i), _mm_loadu_ps(src + i));
        __m128 a1 = _mm_add_ps(_mm_loadu_ps(dst + i + 4), _mm_loadu_ps(src + i + 4));
        __m128 a2 = _mm_add_ps(_mm_loadu_ps(dst + i + 8), _mm_loadu_ps(src + i + 8));
        __m128 a3 = _mm_add_ps(_mm_loadu_ps(dst + i + 12), _mm_loadu_ps(src + i + 12));
        _mm_storeu_ps(dst + i, a0);
        _mm_storeu_ps(dst + i + 4, a1);
        _mm_storeu_ps(dst + i + 8, a2);
        _mm_storeu_ps(dst + i + 12, a3);
    }
#endif
    for (; i < samples; i++) dst[i] += src[i];
}

static void mix_add_int16(int16_t* dst, const int16_t* src, int samples) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 32 <= samples; i += 32) {
        __m128i a0 = _mm_adds_epi16(_mm_loadu_si128((const __m128i*)(dst + i)),
                                    _mm_loadu_si128((const __m128i*)(src + i)));
        __m128i a1 = _mm_adds_epi16(_mm_loadu_si128((const __m128i*)(dst + i + 8)),
                                    _mm_loadu_si128((const __m128i*)(src + i + 8)));
        __m128i a2 = _mm_adds_epi16(_mm_loadu_si128((const __m128i*)(dst + i + 16)),
                                    _mm_loadu_si128((const __m128i*)(src + i + 16)));
        __m128i a3 = _mm_adds_epi16(_mm_loadu_si128((const __m128i*)(dst + i + 24)),
                                    _mm_loadu_si128((const __m128i*)(src + i + 24)));
        _mm_storeu_si128((__m128i*)(dst + i), a0);
        _mm_storeu_si128((__m128i*)(dst + i + 8), a1);
        _mm_storeu_si128((__m128i*)(dst + i + 16), a2);
        _mm_storeu_si128((__m128i*)(dst + i + 24), a3);
    }
    for (; i + 8 <= samples; i += 8) {
        __m128i a = _mm_loadu_si128((const __m128i*)(dst + i));
        __m128i b = _mm_loadu_si128((const __m128i*)(src + i));
        _mm_storeu_si128((__m128i*)(dst + i), _mm_adds_epi16(a, b));
    }
#endif
    for (; i < samples; i++) {
        int v = dst[i] + src[i];
        dst[i] = (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
}

struct mix_state {
    bool direct;  // the next writer may write straight into the output
    bool silent;
    uint32_t done;  // slots rendered in this buffer
    void* scratch;  // where chunked slots write (inside the mix buffer)
};

// The chunked slots' scratch inside the mix buffer, half a page away from
// the output in address bits 0..11: when the two share them (4 KiB
// aliasing) every load in the add loop waits for the store before it.
static void* mix_scratch(kestrel_sound* sound) {
    uintptr_t base = (uintptr_t)sound->mix_buffer;
    uintptr_t want = ((uintptr_t)sound->out_buffer + 2048) & 4095;
    return (void*)(base + (((want - base) & 4095) & ~(uintptr_t)63));
}

// Renders one slot into the mix buffer chunk by chunk from `start` and adds
// it into the output.
static void mix_chunked(kestrel_sound* sound, int slot, int start, void* input, mix_state* st) {
    kestrel_sound_slot* s = &sound->slots[slot];
    int frame_bytes = kestrel_sound_bytes_per_sample(sound->mode) * sound->channels;
    int in_frame_bytes = kestrel_sound_bytes_per_sample(sound->in_mode) * sound->in_channels;
    if (st->direct) {
        memset(sound->out_buffer, 0, (size_t)sound->out_frames * (size_t)frame_bytes);
        st->direct = false;
    }
    if (!st->scratch || frame_bytes <= 0) return;
    for (int pos = start; pos < sound->out_frames;) {
        int n = sound->out_frames - pos;
        if (n > sound->mix_buffer_frames) n = sound->mix_buffer_frames;
        s->offset = pos;
        s->in = input ? (char*)input + (size_t)pos * (size_t)in_frame_bytes : nullptr;
        s->out = st->scratch;
        s->frames = n;
        s->out_time = sound->out_time;
        if (pos)
            s->out_time +=
                (uint32_t)((int64_t)pos * STIME_TICKS_PER_SECOND / (sound->freq > 0 ? sound->freq : 1));
        int32_t r = s->callback(sound, slot);
        if (r != 0) {
            char* dst = (char*)sound->out_buffer + (size_t)pos * (size_t)frame_bytes;
            if (sound->mode == KESTREL_SOUND_MODE_FLOAT32)
                mix_add_float((float*)dst, (const float*)st->scratch, n * sound->channels);
            else
                mix_add_int16((int16_t*)dst, (const int16_t*)st->scratch, n * sound->channels);
        }
        if (r == 1) st->silent = false;
        pos += n;
    }
}

// One pass over the slots; `only` limits it to the given set (second pass).
static void mix_pass(kestrel_sound* sound, void* input, mix_state* st, uint32_t only, int start) {
    for (int i = 0; i < sound->slot_count.load(std::memory_order_relaxed) && i < KESTREL_SOUND_SLOTS; i++) {
        kestrel_sound_slot* s = &sound->slots[i];
        if ((st->done & (1u << i)) || (only && !(only & (1u << i)))) continue;
        // Sequentially consistent, as the cycle count: either a stop sees
        // this buffer running and waits for it, or the mixer sees the stop.
        if (s->stopped.load() || !__atomic_load_n(&s->callback, __ATOMIC_ACQUIRE)) continue;
        s->offset = 0;
        if (only) {
            s->sync.store(0, std::memory_order_relaxed);
            mix_chunked(sound, i, start, input, st);
        } else if (s->sync.load(std::memory_order_relaxed)) {
            if (sound->sync_start >= 1 && sound->sync_start <= sound->out_frames) {
                s->sync.store(0, std::memory_order_relaxed);
                mix_chunked(sound, i, sound->sync_start - 1, input, st);
            } else {
                continue;  // silent until its start frame comes
            }
        } else if (st->direct) {
            s->in = input;
            s->out = sound->out_buffer;
            s->frames = sound->out_frames;
            s->out_time = sound->out_time;
            int32_t r = s->callback(sound, i);
            if (r != 0) st->direct = false;
            if (r == 1) st->silent = false;
        } else {
            mix_chunked(sound, i, 0, input, st);
        }
        st->done |= 1u << i;
    }
}

int kestrel_sound_mix_slots(kestrel_sound* sound, uint32_t flags) {
    if (!sound || !sound->initialized || !sound->out_buffer || sound->out_frames <= 0) return 0;
    int frame_bytes = kestrel_sound_bytes_per_sample(sound->mode) * sound->channels;
    if (!(flags & KESTREL_SOUND_MIX_LOCKED)) {
        // The audio thread never waits. Only kestrel_sound_lock holds the
        // mutex outside the mixer (slot starts and stops do not): while a
        // caller keeps the callbacks out, the block is silent.
        if (smutex_trylock(&sound->slot_mutex) != 0) {
            memset(sound->out_buffer, 0, (size_t)sound->out_frames * (size_t)frame_bytes);
            return 0;
        }
    }
    int was_realtime = sthread_set_realtime(1);
    sound->mix_cycle.fetch_add(1);
    bool input_used = sound->in_enabled != 0 && sound->in_buffer != nullptr;
    void* input = input_used ? sound->in_buffer : nullptr;
    mix_state st = {true, true, 0, sound->mix_buffer ? mix_scratch(sound) : nullptr};
    mix_pass(sound, input, &st, 0, 0);
    int sync = sound->sync_start;
    if (sync >= 1 && sync <= sound->out_frames) {
        uint32_t started = 0;
        for (int i = 0; i < KESTREL_SOUND_SLOTS; i++) {
            kestrel_sound_slot* s = &sound->slots[i];
            if (s->stopped.load() && s->sync.load() && __atomic_load_n(&s->callback, __ATOMIC_ACQUIRE)) {
                kestrel_sound_play_slot(sound, i);
                started |= 1u << i;
            }
        }
        if (started) mix_pass(sound, input, &st, started, sync - 1);
    }
    sound->sync_start -= sound->out_frames;
    if (sound->sync_start < 0) sound->sync_start = 0;
    sound->mix_cycle.fetch_add(1, std::memory_order_release);
    sthread_set_realtime(was_realtime);
    if (st.direct) memset(sound->out_buffer, 0, (size_t)sound->out_frames * (size_t)frame_bytes);
    kestrel_sound_engine* engine = sound->engine;
    bool main_stream =
        engine &&
        std::atomic_ref<kestrel_sound*>(engine->main_sound).load(std::memory_order_relaxed) == sound;
    if (st.silent) {
        if (!input_used && main_stream && !audiobus_connected())
            std::atomic_ref<uint32_t>(engine->silent_frames)
                .fetch_add((uint32_t)sound->out_frames, std::memory_order_relaxed);
    } else if (main_stream) {
        // The engine thread's pause loop reads the count.
        std::atomic_ref<uint32_t>(engine->silent_frames).store(0, std::memory_order_relaxed);
    }
    // Last: kestrel_sound_deinit takes the mutex before the stream goes, so
    // a mixer driven from outside never touches a freed stream.
    if (!(flags & KESTREL_SOUND_MIX_LOCKED)) smutex_unlock(&sound->slot_mutex);
    return st.silent ? 0 : 1;
}
