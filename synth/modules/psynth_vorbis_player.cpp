// The "Vorbis player" module type: one OGG Vorbis file kept compressed in
// chunk 0 (so it is saved with the project) and decoded on demand, from
// memory, by up to four voices at a pitch-controlled speed.
#include <cstddef>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/formats/sound.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/sprofile.h"
#include "base/sthread.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// Plays a compressed stream straight from the module's chunk, without keeping a decoded copy. Each
// voice owns a decoder whose callbacks read the shared bytes at that voice's own read_pos; they
// find the voice through cur_slot, which must therefore be set before a libvorbisfile call that
// may reach them. Loading and set-up check the data and then probe its length and rate. A note
// opens or rewinds a decoder, and vp_render steps through the frames that vp_fill decodes, seeks
// to or loops back for, within a work budget earned by output.
#define VP_VOICES 4
// The slot after the voices, so probing a file does not touch the decoder of a voice.
#define VP_PROBE_SLOT 4
// Counted in samples, so it holds 256 mono or 128 stereo frames. It must be a power of two,
// because positions are wrapped with VP_RING - 1.
#define VP_RING 256
// 252 samples, or 126 stereo frames. Decoding starts when at most one unplayed frame is left, so a
// full piece fits in the ring without overwriting that frame.
#define VP_DECODE_BYTES 504
// Decoding work a voice may spend on the audio thread, in decoded frames:
// it earns VP_WORK_PER_FRAME with every frame it puts out (up to
// VP_WORK_MAX). A seek costs about as much as decoding VP_SEEK_FRAMES
// frames, so a voice seeks over gaps longer than that instead of decoding
// them. Up to 24 file frames per output frame (over five octaves above the
// file's rate; less for loops shorter than a second) a voice never runs
// short; beyond, a frame it cannot pay for repeats the last value while the
// position moves on, so the worst voice costs about 24 decoded frames per
// output frame.
#define VP_WORK_PER_FRAME 24
#define VP_SEEK_FRAMES 2048
// 4352, which covers a seek and a return to the start (2048 + 1024) with work left for decoding.
#define VP_WORK_MAX (2 * VP_SEEK_FRAMES + VP_RING)

// The order of the rows in vp_ctls. The fields in vorbis_player_data stand in a different order
// and are tied to the rows by offsetof.
enum {
    VP_CTL_VOLUME,
    VP_CTL_ORIG_SPEED,
    VP_CTL_FINETUNE,
    VP_CTL_TRANSPOSE,
    VP_CTL_INTERP,
    VP_CTL_POLYPHONY,
    VP_CTL_REPEAT,
    VP_CTL_IGNORE_OFF,
};

// One voice: its place in the output, its decoder and the latest decoded samples. An id of -1
// marks a slot that belongs to no note.
struct vorbis_player_slot {
    uint8_t playing;
    int32_t id;
    int32_t vel;
    // The next frame to play, in the same numbering as decoded. With "Repeat" the numbers run on
    // past the end of the file.
    int32_t pos;
    // Fraction of a frame in 65536ths. Together with step_int and step_frac it forms a 16.16
    // fixed-point position.
    int32_t frac;
    int32_t step_int;
    int32_t step_frac;
    OggVorbis_File vf;
    // Set while the decoder holds resources that ov_clear must release. It stays set when the
    // voice ends, so that the next note can rewind instead of opening the stream again.
    uint8_t opened;
    // Belongs to the decoder and is valid only as long as that stays open.
    vorbis_info* vi;
    uint64_t read_pos;
    // Number of the frame that the decoder will deliver next; frames below it have been decoded or
    // skipped.
    int32_t decoded;
    int16_t ring[VP_RING];
    int32_t work;     // decoding work left (see VP_WORK_PER_FRAME)
    int32_t last[2];  // the last value put out per output channel
};

