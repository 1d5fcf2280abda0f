// MIDI core: clients, the port table, receive queues, sending, and the
// device timer that follows device changes. Reading uses only a try-lock of
// the client mutex, so the audio thread never waits for it.
#include <sched.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "platform/midi/midi_driver.h"

// The size must divide 2^32, since the counts run freely and wrap: after count 4294967295 (slot
// 15) comes count 0, slot 0, so the slots stay in sequence.
#define NOTIFY_RING 16u

// The core's client record (the client's driver_data).
struct midi_client_rec {
    // Not null in an open client: an open that finds no driver fails and frees the record.
    const midi_driver_ops* ops;
    void* backend;
    uint32_t notify_read;  // notifications handled so far (a count, not an index)
    int rechecks;          // timer ticks left that look for ports gone again
    sthread timer;
    // Looked at between short naps, so a close doesn't have to wait out a whole tick.
    std::atomic<int> timer_stop;
    // Stays 0 without an engine or when the thread could not be created; the close then has no
    // thread to join.
    int has_timer;
};

// Device notifications: entries are written under a spin lock, and the
// written count is published after the entry.
// An entry is kind << 32 | endpoint.
static std::atomic<uint64_t> g_notify[NOTIFY_RING];
static std::atomic<uint32_t> g_notify_write{0};
// Keeps two writers from taking the same count, which would lose one of their entries. Readers
// don't take it.
static std::atomic_flag g_notify_lock = ATOMIC_FLAG_INIT;

void kestrel_midi_notify(int kind, uint32_t endpoint) {
    while (g_notify_lock.test_and_set(std::memory_order_acquire)) {
    }
    uint32_t w = g_notify_write.load(std::memory_order_relaxed);
    // The kind goes through uint32_t first, so a negative one can't spread its sign bits. Kind 1
    // with endpoint 0x20 is stored as 0x100000020, a single value that a reader can't see half
    // written.
    g_notify[w % NOTIFY_RING].store(((uint64_t)(uint32_t)kind << 32) | endpoint, std::memory_order_release);
    g_notify_write.store(w + 1, std::memory_order_release);
    g_notify_lock.clear(std::memory_order_release);
}

uint32_t kestrel_midi_notify_count() {
    return g_notify_write.load(std::memory_order_acquire);
}

// Looks at notification n without consuming it. With a count of 20, entries 5 to 19 can be read; 4
// is refused because the writer of entry 20 may already be filling its slot. On -1 the outputs are
// left untouched, and either pointer may be null.
int kestrel_midi_notify_entry(uint32_t n, int* kind, uint32_t* endpoint) {
    uint32_t w = kestrel_midi_notify_count();
    // The signed difference keeps "not written yet" right across the wrap of the count; the second
    // test refuses entries whose slot may be in reuse.
    if ((int32_t)(w - n) <= 0 || w - n >= NOTIFY_RING) return -1;
    // The writer of the entry that replaces it starts only once the count
    // reaches n + NOTIFY_RING: still below, the entry read was n's. (Read
    // by acquire: a replacing writer's entry brings its count along, and
    // the count is read again after it. ThreadSanitizer follows no fence.)
    uint64_t entry = g_notify[n % NOTIFY_RING].load(std::memory_order_acquire);
    if (kestrel_midi_notify_count() - n >= NOTIFY_RING) return -1;
    if (kind) *kind = (int)(entry >> 32);
    if (endpoint) *endpoint = (uint32_t)entry;
    return 0;
}

// The four code characters form the base and the bytes of the name are added to it, wrapping. An
// input named "A" gives 0x4B53496E + 0x41 = 0x4B5349AF. The order of the characters doesn't count,
// so "AB" and "BA" get the same id.
int32_t kestrel_midi_virtual_port_id(const char* name, int input) {
    const char* code = input ? "KSIn" : "KSOu";
    uint32_t id = ((uint32_t)(uint8_t)code[0] << 24) | ((uint32_t)(uint8_t)code[1] << 16) |
                  ((uint32_t)(uint8_t)code[2] << 8) | (uint32_t)(uint8_t)code[3];
    // The int8_t cast makes bytes from 0x80 up count as negative (0xC3 adds -61) even where plain
    // char is unsigned, so the id is the same on every platform.
    if (name)
        for (const char* p = name; *p; p++) id += (uint32_t)(int32_t)(int8_t)*p;
    return (int32_t)id;
}

