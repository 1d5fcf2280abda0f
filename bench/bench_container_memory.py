#!/usr/bin/python3
# Memory of a program that resizes a 1 MB container 10,000 times while four
# threads read it, against the same program without the resizes (the
# readers run as long): the application's peak resident size (ru_maxrss of
# the process) and the engine's own peak of managed memory ("Max memory
# used" at its end), each program run headless in a folder of its own.
# "resizes" changes the length by 16 elements (the block has room or is cut:
# the elements stay in place); "copying resizes" changes the row length of a
# 512 x 512 container, so that every resize makes a new block and retires
# the old one.
#   /usr/bin/python3 bench/bench_container_memory.py build/release/lumenweave [runs]
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

READERS = """c = new(262144, 1, INT32) rq = 0 reads = 0
fn reader($id, $d) { $s = 0 while rq == 0 { $i = 0 while $i < 4096 { $s + c[$i * 64] $i + 1 } reads + 1 } }
t1 = thread_create(reader, 0) t2 = thread_create(reader, 1) t3 = thread_create(reader, 2) t4 = thread_create(reader, 3)
while reads == 0 { sleep(1) }
t0 = get_ticks()
%s
rq = 1 thread_destroy(t1, 10000) thread_destroy(t2, 10000) thread_destroy(t3, 10000) thread_destroy(t4, 10000)
printf("done %%d ms\\n", (get_ticks() - t0) * 1000 div get_tps())
"""


def program(name, ms):
    if name == "resizes":
        return READERS % "k = 0 while k < 10000 { resize(c, 262144 + (k & 1) * 16, 1) k + 1 }"
    if name == "copying resizes":
        return READERS % "resize(c, 512, 512) k = 0 while k < 10000 { resize(c, 512 + (k & 1), 512) k + 1 }"
    return READERS % ("sleep(%d)" % ms)


def run(app, text):
    """Runs one program; its output, the engine's peak and the loop's time."""
    root = tempfile.mkdtemp(prefix="container_memory_")
    try:
        for d in ("docs", "config", "temp", "res"):
            os.makedirs(os.path.join(root, d))
        with open(os.path.join(root, "prog.turo"), "w") as f:
            f.write(text)
        env = dict(os.environ, KESTREL_DOCS_DIR=root + "/docs", KESTREL_CONFIG_DIR=root + "/config",
                   KESTREL_TEMP_DIR=root + "/temp", KESTREL_RESOURCES_DIR=root + "/res",
                   SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy")
        out = subprocess.run([app, "prog.turo"], cwd=root, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=600).stdout.decode("utf-8", "replace")
        peak = re.search(r"Max memory used: (\d+)", out)
        ms = re.search(r"done (\d+) ms", out)
        return int(peak.group(1)) if peak else -1, int(ms.group(1)) if ms else -1
    finally:
        shutil.rmtree(root, ignore_errors=True)


def one(app, name, ms):
    """A run in a process of its own, so that its children's peak resident
    size is this program's alone: (peak resident kB, engine peak, loop ms)."""
    out = subprocess.run([sys.executable, __file__, app, "--one", name, str(ms)], stdout=subprocess.PIPE,
                         timeout=900).stdout.decode().split()
    return int(out[0]), int(out[1]), int(out[2])


NAMES = ("resizes", "copying resizes")


def main():
    app = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/lumenweave")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print("| program, run | resident | resident, no resizes | ratio | engine's peak | "
          "engine's peak, no resizes | loop time |")
    print("|---|---|---|---|---|---|---|")
    for r in range(runs):
        for name in NAMES:
            rss, peak, ms = one(app, name, 0)
            rss0, peak0, _ = one(app, "no resizes", max(1, ms))  # the readers run as long
            print("| %s, %d | %d kB | %d kB | %.2f | %.1f MB | %.1f MB | %d ms |"
                  % (name, r + 1, rss, rss0, rss / rss0, peak / 1e6, peak0 / 1e6, ms))


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "--one":
        peak, ms = run(os.path.abspath(sys.argv[1]), program(sys.argv[3], int(sys.argv[4])))
        print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, peak, ms)
    else:
        main()
