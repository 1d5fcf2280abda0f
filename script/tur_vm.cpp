// The VM record: creation and destruction, the VM log with its ring of
// recent text, code emission, variable tables, system-information
// containers, feature bits, drawing target and script paths.
#include "script/tur_vm.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_bi_objects.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/tur_container_ops.h"
#include "script/tur_vm_cv.h"
#include "script/tur_vm_int.h"
#include "script/tur_vocab.h"
#include "wm/wm.h"

static int32_t vm_profile_int(const char* key, int32_t def) {
    return sprofile_get_int_value(key, def, nullptr);
}

static const char* vm_lang() {
    const char* lang = slocale_get_lang();
    return lang ? lang : "en_US";
}

static void* vm_zalloc(size_t size) {
    void* p = smem_alloc(size);
    if (p) memset(p, 0, size);
    return p;
}

int tur_vm_init(tur_vm* vm, wm_window* window) {
    if (!vm) return 1;
    memset((void*)vm, 0, sizeof(tur_vm));
    vm->win = window;
    vm->wm = window ? window->wm : nullptr;

    int32_t n = vm_profile_int("turo_containers_num", 8192);
    if (n < 0) n = 0;
    vm->c = (tur_container**)vm_zalloc((size_t)n * sizeof(tur_container*));
    if (!vm->c) {
        slog_printf("Memory allocation error (containers)\n");
        return 1;
    }
    vm->c_num = (uint32_t)n;
    smutex_init(&vm->c_mutex, 0);
    vm->c_hint = 0;
    tur_reclaim_init(vm);
#if defined(TUR_QS_CHECK)
    sfs_set_name_hook(tur_qs_name_check);
#endif
    tur_vm_cv_install_hooks();

    n = vm_profile_int("turo_timers_num", 16);
    if (n < 0) n = 0;
    vm->timers = (uint32_t*)vm_zalloc((size_t)n * sizeof(uint32_t));
    if (!vm->timers) {
        slog_printf("Memory allocation error (timers)\n");
        return 1;
    }
    vm->timers_num = (uint32_t)n;

    n = vm_profile_int("turo_fonts_num", 8);
    if (n < 0) n = 0;
    vm->fonts = (tur_vm_font*)vm_zalloc((size_t)n * sizeof(tur_vm_font));
    if (!vm->fonts) {
        slog_printf("Memory allocation error (fonts)\n");
        return 1;
    }
    vm->fonts_num = n;

    smutex_init(&vm->event_mutex, 0);
    smutex_init(&vm->threads_mutex, 0);
    smutex_init(&vm->present_mutex, 0);

    vm->log_ring = (char*)vm_zalloc(TUR_LOG_RING_SIZE);
    vm->log_last = smem_strdup("");
    smutex_init(&vm->log_mutex, 0);

    vm->zbuf = -1;
    vm->pixel_size = 1;
    vm->transparency = 255;
    tur_vm_reset_transform(vm);

    vm->screen = -1;
    vm->present_screen = -1;
    vm->gl_callback = -1;
    vm->audio_callback = -1;
    vm->sound_slot = -1;
    vm->quit_action = QA_CLOSE_VM;
    vm->event_container = -1;
    vm->audio_out_list = -1;
    vm->audio_in_list = -1;
    for (int k = 0; k < 2; k++) {
        vm->audio_out_ch[k] = -1;
        vm->audio_in_ch[k] = -1;
    }
    for (int i = 0; i < TUR_SYS_CONTAINERS; i++) vm->sys_containers[i] = -1;

    if (tur_vm_gl_init(vm) != 0) {
        slog_printf("OpenGL init error\n");
        return 1;
    }
    vm->reclaim.room_pass = tur_vm_room_pass;
    tur_reclaim_start_thread(vm);
    vm->ready = 1;
    return 0;
}

