// Programs that tried to break the application from the inside, each run
// by the real application (headless, disk audio): a program must not be
// able to take over a block the engine owns, draw past a screen container
// that changed under it, draw through a vertex array GL refused, free a
// mutex another thread waits on or holds, share text buffers between
// threads, or reach undefined arithmetic in the font code. Each program
// prints what the engine answered; the run must end cleanly, without a
// sanitizer report and with an empty leak report.
#include "tests/engine/program_cases.h"

namespace {

using Case = ktest::ProgramCase;

const Case kCases[] = {
    // A program may not claim that a block is someone else's: resize would
    // then only change the sizes and clean would write far past the block.
    {"static_flag_on_own_container",
     R"(c = new(4, 1, INT32) set_flags(c, 2) r = resize(c, 100000, 1) clean(c, 7)
set_flags(c, CFLAG_INTERP | 4 | 2048)
printf("plain: static %d resize %d size %d last %d flags %d\n", get_flags(c) & 2, r, get_size(c), c[99999], get_flags(c))
)",
     {"plain: static 0 resize 0 size 100000 last 7 flags 8192\n"}},

    // The audio callback's buffer belongs to the engine: clearing its flag,
    // removing, growing, converting or turning it is refused (the audio
    // thread rewrites its description on every call), and no new container
    // can take its slot while the audio thread writes there.
    {"audio_buffer_stays_the_engines",
     R"(calls = 0 ch = -1
fn render($s, $d, $buf, $frames, $t) { ch = $buf[0] calls + 1 ret(1) }
set_audio_callback(render, 0, 44100, INT16, 1)
w = 0 while calls < 3 && w < 5000 { sleep(1) w + 1 }
reset_flags(ch, 2) remove(ch) grow = resize(ch, 100000, 1) conv = convert_type(ch, FLOAT32) rot = rotate(ch, 1)
k = new(16, 16, INT32) clean(k, 3)
c0 = calls while calls < c0 + 3 && w < 10000 { sleep(1) w + 1 }
set_audio_callback(-1)
printf("audio: ran %d static %d grow %d conv %d rot %d slot taken %d k %d %d\n", calls > 3, get_flags(ch) & 2, grow, conv, rot, k == ch, get_size(k), k[255])
)",
     {"audio: ran 1 static 2 grow 1 conv 1 rot 1 slot taken 0 k 256 3\n"}},

    // Text built-ins turn the screen container into bytes; a type change
    // does the same. The screen is let go then, and drawing does nothing.
    {"screen_changes_type",
     R"(fn draw_all() { clear(WHITE) fbox(-8, -8, 16, 16, RED) line(-5, -5, 5, 5, RED) dot(0, 0, RED) print("ab", 0, 0) }
s1 = new(2, 2) set_screen(s1) sprintf(s1, "%s %d", "a longer text than sixteen bytes", 12345) draw_all() r1 = get_screen()
s2 = new(2, 1) set_screen(s2) num_to_str(s2, 123456789) draw_all() r2 = get_screen()
s3 = new(2, 2) set_screen(s3) strcat(s3, "a text of more than sixteen bytes") draw_all() r3 = get_screen()
s4 = new(64, 48) set_screen(s4) convert_type(s4, INT8) draw_all() r4 = get_screen()
s5 = new(64, 48) set_screen(s5) convert_type(s5, INT16) draw_all() r5 = get_screen()
s6 = new(64, 48) set_screen(s6) resize(s6, 64, 48, INT8) draw_all() r6 = get_screen()
s7 = new(64, 48) set_screen(s7) convert_type(s7, FLOAT32) resize(s7, 8, 8) draw_all() r7 = get_screen() == s7
printf("screens %d %d %d %d %d %d kept %d size %d\n", r1, r2, r3, r4, r5, r6, r7, get_size(s7))
)",
     {"screens -1 -1 -1 -1 -1 -1 kept 1 size 64\n"}},

    // GL takes 1 to 4 values per vertex and keeps its previous array when
    // it refuses one: a draw of many vertices would then read far past the
    // small array drawn before.
    {"gl_vertex_sizes",
     R"(small = new(2, 1, FLOAT32) clean(small, 1.0)
v5 = new(5, 4000000, FLOAT32) clean(v5, 2.0)
c6 = new(6, 3, INT8) clean(c6, 100)
v2 = new(2, 3, FLOAT32) clean(v2, 10.0)
done = 0
fn draw($d) {
  set_screen(GL_SCREEN)
  gl_draw_arrays(GL_POINTS, 0, 1, 255, 255, 255, 255, -1, small)
  gl_draw_arrays(GL_POINTS, 0, 4000000, 255, 255, 255, 255, -1, v5)
  gl_draw_arrays(GL_TRIANGLES, 0, 3, 255, 255, 255, 255, -1, v2, c6)
  gl_draw_arrays(GL_TRIANGLES, 0, 3, 255, 255, 255, 255, -1, v2)
  done = 1
  set_screen(0)
}
set_gl_callback(draw)
n = 0 while done == 0 && n < 200 { frame() n + 1 }
set_gl_callback(-1)
if done == 0 { printf("no OpenGL\n") } else { printf("gl sizes done\n") }
)",
     {"gl sizes done\n", "gl_draw_arrays() error: 5 values per vertex; 1 to 4 are allowed\n",
      "gl_draw_arrays() error: 6 values per vertex; 1 to 4 are allowed\n"},
     "no OpenGL\n"},

    // A mutex that another thread waits on, or that a thread holds, is not
    // freed; once nobody uses it, it is.
    {"mutex_in_use",
     R"(m = mutex_create() mutex_lock(m)
got = 0
fn waiter($id, $d) { mutex_lock(m) got = 1 mutex_unlock(m) }
t = thread_create(waiter, 0)
sleep(50)
r1 = mutex_destroy(m)
mutex_unlock(m)
thread_destroy(t)
mutex_lock(m) r2 = mutex_destroy(m) mutex_unlock(m)
r3 = mutex_destroy(m) r4 = mutex_lock(m)
printf("mutex: waited %d held %d got %d free %d gone %d size %d\n", r1, r2, got, r3, r4, get_size(m))
)",
     {"mutex: waited -1 held -1 got 1 free 0 gone 0 size 0\n"}},

    // Four threads write through one memory stream at once: the calls take
    // turns, no byte is lost, the stream hands everything back, and a
    // stream already closed is not closed again.
    {"stream_shared_by_threads",
     R"(buf = new(4, 1, INT8) clean(buf)
ms = fopen_mem(buf)
row = new(100, 1, INT8) clean(row, 65)
fn writer($id, $d) { $k = 0 while $k < 1000 { fwrite(row, 100, ms) $k + 1 } }
t1 = thread_create(writer, 0) t2 = thread_create(writer, 0) t3 = thread_create(writer, 0) t4 = thread_create(writer, 0)
thread_destroy(t1) thread_destroy(t2) thread_destroy(t3) thread_destroy(t4)
r = fclose(ms) again = fclose(ms)
printf("stream: close %d again %d size %d last %d\n", r, again, get_size(buf), buf[399999])
)",
     {"stream: close 0 again -1 size 400000 last 65\n"}},

    // Songs saved into a stream that other threads write to take their
    // turns with those writes too.
    {"stream_shared_by_song_saves",
     R"(buf = new(4, 1, INT8) clean(buf)
ms = fopen_mem(buf)
s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
row = new(100, 1, INT8) clean(row, 65)
fn writer($id, $d) { $k = 0 while $k < 1000 { fwrite(row, 100, ms) $k + 1 } }
fn saver($id, $d) { $k = 0 while $k < 100 { cv_fsave(s, ms) $k + 1 } }
t1 = thread_create(writer, 0) t2 = thread_create(saver, 0) t3 = thread_create(saver, 0) t4 = thread_create(writer, 0)
thread_destroy(t1) thread_destroy(t2) thread_destroy(t3) thread_destroy(t4)
r = fclose(ms)
cv_remove(s)
printf("streams and songs: close %d grown %d\n", r, get_size(buf) > 200000)
)",
     {"streams and songs: close 0 grown 1\n"}},

    // Threads measure texts at the same time; each must get its own
    // text's size every time.
    {"text_measure_threads",
     R"(texts = new(4, 1, INT32)
texts[0] = "i" texts[1] = "WW\nWW\nWW" texts[2] = "a somewhat longer line of text, longer than the others by far\nand a second one"
fn grow($k) { $t = new(64 << $k, 1, INT8) clean($t, 65) $t[(64 << $k) - 1] = 0 ret($t) }
texts[3] = grow(9)
want = new(4, 1, INT32)
i = 0 while i < 4 { want[i] = get_text_xysize(texts[i]) i + 1 }
bad = 0
fn measurer($id, $d) {
  $k = 0 while $k < 300 {
    $j = ($k + $id) % 4
    if get_text_xysize(texts[$j]) != want[$j] { bad + 1 }
    if $k % 50 == 0 { $big = grow($k / 50 + $id) get_text_xsize($big) remove($big) }
    $k + 1
  }
}
t1 = thread_create(measurer, 0) t2 = thread_create(measurer, 1) t3 = thread_create(measurer, 2) t4 = thread_create(measurer, 3)
thread_destroy(t1) thread_destroy(t2) thread_destroy(t3) thread_destroy(t4)
printf("text threads: wrong sizes %d\n", bad)
)",
     {"text threads: wrong sizes 0\n"}},

    // Fonts may start anywhere in the int range: a new font's last code
    // (first + columns x rows - 1) is kept inside the range...
    {"font_grid_range",
     R"(img = new(128, 128) clean(img, WHITE)
r1 = set_font(2147483000, img, 100000, 100000)
r2 = set_font(-2147483648, img, 65535, 65535)
printf("grids %d %d\n", r1, r2)
)",
     {"grids 0 0\n"}},

    // ...and each glyph's cell is found without overflow, whatever the
    // distance between the font's first code and the character's.
    {"glyph_cell_far_from_first",
     R"(s = new(64, 48) set_screen(s) clear(BLACK)
img = new(128, 128) clean(img, WHITE)
set_font(32, img, 16, 16, 33)
r = set_font(-2147483647, img, 16, 16, 2147483647, 8, 8, 8, 8, 0, 0, 8, 65535)
print("AB", 0, 0) w = get_text_xsize("AB")
printf("glyphs %d width %d font %d\n", r, w, get_font(65) == img)
)",
     {"glyphs 0 width 16 font 1\n"}},

    // Synth instances removed by one thread while others lock, edit and
    // wait on them: each call holds its instance, a removal is refused
    // while another thread is inside the lock, and a thread waiting in
    // cv_lock on a removed instance gets -1.
    {"synth_removal_answers",
     R"(s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
quit = 0 locked = 0 waited = 9
fn holder($id, $d) { cv_lock(s) locked = 1 while quit == 0 { sleep(1) } cv_unlock(s) }
fn waiter($id, $d) { waited = cv_lock(s) }
t = thread_create(holder, 0)
while locked == 0 { sleep(1) }
r1 = cv_remove(s)
quit = 1 thread_destroy(t)
cv_lock(s)
w = thread_create(waiter, 0)
sleep(100)
r2 = cv_remove(s)
thread_destroy(w)
printf("synth removal: held elsewhere %d, removed %d, waiter %d, again %d\n", r1, r2, waited, cv_remove(s))
)",
     {"synth removal: held elsewhere -1, removed 0, waiter -1, again -1\n",
      "cv_remove() error: instance 0 is locked by another thread\n"}},
    {"synth_removed_under_locking_threads",
     R"(quitflag = 0
s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
fn editor($id, $d) { while quitflag == 0 { cv_lock(s) m = cv_new_module(s, "Generator") cv_remove_module(s, m) cv_unlock(s) } }
fn adder($id, $d) { while quitflag == 0 { cv_lock(s) cv_new_module(s, "Generator") cv_unlock(s) cv_new_module(s, "Generator") } }
fn remover($id, $d) { while quitflag == 0 { cv_lock(s) cv_remove(s) s = cv_new(22050, CV_INIT_FLAG_OFFLINE) } }
t1 = thread_create(editor, 0) t2 = thread_create(remover, 0) t3 = thread_create(adder, 0)
sleep(1500) quitflag = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000) thread_destroy(t3, 10000)
cv_remove(s) printf("survived\n")
)",
     {"survived\n"}},
    {"synth_removed_without_lock",
     R"(quitflag = 0
s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
fn editor($id, $d) { while quitflag == 0 { cv_lock(s) m = cv_new_module(s, "Generator") cv_remove_module(s, m) cv_unlock(s) } }
fn remover($id, $d) { while quitflag == 0 { cv_remove(s) s = cv_new(22050, CV_INIT_FLAG_OFFLINE) } }
t1 = thread_create(editor, 0) t2 = thread_create(remover, 0)
sleep(1500) quitflag = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
i = 0 while i < 8 { cv_remove(i) i + 1 } printf("survived\n")
)",
     {"survived\n"}},
    {"online_synth_removed_under_threads",
     R"(quitflag = 0
s = cv_new()
fn editor($id, $d) { while quitflag == 0 { cv_lock(s) m = cv_new_module(s, "Generator") cv_remove_module(s, m) cv_unlock(s) } }
fn remover($id, $d) { while quitflag == 0 { cv_lock(s) cv_remove(s) s = cv_new() } }
t1 = thread_create(editor, 0) t2 = thread_create(remover, 0)
sleep(1500) quitflag = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
cv_remove(s) printf("survived\n")
)",
     {"survived\n"}},

    // Threads that read the net and save the song without the lock while
    // another edits it inside the lock: reads and edits don't overlap.
    {"synth_read_while_another_edits",
     R"(rq = 0
s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
buf = new(4, 1, INT8) ms = fopen_mem(buf)
fn editor($id, $d) { $k = 0 while rq == 0 && $k < 3000 { cv_lock(s) $m = cv_new_module(s, "Generator") $p = cv_new_pattern(s, -1, 0, 0, 4, 16) cv_remove_module(s, $m - 1) cv_remove_pattern(s, $p - 1) cv_unlock(s) $k + 1 } }
fn reader($id, $d) { $k = 0 while rq == 0 && $k < 3000 { $n = cv_get_number_of_modules(s) cv_get_module_name(s, $n - 1) cv_get_module_type(s, $n - 1) cv_get_pattern_lines(s, 0) cv_get_module_ctl_name(s, 1, 0) if $k % 20 == 0 { cv_fsave(s, ms) } $k + 1 } }
t1 = thread_create(editor, 0) t2 = thread_create(reader, 0) t3 = thread_create(reader, 0)
sleep(1500) rq = 1
thread_destroy(t1, 60000) thread_destroy(t2, 60000) thread_destroy(t3, 60000)
fclose(ms) cv_remove(s) printf("survived\n")
)",
     {"survived\n"}},

    // Threads making views of one instance's links and cells at once: the
    // calls only read the net, so they run side by side, and the list of
    // views they all grow was a shared array written without a lock.
    {"synth_views_made_by_threads_at_once",
     R"(rq = 0
s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
cv_lock(s) g = cv_new_module(s, "Generator") cv_connect_module(s, g, 0) p = cv_new_pattern(s, -1, 0, 0, 4, 16) cv_unlock(s)
fn viewer($id, $d) { $k = 0 while rq == 0 && $k < 100000 { $v = cv_get_module_outputs(s, g) remove($v) $w = cv_get_pattern_data(s, p) $u = cv_get_module_inputs(s, 0) $k + 1 } }
t1 = thread_create(viewer, 0) t2 = thread_create(viewer, 0) t3 = thread_create(viewer, 0)
sleep(1500) rq = 1
thread_destroy(t1, 60000) thread_destroy(t2, 60000) thread_destroy(t3, 60000)
v = cv_get_pattern_data(s, p) cv_remove(s) printf("survived, view detached: %d\n", get_size(v))
)",
     {"survived, view detached: 0\n"}},

    // The same with songs and modules loaded inside the loader's lock.
    {"synth_loaded_while_others_read",
     R"(rq = 0
s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
cv_lock(s) i = 0 while i < 5 { cv_new_module(s, "Generator") i + 1 } cv_unlock(s)
cv_save(s, "1:/song.bin")
fn loader($id, $d) { $k = 0 while rq == 0 && $k < 300 { cv_lock(s) cv_load(s, "1:/song.bin") cv_load_module(s, "1:/song.bin") cv_unlock(s) $k + 1 } }
fn reader($id, $d) { $k = 0 while rq == 0 && $k < 30000 { $n = cv_get_number_of_modules(s) cv_get_module_name(s, $n - 1) cv_get_module_type(s, $n - 1) cv_get_pattern_lines(s, 0) cv_get_name(s) $k + 1 } }
t1 = thread_create(loader, 0) t2 = thread_create(reader, 0) t3 = thread_create(reader, 0)
sleep(1000) rq = 1
thread_destroy(t1, 60000) thread_destroy(t2, 60000) thread_destroy(t3, 60000)
cv_remove(s) printf("survived\n")
)",
     {"survived\n"}},

    // A song loaded while other threads read the net, send events, edit
    // inside their lock and play: the load replaces what they use, so one
    // made outside the loader's lock waits until it has the instance alone,
    // and one inside it holds the readers and the event senders out; an
    // online play waiting for the audio thread keeps new lock sections out,
    // or an edit in one would wait for it while holding up that thread. An
    // offline and an online instance; both load whole at the end.
    {"synth_song_loaded_while_others_use_it",
     R"(rq = 0
s = cv_new(22050, CV_INIT_FLAG_OFFLINE) o = cv_new()
cv_lock(s) i = 0 while i < 5 { g = cv_new_module(s, "Generator") cv_connect_module(s, g, 0) i + 1 } cv_new_pattern(s, -1, 0, 0, 4, 16) cv_unlock(s)
cv_save(s, "1:/song.bin") cv_load(o, "1:/song.bin")
fn loader($id, $d) { $k = 0 while rq == 0 && $k < 3000 { if $k % 3 == 0 { cv_lock($d) cv_load($d, "1:/song.bin") cv_unlock($d) } else { cv_load($d, "1:/song.bin") } $k + 1 } }
fn reader($id, $d) { $k = 0 while rq == 0 && $k < 300000 { $n = cv_get_number_of_modules($d) cv_get_module_name($d, $n - 1) cv_get_pattern_lines($d, 0) cv_get_name($d) $v = cv_get_pattern_data($d, 0) cv_get_status($d) $k + 1 } }
fn user($id, $d) {
  $o = new(256, 1, INT16) $k = 0
  while rq == 0 && $k < 300000 {
    cv_send_event($d, 0, 60, 129, 2, 0, 0) cv_set_module_ctl_value($d, 1, 0, 100) cv_volume($d, 200)
    cv_lock($d) $m = cv_new_module($d, "Amplifier") cv_remove_module($d, $m) cv_unlock($d)
    cv_render($d, $o) cv_play($d) cv_stop($d)
    $k + 1
  }
}
t1 = thread_create(loader, s) t2 = thread_create(reader, s) t3 = thread_create(user, s)
t4 = thread_create(loader, o) t5 = thread_create(reader, o) t6 = thread_create(user, o)
sleep(2000) rq = 1
thread_destroy(t1, 60000) thread_destroy(t2, 60000) thread_destroy(t3, 60000)
thread_destroy(t4, 60000) thread_destroy(t5, 60000) thread_destroy(t6, 60000)
r1 = cv_load(s, "1:/song.bin") r2 = cv_load(o, "1:/song.bin")
printf("survived: loaded %d %d, %d and %d modules\n", r1, r2, cv_get_number_of_modules(s), cv_get_number_of_modules(o))
cv_remove(s) cv_remove(o)
)",
     {"survived: loaded 0 0, 6 and 6 modules\n"}},

    // One stream used by a thread inside an online instance's lock and by a
    // thread loading a module from it into another online instance: online
    // instances share the mixer's lock, which the load needs while the
    // other thread holds it and waits for the stream.
    {"synth_stream_shared_with_a_lock_section",
     R"(rq = 0
o = cv_new() o2 = cv_new() s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
cv_lock(s) cv_new_module(s, "Generator") cv_unlock(s)
cv_save(s, "1:/song.bin")
f = fopen("1:/song.bin", "rb")
fn locker($id, $d) { $k = 0 while rq == 0 && $k < 100000 { cv_lock(o) fseek(f, 0, SEEK_SET) cv_fload(o, f) cv_unlock(o) $k + 1 } }
fn loader($id, $d) { $k = 0 while rq == 0 && $k < 100000 { fseek(f, 0, SEEK_SET) $m = cv_fload_module(o2, f) if $m > 0 { cv_lock(o2) cv_remove_module(o2, $m) cv_unlock(o2) } $k + 1 } }
t1 = thread_create(locker, 0) t2 = thread_create(loader, 0)
sleep(1500) rq = 1
r1 = thread_destroy(t1, 10000) r2 = thread_destroy(t2, 10000)
fclose(f) cv_remove(o) cv_remove(o2) cv_remove(s)
printf("survived: threads ended %d %d\n", r1, r2)
)",
     {"survived: threads ended 0 0\n"}},

    // Instances made for one thread, used from several at once: the calls
    // take turns (offline) or find no instance while another thread's call
    // is inside (online), instead of editing one net together.
    {"one_thread_synth_shared_by_threads",
     R"(a = cv_new(22050, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)
b = cv_new(0, CV_INIT_FLAG_ONE_THREAD)
buf = new(4, 1, INT8) ms = fopen_mem(buf)
fn editor($id, $d) {
  $o = new(128, 1, INT16)
  $k = 0 while $k < 300 {
    $m = cv_new_module($d, "Generator") cv_connect_module($d, $m, 0) cv_get_module_name($d, $m)
    cv_lock($d) cv_remove_module($d, $m) cv_unlock($d)
    cv_new_pattern($d, -1, 0, 0, 4, 16) cv_remove_pattern($d, 0) cv_render($d, $o) cv_fsave($d, ms)
    $k + 1
  }
}
t1 = thread_create(editor, a) t2 = thread_create(editor, a) t3 = thread_create(editor, b) t4 = thread_create(editor, b)
thread_destroy(t1, 60000) thread_destroy(t2, 60000) thread_destroy(t3, 60000) thread_destroy(t4, 60000)
fclose(ms) cv_remove(a) cv_remove(b) printf("survived\n")
)",
     {"survived\n"}},

    // Locks a thread still holds when it ends are released: others (and
    // the application's end) don't wait for them for good.
    {"thread_ends_holding_locks",
     R"(s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
m = mutex_create()
fn taker($id, $d) { cv_lock(s) cv_lock(s) mutex_lock(m) }
t = thread_create(taker, 0) thread_destroy(t)
r1 = cv_lock(s) cv_unlock(s) r2 = mutex_lock(m) mutex_unlock(m)
printf("left locks: synth %d mutex %d removed %d destroyed %d\n", r1, r2, cv_remove(s), mutex_destroy(m))
)",
     {"left locks: synth 0 mutex 0 removed 0 destroyed 0\n"}},
    {"program_ends_inside_cv_lock",
     R"(o = cv_new()
cv_lock(o)
printf("survived\n")
)",
     {"survived\n"}},

    // A file list removed while another thread steps through it.
    {"flist_removed_while_stepped",
     R"(quitflag = 0
nm = new(32, 1, INT8) i = 0 while i < 40 { sprintf(nm, "1:/f%d.txt", i) f = fopen(nm, "wb") fclose(f) i + 1 }
l = new_flist("1:/", "")
fn stepper($id, $d) { while quitflag == 0 { $x = l flist_next($x) get_flist_name($x) get_flist_type($x) } }
fn remover($id, $d) { while quitflag == 0 { remove_flist(l) l = new_flist("1:/", "") } }
t1 = thread_create(stepper, 0) t2 = thread_create(remover, 0) t3 = thread_create(stepper, 0)
sleep(1500) quitflag = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000) thread_destroy(t3, 10000)
remove_flist(l) printf("survived\n")
)",
     {"survived\n"}},

    // Threads setting up and applying one filter at once, while another
    // removes and remakes it: the calls take turns, nothing is lost.
    {"filter_shared_by_threads",
     R"(rq = 0 rf = new_filter(4)
fn user($id, $d) {
  $o = new(256, 1, INT16) clean($o) $i = new(512, 1, INT16) clean($i, 100)
  $ca = new(2, 1, FLOAT32) clean($ca, 0.5) $cb = new(1, 1, FLOAT32) clean($cb, 0.25)
  $k = 0 while rq == 0 && $k < 3000 { init_filter(rf, $ca, $cb) apply_filter(rf, $o, $i) reset_filter(rf) $k + 1 }
}
fn remover($id, $d) { while rq == 0 { remove_filter(rf) rf = new_filter(4) } }
t1 = thread_create(user, 0) t2 = thread_create(user, 1) t3 = thread_create(remover, 0)
sleep(1000) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000) thread_destroy(t3, 10000)
remove_filter(rf) printf("survived\n")
)",
     {"survived\n"}},

    // One thread switches the screen between a tiny and a large container
    // while another draws: a drawer that took one screen's block with the
    // other's size wrote far past the tiny one.
    {"screen_switched_while_another_draws",
     R"(rq = 0
small = new(1, 1, PIXEL) big = new(1000, 1000, PIXEL)
set_screen(big)
fn flipper($id, $d) { while rq == 0 { set_screen(small) set_screen(big) } }
fn drawer($id, $d) {
  while rq == 0 {
    dot(400, 400, #FFFFFF) get_dot(400, 400) fbox(-500, -500, 1000, 1000, #FF0000) line(-500, -500, 500, 500, #00FF00)
    clear(#000010) effector(EFF_NOISE, 64, #FFFFFF, -500, -500, 1000, 1000) color_gradient(#FF0000, 255, #00FF00, 255, #0000FF, 255, #FFFFFF, 255, -500, -500, 1000, 1000)
  }
}
t1 = thread_create(flipper, 0) t2 = thread_create(drawer, 0)
sleep(1500) rq = 1
thread_destroy(t1, 10000) thread_destroy(t2, 10000)
printf("survived\n")
)",
     {"survived\n"}},

    // Channel counts whose buffer size does not fit in 32 bits.
    {"cv_render_huge_input_channels",
     R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
out = new(256, 1, INT16) in = new(1024, 1, INT16) inf = new(1024, 1, FLOAT32)
r1 = cv_render(s, out, 64, 0, 0, in, 2147483647)
r2 = cv_render(s, out, 0, 0, 0, inf, 1073741824)
r3 = cv_render(s, out, 64, 0, 0, in, 2)
cv_remove(s)
printf("render %d %d %d\n", r1, r2, r3)
)",
     {"render 0 0 2\n", "cv_render(): the input container holds no frame of 2147483647 channels\n"}},

    // Writing to a pipe whose reader has gone: the write fails with a
    // result (SIGPIPE ended the whole application).
    {"write_to_a_pipe_without_reader",
     R"(fn reader($id, $d) { $f = fopen("fifo", "rb") fclose($f) }
t = thread_create(reader, 0)
w = fopen("fifo", "wb")
thread_destroy(t)
data = new(65536, 1, INT8) clean(data, 7)
r = fwrite(data, 65536, w) r2 = fwrite(data, 65536, w) fclose(w)
printf("written %d, alive\n", r + r2 < 131072)
)",
     {"written 1, alive\n"},
     nullptr,
     true},
};

TEST(HostilePrograms, EngineStaysWhole) {
    ktest::run_program_cases("hostile_", kCases);
}

}  // namespace
