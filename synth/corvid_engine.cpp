// The song engine record: creation with its net, play states and queues,
// destruction, the project name and the host callback.
#include <cstdio>
#include <cstring>
#include <new>

#include "base/smem.h"
#include "base/srand.h"
#include "base/sring.h"
#include "base/stime.h"
#include "platform/midi/midi.h"
#include "synth/corvid.h"

// Returns 0 without an engine or a callback, so a caller cannot tell that from a callback that
// itself answered 0.
int corvid_host_call(int code, corvid_engine* engine) {
    if (!engine || !engine->host_callback) return 0;
    return engine->host_callback(code, engine->host_user, engine);
}

// The result is in 1/256 frame and is never 0, so callers can divide by it. At 44100 Hz and 125
// BPM, 44100 * 15360 / 125 / 24 = 225792, which is 882 frames. The product is taken in 64 bits
// because it passes the 32-bit signed range at rates above about 139800 Hz.
uint32_t corvid_frames_per_tick(corvid_engine* engine) {
    int rate = engine->net ? engine->net->sampling_freq : engine->sample_rate;
    int bpm = engine->bpm ? engine->bpm : 1;
    uint32_t fpt = (uint32_t)(((int64_t)rate * 15360 / bpm) / 24);
    return fpt ? fpt : 1;
}

static void open_net_midi(corvid_engine* e) {
    psynth_net* net = e->net;
    if (!net || (net->flags & PSYNTH_NET_FLAG_NO_MIDI)) return;
    kestrel_midi_client* c = (kestrel_midi_client*)smem_alloc(sizeof(kestrel_midi_client));
    if (!c) return;
    memset((void*)c, 0, sizeof(*c));
    new (c) kestrel_midi_client{};
    // On failure the net is left without a client and the engine carries on; nothing is reported
    // to the caller.
    if (kestrel_midi_client_open(c, nullptr, e->sound, "Corvid", 0) != 0) {
        c->~kestrel_midi_client();
        smem_free(c);
        return;
    }
    // Stored only once the open has succeeded, so a non-null client is an open one that
    // close_net_midi may close.
    net->midi_client = c;
}

static void close_net_midi(psynth_net* net) {
    if (!net || !net->midi_client) return;
    kestrel_midi_client_close(net->midi_client);
    // The client was built by placement new in a raw block, so its destructor is called by hand
    // before the block is freed.
    net->midi_client->~kestrel_midi_client();
    smem_free(net->midi_client);
    net->midi_client = nullptr;
}

// Only the pointer is kept, so the hook object must outlive every corvid_retire call that may load
// it. The release store and acquire load make its fields visible to the thread that sees the
// pointer.
static std::atomic<const corvid_retire_hook*> g_retire_hook{nullptr};

void corvid_set_retire_hook(const corvid_retire_hook* hook) {
    g_retire_hook.store(hook, std::memory_order_release);
}

// Ownership of the block passes to the hook only when retire returns nonzero; otherwise it is
// freed here at once. Without an engine the hook is not asked.
void corvid_retire(void* block, corvid_engine* e) {
    if (!block) return;
    const corvid_retire_hook* h = g_retire_hook.load(std::memory_order_acquire);
    if (!h || !h->retire || !e || !h->retire(block, e)) smem_free(block);
}

