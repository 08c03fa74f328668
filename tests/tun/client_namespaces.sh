# Sourced by the scripts that run the client in global mode inside two
# network namespaces of their own: A holds the client and a stand-in
# physical interface (a veth) whose default gateway is B; B holds the
# services, on addresses outside A's own subnet.
#
# A's /etc/resolv.conf is /etc/netns/<A>/resolv.conf, created here: `ip netns
# exec` mounts it over /etc/resolv.conf inside A, so the client rewrites
# only that file. Everything after the namespaces are created runs inside A
# (the caller's script runs itself again under `ip netns exec`); both
# namespaces and the /etc/netns folder are removed by name on exit.

# enter_namespaces TAG SCRIPT ARGS...: outside, creates the namespaces and
# runs SCRIPT inside A (then exits with its status); inside, returns.
# Exits with ZV_SKIP_STATUS (default 77, "skipped") without root, ip,
# curl, python3, /dev/net/tun or the right to create namespaces.
enter_namespaces() {
  local tag=$1
  shift
  if [ "${ZV_TUN_INSIDE:-}" = 1 ]; then
    nsA=$ZV_NS_A
    nsB=$ZV_NS_B
    # The resolver file here must be the namespace's own, never the machine's.
    if ! cmp -s /etc/resolv.conf "/etc/netns/$nsA/resolv.conf" || ! grep -q '^nameserver 10.200.0.99$' /etc/resolv.conf; then
      echo "FAIL: /etc/resolv.conf inside the namespace is not the test's own; stopping"
      exit 1
    fi
    unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
    return 0
  fi
  if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v curl >/dev/null ||
    ! command -v python3 >/dev/null || [ ! -e /dev/net/tun ]; then
    echo "skipped: needs root, ip, curl, python3 and /dev/net/tun"
    exit "${ZV_SKIP_STATUS:-77}"
  fi
  nsA="${tag}A-$$"
  nsB="${tag}B-$$"
  made_netns_dir=
  [ -d /etc/netns ] || made_netns_dir=1
  trap 'ip netns delete "$nsA" 2>/dev/null || true; ip netns delete "$nsB" 2>/dev/null || true
        rm -rf "/etc/netns/$nsA"; [ -z "$made_netns_dir" ] || rmdir /etc/netns 2>/dev/null || true' EXIT
  if ! ip netns add "$nsA" 2>/dev/null || ! ip netns add "$nsB" 2>/dev/null; then
    echo "skipped: cannot create network namespaces"
    exit "${ZV_SKIP_STATUS:-77}"
  fi
  mkdir -p "/etc/netns/$nsA"
  printf '# resolver of the test namespace\nsearch test.internal\nnameserver 10.200.0.99\n' \
    >"/etc/netns/$nsA/resolv.conf"
  local rc=0
  ZV_TUN_INSIDE=1 ZV_NS_A="$nsA" ZV_NS_B="$nsB" ip netns exec "$nsA" bash "$@" || rc=$?
  exit $rc
}

# link_namespaces: inside A, the veth pair (A 192.168.77.2, B .1, A's
# default route through B) and B's service addresses 10.200.0.1 and
# 10.200.0.53 on its loopback.
link_namespaces() {
  ip link set lo up
  ip link add zvphys0 type veth peer name zvphys1 netns "$nsB"
  ip addr add 192.168.77.2/24 dev zvphys0
  ip link set zvphys0 up
  ip route add default via 192.168.77.1 dev zvphys0
  ip -n "$nsB" link set lo up
  ip -n "$nsB" addr add 192.168.77.1/24 dev zvphys1
  ip -n "$nsB" link set zvphys1 up
  ip -n "$nsB" addr add 10.200.0.1/32 dev lo
  ip -n "$nsB" addr add 10.200.0.53/32 dev lo
}

# write_client_config DIR: the client's configuration (control on
# $control, SOCKS5 on 127.0.0.1:11080, DNS upstream in B) and settings
# pointing every outside service at a closed loopback port.
write_client_config() {
  local dir=$1
  mkdir -p "$dir/cfg"
  cat >"$dir/cfg/zorvane-client.json" <<JSON
{"control_addr": "$control", "socks_addr": "127.0.0.1:11080", "http_addr": "127.0.0.1:11081",
 "broker_url": "http://127.0.0.1:9", "dns_upstream": "10.200.0.53:53"}
JSON
  cat >"$dir/settings.json" <<JSON
{"primary_root": "offline.localhost", "api_port": 9, "gateway_base": "https://127.0.0.1:9",
 "lambda_endpoint": "https://127.0.0.1:9", "probe_ip_url": "https://127.0.0.1:9/",
 "probe_204_url": "https://127.0.0.1:9/generate_204", "test_ip_addr": "127.0.0.1:9",
 "china_domain_sources": ["http://127.0.0.1:9/domains"], "china_ip_sources": ["http://127.0.0.1:9/ips"]}
JSON
}

# start_client WORK LOG [ENV...]: the client in the background with the
# configuration of write_client_config, its pid in client_pid.
start_client() {
  local dir=$1 log=$2
  shift 2
  env XDG_CONFIG_HOME="$dir/xdg" HOME="$dir" DBUS_SESSION_BUS_ADDRESS= XDG_CURRENT_DESKTOP= \
    ZORVANE_SETTINGS="$dir/settings.json" "$@" "$client" -no-open -c "$dir/cfg/zorvane-client.json" \
    >"$log" 2>&1 &
  client_pid=$!
  for _ in $(seq 1 150); do
    curl -s --noproxy '*' --max-time 1 -o /dev/null "http://$control/v1/status" && return 0
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: the client did not come up"
  cat "$log"
  exit 1
}

# api PATH JSON: a POST to the control API.
api() {
  curl -sS --noproxy '*' --max-time 10 -X POST -H 'Content-Type: application/json' \
    -H "Origin: http://$control" --data "$2" "http://$control$1"
}

# wait_global_mode: until both halves of the IPv4 space go into a device
# and the resolver names the device's DNS address; the device in dev.
wait_global_mode() {
  for _ in $(seq 1 100); do
    grep -q '^128.0.0.0/1 dev ' <<<"$(ip -4 route show)" && grep -q 'nameserver 10.111.222.53' /etc/resolv.conf && break
    sleep 0.1
  done
  dev=$(ip -4 route show | awk '/^0.0.0.0\/1 dev / {print $3; exit}')
}
