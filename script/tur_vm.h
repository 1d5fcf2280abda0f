// The Turoscript virtual machine: the record that holds one running program
// (code, variables, containers, threads, events, log, drawing and sound
// state) and the functions that create, run and destroy it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/sthread.h"
#include "script/tur_container.h"
#include "script/tur_reclaim.h"
#include "script/tur_vm_insn.h"

struct window_manager;
struct wm_window;
struct wm_gl_program;
struct kestrel_sound;
struct kestrel_app_state;
struct tur_vm_cv_slot;

// Requests that built-ins fill and the script host carries out on the
// engine thread; the built-in polls done.
struct tur_vm_fdialog_request {
    const char* name;
    const char* mask;
    const char* id;
    const char* default_name;
    int32_t flags;
    const char* result;  // owned by the file dialog
    std::atomic<int32_t> done;
};
struct tur_vm_textinput_request {
    const char* name;
    const char* text;
    char* result;  // managed copy; the built-in frees it
    std::atomic<int32_t> done;
};
struct tur_vm_vcap_request {
    int32_t setting1;
    int32_t setting2;
    int32_t flags;
    int32_t result;
    std::atomic<int32_t> done;
};

#define TUROSCRIPT_VERSION 0x03080600u

#define TUR_CELL_INT 0
#define TUR_CELL_FLOAT 1

// Every value: a 32-bit payload and a type byte; the rest rides along.
struct alignas(8) tur_vm_cell {
    union {
        int32_t i;
        float f;
        uint32_t u;
    };
    uint8_t type;
    uint8_t rest[3];
};
static_assert(sizeof(tur_vm_cell) == 8, "cells are 8 bytes");

// Global variables are shared by the script threads (and the host stores a
// few): each is read and written whole, as one relaxed 8-byte atomic, which
// costs what a plain 8-byte move does. The cell's bits as one word:
typedef uint64_t __attribute__((may_alias)) tur_cell_word;
static_assert(__atomic_always_lock_free(sizeof(tur_cell_word), 0), "a cell is one machine word");
inline uint64_t tur_var_bits(const tur_vm_cell& c) {
    return __atomic_load_n((const tur_cell_word*)&c, __ATOMIC_RELAXED);
}
inline void tur_var_put_bits(tur_vm_cell& c, uint64_t b) {
    __atomic_store_n((tur_cell_word*)&c, b, __ATOMIC_RELAXED);
}
inline tur_vm_cell tur_var_load(const tur_vm_cell& c) {
    const uint64_t b = tur_var_bits(c);
    tur_vm_cell v;
    __builtin_memcpy(&v, &b, sizeof(v));
    return v;
}
inline void tur_var_store(tur_vm_cell& c, tur_vm_cell v) {
    uint64_t b;
    __builtin_memcpy(&b, &v, sizeof(b));
    tur_var_put_bits(c, b);
}

#define TUR_STACK_SIZE 8192
#define TUR_THREADS 32
#define TUR_RECORD_CACHE 1024
#define TUR_THREAD_ANY 32  // any number >= 32 asks for a free slot
#define TUR_THREAD_MAIN 0
#define TUR_THREAD_VIDEO 29
#define TUR_THREAD_GL 30
#define TUR_THREAD_AUDIO 31
#define TUR_THREAD_SEARCH_LAST 28

#define THREAD_FLAG_AUTO_DESTROY 1

struct tur_vm_thread {
    // 1 while the interpreter runs the slot; cleared by HALT or by the VM's
    // deinit from another thread; the interpreter polls it at taken jumps,
    // calls, returns and after built-in calls, which every loop passes.
    std::atomic<uint8_t> running;
    uint32_t flags;
    sthread os_thread;
    std::atomic<uint8_t> os_thread_started;
    uint32_t gen;  // which thread of the slot this is (the VM's count of slots taken)
    uint32_t number;
    tur_vm* vm;
    uint32_t pc;
    uint32_t sp;
    uint32_t fp;
    tur_vm_cell stack[TUR_STACK_SIZE];
};

// Script events.
#define EVT_MOUSEBUTTONDOWN 1
#define EVT_MOUSEBUTTONUP 2
#define EVT_MOUSEMOVE 3
#define EVT_TOUCHBEGIN 4
#define EVT_TOUCHEND 5
#define EVT_TOUCHMOVE 6
#define EVT_BUTTONDOWN 7
#define EVT_BUTTONUP 8
#define EVT_SCREENRESIZE 9
#define EVT_LOADSTATE 10
#define EVT_SAVESTATE 11
#define EVT_QUIT 12

