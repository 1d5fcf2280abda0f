// Start and shut-down of the window manager: options from the profile, the
// device set, scaling, fonts, metrics and theme.
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/video.h"
#include "wm/widgets.h"

#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "base/stime_text.h"

// Gives the clock table an entry with exactly the signature its sleep slot needs: a plain int in,
// nothing out.
static void clock_sleep_ms(int ms) {
    stime_sleep_ms(ms);
}

wm_clock g_wm_clock = {stime_ticks, stime_ms, clock_sleep_ms};

// Read once per start, in fill_device_table; null means the built-in tables are used.
static const wm_device_table* g_device_override = nullptr;

// Only the pointer is kept here, and the table is copied during wm_init. So call this before
// wm_init and keep the table alive until then; a manager that is already running keeps its own
// copy. Passing null brings back the built-in choice.
void wm_set_device_override(const wm_device_table* dev) {
    g_device_override = dev;
}

static const wm_app_hooks* g_app_hooks = nullptr;

// The hooks are not copied: the pointer is followed on each event and each text input change, so
// the structure must stay alive while it is installed. Null removes the hooks.
void wm_set_app_hooks(const wm_app_hooks* hooks) {
    g_app_hooks = hooks;
}

// Returns 0 when no hooks are installed or the event slot is empty, the same as a hook that
// returns 0.
int wm_app_event_hook(wm_event* event, window_manager* wm) {
    const wm_app_hooks* h = g_app_hooks;
    return h && h->event_hook ? h->event_hook(event, wm) : 0;
}

// Works out from the focused window whether text input should be on, and tells the application
// only when that differs from the last state. No focus, a removed or hidden window, or one without
// text data all count as off.
void wm_text_input_follow_focus(window_manager* wm) {
    wm_window* f = wm->windows.focus_win;
    int on = 0;
    if (f && !(f->flags & WIN_FLAG_REMOVED) && f->visible) {
        text_data* t = (text_data*)wm_widget_data(f, text_handler, sizeof(text_data));
        on = t && (t->state & 0x20) && !(t->state & 0x02);
    }
    if (on == wm->windows.text_input_on) return;
    // Recorded before the hook runs and even when there is none, so a repeated call with the same
    // focus returns early.
    wm->windows.text_input_on = (uint8_t)on;
    const wm_app_hooks* h = g_app_hooks;
    if (h && h->text_input) h->text_input(on);
}

// Indexed by bit number: entry 0 names bit 0 and entry 15 names bit 15. Bit 14 has no name and the
// log skips it, but its null must stay or the last name would shift.
static const char* const g_flag_names[16] = {
    "SCALABLE",        "NOBORDER",       "FULLSCREEN",
    "MAXIMIZED",       "TOUCHCONTROL",   "OPTIMIZE_MOVE_EVENTS",
    "NOSCREENROTATE",  "LANDSCAPE_ONLY", "PORTRAIT_ONLY",
    "NOCURSOR",        "VSYNC",          "FRAMEBUFFER",
    "NOWINDOW",        "NOSYSBARS",      nullptr,
    "NO_FONT_UPSCALE",
};

// Tests for the key, not for a true value: -1 stands for absent, so a key set to 0 still counts as
// present.
static bool opt_present(const char* key) {
    return sprofile_get_int_value(key, -1, nullptr) != -1;
}

// Picks the drawing and window functions for this run, with the strongest choice last: an override
// replaces everything, NOWINDOW replaces the whole table, and FRAMEBUFFER swaps just the three
// drawing calls. With both flags set, NOWINDOW wins. Needs wm->flags to be final.
static void fill_device_table(window_manager* wm) {
    wm_device_table& d = wm->video.dev;
    if (g_device_override) {
        d = *g_device_override;
        return;
    }
    d = {device_event_handler,      device_start,         device_end,
         device_draw_line,          device_draw_frect,    device_draw_image,
         device_screen_lock,        device_screen_unlock, device_vsync,
         device_redraw_framebuffer, device_reserved_slot};
    if (wm->flags & WM_FLAG_FRAMEBUFFER) {
        d.draw_line = fb_draw_line;
        d.draw_frect = fb_draw_frect;
        d.draw_image = fb_draw_image;
    }
    if (wm->flags & WM_FLAG_NOWINDOW) {
        d = {nowin_device_event_handler,      nowin_device_start,         nowin_device_end,
             nowin_device_draw_line,          nowin_device_draw_frect,    nowin_device_draw_image,
             nowin_device_screen_lock,        nowin_device_screen_unlock, nowin_device_vsync,
             nowin_device_redraw_framebuffer, nowin_device_reserved_slot};
    }
}

