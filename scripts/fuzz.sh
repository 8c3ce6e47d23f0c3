#!/bin/sh
# Builds the libFuzzer targets (fuzz/, clang 14, into build-fuzz/; the "fuzz" preset), replays every regression input
# kept in fuzz/corpus/<target>/, then fuzzes each target for a bounded time. Exits non-zero when a
# regression input fails or fuzzing finds a crash, a hang (-timeout) or a leak; the input that did
# it is left in build-fuzz/artifacts/<target>/ (copy it into fuzz/corpus/<target>/ once fixed).
#
# Environment:
#   FUZZ_SECONDS  fuzzing time per target (default 60; 0 only replays the regression inputs)
#   FUZZ_TARGETS  space-separated subset of the targets (default all)
#   JOBS          parallel build jobs (default 2)
#   CXX_FUZZ      the clang++ to build with (default clang++-14)
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"
# Default: every target listed in fuzz/targets.cmake.
targets="${FUZZ_TARGETS:-$(sed -n 's/^ *\([a-z_]*\):kerv_.*/\1/p' "$root/fuzz/targets.cmake" | tr '\n' ' ')}"
jobs="${JOBS:-2}"

"$root/scripts/install-fuzz-deps.sh"

# A build directory made when fuzz/ was a project of its own cannot be reconfigured from the top.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S "$root" -B "$build" -DKERV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++-14}" >/dev/null
build_targets=""
for t in $targets; do build_targets="$build_targets fuzz_$t"; done
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $build_targets

# Findings end the run with a failing status; leaks are findings too.
export ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=""
for t in $targets; do
  bin="$build/fuzz/fuzz_$t"
  corpus="$root/fuzz/corpus/$t"
  work="$build/work/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$work" "$artifacts"

  # Every kept input once: seeds and the inputs of findings fixed earlier.
  if [ -n "$(ls -A "$corpus")" ]; then
    echo "fuzz: $t: replaying $(ls -A "$corpus" | wc -l) regression inputs" >&2
    if ! "$bin" -runs=0 "$corpus" >"$build/$t.replay.log" 2>&1; then
      echo "fuzz: $t: a regression input fails (see $build/$t.replay.log)" >&2
      failed="$failed $t"
      continue
    fi
  fi

  if [ "$seconds" -gt 0 ]; then
    echo "fuzz: $t: fuzzing for ${seconds}s" >&2
    # New inputs go to the scratch corpus; fuzz/corpus is read only. -timeout flags a hang,
    # -rss_limit_mb runaway memory.
    if ! "$bin" "$work" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -artifact_prefix="$artifacts/" -print_final_stats=1 \
        >"$build/$t.fuzz.log" 2>&1; then
      echo "fuzz: $t: finding, see $build/$t.fuzz.log and $artifacts/" >&2
      failed="$failed $t"
    fi
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz: failed:$failed" >&2
  exit 1
fi
echo "fuzz: all targets clean" >&2
