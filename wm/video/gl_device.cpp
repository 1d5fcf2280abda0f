// The OpenGL ES 2.0 video device: the four built-in shader programs, the
// projection, cached GL state, frame pacing, screen geometry from the
// platform view, and the small GL toolkit (lock, shader compiling and
// linking with diagnostics, program records, attribute switching).
#include <GLES2/gl2.h>

#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/video.h"

// ---------------------------------------------------------------- platform

// The platform side (the view's lock, presenting, geometry, the default
// framebuffer and the per-frame hook) sits above the window manager: the
// shell's bridge installs its table when it starts the engine. Until then,
// and in programs without it (tests), there is no view.
static const wm_gl_platform g_no_platform = {};
// Not null at any time: without a platform it points to a table of null slots, so callers test the
// slot and not the table. The pointer is kept, not a copy, so an installed table must outlive its
// use.
static const wm_gl_platform* g_platform = &g_no_platform;

void wm_gl_set_platform(const wm_gl_platform* platform) {
    g_platform = platform ? platform : &g_no_platform;
}

void wm_platform_loop_hook(window_manager* wm) {
    if (wm && g_platform->loop_hook) g_platform->loop_hook(wm);
}

// Returns 0 also when the platform has no lock; -1 means just a null wm. Each successful call
// needs one wm_gl_unlock.
int wm_gl_lock(window_manager* wm) {
    if (!wm) return -1;
    if (g_platform->lock) g_platform->lock(wm);
    return 0;
}

void wm_gl_unlock(window_manager* wm) {
    if (wm && g_platform->unlock) g_platform->unlock(wm);
}

// ---------------------------------------------------------------- shaders

static const char* const g_vertex_preamble =
    "#ifdef GL_ES\n"
    "#define LOWP lowp\n"
    "#define MEDIUMP mediump\n"
    "#ifdef GL_FRAGMENT_PRECISION_HIGH\n"
    "#define HIGHP highp\n"
    "#else\n"
    "#define HIGHP mediump\n"
    "#endif\n"
    "#define PRECISION( P, T ) precision P T;\n"
    "#if __VERSION__ >= 300\n"
    "#define IN in\n"
    "#define OUT out\n"
    "#else\n"
    "#define IN attribute\n"
    "#define OUT varying\n"
    "#endif\n"
    "#else\n"
    "#define LOWP\n"
    "#define MEDIUMP\n"
    "#define HIGHP\n"
    "#define PRECISION( P, T )\n"
    "#if __VERSION__ >= 130\n"
    "#define IN in\n"
    "#define OUT out\n"
    "#else\n"
    "#define IN attribute\n"
    "#define OUT varying\n"
    "#endif\n"
    "#endif\n";

// Unlike the vertex preamble, IN becomes varying here and there is no OUT, as a fragment shader
// receives what the vertex shader wrote. The sources have no #version line, so an ES compiler
// takes them as version 100 and the older keywords are chosen.
static const char* const g_fragment_preamble =
    "#ifdef GL_ES\n"
    "#define LOWP lowp\n"
    "#define MEDIUMP mediump\n"
    "#ifdef GL_FRAGMENT_PRECISION_HIGH\n"
    "#define HIGHP highp\n"
    "#else\n"
    "#define HIGHP mediump\n"
    "#endif\n"
    "#define PRECISION( P, T ) precision P T;\n"
    "#if __VERSION__ >= 300\n"
    "#define IN in\n"
    "#else\n"
    "#define IN varying\n"
    "#endif\n"
    "#else\n"
    "#define LOWP\n"
    "#define MEDIUMP\n"
    "#define HIGHP\n"
    "#define PRECISION( P, T )\n"
    "#if __VERSION__ >= 130\n"
    "#define IN in\n"
    "#else\n"
    "#define IN varying\n"
    "#endif\n"
    "#endif\n";

// g_xy_add shifts both coordinates before the projection: lines use 0.5, rectangles 0. The point
// size has to be written because device_draw_line draws its last pixel with GL_POINTS.
static const char* const g_vs_solid =
    "uniform mat4 g_projection;\n"
    "uniform float g_xy_add;\n"
    "IN vec4 position;\n"
    "void main()\n"
    "{\n"
    "    gl_Position = g_projection * ( position + vec4( g_xy_add, g_xy_add, 0, 0 ) );\n"
    "    gl_PointSize = 1.0;\n"
    "}\n";

static const char* const g_vs_color =
    "uniform mat4 g_projection;\n"
    "IN vec4 position;\n"
    "IN vec4 color;\n"
    "OUT vec4 color_var;\n"
    "void main()\n"
    "{\n"
    "    gl_Position = g_projection * position;\n"
    "    gl_PointSize = 1.0;\n"
    "    color_var = color;\n"
    "}\n";

