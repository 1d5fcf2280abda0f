// Text built-ins: the VM's font table, layout of UTF-8 text into lines
// with optional word wrapping, measuring, and drawing every glyph as a
// container image so that text is transformed, tinted and blended like any
// image.
#include <climits>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/smem.h"
#include "base/sutf.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_draw.h"

namespace {

struct text_line {
    int32_t start, end, xsize, ysize;
};

// A scratch array of one call: short texts stay on the stack, longer ones
// grow a block of their own. Every call has its own, so script threads
// measuring and printing at once never share one.
template <typename T, int N>
struct scratch {
    T local[N];
    T* p = local;
    size_t cap = N;
    scratch() = default;
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    ~scratch() {
        if (p != local) smem_free(p);
    }
    // Room for at least count items; false when out of memory.
    bool reserve(size_t count) {
        if (count <= cap) return true;
        size_t want = cap * 2;
        while (want < count) want *= 2;
        T* q = (T*)smem_alloc(want * sizeof(T));
        if (!q) return false;
        memcpy(q, p, cap * sizeof(T));
        if (p != local) smem_free(p);
        p = q;
        cap = want;
        return true;
    }
};

const tur_vm_font* font_of(int32_t ch, tur_vm* vm) {
    for (int32_t i = 0; i < vm->fonts_num; i++) {
        const tur_vm_font& f = vm->fonts[i];
        if ((uint32_t)f.container < vm->c_num && f.first_char <= ch && ch <= f.last_char) return &f;
    }
    return nullptr;
}

// Wrapping classes of codes below 128: 0 blanks, 1 breaks after, 2 words.
int char_class(int32_t c) {
    if (c >= 128) return 2;
    if (c <= 32) return 0;
    if (c == 127 || strchr("\"#$%&'*+/<=>[\\]^{|}~", (char)c)) return 1;
    return 2;
}

}  // namespace

