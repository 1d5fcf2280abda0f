#!/usr/bin/env bash
# The Turoscript table of bench/README.md in one run: every workload of
# bench_script beside lua5.4 and LuaJIT -joff, each program in a process of
# its own, all pinned to one core; best of 5 for the ratios, the spread of
# all rounds. Needs the bench build (cmake --preset bench && cmake --build build/bench).
#   scripts/script-table.sh [rounds]
# CORE=n picks the core (default the last one); FILTER=text runs the
# workloads whose name has it; BEFORE=path/to/bench_script adds an earlier
# build of the same benchmark source, run in the same rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
B="${BUILD:-build/bench}"
CORE="${CORE:-$(($(nproc) - 1))}"
exec taskset -c "$CORE" "$B/bench/bench_script" --table --rounds="${1:-10}" --best=5 \
  ${FILTER:+--filter="$FILTER"} ${BEFORE:+--before="$BEFORE"}
