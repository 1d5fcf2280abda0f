// Opening a folder of 10,000 files in the file dialog (the listing with a
// size per file, the sort, the list widget's items) beside `ls -l` of the
// same folder; also the whole dialog opened and closed on the headless
// window manager.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "wm/fdialog_int.h"
#include "wm/wm.h"
#include "bench/bench_common.h"

namespace {

// Times the file dialog on a generated folder, with a long ls listing of the same folder for
// comparison. folder() creates the files once per process, on first use, and Engine points the
// environment at them and starts a window manager without a window. One benchmark opens a dialog
// and repeats just the listing; another repeats opening and closing the whole dialog.
const int kFiles = 10000;

const std::string& folder() {
    static std::string path = [] {
        char tmpl[] = "/tmp/bench_fdialog_XXXXXX";
        std::string p = mkdtemp(tmpl);
        for (int i = 0; i < kFiles; i++) {
            char name[96];
            // 7919 shares no factor with 10000, so k takes each value from 0 to 9999 once, in
            // scattered order: i = 1 gives 7919 (take-07919.wav), i = 2 gives 5838
            // (Song-05838.txt). The files are thus not created in name order.
            int k = (i * 7919) % kFiles;
            snprintf(name, sizeof(name), "%s/%s-%05d.%s", p.c_str(), k % 3 ? "take" : "Song", k,
                     k % 2 ? "wav" : "txt");
            if (FILE* f = fopen(name, "w")) {
                if (k % 10 == 0) fputs("some bytes", f);
                fclose(f);
            }
        }
        for (int i = 0; i < 50; i++) mkdir((p + "/folder" + std::to_string(i)).c_str(), 0755);
        return p;
    }();
    return path;
}

struct Engine {
    window_manager wm{};
    wm_window* root = nullptr;
    bool ok = false;
    Engine() {
        // Set before the engine starts, and the call to folder() also makes sure that the files
        // exist by then.
        setenv("KESTREL_DOCS_DIR", folder().c_str(), 1);
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        slog_set_switches(1, 1);
        slocale_global_init();
        ok = wm_init("bench", 640, 480, WM_FLAG_NOWINDOW, &wm) == 0;
        if (ok) {
            root = wm_window_new("root", 0, 0, 640, 480, 0, nullptr, wm_null_handler, &wm);
            wm.screen.desktop_xsize = 640;
            wm.screen.desktop_ysize = 480;
            wm_window_show(root);
            wm_regions_recalc(&wm);
        }
    }
    ~Engine() {
        // The window and manager exist only if wm_init succeeded; the global layers were started
        // either way.
        if (ok) {
            wm_window_remove(root, &wm);
            wm_deinit(&wm);
        }
        slocale_global_deinit();
        sfs_global_deinit();
        smem_global_deinit();
    }
    fdialog_data* open(wm_window** dec) {
        *dec = fdialog_open("Files", nullptr, nullptr, nullptr, 0, &wm);
        // The dialog's data hangs on the first child of the window returned in *dec. Null means
        // that no dialog opened or that it has no child.
        return *dec && (*dec)->children_count ? fdialog_of((*dec)->children[0]) : nullptr;
    }
    void close(wm_window* dec) {
        wm_window_remove(dec, &wm);
        wm_event e;
        while (wm.queue.events_count > 0) wm_dispatch_next_event(&e, &wm);
    }
};

// Listing and sorting the folder into the dialog's list, as entering it does.
void BM_FdialogListDir(benchmark::State& state) {
    Engine e;
    wm_window* dec = nullptr;
    fdialog_data* d = e.ok ? e.open(&dec) : nullptr;
    if (!d) {
        state.SkipWithError("no dialog");
        return;
    }
    for (auto _ : state) fdialog_list_dir(d);
    state.counters["items"] = (double)slist_get_count(list_get_items(d->files));
    e.close(dec);
}
BENCHMARK(BM_FdialogListDir)->Unit(benchmark::kMillisecond);

// The whole dialog: built, listed, closed.
void BM_FdialogOpenClose(benchmark::State& state) {
    Engine e;
    if (!e.ok) {
        state.SkipWithError("no window manager");
        return;
    }
    for (auto _ : state) {
        wm_window* dec = nullptr;
        if (!e.open(&dec)) {
            state.SkipWithError("no dialog");
            // SkipWithError doesn't end the loop by itself, so the break is needed.
            break;
        }
        e.close(dec);
    }
}
BENCHMARK(BM_FdialogOpenClose)->Unit(benchmark::kMillisecond);

void BM_LsLong(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) bytes = bench::ls_long_bytes(folder());
    state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_LsLong)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
