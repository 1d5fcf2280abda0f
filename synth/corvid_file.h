// Project files ("CRVD") and single-module files ("CSYN"): a flat stream of
// blocks (four-character ID, 32-bit little-endian size, data) after an
// 8-byte magic; the block-ID lookup, the reader and writer objects, the
// project and module writers and their loaders.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/sfs.h"

struct corvid_engine;

// Block kinds: the index of the ID in the table. Loaders compare kinds as
// numbers, so the order is fixed (63 and 64 come after SEND).
enum {
    CORVID_BLK_BVER,
    CORVID_BLK_VERS,
    CORVID_BLK_SFGS,
    CORVID_BLK_BPM,
    CORVID_BLK_SPED,
    CORVID_BLK_TGRD,
    CORVID_BLK_TGD2,
    CORVID_BLK_NAME,
    CORVID_BLK_GVOL,
    CORVID_BLK_MSCL,
    CORVID_BLK_MZOO,
    CORVID_BLK_MXOF,
    CORVID_BLK_MYOF,
    CORVID_BLK_LMSK,
    CORVID_BLK_CURL,
    CORVID_BLK_TIME,
    CORVID_BLK_REPS,
    CORVID_BLK_SELS,
    CORVID_BLK_LGEN,
    CORVID_BLK_PATN,
    CORVID_BLK_PATT,
    CORVID_BLK_PATL,
    CORVID_BLK_PDTA,
    CORVID_BLK_PNME,
    CORVID_BLK_PLIN,
    CORVID_BLK_PCHN,
    CORVID_BLK_PYSZ,
    CORVID_BLK_PICO,
    CORVID_BLK_PPAR,
    CORVID_BLK_PPRID,
    CORVID_BLK_PFLG,
    CORVID_BLK_PFFF,
    CORVID_BLK_PXXX,
    CORVID_BLK_PYYY,
    CORVID_BLK_PFGC,
    CORVID_BLK_PBGC,
    CORVID_BLK_PEND,
    CORVID_BLK_SFFF,
    CORVID_BLK_SNAM,
    CORVID_BLK_STYP,
    CORVID_BLK_SFIN,
    CORVID_BLK_SREL,
    CORVID_BLK_SXXX,
    CORVID_BLK_SYYY,
    CORVID_BLK_SZZZ,
    CORVID_BLK_SSCL,
    CORVID_BLK_SVPR,
    CORVID_BLK_SCOL,
    CORVID_BLK_SMII,
    CORVID_BLK_SMIN,
    CORVID_BLK_SMIC,
    CORVID_BLK_SMIB,
    CORVID_BLK_SMIP,
    CORVID_BLK_SLNK,
    CORVID_BLK_SLNK_POS,
    CORVID_BLK_CVAL,
    CORVID_BLK_CMID,
    CORVID_BLK_CHNK,
    CORVID_BLK_CHNM,
    CORVID_BLK_CHDT,
    CORVID_BLK_CHFF,
    CORVID_BLK_CHFR,
    CORVID_BLK_SEND,
    CORVID_BLK_SLNK_OUT,
    CORVID_BLK_SLNK_OUT_POS,
    CORVID_BLK_FLGS,
    CORVID_BLK_STMT,
    CORVID_BLK_JAMD,
    CORVID_BLK_UNKNOWN,  // 68: an ID that is not in the table
};
#define CORVID_BLK_END (-1)

extern const char* const corvid_block_id[CORVID_BLK_UNKNOWN];

#define CORVID_FILE_VERSION 0x02010300u
#define CORVID_OLD_BASE_VERSION 0x01070000u

struct corvid_block_reader {
    corvid_engine* engine;
    sfs_handle file;
    char id[5];
    int32_t kind;
    uint32_t size;
    void* data;     // managed block, owned until a loader takes it (sets null)
    int32_t value;  // first four data bytes, little-endian
    // Bytes left in the file from the reader's start (-1: unknown); a block
    // that claims more is refused before anything is allocated for it.
    int64_t left;
};

struct corvid_save_copy;

struct corvid_block_writer {
    corvid_engine* engine;
    sfs_handle file;
    int32_t* module_map;           // module slot -> number in the file, or null
    int32_t* pattern_map;          // pattern slot -> number in the file, or null
    const corvid_save_copy* copy;  // what the render changes, or null
};

int corvid_block_ids_init();
int corvid_block_ids_deinit();
// Kind of a four-character ID (CORVID_BLK_UNKNOWN when not in the table).
int corvid_block_kind(const char* id);

corvid_block_reader* corvid_block_reader_new(corvid_engine* engine, sfs_handle file);
void corvid_block_reader_remove(corvid_block_reader* reader);
corvid_block_writer* corvid_block_writer_new(corvid_engine* engine, sfs_handle file);
void corvid_block_writer_remove(corvid_block_writer* writer);

