// One decoder and one encoder record for every sound file format; the record
// dispatches to the format's functions through tables indexed by the format.
#pragma once
#include <cstdint>

#include "base/formats/detect.h"
#include "base/sfs.h"

typedef uint32_t sfs_sample_type;

enum : uint32_t {
    SFS_SAMPLE_INT8 = 0,
    SFS_SAMPLE_INT16 = 1,
    SFS_SAMPLE_INT24 = 2,  // three bytes, little-endian, packed
    SFS_SAMPLE_INT32 = 3,
    SFS_SAMPLE_FLOAT32 = 4,
    SFS_SAMPLE_FLOAT64 = 5,
};

// Bytes per sample; 0 for an unknown type.
uint32_t sfs_get_sample_size(sfs_sample_type type);

// Decoder conversion flags.
#define SFS_SDEC_CONVERT_INT24_TO_FLOAT32 1
#define SFS_SDEC_CONVERT_INT32_TO_FLOAT32 2
#define SFS_SDEC_CONVERT_FLOAT64_TO_FLOAT32 4

// Loop types.
#define SFS_LOOP_NONE 0
#define SFS_LOOP_FORWARD 1
#define SFS_LOOP_PINGPONG 2

// Encoder formats (bits of SFS_SENC_FORMATS).
#define SFS_SENC_RAW 0
#define SFS_SENC_WAVE 1
#define SFS_SENC_OGG 3
#define SFS_SENC_FLAC 5
#define SFS_SENC_FORMATS 0x2B

// Init results shared by both records; the formats add their own negatives.
#define SFS_SOUND_ERR_NO_FILE -1
#define SFS_SOUND_ERR_FORMAT -100

struct sfs_sound_decoder;
struct sfs_sound_encoder;

typedef int (*sfs_sound_decoder_init_fn)(sfs_sound_decoder* d);
typedef void (*sfs_sound_decoder_deinit_fn)(sfs_sound_decoder* d);
// Frames read into buf (native type); 0 at the end or on an error.
typedef int64_t (*sfs_sound_decoder_read_fn)(sfs_sound_decoder* d, void* buf, int64_t frames);
// 0 on success.
typedef int (*sfs_sound_decoder_seek_fn)(sfs_sound_decoder* d, uint64_t frame);
typedef int64_t (*sfs_sound_decoder_tell_fn)(sfs_sound_decoder* d);

typedef int (*sfs_sound_encoder_init_fn)(sfs_sound_encoder* e);
typedef void (*sfs_sound_encoder_deinit_fn)(sfs_sound_encoder* e);
typedef int64_t (*sfs_sound_encoder_write_fn)(sfs_sound_encoder* e, const void* data, int64_t frames);

// Zero it before init. The format's init fills native type and sizes, rate,
// channels, length and the loop; the framework sets the rest.
struct sfs_sound_decoder {
    uint32_t flags;  // SFS_SDEC_CONVERT_*
    char* filename;
    sfs_handle f;
    uint8_t initialized;
    uint8_t owns_file;
    void* context;
    sfs_file_format format;  // 1..5
    sfs_sample_type native_type;
    sfs_sample_type output_type;
    uint32_t native_sample_size;
    uint32_t output_sample_size;
    uint32_t native_frame_size;
    uint32_t output_frame_size;
    uint32_t rate;
    uint32_t channels;
    uint64_t length;  // frames
    uint8_t loop_type;
    uint64_t loop_start;
    uint64_t loop_length;
    void* conv_buf;  // float64 data before conversion; only grows
    sfs_sound_decoder_init_fn init;
    sfs_sound_decoder_deinit_fn deinit;
    sfs_sound_decoder_read_fn read;
    sfs_sound_decoder_seek_fn seek;
    sfs_sound_decoder_tell_fn tell;
    void* priv;  // the format's own state
};

// Zero it, then set the loop and quality fields, before init.
struct sfs_sound_encoder {
    char* filename;
    sfs_handle f;
    uint8_t initialized;
    uint8_t owns_file;
    void* context;
    uint32_t format;  // SFS_SENC_*
    sfs_sample_type sample_type;
    uint32_t sample_size;
    uint32_t frame_size;
    uint32_t rate;
    uint32_t channels;
    uint64_t length;  // frames the caller will write (headers use it)
    uint8_t loop_type;
    uint64_t loop_start;
    uint64_t loop_length;
    uint8_t quality;  // OGG: percent; FLAC: level 1..9; 0: the format's default
    uint8_t failed;   // a write fell short: a file opened by name is not put in place
    sfs_sound_encoder_init_fn init;
    sfs_sound_encoder_deinit_fn deinit;
    sfs_sound_encoder_write_fn write;
    void* priv;
};

