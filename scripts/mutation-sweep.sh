#!/usr/bin/env bash
# Runs COUNT (default 5000) damaged copies of the shared fixtures and the demo
# tables through info, check, reindex, pack and copy of tablesmith-engine
# (tools/tests/mutation_sweep.py says what it checks), then prints a summary.
#   scripts/mutation-sweep.sh [COUNT [SEED]]
# Builds the front end and the demo maker into build/ (or $TABLESMITH_BUILD_DIR)
# first; TABLESMITH_SWEEP_SANITIZED=1 builds them with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-sweep-sanitized/ instead. SEED defaults
# to the current time; the summary names it and the case of every violation,
# whose damaged input stays in <build dir>/mutation-sweep-<SEED>/kept/.
# Exits non-zero on a violation.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-5000}
seed=${2:-$(date +%s)}

configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABLESMITH_BUILD_GUI=OFF)
if [ "${TABLESMITH_SWEEP_SANITIZED:-0}" = 1 ]; then
  build_dir=${TABLESMITH_BUILD_DIR:-build-sweep-sanitized}
  flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  configure+=(-DTABLESMITH_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$flags"
              -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
              -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  build_dir=${TABLESMITH_BUILD_DIR:-build}
fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" "${configure[@]}" >/dev/null
fi
cmake --build "$build_dir" --parallel "$(nproc)" --target tablesmith-engine-cli tablesmith-make-demo

work="$build_dir/mutation-sweep-$seed"
python3 tools/tests/mutation_sweep.py --engine "$build_dir/tools/tablesmith-engine" \
  --make-demo "$build_dir/tools/tablesmith-make-demo" --count "$count" --seed "$seed" \
  --work "$work" --timeout 20
