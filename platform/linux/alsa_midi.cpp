// MIDI driver over the ALSA sequencer: one sequencer client per MIDI client,
// one sequencer port per connected port, a reader thread that dispatches
// incoming events to the ports' queues and writes what senders put into the
// ports' send rings (the sequencer handle is not shared between threads for
// output, and a sender never waits), and device notifications from the
// System:Announce port.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "platform/midi/midi_driver.h"
#include "platform/midi/midi_seq_codec.h"

// Raw MIDI <-> sequencer events.

static int data_bytes(uint8_t status) {
    // The high nibble decides for channel messages, whatever the channel: 0x93 gives 2. System
    // statuses (0xF0 and up) match no case here and go to the second switch by their whole value;
    // those it does not list have no data bytes.
    switch (status & 0xF0) {
        case 0x80:
        case 0x90:
        case 0xA0:
        case 0xB0:
        case 0xE0:
            return 2;
        case 0xC0:
        case 0xD0:
            return 1;
    }
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 1;
        case 0xF2:
            return 2;
    }
    return 0;
}

// One message from data[*pos]; 1 with the event filled, 0 when nothing more.
// A system-exclusive event points into data.
static int encode_one(const uint8_t* data, uint32_t size, uint32_t* pos, uint8_t* running,
                      snd_seq_event_t* ev) {
    // Each pass takes at least one byte or returns, so the loop ends on any input. A pass that
    // yields no event goes on with the next byte.
    while (*pos < size) {
        // Cleared on each pass, so that nothing from an earlier message remains in fields that the
        // current one does not set.
        snd_seq_ev_clear(ev);
        uint8_t status = data[*pos];
        if (status < 0x80) {
            if (!*running) {
                (*pos)++;  // a data byte without status
                continue;
            }
            // Running status: *pos stays on this byte, which is read below as the first data byte.
            // With 90 3C 64 3E 64 the first call ends at position 3, and the second finds 3E
            // there, takes 0x90 again and gives note 3E with velocity 64.
            status = *running;
        } else {
            (*pos)++;
        }
        if (status == 0xF0) {
            // *pos is already past the 0xF0, so the message starts one byte back. For F0 7E 01 F7
            // at position 0, end stops at 3, steps over the F7 to 4, and the event covers 4 bytes.
            // Without an F7 the event takes all that is left.
            uint32_t start = *pos - 1, end = *pos;
            while (end < size && data[end] != 0xF7) end++;
            if (end < size) end++;
            *pos = end;
            *running = 0;
            snd_seq_ev_set_sysex(ev, end - start, (void*)(data + start));
            return 1;
        }
        // Channel messages become the running status and system common ones (0xF1 to 0xF7) cancel
        // it. Real-time bytes from 0xF8 up leave it alone, since a clock may come between two
        // messages that share a status.
        if (status < 0xF0)
            *running = status;
        else if (status < 0xF8)
            *running = 0;
        int need = data_bytes(status);
        // A message cut off by the end of the data is dropped; moving to the end makes later calls
        // return 0 too.
        if (*pos + (uint32_t)need > size) {
            *pos = size;
            return 0;
        }
        // Only the bytes this status needs are read, as the check above covers no more than those;
        // the others count as 0.
        uint8_t d0 = need > 0 ? data[*pos] & 0x7F : 0;
        uint8_t d1 = need > 1 ? data[*pos + 1] & 0x7F : 0;
        *pos += (uint32_t)need;
        int ch = status & 0x0F;
        // System messages have 0xF in the high nibble, match no case here and go on to the second
        // switch.
        switch (status & 0xF0) {
            case 0x80:
                snd_seq_ev_set_noteoff(ev, ch, d0, d1);
                return 1;
            case 0x90:
                snd_seq_ev_set_noteon(ev, ch, d0, d1);
                return 1;
            case 0xA0:
                snd_seq_ev_set_keypress(ev, ch, d0, d1);
                return 1;
            case 0xB0:
                snd_seq_ev_set_controller(ev, ch, d0, d1);
                return 1;
            case 0xC0:
                snd_seq_ev_set_pgmchange(ev, ch, d0);
                return 1;
            case 0xD0:
                snd_seq_ev_set_chanpress(ev, ch, d0);
                return 1;
            case 0xE0:
                // The low seven bits come first, and the sequencer counts from the centre: E0 00
                // 40 gives 0 | (0x40 << 7) = 8192, less 8192 is 0. The range is -8192 to 8191.
                snd_seq_ev_set_pitchbend(ev, ch, (d0 | (d1 << 7)) - 8192);
                return 1;
        }
        // The types below are set by hand and not by a snd_seq_ev_set_ macro, so the fixed length
        // flag that such a macro would set is set here.
        ev->flags = (ev->flags & ~SND_SEQ_EVENT_LENGTH_MASK) | SND_SEQ_EVENT_LENGTH_FIXED;
        switch (status) {
            case 0xF1:
                ev->type = SND_SEQ_EVENT_QFRAME;
                ev->data.control.value = d0;
                return 1;
            case 0xF2:
                ev->type = SND_SEQ_EVENT_SONGPOS;
                // Fourteen bits like the pitch bend, but counted from 0: F2 10 02 gives 0x10 |
                // (0x02 << 7) = 272.
                ev->data.control.value = d0 | (d1 << 7);
                return 1;
            case 0xF3:
                ev->type = SND_SEQ_EVENT_SONGSEL;
                ev->data.control.value = d0;
                return 1;
            case 0xF6:
                ev->type = SND_SEQ_EVENT_TUNE_REQUEST;
                return 1;
            case 0xF8:
                ev->type = SND_SEQ_EVENT_CLOCK;
                return 1;
            case 0xFA:
                ev->type = SND_SEQ_EVENT_START;
                return 1;
            case 0xFB:
                ev->type = SND_SEQ_EVENT_CONTINUE;
                return 1;
            case 0xFC:
                ev->type = SND_SEQ_EVENT_STOP;
                return 1;
            case 0xFE:
                ev->type = SND_SEQ_EVENT_SENSING;
                return 1;
            case 0xFF:
                ev->type = SND_SEQ_EVENT_RESET;
                return 1;
        }
        // 0xF4, 0xF5, 0xF7, 0xF9, 0xFD: nothing to send.
    }
    return 0;
}

