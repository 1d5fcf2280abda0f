// What the MIDI core and its drivers share: the port record with its
// receive queue, the driver function table, and the queue's push.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/sthread.h"
#include "platform/midi/midi.h"
#include "platform/sound/sound.h"

#define MIDI_QUEUE_DATA 32768u   // power of two
#define MIDI_QUEUE_EVENTS 2048u  // power of two
#define MIDI_OUT_RING 16384u     // bytes per send ring, power of two

// Receive queue: single reader; producers serialise through `producer`
// (a virtual input has two: the driver and the inter-app receiver).
struct midi_queue {
    uint8_t data[MIDI_QUEUE_DATA];
    kestrel_midi_event events[MIDI_QUEUE_EVENTS];
    std::atomic<uint32_t> data_read;
    std::atomic<uint32_t> data_write;
    std::atomic<uint32_t> event_read;
    std::atomic<uint32_t> event_write;
    std::atomic_flag producer;
};

// Send ring: records of time, size and bytes. One sender at a time holds
// `producer`; the driver drains it. A port has two, so that a sender on the
// audio thread finds a free one even while another thread is sending.
struct midi_out_ring {
    uint8_t data[MIDI_OUT_RING];
    std::atomic<uint32_t> write;
    std::atomic<uint32_t> read;
    std::atomic_flag producer;
};

// One per connected port (the port's driver_data); holds its whole queue so
// that receiving never allocates, and its send rings so that sending never
// waits.
struct midi_port_rec {
    kestrel_midi_client* client;
    int index;
    uint32_t flags;       // the port's flags at open
    int is_public;        // the port's own virtual endpoint
    int glue_registered;  // its queue is registered with the inter-app receiver
    uint32_t endpoint;    // the driver's reference of the connected endpoint
    void* backend;        // the driver's own per-port state
    midi_queue queue;
    midi_out_ring out[2];
};

typedef void (*midi_device_add)(void* ctx, const char* name);

// Driver function table. port_close returns only when no driver callback
// can touch the record any more.
struct midi_driver_ops {
    const char* name;
    int (*client_open)(kestrel_midi_client* client, void** backend);
    void (*client_close)(kestrel_midi_client* client, void* backend);
    int (*port_open)(kestrel_midi_client* client, void* backend, midi_port_rec* rec, const char* name,
                     const char* device);
    void (*port_close)(kestrel_midi_client* client, void* backend, midi_port_rec* rec);
    // Events were put into the port's send rings (midi_out_next drains
    // them). Called by the sender, possibly on the audio thread: must not
    // wait. Null when the driver drains on its own schedule.
    void (*out_ready)(void* backend, midi_port_rec* rec);
    void (*get_devices)(void* backend, uint32_t flags, midi_device_add add, void* ctx);
    // 1 when the endpoint of a connected port went away with `removed`.
    int (*endpoint_gone)(void* backend, midi_port_rec* rec, uint32_t removed);
};

// The drivers (platform/linux/). Null when the driver is not available.
const midi_driver_ops* midi_driver_jack();
const midi_driver_ops* midi_driver_alsa();
// 1 when a JACK server answers.
int midi_jack_server_running();

// Pushes received packets into a port's queue (never waits, never allocates).
// The driver's form drops everything while the inter-app host asks for it.
void midi_queue_push(midi_port_rec* rec, const kestrel_midi_packet* packets, int count);
void midi_driver_push(midi_port_rec* rec, const kestrel_midi_packet* packets, int count);
// The inter-app receiver's callback (user data: the port record).
void midi_glue_push(void* rec, const kestrel_midi_packet* packets, int count);
void midi_queue_reset(midi_queue* q);

// Send rings. Push: 0, or -1 when the event does not fit (the driver is
// not draining) or, on a realtime thread, both rings are busy with other
// senders; elsewhere a sender waits for a free ring. Next: the ring holding
// the earliest pending event (time 0 counts as now), -1 when none; take
// copies that event's bytes out and drops it. One thread drains a port.
int midi_out_push(midi_port_rec* rec, const uint8_t* data, uint32_t size, uint32_t time);
int midi_out_next(midi_port_rec* rec, uint32_t* time, uint32_t* size);
void midi_out_take(midi_port_rec* rec, int ring, uint8_t* dst);

// Display name of an endpoint from its device, entity and endpoint names;
// "Unnamed" when all are empty. Writes at most size bytes with the terminator.
void midi_display_name(char* out, size_t size, const char* device, const char* entity, const char* endpoint);
