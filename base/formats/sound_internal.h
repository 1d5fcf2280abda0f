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
