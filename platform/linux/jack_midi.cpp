// MIDI driver over JACK: one JACK client per MIDI client, one JACK MIDI port
// per connected port. Input arrives in the process callback and goes into
// the port's queue; output waits in the port's send rings (filled by the
// senders without locks) and is written in the next process cycle at the
// frame of its time stamp.
//
// A JACK port, once registered, stays with its client until the client
// closes: libjack's notification thread walks the client's list of ports
// without a lock (on every latency change anywhere in the graph), and a port
// unregistered meanwhile is freed under it. A closed port is disconnected,
// renamed "unused N" and kept for the next port opened.
#include <jack/jack.h>
#include "platform/linux/jack_gate.h"
#include "platform/linux/jack_midi_frame.h"
#include <jack/midiport.h>
#include <time.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "platform/midi/midi_driver.h"

struct jack_midi_client {
    jack_client_t* jack;
    std::atomic<midi_port_rec*> ports[KESTREL_MIDI_MAX_PORTS];
    std::atomic<uint32_t> cycle;  // odd while the process callback runs
    int rate;
    // Closed ports kept for reuse (changed under the MIDI client's mutex).
    // The process callback clears the buffers of the outputs among them, so
    // that a port is never read with the events of its last cycle.
    std::atomic<jack_port_t*> unused[KESTREL_MIDI_MAX_PORTS];
    uint8_t unused_input[KESTREL_MIDI_MAX_PORTS];
};

struct jack_midi_port {
    jack_port_t* port;
    // A connection made at opening reaches the JACK graph at a later cycle
    // start; output waits for it (up to about a second) so that what is
    // sent right after opening (a bank and program) is not written to a
    // port nobody reads yet.
    int live;
    int waited;
};

static uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The JACK names of every MIDI client of this process. A reconnection
// attempt registers a port and drops it again; if our other clients took
// that for a device change, each attempt would announce the next one.
#define OWN_CLIENTS 16
static char g_own_names[OWN_CLIENTS][128];
static std::atomic_flag g_own_lock = ATOMIC_FLAG_INIT;

static void own_lock() {
    while (g_own_lock.test_and_set(std::memory_order_acquire)) {
    }
}
static void own_unlock() {
    g_own_lock.clear(std::memory_order_release);
}

static void own_add(const char* name) {
    own_lock();
    for (auto& n : g_own_names)
        if (!n[0]) {
            snprintf(n, sizeof(n), "%s", name);
            break;
        }
    own_unlock();
}

static void own_remove(const char* name) {
    own_lock();
    for (auto& n : g_own_names)
        if (n[0] && strcmp(n, name) == 0) {
            n[0] = 0;
            break;
        }
    own_unlock();
}

// 1 when a full port name "client:port" belongs to one of our clients.
static int own_port(const char* port_name) {
    const char* colon = port_name ? strchr(port_name, ':') : nullptr;
    if (!colon) return 0;
    size_t len = (size_t)(colon - port_name);
    int found = 0;
    own_lock();
    for (auto& n : g_own_names)
        if (n[0] && strlen(n) == len && memcmp(n, port_name, len) == 0) found = 1;
    own_unlock();
    return found;
}

int midi_jack_server_running() {
    return jack_gate_usable();
}

int jack_midi_out_frame(uint32_t time, uint32_t now, uint64_t now_ns, uint64_t cycle_ns, int rate,
                        uint32_t nframes) {
    int32_t ahead = (int32_t)(time - now);
    // Times before this cycle, or absurdly far off, go out at once. A cycle
    // that runs late still places what falls inside it at its own frame:
    // "past" is judged against the cycle, not against now.
    if (time == 0 || ahead <= -2 * STIME_TICKS_PER_SECOND || ahead >= 2 * STIME_TICKS_PER_SECOND) return 0;
    // Relative to now: the 32-bit tick count wraps, host time does not.
    int64_t ev_ns = (int64_t)now_ns + (int64_t)ahead * (1000000000ll / STIME_TICKS_PER_SECOND);
    if (ev_ns <= (int64_t)cycle_ns) return 0;
    uint64_t f = (uint64_t)(ev_ns - (int64_t)cycle_ns) * (uint64_t)rate / 1000000000ull;
    return f >= nframes ? -1 : (int)f;
}

