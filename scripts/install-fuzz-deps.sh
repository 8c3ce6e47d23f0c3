#!/bin/sh
# Installs the Debian 12 packages the fuzzing build needs (clang 14 and its runtime, which holds
# libFuzzer), only those missing; the agent's own build dependencies come from install-deps.sh.
# Safe to run again: with everything present it changes nothing and does not touch the network.
set -eu

PACKAGES="clang-14 libclang-rt-14-dev"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-fuzz-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
echo "install-fuzz-deps: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