// Event flags are the low 8 bits of the window manager's (EVT_FLAG_* of wm.h).

// Indexes of the event container.
#define EVT_TYPE 0
#define EVT_FLAGS 1
#define EVT_TIME 2
#define EVT_X 3
#define EVT_Y 4
#define EVT_KEY 5
#define EVT_SCANCODE 6
#define EVT_PRESSURE 7
#define EVT_FLAGS_NUM 8

struct tur_vm_event {
    uint16_t type;
    uint16_t flags;
    uint32_t time;
    int16_t x;
    int16_t y;
    uint16_t key;
    uint16_t scancode;
    uint16_t pressure;
};
static_assert(sizeof(tur_vm_event) == 20, "events are 20 bytes");

#define TUR_EVENTS 64

// A call of script code from outside the program.
struct tur_vm_start {
    int32_t address;  // untagged
    tur_vm_cell* args;
    int32_t count;
};

typedef int (*tur_builtin_fn)(int32_t number, int32_t count, uint32_t sp, tur_vm_thread* thread, tur_vm* vm);

#define TUR_BUILTINS 350
extern tur_builtin_fn tur_builtin_handlers[TUR_BUILTINS];

// What a built-in does that may take long, beside its handler. Whatever it
// is, the rule is one: the built-in waits or works with nothing held but
// the containers it names (a tur_vm_hold), so that other threads' retired
// memory goes meanwhile. Checked builds stop a wait online and long work
// online, and a built-in that does what its marks do not allow: a name
// handed to the file layer, a wait, or long work in one call.
#define TUR_BIT_NAME(k) (1u << (k))  // parameter k (0 to 3) is a file name
#define TUR_BIT_NAMES 0x0Fu
#define TUR_BIT_WAITS 0x10u  // may wait for a user, a peer, a stream, a device or a thread
#define TUR_BIT_LONG 0x20u   // its work grows with the size of what it is given
extern uint8_t tur_builtin_traits[TUR_BUILTINS];

// Quit actions.
#define QA_NONE 0
#define QA_CLOSE_VM 1

// Drawing targets.
#define GL_SCREEN (-2)
#define GL_ZBUF (-3)

// Indexes of the system-information containers.
enum {
    TUR_SYS_CURRENT_PATH = 0,
    TUR_SYS_USER_PATH,
    TUR_SYS_TEMP_PATH,
    TUR_SYS_OS_NAME,
    TUR_SYS_ARCH_NAME,
    TUR_SYS_LANG_NAME,
    TUR_SYS_CONTAINERS
};

// Feature bits of TUROSCRIPT_INFO.
#define TURINFO_MODULE 1
#define TURINFO_MULTITOUCH 2
#define TURINFO_TOUCHCONTROL 4
#define TURINFO_NOWINDOW 8
#define TURINFO_MIDIIN 16
#define TURINFO_MIDIOUT 32
#define TURINFO_MIDIOPTIONS 64
#define TURINFO_WEBSERVER 128
#define TURINFO_CLIPBOARD 256
#define TURINFO_CLIPBOARD_AV 512
#define TURINFO_GALLERY 1024
#define TURINFO_EMAIL 2048
#define TURINFO_EXPORT 4096
#define TURINFO_EXPORT2 8192
#define TURINFO_IMPORT 16384
#define TURINFO_VIDEOCAPTURE 32768
#define TURINFO_OPENGL 65536
// Predefined variables.
#define TUR_VAR_WINDOW_XSIZE 128
#define TUR_VAR_WINDOW_YSIZE 129
#define TUR_VAR_WINDOW_SAFE_AREA_X 130
#define TUR_VAR_WINDOW_SAFE_AREA_Y 131
#define TUR_VAR_WINDOW_SAFE_AREA_W 132
#define TUR_VAR_WINDOW_SAFE_AREA_H 133
#define TUR_VAR_FPS 134
#define TUR_VAR_PPI 135
#define TUR_VAR_UI_SCALE 136
#define TUR_VAR_UI_FONT_SCALE 137
#define TUR_VAR_INFO 138

#define TUR_LOG_RING_SIZE 4096
#define TUR_MSG_SIZE 4096
#define TUR_SYNTH_SLOTS 8
#define TUR_FONT_RECORD_SIZE 32