static void process_out(midi_port_rec* rec, jack_midi_port* jp, jack_nframes_t nframes, uint64_t cycle_ns,
                        int rate) {
    void* buf = jack_port_get_buffer(jp->port, nframes);
    jack_midi_clear_buffer(buf);
    uint32_t now = stime_ticks();
    uint64_t now_ns = mono_ns();
    int last = 0;
    uint32_t time, size;
    for (int ring; (ring = midi_out_next(rec, &time, &size)) >= 0;) {
        int frame = jack_midi_out_frame(time, now, now_ns, cycle_ns, rate, nframes);
        if (frame < 0) break;  // a later cycle
        if (frame < last) frame = last;
        uint8_t* dst = jack_midi_event_reserve(buf, (jack_nframes_t)frame, size);
        if (!dst) break;  // the cycle's buffer is full: the rest waits
        midi_out_take(rec, ring, dst);
        last = frame;
    }
}

// Host time minus JACK's time. The host clock is read on both sides of
// JACK's and the closest pair of a few is kept: a thread preempted between
// two reads would shift every stamp of the cycle by as much (on a loaded
// machine, a tenth of a second).
static int64_t jack_clock_offset_ns() {
    int64_t offset = 0;
    uint64_t best = UINT64_MAX;
    for (int i = 0; i < 4 && best > 20000; i++) {
        uint64_t before = mono_ns();
        int64_t jack_ns = (int64_t)jack_get_time() * 1000;
        uint64_t after = mono_ns();
        if (after - before < best) {
            best = after - before;
            offset = (int64_t)(before + (after - before) / 2) - jack_ns;
        }
    }
    return offset;
}

// JACK's cycle start is its time filter's estimate; one in the future (met
// on a loaded machine, by a tenth of a second) is taken as now: a stamp made
// from it would lie ahead of the moment the event is read.
uint64_t jack_cycle_start_ns(uint64_t jack_usecs) {
    uint64_t start = (uint64_t)((int64_t)jack_usecs * 1000 + jack_clock_offset_ns());
    uint64_t now = mono_ns();
    return start > now ? now : start;
}

static int jm_process(jack_nframes_t nframes, void* arg) {
    jack_midi_client* jc = (jack_midi_client*)arg;
    jc->cycle.fetch_add(1, std::memory_order_seq_cst);
    jack_nframes_t cur_frames;
    jack_time_t cur_usecs, next_usecs;
    float period;
    if (jack_get_cycle_times(jc->jack, &cur_frames, &cur_usecs, &next_usecs, &period))
        cur_usecs = jack_get_time();
    uint64_t cycle_ns = jack_cycle_start_ns(cur_usecs);
    int rate = jc->rate > 0 ? jc->rate : 48000;
    // Before the open ports: a port being reused is in both lists a while.
    for (int i = 0; i < KESTREL_MIDI_MAX_PORTS; i++) {
        jack_port_t* idle = jc->unused[i].load(std::memory_order_seq_cst);
        if (idle && (jack_port_flags(idle) & JackPortIsOutput))
            jack_midi_clear_buffer(jack_port_get_buffer(idle, nframes));
    }
    for (auto& slot : jc->ports) {
        midi_port_rec* rec = slot.load(std::memory_order_seq_cst);
        if (!rec) continue;
        jack_midi_port* jp = (jack_midi_port*)rec->backend;
        if (!jp || !jp->port) continue;
        if (rec->flags & KESTREL_MIDI_PORT_IN) {
            void* buf = jack_port_get_buffer(jp->port, nframes);
            uint32_t count = jack_midi_get_event_count(buf);
            for (uint32_t i = 0; i < count; i++) {
                jack_midi_event_t ev;
                if (jack_midi_event_get(&ev, buf, i)) continue;
                kestrel_midi_packet p = {cycle_ns + (uint64_t)ev.time * 1000000000ull / (uint64_t)rate,
                                         (uint32_t)ev.size, ev.buffer};
                midi_driver_push(rec, &p, 1);
            }
        } else {
            if (!jp->live && !rec->is_public) {
                if (jack_port_connected(jp->port) > 0 || ++jp->waited > rate / (int)nframes) {
                    jp->live = 1;
                } else {
                    jack_midi_clear_buffer(jack_port_get_buffer(jp->port, nframes));
                    continue;
                }
            }
            process_out(rec, jp, nframes, cycle_ns, rate);
        }
    }
    jc->cycle.fetch_add(1, std::memory_order_seq_cst);
    return 0;
}

static void jm_registration(jack_port_id_t id, int reg, void* arg) {
    jack_midi_client* jc = (jack_midi_client*)arg;
    // Our own ports coming and going are no device change; reacting to them
    // would make every reconnection attempt announce the next one.
    jack_port_t* port = jack_port_by_id(jc->jack, id);
    if (port && (jack_port_is_mine(jc->jack, port) || own_port(jack_port_name(port)))) return;
    kestrel_midi_notify(reg ? KESTREL_MIDI_NOTIFY_ADDED : KESTREL_MIDI_NOTIFY_REMOVED, (uint32_t)id);
}

