#!/usr/bin/env bash
# Builds and runs the unit tests twice: the release build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build. Prints CTest's summary
# of each and exits non-zero when anything fails. KESTREL_WERROR=ON (CI sets
# it) makes every compiler warning fail the build.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
status=0
for preset in release asan; do
  echo "=== $preset build ==="
  if ! cmake --preset "$preset" -DKESTREL_WERROR="${KESTREL_WERROR:-OFF}" >/dev/null ||
    ! cmake --build --preset "$preset" -j "$JOBS"; then
    echo "build $preset failed"
    status=1
    continue
  fi
  echo "=== $preset tests ==="
  ctest --preset "$preset" -j "$JOBS" || status=1
done
exit $status
