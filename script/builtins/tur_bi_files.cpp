// File built-ins: loading and saving containers, folder listings, file
// facts and changes, disk 0, and C-style streams over file-layer handles,
// including streams over a container's bytes.
//
// File lists and memory streams are engine objects that scripts hold by
// number: they are found through a registry (VM, kind, number), never by
// reading a pointer out of a container.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/formats/detect.h"
#include "base/sfs.h"
#include "base/smem.h"
#include "base/swait.h"
#include "script/builtins/tur_bi.h"
#include "script/tur_container_io.h"
#include "script/tur_container_ops.h"

namespace {

#define FLIST_TAG 0x54534C46u  // "FLST"

struct flist_record {
    char* path;
    char* mask;
    sfs_find_info* find;
    const char* name;  // the current entry's name inside find, none before the first
    int32_t type;      // 0 file, 1 folder
};

// Streams are kept too, so that those a program leaves open are closed
// (and flushed) when its VM ends.
enum { OBJ_FLIST = 1, OBJ_MEMSTREAM = 2, OBJ_FILE = 3 };

struct engine_object {
    tur_vm* vm;
    int kind;
    uint32_t id;        // list id, or the stream's handle
    int32_t container;  // the list's container, or the stream's container
    uint32_t serial;    // the memory stream's container's (it may go, its number reused)
    flist_record* list;
    int32_t users;  // calls using the stream right now
    // Its VM ended while a thread left in a call still used it: the last
    // use closes it.
    bool orphan = false;
};

bool is_stream(const engine_object& o, uint32_t h, tur_vm* vm) {
    return o.vm == vm && (o.kind == OBJ_MEMSTREAM || o.kind == OBJ_FILE) && o.id == h;
}

std::mutex g_objects_mutex;
std::vector<engine_object> g_objects;

// Closes or frees what the object holds; without the registry's lock.
void release(const engine_object& o);

// A use of the object ended; call with g_objects_mutex held. An orphan no
// longer in use is taken out of the registry into *gone.
void use_ended(size_t i, engine_object* gone, bool* any) {
    engine_object& o = g_objects[i];
    o.users--;
    if (!o.orphan || o.users > 0) return;
    *gone = o;
    *any = true;
    g_objects.erase(g_objects.begin() + (long)i);
}

// One lock per handle: the calls on a program's stream take turns, as the
// file layer's memory files can't be written from two threads at once.
std::mutex g_stream_locks[SFS_MAX_FILES + 1];
uint32_t g_next_id = 1;

// Calls on lists take turns by list id: a listing is one directory stream.
std::mutex g_list_locks[16];

// The registry entry behind a list number, or null; call with
// g_objects_mutex held.
engine_object* find_list(int32_t number, tur_vm* vm) {
    // remove() may take the container away: its record as found stays. The
    // stub is copied: nothing is held after.
    tur_vm_peek peek(vm);
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data || c->size * (uint64_t)g_tur_type_size[c->type] < 8) return nullptr;
    uint32_t stub[2];
    {
        tur_element_copy values;  // (as an object's stub, see tur_bi_objects.cpp)
        memcpy(stub, c->data, 8);
    }
    if (stub[0] != FLIST_TAG) return nullptr;
    for (engine_object& o : g_objects)
        if (o.vm == vm && o.kind == OBJ_FLIST && o.id == stub[1] && o.container == number) return &o;
    return nullptr;
}

// The list behind a list number, held for the guard's life: remove_flist
// from another thread is refused while a use lasts, and calls on one list
// take turns.
struct list_use {
    flist_record* list = nullptr;
    uint32_t id = 0;
    tur_vm* vm;
    list_use(int32_t number, tur_vm* v) : vm(v) {
        {
            std::lock_guard<std::mutex> lock(g_objects_mutex);
            engine_object* o = find_list(number, v);
            if (!o) return;
            o->users++;
            list = o->list;
            id = o->id;
        }
        g_list_locks[id % 16].lock();
    }
    ~list_use() {
        if (!list) return;
        g_list_locks[id % 16].unlock();
        engine_object gone;
        bool any = false;
        {
            std::lock_guard<std::mutex> lock(g_objects_mutex);
            for (size_t i = 0; i < g_objects.size(); i++)
                if (g_objects[i].vm == vm && g_objects[i].kind == OBJ_FLIST && g_objects[i].id == id) {
                    use_ended(i, &gone, &any);
                    break;
                }
        }
        if (any) release(gone);
    }
    list_use(const list_use&) = delete;
    list_use& operator=(const list_use&) = delete;
};

void free_list(flist_record* l) {
    if (!l) return;
    if (l->find) sfs_find_close(l->find);
    smem_free(l->find);
    smem_free(l->path);
    smem_free(l->mask);
    smem_free(l);
}

