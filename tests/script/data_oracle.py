#!/usr/bin/python3
# Seeded random cases of the data built-ins, each run both through the real
# handlers (the test library, over ctypes) and through the model of
# data_model.py; the result cell, every container byte and the log must
# agree exactly (NaNs compare as NaNs), except the float FFT and float
# convolution, which must agree within the stated tolerances.
import argparse
import ctypes
import os
import random
import struct
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is missing (Debian's python3-numpy): skipped")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data_model as M  # noqa: E402

BI = {"op_cn": 307, "op_cc": 308, "op_ccn": 309, "generator": 310, "wavetable_generator": 311, "sampler": 312,
      "envelope2p": 313, "gradient": 314, "fft": 315, "new_filter": 316, "remove_filter": 317, "init_filter": 318,
      "reset_filter": 319, "apply_filter": 320, "replace_values": 321, "conv_filter": 323}


class Real:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.dt_close.restype = ctypes.c_long
        self.lib.dt_write.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
        self.lib.dt_read.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
        self.lib.dt_log.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        self.lib.dt_log.restype = ctypes.c_size_t
        self.lib.dt_srand_seed.argtypes = [ctypes.c_uint]
        assert self.lib.dt_open() == 0

    def new(self, c):
        n = self.lib.dt_new(c.xs, c.ys, c.t)
        assert n >= 0
        raw = c.tobytes()
        assert self.lib.dt_write(n, raw, len(raw)) == 0
        return n

    def read(self, n, c):
        size = c.n * M.ESIZE[c.t]
        buf = ctypes.create_string_buffer(size)
        assert self.lib.dt_read(n, buf, size) == 0
        return M.Cont.frombytes(c.t, c.xs, c.ys, buf.raw[:size])

    def call(self, name, args):
        k = len(args)
        vals = (ctypes.c_int32 * max(k, 1))()
        types = (ctypes.c_uint8 * max(k, 1))()
        for i, a in enumerate(args):
            if a.is_float:
                vals[i] = struct.unpack("<i", struct.pack("<f", float(a.v)))[0]
                types[i] = 1
            else:
                vals[i] = a.v
                types[i] = 0
        ov, ot = ctypes.c_int32(), ctypes.c_uint8()
        self.lib.dt_clear_log()
        assert self.lib.dt_call(BI[name], vals, types, k, ctypes.byref(ov), ctypes.byref(ot)) == 0
        buf = ctypes.create_string_buffer(8192)
        self.lib.dt_log(buf, 8192)
        res = M.cf(struct.unpack("<f", struct.pack("<i", ov.value))[0]) if ot.value == 1 else M.ci(ov.value)
        return res, buf.value.decode()


# Random values ------------------------------------------------------------------------

def rnd_int(r, t):
    tt = t if t in M.BITS else M.INT32
    return M.narrow(rnd_int32(r, M.BITS[tt]), tt)


def rnd_int32(r, b):
    k = r.random()
    if k < 0.35:
        return r.randint(-20, 20)
    if k < 0.5:
        return r.choice([-(1 << (b - 1)), (1 << (b - 1)) - 1, 0, -1, 1, 255, 256, 32767, -32768])
    if k < 0.6:
        return r.choice([0, 0x808080, 0xFFFFFF, 0x7F102030, 0x00FF00, 0x123456])
    return M.wrap32(r.getrandbits(32))


SPECIAL_F = [0.0, -0.0, float("nan"), float("inf"), float("-inf"), 3e9, -3e9, 2147483648.0, -2147483904.0, 0.5,
             -0.5, 1e-40, 65536.0, 255.0]


def rnd_float(r):
    k = r.random()
    if k < 0.35:
        return M.F(r.randint(-20, 20))
    if k < 0.55:
        return M.F(r.uniform(-100, 100))
    if k < 0.7:
        return M.F(r.choice(SPECIAL_F))
    if k < 0.8:
        return M.F(r.randint(0, 0xFFFFFF))
    return M.bitsf(r.getrandbits(32))


def rnd_cell(r, float_share=0.35):
    if r.random() < float_share:
        return M.cf(rnd_float(r))
    return M.ci(rnd_int(r, M.INT32))


def rnd_cont(r, t=None, xs=None, ys=None):
    if t is None:
        t = r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32] * 6 + [M.INT64, M.FLOAT64])
    xs = xs or r.randint(1, 7)
    ys = ys or r.randint(1, 5)
    if t == M.FLOAT32:
        vals = [rnd_float(r) for _ in range(xs * ys)]
    elif t == M.FLOAT64:
        vals = [float(r.randint(-5, 5)) for _ in range(xs * ys)]
    elif t == M.INT64:
        vals = [r.randint(-5, 5) for _ in range(xs * ys)]
    else:
        vals = [rnd_int(r, t) for _ in range(xs * ys)]
    return M.Cont(t, xs, ys, vals)