// Joins the parts that aren't empty with spaces and leaves out an entity that repeats the device:
// "Keys", "Keys", "Port 1" gives "Keys Port 1". A result too long for the buffer is cut but still
// terminated.
void midi_display_name(char* out, size_t size, const char* device, const char* entity, const char* endpoint) {
    if (!out || size == 0) return;
    out[0] = 0;
    auto append = [&](const char* s) {
        if (!s || !s[0]) return;
        size_t n = strlen(out);
        // The space goes in only if it and the terminator fit. So n stays at most size - 1, and
        // the snprintf below has at least one byte to write to.
        if (n && n + 1 < size) {
            out[n++] = ' ';
            out[n] = 0;
        }
        snprintf(out + n, size - n, "%s", s);
    };
    append(device);
    if (entity && entity[0] && !(out[0] && strcmp(out, entity) == 0)) append(entity);
    append(endpoint);
    if (!out[0]) snprintf(out, size, "%s", "Unnamed");
}

// Receive queue.

void midi_queue_reset(midi_queue* q) {
    // Must not run while anything pushes or reads. port_connect calls it before the driver gets
    // the record, so packets that arrive during the driver's port_open find a working queue.
    q->data_read.store(0);
    q->data_write.store(0);
    q->event_read.store(0);
    q->event_write.store(0);
    q->producer.clear();
}

// Producers take turns through the spin flag; the reading side takes no part in it and moves just
// the two read indices. A packet that doesn't fit is dropped without waiting, and the next one is
// still tried, as it may be smaller.
void midi_queue_push(midi_port_rec* rec, const kestrel_midi_packet* packets, int count) {
    if (!rec || !packets || count <= 0) return;
    midi_queue* q = &rec->queue;
    uint32_t now = stime_ticks();
    if (rec->client) __atomic_store_n(&rec->client->last_in_time, now, __ATOMIC_RELAXED);
    while (q->producer.test_and_set(std::memory_order_acquire)) {
    }
    for (int i = 0; i < count; i++) {
        const kestrel_midi_packet* p = &packets[i];
        // One byte of the ring stays unused so that equal indices mean empty; a packet as large as
        // the ring could therefore never fit.
        if (!p->data || p->size == 0 || p->size >= MIDI_QUEUE_DATA) continue;
        uint32_t time = p->host_time ? stime_from_host_time(p->host_time, 1) : now;
        uint32_t wp = q->data_write.load(std::memory_order_relaxed);
        // Pairs with the release store in kestrel_midi_next_event: bytes are written over only
        // after the reader has let go of them.
        uint32_t rp = q->data_read.load(std::memory_order_acquire);
        // The mask needs a ring size that is a power of two. In a ring of 1024, write 10 and read
        // 1000 give 34 bytes in use.
        uint32_t used = (wp - rp) & (MIDI_QUEUE_DATA - 1);
        uint32_t free_bytes = (MIDI_QUEUE_DATA - 1) - used;
        uint32_t skip = 0, pos = wp;
        // In a ring of 1024, 40 bytes at position 1000 would run past the end: skip is 24, the
        // event goes to 0 and 64 free bytes are needed. An event that ends exactly at 1024 stays
        // where it is, and the index wraps to 0.
        if (wp + p->size > MIDI_QUEUE_DATA) {
            // An event's bytes stay contiguous: the tail of the ring is skipped.
            skip = MIDI_QUEUE_DATA - wp;
            pos = 0;
        }
        uint32_t ew = q->event_write.load(std::memory_order_relaxed);
        uint32_t er = q->event_read.load(std::memory_order_acquire);
        if (free_bytes < skip + p->size) continue;
        // One event slot also stays free, to tell a full queue from an empty one.
        if (((ew - er) & (MIDI_QUEUE_EVENTS - 1)) == MIDI_QUEUE_EVENTS - 1) continue;
        memcpy(q->data + pos, p->data, p->size);
        kestrel_midi_event* e = &q->events[ew];
        e->time = time;
        e->size = p->size;
        e->data = q->data + pos;
        // Relaxed is enough here, because the index is read by producers alone, under the flag.
        // The reader learns of the bytes through the release store of event_write, which therefore
        // has to come last.
        q->data_write.store((pos + p->size) & (MIDI_QUEUE_DATA - 1), std::memory_order_relaxed);
        q->event_write.store((ew + 1) & (MIDI_QUEUE_EVENTS - 1), std::memory_order_release);
    }
    q->producer.clear(std::memory_order_release);
}

// The way in for a driver's packets, which the switch turns off. midi_glue_push doesn't look at
// the switch, so packets from the audiobus callback still arrive.
void midi_driver_push(midi_port_rec* rec, const kestrel_midi_packet* packets, int count) {
    if (coremidi_in_off.load(std::memory_order_relaxed)) return;
    midi_queue_push(rec, packets, count);
}

void midi_glue_push(void* rec, const kestrel_midi_packet* packets, int count) {
    midi_queue_push((midi_port_rec*)rec, packets, count);
}

// Send rings.

