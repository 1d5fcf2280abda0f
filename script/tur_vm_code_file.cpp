// Compiled-code files ("TUROCODE"): a little-endian dump of the VM's code,
// variables, fonts and containers. The loader reads the whole file, checks
// every size and count against the bytes that are really there, and only
// then touches the VM, so a bad file leaves the VM as it was.
#include <bit>
#include <climits>
#include <cstring>

#include "base/sfs.h"
#include "base/smem.h"
#include "script/tur_vm.h"
#include "script/tur_vm_int.h"

// w_u32 and r_u32 move integers as raw memory bytes, and code words and container data are copied
// as whole blocks with no swapping, so a big-endian host could not share these files.
static_assert(std::endian::native == std::endian::little, "the file is a dump in little-endian order");

static const char g_code_magic[8] = {'T', 'U', 'R', 'O', 'C', 'O', 'D', 'E'};

// Writing ------------------------------------------------------------------

struct code_writer {
    sfs_handle f;
    // Sticky: after the first short write the later ones are skipped, so the save needs to test it
    // only once, at the end.
    bool fail;
};

// A size of 0 returns before the data is looked at, which lets callers pass null for absent code
// or an unnamed variable.
static void w_bytes(code_writer* w, const void* data, size_t size) {
    if (w->fail || size == 0) return;
    if (sfs_write(data, 1, size, w->f) != size) w->fail = true;
}
static void w_u32(code_writer* w, uint32_t v) {
    w_bytes(w, &v, 4);
}
static void w_u8(code_writer* w, uint8_t v) {
    w_bytes(w, &v, 1);
}

// Gives 0 on success and 1 on failure. The file has no field tags, so the order and width of what
// is written here must match what code_pass reads; change both together.
int32_t tur_vm_save_code(const char* path, tur_vm* vm) {
    if (!vm || !path) return 1;
    code_writer w = {sfs_open_for_replace(nullptr, path), false};
    if (!w.f) {
        tur_vm_logf(vm, "Can't open %s for writing.\n", path);
        return 1;
    }
    // The header is 16 bytes: 8 of signature, 4 of version and a zero word the loader does not
    // look at. The loader starts its passes at offset 16.
    w_bytes(&w, g_code_magic, 8);
    w_u32(&w, TUROSCRIPT_VERSION);
    w_u32(&w, 0);
    // Counted in 32-bit words, not bytes: a count of 3 is followed by 12 bytes of code.
    uint32_t code_size = vm->code ? vm->code_size : 0;
    w_u32(&w, code_size);
    w_bytes(&w, vm->code, (size_t)code_size * 4);
    w_u32(&w, vm->code_pos);
    w_u32(&w, vm->halt_addr);

    // A variable takes at least 9 bytes: type 1, value 4, name length 4. The name follows without
    // a terminator, so a variable called "ab" takes 11.
    uint32_t vars_num = vm->vars ? (uint32_t)vm->vars_num : 0;
    w_u32(&w, vars_num);
    for (uint32_t i = 0; i < vars_num; i++) {
        const tur_vm_cell& c = vm->vars[i];
        w_u8(&w, c.type);
        w_u32(&w, c.u);
        const char* name = vm->var_names ? vm->var_names[i] : nullptr;
        uint32_t len = name ? (uint32_t)strlen(name) : 0;
        w_u32(&w, len);
        w_bytes(&w, name, len);
    }

    w_u32(&w, (uint32_t)vm->screen);
    // The number of fonts is not stored. The loader goes by its own VM's fonts_num, so the two
    // must agree or what follows is read from the wrong offset.
    for (int32_t i = 0; i < vm->fonts_num; i++) {
        const tur_vm_font& f = vm->fonts[i];
        const uint32_t v[13] = {(uint32_t)f.container,
                                (uint32_t)f.first_char,
                                (uint32_t)f.last_char,
                                f.char_xsize,
                                f.char_ysize,
                                f.src_xsize,
                                f.src_ysize,
                                f.xoff,
                                f.yoff,
                                f.xstep,
                                f.ystep,
                                f.grid_xsize,
                                f.grid_ysize};
        // The 16-bit font fields are widened too, which makes a font 13 * 4 = 52 bytes.
        for (uint32_t x : v) w_u32(&w, x);
    }
    w_u32(&w, (uint32_t)vm->event_container);
    for (int i = 0; i < TUR_SYS_CONTAINERS; i++) w_u32(&w, (uint32_t)vm->sys_containers[i]);

    // Empty slots are left out and no count is written: a record carries its slot number, and the
    // end of the file ends the list.
    for (uint32_t i = 0; i < vm->c_num; i++) {
        const tur_container* c = vm->c[i];
        if (!c) continue;
        w_u32(&w, i);
        w_u8(&w, (uint8_t)c->type);
        w_u32(&w, (uint32_t)c->flags);
        w_u32(&w, (uint32_t)c->xsize);
        w_u32(&w, (uint32_t)c->ysize);
        // The low 24 bits of the key, lowest byte first: 0x112233 is stored as 33 22 11.
        const uint8_t key[3] = {(uint8_t)c->key, (uint8_t)(c->key >> 8), (uint8_t)(c->key >> 16)};
        w_bytes(&w, key, 3);
        w_u32(&w, (uint32_t)c->alpha);
        // The record stores no byte length. The loader works it out from xsize * ysize, so size
        // must equal that product for the next record to be found.
        size_t bytes = (size_t)(c->size * (uint64_t)g_tur_type_size[c->type]);
        if (c->data) {
            w_bytes(&w, c->data, bytes);
        } else {
            // A container without a block still gets its full length in zeros, since the loader
            // expects the data its sizes promise.
            for (size_t k = 0; k < bytes; k++) w_u8(&w, 0);
        }
    }
    bool ok = !w.fail;
    // The handle is closed on failure as well, with 0 in place of 1, and a failing close makes the
    // whole save fail.
    if (sfs_close_replace(w.f, ok ? 1 : 0) != 0) ok = false;
    if (!ok) {
        tur_vm_logf(vm, "Can't write %s.\n", path);
        return 1;
    }
    return 0;
}

