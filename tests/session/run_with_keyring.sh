#!/usr/bin/env bash
# Runs a test program against a real Secret Service: a private D-Bus session with a
# gnome-keyring-daemon whose fresh "login" keyring lives in a throwaway home and is
# unlocked with a password given on standard input.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: run scripts/setup.sh" >&2
    exit 1
  fi
done

# GLib and libsecret are not built for the sanitizers: unless the caller says otherwise,
# their own internals are suppressed (see lsan.supp and tsan.supp beside this script).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/lsan.supp:fast_unwind_on_malloc=0}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tsan.supp}"

home="$(mktemp -d "${TMPDIR:-/tmp}/vorn-keyring-XXXXXX")"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/data" "$home/config" "$home/cache" "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
# No display: the keyring must never try to show a prompt.
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# The daemon runs in the foreground of a job of ours, so it ends with the program, and
# inherits no descriptor but its standard ones: a caller that reads our output until
# end of file (CTest, a build step listing the tests) must not wait for the daemon too.
dbus-run-session -- bash -c '
  set -euo pipefail
  keyring=""
  trap '"'"'[ -z "$keyring" ] || { kill "$keyring" && wait "$keyring"; } 2>/dev/null || true'"'"' EXIT
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd="${fd##*/}"
      [ "$fd" -le 2 ] || eval "exec $fd>&-"
    done
    exec gnome-keyring-daemon --foreground --unlock --components=secrets \
      < <(printf "%s" "test-keyring-password") >/dev/null 2>&1
  ) &
  keyring=$!
  gdbus wait --session --timeout 20 org.freedesktop.secrets
  "$@"  # exits with its status; the trap still stops the daemon
' vorn-keyring "$@"
