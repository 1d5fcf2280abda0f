// The push button: text or image, auto-repeat while held, and a menu mode
// that opens a popup or flips between two items. A press takes the focus
// only for its length; the focus goes back when it ends.
#include <cmath>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Returns the button's record, and the public functions below test it for null before use: setters
// then do nothing and getters answer -1 or null.
static button_data* btn_of(wm_window* win) {
    return (button_data*)wm_widget_data(win, button_handler, sizeof(button_data));
}

// One eighth toward c_3: the frame colour of buttons, dividers and the
// scrollbar's thumb edges.
wm_color wm_button_shade(wm_color a, window_manager* wm) {
    return wm_color_mix(a, 224, wm->theme.color3, 32);
}

// Keeps a private copy, so the caller may drop its own string. The old copy is freed first, so
// text must not be a pointer returned by an earlier call. The returned pointer belongs to the
// button and lasts until the next set or the close. A null text clears it, and the window's name
// is drawn instead.
char* button_set_text(wm_window* win, const char* text) {
    button_data* b = btn_of(win);
    if (!b) return nullptr;
    smem_free(b->text);
    b->text = text ? smem_strdup(text) : nullptr;
    return b->text;
}

char* button_set_menu(wm_window* win, const char* items) {
    button_data* b = btn_of(win);
    if (!b) return nullptr;
    smem_free(b->menu);
    b->menu = items ? smem_strdup(items) : nullptr;
    if (b->menu) {
        // The count is one more than the number of "\n": "Off\nOn" gives 2, which lets a marked or
        // two-line button flip in place instead of opening a popup.
        uint32_t n = 1;
        for (const char* p = b->menu; *p; p++)
            if (*p == '\n') n++;
        b->menu_lines = n;
    }
    return b->menu;
}

void button_set_menu_value(wm_window* win, int value) {
    button_data* b = btn_of(win);
    if (b) b->menu_val = value;
}

int button_get_menu_value(wm_window* win) {
    button_data* b = btn_of(win);
    return b ? b->menu_val : -1;
}

// The value from before the latest press, so an action handler can compare it with the new choice.
int button_get_prev_menu_value(wm_window* win) {
    button_data* b = btn_of(win);
    return b ? b->prev_menu_val : -1;
}

// The width of the text plus one space as padding, but not below the theme's least size for the
// chosen kind of button.
int button_xsize(const char* text, int font, int small, window_manager* wm) {
    if (!wm) return 0;
    int w = wm_font_string_xsize(text ? text : "", font, wm) + wm_font_char_width(' ', font, wm);
    int least = small ? wm->metrics.small_button_size : wm->metrics.button_xsize;
    return w > least ? w : least;
}

// Sets the delay to the next repeat from how long the repeats have run. The elapsed time is
// unsigned, so first_repeat_time must not lie in the future.
void button_autorepeat_period(wm_timer* timer, uint32_t first_repeat_time, window_manager* wm) {
    if (!timer || !wm) return;
    uint32_t t = g_wm_clock.ms() - first_repeat_time;
    if (t <= 1999) {
        timer->period = wm->queue.ar_f2 ? (uint32_t)(1000 / wm->queue.ar_f2) : 0;
        return;
    }
    // The rate triples with each full 3 seconds, by integer division. With ar_f2 at 20, the period
    // is 50 up to 2999 ms; at 3500 ms the exponent is 1, the rate 60 and the period 16.
    float rate = powf(3.0f, (float)((t / 1000) / 3)) * (float)wm->queue.ar_f2;
    // The cap keeps the period at 1 or more, since a larger rate would truncate it to 0.
    if (rate > 1000.0f) rate = 1000.0f;
    // A rate of 0 ("ar_f2" 0) would divide by zero: the capped rate then.
    if (rate <= 0.0f) rate = 1000.0f;
    timer->period = (uint32_t)(1000.0f / rate);
}

