// Stand-in module types and helpers for the synth net tests: a generator of
// a deterministic saw, a gain effect, and a probe that logs every command it
// receives. Each keeps its settings in controllers, so tests drive them
// through the normal events.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/smem.h"
#include "base/stime.h"
#include "synth/psynth.h"

namespace synth_test {

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        stime_global_init();
        smem_global_init();
        psynth_global_init();
    }
    void TearDown() override {
        psynth_global_deinit();
        // Nets, modules, chunks and tables all went back to the manager.
        EXPECT_EQ(smem_get_usage(), 0u);
        smem_global_deinit();
    }
};

struct LogEntry {
    int32_t command;
    int32_t offset;  // event offset, or the module's offset for a render
    int32_t frames;  // frames of a render piece
    int32_t id;
    int32_t ctl;
    int32_t value;
};

// Private data of every stand-in. Controllers: 0 level (real, -32768..32767,
// also set by a note-on from its velocity), 1 gain (real 0..256, /256),
// 2 period of the saw (real 1..10000), 3 render answer override (real 0..3,
// 0 = natural), 4 answer to controller events (real 0..1).
struct Data {
    int32_t level;
    int32_t gain;
    int32_t period;
    int32_t answer;
    int32_t ctl_answer;
    int32_t phase;
    int32_t closed;
    int32_t log_num;
    LogEntry log[512];
};

enum { CTL_LEVEL, CTL_GAIN, CTL_PERIOD, CTL_ANSWER, CTL_CTL_ANSWER };

inline Data* data_of(uint32_t mod, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod, net);
    return m ? (Data*)m->data : nullptr;
}

inline void log_event(Data* d, const psynth_event* e, const psynth_module* m) {
    if (!d || d->log_num >= 512) return;
    LogEntry& l = d->log[d->log_num++];
    l.command = e->command;
    l.offset = e->command == PSYNTH_CMD_RENDER ? m->offset : e->offset;
    l.frames = e->command == PSYNTH_CMD_RENDER ? m->frames : 0;
    l.id = e->id;
    l.ctl = e->note.ctl;
    l.value = e->note.value;
}

// Answers shared by the stand-ins for everything but the render.
inline int64_t common(int32_t mod, psynth_event* e, psynth_net* net, const char* name, uint32_t flags,
                      int ins, int outs) {
    psynth_module* m = mod >= 0 ? psynth_get_module((uint32_t)mod, net) : nullptr;
    Data* d = m ? (Data*)m->data : nullptr;
    switch (e->command) {
        case PSYNTH_CMD_GET_DATA_SIZE:
            return sizeof(Data);
        case PSYNTH_CMD_GET_NAME:
            return (int64_t)(intptr_t)name;
        case PSYNTH_CMD_GET_COLOR:
            return (int64_t)(intptr_t) "#10ff80";
        case PSYNTH_CMD_GET_FLAGS:
            return flags;
        case PSYNTH_CMD_GET_INPUTS:
            return ins;
        case PSYNTH_CMD_GET_OUTPUTS:
            return outs;
        case PSYNTH_CMD_INIT:
            psynth_reserve_ctls((uint32_t)mod, 5, net);
            psynth_register_ctl((uint32_t)mod, "Level", "", -32768, 32767, 0, 1, &d->level, -1, 0, net);
            psynth_register_ctl((uint32_t)mod, "Gain", "", 0, 256, 256, 1, &d->gain, -1, 0, net);
            psynth_register_ctl((uint32_t)mod, "Period", "", 1, 10000, 100, 1, &d->period, -1, 0, net);
            psynth_register_ctl((uint32_t)mod, "Answer", "", 0, 3, 0, 1, &d->answer, -1, 0, net);
            psynth_register_ctl((uint32_t)mod, "CtlAnswer", "", 0, 1, 0, 1, &d->ctl_answer, -1, 0, net);
            return 0;
        case PSYNTH_CMD_CLOSE:
            if (d) d->closed = 1;
            return 0;
        case PSYNTH_CMD_NOTE_ON:
            log_event(d, e, m);
            if (d) d->level = e->note.value * 128;
            return 0;
        case PSYNTH_CMD_SET_CTL:
        case PSYNTH_CMD_SET_LOCAL_CTL:
            log_event(d, e, m);
            return d ? d->ctl_answer : 0;
        default:
            if (d && e->command >= PSYNTH_CMD_CLEAN) log_event(d, e, m);
            return 0;
    }
}

// The saw sample of a generator at its phase: level/32768 * (p%period/period - 0.5).
inline float saw(const Data* d, int32_t phase) {
    float lv = (float)d->level / 32768.0f;
    return lv * ((float)(phase % d->period) / (float)d->period - 0.5f);
}

