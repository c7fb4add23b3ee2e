#!/usr/bin/env bash
# Starts the program under a virtual display and checks the window: its title and size,
# a screenshot of it, and that closing it ends the program cleanly with the state file in place.
set -euo pipefail
program="$1"
outdir="$2/app"
mkdir -p "$outdir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/inner.sh" <<INNER
set -euo pipefail
export XDG_CONFIG_HOME="$work/config"
"$program" > "$work/program.log" 2>&1 &
pid=\$!
line=""
for i in \$(seq 1 60); do
  line="\$(xwininfo -root -tree 2>/dev/null | grep '"Vorn Desktop"' || true)"
  [ -n "\$line" ] && break
  sleep 0.5
done
echo "window: \$line"
echo "\$line" | grep -q ' 768x768+' || { echo "FAIL: no 768x768 window titled Vorn Desktop"; cat "$work/program.log"; exit 1; }
# The screenshot is taken once the page is drawn (more than the empty view's one colour)
# and has stopped changing (fonts and the fade-in done): two captures in a row alike.
previous=""
for i in \$(seq 1 120); do
  import -window root -crop 768x768+0+0 "$work/shot.png"
  colours="\$(identify -format '%k' "$work/shot.png")"
  current="\$(md5sum < "$work/shot.png")"
  [ "\$colours" -gt 2 ] && [ "\$current" = "\$previous" ] && break
  previous="\$current"
  sleep 0.5
done
[ "\$colours" -gt 2 ] || { echo "FAIL: the page was never drawn"; cat "$work/program.log"; exit 1; }
cp "$work/shot.png" "$outdir/window.png"
kill -TERM \$pid
wait \$pid || { echo "FAIL: program exited with \$?"; cat "$work/program.log"; exit 1; }
INNER

xvfb-run -a -s "-screen 0 1024x1024x24" bash "$work/inner.sh"
state="$work/config/vorn-desktop/state.sql"
[ -f "$state" ] || { echo "FAIL: no state.sql"; exit 1; }
[ "$(stat -c %a "$state")" = "600" ] || { echo "FAIL: state.sql mode $(stat -c %a "$state")"; exit 1; }
[ "$(stat -c %a "$work/config/vorn-desktop")" = "700" ] || { echo "FAIL: folder mode"; exit 1; }
tables="$(sqlite3 "$state" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name" | tr '\n' ' ')"
echo "tables: $tables"
case "$tables" in *desktop_config*tunnel*) ;; *) echo "FAIL: tables missing"; exit 1;; esac
columns="$(sqlite3 "$state" "SELECT name FROM pragma_table_info('tunnel')" | tr '\n' ' ')"
for want in id team_id user_id protocol_handler local_addr port_or_alias last_error usages_total last_used_at created_at updated_at; do
  case " $columns " in *" $want "*) ;; *) echo "FAIL: column $want missing from: $columns"; exit 1;; esac
done
echo "PASS: window test, screenshot at $outdir/window.png"
