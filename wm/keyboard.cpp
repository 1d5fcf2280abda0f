// The on-screen keyboard: a modal panel with a copy of a text field's text
// and five rows of keys in the US layout. Keys act on release and repeat
// while held; "OK" or Enter copies the text back, "x", Escape or a tap
// beside the panel drops the edit.
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Runs a modal edit of one text field. kbd_open builds a backdrop and a panel that holds a text
// field and the key widget, then pumps events itself until the panel, the keys or the edited field
// is hidden or gone. A press or move on the widget finds the key in a static table; its release,
// or a repeat timer, turns it into button events for the panel's text field. The backdrop handler
// sizes all these windows, so the panel pointer and the widget's text pointer must be set before
// the backdrop is shown.
struct kbd_key {
    const char* label;  // null: the code's own character
    int16_t code;
    // Width in twelfths of the widget; each row adds up to 12, for example 1+1+1+5+2+2 in the
    // bottom one.
    int16_t units;
};

#define KBD_ROW_KEYS 12

// Rows of keys, plain then shifted; a row ends with a zero code.
static kbd_key g_rows[2][5][KBD_ROW_KEYS + 1];

// Makes a key of one unit from each character, so chars may hold at most KBD_ROW_KEYS of them: the
// slot after that is for the zero code.
static void fill_row(kbd_key* row, const char* chars) {
    int i = 0;
    for (; chars[i]; i++) row[i] = {nullptr, (int16_t)(uint8_t)chars[i], 1};
    row[i] = {nullptr, 0, 0};
}

static void layout_init() {
    static bool ready = false;
    if (ready) return;
    const char* plain[4] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'\\", "zxcvbnm,./"};
    const char* shifted[4] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"|", "ZXCVBNM<>?"};
    for (int s = 0; s < 2; s++) {
        for (int r = 0; r < 4; r++) fill_row(g_rows[s][r], s ? shifted[r] : plain[r]);
        // The fourth row has ten characters, so fill_row put its end mark at index 10. Backspace
        // takes that slot with two units, which brings the row to 12.
        g_rows[s][3][10] = {nullptr, KEY_BACKSPACE, 2};
        g_rows[s][3][11] = {nullptr, 0, 0};
        kbd_key* r5 = g_rows[s][4];
        r5[0] = {"...", KBD_KEY_MENU, 1};
        r5[1] = {nullptr, KBD_KEY_SHIFT, 1};
        r5[2] = {nullptr, (int16_t)(s ? '~' : '`'), 1};
        r5[3] = {"", KEY_SPACE, 5};
        r5[4] = {"x", KBD_KEY_CLOSE, 2};
        r5[5] = {"OK", KBD_KEY_OK, 2};
        r5[6] = {nullptr, 0, 0};
    }
    ready = true;
}

// The font symbol that stands for a key below 32.
static int key_glyph(int code) {
    if (code == KEY_BACKSPACE) return 19;
    if (code == KBD_KEY_SHIFT) return 17;
    return code;
}

static kbd_data* kbd_of(wm_window* win) {
    return (kbd_data*)wm_widget_data(win, kbd_handler, sizeof(kbd_data));
}

static kbd_data* kbd_current(window_manager* wm) {
    wm_window* panel = wm->windows.kbd_win;
    if (!panel) return nullptr;
    for (int i = 0; i < panel->children_count; i++) {
        kbd_data* k = kbd_of(panel->children[i]);
        if (k) return k;
    }
    return nullptr;
}

// A key of 0 takes the preview away. k->preview remembers whether one is showing, so that callers
// can skip a needless clearing event.
static void send_preview(kbd_data* k, int key, window_manager* wm) {
    if (!k->text || (k->text->flags & WIN_FLAG_REMOVED)) return;
    wm_event evt;
    memset(&evt, 0, sizeof(evt));
    evt.type = WM_EVT_KEYPREVIEW;
    evt.time = g_wm_clock.ticks();
    evt.key = (uint32_t)key;
    evt.window = k->text;
    wm_deliver_event(&evt, wm);
    k->preview = key ? 1 : 0;
}

