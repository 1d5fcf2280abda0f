// The scrollbar: an integer value 0 .. maximum, as a classic bar with a
// proportional thumb and two arrow buttons, or as a slider with a name and
// the value as text. Every user change runs the window's action handler,
// framed by the begin and end notifications of one change.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sstr.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Window events come in through scrollbar_handler, change one value in the record attached to the
// window, redraw the bar and then run the action. Drawing also works out the bar length, thumb
// place and drag scale, and the pointer code reads these back, so a drag depends on the last draw.
// A change stays open from a press, or a button's first step, until the release, while a wheel
// step or an edit in the dialog opens and closes its own. The value dialog and the enlarged
// controller are separate windows that find the record again through the scrollbar's window each
// time they need it.
typedef int (*sb_notify)(void* user_data, wm_window* win, int value);

// One record per scrollbar window. The set-up flags are written at creation, the geometry fields
// by each draw, and the press fields by the pointer code.
struct scrollbar_data {
    wm_window* win;
    wm_window* but1;
    wm_window* but2;
    // Set when but1 raises the value; but2 then lowers it.
    uint8_t but1_inc;
    uint8_t vert;
    uint8_t rev;
    uint8_t slider;
    uint8_t fit_text;  // a slider's name wider than its bar is drawn smaller
    char* name;
    char* value_names;
    char separator;
    int32_t max;
    int32_t normal_value;
    int32_t page;
    int32_t step;
    int32_t val;
    uint8_t drag;
    int32_t press_x, press_y;
    int32_t press_val;
    uint8_t press_track;  // the press was before (1) or after (2) the thumb
    // Added to val for display and in the editor only; val itself stays in 0 .. max.
    int32_t offset;
    uint32_t opt;
    // Length along the axis left after both buttons; the bar starts at 0 and the buttons sit at
    // its far end.
    int32_t bar_len;
    // Below this length a slider hides its buttons and shortens its name. Zero is replaced by
    // twice the control size at the first draw.
    int32_t short_len;
    int32_t but_size;
    wm_window* expanded;
    wm_window* editor;
    // Not owned: points at name or at a later character inside it, so it must be set again
    // whenever name is replaced.
    const char* shown_name;
    char* value_text;  // 320 bytes
    int32_t marker_x, marker_y;
    int32_t thumb_pos, thumb_len;
    // Written by draw_classic and multiplied by the pointer's movement in a drag.
    float values_per_pixel;
    int32_t thumb_travel;
    int32_t value_text_kind;
    uint32_t press_mods;
    // Set while a change is open, so that the begin handler runs once however many steps follow.
    uint8_t changing;
    sb_notify begin, end, edit;
    void* begin_data;
    void* end_data;
    void* edit_data;
    wm_window* prev_focus;
};

// Holds the scrollbar's window rather than its record, so each draw looks the record up afresh and
// copes with getting none.
struct sb_indicator_data {
    wm_window* win;
    wm_window* sb;
};

static const int VALUE_TEXT_SIZE = 320;

// The callers treat null as "not a scrollbar": setters then do nothing and scrollbar_get_value
// gives 0.
static scrollbar_data* sb_of(wm_window* win) {
    return (scrollbar_data*)wm_widget_data(win, scrollbar_handler, sizeof(scrollbar_data));
}

static int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

int scrollbar_get_value(wm_window* win) {
    scrollbar_data* d = sb_of(win);
    return d ? d->val : 0;
}

void scrollbar_set_options(wm_window* win, uint32_t options) {
    scrollbar_data* d = sb_of(win);
    if (d) d->opt = options;
}

// Clamps against the current maximum, so the maximum has to be set first: with max 0 every value
// becomes 0. Neither a redraw nor the action follows.
void scrollbar_set_value(wm_window* win, int value) {
    scrollbar_data* d = sb_of(win);
    if (d) d->val = clampi(value, 0, d->max);
}

// Sets several numbers at once and lets the caller leave some alone: a negative maximum, page or
// step keeps the old one, and the value 0xFFF00000 keeps val. The value is stored as given,
// without a clamp; the next pointer event brings it into range.
void scrollbar_set_params(wm_window* win, int value, int maximum, int page, int step) {
    scrollbar_data* d = sb_of(win);
    if (!d) return;
    if ((uint32_t)value != 0xFFF00000u) d->val = value;
    if (maximum >= 0) d->max = maximum;
    if (page >= 0) d->page = page;
    if (step >= 0) d->step = step;
}

void scrollbar_set_text(wm_window* win, const char* text) {
    scrollbar_data* d = sb_of(win);
    if (!d) return;
    smem_free(d->name);
    d->name = text ? smem_strdup(text) : nullptr;
    // The old text is gone and shown_name may have pointed into it, so it moves to the new copy at
    // once.
    d->shown_name = d->name;
}

void scrollbar_set_offset(wm_window* win, int offset) {
    scrollbar_data* d = sb_of(win);
    if (d) d->offset = offset;
}

// Marks a place on the bar, and is drawn only when it lies strictly between 0 and max.
void scrollbar_set_normal_value(wm_window* win, int value) {
    scrollbar_data* d = sb_of(win);
    if (d) d->normal_value = value;
}

// The slider's curve and its inverse (options bit 2 quadratic, bit 3 cubic).
static float curve(scrollbar_data* d, float x) {
    // Both curves keep 0 and 1 fixed and rise fastest at the start: x = 0.5 gives 0.75 here and
    // 0.875 with the cubic. With both bits set the quadratic wins.
    if (d->opt & 4) return 1.0f - (1.0f - x) * (1.0f - x);
    if (d->opt & 8) return 1.0f - (1.0f - x) * (1.0f - x) * (1.0f - x);
    return x;
}

// Takes a place on the bar back to a share of the maximum: with the quadratic, 0.75 gives 1 -
// sqrt(0.25) = 0.5. A place before the start gives a negative share, which the caller clamps.
static float curve_inverse(scrollbar_data* d, float y) {
    if (!(d->opt & (4 | 8))) return y;
    // A drag can go past the end of the bar; stopping here keeps negative numbers out of the
    // roots, which would give NaN.
    if (!(1.0f - y > 0.0f)) return 1.0f;
    if (d->opt & 4) return 1.0f - sqrtf(1.0f - y);
    return 1.0f - powf(1.0f - y, 0.33333334f);
}

// A maximum of 0 counts as the start of the bar instead of a division by zero.
static float fraction(scrollbar_data* d, int v) {
    return d->max ? (float)v / (float)d->max : 0.0f;
}

