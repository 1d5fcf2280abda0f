#!/usr/bin/python3
# Numeric checks of effect modules on sound rendered with corvid_render,
# against independent implementations: Filter Pro beside sox's biquad
# filters and scipy.signal.freqz of the same designs, the Reverb's first
# reflections and T60 beside Debian cmt's Freeverb LADSPA plugin, and the
# Compressor's static gain curve.
# Usage: measure_effects.py <path to corvid_render>
# Needs Debian's python3-numpy, python3-scipy, sox, cmt and ladspa-sdk.
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal
from scipy.io import wavfile

TOOL = sys.argv[1] if len(sys.argv) > 1 else "build/release/tools/corvid_render/corvid_render"
TMP = tempfile.mkdtemp(prefix="corvid_fx_")
FAILED = []
RATE = 44100

# A noise source: the Generator's noise waveform well above the rate.
NOISE = """rate 44100
volume 256
length {length}
module g Generator
ctl g 0 32
ctl g 1 3
ctl g 3 0
ctl g 4 0
note 0 g 1 3072 256
{off}
"""


def render(name, recipe, bits=32):
    rpath = os.path.join(TMP, name + ".txt")
    wpath = os.path.join(TMP, name + ".wav")
    with open(rpath, "w") as f:
        f.write(recipe)
    subprocess.run([TOOL, rpath, "-o", wpath, "--bits", str(bits)], check=True,
                   stdout=subprocess.DEVNULL)
    rate, data = wavfile.read(wpath)
    if data.dtype == np.int16:
        data = data / 32768.0
    return wpath, data.astype(np.float64)


def check(what, value, want, tol, unit=""):
    ok = abs(value - want) <= tol
    print(f"{'ok  ' if ok else 'FAIL'} {what}: {value:.6g}{unit} (want {want:.6g} +- {tol:g})")
    if not ok:
        FAILED.append(what)


def chain(fx_type, ctls, length=1.0, off=""):
    lines = NOISE.format(length=length, off=off)
    lines += f"module f {fx_type}\n"
    for c, v in ctls:
        lines += f"ctl f {c} {v}\n"
    lines += "link f g\nlink Output f\n"
    return lines


def sox(src, effect):
    dst = src.replace(".wav", "_sox.wav")
    subprocess.run(["sox", src, "-e", "floating-point", "-b", "32", dst] + effect, check=True)
    return wavfile.read(dst)[1].astype(np.float64)


print("== Filter Pro beside sox and scipy.signal.freqz")
src_path, x = render("noise", NOISE.format(length=1.0, off="") + "link Output g\n")
# Filter Pro: Q = (ctl 6 / 16384)^4, gain dB = (ctl 7 - 16384) / 16384 * 24.
cases = [
    ("LP 1000 Hz Q 1", [(2, 1000), (6, 16384)], ["lowpass", "1000", "1q"]),
    ("HP 2000 Hz Q 1", [(1, 1), (2, 2000), (6, 16384)], ["highpass", "2000", "1q"]),
    ("Peaking 1000 Hz +12 dB Q 1", [(1, 6), (2, 1000), (6, 16384), (7, 24576)],
     ["equalizer", "1000", "1q", "12"]),
    ("Notch 3000 Hz Q 1", [(1, 4), (2, 3000), (6, 16384)], ["bandreject", "3000", "1q"]),
]


def cookbook(kind, f0, q, gain_db=0.0):
    w0 = 2 * np.pi * f0 / RATE
    c, sn = np.cos(w0), np.sin(w0)
    alpha = sn / (2 * q)
    A = 10 ** (gain_db / 40)
    if kind == "lowpass":
        b, a = [(1 - c) / 2, 1 - c, (1 - c) / 2], [1 + alpha, -2 * c, 1 - alpha]
    elif kind == "highpass":
        b, a = [(1 + c) / 2, -(1 + c), (1 + c) / 2], [1 + alpha, -2 * c, 1 - alpha]
    elif kind == "equalizer":
        b, a = [1 + alpha * A, -2 * c, 1 - alpha * A], [1 + alpha / A, -2 * c, 1 - alpha / A]
    else:
        b, a = [1, -2 * c, 1], [1 + alpha, -2 * c, 1 - alpha]
    return np.array(b) / a[0], np.array(a) / a[0]


