// Audio driver of the sound core and the audio session: opens the system's
// playback (and capture) device for a stream, runs the mixer once per device
// buffer on the audio thread and hands recorded input to it through a
// lock-free ring of one writer (the capture thread) and one reader (the
// playback thread). The session reports the rate the device really runs at.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "platform/sound/sound.h"
#include "platform/sound/sound_unit.h"

#define IN_RING_FRAMES 65536u
#define IN_MAX_CHANNELS 2
#define DEFAULT_BUFFER_FRAMES 1024

// The driver record of one open device (the stream's driver_data).
struct sound_driver {
    audio_unit unit;
    int has_unit;
    int glue;                       // 1 while this device feeds the inter-app sender
    std::atomic<int> render_state;  // 0 mixing; 1 the closer asks to stop; 2 stopped
    int16_t* in_ring;               // IN_RING_FRAMES frames of in_channels samples
    int16_t* in_frames;             // input handed to the mixer: KESTREL_SOUND_MIX_FRAMES frames
    std::atomic<uint32_t> in_ring_write;
    std::atomic<uint32_t> in_ring_read;
};

// Audio session.

static int g_session_active;
static int g_session_rate;    // preferred rate (0: none)
static int g_session_buffer;  // preferred buffer in frames (0: none)
static std::atomic<int> g_open_rate{0};

// The driver and devices the preferences stored: "sdl:<name>" picks the
// system driver; "jack" keeps the system's and connects the inter-app
// sender to the stored JACK port instead.
static void choose_from_profile() {
    const char* drv = sprofile_get_str_value("audiodriver", "", nullptr);
    bool jack = strcmp(drv, "jack") == 0;
    audio_unit_choose(strncmp(drv, "sdl:", 4) == 0 ? drv + 4 : "",
                      jack ? "" : sprofile_get_str_value("audiodevice", "", nullptr),
                      jack ? "" : sprofile_get_str_value("audiodevice_in", "", nullptr));
}

int audio_session_init(int input, int sample_rate, int buffer_frames) {
    choose_from_profile();
    printf("audio_session_init( %d, %d, %d )\n", input, sample_rate, buffer_frames);
    if (sprofile_get_int_value("audio_mode_measurement", 0, nullptr) == 1)
        slog_printf("AVAudioSessionModeMeasurement\n");
    if (!g_session_active) {
        if (audio_unit_system_init()) {
            slog_printf("Can't activate audio session: %s\n", audio_unit_error());
            return -1;
        }
        g_session_active = 1;
    }
    if (sample_rate >= 1) g_session_rate = sample_rate;
    if (buffer_frames >= 1) g_session_buffer = buffer_frames;
    return 0;
}

int audio_session_deinit() {
    if (g_session_active) {
        audio_unit_system_deinit();
        g_session_active = 0;
    }
    g_open_rate.store(0);
    g_session_rate = 0;
    g_session_buffer = 0;
    return 0;
}

int audio_session_get_sample_rate() {
    int r = g_open_rate.load();
    if (r > 0) return r;
    // A running inter-app host fixes the rate that everything runs at; its
    // sender gets the device's frames as they are.
    if (!audiobus_off() && interapp_host_rate() > 0) return interapp_host_rate();
    return g_session_rate > 0 ? g_session_rate : 44100;
}

void audio_session_set_open_rate(int rate) {
    g_open_rate.store(rate);
}

int audio_session_get_buffer_frames() {
    return g_session_buffer > 0 ? g_session_buffer : DEFAULT_BUFFER_FRAMES;
}

// Driver.

static void driver_free_buffers(sound_driver* drv) {
    drv->in_ring = (int16_t*)smem_free(drv->in_ring);
    drv->in_frames = (int16_t*)smem_free(drv->in_frames);
}

