#!/usr/bin/env python3
"""An independent reader of "turoCONT" container files: walks the chunk list
and prints one line per field, so a test can compare it with what the
engine stored.

Output lines:
  type T / flags F / xsize X / ysize Y / key K
  data <byte count> <sha1 of the bytes>
  prop <name> int <v>   or   prop <name> float <v with 6 decimals>
  hdata kind K frames N
  frame <i> type T <xsize>x<ysize> packed <n> unpacked <sha1 of the inflated bytes>
Exit status 1 when the file is not a container file or is cut short.
"""
import hashlib
import struct
import sys
import zlib

SIZES = [1, 2, 4, 8, 4, 8]


def main(path):
    raw = open(path, "rb").read()
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(raw):
            raise EOFError("file cut short")
        b = raw[pos:pos + n]
        pos += n
        return b

    first = True
    while pos < len(raw):
        end = raw.index(b"\0", pos)
        name = raw[pos:end].decode("latin-1")
        pos = end + 1
        (size,) = struct.unpack("<Q", take(8))
        payload = take(size)
        if first:
            if name != "turoCONT" or size != 0:
                print("not a container file")
                return 1
            first = False
            continue
        if name in ("colorlen", "intlen", "floatlen"):
            print(f"{name} {payload[0]}")
        elif name == "type":
            print(f"type {payload[0]}")
        elif name in ("flags", "xsize", "ysize"):
            print(f"{name} {struct.unpack('<i', payload)[0]}")
        elif name == "data":
            print(f"data {len(payload)} {hashlib.sha1(payload).hexdigest()}")
        elif name == "key color":
            print(f"key {payload[0] | payload[1] << 8 | payload[2] << 16}")
        elif name == "create":
            print("create")
        elif name.startswith("P"):
            kind = payload[0]
            if kind == 0:
                print(f"prop {name[1:]} int {struct.unpack('<i', payload[1:5])[0]}")
            else:
                print(f"prop {name[1:]} float {struct.unpack('<f', payload[1:5])[0]:.6f}")
        elif name == "hdata":
            kind = payload[0]
            if kind != 0:
                print(f"hdata kind {kind}")
                continue
            (count,) = struct.unpack("<I", payload[1:5])
            print(f"hdata kind 0 frames {count}")
            p = 5
            for i in range(count):
                ftype = payload[p]
                xs, ys, n = struct.unpack("<qqQ", payload[p + 1:p + 25])
                packed = payload[p + 25:p + 25 + n]
                p += 25 + n
                data = zlib.decompress(packed) if n else b""
                assert len(data) == xs * ys * SIZES[ftype], "frame size"
                print(f"frame {i} type {ftype} {xs}x{ys} packed {n} unpacked {hashlib.sha1(data).hexdigest()}")
            assert p == len(payload), "hdata size"
        else:
            print(f"chunk {name} {size}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1]))
    except (EOFError, ValueError, AssertionError) as e:
        print(f"damaged: {e}")
        sys.exit(1)