void corvid_init(uint32_t flags, int sample_rate, void* host_object, kestrel_sound* sound,
                 corvid_host_callback host_callback, void* host_user, corvid_engine* engine) {
    if (!engine) return;
    if (host_callback) host_callback(CORVID_HOST_LOCK, host_user, nullptr);
    // Constructs over raw storage and releases nothing, so the storage must not hold an engine
    // that is still open. The callback gets a null engine around this step because the record is
    // not usable yet.
    new (engine) corvid_engine{};
    engine->host_callback = host_callback;
    engine->host_user = host_user;
    if (host_callback) host_callback(CORVID_HOST_UNLOCK, host_user, nullptr);

    engine->host_object = host_object;
    engine->sound = sound;
    engine->base_version = CORVID_BASE_VERSION;
    engine->flags = flags;
    engine->song_flags = 9;
    engine->sample_rate = sample_rate;
    engine->loop_pattern = engine->next_loop_pattern = -1;
    engine->bpm = 125;
    engine->speed = 6;
    // Whole frames, rounded down: 44100 gives 50 and 48000 gives 54. Rates below 882 would give 0,
    // hence the floor of 1.
    engine->midi_clock_block = sample_rate / 882;
    if (engine->midi_clock_block < 1) engine->midi_clock_block = 1;
    engine->tgrid = engine->tgrid2 = 4;
    engine->next_pattern_id = (int)(stime_ms() + ((uint32_t)srand_next() << 16));

    char name[64];
    snprintf(name, sizeof(name), "%d-%02d-%02d %02d-%02d", (int)stime_year(), (int)stime_month(),
             (int)stime_day(), (int)stime_hour(), (int)stime_minute());
    engine->name = smem_strdup(name);

    uint32_t net_flags = 0;
    if (flags & CORVID_FLAG_BIG_EVENT_RING) net_flags |= 0x1;
    if (flags & CORVID_FLAG_NET_2) net_flags |= 0x2;
    if (flags & CORVID_FLAG_NO_VISUAL) net_flags |= PSYNTH_NET_FLAG_NO_VISUAL;
    if (flags & CORVID_FLAG_NO_MIDI) net_flags |= PSYNTH_NET_FLAG_NO_MIDI;
    if (flags & CORVID_FLAG_NO_BUFFERS) net_flags |= PSYNTH_NET_FLAG_NO_BUFFERS;
    engine->net = (psynth_net*)smem_alloc(sizeof(psynth_net));
    if (engine->net) {
        memset((void*)engine->net, 0, sizeof(psynth_net));
        psynth_init(net_flags, sample_rate, engine->bpm, engine->speed, engine, engine->base_version,
                    engine->net);
        // Has to follow the memset above, which would wipe the client pointer.
        open_net_midi(engine);
    }

    engine->selected_module = 0;
    engine->last_generator = -1;
    engine->view_scale = engine->view_zoom = 256;

    // One render thread reads without a lock; writers serialise on the
    // ring's mutex.
    engine->events = sring_new((flags & CORVID_FLAG_BIG_EVENT_RING) ? 8192 : 4096, SRING_FLAG_SINGLE_READER);
    if (!(flags & CORVID_FLAG_NO_LIVE_NOTES)) engine->live_notes = corvid_live_notes_new();
    // Room for the module events of a render; it grows only off the render thread.
    engine->module_events = (corvid_module_event*)smem_alloc(sizeof(corvid_module_event) * 16);

    engine->current[0] = -1;
    corvid_init_play_state(&engine->live_state);
    engine->live_tracks = 0;

    if (!(flags & CORVID_FLAG_DYNAMIC_STATES)) {
        engine->states = (corvid_play_state*)smem_alloc(sizeof(corvid_play_state) * CORVID_MAX_STATES);
        if (engine->states) {
            memset((void*)engine->states, 0, sizeof(corvid_play_state) * CORVID_MAX_STATES);
            // Set only with the array in place; with dynamic states, or when memory runs out, the
            // count stays 0 and the pointer null.
            engine->state_count = CORVID_MAX_STATES;
            for (int i = 0; i < CORVID_MAX_STATES; i++) corvid_init_play_state(&engine->states[i]);
        }
    }
    // Both grids are 4 by now, so the first argument is 4 * 4 * 2 = 32.
    if (flags & CORVID_FLAG_DEFAULT_PATTERN)
        corvid_new_pattern(engine->tgrid * engine->tgrid2 * 2, 4, 0, 0, stime_ms() + stime_second(), engine);
    corvid_sort_patterns(engine);
    engine->random_state = stime_ms();
    engine->velocity_scale = 256;
    if (!(flags & CORVID_FLAG_NO_MIDI)) corvid_midi_in_open(engine);
    engine->import_speed = 3;
    engine->import_flags = 0;
    // Comes last, once the rest is built. corvid_close frees nothing while this is 0, so an engine
    // made with CORVID_FLAG_NOT_READY needs it set before it can be closed.
    if (!(flags & CORVID_FLAG_NOT_READY)) engine->ready = 1;
}

// The flag is tested and cleared under one host lock, so of two calls only the first goes on to
// free; the lock is dropped before the long teardown. The engine record itself stays with the
// caller.
void corvid_close(corvid_engine* engine) {
    if (!engine) return;
    corvid_host_call(CORVID_HOST_LOCK, engine);
    if (!engine->ready) {
        corvid_host_call(CORVID_HOST_UNLOCK, engine);
        return;
    }
    engine->ready = 0;
    corvid_host_call(CORVID_HOST_UNLOCK, engine);

    // Nothing plays any more: the removals need not keep the order.
    engine->order_count = 0;
    engine->current[0] = -1;
    for (int i = 0; i < engine->pattern_slots; i++) corvid_remove_pattern(i, engine);
    smem_free(engine->patterns);
    smem_free(engine->pattern_info);
    engine->patterns = nullptr;
    engine->pattern_info = nullptr;
    engine->pattern_slots = 0;
    smem_free(engine->order);
    engine->order = nullptr;
    engine->order_count = 0;
    smem_free(engine->states);
    engine->states = nullptr;
    engine->state_count = 0;
    smem_free(engine->name);
    engine->name = nullptr;

    // The MIDI input reads ports of the net's client: it goes first.
    corvid_midi_in_close(engine);
    if (engine->net) {
        psynth_net* net = engine->net;
        // Detached before the teardown; from here corvid_frames_per_tick falls back to the
        // engine's own sample rate.
        engine->net = nullptr;
        // Modules send their last note-offs through the client while they go.
        psynth_remove_all_modules(net);
        close_net_midi(net);
        psynth_close(net);
    }
    smem_free(engine->module_events);
    engine->module_events = nullptr;
    engine->module_event_count = 0;
    sring_remove(engine->events);
    engine->events = nullptr;
    smem_free(engine->live_notes);
    engine->live_notes = nullptr;
}

void corvid_set_name(corvid_engine* engine, const char* name) {
    if (!engine) return;
    // Copied before the old name is freed, so name may point into the current one, and a failed
    // allocation leaves the old name in place. Null gives an empty name.
    char* copy = smem_strdup(name ? name : "");
    if (!copy) return;
    smem_free(engine->name);
    engine->name = copy;
}
