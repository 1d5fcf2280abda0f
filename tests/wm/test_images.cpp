// Image textures in a real GL context (Mesa's surfaceless EGL platform, no
// display): texture sizes, whole-row uploads of rectangles, removal. The
// uploaded texels are read back through a framebuffer object.
#include "tests/wm/wm_test_env.h"

#ifdef KESTREL_HAVE_EGL
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include "tests/common/egl_end.h"

namespace {

using wmtest::Env;

// A device without a software screen, so images get textures.
int gl_start(const char*, int, int, window_manager* wm) {
    wm->screen.screen_xsize = wm->screen.screen_ysize = 64;
    wm->video.frame_ticks = 0;
    return 0;
}
// Nothing to release here: the GL context belongs to the fixture, which destroys it in TearDown.
void gl_end(window_manager*) {}

class Images : public Env {
protected:
    // These start values tell TearDown how far SetUp got, since a skip can leave either one unset.
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext ctx = EGL_NO_CONTEXT;
    wm_device_table table{};

    void SetUp() override {
        Env::SetUp();
        // The lookup gives null where the extension is missing; dpy then stays EGL_NO_DISPLAY and
        // the test is skipped.
        auto get_display = (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
        if (get_display) dpy = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major, minor, n = 0;
        if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor))
            GTEST_SKIP() << "no surfaceless EGL";
        EGLint attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
        EGLConfig cfg;
        // If no config matches, n stays 0 and the context is requested with EGL_NO_CONFIG_KHR
        // instead.
        eglChooseConfig(dpy, attrs, &cfg, 1, &n);
        // Must precede eglCreateContext, which creates a context for the currently bound API.
        eglBindAPI(EGL_OPENGL_ES_API);
        EGLint ca[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        ctx = eglCreateContext(dpy, n ? cfg : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, ca);
        // Made current without any surface, so there is no default framebuffer to read;
        // read_texture attaches the texture to its own.
        if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx))
            GTEST_SKIP() << "no GLES 2 context";
        // Starts from the software test device and replaces only start and end; the override has
        // to be set before wm_init runs.
        table = wmtest::g_screen_table;
        table.start = gl_start;
        table.end = gl_end;
        wm_set_device_override(&table);
        ASSERT_EQ(wm_init("test", 64, 64, 0, wm), 0);
        started = true;
        ASSERT_EQ(wm->video.fb, nullptr);
    }
    // GoogleTest also calls this after a skip in SetUp, hence the check on ctx.
    void TearDown() override {
        if (ctx != EGL_NO_CONTEXT) {
            eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(dpy, ctx);
        }
        ktest::egl_end(dpy);
        Env::TearDown();
    }
    // The texels of an RGBA texture, row by row.
    std::vector<uint32_t> read_texture(const wm_image* img) {
        GLuint fbo;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, img->gl_texture_id, 0);
        // Starts zeroed, so an incomplete framebuffer yields zeros, which match none of the
        // nonzero patterns the test expects.
        std::vector<uint32_t> px((size_t)img->texture_xsize * img->texture_ysize);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
            glReadPixels(0, 0, img->texture_xsize, img->texture_ysize, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        return px;
    }
};

TEST_F(Images, TextureSizesAndUploads) {
    // All four bytes of each test pattern are equal, so neither channel order nor byte order
    // affects the comparisons.
    std::vector<uint32_t> src(100 * 30, 0x11111111);
    wm_image* img = wm_image_new(100, 30, src.data(), 100, 30, WM_IMAGE_RGBA, wm);
    ASSERT_NE(img, nullptr);
    EXPECT_NE(img->gl_texture_id, 0u);
    // Sizes round up to powers of two: 100 to 128 and 30 to 32.
    EXPECT_EQ(img->texture_xsize, 128);
    EXPECT_EQ(img->texture_ysize, 32);
    std::vector<uint32_t> tex = read_texture(img);
    EXPECT_EQ(tex[0], 0x11111111u);
    // The image's last pixel, row 29, column 99. Rows in the readback are 128 texels apart, not
    // 100.
    EXPECT_EQ(tex[29 * 128 + 99], 0x11111111u);

    // (10, 5, 20, 3) uploads rows 5 to 7 in full width.
    uint32_t* px = (uint32_t*)img->data;
    // Changes only the pixels in memory; the texture keeps its old texels until an update uploads
    // them.
    for (int i = 0; i < 100 * 30; i++) px[i] = 0x22222222;
    wm_image_update_rect(img, 10, 5, 20, 3);
    tex = read_texture(img);
    EXPECT_EQ(tex[4 * 128 + 50], 0x11111111u);
    // Columns 0 and 99 lie outside the requested 10 to 29, which shows that whole rows went up.
    EXPECT_EQ(tex[5 * 128 + 0], 0x22222222u);
    EXPECT_EQ(tex[7 * 128 + 99], 0x22222222u);
    EXPECT_EQ(tex[8 * 128 + 50], 0x11111111u);
    // One row: only the pixels asked for.
    for (int i = 0; i < 100 * 30; i++) px[i] = 0x33333333;
    wm_image_update_rect(img, 10, 20, 5, 1);
    tex = read_texture(img);
    // Still the first pattern, as row 20 was outside the previous upload.
    EXPECT_EQ(tex[20 * 128 + 9], 0x11111111u);
    EXPECT_EQ(tex[20 * 128 + 10], 0x33333333u);
    EXPECT_EQ(tex[20 * 128 + 14], 0x33333333u);
    EXPECT_EQ(tex[20 * 128 + 15], 0x11111111u);
    // A rectangle reaching outside the image is clamped: no read past the pixels.
    wm_image_update_rect(img, 90, 25, 50, 50);
    // Clamping leaves rows 25 to 29; with several rows the upload is full width, so column 0
    // changes too.
    tex = read_texture(img);
    EXPECT_EQ(tex[29 * 128 + 0], 0x33333333u);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

    // Kept in a local because img can't be used after its removal.
    GLuint name = img->gl_texture_id;
    EXPECT_EQ(wm->video.gl_bound_texture, name);
    wm_image_remove(img);
    EXPECT_EQ(glIsTexture(name), GL_FALSE);
    // GL unbinds a deleted texture and may reuse its name, so a stale cached binding could hide a
    // needed bind.
    EXPECT_EQ(wm->video.gl_bound_texture, 0u);
}

TEST_F(Images, AlphaImagesAndNoPixels) {
    wm_image* a = wm_image_new(5, 3, nullptr, 0, 0, WM_IMAGE_CLEAN, wm);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pixel_size, 1);
    EXPECT_EQ(a->texture_xsize, 8);
    EXPECT_EQ(a->texture_ysize, 4);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    wm_image_remove(a);
    // No pixels (caller's null buffer): no texture, uploads ignored.
    wm_image* none = wm_image_new(4, 4, nullptr, 0, 0, WM_IMAGE_RGBA | WM_IMAGE_NO_COPY, wm);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->gl_texture_id, 0u);
    wm_image_update(none);
    wm_image_remove(none);
}

}  // namespace
#endif