static void send_key_pair(kbd_data* k, int key, int flags, window_manager* wm) {
    wm_push_event(k->text, WM_EVT_BUTTONDOWN, flags, 0, 0, key, 0, 1024, wm);
    wm_push_event(k->text, WM_EVT_BUTTONUP, flags, 0, 0, key, 0, 1024, wm);
}

// Sends k->key, which must still be set when this runs. A release passes focus_first as 1; a
// repeat passes 0 and leaves the focus alone.
void kbd_send_key(kbd_data* k, int focus_first) {
    if (!k || !k->win || !k->text) return;
    window_manager* wm = k->win->wm;
    if (focus_first) wm_set_focus(k->text, wm);
    // The shifted layout already holds the final characters, so the flag goes with capital letters
    // alone: 'A' is sent with EVT_FLAG_SHIFT, '!' with no flag.
    int flags = (k->shift && k->key >= 'A' && k->key <= 'Z') ? EVT_FLAG_SHIFT : 0;
    send_key_pair(k, k->key, flags, wm);
    wm_window_draw(k->win, wm);
}

void kbd_repeat_timer(void* data, wm_timer* timer, window_manager* wm) {
    kbd_data* k = (kbd_data*)data;
    // Codes up to 7 do not repeat; that covers 0, which stands for no key.
    if (!k || k->key <= 7) return;
    if (k->preview) send_preview(k, 0, wm);
    kbd_send_key(k, 0);
    button_autorepeat_period(timer, k->first_repeat_time, wm);
}

// The panel is hidden, not removed: kbd_open still needs the widget's data for the result and does
// the removal after its loop.
static void hide_panel(window_manager* wm) {
    if (!wm->windows.kbd_win) return;
    wm_window_hide(wm->windows.kbd_win);
    wm_regions_recalc(wm);
}

// k->result is not set here, so kbd_open returns 0 and drops the edit.
void kbd_hide(window_manager* wm) {
    if (wm) hide_panel(wm);
}

int kbd_text_action(void* user_data, wm_window* win, window_manager* wm) {
    kbd_data* k = (kbd_data*)user_data;
    if (!k || !wm->windows.kbd_win || kbd_current(wm) != k) return 0;
    // Reason 2 drops the edit; any other reason accepts it.
    k->result = text_get_action_reason(win) == 2 ? KBD_KEY_CLOSE : KBD_KEY_OK;
    hide_panel(wm);
    return 0;
}

// Large labels when the keys have room for them.
static int label_scale(wm_window* win, int xsize, int ysize, window_manager* wm) {
    // 512 is double size. Keys must be at least two characters wide and two lines high: with
    // characters of 8 by 16, a widget of 480 by 250 has keys of 40 by 50 and gets 512.
    int cw = wm_font_char_width(16, win->font, wm);
    int fh = wm_font_height(win->font, wm);
    return (xsize / 12 >= 2 * cw && ysize / 5 >= 2 * fh) ? 512 : 256;
}

// Walks the keys of the current layout with their rectangles; stops when
// the visitor answers true.
template <typename F>
static void each_key(wm_window* win, kbd_data* k, F visit) {
    int xs = win->xsize, ys = win->ysize;
    // A twelfth of the width with 15 fraction bits. Shifting down after the sum spreads the
    // rounding over the row: at a width of 100 a unit is 8.33 pixels and keys start at 0, 8, 16
    // and 24.
    int64_t unit = (int64_t)xs * 32768 / 12;
    for (int r = 0; r < 5; r++) {
        const kbd_key* row = g_rows[k->shift ? 1 : 0][r];
        int y = r * (ys / 5) + (ys % 5) / 2;
        int t = ys / 5;
        // The last row takes what remains and one pixel more, for the gap that draw leaves below a
        // key. At a height of 203 it starts at 161 and gets 43 instead of 40.
        if (y + t + 4 > ys) t = ys - y + 1;
        int64_t acc = 0;
        for (int i = 0; row[i].code; i++) {
            int x = (int)(acc >> 15);
            acc += unit * row[i].units;
            int end = (int)(acc >> 15);
            // A key ending less than one unit before the edge reaches it.
            if ((int64_t)end * 32768 > (int64_t)xs * 32768 - unit) end = xs + 1;
            if (visit(row[i], x, y, end - x, t)) return;
        }
    }
}

