// The compile driver: loads a compiled-code file or compiles a source text
// into a VM (its code, variables, string containers, default screen, font
// and event containers), splices included files into the token stream,
// reports compile errors and keeps function scopes.
#include "script/tur_compile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "script/tur_container.h"
#include "script/tur_vm.h"
#include "script/tur_vocab.h"

// A macro rather than a function, so that __LINE__ gives the line of the failure. The name is
// passed in by hand, which lets a helper such as read_source() report under its public entry
// point.
#define MEM_ERROR(fn) slog_printf("ERROR in %s() (line %d): memory allocation error\n", fn, __LINE__)

// Errors --------------------------------------------------------------------

void tur_comp_error(tur_comp* comp, const char* message) {
    // Each error is counted, logged and appended to vm->load_error on a new line, so several
    // errors of one compile are kept together. Lines are counted from 0 inside the compiler and
    // shown from 1.
    if (!comp || !message) return;
    comp->errors++;
    const char* file = comp->file_name ? comp->file_name : "";
    int line = (int)comp->line + 1;
    slog_printf("ERROR (line %d) in %s: %s\n", line, file, message);
    // The 2048 bytes beyond the file name hold the fixed text and the message; snprintf cuts a
    // longer message here, while the log line above has it in full.
    size_t size = strlen(file) + 2048;
    char* buf = (char*)smem_alloc(size);
    if (!buf) return;
    snprintf(buf, size, "ERROR (line %d)\nin %s:\n%s", line, file, message);
    tur_vm* vm = comp->vm;
    if (vm) {
        if (vm->load_error && vm->load_error[0]) {
            char* t = smem_strcat(vm->load_error, "\n");
            if (t) vm->load_error = t;
        }
        char* t = smem_strcat(vm->load_error, buf);
        if (t) vm->load_error = t;
    }
    smem_free(buf);
}

void tur_comp_errorf(tur_comp* comp, const char* format, ...) {
    char msg[8192];  // room for a full path and a 256-byte name
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof(msg), format, ap);
    va_end(ap);
    tur_comp_error(comp, msg);
}

// Flags, lists and scopes ------------------------------------------------------

int tur_comp_grow_var_flags(tur_comp* comp) {
    if (!comp || !comp->vm) return -1;
    uint64_t count = comp->vm->vars_num;
    if (count <= comp->var_flags_capacity && comp->var_flags) return 0;
    uint8_t* f = (uint8_t*)smem_resize_zero(comp->var_flags, (size_t)(count + 64));
    if (!f) return -1;
    comp->var_flags = f;
    comp->var_flags_capacity = count + 64;
    return 0;
}

// The pointer is good only until tur_comp_grow_var_flags() runs again, since growing may move the
// array.
uint8_t* tur_comp_var_flag(tur_comp* comp, int64_t var) {
    if (!comp || !comp->var_flags || var < 0 || (uint64_t)var >= comp->var_flags_capacity) return nullptr;
    return &comp->var_flags[var];
}

int tur_comp_grow_fn_table(tur_comp_scope* scopes, int32_t index) {
    if (!scopes || index < 0) return -1;
    tur_comp_scope* sc = &scopes[index];
    // Grows only when the count has passed the capacity: a ninth local in a scope of 8 gives room
    // for 73.
    if ((uint64_t)sc->local_count <= sc->capacity) return 0;
    uint64_t cap = (uint64_t)sc->local_count + 64;
    uint8_t* f = (uint8_t*)smem_resize_zero(sc->local_flags, (size_t)cap);
    if (!f) return -1;
    sc->local_flags = f;
    char** n = (char**)smem_resize_zero(sc->local_names, (size_t)cap * sizeof(char*));
    if (!n) return -1;
    sc->local_names = n;
    // The capacity changes only after both arrays have grown. If the second resize fails, the
    // longer flags array is kept and the old capacity still holds for both.
    sc->capacity = cap;
    return 0;
}

