// Audio and MIDI built-ins: the script's audio callback, audio input, sample
// rates, the note frequency table, and MIDI clients, ports and events
// through the platform's MIDI core.
#include <cmath>
#include <cstring>
#include <new>

#include "base/smem.h"
#include "platform/midi/midi.h"
#include "platform/sound/sound.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_bi_objects.h"
#include "script/tur_container_ops.h"
#include "script/tur_vm_sound.h"
#include "wm/wm.h"

namespace {

// The result cell is the last parameter: handlers that write a result
// before they are done reading work on a copy of the parameters.
#define BI_KEEP_ARGS()                                       \
    tur_vm_cell kept[6];                                     \
    for (int32_t i = 0; i < n && i < 6; i++) kept[i] = a[i]; \
    a = kept

// The top four bits mark a code address: 0xA0000123 >> 28 is 0xA. The unsigned cast matters, as a
// signed shift would carry the sign bit down and never give 0xA.
inline bool is_code_address(int32_t v) {
    return ((uint32_t)v >> 28) == 0xA;
}

int bi_set_audio_callback(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    int32_t addr = bi_int(a[0]);
    if (addr != -1 && !is_code_address(addr)) {
        tur_vm_logf(vm, "set_audio_callback() error: wrong callback address %d\n", (int)addr);
        bi_set_int(res, -1);
        return 0;
    }
    // The user value is copied as a whole cell, so an integer or a float reaches the callback
    // setup with its type intact. It defaults to integer 0.
    tur_vm_cell data;
    bi_set_int(data, 0);
    if (n > 1) data = a[1];
    int32_t rate = n > 2 ? bi_int(a[2]) : 0;
    int32_t type = n > 3 ? bi_int(a[3]) : 1;
    int32_t channels = n > 4 ? bi_int(a[4]) : 1;
    int32_t flags = n > 5 ? bi_int(a[5]) : 0;
    // The mask strips the address mark, turning 0xA0000123 into 0x123. The value -1 is passed on
    // unmasked, because masking would turn it into 0x0FFFFFFF.
    int32_t r = tur_vm_audio_set_callback(addr == -1 ? -1 : (addr & 0x0FFFFFFF), data, rate, type, channels,
                                          flags, vm);
    bi_set_int(res, r);
    return 0;
}

// No result is written, so the result cell keeps what the caller put there.
int bi_enable_audio_input(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    tur_vm_sound_input(bi_int(a[0]) != 0, vm);
    return 0;
}

int bi_get_audio_sample_rate(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, n > 0 ? tur_vm_audio_sample_rate(bi_int(a[0]), vm) : 0);
    return 0;
}

// One octave in 1/64 semitone steps: round(535232 * 2^(-i/768)).
struct note_table {
    // 768 entries are 12 semitones of 64 steps. Values fall from 535232 to just over half of that,
    // and other octaves come from shifting an entry.
    uint32_t v[768];
    note_table() {
        for (int i = 0; i < 768; i++) v[i] = (uint32_t)std::lround(535232.0 * std::exp2(-(double)i / 768.0));
    }
};
const note_table g_notes;

}  // namespace

// Frequency in Hz of note*64+fine; far outside the audible range the result
// saturates instead of reading past the table or shifting out of range.
int32_t tur_note_freq(int32_t note, int32_t fine) {
    // The sum is taken in 64 bits, since note * 64 can overflow 32. e counts steps down from note
    // 120 (120 * 64 = 7680): its whole octaves become a right shift and the rest indexes the
    // table. Note 0 gives e = 7680, so shift 10 and entry 0: 535232 >> 10 = 522.
    int64_t d = (int64_t)note * 64 + fine;
    int64_t e = 7680 - d;
    if (e >= 0) {
        int64_t shift = e / 768;
        // Shifting a 32-bit value by 32 or more is undefined. Entries are below 2^20, so the
        // result has already reached 0 by then.
        if (shift >= 32) return 0;
        return (int32_t)(g_notes.v[e % 768] >> shift);
    }
    // Above note 120 the steps are counted down from note 600 (38400 / 64), which keeps the
    // remainder non-negative for the index. Note 132 gives f = 29952, so 40 - 39 = shift 1 and
    // entry 0: 535232 << 1 = 1070464.
    int64_t f = 38400 - d;
    if (f < 0) return INT32_MAX;
    int64_t shift = 40 - f / 768;
    uint64_t r = (uint64_t)g_notes.v[f % 768] << (shift < 0 ? 0 : shift);
    if (shift < 0) r = (uint64_t)g_notes.v[f % 768] >> (-shift > 63 ? 63 : -shift);
    // The shift is at most 40 here, so the product fits in 64 bits and can be compared before
    // narrowing. Note 264 is the first whole note to saturate from entry 0: 535232 << 12 exceeds
    // INT32_MAX.
    return r > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)r;
}

