#!/usr/bin/env bash
# Kills the real tablesmith-engine with SIGKILL KILLS times (default 200) at
# random moments while it packs and reindexes a dBASE table of RECORDS
# records (default 1,000,000: about 270 MB with its memos and 4-tag .MDX) and
# a Paradox table of as many records with a secondary index, and checks after
# each kill that the next open leaves the family as it was before or as it
# is after, never between (tools/tests/kill_test.py says how).
#   scripts/kill-test.sh [KILLS [RECORDS [SEED]]]
# Builds the front end and the table makers into build/ (or
# $TABLESMITH_BUILD_DIR) first. The tables go under $TMPDIR. Exits non-zero
# when a kill left a family neither way.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-200}
records=${2:-1000000}
seed=${3:-$(date +%s)}
build_dir=${TABLESMITH_BUILD_DIR:-build}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABLESMITH_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build_dir" --parallel "$(nproc)" --target tablesmith-engine-cli make_bench_table make_paradox_bench
exec python3 tools/tests/kill_test.py --engine "$build_dir/tools/tablesmith-engine" \
  --make-dbase "$build_dir/tools/make_bench_table" --make-paradox "$build_dir/tools/make_paradox_bench" \
  --shared ../shared --kills "$kills" --dbase-records "$records" --paradox-records "$records" \
  --seed "$seed" --work "${TMPDIR:-/tmp}"
