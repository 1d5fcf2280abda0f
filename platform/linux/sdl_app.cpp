// The window system over SDL: the main thread's event loop and the call
// queue that plays the mobile OS's main queue, the window with its OpenGL
// ES 2.0 context, and SDL's events turned into the window system's plain
// records. SDL's scancodes are USB HID usages already. Memory here comes
// from the system allocator: the UI outlives every run of the engine's
// memory manager.
#include <SDL.h>
#include <SDL_syswm.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/event_clock.h"
#include "platform/window.h"
#include "platform/linux/mono_cond.h"

#ifdef SDL_VIDEO_DRIVER_X11
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#endif

// UI queue: a fixed ring under a mutex; an SDL user event wakes the loop.
#define UI_QUEUE_SIZE 256

struct ui_call {
    ui_fn fn;
    void* arg;
};

static pthread_mutex_t g_queue_mutex = PTHREAD_MUTEX_INITIALIZER;
static ui_call g_queue[UI_QUEUE_SIZE];
static int g_queue_head, g_queue_count;
static std::atomic<int> g_ui_alive;
static std::atomic<uint32_t> g_wake_event;
static pthread_t g_ui_thread;

static int g_sdl_up;
// SDL's message of the last failure here, kept before clean-up calls can
// replace it; per thread, as SDL's own.
static thread_local char g_error[512];

// Input events' ages. The UI thread takes an event when it runs, which a
// loaded machine may hold up; the X server stamped it when the user acted.
// SDL hands over each X event as an SDL_SYSWMEVENT right before the events
// it makes of it: the age is kept for the next input event of its kind.
// UI thread only.
enum { STAMP_NONE, STAMP_KEY, STAMP_BUTTON, STAMP_MOTION };
static event_clock g_input_clock;
static struct {
    int kind;
    uint32_t age_ms;
} g_input_stamp;

static int fail(int result) {
    snprintf(g_error, sizeof(g_error), "%s", SDL_GetError());
    return result;
}

static void wake() {
    uint32_t type = g_wake_event;
    if (!type) return;
    SDL_Event e;
    memset(&e, 0, sizeof(e));
    e.type = type;
    SDL_PushEvent(&e);
}

int ui_is_ui_thread() {
    return g_ui_alive && pthread_equal(pthread_self(), g_ui_thread);
}

int ui_post(ui_fn fn, void* arg) {
    if (!fn || !g_ui_alive) return -1;
    pthread_mutex_lock(&g_queue_mutex);
    if (g_queue_count >= UI_QUEUE_SIZE) {
        pthread_mutex_unlock(&g_queue_mutex);
        return -1;
    }
    g_queue[(g_queue_head + g_queue_count) % UI_QUEUE_SIZE] = {fn, arg};
    g_queue_count++;
    pthread_mutex_unlock(&g_queue_mutex);
    wake();
    return 0;
}

static void drain_queue() {
    for (;;) {
        pthread_mutex_lock(&g_queue_mutex);
        if (g_queue_count == 0) {
            pthread_mutex_unlock(&g_queue_mutex);
            return;
        }
        ui_call c = g_queue[g_queue_head];
        g_queue_head = (g_queue_head + 1) % UI_QUEUE_SIZE;
        g_queue_count--;
        pthread_mutex_unlock(&g_queue_mutex);
        c.fn(c.arg);
    }
}

void ui_drain() {
    if (ui_is_ui_thread()) drain_queue();
}

// A synchronous call lives on the heap: a caller that timed out may be gone
// when the UI gets to it. Two references, the caller's and the queue's.
struct ui_sync_job {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    std::atomic<int> refs;
    int state;  // 0 queued, 1 running, 2 done, 3 abandoned, 4 dropped by the UI
    ui_fn fn;
    void* arg;
};

static void job_release(ui_sync_job* j) {
    if (j->refs.fetch_sub(1) != 1) return;
    pthread_cond_destroy(&j->cond);
    pthread_mutex_destroy(&j->mutex);
    free(j);
}

static void job_run(void* arg) {
    ui_sync_job* j = (ui_sync_job*)arg;
    pthread_mutex_lock(&j->mutex);
    if (j->state == 3) {
        pthread_mutex_unlock(&j->mutex);
        job_release(j);
        return;
    }
    j->state = 1;
    pthread_mutex_unlock(&j->mutex);
    j->fn(j->arg);
    pthread_mutex_lock(&j->mutex);
    j->state = 2;
    pthread_cond_broadcast(&j->cond);
    pthread_mutex_unlock(&j->mutex);
    job_release(j);
}

// A job the UI will never run (its queue closed): the caller hears so.
static void job_drop(ui_sync_job* j) {
    pthread_mutex_lock(&j->mutex);
    if (j->state == 0) j->state = 4;
    pthread_cond_broadcast(&j->cond);
    pthread_mutex_unlock(&j->mutex);
    job_release(j);
}

