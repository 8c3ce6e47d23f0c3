#!/bin/sh
# The quick-start demo end to end, with the agent of an existing build tree: scripts/demo.sh --once
# must show the keys synced, sing-box's file written and checked, live connections and the key over
# its limit blocked, then end by itself. Needs root (namespaces); skipped (77) otherwise.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -u
src="$1"
build="$2"
if [ "$(id -u)" -ne 0 ]; then
  echo "demo_test: not root; the demo needs private namespaces" >&2
  exit 77
fi

out="$(DEMO_PORT=8080 timeout 150 "$src/scripts/demo.sh" --once --build-dir "$build" 2>&1)"
status=$?
printf '%s\n' "$out"
failed=0
expect() {
  if ! printf '%s\n' "$out" | grep -qE "$1"; then
    echo "demo_test: missing a line matching: $1" >&2
    failed=1
  fi
}
expect '^demo: keys synced from the local panel: (3 \(alpha, bravo, charlie\)|2 \(bravo, charlie\))$'
expect '^demo: sing-box configuration written and checked: .*/demo-run/opt/kerv-agent/sing-box/config.json'
expect '^demo: live connections: [1-9][0-9]* keys from [1-9][0-9]* source addresses$'
expect '^demo: key blocked: alpha \(2 addresses; until .+\)$'
expect '^demo: the stand-in panel received the violation report$'
expect '^  nsenter --net=/proc/[0-9]+/ns/net curl -s --noproxy "\*" http://127\.0\.0\.1:8080/api/blocked-keys$'
expect '^  cat .*/demo-run/opt/kerv-agent/sing-box/config.json$'
if [ "$status" -ne 0 ]; then
  echo "demo_test: scripts/demo.sh --once ended with status $status" >&2
  failed=1
fi
# The agent saw only the stand-ins: what it wrote is in the run directory.
if ! grep -q '"11111111-1111-4111-8111-111111111111"\|22222222-2222-4222-8222-222222222222' \
  "$build/demo-run/opt/kerv-agent/sing-box/config.json"; then
  echo "demo_test: the stand-in panel's keys are not in the written sing-box configuration" >&2
  failed=1
fi
exit "$failed"
