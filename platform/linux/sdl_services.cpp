// The window-system side of the services: which window system SDL runs
// on (the clipboard is served apart from SDL, platform/linux/x11_clipboard.cpp)
// and URL handlers through SDL.
#include <SDL.h>

#include <cstring>

#include "base/slog.h"
#include "platform/services.h"

int services_window_is_x11() {
    const char* driver = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetCurrentVideoDriver() : nullptr;
    return driver && strcmp(driver, "x11") == 0;
}

// SDL starts xdg-open with the URL as its one argument (fork and exec, no
// shell). The scheme test keeps options ("-...") and local files out.
int services_open_url_now(const char* url) {
    if (!services_url_allowed(url)) return -1;
    if (SDL_OpenURL(url) != 0) {
        slog_printf("Can't open URL: %s\n", SDL_GetError());
        return -1;
    }
    return 0;
}
