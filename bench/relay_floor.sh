#!/usr/bin/env bash
# Builds the plain relay and prints its CPU per GB under the iperf3 loads of run.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$root/build-bench"
cc -O2 -Wall -Wextra -Werror -o "$root/build-bench/plain-relay" "$root/bench/relay/relay.c"
exec python3 "$root/bench/relay_floor.py" --relay "$root/build-bench/plain-relay" "$@"
