// Drawing built-ins: screen and drawing state, frames, colours, the matrix
// stack, dots, lines, boxes, images and triangle meshes, in software on a
// pixel container or through OpenGL on GL_SCREEN.
#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/smem.h"
#include "base/stime.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_draw.h"
#include "script/tur_anim.h"
#include "script/tur_container_ops.h"
#include "script/tur_vm_gl.h"
#include "wm/wm.h"

namespace {

// Built-ins the script calls by number: the table filled at the end maps each number to a
// function, and functions that serve several numbers switch on num. They share the state in vm:
// selected screen, z-buffer, transparency, matrix stack and current OpenGL program. A drawing call
// takes its arguments, then goes either to gl_draw, on the OpenGL thread only, or to the software
// rasterisers on the pixels of a tur_vm_target. Script coordinates have their origin at the screen
// centre, so the software paths add half the screen size. For meshes, sort_triangles3d writes a
// drawing order into the triangle records, and triangles3d follows it.
inline uint32_t bi_color(const tur_vm_cell& c) {
    return c.type == TUR_CELL_FLOAT ? bi_handle(c) : (uint32_t)c.i;
}
#define I(k) bi_int(a[k])
#define F(k) bi_float(a[k])
#define COL(k, def) ((k) < n ? bi_color(a[k]) : (uint32_t)(def))

// OpenGL is drawn only from the host's OpenGL callback, whose thread slot
// runs on the engine thread with the context current; GL_SCREEN selected on
// any other thread draws nothing.
bool gl_screen(tur_vm* vm, const tur_vm_thread* thread) {
    return vm->screen == GL_SCREEN && thread && thread->number == TUR_THREAD_GL && tur_vm_gl_active(vm);
}

// Shared OpenGL step: program, attribute arrays, colour uniform, vertices.
// tex: the texture object for textured drawing, or null.
void gl_draw(GLenum mode, const float* pos, int comps, int count, uint32_t color, tur_vm_gl_obj* tex,
             const float* tc, tur_vm* vm) {
    // A program set by the script takes precedence over the built-in shaders. Otherwise the choice
    // follows the texture: none gives the solid shader, an alpha-only texture is tinted by the
    // colour, and other formats use the RGB shader.
    wm_gl_program* p = vm->gl_user_program;
    if (!p) {
        int which = TUR_GL_SHADER_SOLID;
        if (tex)
            which = tex->format == GL_ALPHA ? TUR_GL_SHADER_TEX_ALPHA_SOLID : TUR_GL_SHADER_TEX_RGB_SOLID;
        p = vm->gl_programs[which];
    }
    if (!p) return;
    // Switching programs is skipped while the same one stays bound, so the attribute and texture
    // unit setup below runs once per switch and not once per primitive.
    if (p != tur_vm_gl_bound(vm)) {
        tur_vm_gl_use_program(p, vm);
        wm_gl_program_enable_attribs(p, tex ? 5 : 1);
        if (tex) {
            glActiveTexture(GL_TEXTURE0);
            if (p->uniforms[TUR_GL_U_TEXTURE] >= 0) glUniform1i(p->uniforms[TUR_GL_U_TEXTURE], 0);
        }
    }
    // The uniforms are sent only when they differ from what this program last received. Red is the
    // lowest byte of the colour, and the transparency becomes the alpha: 255 gives 1.0, fully
    // opaque.
    if (p->color != color || p->opacity != vm->transparency) {
        p->color = color;
        p->opacity = vm->transparency;
        // A location of -1 means the linked shader has no such uniform or attribute. A script's
        // own program may leave some out, so each location is tested before use.
        if (p->uniforms[TUR_GL_U_COLOR] >= 0)
            glUniform4f(p->uniforms[TUR_GL_U_COLOR], (float)(color & 255) / 255,
                        (float)((color >> 8) & 255) / 255, (float)((color >> 16) & 255) / 255,
                        (float)vm->transparency / 255);
    }
    // The bound texture is remembered in the window manager, so code that binds another texture on
    // this context must keep gl_bound_texture in step, or this test skips a bind that is needed.
    if (tex && vm->wm && vm->wm->video.gl_bound_texture != tex->texture) {
        glBindTexture(GL_TEXTURE_2D, tex->texture);
        vm->wm->video.gl_bound_texture = tex->texture;
    }
    // The positions are handed over as plain memory with no buffer object. glDrawArrays reads them
    // before it returns, which is why callers can pass arrays on their own stack.
    if (p->attributes[TUR_GL_A_POSITION] >= 0)
        glVertexAttribPointer((GLuint)p->attributes[TUR_GL_A_POSITION], comps, GL_FLOAT, GL_FALSE, 0, pos);
    if (tex && tc && p->attributes[TUR_GL_A_TEX_COORD] >= 0)
        glVertexAttribPointer((GLuint)p->attributes[TUR_GL_A_TEX_COORD], 2, GL_FLOAT, GL_FALSE, 0, tc);
    glDrawArrays(mode, 0, count);
}

// State and screen ----------------------------------------------------------

int bi_frame(TUR_BI_PARAMS) {
    BI_ARGS();
    // The result is 0 when the frame was shown, -1 when there is no screen to show, and -2 when
    // the wait was given up because the engine is paused or the window is not redrawn. Arguments
    // after the delay replace the update rectangle, which starts as 0, 0 and the screen size.
    int32_t delay = n > 0 ? I(0) : 0;
    if (delay < 0) delay = 0;
    if (!vm->ready) {
        // The pause keeps a script that calls frame() in a loop from spinning while the VM is not
        // ready.
        stime_sleep_ms(50);
        vm->frame_result.store(0, std::memory_order_relaxed);
        bi_set_int(res, 0);
        return 0;
    }
    int32_t r[4] = {0, 0, 0, 0};
    int32_t screen;
    {
        // Only the size is taken here: the host holds the screen while it
        // uploads, and this thread waits for that without holding it.
        tur_vm_target target(vm);
        screen = target.pixels ? target.screen : -1;
        r[2] = target.xsize;
        r[3] = target.ysize;
    }
    // This comes after the target's scope has closed, so the thread holds no screen when it
    // reports that it keeps no pointers to shared memory.
    tur_vm_quiescent(vm);
    if (screen < 0) {
        stime_sleep_ms(delay ? delay : 50);
        vm->frame_result.store(-1, std::memory_order_relaxed);
        bi_set_int(res, -1);
        return 0;
    }
    for (int i = 0; i < 4 && i + 1 < n; i++) r[i] = I(i + 1);
    // Taken before the request is made, so that a redraw during the wait shows up as a change of
    // this counter.
    uint32_t redraws = vm->window_redraws.load();
    {
        // Other threads may call frame() too: the request, its rectangle and
        // the frame counters change under the host's lock.
        smutex_lock(&vm->present_mutex);
        memcpy(vm->update_rect, r, sizeof(r));
        vm->present_screen = screen;
        // Publishes the screen and the rectangle with the request.
        vm->frame_requests.fetch_add(1, std::memory_order_release);
        uint32_t now = stime_ms();
        // Frames are counted over periods of just over a second, and the frame that ends one
        // period counts as the first of the next. The unsigned difference stays right when the
        // millisecond clock wraps.
        if (now - vm->fps_time <= 1000) {
            vm->fps_frames++;
        } else {
            vm->fps = vm->fps_frames;
            if (vm->vars && vm->vars_num > TUR_VAR_FPS) {
                tur_vm_cell c = {};
                c.i = vm->fps;
                c.type = TUR_CELL_INT;
                tur_var_store(vm->vars[TUR_VAR_FPS], c);
            }
            vm->fps_time = now;
            vm->fps_frames = 1;
        }
        smutex_unlock(&vm->present_mutex);
    }
    if (delay) stime_sleep_ms(delay);
    uint32_t t0 = stime_ms();
    int32_t maxfps = vm->wm ? vm->wm->settings.max_fps : 0;
    // Polls at about half a frame's time, kept within 1 to 8 ms: with max_fps 100 a frame lasts 10
    // ms and the step is 5, with 60 it is 16 / 2 = 8. Without a limit it is 1 ms.
    int step = maxfps > 0 ? (1000 / maxfps) / 2 : 0;
    step = step < 1 ? 1 : (step > 8 ? 8 : step);
    int32_t result = 0;
    bool alive = false;
    while (vm->frame_requests.load(std::memory_order_relaxed) !=
           vm->frames_shown.load(std::memory_order_acquire)) {
        // The engine thread pauses (state bit 0) while this thread waits.
        if (vm->wm && (__atomic_load_n(&vm->wm->state, __ATOMIC_RELAXED) & 1)) {
            // A second call in a row that meets the pause sleeps a full second, so a script that
            // goes on calling frame() costs little while the engine is paused.
            if (vm->frame_result.load(std::memory_order_relaxed) == -2) stime_sleep_ms(1000);
            result = -2;
            break;
        }
        if (!vm->ready) break;
        stime_sleep_ms(step);
        // This test can end the wait only once, after half a second: if the window was not redrawn
        // since the request, the host is taken as not drawing. If it was, the host is alive but
        // slow, and the wait goes on without a time limit.
        if (!alive && stime_ms() - t0 >= 500) {
            if (vm->window_redraws.load() == redraws) {
                result = -2;
                break;
            }
            alive = true;
        }
    }
    if (vm->frame_requests.load(std::memory_order_relaxed) !=
        vm->frames_shown.load(std::memory_order_acquire)) {
        // Not shown: the script draws on from here, so the host must not
        // upload this frame half-drawn later. Closed under the host's lock,
        // which also waits out an upload in progress.
        smutex_lock(&vm->present_mutex);
        vm->frames_shown.store(vm->frame_requests.load(std::memory_order_relaxed), std::memory_order_relaxed);
        smutex_unlock(&vm->present_mutex);
    }
    vm->frame_result.store(result, std::memory_order_relaxed);
    bi_set_int(res, result);
    return 0;
}

int bi_vsync(TUR_BI_PARAMS) {
    BI_ARGS();
    if (vm->wm && vm->win) {
        // The change is posted to the window as a user event and is not made on this thread. The y
        // field carries the switch: 1 for a non-zero first argument, 0 for zero or none.
        wm_event e = {};
        e.type = WM_EVT_USER;
        e.window = vm->win;
        e.x = 2;
        e.y = (n > 0 && I(0) != 0) ? 1 : 0;
        wm_push_events(&e, 1, vm->wm);
    }
    bi_set_int(res, 0);
    return 0;
}

// Multiplies an integer script variable by f and stores it back as an integer, so fractions are
// lost. A variable table too short to hold v is left alone.
void scale_var(tur_vm* vm, int v, float f) {
    if (!vm->vars || vm->vars_num <= (uint64_t)v) return;
    tur_vm_cell c = {};
    c.i = tur_f2i((float)bi_int(tur_var_load(vm->vars[v])) * f);
    c.type = TUR_CELL_INT;
    tur_var_store(vm->vars[v], c);
}

int bi_set_pixel_size(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    int32_t s = I(0);
    // Sizes below 2 mean no magnification and become 1. The upper bound is what fits the 16-bit
    // field stored below.
    if (s < 2) s = 1;
    if (s > 65535) s = 65535;
    const int32_t old = vm->pixel_size.load(std::memory_order_relaxed);
    if (s != old) {
        // Window size and PPI are measured in magnified pixels, so they scale by old / new. Going
        // from 1 to 2 gives 0.5 and an 800 wide window becomes 400; going back gives 2. An old
        // size of 0 counts as 1, which also avoids a zero factor.
        float f = (float)(old ? old : 1) / (float)s;
        scale_var(vm, TUR_VAR_WINDOW_XSIZE, f);
        scale_var(vm, TUR_VAR_WINDOW_YSIZE, f);
        scale_var(vm, TUR_VAR_PPI, f);
        vm->pixel_size.store((uint16_t)s, std::memory_order_relaxed);
    }
    return 0;
}

// One function for four numbers; the cases must match the table in tur_bi_register_draw.
int bi_get_value(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t v = 0;
    switch (num) {
        case 76:
            v = vm->pixel_size.load(std::memory_order_relaxed);
            break;
        case 78:
            v = vm->screen;
            break;
        case 80:
            v = vm->zbuf;
            break;
        case 88:
            v = vm->transparency;
            break;
    }
    bi_set_int(res, v);
    return 0;
}

int bi_set_screen(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    int32_t s = I(0);
    // The rasterisers write 4-byte pixels: other element sizes select none.
    tur_container* c = tur_vm_get_container(s, vm);
    // Only an existing container is tested. A number without one, GL_SCREEN among them, goes on to
    // tur_vm_select_screen unchanged.
    if (c && g_tur_type_size[c->type] != 4) s = -1;
    tur_vm_select_screen(s, vm);
    return 0;
}

int bi_set_zbuf(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    int32_t z = I(0);
    // The depth test is OpenGL state, so it is touched only where the context is current. On other
    // threads only vm->zbuf changes.
    if (gl_screen(vm, thread)) {
        if (z == GL_ZBUF && vm->zbuf != GL_ZBUF) {
            // GL_LESS lets the smaller depth win in OpenGL's own buffer, whereas the z-buffer used
            // by the software dots keeps the larger script depth.
            glDepthFunc(GL_LESS);
            glEnable(GL_DEPTH_TEST);
        } else if (vm->zbuf == GL_ZBUF && z == -1) {
            glDisable(GL_DEPTH_TEST);
        }
    }
    vm->zbuf = z;
    return 0;
}

int bi_clear_zbuf(TUR_BI_PARAMS) {
    BI_ARGS();
    // 0x80000000 read as a signed 32-bit number is the smallest there is, so after clearing, any
    // depth above it passes the "stored < new" test in bi_dot.
    tur_vm_clean_container(vm->zbuf, 0, 0x80000000u, 0, -1, vm);
    if (vm->zbuf == GL_ZBUF && gl_screen(vm, thread)) glClear(GL_DEPTH_BUFFER_BIT);
    return 0;
}

int32_t clamp255(int32_t v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

int bi_colors(TUR_BI_PARAMS) {
    BI_ARGS();
    switch (num) {
        case 82:
            if (n < 3) return 0;
            // Red goes into the lowest byte, then green, then blue. For 255, 128, 300 the last is
            // clamped to 255, and the sum is 255 + 32768 + 16711680 = 16744703.
            bi_set_int(res, clamp255(I(0)) + clamp255(I(1)) * 256 + clamp255(I(2)) * 65536);
            break;
        case 83:
        case 84:
        case 85:
            if (n < 1) return 0;
            // Numbers 83, 84 and 85 shift by 0, 8 and 16 bits. For 16744703, number 84 gives
            // (16744703 >> 8) & 255 = 128, the green put in above.
            bi_set_int(res, (int32_t)((bi_color(a[0]) >> ((num - 83) * 8)) & 255));
            break;
        case 86: {
            if (n < 3) return 0;
            uint32_t c1 = bi_color(a[0]), c2 = bi_color(a[1]);
            int32_t v = I(2);
            // The ends are returned without blending, so 0 or less gives exactly the first colour
            // and 255 or more exactly the second.
            bi_set_int(res, (int32_t)(v <= 0 ? c1 : (v >= 255 ? c2 : tur_blend(c1, c2, (uint32_t)v))));
            break;
        }
    }
    return 0;
}

int bi_transp(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    // The clamp comes before the cast: without it 256 would wrap to 0 and turn drawing off.
    vm->transparency = (uint8_t)clamp255(I(0));
    return 0;
}

int bi_clear(TUR_BI_PARAMS) {
    BI_ARGS();
    uint32_t c = COL(0, 0);
    uint32_t t = vm->transparency;
    if (t == 0) return 0;
    if (vm->screen == GL_SCREEN) {
        if (!gl_screen(vm, thread)) return 0;
        if (t == 255) {
            // Only full opacity can use glClear, because OpenGL does not blend a clear with what
            // is already there. Lower values draw a rectangle over the whole window instead.
            glClearColor((float)(c & 255) / 255, (float)((c >> 8) & 255) / 255,
                         (float)((c >> 16) & 255) / 255, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            return 0;
        }
        // The rectangle has to cover the window whatever the script has set, so the transformation
        // and the script's program are put aside and restored afterwards. The program is reset
        // before and after, since the one in use was set up for the other transformation state.
        uint8_t active = vm->transform_active;
        vm->transform_active = 0;
        tur_vm_gl_reset_program(vm);
        wm_gl_program* user = vm->gl_user_program;
        vm->gl_user_program = nullptr;
        float w = (float)bi_int(tur_var_load(vm->vars[TUR_VAR_WINDOW_XSIZE])) / 2,
              h = (float)bi_int(tur_var_load(vm->vars[TUR_VAR_WINDOW_YSIZE])) / 2;
        // Half sizes around zero, because the origin is the window centre: an 800 by 600 window
        // runs from -400, -300 to 400, 300.
        float v[8] = {-w, -h, w, -h, -w, h, w, h};
        gl_draw(GL_TRIANGLE_STRIP, v, 2, 4, c, nullptr, nullptr, vm);
        vm->gl_user_program = user;
        vm->transform_active = active;
        tur_vm_gl_reset_program(vm);
        return 0;
    }
    tur_vm_target target(vm);
    if (!target.pixels) return 0;
    uint32_t* p = (uint32_t*)target.pixels;
    size_t count = (size_t)target.xsize * (size_t)target.ysize;
    tur_bi_long_work working;
    // Large screens are filled inside a hold on the target's container; small ones are done too
    // quickly to need it.
    if (count >= TUR_BI_LONG_WORK) working.emplace(vm, target.c);
    if (t == 255) {
        for (size_t i = 0; i < count; i++) p[i] = c;
    } else {
        for (size_t i = 0; i < count; i++) p[i] = tur_blend(p[i], c, t);
    }
    return 0;
}

int bi_key_alpha(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    tur_container* c = tur_vm_get_container(I(0), vm);
    switch (num) {
        case 101:
            if (!c) return 0;
            if (n >= 2) {
                c->key = (int32_t)bi_color(a[1]);
                c->flags |= CFLAG_KEY;
            } else {
                // Only the flag is removed. The stored colour stays, and number 102 returns it
                // whether or not the flag is set.
                c->flags &= ~CFLAG_KEY;
            }
            break;
        case 102:
            bi_set_int(res, c ? c->key.load() : 0);
            break;
        case 103:
            // -1 stands for no alpha container, and is what a call with one argument sets.
            if (c) c->alpha = n >= 2 ? I(1) : -1;
            break;
        case 104:
            bi_set_int(res, c ? c->alpha.load() : 0);
            break;
    }
    return 0;
}

// Transformations -------------------------------------------------------------

void changed(tur_vm* vm, bool activate) {
    // Activation is one-way here: popping a matrix passes false and leaves the flag as it was.
    // Code that alters the current matrix must call this, or the OpenGL side keeps using the old
    // one.
    if (activate) vm->transform_active = 1;
    tur_vm_gl_transform_changed(vm);
}

void mul_current(tur_vm* vm, const float* b) {
    float* m = tur_vm_matrix(vm);
    // The output is also the first operand, so tur_mat4_mul must have read its inputs before it
    // overwrites them.
    tur_mat4_mul(m, m, b);
}

// The container's first 16 floats, or null.
const float* matrix_of(int32_t number, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    // Any type with 4-byte elements is accepted, and its bits are taken as floats without
    // conversion. The pointer returned leads into the container itself, so writing through it
    // changes the container.
    if (!c || !c->data || c->size < 16 || g_tur_type_size[c->type] != 4) return nullptr;
    return (const float*)c->data;
}

int bi_transform(TUR_BI_PARAMS) {
    BI_ARGS();
    // Starts as the identity, so each case below fills in only the elements it needs. Elements 12
    // to 14 hold the translation, so the columns lie one after another.
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    switch (num) {
        case 143:
            tur_vm_reset_transform(vm);
            changed(vm, false);
            break;
        case 144: {
            if (n < 4) return 0;
            float ang = F(0) / 180.0f * (float)M_PI;
            float x = F(1), y = F(2), z = F(3);
            float len = std::sqrt(x * x + y * y + z * z);
            // The formula below holds only for an axis of length 1, so scripts can pass one of any
            // length other than zero.
            x /= len, y /= len, z /= len;
            float c = std::cos(ang), s = std::sin(ang), k = 1 - c;
            // Rotation by an angle about an axis. For 90 degrees about 0, 0, 1 we have c = 0, s =
            // 1, k = 1, so m[0] = 0, m[1] = 1, m[4] = -1, m[5] = 0: the point 1, 0 moves to 0, 1.
            m[0] = x * x * k + c, m[1] = x * y * k + s * z, m[2] = x * z * k - s * y;
            m[4] = x * y * k - s * z, m[5] = y * y * k + c, m[6] = y * z * k + s * x;
            m[8] = x * z * k + s * y, m[9] = y * z * k - s * x, m[10] = z * z * k + c;
            mul_current(vm, m);
            changed(vm, true);
            break;
        }
        case 145:
        case 146:
            if (n < 3) return 0;
            if (num == 145) {
                m[12] = F(0), m[13] = F(1), m[14] = F(2);
            } else {
                m[0] = F(0), m[5] = F(1), m[10] = F(2);
            }
            mul_current(vm, m);
            changed(vm, true);
            break;
        case 147:
            // The copy below writes to depth + 1, so the last push allowed is at depth 14 and the
            // highest matrix used is number 15.
            if (vm->matrix_depth >= 15) {
                tur_vm_logf(vm, "t_push_matrix(): stack overflow\n");
                return 0;
            }
            memcpy(vm->matrix[vm->matrix_depth + 1], vm->matrix[vm->matrix_depth], sizeof(vm->matrix[0]));
            // There is no call to changed() here: the new top is a copy of the old one, so the
            // matrix in force stays the same. A pop does change it.
            vm->matrix_depth++;
            break;
        case 148:
            if (vm->matrix_depth <= 0) {
                tur_vm_logf(vm, "t_pop_matrix(): nothing to pop up froms stack\n");
                return 0;
            }
            vm->matrix_depth--;
            changed(vm, false);
            break;
        case 149: {
            if (n < 1) return 0;
            float* d = (float*)matrix_of(I(0), vm);
            // 64 bytes are the 16 floats that matrix_of has made sure the container holds.
            if (d) memcpy(d, tur_vm_matrix(vm), 64);
            break;
        }
        case 150:
        case 151: {
            if (n < 1) return 0;
            const float* s = matrix_of(I(0), vm);
            if (!s) return 0;
            if (num == 150)
                memcpy(tur_vm_matrix(vm), s, 64);
            else
                mul_current(vm, s);
            changed(vm, true);
            break;
        }
    }
    return 0;
}

int bi_t_point(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    tur_container* pc = tur_vm_get_container(I(0), vm);
    if (!pc || !pc->data || g_tur_type_size[pc->type] != 4) return 0;
    const float* mp = n > 1 ? matrix_of(I(1), vm) : nullptr;
    float mat[16];
    // A copy, so that the matrix stays as it was even when the points are written over the
    // container it came from.
    memcpy(mat, mp ? mp : tur_vm_matrix(vm), 64);
    tur_container* oc = n > 2 ? tur_vm_get_container(I(2), vm) : nullptr;
    if (oc && (!oc->data || g_tur_type_size[oc->type] != 4)) return 0;
    int64_t so = n > 3 ? I(3) : 0, dof = n > 4 ? I(4) : 0, count = n > 5 ? I(5) : 1;
    if (so < 0 || dof < 0) return 0;
    // Without an output container the points are transformed in place, so the source offset serves
    // for both and the fourth offset argument is ignored.
    if (!oc) dof = so;
    tur_container* out = oc ? oc : pc;
    // The count is cut to the whole points that fit, first in the output, then in the source. With
    // size 10, offset 4 and count 5, 19 elements would be needed, so (10 - 4) / 3 = 2 points
    // remain. An offset past the end leaves zero or less and the loop does not run.
    if ((int64_t)out->size < dof + 3 * count) count = ((int64_t)out->size - dof) / 3;
    if ((int64_t)pc->size < so + 3 * count) count = ((int64_t)pc->size - so) / 3;
    float* src = (float*)pc->data;
    float* dst = (float*)out->data;
    tur_bi_long_work working;
    if (count >= (int64_t)TUR_BI_LONG_WORK) working.emplace(vm, pc, out);
    for (int64_t i = 0; i < count; i++) {
        float p[3] = {src[so + 3 * i], src[so + 3 * i + 1], src[so + 3 * i + 2]};
        tur_vm_transform_point(p, mat);
        memcpy(&dst[dof + 3 * i], p, sizeof(p));
    }
    return 0;
}

// Drawing ---------------------------------------------------------------------

inline bool transformed(tur_vm* vm) {
    return vm->transform_active == 1;
}

// Script point to screen pixel and depth (12-bit).
void to_screen(tur_vm* vm, const tur_vm_target& target, float x, float y, float z, int32_t ix, int32_t iy,
               bool use_float_z, int32_t* ox, int32_t* oy, int32_t* oz) {
    // 64-bit sums, so that adding half the screen size to an extreme coordinate cannot overflow
    // before it is saturated below.
    int64_t X, Y, Z;
    if (transformed(vm)) {
        float p[3] = {x, y, z};
        tur_vm_transform_point(p, tur_vm_matrix(vm));
        // Depth keeps 12 fractional bits: a z of 1.5 becomes 6144. A 2D point gets a depth here
        // too, from the matrix, while without a transformation it has depth 0.
        X = tur_f2i(p[0]), Y = tur_f2i(p[1]), Z = tur_f2i(p[2] * 4096);
    } else {
        // Without a transformation the integer arguments are used as given, so large values do not
        // lose digits by passing through a float.
        X = ix, Y = iy, Z = use_float_z ? tur_f2i(z * 4096) : 0;
    }
    // On a 640 wide screen x = -320 lands on column 0 and x = 319 on column 639.
    X += target.xsize / 2;
    Y += target.ysize / 2;
    // Far outside stays outside: saturate instead of wrapping.
    *ox = (int32_t)std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, X));
    *oy = (int32_t)std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, Y));
    *oz = (int32_t)Z;
}