// Finds the key under the stored pointer. A new key restarts the repeat
// delay and shows its preview. The key is found here, at the pointer event,
// rather than at the next draw: drawing may be deferred or the keys covered.
static void find_key(wm_window* win, kbd_data* k, window_manager* wm) {
    int prev = k->key;
    k->key = 0;
    each_key(win, k, [&](const kbd_key& key, int x, int y, int w, int t) {
        if (k->pointer_x >= x && k->pointer_x < x + w && k->pointer_y >= y && k->pointer_y < y + t) {
            k->key = key.code;
            k->key_x = x;
            k->key_y = y;
            return true;
        }
        return false;
    });
    // Moving within one key keeps its timer running; a restart on each move would hold the repeat
    // back.
    if (k->key == prev) return;
    // No key: no timer, so a released key leaves nothing running.
    if (k->timer >= 0) wm_timer_remove(k->timer, wm);
    k->timer = -1;
    if (k->key) {
        k->timer = wm_timer_add(kbd_repeat_timer, k, (uint32_t)wm->queue.ar_d2, wm);
        k->first_repeat_time = g_wm_clock.ms() + (uint32_t)wm->queue.ar_d2;
    }
    // Keys outside 33 to 126 have no preview. Sliding from a letter to one of them sends 0, which
    // removes the letter's preview.
    if (k->key || k->preview) send_preview(k, (k->key >= 33 && k->key <= 126) ? k->key : 0, wm);
}