struct vorbis_player_data {
    int32_t ctl_volume;
    int32_t ctl_polyphony;
    int32_t ctl_orig_speed;
    int32_t ctl_finetune;
    int32_t ctl_transpose;
    int32_t ctl_interp;
    int32_t ctl_repeat;
    int32_t ctl_ignore_off;
    vorbis_player_slot slots[VP_VOICES + 1];
    // 1 when no voice is playing. Events that change a sounding note use it to leave early.
    uint8_t no_voice;
    int32_t next_voice;
    int32_t file_rate;
    int32_t file_pitch;
    const uint32_t* table;
    // Shared by the voices, which works because vp_decode copies each piece into the voice's ring
    // at once. Its place right after a pointer also aligns it for the 16-bit access there.
    char decode_buf[VP_DECODE_BYTES];
    ov_callbacks cb;
    // Points into chunk 0 of the module, so it is not freed here, and it must not be used once
    // that chunk is replaced.
    const uint8_t* ogg;
    size_t ogg_size;
    // Length in frames; 0 when it is unknown or there is no data.
    int64_t total;
    uint8_t refused;  // the data failed the stream check: no decoder opens on it
    int32_t cur_slot;
    int32_t suspend;
};

// Returns bytes rather than items, which is the same thing here because libvorbisfile reads with
// an item size of 1. A return of 0 marks the end of the data.
static size_t vorbis_player_read_cb(void* buf, size_t size, size_t count, void* ds) {
    vorbis_player_data* d = (vorbis_player_data*)ds;
    vorbis_player_slot* s = &d->slots[d->cur_slot];
    if (!d->ogg || s->read_pos >= d->ogg_size) return 0;
    size_t want = size * count, left = d->ogg_size - (size_t)s->read_pos;
    if (want > left) want = left;
    memcpy(buf, d->ogg + s->read_pos, want);
    s->read_pos += want;
    return want;
}

// A position at or past the end is stored even though -1 is returned. After a seek to the end, the
// tell callback can then still report the size, and the next read returns 0.
static int vorbis_player_seek_cb(void* ds, ogg_int64_t offset, int whence) {
    vorbis_player_data* d = (vorbis_player_data*)ds;
    vorbis_player_slot* s = &d->slots[d->cur_slot];
    int64_t p = (int64_t)s->read_pos;
    if (whence == SEEK_SET)
        p = offset;
    else if (whence == SEEK_CUR)
        p += offset;
    else
        p = (int64_t)d->ogg_size + offset;
    if (p < 0) p = 0;
    s->read_pos = (uint64_t)p;
    return (uint64_t)p < d->ogg_size ? 0 : -1;
}

// There is no file to close, since the bytes belong to the chunk; only the read position is reset.
static int vorbis_player_close_cb(void* ds) {
    vorbis_player_data* d = (vorbis_player_data*)ds;
    d->slots[d->cur_slot].read_pos = 0;
    return 0;
}

static long vorbis_player_tell_cb(void* ds) {
    vorbis_player_data* d = (vorbis_player_data*)ds;
    return (long)d->slots[d->cur_slot].read_pos;
}

// Reader for the stream check. It takes an explicit position, so it depends on neither cur_slot
// nor a voice's read_pos.
static size_t vp_read_at(void* user, uint64_t pos, void* buf, size_t n) {
    const vorbis_player_data* d = (const vorbis_player_data*)user;
    if (pos >= d->ogg_size) return 0;
    if (n > d->ogg_size - pos) n = d->ogg_size - (size_t)pos;
    memcpy(buf, d->ogg + pos, n);
    return n;
}

// New data (a load or a project's chunk): streams that would crash the
// decoder or its seeks are refused here, off the audio thread.
static void vp_check(vorbis_player_data* d) {
    d->refused = d->ogg && sfs_ogg_check(vp_read_at, d, d->ogg_size) != 0;
}

// Opens a decoder on the slot from the first byte and returns 0 on success. It does not set
// opened, so a caller that succeeds must call ov_clear itself.
static int vp_open(vorbis_player_data* d, int slot) {
    if (d->refused) return -1;
    d->cur_slot = slot;
    d->slots[slot].read_pos = 0;
    return ov_open_callbacks(d, &d->slots[slot].vf, nullptr, 0, d->cb);
}