namespace {

int bi_get_note_freq(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) {
        bi_set_int(res, 0);
        return 0;
    }
    bi_set_int(res, tur_note_freq(bi_int(a[0]), n > 1 ? bi_int(a[1]) : 0));
    return 0;
}

// MIDI clients: INT8 containers of the client record's size, the record
// itself kept in the object registry.
const uint32_t CLIENT_BYTES = sizeof(kestrel_midi_client);

// The record was built by placement new in smem memory, so it needs an explicit destructor call
// before smem_free. The registry gets this function as the way to dispose of a client.
void free_client(void* object, tur_vm*) {
    kestrel_midi_client* c = (kestrel_midi_client*)object;
    kestrel_midi_client_close(c);
    c->~kestrel_midi_client();
    smem_free(c);
}

// The client named by parameter 0 when at least `need` parameters came,
// held in use for the call.
struct client_use : tur_obj_use {
    // Too few parameters turn the number into -1, so no client is found. Handlers can therefore
    // read every cell below `need` once client() is not null, without checking n again.
    client_use(const tur_vm_cell* a, int32_t n, int32_t need, tur_vm* vm)
        : tur_obj_use(TUR_OBJ_MIDI_CLIENT, n >= need && n > 0 ? bi_int(a[0]) : -1, CLIENT_BYTES, vm) {}
    kestrel_midi_client* client() const { return (kestrel_midi_client*)object; }
};

// The parameters are copied first because the early -1 result may overwrite the cell that holds
// the name's container number.
int bi_midi_open_client(TUR_BI_PARAMS) {
    BI_ARGS();
    BI_KEEP_ARGS();
    bi_set_int(res, -1);
    void* mem = smem_alloc(sizeof(kestrel_midi_client));
    if (!mem) return 0;
    memset(mem, 0, sizeof(kestrel_midi_client));
    kestrel_midi_client* c = new (mem) kestrel_midi_client();
    tur_bi_text name(n > 0 ? bi_int(a[0]) : -1, vm);
    const char* nm = (n > 0 && name.s) ? name.s : "Turoscript MIDI Client";
    kestrel_engine* engine = vm->wm ? vm->wm->engine : nullptr;
    if (kestrel_midi_client_open(c, engine, vm->sound, nm, 0) != 0) {
        // The client failed to open, so it is destroyed without a close. After a successful open,
        // a failed registration goes through free_client, which does close it.
        c->~kestrel_midi_client();
        smem_free(c);
        return 0;
    }
    int32_t number = tur_obj_new(TUR_OBJ_MIDI_CLIENT, CLIENT_BYTES, c, free_client, vm);
    if (number < 0) free_client(c, vm);
    bi_set_int(res, number);
    return 0;
}

int bi_midi_close_client(TUR_BI_PARAMS) {
    BI_ARGS();
    client_use use(a, n, 1, vm);
    kestrel_midi_client* c = use.client();
    if (!c) {
        bi_set_int(res, -1);
        return 0;
    }
    // Not while another script thread reads or sends through it.
    if (tur_obj_drop(TUR_OBJ_MIDI_CLIENT, bi_int(a[0]), vm, &use) != 0) {
        tur_vm_logf(vm, "midi_close_client() error: client %d is in use by another thread\n",
                    (int)bi_int(a[0]));
        bi_set_int(res, -1);
        return 0;
    }
    // Once dropped from the registry the client is this call's to dispose of. The steps are those
    // of free_client, written out here to keep the result of the close.
    int r = kestrel_midi_client_close(c) != 0 ? -1 : 0;
    c->~kestrel_midi_client();
    smem_free(c);
    bi_set_int(res, r);
    return 0;
}

int bi_midi_get_device(TUR_BI_PARAMS) {
    BI_ARGS();
    client_use use(a, n, 3, vm);
    kestrel_midi_client* c = use.client();
    int32_t result = -1;
    if (c) {
        char** list = nullptr;
        int count = kestrel_midi_get_devices(c, &list, (uint32_t)bi_int(a[2]));
        int32_t index = bi_int(a[1]);
        if (list && index >= 0 && index < count && list[index]) {
            size_t len = strlen(list[index]);
            if (len > 0) {
                // The name is stored by length alone, with no terminating zero. An empty name has
                // no elements to store and goes through the string call instead.
                result = tur_vm_new_container(-1, (int32_t)len, 1, TUR_INT8, nullptr, vm);
                tur_container* k = tur_vm_get_container(result, vm);
                if (k && k->data) memcpy(k->data, list[index], len);
            } else {
                result = tur_vm_new_string_container("", vm);
            }
        }
        // The list and its names belong to this handler and are freed whether or not the index
        // matched.
        if (list) {
            for (int i = 0; i < count; i++) smem_free(list[i]);
            smem_free(list);
        }
    }
    bi_set_int(res, result);
    return 0;
}