int ui_call_sync(ui_fn fn, void* arg, int timeout_ms) {
    if (!fn) return -1;
    if (ui_is_ui_thread()) {
        fn(arg);
        return 0;
    }
    ui_sync_job* j = (ui_sync_job*)calloc(1, sizeof(ui_sync_job));
    if (!j) return -1;
    pthread_mutex_init(&j->mutex, nullptr);
    mono_cond_init(&j->cond);
    j->refs = 2;
    j->fn = fn;
    j->arg = arg;
    if (ui_post(job_run, j) != 0) {
        j->refs = 1;
        job_release(j);
        return -1;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    int result = 0;
    pthread_mutex_lock(&j->mutex);
    while (j->state != 2) {
        if (j->state == 4) {
            result = -1;
            break;
        }
        if (j->state == 1 || timeout_ms < 0) {
            // Started (it finishes; the caller's arguments are in use), or
            // no limit: the UI runs it or drops it.
            pthread_cond_wait(&j->cond, &j->mutex);
            continue;
        }
        if (pthread_cond_timedwait(&j->cond, &j->mutex, &deadline) == ETIMEDOUT && j->state == 0) {
            j->state = 3;
            result = -1;
            break;
        }
    }
    pthread_mutex_unlock(&j->mutex);
    job_release(j);
    return result;
}

static long long mono_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static timespec mono_at(long long ns) {
    timespec t;
    t.tv_sec = (time_t)(ns / 1000000000LL);
    t.tv_nsec = (long)(ns % 1000000000LL);
    return t;
}

// ---- the one ending ----
// The process ends one way: in order (the engine ended, the window system
// shut down, main returns) or at once (a signal 2 s or more after the
// first, the signal deadline, the X server gone, an engine the shell gave
// up on). The first to claim the end has it, with its status and its last
// words; an end at once that finds the orderly way claimed leaves the
// process to it, and the orderly way or any later end at once that finds an
// end at once under way waits for it to end the process. Two ends raced to
// the exit: the shell's return from main with 0, the signal's with 143.
enum { END_OPEN, END_ORDERLY, END_AT_ONCE };
static std::atomic<int> g_end{END_OPEN};

// The last words' waits for other threads (a call that holds a file, the
// engine's services) get this long. Their own writes and the profile's
// sync get LAST_WORDS_DISK_MS more: a disk that other work keeps busy may
// take seconds to answer, and an end that gave up on it sooner lost the
// lines a program wrote; the process ends after it whatever holds them up
// (a disk that does not answer).
#define LAST_WORDS_MS 1000
#define LAST_WORDS_DISK_MS 10000

static std::atomic<window_last_words_fn> g_last_words;
static std::atomic<const char*> g_last_words_step;
// The quit request's first signal, 0 for none; the handler, the watchdog,
// the UI thread and the end at once share it.
static std::atomic<int> g_sig;

void window_set_last_words(window_last_words_fn fn) {
    g_last_words.store(fn);
}

void window_last_words_step(const char* step) {
    g_last_words_step.store(step);
}

static void say(const char* text) {
    if (write(2, text, strlen(text)) < 0) {
    }
}

[[noreturn]] static void wait_for_the_end() {
    for (;;) pause();
}

// The end at once for the caller: 1 when it has it now, 0 when the orderly
// way has it and the caller yields to it; never returns while another end
// at once has it.
static int claim_at_once(bool yield_to_orderly) {
    int was = END_OPEN;
    if (g_end.compare_exchange_strong(was, END_AT_ONCE)) return 1;
    if (was == END_ORDERLY && !yield_to_orderly && g_end.compare_exchange_strong(was, END_AT_ONCE)) return 1;
    if (was == END_ORDERLY) return 0;
    wait_for_the_end();
}

static void* last_words_thread(void* done) {
    window_last_words_fn fn = g_last_words.load();
    if (fn) fn(LAST_WORDS_MS);
    sem_post((sem_t*)done);
    return nullptr;
}

// Ends the process, without the exit handlers (they would run under
// threads still drawing), once the application's last words are written
// or their time is up. After a quit signal the status is the signal's,
// whichever end at once came first (the deadline, a later signal, the
// shell giving its engine up); otherwise code. The caller has the end.
[[noreturn]] static void end_now(int code, const char* why) {
    if (int sig = g_sig.load()) code = 128 + sig;
    say(why);
    static sem_t done;
    sem_init(&done, 0, 0);
    pthread_t t;
    if (pthread_create(&t, nullptr, last_words_thread, &done) == 0) {
        pthread_detach(t);
        const timespec deadline = mono_at(mono_ns() + (LAST_WORDS_MS + LAST_WORDS_DISK_MS) * 1000000LL);
        int r;
        while ((r = sem_clockwait(&done, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            const char* step = g_last_words_step.load();
            char text[200];
            snprintf(text, sizeof(text),
                     "The application's last words did not end in time (%s): what they had not written is "
                     "lost\n",
                     step ? step : "starting");
            say(text);
        }
    }
    _exit(code);
}

void window_end_at_once(int code, const char* why) {
    claim_at_once(false);
    end_now(code, why);
}

// The orderly way claims the end once the engine has ended; it waits for
// an end at once already under way. A new start of the window system (a
// test's next application) opens it again.
static void claim_orderly() {
    int was = END_OPEN;
    if (!g_end.compare_exchange_strong(was, END_ORDERLY) && was == END_AT_ONCE) wait_for_the_end();
}

// ---- SIGINT, SIGTERM and SIGHUP ----
// A signal asks for the orderly way out (the quit event): Ctrl+C, a
// launcher's or the system's end, the terminal closed (its hangup). Signals
// that come within 2 s of the first are the same request: a launcher sends
// one to the application and then one to its process group (GNU timeout, a
// shell's Ctrl+C, a closed terminal), a user presses Ctrl+C twice. One that
// comes later, or the orderly way still running at the deadline (start-up
// included), ends the process at once with the signal's status, once the
// application's last words are written. Signals left ignored by the parent
// (nohup) stay ignored.
// The deadline covers a program's end: its threads get at most about 4 s
// (2 s to end by themselves, then asked to stop, then their blocking calls
// interrupted, a second each), its streams are flushed and closed right
// after, and the rest takes about a second.
// Sanitizer builds run several times slower: their orderly way out too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUIT_GRACE_S 16
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUIT_GRACE_S 16
#endif
#endif
#ifndef QUIT_GRACE_S
#define QUIT_GRACE_S 6
#endif
#define ONE_REQUEST_NS 2000000000LL

static sem_t g_sig_sem;
// Lock-free atomics: the handler, the watchdog and the UI thread share them.
static std::atomic<int> g_at_once;  // a later signal came
static std::atomic<long long> g_sig_first_ns;
static pthread_mutex_t g_sig_mutex = PTHREAD_MUTEX_INITIALIZER;
static int g_sig_armed;  // the window system is up; under g_sig_mutex
static int g_watchdog_up;
#define QUIT_SIGNALS 3
static const int g_quit_signals[QUIT_SIGNALS] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction g_old_actions[QUIT_SIGNALS];
static int g_ours[QUIT_SIGNALS];

static void on_quit_signal(int sig) {
    int saved = errno;
    long long now = mono_ns();
    if (!g_sig) {
        g_sig_first_ns.store(now);
        g_sig = sig;
        sem_post(&g_sig_sem);
    } else if (now - g_sig_first_ns.load() >= ONE_REQUEST_NS) {
        g_at_once = 1;
        sem_post(&g_sig_sem);
    }
    errno = saved;
}

static bool still_armed() {
    pthread_mutex_lock(&g_sig_mutex);
    bool armed = g_sig_armed != 0;
    pthread_mutex_unlock(&g_sig_mutex);
    return armed;
}

static void* quit_watchdog(void*) {
    for (;;) {
        while (sem_wait(&g_sig_sem) != 0) {
        }
        int sig = g_sig;
        if (!sig || !still_armed()) continue;
        SDL_Event e;
        memset(&e, 0, sizeof(e));
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
        const long long first = g_sig_first_ns.load();
        const long long deadline = first + QUIT_GRACE_S * 1000000000LL;
        bool told = false;
        // Until the orderly way has ended the window system (disarmed), or
        // has the end when this one would take it.
        for (;;) {
            timespec wake = mono_at(told ? deadline : first + ONE_REQUEST_NS);
            while (sem_clockwait(&g_sig_sem, CLOCK_MONOTONIC, &wake) != 0 && errno == EINTR) {
            }
            if (!still_armed()) break;
            if (g_at_once) {
                if (claim_at_once(true)) end_now(128 + sig, "Another signal: the application ends at once\n");
                break;
            }
            long long now = mono_ns();
            if (now >= deadline) {
                if (claim_at_once(true))
                    end_now(128 + sig,
                            "The application did not end in time after the signal: it ends at once\n");
                break;
            }
            if (!told && now >= first + ONE_REQUEST_NS) {
                told = true;
                say("Still ending: another signal ends the application at once\n");
            }
        }
    }
    return nullptr;
}

static void quit_signals_arm() {
    int was = END_ORDERLY;
    g_end.compare_exchange_strong(was, END_OPEN);
    if (!g_watchdog_up) {
        sem_init(&g_sig_sem, 0, 0);
        pthread_t t;
        if (pthread_create(&t, nullptr, quit_watchdog, nullptr) != 0) return;
        pthread_detach(t);
        g_watchdog_up = 1;
    }
    pthread_mutex_lock(&g_sig_mutex);
    g_sig = 0;
    g_at_once = 0;
    g_sig_armed = 1;
    pthread_mutex_unlock(&g_sig_mutex);
    for (int i = 0; i < QUIT_SIGNALS; i++) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_quit_signal;
        sa.sa_flags = SA_RESTART;
        // One handler at a time: the second signal sees the first's time.
        sigemptyset(&sa.sa_mask);
        for (int s : g_quit_signals) sigaddset(&sa.sa_mask, s);
        g_ours[i] = 0;
        if (sigaction(g_quit_signals[i], nullptr, &g_old_actions[i]) != 0 ||
            g_old_actions[i].sa_handler == SIG_IGN)
            continue;
        g_ours[i] = sigaction(g_quit_signals[i], &sa, nullptr) == 0;
    }
}

// The engine has ended (or never started): the orderly way has the end,
// unless an end at once already has it (this then waits for it).
static void quit_signals_disarm() {
    claim_orderly();
    if (!g_watchdog_up) return;
    for (int i = 0; i < QUIT_SIGNALS; i++)
        if (g_ours[i]) sigaction(g_quit_signals[i], &g_old_actions[i], nullptr);
    pthread_mutex_lock(&g_sig_mutex);
    g_sig_armed = 0;
    g_sig = 0;
    g_at_once = 0;
    pthread_mutex_unlock(&g_sig_mutex);
    sem_post(&g_sig_sem);
}

// ---- the X server going away ----
#ifdef SDL_VIDEO_DRIVER_X11
// Xlib ends the process when the connection to the X server is lost, by
// exit() from whichever thread noticed first: the exit handlers (Mesa's and
// LLVM's among them) then ran under threads still drawing, or under a second
// thread calling exit() too, and the process crashed on its way out. The
// process ends at once instead, with status 1; Xlib's handler must not
// return, so this end does not yield to the orderly way.
static int x_connection_lost(Display*) {
    window_end_at_once(1, "The connection to the X server was lost: the application ends\n");
}
#endif

// ---- the window system ----

int window_system_init() {
    g_ui_thread = pthread_self();
    g_sdl_up = 0;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail(-1);
    g_sdl_up = 1;
#ifdef SDL_VIDEO_DRIVER_X11
    XSetIOErrorHandler(x_connection_lost);
    // The X events themselves, for their time stamps (see input_stamp).
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && strcmp(driver, "x11") == 0) SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
#endif
    g_input_clock = {};
    g_input_stamp.kind = STAMP_NONE;
    uint32_t type = SDL_RegisterEvents(1);
    g_wake_event = type == (uint32_t)-1 ? 0 : type;
    g_ui_alive = 1;
    quit_signals_arm();
    return 0;
}

void window_system_close_queue(int run_queued) {
    g_ui_alive = 0;
    if (run_queued) {
        drain_queue();
        return;
    }
    // Callers waiting for a synchronous call hear it will not run.
    pthread_mutex_lock(&g_queue_mutex);
    for (; g_queue_count > 0; g_queue_count--) {
        ui_call c = g_queue[g_queue_head];
        g_queue_head = (g_queue_head + 1) % UI_QUEUE_SIZE;
        if (c.fn == job_run) job_drop((ui_sync_job*)c.arg);
    }
    pthread_mutex_unlock(&g_queue_mutex);
}

void window_system_deinit() {
    quit_signals_disarm();
    g_wake_event = 0;
    if (g_sdl_up) SDL_Quit();
    g_sdl_up = 0;
}

const char* window_error() {
    return g_error;
}

void window_allow_screensaver(int allow) {
    if (allow)
        SDL_EnableScreenSaver();
    else
        SDL_DisableScreenSaver();
}

// The size the user chose is told from what else changes the window's size:
// the window manager's fit when it shows the window (taken in before the
// window counts as shown), maximising and fullscreen (the state tells, and
// under a window manager the size: it fills the display), and the way back
// from them (the maximised size on its way out). The fields other than
// user_size belong to the UI thread.
struct platform_window {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    int placed = 0;                      // centred by window_place in area, not yet shown
    SDL_Rect area{};                     // the usable area it was centred in
    int tracking = 0;                    // shown: size changes from here on may be the user's
    int normal_w = 0, normal_h = 0;      // the last size of the unmaximised window
    int max_w = 0, max_h = 0;            // the last maximised or fullscreen size
    std::atomic<uint64_t> user_size{0};  // width << 32 | height once the user set one
};

static const char* const g_window_key = "kestrel_platform_window";

int window_create(const char* title, int width, int height, int high_dpi, platform_window** out) {
    *out = nullptr;
    platform_window* w = new (std::nothrow) platform_window();
    if (!w) return -1;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 16);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // Hidden until placed: it opens where and as large as it will stay.
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN;
    if (high_dpi) flags |= SDL_WINDOW_ALLOW_HIGHDPI;
    w->window =
        SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, flags);
    if (!w->window) {
        delete w;
        return fail(-1);
    }
    w->context = SDL_GL_CreateContext(w->window);
    if (!w->context) {
        fail(0);
        SDL_DestroyWindow(w->window);
        delete w;
        return -2;
    }
    SDL_SetWindowData(w->window, g_window_key, w);
    // Current on the engine thread only.
    SDL_GL_MakeCurrent(w->window, nullptr);
    // SDL starts with typed text on; it is on only while a text field edits,
    // so that an input method never takes the keys of anything else.
    SDL_StopTextInput();
    *out = w;
    return 0;
}

