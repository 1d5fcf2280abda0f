// Drawing built-ins run from compiled programs on software screens: state
// and colours, the matrix stack, dots, lines, boxes, triangles, images,
// text and image effects. One table row per behaviour; values are read
// back from the program's globals.
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "base/srand.h"
#include "wm/wm.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

// Only the registration done by the initialiser matters; the pointer is never read, hence
// maybe_unused.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

// One expected result: the name of a script global and the typed cell, made with ci() or cf(),
// that it must hold once the program has ended.
struct Want {
    const char* var;
    tur_vm_cell value;
};
// One table row. The globals are read only after the whole program has run, so a script that
// checks a passing state copies it into a variable of its own, such as t0, t1 and t2 for three
// settings of the transparency.
struct Case {
    const char* what;
    const char* src;
    std::vector<Want> want;
    // Holds one or more lines, each ended by a newline. Their order in the log is not checked, and
    // nullptr means that the log is not looked at.
    const char* log = nullptr;  // text the log must hold
};

// A 320 x 240 black screen in s; P(x, y) reads its pixel.
#define SCR "s = new(320, 240) set_screen(s) clear() "

// Red sits in the low byte, so RED reads back as 255. get_color clamps 300 to 255 and -5 to 0.
// Blending at 128 gives 255 x 128 / 256 = 127, or 0x7F per channel, while 255 returns the second
// colour whole, top byte included, and a negative opacity keeps the first. Clearing RED with WHITE
// at 128 therefore lifts only blue and green: 0x7F7FFF. An INT16 container does not become the
// screen, so get_screen gives -1. Pixel size 0 is raised to 1; size 2 halves 640, 480 and PPI 160.
const Case kState[] = {
    {"colours and blends",
     "c = get_color(300, -5, 128) r = get_red(c) g = get_green(c) b = get_blue(c) "
     "h = get_blend(0, 16777215, 128) w = get_blend(0, 0x1FFFFFFF, 255) z = get_blend(5, 7, -3) n = "
     "get_color(1, 2)",
     {{"r", ci(255)},
      {"g", ci(0)},
      {"b", ci(128)},
      {"h", ci(0x7F7F7F)},
      {"w", ci(0x1FFFFFFF)},
      {"z", ci(5)},
      {"n", ci(2)}}},
    {"screen, transparency, clear",
     SCR "sc = get_screen() t0 = get_transp() transp(300) t1 = get_transp() transp(-4) t2 = get_transp() "
         "transp(255) clear(RED) p0 = s[0] transp(128) clear(WHITE) p1 = s[5] transp(255) clear(0x12345678) "
         "p2 = s[7] "
         "b = new(4, 4, INT16) set_screen(b) sb = get_screen() set_screen(s)",
     {{"t0", ci(255)},
      {"t1", ci(255)},
      {"t2", ci(0)},
      {"p0", ci(255)},
      {"p1", ci(0x7F7FFF)},
      {"p2", ci(0x12345678)},
      {"sb", ci(-1)}}},
    {"pixel size scales the window variables",
     "WINDOW_XSIZE = 640 WINDOW_YSIZE = 480 PPI = 160 set_pixel_size(0) a = get_pixel_size() "
     "set_pixel_size(2) "
     "b = get_pixel_size() x = WINDOW_XSIZE y = WINDOW_YSIZE p = PPI",
     {{"a", ci(1)}, {"b", ci(2)}, {"x", ci(320)}, {"y", ci(240)}, {"p", ci(80)}}},
    {"key colour and alpha container",
     "i = new(2, 2) k0 = get_key_color(i) set_key_color(i, 77) k1 = get_key_color(i) f1 = get_flags(i) "
     "set_key_color(i) f2 = get_flags(i) a = new(2, 2, INT8) set_alpha(i, a) al = get_alpha(i) set_alpha(i) "
     "al2 = get_alpha(i) none = get_key_color(-7)",
     {{"k1", ci(77)}, {"f1", ci(CFLAG_KEY)}, {"f2", ci(0)}, {"al2", ci(-1)}, {"none", ci(0)}}},
    {"frame without a screen gives -1", "set_screen(-1) r = frame()", {{"r", ci(-1)}}},
};

