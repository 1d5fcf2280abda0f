// The module net: creating and closing a net, adding and removing modules,
// names, flags, channel counts, and direct command delivery with the net's
// defaults.
#include <cstring>
#include <new>

#include "base/shash.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "synth/corvid.h"
#include "synth/psynth.h"
#include "synth/psynth_internal.h"

// Process-wide serial of created modules; seeds per-instance randomness.
static std::atomic<uint32_t> g_module_serial{0};

psynth_module* psynth_get_module(uint32_t mod_num, psynth_net* net) {
    if (!net || !net->mods || mod_num >= net->mods_num) return nullptr;
    psynth_module* m = &net->mods[mod_num];
    if (!(m->flags & PSYNTH_FLAG_EXISTS)) return nullptr;
    return m;
}

// "#rrggbb" into three bytes; anything shorter (or none) gives white.
static void parse_color(const char* text, uint8_t* rgb) {
    rgb[0] = rgb[1] = rgb[2] = 255;
    if (!text || strlen(text) < 7) return;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    for (int i = 0; i < 3; i++) rgb[i] = (uint8_t)(hex(text[1 + i * 2]) * 16 + hex(text[2 + i * 2]));
}

// Zeroes buf[from..to) when from < to (from clamped at 0).
void psynth_zero(float* buf, int from, int to) {
    if (!buf) return;
    if (from < 0) from = 0;
    if (to > from) memset(buf + from, 0, (size_t)(to - from) * sizeof(float));
}

// Makes every output (first output_channels) silent for frames 0..n.
void psynth_silence_outputs(psynth_module* m, int n) {
    for (int ch = 0; ch < m->output_channels && ch < 2; ch++) {
        float* b = m->out_bufs[ch];
        if (!b) continue;
        int mk = m->out_silent_until[ch];
        if (mk < 0) mk = 0;
        psynth_zero(b, mk, n);
        if (m->out_silent_until[ch] < n) m->out_silent_until[ch] = n;
    }
}

void psynth_init(uint32_t flags, int sample_rate, int bpm, int speed, corvid_engine* engine,
                 uint32_t base_version, psynth_net* net) {
    if (!net) return;
    new (net) psynth_net{};
    net->flags = flags;
    smutex_init(&net->mutex, 0);
    net->mods = (psynth_module*)smem_alloc(sizeof(psynth_module) * 4);
    if (net->mods) {
        memset((void*)net->mods, 0, sizeof(psynth_module) * 4);
        net->mods_num = 4;
    }
    net->events = (psynth_event*)smem_alloc(sizeof(psynth_event) * 256);
    net->contexts = (psynth_context*)smem_alloc(sizeof(psynth_context));
    if (net->contexts) {
        memset(net->contexts, 0, sizeof(psynth_context));
        net->contexts[0].net = net;
        net->contexts_num = 1;
    }
    // The MIDI client for module MIDI out is opened by the song engine's
    // owner, which knows the window manager and sound stream.
    if (!(flags & PSYNTH_NET_FLAG_NO_MIDI)) net->ctl_midi_map = shash_new(3);
    if (!(flags & PSYNTH_NET_FLAG_NO_VISUAL)) {
        int size = sprofile_get_int_value("fft", 1024, nullptr);
        if (size < 64) size = 64;
        if (size > 32768) size = 32768;
        net->fft_size = size;
        net->fft_buf = (float*)smem_alloc(sizeof(float) * (size_t)size);
        if (net->fft_buf) memset(net->fft_buf, 0, sizeof(float) * (size_t)size);
    }
    net->fft_module = -1;
    net->sampling_freq = sample_rate;
    net->max_buf_size = (int32_t)((float)sample_rate * 0.02f);
    // Scratch for the modules' renders, made now so that no render allocates.
    if (net->contexts && net->max_buf_size > 0) {
        for (float*& b : net->contexts[0].temp_bufs)
            b = (float*)smem_alloc(sizeof(float) * (size_t)net->max_buf_size);
    }
    net->global_volume = 80;
    net->engine = engine;
    net->base_version = base_version;
    psynth_add_module(0, psynth_default_handler, "Output", PSYNTH_FLAG_OUTPUT, 512, 512, 0, bpm, speed, net);
}

