// OpenGL built-ins: the drawing callback, vertex arrays from containers,
// blending, containers as framebuffers and textures, script shader
// programs and their uniforms, and a few implementation limits.
//
// Apart from set_gl_callback, remove_gl_data, update_gl_data and
// gl_new_prog they act only inside the drawing callback (GL_SCREEN on the
// callback's thread slot, on the engine thread with the context current).
#include <GLES2/gl2.h>

#include <cstring>

#include "base/smem.h"
#include "script/builtins/tur_bi.h"
#include "script/tur_vm_gl.h"
#include "wm/wm.h"

namespace {

// Gate used by the drawing built-ins: all three conditions must hold, so a call from another
// script thread, or with no thread given, is ignored instead of reaching GL. Callers test it
// before their first GL call.
bool gl_mode(tur_vm* vm, const tur_vm_thread* thread) {
    return vm->screen == GL_SCREEN && thread && thread->number == TUR_THREAD_GL && tur_vm_gl_active(vm);
}

// Reads a cell as an unsigned 32-bit value. An integer keeps its bits, so -1 becomes 0xFFFFFFFF. A
// float is limited first, because converting an out-of-range float to an integer is undefined in
// C++: 770.0 gives 770, and 5e9 gives UINT32_MAX.
inline uint32_t ubits(const tur_vm_cell& c) {
    if (c.type != TUR_CELL_FLOAT) return (uint32_t)c.i;
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // up as 0.
    if (!(c.f > 0)) return 0;
    return c.f >= 4294967296.0f ? UINT32_MAX : (uint32_t)c.f;
}

// Stores the script function to call for drawing, plus one cell of user data for it. With no
// parameter, or with -1, the callback is removed. It needs no GL context, since it only changes VM
// fields.
int bi_set_gl_callback(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t f = n > 0 ? bi_int(a[0]) : -1;
    // A function address carries 0xA in its top four bits. The value -1 has 0xF there, so it has
    // to be let through by its own test.
    if (f != -1 && ((uint32_t)f >> 28) != 0xA) {
        tur_vm_logf(vm, "set_gl_callback() error: wrong callback address %d\n", (int)f);
        bi_set_int(res, -1);
        return 0;
    }
    tur_vm_cell data;
    bi_set_int(data, 0);
    if (n > 1) data = a[1];
    // The callback and its data change together under the GL lock, so a holder of that lock can't
    // see the new function paired with the old data. The unlock below runs only if the lock was
    // really obtained.
    bool locked = vm->wm && wm_gl_lock(vm->wm) == 0;
    // The tag is stripped before storing: 0xA0000123 is kept as 0x123, while -1 stays as the mark
    // for no callback.
    vm->gl_callback = f == -1 ? -1 : (f & 0x0FFFFFFF);
    vm->gl_callback_data = data;
    if (locked) wm_gl_unlock(vm->wm);
    bi_set_int(res, 0);
    return 0;
}

// Serves two built-in numbers: 116 releases the GL side of a container, and 117 marks its contents
// as changed. Neither checks gl_mode, so both can be called outside the drawing callback.
int bi_gl_data(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    int32_t number = bi_int(a[0]);
    if (num == 116) {
        tur_container* c = tur_vm_get_container(number, vm);
        if (c) tur_vm_gl_release_container(c, vm);
    } else {
        tur_vm_gl_mark_changed(number, vm);
    }
    return 0;
}

// Rows of an attribute array (vertices it holds).
int64_t rows_of(const tur_container* c) {
    // The container size counts elements, so 12 elements with an xsize of 3 make 4 rows. An
    // incomplete last row is dropped, and a width of zero or less gives 0 instead of a division by
    // zero.
    return c->xsize > 0 ? (int64_t)(c->size / (uint64_t)c->xsize) : 0;
}

// Parameters are mode, first, count, four colour values, texture container, vertex array, then
// optionally a colour array and a texture coordinate array. The method checks the arrays, limits
// the range, picks and binds a program, sets only the state that differs, and draws. The first
// nine parameters are required because the vertex array is the ninth.
int bi_gl_draw_arrays(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 9 || !gl_mode(vm, thread)) return 0;
    int32_t mode = bi_int(a[0]), first = bi_int(a[1]), count = bi_int(a[2]);
    tur_container* v = tur_vm_get_container(bi_int(a[8]), vm);
    if (!v || !v->data) return 0;
    GLenum vtype;
    switch (v->type) {
        case TUR_INT8:
            vtype = GL_BYTE;
            break;
        case TUR_INT16:
            vtype = GL_SHORT;
            break;
        case TUR_FLOAT32:
            vtype = GL_FLOAT;
            break;
        default:
            tur_vm_log("gl_draw_arrays() error: vertex_array can be INT8, INT16 or FLOAT32 only\n", vm);
            return 0;
    }
    // The draw may not read past any array it uses: the count is limited
    // to the rows present.
    int64_t rows = rows_of(v);
    tur_container* col = n > 9 ? tur_vm_get_container(bi_int(a[9]), vm) : nullptr;
    GLenum ctype = GL_FLOAT;
    GLboolean cnorm = GL_FALSE;
    if (col && col->data) {
        // Byte colours are read as unsigned and normalised, so 255 reaches the shader as 1.0.
        // Float colours are passed on unchanged.
        if (col->type == TUR_INT8) {
            ctype = GL_UNSIGNED_BYTE;
            cnorm = GL_TRUE;
        } else if (col->type != TUR_FLOAT32) {
            // An unsupported colour type does not stop the draw: the array is dropped and the four
            // colour parameters are used instead.
            tur_vm_log("gl_draw_arrays() error: color_array can be INT8 or FLOAT32 only\n", vm);
            col = nullptr;
        }
    } else {
        col = nullptr;
    }
    // A negative number means no texture, and selects the untextured shaders further down.
    int32_t tex_number = bi_int(a[7]);
    tur_vm_gl_obj* tex = tex_number >= 0 ? tur_vm_gl_get_object(tex_number, vm) : nullptr;
    tur_container* tc = n > 10 ? tur_vm_get_container(bi_int(a[10]), vm) : nullptr;
    GLenum ttype = GL_FLOAT;
    GLboolean tnorm = GL_FALSE;
    if (tc && tc->data) {
        // Texture coordinates are signed, unlike the colours: the byte 127 stands for 1.0, as does
        // 32767 in a 16-bit array.
        if (tc->type == TUR_INT8) {
            ttype = GL_BYTE;
            tnorm = GL_TRUE;
        } else if (tc->type == TUR_INT16) {
            ttype = GL_SHORT;
            tnorm = GL_TRUE;
        } else if (tc->type != TUR_FLOAT32) {
            tur_vm_log("gl_draw_arrays() error: texcoord_array can be INT8, INT16 or FLOAT32 only\n", vm);
            tc = nullptr;
        }
    } else {
        tc = nullptr;
    }
    // GL takes 1 to 4 values per vertex; it refuses other sizes and keeps
    // the previous array pointer, which the draw would then read through.
    for (const tur_container* arr : {v, col, tc}) {
        if (arr && (arr->xsize < 1 || arr->xsize > 4)) {
            tur_vm_logf(vm, "gl_draw_arrays() error: %d values per vertex; 1 to 4 are allowed\n",
                        (int)arr->xsize);
            return 0;
        }
    }
    // The shortest array in use decides how many rows can be drawn. With 6 vertices but 4 colours,
    // rows becomes 4.
    if (col && rows_of(col) < rows) rows = rows_of(col);
    if (tc && rows_of(tc) < rows) rows = rows_of(tc);
    if (first < 0 || count <= 0 || first >= rows) return 0;
    // The sum is made in 64 bits so that a huge count can't overflow. With 4 rows, first 1 and
    // count 10, the count becomes 3.
    if ((int64_t)first + count > rows) count = (int32_t)(rows - first);

