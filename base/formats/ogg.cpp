// OGG Vorbis reader (vorbisfile) and writer (libvorbisenc + libogg), both on
// engine file handles.
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "base/formats/sound.h"
#include "base/formats/sound_internal.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/srand.h"
#include "base/stime.h"

namespace {

// Decodes Ogg Vorbis through vorbisfile and encodes it with libvorbis and libogg, both over sfs
// handles. Before decoding, sfs_ogg_check walks the pages from front to back, and vorbisfile is
// opened only if that walk finds nothing to refuse. When encoding, samples go into the analysis as
// floats and ogg_page_loop carries the result through packets to written pages; a failed write
// sets a flag that stops later writes. Each side keeps its library state in the record's priv. An
// init that fails clears the library state itself and leaves the priv block for its caller to
// free.
struct ogg_reader {
    OggVorbis_File vf;
    ov_callbacks callbacks;
    uint8_t opened;
};

// One encoder's library states, in the order data passes through them: vd cuts the input into
// blocks (vb), a block becomes packets (op), and os gathers packets into pages (og). vd keeps a
// pointer to vi, so vi has to be cleared after vd.
struct ogg_writer {
    ogg_stream_state os;
    ogg_page og;
    ogg_packet op;
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    // Set once the page with the end-of-stream mark has come out; ogg_page_loop takes no further
    // pages after that.
    uint8_t eos;
    uint8_t failed;  // a page could not be written: the file is incomplete
};

// Returns bytes, not items. The two agree because vorbisfile asks for items of size 1.
size_t ogg_read_cb(void* ptr, size_t size, size_t count, void* source) {
    sfs_sound_decoder* d = (sfs_sound_decoder*)source;
    return sfs_read(ptr, 1, size * count, d->f);
}

int ogg_seek_cb(void* source, ogg_int64_t offset, int whence) {
    sfs_sound_decoder* d = (sfs_sound_decoder*)source;
    return sfs_seek(d->f, offset, whence);
}

// ov_clear calls this, but the handle belongs to the decoder record, which closes it later if it
// opened it. So nothing is closed here.
int ogg_close_cb(void*) {
    return 0;
}

// The sfs_ogg_read_at_fn for a plain file: user is the handle itself cast to a pointer, not the
// address of one. It moves the file position, so the caller has to seek back before decoding. A
// failed seek counts as 0 bytes read.
size_t ogg_file_read_at(void* user, uint64_t pos, void* buf, size_t n) {
    sfs_handle f = (sfs_handle)(uintptr_t)user;
    return sfs_seek(f, (int64_t)pos, SEEK_SET) == 0 ? sfs_read(buf, 1, n, f) : 0;
}

long ogg_tell_cb(void* source) {
    sfs_sound_decoder* d = (sfs_sound_decoder*)source;
    return (long)sfs_tell(d->f);
}

// Header then body; false when either falls short.
bool ogg_write_page(sfs_sound_encoder* e, const ogg_page* og) {
    if (sfs_write(og->header, 1, (size_t)og->header_len, e->f) != (size_t)og->header_len) return false;
    if (og->body_len && sfs_write(og->body, 1, (size_t)og->body_len, e->f) != (size_t)og->body_len)
        return false;
    return true;
}

// Logs on the first failure only, since the flag stays set for the rest of the encoder's life.
void ogg_fail(ogg_writer* st) {
    if (!st->failed) slog_printf("OGG encoder: can't write a page\n");
    st->failed = 1;
}

// Takes every block the analysis has ready through to written pages.
void ogg_page_loop(sfs_sound_encoder* e, ogg_writer* st) {
    // The order is fixed by libvorbis: a block is analysed, handed to the bitrate manager, and
    // only then do its packets come out, possibly none or several.
    while (vorbis_analysis_blockout(&st->vd, &st->vb) == 1) {
        vorbis_analysis(&st->vb, nullptr);
        vorbis_bitrate_addblock(&st->vb);
        while (vorbis_bitrate_flushpacket(&st->vd, &st->op)) {
            ogg_stream_packetin(&st->os, &st->op);
            while (!st->eos) {
                // pageout gives a page only when enough data has gathered, so a remainder stays in
                // os for a later call or for the end of the stream.
                if (ogg_stream_pageout(&st->os, &st->og) == 0) break;
                // After a failure pages are still taken out but dropped. The queues keep draining,
                // and nothing is written behind the gap.
                if (!st->failed && !ogg_write_page(e, &st->og)) ogg_fail(st);
                if (ogg_page_eos(&st->og)) st->eos = 1;
            }
        }
    }
}

// The stream check. vorbisfile trusts what it finds when it bisects the
// file for a seek or for the links of a chain: pages of another stream
// inside a link, a damaged page, or a valid page hidden in another page's
// body make ov_pcm_seek run libogg into a negative-size memmove; a codebook
// of 0 dimensions makes the decoder divide by zero. Encoders write none of
// that, so a stream with any of it is refused before the library sees it.

struct ogg_scan {
    sfs_ogg_read_at_fn read_at;
    void* user;
    uint64_t size;
};

// Comparing pos with size first keeps the unsigned subtraction from wrapping. A short read counts
// as failure, so callers never look at a half-filled buffer.
bool ogg_read_exact(const ogg_scan& sc, uint64_t pos, void* buf, size_t n) {
    return pos <= sc.size && sc.size - pos >= n && sc.read_at(sc.user, pos, buf, n) == n;
}

// The page starting at pos, CRC checked: its length, 0 when it runs past
// the end, -1 when it is not a whole valid page.
int64_t ogg_page_at(const ogg_scan& sc, uint64_t pos, uint8_t* buf) {
    // pos must not be past size, or this difference wraps. With fewer than 27 bytes left, the
    // fixed part of a page header, the rest counts as a cut page without being looked at.
    if (sc.size - pos < 27) return 0;
    if (!ogg_read_exact(sc, pos, buf, 27) || memcmp(buf, "OggS", 4) != 0 || buf[4] != 0) return -1;
    const int segs = buf[26];
    if (sc.size - pos < 27u + segs) return 0;
    if (!ogg_read_exact(sc, pos + 27, buf + 27, (size_t)segs)) return -1;
    size_t body = 0;
    // The body length is the sum of the segment table. With two segments of 255 and 10 bytes the
    // header is 29 bytes, the body 265 and the page 294.
    for (int i = 0; i < segs; i++) body += buf[27 + i];
    const size_t hlen = 27 + (size_t)segs;
    if (sc.size - pos < hlen + body) return 0;
    if (!ogg_read_exact(sc, pos + hlen, buf + hlen, body)) return -1;
    uint8_t crc[4];
    // ogg_page_checksum_set overwrites the CRC field at offset 22 with the value it computes, so
    // the stored one is put aside first and compared afterwards. On a match the buffer holds the
    // page as it was read.
    memcpy(crc, buf + 22, 4);
    ogg_page og;
    og.header = buf;
    og.header_len = (long)hlen;
    og.body = buf + hlen;
    og.body_len = (long)body;
    ogg_page_checksum_set(&og);
    if (memcmp(crc, buf + 22, 4) != 0) return -1;
    return (int64_t)(hlen + body);
}

// The number of bits needed to hold v: 0 gives 0, 7 gives 3, 8 gives 4.
int ogg_ilog(uint32_t v) {
    int n = 0;
    for (; v; v >>= 1) n++;
    return n;
}

// Walks the setup header's codebooks: false when one cannot be read, has 0
// dimensions, or has code lengths that do not make a whole prefix code
// (more than one entry in use and the lengths not filling the code
// space). The decoder refuses such a book when it first sets up, but keeps
// the books it had not set up yet as zeros and divides by their
// dimensions on the next try.
bool ogg_codebooks_ok(const ogg_packet& op) {
    // The setup header is packet type 5, and its type byte and the word "vorbis" take the first 7
    // bytes. The bit reader starts behind them.
    if (op.bytes < 7 || op.packet[0] != 5) return false;
    oggpack_buffer b;
    oggpack_readinit(&b, op.packet + 7, op.bytes - 7);
    const long books = oggpack_read(&b, 8) + 1;
    const uint64_t whole = (uint64_t)1 << 32;
    for (long k = 0; k < books; k++) {
        if (oggpack_read(&b, 24) != 0x564342) return false;
        const long dim = oggpack_read(&b, 16), entries = oggpack_read(&b, 24);
        // oggpack_read returns -1 past the end of the packet, so these tests catch a cut packet as
        // well as a zero.
        if (dim <= 0 || entries <= 0) return false;
        long used = 0;
        uint64_t space = 0;         // code space the lengths take, of 2^32
        if (oggpack_read(&b, 1)) {  // ordered: runs of growing lengths
            long length = oggpack_read(&b, 5) + 1;
            for (long e = 0; e < entries; length++) {
                // Each run gives how many entries share the current length, in just enough bits
                // for the entries left: with 8 left, 4 bits. A run may be empty; the limit of 32
                // on length still ends the loop and keeps the shift below in range.
                const long n = oggpack_read(&b, ogg_ilog((uint32_t)(entries - e)));
                if (n < 0 || length > 32 || n > entries - e) return false;
                e += n;
                used += n;
                // A code of length L takes 2^(32-L) of the space. Lengths 1, 2 and 2 take 2^31 +
                // 2^30 + 2^30 = 2^32, a full code.
                space += (uint64_t)n << (32 - length);
            }
        } else {
            const long sparse = oggpack_read(&b, 1);
            if (sparse < 0) return false;
            for (long e = 0; e < entries; e++) {
                if (sparse) {
                    const long flag = oggpack_read(&b, 1);
                    if (flag < 0) return false;
                    if (!flag) continue;
                }
                const long length = oggpack_read(&b, 5);
                if (length < 0) return false;
                used++;
                // The 5 bits hold the length minus one, hence 31 and not 32: a stored 0 is a 1-bit
                // code and takes half the space.
                space += (uint64_t)1 << (31 - length);
            }
        }
        // A book with a single used entry passes whatever its length, although it cannot fill the
        // space unless that length were 0.
        if (used == 0 || (used > 1 && space != whole)) return false;
        const long type = oggpack_read(&b, 4);
        if (type == 1 || type == 2) {
            oggpack_adv(&b, 32);
            oggpack_adv(&b, 32);
            const long bits = oggpack_read(&b, 4) + 1;
            // The flag's value does not matter here. If the 4-bit read above ran off the end, bits
            // is 0 and this read fails too, so the bad width is never used.
            if (oggpack_read(&b, 1) < 0) return false;
            // Up to 24 bits of entries times 16 bits of dimensions needs 64-bit arithmetic. This
            // is the count for type 2, one value per entry and dimension.
            int64_t values = (int64_t)entries * dim;
            // Type 1 stores r values that are combined over the dimensions. The root is cut to an
            // integer and may land one too low or too high, so the loops correct it: 125 entries
            // of 3 dimensions may first give 4, which is raised to 5 because 5^3 = 125.
            if (type == 1) {
                // The largest r with r^dim <= entries.
                int64_t r = (int64_t)std::pow((double)entries, 1.0 / (double)dim);
                while (r > 0 && std::pow((double)r, (double)dim) > (double)entries) r--;
                while (std::pow((double)(r + 1), (double)dim) <= (double)entries) r++;
                values = r;
            }
            const int64_t left = (int64_t)(op.bytes - 7) * 8 - oggpack_bits(&b);
            // Compared before skipping, so a huge count in a short packet is refused without
            // walking over it.
            if (values * bits > left) return false;
            // oggpack_adv takes an int, so a long table is skipped in steps of at most 2^24 bits.
            for (int64_t v = values * bits; v > 0; v -= 1 << 24)
                oggpack_adv(&b, v < (1 << 24) ? (int)v : 1 << 24);
        } else if (type != 0) {
            return false;
        }
        // oggpack_adv reports nothing when it passes the end; the position afterwards shows it.
        if (oggpack_bytes(&b) > op.bytes - 7) return false;
    }
    return true;
}

// One logical stream (a link of a chain) as the scan meets its pages.
struct ogg_link {
    // os, vi and vc hold library memory only while this is set.
    bool open;
    int serial;
    long pageno;
    int64_t granule;
    int headers;  // header packets seen, up to 3
    ogg_stream_state os;
    vorbis_info vi;
    vorbis_comment vc;
};

// Does nothing on a closed link, so sfs_ogg_check can call it at the end whether or not the last
// stream had its end page.
void ogg_link_end(ogg_link* l) {
    if (!l->open) return;
    ogg_stream_clear(&l->os);
    vorbis_comment_clear(&l->vc);
    vorbis_info_clear(&l->vi);
    l->open = false;
}

// Checks one page against the link and updates it. Returns null when the page fits, otherwise a
// constant string with the reason. On a refusal the link may still be open, and the caller has to
// end it.
const char* ogg_link_page(ogg_link* l, ogg_page* og) {
    if (ogg_page_bos(og)) {
        if (l->open) return "a second stream starts inside a stream";
        l->open = true;
        l->serial = ogg_page_serialno(og);
        l->pageno = ogg_page_pageno(og);
        l->granule = 0;
        l->headers = 0;
        ogg_stream_init(&l->os, l->serial);
        vorbis_info_init(&l->vi);
        vorbis_comment_init(&l->vc);
    } else {
        if (!l->open) return "a page outside any stream";
        if (ogg_page_serialno(og) != l->serial) return "pages of two streams mixed";
        if (ogg_page_pageno(og) != l->pageno + 1) return "pages missing or out of order";
        l->pageno = ogg_page_pageno(og);
    }
    const int64_t g = ogg_page_granulepos(og);
    // A position of -1 means that no packet ends on the page, so it is left out of the comparison.
    // After 1000, a page with -1 and then one with 1000 pass, but 900 is refused.
    if (g != -1) {
        if (g < l->granule) return "positions going back";
        l->granule = g;
    }
    // Pages after the third header packet are not fed to os: their order and positions are
    // checked, but no audio packets are assembled.
    if (l->headers < 3) {
        if (ogg_stream_pagein(&l->os, og) != 0) return "a page the stream does not take";
        ogg_packet op;
        while (l->headers < 3 && ogg_stream_packetout(&l->os, &op) == 1) {
            if (vorbis_synthesis_headerin(&l->vi, &l->vc, &op) != 0) return "not a Vorbis stream";
            // headers is raised only after this test, so 2 means the third packet, the setup
            // header, which libvorbis has just accepted.
            if (l->headers == 2 && !ogg_codebooks_ok(op)) return "a codebook the decoder cannot set up";
            l->headers++;
        }
    }
    if (ogg_page_eos(og)) {
        if (l->headers < 3) return "a stream without its headers";
        // Closing the link here lets a chained stream start with the next page; any page other
        // than a first one is then refused.
        ogg_link_end(l);
    }
    return nullptr;
}

}  // namespace

