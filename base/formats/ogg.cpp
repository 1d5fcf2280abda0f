// OGG Vorbis reader (vorbisfile) and writer (libvorbisenc + libogg), both on
// engine file handles.
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <climits>
#include <cstring>

#include "base/formats/sound.h"
#include "base/formats/sound_internal.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/srand.h"
#include "base/stime.h"

namespace {

struct ogg_reader {
    OggVorbis_File vf;
    ov_callbacks callbacks;
    uint8_t opened;
};

struct ogg_writer {
    ogg_stream_state os;
    ogg_page og;
    ogg_packet op;
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    uint8_t eos;
    uint8_t failed;  // a page could not be written: the file is incomplete
};

size_t ogg_read_cb(void* ptr, size_t size, size_t count, void* source) {
    sfs_sound_decoder* d = (sfs_sound_decoder*)source;
    return sfs_read(ptr, 1, size * count, d->f);
}

int ogg_seek_cb(void* source, ogg_int64_t offset, int whence) {
    sfs_sound_decoder* d = (sfs_sound_decoder*)source;
    return sfs_seek(d->f, offset, whence);
}

int ogg_close_cb(void*) { return 0; }

long ogg_tell_cb(void* source) {
    sfs_sound_decoder* d = (sfs_sound_decoder*)source;
    return (long)sfs_tell(d->f);
}

// Header then body; false when either falls short.
bool ogg_write_page(sfs_sound_encoder* e, const ogg_page* og) {
    if (sfs_write(og->header, 1, (size_t)og->header_len, e->f) != (size_t)og->header_len) return false;
    if (og->body_len && sfs_write(og->body, 1, (size_t)og->body_len, e->f) != (size_t)og->body_len) return false;
    return true;
}

void ogg_fail(ogg_writer* st) {
    if (!st->failed) slog_printf("OGG encoder: can't write a page\n");
    st->failed = 1;
}

// Takes every block the analysis has ready through to written pages.
void ogg_page_loop(sfs_sound_encoder* e, ogg_writer* st) {
    while (vorbis_analysis_blockout(&st->vd, &st->vb) == 1) {
        vorbis_analysis(&st->vb, nullptr);
        vorbis_bitrate_addblock(&st->vb);
        while (vorbis_bitrate_flushpacket(&st->vd, &st->op)) {
            ogg_stream_packetin(&st->os, &st->op);
            while (!st->eos) {
                if (ogg_stream_pageout(&st->os, &st->og) == 0) break;
                if (!st->failed && !ogg_write_page(e, &st->og)) ogg_fail(st);
                if (ogg_page_eos(&st->og)) st->eos = 1;
            }
        }
    }
}

}  // namespace

int sfs_ogg_decoder_init(sfs_sound_decoder* d) {
    ogg_reader* st = (ogg_reader*)smem_alloc(sizeof(ogg_reader));
    if (!st) return -2;
    memset(st, 0, sizeof(*st));
    d->priv = st;
    st->callbacks.read_func = ogg_read_cb;
    st->callbacks.seek_func = ogg_seek_cb;
    st->callbacks.close_func = ogg_close_cb;
    st->callbacks.tell_func = ogg_tell_cb;
    if (ov_open_callbacks(d, &st->vf, nullptr, 0, st->callbacks) != 0) {
        slog_printf("OGG decoder: not a Vorbis stream\n");
        return -2;
    }
    st->opened = 1;
    vorbis_info* vi = ov_info(&st->vf, -1);
    if (!vi || vi->channels <= 0 || vi->rate <= 0) {
        ov_clear(&st->vf);
        st->opened = 0;
        slog_printf("OGG decoder: not a Vorbis stream\n");
        return -2;
    }
    d->rate = (uint32_t)vi->rate;
    d->channels = (uint32_t)vi->channels;
    ogg_int64_t total = ov_pcm_total(&st->vf, -1);
    d->length = total > 0 ? (uint64_t)total : 0;
    d->native_type = SFS_SAMPLE_INT16;
    d->native_sample_size = 2;
    d->native_frame_size = 2 * d->channels;
    return 0;
}

void sfs_ogg_decoder_deinit(sfs_sound_decoder* d) {
    ogg_reader* st = (ogg_reader*)d->priv;
    if (!st) return;
    if (st->opened) ov_clear(&st->vf);
    st->opened = 0;
    smem_free(st);
    d->priv = nullptr;
}

int64_t sfs_ogg_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames) {
    ogg_reader* st = (ogg_reader*)d->priv;
    if (!st || !st->opened || d->native_frame_size == 0) return 0;
    int64_t bytes = frames * d->native_frame_size;
    int64_t cap = INT_MAX - INT_MAX % d->native_frame_size;
    if (bytes > cap) bytes = cap;
    int bitstream = 0;
    long r = ov_read(&st->vf, (char*)buf, (int)bytes, 0, 2, 1, &bitstream);
    if (r <= 0) return 0;
    return r / d->native_frame_size;
}

