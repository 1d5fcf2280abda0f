// The script host: the "Desktop" window and the script window, the command
// line, the boot-program search, loading a program into a fresh VM and
// starting it, drawing the script's screen, window-manager events turned
// into VM events, the requests that built-ins post, and quitting.
#include "script/tur_app.h"

#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "shell/kestrel.h"
#include "platform/services.h"
#include "script/tur_app_int.h"
#include "script/tur_compile.h"
#include "script/tur_vm.h"
#include "synth/corvid_file.h"
#include "wm/wm.h"

#define TUR_APP_WINDOW_NAME "Turoscript window"
// load_program() writes the compiled program here when compile_to_file is set.
#define TUR_APP_BOOT_FILE "1:/boot.turocode"

// Set by "-c" with a program: the application ends once that program was
// compiled and written.
static uint8_t g_compile_and_quit;

// The position in the table is the text's ID, so both language tables must keep the same order;
// the window handler asks for entry 5 while a program loads.
static const char* const g_texts_en[] = {"Prefs", "Compile",         "Select a program",
                                         "Exit",  "Turoscript Menu", "Loading..."};
static const char* const g_texts_ru[] = {"Настр.", "Компил.",         "Укажите turo-программу для запуска",
                                         "Выход",  "Меню Turoscript", "Загрузка..."};

// An ID outside 0 to 5 gives an empty string, never null. Russian is chosen when the language
// string contains "ru_" anywhere, so "ru_RU" matches; a null language falls back to English.
const char* tur_app_get_text(int id) {
    if (id < 0 || id > 5) return "";
    const char* lang = slocale_get_lang();
    return (lang && strstr(lang, "ru_")) ? g_texts_ru[id] : g_texts_en[id];
}

// Command line and state files ----------------------------------------------

static void add_include_dir(tur_app_data* d, const char* dir) {
    if (!dir || !dir[0]) return;
    // The list grows by one slot per call. The count goes up only after the copy succeeded, so a
    // failed copy leaves a spare slot that the next call fills, and no counted entry is null.
    char** grown = (char**)smem_resize(d->include_dirs, (size_t)(d->include_dirs_num + 1) * sizeof(char*));
    if (!grown) return;
    d->include_dirs = grown;
    d->include_dirs[d->include_dirs_num] = smem_strdup(dir);
    if (d->include_dirs[d->include_dirs_num]) d->include_dirs_num++;
}

// Resetting the pointer and the count makes a second call harmless. When the window closes this
// must come after destroy_vm(), because the VM points at this same list.
static void free_include_dirs(tur_app_data* d) {
    for (uint64_t i = 0; i < d->include_dirs_num; i++) smem_free(d->include_dirs[i]);
    smem_free(d->include_dirs);
    d->include_dirs = nullptr;
    d->include_dirs_num = 0;
}

// The host's own state files and the profile files.
static void clear_settings() {
    sfs_remove_prefixed_files(".turoscript_");
    sprofile_remove_files();
}

static int file_opens(const char* path) {
    sfs_handle f = sfs_open(nullptr, path, "rb");
    if (!f) return 0;
    sfs_close(f);
    return 1;
}

// Joins the resources directory and a file name into a new string that the caller frees, or gives
// null without a directory or memory. The 2 extra bytes are the slash and the terminator: "/res"
// and "boot.turo" take 4 + 9 + 2 = 15 bytes. When the directory already ends in a slash, one byte
// stays unused.
static char* resource_path(const char* name) {
    const char* dir = sfs_get_resources_dir();
    if (!dir) return nullptr;
    size_t n = strlen(dir) + strlen(name) + 2;
    char* p = (char*)smem_alloc(n);
    if (!p) return nullptr;
    size_t len = strlen(dir);
    bool slash = len > 0 && dir[len - 1] == '/';
    snprintf(p, n, slash ? "%s%s" : "%s/%s", dir, name);
    return p;
}

// Drawing helpers ------------------------------------------------------------

tur_app_data* tur_app_window_data(wm_window* win) {
    return (tur_app_data*)wm_widget_data(win, tur_app_window_handler, sizeof(tur_app_data));
}

static wm_window* find_script_window(window_manager* wm) {
    return wm ? wm_window_find_by_handler(wm->windows.root_win, tur_app_window_handler) : nullptr;
}

// Draws what changed and hands the frame to the device now, not at the next
// loop step.
static void present_now(wm_window* win, window_manager* wm) {
    wm_window_draw(win, wm);
    // Bit 0 of direct_draw is set only for this one draw of the root window. When it is already
    // set the block is skipped, so clearing the bit afterwards can't end a direct mode that
    // somebody else switched on.
    if (!(wm->screen.direct_draw & 1) && wm->screen.screen_changed && wm->windows.root_win) {
        wm->screen.direct_draw |= 1;
        wm_window_draw(wm->windows.root_win, wm);
        wm->screen.direct_draw &= ~1;
    }
    if (wm->video.dev.present) wm->video.dev.present(wm);
}

// The script's threads read these cells while the host writes them.
static void set_var_int(tur_vm* vm, uint64_t n, int32_t v) {
    // An index beyond the VM's table is ignored. The whole cell is loaded, changed and stored
    // back, so that the access goes through the same load and store helpers as other reads of
    // these cells.
    if (!vm->vars || n >= vm->vars_num) return;
    tur_vm_cell c = tur_var_load(vm->vars[n]);
    c.i = v;
    tur_var_store(vm->vars[n], c);
}

static void set_var_float(tur_vm* vm, uint64_t n, float v) {
    if (!vm->vars || n >= vm->vars_num) return;
    tur_vm_cell c = tur_var_load(vm->vars[n]);
    c.f = v;
    tur_var_store(vm->vars[n], c);
}