void psynth_close(psynth_net* net) {
    if (!net) return;
    net->closing = 1;
    for (uint32_t i = 0; i < net->mods_num; i++) psynth_remove_module(i, net);
    smem_free(net->mods);
    net->mods = nullptr;
    net->mods_num = 0;
    if (net->ctl_midi_map) {
        // Each binding entry holds its own array of module | controller words.
        shash_iterator it;
        shash_iterator_init(&it, net->ctl_midi_map);
        while (shash_entry* he = shash_iterator_next(&it)) {
            smem_free((void*)(intptr_t)he->value);
            he->value = 0;
        }
    }
    shash_remove(net->ctl_midi_map);
    net->ctl_midi_map = nullptr;
    smem_free(net->midi_in_mods);
    smem_free(net->fft_buf);
    smutex_destroy(&net->mutex);
    smem_free(net->events);
    for (int c = 0; c < net->contexts_num; c++) {
        psynth_context* ctx = &net->contexts[c];
        for (float* b : ctx->temp_bufs) smem_free(b);
        for (float* b : ctx->resampler_bufs) smem_free(b);
    }
    smem_free(net->contexts);
    net->~psynth_net();
    smem_free(net);
}

// The default name of a new module: the type name, or that name with the
// next free number when modules (or freed slots) already carry it.
static void make_unique_name(char* out, const char* base, uint32_t self, psynth_net* net) {
    char b[PSYNTH_MAX_NAME + 1];
    snprintf(b, sizeof(b), "%s", base);
    size_t blen = strlen(b);
    int64_t max_count = 0;
    for (uint32_t i = 0; i < net->mods_num; i++) {
        if (i == self) continue;
        const char* n = net->mods[i].name;
        if (strncmp(n, b, blen) != 0) continue;
        const char* rest = n + blen;
        while (*rest == '_') rest++;
        int64_t count = 0;
        if (*rest == 0) {
            count = 1;
        } else {
            const char* p = rest;
            while (*p >= '0' && *p <= '9') {
                if (count < 1000000000) count = count * 10 + (*p - '0');
                p++;
            }
            if (*p != 0) count = 0;
        }
        if (count > max_count) max_count = count;
    }
    if (max_count < 1) {
        memcpy(out, b, blen + 1);
        return;
    }
    char suffix[24];
    bool digit_end = blen > 0 && b[blen - 1] >= '0' && b[blen - 1] <= '9';
    int slen = snprintf(suffix, sizeof(suffix), "%s%lld", digit_end ? "_" : "", (long long)(max_count + 1));
    if (blen + (size_t)slen > PSYNTH_MAX_NAME) blen = PSYNTH_MAX_NAME - (size_t)slen;
    memcpy(out, b, blen);
    memcpy(out + blen, suffix, (size_t)slen + 1);
}

// A module's mutex, when it has one (a removed slot has none).
static smutex* slot_mutex(const psynth_module* m) {
    return (m->flags & PSYNTH_FLAG_MUTEX) ? m->mutex : nullptr;
}

// A user of the slot array off the render (see slot_gate), and its end.
static void enter_slots(psynth_net* net) {
    std::unique_lock<std::mutex> lock(net->slot_gate);
    net->slot_gate_changed.wait(lock, [net] { return !net->slots_moving; });
    net->slot_users++;
}

static void leave_slots(psynth_net* net) {
    std::lock_guard<std::mutex> lock(net->slot_gate);
    if (--net->slot_users == 0) net->slot_gate_changed.notify_all();
}

