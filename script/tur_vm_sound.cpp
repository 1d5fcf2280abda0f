// The VM's sound stream and the script's audio function: set-up on the
// script thread, rendering on the audio thread. The render path runs with the
// stream's slot lock held; once its buffers have reached the largest block it
// never allocates, waits or logs.
#include "script/tur_vm_sound.h"

#include <cstring>
#include <mutex>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "shell/kestrel.h"
#include "platform/sound/sound.h"
#include "script/tur_container.h"
#include "wm/wm.h"

#define FRAC_BITS 14
#define FRAC_ONE (1u << FRAC_BITS)
#define FRAC_MASK (FRAC_ONE - 1)
#define HISTORY_FRAMES 16u

static kestrel_engine* vm_engine(tur_vm* vm) {
    return vm->wm ? vm->wm->engine : nullptr;
}
static kestrel_sound_engine* vm_sound_engine(tur_vm* vm) {
    kestrel_engine* e = vm_engine(vm);
    return e ? &e->sound : nullptr;
}

// Script threads open and close the stream by count (synth instances, the
// audio callback) at the same time, and read it or switch its input
// meanwhile. g_users guards the count and the pointer and is held only
// briefly, with no other lock taken inside it: a thread inside a lock
// section on the stream (its slot lock) takes it too. The stream's start
// and end take the sound core's locks, the end also the slot lock; they
// run under g_life, which only the first user and the last take, and which
// a thread inside a lock section never needs (its section's instance is a
// user).
static std::mutex g_users;
static std::mutex g_life;

static kestrel_sound* start_stream(tur_vm* vm) {
    kestrel_sound* s = (kestrel_sound*)smem_alloc(sizeof(kestrel_sound));
    if (!s) return nullptr;
    memset((void*)s, 0, sizeof(kestrel_sound));
    if (kestrel_sound_init(s, vm_sound_engine(vm), 0, -1, -1, 0) != 0) {
        // Drop the audio options so that the next start tries the defaults.
        static const char* const keys[] = {"audiodriver", "audiodevice", "audiodevice_in", "buffer",
                                           "frequency"};
        for (const char* k : keys) sprofile_remove_key(k, nullptr);
        sprofile_save(nullptr);
        slog_error_report(vm_engine(vm));
        smem_free(s);
        return nullptr;
    }
    return s;
}

// One more user of a stream that is there already; false when there is none.
static bool join_stream(tur_vm* vm) {
    std::lock_guard<std::mutex> lock(g_users);
    if (!vm->sound) return false;
    vm->sound_users++;
    return true;
}

int32_t tur_vm_sound_acquire(tur_vm* vm) {
    if (!vm) return -2;
    if (join_stream(vm)) return 0;
    std::lock_guard<std::mutex> life(g_life);
    if (join_stream(vm)) return 0;
    kestrel_sound* s = start_stream(vm);
    if (!s) return -2;
    std::lock_guard<std::mutex> lock(g_users);
    vm->sound = s;
    vm->sound_users = 1;
    return 0;
}

void tur_vm_sound_release(tur_vm* vm) {
    if (!vm) return;
    {
        std::lock_guard<std::mutex> lock(g_users);
        if (!vm->sound || vm->sound_users <= 0) return;
        if (vm->sound_users > 1) {
            vm->sound_users--;
            return;
        }
    }
    // Perhaps the last user: the end runs under g_life, so that a new
    // start waits for it.
    std::lock_guard<std::mutex> life(g_life);
    kestrel_sound* s;
    {
        std::lock_guard<std::mutex> lock(g_users);
        if (!vm->sound || vm->sound_users <= 0) return;
        if (--vm->sound_users > 0) return;
        s = vm->sound;
        vm->sound = nullptr;
    }
    kestrel_sound_deinit(s);
    smem_free(s);
}

int32_t tur_vm_audio_sample_rate(int32_t source, tur_vm* vm) {
    if (!vm) return 0;
    if (source) {
        // Held as a user meanwhile (another thread may be ending the
        // stream); the rate is the sound core's to read, outside g_users.
        if (!join_stream(vm)) return sprofile_get_int_value("frequency", 44100, nullptr);
        int32_t rate = kestrel_sound_get_rate(vm->sound);
        tur_vm_sound_release(vm);
        return rate;
    }
    return vm->audio_callback >= 0 ? vm->audio_rate : 0;
}