int wm_init(const char* name, int xsize, int ysize, uint32_t flags, window_manager* wm) {
    if (!wm) return 1;
    // Wipes the whole record, so anything a caller stored in it beforehand is lost, and later code
    // can rely on zero for fields not set here.
    memset((void*)wm, 0, sizeof(*wm));
    wm->engine = (kestrel_engine*)wm;
    wm->queue.frame_evt.type = WM_EVT_FRAME;
    smutex_init(&wm->queue.events_mutex, 0);
    smutex_init(&wm->video.mutex2, 0);
    wm->windows.pointer_x = -1;
    wm->windows.pointer_y = -1;
    wm->queue.key_repeat_timer = -1;
    wm->shortcuts = shortcuts_new();
    wm->screen.vcap_fps = 30;
    wm->screen.vcap_param = 1000;
    wm->prefs.prefs_page_ysize = 200;

    // Options.
    const char* wname = sprofile_get_str_value("windowname", name, nullptr);
    // A private copy, released by wm_deinit or by the failure path below, so the caller's string
    // need not outlive this call.
    wm->name = wname ? smem_strdup(wname) : nullptr;
    int v = sprofile_get_int_value("rotate", 0, nullptr);
    // Degrees become quarter turns: 270 gives 3, 450 gives 5 % 4 = 1, and 45 gives 0. Zero or less
    // keeps the caller's rotation.
    if (v >= 1)
        flags = (flags & ~(uint32_t)WM_FLAG_ROTATE_MASK) | ((uint32_t)((v / 90) % 4) << WM_FLAG_ROTATE_SHIFT);
    v = sprofile_get_int_value("zoom", 0, nullptr);
    if (v >= 1) flags = (flags & ~(uint32_t)WM_FLAG_ZOOM_MASK) | ((uint32_t)(v % 8) << WM_FLAG_ZOOM_SHIFT);
    if (opt_present("fullscreen")) flags |= WM_FLAG_FULLSCREEN;
    if (opt_present("maximized")) flags |= WM_FLAG_MAXIMIZED;
    if (opt_present("vsync")) flags |= WM_FLAG_VSYNC;
    if (opt_present("noborder")) flags |= WM_FLAG_NOBORDER;
    if (opt_present("nocursor")) flags |= WM_FLAG_NOCURSOR;
    if (opt_present("nosysbars")) flags |= WM_FLAG_NOSYSBARS;
    if (opt_present("no_font_upscale")) flags |= WM_FLAG_NO_FONT_UPSCALE;
    // Three outcomes: 1 turns the flag on, 0 turns it off, and any other value or no key leaves
    // the caller's choice.
    v = sprofile_get_int_value("framebuffer", -1, nullptr);
    if (v == 1) flags |= WM_FLAG_FRAMEBUFFER;
    if (v == 0) flags &= ~(uint32_t)WM_FLAG_FRAMEBUFFER;
    if (opt_present("nowin")) flags |= WM_FLAG_NOWINDOW;
    flags |= WM_FLAG_OPTIMIZE_MOVE_EVENTS;
    if (sprofile_get_int_value("swap_behavior", 0, nullptr)) wm->screen.direct_draw = 1;
    wm->screen.screen_ppi = sprofile_get_int_value("ppi", 0, nullptr);
    // Scales are given in 256ths, so 384 means 1.5. A result of 0 means not set; it is replaced by
    // 1.0 only after the device start, which receives wm and can supply a value first.
    wm->screen.screen_scale = (float)sprofile_get_int_value("scale", 0, nullptr) / 256.0f;
    wm->screen.screen_font_scale = (float)sprofile_get_int_value("fscale", 0, nullptr) / 256.0f;
    // Automatic: the on-screen keyboard only on a touch screen; a desktop
    // has a physical keyboard.
    wm->settings.show_virt_kbd = (flags & WM_FLAG_TOUCHCONTROL) ? 1 : 0;
    if (opt_present("hide_virt_kbd")) wm->settings.show_virt_kbd = 0;
    // Tested last, so showing wins when both keyboard options are given.
    if (opt_present("show_virt_kbd")) wm->settings.show_virt_kbd = 1;
    wm->settings.show_zoom_buttons = sprofile_get_int_value("zoombtns", -1, nullptr) == 1 ? 1 : 0;
    wm->settings.double_click_time = sprofile_get_int_value("doubleclick", 200, nullptr);
    wm->queue.ar_d1 = sprofile_get_int_value("ar_d1", 333, nullptr);
    wm->queue.ar_f1 = sprofile_get_int_value("ar_f1", 20, nullptr);
    wm->queue.ar_d2 = sprofile_get_int_value("ar_d2", 500, nullptr);
    wm->queue.ar_f2 = sprofile_get_int_value("ar_f2", 20, nullptr);
    wm->font.font_medium_mono = (int8_t)sprofile_get_int_value("font_mm", 0, nullptr);
    wm->font.font_big = (int8_t)sprofile_get_int_value("font_b", 1, nullptr);
    wm->font.font_small = (int8_t)sprofile_get_int_value("font_s", 0, nullptr);
    wm->font.default_font = wm->font.font_big;
    wm->settings.max_fps = sprofile_get_int_value("maxfps", 60, nullptr);
    if (wm->settings.max_fps < 0) {
        slog_printf("WM: maxfps %d is negative; no frame limit\n", wm->settings.max_fps);
        wm->settings.max_fps = 0;
    }
    wm->theme.builtin_theme = sprofile_get_int_value("builtin_theme", 3, nullptr);
    // Must be stored before fill_device_table and the device start, which work from wm rather than
    // the local variable.
    wm->flags = flags;
    int zoom = (int)((flags & WM_FLAG_ZOOM_MASK) >> WM_FLAG_ZOOM_SHIFT);
    // Zoom 0 and 1 both mean unscaled, so later code can divide by this value.
    wm->screen.screen_zoom = zoom >= 2 ? zoom : 1;
    wm->screen.screen_angle = 0;

    slog_printf("WM: initializing...\n");

    fill_device_table(wm);
    wm_draw_unlock(wm);  // drawing state: no scope, full opacity
    // A table without a start function is treated as a failed start.
    int err = wm->video.dev.start ? wm->video.dev.start(wm->name, xsize, ysize, wm) : -1;
    if (err) {
        slog_printf("Error in device_start() %d\n", err);
        // The engine main does not call wm_deinit after a failed start.
        shortcuts_remove(wm->shortcuts, wm);
        wm->shortcuts = nullptr;
        smem_free(wm->name);
        wm->name = nullptr;
        smutex_destroy(&wm->queue.events_mutex);
        smutex_destroy(&wm->video.mutex2);
        return 1;
    }

    if (wm->screen.screen_ppi == 0) wm->screen.screen_ppi = 110;
    // Comes after the default so that it applies to either source: 110 at zoom 2 becomes 55, and
    // at zoom 3 becomes 36 by integer division.
    if (wm->screen.screen_zoom >= 2) wm->screen.screen_ppi /= wm->screen.screen_zoom;
    if (wm->screen.screen_scale == 0) wm->screen.screen_scale = 1.0f;
    if (wm->screen.screen_font_scale == 0) wm->screen.screen_font_scale = 1.0f;
    if (wm->font.font_zoom == 0) wm->font.font_zoom = 256;

    // Applied after the device start, so the profile has the last word over flags changed there.
    // With both options present, pencontrol wins.
    if (opt_present("touchcontrol")) wm->flags |= WM_FLAG_TOUCHCONTROL;
    if (opt_present("pencontrol")) wm->flags &= ~(uint32_t)WM_FLAG_TOUCHCONTROL;
    wm->settings.control_type = (wm->flags & WM_FLAG_TOUCHCONTROL) ? 1 : 0;
    if (wm->video.dev.vsync) wm->video.dev.vsync((wm->flags & WM_FLAG_VSYNC) ? 1 : 0, wm);

    slog_printf("WM: %d x %d; PPI %d; lang %s\n", wm->screen.screen_xsize, wm->screen.screen_ysize,
                wm->screen.screen_ppi, slocale_get_lang());
    if (wm->screen.screen_angle) slog_printf("WM: screen_angle = %d\n", wm->screen.screen_angle * 90);
    if (wm->screen.screen_zoom > 1) slog_printf("WM: screen_zoom = %d\n", wm->screen.screen_zoom);
    if (wm->screen.screen_scale != 1.0f)
        slog_printf("WM: screen_scale = %d / 256\n", (int)(wm->screen.screen_scale * 256));
    if (wm->screen.screen_font_scale != 1.0f)
        slog_printf("WM: screen_font_scale = %d / 256\n", (int)(wm->screen.screen_font_scale * 256));
    if (wm->font.font_zoom != 256) slog_printf("WM: font_zoom = %d\n", wm->font.font_zoom);
    if (wm->flags & ~(uint32_t)(WM_FLAG_ROTATE_MASK | WM_FLAG_ZOOM_MASK)) {
        char line[256] = "WM: flags ";
        for (int b = 0; b < 16; b++) {
            if ((wm->flags & (1u << b)) && g_flag_names[b]) {
                // Leaves room for the separating space as well as the terminator, so the second
                // strncat always fits.
                strncat(line, g_flag_names[b], sizeof(line) - strlen(line) - 2);
                strncat(line, " ", sizeof(line) - strlen(line) - 1);
            }
        }
        slog_printf("%s\n", line);
    }

    // These run only now because resolution, scales and font zoom have their final values from
    // here on.
    wm_fonts_init(wm);
    wm_metrics_init(wm);
    wm_theme_init(wm);
    stime_set_labels(wm_ui_string);  // durations use the interface's own unit names

    slog_printf("WM: ready\n");
    wm_touch_geometry_publish(wm);
    // Set last, once everything above is ready; wm_deinit clears it first.
    wm->active = 1;
    return 0;
}

