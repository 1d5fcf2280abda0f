#!/usr/bin/env python3
"""What a server answers to heads real clients send and to malformed lines
that name what it acts on: each request of the table is sent on a
connection of its own and the status line's code printed ("none" when the
answer has no status line, "closed" when nothing came). The deep targets
are the links a folder page of Cyrillic folders (made by
bench-webserver.sh under FOLDER_PATH) shows at depths 4, 5 and 6.
Usage: bench-webserver-heads.py PORT [SMALL_PATH] [FOLDER_PATH]"""
import socket
import sys
import urllib.parse

port = int(sys.argv[1])
small = sys.argv[2] if len(sys.argv) > 2 else "/small.bin"
deep = sys.argv[3] if len(sys.argv) > 3 else "/deep/"
host = f"Host: 127.0.0.1:{port}\r\n"


def deep_name(depth):
    letters = "ЖЩЮЯФЫЭЦШД"
    return "".join(letters[(depth + i) % 10] for i in range(120))


def deep_target(depth):
    return deep + "".join(urllib.parse.quote(deep_name(d)) + "/" for d in range(depth))


def status(raw):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(raw)
        first = b""
        while b"\n" not in first:
            b = s.recv(4096)
            if not b:
                break
            first += b
    except OSError:
        first = b""
    finally:
        s.close()
    if not first:
        return "closed"
    return first[9:12].decode() if first.startswith(b"HTTP/1.") else "none"


cases = [
    ("a 3 KB Cookie", f"GET {small} HTTP/1.1\r\n{host}Cookie: {'c' * 3000}\r\n\r\n"),
    ("a 6 KB Cookie", f"GET {small} HTTP/1.1\r\n{host}Cookie: {'c' * 6000}\r\n\r\n"),
    ("a header line without a colon", f"GET {small} HTTP/1.1\r\n{host}NoColonHere\r\n\r\n"),
    ("a request line without a version", f"GET {small}\r\n{host}\r\n"),
    ("Host with a space before the colon", f"GET {small} HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n"),
    ("Host folded", f"GET {small} HTTP/1.1\r\n{host} evil.example\r\n\r\n"),
    ("Content-Length with a space before the colon", f"GET {small} HTTP/1.1\r\n{host}Content-Length : 0\r\n\r\n"),
    ("Content-Length not a number", f"GET {small} HTTP/1.1\r\n{host}Content-Length: 5x\r\n\r\n"),
    ("Origin with a space before the colon", f"GET {small} HTTP/1.1\r\n{host}Origin : http://evil.example\r\n\r\n"),
]
for depth in (4, 5, 6):
    t = deep_target(depth)
    cases.append((f"a folder link {depth} deep ({len(t)} characters)", f"GET {t} HTTP/1.1\r\n{host}\r\n"))
for what, raw in cases:
    print(f"{what}: {status(raw.encode())}")
