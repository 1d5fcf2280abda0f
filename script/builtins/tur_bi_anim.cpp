// Animation built-ins: thin handlers over the container animation functions
// (frames packed in a container's hidden data, state in its properties).
#include <cstring>

#include "base/smem.h"
#include "base/stime.h"
#include "script/builtins/tur_bi.h"
#include "script/tur_anim.h"

namespace {

// Without parameters the number is -1, and the handlers pass that on to the container calls. It
// has to be read before the result is written: with one parameter, the result cell is the same
// cell as a[0].
inline int32_t target(const tur_vm_cell* a, int32_t n) {
    return n > 0 ? bi_int(a[0]) : -1;
}

// One handler serves four built-in numbers, and num picks the operation. The result stays -1 when
// the call has no parameters.
int bi_frame_op(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t c = target(a, n);
    int32_t r = -1;
    if (n > 0) {
        switch (num) {
            case 128:
                r = tur_vm_unpack_frame(c, vm);
                break;
            case 129:
                r = tur_vm_pack_frame(c, vm);
                break;
            case 132:
                r = tur_vm_clone_frame(c, vm);
                break;
            case 133:
                r = tur_vm_remove_frame(c, vm);
                break;
        }
    }
    bi_set_int(res, r);
    return 0;
}

int bi_create_anim(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t number = target(a, n);
    bi_set_int(res, -1);
    if (!tur_vm_get_container(number, vm)) return 0;
    tur_hdata* h = tur_vm_get_hdata(number, vm);
    if (h) {
        // A container that is already an animation is left untouched and the call returns -1;
        // hidden data of another kind is dropped to make room.
        if (h->kind == TUR_HDATA_ANIM) return 0;
        tur_vm_remove_hdata(number, vm);
    }
    if (tur_vm_new_anim(number, TUR_HDATA_ANIM, sizeof(tur_hdata), vm) != 0) return 0;
    h = tur_vm_get_hdata(number, vm);
    if (!h) return 0;
    h->frame_count = 1;
    // The 0 before each value marks it as an integer. The value travels as raw bits, so
    // (uint32_t)-1 reads back as -1.
    tur_vm_set_prop(number, "frame", 0, 0, vm);
    tur_vm_set_prop(number, "fps", 0, 10, vm);
    tur_vm_set_prop(number, "frames", 0, 1, vm);
    tur_vm_set_prop(number, "repeat", 0, (uint32_t)-1, vm);
    h->frames = (tur_anim_frame*)smem_alloc(sizeof(tur_anim_frame));
    if (!h->frames) {
        // The count was set to 1 before the allocation, so it goes back to 0 here: it must not
        // promise a frame that has no record.
        h->frame_count = 0;
        return 0;
    }
    memset(h->frames, 0, sizeof(tur_anim_frame));
    bi_set_int(res, tur_vm_pack_frame(number, vm));
    return 0;
}

int bi_remove_anim(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t number = target(a, n);
    if (!tur_vm_get_container(number, vm)) {
        bi_set_int(res, -1);
        return 0;
    }
    tur_vm_remove_hdata(number, vm);
    bi_set_int(res, 0);
    return 0;
}

// Writes no result, so a caller that passed one parameter gets that cell back unchanged. Stopping
// changes only "play"; a start takes its start frame from "frame".
int bi_play_stop(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t number = target(a, n);
    if (!tur_vm_get_container(number, vm) || !tur_vm_get_hdata(number, vm)) return 0;
    if (num == 135) {
        tur_vm_set_prop(number, "play", 0, 0, vm);
        return 0;
    }
    tur_vm_set_prop(number, "play", 0, 1, vm);
    tur_vm_set_prop(number, "start_time", 0, stime_ticks(), vm);
    tur_vm_set_prop(number, "start_frame", 0, (uint32_t)tur_vm_get_prop_int(number, "frame", vm), vm);
    tur_vm_unpack_frame(number, vm);
    return 0;
}

}  // namespace

// The slots for 128, 129, 132 and 133 must agree with the cases in bi_frame_op, and 135 with the
// test in bi_play_stop.
void tur_bi_register_anim(tur_builtin_fn* t) {
    t[128] = bi_frame_op;
    t[129] = bi_frame_op;
    t[130] = bi_create_anim;
    t[131] = bi_remove_anim;
    t[132] = bi_frame_op;
    t[133] = bi_frame_op;
    t[134] = bi_play_stop;
    t[135] = bi_play_stop;
}
