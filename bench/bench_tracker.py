#!/usr/bin/python3
# XM and MOD songs imported and rendered whole by corvid_render --song
# beside openmpt123 --render on the same files (44.1 kHz, 32-bit float WAV
# written by both). Times are CPU seconds (user + system) of the whole
# program, best of 3 runs, which a loaded machine disturbs less than the
# wall clock; corvid_render also reports its load (import) and render
# times (wall clock).
# The ratio is ours / openmpt123's per second of audio (corvid_render
# renders one second more than the song).
# Usage: bench/bench_tracker.py [build dir]; the files are those the import
# test fetched into <build dir>/debfixtures_tracker.
import glob
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
TOOL = os.path.join(BUILD, "tools/corvid_render/corvid_render")
FILES = sorted(glob.glob(os.path.join(BUILD, "debfixtures_tracker/x/**/*.xm"), recursive=True) +
               glob.glob(os.path.join(BUILD, "debfixtures_tracker/x/**/*.mod"), recursive=True))
TMP = tempfile.mkdtemp(prefix="corvid_bench_tracker_")
RUNS = 3
RATE = 44100


def timed(cmd):
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime), out


def wav_seconds(path):
    return (os.path.getsize(path) - 44) / (RATE * 2 * 4)


if not FILES:
    sys.exit("no files: run the test synth_tracker_realfiles first")
print("| file | audio (s) | corvid import (wall) | corvid render (wall) | corvid CPU | openmpt123 CPU | ratio per audio second |")
print("|---|---|---|---|---|---|---|")
ratios = []
for path in FILES:
    name = os.path.basename(path)
    src = os.path.join(TMP, name)
    shutil.copy(path, src)
    ours_wav = src + ".corvid.wav"
    best = None
    for _ in range(RUNS):
        t, out = timed([TOOL, "--song", src, "-o", ours_wav, "--time"])
        load = float(re.search(r"loaded in ([0-9.]+) s", out).group(1))
        render = float(re.search(r"in ([0-9.]+) s: ", out).group(1))
        if best is None or t < best[0]:
            best = (t, load, render)
    peer = min(timed(["openmpt123", "--quiet", "--render", "--force", "--samplerate", str(RATE), src])[0]
               for _ in range(RUNS))
    a_ours, a_peer = wav_seconds(ours_wav), wav_seconds(src + ".wav")
    ratio = (best[0] / a_ours) / (peer / a_peer)
    ratios.append(ratio)
    print(f"| {name} | {a_peer:.1f} | {best[1]:.3f} s | {best[2]:.3f} s | {best[0]:.3f} s | {peer:.3f} s | {ratio:.2f} |")
ratios.sort()
print(f"\nmedian ratio {ratios[len(ratios) // 2]:.2f}, range {ratios[0]:.2f} to {ratios[-1]:.2f}")
shutil.rmtree(TMP)
