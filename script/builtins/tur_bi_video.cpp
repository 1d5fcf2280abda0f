// Video built-ins: camera devices opened with a frame callback, their
// properties, and copying the current frame into a container from inside
// the callback, turned to match the screen.
#include "script/builtins/tur_bi_video.h"

#include <cstring>

#include "base/smem.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_bi_objects.h"
#include "wm/wm.h"

namespace {

int no_camera(tur_video*) {
    return -1;
}
int no_camera_props(tur_video*, tur_video_prop*, int) {
    return -1;
}
int no_camera_grab(tur_video*, void*, int) {
    return -1;
}

// The entries are positional: open, close, start and stop share no_camera, and the rest follow in
// the order of the struct's fields. A new operation in tur_video_driver needs its stub at the same
// position here.
const tur_video_driver g_no_driver = {no_camera,       no_camera,       no_camera,     no_camera,
                                      no_camera_props, no_camera_props, no_camera_grab};
// Never null, because tur_video_set_driver turns null into the default table. The built-ins
// therefore call through it without a test.
const tur_video_driver* g_driver = &g_no_driver;

// Given both when a record is registered and when it is looked up, so the two calls agree on the
// size.
const uint32_t VIDEO_BYTES = sizeof(tur_video);

void free_video(void* object, tur_vm*) {
    smem_free(object);
}

// Turns the script's first argument into its record. The count is tested first because a[0] exists
// only when n is at least 1; callers treat null as a failed call.
tur_video* video_of(const tur_vm_cell* a, int32_t n, tur_vm* vm) {
    if (n < 1) return nullptr;
    return (tur_video*)tur_obj_find(TUR_OBJ_VIDEO, bi_int(a[0]), VIDEO_BYTES, vm);
}

// Quarter turns of the screen, masked to 0..3; without a window manager the screen counts as not
// turned.
int32_t screen_angle(tur_vm* vm) {
    return vm->wm ? (vm->wm->screen.screen_angle & 3) : 0;
}

// Builds the record, registers it to get a number, fills it in and only then calls the driver, so
// open sees a complete record. The script gets that number, or -1 if a step failed.
int bi_video_open(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) {
        bi_set_int(res, -1);
        return 0;
    }
    tur_vm_cell cb = n > 2 ? a[2] : tur_vm_cell{};
    tur_vm_cell data = n > 3 ? a[3] : tur_vm_cell{};
    // With no third argument the callback cell becomes -1. Its top four bits are 0xF, not 0xA, so
    // the test below stores -1, meaning no callback.
    if (n <= 2) bi_set_int(cb, -1);
    {
        // The device name and flags are read but not used by any driver here.
        tur_bi_text name(bi_int(a[0]), vm);
        (void)bi_int(a[1]);
    }
    tur_video* v = (tur_video*)smem_alloc(sizeof(tur_video));
    if (!v) {
        bi_set_int(res, -1);
        return 0;
    }
    memset((void*)v, 0, sizeof(tur_video));
    int32_t number = tur_obj_new(TUR_OBJ_VIDEO, VIDEO_BYTES, v, free_video, vm);
    // No number refers to the record yet, so it is freed directly here.
    if (number < 0) {
        smem_free(v);
        bi_set_int(res, -1);
        return 0;
    }
    v->container = number;
    v->vm = vm;
    int32_t addr = bi_int(cb);
    // A code reference carries 0xA in its top four bits and the offset in the other 28: 0xA0000123
    // gives offset 0x123, while a plain 5 gives -1.
    v->callback = ((uint32_t)addr >> 28) == 0xA ? (addr & 0x0FFFFFFF) : -1;
    v->user_data = data;
    // The default driver answers -1, so until another one is set every open ends in this branch
    // and the script gets -1.
    if (g_driver->open(v) != 0) {
        tur_obj_drop(TUR_OBJ_VIDEO, number, vm);
        smem_free(v);
        number = -1;
    }
    bi_set_int(res, number);
    return 0;
}

