// Programs whose threads race over one container, each run by the real
// application (headless, disk audio): one thread resizes or removes the
// container that another draws on, selects, shows, copies from in the audio
// callback or uploads in the OpenGL callback; views of synth storage are
// read and written while another thread reallocates that storage inside
// cv_lock; a file list or a memory stream's container goes by the generic
// remove(); two threads call frame(). The programs are wrong by the
// language's rules (shared containers without order), but none may make the
// engine read or write a freed block: the run must end cleanly, without a
// sanitizer report and with an empty leak report.
#include "tests/engine/program_cases.h"

namespace {

using Case = ktest::ProgramCase;

const Case kCases[] = {
    // A drawer fills past the edges of a screen that the main program
    // resizes between tiny and large: the fill wrote into the block the
    // resize had just freed.
    {"drawn_screen_resized",
     R"(s = new(64, 64, PIXEL) set_screen(s)
fn drawer($id, $d) { while 1 { fbox(0, 0, 400, 400, RED) } }
t = thread_create(drawer, 0)
k = 0 bad = 0
while k < 1000 { bad + (resize(s, 300, 300) != 0) bad + (resize(s, 4, 4) != 0) k + 1 }
thread_destroy(t, 100)
printf("resized, failures %d, size %d\n", bad, get_size(s))
)",
     {"resized, failures 0, size 16\n"}},

    // Double buffering: a thread draws on the screen while another makes a
    // new one, selects it and removes the old one.
    {"double_buffered_screen_removed",
     R"(rq = 0 scr = new(320, 240, PIXEL) set_screen(scr)
fn drawer($id, $d) { while rq == 0 { clear(#102030) } }
fn swapper($id, $d) { while rq == 0 { $old = scr scr = new(320, 240, PIXEL) set_screen(scr) remove($old) } }
t1 = thread_create(drawer, 0) t2 = thread_create(swapper, 0)
sleep(1500) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
printf("survived\n")
)",
     {"survived\n"}},

    // frame() hands the screen to the engine thread while another thread
    // removes it: the upload read the freed block.
    {"shown_screen_removed",
     R"(rq = 0 s = new(640, 480, PIXEL) set_screen(s)
fn swapper($id, $d) { while rq == 0 { $old = s s = new(640, 480, PIXEL) remove($old) } }
t = thread_create(swapper, 0)
k = 0 shown = 0 while k < 150 { set_screen(s) shown + (frame(0) == 0) k + 1 }
rq = 1 thread_destroy(t, 10000)
printf("shown %d\n", shown > 0)
)",
     {"shown 1\n"}},

    // set_screen() while another thread removes the container or converts
    // it to bytes and back: the type was read from the freed record.
    {"selected_screen_removed",
     R"(rq = 0 s = new(64, 64, PIXEL) n = 0
fn setter($id, $d) { while rq == 0 { set_screen(s) n + 1 } }
fn swapper($id, $d) { while rq == 0 { $old = s s = new(64, 64, PIXEL) remove($old) convert_type(s, INT8) convert_type(s, PIXEL) } }
t1 = thread_create(setter, 0) t2 = thread_create(swapper, 0)
sleep(1500) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
printf("selected %d\n", n > 0)
)",
     {"selected 1\n"}},

