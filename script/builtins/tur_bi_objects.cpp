// The registry of engine objects held by scripts: (VM, kind, id, container).
#include "script/builtins/tur_bi_objects.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "script/tur_container.h"
#include "script/tur_vm.h"

namespace {

#define OBJ_TAG 0x4A424F45u  // "EOBJ"

struct entry {
    tur_vm* vm;
    int kind;
    uint32_t id;
    int32_t container;
    void* object;
    tur_obj_free_fn free_fn;
    int32_t users;  // calls using the object right now
    tur_obj_busy_fn busy_fn;
};

std::mutex g_mutex;
std::vector<entry> g_entries;
uint32_t g_next_id = 1;

// The stub a container holds: its first 8 bytes, when it has them.
bool read_stub(int32_t number, tur_vm* vm, uint64_t need, uint32_t stub[2]) {
    // remove() may take the container away: its record as found stays. The
    // stub is copied: a call that only looked it up holds nothing after.
    tur_vm_peek peek(vm);
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data || c->type != TUR_INT8 || c->size < 8 || (need && c->size != need)) return false;
    // The program may write these bytes meanwhile: the registry, not the
    // stub, tells an object (see tur_element_copy).
    tur_element_copy values;
    memcpy(stub, c->data, 8);
    return true;
}

// The entry behind a container number; call with g_mutex held.
entry* find_entry(int kind, int32_t number, uint32_t bytes, tur_vm* vm) {
    uint32_t stub[2];
    if (bytes < 8 || !read_stub(number, vm, bytes, stub)) return nullptr;
    if (stub[0] != (OBJ_TAG ^ (uint32_t)kind)) return nullptr;
    for (entry& e : g_entries)
        if (e.vm == vm && e.kind == kind && e.id == stub[1] && e.container == number) return &e;
    return nullptr;
}

}  // namespace

int32_t tur_obj_new(int kind, uint32_t bytes, void* object, tur_obj_free_fn free_fn, tur_vm* vm,
                    tur_obj_busy_fn busy_fn) {
    if (!vm || bytes < 8) return -1;
    tur_container* c;
    int32_t number = tur_vm_new_container(-1, (int32_t)bytes, 1, TUR_INT8, nullptr, vm, 0, 0, &c);
    if (number < 0) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    uint32_t id = g_next_id++;
    if (g_next_id == 0) g_next_id = 1;
    uint32_t stub[2] = {OBJ_TAG ^ (uint32_t)kind, id};
    memset(c->data, 0, bytes);
    memcpy(c->data, stub, 8);
    g_entries.push_back({vm, kind, id, number, object, free_fn, 0, busy_fn});
    return number;
}

void* tur_obj_find(int kind, int32_t number, uint32_t bytes, tur_vm* vm) {
    std::lock_guard<std::mutex> lock(g_mutex);
    entry* e = find_entry(kind, number, bytes, vm);
    return e ? e->object : nullptr;
}

tur_obj_use::tur_obj_use(int kind, int32_t number, uint32_t bytes, tur_vm* vm) {
    std::lock_guard<std::mutex> lock(g_mutex);
    entry* e = find_entry(kind, number, bytes, vm);
    if (!e) return;
    e->users++;
    object = e->object;
    id = e->id;
}

tur_obj_use::~tur_obj_use() {
    if (!object) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (entry& e : g_entries)
        if (e.id == id) {
            e.users--;
            break;
        }
}

int tur_obj_drop(int kind, int32_t number, tur_vm* vm, tur_obj_use* mine, bool (*busy)(void* object)) {
    // The container goes under the registry's lock too: another thread
    // looking the object up reads its stub meanwhile.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = 0; i < g_entries.size(); i++) {
        const entry& e = g_entries[i];
        if (e.vm == vm && e.kind == kind && e.container == number) {
            if (mine && (e.id != mine->id || e.users != 1 || (busy && busy(e.object)))) return -1;
            g_entries.erase(g_entries.begin() + (long)i);
            break;
        }
    }
    if (mine) mine->object = nullptr;
    tur_vm_remove_container(number, vm);
    return 0;
}

int tur_obj_remove(int32_t number, tur_vm* vm) {
    entry gone = {};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        uint32_t stub[2];
        if (!read_stub(number, vm, 0, stub)) return 1;
        size_t i = 0;
        for (; i < g_entries.size(); i++) {
            const entry& e = g_entries[i];
            if (e.vm == vm && e.container == number && e.id == stub[1] &&
                stub[0] == (OBJ_TAG ^ (uint32_t)e.kind))
                break;
        }
        if (i == g_entries.size()) return 1;
        gone = g_entries[i];
        if (gone.users > 0 || (gone.busy_fn && gone.busy_fn(gone.object))) return -1;
        // A container another thread holds too long stays, with its object.
        if (tur_vm_remove_container(number, vm) != 0) return 0;
        g_entries.erase(g_entries.begin() + (long)i);
    }
    // Closing an object may wait for its thread (a MIDI client's timer):
    // the caller looks up anything it needs again after a removal.
    if (gone.free_fn) {
        tur_vm_quiescent(vm);
        gone.free_fn(gone.object, vm);
    }
    return 0;
}

void tur_obj_each(int kind, tur_vm* vm, void (*fn)(void* object, void* ctx), void* ctx) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const entry& e : g_entries)
        if (e.vm == vm && e.kind == kind) fn(e.object, ctx);
}

void tur_obj_vm_deinit(tur_vm* vm) {
    std::vector<entry> mine;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (size_t i = 0; i < g_entries.size();) {
            if (g_entries[i].vm == vm) {
                mine.push_back(g_entries[i]);
                g_entries.erase(g_entries.begin() + (long)i);
            } else {
                i++;
            }
        }
    }
    for (const entry& e : mine)
        if (e.free_fn) e.free_fn(e.object, vm);
}
