// The event ring, touch collection, key auto-repeat, routing of queued events
// and the two calls of the event loop.
//
// The ring (count, read position, entries) is guarded by events_mutex; the
// pending touches and touch slots belong to the one input thread that calls
// wm_touch_collect and wm_touch_flush.
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/dialogs.h"

// Carries input from the window system to the windows. Pushed events enter a fixed ring through
// ring_put under events_mutex, while touches gather in pending_evts and enter it on a flush. The
// event loop then alternates two calls: wm_dispatch_next_event takes one event out, picks its
// window from the capture, the pointer position or the focus, and delivers it; wm_loop_step
// applies key-repeat requests, runs timers and the frame hook, redraws and presents. Key repeat
// crosses threads as a request left in the queue, so the timer table is changed in the loop step
// and not by the thread that pushed the key.
static inline bool is_key_event(int type) {
    return type == WM_EVT_BUTTONDOWN || type == WM_EVT_BUTTONUP;
}

// Caller holds the queue mutex. 0 queued, 1 full.
static int ring_put(const wm_event* evt, window_manager* wm) {
    if (wm->queue.events_count >= WM_EVENTS) return 1;
    // The mask wraps the write index, which needs WM_EVENTS to be a power of two. With 8 entries,
    // read position 6 and 3 queued, the next slot is (6 + 3) & 7 = 1.
    wm_event* dst = &wm->queue.events[(wm->queue.events_ptr + wm->queue.events_count) & (WM_EVENTS - 1)];
    *dst = *evt;
    // Letters are folded to lower case in the ring's copy, 'A' (65) becoming 'a' (97). This comes
    // before the repeat is armed from dst, so the repeated key is folded too.
    if (is_key_event(dst->type) && dst->key >= 'A' && dst->key <= 'Z') dst->key += 'a' - 'A';
    wm->queue.events_count++;
    // Reached only when the event was queued: a press refused by a full ring leaves no repeat
    // request behind.
    if (evt->flags & EVT_FLAG_AUTOREPEAT) wm_key_repeat_arm(dst, wm);
    return 0;
}

// Pushing, collecting and flushing all return -1 through this test, so a null manager, or one
// whose active is not 1, takes in no events.
static inline bool wm_usable(window_manager* wm) {
    return wm && wm->active == 1;
}

// Queues a bare event for a given window. It gets no stamp, so its time stays 0 and last_stamp is
// untouched. With win set, wm_dispatch_next_event delivers it straight to that window and skips
// the pointer and focus routing.
int wm_send_event(wm_window* win, int type, window_manager* wm) {
    if (!wm_usable(wm)) return -1;
    wm_event evt;
    memset(&evt, 0, sizeof(evt));
    evt.type = (uint16_t)type;
    evt.window = win;
    smutex_lock(&wm->queue.events_mutex);
    int r = ring_put(&evt, wm);
    smutex_unlock(&wm->queue.events_mutex);
    return r;
}

int wm_push_event(wm_window* win, int type, int flags, int x, int y, int key, int scancode, int pressure,
                  window_manager* wm) {
    return wm_push_event_aged(0, win, type, flags, x, y, key, scancode, pressure, wm);
}

// The time of an event the window system got age_ms ago (ticks are
// 1/50000 s), never before an event stamped earlier. Under events_mutex.
static uint32_t stamp(uint32_t age_ms, window_manager* wm) {
    // At 50000 ticks a second one millisecond is 50 ticks, so an age of 20 ms sets the time back
    // by 1000.
    uint32_t t = g_wm_clock.ticks() - age_ms * 50;
    auto& q = wm->queue;
    // The signed difference keeps the order right across a wrap of the 32-bit tick counter. With
    // last_stamp 10000 and t 9500 the difference is -500, so the event gets 10000 as well. The
    // first event has nothing to compare with, hence the stamped flag.
    if (q.stamped && (int32_t)(t - q.last_stamp) < 0) t = q.last_stamp;
    q.last_stamp = t;
    q.stamped = 1;
    return t;
}

int wm_push_event_aged(uint32_t age_ms, wm_window* win, int type, int flags, int x, int y, int key,
                       int scancode, int pressure, window_manager* wm) {
    if (!wm_usable(wm)) return -1;
    wm_event evt;
    memset(&evt, 0, sizeof(evt));
    evt.type = (uint16_t)type;
    evt.flags = (uint16_t)flags;
    evt.x = (int16_t)x;
    evt.y = (int16_t)y;
    evt.key = (uint32_t)key;
    evt.scancode = (uint16_t)scancode;
    evt.pressure = (uint16_t)pressure;
    evt.window = win;
    smutex_lock(&wm->queue.events_mutex);
    // Stamped under the same lock that queues it; otherwise two threads could store their events
    // in the opposite order of their times.
    evt.time = stamp(age_ms, wm);
    int r = ring_put(&evt, wm);
    smutex_unlock(&wm->queue.events_mutex);
    return r;
}

