// Render monitoring: scope rings per module channel, the time ring that maps
// output times to scope positions, the spectrum capture and CPU load peaks.
// Written on the audio thread without locks; readers accept torn samples.
#include <cstring>

#include "base/stime.h"
#include "synth/psynth.h"
#include "synth/psynth_internal.h"

// Copies the block just rendered into the scope ring of each module channel, then adds the chosen
// module's sound to the spectrum buffer. One write position serves all rings, and
// psynth_render_timing pairs it with an output time, so it has to run before this function for the
// pair to mark the block's start. psynth_get_scope searches those pairs to turn a time into a ring
// position. Load measuring is separate: psynth_render_timing takes the start time and
// psynth_update_cpu_load turns the elapsed ticks into peaks.
void psynth_monitor_block(int n, psynth_net* net) {
    if (n <= 0) return;
    int pos = net->scope_pos.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < net->mods_num; i++) {
        psynth_module* m = &net->mods[i];
        if (!(m->flags & PSYNTH_FLAG_EXISTS)) continue;
        // The output module is given no output buffers, so what it receives is shown instead.
        bool is_out = m->flags & PSYNTH_FLAG_OUTPUT;
        int channels = is_out ? m->input_channels : m->output_channels;
        for (int ch = 0; ch < channels && ch < 2; ch++) {
            float* buf = is_out ? m->in_bufs[ch] : m->out_bufs[ch];
            float* ring = m->scope_bufs[ch];
            if (!buf || !ring) break;
            // A marker of 1 or more puts zeros into the ring for the block without reading the
            // buffer.
            int marker = is_out ? m->in_silent_until[ch] : m->out_silent_until[ch];
            int done = 0;
            while (done < n) {
                // The mask works as a wrap only while the ring size is a power of two. A block of
                // 100 frames that starts 30 before the end is written as 30 and then 70.
                int p = (pos + done) & (PSYNTH_SCOPE_SIZE - 1);
                int len = PSYNTH_SCOPE_SIZE - p;
                if (len > n - done) len = n - done;
                if (marker < 1)
                    memcpy(ring + p, buf + done, (size_t)len * sizeof(float));
                else
                    memset(ring + p, 0, (size_t)len * sizeof(float));
                done += len;
            }
        }
    }
    // Moved once, after the loop, because every module must write at the same position.
    net->scope_pos.store((pos + n) & (PSYNTH_SCOPE_SIZE - 1), std::memory_order_relaxed);

    int fm = net->fft_module.load(std::memory_order_relaxed);
    // While fft_ready is set the buffer belongs to its reader, and nothing is written until the
    // flag is cleared.
    if (fm < 0 || (uint32_t)fm >= net->mods_num || !net->fft_buf ||
        net->fft_ready.load(std::memory_order_acquire))
        return;
    psynth_module* m = &net->mods[fm];
    if (!(m->flags & PSYNTH_FLAG_EXISTS)) return;
    bool is_out = m->flags & PSYNTH_FLAG_OUTPUT;
    int channels = is_out ? m->input_channels : m->output_channels;
    // Takes only what still fits: with 1024 frames wanted and 900 present, a block of 256 gives
    // 124 and the rest is dropped.
    int count = net->fft_size - net->fft_pos;
    if (count > n) count = n;
    float* dst = net->fft_buf + net->fft_pos;
    for (int ch = 0; ch < channels && ch < 2; ch++) {
        const float* buf = is_out ? m->in_bufs[ch] : m->out_bufs[ch];
        if (!buf) break;
        if (ch == 0) {
            memcpy(dst, buf, (size_t)count * sizeof(float));
        } else {
            // The second channel is averaged into the first, so the capture is mono at the same
            // level.
            for (int i = 0; i < count; i++) dst[i] = (dst[i] + buf[i]) * 0.5f;
        }
    }
    net->fft_pos += count;
    if (net->fft_pos >= net->fft_size) {
        net->fft_pos = 0;
        // The release order makes the samples visible to a reader that sees the flag through an
        // acquire load.
        net->fft_ready.store(1, std::memory_order_release);
    }
}