static void ring_write(uint8_t* ring, uint32_t pos, const void* src, uint32_t n) {
    // Copies byte by byte with a wrapping index, so a header or message may lie across the end of
    // the ring. The receive queue can't do this, since it hands out pointers to its bytes.
    for (uint32_t i = 0; i < n; i++) ring[(pos + i) & (MIDI_OUT_RING - 1)] = ((const uint8_t*)src)[i];
}

static void ring_read(const uint8_t* ring, uint32_t pos, void* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) ((uint8_t*)dst)[i] = ring[(pos + i) & (MIDI_OUT_RING - 1)];
}

// Stores a message whole or not at all: 8 bytes of time and size, then the data. A 3-byte message
// takes 11 bytes, so an empty ring of 1024 holds 93 of them (1023 bytes). The caller must hold the
// ring's producer flag.
static int out_ring_push(midi_out_ring* o, const uint8_t* data, uint32_t size, uint32_t time) {
    uint32_t w = o->write.load(std::memory_order_relaxed);
    uint32_t r = o->read.load(std::memory_order_acquire);
    uint32_t used = (w - r) & (MIDI_OUT_RING - 1);
    if (used + 8 + size > MIDI_OUT_RING - 1) return -1;
    uint32_t hdr[2] = {time, size};
    ring_write(o->data, w, hdr, 8);
    ring_write(o->data, w + 8, data, size);
    // The release store makes the header and the data visible together; the taking side never
    // meets a partial message.
    o->write.store((w + 8 + size) & (MIDI_OUT_RING - 1), std::memory_order_release);
    return 0;
}

// Takes the first ring that no other sender is filling. A ring without room fails the call at
// once, and the other ring isn't tried. Order between the rings comes from the times, which
// midi_out_next compares.
int midi_out_push(midi_port_rec* rec, const uint8_t* data, uint32_t size, uint32_t time) {
    if (!rec || !data || size == 0 || size > MIDI_OUT_RING / 2) return -1;
    bool realtime = sthread_is_realtime();
    for (;;) {
        for (midi_out_ring& o : rec->out) {
            if (o.producer.test_and_set(std::memory_order_acquire)) continue;
            int rv = out_ring_push(&o, data, size, time);
            o.producer.clear(std::memory_order_release);
            return rv;
        }
        // Both rings are being filled by other senders. The audio thread
        // never waits for them; anyone else does.
        if (realtime) return -1;
        sched_yield();
    }
}

// Picks the ring whose first message is due earliest and leaves the message there; midi_out_take
// with the returned index removes it. Both belong to one consuming thread, since the read index
// has no lock. Returns -1 when both rings are empty, with the outputs untouched.
int midi_out_next(midi_port_rec* rec, uint32_t* time, uint32_t* size) {
    if (!rec) return -1;
    uint32_t now = stime_ticks();
    int best = -1;
    int32_t best_key = 0;
    for (int i = 0; i < 2; i++) {
        midi_out_ring* o = &rec->out[i];
        uint32_t r = o->read.load(std::memory_order_relaxed);
        if (r == o->write.load(std::memory_order_acquire)) continue;
        uint32_t hdr[2];
        ring_read(o->data, r, hdr, 8);
        // Ticks wrap: order by the distance from now; time 0 is now.
        int32_t key = hdr[0] ? (int32_t)(hdr[0] - now) : INT32_MIN;
        // With now at 100, times 90 and 130 give keys -10 and 30, so 90 goes first. Across the
        // wrap, now 0xFFFFFFF0 and time 0x10 give 32, still in the future. On equal keys ring 0
        // wins.
        if (best < 0 || key < best_key) {
            best = i;
            best_key = key;
            if (time) *time = hdr[0];
            if (size) *size = hdr[1];
        }
    }
    return best;
}

// dst needs room for the size midi_out_next reported; that message is still the first one, since
// senders only add behind it. A null dst discards the message.
void midi_out_take(midi_port_rec* rec, int ring, uint8_t* dst) {
    if (!rec || ring < 0 || ring > 1) return;
    midi_out_ring* o = &rec->out[ring];
    uint32_t r = o->read.load(std::memory_order_relaxed);
    if (r == o->write.load(std::memory_order_acquire)) return;
    uint32_t hdr[2];
    ring_read(o->data, r, hdr, 8);
    if (dst) ring_read(o->data, r + 8, dst, hdr[1]);
    o->read.store((r + 8 + hdr[1]) & (MIDI_OUT_RING - 1), std::memory_order_release);
}

// Client.

static int client_open(kestrel_midi_client* c) {
    // The acquire pairs with the setting of the open bit at the end of kestrel_midi_client_open,
    // so whoever sees the bit also sees the finished record.
    return (c && (__atomic_load_n(&c->flags, __ATOMIC_ACQUIRE) & KESTREL_MIDI_CLIENT_OPEN)) ? 1 : 0;
}

