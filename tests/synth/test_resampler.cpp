// The resampler: block streams of every kind against numpy's linear
// interpolation of the whole signal, the rest-position arithmetic, going
// idle or stopped on silence, stale borrowed buffers, and a module that
// resamples inside a net render with the net owning the borrowed buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/synth/synth_test.h"

using namespace synth_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

struct Fixture : ::testing::Test {
    psynth_net* net = nullptr;
    uint32_t mod = 0;
    void SetUp() override {
        net = new_net(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, 44100);
        int m = psynth_add_module(-1, gen_handler<2>, nullptr, 0, 0, 0, 0, 125, 6, net);
        ASSERT_GT(m, 0);
        mod = (uint32_t)m;
    }
    void TearDown() override { psynth_close(net); }
};

using Resampler = Fixture;

// Asks for out output frames; the windowed kind is told that the caller
// supplies exactly the frames the block reads. Returns the frames to write.
static int supply(psynth_resampler* r, int out) {
    int n = psynth_resampler_input_size(r, 0, out);
    if ((r->mode & 3) == PSYNTH_RESAMPLER_WINDOWED) psynth_resampler_input_size(r, n, out);
    return n;
}

TEST_F(Resampler, RatioAndRestPosition) {
    struct Case {
        int src, dst, ratio_in, mode, ratio, pos, hist_len, window;
    } cases[] = {
        {44100, 48000, 0, 0, 60211, 0x20000, 2, 0},   {48000, 44100, 0, 0, 71331, 0x20000, 2, 0},
        {44100, 44100, 0, 2, 65536, 0x10000, 2, 0},   {22050, 44100, 0, 0x10, 32768, 0x20000, 2, 0},
        {44100, 12000, 0, 1, 240844, 0x20000, 11, 9}, {44100, 0, 0, 0, 0, 0x20000, 2, 0},
        {1, 1, 100000, 1, 100000, 0x20000, 7, 5},
    };
    for (auto c : cases) {
        psynth_resampler* r = psynth_resampler_new(net, mod, c.src, c.dst, c.ratio_in, c.mode);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ratio, c.ratio) << c.src << "->" << c.dst;
        EXPECT_EQ(r->pos, c.pos);
        EXPECT_EQ(r->hist_len, c.hist_len);
        EXPECT_EQ(r->window, c.window);
        EXPECT_EQ(r->state, PSYNTH_RESAMPLER_IDLE);
        EXPECT_EQ(r->mod, psynth_get_module(mod, net));
        psynth_resampler_remove(r);
    }
    // 882 output frames at 48 kHz from 44.1 kHz input need 811 input frames.
    psynth_resampler* r = psynth_resampler_new(net, mod, 44100, 48000, 0, 0);
    EXPECT_EQ(psynth_resampler_input_size(r, 0, 882), 811);
    EXPECT_EQ(r->step_total, 882 * 60211);
    // Input-driven: 811 input frames at rest position yield 882 outputs
    // (the last one reads the final input frame).
    EXPECT_EQ(psynth_resampler_input_size(r, 811, 0), 811);
    EXPECT_EQ(r->out_frames, 882);
    psynth_resampler_remove(r);
}

TEST_F(Resampler, BadArgumentsDoNothing) {
    EXPECT_EQ(psynth_resampler_new(net, 77, 44100, 48000, 0, 0), nullptr);
    EXPECT_EQ(psynth_resampler_new(nullptr, 1, 44100, 48000, 0, 0), nullptr);
    EXPECT_EQ(psynth_resampler_change(nullptr, 1, 2, 0, 0), -1);
    psynth_resampler_reset(nullptr);
    psynth_resampler_remove(nullptr);
    EXPECT_EQ(psynth_resampler_input_buf(nullptr, 0), nullptr);
    EXPECT_EQ(psynth_resampler_input_size(nullptr, 10, 10), 0);
    EXPECT_EQ(psynth_resampler_process(nullptr, 1, nullptr, nullptr, 2, 0), 0);
    psynth_resampler* r = psynth_resampler_new(net, mod, 44100, 48000, 0, 0);
    EXPECT_EQ(psynth_resampler_input_buf(r, 2), nullptr);
    EXPECT_EQ(psynth_resampler_input_buf(r, -1), nullptr);
    // A zero ratio (no destination rate) yields no output instead of dividing by zero.
    psynth_resampler_change(r, 44100, 0, 0, 0);
    EXPECT_EQ(psynth_resampler_input_size(r, 100, 0), 100);
    EXPECT_EQ(r->out_frames, 0);
    psynth_resampler_remove(r);
}

