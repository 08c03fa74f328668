#!/usr/bin/env bash
# Global mode against the SOCKS5 port, inside two network namespaces of its
# own (tests/tun/client_namespaces.sh): the client in A, a traffic server in
# B. In one run: a download and an upload through the device (no proxy
# settings) and the same through the client's SOCKS5 port, then 1,000
# connections through the device held open at once, each reading 1 MiB
# checked byte for byte, with the client's RSS growth while they run.
# The client is not connected to a line: both paths leave it directly, so
# the figures compare the device path with the SOCKS5 path alone.
#
# Usage: tun_bench.sh CLIENT_BINARY   (needs root; prints "skipped" else)
set -euo pipefail
client=$(readlink -f "${1:?usage: tun_bench.sh CLIENT_BINARY}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tests/tun/client_namespaces.sh
. "$here/../../tests/tun/client_namespaces.sh"
ZV_SKIP_STATUS=0 enter_namespaces zvtb "$0" "$client"

work=$(mktemp -d)
pids=()
client_pid=
cleanup() {
  [ -n "$client_pid" ] && kill -TERM "$client_pid" 2>/dev/null || true
  [ -n "$client_pid" ] && wait "$client_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

link_namespaces
traffic="$here/tun_traffic.py"
count=${TUN_BENCH_CONNECTIONS:-1000}
size=$((256 << 20))
ip netns exec "$nsB" python3 "$traffic" serve 10.200.0.1 9000 "$count" &
pids+=($!)
for _ in $(seq 1 100); do
  ip netns exec "$nsB" python3 -c "import socket; socket.create_connection(('10.200.0.1', 9000), 1).close()" 2>/dev/null && break
  sleep 0.1
done

control=127.0.0.1:19977
write_client_config "$work"
start_client "$work" "$work/client.log"
api /v1/set_mode '{"mode":"tun","allow_lan":true}' >/dev/null
wait_global_mode
if [ -z "$dev" ]; then
  echo "FAIL: global mode did not come up"
  cat "$work/client.log"
  exit 1
fi

# Each figure is the best of three, taken in turns so both paths see the
# same machine load.
best() { sort -n | tail -1; }
for dir in get put; do
  tun=() socks=()
  for _ in 1 2 3; do
    tun+=("$(python3 "$traffic" "$dir" 10.200.0.1 9000 "$size")")
    socks+=("$(python3 "$traffic" "$dir" 10.200.0.1 9000 "$size" 127.0.0.1:11080)")
  done
  t=$(printf '%s\n' "${tun[@]}" | best)
  s=$(printf '%s\n' "${socks[@]}" | best)
  name=$([ "$dir" = get ] && echo download || echo upload)
  printf '%-8s through the device %8.1f MB/s, through the SOCKS5 port %8.1f MB/s: %3.0f%% (goal >= 50%%)\n' \
    "$name" "$t" "$s" "$(python3 -c "print($t / $s * 100)")"
done

read -r secs bad grew < <(python3 "$traffic" many 10.200.0.1 9000 "$count" $((1 << 20)) "$client_pid")
printf '%d connections at once through the device, 1 MiB each: %.1f s, %d wrong or short\n' "$count" "$secs" "$bad"
printf 'client RSS growth while they ran: %.1f MB (goal < 40 MB)\n' "$grew"
[ "$bad" -eq 0 ]
