#!/bin/bash
# usage: bench/foxpro/run.sh BUILD_DIR [RECORDS]
#
# Packs and reindexes a Visual FoxPro table of RECORDS records (default
# 1,000,000) with memos and a 4-tag structural .CDX through
# BUILD_DIR/tools/tablesmith-engine, and times them beside `cp` + `sync` of
# the family and `sort` of the four tags' key columns. Each figure is the
# median of three runs on a fresh copy, warm page cache; peak memory is the
# maximum resident size that GNU time reports.
set -euo pipefail
build=$(cd "$1" && pwd)
records=${2:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
engine="$build/tools/tablesmith-engine"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

c++ -std=c++20 -O2 -I"$root" "$here/make_foxpro_bench.cpp" \
  "$build/engine/libtablesmith_engine_testing.a" "$build/engine/libtablesmith_collation.a" -L"$build/engine" \
  -ltablesmith-engine -Wl,-rpath,"$build/engine" -o "$work/make_foxpro_bench"

now() { date +%s.%N; }
median() { sort -g | sed -n 2p; }
measure() {
  local start end
  start=$(now)
  /usr/bin/time -f "%M" -o "$work/mem" "$@" > /dev/null
  end=$(now)
  echo "$(echo "$end - $start" | bc) $(cat "$work/mem")"
}

src="$work/src"
mkdir "$src"
"$work/make_foxpro_bench" "$src" "$records"
mv "$src/keys.txt" "$work/keys.txt"
nocdx="$work/nocdx"
mkdir "$nocdx"
cp "$src/FBENCH.FPT" "$nocdx/"
# The same table without its structural index: flag byte 28 cleared.
cp "$src/FBENCH.DBF" "$nocdx/"
printf '\x02' | dd of="$nocdx/FBENCH.DBF" bs=1 seek=28 conv=notrunc status=none
: > "$work/cpsync"; : > "$work/pack"; : > "$work/packcdx"; : > "$work/reindex"; : > "$work/sort"
for run in 1 2 3; do
  rm -rf "$work/copy"
  start=$(now); cp -r "$src" "$work/copy"; sync "$work"/copy/*; end=$(now)
  echo "$end - $start" | bc >> "$work/cpsync"
  measure "$engine" pack "$work/copy/FBENCH.DBF" >> "$work/packcdx"
  "$engine" check "$work/copy/FBENCH.DBF" > /dev/null
  rm -rf "$work/copy"; cp -r "$nocdx" "$work/copy"
  measure "$engine" pack "$work/copy/FBENCH.DBF" >> "$work/pack"
  rm -rf "$work/copy"; cp -r "$src" "$work/copy"
  measure "$engine" reindex "$work/copy/FBENCH.DBF" >> "$work/reindex"
  start=$(now)
  for column in 1 2 3 4; do
    LC_ALL=C sort -k"$column,$column" "$work/keys.txt" > /dev/null
  done
  end=$(now)
  echo "$end - $start" | bc >> "$work/sort"
done
cpsync=$(median < "$work/cpsync")
pack=$(cut -d' ' -f1 "$work/pack" | median)
packcdx=$(cut -d' ' -f1 "$work/packcdx" | median)
reindex=$(cut -d' ' -f1 "$work/reindex" | median)
sorted=$(median < "$work/sort")
printf "records %s: cp+sync %.2f s; pack %.2f s (%.2fx, target 1.5x); pack with .CDX %.2f s (%.2fx, target 3x)\n" \
  "$records" "$cpsync" "$pack" "$(echo "$pack / $cpsync" | bc -l)" "$packcdx" "$(echo "$packcdx / $cpsync" | bc -l)"
printf "reindex %.2f s, sort of the keys %.2f s (%.2fx, target 0.5x)\n" "$reindex" "$sorted" \
  "$(echo "$reindex / $sorted" | bc -l)"
printf "peak memory: pack %d MB, pack with .CDX %d MB, reindex %d MB\n" \
  "$(( $(cut -d' ' -f2 "$work/pack" | sort -g | tail -1) / 1024 ))" \
  "$(( $(cut -d' ' -f2 "$work/packcdx" | sort -g | tail -1) / 1024 ))" \
  "$(( $(cut -d' ' -f2 "$work/reindex" | sort -g | tail -1) / 1024 ))"
