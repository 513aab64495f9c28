#!/usr/bin/env bash
# A Debian package of the release runtimes (make release):
#   release-deb.sh OUT
# writes OUT/packshell_VERSION_amd64.deb with the four x86-64 executables in
# /usr/bin, the manual page, and the aarch64 runtimes in
# /usr/lib/packshell/aarch64, where `packshell --wrap --target aarch64` looks
# beside /usr/bin/packshell (as `make install` lays them out). The version
# is the last commit's time; with SOURCE_DATE_EPOCH every time in the
# package is that one, so the same commit gives the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "$1" && pwd)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH=$epoch
version=0.0~git$(date -u -d "@$epoch" +%Y%m%d.%H%M%S)
pkg=$out/work/deb
rm -rf "$pkg"
mkdir -p "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/lib/packshell/aarch64" \
  "$pkg/usr/share/man/man1"
install -m 755 "$out"/packshell "$out"/packshell-bare "$out"/packshell-tk \
  "$out"/packshell-tk-bare "$pkg/usr/bin/"
install -m 755 "$out"/aarch64/packshell "$out"/aarch64/packshell-bare \
  "$pkg/usr/lib/packshell/aarch64/"
gzip -9n <"$here/docs/packshell.1" >"$pkg/usr/share/man/man1/packshell.1.gz"
chmod 644 "$pkg/usr/share/man/man1/packshell.1.gz"
size=$(du -sk --apparent-size "$pkg/usr" | cut -f1)
# packshell-tk needs the X11 and font libraries; the others nothing but the
# C library, so those are recommended, not required.
cat >"$pkg/DEBIAN/control" <<EOF
Package: packshell
Version: $version
Architecture: amd64
Maintainer: packshell developers <packshell@localhost>
Installed-Size: $size
Depends: libc6 (>= 2.31)
Recommends: libx11-6, libxft2, libxss1, libxext6, libfontconfig1, libfreetype6
Section: interpreters
Priority: optional
Description: single-file Tcl 8.6 runtime
 packshell runs Tcl scripts and wraps an application into one executable
 that runs on any Linux with glibc 2.31 or newer. packshell-tk adds Tk.
 The runtimes for 64-bit ARM are in /usr/lib/packshell/aarch64, for
 packshell --wrap --target aarch64.
EOF
find "$pkg" -exec touch -h -d "@$epoch" {} +
rm -f "$out"/packshell_*.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$out/packshell_${version}_amd64.deb" >/dev/null
