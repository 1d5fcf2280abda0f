#!/usr/bin/env python3
"""Turns three public-domain bitmap fonts into the window manager's built-in
font tables (wm/font_data.cpp).

Run by hand when the glyphs change; the output is committed, the fonts are
not. Get the fonts from Debian:

    apt-get download console-setup-linux xfonts-base
    dpkg-deb -x console-setup-linux_*.deb fonts; dpkg-deb -x xfonts-base_*.deb fonts
    tools/fontconv/fontconv.py fonts/usr/share/consolefonts/Uni2-VGA8.psf.gz \\
        fonts/usr/share/fonts/X11/misc/8x13.pcf.gz fonts/usr/share/fonts/X11/misc/5x8.pcf.gz \\
        > wm/font_data.cpp

Table layout: height h; 256 advance widths; 256 x h glyph rows (bit 7 is the
leftmost pixel); smoothing marks (glyph, x << 4 | y) ending with a 0 byte.
"""
import gzip
import struct
import sys

# ---------------------------------------------------------------- sources


def read_psf1(path):
    """{code point: [rows as 8-bit ints]} of a PSF1 font with a Unicode table."""
    d = gzip.open(path).read()
    if d[:2] != b'\x36\x04':
        sys.exit('%s: not a PSF1 font' % path)
    mode, size = d[2], d[3]
    count = 512 if mode & 1 else 256
    glyphs = [list(d[4 + i * size:4 + (i + 1) * size]) for i in range(count)]
    out = {}
    if mode & 2:
        p = 4 + count * size
        g = 0
        while g < count and p + 1 < len(d):
            (u,) = struct.unpack_from('<H', d, p)
            p += 2
            if u == 0xFFFF:
                g += 1
            elif u == 0xFFFE:
                # Sequences: skip to the glyph's end.
                while p + 1 < len(d) and struct.unpack_from('<H', d, p)[0] != 0xFFFF:
                    p += 2
            else:
                out.setdefault(u, glyphs[g])
    return out, size


