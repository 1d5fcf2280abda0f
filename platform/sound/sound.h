// Sound core: sound streams of 16 render slots, the mixer that the audio
// device runs once per buffer, the audio driver over the system's audio
// device, the audio session and the inter-app audio glue.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/sthread.h"

struct kestrel_engine;
struct kestrel_sound;

// The sound core's part of the engine record (the engine embeds it): the
// main stream, which is the first stream started with this record, the rate
// it runs at, and the frames of silence it mixed in a row, which the pause
// handshake watches. The mixer (audio thread) writes silent_frames. Where
// two threads may meet on a field, both reach it through std::atomic_ref.
struct kestrel_sound_engine {
    kestrel_sound* main_sound;
    uint32_t silent_frames;
    int32_t sound_rate;
};

// Sample modes: bytes per sample by mode 0..3 are 0, 2, 4, 0.
#define KESTREL_SOUND_MODE_INT16 1
#define KESTREL_SOUND_MODE_FLOAT32 2

#define KESTREL_SOUND_SLOTS 16
#define KESTREL_SOUND_MIX_FRAMES 8192

// Stream flags.
#define KESTREL_SOUND_FLAG_NO_DEVICE 1u     // the creator drives the mixer itself
#define KESTREL_SOUND_FLAG_NO_SLOT_LOCK 2u  // slot operations skip the slot mutex
#define KESTREL_SOUND_FLAG_NO_ACTIVE 4u     // do not set device_active

// Flag of kestrel_sound_mix_slots: the caller already holds the slot mutex.
#define KESTREL_SOUND_MIX_LOCKED 1u

// (stream, slot) -> 0 nothing written, 1 sound written, other: written but silent.
typedef int32_t (*kestrel_sound_callback)(kestrel_sound* sound, int slot);

struct kestrel_sound_slot {
    kestrel_sound_callback callback;  // null: the slot is free
    void* user_data;
    void* in;   // input frames for this call (in_mode, in_channels), or null
    void* out;  // where the callback writes `frames` frames (mode, channels)
    int32_t frames;
    int32_t offset;     // first frame of this call within the device buffer
    uint32_t out_time;  // engine ticks of this call's first frame
    std::atomic<uint8_t> stopped;
    std::atomic<uint8_t> sync;
};

struct kestrel_sound {
    kestrel_sound_engine* engine;
    uint8_t initialized;
    uint8_t device_active;
    uint32_t flags;
    // Set under the sound mutex, with the device closed: the audio thread
    // reads it while the device runs, any other thread through
    // kestrel_sound_get_rate.
    int32_t freq;
    int32_t driver;  // 0: the audio device driver; other: none valid
    void* driver_data;
    kestrel_sound_slot slots[KESTREL_SOUND_SLOTS];
    std::atomic<int32_t> slot_count;
    void* mix_buffer;        // 64-byte aligned inside mix_buffer_block, 4 KiB spare after it
    void* mix_buffer_block;  // the managed block (its header leaves blocks 8-aligned)
    int32_t mix_buffer_frames;
    int32_t sync_start;  // 0 none; else start frame + 1, from the next device buffer
    int32_t in_mode;
    int32_t in_channels;
    void* in_buffer;                  // set by the driver
    std::atomic<int32_t> in_enabled;  // input reference count, never below 0; read by the mixer
    int32_t in_requests;
    int32_t mode;
    int32_t channels;
    int32_t out_buffer_frames;  // set by the driver
    int32_t out_latency;        // frames, set by the driver
    void* out_buffer;
    int32_t out_frames;
    uint32_t out_time;
    // Held by the mixer for a whole buffer and by kestrel_sound_lock; the
    // slot operations do not take it (they are atomic state changes), so a
    // slot starting or stopping never costs the mixer a buffer.
    smutex slot_mutex;
    // Odd while the mixer runs a buffer: stopping a slot waits (off the
    // audio thread) until the buffer it may be in has ended.
    std::atomic<uint32_t> mix_cycle;
};

int kestrel_sound_global_init();
int kestrel_sound_global_deinit();

// 0 (also when already initialised), 1 when the device did not open, -1 null.
int kestrel_sound_init(kestrel_sound* sound, kestrel_sound_engine* engine, int mode, int freq, int channels,
                       uint32_t flags);
int kestrel_sound_deinit(kestrel_sound* sound);

int kestrel_sound_get_free_slot(kestrel_sound* sound);
// Takes the first free slot for the callback, stopped (play it to start
// it): its number, or -1 when none is free. Slots are taken and given back
// (kestrel_sound_remove_slot_callback) under one lock.
int kestrel_sound_take_slot(kestrel_sound* sound, kestrel_sound_callback callback, void* user_data);
void kestrel_sound_set_slot_callback(kestrel_sound* sound, int slot, kestrel_sound_callback callback,
                                     void* user_data);
