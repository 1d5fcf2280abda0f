// Animation frames: zlib-packed pictures in a container's hidden data, the
// current frame from the "frame" and "repeat" properties, frame packing,
// unpacking, cloning and removal, and the time-driven play step.
#include "script/tur_anim.h"

#include <zlib.h>

#include <cstring>
#include <optional>

#include "base/smem.h"
#include "base/stime.h"
#include "script/tur_container.h"
#include "script/tur_container_ops.h"
#include "script/tur_vm.h"

// Keeps animation frames as separately packed zlib blocks in an array of the container's hidden
// record, with the smem size of a block standing for its stream length. To show a frame, the
// property arithmetic picks an index, the packed bytes are copied out of the record, and that copy
// is inflated into the container's or a caller's buffer. Storing runs the other way: the picture
// is packed first, and only then is the record looked up to receive the block. Large pictures are
// worked on inside a VM hold, across which no pointer into the record is kept. The play step
// changes properties only and leaves the unpacking to its caller.
#define ZSTEP 16384
#define FRAME_LEVEL 2

// zlib ------------------------------------------------------------------------

void* tur_zlib_deflate(const void* data, uint64_t size, int level, uint32_t prefix, bool* failed,
                       tur_vm* vm) {
    // Set only by a deflate error, in which case the partial block is still returned. Init and
    // allocation failures return null with failed left false, so a caller has to test both.
    if (failed) *failed = false;
    z_stream z;
    memset(&z, 0, sizeof(z));
    int rc = deflateInit(&z, level);
    if (rc != Z_OK) {
        tur_vm_logf(vm, "zlib deflateInit error %d\n", rc);
        return nullptr;
    }
    // The first prefix bytes are left unwritten for the caller, and the stream starts right after
    // them. With size 0 the loop is skipped and no stream is written at all.
    size_t cap = prefix + ZSTEP;
    uint8_t* out = (uint8_t*)smem_alloc(cap);
    if (!out) {
        deflateEnd(&z);
        return nullptr;
    }
    size_t len = prefix;
    const uint8_t* in = (const uint8_t*)data;
    uint64_t pos = 0;
    bool stop = false;
    while (size && !stop) {
        // Input goes in steps of at most ZSTEP: 40000 bytes make pieces of 16384, 16384 and 7232,
        // and the third is the one flagged last.
        uint64_t piece = size - pos < ZSTEP ? size - pos : ZSTEP;
        bool last = pos + piece >= size;
        z.next_in = (Bytef*)(in + pos);
        z.avail_in = (uInt)piece;
        pos += piece;
        for (;;) {
            if (len == cap) {
                // Half as much again (the block is cut to its length at the
                // end): a stream of many steps is copied a bounded number of
                // times, where an allocator that moves blocks on growth
                // copied it at every step.
                const size_t more = cap / 2 > ZSTEP ? cap / 2 : ZSTEP;
                uint8_t* bigger = (uint8_t*)smem_resize(out, cap + more);
                if (!bigger) {
                    deflateEnd(&z);
                    smem_free(out);
                    return nullptr;
                }
                out = bigger;
                cap += more;
            }
            z.next_out = out + len;
            z.avail_out = (uInt)(cap - len);
            // Z_FINISH goes with the last piece alone, since it makes zlib write out what it still
            // buffers and close the stream.
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            len = cap - z.avail_out;
            // Z_BUF_ERROR only means that no progress was possible. It turns up when the previous
            // call used up the input and exactly filled the output, so the extra round finds
            // nothing to do.
            if (rc < 0 && rc != Z_BUF_ERROR) {
                tur_vm_logf(vm, "zlib deflate error %d\n", rc);
                if (failed) *failed = true;
                stop = true;
                break;
            }
            // A full output buffer can leave bytes pending inside zlib, so a middle piece is done
            // only when its input is used up and room is left over. The last piece goes on until
            // the end of the stream is reported.
            if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
        }
        if (last) break;
    }
    deflateEnd(&z);
    // The cut matters beyond saving memory, because readers take the stream length from the block
    // size. If it fails, the longer block still serves: inflating stops at the end of the stream
    // and ignores the tail.
    uint8_t* fit = (uint8_t*)smem_resize(out, len);
    return fit ? fit : out;
}

