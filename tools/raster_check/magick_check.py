#!/usr/bin/python3
"""Opaque fills and 1:1 image blits of the application against ImageMagick.

Random filled boxes (opaque), 1:1 blits of an opaque image and 1:1 blits of
an image with an alpha container are drawn by the application through a
generated script; ImageMagick draws the same rectangles ("-draw rectangle")
and composites the same images ("-composite", over) onto the same
background. Opaque cases must be identical, alpha cases within 2 per
channel.

usage: magick_check.py <lumenweave binary> <work dir> [seed] [cases]
"""
import os
import random
import shutil
import subprocess
import sys

try:
    import numpy as np
except ImportError:  # CTest counts status 77 as skipped
    print("numpy is missing: skipped")
    sys.exit(77)

W, H = 64, 48
BG = 0x203040
TW, TH = 12, 10


def rgb_hex(c):
    return "#%02x%02x%02x" % (c & 255, (c >> 8) & 255, (c >> 16) & 255)


def magick(args):
    out = subprocess.run(["convert", "-size", f"{W}x{H}", "xc:" + rgb_hex(BG)] + args + ["-depth", "8", "rgb:-"],
                         check=True, capture_output=True).stdout
    a = np.frombuffer(out, dtype=np.uint8).reshape(H, W, 3).astype(np.uint32)
    return a[..., 0] | (a[..., 1] << 8) | (a[..., 2] << 16)


def main():
    if shutil.which("convert") is None:
        print("ImageMagick's convert is missing: skipped")
        return 77
    exe, work = sys.argv[1], sys.argv[2]
    made = not os.path.exists(work)
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    per = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    rnd = random.Random(seed)
    os.makedirs(work, exist_ok=True)
    tex = np.array([[rnd.randrange(1 << 24) for _ in range(TW)] for _ in range(TH)], dtype=np.uint32)
    alpha = np.array([[rnd.choice([0, 255, rnd.randrange(256)]) for _ in range(TW)] for _ in range(TH)], dtype=np.uint8)
    rgba = np.stack([tex & 255, (tex >> 8) & 255, (tex >> 16) & 255, alpha], axis=-1).astype(np.uint8)
    tex_rgb, tex_rgba = os.path.join(work, "tex.rgb"), os.path.join(work, "tex.rgba")
    rgba[..., :3].tofile(tex_rgb)
    rgba.tofile(tex_rgba)
    out = os.path.join(work, "frames.bin")
    prog = [f"s = new({W}, {H}) set_screen(s) f = fopen(\"{out}\", \"wb\") i = new({TW}, {TH}) j = new({TW}, {TH}) "
            f"a = new({TW}, {TH}, INT8) set_alpha(j, a)"]
    for k in range(TW * TH):
        prog.append(f"i[{k}] = {int(tex.flat[k])} j[{k}] = {int(tex.flat[k])} a[{k}] = {int(alpha.flat[k])}")
    cases = []
    for _ in range(per):
        x, y = rnd.randint(-20, W + 5), rnd.randint(-20, H + 5)
        w, h = rnd.randint(1, 40), rnd.randint(1, 30)
        cases.append(("fill", x, y, w, h, rnd.randrange(1 << 24)))
        cases.append(("blit", rnd.randint(-TW, W), rnd.randint(-TH, H)))
        cases.append(("alpha", rnd.randint(-TW, W), rnd.randint(-TH, H)))
    for c in cases:
        prog.append(f"clear({BG})")
        if c[0] == "fill":
            prog.append(f"fbox({c[1] - W // 2}, {c[2] - H // 2}, {c[3]}, {c[4]}, {c[5]})")
        else:
            # turo centres the image: its top-left corner lands on (x, y).
            img = "i" if c[0] == "blit" else "j"
            prog.append(f"turo({img}, {c[1] - W // 2 + TW / 2}, {c[2] - H // 2 + TH / 2})")
        prog.append(f"fwrite(s, {W * H * 4}, f)")
    prog.append("fclose(f)")
    src = os.path.join(work, "magick.turo")
    open(src, "w").write("\n".join(prog) + "\n")
    env = dict(os.environ, SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="dummy")
    for d in ("docs", "config", "temp", "res"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    env.update(KESTREL_DOCS_DIR=work + "/docs", KESTREL_CONFIG_DIR=work + "/config",
               KESTREL_TEMP_DIR=work + "/temp", KESTREL_RESOURCES_DIR=work + "/res")
    subprocess.run([exe, src], env=env, check=False, timeout=120, capture_output=True)
    got = np.fromfile(out, dtype=np.uint32).reshape(-1, H, W)
    assert got.shape[0] == len(cases)
    stats = {}
    for n, c in enumerate(cases):
        if c[0] == "fill":
            _, x, y, w, h, col = c
            ref = magick(["-fill", rgb_hex(col), "-draw", f"rectangle {x},{y} {x + w - 1},{y + h - 1}"])
        elif c[0] == "blit":
            ref = magick(["-size", f"{TW}x{TH}", "-depth", "8", "rgb:" + tex_rgb, "-geometry", f"{c[1]:+d}{c[2]:+d}",
                          "-composite"])
        else:
            ref = magick(["-size", f"{TW}x{TH}", "-depth", "8", "rgba:" + tex_rgba, "-geometry", f"{c[1]:+d}{c[2]:+d}",
                          "-composite"])
        g = got[n]
        diff = max(np.abs(((g >> s) & 255).astype(int) - ((ref >> s) & 255).astype(int)).max() for s in (0, 8, 16))
        st = stats.setdefault(c[0], [0, 0, 0])
        st[0] += 1
        st[1] += diff == 0
        st[2] = max(st[2], int(diff))
    if made:
        shutil.rmtree(work, ignore_errors=True)
    ok = True
    for k, (n, same, worst) in sorted(stats.items()):
        print(f"{k}: {same}/{n} identical to ImageMagick, largest channel difference {worst}")
        if (k != "alpha" and same != n) or worst > 2:
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