// WINDOW_XSIZE, WINDOW_YSIZE, the safe area when the window covers the
// screen, PPI; the values only, the cells keep their types.
static void store_window_vars(wm_window* win, tur_vm* vm) {
    window_manager* wm = win->wm;
    set_var_int(vm, TUR_VAR_WINDOW_XSIZE, win->xsize);
    set_var_int(vm, TUR_VAR_WINDOW_YSIZE, win->ysize);
    // The safe area is written only while the window covers the screen exactly; otherwise the four
    // variables keep what they held before.
    if (win->screen_x == 0 && win->screen_y == 0 && win->xsize == wm->screen.screen_xsize &&
        win->ysize == wm->screen.screen_ysize) {
        set_var_int(vm, TUR_VAR_WINDOW_SAFE_AREA_X, wm->screen.screen_safe_x);
        set_var_int(vm, TUR_VAR_WINDOW_SAFE_AREA_Y, wm->screen.screen_safe_y);
        set_var_int(vm, TUR_VAR_WINDOW_SAFE_AREA_W, wm->screen.screen_safe_xsize);
        set_var_int(vm, TUR_VAR_WINDOW_SAFE_AREA_H, wm->screen.screen_safe_ysize);
    }
    set_var_int(vm, TUR_VAR_PPI, wm->screen.screen_ppi);
}

// Without a software framebuffer the image is made with WM_IMAGE_NO_COPY over the screen
// container's own pixels, so it must not outlive them: each destroy_vm() call here is followed by
// this one before anything is drawn.
static void remove_image(tur_app_data* d) {
    if (d->image) wm_image_remove(d->image);
    d->image = nullptr;
}

// Clearing d->vm matters as much as the release: the timer, the drawing and the event code test it
// to learn whether a VM exists. Calling this without a VM does nothing.
static void destroy_vm(tur_app_data* d) {
    if (!d->vm) return;
    // 1: a thread left in its call may still read the record.
    if (tur_vm_deinit(d->vm) == 1)
        smem_leave(d->vm);
    else
        smem_free(d->vm);
    d->vm = nullptr;
}

// The screen container gets the window's size and type it had; its contents
// are cleared by the caller.
static void fit_screen_container(tur_vm* vm, int32_t xsize, int32_t ysize) {
    if (xsize < 1 || ysize < 1) return;
    // The callback answers -1 when the container already fits, 1 when memory ran out and 0 when it
    // filled in the new block; the code after the call tells these cases apart by the same
    // numbers.
    const int32_t number = vm->screen;
    bool changed = false;
    int32_t r =
        tur_vm_change_container(number, vm, [&](const tur_container* c, tur_container* now) -> int32_t {
            if (c->xsize == xsize && c->ysize == ysize && c->data) return -1;
            // Each factor is widened before multiplying, so the product is not computed in 32-bit
            // int. A 1920 x 1080 screen of 4-byte pixels gives 8294400 bytes, while size below
            // counts elements, here 2073600.
            size_t bytes = (size_t)xsize * (size_t)ysize * (size_t)g_tur_type_size[c->type];
            void* data = smem_alloc(bytes);
            if (!data) return 1;
            memset(data, 0, bytes);
            // The new block comes from smem_alloc(), so the mark for static data no longer applies
            // to this container.
            now->flags &= ~CFLAG_STATIC_DATA;
            now->data = data;
            now->xsize = xsize;
            now->ysize = ysize;
            now->size = (uint64_t)xsize * (uint64_t)ysize;
            changed = true;
            return 0;
        });
    if (r == 1) tur_vm_logf(vm, "Can't resize the screen container to %d x %d\n", xsize, ysize);
    // The container is looked up again by number, since the change may have put another record in
    // its place. This runs only after a real change; an unchanged screen keeps its GL side.
    if (r == 0 && changed)
        if (tur_container* c = tur_vm_get_container(number, vm)) tur_vm_gl_release_container(c, vm);
}

// Load timer ---------------------------------------------------------------

static void load_program(tur_app_data* d, window_manager* wm) {
    // The order is fixed: the old VM and its image go, a new VM is set up, the program is loaded
    // and, if asked, saved, and the variables and the screen are prepared before the main thread
    // starts. A failure at any step up to the load ends in the choose state.
    wm_window* win = d->window;
    kestrel_engine* engine = wm->engine;
    // Counts attempts, failed ones included. tur_app_timer() compares it with 0 to see whether a
    // program that should end the application has had its turn.
    d->loads++;
    destroy_vm(d);
    remove_image(d);  // it showed the old VM's screen
    d->vm = (tur_vm*)smem_alloc(sizeof(tur_vm));
    // Stays -1 when there is no memory for the VM. Below, only codes above 0 go to
    // tur_app_load_error(), so this case returns to the choose state without a message.
    int32_t r = -1;
    if (d->vm) {
        // The record holds atomic members, hence the cast to void*. Clearing it first means that
        // ready, load_error and the other fields read as zero if set-up stops early.
        memset((void*)d->vm, 0, sizeof(tur_vm));
        if (tur_vm_init(d->vm, win) != 0) {
            // No VM without its OpenGL set-up: report it like a failed load.
            slog_printf("tur_vm_init() error\n");
            r = 1;
        } else {
            // The VM gets the host's pointer, not a copy, and it is set before tur_load() so that
            // the directories are known while the program is loaded. The list stays with d across
            // reloads and is freed at window close.
            d->vm->include_dirs = d->include_dirs;
            d->vm->include_dirs_num = d->include_dirs_num;
            r = tur_load(d->program, d->vm);
        }
    }
    if (r != 0) {
        // A VM that is ready is kept after a failed load, because tur_app_load_error() shows the
        // load_error text stored in it. Once the VM is freed here, that function finds no text and
        // logs the code instead.
        if (d->vm && !d->vm->ready) {
            // A VM that never started keeps nothing worth showing.
            tur_vm_deinit(d->vm);
            smem_free(d->vm);
            d->vm = nullptr;
        }
        // The state changes before the redraw: the window handler writes "Loading..." only in the
        // loading state, so this draw wipes the text.
        d->state = TUR_APP_CHOOSE;
        present_now(win, wm);
        if (r > 0) tur_app_load_error(d, r);
        return;
    }
    tur_vm* vm = d->vm;
    if (d->compile_to_file) {
        // Works once: the next program is not written to the boot file unless the Compile button
        // is pressed again.
        d->compile_to_file = 0;
        int32_t s = tur_vm_save_code(TUR_APP_BOOT_FILE, vm);
        if (s != 0) {
            slog_printf("tur_vm_save_code() error %d\n", s);
            // A failed save changes the exit code only when the application was started just to
            // compile. With the dialog's Compile button the failure is logged and the program
            // still starts.
            if (g_compile_and_quit && engine) engine->exit_code = 1;
        }
        if (g_compile_and_quit) {
            // Compiled and written: the program is not started.
            wm_request_exit(wm);
            d->state = TUR_APP_CHOOSE;
            return;
        }
    }
    d->state = TUR_APP_CHOOSE;
    present_now(win, wm);
    // The script can read these variables from its first instruction, so they are filled before
    // tur_vm_run().
    store_window_vars(win, vm);
    set_var_float(vm, TUR_VAR_UI_SCALE, wm->screen.screen_scale);
    set_var_float(vm, TUR_VAR_UI_FONT_SCALE, wm->screen.screen_font_scale);
    fit_screen_container(vm, win->xsize, win->ysize);
    tur_vm_select_screen(vm->screen, vm);
    wm_set_focus(win, wm);
    // Fetched only after fit_screen_container(), which may have replaced the record and its data.
    // The clearing covers the case where the size already matched and the old pixels were kept.
    tur_container* screen = tur_vm_get_container(vm->screen, vm);
    if (screen && screen->data)
        memset(screen->data, 0, (size_t)screen->size * (size_t)g_tur_type_size[screen->type]);
    tur_vm_run(TUR_THREAD_MAIN, 1, nullptr, 2, vm);
    d->state = TUR_APP_RUNNING;
}

