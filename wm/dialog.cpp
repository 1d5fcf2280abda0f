// The message dialog (a word-wrapped text, form items and a row of buttons in
// a decorated window, run modally or left open) and the dialog stack, which
// gives the focus back to where it was when a dialog, popup or file dialog
// closes.
#include <cmath>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Opens message dialogs, runs them until a choice is made, and keeps the focus stack for nested
// windows. dialog_open hands text and buttons over through wm->args; the content's creation event
// consumes them in after_create, which builds the items and buttons, and dialog_open then
// measures, sizes and shows the result. Buttons, keys and Enter in a text field meet in
// dialog_button_action, which reports an index to the window's action, hides the dialog and queues
// its removal. Showing pushes the dialog on the stack, while hiding and closing pop it. Item
// widgets report through dialog_item_callback, which copies their values back into the caller's
// item array.
static dialog_data* dlg_of(wm_window* win) {
    return (dialog_data*)wm_widget_data(win, dialog_handler, sizeof(dialog_data));
}

// The dialog window itself or the content of a decorator.
static dialog_data* dlg_find(wm_window* win) {
    if (!win) return nullptr;
    dialog_data* d = dlg_of(win);
    if (!d && win->children_count > 0) d = dlg_of(win->children[0]);
    return d;
}

// The pointers in wm->args are borrowed for one creation. They are dropped on the failing paths
// too, or the next dialog would pick up stale text, buttons or items.
static void clear_next(window_manager* wm) {
    wm->args.next_dialog_items = nullptr;
    wm->args.next_dialog_buttons = nullptr;
    wm->args.next_dialog_text = nullptr;
}

static void recalc_and_draw_root(window_manager* wm) {
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
}

// Returns the decorator, or null when creation fails or DIALOG_FLAG_SINGLE finds a dialog of the
// same name. Form items are not a parameter: the caller puts them into next_dialog_items
// beforehand.
wm_window* dialog_open(const char* name, const char* text, const char* buttons, uint32_t flags,
                       window_manager* wm) {
    if (!wm) return nullptr;
    // This is also the name that the single check compares, so a dialog without a name is
    // recognised by its text. Such a dialog gets no title bar.
    const char* s = name ? name : text ? text : "";
    if ((flags & DIALOG_FLAG_SINGLE) && wm->windows.root_win &&
        wm_window_find_by_name(wm->windows.root_win, s, dialog_handler)) {
        clear_next(wm);
        return nullptr;
    }
    wm->args.next_dialog_buttons = buttons;
    wm->args.next_dialog_text = text;
    int w = wm->metrics.dialog_xsize;
    wm_window* root = wm->windows.root_win;
    // The height of 64 is provisional, and decorator_set_size replaces it below. The arguments had
    // to be set before this call, because the content's creation event reads them during it.
    wm_window* dec =
        wm_decorated_window_new_ext(s, w, 64, wm->theme.dialog_color, root, root ? root->owner : nullptr,
                                    dialog_handler, name ? 0 : DECOR_FLAG_NOHEADER, wm);
    if (!dec || dec->children_count < 1) {
        clear_next(wm);
        return nullptr;
    }
    wm_window* content = dec->children[0];
    dialog_data* d = dlg_of(content);
    if (d && (flags & DIALOG_FLAG_TEXT_END)) d->flags |= DIALOG_FLAG_TEXT_END;
    // The most the content may take: the desktop less the decoration. A
    // text measured for a wider dialog than this would wrap into more lines
    // once the decorator keeps it on the desktop, and lose its end.
    int most_w = wm->screen.desktop_xsize - (dec->xsize - content->xsize) - 2 * wm->metrics.spacing;
    // The decoration is measured as outer size less content size, so a dialog without a header has
    // the title's height to spare for content.
    int most_h = wm->screen.desktop_ysize - (dec->ysize - content->ysize) - 2 * wm->metrics.spacing;
    if (most_w > 0 && w > most_w) w = most_w;
    // A row of long button texts (Russian ones) would be cut at the right
    // edge: the dialog grows to hold it, as far as the desktop allows (the
    // buttons wrapped into more rows where the desktop is narrower).
    if (d && d->buttons_num > 0 && d->buttons) {
        int need = 0;
        for (int i = 0; i < d->buttons_num; i++)
            if (wm_window* b = d->buttons[i])
                if (b->x + b->xsize + wm->metrics.spacing > need)
                    need = b->x + b->xsize + wm->metrics.spacing;
        int most = wm->screen.desktop_xsize - 2 * wm->metrics.border_size;
        if (need > w) w = need < most ? need : most;
    }
    int h = 0;
    if (d && d->items) {
        // n is the number of items in the current row and k how many have been seen. The flag
        // holds the number less one, so 2 announces a row of three, which adds one height when its
        // third item arrives. The rule matches the one in dialog_item_builder and must change
        // together with it.
        int n = 1;
        int k = 0;
        bool any = false;
        for (dialog_item* it = d->items; it->type != DIALOG_ITEM_END; it++) {
            int bits = (int)((it->flags >> DIALOG_ITEM_FLAG_ROW_SHIFT) & 15);
            if (bits) n = bits + 1;
            any = true;
            if (++k >= n) {
                h += dialog_item_height(it->type, content) + wm->metrics.spacing;
                k = 0;
                n = 1;
            }
        }
        // A row that the end marker cuts short still needs its height, taken from its last item.
        if (k > 0) {
            dialog_item* last = d->items;
            while (last[1].type != DIALOG_ITEM_END) last++;
            h += dialog_item_height(last->type, content) + wm->metrics.spacing;
        }
        // The gap after the last row is taken off because below already holds the outer spacing.
        // Two rows of 20 with a spacing of 4 give 48 - 4 = 44.
        if (any) h -= wm->metrics.spacing;
    }
    int rows = d && d->button_rows > 0 ? d->button_rows : 1;
    int S = wm->metrics.spacing;
    // One row of buttons 30 high with S 4 takes 34, plus 8 for the gaps above and below the rest
    // of the content: 42.
    int below = rows * (wm->metrics.button_ysize + S) + 2 * S;
    if (d && d->text && d->text[0]) {
        // The whole text: wrapped in the dialog's width; when that is too
        // tall for the desktop, in the widest dialog; when still too tall,
        // drawn smaller (down to half size), as a button's text is.
        wm_window* saved = wm->draw.cur_window;
        int saved_scale = wm->draw.cur_font_scale;
        wm->draw.cur_window = content;
        int scale = 256;
        int32_t mx = 0, my = 0;
        // Measures without drawing: the 1 near the end of the call asks for the size alone, which
        // arrives in mx and my. It reads w and scale afresh on each call, so the steps below just
        // change those and call it again.
        auto measure = [&]() {
            wm->draw.cur_font_scale = scale;
            wm_draw_text_wrapped(d->text, 0, 0, w - 2 * S, &mx, &my, 1, wm);
        };
        measure();
        bool tall = most_h > 0 && my + h + below > most_h;
        if (tall && most_w > w) {
            w = most_w;
            measure();
            tall = my + h + below > most_h;
        }
        // A log (shown from its end) keeps its size: its newest lines count.
        while (tall && scale > 128 && !(d->flags & DIALOG_FLAG_TEXT_END)) {
            // At most 16 steps of 8 lead from 256 down to 128. A text that is still too tall then
            // keeps scale 128, and the draw event shows as many whole lines as fit.
            scale -= 8;
            measure();
            tall = my + h + below > most_h;
        }
        wm->draw.cur_window = saved;
        wm->draw.cur_font_scale = saved_scale;
        // Kept for the draw event: at another scale the text would wrap into a different number of
        // lines than the height was made for.
        d->text_scale = scale;
        // Wrapped text can still come out wider than asked for, for example through one long word.
        // The dialog then grows to hold it, up to most_w.
        if (mx + 2 * S > w) w = most_w > 0 && mx + 2 * S > most_w ? most_w : mx + 2 * S;
        h += my;
    }
    decorator_set_size(content, w, h + below);
    // Shown after the final size is set, so that it does not appear at the provisional height
    // first. Its BEFORESHOW event puts the dialog on the focus stack.
    wm_window_show(dec);
    wm_window_to_front(dec);
    recalc_and_draw_root(wm);
    return dec;
}

