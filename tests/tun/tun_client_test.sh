#!/usr/bin/env bash
# The client in global mode, end to end, in two network namespaces of its
# own: A holds the client and a stand-in physical interface (a veth) whose
# default gateway is B; B holds an HTTP server and a DNS-over-TCP server on
# addresses outside A's own subnet. Through the control API the client
# enters global mode; then curl in A, with no proxy settings, reaches B
# through the client's device; a DNS query sent to the resolver A's
# /etc/resolv.conf now names is answered through the client's resolver; the
# client is killed with SIGKILL while active, and the next start puts A's
# routes and resolver file back as they were.
#
# The namespaces, the client's configuration and its start come from
# client_namespaces.sh.
#
# Usage: tun_client_test.sh CLIENT_BINARY
# (No `cmd | grep -q` below: with pipefail, grep leaving early can fail the
# pipeline through SIGPIPE.)
set -euo pipefail
client=$(readlink -f "${1:?usage: tun_client_test.sh CLIENT_BINARY}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=client_namespaces.sh
. "$here/client_namespaces.sh"
enter_namespaces zvtw "$0" "$client"

# --- inside namespace A --------------------------------------------------------
work=$(mktemp -d)
pids=()
client_pid=
cleanup() {
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$client_pid" ] && wait "$client_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

link_namespaces

mkdir -p "$work/www"
head -c 1048576 /dev/urandom >"$work/www/blob.bin"
(cd "$work/www" && exec ip netns exec "$nsB" python3 -m http.server 8080 --bind 10.200.0.1 >"$work/http.log" 2>&1) &
pids+=($!)
ip netns exec "$nsB" python3 "$here/dns_tcp_echo.py" 53 10.200.0.53 &
pids+=($!)
for _ in $(seq 1 100); do
  ip netns exec "$nsB" python3 -c "import socket; socket.create_connection(('10.200.0.1', 8080), 1).close(); socket.create_connection(('10.200.0.53', 53), 1).close()" 2>/dev/null && break
  sleep 0.1
done

routes_before=$(ip -4 route show)
cp /etc/resolv.conf "$work/resolv.before"

control=127.0.0.1:19976
write_client_config "$work"

fail=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi
}

start_client "$work" "$work/client1.log"
reply=$(api /v1/set_mode '{"mode":"tun","allow_lan":true}')
check "the mode route accepts global mode" "grep -Eq '\"ok\": *true' <<<'$reply'"
wait_global_mode
check "both halves of the IPv4 space go into the client's device" \
  "[ -n '$dev' ] && grep -q '^128.0.0.0/1 dev $dev' <<<\"\$(ip -4 route show)\""
check "the log names the adapter" "grep -q 'tun: system VPN mode active (adapter \"$dev\")' '$work/client1.log'"
check "the resolver file now names the device's DNS address only" \
  "grep -qx 'nameserver 10.111.222.53' /etc/resolv.conf && ! grep -q '10.200.0.99' /etc/resolv.conf"
check "the crash record is in the configuration folder" "[ -s '$work/cfg/global-mode.state' ]"
check "B's address is routed into the device" "grep -q 'dev $dev' <<<\"\$(ip route get 10.200.0.1)\""

rx_before=$(cat "/sys/class/net/$dev/statistics/rx_bytes" 2>/dev/null || echo 0)
check "curl without proxy settings reaches B byte for byte" \
  "curl -sS --noproxy '*' --max-time 30 -o '$work/got.bin' http://10.200.0.1:8080/blob.bin && cmp -s '$work/www/blob.bin' '$work/got.bin'"
rx_after=$(cat "/sys/class/net/$dev/statistics/rx_bytes" 2>/dev/null || echo 0)
check "the download came in through the device" "[ \$(( rx_after - rx_before )) -ge 1048576 ]"
check "B saw the request from A's physical address" "grep -q '^192.168.77.2 .*GET /blob.bin' '$work/http.log'"

check "a DNS query from A is answered through the client's resolver" "python3 - <<'PY'
import socket, sys
ns = [l.split()[1] for l in open('/etc/resolv.conf') if l.startswith('nameserver')][0]
q = bytes.fromhex('4d2101000001000000000000') + b'\x04zvtw\x04test\x00\x00\x01\x00\x01'
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(q, (ns, 53))
data, _ = s.recvfrom(2048)
sys.exit(0 if data == q[:2] + bytes([q[2] | 0x80]) + q[3:] else 1)
PY"

# A crash while active: the device goes with the process, the resolver file
# and the record stay behind.
kill -KILL "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid=
check "after SIGKILL the record is left over" "[ -s '$work/cfg/global-mode.state' ]"
check "after SIGKILL the resolver file is still the client's" "grep -qx 'nameserver 10.111.222.53' /etc/resolv.conf"

# The next start undoes it first (started without administrator rights,
# so it stays in smart mode and changes nothing of its own).
start_client "$work" "$work/client2.log" ZORVANE_TEST_EUID=501
check "the restart logs the undo" "grep -q 'tun: undoing global mode left by an earlier run (adapter \"$dev\"' '$work/client2.log'"
check "the resolver file is back byte for byte" "cmp -s '$work/resolv.before' /etc/resolv.conf"
check "the routes are as before" "[ \"\$(ip -4 route show)\" = \"\$routes_before\" ]"
check "the record is gone" "[ ! -e '$work/cfg/global-mode.state' ]"
kill -TERM "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid=

# An administrator's start enters global mode again (the mode was kept);
# an orderly stop takes everything back as well.
start_client "$work" "$work/client3.log"
for _ in $(seq 1 100); do
  grep -q 'nameserver 10.111.222.53' /etc/resolv.conf && break
  sleep 0.1
done
check "global mode again after a start in mode tun" "grep -q '^0.0.0.0/1 dev ' <<<\"\$(ip -4 route show)\""
kill -TERM "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid=
check "after SIGTERM the resolver file is back" "cmp -s '$work/resolv.before' /etc/resolv.conf"
check "after SIGTERM the routes are as before" "[ \"\$(ip -4 route show)\" = \"\$routes_before\" ]"
check "after SIGTERM the record is gone" "[ ! -e '$work/cfg/global-mode.state' ]"

if [ "$fail" != 0 ]; then
  for f in "$work"/client*.log; do
    echo "--- $f"
    cat "$f"
  done
fi
exit "$fail"
