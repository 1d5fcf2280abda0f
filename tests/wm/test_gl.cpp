// The OpenGL ES device in a real GLES 2 context (Mesa's surfaceless EGL
// platform, no display), drawing into a framebuffer object that is read back
// with glReadPixels: the built-in shaders compile and link, shader errors are
// logged with numbered source, the device slots light the right pixels, the
// projection follows zoom and screen angle, screen locks nest, frames are
// paced and presented, geometry changes become a resize event, a lost
// picture and a new size are drawn again, and whole
// scenes match the software screen's golden images within a tolerance.
#include <png.h>

#include "tests/common/test_util.h"
#include "tests/wm/test_draw_scenes.h"
#include "tests/wm/wm_test_env.h"

#ifdef KESTREL_HAVE_EGL
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstdlib>

#include "tests/common/egl_end.h"

namespace {

using wmtest::Env;

// The platform side, as the test plays it.
struct platform_state {
    wm_gl_geometry geometry{};
    int locks = 0, unlocks = 0, depth = 0, presents = 0, hooks = 0;
};
platform_state g_pf;

int pf_lock(window_manager*) {
    g_pf.locks++;
    g_pf.depth++;
    return 0;
}
void pf_unlock(window_manager*) {
    g_pf.unlocks++;
    g_pf.depth--;
}
void pf_present(window_manager*) {
    g_pf.presents++;
}
void pf_hook(window_manager*) {
    g_pf.hooks++;
}
int pf_geometry(window_manager*, wm_gl_geometry* g) {
    *g = g_pf.geometry;
    return 0;
}
void pf_handled(window_manager*, int32_t v) {
    g_pf.geometry.changes_handled = v;
}
const wm_gl_platform g_test_platform = {pf_lock,     pf_unlock,  pf_present, pf_hook,
                                        pf_geometry, pf_handled, nullptr};

class Gl : public Env {
protected:
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext ctx = EGL_NO_CONTEXT;
    GLuint fbo = 0, rbo = 0;
    int fw = 0, fh = 0;

    void SetUp() override {
        Env::SetUp();
        g_pf = platform_state();
        auto get_display = (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
        if (get_display) dpy = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major, minor, n = 0;
        if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor))
            GTEST_SKIP() << "no surfaceless EGL";
        EGLint attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
        EGLConfig cfg;
        eglChooseConfig(dpy, attrs, &cfg, 1, &n);
        eglBindAPI(EGL_OPENGL_ES_API);
        EGLint ca[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        ctx = eglCreateContext(dpy, n ? cfg : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, ca);
        if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx))
            GTEST_SKIP() << "no GLES 2 context";
        wm_gl_set_platform(&g_test_platform);
    }
    void TearDown() override {
        if (started) stop();
        wm_gl_set_platform(nullptr);
        if (ctx != EGL_NO_CONTEXT) {
            if (fbo) glDeleteFramebuffers(1, &fbo);
            if (rbo) glDeleteRenderbuffers(1, &rbo);
            eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(dpy, ctx);
        }
        ktest::egl_end(dpy);
        Env::TearDown();
    }
    // A framebuffer of w x h pixels and the GL device started on it.
    int start_gl(int w, int h, uint32_t flags = 0) {
        if (fbo) glDeleteFramebuffers(1, &fbo);
        if (rbo) glDeleteRenderbuffers(1, &rbo);
        glGenRenderbuffers(1, &rbo);
        glBindRenderbuffer(GL_RENDERBUFFER, rbo);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, w, h);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        fw = w;
        fh = h;
        g_pf.geometry = {w, h, 0, 0, w, h, 160, 1, 1, 0};
        wm_set_device_override(nullptr);
        int r = wm_init("test", w, h, flags, wm);
        started = r == 0;
        return r;
    }
    // The framebuffer, rows from the top, as wm_color words.
    std::vector<wm_color> read() {
        std::vector<uint8_t> raw((size_t)fw * fh * 4);
        glFinish();
        glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
        std::vector<wm_color> out((size_t)fw * fh);
        for (int y = 0; y < fh; y++)
            for (int x = 0; x < fw; x++) {
                const uint8_t* p = &raw[((size_t)(fh - 1 - y) * fw + x) * 4];
                out[(size_t)y * fw + x] = wm_get_color(p[0], p[1], p[2]);
            }
        return out;
    }
    wm_color at(const std::vector<wm_color>& f, int x, int y) { return f[(size_t)y * fw + x]; }
    int lit(const std::vector<wm_color>& f) {
        int n = 0;
        for (wm_color c : f) n += c != 0;
        return n;
    }
    template <typename F>
    void on_screen(F f) {
        wm_screen_lock(nullptr, wm);
        f();
        wm_screen_unlock(nullptr, wm);
    }
};