static int jm_rate(jack_nframes_t rate, void* arg) {
    ((jack_midi_client*)arg)->rate = (int)rate;
    return 0;
}

// The client record comes from the system allocator: a close given up
// leaves it to a process callback that may still run.
static int jm_client_open(kestrel_midi_client* client, void** backend) {
    jack_midi_client* jc = (jack_midi_client*)calloc(1, sizeof(jack_midi_client));
    if (!jc) return -1;
    jack_status_t status;
    jc->jack = jack_gate_open(client->name, JackNullOption, &status);
    if (!jc->jack) {
        slog_printf("Error trying to create MIDI Client structure: JACK status 0x%x\n", (unsigned)status);
        free(jc);
        return -1;
    }
    jc->rate = (int)jack_get_sample_rate(jc->jack);
    jack_set_process_callback(jc->jack, jm_process, jc);
    jack_set_port_registration_callback(jc->jack, jm_registration, jc);
    jack_set_sample_rate_callback(jc->jack, jm_rate, jc);
    if (jack_activate(jc->jack)) {
        if (jack_gate_close(jc->jack) == 0) free(jc);
        return -1;
    }
    own_add(jack_get_client_name(jc->jack));
    *backend = jc;
    return 0;
}

static void jm_client_close(kestrel_midi_client*, void* backend) {
    jack_midi_client* jc = (jack_midi_client*)backend;
    if (!jc) return;
    own_remove(jack_get_client_name(jc->jack));
    if (jack_gate_close(jc->jack) == 0) free(jc);
}

// After this no process cycle can still use the record: the cycle that may
// have seen it is waited for to its end, however long a loaded machine
// keeps it from running (the callback itself never waits for the server).
static void jm_unpublish(jack_midi_client* jc, midi_port_rec* rec) {
    if (rec->index < 0 || rec->index >= KESTREL_MIDI_MAX_PORTS) return;
    if (jc->ports[rec->index].load() != rec) return;
    jc->ports[rec->index].store(nullptr, std::memory_order_seq_cst);
    uint32_t c = jc->cycle.load(std::memory_order_seq_cst);
    while ((c & 1) && jc->cycle.load() == c) stime_sleep_ms(1);
}

// Gives a kept port its name "unused N", N its place in the list; a port
// that cannot be renamed leaves the list and is dropped, since a name left
// behind would refuse the next port that takes it.
static void jm_rename_unused(jack_midi_client* jc, int slot) {
    jack_port_t* port = jc->unused[slot].load();
    char name[32];
    snprintf(name, sizeof(name), "unused %d", slot + 1);
    if (jack_port_rename(jc->jack, port, name) == 0) return;
    jc->unused[slot].store(nullptr, std::memory_order_seq_cst);
    jack_port_unregister(jc->jack, port);
}

// Keeps a closed port for reuse, out of the graph's connections. Listed
// first, unpublished after, so that every cycle clears an output's buffer
// one way or the other.
static void jm_keep_unused(jack_midi_client* jc, midi_port_rec* rec, jack_port_t* port, int input) {
    int slot = -1;
    for (int i = 0; i < KESTREL_MIDI_MAX_PORTS && slot < 0; i++)
        if (!jc->unused[i].load()) slot = i;
    if (slot < 0) {  // more kept than ever open at once: cannot happen
        jm_unpublish(jc, rec);
        jack_port_unregister(jc->jack, port);
        return;
    }
    jc->unused_input[slot] = (uint8_t)input;
    jc->unused[slot].store(port, std::memory_order_seq_cst);
    jm_unpublish(jc, rec);
    jack_port_disconnect(jc->jack, port);
    jm_rename_unused(jc, slot);
}

// A kept port of the wanted direction under the new name, else a new one;
// null when JACK refuses the name. Stays in the kept list until its record
// is published.
static jack_port_t* jm_take_port(jack_midi_client* jc, const char* name, int input, int* kept) {
    *kept = -1;
    for (int i = 0; i < KESTREL_MIDI_MAX_PORTS; i++) {
        jack_port_t* port = jc->unused[i].load();
        if (!port || jc->unused_input[i] != (uint8_t)input) continue;
        if (jack_port_rename(jc->jack, port, name) != 0) return nullptr;
        // Anyone may have connected to it while it was unused.
        jack_port_disconnect(jc->jack, port);
        *kept = i;
        return port;
    }
    return jack_port_register(jc->jack, name, JACK_DEFAULT_MIDI_TYPE,
                              input ? JackPortIsInput : JackPortIsOutput, 0);
}

