// Helpers for the tests of effect module types: a source module that plays
// a signal the test gives (silence after its end), linked into the effect
// under test, and the effect's outputs collected block by block.
#pragma once
#include <functional>

#include "module_test.h"

namespace effect_test {

struct SourceData {
    const std::vector<float>* sig[2];
    int64_t pos;
};

inline int64_t source_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    psynth_module* m = mod >= 0 ? psynth_get_module((uint32_t)mod, net) : nullptr;
    switch (e->command) {
        case PSYNTH_CMD_GET_DATA_SIZE:
            return sizeof(SourceData);
        case PSYNTH_CMD_GET_NAME:
            return (int64_t)(intptr_t) "TestSource";
        case PSYNTH_CMD_GET_COLOR:
            return (int64_t)(intptr_t) "#000000";
        case PSYNTH_CMD_GET_INPUTS:
            return 0;
        case PSYNTH_CMD_GET_OUTPUTS:
            return 2;
        case PSYNTH_CMD_GET_FLAGS:
            return PSYNTH_FLAG_GENERATOR;
        case PSYNTH_CMD_RENDER:
            break;
        default:
            return 0;
    }
    SourceData* d = (SourceData*)m->data;
    bool any = false;
    for (int ch = 0; ch < 2; ch++) {
        const std::vector<float>* s = d->sig[ch];
        for (int i = 0; i < m->frames; i++) {
            size_t p = (size_t)(d->pos + i);
            float v = (s && p < s->size()) ? (*s)[p] : 0.0f;
            m->out_bufs[ch][m->offset + i] = v;
            any = any || v != 0.0f;
        }
    }
    d->pos += m->frames;
    return any ? PSYNTH_RENDER_SIGNAL : PSYNTH_RENDER_NOTHING;
}

struct Fx : module_test::Rig {
    uint32_t src = 0;
    std::vector<float> sig[2];
    explicit Fx(const char* type, int rate = 44100, uint32_t version = PSYNTH_BASE_VERSION)
        : Rig(type, rate, version) {
        int n = psynth_add_module(-1, source_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
        EXPECT_GT(n, 0);
        src = (uint32_t)n;
        psynth_make_link(mod, src, net);
        SourceData* d = (SourceData*)psynth_get_module(src, net)->data;
        d->sig[0] = &sig[0];
        d->sig[1] = &sig[1];
    }
    // The same signal on both channels.
    void input(const std::vector<float>& s) { sig[0] = sig[1] = s; }
    void input(const std::vector<float>& l, const std::vector<float>& r) {
        sig[0] = l;
        sig[1] = r;
    }
    // Renders and also keeps the answers of the effect's render per block.
    std::vector<int> answers;
    void run(int frames, int block = 0) {
        for (auto& o : out) o.clear();
        if (block <= 0) block = net->max_buf_size;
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
    // Sets a controller by its raw 0..32768 event value (or a real value).
    void raw(int n, int v) { send(PSYNTH_CMD_SET_CTL, 0, 0, v, n); }
};

inline std::vector<float> impulse(size_t len, size_t at = 0, float v = 1.0f) {
    std::vector<float> s(len, 0.0f);
    if (at < len) s[at] = v;
    return s;
}

inline std::vector<float> sine(size_t len, double freq, int rate, float amp = 0.5f) {
    std::vector<float> s(len);
    for (size_t i = 0; i < len; i++) s[i] = amp * (float)std::sin(2 * M_PI * freq * (double)i / rate);
    return s;
}

inline int first_nonzero(const std::vector<float>& v) {
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] != 0.0f) return (int)i;
    return -1;
}

inline std::vector<float> constant(size_t len, float v) {
    return std::vector<float>(len, v);
}

inline double rms(const std::vector<float>& v, size_t from, size_t to) {
    double s = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i < v.size(); i++, n++) s += (double)v[i] * v[i];
    return n ? std::sqrt(s / (double)n) : 0.0;
}

// Sets every controller of the module to its minimum, then its maximum,
// then alternating, rendering a noisy signal each time; the outputs must
// stay finite.
inline void hostile(Fx& fx, int frames = 4096) {
    std::vector<float> noise(frames * 4);
    uint32_t s = 1;
    for (auto& x : noise) {
        s = s * 1664525u + 1013904223u;
        x = (float)((int32_t)s) / 2147483648.0f;
    }
    fx.input(noise);
    psynth_module* m = fx.m();
    int count = (int)m->ctls_num;
    for (int pass = 0; pass < 4; pass++) {
        for (int c = 0; c < count; c++) {
            int v = pass == 0 ? 0 : pass == 1 ? 32768 : ((c + pass) & 1) ? 32768 : 0;
            fx.raw(c, v);
        }
        fx.run(frames, pass == 3 ? 64 : 0);
        for (int ch = 0; ch < fx.m()->output_channels; ch++) {
            for (float x : fx.out[ch]) {
                if (!std::isfinite(x)) {
                    ADD_FAILURE() << "pass " << pass << " channel " << ch << " not finite";
                    return;
                }
            }
        }
    }
}

}  // namespace effect_test