void tur_app_timer(void* data, wm_timer* timer, window_manager* wm) {
    (void)timer;
    // A small state machine: in the choose state it picks and loads a program, in the loading
    // state it does nothing, and in the running state it watches for the program's end and for
    // frames waiting to be shown. When a program ends, the state goes back to choose and the next
    // call decides between another program and exit.
    tur_app_data* d = (tur_app_data*)data;
    if (!d || !d->window) return;
    wm_window* win = d->window;
    switch (d->state) {
        case TUR_APP_RUNNING: {
            tur_vm* vm = d->vm;
            tur_vm_thread* main = vm ? vm->threads[TUR_THREAD_MAIN] : nullptr;
            // A main thread record that has stopped running means the program ended. A missing
            // record does not count as an end. The VM is not destroyed here; it stays until the
            // next load or until the window closes.
            if (!vm || (main && !main->running)) {
                d->state = TUR_APP_CHOOSE;
                return;
            }
            // Each side has its own counter, and a difference means an open request: 8 requested
            // and 7 shown asks for a draw. tur_app_draw() then makes them equal. Without direct
            // drawing the screen is only marked as changed, and the drawing follows with the
            // regular redraw.
            if (vm->frame_requests.load() != vm->frames_shown.load()) {
                if (wm->screen.direct_draw & 1)
                    tur_app_draw(win, 1);
                else
                    wm_screen_changed(wm);
            }
            return;
        }
        case TUR_APP_LOADING:
            return;
        default:
            break;
    }
    // Set before the file chooser opens, so that a timer call arriving while a program is being
    // chosen or loaded returns at once instead of starting a second load. On the exit paths the
    // state stays like this, which keeps the chooser closed while the application ends.
    d->state = TUR_APP_LOADING;
    // With quit_after_run the first load is also the last: the second time the choose state is
    // reached, the application ends.
    if (d->quit_after_run && d->loads > 0) {
        wm_request_exit(wm);
        return;
    }
    if (!d->program) {
        const char* path = tur_app_choose_program(d, wm);
        // The chosen path is not the host's to free, which program_owned 0 records. Only a path
        // built by resource_path() is marked as owned.
        d->program = (char*)path;
        d->program_owned = 0;
    }
    if (d->program) {
        d->state = TUR_APP_LOADING;
        // The load that follows holds up the loop, so "Loading..." has to reach the device now.
        present_now(win, wm);
        load_program(d, wm);
    } else {
        // Cancelled: nothing to run.
        wm_request_exit(wm);
    }
    // The path is dropped after every attempt, successful or not, so the next choose state starts
    // from the chooser rather than loading the same file again.
    if (d->program_owned) smem_free(d->program);
    d->program = nullptr;
    d->program_owned = 0;
}

// Load errors -------------------------------------------------------------

static void after_load_error(tur_app_data* d) {
    window_manager* wm = d->window->wm;
    // Either the process ends with exit code 1, or the timer is started again and brings back the
    // chooser. The test for a negative timer prevents a second one when the timer is still there.
    if (d->quit_after_run) {
        // The program never ran: the process reports the failure.
        if (wm->engine) wm->engine->exit_code = 1;
        wm_request_exit(wm);
    } else if (d->timer < 0) {
        d->timer = wm_timer_add(tur_app_timer, d, 0, wm);
    }
}

// The load-error dialog's button (or Escape): the dialog closes (result 1).
int tur_app_error_closed(void* user_data, wm_window* win, window_manager* wm) {
    (void)win;
    (void)wm;
    tur_app_data* d = (tur_app_data*)user_data;
    if (d && d->window) after_load_error(d);
    return 1;
}

void tur_app_show_load_error(tur_app_data* d, const char* text, window_manager* wm) {
    slog_printf("%s\n", text ? text : "");
    // The program never ran: however the process ends now (the button, the
    // window closed, SIGTERM), it reports the failure.
    if (d && d->quit_after_run && wm->engine) wm->engine->exit_code = 1;
    wm_window* dec = dialog_open(nullptr, text, wm_ui_string(10), 0, wm);
    if (!dec || dec->children_count < 1) {
        // No dialog (no memory): go on as if it was closed.
        tur_app_error_closed(d, nullptr, wm);
        return;
    }
    // The dialog answers later through this action. After tur_app_load_error() no timer is active
    // meanwhile; tur_app_error_closed() starts it again or ends the application.
    wm_window_set_action(dec->children[0], tur_app_error_closed, d, wm);
}