// Reading ------------------------------------------------------------------

struct code_reader {
    // Borrowed from the caller; code_pass copies out what it keeps.
    const uint8_t* p;
    size_t size;
    size_t pos;
};

// Unsigned, so pos must never pass size: the difference would wrap to a huge number and the length
// checks would let anything through.
static size_t r_left(const code_reader* r) {
    return r->size - r->pos;
}
// Does no bounds check; callers test r_left first. The copy through memcpy matters because
// one-byte types and names of any length leave pos unaligned.
static uint32_t r_u32(code_reader* r) {
    uint32_t v;
    memcpy(&v, r->p + r->pos, 4);
    r->pos += 4;
    return v;
}
static uint8_t r_u8(code_reader* r) {
    return r->p[r->pos++];
}

// Container record header: slot, type, flags, xsize, ysize, key (3), alpha.
#define CODE_CREC_HEAD 24

// One pass over the file after the 16-byte header. With apply false it
// only validates; with apply true (on a validated file) it fills the
// out-parameters and creates the containers. Gives TUR_CODE_OK, or
// TUR_CODE_CORRUPT / TUR_CODE_NO_MEMORY with *why set.
struct code_image {
    uint32_t code_size;
    uint32_t* code;
    uint32_t code_pos;
    uint32_t halt_addr;
    uint32_t vars_num;
    tur_vm_cell* vars;
    // Parallel to vars; null for a variable whose stored name length is 0.
    char** names;
    int32_t screen;
    int32_t event_container;
    int32_t sys[TUR_SYS_CONTAINERS];
    void** created;  // slots of the containers made by this load, for rollback
    uint32_t created_num;
};

// Stays inside the loader: tur_vm_load_code_data logs it with its own message but returns
// TUR_CODE_CORRUPT.
#define TUR_CODE_NO_MEMORY 5