// Returns the number of bytes written, which may be less than out_size. Only a failed init gives
// -1; a stream error is logged and the bytes produced up to it are counted.
int64_t tur_zlib_inflate(const void* in, uint64_t in_size, void* out, uint64_t out_size, tur_vm* vm) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    int rc = inflateInit(&z);
    if (rc != Z_OK) {
        tur_vm_logf(vm, "zlib inflateInit error %d\n", rc);
        return -1;
    }
    z.next_out = (Bytef*)out;
    z.avail_out = (uInt)(out_size > UINT32_MAX ? UINT32_MAX : out_size);
    uint64_t pos = 0;
    // One inflate call per piece is enough: it stops early only when the output is full or the
    // stream has ended, and both end the loop.
    while (pos < in_size && z.avail_out) {
        uint64_t piece = in_size - pos < ZSTEP ? in_size - pos : ZSTEP;
        z.next_in = (Bytef*)((const uint8_t*)in + pos);
        z.avail_in = (uInt)piece;
        pos += piece;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            tur_vm_logf(vm, "zlib inflate error %d\n", rc);
            break;
        }
    }
    int64_t produced = (int64_t)z.total_out;
    inflateEnd(&z);
    return produced;
}

// Hidden data ---------------------------------------------------------------------

void tur_anim_free_frames(tur_hdata* h) {
    if (!h || h->kind != TUR_HDATA_ANIM) return;
    if (h->frames)
        for (uint32_t i = 0; i < h->frame_count; i++) smem_free(h->frames[i].packed);
    smem_free(h->frames);
    h->frames = nullptr;
    h->frame_count = 0;
}

tur_hdata* tur_anim_clone_hdata(const tur_hdata* s) {
    if (!s) return nullptr;
    tur_hdata* h = (tur_hdata*)smem_clone((void*)s);
    if (!h) return nullptr;
    // The cloned record still points at the source's frames. They are detached before anything can
    // fail, or freeing the clone would free frames the source owns.
    h->frames = nullptr;
    h->frame_count = 0;
    if (s->kind != TUR_HDATA_ANIM || !s->frames || !s->frame_count) return h;
    h->frames = (tur_anim_frame*)smem_alloc((size_t)s->frame_count * sizeof(tur_anim_frame));
    if (!h->frames) {
        smem_free(h);
        return nullptr;
    }
    // Zeroed so that tur_anim_free_frames can walk the whole array when a clone fails halfway:
    // entries not yet reached have a null packed pointer.
    memset(h->frames, 0, (size_t)s->frame_count * sizeof(tur_anim_frame));
    h->frame_count = s->frame_count;
    for (uint32_t i = 0; i < s->frame_count; i++) {
        h->frames[i] = s->frames[i];
        // Cleared before the clone attempt, so that a failure does not leave the source's block in
        // an array about to be freed.
        h->frames[i].packed = nullptr;
        if (s->frames[i].packed) {
            h->frames[i].packed = smem_clone(s->frames[i].packed);
            if (!h->frames[i].packed) {
                tur_anim_free_frames(h);
                smem_free(h);
                return nullptr;
            }
        }
    }
    return h;
}

// Frames ---------------------------------------------------------------------------

// The animation of a container's record (null for none).
static tur_hdata* anim_in(const tur_container* c) {
    tur_container_ext* e = c ? tur_ext(c) : nullptr;
    tur_hdata* h = e ? __atomic_load_n(&e->hdata, __ATOMIC_ACQUIRE) : nullptr;
    return (h && h->kind == TUR_HDATA_ANIM) ? h : nullptr;
}

static tur_hdata* anim_of(int32_t number, tur_vm* vm) {
    return anim_in(tur_vm_get_container(number, vm));
}

static void set_int_prop(int32_t number, const char* name, int32_t v, tur_vm* vm) {
    tur_vm_set_prop(number, name, 0, (uint32_t)v, vm);
}

// A removed property can still have a symbol, so finding one is not enough; its type has to be
// checked too.
static bool has_prop(int32_t number, const char* name, tur_vm* vm) {
    tur_symbol* s = tur_vm_find_prop(number, name, vm);
    return s && s->type != TUR_SYM_REMOVED;
}

uint32_t tur_vm_anim_frame_count(int32_t number, tur_vm* vm) {
    tur_hdata* h = anim_of(number, vm);
    return (h && h->frames) ? h->frame_count : 0;
}

// The "frame" property counts on through repeats, so it is clamped to the last pass and then
// reduced to an index below n. With 4 frames and repeat 1 the limit is 7: frame 5 gives index 1,
// and frame 9 is cut to 7 and gives index 3. A negative repeat loops without limit, and a negative
// frame counts as 0.
uint32_t tur_vm_current_frame(int32_t number, tur_vm* vm) {
    uint32_t n = tur_vm_anim_frame_count(number, vm);
    if (!n) return 0;
    int32_t repeat = tur_vm_get_prop_int(number, "repeat", vm);
    int32_t f = tur_vm_get_prop_int(number, "frame", vm);
    uint32_t frame = f < 0 ? 0 : (uint32_t)f;
    if (repeat < 0) return frame % n;
    uint32_t limit = n * ((uint32_t)repeat + 1) - 1;
    if (frame > limit) frame = limit;
    return frame % n;
}

