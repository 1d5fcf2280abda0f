// The hook every blocking primitive passes before it waits.
#include "base/swait.h"

#include <atomic>

static std::atomic<swait_hook> g_hook{nullptr};

void swait_set_hook(swait_hook hook) {
    g_hook.store(hook, std::memory_order_release);
}

void swait_check(const char* what) {
    swait_hook h = g_hook.load(std::memory_order_acquire);
    if (h) h(what);
}