void window_destroy(platform_window* w) {
    if (!w) return;
    if (w->context) SDL_GL_DeleteContext(w->context);
    if (w->window) SDL_DestroyWindow(w->window);
    delete w;
}

void* window_gl_context(platform_window* w) {
    return w ? w->context : nullptr;
}

#ifdef SDL_VIDEO_DRIVER_X11
static bool x11_of(SDL_Window* window, Display** d, Window* xw) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    *d = info.info.x11.display;
    *xw = info.info.x11.window;
    return true;
}

// A property of 32-bit items of the window (CARDINAL or ATOM); the number
// of items read, at most n.
static int x11_longs(Display* d, Window xw, const char* name, Atom type, long* out, int n) {
    Atom real = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, xw, XInternAtom(d, name, False), 0, n, False, type, &real, &format, &count,
                           &left, &data) != Success)
        return 0;
    int got = 0;
    if (data && real == type && format == 32)
        for (; got < n && (unsigned long)got < count; got++) out[got] = ((long*)data)[got];
    if (data) XFree(data);
    return got;
}
#endif

// The window's size and state as the window system has them now: 1
// maximised (either way), 2 fullscreen, 0 neither. fills: a window manager
// runs and the window with its frame covers the usable area of its
// display, or the whole display, as a maximised or fullscreen window does.
static int window_now(platform_window* w, int* width, int* height, bool* fills) {
    *fills = false;
#ifdef SDL_VIDEO_DRIVER_X11
    Display* d;
    Window xw;
    XWindowAttributes a;
    if (x11_of(w->window, &d, &xw) && XGetWindowAttributes(d, xw, &a)) {
        *width = a.width;
        *height = a.height;
        long atoms[16];
        int n = x11_longs(d, xw, "_NET_WM_STATE", XA_ATOM, atoms, 16);
        Atom vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
        Atom horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
        Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
        int state = 0;
        for (int i = 0; i < n; i++) {
            if ((Atom)atoms[i] == full) state = 2;
            if (((Atom)atoms[i] == vert || (Atom)atoms[i] == horz) && state == 0) state = 1;
        }
        long wm_check = 0;
        if (x11_longs(d, a.root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, &wm_check, 1) == 1) {
            long e[4] = {0, 0, 0, 0};  // the frame: left, right, top, bottom
            x11_longs(d, xw, "_NET_FRAME_EXTENTS", XA_CARDINAL, e, 4);
            int fw = a.width + (int)(e[0] + e[1]), fh = a.height + (int)(e[2] + e[3]);
            SDL_Rect usable, whole;
            int display = SDL_GetWindowDisplayIndex(w->window);
            *fills =
                display >= 0 &&
                ((SDL_GetDisplayUsableBounds(display, &usable) == 0 && fw >= usable.w && fh >= usable.h) ||
                 (SDL_GetDisplayBounds(display, &whole) == 0 && a.width >= whole.w && a.height >= whole.h));
        }
        return state;
    }
#endif
    SDL_GetWindowSize(w->window, width, height);
    Uint32 f = SDL_GetWindowFlags(w->window);
    return (f & SDL_WINDOW_FULLSCREEN) ? 2 : (f & SDL_WINDOW_MAXIMIZED) ? 1 : 0;
}

