#!/usr/bin/python3
"""Program fuzzer: random Turoscript programs of hostile built-in calls,
run by the real application (headless), which must end each of them
without a sanitizer report, a crash, a hang or a leak report.

    program_fuzz.py --app build/asan/lumenweave [--seed N] [--programs N |
                    --minutes M] [--calls N] [--jobs J] [--keep DIR] [--show K]

Every program is made from (seed, its index) alone, so a run with the same
seed and count makes the same programs; --show K prints program K and
exits. Each program calls built-ins chosen from the whole table (every
number but the few listed in EXCLUDED) with argument lists of random length
drawn from edge values: negative, zero and huge numbers, NaN and infinities,
containers of every type, removed containers, the screen, the event and
system containers, engine objects (mutexes, streams, file lists, MIDI
clients, synth slots, filters), code values, and the audio callback's
buffers. Script threads, the audio callback and the OpenGL callback run
their own random calls while the main program waits for them, so that
every container use is ordered as the language asks (containers are shared
memory without locks; see the thread bodies below). Some programs also let
one thread remove synth instances, file lists, streams and filters while
other threads use them (setting and clearing the audio callback among
them, and saving a playing instance while its controllers change), and
some end with locks still taken (see removal_race and end_inside_locks).
The audio callback sometimes clears or replaces itself. Race scenes (see
RACES) let threads resize, remove or replace the container another draws
on, shows, uploads or copies from, reallocate the synth storage that views
show, flood the thread slots, set the audio callback from two threads or
from itself, save a playing instance and build nets of many Samplers;
--races picks the scenes.

The first failing program, its output and the log are kept in --keep (a
temporary folder by default). With --keep-going every program runs and the
end lists each kind of finding met, with how many programs met it and the
first of them (kept): a stop of the checked builds' watch by the watch's
own line, any other report by its summary line. Exit status: 0 when every
program passed, 1 on a finding, 2 when the application could not be
started. --self-test checks how findings are told apart.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))

# Built-ins that wait for a person or leave the sandbox; the rest of the
# table is called, some with bounded arguments (see BOUNDED).
EXCLUDED = {
    "file_dialog": "waits for the user to pick a file",
    "prefs_dialog": "waits for the user to close the dialog",
    "textinput_dialog": "waits for the user's text",
    "webserver_dialog": "waits for the user to close the transfer window",
    "midiopt_dialog": "waits for the user to close the dialog",
    "open_url": "hands links to the desktop's browser",
    "exit": "ends the run before the program's end",
}

# Built-ins that legitimately wait or work as long as they are told: their
# waiting arguments are kept short, the others stay random.
BOUNDED = {
    "sleep": lambda g: [str(g.rng.choice([0, 1, 2, 5]))],
    # Work grows with the kernel times the image: the screen as the kernel
    # of the screen is some 10^11 steps, the program's own endless loop.
    "conv_filter": lambda g: [g.arg(), g.arg(), g.rng.choice(["one", "tris", "i32", "vtx", "f32", "gone"])]
    + g.args(g.rng.randint(0, 7)),
    "frame": lambda g: [str(g.rng.choice([0, 1]))] + g.args(g.rng.randint(0, 4)),
    "thread_destroy": lambda g: [g.arg(), str(g.rng.choice([0, 1, 10, 200, -10]))],
    # Waits until the mutex is free; a mutex that no thread will free
    # would hold the main program forever, so only threads lock.
    "mutex_lock": None,
}

INTS = [0, 1, -1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 100, 127, 128, 129, 255, 256, 257,
        1000, 4095, 4096, 8191, 8192, 32767, 32768, 65535, 65536, 65537, 1 << 20, 1 << 24, (1 << 30) + 1,
        2147483647, -2147483648, -2, -3, -7, -100, -255, -32768, -65536, -(1 << 24), -(1 << 30)]
FLOATS = ["0.0", "-0.0", "0.5", "-0.5", "1.5", "-1.5", "3.7", "255.9", "65536.5", "1000000.0", "-1000000.0",
          "100000000000000000000.0", "-100000000000000000000.0", "0.000001", "(0.0 / 0.0)", "(1.0 / 0.0)",
          "(-1.0 / 0.0)", "2147483648.0", "-2147483904.0"]
CONSTS = ["GL_SCREEN", "GL_ZBUF", "EVT", "OS_NAME", "ARCH_NAME", "LANG_NAME", "CURRENT_PATH", "USER_PATH",
          "TEMP_PATH", "INT8", "INT16", "INT32", "INT64", "FLOAT32", "FLOAT64", "PIXEL", "WHITE", "RED",
          "RESIZE_INTERP2", "RESIZE_COLOR_INTERP2", "RESIZE_UNSIGNED_INTERP2", "CFLAG_INTERP", "GL_NPOT",
          "GL_TRIANGLES", "GL_TRIANGLE_STRIP", "GL_LINES", "GL_POINTS", "GL_SRC_ALPHA", "GL_ONE_MINUS_SRC_ALPHA",
          "GL_SHADER_SOLID", "GL_SHADER_TEX_RGB_GRAD", "GL_MAX_TEXTURE_SIZE", "FORMAT_PNG", "FORMAT_JPEG",
          "FORMAT_GIF", "FORMAT_WAVE", "FORMAT_TUROCONTAINER", "FORMAT_RAW", "FORMAT_FLAC", "FORMAT_OGG",
          "LOAD_AS_RAW", "LOAD_FIRST_FRAME", "SEEK_END", "OP_ADD", "OP_DIV", "OP_LSHIFT", "OP_RAND", "OP_SIN8",
          "OP_H_FLIP", "OP_COLOR_DIV", "OP_MUL_DIV", "SMP_INFO_SIZE", "EFF_VBLUR", "EFF_SPREAD_DOWN",
          "CV_INIT_FLAG_OFFLINE", "NOTECMD_PLAY", "NOTECMD_SET_PITCH", "CV_TIME_MAP_FRAMECNT", "MIDI_PORT_READ",
          "MIDI_PORT_WRITE", "MIDI_NO_DEVICE", "CLIPBOARD_TYPE_IMAGE", "CONV_FILTER_COLOR", "JPEG_TWOPASS",
          "GIF_DITHER", "Z_BEST_COMPRESSION", "THREAD_FLAG_AUTO_DESTROY", "TOP", "RIGHT", "BOTTOM"]
# Names the file built-ins may get: every one stays inside the sandbox.
TEXTS = ['"abc"', '"fz.txt"', '"1:/fz.bin"', '"3:/fz.png"', '"3:/fz.wav"', '"1:/fz.turocont"', '"1:/"',
         '"3:/"', '"1:/fzdir/"', '"rb"', '"wb"', '"r+b"', '"w+b"', '"a"', '"%d %s %f %x %c %% %5.2f %-8d"',
         '"%s%s%s%s"', '"x"', '"#FF00FF"', '"0x7fffffff"', '"-2147483649"', '"1.5e38"', '"void main() {}"',
         '"0:/fz.bin"', '"fz"', '"txt/png/wav"']

# Containers made by the prelude: (name, text). Every program starts with them.
PRELUDE = [
    "i8 = new(16, 4, INT8) clean(i8, 65)",
    "i16 = new(8, 8, INT16) clean(i16, -3)",
    "i32 = new(8, 8, INT32) clean(i32, 7)",
    "i64 = new(4, 4, INT64) clean(i64)",
    "f32 = new(16, 1, FLOAT32) clean(f32, 0.5)",
    "f64 = new(4, 2, FLOAT64) clean(f64)",
    "px = new(32, 24, PIXEL) clean(px, RED)",
    "one = new(1, 1, INT32) clean(one)",
    "big = new(256, 256, INT8) clean(big, 33)",
    "txt = new(12, 1, INT8) sprintf(txt, \"hello %d\", 42)",
    "alpha = new(32, 24, INT8) clean(alpha, 128)",
    "zb = new(64, 64, INT32) clean(zb)",
    "gone = new(4, 4, INT32) remove(gone)",
    "scr = get_screen()",
    "mtx = mutex_create()",
    "mtx2 = mutex_create()",
    "fw = fopen(\"1:/fz_stream.bin\", \"w+b\")",
    "fm = fopen_mem(i8)",
    "fl = new_flist(\"1:/\", -1)",
    "mc = midi_open_client(\"fz\")",
    "flt = new_filter(4)",
    "xo = xoshiro256_new()",
    "anim = new(8, 8, PIXEL) clean(anim) create_anim(anim) pack_frame(anim) clone_frame(anim) pack_frame(anim)",
    "prog = gl_new_prog(GL_SHADER_SOLID, GL_SHADER_GRAD)",
    "vtx = new(3, 3, FLOAT32) clean(vtx, 10.0)",
    "tris = new(8, 1, INT32) clean(tris) tris[1] = 1 tris[2] = 2 tris[5] = 255",
    "cv = -1 abl = -1 ab0 = -1 ab1 = -1 ain = -1 h0 = -1 h1 = -1 h2 = -1 h3 = -1 h4 = -1 h5 = -1 h6 = -1 h7 = -1",
    "gcalls = 0 acalls = 0",
]
POOL = ["i8", "i16", "i32", "i64", "f32", "f64", "px", "one", "big", "txt", "alpha", "zb", "gone", "scr", "mtx",
        "mtx2", "fw", "fm", "fl", "mc", "flt", "xo", "anim", "prog", "vtx", "tris", "cv", "abl", "ab0", "ab1",
        "ain", "h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7"]
RESULTS = ["h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "cv"]
# Built-ins that run a function on another thread, and the body each gets.
BODIES = {"thread_create": "tfn", "set_gl_callback": "gfn", "set_audio_callback": "afn"}
# Race scenes (see Gen.race_scene).
RACES = {
    "drawn_changed": "a thread draws while another resizes, removes or replaces its screen and image",
    "shown_changed": "frame() while another thread changes the shown container",
    "gl_image_changed": "the OpenGL callback draws an image that another thread changes",
    "audio_source_changed": "the audio callback copies from a sample another thread changes",
    "cell_view_reallocated": "cells written through a view while another thread reallocates the pattern",
    "link_view_reallocated": "a link list read through a view while another thread grows and frees it",
    "flist_removed": "a file list removed with remove() while other threads step through it",
    "stream_container_removed": "a memory stream closed after its container was removed",
    "two_frames": "two threads calling frame()",
    "thread_flood": "threads creating and destroying threads; two waiters on one thread",
    "audio_setters": "two threads setting the audio callback; a callback clearing itself",
    "save_while_playing": "saves of a playing instance while another thread sets controllers",
    "many_samplers": "a net of 64 and more Samplers",
    "elements_changed": "a thread writes and reads elements while another resizes, converts, turns or replaces the container",
    "text_printed": "sprintf grows a text that another thread resizes, copies from or replaces",
    "saved_changed": "save() of a picture that another thread resizes, turns, converts or replaces",
    "bulk_changed": "op_cn, op_cc, clean, copy and fills on a container another thread changes",
    "read_blocked": "a read that waits on a pipe into a container another thread changes or removes",
}


def builtin_names():
    """The built-in names in number order, from the compiler's vocabulary."""
    text = open(os.path.join(SOURCE, "script", "tur_vocab.cpp"), encoding="utf-8").read()
    body = re.search(r"tur_builtin_names\[TUR_BUILTIN_NAMES\] = \{(.*?)\};", text, re.S).group(1)
    names = re.findall(r'"([a-z0-9_]+)"', body)
    if len(names) != 350:
        sys.exit("expected 350 built-in names, found %d" % len(names))
    return names


