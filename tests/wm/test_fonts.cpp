// Built-in fonts: the source tables, atlas sizes and atlas zoom for several
// font zooms, the smoothing tiles, the code point to glyph map, measuring,
// and text drawing with line breaks, byte and pixel limits and word wrap on
// the software test screen.
#include "tests/wm/test_draw_scenes.h"
#include "tests/wm/wm_test_env.h"

namespace {

using wmtest::Env;

class Fonts : public Env {
protected:
    scenes::windows s{};
    void screen(int w = 200, int h = 100) {
        ASSERT_EQ(start(w, h), 0);
        s = scenes::make_windows(wm, w, h);
        s.over->flags |= WIN_FLAG_HIDDEN;
        wm_window_hide(s.over);
        wm_regions_recalc(wm);
        rebuild(256);
    }
    void rebuild(int zoom, uint32_t extra_flags = 0) {
        wm->font.font_zoom = zoom;
        wm->flags |= extra_flags;
        wm_fonts_init(wm);
    }
    wm_color px(int x, int y) {
        return wm->video.fb[wm->video.fb_offset + y * wm->video.fb_ypitch + x * wm->video.fb_xpitch];
    }
    // Ink columns and rows of the main window's pixels in a rectangle.
    bool any_ink(int x, int y, int w, int h) {
        for (int j = y; j < y + h; j++)
            for (int i = x; i < x + w; i++)
                if (px(2 + i, 2 + j)) return true;
        return false;
    }
    template <typename F>
    void on_main(F f) {
        scenes::draw_in(wm, s.main, [&] {
            wm_draw_frect(0, 0, s.main->xsize, s.main->ysize, 0, wm);
            f();
        });
    }
};

TEST_F(Fonts, SourceTablesAndListedWidths) {
    screen();
    struct Width {
        int32_t c;
        int w1, w2;
    } widths[] = {
        {' ', 7, 5}, {'1', 7, 5}, {'i', 3, 3}, {'I', 3, 3}, {'.', 3, 3},   {',', 3, 3},   {'|', 2, 2},
        {'m', 8, 8}, {'M', 8, 8}, {'W', 8, 8}, {'A', 8, 7}, {0x416, 8, 8}, {0x428, 8, 8}, {0x44F, 7, 7},
    };
    for (const Width& w : widths) {
        int g = wm_font_glyph(w.c);
        EXPECT_EQ(wm->font.fonts[1].char_xsize[g], w.w1) << "font 1, U+" << std::hex << w.c;
        EXPECT_EQ(wm->font.fonts[2].char_xsize[g], w.w2) << "font 2, U+" << std::hex << w.c;
    }
    EXPECT_EQ(wm->font.fonts[0].char_ysize, 8);
    EXPECT_EQ(wm->font.fonts[1].char_ysize, 12);
    EXPECT_EQ(wm->font.fonts[2].char_ysize, 8);
    for (int f = 0; f < 3; f++) {
        const wm_font& font = wm->font.fonts[f];
        // The glyph set: ASCII, the Cyrillic letters and the symbols.
        std::vector<int> set;
        for (int g = 32; g < 127; g++) set.push_back(g);
        for (int g = 144; g < 208; g++) set.push_back(g);
        for (int g : {129, 209, 30, 31}) set.push_back(g);
        for (int g = 12; g <= 28; g++) set.push_back(g);
        for (int g : set) {
            EXPECT_GE(font.char_xsize[g], f == 0 ? 8 : 2) << "font " << f << " glyph " << g;
            EXPECT_LE(font.char_xsize[g], 8) << "font " << f << " glyph " << g;
            if (g == ' ') continue;
            bool ink = false;
            for (int y = 0; y < font.char_ysize; y++) ink |= font.data[257 + g * font.char_ysize + y] != 0;
            EXPECT_TRUE(ink) << "font " << f << " glyph " << g << " is empty";
        }
        for (int y = 0; y < font.char_ysize; y++) EXPECT_EQ(font.data[257 + 128 * font.char_ysize + y], 0);
        // The marks are ascending and end with a 0 byte.
        const uint8_t* m = font.data + 257 + 256 * font.char_ysize;
        int prev = 0, n = 0;
        for (; m[0]; m += 2, n++) {
            EXPECT_GE(m[0], prev);
            prev = m[0];
        }
        EXPECT_GT(n, 0);
    }
    EXPECT_EQ(wm->font.fonts[1].char_xsize[1], 2);  // an empty narrow space
    EXPECT_EQ(wm->font.fonts[2].char_xsize[1], 2);
}

// Glyphs that must stay apart at every zoom: a comma that loses its tail
// reads as a full stop, a Yo without its dots as Ie, an I with one serif
// as a bracket.
TEST_F(Fonts, StopsCommaAndYoKeepTheirMarks) {
    screen();
    for (int f = 1; f < 3; f++) {
        const wm_font& font = wm->font.fonts[f];
        int h = font.char_ysize;
        auto row = [&](int g, int y) { return font.data[257 + g * h + y]; };
        auto last_row = [&](int g) {
            int last = -1;
            for (int y = 0; y < h; y++)
                if (row(g, y)) last = y;
            return last;
        };
        int base = last_row('I');
        // Both sit on the baseline of the capitals; the comma's tail goes below
        // it, the full stop does not; both leave the third column as a gap.
        EXPECT_EQ(last_row('.'), base) << "font " << f;
        EXPECT_GT(last_row(','), base) << "font " << f;
        for (int g : {'.', ','}) {
            for (int y = 0; y < h; y++)
                EXPECT_EQ(row(g, y) & 0x3F, 0) << "font " << f << " glyph " << g << " row " << y;
        }
        // A capital I narrowed to its listed width 3 keeps a serif on both
        // sides of its stem (cropping one side makes it read as "]").
        int top = 0;
        while (top < h && !row('I', top)) top++;
        EXPECT_EQ(row('I', top), 0xE0) << "font " << f;
        EXPECT_EQ(row('I', base), 0xE0) << "font " << f;
        EXPECT_EQ(row('I', base - 1), 0x40) << "font " << f;
        // Yo (129) is Ie (149) with dots above: same letter below, extra ink on top.
        int ie = wm_font_glyph(0x415), yo = wm_font_glyph(0x401);
        int ie_top = 0;
        while (ie_top < h && !row(ie, ie_top)) ie_top++;
        bool dots = false;
        for (int y = 0; y < ie_top; y++) dots |= row(yo, y) != 0;
        EXPECT_TRUE(dots) << "font " << f << ": Yo has no dots above the letter";
        EXPECT_EQ(row(yo, base), row(ie, base)) << "font " << f << ": Yo and Ie differ at the bottom bar";
    }
}

TEST_F(Fonts, GlyphMap) {
    EXPECT_EQ(wm_font_glyph('A'), 'A');
    EXPECT_EQ(wm_font_glyph(0x416), 150);  // Zhe
    EXPECT_EQ(wm_font_glyph(0x401), 129);
    EXPECT_EQ(wm_font_glyph(0x451), 209);
    EXPECT_EQ(wm_font_glyph(0xE9), '*');
    EXPECT_EQ(wm_font_glyph(0x480), 128);
    EXPECT_EQ(wm_font_glyph(-5), '*');
    EXPECT_EQ(wm_font_glyph(0x10FFFF), '*');
}

TEST_F(Fonts, AtlasSizesAndZoom) {
    screen();
    struct Case {
        int zoom;
        uint32_t flags;
        int z;  // atlas zoom, 1 = plain
    } cases[] = {{256, 0, 1}, {384, 0, 2},  {512, 0, 2},
                 {713, 0, 3}, {1536, 0, 5}, {1536, WM_FLAG_NO_FONT_UPSCALE, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        wm->flags &= ~(uint32_t)WM_FLAG_NO_FONT_UPSCALE;
        rebuild(c.zoom, c.flags);
        for (int f = 0; f < 3; f++) {
            const wm_font& font = wm->font.fonts[f];
            ASSERT_NE(font.img, nullptr);
            int h = font.char_ysize, z = c.z;
            EXPECT_EQ(font.char_ysize2, h * z);
            EXPECT_EQ(font.char_xsize2['m'], font.char_xsize['m'] * z);
            EXPECT_LE(font.img->xsize, 1024);
            EXPECT_LE(font.img->ysize, 1024);
            EXPECT_EQ(font.img->xsize & (font.img->xsize - 1), 0);
            if (z == 1) {
                EXPECT_EQ(font.cell_xsize, 9);
                EXPECT_EQ(font.cell_ysize, h + 1);
                EXPECT_EQ(font.xoff, 0);
                EXPECT_EQ(font.img->xsize, 256);
                EXPECT_EQ(font.img->ysize, 256);
                EXPECT_EQ(font.img->flags & WM_IMAGE_LINEAR, 0);
            } else {
                EXPECT_EQ(font.cell_xsize, 8 * z + 3);
                EXPECT_EQ(font.cell_ysize, z * h + 3);
                EXPECT_EQ(font.xoff, 1);
                EXPECT_NE(font.img->flags & WM_IMAGE_LINEAR, 0);
            }
            EXPECT_NE(font.img->flags & WM_IMAGE_ALPHA_MASK, 0);
        }
    }
    // Font zoom 384: font 1 is drawn 18 pixels high from 24-texel glyphs.
    wm->flags &= ~(uint32_t)WM_FLAG_NO_FONT_UPSCALE;
    rebuild(384);
    EXPECT_EQ(wm_font_height(1, wm), 18);
    EXPECT_EQ(wm->font.fonts[1].char_ysize2, 24);
}

// The up-triangle (glyph 17) of font 0 at atlas zoom 2: the empty pixel at
// (2, 1) has set right and lower neighbours and no set upper-right and
// lower-left pair, so its 2 x 2 block gets only the lower-right texel.
TEST_F(Fonts, SmoothingTiles) {
    screen();
    rebuild(512);
    const wm_font& f = wm->font.fonts[0];
    const uint8_t* rows = f.data + 257 + 17 * 8;
    ASSERT_EQ(rows[1], 0x10);  // ...#....
    ASSERT_EQ(rows[2], 0x38);  // ..###...
    const uint8_t* px = (const uint8_t*)f.img->data;
    int tw = f.img->xsize;
    auto texel = [&](int gx, int gy) {
        int cx = (17 % 16) * f.cell_xsize + f.xoff, cy = (17 / 16) * f.cell_ysize + f.yoff;
        return px[(cy + gy) * tw + cx + gx];
    };
    EXPECT_EQ(texel(4, 2), 0);
    EXPECT_EQ(texel(5, 2), 0);
    EXPECT_EQ(texel(4, 3), 0);
    EXPECT_EQ(texel(5, 3), 255);
    // A set pixel fills its block; an isolated empty pixel stays empty.
    EXPECT_EQ(texel(6, 2), 255);
    EXPECT_EQ(texel(7, 3), 255);
    EXPECT_EQ(texel(0, 0), 0);
    rebuild(768);
    EXPECT_EQ(wm->font.fonts[0].char_ysize2, 24);
}

TEST_F(Fonts, MeasuringTextRuns) {
    screen();
    s.main->font = 1;
    wm_draw_lock(s.main);
    int lh = wm_font_char_ysize(wm);
    EXPECT_EQ(lh, 12);
    EXPECT_EQ(wm_string_ysize("a\n\nb", wm), 2 * lh);
    EXPECT_EQ(wm_string_ysize("a\n", wm), lh);
    EXPECT_EQ(wm_string_ysize("", wm), 1);
    EXPECT_EQ(wm_font_char_xsize('\n', wm), 1);
    EXPECT_EQ(wm_string_xsize("", wm), 1);
    int wi = wm_font_char_width('i', 1, wm), wm_ = wm_font_char_width('m', 1, wm);
    EXPECT_EQ(wm_string_xsize("im\nm", wm), wi + wm_);
    EXPECT_EQ(wm_font_string_xsize("im\nmmm", 1, wm), 3 * wm_);
    EXPECT_EQ(wm_font_string_xsize("", 1, wm), 0);
    EXPECT_EQ(wm_font_string_xsize_n("imm", 2, 1, wm), wi + wm_);
    EXPECT_EQ(wm_font_string_xsize_n("i\nm", 3, 1, wm), wi + wm_);  // newlines add 0
    // Cyrillic takes two bytes: the first n bytes count whole characters.
    EXPECT_EQ(wm_string_xsize_n("Жx", 1, wm), wm_font_char_width(0x416, 1, wm));
    EXPECT_EQ(wm_string_xsize_n("abc", 0, wm), 1);
    wm->draw.cur_font_scale = 512;
    EXPECT_EQ(wm_font_char_ysize(wm), 2 * lh);
    EXPECT_EQ(wm_string_xsize("m", wm), 2 * wm_);
    wm_draw_unlock(wm);
    EXPECT_EQ(wm_font_char_ysize(wm), 0);  // no window current
    EXPECT_EQ(wm_string_xsize("m", wm), 0);
    EXPECT_EQ(wm_font_height(1, wm), 12);
    EXPECT_EQ(wm_font_height(7, wm), 8);  // a bad font number falls back to font 0
}

TEST_F(Fonts, StringsBreakAndStop) {
    screen();
    s.main->font = 0;
    int lh = 8;
    // "ab\n\ncd": cd two line heights below ab.
    on_main([&] { wm_draw_string("ab\n\ncd", 0, 0, wm); });
    EXPECT_TRUE(any_ink(0, 0, 16, 8));
    EXPECT_FALSE(any_ink(0, lh, 16, lh));
    EXPECT_TRUE(any_ink(0, 2 * lh, 16, lh));
    // A byte limit: "abc" with 2 bytes draws a and b only.
    on_main([&] { wm_draw_string_n("abc", 0, 0, 2, wm); });
    EXPECT_TRUE(any_ink(8, 0, 8, 8));
    EXPECT_FALSE(any_ink(16, 0, 8, 8));
    // A pixel limit of -20: 8-pixel glyphs end at 8 and 16; the third would
    // end at 24, past x + 20.
    on_main([&] { wm_draw_string_n("abcdef", 0, 0, -20, wm); });
    EXPECT_TRUE(any_ink(8, 0, 8, 8));
    EXPECT_FALSE(any_ink(16, 0, 40, 8));
    // Glyph 32 draws nothing; unknown code points draw '*'.
    on_main([&] {
        EXPECT_EQ(wm_draw_char(' ', 0, 0, wm), 8);
        EXPECT_EQ(wm_draw_char('\n', 0, 0, wm), 0);
        EXPECT_EQ(wm_draw_char(0xE9, 20, 0, wm), 8);
    });
    EXPECT_FALSE(any_ink(0, 0, 8, 8));
    EXPECT_TRUE(any_ink(20, 0, 8, 8));
    // Text colour and opacity.
    on_main([&] {
        wm->draw.cur_font_color = wm_get_color(255, 0, 0);
        wm->draw.cur_opacity = 128;
        wm_draw_string("#", 0, 0, wm);
    });
    bool half_red = false;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) half_red |= px(2 + x, 2 + y) == wm_get_color(127, 0, 0);
    EXPECT_TRUE(half_red);
    wm_draw_string(nullptr, 0, 0, wm);
    // A font without its atlas (no memory for it) draws nothing; its widths
    // still count.
    s.main->font = 1;
    wm->font.fonts[1].img = wm_image_remove(wm->font.fonts[1].img);
    on_main([&] {
        EXPECT_EQ(wm_draw_char('A', 0, 0, wm), 8);
        wm_draw_string("WWW", 0, 0, wm);
        EXPECT_EQ(wm_string_xsize("WWW", wm), 24);
    });
    EXPECT_FALSE(any_ink(0, 0, 40, 12));
}

TEST_F(Fonts, WordWrap) {
    screen();
    s.main->font = 0;  // 8-pixel cells
    wm_draw_lock(s.main);
    int32_t w = -1, h = -1;
    // "aa bb" in 24 pixels: "aa " is 24 wide, "bb" plus the terminator goes
    // to the next line.
    wm_draw_text_wrapped("aa bb", 0, 0, 24, &w, &h, 1, wm);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(w, 24);
    // A word wider than the column is broken between characters.
    wm_draw_text_wrapped("abcdefgh", 0, 0, 20, &w, &h, 1, wm);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 5 * 8);  // ab, cd, ef, gh, and the terminator's 8 pixels
    // A column narrower than one character: one per line, and no empty
    // line before the first.
    wm_draw_text_wrapped("ab", 0, 0, 4, &w, &h, 1, wm);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 3 * 8);  // a, b and the terminator
    // A single space that would start a line after a wrap is dropped.
    wm_draw_text_wrapped("aa  b", 0, 0, 24, &w, &h, 1, wm);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(w, 24);
    // Newlines end lines.
    wm_draw_text_wrapped("a\nb\nc", 0, 0, 100, &w, &h, 1, wm);
    EXPECT_EQ(h, 24);
    // Null outputs are fine; measuring draws nothing.
    wm_draw_text_wrapped("abc", 0, 0, 100, nullptr, &h, 1, wm);
    wm_draw_text_wrapped(nullptr, 0, 0, 100, &w, &h, 0, wm);
    EXPECT_EQ(w, 0);
    wm_draw_unlock(wm);
    on_main([&] { wm_draw_text_wrapped("aa bb", 0, 0, 24, nullptr, nullptr, 0, wm); });
    EXPECT_TRUE(any_ink(0, 0, 16, 8));
    EXPECT_TRUE(any_ink(0, 8, 16, 8));
    EXPECT_FALSE(any_ink(24, 0, 40, 8));
    on_main([&] { wm_draw_text_wrapped("aa  b", 0, 0, 24, nullptr, nullptr, 0, wm); });
    EXPECT_TRUE(any_ink(0, 8, 8, 8));  // b starts the second line
}