// A size change of the shown window (UI thread). The state and the size
// are read from the window system at once, yet a window manager sets the
// maximised state and the size one after the other (in either order): the
// last maximised size, and under a window manager any size that fills the
// display, is one on its way in or out, never the user's.
static void track_size(platform_window* w) {
    if (!w || !w->tracking) return;
    int cw = 0, ch = 0;
    bool fills = false;
    if (window_now(w, &cw, &ch, &fills) != 0) {
        w->max_w = cw;
        w->max_h = ch;
        return;
    }
    if (cw <= 0 || ch <= 0 || fills || (cw == w->normal_w && ch == w->normal_h)) return;
    if (cw == w->max_w && ch == w->max_h) return;
    w->normal_w = cw;
    w->normal_h = ch;
    w->user_size = (uint64_t)cw << 32 | (uint32_t)ch;
}

int window_user_size(platform_window* w, int* width, int* height) {
    uint64_t v = w ? w->user_size.load() : 0;
    *width = (int)(v >> 32);
    *height = (int)(v & 0xFFFFFFFFu);
    return v != 0;
}

// SDL gives a new X window the place it was created at as the user's
// ("user specified location"), which a window manager keeps even when the
// window was moved and resized before it was shown: the place is the
// program's choice, where it is now.
static void x11_position_hint(SDL_Window* window, int x, int y) {
#ifdef SDL_VIDEO_DRIVER_X11
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    long supplied = 0;
    if (!XGetWMNormalHints(info.info.x11.display, info.info.x11.window, hints, &supplied)) hints->flags = 0;
    hints->flags = (hints->flags & ~USPosition) | PPosition;
    hints->x = x;
    hints->y = y;
    XSetWMNormalHints(info.info.x11.display, info.info.x11.window, hints);
    XFree(hints);
#else
    (void)window;
    (void)x;
    (void)y;
#endif
}