// The scope index starts at -1, so the first call opens scope 0, that of the main program. The
// array doubles from 8 and may move, so a tur_comp_scope pointer must not be kept across this
// call.
int tur_comp_open_scope(tur_comp* comp) {
    if (!comp) return -1;
    int32_t index = comp->scope + 1;
    if ((uint32_t)index >= comp->scopes_capacity) {
        uint32_t cap = comp->scopes_capacity ? comp->scopes_capacity * 2 : 8;
        tur_comp_scope* s = (tur_comp_scope*)smem_resize_zero(comp->scopes, cap * sizeof(tur_comp_scope));
        if (!s) return -1;
        comp->scopes = s;
        comp->scopes_capacity = cap;
    }
    tur_comp_scope* sc = &comp->scopes[index];
    // The slot may have served a scope that was closed earlier, so its old contents are wiped.
    memset(sc, 0, sizeof(*sc));
    sc->local_flags = (uint8_t*)smem_alloc(8);
    sc->local_names = (char**)smem_alloc(8 * sizeof(char*));
    if (!sc->local_flags || !sc->local_names) {
        smem_free(sc->local_flags);
        smem_free(sc->local_names);
        sc->local_flags = nullptr;
        sc->local_names = nullptr;
        return -1;
    }
    memset(sc->local_flags, 0, 8);
    memset(sc->local_names, 0, 8 * sizeof(char*));
    sc->capacity = 8;
    // Loops below this index were opened outside the scope, which tells them apart from its own.
    sc->loop_base = comp->loops_num;
    // The index moves last, so a failed open leaves the enclosing scope current.
    comp->scope = index;
    return 0;
}

// Closes the current scope. It takes over the body and returns it, wrapped in a block if there are
// locals to allocate, or returns null after freeing it. The caller must go on with the returned
// pointer and not with the one it passed.
tur_ast_node* tur_comp_check_locals(tur_comp* comp, tur_ast_node* body) {
    if (!comp || comp->scope < 0 || !comp->scopes) {
        tur_comp_free_tree(body);
        return nullptr;
    }
    tur_comp_scope* sc = &comp->scopes[comp->scope];
    bool bad = false;
    if (sc->local_count > 0 && body) {
        tur_ast_node* block = tur_comp_new_node(TUR_NODE_BLOCK);
        tur_ast_node* alloc = tur_comp_new_node(TUR_NODE_ALLOC_LOCALS);
        if (!block || !alloc || tur_comp_node_append(block, alloc) != 0) {
            tur_comp_free_tree(block);
            tur_comp_free_tree(alloc);
            bad = true;
        } else {
            // The stack grows downwards, so the count is negated: three locals become INC_SP -3 in
            // front of the body.
            alloc->value.i = -sc->local_count;
            if (tur_comp_node_append(block, body) != 0) {
                tur_comp_free_tree(block);
                bad = true;
            } else {
                body = block;
            }
        }
    }
    // The loop goes on after a bad local, so every uninitialized one is reported, and each name is
    // freed on the way.
    for (uint64_t i = 0; i < sc->capacity && sc->local_names; i++) {
        char* name = sc->local_names[i];
        if (!name) continue;
        if (!(sc->local_flags[i] & TUR_LFLAG_ASSIGNED)) {
            tur_comp_errorf(comp, "local variable %s is not initialized", name);
            bad = true;
        }
        smem_free(name);
        sc->local_names[i] = nullptr;
    }
    if (bad) {
        tur_comp_free_tree(body);
        body = nullptr;
    }
    smem_free(sc->local_flags);
    smem_free(sc->local_names);
    sc->local_flags = nullptr;
    sc->local_names = nullptr;
    sc->capacity = 0;
    if (sc->locals) {
        tur_symtab_free(sc->locals);
        smem_free(sc->locals);
        sc->locals = nullptr;
    }
    sc->local_count = 0;
    sc->param_count = 0;
    comp->scope--;
    return body;
}

