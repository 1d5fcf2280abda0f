#!/usr/bin/env python3
"""A victim asking for a small file once a second beside a crowd of hostile
clients that hold connections: COUNT clients of one KIND connect first, then
the victim asks SECONDS times; prints how its answers went (200, 503,
other or none), when the first 200 came and how long answers took.
Kinds: upload (a multipart head announcing 1 GB, then nothing), noread (a
GET of BIG that is never read), slowread (a GET of BIG read 1 KiB every
42 ms, about 24,000 bytes a second), stall (one client sends 1 MB of an
upload and goes silent; prints when its connection ended and, given the
served folder, when its temporary file there went), cycle (COUNT idle
connections that never send a byte, each replaced at once when the server
closes it, while a reader takes BIG at 40 KB/s in steps of 120,000 bytes
every 3 s for SECONDS; prints whether its download went on and what it
read), headflood (four clients open connections as fast as they can, each
sending 16 KB of a head that never ends, COUNT kept open), fastcrowd (a
reader takes BIG at 40 KB/s for SECONDS; from 2 s on COUNT clients each
take BIG at 70 KB/s, and one that is refused or dropped comes back half a
second later; prints whether the reader's download went on, what it read,
and how many of the crowd were refused and dropped), paced (COUNT clients
each take BIG at 20,000 bytes a second from their request on, with the
system's default buffers, and one refused or reset comes back half a
second later; once every one has its first bytes, 200 others ask for
SMALL again and again for SECONDS; prints how often readers were refused
and reset meanwhile, how many of those reset had lived over 12 s and
when, and how the others were answered), tcpmem (COUNT GETs of BIG never read;
prints how far the kernel's TCP memory grew, at its highest within SECONDS).
Usage: bench-webserver-crowds.py PORT KIND COUNT SECONDS [BIG] [SMALL] [FOLDER]"""
import os
import select
import socket
import sys
import threading
import time

from webserver_client import fetch

port, kind, count, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
big = sys.argv[5] if len(sys.argv) > 5 else "/1GB.bin"
small = sys.argv[6] if len(sys.argv) > 6 else "/small.bin"
folder = sys.argv[7] if len(sys.argv) > 7 else None
host = f"127.0.0.1:{port}"
boundary = "----crowd"


def upload_head(length):
    return (f"POST / HTTP/1.1\r\nHost: {host}\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def open_crowd():
    socks = []
    for _ in range(count):
        s = socket.socket()
        if kind == "slowread":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        if kind == "upload":
            s.sendall(upload_head(1 << 30))
        else:
            s.sendall(f"GET {big} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        socks.append(s)
    return socks


def victim():
    results, first, times = {"200": 0, "503": 0, "other": 0, "none": 0}, None, []
    t0 = time.monotonic()
    for i in range(seconds):
        start = time.monotonic()
        try:
            data = fetch(port, small, host=host, version="1.1", timeout=5)
            code = data[9:12].decode(errors="replace") if data else "none"
        except OSError:
            code = "none"
        times.append(time.monotonic() - start)
        key = code if code in results else "other"
        results[key] += 1
        if code == "200" and first is None:
            first = time.monotonic() - t0
        time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))
    return results, first, sorted(times)


def temporaries():
    return [f for f in os.listdir(folder) if f.startswith(".")]


if kind == "stall":
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(upload_head(100 << 20))
    s.sendall((f"--{boundary}\r\nContent-Disposition: form-data; name=\"f1\"; filename=\"stalled.bin\"\r\n\r\n"
               ).encode() + b"s" * (1 << 20))
    t0 = time.monotonic()
    s.settimeout(1.0)
    ended, gone, had = None, None, False
    while time.monotonic() - t0 < seconds and (ended is None or (folder and gone is None)):
        if ended is None:
            try:
                b = s.recv(65536)
                if not b:
                    ended = time.monotonic() - t0
            except socket.timeout:
                pass
            except OSError:
                ended = time.monotonic() - t0
        if folder:
            now = temporaries()
            had = had or bool(now)
            if had and not now and gone is None:
                gone = time.monotonic() - t0
            if ended is None:
                time.sleep(0.05)
    print(f"stall: 1 MB sent, then silence; connection ended after "
          f"{'%.1f s' % ended if ended is not None else 'more than %d s' % seconds}; temporary file "
          f"{'gone after %.1f s' % gone if gone is not None else ('seen and still there' if had else 'not seen')}")
    sys.exit(0)

stop = threading.Event()
reader_result = []


def cycle_idle():
    socks, opened = [], 0
    while not stop.is_set():
        while len(socks) < count:
            try:
                socks.append(socket.create_connection(("127.0.0.1", port)))
                opened += 1
            except OSError:
                break
        ready, _, _ = select.select(socks, [], [], 0.05)
        for s in ready:
            try:
                gone = not s.recv(1024)
            except OSError:
                gone = True
            if gone:
                socks.remove(s)
                s.close()
    for s in socks:
        s.close()
    reader_result.append(opened)