// Raw bytes of one event; 0 for events that carry no MIDI message.
static uint32_t decode_one(const snd_seq_event_t* ev, uint8_t* out, uint32_t out_size) {
    // Holds the longest message other than a system-exclusive one; those are copied straight from
    // the event and return on their own.
    uint8_t b[3];
    uint32_t n = 0;
    int ch = 0;
    switch (ev->type) {
        case SND_SEQ_EVENT_NOTEON:
        case SND_SEQ_EVENT_NOTEOFF:
        case SND_SEQ_EVENT_KEYPRESS:
            ch = ev->data.note.channel & 0x0F;
            // The three note events share one data layout and differ only in the status nibble. A
            // note-on with velocity 0 stays a note-on.
            b[0] = (uint8_t)((ev->type == SND_SEQ_EVENT_NOTEON    ? 0x90
                              : ev->type == SND_SEQ_EVENT_NOTEOFF ? 0x80
                                                                  : 0xA0) |
                             ch);
            b[1] = ev->data.note.note & 0x7F;
            b[2] = ev->data.note.velocity & 0x7F;
            n = 3;
            break;
        case SND_SEQ_EVENT_CONTROLLER:
            b[0] = (uint8_t)(0xB0 | (ev->data.control.channel & 0x0F));
            b[1] = ev->data.control.param & 0x7F;
            b[2] = ev->data.control.value & 0x7F;
            n = 3;
            break;
        case SND_SEQ_EVENT_PGMCHANGE:
        case SND_SEQ_EVENT_CHANPRESS:
            b[0] = (uint8_t)((ev->type == SND_SEQ_EVENT_PGMCHANGE ? 0xC0 : 0xD0) |
                             (ev->data.control.channel & 0x0F));
            b[1] = ev->data.control.value & 0x7F;
            n = 2;
            break;
        case SND_SEQ_EVENT_PITCHBEND: {
            int v = ev->data.control.value + 8192;
            // The value comes from another client and may lie outside the 14 bits. Clamping keeps
            // it at the nearest end, where masking alone would wrap it: -9000 becomes 0 and not
            // some bend in between.
            v = v < 0 ? 0 : (v > 16383 ? 16383 : v);
            b[0] = (uint8_t)(0xE0 | (ev->data.control.channel & 0x0F));
            b[1] = v & 0x7F;
            b[2] = (v >> 7) & 0x7F;
            n = 3;
            break;
        }
        case SND_SEQ_EVENT_QFRAME:
            b[0] = 0xF1;
            b[1] = ev->data.control.value & 0x7F;
            n = 2;
            break;
        case SND_SEQ_EVENT_SONGPOS:
            b[0] = 0xF2;
            b[1] = ev->data.control.value & 0x7F;
            b[2] = (ev->data.control.value >> 7) & 0x7F;
            n = 3;
            break;
        case SND_SEQ_EVENT_SONGSEL:
            b[0] = 0xF3;
            b[1] = ev->data.control.value & 0x7F;
            n = 2;
            break;
        case SND_SEQ_EVENT_TUNE_REQUEST:
            b[0] = 0xF6;
            n = 1;
            break;
        case SND_SEQ_EVENT_CLOCK:
            b[0] = 0xF8;
            n = 1;
            break;
        case SND_SEQ_EVENT_START:
            b[0] = 0xFA;
            n = 1;
            break;
        case SND_SEQ_EVENT_CONTINUE:
            b[0] = 0xFB;
            n = 1;
            break;
        case SND_SEQ_EVENT_STOP:
            b[0] = 0xFC;
            n = 1;
            break;
        case SND_SEQ_EVENT_SENSING:
            b[0] = 0xFE;
            n = 1;
            break;
        case SND_SEQ_EVENT_RESET:
            b[0] = 0xFF;
            n = 1;
            break;
        case SND_SEQ_EVENT_SYSEX: {
            uint32_t len = ev->data.ext.len;
            // A message is written whole or not at all, here and at the end of the function, so a
            // caller never gets part of one.
            if (len > out_size) return 0;
            memcpy(out, ev->data.ext.ptr, len);
            return len;
        }
        default:
            return 0;
    }
    if (n > out_size) return 0;
    memcpy(out, b, n);
    return n;
}

