#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-sanitized/ (or $TABLESMITH_SANITIZED_BUILD_DIR) and runs every test
# (GUI tests offscreen). Exits non-zero when any test fails or a sanitizer
# reports. Leaks inside third-party libraries are suppressed by scripts/lsan.supp;
# the suppressions that matched are printed by each test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${TABLESMITH_SANITIZED_BUILD_DIR:-build-sanitized}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 900 || status=$?

# LeakSanitizer lists the suppressions it used after each run; ctest keeps
# every test's output in LastTest.log.
echo "LeakSanitizer suppressions that matched (template: runs, leaked bytes):"
awk '/^Suppressions used:/ { in_list = 1; next }
     in_list && /^-+$/ { in_list = 0; next }
     in_list && $1 ~ /^[0-9]+$/ { runs[$3]++; bytes[$3] += $2 }
     END { for (t in runs) printf "  %s: %d, %d\n", t, runs[t], bytes[t]; if (length(runs) == 0) print "  none" }' \
  "$build_dir/Testing/Temporary/LastTest.log"
exit $status