static void vp_probe_total(vorbis_player_data* d) {
    d->total = 0;
    if (!d->ogg) return;
    if (vp_open(d, VP_PROBE_SLOT) == 0) {
        ogg_int64_t t = ov_pcm_total(&d->slots[VP_PROBE_SLOT].vf, -1);
        // A negative result is an error code and is stored as 0, the mark for an unknown length.
        d->total = t > 0 ? t : 0;
        ov_clear(&d->slots[VP_PROBE_SLOT].vf);
    }
}

// Stores the file's rate and the pitch index whose table frequency comes closest to it. The rate
// stays 1 when the stream cannot be opened.
static void vorbis_player_probe_rate(vorbis_player_data* d) {
    int32_t rate = 1;
    if (d->ogg && vp_open(d, VP_PROBE_SLOT) == 0) {
        vorbis_info* vi = ov_info(&d->slots[VP_PROBE_SLOT].vf, -1);
        if (vi) rate = (int32_t)vi->rate;
        ov_clear(&d->slots[VP_PROBE_SLOT].vf);
    }
    int b = 7679;
    int64_t prev = -1;
    for (int i = 0; i < 7680; i++) {
        // One octave spans 768 entries, and each further octave halves the frequency by a shift;
        // 7680 steps cover ten octaves.
        int64_t f = d->table[i % 768] >> (i / 768);
        int64_t diff = f > rate ? f - rate : rate - f;
        // The frequencies fall as i grows, so the distance to the rate shrinks up to the best
        // match and then grows. The first increase therefore means that the previous index was the
        // closest.
        if (i > 0 && diff > prev) {
            b = i - 1;
            break;
        }
        prev = diff;
    }
    d->file_rate = rate;
    d->file_pitch = b;
}

// Releases the decoders and frees all slots. It has to run before the chunk is replaced, because
// open decoders still read from the old bytes.
static void vp_close_all(vorbis_player_data* d) {
    for (int i = 0; i <= VP_VOICES; i++) {
        vorbis_player_slot* s = &d->slots[i];
        if (s->opened) {
            // ov_clear calls the close callback, which resets the read position of the slot named
            // by cur_slot.
            d->cur_slot = i;
            ov_clear(&s->vf);
        }
        s->opened = 0;
        s->playing = 0;
        s->id = -1;
    }
    d->no_voice = 1;
}

// Keeps the voice count within 1 to VP_VOICES, so the probe slot is never used as a voice.
static int vp_poly(const vorbis_player_data* d) {
    int p = d->ctl_polyphony;
    return p < 1 ? 1 : (p > VP_VOICES ? VP_VOICES : p);
}

// Turns a note pitch into file frames per output frame. The table has 64 steps per semitone: a
// finetune of 128 moves p by 64, and a transpose of 140 moves it by 12 * 64 = 768, a full octave.
static void vp_set_step(vorbis_player_data* d, vorbis_player_slot* s, int32_t pitch, int rate) {
    int32_t p = pitch / 4 - d->ctl_finetune / 2 - (d->ctl_transpose - 128) * 64;
    uint32_t f = psynth_pitch_to_freq(p, d->table);
    // The product is formed in 64 bits because it can exceed 32. A frequency of 44100 at an output
    // rate of 48000 gives 60211, so step_int is 0 and step_frac 60208 once the two lowest bits are
    // dropped.
    uint64_t step = rate > 0 ? ((uint64_t)f * 65536) / (uint64_t)rate : 0;
    s->step_int = (int32_t)(step >> 16);
    s->step_frac = (int32_t)(step & 0xFFFC);
}

static vorbis_player_slot* vp_find(vorbis_player_data* d, int32_t id, int limit) {
    for (int i = 0; i < limit; i++)
        if (d->slots[i].id == id) return &d->slots[i];
    return nullptr;
}

