#!/bin/bash
# Installs the kerv-agent .deb into a throw-away Debian 12 root and boots that root under
# systemd-nspawn (private network), then checks the package and its unit the way an operator
# would meet them: dependencies resolve, the unit starts the agent (READY=1), the watchdog is fed,
# sing-box's file is written and sing-box reloaded from inside the sandbox, files are private
# except those meant to be read, the journal carries each line's priority, stop is clean, a
# missing configuration is reported by the agent itself, upgrade restarts, removal stops.
# Nothing on the host changes outside WORK_DIR. Needs root, debootstrap, systemd-container, curl.
#
# Usage: scripts/verify-package.sh [path/to/kerv-agent_*.deb] [WORK_DIR]
#   default .deb: the newest in build-singbox-rel/; default WORK_DIR: /work/pkgroot
# Env: MIRROR (Debian mirror), KEEP=1 leaves the booted root's files for inspection.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-$(ls -t "$here"/build-singbox-rel/kerv-agent_*_amd64.deb 2>/dev/null | head -1 || true)}
work=${2:-/work/pkgroot}
mirror=${MIRROR:-http://deb.debian.org/debian}
base=$work/base
root=$work/verify
port=18080

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
[ -f "$deb" ] || { echo "no package: $deb (run cpack -G DEB in the build directory)" >&2; exit 2; }
for tool in debootstrap systemd-nspawn nsenter curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool (apt-get install debootstrap systemd-container curl)" >&2
    exit 2
  fi
done

failures=0
pass() { echo "PASS: $*"; }
failed() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check "what" command...: passes when the command succeeds
  local what=$1; shift
  if "$@"; then pass "$what"; else failed "$what"; fi
}

# 1. A pristine bookworm root, made once and copied for every run.
mkdir -p "$work"
if [ ! -x "$base/lib/systemd/systemd" ]; then
  rm -rf "$base"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$base" "$mirror"
  echo kervtest > "$base/etc/hostname"
fi
rm -rf "$root"
cp -a "$base" "$root"

# 2. Install with apt so that the declared dependencies are resolved from Debian's archive.
# (nspawn without --boot shares the host's network; no systemd runs, so postinst skips systemctl.)
cp "$deb" "$root/root/"
debname=$(basename "$deb")
if systemd-nspawn -q -D "$root" --register=no --keep-unit --setenv=DEBIAN_FRONTEND=noninteractive \
    sh -c "apt-get update -qq && apt-get install -y -q /root/$debname" > "$work/apt.log" 2>&1; then
  pass "apt-get install ./$debname resolves its dependencies"
else
  failed "apt-get install (see $work/apt.log)"; tail -20 "$work/apt.log"; exit 1
fi
check "/opt/kerv-agent exists with mode 0700" \
  test "$(stat -c %a "$root/opt/kerv-agent")" = 700
check "postinst created /etc/sing-box" test -d "$root/etc/sing-box"
check "the guide's pages and the alert rules are installed beside the README" \
  test -f "$root/usr/share/doc/kerv-agent/docs/operations.md" \
  -a -f "$root/usr/share/doc/kerv-agent/prometheus/kerv-agent.rules.yml"

# 3. A stand-in sing-box (its checker accepts any readable file) and its service, so that
# "systemctl reload sing-box" has a target; a configuration for the agent.
cat > "$root/usr/local/bin/sing-box" <<'EOF'
#!/bin/sh
echo "sing-box $*" >> /var/log/fake-sing-box.calls
case "$1" in
  check) test -r "$3" ;;
  run) exec sleep infinity ;;
  *) exit 0 ;;
esac
EOF
chmod 755 "$root/usr/local/bin/sing-box"
cat > "$root/etc/systemd/system/sing-box.service" <<'EOF'
[Unit]
Description=stand-in sing-box
[Service]
ExecStart=/usr/local/bin/sing-box run -c /etc/sing-box/config.json
ExecReload=/usr/local/bin/sing-box reload
[Install]
WantedBy=multi-user.target
EOF
ln -sf /etc/systemd/system/sing-box.service \
  "$root/etc/systemd/system/multi-user.target.wants/sing-box.service"
