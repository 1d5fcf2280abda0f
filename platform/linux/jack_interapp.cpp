// The inter-app host connection over JACK: a client of the application's
// name with the audio sender "Output" (and "Output 2" for the second
// channel) and the MIDI receiver "MIDI Input".
#include <jack/jack.h>
#include "platform/linux/jack_gate.h"
#include "platform/linux/jack_midi_frame.h"
#include <jack/midiport.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "platform/sound/sound_unit.h"

// The indices wrap with & (RING_FRAMES - 1), which works only for a power of two. One frame stays
// unused so that a full ring differs from an empty one: at most 16383 frames wait, about 341 ms at
// 48000 Hz.
#define RING_FRAMES 16384u  // power of two

static jack_client_t* g_client;
static jack_port_t* g_out[2];
static jack_port_t* g_midi_in;
static interapp_midi_proc g_midi_proc;
static std::atomic<int> g_connected{0};
static int g_rate;

// Render thread -> JACK thread: interleaved stereo float frames.
static float g_ring[RING_FRAMES * 2];
// Both indices count frames, not floats, and stay in 0..16383; equal means empty. While a client
// runs, interapp_host_write alone advances this one and process() alone advances g_ring_read, so
// no lock is needed.
static std::atomic<uint32_t> g_ring_write{0};
static std::atomic<uint32_t> g_ring_read{0};

static int process(jack_nframes_t nframes, void*) {
    if (g_midi_in && g_midi_proc) {
        void* buf = jack_port_get_buffer(g_midi_in, nframes);
        uint32_t count = jack_midi_get_event_count(buf);
        if (count) {
            jack_nframes_t cur_frames;
            jack_time_t cur_usecs, next_usecs;
            float period;
            // A nonzero result means no cycle times were given; the present time then stands in
            // for the cycle's start.
            if (jack_get_cycle_times(g_client, &cur_frames, &cur_usecs, &next_usecs, &period))
                cur_usecs = jack_get_time();
            uint64_t cycle_ns = jack_cycle_start_ns(cur_usecs);
            for (uint32_t i = 0; i < count; i++) {
                jack_midi_event_t ev;
                if (jack_midi_event_get(&ev, buf, i)) continue;
                // ev.time is a frame offset within the cycle: at 48000 Hz, 480 gives 10000000 ns,
                // so the event is stamped 10 ms after the cycle's start.
                uint64_t t =
                    cycle_ns + (uint64_t)ev.time * 1000000000ull / (uint64_t)(g_rate > 0 ? g_rate : 48000);
                // ev.buffer points into JACK's port buffer, valid for this cycle only, so the
                // receiver must copy what it keeps. It runs on JACK's process thread and must not
                // block.
                g_midi_proc(ev.buffer, (uint32_t)ev.size, t);
            }
        }
    }
    float* l = g_out[0] ? (float*)jack_port_get_buffer(g_out[0], nframes) : nullptr;
    float* r = g_out[1] ? (float*)jack_port_get_buffer(g_out[1], nframes) : nullptr;
    uint32_t rd = g_ring_read.load(std::memory_order_relaxed);
    // The mask makes the difference right across the wrap: write 100 and read 16380 give 104
    // frames. The acquire pairs with the release in interapp_host_write, so the samples counted
    // here are visible.
    uint32_t avail = (g_ring_write.load(std::memory_order_acquire) - rd) & (RING_FRAMES - 1);
    for (jack_nframes_t i = 0; i < nframes; i++) {
        float a = 0, b = 0;
        if (i < avail) {
            uint32_t k = (rd + i) & (RING_FRAMES - 1);
            a = g_ring[k * 2];
            b = g_ring[k * 2 + 1];
        }
        if (l) l[i] = a;
        if (r) r[i] = b;
    }
    // Only frames really played are consumed: with 100 waiting and a cycle of 256, the other 156
    // go out as silence and the read index moves by 100.
    uint32_t used = avail < nframes ? avail : nframes;
    g_ring_read.store((rd + used) & (RING_FRAMES - 1), std::memory_order_release);
    return 0;
}

static void port_connect(jack_port_id_t, jack_port_id_t, int, void*) {
    // The callback's arguments don't matter: the port is asked for its own connections. Only
    // "Output" counts; "Output 2" and the MIDI input leave the flag as it is.
    if (g_out[0]) g_connected.store(jack_port_connected(g_out[0]) > 0 ? 1 : 0);
}

static int rate_changed(jack_nframes_t rate, void*) {
    g_rate = (int)rate;
    return 0;
}