// Flattens the events encode_one makes into plain fields, so that a caller needs no ALSA types.
// Returns the number filled, at most max; what does not fit is left unread.
int midi_seq_encode(const uint8_t* data, uint32_t size, midi_seq_fields* out, int max) {
    if (!data || !out) return 0;
    uint32_t pos = 0;
    uint8_t running = 0;
    int count = 0;
    snd_seq_event_t ev;
    while (count < max && encode_one(data, size, &pos, &running, &ev)) {
        midi_seq_fields* f = &out[count++];
        memset(f, 0, sizeof(*f));
        f->type = ev.type;
        if (ev.type == SND_SEQ_EVENT_NOTEON || ev.type == SND_SEQ_EVENT_NOTEOFF ||
            ev.type == SND_SEQ_EVENT_KEYPRESS) {
            f->channel = ev.data.note.channel;
            f->param = ev.data.note.note;
            f->value = ev.data.note.velocity;
        } else if (ev.type == SND_SEQ_EVENT_SYSEX) {
            // Only the length is passed on; the bytes stay in the caller's data.
            f->ext_size = ev.data.ext.len;
        } else {
            // Events without data, such as a clock, also come here and give zeros, because
            // encode_one cleared them.
            f->channel = ev.data.control.channel;
            f->param = (int)ev.data.control.param;
            f->value = ev.data.control.value;
        }
    }
    return count;
}

// Encodes and decodes again, and returns the bytes written. Running status is written out in full:
// the five bytes 90 3C 64 3E 64 come back as the six bytes 90 3C 64 90 3E 64. decode_one writes
// nothing that exceeds the room left, so n never passes out_size; a message too long for it is
// left out.
int midi_seq_roundtrip(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t out_size) {
    if (!data || !out) return 0;
    uint32_t pos = 0, n = 0;
    uint8_t running = 0;
    snd_seq_event_t ev;
    while (encode_one(data, size, &pos, &running, &ev)) n += decode_one(&ev, out + n, out_size - n);
    return (int)n;
}

// The driver.

struct alsa_client {
    snd_seq_t* seq;
    int client_id;
    // Negative when the port could not be created; the client then works without device
    // notifications.
    int announce_port;
    // Indexed by the record's own index; null where no port is open.
    midi_port_rec* ports[KESTREL_MIDI_MAX_PORTS];
    smutex lock;  // guards `ports` against the reader thread
    sthread reader;
    // Set by am_client_close; the reader looks at it at least every 100 ms.
    std::atomic<int> stop;
    int wake_fd;  // eventfd: a sender filled a send ring
};

