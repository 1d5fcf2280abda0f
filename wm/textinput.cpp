// The one-line text field: UTF-32 text with a cursor, horizontal scroll,
// keyboard editing and the clipboard through "3:/text_clipboard". Number
// kinds keep their value in [min, max] and have "-" / "+" step buttons.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sservices.h"
#include "base/sstr.h"
#include "base/stime.h"
#include "base/stime_text.h"
#include "base/sutf.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Holds one line of text as zero-terminated UTF-32, edits it from keys, typed text, pointer and
// clipboard, and draws it. text_handler receives the window's events and passes them to draw,
// pointer, key_down, typed_text and after_layout. The public functions reach the same text_data
// through this lookup and do nothing, or return a default, when it gives null. Edits mostly leave
// bits in state for the next draw: 0x08 asks for new widths, 0x10 for scrolling to the cursor. Bit
// 0x20 means editing, 0x02 blocks editing, and 0x40 allows the clear button. The window's action
// handler learns of events through call_action.
static text_data* txt_of(wm_window* win) {
    return (text_data*)wm_widget_data(win, text_handler, sizeof(text_data));
}

// The length is not stored anywhere: it is counted up to the zero terminator each time, so an edit
// must always move or write that terminator too.
static int text_len(const text_data* t) {
    int n = 0;
    if (t->text)
        while (t->text[n]) n++;
    return n;
}

// Counted in characters and including the terminator's place: the first buffer of 128 bytes gives
// 32, room for 31 characters.
static int text_capacity(const text_data* t) {
    return t->text ? (int)(smem_get_size(t->text) / sizeof(int32_t)) : 0;
}

// Makes room for `chars` characters plus the terminator; false without memory.
static bool text_reserve(text_data* t, int chars) {
    if (chars + 1 <= text_capacity(t)) return true;
    // The result goes to a local first, so that after a failure t->text still points to the old
    // buffer and the old text stays.
    int32_t* n = (int32_t*)smem_resize_zero(t->text, (size_t)(chars + 1) * sizeof(int32_t));
    if (!n) return false;
    t->text = n;
    return true;
}

// Counts characters to size a UTF-32 buffer. It stops at the first sequence the decoder gives no
// length for, which also keeps the loop from standing still.
static int utf8_chars(const char* s) {
    int n = 0;
    int32_t c;
    while (*s) {
        int used = sutf8_decode_char(s, &c);
        if (used <= 0) break;
        s += used;
        n++;
    }
    return n;
}

// Width of one character in the field's font and zoom (drawing state kept).
static int char_w(wm_window* win, text_data* t, int32_t c, window_manager* wm) {
    // The font functions read the window and scale from the shared drawing state. Both are put
    // back afterwards, since this runs outside drawing (from pointer) as well as in the middle of
    // draw.
    wm_window* cw = wm->draw.cur_window;
    int32_t scale = wm->draw.cur_font_scale;
    wm->draw.cur_window = win;
    wm->draw.cur_font_scale = (int32_t)t->zoom;
    int w = wm_font_char_xsize(c, wm);
    wm->draw.cur_window = cw;
    wm->draw.cur_font_scale = scale;
    return w;
}

// Refreshes both cached widths. edge_xsize, the width of character 16, serves as the margin at the
// field's ends in draw and pointer. The caller clears state bit 0x08.
static void measure(wm_window* win, text_data* t, window_manager* wm) {
    int sum = 0;
    for (int i = 0; t->text && t->text[i]; i++) sum += char_w(win, t, t->text[i], wm);
    t->text_xsize = sum;
    t->edge_xsize = char_w(win, t, 16, wm);
}

static void redraw(wm_window* win) {
    if (win) wm_window_draw(win, win->wm);
}

// The reason is stored before the call so that the handler can read it with
// text_get_action_reason: 0 is a change, 1 Enter, 2 Escape, 3 Tab.
static void call_action(wm_window* win, text_data* t, int reason, window_manager* wm) {
    t->action_reason = reason;
    if (win->action_handler) win->action_handler(win->action_user_data, win, wm);
}

// Replaces the whole text without calling the action handler; a caller that wants that uses
// text_notify_change. Equal text returns early, with no redraw and the clear button left as it is.
void text_set_text(wm_window* win, const char* text) {
    text_data* t = txt_of(win);
    if (!t || !text) return;
    const char* cur = text_get_text(win);
    if (cur && strcmp(cur, text) == 0) return;
    int n = utf8_chars(text);
    if (!text_reserve(t, n)) return;
    sutf8_to_utf32(t->text, text_capacity(t), text);
    int len = text_len(t);
    // The cursor only moves when the new text is shorter: from 5 it goes to 3 for "abc", but from
    // 1 it stays at 1.
    if (t->cursor > len) t->cursor = len;
    // Takes the clear button away until the next focus or press sets the bit again.
    t->state &= ~0x40;
    t->state |= 0x08;
    redraw(win);
}