TEST_F(Resampler, EqualRatesGiveTheInputScaledByTheTopWeight) {
    psynth_resampler* r = psynth_resampler_new(net, mod, 44100, 44100, 0, 0);
    float* in[2] = {psynth_resampler_input_buf(r, 0), psynth_resampler_input_buf(r, 1)};
    ASSERT_TRUE(in[0] && in[1]);
    std::vector<float> o0(900, 9.0f), o1(900, 9.0f);
    float* out[2] = {o0.data(), o1.data()};
    int base = 0, fed = 0;
    for (int block : {300, 1, 2, 500}) {
        // At rest the first block reads one frame ahead; later ones as many as they write.
        int n = psynth_resampler_input_size(r, 0, block);
        ASSERT_EQ(n, base ? block : block + 1);
        for (int i = 0; i < n; i++) {
            in[0][2 + i] = 0.001f * (float)(fed + i) - 0.3f;
            in[1][2 + i] = -0.5f + 0.25f * (float)((fed + i) % 5);
        }
        fed += n;
        ASSERT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_SIGNAL, in, out, 2, base), 1);
        base += block;
    }
    for (int i = 0; i < base; i++) {
        float x0 = 0.001f * (float)i - 0.3f, x1 = -0.5f + 0.25f * (float)(i % 5);
        ASSERT_EQ(o0[i], x0 * 65535.0f * (1.0f / 65536.0f)) << i;
        ASSERT_EQ(o1[i], x1 * 65535.0f * (1.0f / 65536.0f)) << i;
    }
    EXPECT_EQ(o0[base], 9.0f);
    psynth_resampler_remove(r);
}

// One stream case: the resampler runs over blocks and the concatenated
// output is compared with numpy.interp of the whole input.
struct StreamCase {
    const char* name;
    int src, dst, ratio, mode;
    bool input_driven;
    std::vector<int> blocks;  // wanted output (or given input) frames, repeated
    int total_blocks;
};

struct StreamRun {
    std::vector<float> x;     // the input stream as consumed
    std::vector<float> out;   // channel 0
    std::vector<float> out1;  // channel 1 (must equal -out)
    int start_pos, window, ratio;
};

static float signal_at(int i) {
    return 0.6f * sinf(0.031f * (float)i) + 0.3f * sinf(0.17f * (float)i + 1.0f);
}

static StreamRun run_stream(psynth_resampler* r, const StreamCase& c) {
    StreamRun run{};
    run.start_pos = r->pos;
    run.window = r->window;
    run.ratio = r->ratio;
    float* in[2] = {psynth_resampler_input_buf(r, 0), psynth_resampler_input_buf(r, 1)};
    std::vector<float> o0(2048), o1(2048);
    float* out[2] = {o0.data(), o1.data()};
    uint32_t seed = 7;
    for (int b = 0; b < c.total_blocks; b++) {
        int size = c.blocks[(size_t)b % c.blocks.size()];
        int supply;
        if (c.input_driven) {
            supply = psynth_resampler_input_size(r, size, 0);
        } else if ((r->mode & 3) == PSYNTH_RESAMPLER_WINDOWED) {
            // Predict the frames the block reads, then supply a count a frame
            // or two off that keeps the carry inside the window.
            psynth_resampler_input_size(r, 0, size);
            int need = r->in_frames;
            int g = r->carry < 0 ? 0 : (r->carry > r->window - 1 ? r->window - 1 : r->carry);
            seed = seed * 1103515245u + 12345u;
            int n = need + (int)((seed >> 16) % 5) - 2;
            if (g + need - n < 0) n = g + need;
            if (g + need - n > r->window - 1) n = g + need - (r->window - 1);
            supply = psynth_resampler_input_size(r, n, size) >= 0 ? n : 0;
        } else {
            supply = psynth_resampler_input_size(r, 0, size);
        }
        int off = 2 + r->window;
        for (int i = 0; i < supply; i++) {
            float s = signal_at((int)run.x.size());
            in[0][off + i] = s;
            in[1][off + i] = -s;
            run.x.push_back(s);
        }
        int oframes = r->out_frames;
        int offset = b % 3;  // output offsets other than 0 too
        int res = psynth_resampler_process(r, PSYNTH_RENDER_CHECK, in, out, 2, offset);
        EXPECT_EQ(res, 1);
        run.out.insert(run.out.end(), o0.begin() + offset, o0.begin() + offset + oframes);
        run.out1.insert(run.out1.end(), o1.begin() + offset, o1.begin() + offset + oframes);
    }
    return run;
}

