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
#include <sys/syscall.h>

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

    // Links written back through a view while another thread removes the
    // modules linked to it inside cv_lock (the removal unlinks them from the
    // list the view showed).
    {"link_view_written_while_modules_removed",
     R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
rq = 0 hub = -1 writes = 0
fn writer($id, $d) {
  while rq == 0 {
    $h = hub
    if $h > 0 { $v = cv_get_module_inputs(s, $h) if $v >= 0 { $k = 0 while $k < 64 { $v[0] = $v[0] writes + 1 $k + 1 } remove($v) } }
  }
}
fn editor($id, $d) {
  $ms = new(9, 1, INT32)
  while rq == 0 {
    cv_lock(s) $t = cv_new_module(s, "Amplifier") cv_unlock(s)
    $j = 1 while $j < 9 { cv_lock(s) $m = cv_new_module(s, "Amplifier") cv_connect_module(s, $m, $t) cv_unlock(s) $ms[$j] = $m $j + 1 }
    hub = $t
    $j = 1 while $j < 9 { cv_lock(s) cv_remove_module(s, $ms[$j]) cv_unlock(s) $j + 1 }
    hub = -1
    cv_lock(s) cv_remove_module(s, $t) cv_unlock(s)
  }
  remove($ms)
}
t1 = thread_create(writer, 0) t2 = thread_create(editor, 0)
sleep(1500) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
cv_remove(s)
printf("written %d\n", writes > 0)
)",
     {"written 1\n"}},

    // Controller values read while the render loads another harmonic of a
    // SpectraVoice into its controllers.
    {"ctl_values_read_while_harmonics_load",
     R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
cv_lock(s) m = cv_new_module(s, "SpectraVoice") cv_connect_module(s, m, 0) cv_unlock(s)
rq = 0 reads = 0
fn reader($id, $d) { while rq == 0 { $c = 8 while $c < 13 { reads + (cv_get_module_ctl_value(s, m, $c) >= 0) $c + 1 } } }
t = thread_create(reader, 0)
out = new(256, 1, INT16)
k = 0 while k < 2000 || reads == 0 { cv_set_module_ctl_value(s, m, 8, k & 15) cv_render(s, out, 128) k + 1 }
rq = 1 thread_destroy(t, 10000)
cv_remove(s)
printf("read %d\n", reads > 0)
)",
     {"read 1\n"}},

    // A playing song saved by a thread while another resizes its pattern.
    {"playing_song_saved_while_pattern_resized",
     R"(s = cv_new(44100)
cv_lock(s) p = cv_new_pattern(s, -1, 0, 0, 16, 64) cv_set_pattern_event(s, p, 0, 0, 49, 0, 0, 0, 0) cv_unlock(s)
cv_play(s)
rq = 0 saves = 0
fn saver($id, $d) { while rq == 0 { if cv_save(s, "1:/song.cvx") == 0 { saves + 1 } } }
t = thread_create(saver, 0)
k = 0 while k < 3000 || saves == 0 { cv_lock(s) cv_set_pattern_size(s, p, 16, 32 + (k & 63)) cv_unlock(s) k + 1 }
rq = 1 thread_destroy(t, 10000)
cv_stop(s) cv_remove(s)
printf("saved %d\n", saves > 0)
)",
     {"saved 1\n"}},

    // clean() of the shown screen on a thread while frame() has the engine
    // upload it.
    {"shown_screen_cleaned_while_uploaded",
     R"(rq = 0 s = new(320, 240, PIXEL) set_screen(s) cleans = 0
fn cleaner($id, $d) { $k = 0 while rq == 0 { clean(s, $k) $k + 1 cleans + 1 } }
t = thread_create(cleaner, 0)
k = 0 shown = 0 while k < 100 || cleans == 0 { shown + (frame(0) == 0) k + 1 }
rq = 1 thread_destroy(t, 10000)
printf("shown %d\n", shown > 0)
)",
     {"shown 1\n"}},

    // set_screen() on a program thread while the OpenGL callback draws
    // (the binding state of the drawing was dropped from both).
    {"screen_selected_while_gl_callback_draws",
     R"(rq = 0 s = new(64, 64, PIXEL) done = 0
fn draw($d) { set_screen(GL_SCREEN) clear(#000000) fbox(0, 0, 32, 32, #FF0000) done + 1 set_screen(0) }
fn setter($id, $d) { while rq == 0 { set_screen(GL_SCREEN) set_screen(s) } }
set_gl_callback(draw)
t = thread_create(setter, 0)
k = 0 while k < 60 { frame() k + 1 }
rq = 1 thread_destroy(t, 10000)
set_gl_callback(-1)
if done == 0 { printf("no OpenGL\n") } else { printf("drawn\n") }
)",
     {"drawn\n"},
     "no OpenGL\n"},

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

// Threads that change a container while others use it, as programs write
// them without any order: element writes, saves, bulk operations, text
// output, copies, names, views, renders and reads that wait on a pipe,
// each beside resizes, type conversions or removals (also from the audio
// callback). The changes never fail and never wait (no -1 from resize,
// rotate or convert_type; no copy gives up), and no thread reaches memory
// a change let go of: a use that races with a change works on the block it
// found, which stays until that use is over.
const Case kChangeCases[] = {
    // A worker fills a one-second buffer while the main program resizes it
    // (the writes went into the freed block, and FLOAT32 ones crashed).
    {"float_buffer_filled_while_resized",
     R"(buf = new(44100, 1, FLOAT32) rq = 0 passes = 0
fn filler($id, $d) { while rq == 0 { $i = 0 while $i < 44100 { buf[$i] = $i * 0.5 $i + 1 } passes + 1 } }
t = thread_create(filler, 0)
k = 0 bad = 0
while k < 300 { bad + (resize(buf, 4410 + (k & 1) * 39690, 1) != 0) sleep(1) k + 1 }
rq = 1 thread_destroy(t, 10000)
printf("resized, failures %d, filled %d\n", bad, passes > 0)
)",
     {"resized, failures 0, filled 1\n"}},
    {"int16_buffer_filled_while_resized",
     R"(buf = new(44100, 1, INT16) rq = 0 passes = 0
fn filler($id, $d) { while rq == 0 { $i = 0 while $i < 44100 { buf[$i] = $i $i + 1 } passes + 1 } }
t = thread_create(filler, 0)
k = 0 bad = 0
while k < 300 { bad + (resize(buf, 4410 + (k & 1) * 39690, 1) != 0) sleep(1) k + 1 }
rq = 1 thread_destroy(t, 10000)
printf("resized, failures %d, filled %d\n", bad, passes > 0)
)",
     {"resized, failures 0, filled 1\n"}},
    // A small producer writes past the sizes the resizes pick.
    {"small_buffer_produced_while_resized",
     R"(buf = new(256, 1, INT16) rq = 0 passes = 0
fn producer($id, $d) { while rq == 0 { $i = 0 while $i < 512 { buf[$i] = $i $i + 1 } passes + 1 } }
t = thread_create(producer, 0)
while passes == 0 { sleep(1) }
k = 0 bad = 0
while k < 3000 { bad + (resize(buf, 64 + (k & 7) * 64, 1) != 0) k + 1 }
rq = 1 thread_destroy(t, 10000)
printf("resized, failures %d\n", bad)
)",
     {"resized, failures 0\n"}},

    // An autosave thread saves a picture that the main program resizes, or
    // the audio callback does (the encoder read the freed block).
    {"picture_saved_while_resized",
     R"(pic = new(160, 120, PIXEL) clean(pic, #FF8040) rq = 0 saves = 0
fn saver($id, $d) { while rq == 0 { if save(pic, "1:/autosave.png", FORMAT_PNG) == 0 { saves + 1 } } }
t = thread_create(saver, 0)
while saves == 0 { sleep(1) }
k = 0 bad = 0
while k < 400 { bad + (resize(pic, 40 + (k & 3) * 60, 30 + (k & 3) * 45) != 0) k + 1 }
rq = 1 thread_destroy(t, 10000)
printf("resized, failures %d\n", bad)
)",
     {"resized, failures 0\n"}},
    {"picture_saved_while_the_callback_resizes_it",
     R"(pic = new(160, 120, PIXEL) clean(pic, #FF8040) rq = 0 saves = 0 calls = 0 bad = 0
fn cb($s, $d, $buf, $frames, $t, $in, $lat) { bad + (resize(pic, 40 + (calls & 3) * 60, 30 + (calls & 3) * 45) != 0) calls + 1 ret(0) }
fn saver($id, $d) { while rq == 0 { if save(pic, "1:/autosave.png", FORMAT_PNG) == 0 { saves + 1 } } }
t = thread_create(saver, 0)
set_audio_callback(cb, 0, 44100, INT16, 1)
while calls < 200 || saves == 0 { sleep(5) }
set_audio_callback(-1)
rq = 1 thread_destroy(t, 10000)
printf("resized in the callback, failures %d\n", bad)
)",
     {"resized in the callback, failures 0\n"}},

    // Bulk operations of a worker beside resizes.
    {"bulk_operations_while_resized",
     R"(c = new(256, 256, PIXEL) d = new(256, 256, PIXEL) rq = 0 ops = 0
fn worker($id, $d) { while rq == 0 { op_cn(OP_ADD, c, 1) op_cc(OP_COPY, c, d) clean(c, #102030) ops + 1 } }
t = thread_create(worker, 0)
while ops == 0 { sleep(1) }
k = 0 bad = 0
while k < 2000 { bad + (resize(c, 16 + (k & 7) * 40, 16 + (k & 3) * 80) != 0) k + 1 }
rq = 1 thread_destroy(t, 10000)
printf("resized, failures %d\n", bad)
)",
     {"resized, failures 0\n"}},

    // sprintf grows a text step by step while another thread copies it.
    {"text_printed_while_copied",
     R"(txt = new(1, 1, INT8) rq = 0 copies = 0 fails = 0
fn copier($id, $d) { $dst = new(4096, 1, INT8) while rq == 0 { if copy($dst, txt) < 0 { fails + 1 } else { copies + 1 } } remove($dst) }
t = thread_create(copier, 0)
k = 0 while k < 30000 || copies == 0 { sprintf(txt, "%d and %d make a longer line: %d %d %d\n", k, k * 2, k * 3, k * 5, k * 7) k + 1 }
rq = 1 thread_destroy(t, 10000)
printf("copy failures %d\n", fails)
)",
     {"copy failures 0\n"}},
    // A copy whose source is resized and converted meanwhile always copies.
    {"source_changed_while_copied",
     R"(src = new(8192, 1, INT16) clean(src, 3) rq = 0 fails = 0 copies = 0
fn copier($id, $d) { $dst = new(8192, 1, INT16) while rq == 0 { if copy($dst, src, 0, 0, 4096) < 0 { fails + 1 } else { copies + 1 } } remove($dst) }
t = thread_create(copier, 0)
k = 0 bad = 0
while k < 20000 || copies == 0 { bad + (resize(src, 4096 + (k & 1) * 4096, 1) != 0) bad + (convert_type(src, INT32) != 0) bad + (convert_type(src, INT16) != 0) k + 1 }
rq = 1 thread_destroy(t, 10000)
printf("copy failures %d, change failures %d\n", fails, bad)
)",
     {"copy failures 0, change failures 0\n"}},

    // Sizes and properties read beside removals (the lookup read the freed
    // record and its property table).
    {"size_and_property_read_while_removed",
     R"(rq = 0 c = new(64, 1, INT32) set_prop(c, "rate", 44100) seen = 0
fn reader($id, $d) { while rq == 0 { $x = c seen + get_size($x) + get_prop($x, "rate", 0) + get_xsize($x) } }
t1 = thread_create(reader, 0) t2 = thread_create(reader, 1)
k = 0 while k < 20000 { $o = c c = new(64 + (k & 15), 1, INT32) set_prop(c, "rate", k) remove($o) k + 1 }
rq = 1 thread_destroy(t1, 10000) thread_destroy(t2, 10000)
printf("read %d\n", seen != 0)
)",
     {"read 1\n"}},
    // A file name given as a text that another thread resizes while it is
    // opened (names were handed out of the container unheld). The mutex
    // orders the writing of each new name with its reading.
    {"file_name_changed_while_opened",
     R"(m = mutex_create() name = new(16, 1, INT8) sprintf(name, "1:/n%d.txt", 1) rq = 0 opened = 0
fn opener($id, $d) { while rq == 0 { mutex_lock(m) $f = fopen(name, "wb") mutex_unlock(m) if $f > 0 { opened + 1 fclose($f) } } }
t = thread_create(opener, 0)
k = 0 while k < 5000 { resize(name, 40 - (k & 1) * 20) $n = new(32, 1, INT8) sprintf($n, "1:/n%d.txt", k & 3) mutex_lock(m) $o = name name = $n mutex_unlock(m) remove($o) k + 1 }
rq = 1 thread_destroy(t, 10000) mutex_destroy(m)
printf("survived\n")
)",
     {"survived\n"}},
    // Cells read through a view while the pattern is resized.
    {"pattern_view_read_while_resized",
     R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
cv_lock(s) p = cv_new_pattern(s, -1, 0, 0, 16, 64) cv_unlock(s)
rq = 0 sum = 0 views = 0
fn reader($id, $d) {
  while rq == 0 {
    $c = cv_get_pattern_data(s, p)
    $k = 0 while $k < 4096 && rq == 0 { sum + $c[$k] $k + 1 }
    remove($c) views + 1
  }
}
t = thread_create(reader, 0)
k = 0 while k < 3000 || views == 0 { cv_lock(s) cv_set_pattern_size(s, p, 16, 32 + (k & 63)) cv_unlock(s) k + 1 }
rq = 1 thread_destroy(t, 10000)
cv_remove(s)
printf("read %d\n", sum >= 0)
)",
     {"read 1\n"}},
    // An offline render into an output that another thread replaces.
    {"render_output_removed",
     R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
cv_lock(s) g = cv_new_module(s, "Generator") cv_connect_module(s, g, 0) cv_unlock(s)
out = new(4096, 1, INT16) rq = 0 renders = 0
fn renderer($id, $d) { while rq == 0 { cv_render(s, out, 2048) renders + 1 } }
t = thread_create(renderer, 0)
k = 0 while k < 3000 || renders == 0 { $o = out out = new(4096, 1, INT16) remove($o) k + 1 }
rq = 1 thread_destroy(t, 10000)
cv_remove(s)
printf("rendered\n")
)",
     {"rendered\n"}},
    // A read that waits on a pipe (seen inside it) while its container is removed or made
    // smaller: the bytes go to no freed block (the read wrote 64 kB into it).
    {"pipe_read_into_a_removed_container",
     R"(buf = new(65536, 1, INT8) got = -5
fn reader($id, $d) { $f = fopen("fifo", "rb") got = fread(buf, 65536, $f) fclose($f) }
t = thread_create(reader, 0)
w = fopen("fifo", "wb")
while get_file_size("go") <= 0 { sleep(1) }
remove(buf)
data = new(65536, 1, INT8) clean(data, 7)
fwrite(data, 65536, w) fclose(w)
thread_destroy(t, 10000)
printf("read %d\n", got)
)",
     {"read 65536\n"},
     nullptr,
     true,
     SYS_read},
    {"pipe_read_into_a_resized_container",
     R"(buf = new(65536, 1, INT8) got = -5
fn reader($id, $d) { $f = fopen("fifo", "rb") got = fread(buf, 65536, $f) fclose($f) }
t = thread_create(reader, 0)
w = fopen("fifo", "wb")
while get_file_size("go") <= 0 { sleep(1) }
resize(buf, 16)
data = new(65536, 1, INT8) clean(data, 7)
fwrite(data, 65536, w) fclose(w)
thread_destroy(t, 10000)
printf("read %d, size %d, first %d\n", got, get_size(buf), buf[0])
)",
     {"read 65536, size 16, first 7\n"},
     nullptr,
     true,
     SYS_read},

    // set_audio_callback() inside cv_lock() while another thread sets the
    // callback: the setters' mutex and the sound lock were taken in both
    // orders (the application never ended).
    {"callback_set_inside_a_lock_section",
     R"(fn afn($s, $d, $buf, $frames, $time, $in, $lat) { ret(1) }
s = cv_new(44100)
fn other($id, $d) { $k = 0 while $k < 200 { set_audio_callback(afn, 0, 44100, INT16, 2) set_audio_callback(-1) $k + 1 } }
t = thread_create(other, 0)
k = 0 while k < 200 { cv_lock(s) set_audio_callback(afn, 0, 44100, INT16, 2) set_audio_callback(-1) cv_unlock(s) k + 1 }
thread_destroy(t)
cv_remove(s)
printf("done\n")
)",
     {"done\n"}},
};

