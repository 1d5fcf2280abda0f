#!/usr/bin/env bash
# Runs the whole test suite the way CI does (the release and the ASan+UBSan
# builds, warnings as errors, CTest with as many jobs as cores), pinned to a
# few cores with busy loops on those same cores, several times over, and
# lists every test that failed in any run with its output. A test that only
# fails here assumes timing a small busy machine does not give it.
#
#   scripts/stress-ci.sh [-n RUNS] [-c CPUS] [-l LOOPS] [-b] [-a] [-o DIR]
#     -n  runs of the suite (3)
#     -c  the cores to pin to, as taskset takes them (0,1)
#     -l  busy loops pinned to those cores (2; 0 for a quiet machine)
#     -b  also a busy loop on every other core: the rest of a shared
#         machine is busy too
#     -a  all cores: no pinning, CTest at -j$(nproc) as `make test` runs on
#         a developer's machine; -l loops go round the cores (0 unless
#         given), -b puts one on every core
#     -o  where logs go (build/stress-<time>)
# Both builds are made first, unpinned, so the runs time only the tests.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=3 cpus=0,1 loops="" out="" others=0 all=0
while getopts "n:c:l:o:ba" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    l) loops=$OPTARG ;;
    b) others=1 ;;
    a) all=1 ;;
    o) out=$OPTARG ;;
    *) sed -n '8,17p' "$0"; exit 2 ;;
  esac
done
[ -n "$loops" ] || loops=$((all ? 0 : 2))
out=${out:-build/stress-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

bash scripts/setup-deps.sh >"$out/deps.log" 2>&1 || { echo "setup-deps failed: $out/deps.log"; exit 1; }
for preset in release asan; do
  echo "building $preset"
  if ! cmake --preset "$preset" -DKESTREL_WERROR=ON >/dev/null ||
    ! cmake --build --preset "$preset" >"$out/build-$preset.log" 2>&1; then
    echo "build $preset failed: $out/build-$preset.log"
    exit 1
  fi
done

busy=()
stop_busy() {
  [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2>/dev/null
  wait "${busy[@]}" 2>/dev/null
  busy=()
}
trap 'stop_busy; exit 130' INT TERM
trap stop_busy EXIT

spin() {
  taskset -c "$1" bash -c 'while :; do :; done' &
  busy+=($!)
}
# Every core this process may run on, one per line.
all_cores() {
  taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}
mapfile -t machine < <(all_cores)
# The busy loops take turns on the pinned cores with the tests, as other
# work on a shared machine would; in the all-cores mode, on every core.
if [ "$all" -eq 1 ]; then
  cpu_list=("${machine[@]}")
else
  IFS=, read -ra cpu_list <<<"$cpus"
  # Ranges as taskset takes them ("0-3"), one core each.
  mapfile -t cpu_list < <(printf '%s\n' "${cpu_list[@]}" |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
fi
for ((i = 0; i < loops; i++)); do spin "${cpu_list[i % ${#cpu_list[@]}]}"; done
if [ "$others" -eq 1 ]; then
  for c in "${machine[@]}"; do
    # -a: one on every core; pinned: on every core outside the pinned ones.
    if [ "$all" -eq 1 ] || ! printf '%s\n' "${cpu_list[@]}" | grep -qx "$c"; then spin "$c"; fi
  done
fi
echo "busy loops: ${#busy[@]}; the tests on $([ "$all" -eq 1 ] && echo "all ${#machine[@]} cores" || echo "cores $cpus")" |
  tee -a "$out/summary.txt"

status=0
for ((r = 1; r <= runs; r++)); do
  log="$out/run-$r.log"
  start=$(date +%s)
  # run-tests.sh takes its job count from nproc, which counts the pinned
  # cores only, as on a machine of that size (all of them with -a).
  if [ "$all" -eq 1 ]; then
    env KESTREL_WERROR=ON bash scripts/run-tests.sh >"$log" 2>&1
  else
    taskset -c "$cpus" env KESTREL_WERROR=ON bash scripts/run-tests.sh >"$log" 2>&1
  fi
  rc=$?
  secs=$(($(date +%s) - start))
  summary=$(grep -E 'tests passed, [0-9]+ tests failed' "$log" | tr '\n' ';')
  printf 'run %d: status %d, %dm%02ds; %s\n' "$r" "$rc" $((secs / 60)) $((secs % 60)) "$summary" | tee -a "$out/summary.txt"
  [ "$rc" -eq 0 ] || status=1
done
stop_busy

# Every failed test of every run, with the run and build it failed in; its
# output is in that run's log (CTest prints it on failure).
failed=$(for ((r = 1; r <= runs; r++)); do
  awk -v run="$r" '
    /^=== .* tests ===$/ { preset = $2 }
    /The following tests FAILED:/ { inlist = 1; next }
    inlist && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+[0-9]+ - /, ""); print run, preset, $0; next }
    inlist { inlist = 0 }' "$out/run-$r.log"
done)
if [ -n "$failed" ]; then
  echo "failed tests (run, build, test):" | tee -a "$out/summary.txt"
  sed 's/^/  /' <<<"$failed" | tee -a "$out/summary.txt"
  # CTest prints a failed test's output right after its result line, up to
  # the next result line: one file each.
  for ((r = 1; r <= runs; r++)); do
    awk -v dir="$out" -v run="$r" '
      /^=== .* tests ===$/ { preset = $2 }
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /tests passed, / {
        if (file) close(file)
        file = ""
        if ($0 !~ / Passed / && $0 ~ /Test +#/) {
          name = $0; sub(/^.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
          file = dir "/run-" run "-" preset "-" name ".txt"
        }
      }
      file { print > file }' "$out/run-$r.log"
  done
  echo "their output: $out/run-<run>-<build>-<test>.txt"
else
  echo "every test passed in every run" | tee -a "$out/summary.txt"
fi
exit $status
