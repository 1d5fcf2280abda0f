#!/usr/bin/python3
# The data built-ins (op_cn, op_cc, conv_filter, fft) against numpy and
# scipy doing the same work in place, both timed in this one process: the
# engine side through the test library (tests/libkestrel_data_testlib.so of
# a Release build, called over ctypes; one call covers a whole container, so
# the call overhead of about 2.5 us is included but small).
# Needs Debian's python3-numpy and python3-scipy.
#   /usr/bin/python3 bench/bench_data_ops.py build/release/tests/libkestrel_data_testlib.so
import ctypes
import struct
import sys
import time

import numpy as np
from scipy import ndimage

INT16, INT32, FLOAT32 = 1, 2, 4
lib = ctypes.CDLL(sys.argv[1] if len(sys.argv) > 1 else "build/release/tests/libkestrel_data_testlib.so")
lib.dt_write.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
lib.dt_read.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
assert lib.dt_open() == 0


def container(arr, t):
    ys, xs = arr.shape
    n = lib.dt_new(xs, ys, t)
    assert n >= 0 and lib.dt_write(n, arr.ctypes.data, arr.nbytes) == 0
    return n


def cells(*args):
    vals = (ctypes.c_int32 * len(args))()
    types = (ctypes.c_uint8 * len(args))()
    for i, a in enumerate(args):
        if isinstance(a, float):
            vals[i] = struct.unpack("<i", struct.pack("<f", a))[0]
            types[i] = 1
        else:
            vals[i] = a
    return vals, types, len(args)


def best(fn, reps):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    times.sort()
    return times[len(times) // 2]


ov, ot = ctypes.c_int32(), ctypes.c_uint8()


def engine(number, *args):
    v, t, n = cells(*args)
    return lambda: lib.dt_call(number, v, t, n, ctypes.byref(ov), ctypes.byref(ot))


rows = []


def row(name, eng, peer, reps=50, peer_name="numpy"):
    e, p = best(eng, reps), best(peer, reps)
    rows.append((name, peer_name, e, p))


rng = np.random.default_rng(1)
N = 1 << 20  # elements per container: 1024 x 1024
shape = (1024, 1024)
a16 = rng.integers(-30000, 30000, shape, dtype=np.int16)
b16 = rng.integers(-30000, 30000, shape, dtype=np.int16)
a32f = rng.standard_normal(shape).astype(np.float32)
b32f = (1 + rng.standard_normal(shape) * 1e-4).astype(np.float32)
ca16, cb16, ca32f, cb32f = container(a16, INT16), container(b16, INT16), container(a32f, FLOAT32), container(b32f, FLOAT32)
OP_SUM, OP_COPY_GREATER, OP_ADD, OP_MUL, OP_COPY_LESS = 3, 38, 16, 22, 37

n16, n32 = a16.copy(), a32f.copy()
row("op_cn OP_ADD, INT16 1M, integer 5", engine(307, OP_ADD, ca16, 5), lambda: np.add(n16, np.int16(5), out=n16))
row("op_cn OP_ADD, FLOAT32 1M, 0.5", engine(307, OP_ADD, ca32f, 0.5), lambda: np.add(n32, np.float32(0.5), out=n32))
row("op_cn OP_MUL, FLOAT32 1M, 1.0001", engine(307, OP_MUL, ca32f, 1.0001),
    lambda: np.multiply(n32, np.float32(1.0001), out=n32))
row("op_cn OP_COPY_GREATER (limit), INT16 1M", engine(307, OP_COPY_GREATER, ca16, 1000),
    lambda: np.minimum(n16, np.int16(1000), out=n16))
row("op_cn OP_SUM, FLOAT32 1M (sequential vs pairwise)", engine(307, OP_SUM, ca32f), lambda: n32.sum())
row("op_cc OP_ADD, INT16 1M", engine(308, OP_ADD, ca16, cb16), lambda: np.add(n16, b16, out=n16))
row("op_cc OP_ADD, FLOAT32 1M", engine(308, OP_ADD, ca32f, cb32f), lambda: np.add(n32, b32f, out=n32))
row("op_cc OP_MUL, FLOAT32 1M", engine(308, OP_MUL, ca32f, cb32f), lambda: np.multiply(n32, b32f, out=n32))
row("op_cc OP_COPY_LESS (max), INT16 1M", engine(308, OP_COPY_LESS, ca16, cb16),
    lambda: np.maximum(n16, b16, out=n16))

# conv_filter against scipy.ndimage.correlate (same orientation, edge
# elements repeated = mode "nearest").
img = rng.standard_normal((512, 512)).astype(np.float32)
out = np.zeros_like(img)
cimg, cout = container(img, FLOAT32), container(out, FLOAT32)
img16 = rng.integers(0, 1000, (512, 512), dtype=np.int16)
out16 = np.zeros_like(img16)
cimg16, cout16 = container(img16, INT16), container(out16, INT16)
acc32 = np.zeros((512, 512), dtype=np.int32)


# The engine sums INT16 pixels in 32 bits and divides by the divisor; the
# peer does the same (a 7 x 7 sum of values up to 1000 does not fit 16 bits).
def int16_box(ki, divisor):
    ndimage.correlate(img16.astype(np.int32), ki, output=acc32, mode="nearest")
    np.floor_divide(acc32, divisor, out=acc32)
    out16[...] = acc32


for k in (3, 7):
    kf = (rng.standard_normal((k, k)) / k).astype(np.float32)
    ck = container(kf, FLOAT32)
    row("conv_filter FLOAT32 512x512, %dx%d" % (k, k), engine(323, cout, cimg, ck),
        lambda kf=kf: ndimage.correlate(img, kf, output=out, mode="nearest"), reps=9, peer_name="scipy")
    ki = np.ones((k, k), dtype=np.int32)
    cki = container(ki, INT32)
    row("conv_filter INT16 512x512, %dx%d ones, divisor %d" % (k, k, k * k),
        engine(323, cout16, cimg16, cki, k * k),
        lambda ki=ki, k=k: int16_box(ki, k * k), reps=9, peer_name="scipy")
    # Both did the same work: the same pixels.
    got = np.zeros_like(out16)
    lib.dt_read(cout16, got.ctypes.data, got.nbytes)
    assert np.array_equal(got, out16), "conv_filter INT16 %dx%d differs from its peer" % (k, k)

# fft: in place on a real and an imaginary FLOAT32 container; numpy's
# transform of the same complex data (numpy computes in double precision).
for size in (1024, 65536):
    re = rng.standard_normal((1, size)).astype(np.float32)
    im = rng.standard_normal((1, size)).astype(np.float32)
    cre, cim = container(re, FLOAT32), container(im, FLOAT32)
    x = (re + 1j * im).astype(np.complex64)
    row("fft FLOAT32 forward, %d points" % size, engine(315, 0, cim, cre, size), lambda x=x: np.fft.fft(x),
        reps=30)

print("| work | peer | engine | peer | engine / peer |")
print("|---|---|---|---|---|")
for name, peer, e, p in rows:
    print("| %s | %s | %.1f us | %.1f us | %.2f |" % (name, peer, e * 1e6, p * 1e6, e / p))
lib.dt_close()