static void client_lock(kestrel_midi_client* c) {
    if (c->flags & KESTREL_MIDI_CLIENT_MUTEX) smutex_lock(&c->mutex);
}
static void client_unlock(kestrel_midi_client* c) {
    if (c->flags & KESTREL_MIDI_CLIENT_MUTEX) smutex_unlock(&c->mutex);
}
static int client_trylock(kestrel_midi_client* c) {
    // 0 means the lock is held. A client without the mutex bit reports 0 too, and client_unlock
    // then does nothing, so callers need no case of their own.
    if (c->flags & KESTREL_MIDI_CLIENT_MUTEX) return smutex_trylock(&c->mutex);
    return 0;
}

static void* timer_proc(void* arg) {
    kestrel_midi_client* c = (kestrel_midi_client*)arg;
    midi_client_rec* cr = (midi_client_rec*)c->driver_data;
    while (!cr->timer_stop.load()) {
        // Twenty naps of 50 ms make a tick of about one second, while a stop request is noticed
        // after at most about one nap.
        for (int i = 0; i < 20 && !cr->timer_stop.load(); i++) stime_sleep_ms(50);
        if (cr->timer_stop.load()) break;
        kestrel_midi_device_timer(c);
    }
    return nullptr;
}

// A driver named in the settings is binding: if it isn't available the open fails instead of
// falling back to the other. c->driver is set before the table is asked for, so the error message
// can name it.
static const midi_driver_ops* pick_driver(kestrel_midi_client* c) {
    const char* want = sprofile_get_str_value("mididriver", "", nullptr);
    if (want && strcmp(want, "alsa") == 0) {
        c->driver = KESTREL_MIDI_DRIVER_ALSA;
        return midi_driver_alsa();
    }
    if (want && strcmp(want, "jack") == 0) {
        c->driver = KESTREL_MIDI_DRIVER_JACK;
        return midi_driver_jack();
    }
    // Automatic: JACK where a server runs, else the ALSA sequencer.
    if (midi_jack_server_running()) {
        c->driver = KESTREL_MIDI_DRIVER_JACK;
        return midi_driver_jack();
    }
    c->driver = KESTREL_MIDI_DRIVER_ALSA;
    return midi_driver_alsa();
}

// The record must be zeroed or properly closed beforehand, because its flags are read before it is
// cleared. Opening an open client returns 0 and ignores the new arguments. If the driver fails,
// everything made so far is undone and its error is returned.
int kestrel_midi_client_open(kestrel_midi_client* client, kestrel_engine* engine, kestrel_sound* sound,
                             const char* name, uint32_t flags) {
    if (!client) return -1;
    if (client_open(client)) return 0;
    memset((void*)client, 0, sizeof(*client));
    client->engine = engine;
    client->sound = sound;
    // The open bit is taken out of the caller's flags: set this early, it would let other threads
    // into a half-made client.
    client->flags = (flags | KESTREL_MIDI_CLIENT_MUTEX) & ~KESTREL_MIDI_CLIENT_OPEN;
    client->name = smem_strdup(name ? name : "");
    smutex_init(&client->mutex, 0);
    const midi_driver_ops* ops = pick_driver(client);
    midi_client_rec* cr = (midi_client_rec*)smem_alloc(sizeof(midi_client_rec));
    int err = -1;
    if (cr) {
        memset((void*)cr, 0, sizeof(*cr));
        cr->ops = ops;
        // Older notifications aren't replayed. The count is taken before the driver opens, so a
        // change announced during the open is still handled.
        cr->notify_read = kestrel_midi_notify_count();
        client->driver_data = cr;
        if (!ops) {
            slog_printf("Error trying to create MIDI Client structure: %s driver not available\n",
                        client->driver == KESTREL_MIDI_DRIVER_JACK ? "JACK" : "ALSA");
        } else {
            err = ops->client_open(client, &cr->backend);
            if (err) slog_printf("Error trying to create MIDI Client structure: %d\n", err);
        }
    }
    if (err) {
        slog_printf("kestrel_midi_client_open() error %d\n", err);
        smem_free(cr);
        client->driver_data = nullptr;
        client->name = (char*)smem_free(client->name);
        smutex_destroy(&client->mutex);
        return err;
    }
    // Set last, once the driver and its record are in place, because the other calls take this bit
    // as leave to use them.
    __atomic_fetch_or(&client->flags, KESTREL_MIDI_CLIENT_OPEN, __ATOMIC_SEQ_CST);
    if (engine) {
        cr->timer_stop.store(0);
        // A timer thread that can't be started isn't an error: the client works, and device
        // changes are followed when kestrel_midi_device_timer is called directly.
        if (sthread_create(&cr->timer, client, timer_proc, client) == 0) cr->has_timer = 1;
    }
    return 0;
}

