// The VM's OpenGL support: six default programs over ten built-in shaders,
// program binding that uploads the two matrices only after they changed,
// containers turned into textures, render targets and shader programs on
// first use, uniform locations kept as container properties, and deletion
// lists that script threads fill and the GL thread empties.
#include "script/tur_vm_gl.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sutil.h"
#include "wm/wm.h"

// Shaders -------------------------------------------------------------------

#define VS_HEAD                        \
    "uniform mat4 g_wm_transform;\n"   \
    "uniform mat4 g_turo_transform;\n" \
    "IN vec4 position;\n"
// Every built-in vertex shader shares this position step: the turo matrix acts on the vertex
// first, then the wm matrix. A program therefore needs both uniforms set before it draws, which
// tur_vm_gl_use_program does when it binds.
#define VS_POS                                                          \
    "    gl_Position = g_wm_transform * g_turo_transform * position;\n" \
    "    gl_PointSize = 1.0;\n"

// The index says which inputs a shader passes on: 0 position alone, 1 colour as well, 2 texture
// coordinates, 3 both. The varyings must keep the names that the matching entries of g_fs read, or
// linking fails.
static const char* const g_vs[4] = {
    VS_HEAD "void main()\n{\n" VS_POS "}\n",
    VS_HEAD "IN vec4 color;\nOUT vec4 color_var;\nvoid main()\n{\n" VS_POS "    color_var = color;\n}\n",
    VS_HEAD "IN vec2 tex_coord;\nOUT vec2 tex_coord_var;\nvoid main()\n{\n" VS_POS
            "    tex_coord_var = tex_coord;\n}\n",
    VS_HEAD
    "IN vec4 color;\nOUT vec4 color_var;\nIN vec2 tex_coord;\nOUT vec2 tex_coord_var;\n"
    "void main()\n{\n" VS_POS "    color_var = color;\n    tex_coord_var = tex_coord;\n}\n",
};

// Order matters: entry i is the fragment half of default program i, and g_prog_vs picks its vertex
// half. Entries 2 and 3 take just the texture's alpha and tint it, 4 and 5 multiply the whole
// texel; within each pair the colour comes first from a uniform, then per vertex.
static const char* const g_fs[6] = {
    "PRECISION( LOWP, float )\nuniform vec4 g_color;\nvoid main()\n{\n    gl_FragColor = g_color;\n}\n",
    "PRECISION( LOWP, float )\nIN vec4 color_var;\nvoid main()\n{\n    gl_FragColor = color_var;\n}\n",
    "PRECISION( MEDIUMP, float )\nuniform sampler2D g_texture;\nuniform vec4 g_color;\nIN vec2 "
    "tex_coord_var;\n"
    "void main()\n{\n    gl_FragColor = vec4( 1.0, 1.0, 1.0, texture2D( g_texture, tex_coord_var ).a ) * "
    "g_color;\n}\n",
    "PRECISION( MEDIUMP, float )\nuniform sampler2D g_texture;\nIN vec4 color_var;\nIN vec2 tex_coord_var;\n"
    "void main()\n{\n    gl_FragColor = vec4( 1.0, 1.0, 1.0, texture2D( g_texture, tex_coord_var ).a ) * "
    "color_var;\n}\n",
    "PRECISION( MEDIUMP, float )\nuniform sampler2D g_texture;\nuniform vec4 g_color;\nIN vec2 "
    "tex_coord_var;\n"
    "void main()\n{\n    gl_FragColor = texture2D( g_texture, tex_coord_var ) * g_color;\n}\n",
    "PRECISION( MEDIUMP, float )\nuniform sampler2D g_texture;\nIN vec4 color_var;\nIN vec2 tex_coord_var;\n"
    "void main()\n{\n    gl_FragColor = texture2D( g_texture, tex_coord_var ) * color_var;\n}\n",
};

// Vertex shader of each default program (and of a program text "0" to "5").
static const int g_prog_vs[6] = {0, 1, 2, 3, 2, 3};

// Uniform slots (bits 0, 1, 3, 4) and attribute slots of each default program.
static const uint8_t g_prog_uniforms[6] = {0x0B, 0x03, 0x1B, 0x13, 0x1B, 0x13};
// Bit 0 is position, bit 1 colour, bit 2 texture coordinates, in the order of g_attrib_names.
// Program 3 has 0x7, all three, because it pairs with vertex shader 3; the masks have to change
// together with g_prog_vs.
static const uint8_t g_prog_attribs[6] = {0x1, 0x3, 0x5, 0x7, 0x5, 0x7};

// Indexed by uniform slot. Slot 2 has no name, so a mask given to register_slots must leave bit 2
// clear; 0x1B is binary 11011, slots 0, 1, 3 and 4.
static const char* const g_uniform_names[5] = {"g_wm_transform", "g_turo_transform", nullptr, "g_color",
                                               "g_texture"};
