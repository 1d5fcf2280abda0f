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


# Shared helpers of the other built-ins -------------------------------------------

def tdiv_big(a, b):
    # Truncating division of unbounded integers.
    q = abs(a) // abs(b)
    return -q if (a < 0) != (b < 0) else q


HSIN = [int(256 * math.sin(i * 3.14 / 256)) for i in range(256)]

_libm = None


def sinf(x):
    global _libm
    if _libm is None:
        import ctypes
        import ctypes.util
        _libm = ctypes.CDLL(ctypes.util.find_library("m"))
        _libm.sinf.restype = ctypes.c_float
        _libm.sinf.argtypes = [ctypes.c_float]
    return F(_libm.sinf(float(x)))


def store(c, i, v):
    """Stores a 32-bit integer into an integer element (narrowed)."""
    c.v[i] = narrow(v, c.t)


# generator ------------------------------------------------------------------------

def fixed_angle(f):
    v = float(f) / 3.141592653589793 * 256.0 * 32768.0
    if math.isnan(v):
        return 0
    if v >= 2147483647.0:
        return 2147483647
    if v <= -2147483648.0:
        return -2147483648
    return int(v)


def generator_kernel(vm, op, num, ph, amp, ddx, ddy, x, y, xsize, ysize):
    c = vm.get(num)
    if c is None:
        return -1
    if xsize == 0:
        start, w, h = 0, c.xs, c.ys
    elif ysize == 0:
        cx = max(x, 0)
        w, h, start = min(x + xsize, c.n) - cx, 1, cx
        if w < 1:
            return -1
    else:
        cx, cy = max(x, 0), max(y, 0)
        w, h = min(x + xsize, c.xs) - cx, min(y + ysize, c.ys) - cy
        if w < 1 or h < 1:
            return -1
        start = cy * c.xs + cx
    if op not in (46, 45, 44):
        vm.log.append("generator: unknown opcode %d\n" % op)
        return -1
    if c.t in (INT64, FLOAT64):
        return -1
    fl = c.t == FLOAT32
    A = f2i(amp)
    rows = [start + j * c.xs for j in range(h)]
    if op == 46:
        for row in rows:
            for i in range(w):
                vm.rand = (vm.rand * 1103515245 + 12345) & 0xFFFFFFFF
                v = ((vm.rand >> 16) & 0x7FFF & 4095) - 2048
                if fl:
                    c.v[row + i] = F(F(amp * F(v)) * F(0.00048828125))
                else:
                    store(c, row + i, tdiv(wrap32(A * v), 2048))
        return 0
    if op == 45:
        ra, dx, dy = fixed_angle(ph), fixed_angle(ddx), fixed_angle(ddy)
        for row in rows:
            u = ra
            for i in range(w):
                k = tdiv_big(u, 32768)
                e = HSIN[k & 255]
                if k & 256:
                    e = -e
                if fl:
                    c.v[row + i] = F(F(amp * F(e)) * F(0.00390625))
                else:
                    store(c, row + i, tdiv(wrap32(e * A), 256))
                u = wrap32(u + dx)
            ra = wrap32(ra + dy)
        return 0
    rp = ph
    for row in rows:
        a = rp
        for i in range(w):
            s = F(amp * sinf(a))
            if fl:
                c.v[row + i] = s
            else:
                store(c, row + i, f2i(s))
            a = F(a + ddx)
        rp = F(rp + ddy)
    return 0


def generator(vm, args):
    n = len(args)
    if n < 2:
        return None
    op, num = args[0].ni(), args[1].ni()
    ph = args[2].nf() if n > 2 else F(0)
    amp = args[3].nf() if n > 3 else F(1)
    dx = args[4].nf() if n > 4 else F(0)
    dy = args[5].nf() if n > 5 else F(0)
    x = y = xs = ys = 0
    if n == 8:
        x, xs = args[6].ni(), args[7].ni()
        if xs < 1:
            return None
    elif n == 10:
        x, y, xs, ys = (a.ni() for a in args[6:10])
        if xs < 1 or ys < 1:
            return None
    return ci(generator_kernel(vm, op, num, ph, amp, dx, dy, x, y, xs, ys))