// The list pointer and capacity are replaced only when the resize succeeds, so a failure leaves
// the old list usable.
static int push_node(tur_ast_node*** list, uint32_t* num, uint32_t* cap, tur_ast_node* node) {
    if (*num >= *cap) {
        uint32_t c = *cap ? *cap * 2 : 8;
        tur_ast_node** l = (tur_ast_node**)smem_resize(*list, c * sizeof(tur_ast_node*));
        if (!l) return -1;
        *list = l;
        *cap = c;
    }
    (*list)[(*num)++] = node;
    return 0;
}

int tur_comp_push_loop(tur_comp* comp, tur_ast_node* loop) {
    return comp ? push_node(&comp->loops, &comp->loops_num, &comp->loops_capacity, loop) : -1;
}

int tur_comp_push_jump(tur_comp* comp, tur_ast_node* jump) {
    return comp ? push_node(&comp->jumps, &comp->jumps_num, &comp->jumps_capacity, jump) : -1;
}

// Files -----------------------------------------------------------------------

// Reads a whole source file, a leading byte-order mark skipped. 0, 1 (no
// memory) or 2 (cannot open). An empty file gives a one-byte block and size 0.
static int read_source(const char* path, uint64_t size, char** text, int32_t* text_size) {
    *text = nullptr;
    *text_size = 0;
    // The text size is handed on as an int32_t, so larger files are refused before anything is
    // allocated.
    if (size > 0x7FFFFFF0u) {
        MEM_ERROR("tur_load");
        return 1;
    }
    char* t = (char*)smem_alloc(size ? (size_t)size : 1);
    if (!t) {
        MEM_ERROR("tur_load");
        return 1;
    }
    sfs_handle f = sfs_open(nullptr, path, "rb");
    if (!f) {
        slog_printf("ERROR in %s() (line %d): can't open file %s\n", "tur_load", __LINE__, path);
        smem_free(t);
        return 2;
    }
    // With a byte-order mark the file position stays behind it and the size shrinks by 3, so a
    // 10-byte file yields 7 bytes of text. Without one the file is rewound, as the test has
    // consumed its first bytes.
    if (size > 2) {
        uint8_t bom[3] = {0, 0, 0};
        size_t got = sfs_read(bom, 1, 3, f);
        if (got == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
            size -= 3;
        else
            sfs_rewind(f);
    }
    size_t got = size ? sfs_read(t, 1, (size_t)size, f) : 0;
    sfs_close(f);
    if (size && got == 0) {
        // Opened but unreadable, such as a folder: no program to compile.
        slog_printf("ERROR in %s() (line %d): can't open file %s\n", "tur_load", __LINE__, path);
        smem_free(t);
        return 2;
    }
    *text = t;
    *text_size = (int32_t)got;
    return 0;
}

static bool file_exists(const char* path) {
    // Starts as an error, so the file counts as present only if the size query reports 0.
    int err = 4;
    sfs_get_file_size(path, &err);
    return err == 0;
}

// Frees the text, name and directory of the finished file and goes back to the place in the
// including one. At depth 0 nothing is freed, because the outermost text belongs to the caller of
// tur_compile().
void tur_comp_pop_include(tur_comp* comp) {
    if (!comp || comp->include_depth == 0) return;
    smem_free((void*)comp->source);
    smem_free(comp->file_name);
    smem_free(comp->base_dir);
    tur_comp_include* r = &comp->includes[--comp->include_depth];
    comp->source = r->source;
    comp->position = r->position;
    comp->line = r->line;
    comp->size = r->size;
    comp->file_name = r->file_name;
    comp->base_dir = r->base_dir;
}

static char* join_dir(const char* dir, const char* name) {
    char* p = smem_strdup(dir);
    if (!p) return nullptr;
    size_t n = strlen(dir);
    if (n == 0 || dir[n - 1] != '/') p = smem_strcat(p, "/");
    return p ? smem_strcat(p, name) : nullptr;
}

// Switches the compiler to the included file: the current source and position are saved on the
// include stack, and reading continues at the start of the new text. The result is an empty list
// node, or null when the include fails, in which case the current source is unchanged.
tur_ast_node* tur_comp_act_include(tur_comp* comp, int32_t container) {
    tur_vm* vm = comp->vm;
    tur_container* c = tur_vm_get_container(container, vm);
    if (!c) return nullptr;
    size_t bytes = c->data ? (size_t)c->size * (size_t)g_tur_type_size[c->type] : 0;
    // The extra byte is for the terminator, since the container's size covers only its data. The
    // copy has to be made before the container is removed below.
    char* name = (char*)smem_alloc(bytes + 1);
    if (!name) return nullptr;
    if (bytes) memcpy(name, c->data, bytes);
    name[bytes] = 0;
    tur_vm_remove_container(container, vm);

    // The directory of the including file is tried first, then the include directories in order,
    // and the first hit wins. After a miss, path holds the last place tried, which the error
    // message shows.
    char* path = tur_vm_make_full_path(comp->base_dir, name, vm);
    bool found = path && file_exists(path);
    for (uint64_t i = 0; !found && i < vm->include_dirs_num && vm->include_dirs; i++) {
        if (!vm->include_dirs[i]) continue;
        char* p = join_dir(vm->include_dirs[i], name);
        if (!p) continue;
        smem_free(path);
        path = p;
        found = file_exists(path);
    }
    smem_free(name);
    if (!found) {
        tur_comp_errorf(comp, "%s not found", path ? path : "");
        smem_free(path);
        return nullptr;
    }
    if (comp->include_depth >= TUR_INCLUDE_DEPTH_MAX) {
        tur_comp_errorf(comp, "%s: too many nested includes (more than %d)", path, TUR_INCLUDE_DEPTH_MAX);
        smem_free(path);
        return nullptr;
    }
    tur_ast_node* list = tur_comp_new_node(TUR_NODE_LIST);
    char* dir = tur_vm_path_dir(path);
    // The stack grows by two records at a time. A failed resize is not reported here; the capacity
    // test before the read catches it.
    if (comp->include_depth >= comp->includes_capacity) {
        tur_comp_include* r = (tur_comp_include*)smem_resize(
            comp->includes, (comp->includes_capacity + 2) * sizeof(tur_comp_include));
        if (r) {
            comp->includes = r;
            comp->includes_capacity += 2;
        }
    }
    char* text = nullptr;
    int32_t size = 0;
    // Preset to "no memory", so a missing node, directory or stack record ends in the same error
    // branch as a failed read.
    int rc = 1;
    if (list && dir && comp->include_depth < comp->includes_capacity) {
        int err = 0;
        uint64_t fsize = sfs_get_file_size(path, &err);
        rc = read_source(path, fsize, &text, &size);
    }
    if (rc != 0) {
        if (rc == 2)
            tur_comp_errorf(comp, "%s not found", path);
        else
            tur_comp_error(comp, "memory allocation error");
        tur_comp_free_tree(list);
        smem_free(dir);
        smem_free(path);
        return nullptr;
    }
    // Nothing can fail from here on, so the switch is never left half done. The record takes over
    // the outer file's strings, and comp now owns text, path and dir until tur_comp_pop_include()
    // frees them.
    tur_comp_include* r = &comp->includes[comp->include_depth++];
    r->source = comp->source;
    r->position = comp->position;
    r->line = comp->line;
    r->size = comp->size;
    r->file_name = comp->file_name;
    r->base_dir = comp->base_dir;
    comp->source = text;
    comp->position = 0;
    comp->line = 0;
    comp->size = size;
    comp->file_name = path;
    comp->base_dir = dir;
    return list;
}

// Driver ------------------------------------------------------------------------

static void comp_free(tur_comp* comp) {
    while (comp->scope >= 0 && comp->scopes) tur_comp_check_locals(comp, nullptr);
    tur_comp_free_tree(comp->root);
    comp->root = nullptr;
    tur_symtab_free(&comp->globals);
    smem_free(comp->var_flags);
    smem_free(comp->scopes);
    while (comp->include_depth > 0) tur_comp_pop_include(comp);
    // The includes have been popped by now, so file_name and base_dir are those of the outermost
    // file again and can be freed once. The source is left alone because the caller owns it.
    smem_free(comp->includes);
    smem_free(comp->file_name);
    smem_free(comp->base_dir);
    smem_free(comp->loops);
    smem_free(comp->jumps);
    smem_free(comp);
}

// No data is passed in, so the contents are cleared here. Returns the container number, or -1 on
// failure.
static int32_t new_zero_container(int32_t xsize, int32_t ysize, int32_t type, tur_vm* vm) {
    int32_t n = tur_vm_new_container(-1, xsize, ysize, type, nullptr, vm);
    tur_container* c = tur_vm_get_container(n, vm);
    if (!c) return -1;
    if (c->data) memset(c->data, 0, (size_t)c->size * (size_t)g_tur_type_size[c->type]);
    c->flags |= CFLAG_SYSTEM;
    return n;
}

static int make_font(tur_vm* vm) {
    // Marks every font slot as empty before slot 0 is filled.
    for (int32_t i = 0; i < vm->fonts_num; i++) vm->fonts[i].container = -1;
    uint32_t* pixels = (uint32_t*)smem_alloc(128 * 48 * 4);
    if (!pixels) return -1;
    // The sheet is 16 by 6 cells of 8x8 pixels. The bitmap has 16 bytes per pixel row with the
    // leftmost pixel in the top bit: pixel (10, 3) is byte 3 * 16 + 1 = 49, mask 0x20.
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 128; x++)
            pixels[y * 128 + x] = (tur_comp_font8x8[y * 16 + x / 8] & (0x80 >> (x & 7))) ? 0xFFFFFF : 0;
    int32_t n = tur_vm_new_container(-1, 128, 48, TUR_CTYPE_PIXEL, pixels, vm);
    tur_container* c = tur_vm_get_container(n, vm);
    if (!c) {
        // Without a container nothing else holds the pixels, so they are freed here.
        smem_free(pixels);
        return -1;
    }
    c->flags |= CFLAG_SYSTEM | CFLAG_KEY;
    // The key is the value that unset bits received above, so it matches the background of the
    // glyphs.
    c->key = 0;
    if (vm->fonts_num > 0) {
        tur_vm_font* f = &vm->fonts[0];
        f->container = n;
        f->first_char = 32;
        // 96 glyphs from 32 on, so the last one is 127; this must agree with the 16 by 6 grid
        // below.
        f->last_char = 6 * 16 + 31;
        f->char_xsize = f->char_ysize = 8;
        f->src_xsize = f->src_ysize = 8;
        f->xoff = f->yoff = 0;
        f->xstep = f->ystep = 8;
        f->grid_xsize = 16;
        f->grid_ysize = 6;
    }
    return 0;
}

