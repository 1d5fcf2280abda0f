// Transport: play, stop and positioning from a thread other than the one
// that renders. Commands travel as user events; the caller then waits a
// short while for the render to carry them out, or renders one frame itself
// when nobody renders the engine.
#include <climits>

#include "base/stime.h"
#include "synth/corvid.h"

void corvid_set_position(int line, corvid_engine* e) {
    if (!e) return;
    e->line = line;
    corvid_sort_patterns(e);
    corvid_select_patterns(0, e);
}

static void queue_command(int note, int value, uint32_t time, corvid_engine* e) {
    corvid_user_event ue{};
    ue.cell.note = (uint8_t)note;
    ue.cell.ctl_val = (uint16_t)value;
    ue.track = 0;
    ue.time = time;
    corvid_send_event(&ue, e);
}

// Longest wait for the render to take a play or stop: 9,999 ticks (about
// 0.2 s). A render held up longer takes the command, still queued, later.
#define TRANSPORT_WAIT_TICKS 9999u

// Waits in 5 ms steps until playing has the awaited value (at most
// TRANSPORT_WAIT_TICKS), or carries the command out at once when nobody
// renders the engine.
static void wait_for_render(int playing, corvid_engine* e) {
    if ((e->flags & CORVID_FLAG_OFFLINE) || corvid_host_call(CORVID_HOST_IDLE_QUERY, e)) {
        corvid_render_one_frame(e);
        return;
    }
    uint32_t t0 = stime_ticks();
    while ((e->playing.load() != 0) != (playing != 0)) {
        if (stime_ticks() - t0 > TRANSPORT_WAIT_TICKS) break;
        stime_sleep_ms(5);
    }
}

void corvid_play(int line, int set_line, int pattern, corvid_engine* e) {
    if (!e) return;
    int start = line;
    if (corvid_get_pattern(pattern, e)) {
        start = e->pattern_info[pattern].x;
    } else {
        pattern = -1;
    }
    if (!e->playing) {
        if (set_line || pattern >= 0) e->line = start;
        corvid_sort_patterns(e);
        corvid_select_patterns(0, e);
        // The first tick advances to the start line (from INT_MIN it can
        // only reach the line after it).
        if (e->line > INT_MIN) e->line -= 1;
        e->length_frames = corvid_get_length_frames(0, 0, e);
        queue_command(NOTECMD_PLAY, pattern + 1, stime_ticks(), e);
        wait_for_render(1, e);
        return;
    }
    if (!set_line && pattern < 0) {
        if (e->loop_pattern >= 0) queue_command(NOTECMD_STOP_PATTERN_LOOP, 0, stime_ticks(), e);
        return;
    }
    corvid_stop(e);
    e->line = start;
    corvid_sort_patterns(e);
    corvid_select_patterns(0, e);
    corvid_play(0, 0, pattern, e);
}

int corvid_stop(corvid_engine* e) {
    if (!e) return 1;
    if (e->playing) {
        queue_command(NOTECMD_STOP, 0, stime_ticks(), e);
        wait_for_render(0, e);
        return 0;
    }
    corvid_host_call(CORVID_HOST_CLEAN_BEGIN, e);
    // The render is held off here: event queues that ran full on the render
    // thread may grow now.
    psynth_grow_event_queues(e->net);
    queue_command(NOTECMD_CLEAN_SYNTHS, 0, stime_ticks() - 100000, e);
    int16_t scratch[8];
    corvid_render_request rq{};
    rq.out_type = 1;
    rq.out_buffer = scratch;
    rq.out_channels = 1;
    rq.frames = 8;
    rq.out_time = stime_ticks();
    corvid_render(&rq, e);
    corvid_host_call(CORVID_HOST_CLEAN_END, e);
    return 1;
}

void corvid_request_stop(corvid_engine* e) {
    corvid_stop(e);
}

void corvid_play_from_line(int line, int pattern, corvid_engine* e) {
    if (!e) return;
    if (e->playing) {
        corvid_stop(e);
        corvid_set_position(line, e);
        corvid_play(0, 0, pattern, e);
    } else {
        corvid_set_position(line, e);
    }
}