static void repeat_callback(void* data, wm_timer* timer, window_manager* wm) {
    button_data* b = (button_data*)data;
    wm_window* win = b->win;
    // Both bits are needed: 1 means the button is held, 2 that the pointer is over it. Sliding off
    // pauses the action while the timer keeps running, and sliding back resumes it.
    if ((b->state & 3) == 3 && win->action_handler) win->action_handler(win->action_user_data, win, wm);
    // The action may have ended the press and removed this timer.
    if (timer->data == data && timer->handler == repeat_callback)
        button_autorepeat_period(timer, b->first_repeat_time, wm);
}

// Can be called repeatedly: -1 marks no timer, because 0 is a valid timer number.
static void stop_repeat(button_data* b, window_manager* wm) {
    if (b->timer >= 0) wm_timer_remove(b->timer, wm);
    b->timer = -1;
}

// The far edges are exclusive: a width of 20 accepts offsets 0 to 19 with no margin, and -4 to 23
// with a margin of 4.
static bool inside(wm_window* win, int x, int y, int margin) {
    int rx = x - win->screen_x, ry = y - win->screen_y;
    return rx >= -margin && rx < win->xsize + margin && ry >= -margin && ry < win->ysize + margin;
}

// The menu line with number n; "\r" breaks lines here too.
static bool menu_line(const char* items, int n, char* out, size_t size) {
    if (!items || n < 0) return false;
    const char* p = items;
    // Skips n line breaks. For "A\nB" and n = 1 it stops at "B"; for n = 2 the text ends first and
    // the result is false.
    for (int line = 0; line < n; line++) {
        while (*p && *p != '\n' && *p != '\r') p++;
        if (!*p) return false;
        p++;
    }
    // A longer line is cut to size - 1 characters to leave room for the terminator, so size must
    // be at least 1.
    size_t i = 0;
    while (p[i] && p[i] != '\n' && p[i] != '\r' && i < size - 1) {
        out[i] = p[i];
        i++;
    }
    out[i] = 0;
    return true;
}

// A fitting button's text is drawn smaller down to the least legible size,
// then on two lines, and only then shortened; others are drawn whole.
static void caption_of(wm_window* win, button_data* b, const char* text, wm_caption* c, window_manager* wm) {
    uint32_t how = (b->flags & BUTTON_FLAG_FIT_TEXT) ? WM_CAPTION_SMALLER | WM_CAPTION_TWO_LINES : 0;
    // Without the fit flag the width limit is about a million pixels, so the text counts as
    // fitting and is neither shrunk nor shortened.
    wm_caption_fit(text, win->font, how ? win->xsize - 2 : 1 << 20, win->ysize, how, c, wm);
}

// Reports the caption as draw() would lay it out, through the same caption_of call. It gives -1
// where draw() does not use that layout: images, two-line buttons and buttons without text.
int button_caption(wm_window* win, wm_caption* c) {
    button_data* b = btn_of(win);
    if (!b || !c || b->img.img || (b->flags & BUTTON_FLAG_TWO_LINES)) return -1;
    const char* text = b->text ? b->text : win->name;
    if (!text) return -1;
    caption_of(win, b, text, c, win->wm);
    return 0;
}

