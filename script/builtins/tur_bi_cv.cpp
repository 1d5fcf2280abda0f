// Built-ins of the synth engine bridge: instances, offline rendering, the
// edit lock, project files, transport, song information, the time map and
// time-stamped events. Each handler reads its cells, calls the VM side and
// writes the result.
#include <cstring>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "script/builtins/tur_bi_cv.h"
#include "synth/corvid.h"

namespace {

// Turns script calls into operations on one synth engine instance, looked up by the slot number in
// parameter 0. The builtin numbers are consecutive and index the table filled at the end, so their
// order is part of the interface to scripts. Related builtins share a handler, which tells them
// apart by num. All but the two handlers that make and remove instances run inside
// tur_bi_cv_handler, which holds the instance for the length of the call. Handlers use the slot
// functions of the VM or, for simple settings, the engine's fields directly, and report a missing
// instance through their result.
enum {
    BI_CV_NEW = 167,
    BI_CV_REMOVE,
    BI_CV_GET_SAMPLE_RATE,
    BI_CV_RENDER,
    BI_CV_LOCK,
    BI_CV_UNLOCK,
    BI_CV_LOAD,
    BI_CV_FLOAD,
    BI_CV_SAVE,
    BI_CV_FSAVE,
    BI_CV_PLAY,
    BI_CV_STOP,
    BI_CV_PAUSE,
    BI_CV_RESUME,
    BI_CV_SYNC_RESUME,
    BI_CV_SET_AUTOSTOP,
    BI_CV_GET_AUTOSTOP,
    BI_CV_GET_STATUS,
    BI_CV_REWIND,
    BI_CV_VOLUME,
    BI_CV_SET_EVENT_T,
    BI_CV_SEND_EVENT,
    BI_CV_GET_CURRENT_LINE,
    BI_CV_GET_CURRENT_LINE2,
    BI_CV_GET_CURRENT_SIGNAL_LEVEL,
    BI_CV_GET_NAME,
    BI_CV_SET_NAME,
    BI_CV_GET_BASE_VERSION,
    BI_CV_GET_BPM,
    BI_CV_GET_TPL,
    BI_CV_GET_LENGTH_FRAMES,
    BI_CV_GET_LENGTH_LINES,
    BI_CV_GET_TIME_MAP,
};

// Parameter i as an integer, or the default when it is not given.
int32_t arg(const tur_vm_cell* a, int32_t n, int32_t i, int32_t def) {
    return i < n ? bi_int(a[i]) : def;
}

// Null when the slot has no instance, so callers test the engine alone. A call without parameters
// looks up slot -1.
corvid_engine* engine_of(const tur_vm_cell* a, int32_t n, tur_vm* vm) {
    tur_vm_cv_slot* s = tur_vm_cv_get(arg(a, n, 0, -1), vm);
    return s ? s->engine : nullptr;
}

// 1 signed 16-bit samples for integer containers, 2 floats for float ones.
int32_t sample_type(const tur_container* c) {
    return c->type == TUR_FLOAT32 || c->type == TUR_FLOAT64 ? 2 : 1;
}
// Bytes, not elements: render buffers are measured in 16-bit or float samples, whatever the
// container's own element size. The cast keeps the product in 64 bits.
uint64_t byte_size(const tur_container* c) {
    return c->size * (uint64_t)g_tur_type_size[c->type];
}

void bi_cv_new(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, tur_vm_cv_new(arg(a, n, 0, 0), arg(a, n, 1, 0), vm));
}

void bi_cv_remove(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, tur_vm_cv_remove(arg(a, n, 0, -1), vm));
}

void bi_cv_get_sample_rate(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_vm_cv_slot* s = tur_vm_cv_get(arg(a, n, 0, -1), vm);
    bi_set_int(res, s ? s->sample_rate : -1);
}

