// Colour theme, scaling, interface metrics and interface strings.
#pragma once
#include "wm/types.h"

int wm_parse_color(const char* text, uint8_t* red, uint8_t* green, uint8_t* blue);
wm_color wm_color_from_string(const char* text);
void wm_color_to_string(char* buffer, size_t size, int red, int green, int blue);
wm_color theme_builtin_color(int theme, int index);
// Colour mixes, one per rounding rule (w1 + w2 = 256):
// wm_theme_mix: a x w1 / 256 + b x w2 / 256, each product cut on its own (the
// theme's derived colours only); wm_color_mix: (a x w1 + b x w2) / 256, one
// division (every widget's fixed mix); wm_color_average: (a + b) / 2, the
// half tones; wm_button_shade: one eighth toward c_3, the frame colour.
wm_color wm_theme_mix(wm_color a, int w1, wm_color b, int w2);
wm_color wm_color_mix(wm_color a, int w1, wm_color b, int w2);
wm_color wm_color_average(wm_color a, wm_color b);
wm_color wm_button_shade(wm_color a, window_manager* wm);
void wm_theme_init(window_manager* wm);
void wm_scale_setup(window_manager* wm);
int wm_scale_for_ppi(int ppi, int zoom, float scale, float font_scale);
// Whether the ready-made dialogs keep every control on a screen of xsize x
// ysize at a device PPI, scale and font scale (256 = 1.0); the largest value
// of one of the three (which: 0 PPI, 1 scale, 2 font scale) in lowest ..
// highest that does, the others fixed (lowest when none does).
int wm_interface_fits(int ppi, int scale, int font_scale, int xsize, int ysize, window_manager* wm);
int wm_interface_max(int which, int ppi, int scale, int font_scale, int lowest, int highest, int xsize,
                     int ysize, window_manager* wm);
// The scales fitted to the screen (logged when brought down) and the
// metrics from them; at the start.
void wm_metrics_init(window_manager* wm);
// The screen changed size: the scales asked for at the start fitted to it
// again (the same log lines), fonts and metrics with them. 1 when anything
// changed: what was laid out with the old metrics must be laid out again.
int wm_scale_refit(window_manager* wm);
const char* wm_ui_string(int index);
