#!/usr/bin/python3
# Numeric checks of the Generator and Analog generator on notes rendered
# with corvid_render: frequency (Hann-windowed FFT with interpolation),
# envelope timing (RMS envelope), waveform shapes against their formulas,
# the drawn waveform, noise colours and filter slopes (Welch spectra).
# Usage: measure_generators.py <path to corvid_render>
# Needs Debian's python3 with python3-numpy and python3-scipy.
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal
from scipy.io import wavfile

TOOL = sys.argv[1] if len(sys.argv) > 1 else "build/release/tools/corvid_render/corvid_render"
TMP = tempfile.mkdtemp(prefix="corvid_measure_")
FAILED = []


def render(name, recipe):
    rpath = os.path.join(TMP, name + ".txt")
    wpath = os.path.join(TMP, name + ".wav")
    with open(rpath, "w") as f:
        f.write(recipe)
    subprocess.run([TOOL, rpath, "-o", wpath], check=True)
    rate, data = wavfile.read(wpath)
    return rate, data.astype(np.float64)


def check(what, value, want, tol, unit=""):
    ok = abs(value - want) <= tol
    print(f"{'ok  ' if ok else 'FAIL'} {what}: {value:.6f}{unit} (want {want:.6f} +- {tol:g})")
    if not ok:
        FAILED.append(what)


def peak_freq(x, rate, pad=16):
    # Hann window, zero padding, then a parabola through the log magnitudes
    # of the three bins around the peak.
    n = len(x)
    spec = np.abs(np.fft.rfft(x * np.hanning(n), n * pad))
    k = int(np.argmax(spec[1:])) + 1
    a, b, c = np.log(spec[k - 1 : k + 2])
    d = 0.5 * (a - c) / (a - 2 * b + c)
    return (k + d) * rate / (n * pad)


