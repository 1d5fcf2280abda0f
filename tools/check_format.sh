#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of
# it with the tree's .clang-format; prints the differing places. With file
# arguments, checks only those. Fix with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "check_format: $CLANG_FORMAT not found (scripts/setup-deps.sh installs it)" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
fi
[ ${#files[@]} -gt 0 ] || exit 0
if printf '%s\0' "${files[@]}" | xargs -0 -n 64 "$CLANG_FORMAT" --style=file --dry-run -Werror; then
  echo "check_format: ${#files[@]} files match clang-format"
else
  echo "check_format: files differ from clang-format's layout" >&2
  exit 1
fi
