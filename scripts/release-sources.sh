#!/usr/bin/env bash
# Fetches bookworm's source packages of Tcl and Tk (8.6.13, the version the
# development build links) once, unpacked with Debian's patches, into
#   $PACKSHELL_SOURCES (default /var/cache/packshell/sources)/tcl8.6 and tk8.6
# and prints that folder. `apt-get source` needs a deb-src entry: the
# project's own file in /etc/apt/sources.list.d names the same mirror as the
# host's apt sources, for source packages only, and is written once.
set -euo pipefail
sources=${PACKSHELL_SOURCES:-/var/cache/packshell/sources}
list=/etc/apt/sources.list.d/packshell-src.sources
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
apt=(apt-get -o DPkg::Lock::Timeout=600)

mkdir -p "$sources"
exec 9>"$sources/.lock"
flock 9
missing=()
for p in tcl8.6 tk8.6; do
  [ -f "$sources/$p/.packshell-source" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ ! -f "$list" ]; then
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources | head -1)
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "${mirror:-http://deb.debian.org/debian}" | $sudo tee "$list" >/dev/null
    $sudo "${apt[@]}" update -qq
  fi
  command -v dpkg-source >/dev/null || $sudo "${apt[@]}" install -y -qq --no-install-recommends dpkg-dev
  for p in "${missing[@]}"; do
    work=$sources/.$p.new
    rm -rf "$work"
    mkdir -p "$work"
    (cd "$work" && "${apt[@]}" -o APT::Sandbox::User=root source -qq "$p" >/dev/null) || (
      # Sources listed before the entry was written: read them now.
      $sudo "${apt[@]}" update -qq && cd "$work" && "${apt[@]}" -o APT::Sandbox::User=root source -qq "$p" >/dev/null)
    dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
    rm -rf "$sources/$p"
    mv -T "$dir" "$sources/$p"
    rm -rf "$work"
    basename "$dir" >"$sources/$p/.packshell-source"
  done
fi
echo "$sources"
