#!/usr/bin/env bash
# Runs every benchmark of the bench build; see bench/README.md for the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b") ==="
  "$b" --benchmark_min_time=0.2
done
