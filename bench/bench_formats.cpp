// Sound decoders against the same work done in-process by hand: WAV as a
// plain read, AIFF as a plain read and byte swap, OGG, MP3 and FLAC through
// the libraries the decoders wrap (vorbisfile, libmpg123, libFLAC), each
// reading the whole file in 4,096-frame requests of 16-bit samples.
#include <FLAC/stream_decoder.h>
#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <vorbis/vorbisfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/formats/sound.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"

namespace {

// Times the decoding of one 20-second stereo signal in five formats, through the engine's sound
// decoder and through a hand-written peer. The first benchmark to run calls setup(), which makes
// the files with sox and the encoders; path_of() gives both sides the same names. Each timed pass
// opens a file, reads it to the end and closes it. A kFixtures row ties together a format's shell
// command, peer and engine format number, and register_all() turns it into two benchmarks before
// main() starts. Both report a "frames" counter, so a decode that stops early stands out beside
// its partner.
const char* kDir = "/tmp/kestrel-bench-formats";

const int kChunk = 4096;  // frames per request
const int kChannels = 2;

// Each peer decodes the whole file and returns the frames it got.
typedef int64_t (*peer_fn)(const char* path, std::vector<uint8_t>& buf);

// A plain read: the data chunk in 4,096-frame requests.
int64_t peer_read(const char* path, long offset, bool swap, std::vector<uint8_t>& buf) {
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    fseek(f, offset, SEEK_SET);
    int64_t frames = 0;
    size_t n;
    const size_t frame = 2 * kChannels;
    while ((n = fread(buf.data(), frame, kChunk, f)) > 0) {
        if (swap) {
            uint16_t* p = (uint16_t*)buf.data();
            // AIFF samples are big-endian: 0x1234 in the file loads as 0x3412 on a little-endian
            // machine, and the swap restores it. The cast drops the bits shifted above 16.
            for (size_t i = 0; i < n * kChannels; i++) p[i] = (uint16_t)(p[i] >> 8 | p[i] << 8);
        }
        frames += (int64_t)n;
    }
    fclose(f);
    return frames;
}

// Where the samples start: after the chunk header of "data" (WAV) or
// "SSND" and its offset and block size (AIFF), found once per file.
long data_offset(const char* path, const char* tag, long extra) {
    char head[4096];
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    size_t n = fread(head, 1, sizeof(head), f);
    fclose(f);
    // Starts past the 12-byte RIFF or FORM header. A "data" tag at byte 36 gives 36 + 8 + 0 = 44,
    // since tag and chunk size take 8 bytes; "SSND" skips 8 more.
    for (size_t i = 12; i + 4 <= n; i++)
        if (memcmp(head + i, tag, 4) == 0) return (long)i + 8 + extra;
    return 0;
}
int64_t peer_wav(const char* path, std::vector<uint8_t>& buf) {
    // Set by the first call and kept, so this peer serves one path per process.
    static long offset = data_offset(path, "data", 0);
    return peer_read(path, offset, false, buf);
}
int64_t peer_aiff(const char* path, std::vector<uint8_t>& buf) {
    static long offset = data_offset(path, "SSND", 8);
    return peer_read(path, offset, true, buf);
}

int64_t peer_ogg(const char* path, std::vector<uint8_t>& buf) {
    OggVorbis_File vf;
    if (ov_fopen(path, &vf) != 0) return -1;
    int64_t bytes = 0;
    int bitstream;
    // The 0, 2, 1 ask for little-endian, 16-bit, signed samples. ov_read may return less than the
    // request, so bytes are summed as they come; 0 at the end and a negative error both stop the
    // loop.
    for (long r; (r = ov_read(&vf, (char*)buf.data(), kChunk * 2 * kChannels, 0, 2, 1, &bitstream)) > 0;)
        bytes += r;
    ov_clear(&vf);
    return bytes / (2 * kChannels);
}

int64_t peer_mp3(const char* path, std::vector<uint8_t>& buf) {
    static bool inited = mpg123_init() == MPG123_OK;
    if (!inited) return -1;
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    if (!mh) return -1;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clearing the formats and then allowing a single one fixes the output at 4 bytes a frame,
    // which the division at the end relies on.
    mpg123_format_none(mh);
    mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    int64_t bytes = -1;
    if (mpg123_open(mh, path) == MPG123_OK) {
        bytes = 0;
        size_t done = 0;
        int r;
        do {
            r = mpg123_read(mh, buf.data(), (size_t)kChunk * 2 * kChannels, &done);
            // Added before r is tested, because a call that ends the loop can still report bytes.
            // MPG123_NEW_FORMAT announces the format and must not end the loop.
            bytes += (int64_t)done;
        } while (r == MPG123_OK || r == MPG123_NEW_FORMAT);
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    return bytes < 0 ? -1 : bytes / (2 * kChannels);
}

// libFLAC hands out whole blocks of 32-bit channels: interleave them into
// 16-bit frames as any caller must.
struct flac_sink {
    std::vector<uint8_t>* buf;
    int64_t frames;
};
FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const data[], void* client) {
    flac_sink* s = (flac_sink*)client;
    int16_t* out = (int16_t*)s->buf->data();
    unsigned n = frame->header.blocksize;
    // Keeps the writes inside buf, while the frame count below takes the block's full size.
    // Reading data[1] needs a stream of at least two channels.
    if (n > (unsigned)kChunk) n = kChunk;
    for (unsigned i = 0; i < n; i++) {
        out[2 * i] = (int16_t)data[0][i];
        out[2 * i + 1] = (int16_t)data[1][i];
    }
    s->frames += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}
// Needed though empty: libFLAC refuses to initialise a decoder without an error callback.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

int64_t peer_flac(const char* path, std::vector<uint8_t>& buf) {
    FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
    if (!dec) return -1;
    flac_sink sink = {&buf, 0};
    int64_t frames = -1;
    if (FLAC__stream_decoder_init_file(dec, path, flac_write, nullptr, flac_error, &sink) ==
            FLAC__STREAM_DECODER_INIT_STATUS_OK &&
        FLAC__stream_decoder_process_until_end_of_stream(dec))
        frames = sink.frames;
    FLAC__stream_decoder_delete(dec);
    return frames;
}

struct fixture {
    const char* name;
    const char* make;  // shell command; %s is the source WAV, %o the output
    peer_fn peer;
    sfs_file_format fmt;
};

const fixture kFixtures[] = {
    {"wav", "cp %s %o", peer_wav, 1},
    {"aiff", "sox %s -t aiff %o", peer_aiff, 2},
    {"ogg", "oggenc -Q -q 3 -o %o %s", peer_ogg, 3},
    {"mp3", "lame --silent -b 128 %s %o", peer_mp3, 4},
    {"flac", "flac -s -f -o %o %s", peer_flac, 5},
};

std::string subst(std::string s, const std::string& src, const std::string& out) {
    // Each search starts again at the front, so a src containing "%s" would keep the loop going
    // for ever; the same holds for out and "%o".
    for (size_t p; (p = s.find("%s")) != std::string::npos;) s.replace(p, 2, src);
    for (size_t p; (p = s.find("%o")) != std::string::npos;) s.replace(p, 2, out);
    return s;
}

std::string path_of(const fixture& f) {
    return std::string(kDir) + "/bench." + f.name;
}

void setup() {
    static bool done = false;
    if (done) return;
    // Set before the work, so a failed set-up is not repeated by the next benchmark, which then
    // finds its file missing and skips.
    done = true;
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    slog_set_switches(1, 1);
    std::string src = std::string(kDir) + "/src.wav";
    std::string cmd = std::string("mkdir -p ") + kDir + " && sox -n -r 44100 -c 2 -b 16 " + src +
                      " synth 20 sine 220-880 pinknoise gain -6 2>/dev/null";
    if (system(cmd.c_str()) != 0) return;
    for (auto& f : kFixtures)
        if (system(subst(f.make, src, path_of(f)).c_str()) != 0) fprintf(stderr, "can't make %s\n", f.name);
}

void BM_Engine(benchmark::State& state, const fixture* f) {
    setup();
    std::string p = path_of(*f);
    std::vector<uint8_t> buf((size_t)kChunk * 8);
    int64_t frames = 0;
    for (auto _ : state) {
        sfs_sound_decoder d;
        memset(&d, 0, sizeof(d));
        if (sfs_sound_decoder_init(nullptr, p.c_str(), 0, f->fmt, 7, &d) != 0) {
            state.SkipWithError("can't open the fixture");
            return;
        }
        int64_t chunk = kChunk;
        // Reset in each pass, so the counter shows one decode (20 s x 44,100 = 882,000 frames for
        // the source) and not a sum over passes.
        frames = 0;
        for (int64_t n; (n = sfs_sound_decoder_read(&d, buf.data(), chunk)) > 0;) frames += n;
        sfs_sound_decoder_deinit(&d);
    }
    state.counters["frames"] = (double)frames;
}

void BM_Peer(benchmark::State& state, const fixture* f) {
    setup();
    std::string p = path_of(*f);
    std::vector<uint8_t> buf((size_t)kChunk * 8);
    int64_t frames = 0;
    for (auto _ : state)
        if ((frames = f->peer(p.c_str(), buf)) < 0) {
            state.SkipWithError("the library can't read the fixture");
            return;
        }
    state.counters["frames"] = (double)frames;
}

int register_all() {
    for (auto& f : kFixtures) {
        benchmark::RegisterBenchmark((std::string("decode/") + f.name + "/engine").c_str(), BM_Engine, &f)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("decode/") + f.name + "/in-process").c_str(), BM_Peer, &f)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return 0;
}
// The initialiser runs before main(), so the benchmarks are registered when the library looks for
// them. The &f pointers stay valid because kFixtures has static storage.
const int g_registered = register_all();

}  // namespace
BENCHMARK_MAIN();