// Drops the driver side of a port; the caller holds the client mutex.
// Senders take no lock: the record is unpublished first, then freed only
// when no sender can still hold it.
static void wait_senders(kestrel_midi_client* c) {
    while (c->senders.load() != 0) sched_yield();
}

// Does nothing for a port without a record. Name, device and the open mark stay, so the port can
// be connected again later.
static void port_release(kestrel_midi_client* c, kestrel_midi_port* p) {
    midi_client_rec* cr = (midi_client_rec*)c->driver_data;
    midi_port_rec* rec = (midi_port_rec*)p->driver_data;
    if (!rec) return;
    // Store here, then read the sender count; a sender raises the count, then loads the pointer.
    // With both sides sequentially consistent, at least one sees the other; a weaker order could
    // free a record in use.
    __atomic_store_n(&p->driver_data, (void*)nullptr, __ATOMIC_SEQ_CST);
    wait_senders(c);
    // The callback writes into this record's queue, so it has to be gone before the record is
    // freed.
    if (rec->glue_registered) audiobus_remove_midi_in_callback(midi_glue_push, rec);
    if (cr && cr->ops) cr->ops->port_close(c, cr->backend, rec);
    smem_free(rec);
}

// Makes the driver side of a port; 0 connected, -1 not.
static int port_connect(kestrel_midi_client* c, int index) {
    midi_client_rec* cr = (midi_client_rec*)c->driver_data;
    kestrel_midi_port* p = c->ports[index];
    if (!cr || !cr->ops) return -1;
    midi_port_rec* rec = (midi_port_rec*)smem_alloc(sizeof(midi_port_rec));
    if (!rec) return -1;
    memset((void*)rec, 0, sizeof(*rec));
    midi_queue_reset(&rec->queue);
    rec->client = c;
    rec->index = index;
    rec->flags = p->flags & ~KESTREL_MIDI_PORT_NOT_CONNECTED;
    rec->is_public = strcmp(p->device, KESTREL_MIDI_PUBLIC_PORT) == 0;
    int glue = 0;
    if (rec->is_public && (p->flags & KESTREL_MIDI_PORT_IN)) {
        int r = audiobus_add_midi_in_callback(midi_glue_push, rec);
        glue = (r == 0) ? 1 : 0;
        rec->glue_registered = (r == 0 && !audiobus_off()) ? 1 : 0;
    }
    // The driver gets the record before it is published to senders. On failure it can therefore be
    // freed below without waiting for any of them.
    int rv = cr->ops->port_open(c, cr->backend, rec, p->name, p->device);
    if (rv && rec->is_public && (p->flags & KESTREL_MIDI_PORT_IN)) {
        slog_printf("Error trying to create MIDI Virtual Input: %d\n", rv);
        // The inter-app receiver alone still feeds the port. With the glue off
        // nothing would: the port stays not connected, so the timer retries it.
        if (glue && rec->glue_registered) rv = 0;
    } else if (rv && rec->is_public) {
        slog_printf("Error trying to create MIDI Virtual Output: %d\n", rv);
    }
    if (rv) {
        if (rec->glue_registered) audiobus_remove_midi_in_callback(midi_glue_push, rec);
        smem_free(rec);
        return -1;
    }
    __atomic_store_n(&p->driver_data, (void*)rec, __ATOMIC_RELEASE);
    return 0;
}

// port_count is the highest open index plus one, not the number of open ports: with 0 and 3 open
// it is 4. Loops up to it must skip closed slots.
static void recount_ports(kestrel_midi_client* c) {
    int n = 0;
    for (int i = 0; i < KESTREL_MIDI_MAX_PORTS; i++)
        if (c->ports[i] && c->ports[i]->open) n = i + 1;
    c->port_count = n;
}

// Uses the lowest free slot. A device that can't be opened is no error: the index is returned all
// the same, the port is marked not connected, and a later device notification tries it again.
int kestrel_midi_open_port(kestrel_midi_client* client, const char* name, const char* device,
                           uint32_t flags) {
    if (!client_open(client) || !name || !device) return -1;
    client_lock(client);
    int index = -1;
    for (int i = 0; i < KESTREL_MIDI_MAX_PORTS; i++) {
        // A slot's record is made on first use and kept when the port closes, until the client
        // itself closes: senders load this pointer without the mutex.
        if (!client->ports[i]) {
            kestrel_midi_port* p = (kestrel_midi_port*)smem_alloc(sizeof(kestrel_midi_port));
            if (!p) continue;
            memset((void*)p, 0, sizeof(*p));
            __atomic_store_n(&client->ports[i], p, __ATOMIC_RELEASE);
        }
        if (!client->ports[i]->open) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        slog_printf("Not enough free slots for the new MIDI port.\n");
        client_unlock(client);
        return -1;
    }
    kestrel_midi_port* p = client->ports[index];
    p->flags = flags & ~KESTREL_MIDI_PORT_NOT_CONNECTED;
    p->name = smem_strdup(name);
    p->device = smem_strdup(device);
    if (!p->name || !p->device || port_connect(client, index)) {
        p->flags |= KESTREL_MIDI_PORT_NOT_CONNECTED;
        __atomic_store_n(&p->driver_data, (void*)nullptr, __ATOMIC_RELEASE);
    }
    // Stored after the driver record and the flags, since a sender that sees the port open goes on
    // to read them without a lock.
    __atomic_store_n(&p->open, (uint8_t)1, __ATOMIC_RELEASE);
    recount_ports(client);
    client_unlock(client);
    return index;
}