def rnd_coord(r, lo=-4, hi=8):
    return r.randint(lo, hi)


def as_cell(r, v):
    # Integer parameters now and then arrive as float cells.
    if r.random() < 0.1:
        return M.cf(M.F(v + (0.7 if v >= 0 else -0.7)))
    return M.ci(v)


# Comparison ------------------------------------------------------------------------

# Tolerances, as a fraction of a bound of the element's magnitude:
# conv_filter FLOAT32: 2e-6 x (sum |kernel| x max |source| x |1 / divisor| + |offset|);
# fft: 3e-6 (FLOAT32) or 1e-13 (FLOAT64) x bits of the size x sum |x| (/ size for the inverse).
TOL = {"fft32": 3e-6, "fft64": 1e-13, "conv": 2e-6}


def same_value(a, b, tol=0.0):
    if isinstance(a, tuple):
        _, want, scale = a
        got = float(b)
        return abs(got - want) <= tol * scale + 1e-30
    if isinstance(a, (np.floating, float)) or isinstance(b, (np.floating, float)):
        fa, fb = float(a), float(b)
        if fa != fa and fb != fb:
            return True
        return M.fbits(a) == M.fbits(b)
    return a == b


def same_cell(a, b):
    if a.kind != b.kind:
        return False
    return same_value(a.v, b.v)


class Mismatch(Exception):
    pass


class Case:
    """One case: containers made in both worlds under the same numbers."""

    def __init__(self, real):
        self.real = real
        self.vm = M.VM()
        self.nums = []

    def add(self, c):
        n = self.real.new(c)
        self.vm.c[n] = c.copy()
        self.nums.append(n)
        return n

    def check(self, name, args, model_fn, what, tol=0.0, skip=()):
        before = {n: self.vm.c[n].copy() for n in self.nums}
        last = args[-1] if args else M.ci(0x5EED)
        mres = model_fn(self.vm, args)
        if mres is None:
            mres = last
        rres, rlog = self.real.call(name, args)
        mlog = "".join(self.vm.log)
        self.vm.log.clear()
        problems = []
        if not same_cell(mres, rres):
            problems.append("result model %r real %r" % (mres, rres))
        if mlog != rlog:
            problems.append("log model %r real %r" % (mlog, rlog))
        for n in self.nums:
            if n in skip:
                continue
            mc = self.vm.c[n]
            rc = self.real.read(n, mc)
            for i, (x, y) in enumerate(zip(mc.v, rc.v)):
                if not same_value(x, y, tol):
                    problems.append("container %d element %d: model %r real %r (was %r)"
                                    % (n, i, x, y, before[n].v[i]))
                    break
        if problems:
            for n in self.nums:
                self.vm.c[n] = self.real.read(n, self.vm.c[n]) if n not in skip else self.vm.c[n]
            raise Mismatch("%s %s args=%r\n  %s\n  containers: %s" % (
                name, what, args, "\n  ".join(problems),
                {n: (M.TYPE_NAMES[c.t], c.xs, c.ys, [str(v) for v in c.v]) for n, c in before.items()}))

    def close(self):
        for n in self.nums:
            self.real.lib.dt_remove(n)


# Case generators --------------------------------------------------------------------

