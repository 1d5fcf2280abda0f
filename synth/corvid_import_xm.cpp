// XM and MOD import: the readers that fill an import song from a tracker
// module, and the conversion of that song into the engine (one Sampler per
// instrument, an Amplifier collecting them, patterns along the order list
// with tracker effects translated, and a pattern switching on the engine's
// tracker compatibility options).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/corvid_xm.h"
#include "synth/modules/psynth_modules.h"

namespace {

// Rows an XM pattern may declare (the format's own limit is 256).
const uint32_t max_rows = 1024;

// Assembled byte by byte, low byte first, so neither the host's byte order nor the alignment of p
// matters: 34 12 gives 0x1234.
uint16_t le16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return (uint32_t)le16(p) | ((uint32_t)le16(p + 2) << 16);
}
// High byte first, the order in which a MOD header stores its word counts; the XM reader uses le16
// and le32 instead.
uint16_t be16(const uint8_t* p) {
    return (uint16_t)((p[0] << 8) | p[1]);
}

// A short read counts as failure, though buf may then be partly overwritten. Zero bytes succeed
// without touching the file.
bool read_all(void* buf, size_t n, sfs_handle f) {
    return n == 0 || sfs_read(buf, 1, n, f) == n;
}

// Measures by seeking to the end, then puts the position back, so it can be called in the middle
// of reading.
int64_t file_size(sfs_handle f) {
    int64_t here = sfs_tell(f);
    sfs_seek(f, 0, SEEK_END);
    int64_t end = sfs_tell(f);
    sfs_seek(f, here, SEEK_SET);
    return end;
}

// Skips n bytes; false when that goes past the end of the file.
bool skip(int64_t n, sfs_handle f, int64_t size) {
    // Callers pass differences that can come out as 0, such as header_size - 4 - k for a 276-byte
    // XM header; those succeed without moving.
    if (n <= 0) return true;
    int64_t here = sfs_tell(f);
    if (here < 0 || here + n > size) {
        // The position is left at the end of the file, so a read that follows comes up short
        // instead of decoding bytes from the wrong place.
        sfs_seek(f, 0, SEEK_END);
        return false;
    }
    return sfs_seek(f, n, SEEK_CUR) == 0;
}

// Pads with zeros and stops at the first zero of src or at cap. A name that fills cap has no
// terminator, so readers of these fields must bound them by their size. A null src gives an empty
// name.
void copy_name(char* dst, size_t cap, const char* src) {
    memset(dst, 0, cap);
    if (src) memcpy(dst, src, strnlen(src, cap));
}

