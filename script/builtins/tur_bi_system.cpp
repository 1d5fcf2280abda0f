// Dialog and system built-ins: requests for the host's dialogs (posted to
// the script window, answered on the engine thread), platform services,
// app states handed in and out, screen video capture, the command line,
// ending the application, and the dynamic-library calls this system does
// not support (nothing from a script is ever run or loaded).
#include <cstdlib>
#include <cstring>

#include "shell/kestrel.h"
#include "base/kestrel_app_state.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sservices.h"
#include "base/stime.h"
#include "platform/services.h"
#include "script/builtins/tur_bi.h"
#include "wm/wm.h"

namespace {

// The result cell is the last parameter: handlers that write a result
// before they are done reading work on a copy of the parameters.
#define BI_KEEP_ARGS()                                       \
    tur_vm_cell kept[6];                                     \
    for (int32_t i = 0; i < n && i < 6; i++) kept[i] = a[i]; \
    a = kept

enum { REQ_FDIALOG = 0, REQ_PREFS = 1, REQ_WEBSERVER = 3, REQ_TEXTINPUT = 4, REQ_VCAP = 5, REQ_MIDIOPT = 6 };

// The platform's app-state slots, installed by the application at start
// (none in programs that run without the platform's bridge).
tur_app_state_get_fn g_state_get = nullptr;
tur_app_state_set_fn g_state_set = nullptr;

kestrel_engine* engine_of(tur_vm* vm) {
    return vm->wm ? vm->wm->engine : nullptr;
}

// Posts a request to the script window; 0, or -1 when it cannot be posted.
int post(int sub, int second, tur_vm* vm) {
    if (!vm->wm || !vm->win) return -1;
    wm_event e;
    memset((void*)&e, 0, sizeof(e));
    e.type = WM_EVT_USER;
    e.x = (int16_t)sub;
    e.y = (int16_t)second;
    e.window = vm->win;
    return wm_push_events(&e, 1, vm->wm) == 0 ? 0 : -1;
}

// Waits for the host's answer; gives up when the VM or the thread stops.
template <typename F>
void wait_for(F done, int step_ms, tur_vm* vm, tur_vm_thread* thread) {
    while (!done() && vm->ready == 1 && thread->running) stime_sleep_ms(step_ms);
}

template <typename T>
T* request(T*& slot) {
    if (!slot) {
        slot = (T*)smem_alloc(sizeof(T));
        if (!slot) return nullptr;
    }
    memset((void*)slot, 0, sizeof(T));
    return slot;
}

int32_t new_text(const char* s, size_t len, tur_vm* vm) {
    if (!s) return -1;
    if (len == 0) return tur_vm_new_string_container("", vm);
    int32_t c = tur_vm_new_container(-1, (int32_t)len, 1, TUR_INT8, nullptr, vm);
    tur_container* k = tur_vm_get_container(c, vm);
    if (!k || !k->data) {
        if (c >= 0) tur_vm_remove_container(c, vm);
        return -1;
    }
    memcpy(k->data, s, len);
    return c;
}

int bi_file_dialog(TUR_BI_PARAMS) {
    BI_ARGS();
    BI_KEEP_ARGS();
    bi_set_int(res, -1);
    if (n < 3) return 0;
    // Copies: the dialog reads them on the engine thread while this thread
    // waits, holding nothing.
    tur_bi_text name(bi_int(a[0]), vm, true);
    tur_bi_text mask(bi_int(a[1]), vm, true);
    tur_bi_text id(bi_int(a[2]), vm, true);
    tur_bi_text def(n > 3 ? bi_int(a[3]) : -1, vm, true);
    if (!name.s || !id.s) return 0;
    tur_vm_fdialog_request* r = request(vm->fdialog_request);
    if (!r) return 0;
    r->name = name.s;
    r->mask = (mask.s && mask.s[0]) ? mask.s : nullptr;
    r->id = id.s;
    r->default_name = n > 3 ? def.s : nullptr;
    r->flags = n > 4 ? bi_int(a[4]) : 0;
    if (post(REQ_FDIALOG, 0, vm) != 0) return 0;
    {
        tur_vm_hold waiting(vm);
        wait_for([r] { return r->done.load() != 0; }, 100, vm, thread);
    }
    if (r->done && r->result) bi_set_int(res, new_text(r->result, strlen(r->result), vm));
    return 0;
}

int bi_prefs_dialog(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, 0);
    post(REQ_PREFS, 0, vm);
    return 0;
}

int bi_textinput_dialog(TUR_BI_PARAMS) {
    BI_ARGS();
    BI_KEEP_ARGS();
    bi_set_int(res, -1);
    tur_bi_text text(n > 0 ? bi_int(a[0]) : -1, vm, true);
    tur_bi_text name(n > 1 ? bi_int(a[1]) : -1, vm, true);
    tur_vm_textinput_request* r = request(vm->textinput_request);
    if (!r) return 0;
    r->text = n > 0 ? text.s : nullptr;
    r->name = n > 1 ? name.s : nullptr;
    if (post(REQ_TEXTINPUT, 0, vm) != 0) return 0;
    {
        tur_vm_hold waiting(vm);
        wait_for([r] { return r->done.load() != 0; }, 100, vm, thread);
    }
    if (r->done && r->result) {
        size_t len = strlen(r->result);
        if (len) bi_set_int(res, new_text(r->result, len, vm));
        smem_free(r->result);
        r->result = nullptr;
    }
    return 0;
}

