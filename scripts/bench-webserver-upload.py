#!/usr/bin/env python3
"""Upload times of one file with curl, to the application's server and to
a small receiver of python's own that stores the body as it comes into a
temporary file beside its target, fsyncs it and renames it over the target,
as the application does (without parsing the multipart framing, which only
makes it faster). Both write into the same folder's file system. Prints the
median of RUNS uploads to each and their ratio.
Usage: bench-webserver-upload.py ENGINE_PORT FILE FOLDER [RUNS]"""
import http.server
import os
import statistics
import subprocess
import sys
import threading

engine_port, source, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
target = os.path.join(folder, "python-upload.bin")


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        left = int(self.headers["Content-Length"])
        tmp = target + ".part"
        with open(tmp, "wb") as out:
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                out.write(chunk)
                left -= len(chunk)
            out.flush()
            os.fsync(out.fileno())
        if left:
            os.unlink(tmp)
            self.send_response(400)
        else:
            os.rename(tmp, target)
            self.send_response(303)
            self.send_header("Location", "/")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
threading.Thread(target=server.serve_forever, daemon=True).start()


def upload(port):
    out = subprocess.run(["curl", "-s", "--http1.0", "-o", "/dev/null", "-w", "%{time_total} %{http_code}",
                          "-F", f"f1=@{source};filename=upload.bin", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, check=True).stdout.split()
    if out[1] != "303":
        sys.exit(f"upload to port {port} answered {out[1]}")
    return float(out[0])


times = {"engine": [], "python": []}
for _ in range(runs):  # taking turns, so that both meet the same disk
    times["engine"].append(upload(engine_port))
    times["python"].append(upload(server.server_address[1]))
server.shutdown()
size = os.path.getsize(source)
med = {k: statistics.median(v) for k, v in times.items()}
for k, v in times.items():
    print(f"{k} upload of {size} bytes: median {med[k]:.3f} s, {size / med[k] / 1e6:.0f} MB/s "
          f"(runs: {' '.join('%.3f' % t for t in v)})")
print(f"engine / python (fsync): {med['engine'] / med['python']:.2f}")
