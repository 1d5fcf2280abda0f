// The net render: module 0 pulls its inputs along the links, every module
// renders once per block between its queued events, and silence markers
// keep silent buffers from being copied, mixed or scanned. Runs on the audio
// thread: no allocation, no blocking lock, no logging.
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "base/sthread.h"
#include "base/stime.h"
#include "synth/psynth.h"
#include "synth/psynth_internal.h"

// A sample above this magnitude is signal.
static const float kSilenceThreshold = 1.0f / 1048576.0f;

// Denormals cost dozens of cycles each in decaying tails; flush them.
static void flush_denormals() {
#if defined(__x86_64__) || defined(__i386__)
    // Sets flush-to-zero for results and denormals-are-zero for operands. The register belongs to
    // the thread, so this has to run on the thread that renders.
    _mm_setcsr(_mm_getcsr() | 0x8040);
#elif defined(__aarch64__)
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    __asm__ volatile("msr fpcr, %0" ::"r"(fpcr | (1ull << 24)));
#endif
}

// Must run before psynth_render_all, which takes its block length from buf_size. Only the pointer
// to the input is kept, so that buffer has to stay readable until the block is done.
void psynth_render_setup(int frames, uint32_t out_time, const void* in_buf, int in_type, int in_channels,
                         psynth_net* net) {
    if (!net) return;
    // Every channel buffer holds max_buf_size frames; a longer block would
    // write past them.
    if (frames < 0) frames = 0;
    if (frames > net->max_buf_size) frames = net->max_buf_size;
    net->buf_size = frames;
    net->out_time = out_time;
    net->in_buf = in_buf;
    net->in_type = in_type;
    net->in_channels = in_channels;
    net->render_counter++;
}

static void copy_frames(float* dst, const float* src, int from, int to) {
    // The test also protects the size: a negative difference converted to size_t would become a
    // huge copy.
    if (to > from) memcpy(dst + from, src + from, (size_t)(to - from) * sizeof(float));
}

static void add_frames(float* dst, const float* src, int from, int to) {
    for (int i = from; i < to; i++) dst[i] += src[i];
}

// Mixes the source's outputs into the destination's inputs for a block of n
// frames. signal[j] says whether channel j already got a signal this block.
// With own_inputs only the markers follow the sources.
static void mix_source(psynth_module* dst, const psynth_module* src, int n, bool* signal, bool own_inputs) {
    int ins = dst->input_channels > 2 ? 2 : dst->input_channels;
    for (int j = 0; j < ins; j++) {
        float* d = dst->in_bufs[j];
        if (!d) continue;
        if (src->output_channels <= 0) continue;
        // A destination channel beyond the source's count takes the source's last channel, so a
        // mono source reaches both inputs.
        int sc = j < src->output_channels ? j : src->output_channels - 1;
        if (sc > 1) sc = 1;
        const float* s = src->out_bufs[sc];
        if (!s) continue;
        int sm = src->out_silent_until[sc];
        if (sm < 0) sm = 0;
        int32_t& dm = dst->in_silent_until[j];
        // The first source with signal overwrites the channel instead of adding to it, so
        // leftovers of the previous block need no separate clearing.
        if (!signal[j]) {
            if (sm >= n) {
                if (!own_inputs) psynth_zero(d, dm, n);
                dm = n;
            } else {
                if (!own_inputs) {
                    // Only the gap between the two markers can hold old data in the silent front.
                    // With n 256, dm 100 and sm 160, frames 100 to 160 are cleared, 160 to 256 are
                    // copied, and the marker becomes 160.
                    psynth_zero(d, dm, sm);
                    copy_frames(d, s, sm, n);
                }
                dm = sm;
                signal[j] = true;
            }
        } else if (sm < n) {
            // Adding starts where the source's signal starts, and the marker drops to the earlier
            // of the two. If dm is 160 and sm is 64, frames 64 to 160 are added onto silence and
            // the marker becomes 64.
            if (!own_inputs) add_frames(d, s, sm, n);
            if (sm < dm) dm = sm;
        }
    }
}