void tur_app_load_error(tur_app_data* d, int32_t code) {
    if (!d || !d->window) return;
    window_manager* wm = d->window->wm;
    // Stopping the timer keeps the chooser from opening over the error message. The -1 tells
    // after_load_error() that it has to add a new one.
    if (d->timer >= 0) wm_timer_remove(d->timer, wm);
    d->timer = -1;
    if (d->vm && d->vm->load_error && d->vm->load_error[0]) {
        tur_app_show_load_error(d, d->vm->load_error, wm);
        return;
    }
    slog_printf("tur_load() error %d\n", (int)code);
    after_load_error(d);
}

// Buttons of the file dialog -------------------------------------------------

int tur_app_compile_button(void* user_data, wm_window* win, window_manager* wm) {
    tur_app_data* d = (tur_app_data*)user_data;
    if (!d || !win) return 0;
    d->compile_to_file ^= 1;
    // From the dialog, compiling means writing the boot file and then running the program as well;
    // load_program() skips the start only when this flag is set.
    g_compile_and_quit = 0;
    win->color = d->compile_to_file ? wm_color_mix(wm->theme.button_color, 166, wm->theme.selection_color, 90)
                                    : wm->theme.button_color;
    wm_window_draw(win, wm);
    return 0;
}

// Drawing ------------------------------------------------------------------

static void draw_software(tur_app_data* d, tur_vm* vm, int partial, bool frame_pending) {
    wm_window* win = d->window;
    window_manager* wm = win->wm;
    bool updated = false;
    // Only the screen of an open request: the script selects and changes
    // screens meanwhile. The record found stays while this section reads
    // it: a removal or resize from another thread retires it.
    tur_vm_reading reading(vm);
    tur_container* screen = frame_pending ? tur_vm_get_container(vm->present_screen, vm) : nullptr;
    if (screen && screen->data && (screen->type == TUR_INT32)) {
        wm_image* img = d->image;
        // A software screen draws from the image's pixels at every redraw,
        // also while the script draws its next frame: it keeps a copy, taken
        // here. A texture is the copy otherwise.
        const bool soft = wm->video.fb != nullptr;
        // The held image can be reused only if its size still matches. Without a software
        // framebuffer it must also wrap the very same pixel block: a resized or newly selected
        // screen has other data, and then a new image is made.
        if (img && img->data && img->xsize == screen->xsize && img->ysize == screen->ysize &&
            (soft || img->data == screen->data)) {
            if (soft)
                memcpy(img->data, screen->data, (size_t)img->xsize * (size_t)img->ysize * 4);
            else
                wm_image_update(img);
        } else {
            remove_image(d);
            d->image = wm_image_new(screen->xsize, screen->ysize, screen->data, screen->xsize, screen->ysize,
                                    WM_IMAGE_RGBA | (soft ? 0 : WM_IMAGE_NO_COPY), wm);
        }
        updated = d->image != nullptr;
    }
    wm_image* img = d->image;
    int ps = vm->pixel_size.load(std::memory_order_relaxed);
    if (ps <= 0) ps = 1;
    // Nothing has been presented yet. A full redraw still has to fill the window with its colour,
    // while a partial one has nothing to update.
    if (!img) {
        if (!partial) wm_window_draw_frect(win, 0, 0, win->xsize, win->ysize, win->color, wm);
        return;
    }
    // The image is centred after scaling: 200 pixels wide at pixel size 2 gives dx 400, and in a
    // window of 800 x0 is 200. An image larger than the window gets a negative start, and the
    // margin tests below then draw nothing on that side.
    int dx = img->xsize * ps, dy = img->ysize * ps;
    int x0 = (win->xsize - dx) / 2, y0 = (win->ysize - dy) / 2;
    if (partial) {
        if (!updated) return;
        // The update rectangle is in image pixels and is clipped to the image. A start of -10 with
        // width 50 becomes 0 with width 40; in an image 320 wide, a start of 300 with width 40 is
        // cut to 20. A start of 330 gives width -10 and ends the draw.
        int rx = vm->update_rect[0], ry = vm->update_rect[1], rw = vm->update_rect[2],
            rh = vm->update_rect[3];
        if (rx < 0) {
            rw += rx;
            rx = 0;
        }
        if (ry < 0) {
            rh += ry;
            ry = 0;
        }
        if (rx + rw > img->xsize) rw = img->xsize - rx;
        if (ry + rh > img->ysize) rh = img->ysize - ry;
        if (rw <= 0 || rh <= 0) return;
        if (ps == 1) {
            wm_window_draw_image_part(win, x0 + rx, y0 + ry, rw, rh, rx, ry, img, wm);
        } else {
            // The source rectangle is in fixed point with 2048 units per image pixel, so column 10
            // is 20480. The last two values are the size on the screen, in screen pixels.
            wm_scaled_image part = {img,     rx * 2048, ry * 2048, (uint32_t)rw * 2048, (uint32_t)rh * 2048,
                                    rw * ps, rh * ps};
            // Unlike wm_window_draw_image_part(), which takes window coordinates, this call is
            // given screen coordinates, hence the added window position.
            wm_draw_image_scaled(win->screen_x + x0 + rx * ps, win->screen_y + y0 + ry * ps, &part, wm);
        }
        return;
    }
    // Margins around the image, then the image.
    if (y0 > 0) wm_window_draw_frect(win, 0, 0, win->xsize, y0, win->color, wm);
    // The top and bottom margins span the whole window and the side margins only the image's
    // height, so no margin overlaps another.
    if (y0 + dy < win->ysize)
        wm_window_draw_frect(win, 0, y0 + dy, win->xsize, win->ysize - y0 - dy, win->color, wm);
    if (x0 > 0) wm_window_draw_frect(win, 0, y0, x0, dy, win->color, wm);
    if (x0 + dx < win->xsize)
        wm_window_draw_frect(win, x0 + dx, y0, win->xsize - x0 - dx, dy, win->color, wm);
    if (ps == 1) {
        wm_window_draw_image(win, x0, y0, img, wm);
    } else {
        wm_scaled_image part = {img, 0, 0, (uint32_t)img->xsize * 2048, (uint32_t)img->ysize * 2048, dx, dy};
        wm_draw_image_scaled(win->screen_x + x0, win->screen_y + y0, &part, wm);
    }
}