// Both passes take the same path through the bytes, so pos must advance alike whether apply is set
// or not. In the error returns the comma expression sets *why and then yields the code.
static int32_t code_pass(code_reader* r, tur_vm* vm, bool apply, code_image* img, const char** why) {
    if (r_left(r) < 4) return *why = "code size", TUR_CODE_CORRUPT;
    uint32_t n = r_u32(r);
    // Dividing the bytes left avoids multiplying an unchecked count: with 40 bytes left, 10 words
    // pass and 11 fail, while 0x40000000 * 4 would wrap to 0 in 32 bits.
    if (n > r_left(r) / 4) return *why = "code size", TUR_CODE_CORRUPT;
    if (apply) {
        img->code_size = n;
        // The block is at least 4096 bytes with its unused tail zeroed: 100 words still get 4096,
        // 2000 words get 8000. Empty code thus gets a real block too.
        size_t bytes = (size_t)n * 4 < 4096 ? 4096 : (size_t)n * 4;
        img->code = (uint32_t*)smem_alloc(bytes);
        if (!img->code) return TUR_CODE_NO_MEMORY;
        memset(img->code, 0, bytes);
        memcpy(img->code, r->p + r->pos, (size_t)n * 4);
    }
    r->pos += (size_t)n * 4;
    if (r_left(r) < 12) return *why = "code position", TUR_CODE_CORRUPT;
    uint32_t code_pos = r_u32(r);
    uint32_t halt = r_u32(r);
    // The halt address is an index into the code; with no code there is no valid index, so it is
    // not tested.
    if (n && halt >= n) return *why = "halt address", TUR_CODE_CORRUPT;
    uint32_t v = r_u32(r);
    // Nine bytes is the smallest variable record, so 90 bytes left allow at most 10. This bounds
    // the count before the arrays are allocated from it.
    if (v > r_left(r) / 9) return *why = "variable count", TUR_CODE_CORRUPT;
    if (apply) {
        img->code_pos = code_pos;
        img->halt_addr = halt;
        img->vars_num = v;
        img->vars = (tur_vm_cell*)smem_alloc((size_t)v * sizeof(tur_vm_cell));
        img->names = (char**)smem_alloc((size_t)v * sizeof(char*));
        if (!img->vars || !img->names) return TUR_CODE_NO_MEMORY;
        memset(img->vars, 0, (size_t)v * sizeof(tur_vm_cell));
        memset(img->names, 0, (size_t)v * sizeof(char*));
    }
    for (uint32_t i = 0; i < v; i++) {
        if (r_left(r) < 9) return *why = "variables", TUR_CODE_CORRUPT;
        uint8_t type = r_u8(r);
        uint32_t value = r_u32(r);
        uint32_t len = r_u32(r);
        if (type > TUR_CELL_FLOAT) return *why = "variable type", TUR_CODE_CORRUPT;
        if (len > INT32_MAX || len > r_left(r)) return *why = "variable name", TUR_CODE_CORRUPT;
        if (apply) {
            img->vars[i].u = value;
            img->vars[i].type = type;
            if (len) {
                char* name = (char*)smem_alloc((size_t)len + 1);
                if (!name) return TUR_CODE_NO_MEMORY;
                memcpy(name, r->p + r->pos, len);
                name[len] = 0;
                img->names[i] = name;
            }
        }
        r->pos += len;
    }
    // One check covers the whole fixed-size block: screen, fonts, event container and system
    // containers. With two fonts the fonts part is 104 bytes. The reads up to the container
    // records rely on it.
    size_t fonts_bytes = (size_t)vm->fonts_num * 52;
    if (r_left(r) < 4 + fonts_bytes + 4 + TUR_SYS_CONTAINERS * 4) return *why = "fonts", TUR_CODE_CORRUPT;
    int32_t screen = (int32_t)r_u32(r);
    for (int32_t i = 0; i < vm->fonts_num; i++) {
        uint32_t f[13];
        for (uint32_t& x : f) x = r_u32(r);
        if (apply) {
            tur_vm_font& font = vm->fonts[i];
            font.container = (int32_t)f[0];
            font.first_char = (int32_t)f[1];
            font.last_char = (int32_t)f[2];
            uint16_t* v16[10] = {&font.char_xsize, &font.char_ysize, &font.src_xsize, &font.src_ysize,
                                 &font.xoff,       &font.yoff,       &font.xstep,     &font.ystep,
                                 &font.grid_xsize, &font.grid_ysize};
            for (int k = 0; k < 10; k++) *v16[k] = (uint16_t)f[3 + k];
        }
    }
    int32_t event_container = (int32_t)r_u32(r);
    int32_t sys[TUR_SYS_CONTAINERS];
    for (int32_t& s : sys) s = (int32_t)r_u32(r);
    if (apply) {
        img->screen = screen;
        img->event_container = event_container;
        memcpy(img->sys, sys, sizeof(sys));
    }

    // Container records run to the end of the file.
    while (r_left(r) >= 4) {
        // One to three stray bytes at the end stop the loop and are ignored; 4 to 23 bytes count
        // as a cut-off record.
        if (r_left(r) < CODE_CREC_HEAD) return *why = "container record", TUR_CODE_CORRUPT;
        uint32_t slot = r_u32(r);
        uint8_t type = r_u8(r);
        int32_t flags = (int32_t)r_u32(r);
        int32_t xsize = (int32_t)r_u32(r);
        int32_t ysize = (int32_t)r_u32(r);
        uint32_t key = r->p[r->pos] | (uint32_t)r->p[r->pos + 1] << 8 | (uint32_t)r->p[r->pos + 2] << 16;
        r->pos += 3;
        int32_t alpha = (int32_t)r_u32(r);
        // Must come before the type is used as an index into g_tur_type_size.
        if (type >= TUR_CTYPES) return *why = "container type", TUR_CODE_CORRUPT;
        if (xsize < 1 || ysize < 1) return *why = "container size", TUR_CODE_CORRUPT;
        uint64_t elements = (uint64_t)xsize * (uint64_t)ysize;
        // The element count is compared alone first: two sizes near 2^31 give about 2^62 elements,
        // and multiplying that by an 8-byte element size would wrap 64 bits and could pass. 1000 x
        // 1000 elements of 4 bytes need 4000000 bytes left.
        if (elements > r_left(r) || elements * (uint64_t)g_tur_type_size[type] > r_left(r))
            return *why = "container data", TUR_CODE_CORRUPT;
        size_t bytes = (size_t)(elements * (uint64_t)g_tur_type_size[type]);
        // A slot in use or beyond the VM's table is no error: its data is skipped. If a file names
        // a slot twice, the first record wins.
        if (apply && slot < vm->c_num && !vm->c[slot]) {
            void* data = smem_alloc(bytes);
            if (!data) return TUR_CODE_NO_MEMORY;
            memcpy(data, r->p + r->pos, bytes);
            // When creation fails the block is still this function's to free.
            if (tur_vm_new_container((int32_t)slot, xsize, ysize, type, data, vm) < 0) {
                smem_free(data);
                return TUR_CODE_NO_MEMORY;
            }
            tur_container* c = vm->c[slot];
            // The loaded block is ours whatever the writer's container used.
            c->flags = (flags | CFLAG_KEY) & ~CFLAG_STATIC_DATA;
            c->key = (int32_t)key;
            c->alpha = alpha;
            // The slot number itself is stored in the pointer. If it can't be listed, the rollback
            // would not know the new container, so it is removed here.
            if (smem_ptr_array_set(&img->created, (void*)(intptr_t)slot, 0, img->created_num) != 0) {
                tur_vm_remove_container((int32_t)slot, vm);
                return TUR_CODE_NO_MEMORY;
            }
            img->created_num++;
        }
        // Also steps over the data of a record that was not loaded.
        r->pos += bytes;
    }
    return TUR_CODE_OK;
}

