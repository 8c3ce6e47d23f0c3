#!/bin/sh
# Builds kerv-agent with its tests and runs every test; exits non-zero on any failure or finding.
#   1. The plain run (Debug, in build-test/): every unit test and, as root, the end-to-end tests in
#      private namespaces. It comes first so that an ordinary failure shows before the long part.
#   2. scripts/test-sanitizers.sh: AddressSanitizer + UndefinedBehaviorSanitizer over the unit tests
#      and the end-to-end suite (build-asan/), then ThreadSanitizer over the concurrency tests
#      (build-tsan/). On two cores this adds about 20 minutes to a clean checkout (two builds of
#      about 6-7 minutes each, 5 minutes of tests).
# Environment: SKIP_SANITIZERS=1 runs only the plain part; JOBS sets parallel build and test jobs
# (default nproc); SKIP_ASAN / SKIP_TSAN as in scripts/test-sanitizers.sh.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DKERV_BUILD_TESTS=ON \
  -DKERV_BUILD_BENCH=ON
cmake --build "$root/build-test" -j "$jobs"
(cd "$root/build-test" && ctest --output-on-failure -j "$jobs")

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  JOBS="$jobs" "$root/scripts/test-sanitizers.sh"
fi
