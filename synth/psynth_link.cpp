// Links between modules (kept twice: in the source's output list and the
// destination's input list) and the per-block event queues.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sthread.h"
#include "synth/psynth.h"

// Project files give link positions; no net needs lists this long, and the
// limit keeps a hostile position from overflowing the entry count.
#define MAX_LINK_ENTRIES (1 << 20)

// Grows a link list to n entries, new ones -1; false on failure.
static bool grow_links(int32_t** list, int32_t* num, int32_t n) {
    // A null list is allocated whatever the count says, and its old count is then taken as 0.
    if (*list && *num >= n) return true;
    int32_t* l = (int32_t*)smem_resize(*list, (size_t)n * sizeof(int32_t));
    // On failure the old list and count stay valid.
    if (!l) return false;
    for (int32_t i = *list ? *num : 0; i < n; i++) l[i] = -1;
    *list = l;
    *num = n;
    return true;
}

// Changes one side only; psynth_make_link calls it for both. A bad module, a duplicate, a position
// past the limit or failed growth gives 0, otherwise the result is the module's answer to the
// command.
int64_t psynth_add_link(int input, uint32_t mod_num, int32_t other, int pos, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || other < 0 || (uint32_t)other >= net->mods_num) return 0;
    int32_t** list = input ? &m->input_links : &m->output_links;
    int32_t* num = input ? &m->input_links_num : &m->output_links_num;
    if (*list) {
        for (int32_t i = 0; i < *num; i++)
            if ((*list)[i] == other) return 0;
    }
    if (pos < -1) pos = -1;
    // The margin of 2 matches the pos + 2 requested below, so growth stays within the limit.
    if (pos > MAX_LINK_ENTRIES - 2) return 0;
    if (!*list) {
        if (!grow_links(list, num, pos < 0 ? 2 : pos + 1)) return 0;
    }
    if (pos < 0) {
        // With no free entry the link goes at the end: a full list of 2 grows to 4, entry 2 takes
        // the link and entry 3 stays free.
        pos = *num;
        for (int32_t i = 0; i < *num; i++) {
            if ((*list)[i] == -1) {
                pos = i;
                break;
            }
        }
    }
    if (pos >= *num && !grow_links(list, num, pos + 2)) return 0;
    (*list)[pos] = other;
    // Sent after the list is updated, so the handler sees the new link.
    return psynth_do_command(mod_num,
                             input ? PSYNTH_CMD_INPUT_LINKS_CHANGED : PSYNTH_CMD_OUTPUT_LINKS_CHANGED, net);
}

// Works as a toggle: if the two modules are already linked in either direction, that link is
// removed and no new one is made.
void psynth_make_link(uint32_t dest, uint32_t src, psynth_net* net) {
    if (!psynth_get_module(dest, net) || !psynth_get_module(src, net)) return;
    if (psynth_remove_link(dest, src, net)) return;
    psynth_add_link(1, dest, (int32_t)src, -1, net);
    psynth_add_link(0, src, (int32_t)dest, -1, net);
}

// Entries become -1 and are not closed up, so the other links keep their positions.
static bool clear_entries(int32_t* list, int32_t num, uint32_t target) {
    bool changed = false;
    for (int32_t i = 0; list && i < num; i++) {
        if (list[i] == (int32_t)target) {
            list[i] = -1;
            changed = true;
        }
    }
    return changed;
}

// Clears both directions on both modules, and still cleans one side when the other module can't be
// found. Returns 1 if anything was removed.
int psynth_remove_link(uint32_t a, uint32_t b, psynth_net* net) {
    psynth_module* ma = psynth_get_module(a, net);
    psynth_module* mb = psynth_get_module(b, net);
    bool b_in = false, b_out = false, a_in = false, a_out = false;
    if (mb) {
        b_in = clear_entries(mb->input_links, mb->input_links_num, a);
        b_out = clear_entries(mb->output_links, mb->output_links_num, a);
    }
    if (ma) {
        a_in = clear_entries(ma->input_links, ma->input_links_num, b);
        a_out = clear_entries(ma->output_links, ma->output_links_num, b);
    }
    // Commands wait until all four lists are done, so no handler sees a half-removed link, and
    // only changed lists are announced.
    if (b_in) psynth_do_command(b, PSYNTH_CMD_INPUT_LINKS_CHANGED, net);
    if (b_out) psynth_do_command(b, PSYNTH_CMD_OUTPUT_LINKS_CHANGED, net);
    if (a_in) psynth_do_command(a, PSYNTH_CMD_INPUT_LINKS_CHANGED, net);
    if (a_out) psynth_do_command(a, PSYNTH_CMD_OUTPUT_LINKS_CHANGED, net);
    return (a_in || a_out || b_in || b_out) ? 1 : 0;
}

