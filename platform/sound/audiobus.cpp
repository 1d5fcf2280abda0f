// Inter-app audio glue: publishes the application's output to a host as the
// sender "Output" and takes the host's MIDI through the receiver "MIDI Input".
// Served by a JACK server when one runs; off otherwise.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/stime.h"
#include "platform/sound/sound.h"
#include "platform/sound/sound_unit.h"

// Size of the receiver table. A fifth registration gets -2 from audiobus_add_midi_in_callback.
#define MIDI_IN_MAX 4

std::atomic<uint8_t> coremidi_in_off{0};

static std::atomic<uint8_t> g_interapp_off{1};  // off until audiobus_init finds a host server
static int g_inited;
static std::atomic<int> g_unit_taken{0};
static std::atomic<int> g_attached{0};
static std::atomic<uint8_t> g_interapp_connected{0};

// An entry counts as free while user_data is null, and dispatch skips a pair with either half
// null, so a receiver needs a non-null user_data to be called.
struct midi_in_entry {
    std::atomic<audiobus_midi_in_callback> callback;
    std::atomic<void*> user_data;
};
static midi_in_entry g_midi_in[MIDI_IN_MAX];
static std::atomic<int> g_midi_in_count{0};
// Dispatch adds one on entry and one on exit: 6 becomes 7 while receivers run, then 8. The parity
// holds only while dispatches don't overlap.
static std::atomic<uint32_t> g_midi_in_seq{0};  // odd while a dispatch runs
static smutex g_midi_in_mutex;                  // writers only
// 0 not created, 2 being created, 1 ready.
static std::atomic<int> g_midi_in_mutex_ready{0};

// Creates the mutex on first use. The caller that swaps 0 for 2 initialises it; others spin until
// they read 1, so none locks a half-made mutex.
static void midi_in_lock() {
    int expected = 0;
    if (g_midi_in_mutex_ready.compare_exchange_strong(expected, 2)) {
        smutex_init(&g_midi_in_mutex, 0);
        g_midi_in_mutex_ready.store(1);
    }
    while (g_midi_in_mutex_ready.load() != 1) {
    }
    smutex_lock(&g_midi_in_mutex);
}
static void midi_in_unlock() {
    smutex_unlock(&g_midi_in_mutex);
}

// The host's MIDI thread: hands one message to every registered receiver.
static void midi_in_dispatch(const uint8_t* data, uint32_t size, uint64_t host_time) {
    if (g_midi_in_count.load(std::memory_order_acquire) < 1) return;
    g_midi_in_seq.fetch_add(1);  // seq_cst: ordered against the remover's clear
    kestrel_midi_packet packet = {host_time, size, data};
    for (auto& e : g_midi_in) {
        audiobus_midi_in_callback cb = e.callback.load();
        void* ud = e.user_data.load();
        // The packet lives on this stack frame, so a receiver must not keep its pointer after
        // returning.
        if (cb && ud) cb(ud, &packet, 1);
    }
    g_midi_in_seq.fetch_add(1);
}

int audiobus_off() {
    return g_interapp_off.load();
}

// Asks the host each time instead of reading g_interapp_connected, which is only refreshed by init
// and audiobus_connection_changed.
int audiobus_connected() {
    if (g_interapp_off.load()) return 0;
    return interapp_host_connected();
}

// Returns 0 even without a host, so callers learn the outcome from audiobus_off(). A failed
// attempt still counts as initialised: another try needs audiobus_deinit first.
int audiobus_init(void*) {
    if (g_inited) return 0;
    g_inited = 1;
    slog_printf("audiobus_init(): session init...\n");
    audio_session_init(0, 0, 0);
    slog_printf("audiobus_init(): Audio Unit creation...\n");
    slog_printf("audiobus_init(): AB controller init...\n");
    // Emptied before the host opens, since midi_in_dispatch is handed over there and may run from
    // then on.
    for (auto& e : g_midi_in) {
        e.callback.store(nullptr);
        e.user_data.store(nullptr);
    }
    g_midi_in_count.store(0);
    if (interapp_host_open(program_invocation_short_name, midi_in_dispatch)) {
        g_interapp_off.store(1);
        slog_printf("NO AUDIOBUS\n");
        return 0;
    }
    // The host client brings its sender and MIDI receiver ports with it.
    slog_printf("audiobus_init(): AB audio ports init...\n");
    slog_printf("audiobus_init(): AB midi ports init...\n");
    g_interapp_off.store(0);
    coremidi_in_off.store(0);
    slog_printf("audiobus_init(): AB triggers init...\n");
    g_interapp_connected.store((uint8_t)interapp_host_connected());
    slog_printf("audiobus_init(): ok.\n");
    return 0;
}