def read_pcf(path):
    """{code point: (rows as lists of 0/1 of cell width, left bearing)} and
    (cell width, ascent, descent) of a PCF font with a Unicode encoding."""
    d = gzip.open(path).read()
    if d[:4] != b'\x01fcp':
        sys.exit('%s: not a PCF font' % path)
    (n,) = struct.unpack_from('<I', d, 4)
    tables = {}
    for i in range(n):
        t, fmt, size, off = struct.unpack_from('<4I', d, 8 + i * 16)
        tables[t] = (fmt, off)

    def hdr(t):
        fmt, off = tables[t]
        (f2,) = struct.unpack_from('<I', d, off)
        e = '>' if f2 & 4 else '<'
        return f2, e, off + 4

    # Metrics.
    f, e, p = hdr(1 << 2)
    metrics = []
    if f & 0x100:
        (cnt,) = struct.unpack_from(e + 'H', d, p)
        p += 2
        for i in range(cnt):
            m = [b - 0x80 for b in d[p:p + 5]]
            metrics.append(m)
            p += 5
    else:
        (cnt,) = struct.unpack_from(e + 'I', d, p)
        p += 4
        for i in range(cnt):
            metrics.append(list(struct.unpack_from(e + '5h', d, p)))
            p += 12
    # Bitmaps.
    f, e, p = hdr(1 << 3)
    (cnt,) = struct.unpack_from(e + 'I', d, p)
    p += 4
    offsets = struct.unpack_from(e + '%dI' % cnt, d, p)
    p += 4 * cnt
    sizes = struct.unpack_from(e + '4I', d, p)
    p += 16
    bits = d[p:p + sizes[f & 3]]
    pad = 1 << (f & 3)
    msbit = bool(f & 8)
    if (f >> 4) & 3:
        sys.exit('%s: scan unit not 1 byte' % path)
    # Encodings.
    f, e, p = hdr(1 << 5)
    min2, max2, min1, max1, _default = struct.unpack_from(e + '5h', d, p)
    p += 10
    cols = max2 - min2 + 1
    idx = struct.unpack_from(e + '%dH' % (cols * (max1 - min1 + 1)), d, p)
    # Accelerators for the cell.
    ascent = max(m[3] for m in metrics)
    descent = max(m[4] for m in metrics)
    cellw = max(m[2] for m in metrics)
    out = {}
    for b1 in range(min1, max1 + 1):
        for b2 in range(min2, max2 + 1):
            gi = idx[(b1 - min1) * cols + (b2 - min2)]
            if gi == 0xFFFF:
                continue
            lsb, rsb, width, asc, desc = metrics[gi]
            w = rsb - lsb
            stride = (((w + 7) // 8) + pad - 1) // pad * pad
            rows = []
            for y in range(ascent + descent):
                row = [0] * cellw
                gy = y - (ascent - asc)
                if 0 <= gy < asc + desc:
                    for x in range(w):
                        byte = bits[offsets[gi] + gy * stride + x // 8]
                        bit = (byte >> (7 - x % 8)) & 1 if msbit else (byte >> (x % 8)) & 1
                        cx = x + lsb
                        if bit and 0 <= cx < cellw:
                            row[cx] = 1
                rows.append(row)
            out[b1 * 256 + b2] = rows
    return out, (cellw, ascent, descent)


# ---------------------------------------------------------------- glyph set

ASCII = list(range(32, 127))
CYRILLIC = [(129, 0x401)] + [(144 + i, 0x410 + i) for i in range(64)] + [(209, 0x451)]
SYMBOLS = list(range(12, 29)) + [30, 31]


def bits_of_row(v, w=8):
    return [(v >> (7 - x)) & 1 for x in range(w)]


def art(lines):
    return [[1 if ch == '#' else 0 for ch in line.ljust(8)[:8]] for line in lines]


# The symbols, drawn for an 8-pixel cell; the 12-pixel font centres them.
SYM8 = {
    12: art(['        ', ' ## ##  ', '####### ', '####### ', ' #####  ', '  ###   ', '   #    ', '        ']),
    13: art([' #####  ', ' #   ## ', ' # #  # ', ' # #  # ', ' #    # ', ' ###### ', ' ###### ', '        ']),
    17: art(['        ', '   #    ', '  ###   ', ' #####  ', '####### ', '        ', '        ', '        ']),
    18: art(['        ', '        ', '####### ', ' #####  ', '  ###   ', '   #    ', '        ', '        ']),
    19: art(['    #   ', '   ##   ', '  ###   ', ' ####   ', '  ###   ', '   ##   ', '    #   ', '        ']),
    20: art(['  #     ', '  ##    ', '  ###   ', '  ####  ', '  ###   ', '  ##    ', '  #     ', '        ']),
    21: art(['  ###   ', ' #   #  ', '#     # ', '#     # ', '#   ### ', ' #   ## ', '  #  #  ', '        ']),
    22: art(['  ###   ', ' #   #  ', '#     # ', '#     # ', '###   # ', '##   #  ', ' #  #   ', '        ']),
    # 23 and 24: a loudspeaker across two cells.
    23: art(['      ##', '    ####', '####### ', '####### ', '####### ', '    ####', '      ##', '        ']),
    24: art(['        ', '   #    ', '#   #   ', '#   #   ', '#   #   ', '   #    ', '        ', '        ']),
    27: art(['        ', '        ', '        ', '   ##   ', '   ##   ', '        ', '        ', '        ']),
    28: art(['        ', '  ###   ', ' #####  ', ' #####  ', ' #####  ', '  ###   ', '        ', '        ']),
}


def symbol(code, h):
    """Rows (lists of 0/1, 8 wide) of symbol code in a cell of height h."""
    if code in (14, 15, 30, 31):
        # Corner triangles: 14/15 small lower-left/upper-left, 30/31 the full cell.
        n = h if code >= 30 else h // 2
        rows = [[0] * 8 for _ in range(h)]
        for i in range(n):
            w = (i + 1) * 8 // n  # widths grow towards the corner's base
            if code in (14, 30):
                rows[h - n + i] = [1 if x < w else 0 for x in range(8)]
            else:
                rows[i] = [1 if x < (n - i) * 8 // n else 0 for x in range(8)]
        return rows
    if code == 16:
        # Diagonal stripes with a period of 4, so the tile repeats seamlessly.
        return [[1 if (x + y) % 4 < 2 else 0 for x in range(8)] for y in range(h)]
    if code in (25, 26):
        # A wide rounded bar across two cells.
        t = max(2, h // 3)
        top = (h - t) // 2
        rows = [[0] * 8 for _ in range(h)]
        for y in range(top, top + t):
            edge = y in (top, top + t - 1)
            for x in range(8):
                if code == 25:
                    rows[y][x] = 0 if x == 0 or (edge and x == 1) else 1
                else:
                    rows[y][x] = 0 if x == 7 or (edge and x == 6) else 1
        return rows
    pic = SYM8[code]
    pad = (h - 8) // 2
    return [[0] * 8 for _ in range(pad)] + pic + [[0] * 8 for _ in range(h - 8 - pad)]


# ---------------------------------------------------------------- fonts


def ink_columns(rows):
    cols = [x for x in range(len(rows[0])) if any(r[x] for r in rows)]
    return (cols[0], cols[-1]) if cols else None


def baseline(rows):
    """The bottom ink row of a capital (the letter I)."""
    return max(y for y, r in enumerate(rows) if any(r))


def stops(glyphs, h):
    """Full stop and comma two columns wide on the baseline of the capitals:
    the sources draw them three columns wide, which a listed width of 3 cannot
    hold with a gap; cropping them turns the comma into a second full stop."""
    b = baseline(glyphs[ord('I')])
    dot = [[0] * 8 for _ in range(h)]
    for y in (b - 1, b):
        dot[y][0] = dot[y][1] = 1
    comma = [list(r) for r in dot]
    comma[b + 1][0] = 1  # the tail, below the baseline and to the left
    glyphs[ord('.')] = dot
    glyphs[ord(',')] = comma


def make_font(h, glyph_rows, fixed, overrides, space, narrow_space):
    """glyph_rows: {glyph: rows of 0/1 (width up to 8)}. Returns (widths, rows)."""
    widths = [0] * 256
    rows = [[0] * h for _ in range(256)]
    for g, rs in glyph_rows.items():
        rs = [list(r) + [0] * (8 - len(r)) for r in rs]
        if fixed or g in SYMBOLS:
            w = 8
            shift = 0
        else:
            ink = ink_columns(rs)
            if ink is None:
                w, shift = space, 0
            else:
                a, b = ink
                w = min(8, b - a + 2)  # one column of gap
                shift = a
                if g in overrides:
                    extra = overrides[g] - w
                    w = overrides[g]
                    if extra > 0:
                        shift = a - extra // 2  # centre the padding
                    elif b - a + 1 > w:
                        # Too wide for the listed width: keep the w columns
                        # around the stem (the column with the most ink), so
                        # serifs stay on both sides; the gap is given up.
                        ink = [sum(r[x] for r in rs) for x in range(8)]
                        stem = max(range(a, b + 1), key=lambda x: (ink[x], -abs(2 * x - a - b)))
                        shift = min(max(stem - (w - 1) // 2, a), b - w + 1)
                        rs = [[v if shift <= x < shift + w else 0 for x, v in enumerate(r)] for r in rs]
            if g in overrides:
                w = overrides[g]
        widths[g] = w
        for y in range(h):
            r = rs[y]
            v = 0
            for x in range(8):
                sx = x + shift
                if 0 <= sx < 8 and r[sx]:
                    v |= 0x80 >> x
            rows[g][y] = v
    if fixed:
        widths = [8] * 256  # a fixed font: every code advances a cell
    if narrow_space:
        widths[1] = narrow_space
    return widths, rows


def marks_for(widths, rows, h):
    """Pins the outer ends of the bars of '#': no smoothing grows from them."""
    out = []
    for g in (ord('#'),):
        for y in range(h):
            v = rows[g][y]
            run = [x for x in range(8) if v & (0x80 >> x)]
            if len(run) >= 5:
                out.append((g, (run[0] << 4) | y))
                out.append((g, (run[-1] << 4) | y))
    return sorted(out)


def emit(name, h, widths, rows, marks, comment):
    data = [h] + widths + [b for g in range(256) for b in rows[g]]
    for g, p in marks:
        data += [g, p]
    data.append(0)
    lines = ['// %s' % comment, 'extern const uint8_t %s[%d] = {' % (name, len(data))]
    for i in range(0, len(data), 16):
        lines.append('    ' + ', '.join('%d' % b for b in data[i:i + 16]) + ',')
    lines.append('};')
    return '\n'.join(lines)


def main():
    if len(sys.argv) != 4:
        sys.exit('usage: fontconv.py Uni2-VGA8.psf.gz 8x13.pcf.gz 5x8.pcf.gz > wm/font_data.cpp')
    vga, vga_h = read_psf1(sys.argv[1])
    f13, (w13, a13, d13) = read_pcf(sys.argv[2])
    f58, (w58, a58, d58) = read_pcf(sys.argv[3])
    assert vga_h == 8 and a13 + d13 == 13 and a58 + d58 == 8

    def pick(src, conv, h):
        out = {}
        for c in ASCII:
            out[c] = conv(src[c])
        for g, u in CYRILLIC:
            out[g] = conv(src[u])
        if out[129] == out[0x415 - 0x410 + 144] and 0xCB in src:
            # A source whose Yo is drawn without its dots (5x8): its own
            # E with diaeresis is the same letter.
            out[129] = conv(src[0xCB])
        for s in SYMBOLS:
            out[s] = symbol(s, h)
        return out

    # Font 0: 8 x 8, fixed width.
    g0 = pick(vga, lambda rs: [bits_of_row(v) for v in rs], 8)
    w0, r0 = make_font(8, g0, True, {}, 8, 0)

    # Font 1: 8x13 without its top row, which is empty in every glyph used.
    def crop13(rs):
        assert not any(rs[0]), 'top row not empty'
        return rs[1:]

    ov1 = {ord(' '): 7, ord('i'): 3, ord('I'): 3, ord('.'): 3, ord(','): 3, ord('|'): 2,
           ord('m'): 8, ord('M'): 8, ord('W'): 8, ord('A'): 8, 150: 8, 168: 8, 207: 7}
    for c in '0123456789':
        ov1[ord(c)] = 7  # tabular digits
    g1 = pick(f13, crop13, 12)
    stops(g1, 12)
    w1, r1 = make_font(12, g1, False, ov1, 7, 2)

    # Font 2: 5x8, padded to the listed widths.
    ov2 = {ord(' '): 5, ord('i'): 3, ord('I'): 3, ord('.'): 3, ord(','): 3, ord('|'): 2,
           ord('m'): 8, ord('M'): 8, ord('W'): 8, ord('A'): 7, 150: 8, 168: 8, 207: 7}
    for c in '0123456789':
        ov2[ord(c)] = 5
    g2 = pick(f58, lambda rs: rs, 8)
    stops(g2, 8)
    w2, r2 = make_font(8, g2, False, ov2, 5, 2)

    for name, w in (('font 1', w1), ('font 2', w2)):
        for g in range(256):
            if w[g] and not (2 <= w[g] <= 8) and g != 1:
                sys.exit('%s: glyph %d has width %d' % (name, g, w[g]))

    print('// The three built-in bitmap fonts. Generated by tools/fontconv/fontconv.py')
    print('// from public-domain fonts (see README.md, "Fonts"); do not edit by hand.')
    print('#include <cstdint>')
    print()
    print(emit('g_wm_font0', 8, w0, r0, marks_for(w0, r0, 8), '8 x 8 fixed: Uni2-VGA8 (console-setup)'))
    print()
    print(emit('g_wm_font1', 12, w1, r1, marks_for(w1, r1, 12), '12 pixels, proportional: 8x13 (xfonts-base)'))
    print()
    print(emit('g_wm_font2', 8, w2, r2, marks_for(w2, r2, 8), '8 pixels, proportional: 5x8 (xfonts-base)'))


if __name__ == '__main__':
    main()
