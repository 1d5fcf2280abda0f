// Video devices: the headless and software-framebuffer sets, frame pacing,
// the OpenGL ES device with its toolkit, and the platform side it needs.
#pragma once
#include "wm/types.h"

// What the GL device needs of the platform view: the recursive GL lock,
// present, the per-iteration hook and the screen geometry in pixels.
struct wm_gl_geometry {
    int32_t xsize, ysize;
    int32_t safe_x, safe_y, safe_xsize, safe_ysize;
    int32_t ppi;  // content scale x 160
    int32_t changes, changes_handled;
    int32_t redraws;  // raised whenever the window's picture was lost
};
struct wm_gl_platform {
    int (*lock)(window_manager* wm);
    void (*unlock)(window_manager* wm);
    void (*present)(window_manager* wm);
    void (*loop_hook)(window_manager* wm);
    int (*geometry)(window_manager* wm, wm_gl_geometry* g);  // 0, or -1 without a view
    void (*set_changes_handled)(window_manager* wm, int32_t value);
    uint32_t (*framebuffer)(window_manager* wm);  // the view's own framebuffer, 0 for the default
};

// Video devices. The headless set:
void nowin_device_event_handler(window_manager* wm);
int nowin_device_start(const char* name, int xsize, int ysize, window_manager* wm);
void nowin_device_end(window_manager* wm);
void nowin_device_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm);
void nowin_device_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
void nowin_device_draw_image(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                             window_manager* wm);
void nowin_device_screen_lock(wm_window* win, window_manager* wm);
void nowin_device_screen_unlock(wm_window* win, window_manager* wm);
void nowin_device_vsync(int on, window_manager* wm);
void nowin_device_redraw_framebuffer(window_manager* wm);
void nowin_device_reserved_slot(window_manager* wm);
// Frame pacing shared by the devices: raise the frame flag once per interval.
void wm_device_frame_pacing(window_manager* wm);
// Turns the safe area by the screen angle and swaps sizes for odd angles.
void wm_device_rotate_safe_area(window_manager* wm);
// Start and end of a device that keeps a software screen of this size.
int wm_device_soft_screen_start(int xsize, int ysize, window_manager* wm);
void wm_device_soft_screen_end(window_manager* wm);
// Software-framebuffer drawing slots (option "framebuffer").
void fb_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm);
void fb_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
void fb_draw_image(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                   window_manager* wm);
// Replaces the device set that wm_init picks (null: back to the flags);
// the software test screen uses it.
void wm_set_device_override(const wm_device_table* dev);

// OpenGL ES device and its toolkit.
int wm_gl_lock(window_manager* wm);
void wm_gl_unlock(window_manager* wm);
int wm_gl_init(window_manager* wm);
void wm_gl_default_blend(window_manager* wm);
int wm_gl_programs_init(window_manager* wm);
void wm_gl_programs_deinit(window_manager* wm);
void wm_gl_frame_begin(window_manager* wm);
void wm_gl_reset_viewport(window_manager* wm);
void wm_gl_reset_program(window_manager* wm);
void wm_gl_bind_framebuffer(uint32_t framebuffer, window_manager* wm);
uint32_t wm_gl_compile_shader(const char* source, uint32_t type);
char* wm_gl_print_source(const char* text, int first_number);
uint32_t wm_gl_link_program(uint32_t vertex_shader, uint32_t fragment_shader);
wm_gl_program* wm_gl_program_new(uint32_t vertex_shader, uint32_t fragment_shader);
void wm_gl_program_remove(wm_gl_program* program);
int wm_gl_program_uniform(wm_gl_program* program, int slot, const char* name);
int wm_gl_program_attribute(wm_gl_program* program, int slot, const char* name);
void wm_gl_program_enable_attribs(wm_gl_program* program, uint32_t mask);
void wm_gl_use_program(wm_gl_program* program, window_manager* wm);
void wm_gl_draw_polygon(const wm_polygon* polygon, window_manager* wm);
void wm_gl_draw_textured_quad(int x, int y, int xsize, int ysize, wm_image* img, window_manager* wm, float tx,
                              float ty, float txsize, float tysize);
// The platform side of the devices, installed by the shell's bridge when
// it starts the engine (null: no view); tests install their own. The
// headless device runs the table's per-frame hook too.
void wm_gl_set_platform(const wm_gl_platform* platform);
void wm_platform_loop_hook(window_manager* wm);
void device_event_handler(window_manager* wm);
int device_start(const char* name, int xsize, int ysize, window_manager* wm);
void device_end(window_manager* wm);
void device_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm);
void device_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
void device_draw_image(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                       window_manager* wm);
void device_screen_lock(wm_window* win, window_manager* wm);
void device_screen_unlock(wm_window* win, window_manager* wm);
void device_vsync(int on, window_manager* wm);
void device_redraw_framebuffer(window_manager* wm);
void device_reserved_slot(window_manager* wm);
