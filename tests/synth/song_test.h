// Helpers for the song engine tests: an engine that renders offline, and a
// recorder module that logs every command it receives with the song frame
// at which it takes effect (its own count of rendered frames plus the
// event's offset).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "synth/corvid.h"
#include "tests/synth/synth_test.h"

namespace song_test {

// Places a recording module in a song engine so that tests can check which commands reach it and
// at which frame. The handler advances its own frame clock before each rendered block and stamps
// incoming commands with it, writing them to a global log chosen by module number. A test creates
// an engine, adds a recorder, fills pattern cells or sends events, renders, and then reads the
// log. The logs are shared by all engines and outlive them, so they need clearing between runs.
struct Rec {
    int64_t frame;
    int32_t command;
    int32_t id;
    int32_t ctl;
    int32_t value;
    int32_t pitch;  // pitch, sample offset or tempo parameter
};

struct RecData {
    int32_t level;  // controller 0 (real value)
    int32_t knob;   // controller 1 (scaled 0..1000)
    int64_t block_start;
    int64_t frames_seen;
    // Points into g_logs, so the records stay readable after the engine and its module data are
    // gone.
    std::vector<Rec>* log;
};

// Indexed by the low three bits of the module number, so modules 1 and 9 would write to the same
// log.
inline std::vector<Rec> g_logs[8];

inline int64_t rec_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    psynth_module* m = mod >= 0 ? psynth_get_module((uint32_t)mod, net) : nullptr;
    RecData* d = m ? (RecData*)m->data : nullptr;
    switch (e->command) {
        case PSYNTH_CMD_GET_DATA_SIZE:
            return sizeof(RecData);
        case PSYNTH_CMD_GET_NAME:
            return (int64_t)(intptr_t) "Recorder";
        case PSYNTH_CMD_GET_FLAGS:
            // Before-render calls drive the frame clock.
            return PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_GET_BEFORE_RENDER | PSYNTH_FLAG_GET_PLAY |
                   PSYNTH_FLAG_GET_STOP | PSYNTH_FLAG_GET_TEMPO;
        case PSYNTH_CMD_GET_INPUTS:
            return 0;
        case PSYNTH_CMD_GET_OUTPUTS:
            return 1;
        case PSYNTH_CMD_INIT:
            psynth_reserve_ctls((uint32_t)mod, 2, net);
            psynth_register_ctl((uint32_t)mod, "Level", "", 0, 32768, 0, 1, &d->level, -1, 0, net);
            psynth_register_ctl((uint32_t)mod, "Knob", "", 0, 1000, 0, 0, &d->knob, -1, 0, net);
            d->log = &g_logs[mod & 7];
            return 0;
        case PSYNTH_CMD_BEFORE_RENDER:
            // block_start keeps the total before this block. With blocks of 256 frames, the second
            // one starts at 256, and an event at offset 10 in it is logged at frame 266.
            d->block_start = d->frames_seen;
            d->frames_seen += net->buf_size;
            return 0;
        case PSYNTH_CMD_RENDER:
            // The level becomes a constant signal: 16384 gives 0.5 in each sample.
            for (int i = 0; i < m->frames; i++) m->out_bufs[0][m->offset + i] = d->level / 32768.0f;
            return d->level ? PSYNTH_RENDER_SIGNAL : PSYNTH_RENDER_SILENT;
        // Listed only to keep them out of the log, since the default branch records whatever is
        // numbered from PSYNTH_CMD_CLEAN up.
        case PSYNTH_CMD_CLOSE:
        case PSYNTH_CMD_INPUT_LINKS_CHANGED:
        case PSYNTH_CMD_OUTPUT_LINKS_CHANGED:
            return 0;
        default:
            if (!d || e->command < PSYNTH_CMD_CLEAN) return 0;
            {
                Rec r{};
                r.frame = d->block_start + e->offset;
                r.command = e->command;
                r.id = e->id;
                r.ctl = e->note.ctl;
                r.value = e->note.value;
                // The note fields are read first for every command; the cases below then overwrite
                // them where the event carries another payload.
                r.pitch = e->command == PSYNTH_CMD_TEMPO ? e->tempo.param : e->note.pitch;
                if (e->command == PSYNTH_CMD_SET_MODULE_BITS || e->command == PSYNTH_CMD_CLEAR_MODULE_BITS)
                    r.ctl = e->module_bits.bits, r.value = 0, r.pitch = 0;
                // The casts make negatives wrap: a finetune of -1 is logged as 65535, so tests
                // must compare with the unsigned form.
                if (e->command == PSYNTH_CMD_SET_TUNING)
                    r.ctl = (uint16_t)e->tuning.finetune, r.value = (uint16_t)e->tuning.relative_note,
                    r.pitch = 0;
                // Tempo events put bpm in ctl and speed in value, beside the param already stored
                // in pitch.
                if (e->command == PSYNTH_CMD_TEMPO) r.ctl = e->tempo.bpm, r.value = e->tempo.speed;
                if (e->command == PSYNTH_CMD_SET_SAMPLE_OFFSET || e->command == PSYNTH_CMD_SET_SAMPLE_OFFSET2)
                    r.ctl = 0, r.value = 0, r.pitch = e->sample_offset.param;
                d->log->push_back(r);
            }
            return 0;
    }
}