// Renders stereo frames into the container of parameter 1, optionally feeding the engine from the
// container of parameter 5. The result is 0 when the buffers can't be used, otherwise what the
// VM's renderer returns.
void bi_cv_render(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t slot = arg(a, n, 0, -1);
    tur_container* out = tur_vm_get_container(arg(a, n, 1, -1), vm);
    if (n < 2 || !out || !out->data || out->size == 0) {
        bi_set_int(res, 0);
        return;
    }
    int32_t out_type = sample_type(out);
    // Whole stereo frames that fit the output. 4096 INT16 elements are 8192 bytes, at 4 bytes a
    // frame 2048 frames; 4096 FLOAT32 elements are 16384 bytes, at 8 bytes a frame also 2048.
    uint64_t avail = byte_size(out) / (uint64_t)((out_type == 2 ? 4 : 2) * 2);
    int32_t frames = arg(a, n, 2, -1);
    // A negative count, which is also the default, asks for the whole container. A larger count is
    // cut to it, so the renderer can't write past the data.
    if (frames < 0 || (uint64_t)frames >= avail) frames = avail > INT32_MAX ? INT32_MAX : (int32_t)avail;
    int32_t latency = arg(a, n, 3, 0);
    uint32_t out_time = (uint32_t)arg(a, n, 4, 0);
    // Zero, given or by default, stands for the present moment.
    if (out_time == 0) out_time = stime_ticks();
    int32_t in_type = 0;
    const void* in_buf = nullptr;
    int32_t in_ch = arg(a, n, 6, 2);
    tur_container* in = tur_vm_get_container(arg(a, n, 5, -1), vm);
    if (in && in->data) {
        // Tested before frame_bytes is used as a divisor below, where zero channels would divide
        // by zero.
        if (in_ch <= 0) {
            tur_vm_logf(vm, "cv_render(): %d input channels\n", in_ch);
            bi_set_int(res, 0);
            return;
        }
        in_type = sample_type(in);
        // In 64 bits: any channel count a program passes fits.
        uint64_t frame_bytes = (uint64_t)(in_type == 2 ? 4 : 2) * (uint64_t)in_ch;
        // 1000 INT16 elements with one channel give 2000 / 2 = 1000 frames, with two channels 500.
        uint64_t in_frames = byte_size(in) / frame_bytes;
        if (in_frames == 0) {
            tur_vm_logf(vm, "cv_render(): the input container holds no frame of %d channels\n", in_ch);
            bi_set_int(res, 0);
            return;
        }
        // The renderer gets no input length, so the input is passed on only if it covers every
        // frame to be rendered. A shorter one leaves in_buf null, and the render runs with 0 input
        // channels.
        if (in_frames >= (uint64_t)frames) in_buf = in->data;
    }
    // Rendering takes the instance's lock and its time grows with the
    // frames asked: done inside a hold on the two containers.
    int32_t r;
    {
        // The block ends the hold as soon as the render returns. An input that isn't passed on
        // isn't held.
        tur_vm_hold rendering(vm, out, in_buf ? in : nullptr);
        r = tur_vm_cv_render(slot, out_type, out->data, frames, latency, out_time, in_type, in_buf,
                             in_buf ? in_ch : 0, vm);
    }
    bi_set_int(res, r);
}

void bi_cv_lock(TUR_BI_PARAMS) {
    BI_ARGS();
    // The flag is true for cv_unlock and false for cv_lock.
    bi_set_int(res, tur_vm_cv_lock(arg(a, n, 0, -1), num == BI_CV_UNLOCK, vm));
}

// cv_load, cv_fload, cv_save, cv_fsave.
void bi_cv_file(TUR_BI_PARAMS) {
    BI_ARGS();
    bool save = num == BI_CV_SAVE || num == BI_CV_FSAVE;
    bool by_name = num == BI_CV_LOAD || num == BI_CV_SAVE;
    int32_t slot = arg(a, n, 0, -1);
    // The instance is checked before the parameter count, so a missing instance gives -1001 even
    // when the file parameter is missing too.
    if (!tur_vm_cv_get(slot, vm)) {
        bi_set_int(res, -1001);
        return;
    }
    if (n < 2) {
        bi_set_int(res, -1);
        return;
    }
    int32_t r = -1;
    if (by_name) {
        // Opened (a FIFO read whole) with nothing held; a failed save keeps
        // the earlier file.
        tur_bi_named_file file(bi_int(a[1]), save, vm);
        if (file.handle && save) {
            r = tur_vm_cv_save(slot, file.handle, vm);
            // The file is told whether the save worked. If finishing it fails, a good save becomes
            // -1, while an earlier error code from the save is kept.
            if (file.finish(r == 0) != 0 && r == 0) r = -1;
        } else if (file.handle) {
            r = tur_vm_cv_load(slot, file.handle, vm);
        }
    } else {
        tur_bi_stream_copy copy(bi_handle(a[1]), save, vm);
        sfs_handle f = copy.handle;
        if (f) r = save ? tur_vm_cv_save(slot, f, vm) : tur_vm_cv_load(slot, f, vm);
        // The copy is finished even when there was no handle to work on. Its failure only replaces
        // a success, so the engine's own error code survives.
        if (copy.finish() != 0 && r == 0) r = -1;
    }
    bi_set_int(res, r);
}

void bi_cv_play(TUR_BI_PARAMS) {
    BI_ARGS();
    // n >= 2 tells the VM whether parameter 1 was given, so an explicit 0 differs from a missing
    // one.
    bi_set_int(res, tur_vm_cv_play(arg(a, n, 0, -1), arg(a, n, 1, 0), n >= 2, vm));
}

void bi_cv_stop(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, tur_vm_cv_stop(arg(a, n, 0, -1), vm));
}

