#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (or
# $TABLESMITH_FUZZ_BUILD_DIR) and runs each of them for SECONDS (default 600),
# one after the other, on the corpus in build-fuzz/corpus/<target>/, seeded
# from ../shared/fixtures and tables the engine's writer makes. A target that
# finds a fault does not stop the others; the script fails at the end.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Targets: dbf dbt mdx ndx nearby_index key_expression paradox_db paradox_companion config
#          fpt cdx fox_key_expression idx
# A finding's input is saved as build-fuzz/crash-* (or leak-*, timeout-*).
# The table copies go to /dev/shm (or $TABLESMITH_FUZZ_TMPDIR) when it is
# writable. Installs clang and its runtime when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
all_targets=(dbf dbt mdx ndx nearby_index key_expression paradox_db paradox_companion config fpt cdx fox_key_expression idx)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
build_dir=${TABLESMITH_FUZZ_BUILD_DIR:-build-fuzz}

missing=()
for package in clang libclang-rt-14-dev cmake ninja-build libgtest-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTABLESMITH_FUZZ=ON -DTABLESMITH_BUILD_GUI=OFF -DTABLESMITH_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" --target tablesmith-fuzz-seeds \
  $(printf 'fuzz_%s ' "${targets[@]}")

corpus=$build_dir/corpus
mkdir -p "$corpus"
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$build_dir/fuzz/tablesmith-fuzz-seeds" "$seeds"

# The targets write and sync table copies; on a memory file system syncs
# cost nothing and the runs get through many more inputs.
scratch=${TABLESMITH_FUZZ_TMPDIR:-/dev/shm}
if [ -d "$scratch" ] && [ -w "$scratch" ]; then
  export TMPDIR=$scratch
fi
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$corpus/$target"
  echo "== fuzz_$target for $seconds s"
  "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -max_len=131072 -print_final_stats=1 -artifact_prefix="$build_dir/" \
    "$corpus/$target" "$seeds/$target" 2>&1 | grep -v -E '^(#[0-9]+\s+(NEW|REDUCE|pulse)|\s+NEW_FUNC)' || {
    echo "fuzz_$target found a fault; the input is in $build_dir/" >&2
    failed+=("$target")
  }
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Findings in: ${failed[*]}" >&2
  exit 1
fi
echo "No finding in ${targets[*]} ($seconds s each)"