def read_in_steps():
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(f"GET {big} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    got, t0, outcome = 0, time.monotonic(), "went on"
    try:
        while time.monotonic() - t0 < seconds:
            want = got + 120000
            while got < want:
                b = s.recv(want - got)
                if not b:
                    raise ConnectionError("closed")
                got += len(b)
            time.sleep(3)
    except OSError as e:
        outcome = f"{e.__class__.__name__} after {time.monotonic() - t0:.1f} s"
    s.close()
    reader_result.insert(0, (outcome, got))


def flood_heads():
    head = f"GET / HTTP/1.1\r\nHost: {host}\r\n".encode()
    while len(head) < 16000:
        head += b"X-Filler: " + b"f" * 990 + b"\r\n"
    socks = []
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head)
            socks.append(s)
        except OSError:
            pass
        if len(socks) > count // 4:
            socks.pop(0).close()
    for s in socks:
        s.close()


def fast_crowd(tally):
    """COUNT clients each taking BIG at 70 KB/s, one thread over all."""
    clients = [[None, 0.0, b""] for _ in range(count)]  # socket, when it may come back, first bytes
    while not stop.is_set():
        now = time.monotonic()
        for c in clients:
            if c[0] is None:
                if now < c[1]:
                    continue
                try:
                    c[0] = socket.create_connection(("127.0.0.1", port), timeout=5)
                    c[0].sendall(f"GET {big} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                    c[0].setblocking(False)
                    c[2] = b""
                except OSError:
                    c[0], c[1] = None, now + 0.5
                continue
            try:
                b = c[0].recv(7000)
                if b:
                    c[2] = (c[2] + b)[:64]
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            tally["refused" if c[2].startswith(b"HTTP/1.1 503") or c[2].startswith(b"HTTP/1.0 503")
                  else "dropped"] += 1
            c[0].close()
            c[0], c[1] = None, now + 0.5
        time.sleep(max(0.0, 0.1 - (time.monotonic() - now)))
    for c in clients:
        if c[0] is not None:
            c[0].close()


def read_steadily():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)  # its pace is what it reads, not what buffers hold
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {big} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    got, t0, outcome = 0, time.monotonic(), "went on"
    try:
        while time.monotonic() - t0 < seconds:
            start = time.monotonic()
            want = got + 4000
            while got < want:
                b = s.recv(want - got)
                if not b:
                    raise ConnectionError("closed")
                got += len(b)
            time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))
    except OSError as e:
        outcome = f"{e.__class__.__name__} after {time.monotonic() - t0:.1f} s"
    s.close()
    reader_result.insert(0, (outcome, got))


if kind == "fastcrowd":
    tally = {"refused": 0, "dropped": 0}
    reader = threading.Thread(target=read_steadily)
    reader.start()
    time.sleep(2.0)
    helper = threading.Thread(target=fast_crowd, args=(tally,))
    helper.start()
    results, first, times = victim()
    reader.join()
    stop.set()
    helper.join()
    outcome, got = reader_result[0]
    print(f"{count} {kind}: victim over {seconds} s: " + ", ".join(f"{k} x {v}" for k, v in results.items()) +
          f"; the reader's download {outcome}, {got} bytes read; crowd refused {tally['refused']} times, "
          f"dropped {tally['dropped']} times")
    sys.exit(0)

