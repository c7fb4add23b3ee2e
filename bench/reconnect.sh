#!/usr/bin/env bash
# Builds vorn-tunnel and the stand-in service, then measures how long a tunnel takes to
# forward again after its node dropped the connection. Prints one table.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$root/scripts/build.sh" --target vorn-tunnel vorn_standin)"
exec python3 "$root/bench/reconnect.py" --tool "$build/src/client/vorn-tunnel" \
  --standin "$build/testing/standin/vorn-standin" "$@"
