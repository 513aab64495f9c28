#!/usr/bin/env bash
# make release: the runtimes people ship, built in a Debian 11 (bullseye)
# root so that they run on every Linux with glibc 2.31 or newer:
#   release.sh OUT
# writes OUT/packshell, packshell-bare, packshell-tk, packshell-tk-bare
# (x86-64), OUT/aarch64/packshell and packshell-bare, OUT/SHA256SUMS and the
# .deb (scripts/release-deb.sh). The root (scripts/release-root.sh) and the
# Tcl and Tk sources (scripts/release-sources.sh) are made once per machine
# and kept outside the clone. The build runs chrooted in the root inside a
# private mount namespace (unshare -m): its bind mounts of the source tree
# and /proc vanish with it, leaving nothing mounted on the host.
# SOURCE_DATE_EPOCH, the last commit's time unless given, bounds every time
# the outputs record.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
jobs=${JOBS:-$(nproc)}
started=$(date +%s)

# The build root: the compilers (g++ 10, and the cross compiler for
# aarch64), the static zlib, liblzma and libdeflate for both processors, and
# the X11 and font headers that Tk is built against.
build_packages=(
  g++ make cmake pkg-config
  zlib1g-dev liblzma-dev libdeflate-dev
  libx11-dev libxft-dev libxss-dev libxext-dev libfontconfig1-dev libfreetype6-dev
  g++-aarch64-linux-gnu zlib1g-dev:arm64 liblzma-dev:arm64 libdeflate-dev:arm64
)
# The roots make test-release checks in are made meanwhile: debootstrap
# waits on the network and dpkg more than on the processor.
mkdir -p "$out/work"
"$here/scripts/release-test.sh" --roots >"$out/work/roots.log" 2>&1 &
roots_job=$!
root=$("$here/scripts/release-root.sh" bullseye-build bullseye amd64 "${build_packages[@]}")
rooted=$(date +%s)
sources=$("$here/scripts/release-sources.sh")
sourced=$(date +%s)
roots=$(dirname "$root")
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct)}

work=$out/work
mkdir -p "$work"
# TclX's static library for each processor, from bullseye's tclx8.4-dev,
# fetched once beside the roots.
debs=$roots/debs/tclx
mkdir -p "$debs"
for arch in amd64 arm64; do
  if ! ls "$debs"/tclx8.4-dev_*_$arch.deb >/dev/null 2>&1; then
    mkdir -p "$root/tmp/debs"
    (cd "$root/tmp/debs" && chroot "$root" sh -c "cd /tmp/debs && apt-get -o APT::Sandbox::User=root download -qq tclx8.4-dev:$arch")
    mv "$root/tmp/debs/"tclx8.4-dev_*_$arch.deb "$debs/"
  fi
  rm -rf "$work/tclx-$arch"
  dpkg -x "$debs"/tclx8.4-dev_*_$arch.deb "$work/tclx-$arch"
done

# What the runtimes' archives carry from the host, the same files as the
# development build's: Debian's Tcl and Tk script libraries (8.6.13, as the
# sources) and Thread, whose library needs nothing newer than GLIBC_2.14.
stage() {
  rm -rf "$2"
  mkdir -p "$(dirname "$2")"
  cp -a "$1" "$2"
}
thread() { ls -d /usr/lib/tcltk/"$1"/thread2* | head -1; }
stage /usr/share/tcltk/tcl8.6 "$work/prefix-amd64/share/tcltk/tcl8.6"
stage /usr/share/tcltk/tk8.6 "$work/prefix-amd64/share/tcltk/tk8.6"
stage "$(thread x86_64-linux-gnu)" "$work/prefix-amd64/lib/tcltk/$(basename "$(thread x86_64-linux-gnu)")"
stage /usr/share/tcltk/tcl8.6 "$work/prefix-arm64/share/tcltk/tcl8.6"
stage "$(thread aarch64-linux-gnu)" "$work/prefix-arm64/lib/tcltk/$(basename "$(thread aarch64-linux-gnu)")"

# The mount points, made once in the root.
mkdir -p "$root/src" "$root/sources" "$root/out"
unshare -m bash -c '
  set -e
  mount --make-rprivate /
  mount --bind "$1" "$4/src" && mount -o remount,bind,ro "$4/src"
  mount --bind "$2" "$4/sources" && mount -o remount,bind,ro "$4/sources"
  mount --bind "$3" "$4/out"
  mount -t proc proc "$4/proc"
  exec chroot "$4" env -i PATH=/usr/bin:/bin HOME=/tmp JOBS="$5" \
    SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" bash /src/scripts/release-build.sh
' release "$here" "$sources" "$work" "$root" "$jobs"

built=$(date +%s)
wait "$roots_job" || { cat "$out/work/roots.log" >&2; exit 1; }
mkdir -p "$out/aarch64"
for f in packshell packshell-bare packshell-tk packshell-tk-bare; do
  cp "$work/cmake-amd64/$f" "$out/$f"
done
for f in packshell packshell-bare; do
  cp "$work/cmake-arm64/$f" "$out/aarch64/$f"
done
# What this run took, for bench/release.
printf 'make release took %d s: the build root %d s, the sources %d s, the build in the root %d s\n' \
  $((built - started)) $((rooted - started)) $((sourced - rooted)) $((built - sourced)) \
  >"$work/times"