int32_t tur_vm_anim_frame_info(int32_t number, uint32_t index, int32_t* type, int32_t* xsize, int32_t* ysize,
                               tur_vm* vm) {
    return tur_anim_frame_info(tur_vm_get_container(number, vm), index, type, xsize, ysize);
}

// The output pointers may be null, and on -1 none of them is written.
int32_t tur_anim_frame_info(const tur_container* c, uint32_t index, int32_t* type, int32_t* xsize,
                            int32_t* ysize) {
    tur_hdata* h = anim_in(c);
    if (!h || !h->frames || index >= h->frame_count) return -1;
    const tur_anim_frame* fr = &h->frames[index];
    if (type) *type = fr->type;
    if (xsize) *xsize = fr->xsize;
    if (ysize) *ysize = fr->ysize;
    return 0;
}

// A frame's packed bytes and facts, copied out of the animation record:
// the record is not kept across a hold.
struct frame_copy {
    void* packed = nullptr;
    uint64_t bytes = 0;  // unpacked
    ~frame_copy() { smem_free(packed); }
};

// A frame without packed data still succeeds, with packed null and bytes set. Width and height are
// widened before multiplying, so large pictures do not overflow 32 bits.
static bool copy_frame(const tur_container* c, uint32_t index, frame_copy* out) {
    tur_hdata* h = anim_in(c);
    if (!h || !h->frames || index >= h->frame_count) return false;
    const tur_anim_frame* fr = &h->frames[index];
    if (fr->type < 0 || fr->type >= TUR_CTYPES || fr->xsize < 1 || fr->ysize < 1) return false;
    out->bytes = (uint64_t)fr->xsize * (uint64_t)fr->ysize * (uint64_t)g_tur_type_size[fr->type];
    if (fr->packed && !(out->packed = smem_clone(fr->packed))) return false;
    return true;
}

// Inflates a frame's copy into buffer, inside a hold on keep when the frame
// is large (keep: the record whose block buffer is, or null).
static int32_t inflate_copy(const frame_copy& f, void* buffer, const tur_container* keep, tur_vm* vm) {
    // Nothing was ever packed for this frame: that is a success, and the buffer keeps its
    // contents.
    if (!f.packed) return 0;
    // The optional lets the hold start only for large frames while still lasting until the
    // function returns, after the inflating.
    std::optional<tur_vm_hold> working;
    if (f.bytes >= TUR_LONG_WORK) working.emplace(vm, keep);
    return tur_zlib_inflate(f.packed, smem_get_size(f.packed), buffer, f.bytes, vm) < 0 ? -1 : 0;
}

// After the unpacking, which may have held: the container's objects are
// rebuilt unless it was removed meanwhile (its objects went with it; a
// container that took its number keeps its own).
static void frame_shown(int32_t number, uint32_t serial, tur_vm* vm) {
    if (tur_container* c = tur_vm_get_container_again(number, serial, nullptr, vm))
        tur_vm_gl_release_container(c, vm);
}

int32_t tur_vm_inflate_frame(int32_t number, uint32_t index, void* buffer, tur_vm* vm) {
    return tur_anim_inflate_frame(tur_vm_get_container(number, vm), number, index, buffer, vm);
}

// The buffer has to take the frame's full unpacked size, as reported by the frame info; no
// capacity is passed in to check against.
int32_t tur_anim_inflate_frame(const tur_container* c, int32_t number, uint32_t index, void* buffer,
                               tur_vm* vm) {
    frame_copy f;
    if (!buffer || !copy_frame(c, index, &f)) return -1;
    // Read before the inflating, since c may no longer be valid after a hold. It is not null here,
    // because copy_frame fails for a null container.
    const uint32_t serial = c->serial;
    if (inflate_copy(f, buffer, nullptr, vm) != 0) return -1;
    frame_shown(number, serial, vm);
    return 0;
}

// Packs data (size checked by the caller) for a frame; null on failure.
static void* deflate_frame(const void* data, uint64_t bytes, tur_vm* vm) {
    bool failed;
    void* packed = tur_zlib_deflate(data, bytes, FRAME_LEVEL, 0, &failed, vm);
    if (!packed || failed) {
        smem_free(packed);
        return nullptr;
    }
    return packed;
}