    // A program chosen through bi_gl_use_prog takes precedence. Otherwise a built-in one is
    // selected by whether there is a texture, whether that texture is alpha only, and whether a
    // colour array is present.
    wm_gl_program* p = vm->gl_user_program;
    if (!p) {
        int which;
        if (!tex)
            which = col ? TUR_GL_SHADER_GRAD : TUR_GL_SHADER_SOLID;
        else if (tex->format == GL_ALPHA)
            which = col ? TUR_GL_SHADER_TEX_ALPHA_GRAD : TUR_GL_SHADER_TEX_ALPHA_SOLID;
        else
            which = col ? TUR_GL_SHADER_TEX_RGB_GRAD : TUR_GL_SHADER_TEX_RGB_SOLID;
        p = vm->gl_programs[which];
    }
    if (!p) return 0;
    if (p != tur_vm_gl_bound(vm)) {
        tur_vm_gl_use_program(p, vm);
        // The sampler uniform is stored in the program object, so it is set when the program is
        // newly bound and not on each draw.
        if (tex) {
            glActiveTexture(GL_TEXTURE0);
            if (p->uniforms[TUR_GL_U_TEXTURE] >= 0) glUniform1i(p->uniforms[TUR_GL_U_TEXTURE], 0);
        }
    }
    // The mask names the arrays in use: 1 for position, 2 for colour, 4 for texture coordinates. A
    // draw with positions and texture coordinates passes 5.
    wm_gl_program_enable_attribs(p, 1u | (col ? 2u : 0u) | (tc ? 4u : 0u));
    // The window manager remembers which texture is bound, which saves repeated binds. The
    // remembered value must change together with the real binding, or a later draw would skip a
    // bind it needs.
    if (tex && vm->wm && vm->wm->video.gl_bound_texture != tex->texture) {
        glBindTexture(GL_TEXTURE_2D, tex->texture);
        vm->wm->video.gl_bound_texture = tex->texture;
    }
    // A location below zero means the program has no such attribute. The stride of 0 tells GL that
    // the values are tightly packed, matching the container layout.
    if (tc && p->attributes[TUR_GL_A_TEX_COORD] >= 0)
        glVertexAttribPointer((GLuint)p->attributes[TUR_GL_A_TEX_COORD], tc->xsize, ttype, tnorm, 0,
                              tc->data);
    // Without a colour array, one flat colour serves the whole draw. Each parameter is limited to
    // 0..255, so 300 counts as 255 and -5 as 0.
    if (!col) {
        uint32_t c4[4];
        for (int i = 0; i < 4; i++) {
            int32_t x = bi_int(a[3 + i]);
            c4[i] = (uint32_t)(x < 0 ? 0 : (x > 255 ? 255 : x));
        }
        // Red is in the lowest byte: 255, 128, 0 packs to 0x0080FF. Opacity is compared
        // separately.
        uint32_t color = c4[0] | (c4[1] << 8) | (c4[2] << 16);
        // Uniform values persist in a program between draws, so the upload is skipped while colour
        // and opacity match what this program was last given.
        if (p->color != color || p->opacity != (uint8_t)c4[3]) {
            p->color = color;
            p->opacity = (uint8_t)c4[3];
            if (p->uniforms[TUR_GL_U_COLOR] >= 0)
                glUniform4f(p->uniforms[TUR_GL_U_COLOR], (float)c4[0] / 255, (float)c4[1] / 255,
                            (float)c4[2] / 255, (float)c4[3] / 255);
        }
    } else if (p->attributes[TUR_GL_A_COLOR] >= 0) {
        glVertexAttribPointer((GLuint)p->attributes[TUR_GL_A_COLOR], col->xsize, ctype, cnorm, 0, col->data);
    }
    if (p->attributes[TUR_GL_A_POSITION] >= 0)
        glVertexAttribPointer((GLuint)p->attributes[TUR_GL_A_POSITION], v->xsize, vtype, GL_FALSE, 0,
                              v->data);
    // GL reads the client-side arrays during this call, so the row limit worked out above has to
    // be applied before it.
    glDrawArrays((GLenum)mode, first, count);
    return 0;
}

