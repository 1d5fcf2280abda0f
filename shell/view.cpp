// The view on the window system: the window with its OpenGL ES 2.0
// context, the geometry written into the bridge, the GL lock and present,
// and the window's input events handed to the input layer in pixels.
#include "shell/view.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/sfs.h"
#include "base/slog.h"
#include "platform/window.h"
#include "shell/bridge.h"
#include "shell/kestrel.h"
#include "shell/view_input.h"

struct shell_view {
    platform_window* window;
    kestrel_bridge* ks;  // null until view_set_kestrel
    int low_res;         // the resolution marker asked for a content scale of 1
    float scale;         // drawable pixels per window unit
    view_input input;
    std::atomic<int> shown;  // placed and shown (the engine thread looks)
};

int view_marker_says_low(const char* text) {
    if (!text) return 0;
    if (strstr(text, "high")) return 0;
    return strstr(text, "low") != nullptr;
}

// "2:/opt_resolution" before the file layer runs: the configuration folder
// resolved the way the file layer resolves it.
static int read_resolution_marker(const char* app_name) {
    std::string dir;
    if (const char* v = getenv("KESTREL_CONFIG_DIR"); v && v[0]) {
        dir = v;
    } else {
        const char* x = getenv("XDG_CONFIG_HOME");
        if (x && x[0] == '/')
            dir = x;
        else if (const char* h = getenv("HOME"); h && h[0])
            dir = std::string(h) + "/.config";
        else
            return 0;
        dir += "/";
        dir += app_name ? app_name : "";
    }
    std::string path = dir + "/opt_resolution";
    FILE* f = sfs_sys_fopen(path.c_str(), "rb");
    if (!f) return 0;
    char buf[256];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    return view_marker_says_low(buf);
}

void* view_create(const kestrel_app_info* info) {
    shell_view* v = (shell_view*)calloc(1, sizeof(shell_view));
    if (!v) return nullptr;
    v->low_res = read_resolution_marker(info ? info->app_name : nullptr);
    // The default size is the mobile screen's; a desktop window gets twice
    // that in window units.
    int w = info && info->default_width ? (int)info->default_width * 2 : 640;
    int h = info && info->default_height ? (int)info->default_height * 2 : 480;
    const char* title = info && info->window_name ? info->window_name : "";
    int r = window_create(title, w, h, !v->low_res, &v->window);
    if (r != 0) {
        if (r == -2)
            slog_printf("view_create(): can't create the OpenGL ES 2.0 context: %s\n", window_error());
        else
            slog_printf("view_create(): can't create the window: %s\n", window_error());
        free(v);
        return nullptr;
    }
    v->scale = 1.0f;
    return v;
}

void view_destroy(void* view) {
    shell_view* v = (shell_view*)view;
    if (!v) return;
    window_destroy(v->window);
    free(v);
}

platform_window* view_window(void* view) {
    return view ? ((shell_view*)view)->window : nullptr;
}

void view_set_kestrel(void* view, kestrel_bridge* b) {
    shell_view* v = (shell_view*)view;
    if (!v || !b) return;
    v->ks = b;
    b->view = v;
    b->gl_context = window_gl_context(v->window);
}

// What the mobile view calls making the framebuffer: the window's own
// framebuffer resizes itself, so only the geometry goes to the engine.
static int take_geometry(shell_view* v) {
    slog_printf("createFramebuffer() ...\n");
    kestrel_bridge* b = v->ks;
    if (!b) return -1;
    int dw = 0, dh = 0, ww = 0, wh = 0;
    window_get_sizes(v->window, &dw, &dh, &ww, &wh);
    if (dw <= 0 || dh <= 0) return -1;
    v->scale = ww > 0 ? (float)dw / (float)ww : 1.0f;
    b->screen_xsize = dw;
    b->screen_ysize = dh;
    // A desktop window has no insets.
    b->safe_x = 0;
    b->safe_y = 0;
    b->safe_xsize = dw;
    b->safe_ysize = dh;
    b->screen_ppi = (int32_t)(v->scale * 160.0f);
    b->window_xsize = ww;
    b->window_ysize = wh;
    b->screen_changes++;
    return 0;
}