// Queues a batch under one lock, so no other thread's event lands in between. Times are taken as
// the caller set them. When the ring fills up the result is 1, but the entries before that point
// stay queued; a null or empty batch gives 0.
int wm_push_events(const wm_event* events, int count, window_manager* wm) {
    if (!wm_usable(wm)) return -1;
    if (!events || count <= 0) return 0;
    int r = 0;
    smutex_lock(&wm->queue.events_mutex);
    for (int i = 0; i < count; i++) {
        if (ring_put(&events[i], wm)) {
            r = 1;
            break;
        }
    }
    smutex_unlock(&wm->queue.events_mutex);
    return r;
}

// Copies the screen's size, angle, zoom and fullscreen state into the queue, where the input
// thread reads them as one consistent set under the mutex. wm_loop_step refreshes the copy on each
// pass, so touches follow a rotation or resize from the next pass on.
void wm_touch_geometry_publish(window_manager* wm) {
    if (!wm) return;
    smutex_lock(&wm->queue.events_mutex);
    wm->queue.touch_geom.real_xsize = wm->video.real_window_width;
    wm->queue.touch_geom.real_ysize = wm->video.real_window_height;
    wm->queue.touch_geom.xsize = wm->screen.screen_xsize;
    wm->queue.touch_geom.ysize = wm->screen.screen_ysize;
    wm->queue.touch_geom.angle = wm->screen.screen_angle;
    wm->queue.touch_geom.zoom = wm->screen.screen_zoom;
    wm->queue.touch_geom.fullscreen = (wm->flags & WM_FLAG_FULLSCREEN) ? 1 : 0;
    smutex_unlock(&wm->queue.events_mutex);
}

int wm_touch_collect(int type, int flags, int mods, int x, int y, int pressure, void* touch,
                     window_manager* wm) {
    return wm_touch_collect_aged(0, type, flags, mods, x, y, pressure, touch, wm);
}

