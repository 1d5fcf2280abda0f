// Raw sound writer: the samples exactly as given, no header.
#include "base/formats/sound.h"

int sfs_raw_encoder_init(sfs_sound_encoder*) {
    return 0;
}

void sfs_raw_encoder_deinit(sfs_sound_encoder*) {}

int64_t sfs_raw_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames) {
    return (int64_t)sfs_write(data, e->frame_size, (size_t)frames, e->f);
}