def case_op_cn(r, cs):
    c = rnd_cont(r)
    n = cs.add(c)
    num = n if r.random() > 0.03 else r.choice([-1, 5000])
    op = r.randint(0, 38) if r.random() > 0.05 else r.choice([-1, 39, 44, 46, 100])
    count = r.choice([2, 3, 3, 3, 5, 5, 7, 7, 7, 4, 1, 8])
    args = [as_cell(r, op), M.ci(num), rnd_cell(r)]
    if count == 5:
        args += [as_cell(r, rnd_coord(r, -6, 30)), as_cell(r, rnd_coord(r, -1, 12))]
    elif count >= 7:
        args += [as_cell(r, rnd_coord(r)), as_cell(r, rnd_coord(r)), as_cell(r, rnd_coord(r, -1, 8)),
                 as_cell(r, rnd_coord(r, -1, 6))]
        if count == 8:
            args.append(M.ci(3))
    elif count == 4:
        args.append(M.ci(9))
    args = args[:count]
    cs.check("op_cn", args, M.op_cn, "")


def case_op_cc(r, cs, ccn=False):
    t = r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32] * 6 + [M.INT64, M.FLOAT64])
    d = cs.add(rnd_cont(r, t))
    if r.random() < 0.2:
        s = d
    else:
        st = t if r.random() > 0.04 else r.choice(range(6))
        s = cs.add(rnd_cont(r, st))
    if ccn:
        op = r.choice([42, 43]) if r.random() > 0.05 else r.choice([16, 41, 44, -3])
        num = rnd_cell(r, 0.4) if r.random() > 0.2 else r.choice([M.ci(0), M.cf(-0.0), M.ci(-1), M.ci(15)])
        head = [as_cell(r, op), M.ci(d), M.ci(s), num]
        forms = [4, 4, 7, 10, 10, 10, 3, 5]
    else:
        op = r.randint(16, 41) if r.random() > 0.05 else r.choice([0, 15, 42, 44, -3])
        head = [as_cell(r, op), M.ci(d), M.ci(s)]
        forms = [3, 3, 6, 9, 9, 9, 2, 4]
    count = r.choice(forms)
    extra = []
    if count == len(head) + 3:
        extra = [as_cell(r, rnd_coord(r, -8, 30)), as_cell(r, rnd_coord(r, -8, 30)), as_cell(r, rnd_coord(r, -1, 14))]
    elif count == len(head) + 6:
        extra = [as_cell(r, rnd_coord(r)) for _ in range(4)] + [as_cell(r, rnd_coord(r, -1, 8)),
                                                              as_cell(r, rnd_coord(r, -1, 6))]
    elif count > len(head):
        extra = [M.ci(1)] * (count - len(head))
    args = (head + extra)[:count]
    if ccn:
        cs.check("op_ccn", args, M.op_ccn, "")
    else:
        cs.check("op_cc", args, M.op_cc, "")


def rnd_finite(r):
    return M.F(r.uniform(-100, 100)) if r.random() < 0.7 else M.F(r.randint(-50, 50))


def sync(cs):
    # Approximate values taken over from the real side for the next step.
    for n in cs.nums:
        c = cs.vm.c[n]
        if any(isinstance(v, tuple) for v in c.v):
            cs.vm.c[n] = cs.real.read(n, c)


def case_generator(r, cs):
    c = cs.add(rnd_cont(r, xs=r.randint(1, 9), ys=r.randint(1, 4)))
    op = r.choice([44, 45, 45, 46]) if r.random() > 0.05 else r.choice([0, 43, 47])
    cs.real.lib.dt_srand_seed(r.getrandbits(32))
    seed = None
    cs.vm.rand = 0
    # The engine's generator is re-seeded here and in the model alike.
    seed = r.getrandbits(32)
    cs.real.lib.dt_srand_seed(seed)
    cs.vm.rand = seed
    angle = lambda: M.cf(M.F(r.choice([0.0, 3.141592653589793 / 256, -3.141592653589793 / 256,
                                       r.uniform(-10, 10), r.uniform(-0.5, 0.5)])))
    amp = r.choice([M.ci(256), M.ci(2048), M.cf(M.F(1.0)), M.cf(M.F(r.uniform(-3000, 3000))), M.ci(-7),
                    M.cf(M.F(3e9))])
    args = [M.ci(op), M.ci(c), angle(), amp, angle(), angle()]
    count = r.choice([2, 3, 4, 6, 6, 8, 10, 10])
    if count == 8:
        args += [as_cell(r, rnd_coord(r, -20, 30)), as_cell(r, rnd_coord(r, -1, 40))]
    elif count == 10:
        args += [as_cell(r, rnd_coord(r, -4, 9)), as_cell(r, rnd_coord(r, -3, 5)),
                 as_cell(r, rnd_coord(r, -1, 12)), as_cell(r, rnd_coord(r, -1, 6))]
    cs.check("generator", args[:count], M.generator, "")


