#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: asks apt only for what is missing, and runs `apt-get update` once
# before the first install on a machine.
#   install-deps.sh            the host's build, tests and benchmarks
#   install-deps.sh aarch64    the cross build for 64-bit ARM and qemu to run it
#   install-deps.sh release    make release and make test-release: debootstrap
#                              for the roots, dpkg-dev for the Tcl and Tk
#                              sources, and the ARM Thread the runtime carries
set -euo pipefail

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
# Other builds on the machine may be running apt: wait for them.
apt=(apt-get -o DPkg::Lock::Timeout=600)

if [ "${1:-}" = aarch64 ]; then
  # Only packages that are "Multi-Arch: same" (or the host's own) are
  # installed: one of another architecture that is not would replace the
  # host's (tcl8.6:arm64 takes the place of the host's tclsh8.6, and
  # tclx8.4-dev:arm64 of its libtclx8.4.a). TclX's static library for the
  # target is unpacked into the build instead (unpack-debs.sh).
  packages=(
    g++-aarch64-linux-gnu qemu-user-static
    tcl8.6-dev:arm64 zlib1g-dev:arm64 liblzma-dev:arm64 libdeflate-dev:arm64
    tcl-thread:arm64
  )
  added=""
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
    added=yes
  fi
  missing=()
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qE '(install|hold) ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ] || [ -n "$added" ]; then
    echo "installing: ${missing[*]}"
    $sudo "${apt[@]}" update -qq
    if [ ${#missing[@]} -gt 0 ]; then
      # Nothing of the host may go: a removal means a package of the
      # target would take the place of one of the host's.
      removed=$("${apt[@]}" -s install --no-install-recommends "${missing[@]}" | sed -n 's/^Remv //p')
      if [ -n "$removed" ]; then
        echo "install-deps.sh: installing ${missing[*]} would remove: $removed" >&2
        exit 1
      fi
      $sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
    fi
  fi
  exit 0
fi

if [ "${1:-}" = release ]; then
  "$0" aarch64
  packages=(debootstrap dpkg-dev binutils qemu-user-static tcl-thread tcl8.6 tk8.6)
else
packages=(
  g++ cmake make pkg-config
  tcl8.6 tcl8.6-dev tclx8.4-dev zlib1g-dev
  # Thread travels in the runtime's archive.
  tcl-thread
  libgtest-dev liblzma-dev libdeflate-dev python3
  # The gzip and tar tests' independent readers, and the benchmarks' anchors.
  gzip tar
  # Only the sha1 tests and benchmark: OpenSSL and tcllib digests as anchors.
  libssl-dev tcllib
  # The native-path tests: Debian's Tcl sqlite3 reads a database from an archive.
  libsqlite3-tcl
  # The --with tests: host packages wrapped with the libraries they need.
  tcl-tls tcl8.6-tdbc tcl8.6-tdbc-sqlite3 tcl-itcl4
  # The web application example (make demo, tests/webapp.test, bench/webapp):
  # a certificate made by openssl, pages fetched by curl, load from wrk and ab.
  openssl curl wrk apache2-utils
  clang libclang-rt-14-dev clang-format
  strace
  # A debugger attached to a runtime that loaded libraries from an archive
  # (tests/load.test): it must find them by the names the loader records.
  gdb
  # packshell-tk: the static Tk, wish8.6 as the GUI benchmark's anchor, an X
  # server for the GUI tests and the demo's screenshot, and fonts with
  # non-Latin scripts.
  tk8.6 tk8.6-dev xvfb fonts-dejavu-core
  # A real application wrapped from its single script (tests/tk.test), and
  # xwininfo to find the window it opens.
  tkcon x11-utils
)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qE '(install|hold) ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
$sudo "${apt[@]}" update -qq
$sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
