#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; does nothing when they
# are all there, so the other scripts also run without root once they are installed.
set -euo pipefail

packages=(
    cmake g++ make clang libclang-rt-14-dev clang-format clang-tidy
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-base-dev-tools libqt6test6
    python3 python3-dbfread python3-dbf pgdbf binutils locales
    xvfb xauth openbox tint2 xdotool x11-utils imagemagick wmctrl fonts-dejavu-core
    desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}) and run again." >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
