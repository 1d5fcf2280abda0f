// The engine record handed to the engine main and the application's table
// of constants and entry points. The record embeds the window manager, so it
// lives with the shell (the bridge owns the one record), which drives the
// window manager; the engine main itself is in app/.
#pragma once
#include <cstdint>

#include "platform/sound/sound.h"
#include "wm/wm.h"

struct kestrel_bridge;

// Window-manager start flags carried by the application table.
#define KESTREL_APP_FLAGS 0x4001

// One per process, owned by the shell. The window-manager part comes
// first so a `kestrel_engine*` is also a `window_manager*`; wm_init clears only
// that part, the fields after it survive restarts.
struct kestrel_engine {
    window_manager wm;
    kestrel_sound_engine sound;  // the sound core's part
    int32_t argc;
    char** argv;
    int32_t instance_id;
    kestrel_bridge* bridge;
    // Written by the script's exit built-in; the Linux process returns it.
    int32_t exit_code;
};

struct kestrel_app_info {
    const char* window_name;
    const char* app_name;
    const char* const* profile_files;  // ends with an empty entry
    const char* log_file;
    uint32_t default_width;
    uint32_t default_height;
    uint32_t flags;
    const char* report_address;
    // The engine main's entry points (app/), which the shell calls
    // through this table: the engine thread's body and the pause calls.
    int (*main)(kestrel_engine* engine, int global_init);
    void (*set_paused)(int paused, kestrel_engine* engine);
    void (*set_sound_suspended)(int suspended, kestrel_engine* engine);
};