// Frees what the record holds: threads' records, log, variables,
// containers, timers, code, requests and GL objects. left: threads left in
// their calls may still use all of it: the blocks are then left to them
// (smem_set_leaving is on) and the record is kept as they find it, in place:
// no field cleared, no mutex destroyed (the record is never copied: it holds
// atomics and mutexes).
static void release_vm(tur_vm* vm, bool left) {
    // Frees a block the record points to; clears the field unless a left
    // thread may still read it.
    auto drop = [left](auto*& p) {
        smem_free((void*)p);
        if (!left) p = nullptr;
    };
    tur_vm_threads_free_all(vm, left);

    if (vm->log_mutex.flags & SMUTEX_FLAG_INITIALIZED) smutex_lock(&vm->log_mutex);
    drop(vm->log_ring);
    drop(vm->log_last);
    if (vm->log_mutex.flags & SMUTEX_FLAG_INITIALIZED) smutex_unlock(&vm->log_mutex);
    drop(vm->load_error);
    if (!left) {
        smutex_destroy(&vm->event_mutex);
        smutex_destroy(&vm->present_mutex);
    }

    if (vm->var_names) {
        size_t names = smem_get_size(vm->var_names) / sizeof(char*);
        for (size_t i = 0; i < names; i++) smem_free(vm->var_names[i]);
    }
    drop(vm->var_names);
    drop(vm->vars);
    if (!left) vm->vars_num = 0;

    tur_bi_system_vm_deinit(vm, left);
    tur_obj_vm_deinit(vm);
    if (vm->c) {
        if (!left) vm->c_shutdown = 1;
        for (uint32_t i = 0; i < vm->c_num; i++) {
            if (!vm->c[i]) continue;
            if (!left) {
                tur_vm_remove_container((int32_t)i, vm);
                continue;
            }
            // A thread left in its call may hold it: no wait for that call;
            // the blocks are left to the thread, the slot keeps the record.
            tur_vm_free_container_record(__atomic_load_n(&vm->c[i], __ATOMIC_ACQUIRE), vm);
        }
    }
    drop(vm->c);
    if (!left) {
        vm->c_num = 0;
        smutex_destroy(&vm->c_mutex);
    }

    drop(vm->timers);
    drop(vm->fonts);
    if (!left) vm->fonts_num = 0;
    for (int i = 0; i < 3; i++) drop(vm->effect_buf[i]);
    tur_vm_xcode_free(vm, left);
    drop(vm->code);
    if (!left) {
        vm->code_pos = 0;
        vm->code_size = 0;
        // Disk 0 is one of the program's streams, closed with them; any
        // other handle a program named is not its to close.
        vm->disk0 = 0;
    }
    drop(vm->base_path);
    if (!left) smutex_destroy(&vm->log_mutex);
    drop(vm->fdialog_request);
    // An answer that came after its built-in gave up is still ours to free.
    if (vm->textinput_request) smem_free(vm->textinput_request->result);
    drop(vm->textinput_request);
    drop(vm->video_request);

    tur_vm_gl_deinit(vm, left);
}

int tur_vm_deinit(tur_vm* vm) {
    if (!vm) return 2;
    vm->ready = 0;

    // A thread left in a call that never ended may still use anything the
    // VM holds: all of it is then left to it instead of freed.
    const int left = tur_vm_threads_stop_all(vm);
    const int leaving = left ? smem_set_leaving(1) : 0;
    // No pass from here on: what is retired now is freed (or left) at the end.
    tur_reclaim_stop(vm);

    tur_vm_cell none = {};
    tur_vm_audio_set_callback(-1, none, 0, 0, 0, 0, vm);
    tur_vm_audio_free_records(vm);
    // Nothing uses the program's streams now: what they hold is flushed
    // before anything that may wait (a synth instance a thread left in its
    // call still uses), so a signal's deadline never cuts it off.
    tur_bi_files_vm_deinit(vm);
    for (int i = 0; i < TUR_SYNTH_SLOTS; i++)
        if (vm->synth[i]) tur_vm_cv_remove(i, vm);

    // Records freed from here on go to the memory manager, which leaves
    // them to a thread left in its call (a record kept for reuse would be
    // poisoned under it).
    tur_vm_record_cache_free(vm);
    // What was retired before the reclaimer stopped goes before the record:
    // a container's OpenGL objects go into the VM's lists of dead ones,
    // which the record's release deletes and frees.
    tur_reclaim_deinit(vm, left != 0);
    release_vm(vm, left != 0);
    if (!left) return 0;
    smem_set_leaving(leaving);
    return 1;
}

// Log ring ---------------------------------------------------------------

static void log_ring_write(tur_vm* vm, const char* bytes, size_t len) {
    for (size_t i = 0; i < len; i++) {
        vm->log_ring[vm->log_pos] = bytes[i];
        vm->log_pos = (vm->log_pos + 1) % TUR_LOG_RING_SIZE;
    }
    vm->log_filled += len;
    if (vm->log_filled > TUR_LOG_RING_SIZE) vm->log_filled = TUR_LOG_RING_SIZE;
}

