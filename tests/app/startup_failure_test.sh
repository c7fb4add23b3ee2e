#!/usr/bin/env bash
# A program that cannot start says why and exits 1 without opening its window: on
# standard error only when there is no display, and also in a dialog when there is one
# (found by its title, closed with Escape). One case per way the state can be unusable.
# Usage: startup_failure_test.sh PROGRAM [--dialog]; without --dialog no display is used.
set -uo pipefail
program="$1"
dialog="${2:-}"
work="$(mktemp -d)"
holders=()
cleanup() {
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Each case makes a configuration home under $work/<case> and names the error it expects.
prepare() {  # case
  local folder="$work/$1/vorn-desktop"
  mkdir -p "$work/$1"
  case "$1" in
    not_a_folder)
      echo "a file, not a folder" > "$folder"
      echo '^Error: failed to create helper directory: ' ;;
    corrupt)
      mkdir -p "$folder"
      head -c 4096 /dev/urandom > "$folder/state.sql"
      echo '^Error: .*file is not a database' ;;
    locked)
      # Another program in the middle of a write that does not end.
      mkdir -p "$folder"
      sqlite3 "$folder/state.sql" "CREATE TABLE held (x)"
      python3 -c 'import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN EXCLUSIVE"); db.execute("INSERT INTO held VALUES (1)")
print("held", flush=True); time.sleep(600)' "$folder/state.sql" > "$work/$1.holder" 2>/dev/null &
      holders+=($!)
      for _ in $(seq 1 100); do grep -q held "$work/$1.holder" && break; sleep 0.1; done
      echo '^Error: .*database is locked' ;;
    in_use)
      # A program holds the folder but does not answer (hung, or of another kind).
      mkdir -p "$folder"
      python3 -c 'import fcntl, sys, time
lock = open(sys.argv[1], "w"); fcntl.flock(lock, fcntl.LOCK_EX)
print("held", flush=True); time.sleep(600)' "$folder/instance.lock" > "$work/$1.holder" 2>/dev/null &
      holders+=($!)
      for _ in $(seq 1 100); do grep -q held "$work/$1.holder" && break; sleep 0.1; done
      echo "^Error: another Vorn Desktop is running with the configuration folder $folder and cannot show its window" ;;
    foreign_folder)
      # Another user's folder: they could hold its lock and answer for this program.
      mkdir -p "$folder"
      chown 65534:65534 "$folder"
      echo "^Error: $folder: belongs to user .*(uid 65534), not to you" ;;
    foreign_state)
      mkdir -p "$folder"
      sqlite3 "$folder/state.sql" "CREATE TABLE t (x)"
      chown 65534:65534 "$folder/state.sql"
      echo "^Error: $folder/state.sql: belongs to user .*(uid 65534), not to you" ;;
  esac
}

cases=(not_a_folder corrupt locked in_use)
# Only root can give a file to another user.
[ "$(id -u)" -eq 0 ] && cases+=(foreign_folder foreign_state)
for c in "${cases[@]}"; do
  prepare "$c" > "$work/$c.want"
done

# Without a display: standard error only.
for c in "${cases[@]}"; do
  XDG_CONFIG_HOME="$work/$c" DISPLAY= WAYLAND_DISPLAY= "$program" > "$work/$c.out" 2> "$work/$c.err"
  status=$?
  [ "$status" -eq 1 ] || fail "$c: exit status $status"
  grep -q "$(cat "$work/$c.want")" "$work/$c.err" || { cat "$work/$c.err"; fail "$c: stderr"; }
done

# --automation never drives the usual configuration folder, however it is named, and
# does not even create it.
for xdg in unset "" "$work/home/.config" "$work/home/.config/"; do
  if [ "$xdg" = unset ]; then set_xdg=(-u XDG_CONFIG_HOME); else set_xdg=("XDG_CONFIG_HOME=$xdg"); fi
  env "${set_xdg[@]}" HOME="$work/home" DISPLAY= WAYLAND_DISPLAY= "$program" --automation \
    > /dev/null 2> "$work/automation.err"
  status=$?
  [ "$status" -eq 1 ] || fail "--automation with XDG_CONFIG_HOME '$xdg': exit status $status"
  grep -q "^Error: --automation runs only with XDG_CONFIG_HOME set to a folder of its own" \
    "$work/automation.err" || { cat "$work/automation.err"; fail "--automation with '$xdg': stderr"; }
  [ ! -e "$work/home/.config/vorn-desktop" ] || fail "--automation made the usual folder"
done

if [ "$dialog" != --dialog ]; then
  [ "$("$program" --version)" = "v0.5.0" ] || fail "--version"
  "$program" --help | grep -q "^Usage: vorn-desktop" || fail "--help"
  if "$program" --no-such-flag 2>/dev/null; then fail "an unknown flag was accepted"; fi
  echo "PASS: start-up failures reported on standard error"
  exit 0
fi

# With a display: the dialog as well, and the exit once it is closed.
cat > "$work/inner.sh" <<INNER
set -uo pipefail
for c in ${cases[*]}; do
  XDG_CONFIG_HOME="$work/\$c" "$program" > "$work/\$c.out" 2> "$work/\$c.err" &
  pid=\$!
  win=""
  for _ in \$(seq 1 100); do
    win="\$(xdotool search --onlyvisible --name '^Vorn Desktop could not start\$' 2>/dev/null | head -n 1)"
    [ -n "\$win" ] && break
    sleep 0.1
  done
  [ -n "\$win" ] || { echo "FAIL: \$c: no dialog"; kill \$pid; exit 1; }
  grep -q "\$(cat "$work/\$c.want")" "$work/\$c.err" || { echo "FAIL: \$c: stderr with a display"; exit 1; }
  if xdotool search --name '^Vorn Desktop\$' >/dev/null 2>&1; then echo "FAIL: \$c: a window opened"; exit 1; fi
  xdotool windowfocus --sync "\$win" key Escape
  wait \$pid
  status=\$?
  [ "\$status" -eq 1 ] || { echo "FAIL: \$c: exit status \$status after the dialog"; exit 1; }
  echo "\$c: dialog shown, status 1"
done
INNER
xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/inner.sh" || exit 1
echo "PASS: start-up failures shown in a dialog"