TEST_F(Resampler, BlockStreamsMatchNumpyInterpolation) {
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no system python with numpy";
    const StreamCase cases[] = {
        {"up_out", 44100, 48000, 0, 0, false, {882, 1, 37, 500, 2, 881}, 40},
        {"down_in", 48000, 44100, 0, 0, true, {960, 1, 3, 411, 64}, 40},
        {"half_step", 44100, 44100, 0, 2, false, {882, 7, 1}, 30},
        {"low_src", 8000, 44100, 0, 0x10, false, {882, 13, 255}, 30},
        {"analysis", 44100, 12000, 0, 0, true, {882, 5, 1, 300}, 40},
        {"half_step_in", 44100, 22050, 0, 2, true, {882, 3}, 30},
        {"windowed", 44100, 48000, 0, 1, false, {882, 100, 3, 640}, 60},
        {"windowed_fast", 1, 1, 216269, 1, false, {260, 17, 1, 200}, 60},
    };
    std::string dir = ktest::sandbox_path("resampler");
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    std::ofstream script(dir + "/ref.py");
    script << R"PY(
import numpy as np, sys
d = sys.argv[1]
start, window, ratio, count = map(int, open(d + '/meta.txt').read().split())
x = np.fromfile(d + '/x.bin', dtype=np.float32).astype(np.float64)
# Two history frames and the window, all zero, precede the stream.
q = np.concatenate([np.zeros(2 + window), x])
pos = (start + np.arange(count, dtype=np.int64) * ratio) / 65536.0
ref = np.interp(pos, np.arange(len(q)), q)
ref.astype(np.float32).tofile(d + '/ref.bin')
)PY";
    script.close();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        psynth_resampler* r = psynth_resampler_new(net, mod, c.src, c.dst, c.ratio, c.mode);
        ASSERT_NE(r, nullptr);
        StreamRun run = run_stream(r, c);
        psynth_resampler_remove(r);
        ASSERT_GT(run.out.size(), 1000u);
        for (size_t i = 0; i < run.out.size(); i++) ASSERT_EQ(run.out1[i], -run.out[i]) << i;
        {
            std::ofstream meta(dir + "/meta.txt");
            meta << run.start_pos << " " << run.window << " " << run.ratio << " " << run.out.size() << "\n";
            std::ofstream xs(dir + "/x.bin", std::ios::binary);
            xs.write((const char*)run.x.data(), (std::streamsize)(run.x.size() * sizeof(float)));
        }
        ASSERT_EQ(system((py + " " + dir + "/ref.py " + dir).c_str()), 0);
        std::ifstream rs(dir + "/ref.bin", std::ios::binary);
        std::vector<float> ref(run.out.size());
        rs.read((char*)ref.data(), (std::streamsize)(ref.size() * sizeof(float)));
        ASSERT_EQ((size_t)rs.gcount(), ref.size() * sizeof(float));
        // The weights are (65535 - f) and f over 65536: one part in 65536 of
        // the signal (at most 0.9) off a true interpolation, plus rounding.
        for (size_t i = 0; i < ref.size(); i++) ASSERT_NEAR(run.out[i], ref[i], 2.0e-5) << "frame " << i;
    }
}