static const char* const g_attrib_names[3] = {"position", "color", "tex_coord"};

static const float g_identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The common gate for GL work here: it gives the window manager only when its GL is ready and it
// isn't drawing through video.fb. Callers treat null as "no GL" and leave without a GL call.
static window_manager* gl_wm(tur_vm* vm) {
    window_manager* wm = vm ? vm->wm : nullptr;
    return (wm && wm->video.gl.ready && !wm->video.fb) ? wm : nullptr;
}

int tur_vm_gl_active(tur_vm* vm) {
    return gl_wm(vm) && vm->gl_programs[0] ? 1 : 0;
}

// Gives -1 without GL, without a buffer or for an empty size. The caller's block must hold xsize *
// ysize * 4 bytes, and rows arrive bottom first, since GL puts the origin in the lower left
// corner.
int32_t tur_vm_gl_read_screen(void* pixels, int32_t xsize, int32_t ysize, tur_vm* vm) {
    window_manager* wm = gl_wm(vm);
    if (!wm || !pixels || xsize < 1 || ysize < 1) return -1;
    wm_gl_lock(wm);
    glReadPixels(0, 0, xsize, ysize, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    wm_gl_unlock(wm);
    return 0;
}

static void register_slots(wm_gl_program* p, uint8_t uniforms, uint8_t attribs) {
    for (int s = 0; s < 5; s++)
        if ((uniforms >> s) & 1) wm_gl_program_uniform(p, s, g_uniform_names[s]);
    for (int s = 0; s < 3; s++)
        if ((attribs >> s) & 1) wm_gl_program_attribute(p, s, g_attrib_names[s]);
    // A new program uploads its matrices at its first binding.
    p->projection_serial = -1;
}

// The list mutex and the binding state are set up before the window check, so a VM without a
// window can still queue deletions. A window whose GL isn't ready is a failure (-1), while no
// window at all is success.
int32_t tur_vm_gl_init(tur_vm* vm) {
    if (!vm) return -1;
    smutex_init(&vm->gl_list_mutex, 0);
    vm->gl_transform_serial = 0;
    vm->gl_current_program = nullptr;
    vm->gl_user_program = nullptr;
    matrix_identity(vm->gl_wm_transform);
    // A VM without a window (compiling, tools) has no screen to draw on.
    if (!vm->wm) return 0;
    window_manager* wm = gl_wm(vm);
    if (!wm) return -1;
    wm_gl_lock(wm);
    int result = 0;
    // Slots 0 to 3 hold the vertex shaders and 4 to 9 the fragment shaders, hence the 4 + i below.
    // The first failure ends both loops; what was made until then stays recorded in the VM, where
    // tur_vm_gl_deinit finds it.
    for (int i = 0; i < 10 && result == 0; i++) {
        vm->gl_shaders[i] = i < 4 ? wm_gl_compile_shader(g_vs[i], GL_VERTEX_SHADER)
                                  : wm_gl_compile_shader(g_fs[i - 4], GL_FRAGMENT_SHADER);
        if (!vm->gl_shaders[i]) result = -1;
    }
    for (int i = 0; i < 6 && result == 0; i++) {
        wm_gl_program* p = wm_gl_program_new(vm->gl_shaders[g_prog_vs[i]], vm->gl_shaders[4 + i]);
        if (!p) {
            result = -1;
            break;
        }
        register_slots(p, g_prog_uniforms[i], g_prog_attribs[i]);
        vm->gl_programs[i] = p;
    }
    wm_gl_unlock(wm);
    return result;
}

void tur_vm_gl_deinit(tur_vm* vm, bool left) {
    if (!vm) return;
    window_manager* wm = gl_wm(vm);
    if (wm) {
        wm_gl_lock(wm);
        // Flushing comes first because it clears gl_current_program when that program is itself
        // queued for deletion. Otherwise the next line would switch off attributes through a
        // program that the flush had already removed.
        tur_vm_gl_flush_deleted(vm);
        if (vm->gl_current_program) wm_gl_program_enable_attribs(vm->gl_current_program, 0);
        for (int i = 0; i < 6; i++) wm_gl_program_remove(vm->gl_programs[i]);
        for (int i = 0; i < 10; i++)
            if (vm->gl_shaders[i]) glDeleteShader(vm->gl_shaders[i]);
        wm_gl_unlock(wm);
    }
    for (int i = 0; i < 6; i++) vm->gl_programs[i] = nullptr;
    for (int i = 0; i < 10; i++) vm->gl_shaders[i] = 0;
    vm->gl_current_program = nullptr;
    vm->gl_user_program = nullptr;
    if (vm->gl_list_mutex.flags & SMUTEX_FLAG_INITIALIZED) smutex_lock(&vm->gl_list_mutex);
    smem_free(vm->gl_dead_textures);
    smem_free(vm->gl_dead_framebuffers);
    // Programs still queued here had no GL to delete them with.
    for (int32_t i = 0; i < vm->gl_dead_programs_num; i++) smem_free(vm->gl_dead_programs[i]);
    smem_free(vm->gl_dead_programs);
    if (left) {
        // A thread left in its call may still queue objects here: the lists
        // (left to it, not freed) and their mutex stay as they are.
        if (vm->gl_list_mutex.flags & SMUTEX_FLAG_INITIALIZED) smutex_unlock(&vm->gl_list_mutex);
        return;
    }
    vm->gl_dead_textures = nullptr;
    vm->gl_dead_framebuffers = nullptr;
    vm->gl_dead_programs = nullptr;
    vm->gl_dead_textures_num = vm->gl_dead_framebuffers_num = vm->gl_dead_programs_num = 0;
    if (vm->gl_list_mutex.flags & SMUTEX_FLAG_INITIALIZED) smutex_unlock(&vm->gl_list_mutex);
    smutex_destroy(&vm->gl_list_mutex);
}

// Binding -------------------------------------------------------------------

static void drop_binding(tur_vm* vm) {
    // Raising the serial makes it differ from the projection_serial stored in each program, so
    // each uploads its matrices again when next bound. With the serial going from 4 to 5, a
    // program that last uploaded at 4 no longer matches.
    if (vm->gl_current_program) wm_gl_program_enable_attribs(vm->gl_current_program, 0);
    vm->gl_current_program = nullptr;
    vm->gl_transform_serial++;
}

// Any thread may select the screen (set_screen on a program thread while
// the OpenGL callback draws): the binding is dropped on the OpenGL thread,
// at its next use of it.
void tur_vm_gl_transform_changed(tur_vm* vm) {
    // Only a flag is set, as GL calls and gl_current_program belong to the OpenGL thread. The
    // release store pairs with the acquire exchange in tur_vm_gl_bound, so what this thread wrote
    // before it is visible there when the binding is dropped.
    if (vm && vm->screen == GL_SCREEN) vm->gl_binding_stale.store(1, std::memory_order_release);
}

// (On the OpenGL thread: around the callback, and in its drawing.)
void tur_vm_gl_reset_program(tur_vm* vm) {
    if (!vm) return;
    // Cleared before the drop, not after: a change flagged by another thread in between then stays
    // pending and is handled by the next tur_vm_gl_bound.
    vm->gl_binding_stale.store(0, std::memory_order_relaxed);
    drop_binding(vm);
}

// Code on the OpenGL thread should ask here for the current program instead of reading
// gl_current_program, or it may use a binding that is due to be dropped. The cheap relaxed load
// spares the exchange in the usual case of no pending change.
wm_gl_program* tur_vm_gl_bound(tur_vm* vm) {
    if (vm->gl_binding_stale.load(std::memory_order_relaxed) &&
        vm->gl_binding_stale.exchange(0, std::memory_order_acquire))
        drop_binding(vm);
    return vm->gl_current_program;
}

void tur_vm_gl_use_program(wm_gl_program* p, tur_vm* vm) {
    if (!p || !vm || !gl_wm(vm)) return;
    // Called for its side effect: a pending change must raise the serial before the comparison
    // below, or the program would be bound with its old matrices.
    tur_vm_gl_bound(vm);
    if (vm->gl_current_program) wm_gl_program_enable_attribs(vm->gl_current_program, 0);
    glUseProgram(p->program);
    vm->gl_current_program = p;
    // Uniform values belong to each GL program, so one upload doesn't serve the others; the serial
    // kept per program tells which of them lag behind. A location below 0 means the program lacks
    // that uniform and it is skipped.
    if (p->projection_serial != vm->gl_transform_serial) {
        p->projection_serial = vm->gl_transform_serial;
        if (p->uniforms[TUR_GL_U_WM_TRANSFORM] >= 0)
            glUniformMatrix4fv(p->uniforms[TUR_GL_U_WM_TRANSFORM], 1, GL_FALSE, vm->gl_wm_transform);
        const float* m = g_identity;
        // The script's matrix counts only while its transform is active and the depth lies within
        // the 16 matrices of the stack; in other cases the identity leaves vertices as they are.
        if (vm->transform_active == 1 && vm->matrix_depth >= 0 && vm->matrix_depth < 16)
            m = vm->matrix[vm->matrix_depth];
        if (p->uniforms[TUR_GL_U_TURO_TRANSFORM] >= 0)
            glUniformMatrix4fv(p->uniforms[TUR_GL_U_TURO_TRANSFORM], 1, GL_FALSE, m);
    }
}

// Deferred deletion -----------------------------------------------------------

// Appends to a list that grows 32 entries at a time; under the list mutex.
template <typename T>
static void list_append(T** list, int32_t* num, T item) {
    // Capacity comes from the block's size, while *num counts the entries in use. A full list of
    // 32 grows to 64 at the 33rd entry. The flush resets only the count, so the block is reused.
    // If growing fails, list and count stay as they were and the item isn't added.
    size_t cap = smem_get_size(*list) / sizeof(T);
    if ((size_t)*num >= cap) {
        T* grown = (T*)smem_resize(*list, (cap + 32) * sizeof(T));
        if (!grown) return;
        *list = grown;
    }
    (*list)[(*num)++] = item;
}

// Name 0 is ignored because GL reserves it for "no texture". No GL call is made here, so a thread
// without the GL context may call this.
void tur_vm_gl_queue_delete(tur_vm* vm, uint32_t texture_name) {
    if (!vm || !texture_name) return;
    smutex_lock(&vm->gl_list_mutex);
    list_append(&vm->gl_dead_textures, &vm->gl_dead_textures_num, texture_name);
    smutex_unlock(&vm->gl_list_mutex);
}

// Puts the GL names on the deletion lists and frees just the record, so no GL context is needed.
// The flags must be those of the object's container: they tell whether the depth texture and
// framebuffer are to be queued. Without a VM there is no list, and only the record goes.
void tur_vm_gl_free_object(void* obj, int32_t flags, tur_vm* vm) {
    tur_vm_gl_obj* o = (tur_vm_gl_obj*)obj;
    if (!o) return;
    if (vm) {
        smutex_lock(&vm->gl_list_mutex);
        if (o->program) {
            list_append(&vm->gl_dead_programs, &vm->gl_dead_programs_num, o->program);
        } else {
            if (o->texture) list_append(&vm->gl_dead_textures, &vm->gl_dead_textures_num, o->texture);
            if ((flags & CFLAG_GL_DEPTH) && o->depth_texture)
                list_append(&vm->gl_dead_textures, &vm->gl_dead_textures_num, o->depth_texture);
            if ((flags & CFLAG_GL_FRAMEBUFFER) && o->framebuffer)
                list_append(&vm->gl_dead_framebuffers, &vm->gl_dead_framebuffers_num, o->framebuffer);
        }
        smutex_unlock(&vm->gl_list_mutex);
    }
    smem_free(o);
}

namespace {
// Carries what the delayed free needs. The flags are copied here because the container may be gone
// or changed by the time free_retired_object runs.
struct gl_retired {
    void* obj;
    int32_t flags;
    tur_vm* vm;
};
void free_retired_object(void* p, void*) {
    gl_retired* r = (gl_retired*)p;
    tur_vm_gl_free_object(r->obj, r->flags, r->vm);
    smem_free(r);
}
}  // namespace

// The objects leave the container at once and go when no thread can still
// be drawing with them (the callback that looked them up has returned).
void tur_vm_gl_release_container(tur_container* c, tur_vm* vm) {
    tur_container_ext* e = c ? tur_ext(c) : nullptr;
    if (!e || !__atomic_load_n(&e->gl, __ATOMIC_ACQUIRE)) return;
    // The exchange hands the object to exactly one caller: if two threads release the same
    // container, the second gets null and returns, so nothing is queued or freed twice.
    void* o = __atomic_exchange_n(&e->gl, (void*)nullptr, __ATOMIC_ACQ_REL);
    if (!o) return;
    gl_retired* r = vm ? (gl_retired*)smem_alloc(sizeof(gl_retired)) : nullptr;
    // Without a VM, or without memory for the retire record, there is nothing to delay the free
    // with, so the object is freed at once.
    if (!r) {
        tur_vm_gl_free_object(o, c->flags, vm);
        return;
    }
    r->obj = o;
    r->flags = c->flags;
    r->vm = vm;
    tur_retire(vm, free_retired_object, r, nullptr, sizeof(tur_vm_gl_obj));
}

// Must run on the thread that has the GL context. The GL lock is taken before the list mutex, an
// order to keep. Both tur_vm_gl_deinit and tur_vm_gl_get_object call this while already holding
// the GL lock, so that lock has to allow nesting.
void tur_vm_gl_flush_deleted(tur_vm* vm) {
    window_manager* wm = gl_wm(vm);
    if (!wm) return;
    wm_gl_lock(wm);
    smutex_lock(&vm->gl_list_mutex);
    if (vm->gl_dead_textures_num > 0) {
        // GL may hand out a deleted name again. If the cache still held it, bind_texture would
        // take the new texture for the bound one and skip the bind.
        for (int32_t i = 0; i < vm->gl_dead_textures_num; i++)
            if (vm->gl_dead_textures[i] == wm->video.gl_bound_texture) wm->video.gl_bound_texture = 0;
        glDeleteTextures(vm->gl_dead_textures_num, vm->gl_dead_textures);
        vm->gl_dead_textures_num = 0;
    }
    if (vm->gl_dead_framebuffers_num > 0) {
        glDeleteFramebuffers(vm->gl_dead_framebuffers_num, vm->gl_dead_framebuffers);
        vm->gl_dead_framebuffers_num = 0;
    }
    for (int32_t i = 0; i < vm->gl_dead_programs_num; i++) {
        wm_gl_program* p = vm->gl_dead_programs[i];
        // Both pointers are cleared before the program is freed, so a later bind or attribute call
        // can't reach it through them.
        if (vm->gl_current_program == p) vm->gl_current_program = nullptr;
        if (vm->gl_user_program == p) vm->gl_user_program = nullptr;
        wm_gl_program_remove(p);
    }
    vm->gl_dead_programs_num = 0;
    smutex_unlock(&vm->gl_list_mutex);
    wm_gl_unlock(wm);
}

void tur_vm_gl_mark_changed(int32_t container, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(container, vm);
    tur_container_ext* e = c ? tur_ext(c) : nullptr;
    tur_vm_gl_obj* o = e ? (tur_vm_gl_obj*)__atomic_load_n(&e->gl, __ATOMIC_ACQUIRE) : nullptr;
    // Nothing is uploaded here; the next tur_vm_gl_get_object sees the flag and does the work. A
    // container without an object needs no mark, as its first use uploads the current data anyway.
    // The atomic OR keeps other bits, such as TUR_GL_FORCED_ALPHA, intact.
    if (o) __atomic_fetch_or(&o->flags, (uint32_t)TUR_GL_CHANGED, __ATOMIC_RELAXED);
}

// Uniform scan ------------------------------------------------------------------

static bool is_blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

void tur_vm_gl_scan_uniforms(int32_t container, uint32_t program_name, const char* text, tur_vm* vm) {
    if (!text || !gl_wm(vm)) return;
    const char* p = text;
    // Takes one name per declaration, the last word before the semicolon or the array bracket. For
    // "uniform vec4 lights[4];" the end moves back to the bracket, then the start walks back to
    // the blank after vec4, leaving "lights". A declaration with no semicolon ends the scan.
    while ((p = strstr(p, "uniform ")) != nullptr) {
        p += 8;
        const char* semi = strchr(p, ';');
        if (!semi) break;
        const char* end = semi;
        const char* bracket = (const char*)memchr(p, '[', (size_t)(semi - p));
        if (bracket) end = bracket;
        while (end > p && is_blank(end[-1])) end--;
        const char* start = end;
        while (start > p && !is_blank(start[-1])) start--;
        size_t len = (size_t)(end - start);
        if (len > 1023) len = 1023;
        if (len > 0) {
            char name[1024];
            memcpy(name, start, len);
            name[len] = 0;
            int loc = glGetUniformLocation(program_name, name);
            // GL reports -1 for a name that isn't an active uniform, so storing the location plus
            // one turns that into 0: location 0 is kept as 1, location 5 as 6.
            tur_vm_set_prop(container, name, 0, (uint32_t)(loc + 1), vm);
        }
        p = semi + 1;
    }
}

// Containers to GL objects ------------------------------------------------------

static void bind_texture(window_manager* wm, uint32_t tex) {
    if (wm->video.gl_bound_texture == tex) return;
    glBindTexture(GL_TEXTURE_2D, tex);
    wm->video.gl_bound_texture = tex;
}

// The source of one shader of a program container: a leading digit 0 to 5
// names a built-in shader (*builtin), else the text is compiled (*shader).
static uint32_t program_shader(const char* src, bool vertex, tur_vm* vm, bool* compiled) {
    *compiled = false;
    // Only the first character is looked at. A text "4" gives vertex shader slot 2 (g_prog_vs[4])
    // and fragment shader slot 8 (4 + 4). These shaders are shared by the whole VM, so *compiled
    // stays false and the caller doesn't delete them.
    if (src[0] >= '0' && src[0] <= '5') {
        int n = src[0] - '0';
        return vertex ? vm->gl_shaders[g_prog_vs[n]] : vm->gl_shaders[4 + n];
    }
    uint32_t s = wm_gl_compile_shader(src, vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    *compiled = s != 0;
    return s;
}

static wm_gl_program* make_program(int32_t number, tur_container* c, tur_vm* vm) {
    // The data is two zero-terminated texts back to back, vertex then fragment. Four is the least
    // that holds one character and a terminator for each, as in "2" and "2" for default program 2.
    if (c->size <= 3) {
        slog_printf("GLSL program error: wrong container data size %d x %d. Must be at least 4\n", c->xsize,
                    c->ysize);
        return nullptr;
    }
    const char* data = (const char*)c->data;
    size_t bytes = (size_t)c->size * (size_t)g_tur_type_size[c->type];
    if (!data) return nullptr;
    const char* z1 = (const char*)memchr(data, 0, bytes);
    if (!z1) return nullptr;
    const char* fs_text = z1 + 1;
    size_t rest = bytes - (size_t)(fs_text - data);
    // Both terminators must lie inside the container's block; otherwise the string functions and
    // the shader compiler would read past its end.
    if (rest == 0 || !memchr(fs_text, 0, rest)) return nullptr;
    bool vs_own = false, fs_own = false;
    uint32_t vs = program_shader(data, true, vm, &vs_own);
    uint32_t fs = vs ? program_shader(fs_text, false, vm, &fs_own) : 0;
    wm_gl_program* p = (vs && fs) ? wm_gl_program_new(vs, fs) : nullptr;
    if (p) {
        register_slots(p, 0x1B, 0x7);
        tur_vm_gl_scan_uniforms(number, p->program, data, vm);
        tur_vm_gl_scan_uniforms(number, p->program, fs_text, vm);
    }
    // GL keeps a deleted shader alive for as long as a program has it attached, so the texts
    // compiled here can be let go at once, whether or not the link succeeded.
    if (vs_own) glDeleteShader(vs);
    if (fs_own) glDeleteShader(fs);
    return p;
}

static inline uint8_t alpha_at(tur_container* a, size_t i) {
    // The alpha container is read as bytes, one per pixel. Pixels it doesn't cover, or a missing
    // container, count as opaque.
    return (a && a->data && i < a->size) ? ((uint8_t*)a->data)[i] : 255;
}

// The data to upload, converted where the table asks; *owned when it is a
// new block of texture size.
static void* texture_data(tur_container* c, tur_vm_gl_obj* o, tur_vm* vm, uint32_t* format, uint32_t* type,
                          bool* owned) {
    *owned = false;
    *type = GL_UNSIGNED_BYTE;
    int esize = g_tur_type_size[c->type];
    int xs = c->xsize, ys = c->ysize, tx = o->texture_xsize, ty = o->texture_ysize;
    bool key = (c->flags & CFLAG_KEY) != 0;
    tur_container* alpha = tur_vm_get_container(c->alpha, vm);
    bool alpha_src = key || c->alpha >= 0;
    bool padded = tx != xs || ty != ys;
    size_t n = (size_t)xs * (size_t)ys;
    if (esize == 1) {
        *format = (c->flags & CFLAG_GL_NO_ALPHA) ? GL_LUMINANCE : GL_ALPHA;
        if (!padded) return c->data;
        uint8_t* out = (uint8_t*)smem_alloc((size_t)tx * ty);
        if (!out) return nullptr;
        memset(out, 0, (size_t)tx * ty);
        for (int y = 0; y < ys; y++)
            memcpy(out + (size_t)y * tx, (uint8_t*)c->data + (size_t)y * xs, (size_t)xs);
        *owned = true;
        return out;
    }
    if (esize == 2 && !(c->flags & CFLAG_GL_NICEST)) {
        const uint16_t* src = (const uint16_t*)c->data;
        uint16_t* out = nullptr;
        // Without key or alpha the 16-bit pixels already have GL's 5-6-5 layout, so an image of
        // the texture's size goes up straight from the container.
        if (!alpha_src) {
            *format = GL_RGB;
            *type = GL_UNSIGNED_SHORT_5_6_5;
            if (!padded) return c->data;
        } else {
            *format = GL_RGBA;
            *type = alpha ? GL_UNSIGNED_SHORT_4_4_4_4 : GL_UNSIGNED_SHORT_5_5_5_1;
        }
        out = (uint16_t*)smem_alloc((size_t)tx * ty * 2);
        if (!out) return nullptr;
        memset(out, 0, (size_t)tx * ty * 2);
        for (int y = 0; y < ys; y++)
            for (int x = 0; x < xs; x++) {
                size_t i = (size_t)y * xs + x;
                uint16_t p = src[i];
                uint16_t v = p;
                if (alpha_src && alpha) {
                    // Keeps the top four bits of each channel. Full red 0xF800 with alpha 128
                    // becomes 0xF008: red 15, green and blue 0, alpha 8.
                    v = (uint16_t)((((p >> 12) & 15) << 12) | (((p >> 7) & 15) << 8) |
                                   (((p >> 1) & 15) << 4) | (alpha_at(alpha, i) >> 4));
                } else if (alpha_src) {
                    // One alpha bit is enough for a colour key: a pixel equal to the key gets 0 in
                    // the lowest bit, others 1. Green loses its lowest bit to make room, so 0xFFFF
                    // stays 0xFFFF, or becomes 0xFFFE if it is the key.
                    bool clear = key && p == (uint16_t)c->key;
                    v = (uint16_t)((((p >> 11) & 31) << 11) | (((p >> 6) & 31) << 6) | ((p & 31) << 1) |
                                   (clear ? 0 : 1));
                }
                out[(size_t)y * tx + x] = v;
            }
        *owned = true;
        return out;
    }
    if (esize != 2 && esize != 4) return nullptr;
    *format = GL_RGBA;
    if (esize == 4 && !alpha_src && !padded) {
        // RGB data in an RGBA texture: the top byte of each pixel becomes opaque.
        __atomic_fetch_or(&o->flags, (uint32_t)TUR_GL_FORCED_ALPHA, __ATOMIC_RELAXED);
        // This writes into the container's own pixels instead of a copy, so the program sees the
        // changed top bytes too. *owned stays false, which keeps make_texture from freeing the
        // container's block.
        uint32_t* px = (uint32_t*)c->data;
        for (size_t i = 0; i < n; i++) px[i] |= 0xFF000000u;
        return c->data;
    }
    uint32_t* out = (uint32_t*)smem_alloc((size_t)tx * ty * 4);
    if (!out) return nullptr;
    memset(out, 0, (size_t)tx * ty * 4);
    *owned = true;
    for (int y = 0; y < ys; y++)
        for (int x = 0; x < xs; x++) {
            size_t i = (size_t)y * xs + x;
            uint32_t rgb;
            if (esize == 4) {
                rgb = ((uint32_t*)c->data)[i] & 0xFFFFFFu;
            } else {
                uint16_t p = ((uint16_t*)c->data)[i];
                // The bits that 5-6-5 lacks are filled with ones, so the brightest value reaches
                // 255: red 31 gives 31 * 8 + 7 = 255, and red 0 gives 7. Red ends up in the lowest
                // byte, as GL_RGBA bytes expect on a little-endian machine.
                uint32_t r = (((p >> 11) & 31u) << 3) | 7u, g = (((p >> 5) & 63u) << 2) | 3u,
                         b = ((p & 31u) << 3) | 7u;
                rgb = r | (g << 8) | (b << 16);
            }
            uint32_t a = 255;
            if (alpha_src) {
                a = alpha_at(alpha, i);
                uint32_t raw = esize == 4 ? ((uint32_t*)c->data)[i] : ((uint16_t*)c->data)[i];
                // A key match overrides the alpha container. The comparison covers 24 bits, so
                // whatever a 32-bit pixel holds in its top byte doesn't stop it from matching.
                if (key && (raw & 0xFFFFFFu) == ((uint32_t)c->key & 0xFFFFFFu)) a = 0;
            }
            out[(size_t)y * tx + x] = rgb | (a << 24);
        }
    if (!alpha_src) {
        // Opaque over the image plus one column and row, and the texture's
        // last column and row, so that filtering at the edges stays opaque.
        __atomic_fetch_or(&o->flags, (uint32_t)TUR_GL_FORCED_ALPHA, __ATOMIC_RELAXED);
        // For a 5 x 3 image in an 8 x 4 texture, ax is 6 and ay is 4; the loops after that add row
        // 3 and column 7, which repeat wrapping blends with the opposite edge.
        int ax = xs + 1 < tx ? xs + 1 : tx, ay = ys + 1 < ty ? ys + 1 : ty;
        for (int y = 0; y < ay; y++)
            for (int x = 0; x < ax; x++) out[(size_t)y * tx + x] |= 0xFF000000u;
        for (int x = 0; x < tx; x++) out[(size_t)(ty - 1) * tx + x] |= 0xFF000000u;
        for (int y = 0; y < ty; y++) out[(size_t)y * tx + tx - 1] |= 0xFF000000u;
    }
    return out;
}

static void texture_params(tur_container* c) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    (c->flags & CFLAG_GL_MIN_LINEAR) ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER,
                    (c->flags & CFLAG_GL_MAG_LINEAR) ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S,
                    (c->flags & CFLAG_GL_NO_XREPEAT) ? GL_CLAMP_TO_EDGE : GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T,
                    (c->flags & CFLAG_GL_NO_YREPEAT) ? GL_CLAMP_TO_EDGE : GL_REPEAT);
}

