#!/usr/bin/env bash
# The program without a window ends through its stop hook on SIGTERM, also when the signal
# comes while it is still starting: first right after the core has started its threads,
# then while the start hook waits on a service that holds its answer back.
set -euo pipefail
program="$1"
standin="$2"
work="$(mktemp -d)"
standin_pid=""
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$standin" --listen 127.0.0.1:0 --api-key headless-key > "$work/standin.out" 2> "$work/standin.log" &
standin_pid=$!
for i in $(seq 1 200); do
  grep -q '^listening ' "$work/standin.out" 2>/dev/null && break
  sleep 0.1
done
addr="$(sed -n 's/^listening //p' "$work/standin.out")"
[ -n "$addr" ] || { echo "FAIL: the stand-in did not start"; cat "$work/standin.log"; exit 1; }
port="${addr##*:}"

# No session bus: the API key lives in the state database, where the test can put it.
run_env=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/run" HOME="$work"
         XDG_CONFIG_HOME="$work/config" VORN_ADDR="$addr" VORN_LOG_LEVEL=debug)
mkdir -p "$work/run"
state="$work/config/vorn-desktop/state.sql"

# wait_for FILE PATTERN WHAT: a guard against hanging, not a timing check.
wait_for() {
  for i in $(seq 1 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: never saw $3"; cat "$1"; exit 1
}

# expect_clean_end PID LOG: exit status 0, after the whole exit sequence.
expect_clean_end() {
  local status=0
  wait "$1" || status=$?
  [ "$status" = 0 ] || { echo "FAIL: exited with status $status"; cat "$2"; exit 1; }
  grep -q 'Closing' "$2" && grep -q 'Closed' "$2" ||
    { echo "FAIL: the exit sequence did not run"; cat "$2"; exit 1; }
}

# 1. SIGTERM as soon as the core's threads (instance server, network watcher) exist.
"${run_env[@]}" "$program" --headless > "$work/first.log" 2>&1 &
pid=$!
wait_for "$work/first.log" 'State file' "the core starting"
kill -TERM "$pid"
expect_clean_end "$pid" "$work/first.log"
echo "ok: SIGTERM during the core's start"

# 2. Signed in with an API key; the service holds the answer to the restore's user request
# far longer than the test waits.
[ -f "$state" ] || { echo "FAIL: no state database"; exit 1; }
sqlite3 "$state" "INSERT INTO desktop_config (name, value, created_at, updated_at)
                  VALUES ('token', 'headless-key', 0, 0)"
curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"path": "v1/internal/cli", "code": "ServiceUnavailable", "times": 1, "delay_ms": 300000}' \
  "$addr/control/fail" > /dev/null
"${run_env[@]}" "$program" --headless > "$work/second.log" 2>&1 &
pid=$!
# The held request is the program's first connection to the service.
for i in $(seq 1 600); do
  [ -n "$(ss -Htn state established "( dport = :$port )")" ] && break
  sleep 0.1
done
[ -n "$(ss -Htn state established "( dport = :$port )")" ] ||
  { echo "FAIL: the start hook never asked the service"; cat "$work/second.log"; exit 1; }
kill -TERM "$pid"
# Far less than the held answer's delay: a program that waited for it would still run.
for i in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && { echo "FAIL: still waiting on the service"; cat "$work/second.log"; kill -KILL "$pid"; exit 1; }
expect_clean_end "$pid" "$work/second.log"
# Recorded when it ended: status 0 is a request whose client hung up before the answer.
held="$(curl -sf "$addr/control/requests?path=v1/internal/cli")"
echo "$held" | grep -q '"path":"v1/internal/cli".*"status":0' ||
  { echo "FAIL: the user request was not the one held: $held"; exit 1; }
echo "ok: SIGTERM while the start hook waits on the service"
echo "PASS: headless exit"
