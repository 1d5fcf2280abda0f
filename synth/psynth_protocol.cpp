// The handler protocol: direct delivery of one command with the net's
// defaults, and the two handlers that belong to the net itself.
#include <cstring>

#include "base/smem.h"
#include "base/sprofile.h"
#include "synth/psynth.h"
#include "synth/psynth_internal.h"

// Gives every command other than the channel count queries a 0, so psynth_apply_event_defaults
// carries out the default action for set commands delivered to it.
int64_t psynth_default_handler(int32_t mod_num, psynth_event* evt, psynth_net* net) {
    if (!evt) return 0;
    switch (evt->command) {
        case PSYNTH_CMD_GET_INPUTS:
        case PSYNTH_CMD_GET_OUTPUTS:
            return 2;
        default:
            return 0;
    }
}

// Stands in for a module's own handler while it renders in bypass: the input frames of the current
// piece are copied to the same frames of the output. In psynth_render_module only render pieces
// come here; queued events still reach the module's own handler.
int64_t psynth_bypass_handler(int32_t mod_num, psynth_event* evt, psynth_net* net) {
    if (!evt) return 0;
    switch (evt->command) {
        case PSYNTH_CMD_GET_INPUTS:
        case PSYNTH_CMD_GET_OUTPUTS:
            return 2;
        case PSYNTH_CMD_GET_FLAGS:
            return PSYNTH_FLAG_EFFECT;
        case PSYNTH_CMD_RENDER:
            break;
        default:
            return 0;
    }
    psynth_module* m = psynth_get_module((uint32_t)mod_num, net);
    if (!m || !m->in_bufs[0] || !m->out_bufs[0] || (m->flags & PSYNTH_FLAG_BYPASS_SILENT)) return 0;
    // Channel counts follow the buffers that exist, not the declared counts.
    // psynth_apply_render_result walks output_channels, so a second output buffer filled here
    // would go untracked if the declared count stayed at 1.
    int outs = m->out_bufs[1] ? 2 : 1;
    int ins = m->in_bufs[1] ? 2 : 1;
    if (m->output_channels != outs) psynth_set_number_of_outputs(outs, (uint32_t)mod_num, net);
    if (m->input_channels != ins) psynth_set_number_of_inputs(ins, (uint32_t)mod_num, net);
    // The caller sets offset and frames before each render call, so the copy must stay within that
    // piece and not touch frames rendered earlier in the block.
    int from = m->offset, n = m->frames;
    if (n <= 0) return 0;
    bool signal = false;
    // Input frames before in_silent_until are silent. For the piece 64 to 128, a marker of 128
    // means nothing to copy, while a marker of 100 counts as signal and the whole piece is copied.
    for (int ch = 0; ch < ins; ch++)
        if (m->in_silent_until[ch] < from + n) signal = true;
    if (!signal) return 0;
    memcpy(m->out_bufs[0] + from, m->in_bufs[0] + from, (size_t)n * sizeof(float));
    if (outs > 1) {
        // A mono input feeds both outputs.
        const float* src = m->in_bufs[ins > 1 ? 1 : 0];
        memcpy(m->out_bufs[1] + from, src + from, (size_t)n * sizeof(float));
    }
    return 1;
}