int bi_dot(TUR_BI_PARAMS) {
    BI_ARGS();
    bool d3 = num == 91;
    int need = d3 ? 3 : 2;
    if (n < need || vm->transparency == 0) return 0;
    float z = d3 ? F(2) : 0;
    // The default 16777215 is 255 in all three channels, white.
    uint32_t c = COL(need, 16777215);
    if (vm->screen == GL_SCREEN) {
        if (!gl_screen(vm, thread)) return 0;
        // Script coordinates name whole pixels, while OpenGL has pixel centres at half
        // coordinates; the shift is left out when gl_framebuffer_flag is set.
        float add = vm->gl_framebuffer_flag ? 0 : 0.5f;
        float v[3] = {F(0) + add, F(1) + add, z};
        gl_draw(GL_POINTS, v, 3, 1, c, nullptr, nullptr, vm);
        return 0;
    }
    tur_vm_target target(vm);
    if (!target.pixels || target.screen == GL_SCREEN) return 0;
    int32_t x, y, zz;
    to_screen(vm, target, F(0), F(1), z, I(0), I(1), d3, &x, &y, &zz);
    if (x < 0 || y < 0 || x >= target.xsize || y >= target.ysize) return 0;
    size_t i = (size_t)y * (size_t)target.xsize + (size_t)x;
    uint32_t* p = (uint32_t*)target.pixels + i;
    tur_vm_zbuf zbuf(vm, target.xsize, target.ysize);
    int32_t* zb = zbuf.px;
    if (zb) {
        // A dot must be strictly above the stored depth, so of two at the same depth the first one
        // drawn stays. A translucent dot also updates the depth.
        if (!(zb[i] < zz)) return 0;
        zb[i] = zz;
    }
    *p = vm->transparency == 255 ? c : tur_blend(*p, c, vm->transparency);
    return 0;
}

