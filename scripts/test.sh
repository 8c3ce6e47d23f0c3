#!/bin/sh
# Builds kerv-agent with its tests (Debug, in build-test/) and runs every test: the unit tests
# and, as root, the end-to-end tests in private namespaces. Exits non-zero on any failure.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DKERV_BUILD_TESTS=ON \
  -DKERV_BUILD_BENCH=ON
cmake --build "$root/build-test" -j "$(nproc)"
cd "$root/build-test"
ctest --output-on-failure -j "$(nproc)"
