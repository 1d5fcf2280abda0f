#!/usr/bin/env bash
# Runs every benchmark of the bench build; see bench/README.md for the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
# The script benchmark compares with Lua 5.4 and LuaJIT (peers only, not build dependencies).
if ! command -v lua5.4 >/dev/null || ! command -v luajit >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends lua5.4 luajit || true
fi
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b") ==="
  "$b" --benchmark_min_time=0.2
done
# The Turoscript table, each program in its own process on one core.
echo "=== Turoscript against lua5.4 and LuaJIT -joff, one core ==="
bash scripts/script-table.sh