static const char* const g_vs_texture =
    "uniform mat4 g_projection;\n"
    "IN vec4 position;\n"
    "IN vec2 tex_coord;\n"
    "OUT vec2 tex_coord_var;\n"
    "void main()\n"
    "{\n"
    "    gl_Position = g_projection * position;\n"
    "    gl_PointSize = 1.0;\n"
    "    tex_coord_var = tex_coord;\n"
    "}\n";

static const char* const g_fs_solid =
    "PRECISION( LOWP, float )\n"
    "uniform vec4 g_color;\n"
    "void main()\n"
    "{\n"
    "    gl_FragColor = g_color;\n"
    "}\n";

static const char* const g_fs_color =
    "PRECISION( LOWP, float )\n"
    "IN vec4 color_var;\n"
    "void main()\n"
    "{\n"
    "    gl_FragColor = color_var;\n"
    "}\n";

// Takes just the alpha from the texture and the colour from g_color, so one mask can be drawn in
// any colour. The mask's alpha is multiplied by the opacity.
static const char* const g_fs_alpha_texture =
    "PRECISION( LOWP, float )\n"
    "uniform sampler2D g_texture;\n"
    "uniform vec4 g_color;\n"
    "IN vec2 tex_coord_var;\n"
    "void main()\n"
    "{\n"
    "    gl_FragColor = vec4( 1.0, 1.0, 1.0, texture2D( g_texture, tex_coord_var ).a ) * g_color;\n"
    "}\n";

// The texture's own alpha is replaced by 1, so the opacity in g_color alone decides how far the
// image covers. The colour part of g_color tints it.
static const char* const g_fs_rgb_texture =
    "PRECISION( LOWP, float )\n"
    "uniform sampler2D g_texture;\n"
    "uniform vec4 g_color;\n"
    "IN vec2 tex_coord_var;\n"
    "void main()\n"
    "{\n"
    "    vec4 t = texture2D( g_texture, tex_coord_var );\n"
    "    t.a = 1.0;\n"
    "    gl_FragColor = t * g_color;\n"
    "}\n";

// Returns a copy with a number before each line, which the caller frees with smem_free, or null.
// From first_number 1, "a\nb" becomes "1: a\n2: b".
char* wm_gl_print_source(const char* text, int first_number) {
    if (!text) return nullptr;
    size_t len = strlen(text), lines = 0;
    for (size_t i = 0; i < len; i++)
        if (text[i] == '\n') lines++;
    size_t cap = len + 10 * lines + 10 + 1;
    char* out = (char*)smem_alloc(cap);
    if (!out) return nullptr;
    size_t o = 0;
    int number = first_number;
    const char* p = text;
    while (*p) {
        char num[32];
        snprintf(num, sizeof(num), "%d: ", number++);
        size_t nl = strlen(num);
        // The buffer reserves 10 characters per line for the number, so a longer prefix must be
        // cut to stay inside it.
        if (nl > 10) nl = 10;
        memcpy(out + o, num, nl);
        o += nl;
        const char* e = strchr(p, '\n');
        size_t n = e ? (size_t)(e - p) + 1 : strlen(p);
        memcpy(out + o, p, n);
        o += n;
        p += n;
    }
    out[o] = 0;
    return out;
}

// Logs a shader's or a program's info log, when it has one.
static void gl_log_info(GLuint obj, void (*get_iv)(GLuint, GLenum, GLint*),
                        void (*get_log)(GLuint, GLsizei, GLsizei*, GLchar*), const char* what) {
    GLint log_len = 0;
    get_iv(obj, GL_INFO_LOG_LENGTH, &log_len);
    // The length counts the closing zero, so 1 means an empty log.
    if (log_len <= 1) return;
    char* log = (char*)smem_alloc((size_t)log_len + 1);
    if (!log) return;
    get_log(obj, log_len, nullptr, log);
    log[log_len] = 0;
    if (log[0]) slog_printf("%s %d log:\n%s\n", what, (int)obj, log);
    smem_free(log);
}

// Puts the matching preamble before the source and compiles both as one text. The caller owns the
// returned shader and deletes it; 0 means failure, with the log and the numbered source already
// printed.
uint32_t wm_gl_compile_shader(const char* source, uint32_t type) {
    if (!source) return 0;
    const char* pre = type == GL_VERTEX_SHADER ? g_vertex_preamble : g_fragment_preamble;
    size_t n = strlen(pre) + strlen(source) + 1;
    char* text = (char*)smem_alloc(n);
    if (!text) return 0;
    snprintf(text, n, "%s%s", pre, source);
    GLuint shader = glCreateShader(type);
    if (!shader) {
        slog_printf("OpenGL error %d in %s\n", (int)glGetError(), "glCreateShader()");
        smem_free(text);
        return 0;
    }
    const GLchar* src = text;
    glShaderSource(shader, 1, &src, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) {
        smem_free(text);
        return shader;
    }
    slog_printf("OpenGL error %d in %s\n", (int)glGetError(), "glCompileShader()");
    gl_log_info(shader, glGetShaderiv, glGetShaderInfoLog, "Shader");
    slog_printf(type == GL_VERTEX_SHADER ? "Vertex shader %d source:\n" : "Fragment shader %d source:\n",
                (int)shader);
    // The preamble is numbered too, because the compiler counts its lines as part of the source it
    // reports on.
    char* numbered = wm_gl_print_source(text, 1);
    if (numbered) slog_printf("%s\n", numbered);
    smem_free(numbered);
    smem_free(text);
    glDeleteShader(shader);
    return 0;
}

