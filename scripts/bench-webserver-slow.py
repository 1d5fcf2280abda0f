#!/usr/bin/env python3
"""A prober's latency beside slow readers: `count` clients download a large
file at about 20 KB/s each (1 KiB reads every 50 ms on a 4 KiB receive
buffer) while a prober asks for a small file 20 times; prints the median
and the longest time to the prober's whole answer.
Usage: bench-webserver-slow.py PORT COUNT [BIG_PATH] [SMALL_PATH]"""
import socket
import statistics
import sys
import threading
import time

from webserver_client import probe

port, count = int(sys.argv[1]), int(sys.argv[2])
big = sys.argv[3] if len(sys.argv) > 3 else "/1GB.bin"
small = sys.argv[4] if len(sys.argv) > 4 else "/small.bin"
stop = threading.Event()
reading = []


def reader():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {big} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
    first = True
    while not stop.is_set():
        if not s.recv(1024):
            break
        if first:
            reading.append(1)
            first = False
        time.sleep(0.05)
    s.close()


threads = [threading.Thread(target=reader, daemon=True) for _ in range(count)]
for t in threads:
    t.start()
for _ in range(300):
    if len(reading) == count:
        break
    time.sleep(0.1)
times, answered = probe(port, small, 20)
stop.set()
print(f"{count} slow readers ({len(reading)} reading): prober median "
      f"{statistics.median(times) * 1000:.1f} ms, longest {max(times) * 1000:.1f} ms, "
      f"{answered}/20 answered")