// Starts the stream from its beginning in a free voice. Nothing happens without data, and if the
// decoder cannot be opened the chosen slot is left silent.
static int64_t vp_note_on(vorbis_player_data* d, const psynth_event* e, psynth_net* net) {
    if (!d->ogg) return 0;
    int n = 0;
    if (d->no_voice) {
        // With nothing playing, the choice starts again at slot 0, so single notes keep reusing
        // one open decoder.
        d->next_voice = 0;
    } else {
        // A repeated id first releases its old voice, which makes that slot available to the
        // search below. When note-offs are ignored, the old voice is left to play on.
        if (!d->ctl_ignore_off) {
            if (vorbis_player_slot* old = vp_find(d, e->id, VP_VOICES)) {
                old->playing = 0;
                old->id = -1;
            }
        }
        n = psynth_find_free_voice(&d->next_voice, vp_poly(d),
                                   [d](int i) { return d->slots[i].playing != 0; });
    }
    vorbis_player_slot* s = &d->slots[n];
    // Must precede the seek or open below, whose callbacks read through it.
    d->cur_slot = n;
    s->read_pos = 0;
    bool fresh = false;
    if (s->opened) {
        ov_time_seek(&s->vf, 0);
    } else {
        if (d->refused || ov_open_callbacks(d, &s->vf, nullptr, 0, d->cb) != 0) return 1;
        fresh = true;
    }
    s->playing = 1;
    s->vel = e->note.value;
    s->id = e->id;
    vp_set_step(d, s, e->note.pitch, net->sampling_freq);
    s->pos = 0;
    s->frac = 0;
    if (fresh) s->vi = ov_info(&s->vf, -1);
    s->decoded = 0;
    // A new voice starts with a full budget, so its first frames do not have to be earned.
    s->work = VP_WORK_MAX;
    // Zero, so a voice that runs short before its first frame repeats silence and not the end of
    // the previous note.
    s->last[0] = s->last[1] = 0;
    s->opened = 1;
    // Cleared here and not only in vp_render, so that pitch and velocity events arriving before
    // the next block find the voice.
    d->no_voice = 0;
    return 1;
}

// Decodes one piece into the voice's ring: frames decoded, 0 at the end of
// the stream, -1 on an error.
static long vp_decode(vorbis_player_data* d, vorbis_player_slot* s, int ch) {
    int stream = 0;
    // Asks for signed 16-bit little-endian samples. Streams with more than two channels are
    // treated as errors.
    long n = (ch == 1 || ch == 2) ? ov_read(&s->vf, d->decode_buf, VP_DECODE_BYTES, 0, 2, 1, &stream) : -1;
    if (n <= 0) return n < 0 ? -1 : 0;
    const int16_t* v = (const int16_t*)d->decode_buf;
    // The place follows from the frame number alone, by the same formula that vp_render reads
    // with, so no separate write index is needed. The product is 64-bit because decoded can pass
    // 2^30.
    int at = (int)(((int64_t)s->decoded * ch) & (VP_RING - 1));
    for (long k = 0; k < n / 2; k++) {
        s->ring[at] = v[k];
        at = (at + 1) & (VP_RING - 1);
    }
    // A full stereo piece of 504 bytes counts as 126 frames.
    s->decoded += (int32_t)(n / (2 * ch));
    return n / (2 * ch);
}

// Moves the decoder to the voice's position instead of decoding the frames
// up to it (they would not be heard). The voice's frame numbers restart
// from the file position, so they stay small however far the voice runs.
// 0, or -1 when the position lies past the end without "Repeat".
static int vp_skip(vorbis_player_data* d, vorbis_player_slot* s) {
    // The decoder's file position matches frame number decoded, so the distance from there to pos
    // leads to the wanted file frame. With both at 5000 and pos at 9000, f is 9000; in a file of
    // 8000 frames "Repeat" turns that into 1000.
    int64_t f = (int64_t)ov_pcm_tell(&s->vf) + ((int64_t)s->pos - s->decoded);
    if (f >= d->total) {
        if (!d->ctl_repeat) return -1;
        f %= d->total;
    }
    if (ov_pcm_seek(&s->vf, f) != 0) return -1;
    // vp_fill calls this only for lengths up to 2^30, so the value fits. Equal numbers mean that
    // the ring holds nothing playable, and the loop in vp_fill goes on to decode.
    s->pos = s->decoded = (int32_t)f;
    return 0;
}