void tur_vm_sound_input(int on, tur_vm* vm) {
    // The switch holds the stream as a user meanwhile: another thread's
    // release can't end it under the switch.
    if (!vm || !join_stream(vm)) return;
    kestrel_sound_input(vm->sound, on);
    vm->audio_input += on ? 1 : -1;
    tur_vm_sound_release(vm);
}

bool tur_vm_audio_container(int32_t number, const tur_vm* vm) {
    if (!vm || number < 0) return false;
    return number == vm->audio_out_list || number == vm->audio_in_list || number == vm->audio_out_ch[0] ||
           number == vm->audio_out_ch[1] || number == vm->audio_in_ch[0] || number == vm->audio_in_ch[1];
}

// The records a channel container shows in turn (at most TUR_AUDIO_RECS):
// immutable and never freed while kept, so that the render allocates
// nothing once warmed up while a program thread may still read a record
// the channel showed before.
static tur_container** channel_records(int32_t number, tur_vm* vm) {
    for (int k = 0; k < 2; k++) {
        if (number == vm->audio_out_ch[k]) return vm->audio_ch_recs[k];
        if (number == vm->audio_in_ch[k]) return vm->audio_ch_recs[2 + k];
    }
    return nullptr;
}

// Points a channel container at (part of) a buffer of the audio thread, or
// at none, by publishing the record of that shape. Its blocks are the
// engine's. Called by the render, or under the sound lock.
static void set_channel(int32_t number, int32_t type, void* data, uint32_t frames, tur_vm* vm) {
    tur_container* old = tur_vm_get_container(number, vm);
    tur_container** recs = channel_records(number, vm);
    if (!old || !recs) return;
    const uint64_t size = data ? frames : 0;
    if (old->type == type && old->data == data && old->size == size) return;
    tur_container* rec = nullptr;
    int room = -1;
    bool old_kept = false;
    for (int i = 0; i < TUR_AUDIO_RECS; i++) {
        tur_container* r = recs[i];
        if (r == old) old_kept = true;
        if (r && r->type == type && r->data == data && r->size == size) rec = r;
        if ((!r || r != old) && (room < 0 || !r)) room = i;
    }
    if (!rec) {
        if (room < 0) return;
        rec = (tur_container*)smem_alloc(sizeof(tur_container));
        if (!rec) return;
        memset((void*)rec, 0, sizeof(*rec));
        rec->type = type;
        rec->xsize = data ? (int32_t)frames : 0;
        rec->ysize = 1;
        rec->size = size;
        rec->data = data;
        rec->serial = old->serial;
        rec->alpha = old->alpha.load();
        rec->key = old->key.load();
        // A record it replaces in the list may still be read.
        if (recs[room]) tur_container_retire_record(recs[room], vm);
        recs[room] = rec;
    }
    rec->flags = old->flags | CFLAG_STATIC_DATA;
    rec->ext.store(tur_ext(old), std::memory_order_release);
    if (!__atomic_compare_exchange_n(&vm->c[number], &old, rec, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    if (!old_kept) tur_container_retire_record(old, vm);
}

void tur_vm_audio_free_records(tur_vm* vm) {
    for (int k = 0; k < 4; k++) {
        int32_t number = k < 2 ? vm->audio_out_ch[k] : vm->audio_in_ch[k - 2];
        tur_container* shown = tur_vm_get_container(number, vm);
        for (int i = 0; i < TUR_AUDIO_RECS; i++) {
            tur_container* r = vm->audio_ch_recs[k][i];
            // The one in the slot goes with the container; the others alone.
            if (r && r != shown) smem_free(r);
            vm->audio_ch_recs[k][i] = nullptr;
        }
    }
}

// A buffer that channel containers show grows into a new block; the old one
// is retired (a program thread may still read a channel's older record).
static void* grow_buffer(void* block, size_t size, tur_vm* vm) {
    if (block && smem_get_size(block) >= size) return block;
    void* b = smem_resize_zero(nullptr, size);
    if (!b) return nullptr;
    if (block) {
        memcpy(b, block, smem_get_size(block));
        tur_retire_block(vm, block);
    }
    return b;
}

static void detach_channel(int32_t number, tur_vm* vm) {
    set_channel(number, TUR_INT32, nullptr, 0, vm);
}

static int32_t new_system_container(int32_t xsize, void* data, int32_t flags, tur_vm* vm) {
    return tur_vm_new_container(-1, xsize, 1, TUR_INT32, data, vm, flags);
}

// The lists and channel containers handed to the audio function; the
// channel containers never own their data.
static void make_lists(tur_vm* vm) {
    if (vm->audio_out_list >= 0) return;
    vm->audio_out_list = new_system_container(2, nullptr, CFLAG_SYSTEM, vm);
    vm->audio_in_list = new_system_container(2, nullptr, CFLAG_SYSTEM, vm);
    const int32_t flags = CFLAG_STATIC_DATA | CFLAG_SYSTEM;
    for (int k = 0; k < 2; k++) {
        vm->audio_out_ch[k] = new_system_container(1, &vm->dummy_pixel, flags, vm);
        vm->audio_in_ch[k] = new_system_container(1, &vm->dummy_pixel, flags, vm);
    }
}

// Program threads' set_audio_callback() calls take turns here, so that each
// change is whole: which stream user and sound slot the callback holds is
// known to one thread at a time (both are taken and given back under it).
// The audio thread never takes it: see audio_request.
//
// Lock order of the setters: the stream's sound lock (slot_mutex), then
// g_setters, then g_users (g_life, then g_users, to start a stream). A
// program's cv_lock() holds the sound lock across its own code, which may
// set the callback: a setter therefore takes the sound lock before
// g_setters, never while holding it. A stream's end takes g_life, then the
// sound lock: a setter lets go of both the sound lock and g_setters first.
static std::mutex g_setters;

static kestrel_sound* current_sound(tur_vm* vm) {
    std::lock_guard<std::mutex> lock(g_users);
    return vm->sound;
}

// A change the callback asks for from inside itself, on the audio thread.
// It takes effect after the call returns (the last one asked for holds):
// the audio thread neither frees what the call uses nor waits or allocates
// for it. A clear stops the calls; the slot, the stream user and the
// buffers go with the next change made outside the callback, or at the VM's
// end.
struct audio_request {
    tur_vm* vm;  // the VM whose callback this thread is running, or null
    bool asked;
    int32_t callback;  // -1: clear
    tur_vm_cell data;
    int32_t rate, type, channels, flags;
};
static thread_local audio_request t_request;

int32_t tur_vm_audio_set_callback(int32_t callback, tur_vm_cell data, int32_t rate, int32_t type,
                                  int32_t channels, int32_t flags, tur_vm* vm) {
    if (!vm) return -1;
    bool clear = callback < 0;
    if (!clear) {
        if ((uint32_t)callback >= vm->code_size) {
            tur_vm_logf(vm, "set_audio_callback() error: wrong function address %d\n", (int)callback);
            return -1;
        }
        if (type == TUR_CTYPE_PIXEL) type = TUR_INT32;
        if (type < 0 || type >= TUR_CTYPES || channels < 1 || channels > 2 || rate < 0) {
            tur_vm_logf(vm, "set_audio_callback() error: wrong rate %d, type %d or channels %d\n", (int)rate,
                        (int)type, (int)channels);
            return -1;
        }
    }
    if (t_request.vm == vm) {
        t_request = {vm, true, clear ? -1 : callback, data, rate, type, channels, flags};
        return 0;
    }

    // The sound lock first, then g_setters (see g_setters). This call is a
    // user of the stream meanwhile, so that no other setter ends the stream
    // under its lock; a set's user becomes the callback's when it takes a
    // slot.
    bool user = clear ? join_stream(vm) : tur_vm_sound_acquire(vm) == 0;
    if (!clear && !user) return -1;
    kestrel_sound* locked = user ? current_sound(vm) : nullptr;
    if (locked && clear) {
        // A function that never returns keeps the sound lock on the audio
        // thread: stop it through its running flag until the lock is ours.
        while (smutex_trylock(&locked->slot_mutex) != 0) {
            tur_vm_thread* t = vm->threads[TUR_THREAD_AUDIO];
            if (t) t->running = 0;
            stime_sleep_ms(1);
        }
    } else if (locked) {
        kestrel_sound_lock(locked);
    }
    std::unique_lock<std::mutex> turn(g_setters);
    // Lets go of the sound lock, then of this call's user (which may end the
    // stream: never under its lock).
    auto unlock_sound = [&]() {
        if (locked && clear)
            smutex_unlock(&locked->slot_mutex);
        else if (locked)
            kestrel_sound_unlock(locked);
        locked = nullptr;
    };
    auto done = [&](int32_t r) {
        unlock_sound();
        if (turn.owns_lock()) turn.unlock();
        // The stream's end waits for the device: nothing held meanwhile.
        tur_vm_quiescent(vm);
        if (user) tur_vm_sound_release(vm);
        user = false;
        return r;
    };
    // The slot, not the function: a callback that cleared itself keeps its
    // slot and stream user until now.
    bool had = vm->sound_slot >= 0;
    if (clear && !had) return done(0);
    if (clear) {
        // Marked gone so that the render returns at once.
        vm->audio_callback = -1;
        // The slot goes before the stream: once it is removed the render
        // thread no longer reaches this VM.
        kestrel_sound_remove_slot_callback(vm->sound, vm->sound_slot);
        vm->sound_slot = -1;
    } else if (!had) {
        // The audio thread runs slot 31 without the threads mutex: make it here.
        if (!vm->threads[TUR_THREAD_AUDIO]) {
            if (tur_vm_new_thread(TUR_THREAD_AUDIO, vm) != TUR_THREAD_AUDIO) return done(-1);
            vm->threads[TUR_THREAD_AUDIO]->running = 0;
        }
    }

    if (!clear && rate == 0) rate = tur_vm_audio_sample_rate(1, vm);

    kestrel_sound_lock(vm->sound);
    // The render grows these under the lock.
    void* old[4] = {vm->audio_out_buf[0], vm->audio_out_buf[1], vm->audio_in_buf[0], vm->audio_in_buf[1]};
    vm->audio_callback = clear ? -1 : callback;
    vm->audio_data = data;
    if (!clear) {
        vm->audio_rate = rate;
        vm->audio_type = type;
        vm->audio_channels = channels;
        vm->audio_flags = flags;
    }
    vm->audio_acc = 0;
    vm->audio_produced = 0;
    vm->audio_filled = 0;
    vm->audio_read_pos = 0;
    vm->audio_out_buf[0] = vm->audio_out_buf[1] = nullptr;
    vm->audio_in_buf[0] = vm->audio_in_buf[1] = nullptr;
    // The input channels point into the buffers freed below.
    for (int c = 0; c < 2; c++) {
        detach_channel(vm->audio_out_ch[c], vm);
        detach_channel(vm->audio_in_ch[c], vm);
    }
    if (!clear) make_lists(vm);
    kestrel_sound_unlock(vm->sound);
    // Records of the channels that showed them may still be read.
    for (void* b : old) tur_retire_block(vm, b);

    if (clear) {
        // Both let go before the stream may end.
        unlock_sound();
        turn.unlock();
        tur_vm_quiescent(vm);
        tur_vm_sound_release(vm);
    } else if (!had) {
        int slot = kestrel_sound_take_slot(vm->sound, tur_vm_audio_render, vm);
        if (slot < 0) {
            tur_vm_logf(vm, "set_audio_callback() error: no free sound slot\n");
            vm->audio_callback = -1;  // (the sound lock is still this call's)
            return done(-1);
        }
        vm->sound_slot = slot;
        kestrel_sound_play_slot(vm->sound, slot);
        user = false;  // the callback's from now on
    }
    return done(0);
}

// What the callback asked for from inside its call, now that the call is
// over and its output written; under the slot lock, like the render.
static void apply_request(tur_vm* vm, kestrel_sound* sound) {
    audio_request q = t_request;
    t_request = {};
    if (!q.asked) return;
    vm->audio_callback = q.callback;
    vm->audio_data = q.data;
    if (q.callback >= 0) {
        vm->audio_rate = q.rate ? q.rate : sound->freq;
        vm->audio_type = q.type;
        vm->audio_channels = q.channels;
        vm->audio_flags = q.flags;
    }
    // The buffers stay (and grow for the new type as the render needs):
    // they are freed off the audio thread.
    vm->audio_acc = 0;
    vm->audio_produced = 0;
    vm->audio_filled = 0;
    vm->audio_read_pos = 0;
}

// Render path -------------------------------------------------------------

static inline int32_t clamp16(int64_t v) {
    return v > 32767 ? 32767 : (v < -32767 ? -32767 : (int32_t)v);
}

static inline int32_t float_to_int(float f, float scale, int32_t limit) {
    float v = f * scale;
    if (!(v == v)) return 0;
    if (v >= (float)limit) return limit;
    if (v <= (float)-limit) return -limit;
    return (int32_t)v;
}

// Device input sample (16-bit or float) into a script sample.
static void convert_input(const void* in, int in_mode, int in_channels, int ch, uint32_t frames,
                          uint32_t count, void* dst, int32_t type) {
    uint32_t step = (uint32_t)((uint64_t)frames * 32768u / count);
    for (uint32_t i = 0; i < count; i++) {
        size_t k = (size_t)(((uint64_t)i * step) >> 15) * (size_t)in_channels + (size_t)ch;
        if (in_mode == KESTREL_SOUND_MODE_FLOAT32) {
            float f = ((const float*)in)[k];
            switch (type) {
                case TUR_INT8:
                    ((int8_t*)dst)[i] = (int8_t)float_to_int(f, 128.0f, 127);
                    break;
                case TUR_INT16:
                    ((int16_t*)dst)[i] = (int16_t)float_to_int(f, 32768.0f, 32767);
                    break;
                case TUR_INT32:
                    ((int32_t*)dst)[i] = float_to_int(f, 32768.0f, 32767);
                    break;
                case TUR_FLOAT32:
                    ((float*)dst)[i] = f;
                    break;
                default:
                    break;
            }
        } else {
            int16_t s = ((const int16_t*)in)[k];
            switch (type) {
                case TUR_INT8:
                    ((int8_t*)dst)[i] = (int8_t)(s >> 8);
                    break;
                case TUR_INT16:
                    ((int16_t*)dst)[i] = s;
                    break;
                case TUR_INT32:
                    ((int32_t*)dst)[i] = s;
                    break;
                case TUR_FLOAT32:
                    ((float*)dst)[i] = (float)s * (1.0f / 32768.0f);
                    break;
                default:
                    break;
            }
        }
    }
}

// One output sample from script frame p (and p + 1 with weight f when
// interpolating), as a 16-bit value or a float.
static inline int32_t sample_int16(const void* buf, int32_t type, uint32_t p, uint32_t q, uint32_t f,
                                   bool interp) {
    switch (type) {
        case TUR_INT8: {
            const int8_t* b = (const int8_t*)buf;
            if (!interp) return (int32_t)(int16_t)(uint16_t)((uint32_t)(uint8_t)b[p] << 8);
            int32_t mix = b[p] * (int32_t)(FRAC_MASK - f) + b[q] * (int32_t)f;
            return (mix >> 6) & ~0xFF;
        }
        case TUR_INT16: {
            const int16_t* b = (const int16_t*)buf;
            if (!interp) return b[p];
            return (b[p] * (int32_t)(FRAC_MASK - f) + b[q] * (int32_t)f) >> FRAC_BITS;
        }
        case TUR_INT32: {
            const int32_t* b = (const int32_t*)buf;
            if (!interp) return clamp16(b[p]);
            return clamp16(((int64_t)b[p] * (FRAC_MASK - f) + (int64_t)b[q] * f) >> FRAC_BITS);
        }
        case TUR_FLOAT32: {
            const float* b = (const float*)buf;
            if (!interp) return float_to_int(b[p], 32767.0f, 32767);
            float w = (float)f * (1.0f / FRAC_ONE);
            return float_to_int(b[p] * (1.0f - w) + b[q] * w, 32768.0f, 32767);
        }
        default:
            return 0;
    }
}

static inline float sample_float(const void* buf, int32_t type, uint32_t p, uint32_t q, uint32_t f,
                                 bool interp) {
    switch (type) {
        case TUR_INT8: {
            const int8_t* b = (const int8_t*)buf;
            int32_t v = interp ? (b[p] * (int32_t)(FRAC_MASK - f) + b[q] * (int32_t)f) >> FRAC_BITS : b[p];
            return (float)v * (1.0f / 128.0f);
        }
        case TUR_INT16: {
            const int16_t* b = (const int16_t*)buf;
            int32_t v = interp ? (b[p] * (int32_t)(FRAC_MASK - f) + b[q] * (int32_t)f) >> FRAC_BITS : b[p];
            return (float)v * (1.0f / 32768.0f);
        }
        case TUR_INT32: {
            const int32_t* b = (const int32_t*)buf;
            int64_t v = interp ? ((int64_t)b[p] * (FRAC_MASK - f) + (int64_t)b[q] * f) >> FRAC_BITS : b[p];
            return (float)v * (1.0f / 32768.0f);
        }
        case TUR_FLOAT32: {
            const float* b = (const float*)buf;
            if (!interp) return b[p];
            float w = (float)f * (1.0f / FRAC_ONE);
            return b[p] * (1.0f - w) + b[q] * w;
        }
        default:
            return 0.0f;
    }
}

// Writes frames device frames from the script buffers, starting at the read
// position; gives the position after them.
static uint32_t write_output(tur_vm* vm, kestrel_sound* sound, void* out, uint32_t frames, uint32_t d) {
    int32_t type = vm->audio_type;
    bool interp = (vm->audio_flags & AUDIO_FLAG_INTERP2) != 0;
    int channels = sound->channels;
    const void* left = vm->audio_out_buf[0];
    const void* right = vm->audio_channels > 1 ? vm->audio_out_buf[1] : left;
    uint32_t last = vm->audio_filled ? vm->audio_filled - 1 : 0;
    uint32_t pos = vm->audio_read_pos;
    bool known = type == TUR_INT8 || type == TUR_INT16 || type == TUR_INT32 || type == TUR_FLOAT32;
    bool is_float = sound->mode == KESTREL_SOUND_MODE_FLOAT32;
    for (uint32_t i = 0; i < frames; i++, pos += d) {
        uint32_t p = pos >> FRAC_BITS;
        uint32_t f = pos & FRAC_MASK;
        if (p > last) p = last;  // never past the buffer, whatever the rates
        uint32_t q = p < last ? p + 1 : p;
        for (int c = 0; c < channels; c++) {
            const void* src = c == 0 ? left : right;
            size_t k = (size_t)i * (size_t)channels + (size_t)c;
            if (is_float)
                ((float*)out)[k] = known && c < 2 ? sample_float(src, type, p, q, f, interp) : 0.0f;
            else
                ((int16_t*)out)[k] = (int16_t)(known && c < 2 ? sample_int16(src, type, p, q, f, interp) : 0);
        }
    }
    return pos;
}

int32_t tur_vm_audio_render(kestrel_sound* sound, int slot_index) {
    if (!sound || slot_index < 0 || slot_index >= KESTREL_SOUND_SLOTS) return 0;
    kestrel_sound_slot* slot = &sound->slots[slot_index];
    tur_vm* vm = (tur_vm*)slot->user_data;
    if (!vm || vm->audio_callback < 0 || slot->frames <= 0) return 0;
    // The audio thread reads and republishes the lists and channels as the
    // audio slot's participant (the callback's run nests in it).
    tur_qs_slot online(vm, TUR_THREAD_AUDIO);

    uint32_t frames = (uint32_t)slot->frames;
    uint32_t d = FRAC_ONE;
    if (vm->audio_rate != sound->freq && sound->freq > 0)
        d = (uint32_t)((uint64_t)(uint32_t)vm->audio_rate * FRAC_ONE / (uint32_t)sound->freq);
    vm->audio_acc += frames * d;
    uint32_t e = ((vm->audio_acc >> FRAC_BITS) - vm->audio_produced + 2) & 0x3FFFF;
    vm->audio_produced += e;

    int32_t result = 0;
    if (e) {
        int32_t type = vm->audio_type;
        size_t ts = (size_t)g_tur_type_size[type];
        int channels = vm->audio_channels;

        // Output buffers: keep a history of 16 frames in front of the new ones.
        if (vm->audio_out_buf[0]) {
            uint32_t filled = vm->audio_filled;
            if (filled > HISTORY_FRAMES) {
                uint32_t drop = filled - HISTORY_FRAMES;
                for (int c = 0; c < channels; c++)
                    memmove(vm->audio_out_buf[c], (char*)vm->audio_out_buf[c] + drop * ts,
                            HISTORY_FRAMES * ts);
                vm->audio_read_pos -= drop << FRAC_BITS;
                filled = HISTORY_FRAMES;
            }
            filled += e;
            for (int c = 0; c < channels; c++) {
                void* b = grow_buffer(vm->audio_out_buf[c], filled * ts, vm);
                if (!b) {
                    vm->audio_filled = filled - e;
                    vm->audio_read_pos += frames * d;
                    return 0;
                }
                vm->audio_out_buf[c] = b;
            }
            vm->audio_filled = filled;
        } else {
            for (int c = 0; c < channels; c++) {
                vm->audio_out_buf[c] = grow_buffer(nullptr, e * ts, vm);
                if (!vm->audio_out_buf[c]) {
                    tur_retire_block(vm, vm->audio_out_buf[0]);
                    vm->audio_out_buf[0] = nullptr;
                    vm->audio_read_pos += frames * d;
                    return 0;
                }
            }
            vm->audio_filled = e;
            vm->audio_read_pos = 0;
        }
        uint32_t kept = vm->audio_filled - e;

        tur_container* list = tur_vm_get_container(vm->audio_out_list, vm);
        if (list && list->size >= 2 && list->type == TUR_INT32) {
            ((int32_t*)list->data)[0] = vm->audio_out_ch[0];
            ((int32_t*)list->data)[1] = channels > 1 ? vm->audio_out_ch[1].load() : -1;
        }
        for (int c = 0; c < channels; c++)
            set_channel(vm->audio_out_ch[c], type, (char*)vm->audio_out_buf[c] + kept * ts, e, vm);

        int32_t in_list = -1;
        if (vm->audio_input.load(std::memory_order_relaxed) != 0 && slot->in) {
            tur_container* il = tur_vm_get_container(vm->audio_in_list, vm);
            if (il && il->size >= 2 && il->type == TUR_INT32) {
                ((int32_t*)il->data)[0] = vm->audio_in_ch[0];
                ((int32_t*)il->data)[1] = channels > 1 ? vm->audio_in_ch[1].load() : -1;
                in_list = vm->audio_in_list;
            }
            for (int c = 0; c < channels; c++) {
                void* data = vm->audio_in_buf[0];
                if (c < sound->in_channels) {
                    void* b = grow_buffer(vm->audio_in_buf[c], e * ts, vm);
                    if (b) {
                        vm->audio_in_buf[c] = b;
                        convert_input(slot->in, sound->in_mode, sound->in_channels, c, frames, e, b, type);
                    }
                    data = b;
                }
                set_channel(vm->audio_in_ch[c], type, data, e, vm);
            }
        }

        tur_vm_cell args[7] = {};
        args[0].i = 0;
        args[1] = vm->audio_data;
        args[2].i = vm->audio_out_list;
        args[3].i = (int32_t)e;
        args[4].i = (int32_t)slot->out_time;
        args[5].i = in_list;
        args[6].i = (int32_t)((uint64_t)(uint32_t)sound->out_buffer_frames * d >> FRAC_BITS);
        tur_vm_start start = {vm->audio_callback, args, 7};
        t_request = {};
        t_request.vm = vm;
        if (tur_vm_run(TUR_THREAD_AUDIO, 0, &start, 1, vm) == TUR_THREAD_AUDIO) {
            tur_vm_cell r;
            if (tur_vm_get_thread_result(TUR_THREAD_AUDIO, vm, &r) == 0) {
                result = r.type == TUR_CELL_FLOAT ? float_to_int(r.f, 1.0f, INT32_MAX) : r.i;
            }
        }
        t_request.vm = nullptr;

        for (int c = 0; c < 2; c++) detach_channel(vm->audio_out_ch[c], vm);

        if (result != 0)
            vm->audio_read_pos = write_output(vm, sound, slot->out, frames, d);
        else
            vm->audio_read_pos += frames * d;
        apply_request(vm, sound);
        return result;
    }
    vm->audio_read_pos += frames * d;
    return 0;
}
