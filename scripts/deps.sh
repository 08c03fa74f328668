#!/usr/bin/env bash
# Installs every Debian package the project needs, and the npm packages of
# the tests. Quick and silent when all are present already.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config ccache make dpkg-dev
  libboost1.81-dev libssl-dev libgnutls28-dev libcurl4-openssl-dev libnghttp2-dev
  nlohmann-json3-dev libre2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  xvfb xauth imagemagick curl python3 chromium firefox-esr fonts-wqy-microhei v2ray
  nodejs npm nghttp2-server nghttp2-proxy gnutls-bin
  dbus dbus-daemon dconf-gsettings-backend dconf-service gsettings-desktop-schemas libglib2.0-bin libkf5config-bin
  dnsmasq dnsutils python3-dnspython
)
here=$(cd "$(dirname "$0")/.." && pwd)
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" && return 0
  # A Node.js build that bundles npm (and conflicts with Debian's npm) serves for both.
  case "$1" in nodejs) command -v node >/dev/null ;; npm) command -v npm >/dev/null ;; *) return 1 ;; esac
}
missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q >/dev/null
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm test packages, each at the version pinned in its folder's lock file:
# installed again only when the installed version differs.
npm_pinned() {
  local dir="$here/$1" pkg="$2"
  local want have
  want=$(node -p "require('$dir/package-lock.json').packages['node_modules/$pkg'].version")
  have=$(node -p "try { require('$dir/node_modules/$pkg/package.json').version } catch (e) { '' }")
  if [ "$want" != "$have" ]; then
    echo "deps: installing $pkg $want into $1"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >/dev/null
  fi
}
# Browser tests: playwright-core drives the system's Chromium (no browser is
# downloaded).
npm_pinned tests/browser playwright-core
# ML-KEM known answers: an independent implementation for gen_vectors.mjs.
npm_pinned tests/mlkem @noble/post-quantum
# HPKE known answers: an independent implementation for gen_vectors.mjs.
npm_pinned tests/hpke @hpke/core