// Stores the chosen index in the caller's variable. The return value 1 matters:
// dialog_button_action keeps the dialog open for any other answer.
int dialog_result_callback(void* result_slot, wm_window* win, window_manager*) {
    if (result_slot && win) *(int*)result_slot = win->action_value;
    return 1;
}

// Blocks in its own event loop until the dialog closes. Returns the index of the chosen button,
// counted from 0, or -1 for Escape, for a dialog that did not open, and for a quit request without
// a choice.
int dialog_run(const char* name, const char* text, const char* buttons, window_manager* wm) {
    int result = -1;
    wm_window* dec = dialog_open(name, text, buttons, DIALOG_FLAG_SINGLE, wm);
    if (!dec) return -1;
    // The pointer alone does not prove that the dialog is still there, so the loop also compares
    // the id noted here and checks the removed flag.
    uint16_t id = dec->id;
    wm_window_set_action(dec->children[0], dialog_result_callback, &result, wm);
    wm_window* content = dec->children[0];
    uint16_t content_id = content->id;
    // The loop also ends when the application is asked to quit: a dialog
    // never holds the process.
    while (dec->id == id && !(dec->flags & WIN_FLAG_REMOVED) && dec->visible) {
        wm_event evt;
        wm_dispatch_next_event(&evt, wm);
        if (wm_loop_step(wm)) break;
    }
    // Left open (the quit request): the caller's result slot dies here.
    if (content->id == content_id && !(content->flags & WIN_FLAG_REMOVED) &&
        content->action_user_data == &result)
        wm_window_set_action(content, nullptr, nullptr, wm);
    return result;
}

// Half a sine wave in bytes: entry i is about 255 x sin(pi x i / 256).
static const uint8_t* half_sine() {
    // Filled on the first call and reused from then on. Entry 0 is 0, entry 64 is 180 and entry
    // 128 is the peak of 255.
    static uint8_t table[256];
    static bool ready = false;
    if (!ready) {
        for (int i = 0; i < 256; i++) {
            int v = (int)lround(255.0 * sin(M_PI * i / 256.0));
            table[i] = (uint8_t)(v > 255 ? 255 : v);
        }
        ready = true;
    }
    return table;
}