int wm_touch_collect_aged(uint32_t age_ms, int type, int flags, int mods, int x, int y, int pressure,
                          void* touch, window_manager* wm) {
    if (!wm_usable(wm)) return -1;
    // A full pending array is flushed first, which sets the count back to 0 and keeps the index on
    // the next line in range.
    if (wm->queue.pending_evts_count >= WM_PENDING_EVENTS) wm_touch_flush(wm);
    wm_event* evt = &wm->queue.pending_evts[wm->queue.pending_evts_count];
    smutex_lock(&wm->queue.events_mutex);
    // A copy, so that the conversion below works on one geometry without holding the mutex.
    const auto geom = wm->queue.touch_geom;
    const uint32_t time = stamp(age_ms, wm);
    smutex_unlock(&wm->queue.events_mutex);
    // Bit 2 marks raw coordinates that still have to be turned and scaled to the screen. On an 800
    // x 600 window at angle 1, the raw point (100, 0) becomes x = 600 - 1 - 0 = 599, y = 100.
    if (flags & 2) {
        int W = geom.real_xsize, H = geom.real_ysize;
        int tx = x, ty = y;
        switch (geom.angle & 3) {
            case 1:
                tx = H - 1 - y;
                ty = x;
                break;
            case 2:
                tx = W - 1 - x;
                ty = H - 1 - y;
                break;
            case 3:
                tx = y;
                ty = W - 1 - x;
                break;
        }
        x = tx;
        y = ty;
        // The division comes after the rotation, because the rotation uses the real, unzoomed
        // size. A zoom of 0 means no scaling and must not reach the division.
        if (geom.zoom != 0) {
            x /= geom.zoom;
            y /= geom.zoom;
        }
    }
    // Lets a point lie up to 16 units outside the screen and pulls anything further back to that
    // margin.
    if ((flags & 1) || geom.fullscreen) {
        if (x < -16) x = -16;
        if (x > geom.xsize + 16) x = geom.xsize + 16;
        if (y < -16) y = -16;
        if (y > geom.ysize + 16) y = geom.ysize + 16;
    }
    memset(evt, 0, sizeof(*evt));
    evt->time = time;
    evt->flags = (uint16_t)mods;
    evt->x = (int16_t)x;
    evt->y = (int16_t)y;
    evt->key = KEY_MOUSE_LEFT;
    evt->pressure = (uint16_t)pressure;
    int slot = -1;
    switch (type) {
        case 0:  // down
            // Slot 0 stands for the mouse: the first finger down produces mouse events and later
            // ones touch events. While slot 0 is busy new fingers take slots from 1 up; once its
            // finger lifts, the next one down becomes the mouse again, even with other fingers
            // still resting.
            if (!wm->queue.touch_busy[0]) {
                slot = 0;
                evt->type = WM_EVT_MOUSEBUTTONDOWN;
            } else {
                for (int i = 1; i < WM_TOUCH_SLOTS; i++) {
                    if (!wm->queue.touch_busy[i]) {
                        slot = i;
                        break;
                    }
                }
                if (slot < 0) return 0;  // all ten fingers in use: dropped
                evt->type = WM_EVT_TOUCHBEGIN;
            }
            wm->queue.touch_id[slot] = touch;
            wm->queue.touch_busy[slot] = 1;
            evt->scancode = (uint16_t)slot;
            break;
        case 1:  // move
        case 2:  // up
            // Moves and releases are matched to their slot by the touch pointer the press stored,
            // so the caller must pass the same value for the whole gesture.
            for (int i = 0; i < WM_TOUCH_SLOTS; i++) {
                if (wm->queue.touch_busy[i] && wm->queue.touch_id[i] == touch) {
                    slot = i;
                    break;
                }
            }
            if (slot < 0) return 0;  // a touch we never saw begin
            if (type == 1) {
                evt->type = slot == 0 ? WM_EVT_MOUSEMOVE : WM_EVT_TOUCHMOVE;
            } else {
                evt->type = slot == 0 ? WM_EVT_MOUSEBUTTONUP : WM_EVT_TOUCHEND;
                // The slot is given back at once, so a new finger can take it even before the
                // release has been flushed to the ring.
                wm->queue.touch_busy[slot] = 0;
                wm->queue.touch_id[slot] = nullptr;
            }
            evt->scancode = (uint16_t)slot;
            break;
        // Types 3 and 4 take no slot and get no matching release. The pressure argument serves as
        // a direction: 1 or more picks the first key, 0 or less the second.
        case 3:
            evt->type = WM_EVT_MOUSEBUTTONDOWN;
            evt->key = pressure >= 1 ? KEY_MOUSE_SCROLLUP : KEY_MOUSE_SCROLLDOWN;
            break;
        case 4:
            evt->type = WM_EVT_MOUSEBUTTONDOWN;
            evt->key = pressure >= 1 ? 32 : 64;
            break;
        default:
            return 0;
    }
    // The entry counts only from here. The early returns above leave the count alone, and the next
    // touch overwrites the half-filled entry.
    wm->queue.pending_evts_count++;
    return 0;
}

// Moves the pending touches to the ring in the order they came, under one lock. The count is
// cleared even when the ring filled up midway, and the result is 0 in that case too.
int wm_touch_flush(window_manager* wm) {
    if (!wm_usable(wm)) return -1;
    if (wm->queue.pending_evts_count <= 0) return 0;
    smutex_lock(&wm->queue.events_mutex);
    for (int i = 0; i < wm->queue.pending_evts_count; i++)
        if (ring_put(&wm->queue.pending_evts[i], wm)) break;  // the rest are lost
    smutex_unlock(&wm->queue.events_mutex);
    wm->queue.pending_evts_count = 0;
    return 0;
}

// Key auto-repeat. Called under the queue mutex, possibly on the input
// thread: it only leaves a request that the engine thread's loop step
// carries out (arm_ms keeps the deadline where the press put it).
void wm_key_repeat_arm(const wm_event* evt, window_manager* wm) {
    // The caller already holds events_mutex and it is locked again here, so the mutex must allow
    // its owner to take it twice. One request is kept and the latest wins: a press and release
    // that both arrive before the next loop step leave 2, and no repeat starts.
    if (!evt || !wm) return;
    smutex_lock(&wm->queue.events_mutex);
    if (evt->type == WM_EVT_BUTTONDOWN) {
        wm->queue.key_repeat_request = 1;
        wm->queue.key_repeat_request_evt = *evt;
        wm->queue.key_repeat_request_evt.flags &= ~EVT_FLAG_AUTOREPEAT;
        wm->queue.key_repeat_request_ms = g_wm_clock.ms();
    } else {
        wm->queue.key_repeat_request = 2;
    }
    smutex_unlock(&wm->queue.events_mutex);
}