// The returned buffer belongs to the field: the next call overwrites it and closing the window
// frees it, so callers must copy what they want to keep. It can be null when memory runs out.
char* text_get_text(wm_window* win) {
    text_data* t = txt_of(win);
    if (!t) return nullptr;
    // A character takes four bytes in UTF-32 and at most four in UTF-8, so twice the size of the
    // text buffer is enough, terminator included: 128 bytes give 256.
    size_t need = smem_get_size(t->text) * 2;
    if (need < 8) need = 8;
    if (!t->text_utf8 || smem_get_size(t->text_utf8) < need) {
        char* n = (char*)smem_resize(t->text_utf8, need);
        if (!n) return t->text_utf8;
        t->text_utf8 = n;
    }
    if (t->text)
        sutf32_to_utf8(t->text_utf8, (int)need, t->text);
    else
        t->text_utf8[0] = 0;
    return t->text_utf8;
}

// Positions run from 0 to the length, where the length itself appends; others are ignored. The
// cursor ends up after the inserted text, and the action handler is not called.
void text_insert(wm_window* win, const char* text, int position) {
    text_data* t = txt_of(win);
    if (!t || !text) return;
    int len = text_len(t);
    if (position < 0 || position > len) return;
    int n = utf8_chars(text);
    if (n <= 0) return;
    int32_t* ins = (int32_t*)smem_alloc((size_t)(n + 1) * sizeof(int32_t));
    if (!ins) return;
    sutf8_to_utf32(ins, n + 1, text);
    // Counted again from the decoded text, as the final size has to match what was really written
    // to the buffer.
    n = 0;
    while (ins[n]) n++;
    if (n == 0 || !text_reserve(t, len + n)) {
        smem_free(ins);
        return;
    }
    // The tail moves together with its terminator. Inserting "XY" at 1 in "abcd" moves 4 - 1 + 1 =
    // 4 elements from index 1 to 3, giving "aXYbcd" with the cursor at 3.
    memmove(t->text + position + n, t->text + position, (size_t)(len - position + 1) * sizeof(int32_t));
    memcpy(t->text + position, ins, (size_t)n * sizeof(int32_t));
    smem_free(ins);
    t->cursor = position + n;
    t->state |= 0x18;
    redraw(win);
}

// Keeps its own copy of the caption, and null removes it. Setting one also switches the window to
// the small font, because draw_pass then fits two lines: caption above the middle, text below.
void text_set_caption(wm_window* win, const char* caption) {
    text_data* t = txt_of(win);
    if (!t) return;
    smem_free(t->caption);
    t->caption = caption ? smem_strdup(caption) : nullptr;
    if (t->caption) win->font = win->wm->font.font_small;
}

void text_set_text_colour(wm_window* win, wm_color color) {
    text_data* t = txt_of(win);
    if (t) t->text_color = color;
}

// The position is stored as given; type_char brings it into the text's range when a character is
// typed. Bit 0x10 makes the next draw scroll it into view.
void text_set_cursor(wm_window* win, int position) {
    text_data* t = txt_of(win);
    if (!t) return;
    t->cursor = position;
    t->state |= 0x10;
    redraw(win);
}

int text_get_cursor(wm_window* win) {
    text_data* t = txt_of(win);
    return t ? t->cursor : 0;
}

// 256 is the starting zoom. Widths depend on it, hence the request to measure again; the caller
// has to cause the redraw itself.
void text_set_zoom(wm_window* win, int zoom) {
    text_data* t = txt_of(win);
    if (!t) return;
    t->zoom = (uint32_t)zoom;
    t->state |= 0x08;
}

void text_set_flags(wm_window* win, uint32_t flags) {
    text_data* t = txt_of(win);
    if (t) t->flags = flags;
}

uint32_t text_get_flags(wm_window* win) {
    text_data* t = txt_of(win);
    return t ? t->flags : 0;
}

int text_get_action_reason(wm_window* win) {
    text_data* t = txt_of(win);
    return t ? t->action_reason : 0;
}

void text_notify_change(wm_window* win) {
    text_data* t = txt_of(win);
    if (t) call_action(win, t, 0, win->wm);
}

// Numbers.

void text_set_limits(wm_window* win, int minimum, int maximum) {
    // The text is not rewritten to fit: limits apply when a value is read, set or stepped. While
    // both are 0, every value reads as 0.
    text_data* t = txt_of(win);
    if (!t) return;
    t->min = minimum;
    t->max = maximum;
    redraw(win);
}