// Moves the slot array to a block of cap records with n in use (slots past
// the old count zeroed); false when the block cannot be had. The caller keeps
// the render out; loader and recording threads that change a module's data
// hold its mutex through psynth_lock_module, so the move waits for all of
// them and none reads a moved or freed array.
static bool resize_slots(size_t cap, uint32_t n, psynth_net* net) {
    const uint32_t old_num = net->mods_num;
    {
        std::unique_lock<std::mutex> lock(net->slot_gate);
        net->slot_gate_changed.wait(lock, [net] { return net->slot_users == 0; });
        net->slots_moving = true;
    }
    psynth_module* mods = net->mods;
    if (smem_get_size(mods) / sizeof(psynth_module) != cap)
        mods = (psynth_module*)smem_resize(net->mods, sizeof(psynth_module) * cap);
    if (mods) {
        if (n > old_num) memset((void*)(mods + old_num), 0, sizeof(psynth_module) * (n - old_num));
        net->mods = mods;
        net->mods_num = n;
    }
    {
        std::lock_guard<std::mutex> lock(net->slot_gate);
        net->slots_moving = false;
        net->slot_gate_changed.notify_all();
    }
    return mods != nullptr;
}

static float* alloc_zeroed_floats(size_t n) {
    float* b = (float*)smem_alloc(n * sizeof(float));
    if (b) memset(b, 0, n * sizeof(float));
    return b;
}

// A type query answered from the type's descriptor, or by the handler of a
// type without one.
static int64_t type_query(const psynth_module_type* type, psynth_handler handler, uint32_t mod_num,
                          int command, psynth_net* net) {
    if (type) return psynth_type_answer(type, command);
    psynth_event e{};
    e.command = command;
    return handler((int32_t)mod_num, &e, net);
}