static void draw_gl(tur_app_data* d, tur_vm* vm) {
    wm_window* win = d->window;
    window_manager* wm = win->wm;
    int ps = vm->pixel_size.load(std::memory_order_relaxed);
    if (ps <= 0) ps = 1;
    int32_t wx = vm->vars && vm->vars_num > TUR_VAR_WINDOW_YSIZE
                     ? tur_var_load(vm->vars[TUR_VAR_WINDOW_XSIZE]).i
                     : win->xsize;
    int32_t wy = vm->vars && vm->vars_num > TUR_VAR_WINDOW_YSIZE
                     ? tur_var_load(vm->vars[TUR_VAR_WINDOW_YSIZE]).i
                     : win->ysize;
    // The window manager and the script take turns with the same GL state. The resets before and
    // after the callback keep either side from relying on a shader program that the other has
    // replaced.
    wm_gl_reset_program(wm);
    memcpy(vm->gl_wm_transform, wm->video.gl.projection, sizeof(vm->gl_wm_transform));
    // Moves the origin to the middle of the window, the same origin that send_pointer() uses for
    // events. At pixel size 1, a window at x 0 and 800 wide has its origin at 400.
    matrix_translate(vm->gl_wm_transform, (float)win->screen_x + (float)(wx * ps) / 2.0f,
                     (float)win->screen_y + (float)(wy * ps) / 2.0f, 0);
    if (ps > 1) matrix_scale(vm->gl_wm_transform, (float)ps, (float)ps, 1);
    tur_vm_gl_reset_program(vm);
    tur_vm_cell arg = vm->gl_callback_data;
    tur_vm_start start = {vm->gl_callback, &arg, 1};
    tur_vm_run(TUR_THREAD_GL, 0, &start, 1, vm);
    tur_vm_gl_reset_program(vm);
    wm_gl_reset_program(wm);
    // Whatever lies outside the window keeps the window's colour.
    int sx = wm->screen.screen_xsize, sy = wm->screen.screen_ysize;
    int x1 = win->screen_x, y1 = win->screen_y, x2 = x1 + win->xsize, y2 = y1 + win->ysize;
    if (wm->video.dev.draw_frect) {
        if (y1 > 0) wm->video.dev.draw_frect(0, 0, sx, y1, win->color, wm);
        if (y2 < sy) wm->video.dev.draw_frect(0, y2, sx, sy - y2, win->color, wm);
        if (x1 > 0) wm->video.dev.draw_frect(0, y1, x1, win->ysize, win->color, wm);
        if (x2 < sx) wm->video.dev.draw_frect(x2, y1, sx - x2, win->ysize, win->color, wm);
    }
    wm_screen_changed(wm);
}

void tur_app_draw(wm_window* win, int partial) {
    tur_app_data* d = tur_app_window_data(win);
    if (!d || !d->vm) return;
    window_manager* wm = win->wm;
    tur_vm* vm = d->vm;
    // The screen lock is taken first and present_mutex inside it, and they are released in
    // reverse. Code that needs both has to keep this order, or two threads can block each other.
    wm_screen_lock(win, wm);
    vm->window_redraws++;
    // A dialog opened for a script request is up. The window gets its plain colour and
    // frames_shown is left alone, so a waiting frame stays open and is shown after the dialog
    // closes.
    if (d->busy) {
        wm_window_draw_frect(win, 0, 0, win->xsize, win->ysize, win->color, wm);
        wm_screen_unlock(win, wm);
        return;
    }
    // Refreshed at every draw that isn't busy, so a new window size reaches the script's variables
    // without a separate step.
    store_window_vars(win, vm);
    // The GL path needs a callback, where a negative number means none, a ready GL device and no
    // software framebuffer. In all other cases the script's screen container is shown.
    if (vm->gl_callback >= 0 && wm->video.gl.ready && !wm->video.fb) {
        // The counter is read before drawing, and that same value is stored afterwards. If it goes
        // from 5 to 6 during the draw, frames_shown becomes 5 and the newer request stays open for
        // the next draw.
        uint32_t requests = vm->frame_requests.load(std::memory_order_acquire);
        bool pending = requests != vm->frames_shown.load(std::memory_order_relaxed);
        draw_gl(d, vm);
        if (pending) vm->frames_shown.store(requests, std::memory_order_release);
    } else {
        // The screen is read only for an open request: its script waits in
        // frame() until frames shown moves (or closes the request under
        // this lock when it gives up).
        smutex_lock(&vm->present_mutex);
        uint32_t requests = vm->frame_requests.load(std::memory_order_acquire);
        bool pending = requests != vm->frames_shown.load(std::memory_order_relaxed);
        draw_software(d, vm, partial, pending);
        if (pending) vm->frames_shown.store(requests, std::memory_order_release);
        smutex_unlock(&vm->present_mutex);
    }
    wm_screen_unlock(win, wm);
}

// Script window --------------------------------------------------------------

static int send_pointer(wm_event* evt, int type, tur_app_data* d) {
    if (!d->vm) return 1;
    wm_window* win = d->window;
    // The script's coordinates start at the window's centre: in a window at 0 and 800 wide, an
    // event at x 100 arrives as -300. Pointer events count as handled even when no VM exists.
    int x = (int)evt->x - win->screen_x - win->xsize / 2;
    int y = (int)evt->y - win->screen_y - win->ysize / 2;
    tur_vm_send_event(type, evt->flags, (int16_t)x, (int16_t)y, (int)evt->key, evt->scancode, evt->pressure,
                      d->vm);
    return 1;
}

// The on-screen keyboard on a one-pixel text field; a copy of what was
// entered, none when the application's end closed the keyboard (nobody
// confirmed a text).
static char* text_input(const char* name, const char* initial, wm_window* parent, window_manager* wm) {
    wm_window* field =
        wm_window_new("textinput source", 0, 0, 1, 1, wm->theme.text_background, parent, text_handler, wm);
    if (!field) return nullptr;
    text_set_text(field, initial ? initial : "");
    wm_window_show(field);
    // The keyboard leaves the focus on the script window; a dialog under it
    // (asked by another thread) takes the keys again instead.
    wm_window* focus = wm->windows.focus_win;
    uint16_t focus_id = focus ? focus->id : 0;
    kbd_open(field, name, wm);
    const char* text = text_get_text(field);
    // The text belongs to the field, so it is copied before the field is removed. The copy goes to
    // the request as its result.
    char* copy = wm->exit_request ? nullptr : smem_strdup(text ? text : "");
    wm_window_remove(field, wm);
    if (focus && focus->id == focus_id && !(focus->flags & WIN_FLAG_REMOVED) && focus->visible)
        wm_set_focus(focus, wm);
    return copy;
}