uint32_t wm_gl_link_program(uint32_t vertex_shader, uint32_t fragment_shader) {
    GLuint program = glCreateProgram();
    if (!program) {
        slog_printf("OpenGL error %d in %s\n", (int)glGetError(), "glCreateProgram()");
        return 0;
    }
    glAttachShader(program, vertex_shader);
    glAttachShader(program, fragment_shader);
    glLinkProgram(program);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok) {
        // GL keeps a deleted shader alive while it is attached to a program. Detaching lets the
        // caller's glDeleteShader free it.
        glDetachShader(program, vertex_shader);
        glDetachShader(program, fragment_shader);
        return program;
    }
    slog_printf("OpenGL error %d in %s\n", (int)glGetError(), "glLinkProgram()");
    gl_log_info(program, glGetProgramiv, glGetProgramInfoLog, "Program");
    glDeleteProgram(program);
    return 0;
}

// Links the shaders and wraps the program in a record that caches its uniform values. Returns null
// when memory or linking fails; the shaders stay with the caller either way.
wm_gl_program* wm_gl_program_new(uint32_t vertex_shader, uint32_t fragment_shader) {
    wm_gl_program* p = (wm_gl_program*)smem_alloc(sizeof(wm_gl_program));
    if (!p) return nullptr;
    memset(p, 0, sizeof(*p));
    // -1 marks a location that has not been found, and the attribute code skips it. Zero would be
    // a valid location.
    for (int32_t& a : p->attributes) a = -1;
    for (int32_t& u : p->uniforms) u = -1;
    // No drawing call uses -1, so the first set_xy_add uploads its value. The zeroed colour and
    // opacity already match GL, which sets uniforms to 0 at linking.
    p->xy_add = -1.0f;
    p->program = wm_gl_link_program(vertex_shader, fragment_shader);
    if (!p->program) {
        smem_free(p);
        return nullptr;
    }
    return p;
}

void wm_gl_program_remove(wm_gl_program* program) {
    if (!program) return;
    if (program->program) glDeleteProgram(program->program);
    smem_free(program);
}

// Stores the location in the record, including -1 when the name is missing; GL ignores uniform
// uploads to -1, so drawing goes on without that value.
int wm_gl_program_uniform(wm_gl_program* p, int slot, const char* name) {
    if (!p || slot < 0 || slot >= 5 || !name) return -1;
    int loc = glGetUniformLocation(p->program, name);
    p->uniforms[slot] = loc;
    if (loc < 0)
        slog_printf("OpenGL prog %d -> uniform (global var) \"%s\" not found (or removed as unused).\n",
                    (int)p->program, name);
    return loc;
}

int wm_gl_program_attribute(wm_gl_program* p, int slot, const char* name) {
    if (!p || slot < 0 || slot >= 3 || !name) return -1;
    int loc = glGetAttribLocation(p->program, name);
    p->attributes[slot] = loc;
    if (loc < 0)
        slog_printf("OpenGL prog %d -> attribute (v.shader IN) \"%s\" not found (or removed as unused).\n",
                    (int)p->program, name);
    return loc;
}

// Switches just the arrays whose bit differs from the last mask: going from 3 to 1 turns off
// attribute 1 and leaves attribute 0 alone. The mask is kept per program while the enabled arrays
// belong to the GL context, so a program's arrays must be turned off with mask 0 before another
// one takes over.
void wm_gl_program_enable_attribs(wm_gl_program* p, uint32_t mask) {
    if (!p) return;
    for (int i = 0; i < 3; i++) {
        uint32_t bit = 1u << i;
        if (p->attributes[i] < 0) continue;
        if ((mask & bit) && !(p->attributes_enabled & bit))
            glEnableVertexAttribArray((GLuint)p->attributes[i]);
        if (!(mask & bit) && (p->attributes_enabled & bit))
            glDisableVertexAttribArray((GLuint)p->attributes[i]);
    }
    p->attributes_enabled = mask;
}

// ---------------------------------------------------------------- programs

