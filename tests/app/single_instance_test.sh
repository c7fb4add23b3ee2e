#!/usr/bin/env bash
# Two launches on one configuration folder under a virtual display: the second shows the
# first one's window (hidden beforehand) and exits 0, leaving one window; a launch for
# WebDriver is refused instead; a launch with another folder gets a window of its own.
set -euo pipefail
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/inner.sh" <<INNER
set -euo pipefail
# No service behind it: the window must not wait on one.
export VORN_ADDR=http://127.0.0.1:9 XDG_CONFIG_HOME="$work/a"
windows() { xdotool search --onlyvisible --name '^Vorn Desktop\$' 2>/dev/null | wc -l; }
wait_windows() {  # count
  for i in \$(seq 1 240); do [ "\$(windows)" = "\$1" ] && return 0; sleep 0.25; done
  echo "FAIL: \$(windows) windows, wanted \$1"; cat "$work"/*.log; exit 1
}
"$program" > "$work/first.log" 2>&1 &
first=\$!
wait_windows 1
xdotool windowunmap "\$(xdotool search --onlyvisible --name '^Vorn Desktop\$')"
wait_windows 0
"$program" > "$work/second.log" 2>&1 || { echo "FAIL: second launch exited \$?"; cat "$work/second.log"; exit 1; }
wait_windows 1
grep -q "Another launch asked to show the window" "$work/first.log" || { echo "FAIL: first not asked"; exit 1; }

if "$program" --automation > "$work/driven.log" 2>&1; then echo "FAIL: automation launch ran"; exit 1; fi
grep -q "^Error: another Vorn Desktop is running with the configuration folder $work/a/vorn-desktop\$" "$work/driven.log" ||
  { echo "FAIL: automation launch said:"; cat "$work/driven.log"; exit 1; }

XDG_CONFIG_HOME="$work/b" "$program" > "$work/other.log" 2>&1 &
other=\$!
wait_windows 2
kill -TERM \$first \$other
wait \$first || { echo "FAIL: first exited \$?"; exit 1; }
wait \$other || { echo "FAIL: other exited \$?"; exit 1; }
INNER

xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/inner.sh"
[ ! -e "$work/a/vorn-desktop/instance.sock" ] || { echo "FAIL: socket left behind"; exit 1; }
echo "PASS: one program per configuration folder"
