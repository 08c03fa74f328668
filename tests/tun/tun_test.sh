#!/usr/bin/env bash
# Global-mode device in a network namespace of its own: tun_relay opens a
# TUN device there with the netstack behind it and relays every TCP
# connection to a loopback web server of the namespace. curl fetches
# http://192.0.2.10/ through the route into the device and must get the
# served file byte for byte; a UDP query to port 53 of any address comes back
# from that address.
#
# Usage: tun_test.sh TUN_RELAY_BINARY
# Everything after the namespace is created runs inside it (the script calls
# itself under `ip netns exec`); the namespace is deleted by name on exit.
set -euo pipefail
relay=$(readlink -f "${1:?usage: tun_test.sh TUN_RELAY_BINARY}")

if [ "${ZV_TUN_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || [ ! -e /dev/net/tun ]; then
    echo "skipped: needs root, ip and /dev/net/tun"
    exit 77
  fi
  ns="zvtun-test-$$"
  trap 'ip netns delete "$ns" 2>/dev/null || true' EXIT
  if ! ip netns add "$ns" 2>/dev/null; then
    echo "skipped: cannot create a network namespace"
    exit 77
  fi
  ZV_TUN_INSIDE=1 ip netns exec "$ns" bash "$0" "$relay"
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

# The file served: 3 MiB of varied bytes, more than the stack's windows.
head -c 3145728 /dev/urandom >"$work/blob.bin"
(cd "$work" && exec python3 -m http.server 8080 --bind 127.0.0.1 >"$work/http.log" 2>&1) &
pids+=($!)

"$relay" zvtun0 10.111.222.1/24 192.0.2.0/24 127.0.0.1:8080 >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)

ready=0
for _ in $(seq 1 100); do
  if grep -q ready "$work/relay.out" 2>/dev/null &&
     python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8080), 1).close()' 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "FAIL: relay or web server did not start"
  cat "$work/relay.err"
  exit 1
fi

fail=0
# TCP through the device, byte-exact.
if curl -sS --max-time 20 -o "$work/got.bin" "http://192.0.2.10/blob.bin"; then
  if cmp -s "$work/blob.bin" "$work/got.bin"; then
    echo "ok: 3 MiB through the device byte for byte"
  else
    echo "FAIL: bytes differ ($(stat -c %s "$work/got.bin") received)"
    fail=1
  fi
else
  echo "FAIL: curl through the device"
  fail=1
fi

# Several connections at once, to other addresses of the captured range.
for i in 1 2 3 4; do
  curl -sS --max-time 20 -o "$work/par$i.bin" "http://192.0.2.$((20 + i)):8000/blob.bin" &
  pids+=($!)
done
for i in 1 2 3 4; do
  wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
done
for i in 1 2 3 4; do
  if ! cmp -s "$work/blob.bin" "$work/par$i.bin"; then
    echo "FAIL: parallel fetch $i differs"
    fail=1
  fi
done
[ "$fail" = 0 ] && echo "ok: four parallel fetches to other addresses and ports"

# UDP to port 53 of an address in the range is answered from that address.
if python3 - <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"\x12\x34query", ("192.0.2.53", 53))
data, addr = s.recvfrom(2048)
sys.exit(0 if data == b"\x12\x34query" and addr == ("192.0.2.53", 53) else 1)
PY
then
  echo "ok: udp 53 answered from the queried address"
else
  echo "FAIL: udp 53"
  fail=1
fi

if [ "$fail" != 0 ]; then
  echo "--- relay stderr"
  cat "$work/relay.err"
fi
exit "$fail"