// A generator that goes silent: the silent block still carries the
// history out, then the resampler is idle and writes nothing.
TEST_F(Resampler, SilenceMakesItIdleOrStopped) {
    for (int mode : {0, 0x10, 1, 0x11}) {
        SCOPED_TRACE(mode);
        psynth_resampler* r = psynth_resampler_new(net, mod, 44100, 48000, 0, mode);
        float* in[2] = {psynth_resampler_input_buf(r, 0), psynth_resampler_input_buf(r, 1)};
        std::vector<float> o(1024, 5.0f);
        float* out[2] = {o.data(), nullptr};
        int off = 2 + r->window;
        // Idle and silent: nothing written.
        supply(r, 100);
        EXPECT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_SILENT, in, out, 1, 0), 0);
        EXPECT_EQ(o[0], 5.0f);
        // Sound.
        int n = supply(r, 100);
        for (int i = 0; i < n; i++) in[0][off + i] = 1.0f;
        EXPECT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_SIGNAL, in, out, 1, 0), 1);
        EXPECT_EQ(r->state, PSYNTH_RESAMPLER_RUNNING);
        // First silent block: the tail is written, then the history has run out.
        n = supply(r, 100);
        ASSERT_GE(n, r->hist_len);
        for (int i = 0; i < n; i++) in[0][off + i] = 0.0f;
        EXPECT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_SILENT, in, out, 1, 0), 1);
        EXPECT_GT(o[0], 0.1f);  // the carried frames fade out
        EXPECT_EQ(o[99], 0.0f);
        bool stop = mode & 0x10;
        EXPECT_EQ(r->state, stop ? PSYNTH_RESAMPLER_STOPPED : PSYNTH_RESAMPLER_IDLE);
        EXPECT_EQ(r->clean, 1);
        if (!stop) {
            EXPECT_EQ(r->pos, 0x20000);
            EXPECT_EQ(r->hist[0][0], 0.0f);
            EXPECT_EQ(r->hist[0][1], 0.0f);
        }
        // Further silent blocks write nothing; a stopped one keeps stopped.
        std::fill(o.begin(), o.end(), 5.0f);
        for (int b = 0; b < 3; b++) {
            supply(r, 100);
            EXPECT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_NOTHING, in, out, 1, 0), 0);
            EXPECT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_SILENT, in, out, 1, 0), 0);
        }
        EXPECT_EQ(o[0], 5.0f);
        EXPECT_EQ(r->state, stop ? PSYNTH_RESAMPLER_STOPPED : PSYNTH_RESAMPLER_IDLE);
        psynth_resampler_reset(r);
        EXPECT_EQ(r->state, PSYNTH_RESAMPLER_IDLE);
        EXPECT_EQ(r->pos, 0x20000);
        psynth_resampler_remove(r);
    }
}

// A short silent block keeps the resampler running: the history is not
// flushed yet.
TEST_F(Resampler, ShortSilentBlockKeepsRunning) {
    psynth_resampler* r = psynth_resampler_new(net, mod, 44100, 44100, 0, 0);
    float* in[2] = {psynth_resampler_input_buf(r, 0), nullptr};
    float o[8];
    float* out[2] = {o, nullptr};
    int n = psynth_resampler_input_size(r, 0, 4);
    for (int i = 0; i < n; i++) in[0][2 + i] = 1.0f;
    psynth_resampler_process(r, PSYNTH_RENDER_SIGNAL, in, out, 1, 0);
    EXPECT_EQ(psynth_resampler_input_size(r, 0, 1), 1);
    in[0][2] = 0.0f;
    EXPECT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_SILENT, in, out, 1, 0), 1);
    EXPECT_EQ(r->state, PSYNTH_RESAMPLER_RUNNING);
    EXPECT_EQ(r->silent_in, 1);
    psynth_resampler_remove(r);
}

// The borrowed buffers are shared: whatever another resampler left in them
// must not reach the output when the source wrote nothing (result 0).
TEST_F(Resampler, NothingWrittenClearsStaleInput) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        psynth_resampler* r = psynth_resampler_new(net, mod, 44100, 44100, 0, mode);
        float* in[2] = {psynth_resampler_input_buf(r, 0), psynth_resampler_input_buf(r, 1)};
        std::vector<float> o0(1024), o1(1024);
        float* out[2] = {o0.data(), o1.data()};
        int off = 2 + r->window;
        int n = supply(r, 200);
        for (int i = 0; i < n; i++) in[0][off + i] = in[1][off + i] = 0.25f;
        psynth_resampler_process(r, PSYNTH_RENDER_SIGNAL, in, out, 2, 0);
        // Stale garbage everywhere a source would write.
        for (int b = 0; b < 3; b++) {
            int size = b == 0 ? 1 : 200;  // too short to go idle at first
            n = supply(r, size);
            for (int ch = 0; ch < 2; ch++)
                for (int i = 0; i < r->in_buf_size - off; i++) in[ch][off + i] = 1000.0f;
            std::fill(o0.begin(), o0.end(), 7.0f);
            int res = psynth_resampler_process(r, PSYNTH_RENDER_NOTHING, in, out, 2, 0);
            if (res == 0) break;
            for (int i = 0; i < size; i++) {
                ASSERT_LE(std::fabs(o0[i]), 0.25f) << "block " << b << " frame " << i;
                ASSERT_LE(std::fabs(o1[i]), 0.25f) << "block " << b << " frame " << i;
            }
        }
        // The silence ends up idle (the window is flushed for the windowed kind).
        for (int b = 0; b < 4 && r->state != PSYNTH_RESAMPLER_IDLE; b++) {
            supply(r, 200);
            psynth_resampler_process(r, PSYNTH_RENDER_NOTHING, in, out, 2, 0);
        }
        EXPECT_EQ(r->state, PSYNTH_RESAMPLER_IDLE);
        // Sound again: nothing of the garbage was kept in the window either.
        n = supply(r, 200);
        for (int i = 0; i < n; i++) in[0][off + i] = in[1][off + i] = 0.25f;
        EXPECT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_SIGNAL, in, out, 2, 0), 1);
        for (int i = 0; i < 200; i++) ASSERT_LE(std::fabs(o0[i]), 0.25f) << "frame " << i;
        psynth_resampler_remove(r);
    }
}