mkdir -p -m 0700 "$root/opt/kerv-agent"  # so that a package without it still gets checked
sed -e "s/port: \"8080\"/port: \"$port\"/" "$root/usr/share/doc/kerv-agent/config.example.yaml" \
  > "$root/opt/kerv-agent/config.yaml"
chmod 600 "$root/opt/kerv-agent/config.yaml"

# 4. Boot the root with systemd as its PID 1 and a private network.
nspawn_pid=
ct=
shutdown_ct() {
  if [ -n "$ct" ]; then nsenter -t "$ct" -a systemctl poweroff >/dev/null 2>&1 || true; fi
  if [ -n "$nspawn_pid" ]; then
    for _ in $(seq 30); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 1; done
    kill "$nspawn_pid" 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$root"; fi
}
trap shutdown_ct EXIT
systemd-nspawn -b -D "$root" --private-network --register=no --keep-unit --console=passive \
  -M kervtest > "$work/boot.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 60); do
  ct=$(pgrep -P "$nspawn_pid" -x systemd | head -1 || true)
  if [ -n "$ct" ] && nsenter -t "$ct" -a systemctl is-system-running --wait >/dev/null 2>&1; then
    break
  fi
  sleep 1
done
in_ct() { nsenter -t "$ct" -a "$@"; }
api() { nsenter -t "$ct" -n curl -s -m 30 "$@"; }  # the host's curl inside the container's network
prop() { in_ct systemctl show kerv-agent -p "$1" --value; }
# Output is captured first: "grep -q" in a pipe would end the writer early, and pipefail would
# count the writer's SIGPIPE as a failure.
api_has() { local pattern=$1 out; shift; out=$(api "$@") && grep -q -- "$pattern" <<<"$out"; }
journal_has() {  # journal_has pattern [journalctl options, e.g. -p warning]
  local pattern=$1 out
  shift
  out=$(in_ct journalctl -u kerv-agent --no-pager -o cat "$@") && grep -q -- "$pattern" <<<"$out"
}
journal_lacks() { ! journal_has "$@"; }
check "container booted (systemd is PID 1 inside)" in_ct systemctl -q is-system-running
check "sing-box stand-in is running" in_ct systemctl is-active -q sing-box

# 5. Start: "systemctl start" of a Type=notify unit returns only after READY=1.
check "kerv-agent --version" test "$(in_ct kerv-agent --version)" = "kerv-agent 1.1.0"
check "kerv-agent --check-config accepts the example configuration" \
  in_ct sh -c 'kerv-agent --check-config | grep -qx "configuration OK"'
check "systemd-analyze verify kerv-agent.service" \
  in_ct systemd-analyze verify /lib/systemd/system/kerv-agent.service
check "systemctl start kerv-agent (READY=1 received)" in_ct systemctl start kerv-agent
check "state is active (running)" \
  test "$(prop ActiveState)/$(prop SubState)" = active/running
check "GET /check answers" api_has 'Server Online' "http://127.0.0.1:$port/check"
first_pid=$(prop MainPID)

# 6. A regeneration from inside the sandbox: file written, sing-box checked and reloaded.
check "POST /api/config/reload succeeds" \
  api_has 'reloaded successfully' -X POST "http://127.0.0.1:$port/api/config/reload"
check "/etc/sing-box/config.json written" in_ct test -s /etc/sing-box/config.json
check "sing-box check and systemctl reload sing-box ran" \
  in_ct sh -c 'grep -q "^sing-box check -c" /var/log/fake-sing-box.calls &&
               grep -q "^sing-box reload" /var/log/fake-sing-box.calls'
check "GET /api/health sees sing-box active" \
  api_has '"sing_box":"active"' "http://127.0.0.1:$port/api/health"
