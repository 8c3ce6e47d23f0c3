#!/bin/sh
# Runs the test suites under the sanitizers and exits non-zero on any test failure or finding:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/): every unit test and, as root,
#      the end-to-end suite, whose agent binary is built with the same sanitizers. Findings of the
#      agent processes the suite starts are collected into files and fail the run, also when no
#      test noticed them (a leak reported at an agent's exit, say).
#   2. ThreadSanitizer (build-tsan/): every unit test and fuzz replay (the end-to-end suite's agent
#      processes are covered by the AddressSanitizer run; its harness is not under test).
# Both builds are the "asan" and "tsan" presets: Debug, warnings as errors, tests on, benchmarks
# off (they measure speed, which an instrumented build does not show, and would only add build time).
#
# The end-to-end load test (LoadTest.*) is left out of the AddressSanitizer run: its verdict is that
# the agent's resident memory stays flat for a minute, and AddressSanitizer's quarantine of freed
# memory and its shadow pages grow the resident set by design, so the bound would fail without a
# fault. Its other half, right answers under concurrency, is covered here by the remaining
# end-to-end tests and the ThreadSanitizer run, and the plain run in scripts/test.sh runs it whole.
# Set E2E_LOAD_UNDER_ASAN=1 to run it anyway (about two minutes more).
#
# Environment: JOBS (parallel build and test jobs, default nproc), SKIP_ASAN=1 / SKIP_TSAN=1 to run
# only one half.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"

# Any finding stops the process with a failing status; leaks count as findings.
ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:print_stacktrace=1:detect_leaks=1:\
detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
LSAN_OPTIONS="print_suppressions=0"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
export ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS

configure() {  # preset
  cmake --preset "$1" -S "$root" >/dev/null
}

elapsed() {  # start time in seconds since the epoch
  echo "$(($(date +%s) - $1)) s"
}

if [ "${SKIP_ASAN:-0}" != 1 ]; then
  echo "test-sanitizers: address,undefined" >&2
  started=$(date +%s)
  configure asan
  cmake --build "$root/build-asan" -j "$jobs"
  echo "test-sanitizers: address,undefined build took $(elapsed "$started")" >&2

  started=$(date +%s)
  (cd "$root/build-asan" && ctest --output-on-failure -j "$jobs")

  # The end-to-end tests run the agent as a child process; a report goes to its standard error,
  # which a test reads only when it fails. log_path sends every report to a file instead. The agent
  # runs with private tmpfs mounts over /tmp and /opt, so the files must live elsewhere.
  case "$root" in
    /tmp/* | /opt/*) reports="$(mktemp -d /var/tmp/kerv-sanitizer-reports.XXXXXX)" ;;
    *) reports="$root/build-asan/sanitizer-reports" ;;
  esac
  rm -rf "$reports"
  mkdir -p "$reports"
  skip='^$'
  [ "${E2E_LOAD_UNDER_ASAN:-0}" = 1 ] || skip='^e2e/LoadTest\.'
  status=0
  (cd "$root/build-asan" &&
    ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" \
      UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
      ctest --output-on-failure -j "$jobs" -R '^e2e/' -E "$skip") || status=$?
  if [ -n "$(find "$reports" -type f)" ]; then
    echo "test-sanitizers: findings in the end-to-end run:" >&2
    find "$reports" -type f -exec sh -c 'for f; do echo "==== $f"; cat "$f"; done' sh {} + >&2
    exit 1
  fi
  [ "$status" = 0 ] || exit "$status"
  rmdir "$reports"
  echo "test-sanitizers: address,undefined tests took $(elapsed "$started")" >&2
fi

if [ "${SKIP_TSAN:-0}" != 1 ]; then
  echo "test-sanitizers: thread" >&2
  started=$(date +%s)
  configure tsan
  # The preset leaves out the end-to-end binary: its agent processes are the AddressSanitizer run's.
  cmake --build "$root/build-tsan" -j "$jobs"
  echo "test-sanitizers: thread build took $(elapsed "$started")" >&2
  started=$(date +%s)
  # Kernels with many random mmap bits give addresses outside ThreadSanitizer's fixed layout
  # ("unexpected memory mapping"); running without address randomisation avoids that.
  norandom=""
  if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    norandom="setarch $(uname -m) -R"
  fi
  (cd "$root/build-tsan" && $norandom ctest --output-on-failure -j "$jobs")
  echo "test-sanitizers: thread tests took $(elapsed "$started")" >&2
fi
echo "test-sanitizers: all clean" >&2
