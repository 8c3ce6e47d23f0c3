#!/bin/bash
# Whole-process figures of a kerv-agent binary, taken in private mount and network namespaces (a
# tmpfs over /opt and /tmp, its own loopback), with fake sing-box/systemctl programs, a fake Clash
# API log stream on 127.0.0.1:9090 and a fake panel listing 50 keys on 127.0.0.1:9091. Needs root,
# python3, wrk and /usr/bin/time.
#
#   sudo scripts/measure-load.sh build-rel/kerv-agent [load seconds, default 60]
#
# Prints, in order: VmRSS after 15 s idle; CPU time and wall time to ingest 500,000 log lines sent
# as fast as the agent takes them; VmRSS and thread count every 5 s and wrk's summary for 200
# connections mixing the API's reads and writes (each request on a new connection, 50-150 ms apart
# per connection) while the stream runs at 10,000 lines/s; requests per second for GET /check (64
# keep-alive connections) and GET /api/users holding 10,000 keys (16 connections; wrk, 2 threads);
# the agent's maximum RSS over the whole run (/usr/bin/time -v).
set -eu

if [ "${KERV_MEASURE_INSIDE:-}" != 1 ]; then
  [ $# -ge 1 ] || { echo "usage: $0 AGENT_BINARY [LOAD_SECONDS]" >&2; exit 2; }
  agent="$(realpath "$1")"
  exec env KERV_MEASURE_INSIDE=1 unshare --mount --net "$0" "$agent" "${2:-60}"
fi
agent="$1"
load_seconds="$2"

mount --make-rprivate /
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /tmp
ip link set lo up
mkdir -p /opt/kerv-agent /tmp/fakebin /tmp/sb /tmp/clash
printf '#!/bin/sh\nexit 0\n' >/tmp/fakebin/sing-box
printf '#!/bin/sh\n[ "$1" = is-active ] && echo active\nexit 0\n' >/tmp/fakebin/systemctl
chmod +x /tmp/fakebin/*
export PATH=/tmp/fakebin:$PATH
port=18080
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
  url: "http://127.0.0.1:9091"
  server_id: measure
database:
  path: /opt/kerv-agent/kerv.db
EOF

# The fake Clash API (and, on port 9091, the panel). /tmp/clash/mode steers the log stream: "idle",
# "burst N" (N lines at full speed, then "done" is written to /tmp/clash/burst) or "rate R" (R lines
# per second).
cat >/tmp/clash/clash.py <<'EOF'
import http.server, threading, time

def block():
    out = []
    for k in range(10000):
        cid = 3193049213 + k
        router = "r%d" % (k % 50)
        src = ("198.51.100." if (k // 50) % 2 else "203.0.113.") + str(k % 50 + 1)
        pre = '{"type":"info","payload":"[%d %%s] inbound/vless[vless-main]: ' % cid
        out.append(pre % "0ms" + 'inbound connection from %s:%d"}\n' % (src, 40000 + k))
        out.append(pre % "3ms" + '[%s] inbound connection to example.com:443"}\n' % router)
        old = k - 200
        if old >= 0:
            out.append('{"type":"info","payload":"[%d 9s] inbound/vless[vless-main]: [%s] '
                       'connection closed: EOF"}\n' % (3193049213 + old, router))
    return [l.encode() for l in out]

LINES = block()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path.startswith("/connections"):
            body = b'{"downloadTotal":0,"uploadTotal":0,"connections":[]}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        i = 0
        def send(n):
            nonlocal i
            data = []
            for _ in range(n):
                data.append(LINES[i])
                i = (i + 1) % len(LINES)
            data = b"".join(data)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        while True:
            mode = open("/tmp/clash/mode").read().split()
            if mode[0] == "burst":
                left = int(mode[1])
                while left > 0:
                    send(min(left, 5000))
                    left -= 5000
                open("/tmp/clash/mode", "w").write("idle")
                open("/tmp/clash/burst", "w").write("done")
            elif mode[0] == "rate":
                rate = int(mode[1])
                start, sent = time.monotonic(), 0
                while open("/tmp/clash/mode").read().split() == mode:
                    due = int((time.monotonic() - start) * rate)
                    if due > sent:
                        send(due - sent)
                        sent = due
                    time.sleep(0.01)
                with open("/tmp/clash/rate", "w") as f:
                    f.write("%d %.1f" % (sent, time.monotonic() - start))
            else:
                time.sleep(0.1)

# The panel: no settings (the local file stands), registration, and a key list of 50 keys that each
# full sync makes the only active ones (so keys created under load do not pile up).
USERS = ('{"users":[' + ",".join(
    '{"uuid":"00000000-0000-4000-8000-%012d","router_name":"r%d",'
    '"expires_at":"2099-01-01T00:00:00Z","max_ips":4}' % (i, i) for i in range(50)) + "]}").encode()

class Panel(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path.endswith("/users"):
            self.answer(200, USERS)
        else:
            self.answer(500, b"{}")
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(200, b"{}")

threading.Thread(target=http.server.ThreadingHTTPServer(("127.0.0.1", 9091), Panel).serve_forever,
                 daemon=True).start()
http.server.ThreadingHTTPServer(("127.0.0.1", 9090), Handler).serve_forever()
EOF
echo idle >/tmp/clash/mode
python3 /tmp/clash/clash.py &
clash_pid=$!

/usr/bin/time -v -o /tmp/time.txt "$agent" 2>/tmp/agent.log &
time_pid=$!
sleep 1
pid=$(pgrep -P "$time_pid")

rss() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
tck=$(getconf CLK_TCK)

sleep 14
echo "VmRSS after 15 s idle: $(rss) MiB"

# Log ingestion at full speed.
lines=500000
t0=$(cpu_ticks)
w0=$(date +%s.%N)
echo "burst $lines" >/tmp/clash/mode
while [ ! -e /tmp/clash/burst ]; do sleep 0.05; done
# The last lines are still in the socket when the sender is done; wait for the agent to go quiet.
prev=-1
while true; do
  now=$(cpu_ticks)
  [ "$now" -le $((prev + 1)) ] && break
  prev=$now
  sleep 0.5
done
w1=$(date +%s.%N)
t1=$(cpu_ticks)
awk -v t=$((t1 - t0)) -v hz="$tck" -v n=$lines -v w="$(echo "$w1 - $w0" | bc)" 'BEGIN {
  printf "log ingest: %d lines, agent CPU %.2f s (%.3f s per 100,000 lines), wall <= %.1f s\n",
    n, t / hz, t / hz * 100000 / n, w }'
echo "VmRSS after the burst: $(rss) MiB"

# The mixed API load with the stream at 10,000 lines/s.
cat >/tmp/mix.lua <<'EOF'
local kinds = {
  {100, "GET", "/check"}, {100, "GET", "/api/users"}, {80, "GET", "/api/health"},
  {50, "GET", "/api/info"}, {50, "GET", "/api/stats/server"}, {50, "GET", "/api/stats/monthly"},
  {50, "GET", "/api/stats/top-users?period=24h&limit=10"}, {40, "GET", "/api/stats/domains/top"},
  {40, "GET", "/api/stats/00000000-0000-4000-8000-000000000001"},
  {40, "GET", "/api/stats/monthly/00000000-0000-4000-8000-000000000002"},
  {20, "GET", "/api/online-status"}, {20, "GET", "/api/keys/connections"},
  {30, "GET", "/api/blocked-keys"}, {30, "GET", "/api/metrics/current"},
  {20, "POST", "/api/users"}, {30, "POST", "/api/stats/push"}, {10, "POST", "/api/config/reload"},
  {1, "POST", "/api/sync"},
}
local total = 0
for _, k in ipairs(kinds) do total = total + k[1] end
local threads, n = 0, 0
local all = {}
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
  table.insert(all, thread)
end
-- Unexpected answers, counted by status and the start of the body.
odd = {}
function response(status, headers, body)
  if status ~= 200 then
    local key = status .. " " .. string.sub(body or "", 1, 80)
    odd[key] = (odd[key] or 0) + 1
  end
end
function done(summary, latency, requests)
  for _, thread in ipairs(all) do
    for key, count in pairs(thread:get("odd")) do
      io.write(string.format("unexpected answer x%d: %s\n", count, key))
    end
  end
end
function init(args)
  math.randomseed(tid * 7919 + os.time())
end
function request()
  local r = math.random(total)
  local i = 1
  while r > kinds[i][1] do r = r - kinds[i][1]; i = i + 1 end
  local method, path, body = kinds[i][2], kinds[i][3], nil
  local headers = {["Connection"] = "close", ["Content-Type"] = "application/json"}
  if path == "/api/users" and method == "POST" then
    n = n + 1
    body = string.format('{"uuid":"%08x-0000-4000-8000-%012x","router_id":"load",' ..
      '"email":"load@example.com","expires_at":"2099-01-01T00:00:00Z"}', 0x10000000 + tid, n)
  elseif path == "/api/stats/push" then
    body = '{"stats":[{"uuid":"00000000-0000-4000-8000-000000000001","domain":"example.com",' ..
      '"bytes":1500,"timestamp":"2025-03-01T10:00:00Z"}]}'
  end
  return wrk.format(method, path, headers, body)
end
function delay()
  return math.random(50, 150)
end
EOF
echo "rate 10000" >/tmp/clash/mode
(
  for _ in $(seq 1 $((load_seconds / 5))); do
    sleep 5
    printf ' %s/%s' "$(rss)" "$(threads)"
  done
  echo
) >/tmp/rss-samples.txt &
sampler=$!
wrk -t2 -c200 -d"${load_seconds}s" --timeout 30s -s /tmp/mix.lua "http://127.0.0.1:$port" \
  >/tmp/wrk-mix.txt
wait "$sampler"
echo idle >/tmp/clash/mode
while [ ! -e /tmp/clash/rate ]; do sleep 0.05; done
echo "mixed load, ${load_seconds} s, 200 connections, stream at 10,000 lines/s:"
sed 's/^/  /' /tmp/wrk-mix.txt
echo "  VmRSS MiB/threads every 5 s:$(cat /tmp/rss-samples.txt)"
awk '{printf "  stream: %d lines taken by the agent in %.0f s (%.0f/s)\n", $1, $2, $1 / $2}' \
  /tmp/clash/rate
sleep 5
echo "  5 s after the load: $(rss) MiB, $(threads) threads"

# 10,000 active keys, then plain request rates. Full syncs started by the load may still be running
# and would replace the keys: wait for the thread count to settle first.
for _ in $(seq 1 60); do
  [ "$(threads)" -le 80 ] && break
  sleep 1
done
python3 - >/tmp/batch.json <<'EOF'
import json
print(json.dumps({"users": [{"uuid": "20000000-0000-4000-8000-%012d" % i, "router_id": "r%d" % i,
                             "email": "", "expires_at": "2099-01-01T00:00:00Z"}
                            for i in range(10000)]}))
EOF
curl -sS -X PUT -H "Content-Type: application/json" --data-binary @/tmp/batch.json \
  "http://127.0.0.1:$port/api/users/batch"
echo
curl -sS "http://127.0.0.1:$port/api/users" |
  python3 -c 'import json, sys; print("active keys:", json.load(sys.stdin)["count"])'
for run in "/check 64" "/api/users 16"; do
  set -- $run
  echo "wrk GET $1 (10,000 keys, $2 connections):"
  wrk -t2 -c"$2" -d15s --timeout 10s --latency "http://127.0.0.1:$port$1" | sed 's/^/  /'
done
echo "VmRSS at the end: $(rss) MiB"

kill -TERM "$pid"
wait "$time_pid" || true
kill "$clash_pid"
grep -E "Maximum resident|User time|System time|Elapsed" /tmp/time.txt
echo "agent log lines other than DEBUG and stream reconnects:"
grep -v -e "DEBUG: " /tmp/agent.log | grep -v "Log stream error" | tail -n 15
