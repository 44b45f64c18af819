#!/usr/bin/env bash
# A small test network: two hosts, each in a network namespace of its own, joined by
# a bridge in a third ("hub") namespace. The hosts are 10.231.87.1 (host a) and
# 10.231.87.2 (host b) on a /24 that exists only inside these namespaces; nothing is
# routed anywhere else, and the hub has no address at all.
#
#   testnet.sh up NAME                   make the namespaces NAME-a, NAME-b, NAME-hub
#   testnet.sh delay NAME DIR MS JITTER  delay host a's link (both directions) by MS +- JITTER
#   testnet.sh loss NAME PERMILLE        drop that share of host b's IPv4 packets, each way
#   testnet.sh partition NAME            drop every IPv4 packet to and from host b
#   testnet.sh reject NAME PORT          host b answers a TCP segment to PORT with a reset
#   testnet.sh heal NAME                 remove the loss, partition and reject rules
#   testnet.sh vanish NAME               unplug host b from the bridge (no reset, no answer)
#   testnet.sh dropped NAME              print the packets the loss and partition rules dropped
#   testnet.sh down NAME [DIR]           end the delay processes, remove everything
#   testnet.sh sweep                     remove the networks of test processes that died
#                                        before removing them (names hnpPIDnN)
#
# The delay runs through a hub switch and a wire filter of the virtual-switch package:
# host a's link moves to a bridge of its own with a tap the switch owns; the filter
# joins the switch to a second tap on the network's bridge.
set -euo pipefail

command=$1
name=${2:-}
hub=$name-hub
in_hub() { ip netns exec "$hub" "$@"; }

case $command in
up)
  ip netns add "$hub"
  in_hub ip link set lo up
  in_hub ip link add br0 type bridge
  in_hub ip link set br0 up
  for host in a b; do
    ip netns add "$name-$host"
    ip -n "$name-$host" link set lo up
    in_hub ip link add v$host type veth peer name eth0 netns "$name-$host"
    in_hub ip link set v$host master br0 up
  done
  ip -n "$name-a" addr add 10.231.87.1/24 dev eth0
  ip -n "$name-b" addr add 10.231.87.2/24 dev eth0
  for host in a b; do
    ip -n "$name-$host" link set eth0 up
  done
  # Fixed neighbours: an address lookup that the filters drop would stall a host for
  # seconds and count as loss that the tests did not ask for.
  mac_a=$(ip -n "$name-a" -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  mac_b=$(ip -n "$name-b" -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  ip -n "$name-a" neigh replace 10.231.87.2 lladdr "$mac_b" dev eth0 nud permanent
  ip -n "$name-b" neigh replace 10.231.87.1 lladdr "$mac_a" dev eth0 nud permanent
  in_hub nft add table bridge netpath
  in_hub nft add chain bridge netpath forward '{ type filter hook forward priority 0; policy accept; }'
  ;;
delay)
  dir=$3 ms=$4 jitter=$5
  mkdir -p "$dir"
  in_hub ip tuntap add ta mode tap
  in_hub ip tuntap add tb mode tap
  in_hub ip link add bra type bridge
  in_hub ip link set va nomaster
  in_hub ip link set va master bra
  in_hub ip link set ta master bra
  in_hub ip link set tb master br0
  for device in bra ta tb; do in_hub ip link set $device up; done
  in_hub vde_switch --daemon --hub --tap ta --sock "$dir/switch" --pidfile "$dir/switch.pid" \
    </dev/null >"$dir/switch.log" 2>&1
  filter="-d $ms"
  if [ "$jitter" != 0 ]; then filter="-d $ms+$jitter"; fi
  in_hub setsid -f sh -c "echo \$\$ >'$dir/filter.pid'; exec sleep infinity | wirefilter -v '$dir/switch:tap://tb' $filter" \
    </dev/null >"$dir/filter.log" 2>&1
  ;;
loss)
  permille=$3
  in_hub nft add rule bridge netpath forward iifname vb ether type ip numgen random mod 1000 '<' "$permille" counter drop
  in_hub nft add rule bridge netpath forward oifname vb ether type ip numgen random mod 1000 '<' "$permille" counter drop
  ;;
partition)
  in_hub nft add rule bridge netpath forward iifname vb ether type ip counter drop
  in_hub nft add rule bridge netpath forward oifname vb ether type ip counter drop
  ;;
reject)
  port=$3
  ip netns exec "$name-b" nft add table inet netpath
  ip netns exec "$name-b" nft add chain inet netpath input '{ type filter hook input priority 0; policy accept; }'
  ip netns exec "$name-b" nft add rule inet netpath input tcp dport "$port" reject with tcp reset
  ;;
heal)
  in_hub nft flush chain bridge netpath forward
  ip netns exec "$name-b" nft delete table inet netpath 2>/dev/null || true
  ;;
vanish)
  in_hub ip link set vb nomaster
  in_hub ip link set vb down
  ;;
dropped)
  in_hub nft list chain bridge netpath forward | sed -n 's/.*counter packets \([0-9]*\).*/\1/p' \
    | awk '{ total += $1 } END { print total + 0 }'
  ;;
down)
  dir=${3:-}
  if [ -n "$dir" ]; then
    # The filter's shell leads a session of its own: end the whole session.
    pids=()
    if [ -s "$dir/filter.pid" ]; then
      filter=$(cat "$dir/filter.pid")
      kill -- -"$filter" 2>/dev/null || true
      pids+=("$filter")
    fi
    if [ -s "$dir/switch.pid" ]; then
      switch=$(cat "$dir/switch.pid")
      kill "$switch" 2>/dev/null || true
      pids+=("$switch")
    fi
    # Gone before the namespaces go, so that no process outlives the test.
    for pid in "${pids[@]}"; do
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    done
  fi
  # Anything else still running in the hub (the filter's pipe, a switch whose number
  # was never written) goes the same way.
  for _ in $(seq 1 100); do
    left=$(ip netns pids "$hub" 2>/dev/null || true)
    [ -z "$left" ] && break
    kill $left 2>/dev/null || true
    sleep 0.05
  done
  for namespace in "$name-a" "$name-b" "$hub"; do
    ip netns delete "$namespace" 2>/dev/null || true
  done
  ;;
sweep)
  # A process ended by a sanitizer or a watchdog runs no destructor: its namespaces,
  # and the delay processes inside its hub, stay behind.
  for namespace in $(ip netns list | sed -n 's/^\(hnp[0-9]*n[0-9]*\)-hub.*/\1/p'); do
    owner=${namespace#hnp}
    owner=${owner%%n*}
    if kill -0 "$owner" 2>/dev/null; then continue; fi
    for pid in $(ip netns pids "$namespace-hub" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    for host in a b hub; do ip netns delete "$namespace-$host" 2>/dev/null || true; done
  done
  ;;
*)
  echo "unknown command: $command" >&2
  exit 2
  ;;
esac