// Takes the memory stream's block back into its container (or frees it);
// false when the container was removed (logged). A stream over container 0
// is never handed back. A block of another size becomes the container's
// new record (the old one is retired).
bool hand_back(const engine_object& o, sfs_handle h) {
    void* block = sfs_get_data(h);
    uint64_t size = sfs_get_data_size(h);
    tur_vm* vm = o.vm;
    if (o.container == 0 || !vm->c) {
        smem_free(block);
        return true;
    }
    bool found = false, replaced = false;
    const int32_t r =
        tur_vm_change_container(o.container, vm, [&](const tur_container* c, tur_container* now) -> int32_t {
            // Its number may name another container by now.
            replaced = false;
            if (c->serial != o.serial) return -1;
            found = true;
            if (!block || !c->data) return -1;
            const uint64_t es = (uint64_t)g_tur_type_size[c->type];
            const uint64_t bytes = c->size * es, count = size / es;
            if (size == bytes || (c->flags & CFLAG_STATIC_DATA)) {
                // Same size, or a block the engine owns (it keeps its place and
                // size and gets what fits): the bytes are copied in.
                memcpy(c->data, block, (size_t)(size < bytes ? size : bytes));
                return -1;
            }
            if (count < 1 || count > INT32_MAX) return -1;
            // A block of its own (a change that came first drops this one).
            void* mine = smem_alloc((size_t)size);
            if (!mine) return 1;
            memcpy(mine, block, (size_t)size);
            now->data = mine;
            replaced = true;
            now->size = count;
            now->xsize = (int32_t)count;
            now->ysize = 1;
            return 0;
        });
    if (r == TUR_CHANGE_GONE) found = replaced = false;
    if (r != 0) replaced = false;
    if (replaced) {
        if (vm->screen == o.container) tur_vm_select_screen(o.container, vm);
        if (tur_container* c = tur_vm_get_container(o.container, vm)) tur_vm_gl_release_container(c, vm);
    }
    if (!found) {
        tur_vm_logf(vm, "fclose(): the container of stream %u was removed; its bytes are dropped\n",
                    (unsigned)h);
    }
    smem_free(block);
    return found;
}

// A program's text for the log: bytes outside printable ASCII as \xNN, cut
// to the buffer.
const char* shown_text(const char* text, char* out, size_t size) {
    if (!text) return "(none)";
    size_t n = 0;
    for (const unsigned char* c = (const unsigned char*)text; *c && n + 5 < size; c++) {
        if (*c >= 0x20 && *c < 0x7f && *c != '\\' && *c != '"')
            out[n++] = (char)*c;
        else
            n += (size_t)snprintf(out + n, size - n, "\\x%02x", *c);
    }
    out[n] = 0;
    return out;
}

char* full_path(const tur_vm_cell& name, tur_vm* vm) {
    tur_bi_text t(bi_int(name), vm);
    if (!t.s) return nullptr;
    return tur_vm_make_full_path(vm->base_path, t.s, vm);
}

// The file system is asked by name with nothing held: a slow or hung disk
// answers as late as it likes, a FIFO's open waits for its other end.
char* full_path_copied(const tur_vm_cell& name, tur_vm* vm) {
    char* p = full_path(name, vm);
    tur_vm_quiescent(vm);
    return p;
}

bool nonempty(const tur_vm_cell& c, tur_vm* vm) {
    tur_container* k = tur_vm_get_container(bi_int(c), vm);
    return k && k->size > 0;
}

int bi_load(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    int32_t opts = n > 1 ? bi_int(a[1]) : 0;
    if (n > 0 && num == 39) {
        char* p = full_path(a[0], vm);
        tur_vm_quiescent(vm);  // the name is copied; opening a FIFO waits
        if (p) r = tur_vm_load_container(p, 0, opts, vm);
        smem_free(p);
    } else if (n > 0) {
        tur_bi_stream_use use(bi_handle(a[0]), vm);
        r = tur_vm_load_container(nullptr, use.handle, opts, vm);
    }
    bi_set_int(res, r);
    return 0;
}

int bi_save(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 3) return 0;
    int32_t opts = n > 3 ? bi_int(a[3]) : 0;
    int32_t r = -1;
    if (num == 41) {
        char* p = full_path(a[1], vm);
        if (p) r = tur_vm_save_container(bi_int(a[0]), p, 0, bi_int(a[2]), opts, vm);
        smem_free(p);
    } else {
        tur_bi_stream_use use(bi_handle(a[1]), vm);
        if (use.handle) r = tur_vm_save_container(bi_int(a[0]), nullptr, use.handle, bi_int(a[2]), opts, vm);
    }
    bi_set_int(res, r);
    return 0;
}