int bi_get_dot(TUR_BI_PARAMS) {
    BI_ARGS();
    bool d3 = num == 93;
    if (n < (d3 ? 3 : 2)) return 0;
    tur_vm_target target(vm);
    if (!target.pixels || target.screen == GL_SCREEN) return 0;
    int32_t x, y, zz;
    to_screen(vm, target, F(0), F(1), d3 ? F(2) : 0, I(0), I(1), d3, &x, &y, &zz);
    uint32_t v = 0;
    // Points outside the screen give 0, the same value as a black pixel.
    if (x >= 0 && y >= 0 && x < target.xsize && y < target.ysize)
        v = ((uint32_t*)target.pixels)[(size_t)y * (size_t)target.xsize + (size_t)x];
    bi_set_int(res, (int32_t)v);
    return 0;
}

int bi_line(TUR_BI_PARAMS) {
    BI_ARGS();
    bool d3 = num == 95;
    int need = d3 ? 6 : 4;
    if (n < need || vm->transparency == 0) return 0;
    float x1 = F(0), y1 = F(1), z1 = d3 ? F(2) : 0;
    // In the 3D form each point takes three arguments, which moves the second point from index 2
    // to index 3.
    float x2 = F(d3 ? 3 : 2), y2 = F(d3 ? 4 : 3), z2 = d3 ? F(5) : 0;
    uint32_t c = COL(need, 16777215);
    if (vm->screen == GL_SCREEN) {
        if (!gl_screen(vm, thread)) return 0;
        float add = vm->gl_framebuffer_flag ? 0 : 0.5f;
        float v[6] = {x1 + add, y1 + add, z1, x2 + add, y2 + add, z2};
        gl_draw(GL_LINES, v, 3, 2, c, nullptr, nullptr, vm);
        return 0;
    }
    tur_vm_target target(vm);
    if (!target.pixels) return 0;
    int32_t ax, ay, az, bx, by, bz;
    to_screen(vm, target, x1, y1, z1, I(0), I(1), d3, &ax, &ay, &az);
    to_screen(vm, target, x2, y2, z2, I(d3 ? 3 : 2), I(d3 ? 4 : 3), d3, &bx, &by, &bz);
    tur_vm_zbuf zbuf(vm, target.xsize, target.ysize);
    // The z-buffer decides here, not the number called: with one selected, a 2D line is also drawn
    // with depths.
    if (zbuf.px)
        tur_draw_line3d_clipped(ax, ay, az, bx, by, bz, c, zbuf.px, vm);
    else
        tur_draw_line_clipped(ax, ay, bx, by, c, vm);
    return 0;
}

