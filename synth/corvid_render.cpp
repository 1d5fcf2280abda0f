// The song render: user events, module events and the pattern cells of
// each line become module commands at exact frame offsets; the net renders
// sub-block by sub-block into the caller's buffer; a short history of levels
// and positions is kept for display. Runs on the render thread: the only
// lock it could meet is none (the user event ring is read lock-free), and
// it allocates nothing in steady state.
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/smem.h"
#include "base/sring.h"
#include "base/sthread.h"
#include "base/stime.h"
#include "synth/corvid.h"

void corvid_send_event(const corvid_user_event* event, corvid_engine* e) {
    if (!event || !e || !e->events) return;
    sring_write_lock(e->events);
    // A full ring drops the event.
    sring_write(e->events, event, sizeof(corvid_user_event));
    sring_write_unlock(e->events);
}

void corvid_drop_module_events(uint32_t mod, corvid_engine* e) {
    if (!e || !e->events || mod >= 0xFFFF) return;
    sring* ring = e->events;
    // Writers are held off; the reader is the render, which is kept out.
    sring_write_lock(ring);
    const size_t avail = sring_avail(ring);
    for (size_t at = 0; at + sizeof(corvid_user_event) <= avail; at += sizeof(corvid_user_event)) {
        corvid_user_event ue;
        if (!sring_peek(ring, at, &ue, sizeof(ue)) || ue.cell.mod != mod + 1) continue;
        // A track past the last is skipped by the render; the event keeps
        // its place and time, so the queue order stays as it was.
        ue.track = 0xFF;
        sring_poke(ring, at, &ue, sizeof(ue));
    }
    sring_write_unlock(ring);
}

void corvid_add_module_event(uint32_t mod, const psynth_event* event, corvid_engine* e) {
    if (!event || !e || !psynth_get_module(mod, e->net)) return;
    uint32_t cap = (uint32_t)(smem_get_size(e->module_events) / sizeof(corvid_module_event));
    if (!e->module_events || e->module_event_count >= cap) {
        // The render never allocates: a full list drops the event.
        if (e->module_events && sthread_is_realtime()) return;
        uint32_t n = e->module_events ? cap + 32 : 16;
        corvid_module_event* a =
            (corvid_module_event*)smem_resize(e->module_events, sizeof(corvid_module_event) * n);
        if (!a) return;
        e->module_events = a;
    }
    corvid_module_event* me = &e->module_events[e->module_event_count++];
    memset((void*)me, 0, sizeof(*me));
    me->mod = (uint16_t)mod;
    me->evt = *event;
}

static void send_tempo(int offset, corvid_engine* e) {
    psynth_net* net = e->net;
    psynth_event ev{};
    ev.command = PSYNTH_CMD_TEMPO;
    ev.offset = offset;
    ev.tempo.param = (int32_t)corvid_frames_per_tick(e);
    ev.tempo.bpm = e->bpm;
    ev.tempo.speed = e->speed;
    for (uint32_t i = 0; i < net->mods_num; i++) {
        uint32_t f = net->mods[i].flags;
        if ((f & PSYNTH_FLAG_EXISTS) && (f & PSYNTH_FLAG_GET_TEMPO)) psynth_add_event(i, &ev, net);
    }
    e->sent_bpm = e->bpm;
    e->sent_speed = e->speed;
}

// Releases the notes of one listed pattern at offset (line end or mute).
// For an edit (the pattern left the song while the render was kept out) the
// note-offs wait in the module event list for the next render, and a row
// mode pattern that keeps its notes at its end lets them go too.
static void release_pattern(int slot, int offset, bool sounding_only, corvid_engine* e, bool edit = false) {
    corvid_pattern_info* info = &e->pattern_info[slot];
    int si = info->state;
    if (si < 0 || si >= e->state_count) return;
    corvid_play_state* st = &e->states[si];
    bool rows = e->flags & CORVID_FLAG_ROW_MODE;
    uint32_t mask;
    if (rows) {
        if (!edit && (e->patterns[slot]->flags & CORVID_PATTERN_FLAG_NO_NOTES_OFF)) return;
        mask = info->sounding & st->notes;
    } else {
        mask = sounding_only ? (info->sounding & st->notes) : st->notes;
        if (!sounding_only) st->used = 0;
    }
    for (int t = 0; t < CORVID_TRACKS; t++) {
        if (!(mask & (1u << t))) continue;
        int nm = st->note_module[t];
        if (nm >= 0 && psynth_get_module((uint32_t)nm, e->net)) {
            psynth_event ev{};
            ev.command = PSYNTH_CMD_NOTE_OFF;
            ev.id = si * 65536 + t;
            ev.offset = offset;
            ev.note.value = 256;
            if (edit)
                corvid_add_module_event((uint32_t)nm, &ev, e);
            else
                psynth_add_event((uint32_t)nm, &ev, e->net);
        }
        st->notes &= ~(1u << t);
    }
}