// What a port record's backend points to: allocated in am_port_open, freed in am_port_close.
struct alsa_port {
    int port;
    int dest_client, dest_port;  // the connected endpoint, -1 for a virtual port
};

// Packs a sequencer address into one number, the client above the low eight bits: 128:1 gives
// 0x8001. Endpoints and notifications both use this form, so am_endpoint_gone can compare them.
static uint32_t addr_ref(int client, int port) {
    return ((uint32_t)client << 8) | (uint32_t)(port & 0xFF);
}

// Sequencer client ids (plus one; 0 is a free entry) of every MIDI client of
// this process. Our own ports come and go with every reconnection attempt;
// announcing them as device changes would start the next attempt, for ever.
#define OWN_CLIENTS 16
// Stored plus one because client 0 exists (it is the System client) and would otherwise look like
// a free entry. The entries are atomic, so clients may open and close on different threads without
// a lock.
static std::atomic<int> g_own_ids[OWN_CLIENTS];

static void own_add(int id) {
    for (auto& o : g_own_ids) {
        // Set anew for each entry, since a failed exchange overwrites it with the value it found.
        int expected = 0;
        if (o.compare_exchange_strong(expected, id + 1)) return;
    }
}

static void own_remove(int id) {
    for (auto& o : g_own_ids) {
        int expected = id + 1;
        if (o.compare_exchange_strong(expected, 0)) return;
    }
}

static int own_client(int id) {
    for (auto& o : g_own_ids)
        if (o.load() == id + 1) return 1;
    return 0;
}

// Sorts one incoming event on the reader thread: announcements become device notifications, the
// rest is decoded and pushed to the input port it was addressed to.
static void dispatch(alsa_client* ac, snd_seq_event_t* ev) {
    // Both ends are checked, so that only what the System client sends to the announce port counts
    // as an announcement.
    if (ev->dest.port == ac->announce_port && ev->source.client == SND_SEQ_CLIENT_SYSTEM) {
        if (own_client(ev->data.addr.client)) return;
        switch (ev->type) {
            case SND_SEQ_EVENT_CLIENT_START:
            case SND_SEQ_EVENT_PORT_START:
                kestrel_midi_notify(KESTREL_MIDI_NOTIFY_ADDED,
                                    addr_ref(ev->data.addr.client, ev->data.addr.port));
                break;
            case SND_SEQ_EVENT_PORT_EXIT:
                kestrel_midi_notify(KESTREL_MIDI_NOTIFY_REMOVED,
                                    addr_ref(ev->data.addr.client, ev->data.addr.port));
                break;
        }
        // Announcements that match no case end here as well; none is decoded as MIDI.
        return;
    }
    uint8_t bytes[512];
    uint32_t n = decode_one(ev, bytes, sizeof(bytes));
    if (!n) return;
    // Held while records are used: am_port_close takes a record out of the table under this lock
    // before it frees the backend, so neither goes away during the push.
    smutex_lock(&ac->lock);
    for (auto* rec : ac->ports) {
        if (!rec || !(rec->flags & KESTREL_MIDI_PORT_IN)) continue;
        alsa_port* ap = (alsa_port*)rec->backend;
        // All ports of the client receive through one handle; the destination port number tells
        // whose event this is.
        if (!ap || ap->port != ev->dest.port) continue;
        kestrel_midi_packet p = {0, n, bytes};
        midi_driver_push(rec, &p, 1);
    }
    smutex_unlock(&ac->lock);
}

static void send_bytes(alsa_client* ac, alsa_port* ap, const uint8_t* data, uint32_t size) {
    uint32_t pos = 0;
    // Starts at 0 for each packet, so a packet must carry its own first status; data bytes ahead
    // of one are skipped.
    uint8_t running = 0;
    snd_seq_event_t ev;
    // Without a sequencer queue events go out at once.
    while (encode_one(data, size, &pos, &running, &ev)) {
        snd_seq_ev_set_source(&ev, ap->port);
        // Addressed to whatever is subscribed to the port: the device am_port_open connected, or
        // the clients that subscribed to a public port.
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        // Written at once, past the library's output buffer, so no flush is needed. A
        // system-exclusive event points into data, which has to stay valid up to this call.
        snd_seq_event_output_direct(ac->seq, &ev);
    }
}

