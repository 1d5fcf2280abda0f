// The block stream under project and module files: the ID table and its
// lookup, the reader and writer objects, and save_block / load_block.
#include <cstring>

#include "base/shash.h"
#include "base/slog.h"
#include "base/smem.h"
#include "synth/corvid_file.h"
#include "synth/psynth.h"

// Reads and writes a file as a run of blocks: a four-character ID, a little-endian 32-bit size,
// then that many bytes. save_block takes the ID from this table by its kind, while load_block
// turns an ID back into a kind through a hash built from the same table. corvid_block_ids_init
// therefore has to run before loading, or every ID comes back as CORVID_BLK_UNKNOWN. A reader
// keeps the current block's ID, size and data in itself, and the next load_block replaces them.
const char* const corvid_block_id[CORVID_BLK_UNKNOWN] = {
    "BVER", "VERS", "SFGS", "BPM ", "SPED", "TGRD", "TGD2", "NAME", "GVOL", "MSCL", "MZOO", "MXOF",
    "MYOF", "LMSK", "CURL", "TIME", "REPS", "SELS", "LGEN", "PATN", "PATT", "PATL", "PDTA", "PNME",
    "PLIN", "PCHN", "PYSZ", "PICO", "PPAR", "PPR#", "PFLG", "PFFF", "PXXX", "PYYY", "PFGC", "PBGC",
    "PEND", "SFFF", "SNAM", "STYP", "SFIN", "SREL", "SXXX", "SYYY", "SZZZ", "SSCL", "SVPR", "SCOL",
    "SMII", "SMIN", "SMIC", "SMIB", "SMIP", "SLNK", "SLnK", "CVAL", "CMID", "CHNK", "CHNM", "CHDT",
    "CHFF", "CHFR", "SEND", "SLNk", "SLnk", "FLGS", "STMT", "JAMD",
};

static shash* g_block_ids = nullptr;

int corvid_block_ids_init() {
    // Checks that enum and table still line up: an entry added to or missing from only one of them
    // before this position shifts the strings against the constants.
    if (strcmp(corvid_block_id[CORVID_BLK_SLNK_OUT_POS], "SLnk") != 0) {
        slog_printf("Wrong Corvid block ID names!\n");
        return -1;
    }
    if (g_block_ids) shash_remove(g_block_ids);
    g_block_ids = shash_new(3);
    if (!g_block_ids) return -2;
    for (int k = 0; k < CORVID_BLK_UNKNOWN; k++) {
        // save_block writes four bytes and load_block reads four, so a name of another length
        // could not be matched again.
        if (strlen(corvid_block_id[k]) != 4) {
            slog_printf("Wrong Corvid block ID name: %s\n", corvid_block_id[k]);
            return -3;
        }
        shash_set_value(corvid_block_id[k], (uint32_t)k, g_block_ids);
    }
    if (psynth_global_init() != 0) return -4;
    return 0;
}

int corvid_block_ids_deinit() {
    int r = psynth_global_deinit();
    shash_remove(g_block_ids);
    g_block_ids = nullptr;
    return r != 0 ? -1 : 0;
}

int corvid_block_kind(const char* id) {
    if (!g_block_ids || !id) return CORVID_BLK_UNKNOWN;
    return shash_get_value(id, CORVID_BLK_UNKNOWN, g_block_ids);
}

corvid_block_reader* corvid_block_reader_new(corvid_engine* engine, sfs_handle file) {
    corvid_block_reader* r = (corvid_block_reader*)smem_alloc(sizeof(corvid_block_reader));
    if (!r) return nullptr;
    memset(r, 0, sizeof(*r));
    r->engine = engine;
    r->file = file;
    r->kind = CORVID_BLK_END;
    // Bytes from the current position to the end of the file; -1 stands for unknown, and
    // load_block then skips its size check.
    r->left = -1;
    int64_t pos = sfs_tell(file);
    if (pos >= 0 && sfs_seek(file, 0, SEEK_END) == 0) {
        int64_t end = sfs_tell(file);
        if (end >= pos) r->left = end - pos;
    }
    // Measuring moved the file to its end, so reading has to be put back where it was.
    if (pos >= 0) sfs_seek(file, pos, SEEK_SET);
    return r;
}

