// WAV (RIFF) reader with "smpl" loops and the WAV writer.
#include <cstring>

#include "base/formats/sound.h"
#include "base/formats/sound_internal.h"
#include "base/slog.h"
#include "base/smem.h"

namespace {

// Reads WAV files by walking their RIFF chunks and writes them with a header built in memory. The
// reader's init collects format, loop and data range into the decoder record and leaves the file
// at the first frame. From then on the file position is the only cursor, shared by read, seek and
// tell, so moving the handle elsewhere moves playback too. The writer's init puts out the complete
// header first, write appends samples, and deinit pads the data and rewrites the size fields.
// Samples of 8 bits are unsigned in the file and signed in memory, so both directions shift them
// by 128.
struct wav_reader {
    uint64_t first_frame;  // file position of the first sample; 0 until found
    uint64_t data_end;     // file position after the last whole frame
};

// Positions are absolute in the file, kept so that deinit can go back and rewrite the size fields.
struct wav_writer {
    uint64_t riff_size_pos;
    uint32_t header_size;  // 36, or 104 with a loop; float data 50 or 118
    uint64_t data_size_pos;
    uint64_t fact_pos;  // the frame count of float data; 0 without
};

}  // namespace

// Walks the chunks to the end of the file rather than stopping at the data, because a "smpl" chunk
// may follow it. Error returns leave the state in d->priv, where sfs_wav_decoder_deinit frees it.
int sfs_wav_decoder_init(sfs_sound_decoder* d) {
    wav_reader* st = (wav_reader*)smem_alloc(sizeof(wav_reader));
    if (!st) return SFS_SOUND_ERR_NO_FILE;
    st->first_frame = 0;
    st->data_end = 0;
    d->priv = st;
    sfs_handle f = d->f;
    uint64_t file_size = sfs_get_data_size(f);
    // Skips the RIFF tag, its size and the form type; the first chunk header follows at byte 12.
    sfs_seek(f, 12, SEEK_SET);
    // These defaults describe the sound if a "data" chunk comes before any "fmt " chunk.
    uint32_t tag = 1, channels = 1, rate = 44100, bits = 16;
    bool have_data = false;
    for (;;) {
        uint8_t hdr[8];
        int64_t chunk_pos = sfs_tell(f);
        if (sfs_read(hdr, 1, 8, f) != 8) break;
        uint32_t size = sfs_le32(hdr + 4);
        // Every chunk ends at its own padded end, whatever was read of it, so
        // the walk always moves forward.
        uint64_t next = (uint64_t)chunk_pos + 8 + size + (size & 1);
        if (memcmp(hdr, "fmt ", 4) == 0) {
            uint8_t b[16];
            // A truncated chunk leaves zeros behind, so the bit width reads 0 and is refused
            // below.
            memset(b, 0, sizeof(b));
            sfs_read(b, 1, 16, f);
            tag = sfs_le16(b);
            channels = sfs_le16(b + 2);
            rate = sfs_le32(b + 4);
            bits = sfs_le16(b + 14);
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64) {
                slog_printf("WAV decoder: %d-bit sample width is not supported\n", (int)bits);
                return -2;
            }
            // The extensible format keeps the real tag in the first two bytes of its SubFormat, 8
            // bytes into the 24 that follow the basic 16. With any size but 40 the tag stays
            // 0xFFFE and the next check refuses it.
            if (tag == 0xFFFE) {
                if (size == 40) {
                    uint8_t ext[24];
                    memset(ext, 0, sizeof(ext));
                    sfs_read(ext, 1, 24, f);
                    tag = sfs_le16(ext + 8);
                } else {
                    slog_printf("WAV decoder: unsupported SubFormat size %d\n", (int)size);
                }
            }
            if (tag != 1 && tag != 3) {
                slog_printf(
                    "WAV decoder: wrong compression format %d. Only uncompressed PCM files supported\n",
                    (int)tag);
                return -3;
            }
        } else if (memcmp(hdr, "smpl", 4) == 0) {
            // 36 bytes of fixed fields, then the first loop of 24 bytes; further loops are
            // ignored, and so is a loop that was cut short.
            uint8_t b[36 + 24];
            memset(b, 0, sizeof(b));
            size_t got = sfs_read(b, 1, sizeof(b), f);
            uint32_t loops = sfs_le32(b + 28);
            if (loops >= 1 && got == sizeof(b)) {
                uint32_t type = sfs_le32(b + 36 + 4);
                uint32_t start = sfs_le32(b + 36 + 8);
                uint32_t end = sfs_le32(b + 36 + 12);
                if (end < start) {
                    slog_printf("WAV decoder: loop end %u before loop start %u; loop ignored\n", end, start);
                    d->loop_type = SFS_LOOP_NONE;
                    d->loop_start = 0;
                    d->loop_length = 0;
                } else {
                    d->loop_type = type == 1 ? SFS_LOOP_PINGPONG : SFS_LOOP_FORWARD;
                    d->loop_start = start;
                    // The stored end is the last frame played, not the one after it: start 100 and
                    // end 199 give 100 frames.
                    d->loop_length = (uint64_t)end - start + 1;
                }
            }
        } else if (memcmp(hdr, "data", 4) == 0) {
            // A chunk as large as the whole file can't be true, since headers precede it. A
            // smaller excess is only clipped below. A file size of 0 turns both checks off.
            if (file_size && size >= file_size) {
                slog_printf("WAV decoder: incorrect 'data' chunk (%u bytes)\n", size);
                return -4;
            }
            // Only the first "data" chunk sets up the sound.
            if (!have_data) {
                have_data = true;
                // Zero channels would make the frame size below 0 and divide by it.
                if (channels == 0) {
                    slog_printf("WAV decoder: %u channels are not supported\n", channels);
                    return -6;
                }
                int64_t pos = sfs_tell(f);
                st->first_frame = pos > 0 ? (uint64_t)pos : 0;
                d->rate = rate;
                d->channels = channels;
                // The frames the file holds: a header may promise more.
                uint64_t bytes = size;
                if (file_size && st->first_frame + bytes > file_size) {
                    bytes = file_size > st->first_frame ? file_size - st->first_frame : 0;
                    slog_printf("WAV decoder: 'data' chunk (%u bytes) ends after the file; %llu bytes read\n",
                                size, (unsigned long long)bytes);
                }
                const uint64_t frame_bytes = (uint64_t)(bits / 8) * channels;
                // Rounds down to whole frames: 1002 bytes of 16-bit stereo give 250 frames, and
                // data_end lies 1000 bytes after the first one.
                d->length = bytes / frame_bytes;
                if (bytes && !d->length)
                    slog_printf(
                        "WAV decoder: 'data' chunk (%llu bytes) holds no whole frame of %u channels\n",
                        (unsigned long long)bytes, channels);
                st->data_end = st->first_frame + d->length * frame_bytes;
                // Fails only for 64-bit integer samples, the one accepted width without an integer
                // type.
                if (!sfs_sample_type_of_bits(bits, tag == 3, &d->native_type)) return -5;
                d->native_sample_size = sfs_get_sample_size(d->native_type);
                d->native_frame_size = d->native_sample_size * channels;
            }
        }
        // A failed seek ends the walk, and what was found so far stands.
        if (sfs_seek(f, (int64_t)next, SEEK_SET) != 0) break;
    }
    if (!have_data) return SFS_SOUND_ERR_NO_FILE;
    if (st->first_frame == 0) return -10;
    // The walk has left the position past the data; reading must start at the first frame.
    sfs_seek(f, (int64_t)st->first_frame, SEEK_SET);
    return 0;
}

