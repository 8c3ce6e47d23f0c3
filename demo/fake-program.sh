#!/bin/sh
# Stands in for sing-box, systemctl, ip and ping6 in the demo, installed under each of those names
# first on the agent's PATH. It records every call (its arguments on one line) in
# /opt/kerv-demo/state/<name>.log and succeeds, so the agent's checks and reloads go ahead and
# nothing on the machine is checked or reloaded. `systemctl is-active` answers "active"; `ip`
# prints no IPv6 address, so the agent settles on IPv4 without probing the network.
name="$(basename "$0")"
echo "$*" >> "/opt/kerv-demo/state/$name.log"
case "$name $1" in
  "systemctl is-active") echo active ;;
  "sing-box version") echo "sing-box version 1.8.0 (demo stand-in)" ;;
esac
exit 0