// Converts to fixed point with 12 fractional bits, the form the flat triangle rasterisers take:
// 2.5 becomes 10240.
int32_t fx12(float f) {
    return tur_f2i(f * 4096);
}

int bi_box(TUR_BI_PARAMS) {
    BI_ARGS();
    bool fill = num == 97;
    if (n < 4 || vm->transparency == 0) return 0;
    uint32_t c = COL(4, 16777215);
    tur_vm_target target(vm);
    // With no transformation and no z-buffer the box is an upright rectangle, drawn in whole
    // pixels by the faster routines. In other cases its corners are treated as separate points,
    // since a rotated box is no longer upright.
    if (!transformed(vm) && vm->zbuf < 0 && target.pixels && target.screen != GL_SCREEN) {
        int32_t x = (int32_t)std::max<int64_t>(
            INT32_MIN, std::min<int64_t>(INT32_MAX, (int64_t)I(0) + target.xsize / 2));
        int32_t y = (int32_t)std::max<int64_t>(
            INT32_MIN, std::min<int64_t>(INT32_MAX, (int64_t)I(1) + target.ysize / 2));
        if (fill)
            tur_draw_fill_rect(x, y, I(2), I(3), c, vm);
        else
            tur_draw_rect_outline(x, y, I(2), I(3), c, vm);
        return 0;
    }
    float x = F(0), y = F(1), w = F(2), h = F(3);
    float P[4][3] = {{x, y, 0}, {x + w, y, 0}, {x, y + h, 0}, {x + w, y + h, 0}};  // A B C D
    if (vm->screen == GL_SCREEN) {
        if (!gl_screen(vm, thread)) return 0;
        if (fill) {
            float v[12];
            for (int i = 0; i < 4; i++) memcpy(v + 3 * i, P[i], 12);
            gl_draw(GL_TRIANGLE_STRIP, v, 3, 4, c, nullptr, nullptr, vm);
        } else {
            // Walks round the box as A, B, D, C and back to A. Taking the corners in storage order
            // would draw the diagonal from B to C.
            const int order[5] = {0, 1, 3, 2, 0};
            float v[15];
            for (int i = 0; i < 5; i++) memcpy(v + 3 * i, P[order[i]], 12);
            gl_draw(GL_LINE_STRIP, v, 3, 5, c, nullptr, nullptr, vm);
        }
        return 0;
    }
    if (!target.pixels) return 0;
    for (auto& p : P) {
        if (transformed(vm)) tur_vm_transform_point(p, tur_vm_matrix(vm));
        p[0] += (float)(target.xsize / 2);
        p[1] += (float)(target.ysize / 2);
    }
    if (fill) {
        int32_t v[4][3];
        for (int i = 0; i < 4; i++) v[i][0] = fx12(P[i][0]), v[i][1] = fx12(P[i][1]), v[i][2] = fx12(P[i][2]);
        if (vm->zbuf >= 0) {
            // The two triangles A B C and D B C share the diagonal from B to C and together cover
            // the box.
            tur_draw_triangle_zbuf(v[0], v[1], v[2], c, vm);
            tur_draw_triangle_zbuf(v[3], v[1], v[2], c, vm);
        } else {
            tur_draw_triangle(v[0], v[1], v[2], c, vm);
            tur_draw_triangle(v[3], v[1], v[2], c, vm);
        }
    } else {
        int32_t q[4][2];
        for (int i = 0; i < 4; i++) q[i][0] = tur_f2i(P[i][0]), q[i][1] = tur_f2i(P[i][1]);
        tur_draw_line_clipped(q[0][0], q[0][1], q[1][0], q[1][1], c, vm);
        tur_draw_line_clipped(q[1][0], q[1][1], q[3][0], q[3][1], c, vm);
        tur_draw_line_clipped(q[3][0], q[3][1], q[2][0], q[2][1], c, vm);
        tur_draw_line_clipped(q[2][0], q[2][1], q[0][0], q[0][1], c, vm);
    }
    return 0;
}

