// Helpers for the tests of real module types: a net at a given rate with
// one module of a named type, notes and controllers sent as events, and
// renders collected from the module's own outputs.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/psynth.h"
#include "synth_test.h"

namespace module_test {

struct Rig {
    psynth_net* net = nullptr;
    uint32_t mod = 0;
    Rig(const char* type, int rate = 44100, uint32_t version = PSYNTH_BASE_VERSION) {
        net = synth_test::new_net(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, rate);
        net->base_version = version;
        psynth_handler h = psynth_find_module_type(type, nullptr);
        int n = psynth_add_module(-1, h, nullptr, 0, 0, 0, 0, 125, 6, net);
        EXPECT_GT(n, 0);
        mod = (uint32_t)n;
        psynth_do_command(mod, PSYNTH_CMD_SETUP_DONE, net);
        psynth_make_link(0, mod, net);
    }
    ~Rig() { psynth_close(net); }
    psynth_module* m() { return psynth_get_module(mod, net); }

    int64_t send(int command, int id = 0, int pitch = 0, int value = 256, int ctl = 0) {
        psynth_event e{};
        e.command = command;
        e.id = id;
        e.note.ctl = (uint16_t)ctl;
        e.note.value = (uint16_t)value;
        e.note.pitch = pitch;
        return psynth_handle_event(mod, &e, net);
    }
    int64_t note_on(int id, int pitch, int vel = 256) { return send(PSYNTH_CMD_NOTE_ON, id, pitch, vel); }
    int64_t note_off(int id) { return send(PSYNTH_CMD_NOTE_OFF, id); }
    // Sets a controller by its real value (scaled ones converted first,
    // rounded up so that the net's conversion gives the value back).
    void ctl(int n, int value) {
        const psynth_ctl& c = m()->ctls[n];
        int v = value;
        if (c.type == PSYNTH_CTL_SCALED && c.max > c.min)
            v = (int)(((int64_t)(value - c.min) * 32768 + (c.max - c.min - 1)) / (c.max - c.min));
        send(PSYNTH_CMD_SET_CTL, 0, 0, v, n);
        EXPECT_EQ(*c.val, value) << "controller " << n;
    }
    int ctl_value(int n) { return *m()->ctls[n].val; }

    // Renders frames in net blocks; returns the module's outputs (channel 1
    // empty in mono).
    std::vector<float> out[2];
    void render(int frames) {
        for (auto& o : out) o.clear();
        int block = net->max_buf_size;
        while (frames > 0) {
            int n = frames < block ? frames : block;
            synth_test::render(net, n);
            psynth_module* mm = m();
            for (int ch = 0; ch < 2; ch++) {
                if (ch >= mm->output_channels) continue;
                out[ch].insert(out[ch].end(), mm->out_bufs[ch], mm->out_bufs[ch] + n);
            }
            frames -= n;
        }
    }
};

inline float peak(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
    float p = 0;
    for (size_t i = from; i < v.size() && i < to; i++) p = std::max(p, std::fabs(v[i]));
    return p;
}

inline bool all_finite(const std::vector<float>& v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Frequency from the rising zero crossings (linear interpolation between
// samples) over the whole buffer after skip frames.
inline double zero_cross_freq(const std::vector<float>& v, int rate, size_t skip = 0) {
    double first = -1, last = -1;
    int count = 0;
    for (size_t i = skip + 1; i < v.size(); i++) {
        if (v[i - 1] < 0 && v[i] >= 0) {
            double t = (double)(i - 1) + (double)(-v[i - 1]) / (double)(v[i] - v[i - 1]);
            if (first < 0)
                first = t;
            else
                count++;
            last = t;
        }
    }
    if (count == 0) return 0;
    return count * (double)rate / (last - first);
}

}  // namespace module_test
