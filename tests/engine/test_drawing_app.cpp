// Drawing built-ins in the built application under the headless video
// driver: a scene of boxes, lines, dots, blits (mirrored, rotated,
// bilinear), flat and textured triangles, text, a gradient and a blur,
// animated over three frames, must give the same pixels as the goldens
// (each frame is also saved as PNG beside the run for looking at); a
// program full of hostile arguments must run to its end without a report
// and without leaving memory behind; a drawing callback draws a triangle
// with the script's own shader through OpenGL and reads the pixels back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/app_run.h"
#include "tests/common/test_util.h"

namespace {

namespace fs = std::filesystem;

using AppResult = ktest::AppRun;

// Runs the application on a program in a sandbox of folders of its own.
AppResult run_app(const std::string& name, const std::string& program) {
    std::string root = ktest::sandbox_path("draw_" + name);
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root + "/prog.turo", std::ios::binary) << program;
    return ktest::run_app(root, {"prog.turo"});
}

uint64_t fnv(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

const char* const kScene = R"(
s = new(320, 240) set_screen(s)
z = new(320, 240, INT32)
img = new(32, 32)
y = 0 while y < 32 { x = 0 while x < 32 { img[y * 32 + x] = get_color(x * 8, y * 8, 128) x + 1 } y + 1 }
img[0] = 0 set_key_color(img, 0)
v = new(8 * 6, 1, FLOAT32) clean(v, 0) t = new(8 * 2, 1, INT32) clean(t, 0)
v[0] = -140 v[1] = 0 v[2] = 1 v[8] = -60 v[9] = 20 v[10] = 1 v[16] = -120 v[17] = 90 v[18] = 3
v[24] = -40 v[25] = 30 v[26] = 5 v[27] = 0 v[28] = 0 v[32] = 40 v[33] = 50 v[34] = 5 v[35] = 32 v[36] = 0
v[40] = -30 v[41] = 100 v[42] = 0 v[43] = 0 v[44] = 32
t[0] = 0 t[1] = 1 t[2] = 2 t[3] = BLUE t[4] = -1 t[5] = 255
t[8] = 3 t[9] = 4 t[10] = 5 t[11] = WHITE t[12] = img t[13] = 255
out = fopen("frames.raw", "wb")
name = new(1, 1, INT8)
frames = 0
while frames < 3 {
  clear(get_color(20, 30, 60))
  color_gradient(get_color(0, 0, 80), 255, get_color(0, 80, 120), 255, BLACK, 255, get_color(40, 0, 40), 255, -160, 40, 320, 80)
  fbox(-150, -110, 60, 40, RED)
  box(-150, -110, 60, 40, WHITE)
  transp(128) fbox(-120, -95, 60, 40, GREEN) transp(255)
  line(-160, -120, 159, 119, YELLOW)
  line(-160, 119, 159, -120, ORANGE)
  i = 0 while i < 40 { dot(-20 + i * 2, -100 + frames, WHITE) i + 1 }
  turo(img, 60, -80)
  turo(img, 110, -80, WHITE, -1.5, 1.5)
  t_push_matrix() t_translate(100, 20, 0) t_rotate(30 + frames * 10, 0, 0, 1) turo(img, 0, 0) t_pop_matrix() t_reset()
  set_flags(img, CFLAG_INTERP) turo(img, 20, 20, WHITE, 2.5, 2.5) reset_flags(img, CFLAG_INTERP)
  sort_triangles3d(v, t)
  set_zbuf(z) clear_zbuf() triangles3d(v, t) set_zbuf(-1)
  print("Hello, world!\nLines, boxes, text", 0, -30, WHITE)
  print("wrapped text in a narrow column", -150, 40, YELLOW, TOP | LEFT, 80)
  effector(EFF_HBLUR, 6, WHITE, 40, 60, 100, 50)
  frame(0)
  fwrite(s, 320 * 240 * 4, out)
  sprintf(name, "frame%d.png", frames) save(s, name, FORMAT_PNG)
  frames + 1
}
fclose(out)
printf("scene done\n")
)";

// Hashes of the three frames, taken after looking at the PNGs.
const uint64_t kGolden[3] = {11368829305799852761ull, 8439881858715487600ull, 9490101168720822385ull};

