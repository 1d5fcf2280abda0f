#!/usr/bin/python3
"""Independent pixel model of the software drawing built-ins.

Generates random cases of lines, outlined and filled boxes, flat triangles
(triangles3d) and image blits (turo, nearest and bilinear, with alpha data,
key colour and tint), some of them through a transformation matrix (which
sends boxes through the triangle rasteriser and turned images through the
textured one), writes one Turoscript program that draws each case on a
cleared 64 x 48 screen and writes the pixels to a file, runs the
application on it, draws the same cases here with numpy and compares the
two bit for bit.

    drawing_rules_model.py --app build/release/lumenweave [--seed N] [--cases N] [--extreme]

Coordinates are chosen so that every float the application computes is
exact in 32 bits and, without --extreme, every integer intermediate fits in
int32: where the rules leave the result to the machine (float rounding)
there is nothing to compare. Exit status 0 when every case is identical,
1 on a difference, 2 when the application fails, 77 without numpy.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError:  # CTest counts status 77 as skipped
    print("numpy is missing: skipped")
    sys.exit(77)

W, H = 64, 48
HW, HH = W // 2, H // 2
WHITE = 16777215
KINDS = ("line", "box", "fbox", "triangle", "blit")


class ModelError(Exception):
    pass


def tdiv(a, b):
    """Integer division toward zero; a zero divisor gives 0."""
    if b == 0:
        return 0
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def blend(s, d, t):
    r = 0
    for sh in (0, 8, 16):
        sc = (s >> sh) & 255
        dc = (d >> sh) & 255
        r |= (((sc * t + dc * (256 - t)) >> 8) & 255) << sh
    return r


def tint(c, k):
    if k == WHITE:
        return c
    r = 0
    for sh in (0, 8, 16):
        r |= ((((c >> sh) & 255) * ((k >> sh) & 255)) >> 8) << sh
    return r


class Screen:
    def __init__(self, colour):
        self.px = np.full((H, W), colour & 0xFFFFFFFF, dtype=np.uint32)

    def put(self, x, y, c, t):
        """Writes the colour with weight t (255 writes, else blends)."""
        if not (0 <= x < W and 0 <= y < H):
            raise ModelError("pixel (%d, %d) outside the screen" % (x, y))
        if t >= 255:
            self.px[y, x] = c & 0xFFFFFFFF
        elif t > 0:
            self.px[y, x] = blend(c, int(self.px[y, x]), t)


# ---- lines, rectangles, flat triangles -------------------------------------

def outcode(x, y):
    c = 0
    if y >= H:
        c |= 1
    if y < 0:
        c |= 2
    if x < 0:
        c |= 4
    if x >= W:
        c |= 8
    return c


def line_clipped(scr, x0, y0, x1, y1, col, t):
    if t == 0:
        return
    if x0 == x1:
        if x0 < 0 or x0 >= W or (y0 < 0 and y1 < 0) or (y0 >= H and y1 >= H):
            return
        for y in range(max(min(y0, y1), 0), min(max(y0, y1), H - 1) + 1):
            scr.put(x0, y, col, t)
        return
    if y0 == y1:
        if y0 < 0 or y0 >= H or (x0 < 0 and x1 < 0) or (x0 >= W and x1 >= W):
            return
        for x in range(max(min(x0, x1), 0), min(max(x0, x1), W - 1) + 1):
            scr.put(x, y0, col, t)
        return
    c0, c1 = outcode(x0, y0), outcode(x1, y1)
    guard = 0
    while c0 or c1:
        guard += 1
        if guard > 64:
            raise ModelError("clipping does not end")
        if c0 & c1:
            return
        c = c0 if c0 else c1
        if c & 1:
            x, y = x0 + tdiv((x1 - x0) * (H - 1 - y0), y1 - y0), H - 1
        elif c & 2:
            x, y = x0 + tdiv((x0 - x1) * y0, y1 - y0), 0
        elif c & 8:
            x, y = W - 1, y0 + tdiv((W - 1 - x0) * (y1 - y0), x1 - x0)
        else:
            x, y = 0, y0 + tdiv((y0 - y1) * x0, x1 - x0)
        if c0:
            x0, y0, c0 = x, y, outcode(x, y)
        else:
            x1, y1, c1 = x, y, outcode(x, y)
    dx, dy = x1 - x0, y1 - y0
    sx = (dx > 0) - (dx < 0)
    sy = (dy > 0) - (dy < 0)
    x, y, acc = x0, y0, 0
    if abs(dx) > abs(dy):
        inc = (abs(dy) << 10) // abs(dx)
        for _ in range(abs(dx) + 1):
            scr.put(x, y, col, t)
            x += sx
            old, acc = acc, acc + inc
            if (old >> 10) != (acc >> 10):
                y += sy
    else:
        inc = (abs(dx) << 10) // abs(dy) if dy else 0
        for _ in range(abs(dy) + 1):
            scr.put(x, y, col, t)
            y += sy
            old, acc = acc, acc + inc
            if (old >> 10) != (acc >> 10):
                x += sx


def fill_rect(scr, x, y, w, h, col, t):
    if t == 0 or x + w <= 0 or y + h <= 0:
        return
    if x < 0:
        w += x
        x = 0
    if y < 0:
        h += y
        y = 0
    if x >= W or y >= H or w <= 0 or h <= 0:
        return
    w, h = min(w, W - x), min(h, H - y)
    if t >= 255:
        scr.px[y:y + h, x:x + w] = col & 0xFFFFFFFF
    else:
        for yy in range(y, y + h):
            for xx in range(x, x + w):
                scr.put(xx, yy, col, t)


def rect_outline(scr, x, y, w, h, col, t):
    line_clipped(scr, x, y, x + w, y, col, t)
    line_clipped(scr, x + w, y, x + w, y + h, col, t)
    line_clipped(scr, x + w, y + h, x, y + h, col, t)
    line_clipped(scr, x, y + h, x, y, col, t)


def edge_inc(p, q):
    """Per-row increments of x (and any further values) from P down to Q."""
    if q[1] - p[1] >= 4096:
        rows = (q[1] - p[1]) >> 12
        return [tdiv(q[i] - p[i], rows) for i in range(len(p)) if i != 1]
    return [0] * (len(p) - 1)


def triangle_rows(v1, v2, v3):
    """The edge walk shared by flat and textured triangles: yields
    (row, edge a values, edge b values), each values list without y; edge a
    is the short edge, edge b the long one. Vertices are int tuples whose
    element 1 is y; the caller has made the nothing-drawn checks."""
    t, m, b = sorted((v1, v2, v3), key=lambda v: v[1])
    il, iu, id_ = edge_inc(t, b), edge_inc(t, m), edge_inc(m, b)
    tv = [t[i] for i in range(len(t)) if i != 1]
    mv = [m[i] for i in range(len(m)) if i != 1]
    trow, mrow, brow = t[1] >> 12, m[1] >> 12, b[1] >> 12
    first = min(mrow, 0) if t[1] < 0 else trow
    for r in range(first, min(mrow, H)):
        n = r - trow
        yield r, [a + d * n for a, d in zip(tv, iu)], [a + d * n for a, d in zip(tv, il)]
    if mrow <= H:
        first = min(brow, 0) if m[1] < 0 else mrow
        for r in range(first, min(brow, H)):
            yield (r, [a + d * (r - mrow) for a, d in zip(mv, id_)],
                   [a + d * (r - trow) for a, d in zip(tv, il)])


def flat_triangle(scr, v1, v2, v3, col, t):
    if t == 0:
        return
    vs = (v1, v2, v3)
    ys = sorted(v[1] for v in vs)
    if ys[0] == ys[2] or ys[2] < 0 or (ys[0] >> 12) >= H:
        return
    if all(v[0] < 0 for v in vs) or all((v[0] >> 12) >= W for v in vs):
        return
    for r, a, b in triangle_rows(v1, v2, v3):
        lo = max(min(a[0], b[0]) >> 12, 0)
        hi = min(max(a[0], b[0]) >> 12, W)
        for x in range(lo, hi):
            scr.put(x, r, col, t)


# ---- image blits -----------------------------------------------------------

class Texture:
    def __init__(self, xs, ys, texels, alpha=None):
        self.xs, self.ys, self.texels, self.alpha = xs, ys, texels, alpha
        self.interp = False
        self.key = None  # key colour while the key flag is set


def mix(p, q, f):
    if f == 0:
        return p
    if f == 255:
        return q
    return blend(q, p, f)


def texel(tex, tx, ty):
    """Sampled (colour, alpha or None); alpha None means no alpha data."""
    xs, ys = tex.xs, tex.ys
    if not tex.interp:
        cx = min(max(tx >> 15, 0), xs - 1)
        cy = min(max(ty >> 15, 0), ys - 1)
        i = cy * xs + cx
        return tex.texels[i], (tex.alpha[i] if tex.alpha else None)
    x0 = min(max(tx >> 15, 0), xs - 1)
    y0 = min(max(ty >> 15, 0), ys - 1)
    x1 = 0 if tx < 0 else min((tx >> 15) + 1, xs - 1)
    y1 = 0 if ty < 0 else min((ty >> 15) + 1, ys - 1)
    fx, fy = (tx >> 7) & 255, (ty >> 7) & 255
    T = lambda x, y: tex.texels[y * xs + x]
    top = mix(T(x0, y0), T(x1, y0), fx)
    bot = mix(T(x0, y1), T(x1, y1), fx)
    c = mix(top, bot, fy)
    if not tex.alpha:
        return c, None
    A = lambda x, y: tex.alpha[y * xs + x]
    at = ((255 - fx) * A(x0, y0) + fx * A(x1, y0)) // 256
    ab = ((255 - fx) * A(x0, y1) + fx * A(x1, y1)) // 256
    s = ab * fy + at * (255 - fy)
    return c, (0 if s < 256 else s // 256)


def draw_texel(scr, x, y, tex, tx, ty, colour, t):
    c, a = texel(tex, tx, ty)
    if a == 0:
        return
    if tex.key is not None and c == tex.key:
        return
    c = tint(c, colour)
    if a is None:
        scr.put(x, y, c, t)
    elif t >= 255:
        scr.put(x, y, c, a)
    else:
        e = a * t
        if e >= 256:
            scr.put(x, y, c, e >> 8)


def blit_axis(p0, p2, src, size, screen):
    """Left pixel, visible count and 15-bit start/step along one axis."""
    if p0 < p2:
        left, width = int(p0), int(p2) - int(p0)
        start, step = src * 32768, tdiv(size * 32768, width)
    else:
        left, width = int(p2), int(p0) - int(p2)
        start, step = (src + size) * 32768, tdiv(-size * 32768, width)
    if left < 0:
        width += left
        start += step * -left
        left = 0
    width = min(width, screen - left)
    return left, width, start, step


def tex_span(scr, row, a, b, tex, colour, t):
    """One row of a textured triangle; a and b are [x, z, tx, ty]."""
    left, right = (a, b) if a[0] <= b[0] else (b, a)
    l, r = left[0] >> 12, right[0] >> 12
    if r < 0 or l >= W or r == l:
        return
    itx = tdiv(right[2] - left[2], r - l)
    ity = tdiv(right[3] - left[3], r - l)
    tx, ty = left[2], left[3]
    if l < 0:
        tx += itx * -l
        ty += ity * -l
        l = 0
    if tex.interp:
        tx += tdiv(itx, 2) - 16384
        ty += tdiv(ity, 2) - 16384
    for x in range(l, min(r, W)):
        draw_texel(scr, x, row, tex, tx, ty, colour, t)
        tx += itx
        ty += ity


def textured_triangle(scr, v1, v2, v3, tex, colour, t):
    """Vertices are float (x, y, z, tx, ty) in screen pixels and texels."""
    if t == 0:
        return
    vs = sorted((v1, v2, v3), key=lambda v: v[1])
    if vs[0][1] == vs[2][1] or vs[2][1] < 0 or all(v[0] < 0 for v in vs):
        return
    if any(abs(v[0]) >= 524288 or abs(v[1]) >= 524288 for v in vs):
        return
    iv = [(int(v[0] * 4096), int(v[1] * 4096), int(v[2] * 4096), int(v[3] * 32768), int(v[4] * 32768)) for v in vs]
    if (iv[0][1] >> 12) >= H or all((v[0] >> 12) >= W for v in iv):
        return
    for r, a, b in triangle_rows(*iv):
        tex_span(scr, r, a, b, tex, colour, t)


def transform(m, x, y):
    # The generator keeps every product and sum exact in 32-bit floats, w = 1, z' = 0.
    return m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]


def turo(scr, tex, x, y, colour, xscale, yscale, sx, sy, sw, sh, t, m=None):
    if t == 0 or xscale == 0 or yscale == 0:
        return
    # Every value here is exact in 32-bit floats (the generator sees to it).
    dx, dy = x - xscale * sw * 0.5, y - yscale * sh * 0.5
    xs, ys = xscale * sw, yscale * sh
    P = [(dx, dy), (dx + xs, dy), (dx + xs, dy + ys), (dx, dy + ys)]
    if m is not None:
        P = [transform(m, px, py) for px, py in P]
    P = [(px + HW, py + HH) for px, py in P]
    if m is not None and not (P[0][1] == P[1][1] and P[3][1] == P[2][1] and P[0][0] == P[3][0] and P[1][0] == P[2][0]):
        T = [(sx, sy), (sx + sw, sy), (sx + sw, sy + sh), (sx, sy + sh)]
        V = [(P[i][0], P[i][1], 0.0, T[i][0], T[i][1]) for i in range(4)]
        textured_triangle(scr, V[3], V[1], V[0], tex, colour, t)
        textured_triangle(scr, V[3], V[1], V[2], tex, colour, t)
        return
    l, w, tx0, stx = blit_axis(P[0][0], P[2][0], sx, sw, W)
    tp, h, ty0, sty = blit_axis(P[0][1], P[2][1], sy, sh, H)
    if w < 1 or h < 1:
        return
    if tex.interp:
        tx0 += tdiv(stx, 2) - 16384
        ty0 += tdiv(sty, 2) - 16384
    for j in range(h):
        ty = ty0 + j * sty
        for i in range(w):
            draw_texel(scr, l + i, tp + j, tex, tx0 + i * stx, ty, colour, t)


# ---- random cases and the program ----------------------------------------

def fnum(v):
    s = "%.12f" % v
    s = s.rstrip("0")
    return s + "0" if s.endswith(".") else s


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def rand_colour(rng):
    c = rng.randrange(1 << 24)
    if rng.random() < 0.25:
        c |= rng.randrange(1, 256) << 24
    return c


def rand_transp(rng):
    return rng.choice([255, 255, 255, 0, 1, 128, 254, rng.randrange(256)])


def rand_int(rng, spread):
    r = rng.random()
    if r < 0.7:
        return rng.randint(-40, 40)
    if r < 0.88:
        return rng.randint(-120, 120)
    return rng.randint(-spread, spread)


def make_textures(rng):
    texs = []
    for k in range(6):
        xs, ys = rng.randint(1, 8), rng.randint(1, 8)
        if k == 0:
            xs, ys = 1, 1
        texels = [rand_colour(rng) for _ in range(xs * ys)]
        alpha = None
        if k >= 3:
            alpha = [rng.choice([0, 1, 2, 128, 254, 255, 255, rng.randrange(256)]) for _ in range(xs * ys)]
        texs.append(Texture(xs, ys, texels, alpha))
    return texs


def gen_matrix(rng):
    """A matrix whose products with the generated coordinates stay exact."""
    e = [1, -1, 2, -2, 0.5, -0.5, 1.5, 0.25, -0.75]
    a, b, p, q = (rng.choice(e) for _ in range(4))
    r = rng.random()
    if r < 0.4:
        p = q = 0  # scale and move only: blits stay blits
    elif r < 0.7:
        a = b = 0  # quarter turns and mirrors
    elif r < 0.8:
        p = 0  # shears
    m = [0.0] * 16
    m[0], m[1], m[4], m[5], m[10], m[15] = a, p, q, b, 1, 1
    m[12], m[13] = rng.randint(-64, 64) / 4, rng.randint(-64, 64) / 4
    return m


def gen_case(rng, kind, texs, extreme=False):
    c = {"kind": kind, "bg": rand_colour(rng), "t": rand_transp(rng), "col": rand_colour(rng)}
    # Some cases draw through a transformation; they keep to modest coordinates.
    c["m"] = gen_matrix(rng) if rng.random() < 0.3 else None
    small = c["m"] is not None
    # A second colour under part of the screen, so that blending sees more than one background.
    c["under"] = (rng.randint(-40, 30), rng.randint(-30, 20), rng.randint(0, 50), rng.randint(0, 40), rand_colour(rng))
    if kind == "line":
        c["p"] = [rand_int(rng, 120 if small else 10**9 if extreme else 30000) for _ in range(4)]
        if rng.random() < 0.15:
            c["p"][2] = c["p"][0]
        elif rng.random() < 0.15:
            c["p"][3] = c["p"][1]
    elif kind in ("box", "fbox"):
        spread = 120 if small else 10**9 if extreme else 30000 if kind == "box" else 1000000
        c["p"] = [rand_int(rng, spread), rand_int(rng, spread), rand_int(rng, spread), rand_int(rng, spread)]
        if rng.random() < 0.75:
            c["p"][2:] = [rng.randint(-5, 70), rng.randint(-5, 60)]
    elif kind == "triangle":
        c["op"] = rng.choice([255, 255, 300, 0, 1, 2, 128, rng.randrange(256)])
        vs = []
        for _ in range(3):
            r = rng.random()
            if r < 0.6:
                v = (rng.randint(-50 * 4096, 50 * 4096) / 4096, rng.randint(-40 * 4096, 40 * 4096) / 4096)
            elif r < 0.85 or small:
                v = (rng.randint(-150 * 64, 150 * 64) / 64, rng.randint(-150 * 64, 150 * 64) / 64)
            elif extreme:
                v = (rng.randint(-520000 * 8, 520000 * 8) / 8, rng.randint(-520000 * 8, 520000 * 8) / 8)
            else:
                v = (rng.randint(-200000 * 16, 200000 * 16) / 16, rng.randint(-200000 * 16, 200000 * 16) / 16)
            vs.append(v)
        if rng.random() < 0.1:
            vs[1] = (vs[1][0], vs[0][1])
        if rng.random() < 0.05:
            vs[2] = (vs[2][0], vs[0][1])
        c["v"] = vs
    else:
        ti = rng.randrange(len(texs))
        tex = texs[ti]
        c["tex"] = ti
        c["interp"] = rng.random() < 0.5
        c["key"] = rng.choice(tex.texels) if rng.random() < 0.25 else None
        c["alpha"] = tex.alpha is not None and rng.random() < 0.8
        c["col"] = WHITE if rng.random() < 0.5 else rng.randrange(1 << 24)
        r = rng.random()
        if r < 0.7:
            x, y = rng.randint(-40 * 4, 40 * 4) / 4, rng.randint(-30 * 4, 30 * 4) / 4
        elif r < 0.9 or small:
            x, y = rng.randint(-100 * 4, 100 * 4) / 4, rng.randint(-100 * 4, 100 * 4) / 4
        else:
            x, y = rng.randint(-100000 * 4, 100000 * 4) / 4, rng.randint(-100000 * 4, 100000 * 4) / 4
        scales = [1, -1, 2, -2, 0.5, -0.5, 0.125, 3.375, -7.75, 5, -3, 64, -64, 0]
        if extreme:
            # Turned images this wide reach past the textured triangle's 2^19 limit.
            scales += [65536, -65536, 60000, -32768]
        xs = rng.choice(scales) if rng.random() < 0.5 else rng.randint(-160, 160) / 8
        ys = rng.choice(scales) if rng.random() < 0.5 else rng.randint(-160, 160) / 8
        if rng.random() < 0.6:
            src = [0, 0, tex.xs, tex.ys]
        else:
            src = [rng.randint(-3, tex.xs + 2), rng.randint(-3, tex.ys + 2), rng.randint(-2, 9), rng.randint(-2, 9)]
        c["p"] = [x, y, xs, ys] + src
    return c


def draw_case(c, texs, primitive=True):
    scr = Screen(c["bg"])
    ux, uy, uw, uh, ucol = c["under"]
    fill_rect(scr, ux + HW, uy + HH, uw, uh, ucol, 255)
    if not primitive:
        return scr.px
    k, t, col, m = c["kind"], c["t"], c["col"], c["m"]
    if k == "line":
        x0, y0, x1, y1 = c["p"]
        if m is not None:
            (x0, y0), (x1, y1) = [(int(px), int(py)) for px, py in (transform(m, x0, y0), transform(m, x1, y1))]
        line_clipped(scr, x0 + HW, y0 + HH, x1 + HW, y1 + HH, col, t)
    elif k in ("box", "fbox") and m is None:
        x, y, w, h = c["p"]
        (rect_outline if k == "box" else fill_rect)(scr, x + HW, y + HH, w, h, col, t)
    elif k in ("box", "fbox"):
        x, y, w, h = c["p"]
        A, B, C, D = [transform(m, px, py) for px, py in ((x, y), (x + w, y), (x, y + h), (x + w, y + h))]
        A, B, C, D = [(px + HW, py + HH) for px, py in (A, B, C, D)]
        if k == "fbox":
            A, B, C, D = [(int(px * 4096), int(py * 4096)) for px, py in (A, B, C, D)]
            flat_triangle(scr, A, B, C, col, t)
            flat_triangle(scr, D, B, C, col, t)
        else:
            A, B, C, D = [(int(px), int(py)) for px, py in (A, B, C, D)]
            for p0, p1 in ((A, B), (B, D), (D, C), (C, A)):
                line_clipped(scr, *p0, *p1, col, t)
    elif k == "triangle":
        e = min(c["op"], 255) * t
        if c["op"] >= 1 and e >= 256:
            vs = c["v"] if m is None else [transform(m, vx, vy) for vx, vy in c["v"]]
            vs = [(int((vx + HW) * 4096), int((vy + HH) * 4096)) for vx, vy in vs]
            flat_triangle(scr, vs[0], vs[1], vs[2], col, e >> 8)
    else:
        tex = texs[c["tex"]]
        tex.interp, tex.key = c["interp"], c["key"]
        saved = tex.alpha
        if not c["alpha"]:
            tex.alpha = None
        try:
            turo(scr, tex, *c["p"][:2], col, *c["p"][2:], t, m)
        finally:
            tex.alpha = saved
    return scr.px


def script_for(cases, texs):
    out = ["s = new(%d, %d, INT32) set_screen(s)" % (W, H),
           "v = new(24, 1, FLOAT32) clean(v, 0) tr = new(8, 1, INT32) clean(tr, 0)",
           "tr[1] = 1 tr[2] = 2 tr[4] = -1",
           "mm = new(16, 1, FLOAT32)"]
    for i, tex in enumerate(texs):
        out.append("i%d = new(%d, %d, INT32)" % (i, tex.xs, tex.ys))
        out.append(" ".join("i%d[%d] = %d" % (i, j, s32(v)) for j, v in enumerate(tex.texels)))
        if tex.alpha:
            out.append("a%d = new(%d, %d, INT8)" % (i, tex.xs, tex.ys))
            out.append(" ".join("a%d[%d] = %d" % (i, j, v if v < 128 else v - 256) for j, v in enumerate(tex.alpha)))
    out.append('out = fopen("pixels.raw", "wb")')
    for n, c in enumerate(cases):
        ux, uy, uw, uh, ucol = c["under"]
        line = ["t_reset() transp(255) clear(%d) fbox(%d, %d, %d, %d, %d) transp(%d)" % (
            s32(c["bg"]), ux, uy, uw, uh, s32(ucol), c["t"])]
        if c["m"] is not None:
            line.append(" ".join("mm[%d] = %s" % (i, fnum(v)) for i, v in enumerate(c["m"])) + " t_set_matrix(mm)")
        k, col = c["kind"], s32(c["col"])
        if k == "line":
            line.append("line(%d, %d, %d, %d, %d)" % (*c["p"], col))
        elif k in ("box", "fbox"):
            line.append("%s(%d, %d, %d, %d, %d)" % (k, *c["p"], col))
        elif k == "triangle":
            for j, (vx, vy) in enumerate(c["v"]):
                line.append("v[%d] = %s v[%d] = %s" % (8 * j, fnum(vx), 8 * j + 1, fnum(vy)))
            line.append("tr[3] = %d tr[5] = %d triangles3d(v, tr)" % (col, c["op"]))
        else:
            ti = c["tex"]
            line.append("%s(i%d, CFLAG_INTERP)" % ("set_flags" if c["interp"] else "reset_flags", ti))
            line.append("set_key_color(i%d, %d)" % (ti, s32(c["key"])) if c["key"] is not None else "set_key_color(i%d)" % ti)
            if texs[ti].alpha:
                line.append("set_alpha(i%d, %s)" % (ti, ("a%d" % ti) if c["alpha"] else "-1"))
            x, y, xs, ys, sx, sy, sw, sh = c["p"]
            line.append("turo(i%d, %s, %s, %d, %s, %s, %d, %d, %d, %d)" % (
                ti, fnum(x), fnum(y), col, fnum(xs), fnum(ys), sx, sy, sw, sh))
        line.append("fwrite(s, %d, out)" % (W * H * 4))
        out.append("// case %d %s" % (n, k))
        out.append(" ".join(line))
    out.append("fclose(out)")
    out.append('printf("cases done\\n")')
    return "\n".join(out) + "\n"


def run_app(app, program, keep):
    root = tempfile.mkdtemp(prefix="raster_rules_")
    try:
        for d in ("docs", "config", "temp", "res"):
            os.makedirs(os.path.join(root, d))
        with open(os.path.join(root, "prog.turo"), "w") as f:
            f.write(program)
        env = dict(os.environ)
        env.update({"KESTREL_DOCS_DIR": root + "/docs", "KESTREL_CONFIG_DIR": root + "/config",
                    "KESTREL_TEMP_DIR": root + "/temp", "KESTREL_RESOURCES_DIR": root + "/res",
                    "SDL_VIDEODRIVER": "offscreen", "SDL_AUDIODRIVER": "dummy"})
        # Mesa leaves blocks behind under the address sanitiser; they are not ours.
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        p = subprocess.run([os.path.abspath(app), "prog.turo"], cwd=root, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        text = p.stdout.decode("utf-8", "replace")
        path = os.path.join(root, "pixels.raw")
        data = open(path, "rb").read() if os.path.exists(path) else b""
        return p.returncode, text, data, root
    finally:
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


def describe(c, texs):
    d = dict(c)
    if c["kind"] == "blit":
        tex = texs[c["tex"]]
        d["texture"] = "%dx%d%s" % (tex.xs, tex.ys, " with alpha data" if tex.alpha else "")
    return " ".join("%s=%s" % (k, v) for k, v in d.items())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--app", required=True, help="the application binary")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cases", type=int, default=200, help="cases per kind")
    ap.add_argument("--keep", action="store_true", help="keep the run folder")
    ap.add_argument("--extreme", action="store_true",
                    help="coordinates up to 1e9 (lines, boxes), 520000 (triangles) and image scales up to 65536, where int32 "
                         "intermediates would overflow: the model computes them exactly")
    ap.add_argument("--show", type=int, default=8, help="differing pixels shown per case")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    texs = make_textures(rng)
    cases = [gen_case(rng, k, texs, a.extreme) for k in KINDS for _ in range(a.cases)]
    rng.shuffle(cases)
    rc, text, data, root = run_app(a.app, script_for(cases, texs), a.keep)
    if a.keep:
        print("run folder:", root)
    frame = W * H * 4
    if rc != 0 or "cases done" not in text or "runtime error" in text or len(data) != frame * len(cases):
        print("application failed (status %d, %d bytes of %d):\n%s" % (rc, len(data), frame * len(cases), text[-3000:]))
        return 2
    got = np.frombuffer(data, dtype="<u4").reshape(len(cases), H, W)
    groups = [k + m for k in KINDS for m in ("", " transformed")]
    same = {k: 0 for k in groups}
    total = {k: 0 for k in groups}
    drawn = {k: 0 for k in groups}
    bad = 0
    for n, c in enumerate(cases):
        g = c["kind"] + ("" if c["m"] is None else " transformed")
        total[g] += 1
        try:
            want = draw_case(c, texs)
        except ModelError as e:
            print("case %d: model refused: %s\n  %s" % (n, e, describe(c, texs)))
            bad += 1
            continue
        diff = np.argwhere(want != got[n])
        if len(diff) == 0:
            same[g] += 1
            # Cases that leave the screen as it was prove little: count the others.
            if (want != draw_case(c, texs, False)).any():
                drawn[g] += 1
            continue
        bad += 1
        print("case %d differs in %d pixels: %s" % (n, len(diff), describe(c, texs)))
        for y, x in diff[:a.show]:
            print("  (%d, %d): app %08x model %08x" % (x, y, got[n, y, x], want[y, x]))
    for k in groups:
        print("%s: %d/%d identical (%d of them drew pixels)" % (k, same[k], total[k], drawn[k]))
    print("seed %d: %d cases, %d differ" % (a.seed, len(cases), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