void tur_vm_log(const char* text, tur_vm* vm) {
    if (!text) return;
    if (!vm || !vm->log_ring) {
        slog_printf("%s", text);
        return;
    }
    smutex_lock(&vm->log_mutex);
    size_t len = strlen(text);
    if (len == 0 || !vm->log_ring) {
        smutex_unlock(&vm->log_mutex);
        return;
    }
    if (text[len - 1] == '\n' && vm->log_last && strcmp(text, vm->log_last) == 0) {
        if (vm->log_repeats >= 256) {
            smutex_unlock(&vm->log_mutex);
            return;
        }
        vm->log_repeats++;
    } else {
        vm->log_repeats = 0;
    }
    if (vm->log_last && vm->log_last_len > 0 && vm->log_last[vm->log_last_len - 1] == '\n') {
        char stamp[16];
        snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d ", (int)stime_hour() % 100, (int)stime_minute() % 100,
                 (int)stime_second() % 100);
        log_ring_write(vm, stamp, 9);
    }
    log_ring_write(vm, text, len);
    if (smem_get_size(vm->log_last) < len + 1) {
        char* grown = (char*)smem_resize(vm->log_last, len + 1);
        if (grown) vm->log_last = grown;
    }
    if (vm->log_last && smem_get_size(vm->log_last) >= len + 1) {
        memcpy(vm->log_last, text, len + 1);
        vm->log_last_len = len;
    }
    smutex_unlock(&vm->log_mutex);
    // Outside the lock: the console may make this thread wait, and no
    // other thread's log line waits for it meanwhile.
    slog_printf("%s", text);
}

void tur_vm_logf(tur_vm* vm, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (vm && vm->log_ring) {
        // Logged from a copy, with the message buffer let go first (the
        // line may wait for the console).
        char line[TUR_MSG_SIZE];
        smutex_lock(&vm->log_mutex);
        vsnprintf(vm->msg, sizeof(vm->msg), format, ap);
        memcpy(line, vm->msg, sizeof(line));
        smutex_unlock(&vm->log_mutex);
        tur_vm_log(line, vm);
    } else {
        // No ring, no lock: format on this thread's own stack.
        char buf[TUR_MSG_SIZE];
        vsnprintf(buf, sizeof(buf), format, ap);
        slog_printf("%s", buf);
    }
    va_end(ap);
}

size_t tur_vm_log_get(char* out, size_t size, tur_vm* vm) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!vm || !vm->log_ring) return 0;
    smutex_lock(&vm->log_mutex);
    size_t n = 0;
    if (vm->log_ring) {
        size_t filled = (size_t)vm->log_filled;
        size_t start = (size_t)((vm->log_pos + TUR_LOG_RING_SIZE - filled) % TUR_LOG_RING_SIZE);
        for (; n < filled && n + 1 < size; n++) out[n] = vm->log_ring[(start + n) % TUR_LOG_RING_SIZE];
    }
    out[n] = 0;
    smutex_unlock(&vm->log_mutex);
    return n;
}

// Code and variables ------------------------------------------------------

void tur_vm_emit_code(uint32_t word, tur_vm* vm) {
    if (!vm) return;
    if (!vm->code) {
        vm->code = (uint32_t*)vm_zalloc(4096);
        if (!vm->code) return;
        vm->code_size = 1;
    }
    uint32_t pos = vm->code_pos;
    if (pos >= vm->code_size) {
        size_t words = smem_get_size(vm->code) / 4;
        if (words < (size_t)pos + 1) {
            uint32_t* grown = (uint32_t*)smem_resize_zero(vm->code, ((size_t)pos + 1025) * 4);
            if (!grown) return;
            vm->code = grown;
        }
        vm->code_size = pos + 1;
    }
    vm->code[pos] = word;
    vm->code_pos = pos + 1;
    vm->code_gen.fetch_add(1, std::memory_order_relaxed);
}

void tur_vm_emit_float(tur_vm* vm, float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    tur_vm_emit_code(bits, vm);
}

const char* tur_vm_get_var_name(tur_vm* vm, uint64_t number) {
    if (!vm || !vm->var_names || number >= vm->vars_num) return nullptr;
    if (!vm->var_names[number] && number < 128) {
        char name[2] = {(char)number, 0};
        vm->var_names[number] = smem_strdup(name);
    }
    return vm->var_names[number];
}