int kestrel_midi_close_port(kestrel_midi_client* client, int index) {
    if (!client_open(client) || index < 0 || index >= KESTREL_MIDI_MAX_PORTS) return -1;
    client_lock(client);
    kestrel_midi_port* p = client->ports[index];
    if (!p || !p->open) {
        client_unlock(client);
        return -1;
    }
    // The record goes first, while the port still counts as open: a sender arriving in between
    // finds no record and returns 0 without sending.
    port_release(client, p);
    __atomic_store_n(&p->open, (uint8_t)0, __ATOMIC_RELEASE);
    p->name = (char*)smem_free(p->name);
    p->device = (char*)smem_free(p->device);
    recount_ports(client);
    client_unlock(client);
    return 0;
}

// Replaces the record even if the port was connected, so events still queued are lost and pointers
// from kestrel_midi_get_event end. The index, name and device stay; on failure the port remains
// open but not connected.
int device_midi_reopen_port(kestrel_midi_client* client, int index) {
    if (!client_open(client) || index < 0 || index >= KESTREL_MIDI_MAX_PORTS) return -1;
    client_lock(client);
    kestrel_midi_port* p = client->ports[index];
    if (!p || !p->open) {
        client_unlock(client);
        return -1;
    }
    port_release(client, p);
    int rv = port_connect(client, index);
    if (rv)
        p->flags |= KESTREL_MIDI_PORT_NOT_CONNECTED;
    else
        p->flags &= ~KESTREL_MIDI_PORT_NOT_CONNECTED;
    client_unlock(client);
    return rv;
}

int kestrel_midi_client_close(kestrel_midi_client* client) {
    if (!client || !client_open(client)) return 0;
    midi_client_rec* cr = (midi_client_rec*)client->driver_data;
    // Stop the timer first: it takes the client mutex.
    if (cr && cr->has_timer) {
        cr->timer_stop.store(1);
        sthread_destroy(&cr->timer, INT_MAX);
        cr->has_timer = 0;
    }
    client_lock(client);
    // No new sender gets past the open flag; those inside are waited for.
    __atomic_fetch_and(&client->flags, ~KESTREL_MIDI_CLIENT_OPEN, __ATOMIC_SEQ_CST);
    wait_senders(client);
    for (int i = 0; i < KESTREL_MIDI_MAX_PORTS; i++) {
        kestrel_midi_port* p = client->ports[i];
        if (!p) continue;
        if (p->open) {
            port_release(client, p);
            smem_free(p->name);
            smem_free(p->device);
        }
        smem_free(p);
        client->ports[i] = nullptr;
    }
    client->port_count = 0;
    int rv = 0;
    if (cr) {
        // The ports were released above, because port_close still needs the backend that ends
        // here.
        if (cr->ops) cr->ops->client_close(client, cr->backend);
        smem_free(cr);
    } else {
        rv = -1;
    }
    client->driver_data = nullptr;
    client->name = (char*)smem_free(client->name);
    client_unlock(client);
    smutex_destroy(&client->mutex);
    return rv;
}

struct device_list_ctx {
    char*** list;
    int count;
};

static void device_list_add(void* ctx, const char* name) {
    device_list_ctx* d = (device_list_ctx*)ctx;
    // The count moves only when the name was stored, so a failed one leaves no gap in the list.
    if (smem_ptr_array_set((void***)d->list, name, 1, (size_t)d->count) == 0) d->count++;
}

int kestrel_midi_get_devices(kestrel_midi_client* client, char*** list, uint32_t flags) {
    if (!list) return 0;
    *list = nullptr;
    if (!client_open(client)) return 0;
    midi_client_rec* cr = (midi_client_rec*)client->driver_data;
    if (!cr || !cr->ops) return 0;
    device_list_ctx ctx = {list, 0};
    client_lock(client);
    if (flags & KESTREL_MIDI_DEVICES_IN)
        cr->ops->get_devices(cr->backend, KESTREL_MIDI_DEVICES_IN, device_list_add, &ctx);
    if (flags & KESTREL_MIDI_DEVICES_OUT)
        cr->ops->get_devices(cr->backend, KESTREL_MIDI_DEVICES_OUT, device_list_add, &ctx);
    client_unlock(client);
    return ctx.count;
}

