#!/usr/bin/env bash
# Installs every Debian package the project needs. Quick and silent when all
# are present already.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config ccache make
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libnghttp2-dev
  nlohmann-json3-dev libre2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  xvfb xauth imagemagick curl python3 chromium fonts-wqy-microhei v2ray
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
