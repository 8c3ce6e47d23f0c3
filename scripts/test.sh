#!/bin/sh
# Builds kerv-agent with its tests and runs every test; exits non-zero on any failure or finding.
# Git is not needed (a source tarball works as well as a clone).
#   1. The format check: every C++ file as clang-format makes it (scripts/check-format.sh); then
#      the Prometheus alert rules (packaging/prometheus/) through promtool check and test.
#   2. The plain run (the "release" preset, in build-release/): warnings are errors; every unit
#      test, the fuzz replays and, as root, the end-to-end tests in private namespaces, one ctest
#      test per case; the benchmarks are built too. It comes early so that an ordinary failure
#      shows before the long part.
#   3. The lock check (the "thread-safety" preset): the agent's code compiled by clang 14 with
#      -Wthread-safety as errors, so data marked GUARDED_BY is only touched under its mutex.
#   4. scripts/test-sanitizers.sh: AddressSanitizer + UndefinedBehaviorSanitizer over the unit tests
#      and the end-to-end suite, then ThreadSanitizer over every unit test (Debug builds, warnings
#      are errors there too).
#   5. scripts/build-arm64.sh: the arm64 Release build, its unit tests and fuzz replays under
#      qemu-user, and the arm64 package.
# Environment: SKIP_SANITIZERS=1 leaves out part 4, SKIP_ARM64=1 part 5; JOBS sets parallel build
# and test jobs (default nproc); SKIP_ASAN / SKIP_TSAN as in scripts/test-sanitizers.sh.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
"$root/scripts/install-deps.sh" test clang-14 clang-format-14

elapsed() {  # start time in seconds since the epoch
  echo "$(($(date +%s) - $1)) s"
}

"$root/scripts/check-format.sh"
promtool check rules "$root/packaging/prometheus/kerv-agent.rules.yml"
promtool test rules "$root/packaging/prometheus/kerv-agent.rules.test.yml"

started=$(date +%s)
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build-release" -j "$jobs"
echo "test: release build took $(elapsed "$started")" >&2
started=$(date +%s)
(cd "$root/build-release" && ctest --output-on-failure -j "$jobs")
echo "test: release tests took $(elapsed "$started")" >&2

started=$(date +%s)
cmake --preset thread-safety -S "$root" >/dev/null
cmake --build "$root/build-thread-safety" -j "$jobs" --target kerv-agent
echo "test: thread-safety build took $(elapsed "$started")" >&2

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  JOBS="$jobs" "$root/scripts/test-sanitizers.sh"
fi

if [ "${SKIP_ARM64:-0}" != 1 ]; then
  started=$(date +%s)
  JOBS="$jobs" "$root/scripts/build-arm64.sh"
  echo "test: arm64 build, tests and package took $(elapsed "$started")" >&2
fi
