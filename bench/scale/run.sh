#!/bin/bash
# usage: bench/scale/run.sh BUILD_DIR [WORK_DIR]
#
# Makes the tables of make_scale_tables.cpp in WORK_DIR (default: scale-work
# beside the repository; about 25 GB free are needed), then for each runs
# reindex, check, pack, check and copy through BUILD_DIR/tools/tablesmith-engine
# under GNU time, and prints one line a step: wall seconds and peak resident
# MB. Every step is verified, and the script stops at the first that fails:
#
# - record counts: `info` before and after the pack (the packed table
#   counts the live records of the table before);
# - `check` after the reindex, the pack and the copy;
# - the independent readers: dbf-dump's records (every live one, with its
#   memos) hashed before and after the pack; px-dump's records and its
#   check of the .PX likewise (its only complaint may be that a count above
#   level 1 stops at 65535, where the engine stores 65535 for counts past
#   16 bits); xbase-index-check on the 47-tag table after reindex and pack;
# - the copy: every file of the family equal to its source, byte for byte;
# - no scratch file of the external sort left in the table's directory.
#
# Environment: SCALE_DUMP=full (default), sample (the first 200,000 records
# of each dump) or none; SCALE_INDEX_CHECK=1 also runs xbase-index-check on
# the 2 GB dBASE table (about half an hour); SCALE_DBASE_RECORDS,
# SCALE_TAGS_RECORDS and SCALE_PARADOX_BLOCKS size the tables. The tables
# are removed at the end.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${2:-$(dirname "$root")/scale-work}
engine="$build/tools/tablesmith-engine"
tools="$root/../shared/tools"
dump=${SCALE_DUMP:-full}
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work/tables" "$work/copy" "$work/dump.jsonl"' EXIT

# The Paradox headers, block heads and values come from the engine's testing library.
c++ -std=c++20 -O2 -Wall -Wextra -I"$root" "$here/make_scale_tables.cpp" \
  "$build/engine/libtablesmith_engine_testing.a" "$build/engine/libtablesmith_collation.a" -L"$build/engine" \
  -ltablesmith-engine -Wl,-rpath,"$build/engine" -o "$work/make_scale_tables"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs "$@" under GNU time: sets $seconds and $mb (peak resident MB) and
# keeps the output in $work/out.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/out" || fail "$*"
  local kb
  read -r seconds kb < "$work/time"
  mb=$((kb / 1024))
}

row() {  # table step seconds peak_MB note
  printf "%-11s %-15s %9s %8s  %s\n" "$1" "$2" "$3" "$4" "$5" | tee -a "$work/results.txt"
}

sizes() {  # the family's files and their sizes in bytes
  local dir=$1 stem=$2
  (cd "$dir" && for f in "$stem".*; do printf "%s %s; " "$f" "$(stat -c %s "$f")"; done)
}

no_scratch() {
  local stray
  for stray in "$1"/.tablesmith-sort-*; do
    [ -e "$stray" ] && fail "a sort scratch file stayed: $stray"
  done
  return 0
}

info_count() {  # "records" or "live records" of `info`
  "$engine" info "$1" | sed -n "s/^$2: //p"
}

step() {  # table step command...: times the step and checks the table after it
  local name=$1 what=$2 path
  shift 2
  measure "$@"
  path=${*: -1}
  [ "$what" = copy ] && path=$work/copy/$(basename "$table")
  row "$name" "$what" "$seconds" "$mb" ""
  measure "$engine" check "$path"
  grep -qx clean "$work/out" || fail "check after $what of $name: $(head -3 "$work/out")"
  row "$name" "check" "$seconds" "$mb" "clean"
  no_scratch "$(dirname "$path")"
}

