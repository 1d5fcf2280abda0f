// The module net: module slots with their handlers, controllers, links,
// event queues and data chunks, and the pull render that turns the net into
// one block of sound. Module numbers are slot indexes; every call checks them
// and does nothing (or returns its failure value) for a bad or free slot.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/sthread.h"

struct psynth_net;
struct psynth_event;
struct corvid_engine;
struct kestrel_midi_client;
struct shash;

// One module type: (module number or -1 for type queries, event, net or
// null) -> answer; text answers are pointers to constant texts.
typedef int64_t (*psynth_handler)(int32_t mod_num, psynth_event* evt, psynth_net* net);

// Net flags (psynth_init).
#define PSYNTH_NET_FLAG_NO_VISUAL 0x4
#define PSYNTH_NET_FLAG_NO_MIDI 0x8
#define PSYNTH_NET_FLAG_NO_BUFFERS 0x10

// Module flags.
#define PSYNTH_FLAG_EXISTS 0x1
#define PSYNTH_FLAG_OUTPUT 0x2
#define PSYNTH_FLAG_GENERATOR 0x8
#define PSYNTH_FLAG_EFFECT 0x10
#define PSYNTH_FLAG_INITIALIZED 0x40
#define PSYNTH_FLAG_MUTE 0x80
#define PSYNTH_FLAG_SOLO 0x100
#define PSYNTH_FLAG_GET_TEMPO 0x400
#define PSYNTH_FLAG_OWN_INPUTS 0x2000
#define PSYNTH_FLAG_BYPASS 0x4000
#define PSYNTH_FLAG_MUTEX 0x8000
#define PSYNTH_FLAG_NO_MUTE 0x10000
#define PSYNTH_FLAG_NO_SCOPE 0x20000
#define PSYNTH_FLAG_BYPASS_SILENT 0x40000
#define PSYNTH_FLAG_GET_PLAY 0x100000
#define PSYNTH_FLAG_GET_BEFORE_RENDER 0x200000
#define PSYNTH_FLAG_FEEDBACK 0x400000
#define PSYNTH_FLAG_GET_STOP 0x800000
#define PSYNTH_FLAG_NO_RENDER 0x1000000

#define PSYNTH_FLAG2_GET_RENDER_NOTICE 0x1
// The module's controllers write its chunks on the render: a save copies
// them with the controller values.
#define PSYNTH_FLAG2_RENDER_CHUNKS 0x10000000u

// Render state bits (per block).
#define PSYNTH_RT_RENDERING 0x1
#define PSYNTH_RT_RENDERED 0x2
#define PSYNTH_RT_MUTED 0x4
#define PSYNTH_RT_SOLO 0x8
#define PSYNTH_RT_BYPASS 0x10
#define PSYNTH_RT_INPUTS_SET 0x20

// visual_state bits.
#define PSYNTH_VS_MUTED 0x1
#define PSYNTH_VS_SOLO 0x2
#define PSYNTH_VS_BYPASS 0x4
#define PSYNTH_VS_MIDI_IN_BOUND 0x8
#define PSYNTH_VS_MIDI_IN_ACTIVITY 0x10

// Commands.
enum {
    PSYNTH_CMD_GET_DATA_SIZE = 1,
    PSYNTH_CMD_GET_NAME = 2,
    PSYNTH_CMD_GET_INFO = 3,
    PSYNTH_CMD_GET_COLOR = 4,
    PSYNTH_CMD_GET_INPUTS = 5,
    PSYNTH_CMD_GET_OUTPUTS = 6,
    PSYNTH_CMD_GET_FLAGS = 7,
    PSYNTH_CMD_GET_FLAGS2 = 8,
    PSYNTH_CMD_INIT = 9,
    PSYNTH_CMD_SETUP_DONE = 10,
    PSYNTH_CMD_BEFORE_SAVE = 11,
    PSYNTH_CMD_AFTER_SAVE = 12,
    PSYNTH_CMD_CLEAN = 13,
    PSYNTH_CMD_BEFORE_RENDER = 14,
    PSYNTH_CMD_RENDER = 15,
    PSYNTH_CMD_NOTE_ON = 16,
    PSYNTH_CMD_SET_PITCH = 17,
    PSYNTH_CMD_SET_VELOCITY = 18,
    PSYNTH_CMD_SET_SAMPLE_OFFSET = 19,
    PSYNTH_CMD_SET_SAMPLE_OFFSET2 = 20,
    PSYNTH_CMD_NOTE_OFF = 21,
    PSYNTH_CMD_ALL_NOTES_OFF = 22,
    PSYNTH_CMD_SET_LOCAL_CTL = 23,
    PSYNTH_CMD_SET_CTL = 24,
    // Never sent by the net itself; modules send it to a module whose
    // smoothed parameters must jump to their controller values.
    PSYNTH_CMD_RESET_SMOOTHING = 25,
    PSYNTH_CMD_RESERVED25 = 25,
    PSYNTH_CMD_SET_MODULE_BITS = 26,
    PSYNTH_CMD_CLEAR_MODULE_BITS = 27,
    PSYNTH_CMD_RENDER_NOTICE = 28,
    PSYNTH_CMD_SET_TUNING = 29,
    PSYNTH_CMD_TEMPO = 30,
    PSYNTH_CMD_PLAY = 31,
    PSYNTH_CMD_STOP = 32,
    PSYNTH_CMD_INPUT_LINKS_CHANGED = 33,
    PSYNTH_CMD_OUTPUT_LINKS_CHANGED = 34,
    PSYNTH_CMD_CLOSE = 35,
    PSYNTH_CMD_READ_CURVE = 36,
    PSYNTH_CMD_WRITE_CURVE = 37,
    PSYNTH_CMD_SET_MIDI_SLOT = 38,
    // The type's descriptor (const psynth_module_type*), or 0 from a
    // handler that answers the type queries itself.
    PSYNTH_CMD_GET_TYPE = 39,
};

