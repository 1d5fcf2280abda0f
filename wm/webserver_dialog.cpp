// The Wi-Fi transfer dialog: a maximized decorated window that starts the
// web server when it is created and stops it when it is removed. It shows
// the main address in large type with the server's status, or a
// no-network error, and the other addresses that reach the server; a
// one-second timer redraws it so that status changes show.
#include "wm/webserver_dialog.h"

#include <cstdio>
#include <cstring>

#include "base/sprofile.h"
#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

struct wifi_dialog_data {
    wm_window* self;
    const wifi_server_table* server;  // the table at the dialog's creation
    int32_t timer;                    // redraw timer, -1 when none
    char* main_address;               // managed, or null
    char* all_addresses;
    wm_window* close_button;
};

// Process-wide: at most one dialog exists.
static wm_window* g_open_window;
static uint8_t g_closed;

wm_window* wifi_dialog_window() {
    return g_open_window;
}

static bool russian() {
    const char* lang = slocale_get_lang();
    return lang && strstr(lang, "ru_");
}

// The server's status as the dialog shows it: its errors said in the
// interface's language, the common ones whole (a port another program
// holds named as such), any other with its word "ERROR".
static const char* status_text(const char* status, unsigned port) {
    if (!status || strncmp(status, "ERROR", 5) != 0) return status ? status : "";
    bool ru = russian();
    static thread_local char text[256];
    if (strcmp(status, "ERROR: Couldn't bind listening socket") == 0) {
        snprintf(
            text, sizeof(text),
            ru ? "ОШИБКА: не удалось занять порт %u для входящих соединений (он занят другой программой?)"
               : "ERROR: Couldn't bind listening socket: port %u is taken (by another program?)",
            port);
        return text;
    }
    if (!ru) return status;
    static const char* const known[][2] = {
        {"ERROR: Couldn't create listening socket",
         "ОШИБКА: не удалось создать сокет для входящих соединений"},
        {"ERROR: (webserver) out of memory", "ОШИБКА: (вебсервер) не хватает памяти"},
        {"ERROR: (webserver init) bad folder", "ОШИБКА: (запуск вебсервера) неверная папка"},
        {"ERROR: (webserver init) pthread_create failed",
         "ОШИБКА: (запуск вебсервера) не удалось создать поток"},
    };
    for (const auto& k : known)
        if (strcmp(status, k[0]) == 0) return k[1];
    snprintf(text, sizeof(text), "ОШИБКА%s", status + 5);
    return text;
}

enum { T_TITLE, T_EXPLAIN, T_STATUS, T_NO_NETWORK, T_OTHER, T_LOCAL };

static const char* text(int i) {
    static const char* const en[] = {
        "Wi-Fi Export/Import",
        "To transfer the files, launch a web browser on your computer. It must be on the same Wi-Fi network "
        "as "
        "this device.\nThen enter the following address:",
        "Status:",
        "ERROR:\nno network connection detected",
        "Other possible addresses:",
        "in browser on this device",
    };
    static const char* const ru[] = {
        "Wi-Fi Экспорт/Импорт",
        "Чтобы передать файлы, откройте веб-браузер на своём компьютере. Он должен быть подключён к той же "
        "сети "
        "Wi-Fi, что и это устройство.\nЗатем введите следующий адрес:",
        "Статус:",
        "ОШИБКА:\nнет подключения к сети",
        "Другие возможные адреса:",
        "в браузере на этом устройстве",
    };
    return russian() ? ru[i] : en[i];
}

static const wifi_server_table* g_server;

void wifi_dialog_set_server(const wifi_server_table* table) {
    g_server = table;
}

static void recalc_and_draw_root(window_manager* wm) {
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
}

// Removes the dialog: its decorator, which takes the content along.
static void remove_dialog(wm_window* content, window_manager* wm) {
    if (!content || (content->flags & WIN_FLAG_REMOVED)) return;
    wm_window* dec = content->parent;
    if (dec && dec->handler == decorator_handler)
        wm_window_remove(dec, wm);
    else
        wm_window_remove(content, wm);
}

static int close_action(void*, wm_window*, window_manager* wm) {
    remove_dialog(g_open_window, wm);
    recalc_and_draw_root(wm);
    return 0;
}

static void redraw_timer(void*, wm_timer*, window_manager* wm) {
    if (g_open_window) wm_window_draw(g_open_window, wm);
}

