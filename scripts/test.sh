#!/usr/bin/env bash
# The test command: installs what it needs, checks the sources' format, builds, runs every test,
# runs clang-tidy (.clang-tidy), runs the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the unit tests of threaded code under ThreadSanitizer and runs
# each fuzz target for a bounded number of inputs. Compiler warnings are errors in all four builds.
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

echo "== clang-tidy"
scripts/check-tidy.sh build

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPRESENDO_SANITIZE=ON -DPRESENDO_BENCH=OFF \
    -DPRESENDO_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$jobs")

# clang: its lock checks (-Wthread-safety) run here too. The suites labelled "threaded" only;
# the end-to-end tests run the server as a program of its own.
echo "== threaded unit tests with ThreadSanitizer"
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRESENDO_TSAN=ON \
    -DPRESENDO_BENCH=OFF -DPRESENDO_MONITOR=OFF -DPRESENDO_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target platform_tests core_tests xbase_tests server_tests
# The boot tests check what the boot program prints while it forks the services: under
# ThreadSanitizer its forked children write its unwritten output a second time, which the real
# program's children (they end with _exit) never do; they start no threads of their own.
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest -L threaded -E '^platform\.ServiceBootTest\.' --output-on-failure -j"$jobs")

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRESENDO_FUZZ=ON \
    -DPRESENDO_TESTS=OFF -DPRESENDO_BENCH=OFF -DPRESENDO_MONITOR=OFF -DPRESENDO_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
scripts/run-fuzzers.sh build-fuzz/bin