// A generator: channel 0 the saw, channel 1 its negation. Silent (answer 2)
// while its level is 0.
template <int OUTS>
int64_t gen_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command != PSYNTH_CMD_RENDER)
        return common(mod, e, net, OUTS == 1 ? "TestGen" : "TestGen2", PSYNTH_FLAG_GENERATOR, 0, OUTS);
    psynth_module* m = psynth_get_module((uint32_t)mod, net);
    Data* d = (Data*)m->data;
    log_event(d, e, m);
    int r = d->level ? PSYNTH_RENDER_SIGNAL : PSYNTH_RENDER_SILENT;
    for (int i = 0; i < m->frames; i++) {
        float s = saw(d, d->phase + i);
        m->out_bufs[0][m->offset + i] = s;
        if (m->output_channels > 1 && m->out_bufs[1]) m->out_bufs[1][m->offset + i] = -s;
    }
    d->phase += m->frames;
    return d->answer ? d->answer : r;
}

// A stereo gain effect; nothing written while its inputs are silent.
inline int64_t gain_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command != PSYNTH_CMD_RENDER) return common(mod, e, net, "TestGain", PSYNTH_FLAG_EFFECT, 2, 2);
    psynth_module* m = psynth_get_module((uint32_t)mod, net);
    Data* d = (Data*)m->data;
    log_event(d, e, m);
    int end = m->offset + m->frames;
    if (m->in_silent_until[0] >= end && m->in_silent_until[1] >= end) return PSYNTH_RENDER_NOTHING;
    float g = (float)d->gain / 256.0f;
    for (int ch = 0; ch < m->output_channels; ch++)
        for (int i = m->offset; i < end; i++) m->out_bufs[ch][i] = m->in_bufs[ch][i] * g;
    return d->answer ? d->answer : PSYNTH_RENDER_SIGNAL;
}

// A probe with configurable flags: logs every command, renders a constant
// level/32768 in both channels.
inline uint32_t g_probe_flags = 0;
inline uint32_t g_probe_flags2 = 0;
inline int64_t probe_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command == PSYNTH_CMD_GET_FLAGS2) return g_probe_flags2;
    if (e->command != PSYNTH_CMD_RENDER) return common(mod, e, net, "Probe", g_probe_flags, 2, 2);
    psynth_module* m = psynth_get_module((uint32_t)mod, net);
    Data* d = (Data*)m->data;
    log_event(d, e, m);
    for (int ch = 0; ch < m->output_channels; ch++)
        for (int i = 0; i < m->frames; i++) m->out_bufs[ch][m->offset + i] = (float)d->level / 32768.0f;
    return d->answer ? d->answer : (d->level ? PSYNTH_RENDER_SIGNAL : PSYNTH_RENDER_SILENT);
}

inline psynth_net* new_net(uint32_t flags = PSYNTH_NET_FLAG_NO_MIDI, int rate = 44100) {
    psynth_net* net = (psynth_net*)smem_alloc(sizeof(psynth_net));
    memset((void*)net, 0, sizeof(psynth_net));
    psynth_init(flags, rate, 125, 6, nullptr, PSYNTH_BASE_VERSION, net);
    return net;
}

// Sets controller ctl of a module directly (real-value controllers).
inline void set_ctl(uint32_t mod, int ctl, int value, psynth_net* net) {
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_CTL;
    e.note.ctl = (uint16_t)ctl;
    e.note.value = (uint16_t)value;
    psynth_handle_event(mod, &e, net);
}

inline void queue_ctl(uint32_t mod, int ctl, int value, int offset, psynth_net* net) {
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_CTL;
    e.offset = offset;
    e.note.ctl = (uint16_t)ctl;
    e.note.value = (uint16_t)value;
    psynth_add_event(mod, &e, net);
}

inline void render(psynth_net* net, int frames) {
    psynth_render_setup(frames, 0, nullptr, 0, 0, net);
    psynth_render_all(net);
    psynth_clear_event_queues(net);
}

inline std::vector<LogEntry> log_of(uint32_t mod, psynth_net* net, int command) {
    std::vector<LogEntry> v;
    Data* d = data_of(mod, net);
    for (int i = 0; d && i < d->log_num; i++)
        if (command < 0 || d->log[i].command == command) v.push_back(d->log[i]);
    return v;
}

inline void clear_log(uint32_t mod, psynth_net* net) {
    if (Data* d = data_of(mod, net)) d->log_num = 0;
}

}  // namespace synth_test