int bi_midi_open_port(TUR_BI_PARAMS) {
    BI_ARGS();
    client_use use(a, n, 4, vm);
    kestrel_midi_client* c = use.client();
    int32_t r = -1;
    if (c) {
        // Both texts live until the end of this block, so their pointers stay valid through the
        // open call.
        tur_bi_text port(bi_int(a[1]), vm);
        tur_bi_text device(bi_int(a[2]), vm);
        r = kestrel_midi_open_port(c, port.s, device.s, (uint32_t)bi_int(a[3]));
    }
    bi_set_int(res, r);
    return 0;
}

// Reopen, close and next event share the same two parameters, a client and a port. The result is
// -1 without a client.
int bi_midi_port_op(TUR_BI_PARAMS) {
    BI_ARGS();
    client_use use(a, n, 2, vm);
    kestrel_midi_client* c = use.client();
    int32_t r = -1;
    if (c) {
        int port = bi_int(a[1]);
        switch (num) {
            case 161:
                r = device_midi_reopen_port(c, port);
                break;
            case 162:
                r = kestrel_midi_close_port(c, port);
                break;
            case 165:
                r = kestrel_midi_next_event(c, port);
                break;
        }
    }
    bi_set_int(res, r);
    return 0;
}

// Number 164 returns the event's time, or -1 when there is no event. Number 163 copies the data
// and returns its size in bytes, or 0 when there is none.
int bi_midi_get_event(TUR_BI_PARAMS) {
    BI_ARGS();
    client_use use(a, n, 2, vm);
    kestrel_midi_client* c = use.client();
    kestrel_midi_event* e = c ? kestrel_midi_get_event(c, bi_int(a[1])) : nullptr;
    if (num == 164) {
        bi_set_int(res, e ? (int32_t)e->time : -1);
        return 0;
    }
    if (!e || e->size == 0 || !e->data) {
        bi_set_int(res, 0);
        return 0;
    }
    uint32_t size = e->size;
    if (n >= 3) {
        int32_t dest = bi_int(a[2]);
        tur_container* k = tur_vm_get_container(dest, vm);
        if (k) {
            uint64_t bytes = k->size * (uint64_t)g_tur_type_size[k->type];
            // Only a container that is too small is resized, to `size` INT8 elements; a larger one
            // keeps its type and shape and has just its first bytes overwritten. The byte count is
            // taken again afterwards, so a failed resize skips the copy.
            if (bytes < size) {
                tur_vm_resize_container(dest, (int32_t)size, 1, TUR_INT8, 0, vm, &k);
                bytes = k ? k->size * (uint64_t)g_tur_type_size[k->type] : 0;
            }
            if (k && k->data && bytes >= size) memcpy(k->data, e->data, size);
        }
    }
    // The size is returned even when nothing was copied, so a call with two parameters can ask for
    // it beforehand.
    bi_set_int(res, (int32_t)size);
    return 0;
}

int bi_midi_send_event(TUR_BI_PARAMS) {
    BI_ARGS();
    client_use use(a, n, 5, vm);
    kestrel_midi_client* c = use.client();
    int32_t r = -1;
    if (c) {
        tur_container* k = tur_vm_get_container(bi_int(a[2]), vm);
        int32_t size = bi_int(a[3]);
        // The size is in bytes, whatever the element type: four INT16 elements allow up to 8, and
        // 9 gives -1.
        if (k && k->data && size >= 0 && (uint64_t)size <= k->size * (uint64_t)g_tur_type_size[k->type]) {
            kestrel_midi_event e;
            e.time = (uint32_t)bi_int(a[4]);
            e.size = (uint32_t)size;
            // The event points straight into the container's block, with no copy made here.
            e.data = (uint8_t*)k->data;
            r = kestrel_midi_send_event(c, bi_int(a[1]), &e);
        }
    }
    bi_set_int(res, r);
    return 0;
}

}  // namespace

// Numbers 161, 162 and 165 share a handler, as do 163 and 164. These slots must match the numbers
// tested inside them.
void tur_bi_register_audio(tur_builtin_fn* t) {
    t[153] = bi_set_audio_callback;
    t[154] = bi_enable_audio_input;
    t[155] = bi_get_audio_sample_rate;
    t[156] = bi_get_note_freq;
    t[157] = bi_midi_open_client;
    t[158] = bi_midi_close_client;
    t[159] = bi_midi_get_device;
    t[160] = bi_midi_open_port;
    t[161] = bi_midi_port_op;
    t[162] = bi_midi_port_op;
    t[163] = bi_midi_get_event;
    t[164] = bi_midi_get_event;
    t[165] = bi_midi_port_op;
    t[166] = bi_midi_send_event;
}