void tur_vm_resize_vars(tur_vm* vm) {
    if (!vm) return;
    if (!vm->vars) {
        vm->vars = (tur_vm_cell*)vm_zalloc(vm->vars_num * sizeof(tur_vm_cell));
        vm->var_names = (char**)vm_zalloc(vm->vars_num * sizeof(char*));
        if (!vm->vars || !vm->var_names) {
            smem_free(vm->vars);
            smem_free(vm->var_names);
            vm->vars = nullptr;
            vm->var_names = nullptr;
            vm->vars_num = 0;
        }
        return;
    }
    if (smem_get_size(vm->vars) / sizeof(tur_vm_cell) < vm->vars_num) {
        size_t bytes = vm->vars_num * 8 + 512;
        tur_vm_cell* cells = (tur_vm_cell*)smem_resize_zero(vm->vars, bytes);
        if (cells) vm->vars = cells;
        char** names = (char**)smem_resize_zero(vm->var_names, bytes);
        if (names) vm->var_names = names;
        // Never claim more variables than both tables hold.
        uint64_t cap = smem_get_size(vm->vars) / sizeof(tur_vm_cell);
        uint64_t ncap = smem_get_size(vm->var_names) / sizeof(char*);
        if (ncap < cap) cap = ncap;
        if (vm->vars_num > cap) vm->vars_num = cap;
    }
}

// System-information containers --------------------------------------------

static void sys_container_set(tur_vm* vm, int index, const char* text) {
    size_t len = text ? strlen(text) : 0;
    // An empty text still needs one element: a lone zero byte.
    int32_t xsize = len ? (int32_t)len : 1;
    int32_t num = vm->sys_containers[index];
    bool set = false;
    if (tur_vm_get_container(num, vm)) {
        int32_t r =
            tur_vm_change_container(num, vm, [&](const tur_container* c, tur_container* now) -> int32_t {
                size_t bytes = (size_t)xsize * (size_t)g_tur_type_size[c->type];
                if ((c->flags & CFLAG_STATIC_DATA) && smem_get_size(c->data) < bytes) return 1;
                void* data = c->data;
                if (!(c->flags & CFLAG_STATIC_DATA)) {
                    data = smem_alloc(bytes);
                    if (!data) return 1;
                }
                memset(data, 0, bytes);
                if (len) memcpy(data, text, len);
                now->data = data;
                now->xsize = xsize;
                now->ysize = 1;
                now->size = (uint64_t)xsize;
                now->flags |= CFLAG_SYSTEM;
                return 0;
            });
        set = r == 0;  // (not for a container removed meanwhile)
    }
    if (!set) {
        // Keep a stored number when its slot is free; else take any slot.
        int32_t slot = (num >= 0 && (uint32_t)num < vm->c_num && !tur_vm_get_container(num, vm)) ? num : -1;
        tur_container* c;
        num = tur_vm_new_container(slot, xsize, 1, TUR_INT8, nullptr, vm, 0, 0, &c);
        if (num < 0) return;
        vm->sys_containers[index] = num;
        c->flags |= CFLAG_SYSTEM;
        if (len) memcpy(c->data, text, len);
    }
    if (vm->screen == num) tur_vm_select_screen(num, vm);
}

void tur_vm_make_system_containers(tur_vm* vm) {
    if (!vm) return;
    sys_container_set(vm, TUR_SYS_OS_NAME, "ios");
    sys_container_set(vm, TUR_SYS_ARCH_NAME, "arm64");
    sys_container_set(vm, TUR_SYS_LANG_NAME, vm_lang());
    const char* virt[3] = {vm->base_path ? vm->base_path : "", "2:/", "3:/"};
    const int idx[3] = {TUR_SYS_CURRENT_PATH, TUR_SYS_USER_PATH, TUR_SYS_TEMP_PATH};
    for (int i = 0; i < 3; i++) {
        char* real = sfs_make_filename(nullptr, virt[i], SFS_MAKE_REAL);
        sys_container_set(vm, idx[i], real ? real : virt[i]);
        smem_free(real);
    }
}

int32_t tur_vm_info_value(tur_vm* vm) {
    int32_t v = TURINFO_MULTITOUCH | TURINFO_MIDIIN | TURINFO_MIDIOUT | TURINFO_MIDIOPTIONS |
                TURINFO_WEBSERVER | TURINFO_CLIPBOARD | TURINFO_CLIPBOARD_AV | TURINFO_GALLERY |
                TURINFO_EMAIL | TURINFO_EXPORT | TURINFO_EXPORT2 | TURINFO_IMPORT;
    window_manager* wm = vm ? vm->wm : nullptr;
    if (wm) {
        if (wm->flags & WM_FLAG_TOUCHCONTROL) v |= TURINFO_TOUCHCONTROL;
        if (wm->flags & WM_FLAG_NOWINDOW) v |= TURINFO_NOWINDOW;
        if (!wm->video.fb) v |= TURINFO_OPENGL;
    }
    return v;
}

void tur_vm_set_info_var(tur_vm* vm) {
    if (!vm || !vm->vars || vm->vars_num <= TUR_VAR_INFO) return;
    tur_vm_cell c = {};
    c.i = tur_vm_info_value(vm);
    c.type = TUR_CELL_INT;
    tur_var_store(vm->vars[TUR_VAR_INFO], c);
}