// Must be called before val is altered, since the begin handler is given the value as it was.
// Further calls within an open change do nothing, which lets a repeating button call it at each
// step.
static void change_begin(scrollbar_data* d) {
    if (d->changing) return;
    d->changing = 1;
    if (d->begin) d->begin(d->begin_data, d->win, d->val);
}

static void change_end(scrollbar_data* d) {
    if (!d->changing) return;
    if (d->end) d->end(d->end_data, d->win, d->val);
    // Cleared after the handler, so a change_begin made from inside the end handler does not open
    // a second change.
    d->changing = 0;
}

static void call_action(scrollbar_data* d, window_manager* wm) {
    wm_window* w = d->win;
    if (w->action_handler) w->action_handler(w->action_user_data, w, wm);
}

static int axis_len(wm_window* w, scrollbar_data* d) {
    return d->vert ? w->ysize : w->xsize;
}

// Rebuilds the value text from val and puts shown_name back to the full name. A caller that wants
// the short name has to set it after this call. A classic bar gets an empty text.
static void scrollbar_value_text(scrollbar_data* d) {
    d->shown_name = d->name;
    if (!d->value_text) {
        d->value_text = (char*)smem_alloc(VALUE_TEXT_SIZE);
        // The drawing code tests value_text for null, so a failed allocation only leaves the text
        // out and is tried again at the next call.
        if (!d->value_text) return;
    }
    d->value_text[0] = 0;
    if (!d->slider) return;
    char vname[256];
    vname[0] = 0;
    if (d->value_names) sstr_get_field(vname, sizeof(vname), d->value_names, d->separator, d->val);
    bool has_name = d->value_names && vname[0];
    int dv = d->val + d->offset;
    // The kind picks the number shown in hexadecimal in brackets: 3 the displayed value, 2 the raw
    // value, 1 the share of the maximum on a scale of 32768.
    if (d->value_text_kind && d->max) {
        int n = 0;
        switch (d->value_text_kind) {
            case 3:
                n = dv;
                break;
            case 2:
                n = d->val;
                break;
            case 1: {
                // 64 bits, because val * 32768 no longer fits 32 bits from val = 65536 on.
                int64_t q = (int64_t)d->val * 32768;
                n = (int)(q / d->max);
                // Rounds up: val 1 of max 3 gives 32768 / 3 = 10922 with a remainder, so 10923,
                // shown as 2aab.
                if (q % d->max) n++;
                if (n > 32768) n = 32768;
                break;
            }
        }
        // Up to 9 the decimal and hexadecimal digits are the same, so the brackets would only
        // repeat the number. With kind 3, 9 shows as "9" and 10 as "10 (a)". A value name takes
        // the place of the decimal number and keeps the brackets.
        if (n <= 9 && n == dv && !has_name)
            snprintf(d->value_text, VALUE_TEXT_SIZE, "%d", dv);
        else if (has_name)
            snprintf(d->value_text, VALUE_TEXT_SIZE, "%s (%x)", vname, n);
        else
            snprintf(d->value_text, VALUE_TEXT_SIZE, "%d (%x)", dv, n);
    } else if (has_name) {
        snprintf(d->value_text, VALUE_TEXT_SIZE, "%s", vname);
    } else {
        snprintf(d->value_text, VALUE_TEXT_SIZE, "%d", dv);
    }
}

static void button_step_common(scrollbar_data* d, wm_window* button, window_manager* wm);

static int scrollbar_button_step(void* user_data, wm_window* button, window_manager* wm) {
    // The user data arrives untyped; its allocation size is checked against the record's before it
    // is used as one.
    if (!user_data || smem_get_size(user_data) != sizeof(scrollbar_data)) return 0;
    button_step_common((scrollbar_data*)user_data, button, wm);
    return 0;
}

// Opens a change but does not close it: the button repeats while held, and
// scrollbar_button_release ends the whole run as one change.
static void button_step_common(scrollbar_data* d, wm_window* button, window_manager* wm) {
    button_data* b = (button_data*)button->data;
    if (b && smem_get_size(b) == sizeof(button_data)) d->press_mods = b->press_mods;
    change_begin(d);
    // Two conditions in one: with but1_inc set, but1 raises and but2 lowers; with it clear, the
    // other way round.
    bool raise = (button == d->but1) == (d->but1_inc != 0);
    d->val = clampi(raise ? d->val + d->step : d->val - d->step, 0, d->max);
    wm_window_draw(d->win, wm);
    call_action(d, wm);
}

static void scrollbar_button_release(void* user_data, wm_window* button) {
    if (!user_data || smem_get_size(user_data) != sizeof(scrollbar_data)) return;
    scrollbar_data* d = (scrollbar_data*)user_data;
    // A release with no step before it has no open change to end.
    if (!d->changing) return;
    button_data* b = (button_data*)button->data;
    if (b && smem_get_size(b) == sizeof(button_data)) d->press_mods = b->press_mods;
    change_end(d);
}

static void set_button_color(scrollbar_data* d, wm_color c) {
    if (d->but1) d->but1->color = c;
    if (d->but2) d->but2->color = c;
}

// Dims or brightens both arrows: draw_classic passes 150 when there is a thumb and 64 when there
// is nothing to scroll.
static void set_button_opacity(scrollbar_data* d, uint8_t op) {
    wm_window* bs[2] = {d->but1, d->but2};
    for (wm_window* b : bs) {
        button_data* bd = b ? (button_data*)b->data : nullptr;
        if (bd && smem_get_size(bd) == sizeof(button_data)) bd->text_opacity = op;
    }
}

// Fills a stretch [a, a + len) along the bar's axis.
static void fill_axis(wm_window* w, scrollbar_data* d, int a, int len, wm_color c, window_manager* wm) {
    // Empty stretches are normal here: with the thumb at 0 the part before it has length 0.
    if (len <= 0) return;
    if (d->vert)
        wm_draw_frect(0, a, w->xsize, len, c, wm);
    else
        wm_draw_frect(a, 0, len, w->ysize, c, wm);
}

// Two gradients that meet at the press point, each half a control size long, rising from 0 to 64
// and falling back to 0. The marker stays where the press began and does not follow the pointer.
static void press_marker(wm_window* w, scrollbar_data* d, window_manager* wm) {
    int h = wm->metrics.control_size / 2;
    int m = d->vert ? d->marker_y : d->marker_x;
    if (d->vert) {
        wm_draw_vgradient(0, m - h, w->xsize, h, wm->theme.color3, 0, 64, wm);
        wm_draw_vgradient(0, m, w->xsize, h, wm->theme.color3, 64, 0, wm);
    } else {
        wm_draw_hgradient(m - h, 0, h, w->ysize, wm->theme.color3, 0, 64, wm);
        wm_draw_hgradient(m, 0, h, w->ysize, wm->theme.color3, 64, 0, wm);
    }
}