int view_init(kestrel_bridge* b) {
    slog_printf("viewInit() ...\n");
    shell_view* v = b ? (shell_view*)b->view : nullptr;
    if (!v) return -1;
    if (take_geometry(v) != 0) {
        slog_printf("viewInit(): no drawable\n");
        return -1;
    }
    return 0;
}

void view_deinit(kestrel_bridge* b) {
    slog_printf("viewDeinit() ...\n");
    shell_view* v = b ? (shell_view*)b->view : nullptr;
    if (!v) return;
    v->input = view_input{};
    // Nothing to delete: the window's framebuffer goes with the window.
    slog_printf("removeFramebuffer() ...\n");
}

// A layout pass: new geometry only when the drawable really changed (the
// window system reports one resize twice).
int view_update_geometry(kestrel_bridge* b) {
    slog_printf("layoutSubviews() ...\n");
    shell_view* v = b ? (shell_view*)b->view : nullptr;
    if (!v) return -1;
    int dw = 0, dh = 0, ww = 0, wh = 0;
    window_get_sizes(v->window, &dw, &dh, &ww, &wh);
    int r = 0;
    float scale = ww > 0 ? (float)dw / (float)ww : 1.0f;
    if (dw == b->screen_xsize && dh == b->screen_ysize && (int32_t)(scale * 160.0f) == b->screen_ppi)
        slog_printf("layoutSubviews: we can use the same GL framebuffer\n");
    else
        r = take_geometry(v);
    slog_printf("layoutSubviews() OK: %dx%d\n", ww, wh);
    return r;
}

void view_window_size(kestrel_engine* engine, int* width, int* height) {
    kestrel_bridge* b = engine ? engine->bridge : nullptr;
    *width = b ? (int)b->window_xsize : 0;
    *height = b ? (int)b->window_ysize : 0;
}

int view_window_user_size(kestrel_engine* engine, int* width, int* height) {
    kestrel_bridge* b = engine ? engine->bridge : nullptr;
    shell_view* v = b ? (shell_view*)b->view : nullptr;
    *width = *height = 0;
    return v ? window_user_size(v->window, width, height) : 0;
}

struct place_job {
    kestrel_bridge* b;
    int width, height;
};

static void place_on_ui(void* arg) {
    place_job* j = (place_job*)arg;
    shell_view* v = (shell_view*)j->b->view;
    if (!v || v->shown) return;
    window_place(v->window, j->width, j->height);
    view_update_geometry(j->b);
}

static void show_on_ui(void* arg) {
    kestrel_bridge* b = (kestrel_bridge*)arg;
    shell_view* v = (shell_view*)b->view;
    if (!v || v->shown) return;
    window_show(v->window);
    // The size a window manager gave it on the way is the one it starts at.
    view_update_geometry(b);
    v->shown = 1;
}

int view_open_window(kestrel_engine* engine, int width, int height) {
    kestrel_bridge* b = engine ? engine->bridge : nullptr;
    shell_view* v = b ? (shell_view*)b->view : nullptr;
    if (!v) return -1;
    if (v->shown) return 0;
    // No time limit: on a loaded machine the UI may take seconds to get to
    // them, and a window given up on was never shown (nor its size kept).
    // The UI's own waits keep its queue moving, so these cannot wait on it.
    place_job j = {b, width, height};
    if (ui_call_sync(place_on_ui, &j, -1) != 0) return -1;
    // The drawable takes a new size at the next swap, not at once: one swap
    // while nothing shows, so that the first frame fills the window.
    ios_view_redraw(engine);
    if (ui_call_sync(show_on_ui, b, -1) != 0) return -1;
    return 1;
}

