#!/bin/bash
# The HTTP front door's figures beside their baselines, each pair taken in the same minute: the
# agent's idle resident memory, GET /check (wrk -t2 -c64 and -c8) against the baseline Go server of
# the same page, and GET /api/users with 10,000 active keys (wrk -t2 -c16) against the baseline Go
# server of the same records, with the agent's peak resident memory during that run. Runs in
# private mount and network namespaces (tmpfs over /opt and /tmp, its own loopback). Needs root,
# wrk, sqlite3 and the baselines built by ../shared/yardsticks/build.sh into /var/tmp.
#
#   scripts/bench-http.sh build-rel/kerv-agent [seconds per wrk run, default 10] [idle: 1 or 0]
set -eu

if [ "${KERV_BENCH_INSIDE:-}" != 1 ]; then
  [ $# -ge 1 ] || { echo "usage: $0 AGENT_BINARY [SECONDS] [IDLE]" >&2; exit 2; }
  agent="$(realpath "$1")"
  exec env KERV_BENCH_INSIDE=1 unshare --mount --net "$0" "$agent" "${2:-10}" "${3:-1}"
fi
agent="$1"
seconds="$2"
measure_idle="$3"

mount --make-rprivate /
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /tmp
ip link set lo up
mkdir -p /opt/kerv-agent /tmp/fakebin /tmp/sb
printf '#!/bin/sh\nexit 0\n' >/tmp/fakebin/sing-box
printf '#!/bin/sh\n[ "$1" = is-active ] && echo active\nexit 0\n' >/tmp/fakebin/systemctl
chmod +x /tmp/fakebin/*
export PATH=/tmp/fakebin:$PATH
port=18090
cat >/opt/kerv-agent/config.yaml <<EOF
server:
  port: "$port"
  whitelist_ips: [127.0.0.1]
singbox:
  config_path: /tmp/sb/config.json
  binary_path: sing-box
  server_ip: 127.0.0.1
  server_port: 443
  server_name: example.com
vantor:
  url: ""
  server_id: bench
database:
  path: /opt/kerv-agent/kerv.db
EOF

"$agent" 2>/tmp/agent.log &
pid=$!
trap 'kill $pid 2>/dev/null; kill $(jobs -p) 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  wrk -t1 -c1 -d1s "http://127.0.0.1:$port/check" >/dev/null 2>&1 && break
  sleep 0.1
done
start=$(date +%s)

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
rate() { awk '/Requests\/sec/ {print $2}'; }

if [ "$measure_idle" = 1 ]; then
  sleep $((60 - ($(date +%s) - start)))
  samples=()
  for _ in $(seq 13); do
    samples+=("$(rss $pid)")
    sleep 5
  done
  median=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n 7p)
  echo "idle VmRSS 60-120 s after start: median ${median} KiB (samples: ${samples[*]})"
fi

pair() {  # label, agent URL, baseline binary, baseline URL, wrk connections
  local label="$1" url="$2" base="$3" base_url="$4" conns="$5"
  local a b
  a=$(wrk -t2 -c"$conns" -d"${seconds}s" "$url" | rate)
  "$base" &
  local bpid=$!
  sleep 0.5
  b=$(wrk -t2 -c"$conns" -d"${seconds}s" "$base_url" | rate)
  kill $bpid
  wait $bpid 2>/dev/null || true
  echo "$label: agent $a req/s, baseline $b req/s, ratio $(echo "$a $b" | awk '{printf "%.2f", $1/$2}')"
}

pair "GET /check -c64" "http://127.0.0.1:$port/check" /var/tmp/yardstick-check \
  http://127.0.0.1:18080/check 64
pair "GET /check -c8" "http://127.0.0.1:$port/check" /var/tmp/yardstick-check \
  http://127.0.0.1:18080/check 8

# 10,000 active keys shaped like the baseline's records.
sqlite3 /opt/kerv-agent/kerv.db <<'EOF'
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO users (uuid, router_name, created_at, expires_at, is_active, router_id, email, max_ips)
SELECT printf('%08x-1111-4222-8333-%012x', i, i), 'router' || i,
       '2026-01-02 03:04:05 +0000 UTC', '2099-01-02 03:04:05 +0000 UTC', 1, 'r' || i,
       'user' || i || '@example.com', 3
FROM n;
EOF
echo "GET /api/users answer: $(curl -s "http://127.0.0.1:$port/api/users" | wc -c) bytes"
before=$(hwm $pid)
echo 5 >"/proc/$pid/clear_refs"  # resets VmHWM to the current resident size
pair "GET /api/users (10,000 keys) -c16" "http://127.0.0.1:$port/api/users" \
  /var/tmp/yardstick-users http://127.0.0.1:18082/api/users 16
echo "agent VmHWM during /api/users: $(hwm $pid) KiB (before the run: $before KiB)"