// Works out the thumb before painting it, and stores place, length and scale for the pointer code.
// A maximum or page of 0 means no thumb.
static void draw_classic(wm_window* w, scrollbar_data* d, window_manager* wm) {
    wm_color e = w->parent ? w->parent->color : w->color;
    int bar = d->bar_len;
    bool thumb = false;
    if (d->max != 0 && d->page != 0) {
        // The thumb is to the free travel as the page is to the number of positions. With bar 200,
        // page 25 and max 99, p is 0.25 and travel 200 / 1.25 = 160, which leaves a thumb of 40. A
        // max of -1 would divide by zero, so p is fixed at 1.
        float p = d->max == -1 ? 1.0f : (float)d->page / (float)(d->max + 1);
        int travel = p == 0.0f ? bar / 2 : (int)((float)bar / (p + 1.0f));
        // A thumb a pointer can take: at least as long as the bar is thick
        // (a long list would otherwise leave it a pixel or two).
        int thick = d->vert ? w->xsize : w->ysize;
        // Limited to half the bar, so that a short, thick bar still has room to travel. With bar
        // 200 and thickness 16, a computed thumb of 1 grows to 16 and travel drops from 199 to
        // 184.
        int least = thick < bar / 2 ? thick : bar / 2;
        if (bar - travel < least) travel = bar - least;
        // travel is a divisor just below.
        if (travel < 1) travel = 1;
        d->thumb_travel = travel;
        // Uses max + 1 so that rounding down cannot keep a drag from the last value: 100 / 160 =
        // 0.625 per pixel, and the full 160 pixels give 100, which the clamp turns into 99.
        d->values_per_pixel = (float)(d->max + 1) / (float)travel;
        // Divides by max, not max + 1, so that the last value puts the thumb flush with the end:
        // 160 + 40 = 200.
        d->thumb_pos = (int)((float)d->val / (float)d->max * (float)travel);
        d->thumb_len = bar - travel;
        if (d->thumb_len < 2) d->thumb_len = 2;
        // Mirrored for a reversed bar: value 0 puts the thumb at the far end.
        if (d->rev) d->thumb_pos = bar - d->thumb_len - d->thumb_pos;
        if (d->thumb_pos + d->thumb_len > bar) d->thumb_len = bar - d->thumb_pos;
        thumb = d->thumb_len < bar;
    }
    if (thumb) {
        wm_color m = wm_color_mix(e, 220, wm->theme.color2, 36);
        wm_color avg = wm_color_average(e, m);
        int p = d->thumb_pos, l = d->thumb_len;
        fill_axis(w, d, 0, p, e, wm);
        fill_axis(w, d, p + l, bar - (p + l), e, wm);
        fill_axis(w, d, 0, 2, avg, wm);
        fill_axis(w, d, bar - 2, 2, avg, wm);
        fill_axis(w, d, p, l, m, wm);
        wm_color sm = wm_button_shade(m, wm);
        fill_axis(w, d, p - 1, 1, sm, wm);
        fill_axis(w, d, p + l, 1, sm, wm);
        set_button_opacity(d, 150);
        if (d->drag) {
            wm->draw.cur_opacity = (uint8_t)wm->theme.scroll_opacity;
            wm_draw_frect(0, 0, w->xsize, w->ysize, wm->theme.scroll_pressed_color, wm);
            // The opacity is shared drawing state, so it goes back to full before the next draw.
            wm->draw.cur_opacity = 255;
            press_marker(w, d, wm);
            // The overlay covers the bar only; the buttons are given the same blend as their own
            // colour so that they match it.
            e = wm_color_blend(e, wm->theme.scroll_pressed_color, wm->theme.scroll_opacity);
        }
        set_button_color(d, e);
    } else {
        // A thumb as long as the bar makes pointer_event record no track press, so a click does
        // not page.
        d->thumb_pos = 0;
        d->thumb_len = bar;
        set_button_opacity(d, 64);
        wm_draw_frect(0, 0, w->xsize, w->ysize, e, wm);
        set_button_color(d, e);
    }
}

// The corner symbol of option bit 0, over the start of both text lines: the
// full-cell triangles 30 and 31 in the base colour clear a wedge, the small
// triangles 14 and 15 mark it, and a wedge as tall as the bar fades out
// toward its tip in the middle of the height.
static void draw_corner_symbol(wm_window* w, wm_color base, window_manager* wm) {
    int lh = wm_font_char_ysize(wm);
    // The same two heights at which draw_slider puts the name and the value, so the symbols line
    // up with the text.
    int y1 = w->ysize / 2 - lh, y2 = w->ysize / 2 + 1;
    wm->draw.cur_font_color = base;
    wm->draw.cur_opacity = 200;
    wm_draw_char(30, 0, y1, wm);
    wm_draw_char(31, 0, y2, wm);
    wm->draw.cur_opacity = 255;
    wm->draw.cur_font_color = wm->theme.color3;
    wm_draw_char(14, 0, y1, wm);
    wm_draw_char(15, 0, y2, wm);
    int h = w->ysize;
    // A triangle on the left edge: for a height of 32 its tip is at (16, 16), where the opacity
    // reaches 0.
    wm_polygon_vertex v[3] = {
        {0, 0, wm->theme.color3, 100},
        {(int16_t)(h / 2), (int16_t)(h / 2), wm->theme.color3, 0},
        {0, (int16_t)h, wm->theme.color3, 100},
    };
    wm_polygon p = {3, v};
    wm->draw.cur_polygon_flags = WM_POLYGON_ONE_COLOR;
    wm_draw_polygon(&p, wm);
    // Shared drawing state, cleared so that later polygons are not drawn with this flag.
    wm->draw.cur_polygon_flags = 0;
}