// Keeps the entries of a space-separated list that reach the server: it
// listens on IPv4 only, so IPv6 entries are left out.
static char* reachable(const char* all) {
    char* out = smem_strdup("");
    if (!all || !out) return out;
    for (const char* p = all; *p;) {
        size_t n = strcspn(p, " ");
        if (n > 0 && !memchr(p, ':', n)) {
            char entry[64];
            snprintf(entry, sizeof(entry), "%s%.*s", out[0] ? " " : "", (int)n, p);
            out = smem_strcat(out, entry);
            if (!out) return nullptr;
        }
        p += n;
        while (*p == ' ') p++;
    }
    return out;
}

static void after_create(wm_window* win, wifi_dialog_data* d, window_manager* wm) {
    g_open_window = win;
    d->self = win;
    d->server = g_server;
    d->main_address = nullptr;
    d->all_addresses = nullptr;
    char* all = nullptr;
    d->server->addresses(nullptr, &d->main_address, &all);
    d->all_addresses = reachable(all);
    smem_free(all);

    wm->args.next_button_options = BUTTON_FLAG_FIT_TEXT;
    wm_window* b =
        wm_window_new(wm_ui_string(10), 0, 0, 1, 1, wm->theme.button_color, win, button_handler, wm);
    d->close_button = b;
    if (b) {
        wm_window_set_action(b, close_action, nullptr, wm);
        wm_window_set_controllers(b, 0, wm->metrics.spacing);
        wm_window_set_controllers(b, 1, WCTL_PERCENT, 100, WCTL_SUB,
                                  wm->metrics.button_ysize + wm->metrics.spacing);
        wm_window_set_controllers(b, 2, wm->metrics.spacing + wm->metrics.button_xsize);
        wm_window_set_controllers(b, 3, WCTL_PERCENT, 100, WCTL_SUB, wm->metrics.spacing);
    }
    d->timer = wm_timer_add(redraw_timer, nullptr, 1000, wm);
    g_closed = 0;
    // Ignores SIGPIPE, serves the real path of "1:/"; failures are logged
    // and left in the status.
    d->server->start("1:/");
}

// Lays the texts out at the text scale (256 = normal size), drawing them
// when draw is set; gives the bottom of the last line and, in widest, the
// widest line that can't wrap (addresses).
static int layout(wm_window* win, wifi_dialog_data* d, int scale, bool draw, int* widest,
                  window_manager* wm) {
    int S = wm->metrics.spacing, width = win->xsize - 2 * S;
    *widest = 0;
    wm->draw.cur_font_scale = scale;
    int lh = wm_font_char_ysize(wm);
    int y = S;
    // A wrapped text at (S, y): its height.
    auto wrapped = [&](const char* t, int at) {
        if (draw) wm_draw_text_wrapped(t, S, at, width, nullptr, nullptr, 0, wm);
        int32_t th = 0;
        wm_draw_text_wrapped(t, S, at, width, nullptr, &th, 1, wm);
        return (int)th;
    };
    auto line = [&](const char* t, int at) {
        int w = wm_string_xsize(t, wm);
        if (w > *widest) *widest = w;
        if (draw) wm_draw_string(t, S, at, wm);
    };
    char port[16];
    snprintf(port, sizeof(port), "%u", d->server->port());
    char text_line[256];
    const char* status = status_text(d->server->status(), d->server->port());
    if (d->server->running && !d->server->running()) {
        // No server: no address reaches anything; only why.
        wm->draw.cur_font_color = wm_color_mix(wm->theme.color3, 200, wm->theme.blue, 56);
        if (draw) wm_draw_string(text(T_STATUS), S, y, wm);
        return y + lh + wrapped(status, y + lh);
    }
    if (d->main_address && strcmp(d->main_address, "127.0.0.1") != 0) {
        wm->draw.cur_font_color = wm->theme.color2;
        y = S + wrapped(text(T_EXPLAIN), S);
        snprintf(text_line, sizeof(text_line), "http://%s:%s", d->main_address, port);
        wm->draw.cur_font_color = wm_color_mix(wm->theme.color3, 200, wm->theme.red, 56);
        // Double size when it fits across the window.
        int big = scale * 2;
        wm->draw.cur_font_scale = big;
        if (wm_string_xsize(text_line, wm) > width) big = scale;
        wm->draw.cur_font_scale = big;
        line(text_line, y);
        wm->draw.cur_font_scale = scale;
        y += lh * big / scale;
        if (status[0]) {
            y += lh / 2;
            wm->draw.cur_font_color = wm_color_mix(wm->theme.color3, 200, wm->theme.blue, 56);
            if (draw) wm_draw_string(text(T_STATUS), S, y, wm);
            y += lh + wrapped(status, y + lh);
        }
    } else {
        wm->draw.cur_font_scale = scale * 2;
        wm->draw.cur_font_color = wm_color_mix(wm->theme.color3, 200, wm->theme.red, 56);
        y = S + wrapped(text(T_NO_NETWORK), S);
        wm->draw.cur_font_scale = scale;
    }
    wm->draw.cur_font_color = wm_color_average(wm->theme.color2, win->color);
    y += lh;
    if (draw) wm_draw_string(text(T_OTHER), S, y, wm);
    y += lh;
    snprintf(text_line, sizeof(text_line), "http://localhost:%s (%s)", port, text(T_LOCAL));
    y += wrapped(text_line, y);
    for (const char* p = d->all_addresses; p && *p;) {
        size_t n = strcspn(p, " ");
        if (n > 0) {
            snprintf(text_line, sizeof(text_line), "%.*s:%s", (int)n, p, port);
            line(text_line, y);
            y += lh;
        }
        p += n;
        while (*p == ' ') p++;
    }
    return y;
}