void psynth_render_timing(uint32_t out_time, psynth_net* net) {
    if (!net) return;
    if (net->cpu_usage.load(std::memory_order_relaxed)) {
        net->render_start_time = stime_ticks();
        // Bit 0 asks for load per module, whose tick counts start each render from zero.
        if (net->cpu_usage.load(std::memory_order_relaxed) & 1) {
            for (uint32_t i = 0; i < net->mods_num; i++)
                if (net->mods[i].flags & PSYNTH_FLAG_EXISTS) net->mods[i].cpu_ticks = 0;
        }
    }
    int p = (net->time_ring_pos.load(std::memory_order_relaxed) + 1) & 7;
    net->scope_pos_ring[p].store(net->scope_pos.load(std::memory_order_relaxed), std::memory_order_relaxed);
    net->time_ring[p].store(out_time, std::memory_order_relaxed);
    // The index is published last, so a reader that acquires it sees the time and position that
    // belong to it.
    net->time_ring_pos.store(p, std::memory_order_release);
}

static void raise_peak(std::atomic<float>& peak, float v) {
    float cur = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends once v is stored or another thread has put
    // in something at least as high.
    while (v > cur && !peak.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void psynth_update_cpu_load(int frames, psynth_net* net) {
    // Blocks of 16 frames or fewer give no reading, and a rate of zero must not reach the
    // division.
    if (!net || frames <= 16 || net->sampling_freq <= 0) return;
    uint8_t usage = net->cpu_usage.load(std::memory_order_relaxed);
    if (!usage) return;
    // Load is work time over the time the block lasts: 441 frames at 44100 Hz last 10 ms, so 2 ms
    // of work is 20 percent.
    float t = (float)frames / (float)net->sampling_freq;
    if (usage & 1) {
        for (uint32_t i = 0; i < net->mods_num; i++) {
            psynth_module* m = &net->mods[i];
            if (!(m->flags & PSYNTH_FLAG_EXISTS)) continue;
            float load = (float)m->cpu_ticks / (float)STIME_TICKS_PER_SECOND / t * 100.0f;
            if (load > 100.0f) load = 100.0f;
            raise_peak(m->cpu_load, load);
        }
    }
    // The difference is cut to 32 bits, which keeps it right when the tick count wraps during the
    // render.
    float load = (float)(uint32_t)(stime_ticks() - net->render_start_time) / (float)STIME_TICKS_PER_SECOND /
                 t * 100.0f;
    if (load > 100.0f) load = 100.0f;
    raise_peak(net->cpu_load_peak, load);
    raise_peak(net->cpu_load_peak2, load);
}

// Returns the live ring, not a copy, or null when the channel has none. The read position is not
// wrapped, so the caller masks it with the size.
float* psynth_get_scope(int channel, uint32_t* read_pos, int* size, uint32_t mod_num, uint32_t time,
                        psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || channel < 0 || channel > 1) return nullptr;
    bool is_out = m->flags & PSYNTH_FLAG_OUTPUT;
    int channels = is_out ? m->input_channels : m->output_channels;
    if (channel >= channels) return nullptr;
    if (!(is_out ? m->in_bufs[channel] : m->out_bufs[channel])) return nullptr;
    float* ring = m->scope_bufs[channel];
    if (!ring) return nullptr;
    if (read_pos) {
        int best = -1;
        uint32_t best_t = 0;
        int32_t best_d = 0;
        for (int i = 0; i < 8; i++) {
            uint32_t t = net->time_ring[i].load(std::memory_order_relaxed);
            // The signed difference survives a wrap of the clock; a negative one is a block that
            // starts after the wanted time.
            int32_t d = (int32_t)(time - t);
            if (d < 0) continue;
            // Looks for the latest start not after the wanted time: for 1000 among 700, 900 and
            // 1100 it is 900. A stored time of 0 gives way to the next candidate.
            if (best < 0 || best_t == 0 || (t != 0 && d < best_d)) {
                best = i;
                best_t = t;
                best_d = d;
            }
        }
        if (best < 0) {
            best = 0;
            best_t = 0;
        }
        // Ticks past the block's start become frames: 100 ticks at 44100 Hz add 88 to the
        // position.
        uint32_t base = (uint32_t)net->scope_pos_ring[best].load(std::memory_order_relaxed);
        *read_pos = base + (uint32_t)((time - best_t) * (uint32_t)net->sampling_freq / 50000u);
    }
    if (size) *size = PSYNTH_SCOPE_SIZE;
    return ring;
}