void corvid_unlist_pattern(int slot, corvid_engine* e) {
    if (!e || slot < 0 || slot >= e->pattern_slots || !e->states) return;
    bool released = false;
    int w = 0;
    for (int k = 0; k < CORVID_MAX_STATES && e->current[k] >= 0; k++) {
        int j = e->current[k];
        if (j < e->order_count && e->order[j] == slot) {
            if (!released && e->patterns[slot]) release_pattern(slot, 0, false, e, true);
            released = true;
            continue;
        }
        e->current[w++] = j;
    }
    if (w < CORVID_MAX_STATES) e->current[w] = -1;
    e->pattern_info[slot].sounding = 0;
}

static bool slot_audible(int slot, corvid_engine* e) {
    uint32_t f = e->pattern_info[slot].flags;
    if (f & CORVID_INFO_MUTE) return false;
    if (e->solo_present && !(f & CORVID_INFO_SOLO)) return false;
    if (e->flags & CORVID_FLAG_ROW_MODE) {
        int r = e->pattern_info[slot].state;
        if (r >= 0 && r < 64 && (e->row_mute[r / 32] & (1u << (r % 32)))) return false;
    }
    return true;
}

// Keeps the still-covering entries of current, adds the patterns that
// start at the line, resets their tracks and carries out their cells.
static void enter_line(int offset, corvid_engine* e) {
    const int line = e->line;
    int list[CORVID_MAX_STATES];
    int listed = 0;
    for (int k = 0; k < CORVID_MAX_STATES && k < e->state_count && e->current[k] >= 0; k++) {
        int j = e->current[k];
        if (j >= e->order_count) continue;
        int slot = e->order[j];
        e->order_cursor = j;
        corvid_pattern* p = e->patterns[slot];
        if (!p || line >= (int64_t)e->pattern_info[slot].x + p->lines || line < e->pattern_info[slot].x) {
            if (p) release_pattern(slot, offset, false, e);
            e->pattern_info[slot].sounding = 0;
            continue;
        }
        list[listed++] = j;
    }
    for (int j = e->order_cursor + 1; j < e->order_count && listed < e->state_count; j++) {
        int slot = e->order[j];
        int x = e->pattern_info[slot].x;
        if (x > line) break;
        e->order_cursor = j;
        if (x < line) continue;
        corvid_play_state* st = &e->states[e->pattern_info[slot].state];
        if (!st->used) corvid_init_play_state(st);
        st->used = 1;
        list[listed++] = j;
    }
    for (int k = 0; k < listed; k++) e->current[k] = list[k];
    if (listed < CORVID_MAX_STATES) e->current[listed] = -1;

    uint8_t seen[CORVID_MAX_STATES] = {};
    for (int k = 0; k < listed; k++) {
        int slot = e->order[list[k]];
        int si = e->pattern_info[slot].state;
        corvid_play_state* st = &e->states[si];
        int tracks = e->patterns[slot]->tracks;
        if (tracks > CORVID_TRACKS) tracks = CORVID_TRACKS;
        int from;
        if (!seen[si]) {
            seen[si] = 1;
            st->used = 1;
            from = 0;
            st->track_count = (uint8_t)tracks;
        } else if (tracks > st->track_count) {
            from = st->track_count;
            st->track_count = (uint8_t)tracks;
        } else {
            continue;
        }
        for (int t = from; t < tracks; t++) {
            corvid_track* tr = &st->tracks[t];
            tr->flags &= CORVID_TRACK_ARPEGGIO;
            tr->velocity_slide = 0;
            tr->arpeggio = 0;
        }
    }

    for (int k = 0; k < listed && e->playing; k++) {
        int slot = e->order[list[k]];
        corvid_pattern* p = e->patterns[slot];
        if (!slot_audible(slot, e)) {
            release_pattern(slot, offset, true, e);
            e->pattern_info[slot].sounding = 0;
            continue;
        }
        int pl = line - e->pattern_info[slot].x;
        int tracks = p->tracks < CORVID_TRACKS ? p->tracks : CORVID_TRACKS;
        for (int t = 0; t < tracks && e->playing && p->cells; t++)
            corvid_handle_cell(offset, &p->cells[(size_t)pl * (size_t)p->alloc_tracks + (size_t)t], e->net,
                               slot, t, e);
    }

    if (e->flags & CORVID_FLAG_ROW_MODE) {
        for (int r = 0; r < e->state_count && r < 64; r++) {
            if (!(e->row_mute[r / 32] & (1u << (r % 32)))) continue;
            corvid_play_state* st = &e->states[r];
            if (!st->notes) continue;
            for (int t = 0; t < CORVID_TRACKS; t++) {
                if (!(st->notes & (1u << t)) || st->note_module[t] < 0) continue;
                psynth_event ev{};
                ev.command = PSYNTH_CMD_NOTE_OFF;
                ev.id = r * 65536 + t;
                ev.offset = offset;
                ev.note.value = 256;
                psynth_add_event((uint32_t)st->note_module[t], &ev, e->net);
                st->notes &= ~(1u << t);
            }
        }
    }
}