TEST(DrawingApp, SceneMatchesGoldens) {
    KTEST_NEED_BUILT(ktest::app_binary());
    AppResult r = run_app("scene", kScene);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("scene done\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Not freed"), std::string::npos) << r.out;
    std::ifstream f(ktest::sandbox_path("draw_scene") + "/frames.raw", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t frame = 320 * 240 * 4;
    ASSERT_EQ(all.size(), 3 * frame);
    for (int i = 0; i < 3; i++) {
        uint64_t h = fnv(all.substr(i * frame, frame));
        EXPECT_EQ(h, kGolden[i]) << "frame " << i << " (see frame" << i << ".png in the sandbox)";
    }
}

const char* const kHostile = R"(
s = new(64, 48) set_screen(s) clear(WHITE)
big = 2147483647 neg = -2147483648 nan = 0.0 / 0.0 inf = 1.0 / 0.0
line(neg, neg, big, big) line(big, 0, neg, 1) line(0, neg, 1, big) line(nan, nan, inf, -inf)
line3d(neg, 3, 0, big, 7, 0) box(neg, neg, big, big) box(big, big, big, big) fbox(neg, neg, big, big)
fbox(big, big, big, big) fbox(-10, -10, neg, neg) dot(nan, inf) dot3d(big, neg, nan) get_dot(neg, big)
z = new(64, 48, INT32) set_zbuf(z) clear_zbuf() line(neg, neg, big, big) fbox(neg, neg, big, big) dot3d(0, 0, inf)
small = new(2, 2, INT32) set_zbuf(small) fbox(-5, -5, 10, 10) dot3d(0, 0, 1) line(-5, 0, 5, 0)
set_zbuf(-1)
i = new(4, 4) turo(i, nan, nan) turo(i, 0, 0, WHITE, inf, inf) turo(i, 0, 0, WHITE, 1e30, -1e30)
turo(i, 0, 0, WHITE, 1, 1, neg, neg, big, big) turo(i, 0, 0, WHITE, 1, 1, big, big, neg, neg) turo(12345)
e = new(0, 0) turo(e) turo(-1) turo(i, 0, 0, WHITE, 0, 0)
a = new(1, 1, INT8) set_alpha(i, a) turo(i) set_alpha(i, 99999) turo(i)
set_flags(i, CFLAG_INTERP) turo(i, 0, 0, WHITE, -100000, 3, 0, 0, 4, 4) turo(i, 0, 0, WHITE, 1, 1, neg, 0, big, 4)
t_rotate(33, 0, 0, 1) turo(i, big, neg) turo(i, 0, 0, WHITE, 1e20, 1e20) fbox(neg, neg, big, big) t_rotate(10, 0, 0, 0)
turo(i) fbox(0, 0, 5, 5) dot(1, 1) t_reset()
v = new(24, 1, FLOAT32) clean(v, 0) t = new(8, 1, INT32) clean(t, 0) t[1] = 1 t[2] = 2 t[5] = 255 t[4] = -1
v[0] = neg v[1] = neg v[8] = big v[9] = 0 v[16] = 0 v[17] = big triangles3d(v, t)
v[0] = nan v[9] = inf triangles3d(v, t) t[4] = i triangles3d(v, t) t[7] = big triangles3d(v, t) t[0] = neg
triangles3d(v, t) sort_triangles3d(v, t) triangles3d(v, t, neg) triangles3d(v, 5555) triangles3d(e, t)
print("x", nan, inf) print("hello", 0, 0, WHITE, 0, neg) print("hello", 0, 0, WHITE, 0, 0, big, big)
print("hello", 0, 0, WHITE, 0, 0, neg, neg) get_text_xsize(e) set_font(neg, 5555) set_font(65, i, neg, neg)
print("AAA") set_font(66, -5, 1, 1, big, big, big, big, big, big, big, big, big) print("BBB")
effector(EFF_HBLUR, big) effector(EFF_VBLUR, neg) effector(EFF_SPREAD_DOWN, big, 0, neg, neg, big, big, neg, neg)
effector(EFF_NOISE, big, 0, big, big) effector(EFF_SPREAD_RIGHT, 300, 0, -32, -24, 64, 48, big, big)
color_gradient(0, big, 0, big, 0, neg, 0, neg, neg, neg, big, big) color_gradient(0, 255, 0, 255, 0, 255, 0, 255, 0, 0, 1, 1, neg, neg)
split_rgb(0, s, a, a, a, big, big, big) split_rgb(1, s, a, a, a, neg, neg, neg) split_ycbcr(1, s, z, z, z, 0, 0, big)
t_point(v, -1, -1, big, big, big) t_point(v, 5555, a, neg, neg, neg) t_set_matrix(a) t_get_matrix(a) t_mul_matrix(e)
set_pixel_size(big) set_pixel_size(neg) transp(nan)
b = new(4, 4, INT16) set_screen(b) clear(RED) fbox(0, 0, 2, 2)
set_screen(s) remove(s) clear() fbox(0, 0, 2, 2) dot(0, 0) frame()
printf("hostile done\n")
)";

