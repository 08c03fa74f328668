#!/usr/bin/env bash
# `make run`: starts the sandbox and the client wired to it. The client shows
# its window when a display exists, else opens the browser when one can be
# opened, else runs headless; Ctrl-C stops both.
set -euo pipefail
build=${1:-build}
state=${ZV_RUN_DIR:-$build/run}
mkdir -p "$state"

"$build/bin/zv-sandbox" --client-dir "$state" > "$state/sandbox.json" &
sandbox=$!
trap 'kill $sandbox 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$state/sandbox.json" ] && break; sleep 0.1; done
echo "sandbox: $(cat "$state/sandbox.json")"

mode=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if command -v xdg-open >/dev/null 2>&1 && [ -n "${BROWSER:-}" ]; then mode=(-browser); else mode=(-no-open); fi
  echo "no display: running ${mode[*]} (control page at the address logged below)"
fi
# The sandbox's HTTPS services use its own CA, made at its start.
ca=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("ca_file",""))' "$state/sandbox.json")
SSL_CERT_FILE="$ca" ZORVANE_SETTINGS="$state/settings.json" "$build/bin/zorvane-client" -c "$state/zorvane-client.json" "${mode[@]}"