// The caller holds the client mutex, which keeps port_release from freeing the returned record.
static midi_port_rec* readable_port(kestrel_midi_client* c, int index) {
    kestrel_midi_port* p = c->ports[index];
    if (!p || !p->open || (p->flags & KESTREL_MIDI_PORT_NOT_CONNECTED)) return nullptr;
    return (midi_port_rec*)p->driver_data;
}

// Returns the oldest event without removing it; its bytes lie in the queue and stay valid until
// kestrel_midi_next_event or the port's release. Null can also mean the mutex was busy, so it
// doesn't prove the queue empty.
kestrel_midi_event* kestrel_midi_get_event(kestrel_midi_client* client, int index) {
    if (!client_open(client) || index < 0 || index >= KESTREL_MIDI_MAX_PORTS) return nullptr;
    if (client_trylock(client) != 0) return nullptr;
    kestrel_midi_event* ev = nullptr;
    midi_port_rec* rec = readable_port(client, index);
    if (rec) {
        uint32_t er = rec->queue.event_read.load(std::memory_order_relaxed);
        if (er != rec->queue.event_write.load(std::memory_order_acquire)) ev = &rec->queue.events[er];
    }
    client_unlock(client);
    return ev;
}

int kestrel_midi_next_event(kestrel_midi_client* client, int index) {
    if (!client_open(client) || index < 0 || index >= KESTREL_MIDI_MAX_PORTS || !client->driver_data)
        return -1;
    // Busy also returns 0, with nothing removed: the next kestrel_midi_get_event then gives the
    // same event again.
    if (client_trylock(client) != 0) return 0;
    int rv = 0;
    midi_port_rec* rec = readable_port(client, index);
    if (!rec) {
        rv = -1;
    } else {
        midi_queue* q = &rec->queue;
        uint32_t er = q->event_read.load(std::memory_order_relaxed);
        if (er != q->event_write.load(std::memory_order_acquire)) {
            kestrel_midi_event* e = &q->events[er];
            // Counted from the event's own position, not from data_read, so a skipped tail is
            // freed too. In a ring of 1024 with data_read at 1000, an event of 40 bytes at 0 moves
            // it to 40 and frees 64 bytes.
            uint32_t end = (uint32_t)(e->data - q->data) + e->size;
            q->data_read.store(end & (MIDI_QUEUE_DATA - 1), std::memory_order_release);
            q->event_read.store((er + 1) & (MIDI_QUEUE_EVENTS - 1), std::memory_order_release);
        }
    }
    client_unlock(client);
    return rv;
}

int kestrel_midi_send_event(kestrel_midi_client* client, int index, const kestrel_midi_event* event) {
    if (!client || index < 0 || index >= KESTREL_MIDI_MAX_PORTS || !event || !event->data || event->size == 0)
        return -1;
    // Counted in before anything is read: a close or a port release either
    // sees this sender and waits, or has unpublished what it would use.
    client->senders.fetch_add(1);
    int rv = -1;
    midi_client_rec* cr = nullptr;
    if (__atomic_load_n(&client->flags, __ATOMIC_SEQ_CST) & KESTREL_MIDI_CLIENT_OPEN)
        cr = (midi_client_rec*)client->driver_data;
    if (cr) {
        kestrel_midi_port* p = __atomic_load_n(&client->ports[index], __ATOMIC_ACQUIRE);
        if (p && __atomic_load_n(&p->open, __ATOMIC_ACQUIRE)) {
            rv = 0;
            __atomic_store_n(&client->last_out_time, stime_ticks(), __ATOMIC_RELAXED);
            midi_port_rec* rec = (midi_port_rec*)__atomic_load_n(&p->driver_data, __ATOMIC_SEQ_CST);
            // A port whose device is gone sends nothing and is no error.
            if (rec && (rec->flags & KESTREL_MIDI_PORT_IN)) {
                rv = -1;
            } else if (rec && cr->ops) {
                for (uint32_t pos = 0; pos < event->size && rv == 0;) {
                    // Long messages go out in pieces with the same time: 600 bytes become 256, 256
                    // and 88.
                    uint32_t n = event->size - pos;
                    if (n > 256) n = 256;
                    rv = midi_out_push(rec, event->data + pos, n, event->time);
                    pos += n;
                }
                // Called after a failed push as well, so the driver can drain what is already
                // queued. A driver may leave this hook null.
                if (cr->ops->out_ready) cr->ops->out_ready(cr->backend, rec);
            }
        }
    }
    // Every path after the fetch_add must reach this line, which is why nothing returns in
    // between: a count left raised would keep wait_senders spinning forever.
    client->senders.fetch_sub(1);
    return rv;
}

