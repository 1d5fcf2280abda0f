#!/usr/bin/python3
# scipy.signal.sosfilt in ns per stereo frame: the peer of Filter Pro in
# bench_effects (1 stage = 12 dB, 8 stages = 96 dB), whole signals and in
# 882-frame blocks with carried state as the module runs.
# Needs Debian's python3-numpy and python3-scipy.
import time

import numpy as np
from scipy import signal

x = np.random.default_rng(1).standard_normal((2, 44100 * 4))
for stages in (1, 8):
    sos = np.tile(signal.butter(2, 1000, fs=44100, output="sos"), (stages, 1))
    runs = []
    for _ in range(5):
        t = time.perf_counter()
        for c in range(2):
            signal.sosfilt(sos, x[c])
        runs.append(time.perf_counter() - t)
    best = min(runs)
    print(f"sosfilt {stages} stage(s), stereo, whole signal: {best / x.shape[1] * 1e9:.1f} ns/frame")
    zi = np.zeros((2, stages, 2))
    runs = []
    for _ in range(3):
        t = time.perf_counter()
        for s0 in range(0, x.shape[1], 882):
            for c in range(2):
                _, zi[c] = signal.sosfilt(sos, x[c, s0:s0 + 882], zi=zi[c])
        runs.append(time.perf_counter() - t)
    print(f"sosfilt {stages} stage(s), stereo, 882-frame blocks: "
          f"{min(runs) / x.shape[1] * 1e9:.1f} ns/frame")