int bi_get_real_path(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    if (n > 0) {
        char* p = full_path_copied(a[0], vm);
        char* real = p ? sfs_make_filename(nullptr, p, SFS_MAKE_REAL) : nullptr;
        if (real) r = tur_vm_new_string_container(real, vm);
        smem_free(real);
        smem_free(p);
    }
    bi_set_int(res, r);
    return 0;
}

// Listings ------------------------------------------------------------------------------

void list_take_entry(flist_record* l) {
    l->name = l->find->name;
    l->type = l->find->is_folder ? 1 : 0;
}

int bi_new_flist(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    char* path = nullptr;
    char* mask = nullptr;
    {
        tur_bi_text t(n > 0 ? bi_int(a[0]) : -1, vm);
        if (t.s) path = smem_strdup(t.s);
        if (path && n > 1) {
            tur_bi_text m(bi_int(a[1]), vm);
            if (m.s) mask = smem_strdup(m.s);
        }
    }
    flist_record* l = path ? (flist_record*)smem_alloc(sizeof(flist_record)) : nullptr;
    sfs_find_info* fi = l ? (sfs_find_info*)smem_alloc(sizeof(sfs_find_info)) : nullptr;
    if (l && fi) {
        memset(l, 0, sizeof(*l));
        memset(fi, 0, sizeof(*fi));
        l->find = fi;
        l->path = path;
        l->mask = mask;
        path = mask = nullptr;
        fi->path = l->path;
        fi->mask = l->mask;
        // The folder is read with the names copied, nothing held.
        tur_vm_quiescent(vm);
        if (sfs_find_first(fi)) list_take_entry(l);
    }
    if (l && fi) {
        int32_t c = tur_vm_new_container(-1, 8, 1, TUR_INT8, nullptr, vm);
        if (c >= 0) {
            uint32_t stub[2] = {FLIST_TAG, 0};
            {
                // The stub is written under the lock too: a thread still
                // holding the number of a list removed before looks it up
                // (and reads the container that took its place) meanwhile.
                std::lock_guard<std::mutex> lock(g_objects_mutex);
                stub[1] = g_next_id++;
                g_objects.push_back({vm, OBJ_FLIST, stub[1], c, 0, l, 0});
                memcpy(tur_vm_get_container(c, vm)->data, stub, 8);
            }
            r = c;
        } else {
            free_list(l);
        }
    } else if (l) {
        smem_free(l);
    }
    smem_free(path);
    smem_free(mask);
    bi_set_int(res, r);
    return 0;
}

int bi_remove_flist(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    int32_t number = bi_int(a[0]);
    flist_record* l = nullptr;
    bool busy = false;
    {
        // Looked up, checked and taken out in one step: two removals of one
        // list, or a removal while another thread steps through it, would
        // free it under the other. The container goes under the lock too:
        // another thread looking the list up reads its stub meanwhile.
        std::lock_guard<std::mutex> lock(g_objects_mutex);
        engine_object* o = find_list(number, vm);
        if (!o) return 0;
        busy = o->users > 0;
        if (!busy) {
            l = o->list;
            g_objects.erase(g_objects.begin() + (o - g_objects.data()));
            tur_vm_remove_container(number, vm);
        }
    }
    if (busy) {
        tur_vm_logf(vm, "remove_flist() error: list %d is in use by another thread\n", (int)number);
        return 0;
    }
    free_list(l);
    return 0;
}

int bi_get_flist_name(TUR_BI_PARAMS) {
    BI_ARGS();
    list_use use(n > 0 ? bi_int(a[0]) : -1, vm);
    flist_record* l = use.list;
    bi_set_int(res, l && l->name ? tur_vm_new_string_container(l->name, vm) : -1);
    return 0;
}

int bi_get_flist_type(TUR_BI_PARAMS) {
    BI_ARGS();
    list_use use(n > 0 ? bi_int(a[0]) : -1, vm);
    flist_record* l = use.list;
    bi_set_int(res, l ? l->type : -1);
    return 0;
}

int bi_flist_next(TUR_BI_PARAMS) {
    BI_ARGS();
    list_use use(n > 0 ? bi_int(a[0]) : -1, vm);
    flist_record* l = use.list;
    int32_t r = 0;
    // The last entry stays current at the end.
    if (l && l->find->dir) {
        char last[sizeof(l->find->name)];
        memcpy(last, l->find->name, sizeof(last));
        uint32_t last_folder = l->find->is_folder;
        if (sfs_find_next(l->find)) {
            list_take_entry(l);
            r = 1;
        } else {
            memcpy(l->find->name, last, sizeof(last));
            l->find->is_folder = last_folder;
        }
    }
    bi_set_int(res, r);
    return 0;
}