// Takes 64 bits so that callers can add a step to a value near the 32-bit limits without overflow.
// The lower limit is applied last and wins if the two are crossed.
static int clamp_int(const text_data* t, int64_t v) {
    if (v > t->max) v = t->max;
    if (v < t->min) v = t->min;
    return (int)v;
}

static double clamp_double(const text_data* t, double v) {
    if (v > t->max) v = t->max;
    if (v < t->min) v = t->min;
    return v;
}

// Truncation toward zero that cannot overflow the 32-bit range.
static int64_t trunc_int(double v) {
    // Only NaN differs from itself; it becomes 0. These checks must come before the cast, which is
    // undefined in C++ for NaN and for values out of range.
    if (!(v == v)) return 0;
    if (v > (double)INT_MAX) return INT_MAX;
    if (v < (double)INT_MIN) return INT_MIN;
    return (int64_t)v;
}

// Reads the text by kind: 2 as hex, 3 as a fraction cut toward zero, 4 as a time, others as
// decimal. The result is clamped but the text is not touched, so with a maximum of 100 a typed
// "250" stays visible and reads as 100.
int text_get_int(wm_window* win) {
    text_data* t = txt_of(win);
    if (!t) return 0;
    const char* s = text_get_text(win);
    if (!s) return 0;
    int64_t v;
    switch (t->kind) {
        case 2:
            v = sstr_hex_to_int(s);
            break;
        case 3:
            v = trunc_int(strtod(s, nullptr));
            break;
        case 4: {
            uint64_t u = stime_from_string(s, 1);
            // Capped while still unsigned, since a huge value could turn negative in the signed
            // type.
            v = u > (uint64_t)INT_MAX ? INT_MAX : (int64_t)u;
            break;
        }
        default:
            v = sstr_str_to_int(s);
            break;
    }
    return clamp_int(t, v);
}

// The kind's text of an integer value; zero as empty with state bit 0.
static void int_text(const text_data* t, int v, char* buf, size_t size) {
    if (v == 0 && (t->state & 1)) {
        buf[0] = 0;
        return;
    }
    if (t->kind == 2)
        sstr_int_to_hex((uint32_t)v, buf);
    else if (t->kind == 4)
        stime_to_string(buf, size, v < 0 ? 0 : (uint64_t)v, 1, 0);
    else
        sstr_int_to_str(v, buf);
}

// Clamps first, so the text shown is always within the limits. The action handler is not called.
void text_set_int(wm_window* win, int value) {
    text_data* t = txt_of(win);
    if (!t) return;
    char buf[64];
    int_text(t, clamp_int(t, value), buf, sizeof(buf));
    text_set_text(win, buf);
}

// Kind 4 is parsed in thousandths and divided back, so 1500 becomes 1.5. Kinds without fractions
// go through text_get_int and arrive already clamped.
double text_get_float(wm_window* win) {
    text_data* t = txt_of(win);
    if (!t) return 0;
    const char* s = text_get_text(win);
    if (!s) return 0;
    double v;
    if (t->kind == 3)
        v = strtod(s, nullptr);
    else if (t->kind == 4)
        v = (double)stime_from_string(s, 1000) / 1000.0;
    else
        return (double)text_get_int(win);
    return clamp_double(t, v);
}

void text_set_float(wm_window* win, double value) {
    text_data* t = txt_of(win);
    if (!t) return;
    double v = clamp_double(t, value);
    char buf[512];
    if (v == 0 && (t->state & 1))
        buf[0] = 0;
    else if (t->kind == 2)
        sstr_int_to_hex((uint32_t)trunc_int(v), buf);
    else if (t->kind == 3) {
        // "%f" writes six decimals, so 0.5 comes out as "0.500000" before trimming, and digits
        // beyond the sixth are lost.
        snprintf(buf, sizeof(buf), "%f", v);
        sstr_trim_zeros(buf);
    } else if (t->kind == 4)
        stime_to_string(buf, sizeof(buf), v <= 0 ? 0 : (uint64_t)(v * 1000.0), 1000, 0);
    else
        sstr_int_to_str((int32_t)trunc_int(v), buf);
    text_set_text(win, buf);
}

// Clipboard.

static const char* CLIP_FILE = "3:/text_clipboard";

// Writes the text as UTF-8 without a terminator. The file must be closed before the clipboard call
// so that its content is complete by then.
void text_clipboard_copy(wm_window* win) {
    text_data* t = txt_of(win);
    if (!t) return;
    const char* s = text_get_text(win);
    if (!s) return;
    sfs_handle f = sfs_open(nullptr, CLIP_FILE, "wb");
    if (!f) return;
    sfs_write(s, 1, strlen(s), f);
    sfs_close(f);
    kestrel_clipboard_copy_file(nullptr, CLIP_FILE, 0);
}

