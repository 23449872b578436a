#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the sources of the libraries, the programs,
# the benchmarks and the fuzz targets (not the tests), with the compile commands of a configured
# build (default: build/, built, so that the monitor's generated sources are there); fails when
# any file has a finding. About three minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
if [ ! -f "$build/compile_commands.json" ]; then
    echo "no $build/compile_commands.json: configure the build first (cmake -S . -B $build)" >&2
    exit 1
fi
# The sources the build compiles, less the tests and the files the build writes itself.
root=$(pwd)
run-clang-tidy -quiet -j "$jobs" -p "$build" \
    "^$root/(bench|boot|core|fuzz|monitor|platform|server|xbase)/.*\\.(c|cpp)\$"