TEST_F(Resampler, ChangeResetsAndGrowsTheBorrowedBuffers) {
    psynth_resampler* r = psynth_resampler_new(net, mod, 44100, 44100, 0, 1);
    float* a = psynth_resampler_input_buf(r, 0);
    ASSERT_NE(a, nullptr);
    int small = r->in_buf_size;
    EXPECT_EQ(small, 882 + 4 + r->window + 4);
    EXPECT_GE(smem_get_size(a), sizeof(float) * (size_t)small);
    EXPECT_EQ(net->contexts[0].resampler_bufs[2], a);  // windowed kind: buffers 2 and 3
    int n = supply(r, 300);
    for (int i = 0; i < n; i++) a[2 + r->window + i] = 0.5f;
    psynth_resampler_process(r, PSYNTH_RENDER_SIGNAL, &a, &a, 1, 0);
    EXPECT_EQ(r->state, PSYNTH_RESAMPLER_RUNNING);
    // A four times larger step: a larger window and larger buffers.
    EXPECT_EQ(psynth_resampler_change(r, 176400, 44100, 0, 1), 0);
    EXPECT_EQ(r->state, PSYNTH_RESAMPLER_IDLE);
    EXPECT_EQ(r->window, 10);
    EXPECT_EQ(r->carry, 0);
    for (int i = 0; i < r->window; i++) EXPECT_EQ(r->window_bufs[0][i], 0.0f);
    float* b = psynth_resampler_input_buf(r, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(r->in_buf_size, 882 * 4 + 4 + 10 + 4);
    EXPECT_GE(smem_get_size(b), sizeof(float) * (size_t)r->in_buf_size);
    // A plain resampler of the same net uses buffers 0 and 1.
    psynth_resampler* p = psynth_resampler_new(net, mod, 44100, 48000, 0, 0);
    EXPECT_EQ(psynth_resampler_input_buf(p, 1), net->contexts[0].resampler_bufs[1]);
    psynth_resampler_remove(p);
    psynth_resampler_remove(r);
}

// Runs a stream through r asking for `ask` output frames at a time until
// total frames came out, each request in as many pieces as the borrowed
// buffers allow. Every piece is written exactly where the caller may write:
// the input right up to what input_size answered, the output into a vector
// of just the frames it promised (ASan sees a byte too far).
static std::vector<float> run_pieces(psynth_resampler* r, int ask, int total, int* max_piece) {
    std::vector<float> got;
    int fed = 0;
    *max_piece = 0;
    while ((int)got.size() < total) {
        int want = ask < total - (int)got.size() ? ask : total - (int)got.size();
        float* in[2] = {psynth_resampler_input_buf(r, 0), psynth_resampler_input_buf(r, 1)};
        EXPECT_TRUE(in[0] && in[1]);
        if (!in[0] || !in[1]) break;
        int n = psynth_resampler_input_size(r, 0, want);
        if ((r->mode & 3) == PSYNTH_RESAMPLER_WINDOWED) psynth_resampler_input_size(r, n, want);
        int frames = r->out_frames;
        EXPECT_GT(frames, 0) << "asked " << want;
        EXPECT_LE(frames, want);
        if (frames <= 0) break;
        size_t room = smem_get_size(in[0]) / sizeof(float);
        EXPECT_LE((size_t)(2 + r->window + n), room) << "input beyond the borrowed buffer";
        for (int c = 0; c < 2; c++) {
            float* dst = in[c] + 2 + r->window;
            for (int i = 0; i < n; i++) dst[i] = (c ? -1.0f : 1.0f) * signal_at(fed + i);
        }
        fed += n;
        std::vector<float> o0((size_t)frames), o1((size_t)frames);
        float* out[2] = {o0.data(), o1.data()};
        EXPECT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_SIGNAL, in, out, 2, 0), 1);
        for (int i = 0; i < frames; i++) EXPECT_EQ(o1[(size_t)i], -o0[(size_t)i]);
        got.insert(got.end(), o0.begin(), o0.end());
        if (frames > *max_piece) *max_piece = frames;
    }
    return got;
}

