#!/usr/bin/env bash
# The file transfer server beside python3 -m http.server and nginx on the
# same files, in one run: download times of a 200 MB and a 1 GB file with
# curl (median of three, page cache warm), and requests per second for a
# 1 KiB file with wrk over one, four and 100 connections, then a prober's
# latency beside 4, 16 and 64 slow readers (scripts/bench-webserver-slow.py)
# and beside 8 clients loading the page of a folder of 20,000 files
# (scripts/bench-webserver-pages.py); what each answers to the heads of
# scripts/bench-webserver-heads.py; and a victim beside a moving download
# and 520 idle connections, beside a flood of unfinished 16 KB heads, and
# a download at 40 KB/s beside 600 faster ones, and 520 downloads at
# 20,000 B/s beside 200 clients asking again and again
# (scripts/bench-webserver-crowds.py cycle, headflood, fastcrowd and paced);
# and the upload of the 200 MB file beside a python receiver that fsyncs
# (scripts/bench-webserver-upload.py). All three end
# every connection after the answer (nginx with keepalive_timeout 0); only
# loopback. The application runs a script that opens the Wi-Fi transfer
# dialog, on SDL's offscreen video driver. Each server takes a free port of
# its own: the application and python bind port 0 and say which they got,
# nginx is started on a free port and again on another when it was taken
# meanwhile. Last, how far the kernel's TCP memory grows while 512
# downloads of the 1 GB file are never read (scripts/bench-webserver-crowds.py
# tcpmem). Given a second application (a build of another commit), it runs
# beside the others as "before" on the same files. BENCH_PARTS names the
# parts to run (downloads upload wrk slow pages heads crowds tcpmem; all by
# default).
# Usage: scripts/bench-webserver.sh [path/to/lumenweave] [seconds per wrk run] [seconds per crowd]
#        [path/to/another/lumenweave]
set -u
here=$(cd "$(dirname "$0")" && pwd)
app=$(realpath "${1:-$here/../build/release/lumenweave}")
secs=${2:-5}
crowd_secs=${3:-30}
before=${4:+$(realpath "$4")}
parts=${BENCH_PARTS:-downloads upload wrk slow pages heads crowds tcpmem}
part() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }
py=/usr/bin/python3
[ -x "$py" ] || py=python3
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for t in wrk curl "$nginx"; do command -v "$t" >/dev/null || { echo "$t missing"; exit 77; }; done
ulimit -n 8192 2>/dev/null
. "$here/server-common.sh"
servers_begin bench-webserver
mkdir -p "$work"/{docs,config,temp,res,nginx}
chmod 755 "$work"  # nginx's workers read the files as nobody
head -c 1024 /dev/urandom > "$work/docs/small.bin"
head -c $((200 * 1000 * 1000)) /dev/urandom > "$work/docs/200MB.bin"
head -c $((1000 * 1000 * 1000)) /dev/urandom > "$work/docs/1GB.bin"
cat "$work"/docs/*.bin > /dev/null
mkdir "$work/docs/many"
"$py" -c 'import sys
for i in range(20000): open(sys.argv[1] + "/file%05d.txt" % i, "w").write("x" * i)' "$work/docs/many"
# Folders of 120 Cyrillic letters each, six deep, as bench-webserver-heads.py names them.
"$py" -c 'import os, sys
names = ["".join("ЖЩЮЯФЫЭЦШД"[(d + i) % 10] for i in range(120)) for d in range(6)]
os.makedirs(os.path.join(sys.argv[1], *names))' "$work/docs/deep"

printf 'webserver_dialog()\n' > "$work/wifi.turo"
# Starts an application serving the folder, with a settings folder of its
# own; its log (NAME.log) names the port it took.
start_app() {
  mkdir -p "$work/config-$2"
  ( cd "$work" && KESTREL_DOCS_DIR="$work/docs" KESTREL_CONFIG_DIR="$work/config-$2" KESTREL_TEMP_DIR="$work/temp" \
    KESTREL_RESOURCES_DIR="$work/res" SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy KESTREL_NO_JACK=1 \
    KESTREL_WEB_PORT=0 exec "$1" "$work/wifi.turo" > "$work/$2.log" 2>&1 ) &
  pids+=($!)
}
start_app "$app" engine
engine_port=$(wait_for_port "$work/engine.log" '.*Webserver: listening on port \([0-9]*\).*') || { echo "no engine"; exit 1; }
before_port=""
if [ -n "$before" ]; then
  start_app "$before" before
  before_port=$(wait_for_port "$work/before.log" '.*Webserver: listening on port \([0-9]*\).*') ||
    { echo "no engine before"; exit 1; }
fi
( cd "$work/docs" && exec "$py" -u -m http.server 0 --bind 127.0.0.1 > "$work/python.log" 2>&1 ) &
pids+=($!)
python_port=$(wait_for_port "$work/python.log" '.* port \([0-9]*\) .*') || { echo "no python"; exit 1; }
# nginx as Debian configures it (a worker per core, 768 connections each,
# sendfile), serving the folder with its listings, closing after each answer.
nginx_port=""
for attempt in 1 2 3 4 5; do
  port=$("$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 768; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/docs;
    autoindex on;
  }
}
CONF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>>"$work/nginx/start.log" &
  npid=$!
  for i in $(seq 50); do
    curl -s -o /dev/null -m 2 "http://127.0.0.1:$port/small.bin" && { nginx_port=$port; break; }
    kill -0 "$npid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$nginx_port" ]; then pids+=("$npid"); break; fi
  kill "$npid" 2>/dev/null
  wait "$npid" 2>/dev/null
done
[ -n "$nginx_port" ] || { echo "nginx did not start"; cat "$work/nginx/start.log"; exit 1; }
servers="engine:$engine_port${before_port:+ before:$before_port} python:$python_port nginx:$nginx_port"
echo "ports: $servers"
echo "python: $("$py" --version); $("$nginx" -v 2>&1)"
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
if part downloads; then
  for f in 200MB 1GB; do
    for s in $servers; do
      name=${s%%:*} port=${s#*:}
      times=$(for i in 1 2 3; do
        curl -s --http1.0 -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/$f.bin"
      done)
      echo "$name $f download: $(echo "$times" | median) s (runs: $(echo $times))"
    done
  done
fi
if part upload; then
  echo "$("$py" "$here/bench-webserver-upload.py" "$engine_port" "$work/docs/200MB.bin" "$work/docs" 5)"
fi
if part wrk; then
  # WRK_ROUNDS rounds, the servers in turn within each.
  for round in $(seq "${WRK_ROUNDS:-1}"); do
    for c in 1 4 100; do
      for s in $servers; do
        name=${s%%:*} port=${s#*:}
        out=$(wrk -t1 -c$c -d"${secs}s" "http://127.0.0.1:$port/small.bin" 2>&1)
        rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
        errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
        echo "$name 1 KiB, $c connection(s): $rps requests/s $errs"
      done
    done
  done
fi
if part slow; then
  for n in 4 16 64; do
    for s in $servers; do
      echo "${s%%:*} $("$py" "$here/bench-webserver-slow.py" "${s#*:}" "$n")"
    done
  done
fi
if part pages; then
  for s in $servers; do
    echo "${s%%:*} $("$py" "$here/bench-webserver-pages.py" "${s#*:}" 0 /many/)"
    echo "${s%%:*} $("$py" "$here/bench-webserver-pages.py" "${s#*:}" 8 /many/)"
  done
fi
if part heads; then
  for s in $servers; do
    echo "--- ${s%%:*} heads"
    "$py" "$here/bench-webserver-heads.py" "${s#*:}" /small.bin /deep/
  done
fi
if part crowds; then
  for s in $servers; do
    echo "${s%%:*} $("$py" "$here/bench-webserver-crowds.py" "${s#*:}" cycle 520 "$crowd_secs" /1GB.bin /small.bin)"
    echo "${s%%:*} $("$py" "$here/bench-webserver-crowds.py" "${s#*:}" headflood 600 "$crowd_secs" /1GB.bin /small.bin)"
    echo "${s%%:*} $("$py" "$here/bench-webserver-crowds.py" "${s#*:}" fastcrowd 600 "$crowd_secs" /1GB.bin /small.bin)"
    echo "${s%%:*} $("$py" "$here/bench-webserver-crowds.py" "${s#*:}" paced 520 "$crowd_secs" /1GB.bin /small.bin)"
  done
fi
if part tcpmem; then
  # One server's crowd at a time, once the machine's TCP memory is back
  # near where it was before the first (up to a minute): a server lets go
  # of a crowd's sockets when it next looks at them.
  tcp_pages() { awk '/^TCP:/ { for (i = 1; i < NF; i++) if ($i == "mem") print $(i + 1) }' /proc/net/sockstat; }
  quiet=$(tcp_pages)
  for s in $servers; do
    for i in $(seq 600); do [ "$(tcp_pages)" -le $((quiet + 8192)) ] && break; sleep 0.1; done
    echo "${s%%:*} $("$py" "$here/bench-webserver-crowds.py" "${s#*:}" tcpmem 512 15 /1GB.bin /small.bin)"
  done
fi