void bi_cv_host(TUR_BI_PARAMS) {
    BI_ARGS();
    // Sync resume is the fallthrough case: registering this handler under another number would
    // send that code.
    int code = num == BI_CV_PAUSE    ? CORVID_HOST_PAUSE
               : num == BI_CV_RESUME ? CORVID_HOST_RESUME
                                     : CORVID_HOST_SYNC_RESUME;
    bi_set_int(res, tur_vm_cv_host(arg(a, n, 0, -1), code, vm));
}

void bi_cv_set_autostop(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_engine* e = n >= 2 ? engine_of(a, n, vm) : nullptr;
    // Any nonzero value is stored as 1, which the getter reads back through its lowest bit.
    if (e) e->autostop = bi_int(a[1]) ? 1 : 0;
    bi_set_int(res, e ? 0 : -1);
}

void bi_cv_get_autostop(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_engine* e = engine_of(a, n, vm);
    bi_set_int(res, e ? (e->autostop & 1) : 0);
}

void bi_cv_get_status(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_engine* e = engine_of(a, n, vm);
    // 1 while playing, 0 when not, -1 without an instance.
    bi_set_int(res, e ? (e->playing.load() ? 1 : 0) : -1);
}

void bi_cv_rewind(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, n >= 2 ? tur_vm_cv_rewind(bi_int(a[0]), bi_int(a[1]), vm) : -1);
}

void bi_cv_volume(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, tur_vm_cv_volume(arg(a, n, 0, -1), arg(a, n, 1, -1), vm));
}

void bi_cv_set_event_t(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    if (n >= 2) r = tur_vm_cv_set_event_t(bi_int(a[0]), bi_int(a[1]), (uint32_t)arg(a, n, 2, 0), vm);
    bi_set_int(res, r);
}

void bi_cv_send_event(TUR_BI_PARAMS) {
    BI_ARGS();
    // The slot and the two parameters after it are required. The others have defaults, -1 for the
    // fifth parameter and 0 for the rest.
    int32_t r = -1;
    if (n >= 3)
        r = tur_vm_cv_send_event(bi_int(a[0]), bi_int(a[1]), bi_int(a[2]), arg(a, n, 3, 0), arg(a, n, 4, -1),
                                 arg(a, n, 5, 0), arg(a, n, 6, 0), vm);
    bi_set_int(res, r);
}

void bi_cv_current_line(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t slot = arg(a, n, 0, -1);
    int32_t r = 0;
    if (num == BI_CV_GET_CURRENT_SIGNAL_LEVEL) {
        int32_t ch = arg(a, n, 1, 0);
        if (ch >= 0 && ch <= 2) r = tur_vm_cv_current_line(slot, ch, vm);
    } else {
        r = tur_vm_cv_current_line(slot, 2, vm);
        // The position counts in 32nds of a line. A value of 100 is returned as it is by
        // cv_get_current_line2 and as 100 / 32 = 3 here.
        if (num == BI_CV_GET_CURRENT_LINE) r /= 32;
    }
    bi_set_int(res, r);
}

void bi_cv_get_name(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_engine* e = engine_of(a, n, vm);
    // An empty name makes no container: it gives -1, like a missing instance.
    bi_set_int(res, e && e->name && e->name[0] ? tur_vm_new_string_container(e->name, vm) : -1);
}

void bi_cv_set_name(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_engine* e = n >= 2 ? engine_of(a, n, vm) : nullptr;
    if (e) {
        tur_bi_text name(bi_int(a[1]), vm);
        // A parameter that yields no text clears the name.
        corvid_set_name(e, name.s ? name.s : "");
    }
    bi_set_int(res, e ? 0 : -1);
}

void bi_cv_get_base_version(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_engine* e = engine_of(a, n, vm);
    bi_set_int(res, e ? (int32_t)e->base_version : 0);
}

void bi_cv_speed(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_engine* e = engine_of(a, n, vm);
    // The ticks per line of BI_CV_GET_TPL are the engine's speed field.
    bi_set_int(res, e ? (num == BI_CV_GET_BPM ? e->bpm : e->speed) : 0);
}

void bi_cv_length(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_engine* e = engine_of(a, n, vm);
    int32_t r = 0;
    if (e)
        r = num == BI_CV_GET_LENGTH_FRAMES ? (int32_t)corvid_get_length_frames(0, 0, e)
                                           : corvid_get_length_lines(e);
    bi_set_int(res, r);
}

void bi_cv_get_time_map(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    // All five parameters are required, and -1 covers a short call as well as an unknown
    // container. The size goes along in bytes, as the element type isn't passed.
    tur_container* c = n >= 5 ? tur_vm_get_container(bi_int(a[3]), vm) : nullptr;
    if (c)
        r = tur_vm_cv_get_time_map(bi_int(a[0]), bi_int(a[1]), bi_int(a[2]), c->data, byte_size(c),
                                   bi_int(a[4]), vm);
    bi_set_int(res, r);
}

