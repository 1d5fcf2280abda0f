// Tracker modules on their way into a song: the import song (laid out like
// an XM file: header, patterns, instruments with their samples), the XM and
// MOD readers that fill it, and the XI writer that hands one instrument to a
// Sampler. The conversion into the engine is corvid_xm_mod_convert.
#pragma once
#include <cstdint>

#include "base/sfs.h"

#define CORVID_XM_PATTERNS 256
#define CORVID_XM_INSTRUMENTS 128
#define CORVID_XM_SAMPLES 128
#define CORVID_XM_ORDER 256
// Channels a pattern of the record may have; the conversion takes 64.
#define CORVID_XM_MAX_CHANNELS 128

// Effects of the import song's cells, in the tracker's own numbering (the
// conversion turns them into song effects); the parameter is xy.
enum corvid_xm_effect : uint8_t {
    CORVID_XM_FX_ARPEGGIO = 0x0,
    CORVID_XM_FX_PORTA_UP = 0x1,
    CORVID_XM_FX_PORTA_DOWN = 0x2,
    CORVID_XM_FX_TONE_PORTA = 0x3,
    CORVID_XM_FX_VIBRATO = 0x4,
    CORVID_XM_FX_PANNING = 0x8,
    CORVID_XM_FX_SAMPLE_OFFSET = 0x9,
    CORVID_XM_FX_VOLUME_SLIDE = 0xA,
    CORVID_XM_FX_POSITION_JUMP = 0xB,
    CORVID_XM_FX_SET_VOLUME = 0xC,
    CORVID_XM_FX_PATTERN_BREAK = 0xD,
    CORVID_XM_FX_EXTENDED = 0xE,  // x picks one of the below, y is its parameter
    CORVID_XM_FX_SPEED = 0xF,     // ticks per line below 32, else BPM
};
enum corvid_xm_extended : uint8_t {
    CORVID_XM_EX_FINE_PORTA_UP = 0x1,
    CORVID_XM_EX_FINE_PORTA_DOWN = 0x2,
    CORVID_XM_EX_RETRIGGER = 0x9,
    CORVID_XM_EX_FINE_VOLUME_UP = 0xA,
    CORVID_XM_EX_FINE_VOLUME_DOWN = 0xB,
    CORVID_XM_EX_NOTE_CUT = 0xC,
    CORVID_XM_EX_NOTE_DELAY = 0xD,
};

// Sample type bits.
#define CORVID_XM_LOOP_MASK 0x03
#define CORVID_XM_16BIT 0x10
#define CORVID_XM_HALVE 0x40

struct corvid_xm_pattern {
    uint32_t rows;
    uint32_t data_size;  // rows x channels x 8
    uint32_t channels;
    uint8_t* cells;  // per cell: note, instrument, volume, effect, parameter, 3 zeros
};

struct corvid_xm_sample {
    uint32_t length;  // frames while held in the song (bytes in files)
    uint32_t loop_start;
    uint32_t loop_length;
    uint8_t volume;
    int8_t finetune;
    uint8_t type;
    uint8_t panning;
    int8_t relative_note;
    uint8_t reserved;
    char name[22];
    void* data;  // managed block of the byte length: 8- or 16-bit signed PCM
};

struct corvid_xm_instrument {
    char name[22];
    uint16_t samples_num;
    uint8_t keymap[96];
    uint8_t volume_env[48];
    uint8_t panning_env[48];
    // Volume points, panning points, volume sustain, loop start, loop end,
    // panning sustain, loop start, loop end, volume type, panning type,
    // vibrato type, sweep, depth, rate.
    uint8_t settings[14];
    uint16_t fadeout;
    corvid_xm_sample* samples[CORVID_XM_SAMPLES];
};

struct corvid_xm_song {
    char id_text[17];
    char name[20];
    uint8_t mark;
    char tracker_name[20];
    uint16_t version;
    uint32_t header_size;
    uint16_t song_length;
    uint16_t restart_position;
    uint16_t channels;
    uint16_t patterns_num;
    uint16_t instruments_num;
    uint16_t flags;
    uint16_t tempo;
    uint16_t bpm;
    uint8_t order[CORVID_XM_ORDER];
    corvid_xm_pattern* patterns[CORVID_XM_PATTERNS];
    corvid_xm_instrument* instruments[CORVID_XM_INSTRUMENTS];
    int32_t mod_flag;  // 1 for a MOD file
};

// A new empty song record (defaults of an XM header), or null.
corvid_xm_song* corvid_xm_new_song();
// Reads an XM file (it starts with "Extended Module") or else a MOD file;
// null when the record can't be made or the file is refused (logged).
corvid_xm_song* corvid_read_xm(sfs_handle file);
void corvid_xm_remove(corvid_xm_song* song);

int corvid_xm_new_pattern(int index, int rows, int channels, corvid_xm_song* song);
void corvid_xm_remove_pattern(int index, corvid_xm_song* song);
int corvid_xm_new_instrument(int index, const char* name, int samples, corvid_xm_song* song);
void corvid_xm_remove_instrument(int index, corvid_xm_song* song);
int corvid_xm_new_sample(int index, int instrument, const char* name, uint32_t bytes, int type,
                         corvid_xm_song* song);
void corvid_xm_remove_sample(int index, int instrument, corvid_xm_song* song);
void corvid_xm_sample_to_frames(corvid_xm_sample* sample, corvid_xm_song* song);
void corvid_xm_sample_to_bytes(corvid_xm_sample* sample, corvid_xm_song* song);

// Writes one instrument as an XI file (the song's samples are left as they
// were). Nothing happens for a null song, an empty slot or a file that
// can't be opened; write errors are left to the reader of the file.
void xi_save_instrument(int instrument, const char* path, corvid_xm_song* song);
void xi_save_instrument_to_fd(int instrument, sfs_handle file, corvid_xm_song* song);
