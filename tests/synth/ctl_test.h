// Helpers for the tests of controller and note modules: a recorder module
// that keeps every event it receives, and a rig of the module under test
// linked to one or two recorders that feed the net's output.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "synth/psynth.h"
#include "synth_test.h"

namespace ctl_test {

// Feeds events straight into one module under test and captures what that module sends on. The
// events it emits travel along its output link into recorder modules, which append them to a fixed
// log inside their own module data. Sending alone is not enough to see them: a test calls send or
// ctl first, then take, which renders so that queued events arrive, and then copies and empties
// the log.
struct Rec {
    int32_t command, id, offset, ctl, value, pitch;
};

struct RecData {
    int32_t ctl[8];
    int32_t num;
    // Events past the 256th are dropped silently, so a test that expects more must call take in
    // between.
    Rec log[256];
};

inline int64_t recorder(int32_t mod, psynth_event* e, psynth_net* net) {
    psynth_module* m = mod >= 0 ? psynth_get_module((uint32_t)mod, net) : nullptr;
    RecData* d = m ? (RecData*)m->data : nullptr;
    switch (e->command) {
        case PSYNTH_CMD_GET_DATA_SIZE:
            return sizeof(RecData);
        case PSYNTH_CMD_GET_NAME:
            return (int64_t)(intptr_t) "Recorder";
        case PSYNTH_CMD_GET_COLOR:
            return (int64_t)(intptr_t) "#808080";
        case PSYNTH_CMD_GET_INPUTS:
        case PSYNTH_CMD_GET_OUTPUTS:
            return 1;
        case PSYNTH_CMD_GET_FLAGS:
            return PSYNTH_FLAG_EFFECT;
        case PSYNTH_CMD_INIT:
            // With a range of 0..32768, a scaled event value and the stored value are the same
            // number.
            psynth_reserve_ctls((uint32_t)mod, 8, net);
            for (int i = 0; i < 8; i++)
                psynth_register_ctl((uint32_t)mod, "C", "", 0, 32768, 0, 0, &d->ctl[i], -1, 0, net);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
        case PSYNTH_CMD_SET_PITCH:
        case PSYNTH_CMD_SET_VELOCITY:
        case PSYNTH_CMD_NOTE_OFF:
        case PSYNTH_CMD_ALL_NOTES_OFF:
        case PSYNTH_CMD_SET_CTL:
            if (d && d->num < 256)
                d->log[d->num++] = {e->command, e->id, e->offset, e->note.ctl, e->note.value, e->note.pitch};
            return 0;
        default:
            return 0;
    }
}

struct Rig {
    psynth_net* net = nullptr;
    uint32_t mod = 0;
    // Room for two, so recorders must not exceed 2, and take may only be given an index that was
    // filled.
    uint32_t rec[2] = {0, 0};
    explicit Rig(const char* type, int recorders = 1, int rate = 44100) {
        net = synth_test::new_net(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, rate);
        psynth_handler h = psynth_find_module_type(type, nullptr);
        EXPECT_NE(h, psynth_default_handler) << type;
        mod = (uint32_t)psynth_add_module(-1, h, nullptr, 0, 0, 0, 0, 125, 6, net);
        psynth_do_command(mod, PSYNTH_CMD_SETUP_DONE, net);
        for (int i = 0; i < recorders; i++) {
            rec[i] = (uint32_t)psynth_add_module(-1, recorder, nullptr, 0, 0, 0, 0, 125, 6, net);
            // The destination comes first: the module feeds the recorder, and the recorder feeds
            // module 0.
            psynth_make_link(rec[i], mod, net);
            psynth_make_link(0, rec[i], net);
        }
    }
    ~Rig() { psynth_close(net); }
    psynth_module* m() { return psynth_get_module(mod, net); }
    // Value precedes pitch here, unlike send in module_test::Rig.
    int64_t send(int command, int id = 0, int value = 256, int ctl = 0, int pitch = 0) {
        psynth_event e{};
        e.command = command;
        e.id = id;
        e.note.ctl = (uint16_t)ctl;
        e.note.value = (uint16_t)value;
        e.note.pitch = pitch;
        return psynth_handle_event(mod, &e, net);
    }
    // Real-value controllers take the value as is; scaled ones 0..32768.
    int64_t ctl(int n, int value) { return send(PSYNTH_CMD_SET_CTL, 0, value, n); }
    int val(int n) { return *m()->ctls[n].val; }
    // Delivers what the module queued and returns what recorder i got.
    std::vector<Rec> take(int i = 0, int frames = 64) {
        // Blocks hold at most 256 frames: 600 renders as 256, 256 and 88.
        for (int left = frames; left > 0; left -= 256) synth_test::render(net, left < 256 ? left : 256);
        RecData* d = (RecData*)psynth_get_module(rec[i], net)->data;
        std::vector<Rec> v(d->log, d->log + d->num);
        // Emptied after the copy, so the next take returns only newer events.
        d->num = 0;
        return v;
    }
};

}  // namespace ctl_test