// The origin is the screen centre, so dot(0, 0) lands on column 160, row 120. After a scale by 2 a
// translation by 10 moves it 20 columns, to 180, because the later call works in the scaled frame.
// Element 12 of the matrix is the x translation. Sixteen pushes must overflow, so the sixteen pops
// that follow must run out too, ending on the untranslated matrix. Nine floats are three points,
// so a count of 5 is cut to 3, and the last point (1, 1, 1) moves by (1, 2, 3) to (2, 3, 4).
const Case kTransform[] = {
    {"translate moves a dot",
     SCR "t_translate(10, 0, 0) dot(0, 0) a = s[120 * 320 + 170] b = s[120 * 320 + 160]",
     {{"a", ci(0xFFFFFF)}, {"b", ci(0)}}},
    {"scale then translate post-multiplies",
     SCR "t_scale(2, 2, 1) t_translate(10, 0, 0) dot(0, 0) a = s[120 * 320 + 180]",
     {{"a", ci(0xFFFFFF)}}},
    {"rotate 90 turns clockwise on screen",
     "p = new(3, 1, FLOAT32) p[0] = 1 p[1] = 0 p[2] = 0 t_rotate(90, 0, 0, 1) t_point(p) "
     "x = p[0] y = p[1]",
     {{"y", cf(1.0f)}}},
    {"push, pop and their limits",
     "i = 0 while i < 16 { t_push_matrix() i + 1 } t_pop_matrix() t_translate(5, 0, 0) "
     "m = new(16, 1, FLOAT32) t_get_matrix(m) a = m[12] i = 0 while i < 15 { t_pop_matrix() i + 1 } "
     "t_get_matrix(m) b = m[12]",
     {{"a", cf(5.0f)}, {"b", cf(0.0f)}},
     "t_push_matrix(): stack overflow\nt_pop_matrix(): nothing to pop up froms stack\n"},
    {"t_point lowers the count to the container",
     "p = new(9, 1, FLOAT32) clean(p, 1.0) t_translate(1, 2, 3) t_point(p, -1, -1, 0, 0, 5) "
     "a = p[0] b = p[7] c = p[8] t_reset() m = new(16, 1, FLOAT32) t_get_matrix(m) d = m[0] "
     "o = new(3, 1, FLOAT32) t_set_matrix(m) t_point(p, -1, o, 3) e = o[0]",
     {{"a", cf(2.0f)}, {"b", cf(3.0f)}, {"c", cf(4.0f)}, {"d", cf(1.0f)}, {"e", cf(2.0f)}}},
};