inline void clear_logs() {
    for (auto& l : g_logs) l.clear();
}

// Only the records of one command.
inline std::vector<Rec> only(const std::vector<Rec>& log, int command) {
    std::vector<Rec> v;
    for (const Rec& r : log)
        if (r.command == command) v.push_back(r);
    return v;
}

inline corvid_engine* new_engine(int rate = 44100, uint32_t flags = 0) {
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE | flags, rate, nullptr,
                nullptr, nullptr, nullptr, e);
    // A fixed seed, set after corvid_init, makes random choices repeat from run to run.
    e->random_state = 12345;
    return e;
}

inline void free_engine(corvid_engine* e) {
    corvid_close(e);
    // The memory came from smem_alloc, so the destructor is called by hand, after the close and
    // before the free.
    e->~corvid_engine();
    smem_free(e);
}

// Returns the module number, which goes into cells and, masked with 7, selects the log in g_logs.
inline int add_recorder(corvid_engine* e) {
    int m = psynth_add_module(-1, rec_handler, nullptr, 0, 0, 0, 0, e->bpm, e->speed, e->net);
    psynth_make_link(0, (uint32_t)m, e->net);
    return m;
}

// Renders frames in calls of at most `step` frames (16-bit stereo), each
// heard now, so that events sent just before are due.
inline void render(corvid_engine* e, int64_t frames, int step = 1024) {
    // Holds one call's stereo output and is overwritten by the next; the samples are discarded.
    std::vector<int16_t> buf((size_t)step * 2);
    while (frames > 0) {
        corvid_render_request rq{};
        rq.out_type = 1;
        rq.out_buffer = buf.data();
        rq.out_channels = 2;
        rq.frames = (int)(frames < step ? frames : step);
        rq.out_time = stime_ticks();
        corvid_render(&rq, e);
        // Subtracting a full step even after a short last call still ends the loop: 2500 frames
        // render as 1024, 1024 and 452, leaving -572.
        frames -= step;
    }
}

inline corvid_cell cell(int note, int vel, int mod, int effect = 0, int value = 0, int ctl = 0) {
    corvid_cell c{};
    c.note = (uint8_t)note;
    c.vel = (uint8_t)vel;
    c.mod = (uint16_t)mod;
    // The shift binds before the OR: effect 0x11 with ctl 2 gives 0x0211. An effect above 0xFF
    // would spill into the controller byte.
    c.ctl = (uint16_t)(effect | ctl << 8);
    c.ctl_val = (uint16_t)value;
    return c;
}

inline void set_cell(corvid_engine* e, int slot, int line, int track, corvid_cell c) {
    corvid_cell* p = corvid_get_cell(slot, line, track, e);
    // A failed assertion leaves only this function, so the calling test carries on without the
    // cell written.
    ASSERT_NE(p, nullptr);
    *p = c;
}

}  // namespace song_test