static int handle_request(wm_event* evt, tur_app_data* d, window_manager* wm) {
    tur_vm* vm = d->vm;
    if (!vm) return 0;
    // The event's x carries the kind of request and y its argument. The larger requests lie in
    // records hung on the VM; if the record is gone, the event still counts as handled.
    switch (evt->x) {
        case TUR_APP_REQ_FDIALOG: {
            tur_vm_fdialog_request* r = vm->fdialog_request;
            if (!r) break;
            // While busy is set, tur_app_draw() leaves the script's screen alone and
            // tur_app_event_hook() passes Escape on to the dialog. The result is stored before
            // done, since done announces that the result can be read.
            d->busy = 1;
            r->result = tur_app_file_dialog(r->name, r->mask, r->id, r->default_name, r->flags | 2, wm);
            r->done = 1;
            d->busy = 0;
            break;
        }
        case TUR_APP_REQ_PREFS:
            tur_app_prefs_button(d, d->window, wm);
            break;
        case TUR_APP_REQ_VSYNC:
            wm_set_vsync(evt->y != 0, wm);
            break;
        case TUR_APP_REQ_WEBSERVER:
            d->busy = 1;
            tur_app_webserver_dialog(wm);
            vm->webserver_done = 1;
            d->busy = 0;
            break;
        case TUR_APP_REQ_TEXTINPUT: {
            tur_vm_textinput_request* r = vm->textinput_request;
            if (!r) break;
            d->busy = 1;
            r->result = text_input(r->name, r->text, d->window, wm);
            r->done = 1;
            d->busy = 0;
            break;
        }
        case TUR_APP_REQ_VCAP: {
            tur_vm_vcap_request* r = vm->video_request;
            if (!r) break;
            // A y of 0 is the start request and stores the capture settings; other values leave
            // them as they are.
            if (evt->y == 0) {
                wm->screen.vcap_fps = r->setting1;
                wm->screen.vcap_param = r->setting2;
                wm->screen.vcap_flags = r->flags;
            }
            // No video capture on this platform: start and stop both answer -1.
            r->result = -1;
            r->done = 1;
            break;
        }
        case TUR_APP_REQ_MIDIOPT:
            ios_show_bluetooth_midi(wm->engine);
            break;
        default:
            break;
    }
    return 1;
}

int tur_app_window_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    // Answered before the window's data is looked up, because this event asks for the size that
    // the data needs in the first place.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(tur_app_data);
    tur_app_data* d = tur_app_window_data(win);
    if (!d) return 0;
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            d->window = win;
            d->vm = nullptr;
            d->state = TUR_APP_CHOOSE;
            d->image = nullptr;
            // Only the timer is started here. The program and the include directories are filled
            // in by tur_app_init() after the window was created, and the timer does the choosing
            // and loading.
            d->timer = wm_timer_add(tur_app_timer, d, 0, wm);
            return 1;
        case WM_EVT_BEFORECLOSE:
            if (d->vm) {
                tur_vm_thread* main = d->vm->threads[TUR_THREAD_MAIN];
                // A program that is still running is sent the quit event before its VM is taken
                // down. The include directories go last because the VM points at them.
                if (main && main->running) tur_vm_send_simple_event(EVT_QUIT, 0, d->vm);
                destroy_vm(d);
            }
            remove_image(d);
            if (d->timer >= 0) wm_timer_remove(d->timer, wm);
            d->timer = -1;
            if (d->program_owned) smem_free(d->program);
            d->program = nullptr;
            d->program_owned = 0;
            free_include_dirs(d);
            return 1;
        case WM_EVT_DRAW:
            if (d->state == TUR_APP_RUNNING && d->vm) {
                tur_app_draw(win, 0);
            } else {
                wm_draw_lock(win);
                wm_draw_frect(0, 0, win->xsize, win->ysize, win->color, wm);
                if (d->state == TUR_APP_LOADING) {
                    wm->draw.cur_font_color = wm->theme.color3;
                    wm_draw_string(tur_app_get_text(5), 0, 0, wm);
                }
                wm_draw_unlock(wm);
            }
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
            return send_pointer(evt, EVT_MOUSEBUTTONDOWN, d);
        case WM_EVT_MOUSEBUTTONUP:
            return send_pointer(evt, EVT_MOUSEBUTTONUP, d);
        case WM_EVT_MOUSEMOVE:
            return send_pointer(evt, EVT_MOUSEMOVE, d);
        case WM_EVT_TOUCHBEGIN:
            return send_pointer(evt, EVT_TOUCHBEGIN, d);
        case WM_EVT_TOUCHEND:
            return send_pointer(evt, EVT_TOUCHEND, d);
        case WM_EVT_TOUCHMOVE:
            return send_pointer(evt, EVT_TOUCHMOVE, d);
        case WM_EVT_BUTTONDOWN:
        case WM_EVT_BUTTONUP:
            if (d->vm)
                tur_vm_send_event(evt->type == WM_EVT_BUTTONDOWN ? EVT_BUTTONDOWN : EVT_BUTTONUP, evt->flags,
                                  0, 0, (int)evt->key, evt->scancode, evt->pressure, d->vm);
            return 1;
        case WM_EVT_SCREENRESIZE:
            if (d->vm) tur_vm_send_simple_event(EVT_SCREENRESIZE, 0, d->vm);
            // Returns 0, unlike the input events, so the resize is not claimed by this window. The
            // script gets the event here, and its size variables follow at the next draw.
            return 0;
        case WM_EVT_USER:
            return handle_request(evt, d, wm);
        default:
            return 0;
    }
}