// Depth is stored times 4096, and a cleared z-buffer holds INT32_MIN. A vertex takes 8 floats,
// position first; a triangle takes 8 ints: three vertex indices, colour, texture or -1, opacity,
// and in slot 7 the sort result. Opacity 255 blends with 254: 255 x 254 / 256 = 253 (0xFD), and a
// second red pass over that gives (253 x 2 + 255 x 254) / 256 = 254 (0xFE). GREEN then loses at
// equal depth. In the sort row the depths are 5, 1 and 3, so the slots receive 1, 2, 0.
const Case kPrims[] = {
    {"dots and clipping",
     SCR "dot(0, 0) a = s[120 * 320 + 160] dot(-161, 0, RED) dot(159, 119, RED) b = s[239 * 320 + 319] "
         "g = get_dot(159, 119) o = get_dot(500, 0) transp(0) dot(1, 1) c = s[121 * 320 + 161]",
     {{"a", ci(0xFFFFFF)}, {"b", ci(255)}, {"g", ci(255)}, {"o", ci(0)}, {"c", ci(0)}}},
    {"dot3d with a z-buffer: equal depth loses",
     SCR "z = new(320, 240, INT32) set_zbuf(z) clear_zbuf() z0 = z[0] dot3d(0, 0, 1) d = z[120 * 320 + 160] "
         "dot3d(0, 0, 1, RED) a = s[120 * 320 + 160]",
     {{"z0", ci(INT32_MIN)}, {"d", ci(4096)}, {"a", ci(0xFFFFFF)}}},
    {"horizontal line clipped, Bresenham rows",
     SCR "line(-170, -115, 240, -115) a = s[5 * 320] b = s[5 * 320 + 319] clear() "
         "line(-160, -120, -157, -119) c0 = s[0] c3 = s[3] c4 = s[320 + 3] clear() "
         "line(-160, -120, -156, -118) d2 = s[320 + 2] d4 = s[640 + 4] d1 = s[1]",
     {{"a", ci(0xFFFFFF)},
      {"b", ci(0xFFFFFF)},
      {"c0", ci(0xFFFFFF)},
      {"c3", ci(0xFFFFFF)},
      {"c4", ci(0)},
      {"d2", ci(0xFFFFFF)},
      {"d4", ci(0xFFFFFF)},
      {"d1", ci(0xFFFFFF)}}},
    {"box outline is one pixel larger than fbox",
     SCR "box(0, 0, 10, 10) a = s[130 * 320 + 170] fbox(-20, -20, 10, 10, RED) b = s[109 * 320 + 149] "
         "c = s[110 * 320 + 150] fbox(-165, -125, 10, 10, GREEN) d = s[4 * 320 + 4] e = s[5 * 320]",
     {{"a", ci(0xFFFFFF)}, {"b", ci(255)}, {"c", ci(0)}, {"d", ci(0xFF00)}, {"e", ci(0)}}},
    {"blended fill",
     SCR "clear(WHITE) transp(128) fbox(0, 0, 1, 1, 0) a = s[120 * 320 + 160]",
     {{"a", ci(0x7F7F7F)}}},
    {"triangles: flat rows and depth",
     SCR "v = new(8 * 3, 1, FLOAT32) clean(v, 0) t = new(8, 1, INT32) clean(t, 0) "
         "v[0] = -10 v[1] = -10 v[2] = 1 v[8] = 10 v[9] = -10 v[10] = 1 v[16] = -10 v[17] = 10 v[18] = 1 "
         "t[0] = 0 t[1] = 1 t[2] = 2 t[3] = RED t[4] = -1 t[5] = 255 t[7] = 0 triangles3d(v, t) "
         "a = s[110 * 320 + 150] b = s[129 * 320 + 150] c = s[130 * 320 + 150] "
         "z = new(320, 240, INT32) set_zbuf(z) clear_zbuf() triangles3d(v, t) t[3] = GREEN triangles3d(v, t) "
         "d = s[111 * 320 + 151] zz = z[111 * 320 + 151]",
     {{"a", ci(0xFD)}, {"b", ci(0xFD)}, {"c", ci(0)}, {"d", ci(0xFE)}, {"zz", ci(4096)}}},
    {"triangle opacity and z-buffer type",
     SCR "v = new(8 * 3, 1, FLOAT32) clean(v, 0) t = new(8, 1, INT32) clean(t, 0) "
         "v[0] = -10 v[1] = -10 v[8] = 10 v[9] = -10 v[16] = -10 v[17] = 10 "
         "t[1] = 1 t[2] = 2 t[3] = WHITE t[4] = -1 t[5] = 1 triangles3d(v, t) a = s[111 * 320 + 151] "
         "t[5] = 255 transp(128) triangles3d(v, t) b = s[111 * 320 + 151] tr = get_transp() "
         "transp(255) z = new(320, 240, FLOAT32) set_zbuf(z) triangles3d(v, t)",
     {{"a", ci(0)}, {"b", ci(0x7E7E7E)}, {"tr", ci(128)}},
     "ZBuffer must be INT32.\n"},
    {"sort_triangles3d orders by depth",
     "v = new(8 * 3, 1, FLOAT32) clean(v, 0) v[2] = 5 v[10] = 1 v[18] = 3 t = new(8 * 3, 1, INT32) clean(t, "
     "0) "
     "t[8] = 1 t[9] = 1 t[10] = 1 t[16] = 2 t[17] = 2 t[18] = 2 sort_triangles3d(v, t) a = t[7] b = t[15] c "
     "= t[23]",
     {{"a", ci(1)}, {"b", ci(2)}, {"c", ci(0)}}},
};