// Extreme ratios and requests up to four blocks at once: what comes out of
// one large request (taken in the pieces that fit) is exactly what small
// blocks give, and no piece reaches past the borrowed buffers.
TEST(ResamplerLimits, ExtremeRatiosStayInsideTheirBuffers) {
    struct Case {
        int net_rate, src, dst, mode;
    } cases[] = {
        {44100, 44100 * 40, 44100, 0},  // 40 times down
        {44100, 44100 * 40, 44100, 1}, {44100, 44100 * 40, 44100, 2},
        {44100, 44100 / 40, 44100, 0},  // 40 times up
        {44100, 44100 / 40, 44100, 1}, {44100, 44100 / 40, 44100, 2},
        {8000, 192000, 8000, 0},  // 200 frames need more input than a block
        {8000, 192000, 8000, 1},       {48000, 44100, 48000, 1},
    };
    for (const Case& c : cases) {
        psynth_net* net = new_net(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, c.net_rate);
        int mod = psynth_add_module(-1, gen_handler<2>, nullptr, 0, 0, 0, 0, 125, 6, net);
        const int max = net->max_buf_size;
        int total = max * 6 + 13;
        psynth_resampler* ref_rs = psynth_resampler_new(net, (uint32_t)mod, c.src, c.dst, 0, c.mode);
        int piece = 0;
        std::vector<float> ref = run_pieces(ref_rs, 17, total, &piece);
        psynth_resampler_remove(ref_rs);
        for (int ask : {1, 37, max - 1, max, max + 1, 200, 2 * max, 4 * max}) {
            SCOPED_TRACE(::testing::Message()
                         << c.src << "->" << c.dst << " mode " << c.mode << " ask " << ask);
            psynth_resampler* r = psynth_resampler_new(net, (uint32_t)mod, c.src, c.dst, 0, c.mode);
            std::vector<float> got = run_pieces(r, ask, total, &piece);
            // A request within one block comes out whole.
            if (ask <= max) {
                EXPECT_EQ(piece, ask);
            }
            ASSERT_EQ(got.size(), ref.size());
            for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], ref[i]) << "frame " << i;
            psynth_resampler_remove(r);
        }
        psynth_close(net);
    }
}

// Input-driven, more input than the buffers hold is taken in part; the step
// stays exact in 64 bits where 32 would wrap.
TEST(ResamplerLimits, InputDrivenAnswersWhatFitsAndStepsIn64Bits) {
    psynth_net* net = new_net(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, 44100);
    int mod = psynth_add_module(-1, gen_handler<2>, nullptr, 0, 0, 0, 0, 125, 6, net);
    psynth_resampler* r = psynth_resampler_new(net, (uint32_t)mod, 44100, 44100, 0, 0);
    float* in = psynth_resampler_input_buf(r, 0);
    size_t room = smem_get_size(in) / sizeof(float) - 2;
    EXPECT_EQ(psynth_resampler_input_size(r, 100000, 0), (int)room);
    EXPECT_EQ(psynth_resampler_input_size(r, 500, 0), 500);
    EXPECT_EQ(psynth_resampler_input_size(r, -3, 0), 0);
    psynth_resampler_remove(r);
    // 800 output frames of a 60x step: 800 * ratio is past 2^31.
    r = psynth_resampler_new(net, (uint32_t)mod, 44100 * 60, 44100, 0, 0);
    float* bufs[2] = {psynth_resampler_input_buf(r, 0), psynth_resampler_input_buf(r, 1)};
    int n = psynth_resampler_input_size(r, 0, 800);
    EXPECT_EQ(r->out_frames, 800);
    EXPECT_EQ(r->step_total, (int64_t)800 * 60 * 65536);
    EXPECT_EQ(n, 800 * 60 - 60 + 2);
    for (int i = 0; i < n; i++) bufs[0][2 + i] = bufs[1][2 + i] = 0.5f;
    std::vector<float> o(800);
    float* out[2] = {o.data(), nullptr};
    EXPECT_EQ(psynth_resampler_process(r, PSYNTH_RENDER_SIGNAL, bufs, out, 1, 0), 1);
    // The read position moved on by the step less the frames consumed.
    EXPECT_EQ(r->pos, 0x20000 + 800 * 60 * 65536LL - ((int64_t)n << 16));
    psynth_resampler_remove(r);
    psynth_close(net);
}