// Bits of PSYNTH_CMD_SET_MODULE_BITS / PSYNTH_CMD_CLEAR_MODULE_BITS.
#define PSYNTH_MODULE_BIT_MUTE 0x1
#define PSYNTH_MODULE_BIT_SOLO 0x2
#define PSYNTH_MODULE_BIT_BYPASS 0x4

// Render results.
#define PSYNTH_RENDER_NOTHING 0
#define PSYNTH_RENDER_SIGNAL 1
#define PSYNTH_RENDER_SILENT 2
#define PSYNTH_RENDER_CHECK 3

// A command record; senders clear it whole before filling it.
struct psynth_event {
    int32_t command;
    int32_t id;      // voice id; curve number for 36 and 37
    int32_t offset;  // frame in the block; value count for 36 and 37
    union {
        struct {
            uint16_t ctl;    // controller number, or note number for 16
            uint16_t value;  // 0..0x8000, or velocity 0..256
            int32_t pitch;   // 30720 - 256 * note
        } note;
        struct {
            int32_t param;
        } sample_offset;
        struct {
            int32_t param;  // frames per tick * 256
            uint16_t bpm;
            uint16_t speed;  // ticks per line in the low byte, high byte 0
        } tempo;
        struct {
            uint8_t bits;
        } module_bits;
        struct {
            int16_t finetune;  // below -256: unchanged
            int16_t relative_note;
        } tuning;
        struct {
            uint8_t slot;
            uint8_t slot_value;
        } midi_slot;
        struct {
            float* data;
        } curve;
    };
};

// One controller; its value lives in the module's own variable.
struct psynth_ctl {
    const char* name;
    const char* label;
    int32_t min;
    int32_t max;
    int32_t def;
    int32_t* val;
    int32_t show_offset;
    int32_t normal;
    int32_t attr;
    uint8_t type;  // 0 scaled (events 0..0x8000), 1 real value
    uint8_t group;
    uint32_t midi_in[2];
    uint8_t midi_toggle;  // toggle binding: 1 while away from the minimum
};

#define PSYNTH_CTL_SCALED 0
#define PSYNTH_CTL_REAL 1
#define PSYNTH_MAX_CTLS 127

// One controller of a type's table. Texts are numbers of the interface
// texts (psynth_text, read at registration for the interface language); -1
// takes the fixed string beside it.
struct psynth_ctl_decl {
    int16_t name = -1;
    const char* name_str = "";
    int16_t label = -1;
    const char* label_str = "";
    int32_t min = 0;
    int32_t max = 0;
    int32_t def = 0;
    uint8_t type = PSYNTH_CTL_SCALED;
    int32_t normal = -1;  // -1: max
    uint8_t group = 0;
    int32_t show_offset = 0;
    int32_t attr = 0;
    uint32_t field = 0;  // byte offset of the int32_t value in the module's data
};

// What a module type is: the answers to the type queries and the
// controllers the net registers, in table order, before the module's own
// PSYNTH_CMD_INIT (which may add more).
struct psynth_module_type {
    const char* name = nullptr;
    const char* info = nullptr;
    const char* info_ru = nullptr;  // null: info in every language
    const char* color = nullptr;
    int32_t inputs = 0;
    int32_t outputs = 0;
    uint32_t flags = 0;
    uint32_t flags2 = 0;
    uint32_t data_size = 0;
    const psynth_ctl_decl* ctls = nullptr;
    uint32_t ctls_num = 0;
};