// A 10 x 10 image on a 100 x 100 screen covers columns and rows 45 to 54. Tint 8421504 is
// 0x808080, so red becomes 255 x 128 / 256 = 127. An alpha byte of 0 leaves both colour and depth
// alone; alpha 2 under transparency 100 is too weak to change the colour, yet depth 0 is written.
// The 4 x 4 image covers 48 to 51, and with CFLAG_INTERP its corners keep their exact texels, i[0]
// = 0 and i[15] = 150. After the half turn pixel (51, 51) holds 50, which is i[5].
const Case kImages[] = {
    {"turo centres, mirrors and keys",
     "s = new(100, 100) set_screen(s) clear() i = new(10, 10) clean(i, 0) i[0] = RED i[9] = GREEN "
     "turo(i) a = s[45 * 100 + 45] b = s[45 * 100 + 54] clear() turo(i, 0, 0, WHITE, -1, 1) "
     "c = s[45 * 100 + 45] d = s[45 * 100 + 54] clear(BLUE) set_key_color(i, 0) turo(i) e = s[50 * 100 + 50] "
     "clear() turo(i, 0, 0, 8421504) f = s[45 * 100 + 45]",
     {{"a", ci(255)},
      {"b", ci(0xFF00)},
      {"c", ci(0xFF00)},
      {"d", ci(0)},
      {"e", ci(0xFF0000)},
      {"f", ci(127)}}},
    {"alpha container, transparency and depth",
     "s = new(100, 100) set_screen(s) clear() i = new(10, 10) clean(i, WHITE) al = new(10, 10, INT8) "
     "clean(al, 0) "
     "set_alpha(i, al) z = new(100, 100, INT32) set_zbuf(z) clear_zbuf() turo(i) a = s[50 * 100 + 50] "
     "za = z[50 * 100 + 50] clean(al, 2) transp(100) turo(i) b = s[50 * 100 + 50] zb = z[50 * 100 + 50] "
     "clean(al, 128) transp(255) clear_zbuf() turo(i) c = s[50 * 100 + 50]",
     {{"a", ci(0)}, {"za", ci(INT32_MIN)}, {"b", ci(0)}, {"zb", ci(0)}, {"c", ci(0x7F7F7F)}}},
    {"rotated image goes through triangles; interp samples texel centres",
     "s = new(100, 100) set_screen(s) clear() i = new(4, 4) k = 0 while k < 16 { i[k] = k * 10 k + 1 } "
     "set_flags(i, CFLAG_INTERP) turo(i) a = s[48 * 100 + 48] b = s[51 * 100 + 51] clear() reset_flags(i, "
     "CFLAG_INTERP) "
     "t_rotate(180, 0, 0, 1) turo(i) c = s[51 * 100 + 51]",
     {{"a", ci(0)}, {"b", ci(150)}, {"c", ci(50)}}},
};

// Slots 3 and 4 of a vertex are texture coordinates in texels, running from 0 to 4 over the 4 x 4
// image. The grey tint gives 255 x 128 / 256 = 127, then 127 x 254 / 256 = 126, or 0x7E. A vertex
// at x = 600000 makes the whole triangle vanish rather than be clipped. That also leaves the
// screen black for the last check, where every texel equals the key colour and nothing may be
// drawn.
const Case kTextured[] = {
    {"textured triangles: range limit, tint and key",
     SCR
     "i = new(4, 4) clean(i, 0x1FFFFFF) v = new(24, 1, FLOAT32) clean(v, 0) t = new(8, 1, INT32) clean(t, 0) "
     "v[0] = -10 v[1] = -10 v[8] = 10 v[9] = -10 v[11] = 4 v[16] = -10 v[17] = 10 v[20] = 4 "
     "t[1] = 1 t[2] = 2 t[3] = WHITE t[4] = i t[5] = 255 triangles3d(v, t) a = s[111 * 320 + 151] clear() "
     "t[3] = 8421504 triangles3d(v, t) b = s[111 * 320 + 151] clear() "
     "t[3] = WHITE v[8] = 600000 triangles3d(v, t) c = s[111 * 320 + 151] v[8] = 10 "
     "set_key_color(i, 0x1FFFFFF) triangles3d(v, t) d = s[111 * 320 + 151]",
     // Opacity 255 under transparency 255 blends with 254 (tint white keeps the top byte only unblended).
     {{"a", ci(0xFDFDFD)}, {"b", ci(0x7E7E7E)}, {"c", ci(0)}, {"d", ci(0)}}},
};

