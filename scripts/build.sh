#!/usr/bin/env bash
# Installs what is missing, runs the pre-build steps (front end, stand-in service)
# and builds the program and the tests into build/ (or build-<sanitizer>/).
# VORN_SANITIZE=address|thread selects a sanitizer build; arguments go to
# `cmake --build` (for instance --target tests_ssh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Progress goes to standard error; standard output carries only the build folder.
exec 3>&1 1>&2

"$root/scripts/setup.sh"

for step in "$root"/scripts/prebuild.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step")"
  bash "$step"
done

sanitize="${VORN_SANITIZE:-}"
builddir="$root/build${sanitize:+-$sanitize}"
bench=ON
[ -n "$sanitize" ] && bench=OFF  # benchmarks measure the plain build only
cmake -S "$root" -B "$builddir" -G Ninja -DVORN_SANITIZE="$sanitize" -DVORN_BUILD_BENCH=$bench >/dev/null
cmake --build "$builddir" -j "$(nproc)" "$@"
echo "$builddir" >&3
