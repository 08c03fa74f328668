#!/usr/bin/env bash
# Fetches lwIP's source from the Debian archive (the source package of the
# liblwip-dev this system's suites carry) and extracts it into DEST. The
# packaged library cannot serve: it is built for an OS with threads and a
# 64 KiB window, and the netstack needs its own options.
#
# Usage: scripts/lwip.sh DEST
# Idempotent: once DEST holds an extracted tree (DEST/.stamp), nothing is
# fetched again, so later builds work offline.
set -euo pipefail
dest=${1:?usage: lwip.sh DEST}
if [ -f "$dest/.stamp" ] && [ -f "$dest/src/core/tcp.c" ]; then
  exit 0
fi
for tool in apt-get dpkg-source; do
  command -v "$tool" >/dev/null || { echo "lwip: $tool is missing (apt-get install dpkg-dev)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/parts" "$work/archives/partial" "$work/src"

# The system's own Debian entries, as deb-src, in a private list: apt-get
# reads only these for the one update and the one source download below and
# leaves the system's lists alone.
list=$work/sources.list
{
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" && /debian/ { $1 = "deb-src"; print }' /etc/apt/sources.list
  fi
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && /debian/ { $1 = "deb-src"; print }' "$f"
  done
  # deb822 files: one entry per stanza of Types/URIs/Suites/Components.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris ~ /debian/ && enabled != "no") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) {
            line = "deb-src"
            if (signed != "") line = line " [signed-by=" signed "]"
            print line " " u[i] " " s[j] " " comps
          }
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0; else if (key == "uris") uris = $0
        else if (key == "suites") suites = $0; else if (key == "components") comps = $0
        else if (key == "signed-by") signed = $0; else if (key == "enabled") enabled = tolower($0) }
      END { flush() }' "$f"
  done
} | sort -u >"$list"
if [ ! -s "$list" ]; then
  echo "lwip: no Debian archive entry found in the apt sources" >&2
  exit 1
fi

opts=(
  -o "Dir::Etc::SourceList=$list"
  -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache::Archives=$work/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
  -q
)
echo "lwip: fetching the lwip source package"
apt-get "${opts[@]}" update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }
(cd "$work/src" && apt-get "${opts[@]}" source lwip >"$work/source.log" 2>&1) ||
  { cat "$work/source.log" >&2; exit 1; }

tree=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n1)
[ -n "$tree" ] && [ -f "$tree/src/core/tcp.c" ] || { echo "lwip: no source tree after extraction" >&2; exit 1; }
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
cp -a "$tree" "$dest"
ls "$work/src"/*.dsc | xargs -n1 basename >"$dest/.stamp"
echo "lwip: $(cat "$dest/.stamp") extracted into $dest"