static void set_var(tur_vm* vm, int n, const char* name, int32_t i, float f, bool is_float) {
    // The cast turns a negative number into a huge one, so one test covers both ends.
    if ((uint64_t)n >= vm->vars_num) return;
    tur_vm_cell* c = &vm->vars[n];
    if (is_float) {
        c->f = f;
        c->type = TUR_CELL_FLOAT;
    } else {
        c->i = i;
        c->type = TUR_CELL_INT;
    }
    // A name that is already there is kept, so running this again on the same VM does not leak it.
    if (name && !vm->var_names[n]) vm->var_names[n] = smem_strdup(name);
}

// Only logs: an unset global reads as 0 and the compile still succeeds, whereas an unset local
// makes tur_comp_check_locals() fail.
static void warn_uninitialized(tur_comp* comp) {
    tur_vm* vm = comp->vm;
    for (uint64_t n = 0; n < vm->vars_num && n < comp->var_flags_capacity; n++) {
        uint8_t f = comp->var_flags[n];
        if ((f & TUR_VFLAG_USED) && !(f & TUR_VFLAG_ASSIGNED)) {
            const char* name = tur_vm_get_var_name(vm, n);
            slog_printf("Variable %s is not initialized. Default value = 0.\n", name ? name : "");
        }
    }
}