def step_of(pitch, rate=44100):
    # Table pitch to frequency value to 16.16 phase step, two low bits cleared.
    p = int(pitch / 4)
    fr = int(np.floor(535232 * 2 ** (-(p % 768) / 768))) >> (p // 768)
    return (fr * 65536 // rate) & ~3


def rms_envelope(x, win):
    return np.sqrt(np.convolve(x * x, np.ones(win) / win, mode="valid"))


def slope_db_per_octave(freqs, psd, lo, hi):
    sel = (freqs >= lo) & (freqs <= hi)
    fit = np.polyfit(np.log2(freqs[sel]), 10 * np.log10(psd[sel]), 1)
    return fit[0]


def gen(name, wave, pitch, extra="", length=2, mode=0):
    return render(name, f"""volume 256
length {length}
module g Generator
ctl g 1 {wave}
ctl g 6 {mode}
{extra}
link Output g
note 0 g 1 {pitch}
""")


def ag(name, wave, pitch, extra="", length=2, mode=3, notes=None):
    notes = notes or [(0, 1, pitch)]
    note_lines = "\n".join(f"note {t} a {i} {p}" for t, i, p in notes)
    return render(name, f"""volume 256
length {length}
module a Analog generator
ctl a 0 256
ctl a 1 {wave}
ctl a 17 {mode}
ctl a 6 0
ctlraw a 114 1
{extra}
link Output a
{note_lines}
""")


print("== Generator")
rate, d = gen("gen_sine", 5, 15360, length=4)
x = d[:, 0]
check("sine at pitch 15360: frequency", peak_freq(x, rate), 24856 * 44100 / 2**21, 0.001, " Hz")
check("sine at pitch 15360: level", np.max(np.abs(x)), 0.5, 1e-4)
for pitch in [15360 - 3072, 15360 + 768, 15360 + 100]:
    f = peak_freq(gen(f"gen_sine_{pitch}", 5, pitch, length=4)[1][:, 0], rate)
    check(f"sine at pitch {pitch}: frequency", f, step_of(pitch) * 44100 / 2**21, 0.002, " Hz")

rate, d = gen("gen_attack", 2, 15360, "ctl g 3 256\nctl g 9 511", length=2)
env = rms_envelope(d[:, 0], 441)
full = env[-1000:].mean()
i10 = np.argmax(env >= 0.1 * full)
i90 = np.argmax(env >= 0.9 * full)
# A linear ramp from zero: the full rise is (t90 - t10) / 0.8.
check("attack 256: frames from zero to full (RMS envelope)", (i90 - i10) / 0.8, 44100, 441)

# One period of each waveform against its formula (phase from 0x40000).
step = 772  # pitch 30720 at 44.1 kHz
ph = (0x40000 + np.arange(40000, dtype=np.int64) * step) & 0xFFFFFFFF
pi32 = np.float32(np.pi)


def fsin(v):
    return np.sin(v.astype(np.float32) * pi32 / np.float32(2**20)).astype(np.float64)


t = (ph >> 3) & 0xFFFF
shapes = {
    0: np.where(ph & (1 << 19), (0x7FFF - t) / 32768, (t - 0x7FFF) / 32768),
    1: (0x7FFF - ((ph >> 4) & 0xFFFF)) / 32768,
    2: np.where(((ph >> 11) & 0x3FF) > 511, 32767 / 32768, -32767 / 32768),
    5: fsin((ph + 0x1C0000) & 0x1FFFFF),
    6: np.where((ph + 0x1C0000) & (1 << 20), 0, fsin((ph + 0x1C0000) & 0xFFFFF)),
    7: fsin((ph + 0xC0000) & 0xFFFFF),
    8: np.where((((ph + 0xC0000) >> 10) & 0x3FF) < 511, fsin((ph + 0xC0000) & 0xFFFFF), 0),
}
drawn = np.array([0, -100, -90, 0, 90, -119, -20, 45, 2, -20, 111, -23, 2, -98, 60, 32,
                  100, 50, 0, -50, 65, 98, 50, 32, -90, -120, 100, 90, 59, 21, 0, 54])
shapes[4] = drawn[(ph >> 18) & 31] / 128
names = {0: "triangle", 1: "saw", 2: "square", 4: "drawn", 5: "sin", 6: "hsin", 7: "asin", 8: "psin"}
for w, want in shapes.items():
    _, d = gen(f"gen_wave{w}", w, 30720, length=1)
    err = np.max(np.abs(d[:40000, 0] - 0.5 * want))
    check(f"Generator {names[w]} shape: max error", err, 0, 1e-6)

print("== Analog generator")
rate, d = ag("ag_sine", 5, 15360, length=4, mode=1)
check("HQ sine at pitch 15360: frequency", peak_freq(d[:, 0], rate), 24856 * 44100 / 2**21, 0.001, " Hz")
check("HQ sine: level", np.max(np.abs(d[2000:, 0])), 1.0, 1e-4)
rate48, d48 = render("ag_sine_48k", """rate 48000
volume 256
length 4
module a Analog generator
ctl a 0 256
ctl a 1 5
ctl a 17 1
ctlraw a 114 1
link Output a
note 0 a 1 15360
""")
# The resampler steps by int(44100 * 65536 / 48000) = 60211: 3.3 ppm flat.
check("HQ sine at 48 kHz (resampled): frequency", peak_freq(d48[:, 0], rate48),
      24856 * 44100 / 2**21 * 60211 * 48000 / (65536 * 44100), 0.001, " Hz")

# Anti-aliasing: a high saw in HQ against LQ, energy that is not a harmonic.
def inharmonic_ratio(x, rate, f0):
    n = len(x)
    spec = np.abs(np.fft.rfft(x * np.hanning(n))) ** 2
    freqs = np.fft.rfftfreq(n, 1 / rate)
    harm = np.zeros_like(spec, dtype=bool)
    for k in range(1, int(rate / 2 / f0) + 1):
        harm |= np.abs(freqs - k * f0) < 8
    return 10 * np.log10(spec[~harm].sum() / spec[harm].sum())


for w, name in [(0, "triangle"), (1, "saw"), (2, "square")]:
    pitch = 15360 - 2 * 3072  # C7
    period = 2**20 if w != 2 else 2**21
    f0 = step_of(pitch) * 44100 / period
    _, hq = ag(f"ag_alias_hq{w}", w, pitch, length=1, mode=1)
    _, lq = ag(f"ag_alias_lq{w}", w, pitch, length=1, mode=3)
    r_hq = inharmonic_ratio(hq[4410:, 0], rate, f0)
    r_lq = inharmonic_ratio(lq[4410:, 0], rate, f0)
    print(f"     {name} at {f0:.1f} Hz: aliasing {r_lq:.1f} dB in LQ, {r_hq:.1f} dB in HQ")
    if not r_hq < r_lq - 6:
        FAILED.append(f"HQ {name} anti-aliasing")

# Drawn waveform (LQ, low note): the 32 levels of the default wave.
_, d = ag("ag_drawn", 4, 30720, length=1, mode=3)
step = 772
ph = np.arange(20000, dtype=np.int64) * step
want = drawn[(ph >> 16) & 31] / 128
check("Analog drawn waveform: max error", np.max(np.abs(d[200:20000, 0] - want[200:])), 0, 1e-6)

# LQ shapes at full level (option 114: instant attack): one oscillator from
# phase 0, against the formulas; HQ sine against the sine function.
ph = np.arange(40000, dtype=np.int64) * 772
hsin = np.floor(256 * np.sin(np.arange(256) * 3.14 / 256))
hs = hsin[(ph >> 12) & 0xFF] / 256
t = (ph >> 3) & 0xFFFF


def catmull(points, i, tt):
    n = len(points)
    ym1, y0, y1, y2 = (points[(i + k) % n] * 256 for k in (-1, 0, 1, 2))
    def tdiv(a, b):  # integer division toward zero, as in C
        return np.sign(a) * (np.abs(a) // b)
    a1 = tdiv(y1 - ym1, 2)
    a2 = ym1 + 2 * y1 - tdiv(y2, 2) - tdiv(5 * y0, 2)
    a3 = tdiv(3 * (y0 - y1) + y2 - ym1, 2)
    return (y0 + ((tt * (a1 + ((tt * (a2 + ((tt * a3) >> 13))) >> 13))) >> 13)) / 32768


amps = np.sign(drawn) * (np.where(np.abs(drawn) == 127, 128, np.abs(drawn)) / 128) ** 4
harm = sum(amps[k] * np.where(((k + 1) * ph) & (1 << 20), -1, 1) * hsin[(((k + 1) * ph) >> 12) & 0xFF] / 256
           for k in range(32))
lq_shapes = {
    0: ("triangle", np.where(ph & (1 << 19), (0x7FFF - t) / 32768, (t - 0x7FFF) / 32768)),
    1: ("saw", (0x7FFF - ((ph >> 4) & 0xFFFF)) / 32768),
    2: ("square", np.where(((ph >> 11) & 0x3FF) < 512, 1.0, -1.0)),
    5: ("sin", np.where(ph & (1 << 20), -hs, hs)),
    6: ("hsin", np.where(ph & (1 << 20), -0.328125, hs - 0.328125)),
    7: ("asin", hs - 0.6328125),
    8: ("drawn spline", catmull(drawn.astype(np.int64), (ph >> 16) % 32, (ph >> 3) & 0x1FFF)),
    16: ("harmonics", harm),
}
for w, (name, want) in lq_shapes.items():
    _, d = ag(f"ag_lq{w}", w, 30720, length=1, mode=3)
    check(f"Analog LQ {name} shape: max error", np.max(np.abs(d[:40000, 0] - want)), 0, 2e-6)
_, d = ag("ag_hq5", 5, 30720, length=1, mode=1)
want = np.sin((ph & 0x1FFFFF).astype(np.float32) * np.float32(np.pi) / np.float32(2**20))
check("Analog HQ sin shape: max error", np.max(np.abs(d[:40000, 0] - want)), 0, 2e-6)

# Noise colours: slopes of Welch spectra, dB per octave.
colours = [(10, "white", 0), (11, "pink", -3), (12, "red", -6), (13, "blue", 3), (14, "violet", 6)]
for w, name, want in colours:
    _, d = ag(f"ag_noise{w}", w, 15360, length=8, mode=3)
    f, p = signal.welch(d[4410:, 0], rate, nperseg=8192)
    lo, hi = (200, 2000) if name in ("red", "pink") else (200, 8000)
    check(f"{name} noise slope {lo}-{hi} Hz", slope_db_per_octave(f, p, lo, hi), want, 1.0, " dB/oct")
_, d = ag("ag_noise15", 15, 15360, length=8, mode=3)
f, p = signal.welch(d[4410:, 0], rate, nperseg=8192)
print(f"     grey noise: {slope_db_per_octave(f, p, 50, 500):.2f} dB/oct at 50-500 Hz, "
      f"{slope_db_per_octave(f, p, 4000, 16000):.2f} dB/oct at 4-16 kHz (red below, violet above)")

# Filter slopes on white noise, HQ, cutoff 1000 Hz, linear frequency control.
_, ref = ag("ag_flt_off", 10, 15360, length=8, mode=1)
fr, pref = signal.welch(ref[4410:, 0], rate, nperseg=8192)
for ftype, name, lo, hi, want in [(1, "LP 12dB", 4000, 12000, -12), (5, "LP 24dB", 4000, 12000, -24),
                                  (2, "HP 12dB", 60, 250, 12), (6, "HP 24dB", 60, 250, 24)]:
    _, d = ag(f"ag_flt{ftype}", 10, 15360, f"ctl a 9 {ftype}\nctl a 12 0\nctl a 10 1000", length=8, mode=1)
    _, p = signal.welch(d[4410:, 0], rate, nperseg=8192)
    check(f"{name} slope {lo}-{hi} Hz", slope_db_per_octave(fr, p / pref, lo, hi), want, 2.0, " dB/oct")
_, d = ag("ag_flt_res", 10, 15360, "ctl a 9 5\nctl a 12 0\nctl a 10 1000\nctl a 11 1400", length=8, mode=1)
_, p = signal.welch(d[4410:, 0], rate, nperseg=8192)
g = 10 * np.log10(p / pref)
k = int(np.argmax(g[(fr > 100) & (fr < 5000)])) + int(np.argmax(fr > 100))
print(f"     LP 24dB resonance 1400: peak {g[k]:.1f} dB at {fr[k]:.0f} Hz")

print("temporary files in", TMP)
if FAILED:
    print("FAILED:", ", ".join(FAILED))
    sys.exit(1)
print("all checks passed")
