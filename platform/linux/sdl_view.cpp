// The view over SDL: the window with its OpenGL ES 2.0 context, the
// geometry written into the bridge, the GL lock and present, and SDL's
// input events handed to the input layer in pixels.
#include "platform/linux/sdl_view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/slog.h"
#include "platform/bridge.h"
#include "platform/kestrel.h"
#include "platform/view.h"

// Ties one SDL window to the engine through the bridge. view_create makes the window and context
// and leaves the context current on no thread; view_set_kestrel then links view and bridge, which
// view_init needs before it can store the first geometry. From there the engine reads size and
// scale from the bridge, while sdl_view_handle_event turns SDL events into pixel positions for the
// input layer and refreshes the geometry on a resize. Presenting and outside GL work share the
// bridge's gl_mutex.
int view_marker_says_low(const char* text) {
    if (!text) return 0;
    // Tested first, so a text holding both words counts as high.
    if (strstr(text, "high")) return 0;
    return strstr(text, "low") != nullptr;
}

// "2:/opt_resolution" before the file layer runs: the configuration folder
// resolved the way the file layer resolves it.
static int read_resolution_marker(const char* app_name) {
    std::string dir;
    // Taken as the whole folder: the application's name is added only to the two fallbacks below.
    if (const char* v = getenv("KESTREL_CONFIG_DIR"); v && v[0]) {
        dir = v;
    } else {
        const char* x = getenv("XDG_CONFIG_HOME");
        // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask. With HOME=/home/u and the
        // name "demo" the path becomes /home/u/.config/demo/opt_resolution.
        if (x && x[0] == '/') dir = x;
        else if (const char* h = getenv("HOME"); h && h[0]) dir = std::string(h) + "/.config";
        else return 0;
        dir += "/";
        dir += app_name ? app_name : "";
    }
    std::string path = dir + "/opt_resolution";
    FILE* f = fopen(path.c_str(), "rb");
    // A missing marker is the normal case and means full resolution.
    if (!f) return 0;
    char buf[256];
    // One byte is held back for the terminator; a word past the first 255 bytes is not seen.
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    return view_marker_says_low(buf);
}

void* view_create(const kestrel_app_info* info) {
    // Zeroed memory leaves ks null and the input state empty until the view is linked.
    sdl_view* v = (sdl_view*)calloc(1, sizeof(sdl_view));
    if (!v) return nullptr;
    v->low_res = read_resolution_marker(info ? info->app_name : nullptr);
    // SDL picks the window's pixel format from these attributes, so they must be set before
    // SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 16);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE;
    // Without this flag SDL keeps drawable pixels equal to window units, so the scale comes out as
    // 1.
    if (!v->low_res) flags |= SDL_WINDOW_ALLOW_HIGHDPI;
    // The default size is the mobile screen's; a desktop window gets twice
    // that in window units.
    int w = info && info->default_width ? (int)info->default_width * 2 : 640;
    int h = info && info->default_height ? (int)info->default_height * 2 : 480;
    const char* title = info && info->window_name ? info->window_name : "";
    v->window = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags);
    if (!v->window) {
        slog_printf("view_create(): can't create the window: %s\n", SDL_GetError());
        free(v);
        return nullptr;
    }
    v->context = SDL_GL_CreateContext(v->window);
    if (!v->context) {
        slog_printf("view_create(): can't create the OpenGL ES 2.0 context: %s\n", SDL_GetError());
        SDL_DestroyWindow(v->window);
        free(v);
        return nullptr;
    }
    // Current on the engine thread only.
    SDL_GL_MakeCurrent(v->window, nullptr);
    // Lets pointer positions convert unchanged until the first geometry is taken.
    v->scale = 1.0f;
    return v;
}

void view_destroy(void* view) {
    sdl_view* v = (sdl_view*)view;
    if (!v) return;
    // The context goes before the window it was made for.
    if (v->context) SDL_GL_DeleteContext(v->context);
    if (v->window) SDL_DestroyWindow(v->window);
    free(v);
}

void view_set_kestrel(void* view, kestrel_bridge* b) {
    sdl_view* v = (sdl_view*)view;
    if (!v || !b) return;
    v->ks = b;
    b->view = v;
    b->gl_context = v->context;
}