// Checks that the id still names a live timer before key_repeat_apply removes it. A negative id
// means there is none.
static bool timer_exists(int id, window_manager* wm) {
    if (id < 0) return false;
    for (int i = 0; i < wm->timers_num; i++)
        if (wm->timers[i].id == (uint32_t)id && wm->timers[i].handler) return true;
    return false;
}

// Engine thread: apply the pending arm or stop request.
static void key_repeat_apply(window_manager* wm) {
    smutex_lock(&wm->queue.events_mutex);
    int req = wm->queue.key_repeat_request;
    // Taken and cleared under the lock, so a request made after this point waits for the next step
    // instead of being lost.
    wm->queue.key_repeat_request = 0;
    wm_event evt = wm->queue.key_repeat_request_evt;
    uint32_t arm_ms = wm->queue.key_repeat_request_ms;
    if (req == 1) wm->queue.key_repeat_evt = evt;
    smutex_unlock(&wm->queue.events_mutex);
    if (!req) return;
    // Both requests drop the running timer first; a new press therefore replaces the old repeat
    // and two never run together.
    if (timer_exists(wm->queue.key_repeat_timer, wm)) wm_timer_remove(wm->queue.key_repeat_timer, wm);
    wm->queue.key_repeat_timer = -1;
    if (req == 1) {
        int id = wm_timer_add(wm_key_repeat_timer, nullptr, (uint32_t)wm->queue.ar_d1, wm);
        if (id >= 0) {
            // The deadline is counted from the press and not from this step. With a delay of 500
            // ms and a step that comes 30 ms late, the first repeat is due 470 ms from now.
            for (int i = 0; i < wm->timers_num; i++)
                if (wm->timers[i].id == (uint32_t)id)
                    wm->timers[i].deadline = arm_ms + (uint32_t)wm->queue.ar_d1;
        }
        wm->queue.key_repeat_timer = id;
    }
}

void wm_key_repeat_timer(void* data, wm_timer* timer, window_manager* wm) {
    if (!wm || !timer) return;
    smutex_lock(&wm->queue.events_mutex);
    // With a full ring this repeat is skipped, while the timer goes on with the next one.
    if (wm->queue.events_count < WM_EVENTS) {
        wm_event evt = wm->queue.key_repeat_evt;
        evt.flags &= ~EVT_FLAG_AUTOREPEAT;  // a copy must not re-arm
        ring_put(&evt, wm);
    }
    smutex_unlock(&wm->queue.events_mutex);
    // The first call came after the ar_d1 delay; from here on the rate ar_f1 counts. 15 repeats a
    // second give 1000 / 15 = 66 ms.
    timer->period = wm->queue.ar_f1 > 0 ? (uint32_t)(1000 / wm->queue.ar_f1) : 0;
    timer->deadline = g_wm_clock.ms() + timer->period;
}