const wm_color W = wm_get_color(255, 255, 255);

TEST_F(Gl, BuiltInProgramsCompileAndLink) {
    ASSERT_EQ(start_gl(64, 48), 0);
    EXPECT_EQ(wm->video.gl.ready, 1);
    std::string log = log_text();
    EXPECT_NE(log.find("OpenGL version: "), std::string::npos);
    EXPECT_EQ(log.find("OpenGL error"), std::string::npos) << log;
    EXPECT_EQ(log.find("not found"), std::string::npos) << log;
    ASSERT_NE(wm->video.gl.solid, nullptr);
    ASSERT_NE(wm->video.gl.vertex_color, nullptr);
    ASSERT_NE(wm->video.gl.alpha_texture, nullptr);
    ASSERT_NE(wm->video.gl.rgb_texture, nullptr);
    EXPECT_GE(wm->video.gl.solid->uniforms[WM_GL_UNIFORM_XY_ADD], 0);
    EXPECT_GE(wm->video.gl.vertex_color->attributes[WM_GL_ATTR_COLOR], 0);
    EXPECT_GE(wm->video.gl.alpha_texture->uniforms[WM_GL_UNIFORM_TEXTURE], 0);
    EXPECT_GE(wm->video.gl.rgb_texture->attributes[WM_GL_ATTR_TEX_COORD], 0);
    EXPECT_EQ(wm->flags & (WM_FLAG_FULLSCREEN | WM_FLAG_TOUCHCONTROL),
              WM_FLAG_FULLSCREEN | WM_FLAG_TOUCHCONTROL);
    EXPECT_EQ(wm->screen.screen_ppi, 160);
    stop();
    EXPECT_EQ(wm->video.gl.ready, 0);
    EXPECT_EQ(wm->video.gl.solid, nullptr);
}

TEST_F(Gl, ShaderErrorsAreLoggedWithNumberedSource) {
    ASSERT_EQ(start_gl(16, 16), 0);
    wm_gl_lock(wm);
    EXPECT_EQ(wm_gl_compile_shader("void main() { this is not glsl }\n", GL_FRAGMENT_SHADER), 0u);
    EXPECT_EQ(wm_gl_compile_shader("void main() { gl_Position = nope; }\n", GL_VERTEX_SHADER), 0u);
    wm_gl_unlock(wm);
    std::string log = log_text();
    EXPECT_NE(log.find("OpenGL error "), std::string::npos);
    EXPECT_NE(log.find(" in glCompileShader()\n"), std::string::npos);
    EXPECT_NE(log.find("Fragment shader "), std::string::npos);
    EXPECT_NE(log.find("Vertex shader "), std::string::npos);
    EXPECT_NE(log.find("1: #ifdef GL_ES\n2: #define LOWP lowp\n"), std::string::npos) << log;
    char* t = wm_gl_print_source("a\nb\n\nc", 7);
    EXPECT_STREQ(t, "7: a\n8: b\n9: \n10: c");
    smem_free(t);
    EXPECT_EQ(wm_gl_print_source(nullptr, 1), nullptr);
}

TEST_F(Gl, SlotsLightTheRightPixels) {
    ASSERT_EQ(start_gl(32, 32), 0);
    on_screen([&] {
        device_draw_line(5, 5, 5, 5, W, wm);  // one pixel: the point draw
    });
    auto f = read();
    EXPECT_EQ(lit(f), 1);
    EXPECT_EQ(at(f, 5, 5), W);

    wm_gl_frame_begin(wm);  // clears
    on_screen([&] {
        device_draw_line(2, 3, 10, 3, W, wm);
        device_draw_frect(20, 20, 4, 3, wm_get_color(255, 0, 0), wm);
    });
    f = read();
    for (int x = 2; x <= 10; x++) EXPECT_EQ(at(f, x, 3), W) << x;
    EXPECT_EQ(at(f, 1, 3), 0u);
    EXPECT_EQ(at(f, 11, 3), 0u);
    EXPECT_EQ(lit(f), 9 + 12);
    EXPECT_EQ(at(f, 23, 22), wm_get_color(255, 0, 0));
    EXPECT_EQ(at(f, 24, 22), 0u);

    // Polygons: 2 vertices draw nothing; a pentagon is a fan of 3.
    wm_gl_frame_begin(wm);
    wm_polygon_vertex two[2] = {{1, 1, W, 255}, {20, 20, W, 255}};
    wm_polygon_vertex five[5] = {
        {16, 2, W, 255}, {30, 12, W, 255}, {24, 30, W, 255}, {8, 30, W, 255}, {2, 12, W, 255}};
    on_screen([&] {
        wm_polygon p2 = {2, two};
        wm_gl_draw_polygon(&p2, wm);
    });
    EXPECT_EQ(lit(read()), 0);
    on_screen([&] {
        wm_polygon p5 = {5, five};
        wm_gl_draw_polygon(&p5, wm);
    });
    f = read();
    EXPECT_EQ(at(f, 24, 14), W);  // first triangle
    EXPECT_EQ(at(f, 16, 24), W);  // second
    EXPECT_EQ(at(f, 6, 14), W);   // third
    EXPECT_EQ(at(f, 1, 1), 0u);
}

