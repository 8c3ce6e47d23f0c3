#!/bin/sh
# Installs what the fuzzing build needs: the agent's build dependencies plus clang 14 and its
# runtime, which holds libFuzzer; only what is missing. The fuzz build has no tests.
set -eu
exec "$(cd "$(dirname "$0")" && pwd)/install-deps.sh" build clang-14 libclang-rt-14-dev