// For a manager whose wm_init returned 0. After a failed start the mutexes are already destroyed
// and must not be destroyed again.
void wm_deinit(window_manager* wm) {
    if (!wm) return;
    wm->active = 0;
    if (wm->windows.text_input_on) {
        // With no focus the function below computes off, which differs from the recorded on, so
        // the application hears that text input has ended.
        wm->windows.focus_win = nullptr;
        wm_text_input_follow_focus(wm);
    }
    for (uint32_t i = 0; i < wm->windows.trash_capacity; i++) {
        // Slots may be empty anywhere in the array, so the scan covers the full capacity. Each
        // window here owns its name and four controller blocks, which go before the window itself.
        wm_window* w = wm->windows.trash[i];
        if (!w) continue;
        smem_free(w->name);
        for (int l = 0; l < 4; l++) smem_free(w->controllers[l]);
        smem_free(w);
    }
    smem_free(wm->windows.trash);
    wm->windows.trash = nullptr;
    wm->windows.trash_capacity = 0;
    wm_fonts_deinit(wm);
    if (wm->screen.screen_lock_counter > 0) {
        slog_printf("WM: WARNING. Screen is still locked (%d)\n", wm->screen.screen_lock_counter);
        // A device whose unlock does not count down must not hang us.
        for (int guard = 0; wm->screen.screen_lock_counter > 0 && guard < 1000000; guard++) {
            if (!wm->video.dev.screen_unlock) break;
            wm->video.dev.screen_unlock(nullptr, wm);
        }
    }
    dialog_stack_deinit(wm);
    smem_free(wm->name);
    wm->name = nullptr;
    wm_draw_deinit(wm);
    fdialog_state_deinit(wm);
    shortcuts_remove(wm->shortcuts, wm);
    wm->shortcuts = nullptr;
    // The device closes after fonts, dialogs and drawing state are released, and the mutexes go
    // last.
    if (wm->video.dev.end) wm->video.dev.end(wm);
    smutex_destroy(&wm->queue.events_mutex);
    smutex_destroy(&wm->video.mutex2);
}

// Only raises a flag; nothing is torn down here.
void wm_request_exit(window_manager* wm) {
    if (wm) wm->exit_request = 1;
}

// Keeps the stored flag and the device in step, and can be used while the manager runs. A device
// without a vsync function still gets the flag recorded.
void wm_set_vsync(int on, window_manager* wm) {
    if (!wm) return;
    if (on)
        wm->flags |= WM_FLAG_VSYNC;
    else
        wm->flags &= ~(uint32_t)WM_FLAG_VSYNC;
    if (wm->video.dev.vsync) wm->video.dev.vsync(on, wm);
}
