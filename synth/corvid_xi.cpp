// XI instrument writer: one instrument of an import song as an XI file
// (header, keymap, envelopes, sample headers, delta-coded sample data), the
// form in which a Sampler takes an imported instrument.
#include <cstring>

#include "base/sfs.h"
#include "base/smem.h"
#include "synth/corvid_xm.h"

namespace {

// Low byte first whatever the host's byte order: 0x0102 is stored as 02 01. Bits above the low 16
// are dropped, which lets put32 pass its whole value for the lower half.
void put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Delta coding in place (encode) or its inverse (decode).
void delta(corvid_xm_sample* s, uint32_t bytes, bool encode) {
    uint8_t* d = (uint8_t*)s->data;
    if (!d) return;
    if (s->type & CORVID_XM_16BIT) {
        if (bytes < 2) return;  // a lone byte is written as it is
        uint16_t prev = 0;
        for (uint32_t i = 0; i + 1 < bytes; i += 2) {
            uint16_t v = (uint16_t)(d[i] | (d[i + 1] << 8));
            uint16_t out = encode ? (uint16_t)(v - prev) : (uint16_t)(v + prev);
            // prev must hold the plain sample in both directions: the input when encoding, the
            // result when decoding.
            prev = encode ? v : out;
            put16(d + i, out);
        }
    } else {
        uint8_t prev = 0;
        // Differences wrap modulo 256, so decoding is exact: 10, 13, 11 becomes 10, 3, 254, and
        // adding up again gives 10, 13, 11.
        for (uint32_t i = 0; i < bytes; i++) {
            uint8_t v = d[i];
            uint8_t out = encode ? (uint8_t)(v - prev) : (uint8_t)(v + prev);
            prev = encode ? v : out;
            d[i] = out;
        }
    }
}

}  // namespace

// Writes at the handle's current position and leaves it open for the caller to close. The song's
// samples are changed during the call and put back before it ends, so nothing else may use them
// meanwhile.
void xi_save_instrument_to_fd(int instrument, sfs_handle f, corvid_xm_song* song) {
    if (!song || !f || instrument < 0 || instrument >= CORVID_XM_INSTRUMENTS) return;
    corvid_xm_instrument* ins = song->instruments[instrument];
    if (!ins) return;
    // The same n goes into the header and bounds both loops below, so the stored count matches the
    // sample headers that follow.
    int n = ins->samples_num > CORVID_XM_SAMPLES ? CORVID_XM_SAMPLES : ins->samples_num;

    uint8_t head[298];
    memset(head, 0, sizeof(head));
    memcpy(head, "Extended Instrument: ", 21);
    memcpy(head + 21, ins->name, 22);
    put16(head + 64, 0x0102);
    memcpy(head + 66, ins->keymap, 96);
    memcpy(head + 162, ins->volume_env, 48);
    memcpy(head + 210, ins->panning_env, 48);
    memcpy(head + 258, ins->settings, 14);
    put16(head + 272, ins->fadeout);
    put16(head + 296, (uint32_t)n);
    sfs_write(head, 1, sizeof(head), f);

    for (int i = 0; i < n; i++) {
        corvid_xm_sample* s = ins->samples[i];
        uint8_t h[40];
        memset(h, 0, sizeof(h));
        if (s) {
            const bool wide = (s->type & CORVID_XM_16BIT) != 0;
            // The header takes length and loop points in bytes, so the conversion must come before
            // the fields are read and be undone after the last one.
            if (wide) corvid_xm_sample_to_bytes(s, song);
            put32(h, s->length);
            put32(h + 4, s->loop_start);
            put32(h + 8, s->loop_length);
            h[12] = s->volume;
            h[13] = (uint8_t)s->finetune;
            h[14] = s->type;
            h[15] = s->panning;
            h[16] = (uint8_t)s->relative_note;
            h[17] = s->reserved;
            memcpy(h + 18, s->name, 22);
            if (wide) corvid_xm_sample_to_frames(s, song);
        }
        // An empty slot still gets its 40 zero bytes, a sample of length 0, which the data loop
        // then skips.
        sfs_write(h, 1, sizeof(h), f);
    }

    for (int i = 0; i < n; i++) {
        corvid_xm_sample* s = ins->samples[i];
        if (!s || !s->length) continue;
        const bool wide = (s->type & CORVID_XM_16BIT) != 0;
        if (wide) corvid_xm_sample_to_bytes(s, song);
        uint32_t bytes = s->length;
        if (s->data && smem_get_size(s->data) >= bytes) {
            delta(s, bytes, true);
            sfs_write(s->data, 1, bytes, f);
            // Undoes the encoding in the song's own buffer; leaving between the two calls would
            // keep differences there instead of samples.
            delta(s, bytes, false);
        } else {
            // No data to match the header: zeros keep the file's layout.
            static const uint8_t zeros[4096] = {};
            for (uint32_t left = bytes; left;) {
                uint32_t k = left < sizeof(zeros) ? left : (uint32_t)sizeof(zeros);
                if (sfs_write(zeros, 1, k, f) != k) break;
                left -= k;
            }
        }
        if (wide) corvid_xm_sample_to_frames(s, song);
    }
}

void xi_save_instrument(int instrument, const char* path, corvid_xm_song* song) {
    if (!song || !path || instrument < 0 || instrument >= CORVID_XM_INSTRUMENTS) return;
    // Checked before opening, since "wb" would create or truncate the file even with no instrument
    // to write.
    if (!song->instruments[instrument]) return;
    sfs_handle f = sfs_open(nullptr, path, "wb");
    if (!f) return;
    xi_save_instrument_to_fd(instrument, f, song);
    sfs_close(f);
}