// Reads in file order: header, patterns, then instruments with their samples. Returns -1 with the
// song partly filled, and corvid_read_xm then removes it. A file that ends between patterns or
// instruments still returns 0 with what was read so far.
int load_xm(sfs_handle f, corvid_xm_song* song) {
    song->mod_flag = 0;
    const int64_t size = file_size(f);
    uint8_t h[64];
    if (!read_all(h, 64, f)) {
        slog_printf("XM: the header is cut short\n");
        return -1;
    }
    memcpy(song->id_text, h, 17);
    memcpy(song->name, h + 17, 20);
    song->mark = h[37];
    memcpy(song->tracker_name, h + 38, 20);
    song->version = le16(h + 58);
    song->header_size = le32(h + 60);
    // The size field counts its own four bytes, so a smaller value would wrap the unsigned
    // header_size - 4 below.
    if (song->header_size < 4) {
        slog_printf("XM: header size %u\n", song->header_size);
        return -1;
    }
    // The rest of the header over the record's defaults.
    uint8_t rest[272];
    // Eight 16-bit words and 256 order bytes make the 272. The song's defaults are laid out as the
    // file would store them and then overwritten by what the header really holds. With header_size
    // 20, k is 16: the eight words come from the file and the order list keeps its default.
    memset(rest, 0, sizeof(rest));
    const uint16_t defaults[8] = {song->song_length,     song->restart_position,
                                  song->channels,        song->patterns_num,
                                  song->instruments_num, song->flags,
                                  song->tempo,           song->bpm};
    for (int i = 0; i < 8; i++) {
        rest[2 * i] = (uint8_t)defaults[i];
        rest[2 * i + 1] = (uint8_t)(defaults[i] >> 8);
    }
    memcpy(rest + 16, song->order, 256);
    const uint32_t k = song->header_size - 4 < 272 ? song->header_size - 4 : 272;
    if (!read_all(rest, k, f)) {
        slog_printf("XM: the header is cut short\n");
        return -1;
    }
    // A header longer than 276 bytes has its surplus passed over, for example 24 bytes at size
    // 300, so that the first pattern is read from the right place.
    if (!skip((int64_t)song->header_size - 4 - k, f, size)) {
        slog_printf("XM: header size %u past the end of the file\n", song->header_size);
        return -1;
    }
    song->song_length = le16(rest);
    song->restart_position = le16(rest + 2);
    song->channels = le16(rest + 4);
    song->patterns_num = le16(rest + 6);
    song->instruments_num = le16(rest + 8);
    song->flags = le16(rest + 10);
    song->tempo = le16(rest + 12);
    song->bpm = le16(rest + 14);
    memcpy(song->order, rest + 16, 256);
    // add_patterns walks the order list up to song_length, so this bound keeps its index inside
    // the table.
    if (song->song_length > CORVID_XM_ORDER) {
        slog_printf("XM: song length %u (at most %d)\n", song->song_length, CORVID_XM_ORDER);
        return -1;
    }
    // corvid_xm_new_pattern would reject such a count anyway; testing here gives a clear log
    // message before any pattern is read.
    if (song->channels > CORVID_XM_MAX_CHANNELS) {
        slog_printf("XM: %u channels (at most %d)\n", song->channels, CORVID_XM_MAX_CHANNELS);
        return -1;
    }

    // Patterns; those past the record's 256 are read over.
    uint8_t* packed = (uint8_t*)smem_alloc(65536);
    if (!packed) return -1;
    int rv = 0;
    // A file that ends at a pattern header leaves rv at 0: the patterns read so far are kept and
    // the song still loads.
    for (uint32_t p = 0; p < song->patterns_num; p++) {
        uint8_t ph[9];
        if (!read_all(ph, 9, f)) {
            slog_printf("XM: pattern %u: the file ends\n", p);
            break;
        }
        // The packed size is a 16-bit field, at most 65535, so it fits the 64 KiB buffer whatever
        // the file says.
        const uint32_t rows = le16(ph + 5), packed_size = le16(ph + 7);
        if (rows > max_rows) {
            slog_printf("XM: pattern %u: %u rows (at most %u)\n", p, rows, max_rows);
            rv = -1;
            break;
        }
        // The read may come up short, and `got` rather than packed_size bounds the decoding. It
        // happens before the test for surplus patterns because their bytes must be consumed to
        // reach the next header.
        const size_t got = packed_size ? sfs_read(packed, 1, packed_size, f) : 0;
        if (p >= CORVID_XM_PATTERNS) continue;
        if (corvid_xm_new_pattern((int)p, (int)rows, song->channels, song) != 0) {
            rv = -1;
            break;
        }
        corvid_xm_pattern* pat = song->patterns[p];
        const uint32_t cells = rows * song->channels;
        // A pattern without packed data is valid and stays empty, since corvid_xm_new_pattern has
        // zeroed its cells.
        if (!packed_size || !cells) continue;
        size_t at = 0;
        bool short_data = false;
        uint32_t c = 0;
        for (; c < cells; c++) {
            if (at >= got) {
                short_data = true;
                break;
            }
            // Cells lie eight bytes apart, of which the first five are filled: note, instrument,
            // volume column, effect, parameter.
            uint8_t* cell = pat->cells + (size_t)c * 8;
            uint8_t b = packed[at++];
            // With bit 7 set, bits 0 to 4 tell which of the five fields follow, and the others
            // stay 0. For example 83 31 01 sets note 49 and instrument 1 in three bytes. Without
            // bit 7 the byte is itself the note, and the other four fields follow it.
            if (b & 0x80) {
                for (int i = 0; i < 5; i++) {
                    if (!(b & (1 << i))) continue;
                    if (at >= got) {
                        short_data = true;
                        break;
                    }
                    cell[i] = packed[at++];
                }
                if (short_data) break;
            } else {
                cell[0] = b;
                for (int i = 1; i < 5; i++) {
                    if (at >= got) {
                        short_data = true;
                        break;
                    }
                    cell[i] = packed[at++];
                }
                if (short_data) break;
            }
        }
        // The rest of a pattern whose packed data ends early stays empty.
        if (short_data) slog_printf("XM: pattern %u: packed data ends at cell %u of %u\n", p, c, cells);
    }
    smem_free(packed);
    // Tested after the loop so that the failing paths also free the unpacking buffer.
    if (rv) return rv;

    // Instruments; the list ends early (keeping what was read) at the end
    // of the file or at a size that can't be right.
    const uint32_t instruments =
        song->instruments_num < CORVID_XM_INSTRUMENTS ? song->instruments_num : CORVID_XM_INSTRUMENTS;
    for (uint32_t i = 0; i < instruments; i++) {
        uint8_t b4[4];
        if (!read_all(b4, 4, f)) break;
        const uint32_t isize = le32(b4);
        if (isize > 0x100000) break;
        uint8_t ih[25];
        // Name (22 bytes), one type byte and the sample count. With the four size bytes, 29 bytes
        // of the instrument are consumed at this point, which the subtractions below rely on.
        if (!read_all(ih, 25, f)) break;
        char name[23];
        memcpy(name, ih, 22);
        name[22] = 0;
        const uint32_t n = le16(ih + 23);
        if (n > CORVID_XM_SAMPLES) {
            slog_printf("XM: instrument %u: %u samples (at most %d)\n", i + 1, n, CORVID_XM_SAMPLES);
            break;
        }
        if (corvid_xm_new_instrument((int)i, name, (int)n, song) != 0) return -1;
        corvid_xm_instrument* ins = song->instruments[i];
        // corvid_xm_new_instrument stops copying at the first zero; this keeps the field exactly
        // as stored, including bytes after a zero.
        memcpy(ins->name, ih, 22);
        if (isize < 30) continue;
        // Without samples, or too short for the full header, the instrument keeps its name and
        // sample count; the rest of its header is passed over, less the 29 bytes already read.
        if (n == 0 || isize < 243) {
            if (!skip((int64_t)isize - 29, f, size)) break;
            continue;
        }
        if (!read_all(b4, 4, f)) break;
        const uint32_t shsize = le32(b4);
        if (shsize > 0x100000) break;
        // Key map, volume envelope, panning envelope, settings and fadeout: 208 bytes in the order
        // of the file.
        uint8_t body[96 + 48 + 48 + 14 + 2];
        if (!read_all(body, sizeof(body), f)) break;
        memcpy(ins->keymap, body, 96);
        memcpy(ins->volume_env, body + 96, 48);
        memcpy(ins->panning_env, body + 144, 48);
        memcpy(ins->settings, body + 192, 14);
        ins->fadeout = le16(body + 206);
        // 29 + 4 + 208 = 241 bytes are consumed by now; an instrument size of 263 leaves 22 to
        // pass over.
        if (!skip((int64_t)isize - 241, f, size)) break;

        bool ok = true;
        // The file stores the headers of an instrument's samples together, ahead of their data, so
        // they are collected first. The zero fill gives a header too short for the reserved byte
        // or the name an empty value there.
        uint8_t sh[CORVID_XM_SAMPLES][40];
        memset(sh, 0, sizeof(sh));
        for (uint32_t s = 0; s < n && ok; s++) {
            ok = read_all(sh[s], 17, f);
            if (ok && shsize > 17) ok = read_all(sh[s] + 17, 1, f);
            if (ok && shsize >= 40) ok = read_all(sh[s] + 18, 22, f);
            if (ok && shsize > 40) ok = skip((int64_t)shsize - 40, f, size);
        }
        if (!ok) break;
        // The data of every sample must be in the file before any is made.
        uint64_t total = 0;
        // Summed in 64 bits, because two lengths of 0x80000000 would add up to 0 in 32 bits and
        // pass the test below.
        for (uint32_t s = 0; s < n; s++) total += le32(sh[s]);
        const int64_t here = sfs_tell(f);
        if (here < 0 || (int64_t)total > size - here) {
            slog_printf("XM: instrument %u: sample data breaks off\n", i + 1);
            return -1;
        }
        for (uint32_t s = 0; s < n; s++) {
            char sname[23];
            memcpy(sname, sh[s] + 18, 22);
            sname[22] = 0;
            // The length is in bytes here, also for 16-bit samples, and stays so until the data
            // has been decoded. The header fields set next replace the defaults of
            // corvid_xm_new_sample.
            if (corvid_xm_new_sample((int)s, (int)i, sname, le32(sh[s]), sh[s][14], song) != 0) return -1;
            corvid_xm_sample* smp = ins->samples[s];
            smp->loop_start = le32(sh[s] + 4);
            smp->loop_length = le32(sh[s] + 8);
            smp->volume = sh[s][12];
            smp->finetune = (int8_t)sh[s][13];
            smp->panning = sh[s][15];
            smp->relative_note = (int8_t)sh[s][16];
            smp->reserved = sh[s][17];
            memcpy(smp->name, sh[s] + 18, 22);
        }
        // A second pass, since the data blocks follow one another in sample order after the last
        // header. An empty sample has neither a block in the file nor a buffer.
        for (uint32_t s = 0; s < n; s++) {
            corvid_xm_sample* smp = ins->samples[s];
            const uint32_t len = smp->length;
            if (!len) continue;
            uint8_t* d = (uint8_t*)smp->data;
            if (!read_all(d, len, f)) {
                slog_printf("XM: instrument %u, sample %u: data breaks off\n", i + 1, s + 1);
                return -1;
            }
            if (smp->type & CORVID_XM_16BIT) {
                // Samples are stored as differences from the value before, starting from 0 and
                // wrapping at 16 bits: 5, 3, 0xFFFE decode to 5, 8, 6. The sums go back low byte
                // first, and an odd byte at the end is left as it is.
                uint16_t acc = 0;
                for (uint32_t j = 0; j + 1 < len; j += 2) {
                    acc = (uint16_t)(acc + le16(d + j));
                    d[j] = (uint8_t)acc;
                    d[j + 1] = (uint8_t)(acc >> 8);
                }
                // Must come after the decoding loop, which counts in bytes; from here on length
                // and loop points count frames.
                corvid_xm_sample_to_frames(smp, song);
            } else {
                uint8_t acc = 0;
                // The same running sum for 8-bit data, wrapping at 256.
                for (uint32_t j = 0; j < len; j++) d[j] = acc = (uint8_t)(acc + d[j]);
            }
        }
    }
    return 0;
}

