// The module-file loader: one module record after the "CSYN" magic, added
// to an engine's net with its settings, controllers, links and chunks.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/corvid_load_internal.h"

// Reads one module record block by block into a pending record on the stack and turns it into a
// module of the engine's net. The net is touched after the closing block has been seen, so a
// cut-off or unreadable record adds nothing. Adding the module, installing its links and applying
// its other values then happen in that order, under the host lock. The result is the new module's
// number, or -1.
static const uint8_t g_mod_magic[8] = {'C', 'S', 'Y', 'N', 0, 0, 0, 0};

// Builds the value byte by byte, so host byte order and alignment don't matter: 01 02 00 00 gives
// 513, FF FF FF FF gives -1.
static int32_t entry(const void* list, int i) {
    const uint8_t* b = (const uint8_t*)list + i * 4;
    return (int32_t)((uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
                     ((uint32_t)b[3] << 24));
}

// A null list counts as empty, and trailing bytes short of a full entry are ignored: 10 bytes give
// 2.
static int list_count(const void* list) {
    return list ? (int)(smem_get_size(list) / 4) : 0;
}

// Installs a link list from the file on the new module and adds the module
// to the other end's list at the position the file gives.
static void install_links(uint32_t mod_num, int inputs, const void* list, const void* pos, psynth_net* net) {
    int n = list_count(list);
    if (!n) return;
    psynth_module* m = &net->mods[mod_num];
    int32_t* a = (int32_t*)smem_alloc((size_t)n * 4);
    if (!a) return;
    for (int i = 0; i < n; i++) a[i] = entry(list, i);
    int32_t** field = inputs ? &m->input_links : &m->output_links;
    int32_t* num = inputs ? &m->input_links_num : &m->output_links_num;
    smem_free(*field);
    *field = a;
    *num = n;
    // Negative entries stay in the module's own array, which keeps later slots at their index, but
    // have no other end to update. With 5, -1, 7 the array has three slots and modules 5 and 7 get
    // a link back.
    for (int i = 0; i < n; i++) {
        int32_t v = entry(list, i);
        if (v < 0) continue;
        psynth_add_link(inputs ? 0 : 1, (uint32_t)v, (int32_t)mod_num, corvid_link_pos(pos, i, net), net);
    }
    psynth_do_command(mod_num, inputs ? PSYNTH_CMD_INPUT_LINKS_CHANGED : PSYNTH_CMD_OUTPUT_LINKS_CHANGED,
                      net);
}

int corvid_load_module_from_fd(int slot, int x, int y, int z, sfs_handle file, uint32_t options,
                               corvid_engine* e) {
    if (!e || !e->net || !file) return -1;
    uint8_t magic[8];
    if (sfs_read(magic, 1, 8, file) != 8 || memcmp(magic, g_mod_magic, 8) != 0) return -1;
    corvid_block_reader* r = corvid_block_reader_new(e, file);
    if (!r) return -1;
    corvid_pending_module pm;
    corvid_pending_module_init(&pm);
    pm.color[0] = 255;
    pm.color[1] = pm.color[2] = 0;
    pm.cur_chunk = -1;
    if (options & CORVID_LOAD_MOD_POSITION) {
        x = y = 0;
    }
    pm.x = x;
    pm.y = y;
    pm.z = z;
    bool done = false;
    while (!done) {
        // Leaving the loop here or on a block error keeps done false, which makes the whole load
        // fail.
        if (load_block(r) != 0 || r->kind == CORVID_BLK_END) break;
        if (r->kind == CORVID_BLK_SEND) {
            done = true;
        } else if (r->kind >= CORVID_BLK_SFFF && r->kind <= CORVID_BLK_SLNK_OUT_POS) {
            if (corvid_read_module_block(r, options, 0, &pm) != 0) break;
            if (r->kind == CORVID_BLK_SFFF && (options & CORVID_LOAD_MOD_CLEAR_STATE))
                pm.flags &= ~(uint32_t)(PSYNTH_FLAG_MUTE | PSYNTH_FLAG_SOLO | PSYNTH_FLAG_BYPASS);
        }
    }
    corvid_block_reader_remove(r);
    int result = -1;
    if (done) {
        psynth_net* net = e->net;
        uint32_t flags = corvid_file_module_flags(pm.flags) & ~(uint32_t)PSYNTH_FLAG_EXISTS;
        corvid_host_call(CORVID_HOST_LOCK, e);
        // An unknown type still yields a placeholder module, without the record's links or other
        // values.
        if (pm.type_unknown) {
            result = psynth_add_module(slot, psynth_default_handler, "Unsupported", flags, pm.x, pm.y, pm.z,
                                       e->bpm, e->speed, net);
        } else {
            result =
                psynth_add_module(slot, pm.handler, pm.name, flags, pm.x, pm.y, pm.z, e->bpm, e->speed, net);
            if (result >= 0) {
                install_links((uint32_t)result, 1, pm.links, pm.link_pos, net);
                install_links((uint32_t)result, 0, pm.out_links, pm.out_link_pos, net);
                corvid_apply_module((uint32_t)result, &pm, 0, e);
            }
        }
        corvid_host_call(CORVID_HOST_UNLOCK, e);
        if (result < 0) result = -1;
    }
    // Needed on success too: install_links copied the lists, so the record still holds its own.
    corvid_pending_module_reset(&pm);
    return result;
}

int corvid_load_module(int slot, int x, int y, int z, const char* path, uint32_t options, corvid_engine* e) {
    sfs_handle f = path ? sfs_open(nullptr, path, "rb") : 0;
    if (!f) return -1;
    int rv = corvid_load_module_from_fd(slot, x, y, z, f, options, e);
    sfs_close(f);
    return rv;
}