// Some lines of a wrapped text: when text follows them, the last shown
// line ends with an ellipsis in place of what does not fit beside it (white
// space before it left out); blank lines after them are no text that
// follows. Each drawing is, pixel for pixel, the plain drawing of the lines
// expected.
TEST_F(Fonts, WrappedLinesShowThatTheTextGoesOn) {
    screen();
    s.main->font = 0;  // 8-pixel cells; "..." is 24 pixels wide
    struct row {
        const char* text;
        int chars;  // column width in characters
        int first, count;
        const char* shown;
    } rows[] = {
        {"aa bb cc", 5, 0, 3, "aa\nbb\ncc"},
        {"aa bb cc", 5, 0, 2, "aa\nbb..."},
        {"aa bb cc", 5, 0, 1, "aa..."},
        {"aa bb cc", 5, 1, 1, "bb..."},
        {"aa bb cc", 5, 2, 1, "cc"},
        {"abcdefgh ij", 5, 0, 1, "ab..."},
        {"aa bb", 3, 0, 1, "..."},
        {"aa\nbb", 10, 0, 1, "aa..."},
        {"a\n\n", 5, 0, 1, "a"},
        {"aa bb", 10, 0, 1, "aa bb"},
    };
    auto frame = [&] {
        std::vector<wm_color> f;
        for (int y = 0; y < 96; y++)
            for (int x = 0; x < 196; x++) f.push_back(px(2 + x, 2 + y));
        return f;
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " in " + std::to_string(r.chars) + " from line " +
                     std::to_string(r.first));
        on_main([&] { wm_draw_text_wrapped_lines(r.text, 0, 0, r.chars * 8, r.first, r.count, wm); });
        std::vector<wm_color> cut = frame();
        on_main([&] { wm_draw_string(r.shown, 0, 0, wm); });
        EXPECT_TRUE(any_ink(0, 0, 40, 8));
        EXPECT_TRUE(cut == frame()) << "not drawn as \"" << r.shown << "\"";
    }
}