// With no parameter or one, the engine's default blending is restored. Exactly four parameters
// give separate factors for colour and alpha; for other counts the first two apply to both.
int bi_gl_blend_func(TUR_BI_PARAMS) {
    BI_ARGS();
    if (!gl_mode(vm, thread)) return 0;
    if (n <= 1)
        wm_gl_default_blend(vm->wm);
    else if (n == 4)
        glBlendFuncSeparate(ubits(a[0]), ubits(a[1]), ubits(a[2]), ubits(a[3]));
    else
        glBlendFunc(ubits(a[0]), ubits(a[1]));
    return 0;
}

// Redirects drawing into a container, or back to the screen when called without parameters.
// Parameters are the container, flags, and an optional viewport of x, y, width and height.
int bi_gl_bind_framebuffer(TUR_BI_PARAMS) {
    BI_ARGS();
    if (!gl_mode(vm, thread)) return 0;
    if (n < 1) {
        wm_gl_bind_framebuffer(0, vm->wm);
        wm_gl_reset_viewport(vm->wm);
        // Puts back the transform saved when the container was bound, then announces the change so
        // that what depends on the matrix is updated.
        memcpy(vm->gl_wm_transform, vm->gl_saved_transform, sizeof(vm->gl_wm_transform));
        tur_vm_gl_transform_changed(vm);
        return 0;
    }
    int32_t number = bi_int(a[0]);
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c) return 0;
    // The flag is set before the object is fetched, as the lines below need an object that has a
    // framebuffer. If there is none, the call ends with binding, viewport and transform untouched.
    c->flags |= CFLAG_GL_FRAMEBUFFER;
    tur_vm_gl_obj* o = tur_vm_gl_get_object(number, vm);
    if (!o || !o->framebuffer) return 0;
    uint32_t flags = n > 1 ? (uint32_t)bi_int(a[1]) : 0;
    wm_gl_bind_framebuffer(o->framebuffer, vm->wm);
    // The screen transform has to be saved before the identity matrix overwrites it, since the
    // call without parameters copies it back.
    memcpy(vm->gl_saved_transform, vm->gl_wm_transform, sizeof(vm->gl_wm_transform));
    // The custom viewport needs all six parameters and a non-zero height; otherwise the viewport
    // covers the whole container.
    if (n >= 6 && bi_int(a[5]) != 0)
        glViewport(bi_int(a[2]), bi_int(a[3]), bi_int(a[4]), bi_int(a[5]));
    else
        glViewport(0, 0, c->xsize, c->ysize);
    matrix_identity(vm->gl_wm_transform);
    vm->gl_framebuffer_flag = 1;
    // Bit 0 of the flags leaves the identity matrix in place, so the script works directly in GL
    // clip coordinates.
    if (!(flags & 1)) {
        int32_t w = c->xsize, h = c->ysize;
        // Puts the origin in the middle, one unit per pixel. Odd sizes keep their full extent: a
        // width of 101 runs from -50 to 51, because the second half is computed as w - w / 2.
        matrix_ortho(vm->gl_wm_transform, (float)(-(w / 2)), (float)(w - w / 2), (float)(h - h / 2),
                     (float)(-(h / 2)), -32768.0f, 32768.0f);
    }
    // Must follow the last write to the matrix, in both the identity and the pixel case.
    tur_vm_gl_transform_changed(vm);
    return 0;
}