// Frees what the image still owns. A failed load passes true so the containers it made go too; a
// successful one passes false, as they now belong to the VM.
static void code_image_free(code_image* img, tur_vm* vm, bool remove_containers) {
    smem_free(img->code);
    if (img->names)
        for (uint32_t i = 0; i < img->vars_num; i++) smem_free(img->names[i]);
    smem_free(img->names);
    smem_free(img->vars);
    if (img->created) {
        if (remove_containers) {
            for (uint32_t i = 0; i < img->created_num; i++)
                tur_vm_remove_container((int32_t)(intptr_t)img->created[i], vm);
        }
        smem_free(img->created);
    }
    memset(img, 0, sizeof(*img));
}

int32_t tur_vm_load_code(const char* path, const char* base_path, tur_vm* vm) {
    if (!vm || !path) return TUR_CODE_CANT_OPEN;
    sfs_handle f = sfs_open(nullptr, path, "rb");
    if (!f) {
        tur_vm_logf(vm, "tur_vm_load_code(): can't open %s for reading.\n", path);
        return TUR_CODE_CANT_OPEN;
    }
    size_t size = 0;
    int error = 0;
    uint8_t* buf = (uint8_t*)sfs_read_to_end(f, SIZE_MAX, &size, &error);
    sfs_close(f);
    if (!buf) {
        tur_vm_logf(vm,
                    error == SFS_READ_NO_MEMORY ? "tur_vm_load_code(): not enough memory for %s.\n"
                                                : "tur_vm_load_code(): can't read %s.\n",
                    path);
        // A failed read and a lack of memory give the same code as a failed open; only the log
        // tells them apart.
        return TUR_CODE_CANT_OPEN;
    }
    int32_t rc = tur_vm_load_code_data(buf, size, path, base_path, vm);
    smem_free(buf);
    return rc;
}