// What the mobile view calls making the framebuffer: the window's own
// framebuffer resizes itself, so only the geometry goes to the engine.
static int take_geometry(sdl_view* v) {
    slog_printf("createFramebuffer() ...\n");
    kestrel_bridge* b = v->ks;
    if (!b) return -1;
    int dw = 0, dh = 0, ww = 0, wh = 0;
    SDL_GL_GetDrawableSize(v->window, &dw, &dh);
    SDL_GetWindowSize(v->window, &ww, &wh);
    // Checked before anything is written, so a failed pass leaves the bridge with its former
    // geometry.
    if (dw <= 0 || dh <= 0) return -1;
    // A drawable 1600 pixels wide in a window of 800 units gives 2.0.
    v->scale = ww > 0 ? (float)dw / (float)ww : 1.0f;
    b->screen_xsize = dw;
    b->screen_ysize = dh;
    // A desktop window has no insets.
    b->safe_x = 0;
    b->safe_y = 0;
    b->safe_xsize = dw;
    b->safe_ysize = dh;
    // Density is the scale times 160, cut to a whole number: 2.0 gives 320. view_get_content_scale
    // divides it back.
    b->screen_ppi = (int32_t)(v->scale * 160.0f);
    // Goes up once for each geometry stored, after the new values are in place.
    b->screen_changes++;
    return 0;
}

int view_init(kestrel_bridge* b) {
    slog_printf("viewInit() ...\n");
    sdl_view* v = b ? (sdl_view*)b->view : nullptr;
    if (!v) return -1;
    if (take_geometry(v) != 0) {
        slog_printf("viewInit(): no drawable\n");
        return -1;
    }
    return 0;
}

void view_deinit(kestrel_bridge* b) {
    slog_printf("viewDeinit() ...\n");
    sdl_view* v = b ? (sdl_view*)b->view : nullptr;
    if (!v) return;
    // Forgets keys, buttons and touches still held. The window and context live on until
    // view_destroy.
    v->input = view_input{};
    // Nothing to delete: the window's framebuffer goes with the window.
    slog_printf("removeFramebuffer() ...\n");
}

// A layout pass: new geometry only when the drawable really changed (SDL
// reports one resize twice).
int view_update_geometry(kestrel_bridge* b) {
    slog_printf("layoutSubviews() ...\n");
    sdl_view* v = b ? (sdl_view*)b->view : nullptr;
    if (!v) return -1;
    int dw = 0, dh = 0, ww = 0, wh = 0;
    SDL_GL_GetDrawableSize(v->window, &dw, &dh);
    SDL_GetWindowSize(v->window, &ww, &wh);
    int r = 0;
    float scale = ww > 0 ? (float)dw / (float)ww : 1.0f;
    // The density is compared too, because the scale can change while the pixel size stays: 1600
    // pixels over 1600 units is 160, over 800 units 320. The conversion must match the one in
    // take_geometry, or an unchanged window would look new on each pass.
    if (dw == b->screen_xsize && dh == b->screen_ysize && (int32_t)(scale * 160.0f) == b->screen_ppi)
        slog_printf("layoutSubviews: we can use the same GL framebuffer\n");
    else
        r = take_geometry(v);
    slog_printf("layoutSubviews() OK: %dx%d\n", ww, wh);
    return r;
}

int view_make_current(kestrel_bridge* b, int on) {
    sdl_view* v = b ? (sdl_view*)b->view : nullptr;
    if (!v || !v->context) return -1;
    // A context can be current on one thread at a time, so the thread holding it must release it
    // here before another takes it.
    if (!on) return SDL_GL_MakeCurrent(v->window, nullptr) == 0 ? 0 : -1;
    if (SDL_GL_MakeCurrent(v->window, v->context) != 0) {
        slog_printf("view_make_current(): %s\n", SDL_GetError());
        return -1;
    }
    // Acts on the current context, so it has to follow the call above. With 0 a swap does not wait
    // for the vertical retrace.
    SDL_GL_SetSwapInterval(0);
    return 0;
}

// Frees what SDL keeps for the calling thread. A thread not started by SDL must call it itself, as
// its last use of SDL.
void view_thread_end() { SDL_TLSCleanup(); }

static kestrel_bridge* bridge_of(kestrel_engine* engine) { return engine ? engine->bridge : nullptr; }

int ios_gl_mutex_lock(kestrel_engine* engine) {
    kestrel_bridge* b = bridge_of(engine);
    if (!b) return -1;
    // Unlock only after a 0 from here; on -1 the mutex is not held.
    return pthread_mutex_lock(&b->gl_mutex) == 0 ? 0 : -1;
}