// One font entry of the text built-ins.
struct tur_vm_font {
    int32_t container;
    int32_t first_char;
    int32_t last_char;
    uint16_t char_xsize, char_ysize;
    uint16_t src_xsize, src_ysize;
    uint16_t xoff, yoff;
    uint16_t xstep, ystep;
    uint16_t grid_xsize, grid_ysize;
};
static_assert(sizeof(tur_vm_font) == TUR_FONT_RECORD_SIZE, "font records are 32 bytes");

struct tur_vm {
    std::atomic<uint8_t> ready;
    uint32_t* code;
    uint32_t code_pos;
    uint32_t code_size;
    uint32_t halt_addr;
    // Every change of the code moves code_gen; the interpreter keeps its
    // decoded form of the code (tur_vm_run.cpp) until then.
    std::atomic<uint32_t> code_gen;
    std::atomic<struct tur_vm_xcode*> xcode;
    tur_vm_cell* vars;
    char** var_names;
    uint64_t vars_num;

    // The container table: a slot's record is replaced whole, never changed
    // in shape; the old record and its memory are retired (tur_reclaim.h).
    tur_container** c;
    uint32_t c_num;
    std::atomic<uint32_t> c_serial;
    smutex c_mutex;
    int32_t c_hint;
    uint8_t c_debug;
    uint8_t c_shutdown;
    // Records freed lately, taken again by the next changes (each change
    // makes one): under c_cache_lock, which is only ever tried, never
    // waited for.
    tur_container* c_cache[TUR_RECORD_CACHE];
    uint32_t c_cache_count;
    std::atomic<bool> c_cache_lock;
    // Containers whose room waits to be given back (tur_vm_room_pass).
    std::atomic<uint32_t> room_pending;

    // The last frame()'s result; the counters of frames a second change under
    // present_mutex (any thread may call frame()).
    std::atomic<int32_t> frame_result;
    int32_t fps;
    int32_t fps_frames;
    uint32_t fps_time;
    // Any script thread may select a screen while another removes or
    // resizes a container and compares it with this one. Drawing reads the
    // screen's block and sizes from the container's record as it found it
    // (tur_vm_target).
    std::atomic<int32_t> screen;
    // frame() adds a request; the host shows the screen and sets frames
    // shown to it (release: the script draws again only after the upload).
    // The host reads the screen only under present_mutex and only while a
    // request is open; a frame() that gives up closes its request under it.
    // present_screen is the screen that frame() asked to show, published
    // with the request: the host never reads screen itself.
    int32_t present_screen;
    std::atomic<uint32_t> frame_requests;
    std::atomic<uint32_t> frames_shown;
    smutex present_mutex;
    std::atomic<uint32_t> window_redraws;
    int32_t update_rect[4];
    // Set by the program, read by the host as it draws and by event posting.
    std::atomic<uint16_t> pixel_size;
    int32_t zbuf;
    uint8_t transparency;
    tur_vm_font* fonts;
    int32_t fonts_num;
    void* effect_buf[3];
    uint8_t transform_active;
    float matrix[16][16];
    int32_t matrix_depth;
    int32_t gl_callback;
    tur_vm_cell gl_callback_data;
    uint32_t dummy_pixel;

    kestrel_sound* sound;
    int32_t sound_users;
    int32_t sound_slot;
    int32_t audio_callback;
    tur_vm_cell audio_data;
    int32_t audio_rate;
    int32_t audio_type;
    int32_t audio_channels;
    int32_t audio_flags;
    std::atomic<int32_t> audio_input;
    uint32_t audio_acc;
    uint32_t audio_produced;
    void* audio_out_buf[2];
    uint32_t audio_filled;
    uint32_t audio_read_pos;
    void* audio_in_buf[2];
    // The lists and channel containers the callback is given: made once,
    // by the first set_audio_callback() under the sound lock, and read by
    // any thread that asks whether a container is one of them.
    std::atomic<int32_t> audio_out_list;
    std::atomic<int32_t> audio_in_list;
    std::atomic<int32_t> audio_out_ch[2];
    std::atomic<int32_t> audio_in_ch[2];
#define TUR_AUDIO_RECS 4
    tur_container* audio_ch_recs[4][TUR_AUDIO_RECS];  // out 0, out 1, in 0, in 1
    tur_vm_cv_slot* synth[TUR_SYNTH_SLOTS];

    uint32_t* timers;
    uint32_t timers_num;

    std::atomic<uint16_t> events_num;
    uint16_t events_first;
    tur_vm_event events[TUR_EVENTS];
    smutex event_mutex;
    int32_t event_container;

