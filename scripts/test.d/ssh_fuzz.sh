#!/usr/bin/env bash
# Builds the SSH fuzz targets and runs each for a short while (packet decoder,
# handshake messages, connection-protocol messages). A crash fails the step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$(bash "$root/tests/ssh/fuzz/build.sh" "$root/build-fuzz-ssh" | tail -n 1)"
seconds="${VORN_SSH_FUZZ_SECONDS:-15}"
for target in fuzz_packet fuzz_transport fuzz_connection; do
  echo "fuzzing $target for ${seconds}s"
  mkdir -p "$out/corpus/$target"
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 \
    "$out/corpus/$target" >"$out/$target.log" 2>&1 || { tail -n 60 "$out/$target.log"; exit 1; }
done