void text_clipboard_paste(wm_window* win) {
    text_data* t = txt_of(win);
    if (!t) return;
    // The path is owned here and freed at the end, whether or not the file could be read.
    char* path = kestrel_clipboard_paste(nullptr, 0);
    if (!path) return;
    int err = 0;
    uint64_t size = sfs_get_file_size(path, &err);
    if (!err && size > 0 && size < (uint64_t)INT_MAX) {
        char* buf = (char*)smem_alloc((size_t)size + 1);
        sfs_handle f = buf ? sfs_open(nullptr, path, "rb") : 0;
        if (f) {
            size_t got = sfs_read(buf, 1, (size_t)size, f);
            sfs_close(f);
            // The terminator goes after the bytes really read, which may be fewer than the file
            // size; the extra byte in the allocation is for it.
            buf[got] = 0;
            if (got) text_insert(win, buf, t->cursor);
        }
        smem_free(buf);
    }
    smem_free(path);
}

// There is no selection, so cutting takes the whole text.
void text_clipboard_cut(wm_window* win) {
    if (!txt_of(win)) return;
    text_clipboard_copy(win);
    text_set_text(win, "");
}

// Side buttons.

static void step(text_data* t, int dir, window_manager* wm) {
    // Kinds 3 and 4 step in doubles to keep fractions. The others add in 64 bits and clamp: 9 with
    // step 5 and maximum 10 gives 10. The handler is called in each case, without
    // TEXT_FLAG_CALL_ON_CHANGE and even if a limit kept the value unchanged.
    wm_window* win = t->win;
    if (t->kind == 3 || t->kind == 4) {
        double v = text_get_float(win);
        text_set_float(win, v + dir * (double)t->step);
    } else {
        char buf[64];
        int v = clamp_int(t, (int64_t)text_get_int(win) + (int64_t)dir * t->step);
        int_text(t, v, buf, sizeof(buf));
        text_set_text(win, buf);
    }
    redraw(win);
    call_action(win, t, 0, wm);
}

// Side buttons carry the field's text_data as user data. It is accepted only while the field's
// window still points back to the same block.
static text_data* owner_of(void* user_data) {
    text_data* t = (text_data*)user_data;
    if (!t || !t->win || t->win->data != t) return nullptr;
    return txt_of(t->win);
}

int text_step_down(void* user_data, wm_window*, window_manager* wm) {
    text_data* t = owner_of(user_data);
    if (t) step(t, -1, wm);
    return 1;
}

int text_step_up(void* user_data, wm_window*, window_manager* wm) {
    text_data* t = owner_of(user_data);
    if (t) step(t, 1, wm);
    return 1;
}

int text_clear_button(void* user_data, wm_window*, window_manager* wm) {
    text_data* t = owner_of(user_data);
    if (!t) return 1;
    text_set_text(t->win, "");
    redraw(t->win);
    if (t->flags & TEXT_FLAG_CALL_ON_CHANGE) call_action(t->win, t, 0, wm);
    return 1;
}

static wm_window* side_button(wm_window* win, text_data* t, const char* name, uint16_t options,
                              wm_action_handler h, window_manager* wm) {
    // Must be set before wm_window_new, as the options travel to the new button through wm->args.
    wm->args.next_button_options = options;
    wm_window* b = wm_window_new(name, 0, 0, 1, 1, win->color, win, button_handler, wm);
    if (!b) return nullptr;
    // Only controllers 1 and 3 are set; x and xsize are written by after_layout.
    wm_window_set_controllers(b, 1, 0);
    wm_window_set_controllers(b, 3, WCTL_PERCENT, 100);
    wm_window_set_action(b, h, t, wm);
    button_data* bd = (button_data*)b->data;
    // The block's size is compared before writing, so the colours go only into data laid out as
    // button_data.
    if (bd && smem_get_size(bd) == sizeof(button_data)) {
        bd->text_color = wm->theme.color2;
        bd->text_opacity = 150;
    }
    return b;
}

// The clear button shows after a focus while there is text and it may edit.
static bool clear_wanted(text_data* t) {
    return (t->state & 0x40) && !(t->state & 0x02) && t->text && t->text[0];
}

// Returns true when the clear button's visibility changed.
static bool place_clear(text_data* t) {
    // Changes the window only when its visibility differs from what is wanted, so it can run on
    // each draw; the result tells draw whether regions need recalculating. Number kinds have no
    // clear button and get false.
    if (!t->clear_button) return false;
    bool hidden = t->clear_button->flags & WIN_FLAG_HIDDEN;
    if (clear_wanted(t)) {
        if (!hidden) return false;
        wm_window_unhide(t->clear_button);
    } else {
        if (hidden) return false;
        wm_window_set_hidden(t->clear_button);
    }
    return true;
}