// Paints from back to front: background, filled part, press marker, normal-value mark, then the
// two texts and the corner symbol. Later layers rely on the earlier ones being there.
static void draw_slider(wm_window* w, scrollbar_data* d, window_manager* wm) {
    wm_color own = w->color;
    wm_color dc = own;
    if (d->opt & 2) dc = wm_color_mix(own, 16, wm->theme.scroll_color, 240);
    if (d->drag) dc = wm_color_blend(dc, wm->theme.scroll_pressed_color, wm->theme.scroll_opacity);
    set_button_color(d, dc);
    wm_draw_frect(0, 0, w->xsize, w->ysize, dc, wm);
    int bar = d->bar_len;
    // The fill follows the curve, not the plain share: val 25 of 100 on a bar of 200 with the
    // quadratic is 0.4375, so 87 pixels instead of 50.
    int fill = d->max ? (int)(curve(d, fraction(d, d->val)) * (float)bar) : 0;
    wm_color e = wm->theme.color2;
    if (d->opt & 2) e = wm_color_blend(wm->theme.color2, own, wm->theme.light_text ? 256 : 80);
    if (d->drag) e = wm->theme.color3;
    bool buttons_shown = d->but1 && !(d->but1->flags & WIN_FLAG_HIDDEN);
    // Without buttons nothing else marks the ends of the bar, so both get a line; during a drag
    // with buttons shown only the far end does.
    if (d->drag || !buttons_shown) {
        wm_color lc = wm_color_mix(dc, 230, e, 26);
        wm_draw_line(bar - 1, 0, bar - 1, w->ysize - 1, lc, wm);
        if (!buttons_shown) wm_draw_line(0, 0, 0, w->ysize - 1, lc, wm);
    }
    wm_color f = wm_color_mix(dc, 170, e, 86);
    wm_draw_frect(0, 0, fill, w->ysize, f, wm);
    if (d->drag) press_marker(w, d, wm);
    if (d->normal_value > 0 && d->normal_value < d->max) {
        // Goes through the same curve as the fill, so the fill's edge meets the mark when val
        // equals normal_value.
        int x = (int)(curve(d, fraction(d, d->normal_value)) * (float)bar);
        int mw = wm->metrics.control_size * 3 / 4;
        wm_color g = wm_color_mix(wm->theme.color3, 96, wm->theme.red, 160);
        wm_draw_hgradient(x - mw, 0, mw, w->ysize, g, 0, 48, wm);
        wm_draw_hgradient(x, 0, mw, w->ysize, g, 48, 0, wm);
        wm->draw.cur_opacity = 52;
        wm_draw_line(x, 0, x, w->ysize - 1, wm->theme.color3, wm);
        wm->draw.cur_opacity = 255;
    }
    wm_color ic = wm->theme.color3;
    if ((d->opt & 2) && !d->drag) ic = wm_color_mix(wm->theme.color3, 196, own, 60);
    if (d->shown_name) {
        wm->draw.cur_font_color = ic;
        int room = d->bar_len - 2, tw = wm_string_xsize(d->shown_name, wm);
        if (d->fit_text && tw > room && room > 0) {
            // A scale of 256 is full size. With room 90 and a text 120 wide it is 192, three
            // quarters. It stops at 64, a quarter, so a very long name can still run past the bar.
            int64_t k = (int64_t)256 * room / tw;
            wm->draw.cur_font_scale = (int)(k < 64 ? 64 : k);
        }
        // Still on the line above the middle.
        wm_draw_string(d->shown_name, 0, w->ysize / 2 - wm_font_char_ysize(wm), wm);
        // Reset even if it was not changed, so that the value text below is drawn at full size.
        wm->draw.cur_font_scale = 256;
    }
    if (d->value_text) {
        wm_color vc = d->drag ? wm->theme.color3 : wm->theme.color2;
        if (!d->drag && (d->opt & 2)) vc = wm_color_mix(f, 100, ic, 156);
        wm->draw.cur_font_color = vc;
        wm_draw_string(d->value_text, 0, w->ysize / 2 + 1, wm);
    }
    if (d->opt & 1) draw_corner_symbol(w, dc, wm);
}

// "1F.Volume" shows "Volume" in a short slider.
static const char* short_name(const char* name) {
    if (!name) return name;
    const char* p = name;
    while ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F')) p++;
    // The prefix counts only if it has at least one character and a dot follows. Capitals A to F
    // count as digits, so "FADE.In" becomes "In", while "1F Volume" and ".5" stay whole.
    if (p == name || *p != '.') return name;
    // Points into the given name and is valid only as long as that is.
    return p + 1;
}