static void draw(wm_window* win, kbd_data* k, window_manager* wm) {
    int xs = win->xsize, ys = win->ysize;
    wm_draw_lock(win);
    int saved_scale = wm->draw.cur_font_scale;
    const int scale = label_scale(win, xs, ys, wm);
    wm_draw_frect(0, 0, xs, ys, win->color, wm);
    each_key(win, k, [&](const kbd_key& key, int x, int y, int w, int t) {
        int code = key.code;
        bool pressed = code == k->key && x == k->key_x && y == k->key_y;
        wm_color c = wm->theme.color2;
        int a1 = 100, a2 = 64;
        // This relies on the codes from KBD_KEY_CLOSE to KBD_KEY_MENU forming one run with no
        // ordinary key among them.
        if (code >= KBD_KEY_CLOSE && code <= KBD_KEY_MENU) {
            a1 = 150;
            a2 = 100;
            if (code == KBD_KEY_CLOSE) c = wm_color_average(wm->theme.color2, wm->theme.red);
            if (code == KBD_KEY_OK) c = wm_color_average(wm->theme.color2, wm->theme.green);
        }
        if (pressed || (code == KBD_KEY_SHIFT && k->shift)) {
            a1 = 255;
            a2 = 150;
        }
        wm_draw_vgradient(x, y, w - 1, t - 1, c, a1, a2, wm);
        wm->draw.cur_font_color = wm->theme.color3;
        char glyph[2] = {(char)key_glyph(code), 0};
        const char* label = key.label ? key.label : glyph;
        // Smaller where the label would not fit inside its key with a pixel
        // to spare: a small window's keys are lower than a line.
        wm->draw.cur_font_scale = wm_font_fit_scale(label, win->font, scale, w - 3, t - 3, wm);
        int lh = wm_font_char_ysize(wm);
        int lw = wm_string_xsize(label, wm);
        wm_draw_string(label, x + (w - lw) / 2, y + (t - lh) / 2, wm);
        return false;
    });
    wm->draw.cur_opacity = 32;
    wm_draw_frect(0, 0, 1, ys, wm->theme.color3, wm);
    wm_draw_frect(xs - 1, 0, 1, ys, wm->theme.color3, wm);
    wm_draw_frect(0, ys - 1, xs, 1, wm->theme.color3, wm);
    wm->draw.cur_opacity = 255;
    wm->draw.cur_font_scale = saved_scale;
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

static void edit_menu(kbd_data* k, window_manager* wm) {
    if (!k->text) return;
    char items[256];
    snprintf(items, sizeof(items), "%s\n%s", wm_ui_string(29), wm_ui_string(30));
    int choice = popup_run(wm_ui_string(18), items, k->win->screen_x + k->key_x, k->win->screen_y + k->key_y,
                           wm->theme.menu_color, wm);
    // The field is checked again because it may have been removed while the popup was open.
    if (choice < 0 || choice > 1 || (k->text->flags & WIN_FLAG_REMOVED)) return;
    wm_set_focus(k->text, wm);
    send_key_pair(k, choice == 0 ? 'c' : 'v', EVT_FLAG_CTRL, wm);
}

int kbd_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(kbd_data);
    kbd_data* k = (kbd_data*)win->data;
    if (!k) return wm_widget_no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            k->win = win;
            k->pointer_x = k->pointer_y = -1;
            k->key = 0;
            k->shift = 0;
            k->text = nullptr;
            k->result = 0;
            k->timer = -1;
            layout_init();
            return 1;
        case WM_EVT_DRAW:
            draw(win, k, wm);
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEMOVE:
            k->pointer_x = evt->x - win->screen_x;
            k->pointer_y = evt->y - win->screen_y;
            find_key(win, k, wm);
            wm_window_draw(win, wm);
            return 1;
        case WM_EVT_MOUSEBUTTONUP: {
            if (k->timer >= 0) wm_timer_remove(k->timer, wm);
            k->timer = -1;
            if (k->preview) send_preview(k, 0, wm);
            int key = k->key;
            if (key == KBD_KEY_CLOSE || key == KBD_KEY_OK) {
                k->result = key;
                hide_panel(wm);
            } else if (key == KBD_KEY_SHIFT) {
                k->shift ^= 1;
            } else if (key == KBD_KEY_MENU) {
                edit_menu(k, wm);
            } else if (key) {
                kbd_send_key(k, 1);
            }
            k->pointer_x = k->pointer_y = -1;
            // Cleared after the key has acted, since kbd_send_key and edit_menu read the stored
            // key and its position.
            k->key = 0;
            if (win->visible) wm_window_draw(win, wm);
            return 1;
        }
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
        case WM_EVT_BEFORECLOSE:
            // The timer holds a pointer to this widget's data, so it must not outlive the window.
            if (k->timer >= 0) wm_timer_remove(k->timer, wm);
            k->timer = -1;
            return 1;
    }
    return 0;
}

// The name a named panel shows above itself (the text input dialog's
// question); null for the unnamed one.
static const char* shown_name(const wm_window* panel) {
    // "KBD" is what kbd_open calls a panel without a name, so a caller's own name of that spelling
    // is not shown either.
    if (!panel || !panel->name || !panel->name[0] || strcmp(panel->name, "KBD") == 0) return nullptr;
    return panel->name;
}

// The height of the name wrapped in width, in the backdrop's font.
static int name_ysize(const char* name, wm_window* bg, int width, window_manager* wm) {
    // No draw lock is held here to choose the window whose font applies. The backdrop is made
    // current for the measurement, at scale 256, and both settings are put back afterwards.
    wm_window* saved = wm->draw.cur_window;
    int saved_scale = wm->draw.cur_font_scale;
    wm->draw.cur_window = bg;
    wm->draw.cur_font_scale = 256;
    int32_t xs = 0, ys = 0;
    wm_draw_text_wrapped(name, 0, 0, width, &xs, &ys, 1, wm);
    wm->draw.cur_window = saved;
    wm->draw.cur_font_scale = saved_scale;
    return ys;
}