// Timer callback that makes a dialog whose text began with '!' pulse between its normal colour and
// color2. The timer holds the raw window pointer, so it is removed when the dialog closes.
static void dialog_pulse(void* data, wm_timer*, window_manager* wm) {
    wm_window* win = (wm_window*)data;
    dialog_data* d = dlg_of(win);
    if (!d) return;
    // 256 steps make one second, and a full wave of 512 steps takes two. The offset of 384 starts
    // at the lowest point: at time 0 v is -255 and dd is 1, which shows the normal colour. One
    // second later v is 255, dd is 255 and e is 127, the strongest blend.
    uint32_t t = (g_wm_clock.ms() - d->open_time) * 256 / 1000;
    uint32_t phase = t + 384;
    int v = half_sine()[phase & 255];
    if (phase & 256) v = -v;
    int dd = v / 2 + 128;
    int e = dd / 2;
    win->color = dd < 2 ? d->normal_color : wm_color_blend(d->normal_color, wm->theme.color2, e);
    for (int i = 0; i < d->buttons_num && d->buttons; i++)
        if (d->buttons[i])
            d->buttons[i]->color =
                dd < 2 ? wm->theme.button_color : wm_color_blend(wm->theme.button_color, wm->theme.color2, e);
    // The decorator is drawn as well, because it paints its title area in the content's colour.
    wm_window_draw(win->parent ? win->parent : win, wm);
}

// Common end of a choice, reached from a click, a key, or Enter in a text field. A null button,
// sent for Escape, leaves the index at -1. The window's action may refuse by returning something
// other than 1; without an action the dialog simply closes.
int dialog_button_action(void* user_data, wm_window* button, window_manager* wm) {
    dialog_data* d = (dialog_data*)user_data;
    if (!d || !d->win) return 0;
    wm_window* win = d->win;
    // The data block must still be the one attached to its window before anything is changed
    // through it.
    if (!dlg_of(win) || dlg_of(win) != d) return 0;
    int index = -1;
    for (int i = 0; button && d->buttons && i < d->buttons_num; i++)
        if (d->buttons[i] == button) index = i;
    win->action_value = index;
    // The action may remove the dialog itself. The id and the removed flag show that afterwards,
    // and then nothing more is done with the window.
    uint16_t id = win->id;
    if (win->action_handler && win->action_handler(win->action_user_data, win, wm) != 1) return 0;
    if ((win->flags & WIN_FLAG_REMOVED) || win->id != id) return 0;
    // The button that chose is still inside its own handler: the dialog is
    // hidden now (which ends dialog_run and gives the focus back) and
    // removed through the queue.
    wm_window* dec = win->parent && win->parent->handler == decorator_handler ? win->parent : win;
    wm_window_hide(dec);
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
    wm_send_event(win, WM_EVT_CLOSEREQUEST, wm);
    return 0;
}

// The queued removal. The decorator, left empty, goes too: here rather than
// at its next draw, so it never removes itself inside a draw walk.
static void dialog_remove(wm_window* win, window_manager* wm) {
    // Read before the removal, since win is not to be used after it.
    wm_window* dec = win->parent;
    wm_window_remove(win, wm);
    if (dec && dec->handler == decorator_handler && dec->children_count == 0) wm_window_remove(dec, wm);
    recalc_and_draw_root(wm);
}

// Height of one item from the current metrics. Window creation and the height sum in dialog_open
// both use it, so the two agree. Unknown types, a null window and a window that is no dialog give
// 0.
int dialog_item_height(int type, wm_window* win) {
    if (!win) return 0;
    if (!dlg_find(win)) return 0;
    window_manager* wm = win->wm;
    switch (type) {
        case DIALOG_ITEM_EMPTY:
            return wm->metrics.spacing;
        case DIALOG_ITEM_NUMBER:
        case DIALOG_ITEM_NUMBER_HEX:
        case DIALOG_ITEM_FLOAT:
        case DIALOG_ITEM_TIME:
            return wm->metrics.item_ysize_c;
        case DIALOG_ITEM_SLIDER:
            return wm->metrics.item_ysize_b;
        case DIALOG_ITEM_TEXT:
        case DIALOG_ITEM_CHECKBOX:
            return wm->metrics.text_line_ysize;
        case DIALOG_ITEM_LABEL:
            return wm_font_height(win->font, wm);
        case DIALOG_ITEM_POPUP:
            return wm->metrics.item_ysize_a;
    }
    return 0;
}