int psynth_add_module(int slot, psynth_handler handler, const char* name, uint32_t flags, int x, int y, int z,
                      int bpm, int speed, psynth_net* net) {
    if (!net || !net->mods) return -1;
    uint32_t mod_num;
    if (slot < 0) {
        mod_num = net->mods_num;
        for (uint32_t i = 0; i < net->mods_num; i++) {
            if (!(net->mods[i].flags & PSYNTH_FLAG_EXISTS)) {
                mod_num = i;
                break;
            }
        }
        if (mod_num == net->mods_num) {
            uint32_t n = net->mods_num + 4;
            // The block grows by half at least, so that a file of thousands
            // of modules costs a few copies, not one per four modules.
            size_t have = smem_get_size(net->mods) / sizeof(psynth_module);
            size_t cap = have >= n ? have : have + have / 2 > n ? have + have / 2 : n;
            if (!resize_slots(cap, n, net)) return -1;
        }
    } else {
        if ((uint32_t)slot >= net->mods_num) return -1;
        mod_num = (uint32_t)slot;
        // The caller removes a module that held the slot; a stale one would
        // leak its buffers here.
        if (net->mods[mod_num].flags & PSYNTH_FLAG_EXISTS) psynth_remove_module(mod_num, net);
    }
    if (!handler) handler = psynth_default_handler;
    // A structural edit keeps the render out: queues that ran full grow now.
    psynth_grow_event_queues(net);
    psynth_module* m = &net->mods[mod_num];
    memset((void*)m, 0, sizeof(psynth_module));
    m->net = net;
    m->handler = handler;
    m->flags = flags | PSYNTH_FLAG_EXISTS;

    psynth_event e{};
    e.command = PSYNTH_CMD_GET_TYPE;
    const psynth_module_type* type = (const psynth_module_type*)(intptr_t)handler((int32_t)mod_num, &e, net);
    m->flags |= (uint32_t)type_query(type, handler, mod_num, PSYNTH_CMD_GET_FLAGS, net);
    m->flags2 |= (uint32_t)type_query(type, handler, mod_num, PSYNTH_CMD_GET_FLAGS2, net);
    m->x = x;
    m->y = y;
    m->z = (uint8_t)z;
    m->scale = 256;
    m->visualizer_pars = sprofile_get_int_value("visualizer_pars", 0xC0101, nullptr);
    parse_color((const char*)(intptr_t)type_query(type, handler, mod_num, PSYNTH_CMD_GET_COLOR, net),
                m->color);
    m->events = (int32_t*)smem_alloc(sizeof(int32_t) * 128);
    m->id = g_module_serial.fetch_add(1, std::memory_order_relaxed);
    bool failed = m->events == nullptr;

    if (name) {
        snprintf(m->name, sizeof(m->name), "%s", name);
    } else if (!(flags & PSYNTH_FLAG_OUTPUT)) {
        const char* type_name =
            (const char*)(intptr_t)type_query(type, handler, mod_num, PSYNTH_CMD_GET_NAME, net);
        if (!type_name || !type_name[0]) type_name = "MODULE";
        make_unique_name(m->name, type_name, mod_num, net);
    }

    m->midi_out_port = -1;
    m->midi_out_bank = -1;
    m->midi_out_prog = -1;
    for (int i = 0; i < 16; i++) m->midi_out_note_id[i] = -1;

    if (m->flags & PSYNTH_FLAG_MUTEX) {
        m->mutex = (smutex*)smem_alloc(sizeof(smutex));
        if (m->mutex) {
            new (m->mutex) smutex{};
            smutex_init(m->mutex, 0);
        } else {
            failed = true;
        }
    }

    int64_t data_size = type_query(type, handler, mod_num, PSYNTH_CMD_GET_DATA_SIZE, net);
    if (data_size > 0) {
        m->data = smem_alloc((size_t)data_size);
        if (m->data)
            memset(m->data, 0, (size_t)data_size);
        else
            failed = true;
    }
    if (failed) {
        psynth_remove_module(mod_num, net);
        return -1;
    }

    psynth_register_ctl_table(mod_num, type, net);
    e = psynth_event{};
    e.command = PSYNTH_CMD_INIT;
    handler((int32_t)mod_num, &e, net);
    m = &net->mods[mod_num];
    m->flags |= PSYNTH_FLAG_INITIALIZED;
    m->input_channels = (int32_t)type_query(type, handler, mod_num, PSYNTH_CMD_GET_INPUTS, net);
    m->output_channels = (int32_t)type_query(type, handler, mod_num, PSYNTH_CMD_GET_OUTPUTS, net);
    m = &net->mods[mod_num];

    int channels = m->input_channels > m->output_channels ? m->input_channels : m->output_channels;
    if (channels > 2) channels = 2;
    size_t frames = net->max_buf_size > 0 ? (size_t)net->max_buf_size : 0;
    if (!(net->flags & PSYNTH_NET_FLAG_NO_BUFFERS)) {
        for (int ch = 0; ch < channels; ch++) {
            m->in_bufs[ch] = alloc_zeroed_floats(frames);
            m->in_silent_until[ch] = net->max_buf_size;
            if (!m->in_bufs[ch]) failed = true;
            if (!(m->flags & PSYNTH_FLAG_OUTPUT)) {
                m->out_bufs[ch] = alloc_zeroed_floats(frames);
                m->out_silent_until[ch] = net->max_buf_size;
                if (!m->out_bufs[ch]) failed = true;
            }
        }
    }
    if (!(net->flags & PSYNTH_NET_FLAG_NO_VISUAL) && !(m->flags & PSYNTH_FLAG_NO_SCOPE)) {
        for (int ch = 0; ch < channels; ch++) {
            m->scope_bufs[ch] = alloc_zeroed_floats(PSYNTH_SCOPE_SIZE);
            if (!m->scope_bufs[ch]) failed = true;
        }
    }
    if (failed) {
        psynth_remove_module(mod_num, net);
        return -1;
    }

    if (m->flags & PSYNTH_FLAG_GET_TEMPO) {
        e = psynth_event{};
        e.command = PSYNTH_CMD_TEMPO;
        e.tempo.param = bpm > 0 ? (int32_t)((int64_t)net->sampling_freq * 15360 / bpm / 24) : 0;
        e.tempo.bpm = (uint16_t)bpm;
        e.tempo.speed = (uint8_t)speed;
        handler((int32_t)mod_num, &e, net);
    }
    return (int)mod_num;
}

