#!/usr/bin/env python3
"""An independent model of what the file dialog lists and of its state files.

    fdialog_model.py list DIR MASK SHOW_HIDDEN
        The file list of folder DIR as the dialog shows it, one item a line:
        the attribute (1 folder, 0 file), a space, the item text (name, and
        for files a tab and the size text). MASK "-" means every file.
    fdialog_model.py lastdir FOLDER POSITION
        The last-folder file for FOLDER ("-" for the top folder), in hex.
    fdialog_model.py dirpos TIME POSITION KEY [TIME POSITION KEY ...]
        A positions file holding these records in this order, in hex.
"""
import os
import struct
import sys


def size_text(size):
    if size > 0x40000000:
        return '%dG' % (size >> 30)
    if size > 0x100000:
        return '%dM' % (size >> 20)
    if size > 1024:
        return '%dK' % (size >> 10)
    return '%dB' % size


def passes(name, mask):
    if mask is None:
        return True
    if '.' not in name:
        return False
    ext = name.rsplit('.', 1)[1]
    return ext != '' and ext.lower() in mask.split('/')


def sort_key(item):
    attr, text = item
    # Folders first, then the text's bytes as signed 8-bit values; a prefix
    # comes first.
    raw = text.encode('utf-8', 'surrogateescape')
    return (0 if attr == 1 else 1, [b - 256 if b > 127 else b for b in raw])


def listing(folder, mask, show_hidden):
    items = []
    for name in os.listdir(folder):
        full = os.path.join(folder, name)
        is_dir = os.path.isdir(full)
        if name.startswith('.') and not show_hidden:
            continue
        if is_dir:
            if name.startswith('..'):
                continue
            items.append((1, name))
            continue
        if not passes(name, mask):
            continue
        try:
            size = os.stat(full).st_size
        except OSError:
            size = 0
        items.append((0, name + '\t' + size_text(size)))
    return sorted(items, key=sort_key)


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def main(argv):
    if len(argv) >= 4 and argv[0] == 'list':
        mask = None if argv[2] == '-' else argv[2]
        for attr, text in listing(argv[1], mask, argv[3] == '1'):
            sys.stdout.buffer.write(b'%d %s\n' % (attr, text.encode('utf-8', 'surrogateescape')))
        return 0
    if len(argv) == 3 and argv[0] == 'lastdir':
        folder = b'' if argv[1] == '-' else argv[1].encode()
        data = b'1:/\0' + b'1:/\0' + folder + b'\0' + struct.pack('<i', int(argv[2]))
        print(data.hex())
        return 0
    if len(argv) >= 4 and argv[0] == 'dirpos' and (len(argv) - 1) % 3 == 0:
        data = b''
        for i in range(1, len(argv), 3):
            key = argv[i + 2].encode()
            path = key[:-1]
            data += struct.pack('<I', int(argv[i])) + varint(int(argv[i + 1])) + varint(len(path)) + path
        print(data.hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