// Does the layout as well as the painting: it settles button size, bar length and button
// visibility in that order, since each depends on the one before.
static void sb_draw(wm_window* w, scrollbar_data* d, window_manager* wm) {
    d->but_size = d->but1 ? (d->vert ? d->but1->ysize : d->but1->xsize) : 0;
    if (d->but1 && (d->but1->flags & WIN_FLAG_HIDDEN)) d->but_size = 0;
    d->bar_len = axis_len(w, d) - 2 * d->but_size;
    if (d->slider) {
        if (d->short_len == 0) d->short_len = 2 * wm->metrics.control_size;
        bool shown = d->but1 && !(d->but1->flags & WIN_FLAG_HIDDEN);
        // With 20-pixel buttons and a short_len of 40, a slider 70 long has a bar of 30, so the
        // buttons go and the bar gets all 70.
        if (shown && d->bar_len < d->short_len) {
            wm_window_set_hidden(d->but1);
            wm_window_set_hidden(d->but2);
            wm_regions_recalc(wm);
            d->but_size = 0;
            d->bar_len = axis_len(w, d);
        } else if (!shown && d->but1 &&
                   axis_len(w, d) - 2 * (d->vert ? d->but1->ysize : d->but1->xsize) >= d->short_len) {
            // The test takes the bar as it would be with the buttons back, not as it is now. In
            // the same case 70 - 40 = 30 keeps them hidden, and they return at 80. Testing the
            // present bar of 70 would show and hide them in turn at every draw.
            wm_window_unhide(d->but1);
            wm_window_unhide(d->but2);
            wm_regions_recalc(wm);
            d->but_size = d->vert ? d->but1->ysize : d->but1->xsize;
            d->bar_len = axis_len(w, d) - 2 * d->but_size;
        }
    }
    scrollbar_value_text(d);
    // Only painting is skipped when no part is visible; the geometry and text above are already up
    // to date.
    if (!w->reg || w->reg->count == 0) return;
    // Has to follow scrollbar_value_text, which puts the full name back.
    if (d->slider && d->bar_len < d->short_len) d->shown_name = short_name(d->name);
    wm_draw_lock(w);
    if (d->slider)
        draw_slider(w, d, wm);
    else
        draw_classic(w, d, wm);
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

// Opens an enlarged picture of a slider too short for its buttons, centred over it and kept on the
// screen. It does nothing if one is already open.
static void expanded_open(wm_window* w, scrollbar_data* d, window_manager* wm) {
    if (d->expanded || !wm->windows.root_win) return;
    // Nothing sets the desktop size yet: the screen stands in for it.
    int dw = wm->screen.desktop_xsize > 0 ? wm->screen.desktop_xsize : wm->screen.screen_xsize;
    int dh = wm->screen.desktop_ysize > 0 ? wm->screen.desktop_ysize : wm->screen.screen_ysize;
    int cw = 10 * wm->metrics.control_size;
    if (cw > dw) cw = dw;
    int ch = 2 * wm->metrics.control_size;
    int x = w->screen_x + (w->xsize - cw) / 2;
    // With a desktop 800 wide, a window 200 wide and a slider 40 wide at 750, the centre gives 670
    // and this moves it to 600. The check against 0 comes last, so the top left corner stays on
    // the screen in any case.
    if (x > dw - cw) x = dw - cw;
    if (x < 0) x = 0;
    int y = w->screen_y + (w->ysize - ch) / 2;
    if (y > dh - ch) y = dh - ch;
    if (y < 0) y = 0;
    wm_window* e = wm_window_new("Expanded controller", x, y, cw, ch, wm->theme.color0, wm->windows.root_win,
                                 scrollbar_indicator_handler, wm);
    if (!e) return;
    sb_indicator_data* id = (sb_indicator_data*)e->data;
    // Linked after creation, because the indicator's AFTERCREATE handling sets sb to null.
    if (id && smem_get_size(id) == sizeof(sb_indicator_data)) id->sb = w;
    d->expanded = e;
    wm_window_show(e);
    wm_regions_recalc(wm);
    wm_window_draw(e, wm);
}

static void expanded_close(scrollbar_data* d, window_manager* wm) {
    if (!d->expanded) return;
    wm_window* e = d->expanded;
    // Cleared before the removal, so that nothing run by it can reach the window through this
    // record.
    d->expanded = nullptr;
    wm_window_remove(e, wm);
    wm_regions_recalc(wm);
    // The root is redrawn to repaint what the window had covered.
    wm_window_draw(wm->windows.root_win, wm);
}

// Leaves the change open: the callers still have to draw, and on a release to run the action,
// before they call change_end.
static void drag_end(scrollbar_data* d, window_manager* wm) {
    d->drag = 0;
    expanded_close(d, wm);
}

// Reads vert and slider, so both must be set before the call. A button that cannot be created
// leaves its pointer as it was.
static void make_buttons(wm_window* w, scrollbar_data* d, window_manager* wm) {
    int cs = wm->metrics.control_size;
    const char* t1 = d->vert ? "\x11" : "\x14";
    const char* t2 = d->vert ? "\x12" : "\x13";
    for (int i = 0; i < 2; i++) {
        wm->args.next_button_options = BUTTON_FLAG_AUTOREPEAT | BUTTON_FLAG_NO_FRAME;
        wm_window* b = wm_window_new(i ? "2" : "1", 0, 0, cs, cs, w->color, w, button_handler, wm);
        if (!b) continue;
        button_set_text(b, i ? t2 : t1);
        button_data* bd = (button_data*)b->data;
        if (bd) {
            bd->release_handler = scrollbar_button_release;
            // The button keeps a plain pointer to this record; the release handler checks its size
            // before use.
            bd->release_user_data = d;
            bd->text_opacity = 150;
            bd->text_color = wm->theme.color2;
        }
        wm_window_set_action(b, scrollbar_button_step, d, wm);
        if (i == 0)
            d->but1 = b;
        else
            d->but2 = b;
    }
    // Far end of the pair (along the axis): first of vertical, second of
    // horizontal sits 2b from the end; the other at b.
    wm_window* inner = d->vert ? d->but1 : d->but2;
    wm_window* outer = d->vert ? d->but2 : d->but1;
    // Controllers 0 and 2 place the start and end in x, 1 and 3 in y; these names let one loop
    // serve both directions.
    int along_1 = d->vert ? 1 : 0, along_2 = d->vert ? 3 : 2;
    int across_1 = d->vert ? 0 : 1, across_2 = d->vert ? 2 : 3;
    wm_window* bs[2] = {inner, outer};
    for (int i = 0; i < 2; i++) {
        wm_window* b = bs[i];
        if (!b) continue;
        wm_window_set_controllers(b, across_1, 0);
        wm_window_set_controllers(b, across_2, WCTL_PERCENT, 100);
        if (!d->slider) {
            // With a control size of 20 the inner button runs from 40 to 20 before the end and the
            // outer one from 20 to the end itself.
            wm_window_set_controllers(b, along_1, WCTL_PERCENT, 100, WCTL_SUB, (i ? 1 : 2) * cs);
            wm_window_set_controllers(b, along_2, WCTL_PERCENT, 100, WCTL_SUB, (i ? 0 : 1) * cs);
        } else {
            // b = min(thickness x 235 / 256, control size), kept in the register.
            int64_t thick = d->vert ? WCTL_XSIZE : WCTL_YSIZE;
            if (i == 0) {
                // For a thickness of 16, 16 x 235 / 256 gives 14, so the inner button starts 28
                // before the end. Subtracting the register twice is what gives the 2b.
                wm_window_set_controllers(b, along_1, WCTL_WIN, w, thick, WCTL_MUL256, 235, WCTL_MIN, cs,
                                          WCTL_PUT_REG, WCTL_PERCENT, 100, WCTL_SUB, WCTL_REG, WCTL_SUB,
                                          WCTL_REG);
                wm_window_set_controllers(b, along_2, WCTL_WIN, w, thick, WCTL_MUL256, 235, WCTL_MIN, cs,
                                          WCTL_PUT_REG, WCTL_PERCENT, 100, WCTL_SUB, WCTL_REG);
            } else {
                wm_window_set_controllers(b, along_1, WCTL_WIN, w, thick, WCTL_MUL256, 235, WCTL_MIN, cs,
                                          WCTL_PUT_REG, WCTL_PERCENT, 100, WCTL_SUB, WCTL_REG);
                wm_window_set_controllers(b, along_2, WCTL_PERCENT, 100);
            }
        }
    }
    // The same size worked out directly, to have but_size before the first draw. It must be kept
    // in step with the controllers above; sb_draw later reads the real button.
    int b = cs;
    if (d->slider) {
        int thick = d->vert ? w->xsize : w->ysize;
        int t = thick * 235 / 256;
        b = t < cs ? t : cs;
    }
    d->but_size = b;
}

static bool visible(wm_window* w) {
    return w->visible != 0;
}

// Handles presses, wheel steps and moves. A left press opens a change that stays open until the
// button goes up or the focus is lost.
static int pointer_event(wm_event* evt, wm_window* w, scrollbar_data* d, window_manager* wm) {
    if (!visible(w)) return 0;
    d->press_mods = evt->flags;
    int px = evt->x - w->screen_x, py = evt->y - w->screen_y;
    if (evt->type == WM_EVT_MOUSEBUTTONDOWN && (evt->key & (KEY_MOUSE_SCROLLUP | KEY_MOUSE_SCROLLDOWN))) {
        int s = (evt->key & KEY_MOUSE_SCROLLUP) ? 1 : -1;
        // On a vertical bar the wheel turned up lowers the value: with step 3, 10 becomes 7, while
        // on a horizontal one it becomes 13.
        if (d->vert) s = -s;
        change_begin(d);
        d->val = clampi(d->val + s * d->step, 0, d->max);
        wm_window_draw(w, wm);
        call_action(d, wm);
        change_end(d);
        return 1;
    }
    bool act = false;
    if (evt->key == KEY_MOUSE_LEFT) {
        bool press = evt->type == WM_EVT_MOUSEBUTTONDOWN;
        bool in = px >= 0 && px < w->xsize && py >= 0 && py < w->ysize;
        if (press) {
            // Before any change to val, so that the begin handler gets the old value.
            change_begin(d);
            d->marker_x = px;
            d->marker_y = py;
        }
        if (!d->slider) {
            if (press && in) {
                d->drag = 1;
                d->press_x = px;
                d->press_y = py;
                d->press_val = d->val;
                // Beside the thumb: a click there pages toward the point.
                int at = d->vert ? py : px;
                // Only noted here; the page is turned on release, if the pointer has hardly moved,
                // so a press beside the thumb can still become a drag. With a thumb from 60 to
                // 100, 30 gives 1, 120 gives 2 and 75 gives 0.
                d->press_track = d->thumb_len >= d->bar_len          ? 0
                                 : at < d->thumb_pos                 ? 1
                                 : at >= d->thumb_pos + d->thumb_len ? 2
                                                                     : 0;
            } else if (!press && d->drag) {
                // Measured from the press and not from the last move, so rounding does not add up
                // and going back to the start restores press_val. At 0.625 per pixel, 16 pixels
                // move the value by 10.
                int dd = d->vert ? py - d->press_y : px - d->press_x;
                int delta = (int)(d->values_per_pixel * (float)dd);
                d->val = d->rev ? d->press_val - delta : d->press_val + delta;
            }
            // On a classic bar every left press or move runs the action, even when the value stays
            // the same; a slider runs it only for a new value.
            act = true;
        } else {
            if (press && in) {
                // Hidden buttons mean the slider is short, so the drag gets the enlarged
                // controller and its longer travel.
                if (d->but1 && (d->but1->flags & WIN_FLAG_HIDDEN)) expanded_open(w, d, wm);
                d->drag = 1;
                d->press_x = px;
                d->press_y = py;
                d->press_val = d->val;
            } else if (!press && d->drag && d->bar_len >= 2) {
                int dx = px - d->press_x, dy = py - d->press_y;
                float t, m;
                if (d->expanded) {
                    t = (float)(d->expanded->xsize - 2 * wm->metrics.spacing);
                    int h = wm->metrics.control_size / 2;
                    if (d->value_names && h > 0 && (float)(h * (d->max + 1)) < t / (float)h)
                        t = (float)(h * (d->max + 1));
                    // With the enlarged controller, moving right and moving up both raise the
                    // value.
                    m = (float)(dx - dy);
                } else {
                    t = (float)(d->bar_len - 1);
                    m = (float)dx;
                }
                if (t > 0.0f) {
                    // The movement is added on the bar's own scale and then taken back through the
                    // inverse, so the fill's edge keeps pace with the pointer. Quadratic, max 128,
                    // press_val 32, 50 of 100 pixels: 0.4375 + 0.5 = 0.9375, whose inverse is
                    // 0.75, so the value is 96.
                    float y = m / t + curve(d, fraction(d, d->press_val));
                    // Compared after the clamp: a drag past the end is no change.
                    int nv = clampi((int)(curve_inverse(d, y) * (float)d->max), 0, d->max);
                    if (nv != d->val) {
                        d->val = nv;
                        act = true;
                    }
                }
            }
        }
    }
    // A classic drag can overshoot, and scrollbar_set_params can leave a value out of range; both
    // are corrected before the draw and the action.
    d->val = clampi(d->val, 0, d->max);
    wm_window_draw(w, wm);
    if (d->expanded) wm_window_draw(d->expanded, wm);
    // Last, so that the handler finds the clamped value and a redrawn bar.
    if (act) call_action(d, wm);
    return 1;
}

// The "SBValue" value editor: a decimal field with OK and Cancel, owned by
// the scrollbar's window (whose record it reads back at each use).
struct sbvalue_data {
    wm_window* win;
    scrollbar_data* sb;
    // The value when the dialog was created, which Cancel brings back.
    int32_t open_val;
    wm_window* field;
    wm_window* ok;
    wm_window* cancel;
    int32_t content_ysize;
};

// The dialog's record and its live scrollbar, from the content window.
static sbvalue_data* sbv_of(wm_window* win) {
    sbvalue_data* v = (sbvalue_data*)wm_widget_data(win, scrollbar_value_dialog, sizeof(sbvalue_data));
    if (!v) return nullptr;
    // Looked up again each time because the dialog may outlast the pointer; with no scrollbar the
    // result is null and the actions do nothing.
    v->sb = sb_of(win->owner);
    return v->sb ? v : nullptr;
}

// One complete change, from begin to end. The value is in 0 .. max terms, so callers take the
// offset off first.
static void sbvalue_apply(sbvalue_data* v, int value, window_manager* wm) {
    scrollbar_data* d = v->sb;
    change_begin(d);
    d->val = clampi(value, 0, d->max);
    wm_window_draw(d->win, wm);
    call_action(d, wm);
    change_end(d);
}

// Closing goes through the queue: the OK and Cancel buttons are still
// inside their own handlers when they ask for it.
static void sbvalue_close(sbvalue_data* v, window_manager* wm) {
    wm_send_event(v->win, WM_EVT_CLOSEREQUEST, wm);
}

int sbvalue_field_action(void* user_data, wm_window*, window_manager* wm) {
    sbvalue_data* v = sbv_of((wm_window*)user_data);
    // The user data is the dialog's window, not its record. The field shows val + offset: with
    // offset 1 a typed 5 is stored as 4.
    if (v) sbvalue_apply(v, text_get_int(v->field) - v->sb->offset, wm);
    return 0;
}

int sbvalue_ok(void* user_data, wm_window*, window_manager* wm) {
    sbvalue_data* v = sbv_of((wm_window*)user_data);
    if (!v) return 0;
    sbvalue_apply(v, text_get_int(v->field) - v->sb->offset, wm);
    sbvalue_close(v, wm);
    return 0;
}

int sbvalue_cancel(void* user_data, wm_window*, window_manager* wm) {
    sbvalue_data* v = sbv_of((wm_window*)user_data);
    if (!v) return 0;
    // The field applies its edits while the dialog is open, so Cancel has to undo them with
    // another change; if nothing changed, no handler runs.
    if (v->open_val != v->sb->val) sbvalue_apply(v, v->open_val, wm);
    sbvalue_close(v, wm);
    return 0;
}

// Makes a button as wide as its text, tied to the bottom of the dialog by its controllers, so the
// y of 0 is only a start.
static wm_window* sbvalue_button(wm_window* win, int index, int x, wm_action_handler h, window_manager* wm) {
    const char* text = wm_ui_string(index);
    int bw = button_xsize(text, win->font, 0, wm);
    wm_window* b = wm_window_new(text, x, 0, bw, wm->metrics.button_ysize, wm->theme.button_color, win,
                                 button_handler, wm);
    if (!b) return nullptr;
    wm_window_set_controllers(b, 1, WCTL_PERCENT, 100, WCTL_SUB, wm->metrics.button_ysize, WCTL_SUB,
                              wm->metrics.spacing);
    wm_window_set_controllers(b, 3, WCTL_PERCENT, 100, WCTL_SUB, wm->metrics.spacing);
    wm_window_set_action(b, h, win, wm);
    return b;
}

int scrollbar_value_dialog(wm_event* evt, window_manager* wm) {
    wm_window* w = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(sbvalue_data);
    sbvalue_data* v = (sbvalue_data*)w->data;
    if (!v) return wm_widget_no_data(w);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE: {
            v->win = w;
            v->sb = sb_of(w->owner);
            if (!v->sb) return 1;
            scrollbar_data* d = v->sb;
            int sp = wm->metrics.spacing, item = wm->metrics.item_ysize_b;
            v->open_val = d->val;
            wm->args.next_text_kind = 1;
            // The limits are in displayed numbers: with offset -50 and max 100 the field runs from
            // -50 to 50.
            wm->args.next_text_min = d->offset;
            wm->args.next_text_max = d->offset + d->max;
            v->field =
                wm_window_new("SBValue", 0, sp, 1, item, wm->theme.text_background, w, text_handler, wm);
            if (v->field) {
                wm_window_set_controllers(v->field, 0, sp);
                wm_window_set_controllers(v->field, 2, WCTL_PERCENT, 100, WCTL_SUB, sp);
                // Enough for any 32-bit number, which takes at most 11 characters and the final
                // zero.
                char buf[16];
                sstr_int_to_str(d->val + d->offset, buf);
                text_set_text(v->field, buf);
                wm_window_set_action(v->field, sbvalue_field_action, w, wm);
            }
            v->ok = sbvalue_button(w, 0, sp, sbvalue_ok, wm);
            // Cancel follows the real width of OK, or takes its place if OK could not be created.
            int cx = sp + (v->ok ? v->ok->xsize : 0) + wm->metrics.half_spacing;
            v->cancel = sbvalue_button(w, 2, cx, sbvalue_cancel, wm);
            wm_set_focus(v->field, wm);
            v->content_ysize = sp + item + wm->metrics.button_ysize + 2 * sp;
            return 1;
        }
        case WM_EVT_BEFORESHOW:
            decorator_set_size(w, w->xsize, v->content_ysize);
            return 1;
        case WM_EVT_SCREENRESIZE:
            if (w->visible) decorator_set_size(w, w->xsize, v->content_ysize);
            return 1;
        case WM_EVT_CLOSEREQUEST: {
            // The content sits inside a decorating window, which has to go with it.
            wm_window* dec = w->parent ? w->parent : w;
            wm_window_remove(dec, wm);
            wm_regions_recalc(wm);
            wm_window_draw(wm->windows.root_win, wm);
            return 1;
        }
        case WM_EVT_BEFORECLOSE: {
            scrollbar_data* d = sb_of(w->owner);
            // The pointer may hold either the decorating window or the content, so both are
            // compared. Once it is null, the next request makes a new dialog.
            if (d && d->editor && (d->editor == w || d->editor == w->parent)) d->editor = nullptr;
            return 1;
        }
    }
    // A range test that depends on the numeric order of the event constants.
    if (evt->type >= WM_EVT_FOCUS && evt->type <= WM_EVT_BUTTONUP) return 1;
    return 0;
}