// Appends to an array that ends with a DIALOG_ITEM_END entry, creating the array when *items is
// null. The array may move when it grows, so an item pointer from an earlier call must not be kept
// across the next one. Null means no memory.
dialog_item* dialog_item_add(dialog_item** items) {
    if (!items) return nullptr;
    int n = 0;
    if (*items)
        while ((*items)[n].type != DIALOG_ITEM_END) n++;
    size_t cap = *items ? smem_get_size(*items) / sizeof(dialog_item) : 0;
    // Room is needed for the new item and the end marker. Capacity grows by 8: six items in 8
    // entries still take a seventh, while with seven, 7 + 2 > 8 and the array grows to 16.
    if ((size_t)n + 2 > cap) {
        size_t size = (cap + 8) * sizeof(dialog_item);
        dialog_item* grown = (dialog_item*)(*items ? smem_resize_zero(*items, size) : smem_alloc(size));
        if (!grown) return nullptr;
        if (!*items) memset(grown, 0, size);
        *items = grown;
    }
    dialog_item* it = &(*items)[n];
    // Two entries are cleared, so the one behind the new item serves as the new end marker.
    memset(it, 0, sizeof(dialog_item) * 2);
    it->type = DIALOG_ITEM_EMPTY;  // taken: the caller sets the real type
    return it;
}

// Linear search; with duplicate ids the first one wins. A null array gives null.
dialog_item* dialog_item_find(dialog_item* items, int32_t id) {
    for (dialog_item* it = items; it && it->type != DIALOG_ITEM_END; it++)
        if (it->id == id) return it;
    return nullptr;
}

// Accepts the decorator or the content. The array stays the dialog's own and is not copied, so
// changes to it show after the next dialog_item_builder call.
dialog_item* dialog_get_items(wm_window* win) {
    dialog_data* d = dlg_find(win);
    return d ? d->items : nullptr;
}

// Adds flags and cannot clear any. DIALOG_FLAG_FREE_ITEMS, set this way, hands the item array over
// to be freed when the dialog closes.
void dialog_set_flags(wm_window* win, uint32_t flags) {
    dialog_data* d = dlg_find(win);
    if (d) d->flags |= flags;
}

static wm_color toggle_color(int on, window_manager* wm) {
    // The weights 166 and 90 add up to 256, so a ticked box shows the button colour with about a
    // third of the selection colour.
    return on ? wm_color_mix(wm->theme.button_color, 166, wm->theme.selection_color, 90)
              : wm->theme.button_color;
}

// Pushes an item's values into its widget, on the first build and on later refreshes. An item
// without a widget is skipped.
static void item_apply(dialog_item* it, bool first, window_manager* wm) {
    wm_window* w = it->win;
    if (!w) return;
    switch (it->type) {
        case DIALOG_ITEM_NUMBER:
        case DIALOG_ITEM_NUMBER_HEX:
        case DIALOG_ITEM_FLOAT:
        case DIALOG_ITEM_TIME:
            if (it->text) text_set_caption(w, it->text);
            text_set_limits(w, it->min, it->max);
            // Relies on the order of the type constants: the two integer kinds come before the two
            // floating ones.
            if (it->type <= DIALOG_ITEM_NUMBER_HEX)
                text_set_int(w, it->val);
            else
                text_set_float(w, it->real_val);
            break;
        case DIALOG_ITEM_SLIDER:
            scrollbar_set_text(w, it->text);
            // The scrollbar counts from 0, so the range is shifted by min. With min -50, max 50
            // and val 10 it holds 60 of 100; dialog_item_callback adds min again and gets 10.
            scrollbar_set_params(w, it->val - it->min, it->max - it->min, 1, 1);
            scrollbar_set_offset(w, it->min);
            scrollbar_set_normal_value(w, it->normal_val - it->min);
            break;
        case DIALOG_ITEM_TEXT:
            text_set_text(w, it->text);
            // From here on the text can be released with smem_free, as dialog_item_callback does
            // at each change. On a refresh the item keeps its string.
            if (first) it->text = smem_strdup(text_get_text(w));  // a managed copy
            break;
        case DIALOG_ITEM_POPUP:
            // The menu is handed to the button once. Clearing the pointer keeps a refresh from
            // handing it over again.
            if (it->menu) {
                button_set_menu(w, it->menu);
                it->menu = nullptr;
            }
            button_set_menu_value(w, it->val);
            break;
        case DIALOG_ITEM_CHECKBOX:
            w->color = toggle_color(it->val, wm);
            break;
    }
}