void kestrel_sound_remove_slot_callback(kestrel_sound* sound, int slot);
void kestrel_sound_play_slot(kestrel_sound* sound, int slot);
void kestrel_sound_stop_slot(kestrel_sound* sound, int slot);
int kestrel_sound_slot_stopped(kestrel_sound* sound, int slot);
void kestrel_sound_set_sync_start(kestrel_sound* sound, int slot, int delta);
void kestrel_sound_set_slot_sync(kestrel_sound* sound, int slot, int value);
void kestrel_sound_lock(kestrel_sound* sound);
void kestrel_sound_unlock(kestrel_sound* sound);
// The rate the stream runs at, read under the sound mutex: an input switch
// may be reopening its device meanwhile. Inside the stream's own mixer (a
// callback asks) it is read without: the audio thread never waits, and the
// rate changes only while the device is closed, not while it runs.
int32_t kestrel_sound_get_rate(kestrel_sound* sound);

int kestrel_sound_device_play(kestrel_sound* sound);
int kestrel_sound_device_stop(kestrel_sound* sound);
// The same for the engine's main stream, if one runs: -1 when none does.
int kestrel_sound_main_device(kestrel_sound_engine* engine, int play);
void kestrel_sound_input(kestrel_sound* sound, int on);
// Raises the request count for a positive argument, lowers it otherwise.
void kestrel_sound_input_request(kestrel_sound* sound, int on);

const char* kestrel_sound_get_driver_name(kestrel_sound* sound);
const char* kestrel_sound_get_driver_info(kestrel_sound* sound);
const char* kestrel_sound_get_default_driver();
// The driver and device lists: no entries in this system (count 0, arrays null).
int kestrel_sound_get_drivers(char*** ids, char*** infos);
int kestrel_sound_get_devices(const char* driver, int input, char*** ids, char*** infos);

// 1 when a slot reported sound, else 0. Never waits: while another thread
// holds kestrel_sound_lock the buffer comes out silent.
int kestrel_sound_mix_slots(kestrel_sound* sound, uint32_t flags);

int kestrel_sound_bytes_per_sample(int mode);
// Flushes denormals on the calling (audio) thread.
void kestrel_sound_flush_denormals();

// Audio driver. Called by the sound core under its sound mutex.
#define KESTREL_SOUND_DRIVER_NAME "audiounit"
int device_sound_init(kestrel_sound* sound);
void device_sound_restart(kestrel_sound* sound);
int device_sound_init_au(kestrel_sound* sound, int input, int sample_rate, int channels);
void device_sound_deinit_au(kestrel_sound* sound);
// The device's callbacks: one output buffer of `bytes` bytes to fill, and one
// block of recorded 16-bit frames. The stream is their reference.
void device_sound_output_callback(void* sound, void* data, int bytes);
void device_sound_input_callback(void* sound, void* data, int bytes);
// The number of initialised streams.
int kestrel_sound_stream_count();

// Audio session: the layer that configures the system's audio and reports
// the rate the device really runs at.
int audio_session_init(int input, int sample_rate, int buffer_frames);
int audio_session_deinit();
int audio_session_get_sample_rate();
// The driver tells the session the rate a device really opened with (0: closed).
void audio_session_set_open_rate(int rate);
int audio_session_get_buffer_frames();

// A MIDI packet as the drivers and the inter-app glue deliver it: host time
// (CLOCK_MONOTONIC ns, 0 for now) and the raw bytes of one or more messages.
struct kestrel_midi_packet {
    uint64_t host_time;
    uint32_t size;
    const uint8_t* data;
};
typedef void (*audiobus_midi_in_callback)(void* user_data, const kestrel_midi_packet* packets, int count);

// Inter-app audio glue (served by a JACK server when one runs).
int audiobus_init(void* view);
void audiobus_deinit();
void audiobus_set_audio_unit(int attach);
void audiobus_connection_changed(kestrel_engine* engine);
int audiobus_add_midi_in_callback(audiobus_midi_in_callback callback, void* user_data);
int audiobus_remove_midi_in_callback(audiobus_midi_in_callback callback, void* user_data);
// 1 while the host is connected ("Output" has a connection).
int audiobus_connected();
// 1 while the glue is off (no JACK server).
int audiobus_off();
// The driver takes the glue's sender for its device (1 taken, 0 not
// available) and gives it back when the device closes.
int audiobus_take_unit();
void audiobus_release_unit();
// Called by the driver on the render thread with each mixed output buffer.
void audiobus_feed(const void* data, int frames, int channels, int mode);
// 1 while the inter-app host asks not to receive system MIDI.
extern std::atomic<uint8_t> coremidi_in_off;