static void handle_added(kestrel_midi_client* c) {
    printf("MIDI Object Added\n");
    for (int i = 0; i < c->port_count; i++) {
        kestrel_midi_port* p = c->ports[i];
        if (!p || !p->open || !(p->flags & KESTREL_MIDI_PORT_NOT_CONNECTED)) continue;
        printf(" * port %d: %s. Trying to reopen...\n", i, p->device);
        // The timer already holds the client mutex here and this call locks it again, so the mutex
        // has to allow its holder to do that.
        device_midi_reopen_port(c, i);
    }
}

// A JACK client's ports stay listed until the server switches graphs, which
// waits for every client to finish its cycle: a removal can be announced
// before its port is gone. Every removal has the timer look again for ports
// gone, once a tick, for this many ticks.
#define REMOVAL_RECHECKS 10

// Runs under the client mutex. The driver decides whether a port's device is gone; 0xFFFFFFFF is
// passed when no particular endpoint is meant. Public ports are passed over. A dropped port stays
// open and marked, so handle_added can bring it back.
static void drop_gone_ports(kestrel_midi_client* c, uint32_t endpoint) {
    midi_client_rec* cr = (midi_client_rec*)c->driver_data;
    for (int i = 0; i < c->port_count; i++) {
        kestrel_midi_port* p = c->ports[i];
        midi_port_rec* rec = p && p->open ? (midi_port_rec*)p->driver_data : nullptr;
        if (!rec || rec->is_public) continue;
        if (!cr->ops->endpoint_gone(cr->backend, rec, endpoint)) continue;
        printf(" * port %d: %s\n", i, p->device);
        port_release(c, p);
        p->flags |= KESTREL_MIDI_PORT_NOT_CONNECTED;
    }
}

static void handle_removed(kestrel_midi_client* c, uint32_t endpoint) {
    printf("MIDI Object Removed\n");
    drop_gone_ports(c, endpoint);
    ((midi_client_rec*)c->driver_data)->rechecks = REMOVAL_RECHECKS;
}

// Lets a caller compare with kestrel_midi_notify_count to see whether this client has caught up. A
// closed client also gives 0.
uint32_t kestrel_midi_notify_handled(kestrel_midi_client* client) {
    if (!client_open(client) || !client->driver_data) return 0;
    client_lock(client);
    uint32_t r = ((midi_client_rec*)client->driver_data)->notify_read;
    client_unlock(client);
    return r;
}

// Handles the waiting notifications one by one and lets go of the mutex between them, so other
// callers can get in. Does nothing without a sound and an engine.
void kestrel_midi_device_timer(kestrel_midi_client* client) {
    if (!client_open(client) || !client->sound || !client->engine) return;
    midi_client_rec* cr = (midi_client_rec*)client->driver_data;
    if (!cr || !cr->ops) return;
    // The read count is the client's: it is read and moved only under the
    // mutex, since the timer thread and a direct call may both get here.
    for (;;) {
        if (client_trylock(client) != 0) break;  // busy: the next tick tries again
        uint32_t w = kestrel_midi_notify_count();
        if (w == cr->notify_read) {
            // Reached when nothing is waiting, so the countdown after a removal moves by one in
            // each quiet call.
            if (cr->rechecks > 0) {
                cr->rechecks--;
                drop_gone_ports(client, 0xFFFFFFFFu);
            }
            client_unlock(client);
            break;
        }
        printf("MIDI notify timer W:%u R:%u\n", w % NOTIFY_RING, cr->notify_read % NOTIFY_RING);
        uint64_t entry = g_notify[cr->notify_read % NOTIFY_RING].load(std::memory_order_relaxed);
        // Re-read the count: an entry overwritten meanwhile counts as lost.
        w = kestrel_midi_notify_count();
        if (w - cr->notify_read > NOTIFY_RING) {
            // The ring went round: changes were lost, so check every port.
            slog_printf("MIDI device notifications lost: %u\n", w - cr->notify_read - NOTIFY_RING);
            // Removals come first: a port dropped here carries the not connected mark, so
            // handle_added tries it again at once. As every port has been looked at, the
            // notifications still waiting are skipped too.
            handle_removed(client, 0xFFFFFFFFu);
            handle_added(client);
            cr->notify_read = w;
            client_unlock(client);
            continue;
        }
        int kind = (int)(entry >> 32);
        if (kind == KESTREL_MIDI_NOTIFY_ADDED)
            handle_added(client);
        else if (kind == KESTREL_MIDI_NOTIFY_REMOVED)
            handle_removed(client, (uint32_t)entry);
        // An unknown kind is counted as handled as well; otherwise the loop would meet it again
        // forever.
        cr->notify_read++;
        client_unlock(client);
    }
}
