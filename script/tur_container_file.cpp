// The "turoCONT" container file: a flat list of named chunks (name, zero
// byte, 64-bit size, payload) holding one container's description, data,
// properties and animation frames. Readers skip chunks they don't know.
#include <cstring>
#include <optional>

#include "base/formats/jpeg.h"
#include "base/smem.h"
#include "script/tur_anim.h"
#include "script/tur_container.h"
#include "script/tur_container_io.h"
#include "script/tur_vm.h"

// Bits that describe the saving program's memory or OpenGL objects.
// The most a file without a "data" chunk may make the reader allocate.
#define NO_DATA_LIMIT (16u << 20)

#define CFLAG_NOT_STORED (CFLAG_STATIC_DATA | CFLAG_GL_FRAMEBUFFER | CFLAG_GL_DEPTH | CFLAG_GL_PROGRAM)

static void put_le(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

static bool put_bytes(const void* p, size_t n, sfs_handle f) {
    return n == 0 || sfs_write(p, 1, n, f) == n;
}

int tur_cont_write_chunk_header(uint64_t size, const char* name, sfs_handle f) {
    size_t len = strlen(name) + 1;
    uint8_t s[8];
    put_le(s, size, 8);
    if (!put_bytes(name, len, f) || !put_bytes(s, 8, f)) return -1;
    return 0;
}

static bool chunk(const char* name, const void* payload, uint64_t size, sfs_handle f) {
    return tur_cont_write_chunk_header(size, name, f) == 0 && put_bytes(payload, (size_t)size, f);
}

// The hidden data of a container's record (null for none).
static const tur_hdata* hdata_of(const tur_container* c) {
    tur_container_ext* e = c ? tur_ext(c) : nullptr;
    return e ? __atomic_load_n(&e->hdata, __ATOMIC_ACQUIRE) : nullptr;
}

static uint64_t hdata_size(const tur_hdata* h) {
    if (!h) return 0;
    if (h->kind != TUR_HDATA_ANIM) return 1;
    uint64_t size = 5;
    if (h->frames)
        for (uint32_t i = 0; i < h->frame_count; i++)
            size += 25 + (h->frames[i].packed ? smem_get_size(h->frames[i].packed) : 0);
    return size;
}

uint64_t tur_vm_hdata_size(int32_t number, tur_vm* vm) {
    return hdata_size(hdata_of(tur_vm_get_container(number, vm)));
}

static uint64_t write_hdata(const tur_hdata* h, sfs_handle f) {
    if (!h) return 0;
    uint8_t kind = h->kind;
    if (!put_bytes(&kind, 1, f)) return 0;
    if (kind != TUR_HDATA_ANIM) return 1;
    uint32_t count = h->frames ? h->frame_count : 0;
    uint8_t b[25];
    put_le(b, count, 4);
    if (!put_bytes(b, 4, f)) return 1;
    uint64_t written = 5;
    for (uint32_t i = 0; i < count; i++) {
        const tur_anim_frame* fr = &h->frames[i];
        uint64_t len = fr->packed ? smem_get_size(fr->packed) : 0;
        b[0] = (uint8_t)fr->type;
        put_le(b + 1, (uint64_t)(int64_t)fr->xsize, 8);
        put_le(b + 9, (uint64_t)(int64_t)fr->ysize, 8);
        put_le(b + 17, len, 8);
        if (!put_bytes(b, 25, f)) return written;
        written += 25;
        if (!put_bytes(fr->packed, (size_t)len, f)) return written;
        written += len;
    }
    return written;
}

uint64_t tur_vm_write_hdata(int32_t number, sfs_handle f, tur_vm* vm) {
    return write_hdata(hdata_of(tur_vm_get_container(number, vm)), f);
}

uint64_t tur_file_bytes_left(sfs_handle f) {
    int64_t pos = sfs_tell(f);
    if (pos < 0 || sfs_seek(f, 0, SEEK_END) != 0) return 0;
    int64_t end = sfs_tell(f);
    sfs_seek(f, pos, SEEK_SET);
    return end > pos ? (uint64_t)(end - pos) : 0;
}

uint64_t tur_vm_read_hdata(int32_t number, sfs_handle f, tur_vm* vm) {
    uint8_t kind;
    if (sfs_read(&kind, 1, 1, f) != 1) return 0;
    tur_container* c = tur_vm_get_container(number, vm);
    if (kind != TUR_HDATA_ANIM || !c) return 1;
    if (tur_vm_new_anim(number, TUR_HDATA_ANIM, sizeof(tur_hdata), vm) != 0) return 1;
    tur_hdata* h = tur_vm_get_hdata(number, vm);
    if (!h) return 1;
    uint8_t b[24];
    if (sfs_read(b, 1, 4, f) != 4) return 1;
    uint32_t count = (uint32_t)get_le(b, 4);
    // Every frame takes at least 25 bytes: a count the file can't hold is damage.
    if (count > tur_file_bytes_left(f) / 25) return 5 + 1;
    if (!count) return 5;
    h->frames = (tur_anim_frame*)smem_alloc((size_t)count * sizeof(tur_anim_frame));
    if (!h->frames) return 5;
    memset(h->frames, 0, (size_t)count * sizeof(tur_anim_frame));
    uint64_t consumed = 5;
    uint32_t good = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t type;
        if (sfs_read(&type, 1, 1, f) != 1) break;
        if (sfs_read(b, 1, 24, f) != 24) {
            consumed += 1;
            break;
        }
        int64_t xs = (int64_t)get_le(b, 8), ys = (int64_t)get_le(b + 8, 8);
        uint64_t len = get_le(b + 16, 8);
        // Frames the animation code could not use, or longer than the file, end the reading.
        if (type >= TUR_CTYPES || (int32_t)xs < 1 || (int32_t)ys < 1 || len > tur_file_bytes_left(f)) {
            consumed += 25;
            break;
        }
        // So does a frame larger than its packed pixels can inflate to, or
        // than any picture may be: unpacking it would reserve that much.
        uint64_t elements = (uint64_t)(uint32_t)xs * (uint32_t)ys;
        if (elements > img_max_pixels() || elements * g_tur_type_size[type] > len * TUR_ZLIB_MAX_RATIO) {
            tur_vm_logf(vm, "Container loading: frame %u of %d x %d is larger than its data or the limit\n",
                        i, (int)(int32_t)xs, (int)(int32_t)ys);
            consumed += 25;
            break;
        }
        void* packed = nullptr;
        if (len) {
            packed = smem_alloc((size_t)len);
            if (!packed || sfs_read(packed, 1, (size_t)len, f) != len) {
                smem_free(packed);
                consumed += 25;
                break;
            }
        }
        h->frames[i].type = type;
        h->frames[i].xsize = (int32_t)xs;
        h->frames[i].ysize = (int32_t)ys;
        h->frames[i].packed = packed;
        consumed += 25 + len;
        good++;
    }
    // Only frames read whole count.
    h->frame_count = good;
    return consumed;
}