const Case kText[] = {
    {"measuring with the built-in font",
     "t = \"Hello\" x = get_text_xsize(t) y = get_text_ysize(\"a\\nb\") xy = get_text_xysize(t) "
     "e = get_text_ysize(\"a\\n\\nb\") w = get_text_xysize(\"Hello world\", 0, 40) "
     "h = get_text_ysize(\"abcdefgh\", 0, 20) z = get_text_xysize(\"a\", 0, 5) f = get_font(65) g = "
     "get_font(200)",
     {{"x", ci(40)},
      {"y", ci(16)},
      {"xy", ci(8 * 65536 + 40)},
      {"e", ci(24)},
      {"w", ci(16 * 65536 + 40)},
      {"h", ci(32)},
      {"z", ci(0)},
      {"g", ci(-1)}}},
    {"print draws glyphs around the point",
     "s = new(64, 32) set_screen(s) clear() print(\"I\", 0, 0, WHITE, TOP | LEFT) n = 0 k = 0 "
     "while k < 64 * 32 { if s[k] != 0 { n + 1 } k + 1 } "
     "clear() print(\"\\xC3\\xA9I\", 0, 0, WHITE, TOP | LEFT) m = 0 k = 0 while k < 64 * 32 { if s[k] != 0 { "
     "m + 1 } k + 1 }",
     {{"n", ci(11)}, {"m", ci(11)}}},
    {"set_font entries",
     "img = new(256, 96) a = set_font(32, img) x = get_text_xsize(\"ab\") f = get_font(127) g = "
     "get_font(128) "
     "img2 = new(64, 64) set_font(65, img2, 16, 8) h = get_font(192) i = get_font(193) "
     "fi = f == img hi = h == img2",
     // 32 + 16 x 6 glyphs of 16 x 16 end at 127; 65 + 16 x 8 at 192.
     {{"a", ci(0)}, {"x", ci(32)}, {"fi", ci(1)}, {"g", ci(-1)}, {"hi", ci(1)}, {"i", ci(-1)}}},
};

// Wash power 256 replaces the colour exactly, while 255 gives 255 x 254 / 256 = 253 (0xFD) and 128
// gives 255 x 127 / 256 = 126 (0x7E). With a last argument of 2 the wash colours s[0] and skips
// s[1]. Blurring a pixel of 12 per channel gives each direct neighbour a quarter, 3, and nothing
// two columns away. Splitting 0x01020304 yields 4, 3 and 2; the top byte is not kept, so joining
// writes 0x020304. White passes through YCbCr as 255, 128, 128 and comes back unchanged.
const Case kEffects[] = {
    {"colour wash",
     SCR "effector(EFF_COLOR, 256) a = s[0] clear() effector(EFF_COLOR, 255) b = s[5] clear() "
         "effector(EFF_COLOR, 128, 0xFF) c = s[7] clear() effector(EFF_NOISE, 1) d = s[9] "
         "effector(EFF_COLOR, 256, RED, -160, -120, 320, 240, 2) e = s[0] f = s[1] "
         "clear() effector(EFF_COLOR, 256, RED, 400, 0) g = s[120 * 320 + 300]",
     {{"a", ci(0xFFFFFF)},
      {"b", ci(0xFDFDFD)},
      {"c", ci(0x7E)},
      {"d", ci(0)},
      {"e", ci(255)},
      {"f", ci(0)},
      {"g", ci(0)}}},
    {"blur and spread",
     SCR "s[100 * 320 + 100] = 0x0C0C0C effector(EFF_HBLUR, 3) a = s[100 * 320 + 99] b = s[100 * 320 + 101] "
         "c = s[100 * 320 + 102] clear() s[50 * 320 + 50] = WHITE effector(EFF_SPREAD_LEFT, 1) d = s[50 * "
         "320 + 50]",
     {{"a", ci(0x030303)}, {"b", ci(0x030303)}, {"c", ci(0)}, {"d", ci(0xFFFFFF)}}},
    {"gradient",
     SCR "color_gradient(WHITE, 255, WHITE, 255, BLACK, 255, BLACK, 255) a = s[0] b = s[239 * 320] "
         "m = get_red(s[120 * 320]) clear(RED) color_gradient(WHITE, 0, WHITE, 0, 0, 0, 0, 0) c = s[0]",
     // Row 239 of 240: v = 239 x (65536 / 240) = 65247, a = 254 (still one
     // step short of the bottom colour); row 120: a = 127.
     {{"a", ci(0xFFFFFF)}, {"b", ci(0x010101)}, {"m", ci(128)}, {"c", ci(255)}}},
    {"split and join",
     "p = new(2, 1) p[0] = 0x01020304 p[1] = WHITE r = new(2, 1, INT8) g = new(2, 1, INT8) b = new(2, 1, "
     "INT8) "
     "x = split_rgb(0, p, r, g, b) r0 = r[0] g0 = g[0] b0 = b[0] y = split_rgb(1, p, r, g, b) p0 = p[0] "
     "yy = new(1, 1, INT32) cb = new(1, 1, INT32) cr = new(1, 1, INT32) split_ycbcr(0, p, yy, cb, cr, 1) "
     "y1 = yy[0] cb1 = cb[0] cr1 = cr[0] split_ycbcr(1, p, yy, cb, cr, 1) p1 = p[1] "
     "w = new(2, 1, INT16) e1 = split_rgb(0, p, r, w) e2 = split_rgb(0, p) e3 = split_rgb(0, p, -5) "
     "q = new(2, 1, INT16) e4 = split_rgb(0, q, r)",
     {{"x", ci(0)},
      {"r0", ci(4)},
      {"g0", ci(3)},
      {"b0", ci(2)},
      {"y", ci(0)},
      {"p0", ci(0x020304)},
      {"y1", ci(255)},
      {"cb1", ci(128)},
      {"cr1", ci(128)},
      {"p1", ci(0xFFFFFF)},
      {"e1", ci(-1)},
      {"e3", ci(-1)},
      {"e4", ci(-1)}},
     "split_rgb: all channels must have the same type\n"},
};