// One handler serves three table entries; num tells which was called, so these cases must match
// the slots in tur_bi_register_video. An unknown handle leaves r at -1.
int bi_video_op(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_video* v = video_of(a, n, vm);
    int32_t r = -1;
    if (v) {
        switch (num) {
            case 137:
                r = g_driver->close(v);
                break;
            case 138:
                r = g_driver->start(v);
                break;
            case 139:
                r = g_driver->stop(v);
                break;
        }
    }
    bi_set_int(res, r);
    return 0;
}

// The container is read as pairs, id at 2k and value at 2k + 1. Number 140 passes the values to
// the driver; otherwise the driver's answers are written back over the value slots.
int bi_video_set_props(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_video* v = n >= 2 ? video_of(a, n, vm) : nullptr;
    int32_t props = n >= 2 ? bi_int(a[1]) : -1;
    tur_container* pc = tur_vm_get_container(props, vm);
    if (!v || !pc || pc->size < 2) {
        bi_set_int(res, -1);
        return 0;
    }
    // An odd last element is ignored, so 5 elements make 2 pairs, and one call handles at most
    // 4096 pairs.
    int count = (int)(pc->size / 2 > 4096 ? 4096 : pc->size / 2);
    tur_video_prop* list = (tur_video_prop*)smem_alloc(sizeof(tur_video_prop) * (size_t)count);
    if (!list) {
        bi_set_int(res, -1);
        return 0;
    }
    for (int k = 0; k < count; k++) {
        list[k].id = tur_vm_container_get_int(props, (uint64_t)k * 2, vm);
        list[k].value = num == 140 ? tur_vm_container_get_int(props, (uint64_t)k * 2 + 1, vm) : 0;
    }
    int32_t r;
    if (num == 140) {
        r = g_driver->set_props(v, list, count);
    } else {
        r = g_driver->get_props(v, list, count);
        // Values go back only after the driver reports 0, so a failed query leaves the container
        // as it was.
        if (r == 0) {
            for (int k = 0; k < count; k++) {
                int64_t value = list[k].value;
                // Orientation is reported relative to the screen, not as the driver gave it: frame
                // 1 on a screen at 3 gives (1 - 3) & 3 = 2 quarter turns.
                if (list[k].id == VIDEO_PROP_ORIENTATION)
                    value = (v->frame_orientation - screen_angle(vm)) & 3;
                tur_vm_container_set(props, (uint64_t)k * 2 + 1, (int32_t)value, vm);
            }
        }
    }
    smem_free(list);
    bi_set_int(res, r);
    return 0;
}

// Turns a square n x n block of bytes_per_pixel pixels by k quarter turns.
void turn_square(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, int32_t n, int k,
                 int bpp) {
    // Walks the destination and works out the source of each pixel, so every destination pixel is
    // written once. With k = 1 and n = 3, pixel (0, 0) comes from (2, 0), a clockwise turn; the
    // last branch serves k = 3.
    for (int32_t r = 0; r < n; r++)
        for (int32_t c = 0; c < n; c++) {
            int32_t sr, sc;
            if (k == 1) {
                sr = n - 1 - c;
                sc = r;
            } else if (k == 2) {
                sr = n - 1 - r;
                sc = n - 1 - c;
            } else {
                sr = c;
                sc = n - 1 - r;
            }
            // Strides count pixels, not bytes; bpp scales the whole offset.
            memcpy(dst + ((size_t)r * (size_t)dst_stride + (size_t)c) * (size_t)bpp,
                   src + ((size_t)sr * (size_t)src_stride + (size_t)sc) * (size_t)bpp, (size_t)bpp);
        }
}