// The OpenGL path of the container image drawing: one textured quad.
void gl_draw_container(int32_t number, float sx, float sy, float sxs, float sys, uint32_t color, float x,
                       float y, float xs, float ys, tur_vm* vm) {
    tur_vm_gl_obj* o = tur_vm_gl_get_object(number, vm);
    if (!o || o->texture_xsize <= 0 || o->texture_ysize <= 0) return;
    // Texture coordinates are fractions of the texture's own size, which is kept apart from the
    // container's. A part starting at 64 and 128 wide in a 256 wide texture runs from 0.25 to
    // 0.75.
    float tw = (float)o->texture_xsize, th = (float)o->texture_ysize;
    float v[8] = {x, y, x + xs, y, x, y + ys, x + xs, y + ys};
    float t[8] = {sx / tw, sy / th,         (sx + sxs) / tw, sy / th,
                  sx / tw, (sy + sys) / th, (sx + sxs) / tw, (sy + sys) / th};
    gl_draw(GL_TRIANGLE_STRIP, v, 2, 4, color, o, t, vm);
}

int bi_turo(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1 || vm->transparency == 0) return 0;
    int32_t number = I(0);
    bool anim;
    uint32_t serial;
    {
        // The pointers are kept inside this block on purpose: unpacking a frame below may let
        // other threads remove the container. Only its number and serial go on, and the serial
        // tells the same container from a new one with the same number.
        tur_hdata* h = tur_vm_get_hdata(number, vm);
        const tur_container* found = tur_vm_get_container(number, vm);
        if (!found) return 0;
        anim = h && h->kind == TUR_HDATA_ANIM;
        serial = found->serial;
    }
    // The frame is unpacked before the target is taken, so the thread does not hold the screen
    // meanwhile.
    if (anim && tur_vm_play_anim(number, vm) >= 0) tur_vm_unpack_frame(number, vm);
    tur_vm_target target(vm);
    if (!target.pixels) return 0;
    // The record found stays while it is drawn or uploaded as a texture.
    // (The frame's unpacking may have held: the container that showed it,
    // or none.)
    tur_container* c = tur_vm_get_container_again(number, serial, anim ? "turo()" : nullptr, vm);
    if (!c) return 0;
    float x = n > 1 ? F(1) : 0, y = n > 2 ? F(2) : 0;
    uint32_t col = COL(3, 16777215);
    float xs = n > 4 ? F(4) : 1, ys = n > 5 ? F(5) : 1;
    if (n > 5 && (xs == 0 || ys == 0)) return 0;
    int32_t sx = n > 6 ? I(6) : 0, sy = n > 7 ? I(7) : 0;
    // The default size is the whole container, and is read after the unpacking.
    int32_t sxs = n > 8 ? I(8) : c->xsize, sys = n > 9 ? I(9) : c->ysize;
    float dw = xs * (float)sxs, dh = ys * (float)sys;
    // The position given is the centre of the image. A part 100 wide at scale 2 is drawn 200 wide,
    // starting at x - 100.
    float dx = x - dw * 0.5f, dy = y - dh * 0.5f;
    if (target.screen == GL_SCREEN) {
        if (gl_screen(vm, thread) && vm->transparency)
            gl_draw_container(number, (float)sx, (float)sy, (float)sxs, (float)sys, col, dx, dy, dw, dh, vm);
        return 0;
    }
    tur_draw_container(number, sx, sy, sxs, sys, col, vm, dx, dy, dw, dh);
    return 0;
}