// The first call creates the widgets, and later calls just push the item values into them. An item
// appended after the first build therefore gets no widget.
void dialog_item_builder(wm_window* win, int show) {
    dialog_data* d = dlg_find(win);
    if (!d) return;
    win = d->win;
    window_manager* wm = win->wm;
    int sp = wm->metrics.spacing;
    int y = sp;
    int n = 1, k = 0;
    for (int i = 0; d->items && d->items[i].type != DIALOG_ITEM_END; i++) {
        dialog_item* it = &d->items[i];
        it->dialog = win;
        int h = dialog_item_height(it->type, win);
        if (d->built && it->win) h = it->win->ysize;
        if (!d->built) {
            wm_window* w = nullptr;
            switch (it->type) {
                case DIALOG_ITEM_NUMBER:
                case DIALOG_ITEM_NUMBER_HEX:
                case DIALOG_ITEM_FLOAT:
                case DIALOG_ITEM_TIME:
                    // The text kind is the item type less one, so the two sets of constants must
                    // keep the same order.
                    wm->args.next_text_kind = it->type - 1;
                    w = wm_window_new("d.item.num", 0, y, 1, h, wm->theme.text_background, win, text_handler,
                                      wm);
                    break;
                case DIALOG_ITEM_SLIDER:
                    wm->args.scrollbar_flags |= 4;
                    w = wm_window_new("d.item.slider", 0, y, 1, h, wm->theme.scroll_color, win,
                                      scrollbar_handler, wm);
                    break;
                case DIALOG_ITEM_TEXT:
                    w = wm_window_new("d.item.txt", 0, y, 1, h, wm->theme.text_background, win, text_handler,
                                      wm);
                    break;
                case DIALOG_ITEM_LABEL:
                    w = wm_window_new(it->text ? it->text : "", 0, y, 1, h, win->color, win, label_handler,
                                      wm);
                    break;
                case DIALOG_ITEM_POPUP:
                    wm->args.next_button_options = 0x4C;
                    w = wm_window_new(it->text ? it->text : "", 0, y, 1, h, wm->theme.button_color, win,
                                      button_handler, wm);
                    break;
                case DIALOG_ITEM_CHECKBOX:
                    wm->args.next_button_options = 0x40;
                    w = wm_window_new(it->text ? it->text : "", 0, y, 1, h, toggle_color(it->val, wm), win,
                                      button_handler, wm);
                    break;
            }
            // Makes the field report while it is being edited, so that the item array follows the
            // widget.
            if (w && (it->type >= DIALOG_ITEM_NUMBER && it->type <= DIALOG_ITEM_TIME))
                text_set_flags(w, text_get_flags(w) | TEXT_FLAG_CALL_ON_CHANGE);
            if (w && it->type == DIALOG_ITEM_TEXT)
                text_set_flags(w, text_get_flags(w) | TEXT_FLAG_CALL_ON_CHANGE);
            int bits = (int)((it->flags >> DIALOG_ITEM_FLAG_ROW_SHIFT) & 15);
            if (bits) n = bits + 1;
            bool last = k + 1 >= n;
            // A row of three gets p = 33: the items run from sp to 33%, from 33% to 66% and from
            // 66% to 100%, each ending sp earlier. The last one uses 100 and not 3 * 33, so the
            // rounding leaves no gap at the right.
            int p = 100 / n;
            if (w) {
                if (k == 0)
                    wm_window_set_controllers(w, 0, sp);
                else
                    wm_window_set_controllers(w, 0, WCTL_PERCENT, p * k);
                wm_window_set_controllers(w, 2, WCTL_PERCENT, last ? 100 : p * (k + 1), WCTL_SUB, sp);
                wm_window_set_action(w, dialog_item_callback, d, wm);
            }
            // Null for an empty item or a failed creation. The row still advances below, so the
            // positions stay in step with the height that dialog_open adds up.
            it->win = w;
            if (last) {
                y += h + sp;
                k = 0;
                n = 1;
            } else {
                k++;
            }
        }
        // Runs after it->win is set, since item_apply reaches the widget through it.
        item_apply(it, !d->built, wm);
        // With several flagged items the last one gets the focus, which is set when the dialog is
        // about to be shown.
        if ((it->flags & DIALOG_ITEM_FLAG_FOCUS) && it->win) d->focus_item = it->win;
    }
    if (show) {
        wm_window* top = win->parent ? win->parent : win;
        wm_window_show(top);
        wm_window_to_front(top);
        wm_regions_recalc(wm);
    }
    d->built = 1;
}

// Copies a widget's new value into its item. An unchanged value returns early, so the dialog's
// action hears about real changes.
int dialog_item_callback(void* user_data, wm_window* widget, window_manager* wm) {
    dialog_data* d = (dialog_data*)user_data;
    if (!d || !d->win || dlg_of(d->win) != d || !d->items) return 0;
    int i = 0;
    while (d->items[i].type != DIALOG_ITEM_END && d->items[i].win != widget) i++;
    dialog_item* it = &d->items[i];
    if (it->type == DIALOG_ITEM_END) return 0;
    switch (it->type) {
        case DIALOG_ITEM_NUMBER:
        case DIALOG_ITEM_NUMBER_HEX: {
            // Reason 0 stands for a change of the content; other reasons, such as Enter, do not
            // touch the value.
            if (text_get_action_reason(widget) != 0) return 0;
            int v = text_get_int(widget);
            if (v == it->val) return 0;
            it->val = v;
            break;
        }
        case DIALOG_ITEM_FLOAT:
        case DIALOG_ITEM_TIME: {
            if (text_get_action_reason(widget) != 0) return 0;
            double v = text_get_float(widget);
            if (v == it->real_val) return 0;
            it->real_val = v;
            break;
        }
        case DIALOG_ITEM_SLIDER: {
            int v = scrollbar_get_value(widget) + it->min;
            if (v == it->val) return 0;
            it->val = v;
            break;
        }
        case DIALOG_ITEM_TEXT:
            if (text_get_action_reason(widget) == 1 && d->buttons_num > 0 && d->buttons && d->buttons[0]) {
                // Enter in the field chooses the first button, as Enter does
                // anywhere else in the dialog: the field keeps the key.
                smem_free(it->text);
                it->text = smem_strdup(text_get_text(widget));
                // The choice may hide the dialog and let its action free things, so the method
                // returns straight away without using the item again.
                dialog_button_action(d, d->buttons[0], wm);
                return 0;
            }
            if (text_get_action_reason(widget) != 0) return 0;
            smem_free(it->text);
            it->text = smem_strdup(text_get_text(widget));
            break;
        case DIALOG_ITEM_POPUP: {
            int v = button_get_menu_value(widget);
            if (v == it->val) return 0;
            it->val = v;
            break;
        }
        case DIALOG_ITEM_CHECKBOX:
            it->val = it->val ? 0 : 1;
            widget->color = toggle_color(it->val, wm);
            wm_window_draw(widget, wm);
            break;
    }
    if ((it->flags & DIALOG_ITEM_FLAG_CALL_HANDLER) && d->win->action_handler) {
        // The offset of 1000 tells items from buttons in the same field: item 2 reports 1002,
        // button 2 reports 2. The answer of the action is ignored here, so it does not close the
        // dialog.
        d->win->action_value = 1000 + i;
        d->win->action_handler(d->win->action_user_data, d->win, wm);
    }
    return 0;
}

