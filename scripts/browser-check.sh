#!/usr/bin/env bash
# The file transfer server against a real browser: the application runs a
# script that opens the Wi-Fi transfer dialog on a private X server (Xvfb);
# headless Chromium (a throwaway profile) loads the folder page, uploads,
# creates a folder, downloads and removes through the pages, then a page of
# another origin (python3's http.server on another loopback port) tries an
# upload, a folder creation and a removal, which are refused. Each program
# binds a free port of its own and says which (the application in its log,
# python's server on its output, Chromium in its profile folder): no port is
# picked here and let go before its program takes it.
# Usage: scripts/browser-check.sh [path/to/lumenweave]
# Exit 0 when every check passed, 1 on a failed check, 77 when a tool is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
app=${1:-$here/../build/release/lumenweave}
for t in Xvfb chromium node python3 curl; do
  command -v "$t" >/dev/null 2>&1 || { echo "browser check: $t missing, skipped"; exit 77; }
done
app=$(realpath "$app" 2>/dev/null || echo "$app")
[ -x "$app" ] || { echo "browser check: $app is not built, skipped"; exit 77; }
. "$here/server-common.sh"
servers_begin browser-check
mkdir -p "$work"/{docs,config,temp,res,attacker,profile,tmp}
printf 'hello from the documents\n' > "$work/docs/hello.txt"

# Servers started at the same moment can race for one display number, and
# the loser may report a display it does not serve: a server counts as
# started once a client has connected to it (or, without xdotool, once it
# is still there half a second later).
display=""
for attempt in 1 2 3 4 5; do
  exec 3< <(Xvfb -displayfd 1 -screen 0 800x600x24 -nolisten tcp 2>/dev/null & echo "pid $!")
  read -r first <&3
  read -r second <&3
  # The two lines come in either order.
  if [ "${first#pid }" != "$first" ]; then xpid=${first#pid }; d=$second; else xpid=${second#pid }; d=$first; fi
  ok=0
  for i in $(seq 40); do
    kill -0 "$xpid" 2>/dev/null || break
    if command -v xdotool >/dev/null; then
      DISPLAY=":$d" xdotool getdisplaygeometry >/dev/null 2>&1 && { ok=1; break; }
    elif [ "$i" -ge 10 ]; then
      ok=1; break
    fi
    sleep 0.05
  done
  if [ $ok = 1 ] && [ -n "$d" ]; then display=$d; pids+=("$xpid"); break; fi
  kill "$xpid" 2>/dev/null
done
[ -n "$display" ] || { echo "browser check: Xvfb did not start"; exit 1; }
echo "browser check: display :$display"

printf 'printf("opening\\n")\nwebserver_dialog()\nprintf("closed\\n")\n' > "$work/wifi.turo"
( cd "$work" && DISPLAY=":$display" KESTREL_DOCS_DIR="$work/docs" KESTREL_CONFIG_DIR="$work/config" \
  KESTREL_TEMP_DIR="$work/temp" KESTREL_RESOURCES_DIR="$work/res" SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy \
  KESTREL_WEB_PORT=0 exec "$app" "$work/wifi.turo" > "$work/app.log" 2>&1 ) &
pids+=($!)
app_port=$(wait_for_port "$work/app.log" '.*Webserver: listening on port \([0-9]*\).*') ||
  { echo "browser check: the application's server did not start"; tail -20 "$work/app.log"; exit 1; }

# The other origin: a page whose script sends the changes with fetch and a form.
cat > "$work/attacker/attack.html" <<'HTML'
<!doctype html><html><body><iframe name="sink"></iframe><script>
const target = 'http://127.0.0.1:8080/';
window.attack = async () => {
  const out = [];
  const tries = [
    () => { const f = new FormData(); f.append('f1', new Blob(['evil']), 'evil.txt'); return fetch(target, {method: 'POST', mode: 'no-cors', body: f}); },
    () => fetch(target, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: 'd=evil%20folder'}),
    () => fetch(target + '?Rkeep%20me.txt', {method: 'POST', mode: 'no-cors'}),
  ];
  for (const t of tries) { try { const r = await t(); out.push(r.type); } catch (e) { out.push('error ' + e.message); } }
  // A plain form post into the frame, as a page without script could do.
  const form = document.createElement('form');
  form.method = 'post'; form.action = target + '?Rkeep%20me.txt'; form.target = 'sink';
  document.body.appendChild(form);
  const sink = document.querySelector('iframe');
  const answered = new Promise(r => sink.addEventListener('load', () => r('form answered'), {once: true}));
  form.submit();
  out.push(await Promise.race([answered, new Promise(r => setTimeout(() => r('form not answered'), 30000))]));
  return out;
};
</script></body></html>
HTML
sed -i "s/:8080\//:$app_port\//" "$work/attacker/attack.html"
( cd "$work/attacker" && exec python3 -u -m http.server 0 --bind 127.0.0.1 >"$work/origin.log" 2>&1 ) &
pids+=($!)
origin_port=$(wait_for_port "$work/origin.log" '.* port \([0-9]*\) .*') ||
  { echo "browser check: the other origin's server did not start"; exit 1; }
# Its temporary folder too: Chromium leaves its singleton socket's folder
# there when it is stopped.
TMPDIR="$work/tmp" chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$work/profile" \
  --disable-background-networking --disable-component-update --disable-sync \
  --remote-debugging-port=0 --remote-allow-origins=* about:blank >"$work/chromium.log" 2>&1 &
pids+=($!)
debug_port=$(wait_for_port "$work/profile/DevToolsActivePort" '^\([0-9][0-9]*\)$') ||
  { echo "browser check: Chromium did not start"; tail -20 "$work/chromium.log"; exit 1; }
echo "browser check: ports $app_port (application), $origin_port (other origin), $debug_port (Chromium)"

node --experimental-websocket --no-warnings "$here/browser-check.mjs" "$debug_port" "http://127.0.0.1:$app_port" "http://localhost:$origin_port" \
  "$work/docs" "$work"
rc=$?
echo "--- server log:"
grep -E "^http req|Request refused" "$work/app.log"
[ $rc = 0 ] || { echo "--- application log:"; grep -v "^WM:" "$work/app.log" | tail -20; }
exit $rc
