// Programs that race the sound side of the engine, each run by the real
// application (headless, disk audio): the audio callback that clears or
// replaces itself, threads that set and clear the callback at once or take
// sound slots beside it, saves of a playing instance while another thread
// sets its controllers, synth instances made while another thread switches
// the audio input, and a net of more modules with their own mutex than a
// thread can hold locks at once. Each run must end cleanly, without a
// sanitizer report and with an empty leak report.
#include "tests/engine/program_cases.h"

namespace {

using Case = ktest::ProgramCase;

const Case kCases[] = {
    // "Stop the sound when it is done": the callback clears itself. The
    // callback is never called again, and the stream it runs in outlives
    // its call.
    {"callback_clears_itself",
     R"(calls = 0 r = 9
fn cb($z, $u, $b, $f, $t, $i, $l) { calls + 1 if calls == 5 { r = set_audio_callback(-1) } ret(0) }
set_audio_callback(cb, 0, 44100, INT16, 2)
w = 0 while r == 9 && w < 1000 { sleep(5) w + 1 }
sleep(500)
printf("calls %d, cleared inside %d\nsurvived\n", calls, r)
)",
     {"calls 5, cleared inside 0\nsurvived\n"}},

    // The callback hands over to another one with another rate, type and
    // channel count, then still fills the buffer of its own call; the new
    // one runs from the next call on, and clearing from outside ends it.
    {"callback_replaces_itself",
     R"(a = 0 b = 0 r = 9 size = 0
fn second($z, $u, $buf, $f, $t, $i, $l) { b + 1 $c = $buf[0] size = get_size($c) clean($c, 0.25) ret(1) }
fn first($z, $u, $buf, $f, $t, $i, $l) {
  a + 1
  if a == 3 { r = set_audio_callback(second, 0, 22050, FLOAT32, 1) }
  $c = $buf[0] clean($c, 1000) $c = $buf[1] clean($c, -1000)
  ret(1)
}
set_audio_callback(first, 0, 44100, INT16, 2)
w = 0 while b < 5 && w < 2000 { sleep(2) w + 1 }
set_audio_callback(-1)
b0 = b sleep(200)
printf("first %d, replaced inside %d, second ran %d, its buffer %d, stopped %d\n", a, r, b0 >= 5, size > 0, b == b0)
)",
     {"first 3, replaced inside 0, second ran 1, its buffer 1, stopped 1\n"}},

    // A callback that clears itself and sets itself again in one call keeps
    // running: the last of the calls made inside is the one that holds.
    {"callback_clears_and_sets_again",
     R"(calls = 0
fn cb($z, $u, $b, $f, $t, $i, $l) { calls + 1 if calls == 2 { set_audio_callback(-1) set_audio_callback(cb, 0, 44100, INT16, 1) } ret(0) }
set_audio_callback(cb, 0, 44100, INT16, 2)
w = 0 while calls < 10 && w < 2000 { sleep(2) w + 1 }
set_audio_callback(-1)
printf("kept running %d\n", calls >= 10)
)",
     {"kept running 1\n"}},

    // Two threads set and clear the callback at once: each change is
    // whole, so when the program ends no sound slot still renders its VM.
    {"two_threads_set_the_callback",
     R"(fn afn($s, $d, $buf, $frames, $time, $in, $lat) { ret(1) }
fn setter($id, $d) {
    $k = 0
    while $k < 100 { set_audio_callback(afn, 0, 44100, INT16, 2) sleep(1) set_audio_callback(-1) $k + 1 }
}
t1 = thread_create(setter, 1) t2 = thread_create(setter, 2)
thread_destroy(t1) thread_destroy(t2)
printf("done\n")
)",
     {"done\n"}},

    // A thread removes containers while the main program sets the callback
    // for the first time, which makes the callback's lists: remove() asks
    // whether a container is one of them as they are made.
    {"remove_beside_the_first_callback",
     R"(rq = 0 removed = 0
fn afn($s, $d, $buf, $frames, $time, $in, $lat) { ret(0) }
fn remover($id, $d) { while rq == 0 { remove(new(4, 1, INT32)) removed + 1 } }
t = thread_create(remover, 0)
while removed == 0 { sleep(1) }
set_audio_callback(afn, 0, 44100, INT16, 2)
set_audio_callback(-1)
rq = 1 thread_destroy(t)
printf("done\n")
)",
     {"done\n"}},

    // Synth instances take and give back sound slots while the callback
    // comes and goes beside them: no slot is handed to two users, so the
    // callback set last still runs.
    {"slots_taken_beside_the_callback",
     R"(calls = 0 rq = 0
fn afn($s, $d, $buf, $frames, $time, $in, $lat) { calls + 1 ret(0) }
fn maker($id, $d) { while rq == 0 { $s = cv_new() cv_remove($s) } }
fn setter($id, $d) { $k = 0 while $k < 50 { set_audio_callback(afn, 0, 44100, INT16, 2) set_audio_callback(-1) $k + 1 } }
t1 = thread_create(maker, 0) t2 = thread_create(maker, 1) t3 = thread_create(setter, 0)
thread_destroy(t3)
set_audio_callback(afn, 0, 44100, INT16, 2)
sleep(100) rq = 1
thread_destroy(t1) thread_destroy(t2)
c0 = calls w = 0 while calls < c0 + 5 && w < 2000 { sleep(2) w + 1 }
set_audio_callback(-1)
printf("still called %d\n", calls >= c0 + 5)
)",
     {"still called 1\n"}},

    // A playing instance saved by one thread while another sets its
    // controllers (SpectraVoice's harmonics among them): every save is
    // whole and loads back.
    {"save_while_controllers_change",
     R"(s = cv_new() rq = 0
cv_lock(s) v = cv_new_module(s, "SpectraVoice") cv_connect_module(s, v, 0) cv_unlock(s)
cv_play(s)
fn setter($id, $d) {
  $k = 0
  while rq == 0 {
    $c = 8 while $c < 13 { cv_set_module_ctl_value(s, v, $c, $k & 15) $c + 1 }
    cv_set_module_ctl_value(s, v, 0, $k & 255) cv_send_event(s, 0, 60, 129, v + 1, 0, 0)
    $k + 1
  }
}
buf = new(4, 1, INT8) ms = fopen_mem(buf)
fn saver($id, $d) { $k = 0 while $k < 100 { fseek(ms, 0, SEEK_SET) cv_fsave(s, ms) $k + 1 } }
t1 = thread_create(setter, 0) t2 = thread_create(saver, 0)
thread_destroy(t2) rq = 1 thread_destroy(t1)
fclose(ms)
o = cv_new(44100, CV_INIT_FLAG_OFFLINE) ls = fopen_mem(buf)
lr = cv_fload(o, ls) fclose(ls)
printf("saved and loaded %d, modules %d\n", lr, cv_get_number_of_modules(o))
cv_remove(o) cv_stop(s) cv_remove(s)
)",
     {"saved and loaded 0, modules 2\n"}},

    // Synth instances made, and the stream's rate asked (by a thread and by
    // the audio callback), while another thread switches the audio input on
    // and off: each switch reopens the device, which sets the rate anew.
    {"synths_made_while_input_switches",
     R"(keep = cv_new() rq = 0 made = 0 rates = 1 calls = 0 switched = 0
fn afn($s, $d, $buf, $frames, $time, $in, $lat) { if get_audio_sample_rate(1) <= 0 { rates = 0 } calls + 1 ret(0) }
set_audio_callback(afn, 0, 44100, INT16, 2)
fn maker($id, $d) {
  while rq == 0 {
    $s = cv_new() cv_remove($s) $o = cv_new(0, CV_INIT_FLAG_OFFLINE) cv_remove($o)
    if get_audio_sample_rate(1) <= 0 { rates = 0 }
    made + 1
  }
}
fn switcher($id, $d) { $k = 0 while $k < 20 { enable_audio_input(1) enable_audio_input(0) $k + 1 } switched = $k }
t1 = thread_create(maker, 0) t2 = thread_create(switcher, 0)
thread_destroy(t2, 120000) rq = 1 thread_destroy(t1, 120000)
set_audio_callback(-1) cv_remove(keep)
printf("synths made %d, callback called %d, rates known %d, input switched %d\n", made > 0, calls > 0, rates, switched)
)",
     {"synths made 1, callback called 1, rates known 1, input switched 20\n"}},

    // More modules with a mutex of their own than a thread may hold locks
    // at once (the sanitizer's limit is 64): growing the net to take them
    // holds none of those mutexes.
    {"net_of_seventy_samplers",
     R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
cv_lock(s) i = 0 while i < 70 { m = cv_new_module(s, "Sampler") cv_connect_module(s, m, 0) i + 1 } cv_unlock(s)
buf = new(4, 1, INT8) ms = fopen_mem(buf) sr = cv_fsave(s, ms) fclose(ms)
o = cv_new(44100, CV_INIT_FLAG_OFFLINE) ls = fopen_mem(buf) lr = cv_fload(o, ls) fclose(ls)
cv_lock(s) i = 1 while i < 71 { cv_remove_module(s, i) i + 1 } cv_unlock(s)
out = new(256, 1, INT16) rr = cv_render(o, out)
printf("samplers: saved %d loaded %d modules %d rendered %d\n", sr, lr, cv_get_number_of_modules(o), rr)
cv_remove(o) cv_remove(s)
)",
     {"samplers: saved 0 loaded 0 modules 71 rendered 2\n"}},
};

TEST(RaceAudio, EngineStaysWhole) {
    ktest::run_program_cases("race_audio_", kCases);
}

}  // namespace