# wavetable_generator --------------------------------------------------------------

def wavetable_kernel(vm, dst, off, length, table, amps, ampd, poss, posd, first, step, count):
    d, tb, am, ad, ps, pd = (vm.get(k) for k in (dst, table, amps, ampd, poss, posd))
    if None in (d, tb, am, ad, ps, pd):
        return -1
    if length < 1 or off < 0 or off + length > d.n:
        return -1
    pre = "wavetable_generator: "
    for cont, what in ((am, "amplitude"), (ad, "amplitude delta"), (ps, "position"), (pd, "position delta")):
        if cont.t != INT32:
            vm.log.append("%s%s container must be of type INT32\n" % (pre, what))
            return -1
    if wrap32(first + wrap32(count * step)) > am.n:
        count = wrap32(tdiv_big(am.n - first, step)) if step > 0 else 0
    # Implementer's rule: no oscillator outside any of the four state containers.
    if first < 0 or count < 0 or step < 1:
        count = 0
    states = min(am.n, ad.n, ps.n, pd.n)
    if count > 0:
        fit = (states - 1 - first) // step + 1 if first < states else 0
        count = min(count, fit)
    if d.t in (INT16, INT32):
        if tb.t != INT16:
            vm.log.append("%swavetable container of type %s is not supported for %s destination\n"
                          % (pre, TYPE_NAMES[tb.t], TYPE_NAMES[d.t]))
            return -1
        if tb.n < 32768:
            vm.log.append("%srequired size of wavetable container (type INT16) is 32768\n" % pre)
            return -1
    elif d.t == FLOAT32:
        if tb.t != FLOAT32:
            vm.log.append("%swavetable container of type %s is not supported for FLOAT32 destination\n"
                          % (pre, TYPE_NAMES[tb.t]))
            return -1
        if tb.n < 32768:
            vm.log.append("%srequired size of wavetable container (type FLOAT32) is 32768\n" % pre)
            return -1
    else:
        return -1
    if step * count < 1:
        for i in range(off, off + length):
            d.v[i] = F(0) if d.t == FLOAT32 else 0
        return 0
    oscs = list(range(first, first + count * step, step))
    T = tb.v
    for i in range(off, off + length):
        s = F(0) if d.t == FLOAT32 else 0
        for j in oscs:
            a, p = am.v[j], to_u32(ps.v[j])
            am.v[j] = wrap32(a + ad.v[j])
            ps.v[j] = wrap32(p + pd.v[j])
            if d.t == FLOAT32:
                f = F(F(p & 65535) / F(65536))
                t0, t1 = T[(p >> 16) & 32767], T[((p >> 16) + 1) & 32767]
                s = F(s + F(F(F(t0 * F(F(1) - f)) + F(t1 * f)) * F(F(F(a) / F(65536)) * F(2.0 ** -15))))
            else:
                s = wrap32(s + (((a >> 16) * T[(p >> 16) & 32767]) >> 15))
        if d.t == INT16:
            d.v[i] = clamp(s, -32768, 32767)
        else:
            d.v[i] = s
    return 0


def wavetable_generator(vm, args):
    n = len(args)
    if n < 8:
        return None
    v = [a.ni() for a in args[:11]]
    v += [0, 1, 2147483647][len(v) - 8:]
    return ci(wavetable_kernel(vm, *v))


# sampler ----------------------------------------------------------------------------

