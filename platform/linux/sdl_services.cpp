// The window-system side of the services: clipboard text and URL handlers
// through SDL. SDL's clipboard belongs to the UI thread, so other threads
// get there through ui_call_sync.
#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "base/slog.h"
#include "platform/window.h"
#include "platform/services.h"

#define CLIPBOARD_TIMEOUT_MS 3000

struct clip_job {
    const char* text_in;
    char* text_out;
    int result;
};

static void set_text_on_ui(void* arg) {
    clip_job* j = (clip_job*)arg;
    j->result = SDL_SetClipboardText(j->text_in) == 0 ? 0 : -1;
    if (j->result) slog_printf("clipboard: %s\n", SDL_GetError());
}

static void get_text_on_ui(void* arg) {
    clip_job* j = (clip_job*)arg;
    char* t = SDL_GetClipboardText();
    j->text_out = t ? strdup(t) : nullptr;
    SDL_free(t);
}

int services_clipboard_set_text(const char* text) {
    clip_job j = {text ? text : "", nullptr, -1};
    if (ui_call_sync(set_text_on_ui, &j, CLIPBOARD_TIMEOUT_MS) != 0) {
        slog_printf("clipboard: the UI did not answer\n");
        return -1;
    }
    return j.result;
}

char* services_clipboard_get_text() {
    clip_job j = {nullptr, nullptr, 0};
    if (ui_call_sync(get_text_on_ui, &j, CLIPBOARD_TIMEOUT_MS) != 0) {
        slog_printf("clipboard: the UI did not answer\n");
        return nullptr;
    }
    return j.text_out;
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
