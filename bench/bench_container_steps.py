#!/usr/bin/python3
# Container patterns users write, timed inside the application (headless)
# beside an earlier build of it and lua5.4 doing the same work: growing a
# container element by element, appending to a text, making and removing
# small containers, resizing back and forth, converting types, and many
# small built-in calls. Each program prints the time of its loop alone
# (get_ticks around it); every round runs every build once, interleaved, all
# pinned to one core; the best of the rounds is reported. With --faults each
# time comes with the page faults and peak resident size of that best run's
# whole process.
#   /usr/bin/python3 bench/bench_container_steps.py build/release/lumenweave \
#       [--before [LABEL=]OLD/lumenweave ...] [--rounds 7] [--core 7] [--only TEXT] [--faults]
import argparse
import os
import re
import shutil
import subprocess
import tempfile

# (name, Turoscript loop, lua5.4 loop doing the same work or None)
WORKLOADS = [
    ("growth by one element, 100,000 steps",
     "c = new(1, 1, INT32) t0 = get_ticks() i = 0 while i < 100000 { resize(c, i + 1, 1) c[i] = i i + 1 }",
     "local c = {} for i = 1, 100000 do c[i] = i end"),
    ("growth by one element, 400,000 steps",
     "c = new(1, 1, INT32) t0 = get_ticks() i = 0 while i < 400000 { resize(c, i + 1, 1) c[i] = i i + 1 }",
     "local c = {} for i = 1, 400000 do c[i] = i end"),
    ("strcat of 2 bytes, 100,000 times",
     't = new(1, 1, INT8) t[0] = 0 t0 = get_ticks() i = 0 while i < 100000 { strcat(t, "ab") i + 1 }',
     'local t = {} for i = 1, 100000 do t[#t + 1] = "ab" end local s = table.concat(t)'),
    ("strcat of 2 bytes, 400,000 times",
     't = new(1, 1, INT8) t[0] = 0 t0 = get_ticks() i = 0 while i < 400000 { strcat(t, "ab") i + 1 }',
     'local t = {} for i = 1, 400000 do t[#t + 1] = "ab" end local s = table.concat(t)'),
    ("new + remove of 16 elements, 2,000,000 times",
     "t0 = get_ticks() i = 0 while i < 2000000 { c = new(16, 1, INT32) remove(c) i + 1 }",
     "for i = 1, 2000000 do local c = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} end"),
    ("resize 1000 <-> 4000 elements, 2,000,000 times",
     "c = new(1000, 1, INT32) t0 = get_ticks() i = 0 while i < 1000000 { resize(c, 4000, 1) resize(c, 1000, 1) i + 1 }",
     None),
    ("resize across a quarter of its block: 65,536 -> 16,383 -> 16,385 -> 65,536 INT32, 20,000 times",
     "c = new(65536, 1, INT32) t0 = get_ticks() i = 0 while i < 20000 { resize(c, 16383, 1) resize(c, 16385, 1) resize(c, 65536, 1) i + 1 }",
     None),
    ("the same within a quarter: 65,536 -> 16,384 -> 16,385 -> 65,536 INT32, 20,000 times",
     "c = new(65536, 1, INT32) t0 = get_ticks() i = 0 while i < 20000 { resize(c, 16384, 1) resize(c, 16385, 1) resize(c, 65536, 1) i + 1 }",
     None),
    ("a buffer that swings: 4,000,000 INT32 -> 250,000 -> 4,000,000, then filled, 20 times",
     "c = new(4000000, 1, INT32) clean(c, 1) t0 = get_ticks() i = 0 while i < 20 { resize(c, 250000, 1) resize(c, 4000000, 1) clean(c, i) i + 1 }",
     None),
    ("the same fills without the swing: 4,000,000 INT32 filled, 20 times",
     "c = new(4000000, 1, INT32) clean(c, 1) t0 = get_ticks() i = 0 while i < 20 { clean(c, i) i + 1 }",
     None),
    ("the swing without the fill, 300 times",
     "c = new(4000000, 1, INT32) clean(c, 1) t0 = get_ticks() i = 0 while i < 300 { resize(c, 250000, 1) resize(c, 4000000, 1) i + 1 }",
     None),
    ("convert_type INT32 <-> FLOAT32 of 1000 elements, 400,000 times",
     "c = new(1000, 1, INT32) t0 = get_ticks() i = 0 while i < 200000 { convert_type(c, FLOAT32) convert_type(c, INT32) i + 1 }",
     None),
    ("get_size, 10,000,000 calls",
     "c = new(10, 1, INT32) t0 = get_ticks() i = 0 while i < 10000000 { get_size(c) i + 1 }",
     "local abs = math.abs local x = 0 for i = 1, 10000000 do x = abs(-3) end"),
    ("sin, 10,000,000 calls",
     "x = 0 t0 = get_ticks() i = 0 while i < 10000000 { x = sin(1.5) i + 1 }",
     "local sin = math.sin local x = 0 for i = 1, 10000000 do x = sin(1.5) end"),
]

