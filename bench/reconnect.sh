#!/usr/bin/env bash
# Builds vorn-tunnel and the stand-in service, then measures how long a tunnel takes to
# forward again after its node dropped the connection, and after the default route came
# back (as root, in a network namespace of its own). Prints one table.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$root/scripts/build.sh" --target vorn-tunnel vorn_standin)"
args=(--tool "$build/src/client/vorn-tunnel" --standin "$build/testing/standin/vorn-standin")
# In a network namespace of its own the bench can take the default route away and give
# it back; everything else stays on loopback there too.
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n python3 "$root/bench/reconnect.py" "${args[@]}" --network "$@"
fi
exec python3 "$root/bench/reconnect.py" "${args[@]}" "$@"
