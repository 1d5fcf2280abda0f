#!/usr/bin/python3
# Whole XM and MOD songs rendered by corvid_render beside openmpt123 on the
# same files, at 44.1 kHz (corvid_render --song, openmpt123 --render): song lengths (and their difference in ticks of
# the song's first tempo) and how close the two sounds are: the long-term
# spectra in third-octave bands (mean absolute difference in dB and their
# correlation), the correlation of the band energies over time in 100 ms
# frames, and the loudness difference.
# openmpt123 pads its WAV (0.1 s here) and renders every subsong one after
# the other, so the length is also compared with the duration libopenmpt
# reports for the song (tests/tools/openmpt_dump, built in the tests).
# Usage: measure_tracker.py <path to corvid_render> <path to openmpt_dump> <file>...
# Needs Debian's python3 with python3-numpy and python3-scipy, and openmpt123.
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal
from scipy.io import wavfile

TOOL = sys.argv[1]
DUMP = sys.argv[2]
FILES = sys.argv[3:]
TMP = tempfile.mkdtemp(prefix="corvid_tracker_")
RATE = 44100


def mono(path):
    rate, d = wavfile.read(path)
    assert rate == RATE, path
    d = d.astype(np.float64)
    if d.dtype.kind == "i":
        d /= 32768.0
    return d.mean(axis=1) if d.ndim == 2 else d


def first_bpm(path):
    b = open(path, "rb").read(80)
    if b[:15] == b"Extended Module":
        return struct.unpack_from("<H", b, 78)[0] or 125
    return 125


def bands(x):
    f, p = signal.welch(x, RATE, nperseg=8192)
    edges = 25.0 * 2 ** (np.arange(0, 30) / 3.0)
    out = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        if hi > RATE / 2:
            break
        m = (f >= lo) & (f < hi)
        out.append(p[m].sum() + 1e-20)
    return 10 * np.log10(np.array(out))


def band_frames(x):
    f, t, z = signal.stft(x, RATE, nperseg=4410, noverlap=0)
    mag = np.abs(z) ** 2
    edges = 50.0 * 2 ** np.arange(0, 9)  # octaves 50 Hz .. 12.8 kHz
    rows = [mag[(f >= lo) & (f < hi)].sum(axis=0) for lo, hi in zip(edges[:-1], edges[1:])]
    return 10 * np.log10(np.array(rows) + 1e-12)


print("| file | corvid length | openmpt123 WAV | libopenmpt duration | difference to it | ticks | band spectrum diff (dB, mean abs) | band spectrum corr | band energy corr over time | loudness corvid - openmpt (dB) |")
print("|---|---|---|---|---|---|---|---|---|---|")
for path in FILES:
    name = os.path.basename(path)
    src = os.path.join(TMP, name)
    shutil.copy(path, src)
    ours = os.path.join(TMP, name + ".corvid.wav")
    subprocess.run([TOOL, "--song", src, "-o", ours], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["openmpt123", "--quiet", "--render", "--force", "--samplerate", str(RATE), src], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    a, b = mono(ours), mono(src + ".wav")
    # corvid_render adds one second after the song's end.
    la = len(a) / RATE - 1.0
    dump = subprocess.run([DUMP, src], check=True, capture_output=True, text=True).stdout
    lb = float(dump.rsplit("duration", 1)[1])
    lw = len(b) / RATE
    tick = 2.5 / first_bpm(path)
    n = min(len(a), len(b))
    ba, bb = bands(a[:n]), bands(b[:n])
    fa, fb = band_frames(a[:n]), band_frames(b[:n])
    loud = fa.max(axis=0) > -60  # frames where something sounds
    corr_t = np.corrcoef(fa[:, loud].ravel(), fb[:, loud].ravel())[0, 1]
    rms = 20 * np.log10(np.sqrt((a[:n] ** 2).mean()) / np.sqrt((b[:n] ** 2).mean()))
    print(f"| {name} | {la:.3f} s | {lw:.3f} s | {lb:.3f} s | {la - lb:+.3f} s | {(la - lb) / tick:+.1f} | "
          f"{np.abs((ba - ba.mean()) - (bb - bb.mean())).mean():.1f} | {np.corrcoef(ba, bb)[0, 1]:.3f} | "
          f"{corr_t:.3f} | {rms:+.1f} |")
shutil.rmtree(TMP)