// With a name and handle 0 the decoder opens (and later closes) the file
// itself; a given handle stays the caller's. Already initialised: 0.
int sfs_sound_decoder_init(void* context, const char* name, sfs_handle f, sfs_file_format format,
                           uint32_t flags, sfs_sound_decoder* d);
// Frames delivered in the output type; loops until all came or a read gave 0.
int64_t sfs_sound_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames);
// One read of the format, converted to the output type.
int64_t sfs_sound_decoder_read_convert(sfs_sound_decoder* d, void* buf, int64_t frames);
void sfs_sound_decoder_deinit(sfs_sound_decoder* d);

// A file opened here by name is written beside the old one and takes its
// place at deinit only when every write succeeded.
int sfs_sound_encoder_init(void* context, const char* name, sfs_handle f, uint32_t format,
                           sfs_sample_type sample_type, uint32_t rate, uint32_t channels, uint64_t length,
                           sfs_sound_encoder* e);
int64_t sfs_sound_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames);
void sfs_sound_encoder_deinit(sfs_sound_encoder* e);

// The format functions behind the tables.
int sfs_wav_decoder_init(sfs_sound_decoder* d);
void sfs_wav_decoder_deinit(sfs_sound_decoder* d);
int64_t sfs_wav_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames);
int sfs_wav_decoder_seek(sfs_sound_decoder* d, uint64_t frame);
int64_t sfs_wav_decoder_tell(sfs_sound_decoder* d);

int sfs_aiff_decoder_init(sfs_sound_decoder* d);
void sfs_aiff_decoder_deinit(sfs_sound_decoder* d);
int64_t sfs_aiff_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames);
int sfs_aiff_decoder_seek(sfs_sound_decoder* d, uint64_t frame);
int64_t sfs_aiff_decoder_tell(sfs_sound_decoder* d);

// Up to n bytes at pos of a stream; the number read.
typedef size_t (*sfs_ogg_read_at_fn)(void* user, uint64_t pos, void* buf, size_t n);
// Checks an OGG Vorbis stream of size bytes before vorbisfile opens it:
// whole pages in order, one stream per link of a chain, Vorbis headers
// the decoder takes (and can use without dividing by zero). 0, or -1 after
// logging why: vorbisfile's seek and decoder crash on such streams.
int sfs_ogg_check(sfs_ogg_read_at_fn read_at, void* user, uint64_t size);
int sfs_ogg_decoder_init(sfs_sound_decoder* d);
void sfs_ogg_decoder_deinit(sfs_sound_decoder* d);
int64_t sfs_ogg_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames);
int sfs_ogg_decoder_seek(sfs_sound_decoder* d, uint64_t frame);
int64_t sfs_ogg_decoder_tell(sfs_sound_decoder* d);

int sfs_mp3_decoder_init(sfs_sound_decoder* d);
void sfs_mp3_decoder_deinit(sfs_sound_decoder* d);
int64_t sfs_mp3_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames);
int sfs_mp3_decoder_seek(sfs_sound_decoder* d, uint64_t frame);
int64_t sfs_mp3_decoder_tell(sfs_sound_decoder* d);

int sfs_flac_decoder_init(sfs_sound_decoder* d);
void sfs_flac_decoder_deinit(sfs_sound_decoder* d);
int64_t sfs_flac_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames);
int sfs_flac_decoder_seek(sfs_sound_decoder* d, uint64_t frame);
int64_t sfs_flac_decoder_tell(sfs_sound_decoder* d);

int sfs_raw_encoder_init(sfs_sound_encoder* e);
void sfs_raw_encoder_deinit(sfs_sound_encoder* e);
int64_t sfs_raw_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames);

int sfs_wav_encoder_init(sfs_sound_encoder* e);
void sfs_wav_encoder_deinit(sfs_sound_encoder* e);
int64_t sfs_wav_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames);

int sfs_ogg_encoder_init(sfs_sound_encoder* e);
void sfs_ogg_encoder_deinit(sfs_sound_encoder* e);
int64_t sfs_ogg_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames);

int sfs_flac_encoder_init(sfs_sound_encoder* e);
void sfs_flac_encoder_deinit(sfs_sound_encoder* e);
int64_t sfs_flac_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames);