// Writes out everything the senders queued; on the reader thread only.
static void drain_output(alsa_client* ac) {
    uint8_t bytes[MIDI_OUT_RING / 2];
    smutex_lock(&ac->lock);
    for (auto* rec : ac->ports) {
        alsa_port* ap = rec ? (alsa_port*)rec->backend : nullptr;
        // Input ports have nothing to send and are passed over.
        if (!ap || (rec->flags & KESTREL_MIDI_PORT_IN)) continue;
        uint32_t time, size;
        // Each turn takes one packet from the ring that midi_out_next names, until it returns a
        // negative number. The packet's time is not used.
        for (int ring; (ring = midi_out_next(rec, &time, &size)) >= 0;) {
            midi_out_take(rec, ring, bytes);
            send_bytes(ac, ap, bytes, size);
        }
    }
    smutex_unlock(&ac->lock);
}

static void* reader_proc(void* arg) {
    alsa_client* ac = (alsa_client*)arg;
    int nfds = snd_seq_poll_descriptors_count(ac->seq, POLLIN);
    // fds has nine entries: up to eight for the sequencer and one for the eventfd behind them.
    if (nfds <= 0 || nfds > 8) return nullptr;
    pollfd fds[9];
    snd_seq_poll_descriptors(ac->seq, fds, (unsigned)nfds, POLLIN);
    fds[nfds].fd = ac->wake_fd;
    fds[nfds].events = POLLIN;
    while (!ac->stop.load()) {
        // The timeout bounds how long a set stop flag goes unnoticed, as am_client_close does not
        // write to the eventfd.
        int ready = poll(fds, (nfds_t)nfds + 1, 100);
        // The read sets the counter back to 0, or poll would return at once for ever. It comes
        // before the drain: a sender that writes while the rings are being emptied raises the
        // counter again and the next poll returns at once.
        if (fds[nfds].revents & POLLIN) {
            uint64_t n;
            if (read(ac->wake_fd, &n, sizeof(n)) < 0) n = 0;
        }
        drain_output(ac);
        if (ready <= 0) continue;
        snd_seq_event_t* ev = nullptr;
        // The handle is non-blocking, so after a wake-up by a sender alone the first call fails
        // and the loop ends.
        while (snd_seq_event_input(ac->seq, &ev) >= 0 && ev) {
            dispatch(ac, ev);
            // Asks only for events already in the library's buffer, without fetching more from the
            // kernel. When none are left, poll reports what still waits there, and output gets its
            // turn in between.
            if (snd_seq_event_input_pending(ac->seq, 0) <= 0) break;
        }
    }
    return nullptr;
}

