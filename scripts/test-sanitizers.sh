#!/bin/sh
# Runs the test suites under the sanitizers and exits non-zero on any test failure or finding:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/): every unit test and, as root,
#      the end-to-end test, whose agent binary is built with the same sanitizers.
#   2. ThreadSanitizer (build-tsan/): the tests that run threads against each other (database,
#      configuration, logging, HTTP client, log stream, enforcer, sing-box, sync, API).
# Both builds are Debug with tests on and benchmarks off. Environment: JOBS (parallel build and
# test jobs, default nproc), SKIP_ASAN=1 / SKIP_TSAN=1 to run only one half.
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

# Tests that exercise concurrency, as a ctest regular expression over the test names.
TSAN_TESTS='^(database_test|database_keys_test|config_test|support_log_test|support_http_client_test|logstream_test|enforcer_test|singbox_test|singbox_lists_test|sync_test|sync_panel_test|api_test|api_.*_test)$'

configure() {  # build dir, sanitizers
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Debug -DKERV_BUILD_TESTS=ON -DKERV_BUILD_BENCH=OFF \
    -DKERV_SANITIZE="$2" >/dev/null
}

if [ "${SKIP_ASAN:-0}" != 1 ]; then
  echo "test-sanitizers: address,undefined" >&2
  configure "$root/build-asan" address,undefined
  cmake --build "$root/build-asan" -j "$jobs"
  (cd "$root/build-asan" && ctest --output-on-failure -j "$jobs")
fi

if [ "${SKIP_TSAN:-0}" != 1 ]; then
  echo "test-sanitizers: thread" >&2
  configure "$root/build-tsan" thread
  # Only the selected test binaries are built: the rest would cost build time for nothing.
  targets="$(cd "$root/build-tsan" && ctest -N -R "$TSAN_TESTS" | sed -n 's/^ *Test *#[0-9]*: //p')"
  if [ -z "$targets" ]; then
    echo "test-sanitizers: no thread sanitizer tests found" >&2
    exit 1
  fi
  # shellcheck disable=SC2086
  cmake --build "$root/build-tsan" -j "$jobs" --target $targets
  # Kernels with many random mmap bits give addresses outside ThreadSanitizer's fixed layout
  # ("unexpected memory mapping"); running without address randomisation avoids that.
  norandom=""
  if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    norandom="setarch $(uname -m) -R"
  fi
  (cd "$root/build-tsan" && $norandom ctest --output-on-failure -j "$jobs" -R "$TSAN_TESTS")
fi
echo "test-sanitizers: all clean" >&2
