#!/bin/sh
# The inside of scripts/demo.sh, run by it through `unshare --mount --net` as root: private
# directories bound over /opt and /tmp, a loopback of its own, the stand-ins and the real agent.
#   namespace.sh RUN_DIR PORT ONCE
# RUN_DIR (on the host) holds opt/ and tmp/, prepared by demo.sh with the binaries and stand-ins in
# opt/kerv-demo/. PORT is the agent's API port. ONCE=1 ends everything once the summary shows a
# key blocked (exit 0), or fails after a deadline.
# The summary steps and the trap handlers are called indirectly.
# shellcheck disable=SC2317
set -eu

run="$1"
port="$2"
once="$3"
panel_port=8081
server_id=demo-node
ns_pid=$$
state=/opt/kerv-demo/state
summary_deadline=90

# Proxy settings would send the agent's and curl's loopback requests elsewhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY NOTIFY_SOCKET \
  WATCHDOG_USEC WATCHDOG_PID LISTEN_FDS LISTEN_PID

mount --bind "$run/opt" /opt
mount --bind "$run/tmp" /tmp
ip link set lo up
cd /

pids=""
cleanup() {
  trap - INT TERM EXIT
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  umount /tmp /opt 2>/dev/null || true
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup' EXIT

get() { curl -s --max-time 3 "http://127.0.0.1:$port$1"; }
wait_for() {  # seconds, then a command; true once the command succeeds
  n=$(($1 * 5)); shift
  while [ "$n" -gt 0 ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    n=$((n - 1)); sleep 0.2
  done
  return 1
}
fail() {
  echo "demo: $*" >&2
  echo "demo: last lines of the agent's log ($run/opt/kerv-demo/agent.log):" >&2
  tail -n 20 /opt/kerv-demo/agent.log >&2 || true
  exit 1
}

/opt/kerv-demo/bin/kerv-demo-standins --panel-port "$panel_port" --server-id "$server_id" \
  > /opt/kerv-demo/standins.log 2>&1 &
pids="$!"
# It says so once both of its ports are bound.
wait_for 10 grep -q '^standins: panel on' /opt/kerv-demo/standins.log ||
  fail "the stand-in panel did not start (see $run/opt/kerv-demo/standins.log)"

cat > /opt/kerv-agent/config.yaml <<YAML
# Written by scripts/demo.sh: the agent against local stand-ins in a private network namespace.
server:
  port: "$port"
  whitelist_ips:
    - 127.0.0.1
singbox:
  config_path: /opt/kerv-agent/sing-box/config.json
  binary_path: /opt/kerv-demo/fakebin/sing-box
  server_ip: 127.0.0.1
  server_port: 443
  server_name: example.com
vantor:
  url: http://127.0.0.1:$panel_port
  server_id: $server_id
database:
  path: /opt/kerv-agent/kerv.db
YAML
chmod 600 /opt/kerv-agent/config.yaml

# TMPDIR keeps SQLite's temporary files (VACUUM) in the private /tmp rather than /var/tmp.
PATH="/opt/kerv-demo/fakebin:$PATH" TMPDIR=/tmp /opt/kerv-demo/bin/kerv-agent \
  > /opt/kerv-demo/agent.log 2>&1 &
agent=$!
pids="$agent $pids"
wait_for 30 curl -sf "http://127.0.0.1:$port/check" || fail "the agent's /check did not answer"

in_ns="nsenter --net=/proc/$ns_pid/ns/net"
cat <<TEXT
demo: the agent runs in private namespaces (pid $ns_pid), its API on 127.0.0.1:$port there.
demo: look at it from another terminal, as root:
  $in_ns curl -s --noproxy "*" http://127.0.0.1:$port/check
  $in_ns curl -s --noproxy "*" http://127.0.0.1:$port/api/users
  cat $run/opt/kerv-agent/sing-box/config.json
  $in_ns curl -s --noproxy "*" http://127.0.0.1:$port/api/keys/connections
  $in_ns curl -s --noproxy "*" http://127.0.0.1:$port/api/blocked-keys
  $in_ns curl -s --noproxy "*" http://127.0.0.1:$port/metrics
demo: logs: $run/opt/kerv-demo/agent.log (the agent), $run/opt/kerv-demo/standins.log (panel, Clash API)
TEXT

# The live summary, from the agent's own API and the stand-ins' records; each line is printed once.
names() { grep -o '"router_name":"[^"]*"' | cut -d'"' -f4 | paste -sd, - | sed 's/,/, /g'; }
keys_line() {
  users="$(get /api/users)"
  count="$(printf '%s' "$users" | grep -o '"count":[0-9]*' | head -n1 | cut -d: -f2)"
  [ "${count:-0}" -gt 0 ] || return 1
  echo "demo: keys synced from the local panel: $count ($(printf '%s' "$users" | names))"
}
file_line() {
  [ -s /opt/kerv-agent/sing-box/config.json ] && grep -q '^check' "$state/sing-box.log" &&
    grep -q 'sing-box' "$state/systemctl.log" || return 1
  echo "demo: sing-box configuration written and checked: $run/opt/kerv-agent/sing-box/config.json" \
    "(checked by the stand-in sing-box, then systemctl $(tail -n1 "$state/systemctl.log"))"
}
connections_line() {
  conns="$(get /api/keys/connections)"
  keys="$(printf '%s' "$conns" | grep -o '"count":[0-9]*' | wc -l)"
  [ "$keys" -gt 0 ] || return 1
  addresses="$(printf "%s" "$conns" | grep -o '"count":[0-9]*' | cut -d: -f2 |
    awk '{s += $1} END {print s}')"
  echo "demo: live connections: $keys keys from $addresses source addresses"
}
blocked_line() {
  blocked="$(get /api/blocked-keys)"
  printf '%s' "$blocked" | grep -q '"router_name"' || return 1
  echo "demo: key blocked: $(printf '%s' "$blocked" | names)" \
    "($(printf '%s' "$blocked" | grep -o '"ip_count":[0-9]*' | head -n1 | cut -d: -f2) addresses;" \
    "until $(printf '%s' "$blocked" | grep -o '"unblock_at":"[^"]*"' | head -n1 | cut -d'"' -f4))"
}

report_line() {
  grep -q "POST /api/vps/$server_id/ip-violation -> 200" /opt/kerv-demo/standins.log || return 1
  echo "demo: the stand-in panel received the violation report"
}

# In this order, the order in which they come about.
pending="keys_line file_line connections_line blocked_line report_line"
ticks=$((summary_deadline * 2))
while [ -n "$pending" ]; do
  # shellcheck disable=SC2086 # a list of function names
  set -- $pending
  if "$1"; then
    shift
    pending="$*"
    continue
  fi
  kill -0 "$agent" 2>/dev/null || fail "the agent ended"
  ticks=$((ticks - 1))
  [ "$ticks" -gt 0 ] || fail "no complete summary within ${summary_deadline}s (missing: $pending)"
  sleep 0.5
done

if [ "$once" = 1 ]; then
  exit 0
fi
echo "demo: running; the traffic poll reads the Clash API's /connections 2 minutes after start."
echo "demo: Ctrl-C ends the agent and the stand-ins."
# The agent ends on Ctrl-C as well (it is in the terminal's process group); then this is no failure.
if wait "$agent"; then
  pids="${pids#"$agent "}"
  echo "demo: stopped"
  exit 0
fi
pids="${pids#"$agent "}"
fail "the agent ended"
