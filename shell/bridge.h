// The record shared by the UI thread and the engine thread, the engine's
// start and stop, the engine thread, the per-iteration hook of the event loop
// and the two slots through which files reach the engine.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "base/kestrel_app_state.h"
#include "shell/kestrel.h"

#define KESTREL_MIDI_NOTIFICATIONS 16

struct kestrel_midi_notification {
    uint32_t endpoint;
    uint8_t kind;  // 2 object added, 3 object removed
};

// wait_state
#define KESTREL_WAIT_RUN 0
#define KESTREL_WAIT_BACKGROUND 1
#define KESTREL_WAIT_NO_START 2

// One per process (a zero-initialised global). Fields polled across threads
// are atomic; each has one writer.
struct kestrel_bridge {
    // Cleared by kestrel_init: from here ...
    std::atomic<int32_t> initialized;
    pthread_t engine_thread;
    std::atomic<int32_t> thread_finished;
    std::atomic<int32_t> wait_state;
    std::atomic<uint8_t> pause_request;
    std::atomic<uint8_t> pause_ack;
    kestrel_engine engine;  // engine.bridge points back here
    // Screen geometry in pixels, written by the view on the UI thread;
    // screen_changes is raised after the other fields.
    std::atomic<int32_t> screen_xsize, screen_ysize;
    std::atomic<int32_t> safe_x, safe_y, safe_xsize, safe_ysize;
    std::atomic<int32_t> screen_ppi;                  // content scale x 160
    std::atomic<int32_t> window_xsize, window_ysize;  // the window in window units
    std::atomic<int32_t> screen_changes;
    int32_t screen_changes_handled;  // the engine's copy
    // Raised by the view when the window's picture was lost (uncovered,
    // moved): the engine draws it again.
    std::atomic<int32_t> redraw_requests;
    uint32_t screen_framebuffer;  // always 0: the window's own framebuffer
    kestrel_midi_notification midi_notifications[KESTREL_MIDI_NOTIFICATIONS];
    uint32_t midi_notifications_write;
    void* view_controller;  // the application record
    void* view;             // the view record (shell/view.cpp)
    void* gl_context;
    pthread_mutex_t gl_mutex;  // recursive; every GL access holds it
    // Set when termination was asked for; the hook re-asserts the window
    // manager's exit request with it, so an exit asked for before wm_init
    // (which clears the request) is not lost.
    std::atomic<int32_t> exit_requested;
    // Set by the hook: from then on wm_init has run and the window manager's
    // request may be set from this thread too (before, wm_init clears it).
    std::atomic<int32_t> wm_live;
    // Set when kestrel_deinit gave up waiting for the engine thread: that
    // thread may still hold the GL mutex, so nobody takes or destroys it.
    std::atomic<int32_t> thread_given_up;
    int32_t main_result;  // kestrel_main's result
    // Set by the engine thread after its last window-system call; until
    // then the window system must not be shut down.
    std::atomic<int32_t> thread_exited;
    // 1 while the window manager takes input: set by the hook inside the
    // event loop, cleared once an exit is requested or the loop ended.
    // Changed and read under the input mutex (kestrel_input_begin).
    std::atomic<int32_t> input_ready;
    // ... to here. The rest keeps its values across kestrel_init.
    uint8_t state_slots_ready;
    std::atomic<kestrel_app_state*> state_in;
    std::atomic<kestrel_app_state*> state_out;
    std::atomic<uint32_t> state_requests;
    std::atomic<uint32_t> state_requests_handled;
    std::atomic<uint8_t> state_save_request;
    int32_t saved_instance_id;
    // The process's command line, handed to the engine at every start.
    int32_t argc;
    char** argv;
    // The application's table: the engine main's entry points.
    const kestrel_app_info* app;
};

// Engine start and stop, on the UI thread. view_controller is the
// application record; the view must have been created (view_create).
void kestrel_init(void* view_controller, kestrel_bridge* bridge);
void kestrel_deinit(kestrel_bridge* bridge);

// Pause and resume handshakes of the application side (UI thread); both
// wait about 4 s for the engine and keep serving the UI queue meanwhile.
void kestrel_app_pause(kestrel_bridge* bridge);
void kestrel_app_resume(kestrel_bridge* bridge);

// Runs at the start of every event-loop iteration on the engine thread:
// the pause handshake, the exit request and opened files. The video
// device's event slot calls it.
void ios_event_loop_hook(kestrel_engine* engine);

// The window manager's table of the platform side (view lock, present,
// geometry, framebuffer, and the per-frame hook, which runs
// ios_event_loop_hook), installed by the engine thread before the engine
// main starts. Every entry acts only when wm is the window manager of the
// process's bridge (a window manager of its own, as in tests, is left
// alone; nothing past it is read).
const wm_gl_platform* kestrel_bridge_wm_platform();

// UI thread: the window manager to hand input to, with the input mutex
// held, or null (no engine loop runs) without it. Pair with
// kestrel_input_end. The window manager is never started or shut down
// while the mutex is held.
window_manager* kestrel_input_begin(kestrel_bridge* bridge);
void kestrel_input_end();
// Engine thread, after the event loop and before the window manager shuts
// down: no more input.
void kestrel_platform_loop_end(kestrel_engine* engine);

// Slots: out 0 is state_in (counts a request), out non-zero state_out. The
// previous state is released. Nothing happens without a bridge.
void ios_app_state_set(kestrel_engine* engine, int out, kestrel_app_state* state);
kestrel_app_state* ios_app_state_get(kestrel_engine* engine, int out);

// Hands a file in to the engine (UI thread). flags: KESTREL_APP_STATE_TEMP
// or KESTREL_APP_STATE_IN_PLACE. 0, or -1 when the file cannot be read.
int ios_import_url(kestrel_bridge* bridge, const char* path, int flags);

// The process's one bridge.
extern kestrel_bridge g_kestrel_bridge;

// The engine thread's result for the process: kestrel_main's result when it
// failed, else the engine's exit code.
int kestrel_bridge_exit_code(const kestrel_bridge* bridge);