int interapp_host_open(const char* client_name, interapp_midi_proc midi) {
    // An open connection is kept with its first name and MIDI receiver; the new arguments are
    // ignored.
    if (g_client) return 0;
    jack_status_t status;
    jack_client_t* c = jack_gate_open(client_name, JackNullOption, &status);
    if (!c) return -1;
    g_client = c;
    g_midi_proc = midi;
    g_rate = (int)jack_get_sample_rate(c);
    g_out[0] = jack_port_register(c, "Output", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    g_out[1] = jack_port_register(c, "Output 2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!g_out[0]) slog_printf("Can't create AB sender port\n");
    g_midi_in = jack_port_register(c, "MIDI Input", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(c, process, nullptr);
    jack_set_port_connect_callback(c, port_connect, nullptr);
    jack_set_sample_rate_callback(c, rate_changed, nullptr);
    // Drops frames left from an earlier connection, before activation lets this client's process()
    // read the ring.
    g_ring_write.store(0);
    g_ring_read.store(0);
    if (jack_activate(c)) {
        jack_gate_close(c);
        g_client = nullptr;
        g_out[0] = g_out[1] = g_midi_in = nullptr;
        return -1;
    }
    return 0;
}

void interapp_host_close() {
    if (!g_client) return;
    // Given up, the client may still run process(): it uses only this
    // file's statics, which stay.
    jack_gate_close(g_client);
    g_client = nullptr;
    g_out[0] = g_out[1] = g_midi_in = nullptr;
    // port_connect does nothing once the ports are null, so the flag is cleared here.
    g_connected.store(0);
}

int interapp_host_connected() {
    return g_connected.load(std::memory_order_relaxed);
}

int interapp_host_rate() {
    return g_rate;
}

void interapp_host_write(const float* left, const float* right, int frames) {
    uint32_t w = g_ring_write.load(std::memory_order_relaxed);
    // With write at 100 and read at 16380, 104 frames wait and 16279 are free.
    uint32_t free_frames =
        (RING_FRAMES - 1) - ((w - g_ring_read.load(std::memory_order_acquire)) & (RING_FRAMES - 1));
    if ((uint32_t)frames > free_frames) frames = (int)free_frames;  // the host is behind: drop the rest
    for (int i = 0; i < frames; i++) {
        uint32_t k = (w + (uint32_t)i) & (RING_FRAMES - 1);
        g_ring[k * 2] = left[i];
        g_ring[k * 2 + 1] = right[i];
    }
    // Stored after the samples, with release, so that process() never counts a frame not yet
    // written.
    g_ring_write.store((w + (uint32_t)frames) & (RING_FRAMES - 1), std::memory_order_release);
}

// Lists for the preferences -------------------------------------------------

int interapp_host_port_list(int input, char*** ids, char*** infos) {
    if (ids) *ids = nullptr;
    if (infos) *infos = nullptr;
    if (!ids || !infos) return 0;
    jack_client_t* c = g_client;
    if (!c) {
        // A short-lived client only to ask; never starts a server.
        jack_status_t status;
        c = jack_gate_open("kestrel-ports", JackNullOption, &status);
        if (!c) return 0;
    }
    // Directions are seen from JACK: a physical capture port is an output to its clients, so
    // listing inputs asks for JackPortIsOutput.
    unsigned long flags = JackPortIsPhysical | (input ? JackPortIsOutput : JackPortIsInput);
    const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    int n = 0;
    for (int i = 0; ports && ports[i]; i++) {
        char info[320];
        snprintf(info, sizeof(info), "JACK: %s", ports[i]);
        n = audio_unit_list_add(ids, infos, n, ports[i], info);
    }
    if (ports) jack_free(ports);
    if (c != g_client) jack_gate_close(c);
    return n;
}

int interapp_host_connect_output(const char* port) {
    if (!g_client || !g_out[0] || !port || !port[0]) return -1;
    int r = jack_connect(g_client, jack_port_name(g_out[0]), port);
    // EEXIST means the two ports are connected already, which counts as success.
    if (r && r != EEXIST) {
        slog_printf("JACK: can't connect the output to %s\n", port);
        return -1;
    }
    // The second channel goes to the next playback port.
    const char** ports =
        jack_get_ports(g_client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    // If port is the first of two listed, "Output 2" goes to the second; if it is the last,
    // "Output 2" is left alone and the result is still 0.
    for (int i = 0; g_out[1] && ports && ports[i]; i++)
        if (strcmp(ports[i], port) == 0 && ports[i + 1]) {
            jack_connect(g_client, jack_port_name(g_out[1]), ports[i + 1]);
            break;
        }
    if (ports) jack_free(ports);
    return 0;
}
