#!/usr/bin/env bash
# Runs every fuzz target in the given folder for a bounded number of inputs, starting from its
# kept corpus (fuzz/corpus/<target>), in a scratch copy so that the kept corpus does not grow.
set -euo pipefail
bin=$(cd "${1:?usage: run-fuzzers.sh BIN_DIR [RUNS]}" && pwd)
runs=${2:-${FUZZ_RUNS:-20000}}
root="$(cd "$(dirname "$0")/.." && pwd)"
shopt -s nullglob
count=0
for target in "$bin"/fuzz_*; do
    name=$(basename "$target")
    work=$(mktemp -d)
    if [ -d "$root/fuzz/corpus/$name" ]; then
        cp -r "$root/fuzz/corpus/$name/." "$work/"
    fi
    echo "-- $name ($runs runs)"
    if ! (cd "$work" && "$target" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        "$work" >"$work.log" 2>&1); then
        cat "$work.log"
        echo "fuzz target $name failed" >&2
        exit 1
    fi
    tail -n 2 "$work.log"
    rm -rf "$work" "$work.log"
    count=$((count + 1))
done
echo "fuzz targets run: $count"
