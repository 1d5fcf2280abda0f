#!/usr/bin/env python3
"""Independent reader of compiled Turoscript files ("TUROCODE").

Prints a JSON summary: version, code size, code position, halt address,
variables (type, value bits, name), screen, fonts, event container, system
containers and every container record (slot, type, flags, sizes, key,
alpha, data length). The number of font records is not stored in the file;
it is given with --fonts (8 by default).
"""
import argparse
import json
import struct
import sys

ELEMENT_SIZE = [1, 2, 4, 8, 4, 8]


class Damaged(Exception):
    pass


def read(data, fonts_num):
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise Damaged("file ends at byte %d, %d more needed" % (len(data), pos + n - len(data)))
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    def u32():
        return struct.unpack("<I", take(4))[0]

    def i32():
        return struct.unpack("<i", take(4))[0]

    if take(8) != b"TUROCODE":
        raise Damaged("wrong signature")
    out = {"version": u32()}
    take(4)
    n = u32()
    out["code_size"] = n
    out["code"] = list(struct.unpack("<%dI" % n, take(4 * n)))
    out["code_pos"] = u32()
    out["halt"] = u32()
    variables = []
    for _ in range(u32()):
        vtype = take(1)[0]
        value = u32()
        length = i32()
        if length < 0:
            raise Damaged("negative name length")
        name = take(length).decode("utf-8", "replace") if length else None
        variables.append({"type": vtype, "value": value, "name": name})
    out["vars"] = variables
    out["screen"] = i32()
    out["fonts"] = [list(struct.unpack("<3i10I", take(52))) for _ in range(fonts_num)]
    out["event_container"] = i32()
    out["system"] = [i32() for _ in range(6)]
    containers = []
    while len(data) - pos >= 4:
        slot = u32()
        ctype = take(1)[0]
        flags, xsize, ysize = struct.unpack("<3i", take(12))
        key = int.from_bytes(take(3), "little")
        alpha = i32()
        if ctype > 5 or xsize < 1 or ysize < 1:
            raise Damaged("bad container record at slot %d" % slot)
        size = ELEMENT_SIZE[ctype] * xsize * ysize
        payload = take(size)
        containers.append({"slot": slot, "type": ctype, "flags": flags, "xsize": xsize, "ysize": ysize,
                           "key": key, "alpha": alpha, "bytes": len(payload),
                           "checksum": sum(payload) & 0xFFFFFFFF})
    out["containers"] = containers
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file")
    ap.add_argument("--fonts", type=int, default=8)
    ap.add_argument("--summary", action="store_true", help="plain lines instead of JSON")
    args = ap.parse_args()
    with open(args.file, "rb") as f:
        data = f.read()
    try:
        out = read(data, args.fonts)
        if not args.summary:
            print(json.dumps(out))
            return 0
        print("version %08x" % out["version"])
        print("code_size %d" % out["code_size"])
        print("code_pos %d" % out["code_pos"])
        print("vars %d" % len(out["vars"]))
        for i, v in enumerate(out["vars"]):
            print("var %d %d %08x %s" % (i, v["type"], v["value"], v["name"] if v["name"] is not None else "-"))
        print("screen %d" % out["screen"])
        print("event_container %d" % out["event_container"])
        print("system %s" % " ".join(str(x) for x in out["system"]))
        print("containers %d" % len(out["containers"]))
        for c in out["containers"]:
            print("container %d %d %d %d %d %06x %d %d %08x" % (c["slot"], c["type"], c["flags"], c["xsize"],
                                                             c["ysize"], c["key"], c["alpha"], c["bytes"],
                                                             c["checksum"]))
    except Damaged as e:
        print("damaged: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