// Turns a handler's result for one piece into the out_silent_until markers that mix_source relies
// on. Pieces have to be applied in frame order, because a marker moves forward only when it lies
// inside the current piece.
void psynth_apply_render_result(int first, int count, int result, psynth_module* mod) {
    if (!mod) return;
    int f = first, e = first + count;
    for (int ch = 0; ch < mod->output_channels && ch < 2; ch++) {
        float* b = mod->out_bufs[ch];
        if (!b) continue;
        int32_t& mk = mod->out_silent_until[ch];
        int r = result;
        if (count <= 0) {
            if (r == PSYNTH_RENDER_SIGNAL && mk > f) mk = f;
            continue;
        }
        // The result is resolved per channel, so the left channel can carry signal while the right
        // stays silent. The scan stops at the first sample above the threshold.
        if (r == PSYNTH_RENDER_CHECK) {
            r = PSYNTH_RENDER_SILENT;
            for (int i = f; i < e; i++) {
                if (fabsf(b[i]) > kSilenceThreshold) {
                    r = PSYNTH_RENDER_SIGNAL;
                    break;
                }
            }
        }
        if (r == PSYNTH_RENDER_SIGNAL) {
            if (mk > f) mk = f;
        } else {
            // The handler wrote nothing, so old samples past the marker must be cleared. For the
            // piece 64 to 128 with the marker at 96, frames 96 to 128 are cleared and the marker
            // moves to 128.
            if (r == PSYNTH_RENDER_NOTHING) psynth_zero(b, mk > f ? mk : f, e);
            // A marker before the piece means sound was already found earlier in the block, and
            // later silence must not hide it.
            if (mk >= f && mk < e) mk = e;
        }
    }
}

// Inputs are zero from max(marker, from) to the block end in every channel.
static bool inputs_zero_from(const psynth_module* m, int from, int n) {
    for (int ch = 0; ch < 2; ch++) {
        const float* b = m->in_bufs[ch];
        if (!b) continue;
        int start = m->in_silent_until[ch] > from ? m->in_silent_until[ch] : from;
        for (int i = start < 0 ? 0 : start; i < n; i++)
            if (b[i] != 0.0f) return false;
    }
    return true;
}

// Clearing starts at the marker, so a channel already silent for the whole block costs almost
// nothing.
static void silence_inputs(psynth_module* m, int n) {
    for (int ch = 0; ch < 2; ch++) {
        if (!m->in_bufs[ch]) continue;
        psynth_zero(m->in_bufs[ch], m->in_silent_until[ch], n);
        m->in_silent_until[ch] = n;
    }
}

// Every path that has set RENDERING must end here. psynth_render_all clears only RENDERED between
// blocks, so a leftover RENDERING bit would make the module answer -1 in every later block. The
// visual state and change counter are touched only when something differs.
static void finish_module(psynth_module* m) {
    uint8_t rs = m->render_state;
    uint8_t vs = m->visual_state.load(std::memory_order_relaxed);
    uint8_t nvs = (uint8_t)(vs & ~(PSYNTH_VS_MUTED | PSYNTH_VS_SOLO | PSYNTH_VS_BYPASS));
    if (rs & PSYNTH_RT_MUTED) nvs |= PSYNTH_VS_MUTED;
    if (rs & PSYNTH_RT_SOLO) nvs |= PSYNTH_VS_SOLO;
    if (rs & PSYNTH_RT_BYPASS) nvs |= PSYNTH_VS_BYPASS;
    if (nvs != vs) {
        m->visual_state.store(nvs, std::memory_order_relaxed);
        m->change_counter.fetch_add(1, std::memory_order_relaxed);
    }
    m->render_state = (uint8_t)((rs & ~PSYNTH_RT_RENDERING) | PSYNTH_RT_RENDERED);
}

