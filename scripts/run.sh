#!/usr/bin/env bash
# Installs what is missing, builds, creates the demo database if there is
# none, and starts Tablesmith on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
scripts/build.sh
build_dir=${TABLESMITH_BUILD_DIR:-build}

demo_dir="$PWD/$build_dir/demo"
"$build_dir/tools/tablesmith-make-demo" "$demo_dir" >/dev/null
# The demo aliases, unless you chose an alias file of your own.
export TABLESMITH_ENGINE_CONFIG=${TABLESMITH_ENGINE_CONFIG:-$demo_dir/engine.ini}
echo "Aliases from $TABLESMITH_ENGINE_CONFIG"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<TEXT
Tablesmith is a windowed program and needs a display, but neither DISPLAY nor
WAYLAND_DISPLAY is set. Start it from a desktop session, or under a virtual X
server (package xvfb):
  xvfb-run -a scripts/run.sh
TEXT
  exit 1
fi
exec "$build_dir/app/tablesmith"