// Returns 0 for an unknown type or an empty picture, which callers treat as a refusal.
static uint64_t frame_bytes(int32_t type, int32_t xsize, int32_t ysize) {
    if (type < 0 || type >= TUR_CTYPES || xsize < 1 || ysize < 1) return 0;
    return (uint64_t)xsize * (uint64_t)ysize * (uint64_t)g_tur_type_size[type];
}

// Puts a packed frame in place (in the animation record of c, found after
// the packing); frees it when there is no such frame.
static int32_t store_frame(const tur_container* c, uint32_t index, void* packed, int32_t type, int32_t xsize,
                           int32_t ysize) {
    tur_hdata* h = anim_in(c);
    if (!h || !h->frames || index >= h->frame_count) {
        smem_free(packed);
        return -1;
    }
    tur_anim_frame* fr = &h->frames[index];
    smem_free(fr->packed);
    fr->packed = packed;
    fr->type = type;
    fr->xsize = xsize;
    fr->ysize = ysize;
    return 0;
}

int32_t tur_vm_pack_frame_data(int32_t number, uint32_t index, const void* data, int32_t type, int32_t xsize,
                               int32_t ysize, tur_vm* vm) {
    uint64_t bytes = frame_bytes(type, xsize, ysize);
    if (!data || !bytes) return -1;
    // The data is the caller's: packed before the record is looked up.
    void* packed = deflate_frame(data, bytes, vm);
    if (!packed) return -1;
    return store_frame(tur_vm_get_container(number, vm), index, packed, type, xsize, ysize);
}

// Like tur_vm_pack_frame_data, but the container is found again by number and serial, so the frame
// cannot land in another one that has taken over the number.
int32_t tur_anim_pack_frame_data(int32_t number, uint32_t serial, const char* what, uint32_t index,
                                 const void* data, int32_t type, int32_t xsize, int32_t ysize, tur_vm* vm) {
    uint64_t bytes = frame_bytes(type, xsize, ysize);
    if (!data || !bytes) return -1;
    void* packed = deflate_frame(data, bytes, vm);
    if (!packed) return -1;
    tur_container* c = tur_vm_get_container_again(number, serial, what, vm);
    if (!c) {
        smem_free(packed);
        return -1;
    }
    return store_frame(c, index, packed, type, xsize, ysize);
}

int32_t tur_vm_pack_container_frame(int32_t number, uint32_t index, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data) return -1;
    // Copied before the hold, so that the frame is described as it was when packing began,
    // whatever happens to the container meanwhile.
    const int32_t type = c->type, xs = c->xsize, ys = c->ysize;
    const uint32_t serial = c->serial;
    uint64_t bytes = frame_bytes(type, xs, ys);
    if (!bytes) return -1;
    void* packed;
    {
        // The inner braces end the hold before the container is looked up again.
        std::optional<tur_vm_hold> working;
        if (c->size >= TUR_LONG_WORK) working.emplace(vm, c);
        packed = deflate_frame(c->data, bytes, vm);
    }
    if (!packed) return -1;
    // Into the frames of the container packed, never of one that took its
    // number during the packing.
    if (!(c = tur_vm_get_container_again(number, serial, "Frame packing", vm))) {
        smem_free(packed);
        return -1;
    }
    return store_frame(c, index, packed, type, xs, ys);
}

int32_t tur_vm_unpack_frame(int32_t number, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !tur_vm_anim_frame_count(number, vm)) return -1;
    uint32_t d = tur_vm_current_frame(number, vm);
    int32_t type, xs, ys;
    if (tur_vm_anim_frame_info(number, d, &type, &xs, &ys, vm) != 0) return -1;
    // The resize hands back the container in c, and the checks and the frame copy below work from
    // that pointer.
    if (tur_vm_resize_container(number, xs, ys, type, 0, vm, &c) != 0 || !c) return -1;
    // A container that keeps someone else's block must not be given a
    // larger picture than the block holds.
    if (c->xsize != xs || c->ysize != ys || c->type != type || !c->data) return -1;
    frame_copy f;
    // The block size is compared in bytes, as size counts elements. The inflating is bounded by
    // f.bytes, so this check keeps it inside the block.
    if (!copy_frame(c, d, &f) || f.bytes > c->size * (uint64_t)g_tur_type_size[c->type]) return -1;
    const uint32_t serial = c->serial;
    if (inflate_copy(f, c->data, c, vm) != 0) return -1;
    frame_shown(number, serial, vm);
    return 0;
}

int32_t tur_vm_pack_frame(int32_t number, tur_vm* vm) {
    if (!tur_vm_anim_frame_count(number, vm)) return -1;
    return tur_vm_pack_container_frame(number, tur_vm_current_frame(number, vm), vm);
}

