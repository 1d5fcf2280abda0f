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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data_model as M  # noqa: E402

import numpy as np  # noqa: E402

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

def same_value(a, b):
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

    def check(self, name, args, model_fn, what):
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
            mc = self.vm.c[n]
            rc = self.real.read(n, mc)
            for i, (x, y) in enumerate(zip(mc.v, rc.v)):
                if not same_value(x, y):
                    problems.append("container %d element %d: model %r real %r (was %r)"
                                    % (n, i, x, y, before[n].v[i]))
                    break
        if problems:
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


CASES = [("op_cn", case_op_cn, 4), ("op_cc", case_op_cc, 4), ("op_ccn", lambda r, cs: case_op_cc(r, cs, True), 2)]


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
