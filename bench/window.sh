#!/usr/bin/env bash
# Starts the window under a virtual display with a fresh configuration folder and prints
# the time from launch to the page drawn and, after it has settled, the proportional set
# size (PSS) of the program and of each of its web processes.
# Usage: bench/window.sh [PROGRAM] [SETTLE_SECONDS]   (default build/src/app/vorn-desktop, 6)
# A figure, not a test: it asserts nothing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$(realpath "${1:-$root/build/src/app/vorn-desktop}")"
settle="${2:-6}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/inner.sh" <<INNER
set -euo pipefail
pss() { awk '/^Pss:/ {print \$2}' "/proc/\$1/smaps_rollup"; }
start=\$(date +%s.%N)
# No service behind it: only the page's own drawing is timed.
VORN_ADDR=http://127.0.0.1:9 XDG_CONFIG_HOME="$work/config" "$program" > "$work/program.log" 2>&1 &
pid=\$!
win=""
until [ -n "\$win" ]; do
  win="\$(xdotool search --onlyvisible --name '^Vorn Desktop\$' 2>/dev/null | head -n 1 || true)"
done
# The page is drawn once the window shows more than the empty view's one colour.
while [ "\$(import -window "\$win" -format '%k' info: 2>/dev/null || echo 0)" -le 2 ]; do :; done
drawn=\$(date +%s.%N)
sleep "$settle"
awk -v a="\$start" -v b="\$drawn" 'BEGIN { printf "page drawn after   %6.2f s\n", b - a }'
total=0
for p in \$pid \$(pgrep -P \$pid); do
  kb=\$(pss \$p)
  total=\$((total + kb))
  printf '%-18s %6d MB PSS\n' "\$(cat /proc/\$p/comm)" \$((kb / 1024))
done
printf '%-18s %6d MB PSS\n' total \$((total / 1024))
kill -TERM \$pid
wait \$pid || true
INNER
xvfb-run -a -s "-screen 0 1024x1024x24" bash "$work/inner.sh"
