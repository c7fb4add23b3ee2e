#!/usr/bin/env bash
# When the configuration folder cannot be made the program says why and exits non-zero,
# without opening a window.
set -uo pipefail
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config"
echo "a file, not a folder" > "$work/config/vorn-desktop"
XDG_CONFIG_HOME="$work/config" DISPLAY= WAYLAND_DISPLAY= "$program" > "$work/out" 2> "$work/err"
status=$?
[ "$status" -ne 0 ] || { echo "FAIL: exit status 0"; exit 1; }
grep -q '^Error: failed to create helper directory: ' "$work/err" || { echo "FAIL: stderr:"; cat "$work/err"; exit 1; }
[ "$("$program" --version)" = "v0.5.0" ] || { echo "FAIL: --version"; exit 1; }
"$program" --help | grep -q "^Usage: vorn-desktop" || { echo "FAIL: --help"; exit 1; }
if "$program" --no-such-flag 2>/dev/null; then echo "FAIL: an unknown flag was accepted"; exit 1; fi
echo "PASS: startup failure reported, status $status"
