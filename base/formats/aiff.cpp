// AIFF and AIFF-C reader (big-endian samples, or little-endian "sowt").
#include <cmath>
#include <cstring>

#include "base/formats/sound.h"
#include "base/formats/sound_internal.h"
#include "base/slog.h"
#include "base/smem.h"

namespace {

// Reads uncompressed AIFF and AIFF-C sound for a generic sfs_sound_decoder. The init function
// walks the chunks, takes the format from COMM and the place of the samples from the first SSND,
// and leaves the file at the first frame. Reads then fetch whole frames up to data_end and turn
// big-endian samples round in the caller's buffer; seek and tell convert between frame numbers and
// file positions through first_frame. The state hangs on d->priv, where a failed init leaves it
// too, so the deinit function has to run in both cases.
struct aiff_reader {
    uint64_t first_frame;
    uint64_t data_end;      // file position after the last whole frame
    uint8_t little_endian;  // AIFF-C "sowt"
};

// The 80-bit extended rate, narrowed like a float (24 significant bits) and
// truncated. -1 when it is no usable rate.
int64_t aiff_rate(const uint8_t* b) {
    // The exponent is biased by 16383 and the sign bit is masked off. 44100 Hz is stored as 40 0E
    // AC 44 and zeros: 0x400E - 16383 = 15.
    int exp = ((b[0] & 0x7F) << 8 | b[1]) - 16383;
    uint64_t mant = 0;
    for (int i = 0; i < 8; i++) mant = mant << 8 | b[2 + i];
    if (b[0] & 0x80) return -1;
    if (mant == 0) return 0;
    if (exp > 40) return -1;
    // The top 24 mantissa bits fit a float exactly; the first of them stands for 2^23, hence exp -
    // 23. For 44100 Hz that is 0xAC4400 / 2^8 = 44100. The limit on exp above keeps the result
    // well inside int64_t.
    float v = (float)ldexp((double)(mant >> 40), exp - 23);
    return (int64_t)v;
}

// Makes a four-byte id printable for the log; out needs room for five characters.
void aiff_text4(char* out, const uint8_t* in) {
    for (int i = 0; i < 4; i++) out[i] = (in[i] >= 32 && in[i] < 127) ? (char)in[i] : '?';
    out[4] = 0;
}

// Big-endian samples to the machine's order, one loop per sample size so
// that the compiler can vectorise each (the buffer may be unaligned).
template <typename U, U (*swap)(U)>
void swap_each(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        U v;
        memcpy(&v, p + i * sizeof(U), sizeof(U));
        v = swap(v);
        memcpy(p + i * sizeof(U), &v, sizeof(U));
    }
}
uint16_t bswap16(uint16_t v) {
    return __builtin_bswap16(v);
}
uint32_t bswap32(uint32_t v) {
    return __builtin_bswap32(v);
}
uint64_t bswap64(uint64_t v) {
    return __builtin_bswap64(v);
}

// n counts samples, not bytes, so callers multiply frames by channels. Sizes without a case, such
// as 1, are left as they are.
void aiff_swap(uint8_t* p, size_t n, uint32_t ss) {
    switch (ss) {
        case 2:
            swap_each<uint16_t, bswap16>(p, n);
            break;
        case 4:
            swap_each<uint32_t, bswap32>(p, n);
            break;
        case 8:
            swap_each<uint64_t, bswap64>(p, n);
            break;
        case 3:
            // Only the outer bytes trade places: 12 34 56 becomes 56 34 12.
            for (size_t i = 0; i < n; i++, p += 3) {
                uint8_t t = p[0];
                p[0] = p[2];
                p[2] = t;
            }
            break;
        default:
            break;
    }
}

}  // namespace

