// File-type detection by content, and the MIME type, extension and media kind
// of each format number.
#pragma once
#include <cstdint>

#include "base/sfs.h"

// 0 unknown; 1..16 index the MIME and extension tables; 17 has neither.
typedef uint32_t sfs_file_format;

enum : uint32_t {
    SFS_FILE_FMT_UNKNOWN = 0,
    SFS_FILE_FMT_WAVE = 1,
    SFS_FILE_FMT_AIFF = 2,
    SFS_FILE_FMT_OGG = 3,
    SFS_FILE_FMT_MP3 = 4,
    SFS_FILE_FMT_FLAC = 5,
    SFS_FILE_FMT_MIDI = 6,
    SFS_FILE_FMT_CORVID = 7,
    SFS_FILE_FMT_CORVIDSYNTH = 8,
    SFS_FILE_FMT_XM = 9,
    SFS_FILE_FMT_MOD = 10,
    SFS_FILE_FMT_JPEG = 11,
    SFS_FILE_FMT_PNG = 12,
    SFS_FILE_FMT_GIF = 13,
    SFS_FILE_FMT_AVI = 14,
    SFS_FILE_FMT_MP4 = 15,
    SFS_FILE_FMT_ZIP = 16,
    SFS_FILE_FMT_TUROCONT = 17,
};

// Media kinds.
#define SFS_FORMAT_KIND_OTHER -1
#define SFS_FORMAT_KIND_IMAGE 1
#define SFS_FORMAT_KIND_AUDIO 2
#define SFS_FORMAT_KIND_VIDEO 5

// With a name and handle 0 the file is opened and closed again; a given
// handle is left rewound to 0.
sfs_file_format sfs_get_file_format(const char* name, sfs_handle f);
const char* sfs_get_mime_type(sfs_file_format fmt);
// Without the dot; null for formats that have none.
const char* sfs_get_file_extension(sfs_file_format fmt);
int sfs_get_format_kind(sfs_file_format fmt);