// Second half of event delivery, for direct and queued events alike. An answer of 0 means the
// handler left the change to the net, so it is made here; another answer suppresses it. The net's
// change counter moves in both cases.
void psynth_apply_event_defaults(uint32_t mod_num, const psynth_event* evt, int64_t answer, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return;
    switch (evt->command) {
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            net->change_counter.fetch_add(1, std::memory_order_relaxed);
            if (answer == 0) psynth_apply_ctl_value(m, evt);
            break;
        case PSYNTH_CMD_SET_MODULE_BITS: {
            net->change_counter.fetch_add(1, std::memory_order_relaxed);
            if (answer != 0) break;
            uint8_t bits = evt->module_bits.bits;
            if (bits & PSYNTH_MODULE_BIT_MUTE) {
                m->flags |= PSYNTH_FLAG_MUTE;
                // The flag keeps the setting, while the render_state bit makes it count for pieces
                // still to be rendered in this block. A module with NO_MUTE records the flag but
                // is not silenced.
                if (!(m->flags & PSYNTH_FLAG_NO_MUTE)) m->render_state |= PSYNTH_RT_MUTED;
            }
            if (bits & PSYNTH_MODULE_BIT_SOLO) m->flags |= PSYNTH_FLAG_SOLO;
            if (bits & PSYNTH_MODULE_BIT_BYPASS) {
                m->flags |= PSYNTH_FLAG_BYPASS;
                m->render_state |= PSYNTH_RT_BYPASS;
            }
            break;
        }
        case PSYNTH_CMD_CLEAR_MODULE_BITS: {
            net->change_counter.fetch_add(1, std::memory_order_relaxed);
            if (answer != 0) break;
            uint8_t bits = evt->module_bits.bits;
            if (bits & PSYNTH_MODULE_BIT_MUTE) {
                m->flags &= ~(uint32_t)PSYNTH_FLAG_MUTE;
                // In solo mode the muted bit may come from another module's solo rather than from
                // this module's mute flag, so unmuting leaves it in place.
                if (!(m->flags & PSYNTH_FLAG_NO_MUTE) && !net->solo_mode)
                    m->render_state &= (uint8_t)~PSYNTH_RT_MUTED;
            }
            if (bits & PSYNTH_MODULE_BIT_SOLO) m->flags &= ~(uint32_t)PSYNTH_FLAG_SOLO;
            if (bits & PSYNTH_MODULE_BIT_BYPASS) {
                m->flags &= ~(uint32_t)PSYNTH_FLAG_BYPASS;
                m->render_state &= (uint8_t)~PSYNTH_RT_BYPASS;
            }
            break;
        }
        case PSYNTH_CMD_SET_TUNING: {
            net->change_counter.fetch_add(1, std::memory_order_relaxed);
            if (answer != 0) break;
            bool changed = false;
            int ft = evt->tuning.finetune, rn = evt->tuning.relative_note;
            // A value below -256 means "leave as is", which lets one event change a single field:
            // finetune 20 with relative_note -1000 changes only the finetune. The module's own
            // counter moves only if a value really differs.
            if (ft >= -256 && ft != m->finetune) {
                m->finetune = ft;
                changed = true;
            }
            if (rn >= -256 && rn != m->relative_note) {
                m->relative_note = rn;
                changed = true;
            }
            if (changed) m->change_counter.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        case PSYNTH_CMD_SET_MIDI_SLOT: {
            net->change_counter.fetch_add(1, std::memory_order_relaxed);
            if (answer != 0) break;
            uint8_t slot = evt->midi_slot.slot, value = evt->midi_slot.slot_value;
            if (slot > 2) break;
            // A nonzero value sits in at most one slot, so it is removed from the others before
            // being stored. With slots 5, 7, 0, putting 5 into slot 2 gives 0, 7, 5. Storing 0
            // empties the slot.
            for (int i = 0; i < 3; i++)
                if (m->midi_slots[i] == value) m->midi_slots[i] = 0;
            m->midi_slots[slot] = value;
            m->midi_slots_on = (m->midi_slots[0] | m->midi_slots[1] | m->midi_slots[2]) ? 1 : 0;
            break;
        }
        default:
            break;
    }
}

// Delivers a command at once on the calling thread, without the module's queue. A render command
// covers the whole block as one piece, and it is the only command for which the module's mutex is
// taken here.
int64_t psynth_handle_event(uint32_t mod_num, psynth_event* evt, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !evt) return 0;
    bool locked = false;
    if (evt->command == PSYNTH_CMD_RENDER) {
        if ((m->flags & PSYNTH_FLAG_MUTEX) && m->mutex) {
            // Never waits for the mutex: if it is held elsewhere, the handler is skipped and the
            // block is silent.
            if (smutex_trylock(m->mutex) != 0) {
                psynth_silence_outputs(m, net->buf_size);
                return 0;
            }
            locked = true;
        }
        m->frames = net->buf_size;
        m->offset = 0;
    }
    int64_t answer = m->handler((int32_t)mod_num, evt, net);
    // Looked up again so that the code below does not rely on the module array staying in place
    // during the handler call.
    m = &net->mods[mod_num];
    switch (evt->command) {
        case PSYNTH_CMD_RENDER:
            psynth_apply_render_result(0, net->buf_size, (int)answer, m);
            if (m->render_state & PSYNTH_RT_MUTED) psynth_silence_outputs(m, net->buf_size);
            break;
        case PSYNTH_CMD_WRITE_CURVE:
            net->change_counter.fetch_add(1, std::memory_order_relaxed);
            break;
        default:
            psynth_apply_event_defaults(mod_num, evt, answer, net);
            break;
    }
    if (locked) smutex_unlock(m->mutex);
    return answer;
}

int64_t psynth_do_command(uint32_t mod_num, int command, psynth_net* net) {
    psynth_event e{};
    e.command = command;
    return psynth_handle_event(mod_num, &e, net);
}

// The event's offset field carries the curve length here, not a frame position. The handler works
// directly on the caller's array, and its answer is returned unchanged.
int64_t psynth_curve(uint32_t mod_num, int curve_num, float* data, int len, int write, psynth_net* net) {
    if (!data) return 0;
    psynth_event e{};
    e.command = write ? PSYNTH_CMD_WRITE_CURVE : PSYNTH_CMD_READ_CURVE;
    e.id = curve_num;
    e.offset = len;
    e.curve.data = data;
    return psynth_handle_event(mod_num, &e, net);
}

// Answers the descriptive queries from a module type's static table, with no module instance
// needed. Pointers travel as integers and must be cast back by the caller; 0 also stands for an
// unknown command or a null type.
int64_t psynth_type_answer(const psynth_module_type* type, int command) {
    if (!type) return 0;
    switch (command) {
        case PSYNTH_CMD_GET_DATA_SIZE:
            return type->data_size;
        case PSYNTH_CMD_GET_NAME:
            return (int64_t)(intptr_t)type->name;
        case PSYNTH_CMD_GET_INFO: {
            const char* lang = slocale_get_lang();
            // The Russian text needs both a translation and a locale name containing "ru_", such
            // as ru_RU; otherwise the default text is returned.
            bool ru = type->info_ru && lang && strstr(lang, "ru_");
            return (int64_t)(intptr_t)(ru ? type->info_ru : type->info);
        }
        case PSYNTH_CMD_GET_COLOR:
            return (int64_t)(intptr_t)type->color;
        case PSYNTH_CMD_GET_INPUTS:
            return type->inputs;
        case PSYNTH_CMD_GET_OUTPUTS:
            return type->outputs;
        case PSYNTH_CMD_GET_FLAGS:
            return type->flags;
        case PSYNTH_CMD_GET_FLAGS2:
            return type->flags2;
        case PSYNTH_CMD_GET_TYPE:
            return (int64_t)(intptr_t)type;
        default:
            return 0;
    }
}
