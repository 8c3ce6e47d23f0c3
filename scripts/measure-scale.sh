#!/bin/bash
# How the agent's costs grow with the number of keys. For each key count (default 1,000, 10,000 and
# 100,000) a fresh Release agent runs in private mount and network namespaces (a tmpfs over /opt
# and /tmp, its own loopback) with fake sing-box/systemctl programs (sing-box check succeeds at once)
# and a fake panel on 127.0.0.1:9091. The panel lists no keys until the agent's first full sync is
# over; then it hands out N keys and the agent is asked for a full sync (POST /api/sync), which
# writes them all and a new sing-box file. Then one GET /api/users and one unchanged
# POST /api/config/reload. Needs root and python3; the Go baseline of the key list
# (/var/tmp/yardstick-users, ../shared/yardsticks/build.sh) is timed beside the agent when present.
#
#   sudo scripts/measure-scale.sh build-release/kerv-agent [key counts...]
#   KERV_SCALE_LATER=60 (default): seconds to wait before the "RSS later" figure, 0 to skip.
#   KERV_SCALE_WRAP="heaptrack -o /var/tmp/kerv-scale": runs the agent under a profiler (its own
#   memory figures are then the wrapper's; the profile is what counts).
#
# Per key count it prints: the forced sync's wall time (from the request to the log line "DEBUG:
# Full sync completed") split into its steps by the log lines; the sing-box file's size; GET
# /api/users (first request, and the fastest of five); the unchanged reload (first, fastest of
# five); VmRSS after, VmHWM (peak), VmRSS after KERV_SCALE_LATER seconds. Then the table and the
# growth ratio of each figure between consecutive key counts, and the load average.
set -eu

