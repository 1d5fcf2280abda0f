// The decoder and encoder records: open the file, dispatch to the format's
// functions and convert 24/32-bit integer and 64-bit float samples to float.
#include "base/formats/sound.h"

#include <cstring>

#include "base/formats/sound_internal.h"
#include "base/smem.h"

// Gives all sound formats one decoder and one encoder record. Init opens or borrows the file,
// copies the format's functions from a table into the record and runs the format's own init;
// reads, writes and deinit then go through those pointers. Reads can turn wide samples into floats
// on the way out. A short write marks the encoder as failed, and deinit passes that on when it
// closes the file. The records must be zeroed before their first init.
static const uint32_t g_sample_sizes[6] = {1, 2, 3, 4, 4, 8};

uint32_t sfs_get_sample_size(sfs_sample_type type) {
    // The enum value is the index into the table, so the two must keep the same order. An unknown
    // type gives 0, which the encoder init uses to refuse it.
    return type < 6 ? g_sample_sizes[type] : 0;
}

// One format's decoder functions. Init returns 0 on success, and read returns frames, not bytes.
struct sfs_sound_decoder_funcs {
    sfs_sound_decoder_init_fn init;
    sfs_sound_decoder_deinit_fn deinit;
    sfs_sound_decoder_read_fn read;
    sfs_sound_decoder_seek_fn seek;
    sfs_sound_decoder_tell_fn tell;
};

struct sfs_sound_encoder_funcs {
    sfs_sound_encoder_init_fn init;
    sfs_sound_encoder_deinit_fn deinit;
    sfs_sound_encoder_write_fn write;
};

// Indexed by format - 1.
static const sfs_sound_decoder_funcs g_decoders[5] = {
    {sfs_wav_decoder_init, sfs_wav_decoder_deinit, sfs_wav_decoder_read, sfs_wav_decoder_seek,
     sfs_wav_decoder_tell},
    {sfs_aiff_decoder_init, sfs_aiff_decoder_deinit, sfs_aiff_decoder_read, sfs_aiff_decoder_seek,
     sfs_aiff_decoder_tell},
    {sfs_ogg_decoder_init, sfs_ogg_decoder_deinit, sfs_ogg_decoder_read, sfs_ogg_decoder_seek,
     sfs_ogg_decoder_tell},
    {sfs_mp3_decoder_init, sfs_mp3_decoder_deinit, sfs_mp3_decoder_read, sfs_mp3_decoder_seek,
     sfs_mp3_decoder_tell},
    {sfs_flac_decoder_init, sfs_flac_decoder_deinit, sfs_flac_decoder_read, sfs_flac_decoder_seek,
     sfs_flac_decoder_tell},
};

// Indexed by the encoder format; only the rows of SFS_SENC_FORMATS are used.
static const sfs_sound_encoder_funcs g_encoders[6] = {
    {sfs_raw_encoder_init, sfs_raw_encoder_deinit, sfs_raw_encoder_write},
    {sfs_wav_encoder_init, sfs_wav_encoder_deinit, sfs_wav_encoder_write},
    {nullptr, nullptr, nullptr},
    {sfs_ogg_encoder_init, sfs_ogg_encoder_deinit, sfs_ogg_encoder_write},
    {nullptr, nullptr, nullptr},
    {sfs_flac_encoder_init, sfs_flac_encoder_deinit, sfs_flac_encoder_write},
};