// The name a spacing above the panel, wrapped in the panel's width; only
// its first lines when the room above the panel holds no more.
static void draw_name(const char* name, wm_window* panel, window_manager* wm) {
    int S = wm->metrics.spacing;
    wm->draw.cur_font_color = wm->theme.color2;
    int lh = wm_font_char_ysize(wm);
    if (lh <= 0) return;
    if (wm_string_ysize(name, wm) == lh && wm_string_xsize(name, wm) <= panel->xsize) {
        wm_draw_string(name, panel->x, panel->y - S - lh, wm);
        return;
    }
    int32_t xs = 0, ys = 0;
    wm_draw_text_wrapped(name, 0, 0, panel->xsize, &xs, &ys, 1, wm);
    // With the panel at 100, a spacing of 8 and lines of 16, room is 92 / 16 = 5. Of seven wrapped
    // lines the first five are drawn, starting at 100 - 8 - 80 = 12.
    int lines = ys / lh, room = (panel->y - S) / lh;
    int shown = lines < room ? lines : room;
    if (shown > 0)
        wm_draw_text_wrapped_lines(name, panel->x, panel->y - S - shown * lh, panel->xsize, 0, shown, wm);
}

int kbd_bg_handler(wm_event* evt, window_manager* wm) {
    wm_window* bg = evt->window;
    switch (evt->type) {
        case WM_EVT_BEFORESHOW:
        case WM_EVT_SCREENRESIZE: {
            wm_window* parent = bg->parent;
            bg->x = 0;
            bg->y = 0;
            bg->xsize = (int16_t)(parent ? parent->xsize : wm->screen.desktop_xsize);
            bg->ysize = (int16_t)(parent ? parent->ysize : wm->screen.desktop_ysize);
            wm_window* panel = wm->windows.kbd_win;
            kbd_data* k = kbd_current(wm);
            if (!panel || !k) return 0;
            int dw = wm->screen.desktop_xsize, dh = wm->screen.desktop_ysize;
            // The panel is twelve by six square cells: with a control size of 40, c is 180 and the
            // panel 720 by 360, which gives keys of 60 by 60. Each side is cut to the desktop.
            int c = (int)(wm->metrics.control_size * 1.5) * 3;
            int w = 4 * c < dw ? 4 * c : dw;
            int h = 2 * c < dh ? 2 * c : dh;
            // The name stands above the panel, inside the window: where the
            // centred panel leaves no room for it, the panel gives way (down
            // to half the height; a longer name shows its first lines).
            int top = 0;
            if (const char* name = shown_name(panel)) {
                // On a desktop 480 high, a name of 100 with a spacing of 8 makes top 116. A panel
                // of 360 still fits into the 364 left, but its centred y of 60 moves down to 116.
                top = name_ysize(name, bg, w, wm) + 2 * wm->metrics.spacing;
                if (top > dh / 2) top = dh / 2;
                if (h > dh - top) h = dh - top;
            }
            int y = (dh - h) / 2;
            // As h is at most dh - top, the panel still ends inside the desktop after this.
            if (y < top) y = top;
            panel->xsize = (int16_t)w;
            panel->ysize = (int16_t)h;
            panel->x = (int16_t)((dw - w) / 2);
            panel->y = (int16_t)y;
            if (k->text) {
                k->text->x = 1;
                k->text->y = 1;
                k->text->xsize = (int16_t)(w - 2);
                k->text->ysize = (int16_t)(h / 6 - 1);
                // Its line, too, no taller than the field.
                int zoom = label_scale(k->win, w, h - h / 6, wm);
                text_set_zoom(k->text, wm_font_fit_scale("", k->text->font, zoom, w, h / 6 - 2, wm));
            }
            k->win->x = 0;
            k->win->y = (int16_t)(h / 6);
            k->win->xsize = (int16_t)w;
            k->win->ysize = (int16_t)(h - h / 6);
            return 0;
        }
        case WM_EVT_DRAW: {
            wm_draw_lock(bg);
            wm_draw_frect(0, 0, bg->xsize, bg->ysize, bg->color, wm);
            wm_window* panel = wm->windows.kbd_win;
            if (const char* name = shown_name(panel)) draw_name(name, panel, wm);
            wm_draw_flush(wm);
            wm_draw_unlock(wm);
            return 1;
        }
        case WM_EVT_MOUSEBUTTONUP:
            hide_panel(wm);
            return 1;
        case WM_EVT_AFTERCREATE:
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEMOVE:
            return 1;
    }
    return 0;
}

