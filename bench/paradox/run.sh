#!/bin/bash
# usage: bench/paradox/run.sh BUILD_DIR [RECORDS [SORT_ORDER ID]]
#
# Packs and reindexes a keyed Paradox table of RECORDS records (default
# 1,000,000) with 2 KB and 16 KB blocks, a third of the blocks half empty and
# one secondary index, its chain visiting the blocks in shuffled order (the
# worst case) and front to back, through BUILD_DIR/tools/tablesmith-engine, and times
# them beside `cp` of the family and `sort` of the index keys. Each figure is
# the median of five runs on a fresh copy, warm page cache: wall seconds,
# and for pack and reindex also CPU seconds (user + system), and the pack's
# median over that of cp+sync. Peak memory is
# the maximum resident size that GNU time reports. The pack is the front
# end's: it keeps the secondary index once it has proved it against the
# data, rewriting its hints.
set -euo pipefail
build=$(cd "$1" && pwd)
records=${2:-1000000}
# The sort order the table's header names (ascii, 0 unless given).
order=("${3:-ascii}" "${4:-0}")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
engine="$build/tools/tablesmith-engine"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

c++ -std=c++20 -O2 -I"$root" "$here/make_paradox_bench.cpp" \
  "$build/engine/libtablesmith_engine_testing.a" "$build/engine/libtablesmith_collation.a" -L"$build/engine" \
  -ltablesmith-engine -Wl,-rpath,"$build/engine" -o "$work/make_paradox_bench"

now() { date +%s.%N; }
median() { sort -g | sed -n 3p; }
# Runs "$@" and prints "seconds peak_kb cpu_seconds".
measure() {
  local start end
  start=$(now)
  /usr/bin/time -f "%M %U %S" -o "$work/mem" "$@" > /dev/null
  end=$(now)
  read -r kb user system < "$work/mem"
  echo "$(echo "$end - $start" | bc) $kb $(echo "$user + $system" | bc)"
}

printf "%-8s %-6s %-6s %6s %7s %6s %7s %10s %7s %8s %6s %7s %7s\n" chain block blocks cp cp+sync pack pack_cpu pack/cpsync reindex reidx_cpu sort pack_MB reidx_MB
for layout in "shuffled 2048" "shuffled 16384" "ordered 2048" "ordered 16384"; do
  read -r chain block <<< "$layout"
  src="$work/src-$chain-$block"
  mkdir "$src"
  "$work/make_paradox_bench" "$src" "$records" "$block" "$chain" "${order[@]}"
  # The keys for sort lie outside the family, which alone is copied.
  mv "$src/keys.txt" "$work/keys.txt"
  blocks=$(od -An -tu2 -j12 -N2 "$src/PBENCH.DB" | tr -d ' ')
  : > "$work/cp"; : > "$work/cpsync"; : > "$work/pack"; : > "$work/reindex"; : > "$work/sort"
  for run in 1 2 3 4 5; do
    rm -rf "$work/copy"
    measure cp -r "$src" "$work/copy" | cut -d' ' -f1 >> "$work/cp"
    rm -rf "$work/copy"
    start=$(now); cp -r "$src" "$work/copy"; sync "$work"/copy/*; end=$(now)
    echo "$end - $start" | bc >> "$work/cpsync"
    measure "$engine" pack "$work/copy/PBENCH.DB" >> "$work/pack"
    "$engine" check "$work/copy/PBENCH.DB" > /dev/null
    rm -rf "$work/copy"; cp -r "$src" "$work/copy"
    measure "$engine" reindex "$work/copy/PBENCH.DB" >> "$work/reindex"
    "$engine" check "$work/copy/PBENCH.DB" > /dev/null
    measure env LC_ALL=C sort "$work/keys.txt" | cut -d' ' -f1 >> "$work/sort"
  done
  cpsync=$(median < "$work/cpsync")
  pack=$(cut -d' ' -f1 "$work/pack" | median)
  printf "%-8s %-6s %-6s %6.3f %7.3f %6.3f %7.3f %10.2f %7.3f %8.3f %6.3f %7d %7d\n" "$chain" "$block" "$blocks" \
    "$(median < "$work/cp")" "$cpsync" "$pack" "$(cut -d' ' -f3 "$work/pack" | median)" \
    "$(echo "$pack / $cpsync" | bc -l)" \
    "$(cut -d' ' -f1 "$work/reindex" | median)" "$(cut -d' ' -f3 "$work/reindex" | median)" \
    "$(median < "$work/sort")" \
    "$(( $(cut -d' ' -f2 "$work/pack" | sort -n | tail -1) / 1024 ))" \
    "$(( $(cut -d' ' -f2 "$work/reindex" | sort -n | tail -1) / 1024 ))"
  rm -rf "$src"
done