void tur_draw_text(const char* text, int64_t length, int32_t flags, uint32_t color, int32_t max_xsize,
                   int32_t* out_xsize, int32_t* out_ysize, int measure_only, float x, float y, tur_vm* vm,
                   const tur_container* from) {
    if (out_xsize) *out_xsize = 0;
    if (out_ysize) *out_ysize = 0;
    if (!out_xsize && !out_ysize && vm->transparency == 0) return;
    if (!text || length <= 0) return;
    // Decode.
    scratch<int32_t, 256> codes;
    scratch<text_line, 16> line_table;
    int64_t count = 0;
    {
        // Its time grows with the text: a long one is read inside a hold on
        // its container.
        std::optional<tur_vm_hold> reading;
        if (from && (uint64_t)length >= TUR_BI_LONG_WORK) reading.emplace(vm, from);
        for (int64_t pos = 0; pos < length && text[pos];) {
            int32_t code = 0;
            int used = sutf8_decode_char_n(text + pos, (size_t)(length - pos), &code);
            if (used <= 0) used = 1;
            if (!codes.reserve((size_t)count + 1)) return;
            codes.p[count++] = code;
            pos += used;
        }
    }
    const int32_t* cp = codes.p;
    // The text is decoded into this call's own codes: from here on nothing
    // found before is used, and each glyph looks its font up anew, after a
    // quiescent point (a long text lets other threads' memory go).
    tur_vm_quiescent(vm);
    // Lay out.
    const tur_vm_font* space = font_of(32, vm);
    int32_t space_h = space ? space->char_ysize : 0;
    int64_t lines = 0, widest = 0, total = 0;
    int64_t w = 0, h = 0, b = 0, bw = 0, bh = 0, start = 0;
    bool wrap = max_xsize > 0;
    for (int64_t t = 0; t <= count; t++) {
        int32_t c = t < count ? cp[t] : 10;
        int64_t end = -1, next = 0;
        bool newline = c == 10;
        if (newline) {
            end = t, next = t + 1;
        } else {
            const tur_vm_font* f = font_of(c, vm);
            int64_t cw = f ? f->char_xsize : 0, ch = f ? f->char_ysize : 0;
            if (!wrap) {
                w += cw, h = std::max(h, ch);
            } else if (w + cw <= max_xsize) {
                if (c < 128 && char_class(c) <= 1) b = t + 1, bw = w, bh = h;
                w += cw, h = std::max(h, ch);
            } else {
                if (cw > max_xsize) {
                    lines = 0, widest = 0, total = 0;
                    break;
                }
                int cls = char_class(c);
                if (cls == 2 && b == 0) cls = 1;
                if (cls == 0) continue;
                if (cls == 1) {
                    end = t, next = t;
                } else {
                    end = b, next = b, w = bw, h = bh;
                }
            }
        }
        if (end < 0) continue;
        if (!line_table.reserve((size_t)lines + 1)) return;
        text_line& L = line_table.p[lines++];
        L.start = (int32_t)start, L.end = (int32_t)end, L.xsize = (int32_t)w,
        L.ysize = (int32_t)std::max<int64_t>(h, space_h);
        widest = std::max<int64_t>(widest, w);
        total += L.ysize;
        if (wrap && b != 0)
            while (next < count - 1 && cp[next] == 32) next++;
        start = next;
        t = next - 1;  // the loop goes on at the next line's start
        w = h = b = bw = bh = 0;
    }
    if (out_xsize) *out_xsize = (int32_t)widest;
    if (out_ysize) *out_ysize = (int32_t)total;
    if ((measure_only & 1) || vm->transparency == 0 || lines == 0) return;
    float y0 = (flags & 2) ? y - (float)total : ((flags & 1) ? y : y - (float)(total / 2));
    const text_line* ls = line_table.p;
    // The font images as their first glyphs found them: later glyphs find
    // them again by their serials, and a font image removed meanwhile ends
    // the drawing (its number may name another container by now).
    struct found_font {
        int32_t number;
        uint32_t serial;
    } found[8];
    int nfound = 0;
    for (int64_t i = 0; i < lines; i++) {
        const text_line& L = ls[i];
        float x0 = (flags & 8) ? x - (float)L.xsize : ((flags & 4) ? x : x - (float)(L.xsize / 2));
        for (int64_t k = L.start; k < L.end; k++) {
            tur_vm_quiescent(vm);
            const tur_vm_font* f = font_of(cp[k], vm);
            if (!f) continue;
            int j = 0;
            while (j < nfound && found[j].number != f->container) j++;
            if (j < nfound) {
                if (!tur_vm_get_container_again(found[j].number, found[j].serial, "print()", vm)) return;
            } else if (const tur_container* fc = tur_vm_get_container(f->container, vm)) {
                if (nfound < (int)std::size(found)) found[nfound++] = {f->container, fc->serial};
            } else {
                continue;
            }
            // A font may start at any code, negative ones too: the cell and
            // its place in the grid are worked out in 64 bits.
            int64_t cell = (int64_t)cp[k] - f->first_char;
            int64_t cols = f->grid_xsize ? f->grid_xsize : 1;
            int64_t sx = (cell % cols) * f->xstep + f->xoff, sy = (cell / cols) * f->ystep + f->yoff;
            if (sx <= INT32_MAX && sy <= INT32_MAX)
                tur_draw_container(f->container, (int32_t)sx, (int32_t)sy, f->src_xsize, f->src_ysize, color,
                                   vm, x0, y0 + (float)(L.ysize - f->char_ysize), f->char_xsize,
                                   f->char_ysize);
            x0 += f->char_xsize;
        }
        y0 += (float)L.ysize;
    }
}

namespace {

// The text selection of print and the measuring built-ins (the record as
// found stays until the call returns).
const tur_container* select_text(int32_t number, int32_t offset, int32_t size, tur_vm* vm, const char** p,
                                 int64_t* len) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data || c->size == 0) return nullptr;
    int64_t bytes = (int64_t)(c->size * (uint64_t)g_tur_type_size[c->type]);
    int64_t off = offset > 0 ? offset : 0;
    if (off >= bytes) return nullptr;
    int64_t n = bytes - off;
    if (size > 0 && size < n) n = size;
    *p = (const char*)c->data + off;
    *len = n;
    return c;
}

int bi_print(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    const char* p;
    int64_t len;
    const tur_container* c =
        select_text(bi_int(a[0]), n > 6 ? bi_int(a[6]) : 0, n > 7 ? bi_int(a[7]) : 0, vm, &p, &len);
    if (!c) return 0;
    uint32_t col = n > 3 ? (a[3].type == TUR_CELL_FLOAT ? bi_handle(a[3]) : (uint32_t)a[3].i) : 16777215;
    tur_draw_text(p, len, n > 4 ? bi_int(a[4]) : 0, col, n > 5 ? bi_int(a[5]) : 0, nullptr, nullptr, 0,
                  n > 1 ? bi_float(a[1]) : 0, n > 2 ? bi_float(a[2]) : 0, vm, c);
    return 0;
}