static void draw(wm_window* win, wifi_dialog_data* d, window_manager* wm) {
    wm_draw_lock(win);
    int saved_scale = wm->draw.cur_font_scale;
    wm_draw_frect(0, 0, win->xsize, win->ysize, win->color, wm);
    // Everything stays above the Close button and inside the window: the
    // texts get smaller when the window can't hold them at normal size.
    int S = wm->metrics.spacing;
    int room = win->ysize - wm->metrics.button_ysize - 2 * S;
    int scale = 256, widest = 0;
    for (; scale > 96; scale -= 8) {
        int bottom = layout(win, d, scale, false, &widest, wm);
        if (bottom <= room && widest <= win->xsize - 2 * S) break;
    }
    layout(win, d, scale, true, &widest, wm);
    wm->draw.cur_font_scale = saved_scale;
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

static void before_close(wifi_dialog_data* d, window_manager* wm) {
    // Waits up to about 5 seconds; a thread that is late ends by itself
    // (every wait of it looks at the stop request) and is never cancelled.
    d->server->stop();
    if (d->timer >= 0) wm_timer_remove(d->timer, wm);
    d->timer = -1;
    smem_free(d->main_address);
    smem_free(d->all_addresses);
    d->main_address = d->all_addresses = nullptr;
    g_open_window = nullptr;
    g_closed = 1;
    dialog_stack_pop(d->self);
}

int wifi_dialog_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(wifi_dialog_data);
    wifi_dialog_data* d = (wifi_dialog_data*)win->data;
    if (!d) return wm_widget_no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            after_create(win, d, wm);
            return 1;
        case WM_EVT_DRAW:
            draw(win, d, wm);
            return 1;
        case WM_EVT_BEFORECLOSE:
            before_close(d, wm);
            return 1;
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
        case WM_EVT_BUTTONDOWN:
            // Escape closes it like the Close button (it has the focus while
            // it is open: the topmost dialog closes first).
            if (evt->key == KEY_ESCAPE) {
                close_action(nullptr, nullptr, wm);
                return 1;
            }
            return 0;
    }
    return 0;
}

void wifi_dialog_open(window_manager* wm) {
    if (!wm || g_open_window) return;
    if (!g_server) {
        slog_printf("Wi-Fi transfer: no web server\n");
        return;
    }
    wm_window* dec = wm_decorated_window_new(
        text(T_TITLE), 320, 200, wm->theme.dialog_color, wm->windows.root_win, wifi_dialog_handler,
        DECOR_FLAG_STATIC | DECOR_FLAG_NOBORDER | DECOR_FLAG_MAXIMIZED, wm);
    if (!dec) return;
    wm_window_show(dec);
    wm_window_to_front(dec);
    if (dec->children_count > 0) dialog_stack_push(dec->children[0]);
    recalc_and_draw_root(wm);
}

int wifi_dialog_wait(window_manager* wm) {
    int r = 0;
    while (wm && !g_closed) {
        wm_event evt;
        wm_dispatch_next_event(&evt, wm);
        r = wm_loop_step(wm);
        if (r) break;
    }
    g_closed = 0;
    return r;
}