// File facts and changes ---------------------------------------------------------------

int bi_get_file_size(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = 0;
    if (n > 0) {
        char* p = full_path_copied(a[0], vm);
        int err = 0;
        if (p) r = (int32_t)sfs_get_file_size(p, &err);
        smem_free(p);
    }
    bi_set_int(res, r);
    return 0;
}

int bi_get_file_format(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    sfs_handle h = n > 1 ? bi_handle(a[1]) : 0;
    if (h) {
        tur_bi_stream_use use(h, vm);
        r = (int32_t)sfs_get_file_format(nullptr, use.handle);
    } else if (n > 0) {
        char* p = nullptr;
        {
            tur_bi_text t(bi_int(a[0]), vm);
            if (t.s && t.s[0]) p = tur_vm_make_full_path(vm->base_path, t.s, vm);
        }
        // A FIFO is opened and read: nothing held meanwhile.
        tur_vm_hold looking(vm);
        if (p) r = (int32_t)sfs_get_file_format(p, 0);
        smem_free(p);
    }
    bi_set_int(res, r);
    return 0;
}

int bi_get_fformat_text(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    if (n > 0) {
        uint32_t fmt = (uint32_t)bi_int(a[0]);
        if (fmt <= SFS_FILE_FMT_TUROCONT) {
            const char* s =
                num == TUR_BI_GET_FFORMAT_MIME ? sfs_get_mime_type(fmt) : sfs_get_file_extension(fmt);
            if (s) r = tur_vm_new_string_container(s, vm);
        }
    }
    bi_set_int(res, r);
    return 0;
}

int bi_remove_file(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    if (n > 0) {
        char* p = full_path_copied(a[0], vm);
        if (p) r = sfs_remove_file(p);
        smem_free(p);
    }
    bi_set_int(res, r);
    return 0;
}

int bi_two_names(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    if (n >= 2 && nonempty(a[0], vm) && nonempty(a[1], vm)) {
        char* p1 = full_path(a[0], vm);
        char* p2 = full_path(a[1], vm);
        // A copy from or to a FIFO waits: the names are copied, nothing held.
        tur_vm_hold copying(vm);
        if (p1 && p2) r = num == 54 ? sfs_rename(p1, p2) : sfs_copy_file(p2, p1);
        smem_free(p1);
        smem_free(p2);
    }
    bi_set_int(res, r);
    return 0;
}

int bi_create_directory(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    if (n > 0 && nonempty(a[0], vm)) {
        char* p = full_path_copied(a[0], vm);
        if (p) r = sfs_mkdir(p, n > 1 ? (uint32_t)bi_int(a[1]) : 0777);
        smem_free(p);
    }
    bi_set_int(res, r);
    return 0;
}

int bi_set_disk0(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n > 0) vm->disk0 = bi_handle(a[0]);
    return 0;
}

int bi_get_disk0(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, (int32_t)vm->disk0);
    return 0;
}

int bi_setxattr(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    if (n >= 5) {
        tur_container* d = tur_vm_get_container(bi_int(a[2]), vm);
        if (d && d->data) {
            char* p = full_path(a[0], vm);
            tur_bi_text name(bi_int(a[1]), vm, true);
            uint64_t bytes = d->size * (uint64_t)g_tur_type_size[d->type];
            uint64_t size = bi_u64(a[3]);
            // Never more than the data container holds.
            if (size > bytes) size = bytes;
            const int flags = bi_int(a[4]);
            // The file system is asked holding the data container alone.
            tur_vm_hold asking(vm, d);
            char* real = p ? sfs_make_filename(nullptr, p, SFS_MAKE_REAL) : nullptr;
            if (real && name.s) r = setxattr(real, name.s, d->data, (size_t)size, flags) == 0 ? 0 : -1;
            smem_free(real);
            smem_free(p);
        }
    }
    bi_set_int(res, r);
    return 0;
}

// Streams --------------------------------------------------------------------------------

