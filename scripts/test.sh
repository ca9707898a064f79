#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (GUI tests offscreen),
# then builds and runs them all once more under AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/test-sanitized.sh; skipped when
# TABLESMITH_SKIP_SANITIZED=1). Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/build.sh
build_dir=${TABLESMITH_BUILD_DIR:-build}
status=0
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" \
  --timeout 600 || status=$?
if [ "${TABLESMITH_SKIP_SANITIZED:-0}" != 1 ]; then
  scripts/test-sanitized.sh || status=$?
fi
exit $status
