"""One GET to the transfer server on a connection of its own, read until
the server closes it, and a prober's series of them: the requests the
benchmark scripts time."""
import socket
import time


def fetch(port, path, host="127.0.0.1", version="1.0", timeout=60, keep=True):
    """The answer's bytes; without keep only its first piece, though the
    whole answer is still read."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(f"GET {path} HTTP/{version}\r\nHost: {host}\r\n\r\n".encode())
        first, buf = b"", bytearray(1 << 16)
        while True:
            n = s.recv_into(buf)
            if not n:
                break
            if keep or not first:
                first += bytes(buf[:n])
    finally:
        s.close()
    return first


def probe(port, path, tries, pause=0.1, timeout=30):
    """A prober's `tries` requests for `path`, `pause` seconds apart: the
    time each took (to the whole answer, or to its failure) and how many
    were answered 200."""
    times, answered = [], 0
    for _ in range(tries):
        t0 = time.monotonic()
        try:
            answer = fetch(port, path, timeout=timeout)
            answered += answer.startswith(b"HTTP/1.") and answer[9:12] == b"200"
        except OSError:
            pass
        times.append(time.monotonic() - t0)
        time.sleep(pause)
    return times, answered
