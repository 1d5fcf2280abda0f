#!/usr/bin/env bash
# The file transfer server beside python3 -m http.server on the same files,
# in one run: download times of a 200 MB and a 1 GB file with curl (median
# of three, page cache warm), and requests per second for a 1 KiB file with
# wrk over one, four and 100 connections, then a prober's latency beside 4,
# 16 and 64 slow readers (scripts/bench-webserver-slow.py) and beside 8
# clients loading the page of a folder of 20,000 files
# (scripts/bench-webserver-pages.py). Both answer
# HTTP/1.0 and end every connection after the answer; only loopback. The
# application runs a script that opens the Wi-Fi transfer dialog (port
# 8080), on SDL's offscreen video driver.
# Usage: scripts/bench-webserver.sh [path/to/lumenweave] [seconds per wrk run]
set -u
here=$(cd "$(dirname "$0")" && pwd)
app=$(realpath "${1:-$here/../build/release/lumenweave}")
secs=${2:-5}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
for t in wrk curl; do command -v "$t" >/dev/null || { echo "$t missing"; exit 77; }; done
if [ "$(curl -s -o /dev/null -m 2 http://127.0.0.1:8080/; echo $?)" != 7 ]; then
  echo "port 8080 is taken"; exit 77
fi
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
head -c $((200 * 1000 * 1000)) /dev/urandom > "$work/docs/200MB.bin"
head -c $((1000 * 1000 * 1000)) /dev/urandom > "$work/docs/1GB.bin"
cat "$work"/docs/*.bin > /dev/null
mkdir "$work/docs/many"
"$py" -c 'import sys
for i in range(20000): open(sys.argv[1] + "/file%05d.txt" % i, "w").write("x" * i)' "$work/docs/many"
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
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for f in 200MB 1GB; do
  for name in "engine 8080" "python 8092"; do
    set -- $name
    times=$(for i in 1 2 3; do
      curl -s --http1.0 -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$2/$f.bin"
    done)
    t=$(echo "$times" | median)
    echo "$1 $f download: $t s (runs: $(echo $times))"
  done
done
for c in 1 4 100; do
  for name in "engine 8080" "python 8092"; do
    set -- $name
    out=$(wrk -t1 -c$c -d"${secs}s" "http://127.0.0.1:$2/small.bin" 2>&1)
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
    echo "$1 1 KiB, $c connection(s): $rps requests/s $errs"
  done
done
for n in 4 16 64; do
  for name in "engine 8080" "python 8092"; do
    set -- $name
    echo "$1 $("$py" "$here/bench-webserver-slow.py" "$2" "$n")"
  done
done
for name in "engine 8080" "python 8092"; do
  set -- $name
  echo "$1 $("$py" "$here/bench-webserver-pages.py" "$2" 0 /many/)"
  echo "$1 $("$py" "$here/bench-webserver-pages.py" "$2" 8 /many/)"
done