// Advances to the next line at a tick offset. False when autostop ended
// the song there.
static bool advance_line(int offset, corvid_engine* e) {
    // 64-bit: the line after the last one an int holds is the song end.
    const int64_t next = (int64_t)e->line + 1;
    int64_t target = next;
    if (e->jump_pending) {
        target = e->jump_line;
        e->jump_pending = 0;
    }
    corvid_pattern* lp = corvid_get_pattern(e->loop_pattern, e);
    if (lp && target >= (int64_t)e->pattern_info[e->loop_pattern].x + lp->lines) {
        corvid_pattern* np = corvid_get_pattern(e->next_loop_pattern, e);
        if (np) {
            e->loop_pattern = e->next_loop_pattern.load();
            e->next_loop_pattern = -1;
        }
        target = e->pattern_info[e->loop_pattern].x;
    }
    if (target >= e->length_lines) {
        if (e->autostop & 1) {
            corvid_cell stop{};
            stop.note = NOTECMD_STOP;
            corvid_handle_cell(offset, &stop, e->net, CORVID_LIVE_PATTERN, 0, e);
            return false;
        }
        target = e->restart_line;
    }
    if (target != next) {
        for (int k = 0; k < CORVID_MAX_STATES && e->current[k] >= 0; k++) {
            int j = e->current[k];
            if (j < e->order_count) e->pattern_info[e->order[j]].sounding = 0;
        }
        for (int s = 0; s < e->state_count; s++) {
            corvid_play_state* st = &e->states[s];
            if (!st->used) continue;
            for (int t = 0; t < CORVID_TRACKS; t++) {
                if (!(st->notes & (1u << t)) || st->note_module[t] < 0) continue;
                psynth_event ev{};
                ev.command = PSYNTH_CMD_NOTE_OFF;
                ev.id = s * 65536 + t;
                ev.offset = offset;
                ev.note.value = 256;
                psynth_add_event((uint32_t)st->note_module[t], &ev, e->net);
            }
            st->used = 0;
            st->notes = 0;
        }
        e->jump_pending = 0;
        e->line = (int)target;
        corvid_select_patterns(0, e);
    } else {
        e->line = (int)next;
    }
    enter_line(offset, e);
    return true;
}

// One tick at offset. False when the song stopped at its end.
static bool run_tick(int offset, corvid_engine* e) {
    const bool was_playing = e->playing;
    if (was_playing) {
        e->tick++;
        if (e->tick >= e->speed) {
            e->tick = 0;
            if (!advance_line(offset, e)) return false;
        }
    }
    psynth_net* net = e->net;
    if (was_playing) {
        uint8_t done[CORVID_MAX_STATES] = {};
        for (int k = 0; k < CORVID_MAX_STATES && e->current[k] >= 0; k++) {
            int j = e->current[k];
            if (j >= e->order_count) continue;
            int slot = e->order[j];
            int si = e->pattern_info[slot].state;
            if (si < 0 || si >= e->state_count || done[si]) continue;
            done[si] = 1;
            for (int t = 0; t < e->states[si].track_count; t++) corvid_track_tick(offset, net, slot, t, e);
        }
    }
    for (int t = 0; t < e->live_tracks; t++) corvid_track_tick(offset, net, CORVID_LIVE_PATTERN, t, e);
    if (e->bpm != e->sent_bpm || e->speed != e->sent_speed) send_tempo(offset, e);
    return true;
}