#define PSYNTH_CTLS(table) .ctls = table, .ctls_num = sizeof(table) / sizeof(table[0])

// A numbered data block of a module.
struct psynth_chunk {
    void* data;  // managed block; its size is the chunk's size
    int32_t flags;
    int32_t freq;
};

#define PSYNTH_CHUNK_FLAG_NO_SAVE 0x20

#define PSYNTH_SCOPE_SIZE 16384
#define PSYNTH_MAX_NAME 32

struct psynth_module {
    psynth_net* net;
    uint32_t flags;
    uint32_t flags2;
    uint8_t render_state;
    std::atomic<uint8_t> visual_state;
    psynth_handler handler;
    void* data;
    float* in_bufs[2];
    float* out_bufs[2];
    int32_t in_silent_until[2];   // frames before it are known to be zero
    int32_t out_silent_until[2];  // >= block length: the whole buffer is silent
    int32_t input_channels;
    int32_t output_channels;
    int32_t frames;  // piece to render in PSYNTH_CMD_RENDER
    int32_t offset;
    int32_t* events;  // indexes into the net's events
    uint32_t events_num;
    int32_t finetune;
    int32_t relative_note;
    // Kept in a block of its own so that growing the slot array never moves
    // a system mutex that a loader thread may hold.
    smutex* mutex;
    int32_t* input_links;
    int32_t input_links_num;
    int32_t* output_links;
    int32_t output_links_num;
    float* scope_bufs[2];
    std::atomic<float> cpu_load;
    uint32_t cpu_ticks;
    psynth_ctl* ctls;
    uint32_t ctls_num;
    psynth_chunk** chunks;
    uint32_t midi_in_flags;
    int32_t midi_in_stamp;
    char* midi_out_name;
    int32_t midi_out_port;
    int32_t midi_out_ch;
    int32_t midi_out_bank;
    int32_t midi_out_prog;
    uint8_t midi_slots[3];
    uint8_t midi_slots_on;
    int32_t midi_out_note_id[16];
    uint8_t midi_out_note[16];
    int32_t x, y;
    uint8_t z;
    uint8_t color[3];
    uint16_t scale;
    int32_t visualizer_pars;
    char name[PSYNTH_MAX_NAME + 1];
    uint32_t id;
    // Raised when a controller event, a tuning change or a visual_state
    // change reaches the module; viewers re-read it when it moves.
    std::atomic<uint16_t> change_counter;
    // Raised by the module itself after it changed its own controllers or
    // their limits.
    std::atomic<uint16_t> ctl_change_counter;
    // The index array ran full on the render thread; psynth_grow_event_queues
    // doubles it.
    uint8_t events_short;
};

// Per-render-context scratch; valid only during one module's own render.
struct psynth_context {
    psynth_net* net;
    float* temp_bufs[2];
    float* resampler_bufs[4];
};

struct psynth_net {
    uint32_t flags;
    psynth_module* mods;
    uint32_t mods_num;
    smutex mutex;
    // Threads off the render that work on a module's data under its mutex
    // (psynth_lock_module) are counted in slot_users meanwhile. Moving the
    // slot array waits until none is, without holding any module's mutex,
    // and keeps new ones out while it moves; a thread already counted may
    // be counted again at any time (the move waits for it anyway). The
    // gate's lock is held only to count; the render never takes it.
    std::mutex slot_gate;
    std::condition_variable slot_gate_changed;
    int32_t slot_users;
    bool slots_moving;
    psynth_event* events;
    int32_t events_num;
    kestrel_midi_client* midi_client;
    shash* ctl_midi_map;
    int32_t* midi_in_mods;
    uint32_t midi_in_mods_num;
    uint8_t midi_out_7bit;
    float* fft_buf;
    int32_t fft_size;
    int32_t fft_pos;
    std::atomic<int32_t> fft_module;
    std::atomic<uint8_t> fft_ready;
    int32_t sampling_freq;
    int32_t max_buf_size;
    std::atomic<int32_t> global_volume;  // set from any thread, read by the render
    int32_t solo_mode;
    int32_t buf_size;
    uint32_t out_time;
    std::atomic<uint8_t> cpu_usage;
    std::atomic<float> cpu_load_peak;
    std::atomic<float> cpu_load_peak2;
    uint32_t render_start_time;
    corvid_engine* engine;
    uint32_t base_version;
    int32_t render_counter;
    std::atomic<int32_t> change_counter;
    psynth_context* contexts;
    int32_t contexts_num;
    uint8_t closing;
    const void* in_buf;
    int32_t in_type;
    int32_t in_channels;
    std::atomic<int32_t> scope_pos;
    std::atomic<int32_t> time_ring_pos;
    std::atomic<int32_t> scope_pos_ring[8];
    std::atomic<uint32_t> time_ring[8];
    // Events that found a full queue on the render thread (never allocates)
    // and were lost; events_short asks psynth_grow_event_queues to double it.
    std::atomic<uint32_t> events_lost;
    std::atomic<uint8_t> events_short;
};

