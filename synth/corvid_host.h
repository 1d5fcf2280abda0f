// Codes of the host callback through which a song engine asks its host to
// lock, pause or query the thread that renders it. Some codes carry two
// names: the one the song engine uses and the one the modules use.
#pragma once

struct corvid_engine;

// (code, host user pointer, engine or null) -> answer; only code 8's answer
// is used.
typedef int (*corvid_host_callback)(int code, void* user, corvid_engine* engine);

enum {
    CORVID_HOST_LOCK = 0,
    CORVID_HOST_UNLOCK = 1,
    CORVID_HOST_CLEAN_BEGIN = 2,  // pause rendering around a clean-up
    CORVID_HOST_PAUSE = 2,
    CORVID_HOST_CLEAN_END = 3,
    CORVID_HOST_RESUME = 3,
    CORVID_HOST_SYNC_RESUME = 4,
    CORVID_HOST_SYNC = 5,  // the sync mark was set
    CORVID_HOST_SYNC_START = 5,
    CORVID_HOST_INPUT_ON = 6,  // the Input module needs audio input
    CORVID_HOST_INPUT_OFF = 7,
    CORVID_HOST_IDLE_QUERY = 8,  // non-zero: nobody renders the engine now
    CORVID_HOST_IS_STOPPED = 8,
};

// Storage that the host's readers may reach outside the engine's lock
// (pattern cells shown by views, read by saves on other threads) is not
// freed when the engine replaces it: it goes to the host's retire function,
// which frees it once no reader can still use it. The host installs the
// record once at start; without one the storage is freed at once.
struct corvid_retire_hook {
    // block: a managed block (smem); false when the engine is not one the
    // host made (the block is then freed at once).
    bool (*retire)(void* block, corvid_engine* engine);
};
void corvid_set_retire_hook(const corvid_retire_hook* hook);
// Gives up a block readers may still hold, through the hook.
void corvid_retire(void* block, corvid_engine* engine);