void audiobus_deinit() {
    if (!g_inited) return;
    g_inited = 0;
    if (g_interapp_off.load()) return;
    slog_printf("audiobus_deinit(): AB controller deinit...\n");
    // Cleared before the host closes, so that later audiobus_feed calls return early.
    g_attached.store(0);
    interapp_host_close();
    g_interapp_off.store(1);
    for (auto& e : g_midi_in) {
        e.callback.store(nullptr);
        e.user_data.store(nullptr);
    }
    g_midi_in_count.store(0);
    slog_printf("audiobus_deinit(): Audio Unit deinit...\n");
    slog_printf("audiobus_deinit(): audio session deinit...\n");
    // With streams still open the session stays up; sound_device_close ends it with the last
    // stream, which it may do now that audiobus_off() is true.
    if (kestrel_sound_stream_count() == 0) audio_session_deinit();
    slog_printf("audiobus_deinit(): ok.\n");
}

// Returns 1 to a single caller until the unit is released, 0 to others or when no host is open.
int audiobus_take_unit() {
    if (g_interapp_off.load()) return 0;
    int expected = 0;
    return g_unit_taken.compare_exchange_strong(expected, 1) ? 1 : 0;
}

// Doesn't check who holds the unit, so only the caller that got 1 may call it.
void audiobus_release_unit() {
    g_unit_taken.store(0);
}

void audiobus_set_audio_unit(int attach) {
    if (g_interapp_off.load()) return;
    g_attached.store(attach ? 1 : 0);
}

void audiobus_connection_changed(kestrel_engine* engine) {
    if (g_interapp_off.load()) return;
    g_interapp_connected.store((uint8_t)interapp_host_connected());
    printf("AB Connection: %d\n", (int)g_interapp_connected.load());
    (void)engine;  // the sender runs with the device: nothing to restart
}

// Splits interleaved frames into left and right blocks on the stack, so nothing is allocated here.
// 600 frames go out as 256, 256 and 88.
void audiobus_feed(const void* data, int frames, int channels, int mode) {
    if (!g_attached.load(std::memory_order_relaxed) || g_interapp_off.load(std::memory_order_relaxed)) return;
    float left[256], right[256];
    for (int pos = 0; pos < frames;) {
        int n = frames - pos;
        if (n > 256) n = 256;
        for (int i = 0; i < n; i++) {
            // Index of the frame's first sample: frame 259 in stereo starts at 518.
            size_t s = (size_t)(pos + i) * (size_t)channels;
            float l, r;
            if (mode == KESTREL_SOUND_MODE_FLOAT32) {
                const float* f = (const float*)data;
                l = f[s];
                // Mono goes to both sides; channels past the second are dropped.
                r = channels > 1 ? f[s + 1] : l;
            } else {
                const int16_t* v = (const int16_t*)data;
                // Scales to -1.0 up to just below 1.0: -32768 gives -1.0, 16384 gives 0.5.
                l = v[s] / 32768.0f;
                r = channels > 1 ? v[s + 1] / 32768.0f : l;
            }
            left[i] = l;
            right[i] = r;
        }
        interapp_host_write(left, right, n);
        pos += n;
    }
}

// Returns 0 when added, -1 for a pair already registered, -2 when the table is full. It also
// returns 0 with no host open, and then nothing is registered.
int audiobus_add_midi_in_callback(audiobus_midi_in_callback callback, void* user_data) {
    if (g_interapp_off.load()) return 0;
    midi_in_lock();
    int rv = -2;
    for (auto& e : g_midi_in)
        if (e.callback.load() == callback && e.user_data.load() == user_data) rv = -1;
    if (rv == -2) {
        for (int i = 0; i < MIDI_IN_MAX; i++) {
            midi_in_entry& e = g_midi_in[i];
            if (e.user_data.load()) continue;
            // The callback goes in first because user_data is what makes the entry live; the count
            // follows last, as dispatch returns early while it is zero.
            e.callback.store(callback, std::memory_order_release);
            e.user_data.store(user_data, std::memory_order_release);
            int count = g_midi_in_count.fetch_add(1) + 1;
            printf("audiobus midi in callback added: %d %d\n", i, count);
            rv = 0;
            break;
        }
    }
    midi_in_unlock();
    return rv;
}

// Returns 1 if the pair was found, else 0. Don't call it from inside a receiver: it would wait for
// the very dispatch it runs in.
int audiobus_remove_midi_in_callback(audiobus_midi_in_callback callback, void* user_data) {
    if (g_interapp_off.load()) return 0;
    midi_in_lock();
    int rv = 0;
    for (int i = 0; i < MIDI_IN_MAX; i++) {
        midi_in_entry& e = g_midi_in[i];
        if (e.callback.load() != callback || e.user_data.load() != user_data) continue;
        e.user_data.store(nullptr);
        e.callback.store(nullptr);
        int count = g_midi_in_count.fetch_sub(1) - 1;
        printf("audiobus midi in callback removed: %d %d\n", i, count);
        rv = 1;
        break;
    }
    midi_in_unlock();
    // Waits after unlocking, so other registrations aren't held up. An even count returns at once;
    // on 7 it sleeps until the count differs, and even a new dispatch at 9 will do, as that one
    // started after the entry was cleared.
    if (rv) {
        // The caller may free user_data once a running dispatch has ended,
        // however long it takes on a loaded machine: the dispatch only
        // pushes into queues and never waits.
        uint32_t seq = g_midi_in_seq.load();
        while ((seq & 1) && g_midi_in_seq.load() == seq) stime_sleep_ms(1);
    }
    return rv;
}