int bi_open_url(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    tur_bi_text t(bi_int(a[0]), vm, true);
    if (!t.s) return 0;
    // The services may wait for the window system: nothing held.
    tur_vm_hold waiting(vm);
    if (num == 327) {
        // The services layer opens http, https and mailto links only.
        kestrel_open_url(engine_of(vm), t.s);
        return 0;
    }
    char* path = tur_vm_make_full_path(vm->base_path, t.s, vm);
    if (path) kestrel_clipboard_copy_file(engine_of(vm), path, 0);
    smem_free(path);
    return 0;
}

int bi_unsupported(TUR_BI_PARAMS) {
    BI_ARGS();
    switch (num) {
        case 328:
        case 330:
            bi_set_int(res, -1);
            break;
        case 332:
            bi_set_int(res, 0);
            break;
        default:
            break;  // dlclose, dlcall: the result cell stays as it is
    }
    return 0;
}

int bi_argc(TUR_BI_PARAMS) {
    BI_ARGS();
    kestrel_engine* e = engine_of(vm);
    bi_set_int(res, e ? e->argc : 0);
    return 0;
}

int bi_argv(TUR_BI_PARAMS) {
    BI_ARGS();
    kestrel_engine* e = engine_of(vm);
    int32_t i = n > 0 ? bi_int(a[0]) : -1;
    int32_t r = -1;
    if (e && e->argv && i >= 0 && i < e->argc && e->argv[i]) r = new_text(e->argv[i], strlen(e->argv[i]), vm);
    bi_set_int(res, r);
    return 0;
}

int bi_exit(TUR_BI_PARAMS) {
    BI_ARGS();
    kestrel_engine* e = engine_of(vm);
    if (e && n > 0) e->exit_code = bi_int(a[0]);
    thread->running = 0;
    if (vm->wm) vm->wm->exit_request = 1;
    return 0;
}

int bi_webserver_dialog(TUR_BI_PARAMS) {
    BI_ARGS();
    vm->webserver_done = 0;
    if (post(REQ_WEBSERVER, 0, vm) != 0) return 0;
    wait_for([vm] { return vm->webserver_done.load() != 0; }, 100, vm, thread);
    vm->webserver_done = 0;
    return 0;
}

int bi_midiopt_dialog(TUR_BI_PARAMS) {
    BI_ARGS();
    post(REQ_MIDIOPT, 0, vm);
    return 0;
}

int bi_system_paste(TUR_BI_PARAMS) {
    BI_ARGS();
    char* path = kestrel_clipboard_paste(engine_of(vm), n > 0 ? bi_int(a[0]) : 0);
    int32_t r = path ? new_text(path, strlen(path), vm) : -1;
    smem_free(path);
    bi_set_int(res, r);
    return 0;
}

int bi_gallery_export(TUR_BI_PARAMS) {
    BI_ARGS();
    BI_KEEP_ARGS();
    bi_set_int(res, -1);
    if (n < 1) return 0;
    tur_bi_text t(bi_int(a[0]), vm, true);
    if (!t.s) return 0;
    char* path = tur_vm_make_full_path(vm->base_path, t.s, vm);
    if (!path) return 0;
    tur_vm_quiescent(vm);  // the copy may wait for the window system
    if (num == 340)
        bi_set_int(res, kestrel_send_to_gallery(engine_of(vm), path));
    else
        bi_set_int(res, kestrel_export_import_file(engine_of(vm), path, n > 1 ? (uint32_t)bi_int(a[1]) : 0));
    smem_free(path);
    return 0;
}

int bi_set_audio_play_status(TUR_BI_PARAMS) {
    BI_ARGS();
    g_kestrel_audio_transport.play_status = (n > 0 && bi_int(a[0]) != 0) ? 1 : 0;
    return 0;
}

int bi_get_audio_event(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = 0;
    kestrel_audio_transport& t = g_kestrel_audio_transport;
    if (t.play_request.exchange(0))
        r = 1;
    else if (t.stop_request.exchange(0))
        r = 2;
    else if (t.third_request.exchange(0))
        r = 3;
    bi_set_int(res, r);
    return 0;
}

// Closes the state handed in: its stream, its temporary file, its record.
// keep: the fields stay as they were (the end of a VM that left a thread in
// its call, which may still read them).
void close_state_in(tur_vm* vm, bool keep = false) {
    kestrel_app_state* st = vm->app_state;
    if (st) {
        if (vm->app_state_in) sfs_close(vm->app_state_in);
        if ((st->flags & KESTREL_APP_STATE_TEMP) && st->path) sfs_remove_file(st->path);
        kestrel_app_state_free(st);
    }
    if (keep) return;
    vm->app_state = nullptr;
    vm->app_state_in = 0;
}