// The tag of a 31-sample MOD.
bool mod_tag_known(const uint8_t* t) {
    return (t[0] == 'M' && t[2] == 'K') || memcmp(t, "FLT", 3) == 0 || memcmp(t + 1, "CHN", 3) == 0 ||
           memcmp(t, "CD81", 4) == 0 || memcmp(t, "OKTA", 4) == 0 || memcmp(t + 2, "CN", 2) == 0;
}

// Turns an Amiga period into an XM note number, 1 to 96, or 0 for an empty cell. Halving the
// period raises the note by an octave: 428 gives q of about 261.34, sixteen times the base, so 48
// semitones and note 49, while 856 gives note 37. Results beyond the top are held at 96.
int mod_note(uint32_t period) {
    if (!period) return 0;
    float q = (14317456.0f / (float)period) * (1.0f / 128.0f);
    float semis = (float)(12.0 * log2((double)q / 16.333984375));
    int n = (int)(semis + 0.5f);
    if (n < 0) n = 0;
    if (n > 95) n = 95;
    return n + 1;
}

// Reads name, sample headers, length and order list, tag, patterns and sample data in that order.
// A file without a known tag is tried as a 15-sample MOD. Returns -1 with the song partly filled,
// for corvid_read_xm to remove.
int load_mod(sfs_handle f, corvid_xm_song* song) {
    song->mod_flag = 1;
    uint8_t tag[4] = {0, 0, 0, 0};
    // The tag follows a 31-sample header: 20 + 31 * 30 + 2 + 128 = 1080. A file too short to hold
    // it counts as untagged.
    bool tagged = sfs_seek(f, 1080, SEEK_SET) == 0 && read_all(tag, 4, f) && mod_tag_known(tag);
    const int samples = tagged ? 31 : 15;
    sfs_rewind(f);
    uint8_t name[20];
    memset(name, 0, sizeof(name));
    if (!read_all(name, 20, f)) {
        slog_printf("MOD: the file is too short\n");
        return -1;
    }
    memcpy(song->name, name, 20);
    // A 15-sample MOD has no mark, so any file would pass for one: what every
    // real MOD satisfies is checked before anything is made of it.
    const uint64_t file_size = sfs_get_data_size(f);
    uint64_t sample_bytes = 0;
    // Holds a reason for refusal. The loop does not stop on it; the test ahead of the pattern data
    // acts on it, so each check has to leave it set once it is.
    const char* refused = nullptr;
    for (int i = 0; i < samples; i++) {
        uint8_t sh[30];
        memset(sh, 0, sizeof(sh));
        if (!read_all(sh, 30, f)) refused = "the header ends early";
        if (sh[25] > 64 && !refused) refused = "a volume above 64";
        if (sh[24] > 15 && !refused) refused = "a finetune above 15";
        sample_bytes += (uint64_t)be16(sh + 22) * 2;
        char sname[23];
        memcpy(sname, sh, 22);
        sname[22] = 0;
        // Length, loop start and loop length count 16-bit words, hence the doubling below; the
        // longest sample is 65535 * 2 = 131070 bytes.
        const uint32_t words = be16(sh + 22), ls = be16(sh + 26), ll = be16(sh + 28);
        if (corvid_xm_new_instrument(i, sname, words ? 1 : 0, song) != 0) return -1;
        memcpy(song->instruments[i]->name, sh, 22);
        if (!words) continue;
        // A loop length of 0 or 1 word means that the sample does not loop. From 2 words on it
        // gets type 1, the forward loop of the XM format.
        if (corvid_xm_new_sample(0, i, sname, words * 2, ll >= 2 ? 1 : 0, song) != 0) return -1;
        corvid_xm_sample* s = song->instruments[i]->samples[0];
        s->loop_start = (ls * 2) & 0x1FFFE;
        s->loop_length = ll >= 2 ? ll * 2 : 0;
        s->volume = sh[25];
        // The finetune is a signed four-bit number. Moved to the high nibble it becomes the signed
        // byte XM uses: 7 gives 112, 8 gives -128 and 15 gives -16.
        s->finetune = (int8_t)(uint8_t)(sh[24] * 16);
        memcpy(s->name, sh, 22);
    }
    song->instruments_num = (uint16_t)samples;
    uint8_t b2[2] = {0, 0};
    // A MOD fills 128 order entries; those beyond stay 0.
    memset(song->order, 0, sizeof(song->order));
    if ((!read_all(b2, 2, f) || !read_all(song->order, 128, f)) && !refused)
        refused = "the header ends early";
    if ((b2[0] < 1 || b2[0] > 128) && !refused) refused = "a song length outside 1..128";
    for (int i = 0; i < 128 && !refused; i++)
        if (song->order[i] >= 128) refused = "an order entry above 127";
    song->song_length = b2[0] > 128 ? 128 : b2[0];
    // Steps over the tag to the first pattern at offset 1084. In an untagged file the patterns
    // follow the order list directly.
    if (tagged) sfs_seek(f, 4, SEEK_CUR);
    int channels = 4;
    if (tagged) {
        switch (tag[0]) {
            case '6':
                channels = 6;
                break;
            case 'O':
            case '8':
                channels = 8;
                break;
            case 'C':
                channels = 12;
                break;
            case 'X':
                channels = 16;
                break;
            default:
                channels = 4;
                break;
        }
    }
    song->channels = (uint16_t)channels;
    // The count comes from the highest index in the whole 128-entry list, not just the part within
    // song_length: the file also stores patterns that are listed but not played, and the sample
    // data starts after the last one. A highest index of 5 means 6 patterns.
    int patterns = 0;
    for (int i = 0; i < 128; i++)
        if (song->order[i] + 1 > patterns) patterns = song->order[i] + 1;
    song->patterns_num = (uint16_t)patterns;
    // 64 rows of four-byte cells: 1024 bytes per pattern with 4 channels, 2048 with 8.
    const size_t psize = (size_t)64 * channels * 4;
    const int64_t here = sfs_tell(f);
    // A reported file size of 0 switches this check off.
    if (!refused && file_size && (here < 0 || (uint64_t)here + (uint64_t)patterns * psize > file_size))
        refused = "pattern data beyond the end of the file";
    if (refused) {
        slog_printf("MOD: not a module: %s\n", refused);
        return -1;
    }
    uint8_t* raw = (uint8_t*)smem_alloc(psize);
    if (!raw) return -1;
    for (int p = 0; p < patterns; p++) {
        // Cleared for each pattern so that a short read leaves empty cells, not the notes of the
        // pattern before.
        memset(raw, 0, psize);
        sfs_read(raw, 1, psize, f);
        if (corvid_xm_new_pattern(p, 64, channels, song) != 0) {
            smem_free(raw);
            return -1;
        }
        uint8_t* cells = song->patterns[p]->cells;
        // Unpacks four bytes: a 12-bit period, an instrument number split over two high nibbles,
        // then effect and parameter. For example 11 AC 2C 20 is period 0x1AC = 428 (note 49),
        // instrument 0x12 = 18, effect 0xC with parameter 0x20.
        for (int c = 0; c < 64 * channels; c++) {
            const uint8_t* b = raw + c * 4;
            uint8_t* cell = cells + c * 8;
            cell[0] = (uint8_t)mod_note((uint32_t)((b[0] & 0x0F) << 8 | b[1]));
            cell[1] = (uint8_t)((b[0] & 0xF0) | (b[2] >> 4));
            cell[3] = b[2] & 0x0F;
            cell[4] = b[3];
            // In a MOD these effects do nothing with parameter 0. Left in place, a volume slide of
            // 0 would make convert_cell repeat the channel's previous slide.
            if ((cell[3] == CORVID_XM_FX_PORTA_UP || cell[3] == CORVID_XM_FX_PORTA_DOWN ||
                 cell[3] == CORVID_XM_FX_VOLUME_SLIDE) &&
                cell[4] == 0)
                cell[3] = 0;
        }
    }
    smem_free(raw);
    // Files cut inside their sample data are common: what is missing plays
    // as silence. The lengths are 16-bit word counts, so the fill of any
    // file, however small, is at most 31 x 128 KiB (under 4 MiB).
    uint64_t missing = 0;
    // The data follows the patterns in instrument order and is plain signed 8-bit, so unlike in
    // load_xm there are no differences to add up.
    for (int i = 0; i < samples; i++) {
        corvid_xm_instrument* ins = song->instruments[i];
        corvid_xm_sample* s = ins ? ins->samples[0] : nullptr;
        if (!s || !s->length) continue;
        size_t got = sfs_read(s->data, 1, s->length, f);
        if (got < s->length) {
            memset((uint8_t*)s->data + got, 0, s->length - got);
            missing += s->length - got;
        }
    }
    if (missing)
        slog_printf(
            "MOD: the sample data breaks off: %llu of %llu bytes are missing and filled with silence\n",
            (unsigned long long)missing, (unsigned long long)sample_bytes);
    return 0;
}

