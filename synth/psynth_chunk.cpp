// Numbered data chunks of a module: blocks that the net owns, frees with
// the module and that the project files save and load.
#include <cstring>

#include "base/smem.h"
#include "synth/psynth.h"

// Keeps the data blocks of a module in a table of pointers indexed by chunk number, where a null
// slot means no chunk. The table has no stored count: its length is worked out from the size of
// its memory block, and it grows only on insertion. Lookups go through find_chunk, which turns a
// missing module, a missing table or an index past the end into null. Pointers handed out go stale
// once the block is resized, replaced or removed.
static size_t chunks_capacity(const psynth_module* m) {
    return smem_get_size(m->chunks) / sizeof(psynth_chunk*);
}

static psynth_chunk* find_chunk(uint32_t mod_num, uint32_t index, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !m->chunks || index >= chunks_capacity(m)) return nullptr;
    return m->chunks[index];
}

// The data block passes to the net, also when the chunk cannot be stored
// (it is freed then), so the caller never owns it afterwards.
void psynth_insert_chunk(uint32_t mod_num, uint32_t index, const psynth_chunk* chunk, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !chunk) return;
    size_t cap = chunks_capacity(m);
    if (!m->chunks || index >= cap) {
        // The table grows just far enough for the wanted index, but to no fewer than 4 slots:
        // index 0 gives 4, index 6 gives 7.
        size_t n = (size_t)index + 1;
        if (n < 4) n = 4;
        psynth_chunk** a = (psynth_chunk**)smem_resize(m->chunks, n * sizeof(psynth_chunk*));
        if (!a) {
            smem_free(chunk->data);
            return;
        }
        // The added slots are nulled before the table is put to use, since find_chunk takes any
        // non-null slot for a chunk. With no earlier table, that covers all n slots.
        for (size_t i = m->chunks ? cap : 0; i < n; i++) a[i] = nullptr;
        m->chunks = a;
    }
    psynth_chunk* c = (psynth_chunk*)smem_alloc(sizeof(psynth_chunk));
    if (!c) {
        smem_free(chunk->data);
        return;
    }
    *c = *chunk;
    psynth_chunk* old = m->chunks[index];
    if (old) {
        // The new header may carry the very block the old one holds; freeing it then would leave
        // the stored chunk with a dead pointer.
        if (old->data != c->data) smem_free(old->data);
        smem_free(old);
    }
    m->chunks[index] = c;
}

void psynth_new_chunk(uint32_t mod_num, uint32_t index, size_t size, int32_t flags, int32_t freq,
                      psynth_net* net) {
    if (!psynth_get_module(mod_num, net)) return;
    void* data = smem_alloc(size);
    if (!data) return;
    memset(data, 0, size);
    psynth_chunk c{data, flags, freq};
    psynth_insert_chunk(mod_num, index, &c, net);
}

void psynth_remove_chunk(uint32_t mod_num, uint32_t index, psynth_net* net) {
    psynth_chunk* c = find_chunk(mod_num, index, net);
    if (!c) return;
    smem_free(c->data);
    smem_free(c);
    // The table keeps its length; nulling the slot stops later lookups from reaching the freed
    // header.
    net->mods[mod_num].chunks[index] = nullptr;
}

void psynth_set_chunk_data(uint32_t mod_num, uint32_t index, void* data, psynth_net* net) {
    psynth_chunk* c = find_chunk(mod_num, index, net);
    if (!c) return;
    if (c->data != data) smem_free(c->data);
    c->data = data;
}

void* psynth_get_chunk(uint32_t mod_num, uint32_t index, psynth_net* net) {
    psynth_chunk* c = find_chunk(mod_num, index, net);
    return c ? c->data : nullptr;
}

void* psynth_resize_chunk(uint32_t mod_num, uint32_t index, size_t size, uint8_t* created, uint32_t flags,
                          psynth_net* net) {
    if (created) *created = 0;
    if (!psynth_get_module(mod_num, net)) return nullptr;
    psynth_chunk* c = find_chunk(mod_num, index, net);
    if (c && c->data) {
        size_t cur = smem_get_size(c->data);
        // Shrinking needs bit 0 of flags: a 100-byte block asked for 60 stays at 100 without it
        // and is cut to 60 with it.
        if (cur < size || (cur > size && (flags & 1))) {
            void* d = smem_resize_zero(c->data, size);
            if (!d) return nullptr;
            c->data = d;
        }
        return c->data;
    }
    void* data = smem_alloc(size);
    if (!data) return nullptr;
    memset(data, 0, size);
    psynth_chunk nc{data, 0, 0};
    psynth_insert_chunk(mod_num, index, &nc, net);
    // Insertion returns no result and frees the block when storing fails, so reading the slot back
    // tells whether data may still be handed out.
    if (psynth_get_chunk(mod_num, index, net) != data) return nullptr;
    if (created) *created = 1;
    return data;
}

void* psynth_realloc_chunk(uint32_t mod_num, uint32_t index, size_t size, psynth_net* net) {
    psynth_chunk* c = find_chunk(mod_num, index, net);
    if (!c) return nullptr;
    void* d = smem_resize_zero(c->data, size);
    if (!d) return nullptr;
    c->data = d;
    return d;
}

int psynth_get_chunk_info(uint32_t mod_num, uint32_t index, psynth_net* net, size_t* size, int32_t* flags,
                          int32_t* freq) {
    psynth_chunk* c = find_chunk(mod_num, index, net);
    if (!c) return 1;
    if (size) *size = smem_get_size(c->data);
    if (flags) *flags = c->flags;
    if (freq) *freq = c->freq;
    return 0;
}

void psynth_set_chunk_info(uint32_t mod_num, uint32_t index, int32_t flags, int32_t freq, psynth_net* net) {
    psynth_chunk* c = find_chunk(mod_num, index, net);
    if (!c) return;
    c->flags = flags;
    c->freq = freq;
}

void psynth_set_chunk_flags(uint32_t mod_num, uint32_t index, int32_t set, int32_t clear, psynth_net* net) {
    psynth_chunk* c = find_chunk(mod_num, index, net);
    // Clearing comes last, so a bit in both masks ends up off: flags 0, set 3, clear 1 gives 2.
    if (c) c->flags = (c->flags | set) & ~clear;
}

void psynth_set_chunk_info(uint32_t mod_num, uint32_t index, psynth_net* net, int32_t flags, int32_t freq) {
    psynth_set_chunk_info(mod_num, index, flags, freq, net);
}

void psynth_set_chunk_flags(uint32_t mod_num, uint32_t index, psynth_net* net, int32_t set, int32_t clear) {
    psynth_set_chunk_flags(mod_num, index, set, clear, net);
}