int32_t tur_vm_load_code_data(const uint8_t* buf, size_t size, const char* path, const char* base_path,
                              tur_vm* vm) {
    if (!vm || !buf) return TUR_CODE_CANT_OPEN;
    if (!path) path = "(memory)";
    // The size test keeps memcmp inside a short buffer. A right signature with fewer than 16 bytes
    // is reported as damage instead.
    if (size < 8 || memcmp(buf, g_code_magic, 8) != 0) {
        tur_vm_logf(vm, "tur_vm_load_code(): wrong signature!\n");
        return TUR_CODE_BAD_MAGIC;
    }
    if (size < 16) {
        tur_vm_logf(vm, "tur_vm_load_code(): %s is damaged (header).\n", path);
        return TUR_CODE_CORRUPT;
    }
    uint32_t version;
    memcpy(&version, buf + 8, 4);
    if ((version >> 8) != (TUROSCRIPT_VERSION >> 8)) {
        tur_vm_logf(vm, "tur_vm_load_code(): can't load turocode v%d.%d.%d.%d in Turoscript v%d.%d.%d.%d\n",
                    (int)(version >> 24), (int)((version >> 16) & 255), (int)((version >> 8) & 255),
                    (int)(version & 255), (int)(TUROSCRIPT_VERSION >> 24),
                    (int)((TUROSCRIPT_VERSION >> 16) & 255), (int)((TUROSCRIPT_VERSION >> 8) & 255),
                    (int)(TUROSCRIPT_VERSION & 255));
        return TUR_CODE_BAD_VERSION;
    }

    const char* why = "";
    code_reader r = {buf, size, 16};
    code_image img = {};
    int32_t rc = code_pass(&r, vm, false, &img, &why);
    if (rc == TUR_CODE_OK) {
        // The validating pass left pos at the end; the second pass starts over after the header.
        r.pos = 16;
        rc = code_pass(&r, vm, true, &img, &why);
    }
    if (rc != TUR_CODE_OK) {
        code_image_free(&img, vm, true);
        if (rc == TUR_CODE_CORRUPT)
            tur_vm_logf(vm, "tur_vm_load_code(): %s is damaged (%s).\n", path, why);
        else
            tur_vm_logf(vm, "tur_vm_load_code(): not enough memory for %s.\n", path);
        return TUR_CODE_CORRUPT;
    }

    // Everything is read and checked: replace the VM's program.
    smem_free(vm->code);
    vm->code = img.code;
    vm->code_gen.fetch_add(1, std::memory_order_relaxed);
    vm->code_size = img.code_size;
    vm->code_pos = img.code_pos;
    vm->halt_addr = img.halt_addr;
    if (vm->var_names) {
        // The old names are counted from the array's own block size, not from vars_num: 80 bytes
        // of 8-byte pointers are 10 names.
        size_t names = smem_get_size(vm->var_names) / sizeof(char*);
        for (size_t i = 0; i < names; i++) smem_free(vm->var_names[i]);
    }
    smem_free(vm->var_names);
    smem_free(vm->vars);
    vm->vars = img.vars;
    vm->var_names = img.names;
    vm->vars_num = img.vars_num;
    vm->event_container = img.event_container;
    memcpy(vm->sys_containers, img.sys, sizeof(img.sys));
    // Taken out now because code_image_free clears the image, while the screen is selected last.
    const int32_t screen = img.screen;
    // The VM owns these blocks now; nulling them keeps code_image_free from freeing them.
    img.code = nullptr;
    img.vars = nullptr;
    img.names = nullptr;
    code_image_free(&img, vm, false);

    // A null base path becomes an empty one. If the copy can't be made, the VM keeps its former
    // path and the load still succeeds.
    char* base = smem_strdup(base_path ? base_path : "");
    if (base) {
        smem_free(vm->base_path);
        vm->base_path = base;
    }
    tur_vm_make_system_containers(vm);
    // Only now: refreshing a system container may move its block, and a
    // file may name one of them as the screen.
    tur_vm_select_screen(screen, vm);
    tur_vm_set_info_var(vm);
    return TUR_CODE_OK;
}