    uint8_t quit_action;
    uint32_t random_seed;

    char* log_ring;
    uint64_t log_filled;
    uint64_t log_pos;
    char* log_last;
    uint64_t log_last_len;
    int32_t log_repeats;
    char msg[TUR_MSG_SIZE];
    smutex log_mutex;
    char* load_error;

    uint32_t disk0;
    char** include_dirs;
    uint64_t include_dirs_num;
    char* base_path;
    int32_t sys_containers[TUR_SYS_CONTAINERS];

    tur_vm_thread* threads[TUR_THREADS];
    smutex threads_mutex;
    tur_reclaim reclaim;
    // Under threads_mutex: slots taken so far, and 1 once the VM's end has
    // asked its threads to stop (no thread starts after that).
    uint32_t threads_gen;
    uint8_t threads_ending;

    kestrel_app_state* app_state;
    uint32_t app_state_in;
    uint32_t app_state_out;

    window_manager* wm;
    wm_window* win;
    tur_vm_fdialog_request* fdialog_request;
    std::atomic<uint32_t> webserver_done;
    tur_vm_textinput_request* textinput_request;
    tur_vm_vcap_request* video_request;

    smutex gl_list_mutex;
    uint32_t* gl_dead_textures;
    int32_t gl_dead_textures_num;
    uint32_t* gl_dead_framebuffers;
    int32_t gl_dead_framebuffers_num;
    wm_gl_program** gl_dead_programs;
    int32_t gl_dead_programs_num;
    int32_t gl_transform_serial;
    float gl_wm_transform[16];
    float gl_saved_transform[16];
    uint8_t gl_framebuffer_flag;
    uint32_t gl_shaders[10];
    // Bound on the OpenGL thread only; other threads mark it stale.
    wm_gl_program* gl_current_program;
    std::atomic<uint8_t> gl_binding_stale;
    wm_gl_program* gl_user_program;
    wm_gl_program* gl_programs[6];
};

// Slots are published whole (release) and read with acquire: a thread never
// sees a container another thread is still building.
inline tur_container* tur_vm_get_container(int32_t number, tur_vm* vm) {
    if (!vm || (uint32_t)number >= vm->c_num || !vm->c) return nullptr;
    tur_qs_lookup();
#if defined(TUR_QS_CHECK)
    tur_qs_check_reader(vm);
#endif
    return __atomic_load_n(&vm->c[(uint32_t)number], __ATOMIC_ACQUIRE);
}

// The container a call found before a hold or a quiescent point, found
// again by its number and serial: its current record while the number still
// names that container, else null (another thread removed it, and may have
// given its number to a new one, which is never taken for it). When what is
// given, the call it names fails for that, and the log says so.
tur_container* tur_vm_get_container_again(int32_t number, uint32_t serial, const char* what, tur_vm* vm);

// Container records: from the VM's cache of freed ones when it has one, in
// the one state every record starts from (zeros, no opacity container,
// nothing known of its block's room); back into it when it has room.
tur_container* tur_vm_record_alloc(tur_vm* vm);
void tur_vm_record_free(tur_container* c, tur_vm* vm);
// Frees what the cache holds and closes it (the VM's end).
void tur_vm_record_cache_free(tur_vm* vm);

// Life of a VM; vm points to a zero-filled record that the caller owns.
int tur_vm_init(tur_vm* vm, wm_window* window);
// 0; 2 for none; 1 when a thread was left in a call that never ended: the
// VM's memory was left to it, and the caller leaves the record too
// (smem_leave) instead of freeing it.
int tur_vm_deinit(tur_vm* vm);

