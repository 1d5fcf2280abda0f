// Window manager start and shut-down (early stubs; filled in as the parts land).
#include "wm/wm.h"

#include <cstring>

int wm_init(const char* name, int xsize, int ysize, uint32_t flags, window_manager* wm) {
    (void)name; (void)xsize; (void)ysize; (void)flags;
    if (!wm) return 1;
    memset((void*)wm, 0, sizeof(*wm));
    wm->engine = (kestrel_engine*)wm;
    wm->active = 1;
    return 0;
}

void wm_deinit(window_manager* wm) {
    if (wm) wm->active = 0;
}

void wm_request_exit(window_manager* wm) {
    if (wm) wm->exit_request = 1;
}

int wm_send_event(wm_window*, int, window_manager* wm) { return (wm && wm->active == 1) ? 0 : -1; }
int wm_push_event(wm_window*, int, int, int, int, int, int, int, window_manager* wm) {
    return (wm && wm->active == 1) ? 0 : -1;
}
int wm_push_events(const wm_event*, int, window_manager* wm) { return (wm && wm->active == 1) ? 0 : -1; }
int wm_handle_event(wm_event*, window_manager*) { return 0; }
int wm_dispatch_next_event(wm_event*, window_manager*) { return 0; }
int wm_loop_step(window_manager* wm) { return (!wm || wm->exit_request) ? 1 : 0; }
