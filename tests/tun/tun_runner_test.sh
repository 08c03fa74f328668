#!/usr/bin/env bash
# Global mode end to end in a network namespace of its own: the runner
# creates its device, address and the two /1 routes; curl reaches addresses
# of both halves of the IPv4 space through it and the SOCKS5 listener (a
# stand-in that logs each CONNECT and serves everything from loopback); a
# UDP DNS query to the device's DNS address is answered through the resolver
# over the same listener; after Stop the routes are gone.
#
# Usage: tun_runner_test.sh TUN_RUNNER_PROBE_BINARY
# Everything after the namespace is created runs inside it (the script calls
# itself under `ip netns exec`); the namespace is deleted by name on exit.
set -euo pipefail
probe=$(readlink -f "${1:?usage: tun_runner_test.sh TUN_RUNNER_PROBE_BINARY}")
here=$(cd "$(dirname "$0")" && pwd)

if [ "${ZV_TUN_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || [ ! -e /dev/net/tun ]; then
    echo "skipped: needs root, ip and /dev/net/tun"
    exit 77
  fi
  ns="zvtunrun-test-$$"
  trap 'ip netns delete "$ns" 2>/dev/null || true' EXIT
  if ! ip netns add "$ns" 2>/dev/null; then
    echo "skipped: cannot create a network namespace"
    exit 77
  fi
  ZV_TUN_INSIDE=1 ip netns exec "$ns" bash "$0" "$probe"
  exit $?
fi

# --- inside the namespace ---------------------------------------------------
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
# A stand-in physical interface with the default route behind it.
ip link add zvphys0 type veth peer name zvphys1
ip link set zvphys1 up
ip addr add 192.168.77.2/24 dev zvphys0
ip link set zvphys0 up
ip route add default via 192.168.77.1 dev zvphys0
head -c 1048576 /dev/urandom >"$work/blob.bin"
(cd "$work" && exec python3 -m http.server 8080 --bind 127.0.0.1 >"$work/http.log" 2>&1) &
pids+=($!)
python3 "$here/dns_tcp_echo.py" 5353 &
pids+=($!)
python3 "$here/socks_sink.py" 1080 8080 5353 "$work/socks.log" &
pids+=($!)

up() { python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1).close()" 2>/dev/null; }
for _ in $(seq 1 100); do
  up 8080 && up 5353 && up 1080 && break
  sleep 0.1
done

"$probe" 127.0.0.1:1080 192.0.2.53:53 198.51.100.7 >"$work/probe.out" 2>"$work/probe.err" &
probe_pid=$!
pids+=($probe_pid)
for _ in $(seq 1 100); do
  grep -q '^ready' "$work/probe.out" 2>/dev/null && break
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready' "$work/probe.out"; then
  echo "FAIL: global mode did not start"
  cat "$work/probe.err"
  exit 1
fi
dev=$(awk '/^ready/ {print $2}' "$work/probe.out")

fail=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi
}
routes=$(ip -4 route show)
check "device $dev has 10.111.222.1/24" "ip -4 addr show dev '$dev' | grep -q 'inet 10.111.222.1/24'"
check "0.0.0.0/1 into the device" "grep -q '^0.0.0.0/1 dev $dev' <<<\"\$routes\""
check "128.0.0.0/1 into the device" "grep -q '^128.0.0.0/1 dev $dev' <<<\"\$routes\""

check "the physical address is the stand-in interface's" "grep -qx 'physical 192.168.77.2' '$work/probe.out'"
check "sockets bound to it are tied to that interface" "grep -qx 'bound zvphys0' '$work/probe.out'"
check "the bypass address goes through the old gateway" \
  "grep -q '^198.51.100.7 via 192.168.77.1 dev zvphys0' <<<\"\$routes\""

check "lower half through the device byte for byte" \
  "curl -sS --max-time 20 -o '$work/a.bin' http://192.0.2.10/blob.bin && cmp -s '$work/blob.bin' '$work/a.bin'"
check "upper half through the device byte for byte" \
  "curl -sS --max-time 20 -o '$work/b.bin' http://198.18.0.7:8080/blob.bin && cmp -s '$work/blob.bin' '$work/b.bin'"
check "the SOCKS listener was asked for the addresses the programs used" \
  "grep -qx 'CONNECT 192.0.2.10:80' '$work/socks.log' && grep -qx 'CONNECT 198.18.0.7:8080' '$work/socks.log'"

check "a UDP DNS query is answered through the resolver" "python3 - <<'PY'
import socket, sys
q = bytes.fromhex('abcd01000001000000000000') + b'\x07example\x03com\x00\x00\x01\x00\x01'
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(q, ('10.111.222.53', 53))
data, addr = s.recvfrom(2048)
want = q[:2] + bytes([q[2] | 0x80]) + q[3:]
sys.exit(0 if data == want and addr == ('10.111.222.53', 53) else 1)
PY"
check "the resolver went to its upstream through the listener" "grep -qx 'CONNECT 192.0.2.53:53' '$work/socks.log'"

kill -TERM "$probe_pid"
for _ in $(seq 1 100); do
  grep -q '^stopped' "$work/probe.out" 2>/dev/null && break
  sleep 0.1
done
check "Stop returns" "grep -q '^stopped' '$work/probe.out'"
routes=$(ip -4 route show)
check "routes removed after Stop" "! grep -q '/1 dev' <<<\"\$routes\" && ! grep -q '^198.51.100.7' <<<\"\$routes\""

if [ "$fail" != 0 ]; then
  echo "--- probe stderr"
  cat "$work/probe.err"
  echo "--- socks log"
  cat "$work/socks.log" 2>/dev/null || true
fi
exit "$fail"
