#!/usr/bin/python3
# Numeric checks of FM, FMX, DrumSynth, Kicker and SpectraVoice on notes
# rendered with corvid_render: FM sideband levels against Bessel functions,
# FMX operator pitch, the DrumSynth bass sweep between its breakpoints, the
# Kicker release length and the SpectraVoice harmonic frequency.
# Usage: measure_fm_family.py <path to corvid_render>
# Needs Debian's python3 with python3-numpy and python3-scipy.
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import special
from scipy.io import wavfile

TOOL = sys.argv[1] if len(sys.argv) > 1 else "build/release/tools/corvid_render/corvid_render"
TMP = tempfile.mkdtemp(prefix="corvid_measure_")
FAILED = []


def render(name, recipe):
    rpath = os.path.join(TMP, name + ".txt")
    wpath = os.path.join(TMP, name + ".wav")
    with open(rpath, "w") as f:
        f.write(recipe)
    subprocess.run([TOOL, rpath, "-o", wpath, "--bits", "32"], check=True)
    rate, data = wavfile.read(wpath)
    data = data.astype(np.float64)
    return rate, data[:, 0] if data.ndim > 1 else data


def check(name, ok, text):
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {text}")
    if not ok:
        FAILED.append(name)


def level_at(x, rate, hz):
    n = len(x)
    w = np.hanning(n)
    t = np.arange(n) / rate
    return 2 * abs(np.sum(x * w * np.exp(-2j * np.pi * hz * t))) / np.sum(w)


def zero_cross_hz(x, rate):
    s = np.signbit(x)
    idx = np.nonzero(s[:-1] & ~s[1:])[0]
    if len(idx) < 2:
        return 0.0
    frac = -x[idx] / (x[idx + 1] - x[idx])
    t = idx + frac
    return (len(t) - 1) * rate / (t[-1] - t[0])


C5_HZ = 24856 * 44100 / 4194304  # FM ratio 1 at C5

# FM: carrier ratio 8, modulator ratio 1, flat envelopes; the net volume is
# 256 so one voice at C.Volume 128 gives lines of 0.5 x |J_k(beta)|.
for mvol in (4, 8, 12):
    rate, x = render(f"fm{mvol}", f"""volume 256
length 1.5
module f FM
ctl f 16 0
ctl f 6 0
ctl f 7 0
ctl f 8 256
ctl f 3 8
ctl f 10 0
ctl f 11 0
ctl f 12 256
ctl f 1 {mvol}
link Output f
note 0 f 1 15360
""")
    beta = mvol * 128 * 32767 / 32768 / 4096 * 2 * np.pi
    seg = x[4410:4410 + 32768]
    worst = 0.0
    for k in range(-4, 5):
        want = 0.5 * abs(special.jv(abs(k), beta))
        if want < 0.02:
            continue
        got = level_at(seg, rate, (8 + k) * C5_HZ)
        worst = max(worst, abs(20 * np.log10(got / want)))
    check(f"FM sidebands, M.Volume {mvol} (beta {beta:.3f})", worst <= 0.5, f"worst {worst:.3f} dB")

# FMX: operator 5 alone at C5 (F = 133808): 522.69 Hz; constant pitch 8960: 32.67 Hz.
for cp, want in ((8192, 133808 / 256), (8960, 8363 / 256)):
    rate, x = render(f"fmx{cp}", f"""volume 256
length 2
module x FMX
ctl x 117 0
ctl x {9 + 5 * 17 + 4} {cp}
link Output x
note 0 x 1 15360
""")
    got = zero_cross_hz(x[rate // 2:], rate)
    check(f"FMX pitch, constant pitch {cp}", abs(got - want) < want * 1e-3, f"{got:.3f} Hz, want {want:.3f}")

# DrumSynth C5 (bass recipe 5, tone 64): c falls 450 -> 215 over frames
# 8..3009 and rises to 1337 by 4510; f = c x 44100 / (2 pi 32768).
rate, x = render("drum", """volume 256
length 0.2
module d DrumSynth
link Output d
note 0 d 1 15360
""")
hz = lambda c: c * 44100 / (2 * np.pi * 32768)
coef = lambda f: 450 + (215 - 450) * (f - 8) / 3001 if f < 3009 else 215 + (1337 - 215) * (f - 3009) / 1501
for a, b in ((300, 1700), (1500, 3000), (3100, 3900), (3800, 4400)):
    got = zero_cross_hz(x[a:b], rate)
    want = hz(coef((a + b) / 2))
    check(f"DrumSynth sweep frames {a}..{b}", abs(got - want) < want * 0.04, f"{got:.1f} Hz, want {want:.1f}")
last = np.nonzero(x)[0][-1]
check("DrumSynth C5 length", 4470 <= last <= 4510, f"last sound at frame {last}, breakpoint 4510")

# Kicker: release 32 at 44100 Hz with Acceleration 0: 5512 frames (5120
# before version 0x01090600).
for version, want in (("0x02010300", 5512), ("0x01090500", 5120)):
    rate, x = render(f"kick{version}", f"""version {version}
volume 256
length 0.3
module k Kicker
ctl k 6 0
ctl k 1 1
link Output k
note 0 k 1 21504
""")
    last = np.nonzero(x)[0][-1]
    check(f"Kicker release, version {version}", abs(last - want) <= 2, f"ends at frame {last}, want {want}")

# SpectraVoice: harmonic 0 at 1098 Hz, resolution 1: centre bin 203 of an
# 8192-sample table, played at 24856 / 65536 x 44100 table frames a second.
rate, x = render("sv", """volume 256
length 2
module s SpectraVoice
ctl s 2 0
link Output s
note 0 s 1 15360
""")
seg = x[rate // 2:]
spec = np.abs(np.fft.rfft(seg * np.hanning(len(seg))))
freqs = np.fft.rfftfreq(len(seg), 1 / rate)
got = freqs[np.argmax(spec)]
bin_hz = 24856 / 65536 * 44100 / 8192
want = 203 * bin_hz
check("SpectraVoice harmonic frequency", abs(got - want) <= 4 * bin_hz,
      f"peak {got:.2f} Hz, centre bin 203 = {want:.2f} Hz (bins {bin_hz:.3f} Hz apart)")

print("FAILED: " + ", ".join(FAILED) if FAILED else "all checks passed")
sys.exit(1 if FAILED else 0)
