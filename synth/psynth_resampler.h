// Block-by-block sample-rate conversion with linear interpolation for
// modules that run at a rate of their own. Input buffers are borrowed from
// the net (shared by all resamplers of the net, valid during the calling
// module's own render); two input frames per channel carry over between
// blocks so that blocks join without clicks.
#pragma once
#include <cstdint>

struct psynth_net;
struct psynth_module;

// Mode bits 0..1: the kind.
#define PSYNTH_RESAMPLER_PLAIN 0
#define PSYNTH_RESAMPLER_WINDOWED 1
#define PSYNTH_RESAMPLER_HALF_STEP 2
// Stop for good once the input went silent (until reset).
#define PSYNTH_RESAMPLER_STOP_ON_SILENCE 0x10

#define PSYNTH_RESAMPLER_IDLE 0
#define PSYNTH_RESAMPLER_RUNNING 1
#define PSYNTH_RESAMPLER_STOPPED 255

struct psynth_resampler {
    psynth_net* net;
    psynth_module* mod;
    int32_t mode;
    int32_t src_rate;
    int32_t dst_rate;
    int32_t ratio;        // input frames per output frame, 16.16
    int32_t in_buf_size;  // frames the borrowed buffers must hold
    int32_t in_frames;    // new input frames of the current block
    int64_t step_total;   // out_frames * ratio
    int32_t pos;          // 16.16 read position from the buffer start (history included)
    float hist[2][2];     // last two input frames per channel
    int32_t silent_in;
    int32_t hist_len;  // silent input frames that flush the history
    int32_t want_in;
    int32_t window;         // windowed kind: frames kept between blocks
    float* window_bufs[2];  // windowed kind: the kept frames, window floats each
    uint8_t clean;          // window buffers known to be zero
    int32_t carry;          // windowed kind: interpolation start inside the window
    int32_t out_frames;
    uint8_t state;  // PSYNTH_RESAMPLER_IDLE / _RUNNING / _STOPPED
};

// Null for a bad or free module, or when memory runs out. ratio 0: computed
// from the rates.
psynth_resampler* psynth_resampler_new(psynth_net* net, uint32_t mod_num, int src_rate, int dst_rate,
                                       int ratio, int mode);
int psynth_resampler_change(psynth_resampler* r, int src_rate, int dst_rate, int ratio, int mode);
void psynth_resampler_reset(psynth_resampler* r);
void psynth_resampler_remove(psynth_resampler* r);
// The borrowed input buffer of channel 0 or 1; new input goes at buffer +
// 2 + window. The net's buffers are sized when a resampler is made or
// changed; off the render they also grow here when needed. Null for other
// channels or no memory.
float* psynth_resampler_input_buf(psynth_resampler* r, int channel);
// Frames of new input for this block. out_frames > 0: that many output
// frames are wanted; 0: n input frames are given and yield what they yield.
// The answer always fits the borrowed buffers: a caller asking for more
// than one block's worth may get fewer output frames (r->out_frames) or,
// input-driven, a smaller n, and asks again for the rest.
int psynth_resampler_input_size(psynth_resampler* r, int n, int out_frames);
// in_result: the source's render result (0..3). 1 when output frames were
// written from out_offset on, 0 when nothing was written.
int psynth_resampler_process(psynth_resampler* r, int in_result, float** in, float** out, int channels,
                             int out_offset);
