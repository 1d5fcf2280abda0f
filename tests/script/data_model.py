# A plain model of the script's data built-ins, written from their rules
# alone: one element at a time, Python integers wrapped to 32 bits and numpy
# float32 scalars for single precision. data_oracle.py runs it against the
# real handlers.
import math
import struct

import numpy as np

INT8, INT16, INT32, INT64, FLOAT32, FLOAT64 = range(6)
TYPE_NAMES = ["INT8", "INT16", "INT32", "INT64", "FLOAT32", "FLOAT64"]
ESIZE = [1, 2, 4, 8, 4, 8]
BITS = {INT8: 8, INT16: 16, INT32: 32}
F = np.float32
INT_TYPES = (INT8, INT16, INT32)

np.seterr(all="ignore")


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def narrow(v, t):
    b = BITS[t]
    v &= (1 << b) - 1
    return v - (1 << b) if v & (1 << (b - 1)) else v


def tmin(t):
    return -(1 << (BITS[t] - 1))


def tmax(t):
    return (1 << (BITS[t] - 1)) - 1


def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def f2i(f):
    f = float(f)
    if math.isnan(f):
        return 0
    if f >= 2147483648.0:
        return 2147483647
    if f <= -2147483648.0:
        return -2147483648
    return int(f)


def tdiv(a, b):
    # Truncating 32-bit division; INT_MIN / -1 stays INT_MIN.
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return wrap32(q)


def fbits(f):
    return struct.unpack("<I", struct.pack("<f", float(f)))[0]


def bitsf(u):
    return F(struct.unpack("<f", struct.pack("<I", u & 0xFFFFFFFF))[0])


def to_u32(x):
    return x & 0xFFFFFFFF


class Cell:
    """A parameter cell: ('i', int32) or ('f', float32)."""

    def __init__(self, kind, v):
        self.kind = kind
        self.v = wrap32(int(v)) if kind == "i" else F(v)

    @property
    def is_float(self):
        return self.kind == "f"

    def ni(self):
        return self.v if self.kind == "i" else f2i(self.v)

    def nf(self):
        return F(self.v) if self.kind == "i" else self.v

    def nc(self):
        if self.kind == "i":
            return to_u32(self.v)
        f = float(self.v)
        if math.isnan(f) or f < 0:
            return 0
        if f >= 4294967296.0:
            return 0xFFFFFFFF
        return int(f)

    def __repr__(self):
        return f"{self.kind}:{self.v}"


def ci(v):
    return Cell("i", v)


def cf(v):
    return Cell("f", v)


class Cont:
    """A container: type, xsize, ysize and a list of element values
    (ints for integer types, float32 for FLOAT32, raw ints for 64-bit)."""

    def __init__(self, t, xs, ys, vals):
        self.t, self.xs, self.ys, self.v = t, xs, ys, list(vals)

    @property
    def n(self):
        return self.xs * self.ys

    def tobytes(self):
        fmt = {INT8: "b", INT16: "h", INT32: "i", INT64: "q", FLOAT32: "f", FLOAT64: "d"}[self.t]
        if self.t == FLOAT32:
            return b"".join(struct.pack("<I", fbits(x)) for x in self.v)
        return struct.pack("<%d%s" % (len(self.v), fmt), *[float(x) if self.t == FLOAT64 else x for x in self.v])

    @staticmethod
    def frombytes(t, xs, ys, raw):
        n = xs * ys
        if t == FLOAT32:
            return Cont(t, xs, ys, [bitsf(u) for u in struct.unpack("<%dI" % n, raw)])
        fmt = {INT8: "b", INT16: "h", INT32: "i", INT64: "q", FLOAT64: "d"}[t]
        return Cont(t, xs, ys, list(struct.unpack("<%d%s" % (n, fmt), raw)))

    def copy(self):
        return Cont(self.t, self.xs, self.ys, self.v)


class VM:
    def __init__(self):
        self.c = {}
        self.log = []

    def get(self, num):
        return self.c.get(num)


# Colour helpers ---------------------------------------------------------------------

def ch(u, k):
    return (u >> (8 * k)) & 255


def pack(c0, c1, c2):
    return c0 | (c1 << 8) | (c2 << 16)


def rgb_all(u, v):
    return ch(u, 0) == v and ch(u, 1) == v and ch(u, 2) == v


def elem_bits(c, i):
    x = c.v[i]
    return fbits(x) if c.t == FLOAT32 else to_u32(x)