// Consumes the arguments left in wm->args. The text and the button names are copied, while the
// item array is used in place and must outlive the dialog.
static void after_create(wm_window* win, dialog_data* d, window_manager* wm) {
    d->win = win;
    d->text = wm->args.next_dialog_text ? smem_strdup(wm->args.next_dialog_text) : nullptr;
    d->items = wm->args.next_dialog_items;
    d->built = 0;
    d->focus_item = nullptr;
    // -1 means no timer, because 0 counts as a valid id when the dialog closes.
    d->timer = -1;
    if (d->text && d->text[0] == '!') {
        // Moves strlen bytes from the second character on, which includes the terminator: for
        // "!Hi" the three bytes are 'H', 'i' and 0.
        memmove(d->text, d->text + 1, strlen(d->text));
        d->timer = wm_timer_add(dialog_pulse, win, 0, wm);
        d->open_time = g_wm_clock.ms();
        d->normal_color = win->color;
    }
    dialog_item_builder(win, 0);
    const char* b = wm->args.next_dialog_buttons;
    if (b) {
        // One more button than there are semicolons: "Yes;No" gives 2, and an empty string gives
        // one button without text.
        int count = 1;
        for (const char* p = b; *p; p++)
            if (*p == ';') count++;
        d->button_names = (char**)smem_alloc(sizeof(char*) * count);
        d->buttons = (wm_window**)smem_alloc(sizeof(wm_window*) * count);
        // The two arrays are used in parallel, so if one is missing both are released and the
        // dialog goes on without buttons.
        if (!d->button_names || !d->buttons) {
            d->button_names = (char**)smem_free(d->button_names);
            d->buttons = (wm_window**)smem_free(d->buttons);
        } else {
            d->buttons_num = count;
            const char* p = b;
            for (int i = 0; i < count; i++) {
                const char* e = strchr(p, ';');
                size_t len = e ? (size_t)(e - p) : strlen(p);
                d->button_names[i] = nullptr;
                d->buttons[i] = nullptr;
                // An empty part keeps its place with a null name. In "OK;;Cancel", Cancel is still
                // index 2, which is what the action receives.
                if (len) {
                    d->button_names[i] = (char*)smem_alloc(len + 1);
                    if (d->button_names[i]) {
                        memcpy(d->button_names[i], p, len);
                        d->button_names[i][len] = 0;
                    }
                }
                p = e ? e + 1 : p + len;
            }
            int S = wm->metrics.spacing, HS = wm->metrics.half_spacing;
            // First pass with normal button sizes. If the row reaches the usual dialog width, or
            // the desktop's where that is smaller, the second pass measures them in the small
            // size.
            int total = S;
            for (int i = 0; i < count; i++) total += button_xsize(d->button_names[i], win->font, 0, wm) + HS;
            int limit = wm->screen.desktop_xsize < wm->metrics.dialog_xsize ? wm->screen.desktop_xsize
                                                                            : wm->metrics.dialog_xsize;
            int small = total >= limit ? 1 : 0;
            // A row wider than the desktop allows wraps: the buttons go on
            // as many rows as they need, so none is cut off.
            int most = wm->screen.desktop_xsize - 2 * wm->metrics.border_size;
            int bw_of[64];
            int row_of[64];
            int x_of[64];
            // The position arrays hold 64 entries, so further names get no button and their window
            // pointers stay null. Code that walks the buttons checks for that.
            int n = count < 64 ? count : 64;
            int rows = 1;
            for (int i = 0, x = S; i < n; i++) {
                bw_of[i] = button_xsize(d->button_names[i], win->font, small, wm);
                // With most 300, S 4, HS 2 and buttons of 120, the second ends at 246 and fits;
                // the third would start at 248 and need 372, so it opens a new row at 4. The test
                // on i keeps the first button in row 0 however wide it is.
                if (i > 0 && most > 0 && x + bw_of[i] + S > most) {
                    rows++;
                    x = S;
                }
                row_of[i] = rows - 1;
                x_of[i] = x;
                x += bw_of[i] + HS;
            }
            d->button_rows = rows;
            int step = wm->metrics.button_ysize + S;
            for (int i = 0; i < n; i++) {
                wm->args.next_button_options |= BUTTON_FLAG_FIT_TEXT;
                wm_window* bt =
                    wm_window_new(d->button_names[i] ? d->button_names[i] : "", x_of[i], 0, bw_of[i],
                                  wm->metrics.button_ysize, wm->theme.button_color, win, button_handler, wm);
                d->buttons[i] = bt;
                if (bt) {
                    wm_window_set_action(bt, dialog_button_action, d, wm);
                    // Rows hang from the bottom edge, so they follow when the dialog is resized.
                    // With two rows, buttons of 30 and S 4, the first row spans 100% - 68 to 100%
                    // - 38 and the second 100% - 34 to 100% - 4.
                    wm_window_set_controllers(bt, 1, WCTL_PERCENT, 100, WCTL_SUB, (rows - row_of[i]) * step);
                    wm_window_set_controllers(bt, 3, WCTL_PERCENT, 100, WCTL_SUB,
                                              (rows - row_of[i] - 1) * step + S);
                }
            }
        }
    }
    clear_next(wm);
}

