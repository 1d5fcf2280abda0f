// The colour theme: the 25 built-in themes and the colours derived from a
// theme's four base colours, each overridable in the profile.
#include "base/sprofile.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/theme.h"

// Theme colours as 0xRRGGBB (the order of the text form).
static const uint32_t g_themes[25][4] = {
    {0x000000, 0x001000, 0x78c878, 0xffffff}, {0xffffff, 0x96918c, 0x3c3228, 0x000000},
    {0x000000, 0x0e180e, 0x82dc82, 0xffffff}, {0x000000, 0x141414, 0xb4b4b4, 0xffffff},
    {0x000000, 0x140000, 0xf08282, 0xffffff}, {0x000000, 0x000014, 0x8c8cf0, 0xffffff},
    {0xffffff, 0x8c8c8c, 0x323232, 0x000000}, {0xffffff, 0x828c96, 0x28323c, 0x000000},
    {0xffffff, 0x826e64, 0x50140a, 0x000000}, {0x000000, 0x0a0a28, 0x7878dc, 0xffffff},
    {0x000000, 0x140014, 0xc878c8, 0xffffff}, {0x000000, 0x141400, 0x00d264, 0xffffff},
    {0x000000, 0x282828, 0xbebebe, 0xffffff}, {0xffffff, 0x50505a, 0x101020, 0x000000},
    {0xffffff, 0x505a50, 0x102010, 0x000000}, {0xffffff, 0x466464, 0x102828, 0x000000},
    {0xffffff, 0x4664b4, 0x102828, 0x000000}, {0x000000, 0x0a1414, 0xb4bec8, 0xffffff},
    {0x000000, 0x0a1e1e, 0xc87864, 0xffffff}, {0x000000, 0x1c1c1c, 0xc8c832, 0xffffff},
    {0xffffff, 0x508cd2, 0x102850, 0x000000}, {0xffffff, 0x50d2d2, 0x205050, 0x000000},
    {0xffffff, 0xdcdc96, 0x505020, 0x000000}, {0xffffff, 0xdcdcdc, 0x505050, 0x000000},
    {0xffffff, 0xdcd2c8, 0x502820, 0x000000},
};

// Gives one base colour of a built-in theme, or 0 (black) when either number is out of range, so
// callers need no check of their own. The table holds red in the high byte while wm_color holds it
// in the low one, so the bytes swap: theme 4, index 2, 0xf08282, comes back as 0x8282f0.
wm_color theme_builtin_color(int theme, int index) {
    if (theme < 0 || theme >= 25 || index < 0 || index >= 4) return 0;
    uint32_t rgb = g_themes[theme][index];
    // The shifted values need no masks because wm_get_color keeps only the low 8 bits of each
    // argument.
    return wm_get_color(rgb >> 16, rgb >> 8, rgb);
}

// Each component a x w1 / 256 + b x w2 / 256: the two products are cut
// separately, which is what the theme's reference colours show (white 12
// over #141414 244 is #1e1e1e, one step below a single division). Only the
// theme's derived colours use this rounding; widgets use wm_color_mix.
wm_color wm_theme_mix(wm_color a, int w1, wm_color b, int w2) {
    // The weights must add up to 256 at most. Above that a component can pass 255, and
    // wm_get_color then cuts its high bits, so it wraps to a dark value instead of stopping at
    // full.
    return wm_get_color(wm_red(a) * w1 / 256 + wm_red(b) * w2 / 256,
                        wm_green(a) * w1 / 256 + wm_green(b) * w2 / 256,
                        wm_blue(a) * w1 / 256 + wm_blue(b) * w2 / 256);
}

wm_color wm_color_mix(wm_color a, int w1, wm_color b, int w2) {
    // Both products are added before the one division, so their fractions count together: 255 at
    // 12 and 20 at 244 give 7940 / 256 = 31, where wm_theme_mix gives 11 + 19 = 30.
    return wm_get_color((wm_red(a) * w1 + wm_red(b) * w2) / 256, (wm_green(a) * w1 + wm_green(b) * w2) / 256,
                        (wm_blue(a) * w1 + wm_blue(b) * w2) / 256);
}

// Halves are cut, so 255 and 0 average to 127.
wm_color wm_color_average(wm_color a, wm_color b) {
    return wm_get_color((wm_red(a) + wm_red(b)) / 2, (wm_green(a) + wm_green(b)) / 2,
                        (wm_blue(a) + wm_blue(b)) / 2);
}

// Summed distance from white: 0 for white, 765 for black. The casts keep the arithmetic signed.
static int darkness3(wm_color c) {
    return (255 - (int)wm_red(c)) + (255 - (int)wm_green(c)) + (255 - (int)wm_blue(c));
}
static int sum3(wm_color c) {
    return (int)(wm_red(c) + wm_green(c) + wm_blue(c));
}