class Gen:
    """One program, made from its own seed."""

    def __init__(self, seed, names, calls, races=None):
        self.rng = random.Random(seed)
        self.names = [n for n in names if n not in EXCLUDED]
        self.calls = calls
        self.races = sorted(RACES) if races is None else races

    # Arguments ---------------------------------------------------------------

    def arg(self, pool=None):
        r = self.rng.random()
        if r < 0.40:
            return self.rng.choice(pool or POOL)
        if r < 0.62:
            return str(self.rng.choice(INTS))
        if r < 0.72:
            return self.rng.choice(FLOATS)
        if r < 0.84:
            return self.rng.choice(CONSTS)
        if r < 0.95:
            return self.rng.choice(TEXTS)
        return self.rng.choice(["afn", "gfn", "tfn", "-1", "(h0 + 1)", "get_screen()", "abl[0]"])

    def args(self, count, pool=None):
        return [self.arg(pool) for _ in range(count)]

    def count(self):
        r = self.rng.random()
        if r < 0.75:
            return self.rng.randint(0, 5)
        return self.rng.randint(6, 14)

    def call(self, name, pool=None):
        if name in BOUNDED and BOUNDED[name]:
            a = BOUNDED[name](self)
        else:
            a = self.args(self.count(), pool)
        return "%s(%s)" % (name, ", ".join(a))

    # Statements --------------------------------------------------------------

    def statement(self):
        r = self.rng.random()
        if r < 0.06:
            c = self.rng.choice(POOL)
            return "%s[%s] = %s" % (c, self.rng.choice(INTS), self.arg())
        if r < 0.09:
            return "h%d = %s[%s]" % (self.rng.randint(0, 7), self.rng.choice(POOL), self.rng.choice(INTS))
        if r < 0.11:
            return self.threads()
        if r < 0.13:
            return self.gl_frames()
        if r < 0.15:
            return self.audio()
        if r < 0.19:
            return self.screen_change()
        if r < 0.205:
            return self.removal_race()
        if r < 0.22 and self.races:
            return self.race_scene(self.rng.choice(self.races))
        name = self.rng.choice(self.names)
        if name == "mutex_lock":
            name = "mutex_trylock"
        if name in BODIES:
            return self.installs(name)
        text = self.call(name)
        if self.rng.random() < 0.45:
            text = "%s = %s" % (self.rng.choice(RESULTS), text)
        return text

    def installs(self, name):
        """A built-in that runs a function on another thread gets the body
        written for that thread (any other code value becomes it), and the
        main program waits while it runs, as in threads(), gl_frames() and
        audio(): a thread body on the audio thread, or a drawing body beside
        the main program, would share containers without order."""
        a = [BODIES[name] if x in ("afn", "gfn", "tfn") else x for x in self.args(self.count())]
        if name == "thread_create":
            return "h7 = thread_create(%s) thread_destroy(h7, 3000)" % ", ".join(a)
        if name == "set_gl_callback":
            return "set_gl_callback(%s) frame(0) frame(0) set_gl_callback(-1)" % ", ".join(a)
        return ("acalls = 0 set_audio_callback(%s)\n"
                "aw = 0 while acalls < 3 && aw < 300 { sleep(2) aw + 1 }\n"
                "set_audio_callback(-1)") % ", ".join(a)

    def threads(self):
        """Two or three threads run together while the main program waits."""
        k = self.rng.randint(2, 3)
        # Locks the main program took with mutex_trylock are let go first, so
        # that the threads' mutex_lock calls end.
        lines = ["uu = 0 while uu < 64 { mutex_unlock(mtx) mutex_unlock(mtx2) uu + 1 }"]
        lines += ["t%d = thread_create(tfn, %d)" % (i, i) for i in range(k)]
        lines += ["thread_destroy(t%d, 3000)" % i for i in range(k)]
        return "\n".join(lines)

    def screen_change(self):
        """A container becomes the screen, something changes it, and the
        program draws: the screen must follow the change or be let go."""
        c = self.rng.choice(["px", "i32", "f32", "one", "big", "txt", "scr", "ab0", "h0", "h1", "gone"])
        change = self.rng.choice([
            'sprintf({c}, "%s%s", big, txt)', 'sprintf2({c}, 5000, 0, "%d", 7)', "num_to_str({c}, 12345678, 10, 100)",
            "strcat({c}, big)", "convert_type({c}, INT8)", "convert_type({c}, INT16)", "convert_type({c}, FLOAT32)",
            "convert_type({c}, INT64)", "resize({c}, 3, 3)", "resize({c}, 2000, 1000, INT8)",
            "resize({c}, 5, 7, PIXEL, RESIZE_INTERP2)", "rotate({c}, 1)", "clean({c})", "remove({c})",
            "set_flags({c}, 2)", "reset_flags({c}, -1)", "midi_get_event(mc, 0, {c})", "unpack_frame({c})",
            "zlib_unpack({c})", "h7 = fopen_mem({c}) fputs(big, h7) fclose(h7)", "copy({c}, big)",
            "set_alpha({c}, alpha)", "create_anim({c}) pack_frame({c}) resize({c}, 1, 1) unpack_frame({c})"])
        draw = self.call(self.rng.choice(["clear", "fbox", "box", "line", "dot", "print", "turo", "triangles3d",
                                          "effector", "color_gradient", "get_dot", "split_rgb", "frame"]))
        return "set_screen(%s) %s %s set_screen(scr)" % (c, change.replace("{c}", c), draw)

    def gl_frames(self):
        return "set_gl_callback(gfn, %s) frame(0) frame(0) set_gl_callback(-1)" % self.arg()

    def audio(self):
        rate = self.rng.choice([0, 8000, 22050, 44100, 192000, 2147483647])
        typ = self.rng.choice(["INT16", "FLOAT32", "INT8", "INT32", "INT64"])
        ch = self.rng.choice([1, 2, 3, 0])
        # The callback runs on the audio thread: the main program sleeps
        # until it has run a few times, then stops it.
        return ("acalls = 0 set_audio_callback(afn, %s, %d, %s, %d)\n"
                "aw = 0 while acalls < 3 && aw < 300 { sleep(2) aw + 1 }\n"
                "set_audio_callback(-1)") % (self.arg(), rate, typ, ch)

    # Removal from one thread while others use ----------------------------------
    #
    # Engine objects that a program shares between threads by number (synth
    # instances, file lists, streams, filters): one thread removes and
    # remakes them while others call on them. A wrong program, but one that
    # may not crash the application. Every container a racing thread touches
    # is its own or the object's: the objects' containers are the engine's
    # business.

    CV_FLAGS = ["0", "CV_INIT_FLAG_OFFLINE", "CV_INIT_FLAG_OFFLINE", "CV_INIT_FLAG_ONE_THREAD",
                "CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD"]

    def race_objects(self):
        """The main program's lines that make the shared objects."""
        return ("rq = 0 rs = cv_new(22050, %s) rl = new_flist(\"1:/\", -1) rf = new_filter(4)"
                " rmb = new(64, 1, INT8) clean(rmb, 67) rm = fopen_mem(rmb) rw = fopen(\"1:/fz_race.bin\", \"w+b\")"
                % self.rng.choice(self.CV_FLAGS))

    def race_user_body(self):
        """Calls on the shared objects, in a loop until the main program says stop."""
        def cv():
            return self.rng.choice(["rs", "rs", "rs", "(rs + 1)", "0"])

        forms = [
            lambda: "cv_lock(%s) cv_new_module(%s, \"Generator\") cv_unlock(%s)" % ((cv(),) * 3),
            lambda: "$r = cv_lock(rs) $m = cv_new_module(rs, \"Amplifier\") cv_connect_module(rs, $m, 0)"
                    " cv_remove_module(rs, $m) if $r == 0 { cv_unlock(rs) }",
            lambda: "cv_lock(rs) cv_new_pattern(rs, -1, 0, 0, 4, 16) cv_remove_pattern(rs, 0) cv_unlock(rs)",
            lambda: "cv_new_module(%s, \"Generator\")" % cv(),
            lambda: "cv_render(%s, $o, %d)" % (cv(), self.rng.choice([0, 16, 64])),
            lambda: "cv_render(rs, $o, 32, 0, 0, $i, %d)" % self.rng.choice([1, 2, 2147483647, -1]),
            lambda: "cv_play(%s) cv_stop(%s)" % (cv(), cv()),
            lambda: "cv_get_status(%s) cv_get_number_of_modules(%s) cv_get_module_name(%s, 0)" % (cv(), cv(), cv()),
            lambda: "cv_send_event(%s, 0, 60, 129, 2) cv_set_module_ctl_value(%s, 1, 0, 100)" % (cv(), cv()),
            lambda: "$v = cv_get_module_inputs(%s, 0) $v = cv_get_pattern_data(%s, 0)" % (cv(), cv()),
            lambda: "cv_fsave(rs, rm) cv_fsave(rs, rw)",
            lambda: "$r = cv_lock(rs) cv_fload_module(rs, rm) cv_fload(rs, rw) if $r == 0 { cv_unlock(rs) }",
            lambda: "flist_next(rl) get_flist_name(rl) get_flist_type(rl)",
            lambda: "flist_next(rl) flist_next(rl) flist_next(rl)",
            lambda: "init_filter(rf, $ca, $cb) apply_filter(rf, $o, $i)",
            lambda: "reset_filter(rf) apply_filter(rf, $o, $i, 0, 0, %d)" % self.rng.choice([0, 7, 2147483647]),
            lambda: "fputs($t, rm) fwrite($t, 16, rw) fseek(rm, 0, SEEK_SET) fread($t, 8, rm)",
            lambda: "ftell(rm) feof(rw) fflush(rw) fgetc(rm)",
            # The callback's threads take turns; one that clears itself
            # leaves its slot to the next setter.
            lambda: "set_audio_callback(rafn, %d, 44100, INT16, 2) sleep(1) set_audio_callback(-1)"
                    % self.rng.choice([0, 1]),
            lambda: "$r = cv_lock(rs) $m = cv_new_module(rs, \"SpectraVoice\") cv_connect_module(rs, $m, 0)"
                    " if $r == 0 { cv_unlock(rs) } cv_play(rs) cv_set_module_ctl_value(rs, $m, 8, $k & 15)"
                    " cv_set_module_ctl_value(rs, $m, 10, $k & 255) cv_fsave(rs, rm)",
        ]
        out = ["$o = new(256, 1, INT16) clean($o)", "$i = new(512, 1, INT16) clean($i, 100)",
               "$ca = new(2, 1, FLOAT32) clean($ca, 0.5)", "$cb = new(1, 1, FLOAT32) clean($cb, 0.25)",
               "$t = new(40, 1, INT8) clean($t, 70) $t[39] = 0", "$k = 0"]
        body = [self.rng.choice(forms)() for _ in range(self.rng.randint(2, 6))]
        out.append("while rq == 0 && $k < 2000 {\n        %s\n        $k + 1\n    }" % "\n        ".join(body))
        # A thread may end inside the instance's lock: it is released then.
        if self.rng.random() < 0.3:
            out.append("cv_lock(rs)")
        return "\n    ".join(out)

    def race_remover_body(self):
        """Removes and remakes the shared objects, with or without the lock."""
        forms = [
            lambda: "cv_lock(rs) cv_remove(rs) rs = cv_new(22050, %s)" % self.rng.choice(self.CV_FLAGS),
            lambda: "cv_remove(rs) rs = cv_new(22050, %s)" % self.rng.choice(self.CV_FLAGS),
            lambda: "$r = rs cv_lock($r) cv_lock($r) cv_remove($r) cv_unlock($r) rs = cv_new(0, CV_INIT_FLAG_OFFLINE)",
            lambda: "remove_flist(rl) rl = new_flist(\"1:/\", %s)" % self.rng.choice(["-1", "\"txt\"", "0"]),
            lambda: "remove_filter(rf) rf = new_filter(%d)" % self.rng.choice([1, 4, 16]),
            lambda: "fclose(rm) rm = fopen_mem(rmb)",
            lambda: "fclose(rw) rw = fopen(\"1:/fz_race.bin\", \"a\")",
            lambda: "sleep(%d)" % self.rng.choice([0, 1]),
        ]
        body = [self.rng.choice(forms)() for _ in range(self.rng.randint(2, 5))]
        return "$k = 0\n    while rq == 0 && $k < 500 {\n        %s\n        $k + 1\n    }" % (
            "\n        ".join(body))

    def removal_race(self):
        """A remover and one or two users run together; the main program
        stops them, then removes what is left (the VM's end would too)."""
        users = self.rng.randint(1, 2)
        lines = [self.race_objects()]
        lines += ["r%d = thread_create(rufn, %d)" % (i, i) for i in range(users)]
        lines.append("r9 = thread_create(rrfn, 0)")
        lines.append("sleep(%d) rq = 1" % self.rng.choice([5, 20, 60]))
        lines += ["thread_destroy(r%d, 5000)" % i for i in list(range(users)) + [9]]
        lines.append("cv_remove(rs) remove_flist(rl) remove_filter(rf) fclose(rm) fclose(rw)")
        return "\n".join(lines)

    def end_inside_locks(self):
        """The program's last lines when it ends with locks taken: a thread
        that ended inside cv_lock and a mutex, and the main program inside
        cv_lock of an online or offline instance."""
        flags = self.rng.choice(self.CV_FLAGS)
        return "\n".join([
            "uu = 0 while uu < 64 { mutex_unlock(mtx) mutex_unlock(mtx2) uu + 1 }",
            "ec = cv_new(0, %s)" % flags,
            "el = thread_create(lfn, ec) thread_destroy(el, 5000)",
            # The thread's locks are free again (trylock: a stuck thread of
            # an earlier statement may hold the mutex).
            "cv_lock(ec) cv_unlock(ec) mutex_trylock(mtx2) mutex_unlock(mtx2)",
            "cv_lock(ec) cv_lock(%s)" % self.rng.choice(["ec", "cv", "0", "h0"]),
        ])

    # Race scenes ----------------------------------------------------------------
    #
    # Threads that change what another thread uses: the container it draws on
    # or uploads, the image it draws, the sample the audio callback copies
    # from, the synth storage a view shows. Only changes the engine orders
    # with the uses are made (new, remove, resize, rotate, convert_type,
    # set_screen, the synth's edits inside cv_lock), and no two threads touch
    # the same elements through the program, so a report is still the
    # engine's. The other scenes flood the thread slots, set the audio
    # callback from two threads (and clear it from inside), save an instance
    # that plays while its controllers change, and build a net of many
    # Samplers. Each scene's functions are written once per program (x...).

    def race_functions(self):
        """The scenes' thread bodies and callbacks, written for this program."""
        rng = self.rng
        size = lambda: str(rng.choice([1, 2, 3, 7, 16, 33, 64, 100, 300]))

        def draws():
            forms = ["clear(#102030)", "fbox(-50, -40, 300, 200, RED)", "box(-9, -9, 500, 3, WHITE)",
                     "line(-300, -200, 300, 200, #00FF00)", "dot(3, 4, RED)", "get_dot(1, 1)",
                     "turo(xi, 0, 0)", "turo(xi, 7, -5, WHITE, 3, 2)", "turo(xi, 0, 0, #808080, 1, 1, 1, 1, 9, 9)",
                     "effector(EFF_NOISE, 32, WHITE)", "effector(EFF_VBLUR, 3, 0, -20, -20, 40, 40)",
                     "color_gradient(RED, 255, WHITE, 128, RED, 255, WHITE, 255)", "print(txt, 0, 0)",
                     "t_rotate(1, 0, 0, 1) fbox(-5, -5, 10, 10, RED) t_reset()", "triangles3d(vtx, tris)"]
            return " ".join(rng.choice(forms) for _ in range(rng.randint(2, 6)))

        def changes():
            forms = ["$o = xs xs = new(%s, %s, PIXEL) set_screen(xs) remove($o)" % (size(), size()),
                     "resize(xs, %s, %s)" % (size(), size()),
                     "resize(xs, %s, %s, PIXEL, RESIZE_COLOR_INTERP2)" % (size(), size()),
                     "rotate(xs, %d)" % rng.randint(1, 3),
                     "convert_type(xs, INT8) convert_type(xs, PIXEL) set_screen(xs)",
                     "remove(xs) xs = new(%s, %s, PIXEL) set_screen(xs)" % (size(), size()),
                     "$o = xi xi = new(%s, %s, PIXEL) remove($o)" % (size(), size()),
                     "resize(xi, %s, %s)" % (size(), size()), "rotate(xi, 1)",
                     "convert_type(xi, FLOAT32) convert_type(xi, PIXEL)", "set_screen(xs)", "sleep(0)"]
            return " ".join(rng.choice(forms) for _ in range(rng.randint(1, 4)))

        def samples():
            forms = ["$o = xm xm = new(%s, 1, INT16) remove($o)" % rng.choice([16, 512, 4096]),
                     "resize(xm, %s)" % rng.choice([1, 100, 8192]), "convert_type(xm, FLOAT32) convert_type(xm, INT16)",
                     "rotate(xm, 2)", "sleep(0)"]
            return " ".join(rng.choice(forms) for _ in range(rng.randint(1, 3)))

        def edits():
            forms = ["cv_set_pattern_size(xc, xp, %d, %d)" % (rng.choice([1, 4, 16, 33]), rng.choice([1, 16, 64, 300])),
                     "cv_set_pattern_size(xc, xp, %d)" % rng.choice([2, 8, 64]),
                     "cv_remove_pattern(xc, xp) xp = cv_new_pattern(xc, -1, 0, 0, 4, 16)",
                     "xp2 = cv_new_pattern(xc, xp, 9, 0) cv_remove_pattern(xc, xp2)", "cv_set_pattern_xy(xc, xp, 3, 4)"]
            return "cv_lock(xc) %s cv_unlock(xc)" % " ".join(rng.choice(forms) for _ in range(rng.randint(1, 3)))

        out = []
        out.append("fn xdraw($id, $d) { $k = 0 while xq == 0 && $k < 20000 { %s $k + 1 } }" % draws())
        out.append("fn xchange($id, $d) { $k = 0 while xq == 0 && $k < 2000 { %s $k + 1 } }" % changes())
        out.append("fn xframe($id, $d) { $k = 0 while xq == 0 && $k < 200 { set_screen(xs) frame(0%s) $k + 1 } }"
                   % rng.choice(["", ", 0, 0, 8, 8", ", -4, -4, 1000, 1000"]))
        out.append("fn xgl($d) { set_screen(GL_SCREEN) %s xg + 1 set_screen(scr) }"
                   % rng.choice(["turo(xi, 0, 0)", "turo(xi, 5, 5, WHITE, 2, 2) clear(RED)", "clear(RED) turo(xi, -3, 4)"]))
        out.append("fn xaudio($s, $d, $buf, $frames, $time, $in, $lat) { $ch = $buf[0] %s xa + 1 ret(1) }"
                   % rng.choice(["copy($ch, xm)", "copy($ch, xm, 0, 0, $frames, 1, 2)", "copy($ch, xm, 3, 1, $frames, 1, 0)"]))
        out.append("fn xsamp($id, $d) { $k = 0 while xq == 0 && $k < 5000 { %s $k + 1 } }" % samples())
        out.append("fn xview($id, $d) { while xq == 0 { $c = cv_get_pattern_data(xc, xp) $k = 0 "
                   "while $k < %d && xq == 0 { $c[$k] = 60 h5 = $c[$k + 1] $k + 1 } remove($c) } }"
                   % rng.choice([8, 100, 4096]))
        out.append("fn xedit($id, $d) { $k = 0 while xq == 0 && $k < 3000 { %s $k + 1 } }" % edits())
        # The reader of a link list looks at its first entry only: later
        # links and the removal of the list's own module never write it.
        out.append("fn xlinks($id, $d) { while xq == 0 { $v = cv_get_module_inputs(xc, xlast) "
                   "if $v >= 0 { h6 = $v[0] + $v[0] remove($v) } } }")
        out.append("fn xlinker($id, $d) {\n    $ms = new(9, 1, INT32)\n    while xq == 0 {\n"
                   "        cv_lock(xc) $t = cv_new_module(xc, \"Amplifier\") cv_unlock(xc) $ms[0] = $t xlast = $t\n"
                   "        $j = 1 while $j < 9 { cv_lock(xc) $m = cv_new_module(xc, \"Amplifier\") "
                   "cv_connect_module(xc, $m, $t) cv_unlock(xc) $ms[$j] = $m $j + 1 }\n"
                   "        xlast = 0 $j = 0 while $j < 9 { cv_lock(xc) cv_remove_module(xc, $ms[$j]) cv_unlock(xc) $j + 1 }\n"
                   "    }\n    remove($ms)\n}")
        out.append("fn xstep($id, $d) { while xq == 0 { $x = xl flist_next($x) get_flist_name($x) get_flist_type($x) } }")
        out.append("fn xlremove($id, $d) { $k = 0 while xq == 0 && $k < 3000 { $o = xl xl = new_flist(\"1:/none/\", \"\") "
                   "remove($o) $k + 1 } }")
        out.append("fn xtiny($id, $d) { xn + 1 }")
        out.append("fn xmaker($id, $d) { $k = 0 while $k < %d { $t = thread_create(xtiny, 0, THREAD_FLAG_AUTO_DESTROY) "
                   "if ($k & %d) == 0 { thread_destroy($t, %d) } $k + 1 } }"
                   % (rng.choice([20, 100]), rng.choice([0, 3, 15]), rng.choice([0, 1, 100])))
        out.append("fn xworker($id, $d) { sleep(%d) }" % rng.choice([0, 1, 20]))
        out.append("fn xjoiner($id, $d) { thread_destroy(xw%s) }" % rng.choice(["", ", 100", ", 0"]))
        out.append("fn xafn($s, $d, $buf, $frames, $time, $in, $lat) { ret(%d) }" % rng.choice([0, 1]))
        out.append("fn xsetter($id, $d) { $k = 0 while $k < %d { set_audio_callback(xafn, 0, 44100, INT16, 2) "
                   "sleep(%d) set_audio_callback(-1) $k + 1 } }" % (rng.choice([5, 30]), rng.choice([0, 1])))
        out.append("fn xself($s, $d, $buf, $frames, $time, $in, $lat) { xa + 1 if xa == %d { xr = set_audio_callback(%s) } ret(0) }"
                   % (rng.choice([1, 3, 5]), rng.choice(["-1", "xafn, 0, 22050, FLOAT32, 1"])))
        out.append("fn xsaver($id, $d) { $b = new(1, 1, INT8) $f = fopen_mem($b) $k = 0 "
                   "while xq == 0 && $k < 200 { cv_fsave(xc, $f) fseek($f, 0, SEEK_SET) $k + 1 } fclose($f) remove($b) }")
        # Element access without order beside changes: each container has
        # one writer, and the others only change it (a change's copy of the
        # values races with the writes by the program's doing; the engine's
        # records and blocks must stay sound).
        def change_of(v, types):
            forms = ["resize(%s, %s, %s)" % (v, size(), size()), "resize(%s, %s)" % (v, size()),
                     "rotate(%s, %d)" % (v, rng.randint(1, 3)),
                     "convert_type(%s, %s) convert_type(%s, %s)" % (v, rng.choice(types), v, types[0]),
                     "$o = %s %s = new(%s, %s, %s) remove($o)" % (v, v, size(), size(), types[0]),
                     "set_prop(%s, \"p\", $k) get_prop(%s, \"p\")" % (v, v), "sleep(0)"]
            return " ".join(rng.choice(forms) for _ in range(rng.randint(1, 3)))
        out.append("fn xewrite($id, $d) { $k = 0 while xq == 0 { $n = get_size(xe) $i = 0 while $i < %d { xe[$i] = $k + $i "
                   "xe[$i * 3 %% 7, $i %% 5] = $i $i + 1 } $k + 1 } }" % rng.choice([16, 300, 5000]))
        out.append("fn xeread($id, $d) { while xq == 0 { $i = 0 $s = 0 while $i < %d { $s + xf[$i] $i + 1 } h7 = $s } }"
                   % rng.choice([16, 300, 5000]))
        out.append("fn xechange($id, $d) { $k = 0 while xq == 0 && $k < 3000 { %s %s $k + 1 } }"
                   % (change_of("xe", ["INT16", "INT8", "FLOAT32", "INT32"]), change_of("xf", ["INT32", "INT8", "FLOAT32"])))
        out.append("fn xprint($id, $d) { $k = 0 while xq == 0 { sprintf(xt, \"%%d: %%s and %%d %%d\", $k, xname, $k * 3, %s) "
                   "sprintf2(xt, %s, 1, \"[%%d]\", $k) $k + 1 } }" % (rng.choice(["$k", "-1", "xq"]), rng.choice(["0", "5", "200"])))
        out.append("fn xtchange($id, $d) { $c = new(64, 1, INT8) $k = 0 while xq == 0 && $k < 3000 { %s $k + 1 } remove($c) }"
                   % " ".join(rng.choice(["resize(xt, %s)" % size(), "convert_type(xt, INT16) convert_type(xt, INT8)",
                                          "$o = xt xt = new(%s, 1, INT8) remove($o)" % size(),
                                          # (a fresh text only: values written before
                                          # it is handed over through a global would
                                          # race with the reader by the program's doing)
                                          "$o = xname xname = new(%s, 1, INT8) remove($o)" % size(),
                                          "resize(xname, %s)" % size(), "sleep(0)"]) for _ in range(rng.randint(1, 3))))
        out.append("fn xsave($id, $d) { $k = 0 while xq == 0 && $k < 300 { save(xi, \"1:/fz_save.%s\", %s) $k + 1 } }"
                   % rng.choice([("png", "FORMAT_PNG"), ("jpg", "FORMAT_JPEG"), ("bin", "FORMAT_RAW"), ("gif", "FORMAT_GIF")]))
        out.append("fn xichange($id, $d) { $k = 0 while xq == 0 && $k < 3000 { %s $k + 1 } }"
                   % change_of("xi", ["PIXEL", "INT8", "FLOAT32"]))
        out.append("fn xbulk($id, $d) { $k = 0 while xq == 0 { %s $k + 1 } }"
                   % " ".join(rng.choice(["op_cn(OP_ADD, xe, 1)", "op_cn(OP_H_FLIP, xe, 0)", "op_cc(OP_COPY, xe, xf)",
                                          "op_cc(OP_ADD, xe, xf, 1, 1, 5, 5)", "clean(xe, 3)", "clean(xe, 1, 2, 10)",
                                          "copy(xe, xf)", "copy(xe, xf, 3, 1, 100, 2, 1)",
                                          "copy_and_resize(xe, xe, 0, 0, 0, 0, 0, 0, 8, 8)",
                                          "replace_values(xe, xf)"]) for _ in range(rng.randint(2, 5))))
        # (It reads to the end: the writer never meets a closed pipe.) The
        # name and modes are the scene's own containers (see race_scene).
        out.append("fn xpipe($id, $d) { $f = fopen(xfifo, xrmode) xo = 1 h6 = fread(xr, %d, $f) "
                   "h5 = fgets(xr, %d, $f) $b = new(4096, 1, INT8) while fread($b, 4096, $f) > 0 { } remove($b) "
                   "fclose($f) }" % (rng.choice([1, 100, 65536]), rng.choice([16, 4000])))
        out.append("fn xrchange($id, $d) { $k = 0 while xq == 0 && $k < 300 { %s $k + 1 } }"
                   % change_of("xr", ["INT8", "INT16", "FLOAT32"]))
        out.append("fn xsetctl($id, $d) { $k = 0 while xq == 0 && $k < 20000 { cv_set_module_ctl_value(xc, %s, $k & 7, $k & 255) "
                   "$k + 1 } }" % rng.choice(["xg1", "xg2"]))
        return out

    def race_scene(self, kind):
        """One scene: its objects, its threads for a short while, then the
        stop and what is left removed."""
        rng = self.rng
        wait = "sleep(%d) xq = 1" % rng.choice([5, 20, 60])
        lines = ["xq = 0 xa = 0 xg = 0"]
        if kind in ("drawn_changed", "shown_changed", "gl_image_changed"):
            lines.append("xs = new(%d, %d, PIXEL) xi = new(16, 16, PIXEL) set_screen(xs)"
                         % (rng.choice([8, 64, 320]), rng.choice([8, 48, 240])))
            if kind == "drawn_changed":
                # One drawer: two would share the drawing state (transparency,
                # matrices) without order.
                lines.append("x1 = thread_create(xdraw, 0) x2 = thread_create(xchange, 0)")
            elif kind == "shown_changed":
                lines.append("x1 = thread_create(xframe, 0) x2 = thread_create(xchange, 0)")
            else:
                lines.append("set_gl_callback(xgl) x2 = thread_create(xchange, 0) x1 = -1")
                lines.append("k9 = 0 while k9 < 4 { frame(0) k9 + 1 }")
            lines.append(wait)
            lines.append("thread_destroy(x1, 3000) thread_destroy(x2, 3000) set_gl_callback(-1)")
            lines.append("set_screen(scr) remove(xs) remove(xi)")
        elif kind == "audio_source_changed":
            lines.append("xm = new(4096, 1, INT16) set_audio_callback(xaudio, 0, 44100, %s, 1)"
                         % rng.choice(["INT16", "FLOAT32"]))
            lines.append("x1 = thread_create(xsamp, 0)")
            lines.append("aw = 0 while xa < 3 && aw < 300 { sleep(2) aw + 1 }")
            lines.append(wait)
            lines.append("thread_destroy(x1, 3000) set_audio_callback(-1) remove(xm)")
        elif kind in ("cell_view_reallocated", "link_view_reallocated"):
            lines.append("xc = cv_new(22050, CV_INIT_FLAG_OFFLINE) xlast = 0")
            lines.append("cv_lock(xc) xp = cv_new_pattern(xc, -1, 0, 0, 4, 16) cv_unlock(xc)")
            if kind == "cell_view_reallocated":
                lines.append("x1 = thread_create(xview, 0) x2 = thread_create(xedit, 0)")
            else:
                lines.append("x1 = thread_create(xlinks, 0) x2 = thread_create(xlinker, 0)")
            lines.append(wait)
            lines.append("thread_destroy(x1, 5000) thread_destroy(x2, 5000) cv_remove(xc)")
        elif kind == "flist_removed":
            lines.append("xl = new_flist(\"1:/\", -1)")
            lines.append("x1 = thread_create(xstep, 0) x2 = thread_create(xlremove, 0) x3 = thread_create(xstep, 1)")
            lines.append(wait)
            lines.append("thread_destroy(x1, 5000) thread_destroy(x2, 5000) thread_destroy(x3, 5000) remove_flist(xl)")
        elif kind == "stream_container_removed":
            lines.append("xb = new(%d, 1, INT8) xf = fopen_mem(xb) remove(xb) xd = new(16, 1, INT8) clean(xd, 7) "
                         "fputs(txt, xf) h4 = fclose(xf) remove(xd)" % rng.choice([1, 16, 64]))
        elif kind == "two_frames":
            lines.append("xs = new(32, 32, PIXEL) set_screen(xs)")
            lines.append("x1 = thread_create(xframe, 0) x2 = thread_create(xframe, 1)")
            lines.append(wait)
            lines.append("thread_destroy(x1, 3000) thread_destroy(x2, 3000) set_screen(scr) remove(xs)")
        elif kind == "thread_flood":
            lines.append("xn = 0 x1 = thread_create(xmaker, 0) x2 = thread_create(xmaker, 1) x3 = thread_create(xmaker, 2)")
            lines.append("thread_destroy(x1, 20000) thread_destroy(x2, 20000) thread_destroy(x3, 20000)")
            lines.append("k9 = 0 while k9 < %d { xw = thread_create(xworker, 0) x4 = thread_create(xjoiner, 0) "
                         "thread_destroy(xw, 5000) thread_destroy(x4, 5000) k9 + 1 }" % rng.choice([1, 5, 10]))
        elif kind == "audio_setters":
            if rng.random() < 0.5:
                lines.append("x1 = thread_create(xsetter, 1) x2 = thread_create(xsetter, 2)")
                lines.append("thread_destroy(x1, 20000) thread_destroy(x2, 20000)")
            else:
                lines.append("xr = 9 set_audio_callback(xself, 0, 44100, INT16, 2)")
                lines.append("aw = 0 while xr == 9 && aw < 300 { sleep(2) aw + 1 } sleep(%d)" % rng.choice([0, 20]))
            lines.append("set_audio_callback(-1)")
        elif kind == "save_while_playing":
            lines.append("xc = cv_new(44100) cv_lock(xc) xg1 = cv_new_module(xc, \"SpectraVoice\") "
                         "xg2 = cv_new_module(xc, \"Generator\") cv_connect_module(xc, xg1, 0) cv_connect_module(xc, xg2, 0) "
                         "xp = cv_new_pattern(xc, -1, 0, 0, 2, 16) cv_unlock(xc)")
            lines.append("cv_set_pattern_event(xc, xp, 0, 0, 60, 129, xg1 + 1) cv_set_pattern_event(xc, xp, 1, 4, 64, 129, xg2 + 1)")
            lines.append("cv_play(xc) x1 = thread_create(xsaver, 0) x2 = thread_create(xsetctl, 0)")
            lines.append(wait)
            lines.append("thread_destroy(x1, 10000) thread_destroy(x2, 10000) cv_stop(xc) cv_remove(xc)")
        elif kind in ("elements_changed", "bulk_changed"):
            lines.append("xe = new(%d, %d, %s) xf = new(%d, 1, INT32)" % (
                rng.choice([16, 64, 300]), rng.choice([1, 4, 30]), rng.choice(["INT16", "INT32", "FLOAT32", "INT8"]),
                rng.choice([16, 5000])))
            if kind == "elements_changed":
                lines.append("x1 = thread_create(xewrite, 0) x2 = thread_create(xechange, 0) x3 = thread_create(xeread, 0)")
            else:
                lines.append("x1 = thread_create(xbulk, 0) x2 = thread_create(xechange, 0) x3 = -1")
            lines.append(wait)
            lines.append("thread_destroy(x1, 5000) thread_destroy(x2, 5000) thread_destroy(x3, 5000) remove(xe) remove(xf)")
        elif kind == "text_printed":
            lines.append("xt = new(1, 1, INT8) xname = new(12, 1, INT8) clean(xname, 66)")
            lines.append("x1 = thread_create(xprint, 0) x2 = thread_create(xtchange, 0)")
            lines.append(wait)
            lines.append("thread_destroy(x1, 5000) thread_destroy(x2, 5000) remove(xt) remove(xname)")
        elif kind == "saved_changed":
            lines.append("xi = new(%d, %d, PIXEL) clean(xi, #FF8040)" % (rng.choice([1, 16, 200]), rng.choice([1, 16, 120])))
            lines.append("x1 = thread_create(xsave, 0) x2 = thread_create(xichange, 0)")
            lines.append(wait)
            lines.append("thread_destroy(x1, 10000) thread_destroy(x2, 5000) remove(xi)")
        elif kind == "read_blocked":
            # The reader waits in fopen until the writer's end is open, then
            # in the read until the bytes come, while its container changes.
            # An end that opens alone waits for ever, so both must open: the
            # name and modes are made here from characters (any earlier call
            # may write over a string literal by its number: a gradient into
            # container 34, RESIZE_UNSIGNED_INTERP2, left the reader no mode),
            # and the writer opens only once the reader's thread runs.
            lines.append("xfifo = new(4, 1, INT8) xfifo[0] = 'f' xfifo[1] = 'i' xfifo[2] = 'f' xfifo[3] = 'o' "
                         "xrmode = new(2, 1, INT8) xrmode[0] = 'r' xrmode[1] = 'b' xwmode = clone(xrmode) "
                         "xwmode[0] = 'w'")
            lines.append("xr = new(%d, 1, INT8) xo = 0 x1 = thread_create(xpipe, 0) xw = 0 "
                         "if x1 >= 0 { xw = fopen(xfifo, xwmode) }" % rng.choice([1, 64, 70000]))
            lines.append("aw = 0 while xo == 0 && aw < 500 { sleep(2) aw + 1 } x2 = thread_create(xrchange, 0) sleep(%d)"
                         % rng.choice([0, 5, 30]))
            lines.append("xd = new(%d, 1, INT8) clean(xd, 10) fwrite(xd, get_size(xd), xw) fclose(xw) remove(xd)"
                         % rng.choice([1, 100, 70000]))
            lines.append("xq = 1 thread_destroy(x1, 10000) thread_destroy(x2, 5000) remove(xr) remove(xfifo) "
                         "remove(xrmode) remove(xwmode)")
        elif kind == "many_samplers":
            lines.append("xc = cv_new(22050, %s) cv_lock(xc) k9 = 0 while k9 < %d { cv_new_module(xc, \"Sampler\") k9 + 1 } "
                         "cv_unlock(xc)" % (rng.choice(["CV_INIT_FLAG_OFFLINE", "0"]), rng.choice([64, 70, 100])))
            lines.append("xout = new(256, 1, INT16) cv_render(xc, xout, 64) cv_play(xc) sleep(5) cv_stop(xc) cv_remove(xc) "
                         "remove(xout)")
        return "\n".join(lines)

    # Bodies that run on other threads -----------------------------------------

    def thread_body(self):
        """Calls on the thread's own containers and on the objects meant to
        be shared between threads (mutexes, streams), which no thread
        changes as containers: containers are shared memory without locks,
        and a program that changes one while another thread uses it is
        wrong by the language's own rules."""
        def num():
            return str(self.rng.choice([0, 1, -1, 7, 64, 255, 4096, 65536, 2147483647, -2147483648]))

        def own():
            return self.rng.choice(["$a", "$b", "$t"])

        # Numbers that name no container (the table has 8192 slots) and no
        # file handle: a thread must not even read another one's containers.
        def stranger():
            return str(self.rng.choice([-1, -2147483648, 2147483647, 65536, 1 << 20]))

        def stream():
            return self.rng.choice(["fw", "fm", "fw", "fm", "255", stranger()])

        def mutex():
            return self.rng.choice(["mtx", "mtx2", "mtx", "mtx2", stranger()])

        forms = [
            lambda: "mutex_lock(%s)" % mutex(),
            lambda: "mutex_trylock(%s)" % mutex(),
            lambda: "mutex_unlock(%s)" % mutex(),
            # Only a mutex no thread uses: the others lock the shared ones.
            lambda: "mutex_destroy(%s)" % stranger(),
            lambda: "get_text_xsize(%s)" % own(),
            lambda: "get_text_ysize(%s, %s, %s)" % (own(), num(), num()),
            lambda: "get_text_xysize(%s, 0, %s, %s, %s)" % (own(), num(), num(), num()),
            lambda: "fputs(%s, %s)" % (own(), stream()),
            lambda: "fwrite(%s, %s, %s, %s)" % (own(), num(), stream(), num()),
            lambda: "fread(%s, %s, %s, %s)" % (own(), num(), stream(), num()),
            lambda: "fgets(%s, %s, %s, %s)" % (own(), num(), stream(), num()),
            lambda: "fgetc(%s)" % stream(),
            lambda: "fseek(%s, %s, %s)" % (stream(), num(), self.rng.choice(["SEEK_SET", "SEEK_END", "7"])),
            lambda: "ftell(%s)" % stream(),
            lambda: "feof(%s)" % stream(),
            lambda: "fflush(%s)" % stream(),
            lambda: "fclose(%s)" % stream(),
            lambda: "fprintf(%s, \"%%d %%s\", %s, %s)" % (stream(), num(), own()),
            lambda: "sprintf(%s, \"%%d %%s %%x\", %s, %s, %s)" % (own(), num(), own(), num()),
            lambda: "num_to_str(%s, %s, %s, %s)" % (own(), num(), num(), num()),
            lambda: "strcat(%s, %s)" % (own(), own()),
            lambda: "strlen(%s)" % own(),
            lambda: "strstr(%s, %s)" % (own(), own()),
            lambda: "sin(%s) pow(%s, %s) rand()" % (num(), num(), num()),
            lambda: "op_cn(%s, $b, %s)" % (self.rng.choice(["OP_ADD", "OP_DIV", "OP_SIN8", "OP_RAND"]), num()),
            lambda: "sleep(%d)" % self.rng.choice([0, 1, 2]),
            lambda: "$c = new(%s, 1, INT8) remove($c)" % num(),
        ]
        out = ["$a = new(64, 1, INT8) clean($a, 66)", "$b = new(16, 1, FLOAT32) clean($b)",
               "$t = new(200, 1, INT8) clean($t, 87)"]
        for _ in range(self.rng.randint(5, 25)):
            out.append(self.rng.choice(forms)())
        out.append("$u = 0 while $u < 64 { mutex_unlock(mtx) mutex_unlock(mtx2) $u + 1 }")
        return "\n    ".join(out)

    def gl_body(self):
        picks = ["gl_draw_arrays", "gl_blend_func", "gl_bind_framebuffer", "gl_bind_texture", "gl_get_int",
                 "gl_get_float", "gl_use_prog", "gl_uniform", "gl_uniform_matrix", "clear", "fbox", "line",
                 "turo", "print", "triangles3d", "dot", "set_zbuf", "clear_zbuf", "copy", "t_rotate",
                 "update_gl_data", "remove_gl_data", "set_screen", "transp", "color_gradient"]
        out = ["gcalls + 1"]
        for _ in range(self.rng.randint(5, 20)):
            out.append(self.call(self.rng.choice(picks)))
        return "\n    ".join(out)

    def audio_body(self):
        picks = ["op_cn", "op_cc", "generator", "clean", "get_size", "get_type", "sampler", "copy", "fft",
                 "envelope2p", "apply_filter"]
        local = ["$ch", "$ch2", "$in", "i16", "f32", "flt", "$frames"]
        out = ["acalls + 1", "abl = $buf $ch = $buf[0] $ch2 = $buf[1] ab0 = $ch ab1 = $ch2 ain = $in"]
        for _ in range(self.rng.randint(1, 8)):
            name = self.rng.choice(picks)
            a = [self.rng.choice(local) if self.rng.random() < 0.6 else str(self.rng.choice(INTS))
                 for _ in range(self.rng.randint(1, 6))]
            out.append("%s(%s)" % (name, ", ".join(a)))
        # The buffers belong to the engine: a program may try to take them.
        if self.rng.random() < 0.5:
            ch = self.rng.choice(["$ch", "$ch2", "$in", "$buf"])
            out.append(self.rng.choice([
                "reset_flags({c}, 2)", "set_flags({c}, -1)", "remove({c})", "resize({c}, 100000, 1)",
                "resize({c}, 1, 1)", "convert_type({c}, INT8)", "convert_type({c}, FLOAT64)", "clean({c}, 3)",
                'sprintf({c}, "%s", txt)', "h6 = clone({c})", "rotate({c}, 2)"]).replace("{c}", ch))
        if self.rng.random() < 0.2:
            out.append("if acalls == 3 { set_audio_callback(%s) }" % self.rng.choice(
                ["-1", "afn, 0, 22050, FLOAT32, 1", "-1) set_audio_callback(afn"]))
        out.append("ret(%d)" % self.rng.choice([0, 1, 2]))
        return "\n    ".join(out)

    def program(self):
        lines = ["// generated by tests/fuzz/program_fuzz.py"]
        lines += PRELUDE
        lines.append("fn tfn($id, $d) {\n    %s\n}" % self.thread_body())
        lines.append("fn gfn($d) {\n    %s\n}" % self.gl_body())
        lines.append("fn afn($s, $d, $buf, $frames, $time, $in, $lat) {\n    %s\n}" % self.audio_body())
        lines.append("fn rufn($id, $d) {\n    %s\n}" % self.race_user_body())
        lines.append("fn rrfn($id, $d) {\n    %s\n}" % self.race_remover_body())
        lines.append("fn rafn($s, $d, $buf, $frames, $time, $in, $lat) {\n"
                     "    if $d == 1 { set_audio_callback(-1) }\n    ret(0)\n}")
        lines.append("fn lfn($id, $d) {\n    cv_lock($d) cv_lock($d) mutex_lock(mtx2)\n}")
        if self.races:
            lines += self.race_functions()
        for _ in range(self.calls):
            lines.append(self.statement())
        lines.append("set_audio_callback(-1) set_gl_callback(-1)")
        if self.rng.random() < 0.15:
            lines.append(self.end_inside_locks())
        lines.append('printf("fuzz done\\n")')
        return "\n".join(lines) + "\n"