// Makes frames pos and pos + 1 of the voice available within its work:
// 1 when they are, 0 when the voice cannot pay for them now, -1 when it
// ended (end of the stream without "Repeat", or a decode error).
static int vp_fill(vorbis_player_data* d, vorbis_player_slot* s, int ch) {
    // Two frames are required because interpolation also reads the one after pos.
    while (s->pos + 1 >= s->decoded) {
        // Without "Repeat" the voice ends with the file, work or not.
        if (!d->ctl_repeat && d->total > 0 &&
            (int64_t)ov_pcm_tell(&s->vf) + ((int64_t)s->pos + 1 - s->decoded) >= d->total)
            return -1;
        if ((int64_t)s->pos + 2 - s->decoded > VP_SEEK_FRAMES) {
            if (d->total > 0 && d->total <= (1 << 30)) {
                // A seek is paid for in full beforehand. Until then the caller repeats its last
                // value and earns more work.
                if (s->work < VP_SEEK_FRAMES) return 0;
                if (vp_skip(d, s) != 0) return -1;
                s->work -= VP_SEEK_FRAMES;
                continue;
            }
            // A stream of unknown length cannot be skipped in: the voice
            // stays within reach of its decoder.
            s->pos = s->decoded + VP_SEEK_FRAMES - 2;
        }
        // A piece may take the budget below zero; the debt is earned back before the next decode.
        if (s->work <= 0) return 0;
        long n = vp_decode(d, s, ch);
        if (n > 0) {
            s->work -= (int32_t)n;
        } else if (n == 0 && d->ctl_repeat) {
            // Back to the start: half a seek's work (nothing to search), or
            // a pass of a shorter file.
            const int32_t cost =
                d->total > 0 && d->total < VP_SEEK_FRAMES / 2 ? (int32_t)d->total : VP_SEEK_FRAMES / 2;
            // The cost is at least 1, so a looping stream that yields no frames uses up its budget
            // instead of keeping this loop running for ever.
            if (s->work < cost) return 0;
            // Only the decoder goes back. The voice's frame numbers run on, so positions in the
            // ring stay continuous across the loop point.
            ov_time_seek(&s->vf, 0);
            s->work -= cost;
        } else {
            return -1;
        }
    }
    return 1;
}