    // Drawing an image, boxes and an effect while another thread replaces
    // both the image and the screen.
    {"drawn_image_and_screen_removed",
     R"(rq = 0 img = new(64, 64, PIXEL) clean(img, #FF0000) scr = new(320, 240, PIXEL) set_screen(scr)
fn drawer($id, $d) { while rq == 0 { turo(img, 0, 0) fbox(-100, -100, 200, 200, #00FF00) effector(EFF_NOISE, 64, #FFFFFF) } }
fn swapper($id, $d) { while rq == 0 { $old = img img = new(64, 64, PIXEL) remove($old) $o2 = scr scr = new(320, 240, PIXEL) set_screen(scr) remove($o2) } }
t1 = thread_create(drawer, 0) t2 = thread_create(swapper, 0)
sleep(1500) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
printf("survived\n")
)",
     {"survived\n"}},

    // The OpenGL callback draws an image that another thread replaces: the
    // texture upload read the freed block.
    {"gl_callback_image_removed",
     R"(rq = 0 img = new(64, 64, PIXEL) clean(img, #FF0000) done = 0
fn draw($d) { set_screen(GL_SCREEN) clear(#000000) turo(img, 0, 0) done + 1 set_screen(0) }
fn swapper($id, $d) { while rq == 0 { $old = img img = new(64, 64, PIXEL) remove($old) } }
set_gl_callback(draw)
t = thread_create(swapper, 0)
k = 0 while k < 30 { frame() k + 1 }
rq = 1 thread_destroy(t, 10000)
set_gl_callback(-1)
if done == 0 { printf("no OpenGL\n") } else { printf("drawn\n") }
)",
     {"drawn\n"},
     "no OpenGL\n"},

    // The audio callback copies from a sample that another thread replaces.
    {"audio_callback_source_removed",
     R"(rq = 0 smp = new(8192, 1, INT16) clean(smp, 1000) calls = 0
fn cb($s, $d, $buf, $frames, $t, $in, $lat) { $ch = $buf[0] copy($ch, smp, 0, 0, $frames, 1, 2) calls + 1 ret(1) }
set_audio_callback(cb, 0, 44100, INT16, 1)
fn swapper($id, $d) { while rq == 0 { $old = smp smp = new(8192, 1, INT16) remove($old) } }
t = thread_create(swapper, 0)
sleep(1500) rq = 1
thread_destroy(t, 10000)
set_audio_callback(-1)
printf("called %d\n", calls > 0)
)",
     {"called 1\n"}},

    // Cells written through a pattern view while another thread grows the
    // pattern inside cv_lock: the writes landed in the freed cells. The
    // view keeps the cells it showed.
    {"pattern_view_written_while_resized",
     R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
cv_lock(s) p = cv_new_pattern(s, -1, 0, 0, 16, 64) cv_unlock(s)
rq = 0 views = 0
fn writer($id, $d) {
  while rq == 0 {
    $c = cv_get_pattern_data(s, p)
    $k = 0 while $k < 8192 && rq == 0 { $c[$k] = 60 $k + 1 }
    views + (get_size($c) >= 16 * 8 * 64)
    remove($c)
  }
}
fn resizer($id, $d) { $k = 0 while rq == 0 { cv_lock(s) cv_set_pattern_size(s, p, 16, 64 + $k % 1000) cv_unlock(s) $k + 1 } }
t1 = thread_create(writer, 0) t2 = thread_create(resizer, 0)
sleep(1500) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
cv_remove(s)
printf("views %d\n", views > 0)
)",
     {"views 1\n"}},

    // A link-list view read while another thread adds links to its module
    // (growing the list) and removes the module, inside cv_lock. The reader
    // looks at the first entry, which no later link changes.
    {"link_view_read_while_links_added",
     R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
rq = 0 last = 0 seen = 0
fn reader($id, $d) {
  while rq == 0 {
    $v = cv_get_module_inputs(s, last)
    if $v >= 0 { $k = 0 while $k < 256 { seen + ($v[0] > 0) $k + 1 } remove($v) }
  }
}
fn adder($id, $d) {
  $ms = new(17, 1, INT32)
  while rq == 0 {
    cv_lock(s) $t = cv_new_module(s, "Amplifier") cv_unlock(s)
    $ms[0] = $t last = $t
    $j = 1 while $j < 17 { cv_lock(s) $m = cv_new_module(s, "Amplifier") cv_connect_module(s, $m, $t) cv_unlock(s) $ms[$j] = $m $j + 1 }
    last = 0
    $j = 0 while $j < 17 { cv_lock(s) cv_remove_module(s, $ms[$j]) cv_unlock(s) $j + 1 }
  }
  remove($ms)
}
t1 = thread_create(reader, 0) t2 = thread_create(adder, 0)
sleep(1500) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
cv_remove(s)
printf("read %d\n", seen > 0)
)",
     {"read 1\n"}},

    // A file list removed by the generic remove() (which leaves its listing
    // open) while other threads step through it: the lookup read the stub
    // of the freed container.
    {"flist_removed_generically_while_stepped",
     R"(rq = 0
l = new_flist("1:/", "")
fn stepper($id, $d) { while rq == 0 { $x = l flist_next($x) get_flist_name($x) get_flist_type($x) } }
fn remover($id, $d) { $k = 0 while rq == 0 && $k < 50000 { $o = l l = new_flist("1:/none/", "") remove($o) $k + 1 } }
t1 = thread_create(stepper, 0) t2 = thread_create(remover, 0) t3 = thread_create(stepper, 0) t4 = thread_create(stepper, 0)
sleep(1500) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000) thread_destroy(t3, 10000) thread_destroy(t4, 10000)
remove_flist(l) printf("survived\n")
)",
     {"survived\n"}},

    // A memory stream's container removed before fclose: its number goes to
    // the next container, which the stream's bytes must not overwrite.
    {"memory_stream_container_removed",
     R"(c = new(64, 1, INT8) ms = fopen_mem(c) remove(c)
d = new(64, 1, INT8) clean(d, 7) fputs("hello", ms) r = fclose(ms)
printf("same number %d, d %d %d, fclose %d\n", c == d, d[0], d[63], r)
)",
     {"same number 1, d 7 7, fclose -1\n", "fclose(): the container of stream "}},

    // Two threads calling frame() at once: the request, its rectangle and
    // the frame counters were written by both without a lock.
    {"frame_from_two_threads",
     R"(rq = 0 s = new(64, 64, PIXEL) set_screen(s) shown = 0
fn framer($id, $d) { while rq == 0 { if frame(0, 0, 0, 32 + $id, 32) == 0 { shown = 1 } } }
t1 = thread_create(framer, 0) t2 = thread_create(framer, 1)
sleep(1000) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
printf("shown %d\n", shown)
)",
     {"shown 1\n"}},
};

TEST(RacePrograms, NoFreedBlockIsUsed) {
    ktest::run_program_cases("race_", kCases);
}

}  // namespace
