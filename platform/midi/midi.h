// MIDI core: clients with up to 64 ports each. Input ports fill lock-free
// queues that the engine reads without waiting; output ports send raw MIDI.
// A port on the device "public port" is the client's own virtual port under
// the port's name. The drivers (JACK, ALSA sequencer) live in platform/linux/.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/sthread.h"

struct kestrel_engine;
struct kestrel_sound;

#define KESTREL_MIDI_MAX_PORTS 64
#define KESTREL_MIDI_PUBLIC_PORT "public port"

// Port flags: bit 0 input (clear: output); bit 2, managed by the core: not connected.
#define KESTREL_MIDI_PORT_IN 1u
#define KESTREL_MIDI_PORT_NOT_CONNECTED 4u

// Client flags: bit 0 use the client mutex, bit 1 open.
#define KESTREL_MIDI_CLIENT_MUTEX 1u
#define KESTREL_MIDI_CLIENT_OPEN 2u

// Flags of kestrel_midi_get_devices.
#define KESTREL_MIDI_DEVICES_IN 1u
#define KESTREL_MIDI_DEVICES_OUT 2u

// Drivers.
#define KESTREL_MIDI_DRIVER_JACK 0
#define KESTREL_MIDI_DRIVER_ALSA 1

// A received event points into its port's queue and stays valid until
// kestrel_midi_next_event drops it.
struct kestrel_midi_event {
    uint32_t time;  // engine ticks
    uint32_t size;
    uint8_t* data;
};

struct kestrel_midi_port {
    uint8_t open;
    uint32_t flags;
    char* name;         // managed
    char* device;       // managed
    void* driver_data;  // the port's driver record, null while not connected
};

struct kestrel_midi_client {
    kestrel_engine* engine;
    kestrel_sound* sound;
    uint32_t flags;
    kestrel_midi_port* ports[KESTREL_MIDI_MAX_PORTS];
    int32_t port_count;
    char* name;
    int32_t driver;
    void* driver_data;
    smutex mutex;
    uint32_t last_in_time;
    uint32_t last_out_time;
    // Senders inside kestrel_midi_send_event. Sending takes no lock (the
    // mutex is held around driver calls that may wait on the MIDI server);
    // a port's record is freed only once no sender is left.
    std::atomic<int32_t> senders;
};

// The caller provides the record. 0, or the driver's error (client stays closed).
int kestrel_midi_client_open(kestrel_midi_client* client, kestrel_engine* engine, kestrel_sound* sound,
                             const char* name, uint32_t flags);
int kestrel_midi_client_close(kestrel_midi_client* client);
// Number of device names put into *list (a managed array of managed strings, null when none).
int kestrel_midi_get_devices(kestrel_midi_client* client, char*** list, uint32_t flags);
int kestrel_midi_open_port(kestrel_midi_client* client, const char* name, const char* device, uint32_t flags);
int kestrel_midi_close_port(kestrel_midi_client* client, int index);
int device_midi_reopen_port(kestrel_midi_client* client, int index);
kestrel_midi_event* kestrel_midi_get_event(kestrel_midi_client* client, int index);
int kestrel_midi_next_event(kestrel_midi_client* client, int index);
// Queues the event for the driver without waiting (safe on the audio
// thread). 0, or -1: bad arguments, port not open, an input port, or no
// room (see midi_out_push).
int kestrel_midi_send_event(kestrel_midi_client* client, int index, const kestrel_midi_event* event);

// The device-change handler that each client's one-second timer runs:
// drops ports whose device went away, reopens the others after an addition.
void kestrel_midi_device_timer(kestrel_midi_client* client);

// Virtual port unique ID: "KSIn" or "KSOu" read big-endian plus the sum of
// the name's bytes as signed 8-bit values.
int32_t kestrel_midi_virtual_port_id(const char* name, int input);

// Device-change notifications: a process-wide ring of 16 entries written by
// the drivers' notification callbacks and read by every client's timer.
#define KESTREL_MIDI_NOTIFY_ADDED 2
#define KESTREL_MIDI_NOTIFY_REMOVED 3
void kestrel_midi_notify(int kind, uint32_t endpoint);
uint32_t kestrel_midi_notify_count();  // notifications ever written
// Notification number n (a count, as above) while the ring still holds it:
// 0 with *kind and *endpoint set, or -1 (not written yet, or overwritten).
int kestrel_midi_notify_entry(uint32_t n, int* kind, uint32_t* endpoint);
// How far the client's timer has read the ring (a count, as above).
uint32_t kestrel_midi_notify_handled(kestrel_midi_client* client);