#define PSYNTH_BASE_VERSION 0x02010300u

// Net.
void psynth_init(uint32_t flags, int sample_rate, int bpm, int speed, corvid_engine* engine,
                 uint32_t base_version, psynth_net* net);
void psynth_close(psynth_net* net);
int psynth_add_module(int slot, psynth_handler handler, const char* name, uint32_t flags, int x, int y, int z,
                      int bpm, int speed, psynth_net* net);
void psynth_remove_module(uint32_t mod_num, psynth_net* net);
void psynth_remove_all_modules(psynth_net* net);
void psynth_shrink_modules(psynth_net* net);
int psynth_find_module(const char* name, psynth_net* net);
void psynth_set_module_name(uint32_t mod_num, const char* name, psynth_net* net);
void psynth_set_module_flags(uint32_t mod_num, uint32_t set, uint32_t clear, psynth_net* net);
void psynth_set_module_flags2(uint32_t mod_num, uint32_t set, uint32_t clear, psynth_net* net);
smutex* psynth_get_module_mutex(uint32_t mod_num, psynth_net* net);
// A thread off the render that works on a module's data (a loader, a
// recorder, the host of an inner song) holds the module's mutex through
// these, which keep the net's slot array in place as well: 0 held, -1 no
// such module or it has no mutex (nothing held; the unlock then does
// nothing either). Holds may nest.
int psynth_lock_module(uint32_t mod_num, psynth_net* net);
void psynth_unlock_module(uint32_t mod_num, psynth_net* net);
int psynth_get_number_of_inputs(uint32_t mod_num, psynth_net* net);
int psynth_get_number_of_outputs(uint32_t mod_num, psynth_net* net);
void psynth_set_number_of_inputs(int channels, uint32_t mod_num, psynth_net* net);
void psynth_set_number_of_outputs(int channels, uint32_t mod_num, psynth_net* net);
// The module record, or null for a bad or free slot.
psynth_module* psynth_get_module(uint32_t mod_num, psynth_net* net);