static void draw(wm_window* win, button_data* b, window_manager* wm) {
    wm_color base = win->color;
    if ((b->flags & BUTTON_FLAG_PARENT_COLOR) && win->parent) base = win->parent->color;
    bool pressed = b->state & 1;
    if (pressed)
        base = wm_color_blend(base, wm->theme.pressed_button_color, wm->theme.pressed_button_color_opacity);
    wm_draw_lock(win);
    wm_draw_frect(0, 0, win->xsize, win->ysize, base, wm);
    if (b->img.img) {
        const wm_scaled_image* part = (pressed && b->img_pressed.img) ? &b->img_pressed : &b->img;
        // Opacity is shared drawing state, so it is put back to 255 after the image; later drawing
        // would otherwise inherit it.
        wm->draw.cur_opacity = b->text_opacity;
        int x = (win->xsize - part->dest_xsize) / 2, y = (win->ysize - part->dest_ysize) / 2;
        if (pressed) {
            x++;
            y++;
        }
        wm_draw_image_scaled(x, y, part, wm);
        wm->draw.cur_opacity = 255;
    } else {
        wm->draw.cur_font_color = wm_color_blend(base, b->text_color, b->text_opacity);
        const char* text = b->text ? b->text : win->name;
        if (text) {
            int lh = wm_font_char_ysize(wm);
            if (b->flags & BUTTON_FLAG_TWO_LINES) {
                // The two lines meet at the middle: with a height of 48 and a character height of
                // 16 they start at 8 and 25.
                wm_draw_string(text, 1, win->ysize / 2 - lh, wm);
                char line[128];
                bool has = false;
                // A menu takes precedence over text2, so the second line shows the current item.
                // If menu_val matches no line, nothing is drawn there.
                if (b->menu) {
                    has = menu_line(b->menu, b->menu_val, line, sizeof(line));
                } else if (b->text2) {
                    has = true;
                    snprintf(line, sizeof(line), "%s", b->text2);
                }
                if (has) {
                    wm->draw.cur_font_color = wm->theme.color2;
                    wm_draw_string(line, 1, win->ysize / 2 + 1, wm);
                }
            } else {
                wm_caption c;
                caption_of(win, b, text, &c, wm);
                int y = (win->ysize - c.ysize) / 2 + (pressed ? 1 : 0);
                if (c.lines == 1 && !c.cut) {
                    wm->draw.cur_font_scale = c.scale;
                    int tw = wm_string_xsize(text, wm);
                    int x = (win->xsize - tw) / 2;
                    // Centring a text wider than the button gives a negative x and cuts both ends:
                    // 60 in 40 gives -10. With the left flag the start stays visible.
                    if (tw > win->xsize && (b->flags & BUTTON_FLAG_LEFT)) x = 1;
                    wm_draw_string(text, x, y, wm);
                    wm->draw.cur_font_scale = 256;
                } else {
                    wm_caption_draw(text, &c, 1, y, win->xsize - 2, 1, wm);
                }
            }
        }
    }
    if (!(b->flags & BUTTON_FLAG_NO_FRAME))
        wm_draw_frame(0, 0, win->xsize - 1, win->ysize - 1, wm_button_shade(base, wm), wm);
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

// Finishes a press that opened a popup. A negative result leaves menu_val as it was, but is still
// passed on in action_value and the handlers still run.
static int menu_result(void* user_data, wm_window* popup, window_manager* wm) {
    wm_window* win = (wm_window*)user_data;
    button_data* b = btn_of(win);
    if (!b || !popup) return 1;
    win->action_value = popup->action_value;
    if (popup->action_value >= 0) b->menu_val = popup->action_value;
    if (win->action_handler) win->action_handler(win->action_user_data, win, wm);
    if (b->release_handler) b->release_handler(b->release_user_data, win);
    return 1;
}

static void end_press_focus(button_data* b, window_manager* wm) {
    // Bit 4 is set when the button gains focus and says there is a focus to give back. It is
    // cleared before the focus moves, so this happens once.
    if (b->state & 4) {
        b->state &= ~4;
        wm_set_focus(b->prev_focus, wm);
    }
}

int button_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    // Answered before the record is read, so the query works while the window has no data.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(button_data);
    button_data* b = (button_data*)win->data;
    if (!b) return wm_widget_no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            b->win = win;
            b->timer = -1;
            b->flags = wm->args.next_button_options;
            b->text_color = wm->theme.color3;
            b->text_opacity = 255;
            b->menu_val = -1;
            b->prev_menu_val = -1;
            // With control type 1 a held pointer may stray half a control size outside and still
            // count as inside.
            b->touch_margin = wm->settings.control_type == 1 ? wm->metrics.control_size / 2 : 0;
            if (wm->args.next_button_images[0].img) {
                b->img = wm->args.next_button_images[0];
                b->img_pressed = wm->args.next_button_images[1];
            }
            if (b->flags & BUTTON_FLAG_TWO_LINES) {
                win->font = wm->font.font_small;
                // A two-line button starts on its first item so that its second line has something
                // to show; others start at -1, no choice.
                b->menu_val = 0;
            }
            // The creation arguments serve one button; clearing them keeps the next one from
            // inheriting its flags and images.
            wm->args.next_button_options = 0;
            memset(wm->args.next_button_images, 0, sizeof(wm->args.next_button_images));
            return 1;
        case WM_EVT_BEFORECLOSE:
            // The timer holds a pointer to this record, so it must go before the record does.
            if (b->flags & BUTTON_FLAG_AUTOREPEAT) stop_repeat(b, wm);
            b->text = (char*)smem_free(b->text);
            b->menu = (char*)smem_free(b->menu);
            b->text2 = (char*)smem_free(b->text2);
            return 1;
        case WM_EVT_DRAW:
            draw(win, b, wm);
            return 1;
        case WM_EVT_FOCUS:
            b->prev_focus = wm->windows.prev_focus_win;
            b->state |= 4;
            return 1;
        case WM_EVT_UNFOCUS:
            b->state &= ~4;
            // Losing focus while held cancels the press: the release handler runs, but the action
            // does not.
            if (!(b->state & 1)) return 0;
            b->state &= ~1;
            if (b->flags & BUTTON_FLAG_AUTOREPEAT) stop_repeat(b, wm);
            wm_window_draw(win, wm);
            if (b->release_handler) b->release_handler(b->release_user_data, win);
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
            if (evt->key != KEY_MOUSE_LEFT || !inside(win, evt->x, evt->y, 0)) return 0;
            // Saved before the release can change menu_val.
            b->prev_menu_val = b->menu_val;
            b->press_mods = evt->flags;
            b->state |= 3;
            if (b->flags & BUTTON_FLAG_AUTOREPEAT) {
                // A second press without a release between them would otherwise leave the earlier
                // timer running.
                stop_repeat(b, wm);
                b->timer = wm_timer_add(repeat_callback, b, (uint32_t)wm->queue.ar_d2, wm);
                b->first_repeat_time = g_wm_clock.ms() + (uint32_t)wm->queue.ar_d2;
            }
            wm_window_draw(win, wm);
            if (b->press_handler) b->press_handler(b->press_user_data, win);
            return 1;
        case WM_EVT_MOUSEMOVE:
            if (b->state & 1) {
                if (inside(win, evt->x, evt->y, b->touch_margin))
                    b->state |= 2;
                else
                    b->state &= ~2;
            }
            return 1;
        case WM_EVT_MOUSEBUTTONUP: {
            if (evt->key != KEY_MOUSE_LEFT || !(b->state & 1)) return 0;
            // Cleared before the focus goes back, so that an unfocus event does not treat the
            // press as cancelled and run the release handler too.
            b->state &= ~1;
            end_press_focus(b, wm);
            bool in = inside(win, evt->x, evt->y, b->touch_margin);
            if (in && b->menu) {
                if (b->menu_lines == 2 && (b->flags & (BUTTON_FLAG_TWO_LINES | BUTTON_FLAG_MENU_MARK))) {
                    // Steps -1 to 0, 0 to 1 and 1 to 0.
                    b->menu_val = b->menu_val < 1 ? b->menu_val + 1 : 0;
                    win->action_value = b->menu_val;
                } else {
                    wm_window* popup =
                        popup_open(win->name, b->menu, win->screen_x, win->screen_y, wm->theme.menu_color,
                                   (b->flags & BUTTON_FLAG_MENU_MARK) ? b->menu_val : -1, wm);
                    // The choice comes later, so the action and release handlers are left to
                    // menu_result.
                    if (popup) wm_window_set_action(popup, menu_result, win, wm);
                    return 1;
                }
            }
            if (b->flags & BUTTON_FLAG_AUTOREPEAT) stop_repeat(b, wm);
            wm_window_draw(win, wm);
            if (in && win->action_handler) win->action_handler(win->action_user_data, win, wm);
            // The action may have removed the button (a dialog's "Close"):
            // its record is gone then.
            if ((win->flags & WIN_FLAG_REMOVED) || win->data != b) return 1;
            if (b->release_handler) b->release_handler(b->release_user_data, win);
            return 1;
        }
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}