// Desktop ------------------------------------------------------------------

static void desktop_place(wm_window* win, window_manager* wm) {
    int x = 0, y = 0, xs = wm->screen.screen_xsize, ys = wm->screen.screen_ysize;
    // The safe area is used only when the flag asks for it and it has a real size; otherwise the
    // desktop covers the screen.
    if ((wm->flags & WM_FLAG_DESKTOP_SAFE_AREA) && wm->screen.screen_safe_xsize > 0 &&
        wm->screen.screen_safe_ysize > 0) {
        x = wm->screen.screen_safe_x;
        y = wm->screen.screen_safe_y;
        xs = wm->screen.screen_safe_xsize;
        ys = wm->screen.screen_safe_ysize;
        // A desktop limited to the safe area leaves strips of the screen uncovered, and its own
        // draw event paints them, so it must be drawn every time.
        win->flags |= WIN_FLAG_DRAW_ALWAYS;
    }
    win->x = (int16_t)x;
    win->y = (int16_t)y;
    win->xsize = (int16_t)xs;
    win->ysize = (int16_t)ys;
    wm->screen.desktop_xsize = xs;
    wm->screen.desktop_ysize = ys;
}

int tur_app_desktop_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            desktop_place(win, wm);
            return 1;
        case WM_EVT_SCREENRESIZE:
            desktop_place(win, wm);
            return 0;
        case WM_EVT_DRAW: {
            int sx = wm->screen.screen_xsize, sy = wm->screen.screen_ysize;
            int x1 = win->x, y1 = win->y, x2 = x1 + win->xsize, y2 = y1 + win->ysize;
            // Paints only what lies outside the desktop. The left and right strips take the full
            // height, the top and bottom ones just the desktop's width. On a screen 1000 wide with
            // the desktop at x 40 and 920 wide, x2 is 960 and both side strips are 40 wide.
            if ((x1 > 0 || y1 > 0 || x2 < sx || y2 < sy) && wm->video.dev.draw_frect) {
                if (x1 > 0) wm->video.dev.draw_frect(0, 0, x1, sy, win->color, wm);
                if (x2 < sx) wm->video.dev.draw_frect(x2, 0, sx - x2, sy, win->color, wm);
                if (y1 > 0) wm->video.dev.draw_frect(x1, 0, win->xsize, y1, win->color, wm);
                if (y2 < sy) wm->video.dev.draw_frect(x1, y2, win->xsize, sy - y2, win->color, wm);
                // The strips went straight to the device, so the change has to be counted by hand
                // for the screen to be presented.
                wm->screen.screen_changed++;
            }
            return 0;
        }
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEBUTTONUP:
        case WM_EVT_MOUSEMOVE:
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
        default:
            return 0;
    }
}

// Entry points -----------------------------------------------------------------

int tur_app_init(kestrel_engine* engine) {
    // Gives 0 when the windows are up, -1 when they can't be made, and -2 after "clearall", which
    // only removes the settings and creates no window.
    if (!engine) return -1;
    window_manager* wm = &engine->wm;
    g_compile_and_quit = 0;

    if (clear_settings_request == 1) {
        // "Clear settings" in the preferences asked for a clean start.
        clear_settings();
        // The loaded profile is closed and read again after its files were removed, so that
        // settings read further down, such as turo_idir, come from the clean start.
        sprofile_close(nullptr);
        sprofile_load(nullptr, nullptr);
        clear_settings_request = 0;
    }

    const char* program = nullptr;
    uint8_t compile = 0;
    // Holds the include directories until the script window and its data exist. Each early return
    // has to free them; later the list passes to the window's data and must not be freed here.
    tur_app_data opts;
    memset(&opts, 0, sizeof(opts));
    // The first argument without a dash is the program and ends the parsing. With "-i lib -c
    // game.turo x", lib becomes an include directory, compile is set, game.turo is the program and
    // x is not looked at.
    for (int i = 1; i < engine->argc && engine->argv; i++) {
        const char* a = engine->argv[i];
        if (!a) continue;
        if (strcmp(a, "clearall") == 0) {
            clear_settings();
            free_include_dirs(&opts);
            return -2;
        }
        if (a[0] == '-') {
            if (strcmp(a, "-i") == 0) {
                if (i + 1 < engine->argc) add_include_dir(&opts, engine->argv[i + 1]);
                i++;
            } else if (strcmp(a, "-id") == 0 || strcmp(a, "-cfg") == 0) {
                // These switches take a value that is not used here; stepping over it keeps it
                // from being taken for the program.
                i++;
            } else if (strcmp(a, "-c") == 0) {
                compile = 1;
            }
            continue;
        }
        program = a;
        break;
    }
    if (compile && program) g_compile_and_quit = 1;

    wm_window* desktop = wm_window_new("Desktop", 0, 0, wm->screen.screen_xsize, wm->screen.screen_ysize,
                                       wm->theme.color0, nullptr, tur_app_desktop_handler, wm);
    if (!desktop) {
        free_include_dirs(&opts);
        return -1;
    }
    wm_window_show(desktop);
    wm_regions_recalc(wm);
    wm_window_draw(desktop, wm);

    wm_window* win = wm_window_new(TUR_APP_WINDOW_NAME, 0, 0, desktop->xsize, desktop->ysize,
                                   wm->theme.color0, desktop, tur_app_window_handler, wm);
    tur_app_data* d = tur_app_window_data(win);
    if (!d) {
        free_include_dirs(&opts);
        return -1;
    }
    d->compile_to_file = compile;
    d->program = (char*)program;
    d->program_owned = 0;
    d->include_dirs = opts.include_dirs;
    d->include_dirs_num = opts.include_dirs_num;

    const char* idir = sprofile_get_str_value("turo_idir", nullptr, nullptr);
    if (idir) {
        // Several directories can be given, separated by '|', and empty parts are skipped:
        // "lib||ext" adds lib and ext. They follow the directories from the command line.
        // add_include_dir() makes its own copy, so the temporary part is freed at once.
        if (strchr(idir, '|')) {
            const char* p = idir;
            while (*p) {
                const char* end = strchr(p, '|');
                size_t len = end ? (size_t)(end - p) : strlen(p);
                if (len > 0) {
                    char* item = (char*)smem_alloc(len + 1);
                    if (item) {
                        memcpy(item, p, len);
                        item[len] = 0;
                        add_include_dir(d, item);
                        smem_free(item);
                    }
                }
                if (!end) break;
                p = end + 1;
            }
        } else {
            add_include_dir(d, idir);
        }
    }

    if (d->program) {
        int err = 0;
        sfs_get_file_size(d->program, &err);
        // A program that can't be opened is forgotten here. Without -c the search then goes on to
        // the boot program and finally the chooser; with -c it ends in the error for a missing
        // source file.
        if (err || !file_opens(d->program)) {
            slog_printf("Error: can't open %s\n", d->program);
            d->program = nullptr;
        }
    }
    if (d->compile_to_file) {
        if (d->program) {
            d->quit_after_run = 1;
        } else {
            slog_printf("Error: no source file\n");
            engine->exit_code = 1;
            wm_request_exit(wm);
        }
    } else {
        if (d->program) d->quit_after_run = 1;
        if (!d->program) {
            // The compiled boot program is tried before the source, so it wins when both are in
            // the resources directory.
            const char* names[2] = {"boot.turocode", "boot.turo"};
            for (const char* name : names) {
                char* path = resource_path(name);
                if (path && file_opens(path)) {
                    if (name == names[0]) slog_printf("boot.turocode found\n");
                    d->program = path;
                    // The path was allocated by resource_path(), so tur_app_timer() frees it after
                    // the load, or the window does when it closes first.
                    d->program_owned = 1;
                    d->quit_after_run = 1;
                    break;
                }
                smem_free(path);
            }
        }
    }

    win->x = 0;
    win->y = 0;
    wm_window_set_controllers(win, 0, 0);
    wm_window_set_controllers(win, 1, 0);
    // The first two controllers hold the window at 0 and the last two at 100 percent, so it fills
    // the desktop and follows its size.
    wm_window_set_controllers(win, 2, WCTL_PERCENT, 100);
    wm_window_set_controllers(win, 3, WCTL_PERCENT, 100);
    win->font = 1;
    wm_window_show(win);
    wm_regions_recalc(wm);
    wm_window_draw(win, wm);
    return 0;
}

