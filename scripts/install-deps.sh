#!/bin/sh
# Installs the Debian 12 packages kerv-agent needs for one purpose, only those missing:
#   runtime  what the agent runs with beside sing-box (the shared libraries come with the package
#            or with "build")
#   build    runtime, plus the compiler and the libraries the agent builds against
#   test     build, plus the test and benchmark libraries and the programs the tests run
#            (openssl, curl, Prometheus's promtool and server binary)
# Further package names after the purpose are installed the same way (test.sh, build-arm64.sh,
# install-fuzz-deps.sh, demo.sh).
# Safe to run again: with everything present it changes nothing and does not touch the network.
# Nothing it installs is left running or enabled as a service: Debian's prometheus package (the
# tests' promtool) would start a server on port 9090, sing-box's Clash API port, so it is
# installed with service starts refused and its service is disabled afterwards.
set -eu

RUNTIME="iproute2 iputils-ping ca-certificates"
BUILD="$RUNTIME build-essential cmake pkg-config g++ libsqlite3-dev libcurl4-openssl-dev \
libsimdjson-dev libyaml-cpp-dev libsodium-dev libre2-dev libfmt-dev libsystemd-dev \
libboost1.81-dev libssl-dev prometheus-cpp-dev"
TEST="$BUILD libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl curl prometheus"

purpose="${1:-}"
case "$purpose" in
  runtime) PACKAGES="$RUNTIME" ;;
  build) PACKAGES="$BUILD" ;;
  test) PACKAGES="$TEST" ;;
  *)
    echo "usage: install-deps.sh runtime|build|test [further packages]" >&2
    exit 2
    ;;
esac
shift
PACKAGES="$PACKAGES $*"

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

# While installing, the maintainer scripts may start no service (invoke-rc.d and
# deb-systemd-invoke ask policy-rc.d); a policy already in place is left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# install-deps.sh: no service starts while it installs\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  own_policy=1
  trap 'rm -f "$policy"' EXIT INT TERM
fi

apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing

# The tests run their own Prometheus server on a free port; the packaged one stays off.
case " $missing " in
  *" prometheus "*)
    if [ -d /run/systemd/system ]; then
      systemctl disable --now prometheus.service >/dev/null 2>&1 || true  # absent unit: nothing to do
    else
      deb-systemd-helper disable prometheus.service >/dev/null 2>&1 || true  # no systemd links
      if [ -x /etc/init.d/prometheus ]; then
        /etc/init.d/prometheus stop >/dev/null 2>&1 || true  # it was not started: nothing to stop
      fi
    fi
    update-rc.d prometheus disable >/dev/null 2>&1 || true  # no init script links: nothing to do
    echo "install-deps: prometheus installed for promtool; its service is disabled" >&2
    ;;
esac

if [ "$own_policy" = 1 ]; then
  rm -f "$policy"
  trap - EXIT INT TERM
fi
