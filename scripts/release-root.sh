#!/usr/bin/env bash
# Makes a Debian root filesystem once and keeps it for every later build and
# CI run on this machine (make release, make test-release):
#   release-root.sh NAME SUITE ARCH [PACKAGE...]
# prints the root's folder, $PACKSHELL_ROOTS/NAME (default
# /var/cache/packshell/roots), outside any clone. A root is made in a
# temporary folder beside it and renamed into place only when whole, with a
# stamp naming what it was made of: an interrupted debootstrap leaves only a
# temporary folder, removed by the next run, never a half root that later
# runs would trust. A root whose stamp differs (another package list) is
# made again. A lock keeps two runs from making the same root at once.
#
# A root of another processor (arm64) is only unpacked (debootstrap
# --foreign): its programs are run through qemu-aarch64-static -L ROOT, so
# its C library and loader are all the tests need of it; PACKAGES are then
# unpacked too, not configured.
set -euo pipefail
name=$1 suite=$2 arch=$3
shift 3
packages=("$@")
roots=${PACKSHELL_ROOTS:-/var/cache/packshell/roots}
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mkdir -p "$roots/debs/$name"
root=$roots/$name
stamp="$suite $arch ${packages[*]}"

exec 9>"$roots/.$name.lock"
flock 9
if [ -f "$root/.packshell-root" ] && [ "$(cat "$root/.packshell-root")" = "$stamp" ]; then
  echo "$root"
  exit 0
fi

rm -rf "$roots/.$name.new."*
new=$roots/.$name.new.$$
host_arch=$(dpkg --print-architecture)
include=()
foreign=()
if [ "$arch" != "$host_arch" ]; then
  foreign=(--foreign)
fi
# Packages of the host's architecture only: a multiarch package (name:arch)
# is installed after, with that architecture added to the root.
plain=() multi=()
for p in "${packages[@]}"; do
  case $p in *:*) multi+=("$p") ;; *) plain+=("$p") ;; esac
done
[ ${#plain[@]} -gt 0 ] && include=(--include="$(IFS=,; echo "${plain[*]}")")
log=$roots/.$name.log
# A root of the same suite and processor made with other packages is
# copied, and the packages installed in the copy: quicker than debootstrap
# (what the old list had more stays).
old_stamp=""
[ -f "$root/.packshell-root" ] && old_stamp=$(cat "$root/.packshell-root")
if [ ${#foreign[@]} -eq 0 ] && [ -n "$old_stamp" ] &&
   [ "$(echo "$old_stamp" | cut -d' ' -f1-2)" = "$suite $arch" ]; then
  echo "adding packages to the $suite $arch root $root" >&2
  cp -a "$root" "$new"
  multi+=("${plain[@]}")
elif echo "making the $suite $arch root $root (once; kept for later runs)" >&2 &&
  ! debootstrap --variant=minbase --arch="$arch" "${foreign[@]}" "${include[@]}" \
    --keyring="$keyring" --cache-dir="$roots/debs/$name" \
    "$suite" "$new" "$mirror" >"$log" 2>&1; then
  tail -20 "$log" >&2
  # debootstrap's own log says what failed
  [ -f "$new/debootstrap/debootstrap.log" ] && tail -20 "$new/debootstrap/debootstrap.log" >&2
  rm -rf "$new"
  exit 1
fi
if [ ${#foreign[@]} -eq 0 ]; then
  # The mirror is a snapshot: its Release files may be past their date.
  printf 'Acquire::Check-Valid-Until "false";\n' >"$new/etc/apt/apt.conf.d/99packshell"
  cp /etc/resolv.conf "$new/etc/resolv.conf"
  if [ ${#multi[@]} -gt 0 ]; then
    for p in "${multi[@]}"; do
      case $p in *:*) echo "${p#*:}" ;; esac
    done | sort -u | while read -r a; do
      chroot "$new" dpkg --add-architecture "$a"
    done
    # apt in the root needs /proc only for its locks' checks: a private mount
    unshare -m sh -c "mount -t proc proc '$new/proc' &&
      chroot '$new' apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive chroot '$new' apt-get install -y -qq --no-install-recommends ${multi[*]}" \
      >>"$log" 2>&1 || { tail -20 "$log" >&2; rm -rf "$new"; exit 1; }
  fi
  chroot "$new" apt-get clean
fi
printf '%s\n' "$stamp" >"$new/.packshell-root"
if [ -e "$root" ]; then
  mv -T "$root" "$roots/.$name.new.old$$"
  mv -T "$new" "$root"
  rm -rf "$roots/.$name.new.old$$"
else
  mv -T "$new" "$root"
fi
echo "$root"
