// Colour texts, built-in and profile themes, the font zoom from PPI and
// scales, the interface metrics with the too-big rule, and the bilingual
// interface strings.
#include <algorithm>
#include <cmath>

#include "base/sutf.h"
#include "tests/wm/wm_test_env.h"

namespace {

using wmtest::Env;

TEST(ThemeColors, ParseAndPrint) {
    struct Case {
        const char* text;
        int r, g, b, len;
    } cases[] = {
        {"#FF8000", 255, 128, 0, 7}, {"XFF8000", 255, 128, 0, 7},  // the first character is skipped
        {"#ff8000", 255, 128, 0, 7}, {"#F80", 255, 255, 255, 4},   // too short: white
        {"", 255, 255, 255, 0},      {"#102030 trailing", 16, 32, 48, 16},
    };
    for (const Case& c : cases) {
        uint8_t r = 1, g = 1, b = 1;
        EXPECT_EQ(wm_parse_color(c.text, &r, &g, &b), c.len) << c.text;
        EXPECT_EQ(r, c.r) << c.text;
        EXPECT_EQ(g, c.g) << c.text;
        EXPECT_EQ(b, c.b) << c.text;
    }
    EXPECT_EQ(wm_parse_color("#010203", nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(wm_color_from_string("#FF8000"), wm_get_color(255, 128, 0));
    EXPECT_EQ(wm_color_from_string(nullptr), wm_get_color(255, 255, 255));

    char buf[16];
    wm_color_to_string(buf, sizeof(buf), 300, -5, 16);
    EXPECT_STREQ(buf, "#ff0010");
    memset(buf, 'x', sizeof(buf));
    wm_color_to_string(buf, 7, 1, 2, 3);
    EXPECT_STREQ(buf, "");
    memset(buf, 'x', sizeof(buf));
    wm_color_to_string(buf, 0, 1, 2, 3);
    EXPECT_EQ(buf[0], 'x');
    wm_color_to_string(nullptr, 8, 1, 2, 3);
    wm_color_to_text(buf, sizeof(buf), wm_get_color(0xab, 0xcd, 0xef));
    EXPECT_STREQ(buf, "#abcdef");
}

TEST(ThemeColors, BuiltinThemes) {
    EXPECT_EQ(theme_builtin_color(25, 0), 0u);
    EXPECT_EQ(theme_builtin_color(3, 4), 0u);
    EXPECT_EQ(theme_builtin_color(-1, 0), 0u);
    EXPECT_EQ(theme_builtin_color(3, 1), wm_get_color(0x14, 0x14, 0x14));
    EXPECT_EQ(theme_builtin_color(0, 2), wm_get_color(0x78, 0xc8, 0x78));
    EXPECT_EQ(theme_builtin_color(24, 2), wm_get_color(0x50, 0x28, 0x20));
    EXPECT_EQ(theme_builtin_color(1, 0), wm_get_color(255, 255, 255));
}

// The reference colours cut the two products separately: #1e1e1e, where a
// single division would give #1f1f1f.
TEST(ThemeColors, MixCutsEachProduct) {
    EXPECT_EQ(wm_theme_mix(wm_get_color(255, 255, 255), 12, wm_get_color(20, 20, 20), 244),
              wm_get_color(0x1e, 0x1e, 0x1e));
    EXPECT_EQ(wm_theme_mix(wm_get_color(0, 255, 0), 145, wm_get_color(255, 255, 255), 111),
              wm_get_color(110, 254, 110));
}

// The widgets' fixed mixes divide once, so the two rules part on the same
// inputs: the shade of the default button colour #1e1e1e (one eighth toward
// white) is #3a3a3a, where cutting each product gives #393939.
TEST(ThemeColors, WidgetMixesDivideOnce) {
    struct Case {
        wm_color a;
        int w1;
        wm_color b;
        int w2;
        wm_color theme, widget;
    } cases[] = {
        {0x1e1e1e, 224, 0xffffff, 32, 0x393939, 0x3a3a3a},
        {0xffffff, 12, 0x141414, 244, 0x1e1e1e, 0x1f1f1f},
        {0x0000ff, 8, 0x141414, 248, 0x13131a, 0x13131b},  // the resizer zone: c_2 red over #141414
        {0x000000, 256, 0xffffff, 0, 0x000000, 0x000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wm_theme_mix(c.a, c.w1, c.b, c.w2), c.theme) << std::hex << c.a << " " << c.w1;
        EXPECT_EQ(wm_color_mix(c.a, c.w1, c.b, c.w2), c.widget) << std::hex << c.a << " " << c.w1;
    }
    EXPECT_EQ(wm_color_average(0x000000, 0xffffff), 0x7f7f7fu);
    EXPECT_EQ(wm_color_average(0x0a0b0c, 0x0b0b0b), 0x0a0b0bu);  // 12 + 11 and 10 + 11 round down
}

class Theme : public Env {};

TEST_F(Theme, DefaultThemeAndDerivedColours) {
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(wm->theme.theme_switch, 0);
    EXPECT_EQ(wm->theme.color1, wm_get_color(0x14, 0x14, 0x14));
    EXPECT_EQ(wm->theme.color3, wm_get_color(255, 255, 255));
    EXPECT_EQ(wm->theme.light_text, 1);
    EXPECT_EQ(wm->theme.background_darkness, 235);
    EXPECT_EQ(wm->theme.alternative_color, wm_get_color(255, 255, 0));
    EXPECT_EQ(wm->theme.button_color, wm_get_color(0x1e, 0x1e, 0x1e));
    EXPECT_EQ(wm->theme.scroll_color, wm->theme.button_color);
    EXPECT_EQ(wm->theme.header_color, wm->theme.color2);
    EXPECT_EQ(wm->theme.pressed_button_color_opacity, 40);
    EXPECT_EQ(wm->theme.scroll_opacity, 64);
    EXPECT_EQ(wm->theme.selection_color, wm_get_color(110, 254, 110));
}

TEST_F(Theme, LightThemeMixesTheAlternativeColour) {
    opt("builtin_theme", 23);  // #dcdcdc background, black text
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(wm->theme.light_text, 0);
    // darkness 3 x 35 = 105 < 192: black 140 with yellow 116.
    EXPECT_EQ(wm->theme.alternative_color, wm_get_color(115, 115, 0));
}

TEST_F(Theme, OutOfRangeThemeIsBlack) {
    opt("builtin_theme", 99);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(wm->theme.color0, 0u);
    EXPECT_EQ(wm->theme.color3, 0u);
}

TEST_F(Theme, ProfileOverridesOnlyWithTheThemeKey) {
    sprofile_set_str_value("c_1", "#ffffff", nullptr);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(wm->theme.color1, wm_get_color(0x14, 0x14, 0x14)) << "no \"theme\" key: profile colours unused";
    stop();

    sprofile_set_str_value("theme", "1", nullptr);
    sprofile_set_str_value("c_1", "#000000", nullptr);
    sprofile_set_str_value("c_3", "#808080", nullptr);
    sprofile_set_str_value("c_btn", "#010203", nullptr);
    sprofile_set_int_value("c_pbtn_op", 99, nullptr);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(wm->theme.theme_switch, 1);
    EXPECT_EQ(wm->theme.color1, 0u);
    EXPECT_EQ(wm->theme.button_color, wm_get_color(1, 2, 3));
    // c_scroll keeps the computed default of c_btn: mix(#808080 12, black 244).
    EXPECT_EQ(wm->theme.scroll_color, wm_get_color(6, 6, 6));
    EXPECT_EQ(wm->theme.pressed_button_color_opacity, 99);
    EXPECT_EQ(wm->theme.dialog_color, 0u);
}

TEST_F(Theme, FontZoomFromPpiAndOptions) {
    // wm_scale_for_ppi computes what wm_scale_setup sets.
    EXPECT_EQ(wm_scale_for_ppi(326, 1, 1.0f, 1.0f), 713);
    EXPECT_EQ(wm_scale_for_ppi(160, 1, 1.0f, 1.0f), 448);
    EXPECT_EQ(wm_scale_for_ppi(326, 1, 0.0f, -1.0f), 713);  // scales of 0 or less count as 1.0
    EXPECT_EQ(wm_scale_for_ppi(326, 1, 2.0f, 1.0f), 1426);
    EXPECT_EQ(wm_scale_for_ppi(10, 1, 0.25f, 1.0f), 256);  // never below 1.0
    EXPECT_EQ(wm_scale_for_ppi(326, 0, 1.0f, 1.0f), 256);  // no zoom: P is 0, base 192
    opt("int_font_scaling", 1);
    EXPECT_EQ(wm_scale_for_ppi(326, 1, 1.0f, 1.0f), 512);
    EXPECT_EQ(wm_scale_for_ppi(163, 1, 1.0f, 1.0f), 256);  // below 200: whole 1.0

    window_manager w{};
    w.screen.screen_ppi = 326;
    w.screen.screen_zoom = 1;
    wm_scale_setup(&w);
    EXPECT_EQ(w.font.font_zoom, 512);
    sprofile_remove_key("int_font_scaling", nullptr);
    wm_scale_setup(&w);
    EXPECT_EQ(w.font.font_zoom, 713);
    opt("fixedppi", 163);
    wm_scale_setup(&w);
    EXPECT_EQ(w.screen.screen_zoom, 2);
    EXPECT_EQ(w.font.font_zoom, 256);
    // A fixed PPI above the device's, or below 0, gives no zoom: 1, logged.
    for (int fixed : {500, -3}) {
        opt("fixedppi", fixed);
        w.screen.screen_zoom = 1;
        wm_scale_setup(&w);
        EXPECT_EQ(w.screen.screen_zoom, 1) << fixed;
        EXPECT_EQ(w.font.font_zoom, 256);
    }
    EXPECT_NE(log_text().find("WM: fixedppi 500 gives zoom 0 for PPI 326; zoom 1\n"), std::string::npos);
    wm_scale_setup(nullptr);
}

TEST_F(Theme, MetricsAtDefaultPpi) {
    ASSERT_EQ(start(320, 240), 0);  // PPI 110, scale 1, font zoom 256
    EXPECT_EQ(wm->screen.screen_ppi, 110);
    EXPECT_EQ(wm->font.font_zoom, 368);  // 256 x (110 / 160 + 0.75)
    int h1 = wm_font_height(1, wm);
    EXPECT_EQ(wm->metrics.control_size, std::max(h1 < 17 ? 18 : h1 + 2, (int)(110 * 0.245f)));
    EXPECT_EQ(wm->metrics.spacing, (110 * 256 / 100 + 250) / 256);
    EXPECT_EQ(wm->metrics.half_spacing, std::max(wm->metrics.spacing / 2, 1));
    EXPECT_EQ(wm->metrics.button_xsize,
              std::max(2 * wm->metrics.control_size, wm_font_string_xsize("Button ||23", 1, wm)));
    EXPECT_EQ(wm->metrics.dialog_xsize, (int)(wm->metrics.button_xsize * 4.5f));
    EXPECT_EQ(wm->metrics.dialog_ysize, wm->metrics.dialog_xsize * 11 / 16);
    EXPECT_EQ(wm->metrics.large_dialog_xsize, wm->metrics.button_xsize * 7);
    EXPECT_EQ(wm->metrics.border_size, 7);  // 110 x 0.07 = 7.7
    EXPECT_EQ(wm->metrics.thin_line, 2);
    EXPECT_EQ(wm->metrics.thick_line, 4);
    EXPECT_EQ(wm->metrics.item_ysize_b, wm->metrics.item_ysize_a);
    EXPECT_EQ(wm->metrics.item_ysize_c, wm->metrics.item_ysize_a);
}

TEST_F(Theme, TooBigInterfaceIsScaledDown) {
    opt("ppi", 600);
    ASSERT_EQ(start(320, 240), 0);
    EXPECT_NE(log_text().find("WM: PPI or Scale are too big! Scale will be reduced.\n"), std::string::npos);
    EXPECT_LT(wm->screen.screen_scale, 1.0f);
    EXPECT_LE(wm->metrics.control_size * 6, 240 + 6);  // truncation may leave it a hair above
    // The font zoom of PPI 600 (1216) was halved at least once.
    EXPECT_LE(wm->font.font_zoom, 608);
    ASSERT_NE(wm->font.fonts[1].data, nullptr);
}

// Options hold any numbers: products with them stay inside int.
TEST_F(Theme, HostileScaleOptions) {
    for (int v : {2000000000, -2000000000}) {
        SCOPED_TRACE(v);
        opt("ppi", v);
        opt("scale", v);
        opt("fscale", v);
        ASSERT_EQ(start(320, 240), 0);
        EXPECT_GE(wm->font.font_zoom, 256);
        EXPECT_GT(wm->metrics.control_size, 0);
        EXPECT_GT(wm->metrics.large_dialog_xsize, 0);
        EXPECT_GE(wm->metrics.border_size, 4);
        stop();
    }
}

TEST_F(Theme, TouchControlHalvesTheBorder) {
    opt("ppi", 320);
    // A screen that holds the dialogs at 320 PPI (a smaller one lowers it).
    ASSERT_EQ(start(1280, 960, WM_FLAG_TOUCHCONTROL), 0);
    EXPECT_EQ(wm->settings.control_type, 1);
    EXPECT_EQ(wm->metrics.border_size, std::max((int)(320 * 0.07f) / 2, 4));
}

TEST_F(Theme, InterfaceStrings) {
    set_lang("en_US");
    EXPECT_STREQ(wm_ui_string(0), "OK");
    EXPECT_STREQ(wm_ui_string(1), "OK;Cancel");
    EXPECT_STREQ(
        wm_ui_string(60),
        "!Some preferences changed.\nYou must restart the program to apply these changes.\nRestart now?");
    EXPECT_STREQ(wm_ui_string(148), "Overwrite");
    EXPECT_EQ(wm_ui_string(149), nullptr);
    EXPECT_EQ(wm_ui_string(-1), nullptr);
    std::vector<std::string> en;
    for (int i = 0; i <= 148; i++) {
        ASSERT_NE(wm_ui_string(i), nullptr) << i;
        en.push_back(wm_ui_string(i));
    }

    set_lang("ru_RU");
    EXPECT_STREQ(wm_ui_string(0), "OK");
    EXPECT_STREQ(wm_ui_string(10), "Закрыть");
    EXPECT_STREQ(wm_ui_string(148), "Записать поверх");
    EXPECT_EQ(wm_ui_string(149), nullptr);
    // Entries whose Russian text the screens that show them give.
    struct Given {
        int index;
        const char* ru;
    } given[] = {
        {3, "Да;Нет"},
        {5, "ДА"},
        {7, "НЕТ"},
        {28, "Скопировать"},
        {32, "Создать папку"},
        {41, "Сохранить лог"},
        {42, "Послать лог"},
        {59, "Настройки"},
        {89, "Установка цветовой схемы"},
        {90, "Масштабирование интерфейса"},
        {92, "Сочетания клавиш (shortcuts)"},
    };
    for (const Given& g : given) EXPECT_STREQ(wm_ui_string(g.index), g.ru) << g.index;
    for (int i = 1; i <= 148; i++) {
        const char* ru = wm_ui_string(i);
        ASSERT_NE(ru, nullptr) << i;
        const std::string& e = en[i];
        // The structure the message dialog reads is kept: the leading '!',
        // the button separators and the line breaks.
        EXPECT_EQ(ru[0] == '!', e[0] == '!') << i;
        EXPECT_EQ(std::count(e.begin(), e.end(), ';'), std::count(ru, ru + strlen(ru), ';')) << i;
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), std::count(ru, ru + strlen(ru), '\n')) << i;
        // Only characters the built-in fonts hold: ASCII, U+0401, U+0410..U+044F, U+0451.
        for (const char* p = ru; *p;) {
            int32_t c;
            int n = sutf8_decode_char(p, &c);
            ASSERT_GT(n, 0);
            p += n;
            bool ok =
                (c >= 32 && c < 127) || c == '\n' || c == 0x401 || c == 0x451 || (c >= 0x410 && c <= 0x44F);
            EXPECT_TRUE(ok) << "string " << i << " has U+" << std::hex << c;
        }
    }
    set_lang("");
}

}  // namespace