// Binds a container's texture to a chosen unit, for script shaders that sample several textures.
// Units outside 0..31 are ignored.
int bi_gl_bind_texture(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2 || !gl_mode(vm, thread)) return 0;
    tur_vm_gl_obj* o = tur_vm_gl_get_object(bi_int(a[0]), vm);
    if (!o) return 0;
    int32_t unit = bi_int(a[1]);
    if (unit < 0 || unit > 31) return 0;
    glActiveTexture(GL_TEXTURE0 + (GLenum)unit);
    // The remembered binding describes unit 0 alone, so only this branch may consult or change it.
    if (unit == 0) {
        if (vm->wm->video.gl_bound_texture != o->texture) {
            glBindTexture(GL_TEXTURE_2D, o->texture);
            vm->wm->video.gl_bound_texture = o->texture;
        }
    } else {
        glBindTexture(GL_TEXTURE_2D, o->texture);
    }
    // Unit 0 is made active again because bi_gl_draw_arrays binds its texture without always
    // selecting a unit first.
    glActiveTexture(GL_TEXTURE0);
    return 0;
}

// Names whose answer is a list as long as another name says.
GLenum list_length_name(uint32_t name) {
    switch (name) {
        case 0x86A3:
            return 0x86A2;  // compressed texture formats
        case 0x8DF8:
            return 0x8DF9;  // shader binary formats
        case 0x87FF:
            return 0x87FE;  // program binary formats
    }
    // Zero marks a name with a fixed-size answer, for which bi_gl_get makes no length query.
    return 0;
}