def sampler_kernel(vm, info_num):
    ic = vm.get(info_num)
    if ic is None or ic.t != INT32 or ic.n < 13:
        return 1
    info = ic.v
    dc, sc = vm.get(info[0]), vm.get(info[3])
    if dc is None or sc is None:
        return 1
    off = info[1]
    if off < 0 or off >= dc.n:
        return 1
    ln = min(info[2], dc.n - off)
    if ln < 1:
        return 0
    size = info[6] if 1 <= info[6] <= sc.n else sc.n
    L0, N = info[7], info[8]
    E = min(L0 + N, size)
    vol1, vol2 = info[9], info[10]
    scale = not ((vol1 & ~31) == 32768 and (vol2 & ~31) == 32768)
    fsrc = sc.t in (FLOAT32, FLOAT64)
    V = wrap32(tdiv(vol1, 32) * 1024)
    dV = tdiv(wrap32(wrap32(tdiv(vol2, 32) - tdiv(vol1, 32)) * 1024), ln)
    v = F(F(vol1) / F(32768))
    dv = F(F(F(vol2) / F(32768) - F(vol1) / F(32768)) / F(ln))
    pos, frac, flags = info[4], info[5], info[12]
    step_i, step_f = info[11] >> 16, info[11] & 65535
    interp, pingpong = flags & 7, (flags & 8) != 0

    def idx(k):
        return 0 if k < 0 else size - 1 if k >= size else k

    def rd_i(k):
        x = sc.v[idx(k)]
        if sc.t == INT64:
            return wrap32(x)
        return x

    def rd_f(k):
        x = sc.v[idx(k)]
        if sc.t == FLOAT32:
            return x
        if sc.t == FLOAT64:
            return F(x)
        return F(rd_i(k))

    i = off
    end = off + ln
    while i < end and to_u32(pos) < size:
        P = pos
        si, sf = 0, F(0)
        if interp == 1:
            nxt = P + 1
            if N == 0:
                nxt = min(nxt, size - 1)
            elif nxt >= E:
                nxt = P if pingpong else L0
            w = frac >> 1
            if fsrc:
                sf = F(F(F(rd_f(P) * F(32767 - w)) / F(32768)) + F(F(rd_f(nxt) * F(w)) / F(32768)))
            else:
                si = wrap32(wrap32(rd_i(P) * wrap32(32767 - w)) + wrap32(rd_i(nxt) * w)) >> 15
        elif interp == 2:
            a, b, c = P - 1, P + 1, P + 2
            if N == 0:
                b, c = min(b, size - 1), min(c, size - 1)
            elif not pingpong:
                if (flags & 32) and P <= L0:
                    a = E - 1
                if b >= E:
                    b -= N
                if c >= E:
                    c -= N
                    flags |= 32
                    c = min(c, size - 1)
            else:
                if (flags & 32) and P <= L0:
                    a = L0
                if b >= E:
                    b = 2 * E - 2 - P
                if c >= E:
                    c = 2 * E - 1 - c
                    flags |= 32
                    c = min(c, size - 1)
                c = max(c, 0)
            a = max(a, 0)
            ym1, y0, y1, y2 = rd_f(a), rd_f(P), rd_f(b), rd_f(c)
            t = F(F(frac) / F(65536))
            A = F(F(F(F(F(3) * F(y0 - y1)) - ym1) + y2) * F(0.5))
            B = F(F(F(F(2) * y1) + ym1) - F(F(F(F(5) * y0) + y2) * F(0.5)))
            C = F(F(y1 - ym1) * F(0.5))
            sf = F(F(F(F(F(F(A * t) + B) * t) + C) * t) + y0)
            si = f2i(sf)
        else:
            if fsrc:
                sf = rd_f(P)
            else:
                si = rd_i(P)
        if scale:
            if fsrc:
                sf = F(v * sf)
                v = F(v + dv)
            else:
                si = tdiv(wrap32(si * tdiv(V, 1024)), 1024)
                V = wrap32(V + dV)
        if dc.t == FLOAT32:
            dc.v[i] = sf if fsrc else F(si)
        elif dc.t in INT_TYPES:
            store(dc, i, f2i(sf) if fsrc else si)
        p, f = pos, frac
        if not flags & 16:
            p += step_i
            f += step_f
            if f > 65535:
                p += 1
                f -= 65536
        else:
            p -= step_i
            f -= step_f
            if f < 0:
                p -= 1
                f += 65536
        p = wrap32(p)
        if N != 0:
            if p >= E and not flags & 16:
                if not pingpong:
                    p = L0 + (abs(p - L0) % abs(N)) * (1 if p - L0 >= 0 else -1)
                else:
                    q = tdiv_big(p - L0, N)
                    if q % 2 == 0:
                        p -= q * N
                    else:
                        flags |= 16
                        cc = 1 if f > 0 else 0
                        f = cc * 65536 - f
                        p = L0 + E + q * N - p - cc
                        if p == E and p > 0:
                            p, f = E - 1, 65535
            elif p < L0 and flags & 16:
                if not pingpong:
                    p += N * (tdiv_big(L0 - p - 1, N) + 1)
                else:
                    cc = 1 if f > 0 else 0
                    e = L0 - p - cc
                    f = cc * 65536 - f
                    q = tdiv_big(e, N)
                    if q % 2 == 0:
                        flags &= ~16
                        p = L0 + e - q * N
                    else:
                        c2 = 1 if f > 0 else 0
                        f = c2 * 65536 - f
                        p = E + q * N - e - c2
        pos, frac = wrap32(p), wrap32(f)
        i += 1
    if dc.t in INT_TYPES or dc.t == FLOAT32:
        for k in range(i, end):
            dc.v[k] = F(0) if dc.t == FLOAT32 else 0
    info[4], info[5], info[12] = pos, frac, wrap32(flags)
    return 0