// ---- conversion ----

// The Sampler's panning (controller 1) in a cell's controller byte.
const int sampler_panning_ctl = (1 + 1) << 8;

// What a channel remembers from one cell to the next. add_patterns keeps one per channel across
// the whole song, and convert_cell reads and updates it, so cells must be converted in playing
// order.
struct channel_state {
    // 0 to 64, where 64 is full.
    int volume = 64;
    // Counted from 1; 0 until the channel has named an instrument.
    int last_instrument = 0;
    int last_module = -1;  // none yet
    // Last volume slide parameter, used again when a slide comes with parameter 0.
    uint8_t slide = 0;
};

// add_instruments makes no module for an instrument that fails this test; its entry in ins_module
// stays -1. The pointers are checked because samples_num is a declared count and the slots may
// still be null.
bool has_sound(const corvid_xm_instrument* ins) {
    if (!ins) return false;
    for (int s = 0; s < ins->samples_num && s < CORVID_XM_SAMPLES; s++)
        if (ins->samples[s] && ins->samples[s]->length && ins->samples[s]->data) return true;
    return false;
}

// Translates one five-byte tracker cell. Note, module and velocity of dst are written just where
// the source gives them, so dst should start out empty; the controller word and its value are
// written in any case. ins_module maps instrument number minus 1 to a module index, or -1.
void convert_cell(const uint8_t* src, corvid_cell* dst, channel_state* ch, const int* ins_module,
                  bool mod_song) {
    int note = src[0], ins = src[1];
    const int vol = src[2], eff = src[3], par = src[4];
    const int x = par >> 4, y = par & 15;
    // Tested before `ins` is filled in from the channel's memory below: naming an instrument
    // resets the volume, while a note without one keeps the volume the channel had.
    if (ins) ch->volume = 64;
    if (note >= 1 && note <= 96) {
        if (!ins) ins = ch->last_instrument;
        dst->note = (uint8_t)note;
    } else if (note == 97) {
        dst->note = NOTECMD_NOTE_OFF;
    }
    if (ins) {
        // Cells store the module index plus 1, as 0 means no module: module 3 is written as 4. An
        // instrument that has no module gets 255.
        const int m = ins <= CORVID_XM_INSTRUMENTS ? ins_module[ins - 1] : -1;
        dst->mod = (uint16_t)(m >= 0 ? m + 1 : 255);
        ch->last_module = dst->mod;
        ch->last_instrument = ins;
    }
    // Volume column values 0x10 to 0x50 set volume 0 to 64. This comes after the reset to 64 so
    // that the column wins; other column commands are not translated.
    if (vol >= 0x10 && vol <= 0x50) ch->volume = vol - 0x10;
    int e = 0, v = 0;  // controller-and-effect word and value
    switch (eff) {
        case CORVID_XM_FX_ARPEGGIO:
            // The two formats place the nibbles in opposite order: parameter 0x47 gives 0x0407 for
            // a MOD and 0x0704 for an XM. Parameter 0 is the empty effect and yields nothing.
            if (par) e = CORVID_FX_ARPEGGIO, v = mod_song ? x * 256 + y : y * 256 + x;
            break;
        case CORVID_XM_FX_PORTA_UP:
            e = CORVID_FX_SLIDE_UP, v = par * 4;
            break;
        case CORVID_XM_FX_PORTA_DOWN:
            e = CORVID_FX_SLIDE_DOWN, v = par * 4;
            break;
        case CORVID_XM_FX_TONE_PORTA:
            e = CORVID_FX_SLIDE_TO_NOTE, v = par * 4;
            break;
        case CORVID_XM_FX_VIBRATO:
            e = CORVID_FX_VIBRATO, v = x * 256 + y;
            break;
        case CORVID_XM_FX_PANNING:
            // Nothing is emitted until the channel has used a module. The 0 to 255 range is halved
            // into the high byte, so 0x80 gives 0x4000. In a cell without a note the module number
            // set above is cleared again.
            if (ch->last_module >= 0) {
                e = sampler_panning_ctl, v = (par >> 1) * 256;
                if (!dst->note) dst->mod = 0;
            }
            break;
        case CORVID_XM_FX_SAMPLE_OFFSET:
            e = CORVID_FX_SAMPLE_OFFSET, v = par;
            // In an XM the offset is dropped from a cell that starts no note; for a MOD it is
            // kept.
            if (!mod_song && (dst->note == 0 || dst->note == NOTECMD_NOTE_OFF)) e = v = 0;
            break;
        case CORVID_XM_FX_VOLUME_SLIDE: {
            // Upward speed goes to the high byte and downward speed to the low byte, both times 4:
            // 0x20 gives 0x0800 and 0x03 gives 0x000C.
            int p = par ? par : ch->slide;
            ch->slide = (uint8_t)p;
            e = CORVID_FX_VELOCITY_SLIDE, v = ((p >> 4) * 4) * 256 + (p & 15) * 4;
            break;
        }
        case CORVID_XM_FX_SET_VOLUME:
            // Needs no effect word: the volume reaches the cell through the velocity below.
            ch->volume = par > 64 ? 64 : par;
            break;
        case CORVID_XM_FX_EXTENDED:
            switch (x) {
                case CORVID_XM_EX_FINE_PORTA_UP:
                    e = CORVID_FX_FINE_SLIDE_UP, v = y * 4;
                    break;
                case CORVID_XM_EX_FINE_PORTA_DOWN:
                    e = CORVID_FX_FINE_SLIDE_DOWN, v = y * 4;
                    break;
                case CORVID_XM_EX_RETRIGGER:
                    e = CORVID_FX_RETRIGGER, v = y;
                    break;
                case CORVID_XM_EX_FINE_VOLUME_UP:
                    e = CORVID_FX_VELOCITY_CHANGE, v = (y * 4) * 256, ch->slide = (uint8_t)par;
                    break;
                case CORVID_XM_EX_FINE_VOLUME_DOWN:
                    e = CORVID_FX_VELOCITY_CHANGE, v = y * 4, ch->slide = (uint8_t)par;
                    break;
                // Note cut: after y ticks the velocity goes to 0.
                case CORVID_XM_EX_NOTE_CUT:
                    e = CORVID_FX_NOTE_CUT, v = 0x1000 + y;
                    break;
                case CORVID_XM_EX_NOTE_DELAY:
                    e = CORVID_FX_NOTE_DELAY, v = y;
                    break;
                default:
                    break;
            }
            break;
        case CORVID_XM_FX_SPEED:
            e = CORVID_FX_TEMPO, v = par;
            break;
        default:
            break;
    }
    dst->ctl = (uint16_t)e;
    dst->ctl_val = (uint16_t)v;
    // Volume v is stored as 2 * v + 1, so 32 becomes 65 and silence becomes 1, which keeps 0 free
    // for a velocity that is not set. Full volume stays at 0 when the cell has a note and a
    // module; otherwise it is written out as 129, so that it can end an earlier, lower setting.
    if (ins || (vol >= 0x10 && vol <= 0x50) || eff == CORVID_XM_FX_SET_VOLUME) {
        const int cv = ch->volume;
        if (cv != 64)
            dst->vel = (uint8_t)((2 * cv + 1) & 255);
        else
            dst->vel = (dst->mod && dst->note) ? 0 : 129;
    }
}