// Carries out one user event at offset; true when it started playback.
static bool run_user_event(int offset, const corvid_user_event* ue, corvid_engine* e) {
    if (ue->track >= CORVID_TRACKS) return false;
    corvid_track* tr = &e->live_state.tracks[ue->track];
    tr->flags &= CORVID_TRACK_ARPEGGIO;
    tr->velocity_slide = 0;
    tr->arpeggio = 0;
    corvid_handle_cell(offset, &ue->cell, e->net, CORVID_LIVE_PATTERN, ue->track, e);
    return ue->cell.note == NOTECMD_PLAY;
}

// The history is read on other threads while the render writes it (the
// position a script shows): single fields, each read and written whole; a
// slot's sequence tells a reader the slot changed under it. The orderings
// sit on the fields themselves, not on fences: a reader that sees a new
// value also sees the odd sequence stored before it, and its check of the
// sequence comes after its reads.
template <class T>
static void hist_put(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
template <class T>
static T hist_get(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

static void store_history(int slot, int upto, corvid_engine* e) {
    const int count = e->hist_count[slot];
    int spd = e->speed;
    // Wraps far out on the timeline rather than overflow.
    int pos = (int)((uint32_t)e->line * 32u + (uint32_t)(spd ? e->tick * 32 / spd : 0));
    if (spd == 0) pos = 0;
    for (int j = count; j < upto; j++) hist_put(e->hist_position[slot][j], pos);
    if (upto > count) hist_put(e->hist_count[slot], upto);
}

int corvid_render(corvid_render_request* rq, corvid_engine* e) {
    if (rq) rq->silent = 1;
    if (!rq || !e || !e->net || !e->ready) return 0;
    psynth_net* net = e->net;
    const int rate = net->sampling_freq > 0 ? net->sampling_freq : 1;
    const int maxb = net->max_buf_size;
    if (maxb <= 0) return 0;

    int hs = (e->hist_slot.load(std::memory_order_relaxed) + 1) & 3;
    // Opens the slot's rewrite (a sequence lock: readers retry, we never wait).
    const uint32_t hist_seq = e->hist_seq[hs].load(std::memory_order_relaxed);
    e->hist_seq[hs].store(hist_seq + 1, std::memory_order_relaxed);
    hist_put(e->hist_count[hs], 0);
    hist_put(e->hist_time[hs], rq->out_time);
    e->hist_slot.store(hs, std::memory_order_release);
    psynth_render_timing(rq->out_time, net);
    const int was_realtime = sthread_set_realtime(1);

    const int total = rq->frames;
    const int latency = (int)(((((int64_t)rq->in_latency + rq->out_latency) * 16384 / rate) * 50000) / 16384);
    const int in_size = rq->in_type == 2 ? 4 : 2;
    const int out_size = rq->out_type == 2 ? 4 : 2;
    uint8_t* out_base = (uint8_t*)rq->out_buffer;
    const uint8_t* in_base = (const uint8_t*)rq->in_buffer;
    int s = 0, n = 0;
    bool silent = true;
    while (s < total) {
        n = total - s < maxb ? total - s : maxb;
        uint8_t* out_ptr = out_base ? out_base + (size_t)s * rq->out_channels * out_size : nullptr;
        const uint8_t* in_ptr = in_base ? in_base + (size_t)s * rq->in_channels * in_size : nullptr;
        // Read by the effects this render runs, on this thread.
        e->block_offset.store(s, std::memory_order_relaxed);
        psynth_clear_event_queues(net);
        if (e->bpm != e->sent_bpm || e->speed != e->sent_speed) send_tempo(0, e);
        const int hist_first = e->hist_count[hs];

        int c = 0;
        // Ticks run without time passing in this block: a position jump makes
        // the next tick due at once, and a line that jumps to itself would do
        // so forever. Past the limit a tick waits its normal length.
        int stalled = 0;
        while (c < n) {
            int len;
            if (e->midi_clock_run && !(e->song_flags & CORVID_SONG_FLAG_SYNC_CLOCK)) e->midi_clock_run = 0;
            uint32_t fpt = corvid_frames_per_tick(e);
            if (!e->midi_clock_run) {
                int64_t left = (int64_t)fpt - (int64_t)e->tick_phase;
                len = left > 0 ? (int)((left + 255) / 256) : 0;
                if (len == 0 && ++stalled > 64) {
                    e->tick_phase = 0;
                    continue;
                }
                if (len > n - c) len = n - c;
            } else {
                len = e->midi_clock_block < n - c ? e->midi_clock_block : n - c;
            }
            const int end = c + len;
            int k = (int)((int64_t)(s + end) * 64 / rate);
            if (k < 1) k = 1;
            if (k > 64) k = 64;
            store_history(hs, k, e);
            const uint32_t t = rq->out_time + (uint32_t)((int64_t)(s + c) * 50000 / rate);

            if (!(e->flags & CORVID_FLAG_NO_MIDI) && e->midi_in)
                corvid_midi_in_read(c, t, (uint32_t)latency, e);

            bool restart = false;
            // Events the render queued for itself come first: they were due
            // when their MIDI message was read.
            int si = 0;
            while (si < e->self_event_count) {
                corvid_user_event ue = e->self_events[si++];
                if (run_user_event(c, &ue, e)) {
                    restart = true;
                    break;
                }
            }
            if (si > 0) {
                memmove(e->self_events, e->self_events + si,
                        sizeof(corvid_user_event) * (size_t)(e->self_event_count - si));
                e->self_event_count -= si;
            }
            if (restart) continue;
            sring* ring = e->events;
            sring_read_lock(ring);
            while (ring && sring_avail(ring) >= sizeof(corvid_user_event)) {
                corvid_user_event ue;
                if (!sring_read(ring, &ue, sizeof(ue))) break;
                if (ue.time != 0 && (int32_t)(t - (uint32_t)latency - ue.time) < 0) break;
                sring_skip(ring, sizeof(ue));
                if (run_user_event(c, &ue, e)) {
                    restart = true;
                    break;
                }
            }
            sring_read_unlock(ring);
            if (restart) continue;

            for (uint32_t i = 0; i < e->module_event_count; i++) {
                psynth_event ev = e->module_events[i].evt;
                ev.offset = 0;
                psynth_add_event(e->module_events[i].mod, &ev, net);
            }
            e->module_event_count = 0;

            int due = 0;
            if (!e->midi_clock_run) {
                e->tick_phase += (uint32_t)len * 256;
                if (e->tick_phase >= fpt) {
                    e->tick_phase %= fpt;
                    due = 1;
                }
            } else {
                due = e->midi_clock_count;
                e->midi_clock_count = 0;
            }
            c = end;
            for (int i = 0; i < due; i++)
                if (!run_tick(end, e)) break;
        }

        psynth_render_setup(n, rq->out_time + (uint32_t)((int64_t)s * 50000 / rate), in_ptr, rq->in_type,
                            rq->in_channels, net);
        psynth_render_all(net);

        if (out_ptr) {
            psynth_module* m0 = &net->mods[0];
            bool sub_silent = true;
            bool usable = (m0->flags & PSYNTH_FLAG_EXISTS) && !(m0->flags & PSYNTH_FLAG_MUTE);
            bool is_out = m0->flags & PSYNTH_FLAG_OUTPUT;
            float** bufs = is_out ? m0->in_bufs : m0->out_bufs;
            int32_t* marks = is_out ? m0->in_silent_until : m0->out_silent_until;
            int chans = is_out ? m0->input_channels : m0->output_channels;
            const float* src[2] = {nullptr, nullptr};
            for (int ch = 0; usable && ch < rq->out_channels; ch++) {
                int sc = (ch < chans && ch < 2 && bufs[ch]) ? ch : 0;
                const float* b = bufs[sc];
                if (!b) continue;
                int mk = marks[sc];
                if (ch < 2) src[ch] = b;
                if (mk < n) sub_silent = false;
                // Locals: the output may alias anything, so fields would be
                // read again on every frame.
                const int oc = rq->out_channels;
                if (oc == 2 && ch == 0 && rq->out_type == 2 && chans >= 2 && bufs[1]) {
                    // Stereo float, the usual case: both channels in one pass.
                    const float* r = bufs[1];
                    src[1] = r;
                    if (marks[1] < n) sub_silent = false;
                    float* o = (float*)out_ptr;
                    for (int f = 0; f < n; f++) {
                        o[f * 2] = b[f];
                        o[f * 2 + 1] = r[f];
                    }
                    break;
                }
                if (rq->out_type == 2) {
                    float* o = (float*)out_ptr + ch;
                    for (int f = 0; f < n; f++) o[f * oc] = b[f];
                } else {
                    int16_t* o = (int16_t*)out_ptr + ch;
                    for (int f = 0; f < n; f++) {
                        float x = b[f] * 32768.0f;
                        // A NaN has no integer value (the cast would be undefined).
                        int v = x >= 32767.0f ? 32767 : (x <= -32768.0f ? -32768 : (x == x ? (int)x : 0));
                        o[f * oc] = (int16_t)v;
                    }
                }
            }
            if (!sub_silent) silent = false;
            // Levels of the history entries added in this sub-block.
            for (int j = hist_first; j < e->hist_count[hs]; j++) {
                int f = (int)((int64_t)(j - hist_first) * rate / 64);
                uint8_t l = 0, r = 0;
                if (!sub_silent && f < n) {
                    auto level = [&](int ch) -> uint8_t {
                        const float* b = src[ch] ? src[ch] : src[0];
                        if (!b) return 0;
                        // Loud or broken samples (a file's volume can be
                        // anything) cap before the conversion.
                        float a = fabsf(b[f]) * 32767.0f;
                        int v = a < 32767.0f ? (int)a : 32767;
                        return (uint8_t)(v / 128);
                    };
                    l = level(0);
                    r = level(1);
                }
                hist_put(e->hist_level_left[hs][j], l);
                hist_put(e->hist_level_right[hs][j], r);
            }
        }
        s += n;
    }
    if (out_base && n > 0) {
        rq->out_buffer = out_base + (size_t)(s - n) * rq->out_channels * out_size;
    }
    if (in_base && n > 0) rq->in_buffer = in_base + (size_t)(s - n) * rq->in_channels * in_size;
    if (total > 0) rq->frames = n;
    rq->silent = silent ? 1 : 0;
    e->hist_seq[hs].store(hist_seq + 2, std::memory_order_release);
    psynth_update_cpu_load(total, net);
    sthread_set_realtime(was_realtime);
    return 1;
}

int corvid_render_one_frame(corvid_engine* e) {
    if (!e) return 0;
    int16_t buf[2];
    corvid_render_request rq{};
    rq.out_type = 1;
    rq.out_buffer = buf;
    rq.out_channels = 2;
    rq.frames = 1;
    rq.out_time = stime_ticks();
    e->one_frame = 1;
    int r = corvid_render(&rq, e);
    e->one_frame = 0;
    return r;
}

int corvid_get_current_line(int type, uint32_t time, corvid_engine* e) {
    if (!e) return 0;
    // The audio thread may be rewriting a slot meanwhile: a slot whose
    // sequence is odd is left out, and a read whose slot's sequence moved
    // is taken again (the next slot to be rewritten is the oldest, so a
    // second try finds a stable one).
    for (int attempt = 0; attempt < 4; attempt++) {
        uint32_t seq[4];
        int slot = -1;
        uint32_t best = 0;
        for (int i = 0; i < 4; i++) {
            seq[i] = e->hist_seq[i].load(std::memory_order_acquire);
            if (seq[i] & 1) continue;
            uint32_t d = time - hist_get(e->hist_time[i]);
            if ((int32_t)d < 0 || d >= 1500000) continue;
            if (slot < 0 || d < best) {
                slot = i;
                best = d;
            }
        }
        if (slot < 0) {
            if (seq[0] & 1) continue;
            slot = 0;
        }
        const uint32_t stamp = hist_get(e->hist_time[slot]);
        int count = hist_get(e->hist_count[slot]);
        int entry = 0;
        if (count > 0) {
            int64_t v = (int64_t)(uint32_t)(time - stamp) * 64 / 50000;
            int lim = (count < 64 ? count : 64) - 1;
            if ((int32_t)(time - stamp) < 0) v = 0;
            entry = v > lim ? lim : (int)v;
        }
        int value;
        switch (type) {
            case 0:
                value = hist_get(e->hist_level_left[slot][entry]);
                break;
            case 1:
                value = hist_get(e->hist_level_right[slot][entry]);
                break;
            case 2:
                value = hist_get(e->hist_position[slot][entry]);
                break;
            default:
                return 0;
        }
        if (e->hist_seq[slot].load(std::memory_order_relaxed) == seq[slot]) return value;
    }
    return 0;
}