TAIL = '\nprintf("loop %d ms\\n", (get_ticks() - t0) * 1000 div get_tps())\n'


def run_turo(app, text, root, core):
    with open(os.path.join(root, "prog.turo"), "w") as f:
        f.write(text + TAIL)
    env = dict(os.environ, KESTREL_DOCS_DIR=root + "/docs", KESTREL_CONFIG_DIR=root + "/config",
               KESTREL_TEMP_DIR=root + "/temp", KESTREL_RESOURCES_DIR=root + "/res",
               SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy", KESTREL_NO_JACK="1")
    with open(os.path.join(root, "out.txt"), "w+") as out_file:
        proc = subprocess.Popen(["taskset", "-c", str(core), app, "-nfl", "prog.turo"], cwd=root, env=env,
                                stdout=out_file, stderr=subprocess.STDOUT)
        _, _, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
        out_file.seek(0)
        out = out_file.read()
    m = re.search(r"loop (\d+) ms", out)
    return (int(m.group(1)), usage.ru_minflt, usage.ru_maxrss) if m else None


def run_lua(text, core):
    code = "local t0 = os.clock() " + text + " io.write(string.format('%d', math.floor((os.clock() - t0) * 1000)))"
    out = subprocess.run(["taskset", "-c", str(core), "lua5.4", "-e", code], stdout=subprocess.PIPE,
                         timeout=600).stdout.decode()
    return int(out) if out.strip().isdigit() else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("app")
    ap.add_argument("--before", action="append", default=[])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--only", help="the workloads whose names hold this text")
    ap.add_argument("--core", type=int, default=os.cpu_count() - 1)
    ap.add_argument("--faults", action="store_true", help="page faults and peak resident size beside each time")
    a = ap.parse_args()
    apps = [("now", os.path.abspath(a.app))]
    for b in a.before:
        label, _, path = b.rpartition("=")
        apps.append((label or "before", os.path.abspath(path)))
    befores = [n for n, _ in apps[1:]]
    lua = shutil.which("lua5.4")
    root = tempfile.mkdtemp(prefix="container_steps_")
    for d in ("docs", "config", "temp", "res"):
        os.makedirs(os.path.join(root, d))
    try:
        head = "| workload | " + " | ".join(n for n, _ in apps) + (" | lua5.4" if lua else "") + \
               "".join(" | now / %s" % n for n in befores) + (" | now / lua5.4" if lua else "") + " |"
        print(head)
        print("|" + "---|" * (head.count("|") - 1))
        for name, turo, lua_code in WORKLOADS:
            if a.only and a.only not in name:
                continue
            best = {}
            usage = {}
            for _ in range(a.rounds):
                for n, app in apps:
                    v = run_turo(app, turo, root, a.core)
                    if v is not None and (n not in best or v[0] < best[n]):
                        best[n] = v[0]
                        usage[n] = v[1:]
                if lua and lua_code:
                    v = run_lua(lua_code, a.core)
                    if v is not None:
                        best["lua"] = min(best.get("lua", v), v)
            def cell(n):
                if n not in best:
                    return "-"
                if not a.faults:
                    return "%s ms" % best[n]
                return "%s ms, %s faults, %d MB" % (best[n], format(usage[n][0], ","), usage[n][1] // 1024)

            row = "| %s | " % name + " | ".join(cell(n) for n, _ in apps)
            if lua:
                row += " | %s" % ("%s ms" % best["lua"] if "lua" in best else "-")
            for n in befores:
                row += " | %.2f" % (best["now"] / max(best[n], 1)) if n in best else " | -"
            if lua:
                row += " | %.2f" % (best["now"] / max(best["lua"], 1)) if "lua" in best else " | -"
            print(row + " |", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
