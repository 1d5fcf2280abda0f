#!/usr/bin/env bash
# Builds and runs the unit tests twice: the release build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build. Prints CTest's summary
# of each and exits non-zero when anything fails. KESTREL_WERROR=ON (CI sets
# it) makes every compiler warning fail the build.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
status=0
# A JACK server killed while it was starting can leave libjack's metadata
# database cut short (every later client dies of SIGBUS opening it), a
# client killed inside its lock leaves it locked (every later client waits
# for good); servers killed outright leave their entries in the registry,
# which has 8 places, and then no test server starts. The application copes
# with all of that (JACK off), but the tests that start their own jackd and
# drive it with JACK's command-line clients do not. With no server running
# nothing uses either: start from fresh ones.
if ! pgrep -x jackd >/dev/null 2>&1; then
  rm -rf "/dev/shm/jack_db-$(id -u)"
  rm -f /dev/shm/jack-shm-registry /dev/shm/jack-"$(id -u)"-* /dev/shm/jack_sem."$(id -u)"_* \
    /dev/shm/jack_k*_[0-9]* 2>/dev/null
fi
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