int device_sound_init(kestrel_sound* sound) {
    if (!sound) return 1;
    if (sound->mode == 0) sound->mode = KESTREL_SOUND_MODE_INT16;
    if (sound->in_mode == 0) sound->in_mode = KESTREL_SOUND_MODE_INT16;
    if (sound->freq <= 0) sound->freq = sprofile_get_int_value("frequency", 44100, nullptr);
    if (sound->channels <= 0) sound->channels = 2;
    if (sound->in_channels <= 0) sound->in_channels = 2;
    audio_session_init(sound->in_enabled != 0, sound->freq, sprofile_get_int_value("buffer", 0, nullptr));
    sound_driver* drv = (sound_driver*)sound->driver_data;
    if (drv) {
        // Resume of a suspended device.
        if (sound->driver == 0 && drv->has_unit && !drv->unit.running && audio_unit_start(&drv->unit))
            slog_printf("AUDIO UNIT ERROR (restart): AudioOutputUnitStart failed with code %d\n", -1);
        return 0;
    }
    drv = (sound_driver*)smem_alloc(sizeof(sound_driver));
    if (!drv) return 1;
    memset((void*)drv, 0, sizeof(sound_driver));
    sound->driver_data = drv;
    sound->in_mode = KESTREL_SOUND_MODE_INT16;
    // The ring and the device handle at most two input channels.
    sound->in_channels = sound->channels > IN_MAX_CHANNELS ? IN_MAX_CHANNELS : sound->channels;
    sound->freq = audio_session_get_sample_rate();
    if (sound->driver >= 1) {
        slog_printf("Switching to %s\n", KESTREL_SOUND_DRIVER_NAME);
        sound->driver = 0;
    }
    if (device_sound_init_au(sound, sound->in_enabled != 0, sound->freq, sound->channels) == 0) {
        if (sound->engine && sound->engine->main_sound == sound)
            std::atomic_ref<int32_t>(sound->engine->sound_rate).store(sound->freq, std::memory_order_relaxed);
        return 0;
    }
    sound->driver = 1;
    smem_free(drv);
    sound->driver_data = nullptr;
    return 1;
}

int device_sound_init_au(kestrel_sound* sound, int input, int sample_rate, int channels) {
    sound_driver* drv = sound ? (sound_driver*)sound->driver_data : nullptr;
    if (!drv) return -1;
    drv->in_ring = (int16_t*)smem_alloc((size_t)IN_RING_FRAMES * IN_MAX_CHANNELS * sizeof(int16_t));
    drv->in_frames =
        (int16_t*)smem_alloc((size_t)KESTREL_SOUND_MIX_FRAMES * IN_MAX_CHANNELS * sizeof(int16_t));
    if (!drv->in_ring || !drv->in_frames) {
        driver_free_buffers(drv);
        return -2;
    }
    memset(drv->in_ring, 0, smem_get_size(drv->in_ring));
    memset(drv->in_frames, 0, smem_get_size(drv->in_frames));
    drv->in_ring_write.store(0);
    drv->in_ring_read.store(0);
    if (audio_unit_system_init()) {
        slog_printf("AUDIO UNIT ERROR: AudioComponent not found\n");
        slog_printf("  %s\n", audio_unit_error());
        driver_free_buffers(drv);
        return -2;
    }
    drv->render_state.store(0);
    if (audio_unit_open(&drv->unit, sample_rate, channels, sound->mode, audio_session_get_buffer_frames(),
                        device_sound_output_callback, sound)) {
        slog_printf("AUDIO UNIT ERROR: can't open the output device: %s\n", audio_unit_error());
        audio_unit_system_deinit();
        driver_free_buffers(drv);
        return -4;
    }
    drv->has_unit = 1;
    // The stream follows the rate the device really runs at.
    sound->freq = drv->unit.freq;
    sound->out_buffer_frames = drv->unit.buffer_frames;
    sound->out_latency = drv->unit.buffer_frames;
    audio_session_set_open_rate(drv->unit.freq);
    if (input) {
        if (audio_unit_open_input(&drv->unit, sound->in_channels, device_sound_input_callback, sound)) {
            slog_printf("AUDIO UNIT ERROR: AudioUnitSetProperty (input) failed with code %d\n", -1);
            slog_printf("  %s\n", audio_unit_error());
        } else {
            slog_printf("AUDIO INPUT Default Sample Rate: %d\n", drv->unit.freq);
            slog_printf("AUDIO INPUT Channels: %d\n", drv->unit.in_channels);
            slog_printf("AUDIO INPUT Bits Per Channel: %d\n", 16);
        }
    }
    drv->glue = audiobus_take_unit();
    if (strcmp(sprofile_get_str_value("audiodriver", "", nullptr), "jack") == 0) {
        const char* port = sprofile_get_str_value("audiodevice", "", nullptr);
        if (!drv->glue)
            slog_printf("Audio: the JACK driver needs a running JACK server\n");
        else if (port[0])
            interapp_host_connect_output(port);
    }
    if (audio_unit_start(&drv->unit)) {
        slog_printf("AUDIO UNIT ERROR: AudioOutputUnitStart failed with code %d\n", -1);
        slog_printf("  %s\n", audio_unit_error());
        if (drv->glue) audiobus_release_unit();
        drv->glue = 0;
        audio_unit_close(&drv->unit);
        audio_unit_system_deinit();
        drv->has_unit = 0;
        driver_free_buffers(drv);
        return -8;
    }
    if (drv->glue) audiobus_set_audio_unit(1);
    return 0;
}