for name, ctls, eff in cases:
    _, y = render("fpro", chain("Filter Pro", [(9, 1000)] + ctls))
    z = sox(src_path, eff)
    n = min(len(y), len(z))
    err = np.max(np.abs(y[:n] - z[:n]))
    check(f"{name}: max |corvid - sox {' '.join(eff)}|", err, 0, 1e-5)
    # Measured transfer (cross-spectrum / input spectrum) against freqz.
    gain = float(eff[3]) if len(eff) > 3 else 0.0
    b, a = cookbook(eff[0], float(eff[1]), 1.0, gain)
    f, pxy = signal.csd(x[:, 0], y[:, 0], fs=RATE, nperseg=4096)
    _, pxx = signal.welch(x[:, 0], fs=RATE, nperseg=4096)
    h_meas = np.abs(pxy / pxx)
    _, h = signal.freqz(b, a, worN=f, fs=RATE)
    band = (f > 50) & (f < 15000) & (np.abs(h) > 0.1)
    dev = np.max(np.abs(20 * np.log10(h_meas[band]) - 20 * np.log10(np.abs(h[band]))))
    check(f"{name}: max dB deviation from freqz (50 Hz..15 kHz, above -20 dB)", dev, 0, 0.1, " dB")

print("== Reverb beside cmt Freeverb 3 (LADSPA)")
burst = NOISE.format(length=6.0, off="off 0.02 g 1")
bpath, xb = render("burst", burst + "link Output g\n", bits=16)
_, yr = render("reverb", chain("Reverb", [(0, 0), (1, 256), (2, 256), (3, 0), (4, 256)],
                               length=6.0, off="off 0.02 g 1"), bits=32)
fv = os.path.join(TMP, "freeverb.wav")
# Ports: freeze, room size, damping, wet, dry, width.
subprocess.run(["applyplugin", bpath, fv, "/usr/lib/ladspa/cmt.so", "freeverb3",
                "0", "1", "0", "1", "0", "1"], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
zr = wavfile.read(fv)[1].astype(np.float64) / 32768.0
onset = int(np.argmax(np.abs(xb[:, 0]) > 0))


def first_reflection(v):
    thr = 1e-3 * np.max(np.abs(v))
    return int(np.argmax(np.abs(v) > thr)) - onset


def t60(v):
    e = np.cumsum((v ** 2)[::-1])[::-1]
    db = 10 * np.log10(e / e[0] + 1e-30)
    t = np.arange(len(v)) / RATE
    sel = (db < -5) & (db > -35)
    slope = np.polyfit(t[sel], db[sel], 1)[0]
    return -60 / slope


for ch, name in ((0, "left"), (1, "right")):
    a, b = first_reflection(yr[:, ch]), first_reflection(zr[:, ch])
    print(f"     first reflection {name}: corvid {a} frames, Freeverb {b} frames")
    check(f"Reverb first reflection {name} equals Freeverb's", a, b, 1)
ta, tb = t60(yr[:, 0]), t60(zr[:, 0])
print(f"     T60 left: corvid {ta:.3f} s (comb feedback 250/256), Freeverb {tb:.3f} s (0.98)")
# T60 goes with 1 / ln(1 / feedback); the rest is the damping in the loop.
want = np.log(0.98) / np.log(250 / 256)
check("Reverb T60 ratio to Freeverb's against ln(0.98) / ln(250/256)", ta / tb, want, 0.05)

print("== Compressor static gain curve (mode 2, attack 0, threshold 128 = -6 dB)")
for slope in (50, 100, 200):
    for level_db in (-12, -6, -3, 0, 3):
        amp = 10 ** (level_db / 20)
        # A square of that amplitude: level constant, so the gain settles.
        rec = f"""rate 44100
volume 256
length 0.5
module g Generator
ctl g 1 2
ctl g 0 256
note 0 g 1 15360 256
module a Amplifier
ctl a 0 {int(round(256 * amp))}
module c Compressor
ctl c 5 2
ctl c 3 0
ctl c 1 128
ctl c 2 {slope}
link a g
link c a
link Output c
"""
        _, y = render("comp", rec)
        # The square's amplitude is 32767/32768 before the Amplifier.
        out = np.max(np.abs(y[RATE // 4:, 0]))
        inp = round(256 * amp) / 256 * 32767 / 32768
        thr = 0.5
        want = inp if inp <= thr else inp * thr / (thr + slope / 100 * (inp - thr))
        check(f"slope {slope}% in {level_db:+d} dB: out", 20 * np.log10(out), 20 * np.log10(want),
              0.05, " dB")

print("FAILED: " + ", ".join(FAILED) if FAILED else "all checks passed")
sys.exit(1 if FAILED else 0)