// The vertex and triangle containers as found for the call.
struct mesh {
    tur_container* v = nullptr;
    tur_container* t = nullptr;
    int64_t vcount = 0, count = 0;
};

bool get_mesh(TUR_BI_PARAMS, mesh* m) {
    BI_ARGS();
    if (n < 2) return false;
    // A missing or negative count means all triangles, zero means nothing to draw, and a count
    // above what the container holds is cut down to it.
    int64_t cnt = n > 2 ? I(2) : -1;
    if (cnt == 0) return false;
    m->v = tur_vm_get_container(I(0), vm);
    m->t = tur_vm_get_container(I(1), vm);
    // Vertices and triangles both take 8 elements, so fewer than 8 cannot hold one. An incomplete
    // record at the end is dropped by the divisions below.
    if (!m->v || !m->t || !m->v->data || !m->t->data || m->v->size < 8 || m->t->size < 8) return false;
    m->vcount = (int64_t)(m->v->size / 8);
    m->count = (int64_t)(m->t->size / 8);
    if (cnt > 0 && cnt < m->count) m->count = cnt;
    return true;
}

int bi_triangles3d(TUR_BI_PARAMS) {
    mesh m;
    if (!get_mesh(num, n, sp, thread, vm, &m)) return 0;
    int32_t vn = (int32_t)m.v->size, tn = (int32_t)m.t->size;
    (void)vn;
    (void)tn;
    tur_vm_target target(vm);
    bool gl = target.screen == GL_SCREEN;
    if (gl && !gl_screen(vm, thread)) return 0;
    if (!gl && !target.pixels) return 0;
    uint8_t saved = vm->transparency;
    // The numbers and serials outlive the pointers in m, which must not be used after the first
    // quiescent point in the loop.
    const int32_t vnum = bi_int(thread->stack[sp]), tnum = bi_int(thread->stack[sp + 1]);
    const uint32_t vserial = m.v->serial, tserial = m.t->serial;
    const int64_t tcount = (int64_t)(m.t->size / 8);
    // Every triangle finds its containers anew, the ones found at first or
    // none: a quiescent point before each lets other threads' retired memory
    // go during a large mesh.
    for (int64_t k = 0; k < m.count; k++) {
        tur_vm_quiescent(vm);
        const tur_container* tris = tur_vm_get_container_again(tnum, tserial, "triangles3d()", vm);
        const tur_container* verts =
            tris ? tur_vm_get_container_again(vnum, vserial, "triangles3d()", vm) : nullptr;
        if (!verts) break;
        // Element 7 of record k does not belong to triangle k: it names the triangle to draw as
        // number k. If record 0 holds 5 there, triangle 5 is drawn first. Numbers outside the
        // container are skipped.
        int64_t t = tur_container_get_int(tris, (uint64_t)(8 * k + 7));
        if (t < 0 || t >= tcount) continue;
        int32_t e[6];
        // Elements 0 to 2 are the vertex numbers, 3 the colour, 4 the texture container or -1 for
        // none, and 5 the opacity.
        for (int i = 0; i < 6; i++) e[i] = tur_container_get_int(tris, (uint64_t)(8 * t + i));
        int32_t op = e[5];
        if (op < 1) continue;
        // The triangle's opacity is scaled by the current transparency: 128 and 128 give 16384 >>
        // 8 = 64. Products under 256 would come out as 0, so the triangle is skipped.
        uint32_t ew = (uint32_t)std::min(op, 255) * saved;
        if (ew < 256) continue;
        // The drawing functions read the opacity from vm, so it is set there for one triangle and
        // put back at the end of the round.
        vm->transparency = (uint8_t)(ew >> 8);
        // The casts turn negative vertex numbers into very large ones, so one comparison rejects
        // both ends of the range.
        bool ok = (uint32_t)e[0] < (uint64_t)m.vcount && (uint32_t)e[1] < (uint64_t)m.vcount &&
                  (uint32_t)e[2] < (uint64_t)m.vcount;
        if (ok) {
            float v[3][5] = {};
            for (int j = 0; j < 3; j++)
                for (int q = 0; q < (e[4] >= 0 ? 5 : 3); q++)
                    v[j][q] = tur_container_get_float(verts, (uint64_t)(8 * (int64_t)e[j] + q));
            uint32_t col = (uint32_t)e[3];
            if (gl) {
                float pos[9], tc[6];
                for (int j = 0; j < 3; j++) memcpy(pos + 3 * j, v[j], 12);
                if (e[4] != -1) {
                    tur_vm_gl_obj* o = tur_vm_gl_get_object(e[4], vm);
                    if (o && o->texture_xsize > 0 && o->texture_ysize > 0) {
                        for (int j = 0; j < 3; j++)
                            tc[2 * j] = v[j][3] / (float)o->texture_xsize,
                                   tc[2 * j + 1] = v[j][4] / (float)o->texture_ysize;
                        gl_draw(GL_TRIANGLES, pos, 3, 3, col, o, tc, vm);
                    }
                } else {
                    gl_draw(GL_TRIANGLES, pos, 3, 3, col, nullptr, nullptr, vm);
                }
            } else {
                for (auto& p : v) {
                    if (transformed(vm)) tur_vm_transform_point(p, tur_vm_matrix(vm));
                    p[0] += (float)(target.xsize / 2);
                    p[1] += (float)(target.ysize / 2);
                }
                if (e[4] == -1) {
                    int32_t iv[3][3];
                    for (int j = 0; j < 3; j++)
                        iv[j][0] = fx12(v[j][0]), iv[j][1] = fx12(v[j][1]), iv[j][2] = fx12(v[j][2]);
                    if (vm->zbuf >= 0)
                        tur_draw_triangle_zbuf(iv[0], iv[1], iv[2], col, vm);
                    else
                        tur_draw_triangle(iv[0], iv[1], iv[2], col, vm);
                } else {
                    // Unlike the flat triangles, the textured one is passed as floats, with the
                    // texture position behind each point.
                    tur_draw_triangle_textured(v[0], v[1], v[2], e[4], col, vm);
                }
            }
        }
        vm->transparency = saved;
    }
    vm->transparency = saved;
    return 0;
}