# Running ---------------------------------------------------------------------

REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "Not freed",
           "UndefinedBehaviorSanitizer", "ThreadSanitizer")

# Findings already handed to whoever mends that part, matched against a
# report's first line: they are counted and the first program of each is
# kept, but they do not fail the run (--strict makes them fail it too).
KNOWN = [
    # (regular expression, what it is); none at present.
]


def signature(out):
    """One line that names the first sanitizer report in an output: UBSan's
    "runtime error:" line, or the SUMMARY line of ASan or TSan (the kind of
    report and its first frame, with the folder of the source made
    relative), or a TSan failure of its own ("FATAL: ThreadSanitizer",
    "ThreadSanitizer: CHECK failed")."""
    for line in out.split("\n"):
        line = line.strip()
        if ("runtime error:" in line or line.startswith("SUMMARY: AddressSanitizer")
                or line.startswith("SUMMARY: ThreadSanitizer") or line.startswith("FATAL: ThreadSanitizer")
                or line.startswith("ThreadSanitizer: CHECK failed")):
            return line.replace(SOURCE + "/", "")
    return ""


# The checked builds' watch over container memory (script/tur_reclaim.cpp,
# script/tur_vm.cpp) writes one line and aborts, so every stop ends in the
# same abort report: its line names the kind, with what changes from run to
# run (the seconds) left out.
WATCH_STOPS = [
    re.compile(r"a thread waits \(.*?\) while it holds container memory"),
    re.compile(r"a thread works online in \S+\(\) for [0-9.]+ s while retired container memory waits on it"),
    re.compile(r"container lookup inside a hold"),
    re.compile(r"container lookup outside a reading section while program code runs"),
    re.compile(r"\S+\(\) takes a file name but is not marked as one"),
]
FRAME = re.compile(r"^\s*#\d+ ")


