// The window-system side of the services: which window system SDL runs
// on (the clipboard is served apart from SDL, platform/linux/x11_clipboard.cpp)
// and URL handlers through xdg-open.
#include <SDL.h>
#include <pthread.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/slog.h"
#include "platform/linux/spawn.h"
#include "platform/services.h"

extern char** environ;

int services_window_is_x11() {
    const char* driver = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetCurrentVideoDriver() : nullptr;
    return driver && strcmp(driver, "x11") == 0;
}

// Waits for the opener, which may last as long as the browser it runs.
static void* reap(void* pid) {
    while (waitpid((pid_t)(intptr_t)pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// xdg-open with the URL as its one argument (no shell), as a program
// started from a shell: the signals the application was started with,
// none blocked (SDL's opener passed the application's ignored SIGPIPE on
// to the browser). The scheme test keeps options ("-...") and local files
// out.
int services_open_url_now(const char* url) {
    if (!services_url_allowed(url)) return -1;
    char opener[] = "xdg-open";
    char* argv[] = {opener, const_cast<char*>(url), nullptr};
    pid_t pid = -1;
    if (int err = linux_spawn(&pid, opener, true, nullptr, 0, argv, environ)) {
        slog_printf("Can't open URL: xdg-open: %s\n", strerror(err));
        return -1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t t;
    if (pthread_create(&t, &attr, reap, (void*)(intptr_t)pid) != 0) {
        // Nobody waits for it: it stays a zombie until the application ends.
        slog_printf("Can't open URL: no thread to wait for xdg-open\n");
    }
    pthread_attr_destroy(&attr);
    return 0;
}