// Sort keys of sort_triangles3d: the depth as an unsigned number that keeps
// the order of floats (-0 and 0, and whatever the thread's float mode reads
// as 0, are one depth) above the triangle's number, so that ordering the
// keys orders by depth with equal depths in their order.
inline uint64_t depth_key(float depth, uint32_t i) {
    uint32_t b = 0;
    if (depth != 0) memcpy(&b, &depth, 4);
    // Negative floats grow in magnitude as their bits grow, so all their bits are flipped; the
    // others only get the top bit. Thus -1 gives 0x407FFFFF, 0 gives 0x80000000 and 1 gives
    // 0xBF800000, which are in order as unsigned numbers.
    b = (b & 0x80000000u) ? ~b : b | 0x80000000u;
    return (uint64_t)b << 32 | i;
}

inline bool depth_key_nan(uint64_t key) {
    uint32_t b = (uint32_t)(key >> 32);
    // Undoes the mapping of depth_key and drops the sign. Bits above 0x7F800000, the pattern of
    // infinity, are NaN, so infinite depths are still sorted.
    b = (b & 0x80000000u) ? b & 0x7FFFFFFFu : ~b & 0x7FFFFFFFu;
    return b > 0x7F800000u;
}

// The order of a stable insertion sort by depth, smallest first, in
// O(n log n): a NaN depth, which compares false both ways, stops every
// triangle that moves towards it and moves none itself, so it stays in its
// place and the runs between NaNs are ordered each on its own.
void sort_depth_keys(uint64_t* keys, int64_t n) {
    int64_t run = 0;
    // The extra round at i == n closes the last run without reading past the keys. Depths 3, 1,
    // NaN, 2, 0 come out as 1, 3, NaN, 0, 2. No two keys are equal, because each holds its
    // triangle's number, so std::sort need not be stable.
    for (int64_t i = 0; i <= n; i++) {
        if (i < n && !depth_key_nan(keys[i])) continue;
        std::sort(keys + run, keys + i);
        run = i + 1;
    }
}