def sampler(vm, args, slots):
    if len(args) < 1:
        return None
    num = args[0].ni()
    if to_u32(num) >= slots:
        return None
    return ci(sampler_kernel(vm, num))


# envelope2p -------------------------------------------------------------------------

def envelope2p(vm, args):
    n = len(args)
    if n < 3:
        return None
    num, vol1, vol2 = (a.ni() for a in args[:3])
    off = args[3].ni() if n > 3 else 0
    size = args[4].ni() if n > 4 else -1
    dc1 = args[5] if n > 5 else ci(0)
    dc2 = args[6] if n > 6 else ci(0)
    c = vm.get(num)
    if c is None:
        return ci(-1)
    sz = c.n if size <= 0 else size
    end = off + sz
    if end < 1 or end > c.n:
        return ci(-1)
    first, skip = max(off, 0), (-off if off < 0 else 0)
    if c.t in (FLOAT32, FLOAT64):
        v = F(F(vol1) / F(32768))
        dv = F(F(F(vol2) / F(32768) - v) / F(sz))
        o = dc1.nf()
        do = F(F(dc2.nf() - dc1.nf()) / F(sz))
        if skip:
            v = F(v + F(dv * F(skip)))
            o = F(o + F(do * F(skip)))
        if c.t == FLOAT64:
            return ci(0)
        for i in range(first, end):
            c.v[i] = F(F(c.v[i] * v) + o)
            v = F(v + dv)
            o = F(o + do)
        return ci(0)
    i1, i2 = dc1.ni(), dc2.ni()
    V = wrap32(vol1 * 1024)
    dV = tdiv(wrap32(wrap32(vol2 - vol1) * 1024), sz)
    O = wrap32(i1 * 1024)
    dO = tdiv(wrap32(wrap32(i2 - i1) * 1024), sz)
    if skip:
        V = wrap32(V + wrap32(dV * skip))
        O = wrap32(O + wrap32(dO * skip))
    sat = vol1 > 32768 or (vol1 != 0 and i1 != 0) or vol2 > 32768 or (vol2 != 0 and i2 != 0)
    if c.t == INT64:
        return ci(0)
    for i in range(first, end):
        y = wrap32(tdiv(wrap32(c.v[i] * tdiv(V, 1024)), 32768) + tdiv(O, 1024))
        if sat and c.t in (INT8, INT16):
            y = clamp(y, tmin(c.t), tmax(c.t))
        store(c, i, y)
        V = wrap32(V + dV)
        O = wrap32(O + dO)
    return ci(0)


# gradient ---------------------------------------------------------------------------

