// The desktop application: the process main thread is the UI thread, which
// runs the window system's event loop and a queue of calls that other
// threads post to it (what the mobile OS calls the main queue).
#pragma once
#include <cstdint>

struct kestrel_app_info;
struct kestrel_bridge;

typedef void (*ui_fn)(void* arg);

// Queues fn(arg) for the UI thread and wakes its loop. 0, or -1 when the
// queue is full or no UI runs (fn is then not called).
int ui_post(ui_fn fn, void* arg);
// Runs fn(arg) on the UI thread and waits for it, at most timeout_ms; on
// the UI thread itself it runs at once. 0 when it ran, -1 when it did not
// (it never runs after a timeout was reported).
int ui_call_sync(ui_fn fn, void* arg, int timeout_ms);
int ui_is_ui_thread();
// Runs what is queued (UI thread only); waits in the UI thread call it.
void ui_drain();

// The whole application: window, engine, event loop; returns the process's
// exit code.
int app_main(int argc, char** argv, const kestrel_app_info* info);

// The same in steps, for tests: app_start brings up the window and the
// engine (0 or -1), app_step serves events for up to timeout_ms and returns
// 1 once the application has ended, app_finish tears down and returns the
// exit code.
int app_start(int argc, char** argv, const kestrel_app_info* info);
int app_step(int timeout_ms);
int app_finish();

// Window-system notifications, as the event loop receives them; any
// thread. Tests use them where the headless video driver sends none.
enum {
    APP_WINDOW_MINIMIZED = 1,
    APP_WINDOW_RESTORED = 2,
    APP_WINDOW_CLOSE = 3,
    APP_WINDOW_HIDDEN = 4,
    APP_WINDOW_SHOWN = 5,
    APP_QUIT = 6,
    APP_ENGINE_ENDED = 7,  // the engine thread's wake-up when it ends
};
int app_push_window_event(int what);