// The tables decay to pointers, so the caller passes the row count. Each row compiles into a Prog
// of its own.
void run_table(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        Prog p(c.src);
        // The compile result is checked before the run, so a script that does not compile reports
        // its compile error and not an empty run log.
        ASSERT_EQ(p.rc, 0) << p.error();
        ASSERT_TRUE(p.run()) << p.log();
        for (const Want& w : c.want)
            EXPECT_PRED2(same, p.get(w.var), w.value) << w.var << " = " << show(p.get(w.var));
        // Each expected log line on its own (the log stamps repeated lines).
        for (std::string rest = c.log ? c.log : ""; !rest.empty();) {
            // Each line keeps its newline, so a match must reach the end of the log line. The
            // table text must end in a newline as well: without one, find gives npos, npos + 1
            // wraps to 0, the line is empty and rest never gets shorter.
            std::string line = rest.substr(0, rest.find('\n') + 1);
            rest.erase(0, line.size());
            EXPECT_NE(p.log().find(line), std::string::npos) << line << " in " << p.log();
        }
    }
}

}  // namespace

TEST(Drawing, State) {
    run_table(kState, std::size(kState));
}
TEST(Drawing, Transform) {
    run_table(kTransform, std::size(kTransform));
}
TEST(Drawing, Primitives) {
    run_table(kPrims, std::size(kPrims));
}
TEST(Drawing, Images) {
    run_table(kImages, std::size(kImages));
}
TEST(Drawing, TexturedTriangles) {
    run_table(kTextured, std::size(kTextured));
}
TEST(Drawing, Text) {
    run_table(kText, std::size(kText));
}
TEST(Drawing, Effects) {
    run_table(kEffects, std::size(kEffects));
}

// The noise draws from the engine's generator: the same seed gives the same
// picture, and a power too small for any pixel changes nothing.
TEST(Drawing, NoiseFollowsTheEngineGenerator) {
    const char* src =
        SCR "effector(EFF_NOISE, 200, RED) k = 0 n = 0 while k < 320 * 240 { if s[k] != 0 { n + 1 } k + 1 }";
    std::vector<int32_t> counts;
    for (int i = 0; i < 2; i++) {
        // Seeded inside the loop: without this the second run would carry on from where the first
        // left the generator and draw another picture.
        srand_seed(1234);
        Prog p(src);
        ASSERT_TRUE(p.run()) << p.log();
        counts.push_back(p.get("n").i);
    }
    EXPECT_EQ(counts[0], counts[1]);
    // n = 200 x (rand & 255) > 255 for all but rand & 255 of 0 or 1: almost every pixel.
    EXPECT_GT(counts[0], 320 * 240 * 95 / 100);
    // Some pixels must stay black. A draw of 0 or 1 comes up about twice in 256, roughly 600 times
    // over 76800 pixels, so a full screen would mean that the random factor is not applied.
    EXPECT_LT(counts[0], 320 * 240);
}