// The first value GL gives for the name. A name may answer several values
// (four for the viewport, sixteen for a matrix): the buffer holds far more
// than any fixed-size answer, and lists are sized by their length names.
int bi_gl_get(TUR_BI_PARAMS) {
    BI_ARGS();
    enum { FIXED = 64 };
    GLint iv[FIXED] = {};
    GLfloat fv[FIXED] = {};
    int32_t ri = 0;
    float rf = 0;
    if (n > 0 && gl_mode(vm, thread)) {
        GLenum name = (GLenum)bi_int(a[0]);
        // Stays 0 for fixed-size names, which sends them to the stack buffers below.
        GLint count = 0;
        if (GLenum len = list_length_name(name)) glGetIntegerv(len, &count);
        if (count < FIXED) {
            if (num == 122)
                glGetIntegerv(name, iv);
            else
                glGetFloatv(name, fv);
            // Only the buffer matching the built-in number was filled; the other still holds
            // zeros, and its value is not returned.
            ri = iv[0];
            rf = fv[0];
        } else if (count <= 65536) {
            // Room for the whole list, as long as GL said.
            void* list = smem_alloc((size_t)count * 4);
            if (list) {
                // Cleared first, so that the result is 0 if GL rejects the query and writes
                // nothing.
                memset(list, 0, (size_t)count * 4);
                if (num == 122)
                    glGetIntegerv(name, (GLint*)list);
                else
                    glGetFloatv(name, (GLfloat*)list);
                // Both reads look at the same four bytes, but only the one whose type matches the
                // query is returned.
                ri = ((GLint*)list)[0];
                rf = ((GLfloat*)list)[0];
                smem_free(list);
            }
        }
    }
    if (num == 122)
        bi_set_int(res, ri);
    else
        bi_set_float(res, rf);
    return 0;
}

// A shader parameter as text: a container's text, or the digit of a
// built-in shader (-1 to -6). Null for a bad parameter.
char* shader_text(const tur_vm_cell& c, tur_vm* vm) {
    int32_t v = bi_int(c);
    if (v < 0) {
        if (v < -6) return nullptr;
        char* s = (char*)smem_alloc(2);
        if (s) {
            // Maps -1 to the digit '0' and -6 to '5'.
            s[0] = (char)('0' + (-v - 1));
            s[1] = 0;
        }
        return s;
    }
    uint8_t must_free = 0;
    char* s = tur_vm_container_to_cstring(v, &must_free, vm);
    if (!s) return nullptr;
    // The caller frees whatever it gets, so text that was not allocated for this call is copied
    // first. Returning it directly would let the container's own memory be freed.
    if (must_free) return s;
    size_t len = strlen(s);
    char* copy = (char*)smem_alloc(len + 1);
    if (copy) memcpy(copy, s, len + 1);
    return copy;
}