// Rows of a pattern up to the first row that ends it (D00 or Bxx); the
// position a Bxx jumps to goes to *next.
uint32_t rows_used(const corvid_xm_pattern* p, int pos, int song_length, int* next) {
    if (!p->cells) return p->rows;
    // The row holding the command still plays, hence r + 1. The whole row is scanned, so with
    // several usable jumps in it the last channel decides.
    for (uint32_t r = 0; r < p->rows; r++) {
        bool cut = false;
        for (uint32_t c = 0; c < p->channels; c++) {
            const uint8_t* cell = p->cells + ((size_t)r * p->channels + c) * 8;
            if (cell[3] == CORVID_XM_FX_PATTERN_BREAK && cell[4] == 0) cut = true;
            if (cell[3] == CORVID_XM_FX_POSITION_JUMP) {
                cut = true;
                // A jump is followed only forwards and inside the song, which guarantees that the
                // loop in add_patterns ends. In a song of 8 positions, a jump to 5 from position 2
                // is taken; a jump to 1 ends the pattern, but playback goes on at position 3.
                if (pos < cell[4] && cell[4] < song_length) *next = cell[4];
            }
        }
        if (cut) return r + 1;
    }
    return p->rows;
}

// Builds the module side and fills ins_module for convert_cell. Returns 0, or 7 when a module
// can't be made; modules made before that stay in the net.
int add_instruments(corvid_xm_song* song, uint32_t options, int* ins_module, corvid_engine* e) {
    psynth_net* net = e->net;
    const int bpm = song->bpm ? song->bpm : 125, speed = song->tempo ? song->tempo : 6;
    int amplifier = -1, made = 0;
    for (int i = 0; i < CORVID_XM_INSTRUMENTS; i++) {
        corvid_xm_instrument* ins = song->instruments[i];
        if (!has_sound(ins)) continue;
        char name[PSYNTH_MAX_NAME + 1];
        memset(name, 0, sizeof(name));
        memcpy(name, ins->name, 22);
        // An empty name or one made of spaces is replaced by the running number in hex: the
        // eleventh module is called "0b".
        bool blank = true;
        for (const char* c = name; *c; c++)
            if (*c != ' ') blank = false;
        if (blank) snprintf(name, sizeof(name), "%02x", made + 1);
        // Made on meeting the first instrument with sound, so a song without any adds no modules.
        if (amplifier < 0) {
            amplifier = psynth_add_module(-1, psynth_amplifier, "Amplifier", 0, 512, 656, 0, bpm, speed, net);
            if (amplifier < 0) return 7;
            if (options & CORVID_LOAD_KEEP_MARKS)
                psynth_set_module_flags2((uint32_t)amplifier, PSYNTH_FLAG2_LOADED, 0, net);
            psynth_do_command((uint32_t)amplifier, PSYNTH_CMD_SETUP_DONE, net);
            psynth_make_link(0, (uint32_t)amplifier, net);
        }
        // Laid out six to a row: the eighth Sampler (made = 7) lands at x = -128, y = 144. `made`
        // counts created modules, so skipped instruments leave no gaps.
        int mod = psynth_add_module(-1, psynth_sampler, name, 0, (made % 6) * 128 - 256, (made / 6) * 144, 0,
                                    bpm, speed, net);
        if (mod < 0) return 7;
        made++;
        ins_module[i] = mod;
        if (options & CORVID_LOAD_KEEP_MARKS)
            psynth_set_module_flags2((uint32_t)mod, PSYNTH_FLAG2_LOADED, 0, net);
        // The colour follows the instrument slot, not `made`, and repeats after 32.
        memcpy(net->mods[mod].color, corvid_import_colors[i & 31], 3);
        psynth_do_command((uint32_t)mod, PSYNTH_CMD_SETUP_DONE, net);
        psynth_make_link((uint32_t)amplifier, (uint32_t)mod, net);
        // The instrument reaches the Sampler as an XI image in memory.
        sfs_handle xi = sfs_open_in_memory(nullptr, nullptr, 0);
        // The Sampler stays in the net without its samples, and cells that name this instrument
        // still refer to it.
        if (!xi) {
            slog_printf("XM import: no memory for instrument %d\n", i + 1);
            continue;
        }
        xi_save_instrument_to_fd(i, xi, song);
        if (sampler_load(nullptr, xi, (uint32_t)mod, net, -1) != 0)
            slog_printf("XM import: instrument %d could not be loaded\n", i + 1);
        // The image pointer has to be fetched while the handle is open; closing leaves the block
        // to the caller, who frees it here.
        void* image = sfs_get_data(xi);
        sfs_close(xi);
        smem_free(image);
    }
    return 0;
}