TEST_F(Gl, ImagesKeepTheirTextureBoundAndColour) {
    ASSERT_EQ(start_gl(32, 32), 0);
    uint32_t pix[4] = {wm_get_color(255, 0, 0), wm_get_color(0, 255, 0), wm_get_color(0, 0, 255), W};
    wm_image* img = wm_image_new(2, 2, pix, 2, 2, WM_IMAGE_RGBA, wm);
    ASSERT_NE(img, nullptr);
    img->color = wm_get_color(255, 255, 255);
    on_screen([&] {
        device_draw_image(4, 4, 2, 2, 0, 0, img, wm);
        device_draw_image(10, 4, 2, 2, 0, 0, img, wm);
    });
    EXPECT_EQ(wm->video.gl_bound_texture, img->gl_texture_id);
    EXPECT_EQ(wm->video.gl.rgb_texture->color, img->color);
    EXPECT_EQ(wm->video.gl.current, wm->video.gl.rgb_texture);
    auto f = read();
    EXPECT_EQ(at(f, 4, 4), pix[0]);
    EXPECT_EQ(at(f, 5, 4), pix[1]);
    EXPECT_EQ(at(f, 10, 5), pix[2]);
    EXPECT_EQ(at(f, 11, 5), pix[3]);
    wm_image_remove(img);
    EXPECT_EQ(wm->video.gl_bound_texture, 0u);
}

TEST_F(Gl, ZoomAndScreenAngle) {
    opt("zoom", 3);
    ASSERT_EQ(start_gl(1170, 2532), 0);
    EXPECT_EQ(wm->screen.screen_xsize, 390);
    EXPECT_EQ(wm->screen.screen_ysize, 844);
    EXPECT_EQ(wm->video.gl.zoom_x, 3.0f);
    stop();
    sprofile_remove_key("zoom", nullptr);

    ASSERT_EQ(start_gl(40, 30), 0);
    struct Case {
        int angle, x, y, px, py;
    } cases[] = {
        {0, 5, 7, 5, 7},
        {1, 5, 7, 7, 30 - 5 - 1},
        {2, 5, 7, 40 - 5 - 1, 30 - 7 - 1},
        {3, 5, 7, 40 - 7 - 1, 5},
    };
    for (const Case& c : cases) {
        wm->screen.screen_angle = c.angle;
        wm_gl_frame_begin(wm);
        on_screen([&] { device_draw_frect(c.x, c.y, 1, 1, W, wm); });
        auto f = read();
        EXPECT_EQ(lit(f), 1) << "angle " << c.angle;
        EXPECT_EQ(at(f, c.px, c.py), W) << "angle " << c.angle;
    }
    wm->screen.screen_angle = 0;
}

TEST_F(Gl, ScreenLocksNest) {
    ASSERT_EQ(start_gl(16, 16), 0);
    int locks = g_pf.locks, unlocks = g_pf.unlocks;
    device_screen_lock(nullptr, wm);
    device_screen_lock(nullptr, wm);
    EXPECT_EQ(g_pf.locks, locks + 1);
    EXPECT_EQ(wm->screen.screen_lock_counter, 2);
    device_screen_unlock(nullptr, wm);
    EXPECT_EQ(g_pf.unlocks, unlocks);
    EXPECT_EQ(wm->screen.screen_is_locked, 1);
    device_screen_unlock(nullptr, wm);
    EXPECT_EQ(g_pf.unlocks, unlocks + 1);
    EXPECT_EQ(wm->screen.screen_is_locked, 0);
    device_screen_unlock(nullptr, wm);  // one too many
    EXPECT_EQ(g_pf.unlocks, unlocks + 1);
    EXPECT_EQ(wm->screen.screen_lock_counter, 0);
    EXPECT_EQ(wm->screen.screen_is_locked, 0);
}

