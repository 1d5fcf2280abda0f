// The project loader: fills a song engine from a project file (replacing
// its content or merging patterns and/or modules into it) and rebuilds
// what the file stores as numbers: pattern and module numbers, clones,
// links, controllers, MIDI bindings and data chunks. Every size, count and
// index read from the file is checked before it is used.
#include <cstring>

#include "base/shash.h"
#include "base/slog.h"
#include "base/smem.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/corvid_load_internal.h"

// Blocks read from the file gather in pending structs, and the closing block of a pattern or
// module (PEND, SEND) turns the struct into an engine object, while song-wide blocks go straight
// into the engine. Objects can land in slots other than their file numbers, so finish_pattern and
// finish_module note the differences in two maps, and rebuild_patterns and rebuild_modules
// translate parents, cells and links after reading ends. corvid_load_proj_from_fd drives this
// order, and hands a file without the signature to the MIDI reader and then the XM/MOD reader. The
// pending-module functions are shared with the loader of single modules.
static const uint8_t g_proj_magic[8] = {'C', 'R', 'V', 'D', 0, 0, 0, 0};

// Timeline positions beyond a million lines (some 35 hours at 125 BPM) are
// no song anyone wrote; the limit keeps the song-length walk at play short
// and line arithmetic inside int.
#define MAX_TIMELINE_POS (1 << 20)

// Module records one project may hold. Every module costs its buffers (tens
// of kilobytes) for a few bytes of file, so a file of nothing but records
// could ask for any amount of memory; cells address at most 65,534 modules
// and no project has come near this.
#define MAX_FILE_MODULES 4096

