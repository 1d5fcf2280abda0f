#!/usr/bin/python3
# MIDI files imported and rendered whole by corvid_render --song, beside
# fluidsynth -F rendering the same files to WAV with a General MIDI
# soundfont (fluid-soundfont-gm), reverb and chorus off, at 44,100 Hz.
# Usage: bench/bench_midi.py [build dir] [folder of .mid files]
# The folder defaults to the examples of the mma package that the
# real-file test unpacks into the build folder (build/release/debfixtures-midi).
# Per file: our import time, our import + render time, fluidsynth's time
# less its time for a one-note file (start-up and the 141 MiB soundfont
# load), both as times real time (audio seconds / compute seconds; the
# two render different lengths: we render the song and one second more,
# fluidsynth until its voices have died away); best of RUNS runs each.
# Files that fluidsynth renders in less than MIN_FLUID s beyond its start-up
# get no per-file ratio (the start-up varies more than that); the totals
# time fluidsynth once over all files as one playlist, so its start-up is
# paid once and subtracted once.
# Ratio = our times real time / fluidsynth's (above 1: we are faster).
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
FOLDER = sys.argv[2] if len(sys.argv) > 2 else os.path.join(BUILD, "debfixtures-midi/x")
TOOL = os.path.join(BUILD, "tools/corvid_render/corvid_render")
SF2 = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
RUNS = int(os.environ.get("RUNS", "3"))
MIN_FLUID = 0.2
TMP = tempfile.mkdtemp(prefix="corvid_bench_midi_")


def wav_seconds(path):
    with open(path, "rb") as f:
        h = f.read(4096)
    rate = struct.unpack_from("<I", h, 24)[0]
    block = struct.unpack_from("<H", h, 32)[0]
    at = h.find(b"data")
    size = struct.unpack_from("<I", h, at + 4)[0]
    return size / block / rate


def ours(path):
    best = None
    out = os.path.join(TMP, "ours.wav")
    for _ in range(RUNS):
        r = subprocess.run([TOOL, "--song", path, "-o", out, "--time"], capture_output=True, text=True)
        if r.returncode != 0:
            return None
        load = float(re.search(r"loaded in ([0-9.]+) s", r.stdout).group(1))
        m = re.search(r"rendered ([0-9.]+) s of audio in ([0-9.]+) s", r.stdout)
        audio, render = float(m.group(1)), float(m.group(2))
        if best is None or load + render < best[0] + best[1]:
            best = (load, render, audio)
    return best


def fluid_time(paths, out):
    t0 = time.perf_counter()
    subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", "44100", "-g", "0.2",
                    "-F", out, SF2] + paths, check=True, capture_output=True)
    return time.perf_counter() - t0


def fluid(path, base):
    out = os.path.join(TMP, "fluid.wav")
    t = min(fluid_time([path], out) for _ in range(RUNS))
    return t - base, wav_seconds(out)


def one_note_file(path):
    trk = bytes([0, 0x90, 60, 1, 1, 0x80, 60, 0, 0, 0xFF, 0x2F, 0])
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(trk)) + trk)


if not os.access(TOOL, os.X_OK):
    sys.exit(f"{TOOL} is not built")
if not os.path.isdir(FOLDER):
    sys.exit(f"no folder {FOLDER}: run the synth_midi_import_files test first, or name a folder")
have_fluid = shutil.which("fluidsynth") and os.path.exists(SF2)
if not have_fluid:
    print("fluidsynth or the GM soundfont missing: no peer figures (apt-get install fluidsynth fluid-soundfont-gm)")

files = sorted(os.path.join(d, n) for d, _, ns in os.walk(FOLDER) for n in ns if n.endswith(".mid"))
base = 0.0
if have_fluid:
    one = os.path.join(TMP, "one.mid")
    one_note_file(one)
    base = min(fluid_time([one], os.path.join(TMP, "fluid.wav")) for _ in range(RUNS))
    print(f"fluidsynth start-up and soundfont load: {base:.3f} s (subtracted)")

print("file | bytes | import ms | corvid audio s | corvid x real time | fluidsynth audio s | fluidsynth x real time | ratio")
ratios, sum_import, sum_ours, sum_audio = [], 0.0, 0.0, 0.0
loaded = []
for path in files:
    o = ours(path)
    if o is None:
        print(f"{os.path.relpath(path, FOLDER)} | not loaded")
        continue
    load, render, audio = o
    loaded.append(path)
    sum_import += load
    sum_ours += load + render
    sum_audio += audio
    row = f"{os.path.relpath(path, FOLDER)} | {os.path.getsize(path)} | {load * 1000:.2f} | {audio:.1f} | " \
          f"{audio / (load + render):.0f}"
    if have_fluid:
        ft, faudio = fluid(path, base)
        if ft < MIN_FLUID:
            row += f" | {faudio:.1f} | (too short to time) | -"
        else:
            fr = faudio / ft
            ratio = (audio / (load + render)) / fr
            ratios.append(ratio)
            row += f" | {faudio:.1f} | {fr:.0f} | {ratio:.2f}"
    print(row, flush=True)

print(f"{len(files)} files: import {sum_import * 1000:.1f} ms in all; corvid {sum_audio:.0f} s of audio in "
      f"{sum_ours:.2f} s ({sum_audio / sum_ours:.0f}x real time)")
if have_fluid and loaded:
    out = os.path.join(TMP, "all.wav")
    sum_fluid = min(fluid_time(loaded, out) for _ in range(RUNS)) - base
    sum_faudio = wav_seconds(out)
    print(f"fluidsynth, the same files as one playlist: {sum_faudio:.0f} s of audio in {sum_fluid:.2f} s "
          f"({sum_faudio / sum_fluid:.0f}x real time); ratio of the totals "
          f"{(sum_audio / sum_ours) / (sum_faudio / sum_fluid):.2f}")
if ratios:
    print(f"{len(ratios)} files timed one by one: ratio median {statistics.median(ratios):.2f}, "
          f"min {min(ratios):.2f}, max {max(ratios):.2f}")
shutil.rmtree(TMP, ignore_errors=True)
