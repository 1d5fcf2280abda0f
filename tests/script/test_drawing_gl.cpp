// The drawing built-ins on GL_SCREEN in a real GLES 2 context (Mesa's
// surfaceless EGL): one program draws a clear, boxes, lines, dots, an image
// and triangles once into a render target through OpenGL and once into a
// pixel container in software; the two pictures must agree within the
// stated tolerance (rasterisation rules differ on edges and GL blends in
// floating point).
#include <gtest/gtest.h>

#include "tests/common/test_util.h"

#ifdef KESTREL_HAVE_EGL

#include <cstring>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/tur_compile.h"
#include "script/tur_vm_gl.h"
#include "tests/script/gl_test.h"
#include "wm/wm.h"

namespace {

using gl_test::g_platform;

const char* const kDrawing =
    "clear(get_color(10, 20, 30)) fbox(-30, -30, 20, 12, RED) fbox(5, -28, 20, 20, get_color(200, 100, 50)) "
    "line(-30, 20, 30, 20, YELLOW) line(-20, -5, -20, 25, GREEN) dot(0, 0) dot(3, 3, BLUE) "
    "img = new(8, 8) k = 0 while k < 64 { img[k] = get_color(k * 4, 255 - k * 4, 90) k + 1 } "
    "turo(img, 12, 10, WHITE, 2, 2) "
    "v = new(24, 1, FLOAT32) clean(v, 0) t = new(8, 1, INT32) clean(t, 0) "
    "v[0] = -28 v[1] = 0 v[8] = -8 v[9] = 4 v[16] = -24 v[17] = 16 "
    "t[1] = 1 t[2] = 2 t[3] = get_color(60, 200, 250) t[4] = -1 t[5] = 255 triangles3d(v, t) ";

class DrawingGl : public ::testing::Test {
protected:
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext ctx = EGL_NO_CONTEXT;
    window_manager wm_storage{};
    window_manager* wm = &wm_storage;
    bool wm_up = false;
    tur_vm* vm = nullptr;

    void SetUp() override {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        slog_global_init("3:/drawing_gl_log.txt");
        slocale_global_init();
        if (const char* why = gl_test::egl_open(&dpy, &ctx)) GTEST_SKIP() << why;
        wm_gl_set_platform(&g_platform);
        wm_set_device_override(nullptr);
        ASSERT_EQ(wm_init("test", 64, 64, 0, wm), 0);
        wm_up = true;
        ASSERT_TRUE(wm->video.gl.ready);
        wm_window* win = wm_window_new("w", 0, 0, 64, 64, 0, nullptr, nullptr, wm);
        vm = new tur_vm();
        ASSERT_EQ(tur_vm_init(vm, win), 0);
    }
    void TearDown() override {
        if (vm) {
            tur_vm_deinit(vm);
            delete vm;
        }
        if (wm_up) {
            if (wm->windows.root_win) wm_window_remove(wm->windows.root_win, wm);
            wm_deinit(wm);
        }
        wm_gl_set_platform(nullptr);
        gl_test::egl_close(dpy, ctx);
        slocale_global_deinit();
        slog_global_deinit();
        sfs_global_deinit();
        EXPECT_EQ(smem_get_usage(), 0u) << "blocks left behind";
        smem_global_deinit();
    }
};

TEST_F(DrawingGl, OpenGlPictureAgreesWithSoftware) {
    // Software: the program draws into its own 64 x 64 screen.
    std::string soft_src = std::string("scr = new(64, 64) set_screen(scr) ").append(kDrawing);
    std::vector<uint32_t> soft;
    {
        tur_vm* sv = new tur_vm();
        ASSERT_EQ(tur_vm_init(sv, nullptr), 0);
        ASSERT_EQ(tur_compile(soft_src.data(), (int32_t)soft_src.size(), "soft.turo", "", sv), 0);
        tur_vm_run(0, 0, nullptr, 2, sv);
        int32_t s = -1;
        for (uint64_t i = 0; i < sv->vars_num; i++)
            if (sv->var_names[i] && strcmp(sv->var_names[i], "scr") == 0) s = sv->vars[i].i;
        if (s >= 0) soft.assign((uint32_t*)sv->c[s]->data, (uint32_t*)sv->c[s]->data + 64 * 64);
        tur_vm_deinit(sv);
        delete sv;
    }
    ASSERT_EQ(soft.size(), 64u * 64u);

    // OpenGL: a render target of the same size, projected with the origin
    // in its centre and y downwards.
    int32_t target = tur_vm_new_container(-1, 64, 64, TUR_INT32, nullptr, vm);
    vm->c[target]->flags |= CFLAG_GL_FRAMEBUFFER | CFLAG_GL_NPOT;
    tur_vm_gl_obj* to = tur_vm_gl_get_object(target, vm);
    ASSERT_NE(to, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, to->framebuffer);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glViewport(0, 0, 64, 64);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    float* m = vm->gl_wm_transform;
    memset(m, 0, 64);
    m[0] = 1.0f / 32, m[5] = -1.0f / 32, m[10] = 1, m[15] = 1;
    tur_vm_gl_reset_program(vm);
    // The main program selects GL_SCREEN and tries to draw on its own thread
    // (refused); the function then draws as the host's OpenGL callback does.
    std::string gl_src = std::string("fn draw() { set_screen(-2) ") + kDrawing +
                         " }\nset_screen(-2) fbox(-32, -32, 64, 64, WHITE) drawfn = draw\n";
    ASSERT_EQ(tur_compile(gl_src.data(), (int32_t)gl_src.size(), "gl.turo", "", vm), 0) << vm->load_error;
    tur_vm_run(0, 0, nullptr, 2, vm);
    uint32_t first = 1;
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &first);
    EXPECT_EQ(first & 0xFFFFFF, 0u) << "drawn outside the OpenGL callback";
    int32_t fn = -1;
    for (uint64_t i = 0; i < vm->vars_num; i++)
        if (vm->var_names[i] && strcmp(vm->var_names[i], "drawfn") == 0) fn = vm->vars[i].i;
    ASSERT_EQ((uint32_t)fn >> 28, 0xAu);
    tur_vm_cell arg = {};
    tur_vm_start start = {fn & 0x0FFFFFFF, &arg, 1};
    tur_vm_run(TUR_THREAD_GL, 0, &start, 1, vm);
    std::vector<uint32_t> gl(64 * 64);
    glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, gl.data());
    tur_vm_gl_reset_program(vm);
    wm_gl_bind_framebuffer(0, wm);

    int close = 0, exact = 0;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            uint32_t a = soft[y * 64 + x], b = gl[(63 - y) * 64 + x] & 0xFFFFFF;
            int worst = 0;
            for (int c = 0; c < 24; c += 8)
                worst = std::max(worst, std::abs((int)((a >> c) & 255) - (int)((b >> c) & 255)));
            if (worst <= 2) close++;
            if (a == b) exact++;
        }
    // Edges of boxes, lines and triangles may fall one pixel apart.
    EXPECT_GE(close, 64 * 64 * 96 / 100) << "exact " << exact << ", close " << close;
    printf("OpenGL against software: %d of %d pixels within 2, %d exact\n", close, 64 * 64, exact);
}

}  // namespace

#else
TEST(DrawingGl, NeedsEgl) {
    GTEST_SKIP() << "built without EGL";
}
#endif