int sfs_ogg_decoder_seek(sfs_sound_decoder* d, uint64_t frame) {
    ogg_reader* st = (ogg_reader*)d->priv;
    if (!st || !st->opened) return -1;
    return ov_pcm_seek(&st->vf, (ogg_int64_t)frame);
}

int64_t sfs_ogg_decoder_tell(sfs_sound_decoder* d) {
    ogg_reader* st = (ogg_reader*)d->priv;
    if (!st || !st->opened) return 0;
    return ov_pcm_tell(&st->vf);
}

int sfs_ogg_encoder_init(sfs_sound_encoder* e) {
    ogg_writer* st = (ogg_writer*)smem_alloc(sizeof(ogg_writer));
    if (!st) return -2;
    memset(st, 0, sizeof(*st));
    e->priv = st;
    vorbis_info_init(&st->vi);
    float q = 0.4f;
    if (e->quality) {
        q = (float)e->quality / 100.0f;
        if (q < 0.1f) q = 0.1f;
        if (q > 1.0f) q = 1.0f;
    }
    if (vorbis_encode_init_vbr(&st->vi, (long)e->channels, (long)e->rate, q) != 0) {
        vorbis_info_clear(&st->vi);
        slog_printf("OGG encoder: can't encode %u channels at %u Hz\n", e->channels, e->rate);
        return -2;
    }
    vorbis_comment_init(&st->vc);
    vorbis_comment_add_tag(&st->vc, "ENCODER", "Kestrel");
    vorbis_analysis_init(&st->vd, &st->vi);
    vorbis_block_init(&st->vd, &st->vb);
    srand_seed(stime_ms());
    ogg_stream_init(&st->os, srand_next());
    ogg_packet h, hc, hcode;
    vorbis_analysis_headerout(&st->vd, &st->vc, &h, &hc, &hcode);
    ogg_stream_packetin(&st->os, &h);
    ogg_stream_packetin(&st->os, &hc);
    ogg_stream_packetin(&st->os, &hcode);
    while (ogg_stream_flush(&st->os, &st->og) != 0)
        if (!st->failed && !ogg_write_page(e, &st->og)) ogg_fail(st);
    if (st->failed) {
        ogg_stream_clear(&st->os);
        vorbis_block_clear(&st->vb);
        vorbis_dsp_clear(&st->vd);
        vorbis_comment_clear(&st->vc);
        vorbis_info_clear(&st->vi);
        return -3;
    }
    return 0;
}

void sfs_ogg_encoder_deinit(sfs_sound_encoder* e) {
    ogg_writer* st = (ogg_writer*)e->priv;
    if (!st) return;
    vorbis_analysis_wrote(&st->vd, 0);
    ogg_page_loop(e, st);
    ogg_stream_clear(&st->os);
    vorbis_block_clear(&st->vb);
    vorbis_dsp_clear(&st->vd);
    vorbis_comment_clear(&st->vc);
    vorbis_info_clear(&st->vi);
    smem_free(st);
    e->priv = nullptr;
}

int64_t sfs_ogg_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames) {
    ogg_writer* st = (ogg_writer*)e->priv;
    if (!st || st->failed) return 0;
    const uint8_t* src = (const uint8_t*)data;
    uint32_t ch = e->channels;
    int64_t done = 0;
    while (done < frames) {
        int n = frames - done > 1024 ? 1024 : (int)(frames - done);
        float** out = vorbis_analysis_buffer(&st->vd, n);
        for (int i = 0; i < n; i++) {
            for (uint32_t c = 0; c < ch; c++, src += e->sample_size) {
                float v;
                switch (e->sample_type) {
                    case SFS_SAMPLE_INT8: v = (float)(int8_t)src[0] / 128.0f; break;
                    case SFS_SAMPLE_INT16: v = (float)(int16_t)sfs_le16(src) / 32768.0f; break;
                    case SFS_SAMPLE_INT24: v = (float)sfs_get_int24(src) / 8388608.0f; break;
                    case SFS_SAMPLE_INT32: v = (float)((double)(int32_t)sfs_le32(src) / 2147483648.0); break;
                    case SFS_SAMPLE_FLOAT32: memcpy(&v, src, 4); break;
                    default: {
                        double dv;
                        memcpy(&dv, src, 8);
                        v = (float)dv;
                        break;
                    }
                }
                out[c][i] = v;
            }
        }
        vorbis_analysis_wrote(&st->vd, n);
        ogg_page_loop(e, st);
        if (st->failed) return done;
        done += n;
    }
    return frames;
}