// Mixes the playing voices into the outputs and returns 1 if there was one. The first voice
// overwrites the buffers and the others add to them.
static int64_t vp_render(uint32_t mod_num, vorbis_player_data* d, psynth_net* net) {
    if (d->suspend) return 0;
    psynth_module* m = psynth_get_module(mod_num, net);
    const int frames = m->frames, o = m->offset;
    const int outs = m->output_channels < 2 ? m->output_channels : 2;
    // Assumed until a playing voice is met, so the flag follows voices that ended in an earlier
    // block.
    d->no_voice = 1;
    int64_t r = 0;
    bool first = true;
    for (int vi = 0; vi < vp_poly(d); vi++) {
        vorbis_player_slot* s = &d->slots[vi];
        if (!s->playing) continue;
        d->cur_slot = vi;
        d->no_voice = 0;
        // Copies, so that playing at the original speed does not overwrite the step derived from
        // the note's pitch.
        int32_t step_int = s->step_int, step_frac = s->step_frac;
        const int ch = s->vi ? s->vi->channels : 0;
        if (d->ctl_orig_speed && s->vi && net->sampling_freq > 0) {
            uint32_t st = (uint32_t)((float)s->vi->rate / (float)net->sampling_freq * 65536.0f);
            step_int = (int32_t)(st >> 16);
            step_frac = (int32_t)(st & 0xFFFF);
        }
        const float g = ((float)d->ctl_volume / 256.0f) * ((float)s->vel / 256.0f);
        // At a step of exactly one file frame the fraction never changes, so the samples are
        // passed on directly.
        const bool interp = d->ctl_interp && !(step_int == 1 && step_frac == 0);
        int done = 0;
        // Each pass plays what the ring holds and then asks vp_fill for more.
        while (done < frames && s->playing) {
            const int got = vp_fill(d, s, ch);
            if (got < 0) {
                s->playing = 0;
                s->id = -1;
                // The first voice has to clear the rest of the block, since nothing else has
                // written there and later voices only add.
                if (first)
                    for (int c = 0; c < outs; c++)
                        memset(m->out_bufs[c] + o + done, 0, sizeof(float) * (size_t)(frames - done));
                break;
            }
            if (outs < 1) break;
            int produced = 0;
            int32_t end_pos = s->pos, end_frac = s->frac;
            for (int c = 0; c < outs; c++) {
                float* out = m->out_bufs[c] + o;
                // A mono stream feeds both outputs from its single channel.
                const int cc = ch == 2 ? c : 0;
                // Each output starts from the same position and takes the same steps, so the end
                // position of the last one holds for all.
                int32_t pos = s->pos, frac = s->frac;
                int k = done;
                if (got == 0) {
                    // Out of work: this frame repeats the last value.
                    float y = (float)s->last[c] / 32768.0f * g;
                    if (first)
                        out[k] = y;
                    else
                        out[k] += y;
                    // The position moves on even without new data, so the voice keeps its timing
                    // and resumes where it would have been.
                    frac += step_frac;
                    if (frac >= 65536) {
                        frac -= 65536;
                        pos++;
                    }
                    pos += step_int;
                    k++;
                }
                int32_t v = s->last[c];
                while (got > 0 && k < frames && pos + 1 < s->decoded) {
                    int32_t x0 = s->ring[((int64_t)pos * ch + cc) & (VP_RING - 1)];
                    if (interp) {
                        int32_t x1 = s->ring[((int64_t)(pos + 1) * ch + cc) & (VP_RING - 1)];
                        // Both weights stay below 65536, so the products with 16-bit samples fit
                        // in 32 bits. They add up to 65535, so the result can fall slightly short:
                        // two samples of 1000 at the midpoint give 999.
                        v = ((frac * x1) >> 16) + ((x0 * (65535 - frac)) >> 16);
                    } else {
                        v = x0;
                    }
                    float y = (float)v / 32768.0f * g;
                    if (first)
                        out[k] = y;
                    else
                        out[k] += y;
                    frac += step_frac;
                    if (frac >= 65536) {
                        frac -= 65536;
                        pos++;
                    }
                    pos += step_int;
                    k++;
                }
                // Kept before the gain is applied, so a repeated value follows the current volume
                // and velocity.
                s->last[c] = v;
                produced = k - done;
                end_pos = pos;
                end_frac = frac;
            }
            s->pos = end_pos;
            s->frac = end_frac;
            done += produced;
            s->work += produced * VP_WORK_PER_FRAME;
            if (s->work > VP_WORK_MAX) s->work = VP_WORK_MAX;
            // Long runs with "Repeat" stay in range: the ring's layout
            // repeats every VP_RING frames.
            if (s->decoded > (1 << 30) && s->pos > VP_RING) {
                // Rounded down to a multiple of VP_RING, so each frame keeps its place in the
                // ring. Both numbers drop by the same amount, which leaves the distance between
                // them unchanged.
                const int32_t shift = (s->pos - VP_RING) & ~(VP_RING - 1);
                s->pos -= shift;
                s->decoded -= shift;
            }
        }
        first = false;
        r = 1;
    }
    return r;
}