// Inserts a duplicate of the current frame next to it and updates the "frames" property to match.
int32_t tur_vm_clone_frame(int32_t number, tur_vm* vm) {
    tur_hdata* h = anim_of(number, vm);
    if (!h || !h->frames || !h->frame_count) return -1;
    uint32_t d = tur_vm_current_frame(number, vm);
    uint32_t n = h->frame_count;
    tur_anim_frame* frames =
        (tur_anim_frame*)smem_resize(h->frames, (size_t)(n + 1) * sizeof(tur_anim_frame));
    if (!frames) return -1;
    // Stored at once, because the resize may have moved the array. If the clone below fails, the
    // count is unchanged and the extra slot is simply not used.
    h->frames = frames;
    void* copy = nullptr;
    if (frames[d].packed) {
        copy = smem_clone(frames[d].packed);
        if (!copy) return -1;
    }
    // With 4 frames and d = 1, entries 1 to 3 move to 2 to 4. Slot 1 keeps its old contents and
    // shares its block with slot 2 until it is given the copy, so each frame again owns its own.
    memmove(&frames[d + 1], &frames[d], (size_t)(n - d) * sizeof(tur_anim_frame));
    frames[d].packed = copy;
    h->frame_count = n + 1;
    set_int_prop(number, "frames", (int32_t)h->frame_count, vm);
    return 0;
}

// The last remaining frame cannot be removed. The "frame" property is left alone and is read
// against the new count: removing index 3 of 4 with repeat 0 then shows index 2.
int32_t tur_vm_remove_frame(int32_t number, tur_vm* vm) {
    tur_hdata* h = anim_of(number, vm);
    if (!h || !h->frames || h->frame_count < 2) return -1;
    uint32_t d = tur_vm_current_frame(number, vm);
    uint32_t n = h->frame_count;
    // Freed before the move, which overwrites the only pointer to this block.
    smem_free(h->frames[d].packed);
    memmove(&h->frames[d], &h->frames[d + 1], (size_t)(n - d - 1) * sizeof(tur_anim_frame));
    h->frame_count = n - 1;
    tur_anim_frame* frames =
        (tur_anim_frame*)smem_resize(h->frames, (size_t)(n - 1) * sizeof(tur_anim_frame));
    // When shrinking fails the old, larger array stays in use; the count has already been lowered.
    if (frames) h->frames = frames;
    set_int_prop(number, "frames", (int32_t)h->frame_count, vm);
    return 0;
}

// Returns the index of the frame to show, or -1 when not playing, with fewer than two frames, or
// when the frame number has not changed. A -1 can therefore also come from the call that clears
// "play".
int32_t tur_vm_play_anim_at(int32_t number, uint32_t now, tur_vm* vm) {
    if (!tur_vm_get_prop_int(number, "play", vm)) return -1;
    uint32_t n = tur_vm_anim_frame_count(number, vm);
    if (n < 2) return -1;
    uint32_t start_frame = (uint32_t)tur_vm_get_prop_int(number, "start_frame", vm);
    uint32_t start_time = (uint32_t)tur_vm_get_prop_int(number, "start_time", vm);
    int32_t fps = tur_vm_get_prop_int(number, "fps", vm);
    if (fps < 2) fps = 1;
    // The unsigned difference stays right when the tick counter wraps between start and now. At
    // fps 25 a frame lasts 2000 ticks, so 10000 ticks after the start the number has advanced by
    // 5.
    uint32_t frame = start_frame + ((now - start_time) * (uint32_t)fps) / 50000u;
    bool has_repeat = has_prop(number, "repeat", vm);
    int32_t repeat = tur_vm_get_prop_int(number, "repeat", vm);
    if (!has_repeat || repeat >= 0) {
        // With 4 frames and repeat 1 the end is 8: a computed frame 9 stops the playing, stores 7
        // and returns index 3. This is the same limit that tur_vm_current_frame applies.
        uint32_t end = n * ((uint32_t)repeat + 1);
        if (frame >= end) {
            set_int_prop(number, "play", 0, vm);
            frame = end - 1;
        }
    }
    // Compares the running number, not the index, so a new pass is noticed even when it lands on
    // the same picture.
    if ((int32_t)frame == tur_vm_get_prop_int(number, "frame", vm)) return -1;
    set_int_prop(number, "frame", (int32_t)frame, vm);
    return (int32_t)(frame % n);
}

// The "start_time" property has to come from the same stime_ticks clock for the elapsed time to
// make sense.
int32_t tur_vm_play_anim(int32_t number, tur_vm* vm) {
    return tur_vm_play_anim_at(number, stime_ticks(), vm);
}