int32_t tur_cont_save(int32_t number, sfs_handle f, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !f) return -1;
    const uint32_t serial = c->serial;
    uint8_t b[8];
    uint8_t four = 4, type = (uint8_t)c->type;
    bool ok = chunk("turoCONT", nullptr, 0, f) && chunk("colorlen", &four, 1, f) &&
              chunk("intlen", &four, 1, f) && chunk("floatlen", &four, 1, f) && chunk("type", &type, 1, f);
    put_le(b, (uint32_t)c->flags, 4);
    ok = ok && chunk("flags", b, 4, f);
    put_le(b, (uint32_t)c->xsize, 4);
    ok = ok && chunk("xsize", b, 4, f);
    put_le(b, (uint32_t)c->ysize, 4);
    ok = ok && chunk("ysize", b, 4, f);
    put_le(b, (uint32_t)c->key, 3);
    if (ok && c->data) {
        // Written inside a hold on the record; the properties and frames
        // come from the record found after it, of the same container: one
        // removed meanwhile fails the save (its number may name another).
        std::optional<tur_vm_hold> writing;
        if (c->size >= TUR_LONG_WORK) writing.emplace(vm, c);
        ok = chunk("data", c->data, c->size * (uint64_t)g_tur_type_size[c->type], f);
        if (writing) {
            writing.reset();
            c = tur_vm_get_container_again(number, serial, "Container saving", vm);
            if (!c) return -1;
        }
    }
    ok = ok && chunk("key color", b, 3, f) && chunk("create", nullptr, 0, f);
    if (tur_container_ext* e = ok ? tur_ext(c) : nullptr) {
        size_t n = 0;
        tur_symtab_item* props = tur_symtab_to_array(&e->props, &n);
        for (size_t i = 0; ok && i < n; i++) {
            uint8_t p[5];
            p[0] = props[i].type == TUR_SYM_FLOAT ? 1 : 0;
            put_le(p + 1, (uint32_t)props[i].val.i, 4);
            ok = put_bytes("P", 1, f) && chunk(props[i].name, p, 5, f);
        }
        smem_free(props);
        const tur_hdata* h = hdata_of(c);
        uint64_t hsize = hdata_size(h);
        if (ok && hsize)
            ok = tur_cont_write_chunk_header(hsize, "hdata", f) == 0 && write_hdata(h, f) == hsize;
    }
    return ok ? 0 : -1;
}

static bool skip(sfs_handle f, uint64_t size, uint64_t consumed) {
    if (consumed >= size) return true;
    uint64_t rest = size - consumed;
    if (rest > (uint64_t)INT64_MAX) return false;
    return sfs_seek(f, (int64_t)rest, SEEK_CUR) == 0;
}

