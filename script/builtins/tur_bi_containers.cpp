// Container management built-ins: creation and removal, resize, rotate,
// fill, clone, element copy, size getters, flags, properties, zlib packing,
// type conversion, bit reinterpretation and the copy-and-resize call.
#include <cstring>

#include "base/formats/jpeg.h"
#include "base/smem.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_bi_objects.h"
#include "script/tur_container_ops.h"
#include "script/tur_vm_sound.h"
#include "wm/wm.h"

#define COPY_NO_AUTOROTATE 1
#define COPY_CLIPPING 2

namespace {

tur_container* get(const tur_vm_cell& c, tur_vm* vm) {
    return tur_vm_get_container(bi_int(c), vm);
}

int bi_new(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t xs = n > 0 ? bi_int(a[0]) : 1;
    int32_t ys = n > 1 ? bi_int(a[1]) : 1;
    int32_t type = n > 2 ? bi_int(a[2]) : TUR_CTYPE_PIXEL;
    // Zero-filled (scripts never get what the memory held).
    bi_set_int(res, tur_vm_new_container(-1, xs, ys, type, nullptr, vm));
    return 0;
}

// Containers a program may not change. The audio thread's lists and
// channels: it rewrites their description on every call, and a program
// changing it at the same time would race with it. For removal also static
// data, whose block belongs to the engine (an audio callback's buffer): the
// engine still writes through it, and would write into whatever took its
// slot next. Views of synth storage are the program's to remove: the
// bridge knows them by number and serial.
static bool engine_keeps(int32_t number, const char* name, bool static_too, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    bool fixed = static_too && (c && (c->flags & CFLAG_STATIC_DATA) && !c->view);
    if (!c || (!fixed && !tur_vm_audio_container(number, vm))) return false;
    tur_vm_logf(vm, "%s(): container %d belongs to the engine\n", name, (int)number);
    return true;
}

void program_remove(int32_t number, const char* name, tur_vm* vm) {
    if (engine_keeps(number, name, true, vm)) return;
    // An object's container (a mutex, a filter) takes its object with it.
    int r = tur_obj_remove(number, vm);
    if (r > 0)
        tur_vm_remove_container(number, vm);
    else if (r < 0)
        tur_vm_logf(vm, "%s() error: the object of container %d is in use\n", name, (int)number);
}

int bi_remove(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n > 0) program_remove(bi_int(a[0]), "remove", vm);
    return 0;
}

int bi_remove_with_alpha(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    int32_t number = bi_int(a[0]);
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c) return 0;
    if (c->alpha != number) program_remove(c->alpha, "remove_with_alpha", vm);
    program_remove(number, "remove_with_alpha", vm);
    return 0;
}

int bi_resize(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    int32_t xs = bi_int(a[1]);
    int32_t ys = n > 2 ? bi_int(a[2]) : -1;
    int32_t type = n > 3 ? bi_int(a[3]) : -1;
    int32_t flags = n > 4 ? bi_int(a[4]) : 0;
    if (engine_keeps(bi_int(a[0]), "resize", false, vm)) {
        bi_set_int(res, 1);
        return 0;
    }
    bi_set_int(res, tur_vm_resize_container(bi_int(a[0]), xs, ys, type, flags, vm));
    return 0;
}

int bi_rotate(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    if (engine_keeps(bi_int(a[0]), "rotate", false, vm)) {
        bi_set_int(res, 1);
        return 0;
    }
    bi_set_int(res, tur_vm_rotate_container(bi_int(a[0]), bi_int(a[1]) & 255, vm));
    return 0;
}

int bi_clean(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    int is_float = 0;
    uint32_t value = 0;
    if (n > 1) {
        is_float = a[1].type == TUR_CELL_FLOAT;
        value = a[1].u;
    }
    int64_t offset = n > 2 ? (int64_t)bi_u64(a[2]) : 0;
    int64_t count = n > 3 ? (int64_t)bi_int(a[3]) : -1;
    // An offset read as a huge unsigned number lies past every container.
    if (offset < 0) return 0;
    tur_vm_clean_container(bi_int(a[0]), is_float, value, offset, count, vm);
    return 0;
}