// Doubles a managed array (logged); false when it could not grow.
template <typename T>
static bool double_array(T** a, const char* what) {
    // The capacity is not stored anywhere; it follows from the size of the managed block.
    size_t cap = smem_get_size(*a) / sizeof(T);
    T* grown = (T*)smem_resize(*a, cap * 2 * sizeof(T));
    if (!grown) {
        slog_printf("psynth: can't grow the %s to %zu entries\n", what, cap * 2);
        return false;
    }
    *a = grown;
    slog_printf("psynth: %s grown to %zu entries\n", what, cap * 2);
    return true;
}

// The queues are sized when the net and its modules are made; one that ran
// full on the render thread is only marked there (the event is lost and
// counted) and grows here, with the render kept out.
int psynth_grow_event_queues(psynth_net* net) {
    if (!net || !net->events) return 0;
    int grown = 0;
    // Reads and clears the mark in one step. If growing fails, the mark stays cleared until the
    // queue runs full again.
    if (net->events_short.exchange(0, std::memory_order_relaxed) &&
        double_array(&net->events, "net event queue"))
        grown = 1;
    for (uint32_t i = 0; i < net->mods_num; i++) {
        psynth_module* m = &net->mods[i];
        if (!(m->flags & PSYNTH_FLAG_EXISTS) || !m->events || !m->events_short) continue;
        m->events_short = 0;
        if (double_array(&m->events, "module event index")) grown = 1;
    }
    return grown;
}

// The event is stored once in the net's queue, and the module's list holds its index there. Both
// need room before either is touched, so a failure leaves no half-queued event.
void psynth_add_event(uint32_t mod_num, const psynth_event* evt, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !evt || !m->events || !net->events) return;
    bool net_full = (size_t)net->events_num >= smem_get_size(net->events) / sizeof(psynth_event);
    bool mod_full = m->events_num >= smem_get_size(m->events) / sizeof(int32_t);
    if (net_full || mod_full) {
        if (sthread_is_realtime()) {
            // The render never allocates: the event is lost, the queue grows
            // at the next psynth_grow_event_queues.
            if (net_full) net->events_short.store(1, std::memory_order_relaxed);
            if (mod_full) m->events_short = 1;
            net->events_lost.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (net_full && !double_array(&net->events, "net event queue")) return;
        if (mod_full && !double_array(&m->events, "module event index")) return;
    }
    net->events[net->events_num] = *evt;
    // The two counts move together: with 3 events in the net and 1 in the module, the new event
    // goes to net entry 3 and module entry 1 holds 3.
    m->events[m->events_num++] = net->events_num++;
}

void psynth_send_event_to_outputs(psynth_module* mod, const psynth_event* evt, psynth_net* net) {
    if (!mod || !evt || !net || !mod->output_links) return;
    for (int32_t i = 0; i < mod->output_links_num; i++) {
        int32_t d = mod->output_links[i];
        // Entries of -1 are free places in the list, not its end, so the loop goes on past them.
        if (d >= 0) psynth_add_event((uint32_t)d, evt, net);
    }
}

void psynth_send_note_to_outputs(psynth_module* mod, const psynth_event* evt, psynth_net* net,
                                 int32_t pitch) {
    if (!mod || !evt || !net || !mod->output_links) return;
    // A private copy, because the pitch differs per receiver and evt must stay unchanged.
    psynth_event e = *evt;
    for (int32_t i = 0; i < mod->output_links_num; i++) {
        int32_t d = mod->output_links[i];
        psynth_module* r = d >= 0 ? psynth_get_module((uint32_t)d, net) : nullptr;
        if (!r) continue;
        // Starts from the pitch argument on each turn, so one receiver's offsets don't reach the
        // next. Pitch 5120 with finetune 10 and relative_note 2 gives 4598.
        e.note.pitch = pitch - r->finetune - 256 * r->relative_note;
        psynth_add_event((uint32_t)d, &e, net);
    }
}

void psynth_clear_event_queues(psynth_net* net) {
    // psynth_add_event raises the net and module counts together, so an empty net queue means
    // there are no module indexes to drop.
    if (!net || net->events_num == 0) return;
    net->events_num = 0;
    // Module counts must fall with the net's, or their indexes would refer to entries of an
    // emptied queue. The memory is kept for the next block.
    for (uint32_t i = 0; i < net->mods_num; i++)
        if (net->mods[i].flags & PSYNTH_FLAG_EXISTS) net->mods[i].events_num = 0;
}