def case_wavetable(r, cs):
    dt = r.choice([M.INT16, M.INT32, M.FLOAT32, M.INT16, M.INT8])
    tt = (M.FLOAT32 if dt == M.FLOAT32 else M.INT16) if r.random() > 0.05 else r.choice([M.INT16, M.FLOAT32, M.INT32])
    tsize = 32768 if r.random() > 0.05 else 32767
    if tt == M.FLOAT32:
        tab = [M.F(math_sin(i)) for i in range(tsize)]
    else:
        tab = [M.narrow(int(30000 * math_sin(i)) + r.randint(-3, 3), tt) for i in range(tsize)]
    table = cs.add(M.Cont(tt, tsize, 1, tab))
    dlen = r.randint(1, 24)
    dst = cs.add(rnd_cont(r, dt, dlen, 1))
    nosc = r.randint(1, 6)

    def state(gen, n=nosc):
        t = M.INT32 if r.random() > 0.03 else M.INT16
        return cs.add(M.Cont(t, n, 1, [M.narrow(M.wrap32(gen()), t) for _ in range(n)]))
    amps = state(lambda: r.choice([32767 * 65536, r.getrandbits(31), -r.getrandbits(30), 1 << 31]))
    ampd = state(lambda: r.randint(-1 << 20, 1 << 20))
    pos = state(lambda: r.getrandbits(32))
    posd = state(lambda: r.choice([65536, 3 * 65536 + 123, -65536, r.getrandbits(24)]), r.randint(max(1, nosc - 1), nosc))
    off = r.randint(-1, dlen)
    ln = r.randint(-1, dlen + 1)
    args = [M.ci(dst), M.ci(off), M.ci(ln), M.ci(table), M.ci(amps), M.ci(ampd), M.ci(pos), M.ci(posd),
            M.ci(r.randint(-1, 3)), M.ci(r.choice([1, 1, 2, 0, -1])), M.ci(r.randint(-1, 7))]
    cs.check("wavetable_generator", args[:r.choice([11, 11, 11, 8, 9, 10, 7])], M.wavetable_generator, "")


def math_sin(i):
    import math
    return math.sin(i * 2 * math.pi / 32768)


def case_sampler(r, cs):
    st = r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32] * 4 + [M.INT64])
    same_class = r.random() > 0.1
    dt = st if same_class else r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32, M.FLOAT64])
    if same_class and st != M.FLOAT32 and r.random() < 0.5:
        dt = r.choice([M.INT8, M.INT16, M.INT32])
    if st == M.FLOAT32:
        src = cs.add(M.Cont(st, r.randint(1, 40), 1, [rnd_finite(r) for _ in range(40)][:0] or None) if False else
                     M.Cont(st, 1, 1, [M.F(0)]))
    n = r.randint(1, 40)
    if st == M.FLOAT32:
        sc = M.Cont(st, n, 1, [rnd_finite(r) for _ in range(n)])
    else:
        sc = rnd_cont(r, st, n, 1)
    src = cs.add(sc)
    dlen = r.randint(1, 40)
    dst = cs.add(rnd_cont(r, dt, dlen, 1))
    L0 = r.randint(-2, n)
    N = r.choice([0, 0, r.randint(1, n), r.randint(1, 6), -r.randint(1, 3)])
    flags = r.choice([0, 1, 2, 8, 9, 10, 16, 17, 18, 24, 25, 26, 32 + 2, 32 + 10, 3])
    info = [dst, r.randint(-1, dlen), r.randint(-2, dlen + 3), src, r.choice([0, r.randint(-2, n + 2), L0]),
            r.choice([0, r.randint(0, 65535), 65535, 1]), r.choice([0, r.randint(-1, n + 2)]), L0, N,
            r.choice([32768, 0, 16384, 65536, r.randint(-40000, 70000), 32768 + 31]),
            r.choice([32768, 0, 16384, 65536, r.randint(-40000, 70000), 32768 + 20]),
            r.choice([65536, 32768, 3 * 65536, -65536, r.randint(-300000, 300000), 65536 * 2 + 7]), flags]
    if r.random() < 0.03:
        info[0] = r.choice([-1, 5000])
    itype = M.INT32 if r.random() > 0.03 else M.FLOAT32
    isize = 13 if r.random() > 0.03 else 12
    ic = cs.add(M.Cont(itype, isize, 1, info[:isize] if itype == M.INT32 else [M.F(v) for v in info[:isize]]))
    slots = 1024
    cs.check("sampler", [M.ci(ic)], lambda vm, a: M.sampler(vm, a, slots), "")


