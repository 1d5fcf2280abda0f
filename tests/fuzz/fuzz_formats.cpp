// libFuzzer entry for the sound decoders, the JPEG loader and the file-type
// detector: one source, built once per target with FUZZ_TARGET set to
// 1..5 (decoder format), 11 (JPEG) or 0 (detection). The OGG target also
// sets page checksums after mutating, so structure reaches the decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/formats/detect.h"
#include "base/formats/jpeg.h"
#include "base/formats/sound.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"

#ifndef FUZZ_TARGET
#define FUZZ_TARGET 0
#endif

static void fuzz_init() {
    static bool done = false;
    if (done) return;
    done = true;
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    slog_set_switches(1, 1);
}

// Reads at most this many frames per input, so a long valid stream stays quick.
static const int64_t MAX_FRAMES = 1 << 18;

#if FUZZ_TARGET == 3
#include <ogg/ogg.h>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// Mutations break page checksums, so most OGG inputs would end at the
// stream check; every other input gets its pages' checksums set again and
// reaches vorbisfile with whatever structure the mutation made.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed & 1) return size;
    for (size_t p = 0; p + 27 <= size; p++) {
        if (memcmp(data + p, "OggS", 4) != 0) continue;
        const size_t hlen = 27 + (size_t)data[p + 26];
        if (p + hlen > size) break;
        size_t body = 0;
        for (size_t i = 27; i < hlen; i++) body += data[p + i];
        if (p + hlen + body > size) break;
        ogg_page og;
        og.header = data + p;
        og.header_len = (long)hlen;
        og.body = data + p + hlen;
        og.body_len = (long)body;
        ogg_page_checksum_set(&og);
    }
    return size;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    void* block = smem_alloc(size ? size : 1);
    if (!block) return 0;
    if (size) memcpy(block, data, size);
    sfs_handle f = sfs_open_in_memory(nullptr, block, size);
    if (size == 0) sfs_close(f), f = sfs_open_in_memory(nullptr, block, 0);
#if FUZZ_TARGET == 0
    sfs_get_file_format(nullptr, f);
#elif FUZZ_TARGET == 11
    for (uint32_t fmt = 0; fmt < 3; fmt++) {
        jpeg_image img = {};
        img.format = fmt;
        sfs_rewind(f);
        jpeg_load(nullptr, nullptr, f, &img, JPEG_LOAD_ORIENTATION);
        smem_free(img.pixels);
        if (img.width > 2048 || img.height > 2048) break;
    }
#else
    sfs_sound_decoder d;
    memset(&d, 0, sizeof(d));
    if (sfs_sound_decoder_init(nullptr, nullptr, f, FUZZ_TARGET, 7, &d) == 0) {
        static uint8_t buf[4096 * 64];
        int64_t per = d.output_frame_size ? (int64_t)(sizeof(buf) / d.output_frame_size) : 0;
        if (per > 997) per = 997;
        int64_t total = 0;
        while (per > 0 && total < MAX_FRAMES) {
            int64_t n = sfs_sound_decoder_read(&d, buf, per);
            if (n <= 0) break;
            total += n;
        }
        if (d.length) {
            d.seek(&d, d.length / 2);
            d.tell(&d);
            if (per > 0) sfs_sound_decoder_read(&d, buf, per);
        }
        sfs_sound_decoder_deinit(&d);
    }
#endif
    sfs_close(f);
    smem_free(block);
    return 0;
}