int sfs_aiff_decoder_init(sfs_sound_decoder* d) {
    aiff_reader* st = (aiff_reader*)smem_alloc(sizeof(aiff_reader));
    if (!st) return SFS_SOUND_ERR_NO_FILE;
    st->first_frame = 0;
    st->data_end = 0;
    st->little_endian = 0;
    d->priv = st;
    sfs_handle f = d->f;
    uint64_t file_size = sfs_get_data_size(f);
    uint8_t b[8];
    memset(b, 0, sizeof(b));
    // Skips the four id bytes, so b receives the form size and the form type, and the chunk walk
    // starts at byte 12.
    sfs_seek(f, 4, SEEK_SET);
    sfs_read(b, 1, 8, f);
    uint32_t form_size = sfs_be32(b);
    bool aifc = memcmp(b + 4, "AIFC", 4) == 0;
    if (!aifc && memcmp(b + 4, "AIFF", 4) != 0) {
        char id[5];
        aiff_text4(id, b + 4);
        slog_printf("AIFF decoder: unknown format id: %s\n", id);
        return -2;
    }
    // The form size counts the four type bytes, so 4 means there is no chunk at all.
    if (form_size == 4) return SFS_SOUND_ERR_NO_FILE;
    // These values stand when SSND comes before any COMM.
    uint32_t channels = 1, bits = 8;
    int64_t rate = 44100;
    bool is_float = false;
    bool have_data = false;
    uint64_t walked = 0;
    for (;;) {
        uint8_t hdr[8];
        int64_t chunk_pos = sfs_tell(f);
        if (sfs_read(hdr, 1, 8, f) != 8) break;
        uint32_t size = sfs_be32(hdr + 4);
        // Chunks are padded to an even length: 5 bytes of data occupy 6. The sum is 64-bit so that
        // the largest size can't wrap.
        uint64_t padded = (uint64_t)size + (size & 1);
        if (memcmp(hdr, "COMM", 4) == 0) {
            uint8_t c[18 + 5];
            memset(c, 0, sizeof(c));
            // AIFF-C appends the compression type at offset 18. A short read leaves zeros, which
            // the sample width test below refuses. The frame count at offset 2 isn't used; the
            // length comes from SSND.
            sfs_read(c, 1, aifc ? 23 : 18, f);
            channels = sfs_be16(c);
            bits = sfs_be16(c + 6);
            rate = aiff_rate(c + 8);
            if (aifc) {
                const uint8_t* comp = c + 18;
                if (memcmp(comp, "sowt", 4) == 0) {
                    st->little_endian = 1;
                } else if (memcmp(comp, "fl32", 4) == 0 || memcmp(comp, "FL32", 4) == 0 ||
                           memcmp(comp, "fl64", 4) == 0) {
                    is_float = true;
                } else if (memcmp(comp, "NONE", 4) != 0) {
                    char id[5];
                    aiff_text4(id, comp);
                    slog_printf(
                        "AIFF decoder: wrong compression format %s. Only uncompressed PCM files supported\n",
                        id);
                    return -3;
                }
            }
            // Also guarantees that bits / 8 is at least 1, which the division by frame_bytes
            // relies on.
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64) {
                slog_printf("AIFF decoder: %d-bit sample width is not supported\n", (int)bits);
                return -4;
            }
        } else if (memcmp(hdr, "SSND", 4) == 0) {
            uint8_t o[8];
            // Offset and block size fields stand ahead of the samples; reading them moves the file
            // past them.
            sfs_read(o, 1, 8, f);
            if (!have_data) {
                have_data = true;
                // A size under 8 would wrap in size - 8 below.
                if (size < 8 || (file_size && size >= file_size)) {
                    slog_printf("AIFF decoder: incorrect 'SSND' chunk (%u bytes)\n", size);
                    return -7;
                }
                if (channels == 0 || rate < 0 || rate > 0x7FFFFFFF) {
                    slog_printf("AIFF decoder: unusable format (%u channels, rate %lld)\n", channels,
                                (long long)rate);
                    return -6;
                }
                int64_t pos = sfs_tell(f);
                st->first_frame = pos > 0 ? (uint64_t)pos : 0;
                d->rate = (uint32_t)rate;
                d->channels = channels;
                // The frames the file holds: a header may promise more.
                uint64_t bytes = size - 8;
                if (file_size && st->first_frame + bytes > file_size) {
                    bytes = file_size > st->first_frame ? file_size - st->first_frame : 0;
                    slog_printf(
                        "AIFF decoder: 'SSND' chunk (%u bytes) ends after the file; %llu bytes read\n", size,
                        (unsigned long long)bytes);
                }
                const uint64_t frame_bytes = (uint64_t)(bits / 8) * channels;
                // The division drops a partial last frame: 946 bytes of 16-bit stereo give 236
                // frames, and data_end lies 944 bytes after first_frame.
                d->length = bytes / frame_bytes;
                st->data_end = st->first_frame + d->length * frame_bytes;
                if (!sfs_sample_type_of_bits(bits, is_float, &d->native_type)) return -5;
                d->native_sample_size = sfs_get_sample_size(d->native_type);
                d->native_frame_size = d->native_sample_size * channels;
            }
        }
        walked += padded;
        if (walked >= (uint64_t)form_size - 4) break;
        // Counted from the chunk's start, so it doesn't matter how much of the body was read
        // above.
        if (sfs_seek(f, (int64_t)((uint64_t)chunk_pos + 8 + padded), SEEK_SET) != 0) break;
    }
    if (!have_data) return SFS_SOUND_ERR_NO_FILE;
    if (st->first_frame == 0) return -10;
    // The walk may have gone on to chunks behind the samples.
    sfs_seek(f, (int64_t)st->first_frame, SEEK_SET);
    return 0;
}

void sfs_aiff_decoder_deinit(sfs_sound_decoder* d) {
    smem_free(d->priv);
    d->priv = nullptr;
}

int64_t sfs_aiff_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames) {
    const aiff_reader* st = (const aiff_reader*)d->priv;
    if (d->native_frame_size == 0) return 0;
    // data_end keeps chunks that follow the samples from being read as sound.
    frames = sfs_sound_frames_left(d, st->data_end, frames);
    if (frames == 0) return 0;
    size_t got = sfs_read(buf, d->native_frame_size, (size_t)frames, d->f);
    uint32_t ss = d->native_sample_size;
    // Only the frames that arrived are swapped. Single bytes have no order, and "sowt" data is
    // already little-endian.
    if (!st->little_endian && ss >= 2) aiff_swap((uint8_t*)buf, got * d->channels, ss);
    return (int64_t)got;
}

int sfs_aiff_decoder_seek(sfs_sound_decoder* d, uint64_t frame) {
    const aiff_reader* st = (const aiff_reader*)d->priv;
    // With samples from byte 54 and 4-byte frames, frame 100 lies at 54 + 100 * 4 = 454.
    return sfs_seek(d->f, (int64_t)(st->first_frame + frame * d->native_frame_size), SEEK_SET);
}

int64_t sfs_aiff_decoder_tell(sfs_sound_decoder* d) {
    const aiff_reader* st = (const aiff_reader*)d->priv;
    if (d->native_frame_size == 0) return 0;
    return (sfs_tell(d->f) - (int64_t)st->first_frame) / (int64_t)d->native_frame_size;
}
