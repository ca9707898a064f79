#!/usr/bin/env bash
# Drives the real program under a virtual X server with the mouse and keys,
# as a user would: Pack on the demo database, Backup to a typed directory,
# then Backup to the folder that DestDir's browser opens on (the program's
# current directory). The results are checked with the independent readers.
# Skips (77) when Xvfb, the X tools or the readers are missing.
set -uo pipefail
program=$(realpath "$1")
make_demo=$(realpath "$2")
tools=$(realpath "$3")
for tool in xvfb-run xwininfo xdotool python3 perl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
[ -x "$tools/dbf-dump" ] && [ -x "$tools/px-dump" ] || { echo "skipped: no readers in $tools"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make_demo" "$work/demo" >/dev/null || exit 1
mkdir "$work/before" "$work/copy" "$work/picked"
for table in "$work"/demo/DEMO/*; do
  case "$table" in
    *.dbf|*.DBF) "$tools/dbf-dump" "$table" >"$work/before/$(basename "$table").json" ;;
    *.db|*.DB) "$tools/px-dump" "$table" | tail -n +2 >"$work/before/$(basename "$table").json" ;;
  esac
done

cat >"$work/drive.sh" <<'DRIVE'
set -u
program=$1 config=$2 copy=$3 picked=$4
# xvfb-run may hand over before the server takes clients; on a busy
# machine the program would then find no display at all.
for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
xwininfo -root >/dev/null 2>&1 || { echo "the X server did not come up"; exit 75; }
(cd "$picked" && TABLESMITH_ENGINE_CONFIG=$config exec "$program") &
pid=$!
fail() { echo "FAIL: $*"; kill $pid 2>/dev/null; exit 1; }
wait_for() {  # wait_for NAME: the id of a window with that exact name
  for _ in $(seq 100); do
    id=$(xdotool search --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
answer() {  # answer NAME KEY
  id=$(wait_for "$1") || fail "no $1 box"
  xdotool windowfocus "$id" key "$2"
  sleep 0.3
}
main=$(wait_for 'Tablesmith  \(Pack, Reindex or Backup Database Tables \)') || fail "no window"
answer Warning Return
click() { xdotool mousemove --window "$main" "$1" "$2" click 1; sleep 0.3; }
double_click_first_alias() { xdotool mousemove --window "$main" 60 68 click --repeat 2 --delay 60 1; sleep 0.5; }

click 111 20            # Pack
double_click_first_alias
click 247 20            # Start
answer Confirm Return   # Yes: all tables in a batch
sleep 2
xdotool search --name '^(Error|Information|Confirm)$' >/dev/null 2>&1 && fail "a box is still open"

click 179 20            # Backup
double_click_first_alias
click 180 279           # the destination field
xdotool type --delay 20 "$copy"
click 247 20            # Start
sleep 2
xdotool search --name '^(Error|Information|Confirm)$' >/dev/null 2>&1 && fail "a box is still open"
click 179 20            # Backup
double_click_first_alias
click 377 282           # DestDir
answer 'Browse for Folder' Return   # confirm the folder it opened on
click 247 20            # Start
sleep 2
xdotool search --name '^(Error|Information|Confirm)$' >/dev/null 2>&1 && fail "a box is still open"
kill -0 $pid || fail "the program ended"
kill $pid
wait $pid 2>/dev/null
exit 0
DRIVE
for attempt in 1 2; do
  xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/drive.sh" "$program" "$work/demo/engine.ini" "$work/copy" "$work/picked"
  status=$?
  [ $status -eq 75 ] || break
done
[ $status -eq 0 ] || exit 1

status=0
for table in "$work"/demo/DEMO/*; do
  name=$(basename "$table")
  case "$name" in
    *.dbf|*.DBF)
      "$tools/dbf-dump" "$table" | cmp -s - "$work/before/$name.json" || { echo "FAIL: $name changed its live records"; status=1; }
      "$tools/dbf-dump" --deleted "$table" | grep -q '"_deleted": true' && { echo "FAIL: $name still has deleted records"; status=1; } ;;
    *.db|*.DB)
      "$tools/px-dump" "$table" | tail -n +2 | cmp -s - "$work/before/$name.json" || { echo "FAIL: $name changed its records"; status=1; }
      header=$("$tools/px-dump" "$table" | head -1)
      used=$(echo "$header" | sed -E 's/.*"used_blocks": ([0-9]+).*/\1/')
      blocks=$(echo "$header" | sed -E 's/.*"file_blocks": ([0-9]+).*/\1/')
      [ "$used" = "$blocks" ] || { echo "FAIL: $name uses $used of $blocks blocks after the pack"; status=1; } ;;
  esac
  cmp -s "$table" "$work/copy/$name" || { echo "FAIL: $name was not copied"; status=1; }
  cmp -s "$table" "$work/picked/$name" || { echo "FAIL: $name was not copied to the folder chosen with DestDir"; status=1; }
done
[ $status -eq 0 ] && echo "Pack and Backup through the window: every table packed, copied to a typed folder and to one chosen with DestDir"
exit $status
