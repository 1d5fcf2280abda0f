# Sourced by the scripts that start servers of their own beside the
# application (browser-check.sh, bench-webserver.sh): a work folder and the
# programs started in it, both gone when the script exits, and the wait for
# the port a program says it bound.

# Makes $work (a fresh folder under /tmp named after $1) and $pids (add each
# program started); on exit the programs are ended and the folder removed.
servers_begin() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap servers_end EXIT
}

servers_end() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}

# Waits up to 60 s for a line matching the pattern in a file; prints the
# pattern's first group.
wait_for_port() {
  for i in $(seq 600); do
    p=$(sed -n "s/$2/\1/p" "$1" 2>/dev/null | head -1)
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.1
  done
  return 1
}