void window_place(platform_window* w, int width, int height) {
    if (!w || (SDL_GetWindowFlags(w->window) & SDL_WINDOW_SHOWN)) return;
    int ow = 0, oh = 0;
    SDL_GetWindowSize(w->window, &ow, &oh);
    if (width <= 0 || height <= 0) {
        width = ow;
        height = oh;
    }
    SDL_Rect r;
    int display = SDL_GetWindowDisplayIndex(w->window);
    if (display < 0 || SDL_GetDisplayUsableBounds(display, &r) != 0 || r.w <= 0 || r.h <= 0) {
        if (width != ow || height != oh) SDL_SetWindowSize(w->window, width, height);
        return;
    }
    if (width > r.w) width = r.w;
    if (height > r.h) height = r.h;
    if (width != ow || height != oh) SDL_SetWindowSize(w->window, width, height);
    int x = r.x + (r.w - width) / 2, y = r.y + (r.h - height) / 2;
    SDL_SetWindowPosition(w->window, x, y);
    x11_position_hint(w->window, x, y);
    w->placed = 1;
    w->area = r;
}

// Centred by its client area before it was shown, the window is centred
// by its frame once the window manager has put one around it (the frame's
// extents are known from then on). A window manager places a frame at the
// position a client asks for (the window's gravity is north-west).
static void centre_frame(platform_window* w) {
#ifdef SDL_VIDEO_DRIVER_X11
    Display* d;
    Window xw;
    if (!x11_of(w->window, &d, &xw)) return;
    long e[4] = {0, 0, 0, 0};  // left, right, top, bottom
    if (x11_longs(d, xw, "_NET_FRAME_EXTENTS", XA_CARDINAL, e, 4) != 4) return;
    if (e[0] + e[1] + e[2] + e[3] == 0) return;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, xw, &a)) return;
    int fw = a.width + (int)(e[0] + e[1]), fh = a.height + (int)(e[2] + e[3]);
    const SDL_Rect& r = w->area;
    int fx = fw < r.w ? r.x + (r.w - fw) / 2 : r.x, fy = fh < r.h ? r.y + (r.h - fh) / 2 : r.y;
    int cx = 0, cy = 0;
    Window child;
    if (!XTranslateCoordinates(d, xw, a.root, 0, 0, &cx, &cy, &child)) return;
    if (cx == fx + e[0] && cy == fy + e[2]) return;
    XMoveWindow(d, xw, fx, fy);
    XFlush(d);
