// The VM's OpenGL support in a real GLES 2 context (Mesa's surfaceless EGL,
// no display): the default programs link with their slots; containers
// become textures (padded to powers of two with cleared edges, exact with
// NPOT and clamping, key colour as transparency), re-uploaded only when
// marked changed; a render target with a shader program from a script's
// strings draws pixels that read back as expected; uniform declarations
// become properties; removal from another thread defers the deletion.
#include <gtest/gtest.h>

#include "tests/common/test_util.h"

#ifdef KESTREL_HAVE_EGL

#include <cstring>
#include <string>
#include <thread>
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

class VmGl : public ::testing::Test {
protected:
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext ctx = EGL_NO_CONTEXT;
    window_manager wm_storage{};
    window_manager* wm = &wm_storage;
    bool wm_up = false;
    tur_vm* vm = nullptr;
    GLuint read_fbo = 0;

    void SetUp() override {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        slog_global_init("3:/vm_gl_log.txt");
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
        glGenFramebuffers(1, &read_fbo);
    }
    void TearDown() override {
        if (vm) {
            tur_vm_deinit(vm);
            delete vm;
        }
        if (read_fbo) glDeleteFramebuffers(1, &read_fbo);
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

    int32_t colours(int xs, int ys, const std::vector<uint32_t>& px, int32_t flags = 0) {
        int32_t n = tur_vm_new_container(-1, xs, ys, TUR_INT32, nullptr, vm);
        memcpy(vm->c[n]->data, px.data(), px.size() * 4);
        vm->c[n]->flags |= flags;
        return n;
    }
    // RGBA bytes of a texture, rows from the bottom as GL keeps them.
    std::vector<uint32_t> read_texture(uint32_t tex, int xs, int ys) {
        glBindFramebuffer(GL_FRAMEBUFFER, read_fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        std::vector<uint32_t> out((size_t)xs * ys);
        glReadPixels(0, 0, xs, ys, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return out;
    }
    std::string log_text() {
        char* t = slog_get_tail(nullptr, 1 << 20);
        std::string s = t ? t : "";
        smem_free(t);
        return s;
    }
    int32_t var_container(const char* name) {
        for (uint64_t i = 0; i < vm->vars_num; i++)
            if (vm->var_names[i] && strcmp(vm->var_names[i], name) == 0) return vm->vars[i].i;
        return -1;
    }
    // A program container: vertex text, zero, fragment text, zero.
    int32_t program(const std::string& vs, const std::string& fs) {
        std::string all = vs + '\0' + fs + '\0';
        int32_t n = tur_vm_new_container(-1, (int32_t)all.size(), 1, TUR_INT8, nullptr, vm);
        memcpy(vm->c[n]->data, all.data(), all.size());
        vm->c[n]->flags |= CFLAG_GL_PROGRAM;
        return n;
    }
};

TEST_F(VmGl, DefaultProgramsLinkWithTheirSlots) {
    ASSERT_TRUE(tur_vm_gl_active(vm));
    // Which uniform and attribute slots each default program fills.
    const struct {
        int program;
        bool u[5];
        bool a[3];
    } cases[] = {
        {TUR_GL_SHADER_SOLID, {1, 1, 0, 1, 0}, {1, 0, 0}},
        {TUR_GL_SHADER_GRAD, {1, 1, 0, 0, 0}, {1, 1, 0}},
        {TUR_GL_SHADER_TEX_ALPHA_SOLID, {1, 1, 0, 1, 1}, {1, 0, 1}},
        {TUR_GL_SHADER_TEX_ALPHA_GRAD, {1, 1, 0, 0, 1}, {1, 1, 1}},
        {TUR_GL_SHADER_TEX_RGB_SOLID, {1, 1, 0, 1, 1}, {1, 0, 1}},
        {TUR_GL_SHADER_TEX_RGB_GRAD, {1, 1, 0, 0, 1}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        wm_gl_program* p = vm->gl_programs[c.program];
        ASSERT_NE(p, nullptr) << c.program;
        for (int s = 0; s < 5; s++) EXPECT_EQ(p->uniforms[s] >= 0, c.u[s]) << c.program << " uniform " << s;
        for (int s = 0; s < 3; s++)
            EXPECT_EQ(p->attributes[s] >= 0, c.a[s]) << c.program << " attribute " << s;
    }
    EXPECT_EQ(log_text().find("OpenGL error"), std::string::npos);
}

TEST_F(VmGl, ColourContainersBecomeTextures) {
    const uint32_t c0 = 0x00332211;
    // Padded: 100 x 60 in 128 x 64, the column and row after the image and
    // the last ones cleared (opaque, no colour).
    int32_t a = colours(100, 60, std::vector<uint32_t>(6000, c0));
    tur_vm_gl_obj* o = tur_vm_gl_get_object(a, vm);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->texture_xsize, 128);
    EXPECT_EQ(o->texture_ysize, 64);
    EXPECT_TRUE(o->flags & TUR_GL_FORCED_ALPHA);
    std::vector<uint32_t> t = read_texture(o->texture, 128, 64);
    auto at = [&](int x, int y) { return t[(size_t)y * 128 + x]; };
    EXPECT_EQ(at(0, 0), c0 | 0xFF000000u);
    EXPECT_EQ(at(99, 59), c0 | 0xFF000000u);
    for (auto [x, y] : {std::pair{100, 0}, {0, 60}, {127, 5}, {5, 63}, {100, 60}}) {
        EXPECT_EQ(at(x, y) & 0xFFFFFFu, 0u) << x << "," << y;
        EXPECT_EQ(at(x, y) >> 24, 255u) << x << "," << y;
    }
    // Exact size with NPOT and clamping both ways.
    int32_t b = colours(100, 60, std::vector<uint32_t>(6000, c0),
                        CFLAG_GL_NPOT | CFLAG_GL_NO_XREPEAT | CFLAG_GL_NO_YREPEAT);
    o = tur_vm_gl_get_object(b, vm);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->texture_xsize, 100);
    EXPECT_EQ(o->texture_ysize, 60);
    EXPECT_EQ(read_texture(o->texture, 100, 60)[5999], c0 | 0xFF000000u);

    // The key colour is transparent.
    const uint32_t key = 0x00FF00FF;
    int32_t k = colours(4, 1, {0x0000FF, key, 0x00FF00, key}, CFLAG_KEY);
    vm->c[k]->key = (int32_t)key;
    o = tur_vm_gl_get_object(k, vm);
    ASSERT_NE(o, nullptr);
    t = read_texture(o->texture, 4, 1);
    EXPECT_EQ(t[0], 0xFF0000FFu);
    EXPECT_EQ(t[1] >> 24, 0u);
    EXPECT_EQ(t[2], 0xFF00FF00u);
    EXPECT_EQ(t[3] >> 24, 0u);

    // Changed data reach the texture only once marked.
    int32_t u = colours(2, 2, {1, 2, 3, 4});
    o = tur_vm_gl_get_object(u, vm);
    ASSERT_NE(o, nullptr);
    ((uint32_t*)vm->c[u]->data)[0] = 0x00ABCDEF;
    EXPECT_EQ(tur_vm_gl_get_object(u, vm), o);
    EXPECT_EQ(read_texture(o->texture, 2, 2)[0] & 0xFFFFFFu, 1u);
    tur_vm_gl_mark_changed(u, vm);
    EXPECT_EQ(tur_vm_gl_get_object(u, vm), o);
    EXPECT_EQ(read_texture(o->texture, 2, 2)[0] & 0xFFFFFFu, 0xABCDEFu);
    EXPECT_EQ(log_text().find("glTexImage2D"), std::string::npos);
}

TEST_F(VmGl, ScriptShaderDrawsIntoARenderTarget) {
    const char* src =
        "vs = \"uniform mat4 g_wm_transform;\\nuniform mat4 g_turo_transform;\\nIN vec4 position;\\n"
        "void main() { gl_Position = g_wm_transform * g_turo_transform * position; }\\n\"\n"
        "fs = \"PRECISION( MEDIUMP, float )\\nuniform vec4 g_tint;\\nuniform float g_weights [3];\\n"
        "uniform float  g_unused ;\\nvoid main() { gl_FragColor = g_tint * ( g_weights[0] + g_weights[1] ); "
        "}\\n\"\n";
    ASSERT_EQ(tur_compile(src, (int32_t)strlen(src), "shader.turo", "", vm), 0)
        << (vm->load_error ? vm->load_error : "");
    tur_vm_run(0, 0, nullptr, 2, vm);
    int32_t vs = var_container("vs"), fs = var_container("fs");
    ASSERT_GE(vs, 0);
    ASSERT_GE(fs, 0);
    std::string vtext((char*)vm->c[vs]->data, vm->c[vs]->size),
        ftext((char*)vm->c[fs]->data, vm->c[fs]->size);
    int32_t prog = program(vtext, ftext);
    tur_vm_gl_obj* po = tur_vm_gl_get_object(prog, vm);
    ASSERT_NE(po, nullptr) << log_text();
    ASSERT_NE(po->program, nullptr);
    // Uniform locations plus one as properties; an array by its bare name;
    // a name the linker dropped gives 0.
    int tint = tur_vm_get_prop_int(prog, "g_tint", vm);
    int weights = tur_vm_get_prop_int(prog, "g_weights", vm);
    EXPECT_GT(tint, 0);
    EXPECT_GT(weights, 0);
    EXPECT_GT(tur_vm_get_prop_int(prog, "g_wm_transform", vm), 0);
    ASSERT_NE(tur_vm_find_prop(prog, "g_unused", vm), nullptr);
    EXPECT_EQ(tur_vm_get_prop_int(prog, "g_unused", vm), 0);

    int32_t target = colours(16, 16, std::vector<uint32_t>(256, 0), CFLAG_GL_FRAMEBUFFER);
    vm->zbuf = GL_ZBUF;
    tur_vm_gl_obj* to = tur_vm_gl_get_object(target, vm);
    ASSERT_NE(to, nullptr);
    EXPECT_NE(to->framebuffer, 0u);
    EXPECT_NE(to->depth_texture, 0u);
    EXPECT_TRUE(vm->c[target]->flags & CFLAG_GL_DEPTH);

    glBindFramebuffer(GL_FRAMEBUFFER, to->framebuffer);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glViewport(0, 0, 16, 16);
    glDisable(GL_BLEND);
    matrix_identity(vm->gl_wm_transform);
    tur_vm_gl_reset_program(vm);
    tur_vm_gl_use_program(po->program, vm);
    glUniform4f(tint - 1, 1.0f, 0.5f, 0.25f, 1.0f);
    const float w[3] = {0.25f, 0.75f, 9.0f};
    glUniform1fv(weights - 1, 3, w);
    // Left half of the target only.
    const float quad[8] = {-1, -1, 0, -1, -1, 1, 0, 1};
    wm_gl_program_enable_attribs(po->program, 1);
    glVertexAttribPointer((GLuint)po->program->attributes[TUR_GL_A_POSITION], 2, GL_FLOAT, GL_FALSE, 0, quad);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    std::vector<uint32_t> px(256);
    glReadPixels(0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    tur_vm_gl_reset_program(vm);
    wm_gl_bind_framebuffer(0, wm);
    glEnable(GL_BLEND);
    auto near = [](uint32_t got, uint32_t want) {
        for (int s = 0; s < 32; s += 8) {
            int d = (int)((got >> s) & 255) - (int)((want >> s) & 255);
            if (d < -2 || d > 2) return false;
        }
        return true;
    };
    EXPECT_TRUE(near(px[0], 0xFF4080FFu)) << std::hex << px[0];
    EXPECT_TRUE(near(px[7 + 16 * 8], 0xFF4080FFu)) << std::hex << px[7 + 16 * 8];
    EXPECT_EQ(px[8 + 16 * 8], 0u) << std::hex << px[8 + 16 * 8];
    EXPECT_EQ(px[15 + 16 * 15], 0u);
}

TEST_F(VmGl, ProgramTextsAndTheirFailures) {
    // Digits name built-in shaders: "5" for the vertex text is vertex 3,
    // for the fragment text fragment 5 (texture times vertex colour).
    int32_t p = program("5", "5");
    tur_vm_gl_obj* o = tur_vm_gl_get_object(p, vm);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->program, nullptr);
    EXPECT_GE(o->program->uniforms[TUR_GL_U_TEXTURE], 0);
    EXPECT_GE(o->program->uniforms[TUR_GL_U_WM_TRANSFORM], 0);
    EXPECT_GE(o->program->attributes[TUR_GL_A_COLOR], 0);
    EXPECT_EQ(o->program->uniforms[TUR_GL_U_COLOR], -1);
    // Vertex 0 passes nothing on, so fragment 5 finds no inputs: GLES
    // refuses to link the pair.
    EXPECT_EQ(tur_vm_gl_get_object(program("0", "5"), vm), nullptr);
    EXPECT_NE(log_text().find("has no matching output"), std::string::npos);

    // Too short, and a fragment text that does not compile: no object.
    int32_t tiny = tur_vm_new_container(-1, 3, 1, TUR_INT8, nullptr, vm);
    memcpy(vm->c[tiny]->data,
           "0\0"
           "5",
           3);
    vm->c[tiny]->flags |= CFLAG_GL_PROGRAM;
    EXPECT_EQ(tur_vm_gl_get_object(tiny, vm), nullptr);
    EXPECT_NE(log_text().find("GLSL program error: wrong container data size 3 x 1. Must be at least 4"),
              std::string::npos);
    int32_t broken = program("0", "void main() { gl_FragColor = nothing; }");
    EXPECT_EQ(tur_vm_gl_get_object(broken, vm), nullptr);
    EXPECT_EQ(tur_vm_gl_get_object(broken, vm), nullptr);  // and stays so
    EXPECT_NE(log_text().find("Fragment shader"), std::string::npos);
}

TEST_F(VmGl, RemovalOnAnotherThreadDefersTheDeletion) {
    int32_t a = colours(8, 8, std::vector<uint32_t>(64, 0x123456));
    int32_t b = colours(8, 8, std::vector<uint32_t>(64, 0x654321));
    tur_vm_gl_obj* o = tur_vm_gl_get_object(a, vm);
    ASSERT_NE(o, nullptr);
    uint32_t tex = o->texture;
    std::thread([&] { tur_vm_remove_container(a, vm); }).join();
    EXPECT_TRUE(glIsTexture(tex));
    // The record goes at a reclaim pass (no thread reads now), its texture
    // into the list of the dead.
    tur_reclaim_pass(vm, true);
    EXPECT_TRUE(glIsTexture(tex));
    EXPECT_EQ(vm->gl_dead_textures_num, 1);
    ASSERT_NE(tur_vm_gl_get_object(b, vm), nullptr);  // the next make on the GL thread deletes it
    EXPECT_FALSE(glIsTexture(tex));
    EXPECT_EQ(vm->gl_dead_textures_num, 0);
}

}  // namespace

#else
TEST(VmGl, NeedsEgl) {
    GTEST_SKIP() << "built without EGL";
}
#endif
