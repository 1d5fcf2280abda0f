// File-type detection from the first bytes of a file (and the MOD tag at
// byte 1,080), and the MIME type, extension and kind of each format.
#include "base/formats/detect.h"

#include <cstring>

namespace {

// Recognises a file by its content and maps the resulting format number to a MIME type, an
// extension and a media kind. The first 32 bytes are compared with known signatures, in one of two
// branches picked by the first byte; the probes that must read further into the file come after
// them. The format number doubles as the index into one table, which the three lookup functions
// guard with range checks.
struct format_info {
    const char* mime;
    const char* ext;
    int kind;
};

// The rows must stay in the order of the SFS_FILE_FMT_ numbers. Row 0 serves unknown formats, and
// SFS_FILE_FMT_TUROCONT (17) has no row.
const format_info g_formats[17] = {
    {"application/octet-stream", nullptr, SFS_FORMAT_KIND_OTHER},
    {"audio/vnd.wave", "wav", SFS_FORMAT_KIND_AUDIO},
    {"audio/x-aiff", "aiff", SFS_FORMAT_KIND_AUDIO},
    {"audio/ogg", "ogg", SFS_FORMAT_KIND_AUDIO},
    {"audio/mpeg", "mp3", SFS_FORMAT_KIND_AUDIO},
    {"audio/flac", "flac", SFS_FORMAT_KIND_AUDIO},
    {"audio/midi", "mid", SFS_FORMAT_KIND_AUDIO},
    {"audio/corvid", "corvid", SFS_FORMAT_KIND_AUDIO},
    {"audio/corvidmodule", "corvidsynth", SFS_FORMAT_KIND_AUDIO},
    {"audio/xm", "xm", SFS_FORMAT_KIND_AUDIO},
    {"audio/mod", "mod", SFS_FORMAT_KIND_AUDIO},
    {"image/jpeg", "jpg", SFS_FORMAT_KIND_IMAGE},
    {"image/png", "png", SFS_FORMAT_KIND_IMAGE},
    {"image/gif", "gif", SFS_FORMAT_KIND_IMAGE},
    {"video/avi", "avi", SFS_FORMAT_KIND_VIDEO},
    {"video/mp4", "mp4", SFS_FORMAT_KIND_VIDEO},
    {"application/zip", "zip", SFS_FORMAT_KIND_OTHER},
};

// Each tag must have four characters, as mod_tag compares exactly four bytes.
const char* const g_mod_tags[] = {"M.K.", "M!K!", "4CHN", "6CHN", "8CHN", "4FLT", "6FLT",
                                  "8FLT", "FLT4", "FLT6", "FLT8", "CD81", "OCTA"};

const int MAX_LEADING_ZEROS = 2048;

// Checks no length: b must have at least as many readable bytes as s has characters.
bool is(const uint8_t* b, const char* s) {
    return memcmp(b, s, strlen(s)) == 0;
}

// Needs a file of at least 1,084 bytes, and moves the file position, so whatever reads next has to
// seek first.
bool mod_tag(sfs_handle f) {
    uint8_t t[4];
    if (sfs_seek(f, 1080, SEEK_SET) != 0) return false;
    if (sfs_read(t, 1, 4, f) != 4) return false;
    for (const char* tag : g_mod_tags)
        if (memcmp(t, tag, 4) == 0) return true;
    return false;
}

bool mpeg_start(const uint8_t* b) {
    // An ID3 tag, or the header of an MPEG-1 Layer III frame with or without a checksum.
    return is(b, "ID3") || (b[0] == 0xFF && (b[1] == 0xFB || b[1] == 0xFA));
}

// MPEG audio behind 1 to 2,047 zero bytes.
bool mpeg_after_zeros(sfs_handle f) {
    uint8_t b[MAX_LEADING_ZEROS + 4];
    memset(b, 0, sizeof(b));
    sfs_rewind(f);
    size_t n = sfs_read(b, 1, sizeof(b), f);
    size_t z = 0;
    while (z < n && z < (size_t)MAX_LEADING_ZEROS && b[z] == 0) z++;
    // Without a leading zero, detect has already tested these bytes itself; z reaching n means the
    // file holds nothing but zeros.
    if (z == 0 || z >= (size_t)MAX_LEADING_ZEROS || z >= n) return false;
    uint8_t t[4] = {0, 0, 0, 0};
    // Fewer than four bytes may be left. With 3 zeros and then FF FB at the end of the file, two
    // bytes are copied and the rest of t stays 0.
    memcpy(t, b + z, n - z < 4 ? n - z : 4);
    return mpeg_start(t);
}

sfs_file_format detect(sfs_handle f) {
    uint8_t b[32];
    // Files shorter than the buffer are compared against zeros instead of stale stack content.
    memset(b, 0, sizeof(b));
    sfs_rewind(f);
    size_t n = sfs_read(b, 1, sizeof(b), f);
    sfs_rewind(f);
    if (n == 0) return SFS_FILE_FMT_UNKNOWN;
    sfs_file_format fallback = SFS_FILE_FMT_UNKNOWN;
    static const uint8_t zero4[4] = {0, 0, 0, 0};
    // A new signature belongs in the branch that its first byte selects, or it is never reached.
    if (b[0] <= 'O') {
        // 'C' sorts below 'O': the synth files are tested in this branch too,
        // or they would never be recognised.
        if (is(b, "CRVD") && memcmp(b + 4, zero4, 4) == 0) return SFS_FILE_FMT_CORVID;
        if (is(b, "CSYN") && memcmp(b + 4, zero4, 4) == 0) return SFS_FILE_FMT_CORVIDSYNTH;
        if (is(b, "IF.") || is(b, "IFF.")) return SFS_FILE_FMT_JPEG;
        if (is(b, "GIF8") && (is(b + 4, "7a") || is(b + 4, "9a"))) return SFS_FILE_FMT_GIF;
        // The first four bytes are the box size, here below 256; the brand follows "ftyp".
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && is(b + 4, "ftyp")) {
            const uint8_t* brand = b + 8;
            if (is(brand, "3gp") || is(brand, "isom") || is(brand, "3gp5") || is(brand, "mp42") ||
                is(brand, "MSNV"))
                return SFS_FILE_FMT_MP4;
            // An unlisted brand still counts as MP4, but only after the MOD tag has had its
            // chance.
            fallback = SFS_FILE_FMT_MP4;
        }
        if (is(b, "FORM") && (is(b + 8, "AIFF") || is(b + 8, "AIFC"))) return SFS_FILE_FMT_AIFF;
        if (is(b, "ID3")) return SFS_FILE_FMT_MP3;
        if (is(b, "OggS")) return SFS_FILE_FMT_OGG;
        if (is(b, "MThd")) return SFS_FILE_FMT_MIDI;
        if (is(b, "Extended Module")) return SFS_FILE_FMT_XM;
        if (mod_tag(f)) return SFS_FILE_FMT_MOD;
    } else {
        static const uint8_t png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        if (is(b, "CRVD") && memcmp(b + 4, zero4, 4) == 0) return SFS_FILE_FMT_CORVID;
        if (is(b, "CSYN") && memcmp(b + 4, zero4, 4) == 0) return SFS_FILE_FMT_CORVIDSYNTH;
        if (is(b, "turoCONT")) return SFS_FILE_FMT_TUROCONT;
        if (is(b, "if.") || (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)) return SFS_FILE_FMT_JPEG;
        if (memcmp(b, png, 8) == 0) return SFS_FILE_FMT_PNG;
        // Bytes 4 to 7 hold the RIFF size and are skipped; the form type at byte 8 tells WAVE from
        // AVI.
        if (is(b, "RIFF") && is(b + 8, "WAVE")) return SFS_FILE_FMT_WAVE;
        if (is(b, "RIFF") && is(b + 8, "AVI ")) return SFS_FILE_FMT_AVI;
        if (b[0] == 0xFF && (b[1] == 0xFB || b[1] == 0xFA)) return SFS_FILE_FMT_MP3;
        if (is(b, "fLaC")) return SFS_FILE_FMT_FLAC;
        // "PK" with 3, 4 starts an archive entry, with 5, 6 an empty archive, and with 7, 8 a
        // split one.
        if (b[0] == 0x50 && b[1] == 0x4B &&
            ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8)))
            return SFS_FILE_FMT_ZIP;
        if (mod_tag(f)) return SFS_FILE_FMT_MOD;
    }
    if (fallback != SFS_FILE_FMT_UNKNOWN) return fallback;
    if (mpeg_after_zeros(f)) return SFS_FILE_FMT_MP3;
    return SFS_FILE_FMT_UNKNOWN;
}

}  // namespace

sfs_file_format sfs_get_file_format(const char* name, sfs_handle f) {
    bool opened = false;
    if (name && f == 0) {
        f = sfs_open(nullptr, name, "rb");
        opened = f != 0;
    }
    // A failed open ends here too, so the caller can't tell it from unrecognised content.
    if (f == 0) return SFS_FILE_FMT_UNKNOWN;
    sfs_file_format fmt = detect(f);
    if (opened)
        sfs_close(f);
    else
        sfs_rewind(f);
    return fmt;
}

const char* sfs_get_mime_type(sfs_file_format fmt) {
    // Numbers without a row get the generic binary type of row 0.
    return fmt >= 1 && fmt <= 16 ? g_formats[fmt].mime : g_formats[0].mime;
}

const char* sfs_get_file_extension(sfs_file_format fmt) {
    return fmt >= 1 && fmt <= 16 ? g_formats[fmt].ext : nullptr;
}

int sfs_get_format_kind(sfs_file_format fmt) {
    // Row 16 is of the OTHER kind as well, so ending at 15 changes no answer.
    return fmt >= 1 && fmt <= 15 ? g_formats[fmt].kind : SFS_FORMAT_KIND_OTHER;
}