// Renders frames [offset, offset + frames) with fn and tracks its silence.
static void render_piece(uint32_t mod_num, psynth_handler fn, int from, int frames, psynth_net* net) {
    psynth_module* m = &net->mods[mod_num];
    m->offset = from;
    m->frames = frames;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    int r = (int)fn((int32_t)mod_num, &e, net);
    m = &net->mods[mod_num];
    psynth_apply_render_result(from, frames, r, m);
    // A muted module still runs, so its internal state moves on. The first call pulls the marker
    // back to where the handler wrote, and this second one then clears exactly those frames;
    // without the first, the marker could still claim silence.
    if (m->render_state & PSYNTH_RT_MUTED) psynth_apply_render_result(from, frames, PSYNTH_RENDER_NOTHING, m);
}

// Renders one module after first rendering its sources, depth first. Returns -1 only when the
// module is already being rendered further up the call chain, which means the links form a loop;
// the caller then goes without that input.
int psynth_render_module(uint32_t mod_num, psynth_net* net) {
    if (!net || mod_num >= net->mods_num) return 0;
    psynth_module* m = &net->mods[mod_num];
    if (!(m->flags & PSYNTH_FLAG_EXISTS)) return 0;
    if (m->render_state & PSYNTH_RT_RENDERED) return 0;
    if (m->render_state & PSYNTH_RT_RENDERING) return -1;
    const int n = net->buf_size;

    uint8_t rs = m->render_state;
    rs = (uint8_t)((rs & (PSYNTH_RT_RENDERED | 0xE0)) | PSYNTH_RT_RENDERING);
    // NO_MUTE exempts the module from solo and bypass here as well as from mute.
    if (!(m->flags & PSYNTH_FLAG_NO_MUTE)) {
        if (m->flags & PSYNTH_FLAG_MUTE) rs |= PSYNTH_RT_MUTED;
        if (m->flags & PSYNTH_FLAG_SOLO) rs |= PSYNTH_RT_SOLO;
        if (m->flags & PSYNTH_FLAG_BYPASS) rs |= PSYNTH_RT_BYPASS;
    }
    // Has to be stored before the inputs are pulled, since the recursion recognises a loop by the
    // RENDERING bit.
    m->render_state = rs;

    // Pull the inputs.
    bool signal[2] = {false, false};
    // In bypass the input buffers are what gets copied to the output, so they need the real mix
    // even if the module normally provides its own.
    bool own = (m->flags & PSYNTH_FLAG_OWN_INPUTS) && !(m->render_state & PSYNTH_RT_BYPASS);
    for (int32_t i = 0; m->input_links && i < m->input_links_num; i++) {
        int32_t src = m->input_links[i];
        if (src < 0 || (uint32_t)src >= net->mods_num) continue;
        psynth_module* s = &net->mods[src];
        // A link between two feedback modules is neither followed nor mixed, which keeps an
        // intended loop from recursing. Only the solo state passes through.
        if ((m->flags & PSYNTH_FLAG_FEEDBACK) && (s->flags & PSYNTH_FLAG_FEEDBACK)) {
            if (s->render_state & PSYNTH_RT_SOLO) m->render_state |= PSYNTH_RT_SOLO;
            continue;
        }
        if (!(s->render_state & PSYNTH_RT_RENDERED)) {
            if (psynth_render_module((uint32_t)src, net) == -1) continue;
        }
        // Solo spreads downstream: an effect fed by a soloed module counts as soloed too,
        // otherwise solo mode would mute it and cut off the sound.
        if (s->render_state & PSYNTH_RT_SOLO) m->render_state |= PSYNTH_RT_SOLO;
        if (s->render_state & PSYNTH_RT_RENDERED) mix_source(m, s, n, signal, own);
    }

    // The lock is taken only after the sources have rendered, so it is not held during the
    // recursion.
    if ((m->flags & PSYNTH_FLAG_MUTEX) && m->mutex) {
        if (smutex_trylock(m->mutex) != 0) {
            // An editor holds the module: silent block, its events are lost.
            psynth_silence_outputs(m, n);
            finish_module(m);
            return 0;
        }
    }

    // With no signal from the links, an effect's input buffers may still hold the previous block,
    // so they are cleared before the handler reads them.
    if ((m->flags & PSYNTH_FLAG_EFFECT) && !signal[0] && !signal[1] &&
        !(m->render_state & PSYNTH_RT_INPUTS_SET))
        silence_inputs(m, n);

    if (m->flags & PSYNTH_FLAG_INITIALIZED) {
        uint32_t t0 = 0;
        bool measure = net->cpu_usage.load(std::memory_order_relaxed) & 1;
        // Timing starts after the inputs were pulled, so the sources' render time is not charged
        // to this module.
        if (measure) t0 = stime_ticks();
        if (!(m->flags & PSYNTH_FLAG_NO_MUTE)) {
            // In solo mode a module stays audible only if it is soloed, directly or through its
            // inputs, and is not muted itself.
            if (net->solo_mode && !((m->render_state & PSYNTH_RT_SOLO) && !(m->flags & PSYNTH_FLAG_MUTE)))
                m->render_state |= PSYNTH_RT_MUTED;
            if ((m->render_state & PSYNTH_RT_MUTED) && (m->flags2 & PSYNTH_FLAG2_GET_RENDER_NOTICE)) {
                psynth_event e{};
                e.command = PSYNTH_CMD_RENDER_NOTICE;
                m->handler((int32_t)mod_num, &e, net);
                m = &net->mods[mod_num];
            }
        }
        psynth_handler fn = (m->render_state & PSYNTH_RT_BYPASS) ? psynth_bypass_handler : m->handler;
        bool renders = !(m->flags & PSYNTH_FLAG_NO_RENDER);

        // Stable insertion sort of the queue by offset.
        uint32_t count = m->events_num;
        int32_t* q = m->events;
        // The queue holds indexes into net->events, so only the indexes move. Just strictly later
        // offsets are shifted, which keeps events with equal offsets in the order they were
        // queued.
        for (uint32_t i = 1; q && i < count; i++) {
            int32_t idx = q[i];
            int32_t off = net->events[idx].offset;
            uint32_t j = i;
            while (j > 0 && net->events[q[j - 1]].offset > off) {
                q[j] = q[j - 1];
                j--;
            }
            q[j] = idx;
        }

        // Comes after the sort, so the queue it finds is already in time order.
        if (m->midi_out_port >= 0) psynth_midi_out_events(mod_num, net);

        // First frame not yet rendered. With n 256 and events at 0, 64, 64 and 300, the first
        // event precedes all sound, frames 0 to 64 render, both events at 64 run back to back,
        // frames 64 to 256 render, and the last event runs at 256.
        int offset = 0;
        // The count was read before any handler ran, so events that handlers add to this queue
        // meanwhile are not reached by this loop.
        for (uint32_t i = 0; i < count; i++) {
            m = &net->mods[mod_num];
            // A copy: handlers may queue events (and so move the array).
            psynth_event e = net->events[m->events[i]];
            // An event outside the block takes effect at its nearest edge.
            int eo = e.offset < 0 ? 0 : (e.offset > n ? n : e.offset);
            if (eo - offset > 0 && renders) render_piece(mod_num, fn, offset, eo - offset, net);
            if (eo > offset) offset = eo;
            m = &net->mods[mod_num];
            int64_t answer = m->handler((int32_t)mod_num, &e, net);
            m = &net->mods[mod_num];
            psynth_apply_event_defaults(mod_num, &e, answer, net);
            // Viewers of the module re-read its controllers after a queued
            // change, whoever applied it.
            if (e.command == PSYNTH_CMD_SET_CTL || e.command == PSYNTH_CMD_SET_LOCAL_CTL)
                m->change_counter.fetch_add(1, std::memory_order_relaxed);
            // A bypass change switches the render function from the next piece on. After a clean
            // event, inputs that are zero for the rest of the block are marked silent throughout;
            // the frames before the event have already been rendered, so clearing them loses
            // nothing.
            if (e.command == PSYNTH_CMD_SET_MODULE_BITS || e.command == PSYNTH_CMD_CLEAR_MODULE_BITS)
                fn = (m->render_state & PSYNTH_RT_BYPASS) ? psynth_bypass_handler : m->handler;
            else if (e.command == PSYNTH_CMD_CLEAN && inputs_zero_from(m, offset, n))
                silence_inputs(m, n);
        }
        // Renders the rest of the block, or all of it when no events were queued.
        if (offset < n && renders) render_piece(mod_num, fn, offset, n - offset, net);
        m = &net->mods[mod_num];
        if (measure) m->cpu_ticks += stime_ticks() - t0;
    }

    if ((m->flags & PSYNTH_FLAG_MUTEX) && m->mutex) smutex_unlock(m->mutex);
    finish_module(m);
    return 0;
}