dump_hash() {  # the hash of an independent reader's records of a table
  local limit=cat
  [ "$dump" = sample ] && limit="head -n 200000"
  case "$1" in
    *.DBF) (set +o pipefail; "$tools/dbf-dump" "$1" | $limit | sha256sum | cut -c1-16) ;;
    *.DB)
      # px-dump checks the .PX too; its records and verdict are kept apart.
      "$tools/px-dump" --index "$1" > "$work/dump.jsonl" 2> "$work/faults" || true
      if grep -v "counts 65535 records, index block [0-9]* holds [0-9]*" "$work/faults" |
         grep -q FAULT; then
        fail "px-dump on $1: $(head -3 "$work/faults")"
      fi
      if grep -o "holds [0-9]*" "$work/faults" | awk '$2 <= 65535 {bad = 1} END {exit !bad}'; then
        fail "px-dump on $1: a count below 65536 differs: $(head -3 "$work/faults")"
      fi
      grep -q '"records_counted": '"$(info_count "$1" records)"',' "$work/dump.jsonl" ||
        fail "px-dump on $1 counts other records: $(tail -1 "$work/dump.jsonl")"
      (set +o pipefail; grep -v '^{"_' "$work/dump.jsonl" | $limit | sha256sum | cut -c1-16)
      rm -f "$work/dump.jsonl" ;;
  esac
}

# Runs one table through reindex, pack and copy. $table is its path.
run_table() {
  local name=$1 dir before_live before_hash after_hash
  dir=$(dirname "$table")
  row "$name" "files" "" "" "$(sizes "$dir" "$(basename "${table%.*}")")"
  before_live=$(info_count "$table" "live records")
  row "$name" "info" "" "" "records $(info_count "$table" records), live $before_live"

  step "$name" reindex "$engine" reindex "$table"
  if [ "$name" = tags47 ] || { [ "$name" = dbase ] && [ "${SCALE_INDEX_CHECK:-0}" = 1 ]; }; then
    measure "$tools/xbase-index-check" "$table"
    row "$name" "xbase-index-ck" "$seconds" "$mb" "$(grep -c ' keys, ' "$work/out") tags clean"
  fi
  if [ "$dump" != none ] && [ "$name" != tags47 ]; then
    start=$(date +%s.%N)
    before_hash=$(dump_hash "$table")
    row "$name" "dump" "$(echo "$(date +%s.%N) - $start" | bc | xargs printf %.2f)" "" \
      "$dump: $before_hash"
  fi

  step "$name" pack "$engine" pack "$table"
  [ "$(info_count "$table" records)" = "$before_live" ] ||
    fail "$name: the packed table counts $(info_count "$table" records), $before_live live before"
  row "$name" "files" "" "" "$(sizes "$dir" "$(basename "${table%.*}")")"
  row "$name" "info" "" "" "records $(info_count "$table" records) = live before"
  if [ "$name" = tags47 ] || { [ "$name" = dbase ] && [ "${SCALE_INDEX_CHECK:-0}" = 1 ]; }; then
    measure "$tools/xbase-index-check" "$table"
    row "$name" "xbase-index-ck" "$seconds" "$mb" "$(grep -c ' keys, ' "$work/out") tags clean"
  fi
  if [ "$dump" != none ] && [ "$name" != tags47 ]; then
    after_hash=$(dump_hash "$table")
    [ "$after_hash" = "$before_hash" ] || fail "$name: the records differ after the pack"
    row "$name" "dump" "" "" "same records after the pack"
  fi

  rm -rf "$work/copy"
  mkdir "$work/copy"
  step "$name" copy "$engine" copy "$table" "$work/copy"
  for file in "$dir"/*; do
    cmp -s "$file" "$work/copy/$(basename "$file")" || fail "$name: copy of $(basename "$file") differs"
  done
  row "$name" "cmp" "" "" "every file of the copy equals its source"
  rm -rf "$work/copy" "$dir"
}

: > "$work/results.txt"
echo "$(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB, load $(cut -d' ' -f1-3 /proc/loadavg)" |
  tee -a "$work/results.txt"
printf "%-11s %-15s %9s %8s  %s\n" table step seconds peak_MB note | tee -a "$work/results.txt"

# Makes one table and runs every step on it.
make_and_run() {  # label kind size table_file
  local label=$1 kind=$2 size=$3 file=$4
  mkdir -p "$work/tables/$kind"
  measure "$work/make_scale_tables" "$kind" "$work/tables/$kind" "$size"
  row "$label" make "$seconds" "$mb" "$(cat "$work/out")"
  table=$work/tables/$kind/$file
  run_table "$label"
}

make_and_run dbase dbase "${SCALE_DBASE_RECORDS:-9600000}" SCALE.DBF
make_and_run paradox paradox "${SCALE_PARADOX_BLOCKS:-65535}" SCALE.DB
make_and_run tags47 tags "${SCALE_TAGS_RECORDS:-100000}" TAGS47.DBF

echo "done; figures in $work/results.txt"
