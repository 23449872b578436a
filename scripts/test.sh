#!/usr/bin/env bash
# The test command: installs what it needs, checks the sources' format, builds, runs every test,
# runs them again under AddressSanitizer and UndefinedBehaviorSanitizer, and runs each fuzz target
# for a bounded number of inputs. Compiler warnings are errors in all three builds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

echo "== format check"
scripts/check-format.sh

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRESENDO_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPRESENDO_SANITIZE=ON -DPRESENDO_BENCH=OFF \
    -DPRESENDO_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$jobs")

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRESENDO_FUZZ=ON \
    -DPRESENDO_TESTS=OFF -DPRESENDO_BENCH=OFF -DPRESENDO_MONITOR=OFF -DPRESENDO_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
scripts/run-fuzzers.sh build-fuzz/bin