TEST(RacePrograms, NoFreedBlockIsUsed) {
    ktest::run_program_cases("race_", kCases);
}

TEST(RacePrograms, ChangesNeitherWaitNorFail) {
    ktest::run_program_cases("change_", kChangeCases);
}

}  // namespace

namespace {

// Two threads add, copy and print each other's containers while each
// resizes its own: the program's own races, inside op_cc, copy and sprintf.
// ThreadSanitizer reports them, and the time its reports take on the
// racing thread is not the built-in's work: the run ends with its reports,
// not with a stop for long work online. (The other builds see no race; the
// program ends as written.)
TEST(RacePrograms, ARaceInsideABuiltInEndsAsARaceReport) {
    KTEST_NEED_BUILT(ktest::app_binary());
    const std::string root = ktest::sandbox_path("race_inside_builtins");
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/reports");
    std::ofstream(root + "/prog.turo", std::ios::binary) << R"(rq = 0 na = 0 nb = 0
a = new(60000, 1, INT32) b = new(60000, 1, INT32) ta = new(64, 1, INT8) tb = new(64, 1, INT8)
fn one($id, $d) {
  $k = 0
  while rq == 0 { resize(a, 50000 + $k % 10000, 1) op_cc(OP_ADD, a, b) copy(a, b) sprintf(ta, "%d", b[7]) $k + 1 na = $k }
}
fn two($id, $d) {
  $k = 0
  while rq == 0 { resize(b, 50000 + $k % 10000, 1) op_cc(OP_ADD, b, a) copy(b, a) sprintf(tb, "%d", a[7]) $k + 1 nb = $k }
}
t1 = thread_create(one, 0) t2 = thread_create(two, 0)
while na < 20 || nb < 20 { sleep(10) }
rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
printf("raced\n")
)";
    ktest::AppOptions o;
    o.timeout_s = 300;
    // The reports are this test's to read (the run's own folder, not the
    // one whose reports fail a test).
    const char* tsan = getenv("TSAN_OPTIONS");
    o.env = {{"TSAN_OPTIONS", std::string(tsan && *tsan ? tsan : "") + (tsan && *tsan ? ":" : "") +
                                  "log_path=" + root + "/reports/tsan"}};
    const ktest::AppRun r = ktest::run_app_with(root, {"prog.turo"}, o);
    const std::string tail = r.out.size() > 4096 ? r.out.substr(r.out.size() - 4096) : r.out;
    EXPECT_TRUE(WIFEXITED(r.status)) << tail;
    EXPECT_NE(r.out.find("raced\n"), std::string::npos) << tail;
    for (const char* stop : {"works online in", "not marked as long work"})
        EXPECT_EQ(r.out.find(stop), std::string::npos) << tail;
#if defined(__SANITIZE_THREAD__)
    std::string reports;
    for (const auto& e : std::filesystem::directory_iterator(root + "/reports")) {
        std::ifstream f(e.path());
        reports.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(reports.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << tail;
#else
    EXPECT_TRUE(r.exited_ok()) << tail;
#endif
}

}  // namespace
