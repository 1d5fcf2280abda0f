#!/usr/bin/env python3
"""Lists the blocks of a project file ("CRVD") or module file ("CSYN") and
decodes its patterns and module links, written apart from the engine's own
reader. With --check it also verifies that the blocks come in the writer's
order and exits with 1 when they do not.

Usage: corvid_blocks.py [--check] FILE
"""
import struct
import sys

PROJECT = ["VERS", "BVER", "FLGS", "SFGS", "BPM ", "SPED", "TGRD", "TGD2", "GVOL", "NAME",
           "MSCL", "MZOO", "MXOF", "MYOF", "LMSK", "CURL", "TIME", "REPS", "SELS", "LGEN",
           "PATN", "PATT", "PATL", "STMT", "JAMD"]
PATTERN = ["PDTA", "PNME", "PCHN", "PLIN", "PYSZ", "PFLG", "PICO", "PFGC", "PBGC"]
CLONE = ["PPAR", "PPR#"]
PATTERN_TAIL = ["PFFF", "PXXX", "PYYY", "PEND"]
MODULE = ["SFFF", "SNAM", "STYP", "SFIN", "SREL", "SXXX", "SYYY", "SZZZ", "SSCL", "SVPR",
          "SCOL", "SMII", "SMIN", "SMIC", "SMIB", "SMIP", "SLNK", "SLnK", "SLNk", "SLnk"]
CHUNK = ["CHNM", "CHDT", "CHFF", "CHFR"]
MUST_PROJECT = {"VERS", "BVER", "FLGS", "SFGS", "BPM ", "SPED", "TGRD", "TGD2", "GVOL", "MSCL",
                "MZOO", "MXOF", "MYOF", "LMSK", "CURL", "SELS", "LGEN", "PATN", "PATT", "PATL"}


def read_blocks(data):
    pos = 8
    out = []
    while pos + 8 <= len(data):
        bid = data[pos:pos + 4].decode("latin-1")
        size = struct.unpack_from("<I", data, pos + 4)[0]
        if pos + 8 + size > len(data):
            raise ValueError("block %s at %d runs past the end" % (bid, pos))
        out.append((pos, bid, data[pos + 8:pos + 8 + size]))
        pos += 8 + size
    if pos != len(data):
        raise ValueError("%d stray bytes at the end" % (len(data) - pos))
    return out


def i32(payload):
    return struct.unpack_from("<i", payload)[0]


def in_order(seq, table):
    """True when seq follows the table's order (each ID at most once)."""
    last = -1
    for bid in seq:
        if bid not in table:
            return False
        k = table.index(bid)
        if k <= last:
            return False
        last = k
    return True


def check_module(ids, errors, where):
    head = [b for b in ids if b not in ("CVAL", "CMID", "CHNK") and b not in CHUNK]
    if not in_order(head, MODULE):
        errors.append("%s: module blocks out of order: %s" % (where, head))
    # Controllers after the links, then bindings, then chunks in groups.
    rest = ids[len([b for b in ids if b in MODULE]):]
    state = 0
    for b in rest:
        if b in MODULE:
            errors.append("%s: %s after the controllers" % (where, b))
        elif b == "CVAL" and state > 0:
            errors.append("%s: CVAL after CMID or chunks" % where)
        elif b == "CMID":
            state = max(state, 1)
        elif b == "CHNK":
            state = 2
        elif b in CHUNK and state != 2:
            errors.append("%s: chunk block before CHNK" % where)


def decode(data, check):
    errors = []
    blocks = read_blocks(data)
    for pos, bid, payload in blocks:
        print("block %d %s %d" % (pos, bid, len(payload)))
    kind = data[:4]
    i = 0
    if kind == b"CRVD":
        head = []
        while i < len(blocks) and blocks[i][1] in PROJECT:
            head.append(blocks[i][1])
            i += 1
        if not in_order(head, PROJECT):
            errors.append("project blocks out of order: %s" % head)
        missing = MUST_PROJECT - set(head)
        if missing:
            errors.append("project blocks missing: %s" % sorted(missing))
        # Pattern records up to the first module block.
        number = 0
        while i < len(blocks) and blocks[i][1][0] == "P":
            rec = []
            while i < len(blocks):
                rec.append(blocks[i])
                i += 1
                if rec[-1][1] == "PEND":
                    break
            ids = [b for _, b, _ in rec]
            fields = {b: p for _, b, p in rec}
            if ids == ["PEND"]:
                print("pattern %d: empty" % number)
            elif "PPAR" in fields:
                if not in_order(ids, CLONE + PATTERN_TAIL):
                    errors.append("pattern %d: clone blocks out of order: %s" % (number, ids))
                print("pattern %d: clone of %d at x %d" % (number, i32(fields["PPAR"]),
                                                             i32(fields["PXXX"])))
            else:
                if not in_order(ids, PATTERN + PATTERN_TAIL):
                    errors.append("pattern %d: blocks out of order: %s" % (number, ids))
                channels = i32(fields["PCHN"])
                lines = i32(fields["PLIN"])
                name = fields.get("PNME", b"\0").split(b"\0")[0].decode("utf-8", "replace")
                print("pattern %d: %d lines x %d channels \"%s\"" % (number, lines, channels, name))
                cells = fields.get("PDTA", b"")
                if len(cells) != lines * channels * 8:
                    errors.append("pattern %d: %d bytes of cells" % (number, len(cells)))
                for n in range(len(cells) // 8):
                    note, vel, mod, ctl, val = struct.unpack_from("<BBHHH", cells, n * 8)
                    if note or vel or mod or ctl or val:
                        print("cell %d line %d channel %d: note %d vel %d module %d ctl 0x%04x "
                              "val 0x%04x" % (number, n // channels, n % channels, note, vel,
                                              mod - 1 if mod else -1, ctl, val))
            number += 1
    elif kind == b"CSYN":
        if i < len(blocks) and blocks[i][1] == "VERS":
            i += 1
    else:
        errors.append("unknown magic %r" % kind)
    number = 0
    while i < len(blocks):
        rec = []
        while i < len(blocks):
            rec.append(blocks[i])
            i += 1
            if rec[-1][1] == "SEND":
                break
        ids = [b for _, b, _ in rec]
        if ids[-1] != "SEND":
            errors.append("module %d: no SEND" % number)
        if ids == ["SEND"]:
            print("module %d: empty" % number)
            number += 1
            continue
        check_module(ids[:-1], errors, "module %d" % number)
        fields = {b: p for _, b, p in rec}
        name = fields.get("SNAM", b"").split(b"\0")[0].decode("utf-8", "replace")
        mtype = fields["STYP"].split(b"\0")[0].decode() if "STYP" in fields else "-"
        links = list(struct.unpack("<%di" % (len(fields.get("SLNK", b"")) // 4),
                                   fields.get("SLNK", b"")))
        pos = list(struct.unpack("<%di" % (len(fields.get("SLnK", b"")) // 4),
                                 fields.get("SLnK", b"")))
        ctls = [i32(p) for _, b, p in rec if b == "CVAL"]
        chunks = [i32(p) for _, b, p in rec if b == "CHNM"]
        print("module %d \"%s\" %s inputs %s positions %s controllers %d chunks %s" %
              (number, name, mtype, links, pos, len(ctls), chunks))
        number += 1
    if check:
        for e in errors:
            print("ERROR:", e)
        print("order ok" if not errors else "order broken")
    return 1 if (check and errors) else 0


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    if len(args) != 1:
        print(__doc__)
        return 2
    with open(args[0], "rb") as f:
        data = f.read()
    return decode(data, check)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
