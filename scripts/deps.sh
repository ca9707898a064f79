#!/usr/bin/env bash
# Installs the Debian packages that Tablesmith needs and that are missing.
#   scripts/deps.sh run    to build and run the program
#   scripts/deps.sh test   to build and run every test
# Runs apt-get as root, or through sudo.
set -euo pipefail

build_packages=(cmake ninja-build g++ pkg-config qt6-base-dev libgtest-dev libgmock-dev fonts-wine)
test_packages=(python3 python3-dbfread libdbd-xbase-perl pxlib-dev gcc util-linux
               xvfb xauth x11-utils xdotool
               firebird3.0-server-core firebird3.0-utils firebird3.0-common
               man-db groff-base bsdextrautils)

case "${1:-}" in
  run) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/deps.sh run|test" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Installing ${missing[*]} needs root or sudo." >&2; exit 1; }
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