// Reads up to n bytes (n <= 8) of a payload into the low bytes of a value.
static uint64_t read_small(sfs_handle f, uint64_t size, int n, uint64_t* consumed) {
    uint8_t b[8] = {0};
    size_t want = size < (uint64_t)n ? (size_t)size : (size_t)n;
    size_t got = sfs_read(b, 1, want, f);
    *consumed += got;
    return get_le(b, n);
}

int32_t tur_cont_load(sfs_handle f, tur_vm* vm) {
    uint8_t floatlen = 4;
    int32_t type = 0, xsize = 0, ysize = 0, flags = 0, key = 0;
    void* data = nullptr;
    int32_t number = -1;
    tur_container* made = nullptr;
    for (;;) {
        char name[65];
        int len = 0;
        for (; len < 64; len++) {
            int ch = sfs_getc(f);
            if (ch < 0) break;
            name[len] = (char)ch;
            if (ch == 0) break;
        }
        name[len < 64 ? len : 63] = 0;
        uint8_t sb[8];
        if (sfs_read(sb, 1, 8, f) != 8) break;
        uint64_t size = get_le(sb, 8);
        uint64_t used = 0;
        if (name[0] == 'P') {
            if (number >= 0) {
                uint8_t t;
                if (sfs_read(&t, 1, 1, f) != 1 || (t & 0x80)) break;
                used = 1;
                uint64_t rest = size > 1 ? size - 1 : 0;
                uint32_t bits = 0;
                if (t == 0 || (t == 1 && floatlen == 4)) {
                    bits = (uint32_t)read_small(f, rest, 4, &used);
                } else if (t == 1) {
                    uint64_t v = read_small(f, rest, 8, &used);
                    if (floatlen == 8) {
                        double d;
                        memcpy(&d, &v, 8);
                        float fl = (float)d;
                        memcpy(&bits, &fl, 4);
                    }
                }
                // Any type byte but 0 stores a float; only 1 carries its value.
                if (t > 1) bits = 0;
                tur_vm_set_prop(number, name + 1, t != 0, bits, vm);
            }
        } else if (!strcmp(name, "colorlen") || !strcmp(name, "intlen")) {
            read_small(f, 1, 1, &used);
        } else if (!strcmp(name, "floatlen")) {
            floatlen = (uint8_t)read_small(f, 1, 1, &used);
        } else if (!strcmp(name, "type")) {
            type = (int32_t)read_small(f, size, 4, &used);
        } else if (!strcmp(name, "flags")) {
            flags = (int32_t)read_small(f, size, 4, &used);
        } else if (!strcmp(name, "xsize")) {
            xsize = (int32_t)read_small(f, size, 4, &used);
        } else if (!strcmp(name, "ysize")) {
            ysize = (int32_t)read_small(f, size, 4, &used);
        } else if (!strcmp(name, "data")) {
            smem_free(data);
            data = nullptr;
            // A size the rest of the file can't hold is damage, not a block to allocate.
            if (size == 0 || size > tur_file_bytes_left(f)) break;
            data = smem_alloc((size_t)size);
            if (!data || sfs_read(data, 1, (size_t)size, f) != size) break;
            used = size;
        } else if (!strcmp(name, "key color")) {
            uint8_t k[3];
            if (sfs_read(k, 1, 3, f) != 3) break;
            used = 3;
            key = (int32_t)get_le(k, 3);
        } else if (!strcmp(name, "create")) {
            // A second "create" replaces the first container.
            if (number >= 0) tur_vm_remove_container(number, vm);
            number = -1;
            int32_t t = type == TUR_CTYPE_PIXEL ? TUR_INT32 : type;
            if (xsize >= 1 && ysize >= 1 && t >= 0 && t < TUR_CTYPES) {
                uint64_t need;
                bool fits = !__builtin_mul_overflow((uint64_t)xsize * (uint64_t)ysize,
                                                    (uint64_t)g_tur_type_size[t], &need);
                // A data chunk shorter than the sizes need is damage: such a
                // block never backs the container. Without any data chunk the
                // container gets zeros, within a bound a small file can ask for.
                if (fits && (data ? smem_get_size(data) >= need : need <= NO_DATA_LIMIT)) {
                    number = tur_vm_new_container(-1, xsize, ysize, t, data, vm, 0, 0, &made);
                    if (number >= 0 && !data) memset(made->data, 0, (size_t)need);
                }
            }
            if (number >= 0) {
                data = nullptr;  // adopted
                tur_container* c = made;
                c->flags = flags & ~CFLAG_NOT_STORED;
                c->key = key & 0xFFFFFF;
            }
        } else if (!strcmp(name, "hdata")) {
            used = tur_vm_read_hdata(number, f, vm);
            if (used != size) break;
        }
        if (!skip(f, size, used)) break;
    }
    smem_free(data);
    return number;
}