static void make_render_target(tur_container* c, tur_vm_gl_obj* o, window_manager* wm, tur_vm* vm) {
    glGenFramebuffers(1, &o->framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, o->framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, o->texture, 0);
    if (vm->zbuf == GL_ZBUF) {
        glGenTextures(1, &o->depth_texture);
        bind_texture(wm, o->depth_texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        // Old errors are drained first, so that the check after the call tells only whether the
        // 24-bit depth format was accepted; if it wasn't, 16 bits are tried.
        while (glGetError() != GL_NO_ERROR) {
        }
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24_OES, o->texture_xsize, o->texture_ysize, 0,
                     GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, nullptr);
        if (glGetError() != GL_NO_ERROR)
            glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT16, o->texture_xsize, o->texture_ysize, 0,
                         GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, nullptr);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, o->depth_texture, 0);
        // tur_vm_gl_free_object queues the depth texture only when this flag is set, so without it
        // the texture would never be deleted.
        c->flags |= CFLAG_GL_DEPTH;
    }
    wm_gl_bind_framebuffer(0, wm);
}

static void make_texture(tur_container* c, tur_vm_gl_obj* o, window_manager* wm, tur_vm* vm) {
    // The image's own size is used only when all three flags are set, because OpenGL ES 2.0
    // doesn't guarantee repeat wrapping for sizes that aren't powers of two. With any flag missing
    // the size is rounded and texture_data pads the image.
    bool exact = (c->flags & (CFLAG_GL_NPOT | CFLAG_GL_NO_XREPEAT | CFLAG_GL_NO_YREPEAT)) ==
                 (CFLAG_GL_NPOT | CFLAG_GL_NO_XREPEAT | CFLAG_GL_NO_YREPEAT);
    bool fresh = o->texture == 0;
    if (fresh) {
        o->texture_xsize = exact ? c->xsize : (int32_t)sutil_round_pow2((uint64_t)c->xsize);
        o->texture_ysize = exact ? c->ysize : (int32_t)sutil_round_pow2((uint64_t)c->ysize);
    }
    if (c->flags & CFLAG_GL_FRAMEBUFFER) {
        // A render target gets its content from drawing, not from the container's data, so a
        // change mark on an existing one renews just the filter and wrap settings and keeps the
        // picture.
        if (!fresh) {
            bind_texture(wm, o->texture);
            texture_params(c);
            return;
        }
        o->format = (c->flags & CFLAG_GL_NO_ALPHA) ? GL_RGB : GL_RGBA;
        glGenTextures(1, &o->texture);
        bind_texture(wm, o->texture);
        texture_params(c);
        glTexImage2D(GL_TEXTURE_2D, 0, (GLint)o->format, o->texture_xsize, o->texture_ysize, 0, o->format,
                     GL_UNSIGNED_BYTE, nullptr);
        make_render_target(c, o, wm, vm);
        // make_render_target may leave the depth texture bound; callers expect the colour texture.
        bind_texture(wm, o->texture);
        return;
    }
    uint32_t format = 0, type = 0;
    bool owned = false;
    void* pixels = c->data ? texture_data(c, o, vm, &format, &type, &owned) : nullptr;
    // With no data, an unsupported element size or no memory, nothing is uploaded: a new object
    // keeps texture 0, and an existing one keeps its former image.
    if (!pixels) return;
    o->format = format;
    if (fresh) glGenTextures(1, &o->texture);
    bind_texture(wm, o->texture);
    texture_params(c);
    while (glGetError() != GL_NO_ERROR) {
    }
    if (fresh)
        glTexImage2D(GL_TEXTURE_2D, 0, (GLint)format, o->texture_xsize, o->texture_ysize, 0, format, type,
                     pixels);
    else
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, owned ? o->texture_xsize : c->xsize,
                        owned ? o->texture_ysize : c->ysize, format, type, pixels);
    GLenum err = glGetError();
    if (err != GL_NO_ERROR)
        slog_printf("glTexImage2D( GL_TEXTURE_2D, 0, %d, %d, %d, 0, %d, %d, pixels ) error %d\n", (int)format,
                    o->texture_xsize, o->texture_ysize, (int)format, (int)type, (int)err);
    if (owned) smem_free(pixels);
}