int view_window_open(kestrel_bridge* b) {
    shell_view* v = b ? (shell_view*)b->view : nullptr;
    return v && v->shown ? 1 : 0;
}

int view_make_current(kestrel_bridge* b, int on) {
    shell_view* v = b ? (shell_view*)b->view : nullptr;
    if (!v) return -1;
    if (window_make_current(v->window, on) != 0) {
        if (on) slog_printf("view_make_current(): %s\n", window_error());
        return -1;
    }
    return 0;
}

void view_thread_end() {
    window_thread_end();
}

static kestrel_bridge* bridge_of(kestrel_engine* engine) {
    return engine ? engine->bridge : nullptr;
}

int ios_gl_mutex_lock(kestrel_engine* engine) {
    kestrel_bridge* b = bridge_of(engine);
    if (!b) return -1;
    return pthread_mutex_lock(&b->gl_mutex) == 0 ? 0 : -1;
}

void ios_gl_mutex_unlock(kestrel_engine* engine) {
    kestrel_bridge* b = bridge_of(engine);
    if (b) pthread_mutex_unlock(&b->gl_mutex);
}

void ios_view_redraw(kestrel_engine* engine) {
    kestrel_bridge* b = bridge_of(engine);
    shell_view* v = b ? (shell_view*)b->view : nullptr;
    if (!v) return;
    pthread_mutex_lock(&b->gl_mutex);
    window_swap(v->window);
    pthread_mutex_unlock(&b->gl_mutex);
}

int view_get_drawable_size(kestrel_engine* engine, int* width, int* height) {
    kestrel_bridge* b = bridge_of(engine);
    if (!b) return -1;
    if (width) *width = b->screen_xsize;
    if (height) *height = b->screen_ysize;
    return 0;
}

float view_get_content_scale(kestrel_engine* engine) {
    kestrel_bridge* b = bridge_of(engine);
    if (!b || b->screen_ppi <= 0) return 1.0f;
    return (float)b->screen_ppi / 160.0f;
}

// Window units to drawable pixels.
static int px(shell_view* v, float value) {
    return (int)(value * v->scale);
}

int view_handle_event(void* view, const window_event* e) {
    shell_view* v = (shell_view*)view;
    if (!v || !e) return 0;
    kestrel_bridge* b = v->ks;
    switch (e->type) {
        case WINDOW_EVENT_KEY:
            view_input_key(&v->input, b, e->down, e->repeat, e->hid, e->keycode,
                           (e->text_input ? VIEW_TEXT_ON : 0) | (e->text_typed ? VIEW_TEXT_TYPED : 0),
                           e->age_ms);
            return 1;
        case WINDOW_EVENT_TEXT:
            view_input_text(&v->input, b, e->text);
            return 1;
        case WINDOW_EVENT_BUTTON:
            view_input_mouse_button(&v->input, b, e->down, e->button, px(v, e->x), px(v, e->y), e->age_ms);
            return 1;
        case WINDOW_EVENT_MOTION:
            view_input_mouse_move(&v->input, b, px(v, e->x), px(v, e->y), e->age_ms);
            return 1;
        case WINDOW_EVENT_WHEEL:
            view_input_wheel(&v->input, b, e->dy, e->age_ms);
            return 1;
        case WINDOW_EVENT_FINGER: {
            int dw = b ? (int)b->screen_xsize : 0, dh = b ? (int)b->screen_ysize : 0;
            view_input_touch(&v->input, b, e->touch, e->finger, (int)(e->x * (float)dw),
                             (int)(e->y * (float)dh), e->more);
            return 1;
        }
        case WINDOW_EVENT_RESIZED:
            if (b && b->initialized) view_update_geometry(b);
            return 1;
        case WINDOW_EVENT_EXPOSED:
            // The engine thread draws: it only learns that it must.
            if (b) b->redraw_requests++;
            return 1;
        default:
            return 0;
    }
}