// Prepares the VM first, then parses, closes the main scope, folds and generates. Each failure
// returns at once with its own code and without cleaning up, because tur_compile() calls
// comp_free() on every result.
static int32_t compile(tur_comp* comp, const char* base_dir) {
    tur_vm* vm = comp->vm;
    if (tur_symtab_new(7, &comp->globals) != 0 || !comp->globals.buckets) return TUR_COMPILE_NO_GLOBALS;
    if (tur_comp_open_scope(comp) != 0) return TUR_COMPILE_NO_SCOPES;

    vm->vars_num = TUR_FIRST_USER_VAR;
    tur_vm_resize_vars(vm);
    // The result of the resize shows only in the array and the count, so both are tested before
    // any variable is set.
    if (!vm->vars || vm->vars_num < TUR_FIRST_USER_VAR || tur_comp_grow_var_flags(comp) != 0) {
        MEM_ERROR("tur_compile");
        return TUR_COMPILE_NO_STATE;
    }

    // The copy is made before the old path is freed, so the VM keeps its path if memory runs out.
    char* bp = smem_strdup(base_dir);
    if (!bp) return TUR_COMPILE_NO_BASE_DIR;
    smem_free(vm->base_path);
    vm->base_path = bp;

    int32_t screen = new_zero_container(16, 16, TUR_CTYPE_PIXEL, vm);
    tur_vm_select_screen(screen, vm);
    if (make_font(vm) != 0) {
        MEM_ERROR("tur_compile");
        return TUR_COMPILE_NO_FONT;
    }
    vm->event_container = new_zero_container(16, 1, TUR_INT32, vm);
    tur_vm_make_system_containers(vm);
    tur_vm_set_info_var(vm);

    const char* const* names = tur_vocab_var_names(nullptr);
    // Variables 128 and 129 get 16, the width and height of the screen container made above, and
    // 130 to 135 get 0. The name table starts at variable 128, hence the subtraction.
    for (int n = 128; n <= 135; n++) set_var(vm, n, names[n - 128], n < 130 ? 16 : 0, 0, false);
    set_var(vm, 136, names[136 - 128], 0, 1.0f, true);
    set_var(vm, 137, names[137 - 128], 0, 1.0f, true);
    if (!vm->var_names[138]) vm->var_names[138] = smem_strdup(names[138 - 128]);

    // The vocabulary receives these container numbers, so the event and system containers must
    // exist before it is registered.
    tur_vocab_containers cs;
    cs.evt = vm->event_container;
    cs.os_name = vm->sys_containers[TUR_SYS_OS_NAME];
    cs.arch_name = vm->sys_containers[TUR_SYS_ARCH_NAME];
    cs.lang_name = vm->sys_containers[TUR_SYS_LANG_NAME];
    cs.current_path = vm->sys_containers[TUR_SYS_CURRENT_PATH];
    cs.user_path = vm->sys_containers[TUR_SYS_USER_PATH];
    cs.temp_path = vm->sys_containers[TUR_SYS_TEMP_PATH];
    if (tur_vocab_register(&comp->globals, &cs) != 0) {
        MEM_ERROR("tur_compile");
        return TUR_COMPILE_NO_GLOBALS;
    }

    comp->root = tur_comp_new_node(TUR_NODE_BLOCK);
    if (!comp->root) {
        MEM_ERROR("tur_compile");
        return TUR_COMPILE_NO_STATE;
    }
    if (tur_comp_parse(comp) != 0) return TUR_COMPILE_PARSE;
    tur_ast_node* root = comp->root;
    // tur_comp_check_locals() may free the tree or wrap it in a new block. Clearing the field
    // first means comp_free() cannot free the same tree again.
    comp->root = nullptr;
    comp->root = tur_comp_check_locals(comp, root);
    if (!comp->root) return TUR_COMPILE_LOCALS;
    tur_comp_fold(comp->root);

    vm->code_pos = 0;
    // Word 0 holds a HALT that halt_addr points to. It also keeps address 0 out of the tree, which
    // the generator relies on to mark unknown jump targets.
    tur_vm_emit_code(tur_insn_make(OPCODE_HALT, 0), vm);
    vm->halt_addr = 0;
    tur_comp_gen(comp, comp->root);
    tur_comp_fix_jumps(comp);
    // A script that runs off its end returns 0 here. Jumps to the end of the last node also land
    // on this word, so it must directly follow the generated code.
    tur_vm_emit_code(tur_insn_make(OPCODE_RET_INT_INLINE, 0), vm);
    warn_uninitialized(comp);
    return TUR_COMPILE_OK;
}