// Renders one block for the whole net, using the length stored by psynth_render_setup. The result
// is left in the input buffers of module 0.
void psynth_render_all(psynth_net* net) {
    if (!net || !net->mods) return;
    // Offline renders too: nothing inside a render may allocate, so an
    // event burst or a scratch buffer behaves the same in both.
    int was_realtime = sthread_set_realtime(1);
    flush_denormals();
    const int n = net->buf_size;
    net->solo_mode = 0;
    // This pass must finish before any module renders: a stale RENDERED bit would make a module
    // skip the block, and solo_mode must already reflect every module's flag.
    for (uint32_t i = 0; i < net->mods_num; i++) {
        psynth_module* m = &net->mods[i];
        if (!(m->flags & PSYNTH_FLAG_EXISTS)) continue;
        m->render_state &= (uint8_t)~PSYNTH_RT_RENDERED;
        if (m->flags & PSYNTH_FLAG_SOLO) net->solo_mode = 1;
        if (m->flags & PSYNTH_FLAG_GET_BEFORE_RENDER) psynth_do_command(i, PSYNTH_CMD_BEFORE_RENDER, net);
    }

    psynth_module* out = &net->mods[0];
    if ((out->flags & PSYNTH_FLAG_EXISTS) &&
        !(out->render_state & (PSYNTH_RT_RENDERING | PSYNTH_RT_RENDERED))) {
        // Module 0 only mixes here and its handler is not asked to render. The bit makes a link
        // leading back to it return -1 instead of recursing.
        out->render_state |= PSYNTH_RT_RENDERING;
        bool signal[2] = {false, false};
        for (int32_t i = 0; out->input_links && i < out->input_links_num; i++) {
            int32_t src = out->input_links[i];
            if (src < 0 || (uint32_t)src >= net->mods_num) continue;
            psynth_module* s = &net->mods[src];
            if (!(s->render_state & PSYNTH_RT_RENDERED)) psynth_render_module((uint32_t)src, net);
            out = &net->mods[0];
            if (!(s->render_state & PSYNTH_RT_RENDERED)) continue;
            mix_source(out, s, n, signal, false);
        }
        int ins = out->input_channels > 2 ? 2 : out->input_channels;
        for (int ch = 0; ch < ins; ch++) {
            float* b = out->in_bufs[ch];
            if (!b) continue;
            // A channel that got no signal is cleared from its marker on, so sound from the
            // previous block does not repeat.
            if (!signal[ch]) {
                psynth_zero(b, out->in_silent_until[ch], n);
                if (out->in_silent_until[ch] < n) out->in_silent_until[ch] = n;
            } else if (const int32_t gv = net->global_volume.load(std::memory_order_relaxed); gv != 256) {
                // 256 is unity gain, for which this step is skipped; 128 halves the signal. Frames
                // before the marker are silent and need no scaling.
                float v = (float)gv / 256.0f;
                int from = out->in_silent_until[ch] < 0 ? 0 : out->in_silent_until[ch];
                for (int i = from; i < n; i++) b[i] *= v;
            }
        }
        out->render_state = (uint8_t)((out->render_state & ~PSYNTH_RT_RENDERING) | PSYNTH_RT_RENDERED);
    }

    // Modules with no path to the output still have to process their events and render. Those
    // already pulled through links return at once.
    for (uint32_t i = 1; i < net->mods_num; i++) psynth_render_module(i, net);

    // Runs after the loop above, when the modules' buffers and markers for this block are settled.
    if (!(net->flags & PSYNTH_NET_FLAG_NO_VISUAL)) psynth_monitor_block(n, net);
    sthread_set_realtime(was_realtime);
}
