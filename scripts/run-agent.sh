#!/bin/sh
# Builds a release kerv-agent and runs it in the foreground with /opt/kerv-agent/config.yaml,
# which is created from packaging/config.example.yaml only when no configuration is there yet.
# It installs only what building and running need (install-deps.sh build): no test tools, and no
# package that starts a service.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" build

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DKERV_BUILD_TESTS=OFF \
  -DKERV_BUILD_BENCH=OFF
cmake --build "$root/build" --target kerv-agent -j "$(nproc)"

if [ ! -e /opt/kerv-agent/config.yaml ]; then
  # Only root may look inside: the configuration holds the Reality private key.
  install -d -m 0700 /opt/kerv-agent
  install -m 0600 "$root/packaging/config.example.yaml" /opt/kerv-agent/config.yaml
  echo "run-agent: wrote /opt/kerv-agent/config.yaml from the example; edit it for this server" >&2
fi

exec "$root/build/kerv-agent"
