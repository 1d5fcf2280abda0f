// Timers: up to 16 periodic callbacks that the loop step fires when due.
// Slots 0 .. timers_num - 1 are in use, in order of creation. Deadlines are
// stime_ms values and compare by signed difference, so they survive a wrap.
#include <cstring>

#include "base/smem.h"
#include "wm/core.h"

int wm_timer_add(wm_timer_handler handler, void* data, uint32_t period_ms, window_manager* wm) {
    if (!wm || !handler) return -1;
    if (wm->timers_num >= WM_TIMERS) return -1;
    wm_timer* t = &wm->timers[wm->timers_num++];
    wm->timers_id_counter = (wm->timers_id_counter + 1) & 0x0FFFFFFF;  // 28 bits, 0 included
    t->handler = handler;
    t->data = data;
    t->period = period_ms;
    t->deadline = g_wm_clock.ms() + period_ms;
    t->id = wm->timers_id_counter;
    return (int)t->id;
}

void wm_timer_remove(int id, window_manager* wm) {
    if (!wm || id < 0) return;
    for (int i = 0; i < wm->timers_num; i++) {
        if (wm->timers[i].id == (uint32_t)id && wm->timers[i].handler) {
            memmove(&wm->timers[i], &wm->timers[i + 1], (size_t)(wm->timers_num - 1 - i) * sizeof(wm_timer));
            wm->timers_num--;
            memset(&wm->timers[wm->timers_num], 0, sizeof(wm_timer));
            return;
        }
    }
}