if [ "${KERV_MEASURE_INSIDE:-}" != 1 ]; then
  [ $# -ge 1 ] || { echo "usage: $0 AGENT_BINARY [KEY COUNTS...]" >&2; exit 2; }
  agent="$(realpath "$1")"
  shift
  exec env KERV_MEASURE_INSIDE=1 unshare --mount --net "$0" "$agent" "$@"
fi
agent="$1"
shift
counts="${*:-1000 10000 100000}"

mount --make-rprivate /
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /tmp
ip link set lo up
mkdir -p /opt/kerv-agent /tmp/fakebin /tmp/sb /tmp/panel
printf '#!/bin/sh\nexit 0\n' >/tmp/fakebin/sing-box
printf '#!/bin/sh\n[ "$1" = is-active ] && echo active\nexit 0\n' >/tmp/fakebin/systemctl
chmod +x /tmp/fakebin/*
export PATH=/tmp/fakebin:$PATH

cat >/tmp/panel/driver.py <<'EOF'
import http.client, http.server, json, os, shutil, signal, statistics, subprocess, sys, threading, time

AGENT = sys.argv[1]
COUNTS = [int(n) for n in sys.argv[2:]]
LATER = int(os.environ.get("KERV_SCALE_LATER", "60"))
PORT = 18080
WRAP = os.environ.get("KERV_SCALE_WRAP", "").split()

def users_body(n):
    # The records a panel sends: every member filled, texts of realistic length.
    parts = []
    for i in range(n):
        parts.append(
            '{"uuid":"%08x-1111-4222-8333-%012x","router_name":"router%d",'
            '"created_at":"2026-01-02T03:04:05Z","expires_at":"2099-01-01T00:00:00Z",'
            '"is_active":true,"router_id":"r%d","email":"user%d@example.com","max_ips":3}'
            % (i, i, i, i, i))
    return ('{"users":[' + ",".join(parts) + "]}").encode()

state = {"body": users_body(0)}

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
            self.answer(200, state["body"])
        else:
            self.answer(500, b"{}")  # no settings: the local file stands
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(200, b"{}")

class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # the agent closing a kept-alive connection is no news

threading.Thread(target=QuietServer(("127.0.0.1", 9091), Panel).serve_forever, daemon=True).start()

def request(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    t0 = time.monotonic()
    c.request(method, path, body=body)
    r = c.getresponse()
    data = r.read()
    t = time.monotonic() - t0
    c.close()
    return r.status, data, t

def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

def log_text():
    with open("/tmp/agent.log", errors="replace") as f:
        return f.read()

def wait_for(text, count, timeout=300, marks=()):
    # Polls the log every 2 ms; returns the time each of marks (and text itself) first appeared.
    seen = {}
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        log = log_text()
        now = time.monotonic()
        for m in marks:
            if m not in seen and log.count(m) >= count:
                seen[m] = now
        if log.count(text) >= count:
            seen[text] = now
            return seen
        time.sleep(0.002)
    raise SystemExit("timed out waiting for %r (%d)" % (text, count))

def ready():
    for _ in range(1000):
        try:
            if request("GET", "/check")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.02)
    raise SystemExit("the agent did not answer")

def first_and_best(method, path, n=5):
    first = None
    times = []
    for _ in range(n):
        status, data, t = curl(method, path)
        if status != 200:
            raise SystemExit("%s %s: %d %s" % (method, path, status, data[:200]))
        if first is None:
            first = (t, data)
        times.append(t)
    return first[0], min(times), first[1]

def yardstick_users():
    path = "/var/tmp/yardstick-users"
    if not os.access(path, os.X_OK):
        return None
    p = subprocess.Popen([path])
    try:
        url = "http://127.0.0.1:18082/api/users"
        for _ in range(500):
            if subprocess.run(["curl", "-s", "-o", "/dev/null", url]).returncode == 0:
                break
            time.sleep(0.02)
        times = []
        for _ in range(5):
            out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", url],
                                 check=True, capture_output=True, text=True).stdout
            times.append(float(out))
        return times[0], min(times)
    finally:
        p.terminate()
        p.wait()

STEPS = ["DEBUG: Server registered", "DEBUG: Fetched ", "DEBUG: Users synced to local DB",
         "DEBUG: Sing-box config regenerated", "DEBUG: Full sync completed"]

def forced_sync(nth):
    t0 = time.monotonic()
    status, data, _ = request("POST", "/api/sync")
    if status != 200:
        raise SystemExit("POST /api/sync: %d %s" % (status, data[:200]))
    seen = wait_for("DEBUG: Full sync completed", nth, marks=STEPS)
    steps = []
    prev = t0
    for m in STEPS:
        if m in seen:
            steps.append("%s +%.0f ms" % (m.replace("DEBUG: ", "").strip(), (seen[m] - prev) * 1000))
            prev = seen[m]
    return seen["DEBUG: Full sync completed"] - t0, steps

def curl(method, path, data=None):
    # curl times the exchange alone; the answer goes to a file, read afterwards.
    args = ["curl", "-sS", "-o", "/tmp/answer", "-w", "%{http_code} %{time_total}", "-X", method]
    if data is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", data]
    out = subprocess.run(args + ["http://127.0.0.1:%d%s" % (PORT, path)], check=True,
                         capture_output=True, text=True).stdout.split()
    with open("/tmp/answer", "rb") as f:
        return int(out[0]), f.read(), float(out[1])

rows = []
for n in COUNTS:
    shutil.rmtree("/opt/kerv-agent/data", ignore_errors=True)
    for f in os.listdir("/opt/kerv-agent"):
        if f != "config.yaml":
            os.remove(os.path.join("/opt/kerv-agent", f))
    for f in os.listdir("/tmp/sb"):
        os.remove(os.path.join("/tmp/sb", f))
    state["body"] = users_body(0)
    log = open("/tmp/agent.log", "w")
    # A group of its own, so that a wrapper's agent is stopped with the wrapper.
    agent = subprocess.Popen(WRAP + [AGENT], stderr=log, stdout=log, start_new_session=True)
    ready()
    wait_for("DEBUG: Full sync completed", 1)  # the start's own sync, with no keys
    state["body"] = users_body(n)
    sync, steps = forced_sync(2)  # every key new: the rows inserted, the file written
    sync2, steps2 = forced_sync(3)  # the same list again: the rows replaced, the file unchanged
    size = os.path.getsize("/tmp/sb/config.json")
    g_first, g_best, body = first_and_best("GET", "/api/users")
    count = json.loads(body)["count"]
    if count != n:
        raise SystemExit("GET /api/users lists %d keys, not %d" % (count, n))
    r_first, r_best, _ = first_and_best("POST", "/api/config/reload")
    if log_text().count("Config unchanged, skipping reload") < 5:
        raise SystemExit("the reload was not found unchanged")
    status, data, created = curl("POST", "/api/users", '{"uuid":"ffffffff-1111-4222-8333-000000000000",'
                                 '"router_id":"new","email":"new@example.com",'
                                 '"expires_at":"2099-01-01T00:00:00Z"}')
    if status != 200:
        raise SystemExit("POST /api/users: %d %s" % (status, data[:200]))
    rss_after = status_kb(agent.pid, "VmRSS")
    split = "heap and stacks %.1f MiB, files %.1f MiB, shared memory %.1f MiB" % tuple(
        status_kb(agent.pid, f) / 1024 for f in ("RssAnon", "RssFile", "RssShmem"))
    hwm = status_kb(agent.pid, "VmHWM")
    rss_later = None
    if LATER > 0:
        time.sleep(LATER)
        rss_later = status_kb(agent.pid, "VmRSS")
    yard = yardstick_users() if n == 10000 else None
    os.killpg(agent.pid, signal.SIGTERM)
    agent.wait()
    log.close()
    row = {"n": n, "sync": sync, "sync2": sync2, "create": created, "size": size, "get": g_first, "get_best": g_best,
           "reload": r_first, "reload_best": r_best, "rss": rss_after, "hwm": hwm,
           "later": rss_later, "yard": yard, "steps": steps}
    rows.append(row)
    print("%d keys: forced sync, all keys new %.3f s (%s)" % (n, sync, ", ".join(steps)))
    print("  forced sync, the same keys again %.3f s (%s)" % (sync2, ", ".join(steps2)))
    print("  one key created (a written regeneration of %d keys): %.1f ms" % (n + 1, created * 1000))
    print("  sing-box file %.2f MB; GET /api/users %.1f ms (best of 5: %.1f ms); "
          "unchanged reload %.1f ms (best of 5: %.1f ms)"
          % (size / 1e6, g_first * 1000, g_best * 1000, r_first * 1000, r_best * 1000))
    print("  VmRSS after %.1f MiB (%s), VmHWM %.1f MiB%s" % (
        rss_after / 1024, split, hwm / 1024,
        "" if rss_later is None else ", VmRSS %d s later %.1f MiB" % (LATER, rss_later / 1024)))
    if yard:
        print("  Go baseline GET /api/users (10,000 records from memory): %.1f ms (best %.1f ms); "
              "agent/baseline (best) %.2f" % (yard[0] * 1000, yard[1] * 1000, g_best / yard[1]))
    sys.stdout.flush()

print()
print("| keys | forced sync (new keys) | again (same keys) | sing-box file | one key created"
      " | GET /api/users (best of 5) | unchanged reload (best of 5) | RSS after | peak RSS"
      " | RSS %d s later |" % LATER)
print("|---|---|---|---|---|---|---|---|---|---|")
for r in rows:
    print("| {:,} | {:.2f} s | {:.2f} s | {:.1f} MB | {:.0f} ms | {:.0f} ms ({:.0f} ms)"
          " | {:.0f} ms ({:.0f} ms) | {:.1f} MiB | {:.1f} MiB | {} |".format(
              r["n"], r["sync"], r["sync2"], r["size"] / 1e6, r["create"] * 1000,
              r["get"] * 1000, r["get_best"] * 1000,
              r["reload"] * 1000, r["reload_best"] * 1000, r["rss"] / 1024, r["hwm"] / 1024,
              "-" if r["later"] is None else "%.1f MiB" % (r["later"] / 1024)))
print()
for a, b in zip(rows, rows[1:]):
    keys = b["n"] / a["n"]
    def ratio(k):
        return b[k] / a[k] if a[k] else float("nan")
    print("growth %s -> %s keys (x%.0f): sync x%.2f, again x%.2f, created x%.2f, file x%.2f, GET x%.2f, reload x%.2f, "
          "RSS after x%.2f, peak x%.2f%s" % (
              "{:,}".format(a["n"]), "{:,}".format(b["n"]), keys, ratio("sync"), ratio("sync2"), ratio("create"), ratio("size"),
              ratio("get_best"), ratio("reload_best"), ratio("rss"), ratio("hwm"),
              "" if a["later"] is None else ", later x%.2f" % ratio("later")))
print("load average: " + open("/proc/loadavg").read().strip())
EOF

cat >/opt/kerv-agent/config.yaml <<EOF
server:
  port: "18080"
  whitelist_ips: [127.0.0.1]
singbox:
  config_path: /tmp/sb/config.json
  binary_path: sing-box
  server_ip: 127.0.0.1
  server_port: 443
  server_name: example.com
  reality_private_key: "uMeq8Rk2vl4EZn7p_R0Yl3J9L0t2bcUoYcU-ZBf3Jk0"
  reality_short_id: "0123abcd"
vantor:
  url: "http://127.0.0.1:9091"
  server_id: scale
database:
  path: /opt/kerv-agent/kerv.db
EOF

echo "load average at the start: $(cat /proc/loadavg)"
python3 /tmp/panel/driver.py "$agent" $counts
