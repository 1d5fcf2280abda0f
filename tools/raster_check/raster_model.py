#!/usr/bin/python3
"""Independent raster model of the script drawing primitives.

Generates random lines, filled boxes, flat triangles and image blits
(nearest and bilinear), draws them with the real application through a
generated script (each case on a cleared screen, the pixels written to a
file), draws the same cases with the numpy model below, and compares the
pixels bit for bit.

usage: raster_model.py <lumenweave binary> <work dir> [seed] [cases per kind]
"""
import os
import random
import subprocess
import sys

import numpy as np

W, H = 64, 48
BG = 0x203040
TEX_W, TEX_H = 16, 12


def trunc(v):
    return int(v)  # toward zero


def blend(d, s, t):
    r = ((s & 255) * t + (d & 255) * (256 - t)) >> 8
    g = (((s >> 8) & 255) * t + ((d >> 8) & 255) * (256 - t)) >> 8
    b = (((s >> 16) & 255) * t + ((d >> 16) & 255) * (256 - t)) >> 8
    return r | (g << 8) | (b << 16)


def put(img, x, y, c, t):
    img[y, x] = c if t == 255 else blend(int(img[y, x]), c, t)


def cdiv(a, b):
    """Integer division toward zero; a zero divisor gives 0."""
    if b == 0:
        return 0
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


# Lines ----------------------------------------------------------------------

def code(x, y):
    c = 0
    if y >= H: c |= 1
    if y < 0: c |= 2
    if x < 0: c |= 4
    if x >= W: c |= 8
    return c


