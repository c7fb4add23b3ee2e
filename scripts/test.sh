#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suite (CTest), each step of
# scripts/test.d (front end, SSH fuzzing), then the suites of the concurrent core (SSH
# layer, tunnel client, PROXY headers, desktop core, sign-in and session, connectivity
# report) in an AddressSanitizer+UBSan build and in a ThreadSanitizer build. With
# --sanitizers the whole C++ suite runs in both builds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mkdir -p "$root/test-output"

# Each phase's wall time, printed at the end, so the slow part of a run is plain to see.
phases=()
phase_start=$SECONDS
phase() {  # name of the phase that just ended
  phases+=("$(printf '%5d s  %s' $((SECONDS - phase_start)) "$1")")
  phase_start=$SECONDS
}
report_phases() {
  echo "== time per phase"
  printf '%s\n' "${phases[@]}"
  echo "$(printf '%5d s  total' "$SECONDS")"
}
trap report_phases EXIT

# run_ctest BUILDDIR SUBSYSTEMS EXCLUDED: the tests of the subsystems (a regular
# expression) whose labels do not match EXCLUDED. Tests labelled slow spend their time
# waiting on timers, sockets and child services, so they run in a pass of their own, more
# at once than there are cores; the others run one per core.
run_ctest() {
  local builddir="$1" subsystems="$2" excluded="$3"
  local slow='(^|,)slow[,:]'
  local common=(--test-dir "$builddir" --output-on-failure --timeout 300)
  ctest "${common[@]}" -j "$(nproc)" -L ":$subsystems\$" -LE "$slow|$excluded"
  ctest "${common[@]}" -j "$((3 * $(nproc)))" -L "(^|,)slow[^:]*:$subsystems\$" -LE "$excluded"
}

# build.sh prints its build folder last. It goes through a file, not a pipe: a process a
# build step leaves behind (the test listing starts helper daemons) could hold a pipe
# open and stall the run.
build() {
  local printed="$root/test-output/build-folder.txt"
  "$root/scripts/build.sh" "$@" >"$printed"
  tail -n 1 "$printed"
}

builddir="$(build)"
phase build
run_ctest "$builddir" '[^:]+' '^$'
phase ctest

for step in "$root"/scripts/test.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step")"
  bash "$step"
  phase "$(basename "$step" .sh)"
done

core=(ssh client proxyproto app session diagnose)
targets=()
subsystems='[^:]+'
if [ "${1:-}" != "--sanitizers" ]; then
  targets=(--target "${core[@]/#/tests_}")
  subsystems="($(IFS='|'; echo "${core[*]}"))"
fi
for sanitizer in address thread; do
  echo "== C++ suite under $sanitizer sanitizer"
  sbuild="$(VORN_SANITIZE=$sanitizer build "${targets[@]}")"
  phase "$sanitizer build"
  # GLib and libsecret (reached through the keyring) are not built for the sanitizers;
  # the suppressions name only their own internals.
  supp="$root/tests/session"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$supp/lsan.supp:fast_unwind_on_malloc=0" \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$supp/tsan.supp" \
    run_ctest "$sbuild" "$subsystems" 'gui|bench'
  phase "$sanitizer ctest"
done