void sfs_wav_decoder_deinit(sfs_sound_decoder* d) {
    smem_free(d->priv);
    d->priv = nullptr;
}

// Clips the request at data_end, so chunks after the data are never delivered as sound, and
// returns the whole frames read.
int64_t sfs_wav_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames) {
    const wav_reader* st = (const wav_reader*)d->priv;
    if (d->native_frame_size == 0) return 0;
    frames = sfs_sound_frames_left(d, st->data_end, frames);
    if (frames == 0) return 0;
    size_t got = sfs_read(buf, d->native_frame_size, (size_t)frames, d->f);
    if (d->native_type == SFS_SAMPLE_INT8) {
        // The file's bytes are unsigned.
        uint8_t* p = (uint8_t*)buf;
        size_t n = got * d->channels;
        // Maps 0 to -128, 128 to 0 and 255 to 127, as signed bytes.
        for (size_t i = 0; i < n; i++) p[i] = (uint8_t)(p[i] - 128);
    }
    return (int64_t)got;
}

// The frame isn't checked against the length; a read from beyond data_end returns 0.
int sfs_wav_decoder_seek(sfs_sound_decoder* d, uint64_t frame) {
    const wav_reader* st = (const wav_reader*)d->priv;
    return sfs_seek(d->f, (int64_t)(st->first_frame + frame * d->native_frame_size), SEEK_SET);
}