// Replaces c with the profile's colour of that key, when the key is set.
static void profile_color(const char* key, wm_color* c) {
    // The null default marks an unset key, so the colour already in c stays as the fallback.
    const char* v = sprofile_get_str_value(key, nullptr, nullptr);
    if (v) *c = wm_color_from_string(v);
}

// Works in four passes whose order matters: base colours from the built-in theme, profile
// overrides of these, colours derived from the result, then overrides of the derived ones. An
// override of c_1 thus reaches the dialog, menu and list colours too. builtin_theme must be set
// before the call.
void wm_theme_init(window_manager* wm) {
    if (!wm) return;
    // Only the presence of the key counts, not its value. Without it, all the colour keys in the
    // profile are ignored.
    wm->theme.theme_switch = sprofile_get_str_value("theme", nullptr, nullptr) ? 1 : 0;
    int t = wm->theme.builtin_theme;
    wm->theme.color0 = theme_builtin_color(t, 0);
    wm->theme.color1 = theme_builtin_color(t, 1);
    wm->theme.color2 = theme_builtin_color(t, 2);
    wm->theme.color3 = theme_builtin_color(t, 3);
    wm->theme.yellow = wm_get_color(255, 255, 0);
    wm->theme.green = wm_get_color(0, 255, 0);
    wm->theme.red = wm_get_color(255, 0, 0);
    wm->theme.blue = wm_get_color(0, 0, 255);
    if (wm->theme.theme_switch) {
        profile_color("c_0", &wm->theme.color0);
        profile_color("c_1", &wm->theme.color1);
        profile_color("c_2", &wm->theme.color2);
        profile_color("c_3", &wm->theme.color3);
        profile_color("c_yellow", &wm->theme.yellow);
        profile_color("c_green", &wm->theme.green);
        profile_color("c_red", &wm->theme.red);
        profile_color("c_blue", &wm->theme.blue);
    }
    // Text counts as light when colour 3 is at least as bright as colour 0; a tie counts as light.
    wm->theme.light_text = sum3(wm->theme.color3) >= sum3(wm->theme.color0) ? 1 : 0;
    // Average over the three components, 0 to 255: #141414 gives 705 / 3 = 235.
    wm->theme.background_darkness = darkness3(wm->theme.color1) / 3;
    wm->theme.header_color = wm->theme.color2;
    // The limit of 192 is an average darkness of 64 per component. Theme 3 (#141414, sum 705)
    // keeps plain yellow; theme 23 (#dcdcdc, sum 105) mixes it with its black colour 3 into
    // #737300.
    wm->theme.alternative_color = darkness3(wm->theme.color1) >= 192
                                      ? wm->theme.yellow
                                      : wm_theme_mix(wm->theme.color3, 140, wm->theme.yellow, 116);
    wm->theme.dialog_color = wm->theme.color1;
    wm->theme.decorator_color = wm->theme.color1;
    wm->theme.decorator_border = wm->theme.color2;
    wm->theme.button_color = wm_theme_mix(wm->theme.color3, 12, wm->theme.color1, 244);
    wm->theme.pressed_button_color = wm->theme.color3;
    wm->theme.pressed_button_color_opacity = 40;
    wm->theme.menu_color = wm->theme.color1;
    // With the default green this is #6efe6e: green gets 144 + 110 = 254, as each product is cut
    // on its own.
    wm->theme.selection_color = wm_theme_mix(wm->theme.green, 145, wm_get_color(255, 255, 255), 111);
    wm->theme.text_background = wm->theme.color1;
    wm->theme.list_background = wm->theme.color1;
    // Copied before the second round of overrides, so c_btn alone does not change the scroll bar;
    // c_scroll does.
    wm->theme.scroll_color = wm->theme.button_color;
    wm->theme.scroll_background_color = wm->theme.color1;
    wm->theme.scroll_pressed_color = wm->theme.green;
    wm->theme.scroll_opacity = 64;
    if (wm->theme.theme_switch) {
        profile_color("c_header", &wm->theme.header_color);
        profile_color("c_alt", &wm->theme.alternative_color);
        profile_color("c_dlg", &wm->theme.dialog_color);
        profile_color("c_dec", &wm->theme.decorator_color);
        profile_color("c_decbord", &wm->theme.decorator_border);
        profile_color("c_btn", &wm->theme.button_color);
        profile_color("c_pbtn", &wm->theme.pressed_button_color);
        profile_color("c_menu", &wm->theme.menu_color);
        profile_color("c_sel", &wm->theme.selection_color);
        profile_color("c_txtback", &wm->theme.text_background);
        profile_color("c_lstback", &wm->theme.list_background);
        profile_color("c_scroll", &wm->theme.scroll_color);
        profile_color("c_scrollback", &wm->theme.scroll_background_color);
        profile_color("c_pscroll", &wm->theme.scroll_pressed_color);
        // The current value is passed as the default, so a missing key leaves the opacity at 40.
        wm->theme.pressed_button_color_opacity =
            sprofile_get_int_value("c_pbtn_op", wm->theme.pressed_button_color_opacity, nullptr);
    }
}