int sfs_ogg_check(sfs_ogg_read_at_fn read_at, void* user, uint64_t size) {
    ogg_scan sc = {read_at, user, size};
    // The largest possible page: 27 fixed bytes, 255 segment sizes and 255 segments of 255 bytes,
    // 65,307 in all. The second buffer is for hidden pages, so that testing one leaves the outer
    // page intact.
    uint8_t* page = (uint8_t*)smem_alloc(27 + 255 + 255 * 255);
    uint8_t* other = (uint8_t*)smem_alloc(27 + 255 + 255 * 255);
    if (!page || !other) {
        smem_free(page);
        smem_free(other);
        return -1;
    }
    ogg_link link;
    memset(&link, 0, sizeof(link));
    const char* why = nullptr;
    int links = 0;
    // Bytes before the first page (a tag some programs put there) are
    // passed over when they hold no capture pattern.
    uint64_t pos = 0;
    for (uint8_t c[4]; pos + 4 <= size && pos < 65536; pos++)
        if (ogg_read_exact(sc, pos, c, 4) && memcmp(c, "OggS", 4) == 0) break;
    // With no capture pattern in the first 65,536 bytes the walk starts at 0, where the page check
    // then refuses the data or finds too little of it.
    if (pos + 4 > size || pos >= 65536) pos = 0;
    while (!why && pos < size) {
        int64_t n = ogg_page_at(sc, pos, page);
        if (n == 0) break;  // a last page cut short: decoded as far as it goes
        if (n < 0) {
            why = "damaged or foreign bytes between pages";
            break;
        }
        // A valid page inside this one would be found by a seek's bisection.
        for (int64_t k = 1; k + 4 <= n && !why; k++)
            if (page[k] == 'O' && memcmp(page + k, "OggS", 4) == 0 &&
                ogg_page_at(sc, pos + (uint64_t)k, other) > 0)
                why = "a page hidden inside another";
        if (why) break;
        ogg_page og;
        og.header = page;
        og.header_len = 27 + page[26];
        og.body = page + og.header_len;
        og.body_len = (long)(n - og.header_len);
        if (ogg_page_bos(&og)) links++;
        why = ogg_link_page(&link, &og);
        pos += (uint64_t)n;
    }
    if (!why && links == 0) why = "no stream";
    // A stream without an end page is accepted as long as its three headers were complete, which
    // lets a truncated file play.
    if (!why && link.open && link.headers < 3) why = "a stream without its headers";
    ogg_link_end(&link);
    smem_free(page);
    smem_free(other);
    if (why) {
        slog_printf("OGG decoder: the stream is refused (%s at byte %llu)\n", why, (unsigned long long)pos);
        return -1;
    }
    return 0;
}