// Handler protocol.
int64_t psynth_default_handler(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_bypass_handler(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_handle_event(uint32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_do_command(uint32_t mod_num, int command, psynth_net* net);
int64_t psynth_curve(uint32_t mod_num, int curve_num, float* data, int len, int write, psynth_net* net);

// The commands a type answers the same for every module, without a net.
inline bool psynth_is_type_query(const psynth_event* e) {
    return (e->command >= PSYNTH_CMD_GET_DATA_SIZE && e->command <= PSYNTH_CMD_GET_FLAGS2) ||
           e->command == PSYNTH_CMD_GET_TYPE;
}
// A type's answer to one of those commands.
int64_t psynth_type_answer(const psynth_module_type* type, int command);
// A type's controller table on a module whose data exists.
void psynth_register_ctl_table(uint32_t mod_num, const psynth_module_type* type, psynth_net* net);
// The net's sample rate, or 44100 while it has none.
inline int psynth_rate(const psynth_net* net) {
    return net->sampling_freq > 0 ? net->sampling_freq : 44100;
}

// Controllers.
void psynth_reserve_ctls(uint32_t mod_num, uint32_t n, psynth_net* net);
void psynth_set_number_of_ctls(uint32_t mod_num, uint32_t n, psynth_net* net);
int psynth_register_ctl(uint32_t mod_num, const char* name, const char* label, int32_t min, int32_t max,
                        int32_t def, uint8_t type, int32_t* val, int32_t normal, uint8_t group,
                        psynth_net* net);
void psynth_change_ctl_limits(uint32_t mod_num, uint32_t ctl_num, int32_t min, int32_t max, int32_t normal,
                              psynth_net* net);
void psynth_set_ctl_show_offset(uint32_t mod_num, uint32_t ctl_num, int32_t offset, psynth_net* net);
void psynth_set_ctl_attr(uint32_t mod_num, uint32_t ctl_num, int32_t attr, psynth_net* net);
int psynth_ctl_to_normal(uint32_t mod_num, uint32_t ctl_num, int32_t value, uint32_t flags, psynth_net* net);
void psynth_apply_ctl_value(psynth_module* mod, const psynth_event* evt);
// A controller's value as other threads see it: the render writes it while
// the host reads it (a program's get_module_ctl_value), each whole.
inline int32_t psynth_ctl_load(const int32_t* val) {
    return __atomic_load_n(val, __ATOMIC_RELAXED);
}
inline void psynth_ctl_store(int32_t* val, int32_t v) {
    __atomic_store_n(val, v, __ATOMIC_RELAXED);
}

// Links and event queues.
int64_t psynth_add_link(int input, uint32_t mod_num, int32_t other, int pos, psynth_net* net);
void psynth_make_link(uint32_t dest, uint32_t src, psynth_net* net);
int psynth_remove_link(uint32_t a, uint32_t b, psynth_net* net);
// On a thread marked realtime (the audio callback, the render) a full queue
// loses the event (counted in events_lost) instead of allocating; elsewhere
// it doubles, logged.
void psynth_add_event(uint32_t mod_num, const psynth_event* evt, psynth_net* net);
// Doubles the queues that ran full on the render thread; 1 when any grew.
// Call with the render kept out (the song engine's lock), never from it.
int psynth_grow_event_queues(psynth_net* net);
void psynth_send_event_to_outputs(psynth_module* mod, const psynth_event* evt, psynth_net* net);
void psynth_send_note_to_outputs(psynth_module* mod, const psynth_event* evt, psynth_net* net, int32_t pitch);
void psynth_clear_event_queues(psynth_net* net);

// Data chunks.
void psynth_new_chunk(uint32_t mod_num, uint32_t index, size_t size, int32_t flags, int32_t freq,
                      psynth_net* net);
void psynth_insert_chunk(uint32_t mod_num, uint32_t index, const psynth_chunk* chunk, psynth_net* net);
void psynth_remove_chunk(uint32_t mod_num, uint32_t index, psynth_net* net);
void psynth_set_chunk_data(uint32_t mod_num, uint32_t index, void* data, psynth_net* net);
void* psynth_get_chunk(uint32_t mod_num, uint32_t index, psynth_net* net);
void* psynth_resize_chunk(uint32_t mod_num, uint32_t index, size_t size, uint8_t* created, uint32_t flags,
                          psynth_net* net);
void* psynth_realloc_chunk(uint32_t mod_num, uint32_t index, size_t size, psynth_net* net);
int psynth_get_chunk_info(uint32_t mod_num, uint32_t index, psynth_net* net, size_t* size, int32_t* flags,
                          int32_t* freq);
void psynth_set_chunk_info(uint32_t mod_num, uint32_t index, int32_t flags, int32_t freq, psynth_net* net);
void psynth_set_chunk_flags(uint32_t mod_num, uint32_t index, int32_t set, int32_t clear, psynth_net* net);
// The same two with the net before the values, as module code writes them.
void psynth_set_chunk_info(uint32_t mod_num, uint32_t index, psynth_net* net, int32_t flags, int32_t freq);
void psynth_set_chunk_flags(uint32_t mod_num, uint32_t index, psynth_net* net, int32_t set, int32_t clear);

// Render.
void psynth_render_setup(int frames, uint32_t out_time, const void* in_buf, int in_type, int in_channels,
                         psynth_net* net);
void psynth_render_all(psynth_net* net);
int psynth_render_module(uint32_t mod_num, psynth_net* net);
void psynth_apply_render_result(int first, int count, int result, psynth_module* mod);

// Render monitoring.
void psynth_render_timing(uint32_t out_time, psynth_net* net);
void psynth_update_cpu_load(int frames, psynth_net* net);
float* psynth_get_scope(int channel, uint32_t* read_pos, int* size, uint32_t mod_num, uint32_t time,
                        psynth_net* net);

// Module type table.
#define PSYNTH_MODULE_TYPES 45
psynth_handler psynth_find_module_type(const char* name, corvid_engine* engine);
// The lookup over a given table (empty entries null) asking with that net.
psynth_handler psynth_find_module_type_in(const psynth_handler* table, int count, const char* name,
                                          psynth_net* net);
// Table entry of a slot 0..44 (null for an empty slot).
psynth_handler psynth_get_module_type(int slot);

#include "synth/psynth_dsp.h"
#include "synth/psynth_midi.h"
#include "synth/psynth_text.h"