// Returns 0 at once for a record already initialized, leaving it as it is. If a handle is passed
// in, it is used and name is merely kept with the record; the caller still has to close that
// handle.
int sfs_sound_decoder_init(void* context, const char* name, sfs_handle f, sfs_file_format format,
                           uint32_t flags, sfs_sound_decoder* d) {
    if (!d) return SFS_SOUND_ERR_NO_FILE;
    if (d->initialized) return 0;
    d->context = context;
    d->owns_file = 0;
    if (name && f == 0) {
        f = sfs_open(context, name, "rb");
        if (f) d->owns_file = 1;
    }
    if (f == 0) return SFS_SOUND_ERR_NO_FILE;
    d->filename = name ? smem_strdup(name) : nullptr;
    d->f = f;
    d->format = format;
    d->flags = flags;
    d->priv = nullptr;
    d->init = nullptr;
    d->deinit = nullptr;
    d->read = nullptr;
    d->seek = nullptr;
    d->tell = nullptr;
    int rv;
    // Tested before the table is indexed with format - 1, which is in range for 1 to 5 only.
    if (format < 1 || format > 5) {
        rv = SFS_SOUND_ERR_FORMAT;
    } else {
        const sfs_sound_decoder_funcs* fn = &g_decoders[format - 1];
        d->init = fn->init;
        d->deinit = fn->deinit;
        d->read = fn->read;
        d->seek = fn->seek;
        d->tell = fn->tell;
        rv = d->init(d);
    }
    // The format's deinit is not called on this path. A format init that fails must therefore
    // release its library state itself and leave in priv nothing but a block that smem_free can
    // take.
    if (rv != 0) {
        if (d->owns_file) sfs_close(d->f);
        d->f = 0;
        d->owns_file = 0;
        smem_free(d->priv);
        d->priv = nullptr;
        smem_free(d->filename);
        d->filename = nullptr;
        return rv;
    }
    sfs_sample_type out = d->native_type;
    // Conversion happens only when the flag for that native type is set; otherwise samples come
    // out in their native type.
    if ((d->native_type == SFS_SAMPLE_INT24 && (flags & SFS_SDEC_CONVERT_INT24_TO_FLOAT32)) ||
        (d->native_type == SFS_SAMPLE_INT32 && (flags & SFS_SDEC_CONVERT_INT32_TO_FLOAT32)) ||
        (d->native_type == SFS_SAMPLE_FLOAT64 && (flags & SFS_SDEC_CONVERT_FLOAT64_TO_FLOAT32)))
        out = SFS_SAMPLE_FLOAT32;
    d->output_type = out;
    d->output_sample_size = sfs_get_sample_size(out);
    // Callers must size their buffers by the output frame: stereo 24-bit converted to float takes
    // 8 bytes per frame, not 6.
    d->output_frame_size = d->output_sample_size * d->channels;
    d->initialized = 1;
    return 0;
}

// Makes one call to the format's read, so it may return fewer frames than asked for without being
// at the end. buf must have room for frames in the output format.
int64_t sfs_sound_decoder_read_convert(sfs_sound_decoder* d, void* buf, int64_t frames) {
    if (!d || !d->initialized || !buf || frames <= 0) return 0;
    if (d->native_type == d->output_type) return d->read(d, buf, frames);
    uint64_t samples;
    int64_t got;
    // Doubles are twice as wide as the floats buf has room for, so they cannot be read into it and
    // go through conv_buf.
    if (d->native_type == SFS_SAMPLE_FLOAT64) {
        size_t need = (size_t)frames * d->native_frame_size;
        // conv_buf is kept between calls and grows only when a larger request comes; deinit frees
        // it.
        if (smem_get_size(d->conv_buf) < need) {
            void* nb = smem_resize(d->conv_buf, need);
            if (!nb) return 0;
            d->conv_buf = nb;
        }
        got = d->read(d, d->conv_buf, frames);
        if (got <= 0) return got;
        samples = (uint64_t)got * d->channels;
        const double* src = (const double*)d->conv_buf;
        float* dst = (float*)buf;
        for (uint64_t i = 0; i < samples; i++) dst[i] = (float)src[i];
        return got;
    }
    // 24-bit and 32-bit samples take no more room than floats, so they are read straight into buf
    // and converted there.
    got = d->read(d, buf, frames);
    if (got <= 0) return got;
    samples = (uint64_t)got * d->channels;
    float* dst = (float*)buf;
    if (d->native_type == SFS_SAMPLE_INT24) {
        // Backwards: the floats take more room than the packed samples.
        const uint8_t* src = (const uint8_t*)buf;
        // Going forwards, the first float would fill bytes 0 to 3 and destroy the second sample,
        // which starts at byte 3. From the end, each float lands on its own sample or on ones
        // already converted. A value of -8388608 becomes -1.0.
        for (uint64_t i = samples; i-- > 0;) dst[i] = (float)sfs_get_int24(src + i * 3) / 8388608.0f;
    } else if (d->native_type == SFS_SAMPLE_INT32) {
        const int32_t* src = (const int32_t*)buf;
        // Source and result are both 4 bytes wide, so each float replaces just its own sample and
        // the direction does not matter.
        for (uint64_t i = 0; i < samples; i++) dst[i] = (float)((double)src[i] / 2147483648.0);
    }
    return got;
}