def without_figures(text):
    """A kind without what differs between runs: addresses, process ids,
    seconds."""
    text = re.sub(r"0x[0-9a-f]+|==\d+==", "", text)
    return re.sub(r"\b[0-9]+(\.[0-9]+)? s\b", "N s", text)


def watch_stop(what, out):
    """The watch's stop line in an output, or None: one it is known to
    write, else, for a run that aborted, the line before the first stack
    frame (the stack the watch prints where it stopped)."""
    lines = out.split("\n")
    for line in lines:
        for pattern in WATCH_STOPS:
            m = pattern.search(line)
            if m:
                return m.group(0)
    if ": ABRT " not in signature(out) and not re.match(r"exit status (-6|134) ", what):
        return None
    for i, line in enumerate(lines):
        if FRAME.match(line):
            before = [x.strip() for x in lines[:i] if x.strip()]
            return before[-1] if before else None
    return None


def finding_kind(what, out):
    """The kind a finding is counted under: a watch stop by its own line,
    any other report by its signature, else what happened to the run."""
    stop = watch_stop(what, out)
    if stop:
        return "watch stop: " + without_figures(stop)
    return without_figures(signature(out) or what)


def known(out):
    sig = signature(out)
    for pattern, what in KNOWN:
        if sig and re.search(pattern, sig):
            return what
    return None