tur_vm_gl_obj* tur_vm_gl_get_object(int32_t number, tur_vm* vm) {
    window_manager* wm = gl_wm(vm);
    if (!wm) return nullptr;
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c) return nullptr;
    tur_container_ext* e = tur_ext_make(c);
    if (!e) return nullptr;
    // Only the OpenGL thread makes the objects; other threads mark them
    // changed or take them away (tur_vm_gl_release_container).
    tur_vm_gl_obj* o = (tur_vm_gl_obj*)__atomic_load_n(&e->gl, __ATOMIC_ACQUIRE);
    // The quick path for an unchanged object. A program container whose build failed gives null
    // here without compiling again, until something marks it changed.
    if (o && !(__atomic_load_n(&o->flags, __ATOMIC_RELAXED) & TUR_GL_CHANGED))
        return ((c->flags & CFLAG_GL_PROGRAM) && !o->program) ? nullptr : o;
    if (o) {
        // The mark is cleared before the data is read, so one set by another thread during the
        // upload survives and brings a further upload at the next use.
        __atomic_fetch_and(&o->flags, ~(uint32_t)TUR_GL_CHANGED, __ATOMIC_RELAXED);
    } else {
        o = (tur_vm_gl_obj*)smem_alloc(sizeof(tur_vm_gl_obj));
        if (!o) return nullptr;
        memset((void*)o, 0, sizeof(*o));
        __atomic_store_n(&e->gl, (void*)o, __ATOMIC_RELEASE);
    }
    wm_gl_lock(wm);
    tur_vm_gl_flush_deleted(vm);
    if (c->flags & CFLAG_GL_PROGRAM) {
        // A program that was built once is kept even when its container is marked changed; a new
        // one needs the object released first.
        if (!o->program) o->program = make_program(number, c, vm);
        wm_gl_unlock(wm);
        return o->program ? o : nullptr;
    }
    make_texture(c, o, wm, vm);
    wm_gl_unlock(wm);
    return o;
}
