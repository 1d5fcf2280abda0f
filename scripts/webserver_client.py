"""One GET to the transfer server on a connection of its own, read until
the server closes it: the request the benchmark scripts time."""
import socket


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
