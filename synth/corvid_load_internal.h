// What the project loader and the module-file loader share: the values of
// one module record as they are read, and the steps that give them to a
// module of the net.
#pragma once
#include <cstdint>

#include "synth/corvid_file.h"
#include "synth/psynth.h"

// Chunk slots one record may declare; more is no module's data.
#define CORVID_MAX_CHUNK_SLOTS 4096

struct corvid_pending_chunk {
    void* data;
    int32_t flags;
    int32_t freq;
};

struct corvid_pending_module {
    uint32_t flags;
    char name[PSYNTH_MAX_NAME + 1];
    psynth_handler handler;
    uint8_t type_unknown;
    int32_t finetune, relative_note;
    int32_t x, y, z;
    int32_t scale;
    int32_t visualizer_pars;
    uint8_t visualizer_given;
    uint8_t color[3];
    uint32_t midi_in_flags;
    char* midi_out_name;
    int32_t midi_ch, midi_bank, midi_prog;
    void* links;  // data blocks as read (little-endian int32 lists)
    void* link_pos;
    void* out_links;
    void* out_link_pos;
    uint8_t links_given;
    int32_t* ctl_values;
    int32_t ctl_count;
    void* ctl_midi;
    corvid_pending_chunk* chunks;
    uint32_t chunk_count;
    int32_t cur_chunk;
};

void corvid_pending_module_init(corvid_pending_module* m);
// Frees what the record holds and restores the starting values; the
// position and the name stay.
void corvid_pending_module_reset(corvid_pending_module* m);
// Module blocks (kinds SFFF..CHFR) into the record; 0 or a load result code.
int corvid_read_module_block(corvid_block_reader* r, uint32_t options, int project, corvid_pending_module* m);
uint32_t corvid_file_module_flags(uint32_t flags);
void corvid_apply_module(uint32_t mod_num, const corvid_pending_module* pm, int with_position,
                         corvid_engine* e);
int corvid_link_pos(const void* positions, int i, psynth_net* net);