int dialog_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(dialog_data);
    dialog_data* d = (dialog_data*)win->data;
    if (!d) return wm_widget_no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            after_create(win, d, wm);
            return 1;
        case WM_EVT_DRAW:
            wm_draw_lock(win);
            wm_draw_frect(0, 0, win->xsize, win->ysize, win->color, wm);
            if (d->text) {
                // Whole lines above the buttons only: a text taller than its
                // room shows its beginning, or its end with the flag.
                wm->draw.cur_font_color = wm->theme.color3;
                // The scale chosen in dialog_open is set before measuring, since the height and
                // the line height below depend on it.
                wm->draw.cur_font_scale = d->text_scale > 0 ? d->text_scale : 256;
                int S = wm->metrics.spacing, width = win->xsize - 2 * S;
                int32_t th = 0;
                wm_draw_text_wrapped(d->text, S, S, width, nullptr, &th, 1, wm);
                int room = win->ysize - 2 * S;
                if (d->buttons_num > 0)
                    room -= (d->button_rows > 0 ? d->button_rows : 1) * (wm->metrics.button_ysize + S);
                int lh = wm_font_char_ysize(wm);
                if (th <= room || lh <= 0) {
                    wm_draw_text_wrapped(d->text, S, S, width, nullptr, nullptr, 0, wm);
                } else {
                    // A final newline (a log's) opens no line worth showing.
                    size_t tl = strlen(d->text);
                    int lines = th / lh - (tl && d->text[tl - 1] == '\n' ? 1 : 0), shown = room / lh;
                    int first = (d->flags & DIALOG_FLAG_TEXT_END) ? lines - shown : 0;
                    wm_draw_text_wrapped_lines(d->text, S, S, width, first, shown, wm);
                }
                wm->draw.cur_font_scale = 256;
            }
            wm_draw_flush(wm);
            wm_draw_unlock(wm);
            return 1;
        case WM_EVT_BEFORESHOW:
            // The push notes the old focus and moves it to the dialog, so the focus item has to be
            // set after it.
            dialog_stack_push(win);
            if (d->focus_item) wm_set_focus(d->focus_item, wm);
            return 1;
        case WM_EVT_BEFOREHIDE:
            dialog_stack_pop(win);
            return 1;
        case WM_EVT_BEFORECLOSE:
            // Strings go before the arrays that point to them. The same holds for item texts,
            // which are freed only where an item carries DIALOG_ITEM_FLAG_FREE_TEXT and before the
            // item array itself.
            for (int i = 0; d->button_names && i < d->buttons_num; i++) smem_free(d->button_names[i]);
            d->button_names = (char**)smem_free(d->button_names);
            d->buttons = (wm_window**)smem_free(d->buttons);
            d->buttons_num = 0;
            d->text = (char*)smem_free(d->text);
            for (int i = 0; d->items && d->items[i].type != DIALOG_ITEM_END; i++)
                if (d->items[i].flags & DIALOG_ITEM_FLAG_FREE_TEXT)
                    d->items[i].text = (char*)smem_free(d->items[i].text);
            if (d->flags & DIALOG_FLAG_FREE_ITEMS) d->items = (dialog_item*)smem_free(d->items);
            if (d->timer >= 0) wm_timer_remove(d->timer, wm);
            d->timer = -1;
            // Covers a dialog that is removed without having been hidden. After a normal hide the
            // entry is gone already and this call does nothing.
            dialog_stack_pop(win);
            return 1;
        case WM_EVT_CLOSEREQUEST:
            dialog_remove(win, wm);
            return 1;
        case WM_EVT_BUTTONDOWN: {
            int key = (int)evt->key;
            // Tested before the check for buttons, so Escape also closes a dialog that has none.
            if (key == KEY_ESCAPE) {
                dialog_button_action(d, nullptr, wm);
                return 1;
            }
            if (d->buttons_num <= 0 || !d->buttons) return 0;
            wm_window* b = nullptr;
            // Enter and 'y' choose the first button, 'n' the last when there are at least two, and
            // the digits 1 to 9 choose by position. A key without a button returns 0.
            if (key == KEY_ENTER || key == 'y')
                b = d->buttons[0];
            else if (key == 'n' && d->buttons_num >= 2)
                b = d->buttons[d->buttons_num - 1];
            else if (key >= '1' && key <= '9' && key - '1' < d->buttons_num)
                b = d->buttons[key - '1'];
            if (!b) return 0;
            dialog_button_action(d, b, wm);
            return 1;
        }
    }
    // Focus and pointer events end at the dialog. The test depends on these event constants lying
    // together from WM_EVT_FOCUS to WM_EVT_TOUCHMOVE.
    if (evt->type >= WM_EVT_FOCUS && evt->type <= WM_EVT_TOUCHMOVE) return 1;
    return 0;
}