// An editor that is already open is brought to the front instead of making a second one, so its
// Cancel value stays the one from its creation.
static void sbvalue_open(wm_window* w, scrollbar_data* d, window_manager* wm) {
    if (!d->editor) {
        d->editor = wm_decorated_window_new_ext(w->name ? w->name : "SBValue", wm->metrics.dialog_xsize,
                                                wm->metrics.dialog_ysize, wm->theme.dialog_color,
                                                wm->windows.root_win, w, scrollbar_value_dialog, 0, wm);
        if (!d->editor) return;
    }
    wm_window_show(d->editor);
    wm_window_to_front(d->editor);
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
}

// Entry point for all events of the window; the size request is answered first, as it does not
// need a record.
int scrollbar_handler(wm_event* evt, window_manager* wm) {
    wm_window* w = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(scrollbar_data);
    scrollbar_data* d = (scrollbar_data*)w->data;
    if (!d) return wm_widget_no_data(w);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE: {
            w->flags |= WIN_FLAG_DRAW_ALWAYS;
            uint8_t f = wm->args.scrollbar_flags;
            d->win = w;
            d->begin = wm->args.scrollbar_begin;
            d->end = wm->args.scrollbar_end;
            d->edit = wm->args.scrollbar_edit;
            d->begin_data = wm->args.scrollbar_begin_data;
            d->end_data = wm->args.scrollbar_end_data;
            d->edit_data = wm->args.scrollbar_edit_data;
            d->vert = (f & 1) ? 1 : 0;
            d->rev = (f & 2) ? 1 : 0;
            d->slider = (f & 4) ? 1 : 0;
            d->fit_text = (f & 0x10) ? 1 : 0;
            if (d->slider) w->font = wm->font.font_small;
            // After the flags, because the layout and labels depend on vert and slider.
            make_buttons(w, d, wm);
            // On a horizontal bar but1 is at the far end and raises; on a vertical one it is the
            // upper of the pair and lowers. Reversing the bar swaps either case.
            d->but1_inc = d->vert ? d->rev : !d->rev;
            d->separator = '/';
            d->step = 1;
            // The creation arguments serve one scrollbar. They are cleared so that the next one
            // does not inherit its flags and handlers; flag bits above bit 4 are kept.
            wm->args.scrollbar_flags &= ~0x1F;
            wm->args.scrollbar_begin = nullptr;
            wm->args.scrollbar_end = nullptr;
            wm->args.scrollbar_edit = nullptr;
            wm->args.scrollbar_begin_data = nullptr;
            wm->args.scrollbar_end_data = nullptr;
            wm->args.scrollbar_edit_data = nullptr;
            return 1;
        }
        case WM_EVT_BEFORECLOSE:
            d->name = (char*)smem_free(d->name);
            d->value_names = (char*)smem_free(d->value_names);
            d->value_text = (char*)smem_free(d->value_text);
            d->shown_name = nullptr;
            // The expanded controller points back at this record.
            expanded_close(d, wm);
            if (d->editor) {
                wm_window* e = d->editor;
                // Cleared first, so that the dialog's own BEFORECLOSE handling finds nothing left
                // to clear.
                d->editor = nullptr;
                wm_window_remove(e, wm);
            }
            return 1;
        case WM_EVT_DRAW:
            sb_draw(w, d, wm);
            return 1;
        case WM_EVT_FOCUS:
            // Kept so that a left release can give the focus back to the window that had it.
            d->prev_focus = wm->windows.prev_focus_win;
            return 1;
        case WM_EVT_UNFOCUS:
            // Losing the focus in mid-drag ends the drag and its change without running the action
            // again.
            if (!d->drag) return 0;
            drag_end(d, wm);
            wm_window_draw(w, wm);
            change_end(d);
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEMOVE:
            return pointer_event(evt, w, d, wm);
        case WM_EVT_MOUSEBUTTONUP: {
            if (!visible(w)) return 0;
            if (evt->key == KEY_MOUSE_LEFT) {
                // A click beside the thumb (hardly moved): a page toward it.
                int dd = d->vert ? evt->y - w->screen_y - d->press_y : evt->x - w->screen_x - d->press_x;
                int thick = d->vert ? w->xsize : w->ysize;
                // Hardly moved means less than a quarter of the thickness: under 4 pixels on a bar
                // 16 thick.
                if (!d->slider && d->drag && d->press_track && 4 * abs(dd) < thick) {
                    int dir = (d->press_track == 2 ? 1 : -1) * (d->rev ? -1 : 1);
                    // Starts from press_val, which drops what small movements did to val. With
                    // press_val 50 and page 25 a click after the thumb gives 75; a page of 0 moves
                    // by 1.
                    d->val = clampi(d->press_val + dir * (d->page > 0 ? d->page : 1), 0, d->max);
                }
                // Before the focus is handed back: the UNFOCUS case then sees no drag and leaves
                // the change open, so the action below still runs inside it.
                drag_end(d, wm);
                wm_set_focus(d->prev_focus, wm);
                wm_window_draw(w, wm);
                call_action(d, wm);
                change_end(d);
            }
            int px = evt->x - w->screen_x, py = evt->y - w->screen_y;
            int near = wm->metrics.control_size / 3;
            bool edit =
                evt->key == KEY_MOUSE_RIGHT || ((evt->flags & EVT_FLAG_DOUBLECLICK) &&
                                                abs(px - d->press_x) < near && abs(py - d->press_y) < near);
            // A handler supplied by the owner goes first; without one, only a slider opens the
            // built-in editor.
            if (edit && d->edit)
                d->edit(d->edit_data, w, d->val);
            else if (edit && d->slider)
                sbvalue_open(w, d, wm);
            return 1;
        }
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}