int bi_fopen(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = 0;
    if (n >= 2 && nonempty(a[0], vm) && nonempty(a[1], vm)) {
        char mode[32] = {0};
        {
            tur_bi_text m(bi_int(a[1]), vm);
            if (m.s) strncpy(mode, m.s, sizeof(mode) - 1);
        }
        char* p = full_path(a[0], vm);
        int err = ENOMEM;
        {
            // Opening a FIFO waits for its other end: with copies of the
            // name and mode, nothing held.
            tur_vm_hold opening(vm);
            if (p && mode[0]) {
                errno = 0;
                r = (int32_t)sfs_open(nullptr, p, mode);
                err = errno;
            } else if (p) {
                err = EINVAL;
            }
        }
        if (!r) {
            // A stream that did not open often leaves another thread waiting
            // at the other end of a FIFO: say which open failed and why.
            char name[256], how[64];
            tur_vm_logf(vm, "fopen(\"%s\", \"%s\") error: %s\n", shown_text(p, name, sizeof(name)),
                        shown_text(mode, how, sizeof(how)), strerror(err ? err : EIO));
        }
        smem_free(p);
        if (r) {
            std::lock_guard<std::mutex> lock(g_objects_mutex);
            g_objects.push_back({vm, OBJ_FILE, (uint32_t)r, -1, 0, nullptr, 0});
        }
    }
    bi_set_int(res, r);
    return 0;
}

int bi_fopen_mem(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = 0;
    int32_t number = n > 0 ? bi_int(a[0]) : -1;
    tur_container* c = tur_vm_get_container(number, vm);
    if (c && c->data) {
        // The stream works on its own copy: when it grows, the file layer
        // moves its block, which must never be the container's own. The
        // container gets the bytes back at fclose.
        size_t bytes = (size_t)(c->size * (uint64_t)g_tur_type_size[c->type]);
        void* copy = smem_alloc(bytes);
        if (copy) {
            memcpy(copy, c->data, bytes);
            sfs_handle h = sfs_open_in_memory(nullptr, copy, bytes);
            if (h) {
                sfs_set_user_data(h, number);
                std::lock_guard<std::mutex> lock(g_objects_mutex);
                g_objects.push_back({vm, OBJ_MEMSTREAM, h, number, c->serial, nullptr, 0});
                r = (int32_t)h;
            } else {
                smem_free(copy);
            }
        }
    }
    bi_set_int(res, r);
    return 0;
}

int bi_fclose(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) {
        bi_set_int(res, -1);
        return 0;
    }
    sfs_handle h = bi_handle(a[0]);
    engine_object o = {};
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(g_objects_mutex);
        for (size_t i = 0; i < g_objects.size(); i++)
            if (is_stream(g_objects[i], h, vm)) {
                busy = g_objects[i].users > 0;
                if (!busy) {
                    o = g_objects[i];
                    g_objects.erase(g_objects.begin() + (long)i);
                }
                break;
            }
    }
    // Only streams this program opened, and none that another of its
    // threads is reading or writing: the handle would be freed under it,
    // or the engine's own file closed.
    if (busy || !o.kind) {
        tur_vm_logf(vm,
                    busy ? "fclose() error: stream %u is in use by another thread\n"
                         : "fclose() error: %u is not a stream this program opened\n",
                    (unsigned)h);
        bi_set_int(res, -1);
        return 0;
    }
    bool back = o.kind != OBJ_MEMSTREAM || hand_back(o, h);
    int closed = sfs_close(h);
    bi_set_int(res, back ? closed : -1);
    return 0;
}

int bi_fputc(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    tur_bi_stream_use use(n > 1 ? bi_handle(a[1]) : SFS_STDOUT, vm);
    int r = sfs_putc(bi_int(a[0]) & 255, use.handle);
    bi_set_int(res, r < 0 ? -1 : r);
    return 0;
}

// The byte range [offset, offset + size) of a container, cut to the container.
bool span(const tur_container* c, int64_t offset, int64_t size, uint64_t* count) {
    if (!c || !c->data || offset < 0 || size < 0) return false;
    uint64_t bytes = c->size * (uint64_t)g_tur_type_size[c->type];
    if ((uint64_t)offset >= bytes) return false;
    *count = (uint64_t)size < bytes - (uint64_t)offset ? (uint64_t)size : bytes - (uint64_t)offset;
    return true;
}

// The buffer a stream call moves a container's bytes through, in pieces: a
// large read or write needs no second copy of the range, and a buffer that
// can't be had leaves the small one on the stack.
struct piece_buffer {
    char small[4096];
    char* p = small;
    size_t size = sizeof(small);
    explicit piece_buffer(uint64_t want) {
        const uint64_t big = 64 * 1024;
        if (want <= sizeof(small)) return;
        size_t n = (size_t)(want < big ? want : big);
        if (char* b = (char*)smem_alloc(n)) {
            p = b;
            size = n;
        }
    }
    ~piece_buffer() {
        if (p != small) smem_free(p);
    }
    piece_buffer(const piece_buffer&) = delete;
    piece_buffer& operator=(const piece_buffer&) = delete;
};