int bi_text_size(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    // Parameters are read before the result cell (the last of them) is reset.
    int32_t number = bi_int(a[0]), flags = n > 1 ? bi_int(a[1]) : 0, max_xsize = n > 2 ? bi_int(a[2]) : 0;
    int32_t offset = n > 3 ? bi_int(a[3]) : 0, size = n > 4 ? bi_int(a[4]) : 0;
    bi_set_int(res, 0);
    const char* p;
    int64_t len;
    const tur_container* c = select_text(number, offset, size, vm, &p, &len);
    if (!c) return 0;
    int32_t w = 0, h = 0;
    tur_draw_text(p, len, flags, 0, max_xsize, &w, &h, 1, 0, 0, vm, c);
    int32_t r = num == 106 ? w : (num == 107 ? h : (int32_t)(((uint32_t)h << 16) + ((uint32_t)w & 65535)));
    bi_set_int(res, r);
    return 0;
}

int bi_set_font(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    int32_t first = bi_int(a[0]), number = bi_int(a[1]);
    int32_t v[13];
    for (int i = 0; i < 13; i++) v[i] = i < n ? bi_int(a[i]) : 0;
    tur_vm_font* f = nullptr;
    bool fresh = false;
    for (int32_t i = 0; i < vm->fonts_num && !f; i++)
        if (vm->fonts[i].first_char == first) f = &vm->fonts[i];
    if (!f) {
        for (int32_t i = 0; i < vm->fonts_num && !f; i++)
            if (vm->fonts[i].container == -1) f = &vm->fonts[i];
        if (!f) {
            bi_set_int(res, 1);
            return 0;
        }
        fresh = true;
        *f = {};
        f->last_char = 255;
        f->char_xsize = f->char_ysize = 8;
        f->grid_xsize = f->grid_ysize = 16;
        f->src_xsize = f->xstep = 8;
        f->src_ysize = f->ystep = 8;
    }
    bool container_changed = f->container != number;
    f->container = number;
    f->first_char = first;
    if (n > 2 && v[2] > 0) f->grid_xsize = (uint16_t)v[2];
    if (n > 3 && v[3] > 0) {
        f->grid_ysize = (uint16_t)v[3];
        if (fresh && n > 2 && v[2] > 0) {
            // The grid's last code, kept inside the int range.
            int64_t last = (int64_t)first + (int64_t)v[3] * v[2] - 1;
            f->last_char = last > INT32_MAX ? INT32_MAX : (int32_t)last;
        }
    }
    if (fresh || container_changed) {
        tur_container* c = tur_vm_get_container(number, vm);
        if (c) {
            f->char_xsize = (uint16_t)(f->grid_xsize ? c->xsize / f->grid_xsize : 0);
            f->char_ysize = (uint16_t)(f->grid_ysize ? c->ysize / f->grid_ysize : 0);
        }
        f->src_xsize = f->xstep = f->char_xsize;
        f->src_ysize = f->ystep = f->char_ysize;
    }
    if (n > 4 && v[4] != 0 && v[4] > 0) f->last_char = v[4];
    uint16_t* fields[8] = {&f->char_xsize, &f->char_ysize, &f->src_xsize, &f->src_ysize,
                           &f->xoff,       &f->yoff,       &f->xstep,     &f->ystep};
    for (int i = 0; i < 8; i++)
        if (n > 5 + i && v[5 + i] > 0) *fields[i] = (uint16_t)v[5 + i];
    bi_set_int(res, 0);
    return 0;
}

int bi_get_font(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    const tur_vm_font* f = font_of(bi_int(a[0]), vm);
    bi_set_int(res, f ? f->container : -1);
    return 0;
}

}  // namespace

void tur_bi_register_text(tur_builtin_fn* t) {
    t[105] = bi_print;
    t[106] = t[107] = t[108] = bi_text_size;
    t[109] = bi_set_font;
    t[110] = bi_get_font;
}