def case_envelope(r, cs):
    t = r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32] * 3 + [M.INT64, M.FLOAT64])
    n = r.randint(1, 30)
    c = M.Cont(t, n, 1, [rnd_finite(r) for _ in range(n)]) if t == M.FLOAT32 else rnd_cont(r, t, n, 1)
    num = cs.add(c)
    vol = lambda: r.choice([32768, 0, 65536, 16384, r.randint(-70000, 70000)])
    dcv = lambda: r.choice([M.ci(0), M.ci(r.randint(-300, 300)), M.cf(M.F(r.uniform(-2, 2))), M.ci(200)])
    args = [M.ci(num), as_cell(r, vol()), as_cell(r, vol()), as_cell(r, r.randint(-5, n)),
            as_cell(r, r.choice([-1, 0, r.randint(1, n + 3)])), dcv(), dcv()]
    cs.check("envelope2p", args[:r.choice([3, 4, 5, 6, 7, 7, 7, 2])], M.envelope2p, "")


def case_gradient(r, cs):
    t = r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32] * 3 + [M.INT64])
    c = cs.add(rnd_cont(r, t, r.randint(1, 8), r.randint(1, 6)))
    corner = lambda: r.choice([M.ci(0), M.ci(32768), M.ci(r.randint(-65535, 65535)), M.cf(M.F(r.uniform(-2, 2))),
                               M.ci(255)])
    args = [M.ci(c), corner(), corner(), corner(), corner(), as_cell(r, rnd_coord(r, -5, 9)),
            as_cell(r, rnd_coord(r, -5, 7)), as_cell(r, rnd_coord(r, -1, 12)), as_cell(r, rnd_coord(r, -1, 10)),
            as_cell(r, r.randint(-1, 3)), as_cell(r, r.randint(-1, 3))]
    cs.check("gradient", args[:r.choice([5, 6, 7, 8, 9, 9, 11, 11, 4])], M.gradient, "")


def case_replace(r, cs):
    dt = r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32] * 3 + [M.INT64])
    vt = dt if r.random() > 0.05 else r.choice(range(6))
    st = r.choice([M.INT8, M.INT8, M.INT16, M.INT32]) if r.random() > 0.05 else r.choice([M.FLOAT32, M.INT64])
    d = cs.add(rnd_cont(r, dt))
    nv = r.randint(1, 300)
    v = cs.add(rnd_cont(r, vt, nv, 1))
    sc = rnd_cont(r, st)
    if st in M.BITS:
        sc.v = [M.narrow(r.randint(0, nv + 3) if r.random() < 0.9 else r.getrandbits(32), st) for _ in sc.v]
    s = cs.add(sc)
    args = [M.ci(d), M.ci(s), M.ci(v), as_cell(r, r.randint(-2, 8)), as_cell(r, r.randint(-2, 8)),
            as_cell(r, r.choice([-1, -1, -2, r.randint(0, 40)]))]
    cs.check("replace_values", args[:r.choice([3, 4, 5, 6, 6, 2])], M.replace_values, "")