static void after_layout(wm_window* win, text_data* t, window_manager* wm) {
    int s = wm->metrics.control_size;
    // Buttons are a little narrower than the field is high, up to control_size. Height 40 gives 40
    // * 235 / 256 = 36; in a field 200 wide, plus sits at 164 and minus at 128, and side_xsize is
    // 72.
    int b = win->ysize * 235 / 256;
    if (b > s) b = s;
    int nsteps = (t->plus_button ? 1 : 0) + (t->minus_button ? 1 : 0);
    int nside = nsteps + (t->clear_button ? 1 : 0);
    if (t->plus_button) {
        t->plus_button->x = (int16_t)(win->xsize - b);
        t->plus_button->xsize = (int16_t)b;
    }
    if (t->minus_button) {
        t->minus_button->x = (int16_t)(win->xsize - (t->plus_button ? 2 * b : b));
        t->minus_button->xsize = (int16_t)b;
    }
    if (t->clear_button) {
        t->clear_button->x = (int16_t)(win->xsize - (nsteps + 1) * b);
        t->clear_button->xsize = (int16_t)b;
    }
    t->side_xsize = b * nside;
    // At least control_size must remain for the text, otherwise the side buttons are hidden.
    // Clearing 0x40 does that for the clear button through place_clear.
    bool fit = t->side_xsize < win->xsize - s;
    wm_window* steps[2] = {t->minus_button, t->plus_button};
    for (wm_window* sb : steps) {
        if (!sb) continue;
        if (fit)
            wm_window_unhide(sb);
        else
            wm_window_set_hidden(sb);
    }
    if (!fit) t->state &= ~0x40;
    place_clear(t);
}

// One pass of the text line; returns the cursor block's x and width.
static void draw_pass(wm_window* win, text_data* t, int vis, int* cur_x, int* cur_w, window_manager* wm) {
    // Paints the full background first, so draw can run a second pass over the first one after
    // scrolling.
    wm_draw_frect(0, 0, win->xsize, win->ysize, win->color, wm);
    int lh = wm_font_char_ysize(wm);
    int y;
    wm_color tc;
    if (t->caption) {
        y = win->ysize / 2;
        tc = wm->theme.color2;
    } else {
        y = (win->ysize - lh) / 2;
        tc = t->text_color;
    }
    int x = t->scroll;
    if (t->state & 0x02) {
        // A read-only field shows the end of a text that is too long: width 100 and text 130 give
        // d = -31.
        int d = win->xsize - 1 - t->text_xsize;
        if (d < 0) x += d;
    }
    bool editing = t->state & 0x20;
    wm_color half = wm_color_average(win->color, tc);
    wm->draw.cur_font_color = tc;
    int len = text_len(t);
    // Runs one step past the text and draws a space there, which gives the cursor a block to stand
    // on at the end.
    for (int i = 0; i <= len; i++) {
        int32_t c = i < len ? t->text[i] : ' ';
        int w = wm_font_char_xsize(c, wm);
        if (editing && i == t->cursor) {
            wm_draw_frect(x, 0, w, win->ysize, half, wm);
            *cur_x = x;
            *cur_w = w;
        }
        wm_draw_char(c, x, y, wm);
        x += w;
    }
    (void)vis;
    if (len == 0 && !editing) wm_draw_string("...", 0, y, wm);
    if (t->caption) {
        wm->draw.cur_font_color = t->text_color;
        wm_draw_string(t->caption, 0, win->ysize / 2 - lh, wm);
    }
}

