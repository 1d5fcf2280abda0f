#!/usr/bin/env bash
# Runs random programs on the interpreter of an earlier revision and on the
# current one and compares results, VM state and log (bench/vm_compare.cpp).
#   scripts/vm-compare.sh [revision] [programs] [budget_ms]
# The revision's script/tur_vm_run.cpp is the reference (default: main).
# Needs the bench build (cmake --preset bench && cmake --build build/bench);
# BUILD=build/asan SANITIZE=1 runs it on the sanitizer build instead;
# SWITCH=1 builds the current interpreter with its switch dispatch.
set -euo pipefail
cd "$(dirname "$0")/.."
REV="${1:-main}"
PROGRAMS="${2:-20000}"
BUDGET="${3:-20}"
B="${BUILD:-build/bench}"
OUT="$B/vm_compare"
ENGINE="$B/app/libkestrel_engine.a"
[ -f "$ENGINE" ] || ENGINE="$B/libkestrel_engine.a"
[ -f "$ENGINE" ] || { echo "build the bench preset first" >&2; exit 2; }
SAN=""
if [ "${SANITIZE:-0}" = 1 ]; then SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"; fi
mkdir -p "$OUT"
git show "$REV:script/tur_vm_run.cpp" > "$OUT/ref_vm_run.cpp"
CXX="${CXX:-g++}"
FLAGS="-O2 -std=c++20 -ffp-contract=off -I. -D_REENTRANT $SAN"
$CXX $FLAGS -Dtur_vm_run=ref_vm_run -Dtur_vm_execute=ref_vm_execute -Dtur_vm_xcode_free=ref_vm_xcode_free \
  -c "$OUT/ref_vm_run.cpp" -o "$OUT/ref_vm_run.o"
CUR=""
if [ "${SWITCH:-0}" = 1 ]; then
  $CXX $FLAGS -DTUR_VM_SWITCH_DISPATCH -c script/tur_vm_run.cpp -o "$OUT/switch_vm_run.o"
  CUR="$OUT/switch_vm_run.o"
fi
$CXX $FLAGS bench/vm_compare.cpp "$OUT/ref_vm_run.o" $CUR -o "$OUT/vm_compare" \
  "$ENGINE" -Wl,--start-group "$B"/script/libkestrel_script.a "$B"/shell/libkestrel_shell.a "$B"/synth/libkestrel_synth.a \
  "$B"/wm/libkestrel_wm.a "$B"/platform/libkestrel_platform.a "$B"/base/libkestrel_base.a -Wl,--end-group \
  -lpng16 -lz -lgif -lGLESv2 -lSDL2 -ljack -lasound -lFLAC -lvorbisenc -lvorbisfile -lvorbis -logg -lmpg123 -ljpeg -lm -lpthread
# The VM log goes to standard error too: keep only the summary.
"$OUT/vm_compare" "$PROGRAMS" "$BUDGET" 2>/dev/null