void corvid_block_reader_remove(corvid_block_reader* r) {
    if (!r) return;
    smem_free(r->data);
    smem_free(r);
}

corvid_block_writer* corvid_block_writer_new(corvid_engine* engine, sfs_handle file) {
    corvid_block_writer* w = (corvid_block_writer*)smem_alloc(sizeof(corvid_block_writer));
    if (!w) return nullptr;
    memset(w, 0, sizeof(*w));
    w->engine = engine;
    w->file = file;
    return w;
}

void corvid_block_writer_remove(corvid_block_writer* w) {
    if (!w) return;
    smem_free(w->module_map);
    smem_free(w->pattern_map);
    smem_free(w);
}

// Returns 0, or the part that failed: 1 for the ID (also a null writer or a kind out of range), 2
// for the size, 3 for the data.
int save_block(int kind, size_t size, const void* data, corvid_block_writer* w) {
    if (!w || kind < 0 || kind >= CORVID_BLK_UNKNOWN) return 1;
    const char* id = corvid_block_id[kind];
    int rv = 0;
    // Lowest byte first: a size of 300 (0x12C) is written as 2C 01 00 00.
    uint8_t sz[4] = {(uint8_t)size, (uint8_t)(size >> 8), (uint8_t)(size >> 16), (uint8_t)(size >> 24)};
    if (sfs_write(id, 1, 4, w->file) != 4) {
        rv = 1;
    } else if (sfs_write(sz, 1, 4, w->file) != 4) {
        rv = 2;
    } else if (size && !data) {
        for (size_t i = 0; i < size; i++)
            if (sfs_putc(0, w->file) < 0) {
                rv = 3;
                break;
            }
    } else if (size && sfs_write(data, 1, size, w->file) != size) {
        rv = 3;
    }
    if (rv) slog_printf("save_block(): can't write block %s of %zu bytes; error %d\n", id, size, rv);
    return rv;
}

static uint32_t le32(const uint8_t* b) {
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

int load_block(corvid_block_reader* r) {
    if (!r) return -1;
    r->kind = CORVID_BLK_END;
    // Too few bytes for an ID count as the normal end: the result is 0 and the kind stays
    // CORVID_BLK_END.
    if (sfs_read(r->id, 1, 4, r->file) != 4) return 0;
    r->id[4] = 0;
    if (r->left >= 0) r->left -= 4;
    int kind = corvid_block_kind(r->id);
    uint8_t sz[4];
    if (sfs_read(sz, 1, 4, r->file) != 4) {
        slog_printf("load_block(): can't read the size of block %s\n", r->id);
        return -1;
    }
    if (r->left >= 0) r->left -= 4;
    r->size = le32(sz);
    if (r->size == 0) {
        smem_free(r->data);
        r->data = nullptr;
        r->kind = kind;
        return 0;
    }
    // A size beyond the rest of the file is a broken block: nothing is
    // allocated for it.
    if (r->left >= 0 && (int64_t)r->size > r->left) {
        slog_printf("load_block(): can't read the data of block %s; required size %zu; received %zu\n", r->id,
                    (size_t)r->size, (size_t)r->left);
        smem_free(r->data);
        r->data = nullptr;
        // From the end of the file the next call finds no ID and reports CORVID_BLK_END, instead
        // of taking bytes of the broken block for a header.
        sfs_seek(r->file, 0, SEEK_END);
        r->left = 0;
        return -1;
    }
    if (!r->data || smem_get_size(r->data) != r->size) {
        smem_free(r->data);
        r->data = smem_alloc(r->size);
        if (!r->data) return -1;
    }
    size_t got = sfs_read(r->data, 1, r->size, r->file);
    if (r->left >= 0) r->left -= (int64_t)got;
    if (got != r->size) {
        slog_printf("load_block(): can't read the data of block %s; required size %zu; received %zu\n", r->id,
                    (size_t)r->size, got);
        smem_free(r->data);
        r->data = nullptr;
        return -1;
    }
    // A payload of four or more bytes also gives a signed number: FF FF FF FF reads as -1.
    if (r->size >= 4) r->value = (int32_t)le32((const uint8_t*)r->data);
    // Set last, so a block that failed to load still shows CORVID_BLK_END as its kind.
    r->kind = kind;
    return 0;
}