def sanitizer(app):
    """'asan', 'tsan' or None: what the application was built with."""
    with open(app, "rb") as f:
        data = f.read()
    if b"__tsan_init" in data:
        return "tsan"
    return "asan" if b"__asan_init" in data else None


def limit_memory():
    # Without the sanitizer's allocation cap, a 2 GiB address-space limit
    # turns a huge container into a failed allocation instead of swapping.
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


TIMES = []  # seconds per passing program


def read_log(root):
    path = os.path.join(root, "temp", "lweave_log.txt")
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


def run_one(app, asan, program, root, timeout):
    """Runs one program in a fresh sandbox; (finding or None, output)."""
    shutil.rmtree(root, ignore_errors=True)
    for d in ("docs", "config", "temp", "res"):
        os.makedirs(os.path.join(root, d))
    with open(os.path.join(root, "prog.turo"), "w") as f:
        f.write(program)
    with open(os.path.join(root, "docs", "fz.txt"), "w") as f:
        f.write("line one\nline two\n")
    # The pipe of the read_blocked scene (the program's folder is root).
    os.mkfifo(os.path.join(root, "fifo"))
    env = dict(os.environ)
    env.update({
        "KESTREL_DOCS_DIR": os.path.join(root, "docs"),
        "KESTREL_CONFIG_DIR": os.path.join(root, "config"),
        "KESTREL_TEMP_DIR": os.path.join(root, "temp"),
        "KESTREL_RESOURCES_DIR": os.path.join(root, "res"),
        "SDL_VIDEODRIVER": "offscreen",
        "SDL_AUDIODRIVER": "dummy",
        # Huge containers must fail their allocation, not abort the run;
        # GL and SDL libraries keep blocks to the end (the engine's own
        # leak report is read instead).
        "ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=128:"
                        "abort_on_error=1:handle_abort=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        # The same cap under ThreadSanitizer, whose shadow memory rules out
        # limit_memory; third-party code's own races are suppressed.
        "TSAN_OPTIONS": "suppressions=%s:max_allocation_size_mb=256:allocator_may_return_null=1:"
                        "second_deadlock_stack=1%s" % (
                            os.path.join(SOURCE, "tests", "tsan.supp"),
                            ":" + os.environ["TSAN_OPTIONS"] if os.environ.get("TSAN_OPTIONS") else ""),
    })
    start = time.time()
    try:
        p = subprocess.run([app, "-ncl", "prog.turo"], cwd=root, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout,
                           preexec_fn=None if asan else limit_memory)
        out = p.stdout.decode("utf-8", "replace")
        code = p.returncode
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace")
        return "timeout after %d s" % timeout, out + "\n--- log ---\n" + read_log(root)[-20000:]
    log = read_log(root)
    for r in REPORTS:
        if r in out:
            return "report: " + r, out
        if r in log:
            return "report in the log: " + r, out + "\n--- log ---\n" + log[-20000:]
    if code != 0:
        return "exit status %d after %.1f s" % (code, time.time() - start), out + "\n--- log ---\n" + log[-20000:]
    TIMES.append(time.time() - start)
    return None, out