// The dialog stack -----------------------------------------------------------

struct stack_pair {
    // From slot 1 on, an open dialog, or null for a free slot. Slot 0 is special: both its fields
    // hold the window that had the focus before the first dialog opened.
    wm_window* win;
    // The window that gets the focus when this entry becomes the topmost again; at first the
    // dialog itself, later perhaps a widget inside it.
    wm_window* focus;
};

// The slot count comes from the size of the block, free slots included, so no separate counter has
// to be kept in step.
static int stack_size(window_manager* wm) {
    return wm->windows.dialog_stack ? (int)(smem_get_size(wm->windows.dialog_stack) / sizeof(stack_pair)) : 0;
}

static bool alive(wm_window* w) {
    return w && !(w->flags & WIN_FLAG_REMOVED);
}

// Records an opening dialog and gives it the focus. A dialog already on the stack is left alone,
// so showing it again does not disturb the order.
void dialog_stack_push(wm_window* win) {
    if (!win) return;
    window_manager* wm = win->wm;
    if (!wm->windows.dialog_stack) {
        wm->windows.dialog_stack = smem_alloc(2 * sizeof(stack_pair));
        if (!wm->windows.dialog_stack) return;
        memset(wm->windows.dialog_stack, 0, 2 * sizeof(stack_pair));
    }
    int n = stack_size(wm);
    stack_pair* s = (stack_pair*)wm->windows.dialog_stack;
    for (int i = 1; i < n; i++)
        if (s[i].win == win) return;
    // The new entry goes above the highest one in use. A free slot lower down is not filled, since
    // that would put the new dialog under an older one.
    int top = 0;
    for (int i = n - 1; i >= 1; i--)
        if (s[i].win) {
            top = i;
            break;
        }
    // With no dialog open, the current focus is noted as the place to return to in the end.
    if (top == 0) s[0].win = s[0].focus = wm->windows.focus_win;
    int slot = top + 1;
    if (slot >= n) {
        void* grown = smem_resize_zero(wm->windows.dialog_stack, (size_t)(n + 1) * sizeof(stack_pair));
        if (!grown) return;
        wm->windows.dialog_stack = grown;
        s = (stack_pair*)grown;
    }
    s[slot].win = win;
    s[slot].focus = win;
    wm_window* f = wm->windows.focus_win;
    // If the focus is inside a dialog lower on the stack, that exact widget is noted, so the user
    // comes back to the same field and not just to the dialog.
    if (f) {
        for (int i = 1; i < slot; i++)
            if (s[i].win && wm_window_find_ancestor_by_handler(f, s[i].win->handler) == s[i].win)
                s[i].focus = f;
    }
    // Last, because it changes focus_win, which the steps above still read.
    wm_set_focus(win, wm);
}

// Removes a dialog from the stack and passes the focus on. It may be called twice for one dialog:
// the second call finds no entry and returns.
void dialog_stack_pop(wm_window* win) {
    if (!win) return;
    window_manager* wm = win->wm;
    if (!wm->windows.dialog_stack) return;
    int n = stack_size(wm);
    stack_pair* s = (stack_pair*)wm->windows.dialog_stack;
    int found = 0;
    for (int i = n - 1; i >= 1; i--)
        if (s[i].win == win) {
            found = i;
            break;
        }
    if (!found) return;
    s[found].win = nullptr;
    s[found].focus = nullptr;
    // Closing a dialog under another one leaves the focus with the upper one; the slot just stays
    // empty.
    for (int i = found + 1; i < n; i++)
        if (s[i].win) return;  // a dialog above it is still open
    // Looks for the next open entry below. With A in slot 1 and B in slot 2, closing B returns to
    // A. If A was closed first, closing B skips the empty slot and reaches slot 0, the focus from
    // before both.
    for (int i = found - 1; i >= 0; i--) {
        if (!s[i].win && i > 0) continue;
        wm_window* f = s[i].focus ? s[i].focus : s[i].win;
        // Cleared when the last dialog has gone, so the stack does not hold on to an old window;
        // the next first push notes the focus anew.
        if (i == 0) s[0].win = s[0].focus = nullptr;
        // The noted window may have been removed in the meantime, and then the focus is not moved
        // to it.
        if (alive(f)) wm_set_focus(f, wm);
        return;
    }
}

// The pointer is overwritten with the result of the release, so a later push starts with a new
// stack.
void dialog_stack_deinit(window_manager* wm) {
    if (wm) wm->windows.dialog_stack = smem_free(wm->windows.dialog_stack);
}
