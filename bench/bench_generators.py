#!/usr/bin/python3
# The Generator and the Analog generator at full polyphony, rendered
# offline by corvid_render, beside fluidsynth -F rendering the same number
# of held notes from a General MIDI soundfont (fluid-soundfont-gm).
# Usage: bench/bench_generators.py [build dir] [--callgrind]
# Prints times real time (best of 5 runs of 10 s of audio at 44.1 kHz) and,
# with --callgrind, instructions per output frame; ratios are ours / peer's
# (above 1 means faster in times real time, below 1 fewer instructions).
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

BUILD = next((a for a in sys.argv[1:] if not a.startswith("--")), "build/release")
TOOL = os.path.join(BUILD, "tools/corvid_render/corvid_render")
SF2 = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
SECONDS = 10
RUNS = 5
TMP = tempfile.mkdtemp(prefix="corvid_bench_")

# C3 upwards in whole tones; pitch 15360 is C5, 256 per semitone.
def pitches(n):
    return [15360 + 2 * 3072 - 512 * i for i in range(n)]


CASES = {
    "Generator, 16 voices (triangle, stereo)": (16, """module g Generator
ctl g 5 16
ctl g 6 0
link Output g
""", "g"),
    "Analog generator, 32 voices, HQ, LP 24 dB": (32, """module a Analog generator
ctl a 16 32
ctl a 17 0
ctl a 1 1
ctl a 9 5
ctl a 10 3000
ctl a 11 600
link Output a
""", "a"),
    "Analog generator, 32 voices, HQ, LP 24 dB, Osc2 on": (32, """module a Analog generator
ctl a 16 32
ctl a 17 0
ctl a 1 1
ctl a 8 1012
ctl a 9 5
ctl a 10 3000
ctl a 11 600
link Output a
""", "a"),
    "Analog generator, 32 voices, LQ, LP 24 dB": (32, """module a Analog generator
ctl a 16 32
ctl a 17 2
ctl a 1 1
ctl a 9 5
ctl a 10 3000
ctl a 11 600
link Output a
""", "a"),
}


def recipe(n, body, mod, seconds):
    notes = "".join(f"note 0 {mod} {i} {p}\n" for i, p in enumerate(pitches(n)))
    return f"volume 80\nlength {seconds}\n{body}{notes}"


def midi(n, seconds, path):
    # One track, 120 BPM, 480 ticks per beat: n notes on at 0, off at the end.
    # Program 19 (church organ) holds its level for as long as a key is down.
    ev = bytearray(b"\x00\xc0\x13")
    for i in range(n):
        ev += bytes([0, 0x90, 36 + 2 * i, 100])
    ticks = seconds * 2 * 480
    first = True
    for i in range(n):
        dt = ticks if first else 0
        first = False
        vlq = bytearray([dt & 0x7F])
        dt >>= 7
        while dt:
            vlq.insert(0, 0x80 | (dt & 0x7F))
            dt >>= 7
        ev += vlq + bytes([0x80, 36 + 2 * i, 0])
    ev += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(ev)) + ev)


def run_tool(rpath):
    out = subprocess.run([TOOL, rpath, "--time"], check=True, capture_output=True, text=True).stdout
    return float(re.search(r"([0-9.]+) times real time", out).group(1))


def fluid_seconds(mpath):
    t0 = time.perf_counter()
    subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", "44100", "-g", "0.2",
                    "-F", os.path.join(TMP, "fluid.wav"), SF2, mpath],
                   check=True, capture_output=True)
    return time.perf_counter() - t0


def callgrind(cmd):
    out = os.path.join(TMP, "cg.out")
    r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + cmd,
                       capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    return int(m.group(1)) if m else 0


have_fluid = shutil.which("fluidsynth") and os.path.exists(SF2)
if not have_fluid:
    print("fluidsynth or the GM soundfont missing: no peer figures "
          "(apt-get install fluidsynth fluid-soundfont-gm)")


# fluidsynth's rate for n held notes: the time of a file with the notes held
# 2 x SECONDS minus that of one with them held SECONDS, so that start-up,
# the soundfont load (141 MiB) and the release tail cancel out.
def fluid_rate(n):
    times = []
    for secs in (SECONDS, 2 * SECONDS):
        mpath = os.path.join(TMP, f"notes{n}_{secs}.mid")
        midi(n, secs, mpath)
        times.append(min(fluid_seconds(mpath) for _ in range(RUNS)))
    return SECONDS / (times[1] - times[0])


print(f"| case | corvid_render | fluidsynth, same notes | ratio |")
print(f"|---|---|---|---|")
fluid_cache = {}
for name, (n, body, mod) in CASES.items():
    rpath = os.path.join(TMP, "r.txt")
    with open(rpath, "w") as f:
        f.write(recipe(n, body, mod, SECONDS))
    ours = max(run_tool(rpath) for _ in range(RUNS))
    peer = "-"
    ratio = "-"
    if have_fluid:
        if n not in fluid_cache:
            fluid_cache[n] = fluid_rate(n)
        peer = f"{fluid_cache[n]:.1f}x ({n} notes)"
        ratio = f"{ours / fluid_cache[n]:.2f}"
    print(f"| {name} | {ours:.1f}x | {peer} | {ratio} |")

if "--callgrind" in sys.argv:
    # Instructions per output frame: the difference between 2 s and 1 s of
    # rendering (for fluidsynth 4 s and 2 s of held notes), so that start-up
    # and loading cancel out.
    print()
    print("| case | corvid_render | fluidsynth, same notes | ratio |")
    print("|---|---|---|---|")
    fluid_cg = {}
    for name, (n, body, mod) in CASES.items():
        counts = []
        for secs in (1, 2):
            rpath = os.path.join(TMP, "cg.txt")
            with open(rpath, "w") as f:
                f.write(recipe(n, body, mod, secs))
            counts.append(callgrind([TOOL, rpath]))
        ours = (counts[1] - counts[0]) / 44100
        peer = "-"
        ratio = "-"
        if have_fluid:
            if n not in fluid_cg:
                fc = []
                for secs in (2, 4):
                    mpath = os.path.join(TMP, f"cg{n}_{secs}.mid")
                    midi(n, secs, mpath)
                    fc.append(callgrind(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", "44100",
                                         "-g", "0.2", "-F", os.path.join(TMP, "fluid.wav"), SF2, mpath]))
                fluid_cg[n] = (fc[1] - fc[0]) / (2 * 44100)
            peer = f"{fluid_cg[n]:.0f} ({n} notes)"
            ratio = f"{ours / fluid_cg[n]:.2f}"
        print(f"| {name} | {ours:.0f} | {peer} | {ratio} |")
shutil.rmtree(TMP, ignore_errors=True)