#else
    (void)w;
#endif
}

int window_show(platform_window* w) {
    if (!w || (SDL_GetWindowFlags(w->window) & SDL_WINDOW_SHOWN)) return 0;
    SDL_ShowWindow(w->window);
    // SDL returns once the window is mapped; a window manager has framed
    // and fitted it by then. What the server sent so far is taken in, so
    // that the fit is the size the window starts with, not a change.
#ifdef SDL_VIDEO_DRIVER_X11
    Display* d;
    Window xw;
    if (x11_of(w->window, &d, &xw)) XSync(d, False);
#endif
    SDL_PumpEvents();
    if (w->placed) centre_frame(w);
    w->placed = 0;
    bool fills;
    window_now(w, &w->normal_w, &w->normal_h, &fills);
    w->tracking = 1;
    return 1;
}

void window_get_sizes(platform_window* w, int* drawable_w, int* drawable_h, int* window_w, int* window_h) {
    SDL_GL_GetDrawableSize(w->window, drawable_w, drawable_h);
    SDL_GetWindowSize(w->window, window_w, window_h);
}

int window_make_current(platform_window* w, int on) {
    if (!w || !w->context) return -1;
    if (!on) return SDL_GL_MakeCurrent(w->window, nullptr) == 0 ? 0 : -1;
    if (SDL_GL_MakeCurrent(w->window, w->context) != 0) return fail(-1);
    SDL_GL_SetSwapInterval(0);
    return 0;
}

