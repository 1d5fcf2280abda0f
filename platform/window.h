// The window system under the shell: the UI thread with its event loop and
// the queue of calls other threads post to it (what the mobile OS calls the
// main queue), one window with an OpenGL ES 2.0 context, and the window's
// events as plain records. One backend implements all of it:
// platform/linux/sdl_app.cpp, over SDL2. Nothing here knows the engine.
#pragma once
#include <cstdint>

// ---- the UI thread's queue ----

typedef void (*ui_fn)(void* arg);

// Queues fn(arg) for the UI thread and wakes its loop. 0, or -1 when the
// queue is full or no UI runs (fn is then not called).
int ui_post(ui_fn fn, void* arg);
// Runs fn(arg) on the UI thread and waits for it, at most timeout_ms, or
// with timeout_ms < 0 until the UI runs it or closes its queue without
// running it; on the UI thread itself it runs at once. 0 when it ran, -1
// when it did not (it never runs after a timeout was reported).
int ui_call_sync(ui_fn fn, void* arg, int timeout_ms);
int ui_is_ui_thread();
// Runs what is queued (UI thread only); waits in the UI thread call it.
void ui_drain();

// ---- the window system (UI thread) ----

// Starts the window system; the calling thread becomes the UI thread and
// the queue takes posts. 0, or -1 (window_error says why).
int window_system_init();
// No new posts from here; with run_queued, what got in is still run.
void window_system_close_queue(int run_queued);
// Shuts the window system down (after every window was destroyed).
void window_system_deinit();
// The window system's last error message.
const char* window_error();
// Allows the screen to sleep (1) or keeps it on (0).
void window_allow_screensaver(int allow);

// What the application writes when the process ends at once (a signal that
// comes 2 s or more after the first, the signal deadline, the X server
// gone, an engine given up on): installed at start, run on a thread of its
// own. timeout_ms bounds its waits for other threads (a call that holds a
// file); its own writes get longer, as a loaded disk answers slowly. The
// process ends once it returned or, for a disk that does not answer, a
// longer bound is up.
typedef void (*window_last_words_fn)(int timeout_ms);
void window_set_last_words(window_last_words_fn fn);
// Where the last words are (a static text), named when their time is up.
void window_last_words_step(const char* step);
// Ends the process at once: says why (on standard error), runs the last
// words and ends with code, or with 128 + the signal when a quit signal
// (SIGINT, SIGTERM, SIGHUP) asked for the end. The process ends one way:
// when another end at once is under way (the signal's deadline, a later
// signal), this waits for it instead. Any thread.
[[noreturn]] void window_end_at_once(int code, const char* why);

struct platform_window;

// A resizable window of width x height window units with its context, not
// current on any thread; hidden until window_show. 0, -1 when the window,
// -2 when the context could not be made (window_error says why).
int window_create(const char* title, int width, int height, int high_dpi, platform_window** out);
void window_destroy(platform_window* w);
// The context's handle, for the record (never null for a created window).
void* window_gl_context(platform_window* w);
// Before the window is first shown: gives it width x height window units
// (its present size for 0 x 0), cut to the usable area of its display, and
// places it there, centred (at the area's top left when it fills it). The
// place goes to a window manager as the program's choice, not the user's.
// UI thread.
void window_place(platform_window* w, int width, int height);
// Shows the window (UI thread); 1 when it was hidden until now. Placed by
// window_place, it is centred by its frame once a window manager framed it.
// What the window manager made of it on the way (its fit to the screen) is
// the size it starts with.
int window_show(platform_window* w);
// The size the user last set on the unmaximised window since it was shown
// (not a window manager's fit, nor a maximised or fullscreen size): 1 and
// the size in window units, or 0 when the user set none. Any thread.
int window_user_size(platform_window* w, int* width, int* height);
// The drawable in pixels and the window in window units.
void window_get_sizes(platform_window* w, int* drawable_w, int* drawable_h, int* window_w, int* window_h);

// Engine thread: make the context current (on 1, with swap interval 0) or
// release it (on 0); 0 or -1. Present the back buffer.
int window_make_current(platform_window* w, int on);
void window_swap(platform_window* w);
// Last call of a thread that used the window system: frees its per-thread data.
void window_thread_end();

// ---- events (UI thread) ----

enum {
    WINDOW_EVENT_NONE = 0,  // nothing the shell acts on
    WINDOW_EVENT_WAKE,      // a post to the queue, or window_push_event's wake-up
    WINDOW_EVENT_QUIT,      // SIGINT, SIGTERM, SIGHUP or a pushed quit
    WINDOW_EVENT_MINIMIZED,
    WINDOW_EVENT_HIDDEN,
    WINDOW_EVENT_RESTORED,
    WINDOW_EVENT_SHOWN,
    WINDOW_EVENT_MAXIMIZED,
    WINDOW_EVENT_CLOSE,
    WINDOW_EVENT_RESIZED,    // the drawable may have changed
    WINDOW_EVENT_EXPOSED,    // shown again, uncovered or moved: its picture must be drawn again
    WINDOW_EVENT_DROP_FILE,  // path
    WINDOW_EVENT_KEY,        // down, repeat, hid, keycode
    WINDOW_EVENT_BUTTON,     // down, button, x, y
    WINDOW_EVENT_MOTION,     // x, y
    WINDOW_EVENT_WHEEL,      // dy
    WINDOW_EVENT_FINGER,     // touch, finger, x, y, more
    WINDOW_EVENT_TEXT,       // text: typed text (any layout, dead keys, input methods)
};

struct window_event {
    int type;
    int down;          // key, button: pressed (1) or released (0)
    int repeat;        // key: the window system's auto-repeat
    uint32_t hid;      // key: the USB HID usage
    int32_t keycode;   // key: the character without modifiers, 0 when none
    int text_input;    // key: typed text was on, so the key's character comes as WINDOW_EVENT_TEXT
    int text_typed;    // key press: the window system typed text for it, the WINDOW_EVENT_TEXT next
    int button;        // 1 the left, 3 the right button, 0 another one
    float x, y;        // button, motion: window units; finger: 0..1 of the window
    int dy;            // wheel: steps, positive away from the user
    int touch;         // finger: 0 down, 1 moved, 2 up
    int64_t finger;    // finger: its identity
    int more;          // finger: more events of the same kind are waiting
    const char* path;  // drop: the file, valid until window_event_done
    char text[32];     // text: UTF-8, zero-terminated
    uint32_t age_ms;   // key, button, motion, wheel: how long ago the window system got it (0: just now, or
                       // unknown)
};

// Waits up to timeout_ms for an event (1) or none came (0).
int window_wait_event(window_event* e, int timeout_ms);
// The next waiting event (1), or none (0).
int window_poll_event(window_event* e);
// Frees what an event holds once it was handled.
void window_event_done(window_event* e);
// Typed text on (1) or off (0): while on, printable keys also come as
// WINDOW_EVENT_TEXT and input methods may take keys. Off at the window's
// creation; any thread. The change is made on the UI thread before the call
// returns, so keys pressed once the caller shows a text field have their
// text (a frame drawn after a posted change could show the field while the
// UI still took keys without text).
void window_text_input(int on);
// Sends one of WINDOW_EVENT_WAKE, _QUIT, _MINIMIZED, _HIDDEN, _RESTORED,
// _SHOWN or _CLOSE (for the window w, or none) into the loop; any thread.
// 0, or -1 when no UI runs or the event is of another type.
int window_push_event(platform_window* w, int type);