// A generator that synthesises at 44.1 kHz inside a 48 kHz net, as the
// sound generators do: its resampler lives in the module's private data.
struct ResGen {
    psynth_resampler* rs;
    int32_t phase;
    int32_t level;
};

int64_t res_gen(int32_t mod, psynth_event* e, psynth_net* net) {
    psynth_module* m = mod >= 0 ? psynth_get_module((uint32_t)mod, net) : nullptr;
    ResGen* d = m ? (ResGen*)m->data : nullptr;
    switch (e->command) {
        case PSYNTH_CMD_GET_DATA_SIZE:
            return sizeof(ResGen);
        case PSYNTH_CMD_GET_NAME:
            return (int64_t)(intptr_t) "ResGen";
        case PSYNTH_CMD_GET_FLAGS:
            return PSYNTH_FLAG_GENERATOR;
        case PSYNTH_CMD_GET_OUTPUTS:
            return 1;
        case PSYNTH_CMD_INIT:
            d->rs = psynth_resampler_new(net, (uint32_t)mod, 44100, net->sampling_freq, 0, 0);
            psynth_resampler_input_buf(d->rs, 0);  // grown here, not in the render
            d->level = 1;
            return 1;
        case PSYNTH_CMD_CLEAN:
            psynth_resampler_reset(d->rs);
            return 1;
        case PSYNTH_CMD_CLOSE:
            psynth_resampler_remove(d->rs);
            return 1;
        case PSYNTH_CMD_RENDER: {
            float* in[2] = {psynth_resampler_input_buf(d->rs, 0), nullptr};
            if (!in[0]) return 0;
            int n = psynth_resampler_input_size(d->rs, 0, m->frames);
            for (int i = 0; i < n; i++) in[0][2 + i] = d->level ? signal_at(d->phase + i) : 0.0f;
            d->phase += n;
            return psynth_resampler_process(d->rs, d->level ? 1 : 2, in, m->out_bufs, 1, m->offset);
        }
        default:
            return 0;
    }
}

TEST(ResamplerInNet, ModuleRendersThroughItAndTheNetFreesTheBuffers) {
    psynth_net* net = new_net(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, 48000);
    int g = psynth_add_module(-1, res_gen, nullptr, 0, 0, 0, 0, 125, 6, net);
    ASSERT_GT(g, 0);
    psynth_make_link(0, (uint32_t)g, net);
    psynth_module* m = psynth_get_module((uint32_t)g, net);
    ResGen* d = (ResGen*)m->data;
    uint64_t before = smem_get_usage();
    std::vector<float> got;
    for (int b = 0; b < 5; b++) {
        render(net, 960);
        got.insert(got.end(), m->out_bufs[0], m->out_bufs[0] + 960);
    }
    EXPECT_EQ(smem_get_usage(), before);  // no allocation once running
    // 44.1 kHz positions of the 48 kHz frames, linear between the samples.
    for (int i = 0; i < (int)got.size(); i++) {
        int64_t p = 0x20000 + (int64_t)i * 60211 - 0x20000;
        double f = (double)(p & 0xFFFF) / 65536.0;
        double ref = signal_at((int)(p >> 16)) * (1.0 - f) + signal_at((int)(p >> 16) + 1) * f;
        ASSERT_NEAR(got[(size_t)i], ref, 3e-5) << i;
    }
    d->level = 0;
    render(net, 960);
    EXPECT_EQ(d->rs->state, PSYNTH_RESAMPLER_IDLE);
    render(net, 960);
    EXPECT_GE(m->out_silent_until[0], 960);  // idle: nothing written, the net clears
    psynth_close(net);                       // frees the borrowed buffers; the environment checks for leaks
}

}  // namespace