// Writes -1 over every entry of the list equal to target; true when any.
static bool unlink_entries(int32_t* list, int32_t num, int32_t target) {
    bool changed = false;
    for (int32_t i = 0; i < num; i++) {
        if (list[i] == target) {
            list[i] = -1;
            changed = true;
        }
    }
    return changed;
}

void psynth_remove_module(uint32_t mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return;
    // Events a script queued for this module must not reach the next one
    // that takes its slot.
    if (net->engine && net->engine->net == net) corvid_drop_module_events(mod_num, net->engine);
    psynth_do_command(mod_num, PSYNTH_CMD_CLOSE, net);
    m = &net->mods[mod_num];
    smem_free(m->events);
    m->events = nullptr;
    m->events_num = 0;
    smem_free(m->data);
    m->data = nullptr;
    if (m->chunks) {
        size_t cap = smem_get_size(m->chunks) / sizeof(psynth_chunk*);
        for (size_t i = 0; i < cap; i++) {
            if (m->chunks[i]) {
                smem_free(m->chunks[i]->data);
                smem_free(m->chunks[i]);
            }
        }
        smem_free(m->chunks);
        m->chunks = nullptr;
    }
    if (!(net->flags & PSYNTH_NET_FLAG_NO_BUFFERS)) {
        for (int ch = 0; ch < 2; ch++) {
            smem_free(m->in_bufs[ch]);
            smem_free(m->out_bufs[ch]);
        }
    }
    for (int ch = 0; ch < 2; ch++) {
        m->in_bufs[ch] = m->out_bufs[ch] = nullptr;
        smem_free(m->scope_bufs[ch]);
        m->scope_bufs[ch] = nullptr;
    }
    psynth_midi_remove_module(mod_num, net);
    m = &net->mods[mod_num];
    smem_free(m->midi_out_name);
    m->midi_out_name = nullptr;
    m->midi_out_port = -1;

    // Both sides of every link go; partners hear about their changed lists.
    if (m->input_links) {
        for (int32_t i = 0; i < m->input_links_num; i++) {
            int32_t src = m->input_links[i];
            psynth_module* s = psynth_get_module((uint32_t)src, net);
            if (!s || !s->output_links) continue;
            if (unlink_entries(s->output_links, s->output_links_num, (int32_t)mod_num))
                psynth_do_command((uint32_t)src, PSYNTH_CMD_OUTPUT_LINKS_CHANGED, net);
        }
        m = &net->mods[mod_num];
        smem_free(m->input_links);
        m->input_links = nullptr;
        m->input_links_num = 0;
        psynth_do_command(mod_num, PSYNTH_CMD_INPUT_LINKS_CHANGED, net);
    }
    m = &net->mods[mod_num];
    if (m->output_links) {
        for (int32_t i = 0; i < m->output_links_num; i++) {
            int32_t dst = m->output_links[i];
            psynth_module* d = psynth_get_module((uint32_t)dst, net);
            if (!d || !d->input_links) continue;
            if (unlink_entries(d->input_links, d->input_links_num, (int32_t)mod_num))
                psynth_do_command((uint32_t)dst, PSYNTH_CMD_INPUT_LINKS_CHANGED, net);
        }
        m = &net->mods[mod_num];
        smem_free(m->output_links);
        m->output_links = nullptr;
        m->output_links_num = 0;
        psynth_do_command(mod_num, PSYNTH_CMD_OUTPUT_LINKS_CHANGED, net);
    }
    m = &net->mods[mod_num];
    smem_free(m->ctls);
    m->ctls = nullptr;
    m->ctls_num = 0;
    if (m->mutex) {
        smutex_destroy(m->mutex);
        m->mutex->~smutex();
        smem_free(m->mutex);
        m->mutex = nullptr;
    }
    m->flags = 0;
}