// Writes count bytes of the block from off, held by the caller, to the
// stream; the bytes written.
uint64_t write_out(const char* block, uint64_t count, sfs_handle h) {
    piece_buffer buf(count);
    uint64_t done = 0;
    while (done < count) {
        size_t k = (size_t)(count - done < buf.size ? count - done : buf.size);
        {
            tur_element_copy values;
            memcpy(buf.p, block + done, k);
        }
        size_t w = sfs_write(buf.p, 1, k, h);
        done += w;
        if (w < k) break;
    }
    return done;
}

int bi_fputs(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    // The stream's turn before the container: the turn may be another
    // thread's, blocked in a pipe, and waiting for it holds nothing.
    tur_bi_stream_use use(n > 1 ? bi_handle(a[1]) : SFS_STDOUT, vm);
    tur_container* c = n > 0 ? tur_vm_get_container(bi_int(a[0]), vm) : nullptr;
    if (c && c->data) {
        const uint64_t bytes = c->size * (uint64_t)g_tur_type_size[c->type];
        uint64_t len;
        {
            tur_element_copy values;
            const void* z = memchr(c->data, 0, (size_t)bytes);
            len = z ? (uint64_t)((const char*)z - (const char*)c->data) : bytes;
        }
        // Written from the container as found, which the hold keeps; the
        // wait for the stream holds back nothing else.
        tur_vm_hold writing(vm, c);
        r = (int32_t)write_out((const char*)c->data, len, use.handle);
    }
    bi_set_int(res, r);
    return 0;
}

// fwrite, fread and fgets: the stream's turn first, then the container as
// found, held (offline) while the bytes move through a bounded buffer. A
// container another thread changes meanwhile keeps the block this call
// found: a read lands there, as a racing write does.
int bi_fwrite(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = 0;
    if (n < 3) {
        bi_set_int(res, r);
        return 0;
    }
    tur_bi_stream_use use(bi_handle(a[2]), vm);
    const sfs_handle h = use.handle;
    const int64_t off = n > 3 ? (int64_t)bi_int(a[3]) : 0;
    tur_container* c = tur_vm_get_container(bi_int(a[0]), vm);
    if (num == TUR_BI_FGETS) {
        const uint64_t bytes = c && c->data ? c->size * (uint64_t)g_tur_type_size[c->type] : 0;
        if (off >= 0 && (uint64_t)off < bytes) {
            char* dst = (char*)c->data + off;
            const uint64_t limit = bytes - (uint64_t)off - 1;
            tur_vm_hold reading(vm, c);
            piece_buffer buf(limit + 1);
            uint64_t got = 0;
            size_t in = 0;
            int ch = 0;
            while (got < limit) {
                ch = sfs_getc(h);
                if (ch < 0 || ch == 10 || ch == 13) break;
                buf.p[in++] = (char)ch;
                got++;
                if (in == buf.size) {
                    tur_element_copy values;
                    memcpy(dst + got - in, buf.p, in);
                    in = 0;
                }
            }
            {
                tur_element_copy values;
                memcpy(dst + got - in, buf.p, in);
                dst[got] = 0;
            }
            r = got ? (int32_t)got : (ch < 0 ? -1 : 0);
        }
    } else {
        uint64_t count;
        if (span(c, off, (int64_t)bi_int(a[1]), &count)) {
            char* at = (char*)c->data + off;
            tur_vm_hold moving(vm, c);
            if (num == TUR_BI_FWRITE) {
                r = (int32_t)write_out(at, count, h);
            } else {
                piece_buffer buf(count);
                uint64_t done = 0;
                while (done < count) {
                    size_t k = (size_t)(count - done < buf.size ? count - done : buf.size);
                    size_t got = sfs_read(buf.p, 1, k, h);
                    {
                        tur_element_copy values;
                        memcpy(at + done, buf.p, got);
                    }
                    done += got;
                    if (got < k) break;
                }
                r = (int32_t)done;
            }
        }
    }
    bi_set_int(res, r);
    return 0;
}

int bi_fgetc(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_bi_stream_use use(n > 0 ? bi_handle(a[0]) : SFS_STDIN, vm);
    int ch = sfs_getc(use.handle);
    bi_set_int(res, ch < 0 ? -1 : ch);
    return 0;
}

int bi_feof(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    tur_bi_stream_use use(bi_handle(a[0]), vm);
    sfs_handle h = use.handle;
    int32_t r;
    switch (num) {
        case TUR_BI_FEOF:
            r = sfs_eof(h);
            break;
        case TUR_BI_FFLUSH:
            r = sfs_flush(h);
            break;
        default:
            r = (int32_t)sfs_tell(h);
            break;
    }
    bi_set_int(res, r);
    return 0;
}