// cv_new and cv_remove make and take instances themselves.
template <void (*F)(TUR_BI_PARAMS)>
int plain_handler(TUR_BI_PARAMS) {
    F(num, n, sp, thread, vm);
    return 0;
}

}  // namespace

// The second template argument names what a call holds besides the instance, TUR_VM_CV_READ if
// left out. A handler that starts to change more of the engine needs its kind changed here too.
// The entries end at 199, just below the module builtins.
void tur_bi_register_cv(tur_builtin_fn* t) {
    t[BI_CV_NEW] = plain_handler<bi_cv_new>;
    t[BI_CV_REMOVE] = plain_handler<bi_cv_remove>;
    t[BI_CV_GET_SAMPLE_RATE] = tur_bi_cv_handler<bi_cv_get_sample_rate>;
    t[BI_CV_RENDER] = tur_bi_cv_handler<bi_cv_render, TUR_VM_CV_TRANSPORT>;
    t[BI_CV_LOCK] = tur_bi_cv_handler<bi_cv_lock, TUR_VM_CV_LOCKING>;
    t[BI_CV_UNLOCK] = tur_bi_cv_handler<bi_cv_lock, TUR_VM_CV_LOCKING>;
    t[BI_CV_LOAD] = tur_bi_cv_handler<bi_cv_file, TUR_VM_CV_LOAD>;
    t[BI_CV_FLOAD] = tur_bi_cv_handler<bi_cv_file, TUR_VM_CV_LOAD>;
    t[BI_CV_SAVE] = tur_bi_cv_handler<bi_cv_file, TUR_VM_CV_SAVE>;
    t[BI_CV_FSAVE] = tur_bi_cv_handler<bi_cv_file, TUR_VM_CV_SAVE>;
    t[BI_CV_PLAY] = tur_bi_cv_handler<bi_cv_play, TUR_VM_CV_TRANSPORT>;
    t[BI_CV_STOP] = tur_bi_cv_handler<bi_cv_stop, TUR_VM_CV_TRANSPORT>;
    t[BI_CV_PAUSE] = tur_bi_cv_handler<bi_cv_host, TUR_VM_CV_TRANSPORT>;
    t[BI_CV_RESUME] = tur_bi_cv_handler<bi_cv_host, TUR_VM_CV_TRANSPORT>;
    t[BI_CV_SYNC_RESUME] = tur_bi_cv_handler<bi_cv_host, TUR_VM_CV_TRANSPORT>;
    t[BI_CV_SET_AUTOSTOP] = tur_bi_cv_handler<bi_cv_set_autostop>;
    t[BI_CV_GET_AUTOSTOP] = tur_bi_cv_handler<bi_cv_get_autostop>;
    t[BI_CV_GET_STATUS] = tur_bi_cv_handler<bi_cv_get_status>;
    t[BI_CV_REWIND] = tur_bi_cv_handler<bi_cv_rewind, TUR_VM_CV_TRANSPORT>;
    t[BI_CV_VOLUME] = tur_bi_cv_handler<bi_cv_volume>;
    t[BI_CV_SET_EVENT_T] = tur_bi_cv_handler<bi_cv_set_event_t>;
    t[BI_CV_SEND_EVENT] = tur_bi_cv_handler<bi_cv_send_event>;
    t[BI_CV_GET_CURRENT_LINE] = tur_bi_cv_handler<bi_cv_current_line>;
    t[BI_CV_GET_CURRENT_LINE2] = tur_bi_cv_handler<bi_cv_current_line>;
    t[BI_CV_GET_CURRENT_SIGNAL_LEVEL] = tur_bi_cv_handler<bi_cv_current_line>;
    t[BI_CV_GET_NAME] = tur_bi_cv_handler<bi_cv_get_name>;
    t[BI_CV_SET_NAME] = tur_bi_cv_handler<bi_cv_set_name, TUR_VM_CV_EDIT>;
    t[BI_CV_GET_BASE_VERSION] = tur_bi_cv_handler<bi_cv_get_base_version>;
    t[BI_CV_GET_BPM] = tur_bi_cv_handler<bi_cv_speed>;
    t[BI_CV_GET_TPL] = tur_bi_cv_handler<bi_cv_speed>;
    t[BI_CV_GET_LENGTH_FRAMES] = tur_bi_cv_handler<bi_cv_length>;
    t[BI_CV_GET_LENGTH_LINES] = tur_bi_cv_handler<bi_cv_length>;
    t[BI_CV_GET_TIME_MAP] = tur_bi_cv_handler<bi_cv_get_time_map>;
}
