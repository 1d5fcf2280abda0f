// The view: the application window with its OpenGL ES 2.0 context (the
// window system's, platform/window.h), its geometry in the bridge, its
// input handed to the window manager, and the GL lock and present that the
// engine's video device uses. The UI thread never makes GL calls; the
// context is current on the engine thread only.
#pragma once
#include <cstdint>

struct kestrel_app_info;
struct kestrel_bridge;
struct kestrel_engine;
struct platform_window;
struct window_event;

// UI thread. view_create makes the window and the context (the resolution
// marker of the configuration folder decides high-DPI); null on failure.
void* view_create(const kestrel_app_info* info);
void view_destroy(void* view);
// The view's window (null without a view).
platform_window* view_window(void* view);
// Input and geometry events of the view's window; 1 when handled.
int view_handle_event(void* view, const window_event* e);
// Links the view to the bridge (bridge->view, bridge->gl_context).
void view_set_kestrel(void* view, kestrel_bridge* bridge);
// Takes the first geometry; 0, or -1 without a usable drawable.
int view_init(kestrel_bridge* bridge);
void view_deinit(kestrel_bridge* bridge);
// The window's drawable size changed: new geometry, screen_changes raised.
int view_update_geometry(kestrel_bridge* bridge);

// Engine thread: the window's size in window units as the last geometry
// saw it (0 and 0 before).
void view_window_size(kestrel_engine* engine, int* width, int* height);
// The size the user last set on the unmaximised window since it opened: 1
// and the size in window units, 0 when none (what a window manager fitted,
// maximised or made fullscreen is never the user's).
int view_window_user_size(kestrel_engine* engine, int* width, int* height);
// Engine thread, before the window manager starts: the window, hidden
// since its creation, opens at width x height (its default size for 0 x 0)
// within the display, with the new geometry taken before it returns. 1 when
// it opened now, 0 when it was open already (nothing changes then), -1 when
// the UI did not answer.
int view_open_window(kestrel_engine* engine, int width, int height);
// 1 once the window was opened.
int view_window_open(kestrel_bridge* bridge);

// Engine thread: make the context current (on 1) or release it (on 0);
// swap interval 0, the device paces frames itself. 0 or -1.
int view_make_current(kestrel_bridge* bridge, int on);
// Last call of a thread that used the view: frees the window system's
// per-thread data.
void view_thread_end();

// For the video device (engine thread): the bridge's recursive GL mutex,
// present (swap), drawable size in pixels and content scale.
int ios_gl_mutex_lock(kestrel_engine* engine);
void ios_gl_mutex_unlock(kestrel_engine* engine);
void ios_view_redraw(kestrel_engine* engine);
int view_get_drawable_size(kestrel_engine* engine, int* width, int* height);
float view_get_content_scale(kestrel_engine* engine);

// Resolution marker "low" (text of "2:/opt_resolution"): 1 when the text
// asks for a content scale of 1 ("high" wins over "low").
int view_marker_says_low(const char* text);