// Takes one event and delivers it; returns 1 when one was delivered. With out given, the caller
// sees the event with the window and flags set here. Events without a window are dropped when the
// manager is not active.
int wm_dispatch_next_event(wm_event* out, window_manager* wm) {
    if (!wm) return 0;
    if (wm->video.dev.event_handler) wm->video.dev.event_handler(wm);
    if (wm->exit_request || wm->queue.events_count == 0) return 0;
    wm_event local;
    wm_event* evt = out ? out : &local;
    bool got = false;
    smutex_lock(&wm->queue.events_mutex);
    while (wm->queue.events_count > 0) {
        *evt = wm->queue.events[wm->queue.events_ptr];
        wm->queue.events_ptr = (wm->queue.events_ptr + 1) & (WM_EVENTS - 1);
        wm->queue.events_count--;
        // Type 0 marks a move that merge_moves cancelled. Such entries are passed over here, so
        // one call still finds the next real event.
        if (evt->type != 0) {
            got = true;
            break;
        }
    }
    smutex_unlock(&wm->queue.events_mutex);
    if (!got) return 0;

    if (evt->window) {
        wm_deliver_event(evt, wm);
        return 1;
    }
    if (wm->active != 1) return 0;

    wm_window* target = nullptr;
    int type = evt->type;
    if (type >= WM_EVT_MOUSEBUTTONDOWN && type <= WM_EVT_MOUSEMOVE) {
        wm->windows.pointer_x = evt->x;
        wm->windows.pointer_y = evt->y;
        // While a window holds the capture it gets every pointer event wherever the pointer is,
        // and the release that ends the press also ends the capture.
        if (wm->windows.capture_win) {
            target = wm->windows.capture_win;
            if (type == WM_EVT_MOUSEBUTTONUP) wm->windows.capture_win = nullptr;
        } else if (type == WM_EVT_MOUSEBUTTONDOWN &&
                   (evt->key & (KEY_MOUSE_SCROLLUP | KEY_MOUSE_SCROLLDOWN))) {
            // The wheel goes to the window under the pointer and leaves the focus where it is.
            wm_window* w = nullptr;
            if (!wm_window_at_point(wm->windows.root_win, &w, wm) || !w) return 0;
            target = w;
        } else if (type == WM_EVT_MOUSEBUTTONDOWN) {
            wm_window* w = nullptr;
            if (!wm_window_at_point(wm->windows.root_win, &w, wm) || !w) return 0;
            // A window that refuses the focus could not get the later moves and the release
            // through it, so it takes the capture instead.
            if (w->flags & WIN_FLAG_NO_FOCUS) {
                target = w;
                wm->windows.capture_win = w;
            } else {
                wm_set_focus(w, wm);
                // The focus is read back after the call rather than assumed to be w.
                target = wm->windows.focus_win;
            }
        } else {
            target = wm->windows.focus_win;
        }
    } else {
        if (type == WM_EVT_BUTTONUP) {
            wm->queue.last_key = 0;
            wm->queue.last_scancode = 0;
            wm->queue.last_key_flags = 0;
        } else if (type == WM_EVT_BUTTONDOWN) {
            // A press equal to the last one, with no release in between, is marked as a repeat.
            // That covers the copies wm_key_repeat_timer queues: the first 'a' is stored, the next
            // ones match it.
            if (wm->queue.last_key == (uint16_t)evt->key && wm->queue.last_scancode == evt->scancode &&
                wm->queue.last_key_flags == (evt->flags & 0xFF)) {
                evt->flags |= EVT_FLAG_REPEAT;
            } else {
                wm->queue.last_key = (uint16_t)evt->key;
                wm->queue.last_scancode = evt->scancode;
                wm->queue.last_key_flags = evt->flags & 0xFF;
            }
        }
        target = wm->windows.focus_win;
    }

    wm_window* focus = wm->windows.focus_win;
    // Double clicks are tracked just for the focus window. A window reached by capture or by the
    // wheel without having the focus skips this.
    if (target && target == focus) {
        if (type == WM_EVT_MOUSEBUTTONDOWN) {
            // A setting of 400 ms gives 400 * 50000 / 1000 = 20000 ticks. The unsigned difference
            // stays right across a wrap of the event time.
            uint32_t dc_ticks = (uint32_t)wm->settings.double_click_time * 50000 / 1000;
            if ((uint32_t)(evt->time - target->click_time) < dc_ticks) {
                target->flags |= WIN_FLAG_DOUBLECLICK;
                // Puts the click 10 seconds into the past, so a quick third press starts a new
                // single click instead of another double one.
                target->click_time = evt->time - 500000;
                evt->flags |= EVT_FLAG_DOUBLECLICK;
            } else {
                target->flags &= ~WIN_FLAG_DOUBLECLICK;
                target->click_time = evt->time;
            }
        } else if (target->flags & WIN_FLAG_DOUBLECLICK) {
            // The moves and the release after a double click carry the mark too, until a press
            // that is no double click clears it on the window.
            evt->flags |= EVT_FLAG_DOUBLECLICK;
        }
    }
    evt->window = target;
    wm_deliver_event(evt, wm);
    return 1;
}

// One pass over the timer table, slot by slot. A callback may add or remove
// timers: a slot re-arms only when it still holds the timer that was called,
// and a timer that moved down into a slot already passed waits for the next
// pass.
static void timers_step(window_manager* wm) {
    uint32_t now = g_wm_clock.ms();
    for (int i = 0; i < wm->timers_num; i++) {
        wm_timer* t = &wm->timers[i];
        // Due when the deadline is not after now. The difference is taken
        // as signed rather than comparing the two unsigned values: stime_ms
        // wraps after 49.7 days, and a deadline just past the wrap would be
        // "before" every time until then (never fired) in a plain comparison.
        if (!t->handler || (int32_t)(now - t->deadline) < 0) continue;
        uint32_t id = t->id;
        t->handler(t->data, t, wm);
        // The table may have shrunk during the call, so the index is tested again. The period is
        // read after the handler, so one that sets its own, as wm_key_repeat_timer does, has it
        // used from this call on.
        if (i < wm->timers_num && wm->timers[i].handler && wm->timers[i].id == id)
            wm->timers[i].deadline = now + wm->timers[i].period;
    }
}

