// The hook every blocking primitive passes before it waits.
#include "base/swait.h"

#include <atomic>

static std::atomic<swait_hook> g_hook{nullptr};
static std::atomic<swait_holding_hook> g_holding{nullptr};

void swait_set_hook(swait_hook hook) {
    // Release pairs with the acquire load in swait_check, so a thread that sees the hook also sees
    // what was written before its installation.
    g_hook.store(hook, std::memory_order_release);
}

void swait_set_holding_hook(swait_holding_hook hook) {
    g_holding.store(hook, std::memory_order_release);
}

int swait_holding() {
    swait_holding_hook h = g_holding.load(std::memory_order_acquire);
    return h ? h() : 0;
}

void swait_check(const char* what) {
    // Loaded once, so the null test and the call use the same pointer even if the hook is replaced
    // meanwhile.
    swait_hook h = g_hook.load(std::memory_order_acquire);
    if (h) h(what);
}
