#!/usr/bin/env bash
# Builds the program and runs it; without a display it runs under a virtual one.
#
# Without VORN_ADDR the program runs against a local demo of the service (the stand-in
# in testing/standin): started here on loopback, with the API key "demo-key" and a
# sign-in page that asks Allow or Cancel, and ended when the window closes. With
# VORN_ADDR set the program talks to that service.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
targets=(--target vorn-desktop)
[ -z "${VORN_ADDR+set}" ] && targets+=(vorn_standin)
builddir="$("$root/scripts/build.sh" "${targets[@]}" | tail -n 1)"
program="$builddir/src/app/vorn-desktop"

standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  [ -n "${work:-}" ] && rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${VORN_ADDR+set}" ]; then
  work="$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo-XXXXXX")"
  mkfifo "$work/in"
  # The stand-in reads its standard input from a pipe that only this script holds open:
  # however the script ends, the stand-in sees the end of its input and exits too.
  exec 8<>"$work/in"
  "$builddir/testing/standin/vorn-standin" --listen 127.0.0.1:0 \
    --api-key demo-key --portal ask --seed "$root/testing/standin/demo-seed.json" \
    --exit-with-stdin <"$work/in" >"$work/out" 2>"$work/standin.log" &
  standin_pid=$!
  first=""
  for _ in $(seq 1 300); do
    first="$(head -n 1 "$work/out" 2>/dev/null || true)"
    [ -n "$first" ] && break
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.1
  done
  case "$first" in
    "listening "*) VORN_ADDR="${first#listening }" ;;
    *)
      echo "The demo service did not start:" >&2
      cat "$work/standin.log" >&2
      exit 1
      ;;
  esac
  export VORN_ADDR
  cat <<MSG
Demo service running at $VORN_ADDR (it ends when the window closes).
Sign in either way:
  - with the API key   demo-key   (the link "войти по API-ключу" on the welcome screen), or
  - through the browser: the demo's sign-in page asks Allow or Cancel.
Tunnels get public addresses on this machine, such as http://127.0.0.1:41234.
MSG
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x1024x24" "$program" "$@"
else
  "$program" "$@"
fi