// Lays the order list out on the time line. A pattern is converted at its first position and
// cloned at later ones, so its cells carry the channel state of that first pass. Returns 0, or 3
// when a pattern can't be made; those already made stay in the engine.
int add_patterns(corvid_xm_song* song, uint32_t options, const int* ins_module, corvid_engine* e) {
    channel_state ch[64];
    // The engine slots made from a source pattern, one per group of 32 channels, or -1. 64
    // channels need both groups.
    int made[CORVID_XM_PATTERNS][2];
    for (auto& m : made) m[0] = m[1] = -1;
    const bool row_mode = (e->flags & CORVID_FLAG_ROW_MODE) != 0;
    const bool marks = (options & CORVID_LOAD_KEEP_MARKS) != 0;
    const int length = song->song_length;
    int line = 0;
    for (int pos = 0; pos < length;) {
        const int index = song->order[pos];
        corvid_xm_pattern* p = song->patterns[index];
        int next = pos + 1;
        // A missing or empty pattern takes up no lines; the following position starts where it
        // would have.
        if (!p || !p->rows) {
            pos = next;
            continue;
        }
        // Called for repeated patterns too: the row count depends on the cells alone, so a clone
        // has the length of its original, but `next` depends on the position.
        const int rows = (int)rows_used(p, pos, length, &next);
        const int channels = p->channels < 64 ? (int)p->channels : 64;
        if (made[index][0] >= 0) {
            for (int g = 0; g < 2; g++) {
                if (made[index][g] < 0) continue;
                int c = corvid_clone_pattern(made[index][g], line, 32 * g, e);
                if (c < 0) return 3;
                if (marks) corvid_set_pattern_flags(c, 0, CORVID_INFO_LOADER_MARK, 1, e);
            }
        } else {
            // 40 channels become one pattern of 32 tracks and, 32 units below it, one of 8.
            for (int g = 0; g * 32 < channels; g++) {
                const int tracks = channels - 32 * g < 32 ? channels - 32 * g : 32;
                int slot = corvid_new_pattern(rows, tracks, line, 32 * g, (uint32_t)(line + 256 * g), e);
                if (slot < 0) return 3;
                made[index][g] = slot;
                if (marks) corvid_set_pattern_flags(slot, 0, CORVID_INFO_LOADER_MARK, 1, e);
                corvid_set_pattern_flags(slot, (row_mode ? 2u : 0u) | 1u, 0, 1, e);
                char name[8];
                snprintf(name, sizeof(name), "%02X", index);
                corvid_set_pattern_name(slot, name, e);
            }
            if (p->cells) {
                // Row by row from the top, since convert_cell carries volume, instrument and slide
                // from one row of a channel to the next.
                for (int r = 0; r < rows; r++) {
                    for (int c = 0; c < channels; c++) {
                        corvid_cell* dst = corvid_get_cell(made[index][c / 32], r, c % 32, e);
                        if (!dst) continue;
                        convert_cell(p->cells + ((size_t)r * p->channels + c) * 8, dst, &ch[c], ins_module,
                                     song->mod_flag != 0);
                    }
                }
            }
        }
        // Advances by the rows actually used, so a pattern cut short by a break is followed
        // directly by the next one.
        line += rows;
        pos = next;
    }
    int opt = corvid_new_pattern(64, 1, 0, -32, 1894, e);
    if (opt < 0) return 3;
    corvid_set_pattern_flags(opt, 1, marks ? CORVID_INFO_LOADER_MARK : 0, 1, e);
    corvid_set_pattern_name(opt, "Options (compatibility with old tracker formats)", e);
    corvid_cell* c0 = corvid_get_cell(opt, 0, 0, e);
    corvid_cell* c1 = corvid_get_cell(opt, 1, 0, e);
    // Slides and velocity slides skip the first tick of a line, as trackers do.
    if (c0) c0->ctl = CORVID_FX_SONG_FLAGS, c0->ctl_val = 0x0100;
    if (c1) c1->ctl = CORVID_FX_SONG_FLAGS, c1->ctl_val = 0x0200;
    return 0;
}

}  // namespace