// Lines break at spaces only, never inside a number or a name ("1024" was
// once "10" / "24"); a word longer than the word buffer (128 characters)
// goes on where it stands, its next part opening no line of its own.
TEST_F(Fonts, WordWrapOnlyAtSpaces) {
    screen(200, 120);
    s.main->font = 0;  // 8-pixel cells
    struct row {
        const char* text;
        int chars;  // column width in characters
    } rows[] = {{"ab 1024", 5}, {"ab x-y/z.w", 8}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        on_main([&] { wm_draw_text_wrapped(r.text, 0, 0, r.chars * 8, nullptr, nullptr, 0, wm); });
        EXPECT_TRUE(any_ink(0, 0, 16, 8));
        EXPECT_FALSE(any_ink(24, 0, 64, 8)) << "the first line holds \"ab \" only";
        EXPECT_TRUE(any_ink(0, 8, 8, 8));
    }
    // "a " and 130 n in 11 columns: the first 128 n end at column 9 of the
    // twelfth line, where the last two n still fit.
    std::string text = "a " + std::string(130, 'n');
    on_main([&] { wm_draw_text_wrapped(text.c_str(), 0, 0, 11 * 8, nullptr, nullptr, 0, wm); });
    EXPECT_TRUE(any_ink(9 * 8, 11 * 8, 16, 8));
    EXPECT_FALSE(any_ink(0, 12 * 8, 16, 8));
}

TEST_F(Fonts, UpDownMarks) {
    screen();
    s.main->font = 2;
    on_main([&] { wm_draw_updown_marks(40, 40, wm_get_color(0, 255, 0), 20, wm); });
    EXPECT_EQ(s.main->font, 2);            // restored
    EXPECT_TRUE(any_ink(30, 28, 20, 12));  // the up mark above the point
    EXPECT_TRUE(any_ink(30, 57, 20, 12));  // the down mark below point + distance
    EXPECT_FALSE(any_ink(30, 42, 20, 12));
}

}  // namespace