static void draw(wm_window* win, text_data* t, window_manager* wm) {
    // Done before the window is locked for drawing, since showing or hiding the button changes the
    // regions.
    if (place_clear(t)) wm_regions_recalc(wm);
    wm_draw_lock(win);
    wm->draw.cur_font_scale = (int32_t)t->zoom;
    // Must come before vis is computed, because measure sets edge_xsize.
    if (t->state & 0x08) {
        t->state &= ~0x08;
        measure(win, t, wm);
    }
    int vis = win->xsize - t->edge_xsize - t->side_xsize;
    if (t->text_xsize < vis) t->scroll = 0;
    int cx = 0, cw = -1;
    draw_pass(win, t, vis, &cx, &cw, wm);
    if (t->state & 0x10) {
        t->state &= ~0x10;
        // The cursor's place is known only after a pass; a width of -1 means none was drawn. With
        // vis 100, cx 110 and cw 10, scroll drops by 20 and a second pass puts the cursor at 90 to
        // 100.
        if (cw >= 0) {
            int old = t->scroll;
            if (cx < 0) t->scroll += -cx;
            if (cx + cw > vis) t->scroll -= cx + cw - vis;
            if (t->scroll != old) draw_pass(win, t, vis, &cx, &cw, wm);
        }
    }
    // Covers the field with a translucent block and shows one character in the centre. Zero means
    // no preview.
    if (t->preview_char) {
        wm->draw.cur_opacity = 160;
        wm_draw_frect(0, 0, win->xsize, win->ysize, wm->theme.color0, wm);
        wm->draw.cur_opacity = 255;
        int w = wm_font_char_xsize((int32_t)t->preview_char, wm);
        wm->draw.cur_font_color = wm->theme.color3;
        wm_draw_char((int32_t)t->preview_char, (win->xsize - w) / 2,
                     (win->ysize - wm_font_char_ysize(wm)) / 2, wm);
    }
    // The scale belongs to the shared drawing state, so it is put back to 256 for whatever is
    // drawn next.
    wm->draw.cur_font_scale = 256;
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

static void pointer(wm_event* evt, wm_window* win, text_data* t, window_manager* wm) {
    // On number kinds the wheel steps the value without starting an edit; on plain text it does
    // nothing.
    if (t->kind) {
        if (evt->key == KEY_MOUSE_SCROLLUP) {
            step(t, 1, wm);
            return;
        }
        if (evt->key == KEY_MOUSE_SCROLLDOWN) {
            step(t, -1, wm);
            return;
        }
    }
    if (evt->key != KEY_MOUSE_LEFT) return;
    t->focus_to_return = wm->windows.prev_focus_win;
    t->state |= 0x60;
    // The edge margins and scroll limits below use the measured widths, which an edit since the
    // last draw may have made stale.
    if (t->state & 0x08) {
        t->state &= ~0x08;
        measure(win, t, wm);
    }
    int px = evt->x - win->screen_x;
    int x = t->scroll;
    int len = text_len(t);
    // A press that hits no character puts the cursor at the end.
    int pos = len;
    for (int i = 0; i < len; i++) {
        int w = char_w(win, t, t->text[i], wm);
        if (px >= x && px < x + w) {
            pos = i;
            break;
        }
        x += w;
    }
    t->cursor = pos;
    int m = t->edge_xsize;
    int r = win->xsize - m - t->side_xsize;
    int delta = px < m ? m : px > r ? -m : 0;
    uint32_t now = stime_ticks();
    // Holding or dragging at an edge scrolls by one margin, then waits at least 2501 ticks. The
    // unsigned difference stays right when the counter wraps, and 0 means no scroll yet, which is
    // why a current time of 0 is stored as 1.
    if (delta && (t->edge_scroll_time == 0 || now - t->edge_scroll_time >= 2501)) {
        t->scroll += delta;
        t->edge_scroll_time = now ? now : 1;
        // Keeps scroll at or below 0 and the text's end at the right edge: text 300 with r 180
        // allows no less than -120.
        if (t->text_xsize + t->scroll < r)
            t->scroll = r - t->text_xsize < 0 ? r - t->text_xsize : 0;
        else if (t->scroll > 0)
            t->scroll = 0;
    }
    redraw(win);
}

// The two strings pair up by position and must stay equally long: '1' and '!' are both at index 6.
static const char SHIFT_KEYS[] = "',-./0123456789;=[\\]`";
static const char SHIFT_CHARS[] = "\"<_>?)!@#$%^&*(:+{|}~";

static int shifted(int c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    const char* p = strchr(SHIFT_KEYS, c);
    // strchr also finds the terminator, so a zero code is excluded by the check on c.
    return p && c ? SHIFT_CHARS[p - SHIFT_KEYS] : c;
}

// The nearest field after (or before) this one among the siblings, by (y, x).
static wm_window* tab_target(wm_window* win, bool back) {
    wm_window* parent = win->parent;
    if (!parent) return nullptr;
    wm_window* best = nullptr;
    // Orders by row, then by column within the row: y 10, x 5 gives 655365, before y 11, x 0 with
    // 720896. Fields at the same position as this one are never chosen.
    auto key = [](wm_window* w) { return (int64_t)w->y * 65536 + w->x; };
    int64_t me = key(win);
    for (int i = 0; i < parent->children_count; i++) {
        wm_window* c = parent->children[i];
        if (!c || c == win) continue;
        text_data* ct = txt_of(c);
        if (!ct || (ct->state & 0x02)) continue;
        int64_t k = key(c);
        if (!back && k > me && (!best || k < key(best))) best = c;
        if (back && k < me && (!best || k > key(best))) best = c;
    }
    return best;
}

static void remove_at(text_data* t, int pos) {
    int len = text_len(t);
    if (pos < 0 || pos >= len) return;
    // Moves the terminator along: removing index 1 of "abc" moves two elements, 'c' and the zero.
    memmove(t->text + pos, t->text + pos + 1, (size_t)(len - pos) * sizeof(int32_t));
}

static void type_char(text_data* t, int32_t c) {
    int len = text_len(t);
    // Grows by 16 places once fewer than 16 are free; 32 places grow to 48 when 16 characters are
    // in use. If that fails, typing goes on while the old buffer has room.
    if (text_capacity(t) - 1 - len < 16) {
        int32_t* n = (int32_t*)smem_resize_zero(t->text, (size_t)(text_capacity(t) + 16) * sizeof(int32_t));
        if (n) t->text = n;
    }
    // Room is needed for the new character and the terminator; with none left the character is
    // dropped.
    if (len + 1 < text_capacity(t)) {
        int pos = t->cursor < 0 ? 0 : t->cursor > len ? len : t->cursor;
        memmove(t->text + pos + 1, t->text + pos, (size_t)(len - pos + 1) * sizeof(int32_t));
        t->text[pos] = c;
        t->cursor = pos + 1;
    }
    t->state |= 0x18;
}

// A typed character of any script (WM_EVT_TEXT).
static int typed_text(wm_event* evt, wm_window* win, text_data* t, window_manager* wm) {
    // Returning 0 leaves the event unhandled when the field is not being edited. Control codes, by
    // contrast, are swallowed below without changing the text.
    if (!(t->state & 0x20) || (t->state & 0x02)) return 0;
    int32_t c = (int32_t)evt->key;
    if (c < 32 || c == 127 || c > 0x10FFFF) return 1;
    type_char(t, c);
    redraw(win);
    if (t->flags & TEXT_FLAG_CALL_ON_CHANGE) call_action(win, t, 0, wm);
    return 1;
}

static int key_down(wm_event* evt, wm_window* win, text_data* t, window_manager* wm) {
    if (!(t->state & 0x20) || (t->state & 0x02) || evt->key >= KEY_UNKNOWN) return 0;
    int key = (int)evt->key;
    bool ctrl = evt->flags & EVT_FLAG_CTRL, shift = evt->flags & EVT_FLAG_SHIFT;
    // The key's character comes as typed text (AltGr too, also when sent as
    // Ctrl+Alt): the key typing it as well, or acting as a shortcut, would
    // act twice.
    if (key >= 32 && key <= 126 && (evt->flags & EVT_FLAG_TEXT_FOLLOWS)) return 1;
    if (ctrl && key == 'c') {
        text_clipboard_copy(win);
        return 1;
    }
    // Tested before the plain editing keys, or Shift+Delete would remove a single character
    // instead of cutting.
    if ((ctrl && key == 'v') || (shift && key == KEY_INSERT) || (shift && key == KEY_DELETE)) {
        if (key == KEY_DELETE)
            text_clipboard_cut(win);
        else
            text_clipboard_paste(win);
        if (t->flags & TEXT_FLAG_CALL_ON_CHANGE) call_action(win, t, 0, wm);
        return 1;
    }
    wm_window* target = nullptr;
    if (key == KEY_TAB) {
        // Looked up before editing ends, so that Tab in the last field, or Shift+Tab in the first,
        // leaves everything as it is.
        target = tab_target(win, shift);
        if (!target) return 1;
    }
    if (key == KEY_ENTER || key == KEY_ESCAPE || key == KEY_TAB) {
        // Ends editing and hides the clear button; the text is kept, after Escape too.
        t->state &= ~0x66;
        wm_window* ret = t->focus_to_return;
        t->focus_to_return = nullptr;
        wm_set_focus(ret, wm);
        redraw(win);
        if (key == KEY_ENTER)
            call_action(win, t, 1, wm);
        else if (key == KEY_ESCAPE) {
            if (t->flags & TEXT_FLAG_CALL_ON_ESCAPE)
                call_action(win, t, 2, wm);
            else
                t->action_reason = 0;
        } else {
            call_action(win, t, 3, wm);
            // The target is looked up again because the action handler has just run. It inherits
            // the window to return to, so Enter at the end of a chain of Tabs gives focus back to
            // where it was before the first field.
            text_data* tt = txt_of(target);
            if (tt) {
                tt->focus_to_return = ret;
                wm_set_focus(target, wm);
                redraw(target);
            }
        }
        return 1;
    }
    bool changed = false;
    if (key >= 32 && key <= 126) {
        type_char(t, shift ? shifted(key) : key);
        changed = true;
    } else if (key == KEY_BACKSPACE) {
        // At the start of the text nothing is removed, yet the key still counts as a change for
        // the action handler.
        if (t->cursor > 0 && t->cursor <= text_len(t)) {
            remove_at(t, t->cursor - 1);
            t->cursor--;
        }
        t->state |= 0x18;
        changed = true;
    } else if (key == KEY_DELETE) {
        remove_at(t, t->cursor);
        t->state |= 0x18;
        changed = true;
    } else if (key == KEY_LEFT || key == KEY_RIGHT || key == KEY_HOME || key == KEY_END) {
        int len = text_len(t);
        if (key == KEY_LEFT && t->cursor > 0) t->cursor--;
        if (key == KEY_RIGHT && t->cursor < len) t->cursor++;
        if (key == KEY_HOME) t->cursor = 0;
        if (key == KEY_END) t->cursor = len;
        t->state |= 0x10;
    } else {
        return 0;
    }
    redraw(win);
    if (changed && (t->flags & TEXT_FLAG_CALL_ON_CHANGE)) call_action(win, t, 0, wm);
    return 1;
}

int text_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    // Answered before win->data is read, as the size is needed to create that data.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(text_data);
    text_data* t = (text_data*)win->data;
    if (!t) return wm_widget_no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            t->win = win;
            t->text = (int32_t*)smem_alloc(128);
            if (t->text) memset(t->text, 0, 128);
            t->zoom = 256;
            t->kind = (uint32_t)wm->args.next_text_kind;
            t->min = wm->args.next_text_min;
            t->max = wm->args.next_text_max;
            // Bit 0 (show zero as empty) and bit 1 (read-only) come from the creation arguments;
            // 0x08 makes the first draw measure.
            t->state = (uint8_t)((wm->args.next_text_flags & 1) | (wm->args.widget_flags & 2) | 0x08);
            t->step = 1;
            t->text_color = wm->theme.color3;
            t->focus_to_return = nullptr;
            // The arguments serve one field only. They are cleared here so that the next one
            // created starts from the defaults, and only bit 1 of widget_flags is touched.
            wm->args.next_text_kind = 0;
            wm->args.next_text_min = 0;
            wm->args.next_text_max = 0;
            wm->args.next_text_flags = 0;
            wm->args.widget_flags &= ~2;
            if (t->kind) {
                t->minus_button = side_button(win, t, "-", BUTTON_FLAG_AUTOREPEAT | BUTTON_FLAG_NO_FRAME,
                                              text_step_down, wm);
                t->plus_button =
                    side_button(win, t, "+", BUTTON_FLAG_AUTOREPEAT | BUTTON_FLAG_NO_FRAME, text_step_up, wm);
            } else {
                t->clear_button = side_button(win, t, "x", BUTTON_FLAG_NO_FRAME, text_clear_button, wm);
                if (t->clear_button) wm_window_set_hidden(t->clear_button);
            }
            win->flags |= WIN_FLAG_AFTERLAYOUT_EVT;
            if (!win->has_controllers) {
                // An empty list, so that every recalculation lays the field
                // out (and places its side buttons) before its children.
                const wm_ctl_item none[] = {WCTL_END};
                wm_window_set_controllers_list(win, 0, none, 1);
            }
            return 1;
        case WM_EVT_AFTERLAYOUT:
            after_layout(win, t, wm);
            return 1;
        case WM_EVT_BEFORECLOSE:
            kbd_hide(wm);
            t->text_utf8 = (char*)smem_free(t->text_utf8);
            t->text = (int32_t*)smem_free(t->text);
            t->caption = (char*)smem_free(t->caption);
            return 1;
        case WM_EVT_DRAW:
            draw(win, t, wm);
            return 1;
        case WM_EVT_FOCUS:
            if (!(t->state & 0x02)) t->state |= 0x60;
            return 1;
        case WM_EVT_UNFOCUS:
            if (t->state & 0x02) return 1;
            // Not editing means nothing to end, so the event is reported as unhandled; key_down
            // clears the bit before it moves the focus.
            if (!(t->state & 0x20)) return 0;
            t->state &= ~0x20;
            redraw(win);
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEMOVE:
            // Moves are treated like presses, so dragging with the left button carries the cursor
            // along.
            if (!(t->state & 0x02)) pointer(evt, win, t, wm);
            return 1;
        case WM_EVT_MOUSEBUTTONUP:
            // The on-screen keyboard opens on release, and only if the press started an edit and
            // neither the field's flag nor the settings forbid it.
            if (evt->key == KEY_MOUSE_LEFT && (t->state & 0x20) && !(t->state & 0x02) &&
                !(t->flags & TEXT_FLAG_NO_VIRT_KBD) && wm->settings.show_virt_kbd)
                kbd_open(win, nullptr, wm);
            return 1;
        case WM_EVT_BUTTONDOWN:
            return key_down(evt, win, t, wm);
        case WM_EVT_TEXT:
            return typed_text(evt, win, t, wm);
        case WM_EVT_KEYPREVIEW:
            t->preview_char = evt->key;
            redraw(win);
            return 1;
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}
