#!/usr/bin/env bash
# Starts the real program under a virtual X server and checks what a user
# sees first: the main window's caption and client size, and the Warning box
# in front of it. Skips (77) when Xvfb or the X tools are missing.
set -uo pipefail
program=$1
make_demo=$2
for tool in xvfb-run xwininfo xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make_demo" "$work/demo" >/dev/null || exit 1

cat >"$work/check.sh" <<'CHECK'
set -u
program=$1
# xvfb-run may hand over before the server takes clients; on a busy
# machine the program would then find no display at all.
for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
xwininfo -root >/dev/null 2>&1 || { echo "the X server did not come up"; exit 75; }
TABLESMITH_ENGINE_CONFIG=$2 "$program" &
pid=$!
fail() { echo "FAIL: $*"; xwininfo -root -tree | head -40; kill $pid; exit 1; }
main=""
for _ in $(seq 100); do
  main=$(xdotool search --name '^Tablesmith  \(Pack, Reindex or Backup Database Tables \)$' 2>/dev/null | head -1)
  warning=$(xdotool search --name '^Warning$' 2>/dev/null | head -1)
  [ -n "$main" ] && [ -n "$warning" ] && break
  sleep 0.1
done
[ -n "$main" ] || fail "no main window"
[ -n "$warning" ] || fail "no Warning box"
size=$(xwininfo -id "$main" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
[ "$size" = "428x326" ] || fail "client area is $size"
# xwininfo lists top-level windows from the top of the stack down.
order=$(xwininfo -root -children | awk '/^ +0x/{print $1}')
pos_main=$(echo "$order" | grep -n -i "$(printf '0x%x' "$main")" | cut -d: -f1)
pos_box=$(echo "$order" | grep -n -i "$(printf '0x%x' "$warning")" | cut -d: -f1)
[ -n "$pos_main" ] && [ -n "$pos_box" ] && [ "$pos_box" -lt "$pos_main" ] || fail "the Warning box is not in front"
echo "main window 428x326 with its caption; Warning box in front"
xdotool windowfocus "$warning" key Return
sleep 0.5
xdotool search --name '^Warning$' >/dev/null 2>&1 && fail "the Warning box did not close"
kill -0 $pid || fail "the program ended"
kill $pid
wait $pid 2>/dev/null
exit 0
CHECK
for attempt in 1 2; do
  xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/check.sh" "$program" "$work/demo/engine.ini"
  status=$?
  [ $status -eq 75 ] || break
done
exit $status