// Drawing target and transformation ----------------------------------------

// Whether the rasterisers may draw on a container: 4-byte pixels in a block
// it owns.
static bool drawable(const tur_container* c) {
    return c && g_tur_type_size[c->type] == 4 && !(c->flags & CFLAG_STATIC_DATA);
}

tur_vm_target::tur_vm_target(tur_vm* vm) {
    if (!vm) return;
    const int32_t n = vm->screen.load(std::memory_order_acquire);
    if (n == GL_SCREEN) {
        pixels = &vm->dummy_pixel;
        xsize = ysize = 1;
        screen = GL_SCREEN;
        return;
    }
    if (n < 0) return;
    // The record found is kept for the call: its block lives until the call
    // returns, even when another thread replaces or removes the container.
    tur_container* found = tur_vm_get_container(n, vm);
    if (drawable(found) && found->data && found->xsize > 0 && found->ysize > 0) {
        c = found;
        pixels = found->data;
        xsize = found->xsize;
        ysize = found->ysize;
        screen = n;
    }
}

tur_container* tur_vm_get_container_again(int32_t number, uint32_t serial, const char* what, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (c && c->serial == serial) return c;
    if (what) tur_vm_logf(vm, "%s: container %d was removed meanwhile\n", what, (int)number);
    return nullptr;
}

int32_t tur_vm_select_screen(int32_t number, tur_vm* vm) {
    if (!vm) return number;
    tur_container* c = tur_vm_get_container(number, vm);
    // The rasterisers write 4-byte pixels into a block the container owns:
    // a container that changed to other elements, or whose block belongs to
    // someone else, is let go rather than drawn past its end.
    if (c && !drawable(c)) {
        tur_vm_logf(vm, "screen: container %d has no pixels of its own; no screen selected\n", (int)number);
        c = nullptr;
    }
    if (c && c->data) {
        vm->screen.store(number, std::memory_order_release);
    } else if (number == GL_SCREEN) {
        vm->screen.store(GL_SCREEN, std::memory_order_release);
        tur_vm_gl_transform_changed(vm);
    } else {
        vm->screen.store(-1, std::memory_order_release);
    }
    return number;
}

void tur_vm_reset_transform(tur_vm* vm) {
    if (!vm) return;
    vm->transform_active = 0;
    int d = vm->matrix_depth;
    if (d < 0 || d > 15) d = vm->matrix_depth = 0;
    float* m = vm->matrix[d];
    for (int i = 0; i < 16; i++) m[i] = 0;
    m[0] = m[5] = m[10] = m[15] = 1;
}

// Paths ------------------------------------------------------------------

char* tur_vm_path_dir(const char* path) {
    if (!path) return smem_strdup("");
    const char* slash = strrchr(path, '/');
    if (!slash || slash == path) return smem_strdup("");
    size_t len = (size_t)(slash - path) + 1;
    char* out = (char*)smem_alloc(len + 1);
    if (!out) return nullptr;
    memcpy(out, path, len);
    out[len] = 0;
    return out;
}

char* tur_vm_make_full_path(const char* base, const char* name, tur_vm* vm) {
    if (!name) return nullptr;
#if defined(TUR_QS_CHECK)
    // Built-ins that take a name are marked, so that each one's open of a
    // FIFO, a device or a slow disk is tried with nothing held.
    if (const tur_qs_part* p = t_tur_qs) {
        const int32_t b = p->builtin.load(std::memory_order_relaxed);
        if (b >= 0 && b < TUR_BUILTINS && !(tur_builtin_traits[b] & TUR_BIT_NAMES)) {
            char line[160];
            snprintf(line, sizeof(line), "%s() takes a file name but is not marked as one",
                     tur_builtin_names[b]);
            tur_qs_missing_mark(b, TUR_MARK_NAME, line);
        }
    }
#endif
    size_t nlen = strlen(name);
    if (vm && vm->disk0 && nlen > 3 && name[0] == '0' && name[1] == ':' && name[2] == '/') {
        char prefix[32];
        snprintf(prefix, sizeof(prefix), "vfs%u:/", (unsigned)vm->disk0);
        char* out = smem_strdup(prefix);
        return out ? smem_strcat(out, name + 3) : nullptr;
    }
    if ((nlen >= 3 && name[1] == ':') || name[0] == '/') return smem_strdup(name);
    if (!base || !base[0]) return smem_strdup(name);
    char* out = smem_strdup(base);
    if (!out) return nullptr;
    if (base[strlen(base) - 1] != '/') out = smem_strcat(out, "/");
    return out ? smem_strcat(out, name) : nullptr;
}
