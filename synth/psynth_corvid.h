// Song engines owned by a module (a whole project inside one module, or one
// effect per voice): their creation and removal under the owner's mutex,
// filling one with modules, and rendering or addressing one inner module.
#pragma once
#include <cstdint>

#include "base/sfs.h"
#include "synth/psynth.h"

struct corvid_engine;

// Flags every inner engine gets on top of the owner's.
#define PSYNTH_CORVID_FLAGS 0x9F8u

struct psynth_corvid {
    psynth_net* net;  // net of the owning module
    int module;
    uint32_t flags;
    float* temp_left;
    float* temp_right;
    corvid_engine** engines;
    uint32_t count;
};

psynth_corvid* psynth_corvid_new(psynth_net* net, int module, uint32_t count, uint32_t flags);
void psynth_corvid_remove(psynth_corvid* record);
int psynth_corvid_callback(int code, void* record, corvid_engine* engine);
int psynth_corvid_load_module(psynth_handler handler, const char* path, sfs_handle fd, int count,
                              psynth_corvid* record);
psynth_module* psynth_corvid_get_module(psynth_corvid* record);
int psynth_corvid_save_module(sfs_handle fd, psynth_corvid* record);
void psynth_corvid_render(uint32_t module, float** buffers, int channels, int offset, int frames,
                          psynth_corvid* record);
int64_t psynth_corvid_handle_event(uint32_t module, psynth_event* event, psynth_corvid* record);