TEST_F(Gl, PresentPacingAndResize) {
    opt("maxfps", 60);
    ASSERT_EQ(start_gl(64, 48), 0);
    EXPECT_EQ(wm->video.frame_ticks, 833u);
    EXPECT_EQ(wm->video.frame_len_ms, 16);
    // Present only when something changed, and never once exit is asked.
    wm->screen.screen_changed = 0;
    device_redraw_framebuffer(wm);
    EXPECT_EQ(g_pf.presents, 0);
    wm->screen.screen_changed = 3;
    device_redraw_framebuffer(wm);
    EXPECT_EQ(g_pf.presents, 1);
    EXPECT_EQ(wm->screen.screen_changed, 0);
    // Frames: one per 833 ticks; an idle step sleeps until the next one.
    wm->video.frame_flag = 0;
    device_event_handler(wm);
    EXPECT_EQ(wm->video.frame_flag, 1);
    EXPECT_GE(g_pf.hooks, 1);
    wm->video.frame_flag = 0;
    wmtest::advance_ms(5);
    int sleeps = wmtest::g_sleeps, slept = wmtest::g_slept_ms;
    device_event_handler(wm);
    EXPECT_EQ(wm->video.frame_flag, 0);
    EXPECT_EQ(wmtest::g_sleeps, sleeps + 1);
    EXPECT_EQ(wmtest::g_slept_ms - slept, (833 - 250) * 1000 / 50000);
    // A geometry change: new size, a resize event for the root window.
    wm_window* root = wm_window_new("root", 0, 0, 64, 48, 0, nullptr, wm_null_handler, wm);
    g_pf.geometry.xsize = 80;
    g_pf.geometry.ysize = 60;
    g_pf.geometry.changes = 2;
    int count = wm->queue.events_count;
    device_event_handler(wm);
    EXPECT_EQ(wm->screen.screen_xsize, 80);
    EXPECT_EQ(wm->video.gl.screen_ysize, 60);
    EXPECT_EQ(g_pf.geometry.changes_handled, 2);
    ASSERT_EQ(wm->queue.events_count, count + 1);
    const wm_event& e = wm->queue.events[(wm->queue.events_ptr + count) % WM_EVENTS];
    EXPECT_EQ(e.type, WM_EVT_SCREENRESIZE);
    EXPECT_EQ(e.window, root);
    // With the exit request set nothing is presented and GL is left alone.
    wm->exit_request = 1;
    wm->screen.screen_changed = 1;
    device_redraw_framebuffer(wm);
    EXPECT_EQ(g_pf.presents, 1);
    wm->exit_request = 0;
}

// A picture the window lost (uncovered, moved: the platform raises its
// redraw count) is drawn again at the next step, with no input. A new size
// is drawn twice: a drawable takes a new size only at a swap, so the frame
// presented right after the change may still be cut to the old one.
TEST_F(Gl, LostPicturesAndNewSizesAreDrawnAgain) {
    ASSERT_EQ(start_gl(64, 48), 0);
    wm->screen.screen_changed = 0;
    device_event_handler(wm);
    EXPECT_EQ(wm->screen.screen_changed, 0) << "nothing to draw";
    g_pf.geometry.redraws++;
    device_event_handler(wm);
    EXPECT_NE(wm->screen.screen_changed, 0) << "the lost picture is drawn again";
    int presents = g_pf.presents;
    device_redraw_framebuffer(wm);
    EXPECT_EQ(g_pf.presents, presents + 1);
    EXPECT_EQ(wm->screen.screen_changed, 0);
    device_event_handler(wm);
    EXPECT_EQ(wm->screen.screen_changed, 0) << "once";

    g_pf.geometry.xsize = 80;
    g_pf.geometry.ysize = 60;
    g_pf.geometry.changes++;
    device_event_handler(wm);
    wm->screen.screen_changed = 1;  // the resize event's drawing
    device_redraw_framebuffer(wm);
    EXPECT_EQ(wm->screen.screen_changed, 1) << "drawn again after the swap";
    device_redraw_framebuffer(wm);
    EXPECT_EQ(g_pf.presents, presents + 3);
    EXPECT_EQ(wm->screen.screen_changed, 0);
}

