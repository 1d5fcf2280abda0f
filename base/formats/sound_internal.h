// Byte-order helpers and a file-size probe shared by the sound format readers
// and writers.
#pragma once
#include <cstdint>
#include <cstring>

#include "base/formats/sound.h"
#include "base/sfs.h"

inline uint16_t sfs_le16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}
inline uint32_t sfs_le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint16_t sfs_be16(const uint8_t* p) {
    return (uint16_t)((p[0] << 8) | p[1]);
}
inline uint32_t sfs_be32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
inline void sfs_put_le16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void sfs_put_le32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
// The native type of samples of `bits` bits, integer unless `is_float`:
// 8, 16 and 24 bits are integers, 32 either; floating samples of any other
// size are 64-bit. False when no type fits.
inline bool sfs_sample_type_of_bits(uint32_t bits, bool is_float, sfs_sample_type* type) {
    switch (bits) {
        case 8:
            *type = SFS_SAMPLE_INT8;
            return true;
        case 16:
            *type = SFS_SAMPLE_INT16;
            return true;
        case 24:
            *type = SFS_SAMPLE_INT24;
            return true;
        case 32:
            *type = is_float ? SFS_SAMPLE_FLOAT32 : SFS_SAMPLE_INT32;
            return true;
        default:
            if (!is_float) return false;
            *type = SFS_SAMPLE_FLOAT64;
            return true;
    }
}
// Signed 24-bit little-endian sample.
inline int32_t sfs_get_int24(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
}
inline void sfs_put_int24(uint8_t* p, int32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
}

// Of the frames asked for, those before the end of the sound data (the file
// position after its last whole frame): chunks after it ("LIST", "ID3 ")
// hold no frames.
inline int64_t sfs_sound_frames_left(sfs_sound_decoder* d, uint64_t data_end, int64_t frames) {
    int64_t pos = sfs_tell(d->f);
    if (pos < 0 || (uint64_t)pos >= data_end || frames <= 0 || !d->native_frame_size) return 0;
    uint64_t left = (data_end - (uint64_t)pos) / d->native_frame_size;
    return (uint64_t)frames < left ? frames : (int64_t)left;
}