// 0, or 1/2/3 when the ID/size/data could not be written (logged).
int save_block(int kind, size_t size, const void* data, corvid_block_writer* writer);
// 0 with a block read (or kind -1 at the end of the stream); -1 on a read error.
int load_block(corvid_block_reader* reader);

// Project writer options.
#define CORVID_SAVE_SELECTED 0x1
#define CORVID_SAVE_TRIM 0x2
#define CORVID_SAVE_RENUMBER 0x4
// Module writer options.
#define CORVID_SAVE_MOD_LINKS 0x1
#define CORVID_SAVE_MOD_NO_VISUALIZER 0x2
#define CORVID_SAVE_MOD_IN_PROJECT 0x4
#define CORVID_SAVE_MOD_NO_OUTPUTS 0x8
#define CORVID_SAVE_MOD_SELECTED_LINKS 0x10

// What the render changes while the song plays (the tempo; each module's
// flags, tuning and controller values; the chunks of the modules whose
// controllers write them), copied at one moment under the engine's host
// lock, which is held for the copy alone. A save writes these from the copy
// and the rest from the net, which the caller keeps from structural edits.
struct corvid_module_copy {
    uint32_t flags;
    int32_t finetune;
    int32_t relative_note;
    uint32_t ctls_num;
    int32_t* ctls;
    uint32_t chunks_num;  // 0 unless the render writes the module's chunks
    void** chunks;        // managed copies of their data, null where none
};
struct corvid_save_copy {
    uint16_t bpm;
    uint8_t speed;
    uint32_t mods_num;
    corvid_module_copy* mods;  // by slot
};
// Null when memory runs out.
corvid_save_copy* corvid_save_copy_take(corvid_engine* engine);
void corvid_save_copy_free(corvid_save_copy* copy);

// With a null copy the writer takes one itself, under the host lock: a
// caller that must order that lock with its own locks takes it first.
int corvid_save_proj_to_fd(sfs_handle file, uint32_t options, corvid_engine* engine,
                           const corvid_save_copy* copy = nullptr);
// Writes a temporary file beside the path and renames it over the old one.
int corvid_save_proj(const char* path, uint32_t options, corvid_engine* engine);
int corvid_save_module_to_fd(int module, sfs_handle file, uint32_t options, corvid_engine* engine,
                             corvid_block_writer* writer);
int corvid_save_module(int module, const char* path, uint32_t options, corvid_engine* engine);

// Project loader options.
#define CORVID_LOAD_KEEP_NAME 0x1
#define CORVID_LOAD_NO_VISUALIZER 0x2
#define CORVID_LOAD_DEFAULT_PATTERN 0x4
#define CORVID_LOAD_IMPORT 0x8
#define CORVID_LOAD_MERGE_MODULES 0x10
#define CORVID_LOAD_MERGE_PATTERNS 0x20
#define CORVID_LOAD_KEEP_MARKS 0x40
#define CORVID_LOAD_SORT 0x80
#define CORVID_LOAD_KEEP_EMPTY_NAME 0x200

// Module marks of a selected-only save and of a load with option 0x40.
#define PSYNTH_FLAG2_LOADED 0x20000000u
#define PSYNTH_FLAG2_SELECTED 0x40000000u
#define PSYNTH_FLAG2_PLACEHOLDER 0x80000000u

int corvid_load_proj_from_fd(sfs_handle file, uint32_t options, corvid_engine* engine);
int corvid_load_proj(const char* path, uint32_t options, corvid_engine* engine);

// Imports of files that are not projects: a reader parses the file (null
// when it is not of its kind; every file that does not start as XM is read
// as MOD), the conversion fills the engine and frees what the reader gave.
// MIDI (corvid_import_midi.cpp): a file that starts as MIDI but cannot be
// imported sets *refused, and the load fails before the engine is touched.
void* corvid_midi_file_read(sfs_handle file, int* refused);
int corvid_midi_file_convert(void* song, uint32_t options, corvid_engine* engine);
// XM and MOD (corvid_import_xm.cpp). Load options decide what is taken:
// name, modules, patterns, marks.
void* corvid_xm_mod_read(sfs_handle file);
int corvid_xm_mod_convert(void* song, uint32_t options, corvid_engine* engine);
// Colours given to the modules both imports make, one a module in turn.
extern const uint8_t corvid_import_colors[32][3];

// Module file options.
#define CORVID_LOAD_MOD_POSITION 0x1
#define CORVID_LOAD_MOD_CLEAR_STATE 0x2

int corvid_load_module_from_fd(int slot, int x, int y, int z, sfs_handle file, uint32_t options,
                               corvid_engine* engine);
int corvid_load_module(int slot, int x, int y, int z, const char* path, uint32_t options,
                       corvid_engine* engine);