// The VM log. Script text is logged as data, never used as a format.
void tur_vm_log(const char* text, tur_vm* vm);
// Formats into the message buffer and logs it, holding the log mutex when
// the VM keeps a ring.
void tur_vm_logf(tur_vm* vm, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Copies up to size - 1 bytes of the ring's text, oldest first; gives the length.
size_t tur_vm_log_get(char* out, size_t size, tur_vm* vm);

void tur_vm_emit_code(uint32_t word, tur_vm* vm);
void tur_vm_emit_float(tur_vm* vm, float value);
const char* tur_vm_get_var_name(tur_vm* vm, uint64_t number);
void tur_vm_resize_vars(tur_vm* vm);
void tur_vm_make_system_containers(tur_vm* vm);
void tur_vm_set_info_var(tur_vm* vm);
int32_t tur_vm_info_value(tur_vm* vm);
int32_t tur_vm_select_screen(int32_t number, tur_vm* vm);
// The drawing target as the call found it: its block stays until the call
// returns, whatever other threads select, resize or remove meanwhile (a
// change then replaces the record, and the drawing lands in the retired
// block). pixels is null for none; GL_SCREEN has a dummy pixel.
struct tur_vm_target {
    void* pixels = nullptr;
    int32_t xsize = 0, ysize = 0;
    int32_t screen = -1;
    tur_container* c = nullptr;
    explicit tur_vm_target(tur_vm* vm);
};
// Selects no screen when `number` is the one selected (its container goes).
void tur_vm_drop_screen(int32_t number, tur_vm* vm);
void tur_vm_reset_transform(tur_vm* vm);
char* tur_vm_path_dir(const char* path);
char* tur_vm_make_full_path(const char* base, const char* name, tur_vm* vm);

// Interpreter.
int32_t tur_vm_run(int32_t number, int new_os_thread, const tur_vm_start* start, int mode, tur_vm* vm);

// Threads and events.
int32_t tur_vm_new_thread(int32_t number, tur_vm* vm);
// timeout_ms: INT_MAX waits for the end; a negative time waits that long
// and leaves a thread that still runs (1); a positive one then asks it to
// stop. caller, when given, is the waiting script thread: asked to stop
// itself, it stops waiting without a limit and asks the thread too.
int32_t tur_vm_destroy_thread(int32_t number, int32_t timeout_ms, tur_vm* vm,
                              const tur_vm_thread* caller = nullptr);
int32_t tur_vm_get_thread_result(int32_t number, tur_vm* vm, tur_vm_cell* result);
void* tur_vm_thread_entry(void* thread);
int32_t tur_vm_send_event(int type, int flags, int x, int y, int key, int scancode, int pressure, tur_vm* vm);
int32_t tur_vm_send_simple_event(int type, int flags, tur_vm* vm);
int32_t tur_vm_pop_event(tur_vm* vm);

// Compiled-code files.
#define TUR_CODE_OK 0
#define TUR_CODE_BAD_MAGIC 1
#define TUR_CODE_BAD_VERSION 2
#define TUR_CODE_CANT_OPEN 3
#define TUR_CODE_CORRUPT 4
int32_t tur_vm_save_code(const char* path, tur_vm* vm);
int32_t tur_vm_load_code(const char* path, const char* base_path, tur_vm* vm);

// Provided by the VM's OpenGL support, sound and synth bridge.
int32_t tur_vm_gl_init(tur_vm* vm);
// left: a thread left in its call may still use the record (see
// tur_vm_deinit): its lists and mutex stay, their blocks left to it.
void tur_vm_gl_deinit(tur_vm* vm, bool left = false);
void tur_vm_gl_transform_changed(tur_vm* vm);
void tur_vm_gl_reset_program(tur_vm* vm);
// The program bound on the OpenGL thread, after dropping a binding another
// thread marked stale (call on the OpenGL thread).
wm_gl_program* tur_vm_gl_bound(tur_vm* vm);
// Takes the container's OpenGL objects away (retired; rebuilt from the data
// at the next draw); free_object deletes them at once.
void tur_vm_gl_release_container(tur_container* c, tur_vm* vm);
void tur_vm_gl_free_object(void* obj, int32_t flags, tur_vm* vm);
// Reads the current framebuffer (RGBA bytes, bottom row first) into pixels;
// 0, or -1 without an OpenGL screen.
int32_t tur_vm_gl_read_screen(void* pixels, int32_t xsize, int32_t ysize, tur_vm* vm);
int32_t tur_vm_audio_set_callback(int32_t callback, tur_vm_cell data, int32_t rate, int32_t type,
                                  int32_t channels, int32_t flags, tur_vm* vm);
int32_t tur_vm_cv_remove(int32_t slot, tur_vm* vm);
// Frees the records the audio channels kept (the VM's end).
void tur_vm_audio_free_records(tur_vm* vm);
// A script thread's run has ended (its OS thread returns, or a callback run
// is over): the locks it still holds are released, those of synth instances
// and the script mutexes, so that no other thread (nor the VM's end) waits
// for them for good.
void tur_vm_thread_done(tur_vm_thread* t, tur_vm* vm);
void tur_vm_cv_thread_done(tur_vm* vm);
void tur_bi_mutex_thread_done(tur_vm_thread* t, tur_vm* vm);
