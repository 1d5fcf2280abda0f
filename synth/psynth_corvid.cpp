// Inner song engines of a module. Their init and close take the owning
// module's mutex through the host callback, so the owner's render (which
// holds that mutex) never sees an engine half built or half freed.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/psynth_corvid.h"

// Builds song engines that run inside a module and passes audio, events and files to them. Each
// engine is initialised with the record as its callback data, which is how psynth_corvid_callback
// finds the net and module to lock, so those fields are set first. Several engines can be created,
// but loading, saving, rendering and events reach only engine 0, through first_engine.
// psynth_corvid_load_module fills the inner net, whose modules the other functions then address by
// slot number.
psynth_corvid* psynth_corvid_new(psynth_net* net, int module, uint32_t count, uint32_t flags) {
    psynth_corvid* r = (psynth_corvid*)smem_alloc(sizeof(psynth_corvid));
    if (!r) {
        slog_printf("psynth_corvid_new() error %d\n", 2);
        return nullptr;
    }
    memset(r, 0, sizeof(*r));
    r->net = net;
    r->module = module;
    r->flags = flags | PSYNTH_CORVID_FLAGS;
    if (count) {
        r->engines = (corvid_engine**)smem_alloc(sizeof(corvid_engine*) * count);
        if (!r->engines) {
            slog_printf("psynth_corvid_new() error %d\n", 3);
            smem_free(r);
            return nullptr;
        }
        memset(r->engines, 0, sizeof(corvid_engine*) * count);
    }
    r->count = count;
    int rate = net ? net->sampling_freq : 44100;
    for (uint32_t i = 0; i < count; i++) {
        corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
        // A failed allocation leaves a null slot and the record is still returned; removal skips
        // such slots, and first_engine passes the null on to its callers.
        if (!e) continue;
        corvid_init(r->flags, rate, nullptr, nullptr, psynth_corvid_callback, r, e);
        r->engines[i] = e;
    }
    // The temporaries are the output buffers of psynth_corvid_render in the mode without module
    // buffers. Their length comes from the net of engine 0, so the engines must be initialised
    // before this step.
    if ((r->flags & CORVID_FLAG_NO_BUFFERS) && count && r->engines[0] && r->engines[0]->net) {
        int n = r->engines[0]->net->max_buf_size;
        if (n < 1) n = 1;
        r->temp_left = (float*)smem_alloc(sizeof(float) * (size_t)n);
        r->temp_right = (float*)smem_alloc(sizeof(float) * (size_t)n);
        if (r->temp_left) memset(r->temp_left, 0, sizeof(float) * (size_t)n);
        if (r->temp_right) memset(r->temp_right, 0, sizeof(float) * (size_t)n);
    }
    return r;
}

void psynth_corvid_remove(psynth_corvid* r) {
    if (!r) return;
    for (uint32_t i = 0; r->engines && i < r->count; i++) {
        if (!r->engines[i]) continue;
        corvid_close(r->engines[i]);
        // The engine sits in memory from smem_alloc, so its destructor is run by hand, after
        // closing and before the storage is freed.
        r->engines[i]->~corvid_engine();
        smem_free(r->engines[i]);
    }
    smem_free(r->engines);
    smem_free(r->temp_left);
    smem_free(r->temp_right);
    smem_free(r);
}

int psynth_corvid_callback(int code, void* record, corvid_engine*) {
    psynth_corvid* r = (psynth_corvid*)record;
    // A record without an owning net, or with a negative module, does no locking. Lock and unlock
    // codes pass the same test, so they stay paired.
    if (!r || !r->net || r->module < 0) return 0;
    if (code == CORVID_HOST_LOCK || code == CORVID_HOST_CLEAN_BEGIN)
        psynth_lock_module((uint32_t)r->module, r->net);
    else if (code == CORVID_HOST_UNLOCK || code == CORVID_HOST_CLEAN_END)
        psynth_unlock_module((uint32_t)r->module, r->net);
    return 0;
}

static corvid_engine* first_engine(psynth_corvid* r) {
    return r && r->engines && r->count ? r->engines[0] : nullptr;
}