// Draws the enlarged slider. It keeps no value of its own and reads the scrollbar's record at each
// draw.
int scrollbar_indicator_handler(wm_event* evt, window_manager* wm) {
    wm_window* w = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(sb_indicator_data);
    sb_indicator_data* id = (sb_indicator_data*)w->data;
    if (!id) return wm_widget_no_data(w);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            id->win = w;
            id->sb = nullptr;
            return 0;
        case WM_EVT_DRAW: {
            scrollbar_data* d = sb_of(id->sb);
            wm_draw_lock(w);
            wm_draw_frect(0, 0, w->xsize, w->ysize, w->color, wm);
            if (d) {
                // Also puts the full name back in shown_name, so the enlarged view shows the name
                // the short slider cuts; the slider's own draw shortens it again.
                scrollbar_value_text(d);
                int g = wm->metrics.spacing;
                int iw = w->xsize - 2 * g, ih = w->ysize - 2 * g;
                if (d->max) {
                    wm_color ht = wm_color_average(wm->theme.color2, w->color);
                    wm_draw_frect(g, g, (int)(curve(d, fraction(d, d->val)) * (float)iw), ih, ht, wm);
                }
                if (d->normal_value > 0 && d->normal_value < d->max) {
                    int x = g + (int)(curve(d, fraction(d, d->normal_value)) * (float)iw);
                    int mw = wm->metrics.control_size * 3 / 4;
                    wm_color gc = wm_color_mix(wm->theme.color3, 96, wm->theme.red, 160);
                    wm_draw_hgradient(x - mw, g, mw, ih, gc, 0, 48, wm);
                    wm_draw_hgradient(x, g, mw, ih, gc, 48, 0, wm);
                    wm->draw.cur_opacity = 52;
                    wm_draw_line(x, g, x, g + ih - 1, wm->theme.color3, wm);
                    wm->draw.cur_opacity = 255;
                }
                // The right half of the mark can spread past the inner area when normal_value is
                // near the maximum; this repaints the margin over it.
                wm_draw_frect(w->xsize - g, g, g, ih, w->color, wm);
                wm->draw.cur_font_color = wm->theme.color3;
                int lh = wm_font_char_ysize(wm);
                if (d->shown_name) wm_draw_string(d->shown_name, g, w->ysize / 2 - lh, wm);
                if (d->value_text) wm_draw_string(d->value_text, g, w->ysize / 2, wm);
            }
            wm_draw_flush(wm);
            wm_draw_unlock(wm);
            return 1;
        }
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEMOVE:
            // Hidden and not removed: the scrollbar still holds this window, and expanded_close
            // removes it when the drag ends.
            wm_window_set_hidden(w);
            return 1;
    }
    return 0;
}
