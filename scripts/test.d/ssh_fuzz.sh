#!/usr/bin/env bash
# Builds the SSH fuzz targets and runs each for a short while (packet decoder,
# handshake messages, connection-protocol messages after a login, host keys and
# signatures) from its checked-in seeds (tests/ssh/fuzz/corpus). A crash fails the step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$(bash "$root/tests/ssh/fuzz/build.sh" "$root/build-fuzz-ssh" | tail -n 1)"
seconds="${VORN_SSH_FUZZ_SECONDS:-15}"
for target in fuzz_packet fuzz_transport fuzz_connection fuzz_host_key; do
  echo "fuzzing $target for ${seconds}s"
  mkdir -p "$out/corpus/$target"
  corpora=("$out/corpus/$target")  # new inputs go to the first
  seeds="$root/tests/ssh/fuzz/corpus/$target"
  if [ -d "$seeds" ]; then corpora+=("$seeds"); fi
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 "${corpora[@]}" \
    >"$out/$target.log" 2>&1 || { tail -n 60 "$out/$target.log"; exit 1; }
done
