// App-state records: a file or a block of memory handed between the platform
// layer and the engine (a file opened in the application, a script's saved
// state). Records come from the system allocator, not the memory manager, so
// either side may release them whatever runs at the time.
#pragma once
#include <cstdint>

// flags
#define KESTREL_APP_STATE_TEMP 1      // the file is a copy its reader may delete
#define KESTREL_APP_STATE_IN_PLACE 2  // the file was opened in place: never deleted
#define KESTREL_APP_STATE_ENGINE 4    // owned by the engine: release only marks it done

struct kestrel_app_state {
    int32_t flags;
    char* path;            // real path (system allocator); null for a memory record
    int32_t done;          // 1 once an engine-owned record was released (release order)
    void* data;            // system allocation holding the bytes of a memory record
    uint64_t data_offset;  // where the bytes begin inside data
    uint64_t size;
};

kestrel_app_state* kestrel_app_state_new_file(const char* path, int32_t flags);
// The record takes over the allocation; on failure (null) it stays the caller's.
kestrel_app_state* kestrel_app_state_new_data(void* data, uint64_t data_offset, uint64_t size, int32_t flags);
void kestrel_app_state_free(kestrel_app_state* state);
// The done flag with acquire ordering (0 for null).
int kestrel_app_state_is_done(const kestrel_app_state* state);
