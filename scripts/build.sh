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
# The compiler cache lives in the user's cache folder and is keyed by content; paths
# below the work tree are hashed relative to it, so a fresh clone elsewhere hits it too.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$builddir" -G Ninja -DVORN_SANITIZE="$sanitize" -DVORN_BUILD_BENCH=$bench "${launcher[@]}" >/dev/null
cmake --build "$builddir" -j "$(nproc)" "$@"
echo "$builddir" >&3
