// Helpers shared by the song engine tests: a render of float stereo into a
// buffer, and the host lock of the tests that render on a second thread.
#pragma once
#include <mutex>

#include "base/stime.h"
#include "synth/corvid.h"

namespace corvid_test {

// Renders frames of float stereo into out (frames * 2 values), heard now
// when now is set (so that events sent just before are due); gives
// corvid_render's result.
inline int render_f32(corvid_engine* e, float* out, int frames, bool now = false) {
    corvid_render_request rq{};
    rq.out_type = 2;
    rq.out_buffer = out;
    rq.out_channels = 2;
    rq.frames = frames;
    if (now) rq.out_time = stime_ticks();
    return corvid_render(&rq, e);
}

// The host: one lock that the renderer holds per render call and that
// editors and clean-ups take.
inline std::recursive_mutex g_host;
inline int host_cb(int code, void*, corvid_engine*) {
    switch (code) {
        case CORVID_HOST_LOCK:
        case CORVID_HOST_CLEAN_BEGIN:
            g_host.lock();
            return 0;
        case CORVID_HOST_UNLOCK:
        case CORVID_HOST_CLEAN_END:
            g_host.unlock();
            return 0;
        default:
            return 0;  // somebody renders
    }
}

}  // namespace corvid_test