int bi_clone(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, n > 0 ? tur_vm_clone_container(bi_int(a[0]), vm) : -1);
    return 0;
}

// The current framebuffer into a 4-byte container, top row first unless asked.
int32_t read_screen(tur_container* d, int flags, tur_vm* vm) {
    if (!d->data || tur_vm_gl_read_screen(d->data, d->xsize, d->ysize, vm) != 0) return -1;
    if (!(flags & COPY_NO_AUTOROTATE)) img_flip_rows(d->data, d->xsize, d->ysize, 4);
    return 0;
}

int32_t read_int(const void* p, int32_t type, uint64_t i) {
    switch (type) {
        case TUR_INT8:
            return ((const int8_t*)p)[i];
        case TUR_INT16:
            return ((const int16_t*)p)[i];
        case TUR_INT32:
            return ((const int32_t*)p)[i];
        case TUR_FLOAT32:
            return tur_f2i(((const float*)p)[i]);
        default:
            return 0;
    }
}

int32_t copy_elements(tur_container* d, tur_container* s, uint64_t di, uint64_t si, uint64_t cnt,
                      uint64_t dstep, uint64_t sstep, int flags) {
    if (di >= d->size || cnt == 0 || si >= s->size || !d->data || !s->data) return -1;
    // With both steps 0 every element lands on the same place: one will do.
    if (!dstep && !sstep) cnt = 1;
    // At most as many elements as the steps find inside each container,
    // counted without products that could wrap (a step of 0 stays on one
    // element and limits nothing).
    if (dstep && cnt > (d->size - 1 - di) / dstep + 1) cnt = (d->size - 1 - di) / dstep + 1;
    if (sstep && cnt > (s->size - 1 - si) / sstep + 1) cnt = (s->size - 1 - si) / sstep + 1;
    if (dstep == 1 && sstep == 1 && d->type == s->type) {
        size_t es = (size_t)g_tur_type_size[d->type];
        memmove((char*)d->data + di * es, (const char*)s->data + si * es, (size_t)cnt * es);
        return 0;
    }
    bool clip = (flags & COPY_CLIPPING) && (d->type == TUR_INT8 || d->type == TUR_INT16);
    for (uint64_t k = 0; k < cnt; k++, di += dstep, si += sstep) {
        if (d->type == TUR_INT64 || d->type == TUR_FLOAT64) continue;
        if (clip) {
            int32_t v = read_int(s->data, s->type, si);
            if (d->type == TUR_INT8)
                ((int8_t*)d->data)[di] = (int8_t)(v < -128 ? -128 : v > 127 ? 127 : v);
            else
                ((int16_t*)d->data)[di] = (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
            continue;
        }
        if (s->type == TUR_FLOAT32 || s->type == TUR_FLOAT64) {
            float v = s->type == TUR_FLOAT32 ? ((const float*)s->data)[si] : 0.0f;
            switch (d->type) {
                case TUR_INT8:
                    ((int8_t*)d->data)[di] = (int8_t)tur_f2i(v);
                    break;
                case TUR_INT16:
                    ((int16_t*)d->data)[di] = (int16_t)tur_f2i(v);
                    break;
                case TUR_INT32:
                    ((int32_t*)d->data)[di] = tur_f2i(v);
                    break;
                case TUR_FLOAT32:
                    ((float*)d->data)[di] = v;
                    break;
                default:
                    break;
            }
        } else {
            int32_t v = read_int(s->data, s->type, si);
            switch (d->type) {
                case TUR_INT8:
                    ((int8_t*)d->data)[di] = (int8_t)v;
                    break;
                case TUR_INT16:
                    ((int16_t*)d->data)[di] = (int16_t)v;
                    break;
                case TUR_INT32:
                    ((int32_t*)d->data)[di] = v;
                    break;
                case TUR_FLOAT32:
                    ((float*)d->data)[di] = (float)v;
                    break;
                default:
                    break;
            }
        }
    }
    return 0;
}

// Another thread (an audio callback's copy among them) may remove or resize
// either container meanwhile: the copy works on the records it found.
int bi_copy(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    tur_container* d = tur_vm_get_container(n >= 2 ? bi_int(a[0]) : -1, vm);
    if (d) {
        int flags = n > 7 ? bi_int(a[7]) & 255 : 0;
        if (bi_int(a[1]) == GL_SCREEN) {
            if (g_tur_type_size[d->type] == 4) r = read_screen(d, flags, vm);
        } else if (tur_container* s = tur_vm_get_container(bi_int(a[1]), vm)) {
            uint64_t di = n > 2 ? bi_u64(a[2]) : 0;
            uint64_t si = n > 3 ? bi_u64(a[3]) : 0;
            uint64_t cnt = n > 4 ? bi_u64(a[4]) : d->size;
            uint64_t dstep = n > 5 ? bi_u64(a[5]) : 1;
            uint64_t sstep = n > 6 ? bi_u64(a[6]) : 1;
            // The values are the program's: another thread may write them
            // meanwhile (see tur_element_copy).
            tur_bi_long_work working;
            if (cnt >= TUR_BI_LONG_WORK && (d->size >= TUR_BI_LONG_WORK || s->size >= TUR_BI_LONG_WORK))
                working.emplace(vm, d, s);
            tur_element_copy values;
            r = copy_elements(d, s, di, si, cnt, dstep, sstep, flags);
        }
    }
    bi_set_int(res, r);
    return 0;
}

// Width and height of what scripts draw on when they name the screen.
void screen_size(tur_vm* vm, int32_t* w, int32_t* h) {
    if (vm->win) {
        *w = vm->win->xsize;
        *h = vm->win->ysize;
    } else {
        tur_vm_target t(vm);
        *w = t.xsize;
        *h = t.ysize;
    }
}

int bi_get_size(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = 0;
    if (n > 0) {
        int32_t number = bi_int(a[0]);
        if (number == GL_SCREEN) {
            int32_t w, h;
            screen_size(vm, &w, &h);
            switch (num) {
                case TUR_BI_GET_SIZE:
                    r = (int32_t)((uint32_t)w * (uint32_t)h);
                    break;
                case TUR_BI_GET_XSIZE:
                    r = w;
                    break;
                case TUR_BI_GET_YSIZE:
                    r = h;
                    break;
                case TUR_BI_GET_ESIZE:
                    r = 4;
                    break;
                default:
                    r = TUR_INT32;
                    break;
            }
        } else if (tur_container* c = tur_vm_get_container(number, vm)) {
            switch (num) {
                case TUR_BI_GET_SIZE:
                    r = (int32_t)((uint32_t)c->xsize * (uint32_t)c->ysize);
                    break;
                case TUR_BI_GET_XSIZE:
                    r = c->xsize;
                    break;
                case TUR_BI_GET_YSIZE:
                    r = c->ysize;
                    break;
                case TUR_BI_GET_ESIZE:
                    r = g_tur_type_size[c->type];
                    break;
                default:
                    r = c->type;
                    break;
            }
        }
    }
    bi_set_int(res, r);
    return 0;
}

int bi_get_flags(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_container* c = n > 0 ? get(a[0], vm) : nullptr;
    bi_set_int(res, c ? c->flags.load() : 0);
    return 0;
}

// The flags a program asks to change, without those that only the engine
// may change (a program that cleared CFLAG_STATIC_DATA would free a block
// that is not the container's).
int32_t program_flags(int32_t flags, const char* name, tur_vm* vm) {
    if (flags & CFLAG_ENGINE_ONLY)
        tur_vm_logf(vm, "%s(): flags %d are kept by the engine\n", name, (int)(flags & CFLAG_ENGINE_ONLY));
    return flags & ~CFLAG_ENGINE_ONLY;
}

int bi_set_flags(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    if (tur_container* c = get(a[0], vm)) c->flags |= program_flags(bi_int(a[1]), "set_flags", vm);
    return 0;
}

int bi_reset_flags(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    if (tur_container* c = get(a[0], vm)) c->flags &= ~program_flags(bi_int(a[1]), "reset_flags", vm);
    return 0;
}

int bi_prop(TUR_BI_PARAMS) {
    BI_ARGS();
    if (num == TUR_BI_GET_PROP) {
        tur_vm_cell r;
        memset(&r, 0, sizeof(r));
        if (n > 2) r = a[2];
        if (n >= 2) {
            tur_bi_text name(bi_int(a[1]), vm);
            tur_symbol* s = name.s ? tur_vm_find_prop(bi_int(a[0]), name.s, vm) : nullptr;
            const int32_t type = s ? tur_prop_type(s) : -1, bits = s ? tur_prop_bits(s) : 0;
            if (type == TUR_SYM_INT) {
                bi_set_int(r, bits);
            } else if (type == TUR_SYM_FLOAT) {
                float f;
                memcpy(&f, &bits, 4);
                bi_set_float(r, f);
            }
        }
        res.u = r.u;
        res.type = r.type;
        return 0;
    }
    // set_prop without a value is ignored.
    if (n < 3) return 0;
    tur_bi_text name(bi_int(a[1]), vm);
    if (name.s) tur_vm_set_prop(bi_int(a[0]), name.s, a[2].type == TUR_CELL_FLOAT, a[2].u, vm);
    return 0;
}

int bi_remove_prop(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    tur_bi_text name(bi_int(a[1]), vm);
    tur_symbol* s = name.s ? tur_vm_find_prop(bi_int(a[0]), name.s, vm) : nullptr;
    if (s) __atomic_store_n(&s->type, TUR_SYM_REMOVED, __ATOMIC_RELAXED);
    return 0;
}

int bi_remove_props(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_container* c = n > 0 ? get(a[0], vm) : nullptr;
    if (c) tur_vm_remove_props(bi_int(a[0]), vm);
    return 0;
}

int bi_get_proplist(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    // The names are copied out in one pass over the table; each then
    // becomes a container of its own, with a quiescent point after each:
    // a list of many properties holds back no other thread's memory.
    char* names = nullptr;
    size_t count = 0;
    {
        tur_container* c = n > 0 ? get(a[0], vm) : nullptr;
        tur_container_ext* e = c ? tur_ext(c) : nullptr;
        tur_symtab_item* items = e ? tur_symtab_to_array(&e->props, &count) : nullptr;
        size_t bytes = 0;
        for (size_t i = 0; i < count; i++) bytes += strlen(items[i].name) + 1;
        names = bytes ? (char*)smem_alloc(bytes) : nullptr;
        for (size_t i = 0, at = 0; names && i < count; i++) {
            const size_t len = strlen(items[i].name) + 1;
            memcpy(names + at, items[i].name, len);
            at += len;
        }
        smem_free(items);
    }
    tur_vm_quiescent(vm);
    if (names && count <= INT32_MAX) r = tur_vm_new_container(-1, (int32_t)count, 1, TUR_INT32, nullptr, vm);
    const char* name = names;
    for (size_t i = 0; r >= 0 && i < count; i++) {
        const int32_t item = tur_vm_new_string_container(name, vm);
        name += strlen(name) + 1;
        // Found anew: another thread may have changed the list meanwhile.
        tur_container* k = tur_vm_get_container(r, vm);
        if (k && k->type == TUR_INT32 && k->data && i < k->size) ((int32_t*)k->data)[i] = item;
        tur_vm_quiescent(vm);
    }
    smem_free(names);
    bi_set_int(res, r);
    return 0;
}

int bi_remove_proplist(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    const int32_t number = bi_int(a[0]);
    // The list is read anew for each item, with a quiescent point between.
    for (uint64_t i = 0;; i++) {
        tur_container* c = tur_vm_get_container(number, vm);
        if (!c || i >= c->size) break;
        const int32_t item = tur_vm_container_get_int(number, i, vm);
        if (item != number) program_remove(item, "remove_proplist", vm);
        tur_vm_quiescent(vm);
    }
    program_remove(number, "remove_proplist", vm);
    return 0;
}

int bi_convert_type(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2 || engine_keeps(bi_int(a[0]), "convert_type", false, vm)) {
        bi_set_int(res, 1);
        return 0;
    }
    bi_set_int(res, tur_vm_convert_container_type(bi_int(a[0]), bi_int(a[1]), vm));
    return 0;
}