def line(img, x0, y0, x1, y1, col, t):
    if x0 == x1:
        if x0 < 0 or x0 >= W: return
        if (y0 < 0 and y1 < 0) or (y0 >= H and y1 >= H): return
        for y in range(max(min(y0, y1), 0), min(max(y0, y1), H - 1) + 1):
            put(img, x0, y, col, t)
        return
    if y0 == y1:
        if y0 < 0 or y0 >= H: return
        if (x0 < 0 and x1 < 0) or (x0 >= W and x1 >= W): return
        for x in range(max(min(x0, x1), 0), min(max(x0, x1), W - 1) + 1):
            put(img, x, y0, col, t)
        return
    c0, c1 = code(x0, y0), code(x1, y1)
    while c0 or c1:
        if c0 & c1: return
        c = c0 if c0 else c1
        if c & 1:
            x, y = x0 + cdiv((x1 - x0) * (H - 1 - y0), y1 - y0), H - 1
        elif c & 2:
            x, y = x0 + cdiv((x0 - x1) * y0, y1 - y0), 0
        elif c & 8:
            x, y = W - 1, y0 + cdiv((W - 1 - x0) * (y1 - y0), x1 - x0)
        else:
            x, y = 0, y0 + cdiv((y0 - y1) * x0, x1 - x0)
        if c0:
            x0, y0, c0 = x, y, code(x, y)
        else:
            x1, y1, c1 = x, y, code(x, y)
    dx, dy = x1 - x0, y1 - y0
    sx, sy = (1 if dx > 0 else -1), (1 if dy > 0 else -1)
    if abs(dx) > abs(dy):
        n, inc = abs(dx), (abs(dy) << 10) // abs(dx)
    else:
        n, inc = abs(dy), ((abs(dx) << 10) // abs(dy) if dy else 0)
    acc = 0
    x, y = x0, y0
    for _ in range(n + 1):
        put(img, x, y, col, t)
        nacc = acc + inc
        moved = (nacc >> 10) != (acc >> 10)
        acc = nacc
        if abs(dx) > abs(dy):
            x += sx
            if moved: y += sy
        else:
            y += sy
            if moved: x += sx


# Filled rectangles ----------------------------------------------------------

def fill_rect(img, x, y, w, h, col, t):
    if x + w <= 0 or y + h <= 0: return
    if x < 0: w += x; x = 0
    if y < 0: h += y; y = 0
    if x >= W or y >= H or w <= 0 or h <= 0: return
    w, h = min(w, W - x), min(h, H - y)
    if t == 255:
        img[y:y + h, x:x + w] = col
    else:
        for yy in range(y, y + h):
            for xx in range(x, x + w):
                put(img, xx, yy, col, t)


# Flat triangles --------------------------------------------------------------

def triangle(img, verts, col, t):
    """verts: three (x, y) in 12-bit fixed point."""
    T, M, B = sorted(verts, key=lambda v: v[1])
    if T[1] == B[1] or B[1] < 0 or (T[1] >> 12) >= H: return
    if all(v[0] < 0 for v in verts) or all((v[0] >> 12) >= W for v in verts): return

    def inc(p, q):
        return cdiv(q[0] - p[0], (q[1] - p[1]) >> 12) if q[1] - p[1] >= 4096 else 0

    def span(row, xa, xb):
        l, r = max(min(xa, xb) >> 12, 0), min(max(xa, xb) >> 12, W)
        for x in range(l, r):
            put(img, x, row, col, t)

    il, i1, i2 = inc(T, B), inc(T, M), inc(M, B)
    tr, mr, br = T[1] >> 12, M[1] >> 12, B[1] >> 12
    first = tr if T[1] >= 0 else min(mr, 0)
    xl = T[0] + (first - tr) * il
    xs = T[0] + (first - tr) * i1
    for row in range(first, min(mr, H)):
        span(row, xs, xl)
        xl += il
        xs += i1
    if mr > H: return
    xl = T[0] + (mr - tr) * il  # where the long edge stands at the middle row
    first = mr if M[1] >= 0 else min(br, 0)
    xl += (first - mr) * il
    xs = M[0] + (first - mr) * i2
    for row in range(first, min(br, H)):
        span(row, xs, xl)
        xl += il
        xs += i2


# Blits -----------------------------------------------------------------------

def mix(p, q, f):
    if f == 0: return p
    if f == 255: return q
    return blend(p, q, f)


def blit(img, tex, interp, x, y, xs, ys, sx, sy, sxs, sys_, t):
    """The upright image drawing of turo without transformation."""
    dw, dh = np.float32(xs) * np.float32(sxs), np.float32(ys) * np.float32(sys_)
    dx = np.float32(x) - dw * np.float32(0.5)
    dy = np.float32(y) - dh * np.float32(0.5)
    p0x, p0y = dx + np.float32(W // 2), dy + np.float32(H // 2)
    p2x, p2y = (dx + dw) + np.float32(W // 2), (dy + dh) + np.float32(H // 2)

    def axis(a0, a2, src, size, limit):
        a, b = trunc(float(a0)), trunc(float(a2))
        if a0 < a2:
            pos, n, start = a, b - a, src * 32768
            step = cdiv(size * 32768, n) if n else 0
        else:
            pos, n, start = b, a - b, (src + size) * 32768
            step = cdiv(-size * 32768, n) if n else 0
        if interp:
            start += cdiv(step, 2) - 16384
        if pos < 0:
            n += pos
            start += step * -pos
            pos = 0
        if pos + n > limit: n = limit - pos
        if n < 1 or pos >= limit: return None
        return pos, n, start, step

    ax = axis(p0x, p2x, sx, sxs, W)
    ay = axis(p0y, p2y, sy, sys_, H)
    if ax is None or ay is None: return
    th, tw = tex.shape
    for j in range(ay[1]):
        ty = ay[2] + j * ay[3]
        for i in range(ax[1]):
            tx = ax[2] + i * ax[3]
            if not interp:
                c = int(tex[min(max(ty >> 15, 0), th - 1), min(max(tx >> 15, 0), tw - 1)])
            else:
                x0, y0 = min(max(tx >> 15, 0), tw - 1), min(max(ty >> 15, 0), th - 1)
                x1 = 0 if tx < 0 else min((tx >> 15) + 1, tw - 1)
                y1 = 0 if ty < 0 else min((ty >> 15) + 1, th - 1)
                fx, fy = (tx >> 7) & 255, (ty >> 7) & 255
                top = mix(int(tex[y0, x0]), int(tex[y0, x1]), fx)
                bot = mix(int(tex[y1, x0]), int(tex[y1, x1]), fx)
                c = mix(top, bot, fy)
            put(img, ax[0] + i, ay[0] + j, c, t)


# Cases -----------------------------------------------------------------------

def main():
    exe, work = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    per = int(sys.argv[4]) if len(sys.argv) > 4 else 150
    rnd = random.Random(seed)
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "frames.bin")
    tex = np.array([[rnd.randrange(1 << 24) for _ in range(TEX_W)] for _ in range(TEX_H)], dtype=np.uint32)
    prog = [f"s = new({W}, {H}) set_screen(s) f = fopen(\"{out}\", \"wb\")",
            f"i = new({TEX_W}, {TEX_H})"]
    for k, v in enumerate(tex.flatten()):
        prog.append(f"i[{k}] = {int(v)}")
    prog.append("v = new(24, 1, FLOAT32) clean(v, 0) t = new(8, 1, INT32) clean(t, 0) t[1] = 1 t[2] = 2 t[4] = -1 t[5] = 255")
    cases = []
    coord = lambda: rnd.choice([rnd.randint(-40, 40)] * 3 + [rnd.randint(-200, 200), rnd.randint(-70000, 70000)])
    for _ in range(per):
        col = rnd.randrange(1 << 24)
        tr = rnd.choice([255, 255, 128, 37])
        cases.append(("line", tr, col, [coord() for _ in range(4)]))
        cases.append(("box", tr, col, [coord(), coord(), rnd.randint(-10, 90), rnd.randint(-10, 90)]))
        cases.append(("tri", tr, col, [rnd.randint(-320, 320) / 8 for _ in range(6)]))
        for interp in (0, 1):
            sxs, sys_ = rnd.randint(1, TEX_W), rnd.randint(1, TEX_H)
            cases.append(("blit", tr, interp, [rnd.randint(-400, 400) / 8, rnd.randint(-300, 300) / 8,
                                              rnd.choice([1, -1, 2, 0.5, 3.25, -1.5, 0.125, rnd.randint(-40, 40) / 8 or 1]),
                                              rnd.choice([1, -1, 2, 0.75, 2.5, rnd.randint(-40, 40) / 8 or 1]),
                                              rnd.randint(0, TEX_W - sxs), rnd.randint(0, TEX_H - sys_), sxs, sys_]))
    for kind, tr, col, a in cases:
        prog.append(f"transp(255) clear({BG}) transp({tr})")
        if kind == "line":
            prog.append(f"line({a[0]}, {a[1]}, {a[2]}, {a[3]}, {col})")
        elif kind == "box":
            prog.append(f"fbox({a[0]}, {a[1]}, {a[2]}, {a[3]}, {col})")
        elif kind == "tri":
            prog.append(f"v[0] = {a[0]} v[1] = {a[1]} v[8] = {a[2]} v[9] = {a[3]} v[16] = {a[4]} v[17] = {a[5]} "
                        f"t[3] = {col} triangles3d(v, t)")
        else:
            flag = "set_flags(i, CFLAG_INTERP)" if col else "reset_flags(i, CFLAG_INTERP)"
            prog.append(f"{flag} turo(i, {a[0]}, {a[1]}, WHITE, {a[2]}, {a[3]}, {a[4]}, {a[5]}, {a[6]}, {a[7]})")
        prog.append(f"fwrite(s, {W * H * 4}, f)")
    prog.append("fclose(f)")
    src = os.path.join(work, "raster.turo")
    with open(src, "w") as fh:
        fh.write("\n".join(prog) + "\n")
    env = dict(os.environ, SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy")
    for d in ("docs", "config", "temp", "res"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    env.update(KESTREL_DOCS_DIR=work + "/docs", KESTREL_CONFIG_DIR=work + "/config",
               KESTREL_TEMP_DIR=work + "/temp", KESTREL_RESOURCES_DIR=work + "/res")
    subprocess.run([exe, src], env=env, check=False, timeout=120, capture_output=True)
    got = np.fromfile(out, dtype=np.uint32).reshape(-1, H, W)
    assert got.shape[0] == len(cases), (got.shape, len(cases))
    bad = {}
    counts = {}
    drawn = {}
    for n, (kind, tr, col, a) in enumerate(cases):
        img = np.full((H, W), BG, dtype=np.uint32)
        if kind == "line":
            x0, y0, x1, y1 = a
            line(img, x0 + W // 2, y0 + H // 2, x1 + W // 2, y1 + H // 2, col, tr)
        elif kind == "box":
            fill_rect(img, a[0] + W // 2, a[1] + H // 2, a[2], a[3], col, tr)
        elif kind == "tri":
            # triangles3d: opacity 255 times the transparency, in float32 screen space.
            e = 255 * tr
            if e >= 256:
                vs = [(trunc(float((np.float32(a[2 * k]) + np.float32(W // 2)) * np.float32(4096))),
                       trunc(float((np.float32(a[2 * k + 1]) + np.float32(H // 2)) * np.float32(4096)))) for k in range(3)]
                triangle(img, vs, col, e >> 8)
        else:
            blit(img, tex, col, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], tr)
        key = kind + ("" if kind != "blit" else (" bilinear" if col else " nearest"))
        counts[key] = counts.get(key, 0) + 1
        if (got[n] != BG).any():
            drawn[key] = drawn.get(key, 0) + 1
        if not np.array_equal(img, got[n]):
            bad.setdefault(key, []).append((n, a, int((img != got[n]).sum())))
    for key in sorted(counts):
        print(f"{key}: {counts[key] - len(bad.get(key, []))}/{counts[key]} identical, {drawn.get(key, 0)} drew pixels")
        for b in bad.get(key, [])[:3]:
            print("   differs:", b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