// Drops a state being written that was never handed out.
void drop_state_out(tur_vm* vm, bool keep = false) {
    if (!vm->app_state_out) return;
    void* block = sfs_get_data(vm->app_state_out);
    sfs_close(vm->app_state_out);
    smem_free(block);
    if (!keep) vm->app_state_out = 0;
}

int bi_open_app_state(TUR_BI_PARAMS) {
    BI_ARGS();
    int mode = n > 0 ? bi_int(a[0]) : 0;
    kestrel_engine* e = engine_of(vm);
    bi_set_int(res, 0);
    if (num == 344) {
        // Opening again replaces what the last open left behind.
        if (mode == 0)
            close_state_in(vm);
        else
            drop_state_out(vm);
        if (mode == 0) {
            kestrel_app_state* st = g_state_get ? g_state_get(e, 0) : nullptr;
            if (!st) return 0;
            vm->app_state = st;
            if (st->path)
                vm->app_state_in = sfs_open(e, st->path, "rb");
            else if (st->data)
                vm->app_state_in = sfs_open_in_memory(e, (char*)st->data + st->data_offset, (size_t)st->size);
            bi_set_int(res, (int32_t)vm->app_state_in);
        } else {
            void* block = smem_alloc(4);
            if (!block) return 0;
            vm->app_state_out = sfs_open_in_memory(e, block, 4);
            if (!vm->app_state_out) smem_free(block);
            bi_set_int(res, (int32_t)vm->app_state_out);
        }
        return 0;
    }
    if (mode == 0) {
        close_state_in(vm);
    } else if (vm->app_state_out) {
        sfs_handle h = vm->app_state_out;
        void* block = sfs_get_data(h);
        int64_t size = sfs_tell(h);
        sfs_close(h);
        vm->app_state_out = 0;
        if (!block) return 0;
        if (size < 0) size = 0;
        void* cut = smem_resize(block, (size_t)(size ? size : 1));
        if (cut) block = cut;
        size_t header = 0;
        void* raw = smem_detach(block, &header);
        kestrel_app_state* st = raw ? kestrel_app_state_new_data(raw, header, (uint64_t)size, 0) : nullptr;
        if (st && g_state_set)
            g_state_set(e, 1, st);
        else if (st)
            kestrel_app_state_free(st);
        else
            free(raw);
    }
    return 0;
}

int bi_video_capture(TUR_BI_PARAMS) {
    BI_ARGS();
    BI_KEEP_ARGS();
    bi_set_int(res, -1);
    tur_vm_vcap_request* r = request(vm->video_request);
    if (!r) return 0;
    if (num == 346) {
        r->setting1 = n > 0 ? bi_int(a[0]) : 30;
        r->setting2 = n > 1 ? bi_int(a[1]) : 1000;
        r->flags = n > 2 ? bi_int(a[2]) : 0;
    }
    if (post(REQ_VCAP, num == 346 ? 0 : 1, vm) != 0) return 0;
    wait_for([r] { return r->done.load() != 0; }, 10, vm, thread);
    if (r->done) bi_set_int(res, r->result);
    return 0;
}

int bi_video_capture_get_ext(TUR_BI_PARAMS) {
    BI_ARGS();
    // The video device here has no capture file.
    bi_set_int(res, -1);
    return 0;
}

int bi_video_capture_encode(TUR_BI_PARAMS) {
    BI_ARGS();
    // No encoder on this platform: the device answers -1.
    bi_set_int(res, -1);
    return 0;
}

}  // namespace

void tur_bi_set_app_state_hooks(tur_app_state_get_fn get, tur_app_state_set_fn set) {
    g_state_get = get;
    g_state_set = set;
}

void tur_bi_system_vm_deinit(tur_vm* vm, bool left) {
    close_state_in(vm, left);
    drop_state_out(vm, left);
}

void tur_bi_register_system(tur_builtin_fn* t) {
    t[324] = bi_file_dialog;
    t[325] = bi_prefs_dialog;
    t[326] = bi_textinput_dialog;
    t[327] = bi_open_url;
    for (int i = 328; i <= 332; i++) t[i] = bi_unsupported;
    t[333] = bi_argc;
    t[334] = bi_argv;
    t[335] = bi_exit;
    t[336] = bi_webserver_dialog;
    t[337] = bi_midiopt_dialog;
    t[338] = bi_open_url;
    t[339] = bi_system_paste;
    t[340] = bi_gallery_export;
    t[341] = bi_gallery_export;
    t[342] = bi_set_audio_play_status;
    t[343] = bi_get_audio_event;
    t[344] = bi_open_app_state;
    t[345] = bi_open_app_state;
    t[346] = bi_video_capture;
    t[347] = bi_video_capture;
    t[348] = bi_video_capture_get_ext;
    t[349] = bi_video_capture_encode;
}
