#!/bin/sh
# Installs the Debian 12 packages kerv-agent needs to build, test and run, only those missing.
# Safe to run again: with everything present it changes nothing and does not touch the network.
# Further package names given as arguments are installed the same way (install-fuzz-deps.sh).
set -eu

PACKAGES="build-essential cmake pkg-config g++ libsqlite3-dev libgtest-dev libgmock-dev \
libbenchmark-dev libcurl4-openssl-dev libsimdjson-dev libyaml-cpp-dev libcpp-httplib-dev \
libsodium-dev libre2-dev libfmt-dev libsystemd-dev libboost1.81-dev libssl-dev prometheus-cpp-dev \
iproute2 iputils-ping openssl curl prometheus $*"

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
  echo "install-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