void device_sound_deinit_au(kestrel_sound* sound) {
    sound_driver* drv = sound ? (sound_driver*)sound->driver_data : nullptr;
    if (!drv || !drv->has_unit) return;
    drv->render_state.store(1);
    for (int i = 0; i < 80 && drv->unit.running && drv->render_state.load() == 1; i++) stime_sleep_ms(5);
    slog_printf("AUDIO UNIT: deinit...\n");
    if (drv->glue) {
        audiobus_set_audio_unit(0);
        audiobus_release_unit();
        drv->glue = 0;
    }
    audio_unit_stop(&drv->unit);
    audio_unit_close(&drv->unit);
    audio_unit_system_deinit();
    drv->has_unit = 0;
    audio_session_set_open_rate(0);
    driver_free_buffers(drv);
}

void device_sound_restart(kestrel_sound* sound) {
    if (!sound || sound->driver != 0) return;
    device_sound_deinit_au(sound);
    slog_printf("Disabling audio session...\n");
    if (audiobus_off() && kestrel_sound_stream_count() == 1) audio_session_deinit();
    sound->driver_data = smem_free(sound->driver_data);
    slog_printf("device_sound_deinit() ok\n");
    device_sound_init(sound);
}

// Render thread.

void device_sound_output_callback(void* ref, void* data, int bytes) {
    kestrel_sound* sound = (kestrel_sound*)ref;
    kestrel_sound_flush_denormals();
    uint32_t now = stime_ticks();
    sound_driver* drv = (sound_driver*)sound->driver_data;
    int frame_bytes = kestrel_sound_bytes_per_sample(sound->mode) * sound->channels;
    if (!drv || frame_bytes <= 0 || bytes <= 0) {
        if (data && bytes > 0) memset(data, 0, (size_t)bytes);
        return;
    }
    if (drv->render_state.load(std::memory_order_acquire) >= 1 ||
        !__atomic_load_n(&sound->initialized, __ATOMIC_ACQUIRE)) {
        if (drv->render_state.load() >= 1) drv->render_state.store(2, std::memory_order_release);
        memset(data, 0, (size_t)bytes);
        return;
    }
    int total = bytes / frame_bytes;
    if (total >= 16 && total <= KESTREL_SOUND_MIX_FRAMES) {
        sound->out_buffer_frames = total;
        sound->out_latency = total;
    }
    int freq = sound->freq > 0 ? sound->freq : 44100;
    uint32_t base_time = now + (uint32_t)((int64_t)total * STIME_TICKS_PER_SECOND / freq);
    int in_ch = sound->in_channels > IN_MAX_CHANNELS ? IN_MAX_CHANNELS : sound->in_channels;
    // A device buffer larger than the driver's own is mixed in pieces.
    for (int pos = 0; pos < total;) {
        int n = total - pos;
        if (n > KESTREL_SOUND_MIX_FRAMES) n = KESTREL_SOUND_MIX_FRAMES;
        sound->out_buffer = (char*)data + (size_t)pos * (size_t)frame_bytes;
        sound->out_frames = n;
        sound->out_time = base_time + (uint32_t)((int64_t)pos * STIME_TICKS_PER_SECOND / freq);
        sound->in_buffer = drv->in_frames;
        uint32_t w = drv->in_ring_write.load(std::memory_order_acquire);
        uint32_t r = drv->in_ring_read.load(std::memory_order_relaxed);
        // Far behind (playback stalled while capture went on): the oldest
        // frames are skipped, which only the reader may do.
        if (((w - r) & (IN_RING_FRAMES - 1)) > IN_RING_FRAMES * 3 / 4)
            r = (w - (uint32_t)n) & (IN_RING_FRAMES - 1);
        if (in_ch > 0 && ((w - r) & (IN_RING_FRAMES - 1)) >= (uint32_t)n) {
            for (int i = 0; i < n; i++) {
                const int16_t* src = drv->in_ring + (size_t)((r + i) & (IN_RING_FRAMES - 1)) * in_ch;
                for (int c = 0; c < in_ch; c++) drv->in_frames[i * in_ch + c] = src[c];
            }
            drv->in_ring_read.store((r + n) & (IN_RING_FRAMES - 1), std::memory_order_release);
        }
        kestrel_sound_mix_slots(sound, 0);
        if (drv->glue) audiobus_feed(sound->out_buffer, n, sound->channels, sound->mode);
        pos += n;
    }
}