def paced(rate=20000):
    """COUNT readers at `rate`, one thread over all; one refused or reset
    comes back half a second later as a new reader, so that readers keep
    the server full. A reset is seen as it comes (poll), not once a reader
    has read what its buffer still holds."""
    def connect():
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(f"GET {big} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        s.setblocking(False)
        return {"sock": s, "began": time.monotonic(), "got": 0, "first": b""}

    poller = select.poll()
    readers, by_fd = [], {}

    def start(slot):
        r = connect()
        r["slot"] = slot
        by_fd[r["sock"].fileno()] = r
        poller.register(r["sock"].fileno(), select.POLLRDHUP)
        if slot < len(readers):
            readers[slot] = r
        else:
            readers.append(r)

    for i in range(count):
        start(i)
    askers, tally, end = [], {"200": 0, "503": 0, "other": 0}, None
    refused, lives, comeback = 0, [], {}
    lock = threading.Lock()

    def ask():
        while not stop.is_set():
            try:
                data = fetch(port, small, host=host, version="1.1", timeout=30)
                code = data[9:12].decode(errors="replace") if data else "other"
            except OSError:
                code = "other"
            with lock:
                tally[code if code in tally else "other"] += 1

    def ended(r, now):
        nonlocal refused
        fd = r["sock"].fileno()
        poller.unregister(fd)
        del by_fd[fd]
        if not r["first"]:
            try:
                r["first"] = r["sock"].recv(64)
            except OSError:
                pass
        r["sock"].close()
        if r["first"][9:12] == b"503":
            refused += 1
        elif end is not None:
            lives.append(now - r["began"])
        r["sock"] = None
        comeback[r["slot"]] = now + 0.5

    while end is None or time.monotonic() < end:
        time.sleep(0.02)
        now = time.monotonic()
        for fd, ev in poller.poll(0):
            if fd in by_fd and ev & (select.POLLERR | select.POLLHUP | select.POLLRDHUP):
                ended(by_fd[fd], now)
        for slot, when in list(comeback.items()):
            if now >= when:
                del comeback[slot]
                start(slot)
        for r in readers:
            if r["sock"] is None:
                continue
            allowed = int(rate * (now - r["began"]))
            while r["got"] < allowed:
                try:
                    b = r["sock"].recv(min(65536, allowed - r["got"]))
                except BlockingIOError:
                    break
                except OSError:
                    b = b""
                if not b:
                    ended(r, now)
                    break
                if len(r["first"]) < 12:
                    r["first"] += b[:12]
                r["got"] += len(b)
        if end is None and all(r["sock"] is None or r["got"] > 0 for r in readers):
            askers = [threading.Thread(target=ask) for _ in range(200)]
            for t in askers:
                t.start()
            end = time.monotonic() + seconds
    stop.set()
    for t in askers:
        t.join()
    for r in readers:
        if r["sock"] is not None:
            r["sock"].close()
    old = sorted(life for life in lives if life > 12)
    print(f"{count} {kind} at {rate} B/s, 200 askers for {seconds} s: readers refused {refused} times, reset "
          f"{len(lives)} times, {len(old)} of them after more than 12 s" +
          (f" (at {old[0]:.1f} to {old[-1]:.1f} s)" if old else "") + "; askers: " +
          ", ".join(f"{k} x {v}" for k, v in tally.items()))


if kind == "paced":
    paced()
    sys.exit(0)


def tcp_mem_pages():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                return int(words[words.index("mem") + 1])
    return 0


if kind == "tcpmem":
    # The machine's TCP memory, both ends of every loopback connection and
    # whatever else runs: the figure is what it grew by while the crowd held
    # its downloads, at its highest.
    page = os.sysconf("SC_PAGE_SIZE")
    before = tcp_mem_pages()
    crowd = open_crowd()
    t0 = time.monotonic()
    peak, last_growth = before, t0
    while time.monotonic() - t0 < seconds and time.monotonic() - last_growth < 3.0:
        now = tcp_mem_pages()
        if now > peak:
            peak, last_growth = now, time.monotonic()
        time.sleep(0.1)
    grown = (peak - before) * page
    print(f"{count} downloads never read: TCP memory grew by {grown / 1e6:.0f} MB at most "
          f"({grown / count / 1024:.0f} KB a download; {before * page / 1e6:.0f} MB before, "
          f"highest after {last_growth - t0:.1f} s)")
    for s in crowd:
        s.close()
    sys.exit(0)

if kind in ("cycle", "headflood"):
    helpers = [threading.Thread(target=cycle_idle)] if kind == "cycle" else \
        [threading.Thread(target=flood_heads) for _ in range(4)]
    for t in helpers:
        t.start()
    # The download begins with the crowd; the flood is under way first.
    reader = threading.Thread(target=read_in_steps) if kind == "cycle" else None
    if not reader:
        time.sleep(2.0)
    if reader:
        reader.start()
    results, first, times = victim()
    if reader:
        reader.join()
    stop.set()
    for t in helpers:
        t.join()
    summary = f"{count} {kind}: victim over {seconds} s: " + ", ".join(f"{k} x {v}" for k, v in results.items())
    if reader:
        outcome, got = reader_result[0]
        summary += f"; the reader's download {outcome}, {got} bytes read; {reader_result[1]} idle connections opened"
    print(summary)
    sys.exit(0)

crowd = open_crowd()
if kind == "slowread":
    def read_slowly():
        while not stop.is_set():
            for s in crowd:
                try:
                    s.recv(1024, socket.MSG_DONTWAIT)
                except OSError:
                    pass
            time.sleep(0.042)
    threading.Thread(target=read_slowly, daemon=True).start()
time.sleep(2.0)
results, first, times = victim()
stop.set()
for s in crowd:
    s.close()
print(f"{count} {kind}: victim over {seconds} s: " + ", ".join(f"{k} x {v}" for k, v in results.items()) +
      f"; first 200 after {'%.1f s' % first if first is not None else 'never'}; answer times median "
      f"{times[len(times) // 2] * 1000:.0f} ms, longest {times[-1] * 1000:.0f} ms")
