// FLAC reader and writer over libFLAC's stream decoder and encoder, fed from
// engine file handles.
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <cstring>

#include "base/formats/sound.h"
#include "base/formats/sound_internal.h"
#include "base/slog.h"
#include "base/smem.h"

namespace {

// Connects engine sound files with libFLAC in both directions. When decoding, libFLAC pulls bytes
// through the callbacks; the metadata callback fills in the format, and the write callback only
// notes where the decoded frame lies, from which the read function copies samples until the frame
// is used up. When encoding, samples are widened to 32 bits in a small buffer and handed over in
// blocks, and the encoder's callbacks write the result to the file. Closing the encoder completes
// the stream, so its file must stay open until then.
struct flac_reader {
    FLAC__StreamDecoder* dec;
    // The frame last delivered by the write callback (its arrays belong to
    // the decoder and stay valid until the next decode call).
    uint64_t frame_first;
    // Together with frame_first this is the range the frame covers, from frame_first up to but not
    // including frame_first + frame_len.
    uint32_t frame_len;
    // Null means that no frame is at hand and the next read has to decode one.
    const FLAC__int32* const* frame_data;
    // Cleared before each decode step and set by the write callback, so the read function can tell
    // whether the step produced a frame.
    uint8_t new_frame;
    // Keeps the message about a wrong channel count from being logged more than once.
    uint8_t bad_frame;
    uint64_t position;  // next frame to deliver
};

// buf holds 256 samples across all channels, not 256 frames: a stereo block is 128 frames.
struct flac_writer {
    FLAC__StreamEncoder* enc;
    FLAC__int32 buf[256];
};

// client is the pointer given to libFLAC at init, so the sound decoder must not move in memory
// before it is closed.
sfs_sound_decoder* dec_of(void* client) {
    return (sfs_sound_decoder*)client;
}

FLAC__StreamDecoderReadStatus flac_read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                           void* client) {
    if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = sfs_read(buffer, 1, *bytes, dec_of(client)->f);
    // Reading nothing counts as the end of the stream, while a partial read is passed on as it is.
    return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                       : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus flac_seek_cb(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* client) {
    sfs_handle f = dec_of(client)->f;
    // Handles from SFS_STDERR up are the standard streams, which can't seek. Reporting that as
    // unsupported rather than as an error lets libFLAC decode straight through.
    if (f >= SFS_STDERR) return FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
    return sfs_seek(f, (int64_t)offset, SEEK_SET) == 0 ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                       : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamDecoderTellStatus flac_tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client) {
    sfs_handle f = dec_of(client)->f;
    // The same handles as in flac_seek_cb are turned away here.
    if (f > SFS_STDERR - 1) return FLAC__STREAM_DECODER_TELL_STATUS_UNSUPPORTED;
    int64_t pos = sfs_tell(f);
    if (pos < 0) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = (FLAC__uint64)pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus flac_length_cb(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                               void* client) {
    *length = sfs_get_data_size(dec_of(client)->f);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool flac_eof_cb(const FLAC__StreamDecoder*, void* client) {
    return sfs_eof(dec_of(client)->f) != 0;
}

// Copies no samples. The pointers it keeps go stale at the next decode step, so the read function
// must finish with a frame before it asks for another.
FLAC__StreamDecoderWriteStatus flac_write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const buffer[], void* client) {
    sfs_sound_decoder* d = dec_of(client);
    flac_reader* st = (flac_reader*)d->priv;
    // A frame with fewer channels than the stream info would be read past
    // its arrays: such a stream is not decoded further.
    if (frame->header.channels != d->channels) {
        if (!st->bad_frame)
            slog_printf("FLAC decoder: frame with %u channels in a %u-channel stream\n",
                        frame->header.channels, d->channels);
        st->bad_frame = 1;
        // Aborting stops the decoder, and the read function then returns 0.
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    st->frame_first = frame->header.number.sample_number;
    st->frame_len = frame->header.blocksize;
    st->frame_data = buffer;
    st->new_frame = 1;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Runs inside sfs_flac_decoder_init, while libFLAC processes the metadata; init checks these
// values afterwards.
void flac_metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    sfs_sound_decoder* d = dec_of(client);
    const FLAC__StreamMetadata_StreamInfo* si = &m->data.stream_info;
    // The total is counted per channel, so it is a number of frames; 0 means the stream doesn't
    // state it.
    d->length = si->total_samples;
    d->rate = si->sample_rate;
    d->channels = si->channels;
    // Stays 0 for a bit depth without a sample type, which makes init refuse the stream.
    d->native_sample_size = 0;
    if (sfs_sample_type_of_bits(si->bits_per_sample, false, &d->native_type))
        d->native_sample_size = sfs_get_sample_size(d->native_type);
    d->native_frame_size = d->channels * d->native_sample_size;
}

// libFLAC demands an error callback. After damaged data it looks for the next frame by itself.
void flac_error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

sfs_sound_encoder* enc_of(void* client) {
    return (sfs_sound_encoder*)client;
}

FLAC__StreamEncoderWriteStatus flac_enc_write_cb(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                 size_t bytes, uint32_t, uint32_t, void* client) {
    // A short write is fatal, which makes the encoding call fail and sfs_flac_encoder_write stop
    // early.
    return sfs_write(buffer, 1, bytes, enc_of(client)->f) == bytes
               ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
               : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

// libFLAC goes back with this when the stream is finished, to put the final totals into the
// header. On a standard stream the header stays as first written.
FLAC__StreamEncoderSeekStatus flac_enc_seek_cb(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                               void* client) {
    sfs_handle f = enc_of(client)->f;
    if (f >= SFS_STDERR) return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
    return sfs_seek(f, (int64_t)offset, SEEK_SET) == 0 ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                                                       : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}

FLAC__StreamEncoderTellStatus flac_enc_tell_cb(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                               void* client) {
    sfs_handle f = enc_of(client)->f;
    if (f > SFS_STDERR - 1) return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
    int64_t pos = sfs_tell(f);
    if (pos < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = (FLAC__uint64)pos;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Would receive the final stream info; on a seekable file libFLAC updates the header itself.
void flac_enc_metadata_cb(const FLAC__StreamEncoder*, const FLAC__StreamMetadata*, void*) {}

}  // namespace

int sfs_flac_decoder_init(sfs_sound_decoder* d) {
    flac_reader* st = (flac_reader*)smem_alloc(sizeof(flac_reader));
    if (!st) return -2;
    memset(st, 0, sizeof(*st));
    // Set before libFLAC learns of d, because the write callback reaches its state through priv.
    // After a failure below, st remains here for the deinit function to free.
    d->priv = st;
    st->dec = FLAC__stream_decoder_new();
    if (!st->dec) return -2;
    if (FLAC__stream_decoder_init_stream(st->dec, flac_read_cb, flac_seek_cb, flac_tell_cb, flac_length_cb,
                                         flac_eof_cb, flac_write_cb, flac_metadata_cb, flac_error_cb,
                                         d) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(st->dec);
        // A null dec keeps the deinit function from deleting the decoder again and makes read and
        // seek give up at once.
        st->dec = nullptr;
        slog_printf("FLAC decoder: can't open the stream\n");
        return -3;
    }
    // Runs flac_metadata_cb, which fills in the fields of d tested below.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(st->dec)) {
        FLAC__stream_decoder_delete(st->dec);
        st->dec = nullptr;
        slog_printf("FLAC decoder: can't read the metadata\n");
        return -4;
    }
    // A stream of unstated length is refused too, since reading stops at d->length.
    if (d->channels == 0 || d->native_sample_size == 0 || d->length == 0) {
        slog_printf("FLAC decoder: unsupported stream (%u channels, %u-byte samples, %llu frames)\n",
                    d->channels, d->native_sample_size, (unsigned long long)d->length);
        FLAC__stream_decoder_delete(st->dec);
        st->dec = nullptr;
        return -5;
    }
    return 0;
}

void sfs_flac_decoder_deinit(sfs_sound_decoder* d) {
    flac_reader* st = (flac_reader*)d->priv;
    if (!st) return;
    if (st->dec) FLAC__stream_decoder_delete(st->dec);
    smem_free(st);
    // With priv cleared, a second call returns at the null check.
    d->priv = nullptr;
}

// Delivers at most the rest of one FLAC frame, so a caller that wants more has to call again; 0
// means the end or an error.
int64_t sfs_flac_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames) {
    flac_reader* st = (flac_reader*)d->priv;
    if (!st || !st->dec || st->position >= d->length) return 0;
    for (;;) {
        // The kept frame serves as long as it reaches beyond position; frames that end before it
        // are decoded and passed over.
        if (st->frame_data && st->frame_first + st->frame_len > st->position) break;
        st->new_frame = 0;
        if (!FLAC__stream_decoder_process_single(st->dec)) return 0;
        // A truncated stream ends here instead of asking for frames for ever.
        if (!st->new_frame) {
            // The states from END_OF_STREAM up are the end and the error states. Below them a step
            // without a frame is normal, and the loop tries again.
            FLAC__StreamDecoderState s = FLAC__stream_decoder_get_state(st->dec);
            if (s >= FLAC__STREAM_DECODER_END_OF_STREAM) return 0;
        }
    }
    // Where frames were lost, the next one starts later than expected; reading jumps to its start
    // and the gap isn't filled.
    if (st->position < st->frame_first) st->position = st->frame_first;
    // For a frame of 4096 samples starting at 4096, with position at 5000, avail is 8192 - 5000 =
    // 3192 and off is 904; a request for 10000 frames returns 3192.
    uint64_t avail = st->frame_first + st->frame_len - st->position;
    uint64_t count = (uint64_t)frames < avail ? (uint64_t)frames : avail;
    uint32_t off = (uint32_t)(st->position - st->frame_first);
    const uint32_t ch = d->channels;
    const FLAC__int32* const* data = st->frame_data;
    uint8_t* out = (uint8_t*)buf;
    // The type in a local and one loop per type: stores through out may
    // alias the decoder, which would reload and test it for every sample.
    switch (d->native_type) {
        case SFS_SAMPLE_INT8:
            for (uint64_t i = 0; i < count; i++)
                for (uint32_t c = 0; c < ch; c++) *out++ = (uint8_t)data[c][off + i];
            break;
        case SFS_SAMPLE_INT16: {
            int16_t* o = (int16_t*)buf;
            // libFLAC keeps one array per channel. Stereo is interleaved here as left, right;
            // other channel counts take the general loop below.
            if (ch == 2) {
                const FLAC__int32 *l = data[0] + off, *r = data[1] + off;
                for (uint64_t i = 0; i < count; i++) {
                    const int16_t a = (int16_t)l[i], b = (int16_t)r[i];
                    memcpy(o + 2 * i, &a, 2);
                    memcpy(o + 2 * i + 1, &b, 2);
                }
            } else {
                for (uint64_t i = 0; i < count; i++)
                    for (uint32_t c = 0; c < ch; c++) {
                        const int16_t v = (int16_t)data[c][off + i];
                        memcpy(out, &v, 2);
                        out += 2;
                    }
            }
            break;
        }
        case SFS_SAMPLE_INT24:
            for (uint64_t i = 0; i < count; i++)
                for (uint32_t c = 0; c < ch; c++, out += 3) sfs_put_int24(out, data[c][off + i]);
            break;
        // The remaining type is written as the full 32-bit value.
        default:
            for (uint64_t i = 0; i < count; i++)
                for (uint32_t c = 0; c < ch; c++, out += 4) memcpy(out, &data[c][off + i], 4);
            break;
    }
    st->position += count;
    return (int64_t)count;
}

int sfs_flac_decoder_seek(sfs_sound_decoder* d, uint64_t frame) {
    flac_reader* st = (flac_reader*)d->priv;
    if (!st || !st->dec) return 1;
    // The standard streams can't seek; asking libFLAC anyway would leave it
    // in its seek-error state and lose the stream.
    if (d->f >= SFS_STDERR) return 1;
    // The seek overwrites the decoder's arrays, so the old frame must not be used any more. On
    // success libFLAC calls the write callback with the frame that now starts at the target.
    st->frame_data = nullptr;
    if (FLAC__stream_decoder_seek_absolute(st->dec, frame)) {
        st->position = frame;
        return 0;
    }
    // Go back to where reading was, so a failed seek changes nothing.
    if (FLAC__stream_decoder_get_state(st->dec) == FLAC__STREAM_DECODER_SEEK_ERROR)
        FLAC__stream_decoder_flush(st->dec);
    // At the end of the stream there is nothing to return to, as the next read gives 0 anyway. If
    // this seek fails as well, the flush takes the decoder out of its error state so that it can
    // go on decoding.
    if (st->position < d->length && !FLAC__stream_decoder_seek_absolute(st->dec, st->position) &&
        FLAC__stream_decoder_get_state(st->dec) == FLAC__STREAM_DECODER_SEEK_ERROR)
        FLAC__stream_decoder_flush(st->dec);
    return 1;
}

int64_t sfs_flac_decoder_tell(sfs_sound_decoder* d) {
    flac_reader* st = (flac_reader*)d->priv;
    // Counts delivered frames; the file position would be no help, since libFLAC reads ahead in
    // compressed data.
    return st ? (int64_t)st->position : 0;
}

int sfs_flac_encoder_init(sfs_sound_encoder* e) {
    flac_writer* st = (flac_writer*)smem_alloc(sizeof(flac_writer));
    if (!st) return -2;
    memset(st, 0, sizeof(*st));
    e->priv = st;
    st->enc = FLAC__stream_encoder_new();
    if (!st->enc) return -2;
    // Quality 1 to 9 maps to compression level 0 to 8, so 6 gives level 5; any other quality gives
    // 8.
    uint32_t level = (e->quality >= 1 && e->quality <= 9) ? e->quality - 1u : 8u;
    // Float samples are stored as 24-bit integers, matching the scaling in sfs_flac_encoder_write.
    // Other types keep their width: 2 bytes give 16 bits.
    uint32_t bits = e->sample_type == SFS_SAMPLE_FLOAT32 ? 24 : e->sample_size * 8;
    // With verify on, the encoder decodes its own output and fails on a mismatch. The chain stops
    // at the first setting that is refused, and init is then not tried.
    bool ok = FLAC__stream_encoder_set_verify(st->enc, true) &&
              FLAC__stream_encoder_set_compression_level(st->enc, level) &&
              FLAC__stream_encoder_set_channels(st->enc, e->channels) &&
              FLAC__stream_encoder_set_bits_per_sample(st->enc, bits) &&
              FLAC__stream_encoder_set_sample_rate(st->enc, e->rate) &&
              FLAC__stream_encoder_set_total_samples_estimate(st->enc, e->length);
    if (ok) {
        // libFLAC checks the values only here (64-bit samples, 0 channels ...).
        FLAC__StreamEncoderInitStatus s = FLAC__stream_encoder_init_stream(
            st->enc, flac_enc_write_cb, flac_enc_seek_cb, flac_enc_tell_cb, flac_enc_metadata_cb, e);
        if (s != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
            slog_printf("FLAC encoder: %s (%u channels, %u bits, %u Hz)\n",
                        FLAC__StreamEncoderInitStatusString[s], e->channels, bits, e->rate);
            ok = false;
        }
    }
    if (!ok) {
        FLAC__stream_encoder_delete(st->enc);
        // Null tells the write and deinit functions that there is no encoder to use or finish.
        st->enc = nullptr;
        return -3;
    }
    return 0;
}

void sfs_flac_encoder_deinit(sfs_sound_encoder* e) {
    flac_writer* st = (flac_writer*)e->priv;
    if (!st) return;
    if (st->enc) {
        // Encodes the samples still waiting inside libFLAC and updates the header through the
        // callbacks, so e->f must still be open here.
        FLAC__stream_encoder_finish(st->enc);
        FLAC__stream_encoder_delete(st->enc);
    }
    smem_free(st);
    e->priv = nullptr;
}

int64_t sfs_flac_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames) {
    flac_writer* st = (flac_writer*)e->priv;
    if (!st || !st->enc || e->channels == 0) return 0;
    uint32_t ch = e->channels;
    // Whole frames per block. 300 stereo frames go out as 128, 128 and 44; more than 256 channels
    // would give 0 and end the call below.
    int64_t per = 256 / ch;
    if (per < 1) return 0;
    const uint8_t* src = (const uint8_t*)data;
    int64_t done = 0;
    while (done < frames) {
        int64_t n = frames - done < per ? frames - done : per;
        uint32_t samples = (uint32_t)(n * ch);
        for (uint32_t i = 0; i < samples; i++, src += e->sample_size) {
            FLAC__int32 v;
            switch (e->sample_type) {
                case SFS_SAMPLE_INT8:
                    // The casts through signed types carry the sign into 32 bits: the 16-bit value
                    // 0xFFFF becomes -1.
                    v = (int8_t)src[0];
                    break;
                case SFS_SAMPLE_INT16:
                    v = (int16_t)sfs_le16(src);
                    break;
                case SFS_SAMPLE_INT24:
                    v = sfs_get_int24(src);
                    break;
                case SFS_SAMPLE_INT32:
                    v = (int32_t)sfs_le32(src);
                    break;
                case SFS_SAMPLE_FLOAT32: {
                    float fv;
                    memcpy(&fv, src, 4);
                    // Scales by 2^23: 0.5 becomes 4194304, while 1.0 would become 8388608, one
                    // above the 24-bit range, and is cut to 8388607. NaN fails both range tests
                    // and reaches the third, which turns it into silence; converting it to an
                    // integer would be undefined.
                    fv *= 8388608.0f;
                    if (fv > 8388607.0f)
                        fv = 8388607.0f;
                    else if (fv < -8388608.0f)
                        fv = -8388608.0f;
                    else if (fv != fv)
                        fv = 0;
                    v = (FLAC__int32)fv;
                    break;
                }
                default:
                    v = 0;
                    break;
            }
            st->buf[i] = v;
        }
        // A refused block isn't counted, so the result is the number of frames in the blocks
        // accepted before it.
        if (!FLAC__stream_encoder_process_interleaved(st->enc, st->buf, (uint32_t)n)) break;
        done += n;
    }
    return done;
}