// sort_triangles3d on meshes of few distinct depths: runs of equal depths,
// vertices at -0 beside 0, NaN depths (which an insertion sort moves no
// triangle past) and triangles with a vertex out of range (depth 0). The order written is
// the stable insertion sort's, computed here over the same depths, on a
// small mesh and on one large enough to be worked on inside holds.
TEST(Drawing, DepthSortIsTheStableInsertionSort) {
    for (int32_t count : {700, 20000}) {
        SCOPED_TRACE(count);
        // The script never assigns v and t; the test stores the container handles in those globals
        // before the run.
        Prog p("sort_triangles3d(v, t)");
        ASSERT_EQ(p.rc, 0) << p.error();
        tur_vm* vm = p.vm;
        const int32_t nv = 40;
        tur_container *vc, *tc;
        const int32_t v = tur_vm_new_container(-1, 8 * nv, 1, TUR_FLOAT32, nullptr, vm, 0, 0, &vc);
        const int32_t t = tur_vm_new_container(-1, 8 * count, 1, TUR_INT32, nullptr, vm, 0, 0, &tc);
        ASSERT_GE(v, 0);
        ASSERT_GE(t, 0);
        // Seeded with the mesh size, so each mesh is the same on every run.
        std::mt19937 rng((uint32_t)count);
        // Points at the z of vertex 0; with 8 floats to a vertex, z[8 * k] is the z of vertex k.
        float* z = (float*)vc->data + 2;
        // All are multiples of 0.5 between -3 and 2, so the sum of three is exact in float and
        // lies between -9 and 6. That allows at most 31 different depths, which forces long runs
        // of ties even in the small mesh.
        const float kDepths[] = {0.0f, -0.0f, 1.0f, 2.0f, 0.5f, -3.0f};
        for (int32_t k = 0; k < nv; k++) z[8 * k] = kDepths[rng() % std::size(kDepths)];
        z[8 * (nv - 1)] = NAN;
        int32_t* tri = (int32_t*)tc->data;
        for (int32_t i = 0; i < count; i++) {
            for (int j = 0; j < 3; j++) {
                const uint32_t r = rng() % 1000;
                // Out of 1000 draws one picks the NaN vertex, one an index past the end (45) and
                // one a negative index. The others take r % 39, which cannot reach the NaN vertex
                // 39; r = 83 gives vertex 5.
                tri[8 * i + j] = r == 0 ? nv - 1 : r == 1 ? nv + 5 : r == 2 ? -1 : (int32_t)(r % (nv - 1));
            }
            // No triangle has the index -7, so a slot that the sort leaves unwritten counts as
            // wrong.
            tri[8 * i + 7] = -7;
        }
        std::vector<float> depth((size_t)count);
        std::vector<int32_t> order((size_t)count);
        int nans = 0;
        for (int32_t i = 0; i < count; i++) {
            order[i] = i;
            bool ok = true;
            // As unsigned, -1 becomes a huge number, so one comparison rejects indices on both
            // sides of the range.
            for (int j = 0; j < 3; j++) ok = ok && (uint32_t)tri[8 * i + j] < (uint32_t)nv;
            float sum = 0;
            for (int j = 0; ok && j < 3; j++) sum += z[8 * tri[8 * i + j]];
            depth[i] = ok ? sum / 3 : 0;
            nans += std::isnan(depth[i]);
        }
        // Makes sure that the random mesh really holds a NaN depth; otherwise the hardest case
        // would go untested unnoticed.
        ASSERT_GT(nans, 0);
        for (int32_t i = 1; i < count; i++) {
            const int32_t o = order[i];
            const float d = depth[i];
            int32_t j = i - 1;
            // The strict > keeps equal depths, and 0 beside -0, in their first order. It is also
            // false for NaN on either side, so a NaN splits the list: depths 2, NaN, 1, 0.5 end as
            // 2, NaN, 0.5, 1.
            for (; j >= 0 && depth[j] > d; j--) {
                depth[j + 1] = depth[j];
                order[j + 1] = order[j];
            }
            depth[j + 1] = d;
            order[j + 1] = o;
        }
        vm->vars[p.var("v")] = ci(v);
        vm->vars[p.var("t")] = ci(t);
        ASSERT_TRUE(p.run()) << p.log();
        const int32_t* got = (const int32_t*)tur_vm_get_container(t, vm)->data;
        int wrong = 0;
        // Slot 7 of triangle i holds the index of the triangle that comes i-th, not the rank of
        // triangle i. Mismatches are counted, so a broken sort gives one failure and not
        // thousands.
        for (int32_t i = 0; i < count; i++) wrong += got[8 * i + 7] != order[i];
        EXPECT_EQ(wrong, 0);
    }
}