def case_conv(r, cs):
    t = r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32] * 3 + [M.INT64, M.FLOAT64])
    xs, ys = r.randint(1, 9), r.randint(1, 7)
    if t == M.FLOAT32:
        c = M.Cont(t, xs, ys, [rnd_finite(r) for _ in range(xs * ys)])
    else:
        c = rnd_cont(r, t, xs, ys)
    d = cs.add(c)
    if r.random() < 0.25:
        s = d
    else:
        st = t if r.random() > 0.04 else r.choice(range(6))
        if st == M.FLOAT32:
            sc = M.Cont(st, r.randint(1, 9), r.randint(1, 7), [])
            sc.v = [rnd_finite(r) for _ in range(sc.n)]
        else:
            sc = rnd_cont(r, st)
        s = cs.add(sc)
    kt = (M.FLOAT32 if t in (M.FLOAT32, M.FLOAT64) else M.INT32) if r.random() > 0.05 else r.choice([M.INT32, M.FLOAT32, M.INT16])
    kx, ky = r.randint(1, 5), r.randint(1, 5)
    if kt == M.FLOAT32:
        kv = [M.F(r.choice([1.0, -1.0, 0.5, r.uniform(-2, 2)])) for _ in range(kx * ky)]
    else:
        kv = [M.narrow(r.choice([1, -1, 2, 0, r.randint(-9, 9), r.randint(-40000, 40000)]), kt) for _ in range(kx * ky)]
    k = cs.add(M.Cont(kt, kx, ky, kv))
    div = r.choice([M.ci(0), M.ci(1), M.ci(4), M.ci(3), M.ci(-4), M.ci(-1), M.ci(9), M.cf(M.F(2.5)), M.cf(M.F(0.0)),
                    M.ci(r.randint(-100, 100))])
    off = r.choice([M.ci(0), M.ci(128), M.ci(r.randint(-200, 200)), M.cf(M.F(1.5))])
    flags = r.choice([0, 1, 16, 17, 256, 256 + 16, 257, 32])
    args = [M.ci(d), M.ci(s), M.ci(k), div, off, M.ci(flags), as_cell(r, r.randint(-1, 5)),
            as_cell(r, r.randint(-1, 5)), as_cell(r, rnd_coord(r, -4, 8)), as_cell(r, rnd_coord(r, -4, 7)),
            as_cell(r, rnd_coord(r, -4, 8)), as_cell(r, rnd_coord(r, -4, 7)), as_cell(r, r.randint(-1, 10)),
            as_cell(r, r.randint(-1, 8)), as_cell(r, r.randint(-1, 3)), as_cell(r, r.randint(-1, 3))]
    count = r.choice([3, 4, 5, 6, 8, 12, 14, 16, 16, 16, 2])
    cs.check("conv_filter", args[:count], M.conv_filter, "", tol=TOL["conv"])