static void jm_port_close(kestrel_midi_client*, void* backend, midi_port_rec* rec) {
    jack_midi_client* jc = (jack_midi_client*)backend;
    jack_midi_port* jp = (jack_midi_port*)rec->backend;
    if (!jc || !jp) return;
    if (jp->port)
        jm_keep_unused(jc, rec, jp->port, (rec->flags & KESTREL_MIDI_PORT_IN) != 0);
    else
        jm_unpublish(jc, rec);
    smem_free(jp);
    rec->backend = nullptr;
}

static int jm_port_open(kestrel_midi_client* client, void* backend, midi_port_rec* rec, const char* name,
                        const char* device) {
    jack_midi_client* jc = (jack_midi_client*)backend;
    if (!jc) return -1;
    int input = (rec->flags & KESTREL_MIDI_PORT_IN) != 0;
    // A connection port is registered only when its device is there: a
    // missing device is retried every second, and registering and dropping
    // a port on each try floods every JACK client with notifications.
    jack_port_t* other = nullptr;
    if (!rec->is_public) {
        other = jack_port_by_name(jc->jack, device);
        if (!other || !(jack_port_flags(other) & (input ? JackPortIsOutput : JackPortIsInput)) ||
            strcmp(jack_port_type(other), JACK_DEFAULT_MIDI_TYPE) != 0)
            return -1;
    }
    jack_midi_port* jp = (jack_midi_port*)smem_alloc(sizeof(jack_midi_port));
    if (!jp) return -1;
    memset((void*)jp, 0, sizeof(*jp));
    rec->backend = jp;
    int kept = -1;
    jp->port = jm_take_port(jc, name, input, &kept);
    if (!jp->port && !rec->is_public) {
        // Port names are unique per client; a private connection port may differ.
        char alt[256];
        snprintf(alt, sizeof(alt), "%s %d", name, rec->index + 1);
        jp->port = jm_take_port(jc, alt, input, &kept);
    }
    if (!jp->port) {
        slog_printf("Error trying to create MIDI port: %d\n", -1);
        smem_free(jp);
        rec->backend = nullptr;
        return -1;
    }
    if (rec->is_public) {
        rec->endpoint = (uint32_t)kestrel_midi_virtual_port_id(name, input);
    } else {
        const char* mine = jack_port_name(jp->port);
        int err = input ? jack_connect(jc->jack, device, mine) : jack_connect(jc->jack, mine, device);
        if (err == EEXIST) err = 0;
        if (err) slog_printf("Error trying to connect source: %d\n", err);
        if (err) {
            if (kept < 0)
                jm_keep_unused(jc, rec, jp->port, input);
            else
                jm_rename_unused(jc, kept);
            smem_free(jp);
            rec->backend = nullptr;
            return -1;
        }
        rec->endpoint = 0;
    }
    (void)client;
    jc->ports[rec->index].store(rec, std::memory_order_seq_cst);
    if (kept >= 0) jc->unused[kept].store(nullptr, std::memory_order_seq_cst);
    return 0;
}

static void jm_get_devices(void* backend, uint32_t flags, midi_device_add add, void* ctx) {
    jack_midi_client* jc = (jack_midi_client*)backend;
    if (!jc) return;
    unsigned long want = (flags & KESTREL_MIDI_DEVICES_IN) ? JackPortIsOutput : JackPortIsInput;
    const char** names = jack_get_ports(jc->jack, nullptr, JACK_DEFAULT_MIDI_TYPE, want);
    if (!names) return;
    for (int i = 0; names[i]; i++) add(ctx, names[i]);
    jack_free(names);
}

static int jm_endpoint_gone(void* backend, midi_port_rec* rec, uint32_t) {
    jack_midi_client* jc = (jack_midi_client*)backend;
    kestrel_midi_port* p = rec->client ? rec->client->ports[rec->index] : nullptr;
    if (!jc || !p || !p->device) return 0;
    return jack_port_by_name(jc->jack, p->device) ? 0 : 1;
}

static const midi_driver_ops g_jack_ops = {
    // Output leaves in the process cycle: no wake-up needed.
    "jack",        jm_client_open, jm_client_close, jm_port_open,
    jm_port_close, nullptr,        jm_get_devices,  jm_endpoint_gone,
};

const midi_driver_ops* midi_driver_jack() {
    return &g_jack_ops;
}
