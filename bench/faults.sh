#!/usr/bin/env bash
# Builds vorn-tunnel and the stand-in service, then puts a tunnel through the faults of
# bench/faults.py and prints one table.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$root/scripts/build.sh" --target vorn-tunnel vorn_standin)"
cd "$root/bench"
exec python3 faults.py --tool "$build/src/client/vorn-tunnel" \
  --standin "$build/testing/standin/vorn-standin" "$@"