void window_swap(platform_window* w) {
    SDL_GL_SwapWindow(w->window);
}

static void text_input_change(void* on) {
    if (on)
        SDL_StartTextInput();
    else
        SDL_StopTextInput();
}

// Waits for the UI as the window's placing does: the UI serves its queue in
// every wait, and a closed queue answers at once.
void window_text_input(int on) {
    ui_call_sync(text_input_change, on ? (void*)1 : nullptr, -1);
}

void window_thread_end() {
    SDL_TLSCleanup();
}

// ---- events ----

static void window_change(const SDL_Event* s, window_event* e) {
    switch (s->window.event) {
        case SDL_WINDOWEVENT_MINIMIZED:
            e->type = WINDOW_EVENT_MINIMIZED;
            break;
        case SDL_WINDOWEVENT_HIDDEN:
            e->type = WINDOW_EVENT_HIDDEN;
            break;
        case SDL_WINDOWEVENT_RESTORED:
            e->type = WINDOW_EVENT_RESTORED;
            break;
        case SDL_WINDOWEVENT_SHOWN:
            e->type = WINDOW_EVENT_SHOWN;
            break;
        case SDL_WINDOWEVENT_MAXIMIZED:
            e->type = WINDOW_EVENT_MAXIMIZED;
            break;
        case SDL_WINDOWEVENT_CLOSE:
            e->type = WINDOW_EVENT_CLOSE;
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED:
            e->type = WINDOW_EVENT_RESIZED;
            break;
        // Without a compositor (plain X, VNC) the server keeps no copy of
        // the picture: what was covered, or moved into view, is lost.
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_MOVED:
            e->type = WINDOW_EVENT_EXPOSED;
            break;
        default:
            break;
    }
}

static uint32_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)((uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u);
}

static void input_stamp(const SDL_SysWMmsg* m) {
    g_input_stamp.kind = STAMP_NONE;
#ifdef SDL_VIDEO_DRIVER_X11
    if (!m || m->subsystem != SDL_SYSWM_X11) return;
    const XEvent& x = m->msg.x11.event;
    Time t;
    int kind = STAMP_NONE;
    switch (x.type) {
        case KeyPress:
        case KeyRelease:
            t = x.xkey.time;
            kind = STAMP_KEY;
            break;
        case ButtonPress:
        case ButtonRelease:
            t = x.xbutton.time;
            kind = STAMP_BUTTON;
            break;
        case MotionNotify:
            t = x.xmotion.time;
            kind = STAMP_MOTION;
            break;
        case EnterNotify:
        case LeaveNotify:
            t = x.xcrossing.time;
            break;
        case PropertyNotify:
            t = x.xproperty.time;
            break;
        default:
            return;  // no time, or another client's
    }
    // Every stamped event tells the clocks' offset, input or not.
    g_input_stamp.age_ms = event_clock_age(&g_input_clock, now_ms(), (uint32_t)t);
    g_input_stamp.kind = kind;
#else
    (void)m;
#endif
}

// The age for an input event of the kind, once.
static uint32_t input_age(int kind) {
    if (g_input_stamp.kind != kind) return 0;
    g_input_stamp.kind = STAMP_NONE;
    return g_input_stamp.age_ms;
}