// frame() waits until the host has shown the frame. A host that does not
// redraw the window gets -2 after about 500 ms; once a redraw has been seen
// it waits as long as the host takes; while the engine is paused it gives
// -2 at once. The test thread plays the host. The times are lower bounds
// only: a loaded machine makes calls longer, never shorter.
TEST(Drawing, FrameWaitsForTheHost) {
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
    };
    // One host behaviour and the result frame() must give. This local type hides the table row
    // type of the same name.
    struct Case {
        const char* what;
        bool redraws;    // the host redraws (without showing) every 50 ms
        int show_after;  // ms until it shows the frame, -1 never
        bool paused;
        int32_t want;
        // Set somewhat below the nominal wait, 450 for 500 and 1100 for 1200, to leave room for
        // timer rounding.
        int min_ms;  // the call lasts at least this long
    } cases[] = {
        {"no redraw: -2 after about 500 ms", false, -1, false, -2, 450},
        {"slow redraws: no time limit", true, 1200, false, 0, 1100},
        {"shown at once", false, 0, false, 0, 0},
        // A host that redraws but never shows: only the pause ends the wait.
        {"paused: -2 at once", true, -1, true, -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prog p(SCR "r = frame()");
        ASSERT_EQ(p.rc, 0) << p.error();
        window_manager* paused = nullptr;
        if (c.paused) {
            // Value-initialised, so every field not set here starts at zero. It is attached before
            // the script thread starts, so frame() finds the pause from its first look.
            paused = new window_manager{};
            paused->state = 1;
            p.vm->wm = paused;
        }
        std::atomic<bool> done{false};
        clock::time_point start;
        std::atomic<int64_t> took{-1};
        // frame() blocks its caller, so the program needs a thread of its own while this one acts
        // as the host. start is touched only by that thread; done is set last, after took has its
        // value.
        std::thread script([&] {
            start = clock::now();
            p.run();
            took = ms_since(start);
            done = true;
        });
        // Until the program asks for its frame, then as the case says.
        auto t0 = clock::now();
        while (!done && p.vm->frame_requests.load() == 0 && ms_since(t0) < 20000) std::this_thread::yield();
        // The host's delay counts from the request, so a slow start of the script does not use up
        // part of it.
        auto asked = clock::now();
        while (!done) {
            // A frame() that never gives up is shown after 10 s: a failure, not a hang.
            int show_after = c.show_after >= 0 ? c.show_after : 10000;
            // Marks every request made so far as shown, which lets frame() return 0. In the slow
            // row this comes after 1200 ms, well past the 500 ms limit, so a 0 there proves that
            // the redraws lifted the limit.
            if (ms_since(asked) >= show_after) p.vm->frames_shown = p.vm->frame_requests.load();
            // Counts a redraw without showing the frame, the sign of a host that is alive but
            // slow.
            if (c.redraws) p.vm->window_redraws++;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.redraws ? 50 : 5));
        }
        script.join();
        // Done only after the join, when the script can no longer read the manager, and before the
        // delete, so the VM is not left with a dangling pointer when p is destroyed.
        p.vm->wm = nullptr;
        delete paused;
        // The rows that never show a frame expect -2. If frame() failed to give up by itself, the
        // showing after 10 s would make it return 0 and fail here.
        EXPECT_EQ(p.get("r").i, c.want);
        EXPECT_GE(took.load(), c.min_ms);
    }
}