int sfs_ogg_decoder_init(sfs_sound_decoder* d) {
    ogg_reader* st = (ogg_reader*)smem_alloc(sizeof(ogg_reader));
    if (!st) return -2;
    memset(st, 0, sizeof(*st));
    d->priv = st;
    st->callbacks.read_func = ogg_read_cb;
    st->callbacks.seek_func = ogg_seek_cb;
    st->callbacks.close_func = ogg_close_cb;
    st->callbacks.tell_func = ogg_tell_cb;
    int64_t size = sfs_seek(d->f, 0, SEEK_END) == 0 ? sfs_tell(d->f) : -1;
    // The check moves the file position, so the file is rewound before vorbisfile reads from it.
    if (size <= 0 || sfs_ogg_check(ogg_file_read_at, (void*)(uintptr_t)d->f, (uint64_t)size) != 0 ||
        sfs_seek(d->f, 0, SEEK_SET) != 0)
        return -2;
    // The record itself is the data source of the callbacks, so it must stay at the same address
    // until ov_clear.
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

// ov_clear comes before the block is freed because vf lives inside it.
void sfs_ogg_decoder_deinit(sfs_sound_decoder* d) {
    ogg_reader* st = (ogg_reader*)d->priv;
    if (!st) return;
    if (st->opened) ov_clear(&st->vf);
    st->opened = 0;
    smem_free(st);
    d->priv = nullptr;
}

// Makes a single ov_read call, which usually returns less than asked for; sfs_sound_decoder_read
// repeats it until the buffer is full.
int64_t sfs_ogg_decoder_read(sfs_sound_decoder* d, void* buf, int64_t frames) {
    ogg_reader* st = (ogg_reader*)d->priv;
    if (!st || !st->opened || d->native_frame_size == 0) return 0;
    int64_t bytes = frames * d->native_frame_size;
    // ov_read takes an int, so the request is cut to the largest whole number of frames that fits:
    // 2,147,483,644 bytes for 4-byte frames.
    int64_t cap = INT_MAX - INT_MAX % d->native_frame_size;
    if (bytes > cap) bytes = cap;
    int bitstream = 0;
    // The arguments 0, 2 and 1 ask for little-endian, 16-bit, signed samples, which matches
    // native_type.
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
    // A quality of 0 means not set and keeps 0.4. Other values are percentages held between 0.1
    // and 1.0: 80 gives 0.8, and 5 gives 0.1.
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
    // flush, unlike pageout, also gives out pages that are not full. This empties os of headers,
    // so the audio begins on a new page as Vorbis requires.
    while (ogg_stream_flush(&st->os, &st->og) != 0)
        if (!st->failed && !ogg_write_page(e, &st->og)) ogg_fail(st);
    if (st->failed) {
        // The caller does not run deinit after a failed init, so the library states are cleared
        // here; priv itself is left to the caller.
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
    // Writing 0 samples tells the analysis that the input has ended. The loop after it brings out
    // the remaining blocks and the page with the end mark, so the file must still be open here.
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

// Returns the frames taken. On a failed page it leaves out the current chunk, even if part of it
// was written: a failure in the third chunk of 3,000 frames returns 2,048.
int64_t sfs_ogg_encoder_write(sfs_sound_encoder* e, const void* data, int64_t frames) {
    ogg_writer* st = (ogg_writer*)e->priv;
    if (!st || st->failed) return 0;
    const uint8_t* src = (const uint8_t*)data;
    uint32_t ch = e->channels;
    int64_t done = 0;
    while (done < frames) {
        int n = frames - done > 1024 ? 1024 : (int)(frames - done);
        // The analysis wants one float array per channel, while the input is interleaved; src
        // moves on by one sample for each channel.
        float** out = vorbis_analysis_buffer(&st->vd, n);
        for (int i = 0; i < n; i++) {
            for (uint32_t c = 0; c < ch; c++, src += e->sample_size) {
                float v;
                // Integers are divided by their full negative range, so a 16-bit -32768 becomes
                // -1.0 and 16384 becomes 0.5. Floating-point input is not clamped.
                switch (e->sample_type) {
                    case SFS_SAMPLE_INT8:
                        v = (float)(int8_t)src[0] / 128.0f;
                        break;
                    case SFS_SAMPLE_INT16:
                        v = (float)(int16_t)sfs_le16(src) / 32768.0f;
                        break;
                    case SFS_SAMPLE_INT24:
                        v = (float)sfs_get_int24(src) / 8388608.0f;
                        break;
                    case SFS_SAMPLE_INT32:
                        v = (float)((double)(int32_t)sfs_le32(src) / 2147483648.0);
                        break;
                    case SFS_SAMPLE_FLOAT32:
                        // Copied by memcpy because src is a byte pointer with no promised
                        // alignment.
                        memcpy(&v, src, 4);
                        break;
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
