// The headless video device (no drawing, a 128 x 128 software screen) and
// what every device shares: the frame pacing that drives the loop's
// per-frame work, the rotated safe area and the software screen.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/theme.h"
#include "wm/video.h"

// Paces the window manager's frames, rotates its safe area and sets up the software framebuffer
// that the nowin device starts with. The event handler runs the platform hook, sleeps while no
// events wait, then calls the pacing, which raises frame_flag once frame_ticks have passed since
// prev_frame_time. The soft screen start must run first, as it sets the tick values both steps
// read.
void wm_device_frame_pacing(window_manager* wm) {
    uint32_t now = g_wm_clock.ticks();
    if (now - wm->video.prev_frame_time >= wm->video.frame_ticks) {
        wm->video.frame_flag = 1;
        wm->video.prev_frame_time = now;
    }
}

// Turns the safe rectangle by screen_angle quarter turns, then swaps the sizes for odd angles. It
// overwrites its own input, so run it once per fresh set of unrotated values. With a 320 x 480
// screen, safe area 0,20 320 x 440 and angle 1, x becomes 480 - 20 - 440 = 20, y becomes 0, and
// the area is 440 x 320.
void wm_device_rotate_safe_area(window_manager* wm) {
    int W = wm->screen.screen_xsize, H = wm->screen.screen_ysize;
    int x = wm->screen.screen_safe_x, y = wm->screen.screen_safe_y, w = wm->screen.screen_safe_xsize,
        h = wm->screen.screen_safe_ysize;
    switch (wm->screen.screen_angle & 3) {
        case 1:
            wm->screen.screen_safe_x = H - y - h;
            wm->screen.screen_safe_y = x;
            break;
        case 2:
            wm->screen.screen_safe_x = W - x - w;
            wm->screen.screen_safe_y = H - y - h;
            break;
        case 3:
            wm->screen.screen_safe_x = y;
            wm->screen.screen_safe_y = W - x - w;
            break;
    }
    if (wm->screen.screen_angle & 1) {
        wm->screen.screen_safe_xsize = h;
        wm->screen.screen_safe_ysize = w;
        wm->screen.screen_xsize = H;
        wm->screen.screen_ysize = W;
    }
}

void nowin_device_event_handler(window_manager* wm) {
    if (!wm) return;
    wm_platform_loop_hook(wm);
    if (wm->video.frame_ticks && wm->queue.events_count == 0) {
        // Sleep what is left of the frame interval, rounded up to whole ms:
        // a fixed 1000 / maxfps ms sleep is shorter than a frame and would
        // make every other loop miss it.
        uint32_t since = g_wm_clock.ticks() - wm->video.prev_frame_time;
        // The subtraction below is unsigned, so an overdue frame must skip it or left would wrap
        // to a huge sleep.
        if (since < wm->video.frame_ticks) {
            uint32_t left = wm->video.frame_ticks - since;
            g_wm_clock.sleep_ms((int)((left + 49) / 50));
        }
    }
    wm_device_frame_pacing(wm);
}

// Shared by the devices that keep a software screen.
int wm_device_soft_screen_start(int xsize, int ysize, window_manager* wm) {
    wm->screen.screen_xsize = xsize;
    wm->screen.screen_ysize = ysize;
    wm->video.real_window_width = xsize;
    wm->video.real_window_height = ysize;
    wm->screen.screen_safe_x = 0;
    wm->screen.screen_safe_y = 0;
    wm->screen.screen_safe_xsize = xsize;
    wm->screen.screen_safe_ysize = ysize;
    // Needs the unrotated fields set above and may swap the screen size, so the framebuffer size
    // is read only afterwards.
    wm_device_rotate_safe_area(wm);
    if (wm->screen.screen_ppi == 0) wm->screen.screen_ppi = 110;
    wm_scale_setup(wm);
    int w = wm->screen.screen_xsize, h = wm->screen.screen_ysize;
    wm->video.fb = (wm_color*)smem_alloc((size_t)w * (size_t)h * 4);
    if (wm->video.fb) memset(wm->video.fb, 0, (size_t)w * (size_t)h * 4);
    wm->video.fb_xpitch = 1;
    // Pitches count pixels: at width 128, pixel (3, 2) is element 2 * 128 + 3 = 259.
    wm->video.fb_ypitch = w;
    wm->video.fb_offset = 0;
    wm->video.fb_xsize = w;
    wm->video.fb_ysize = h;
    wm->video.prev_frame_time = 0;
    wm->video.frame_len_ms = wm->settings.max_fps > 0 ? 1000 / wm->settings.max_fps : 0;
    // A tick is 1/50 ms, so 60 fps gives 833 ticks. Zero means no limit: the handler never sleeps
    // and each pacing call raises the flag.
    wm->video.frame_ticks = wm->settings.max_fps > 0 ? 50000 / (uint32_t)wm->settings.max_fps : 0;
    return 0;
}

void wm_device_soft_screen_end(window_manager* wm) {
    smem_free(wm->video.fb);
    // The image code tests fb to choose between software and GL, so it must not keep a freed
    // address.
    wm->video.fb = nullptr;
}

// The requested size is ignored; a null manager returns 1.
int nowin_device_start(const char* name, int xsize, int ysize, window_manager* wm) {
    if (!wm) return 1;
    return wm_device_soft_screen_start(128, 128, wm);
}

void nowin_device_end(window_manager* wm) {
    if (wm) wm_device_soft_screen_end(wm);
}

void nowin_device_draw_line(int, int, int, int, wm_color, window_manager*) {}
void nowin_device_draw_frect(int, int, int, int, wm_color, window_manager*) {}
void nowin_device_draw_image(int, int, int, int, int, int, wm_image*, window_manager*) {}
void nowin_device_screen_lock(wm_window*, window_manager*) {}
void nowin_device_screen_unlock(wm_window*, window_manager*) {}
void nowin_device_vsync(int, window_manager*) {}

void nowin_device_redraw_framebuffer(window_manager* wm) {
    // Nothing is copied out; clearing the flag alone marks the change as shown.
    if (wm && wm->screen.screen_changed && !wm->exit_request) wm->screen.screen_changed = 0;
}

void nowin_device_reserved_slot(window_manager*) {}
