#!/usr/bin/python3
# The sample data of an XM or MOD file, decoded here on its own (headers
# walked by their declared sizes, XM deltas summed, MOD bytes as they are):
# one line per sample with data, "<instrument> <sample> <frames> <bits>
# <crc32 of the little-endian PCM>", for the import test to compare with.
# Usage: tracker_samples.py <file>
import struct
import sys
import zlib

import numpy as np


def xm(b):
    hsize = struct.unpack_from("<I", b, 60)[0]
    _, _, channels, npat, nins = struct.unpack_from("<HHHHH", b, 64)
    pos = 60 + hsize
    for _ in range(npat):
        plen, = struct.unpack_from("<I", b, pos)
        packed, = struct.unpack_from("<H", b, pos + 7)
        pos += plen + packed
    for i in range(min(nins, 128)):
        if pos + 29 > len(b):
            break
        isize, = struct.unpack_from("<I", b, pos)
        nsmp, = struct.unpack_from("<H", b, pos + 27)
        if nsmp == 0:
            pos += isize
            continue
        shsize, = struct.unpack_from("<I", b, pos + 29)
        pos += isize
        heads = []
        for s in range(nsmp):
            length, = struct.unpack_from("<I", b, pos)
            typ = b[pos + 14]
            heads.append((length, typ))
            pos += shsize
        for s, (length, typ) in enumerate(heads):
            raw = b[pos:pos + length]
            pos += length
            if length == 0:
                continue
            if typ & 0x10:
                n = length // 2
                pcm = np.cumsum(np.frombuffer(raw[:2 * n], dtype="<i2"), dtype=np.int16).astype("<i2")
                print(i + 1, s + 1, n, 16, zlib.crc32(pcm.tobytes()))
            else:
                pcm = np.cumsum(np.frombuffer(raw, dtype=np.int8), dtype=np.int8)
                print(i + 1, s + 1, length, 8, zlib.crc32(pcm.tobytes()))


def mod(b):
    tag = b[1080:1084]
    known = (tag[0:1] == b"M" and tag[2:3] == b"K") or tag[:3] == b"FLT" or tag[1:] == b"CHN" \
        or tag in (b"CD81", b"OKTA") or tag[2:] == b"CN"
    count = 31 if known else 15
    channels = {ord("6"): 6, ord("8"): 8, ord("O"): 8, ord("C"): 12, ord("X"): 16}.get(tag[0], 4) if known else 4
    lengths = [struct.unpack_from(">H", b, 20 + 30 * i + 22)[0] * 2 for i in range(count)]
    at = 20 + 30 * count
    order = b[at + 2:at + 130]
    pos = at + 130 + (4 if known else 0) + (max(order) + 1) * 64 * channels * 4
    for i, length in enumerate(lengths):
        if length == 0:
            continue
        raw = b[pos:pos + length]
        pos += length
        raw = raw + bytes(length - len(raw))
        print(i + 1, 1, length, 8, zlib.crc32(raw))


data = open(sys.argv[1], "rb").read()
(xm if data[:15] == b"Extended Module" else mod)(data)
