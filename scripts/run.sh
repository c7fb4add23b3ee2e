#!/usr/bin/env bash
# Builds the program and runs it; without a display it runs under a virtual one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builddir="$("$root/scripts/build.sh" | tail -n 1)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$builddir/src/app/vorn-desktop" "$@"
fi
exec "$builddir/src/app/vorn-desktop" "$@"