// Packs both shader texts into one new byte container and returns its number, or -1 on failure. It
// makes no GL calls, which is why it works outside the drawing callback.
int bi_gl_new_prog(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t result = -1;
    if (n >= 2) {
        char* vs = shader_text(a[0], vm);
        char* fs = shader_text(a[1], vm);
        if (vs && fs) {
            size_t vl = strlen(vs), fl = strlen(fs);
            // The two extra bytes are the terminators, one after each text. Built-in shaders -1
            // and -2 give '0', 0, '1', 0: four bytes in all.
            result = tur_vm_new_container(-1, (int32_t)(vl + fl + 2), 1, TUR_INT8, nullptr, vm);
            tur_container* c = tur_vm_get_container(result, vm);
            if (c && c->data) {
                char* d = (char*)c->data;
                memcpy(d, vs, vl + 1);
                memcpy(d + vl + 1, fs, fl + 1);
                // The flag is what tells this container apart from ordinary byte data.
                c->flags |= CFLAG_GL_PROGRAM;
            } else {
                if (result >= 0) tur_vm_remove_container(result, vm);
                result = -1;
            }
        }
        smem_free(vs);
        smem_free(fs);
    }
    bi_set_int(res, result);
    return 0;
}

int bi_gl_use_prog(TUR_BI_PARAMS) {
    BI_ARGS();
    if (!gl_mode(vm, thread)) return 0;
    if (n < 1) {
        // The bound program stays as it is; the next draw picks a built-in one and binds it if it
        // differs.
        vm->gl_user_program = nullptr;
        return 0;
    }
    tur_vm_gl_obj* o = tur_vm_gl_get_object(bi_int(a[0]), vm);
    // If the object has no usable program, the previous choice stays in force.
    if (o && o->program && o->program->program) {
        vm->gl_user_program = o->program;
        tur_vm_gl_use_program(o->program, vm);
    }
    return 0;
}

// Sets a uniform of one to four values, or an array of vectors from a container. A single float
// among the values makes the whole call a float upload.
int bi_gl_uniform(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2 || n > 5 || !gl_mode(vm, thread)) return 0;
    // Scripts count locations from 1, so 1 means GL location 0. A script value of 0 becomes -1,
    // which GL silently ignores.
    GLint loc = bi_int(a[0]) - 1;
    bool any_float = false;
    for (int i = 1; i < n; i++) any_float |= a[i].type == TUR_CELL_FLOAT;
    if (!any_float) {
        // Five integers may describe an array: location, container, values per vector, first
        // vector, vector count. If the container or range doesn't fit, they are taken as four
        // plain integers further down.
        if (n == 5) {
            tur_container* c = tur_vm_get_container(a[1].i, vm);
            int32_t vs = a[2].i, first = a[3].i, count = a[4].i;
            if (c && c->data && vs >= 1 && vs <= 4 && first >= 0 && count >= 0 &&
                (uint64_t)vs * ((uint64_t)first + (uint64_t)count) <= c->size) {
                // Counts in elements, while first counts vectors: with 3 values per vector and
                // first 2, reading starts at element 6. For a count of 4 the check above needs 3 *
                // (2 + 4) = 18 elements.
                size_t at = (size_t)vs * (size_t)first;
                if (c->type == TUR_FLOAT32) {
                    const float* f = (const float*)c->data + at;
                    switch (vs) {
                        case 1:
                            glUniform1fv(loc, count, f);
                            break;
                        case 2:
                            glUniform2fv(loc, count, f);
                            break;
                        case 3:
                            glUniform3fv(loc, count, f);
                            break;
                        case 4:
                            glUniform4fv(loc, count, f);
                            break;
                    }
                    return 0;
                }
                // GL ES 2 takes single-precision uniforms, so doubles go through a temporary
                // array. GL copies the values during the call, and the array can be freed right
                // after it.
                if (c->type == TUR_FLOAT64) {
                    size_t k = (size_t)vs * (size_t)count;
                    // The extra byte keeps the request above zero when count is 0.
                    float* f = (float*)smem_alloc(k * sizeof(float) + 1);
                    if (!f) return 0;
                    for (size_t i = 0; i < k; i++) f[i] = (float)((const double*)c->data)[at + i];
                    switch (vs) {
                        case 1:
                            glUniform1fv(loc, count, f);
                            break;
                        case 2:
                            glUniform2fv(loc, count, f);
                            break;
                        case 3:
                            glUniform3fv(loc, count, f);
                            break;
                        case 4:
                            glUniform4fv(loc, count, f);
                            break;
                    }
                    smem_free(f);
                    return 0;
                }
                // The remaining element types are uploaded as integers, so the shader must declare
                // an integer vector or a sampler.
                size_t k = (size_t)vs * (size_t)count;
                GLint* iv = (GLint*)smem_alloc(k * sizeof(GLint) + 1);
                if (!iv) return 0;
                for (size_t i = 0; i < k; i++) iv[i] = tur_vm_container_get_int(a[1].i, at + i, vm);
                switch (vs) {
                    case 1:
                        glUniform1iv(loc, count, iv);
                        break;
                    case 2:
                        glUniform2iv(loc, count, iv);
                        break;
                    case 3:
                        glUniform3iv(loc, count, iv);
                        break;
                    case 4:
                        glUniform4iv(loc, count, iv);
                        break;
                }
                smem_free(iv);
                return 0;
            }
        }
        switch (n) {
            case 2:
                glUniform1i(loc, a[1].i);
                break;
            case 3:
                glUniform2i(loc, a[1].i, a[2].i);
                break;
            case 4:
                glUniform3i(loc, a[1].i, a[2].i, a[3].i);
                break;
            case 5:
                glUniform4i(loc, a[1].i, a[2].i, a[3].i, a[4].i);
                break;
        }
        return 0;
    }
    switch (n) {
        case 2:
            glUniform1f(loc, bi_float(a[1]));
            break;
        case 3:
            glUniform2f(loc, bi_float(a[1]), bi_float(a[2]));
            break;
        case 4:
            glUniform3f(loc, bi_float(a[1]), bi_float(a[2]), bi_float(a[3]));
            break;
        case 5:
            glUniform4f(loc, bi_float(a[1]), bi_float(a[2]), bi_float(a[3]), bi_float(a[4]));
            break;
    }
    return 0;
}

