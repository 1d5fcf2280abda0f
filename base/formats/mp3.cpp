// MP3 reader over libmpg123 (reader-handle API, 16-bit output, no gapless):
// the start skip S and end padding P come from the LAME tag of the
// information frame, which mpg123 is told to decode like any other frame.
#include <mpg123.h>

#include <cstring>
#include <mutex>

#include "base/formats/sound.h"
#include "base/formats/sound_internal.h"
#include "base/slog.h"
#include "base/smem.h"

namespace {

// Frames the decoder delivers before the first encoded sample.
const uint32_t MP3_DECODER_DELAY = 528;
const size_t MP3_SCRATCH = 2560;  // a whole MPEG-1 Layer III frame (at most 1,441 bytes) or 528 stereo frames

struct mp3_reader {
    mpg123_handle* mh;
    uint32_t start_skip;   // S
    uint32_t end_padding;  // P
    uint32_t delay;        // D
    uint8_t scratch[MP3_SCRATCH];
};

const int g_bitrates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
const int g_rates[4] = {44100, 48000, 32000, 0};

mpg123_ssize_t mp3_read_cb(void* handle, void* buf, size_t bytes) {
    sfs_sound_decoder* d = (sfs_sound_decoder*)handle;
    return (mpg123_ssize_t)sfs_read(buf, 1, bytes, d->f);
}

off_t mp3_seek_cb(void* handle, off_t offset, int whence) {
    sfs_sound_decoder* d = (sfs_sound_decoder*)handle;
    if (sfs_seek(d->f, offset, whence) != 0) return -1;
    return (off_t)sfs_tell(d->f);
}

void mp3_cleanup_cb(void*) {}

// Looks for "Xing" or "Info" in the rest of a first frame and takes the
// encoder delay and padding from the LAME extension behind it. Every byte is
// read inside the len bytes that were actually read.
void mp3_parse_info(mp3_reader* st, const uint8_t* b, size_t len) {
    size_t pos = SIZE_MAX;
    for (const char* id : {"Xing", "Info"}) {
        for (size_t i = 0; i + 4 <= len; i++)
            if (memcmp(b + i, id, 4) == 0) {
                pos = i;
                break;
            }
        if (pos != SIZE_MAX) break;
    }
    if (pos == SIZE_MAX || pos + 8 > len) return;
    uint8_t flags = b[pos + 7];
    size_t ext = pos + 8;
    if (flags & 1) ext += 4;
    if (flags & 2) ext += 4;
    if (flags & 4) ext += 100;
    if (flags & 8) ext += 4;
    if (ext + 24 > len) return;
    const uint8_t* p = b + ext + 21;
    uint32_t delay = (uint32_t)p[0] << 4 | p[1] >> 4;
    uint32_t padding = (uint32_t)(p[1] & 0x0F) << 8 | p[2];
    st->start_skip = delay + 1152;
    st->end_padding = padding;
}

// The ID3v2 tag and the information frame at the start of the file.
void mp3_parse_start(sfs_sound_decoder* d, mp3_reader* st) {
    uint8_t h[10];
    if (sfs_read(h, 1, 10, d->f) != 10) return;
    for (int n = 0; n < 2; n++) {
        if (n == 1 && sfs_read(h, 1, 10, d->f) != 10) return;
        if (memcmp(h, "ID3", 3) == 0) {
            uint32_t size = (uint32_t)(h[6] & 0x7F) << 21 | (uint32_t)(h[7] & 0x7F) << 14 |
                            (uint32_t)(h[8] & 0x7F) << 7 | (h[9] & 0x7F);
            sfs_seek(d->f, size, SEEK_CUR);
        } else if (h[0] == 0xFF && h[1] == 0xFB) {
            int br = g_bitrates[h[2] >> 4];
            int sr = g_rates[(h[2] >> 2) & 3];
            if (br == 0 || sr == 0) continue;
            size_t frame_len = (size_t)(144 * br * 1000 / sr + ((h[2] >> 1) & 1));
            if (frame_len <= 10) continue;
            size_t rest = frame_len - 10;
            if (rest > MP3_SCRATCH) rest = MP3_SCRATCH;
            size_t got = sfs_read(st->scratch, 1, rest, d->f);
            mp3_parse_info(st, st->scratch, got);
        }
    }
}

void mp3_library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

// Reads and drops D frames, the decoder's own delay.
void mp3_discard_delay(sfs_sound_decoder* d, mp3_reader* st) {
    size_t left = (size_t)st->delay * d->native_frame_size;
    while (left > 0) {
        size_t chunk = left < sizeof(st->scratch) ? left : sizeof(st->scratch);
        chunk -= chunk % d->native_frame_size;
        if (chunk == 0) break;
        size_t done = 0;
        int r = mpg123_read(st->mh, st->scratch, chunk, &done);
        if (done == 0 && r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
        left -= done < left ? done : left;
    }
}

}  // namespace

int sfs_mp3_decoder_init(sfs_sound_decoder* d) {
    mp3_reader* st = (mp3_reader*)smem_alloc(sizeof(mp3_reader));
    if (!st) return -2;
    memset(st, 0, sizeof(*st));
    st->delay = MP3_DECODER_DELAY;
    d->priv = st;
    mp3_parse_start(d, st);
    sfs_rewind(d->f);

    mp3_library_init();
    int err = MPG123_OK;
    st->mh = mpg123_new(nullptr, &err);
    if (!st->mh) {
        slog_printf("MP3 decoder: can't create a decoder (%s)\n", mpg123_plain_strerror(err));
        return -2;
    }
    mpg123_param(st->mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_IGNORE_INFOFRAME, 0);
    mpg123_param(st->mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    // 16-bit output at whatever rate and channel count the stream has.
    mpg123_format_none(st->mh);
    const long* rates = nullptr;
    size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    for (size_t i = 0; i < nrates; i++)
        mpg123_format(st->mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    long rate = 0;
    int channels = 0, enc = 0;
    if (mpg123_replace_reader_handle(st->mh, mp3_read_cb, mp3_seek_cb, mp3_cleanup_cb) != MPG123_OK ||
        mpg123_open_handle(st->mh, d) != MPG123_OK ||
        mpg123_getformat(st->mh, &rate, &channels, &enc) != MPG123_OK || rate <= 0 || channels <= 0 ||
        enc != MPG123_ENC_SIGNED_16) {
        slog_printf("MP3 decoder: can't open the stream (%s)\n", mpg123_strerror(st->mh));
        mpg123_delete(st->mh);
        st->mh = nullptr;
        return -2;
    }
    // Stay at the format found: a stream that changes it later keeps this one.
    mpg123_format_none(st->mh);
    mpg123_format(st->mh, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16);
    d->rate = (uint32_t)rate;
    d->channels = (uint32_t)channels;
    d->native_type = SFS_SAMPLE_INT16;
    d->native_sample_size = 2;
    d->native_frame_size = 2 * d->channels;
    uint64_t total = 0;
    if (mpg123_scan(st->mh) == MPG123_OK) {
        off_t len = mpg123_length(st->mh);
        if (len > 0) total = (uint64_t)len;
    }
    uint64_t cut = (uint64_t)st->start_skip + st->end_padding;
    d->length = total > cut ? total - cut : 0;
    if (st->start_skip) mpg123_seek(st->mh, (off_t)st->start_skip, SEEK_SET);
    mp3_discard_delay(d, st);
    return 0;
}

void sfs_mp3_decoder_deinit(sfs_sound_decoder* d) {
    mp3_reader* st = (mp3_reader*)d->priv;
    if (!st) return;
    if (st->mh) {
        mpg123_close(st->mh);
        mpg123_delete(st->mh);
    }
    smem_free(st);
    d->priv = nullptr;
}

int64_t sfs_mp3_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames) {
    mp3_reader* st = (mp3_reader*)d->priv;
    if (!st || !st->mh || d->native_frame_size == 0) return 0;
    size_t want = (size_t)frames * d->native_frame_size;
    size_t total = 0;
    // mpg123 may stop at a frame boundary or a format note: ask until full.
    for (int tries = 0; total < want && tries < 64; tries++) {
        size_t done = 0;
        int r = mpg123_read(st->mh, (uint8_t*)buf + total, want - total, &done);
        total += done;
        if (r == MPG123_DONE || (r != MPG123_OK && r != MPG123_NEW_FORMAT && done == 0)) break;
    }
    return (int64_t)(total / d->native_frame_size);
}

int sfs_mp3_decoder_seek(sfs_sound_decoder* d, uint64_t frame) {
    mp3_reader* st = (mp3_reader*)d->priv;
    if (!st || !st->mh) return -1;
    if (mpg123_seek(st->mh, (off_t)(frame + st->start_skip), SEEK_SET) < 0) return -1;
    mp3_discard_delay(d, st);
    return 0;
}

int64_t sfs_mp3_decoder_tell(sfs_sound_decoder* d) {
    mp3_reader* st = (mp3_reader*)d->priv;
    if (!st || !st->mh) return 0;
    off_t pos = mpg123_tell(st->mh);
    if (pos < 0) return 0;
    return (int64_t)pos - st->start_skip;
}
