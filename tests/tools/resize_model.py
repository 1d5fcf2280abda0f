#!/usr/bin/env python3
"""A numpy model of the copy-and-resize kernel, used to check the C++ kernel
bit for bit on integer element types.

Input file: one case per line,
  type flags dxs dys sxs sys dx dy dw dh sx sy sw sh | src... | dst_before... | dst_after...
Exit status 0 when every case matches; mismatches are printed.
"""
import sys

import numpy as np

DT = {0: np.int8, 1: np.int16, 2: np.int32}


def bits(n):
    return int(n).bit_length()


def clip(p):
    dxs, dys, sxs, sys_ = p["dxs"], p["dys"], p["sxs"], p["sys"]
    dx, dy, dw, dh = p["dx"], p["dy"], p["dw"], p["dh"]
    sx, sy, sw, sh = p["sx"], p["sy"], p["sw"], p["sh"]

    def tdiv(a, b):  # C integer division, toward zero
        q = abs(a) // abs(b)
        return q if (a >= 0) == (b >= 0) else -q

    if dw == 0 and dh == 0:
        dx, dy, dw, dh = 0, 0, dxs, dys
    else:
        if dx >= dxs or dy >= dys or sx >= sxs or sy >= sys_:
            return None
        if dx < 0 and dw != 0:
            k = tdiv(sw * dx, dw)
            dw += dx
            sx -= k
            sw += k
            dx = 0
        if dy < 0 and dh != 0:
            k = tdiv(sh * dy, dh)
            dh += dy
            sy -= k
            sh += k
            dy = 0
    if dw > 0 and dh > 0:
        if dx + dw > dxs:
            sw -= tdiv((dx + dw - dxs) * sw, dw)
            dw = dxs - dx
        if dy + dh > dys:
            sh -= tdiv((dy + dh - dys) * sh, dh)
            dh = dys - dy
    if sw == 0 and sh == 0:
        sx, sy, sw, sh = 0, 0, sxs, sys_
    else:
        if sx < 0:
            sw += sx
            sx = 0
        if sy < 0:
            sh += sy
            sy = 0
        if sw > 0 and sh > 0:
            if sx + sw > sxs:
                sw = sxs - sx
            if sy + sh > sys_:
                sh = sys_ - sy
    if min(dw, dh, sw, sh) <= 0:
        return None
    return dx, dy, dw, dh, sx, sy, sw, sh


def top(frac, shift, nbits):
    return frac >> (shift - nbits) if shift >= nbits else frac << (nbits - shift)


def blend(a, b, frac, shift, typ, arith):
    """a, b: numpy int64 arrays of element values as stored (signed)."""
    if arith == 0x10:  # colour bytes of 32-bit pixels
        f = top(frac, shift, 8)
        ua = a & 0xFFFFFFFF
        ub = b & 0xFFFFFFFF
        if f == 0:
            return a.copy()
        if f >= 255:
            return b.copy()
        r = np.zeros_like(ua)
        for s in (0, 8, 16):
            ca = (ua >> s) & 255
            cb = (ub >> s) & 255
            r |= (((256 - f) * ca + f * cb) >> 8) << s
        return r.astype(np.int64).astype(np.uint32).astype(np.int32).astype(np.int64)
    if typ == 0:
        f = top(frac, shift, 8)
        if arith == 0x20:
            a, b = a & 255, b & 255
        v = ((255 - f) * a + f * b) >> 8
    else:
        f = top(frac, shift, 15)
        if typ == 1 and arith == 0x20:
            a, b = a & 0xFFFF, b & 0xFFFF
        v = ((32767 - f) * a + f * b) >> 15
    return v


def run_case(typ, flags, dxs, dys, sxs, sys_, rect, src, dst):
    p = dict(dxs=dxs, dys=dys, sxs=sxs, sys=sys_)
    p.update(zip(("dx", "dy", "dw", "dh", "sx", "sy", "sw", "sh"), rect))
    c = clip(p)
    out = dst.copy()
    if c is None:
        return out
    dx, dy, dw, dh, sx, sy, sw, sh = c
    hs = 30 - bits(sw - 1)
    vs = 30 - bits(sh - 1)
    linear = (flags & 15) == 2
    if linear:
        hstep = 0 if (dw < 2 or sw < 2) else ((sw - 1) << hs) // (dw - 1)
        vstep = 0 if (dh < 2 or sh < 2) else ((sh - 1) << vs) // (dh - 1)
    else:
        hstep = (sw << hs) // dw
        vstep = (sh << vs) // dh
    S = src.reshape(sys_, sxs).astype(np.int64)
    D = out.reshape(dys, dxs)
    arith = flags & 0xF0
    if arith == 0x10 and typ != 2:
        arith = 0
    cols = np.arange(dw, dtype=np.int64) * hstep
    ci = cols >> hs
    cf = cols & ((1 << hs) - 1)
    for r in range(dh):
        y = r * vstep
        row = y >> vs
        vf = y & ((1 << vs) - 1)
        if not linear:
            D[dy + r, dx:dx + dw] = S[sy + row, sx + ci]
            continue
        row2 = row + 1 if row + 1 < sh else row
        r1 = S[sy + row, sx:sx + sw]
        r2 = S[sy + row2, sx:sx + sw]
        if sw < 2:
            v = blend(r1[:1], r2[:1], vf, vs, typ, arith)
            D[dy + r, dx:dx + dw] = np.repeat(v, dw).astype(D.dtype)
            continue
        vals = np.empty(dw, dtype=np.int64)
        for k in range(dw):
            c1 = ci[k]
            c2 = c1 + 1 if c1 + 1 < sw else c1
            f = int(cf[k])
            h1 = blend(r1[c1:c1 + 1], r1[c2:c2 + 1], f, hs, typ, arith)
            h2 = blend(r2[c1:c1 + 1], r2[c2:c2 + 1], f, hs, typ, arith)
            # Narrow to the element width between the blends, as the kernel stores them.
            h1 = h1.astype(DT[typ]).astype(np.int64)
            h2 = h2.astype(DT[typ]).astype(np.int64)
            vals[k] = blend(h1, h2, vf, vs, typ, arith)[0]
        D[dy + r, dx:dx + dw] = vals.astype(DT[typ])
    return out


def main(path):
    bad = 0
    n = 0
    for line in open(path):
        head, src, before, after = line.split("|")
        h = [int(x) for x in head.split()]
        typ, flags, dxs, dys, sxs, sys_ = h[:6]
        rect = h[6:14]
        dt = DT[typ]
        src = np.array([int(x) for x in src.split()], dtype=np.int64).astype(dt)
        before = np.array([int(x) for x in before.split()], dtype=np.int64).astype(dt)
        after = np.array([int(x) for x in after.split()], dtype=np.int64).astype(dt)
        want = run_case(typ, flags, dxs, dys, sxs, sys_, rect, src, before)
        n += 1
        if not np.array_equal(want, after):
            bad += 1
            if bad <= 5:
                print("mismatch:", head.strip())
                print("  model ", want.tolist())
                print("  kernel", after.tolist())
    print(f"{n} cases, {bad} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
