#!/usr/bin/env bash
# Throughput of the file transfer server beside python3 -m http.server on the
# same files: requests per second for a small file and MB/s for a large one,
# measured with wrk over loopback (one connection: the server serves one at a
# time; HTTP/1.0, every answer ends its connection, on both sides). The
# application runs a script that opens the Wi-Fi transfer dialog, on SDL's
# offscreen video driver.
# Usage: scripts/bench-webserver.sh [path/to/lumenweave] [seconds per run]
set -u
here=$(cd "$(dirname "$0")" && pwd)
app=$(realpath "${1:-$here/../build/release/lumenweave}")
secs=${2:-5}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
for t in wrk curl; do command -v "$t" >/dev/null || { echo "$t missing"; exit 77; }; done
work=$(mktemp -d /tmp/bench-webserver.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{docs,config,temp,res}
head -c 1024 /dev/urandom > "$work/docs/small.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/docs/large.bin"
printf 'webserver_dialog()\n' > "$work/wifi.turo"
( cd "$work" && KESTREL_DOCS_DIR="$work/docs" KESTREL_CONFIG_DIR="$work/config" KESTREL_TEMP_DIR="$work/temp" \
  KESTREL_RESOURCES_DIR="$work/res" SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy \
  exec "$app" "$work/wifi.turo" > /dev/null 2>&1 ) &
pids+=($!)
( cd "$work/docs" && exec "$py" -m http.server 8092 --bind 127.0.0.1 > /dev/null 2>&1 ) &
pids+=($!)
for port in 8080 8092; do
  for i in $(seq 100); do
    curl -s -o /dev/null -m 2 "http://127.0.0.1:$port/small.bin" && break
    sleep 0.1
  done
done
echo "python: $("$py" --version)"
for name in "engine 8080" "python 8092"; do
  set -- $name
  for f in small large; do
    out=$(wrk -t1 -c1 -d"${secs}s" "http://127.0.0.1:$2/$f.bin" 2>&1)
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    tps=$(echo "$out" | awk '/Transfer\/sec/ {print $2}')
    errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
    echo "$1 $f: $rps requests/s, $tps/s $errs"
  done
done