TEST_F(Gl, MaxFpsZeroMakesEveryStepAFrame) {
    opt("maxfps", 0);
    ASSERT_EQ(start_gl(16, 16), 0);
    for (int i = 0; i < 3; i++) {
        wm->video.frame_flag = 0;
        device_event_handler(wm);
        EXPECT_EQ(wm->video.frame_flag, 1);
    }
    EXPECT_EQ(wmtest::g_sleeps, 0);
}

// Whole scenes on the GL device against the golden images of the same
// scenes on the software screen (tests/wm/golden/draw_*.png, checked exactly
// by the wm_draw test). Rasterisation differs at edges (GL's diamond rule
// for lines and its triangle edges against the software steppers; linear
// filtering of the smoothed glyph atlas against plain scaled bits), so the
// frames are compared with a tolerance: at most 4% of the pixels of the
// primitives, 1% of the text at font zoom 256 and 3% of the text at 512
// (which GL draws smoothed) may differ by more than 24 in a channel, and
// nothing may be drawn under the on-top window. (Mesa's llvmpipe: 1.9%,
// 0.04% and 1.3%.)
struct Scene {
    const char* golden;
    int w, h;
    int zoom;
    int kind;  // 0 primitives, 1 English text, 2 Russian text
    double max_bad;
};

bool read_golden(const char* name, int w, int h, std::vector<wm_color>* out) {
    std::string path = ktest::source_dir() + "/tests/wm/golden/" + name + ".png";
    png_image pi;
    memset(&pi, 0, sizeof(pi));
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&pi, path.c_str())) return false;
    pi.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(pi));
    bool ok = (int)pi.width == w && (int)pi.height == h &&
              png_image_finish_read(&pi, nullptr, rgba.data(), 0, nullptr);
    png_image_free(&pi);
    if (!ok) return false;
    out->clear();
    for (size_t i = 0; i < rgba.size(); i += 4)
        out->push_back(wm_get_color(rgba[i], rgba[i + 1], rgba[i + 2]));
    return true;
}

TEST_F(Gl, ScenesMatchTheSoftwareGoldens) {
    const Scene list[] = {
        {"draw_primitives", 64, 48, 256, 0, 0.04},
        {"draw_text_en_256", scenes::kTextXSize, scenes::kTextYSize, 256, 1, 0.01},
        {"draw_text_ru_256", scenes::kTextXSize, scenes::kTextYSize, 256, 2, 0.01},
        {"draw_text_en_512", 2 * scenes::kTextXSize, 2 * scenes::kTextYSize, 512, 1, 0.03},
        {"draw_text_ru_512", 2 * scenes::kTextXSize, 2 * scenes::kTextYSize, 512, 2, 0.03},
    };
    for (const Scene& sc : list) {
        SCOPED_TRACE(sc.golden);
        std::vector<wm_color> soft;
        ASSERT_TRUE(read_golden(sc.golden, sc.w, sc.h, &soft));
        ASSERT_EQ(start_gl(sc.w, sc.h), 0);
        wm->font.font_zoom = sc.zoom;
        wm_fonts_init(wm);
        scenes::windows s = scenes::make_windows(wm, sc.w, sc.h);
        if (sc.kind == 0)
            scenes::primitives(wm, s);
        else
            scenes::text(wm, s, sc.kind == 2);
        std::vector<wm_color> gl = read();
        stop();
        ASSERT_EQ(soft.size(), gl.size());
        int bad = 0;
        for (size_t i = 0; i < soft.size(); i++) {
            wm_color a = soft[i], b = gl[i];
            int d = std::max({std::abs((int)wm_red(a) - (int)wm_red(b)),
                              std::abs((int)wm_green(a) - (int)wm_green(b)),
                              std::abs((int)wm_blue(a) - (int)wm_blue(b))});
            bad += d > 24;
        }
        double frac = (double)bad / (double)soft.size();
        printf("%s: %d of %zu pixels differ (%.2f%%)\n", sc.golden, bad, soft.size(), frac * 100);
        EXPECT_LE(frac, sc.max_bad);
        // The on-top window's block is its own colour.
        int ox = sc.w / 2 - 6, oy = sc.h / 2 - 4;
        for (int y = oy; y < oy + 8; y++)
            for (int x = ox; x < ox + 12; x++)
                EXPECT_EQ(gl[(size_t)y * sc.w + x], wm_get_color(0, 0, 200)) << x << "," << y;
    }
}

}  // namespace

#else
TEST(Gl, SkippedWithoutEgl) {
    GTEST_SKIP() << "built without EGL";
}
#endif