// Repeats the single reads until frames are delivered or a read gives nothing. An error after some
// frames looks like a short count, since the negative value is not passed on.
int64_t sfs_sound_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames) {
    if (!d || !d->initialized || !buf) return 0;
    int64_t done = 0;
    while (done < frames) {
        int64_t r = sfs_sound_decoder_read_convert(d, (uint8_t*)buf + (size_t)done * d->output_frame_size,
                                                   frames - done);
        if (r <= 0) break;
        done += r;
    }
    return done;
}

void sfs_sound_decoder_deinit(sfs_sound_decoder* d) {
    if (!d || !d->initialized) return;
    // The format's deinit runs while the file is still open, since its library may still call back
    // into the file.
    if (d->deinit) d->deinit(d);
    if (d->owns_file) sfs_close(d->f);
    d->f = 0;
    d->owns_file = 0;
    // The MP3 and Ogg deinits free priv and set it to null, so this takes care of a block that a
    // deinit has left behind.
    smem_free(d->priv);
    d->priv = nullptr;
    smem_free(d->conv_buf);
    d->conv_buf = nullptr;
    smem_free(d->filename);
    d->filename = nullptr;
    // Lets the same record be initialized again.
    d->initialized = 0;
}

// Works like the decoder init, but opens the file by name with sfs_open_for_replace, so a file it
// owns must be closed with sfs_close_replace and a success flag.
int sfs_sound_encoder_init(void* context, const char* name, sfs_handle f, uint32_t format,
                           sfs_sample_type sample_type, uint32_t rate, uint32_t channels, uint64_t length,
                           sfs_sound_encoder* e) {
    if (!e) return SFS_SOUND_ERR_NO_FILE;
    if (e->initialized) return 0;
    e->context = context;
    e->owns_file = 0;
    e->failed = 0;
    if (name && f == 0) {
        f = sfs_open_for_replace(context, name);
        if (f) e->owns_file = 1;
    }
    if (f == 0) return SFS_SOUND_ERR_NO_FILE;
    e->filename = name ? smem_strdup(name) : nullptr;
    e->f = f;
    e->format = format;
    e->sample_type = sample_type;
    e->rate = rate;
    e->channels = channels;
    e->length = length;
    e->sample_size = sfs_get_sample_size(sample_type);
    e->frame_size = e->sample_size * channels;
    e->priv = nullptr;
    e->init = nullptr;
    e->deinit = nullptr;
    e->write = nullptr;
    int rv;
    // format > 5 comes first, which keeps both the shift and the index into g_encoders in range.
    // SFS_SENC_FORMATS must leave out 2 and 4, whose rows hold null functions.
    if (format > 5 || !((SFS_SENC_FORMATS >> format) & 1) || e->sample_size == 0) {
        // An unknown sample type has no size: nothing could be written right.
        rv = SFS_SOUND_ERR_FORMAT;
    } else {
        const sfs_sound_encoder_funcs* fn = &g_encoders[format];
        e->init = fn->init;
        e->deinit = fn->deinit;
        e->write = fn->write;
        rv = e->init(e);
    }
    if (rv != 0) {
        // The 0 reports the output as unsuccessful.
        if (e->owns_file) sfs_close_replace(e->f, 0);
        e->f = 0;
        e->owns_file = 0;
        smem_free(e->priv);
        e->priv = nullptr;
        smem_free(e->filename);
        e->filename = nullptr;
        return rv;
    }
    e->initialized = 1;
    return 0;
}

int64_t sfs_sound_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames) {
    if (!e || !e->initialized || !data || frames <= 0) return 0;
    int64_t put = e->write(e, data, frames);
    // One short write marks the whole output as failed. Later good writes do not clear the mark;
    // the next init does.
    if (put < frames) e->failed = 1;
    return put;
}

void sfs_sound_encoder_deinit(sfs_sound_encoder* e) {
    if (!e || !e->initialized) return;
    // Has to come before the close: the Ogg deinit still writes its last pages here.
    if (e->deinit) e->deinit(e);
    // The flag is 1 only if no write came up short. A handle the caller passed in is not closed,
    // so the caller has to check the counts returned by the writes.
    if (e->owns_file) sfs_close_replace(e->f, !e->failed);
    e->f = 0;
    e->owns_file = 0;
    smem_free(e->priv);
    e->priv = nullptr;
    smem_free(e->filename);
    e->filename = nullptr;
    e->initialized = 0;
}