int bi_video_capture_frame(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) {
        bi_set_int(res, -1);
        return 0;
    }
    tur_video* v = video_of(a, n, vm);
    tur_container* pc = tur_vm_get_container(bi_int(a[1]), vm);
    int bpp = (n > 2 && bi_int(a[2]) == 1) ? 1 : 4;
    int32_t flags = n > 3 ? bi_int(a[3]) : 0;
    // Set early so that each return below without a result of its own reports -1.
    bi_set_int(res, -1);
    if (!v || !pc || !pc->data) return 0;
    if (!v->in_callback) {
        tur_vm_log("video_capture_frame() can't be called outsize of the capture callback\n", vm);
        return 0;
    }
    int32_t w = v->frame_width, h = v->frame_height;
    // Sizes below zero count as 0 before the unsigned multiplication, which would otherwise wrap.
    // A 640 x 480 frame at 4 bytes needs 1228800 bytes, compared with the container's size in
    // bytes whatever its element type.
    uint64_t need = (uint64_t)(w > 0 ? w : 0) * (uint64_t)(h > 0 ? h : 0) * (uint64_t)bpp;
    uint64_t have = pc->size * (uint64_t)g_tur_type_size[pc->type];
    if (w <= 0 || h <= 0 || have < need) {
        tur_vm_logf(vm, "video_capture_frame(): wrong container size; expected: %dx%d %s\n", (int)w, (int)h,
                    bpp == 1 ? "INT8" : "PIXEL");
        return 0;
    }
    int32_t screen = screen_angle(vm);
    // Nothing to turn, or bit 0 of the flags asks for the frame unturned: the driver writes
    // straight into the container and no buffer is needed.
    if ((v->frame_orientation & 3) == screen || (flags & 1)) {
        g_driver->grab(v, pc->data, bpp);
        bi_set_int(res, 0);
        return 0;
    }
    // Cannot be 0 here, since equal angles returned above. Screen 0 and frame 1 give (0 - 1) & 3 =
    // 3.
    int k = (screen - v->frame_orientation) & 3;
    // Turning in place would overwrite pixels still to be read, so the frame is grabbed into a
    // buffer first.
    uint8_t* tmp = (uint8_t*)smem_alloc((size_t)need);
    if (!tmp) return 0;
    g_driver->grab(v, tmp, bpp);
    uint8_t* dst = (uint8_t*)pc->data;
    if (k == 2 && w != h) {
        // A half turn keeps the layout: pixel (r, c) comes from (h-1-r, w-1-c).
        for (int32_t r = 0; r < h; r++)
            for (int32_t c = 0; c < w; c++)
                memcpy(dst + ((size_t)r * (size_t)w + (size_t)c) * (size_t)bpp,
                       tmp + ((size_t)(h - 1 - r) * (size_t)w + (size_t)(w - 1 - c)) * (size_t)bpp,
                       (size_t)bpp);
    } else {
        // Square frames turn whole; a quarter turn of another frame writes
        // only the central square.
        int32_t side = w < h ? w : h;
        // Offset of the central square, the same in source and destination. For 640 x 480 the side
        // is 480 and the offset 80 pixels; the columns outside the square keep what the container
        // held.
        size_t off = ((size_t)((h - side) / 2) * (size_t)w + (size_t)((w - side) / 2)) * (size_t)bpp;
        turn_square(tmp + off, w, dst + off, w, side, k, bpp);
    }
    smem_free(tmp);
    bi_set_int(res, 0);
    return 0;
}

}  // namespace

void tur_video_set_driver(const tur_video_driver* driver) {
    g_driver = driver ? driver : &g_no_driver;
}

void tur_vm_video_frame_callback(tur_video* v) {
    if (!v || v->callback < 0 || !v->vm) return;
    // bi_video_capture_frame works only while this flag is set, so it must surround the whole run
    // of the script function. The script receives the video's number and its own user data.
    v->in_callback = 1;
    tur_vm_cell args[2];
    bi_set_int(args[0], v->container);
    args[1] = v->user_data;
    tur_vm_start start = {v->callback, args, 2};
    tur_vm_run(TUR_THREAD_VIDEO, 0, &start, 1, v->vm);
    v->in_callback = 0;
}

void tur_bi_register_video(tur_builtin_fn* t) {
    t[136] = bi_video_open;
    t[137] = bi_video_op;
    t[138] = bi_video_op;
    t[139] = bi_video_op;
    t[140] = bi_video_set_props;
    t[141] = bi_video_set_props;
    t[142] = bi_video_capture_frame;
}