int bi_fseek(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 3) return 0;
    tur_bi_stream_use use(bi_handle(a[0]), vm);
    bi_set_int(res, sfs_seek(use.handle, bi_int(a[1]), bi_int(a[2])));
    return 0;
}

}  // namespace

tur_bi_stream_use::tur_bi_stream_use(uint32_t h, tur_vm* v) : handle(h), vm(v) {
    // The turn of a pipe or terminal may be another thread's, blocked on
    // the other end: a wait, taken before any container is looked up.
    if (sfs_may_block(h)) swait_check("stream turn");
    {
        std::lock_guard<std::mutex> lock(g_objects_mutex);
        for (engine_object& o : g_objects)
            if (is_stream(o, h, v) && h <= SFS_MAX_FILES) {
                o.users++;
                counted = true;
                break;
            }
    }
    if (counted) {
        g_stream_locks[h].lock();
    } else if (h != SFS_STDIN && h != SFS_STDOUT && h != SFS_STDERR) {
        // Not a stream of this program (closed meanwhile by another of its
        // threads, or the engine's own file): nothing to read or write.
        handle = 0;
    }
}

tur_bi_stream_use::~tur_bi_stream_use() {
    if (!counted) return;
    g_stream_locks[handle].unlock();
    engine_object gone;
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(g_objects_mutex);
        for (size_t i = 0; i < g_objects.size(); i++)
            if (is_stream(g_objects[i], handle, vm)) {
                use_ended(i, &gone, &any);
                break;
            }
    }
    if (any) release(gone);
}

tur_bi_stream_copy::tur_bi_stream_copy(uint32_t h, bool w, tur_vm* v) : stream(h), vm(v), write(w) {
    tur_bi_stream_use use(h, v);
    if (!use.handle) return;
    if (!use.counted) {
        handle = use.handle;  // a standard stream
        return;
    }
    copied = true;
    if (write) {
        handle = sfs_open_in_memory(nullptr, nullptr, 0);
        return;
    }
    // Loaders rewind and seek to absolute places: a seekable stream is
    // copied whole, with the copy at the stream's position. Others (pipes)
    // are copied from where they are to their end.
    sfs_handle f = use.handle;
    start = sfs_tell(f);
    if (start >= 0 && sfs_seek(f, 0, SEEK_SET) != 0) start = -1;
    int error = 0;
    handle = sfs_read_to_memory_file(f, TUR_BI_STREAM_COPY_MAX, &error);
    if (start >= 0) sfs_seek(f, start, SEEK_SET);  // moved by finish()
    if (!handle) {
        if (error == SFS_READ_TOO_LONG)
            tur_vm_logf(vm, "Stream %u holds more than %u MB: not loaded\n", h, TUR_BI_STREAM_COPY_MAX >> 20);
        else if (error == SFS_READ_FAILED)
            tur_vm_logf(vm, "Can't read stream %u\n", h);
        else
            tur_vm_logf(vm, "Not enough memory to read stream %u\n", h);
        return;
    }
    if (start > 0) sfs_seek(handle, start, SEEK_SET);
}

int tur_bi_stream_copy::finish() {
    if (!copied || !handle) return write && copied ? -1 : 0;
    int64_t used = sfs_tell(handle);
    tur_bi_stream_use use(stream, vm);
    if (!use.handle) return write ? -1 : 0;  // closed meanwhile by another thread
    if (!write) {
        if (start >= 0 && used >= 0) sfs_seek(use.handle, used, SEEK_SET);
        return 0;
    }
    // What the call wrote goes out at the stream's position, as if written there.
    const void* data = sfs_get_data(handle);
    uint64_t size = sfs_get_data_size(handle);
    if (size == 0) return 0;
    return data && sfs_write(data, 1, (size_t)size, use.handle) == (size_t)size ? 0 : -1;
}

tur_bi_stream_copy::~tur_bi_stream_copy() {
    if (!copied || !handle) return;
    void* data = sfs_get_data(handle);
    sfs_close(handle);
    smem_free(data);
}

