#!/bin/sh
# Shows the agent at work on any machine, as root: builds it, then runs it in private mount and
# network namespaces against local stand-ins for the panel, sing-box, systemctl, ip, ping6 and
# sing-box's Clash API (demo/), prints how to look at it from another terminal and a live summary
# (keys synced, sing-box's file written and checked, connections seen, a key blocked). Ctrl-C ends
# everything. Nothing leaves the machine; everything written is in the build directory (the
# namespaces see BUILD/demo-run/opt and BUILD/demo-run/tmp as /opt and /tmp).
#   scripts/demo.sh [--once] [--build-dir DIR]
#   --once           end (status 0) once the summary shows a key blocked; status 1 if it does not
#                    within a deadline
#   --build-dir DIR  use kerv-agent and kerv-demo-standins already built in DIR instead of
#                    installing and building (default: build and use build-demo/)
# Environment: DEMO_PORT, the agent's API port inside the namespace (default 8080).
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build=""
once=0
while [ $# -gt 0 ]; do
  case "$1" in
    --once) once=1; shift ;;
    --build-dir) build="$(cd "$2" && pwd)"; shift 2 ;;
    *) echo "usage: scripts/demo.sh [--once] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
port="${DEMO_PORT:-8080}"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root: the demo needs private mount and network namespaces" >&2
  exit 1
fi
if [ ! -d /opt ]; then
  echo "demo: /opt is missing; the namespace binds its private copy over it" >&2
  exit 1
fi

if [ -z "$build" ]; then
  build="$root/build-demo"
  "$root/scripts/install-deps.sh" build libcpp-httplib-dev curl
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKERV_BUILD_TESTS=OFF \
    -DKERV_BUILD_BENCH=OFF -DKERV_BUILD_DEMO=ON > "$build/demo-configure.log" 2>&1 ||
    { cat "$build/demo-configure.log" >&2; exit 1; }
  echo "demo: building kerv-agent in $build ..." >&2
  cmake --build "$build" --target kerv-agent kerv-demo-standins -j "$(nproc)"
fi
for binary in kerv-agent kerv-demo-standins; do
  if [ ! -x "$build/$binary" ]; then
    echo "demo: $build/$binary is missing (build the targets kerv-agent kerv-demo-standins)" >&2
    exit 1
  fi
done

# A fresh run each time: the namespaces see opt/ and tmp/ as /opt and /tmp. The binaries are copied
# in because a build tree under /opt or /tmp is hidden once those are bound over.
run="$build/demo-run"
rm -rf "$run"
mkdir -p "$run/tmp" "$run/opt/kerv-agent/sing-box" "$run/opt/kerv-demo/bin" \
  "$run/opt/kerv-demo/fakebin" "$run/opt/kerv-demo/state"
chmod 1777 "$run/tmp"
chmod 700 "$run/opt/kerv-agent"
cp "$build/kerv-agent" "$build/kerv-demo-standins" "$root/demo/namespace.sh" "$run/opt/kerv-demo/bin/"
for name in sing-box systemctl ip ping6; do
  cp "$root/demo/fake-program.sh" "$run/opt/kerv-demo/fakebin/$name"
done

exec unshare --mount --net --propagation private sh "$run/opt/kerv-demo/bin/namespace.sh" \
  "$run" "$port" "$once"