// An address alone does not prove that it is still the same window: the id noted earlier must
// match, and the window must not be marked as removed.
static bool alive(wm_window* w, uint16_t id) {
    return w && w->id == id && !(w->flags & WIN_FLAG_REMOVED);
}

int kbd_open(wm_window* field, const char* name, window_manager* wm) {
    if (!wm || !field || wm->windows.kbd_win) return 0;
    uint16_t field_id = field->id;
    wm_window* root = wm->windows.root_win;
    wm_window* bg = wm_window_new("KBD BG", 0, 0, 1, 1, wm->theme.color1, root, kbd_bg_handler, wm);
    wm_window* panel =
        wm_window_new(name ? name : "KBD", 0, 0, 1, 1,
                      wm_color_mix(wm->theme.color1, 224, wm->theme.color3, 32), root, wm_null_handler, wm);
    if (!bg || !panel) {
        if (bg) wm_window_remove(bg, wm);
        if (panel) wm_window_remove(panel, wm);
        return 0;
    }
    // Without this flag a tap on these windows could take the focus away from the panel's text
    // field.
    bg->flags |= WIN_FLAG_NO_FOCUS;
    panel->flags |= WIN_FLAG_NO_FOCUS;
    wm->windows.kbd_win = panel;
    wm_window* text =
        wm_window_new("kbd text", 1, 1, 10, 10, wm->theme.text_background, panel, text_handler, wm);
    if (text) {
        text_set_flags(text, text_get_flags(text) | TEXT_FLAG_CALL_ON_ESCAPE | TEXT_FLAG_NO_VIRT_KBD);
        const char* s = text_get_text(field);  // the field's own buffer
        if (s && s[0]) {
            text_set_text(text, s);
            text_set_cursor(text, text_get_cursor(field));
        }
        // Empty or not, the field takes the keys at once: typing, Enter and
        // Escape need no tap on it first.
        wm_set_focus(text, wm);
    }
    wm_window* keys = wm_window_new("kbd", 0, 0, 10, 10, wm->theme.dialog_color, panel, kbd_handler, wm);
    kbd_data* k = kbd_of(keys);
    if (keys) keys->flags |= WIN_FLAG_NO_FOCUS;
    if (k) {
        k->text = text;
        if (text) wm_window_set_action(text, kbd_text_action, k, wm);
    }
    // Ids are noted before the loop runs, as the events handled there may remove any of these
    // windows.
    uint16_t panel_id = panel->id, keys_id = keys ? keys->id : 0, bg_id = bg->id;
    wm_window_show(bg);
    wm_window_show(panel);
    wm_regions_recalc(wm);
    wm_window_draw(root, wm);
    // k is null when the key widget could not be made; the loop is then skipped and the result is
    // 0.
    while (k && alive(panel, panel_id) && panel->visible && alive(keys, keys_id) && keys->visible &&
           alive(field, field_id) && field->visible) {
        wm_event evt;
        wm_dispatch_next_event(&evt, wm);
        if (wm_loop_step(wm)) break;
    }
    // The result lives in the key widget's data, so it is read before the panel is removed, if the
    // widget still exists.
    int result = k && alive(keys, keys_id) ? k->result : 0;
    if (result == KBD_KEY_OK && text && alive(field, field_id)) {
        // Both are the fields' own buffers.
        const char* a = text_get_text(text);
        const char* b = text_get_text(field);
        // A null and an empty buffer count as different, two nulls as equal. OK without a change
        // leaves the field alone and sends no change notice.
        bool differ = (!a) != (!b) || (a && b && strcmp(a, b) != 0);
        if (differ) {
            text_set_text(field, a);
            text_notify_change(field);
        }
    }
    if (alive(panel, panel_id)) wm_window_remove(panel, wm);
    if (alive(bg, bg_id)) wm_window_remove(bg, wm);
    wm->windows.kbd_win = nullptr;
    if (alive(field, field_id) && field->parent) wm_set_focus(field->parent, wm);
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
    return result;
}
