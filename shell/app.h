// The desktop application: the process main thread is the UI thread, which
// runs the window system's event loop and its queue of calls
// (platform/window.h), and drives the engine through the bridge.
#pragma once
#include <cstdint>

#include "platform/window.h"

struct kestrel_app_info;
struct kestrel_bridge;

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