def gradient(vm, args):
    n = len(args)
    c = vm.get(args[0].ni()) if n >= 5 else None
    if c is None:
        return ci(-1)
    x = args[5].ni() if n > 5 else 0
    y = args[6].ni() if n > 6 else 0
    xs = args[7].ni() if n > 7 else c.xs
    ys = args[8].ni() if n > 8 else c.ys
    xst = args[9].ni() if n > 9 else 1
    yst = args[10].ni() if n > 10 else 1
    if x + xs < 0 or y + ys < 0 or x >= c.xs or y >= c.ys or xs <= 0 or ys <= 0:
        return ci(-1)
    xst, yst = max(xst, 1), max(yst, 1)
    rows = range(max(y, 0), min(y + ys, c.ys), yst)
    cols = range(max(x, 0), min(x + xs, c.xs), xst)
    if c.t in INT_TYPES:
        v1, v2, v3, v4 = (a.ni() for a in args[1:5])
        Q, R = (1 << 30) // xs, (1 << 30) // ys
        r = wrap32(-y * R) if y < 0 else 0
        for row in rows:
            t = r >> 15
            left = wrap32(wrap32(v1 * (32768 - t)) + wrap32(v3 * t)) >> 15
            right = wrap32(wrap32(v2 * (32768 - t)) + wrap32(v4 * t)) >> 15
            cp = wrap32(-x * Q) if x < 0 else 0
            for col in cols:
                u = cp >> 15
                store(c, row * c.xs + col, wrap32(wrap32(right * u) + wrap32((32768 - u) * left)) >> 15)
                cp = wrap32(cp + wrap32(xst * Q))
            r = wrap32(r + wrap32(yst * R))
        return ci(0)
    if c.t != FLOAT32:
        return ci(0)
    v1, v2, v3, v4 = (a.nf() for a in args[1:5])
    sx = F(F(F(1) / F(xs)) * F(xst))
    sy = F(F(F(1) / F(ys)) * F(yst))
    ty = F(F(F(1) / F(ys)) * F(-y)) if y < 0 else F(0)
    for row in rows:
        left = F(F(v1 * F(F(1) - ty)) + F(v3 * ty))
        right = F(F(v2 * F(F(1) - ty)) + F(v4 * ty))
        tx = F(F(F(1) / F(xs)) * F(-x)) if x < 0 else F(0)
        for col in cols:
            c.v[row * c.xs + col] = F(F(left * F(F(1) - tx)) + F(right * tx))
            tx = F(tx + sx)
        ty = F(ty + sy)
    return ci(0)


# replace_values ---------------------------------------------------------------------

def replace_values(vm, args):
    n = len(args)
    if n < 3:
        return ci(-1)
    dn, sn, vn = (a.ni() for a in args[:3])
    doff = args[3].ni() if n > 3 else 0
    soff = args[4].ni() if n > 4 else 0
    size = args[5].ni() if n > 5 else -1
    d, s, vals = vm.get(dn), vm.get(sn), vm.get(vn)
    if None in (d, s, vals):
        return ci(-1)
    if d.t != vals.t:
        vm.log.append("replace_values(): destination type must be = values type\n")
        return ci(-1)
    ln = d.n if size == -1 else size
    if to_u32(doff) >= d.n or to_u32(soff) >= s.n or ln < 0:
        return ci(-1)
    ln = min(ln, d.n - doff, s.n - soff)
    if s.t not in INT_TYPES:
        vm.log.append("replace_values(): unsupported type of source container\n")
        return ci(-1)
    if d.t in (INT64, FLOAT64):
        vm.log.append("replace_values(): unsupported type of destination container\n")
        return ci(-1)
    for i in range(ln):
        k = s.v[soff + i] & ((1 << BITS[s.t]) - 1)
        if k < vals.n:  # implementer's rule: an index past the values keeps the element
            d.v[doff + i] = vals.v[k]
    return ci(0)


# Filter objects ---------------------------------------------------------------------

FMT = {INT8: "b", INT16: "h", INT32: "i", INT64: "q", FLOAT32: "f", FLOAT64: "d"}


class Filter:
    def __init__(self):
        self.a_count = self.b_count = 0
        self.int_mode = 0
        self.rshift = 0
        self.a_int = self.a_float = self.b_int = self.b_float = None
        self.in_hist_size = self.out_hist_size = 0
        self.in_pos = self.out_pos = 0
        self.in_hist = self.out_hist = None


def pow2(n):
    p = 1
    while p < n:
        p <<= 1
    return p


def _coeff_room(ints, floats, count):
    if ints is not None and len(ints) >= count:
        return ints, floats
    return [0] * count, [F(0)] * count