void device_sound_input_callback(void* ref, void* data, int bytes) {
    kestrel_sound* sound = (kestrel_sound*)ref;
    sound_driver* drv = (sound_driver*)sound->driver_data;
    int in_ch = sound->in_channels > IN_MAX_CHANNELS ? IN_MAX_CHANNELS : sound->in_channels;
    if (!drv || !drv->in_ring || in_ch <= 0 || drv->render_state.load() >= 1) return;
    int frames = bytes / (in_ch * 2);
    // Capture blocks are as large as the device buffer, which the profile may
    // set above 8192 frames: the ring takes them rather than losing the input.
    if (frames > (int)IN_RING_FRAMES - 1) frames = IN_RING_FRAMES - 1;
    const int16_t* src = (const int16_t*)data;
    uint32_t w = drv->in_ring_write.load(std::memory_order_relaxed);
    // Only slots the reader is done with are written (acquire: its copy
    // out of them came first). A block that does not fit whole is dropped:
    // the reader, which may be copying the oldest slots right now, skips
    // ahead by itself when it is far behind.
    uint32_t r = drv->in_ring_read.load(std::memory_order_acquire);
    uint32_t free_frames = (r - w - 1) & (IN_RING_FRAMES - 1);
    if ((uint32_t)frames > free_frames) return;
    for (int i = 0; i < frames; i++) {
        int16_t* dst = drv->in_ring + (size_t)((w + i) & (IN_RING_FRAMES - 1)) * in_ch;
        for (int c = 0; c < in_ch; c++) dst[c] = src[i * in_ch + c];
    }
    drv->in_ring_write.store((w + frames) & (IN_RING_FRAMES - 1), std::memory_order_release);
}

int audio_unit_list_add(char*** ids, char*** infos, int n, const char* id, const char* info) {
    char** a = (char**)smem_resize(*ids, sizeof(char*) * (size_t)(n + 1));
    if (!a) return n;
    *ids = a;
    char** b = (char**)smem_resize(*infos, sizeof(char*) * (size_t)(n + 1));
    if (!b) return n;
    *infos = b;
    a[n] = smem_strdup(id);
    b[n] = smem_strdup(info);
    return n + 1;
}
