#!/usr/bin/env bash
# Installs the build into a folder of its own and checks the monitor's menu entry there with the
# desktop's own validator: the entry must load on the desktops its users have, and name the
# window class the program sets, so that docks match the window to it.
# Usage: check-desktop-entry.sh <build dir> <scratch folder>
set -euo pipefail
build=$1
root=$2
if ! command -v desktop-file-validate >/dev/null; then
    echo "desktop-file-validate is not installed" >&2
    exit 77
fi
rm -rf "$root"
cmake --install "$build" --prefix "$root/prefix" >/dev/null
entry="$root/prefix/share/applications/presendo-server-monitor.desktop"
desktop-file-validate "$entry"
grep -qx 'StartupWMClass=PresendoServerMonitor' "$entry"
grep -qx "Exec=$root/prefix/PresendoServerMonitor" "$entry"
echo "desktop entry valid: $entry"