def _coeff_copy(c, ints, floats):
    for i, x in enumerate(c.v):
        if c.t in INT_TYPES:
            ints[i], floats[i] = x, F(x)
        elif c.t == FLOAT32:
            floats[i], ints[i] = x, f2i(x)


def filter_init(vm, f, a, b, rshift):
    ac = vm.get(a)
    if f is None or ac is None or ac.n < 1:
        return -1
    bc = vm.get(b)
    a_count, b_count = ac.n, (bc.n if bc else 0)
    f.a_int, f.a_float = _coeff_room(f.a_int, f.a_float, a_count)
    if b_count > 0:
        f.b_int, f.b_float = _coeff_room(f.b_int, f.b_float, b_count)
    if a_count != f.a_count or b_count != f.b_count:
        f.a_count, f.b_count = a_count, b_count
        f.in_hist = f.out_hist = None
        f.in_hist_size, f.out_hist_size = pow2(a_count), pow2(b_count)
        f.in_pos = f.out_pos = 0
    f.int_mode = 1 if ac.t <= INT64 and (bc is None or bc.t <= INT64) else 0
    f.rshift = rshift
    _coeff_copy(ac, f.a_int, f.a_float)
    if bc:
        _coeff_copy(bc, f.b_int, f.b_float)
    return 0


def filter_reset(f):
    if f is None:
        return
    if f.in_hist is not None:
        f.in_hist = bytearray(len(f.in_hist))
    if f.out_hist is not None:
        f.out_hist = bytearray(len(f.out_hist))


def filter_apply(vm, f, out, inp, off, size):
    if f is None or f.a_count == 0 or f.a_int is None:
        return -1
    oc, ic = vm.get(out), vm.get(inp)
    if oc is None or ic is None:
        return -1
    if oc.t != ic.t:
        vm.log.append("filter: output.type(%s) != input.type(%s); output type must be equal to input type\n"
                      % (TYPE_NAMES[oc.t], TYPE_NAMES[ic.t]))
        return -1
    if off >= oc.n or off >= ic.n:
        return -1
    n = oc.n if size == -1 else size
    n = min(n, oc.n - off, ic.n - off)
    if n + min(off, 0) <= 0:
        return -1
    t = oc.t
    es = ESIZE[t]
    if f.in_hist is None or len(f.in_hist) < f.in_hist_size * es:
        f.in_hist, f.in_pos = bytearray(f.in_hist_size * es), 0
    if f.b_count > 0 and (f.out_hist is None or len(f.out_hist) < f.out_hist_size * es):
        f.out_hist, f.out_pos = bytearray(f.out_hist_size * es), 0
    if t in (INT64, FLOAT64):
        return 0
    fmt = "<" + FMT[t]

    def hget(h, k):
        return struct.unpack_from(fmt, h, k * es)[0] if t != FLOAT32 else bitsf(struct.unpack_from("<I", h, k * 4)[0])

    def hset(h, k, v):
        if t == FLOAT32:
            struct.pack_into("<I", h, k * 4, fbits(v))
        else:
            struct.pack_into(fmt, h, k * es, v)

    im, om = f.in_hist_size - 1, f.out_hist_size - 1
    for i in range(max(off, 0), off + n):
        x = ic.v[i]
        f.in_pos = (f.in_pos + 1) & 0xFFFFFFFF
        hset(f.in_hist, f.in_pos & im, x)
        h = [hget(f.in_hist, (f.in_pos - k) & im) for k in range(f.a_count)]
        g = [hget(f.out_hist, (f.out_pos - k) & om) for k in range(f.b_count)]
        if t == FLOAT32:
            acc = F(f.a_float[0] * x)
            for k in range(1, f.a_count):
                acc = F(acc + F(f.a_float[k] * h[k]))
            for k in range(f.b_count):
                acc = F(acc + F(f.b_float[k] * g[k]))
            y = acc
        elif f.int_mode:
            acc = 0
            for k in range(f.a_count):
                acc = wrap32(acc + wrap32(f.a_int[k] * h[k]))
            for k in range(f.b_count):
                acc = wrap32(acc + wrap32(f.b_int[k] * g[k]))
            y = narrow(acc >> (f.rshift & 31), t)
        else:
            acc = f2i(F(f.a_float[0] * F(x)))
            for k in range(1, f.a_count):
                acc = f2i(F(F(f.a_float[k] * F(h[k])) + F(acc)))
            for k in range(f.b_count):
                acc = f2i(F(F(f.b_float[k] * F(g[k])) + F(acc)))
            y = narrow(acc, t)
        oc.v[i] = y
        if f.b_count > 0:
            f.out_pos = (f.out_pos + 1) & 0xFFFFFFFF
            hset(f.out_hist, f.out_pos & om, y)
    return 0