int64_t sfs_wav_decoder_tell(sfs_sound_decoder* d) {
    const wav_reader* st = (const wav_reader*)d->priv;
    if (d->native_frame_size == 0) return 0;
    // The reverse of the seek: with the data at 44 and frames of 4 bytes, position 444 is frame
    // 100.
    return (sfs_tell(d->f) - (int64_t)st->first_frame) / (int64_t)d->native_frame_size;
}

int sfs_wav_encoder_init(sfs_sound_encoder* e) {
    bool loop = e->loop_type != SFS_LOOP_NONE && e->loop_length != 0;
    bool is_float = e->sample_type == SFS_SAMPLE_FLOAT32 || e->sample_type == SFS_SAMPLE_FLOAT64;
    // Counts the header bytes after the RIFF size field: 4 for "WAVE", 24 for "fmt " and 8 for the
    // "data" header. Float adds 2 for the extension size and 12 for "fact"; a loop adds 8 + 60 for
    // "smpl".
    const uint32_t header_size = (is_float ? 50 : 36) + (loop ? 68 : 0);
    // The header's fields are 16 and 32 bits wide: a sound they can't
    // describe is refused rather than written with cut numbers.
    const uint64_t block = (uint64_t)e->channels * e->sample_size;
    const uint64_t data = block * e->length;
    if (e->channels == 0 || e->channels > 0xFFFF || block > 0xFFFF) {
        slog_printf("WAV encoder: %u channels of %u bytes don't fit a WAV file\n", e->channels,
                    e->sample_size);
        return -2;
    }
    // Computed in 64 bits, so the 32-bit products stored below can't wrap. The extra 1 leaves room
    // for the pad byte.
    if ((uint64_t)e->rate * block > 0xFFFFFFFFu || data + header_size + 1 > 0xFFFFFFFFu) {
        slog_printf("WAV encoder: %llu bytes of sound at %u Hz don't fit a WAV file\n",
                    (unsigned long long)data, e->rate);
        return -3;
    }
    wav_writer* st = (wav_writer*)smem_alloc(sizeof(wav_writer));
    if (!st) return SFS_SOUND_ERR_NO_FILE;
    e->priv = st;
    uint32_t data_size = (uint32_t)data;
    st->header_size = header_size;
    st->fact_pos = 0;
    uint8_t h[128];
    memset(h, 0, sizeof(h));
    uint8_t* p = h;
    memcpy(p, "RIFF", 4);
    // For plain PCM with 1000 bytes of data this is 1036, 8 less than the file's size.
    sfs_put_le32(p + 4, st->header_size + data_size);
    memcpy(p + 8, "WAVE", 4);
    memcpy(p + 12, "fmt ", 4);
    // Float data: the 18-byte format with an empty extension and a "fact"
    // chunk with the frame count, as WAV asks for every format but PCM.
    sfs_put_le32(p + 16, is_float ? 18 : 16);
    sfs_put_le16(p + 20, is_float ? 3 : 1);
    sfs_put_le16(p + 22, e->channels);
    sfs_put_le32(p + 24, e->rate);
    sfs_put_le32(p + 28, e->rate * e->channels * e->sample_size);
    sfs_put_le16(p + 32, e->channels * e->sample_size);
    sfs_put_le16(p + 34, e->sample_size * 8);
    p += 36;
    if (is_float) {
        p += 2;  // extension size 0
        memcpy(p, "fact", 4);
        sfs_put_le32(p + 4, 4);
        sfs_put_le32(p + 8, (uint32_t)e->length);
        // Still relative to the header here (46); the file offset is added further down. It can't
        // be 0, which marks its absence.
        st->fact_pos = (uint64_t)(p + 8 - h);
        p += 12;
    }
    // Fields not set here stay 0 from the memset.
    if (loop) {
        memcpy(p, "smpl", 4);
        sfs_put_le32(p + 4, 60);
        // The sample period in nanoseconds: 22675 at 44100 Hz.
        sfs_put_le32(p + 16, e->rate ? 1000000000u / e->rate : 0);
        sfs_put_le32(p + 20, 60);
        sfs_put_le32(p + 36, 1);
        sfs_put_le32(p + 48, e->loop_type == SFS_LOOP_PINGPONG ? 1 : 0);
        sfs_put_le32(p + 52, (uint32_t)e->loop_start);
        // The inclusive end, which the reader turns back into a length by adding 1.
        sfs_put_le32(p + 56, (uint32_t)(e->loop_start + e->loop_length - 1));
        p += 68;
    }
    memcpy(p, "data", 4);
    sfs_put_le32(p + 4, data_size);
    p += 8;
    // The header goes wherever the handle stands, so the positions kept for deinit include this
    // start.
    int64_t start = sfs_tell(e->f);
    st->riff_size_pos = (uint64_t)start + 4;
    // The size is the last 4 bytes of the header: start + 40 for PCM without a loop.
    st->data_size_pos = (uint64_t)start + (uint64_t)(p - h) - 4;
    if (st->fact_pos) st->fact_pos += (uint64_t)start;
    sfs_write(h, 1, (size_t)(p - h), e->f);
    return 0;
}