// Whether the window system typed text for the key press just taken. SDL
// queues both from one event of the window system, the text behind the key
// (and each such event behind its own SDL_SYSWMEVENT), so the text is
// queued before the next window-system event or key; an event another
// thread pushed (a wake) may stand in between.
static bool text_queued() {
    SDL_Event next[16];
    int n = SDL_PeepEvents(next, 16, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    for (int i = 0; i < n; i++) {
        if (next[i].type == SDL_TEXTINPUT) return true;
        if (next[i].type == SDL_SYSWMEVENT || next[i].type == SDL_KEYDOWN || next[i].type == SDL_KEYUP)
            return false;
    }
    return false;
}

// SDL's event as the window system's record. SDL's copies of fingers as
// mouse events give nothing: the fingers come as themselves.
static void translate(const SDL_Event* s, window_event* e) {
    memset(e, 0, sizeof(*e));
    if (s->type == g_wake_event && g_wake_event) {
        e->type = WINDOW_EVENT_WAKE;
        return;
    }
    switch (s->type) {
        case SDL_SYSWMEVENT:
            input_stamp(s->syswm.msg);
            break;
        case SDL_QUIT:
            e->type = WINDOW_EVENT_QUIT;
            break;
        case SDL_WINDOWEVENT:
            window_change(s, e);
            if (e->type == WINDOW_EVENT_RESIZED || e->type == WINDOW_EVENT_MAXIMIZED ||
                e->type == WINDOW_EVENT_RESTORED) {
                SDL_Window* sw = SDL_GetWindowFromID(s->window.windowID);
                track_size(sw ? (platform_window*)SDL_GetWindowData(sw, g_window_key) : nullptr);
            }
            break;
        case SDL_DROPFILE:
            if (s->drop.file) {
                e->type = WINDOW_EVENT_DROP_FILE;
                e->path = s->drop.file;
            }
            break;
        case SDL_DROPTEXT:  // not a file; SDL still hands over the text
            SDL_free(s->drop.file);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            e->type = WINDOW_EVENT_KEY;
            e->down = s->type == SDL_KEYDOWN;
            e->repeat = s->key.repeat;
            e->hid = (uint32_t)s->key.keysym.scancode;
            e->keycode = (int32_t)s->key.keysym.sym;
            e->text_input = SDL_IsTextInputActive() ? 1 : 0;
            e->text_typed = s->type == SDL_KEYDOWN && e->text_input && text_queued();
            e->age_ms = input_age(STAMP_KEY);
            break;
        case SDL_TEXTINPUT:
            e->type = WINDOW_EVENT_TEXT;
            snprintf(e->text, sizeof(e->text), "%s", s->text.text);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (s->button.which == SDL_TOUCH_MOUSEID) break;
            e->type = WINDOW_EVENT_BUTTON;
            e->down = s->type == SDL_MOUSEBUTTONDOWN;
            e->button = s->button.button == SDL_BUTTON_LEFT    ? 1
                        : s->button.button == SDL_BUTTON_RIGHT ? 3
                                                               : 0;
            e->x = (float)s->button.x;
            e->y = (float)s->button.y;
            e->age_ms = input_age(STAMP_BUTTON);
            break;
        case SDL_MOUSEMOTION:
            if (s->motion.which == SDL_TOUCH_MOUSEID) break;
            e->type = WINDOW_EVENT_MOTION;
            e->x = (float)s->motion.x;
            e->y = (float)s->motion.y;
            e->age_ms = input_age(STAMP_MOTION);
            break;
        case SDL_MOUSEWHEEL:
            if (s->wheel.which == SDL_TOUCH_MOUSEID) break;
            e->type = WINDOW_EVENT_WHEEL;
            e->dy = s->wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -s->wheel.y : s->wheel.y;
            e->age_ms = input_age(STAMP_BUTTON);
            break;
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            e->type = WINDOW_EVENT_FINGER;
            e->touch = s->type == SDL_FINGERDOWN ? 0 : s->type == SDL_FINGERMOTION ? 1 : 2;
            e->finger = (int64_t)s->tfinger.fingerId;
            e->x = s->tfinger.x;
            e->y = s->tfinger.y;
            // The set goes on while more finger events of the kind wait.
            SDL_Event next;
            e->more = SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, s->type, s->type) > 0;
            break;
        }
        default:
            break;
    }
}

int window_wait_event(window_event* e, int timeout_ms) {
    SDL_Event s;
    if (!SDL_WaitEventTimeout(&s, timeout_ms)) return 0;
    translate(&s, e);
    return 1;
}

int window_poll_event(window_event* e) {
    SDL_Event s;
    if (!SDL_PollEvent(&s)) return 0;
    translate(&s, e);
    return 1;
}

void window_event_done(window_event* e) {
    if (e->type == WINDOW_EVENT_DROP_FILE && e->path) SDL_free((void*)e->path);
    e->path = nullptr;
}

int window_push_event(platform_window* w, int type) {
    if (!g_ui_alive) return -1;
    SDL_Event e;
    memset(&e, 0, sizeof(e));
    if (type == WINDOW_EVENT_WAKE) {
        wake();
        return 0;
    }
    if (type == WINDOW_EVENT_QUIT) {
        e.type = SDL_QUIT;
        return SDL_PushEvent(&e) == 1 ? 0 : -1;
    }
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = w ? SDL_GetWindowID(w->window) : 0;
    switch (type) {
        case WINDOW_EVENT_MINIMIZED:
            e.window.event = SDL_WINDOWEVENT_MINIMIZED;
            break;
        case WINDOW_EVENT_RESTORED:
            e.window.event = SDL_WINDOWEVENT_RESTORED;
            break;
        case WINDOW_EVENT_CLOSE:
            e.window.event = SDL_WINDOWEVENT_CLOSE;
            break;
        case WINDOW_EVENT_HIDDEN:
            e.window.event = SDL_WINDOWEVENT_HIDDEN;
            break;
        case WINDOW_EVENT_SHOWN:
            e.window.event = SDL_WINDOWEVENT_SHOWN;
            break;
        default:
            return -1;
    }
    return SDL_PushEvent(&e) == 1 ? 0 : -1;
}