// ---- the import song ----

corvid_xm_song* corvid_xm_new_song() {
    // An empty song with the values of a standard XM header. load_xm falls back on them for fields
    // a short header lacks. The pattern and instrument slots are null, although patterns_num is 1.
    corvid_xm_song* s = (corvid_xm_song*)smem_alloc(sizeof(corvid_xm_song));
    if (!s) return nullptr;
    memset(s, 0, sizeof(*s));
    memcpy(s->id_text, "Extended Module: ", 17);
    s->mark = 0x1A;
    s->version = 0x0104;
    s->header_size = 276;
    s->song_length = 1;
    s->patterns_num = 1;
    s->tempo = 6;
    s->bpm = 125;
    return s;
}

// Frees the contents before the record; slots that are null are passed over, so a half-read song
// can be handed in.
void corvid_xm_remove(corvid_xm_song* song) {
    if (!song) return;
    for (int i = 0; i < CORVID_XM_PATTERNS; i++) corvid_xm_remove_pattern(i, song);
    for (int i = 0; i < CORVID_XM_INSTRUMENTS; i++) corvid_xm_remove_instrument(i, song);
    smem_free(song);
}

// Replaces whatever is in the slot. Invalid arguments are refused before the old pattern is
// touched, but when memory runs out the slot is left empty. With 0 rows or channels `cells` is
// null, which rows_used and add_patterns test for.
int corvid_xm_new_pattern(int index, int rows, int channels, corvid_xm_song* song) {
    if (!song || index < 0 || index >= CORVID_XM_PATTERNS || rows < 0 || channels < 0 ||
        channels > CORVID_XM_MAX_CHANNELS || (uint32_t)rows > max_rows)
        return -1;
    corvid_xm_remove_pattern(index, song);
    corvid_xm_pattern* p = (corvid_xm_pattern*)smem_alloc(sizeof(corvid_xm_pattern));
    if (!p) return -1;
    p->rows = (uint32_t)rows;
    p->channels = (uint32_t)channels;
    p->data_size = (uint32_t)rows * (uint32_t)channels * 8;
    p->cells = nullptr;
    if (p->data_size) {
        p->cells = (uint8_t*)smem_alloc(p->data_size);
        if (!p->cells) {
            smem_free(p);
            return -1;
        }
        memset(p->cells, 0, p->data_size);
    }
    song->patterns[index] = p;
    return 0;
}

void corvid_xm_remove_pattern(int index, corvid_xm_song* song) {
    if (!song || index < 0 || index >= CORVID_XM_PATTERNS || !song->patterns[index]) return;
    smem_free(song->patterns[index]->cells);
    smem_free(song->patterns[index]);
    // Cleared so that a second removal, or corvid_xm_remove later, finds nothing to free.
    song->patterns[index] = nullptr;
}

// Replaces the slot, including the old samples. `samples` is recorded as a count only: the sample
// slots stay null until corvid_xm_new_sample fills them.
int corvid_xm_new_instrument(int index, const char* name, int samples, corvid_xm_song* song) {
    if (!song || index < 0 || index >= CORVID_XM_INSTRUMENTS || samples < 0 || samples > CORVID_XM_SAMPLES)
        return -1;
    corvid_xm_remove_instrument(index, song);
    corvid_xm_instrument* ins = (corvid_xm_instrument*)smem_alloc(sizeof(corvid_xm_instrument));
    if (!ins) return -1;
    memset(ins, 0, sizeof(*ins));
    copy_name(ins->name, sizeof(ins->name), name);
    ins->samples_num = (uint16_t)samples;
    ins->settings[0] = 1;  // one volume point
    ins->settings[1] = 1;  // one panning point
    song->instruments[index] = ins;
    return 0;
}

void corvid_xm_remove_instrument(int index, corvid_xm_song* song) {
    if (!song || index < 0 || index >= CORVID_XM_INSTRUMENTS || !song->instruments[index]) return;
    // Samples go first, since they are reached through the instrument record. The loop covers all
    // slots, whatever samples_num says.
    for (int s = 0; s < CORVID_XM_SAMPLES; s++) corvid_xm_remove_sample(s, index, song);
    smem_free(song->instruments[index]);
    song->instruments[index] = nullptr;
}

// The instrument must exist already. Any sample in the slot is replaced; `bytes` is the size of
// the zeroed buffer, and 0 gives a sample with null data.
int corvid_xm_new_sample(int index, int instrument, const char* name, uint32_t bytes, int type,
                         corvid_xm_song* song) {
    if (!song || index < 0 || index >= CORVID_XM_SAMPLES || instrument < 0 ||
        instrument >= CORVID_XM_INSTRUMENTS || !song->instruments[instrument])
        return -1;
    corvid_xm_remove_sample(index, instrument, song);
    corvid_xm_sample* s = (corvid_xm_sample*)smem_alloc(sizeof(corvid_xm_sample));
    if (!s) return -1;
    memset(s, 0, sizeof(*s));
    s->length = bytes;
    s->volume = 64;
    s->panning = 128;
    s->type = (uint8_t)type;
    copy_name(s->name, sizeof(s->name), name);
    if (bytes) {
        s->data = smem_alloc(bytes);
        if (!s->data) {
            smem_free(s);
            return -1;
        }
        memset(s->data, 0, bytes);
    }
    // Stored last, so a failed allocation leaves a null slot and not a sample without its buffer.
    song->instruments[instrument]->samples[index] = s;
    return 0;
}

