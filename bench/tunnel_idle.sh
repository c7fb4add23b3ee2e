#!/usr/bin/env bash
# Builds vorn-tunnel and the stand-in service, then measures the tunnel client's memory
# per idle forwarded connection. Prints one row.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$root/scripts/build.sh" --target vorn-tunnel vorn_standin)"
exec python3 "$root/bench/tunnel_idle.py" --tool "$build/src/client/vorn-tunnel" \
  --standin "$build/testing/standin/vorn-standin" "$@"
