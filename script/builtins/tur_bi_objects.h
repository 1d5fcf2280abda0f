// Engine objects that scripts hold by container number (mutexes, MIDI
// clients, videos). The container only carries a tag and an id; the object
// itself lives here, so a script writing into the container can never turn
// it into a pointer the engine follows.
#pragma once
#include <cstdint>

struct tur_vm;

enum {
    TUR_OBJ_MUTEX = 1,
    TUR_OBJ_MIDI_CLIENT = 2,
    TUR_OBJ_VIDEO = 3,
    TUR_OBJ_FILTER = 4,
};

typedef void (*tur_obj_free_fn)(void* object, tur_vm* vm);
typedef bool (*tur_obj_busy_fn)(void* object);

// A new INT8 container of bytes elements (at least 8) stamped with the
// object's tag and id; the object is owned by the registry from then on and
// freed with free_fn when it is dropped or the VM ends. busy_fn, when
// given, tells that the object may not go yet (a mutex someone holds). The
// container's number, or -1 (the object is not taken then).
int32_t tur_obj_new(int kind, uint32_t bytes, void* object, tur_obj_free_fn free_fn, tur_vm* vm,
                    tur_obj_busy_fn busy_fn = nullptr);
// The object behind a container number, or null when the number names no
// such object of this kind (wrong container, size or tag).
void* tur_obj_find(int kind, int32_t number, uint32_t bytes, tur_vm* vm);

// The object behind a container number, held in use for the guard's life:
// while a use lasts, tur_obj_drop of the object is refused, so another
// script thread can't free it under this one.
struct tur_obj_use {
    void* object = nullptr;
    uint32_t id = 0;
    tur_obj_use(int kind, int32_t number, uint32_t bytes, tur_vm* vm);
    ~tur_obj_use();
    tur_obj_use(const tur_obj_use&) = delete;
    tur_obj_use& operator=(const tur_obj_use&) = delete;
};

// Forgets the object (without freeing it) and removes its container; 0.
// With a use (the caller's own), refuses with -1 while any other use lasts
// or busy(object) says the object is still busy; the use is then kept.
int tur_obj_drop(int kind, int32_t number, tur_vm* vm, tur_obj_use* mine = nullptr,
                 bool (*busy)(void* object) = nullptr);
// The generic removal of a container: when it holds an object, the object
// is dropped and freed as its own remover does. 1: no object (the caller
// removes the container as any other); 0: removed, or the container's
// removal refused and logged (the object stays with it); -1: refused,
// because another thread uses the object or it is busy.
int tur_obj_remove(int32_t number, tur_vm* vm);
// Calls fn for each object of the kind that the VM holds, with the registry
// locked (no object can be dropped meanwhile).
void tur_obj_each(int kind, tur_vm* vm, void (*fn)(void* object, void* ctx), void* ctx);
// Frees every object the VM still holds (its deinit).
void tur_obj_vm_deinit(tur_vm* vm);