void ios_gl_mutex_unlock(kestrel_engine* engine) {
    kestrel_bridge* b = bridge_of(engine);
    if (b) pthread_mutex_unlock(&b->gl_mutex);
}

void ios_view_redraw(kestrel_engine* engine) {
    kestrel_bridge* b = bridge_of(engine);
    sdl_view* v = b ? (sdl_view*)b->view : nullptr;
    if (!v) return;
    pthread_mutex_lock(&b->gl_mutex);
    // Takes the lock itself, so the swap never overlaps GL work done under ios_gl_mutex_lock. The
    // context must be current on the calling thread.
    SDL_GL_SwapWindow(v->window);
    pthread_mutex_unlock(&b->gl_mutex);
}

int view_get_drawable_size(kestrel_engine* engine, int* width, int* height) {
    kestrel_bridge* b = bridge_of(engine);
    if (!b) return -1;
    // The size last stored in the bridge, not a fresh question to SDL, so it agrees with the
    // geometry the engine was given.
    if (width) *width = b->screen_xsize;
    if (height) *height = b->screen_ysize;
    return 0;
}

float view_get_content_scale(kestrel_engine* engine) {
    kestrel_bridge* b = bridge_of(engine);
    // No geometry stored yet. Later results carry the rounding of the stored density: a scale of
    // 1.33 is kept as 212 and comes back as 1.325.
    if (!b || b->screen_ppi <= 0) return 1.0f;
    return (float)b->screen_ppi / 160.0f;
}

// Window units to drawable pixels.
static int px(sdl_view* v, float value) { return (int)(value * v->scale); }

int sdl_view_handle_event(sdl_view* v, const SDL_Event* e) {
    if (!v || !e) return 0;
    kestrel_bridge* b = v->ks;
    switch (e->type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            view_input_key(&v->input, b, e->type == SDL_KEYDOWN, e->key.repeat, (uint32_t)e->key.keysym.scancode,
                           (int32_t)e->key.keysym.sym);
            return 1;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (e->button.which == SDL_TOUCH_MOUSEID) return 1;  // SDL's copy of a finger
            // Left becomes 1 and right 3; the middle and extra buttons all become 0. Positions
            // arrive in window units, so x 100 at scale 2 is passed as 200.
            view_input_mouse_button(&v->input, b, e->type == SDL_MOUSEBUTTONDOWN,
                                    e->button.button == SDL_BUTTON_LEFT ? 1 : e->button.button == SDL_BUTTON_RIGHT ? 3 : 0, px(v, (float)e->button.x),
                                    px(v, (float)e->button.y));
            return 1;
        case SDL_MOUSEMOTION:
            if (e->motion.which == SDL_TOUCH_MOUSEID) return 1;
            view_input_mouse_move(&v->input, b, px(v, (float)e->motion.x), px(v, (float)e->motion.y));
            return 1;
        case SDL_MOUSEWHEEL:
            if (e->wheel.which == SDL_TOUCH_MOUSEID) return 1;
            // A flipped wheel reports the opposite sign; negating it gives the input layer one
            // direction for both settings.
            view_input_wheel(&v->input, b,
                             e->wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e->wheel.y : e->wheel.y);
            return 1;
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            int type = e->type == SDL_FINGERDOWN ? 0 : e->type == SDL_FINGERMOTION ? 1 : 2;
            // Finger positions run from 0 to 1 across the window, so they are multiplied by the
            // drawable size and not passed through px: 0.5 of 1600 is 800. Without a bridge they
            // become 0.
            int dw = b ? (int)b->screen_xsize : 0, dh = b ? (int)b->screen_ysize : 0;
            // The set goes on while more finger events of the kind wait.
            SDL_Event next;
            // Peeking leaves the event in the queue. Only the same type counts, so a waiting
            // finger-up does not prolong a set of moves.
            int more = SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, e->type, e->type) > 0;
            view_input_touch(&v->input, b, type, (int64_t)e->tfinger.fingerId, (int)(e->tfinger.x * (float)dw),
                             (int)(e->tfinger.y * (float)dh), more);
            return 1;
        }
        case SDL_WINDOWEVENT:
            if (e->window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e->window.event == SDL_WINDOWEVENT_RESIZED) {
                // Before the engine is initialized the resize is only marked as handled; view_init
                // reads the size of that moment.
                if (b && b->initialized) view_update_geometry(b);
                return 1;
            }
            return 0;
        default: return 0;
    }
}