int bi_show_memory_debug_messages(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n > 0) vm->c_debug = bi_int(a[0]) ? 1 : 0;
    return 0;
}

int bi_zlib_pack(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, n > 0 ? tur_vm_zlib_pack(bi_int(a[0]), n > 1 ? bi_int(a[1]) : -1, vm) : -1);
    return 0;
}

int bi_zlib_unpack(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, n > 0 ? tur_vm_zlib_unpack(bi_int(a[0]), vm) : -1);
    return 0;
}

int bi_reinterpret_type(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n != 3) return 0;
    uint32_t bits = a[0].u;
    int to_float = bi_int(a[1]);
    int32_t width = bi_int(a[2]);
    if (to_float) {
        if (width <= 32) {
            res.u = bits;
        } else {
            double d;
            int64_t v = (int32_t)bits;
            memcpy(&d, &v, 8);
            res.f = (float)d;
        }
        res.type = TUR_CELL_FLOAT;
    } else {
        if (width <= 32) {
            res.u = bits;
        } else {
            float f;
            memcpy(&f, &bits, 4);
            double d = f;
            uint64_t v;
            memcpy(&v, &d, 8);
            res.u = (uint32_t)v;
        }
        res.type = TUR_CELL_INT;
    }
    return 0;
}

int bi_copy_and_resize(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_container* d = tur_vm_get_container(n >= 2 ? bi_int(a[0]) : -1, vm);
    tur_container* s = tur_vm_get_container(n >= 2 ? bi_int(a[1]) : -1, vm);
    if (!d || !s) {
        if (n >= 1) bi_set_int(res, -1);
        return 0;
    }
    if (d->type != s->type) {
        tur_vm_logf(vm, "copy_and_resize(): destination type must be = src type\n");
        bi_set_int(res, -1);
        return 0;
    }
    tur_copy_params p;
    memset(&p, 0, sizeof(p));
    p.dst = d->data;
    p.src = s->data;
    p.type = d->type;
    p.flags = n > 2 ? bi_int(a[2]) : RESIZE_INTERP1;
    p.dst_xsize = d->xsize;
    p.dst_ysize = d->ysize;
    p.src_xsize = s->xsize;
    p.src_ysize = s->ysize;
    if (n == 11) {
        p.dx = bi_int(a[3]);
        p.dy = bi_int(a[4]);
        p.dw = bi_int(a[5]);
        p.dh = bi_int(a[6]);
        p.sx = bi_int(a[7]);
        p.sy = bi_int(a[8]);
        p.sw = bi_int(a[9]);
        p.sh = bi_int(a[10]);
    }
    tur_bi_long_work working;
    if (d->size + s->size >= TUR_BI_LONG_WORK) working.emplace(vm, d, s);
    tur_data_copy_and_resize(&p);
    bi_set_int(res, 0);
    return 0;
}

}  // namespace

void tur_bi_register_containers(tur_builtin_fn* t) {
    t[0] = bi_new;
    t[1] = bi_remove;
    t[2] = bi_remove_with_alpha;
    t[3] = bi_resize;
    t[4] = bi_rotate;
    t[5] = bi_clean;
    t[6] = bi_clone;
    t[7] = bi_copy;
    for (int i = TUR_BI_GET_SIZE; i <= TUR_BI_GET_TYPE; i++) t[i] = bi_get_size;
    t[13] = bi_get_flags;
    t[14] = bi_set_flags;
    t[15] = bi_reset_flags;
    t[TUR_BI_GET_PROP] = bi_prop;
    t[TUR_BI_SET_PROP] = bi_prop;
    t[18] = bi_remove_prop;
    t[19] = bi_remove_props;
    t[20] = bi_get_proplist;
    t[21] = bi_remove_proplist;
    t[22] = bi_convert_type;
    t[23] = bi_show_memory_debug_messages;
    t[24] = bi_zlib_pack;
    t[25] = bi_zlib_unpack;
    t[306] = bi_reinterpret_type;
    t[322] = bi_copy_and_resize;
}