def case_fft(r, cs):
    t = r.choice([M.FLOAT32, M.FLOAT32, M.FLOAT64]) if r.random() > 0.05 else r.choice([M.INT32, M.INT16])
    sz = 1 << r.randint(0, 10)
    n1 = sz if r.random() > 0.1 else r.randint(1, 2 * sz)
    n2 = sz if r.random() > 0.1 else r.randint(1, 2 * sz)
    mk = lambda n: M.Cont(t, n, 1, [rnd_finite(r) if t == M.FLOAT32 else (r.uniform(-100, 100) if t == M.FLOAT64
                                                                       else r.randint(-9, 9)) for _ in range(n)])
    im = cs.add(mk(n1))
    re = cs.add(mk(n2))
    flags = r.choice([0, 1])
    args = [M.ci(flags), M.ci(im), M.ci(re), M.ci(r.choice([0, 0, sz, sz // 2 or 1, 3, -1]))]
    tol = TOL["fft64"] if t == M.FLOAT64 else TOL["fft32"]
    cs.check("fft", args[:r.choice([3, 4, 4, 2])], M.fft, "", tol=tol * max(1, sz.bit_length()))


def case_filter(r, cs):
    """A filter's life: new, init, apply a few blocks, reset, retune, remove."""
    data_t = r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32] * 3 + [M.INT64])
    vm, real = cs.vm, cs.real
    res, _ = real.call("new_filter", [M.ci(0)])
    h = res.v
    assert h >= 0
    f = M.Filter()
    real_nums = [h]

    def coeffs():
        ct = r.choice([M.INT8, M.INT16, M.INT32, M.FLOAT32, M.INT32, M.FLOAT32])
        n = r.randint(1, 5)
        if ct == M.FLOAT32:
            vals = [M.F(r.choice([0.5, 1.0, -0.25, r.uniform(-1.5, 1.5)])) for _ in range(n)]
        else:
            vals = [M.narrow(r.choice([1, 16384, -3, r.randint(-40000, 40000), 2]), ct) for _ in range(n)]
        return cs.add(M.Cont(ct, n, 1, vals))

    def mkdata(t, n):
        if t == M.FLOAT32:
            return M.Cont(t, n, 1, [rnd_finite(r) for _ in range(n)])
        return rnd_cont(r, t, n, 1)

    try:
        for step in range(r.randint(2, 8)):
            k = r.random()
            if k < 0.3 or f.a_count == 0 and k < 0.8:
                a = coeffs()
                b = coeffs() if r.random() < 0.6 else r.choice([-1, 9999])
                rs = r.choice([0, 15, 1, 40])
                args = [M.ci(h), M.ci(a), M.ci(b), M.ci(rs), M.ci(0)][:r.choice([2, 3, 4, 5, 5])]
                cs.check("init_filter", args, lambda vm_, a_: M.ci(
                    M.filter_init(vm_, f, a_[1].ni(), a_[2].ni() if len(a_) > 2 else -1,
                                  a_[3].ni() if len(a_) > 3 else 0)), "init")
            elif k < 0.85:
                # Now and then integer data changes type: the histories are reused or made
                # again. (Float histories are not reread as integers: NaN bit patterns
                # are not defined.)
                ot = data_t
                if data_t in (M.INT8, M.INT16, M.INT32) and r.random() < 0.2:
                    ot = r.choice([M.INT8, M.INT16, M.INT32])
                t = ot if r.random() > 0.05 else r.choice([M.INT8, M.INT32, M.FLOAT32])
                n = r.randint(1, 12)
                out = cs.add(mkdata(ot, n))
                inp = cs.add(mkdata(t, n if r.random() > 0.2 else r.randint(1, 12)))
                off = r.choice([0, 0, r.randint(-3, n), n])
                size = r.choice([-1, -1, r.randint(-2, n + 2)])
                args = [M.ci(h), M.ci(out), M.ci(inp), M.ci(0), M.ci(off), M.ci(size)]
                cnt = r.choice([3, 4, 5, 6, 6, 6])
                cs.check("apply_filter", args[:cnt], lambda vm_, a_: M.ci(
                    M.filter_apply(vm_, f, a_[1].ni(), a_[2].ni(), a_[4].ni() if len(a_) > 4 else 0,
                                   a_[5].ni() if len(a_) > 5 else -1)), "apply")
            else:
                cs.check("reset_filter", [M.ci(h)], lambda vm_, a_: (M.filter_reset(f), None)[1], "reset")
        # Not initialised: refused.
        if r.random() < 0.1:
            res, _ = real.call("new_filter", [M.ci(0)])
            real_nums.append(res.v)
            out = cs.add(mkdata(M.INT16, 4))
            cs.check("apply_filter", [M.ci(res.v), M.ci(out), M.ci(out)], lambda vm_, a_: M.ci(-1), "uninit")
    finally:
        for n in real_nums:
            real.call("remove_filter", [M.ci(n)])


CASES = [("generator", case_generator, 1), ("wavetable_generator", case_wavetable, 0.3),
         ("sampler", case_sampler, 2), ("envelope2p", case_envelope, 1), ("gradient", case_gradient, 1),
         ("replace_values", case_replace, 1), ("conv_filter", case_conv, 1.5), ("fft", case_fft, 0.5),
         ("filter", case_filter, 1),
         ("op_cn", case_op_cn, 4), ("op_cc", case_op_cc, 4), ("op_ccn", lambda r, cs: case_op_cc(r, cs, True), 2)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--cases", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", default="")
    opts = ap.parse_args()
    real = Real(opts.lib)
    r = random.Random(opts.seed)
    table = [c for c in CASES if not opts.only or c[0] in opts.only.split(",")]
    weights = [w for _, _, w in table]
    counts = {name: 0 for name, _, _ in table}
    failures = 0
    for i in range(opts.cases):
        name, fn, _ = r.choices(table, weights)[0]
        cs = Case(real)
        try:
            fn(r, cs)
            counts[name] += 1
        except Mismatch as e:
            failures += 1
            if failures <= 10:
                print("case %d: %s" % (i, e))
        finally:
            cs.close()
    left = real.lib.dt_close()
    print("cases: " + ", ".join("%s %d" % kv for kv in counts.items()))
    if left:
        print("memory left after the VM: %d bytes" % left)
    print("%d failures" % failures)
    return 1 if failures or left else 0


if __name__ == "__main__":
    sys.exit(main())