def set_bits(c, i, u):
    c.v[i] = bitsf(u) if c.t == FLOAT32 else wrap32(u)


# op_cn ------------------------------------------------------------------------------

def area_cn(c, x, y, xsize, ysize):
    if xsize == 0:
        return 0, c.xs, c.ys, c.xs
    if ysize == 0:
        cx = max(x, 0)
        w = xsize + min(x, 0)
        if cx + w > c.n:
            w = c.n - cx
        return (cx, w, 1, w) if w >= 1 else None
    cx, cy = max(x, 0), max(y, 0)
    w, h = xsize + min(x, 0), ysize + min(y, 0)
    if cx + w > c.xs:
        w = c.xs - cx
    if cy + h > c.ys:
        h = c.ys - cy
    if w < 1 or h < 1:
        return None
    return cy * c.xs + cx, w, h, c.xs


def op_cn_kernel(vm, op, num, N, x, y, xsize, ysize):
    """Returns the result as a Cell (integer 0 by default)."""
    c = vm.get(num)
    if c is None:
        return ci(-1)
    a = area_cn(c, x, y, xsize, ysize)
    if a is None:
        return ci(-1)
    start, w, h, stride = a
    is_run = xsize != 0 and ysize == 0
    if op < 0 or op > 38:
        vm.log.append("op_cn: unknown opcode %d\n" % op)
        return ci(-1)
    t = c.t
    if t in (INT64, FLOAT64):
        return ci(-1)
    if op in (17, 20) and t not in (INT8, INT16):
        return ci(-1)
    if op in (8, 18, 21, 25, 27) and t not in (INT32, FLOAT32):
        return ci(-1)
    idx = [start + j * stride + i for j in range(h) for i in range(w)]
    fl = t == FLOAT32
    v = c.v

    if op in (0, 1, 2, 3):
        if op == 3:
            if fl:
                s = F(0)
                for k in idx:
                    s = F(s + v[k])
                return cf(s)
            return ci(wrap32(sum(v[k] for k in idx)))
        if op == 2:
            if fl:
                vals = []
                for k in idx:
                    q = F(v[k] + N.nf())
                    vals.append(F(-q) if q < 0 else q)
            else:
                vals = []
                for k in idx:
                    q = wrap32(v[k] + N.ni())
                    if q == tmin(t):
                        q = tmax(t)
                    elif q < 0:
                        q = wrap32(-q)
                    vals.append(q)
        else:
            vals = [v[k] for k in idx]
        r = vals[0]
        for q in vals[1:]:
            if (op == 0 and q < r) or (op != 0 and q > r):
                r = q
        return cf(r) if fl else ci(r)

    def seq(fn):
        for k in idx:
            v[k] = fn(v[k])

    def int_arith(ifn, ffn):
        # ifn on (e, Ni) in 32 bits; ffn on (float(e), Nf) in single precision.
        if fl:
            return lambda e: F(ffn(e, N.nf()))
        if N.is_float:
            return lambda e: narrow(f2i(ffn(F(e), N.nf())), t)
        return lambda e: narrow(wrap32(ifn(e, N.ni())), t)

    def limit(top):
        def fn(e):
            if fl:
                nf = N.nf()
                return nf if (e > nf if top else e < nf) else e
            if N.is_float:
                hit = F(e) > N.nf() if top else F(e) < N.nf()
            else:
                hit = e > N.ni() if top else e < N.ni()
            return narrow(N.ni(), t) if hit else e
        return fn

    def color(fn):
        for k in idx:
            set_bits(c, k, fn(elem_bits(c, k)))

    if op in (4, 38):
        seq(limit(True))
    elif op in (5, 37):
        seq(limit(False))
    elif op == 6:
        if fl:
            seq(lambda e: F(-e) if e < 0 else e)
        else:
            seq(lambda e: tmax(t) if e == tmin(t) else (-e if e < 0 else e))
        seq(int_arith(lambda e, n: e + n, lambda e, n: e + n))
    elif op == 7:
        if fl:
            seq(lambda e: F(N.nf() - e))
        else:
            seq(lambda e: narrow(wrap32(N.ni() - e), t))
    elif op == 8:
        nc = N.nc()
        color(lambda u: pack(*[max(ch(nc, q) - ch(u, q), 0) for q in range(3)]))
    elif op == 9:
        if fl:
            if N.is_float:
                seq(lambda e: F(N.nf() / e))
            else:
                seq(lambda e: e if e == 0 else F(N.nf() / e))
        elif N.is_float:
            seq(lambda e: narrow(f2i(F(N.nf() / F(e))), t))
        else:
            seq(lambda e: 0 if e == 0 else narrow(tdiv(N.ni(), e), t))
    elif op in (10, 11, 12, 13):
        if op in (11, 13) and is_run:
            return ci(0)
        lines = []
        if op in (10, 12):
            for j in range(h):
                lines.append([start + j * stride + i for i in range(w)])
        else:
            for i in range(w):
                lines.append([start + j * stride + i for j in range(h)])
        for line in lines:
            if op in (10, 11):
                s = F(0) if fl else 0
                for k in line:
                    if fl:
                        s = F(s + v[k])
                    else:
                        s = narrow(wrap32(s + v[k]), t)
                    v[k] = s
            else:
                p = F(0) if fl else 0
                for k in line:
                    old = v[k]
                    v[k] = F(old - p) if fl else narrow(wrap32(old - p), t)
                    p = old
    elif op == 14:
        for j in range(h):
            row = start + j * stride
            for i in range(w // 2):
                v[row + i], v[row + w - 1 - i] = v[row + w - 1 - i], v[row + i]
    elif op == 15:
        for j in range(h // 2):
            r1, r2 = start + j * stride, start + (h - 1 - j) * stride
            for i in range(w):
                v[r1 + i], v[r2 + i] = v[r2 + i], v[r1 + i]
    elif op in (16, 19, 22):
        fn = {16: lambda a, b: a + b, 19: lambda a, b: a - b, 22: lambda a, b: a * b}[op]
        seq(int_arith(fn, fn))
    elif op in (17, 20, 23):
        fn = {17: lambda a, b: a + b, 20: lambda a, b: a - b, 23: lambda a, b: a * b}[op]
        if t in (INT8, INT16):
            if N.is_float:
                seq(lambda e: clamp(f2i(fn(F(e), N.nf())), tmin(t), tmax(t)))
            else:
                seq(lambda e: clamp(wrap32(fn(e, N.ni())), tmin(t), tmax(t)))
        else:
            seq(int_arith(fn, fn))
    elif op in (18, 21):
        nc = N.nc()
        if not rgb_all(nc, 0):
            if op == 18:
                color(lambda u: pack(*[min(ch(u, q) + ch(nc, q), 255) for q in range(3)]))
            else:
                color(lambda u: pack(*[max(ch(u, q) - ch(nc, q), 0) for q in range(3)]))
    elif op == 24:
        if fl:
            if N.is_float:
                seq(lambda e: F(f2i(F(e * N.nf())) >> 15))
            else:
                seq(lambda e: F(wrap32(f2i(e) * N.ni()) >> 15))
        elif N.is_float:
            seq(lambda e: narrow(f2i(F(F(e) * N.nf())) >> 15, t))
        else:
            seq(lambda e: narrow(wrap32(e * N.ni()) >> 15, t))
    elif op == 25:
        nc = N.nc()
        if rgb_all(nc, 255):
            pass
        elif rgb_all(nc, 0):
            color(lambda u: 0)
        else:
            color(lambda u: pack(*[(ch(u, q) * ch(nc, q)) >> 8 for q in range(3)]))
    elif op == 26:
        if not N.is_float and N.v == 0:
            return ci(0)
        if fl:
            seq(lambda e: F(e / N.nf()))
        elif N.is_float:
            seq(lambda e: narrow(f2i(F(F(e) / N.nf())), t))
        else:
            seq(lambda e: narrow(tdiv(e, N.ni()), t))
    elif op == 27:
        nc = N.nc()
        if rgb_all(nc, 0):
            pass
        elif rgb_all(nc, 255):
            color(lambda u: 0)
        else:
            color(lambda u: pack(*[(ch(u, q) * (255 - ch(nc, q))) >> 8 for q in range(3)]))
    elif op in (28, 29, 30, 31, 32):
        sh = N.ni() & 31
        fn = {28: lambda a: a & N.ni(), 29: lambda a: a | N.ni(), 30: lambda a: a ^ N.ni(),
              31: lambda a: wrap32(a << sh), 32: lambda a: a >> sh}[op]
        if fl:
            seq(lambda e: F(fn(f2i(e))))
        else:
            seq(lambda e: narrow(fn(e), t))
    elif op in (33, 34, 35):
        cmp = {33: lambda a, b: a == b, 34: lambda a, b: a < b, 35: lambda a, b: a > b}[op]
        if fl:
            seq(lambda e: F(1.0) if cmp(e, N.nf()) else F(0.0))
        elif N.is_float:
            seq(lambda e: 1 if cmp(F(e), N.nf()) else 0)
        else:
            seq(lambda e: 1 if cmp(e, N.ni()) else 0)
    elif op == 36:
        seq(lambda e: N.nf() if fl else narrow(N.ni(), t))
    return ci(0)


def op_cn(vm, args):
    """The handler: args is the list of parameter cells. Returns the result
    cell, or None when the cell is not written."""
    n = len(args)
    if n < 2:
        return ci(0)
    op, num = args[0].ni(), args[1].ni()
    N = args[2] if n >= 3 else ci(0)
    x = y = xs = ys = 0
    if n == 5:
        x, xs = args[3].ni(), args[4].ni()
        if xs < 1:
            return None
    elif n == 7:
        x, y, xs, ys = (a.ni() for a in args[3:7])
        if xs < 1 or ys < 1:
            return None
    return op_cn_kernel(vm, op, num, N, x, y, xs, ys)


# op_cc / op_ccn ----------------------------------------------------------------------

def clip_axis(d, s, w, dsize, ssize):
    if d < 0:
        s -= d
        w += d
        d = 0
    if s < 0:
        d -= s
        w += s
        s = 0
    if d + w > dsize:
        w = dsize - d
    if s + w > ssize:
        w = ssize - s
    return d, s, w


def cc_area(dc, sc, dx, dy, sx, sy, xsize, ysize):
    """Pairs of (dest index, source index) in the order of work, or None."""
    if xsize == 0 and ysize == 0:
        dx = dy = 0
        xsize, ysize = dc.xs, dc.ys
    if ysize == 0:
        dx, sx, w = clip_axis(dx, sx, xsize, dc.n, sc.n)
        if w < 1:
            return None
        return [(dx + i, sx + i) for i in range(w)]
    dx, sx, w = clip_axis(dx, sx, xsize, dc.xs, sc.xs)
    dy, sy, h = clip_axis(dy, sy, ysize, dc.ys, sc.ys)
    if w < 1 or h < 1:
        return None
    return [((dy + j) * dc.xs + dx + i, (sy + j) * sc.xs + sx + i) for j in range(h) for i in range(w)]


def usv(x, t):
    return x & ((1 << BITS[t]) - 1)


def op_cc_kernel(vm, op, dn, sn, dx, dy, sx, sy, xsize, ysize, ccn=None):
    name = "op_ccn" if ccn is not None else "op_cc"
    dc, sc = vm.get(dn), vm.get(sn)
    if dc is None or sc is None:
        return -1
    if dc.t != sc.t:
        vm.log.append("%s: dest.type(%s) != src.type(%s); source type must be equal to destination type\n"
                      % (name, TYPE_NAMES[dc.t], TYPE_NAMES[sc.t]))
        return -1
    pairs = cc_area(dc, sc, dx, dy, sx, sy, xsize, ysize)
    if pairs is None:
        return -1
    ok = (42, 43) if ccn is not None else range(16, 42)
    if op not in ok:
        vm.log.append("%s: unknown opcode %d\n" % (name, op))
        return -1
    t = dc.t
    if t in (INT64, FLOAT64):
        return -1
    if op in (17, 20, 23) and t not in (INT8, INT16):
        return -1
    if op in (18, 21, 25, 27) and t not in (INT32, FLOAT32):
        return -1
    fl = t == FLOAT32
    D, S = dc.v, sc.v

    if op == 41:
        for di, si in pairs:
            d, s = D[di], S[si]
            if d > s:
                return 1
            if d < s:
                return -1
        return 0
    if op == 40:
        for di, si in pairs:
            D[di], S[si] = S[si], D[di]
        return 0
    if ccn is not None:
        N = ccn
        if op == 42:
            if (N.is_float and float(N.v) == 0.0) or (not N.is_float and N.v == 0):
                return 0
            if fl:
                fn = lambda d, s: F(F(d * s) / N.nf())
            elif N.is_float:
                fn = lambda d, s: narrow(f2i(F(F(wrap32(d * s)) / N.nf())), t)
            else:
                fn = lambda d, s: narrow(tdiv(wrap32(d * s), N.ni()), t)
        else:
            sh = N.ni() & 31
            if fl:
                fn = lambda d, s: F(f2i(F(d * s)) >> sh)
            else:
                fn = lambda d, s: narrow(wrap32(d * s) >> sh, t)
        for di, si in pairs:
            D[di] = fn(D[di], S[si])
        return 0

    if op in (18, 21, 25, 27):
        for di, si in pairs:
            d = elem_bits(dc, di)
            s = elem_bits(sc, si)
            if op == 18:
                r = d if rgb_all(s, 0) else pack(*[min(ch(d, q) + ch(s, q), 255) for q in range(3)])
            elif op == 21:
                r = d if rgb_all(s, 0) else pack(*[max(ch(d, q) - ch(s, q), 0) for q in range(3)])
            elif op == 25:
                r = 0 if rgb_all(s, 0) else d if rgb_all(s, 255) else \
                    pack(*[(ch(d, q) * ch(s, q)) >> 8 for q in range(3)])
            else:
                r = d if rgb_all(s, 0) else 0 if rgb_all(s, 255) else \
                    pack(*[(ch(d, q) * (255 - ch(s, q))) >> 8 for q in range(3)])
            set_bits(dc, di, r)
        return 0

    def f(d, s):
        if op in (16, 19, 22):
            g = {16: lambda a, b: a + b, 19: lambda a, b: a - b, 22: lambda a, b: a * b}[op]
            return F(g(d, s)) if fl else narrow(wrap32(g(d, s)), t)
        if op in (17, 20, 23):
            g = {17: lambda a, b: a + b, 20: lambda a, b: a - b, 23: lambda a, b: a * b}[op]
            return clamp(wrap32(g(d, s)), tmin(t), tmax(t))
        if op == 24:
            if fl:
                return F(wrap32(f2i(s) * f2i(d)) >> 15)
            return narrow(wrap32(d * s) >> 15, t)
        if op == 26:
            if fl:
                return F(d / s)
            return 0 if s == 0 else narrow(tdiv(d, s), t)
        if op in (28, 29, 30):
            g = {28: lambda a, b: a & b, 29: lambda a, b: a | b, 30: lambda a, b: a ^ b}[op]
            return F(g(f2i(d), f2i(s))) if fl else narrow(g(d, s), t)
        if op in (31, 32):
            if fl:
                a, sh = f2i(d), f2i(s) & 31
            else:
                a, sh = d, usv(s, t) & 31
            r = wrap32(a << sh) if op == 31 else a >> sh
            return F(r) if fl else narrow(r, t)
        if op in (33, 34, 35):
            g = {33: lambda a, b: a == b, 34: lambda a, b: a < b, 35: lambda a, b: a > b}[op]
            r = g(d, s)
            return (F(1.0) if r else F(0.0)) if fl else (1 if r else 0)
        if op == 36:
            return s
        if op == 37:
            return s if d < s else d
        if op == 38:
            return s if d > s else d
        if op == 39:
            if fl:
                return F(0.0) if s == 0 else d
            return 0 if s == 0 else d
        raise AssertionError(op)

    for di, si in pairs:
        D[di] = f(D[di], S[si])
    return 0


def op_cc(vm, args):
    n = len(args)
    if n < 3:
        return None
    op, dn, sn = (a.ni() for a in args[:3])
    dx = dy = sx = sy = xs = ys = 0
    if n == 6:
        dx, sx, xs = (a.ni() for a in args[3:6])
        if xs < 1:
            return None
    elif n == 9:
        dx, dy, sx, sy, xs, ys = (a.ni() for a in args[3:9])
        if xs < 1 or ys < 1:
            return None
    return ci(op_cc_kernel(vm, op, dn, sn, dx, dy, sx, sy, xs, ys))


def op_ccn(vm, args):
    n = len(args)
    if n < 4:
        return None
    op, dn, sn = (a.ni() for a in args[:3])
    N = args[3]
    dx = dy = sx = sy = xs = ys = 0
    if n == 7:
        dx, sx, xs = (a.ni() for a in args[4:7])
        if xs < 1:
            return None
    elif n == 10:
        dx, dy, sx, sy, xs, ys = (a.ni() for a in args[4:10])
        if xs < 1 or ys < 1:
            return None
    return ci(op_cc_kernel(vm, op, dn, sn, dx, dy, sx, sy, xs, ys, ccn=N))