// Replaces the module's stream with data from an open handle or from a path, and returns 0 once
// the bytes are stored or -1 on failure. The handle takes precedence over the path.
int vorbis_player_load(uint32_t mod_num, const char* path, sfs_handle handle, psynth_net* net) {
    if (!net || mod_num >= net->mods_num) return -1;
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !(m->flags & PSYNTH_FLAG_EXISTS) || !m->data) return -1;
    sfs_handle f = handle;
    size_t size = 0;
    if (f) {
        // A given handle is read from its current position to its end, so the data may sit inside
        // a larger file.
        int64_t cur = sfs_tell(f);
        sfs_seek(f, 0, SEEK_END);
        int64_t end = sfs_tell(f);
        sfs_seek(f, cur, SEEK_SET);
        size = end > cur ? (size_t)(end - cur) : 0;
    } else {
        if (!path) return -1;
        size = (size_t)sfs_get_file_size(path, nullptr);
        if (size == 0) return -1;
        f = sfs_open(nullptr, path, "rb");
        if (!f) return -1;
    }
    int rv = -1;
    if (psynth_lock_module(mod_num, net) != 0) {
        slog_printf("load ogg: no module lock\n");
    } else {
        vorbis_player_data* d = (vorbis_player_data*)psynth_get_module(mod_num, net)->data;
        // Comes first, because the decoders still read the old chunk. The fields below are emptied
        // next, so a failure further on leaves a player without data instead of a pointer to
        // replaced bytes.
        vp_close_all(d);
        d->ogg = nullptr;
        d->ogg_size = 0;
        d->total = 0;
        if (size) psynth_new_chunk(mod_num, 0, size, 0, 0, net);
        uint8_t* chunk = size ? (uint8_t*)psynth_get_chunk(mod_num, 0, net) : nullptr;
        if (chunk) {
            size_t got = sfs_read(chunk, 1, size, f);
            // A short read is padded with zeros, so the chunk holds no uninitialised bytes.
            if (got < size) memset(chunk + got, 0, size - got);
            d->ogg = chunk;
            d->ogg_size = size;
            // The check goes before both probes, since vp_open relies on its verdict.
            vp_check(d);
            vp_probe_total(d);
            vorbis_player_probe_rate(d);
            int b = d->file_pitch;
            // These settings make a note of pitch 15360 play at the file's own rate. With b = 5680
            // the difference is 2000, giving finetune 32 and transpose 99; vp_set_step then
            // computes 3840 - 16 + 1856 = 5680.
            d->ctl_finetune = ((7680 - b) % 64) * 2;
            d->ctl_transpose = (7680 - b) / 64 + 68;
            m = psynth_get_module(mod_num, net);
            m->change_counter++;
            net->change_counter++;
            rv = 0;
        }
        psynth_unlock_module(mod_num, net);
    }
    // Only a file opened here is closed; a handle passed in stays with the caller.
    if (!handle) sfs_close(f);
    return rv;
}

static const psynth_ctl_decl vp_ctls[] = {
    {.name = 80,
     .min = 0,
     .max = 512,
     .def = 256,
     .normal = 256,
     .field = offsetof(vorbis_player_data, ctl_volume)},
    {.name = 410,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(vorbis_player_data, ctl_orig_speed)},
    {.name = 268,
     .min = -128,
     .max = 128,
     .def = 0,
     .normal = 0,
     .field = offsetof(vorbis_player_data, ctl_finetune)},
    {.name = 120,
     .min = 0,
     .max = 256,
     .def = 128,
     .type = PSYNTH_CTL_REAL,
     .normal = 128,
     .show_offset = -128,
     .field = offsetof(vorbis_player_data, ctl_transpose)},
    {.name = 411,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(vorbis_player_data, ctl_interp)},
    {.name = 90,
     .label = 58,
     .min = 1,
     .max = VP_VOICES,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(vorbis_player_data, ctl_polyphony)},
    {.name = 226,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(vorbis_player_data, ctl_repeat)},
    {.name = 479,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(vorbis_player_data, ctl_ignore_off)},
};

static const psynth_module_type vp_type = {
    .name = "Vorbis player",
    .info =
        "OGG Vorbis player. Vorbis is a patent-free and open-source "
        "audio coding format. Better than MP3.",
    .info_ru =
        "Vorbis player - проигрыватель файлов в формате OGG Vorbis "
        "(открытый аналог MP3). Файл сохраняется в памяти модуля, "
        "повторная загрузка с диска не производится.",
    .color = "#0082FF",
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_MUTEX,
    .data_size = sizeof(vorbis_player_data),
    PSYNTH_CTLS(vp_ctls),
};

