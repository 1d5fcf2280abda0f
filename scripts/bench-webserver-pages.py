#!/usr/bin/env python3
"""A prober's latency beside clients loading a large folder page: `count`
client processes fetch the page of `folder` over and over (each reading it
to its end and dropping it), while the prober, alone in its own process,
asks for a small file 50 times, 100 ms apart; prints the median, the 90th
percentile and the longest time to the prober's whole answer and the pages loaded a second
meanwhile (COUNT 0: the prober alone).
Usage: bench-webserver-pages.py PORT COUNT [FOLDER] [SMALL_PATH]"""
import multiprocessing
import statistics
import sys
import time

from webserver_client import fetch, probe


def loader(port, folder, stop, pages):
    while not stop.is_set():
        try:
            first = fetch(port, folder, keep=False)
            if first.startswith(b"HTTP/1.") and first[9:12] == b"200":
                with pages.get_lock():
                    pages.value += 1
        except OSError:
            pass


if __name__ == "__main__":
    port, count = int(sys.argv[1]), int(sys.argv[2])
    folder = sys.argv[3] if len(sys.argv) > 3 else "/many/"
    small = sys.argv[4] if len(sys.argv) > 4 else "/small.bin"
    stop, pages = multiprocessing.Event(), multiprocessing.Value("i", 0)
    procs = [multiprocessing.Process(target=loader, args=(port, folder, stop, pages)) for _ in range(count)]
    for p in procs:
        p.start()
    time.sleep(1.0)
    began, loaded = time.monotonic(), pages.value
    times, answered = probe(port, small, 50)
    rate = (pages.value - loaded) / (time.monotonic() - began)
    stop.set()
    for p in procs:
        p.join()
    times.sort()
    print(f"{count} clients loading {folder}: prober median {statistics.median(times) * 1000:.1f} ms, "
          f"90% {times[44] * 1000:.1f} ms, longest {times[-1] * 1000:.1f} ms, {answered}/50 answered, "
          f"{rate:.1f} pages a second")