void corvid_xm_remove_sample(int index, int instrument, corvid_xm_song* song) {
    if (!song || index < 0 || index >= CORVID_XM_SAMPLES || instrument < 0 ||
        instrument >= CORVID_XM_INSTRUMENTS || !song->instruments[instrument])
        return;
    // A reference to the slot itself, so that setting it to null below clears the instrument's
    // pointer.
    corvid_xm_sample*& s = song->instruments[instrument]->samples[index];
    if (!s) return;
    smem_free(s->data);
    smem_free(s);
    s = nullptr;
}

// Halves the counts once for each of the two type bits that is set: 400 bytes become 200 frames
// with one and 100 with both. The data and the type stay as they are, so nothing marks a converted
// sample and a second call would halve again.
void corvid_xm_sample_to_frames(corvid_xm_sample* s, corvid_xm_song*) {
    if (!s) return;
    for (uint8_t bit : {CORVID_XM_16BIT, CORVID_XM_HALVE}) {
        if (!(s->type & bit)) continue;
        s->length /= 2;
        s->loop_start /= 2;
        s->loop_length /= 2;
    }
}

// Undoes corvid_xm_sample_to_frames, except for what the halving rounded off: 401 bytes come back
// as 400.
void corvid_xm_sample_to_bytes(corvid_xm_sample* s, corvid_xm_song*) {
    if (!s) return;
    for (uint8_t bit : {CORVID_XM_16BIT, CORVID_XM_HALVE}) {
        if (!(s->type & bit)) continue;
        s->length *= 2;
        s->loop_start *= 2;
        s->loop_length *= 2;
    }
}

// Anything that does not start with the XM mark goes to load_mod, whose checks then decide.
// Returns null on failure, with the partial song freed. On success the caller owns the song, until
// corvid_xm_remove or corvid_xm_mod_convert frees it.
corvid_xm_song* corvid_read_xm(sfs_handle f) {
    corvid_xm_song* song = corvid_xm_new_song();
    if (!song) return nullptr;
    sfs_rewind(f);
    char id[15];
    memset(id, 0, sizeof(id));
    bool xm = sfs_read(id, 1, 15, f) == 15 && memcmp(id, "Extended Module", 15) == 0;
    sfs_rewind(f);
    int rv = xm ? load_xm(f, song) : load_mod(f, song);
    if (rv) {
        slog_printf("%s import failed\n", xm ? "XM" : "MOD");
        corvid_xm_remove(song);
        return nullptr;
    }
    return song;
}

// The project loader's entry points for tracker modules.
void* corvid_xm_mod_read(sfs_handle file) {
    return corvid_read_xm(file);
}

// Takes over the song and frees it on success and failure alike, so the caller must not use `data`
// again. Returns 0, -1 for a null song, 7 without an engine or when a module can't be made, and 3
// when a pattern can't.
int corvid_xm_mod_convert(void* data, uint32_t options, corvid_engine* e) {
    corvid_xm_song* song = (corvid_xm_song*)data;
    if (!song) return -1;
    if (!e || !e->net) {
        corvid_xm_remove(song);
        return 7;
    }
    // With neither merge option the load replaces the project and brings in both halves. Name,
    // tempo, speed and row mode are touched in that case alone, so a merge keeps the project's
    // own.
    const bool merge = (options & (CORVID_LOAD_MERGE_MODULES | CORVID_LOAD_MERGE_PATTERNS)) != 0;
    const bool modules = !merge || (options & CORVID_LOAD_MERGE_MODULES);
    const bool patterns = !merge || (options & CORVID_LOAD_MERGE_PATTERNS);
    if (!merge) {
        if (!(options & CORVID_LOAD_KEEP_NAME)) {
            char name[21];
            memcpy(name, song->name, 20);
            name[20] = 0;
            corvid_set_name(e, name);
        }
        e->bpm = song->bpm ? song->bpm : 125;
        // Held at 255 before the cast: a tempo of 256 would otherwise turn into speed 0.
        e->speed = (uint8_t)(song->tempo ? (song->tempo > 255 ? 255 : song->tempo) : 6);
        // Must be set before add_patterns runs, which reads this flag to choose the flags of its
        // patterns.
        e->flags |= CORVID_FLAG_ROW_MODE;
    }
    int ins_module[CORVID_XM_INSTRUMENTS];
    // When modules are not imported, instrument i is assumed to be module i + 1. Otherwise the
    // entries start at -1, and add_instruments fills those that get a Sampler.
    for (int i = 0; i < CORVID_XM_INSTRUMENTS; i++) ins_module[i] = modules ? -1 : i + 1;
    int rv = 0;
    if (modules) rv = add_instruments(song, options, ins_module, e);
    // Runs after the modules exist, because the cells are written with the module numbers found in
    // ins_module.
    if (!rv && patterns) rv = add_patterns(song, options, ins_module, e);
    corvid_xm_remove(song);
    return rv;
}

// Red, green, blue. add_instruments picks an entry with i & 31, so the number of entries must stay
// at 32 or that mask must change with it.
const uint8_t corvid_import_colors[32][3] = {
    {0xff, 0x00, 0x00}, {0xff, 0x60, 0x00}, {0xff, 0xc0, 0x00}, {0xde, 0xff, 0x00}, {0x7e, 0xff, 0x00},
    {0x1e, 0xff, 0x00}, {0x00, 0xff, 0x43}, {0x00, 0xff, 0xa3}, {0x00, 0xfb, 0xff}, {0x00, 0x9b, 0xff},
    {0x00, 0x3a, 0xff}, {0x25, 0x00, 0xff}, {0x86, 0x00, 0xff}, {0xe6, 0x00, 0xff}, {0xff, 0x00, 0xb8},
    {0xff, 0x00, 0x58}, {0xff, 0xff, 0xff}, {0xff, 0xaf, 0x7f}, {0xff, 0xdf, 0x7f}, {0xee, 0xff, 0x7f},
    {0xbe, 0xff, 0x7f}, {0x8e, 0xff, 0x7f}, {0x7f, 0xff, 0xa0}, {0x7f, 0xff, 0xcf}, {0x7f, 0xfd, 0xff},
    {0x7f, 0xcd, 0xff}, {0x7f, 0x9d, 0xff}, {0x90, 0x7f, 0xff}, {0xc0, 0x7f, 0xff}, {0xf0, 0x7f, 0xff},
    {0xff, 0x7f, 0xdc}, {0xff, 0x7f, 0xad},
};