TEST(DrawingApp, HostileArgumentsAreHarmless) {
    KTEST_NEED_BUILT(ktest::app_binary());
    AppResult r = run_app("hostile", kHostile);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("hostile done\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Not freed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("runtime error"), std::string::npos) << r.out;
}

// The callback selects the OpenGL screen, clears it, draws one triangle
// with a program of its own, reads the framebuffer into a container and
// asks GL for values of several kinds.
// Without OpenGL the callback never runs and the program gives up.
const char* const kGlTriangle = R"(
vs = "attribute vec4 position; uniform mat4 g_wm_transform; void main() { gl_Position = g_wm_transform * position; }"
fs = "precision mediump float; void main() { gl_FragColor = vec4(1.0, 0.5, 0.0, 1.0); }"
prog = gl_new_prog(vs, fs)
v = new(3, 3, FLOAT32)
v[0] = -100 v[1] = -80 v[2] = 0 v[3] = 100 v[4] = -80 v[5] = 0 v[6] = 0 v[7] = 90 v[8] = 0
shot = new(get_xsize(get_screen()), get_ysize(get_screen()), INT32)
done = 0
fn draw($d) {
  set_screen(GL_SCREEN)
  clear(get_color(0, 0, 200))
  gl_use_prog(prog)
  gl_draw_arrays(GL_TRIANGLES, 0, 3, 255, 255, 255, 255, -1, v)
  copy(shot, GL_SCREEN)
  // GL state of any kind: the line width, the program in use, the whole
  // list of compressed texture formats (its first entry).
  line_width = gl_get_float(2849)
  program_in_use = gl_get_int(35725)
  formats = gl_get_int(34467)
  done = 1
  set_screen(0)
}
set_gl_callback(draw)
n = 0 while done == 0 && n < 200 { frame() n + 1 }
set_gl_callback(-1)
if done == 0 { printf("no OpenGL\n") } else {
  printf("size %d %d\n", get_xsize(shot), get_ysize(shot))
  printf("line width %.1f program %d\n", line_width, program_in_use != 0)
  // Left open on purpose: the VM closes (and flushes) it at the end.
  fwrite(shot, get_size(shot) * 4, fopen("shot.raw", "wb"))
  save(shot, "shot.png", FORMAT_PNG)
}
)";

TEST(DrawingApp, GlCallbackDrawsWithItsOwnShader) {
    KTEST_NEED_BUILT(ktest::app_binary());
    AppResult r = run_app("gl", kGlTriangle);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    if (r.out.find("no OpenGL\n") != std::string::npos)
        GTEST_SKIP() << "the window does not draw through OpenGL";
    EXPECT_EQ(r.out.find("Not freed"), std::string::npos) << r.out;
    int w = 0, h = 0;
    size_t at = r.out.find("size ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(sscanf(r.out.c_str() + at, "size %d %d", &w, &h), 2);
    EXPECT_NE(r.out.find("line width 1.0 program 1\n"), std::string::npos) << r.out;
    std::ifstream f(ktest::sandbox_path("draw_gl") + "/shot.raw", std::ios::binary);
    std::string px((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(px.size(), (size_t)w * h * 4);
    // Screen y grows downwards from the window centre: the triangle's top
    // edge lies at row h/2 - 80 from x w/2 - 100 to w/2 + 100, its apex at
    // row h/2 + 90. Points well inside and outside its edges:
    struct Probe {
        int x, y;
        bool inside;
    } probes[] = {{0, 0, true},   {0, -75, true},   {-90, -76, true},   {90, -76, true},
                  {0, 85, true},  {0, -85, false},  {-110, -76, false}, {110, -76, false},
                  {0, 95, false}, {-60, 40, false}, {60, 40, false},    {-w / 2 + 1, -h / 2 + 1, false}};
    for (const Probe& p : probes) {
        const unsigned char* c =
            (const unsigned char*)px.data() + ((size_t)(h / 2 + p.y) * w + (w / 2 + p.x)) * 4;
        unsigned rgb = c[0] | (c[1] << 8) | (c[2] << 16);
        EXPECT_EQ(rgb, p.inside ? 0x0080FFu : 0xC80000u) << "at " << p.x << "," << p.y << " (see shot.png)";
    }
}

}  // namespace
