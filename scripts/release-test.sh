#!/usr/bin/env bash
# make test-release: every release runtime checked where it ships,
#   release-test.sh OUT
# in fresh bullseye and trixie roots that have no Tcl (x86-64: chroot), and
# against bullseye's and trixie's arm64 C library under qemu-aarch64-static
# -L ROOT (aarch64; the checks put the same launcher before every program of
# that processor they start, as binfmt_misc is not mounted here). The .deb
# is installed by dpkg -i in a fresh bullseye root, where its packshell
# --wrap must work. Fresh: each run mounts an overlay over a pristine root
# kept in $PACKSHELL_ROOTS (scripts/release-root.sh), in a private mount
# namespace, and throws the overlay's writes away after. The checks are
# scripts/release-checks.tcl, run by the runtime under test; a run that
# hangs is ended after 15 minutes and fails.
#   release-test.sh --roots
# only makes the pristine roots (make release does, beside its build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# An X server for packshell-tk's window, and the X11 and font libraries it
# needs (the .deb's Recommends), as a desktop has them.
root_packages=(xvfb x11-utils libx11-6 libxft2 libxss1 libxext6 libfontconfig1 libfreetype6)
passed=0 failed=0

make_roots() {
  local suite
  for suite in bullseye trixie; do
    "$here/scripts/release-root.sh" "$suite-amd64" "$suite" amd64 "${root_packages[@]}" >/dev/null
    "$here/scripts/release-root.sh" "$suite-arm64" "$suite" arm64 >/dev/null
  done
}
if [ "${1:-}" = --roots ]; then
  make_roots
  exit 0
fi
out=$(cd "$1" && pwd)

# fresh PRISTINE ARCH NAME: runs the checks for ARCH in an overlay of PRISTINE.
fresh() {
  local pristine=$1 arch=$2 name=$3
  local tmp
  tmp=$(mktemp -d /var/tmp/packshell-release-test.XXXXXX)
  echo "== $name" >&2
  if unshare -m bash -s "$pristine" "$tmp" "$arch" "$out" "$here" <<'EOF'
set -euo pipefail
pristine=$1 tmp=$2 arch=$3 out=$4 here=$5
mount --make-rprivate /
mkdir -p "$tmp/upper" "$tmp/work" "$tmp/root"
mount -t overlay overlay -o "lowerdir=$pristine,upperdir=$tmp/upper,workdir=$tmp/work" "$tmp/root"
r=$tmp/root
mkdir -p "$r/opt/release" "$r/tmp/check"
cp "$here/scripts/release-checks.tcl" "$here/tools/xvfb/xvfb.tcl" "$r/opt/release/"
case $arch in
  amd64)
    cp "$out"/packshell "$out"/packshell-bare "$out"/packshell-tk "$out"/packshell-tk-bare \
      "$out/work/fixtures/amd64/libtextnative.so" "$r/opt/release/"
    mount -t proc proc "$r/proc"
    timeout 900 chroot "$r" env -i PATH=/usr/bin:/bin HOME=/tmp \
      /opt/release/packshell /opt/release/release-checks.tcl /opt/release /tmp/check "" ;;
  deb)
    cp "$out"/packshell_*_amd64.deb "$r/tmp/"
    mount -t proc proc "$r/proc"
    chroot "$r" sh -c 'dpkg -i /tmp/packshell_*_amd64.deb >/dev/null && test -f /usr/share/man/man1/packshell.1.gz'
    timeout 900 chroot "$r" env -i PATH=/usr/bin:/bin HOME=/tmp \
      packshell /opt/release/release-checks.tcl /usr/bin /tmp/check "" deb ;;
  arm64)
    cp "$out"/aarch64/packshell "$out"/aarch64/packshell-bare \
      "$out/work/fixtures/arm64/libtextnative.so" "$r/opt/release/"
    launcher="qemu-aarch64-static -L $r"
    timeout 900 env -i PATH=/usr/bin:/bin HOME=/tmp $launcher "$r/opt/release/packshell" \
      "$r/opt/release/release-checks.tcl" "$r/opt/release" "$r/tmp/check" "$launcher" ;;
esac
EOF
  then
    passed=$((passed + 1))
  else
    echo "FAILED: $name" >&2
    failed=$((failed + 1))
  fi
  rm -rf "$tmp"
}

for suite in bullseye trixie; do
  amd64=$("$here/scripts/release-root.sh" "$suite-amd64" "$suite" amd64 "${root_packages[@]}")
  arm64=$("$here/scripts/release-root.sh" "$suite-arm64" "$suite" arm64)
  fresh "$amd64" amd64 "x86-64 runtimes in $suite"
  fresh "$arm64" arm64 "aarch64 runtimes against $suite's arm64 C library"
  if [ "$suite" = bullseye ]; then
    fresh "$amd64" deb "the .deb installed in $suite"
  fi
done
echo "test-release: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
