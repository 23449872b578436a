#!/usr/bin/env bash
# The main job: builds, creates a demo database with a first administrator in a demo program
# folder of its own (with its own system dir) when there is none, and runs the server there in
# console mode. Press X (or x) to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target PresendoServer

demo="$root/demo"
mkdir -p "$demo/system"
export PRESENDO_SYSTEM_DIR="$demo/system"
# The server keeps its tables and logs in the folder of its program file.
cp build/bin/PresendoServer "$demo/PresendoServer"

admin="admin@example.test"
if [ ! -f "$demo/presendo.wdb" ]; then
    password=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 10)
    "$demo/PresendoServer" BuildDB "$admin" Demo Administrator "$password" || true
    if [ ! -f "$demo/presendo.wdb" ]; then
        echo "Could not create the demo database in $demo" >&2
        exit 1
    fi
    (umask 077 && printf '%s\n' "$password" >"$demo/admin-password.txt")
    echo "Created a demo database in $demo"
    echo "First administrator: $admin, password: $password (kept in demo/admin-password.txt)"
else
    echo "Using the demo database in $demo"
    echo "First administrator: $admin (password in demo/admin-password.txt)"
fi
echo "Board clients connect to TCP port 23079 on this machine. Press X to stop the server."
echo
cd "$demo"
exec "$demo/PresendoServer" Console