// Cancels moves that a newer one of the same finger replaces, walking from the newest entry to the
// oldest. Of move 1, move 2, press, move 3, move 4, it keeps moves 2 and 4: a press or release
// resets what was seen, so the last position before it survives.
static void merge_moves(window_manager* wm) {
    smutex_lock(&wm->queue.events_mutex);
    int count = wm->queue.events_count;
    if (count > 0) {
        // Entries are marked as done only when the oldest one is not marked yet. Marked entries
        // are left alone by later passes, so a steady stream of moves cannot keep cancelling the
        // one about to be delivered.
        bool mark = !(wm->queue.events[wm->queue.events_ptr].flags & EVT_FLAG_MERGE_DONE);
        bool mouse_seen = false;
        bool touch_seen[WM_TOUCH_SLOTS] = {};
        for (int i = count - 1; i >= 0; i--) {
            wm_event* e = &wm->queue.events[(wm->queue.events_ptr + i) & (WM_EVENTS - 1)];
            if (e->flags & EVT_FLAG_MERGE_DONE) break;
            switch (e->type) {
                case WM_EVT_MOUSEBUTTONDOWN:
                case WM_EVT_MOUSEBUTTONUP:
                case WM_EVT_TOUCHBEGIN:
                case WM_EVT_TOUCHEND:
                    mouse_seen = false;
                    for (bool& t : touch_seen) t = false;
                    break;
                case WM_EVT_MOUSEMOVE:
                    if (mouse_seen) e->type = 0;
                    mouse_seen = true;
                    break;
                case WM_EVT_TOUCHMOVE:
                    if (e->scancode < WM_TOUCH_SLOTS) {
                        if (touch_seen[e->scancode]) e->type = 0;
                        touch_seen[e->scancode] = true;
                    }
                    break;
            }
            if (mark) e->flags |= EVT_FLAG_MERGE_DONE;
        }
    }
    smutex_unlock(&wm->queue.events_mutex);
}

// One pass of the loop; 1 tells the caller to leave it. Timers and the frame hook run only when
// frame_flag is set, while the redraw test and present come on every pass.
int wm_loop_step(window_manager* wm) {
    if (!wm) return 1;
    if (wm->exit_request) return 1;
    wm_touch_geometry_publish(wm);
    key_repeat_apply(wm);
    if (wm->video.frame_flag) {
        // Take and clear in one step: other threads record failures too.
        uint64_t failed = __atomic_exchange_n(&smem_error_size, (uint64_t)0, __ATOMIC_RELAXED);
        if (failed) {
            char text[128];
            snprintf(text, sizeof(text), "Memory allocation error\nCan't allocate %zu bytes", (size_t)failed);
            wm_window* dlg = dialog_open(nullptr, text, "Close", 0, wm);
            // The id tells the dialog from a later window reusing its record.
            uint16_t dlg_id = dlg ? dlg->id : 0;
            while (dlg && dlg->id == dlg_id && dlg->visible && !(dlg->flags & WIN_FLAG_REMOVED) &&
                   !wm->exit_request) {
                wm_event evt;
                wm_dispatch_next_event(&evt, wm);
                // The nested step still finds frame_flag set and runs the frame work itself. The
                // failure count was cleared above, so the nested step opens no second dialog
                // unless another allocation fails.
                if (wm_loop_step(wm)) break;
            }
        }
        timers_step(wm);
        wm_app_event_hook(&wm->queue.frame_evt, wm);
        wm->video.frame_flag = 0;
    }
    // Before the frame is shown: a field that took the focus in this step
    // (a timer, the frame hook) is seen only with its keys' text on.
    wm_text_input_follow_focus(wm);
    if (!(wm->screen.direct_draw & 1) && wm->screen.screen_changed) {
        // The bit stays set during the redraw, so a step nested inside it would not start another
        // one.
        wm->screen.direct_draw |= 1;
        wm_window_draw(wm->windows.root_win, wm);
        wm->screen.direct_draw &= ~1;
    }
    if (wm->video.dev.present) wm->video.dev.present(wm);
    if ((wm->flags & WM_FLAG_OPTIMIZE_MOVE_EVENTS) && wm->queue.events_count > 0) merge_moves(wm);
    return 0;
}