int wm_gl_programs_init(window_manager* wm) {
    if (!wm) return -1;
    wm_gl_device& d = wm->video.gl;
    // New records also start at serial 0. wm_gl_frame_begin raises the device's serial, and that
    // difference makes each program load the projection on first use.
    d.projection_serial = 0;
    d.current = nullptr;
    const char* sources[7] = {g_vs_solid, g_vs_color,         g_vs_texture,    g_fs_solid,
                              g_fs_color, g_fs_alpha_texture, g_fs_rgb_texture};
    GLuint sh[7] = {0};
    int result = 0;
    for (int i = 0; i < 7; i++) {
        // The first three sources are vertex shaders, the other four fragment shaders. The indices
        // into sh below follow this order.
        sh[i] = wm_gl_compile_shader(sources[i], i < 3 ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
        if (!sh[i]) {
            result = -1;
            break;
        }
    }
    if (result == 0) {
        d.solid = wm_gl_program_new(sh[0], sh[3]);
        if (d.solid) {
            wm_gl_program_uniform(d.solid, WM_GL_UNIFORM_PROJECTION, "g_projection");
            wm_gl_program_uniform(d.solid, WM_GL_UNIFORM_XY_ADD, "g_xy_add");
            wm_gl_program_uniform(d.solid, WM_GL_UNIFORM_COLOR, "g_color");
            wm_gl_program_attribute(d.solid, WM_GL_ATTR_POSITION, "position");
        }
        d.vertex_color = wm_gl_program_new(sh[1], sh[4]);
        if (d.vertex_color) {
            wm_gl_program_uniform(d.vertex_color, WM_GL_UNIFORM_PROJECTION, "g_projection");
            wm_gl_program_attribute(d.vertex_color, WM_GL_ATTR_POSITION, "position");
            wm_gl_program_attribute(d.vertex_color, WM_GL_ATTR_COLOR, "color");
        }
        // Both texture programs share vertex shader sh[2] and differ in the fragment shader.
        d.alpha_texture = wm_gl_program_new(sh[2], sh[5]);
        d.rgb_texture = wm_gl_program_new(sh[2], sh[6]);
        for (wm_gl_program* p : {d.alpha_texture, d.rgb_texture}) {
            if (!p) continue;
            wm_gl_program_uniform(p, WM_GL_UNIFORM_PROJECTION, "g_projection");
            wm_gl_program_uniform(p, WM_GL_UNIFORM_COLOR, "g_color");
            wm_gl_program_uniform(p, WM_GL_UNIFORM_TEXTURE, "g_texture");
            wm_gl_program_attribute(p, WM_GL_ATTR_POSITION, "position");
            wm_gl_program_attribute(p, WM_GL_ATTR_TEX_COORD, "tex_coord");
        }
        // One missing program fails the whole start. Those that did link stay recorded, and
        // wm_gl_programs_deinit can release them.
        if (!d.solid || !d.vertex_color || !d.alpha_texture || !d.rgb_texture) result = -1;
    }
    // Linking is over and the shaders are detached, so they can go whether or not it succeeded.
    for (GLuint s : sh)
        if (s) glDeleteShader(s);
    return result;
}

void wm_gl_programs_deinit(window_manager* wm) {
    if (!wm) return;
    wm_gl_device& d = wm->video.gl;
    for (wm_gl_program** p : {&d.solid, &d.vertex_color, &d.alpha_texture, &d.rgb_texture}) {
        wm_gl_program_remove(*p);
        *p = nullptr;
    }
    // Otherwise wm_gl_use_program and wm_gl_reset_program would go on using a freed record.
    d.current = nullptr;
}

void wm_gl_default_blend(window_manager* wm) {
    if (!wm || wm->exit_request) return;
    // Colours mix by the source alpha, but alpha values add up. Drawing at alpha 0.5 over 1.0
    // gives 1.5, clamped to 1, in a normalised target; mixing alpha like the colours would give
    // 0.75 and make the target partly transparent.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
}

int wm_gl_init(window_manager* wm) {
    if (!wm) return -1;
    wm_gl_lock(wm);
    const char* version = (const char*)glGetString(GL_VERSION);
    const char* renderer = (const char*)glGetString(GL_RENDERER);
    slog_printf("OpenGL version: %s. Renderer: %s.\n", version ? version : "Unknown",
                renderer ? renderer : "Unknown");
    glClearColor(0, 0, 0, 1);
    glClearDepthf(1.0f);
    glDepthFunc(GL_LESS);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    if (!wm->exit_request) wm_gl_default_blend(wm);
    // Texture rows are read without padding. With GL's default of 4, a one-byte mask 5 pixels wide
    // would be read as 8 bytes a row and come out skewed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    int r = wm_gl_programs_init(wm);
    // Set after the programs exist, since the drawing functions test this flag before they touch
    // them.
    if (r == 0) wm->video.gl.ready = 1;
    wm_gl_unlock(wm);
    return r == 0 ? 0 : -1;
}

void wm_gl_reset_viewport(window_manager* wm) {
    if (!wm || wm->exit_request) return;
    // Uses the device's own size in real pixels, which is neither turned nor divided by the zoom.
    glViewport(0, 0, wm->video.gl.screen_xsize, wm->video.gl.screen_ysize);
}

// Forgets the current program and raises the serial, so the next wm_gl_use_program selects its
// program afresh and loads the projection again. Needed after the projection changes or other code
// has changed the GL state.
void wm_gl_reset_program(window_manager* wm) {
    if (!wm) return;
    wm_gl_device& d = wm->video.gl;
    if (d.current) wm_gl_program_enable_attribs(d.current, 0);
    d.current = nullptr;
    d.projection_serial++;
}

void wm_gl_bind_framebuffer(uint32_t framebuffer, window_manager* wm) {
    if (!wm || wm->exit_request) return;
    // The view may draw into a framebuffer of its own, so 0 is replaced by the number the platform
    // gives.
    if (framebuffer == 0 && g_platform->framebuffer) framebuffer = g_platform->framebuffer(wm);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
}

void wm_gl_frame_begin(window_manager* wm) {
    if (!wm || wm->exit_request) return;
    wm_gl_lock(wm);
    wm_gl_device& d = wm->video.gl;
    wm_gl_reset_viewport(wm);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    float zoom = wm->screen.screen_zoom >= 2 ? (float)wm->screen.screen_zoom : 1.0f;
    d.zoom_x = d.zoom_y = zoom;
    float w = (float)d.screen_xsize, h = (float)d.screen_ysize;
    float* m = d.projection;
    matrix_identity(m);
    // Top and bottom are given as 0 and h, which puts the origin at the top left with y growing
    // downwards.
    matrix_ortho(m, 0, w, h, 0, -32768, 32768);
    // These turns are the counterpart of wm_device_rotate_safe_area. With angle 1 a point (x, y)
    // of the interface lands at (y, h - x) on the screen, so its origin is the bottom left corner.
    // Change both together.
    switch (wm->screen.screen_angle & 3) {
        case 1:
            matrix_translate(m, 0, h, 0);
            matrix_rotate(m, -90, 0, 0, 1);
            break;
        case 2:
            matrix_translate(m, w, h, 0);
            matrix_rotate(m, -180, 0, 0, 1);
            break;
        case 3:
            matrix_translate(m, w, 0, 0);
            matrix_rotate(m, -270, 0, 0, 1);
            break;
    }
    // Applied last to the matrix and so first to the coordinates: at zoom 2, a position of 10
    // becomes pixel 20 before the turn.
    if (d.zoom_x != 1.0f && d.zoom_y != 1.0f) matrix_scale(m, d.zoom_x, d.zoom_y, 1);
    // Must follow the new matrix, or programs that already hold this serial would keep the old
    // projection.
    wm_gl_reset_program(wm);
    wm_gl_unlock(wm);
}

// ---------------------------------------------------------------- drawing

void wm_gl_use_program(wm_gl_program* p, window_manager* wm) {
    if (!p || !wm) return;
    wm_gl_device& d = wm->video.gl;
    // The arrays and pointers of the current program are still in place, so repeated draws with
    // one program cost no GL calls here.
    if (d.current == p) return;
    if (d.current) wm_gl_program_enable_attribs(d.current, 0);
    glUseProgram(p->program);
    d.current = p;
    if (p->projection_serial != d.projection_serial) {
        glUniformMatrix4fv(p->uniforms[WM_GL_UNIFORM_PROJECTION], 1, GL_FALSE, d.projection);
        p->projection_serial = d.projection_serial;
    }
    // Bit i stands for attributes[i]: 1 is the position, 2 the colour, 4 the texture coordinates.
    uint32_t mask = 1;
    if (p == d.vertex_color) mask |= 2;
    if (p == d.alpha_texture || p == d.rgb_texture) mask |= 4;
    wm_gl_program_enable_attribs(p, mask);
    // The pointers lead to the device's own arrays, not to a GL buffer, and GL reads them at
    // glDrawArrays. Drawing functions can therefore refill the arrays for each call without
    // setting the pointers again, but the device record must not move and no array buffer may be
    // bound.
    if (p->attributes[0] >= 0)
        glVertexAttribPointer((GLuint)p->attributes[0], 2, GL_SHORT, GL_FALSE, 0, d.positions);
    if ((mask & 2) && p->attributes[1] >= 0)
        glVertexAttribPointer((GLuint)p->attributes[1], 4, GL_UNSIGNED_BYTE, GL_TRUE, 0, d.colors);
    if ((mask & 4) && p->attributes[2] >= 0) {
        glVertexAttribPointer((GLuint)p->attributes[2], 2, GL_FLOAT, GL_FALSE, 0, d.tex_coords);
        glActiveTexture(GL_TEXTURE0);
        glUniform1i(p->uniforms[WM_GL_UNIFORM_TEXTURE], 0);
    }
}

// Uniforms belong to a program, so the last value is cached in its record and an equal one is not
// sent. glUniform4f acts on the program in use, so wm_gl_use_program(p) has to come first.
static void set_color(wm_gl_program* p, wm_color c, int opacity) {
    if (p->color == c && p->opacity == (uint8_t)opacity) return;
    glUniform4f(p->uniforms[WM_GL_UNIFORM_COLOR], (float)wm_red(c) / 255.0f, (float)wm_green(c) / 255.0f,
                (float)wm_blue(c) / 255.0f, (float)opacity / 255.0f);
    p->color = c;
    p->opacity = (uint8_t)opacity;
}

static void set_xy_add(wm_gl_program* p, float v) {
    if (p->xy_add == v) return;
    glUniform1f(p->uniforms[WM_GL_UNIFORM_XY_ADD], v);
    p->xy_add = v;
}

static void bind_texture(window_manager* wm, uint32_t tex) {
    // The skip is right as long as code that binds a texture elsewhere updates gl_bound_texture
    // too.
    if (wm->video.gl_bound_texture == tex) return;
    glBindTexture(GL_TEXTURE_2D, tex);
    wm->video.gl_bound_texture = tex;
}

// Writes the corners in triangle strip order: top left, top right, bottom left, bottom right. A 30
// x 40 quad at (10, 20) gives (10,20), (40,20), (10,60), (40,60). Coordinates have to fit 16 bits.
static inline void quad_positions(wm_gl_device& d, int x, int y, int xsize, int ysize) {
    int16_t* v = d.positions;
    v[0] = (int16_t)x;
    v[1] = (int16_t)y;
    v[2] = (int16_t)(x + xsize);
    v[3] = (int16_t)y;
    v[4] = (int16_t)x;
    v[5] = (int16_t)(y + ysize);
    v[6] = (int16_t)(x + xsize);
    v[7] = (int16_t)(y + ysize);
}

void device_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm) {
    if (!wm || !wm->video.gl.ready) return;
    wm_gl_device& d = wm->video.gl;
    wm_gl_use_program(d.solid, wm);
    set_color(d.solid, color, wm->draw.cur_opacity);
    set_xy_add(d.solid, 0.5f);  // through pixel centres
    d.positions[0] = (int16_t)x1;
    d.positions[1] = (int16_t)y1;
    d.positions[2] = (int16_t)x2;
    d.positions[3] = (int16_t)y2;
    glDrawArrays(GL_LINES, 0, 2);
    // GL leaves a line's last pixel out: light it with a point.
    glDrawArrays(GL_POINTS, 1, 1);
}