int bi_sort_triangles3d(TUR_BI_PARAMS) {
    mesh m;
    if (!get_mesh(num, n, sp, thread, vm, &m)) return 0;
    const int32_t tnum = bi_int(thread->stack[sp + 1]);
    const uint32_t tserial = m.t->serial;
    const int64_t cnt = m.count;
    // An order is written as a 32-bit number.
    if (cnt > INT32_MAX) return 0;
    // get_mesh returns true only with at least one triangle, so the size asked for is never zero.
    uint64_t* keys = (uint64_t*)smem_alloc((size_t)cnt * sizeof(uint64_t));
    if (!keys) return 0;
    // A large mesh is read and written inside holds on its records; the
    // keys are this call's own, sorted holding nothing.
    const bool large = (uint64_t)cnt * 8 >= TUR_BI_LONG_WORK;
    {
        tur_bi_long_work working;
        if (large) working.emplace(vm, m.v, m.t);
        for (int64_t i = 0; i < cnt; i++) {
            float depth = 0;
            uint32_t vi[3];
            bool ok = true;
            for (int j = 0; j < 3; j++) {
                vi[j] = (uint32_t)tur_container_get_int(m.t, (uint64_t)(8 * i + j));
                // A triangle with a vertex number out of range keeps depth 0 and is still sorted,
                // so each triangle gets exactly one place in the order.
                if ((uint64_t)vi[j] >= (uint64_t)m.vcount) ok = false;
            }
            if (ok) {
                float sum = 0;
                for (int j = 0; j < 3; j++) {
                    float p[3];
                    for (int q = 0; q < 3; q++)
                        p[q] = tur_container_get_float(m.v, (uint64_t)(8 * (uint64_t)vi[j] + q));
                    if (transformed(vm)) tur_vm_transform_point(p, tur_vm_matrix(vm));
                    sum += p[2];
                }
                // The key is the mean z of the three corners, after the transformation in force
                // now. If the matrix changes before the mesh is drawn, it has to be sorted again.
                depth = sum / 3;
            }
            keys[i] = depth_key(depth, (uint32_t)i);
        }
    }
    // From here m.v and m.t may no longer be valid, so only the count, the number and the serial
    // are used.
    tur_vm_quiescent(vm);
    sort_depth_keys(keys, cnt);
    // Into the triangles read, or nowhere: their container may have been
    // removed meanwhile, and its number given to another.
    if (tur_container* t = tur_vm_get_container_again(tnum, tserial, "sort_triangles3d()", vm)) {
        tur_bi_long_work working;
        if (large) working.emplace(vm, t);
        for (int64_t i = 0; i < cnt; i++)
            tur_container_set(t, (uint64_t)(8 * i + 7), (int32_t)(uint32_t)keys[i]);
    }
    smem_free(keys);
    return 0;
}

}  // namespace

// The indexes are the numbers passed to the functions as num, so moving an entry also means
// changing the matching cases and comparisons above. The table must reach at least index 152.
void tur_bi_register_draw(tur_builtin_fn* t) {
    t[73] = bi_frame;
    t[74] = bi_vsync;
    t[75] = bi_set_pixel_size;
    t[76] = t[78] = t[80] = t[88] = bi_get_value;
    t[77] = bi_set_screen;
    t[79] = bi_set_zbuf;
    t[81] = bi_clear_zbuf;
    t[82] = t[83] = t[84] = t[85] = t[86] = bi_colors;
    t[87] = bi_transp;
    t[89] = bi_clear;
    t[90] = t[91] = bi_dot;
    t[92] = t[93] = bi_get_dot;
    t[94] = t[95] = bi_line;
    t[96] = t[97] = bi_box;
    t[98] = bi_turo;
    t[99] = bi_triangles3d;
    t[100] = bi_sort_triangles3d;
    for (int i = 101; i <= 104; i++) t[i] = bi_key_alpha;
    for (int i = 143; i <= 151; i++) t[i] = bi_transform;
    t[152] = bi_t_point;
}