// Parameters are matrix size, location counted from 1, transpose flag and container. Sizes 2 to 4
// are accepted, needing 4, 9 or 16 elements.
int bi_gl_uniform_matrix(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 4 || !gl_mode(vm, thread)) return 0;
    int32_t size = bi_int(a[0]);
    if (size < 2 || size > 4) return 0;
    int32_t number = bi_int(a[3]);
    tur_container* c = tur_vm_get_container(number, vm);
    // A matrix container smaller than the matrix is refused rather than read past.
    if (!c || !c->data || c->size < (uint64_t)(size * size)) return 0;
    float m[16];
    const float* p = m;
    // Single-precision data is handed to GL in place. Other types are converted into the local
    // array, which has room for the largest matrix, 4 by 4.
    if (c->type == TUR_FLOAT32)
        p = (const float*)c->data;
    else
        for (int i = 0; i < size * size; i++) m[i] = tur_vm_container_get_float(number, (uint64_t)i, vm);
    GLint loc = bi_int(a[1]) - 1;
    GLboolean tr = bi_int(a[2]) ? GL_TRUE : GL_FALSE;
    switch (size) {
        case 2:
            glUniformMatrix2fv(loc, 1, tr, p);
            break;
        case 3:
            glUniformMatrix3fv(loc, 1, tr, p);
            break;
        case 4:
            glUniformMatrix4fv(loc, 1, tr, p);
            break;
    }
    return 0;
}

}  // namespace

// The index is the built-in number the method later sees as num. bi_gl_data and bi_gl_get are each
// entered twice and branch on it, so moving 116 or 122 means changing those tests too.
void tur_bi_register_gl(tur_builtin_fn* t) {
    t[115] = bi_set_gl_callback;
    t[116] = bi_gl_data;
    t[117] = bi_gl_data;
    t[118] = bi_gl_draw_arrays;
    t[119] = bi_gl_blend_func;
    t[120] = bi_gl_bind_framebuffer;
    t[121] = bi_gl_bind_texture;
    t[122] = bi_gl_get;
    t[123] = bi_gl_get;
    t[124] = bi_gl_new_prog;
    t[125] = bi_gl_use_prog;
    t[126] = bi_gl_uniform;
    t[127] = bi_gl_uniform_matrix;
}
