// The project writer and the module writer: the song settings, every
// pattern record and every module record as blocks, in a fixed order.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"

// Saves a song, or a single module, as an 8-byte magic followed by tagged blocks. A copy taken
// under the host lock holds the tempo, the controller values and the chunks the render writes, so
// the slow file work runs unlocked while those values stay from one moment; the rest is read live
// from the engine. A project save attaches that copy to a block writer, writes the settings, then
// the patterns, then the modules through the same routine a single module save uses. The writer
// carries the shared state: engine, file, copy and the renumbering maps. A non-zero return ends
// the save at once and travels up to the function that opened the file, which passes success or
// failure to the closing call.
static const uint8_t g_proj_magic[8] = {'C', 'R', 'V', 'D', 0, 0, 0, 0};
static const uint8_t g_mod_magic[8] = {'C', 'S', 'Y', 'N', 0, 0, 0, 0};

// Shifts fix the byte order whatever the host's is: 0x12345678 becomes 78 56 34 12.
static void put32(uint8_t* b, uint32_t v) {
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

// Signed values arrive cast to uint32_t and keep their bit pattern, so -1 is stored as FF FF FF
// FF.
static int save_int(int kind, uint32_t v, corvid_block_writer* w) {
    uint8_t b[4];
    put32(b, v);
    return save_block(kind, 4, b, w);
}

// The size counts the closing zero: "abc" takes 4 bytes and an empty string 1. s must not be null,
// so callers test optional names first.
static int save_text(int kind, const char* s, corvid_block_writer* w) {
    return save_block(kind, strlen(s) + 1, s, w);
}

// An int32 list as little-endian bytes.
static int save_list(int kind, const int32_t* list, int n, corvid_block_writer* w) {
    // An empty list still leaves a block of size 0 in the file.
    if (n <= 0) return save_block(kind, 0, nullptr, w);
    uint8_t* b = (uint8_t*)smem_alloc((size_t)n * 4);
    if (!b) return 1;
    for (int i = 0; i < n; i++) put32(b + i * 4, (uint32_t)list[i]);
    int rv = save_block(kind, (size_t)n * 4, b, w);
    smem_free(b);
    return rv;
}

// The numbering pass and the writing loop of write_project both ask this function. They must get
// the same answer, or the numbers in the maps no longer match the order of the modules in the
// file.
static bool module_saved(const psynth_module* m, uint32_t options) {
    if (!(m->flags & PSYNTH_FLAG_EXISTS)) return false;
    return !(options & CORVID_SAVE_SELECTED) || (m->flags2 & PSYNTH_FLAG2_SELECTED);
}

// Copy -----------------------------------------------------------------------

static uint32_t chunk_slots(const psynth_module* m) {
    // The slot count is derived from the size of the pointer table: 64 bytes of 8-byte pointers
    // are 8 slots, empty ones included.
    return m->chunks ? (uint32_t)(smem_get_size(m->chunks) / sizeof(psynth_chunk*)) : 0;
}

// Whether the render writes the module's chunks (its controllers do).
static bool render_writes_chunks(const psynth_module* m) {
    return (m->flags2 & PSYNTH_FLAG2_RENDER_CHUNKS) && m->chunks;
}

// Returns a complete copy, which the caller releases with corvid_save_copy_free, or null. One
// failed allocation is enough for null, so the writers never meet a half-filled copy.
corvid_save_copy* corvid_save_copy_take(corvid_engine* e) {
    if (!e || !e->net) return nullptr;
    corvid_save_copy* c = (corvid_save_copy*)smem_alloc(sizeof(corvid_save_copy));
    if (!c) return nullptr;
    // Zero counts and null pointers let corvid_save_copy_free take the copy at whatever point the
    // filling stops.
    memset(c, 0, sizeof(*c));
    bool ok = true;
    // No return may stand between this call and the unlock. Failures below only clear ok, so the
    // lock is given back on each path.
    corvid_host_call(CORVID_HOST_LOCK, e);
    psynth_net* net = e->net;
    c->bpm = e->bpm;
    c->speed = e->speed;
    // At least one element is asked for, so a null result means a failed allocation and not an
    // empty net.
    c->mods =
        (corvid_module_copy*)smem_alloc(sizeof(corvid_module_copy) * (net->mods_num ? net->mods_num : 1));
    if (c->mods) {
        memset((void*)c->mods, 0, sizeof(corvid_module_copy) * (net->mods_num ? net->mods_num : 1));
        // Set only once the table exists and is zeroed, because the release loop walks mods_num
        // entries.
        c->mods_num = net->mods_num;
    } else {
        ok = false;
    }
    for (uint32_t i = 0; ok && i < c->mods_num; i++) {
        const psynth_module* m = &net->mods[i];
        corvid_module_copy* mc = &c->mods[i];
        // An empty slot keeps its zeroed entry rather than being closed up, so the index in the
        // copy stays the module number that module_copy looks up.
        if (!(m->flags & PSYNTH_FLAG_EXISTS)) continue;
        mc->flags = m->flags;
        mc->finetune = m->finetune;
        mc->relative_note = m->relative_note;
        if (m->ctls && m->ctls_num) {
            mc->ctls = (int32_t*)smem_alloc(sizeof(int32_t) * m->ctls_num);
            if (!mc->ctls) ok = false;
            for (uint32_t k = 0; mc->ctls && k < m->ctls_num; k++) {
                // The writer stops at a controller without a value.
                mc->ctls[k] = m->ctls[k].val ? *m->ctls[k].val : 0;
                // The count rises with each stored value, so it never covers an entry that was not
                // filled.
                mc->ctls_num = k + 1;
            }
        }
        // Other modules' chunks are not duplicated, which shortens the time under the lock;
        // write_module takes those from the live module.
        if (render_writes_chunks(m)) {
            uint32_t n = chunk_slots(m);
            mc->chunks = (void**)smem_alloc(sizeof(void*) * (n ? n : 1));
            if (!mc->chunks) ok = false;
            for (uint32_t k = 0; mc->chunks && k < n; k++) {
                const psynth_chunk* ch = m->chunks[k];
                // A slot without data stays null at its own index, so chunk numbers in the copy
                // match those of the module.
                mc->chunks[k] = ch && ch->data ? smem_clone(ch->data) : nullptr;
                mc->chunks_num = k + 1;
                // Null is fine for a slot that had no data, but here it means the clone failed.
                // Without this test write_module would quietly fall back to the live chunk the
                // render may be writing.
                if (ch && ch->data && !mc->chunks[k]) ok = false;
            }
        }
    }
    corvid_host_call(CORVID_HOST_UNLOCK, e);
    if (!ok) {
        corvid_save_copy_free(c);
        return nullptr;
    }
    return c;
}

// Takes null and partly filled copies. The cloned chunks go before the table that holds their
// pointers, and a missing table has chunks_num 0, so it is not read.
void corvid_save_copy_free(corvid_save_copy* c) {
    if (!c) return;
    for (uint32_t i = 0; i < c->mods_num; i++) {
        corvid_module_copy* mc = &c->mods[i];
        smem_free(mc->ctls);
        for (uint32_t k = 0; k < mc->chunks_num; k++) smem_free(mc->chunks[k]);
        smem_free(mc->chunks);
    }
    smem_free(c->mods);
    smem_free(c);
}

// The module's copy when the writer has one.
static const corvid_module_copy* module_copy(uint32_t mod_num, const corvid_block_writer* w) {
    // Null when the save runs without a copy, or when the number lies past the copied table, as
    // for a module added since; write_module then uses live values.
    return w->copy && mod_num < w->copy->mods_num ? &w->copy->mods[mod_num] : nullptr;
}

// Writer ---------------------------------------------------------------------

// Position of target in the list of module s (input or output list), -1
// when s or the entry is absent.
static int link_position(int s, uint32_t target, bool in_inputs, psynth_net* net) {
    // The sign is tested before the cast, since -1 would otherwise turn into module number
    // 4294967295.
    psynth_module* m = s >= 0 ? psynth_get_module((uint32_t)s, net) : nullptr;
    if (!m) return -1;
    const int32_t* list = in_inputs ? m->input_links : m->output_links;
    int n = in_inputs ? m->input_links_num : m->output_links_num;
    for (int j = 0; list && j < n; j++)
        if (list[j] == (int32_t)target) return j;
    return -1;
}

// One direction of the module's links: the list, then the positions of
// this module in the other ends' lists when any is not 0.
static int save_links(uint32_t mod_num, bool inputs, uint32_t options, corvid_block_writer* w) {
    psynth_net* net = w->engine->net;
    psynth_module* m = &net->mods[mod_num];
    const int32_t* list = inputs ? m->input_links : m->output_links;
    int n = inputs ? m->input_links_num : m->output_links_num;
    if (!list) n = 0;
    int rv;
    // The links are altered in a temporary list, so the net's own list stays as it is while the
    // song plays.
    if (n > 0 && ((options & CORVID_SAVE_MOD_SELECTED_LINKS) || w->module_map)) {
        int32_t* copy = (int32_t*)smem_alloc((size_t)n * 4);
        if (!copy) return 1;
        for (int i = 0; i < n; i++) {
            int32_t v = list[i];
            psynth_module* o = v >= 0 ? psynth_get_module((uint32_t)v, net) : nullptr;
            // A dropped link becomes -1 instead of being removed, so the other links keep their
            // places in the list and still line up with the positions written below.
            if (!o || ((options & CORVID_SAVE_MOD_SELECTED_LINKS) && !(o->flags2 & PSYNTH_FLAG2_SELECTED)))
                v = -1;
            else if (w->module_map)
                v = w->module_map[v];
            copy[i] = v;
        }
        rv = save_list(inputs ? CORVID_BLK_SLNK : CORVID_BLK_SLNK_OUT, copy, n, w);
        smem_free(copy);
    } else {
        rv = save_list(inputs ? CORVID_BLK_SLNK : CORVID_BLK_SLNK_OUT, list, n, w);
    }
    // With no links the empty list block has been written and there are no positions to look up.
    if (rv || n == 0) return rv;
    int32_t* pos = (int32_t*)smem_alloc((size_t)n * 4);
    if (!pos) return 1;
    bool any = false;
    for (int i = 0; i < n; i++) {
        // The opposite list is searched: for an input of module 5 coming from module 2, whose
        // outputs are {7, 5}, the position is 1. Both numbers are the live ones, not the
        // renumbered ones, because the live lists hold those.
        pos[i] = link_position(list[i], mod_num, !inputs, net);
        // Only a position above 0 calls for the block: {0, -1} is left out, {0, 1} is written in
        // full.
        if (pos[i] > 0) any = true;
    }
    if (any) rv = save_list(inputs ? CORVID_BLK_SLNK_POS : CORVID_BLK_SLNK_OUT_POS, pos, n, w);
    smem_free(pos);
    return rv;
}

// Writes the body of one module. Magic, version and the closing block are added only for a module
// on its own; inside a project write_project adds the closing block. Values that may change during
// playback come from the copy when there is one.
static int write_module(uint32_t mod_num, uint32_t options, corvid_block_writer* w) {
    psynth_net* net = w->engine->net;
    if (!(options & CORVID_SAVE_MOD_IN_PROJECT)) {
        if (sfs_write(g_mod_magic, 1, 8, w->file) != 8) return 1;
        if (save_int(CORVID_BLK_VERS, CORVID_FILE_VERSION, w)) return 1;
    }
    psynth_module* m = &net->mods[mod_num];
    const corvid_module_copy* mc = module_copy(mod_num, w);
    if (save_int(CORVID_BLK_SFFF, mc ? mc->flags : m->flags, w)) return 1;
    if (save_block(CORVID_BLK_SNAM, PSYNTH_MAX_NAME, m->name, w)) return 1;
    psynth_event e{};
    e.command = PSYNTH_CMD_GET_NAME;
    // The handler returns the type name as an integer that holds a pointer; for null the type
    // block is left out.
    const char* type = (const char*)(intptr_t)m->handler((int32_t)mod_num, &e, net);
    // Taken again from the table, so nothing below relies on a pointer obtained before the handler
    // ran.
    m = &net->mods[mod_num];
    if (type && save_text(CORVID_BLK_STYP, type, w)) return 1;
    if (save_int(CORVID_BLK_SFIN, (uint32_t)(mc ? mc->finetune : m->finetune), w)) return 1;
    if (save_int(CORVID_BLK_SREL, (uint32_t)(mc ? mc->relative_note : m->relative_note), w)) return 1;
    if (options & CORVID_SAVE_MOD_LINKS) {
        if (save_int(CORVID_BLK_SXXX, (uint32_t)m->x, w)) return 1;
        if (save_int(CORVID_BLK_SYYY, (uint32_t)m->y, w)) return 1;
        if (save_int(CORVID_BLK_SZZZ, m->z, w)) return 1;
    }
    if (save_int(CORVID_BLK_SSCL, m->scale, w)) return 1;
    if (!(options & CORVID_SAVE_MOD_NO_VISUALIZER) &&
        save_int(CORVID_BLK_SVPR, (uint32_t)m->visualizer_pars, w))
        return 1;
    if (save_block(CORVID_BLK_SCOL, 3, m->color, w)) return 1;
    if (save_int(CORVID_BLK_SMII, m->midi_in_flags, w)) return 1;
    if (m->midi_out_name && save_text(CORVID_BLK_SMIN, m->midi_out_name, w)) return 1;
    if (save_int(CORVID_BLK_SMIC, (uint32_t)m->midi_out_ch, w)) return 1;
    if (save_int(CORVID_BLK_SMIB, (uint32_t)m->midi_out_bank, w)) return 1;
    if (save_int(CORVID_BLK_SMIP, (uint32_t)m->midi_out_prog, w)) return 1;
    if (options & CORVID_SAVE_MOD_LINKS) {
        if (save_links(mod_num, true, options, w)) return 1;
        if (!(options & CORVID_SAVE_MOD_NO_OUTPUTS) && save_links(mod_num, false, options, w)) return 1;
    }
    if (m->ctls && m->ctls_num) {
        for (uint32_t c = 0; c < m->ctls_num; c++) {
            // Value blocks carry no index, only their order. Skipping one would shift the later
            // values onto the wrong controllers, so the list ends here: with controller 2 of 5
            // lacking a value, just 0 and 1 are written.
            if (!m->ctls[c].val) {
                slog_printf("NULL ctl %u detected in module %u: %s\n", c, mod_num, m->name);
                break;
            }
            int32_t v = mc && c < mc->ctls_num ? mc->ctls[c] : *m->ctls[c].val;
            if (save_int(CORVID_BLK_CVAL, (uint32_t)v, w)) return 1;
        }
        // Unlike the values, this table covers all ctls_num controllers, 8 bytes each; controller
        // 2 takes bytes 16 to 23.
        uint8_t* b = (uint8_t*)smem_alloc((size_t)m->ctls_num * 8);
        if (!b) return 1;
        for (uint32_t c = 0; c < m->ctls_num; c++) {
            put32(b + c * 8, m->ctls[c].midi_in[0]);
            put32(b + c * 8 + 4, m->ctls[c].midi_in[1]);
        }
        int rv = save_block(CORVID_BLK_CMID, (size_t)m->ctls_num * 8, b, w);
        smem_free(b);
        if (rv) return 1;
    }
    if (m->chunks) {
        uint32_t slots = chunk_slots(m);
        // Counts the slots, not the chunks that follow. A table of 8 with data in 0 and 5 writes 8
        // here, then chunk numbers 0 and 5.
        if (save_int(CORVID_BLK_CHNK, slots, w)) return 1;
        for (uint32_t i = 0; i < slots; i++) {
            psynth_chunk* c = m->chunks[i];
            if (!c || !c->data || (c->flags & PSYNTH_CHUNK_FLAG_NO_SAVE)) continue;
            // Size and bytes below both come from this one pointer, so they agree even if the live
            // chunk has since been replaced by one of another size.
            const void* data = mc && i < mc->chunks_num && mc->chunks[i] ? mc->chunks[i] : c->data;
            if (save_int(CORVID_BLK_CHNM, i, w)) return 1;
            if (save_block(CORVID_BLK_CHDT, smem_get_size(data), data, w)) return 1;
            // Flags and frequency are written only when not 0, after the data of the chunk they
            // belong to.
            if (c->flags && save_int(CORVID_BLK_CHFF, (uint32_t)c->flags, w)) return 1;
            if (c->freq && save_int(CORVID_BLK_CHFR, (uint32_t)c->freq, w)) return 1;
        }
    }
    if (!(options & CORVID_SAVE_MOD_IN_PROJECT) && save_block(CORVID_BLK_SEND, 0, nullptr, w)) return 1;
    return 0;
}

// With a writer passed in, the caller owns it along with its copy and maps. Without one, a writer
// and a copy are made here and released here. Returns 0 on success.
int corvid_save_module_to_fd(int module, sfs_handle file, uint32_t options, corvid_engine* engine,
                             corvid_block_writer* writer) {
    if (!file || !engine || !engine->net) return 1;
    psynth_net* net = engine->net;
    if (module < 0 || (uint32_t)module >= net->mods_num) return 1;
    if (!(net->mods[module].flags & PSYNTH_FLAG_EXISTS)) {
        slog_printf("No module %d\n", module);
        return 1;
    }
    // Sent before a single module's copy is taken, so what the module updates in answer is part of
    // that copy.
    psynth_do_command((uint32_t)module, PSYNTH_CMD_BEFORE_SAVE, net);
    corvid_block_writer* w = writer ? writer : corvid_block_writer_new(engine, file);
    if (!w) return 1;
    corvid_save_copy* copy = writer ? nullptr : corvid_save_copy_take(engine);
    if (!writer) w->copy = copy;
    // A missing copy is a failure only when it was this function's job to take it.
    int rv = writer || copy ? write_module((uint32_t)module, options, w) : 1;
    // The writer goes first, because it still points at the copy released next.
    if (!writer) corvid_block_writer_remove(w);
    corvid_save_copy_free(copy);
    if (rv) return 1;
    psynth_do_command((uint32_t)module, PSYNTH_CMD_AFTER_SAVE, net);
    return 0;
}

static bool pattern_saved(corvid_engine* e, int slot, uint32_t options) {
    // An empty slot has no pattern to write, whatever its flags say.
    if (!e->patterns[slot]) return false;
    return !(options & CORVID_SAVE_SELECTED) || (e->pattern_info[slot].flags & CORVID_INFO_SELECTED);
}

// Channels that hold anything: 1 + the last channel with a non-zero byte.
static int used_channels(const corvid_pattern* p) {
    int used = 1;
    for (int l = 0; p->cells && l < p->lines; l++)
        for (int t = used; t < p->tracks; t++) {
            const corvid_cell* c = &p->cells[(size_t)l * p->alloc_tracks + t];
            static const corvid_cell zero{};
            if (memcmp(c, &zero, sizeof(zero)) != 0) used = t + 1;
        }
    return used;
}

// Rows lie alloc_tracks cells apart in memory but are packed to channels cells in the file. The
// channel count must come out the same as the one write_pattern stores, or the rows cannot be told
// apart.
static int write_cells(const corvid_pattern* p, uint32_t options, int module_slots, corvid_block_writer* w) {
    int channels = p->tracks;
    if (options & CORVID_SAVE_TRIM) channels = p->lines > 0 ? used_channels(p) : 1;
    if (channels > p->alloc_tracks) channels = p->alloc_tracks;
    if (channels < 0) channels = 0;
    int lines = p->lines < p->alloc_lines ? p->lines : p->alloc_lines;
    if (!p->cells) return 0;
    // With full-width rows and no renumbering, memory already has the file's layout and goes out
    // in one piece.
    if (channels == p->alloc_tracks && !w->module_map)
        return save_block(CORVID_BLK_PDTA, (size_t)channels * lines * 8, p->cells, w);
    size_t n = (size_t)channels * lines;
    corvid_cell* out = (corvid_cell*)smem_alloc(n ? n * 8 : 1);
    if (!out) return 1;
    for (int l = 0; l < lines; l++) {
        memcpy(out + (size_t)l * channels, p->cells + (size_t)l * p->alloc_tracks, (size_t)channels * 8);
        if (!w->module_map) continue;
        for (int t = 0; t < channels; t++) {
            corvid_cell* c = &out[(size_t)l * channels + t];
            // Cells hold the module number plus 1, and 0 means none. A 5 looks up entry 4; if that
            // maps to 2, the cell becomes 3. Numbers past the last module, and modules mapped to
            // -1, are left as they are.
            int mod = c->mod;
            if (mod && mod <= module_slots && w->module_map[mod - 1] >= 0)
                c->mod = (uint16_t)(w->module_map[mod - 1] + 1);
        }
    }
    int rv = save_block(CORVID_BLK_PDTA, n * 8, out, w);
    smem_free(out);
    if (rv) return rv;
    return 0;
}

// Cells are little-endian 8-byte records already on this platform.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "cells are written as they lie in memory");

// A clone stores its parent's number in place of cells, name and size; other patterns store those
// themselves. Flags, position and the closing block follow for both.
static int write_pattern(int slot, uint32_t options, int P, int M, corvid_block_writer* w) {
    corvid_engine* e = w->engine;
    corvid_pattern_info* info = &e->pattern_info[slot];
    if (info->flags & CORVID_INFO_CLONE) {
        int parent = info->parent;
        int v = parent;
        if (w->pattern_map && parent >= 0 && parent < P) v = w->pattern_map[parent];
        if (save_int(CORVID_BLK_PPAR, (uint32_t)v, w)) return 1;
        // An unselected parent is not part of a selected save, so its number alone would not
        // identify it; its id is written as well.
        if ((options & CORVID_SAVE_SELECTED) && parent >= 0 && parent < e->pattern_slots &&
            e->patterns[parent] && !(e->pattern_info[parent].flags & CORVID_INFO_SELECTED) &&
            save_int(CORVID_BLK_PPRID, (uint32_t)e->patterns[parent]->id, w))
            return 1;
    } else {
        corvid_pattern* p = e->patterns[slot];
        // Repeats the channel rules of write_cells, so a change to one has to be made in both.
        // Without cells there is no row width to match, and the allocated width sets no limit.
        int channels = p->tracks;
        if (options & CORVID_SAVE_TRIM) channels = p->lines > 0 ? used_channels(p) : 1;
        if (channels > p->alloc_tracks && p->cells) channels = p->alloc_tracks;
        if (write_cells(p, options, M, w)) return 1;
        if (p->name && save_text(CORVID_BLK_PNME, p->name, w)) return 1;
        if (save_int(CORVID_BLK_PCHN, (uint32_t)channels, w)) return 1;
        if (save_int(CORVID_BLK_PLIN, (uint32_t)p->lines, w)) return 1;
        if (save_int(CORVID_BLK_PYSZ, (uint32_t)p->ysize, w)) return 1;
        if (save_int(CORVID_BLK_PFLG, p->flags, w)) return 1;
        uint8_t icon[32];
        // Each 16-bit icon row is split low byte first: 0x8001 becomes 01 80.
        for (int i = 0; i < 16; i++) {
            icon[i * 2] = (uint8_t)p->icon[i];
            icon[i * 2 + 1] = (uint8_t)(p->icon[i] >> 8);
        }
        if (save_block(CORVID_BLK_PICO, 32, icon, w)) return 1;
        if (save_block(CORVID_BLK_PFGC, 3, p->fg_color, w)) return 1;
        if (save_block(CORVID_BLK_PBGC, 3, p->bg_color, w)) return 1;
    }
    // The two marks are masked out of the written value only; the flags in the engine keep them.
    if (save_int(CORVID_BLK_PFFF, info->flags & ~(CORVID_INFO_SELECTED | CORVID_INFO_LOADER_MARK), w))
        return 1;
    if (save_int(CORVID_BLK_PXXX, (uint32_t)info->x, w)) return 1;
    if (save_int(CORVID_BLK_PYYY, (uint32_t)info->y, w)) return 1;
    return save_block(CORVID_BLK_PEND, 0, nullptr, w);
}

// The maps have to be ready before the first link, cell or selected number is written, since all
// of these pass through them.
static int write_project(uint32_t options, corvid_block_writer* w) {
    corvid_engine* e = w->engine;
    psynth_net* net = e->net;
    // P and M end up one past the last slot in use. With slots 0 and 3 filled the count is 4, so
    // gaps are covered and empty slots at the end are not.
    int P = 0, M = 0;
    for (int i = 0; i < e->pattern_slots; i++)
        if (e->patterns[i]) P = i + 1;
    for (uint32_t i = 0; i < net->mods_num; i++)
        if (net->mods[i].flags & PSYNTH_FLAG_EXISTS) M = (int)i + 1;

    if (options & CORVID_SAVE_RENUMBER) {
        w->module_map = (int32_t*)smem_alloc((size_t)(M ? M : 1) * 4);
        w->pattern_map = (int32_t*)smem_alloc((size_t)(P ? P : 1) * 4);
        if (!w->module_map || !w->pattern_map) return 1;
        int n = 0;
        // Kept modules are numbered without gaps: if only module 1 of four is left out, the map is
        // {0, -1, 1, 2}. In the pattern map below, a slot that is left out gets 0 instead of -1.
        for (int i = 0; i < M; i++) w->module_map[i] = module_saved(&net->mods[i], options) ? n++ : -1;
        n = 0;
        for (int i = 0; i < P; i++) w->pattern_map[i] = pattern_saved(e, i, options) ? n++ : 0;
    }

    if (sfs_write(g_proj_magic, 1, 8, w->file) != 8) return 1;
    // Bits 15 to 18 of the engine flags move down to bits 0 to 3, so 0x18000 is stored as 3; bit 4
    // is then free for the 7-bit MIDI setting.
    uint32_t flgs = (e->flags >> 15) & 0xF;
    if (net->midi_out_7bit == 1) flgs |= 0x10;
    if (save_int(CORVID_BLK_VERS, CORVID_FILE_VERSION, w)) return 1;
    if (save_int(CORVID_BLK_BVER, e->base_version, w)) return 1;
    if (save_int(CORVID_BLK_FLGS, flgs, w)) return 1;
    if (save_int(CORVID_BLK_SFGS, e->song_flags, w)) return 1;
    if (save_int(CORVID_BLK_BPM, w->copy ? w->copy->bpm : e->bpm, w)) return 1;
    if (save_int(CORVID_BLK_SPED, w->copy ? w->copy->speed : e->speed, w)) return 1;
    if (save_int(CORVID_BLK_TGRD, e->tgrid, w)) return 1;
    if (save_int(CORVID_BLK_TGD2, e->tgrid2, w)) return 1;
    if (save_int(CORVID_BLK_GVOL, (uint32_t)net->global_volume, w)) return 1;
    if (e->name && save_text(CORVID_BLK_NAME, e->name, w)) return 1;
    if (save_int(CORVID_BLK_MSCL, (uint32_t)e->view_scale, w)) return 1;
    if (save_int(CORVID_BLK_MZOO, (uint32_t)e->view_zoom, w)) return 1;
    if (save_int(CORVID_BLK_MXOF, (uint32_t)e->view_x, w)) return 1;
    if (save_int(CORVID_BLK_MYOF, (uint32_t)e->view_y, w)) return 1;
    if (save_int(CORVID_BLK_LMSK, (uint32_t)e->layer_mask, w)) return 1;
    if (save_int(CORVID_BLK_CURL, (uint32_t)e->cur_layer, w)) return 1;
    // Loaded once, because playback moves the line: the test and the written value have to be the
    // same number.
    int line = e->line.load();
    if (line && save_int(CORVID_BLK_TIME, (uint32_t)line, w)) return 1;
    if (e->restart_line && save_int(CORVID_BLK_REPS, (uint32_t)e->restart_line, w)) return 1;
    // Renumbering works on local values, so the engine's own selection is untouched. A number
    // outside the map, such as -1 for none, is written unchanged.
    int sel = e->selected_module, gen = e->last_generator, pat = e->cur_pattern;
    if (w->module_map && sel >= 0 && sel < M) sel = w->module_map[sel];
    if (w->module_map && gen >= 0 && gen < M) gen = w->module_map[gen];
    if (w->pattern_map && pat >= 0 && pat < P) pat = w->pattern_map[pat];
    if (save_int(CORVID_BLK_SELS, (uint32_t)sel, w)) return 1;
    if (save_int(CORVID_BLK_LGEN, (uint32_t)gen, w)) return 1;
    if (save_int(CORVID_BLK_PATN, (uint32_t)pat, w)) return 1;
    if (save_int(CORVID_BLK_PATT, (uint32_t)e->cur_track, w)) return 1;
    if (save_int(CORVID_BLK_PATL, (uint32_t)e->cur_pattern_line, w)) return 1;
    if (e->row_mute[0] || e->row_mute[1]) {
        uint8_t b[8];
        put32(b, e->row_mute[0]);
        put32(b + 4, e->row_mute[1]);
        if (save_block(CORVID_BLK_STMT, 8, b, w)) return 1;
    }
    if (e->jump_mode && save_int(CORVID_BLK_JAMD, e->jump_mode, w)) return 1;

    for (int i = 0; i < P; i++) {
        if (!pattern_saved(e, i, options)) {
            // Without renumbering, a bare end block holds the place of a slot that is not written,
            // so the patterns after it keep their numbers. With renumbering the slot vanishes, as
            // the map has already closed the gap.
            if (!w->pattern_map && save_block(CORVID_BLK_PEND, 0, nullptr, w)) return 1;
            continue;
        }
        if (write_pattern(i, options, P, M, w)) return 1;
    }
    // Output lists are left out in a project: each link is already in the input list of the module
    // at its other end.
    uint32_t mod_options = CORVID_SAVE_MOD_LINKS | CORVID_SAVE_MOD_IN_PROJECT | CORVID_SAVE_MOD_NO_OUTPUTS;
    if (options & CORVID_SAVE_SELECTED) mod_options |= CORVID_SAVE_MOD_SELECTED_LINKS;
    for (int i = 0; i < M; i++) {
        if (!module_saved(&net->mods[i], options)) {
            // Holds the module's place in the same way as the bare end block of a pattern.
            if (!w->module_map && save_block(CORVID_BLK_SEND, 0, nullptr, w)) return 1;
            continue;
        }
        // Passing w along gives each module the same copy and the same maps as the rest of the
        // song.
        if (corvid_save_module_to_fd(i, w->file, mod_options, e, w)) return 1;
        if (save_block(CORVID_BLK_SEND, 0, nullptr, w)) return 1;
    }
    return 0;
}

// A copy passed in stays the caller's and is not released here. With null, one is taken now and
// freed at the end.
int corvid_save_proj_to_fd(sfs_handle file, uint32_t options, corvid_engine* e,
                           const corvid_save_copy* copy) {
    if (!file || !e || !e->net) return 1;
    int rv = 1;
    corvid_save_copy* own = copy ? nullptr : corvid_save_copy_take(e);
    // Without a copy no writer is made, and rv keeps its starting value of 1.
    corvid_block_writer* w = copy || own ? corvid_block_writer_new(e, file) : nullptr;
    if (w) {
        w->copy = copy ? copy : own;
        rv = write_project(options, w);
    }
    corvid_block_writer_remove(w);
    corvid_save_copy_free(own);
    // Has to come after the writing, which reads these marks. They are cleared on patterns and
    // modules alike, whether or not the save succeeded.
    if (options & CORVID_SAVE_SELECTED) {
        for (int i = 0; i < e->pattern_slots; i++) e->pattern_info[i].flags &= ~CORVID_INFO_SELECTED;
        for (uint32_t i = 0; i < e->net->mods_num; i++) e->net->mods[i].flags2 &= ~PSYNTH_FLAG2_SELECTED;
    }
    if (rv) {
        slog_printf("corvid_save_proj_to_fd() error %d\n", 1);
        return 1;
    }
    return 0;
}

int corvid_save_proj(const char* path, uint32_t options, corvid_engine* e) {
    sfs_handle f = sfs_open_for_replace(nullptr, path);
    if (!f) {
        slog_printf("Can't open file %s\n", path ? path : "");
        return 1;
    }
    int rv = corvid_save_proj_to_fd(f, options, e);
    // The close is told whether the content is complete. A close that fails turns a good save into
    // an error, and an earlier error is kept.
    if (sfs_close_replace(f, rv == 0) != 0 && rv == 0) rv = 1;
    return rv;
}

int corvid_save_module(int module, const char* path, uint32_t options, corvid_engine* e) {
    sfs_handle f = sfs_open_for_replace(nullptr, path);
    if (!f) {
        slog_printf("Can't open file %s\n", path ? path : "");
        return 1;
    }
    // The bit is removed whatever the caller passes, because a module file of its own needs the
    // magic, version and end block that this option suppresses.
    int rv = corvid_save_module_to_fd(module, f, options & ~CORVID_SAVE_MOD_IN_PROJECT, e, nullptr);
    if (sfs_close_replace(f, rv == 0) != 0 && rv == 0) rv = 1;
    return rv;
}