static int am_client_open(kestrel_midi_client* client, void** backend) {
    snd_seq_t* seq = nullptr;
    // Non-blocking, so that the reader waits only in poll, where a sender can wake it.
    int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    if (err < 0) {
        slog_printf("snd_seq_open() error: %s\n", snd_strerror(err));
        return err;
    }
    alsa_client* ac = (alsa_client*)smem_alloc(sizeof(alsa_client));
    if (!ac) {
        snd_seq_close(seq);
        return -1;
    }
    // Zeroing makes every entry of ports null, which the reader takes as no port.
    memset((void*)ac, 0, sizeof(*ac));
    ac->seq = seq;
    snd_seq_set_client_name(seq, client->name && client->name[0] ? client->name : "kestrel");
    ac->client_id = snd_seq_client_id(seq);
    // Recorded before the first port is created, so that the announcement of that port is already
    // known as our own.
    own_add(ac->client_id);
    smutex_init(&ac->lock, 0);
    // A private port that listens to System:Announce for device changes.
    ac->announce_port = snd_seq_create_simple_port(
        seq, "announce", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT, SND_SEQ_PORT_TYPE_APPLICATION);
    // From here on the System client's announcements arrive at this port, and dispatch knows them
    // by its number.
    if (ac->announce_port >= 0)
        snd_seq_connect_from(seq, ac->announce_port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    ac->stop.store(0);
    ac->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The eventfd has to exist before the thread starts, because the reader puts it into its poll
    // set first thing. If either fails, all that was set up is undone and *backend is left alone.
    if (ac->wake_fd < 0 || sthread_create(&ac->reader, ac, reader_proc, ac)) {
        if (ac->wake_fd >= 0) close(ac->wake_fd);
        own_remove(ac->client_id);
        snd_seq_close(seq);
        smutex_destroy(&ac->lock);
        smem_free(ac);
        return -1;
    }
    *backend = ac;
    return 0;
}

static void am_client_close(kestrel_midi_client*, void* backend) {
    alsa_client* ac = (alsa_client*)backend;
    if (!ac) return;
    ac->stop.store(1);
    // The reader uses the eventfd, the sequencer handle and the lock, so it is ended before any of
    // them is released.
    sthread_destroy(&ac->reader, INT_MAX);
    close(ac->wake_fd);
    own_remove(ac->client_id);
    snd_seq_close(ac->seq);
    smutex_destroy(&ac->lock);
    smem_free(ac);
}

// Finds the port whose display name (client name, then port name) is `device`.
static int find_device(alsa_client* ac, const char* device, unsigned caps, int* out_client, int* out_port) {
    snd_seq_client_info_t* ci;
    snd_seq_port_info_t* pi;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    // -1 makes the query start before the first client; the port number below is reset the same
    // way for each client.
    snd_seq_client_info_set_client(ci, -1);
    while (snd_seq_query_next_client(ac->seq, ci) >= 0) {
        int c = snd_seq_client_info_get_client(ci);
        snd_seq_port_info_set_client(pi, c);
        snd_seq_port_info_set_port(pi, -1);
        while (snd_seq_query_next_port(ac->seq, pi) >= 0) {
            unsigned pc = snd_seq_port_info_get_capability(pi);
            // The port must have every capability asked for: being readable is not enough if it
            // does not also accept subscriptions.
            if ((pc & caps) != caps || (pc & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
            char name[512];
            midi_display_name(name, sizeof(name), snd_seq_client_info_get_name(ci), nullptr,
                              snd_seq_port_info_get_name(pi));
            // A null device takes the first port with the right capabilities. Otherwise the whole
            // name must match, built by the same call as in am_get_devices.
            if (device && strcmp(name, device) != 0) continue;
            if (out_client) *out_client = c;
            if (out_port) *out_port = snd_seq_port_info_get_port(pi);
            return 0;
        }
    }
    return -1;
}

static void am_get_devices(void* backend, uint32_t flags, midi_device_add add, void* ctx) {
    alsa_client* ac = (alsa_client*)backend;
    if (!ac) return;
    // Capabilities are named from the side of the device's port: an input device is one we can
    // read from, an output device one we can write to.
    unsigned caps = (flags & KESTREL_MIDI_DEVICES_IN)
                        ? (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
                        : (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    snd_seq_client_info_t* ci;
    snd_seq_port_info_t* pi;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    snd_seq_client_info_set_client(ci, -1);
    while (snd_seq_query_next_client(ac->seq, ci) >= 0) {
        int c = snd_seq_client_info_get_client(ci);
        // The System client's timer and announce ports are no MIDI devices.
        if (c == SND_SEQ_CLIENT_SYSTEM) continue;
        snd_seq_port_info_set_client(pi, c);
        snd_seq_port_info_set_port(pi, -1);
        while (snd_seq_query_next_port(ac->seq, pi) >= 0) {
            unsigned pc = snd_seq_port_info_get_capability(pi);
            if ((pc & caps) != caps || (pc & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
            char name[2048];
            midi_display_name(name, sizeof(name), snd_seq_client_info_get_name(ci), nullptr,
                              snd_seq_port_info_get_name(pi));
            add(ctx, name);
        }
    }
}

static int am_port_open(kestrel_midi_client*, void* backend, midi_port_rec* rec, const char* name,
                        const char* device) {
    alsa_client* ac = (alsa_client*)backend;
    if (!ac || rec->index < 0 || rec->index >= KESTREL_MIDI_MAX_PORTS) return -1;
    int input = (rec->flags & KESTREL_MIDI_PORT_IN) != 0;
    alsa_port* ap = (alsa_port*)smem_alloc(sizeof(alsa_port));
    if (!ap) return -1;
    ap->dest_client = ap->dest_port = -1;
    // The reverse of the device's side: others write into our input port and read from our output
    // port. Only a public port gets the SUBS capability that lets other clients subscribe to it.
    unsigned caps = input ? SND_SEQ_PORT_CAP_WRITE : SND_SEQ_PORT_CAP_READ;
    if (rec->is_public) caps |= input ? SND_SEQ_PORT_CAP_SUBS_WRITE : SND_SEQ_PORT_CAP_SUBS_READ;
    ap->port = snd_seq_create_simple_port(ac->seq, name, caps,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (ap->port < 0) {
        slog_printf("Error trying to create MIDI port: %d\n", ap->port);
        smem_free(ap);
        return -1;
    }
    if (rec->is_public) {
        rec->endpoint = (uint32_t)kestrel_midi_virtual_port_id(name, input);
    } else {
        unsigned want = input ? (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
                              : (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        // err starts as a failure, so a device that was not found takes the same way out below as
        // a connection that was refused.
        int c = -1, p = -1, err = -1;
        if (find_device(ac, device, want, &c, &p) == 0) {
            err = input ? snd_seq_connect_from(ac->seq, ap->port, c, p)
                        : snd_seq_connect_to(ac->seq, ap->port, c, p);
            if (err < 0) slog_printf("Error trying to connect source: %d\n", err);
        }
        if (err < 0) {
            snd_seq_delete_simple_port(ac->seq, ap->port);
            smem_free(ap);
            return -1;
        }
        ap->dest_client = c;
        ap->dest_port = p;
        rec->endpoint = addr_ref(c, p);
    }
    // Set before the record enters the table, because the reader looks at the backend as soon as
    // it finds the record there.
    rec->backend = ap;
    smutex_lock(&ac->lock);
    ac->ports[rec->index] = rec;
    smutex_unlock(&ac->lock);
    return 0;
}

static void am_port_close(kestrel_midi_client*, void* backend, midi_port_rec* rec) {
    alsa_client* ac = (alsa_client*)backend;
    alsa_port* ap = (alsa_port*)rec->backend;
    if (!ac || !ap) return;
    smutex_lock(&ac->lock);  // the reader thread is not inside dispatch
    // The entry is cleared only if it still holds this record, so another port under the same
    // index is not taken out.
    if (rec->index >= 0 && rec->index < KESTREL_MIDI_MAX_PORTS && ac->ports[rec->index] == rec)
        ac->ports[rec->index] = nullptr;
    smutex_unlock(&ac->lock);
    snd_seq_delete_simple_port(ac->seq, ap->port);
    smem_free(ap);
    rec->backend = nullptr;
}

// A sender (possibly the audio thread) wakes the reader thread, which
// writes: an eventfd write never waits.
static void am_out_ready(void* backend, midi_port_rec*) {
    alsa_client* ac = (alsa_client*)backend;
    if (!ac) return;
    // The counter adds up the writes and one read clears it, so many sends before the reader wakes
    // cost it one pass.
    uint64_t one = 1;
    if (write(ac->wake_fd, &one, sizeof(one)) < 0) {
        // Full counter: the reader is awake already.
    }
}

static int am_endpoint_gone(void* backend, midi_port_rec* rec, uint32_t removed) {
    alsa_client* ac = (alsa_client*)backend;
    alsa_port* ap = (alsa_port*)rec->backend;
    // A virtual port has no device behind it (dest_client is -1) and so is never gone.
    if (!ac || !ap || ap->dest_client < 0) return 0;
    // With a given address the stored endpoint decides: removing 128:1 (0x8001) ends only the
    // ports connected to it. 0xFFFFFFFF names no address, and the sequencer is asked whether the
    // port still exists.
    if (removed != 0xFFFFFFFFu) return removed == rec->endpoint;
    snd_seq_port_info_t* pi;
    snd_seq_port_info_alloca(&pi);
    return snd_seq_get_any_port_info(ac->seq, ap->dest_client, ap->dest_port, pi) < 0 ? 1 : 0;
}

static const midi_driver_ops g_alsa_ops = {
    "alsa",        am_client_open, am_client_close, am_port_open,
    am_port_close, am_out_ready,   am_get_devices,  am_endpoint_gone,
};

const midi_driver_ops* midi_driver_alsa() {
    return &g_alsa_ops;
}
