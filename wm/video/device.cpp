// The headless video device: no drawing, a 128 x 128 software screen and
// the frame pacing that drives the loop's per-frame work.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/wm.h"

// Keeps a software screen and paces the main loop for a device that shows nothing. Starting sets
// the geometry, turns it by the screen angle, sets up the scale and then allocates the pixels;
// each pass of the event handler runs the platform hook, sleeps if no event waits, and raises
// frame_flag once the interval is over. The drawing slots are empty. Time is in ticks of 50 per
// millisecond, and the unsigned subtraction stays right when the counter wraps.
void wm_device_frame_pacing(window_manager* wm) {
    uint32_t now = g_wm_clock.ticks();
    if (now - wm->prev_frame_time >= wm->frame_ticks) {
        wm->frame_flag = 1;
        wm->prev_frame_time = now;
    }
}

void wm_device_rotate_safe_area(window_manager* wm) {
    int W = wm->screen_xsize, H = wm->screen_ysize;
    // Copied first because the cases overwrite the fields they read. With angle 1, a 320 x 240
    // screen and a safe area of 300 x 200 at (10, 20), the result is 200 x 300 at (20, 10) on a
    // 240 x 320 screen. A second call would turn it again.
    int x = wm->screen_safe_x, y = wm->screen_safe_y, w = wm->screen_safe_xsize, h = wm->screen_safe_ysize;
    switch (wm->screen_angle & 3) {
        case 1: wm->screen_safe_x = H - y - h; wm->screen_safe_y = x; break;
        case 2: wm->screen_safe_x = W - x - w; wm->screen_safe_y = H - y - h; break;
        case 3: wm->screen_safe_x = y; wm->screen_safe_y = W - x - w; break;
    }
    if (wm->screen_angle & 1) {
        wm->screen_safe_xsize = h;
        wm->screen_safe_ysize = w;
        wm->screen_xsize = H;
        wm->screen_ysize = W;
    }
}

void nowin_device_event_handler(window_manager* wm) {
    if (!wm) return;
    wm_platform_loop_hook(wm);
    if (wm->frame_ticks && wm->events_count == 0) {
        // Sleep what is left of the frame interval, rounded up to whole ms:
        // a fixed 1000 / maxfps ms sleep is shorter than a frame and would
        // make every other loop miss it.
        uint32_t since = g_wm_clock.ticks() - wm->prev_frame_time;
        if (since < wm->frame_ticks) {
            uint32_t left = wm->frame_ticks - since;
            // At 60 frames a second the interval is 833 ticks, which rounds up to 17 ms.
            g_wm_clock.sleep_ms((int)((left + 49) / 50));
        }
    }
    wm_device_frame_pacing(wm);
}

// Shared by the devices that keep a software screen.
int wm_device_soft_screen_start(int xsize, int ysize, window_manager* wm) {
    wm->screen_xsize = xsize;
    wm->screen_ysize = ysize;
    wm->real_window_width = xsize;
    wm->real_window_height = ysize;
    wm->screen_safe_x = 0;
    wm->screen_safe_y = 0;
    wm->screen_safe_xsize = xsize;
    wm->screen_safe_ysize = ysize;
    wm_device_rotate_safe_area(wm);
    if (wm->screen_ppi == 0) wm->screen_ppi = 110;
    wm_scale_setup(wm);
    // Read again after the turn and the scale setup, so the buffer has the final size. Pixel (x,
    // y) lies at index y * w + x.
    int w = wm->screen_xsize, h = wm->screen_ysize;
    wm->fb = (wm_color*)smem_alloc((size_t)w * (size_t)h * 4);
    if (wm->fb) memset(wm->fb, 0, (size_t)w * (size_t)h * 4);
    wm->fb_xpitch = 1;
    wm->fb_ypitch = w;
    wm->fb_offset = 0;
    wm->fb_xsize = w;
    wm->fb_ysize = h;
    wm->prev_frame_time = 0;
    wm->frame_len_ms = wm->max_fps > 0 ? 1000 / wm->max_fps : 0;
    wm->frame_ticks = wm->max_fps > 0 ? 50000 / (uint32_t)wm->max_fps : 0;
    return 0;
}

void wm_device_soft_screen_end(window_manager* wm) {
    smem_free(wm->fb);
    wm->fb = nullptr;
}

int nowin_device_start(const char* name, int xsize, int ysize, window_manager* wm) {
    if (!wm) return 1;
    // The requested size is ignored.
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
    // Nothing is presented, so clearing the mark is all that completes the redraw.
    if (wm && wm->screen_changed && !wm->exit_request) wm->screen_changed = 0;
}

void nowin_device_reserved_slot(window_manager*) {}