// The bounds must come in ascending order; callers with a controller range sort its ends first.
static int clamp_int(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// For raw memory only: the pointers are zeroed without being freed, so a struct already in use
// goes through corvid_pending_module_reset instead. The memset leaves cur_chunk at 0, which would
// count as a chosen chunk slot, so the project loader sets it to -1 before the first block
// arrives.
void corvid_pending_module_init(corvid_pending_module* m) {
    memset(m, 0, sizeof(*m));
    m->scale = 256;
    m->color[0] = m->color[1] = m->color[2] = 255;
    m->midi_bank = -1;
    m->midi_prog = -1;
}

// Frees whatever the module still owns and restores the defaults between two module records.
// Anything handed to the net must have been nulled in the struct first, or it would be freed here
// under its new owner. Name, position, colour and links_given are left as they are.
void corvid_pending_module_reset(corvid_pending_module* m) {
    smem_free(m->midi_out_name);
    smem_free(m->links);
    smem_free(m->link_pos);
    smem_free(m->out_links);
    smem_free(m->out_link_pos);
    smem_free(m->ctl_values);
    smem_free(m->ctl_midi);
    // The test of m->chunks covers a record that had no chunk table. Entries passed on by
    // corvid_apply_module are null by now.
    for (uint32_t i = 0; m->chunks && i < m->chunk_count; i++) smem_free(m->chunks[i].data);
    smem_free(m->chunks);
    m->midi_out_name = nullptr;
    m->links = m->link_pos = m->out_links = m->out_link_pos = nullptr;
    m->ctl_values = nullptr;
    m->ctl_midi = nullptr;
    m->chunks = nullptr;
    m->chunk_count = 0;
    m->cur_chunk = -1;
    m->ctl_count = 0;
    m->flags = 0;
    m->handler = nullptr;
    m->type_unknown = 0;
    m->finetune = m->relative_note = 0;
    m->scale = 256;
    m->visualizer_given = 0;
    m->midi_in_flags = 0;
    m->midi_ch = 0;
    m->midi_bank = -1;
    m->midi_prog = -1;
}

// Built byte by byte, so the result depends on neither the host's byte order nor the alignment of
// b: 78 56 34 12 gives 0x12345678. The casts keep the shift by 24 out of the sign bit of int.
static uint32_t le32(const uint8_t* b) {
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

// Takes the reader's data block (null for an empty block).
static void* take(corvid_block_reader* r) {
    // Ownership moves with the pointer: once r->data is cleared, the caller has to store or free
    // the block.
    void* d = r->data;
    r->data = nullptr;
    return d;
}

// Module blocks shared by the project and the module loader; 0, or the
// project loader's result code for an allocation failure.
int corvid_read_module_block(corvid_block_reader* r, uint32_t options, int project,
                             corvid_pending_module* m) {
    // Some kinds depend on earlier ones: SFFF must precede STYP in a project, and CHNK must
    // precede CHNM, which must precede the CHDT, CHFF and CHFR blocks of that chunk.
    switch (r->kind) {
        case CORVID_BLK_SFFF:
            m->flags = (uint32_t)r->value;
            // A truncated block means no flags at all, and in a project a record without
            // PSYNTH_FLAG_EXISTS is an empty slot.
            if (r->size < 4) m->flags = 0;
            break;
        case CORVID_BLK_SNAM: {
            size_t n = r->size < PSYNTH_MAX_NAME ? r->size : PSYNTH_MAX_NAME;
            // Clears the whole field first, so a shorter name leaves no tail of the one before it.
            memset(m->name, 0, sizeof(m->name));
            if (n && r->data) memcpy(m->name, r->data, n);
            break;
        }
        case CORVID_BLK_STYP: {
            // An empty slot of a project has no type to look up. A module loaded on its own is
            // looked up whatever its flags say.
            if (project && !(m->flags & PSYNTH_FLAG_EXISTS)) break;
            char type[64] = {0};
            // One byte is held back, so at most 63 characters are copied and the zeroed last byte
            // ends the string.
            size_t n = r->size < sizeof(type) - 1 ? r->size : sizeof(type) - 1;
            if (n && r->data) memcpy(type, r->data, n);
            m->handler = psynth_find_module_type(type, r->engine);
            // Ending up with the default handler means the type is unknown here. Loading goes on
            // with that handler, and type_unknown lets the caller find out.
            if (m->handler == psynth_default_handler) {
                if (project) slog_printf("Module type \"%s\" not found\n", type);
                m->type_unknown = 1;
            }
            break;
        }
        case CORVID_BLK_SFIN:
            m->finetune = r->size >= 4 ? r->value : 0;
            break;
        case CORVID_BLK_SREL:
            m->relative_note = r->size >= 4 ? r->value : 0;
            break;
        case CORVID_BLK_SXXX:
            // A project places its modules itself. A single module takes the file's position only
            // if the option asks for it; otherwise the coordinates already in m stay.
            if (project || (options & CORVID_LOAD_MOD_POSITION)) m->x = r->value;
            break;
        case CORVID_BLK_SYYY:
            if (project || (options & CORVID_LOAD_MOD_POSITION)) m->y = r->value;
            break;
        case CORVID_BLK_SZZZ:
            if (project || (options & CORVID_LOAD_MOD_POSITION)) m->z = r->value;
            break;
        case CORVID_BLK_SSCL:
            m->scale = r->value;
            break;
        case CORVID_BLK_SVPR:
            if (project && (options & CORVID_LOAD_NO_VISUALIZER)) break;
            if (r->size >= 4) {
                m->visualizer_pars = r->value;
                // Lets corvid_apply_module tell given parameters from missing ones, so that a
                // module without this block keeps what it was created with.
                m->visualizer_given = 1;
            }
            break;
        case CORVID_BLK_SCOL:
            if (r->data && r->size >= 3) memcpy(m->color, r->data, 3);
            break;
        case CORVID_BLK_SMII:
            m->midi_in_flags = (uint32_t)r->value;
            break;
        case CORVID_BLK_SMIN: {
            smem_free(m->midi_out_name);
            m->midi_out_name = nullptr;
            if (!r->data) break;
            // Terminated whatever the file holds.
            char* s = (char*)smem_alloc(r->size + 1);
            // Running out of memory here costs only the device name; the load goes on without one.
            if (!s) break;
            memcpy(s, r->data, r->size);
            s[r->size] = 0;
            m->midi_out_name = s;
            break;
        }
        case CORVID_BLK_SMIC:
            m->midi_ch = r->value;
            break;
        case CORVID_BLK_SMIB:
            m->midi_bank = r->value;
            break;
        case CORVID_BLK_SMIP:
            m->midi_prog = r->value;
            break;
        case CORVID_BLK_SLNK:
        case CORVID_BLK_SLNK_POS:
        case CORVID_BLK_SLNK_OUT:
        case CORVID_BLK_SLNK_OUT_POS: {
            if (!project && !(options & CORVID_LOAD_MOD_POSITION)) break;
            // A project rebuilds output links from the input lists of the other modules, so the
            // stored output lists are skipped. The comparison relies on the two output kinds being
            // numbered after the two input kinds.
            if (project && r->kind >= CORVID_BLK_SLNK_OUT) break;
            // Picks the field once, so that the free and the take below serve all four kinds and a
            // repeated block replaces the earlier list.
            void** slot = r->kind == CORVID_BLK_SLNK       ? &m->links
                          : r->kind == CORVID_BLK_SLNK_POS ? &m->link_pos
                          : r->kind == CORVID_BLK_SLNK_OUT ? &m->out_links
                                                           : &m->out_link_pos;
            smem_free(*slot);
            *slot = take(r);
            // An empty list is still a given list.
            if (!*slot && r->kind == CORVID_BLK_SLNK) m->links_given = 1;
            if (r->kind == CORVID_BLK_SLNK) m->links_given = 1;
            break;
        }
        case CORVID_BLK_CVAL: {
            // The array grows in steps of 16, whenever the count reaches a multiple of it: the
            // 17th value finds ctl_count at 16 and makes room for 32. A value's index is simply
            // its place among the CVAL blocks.
            if (m->ctl_count % 16 == 0) {
                int32_t* a = (int32_t*)smem_resize(m->ctl_values, sizeof(int32_t) * (m->ctl_count + 16));
                if (!a) {
                    slog_printf("ERROR: ctls allocation error!\n");
                    // A failed resize leaves the old array allocated. It is dropped together with
                    // the count, so that the two still agree when the non-zero result ends the
                    // load.
                    smem_free(m->ctl_values);
                    m->ctl_values = nullptr;
                    m->ctl_count = 0;
                    return 4;
                }
                m->ctl_values = a;
            }
            // A short block still takes an index, as 0, or every later value would move to the
            // wrong controller.
            m->ctl_values[m->ctl_count++] = r->size >= 4 ? r->value : 0;
            break;
        }
        case CORVID_BLK_CMID:
            smem_free(m->ctl_midi);
            m->ctl_midi = take(r);
            break;
        case CORVID_BLK_CHNK: {
            // A second chunk table replaces the first one with all its data. Setting cur_chunk to
            // -1 drops an index that belonged to the old table.
            for (uint32_t i = 0; m->chunks && i < m->chunk_count; i++) smem_free(m->chunks[i].data);
            smem_free(m->chunks);
            m->chunks = nullptr;
            m->chunk_count = 0;
            m->cur_chunk = -1;
            // Read as unsigned, a negative count becomes a huge one and is cut by the limit below:
            // -1 turns into 4294967295 and then CORVID_MAX_CHUNK_SLOTS.
            uint32_t n = r->size >= 4 ? (uint32_t)r->value : 0;
            if (n > CORVID_MAX_CHUNK_SLOTS) {
                slog_printf("Module %s: %u chunk slots; only the first %d are read\n", m->name, n,
                            CORVID_MAX_CHUNK_SLOTS);
                n = CORVID_MAX_CHUNK_SLOTS;
            }
            if (!n) break;
            m->chunks = (corvid_pending_chunk*)smem_alloc(sizeof(corvid_pending_chunk) * n);
            if (!m->chunks) return 5;
            // Zeroed entries matter: a slot that gets no CHDT block must show null data, which
            // corvid_apply_module skips.
            memset(m->chunks, 0, sizeof(corvid_pending_chunk) * n);
            m->chunk_count = n;
            break;
        }
        case CORVID_BLK_CHNM:
            // The unsigned comparison refuses negative numbers as well. With 4 slots, 3 is chosen,
            // while 4 and -1 both give -1, and the data, flags and rate that follow are then
            // ignored.
            m->cur_chunk = (r->size >= 4 && (uint32_t)r->value < m->chunk_count) ? r->value : -1;
            break;
        case CORVID_BLK_CHDT:
            if (m->cur_chunk >= 0) {
                smem_free(m->chunks[m->cur_chunk].data);
                m->chunks[m->cur_chunk].data = take(r);
            }
            break;
        case CORVID_BLK_CHFF:
            if (m->cur_chunk >= 0) m->chunks[m->cur_chunk].flags = r->value;
            break;
        case CORVID_BLK_CHFR:
            if (m->cur_chunk >= 0) m->chunks[m->cur_chunk].freq = r->value;
            break;
        default:
            break;
    }
    return 0;
}

// Flags a file may set; the rest belong to the module type and come from
// its handler (a file that claims "output" or "own mutex" for a module that
// has no such buffers or lock would break the render).
#define FILE_MODULE_FLAGS (PSYNTH_FLAG_EXISTS | PSYNTH_FLAG_MUTE | PSYNTH_FLAG_SOLO | PSYNTH_FLAG_BYPASS)

// Works by exclusion: the listed bits are cleared and any other bit in the file passes. A new flag
// that belongs to the module type therefore has to be added to type_bits.
uint32_t corvid_file_module_flags(uint32_t flags) {
    static const uint32_t type_bits =
        PSYNTH_FLAG_OUTPUT | PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_INITIALIZED |
        PSYNTH_FLAG_GET_TEMPO | PSYNTH_FLAG_OWN_INPUTS | PSYNTH_FLAG_MUTEX | PSYNTH_FLAG_NO_MUTE |
        PSYNTH_FLAG_NO_SCOPE | PSYNTH_FLAG_BYPASS_SILENT | PSYNTH_FLAG_GET_PLAY |
        PSYNTH_FLAG_GET_BEFORE_RENDER | PSYNTH_FLAG_FEEDBACK | PSYNTH_FLAG_GET_STOP | PSYNTH_FLAG_NO_RENDER;
    return flags & ~type_bits;
}

// The SET_CTL event value that gives a controller exactly v, or -1.
static int32_t ctl_event_value(const psynth_ctl* c, int32_t v) {
    // A real controller takes the event value unscaled, so the number must fit both the event
    // range of 0 to 0x8000 and the controller's own range.
    if (c->type == PSYNTH_CTL_REAL) return v >= 0 && v <= 0x8000 && v >= c->min && v <= c->max ? v : -1;
    // An empty or reversed range has no scale to work with, and a span of zero would divide by
    // zero below.
    if (c->max <= c->min || v < c->min) return -1;
    const int64_t span = (int64_t)c->max - c->min;
    // Rounds up to the smallest event that reaches v, because the controller side rounds down. In
    // a range of 0 to 1000, v = 1 gives 33, and 1000 * 33 >> 15 is 1 again; rounding down to 32
    // would give 0. The 64-bit product leaves room for wide ranges.
    int64_t ev = (((int64_t)v - c->min) * 0x8000 + span - 1) / span;
    // Exceeded when v lies above the maximum.
    if (ev > 0x8000) return -1;
    // The value the event gives, computed as the controller code does.
    int32_t got =
        (int32_t)((uint32_t)c->min + ((((uint32_t)c->max - (uint32_t)c->min) * (uint32_t)ev) >> 15));
    // In a range wider than 32768 steps some values cannot be reached. With 0 to 65536, v = 1
    // gives event 1, which the controller turns into 2, so the answer is -1.
    return got == v ? (int32_t)ev : -1;
}

// After set-up: a module may widen a controller's range from another one (a
// unit of ms or Hz), so a value the range before set-up had to cut may fit
// now. It reaches the module as a controller change, as from a user; then
// every value the file gave is kept inside its range.
static void restore_widened_ctls(uint32_t mod_num, const corvid_pending_module* pm, const int32_t* given,
                                 uint32_t n, psynth_net* net) {
    for (uint32_t c = 0; c < n; c++) {
        // Fetched again in each round, because the event sent in the round before runs module code
        // that may change the module or its controllers.
        psynth_module* m = psynth_get_module(mod_num, net);
        if (!m || c >= m->ctls_num) return;
        psynth_ctl* ctl = &m->ctls[c];
        // Skips controllers without storage, values that were not cut in the first place, and
        // values the module has changed since, which are its own decision.
        if (!ctl->val || pm->ctl_values[c] == given[c] || *ctl->val != given[c]) continue;
        int lo = ctl->min < ctl->max ? ctl->min : ctl->max;
        int hi = ctl->min < ctl->max ? ctl->max : ctl->min;
        // Suppose the file holds 5000 and the range was 0 to 1000 before set-up, so 1000 was
        // given. If it is now 0 to 10000, want is 5000 and event 16384 sets it. A range widened
        // only to 3000 gives 3000.
        int32_t want = clamp_int(pm->ctl_values[c], lo, hi);
        if (want == given[c]) continue;
        int32_t ev = ctl_event_value(ctl, want);
        // If no event gives exactly this value, the controller keeps the one it was cut to.
        if (ev >= 0) {
            psynth_event evt{};
            evt.command = PSYNTH_CMD_SET_CTL;
            evt.note.ctl = (uint16_t)c;
            evt.note.value = (uint16_t)ev;
            psynth_handle_event(mod_num, &evt, net);
        }
    }
    // A second pass over all given controllers, since set-up or one of the events above may have
    // narrowed a range that was already dealt with.
    psynth_module* m = psynth_get_module(mod_num, net);
    for (uint32_t c = 0; m && c < n && c < m->ctls_num; c++) {
        psynth_ctl* ctl = &m->ctls[c];
        if (!ctl->val) continue;
        int lo = ctl->min < ctl->max ? ctl->min : ctl->max;
        int hi = ctl->min < ctl->max ? ctl->max : ctl->min;
        *ctl->val = clamp_int(*ctl->val, lo, hi);
    }
}

// Values the file gives to a module: tuning, view, colour, controllers
// (inside each controller's range), bindings, chunks, MIDI.
void corvid_apply_module(uint32_t mod_num, const corvid_pending_module* pm, int with_position,
                         corvid_engine* e) {
    psynth_net* net = e->net;
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return;
    // The values set before set-up, each inside the range it had then.
    int32_t given[PSYNTH_MAX_CTLS];
    // Stays 0 when the file has no controller values, so restore_widened_ctls reads nothing from
    // the uninitialised array.
    uint32_t given_n = 0;
    // Both tunings are cut to the signed 16-bit range, whatever 32-bit number the file holds.
    m->finetune = clamp_int(pm->finetune, -32768, 32767);
    m->relative_note = clamp_int(pm->relative_note, -32768, 32767);
    if (with_position) {
        m->x = pm->x;
        m->y = pm->y;
        m->z = (uint8_t)pm->z;
    }
    m->scale = (uint16_t)pm->scale;
    if (pm->visualizer_given) m->visualizer_pars = pm->visualizer_pars;
    memcpy(m->color, pm->color, 3);
    if (pm->ctl_count > 0) {
        uint32_t n = (uint32_t)pm->ctl_count;
        // given has PSYNTH_MAX_CTLS entries, and more values than that would be written past its
        // end.
        if (n > PSYNTH_MAX_CTLS) n = PSYNTH_MAX_CTLS;
        if (m->ctls_num < n) psynth_set_number_of_ctls(mod_num, n, net);
        // Changing the number of controllers may move the module's data, so the pointer is taken
        // again.
        m = psynth_get_module(mod_num, net);
        for (uint32_t c = 0; c < n && c < m->ctls_num; c++) {
            psynth_ctl* ctl = &m->ctls[c];
            given[c] = 0;
            // Controllers without storage are counted too, so that given and the file's values
            // keep the same index.
            given_n = c + 1;
            if (!ctl->val) continue;
            // A controller may have its minimum above its maximum; the ends are put in order
            // before clamping.
            int lo = ctl->min < ctl->max ? ctl->min : ctl->max;
            int hi = ctl->min < ctl->max ? ctl->max : ctl->min;
            *ctl->val = given[c] = clamp_int(pm->ctl_values[c], lo, hi);
        }
    }
    if (pm->ctl_midi) {
        // A binding is two 32-bit words. The division drops an incomplete one at the end: 20 bytes
        // give 2 pairs.
        uint32_t pairs = (uint32_t)(smem_get_size(pm->ctl_midi) / 8);
        const uint8_t* b = (const uint8_t*)pm->ctl_midi;
        const bool no_midi = (net->flags & PSYNTH_NET_FLAG_NO_MIDI) != 0;
        // Stops at the shortest of three lists: the stored bindings, the controller values in the
        // file, and the module's controllers.
        for (uint32_t c = 0; c < pairs && c < (uint32_t)pm->ctl_count && c < m->ctls_num; c++) {
            const uint32_t w0 = le32(b + c * 8), w1 = le32(b + c * 8 + 4);
            psynth_set_ctl_midi_in(mod_num, c, w0, w1, net);
            // Without MIDI nothing is bound, but the words stay for the next save.
            if (no_midi) {
                m->ctls[c].midi_in[0] = w0;
                m->ctls[c].midi_in[1] = w1;
            }
        }
    }
    for (uint32_t i = 0; pm->chunks && i < pm->chunk_count; i++) {
        corvid_pending_chunk* ch = &pm->chunks[i];
        // Empty slots are passed over without closing the gap, because a module finds its chunks
        // by index.
        if (!ch->data) continue;
        psynth_chunk c{ch->data, ch->flags, ch->freq};
        ch->data = nullptr;  // the net owns it now, also on failure
        psynth_insert_chunk(mod_num, i, &c, net);
    }
    m = psynth_get_module(mod_num, net);
    m->midi_in_flags = pm->midi_in_flags;
    psynth_update_flagged_list(mod_num, net);
    psynth_set_midi_out_program(mod_num, pm->midi_bank, pm->midi_prog, net);
    psynth_open_midi_out(mod_num, pm->midi_out_name, pm->midi_ch, net);
    m = psynth_get_module(mod_num, net);
    // Without a MIDI client the calls above store nothing; the values stay.
    m->midi_out_bank = pm->midi_bank;
    m->midi_out_prog = pm->midi_prog;
    // Keeps the channel between 0 and 15; 17 becomes 1.
    m->midi_out_ch = pm->midi_ch & 15;
    // A copy, because the pending struct frees its own string on reset.
    if (!m->midi_out_name && pm->midi_out_name) m->midi_out_name = smem_strdup(pm->midi_out_name);
    // Sent only after controllers, chunks and MIDI settings are in place, so the module sets
    // itself up from the loaded values. Widened ranges can be known only afterwards, hence the
    // order of these two calls.
    psynth_do_command(mod_num, PSYNTH_CMD_SETUP_DONE, net);
    restore_widened_ctls(mod_num, pm, given, given_n, net);
}

// A link position from the file, or -1 (first free) when it is missing or
// beyond any list the net can have.
int corvid_link_pos(const void* positions, int i, psynth_net* net) {
    // The whole entry must lie inside the block. A block of 8 bytes holds positions 0 and 1;
    // asking for entry 2 needs 12 bytes and gives -1.
    if (!positions || i < 0 || (size_t)(i + 1) * 4 > smem_get_size(positions)) return -1;
    int32_t p = (int32_t)le32((const uint8_t*)positions + i * 4);
    if (p < 0 || p > (int32_t)net->mods_num + 64) return -1;
    return p;
}

namespace {

// What the blocks of one pattern have given so far. It owns cells, name and icon until
// finish_pattern moves the first two into the engine and copies the third.
struct pending_pattern {
    void* cells;
    char* name;
    void* icon;
    int lines, channels, ysize;
    int parent;  // -1: not a clone
    int parent_id;
    // Separates a missing ID from an ID of 0. When it is set on a clone, the parent is searched by
    // ID and the number in parent no longer decides.
    int parent_id_given;
    uint32_t flags;
    // These go to the pattern's timeline entry, while flags above go to the pattern itself.
    uint32_t info_flags;
    int x, y;
    uint8_t fg[3], bg[3];
};

// Everything that lasts for one load. The engine is borrowed; the maps, arrays, pending structs
// and old name are owned and are freed at the end of corvid_load_proj_from_fd.
struct load_state {
    corvid_engine* e;
    uint32_t options;
    bool merge;
    bool patterns;  // pattern blocks are read
    bool modules;   // module blocks are read
    // Stays 0 when the file has no VERS block, so finish_pattern treats such a file as an old one.
    uint32_t version;
    // Null as long as every number equals its slot; map_get then returns numbers unchanged. The
    // same holds for module_map.
    shash* pattern_map;
    shash* module_map;
    pending_pattern p;
    // The number the file gives the current pattern. It also counts records that are left out,
    // since parents refer to these numbers.
    int pattern_num;
    corvid_pending_module m;
    int module_num;
    void** link_pos;  // SLnK arrays by module slot
    uint32_t link_pos_num;
    // Held back until the end, because the modules it names come later in the file than "Output"
    // itself.
    int32_t* output_inputs;  // the input list of "Output" in the file
    int output_inputs_num;
    char* old_name;  // the engine's name before a replacing load
    bool keep_old_name;
};

// Written into the play state of a clone by finish_pattern to say that parent is already an engine
// slot. rebuild_patterns tests it and clears it.
const int PARENT_IS_SLOT = -2;

// A number without an entry stands for itself. With only 3 -> 7 stored, 3 gives 7 and 4 gives 4;
// negative numbers pass through.
int map_get(shash* map, int n) {
    if (!map || n < 0) return n;
    int32_t v = shash_get_value_by_int((uint32_t)n, -1, map);
    return v < 0 ? n : v;
}

// Creates the map at the first number that differs from its slot. Earlier numbers matched their
// slots, so they need no entry. err is the code returned when memory runs out: 101 for patterns,
// 102 for modules.
int map_set(shash** map, int from, int to, int err) {
    if (!*map) {
        *map = shash_new(5);
        if (!*map) return err;
    }
    shash_set_value_by_int((uint32_t)from, (uint32_t)to, *map);
    return 0;
}

// With all false, used between two patterns, channels, ysize, timeline flags, position and colours
// carry over to the next one. Lines and parent are reset, so a record without a PPAR block is not
// taken for a clone.
void clear_pending_pattern(pending_pattern* p, bool all) {
    smem_free(p->cells);
    smem_free(p->name);
    smem_free(p->icon);
    p->cells = nullptr;
    p->name = nullptr;
    p->icon = nullptr;
    p->lines = 0;
    p->parent = -1;
    p->parent_id = 0;
    p->parent_id_given = 0;
    if (all) {
        p->channels = 0;
        p->ysize = 32;
        p->flags = p->info_flags = 0;
        p->x = p->y = 0;
        p->fg[0] = p->fg[1] = p->fg[2] = 0;
        p->bg[0] = p->bg[1] = p->bg[2] = 255;
    }
}

// A record without a parent receives the cells from the file. A clone receives only a reserved
// slot, and its shared data is filled in by rebuild_patterns once every possible parent is there.
// A non-zero result ends the load.
int finish_pattern(load_state* s) {
    corvid_engine* e = s->e;
    pending_pattern* p = &s->p;
    int slot;
    int x = clamp_int(p->x, -MAX_TIMELINE_POS, MAX_TIMELINE_POS);
    int y = clamp_int(p->y, -MAX_TIMELINE_POS, MAX_TIMELINE_POS);
    if (p->parent < 0) {
        slot = corvid_new_pattern(0, 0, x, y, 0, e);
        if (slot < 0) return 3;
        // The loader mark tells rebuild_patterns which slots belong to this load, which matters
        // when merging. The clone bit is removed because this slot holds its own data.
        e->pattern_info[slot].flags = (p->info_flags & ~CORVID_INFO_CLONE) | CORVID_INFO_LOADER_MARK;
        // A cell takes 8 bytes, so 4 channels by 64 lines need 2048. Negative sizes count as zero.
        uint64_t need =
            (uint64_t)(p->lines > 0 ? p->lines : 0) * (uint64_t)(p->channels > 0 ? p->channels : 0) * 8;
        // A record with no icon or no size is dropped silently; the message below is for one whose
        // cell block does not match its size.
        bool usable = p->icon && p->lines >= 1 && p->channels >= 1;
        if (usable && (!p->cells || smem_get_size(p->cells) != need)) {
            slog_printf("Pattern %d: %zu bytes of cells for %d channels x %d lines; left out\n",
                        s->pattern_num, p->cells ? smem_get_size(p->cells) : (size_t)0, p->channels,
                        p->lines);
            usable = false;
        }
        if (!usable) {
            // The slot is given back, but the record is still counted and mapped below, so the
            // numbers of later patterns hold.
            corvid_remove_pattern(slot, e);
        } else {
            corvid_pattern* pat = e->patterns[slot];
            corvid_cell* cells = (corvid_cell*)p->cells;
            if (s->version <= 0x010904FF) {
                size_t n = (size_t)p->lines * p->channels;
                for (size_t i = 0; i < n; i++)
                    if (cells[i].mod > 255) cells[i].mod &= 255;
            }
            // The new pattern's own cells and name are freed first, since both pointers are
            // replaced.
            smem_free(pat->cells);
            smem_free(pat->name);
            pat->cells = cells;
            // Cleared so that clear_pending_pattern does not free cells the pattern now owns.
            p->cells = nullptr;
            pat->name = nullptr;
            if (p->name) {
                // The block may lack a terminator, so four zero bytes are added. If that fails,
                // the pattern stays nameless and the block is freed with the pending struct.
                size_t n = smem_get_size(p->name);
                char* name = (char*)smem_resize(p->name, n + 4);
                if (name) {
                    memset(name + n, 0, 4);
                    pat->name = name;
                    p->name = nullptr;
                }
            }
            // The allocated size equals the visible size because the cell block was checked to
            // match exactly; rebuild_patterns walks the cells by the allocated size.
            pat->alloc_tracks = pat->tracks = p->channels;
            pat->alloc_lines = pat->lines = p->lines;
            pat->flags = p->flags;
            const uint8_t* icon = (const uint8_t*)p->icon;
            size_t isz = smem_get_size(p->icon);
            // Reads 16 little-endian words. A shorter icon is filled up with zeros: 20 bytes
            // supply the first 10 words.
            for (int i = 0; i < 16; i++)
                pat->icon[i] = (uint16_t)((size_t)i * 2 + 1 < isz ? icon[i * 2] | (icon[i * 2 + 1] << 8) : 0);
            memcpy(pat->fg_color, p->fg, 3);
            memcpy(pat->bg_color, p->bg, 3);
            pat->ysize = p->ysize;
        }
        // The partial clear at the end leaves flags alone, so they are reset here to keep them
        // from reaching the next pattern.
        p->flags = 0;
    } else {
        // The parent stored here is still the number from the file.
        slot = corvid_reserve_pattern_slot(p->parent, x, y, e);
        if (slot < 0) return 3;
        e->pattern_info[slot].flags = p->info_flags | CORVID_INFO_CLONE | CORVID_INFO_LOADER_MARK;
        if (p->parent_id_given) {
            // Searches the whole engine, so when merging a clone can attach to a pattern that was
            // there before. The parent has to be loaded by now, and clones are passed over because
            // they only point at another pattern's data.
            int found = -1;
            for (int i = 0; i < e->pattern_slots; i++)
                if (e->patterns[i] && !(e->pattern_info[i].flags & CORVID_INFO_CLONE) &&
                    e->patterns[i]->id == p->parent_id) {
                    found = i;
                    break;
                }
            if (found < 0) {
                slog_printf("Can't find the parent pat. with ID %x. Clone will be removed.\n",
                            (unsigned)p->parent_id);
                corvid_remove_pattern(slot, e);
            } else {
                // Already a slot of this engine: the rebuild must not map it
                // again. The play state is unused until the load ends.
                e->pattern_info[slot].parent = found;
                e->pattern_info[slot].state = PARENT_IS_SLOT;
            }
        }
    }
    // If file pattern 0 lands in slot 5, the map starts with 0 -> 5. Once a map exists every later
    // number is stored, equal or not.
    if (slot != s->pattern_num || s->pattern_map) {
        int rv = map_set(&s->pattern_map, s->pattern_num, slot, 101);
        if (rv) return rv;
    }
    if (!s->merge && e->cur_pattern == s->pattern_num) e->cur_pattern = slot;
    clear_pending_pattern(p, false);
    s->pattern_num++;
    return 0;
}

// Takes ownership of pos, which may be null. If the array cannot grow, the list is freed and the
// links of that module go to the first free positions instead.
void keep_link_pos(load_state* s, uint32_t slot, void* pos) {
    if (slot >= s->link_pos_num) {
        // Leaves room for 15 slots beyond the one needed; slot 20 gives 36 entries. The new ones
        // must be nulled, since each is later read or freed.
        uint32_t n = slot + 16;
        void** a = (void**)smem_resize(s->link_pos, sizeof(void*) * n);
        if (!a) {
            smem_free(pos);
            return;
        }
        for (uint32_t i = s->link_pos_num; i < n; i++) a[i] = nullptr;
        s->link_pos = a;
        s->link_pos_num = n;
    }
    smem_free(s->link_pos[slot]);
    s->link_pos[slot] = pos;
}

// Handles three cases: record 0 is "Output", which the net already has; other existing modules are
// added; an empty record keeps its number through a placeholder when replacing and is skipped when
// merging.
int finish_module(load_state* s) {
    corvid_engine* e = s->e;
    psynth_net* net = e->net;
    corvid_pending_module* pm = &s->m;
    int rv = 0;
    // The result 7 ends reading, but the modules loaded so far are still linked by
    // rebuild_modules.
    if (s->module_num >= MAX_FILE_MODULES) {
        slog_printf("More than %d modules in the file; the rest are left out\n", MAX_FILE_MODULES);
        corvid_pending_module_reset(pm);
        return 7;
    }
    if (pm->flags & PSYNTH_FLAG_EXISTS) {
        if (s->module_num == 0) {
            // "Output" is not added again. Its inputs are set aside, and when merging its settings
            // in the engine stay as they are.
            smem_free(s->output_inputs);
            s->output_inputs = (int32_t*)pm->links;
            s->output_inputs_num = pm->links ? (int)(smem_get_size(pm->links) / 4) : 0;
            pm->links = nullptr;
            if (!s->merge) corvid_apply_module(0, pm, 1, e);
        } else {
            int slot = psynth_add_module(-1, pm->handler, pm->name, corvid_file_module_flags(pm->flags),
                                         pm->x, pm->y, pm->z, e->bpm, e->speed, net);
            if (slot < 0) {
                rv = 7;
            } else {
                // Looked up by slot after the call, because adding a module may move the table.
                psynth_module* m = &net->mods[slot];
                m->flags2 |= PSYNTH_FLAG2_LOADED;
                smem_free(m->input_links);
                // The list moves into the module with file numbers still in it; rebuild_modules
                // translates them. Until then they must not be used as slots.
                m->input_links = (int32_t*)pm->links;
                m->input_links_num = pm->links ? (int32_t)(smem_get_size(pm->links) / 4) : 0;
                // A block shorter than one entry counts as empty and is released.
                if (!m->input_links_num) {
                    smem_free(m->input_links);
                    m->input_links = nullptr;
                }
                pm->links = nullptr;
                keep_link_pos(s, (uint32_t)slot, pm->link_pos);
                pm->link_pos = nullptr;
                if (slot != s->module_num || s->module_map)
                    rv = map_set(&s->module_map, s->module_num, slot, 102);
                corvid_apply_module((uint32_t)slot, pm, 1, e);
            }
        }
    } else if (!s->merge) {
        int slot = psynth_add_module(-1, psynth_default_handler, "", 0, 0, 0, 0, e->bpm, e->speed, net);
        if (slot < 0) {
            rv = 6;
        } else {
            // The module is removed and its flags are then set by hand, which keeps the slot
            // taken. Without that the next module could land here, and file numbers and slots
            // would part.
            psynth_remove_module((uint32_t)slot, net);
            net->mods[slot].flags = PSYNTH_FLAG_EXISTS;
            net->mods[slot].flags2 = PSYNTH_FLAG2_PLACEHOLDER;
            // Numbers of the file run on; a module that is not next lands elsewhere.
            if (slot != s->module_num || s->module_map)
                rv = map_set(&s->module_map, s->module_num, slot, 102);
        }
    }
    corvid_pending_module_reset(pm);
    s->module_num++;
    return rv;
}

// Compares both flag words for equality instead of testing bits, so a real module with further
// flags set does not match.
bool is_placeholder(const psynth_module* m) {
    return m->flags == PSYNTH_FLAG_EXISTS && m->flags2 == PSYNTH_FLAG2_PLACEHOLDER;
}

void rebuild_patterns(load_state* s) {
    corvid_engine* e = s->e;
    for (int i = 0; i < e->pattern_slots; i++) {
        corvid_pattern_info* info = &e->pattern_info[i];
        // When merging, patterns that were in the engine before carry no mark and are left alone.
        if (!(info->flags & CORVID_INFO_LOADER_MARK)) continue;
        // With this option the marks outlive the load, so loaded patterns can still be told from
        // the others.
        if (!(s->options & CORVID_LOAD_KEEP_MARKS)) info->flags &= ~CORVID_INFO_LOADER_MARK;
        if (info->flags & CORVID_INFO_CLONE) {
            int parent = info->state == PARENT_IS_SLOT ? info->parent : map_get(s->pattern_map, info->parent);
            info->state = 0;
            // A parent that is not in the loaded slots (or holds nothing)
            // cannot be found; a clone of a clone is the wrong-address case.
            if (parent < 0 || parent >= e->pattern_slots ||
                (!e->patterns[parent] && !(e->pattern_info[parent].flags & CORVID_INFO_CLONE))) {
                slog_printf("Can't find parent for pattern %d. Will be removed.\n", i);
                // Only the pointer is dropped and nothing is freed, because a clone does not own
                // its data.
                e->patterns[i] = nullptr;
                memset(info, 0, sizeof(*info));
                continue;
            }
            info->parent = parent;
            // A clone shares the data of a pattern that is not itself a clone.
            if (parent != i && !(e->pattern_info[parent].flags & CORVID_INFO_CLONE))
                e->patterns[i] = e->patterns[parent];
        } else if (s->module_map && e->patterns[i]) {
            corvid_pattern* p = e->patterns[i];
            // Only patterns that own their cells come here. Going through clones as well would
            // translate shared cells twice.
            size_t n = (size_t)p->alloc_lines * p->alloc_tracks;
            for (size_t c = 0; p->cells && c < n; c++) {
                int m = p->cells[c].mod;
                // A cell stores the module number plus one: 0 means none, and 1 is module 0, which
                // does not move. A cell value of 4 means file module 3; if that went to slot 10,
                // the cell becomes 11.
                if (m >= 2) p->cells[c].mod = (uint16_t)(map_get(s->module_map, m - 1) + 1);
            }
        }
        // A clone that names itself or another clone as its parent is given no data above. A slot
        // left without a pattern is cleared here.
        if (!e->patterns[i]) {
            slog_printf("Wrong pattern %d address!!!\n", i);
            memset(info, 0, sizeof(*info));
        }
    }
    corvid_update_solo(e);
}

void rebuild_modules(load_state* s) {
    corvid_engine* e = s->e;
    psynth_net* net = e->net;
    // Placeholders go first, so no link below can reach one.
    for (uint32_t i = 1; i < net->mods_num; i++)
        if (is_placeholder(&net->mods[i])) net->mods[i].flags = net->mods[i].flags2 = 0;
    // Runs after all modules exist, since a module may take input from one that comes later in the
    // file. Modules without the loaded mark are skipped.
    for (uint32_t i = 1; i < net->mods_num; i++) {
        psynth_module* m = &net->mods[i];
        if (!(m->flags & PSYNTH_FLAG_EXISTS) || !(m->flags2 & PSYNTH_FLAG2_LOADED)) continue;
        if (!(s->options & CORVID_LOAD_KEEP_MARKS)) m->flags2 &= ~PSYNTH_FLAG2_LOADED;
        void* pos = i < s->link_pos_num ? s->link_pos[i] : nullptr;
        // The module is addressed through net->mods each time, because adding links or running a
        // handler may move the table.
        for (int32_t k = 0; k < net->mods[i].input_links_num; k++) {
            int32_t v = net->mods[i].input_links[k];
            // Negative entries are gaps in the list. They stay, so that the remaining inputs keep
            // their positions.
            if (v < 0) continue;
            v = map_get(s->module_map, v);
            net->mods[i].input_links[k] = v;
            if ((uint32_t)v >= net->mods_num) continue;
            if (net->mods[v].flags & PSYNTH_FLAG_EXISTS) {
                // Module i already has v in its input list; this enters the connection on the side
                // of v, at the position stored for input k or at the first free one.
                psynth_add_link(0, (uint32_t)v, (int32_t)i, corvid_link_pos(pos, k, net), net);
            } else {
                slog_printf("%u: %s: missing input module %d\n", i, net->mods[i].name, v);
                net->mods[i].input_links[k] = -1;
            }
        }
        // Sent once per module, when its whole input list holds translated numbers.
        psynth_do_command(i, PSYNTH_CMD_INPUT_LINKS_CHANGED, net);
    }
    for (int k = 0; k < s->output_inputs_num; k++) {
        int32_t v = (int32_t)le32((const uint8_t*)(s->output_inputs + k));
        // Skips gaps and 0, since "Output" cannot feed itself.
        if (v <= 0) continue;
        v = map_get(s->module_map, v);
        if ((uint32_t)v < net->mods_num) psynth_make_link(0, (uint32_t)v, net);
    }
    if (!s->merge) psynth_shrink_modules(net);
}

// Gives the engine a fresh start while the host's settings survive. All that must be kept is
// copied out before corvid_close, and the values after corvid_init are what a project gets when it
// lacks the matching blocks.
void prepare_replace(load_state* s) {
    corvid_engine* e = s->e;
    int rate = e->sample_rate;
    void* host_object = e->host_object;
    kestrel_sound* sound = e->sound;
    corvid_host_callback cb = e->host_callback;
    void* user = e->host_user;
    uint32_t flags = (e->flags & ~7u) | CORVID_FLAG_NOT_READY;
    if (s->options & CORVID_LOAD_DEFAULT_PATTERN) flags |= CORVID_FLAG_DEFAULT_PATTERN;
    s->old_name = smem_strdup(e->name ? e->name : "");
    // An engine made with CORVID_FLAG_NOT_READY is closed like any other,
    // or its net and patterns would be lost when it is made again.
    if (e->net) e->ready = 1;
    s->keep_old_name = (s->options & CORVID_LOAD_KEEP_NAME) != 0;
    // The import settings are the user's, not the song's: they outlive it.
    uint8_t import_speed = e->import_speed, import_flags = e->import_flags;
    corvid_close(e);
    corvid_init(flags, rate, host_object, sound, cb, user, e);
    e->import_speed = import_speed;
    e->import_flags = import_flags;
    // A project without a BVER block counts as one from the old base version. Imported songs have
    // no such history and get the current one.
    uint32_t version = (s->options & CORVID_LOAD_IMPORT) ? CORVID_FILE_VERSION : CORVID_OLD_BASE_VERSION;
    e->base_version = version;
    if (e->net) {
        e->net->base_version = version;
        // Empties the new net before modules are read, so that file numbers and slots have a
        // chance to agree.
        psynth_remove_all_modules(e->net);
    }
    // project_block only ORs bits from FLGS into the flags and cannot clear one, so these have to
    // start off.
    e->flags &= ~(uint32_t)(CORVID_FLAG_ROW_MODE | CORVID_FLAG_PORTA_SKIP_TICK0 |
                            CORVID_FLAG_VOLSLIDE_SKIP_TICK0 | CORVID_FLAG_KEEP_LIVE_TRACK);
    e->jump_mode = 0;
    e->row_mute[0] = e->row_mute[1] = 0;
}

void project_block(load_state* s, corvid_block_reader* r) {
    corvid_engine* e = s->e;
    // Blocks too short for a number read as 0.
    int32_t v = r->size >= 4 ? r->value : 0;
    switch (r->kind) {
        case CORVID_BLK_BVER:
            if (s->options & CORVID_LOAD_IMPORT) break;
            e->base_version = (uint32_t)v;
            if (e->net) e->net->base_version = (uint32_t)v;
            break;
        case CORVID_BLK_VERS:
            s->version = (uint32_t)v;
            break;
        case CORVID_BLK_SFGS:
            e->song_flags = (uint32_t)v;
            break;
        case CORVID_BLK_BPM:
            // The test is made after cutting to 16 bits, so 65536 also counts as 0 and gives 125.
            // Speed works the same way with 8 bits, and 256 gives 6.
            e->bpm = (uint16_t)v ? (uint16_t)v : 125;
            break;
        case CORVID_BLK_SPED:
            e->speed = (uint8_t)v ? (uint8_t)v : 6;
            break;
        case CORVID_BLK_TGRD:
            e->tgrid = (uint8_t)v;
            break;
        case CORVID_BLK_TGD2:
            e->tgrid2 = (uint8_t)v;
            break;
        case CORVID_BLK_GVOL:
            if (e->net) e->net->global_volume = v;
            break;
        case CORVID_BLK_NAME: {
            if (s->options & CORVID_LOAD_KEEP_NAME) break;
            char* text = (char*)r->data;
            // The search ends at the block's size, so the text needs no terminator.
            size_t n = text ? strnlen(text, r->size) : 0;
            // An empty name in the file brings the old engine name back at the end of the load.
            if ((s->options & CORVID_LOAD_KEEP_EMPTY_NAME) && n == 0) {
                s->keep_old_name = true;
                break;
            }
            s->keep_old_name = false;
            char* name = (char*)smem_alloc(n + 1);
            // The old name is still in place at this point, so a failed allocation leaves the
            // engine with a valid one.
            if (!name) break;
            if (n) memcpy(name, text, n);
            name[n] = 0;
            smem_free(e->name);
            e->name = name;
            break;
        }
        case CORVID_BLK_MSCL:
            e->view_scale = v;
            break;
        case CORVID_BLK_MZOO:
            e->view_zoom = v;
            break;
        case CORVID_BLK_MXOF:
            e->view_x = v;
            break;
        case CORVID_BLK_MYOF:
            e->view_y = v;
            break;
        case CORVID_BLK_LMSK:
            e->layer_mask = v;
            break;
        case CORVID_BLK_CURL:
            e->cur_layer = v;
            break;
        case CORVID_BLK_TIME:
            e->line = clamp_int(v, -MAX_TIMELINE_POS, MAX_TIMELINE_POS);
            break;
        case CORVID_BLK_REPS:
            e->restart_line = clamp_int(v, -MAX_TIMELINE_POS, MAX_TIMELINE_POS);
            break;
        case CORVID_BLK_SELS:
            e->selected_module = v;
            break;
        case CORVID_BLK_LGEN:
            e->last_generator = v;
            break;
        case CORVID_BLK_PATN:
            e->cur_pattern = v;
            break;
        case CORVID_BLK_PATT:
            e->cur_track = v;
            break;
        case CORVID_BLK_PATL:
            e->cur_pattern_line = v;
            break;
        case CORVID_BLK_FLGS:
            // The low four bits move to bits 15 to 18, so a value of 5 sets bits 15 and 17. Bit 4
            // is the 7-bit setting of the MIDI output.
            e->flags |= ((uint32_t)v & 0xF) << 15;
            if (e->net) e->net->midi_out_7bit = (v & 0x10) ? 1 : 0;
            break;
        case CORVID_BLK_STMT:
            if (r->size >= 4) e->row_mute[0] = (uint32_t)r->value;
            // The second word exists only in blocks of 8 bytes or more; otherwise the 0 from
            // prepare_replace stays.
            if (r->size >= 8) e->row_mute[1] = le32((const uint8_t*)r->data + 4);
            break;
        case CORVID_BLK_JAMD:
            e->jump_mode = (uint8_t)v;
            break;
        default:
            break;
    }
}

// Only fills the pending pattern; the engine is not touched before PEND. The blocks of one pattern
// may therefore come in any order, and a repeated one replaces the first.
void pattern_block(load_state* s, corvid_block_reader* r) {
    pending_pattern* p = &s->p;
    int32_t v = r->size >= 4 ? r->value : 0;
    switch (r->kind) {
        case CORVID_BLK_PDTA:
            smem_free(p->cells);
            p->cells = take(r);
            break;
        case CORVID_BLK_PNME:
            smem_free(p->name);
            p->name = (char*)take(r);
            break;
        case CORVID_BLK_PICO:
            smem_free(p->icon);
            p->icon = take(r);
            break;
        case CORVID_BLK_PLIN:
            p->lines = v;
            break;
        case CORVID_BLK_PCHN:
            p->channels = v;
            break;
        case CORVID_BLK_PYSZ:
            p->ysize = v;
            break;
        case CORVID_BLK_PPAR:
            // Every negative number means no parent and is reduced to -1.
            p->parent = v < 0 ? -1 : v;
            break;
        case CORVID_BLK_PPRID:
            p->parent_id = v;
            p->parent_id_given = 1;
            break;
        case CORVID_BLK_PFLG:
            p->flags = (uint32_t)v;
            break;
        case CORVID_BLK_PFFF:
            // The loader mark must come from finish_pattern alone, so a mark stored in the file is
            // removed, along with the selection.
            p->info_flags = (uint32_t)v & ~(CORVID_INFO_SELECTED | CORVID_INFO_LOADER_MARK);
            break;
        case CORVID_BLK_PXXX:
            p->x = v;
            break;
        case CORVID_BLK_PYYY:
            p->y = v;
            break;
        case CORVID_BLK_PFGC:
            if (r->data && r->size >= 3) memcpy(p->fg, r->data, 3);
            break;
        case CORVID_BLK_PBGC:
            if (r->data && r->size >= 3) memcpy(p->bg, r->data, 3);
            break;
        default:
            break;
    }
}

// Sorts blocks by ranges of kinds, which relies on the order of the block constants. Stops at the
// END block or at the first non-zero result.
int load_blocks(load_state* s, sfs_handle file) {
    corvid_block_reader* r = corvid_block_reader_new(s->e, file);
    if (!r) return 2;
    int rv = 0;
    while (rv == 0) {
        // A file that breaks off before its END block ends with 2. What was read until then stays
        // for the rebuild step.
        if (load_block(r) != 0) {
            rv = 2;
            break;
        }
        int k = r->kind;
        if (k == CORVID_BLK_END) break;
        if ((k <= CORVID_BLK_PATL || (k >= CORVID_BLK_FLGS && k <= CORVID_BLK_JAMD))) {
            // When merging, the song's own settings win over the file's. Only VERS is still read,
            // because finish_pattern needs it to treat old cells.
            if (!s->merge)
                project_block(s, r);
            else if (k == CORVID_BLK_VERS)
                s->version = (uint32_t)(r->size >= 4 ? r->value : 0);
        } else if (k >= CORVID_BLK_PDTA && k <= CORVID_BLK_PEND) {
            // Skips the closing block as well, so no empty patterns are made when only modules are
            // merged.
            if (!s->patterns) continue;
            if (k == CORVID_BLK_PEND)
                rv = finish_pattern(s);
            else
                pattern_block(s, r);
        } else if (k >= CORVID_BLK_SFFF && k <= CORVID_BLK_SEND) {
            if (!s->modules) continue;
            if (k == CORVID_BLK_SEND)
                rv = finish_module(s);
            else
                rv = corvid_read_module_block(r, s->options, 1, &s->m);
        }
    }
    corvid_block_reader_remove(r);
    return rv;
}

}  // namespace

// A result of -1 means the engine was not touched: the input was missing, or no reader took the
// file. Once loading has begun, an error gives a positive code and leaves the engine with what was
// loaded by then. The file stays open for the caller to close.
int corvid_load_proj_from_fd(sfs_handle file, uint32_t options, corvid_engine* e) {
    if (!e || !file) return -1;
    sfs_rewind(file);
    uint8_t magic[8];
    bool project = sfs_read(magic, 1, 8, file) == 8 && memcmp(magic, g_proj_magic, 8) == 0;
    int import = 0;  // 1 MIDI, 2 XM/MOD
    void* imported = nullptr;
    if (!project) {
        // Set here so that prepare_replace chooses the current base version.
        options |= CORVID_LOAD_IMPORT;
        sfs_rewind(file);
        // Set by the MIDI reader for a file it turns down for good; the XM/MOD reader is then not
        // tried.
        int refused = 0;
        imported = corvid_midi_file_read(file, &refused);
        if (imported) {
            import = 1;
        } else if (refused) {
            return -1;
        } else {
            // The MIDI reader has moved the file position, and the next reader has to start at the
            // beginning.
            sfs_rewind(file);
            imported = corvid_xm_mod_read(file);
            if (!imported) return -1;
            import = 2;
        }
    }

    load_state s{};
    s.e = e;
    s.options = options;
    // Either merge option makes the whole load a merge, limited to the parts named. With neither,
    // the content is replaced and both parts are read.
    s.merge = (options & (CORVID_LOAD_MERGE_MODULES | CORVID_LOAD_MERGE_PATTERNS)) != 0;
    s.patterns = !s.merge || (options & CORVID_LOAD_MERGE_PATTERNS);
    s.modules = !s.merge || (options & CORVID_LOAD_MERGE_MODULES);
    clear_pending_pattern(&s.p, true);
    corvid_pending_module_init(&s.m);
    s.m.cur_chunk = -1;

    if (!s.merge) {
        prepare_replace(&s);
    } else {
        if (s.patterns && e->playing) corvid_request_stop(e);
        corvid_host_call(CORVID_HOST_CLEAN_BEGIN, e);
    }
    int rv = 0;
    // Covers an engine whose re-initialisation did not produce a net, which everything below
    // needs.
    if (!e->net) {
        rv = 7;
    } else if (import) {
        rv = import == 1 ? corvid_midi_file_convert(imported, options, e)
                         : corvid_xm_mod_convert(imported, options, e);
    } else {
        rv = load_blocks(&s, file);
        // Runs even after a read error: otherwise a partly loaded song would keep file numbers as
        // slots, and placeholders would stay in the net.
        if (s.patterns) rebuild_patterns(&s);
        if (s.modules) rebuild_modules(&s);
    }

    // Frees what an unfinished record left behind; parts already handed to the engine are null in
    // these structs.
    clear_pending_pattern(&s.p, true);
    corvid_pending_module_reset(&s.m);
    for (uint32_t i = 0; i < s.link_pos_num; i++) smem_free(s.link_pos[i]);
    smem_free(s.link_pos);
    smem_free(s.output_inputs);
    shash_remove(s.pattern_map);
    shash_remove(s.module_map);
    // The name survives the engine's re-initialisation when the options keep it.
    if (s.keep_old_name && s.old_name) corvid_set_name(e, s.old_name);
    smem_free(s.old_name);
    // The option lifts KEEP_ORDER for this one sort only; the engine's own setting comes back
    // right after it.
    uint32_t keep_order = e->flags & CORVID_FLAG_KEEP_ORDER;
    if (options & CORVID_LOAD_SORT) e->flags &= ~CORVID_FLAG_KEEP_ORDER;
    corvid_sort_patterns(e);
    e->flags |= keep_order;
    // A merge closes the host call made at its start. A replaced engine becomes ready even after
    // an error, holding what could be loaded.
    if (s.merge)
        corvid_host_call(CORVID_HOST_CLEAN_END, e);
    else
        e->ready = 1;
    if (rv) slog_printf("corvid_load_proj_from_fd() error %d\n", rv);
    return rv;
}

// Opens the file, loads and closes it. A null path is treated like a file that cannot be opened
// and gives -1.
int corvid_load_proj(const char* path, uint32_t options, corvid_engine* e) {
    sfs_handle f = path ? sfs_open(nullptr, path, "rb") : 0;
    if (!f) {
        slog_printf("Can't open file %s\n", path ? path : "");
        return -1;
    }
    int rv = corvid_load_proj_from_fd(f, options, e);
    sfs_close(f);
    if (rv) return rv;
    // Checked after loading, when the project's BVER block has set base_version. A newer project
    // is still accepted with result 0; only the log mentions it.
    if (e->base_version > CORVID_FILE_VERSION) {
        uint32_t v = e->base_version;
        // The version holds one part per byte, highest first: 0x02010305 is printed as v2.1.3.5.
        slog_printf(
            "WARNING: project \"%s\" was created in a newer Corvid v%d.%d.%d.%d, so it may be "
            "loaded incorrectly (some data may be lost or broken)!\n",
            path, (int)(v >> 24), (int)((v >> 16) & 255), (int)((v >> 8) & 255), (int)(v & 255));
    }
    return 0;
}