void device_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm) {
    if (!wm || !wm->video.gl.ready) return;
    wm_gl_device& d = wm->video.gl;
    wm_gl_use_program(d.solid, wm);
    set_color(d.solid, color, wm->draw.cur_opacity);
    // Rectangle edges lie on pixel borders, so the half pixel left by an earlier line must be
    // taken back.
    set_xy_add(d.solid, 0.0f);
    quad_positions(d, x, y, xsize, ysize);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void wm_gl_draw_textured_quad(int x, int y, int xsize, int ysize, wm_image* img, window_manager* wm, float tx,
                              float ty, float txsize, float tysize) {
    if (!wm || !img || !wm->video.gl.ready || !img->gl_texture_id || img->texture_xsize <= 0 ||
        img->texture_ysize <= 0)
        return;
    wm_gl_device& d = wm->video.gl;
    wm_gl_program* p = (img->flags & WM_IMAGE_ALPHA_MASK) ? d.alpha_texture : d.rgb_texture;
    wm_gl_use_program(p, wm);
    // Colour and opacity come from the image, not from the drawing state that lines and rectangles
    // use.
    set_color(p, img->color, img->opacity);
    bind_texture(wm, img->gl_texture_id);
    quad_positions(d, x, y, xsize, ysize);
    float T = (float)img->texture_xsize, U = (float)img->texture_ysize;
    // Source positions are in texels and GL wants fractions: on a texture 256 wide, tx 64 and
    // txsize 32 give 0.25 to 0.375. Source and target sizes may differ, which stretches the
    // picture.
    float u1 = tx / T, v1 = ty / U, u2 = (tx + txsize) / T, v2 = (ty + tysize) / U;
    float* t = d.tex_coords;
    t[0] = u1, t[1] = v1, t[2] = u2, t[3] = v1, t[4] = u1, t[5] = v2, t[6] = u2, t[7] = v2;
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void device_draw_image(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                       window_manager* wm) {
    // The source size equals the target size, so the image is drawn without scaling.
    wm_gl_draw_textured_quad(x, y, xsize, ysize, img, wm, (float)source_x, (float)source_y, (float)xsize,
                             (float)ysize);
}

// Slot is 0 to 2, the corner of the one triangle held in the scratch arrays: slot 2 fills
// positions 4 and 5 and colour bytes 8 to 11.
static void scratch_vertex(wm_gl_device& d, int slot, const wm_polygon_vertex& v) {
    d.positions[slot * 2] = v.x;
    d.positions[slot * 2 + 1] = v.y;
    d.colors[slot * 4] = (uint8_t)wm_red(v.color);
    d.colors[slot * 4 + 1] = (uint8_t)wm_green(v.color);
    d.colors[slot * 4 + 2] = (uint8_t)wm_blue(v.color);
    d.colors[slot * 4 + 3] = v.alpha;
}

void wm_gl_draw_polygon(const wm_polygon* polygon, window_manager* wm) {
    if (!wm || !polygon || !polygon->v || !wm->video.gl.ready) return;
    wm_gl_device& d = wm->video.gl;
    wm_gl_use_program(d.vertex_color, wm);
    scratch_vertex(d, 0, polygon->v[0]);
    if (polygon->count < 3) return;
    uint32_t flags = wm->draw.cur_polygon_flags;
    // Draws a fan around vertex 0, which stays in slot 0. Five vertices give the triangles
    // (0,1,2), (0,2,3) and (0,3,4). This fills the shape properly if it is convex.
    for (int i = 2; i < polygon->count; i++) {
        scratch_vertex(d, 1, polygon->v[i - 1]);
        scratch_vertex(d, 2, polygon->v[i]);
        for (int s = 1; s <= 2; s++) {
            // Copies three bytes, so the corner keeps its own alpha unless the next flag replaces
            // that as well.
            if (flags & WM_POLYGON_ONE_COLOR) memcpy(d.colors + s * 4, d.colors, 3);
            if (flags & WM_POLYGON_ONE_ALPHA) d.colors[s * 4 + 3] = d.colors[3];
        }
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }
}

// ---------------------------------------------------------------- device slots

// Geometry from the platform into the device and the window manager.
static void take_geometry(window_manager* wm, const wm_gl_geometry& g) {
    // The device record keeps the raw pixel geometry for the viewport and the projection. The copy
    // in wm->screen is what the callers then turn and divide by the zoom.
    wm_gl_device& d = wm->video.gl;
    d.screen_xsize = g.xsize;
    d.screen_ysize = g.ysize;
    d.safe_x = g.safe_x;
    d.safe_y = g.safe_y;
    d.safe_xsize = g.safe_xsize;
    d.safe_ysize = g.safe_ysize;
    wm->video.real_window_width = g.xsize;
    wm->video.real_window_height = g.ysize;
    wm->screen.screen_xsize = g.xsize;
    wm->screen.screen_ysize = g.ysize;
    wm->screen.screen_safe_x = g.safe_x;
    wm->screen.screen_safe_y = g.safe_y;
    wm->screen.screen_safe_xsize = g.safe_xsize;
    wm->screen.screen_safe_ysize = g.safe_ysize;
}

static void zoom_down(window_manager* wm) {
    int z = wm->screen.screen_zoom;
    // Zoom 0 or 1 leaves the sizes as they are. Division drops the remainder, so 1081 at zoom 2
    // becomes 540.
    if (z < 2) return;
    wm->screen.screen_xsize /= z;
    wm->screen.screen_ysize /= z;
    wm->screen.screen_safe_x /= z;
    wm->screen.screen_safe_y /= z;
    wm->screen.screen_safe_xsize /= z;
    wm->screen.screen_safe_ysize /= z;
}

static void set_frame_interval(window_manager* wm) {
    wm->video.prev_frame_time = 0;
    wm->video.frame_len_ms = wm->settings.max_fps > 0 ? 1000 / wm->settings.max_fps : 0;
    // 60 frames a second give 833 ticks, at 50000 ticks a second. Without a limit the interval is
    // 0 and each pass of the loop raises the frame flag.
    wm->video.frame_ticks = wm->settings.max_fps > 0 ? 50000 / (uint32_t)wm->settings.max_fps : 0;
}

int device_start(const char* name, int xsize, int ysize, window_manager* wm) {
    if (!wm) return 1;
    wm_gl_geometry g;
    memset(&g, 0, sizeof(g));
    if (!g_platform->geometry || g_platform->geometry(wm, &g) != 0) {
        // No platform view (an engine run outside the application shell):
        // nothing can be shown, so keep a software screen like the headless
        // device instead of failing the start.
        slog_printf("device_start(): no view; drawing goes to a software screen\n");
        // Sends device_end, device_event_handler and device_redraw_framebuffer to the headless
        // versions. gl.ready is not set on this path, so the GL drawing functions return at once.
        wm->video.gl.no_view = 1;
        if (xsize <= 0 || ysize <= 0) {
            xsize = 320;
            ysize = 240;
        }
        return wm_device_soft_screen_start(xsize, ysize, wm);
    }
    set_frame_interval(wm);
    wm->flags |= WM_FLAG_FULLSCREEN | WM_FLAG_TOUCHCONTROL;
    take_geometry(wm, g);
    // Redraws counted before the start are taken as seen, so they do not cause an extra one.
    wm->video.gl.redraws_seen = g.redraws;
    wm_device_rotate_safe_area(wm);
    // A PPI that is already set wins over the platform's, and wm_scale_setup needs the value next.
    if (wm->screen.screen_ppi == 0) wm->screen.screen_ppi = g.ppi;
    wm_scale_setup(wm);
    zoom_down(wm);
    wm->screen.direct_draw = 0;
    if (wm_gl_init(wm) != 0) return 1;
    wm_gl_frame_begin(wm);
    return 0;
}

void device_end(window_manager* wm) {
    if (!wm) return;
    if (wm->video.gl.no_view) {
        wm_device_soft_screen_end(wm);
        wm->video.gl.no_view = 0;
        return;
    }
    wm_gl_lock(wm);
    // The GL objects are deleted while the lock is held, and ready is cleared before it is
    // released.
    wm_gl_programs_deinit(wm);
    wm->video.gl.ready = 0;
    wm_gl_unlock(wm);
}

void device_event_handler(window_manager* wm) {
    if (!wm) return;
    if (wm->video.gl.no_view) {
        nowin_device_event_handler(wm);
        return;
    }
    if (g_platform->loop_hook) g_platform->loop_hook(wm);
    // Tested after the hook, so an exit requested there stops this pass before any GL work.
    if (wm->exit_request) return;
    bool changed = false;
    wm_gl_geometry g;
    int redraws = wm->video.gl.redraws_seen;
    // Runs until the platform reports no new change, for at most 1000 passes of 5 ms, about 5
    // seconds.
    for (int guard = 0; guard < 1000; guard++) {
        if (!g_platform->geometry || g_platform->geometry(wm, &g) != 0) break;
        // Taken before the break below, so a lost picture is noticed even when the size has not
        // changed.
        redraws = g.redraws;
        if (g.changes == g.changes_handled) break;
        // Confirms the count that came with this geometry. A change arriving in the meantime
        // leaves the counts unequal, and the next pass fetches it.
        if (g_platform->set_changes_handled) g_platform->set_changes_handled(wm, g.changes);
        take_geometry(wm, g);
        changed = true;
        g_wm_clock.sleep_ms(5);  // take the geometry once it stops changing
    }
    // The window was uncovered or moved: its whole picture again.
    if (redraws != wm->video.gl.redraws_seen) {
        wm->video.gl.redraws_seen = redraws;
        wm->screen.screen_changed++;
    }
    if (changed) {
        // Makes device_redraw_framebuffer mark the screen as changed once more after the next
        // present.
        wm->video.gl.redraw_after_present = 1;
        zoom_down(wm);
        wm_device_rotate_safe_area(wm);
        // Viewport and projection still hold the old size, so they are rebuilt before the root
        // window hears of the resize.
        wm_gl_frame_begin(wm);
        if (wm->active) {
            wm_event e;
            memset(&e, 0, sizeof(e));
            e.type = WM_EVT_SCREENRESIZE;
            e.window = wm->windows.root_win;
            wm_push_events(&e, 1, wm);  // dropped when the ring is full
        }
    }
    uint32_t now = g_wm_clock.ticks();
    if (now - wm->video.prev_frame_time >= wm->video.frame_ticks) {
        wm->video.frame_flag = 1;
        wm->video.prev_frame_time = now;
    } else if (wm->queue.events_count == 0) {
        uint32_t wait = wm->video.prev_frame_time + wm->video.frame_ticks - now;
        // Rounds down: with 333 ticks left the sleep is 6 ms, and a later pass picks up the rest.
        // Waiting events skip the sleep altogether.
        g_wm_clock.sleep_ms((int)(wait * 1000 / 50000));
    }
}

void device_redraw_framebuffer(window_manager* wm) {
    if (!wm) return;
    if (wm->video.gl.no_view) {
        nowin_device_redraw_framebuffer(wm);
        return;
    }
    if (wm->screen.screen_changed && !wm->exit_request) {
        // Cleared before presenting, so a change marked during the present is kept for the next
        // call.
        wm->screen.screen_changed = 0;
        if (g_platform->present) g_platform->present(wm);
        if (wm->video.gl.redraw_after_present) {
            wm->video.gl.redraw_after_present = 0;
            wm->screen.screen_changed = 1;
        }
    }
}

void device_screen_lock(wm_window*, window_manager* wm) {
    if (!wm) return;
    // Nested locks are counted and just the outermost takes the GL lock: two locks and two unlocks
    // run the counter 1, 2, 1, 0.
    if (wm->screen.screen_lock_counter == 0) wm_gl_lock(wm);
    wm->screen.screen_lock_counter++;
    wm->screen.screen_is_locked = 1;
}

void device_screen_unlock(wm_window*, window_manager* wm) {
    if (!wm) return;
    if (wm->screen.screen_lock_counter == 1) wm_gl_unlock(wm);
    // An unlock without a lock ends here, which keeps the counter from going below zero and
    // spoiling the next lock.
    if (wm->screen.screen_lock_counter <= 0) {
        wm->screen.screen_is_locked = 0;
        return;
    }
    wm->screen.screen_lock_counter--;
    wm->screen.screen_is_locked = wm->screen.screen_lock_counter > 0 ? 1 : 0;
}

void device_vsync(int, window_manager*) {}

void device_reserved_slot(window_manager*) {}