# UMask=0077: the database is private; sing-box's file stays readable for sing-box's own user.
check "database created 0600" test "$(in_ct stat -c %a /opt/kerv-agent/kerv.db)" = 600
check "sing-box configuration 0644" test "$(in_ct stat -c %a /etc/sing-box/config.json)" = 644

# 7. The watchdog (WatchdogSec=60s): fed at half the period, and the agent outlives a full period.
watchdog=$(prop WatchdogUSec)
echo "waiting 70s past WatchdogSec=$watchdog ..."
sleep 70
check "watchdog fed (WatchdogTimestamp after start)" \
  test "$(date -d "$(prop WatchdogTimestamp)" +%s)" \
    -gt "$(date -d "$(prop ExecMainStartTimestamp)" +%s)"
check "still running, same PID, no restarts" \
  test "$(prop SubState)/$(prop MainPID)/$(prop NRestarts)" = "running/$first_pid/0"

# Priorities: the panel (panel.example.com) and the Clash API are out of reach in the private
# network, so by now there are warning, error and DEBUG lines; -p warning shows the first two only.
check "DEBUG lines are in the journal" journal_has ' DEBUG: '
check "journalctl -p warning shows the warning" journal_has ' Warning: ' -p warning
check "journalctl -p warning shows the errors" journal_has ' Log stream error: ' -p warning
check "journalctl -p warning hides the DEBUG lines" journal_lacks ' DEBUG: ' -p warning
check "journalctl -p warning hides the start line" journal_lacks 'Starting KERV Agent' -p warning
check "no priority prefix left in the messages" journal_lacks '^<[0-9]>'

# 8. Upgrade over a running agent: postinst restarts it on the new files.
reinstall() { in_ct dpkg -i "/root/$debname" > "$work/upgrade.log" 2>&1; }
check "dpkg -i over a running agent" reinstall
check "upgrade restarted the agent" \
  test "$(prop MainPID)" != "$first_pid" -a "$(prop SubState)" = running

# 9. A clean stop: SIGTERM, "Shutting down KERV Agent...", exit status 0.
check "systemctl stop kerv-agent" in_ct systemctl stop kerv-agent
check "stopped cleanly (Result=success, status 0)" \
  test "$(prop Result)/$(prop ExecMainStatus)" = success/0
check "shutdown line logged" journal_has 'Shutting down KERV Agent\.\.\.'

# 10. Without a configuration the agent itself says so (no bare namespace failure).
in_ct mv /opt/kerv-agent/config.yaml /opt/kerv-agent/config.yaml.off
in_ct systemctl start kerv-agent >/dev/null 2>&1 || true
sleep 2
check "missing config: agent logs 'Failed to load config:'" journal_has 'Failed to load config:'
check "the fatal line is critical (journalctl -p crit)" journal_has 'Failed to load config:' -p crit
in_ct systemctl stop kerv-agent
in_ct mv /opt/kerv-agent/config.yaml.off /opt/kerv-agent/config.yaml

echo "--- systemd-analyze security kerv-agent:"
in_ct systemd-analyze security kerv-agent --no-pager | tail -1

# 11. Removal stops the agent and keeps the operator's data; purge drops the enablement link.
in_ct systemctl enable --now kerv-agent >/dev/null 2>&1 || true
check "enabled agent running before removal" in_ct systemctl is-active -q kerv-agent
check "apt-get remove kerv-agent" \
  in_ct env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q kerv-agent >/dev/null
check "removal stopped the agent" test "$(prop ActiveState)" = inactive
check "configuration and database kept" \
  in_ct test -f /opt/kerv-agent/config.yaml -a -f /opt/kerv-agent/kerv.db
check "apt-get purge kerv-agent" \
  in_ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kerv-agent >/dev/null
check "purge removed the enablement link" \
  in_ct test ! -e /etc/systemd/system/multi-user.target.wants/kerv-agent.service

echo "--- $failures failure(s)"
[ "$failures" = 0 ]