# conv_filter ------------------------------------------------------------------------

def conv_filter(vm, args, exact_float=False):
    """Returns (result cell, {container: set of written element indexes})."""
    n = len(args)
    if n < 3:
        return ci(-1)
    d, s, k = (vm.get(a.ni()) for a in args[:3])
    if None in (d, s, k):
        return ci(-1)
    divisor = args[3] if n > 3 else ci(0)
    offset = args[4] if n > 4 else ci(0)

    def ip(i, dflt):
        return args[i].ni() if i < n else dflt
    flags = ip(5, 0)
    kcx, kcy = ip(6, k.xs // 2), ip(7, k.ys // 2)
    dx, dy, sx, sy = ip(8, 0), ip(9, 0), ip(10, 0), ip(11, 0)
    w, h = ip(12, 0), ip(13, 0)
    xst, yst = ip(14, 0), ip(15, 0)
    if d.t != s.t:
        vm.log.append("conv_filter: dest.type(%s) != src.type(%s); dest/src types must be the same\n"
                      % (TYPE_NAMES[d.t], TYPE_NAMES[s.t]))
        return ci(-1)
    fdata = d.t in (FLOAT32, FLOAT64)
    if not fdata and k.t != INT32:
        vm.log.append("conv_filter: kernel type must be INT for integer dest/src\n")
        return ci(-1)
    if fdata and k.t != FLOAT32:
        vm.log.append("conv_filter: kernel type must be FLOAT for floating point dest/src\n")
        return ci(-1)
    shift, div, ioff, mult, foff = 0, 1, 0, 1.0, 0.0
    if not fdata:
        div = divisor.ni()
        if div == 0:
            div = 1
        if div > 0 and div & (div - 1) == 0:
            shift = div.bit_length() - 1
            div = 1
        ioff = offset.ni()
    else:
        dvf = float(divisor.nf())
        mult = 1.0 if dvf == 0.0 else float(F(F(1) / F(dvf)))
        foff = float(offset.nf())
    uns = (flags & 256) != 0
    color = (flags & 15) == 1 and d.t == INT32
    skip = (flags & 0xF0) == 16
    xst, yst = max(xst, 1), max(yst, 1)
    if w < 1:
        w = d.xs
    if h < 1:
        h = d.ys
    if dx < 0:
        w, sx, dx = w + dx, sx - dx, 0
    if dy < 0:
        h, sy, dy = h + dy, sy - dy, 0
    if sx < 0:
        w, dx, sx = w + sx, dx - sx, 0
    if sy < 0:
        h, dy, sy = h + sy, dy - sy, 0
    w = min(w, d.xs - dx, s.xs - sx)
    h = min(h, d.ys - dy, s.ys - sy)
    if kcx < 0 or kcx >= k.xs:
        kcx = 0
    if kcy < 0 or kcy >= k.ys:
        kcy = 0
    if w < 1 or h < 1:
        return ci(0)

    def sval(x, y):
        x = 0 if x < 0 else s.xs - 1 if x >= s.xs else x
        y = 0 if y < 0 else s.ys - 1 if y >= s.ys else y
        v = s.v[y * s.xs + x]
        if isinstance(v, tuple):  # an element written earlier in this call
            return v[1]
        if uns and d.t == INT8:
            v &= 255
        if uns and d.t == INT16:
            v &= 65535
        return v

    def scale(sm):
        v = (sm >> shift) if div == 1 else tdiv(sm, div)
        return wrap32(v + ioff)

    def element(x, y, ox, oy):
        xs_, ys_ = x + ox, y + oy
        if fdata:
            sm = 0.0
            for ky in range(k.ys):
                for kx in range(k.xs):
                    sm += float(k.v[ky * k.xs + kx]) * float(sval(xs_ + kx - kcx, ys_ + ky - kcy))
            if d.t == FLOAT32:
                d.v[y * d.xs + x] = ("approx", sm * mult + foff,
                                     sum(abs(float(k.v[q])) for q in range(k.n)) * max(abs(float(v[1] if isinstance(v, tuple) else v)) for v in s.v)
                                     * abs(mult) + abs(foff))
            return
        if color:
            sums = [0, 0, 0]
            for ky in range(k.ys):
                for kx in range(k.xs):
                    px = to_u32(sval(xs_ + kx - kcx, ys_ + ky - kcy))
                    for q in range(3):
                        sums[q] = wrap32(sums[q] + wrap32(k.v[ky * k.xs + kx] * ((px >> (8 * q)) & 255)))
            d.v[y * d.xs + x] = wrap32(pack(*[clamp(scale(sm), 0, 255) for sm in sums]))
            return
        sm = 0
        for ky in range(k.ys):
            for kx in range(k.xs):
                sm = wrap32(sm + wrap32(k.v[ky * k.xs + kx] * sval(xs_ + kx - kcx, ys_ + ky - kcy)))
        v = scale(sm)
        if d.t == INT8:
            v = clamp(v, 0, 255) if uns else clamp(v, -128, 127)
            d.v[y * d.xs + x] = narrow(v, INT8)
        elif d.t == INT16:
            v = clamp(v, 0, 65535) if uns else clamp(v, -32768, 32767)
            d.v[y * d.xs + x] = narrow(v, INT16)
        elif d.t == INT32:
            d.v[y * d.xs + x] = v

    L = max(kcx - sx, 0)
    T = max(kcy - sy, 0)
    R = max(sx + w + (k.xs - 1 - kcx) - s.xs, 0)
    B = max(sy + h + (k.ys - 1 - kcy) - s.ys, 0)
    ox, oy = sx - dx, sy - dy

    def block(x0, y0, bw, bh):
        if bw < 1 or bh < 1:
            return
        for y in range(y0, y0 + bh, yst):
            for x in range(x0, x0 + bw, xst):
                element(x, y, ox, oy)

    block(dx + L, dy + T, w - L - R, h - T - B)
    if not skip:
        # Bands kept inside the rectangle and apart (implementer's rule for
        # kernels that reach further than the rectangle).
        lw, th = min(L, w), min(T, h)
        rx = max(dx + w - R, dx + lw)
        by = max(dy + h - B, dy + th)
        mid = w - L - R
        block(dx, dy, lw, h)
        block(dx + L, dy, mid, th)
        block(rx, dy, dx + w - rx, h)
        block(dx + L, by, mid, dy + h - by)
    return ci(0)


# fft ------------------------------------------------------------------------------------

def fft(vm, args):
    n = len(args)
    if n < 3:
        return None
    flags = args[0].ni()
    im, re = vm.get(args[1].ni()), vm.get(args[2].ni())
    size = args[3].ni() if n > 3 else 0
    if im is None or re is None or size < 0 or im.t != re.t:
        return None
    sz = im.n if size == 0 else size
    # Implementer's rule: only powers of two that fit both containers.
    if sz < 1 or sz & (sz - 1) or sz > im.n or sz > re.n:
        return None
    if im.t not in (FLOAT32, FLOAT64):
        return None
    x = np.array([float(v) for v in re.v[:sz]]) + 1j * np.array([float(v) for v in im.v[:sz]])
    if flags & 1:
        y = np.fft.ifft(x)
        y = y.real - 1j * y.imag
    else:
        y = np.fft.fft(x)
    scale = float(np.sum(np.abs(x))) / (sz if flags & 1 else 1)
    for i in range(sz):
        re.v[i] = ("approx", float(y[i].real), scale)
        im.v[i] = ("approx", float(y[i].imag), scale)
    return None