int psynth_corvid_load_module(psynth_handler handler, const char* path, sfs_handle fd, int count,
                              psynth_corvid* r) {
    corvid_engine* e = first_engine(r);
    if (!e || !e->net) return 1;
    psynth_remove_all_modules(e->net);
    int64_t pos = fd ? sfs_tell(fd) : 0;
    // Each pass tries every source given: a count of 3 with only fd set asks for three copies of
    // one module.
    for (int i = 0; i < count; i++) {
        if (handler) {
            psynth_event ev{};
            ev.command = PSYNTH_CMD_GET_NAME;
            const char* name = (const char*)(intptr_t)handler(-1, &ev, e->net);
            int n = psynth_add_module(-1, handler, name, 0, 0, 0, 0, e->bpm, e->speed, e->net);
            if (n >= 0) psynth_do_command((uint32_t)n, PSYNTH_CMD_SETUP_DONE, e->net);
        }
        if (path) corvid_load_module(-1, 0, 0, 0, path, 0, e);
        if (fd) {
            // Every copy is read from the same start; without the rewind the second would begin
            // where the first stopped.
            sfs_seek(fd, pos, SEEK_SET);
            corvid_load_module_from_fd(-1, 0, 0, 0, fd, 0, e);
        }
    }
    return 0;
}

psynth_module* psynth_corvid_get_module(psynth_corvid* r) {
    corvid_engine* e = first_engine(r);
    // Slot 1 is taken for the loaded module, so a net with fewer than two slots has none to give.
    if (!e || !e->net || e->net->mods_num < 2) return nullptr;
    return psynth_get_module(1, e->net);
}

int psynth_corvid_save_module(sfs_handle fd, psynth_corvid* r) {
    corvid_engine* e = first_engine(r);
    if (!fd || !e) return -999;
    return corvid_save_module_to_fd(1, fd, 0, e, nullptr);
}

void psynth_corvid_render(uint32_t module, float** buffers, int channels, int offset, int frames,
                          psynth_corvid* r) {
    corvid_engine* e = first_engine(r);
    if (!buffers || !e || !e->net) return;
    psynth_net* net = e->net;
    psynth_module* m = psynth_get_module(module, net);
    if (!m || frames <= 0) return;
    // The temporary outputs hold one net block at most.
    if (frames > net->max_buf_size) frames = net->max_buf_size;
    net->buf_size = frames;
    float* in0 = channels >= 1 && buffers[0] ? buffers[0] + offset : nullptr;
    float* in1 = channels >= 2 && buffers[1] ? buffers[1] + offset : in0;
    if (net->flags & PSYNTH_NET_FLAG_NO_BUFFERS) {
        // The module works on the caller's buffers and the two temporaries.
        m->in_bufs[0] = in0;
        m->in_bufs[1] = in1;
        // Output goes to the temporaries because in_bufs point into the caller's buffers, which
        // receive the result only in the final copy.
        m->out_bufs[0] = r->temp_left;
        m->out_bufs[1] = r->temp_right;
    } else {
        // The module keeps its own buffers: the input is copied in.
        float* in[2] = {in0, in1};
        for (int ch = 0; ch < 2; ch++)
            if (m->in_bufs[ch] && in[ch]) memcpy(m->in_bufs[ch], in[ch], sizeof(float) * (size_t)frames);
    }
    m->in_silent_until[0] = m->in_silent_until[1] = 0;
    m->out_silent_until[0] = m->out_silent_until[1] = 0;
    m->offset = 0;
    m->frames = frames;
    psynth_event ev{};
    ev.command = PSYNTH_CMD_RENDER;
    psynth_handle_event(module, &ev, net);
    m = psynth_get_module(module, net);
    const float* src = nullptr;
    for (int ch = 0; ch < channels; ch++) {
        // src keeps its last value, so channels beyond the module's outputs repeat the last one:
        // one output and two channels put the same signal in both. With no outputs src stays null
        // and the buffers are left as they were.
        if (ch < m->output_channels && ch < 2) src = m->out_bufs[ch];
        if (src && buffers[ch]) memcpy(buffers[ch] + offset, src, sizeof(float) * (size_t)frames);
    }
}

int64_t psynth_corvid_handle_event(uint32_t module, psynth_event* event, psynth_corvid* r) {
    corvid_engine* e = first_engine(r);
    if (!e || !e->net || !event) return 0;
    psynth_net* net = e->net;
    if (module == 0) {
        int64_t answer = 0;
        // The walk ends at the first slot without the flag instead of skipping it, so it relies on
        // modules filling the slots from 1 without gaps. The answer is that of the last module
        // called.
        for (uint32_t i = 1; i < net->mods_num && (net->mods[i].flags & PSYNTH_FLAG_EXISTS); i++)
            answer = psynth_handle_event(i, event, net);
        return answer;
    }
    if (!psynth_get_module(module, net)) return 0;
    return psynth_handle_event(module, event, net);
}
