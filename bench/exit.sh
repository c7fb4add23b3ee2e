#!/usr/bin/env bash
# Builds vorn-desktop and the stand-in service, then measures the time from SIGTERM to
# the program's end, headless and with the window (under a virtual display), in each
# state of the exit test's table with ten tunnels. Prints one table; arguments go to
# bench/exit.py (for instance --runs 3 --case visitors --mode headless).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$root/scripts/build.sh" --target vorn-desktop vorn_standin)"
exec xvfb-run -a -s "-screen 0 1024x1024x24" python3 "$root/bench/exit.py" \
  --program "$build/src/app/vorn-desktop" --standin "$build/testing/standin/vorn-standin" "$@"