int64_t psynth_vorbis_player(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&vp_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    vorbis_player_data* d = m ? (vorbis_player_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            d = (vorbis_player_data*)psynth_get_module(mn, net)->data;
            // Includes the probe slot. opened must be 0 before vp_close_all can run, or it would
            // call ov_clear on a decoder that was never opened.
            for (vorbis_player_slot& s : d->slots) {
                s.opened = 0;
                s.playing = 0;
                s.id = -1;
                s.read_pos = 0;
                s.vi = nullptr;
            }
            d->no_voice = 1;
            d->next_voice = 0;
            d->table = psynth_linear_freq_table;
            d->cb.read_func = vorbis_player_read_cb;
            d->cb.seek_func = vorbis_player_seek_cb;
            d->cb.close_func = vorbis_player_close_cb;
            d->cb.tell_func = vorbis_player_tell_cb;
            d->ogg = nullptr;
            d->ogg_size = 0;
            d->total = 0;
            d->suspend = 0;
            d->cur_slot = 0;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE: {
            size_t size = 0;
            // The chunk may have come with a project. Without one the fields are emptied, and the
            // probes then store a length of 0 and a rate of 1.
            d->ogg = (const uint8_t*)psynth_get_chunk(mn, 0, net);
            if (d->ogg && psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) == 0) {
                d->ogg_size = size;
            } else {
                d->ogg = nullptr;
                d->ogg_size = 0;
            }
            vp_check(d);
            vp_probe_total(d);
            vorbis_player_probe_rate(d);
            return 1;
        }
        case PSYNTH_CMD_CLEAN:
        case PSYNTH_CMD_ALL_NOTES_OFF:
            // Voices stop, but their decoders stay open for later notes.
            for (vorbis_player_slot& s : d->slots) {
                s.playing = 0;
                s.id = -1;
            }
            d->no_voice = 1;
            return 1;
        case PSYNTH_CMD_RENDER:
            return vp_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            return vp_note_on(d, e, net);
        case PSYNTH_CMD_SET_PITCH:
            if (d->no_voice) return 0;
            if (vorbis_player_slot* s = vp_find(d, e->id, vp_poly(d))) {
                vp_set_step(d, s, e->note.pitch, net->sampling_freq);
                s->vel = e->note.value;
            }
            return 1;
        case PSYNTH_CMD_SET_VELOCITY:
            if (d->no_voice) return 0;
            if (vorbis_player_slot* s = vp_find(d, e->id, vp_poly(d))) s->vel = e->note.value;
            return 1;
        case PSYNTH_CMD_SET_SAMPLE_OFFSET:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET2: {
            vorbis_player_slot* s = vp_find(d, e->id, vp_poly(d));
            if (!s || !s->opened || d->total <= 0) return 0;
            int64_t word = (uint32_t)e->sample_offset.param;
            // The first command gives the position in frames, the second as a fraction of 32768:
            // with 100000 frames, 16384 means frame 50000.
            int64_t v = e->command == PSYNTH_CMD_SET_SAMPLE_OFFSET ? word : (d->total * word) >> 15;
            if (v > d->total - 1) v = d->total - 1;
            d->cur_slot = (int32_t)(s - d->slots);
            // Only the decoder moves. Frames already in the ring are still played first, while a
            // note that has just started has none and begins at the new place.
            ov_pcm_seek(&s->vf, v);
            return 1;
        }
        case PSYNTH_CMD_NOTE_OFF:
            if (d->no_voice || d->ctl_ignore_off) return 0;
            // Searches all voices and not just the current polyphony, so a note that was started
            // before the polyphony was lowered can still be ended.
            if (vorbis_player_slot* s = vp_find(d, e->id, VP_VOICES)) s->playing = 0;
            return 1;
        case PSYNTH_CMD_SET_CTL:
            if (e->note.ctl == 152) {
                // While this is non-zero, vp_render returns before it touches a voice or decoder,
                // so playback halts and later resumes from the same position.
                d->suspend = e->note.value;
                return 1;
            }
            return 0;
        case PSYNTH_CMD_CLOSE:
            vp_close_all(d);
            return 0;
        default:
            return 0;
    }
}