void sfs_wav_encoder_deinit(sfs_sound_encoder* e) {
    wav_writer* st = (wav_writer*)e->priv;
    if (!st) return;
    // The sizes come from e->length, not from a count of frames written, so it must match what the
    // caller wrote.
    uint32_t data_size = (uint32_t)(e->channels * e->length * e->sample_size);
    // RIFF chunks start at even offsets. The pad must be written before the seeks below, while the
    // position is still at the end of the data; the data size doesn't count it.
    if ((e->frame_size * e->length) & 1) {
        uint8_t zero = 0;
        sfs_write(&zero, 1, 1, e->f);
    }
    uint8_t b[4];
    sfs_seek(e->f, (int64_t)st->riff_size_pos, SEEK_SET);
    sfs_put_le32(b, st->header_size + data_size);
    sfs_write(b, 1, 4, e->f);
    sfs_seek(e->f, (int64_t)st->data_size_pos, SEEK_SET);
    sfs_put_le32(b, data_size);
    sfs_write(b, 1, 4, e->f);
    if (st->fact_pos) {
        sfs_seek(e->f, (int64_t)st->fact_pos, SEEK_SET);
        sfs_put_le32(b, (uint32_t)e->length);
        sfs_write(b, 1, 4, e->f);
    }
    smem_free(st);
    e->priv = nullptr;
}

int64_t sfs_wav_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames) {
    if (e->sample_type != SFS_SAMPLE_INT8)
        return (int64_t)sfs_write(data, e->frame_size, (size_t)frames, e->f);
    if (e->frame_size == 0) return 0;
    // WAV's 8-bit samples are unsigned. They are shifted in a copy, so the
    // caller's buffer stays as it was even if it is read-only.
    uint8_t tmp[16384];
    uint8_t* buf = tmp;
    // Whole frames per round: 8192 for 8-bit stereo. A frame larger than the buffer gives 0 and
    // gets a heap buffer for one frame instead.
    size_t per = sizeof(tmp) / e->frame_size;
    if (per == 0) {
        buf = (uint8_t*)smem_alloc(e->frame_size);
        if (!buf) return 0;
        per = 1;
    }
    const uint8_t* src = (const uint8_t*)data;
    int64_t done = 0;
    while (done < frames) {
        size_t n = (size_t)(frames - done) < per ? (size_t)(frames - done) : per;
        size_t bytes = n * e->frame_size;
        for (size_t i = 0; i < bytes; i++) buf[i] = (uint8_t)(src[i] + 128);
        size_t w = sfs_write(buf, e->frame_size, n, e->f);
        done += (int64_t)w;
        // A short write ends the loop, so the result counts only frames that reached the file.
        if (w < n) break;
        src += bytes;
    }
    if (buf != tmp) smem_free(buf);
    return done;
}