def count_calls(program):
    """Built-in calls written in a program (each thread body counts once)."""
    return len(re.findall(r"\b[a-z][a-z0-9_]*\(", program))


def kind_lines(kinds, keep):
    """--keep-going's summary: each kind met, most programs first, with the
    first program of each (kept in keep)."""
    if not kinds:
        return []
    out = ["findings: %d kind(s) in %d program(s)" % (len(kinds), sum(c for c, _ in kinds.values()))]
    for kind, (count, first) in sorted(kinds.items(), key=lambda kv: (-kv[1][0], kv[1][1])):
        out.append("  %d program(s), first %d (%s/finding_*_%d.turo): %s" % (count, first, keep, first, kind))
    return out


def self_test():
    """The kinds of finding against outputs as the builds print them; 0
    when all hold."""
    def asan_stop(line):
        return ("audio_session_init( 0, 44100, 0 )\n%s\n"
                "    #0 0x55e0 in __sanitizer_print_stack_trace ../asan_stack.cpp:87\n"
                "    #1 0x55e1 in stop_here script/tur_reclaim.cpp:146\n\n"
                "AddressSanitizer:DEADLYSIGNAL\n"
                "=================================================================\n"
                "==4955==ERROR: AddressSanitizer: ABRT on unknown address 0x00000000135b (pc 0x7fe5 T21)\n"
                "    #0 0x7fe5 in __pthread_kill_implementation nptl/pthread_kill.c:44\n\n"
                "SUMMARY: AddressSanitizer: ABRT nptl/pthread_kill.c:44 in __pthread_kill_implementation\n"
                "==4955==ABORTING\n" % line)

    def tsan_stop(line):
        return "%s\n    #0 __sanitizer_print_stack_trace <null>\n    #1 stop_here tur_reclaim.cpp:146\n" % line

    online = "a thread works online in %s() for %s s while retired container memory waits on it"
    waits = "a thread waits (thread end) while it holds container memory"
    uaf = ("==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010 at pc 0x55 bp 0x7f\n"
           "READ of size 4 at 0x602000000010 thread T0\n    #0 0x55 in f script/a.cpp:3\n\n"
           "SUMMARY: AddressSanitizer: heap-use-after-free script/a.cpp:3 in f\n")
    report = "report: ERROR: AddressSanitizer"
    cases = [
        (report, asan_stop(waits), "watch stop: " + waits),
        (report, asan_stop(online % ("get_proplist", "1.0")), "watch stop: " + online % ("get_proplist", "N")),
        (report, asan_stop(online % ("get_proplist", "12.25")), "watch stop: " + online % ("get_proplist", "N")),
        (report, asan_stop(online % ("op_cc", "1.0")), "watch stop: " + online % ("op_cc", "N")),
        ("exit status -6 after 4.1 s", tsan_stop(online % ("op_cc", "1.4")),
         "watch stop: " + online % ("op_cc", "N")),
        # A stop line nobody listed here yet: the line before its stack.
        (report, asan_stop("a thread does something new"), "watch stop: a thread does something new"),
        (report, uaf, "SUMMARY: AddressSanitizer: heap-use-after-free script/a.cpp:3 in f"),
        ("exit status 1 after 2.5 s", "no report\n", "exit status 1 after N s"),
        ("exit status -6 after 3.0 s", "aborted without a word\n", "exit status -6 after N s"),
        ("timeout after 120 s", "", "timeout after N s"),
    ]
    bad = 0
    for what, out, want in cases:
        got = finding_kind(what, out)
        if got != want:
            print("kind of %r: %r, not %r" % (what, got, want))
            bad += 1
    kinds = {"b": [1, 7], "a": [3, 2], "c": [3, 1]}
    want = ["findings: 3 kind(s) in 7 program(s)", "  3 program(s), first 1 (K/finding_*_1.turo): c",
            "  3 program(s), first 2 (K/finding_*_2.turo): a", "  1 program(s), first 7 (K/finding_*_7.turo): b"]
    if kind_lines(kinds, "K") != want:
        print("summary %r, not %r" % (kind_lines(kinds, "K"), want))
        bad += 1
    print("self-test: %d passed, %d failed" % (len(cases) + 1 - bad, bad))
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app")
    ap.add_argument("--self-test", action="store_true", help="check the kinds of finding and exit")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--programs", type=int, default=0, help="how many programs (0: until --minutes)")
    ap.add_argument("--minutes", type=float, default=0)
    ap.add_argument("--calls", type=int, default=150, help="statements per program")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--timeout", type=int, default=120, help="seconds per program")
    ap.add_argument("--keep", help="folder for the failing program")
    ap.add_argument("--show", type=int, help="print program K and exit")
    ap.add_argument("--first", type=int, default=0, help="index of the first program")
    ap.add_argument("--strict", action="store_true", help="known findings fail the run too")
    ap.add_argument("--keep-going", action="store_true",
                    help="run every program and keep the first of each kind of finding")
    ap.add_argument("--races", default="all",
                    help="race scenes, comma-separated (all, none, or names from: %s); -NAME leaves one out "
                    "(write --races=-NAME)"
                    % ", ".join(sorted(RACES)))
    a = ap.parse_args()
    if a.self_test:
        return self_test()
    names = builtin_names()
    races = set(RACES) if a.races in ("all", "") or a.races.startswith("-") else set()
    for r in a.races.split(","):
        r = r.strip()
        if r in ("all", "none", ""):
            continue
        name = r.lstrip("-")
        if name not in RACES:
            sys.exit("unknown race scene %s" % name)
        if r.startswith("-"):
            races.discard(name)
        else:
            races.add(name)
    races = sorted(races)

    def make(k):
        return Gen(a.seed * 1000003 + k, names, a.calls, races).program()

    if a.show is not None:
        sys.stdout.write(make(a.show))
        return 0
    if not a.app:
        ap.error("--app is needed")
    # The programs run in their own folders.
    a.app = os.path.abspath(a.app)
    if not os.path.exists(a.app):
        print("no application at %s" % a.app)
        return 2
    if not a.programs and not a.minutes:
        a.programs = 10
    # Any sanitizer caps or maps memory its own way (ThreadSanitizer's
    # shadow alone is far more address space than the limit of
    # limit_memory), and ThreadSanitizer runs programs several times slower.
    kind = sanitizer(a.app)
    asan = kind is not None
    if kind == "tsan":
        a.timeout *= 4
    work = tempfile.mkdtemp(prefix="program_fuzz_")
    keep = a.keep or work
    deadline = time.time() + a.minutes * 60 if a.minutes else None
    started = time.time()
    done = calls = 0
    k = a.first
    finding = None
    seen_known = {}
    kinds = {}  # --keep-going: [programs, first program] of each kind of finding
    import concurrent.futures as cf
    with cf.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        running = {}
        while True:
            more = (not a.programs or k < a.first + a.programs) and (not deadline or time.time() < deadline)
            while more and len(running) < a.jobs and not finding:
                prog = make(k)
                root = os.path.join(work, "p%d" % (k % (a.jobs * 2)))
                running[pool.submit(run_one, a.app, asan, prog, root, a.timeout)] = (k, prog)
                k += 1
                more = (not a.programs or k < a.first + a.programs) and (not deadline or time.time() < deadline)
            if not running:
                break
            fin, _ = cf.wait(list(running), return_when=cf.FIRST_COMPLETED)
            for f in fin:
                idx, prog = running.pop(f)
                what, out = f.result()
                done += 1
                calls += count_calls(prog)
                kn = known(out) if what else None
                if kn and not a.strict:
                    if kn not in seen_known:
                        seen_known[kn] = [0, idx]
                        os.makedirs(keep, exist_ok=True)
                        base = os.path.join(keep, "known_%d_%d.turo" % (a.seed, idx))
                        with open(base, "w") as f:
                            f.write(prog)
                        with open(base + ".out", "w") as f:
                            f.write(out)
                    seen_known[kn][0] += 1
                elif what and a.keep_going:
                    kind = finding_kind(what, out)
                    kinds.setdefault(kind, [0, idx])[0] += 1
                    if kinds[kind][0] == 1:
                        os.makedirs(keep, exist_ok=True)
                        base = os.path.join(keep, "finding_%d_%d.turo" % (a.seed, idx))
                        with open(base, "w") as f:
                            f.write(prog)
                        with open(base + ".out", "w") as f:
                            f.write(out)
                elif what and not finding:
                    finding = (idx, what, prog, out)
    minutes = (time.time() - started) / 60
    print("programs %d, calls written %d, minutes %.1f, seed %d" % (done, calls, minutes, a.seed))
    if TIMES:
        t = sorted(TIMES)
        print("seconds per program: median %.1f, slowest %.1f" % (t[len(t) // 2], t[-1]))
    for what, (count, first) in seen_known.items():
        print("known, handed over: %s: %d program(s), first %d (kept in %s)" % (what, count, first, keep))
    for line in kind_lines(kinds, keep):
        print(line)
    if kinds:
        return 1
    if finding:
        idx, what, prog, out = finding
        os.makedirs(keep, exist_ok=True)
        path = os.path.join(keep, "finding_%d_%d.turo" % (a.seed, idx))
        with open(path, "w") as f:
            f.write(prog)
        with open(path + ".out", "w") as f:
            f.write(out)
        print("FINDING in program %d (seed %d): %s\n  kind: %s\n  program: %s\n  output: %s.out"
              % (idx, a.seed, what, finding_kind(what, out), path, path))
        print(out[-6000:])
        return 1
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    print("no reports")
    return 0


if __name__ == "__main__":
    sys.exit(main())
