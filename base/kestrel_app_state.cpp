// App-state records. The done flag is the only field written after a record
// was handed over, so it alone is atomic.
#include "base/kestrel_app_state.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/slog.h"

// Creates, releases and polls records that hold either a copied path or an adopted memory block.
// Releasing an ordinary record frees it with its contents, while an engine-owned one is only
// marked done and stays readable for kestrel_app_state_is_done.
kestrel_app_state* kestrel_app_state_new_file(const char* path, int32_t flags) {
    kestrel_app_state* s = (kestrel_app_state*)calloc(1, sizeof(kestrel_app_state));
    if (!s) {
        slog_printf("kestrel_app_state_new_file(): out of memory\n");
        return nullptr;
    }
    s->flags = flags;
    if (path) {
        s->path = strdup(path);
        if (!s->path) {
            free(s);
            slog_printf("kestrel_app_state_new_file(): out of memory\n");
            return nullptr;
        }
    }
    return s;
}

kestrel_app_state* kestrel_app_state_new_data(void* data, uint64_t data_offset, uint64_t size,
                                              int32_t flags) {
    kestrel_app_state* s = (kestrel_app_state*)calloc(1, sizeof(kestrel_app_state));
    if (!s) {
        slog_printf("kestrel_app_state_new_data(): out of memory\n");
        return nullptr;
    }
    s->flags = flags;
    s->data = data;
    s->data_offset = data_offset;
    s->size = size;
    return s;
}

void kestrel_app_state_free(kestrel_app_state* state) {
    if (!state) return;
    if (state->flags & KESTREL_APP_STATE_ENGINE) {
        // Release order pairs with the acquire load in kestrel_app_state_is_done: whoever sees 1
        // also sees everything written before the release. The record must not be freed here, as
        // the flag is still to be read.
        std::atomic_ref<int32_t>(state->done).store(1, std::memory_order_release);
        return;
    }
    free(state->path);
    free(state->data);
    free(state);
}

int kestrel_app_state_is_done(const kestrel_app_state* state) {
    if (!state) return 0;
    // The cast is needed because atomic_ref takes a non-const object here; the flag is only
    // loaded.
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(state->done)).load(std::memory_order_acquire);
}