tur_bi_named_file::tur_bi_named_file(int32_t name, bool w, tur_vm* v) : vm(v), write(w) {
    {
        tur_bi_text t(name, v);
        if (t.s && t.s[0]) path = tur_vm_make_full_path(v->base_path, t.s, v);
    }
    // Copied: from here on the call holds no container.
    tur_vm_quiescent(v);
    if (!path) return;
    if (write) {
        if (sfs_path_may_block(nullptr, path)) {
            handle = sfs_open_in_memory(nullptr, nullptr, 0);
            in_memory = handle != 0;
        } else {
            // A new file that takes the old one's name only when it is whole.
            handle = sfs_open_for_replace(nullptr, path);
        }
        return;
    }
    sfs_handle f = sfs_open(nullptr, path, "rb");
    if (!f || !sfs_may_block(f)) {
        handle = f;
        return;
    }
    int error = 0;
    handle = sfs_read_to_memory_file(f, TUR_BI_STREAM_COPY_MAX, &error);
    sfs_close(f);
    if (!handle) {
        if (error == SFS_READ_TOO_LONG)
            tur_vm_logf(vm, "%s holds more than %u MB: not loaded\n", path, TUR_BI_STREAM_COPY_MAX >> 20);
        else if (error == SFS_READ_FAILED)
            tur_vm_logf(vm, "Can't read %s\n", path);
        else
            tur_vm_logf(vm, "Not enough memory to read %s\n", path);
        return;
    }
    in_memory = true;
}

int tur_bi_named_file::finish(bool ok) {
    const sfs_handle h = handle;
    handle = 0;
    if (!write || !h) return -1;
    if (!in_memory) return sfs_close_replace(h, ok ? 1 : 0) == 0 && ok ? 0 : -1;
    void* data = sfs_get_data(h);
    const uint64_t size = sfs_get_data_size(h);
    int r = ok ? 0 : -1;
    if (ok) {
        // The save may have looked containers up (views): the wait for the
        // reader holds none of them.
        tur_vm_quiescent(vm);
        sfs_handle out = sfs_open(nullptr, path, "wb");
        if (!out || (size && sfs_write(data, 1, (size_t)size, out) != (size_t)size)) r = -1;
        if (out && sfs_close(out) != 0) r = -1;
    }
    sfs_close(h);
    smem_free(data);
    return r;
}

tur_bi_named_file::~tur_bi_named_file() {
    if (handle) {
        if (in_memory) {
            void* data = sfs_get_data(handle);
            sfs_close(handle);
            smem_free(data);
        } else if (write) {
            sfs_close_replace(handle, 0);
        } else {
            sfs_close(handle);
        }
    }
    smem_free(path);
}

namespace {

void release(const engine_object& o) {
    if (o.kind == OBJ_FLIST) {
        free_list(o.list);
    } else if (o.kind == OBJ_FILE) {
        sfs_close(o.id);
    } else {
        // A stream left open: its copy goes with it.
        smem_free(sfs_get_data(o.id));
        sfs_close(o.id);
    }
}

}  // namespace

void tur_bi_files_vm_deinit(tur_vm* vm) {
    std::vector<engine_object> mine;
    {
        std::lock_guard<std::mutex> lock(g_objects_mutex);
        for (size_t i = 0; i < g_objects.size();) {
            if (g_objects[i].vm == vm && g_objects[i].users > 0) {
                // Only a thread left in its call still uses it (closing it
                // would wait for that call, or pull the stream from under
                // it): its last use closes it.
                g_objects[i].orphan = true;
                i++;
            } else if (g_objects[i].vm == vm) {
                mine.push_back(g_objects[i]);
                g_objects.erase(g_objects.begin() + (long)i);
            } else {
                i++;
            }
        }
    }
    for (const engine_object& o : mine) release(o);
}

void tur_bi_register_files(tur_builtin_fn* t) {
    t[39] = bi_load;
    t[40] = bi_load;
    t[41] = bi_save;
    t[42] = bi_save;
    t[43] = bi_get_real_path;
    t[44] = bi_new_flist;
    t[45] = bi_remove_flist;
    t[46] = bi_get_flist_name;
    t[47] = bi_get_flist_type;
    t[48] = bi_flist_next;
    t[49] = bi_get_file_size;
    t[50] = bi_get_file_format;
    t[TUR_BI_GET_FFORMAT_MIME] = bi_get_fformat_text;
    t[TUR_BI_GET_FFORMAT_EXT] = bi_get_fformat_text;
    t[53] = bi_remove_file;
    t[54] = bi_two_names;
    t[55] = bi_two_names;
    t[56] = bi_create_directory;
    t[57] = bi_set_disk0;
    t[58] = bi_get_disk0;
    t[59] = bi_fopen;
    t[60] = bi_fopen_mem;
    t[61] = bi_fclose;
    t[62] = bi_fputc;
    t[63] = bi_fputs;
    t[TUR_BI_FWRITE] = bi_fwrite;
    t[65] = bi_fgetc;
    t[TUR_BI_FGETS] = bi_fwrite;
    t[TUR_BI_FREAD] = bi_fwrite;
    t[TUR_BI_FEOF] = bi_feof;
    t[TUR_BI_FFLUSH] = bi_feof;
    t[70] = bi_fseek;
    t[72] = bi_setxattr;
    t[TUR_BI_FTELL] = bi_feof;
}