void psynth_remove_all_modules(psynth_net* net) {
    if (!net) return;
    for (uint32_t i = 1; i < net->mods_num; i++) psynth_remove_module(i, net);
}

void psynth_shrink_modules(psynth_net* net) {
    if (!net || !net->mods || net->mods_num <= 1) return;
    uint32_t n = net->mods_num;
    while (n > 1 && !(net->mods[n - 1].flags & PSYNTH_FLAG_EXISTS)) n--;
    if (n == net->mods_num) return;
    resize_slots(n, n, net);
}

int psynth_find_module(const char* name, psynth_net* net) {
    if (!name || !net || !net->mods) return -1;
    for (uint32_t i = 0; i < net->mods_num; i++) {
        psynth_module* m = &net->mods[i];
        if ((m->flags & PSYNTH_FLAG_EXISTS) && strcmp(m->name, name) == 0) return (int)i;
    }
    return -1;
}

void psynth_set_module_name(uint32_t mod_num, const char* name, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !name) return;
    snprintf(m->name, sizeof(m->name), "%s", name);
}

void psynth_set_module_flags(uint32_t mod_num, uint32_t set, uint32_t clear, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (m) m->flags = (m->flags & ~clear) | set;
}

void psynth_set_module_flags2(uint32_t mod_num, uint32_t set, uint32_t clear, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (m) m->flags2 = (m->flags2 & ~clear) | set;
}

smutex* psynth_get_module_mutex(uint32_t mod_num, psynth_net* net) {
    if (!net) return nullptr;
    // Asked by threads that hold no other lock yet: the slot array must not
    // move under this read.
    enter_slots(net);
    psynth_module* m = psynth_get_module(mod_num, net);
    smutex* mx = m ? slot_mutex(m) : nullptr;
    leave_slots(net);
    if (m && !mx) slog_printf("Module %s has no mutex!\n", m->name);
    return mx;
}

int psynth_lock_module(uint32_t mod_num, psynth_net* net) {
    if (!net) return -1;
    enter_slots(net);
    psynth_module* m = psynth_get_module(mod_num, net);
    smutex* mx = m ? slot_mutex(m) : nullptr;
    if (mx && smutex_lock(mx) == 0) return 0;
    leave_slots(net);
    if (m && !mx) slog_printf("Module %s has no mutex!\n", m->name);
    return -1;
}

void psynth_unlock_module(uint32_t mod_num, psynth_net* net) {
    if (!net) return;
    // The slot array stays where it was when the lock was taken. A module
    // without a mutex: its lock took nothing.
    psynth_module* m = psynth_get_module(mod_num, net);
    smutex* mx = m ? slot_mutex(m) : nullptr;
    if (!mx) return;
    smutex_unlock(mx);
    leave_slots(net);
}

int psynth_get_number_of_inputs(uint32_t mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    return m ? m->input_channels : 0;
}

int psynth_get_number_of_outputs(uint32_t mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    return m ? m->output_channels : 0;
}

// A channel that goes out of use is left silent, so nobody reads stale sound.
static void set_channels(int channels, int32_t* count, float** bufs, int32_t* markers, psynth_net* net) {
    if (*count == channels) return;
    *count = channels;
    if (net->flags & PSYNTH_NET_FLAG_NO_BUFFERS) return;
    if (channels >= 2) return;
    for (int ch = channels < 0 ? 0 : channels; ch < 2; ch++) {
        if (!bufs[ch]) continue;
        psynth_zero(bufs[ch], markers[ch], net->max_buf_size);
        markers[ch] = net->max_buf_size;
    }
}

void psynth_set_number_of_inputs(int channels, uint32_t mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (m) set_channels(channels, &m->input_channels, m->in_bufs, m->in_silent_until, net);
}

void psynth_set_number_of_outputs(int channels, uint32_t mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (m) set_channels(channels, &m->output_channels, m->out_bufs, m->out_silent_until, net);
}