int tur_app_deinit(kestrel_engine* engine) {
    if (!engine) return 0;
    window_manager* wm = &engine->wm;
    wm_window* win = find_script_window(wm);
    // Removing the desktop takes its child, the script window, along, and that window's close
    // event releases the VM and the rest. Without a script window the root window is removed
    // instead.
    wm_window* desktop = win ? win->parent : wm->windows.root_win;
    if (desktop) wm_window_remove(desktop, wm);
    return 0;
}

// Whether a window is shown above the script window among its siblings.
static bool window_above(wm_window* win) {
    wm_window* parent = win ? win->parent : nullptr;
    if (!parent) return false;
    bool above = false;
    // Children are ordered from bottom to top, so only those after win in the list count, and only
    // if they are visible and neither removed nor hidden.
    for (int i = 0; i < parent->children_count; i++) {
        wm_window* c = parent->children[i];
        if (c == win) {
            above = true;
            continue;
        }
        if (above && c && c->visible && !(c->flags & (WIN_FLAG_REMOVED | WIN_FLAG_HIDDEN))) return true;
    }
    return false;
}

int tur_app_event_hook(wm_event* evt, window_manager* wm) {
    if (!evt || !wm) return 0;
    switch (evt->type) {
        case WM_EVT_LOADSTATE:
        case WM_EVT_SAVESTATE: {
            wm_window* win = find_script_window(wm);
            tur_app_data* d = tur_app_window_data(win);
            if (!d) return 0;
            if (d->vm) {
                bool load = evt->type == WM_EVT_LOADSTATE;
                slog_printf(load ? " >> SEND EVT LOADSTATE...\n" : " >> SEND EVT SAVESTATE...\n");
                tur_vm_send_simple_event(load ? EVT_LOADSTATE : EVT_SAVESTATE, 0, d->vm);
                return 1;
            }
            // Seen again once a program runs.
            wm_push_events(evt, 1, wm);
            return 0;
        }
        case WM_EVT_BUTTONDOWN:
        case WM_EVT_QUITREQUEST: {
            // Only Escape is treated as a wish to quit; other keys go on to the windows.
            if (evt->type == WM_EVT_BUTTONDOWN && evt->key != KEY_ESCAPE) return 0;
            wm_window* win = find_script_window(wm);
            tur_app_data* d = tur_app_window_data(win);
            if (!d) return 0;
            // Escape belongs to a dialog shown above the program (the topmost
            // closes first: the preferences a program opened, a message, the
            // Wi-Fi window); the program is asked to quit only when none is.
            if (evt->type == WM_EVT_BUTTONDOWN && (d->busy || window_above(win))) return 0;
            // With no program running there is no script to ask, so the application itself ends.
            if (d->state != TUR_APP_RUNNING || !d->vm) {
                wm_request_exit(wm);
                return 1;
            }
            tur_vm_send_event(EVT_QUIT, evt->flags, evt->x, evt->y, (int)evt->key, 1, 0, d->vm);
            // Normally the script decides how to answer the quit event. With QA_CLOSE_VM the host
            // takes the VM down itself and returns to the choose state, where the timer opens the
            // chooser or, with quit_after_run, ends the application. The state and the image are
            // reset before the redraw so that nothing of the old VM is drawn.
            if (d->vm->quit_action == QA_CLOSE_VM) {
                destroy_vm(d);
                d->state = TUR_APP_CHOOSE;
                remove_image(d);
                wm_window_draw(wm->windows.root_win, wm);
            }
            return 1;
        }
        case WM_EVT_PAUSE:
        case WM_EVT_SOUND_SUSPEND:
            return 1;
        default:
            return 0;
    }
}

// The project files' block-ID table and the synth's shared tables.
int tur_app_global_init() {
    return corvid_block_ids_init() != 0 ? -2 : 0;
}

int tur_app_global_deinit() {
    return corvid_block_ids_deinit() != 0 ? -2 : 0;
}