int32_t tur_compile(const char* text, int32_t size, const char* file_name, const char* base_dir, tur_vm* vm) {
    if (!vm) return TUR_COMPILE_NO_STATE;
    tur_comp* comp = (tur_comp*)smem_alloc(sizeof(tur_comp));
    if (!comp) {
        MEM_ERROR("tur_compile");
        return TUR_COMPILE_NO_STATE;
    }
    memset(comp, 0, sizeof(*comp));
    comp->vm = vm;
    // The text is not copied, so it must stay valid until this function returns.
    comp->source = text ? text : "";
    comp->size = text && size > 0 ? size : 0;
    comp->file_name = smem_strdup(file_name ? file_name : "");
    comp->base_dir = smem_strdup(base_dir ? base_dir : "");
    comp->jump_width = 1;
    // Zero would mean that a scope is already open, so the cleared field needs this value before
    // any scope is opened or closed.
    comp->scope = -1;
    int32_t rc;
    if (!comp->file_name || !comp->base_dir) {
        MEM_ERROR("tur_compile");
        rc = TUR_COMPILE_NO_STATE;
    } else {
        rc = compile(comp, base_dir ? base_dir : "");
    }
    comp_free(comp);
    return rc;
}

// Loads either compiled code or source and returns 0 on success. 1 and 2 come from read_source(),
// and 4 means no path or no content. Other failures carry the inner code times 100, plus 5 for
// compiled code or 3 for source: compile error 2 gives 203.
int32_t tur_load(const char* path, tur_vm* vm) {
    if (!path) return 4;
    int err = 0;
    uint64_t size = sfs_get_file_size(path, &err);
    if (size > 7) {
        char magic[8] = {0};
        sfs_handle f = sfs_open(nullptr, path, "rb");
        size_t got = 0;
        if (f) {
            got = sfs_read(magic, 1, 8, f);
            sfs_close(f);
        }
        // All 8 bytes must have been read and match; otherwise, or if the file could not be
        // opened, it is treated as source text.
        if (got == 8 && memcmp(magic, "TUROCODE", 8) == 0) {
            char* dir = tur_vm_path_dir(path);
            int32_t r = tur_vm_load_code(path, dir ? dir : "", vm);
            smem_free(dir);
            return r ? r * 100 + 5 : 0;
        }
    }
    if (size == 0) {
        slog_printf("ERROR in %s() (line %d): %s not found (or it's empty)\n", "tur_load", __LINE__, path);
        return 4;
    }
    char* text = nullptr;
    int32_t text_size = 0;
    int rc = read_source(path, size, &text, &text_size);
    if (rc != 0) return rc;
    char* dir = tur_vm_path_dir(path);
    int32_t r = tur_compile(text, text_size, path, dir ? dir : "", vm);
    // The compiler works on its own copies of the path and directory and is done with the text, so
    // both blocks can go whatever the result.
    smem_free(dir);
    smem_free(text);
    return r ? r * 100 + 3 : 0;
}
