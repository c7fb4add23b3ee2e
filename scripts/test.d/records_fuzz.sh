#!/usr/bin/env bash
# Builds the fuzz targets of the records and parsers that read outside input and runs
# each for a short while from its checked-in seeds (tests/fuzz/corpus), two at a time.
# A crash fails the step and leaves its input in the output folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$(bash "$root/tests/fuzz/build.sh" "$root/build-fuzz" | tail -n 1)"
seconds="${VORN_FUZZ_SECONDS:-15}"
targets=(fuzz_page_requests fuzz_validator_urls fuzz_credentials fuzz_dns_answer fuzz_api_records
  fuzz_proxy_header)
run() {  # target; its exit status goes to <target>.rc
  local target="$1" rc=0
  mkdir -p "$out/corpus/$target"
  (cd "$out" && "$out/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    "$out/corpus/$target" "$root/tests/fuzz/corpus/$target" >"$out/$target.log" 2>&1) || rc=$?
  echo "$rc" >"$out/$target.rc"
}
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n || true; done
  echo "fuzzing $target for ${seconds}s"
  run "$target" &
done
wait
failed=0
for target in "${targets[@]}"; do
  if [ "$(cat "$out/$target.rc" 2>/dev/null)" != 0 ]; then
    echo "== $target failed:"
    tail -n 60 "$out/$target.log"
    failed=1
  fi
done
exit "$failed"
